/*
 * Builds and runs the SQL behind the back office list, the searches, the low-stock report and the
 * duplicate check, and carries out the guarded delete and the active switch. Typed text reaches
 * the database as bound parameters; what is spliced into a statement is fixed fragments, table
 * names from constant lists and ids turned into text. The list and the wide search share
 * office_rows_sql, whose placeholder order both callers must follow. The two writes lock the
 * product row inside a transaction before changing anything, and their errors become plain text
 * once it has ended.
 */
#include "catalog/product_queries.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/catalog_payload.hpp"
#include "catalog/extras_args.hpp"
#include "catalog/product_groups.hpp"
#include "common/json_args.hpp"
#include "common/list_page.hpp"
#include "common/text.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

constexpr std::string_view kInvalidProductId = "Identificador de produto inválido.";
constexpr std::string_view kHistoryRefusal =
    "PRODUTO_COM_HISTORICO: Este produto já possui vendas ou movimentações registradas e não pode ser excluído para "
    "preservar os relatórios. Utilize a opção Inativar.";

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact and an accented capital
// keeps its case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


// The result views string literals, so it outlives the payload. Text that matches no word, and a
// status that is not text, give an empty filter and both states are listed; " Ativos " is trimmed
// and lowered and selects the active ones. A NULL ATIVO counts as active.
std::string_view status_filter(const json& payload) {
  const json& s = member(payload, "status");
  if (!s.is_string()) return {};
  const std::string t = ascii_lower(common::trim_unicode_ws(s.get_ref<const std::string&>()));
  if (t == "1" || t == "ativo" || t == "ativos" || t == "active") return "AND COALESCE(p.ATIVO, 1) = 1";
  if (t == "0" || t == "inativo" || t == "inativos" || t == "inactive") return "AND COALESCE(p.ATIVO, 1) = 0";
  return {};
}

// Yields one of three fragments: empty for no filter, IS NULL for products without a group, or an
// IN list built from group_with_descendants. A failure to read the groups is returned as an error,
// not treated as an absent filter.
std::expected<std::string, std::string> group_filter(const db::DbPool& pool, const json& payload) {
  // The presence of the key decides, not its value: {"groupId": null, "idGrupo": 5} reads the null
  // and filters nothing.
  const json& g = payload.is_object() && payload.contains("groupId") ? member(payload, "groupId")
                                                                        : member(payload, "idGrupo");
  int64_t id = 0;
  if (g.is_number_integer()) {
    // An unsigned value above INT64_MAX does not fit the signed id; it is replaced by 0, which
    // means no filter.
    id = g.is_number_unsigned() && g.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? 0 : g.get<int64_t>();
  } else if (g.is_string()) {
    const std::string t = ascii_lower(common::trim_unicode_ws(g.get_ref<const std::string&>()));
    // Only text asks for products without a group. A numeric 0 leaves the id at 0 and returns the
    // empty filter below.
    if (t == "0" || t == "__none__") return std::string("AND p.ID_GRUPO IS NULL");
    id = args::arg_opt_i64(json{{"v", t}}, "v").value_or(0);
  }
  if (id <= 0) return std::string();
  auto ids = group_with_descendants(pool, id);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::string list;
  // Ids 4, 7 and 9 give "AND p.ID_GRUPO IN (4, 7, 9)". They are numbers put through to_string, so
  // no typed text enters the statement.
  for (auto i : *ids) list += (list.empty() ? "" : ", ") + std::to_string(i);
  return "AND p.ID_GRUPO IN (" + list + ")";
}

// Uses the same table list that makes products_delete refuse, so the flag in a row announces that
// refusal. Only the table names are taken from the list: the column ID_PRODUTO is written here,
// and a history entry with another column would need a change in this function too.
std::string history_column(const db::DbPool& pool) {
  // An unreadable catalogue only costs the flag in the list.
  const auto present = present_tables(pool, kProductHistoryTables);
  // The constant keeps TEM_HISTORICO in every row even when there is nothing to test.
  if (!present || present->empty()) return "0 AS TEM_HISTORICO";
  std::string s;
  for (size_t i = 0; i < present->size(); ++i) {
    // Each subquery gets its own alias, h0, h1 and so on, and they are joined with OR, so one
    // matching table is enough for the flag.
    const std::string h = "h" + std::to_string(i);
    // The condition is "ID_PRODUTO = ?": its column, against the outer row.
    s += (i ? " OR " : "") + std::string("EXISTS (SELECT 1 FROM ") + std::string((*present)[i].table) + " " + h +
         " WHERE " + h + ".ID_PRODUTO = p.ID)";
  }
  return "CASE WHEN " + s + " THEN 1 ELSE 0 END AS TEM_HISTORICO";
}

// A page of the back office's list (common::list_page_of). A large
// catalogue is drawn as the owner scrolls, so the first rows need not wait
// for all of them.
std::optional<common::ListPage> page_of(const json& payload) { return common::list_page_of(payload); }

// The aliases p and g are the ones the status, group and search conditions refer to. The left join
// keeps products that have no group.
constexpr std::string_view kOfficeRowFrom = " FROM ESTOQUE p LEFT JOIN PRODUTO_GRUPOS g ON g.ID = p.ID_GRUPO";

// p.* already carries ATIVO as stored; the second column of that name has NULL read as 1. The
// FISCAL_ columns repeat stored columns under other names.
std::string office_row_columns(const db::DbPool& pool) {
  return "p.*, COALESCE(p.ATIVO, 1) AS ATIVO, " + history_column(pool) +
         ", COALESCE(g.NOME, '') AS GRUPO_NOME, p.NCM AS FISCAL_NCM, p.CFOP_INTERNO AS FISCAL_CFOP, p.CCLASS_TRIB AS "
         "FISCAL_CCLASS_TRIB, p.CST_IBS_CBS AS FISCAL_CST_IBS_CBS, p.SERVICO_CTRIB_NAC AS FISCAL_CTRIB_NAC, "
         "p.SERVICO_NBS AS FISCAL_NBS";
}

// The back office's rows that meet the condition (on p and g), by name and
// id. A page is chosen on the narrow rows first (id and name), so that only
// its rows are read whole and checked for history: sorting every wide row
// of a large register to keep 200 would cost more than the page itself.
// The page's two parameters come before the condition's.
std::string office_rows_sql(const db::DbPool& pool, std::string_view condition, bool paged) {
  if (!paged)
    return "SELECT " + office_row_columns(pool) + std::string(kOfficeRowFrom) + " WHERE " + std::string(condition) +
           " ORDER BY p.DESCRICAO, p.ID";
  // With limit 200 and offset 400 the inner query keeps the 401st to 600th row. It joins the
  // groups because the condition may test g.NOME; the outer query joins them again for GRUPO_NOME.
  // The outer ORDER BY is needed because a join does not promise to keep the order of its derived
  // table. The id breaks ties between equal descriptions, so that neighbouring pages divide them
  // consistently.
  return "SELECT " + office_row_columns(pool) + " FROM (SELECT FIRST ? SKIP ? p.ID AS K_ID, p.DESCRICAO AS K_DESC" +
         std::string(kOfficeRowFrom) + " WHERE " + std::string(condition) +
         " ORDER BY p.DESCRICAO, p.ID) k JOIN ESTOQUE p ON p.ID = k.K_ID LEFT JOIN PRODUTO_GRUPOS g ON g.ID = "
         "p.ID_GRUPO ORDER BY k.K_DESC, k.K_ID";
}

std::string text_of(const json& v) { return json_value_text_or_json(v).value_or(std::string()); }

// Names are compared under the accent- and case-blind collation of the UTF8
// columns, and the typed term is folded the same way, so that "feijao" and
// "FEIJÃO" both find "Feijão". The collation already ignores case: an UPPER
// around the column would only double the cost of every row scanned.
// Barcodes and manufacturer codes are no words: they keep their comparisons.
// Every typed text is cast wide: a "?" takes the width of what it is compared
// with, and a longer text would fail the search instead of finding nothing.
constexpr std::string_view kFoldedLike = " COLLATE UNICODE_CI_AI LIKE CAST(? AS VARCHAR(8191))";

// The same folding as the customer search.
std::string folded_pattern(std::string_view term) { return "%" + fold_search_term(term) + "%"; }

// Lets a refusal leave a transaction body as the same error type as a database failure, so both go
// through db_error_message.
db::ClientError other(std::string_view m) { return db::ClientError::other(std::string(m)); }

}  // namespace

// The entries returned hold views of the same text as the list, so that text must outlive the
// result. An error means the catalogue could not be read, which is different from an empty result:
// products_delete depends on that difference.
std::expected<std::vector<ProductReference>, std::string> present_tables(const db::DbPool& pool,
                                                                         std::span<const ProductReference> list) {
  // System tables are left out. Firebird pads these names with blanks, hence the TRIM.
  auto rows = args::query(pool, "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> names;
  // The stored names are upper-cased but the list's are compared as written, so list entries must
  // be in upper case.
  for (const auto& r : *rows) names.insert(common::to_upper_unicode(args::value_as_text(r[0].value)));
  std::vector<ProductReference> out;
  for (const auto& e : list)
    if (names.contains(std::string(e.table))) out.push_back(e);
  return out;
}

// The function returned is a real one that does nothing, not an empty std::function, so it can be
// called without a test.
ProductAvailabilityBroadcast no_product_broadcast() {
  return [](int32_t, bool) {};
}

// Without a page in the payload the whole register is returned. The result of the extras schema
// step is dropped on purpose of the cast to void, so a failure there does not by itself end the
// list.
ProductResult products_list(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  (void)ensure_catalog_extras_schema(pool);
  auto group = group_filter(pool, payload);
  if (!group) return std::unexpected(std::move(group.error()));
  const auto page = page_of(payload);
  // Both filters are either empty or start with AND; "1=1" keeps the condition valid in each case.
  const std::string sql =
      office_rows_sql(pool, "1=1 " + std::string(status_filter(payload)) + " " + *group, page.has_value());
  if (!page) return query_rows_as_json(pool, sql);
  // Limit before offset, as in FIRST ? SKIP ?.
  const db::Param p[] = {page->limit, page->offset};
  return query_rows_as_json(pool, sql, p);
}

// An object carries the term together with the status, group and page; any other payload is itself
// the term and has no status or group filter.
ProductResult products_search(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  (void)ensure_catalog_extras_schema(pool);
  std::string term;
  std::string status, group;
  if (payload.is_object()) {
    // "query" is read only when "term" yields no text.
    auto t = json_value_text_or_json(member(payload, "term"));
    if (!t) t = json_value_text_or_json(member(payload, "query"));
    term = t.value_or(std::string());
    status = status_filter(payload);
    auto g = group_filter(pool, payload);
    if (!g) return std::unexpected(std::move(g.error()));
    group = std::move(*g);
  } else {
    term = text_of(payload);
  }
  // One term in three forms: folded for descriptions and group names, as typed for barcodes,
  // upper-cased for manufacturer codes. For "ab-1" the last two are "%ab-1%" and "%AB-1%".
  const std::string folded = folded_pattern(term);
  const std::string upper = "%" + common::to_upper_unicode(term) + "%";
  const std::string raw = "%" + term + "%";
  const auto page = page_of(payload);
  // The brackets around the OR terms matter: without them the status and group filters would bind
  // to the last term alone.
  const std::string sql = office_rows_sql(pool,
                                          "(p.DESCRICAO" + std::string(kFoldedLike) +
                                              " OR p.CODIGO_BARRAS LIKE CAST(? AS VARCHAR(8191)) OR "
                                              "UPPER(COALESCE(p.COD_FABRICANTE, '')) LIKE CAST(? AS VARCHAR(8191)) OR "
                                              "COALESCE(g.NOME, '')" +
                                              std::string(kFoldedLike) + ") " + status + " " + group,
                                          page.has_value());
  if (!page) {
    // The order follows the placeholders: description, barcode, manufacturer code, group name.
    // That is why the folded pattern appears twice.
    const db::Param p[] = {folded, raw, upper, folded};
    return query_rows_as_json(pool, sql, p);
  }
  // The page's placeholders stand in the inner SELECT, ahead of the condition, so their values
  // come first.
  const db::Param p[] = {page->limit, page->offset, folded, raw, upper, folded};
  return query_rows_as_json(pool, sql, p);
}

// Two queries in turn: the description is searched only when no active product has exactly this
// barcode.
ProductResult products_find(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const std::string code = text_of(payload);
  const db::Param by_code[] = {code};
  auto rows = query_rows_as_json(
      pool, "SELECT * FROM ESTOQUE WHERE CODIGO_BARRAS = CAST(? AS VARCHAR(8191)) AND COALESCE(ATIVO, 1) = 1", by_code);
  if (!rows) return rows;
  if (!rows->empty()) return std::move((*rows)[0]);
  const db::Param by_text[] = {folded_pattern(code)};
  rows = query_rows_as_json(
      pool, "SELECT FIRST 1 * FROM ESTOQUE WHERE COALESCE(ATIVO, 1) = 1 AND DESCRICAO" + std::string(kFoldedLike),
      by_text);
  if (!rows) return rows;
  // No match is a success holding null, so callers can tell it from a failed query.
  return rows->empty() ? json(nullptr) : std::move((*rows)[0]);
}

// Searches ESTOQUE alone, so group names are not matched here. The term is trimmed first, and the
// upper-cased pattern serves both the barcode and the manufacturer code.
ProductResult products_search_pdv(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const std::string term(common::trim_unicode_ws(text_of(payload)));
  const std::string pattern = "%" + common::to_upper_unicode(term) + "%";
  const db::Param p[] = {folded_pattern(term), pattern, pattern};
  return query_rows_as_json(pool,
                            "SELECT FIRST 10 * FROM ESTOQUE WHERE COALESCE(ATIVO, 1) = 1 AND (DESCRICAO" +
                                std::string(kFoldedLike) +
                                " OR CODIGO_BARRAS LIKE CAST(? AS VARCHAR(8191)) OR "
                                "UPPER(COALESCE(COD_FABRICANTE, '')) LIKE CAST(? AS VARCHAR(8191))) ORDER BY DESCRICAO",
                            p);
}

// The comparison is strict: with a minimum of 5, a stock of 4 is listed and 5 is not. NULL counts
// as 0 on both sides, so a product without a minimum appears only when its stock is negative. A
// NULL type counts as 'Produto'.
ProductResult products_low_stock(const db::DbPool& pool) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  return query_rows_as_json(
      pool,
      "SELECT ID, DESCRICAO, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(ESTOQUE_MINIMO, 0) AS "
      "ESTOQUE_MINIMO, COALESCE(ESTOQUE_IDEAL, 0) AS ESTOQUE_IDEAL FROM ESTOQUE WHERE COALESCE(TIPO, 'Produto')='Produto' "
      "AND COALESCE(ATIVO, 1) = 1 AND COALESCE(ESTOQUE_ATUAL, 0) < COALESCE(ESTOQUE_MINIMO, 0) ORDER BY DESCRICAO");
}

// Inactive products count as duplicates too, since neither query tests ATIVO.
ProductResult products_check(const db::DbPool& pool, const json& payload) {
  // The product being edited must not be reported as its own duplicate. Without a usable id, 0 is
  // excluded instead.
  const int64_t excluded = json_value_as_i32(member(payload, "id")).value_or(0);
  // A barcode of blanks only is trimmed to nothing and falls to the comparison by description and
  // type.
  const std::string barcode(common::trim_unicode_ws(text_of(member(payload, "barcode"))));
  std::expected<json, std::string> rows;
  if (!barcode.empty()) {
    const db::Param p[] = {barcode, excluded};
    rows = query_rows_as_json(
        pool, "SELECT ID FROM ESTOQUE WHERE TRIM(CODIGO_BARRAS) = CAST(? AS VARCHAR(8191)) AND ID<>?", p);
  } else {
    const db::Param p[] = {std::string(common::trim_unicode_ws(text_of(member(payload, "descricao")))),
                           std::string(common::trim_unicode_ws(text_of(member(payload, "tipo")))), excluded};
    rows = query_rows_as_json(pool,
                              "SELECT ID FROM ESTOQUE WHERE UPPER(TRIM(DESCRICAO)) = UPPER(CAST(? AS VARCHAR(8191))) "
                              "AND UPPER(TRIM(COALESCE(TIPO, 'Produto'))) = UPPER(CAST(? AS VARCHAR(8191))) AND ID<>?",
                              p);
  }
  if (!rows) return rows;
  return json(!rows->empty());
}

// Lock, history, dependents and product row follow in that order within one transaction, so a
// refusal comes before the first DELETE.
ProductResult delete_product(const db::DbPool& pool, int32_t id, std::span<const ProductReference> history,
                             std::span<const ProductReference> dependents) {
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param key[] = {int64_t{id}};
    // The lock is held until the transaction ends. set_product_active takes the same one, so the
    // two cannot interleave on one product.
    auto row = tx.query_one("SELECT ID FROM ESTOQUE WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(other("Produto não encontrado."));
    for (const auto& h : history) {
      // Table and condition come from the fixed lists above, never from input.
      auto hit = tx.query_one("SELECT FIRST 1 1 AS H FROM " + std::string(h.table) + " WHERE " +
                                  std::string(h.condition),
                              key);
      // A history query that fails ends the deletion; it is not read as "no history".
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (*hit) return std::unexpected(other(kHistoryRefusal));
    }
    const db::Param twice[] = {int64_t{id}, int64_t{id}};
    for (const auto& d : dependents) {
      // The first and last "?" differ in position only when there are two. "ID_PRODUTO_KIT = ? OR
      // ID_COMPONENTE = ?" therefore gets the id twice, and "ID_PRODUTO = ?" gets it once; the
      // number of values must match the placeholders.
      const bool two = std::string_view(d.condition).find('?') != std::string_view(d.condition).rfind('?');
      // Each statement is atomic on its own: a failed clean-up leaves nothing
      // half done, and the product row is what matters.
      (void)tx.exec("DELETE FROM " + std::string(d.table) + " WHERE " + std::string(d.condition),
                    two ? std::span<const db::Param>(twice) : std::span<const db::Param>(key));
    }
    // Unlike the clean-ups above, an error here is passed on, and the deletion is reported as
    // failed.
    if (auto del = tx.exec("DELETE FROM ESTOQUE WHERE ID = ?", key); !del) return std::unexpected(std::move(del.error()));
    return json{{"success", true}, {"deletedId", id}};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

ProductResult products_delete(const db::DbPool& pool, const json& payload) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const int32_t id = payload_id(payload);
  if (id < 1) return std::unexpected(std::string(kInvalidProductId));
  // Without the catalogue the history cannot be tested: refuse rather than
  // delete a product that sales may still point to.
  auto history = present_tables(pool, kProductHistoryTables);
  if (!history) return std::unexpected(std::move(history.error()));
  // Tables that do not exist are dropped beforehand because a statement naming one would fail; for
  // a history table that failure would block the deletion of any product.
  auto dependents = present_tables(pool, kProductDependentTables);
  if (!dependents) return std::unexpected(std::move(dependents.error()));
  return delete_product(pool, id, *history, *dependents);
}

// Reading the row first lets an unknown id be answered with "not found", where the UPDATE alone
// would simply touch no row. Setting the state a product already has succeeds as well.
ProductResult set_product_active(const db::DbPool& pool, int32_t id, bool active) {
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param key[] = {int64_t{id}};
    auto row = tx.query_one("SELECT ID FROM ESTOQUE WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(other("Produto não encontrado."));
    const db::Param p[] = {int64_t{active ? 1 : 0}, int64_t{id}};
    if (auto u = tx.exec("UPDATE ESTOQUE SET ATIVO = ? WHERE ID = ?", p); !u) return std::unexpected(std::move(u.error()));
    return json{{"success", true}, {"id", id}, {"ativo", active ? 1 : 0}};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

ProductResult products_set_active(const db::DbPool& pool, const json& payload,
                                  const ProductAvailabilityBroadcast& broadcast) {
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(std::move(s.error()));
  const int32_t id = payload_id(payload);
  if (id < 1) return std::unexpected(std::string(kInvalidProductId));
  const json& a = member(payload, "ativo");
  bool active = false;
  if (a.is_boolean()) {
    active = a.get<bool>();
  } else if (a.is_number()) {
    // An integer 0 means inactive; 1, 2 or -1 mean active.
    active = !(a.is_number_integer() && a.get<int64_t>() == 0);
  } else if (a.is_string()) {
    // Unrecognised text is refused here, while status_filter ignores it: this value is written,
    // not just used to narrow a list.
    const std::string t = ascii_lower(common::trim_unicode_ws(a.get_ref<const std::string&>()));
    if (t == "1" || t == "sim" || t == "true" || t == "ativo") active = true;
    else if (t == "0" || t == "nao" || t == "não" || t == "false" || t == "inativo") active = false;
    else return std::unexpected(std::string("Status ativo/inativo inválido."));
  } else {
    return std::unexpected(std::string("Informe o novo status (ativo/inativo) do produto."));
  }
  // An empty broadcast is accepted and tested below, since calling an empty std::function throws.
  auto r = set_product_active(pool, id, active);
  // Only a committed change is announced.
  if (r && broadcast) broadcast(id, active);
  return r;
}

}  // namespace qv::catalog

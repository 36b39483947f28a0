/*
 * Turns a bulk product edit request into SQL on ESTOQUE, either as a sample of the changes or as
 * the write itself. The preview and the apply start with the same steps: permission, group
 * expansion, WHERE clause, change set. Each then runs one transaction and takes new values from
 * compute_bulk_item, so both follow the same rules. Conditions and their parameters are built side
 * by side, and the order of the parameters must match the order of the "?" marks in the final
 * statement. Refusals travel as text up to the channel dispatcher at the end.
 */
#include "catalog/bulk_edit.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/bulk_change_set.hpp"
#include "catalog/product_groups.hpp"
#include "common/json_args.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "stock/stock_ledger.hpp"
#include "stock/stock_schema.hpp"

namespace qv::catalog {

// Shared by the preview and the apply, so both compute from the same values. Each COALESCE is
// aliased back to its column name because rows are read by name. NULL in ATIVO and
// VENDA_FRACIONADA counts as 1, in the other defaulted columns as 0; texts and references stay
// NULL, so "not set" remains distinguishable.
const std::string_view kBulkSnapshotColumns =
    "ID, CODIGO_BARRAS, DESCRICAO, TIPO, COALESCE(ATIVO, 1) AS ATIVO, ID_FORNECEDOR, ID_GRUPO, FAMILIA, "
    "UNIDADE_SAIDA, UNIDADE_ENTRADA, UNIDADE_TRIBUTAVEL, COALESCE(VENDA_FRACIONADA, 1) AS VENDA_FRACIONADA, "
    "COALESCE(EH_PESAVEL, 0) AS EH_PESAVEL, COALESCE(CONTROLA_VALIDADE, 0) AS CONTROLA_VALIDADE, "
    "COALESCE(CONTROLA_SERIE, 0) AS CONTROLA_SERIE, CSOSN, CST_ICMS, COALESCE(ALIQUOTA_ICMS, 0) AS ALIQUOTA_ICMS, "
    "COALESCE(ORIGEM_MERCADORIA, 0) AS ORIGEM_MERCADORIA, CFOP_INTERNO, CFOP_EXTERNO, NCM, CEST, CST_PIS, "
    "COALESCE(ALIQUOTA_PIS, 0) AS ALIQUOTA_PIS, CST_COFINS, COALESCE(ALIQUOTA_COFINS, 0) AS ALIQUOTA_COFINS, "
    "CST_IPI, ENQ_IPI, COALESCE(ALIQUOTA_FCP, 0) AS ALIQUOTA_FCP, TIPO_ITEM_SPED, CBENEF, CST_IBS_CBS, CCLASS_TRIB, "
    "COALESCE(REDUCAO_ALIQUOTA, 0) AS REDUCAO_ALIQUOTA, COALESCE(ALIQUOTA_CBS, 0) AS ALIQUOTA_CBS, "
    "COALESCE(ALIQUOTA_IBS_UF, 0) AS ALIQUOTA_IBS_UF, COALESCE(ALIQUOTA_IBS_MUN, 0) AS ALIQUOTA_IBS_MUN, "
    "SERVICO_CTRIB_NAC, SERVICO_NBS, COALESCE(SERVICO_ALIQUOTA_ISS, 0) AS SERVICO_ALIQUOTA_ISS, "
    "COALESCE(PRECO_VENDA, 0) AS PRECO_VENDA, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO, "
    "COALESCE(MARGEM_LUCRO, 0) AS MARGEM_LUCRO, COALESCE(PRECO_ATACADO, 0) AS PRECO_ATACADO, "
    "COALESCE(QTD_PRECO_ATACADO, 0) AS QTD_PRECO_ATACADO, COALESCE(UTILIZAR_PRECO_ATACADO, 0) AS "
    "UTILIZAR_PRECO_ATACADO, COALESCE(PRECO_IFOOD, 0) AS PRECO_IFOOD, COALESCE(COMISSAO, 0) AS COMISSAO, "
    "COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(ESTOQUE_MINIMO, 0) AS ESTOQUE_MINIMO, "
    "COALESCE(ESTOQUE_IDEAL, 0) AS ESTOQUE_IDEAL";

namespace {

// Decides how a value is parsed and what NULL means in a comparison. Situation is an integer whose
// NULL equals 1 under eq and neq.
enum class FilterKind { Text, Decimal, Integer, Situation };

struct FilterField {
  std::string_view column;
  FilterKind kind;
};

// The only columns a filter may name; the SQL uses these constants, never the caller's text.
constexpr FilterField kFilterFields[] = {
    {"TIPO", FilterKind::Text},           {"CSOSN", FilterKind::Text},          {"CST_ICMS", FilterKind::Text},
    {"CFOP_INTERNO", FilterKind::Text},   {"CFOP_EXTERNO", FilterKind::Text},   {"NCM", FilterKind::Text},
    {"CEST", FilterKind::Text},           {"CST_PIS", FilterKind::Text},        {"CST_COFINS", FilterKind::Text},
    {"TIPO_ITEM_SPED", FilterKind::Text}, {"CST_IBS_CBS", FilterKind::Text},    {"CCLASS_TRIB", FilterKind::Text},
    {"FAMILIA", FilterKind::Text},        {"UNIDADE_SAIDA", FilterKind::Text},  {"DESCRICAO", FilterKind::Text},
    {"CODIGO_BARRAS", FilterKind::Text},  {"COD_FABRICANTE", FilterKind::Text}, {"PRECO_VENDA", FilterKind::Decimal},
    {"PRECO_CUSTO", FilterKind::Decimal}, {"MARGEM_LUCRO", FilterKind::Decimal}, {"ESTOQUE_ATUAL", FilterKind::Decimal},
    {"ID_GRUPO", FilterKind::Integer},    {"ID_FORNECEDOR", FilterKind::Integer},
    {"ORIGEM_MERCADORIA", FilterKind::Integer}, {"ATIVO", FilterKind::Situation},
};


// One filter as the request states it. The value stays optional because is_blank, is_not_blank and
// below_min never read it, while the other operators refuse when it is absent.
struct FilterText {
  std::string field, op;
  std::optional<std::string> value, value_to;
};

// Upper-casing the field and lower-casing the operator here lets later code compare exactly:
// "preco_venda" with "GTE" becomes PRECO_VENDA with gte.
FilterText read_filter(const json& f) {
  return {common::ascii_upper(bulk_text_value(common::json_member(f, "field"))),
          common::ascii_lower(bulk_text_value(common::json_member(f, "op"))),
          bulk_optional_text(common::json_member(f, "value")), bulk_optional_text(common::json_member(f, "valueTo"))};
}

// For n = 3 and "," the result is "?,?,?". Zero gives an empty text, which would make an invalid
// IN list, so callers pass at least 1.
std::string joined_marks(size_t n, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += '?';
  }
  return s;
}

using Fail = std::unexpected<std::string>;

// A "?" takes the width of the column beside it: a typed text longer than the
// column would fail the filter instead of matching nothing.
constexpr const char* kWideText = "UPPER(CAST(? AS VARCHAR(8191)))";

// One filter's condition and parameters, or its refusal.
std::expected<std::string, std::string> filter_condition(const FilterField& f, const FilterText& t,
                                                         std::vector<db::Param>& params) {
  // Parameters go straight into the caller's list, in the order of the "?" marks in the returned
  // text. A branch that adds a mark must add exactly one parameter for it, or the values of later
  // conditions shift.
  const std::string col(f.column);
  const bool text = f.kind == FilterKind::Text;
  // Wrapping the text as a JSON string sends typed numbers through the same reader as numbers
  // taken from the request.
  auto decimal = [&](const std::string& v) { return bulk_number_value(json(v)); };
  const std::string& op = t.op;

  if (op == "eq" || op == "neq") {
    if (!t.value) return Fail("Informe o valor do filtro para " + col + ".");
    const std::string sign = op == "eq" ? "=" : "<>";
    switch (f.kind) {
      case FilterKind::Situation:
      case FilterKind::Integer: {
        auto n = bulk_parse_integer(*t.value);
        if (!n) return Fail("Valor inteiro inválido no filtro de " + col + ".");
        params.emplace_back(*n);
        // A product with NULL in ATIVO is matched as active, the same default the snapshot uses.
        if (f.kind == FilterKind::Situation) return "COALESCE(" + col + ", 1) " + sign + " ?";
        // In SQL, NULL <> 5 is unknown rather than true, so a product with no group would vanish
        // from "not group 5" without the IS NULL part.
        return op == "eq" ? col + " = ?" : "(" + col + " IS NULL OR " + col + " <> ?)";
      }
      case FilterKind::Decimal: {
        auto x = decimal(*t.value);
        if (!x) return Fail("Valor numérico inválido no filtro de " + col + ".");
        params.emplace_back(*x);
        return "COALESCE(" + col + ", 0) " + sign + " ?";
      }
      case FilterKind::Text:
        params.emplace_back(*t.value);
        // NULL, empty and spaces-only columns all compare as ''. With neq and "ABC", a product
        // whose column is NULL therefore matches.
        return "UPPER(TRIM(COALESCE(" + col + ", ''))) " + sign + " " + kWideText;
    }
  }
  // Integer columns are also compared through the decimal reader here. NULL counts as 0, so "lt
  // 10" on PRECO_VENDA includes products with no price stored.
  if (op == "lt" || op == "gt" || op == "lte" || op == "gte") {
    if (text) return Fail("Operador numérico não se aplica ao campo " + col + ".");
    if (!t.value) return Fail("Informe o número do filtro para " + col + ".");
    auto x = decimal(*t.value);
    if (!x) return Fail("Valor numérico inválido no filtro de " + col + ".");
    params.emplace_back(*x);
    const std::string_view sign = op == "lt" ? "<" : op == "gt" ? ">" : op == "lte" ? "<=" : ">=";
    return "COALESCE(" + col + ", 0) " + std::string(sign) + " ?";
  }
  if (op == "between") {
    if (text) return Fail("Operador 'entre' só se aplica a campos numéricos (" + col + ").");
    if (!t.value) return Fail("Informe o valor inicial para " + col + ".");
    auto a = decimal(*t.value);
    if (!a) return Fail("Valor inicial inválido para " + col + ".");
    if (!t.value_to) return Fail("Informe o valor final para " + col + ".");
    auto b = decimal(*t.value_to);
    if (!b) return Fail("Valor final inválido para " + col + ".");
    // BETWEEN matches nothing when its first bound is the larger, so the bounds are put in order:
    // 50 to 10 becomes BETWEEN 10 AND 50, both ends included.
    params.emplace_back(std::min(*a, *b));
    params.emplace_back(std::max(*a, *b));
    return "COALESCE(" + col + ", 0) BETWEEN ? AND ?";
  }
  if (op == "contains" || op == "starts_with") {
    const bool contains = op == "contains";
    if (!t.value)
      return Fail((contains ? "Informe o texto de busca para " : "Informe o prefixo de busca para ") + col + ".");
    if (!text)
      return Fail((contains ? "Operador 'contém' não se aplica ao campo numérico "
                            : "Operador 'começa com' não se aplica ao campo numérico ") +
                  col + ".");
    if (contains) {
      params.emplace_back("%" + *t.value + "%");
      return "UPPER(COALESCE(" + col + ", '')) LIKE " + kWideText;
    }
    params.emplace_back(*t.value + "%");
    // The column is trimmed so that leading spaces do not hide a matching prefix; contains needs
    // no trim because its pattern may match at any position.
    return "UPPER(TRIM(COALESCE(" + col + ", ''))) LIKE " + kWideText;
  }
  // Text counts as blank when it is NULL or only spaces. For the other kinds only NULL is blank,
  // so a stored price of 0 is not.
  if (op == "is_blank") return text ? "(" + col + " IS NULL OR TRIM(" + col + ") = '')" : col + " IS NULL";
  if (op == "is_not_blank")
    return text ? "(" + col + " IS NOT NULL AND TRIM(" + col + ") <> '')" : col + " IS NOT NULL";
  if (op == "below_min") {
    // Compares two columns of the same row, so it adds no parameter and ignores any value sent.
    // The test is strict: stock 5 with minimum 5 does not match, stock 4 does.
    if (f.column != "ESTOQUE_ATUAL") return Fail("Filtro 'abaixo do mínimo' só se aplica ao campo Estoque Atual.");
    return std::string("COALESCE(ESTOQUE_ATUAL, 0) < COALESCE(ESTOQUE_MINIMO, 0)");
  }
  if (op == "eq_tree") {
    if (f.column != "ID_GRUPO")
      return Fail("Operador 'grupo e subgrupos' só se aplica ao campo Grupo de Produtos.");
    if (!t.value) return Fail("Selecione o grupo para o filtro.");
    // The value is a comma list, normally written by expand_group_filters. Pieces that are not
    // positive integers are dropped: "5, 12,x" binds 5 and 12 and yields "ID_GRUPO IN (?, ?)". If
    // no piece remains the filter is refused, since an empty IN list is not valid SQL.
    size_t count = 0;
    std::string_view rest = *t.value;
    while (true) {
      const size_t comma = rest.find(',');
      auto piece = common::trim_unicode_ws(rest.substr(0, comma));
      if (auto n = bulk_parse_integer(piece); n && *n > 0) {
        params.emplace_back(*n);
        ++count;
      }
      // This test comes after the piece is handled, so the last one, or the sole one in a text
      // without commas, is still read.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (count == 0) return Fail("Valor de grupo inválido no filtro.");
    return "ID_GRUPO IN (" + joined_marks(count, ", ") + ")";
  }
  return Fail("Operador de filtro inválido: " + op);
}

// What the preview and the apply both need before they open their transaction.
struct Common {
  int64_t user_id = 0;
  BulkWhere where;
  BulkChangeSet changes;
};

// The permission check comes first, so a refused user causes no database read. The WHERE clause is
// built from the expanded copy because eq_tree needs the descendant ids; the change set can use
// the original payload, as expansion alters nothing but filter values.
std::expected<Common, std::string> common_steps(const db::DbPool& pool, const json& payload) {
  Common c;
  auto user = check_bulk_permission(payload);
  if (!user) return Fail(user.error());
  c.user_id = *user;
  auto expanded = expand_group_filters(pool, payload);
  if (!expanded) return Fail(expanded.error());
  auto where = build_bulk_where(*expanded);
  if (!where) return Fail(where.error());
  c.where = std::move(*where);
  auto changes = parse_bulk_change_set(payload);
  if (!changes) return Fail(changes.error());
  c.changes = std::move(*changes);
  return c;
}

// Counts within the caller's transaction, using the same condition and parameters as the statement
// it accompanies. An empty result reads as 0.
db::ClientResult<int64_t> count_matches(db::Tx& tx, const BulkWhere& w) {
  auto rows = tx.query("SELECT COUNT(*) AS TOTAL FROM ESTOQUE WHERE " + w.condition, w.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || (*rows)[0].empty()) return 0;
  json row = db::row_to_json_ms(std::move((*rows)[0]));
  return bulk_int_value(common::json_member(row, "TOTAL")).value_or(0);
}

// The "?" marks follow the order of the assignments, and callers must bind the values in that
// order. The price date is a literal and takes no parameter; its leading comma relies on at least
// one assignment standing before it.
std::string set_list(const BulkItemResult& r) {
  std::string s;
  for (const auto& a : r.assignments) {
    if (!s.empty()) s += ", ";
    s += a.column;
    s += " = ?";
  }
  if (r.price_changed) s += ", ALTERACAO_PRECO = CURRENT_DATE";
  return s;
}

// A key under which products with exactly the same new values share one UPDATE.
std::string assignment_key(const std::string& sets, const BulkItemResult& r) {
  // The SET text is part of the key, so equal values meant for different columns stay apart. Each
  // value carries a type letter, which keeps the text "1" (S1) distinct from the integer 1 (I1),
  // and 17 significant digits keep different doubles from printing alike.
  std::string key = sets;
  for (const auto& a : r.assignments) {
    key += '\x1f';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            key += 'N';
          else if constexpr (std::is_same_v<T, std::string>)
            key += "S" + v;
          else if constexpr (std::is_same_v<T, double>)
            key += fmt::format("D{:.17g}", v);
          else
            key += fmt::format("I{}", v);
        },
        a.value);
  }
  return key;
}

// An id with no known path is shown as its number, for example "#57". The range test keeps a
// 64-bit id from being narrowed into the key of some other group.
std::string group_text(const std::unordered_map<int32_t, std::string>& paths, std::optional<int64_t> id) {
  if (!id) return "(sem grupo)";
  if (*id >= INT32_MIN && *id <= INT32_MAX)
    if (auto it = paths.find(static_cast<int32_t>(*id)); it != paths.end()) return it->second;
  return "#" + std::to_string(*id);
}

}  // namespace

// Returns the acting user's id, which the apply records on stock movements. An administrator
// passes outright; anyone else needs both the configuration and the products permission. The flags
// must be JSON true, so the number 1 does not count.
std::expected<int64_t, std::string> check_bulk_permission(const json& payload) {
  const json& user = common::json_member(payload, "user");
  std::optional<int64_t> id;
  if (user.is_object()) id = bulk_int_value(common::json_member(user, "id"));
  if (!id || *id < 1) return Fail("Autenticação obrigatória para alteração em massa.");
  const std::string priv = common::ascii_lower(bulk_text_value(common::json_member(user, "privilegio")));
  const bool admin = priv == "admin" || priv == "administrador";
  const bool config = common::json_member(user, "permConfig") == json(true);
  bool passes = admin;
  const json& perms = common::json_member(user, "permissoes");
  const json& products =
      common::json_member(common::json_member(common::json_member(perms, "gestao"), "cadastros"), "produtos");
  // The nested permission is consulted first; permCadastro is looked at when that one is not true,
  // and counts when it is a boolean.
  if (products == json(true)) {
    passes = admin || config;
  } else if (const json& cadastro = common::json_member(user, "permCadastro"); cadastro.is_boolean()) {
    passes = admin || (config && cadastro.get<bool>());
  }
  if (!passes) return Fail("A alteração em massa exige perfil Administrador ou permissão de Configuração + Produtos.");
  return *id;
}

// Rewrites each eq_tree filter in a copy of the payload, leaving the caller's untouched. For a
// group 5 whose descendants are 8 and 9, the value "5" turns into a comma list of those ids, which
// filter_condition then splits. This must run before build_bulk_where, which has no database
// access to find descendants itself.
std::expected<json, std::string> expand_group_filters(const db::DbPool& pool, const json& payload) {
  json copy = payload;
  if (!copy.is_object()) return copy;
  auto fit = copy.find("filters");
  if (fit == copy.end() || !fit->is_array()) return copy;
  for (auto& f : *fit) {
    if (!f.is_object()) continue;
    const FilterText t = read_filter(f);
    if (t.field != "ID_GRUPO" || t.op != "eq_tree") continue;
    auto id = bulk_parse_integer(common::trim_unicode_ws(bulk_text_value(common::json_member(f, "value"))));
    // A value that is not a single integer is left as it is, and filter_condition decides: a ready
    // list such as "5,8" is accepted, while "x" is refused there.
    if (!id) continue;
    auto ids = group_with_descendants(pool, *id);
    if (!ids) return Fail(ids.error());
    std::string joined;
    for (int64_t g : *ids) {
      if (!joined.empty()) joined += ',';
      joined += std::to_string(g);
    }
    f["value"] = joined;
  }
  return copy;
}

// Selected ids and filters are joined with AND, so a product must satisfy both. The id parameters
// are added before those of the filters because their condition comes first in the text.
std::expected<BulkWhere, std::string> build_bulk_where(const json& payload) {
  BulkWhere w;
  std::vector<std::string> conditions;
  if (const json& sel = common::json_member(payload, "selectedIds"); sel.is_array()) {
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (const auto& e : sel) {
      // Unreadable, non-positive and repeated ids are dropped before the limit is checked, so the
      // limit applies to distinct products.
      auto n = bulk_int_value(e);
      if (n && *n > 0 && seen.insert(*n).second) ids.push_back(*n);
    }
    if (ids.size() > kBulkMaxSelectedIds)
      return Fail(fmt::format("Selecione no máximo {} itens por operação.", kBulkMaxSelectedIds));
    if (!ids.empty()) {
      std::string cond = "(";
      // Long selections are split into several IN lists joined by OR. With a chunk of 3, seven ids
      // would give lists of 3, 3 and 1. The outer parentheses matter: AND binds tighter than OR,
      // so without them a filter would restrict the last list alone.
      for (size_t start = 0; start < ids.size(); start += kBulkIdsPerInList) {
        const size_t n = std::min(kBulkIdsPerInList, ids.size() - start);
        if (start) cond += " OR ";
        cond += "ID IN (" + joined_marks(n, ",") + ")";
        for (size_t i = 0; i < n; ++i) w.params.emplace_back(ids[start + i]);
      }
      cond += ")";
      conditions.push_back(std::move(cond));
    }
  }
  if (const json& filters = common::json_member(payload, "filters"); filters.is_array()) {
    for (const auto& f : filters) {
      if (!f.is_object()) continue;
      const FilterText t = read_filter(f);
      // A filter row without a field or an operator, or set to "any", restricts nothing and does
      // not count towards has_filter.
      if (t.field.empty() || t.op.empty() || t.op == "any") continue;
      const auto* field = std::find_if(std::begin(kFilterFields), std::end(kFilterFields),
                                       [&](const FilterField& ff) { return ff.column == t.field; });
      if (field == std::end(kFilterFields)) return Fail("Campo de filtro não permitido: " + t.field);
      auto cond = filter_condition(*field, t, w.params);
      if (!cond) return Fail(cond.error());
      conditions.push_back(std::move(*cond));
    }
  }
  // Recorded before the "1 = 1" placeholder, which merely keeps the statement valid and matches
  // every product. The preview warns on a false value and the apply demands confirmation.
  w.has_filter = !conditions.empty();
  if (conditions.empty()) {
    w.condition = "1 = 1";
  } else {
    for (const auto& c : conditions) {
      if (!w.condition.empty()) w.condition += " AND ";
      w.condition += c;
    }
  }
  return w;
}

// Runs the count and the sample in one transaction and writes nothing. The sample holds the first
// kBulkPreviewSample matches by ID, so the skipped count describes the sample, not the whole
// batch.
std::expected<json, std::string> bulk_preview(const db::DbPool& pool, const json& payload) {
  auto c = common_steps(pool, payload);
  if (!c) return Fail(c.error());
  const auto paths = group_paths(pool);
  const BulkChangeSet& changes = c->changes;
  const BulkWhere& where = c->where;
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<json> {
    auto total = count_matches(tx, where);
    if (!total) return std::unexpected(std::move(total.error()));
    auto rows = tx.query(fmt::format("SELECT FIRST {} {} FROM ESTOQUE WHERE {} ORDER BY ID", kBulkPreviewSample,
                                     kBulkSnapshotColumns, where.condition),
                         where.params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json sample = json::array();
    int64_t skipped = 0;
    for (auto& row : *rows) {
      const BulkProductSnapshot snap = read_bulk_snapshot(db::row_to_json_ms(std::move(row)));
      auto item = compute_bulk_item(snap, changes);
      // The transaction body can return only a database error, so the refusal text is wrapped as
      // one and turned back into text after the transaction.
      if (!item) return std::unexpected(db::ClientError::other(std::move(item.error())));
      // compute_bulk_item does not receive the group paths, so the group's before and after texts
      // are filled in here. A cleared group holds no integer, which leaves gid null and shows
      // "(sem grupo)".
      for (auto& ch : item->changes) {
        if (ch["field"] != "ID_GRUPO") continue;
        ch["before"] = group_text(paths, snap.id_grupo());
        const auto& g = changes.fields[kBulkFieldIdGrupo];
        const auto* gid = g ? std::get_if<int64_t>(&*g) : nullptr;
        ch["after"] = group_text(paths, gid ? std::optional<int64_t>(*gid) : std::nullopt);
      }
      if (item->skipped_reason) ++skipped;
      sample.push_back({{"id", snap.id},
                        {"codigoBarras", snap.codigo_barras},
                        {"descricao", snap.descricao},
                        {"changes", std::move(item->changes)},
                        {"skippedReason", item->skipped_reason ? json(*item->skipped_reason) : json(nullptr)}});
    }
    json warnings = json::array();
    // Warnings do not stop the preview. The large batch warning starts at 501 products.
    if (!where.has_filter)
      warnings.push_back(fmt::format("Nenhum filtro aplicado: TODOS os {} itens do cadastro serão atingidos.", *total));
    if (*total > 500)
      warnings.push_back("Lote grande (mais de 500 itens). Recomendamos criar um backup local antes de aplicar.");
    if (skipped > 0)
      warnings.push_back(fmt::format(
          "{} item(ns) na amostra serão ignorados por regra de segurança (ex.: custo/preço zerado ou estoque não "
          "negativo).",
          skipped));
    // Read before the sample is moved into the reply, so the number does not depend on the order
    // of the members below.
    const size_t size = sample.size();
    return json{{"success", true},     {"totalMatched", *total}, {"hasFilter", where.has_filter},
                {"sampleSize", size},  {"skippedInSample", skipped}, {"warnings", std::move(warnings)},
                {"sample", std::move(sample)}};
  });
  if (!r) return Fail(db::db_error_message(r.error()));
  return std::move(*r);
}

// Takes one of two routes: a single UPDATE when every product gets the same values, or read,
// compute and grouped UPDATEs when the result depends on the product.
std::expected<json, std::string> bulk_apply(const db::DbPool& pool, const json& payload) {
  auto c = common_steps(pool, payload);
  if (!c) return Fail(c.error());
  // Compared with JSON true, so a missing confirmAll, a 1 or the text "true" is refused.
  if (!c->where.has_filter && common::json_member(payload, "confirmAll") != json(true))
    return Fail("Para aplicar sem nenhum filtro (em todos os itens), marque a confirmação explícita.");
  const BulkChangeSet& changes = c->changes;
  const BulkWhere& where = c->where;
  // Ensured before the transaction opens, because the movements are written inside it.
  if (changes.zerar_estoque_negativo)
    if (auto s = stock::ensure_stock_schema(pool); !s) return Fail(s.error());
  // A steady clock is unaffected by changes to the system time. The duration leaves out the
  // permission, filter and schema steps above.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  // The zeroing writes the ledger beside the products: the standard options
  // keep both tables stable until it commits.
  const db::TxOptions& opts = changes.zerar_estoque_negativo ? db::STANDARD_TX_OPTIONS : db::READ_COMMITTED_TX_OPTIONS;
  const int64_t user_id = c->user_id;

  auto r = db::with_transaction(pool, opts, [&](db::Tx& tx) -> db::ClientResult<json> {
    int64_t updated = 0, skipped = 0;
    // Since no member depends on the product, computing once from an empty snapshot gives the
    // assignments for every match. Nothing is skipped on this route.
    if (!changes.depends_on_product()) {
      // The UPDATE's own row count is the number of matching products: a
      // COUNT(*) before it would scan the whole table once more, and right
      // after an earlier large change that first scan is the one that pays
      // for collecting the old row versions. An UPDATE that matches nothing
      // writes nothing.
      auto item = compute_bulk_item(read_bulk_snapshot(json::object()), changes);
      if (!item) {
        // A change that cannot be computed is refused only when some product
        // would receive it.
        auto total = count_matches(tx, where);
        if (!total) return std::unexpected(std::move(total.error()));
        if (*total > 0) return std::unexpected(db::ClientError::other(std::move(item.error())));
      } else {
        // The SET values come first and the WHERE values after them, as their marks appear in the
        // statement.
        std::vector<db::Param> params;
        for (const auto& a : item->assignments) params.push_back(a.value);
        params.insert(params.end(), where.params.begin(), where.params.end());
        auto u = tx.exec_count("UPDATE ESTOQUE SET " + set_list(*item) + " WHERE " + where.condition, params);
        if (!u) return std::unexpected(std::move(u.error()));
        updated = *u;
      }
    } else {
      // WITH LOCK holds the selected rows until the transaction ends, so no other transaction can
      // change a price or stock between this read and the UPDATE computed from it.
      auto rows = tx.query(fmt::format("SELECT {} FROM ESTOQUE WHERE {} ORDER BY ID WITH LOCK", kBulkSnapshotColumns,
                                       where.condition),
                           where.params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // Every product is computed before anything is written, so a refusal
      // anywhere leaves the table as it was.
      struct Planned {
        BulkProductSnapshot snap;
        BulkItemResult item;
      };
      std::vector<Planned> planned;
      planned.reserve(rows->size());
      for (auto& row : *rows) {
        BulkProductSnapshot snap = read_bulk_snapshot(db::row_to_json_ms(std::move(row)));
        auto item = compute_bulk_item(snap, changes);
        if (!item) return std::unexpected(db::ClientError::other(std::move(item.error())));
        // A product left with nothing to assign counts as skipped and gets neither an UPDATE nor a
        // stock movement.
        if (item->assignments.empty()) {
          ++skipped;
          continue;
        }
        planned.push_back({std::move(snap), std::move(*item)});
      }
      // Products given exactly the same values share one UPDATE.
      struct Batch {
        std::string sets;
        // Points into planned, which must therefore not grow or be reordered once batches are
        // being built.
        const BulkItemResult* item;
        std::vector<int64_t> ids;
      };
      std::vector<Batch> batches;
      std::unordered_map<std::string, size_t> by_key;
      for (const auto& p : planned) {
        std::string sets = set_list(p.item);
        // A new key stores the index its batch is about to take; a known key gives back the
        // existing one. If two products go to 9.90 and one to 12.50, with the same columns set,
        // two batches result, the first holding two ids.
        auto [it, fresh] = by_key.try_emplace(assignment_key(sets, p.item), batches.size());
        if (fresh) batches.push_back({std::move(sets), &p.item, {}});
        batches[it->second].ids.push_back(p.snap.id);
      }
      for (const auto& b : batches) {
        // Every chunk is a complete statement, so the SET values are bound again ahead of its ids.
        for (size_t start = 0; start < b.ids.size(); start += kBulkIdsPerInList) {
          const size_t n = std::min(kBulkIdsPerInList, b.ids.size() - start);
          std::vector<db::Param> params;
          params.reserve(b.item->assignments.size() + n);
          for (const auto& a : b.item->assignments) params.push_back(a.value);
          for (size_t i = 0; i < n; ++i) params.emplace_back(b.ids[start + i]);
          const std::string sql = n == 1 ? "UPDATE ESTOQUE SET " + b.sets + " WHERE ID = ?"
                                         : "UPDATE ESTOQUE SET " + b.sets + " WHERE ID IN (" + joined_marks(n, ",") + ")";
          if (auto u = tx.exec(sql, params); !u) return std::unexpected(std::move(u.error()));
        }
      }
      for (const auto& p : planned) {
        // Each planned product counts as updated, whether or not its stock is zeroed.
        ++updated;
        // The quantity is the missing stock with its sign turned: a balance of -2.5 becomes an
        // entry of 2.5 that takes it to 0, valued at the cost the product has after this edit. The
        // negated comparison also leaves out a value that is not a number.
        if (!p.item.zero_negative_stock || !(p.item.previous_stock < 0)) continue;
        stock::StockMovementDec m;
        m.id_produto = p.snap.id;
        m.tipo_movimento = "AJUSTE_ENTRADA";
        m.quantidade = -p.item.previous_stock;
        m.saldo_anterior = p.item.previous_stock;
        m.saldo_posterior = 0;
        m.custo_unitario = p.item.final_cost;
        m.id_usuario = user_id;
        // Taken from the snapshot, so the movement names the supplier from before this edit even
        // if the edit changes it.
        m.id_fornecedor = p.snap.id_fornecedor();
        m.origem_tipo = std::string(stock::kOriginManual);
        m.doc_externo = "BULK_EDIT";
        m.observacao = "Ajuste em massa — zeragem de estoque negativo";
        // Written in the same transaction as the product updates, and a failure here ends the
        // whole operation with an error.
        if (auto w = stock::register_stock_movement_dec(tx, m); !w) return std::unexpected(std::move(w.error()));
      }
    }
    return json{{"success", true}, {"updatedCount", updated}, {"skippedCount", skipped}, {"durationMs", elapsed_ms()}};
  });
  if (!r) return Fail(db::db_error_message(r.error()));
  return std::move(*r);
}

// Answers two operations and reports any other as not its own, so the caller can tell an unknown
// name from a failed edit.
DispatchOutcome bulk_edit_channels(const db::DbPool& pool, std::string_view op, const json& payload) {
  std::expected<json, std::string> r;
  if (op == "products.bulkApply")
    r = bulk_apply(pool, payload);
  else if (op == "products.bulkPreview")
    r = bulk_preview(pool, payload);
  else
    return DispatchOutcome::not_mine();
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

}  // namespace qv::catalog

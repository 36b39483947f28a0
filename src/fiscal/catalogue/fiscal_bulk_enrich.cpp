/*
 * Fills gaps in the fiscal codes of the stock table in two steps: a preview that proposes codes
 * and an apply that stores the approved ones. The preview sends each scanned row down one route:
 * the service table, the CEST table when the NCM is already valid, the barcode, or else the
 * description. Its items carry a confidence and a preselected flag for the user to decide on.
 * Apply reads the codes at the top level of each item, while the preview nests them under
 * "suggested", so the caller has to lift them between the two calls. The updates share one
 * transaction, and the barcode cache learns from them only afterwards.
 */
#include "fiscal/catalogue/fiscal_bulk_enrich.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"
#include "fiscal/catalogue/catalog_searches.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_suggestion.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/gtin_lookup.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"
#include "fiscal/catalogue/tax_suggestion.hpp"

namespace qv::fiscal {

namespace {

// NULL needs its own test, because a length comparison on NULL is not true in SQL. Eight zeros
// count as missing, as they do in valid_digits.
constexpr const char* kMissingNcm = "(NCM IS NULL OR CHAR_LENGTH(TRIM(NCM)) < 8 OR TRIM(NCM) = '00000000')";

// Chooses among fixed conditions, so the mode's text never enters the SQL. An unknown mode takes
// the last one: products without an NCM plus services without a national code. A NULL TIPO counts
// as a product. Some results contain a bare AND, so the caller puts parentheses around them.
std::string mode_filter(const std::string& mode) {
  const std::string product = "COALESCE(TIPO, 'Produto') = 'Produto'";
  const std::string service = "UPPER(COALESCE(TIPO, '')) STARTING WITH 'SERV'";
  if (mode == "missing_ncm") return product + " AND " + kMissingNcm;
  if (mode == "missing_ncm_or_cest")
    return product + " AND (NCM IS NULL OR CHAR_LENGTH(TRIM(NCM)) < 8 OR TRIM(NCM) = '00000000' OR CEST IS NULL OR "
                     "TRIM(CEST) = '')";
  if (mode == "missing_service")
    return service + " AND (SERVICO_CTRIB_NAC IS NULL OR TRIM(SERVICO_CTRIB_NAC) = '' OR SERVICO_NBS IS NULL OR "
                     "TRIM(SERVICO_NBS) = '')";
  return "((" + product + " AND " + kMissingNcm + ") OR (" + service +
         " AND (SERVICO_CTRIB_NAC IS NULL OR TRIM(SERVICO_CTRIB_NAC) = '')))";
}

bool is_service(std::string_view tipo) { return normalize_search_text(common::trim_unicode_ws(tipo)) == "servico"; }

// Punctuation is dropped before the length is checked: with size 8, "8471.30.12" gives 84713012,
// while "8471" and "00000000" give none.
std::optional<std::string> valid_digits(std::string_view text, std::size_t size) {
  std::string d = digits_only(text);
  if (d.size() != size || d.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return d;
}

// A whole JSON number (an integral float included), else none.
std::optional<int64_t> whole(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(static_cast<int64_t>(u)) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast within int64_t, since converting a larger double is undefined.
    // 120.0 gives 120 and 120.5 gives none.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A missing key or a non-object gives a shared null, so lookups can be chained without a test at
// each level. The result is a reference into the object and must not outlive it.
const json& member(const json& o, const char* key) {
  static const json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

int64_t integer_or(const json& v, int64_t fallback) { return whole(v).value_or(fallback); }
std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Only a JSON boolean counts; 1 or "true" gives the fallback.
bool flag_or(const json& payload, const char* key, bool fallback) {
  const json& v = member(payload, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// An NCM the catalogue does not know gives an empty description, not an error.
std::string ncm_description(const FiscalCatalog& cat, const std::string& ncm) {
  auto info = ncm_catalog_lookup(cat, ncm);
  return info ? text_or_empty(member(*info, "descricao")) : std::string();
}

// The fields stand in the order of the SELECT in bulk_enrich_preview, which fills them by
// position. A new column must be put at the same place in both, and the indexes there adjusted.
struct Row {
  int64_t id;
  std::string descricao, codigo_barras, gtin_ean, tipo, ncm, cest, cfop_interno, csosn, cst_icms, ctrib, nbs;
};

// Each proposed item raises exactly one of by_gtin, by_description and cest_only, so these three
// add up to suggested. Rows that need nothing, or whose valid NCM has no compatible CEST, are in
// no counter, so the totals can be below the number of rows scanned.
struct Counters {
  int64_t suggested = 0, by_gtin = 0, by_description = 0, cest_only = 0, unmatched = 0;
};

}  // namespace

// Proposes codes without updating the products. Only the schema steps, the connection and the main
// query can end it with an error; a row without a proposal is counted or skipped and the loop goes
// on.
std::expected<json, std::string> bulk_enrich_preview(const db::DbPool& pool, const json& payload) {
  // The schema steps come first because the query below names fiscal columns of ESTOQUE.
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(s.error());

  std::string mode = "missing_ncm";
  if (const json& m = member(payload, "mode"); m.is_string()) mode = m.get<std::string>();
  int64_t limit = 120;
  // 0 becomes 1 and 1000 becomes 300; a negative number or a value that is not a whole number
  // leaves 120.
  if (auto n = whole(member(payload, "limit")); n && *n >= 0) limit = std::clamp<int64_t>(*n, 1, 300);
  const bool only_active = flag_or(payload, "onlyActive", true);
  const bool try_online = flag_or(payload, "tryOnlineGtin", false);
  // Tested on the service and description routes only. Proposals from the barcode or from the CEST
  // table are listed whatever their confidence.
  const int64_t min_confidence = integer_or(member(payload, "minConfidence"), 0);

  // The limit is a number clamped above, never a text from the payload.
  const std::string sql = fmt::format(
      "SELECT FIRST {} ID, DESCRICAO, CODIGO_BARRAS, GTIN_EAN, TIPO, NCM, CEST, CFOP_INTERNO, CSOSN, CST_ICMS, "
      "SERVICO_CTRIB_NAC, SERVICO_NBS FROM ESTOQUE WHERE {} AND ({}) ORDER BY ID ASC",
      limit, only_active ? "COALESCE(ATIVO, 1) = 1" : "1 = 1", mode_filter(mode));
  // The rows are copied out inside this block so that the connection is released before the loop,
  // where the cache and the online lookup go to the pool themselves.
  std::vector<Row> scanned;
  {
    auto conn = db::get_connection(pool);
    if (!conn) return std::unexpected(db::db_error_message(conn.error()));
    auto rows = conn->conn().query(sql);
    if (!rows) {
      if (db::is_connection_error(rows.error())) conn->mark_broken();
      return std::unexpected(db::db_error_message(db::DbError::fb(std::move(rows.error()))));
    }
    scanned.reserve(rows->size());
    for (const auto& r : *rows) {
      auto t = [&](std::size_t i) { return rows::row_col_text(r, i); };
      scanned.push_back({rows::row_col_i64(r, 0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8), t(9), t(10), t(11)});
    }
  }

  // Read once for the whole preview: the regime, the rules and the local
  // evidence every description route ranks against.
  SuggestionContext context = load_suggestion_context(pool);
  const FiscalCatalog& cat = get_fiscal_catalog();
  // A reference into context, which therefore has to live as long as the loop uses it.
  const auto& company = context.company;
  Counters c;
  json items = json::array();

  for (const Row& row : scanned) {
    // The service's description is the search query, and only the best hit is used.
    if (is_service(row.tipo)) {
      std::vector<json> services = search_services(row.descricao, 3);
      if (services.empty()) {
        ++c.unmatched;
        continue;
      }
      const json& s = services.front();
      // search_services never gives less than 45, so a minimum up to 45 drops no service here.
      // Those from 65 up come preselected.
      int64_t confidence = integer_or(member(s, "confianca"), 60);
      if (confidence < min_confidence) {
        ++c.unmatched;
        continue;
      }
      // A key the hit lacks is passed on as null.
      auto copy = [&](const char* k) { return member(s, k); };
      items.push_back({{"id", row.id},
                       {"tipo", "Serviço"},
                       {"descricao", row.descricao},
                       {"gtin", ""},
                       {"current", {{"cTribNac", row.ctrib}, {"nbs", row.nbs}}},
                       {"suggested",
                        {{"cTribNac", copy("cTribNac")},
                         {"nbs", copy("nbs")},
                         {"cIndOp", copy("cIndOp")},
                         {"cClassTrib", copy("cClassTrib")},
                         {"cstIbsCbs", copy("cstIbsCbs")},
                         {"reducaoRtc", copy("reducaoRtc")},
                         {"descricaoFiscal", copy("descricao")}}},
                       {"cestsCompativeis", json::array()},
                       {"origem", "CATALOGO_NBS"},
                       {"origemDetalhe", "Tabela NFS-e (LC 116 + NBS 2.0)"},
                       {"confianca", confidence},
                       {"selected", confidence >= 65}});
      ++c.by_description;
      continue;
    }

    auto ncm = valid_digits(row.ncm, 8);
    auto cest = valid_digits(row.cest, 7);
    if (ncm && cest) continue;
    // GTIN_EAN goes first; when it is blank or holds the marker "SEM GTIN", the general barcode is
    // tried. If the chosen one fails validation, gtin stays empty and the barcode route is
    // skipped.
    std::string barcode(common::trim_unicode_ws(row.gtin_ean));
    if (barcode.empty() || barcode == "SEM GTIN") barcode = std::string(common::trim_unicode_ws(row.codigo_barras));
    auto validated = validate_gtin(barcode);
    const std::string gtin = validated ? *validated : std::string();

    // The NCM is already valid, so it is kept and only a CEST is proposed. An NCM without any
    // compatible CEST leaves nothing to propose.
    if (ncm) {
      std::vector<json> cests = compatible_cests(cat, *ncm);
      if (cests.empty()) continue;
      // The first code and the count are taken before the list is moved into the item. A single
      // compatible CEST gets 92 and is preselected; with several, the first is shown with 74 and
      // the choice is left to the user.
      std::string first = text_or_empty(member(cests.front(), "codigo"));
      bool single = cests.size() == 1;
      items.push_back({{"id", row.id},
                       {"tipo", "Produto"},
                       {"descricao", row.descricao},
                       {"gtin", gtin},
                       {"current",
                        {{"ncm", *ncm}, {"cest", ""}, {"cfopInterno", row.cfop_interno}, {"csosn", row.csosn},
                         {"cstIcms", row.cst_icms}}},
                       {"suggested",
                        {{"ncm", *ncm},
                         {"cest", first},
                         {"descricaoFiscal", ncm_description(cat, *ncm)},
                         {"taxSuggestion",
                          suggest_tax_profile(cat, context.rules, *ncm,
                                              first.empty() ? std::nullopt : std::optional<std::string>(first),
                                              company.regime, company.uf)}}},
                       {"cestsCompativeis", std::move(cests)},
                       {"origem", "CONFAZ_CEST"},
                       {"origemDetalhe", "CEST compatível pelo NCM (Convênio 142/2018)"},
                       {"confianca", single ? 92 : 74},
                       {"selected", single}});
      ++c.cest_only;
      continue;
    }

    // Holds the stored texts as they are, invalid ones included, so the user sees what would be
    // replaced. It is moved into the item by whichever of the two routes below succeeds; the
    // barcode route ends with continue, so it is never moved twice.
    json current = {{"ncm", row.ncm}, {"cest", row.cest}, {"cfopInterno", row.cfop_interno}, {"csosn", row.csosn},
                    {"cstIcms", row.cst_icms}};

    // The GTIN route.
    std::optional<std::string> found_ncm, found_cest;
    std::string origin, detail;
    int64_t confidence = 0;
    if (!gtin.empty()) {
      // The cache is asked first, and the online lookup only when it has no entry and the payload
      // allows it. An entry without a valid NCM does not lead to an online lookup; the row goes on
      // to the description route.
      if (auto cached = gtin_cache_get(pool, gtin)) {
        if (auto n = valid_digits(text_or_empty(member(*cached, "ncm")), 8)) {
          found_ncm = n;
          found_cest = normalize_cest(text_or_empty(member(*cached, "cest")));
          origin = "GTIN_CACHE";
          detail = "GTIN " + gtin + " (Cache Local)";
          confidence = integer_or(member(*cached, "confianca"), 88);
        }
      } else if (try_online) {
        auto reply = gtin_lookup(pool, json{{"gtin", gtin}, {"excludeProductId", row.id}});
        // An error or a reply without "found": true leaves found_ncm empty, so a failed lookup
        // costs the row only this route.
        if (reply && member(*reply, "found") == json(true)) {
          const json& product = member(*reply, "product");
          if (auto n = normalize_ncm(text_or_empty(member(product, "ncm")))) {
            found_ncm = n;
            found_cest = normalize_cest(text_or_empty(member(product, "cest")));
            origin = "GTIN_ONLINE";
            const json& o = member(*reply, "origin");
            detail = "GTIN " + gtin + " (" + (o.is_string() ? o.get<std::string>() : std::string("ONLINE")) + ")";
            confidence = integer_or(member(product, "confianca"), 85);
          }
        }
      }
    }
    if (found_ncm) {
      std::vector<json> cests = compatible_cests(cat, *found_ncm);
      // The CEST that came with the barcode wins. Without one, the first compatible CEST of the
      // NCM is proposed, and it is also handed to the tax suggestion.
      std::optional<std::string> use_cest = found_cest;
      if (!use_cest && !cests.empty())
        if (auto code = text_or_empty(member(cests.front(), "codigo")); !code.empty()) use_cest = code;
      auto anp = anp_suggestions_for_ncm(cat, *found_ncm);
      std::string cod_anp = anp.empty() ? std::string() : text_or_empty(member(anp.front(), "codigo"));
      items.push_back({{"id", row.id},
                       {"tipo", "Produto"},
                       {"descricao", row.descricao},
                       {"gtin", gtin},
                       {"current", std::move(current)},
                       {"suggested",
                        {{"ncm", *found_ncm},
                         {"cest", use_cest.value_or("")},
                         {"codAnp", cod_anp},
                         {"descricaoFiscal", ncm_description(cat, *found_ncm)},
                         {"taxSuggestion",
                          suggest_tax_profile(cat, context.rules, *found_ncm, use_cest, company.regime, company.uf)}}},
                       {"cestsCompativeis", std::move(cests)},
                       {"origem", origin},
                       {"origemDetalhe", detail},
                       {"confianca", confidence},
                       {"selected", confidence >= 75}});
      ++c.by_gtin;
      continue;
    }

    // The description route.
    std::vector<json> best = suggest_fiscal_by_description(context, row.descricao, 1);
    // Reached when no barcode gave an NCM. The context loaded before the loop is reused, so the
    // rules and evidence are not read again for each product.
    if (best.empty()) {
      ++c.unmatched;
      continue;
    }
    const json& s = best.front();
    confidence = integer_or(member(s, "confianca"), 50);
    if (confidence < min_confidence) {
      ++c.unmatched;
      continue;
    }
    const json& anp = member(s, "anpSugeridos");
    // front() on an empty array is undefined, so both the type and the size are checked first.
    std::string cod_anp =
        anp.is_array() && !anp.empty() ? text_or_empty(member(anp.front(), "codigo")) : std::string();
    // The suggestion already carries its tax profile and compatible CESTs, so they are copied
    // instead of worked out again as on the other routes. From 72 up it is preselected, against 75
    // for a barcode.
    items.push_back({{"id", row.id},
                     {"tipo", "Produto"},
                     {"descricao", row.descricao},
                     {"gtin", gtin},
                     {"current", std::move(current)},
                     {"suggested",
                      {{"ncm", member(s, "ncm")},
                       {"cest", text_or_empty(member(s, "cestSugerido"))},
                       {"codAnp", cod_anp},
                       {"descricaoFiscal", member(s, "descricaoNcm")},
                       {"taxSuggestion", member(s, "taxSuggestion")}}},
                     {"cestsCompativeis", member(s, "cestsCompativeis")},
                     {"origem", member(s, "origem")},
                     {"origemDetalhe", member(s, "origemDetalhe")},
                     {"confianca", confidence},
                     {"selected", confidence >= 72}});
    ++c.by_description;
  }
  // Counted here because the return below moves the list away.
  c.suggested = static_cast<int64_t>(items.size());
  return json{{"success", true},
              {"mode", mode},
              {"summary",
               {{"totalSuggested", c.suggested},
                {"matchedByGtin", c.by_gtin},
                {"matchedByDescription", c.by_description},
                {"matchedCestOnly", c.cest_only},
                {"unmatched", c.unmatched}}},
              {"items", std::move(items)}};
}

namespace {

std::string trimmed_text(const json& o, const char* key) {
  return std::string(common::trim_unicode_ws(text_or_empty(member(o, key))));
}
// A number sent as text counts as 0, as does a value that is not finite.
double number_or_zero(const json& o, const char* key) {
  const json& v = member(o, key);
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  return std::isfinite(d) ? d : 0;
}
// NULL makes COALESCE(?, NCM) keep the stored code. The plain text parameters reach the same
// result through NULLIF on an empty string.
db::Param text_or_null(const std::optional<std::string>& v) {
  return v ? db::Param(*v) : db::Param(std::monostate{});
}

}  // namespace

// Stores the approved items in one transaction. Entries that are not objects, lack a positive id
// or carry no usable code are passed over, while a database error in any update ends the batch
// with an error. The count returned covers only rows that were really updated.
std::expected<json, std::string> bulk_enrich_apply(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  if (auto s = db::ensure_estoque_v33(pool); !s) return std::unexpected(s.error());
  const json& list = member(payload, "items");
  if (!list.is_array()) return std::unexpected("Informe a lista de produtos aprovados para aplicar.");
  if (list.empty()) return std::unexpected("Nenhum item selecionado para aplicação.");
  if (list.size() > 500) return std::unexpected("Limite máximo de 500 itens por lote.");
  const bool apply_tax = flag_or(payload, "applyTax", true);

  std::vector<json> cache_records;
  auto written = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    // The records and the counter are reset inside the body, so running it again would not carry
    // over results of an earlier attempt.
    cache_records.clear();
    int64_t updated = 0;
    for (const json& e : list) {
      if (!e.is_object()) continue;
      auto id = whole(member(e, "id"));
      // whole would accept 12.0, but a row id has to be a JSON integer, so floats are refused
      // here.
      if (!member(e, "id").is_number_integer() && !member(e, "id").is_number_unsigned()) id.reset();
      if (!id || *id <= 0) continue;
      const json& tipo = member(e, "tipo");
      // An item without a "tipo" is handled as a product.
      if (is_service(tipo.is_string() ? tipo.get<std::string>() : std::string("Produto"))) {
        std::string ctrib = digits_only(text_or_empty(member(e, "cTribNac")));
        std::string nbs = digits_only(text_or_empty(member(e, "nbs")));
        std::string cindop = digits_only(text_or_empty(member(e, "cIndOp")));
        // The operation indicator alone is not enough for a write; a service needs its national
        // code or its NBS.
        if (ctrib.empty() && nbs.empty()) continue;
        // These defaults reach the table only with applyTax on, because the CASE expressions
        // otherwise keep the stored values.
        std::string cst = member(e, "cstIbsCbs").is_string() ? trimmed_text(e, "cstIbsCbs") : "000";
        std::string cclass = member(e, "cClassTrib").is_string() ? trimmed_text(e, "cClassTrib") : "000001";
        int64_t tax = apply_tax ? 1 : 0;
        // The order must follow the question marks of the statement. The tax flag appears three
        // times because each CASE has its own placeholder. An empty code becomes NULL through
        // NULLIF, and COALESCE then keeps the stored one.
        std::vector<db::Param> p{ctrib, nbs, cindop, tax, cst, tax, cclass, tax, number_or_zero(e, "reducaoRtc"), *id};
        auto n = tx.exec_count(
            // Each code cast to its column: a parameter typed after '' came
            // back as CHAR and stored the codes padded to the column.
            "UPDATE ESTOQUE SET "
            "SERVICO_CTRIB_NAC = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.SERVICO_CTRIB_NAC), ''), SERVICO_CTRIB_NAC), "
            "SERVICO_NBS = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.SERVICO_NBS), ''), SERVICO_NBS), "
            "SERVICO_CINDOP = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.SERVICO_CINDOP), ''), SERVICO_CINDOP), "
            "CST_IBS_CBS = CASE WHEN ? = 1 THEN ? ELSE CST_IBS_CBS END, "
            "CCLASS_TRIB = CASE WHEN ? = 1 THEN ? ELSE CCLASS_TRIB END, "
            "REDUCAO_ALIQUOTA = CASE WHEN ? = 1 THEN ? ELSE REDUCAO_ALIQUOTA END WHERE ID = ?",
            p);
        if (!n) return std::unexpected(std::move(n.error()));
        // As for products below: a service deleted since the preview was not
        // saved, so it is not counted among those "salvos".
        if (*n > 0) ++updated;
        continue;
      }
      // One valid code is enough. The other becomes NULL and leaves its column unchanged, so an
      // item with only a CEST does not erase the NCM.
      auto ncm = valid_digits(text_or_empty(member(e, "ncm")), 8);
      auto cest = valid_digits(text_or_empty(member(e, "cest")), 7);
      if (!ncm && !cest) continue;
      const json& t = member(e, "taxSuggestion");
      std::string cod_anp = digits_only(text_or_empty(member(e, "codAnp")));
      std::string cfop_interno = trimmed_text(t, "cfopInterno");
      db::ClientResult<int64_t> n;
      // The internal CFOP tells whether the item has a usable tax suggestion. Without it, or with
      // applyTax off, only the NCM, CEST and ANP codes are written.
      if (apply_tax && !cfop_interno.empty()) {
        std::string cfop_externo = trimmed_text(t, "cfopExterno");
        // CFOP_EXTERNO is set without a COALESCE, so an empty text here would overwrite the stored
        // code.
        if (cfop_externo.empty()) cfop_externo = "6102";
        const json& tem_is = member(t, "temIs");
        // The order follows the statement's placeholders. Empty tax codes keep what is stored, but
        // the ICMS rate, the reduction and TEM_IS are always overwritten, with 0 when the
        // suggestion lacks them.
        std::vector<db::Param> p{text_or_null(ncm),
                                 text_or_null(cest),
                                 cfop_interno,
                                 cfop_externo,
                                 trimmed_text(t, "csosn"),
                                 trimmed_text(t, "cstIcms"),
                                 number_or_zero(t, "aliquotaIcms"),
                                 trimmed_text(t, "cstPis"),
                                 trimmed_text(t, "cstCofins"),
                                 trimmed_text(t, "cstIbsCbs"),
                                 trimmed_text(t, "cClassTrib"),
                                 number_or_zero(t, "reducaoRtc"),
                                 int64_t{tem_is.is_boolean() && tem_is.get<bool>() ? 1 : 0},
                                 cod_anp,
                                 *id};
        n = tx.exec_count(
            "UPDATE ESTOQUE SET NCM = COALESCE(?, NCM), CEST = COALESCE(?, CEST), CFOP_INTERNO = ?, CFOP_EXTERNO = ?, "
            // Each code cast to its column, so that none is stored padded.
            "CSOSN = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CSOSN), ''), CSOSN), "
            "CST_ICMS = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CST_ICMS), ''), CST_ICMS), "
            "ALIQUOTA_ICMS = ?, "
            "CST_PIS = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CST_PIS), ''), CST_PIS), "
            "CST_COFINS = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CST_COFINS), ''), CST_COFINS), "
            "CST_IBS_CBS = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CST_IBS_CBS), ''), CST_IBS_CBS), "
            "CCLASS_TRIB = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.CCLASS_TRIB), ''), CCLASS_TRIB), "
            "REDUCAO_ALIQUOTA = ?, TEM_IS = ?, "
            "COD_ANP = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.COD_ANP), ''), COD_ANP) WHERE ID = ?",
            p);
      } else {
        // The tax columns are not named here, so they keep their values.
        std::vector<db::Param> p{text_or_null(ncm), text_or_null(cest), cod_anp, *id};
        n = tx.exec_count(
            "UPDATE ESTOQUE SET NCM = COALESCE(?, NCM), CEST = COALESCE(?, CEST), "
            "COD_ANP = COALESCE(NULLIF(CAST(? AS TYPE OF COLUMN ESTOQUE.COD_ANP), ''), COD_ANP) WHERE ID = ?",
            p);
      }
      if (!n) return std::unexpected(std::move(n.error()));
      // A product deleted since the preview was not written: neither counted
      // nor taught to the cache.
      if (*n == 0) continue;
      ++updated;
      auto gtin = validate_gtin(text_or_empty(member(e, "gtin")));
      // The barcode comes from the payload, so it is validated again. An item that brought only a
      // CEST is not recorded, since the preview uses a cache entry only when it has a valid NCM.
      if (gtin && ncm) {
        const json& d = member(e, "descricao");
        cache_records.push_back({{"gtin", *gtin},
                                 {"descricao", d.is_string() ? d : json(nullptr)},
                                 {"ncm", *ncm},
                                 {"cest", cest ? json(*cest) : json(nullptr)},
                                 {"unidade", "UN"},
                                 {"fonte", "LOTE_LOCAL"},
                                 {"confianca", 80}});
      }
    }
    return updated;
  });
  if (!written) return std::unexpected("Falha ao aplicar enriquecimento em lote: " + db::db_error_message(written.error()));
  // Runs through the pool after the transaction has succeeded, so a failed batch teaches the cache
  // nothing.
  for (const json& r : cache_records) gtin_cache_put(pool, r);
  // Both "updated" and "updatedCount" carry the same number; 0 is still a success, for instance
  // when every item was passed over.
  return json{{"success", true},
              {"updated", *written},
              {"updatedCount", *written},
              {"message", std::to_string(*written) + " item(ns) classificados e salvos com sucesso."}};
}

}  // namespace qv::fiscal

/*
 * Answers a barcode lookup by merging what the product table, the GTIN cache, the cloud service
 * and the SEFAZ registry know into one JSON reply. One optional record passes through the sources
 * in order; a later source is asked only while the record or its NCM is missing, or on a forced
 * refresh. The record is written back to the cache before an NCM guessed from the description is
 * added, so the guess stays out of the cache. Catalogue data and the tax suggestion come last,
 * from the codes then known.
 */
#include "fiscal/catalogue/gtin_lookup.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "common/text.hpp"
#include "db/pool.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/catalogue/company_regime.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"
#include "fiscal/catalogue/fiscal_suggestion.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/catalogue/gtin_recording.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"
#include "fiscal/catalogue/ncm_rules.hpp"
#include "fiscal/catalogue/tax_suggestion.hpp"

namespace qv::fiscal {

namespace {

const char* const kNotFound =
    "Código de barras não encontrado nas bases consultadas. Digite a descrição do produto e clique em \"Sugerir "
    "Fiscal\" para buscar o NCM/CEST automaticamente.";

// The first key present decides, even when its value is no text: a null "gtin" beside a good
// "barcode" gives an empty text, which validate_gtin then rejects.
std::string barcode_text(const json& payload) {
  if (!payload.is_object()) return {};
  for (const char* key : {"gtin", "codigoBarras", "barcode"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

// A product id greater than 0, from an integer or a text holding one.
std::optional<int64_t> exclude_id(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("excludeProductId");
  if (it == payload.end()) return std::nullopt;
  std::optional<int64_t> id;
  if (it->is_number_integer()) {
    id = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) id = static_cast<int64_t>(u);
  } else if (it->is_string()) {
    std::string t(common::trim_unicode_ws(it->get<std::string>()));
    std::string_view v = t;
    // from_chars accepts no plus sign, so one is removed first. The number must fill the whole
    // text: " +42 " gives 42, while "42a" and a value too large for 64 bits give none.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) id = n;
  }
  if (id && *id > 0) return id;
  return std::nullopt;
}

// Null stands for no match and equally for an invalid pool, no connection or a failed query, so
// trouble here never stops the lookup.
json existing_product(const db::DbPool& pool, const std::string& gtin, std::optional<int64_t> exclude) {
  if (!pool.valid()) return nullptr;
  auto conn = db::get_connection(pool);
  if (!conn) return nullptr;
  // Bound twice: a null makes the CAST test true and switches the exclusion off, while an id makes
  // ID <> ? drop that product. With several holders of the code the lowest ID is reported.
  db::Param ex = exclude ? db::Param(*exclude) : db::Param(std::monostate{});
  std::vector<db::Param> params{gtin, gtin, ex, ex};
  auto rows = conn->conn().query(
      "SELECT FIRST 1 ID, DESCRICAO, CODIGO_BARRAS, NCM, CEST, PRECO_VENDA, COALESCE(ATIVO, 1) FROM ESTOQUE "
      "WHERE (TRIM(COALESCE(CODIGO_BARRAS, '')) = ? OR TRIM(COALESCE(GTIN_EAN, '')) = ?) "
      "AND (CAST(? AS BIGINT) IS NULL OR ID <> ?) ORDER BY ID",
      params);
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return nullptr;
  }
  if (rows->empty()) return nullptr;
  const db::ResultRow& r = rows->front();
  // JSON has no NaN or infinity, so a price that is not finite goes out as null.
  double price = rows::row_col_f64(r, 5);
  return json{{"id", rows::row_col_i64(r, 0)},
              {"descricao", rows::row_col_text(r, 1)},
              {"codigoBarras", rows::row_col_text(r, 2)},
              {"ncm", rows::row_col_text(r, 3)},
              {"cest", rows::row_col_text(r, 4)},
              {"precoVenda", std::isfinite(price) ? json(price) : json(nullptr)},
              // The product form names an inactive holder of the code as such.
              {"ativo", rows::row_col_i64(r, 6) != 0}};
}

// A missing member and one of another type both give none, so a null "ncm" counts as no NCM.
std::optional<std::string> text_member(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An NCM counts only when it normalizes: "2202.10.00" gives 22021000, but "2202.10" has six
// digits, gives none, and lets the lookup go on to the next source.
std::optional<std::string> record_ncm(const json& record) {
  auto t = text_member(record, "ncm");
  return t ? normalize_ncm(*t) : std::nullopt;
}
std::optional<std::string> record_cest(const json& record) {
  auto t = text_member(record, "cest");
  return t ? normalize_cest(*t) : std::nullopt;
}

// The cloud's record for the GTIN; none on any failure.
std::optional<json> cloud_record(const std::string& gtin, int crt, const std::string& uf) {
  auto client = fiscal_http_client();
  if (!client) return std::nullopt;
  // The GTIN goes in as it is because validate_gtin left only digits in it.
  std::string url = fmt::format("{}/api/v1/desktop/fiscal/gtin/{}?crt={}&uf={}", fiscal_cloud_base_url(), gtin, crt,
                                url_query_value(uf));
  auto r = client->get(url);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  // With exceptions switched off a malformed body parses to a discarded value, which is no object,
  // so the next test ends it.
  json body = json::parse(r->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto found = body.find("found");
  auto product = body.find("product");
  if (found == body.end() || !found->is_boolean() || !found->get<bool>()) return std::nullopt;
  if (product == body.end() || !product->is_object()) return std::nullopt;
  return *product;
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

bool is_gtin_registry_hit(const GtinRegistryInfo& info) {
  return info.cStat == "9490" && (!info.xProd.empty() || !info.NCM.empty());
}

// Only the schema and barcode checks return an error. A cloud or registry failure still gives a
// reply with success true, with found false if no record turned up.
std::expected<json, std::string> gtin_lookup(const db::DbPool& pool, const json& payload,
                                             const GtinLookupSources& sources) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  auto valid = validate_gtin(barcode_text(payload));
  if (!valid) return std::unexpected(valid.error());
  const std::string gtin = *valid;
  bool force = false;
  if (payload.is_object())
    if (auto f = payload.find("forceRefresh"); f != payload.end() && f->is_boolean()) force = f->get<bool>();

  json existing = existing_product(pool, gtin, exclude_id(payload));

  CompanyRegimeUf company = company_regime_uf(pool);
  // A certificate that fails to load is no error here; it only rules out the registry step below.
  auto certificate = sources.certificate(pool);
  const int crt = regime_crt_code(company.regime);
  const bool online = read_gtin_flag(pool, kGtinOnlineKey);
  const bool contribute = read_gtin_flag(pool, kGtinContributeKey);
  std::vector<NcmRule> rules = load_ncm_rules(pool);

  std::optional<json> record;
  // A forced refresh skips the cache, so the record starts empty and the cloud is asked whenever
  // the online setting is on.
  if (!force) record = gtin_cache_get(pool, gtin);
  std::string origin = "CACHE_LOCAL";

  if (online && (!record || !record_ncm(*record))) {
    if (auto product = cloud_record(gtin, crt, company.uf)) {
      if (!text_member(*product, "ncm") && record) {
        auto cached = record->find("ncm");
        (*product)["ncm"] = cached != record->end() ? *cached : json(nullptr);
      }
      // The cloud's record replaces the cached one whole; apart from the "ncm" member above,
      // nothing is merged.
      record = std::move(*product);
      origin = "VPS_GLOBAL";
    }
  }

  json note = nullptr;
  // 789 and 790 are the GS1 prefixes of Brazil; codes that start otherwise are not sent to the
  // registry.
  const bool registry_gtin = gtin.starts_with("789") || gtin.starts_with("790");
  if (registry_gtin && (!record || !record_ncm(*record) || force) && certificate) {
    // A local A3 certificate could open a PIN window, so it needs a cached PIN; a remote one is
    // used only on a forced refresh; other kinds are always allowed. A refusal sets the note and
    // keeps the record found so far.
    bool allowed = true;
    if (std::holds_alternative<A3LocalCertificate>(*certificate))
      allowed = sources.a3_pin_cached ? sources.a3_pin_cached() : load_a3_pin().has_value();
    else if (std::holds_alternative<A3RemoteCertificate>(*certificate))
      allowed = force;
    if (!allowed) {
      note = std::string(kGtinA3Note);
    } else {
      auto reply = sources.registry ? sources.registry(*certificate, gtin) : sefaz_consulta_gtin(*certificate, gtin);
      if (!reply) {
        note = "SEFAZ CCG indisponível: " + reply.error();
      } else if (!is_gtin_registry_hit(*reply)) {
        note = "SEFAZ CCG (" + reply->cStat + "): " + reply->xMotivo;
      } else {
        // The reply is laid over the record already held, so a cached brand or image survives.
        // Name and codes are replaced only where the registry gives usable ones; an invalid NCM
        // leaves the old member alone.
        json hit = record ? *record : json::object();
        hit["gtin"] = gtin;
        if (!reply->xProd.empty()) hit["descricao"] = reply->xProd;
        auto ncm = normalize_ncm(reply->NCM);
        auto cest = normalize_cest(reply->CEST);
        if (ncm) hit["ncm"] = *ncm;
        if (cest) hit["cest"] = *cest;
        auto unit = hit.find("unidade");
        if (unit == hit.end() || !unit->is_string() || unit->get<std::string>().empty()) hit["unidade"] = "UN";
        hit["fonte"] = "SEFAZ_CCG";
        hit["confianca"] = 98;
        // The NCM and CEST sent are those of the registry reply alone, not ones kept from the
        // older record. The upload runs on its own thread and does not delay the answer.
        if (online && contribute)
          start_gtin_upload({json{{"gtin", gtin},
                                  {"fonte", "SEFAZ_CCG"},
                                  {"descricao", or_null(text_member(hit, "descricao"))},
                                  {"marca", or_null(text_member(hit, "marca"))},
                                  {"ncm", or_null(ncm)},
                                  {"cest", or_null(cest)},
                                  {"unidade", "UN"}}});
        record = std::move(hit);
        origin = "SEFAZ_CCG";
      }
    }
  }

  if (!record)
    return json{{"success", true},  {"found", false},      {"gtin", gtin},          {"onlineEnabled", online},
                {"sefazNote", note}, {"existingProduct", existing}, {"message", kNotFound}};

  // Must come before the move below, which empties the record. A record that came from the cache
  // is written again too, which renews its ATUALIZADO_EM.
  gtin_cache_put(pool, *record);
  json product = std::move(*record);
  std::optional<std::string> ncm = record_ncm(product);
  std::optional<std::string> cest = record_cest(product);
  bool from_description = false;
  json candidates = json::array();
  if (!ncm) {
    auto d = text_member(product, "descricao");
    if (d && common::trim_unicode_ws(*d).size() > 1) {
      std::vector<json> list = suggest_fiscal_by_description(pool, *d, 5);
      // Up to five candidates go into the reply, but only the first may supply the NCM. If its
      // code does not normalize, the product stays without one and the candidates are still
      // returned.
      if (!list.empty()) {
        const json& first = list.front();
        auto n = text_member(first, "ncm");
        if (auto good = n ? normalize_ncm(*n) : std::nullopt) {
          ncm = good;
          product["ncm"] = *good;
          from_description = true;
          auto c = text_member(first, "cestSugerido");
          // A CEST the record already has wins over the suggested one.
          if (!cest) {
            if (auto gc = c ? normalize_cest(*c) : std::nullopt) {
              cest = gc;
              product["cest"] = *gc;
            }
          }
        }
      }
      // The reference to the first candidate points into this list, so the move has to follow its
      // last use.
      candidates = std::move(list);
    }
  }
  const FiscalCatalog& cat = get_fiscal_catalog();
  json info = nullptr;
  json cests = json::array(), anp = json::array();
  // Without an NCM the info stays null and both lists stay empty; the tax suggestion below is
  // still asked for, with no code.
  if (ncm) {
    if (auto i = ncm_catalog_lookup(cat, *ncm)) info = std::move(*i);
    cests = compatible_cests(cat, *ncm);
    anp = anp_suggestions_for_ncm(cat, *ncm);
  }
  json tax = suggest_tax_profile(cat, rules, ncm, cest, company.regime, company.uf);
  return json{{"success", true},
              {"found", true},
              {"gtin", gtin},
              {"origin", origin},
              {"sefazNote", note},
              {"existingProduct", existing},
              {"product", std::move(product)},
              {"ncmInfo", std::move(info)},
              {"ncmFromDescription", from_description},
              {"ncmCandidates", std::move(candidates)},
              {"cestsCompativeis", std::move(cests)},
              {"anpSugeridos", std::move(anp)},
              {"taxSuggestion", std::move(tax)}};
}

}  // namespace qv::fiscal

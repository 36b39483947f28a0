/*
 * Turns saved products and imported purchase items into GTIN cache records and, when both settings
 * allow it, into uploads to the cloud. Each entry point picks raw fields by key, normalizes them,
 * drops entries without a valid barcode and writes the cache on the caller's thread; the upload
 * goes to a detached thread. The settings govern the upload only, not the cache write. A shared
 * atomic counter follows the uploads from before their thread starts until they end.
 */
#include "fiscal/catalogue/gtin_recording.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/gtin_rules.hpp"

namespace qv::fiscal {

namespace {

std::atomic<std::size_t> g_running{0};

// Gives a shared static null when the key is absent or the value is no object, so calls can be
// chained without checks. Otherwise the reference points into the argument and lives only as long
// as it does.
const json& member(const json& o, const char* key) {
  static const json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// The first of the keys that is present decides; a value that is no text
// gives none.
std::optional<std::string> first_text(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!o.is_object() || !o.contains(k)) continue;
    const json& v = o.at(k);
    if (v.is_string()) return v.get<std::string>();
    // Later keys are not tried: a null "descricao" beside a filled "xProd" gives none.
    return std::nullopt;
  }
  return std::nullopt;
}

// Trimmed before it is cut, so leading blanks do not use up the 240 characters; a blank text
// becomes none.
std::optional<std::string> description(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string s = common::first_chars(common::trim_unicode_ws(*t), 240);
  if (s.empty()) return std::nullopt;
  return s;
}

// Upper case makes " kg " and "KG" the same unit. The limit of 10 is the one gtin_cache_put
// applies.
std::optional<std::string> unit(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string s = common::first_chars(common::ascii_upper(common::trim_unicode_ws(*t)), 10);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> code(const std::optional<std::string>& t,
                                std::optional<std::string> (*normal)(std::string_view)) {
  if (!t) return std::nullopt;
  return normal(*t);
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool contribution_allowed(const db::DbPool& pool) {
  bool online = read_gtin_flag(pool, kGtinOnlineKey);
  bool contribute = read_gtin_flag(pool, kGtinContributeKey);
  return online && contribute;
}

}  // namespace

void upload_gtin_contributions(std::vector<json> contributions) {
  if (contributions.empty()) return;
  // Anything past the first 50 is dropped, not kept for a later upload.
  if (contributions.size() > 50) contributions.resize(50);
  auto client = fiscal_http_client();
  if (!client) return;
  json body = {{"items", std::move(contributions)}};
  std::string text;
  // dump throws on text that is not UTF-8, and an exception leaving a detached thread would end
  // the program.
  try {
    text = body.dump();
  } catch (const json::exception&) {
    return;
  }
  (void)client->post_json(fiscal_cloud_base_url() + "/api/v1/desktop/fiscal/gtin/contribute", text);
}

void start_gtin_upload(std::vector<json> contributions) {
  // Raised before the thread exists, so a caller that waits for zero right after this returns
  // cannot miss an upload that has yet to begin.
  ++g_running;
  try {
    // The list moves into the closure because the thread outlives this call.
    std::thread([list = std::move(contributions)]() mutable {
      upload_gtin_contributions(std::move(list));
      --g_running;
    }).detach();
  } catch (const std::system_error&) {
    --g_running;  // no thread to be had: the contribution is lost, as any failed upload
  }
}

std::size_t running_gtin_uploads() { return g_running.load(); }

void record_product_gtin(const db::DbPool& pool, const json& product) {
  const json& fiscal = member(product, "fiscal");
  std::string barcode;
  const json& gtin_ean = member(fiscal, "gtinEan");
  std::string_view trimmed =
      gtin_ean.is_string() ? common::trim_unicode_ws(gtin_ean.get_ref<const std::string&>()) : std::string_view{};
  // An empty "gtinEan" or the marker "SEM GTIN" falls through to the product's own barcode. Any
  // other text is final: if it proves invalid below, the other keys are not tried.
  if (!trimmed.empty() && common::ascii_upper(trimmed) != "SEM GTIN") {
    barcode = gtin_ean.get<std::string>();
  } else if (const json& a = member(product, "codigo_barras"); a.is_string()) {
    barcode = a.get<std::string>();
  } else if (const json& b = member(product, "codigoBarras"); b.is_string()) {
    barcode = b.get<std::string>();
  }
  auto gtin = validate_gtin(barcode);
  if (!gtin) return;
  auto ncm = code(first_text(fiscal, {"ncm"}), normalize_ncm);
  // A saved product without a valid NCM is not recorded at all, unlike a purchase item, for which
  // a description is enough.
  if (!ncm) return;
  auto cest = code(first_text(fiscal, {"cest"}), normalize_cest);
  auto desc = description(first_text(product, {"descricao"}));
  auto u = unit(first_text(fiscal, {"unidadeTributavel"}));
  // The sales unit steps in only when "unidadeTributavel" is absent; a key that is present but
  // blank leads to "UN".
  if (!u && !(fiscal.is_object() && fiscal.contains("unidadeTributavel"))) u = unit(first_text(product, {"unidade_saida"}));
  std::string unidade = u.value_or("UN");
  if (!ensure_fiscal_schema(pool)) return;
  gtin_cache_put(pool, json{{"gtin", *gtin},
                            {"descricao", or_null(desc)},
                            {"ncm", *ncm},
                            {"cest", or_null(cest)},
                            {"unidade", unidade},
                            {"fonte", "CADASTRO_LOCAL"},
                            {"confianca", 86}});
  if (!contribution_allowed(pool)) return;
  start_gtin_upload({json{{"gtin", *gtin},
                          {"descricao", or_null(desc)},
                          {"marca", nullptr},
                          {"ncm", *ncm},
                          {"cest", or_null(cest)},
                          {"unidade", unidade},
                          {"fonte", "CADASTRO_LOCAL"}}});
}

void record_purchase_gtins(const db::DbPool& pool, const json& items) {
  // Read once, so the whole purchase follows the same setting.
  const bool allowed = contribution_allowed(pool);
  if (!items.is_array()) return;
  std::vector<json> contributions;
  for (const json& item : items) {
    // A missing code becomes an empty text and fails the length check, so the item is skipped and
    // the rest go on.
    auto gtin = validate_gtin(first_text(item, {"ean", "codigoBarras", "gtin"}).value_or(""));
    if (!gtin) continue;
    auto ncm = code(first_text(item, {"ncm"}), normalize_ncm);
    auto cest = code(first_text(item, {"cest"}), normalize_cest);
    auto desc = description(first_text(item, {"descricao", "xProd"}));
    auto u = unit(first_text(item, {"unidade", "uCom"}));
    if (!desc && !ncm) continue;
    gtin_cache_put(pool, json{{"gtin", *gtin},
                              {"descricao", or_null(desc)},
                              {"ncm", or_null(ncm)},
                              {"cest", or_null(cest)},
                              {"unidade", u.value_or("UN")},
                              {"fonte", "NFE_XML_CROWDSOURCED"},
                              {"confianca", 82}});
    // An unknown unit is uploaded as null, while the cache row above gets "UN". A GTIN that occurs
    // twice is uploaded twice but leaves one cache row, from the later item.
    contributions.push_back(json{{"gtin", *gtin},
                                 {"descricao", or_null(desc)},
                                 {"marca", nullptr},
                                 {"ncm", or_null(ncm)},
                                 {"cest", or_null(cest)},
                                 {"unidade", or_null(u)},
                                 {"fonte", "NFE_XML_CROWDSOURCED"}});
  }
  if (allowed && !contributions.empty()) start_gtin_upload(std::move(contributions));
}

}  // namespace qv::fiscal

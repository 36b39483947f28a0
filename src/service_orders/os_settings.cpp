/*
 * Reads and saves the two areas of service-order settings held as key and value rows in
 * CONFIGURACOES. os_settings_keys turns the payload's area into a fixed key list, which drives
 * both the read and the save. A save checks the permission and the whole payload first and opens
 * its transaction only afterwards, so save_os_settings_tx relies on settings that were already
 * checked. The signature takes its own path through the users functions, and the switches and
 * signature belong to area "os" only.
 */
#include "service_orders/os_settings.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_technicians.hpp"
#include "users/settings.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kBadArea = "Área de configuração de OS inválida.";
constexpr std::string_view kBadSettings = "Configuração de OS inválida.";
constexpr std::string_view kBadSignature = "Imagem de assinatura digitalizada inválida ou muito grande (máx. 2 MB).";

// These lists are the keys read for an area and also the keys a save must contain: adding one here
// makes every save without it fail.
constexpr std::array<std::string_view, 4> kOsKeys = {"PROXIMO_NUMERO_OS", "TERMOS_GARANTIA", "TERMOS_ENTRADA",
                                                     "RODAPE_COMPROVANTE"};
constexpr std::array<std::string_view, 9> kNfseKeys = {
    "PROXIMA_NFSE",      "NFSE_CODIGO_MUNICIPIO", "NFSE_CODIGO_SERVICO", "NFSE_REGIME",   "NFSE_ALIQUOTA_ISS",
    "NFSE_ALIQUOTA_IBS", "NFSE_ALIQUOTA_CBS",     "NFSE_CINDOP",         "NFSE_CERT_PATH"};
// Kept out of kOsKeys because a save may leave them out.
constexpr std::array<std::string_view, 2> kSwitchKeys = {"OS_ASSINATURA_ENTRADA", "OS_ASSINATURA_SAIDA"};

// MATCHING (CHAVE) updates the row with that key or inserts it when there is none, so a first save
// needs no prepared rows.
constexpr std::string_view kUpsert = "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE,VALOR) VALUES (?,?) MATCHING (CHAVE)";

// " Sim " counts as on; any text outside the five words, the empty one included, counts as off.
bool switch_on(std::string_view text) {
  const std::string s = common::ascii_lower(common::trim_unicode_ws(text));
  return s == "1" || s == "on" || s == "sim" || s == "yes" || s == "true";
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

// The span points into constants with static lifetime, so it stays valid after the payload is
// gone.
std::expected<std::span<const std::string_view>, std::string> os_settings_keys(const json& payload) {
  const json& area = member(payload, "area");
  if (area.is_string()) {
    const auto& a = area.get_ref<const std::string&>();
    if (a == "os") return std::span<const std::string_view>(kOsKeys);
    if (a == "nfse") return std::span<const std::string_view>(kNfseKeys);
  }
  return std::unexpected(std::string(kBadArea));
}

// The receipts put the signature into an image attribute: anything but a
// base64 image of a browser format could carry markup there.
bool is_acceptable_signature(std::string_view s) {
  if (s.empty()) return true;
  // 11 is the length of "data:image/". The upper limit counts the bytes of the whole text, prefix
  // and base64 included, not those of the decoded image.
  if (s.size() < 11 || s.size() > kMaxSignatureBytes) return false;
  std::string_view rest = s;
  constexpr std::string_view kPrefix = "data:image/";
  if (!rest.starts_with(kPrefix)) return false;
  rest.remove_prefix(kPrefix.size());
  bool known = false;
  for (std::string_view format : {"png", "jpeg", "webp", "gif"}) {
    if (rest.starts_with(format) && rest.substr(format.size()).starts_with(";base64,")) {
      // 8 is the length of ";base64,": for "data:image/png;base64,iVBO" this leaves "iVBO" for the
      // character check.
      rest.remove_prefix(format.size() + 8);
      known = true;
      break;
    }
  }
  return known && std::ranges::all_of(rest, is_base64_char);
}

std::expected<json, std::string> get_os_settings(const db::DbPool& pool, const json& payload) {
  auto keys = os_settings_keys(payload);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const bool os_area = member(payload, "area") == "os";
  std::vector<db::Param> params;
  for (auto k : *keys) params.emplace_back(std::string(k));
  if (os_area)
    for (auto k : kSwitchKeys) params.emplace_back(std::string(k));
  // The placeholders are counted from the parameters: six for "os" (four keys and two switches),
  // nine for "nfse". A key without a row is simply absent from the answer.
  auto rows = query_json_rows(pool, "SELECT CHAVE,VALOR FROM CONFIGURACOES WHERE CHAVE IN (" +
                                        sql_placeholders(params.size()) + ")",
                              params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json out = json::object();
  for (const json& r : *rows)
    out[std::string(common::trim_unicode_ws(json_text_or_empty(member(r, "CHAVE"))))] = member(r, "VALOR");
  if (os_area) out[std::string(kSignatureKey)] = users::load_data_url_setting(pool, kSignatureKey).value_or("");
  return out;
}

// Expects each entry of keys to be present in settings as a string, since at() and get() throw
// otherwise. The first failed write ends the body with its error.
db::ClientResult<void> save_os_settings_tx(db::Tx& tx, std::string_view area, std::span<const std::string_view> keys,
                                           const json& settings, const std::optional<std::string>& signature) {
  for (auto key : keys) {
    const db::Param p[] = {std::string(key), settings.at(std::string(key)).get<std::string>()};
    if (auto r = tx.exec(kUpsert, p); !r) return r;
  }
  if (area != "os") return {};
  for (auto key : kSwitchKeys) {
    auto it = settings.find(std::string(key));
    // A switch that was not sent keeps its stored value.
    if (it == settings.end()) continue;
    const db::Param p[] = {std::string(key), std::string(switch_on(it->get_ref<const std::string&>()) ? "1" : "0")};
    if (auto r = tx.exec(kUpsert, p); !r) return r;
  }
  // No value leaves the stored signature alone, whereas an empty text is passed on.
  if (signature) return users::save_data_url_setting_tx(tx, kSignatureKey, *signature);
  return {};
}

std::expected<json, std::string> save_os_settings(const db::DbPool& pool, const json& payload) {
  if (auto r = require_os_config_permission(payload); !r) return std::unexpected(std::move(r.error()));
  auto keys = os_settings_keys(payload);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const bool os_area = member(payload, "area") == "os";
  const json& sent = member(payload, "settings");
  if (!sent.is_object()) return std::unexpected(std::string(kBadSettings));
  json settings = json::object();
  for (const auto& [key, value] : sent.items()) {
    if (key == "user") continue;
    // One unknown key or non-string value refuses the whole save. Under "nfse" that includes the
    // switches and the signature.
    const bool listed = std::ranges::find(*keys, key) != keys->end() ||
                        (os_area && (std::ranges::find(kSwitchKeys, key) != kSwitchKeys.end() || key == kSignatureKey));
    if (!listed || !value.is_string()) return std::unexpected(std::string(kBadSettings));
    settings[key] = value;
  }
  for (auto key : *keys)
    if (!settings.contains(std::string(key))) return std::unexpected(std::string(kBadSettings));
  std::optional<std::string> signature;
  if (os_area)
    if (auto it = settings.find(std::string(kSignatureKey)); it != settings.end()) {
      // The trimmed text is both checked and stored, so the check covers exactly what is written.
      signature = std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
      if (!is_acceptable_signature(*signature)) return std::unexpected(std::string(kBadSignature));
    }
  const std::string area = member(payload, "area").get<std::string>();
  // The writes share one transaction, so a failure part-way leaves no half-saved area.
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS,
                                [&](db::Tx& tx) { return save_os_settings_tx(tx, area, *keys, settings, signature); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

}  // namespace qv::service_orders

/*
 * Routes the GTIN operation names to their handlers and gives each result the common
 * DispatchOutcome form. Three operations go to functions declared elsewhere, while the two
 * settings operations are handled here through read_gtin_flag and write_gtin_flag.
 */
#include "fiscal/catalogue/fiscal_gtin_dispatch.hpp"

#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "fiscal/catalogue/gtin_lookup.hpp"
#include "fiscal/catalogue/ncm_rules.hpp"
#include "fiscal/catalogue/tax_suggestion.hpp"

namespace qv::fiscal {

namespace {

DispatchOutcome outcome(std::expected<json, std::string> r) {
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

// Reading a flag has no error path, a failure being read as on, so this reply always reports
// success.
json settings_get(const db::DbPool& pool) {
  bool online = read_gtin_flag(pool, kGtinOnlineKey);
  bool contribute = read_gtin_flag(pool, kGtinContributeKey);
  return json{{"success", true},
              {"onlineEnabled", online},
              {"contributeEnabled", contribute},
              {"vpsBaseUrl", std::string(kFiscalCloudDefaultBaseUrl)}};
}

// Only a JSON boolean counts; anything else leaves the feature on.
bool flag_of(const json& payload, const char* key) {
  if (!payload.is_object()) return true;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() ? it->get<bool>() : true;
}

// Both flags are written on every save, so an omitted key is stored as on rather than left as it
// was: {"onlineEnabled": false} stores false and true. The reply repeats what was written, without
// reading it back.
std::expected<json, std::string> settings_save(const db::DbPool& pool, const json& payload) {
  bool online = flag_of(payload, "onlineEnabled");
  bool contribute = flag_of(payload, "contributeEnabled");
  if (auto w = write_gtin_flag(pool, kGtinOnlineKey, online); !w) return std::unexpected(w.error());
  if (auto w = write_gtin_flag(pool, kGtinContributeKey, contribute); !w) return std::unexpected(w.error());
  return json{{"success", true}, {"onlineEnabled", online}, {"contributeEnabled", contribute}};
}

}  // namespace

DispatchOutcome fiscal_gtin_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "fiscal.gtin.suggestByNcm") return outcome(suggest_by_ncm(pool, payload));
  if (operation == "fiscal.gtin.syncRules") return outcome(sync_ncm_rules(pool));
  if (operation == "fiscal.gtin.settingsGet") return DispatchOutcome::of(settings_get(pool));
  if (operation == "fiscal.gtin.settingsSave") return outcome(settings_save(pool, payload));
  if (operation == "fiscal.gtin.lookup") return outcome(gtin_lookup(pool, payload));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::fiscal

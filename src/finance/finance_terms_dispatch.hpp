#pragma once
// The company's finance rules as the back office reads and saves them, and the
// stored instalment plan of a sale or service order. The record lives as JSON
// text under the setting FIN_RULES; only the save here writes it, always in
// its normalised form, so that every payment path can read it as numbers.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

// The seven members, checked in a fixed order; the first failure is the
// answer. Anything but an object reads as an object without members.
std::expected<json, std::string> normalize_finance_rules(const json& input);

// A rate as the settings form sends it: numbers as they are, text typed the
// Brazilian way ("8,8", "8.8", "2,5%"), null or blank as 0; nullopt for a
// text that does not read.
std::optional<double> read_rate_percent(const json& value);

std::expected<json, std::string> finance_settings_get(const db::DbPool& pool);
std::expected<json, std::string> finance_settings_save(const db::DbPool& pool, const json& payload);
// The plan stored for {"kind", "id"}: a service order for kind "os", a sale
// otherwise; null when there is none or it does not read as JSON.
std::expected<json, std::string> finance_terms_load(const db::DbPool& pool, const json& payload);

DispatchOutcome finance_terms_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance

#pragma once
// The waiter report, the add-on groups with their add-ons, and the pizza
// configuration (pricing rule, most flavours, borders).

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

std::expected<json, std::string> waiter_report(const db::DbPool& pool);

std::expected<json, std::string> save_addon(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_addon(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_addon_groups(const db::DbPool& pool);
std::expected<json, std::string> save_addon_group(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_addon_group(const db::DbPool& pool, const json& payload);

std::expected<json, std::string> get_pizza_config(const db::DbPool& pool);
std::expected<json, std::string> save_pizza_config(const db::DbPool& pool, const json& payload);

}  // namespace qv::food

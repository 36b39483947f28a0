#pragma once
// The delivery tab: the couriers with their default fee, the deliveries of
// the delivery and iFood comandas, sending one out with its courier and
// marking it delivered. None of these touches the comanda itself.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

std::expected<json, std::string> list_couriers(const db::DbPool& pool);
// {"success", "id"}.
std::expected<json, std::string> save_courier(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_courier(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_deliveries(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> assign_delivery(const db::DbPool& pool, const json& payload);
// {"success", "status"}.
std::expected<json, std::string> set_delivery_status(const db::DbPool& pool, const json& payload);

}  // namespace qv::food

#pragma once
// The customers' vehicles: the register that workshops keep (plate, make,
// model, years, mileage) and the order history of a plate or vehicle.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::service_orders {

// ASCII letters (upper-cased) and digits only, in their order, at most 10.
std::string normalize_plate(std::string_view text);

std::expected<nlohmann::json, std::string> list_os_vehicles(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> save_os_vehicle(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> delete_os_vehicle(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> os_vehicle_history(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::service_orders

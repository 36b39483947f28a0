#pragma once
// The workshop's appointment agenda: bookings that may later become service
// orders (the order then points back through ID_AGENDAMENTO).

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::service_orders {

std::expected<nlohmann::json, std::string> list_os_agenda(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> save_os_agenda(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> delete_os_agenda(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::service_orders

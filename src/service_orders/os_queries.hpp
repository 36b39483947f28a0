#pragma once
// The read side of the service orders: open and finished lists, one
// customer's orders, the next number, the open totals, the dashboard, the
// checkout's read of one order and the full read of one order.

#include <ctime>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

std::expected<json, std::string> list_open_orders(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_finalized_orders(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_customer_orders(const db::DbPool& pool, const json& payload);
json next_os_number(const db::DbPool& pool);
std::expected<json, std::string> os_open_totals(const db::DbPool& pool);

// The dashboard's month bounds from a local calendar date: the first day of
// its month (M0), of the next month (M1) and of the month five before M0 (H).
struct DashboardMonths {
  std::string m0, m1, h;
};
DashboardMonths dashboard_months(int year, int month);
std::expected<json, std::string> os_dashboard(const db::DbPool& pool);

std::expected<json, std::string> os_for_pdv(const db::DbPool& pool, int64_t id);
std::expected<json, std::string> read_full_os(const db::DbPool& pool, int64_t id);

}  // namespace qv::service_orders

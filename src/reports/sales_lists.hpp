#pragma once
// The short lists of the sales analysis: who bought most in a period, which
// products in stock have not moved since a day, and the detail of one
// operation of the operations report.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

// reports.customerRanking: customers by amount bought, largest first.
std::expected<json, std::string> customer_ranking(const db::DbPool& pool, const json& payload);

// reports.idleProducts: products with stock and no sale or order use since "desdeData".
std::expected<json, std::string> idle_products(const db::DbPool& pool, const json& payload);

// reports.operationDetails: the sale, order or receivable with its items and payments.
std::expected<json, std::string> operation_details(const db::DbPool& pool, const json& payload);

// The "id" of the details call: an integer number, or a text that trimmed is
// a decimal integer with an optional sign; within 1 .. 2147483647.
std::optional<int32_t> operation_id_arg(const json& payload);

}  // namespace qv::reports

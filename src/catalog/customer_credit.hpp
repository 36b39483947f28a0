#pragma once
// Two reads about customers for the back office: who has a birthday in a
// month, and whether a customer may take more on credit.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// "catalog.customers.birthdays": "mes" 1 to 12, else the current month.
std::expected<json, std::string> customer_birthdays(const db::DbPool& pool, const json& payload);

// "catalog.customers.creditCheck": {"permitido", "motivo", "limiteCredito",
// "prazoCarencia", "emAberto", "vencido", "disponivel"}, or only
// {"permitido": true, "motivo": ""} when there is no customer to check. A
// refusal of credit is a reply, never a failure.
std::expected<json, std::string> check_customer_credit(const db::DbPool& pool, const json& payload);

}  // namespace qv::catalog

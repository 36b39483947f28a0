#pragma once
// Money into and out of the business in a period, dated by when it moved:
// sale and service-order payments (cash net of change, credit sales left out
// until they are received), register deposits, withdrawals and receipts, and
// paid payables. The cash-flow tab reads the same rows cut to their day.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

// reports.cashMovements: {"rows" newest first, "entradas", "saidas", "saldo"}.
std::expected<json, std::string> build_cash_movements_report(const db::DbPool& pool, const json& payload);

// reports.cashflowData: the rows of the report above for startDate/endDate
// (or dataInicio/dataFim), each "DATA" cut to its day.
std::expected<json, std::string> cashflow_data(const db::DbPool& pool, const json& payload);

}  // namespace qv::reports

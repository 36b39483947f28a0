#pragma once
// The income statement (DRE) of a period: revenue, deductions and cost of
// goods from the sales and from the finalised service orders, the cash book
// by the chart's DRE groups, and the paid payables. Every sum is made by the database and carried in
// whole cents until the reply; the closed days' sums are kept.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

struct IncomeTotals {
  int64_t receita_bruta = 0;
  int64_t deducoes = 0;
  int64_t custos_variaveis = 0;
  int64_t despesas_operacionais = 0;
  int64_t receitas_financeiras = 0;
  int64_t despesas_financeiras = 0;
};

json income_statement_summary(const IncomeTotals& t);

// Both dates inclusive, as "%Y-%m-%d" texts the database reads; run in a
// db::kDayTotalsTx transaction, which keeps the closed days' figures.
db::ClientResult<json> build_income_statement(db::Tx& tx, std::string_view start, std::string_view end);

// "finance.dre.report": {"startDate", "endDate"}, this month to today by default.
std::expected<json, std::string> dre_report(const db::DbPool& pool, const json& payload);

}  // namespace qv::finance

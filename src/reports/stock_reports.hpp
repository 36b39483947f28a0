#pragma once
// The stock reports: the position (also at an earlier day), the ABC curve with
// turnover and cover, the replenishment suggestion and the movement history.
//
// The ledger keeps quantities to three decimals, so the reports carry them as
// whole thousandths and never round a stock to units before valuing it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/list_page.hpp"
#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

// Today's local calendar day, or the day a test set.
std::chrono::year_month_day report_today();
void set_report_today(std::optional<std::chrono::year_month_day> day);

struct StockPositionFilter {
  // The products with their last movement as ULTIMA_MOV and, for an
  // earlier day, what moved after it as QTD_DEPOIS.
  std::string sql;
  std::vector<db::Param> params;
  // The search and supplier conditions alone (" AND ..."), for a page.
  std::string filters;
  std::vector<db::Param> filter_params;
  std::string reference_day;  // "" for the current position
  std::chrono::year_month_day today;
  std::chrono::year_month_day expiry_limit;
  std::chrono::year_month_day idle_limit;
  std::string situation;  // upper-cased
  std::string ordering;   // upper-cased
  // One page of the rows, the cards still over every product of the filter.
  std::optional<common::ListPage> page;
};

db::ClientResult<json> stock_position_report(db::Connection& c, const StockPositionFilter& f);

struct AbcInputs {
  std::string sql;
  std::vector<db::Param> params;
  std::string first_day, last_day;
  double days = 1;
  std::string criterion;
  // For a page: the product statement with only what the classification
  // reads (ID, DESCRICAO, ESTOQUE_ATUAL, PRECO_CUSTO), the same filters.
  std::string class_sql;
  std::optional<common::ListPage> page;
};

db::ClientResult<json> stock_abc_report(db::Connection& c, const AbcInputs& in);

// The operations of the dispatcher; each makes sure of the stock schema first.
std::expected<json, std::string> inventory_report(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> stock_abc(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> stock_replenishment(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> stock_movements(const db::DbPool& pool, const json& payload);

// The number reading of the reports' arguments: rounded half away from zero,
// saturated, 0 for anything that is not a number.
int64_t number_arg(const json& payload, std::string_view key);

}  // namespace qv::reports

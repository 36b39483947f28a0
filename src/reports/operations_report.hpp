#pragma once
// The results of a period: concluded sales, finished service orders and the
// receipts of receivables, each with its revenue, profit and card fees, and
// the totals of the management screens' cards.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

struct OperationsFilter {
  std::string method;    // "meioPagamento", upper-cased
  std::string origin;    // "fonte", upper-cased
  std::string operator_id;
  bool method_filter = false;
};

OperationsFilter read_operations_filter(const json& payload);

// The main statement of sales (false) or service orders (true) with the
// period pieces, as it is sent with its "?" parameters.
std::string operations_document_sql(bool service_orders, const OperationsFilter& f, const std::string& period_clause);
// Every statement of the sales (false) or service-order (true) pass, in the
// order they run, and the receipts' statement: for the benchmarks that set
// the report beside the database's own cost.
std::vector<std::string> operations_statements(const OperationsFilter& f, bool service_orders,
                                               const std::string& period_clause);
std::string operations_receipts_sql(const OperationsFilter& f, const std::string& period_clause);

// Appends the rows of the kinds the filter selects: sales, then service
// orders, then receipts, each in the database's order.
db::ClientResult<void> collect_operation_rows(db::Connection& c, const OperationsFilter& f, const json& payload,
                                              std::vector<json>& rows);

// The rows normalised, newest first, and the twelve totals.
json summarize_operations(std::vector<json> rows);

// reports.operations.
std::expected<json, std::string> operations_report(const db::DbPool& pool, const json& payload);

}  // namespace qv::reports

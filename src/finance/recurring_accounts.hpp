#pragma once
// Recurring accounts (subscriptions): a customer charged every month for a
// quantity of one product. Each month of an active account becomes exactly
// one receivable, due on the account's day of that month; the months missed
// since the last generation are caught up in order. The generation runs from
// the start-up and the maintenance loop of a server, before every receivables
// list, and from the screens.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;

// 30 when the year or month is out of range.
int days_in_month(int year, int month);
// That month's date with the day limited to the month's length.
std::chrono::year_month_day recurring_due_date(int year, int month, int due_day);
// A number unchanged; a text trimmed, every "," made "." and read as a
// number; 0 for anything else or a text that does not read.
double json_value_as_amount(const json& v);

// The three statements of one account's generation, on its transaction.
db::ClientResult<std::vector<db::ResultRow>> find_recurring_receivable(db::Tx& tx, int64_t account_id,
                                                                        const std::string& competence);
struct RecurringReceivable {
  int64_t customer_id = 0;
  std::string description;
  double total = 0;
  std::string due_date;  // "%Y-%m-%d"
  double expected_profit = 0;
  int64_t account_id = 0;
  std::string competence;  // "%Y-%m-01"
  double principal = 0;
  double expected_cost = 0;
};
db::ClientResult<void> insert_recurring_receivable(db::Tx& tx, const RecurringReceivable& r);
db::ClientResult<void> stamp_recurring_generation(db::Tx& tx, const std::string& competence, int64_t account_id);

struct GenerationResult {
  int64_t generated = 0;
  std::vector<std::string> errors;
};

// Each account in its own transaction, in the given order; one account's
// failure is one text of `errors` and leaves nothing of that account.
GenerationResult generate_for_accounts(const db::DbPool& pool, const std::vector<int64_t>& ids,
                                       std::chrono::year_month_day reference);

// Every active account up to the month of the payload's "now" (never later
// than today), else of today: {"success": true, "generated", "errors"}.
std::expected<json, std::string> generate_recurring_accounts(const db::DbPool& pool, const json& payload);

// The background job: one look for an active account behind this month, and
// the generation only when one is.
void generate_pending_recurring(const db::DbPool& pool);

// "recurring.list", "recurring.create", "recurring.delete", "recurring.generate".
DispatchOutcome recurring_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance

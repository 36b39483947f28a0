#pragma once
// The ledger's dispatcher and what its operations share: the payload readers
// of the finance screens, the row form of the ledger lists, the calendar
// helper, the chart of accounts and the cost centres. Ledger operations
// answer a value, or fail with the one text the screen shows; they never
// answer "success": false.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "common/json_args.hpp"
#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::finance {

using json = nlohmann::json;
using LedgerResult = std::expected<json, std::string>;

using common::arg_str;
// A member as a number: JSON numbers as they are; a text with every ","
// made "." and read whole (blanks around it make it unreadable); 0 for
// anything else, unreadable or not finite.
double arg_f64_finance(const json& payload, std::string_view key);
// The same reading of one value.
double json_f64_finance(const json& v);
// A JSON integer in the signed 64-bit range, or a trimmed text of decimal
// digits with an optional sign and no overflow; nothing for fractions (12.0
// too), other texts and kinds, and a missing member.
std::optional<int64_t> arg_opt_i64_finance(const json& payload, std::string_view key);

// An amount in whole cents, halves away from zero, rounded from the decimal
// that the number was typed as (1.005 is 1,01), not from its binary value;
// from a quadrillion reais up (or down), held at ±kMaxAmountCents.
inline constexpr int64_t kMaxAmountCents = 100'000'000'000'000'000;
int64_t amount_cents(double reais);
// 1250 → "12.50", -3750 → "-37.50": the export's and the reports' form.
std::string cents_text(int64_t cents);
// The same text appended to `out`, for writers of long exports.
void append_cents_text(std::string& out, int64_t cents);
// Cents back as the reply's number (12.5 for 1250).
json cents_json(int64_t cents);

// One member per column, the name trimmed and upper-cased; DATE as
// "%Y-%m-%d", other dates and times "%Y-%m-%dT%H:%M:%S", texts without
// trailing blanks.
json row_to_json_date(db::ResultRow&& row);
// One column's value as that object holds it.
json column_to_json_date(db::Column&& col);
// The rows of one statement as an array of those objects.
json rows_to_json_date(std::vector<db::ResultRow>&& rows);

// The same day `months` calendar months later (negative allowed), the last
// day of the target month when it is shorter; the date unchanged when the
// target falls outside years 1 to 9999.
std::chrono::year_month_day add_months_clamped(std::chrono::year_month_day date, int64_t months);

// "%Y-%m-%d" of today and "%Y-%m-01" of this month, local time.
std::string today_text();
std::string month_start_text();

LedgerResult accounts_plan_list(const db::DbPool& pool);
LedgerResult accounts_plan_save(const db::DbPool& pool, const json& payload);
LedgerResult accounts_plan_delete(const db::DbPool& pool, const json& payload);
LedgerResult cost_centers_list(const db::DbPool& pool);
LedgerResult cost_centers_save(const db::DbPool& pool, const json& payload);
LedgerResult cost_centers_delete(const db::DbPool& pool, const json& payload);

DispatchOutcome finance_ledger_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::finance

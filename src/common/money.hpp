#pragma once
// Reading of amounts, ids and quantities typed by people or sent by the
// screens, where "12,50" (Brazilian) and "12.50" both occur.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db_error.hpp"

namespace qv::common {

// A decimal number written with "." or, when the text has no ".", with ","
// as the decimal separator ("12,50"). Thousands separators are refused
// ("1.234,56" is nullopt), and so is anything but surrounding white space.
// Infinite and NaN results are nullopt.
std::optional<double> parse_decimal_br(std::string_view text);

// A non-negative amount in cents (at most 999,999,999,999), rounded half away
// from zero. null and blank text are zero.
qv::db::ClientResult<int64_t> parse_money_cents(const nlohmann::json& v);

// A positive whole id fitting a Firebird INTEGER, from a number or a text.
qv::db::ClientResult<int32_t> parse_id(const nlohmann::json& v);

// Half away from zero: to a whole number, and to cents of an amount in reais
// (round_half_away(x * 100) / 100).
double round_half_away(double x);
double round_cents(double x);

// price_cents × quantity rounded to cents, refused when negative, not finite
// or above 1,000,000,000,000 cents.
qv::db::ClientResult<int64_t> line_total_cents(int64_t price_cents, double quantity);

}  // namespace qv::common

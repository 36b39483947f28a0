#pragma once
// Reading of amounts, ids and quantities typed by people or sent by the
// screens, where "12,50" (Brazilian) and "12.50" both occur.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::common {

// A decimal number written with "." or, when the text has no ".", with ","
// as the decimal separator ("12,50"). Thousands separators are refused
// ("1.234,56" is nullopt), and so is anything but surrounding white space.
// Infinite and NaN results are nullopt.
std::optional<double> parse_decimal_br(std::string_view text);

// Half away from zero: to a whole number, and to cents of an amount in reais
// (round_half_away(x * 100) / 100).
double round_half_away(double x);
double round_cents(double x);

// "R$ 1234,50": two decimals (the exact value rounded to the nearest, a tie
// to the even digit), a comma, no thousands separators; "-R$ " below zero.
std::string format_brl(double value);

// The one money form of what people read (printouts, pages the program
// writes): two decimals rounded as printf rounds, a comma before the cents
// and a dot between thousands; a balance a hair below zero is "0,00".
// 1234.5 gives "1.234,50".
std::string format_amount_br(double value);

}  // namespace qv::common

#pragma once
// Reading of amounts, ids and quantities typed by people or sent by the
// screens, where "12,50" (Brazilian) and "12.50" both occur.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::common {

// A decimal number written with "." or, when the text has no ".", with ","
// as the decimal separator ("12,50"). Thousands separators are refused
// ("1.234,56" is nullopt), and so is anything but surrounding white space.
// Infinite and NaN results are nullopt.
// When the text is none of those, the Brazilian form people type is read as
// well: "R$ " before the number, "." grouping thousands in threes before a
// decimal "," ("1.234,56"), or several "." groups alone ("1.234.567").
std::optional<double> parse_decimal_br(std::string_view text);

// A number as a person types it in Brazil, by the rules the screens' reader
// follows: "9,49", "9.49", "1.234,56", "R$ 1.234,56", "-2,5". No exponent,
// no words, one decimal separator at most. `places` is the count of
// decimals typed ("1,50" has 2), for the callers that bound it.
struct TypedNumber {
  double value = 0.0;
  int places = 0;
};
std::optional<TypedNumber> parse_typed_number(std::string_view text);

// Typed reais to cents, at most two decimals; the refusal is the text the
// screens show beside the field.
std::expected<int64_t, std::string> typed_money_cents(std::string_view text);

// A typed count, weight or measure, at most three decimals (what stock
// keeps), rounded to those three.
std::expected<double, std::string> typed_quantity(std::string_view text);

// A quantity as the screens send it: a number (refused past three
// decimals), a typed text as above, or null / blank text as `blank`.
std::expected<double, std::string> quantity_value(const nlohmann::json& v, double blank = 0.0);

inline constexpr std::string_view kMoneyInvalid = "Valor inválido. Use o formato 1.234,56.";
inline constexpr std::string_view kMoneyPlaces = "Use até 2 casas decimais.";
inline constexpr std::string_view kQuantityInvalid = "Quantidade inválida.";
inline constexpr std::string_view kQuantityPlaces = "Use até 3 casas decimais.";

// Half away from zero: to a whole number, and to cents of an amount in reais
// (round_half_away(x * 100) / 100).
double round_half_away(double x);
double round_cents(double x);

// "R$ 1.234,50": the amount as format_amount_br writes it after "R$ ", and
// "-R$ " before an amount below zero that does not round to 0,00.
std::string format_brl(double value);

// The one money form of what people read (printouts, pages the program
// writes): two decimals rounded as printf rounds, a comma before the cents
// and a dot between thousands; a balance a hair below zero is "0,00".
// 1234.5 gives "1.234,50".
std::string format_amount_br(double value);

}  // namespace qv::common

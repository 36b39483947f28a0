#pragma once
// Lenient readers for the JSON arguments the screens send: a missing or
// malformed argument reads as zero/absent instead of failing the call, since
// the screens send numbers both as JSON numbers and as typed text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::common {

using json = nlohmann::json;

// obj[key] when obj is an object that has it, else a null value.
const json& json_member(const json& obj, std::string_view key);

// payload[key] as text: a string trimmed, a number as its JSON text; "" for
// anything else (booleans included) and a missing member.
std::string arg_str(const json& payload, std::string_view key);

// payload[key] as a double: numbers as they are, text with "," read as "."
// (every one of them); 0.0 for anything else, unreadable or not finite.
double arg_f64(const json& payload, std::string_view key);

// payload[key] as an integer: integer numbers that fit, text of an optional
// sign and decimal digits; 0 for anything else (floats included: 3.0 is 0).
int64_t arg_i64(const json& payload, std::string_view key);

// A text of an optional sign and decimal digits (surrounding white space
// ignored) as the integer it writes; nullopt for anything else or one that
// does not fit.
std::optional<int64_t> integer_text(std::string_view text);

// A number, or a text read by parse_decimal_br; 0.0 for anything else.
double json_value_as_f64(const json& v);

// A text as it is, a number or boolean as JSON prints it; nullopt for null,
// arrays and objects.
std::optional<std::string> json_value_as_text(const json& v);

// "Produto" or "Serviço" from any casing, with or without the cedilla and
// surrounding white space; nullopt for anything else.
std::optional<std::string> normalize_item_type(const json& v);

}  // namespace qv::common

#pragma once
// Readers of the stock screens' payloads and rows, and the permission of the
// stock writes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/db_value.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr int64_t kMaxWholeQuantity = 1'000'000;
inline constexpr int64_t kMaxId = 2'147'483'647;

// True when the logged-in user may record stock movements: an administrator,
// permConfig or permCadastro true, or the product-register or stock-movement
// permission true. A missing user may not.
bool can_move_stock(const json& user);

// A whole number from 1 to `max`: a JSON integer, a float within 1e-9 of a
// whole number, or a trimmed text of an optional sign and digits. Failure:
// "<label>, deve ser um número inteiro maior que zero." as a client error.
db::ClientResult<int64_t> json_whole_quantity(const json& v, std::string_view label, int64_t max = kMaxWholeQuantity);
// The same over the range of a database identifier (1 to 2,147,483,647).
inline db::ClientResult<int64_t> json_id(const json& v, std::string_view label) {
  return json_whole_quantity(v, label, kMaxId);
}

// A number as it is; a trimmed text with "," read as "."; 0 for anything else.
double json_decimal_or_zero(const json& v);
// The same reading of a text.
double decimal_text_or_zero(std::string_view text);

// An identifier above 0 from a JSON integer or a text of a whole number.
std::optional<int64_t> json_positive_id(const json& v);

// A string as it is, a number as its decimal text, anything else "".
std::string json_text(const json& v);
// json_text of payload[key] ("" when not an object or missing).
std::string member_text(const json& payload, std::string_view key);
// ASCII letters in upper case; other bytes as they are.
using common::ascii_upper;
std::string trimmed(std::string_view s);

// A column value as a number: integers and floats as they are, a text as
// json_decimal_or_zero reads it, anything else 0.
double value_f64(const db::Value& v);
// A column value as text: a string as it is, a number as its decimal text.
std::string value_text(const db::Value& v);

// The shortest decimal text of a quantity ("5", "2.6").
std::string quantity_text(double q);

}  // namespace qv::stock

#pragma once
// The food service's row reader and payload getters, shared by the desktop
// operations, the iFood import and the LAN server. Each getter says exactly
// which forms it takes: the integer rules differ between them on purpose.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_value.hpp"

namespace qv::food {

using json = nlohmann::json;

// One member per column, named in upper case; dates and times as
// "%Y-%m-%dT%H:%M:%S"; NUMERIC values as JSON numbers; a later column of the
// same name wins.
json row_to_json_object(db::ResultRow&& row);
json rows_to_json_array(std::vector<db::ResultRow>&& rows);

// A string member trimmed, a number as its JSON text (4.0 stays "4.0"); ""
// for anything else, a missing member or a payload that is not an object.
std::string arg_str(const json& payload, std::string_view key);

// A number member, or a text with "," read as "."; 0 for anything else and
// for a result that is not finite.
double arg_opt_f64(const json& payload, std::string_view key);

// An integer member (an unsigned one beyond the signed range saturates), a
// floating member truncated toward zero and saturated (NaN gives 0), a text
// of an optional sign and decimal digits; 0 for anything else.
int64_t arg_i64_lan(const json& payload, std::string_view key);

// A boolean as itself, a non-zero integer, the trimmed texts "1", "sim" and
// "true" in any ASCII case; false for anything else (floats included).
bool arg_bool(const json& payload, std::string_view key);

// The id of a removal: the payload itself when it is a JSON integer, else
// arg_i64_lan of its member "id" (so 7.0 gives 0).
int64_t bare_or_member_id(const json& payload);

// round(x * 100) / 100 and round(x * 1000) / 1000, halves away from zero.
double cents(double x);
double thousandths(double x);

// A double for the reply: null when it is not finite.
json money_json(double x);

}  // namespace qv::food

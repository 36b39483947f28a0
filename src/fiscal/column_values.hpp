#pragma once
// The four shapes in which the fiscal operations read a column of a result
// row. None fails: an unexpected kind, or an index past the row, gives a
// fixed fallback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db_value.hpp"

namespace qv::fiscal {

// Text as it is, integers as integers, a 128-bit integer as its digits, a
// finite float as a number (else null), a timestamp as
// "%Y-%m-%dT%H:%M:%S" (whole seconds), bytes as UTF-8 (bad sequences
// U+FFFD), booleans, NULL as null.
nlohmann::json db_value_to_json(const db::Value& v);

// A JSON string's text; a number's decimal text (a float always with a
// fraction part: 2 gives "2.0"); "" for anything else or past the row.
std::string column_text(const db::ResultRow& row, size_t index);
// A JSON integer, or a string of an optional sign and digits (no blanks);
// 0 for anything else (a whole float included), an overflow or past the row.
int64_t column_i64(const db::ResultRow& row, size_t index);
// A number, or a string trimmed with "," read as "."; none for anything
// else, a non-finite float or past the row.
std::optional<double> column_f64(const db::ResultRow& row, size_t index);

// The shortest plain decimal text (no exponent) that reads back as `x`: 2
// gives "2", 0.05 "0.05"; "inf", "-inf" and "nan" for the others.
std::string plain_decimal_text(double x);
// As plain_decimal_text, with ".0" when it has no fraction part: 2 gives "2.0".
std::string float_text(double x);

}  // namespace qv::fiscal

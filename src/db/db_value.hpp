#pragma once
// Values as the database layer delivers and accepts them.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv::db {

// Declared Firebird type of a column (the legacy SQL type codes).
enum class SqlTypeCode : int16_t { Other = 0, Timestamp = 510, Time = 560, Date = 570 };

struct Timestamp {
  int32_t year = 1970;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t frac10000 = 0;  // fraction of a second in 1/10000 s, Firebird's precision
};

struct Bytes {
  std::string data;  // raw bytes, not necessarily UTF-8
};

struct Int128Text {
  std::string digits;  // decimal, "-" in front of a negative number
};

// One column value: NULL, text, integer, 128-bit integer, floating point
// (every scaled NUMERIC/DECIMAL arrives as a double), date/time, bytes, boolean.
using Value = std::variant<std::monostate, std::string, int64_t, Int128Text, double, Timestamp, Bytes, bool>;

struct Column {
  std::string name;  // alias, as delivered
  SqlTypeCode type = SqlTypeCode::Other;
  Value value;
};

using ResultRow = std::vector<Column>;

// A positional "?" parameter.
using Param = std::variant<std::monostate, std::string, int64_t, double, bool>;

}  // namespace qv::db

/*
 * Reads database cells as JSON, text, integer or floating-point values. The column readers first
 * pass the cell through db_value_to_json and then choose by the JSON kind, so a change in that
 * conversion changes what all of them return. Numbers become text through float_text, which builds
 * on plain_decimal_text.
 */
#include "fiscal/column_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/fiscal_args.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Accepts "+12" and "-7"; refuses "", "+", " 5", "1.5" and "+-3", the last because the sign left
// after the first one is not a digit.
std::optional<int64_t> strict_i64(std::string_view t) {
  // One optional sign, then one or more digits; from_chars takes no "+".
  std::string_view digits = t;
  bool plus = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    plus = digits.front() == '+';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Only a plus is dropped; a minus stays in the text, so the lowest int64 value still parses.
  const std::string_view text = plus ? digits : t;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The characters are known to be digits by now, so this catches values out of range, such as
  // 9223372036854775808.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string plain_decimal_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Shortest round trip, then the plain notation of that many digits.
  std::string s = fmt::format("{}", x);
  // fmt chooses an exponent for very large or small values. Decimals are then added one at a time
  // until the text reads back as the same double: 1e-7 fails with 0 to 6 decimals and gives
  // "0.0000001" with 7.
  if (s.find_first_of("eE") != std::string::npos) {
    // Room for the 309 integer digits of the largest double, and for a sign, "0." and 340 decimals
    // of a tiny one.
    char buf[400];
    for (int prec = 0; prec <= 340; ++prec) {
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, prec);
      std::string t(buf, r.ptr);
      double back = 0;
      std::from_chars(t.data(), t.data() + t.size(), back);
      if (back == x) {
        s = t;
        break;
      }
    }
  }
  return s;
}

std::string float_text(double x) {
  std::string s = plain_decimal_text(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A 128-bit integer goes out as a string, since a JSON number here could not hold all its digits.
json db_value_to_json(const db::Value& v) {
  struct Visitor {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(const std::string& s) const { return s; }
    json operator()(int64_t i) const { return i; }
    json operator()(const db::Int128Text& t) const { return t.digits; }
    // Infinity and NaN become null here, which is why column_f64 gives none for them without a
    // test of its own.
    json operator()(double d) const { return std::isfinite(d) ? json(d) : json(nullptr); }
    json operator()(const db::Timestamp& t) const {
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    json operator()(const db::Bytes& b) const { return common::sanitize_utf8(b.data); }
    json operator()(bool b) const { return b; }
  };
  return std::visit(Visitor{}, v);
}

std::string column_text(const db::ResultRow& row, size_t index) {
  if (index >= row.size()) return {};
  const json j = db_value_to_json(row[index].value);
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_float()) return float_text(j.get<double>());
  // is_number_integer is also true for unsigned values, so the unsigned test must come first, here
  // and in the readers below.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return {};
}

int64_t column_i64(const db::ResultRow& row, size_t index) {
  if (index >= row.size()) return 0;
  const json j = db_value_to_json(row[index].value);
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    // A value above the int64 maximum gives 0 instead of wrapping to a negative number.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  // This is also the way a 128-bit integer arrives: its digits are parsed, and a value too big for
  // int64 gives 0.
  if (j.is_string()) return strict_i64(j.get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::optional<double> column_f64(const db::ResultRow& row, size_t index) {
  if (index >= row.size()) return std::nullopt;
  const json j = db_value_to_json(row[index].value);
  if (j.is_number_float()) return j.get<double>();
  if (j.is_number_unsigned()) return static_cast<double>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<int64_t>());
  if (j.is_string()) {
    std::string t(common::trim_unicode_ws(j.get_ref<const std::string&>()));
    // Each comma is replaced, not just the last: "12,5" becomes "12.5", while "1.234,50" becomes
    // "1.234.50" before parsing.
    for (char& c : t)
      if (c == ',') c = '.';
    return parse_decimal_text(t);
  }
  return std::nullopt;
}

}  // namespace qv::fiscal

#include "food/food_readers.hpp"

#include <cmath>
#include <limits>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "fiscal/fiscal_args.hpp"

namespace qv::food {

namespace {

bool has_lower_byte(std::string_view s) {
  for (unsigned char ch : s)
    if ((ch >= 'a' && ch <= 'z') || ch >= 0x80) return true;
  return false;
}

}  // namespace

json row_to_json_object(db::ResultRow&& row) {
  // Unquoted Firebird names come upper-case already; only an alias written
  // in quotes needs the folding.
  for (auto& col : row)
    if (has_lower_byte(col.name)) col.name = common::to_upper_unicode(col.name);
  return db::row_to_json(std::move(row), db::DateStyle::Seconds);
}

json rows_to_json_array(std::vector<db::ResultRow>&& rows) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(rows.size());
  for (auto& r : rows) out.push_back(row_to_json_object(std::move(r)));
  return out;
}

std::string arg_str(const json& payload, std::string_view key) { return common::arg_str(payload, key); }

double arg_opt_f64(const json& payload, std::string_view key) { return common::arg_f64(payload, key); }

int64_t arg_i64_lan(const json& payload, std::string_view key) {
  const json& v = common::json_member(payload, key);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (v.type()) {
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);
    }
    case json::value_t::string:
      return common::arg_i64(payload, key);
    default:
      return 0;
  }
}

bool arg_bool(const json& payload, std::string_view key) { return fiscal::arg_bool(payload, key); }

int64_t bare_or_member_id(const json& payload) {
  // A bare number past a signed 64-bit integer is no id: it reads as the
  // member, which a bare number lacks.
  const bool past_int64 = payload.is_number_unsigned() &&
                          payload.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (payload.is_number_integer() && !past_int64) return arg_i64_lan(json{{"id", payload}}, "id");
  return arg_i64_lan(payload, "id");
}

namespace {

// Half away from zero on the decimal value that was meant: 1.005 is held as
// 1.00499999999999989..., and its scaled double as 100.49999999999999, which
// a bare round() takes down. The scaled value is first brought to six
// decimals, far below a cent and far above the representation error.
double round_scaled(double x, double scale) {
  const double y = x * scale;
  if (!std::isfinite(y) || std::fabs(y) >= 1e9) return std::round(y) / scale;
  return std::round(std::round(y * 1e6) / 1e6) / scale;
}

}  // namespace

double cents(double x) { return round_scaled(x, 100.0); }
double thousandths(double x) { return round_scaled(x, 1000.0); }

json money_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

}  // namespace qv::food

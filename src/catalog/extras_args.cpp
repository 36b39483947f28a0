/*
 * Turns loosely typed input, JSON payload members and database column values, into integers,
 * numbers, flags and text, and runs single statements with errors flattened to text. The payload
 * readers find their member through one lookup that also accepts payloads that are not objects,
 * and integer text from either source goes through one strict parser. Unusable input gives an
 * empty optional, zero, false or empty text, depending on the reader, so callers choose the reader
 * by the fallback they need.
 */
#include "catalog/extras_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::catalog::args {

namespace {

// Null means the payload is no object or lacks the key; a member holding JSON null still gives a
// pointer.
const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// std::from_chars takes a leading "-" but no "+", so the plus is removed by hand and a second sign
// after it refused: "+5" is 5, "+-5" is nothing. The text must be used up to its end, so "12a"
// fails, as does a value outside int64_t.
std::optional<int64_t> parse_signed(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  int64_t out = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

}  // namespace

std::string arg_str(const json& payload, std::string_view key) { return common::arg_str(payload, key); }

bool arg_bool(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // json_integer_or_zero turns an unsigned value above the signed range into 0; the second test
  // keeps such a value counting as on.
  if (v->is_number_integer()) return json_integer_or_zero(*v) != 0 || (v->is_number_unsigned() && *v != 0);
  if (v->is_string()) {
    auto s = common::to_lower_unicode(common::trim_unicode_ws(v->get_ref<const std::string&>()));
    return s == "1" || s == "sim" || s == "true";
  }
  return false;
}

std::optional<int64_t> arg_opt_i64(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values: 9223372036854775808
  // would otherwise wrap to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) return parse_signed(common::trim_unicode_ws(v->get_ref<const std::string&>()));
  return std::nullopt;
}

int64_t json_integer_or_zero(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

int64_t bare_or_member_id(const json& payload, std::string_view key) {
  if (payload.is_number_integer()) return json_integer_or_zero(payload);
  if (payload.is_object()) return common::arg_i64(payload, key);
  return 0;
}

// The result refers into the payload or to the static null, so it must not outlive the payload.
// With {"a": null, "b": 3} and the keys a and b, the null of a is returned.
const json& first_present(const json& payload, std::string_view first, std::string_view second) {
  static const json kNull;
  if (const json* a = member(payload, first)) return *a;
  if (const json* b = member(payload, second)) return *b;
  return kNull;
}

std::optional<int64_t> value_as_i64(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) {
    // The 9.2e18 bound lies just below 2^63, about 9.223e18, so the cast cannot overflow. 12.0
    // gives 12, while 12.5 gives nothing.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return std::nullopt;
  }
  if (auto* s = std::get_if<std::string>(&v)) return parse_signed(common::trim_unicode_ws(*s));
  return std::nullopt;
}

std::optional<double> value_as_f64(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) return common::parse_decimal_br(*s);
  return std::nullopt;
}

std::string value_as_text(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::string(common::trim_unicode_ws(*s));
  return {};
}

json rows_json(std::vector<db::ResultRow>&& rows) {
  return db::rows_to_json(std::move(rows), db::DateStyle::Midnight);
}

std::expected<std::vector<db::ResultRow>, std::string> query(const db::DbPool& pool, std::string_view sql,
                                                             std::span<const db::Param> params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<void, std::string> exec(const db::DbPool& pool, std::string_view sql,
                                      std::span<const db::Param> params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.exec(sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return {};
}

}  // namespace qv::catalog::args

/*
 * Reads loosely typed input, JSON members and database values, into the numbers and texts that the
 * stock code works with. Two manners stand side by side: ids and whole quantities are strict and
 * give no value or an error, while decimals and texts fall back to zero or an empty string. A
 * caller that must tell a bad decimal from a real zero has to check it before converting.
 */
#include "stock/stock_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace qv::stock {

namespace {

// Only a JSON true counts: 1, "true" or a missing step of the path is a refusal.
bool is_true(const json& user, const char* pointer) {
  const json::json_pointer p(pointer);
  return user.contains(p) && user.at(p).is_boolean() && user.at(p).get<bool>();
}

// An optional "+" or "-" and at least one digit, nothing else.
std::optional<int64_t> whole_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // from_chars takes a "-" of its own: "--3" would read as 3.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  int64_t v = 0;
  // A number beyond int64_t gives an error code, and trailing text such as the "x" of "12x" leaves
  // end short; both are refused.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// An administrator's role is enough by itself, whatever its letter case or outer spaces; for other
// users one of the four flags must be true.
bool can_move_stock(const json& user) {
  if (!user.is_object()) return false;
  std::string priv;
  if (auto it = user.find("privilegio"); it != user.end()) priv = json_text(*it);
  std::string p = ascii_upper(trimmed(priv));
  if (p == "ADMIN" || p == "ADMINISTRADOR") return true;
  return is_true(user, "/permConfig") || is_true(user, "/permCadastro") ||
         is_true(user, "/permissoes/gestao/cadastros/produtos") ||
         is_true(user, "/permissoes/gestao/estoque/movimentar");
}

db::ClientResult<int64_t> json_whole_quantity(const json& v, std::string_view label, int64_t max) {
  std::optional<int64_t> n;
  if (v.is_number_integer()) {
    // Unsigned values are compared before the cast, since one above INT64_MAX would turn negative.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(max)) n = static_cast<int64_t>(u);
    } else {
      n = v.get<int64_t>();
    }
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    double r = std::round(d);
    // Takes 3.0 as 3 and refuses 2.5; the tolerance lets through the tiny error of a computed
    // value. The size limit comes before the cast, which is undefined for a double outside the
    // range of int64_t.
    if (std::isfinite(d) && std::fabs(d - r) <= 1e-9 && std::fabs(r) <= 9.0e15) n = static_cast<int64_t>(r);
  } else if (v.is_string()) {
    n = whole_text(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  }
  if (!n || *n < 1 || *n > max)
    return std::unexpected(db::ClientError::other(std::string(label) + ", deve ser um número inteiro maior que zero."));
  return *n;
}

// A comma counts as the decimal point, so "12,5" gives 12.5. Thousands separators are not
// understood: "1.234,56" becomes "1.234.56", is not read to its end and gives 0.
double decimal_text_or_zero(std::string_view text) {
  std::string t(common::trim_unicode_ws(text));
  for (char& c : t)
    if (c == ',') c = '.';
  std::string_view s = t;
  // from_chars does not accept a leading "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return d;
}

double json_decimal_or_zero(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return decimal_text_or_zero(v.get_ref<const std::string&>());
  return 0;
}

// Numbers stored as floating point are refused even when whole: 5 and " 5 " give 5, but 5.0 gives
// none.
std::optional<int64_t> json_positive_id(const json& v) {
  std::optional<int64_t> n;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) n = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    n = whole_text(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  }
  if (n && *n > 0) return n;
  return std::nullopt;
}

std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

std::string member_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it == payload.end() ? std::string() : json_text(*it);
}

// NULL and types not listed count as 0, so a caller that needs to know NULL must test for it
// first, as the stock card does for its unit cost.
double value_f64(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return decimal_text_or_zero(*s);
  if (auto* t = std::get_if<db::Int128Text>(&v)) return decimal_text_or_zero(t->digits);
  return 0;
}

std::string value_text(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return quantity_text(*d);
  if (auto* b = std::get_if<db::Bytes>(&v)) return b->data;
  return {};
}

std::string quantity_text(double q) {
  // Negative zero compares equal to zero, so this assignment drops its sign.
  if (q == 0) q = 0;  // no "-0"
  return fmt::format("{}", q);
}

}  // namespace qv::stock

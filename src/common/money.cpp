#include "common/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/text.hpp"

namespace qv::common {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether a decimal text that std::from_chars matched but reported out of
// range overflowed (rather than underflowed): the position of its first
// significant digit plus its exponent says which side of 1 it is on, and
// out-of-range values are far from 1 on either side.
bool overflows(std::string_view s) noexcept {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  int64_t order = 0;  // value = 0.d1d2... × 10^(order + exponent)
  bool significant = false;
  for (; i < n && is_digit(s[i]); ++i) {
    if (significant) {
      ++order;
    } else if (s[i] != '0') {
      significant = true;
      order = 1;
    }
  }
  if (i < n && s[i] == '.') {
    for (++i; i < n && is_digit(s[i]) && !significant; ++i) {
      if (s[i] == '0')
        --order;
      else
        significant = true;
    }
    while (i < n && is_digit(s[i])) ++i;
  }
  int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    // Saturate: an absurd exponent must not wrap around.
    for (; i < n && is_digit(s[i]); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
  }
  return order + (negative_exponent ? -exponent : exponent) > 0;
}

// The whole of `s` read as a decimal floating-point number (inf and nan
// words included); nullopt when it does not match. Overflow gives ±inf and
// underflow ±0, as strtod would, without depending on the C locale.
std::optional<double> read_float(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars accepts a "-" of its own; "+-5" must not get through.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  double v = 0.0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec == std::errc::invalid_argument || ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const double magnitude = overflows(s) ? HUGE_VAL : 0.0;
    return s.front() == '-' ? -magnitude : magnitude;
  }
  return v;
}

std::optional<double> finite_or_none(std::optional<double> v) noexcept {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_decimal_br(std::string_view text) {
  const std::string_view t = trim_unicode_ws(text);
  if (t.empty()) return std::nullopt;
  if (const auto v = read_float(t)) return finite_or_none(v);
  // A "," is taken as the decimal separator only when no "." is present:
  // "1.234,56" is ambiguous enough to refuse rather than guess.
  if (t.find('.') == std::string_view::npos && t.find(',') != std::string_view::npos) {
    std::string dotted(t);
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    if (const auto v = read_float(dotted)) return finite_or_none(v);
  }
  if (const auto typed = parse_typed_number(t)) return typed->value;
  return std::nullopt;
}

namespace {

bool all_digits(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// "1", "12", "123", then ".456" groups: the whole part with its thousands
// marks, which must come in threes.
std::optional<std::string> grouped_whole(std::string_view s, bool need_groups) {
  const size_t first = s.find('.');
  if (first == std::string_view::npos) {
    if (need_groups || !all_digits(s)) return std::nullopt;
    return std::string(s);
  }
  const std::string_view lead = s.substr(0, first);
  if (lead.empty() || lead.size() > 3 || !all_digits(lead)) return std::nullopt;
  std::string digits(lead);
  for (size_t i = first; i < s.size(); i += 4) {
    if (s[i] != '.' || i + 4 > s.size()) return std::nullopt;
    const std::string_view group = s.substr(i + 1, 3);
    if (!all_digits(group)) return std::nullopt;
    digits += group;
  }
  return digits;
}

std::string_view drop_currency(std::string_view s) {
  if (s.size() >= 2 && (s[0] == 'R' || s[0] == 'r') && s[1] == '$') return trim_unicode_ws(s.substr(2));
  return s;
}

}  // namespace

std::optional<TypedNumber> parse_typed_number(std::string_view text) {
  std::string_view s = drop_currency(trim_unicode_ws(text));
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s = drop_currency(trim_unicode_ws(s.substr(1)));
  }
  if (s.empty()) return std::nullopt;
  std::string whole;
  std::string_view fraction;
  if (const size_t comma = s.find(','); comma != std::string_view::npos) {
    fraction = s.substr(comma + 1);
    if (!all_digits(fraction)) return std::nullopt;
    const std::string_view head = s.substr(0, comma);
    if (head.empty()) {
      if (fraction.empty()) return std::nullopt;
    } else {
      const auto w = grouped_whole(head, false);
      if (!w) return std::nullopt;
      whole = *w;
    }
  } else {
    const size_t dots = static_cast<size_t>(std::count(s.begin(), s.end(), '.'));
    if (dots >= 2) {
      const auto w = grouped_whole(s, true);
      if (!w) return std::nullopt;
      whole = *w;
    } else {
      const size_t dot = s.find('.');
      whole = std::string(s.substr(0, dot));
      if (dot != std::string_view::npos) fraction = s.substr(dot + 1);
      if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty())) return std::nullopt;
    }
  }
  std::string plain = (negative ? "-" : "") + (whole.empty() ? std::string("0") : whole);
  if (!fraction.empty()) plain += "." + std::string(fraction);
  const auto v = finite_or_none(read_float(plain));
  if (!v) return std::nullopt;
  return TypedNumber{*v == 0.0 ? 0.0 : *v, static_cast<int>(fraction.size())};
}

std::expected<int64_t, std::string> typed_money_cents(std::string_view text) {
  const auto n = parse_typed_number(text);
  if (!n) return std::unexpected(std::string(kMoneyInvalid));
  if (n->places > 2) return std::unexpected(std::string(kMoneyPlaces));
  return static_cast<int64_t>(std::llround(n->value * 100.0));
}

std::expected<double, std::string> typed_quantity(std::string_view text) {
  const auto n = parse_typed_number(text);
  if (!n) return std::unexpected(std::string(kQuantityInvalid));
  if (n->places > 3) return std::unexpected(std::string(kQuantityPlaces));
  return std::round(n->value * 1000.0) / 1000.0;
}

std::expected<double, std::string> quantity_value(const nlohmann::json& v, double blank) {
  if (v.is_null()) return blank;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (trim_unicode_ws(s).empty()) return blank;
    return typed_quantity(s);
  }
  if (!v.is_number()) return std::unexpected(std::string(kQuantityInvalid));
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::unexpected(std::string(kQuantityInvalid));
  const double thousandths = x * 1000.0;
  // A double never holds 28.5 × 1000 off by more than rounding noise; a
  // fourth decimal typed shows as a whole part of a thousandth.
  if (std::fabs(thousandths - std::round(thousandths)) > 1e-6 * std::max(1.0, std::fabs(thousandths)))
    return std::unexpected(std::string(kQuantityPlaces));
  return std::round(thousandths) / 1000.0;
}

double round_half_away(double x) { return std::round(x); }

double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace qv::common

namespace qv::common {

std::string format_brl(double value) {
  if (!std::isfinite(value)) value = 0;
  const std::string text = format_amount_br(std::fabs(value));
  return (value < 0 && text != "0,00" ? "-R$ " : "R$ ") + text;
}

std::string format_amount_br(double x) {
  if (!std::isfinite(x)) x = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  // A sum that cancels out in binary (60.01 counted against 100 + 0.01 - 40)
  // lands a hair below zero: a balanced drawer must not print "-0,00".
  std::string s(std::string_view(buf) == "-0.00" ? "0.00" : buf);
  // Brazilian form: a dot between thousands, a comma before the cents.
  const size_t point = s.find('.');
  const size_t first = s[0] == '-' ? 1 : 0;
  std::string out = s.substr(0, first);
  const std::string whole = s.substr(first, point - first);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  out += ',';
  out += s.substr(point + 1);
  return out;
}

}  // namespace qv::common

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
  if (t.find('.') != std::string_view::npos || t.find(',') == std::string_view::npos) return std::nullopt;
  std::string dotted(t);
  std::replace(dotted.begin(), dotted.end(), ',', '.');
  return finite_or_none(read_float(dotted));
}

double round_half_away(double x) { return std::round(x); }

double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace qv::common

namespace qv::common {

std::string format_brl(double value) {
  if (!std::isfinite(value)) value = 0;
  // glibc prints the exact binary value rounded to two decimals, a tie
  // going to the even digit.
  char digits[64];
  const int n = std::snprintf(digits, sizeof digits, "%.2f", std::fabs(value));
  std::string text(digits, n > 0 ? static_cast<size_t>(n) : 0);
  std::replace(text.begin(), text.end(), '.', ',');
  return (value < 0 ? "-R$ " : "R$ ") + text;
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

#include "common/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "common/text.hpp"

namespace qv::common {
namespace {

using qv::db::ClientResult;
using qv::db::sale_validation_error;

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

ClientResult<int64_t> parse_money_cents(const nlohmann::json& v) {
  const auto invalid = [] { return std::unexpected(sale_validation_error("Valor monetário inválido.")); };
  double x = 0.0;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return 0;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      x = v.get<double>();
      break;
    case nlohmann::json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (trim_unicode_ws(s).empty()) return 0;
      const auto parsed = parse_decimal_br(s);
      if (!parsed) return invalid();
      x = *parsed;
      break;
    }
    default:
      return invalid();
  }
  // x ≤ 10^10 keeps x × 100 far inside the integers a double holds exactly;
  // the cents bound then refuses what rounds up to 10^12.
  if (!std::isfinite(x) || x < 0.0 || x > 10'000'000'000.0) return invalid();
  const double cents = std::round(x * 100.0);
  if (cents > 999'999'999'999.0) return invalid();
  return static_cast<int64_t>(cents);
}

double round_half_away(double x) { return std::round(x); }

double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

ClientResult<int32_t> parse_id(const nlohmann::json& v) {
  double x = 0.0;
  if (v.is_string())
    x = parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  else if (v.is_number())
    x = v.get<double>();
  if (!std::isfinite(x) || x != std::trunc(x) || x <= 0.0 || x > 2147483647.0)
    return std::unexpected(sale_validation_error("Identificador inválido."));
  return static_cast<int32_t>(x);
}

ClientResult<int64_t> line_total_cents(int64_t price_cents, double quantity) {
  const double x = static_cast<double>(price_cents) * quantity;
  if (!std::isfinite(x) || x < 0.0 || x > 1'000'000'000'000.0)
    return std::unexpected(sale_validation_error("Total da venda fora do limite."));
  return static_cast<int64_t>(std::round(x));
}

}  // namespace qv::common

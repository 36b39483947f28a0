#include "db/money_readers.hpp"

#include <cmath>
#include <string>

#include "common/money.hpp"
#include "common/text.hpp"

namespace qv::db {

using common::parse_decimal_br;
using common::trim_unicode_ws;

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

double document_line_cents(double unit_price, double quantity) {
  const double price_cents = std::round(unit_price * 100.0);
  if (std::abs(price_cents) < 9e18) {
    if (auto cents = line_total_cents(static_cast<int64_t>(std::abs(price_cents)), std::abs(quantity))) {
      const double c = static_cast<double>(*cents);
      return c != 0 && (price_cents < 0) != (quantity < 0) ? -c : c;
    }
  }
  return std::round(unit_price * quantity * 100.0);
}

}  // namespace qv::db

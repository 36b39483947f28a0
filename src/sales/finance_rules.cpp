/*
 * Reads payment rules from JSON, checks them, writes them back in one fixed shape and works out
 * card fees in cents. parse_finance_rules gathers loosely typed values first and judges them
 * afterwards, so a default and a supplied value meet the same limits. Conversions to whole numbers
 * go through trunc_to_i64, which has a result for every double.
 */
#include "sales/finance_rules.hpp"

#include <cmath>
#include <limits>

#include "common/json_args.hpp"

namespace qv::sales {

namespace {

double member_number(const json& v, const char* key) {
  if (!v.is_object()) return 0.0;
  auto it = v.find(key);
  return it == v.end() ? 0.0 : common::json_value_as_f64(*it);
}

json finite_or_null(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

}  // namespace

int64_t trunc_to_i64(double x) {
  // The checks come before the cast because casting NaN or an out-of-range double to int64_t is
  // undefined behaviour.
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t round_to_i64(double x) { return trunc_to_i64(std::round(x)); }

db::ClientResult<FinanceRules> parse_finance_rules(const json& value) {
  FinanceRules r;
  r.debit = member_number(value, "debit");
  r.credit = member_number(value, "credit");
  r.credit_installment = member_number(value, "creditInstallment");
  r.purchase_rate = member_number(value, "purchaseRate");
  r.late_rate = member_number(value, "lateRate");
  if (value.is_object()) {
    if (auto it = value.find("dueDays"); it != value.end() && !it->is_null())
      r.due_days = trunc_to_i64(common::json_value_as_f64(*it));
    if (auto it = value.find("lateType"); it != value.end())
      if (auto text = common::json_value_as_text(*it)) r.late_type = std::move(*text);
  }

  for (double rate : {r.debit, r.credit, r.credit_installment, r.purchase_rate, r.late_rate}) {
    // NaN fails every comparison, so without isfinite it would pass both limits.
    if (!std::isfinite(rate) || rate < 0.0 || rate > 100.0)
      return std::unexpected(db::sale_validation_error("As taxas devem estar entre 0 e 100%."));
    const double scaled = rate * 10000.0;
    // The tolerance absorbs binary noise in the product: 1.2345 scales to about 12345 and passes,
    // while 1.23456 scales to about 12345.6 and is refused.
    if (std::fabs(scaled - std::round(scaled)) > 0.00001)
      return std::unexpected(db::sale_validation_error("Use até quatro casas decimais nas taxas."));
  }
  if (r.due_days < 0 || r.due_days > 3650 || (r.late_type != kLateSimple && r.late_type != kLateCompound))
    return std::unexpected(db::sale_validation_error("Configuração de juros inválida."));
  return r;
}

json finance_rules_to_json(const FinanceRules& r) {
  return json{{"credit", finite_or_null(r.credit)},
              {"creditInstallment", finite_or_null(r.credit_installment)},
              {"debit", finite_or_null(r.debit)},
              {"dueDays", r.due_days},
              {"lateRate", finite_or_null(r.late_rate)},
              {"lateType", r.late_type},
              {"purchaseRate", finite_or_null(r.purchase_rate)}};
}

int64_t card_fee_cents(const FinanceRules& rules, int64_t debit_cents, int64_t credit_cents, int64_t credit_count) {
  const double credit_rate = credit_count > 1 ? rules.credit_installment : rules.credit;
  // With 50 cents on each card at 1%, each part is 0.5 and rounds to 1, so the fee is 2 cents;
  // rounding the sum would give 1.
  return round_to_i64(static_cast<double>(debit_cents) * rules.debit / 100.0) +
         round_to_i64(static_cast<double>(credit_cents) * credit_rate / 100.0);
}

}  // namespace qv::sales

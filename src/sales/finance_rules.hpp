#pragma once
// The company's payment rules (FIN_RULES): card fees, the surcharge on sales
// on account, the default due days and the late interest. Every copy of the
// rules, stored or sent back by a checkout screen, goes through the same
// reader, so that two copies can be compared member by member.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "db/db_error.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kLateSimple = "simples";
inline constexpr std::string_view kLateCompound = "compostos";

struct FinanceRules {
  double debit = 0;               // percent, fee on the debit-card part
  double credit = 0;              // percent, credit card in one instalment
  double credit_installment = 0;  // percent, credit card split in two or more
  double purchase_rate = 0;       // percent, surcharge once on the amount on account
  int64_t due_days = 0;           // days from today to the default due date
  double late_rate = 0;           // percent per day
  std::string late_type = std::string(kLateSimple);
};

// Missing or malformed members read as 0 (lateType as "simples") and are then
// checked like any value; a value that is not an object reads as the
// defaults. Failures are business-rule failures.
db::ClientResult<FinanceRules> parse_finance_rules(const json& value);

// The seven members in name order; a rate that is not finite is null.
json finance_rules_to_json(const FinanceRules& rules);

// Card fee in cents of a payment: each part rounded to a cent on its own;
// a card split in more than one instalment pays creditInstallment.
int64_t card_fee_cents(const FinanceRules& rules, int64_t debit_cents, int64_t credit_cents, int64_t credit_count);

// Doubles to whole numbers as the money rules need them: NaN is 0 and the
// 64-bit limits saturate. round_to_i64 rounds halves away from zero,
// trunc_to_i64 truncates toward zero.
int64_t round_to_i64(double x);
int64_t trunc_to_i64(double x);

}  // namespace qv::sales

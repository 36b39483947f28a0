#pragma once
// The server's own instalment plan of a payment. The checkout computes the
// plan on screen with the same rules; the server recomputes it inside the
// sale's transaction, refuses the sale when the rules or any confirmed amount
// differ, and keeps only its own plan (stored as the sale's finance terms).

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "sales/finance_rules.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr int64_t kMaxInstallments = 60;

// The payment methods, in the order their amounts are summed and their rows
// written.
enum PaymentMethod : size_t { kCash, kDebitCard, kCreditCard, kPix, kOnAccount, kStoreCredit, kMethodCount };
inline constexpr std::array<std::string_view, kMethodCount> kPaymentMethodKeys = {
    "dinheiro", "debito", "credito", "pix", "aPrazo", "creditoCliente"};

// A payment object ("pagamentos") read once. Each amount keeps its own
// refusal, so that the rules meet it at the step that reads it.
struct PaymentAmounts {
  bool known_keys = false;  // an object whose keys are all methods or "total"
  db::ClientResult<int64_t> total_cents = 0;
  std::array<db::ClientResult<int64_t>, kMethodCount> cents{};
  // The amounts on account and on the credit card as plain numbers: the
  // screen's rules are checked when either is above zero, even below a cent.
  double on_account = 0;
  double card_credit = 0;
};
PaymentAmounts read_payment_amounts(const json& payments);

// The confirmed plan request ("parcelamento"; null or absent reads as no
// plan) read once.
struct PlanRequest {
  int64_t credit_count = 1;                  // "creditCount", 1 when absent
  db::ClientResult<FinanceRules> rules;       // "rules", as the screen used them
  db::ClientResult<int64_t> total_cents = 0;  // "total"
  bool has_installments = false;              // "installments" is an array
  std::vector<json> dues;                     // each instalment's "due"
  std::vector<db::ClientResult<int64_t>> values;  // each instalment's "value"
};
PlanRequest read_plan_request(const json& plan_request);

// Today's calendar date in the machine's time zone.
std::chrono::year_month_day local_today();

// The plan without "cardFees": "creditCount", "installments" (one per due
// value; null takes today + dueDays), "interest", "principal", "rules" and
// "total". Failures are business-rule failures.
db::ClientResult<json> build_payment_plan(int64_t principal_cents, std::span<const json> due_values,
                                          int64_t credit_count, const FinanceRules& rules,
                                          std::chrono::year_month_day today);

// Checks the payments and the confirmed plan request against the stored
// rules; answers the server's PaymentPlan.
db::ClientResult<json> validate_payment_plan(const FinanceRules& stored, const PaymentAmounts& payments,
                                             const PlanRequest& plan_request, std::chrono::year_month_day today);

// The same from the JSON of a payment object and a plan request, reading
// FIN_RULES on the caller's transaction.
db::ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request);
db::ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request,
                                             std::chrono::year_month_day today);

// The stored rules: defaults when there is no row or no text, a refusal
// ("Configuração financeira inválida.") when the text is not JSON.
db::ClientResult<FinanceRules> load_finance_rules(db::Tx& tx);
// The same from the setting's stored value (null when there is no row).
db::ClientResult<FinanceRules> finance_rules_of_setting(const json& value);

}  // namespace qv::sales

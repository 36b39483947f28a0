#pragma once
// The server's own instalment plan of a payment. The checkout computes the
// plan on screen with the same rules; the server recomputes it inside the
// sale's transaction, refuses the sale when the rules or any confirmed amount
// differ, and keeps only its own plan (stored as the sale's finance terms).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <span>

#include "db/connection.hpp"
#include "sales/finance_rules.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr int64_t kMaxInstallments = 60;

// Today's calendar date in the machine's time zone.
std::chrono::year_month_day local_today();

// The plan without "cardFees": "creditCount", "installments" (one per due
// value; null takes today + dueDays), "interest", "principal", "rules" and
// "total". Failures are business-rule failures.
db::ClientResult<json> build_payment_plan(int64_t principal_cents, std::span<const json> due_values,
                                          int64_t credit_count, const FinanceRules& rules,
                                          std::chrono::year_month_day today);

// Reads FIN_RULES on the caller's transaction and checks the payment object
// ("pagamentos") and the confirmed plan request ("parcelamento", null when
// absent) against it; answers the server's PaymentPlan.
db::ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request);
db::ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request,
                                             std::chrono::year_month_day today);

// The stored rules: defaults when there is no row or no text, a refusal
// ("Configuração financeira inválida.") when the text is not JSON.
db::ClientResult<FinanceRules> load_finance_rules(db::Tx& tx);

}  // namespace qv::sales

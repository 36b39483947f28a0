/*
 * Builds the instalment plan of a payment and checks the plan confirmed on screen against it. The
 * JSON is first read into PaymentAmounts and PlanRequest, which hold failures as values instead of
 * reporting them, and validate_payment_plan then raises them in its own order of steps. The plan
 * is always built from the stored rules; the rules and amounts in the request serve only for
 * comparison. Sums, splits and comparisons are done in whole cents, and reais appear only in the
 * resulting JSON.
 */
#include "sales/payment_plan.hpp"

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"

namespace qv::sales {

namespace {

const json& member_or_null(const json& v, std::string_view key) { return common::json_member(v, key); }

using db::ClientResult;
using db::sale_validation_error;

// "total" is no payment method, but it is a permitted key of the payment object.
constexpr std::string_view kPaymentKeys[] = {"dinheiro", "debito", "credito", "pix",
                                             "aPrazo",   "creditoCliente", "total"};


ClientResult<int64_t> money_member(const json& v, const char* key) {
  return db::parse_money_cents(member_or_null(v, key));
}

// A double of reais from whole cents; cents never reach the range where the
// division loses a centavo.
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%Y-%m-%d" of a chosen due date (a longer text is cut to its first 10
// characters); nullopt when it is no real calendar date.
std::optional<std::chrono::year_month_day> read_due_date(const json& v) {
  auto text = common::json_value_as_text(v);
  // A text shorter than a full date is refused, while "2025-03-10T08:00" is read as 2025-03-10.
  if (!text || text->size() < 10) return std::nullopt;
  // The cut must not split a character.
  if (text->size() > 10 && (static_cast<unsigned char>((*text)[10]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view d(text->data(), 10);
  // Checking each position for a digit first keeps the arithmetic below from turning other
  // characters into numbers.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!is_digit(d[i])) return std::nullopt;
  if (d[4] != '-' || d[7] != '-') return std::nullopt;
  const int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  const unsigned m = (d[5] - '0') * 10 + (d[6] - '0');
  const unsigned day = (d[8] - '0') * 10 + (d[9] - '0');
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(day)};
  // The digits alone do not make a date: 2025-02-30 and month 13 get this far and are refused
  // here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string iso_date(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Only an absent or null count means 1. Unreadable text and values of other types become 0, which
// build_payment_plan refuses, and a fraction is cut, so 2.9 counts as 2.
int64_t read_credit_count(const json& plan_request) {
  const json& v = member_or_null(plan_request, "creditCount");
  if (v.is_null()) return 1;
  double x = 0.0;
  if (v.is_string())
    x = common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  else if (v.is_number())
    x = v.get<double>();
  return trunc_to_i64(std::isfinite(x) ? x : 0.0);
}

}  // namespace

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

ClientResult<json> build_payment_plan(int64_t principal_cents, std::span<const json> due_values, int64_t credit_count,
                                      const FinanceRules& rules, std::chrono::year_month_day today) {
  // The card count is checked even when nothing was paid by card, so a bad count refuses any
  // payment.
  if (credit_count < 1 || credit_count > kMaxInstallments)
    return std::unexpected(sale_validation_error("Quantidade de parcelas do cartão inválida."));
  // The surcharge is rounded once on the whole principal, before the split: 10000 cents at 2.5%
  // give 250 of interest and a total of 10250.
  const int64_t interest_cents = round_to_i64(static_cast<double>(principal_cents) * rules.purchase_rate / 100.0);
  const int64_t total_cents = principal_cents + interest_cents;

  json installments = json::array();
  if (principal_cents > 0) {
    const auto n = static_cast<int64_t>(due_values.size());
    // Requiring at least as many cents as instalments keeps the base below from being 0.
    if (n < 1 || n > kMaxInstallments || total_cents < n)
      return std::unexpected(
          sale_validation_error("Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela."));
    // dueDays is at most 3650, so the default is always a real date.
    const std::string default_due =
        iso_date(std::chrono::year_month_day{std::chrono::sys_days(today) + std::chrono::days(rules.due_days)});
    // The last instalment carries the remainder, so the values add up to the total exactly: 10250
    // cents in 3 parts are 3416, 3416 and 3418.
    const int64_t base = total_cents / n;
    const int64_t rest = total_cents % n;
    for (int64_t k = 1; k <= n; ++k) {
      const json& chosen = due_values[static_cast<size_t>(k - 1)];
      std::string due = default_due;
      // Only a null due value takes the default date; one that is present but unreadable refuses
      // the plan instead of falling back.
      if (!chosen.is_null()) {
        auto date = read_due_date(chosen);
        if (!date) return std::unexpected(sale_validation_error("Data de vencimento inválida."));
        due = iso_date(*date);
      }
      installments.push_back(
          json{{"due", std::move(due)}, {"number", k}, {"value", reais(k == n ? base + rest : base)}});
    }
  }
  return json{{"creditCount", credit_count},   {"installments", std::move(installments)},
              {"interest", reais(interest_cents)}, {"principal", reais(principal_cents)},
              {"rules", finance_rules_to_json(rules)}, {"total", reais(total_cents)}};
}

PaymentAmounts read_payment_amounts(const json& payments) {
  PaymentAmounts a;
  a.known_keys = payments.is_object();
  if (a.known_keys)
    for (const auto& [key, _] : payments.items()) {
      // One unknown key is enough to clear known_keys. The amounts are still read afterwards, and
      // the refusal is left to validate_payment_plan.
      bool known = false;
      for (auto k : kPaymentKeys) known = known || key == k;
      if (!known) {
        a.known_keys = false;
        break;
      }
    }
  a.total_cents = money_member(payments, "total");
  for (size_t k = 0; k < kMethodCount; ++k)
    a.cents[k] = db::parse_money_cents(member_or_null(payments, kPaymentMethodKeys[k]));
  a.on_account = common::json_value_as_f64(member_or_null(payments, "aPrazo"));
  a.card_credit = common::json_value_as_f64(member_or_null(payments, "credito"));
  return a;
}

PlanRequest read_plan_request(const json& plan_request) {
  PlanRequest r;
  r.credit_count = read_credit_count(plan_request);
  r.rules = parse_finance_rules(member_or_null(plan_request, "rules"));
  r.total_cents = money_member(plan_request, "total");
  const json& requested = member_or_null(plan_request, "installments");
  r.has_installments = requested.is_array();
  // dues and values are filled together, so the same index means the same instalment in both. A
  // value that cannot be read keeps its place as a failure and does not shift the others.
  if (r.has_installments) {
    r.dues.reserve(requested.size());
    r.values.reserve(requested.size());
    for (const json& e : requested) {
      r.dues.push_back(member_or_null(e, "due"));
      r.values.push_back(money_member(e, "value"));
    }
  }
  return r;
}

ClientResult<FinanceRules> finance_rules_of_setting(const json& value) {
  auto text = common::json_value_as_text(value);
  if (!text) return FinanceRules{};
  // With exceptions turned off, invalid JSON comes back as a discarded value, which the next line
  // turns into a refusal.
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(sale_validation_error("Configuração financeira inválida."));
  return parse_finance_rules(parsed);
}

ClientResult<FinanceRules> load_finance_rules(db::Tx& tx) {
  auto rows = db::query_all_rows(tx, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE='FIN_RULES'");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return FinanceRules{};
  return finance_rules_of_setting(member_or_null(rows->front(), "VALOR"));
}

ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request) {
  return validate_payment_plan(tx, payments, plan_request, local_today());
}

ClientResult<json> validate_payment_plan(db::Tx& tx, const json& payments, const json& plan_request,
                                         std::chrono::year_month_day today) {
  // The rules are read on the same transaction the caller passed in, before the request is looked
  // at, so a failed read is reported ahead of any fault in the payment.
  auto stored = load_finance_rules(tx);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return validate_payment_plan(*stored, read_payment_amounts(payments), read_plan_request(plan_request), today);
}

ClientResult<json> validate_payment_plan(const FinanceRules& stored, const PaymentAmounts& payments,
                                         const PlanRequest& plan_request, std::chrono::year_month_day today) {
  if (!payments.known_keys) return std::unexpected(sale_validation_error("Forma de pagamento inválida."));
  // These amounts are checked before the steps below dereference them; an expected holding an
  // error must not be dereferenced.
  for (size_t k : {kCash, kDebitCard, kCreditCard, kPix, kOnAccount})
    if (!payments.cents[k]) return std::unexpected(payments.cents[k].error());
  if (!payments.total_cents) return std::unexpected(payments.total_cents.error());

  const int64_t credit_count = plan_request.credit_count;

  if (payments.on_account > 0.0 || payments.card_credit > 0.0) {
    if (!plan_request.rules) return std::unexpected(plan_request.rules.error());
    // Both sides pass through the same writer, so they compare equal only when all seven members
    // match, including those that do not affect this payment.
    if (finance_rules_to_json(*plan_request.rules) != finance_rules_to_json(stored))
      return std::unexpected(sale_validation_error("As taxas foram alteradas. Revise as condições de pagamento."));
  }

  const int64_t principal_cents = *payments.cents[kOnAccount];
  // This catches a request without an installments array. An empty array passes here and is
  // refused by build_payment_plan, which needs at least one due value.
  if (principal_cents >= 1 && !plan_request.has_installments)
    return std::unexpected(sale_validation_error("Confirme as parcelas antes de finalizar."));

  auto plan = build_payment_plan(principal_cents, plan_request.dues, credit_count, stored, today);
  if (!plan) return plan;

  const int64_t fees =
      card_fee_cents(stored, *payments.cents[kDebitCard], *payments.cents[kCreditCard], credit_count);
  (*plan)["cardFees"] = reais(fees);

  // Without an amount on account there are no instalments, so the confirmed total and values are
  // not compared.
  if (principal_cents == 0) return plan;

  const auto changed = [] {
    return std::unexpected(
        sale_validation_error("As taxas ou os valores foram alterados. Revise o parcelamento antes de finalizar."));
  };
  if (!plan_request.total_cents) return std::unexpected(plan_request.total_cents.error());
  // The server's own total goes back through the money reader, so both sides of the comparison are
  // cents obtained in the same way.
  auto server_total = db::parse_money_cents((*plan)["total"]);
  if (!server_total) return std::unexpected(std::move(server_total.error()));
  if (*plan_request.total_cents != *server_total) return changed();

  const json& built = (*plan)["installments"];
  for (size_t i = 0; i < plan_request.values.size(); ++i) {
    const auto& asked = plan_request.values[i];
    if (!asked) return std::unexpected(asked.error());
    // A confirmed value with no counterpart in the built plan is compared against null instead of
    // reading past the end of the array.
    auto ours = db::parse_money_cents(i < built.size() ? built[i]["value"] : json(nullptr));
    if (!ours) return std::unexpected(std::move(ours.error()));
    if (*asked != *ours) return changed();
  }
  return plan;
}

}  // namespace qv::sales

/*
 * Prepares the tables for instalment terms and turns a payment plan into stored terms plus one
 * receivable per instalment. For a sale, write_sale_finance_terms works out the profit in cents,
 * splits it over the instalments and passes the shares to write_finance_terms, which does the
 * inserts. The writes run on the caller's transaction and stop at the first failure, so the caller
 * must roll back to avoid keeping a partial set of receivables.
 */
#include "sales/finance_terms.hpp"

#include <cmath>

#include "common/json_args.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "sales/finance_rules.hpp"

namespace qv::sales {

namespace {

double plan_number(const json& plan, const char* key) {
  if (!plan.is_object()) return 0.0;
  auto it = plan.find(key);
  return it == plan.end() ? 0.0 : common::json_value_as_f64(*it);
}

}  // namespace

// Missing columns and the missing table are gathered into one list first, so that they are applied
// in a single call, and nothing is applied when the schema is already complete.
std::expected<void, std::string> migrate_finance_terms(const db::DbPool& pool, const db::ToolEnv& tools) {
  std::vector<std::string> statements;
  for (auto [column, type] : kInstallmentColumns)
    if (auto r = db::add_column_if_missing(pool, statements, "CONTAS_RECEBER", column, type); !r)
      return std::unexpected(std::move(r.error()));
  if (auto r = db::add_table_if_missing(pool, statements, "FINANCE_TERMS", kCreateFinanceTerms); !r)
    return std::unexpected(std::move(r.error()));
  if (statements.empty()) return {};
  return db::apply_schema_statements(pool, statements, tools);
}

// The financed part earns its proportion of the sale's margin, plus the whole surcharge. With
// principal 50, interest 2, expected profit 30 and net total 100, the margin is 15 and the result
// 1700 cents. A net total of zero or less counts no margin, which also avoids the division by
// zero.
int64_t installment_profit_cents(double principal, double interest, double expected_profit, double net_total) {
  const double margin = net_total > 0 ? principal * expected_profit / net_total : 0.0;
  return round_to_i64((margin + interest) * 100.0);
}

std::vector<int64_t> installment_profit_shares(int64_t profit_cents, size_t n) {
  std::vector<int64_t> shares;
  // With no instalments there is nothing to divide by, and back() on an empty vector would be
  // undefined.
  if (n == 0) return shares;
  const int64_t share = round_to_i64(static_cast<double>(profit_cents) / 100.0 / static_cast<double>(n) * 100.0);
  shares.assign(n, share);
  // The last share takes the rounding difference, so the shares always add up to profit_cents:
  // 1000 over 3 gives 333, 333, 334, and 200 over 3 gives 67, 67, 66.
  shares.back() = profit_cents - share * static_cast<int64_t>(n - 1);
  return shares;
}

const json& plan_installments(const json& plan) {
  // The fallback is static because the function returns a reference. Otherwise the reference
  // points into the plan, which must outlive it.
  static const json kEmpty = json::array();
  return plan.is_object() && plan.contains("installments") && plan["installments"].is_array() ? plan["installments"]
                                                                                              : kEmpty;
}

db::ClientResult<void> write_finance_terms(db::Tx& tx, const json& plan, const TermsOwner& owner,
                                           std::string_view request_id, std::optional<int32_t> customer_id,
                                           std::span<const int64_t> profit_shares_cents) {
  const auto id_param = [](std::optional<int32_t> id) {
    return id ? db::Param{int64_t{*id}} : db::Param{std::monostate{}};
  };
  {
    db::Param p[] = {id_param(owner.sale_id), id_param(owner.os_id), std::string(request_id), plan.dump()};
    // The terms row is written even for a plan without instalments; only the receivables are
    // skipped in that case.
    if (auto r = tx.exec("INSERT INTO FINANCE_TERMS (ID_VENDA, ID_OS, REQUEST_ID, DADOS) VALUES (?, ?, ?, ?)", p); !r)
      return r;
  }
  const json& installments = plan_installments(plan);
  const size_t n = installments.size();
  if (n == 0) return {};

  const json rules = plan.is_object() && plan.contains("rules") ? plan["rules"] : json::object();
  double late_rate = rules.is_object() && rules.contains("lateRate") ? common::json_value_as_f64(rules["lateRate"]) : 0;
  if (!std::isfinite(late_rate)) late_rate = 0;
  std::string late_type = "simples";
  if (rules.is_object() && rules.contains("lateType"))
    if (auto t = common::json_value_as_text(rules["lateType"])) late_type = std::move(*t);

  // The sale number takes precedence over the OS number, and 0 stands in when the owner has
  // neither.
  const std::string doc = std::to_string(owner.sale_id ? *owner.sale_id : owner.os_id.value_or(0));
  const std::string of_n = "/" + std::to_string(n);
  for (size_t i = 0; i < n; ++i) {
    const json& inst = installments[i];
    std::string due;
    if (inst.is_object() && inst.contains("due"))
      if (auto t = common::json_value_as_text(inst["due"])) due = std::move(*t);
    const double value = inst.is_object() && inst.contains("value") ? common::json_value_as_f64(inst["value"]) : 0.0;
    const std::string k = std::to_string(i + 1);
    // Shares are matched to instalments by position; an instalment beyond the end of the span gets
    // an expected profit of 0.
    const int64_t share = i < profit_shares_cents.size() ? profit_shares_cents[i] : 0;
    // The order must follow the column list of the INSERT below. The due date is bound twice, as
    // DATA_VENCIMENTO and JUROS_DATA, and so is the value, as VALOR_TOTAL and VALOR_PRINCIPAL. For
    // sale 42, instalment 2 of 3 is described as "Venda #42 - Parcela 2/3" and numbered
    // "VENDA-42-2/3".
    db::Param p[] = {id_param(customer_id),
                     std::string(owner.label) + doc + " - Parcela " + k + of_n,
                     value,
                     due,
                     id_param(owner.sale_id),
                     id_param(owner.os_id),
                     static_cast<double>(share) / 100.0,
                     static_cast<int64_t>(i + 1),
                     static_cast<int64_t>(n),
                     late_rate,
                     late_type,
                     due,
                     value,
                     std::string(owner.number_prefix) + doc + "-" + k + of_n,
                     std::string("CREDIARIO"),
                     std::string(owner.document_type)};
    if (auto r = tx.exec(
            "INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, ID_VENDA, ID_OS, "
            "LUCRO_PREVISTO, PARCELA_NUMERO, PARCELA_TOTAL, JUROS_TAXA, JUROS_TIPO, JUROS_DATA, VALOR_PRINCIPAL, "
            "NUMERO_DOCUMENTO, ESPECIE, TIPO_DOCUMENTO) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            p);
        !r)
      return r;
  }
  return {};
}

db::ClientResult<void> write_sale_finance_terms(db::Tx& tx, const json& plan, int32_t sale_id,
                                                std::string_view request_id, std::optional<int32_t> customer_id,
                                                double expected_profit, double net_total) {
  // The number of shares comes from the same plan_installments list that write_finance_terms
  // walks, so each receivable has its own share.
  const auto shares = installment_profit_shares(
      installment_profit_cents(plan_number(plan, "principal"), plan_number(plan, "interest"), expected_profit,
                               net_total),
      plan_installments(plan).size());
  const TermsOwner owner{sale_id, std::nullopt, "Venda #", "VENDA-", "VENDA"};
  return write_finance_terms(tx, plan, owner, request_id, customer_id, shares);
}

}  // namespace qv::sales

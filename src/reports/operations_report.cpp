#include "reports/operations_report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/json_args.hpp"
#include "common/list_page.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "db/day_totals.hpp"
#include "reports/report_core.hpp"
#include "reports/row_orderings.hpp"

namespace qv::reports {

namespace {

struct Kind {
  std::string_view label;
  std::string_view table;
  std::string_view items;
  std::string_view payments;
  std::string_view key;
  std::string_view date_column;
  std::string_view net;
  std::string_view status;
};

constexpr Kind kSale{"Venda PDV",
                     "VENDAS",
                     "VENDA_ITENS",
                     "VENDAS_PAGAMENTOS",
                     "ID_VENDA",
                     "d.DATA_VENDA",
                     "(COALESCE(d.VALOR_TOTAL, 0) - COALESCE(d.VALOR_DESCONTO, 0))",
                     " WHERE d.STATUS = 'CONCLUIDA'"};
constexpr Kind kOrder{"Ordem de Serviço",
                      "ORDENS_SERVICO",
                      "ORDENS_SERVICO_ITENS",
                      "ORDENS_SERVICO_PAGAMENTOS",
                      "ID_OS",
                      "d.DATA_SAIDA",
                      "COALESCE(d.VALOR_TOTAL, 0)",
                      " WHERE (UPPER(TRIM(d.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR "
                      "(REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), 'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO APROV.', "
                      "'ENTREGUE, SEM REPARO') AND d.DATA_SAIDA IS NOT NULL))"};

std::string S(std::string_view v) { return std::string(v); }

double plain_decimal(const std::string& s) {
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return plain_decimal(v.get_ref<const std::string&>());
  return 0;
}

double member_number(const json& obj, const char* key) { return number_of(common::json_member(obj, key)); }

int64_t integer_of(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

// The technician's id meets an INTEGER column: only a whole number in its
// range can name one, and any other text would fail the report on the
// server's conversion instead of finding no order.
bool names_a_technician(std::string_view id) {
  const std::optional<int64_t> v = common::integer_text(id);
  return v && *v >= INT32_MIN && *v <= INT32_MAX;
}

double cents(double x) { return std::round(x * 100) / 100; }
json money(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// `lazy`: the product is read only for an item without a recorded cost (the
// same figure, at a fraction of the reads over a year of items).
std::string cost_expr(const Kind& k, bool lazy = false) {
  if (lazy)
    return "(SELECT COALESCE(SUM(i.QUANTIDADE * COALESCE(i.CUSTO_UNITARIO, (SELECT CASE WHEN UPPER(TRIM(p.TIPO))="
           "'PRODUTO' THEN p.PRECO_CUSTO ELSE 0 END FROM ESTOQUE p WHERE p.ID = i.ID_PRODUTO), 0)), 0) FROM " +
           S(k.items) + " i WHERE i." + S(k.key) + " = d.ID)";
  return "(SELECT COALESCE(SUM(i.QUANTIDADE * COALESCE(i.CUSTO_UNITARIO, CASE WHEN UPPER(TRIM(p.TIPO))='PRODUTO' THEN "
         "p.PRECO_CUSTO ELSE 0 END, 0)), 0) FROM " +
         S(k.items) + " i LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE i." + S(k.key) + " = d.ID )";
}

// The asked method, bound once as "m.METODO" for every lookup of the
// document's payments in the statement: its one "?" stands where the
// statement's FROM names it, before the period's.
std::string method_row(const Kind& k) {
  return " CROSS JOIN (SELECT CAST(? AS TYPE OF COLUMN " + S(k.payments) + ".METODO) AS METODO FROM RDB$DATABASE) m ";
}

// The document's payments of the asked method, summed, read through the
// payments' key index of that one document: a derived table grouping the
// method's payments would group all of them on every call, since the
// engine cannot take the document's key into it.
std::string method_paid(const Kind& k) {
  return "(SELECT SUM(pm.VALOR) FROM " + S(k.payments) + " pm WHERE pm." + S(k.key) +
         " = d.ID AND UPPER(TRIM(pm.METODO)) = m.METODO)";
}

// Only the documents with a payment of the asked method have a row.
std::string has_method_payment(const Kind& k) {
  return " AND EXISTS (SELECT 1 FROM " + S(k.payments) + " pe WHERE pe." + S(k.key) +
         " = d.ID AND UPPER(TRIM(pe.METODO)) = m.METODO)";
}

// The whole list by method: a document's payments of the method, summed, as
// "pay" (one row per document that has one), grouped once for all the
// documents, which over a whole period costs less than the sum looked up
// per document each time the row uses it.
std::string method_payments_join(const Kind& k) {
  return " JOIN (SELECT " + S(k.key) + ", UPPER(TRIM(METODO)) AS METODO, SUM(VALOR) AS VALOR FROM " + S(k.payments) +
         " WHERE UPPER(TRIM(METODO)) = ? GROUP BY " + S(k.key) + ", UPPER(TRIM(METODO))) pay ON pay." + S(k.key) +
         " = d.ID ";
}

std::string value_expr(const Kind& k, bool method_filter, bool grouped = false) {
  if (!method_filter) return S(k.net);
  const std::string paid = "(SELECT SUM(px.VALOR) FROM " + S(k.payments) + " px WHERE px." + S(k.key) + " = d.ID)";
  const std::string change = "CASE WHEN " + paid + " > " + S(k.net) + " THEN " + paid + " - " + S(k.net) + " ELSE 0 END";
  const std::string method = grouped ? std::string("pay.VALOR") : method_paid(k);
  return "CASE WHEN " + std::string(grouped ? "pay" : "m") + ".METODO = 'DINHEIRO' THEN CASE WHEN " + method + " - " +
         change + " > 0 THEN " + method + " - " + change + " ELSE 0 END ELSE " + method + " END";
}

std::string profit_expr(const Kind& k, bool method_filter, bool lazy = false, bool grouped = false) {
  if (!method_filter) return "(" + S(k.net) + " - " + cost_expr(k, lazy) + ")";
  return "COALESCE((" + value_expr(k, true, grouped) + ") / NULLIF(" + S(k.net) + ", 0) * (" + S(k.net) + " - " +
         cost_expr(k, lazy) + "), 0)";
}

std::string document_sql(const Kind& k, const OperationsFilter& f, const std::string& period, bool grouped = false) {
  std::string sql = "SELECT d.ID AS DOC_ID, '" + S(k.label) + "' AS TIPO, " + S(k.date_column) +
                    " AS DATA, COALESCE(c.NOME, 'Diversos') AS CLIENTE, " + value_expr(k, f.method_filter, grouped) +
                    " AS VALOR_TOTAL, " + profit_expr(k, f.method_filter, false, grouped) +
                    " AS LUCRO, CASE WHEN EXISTS(SELECT 1 FROM " + S(k.items) + " legacy WHERE legacy." + S(k.key) +
                    "=d.ID AND legacy.CUSTO_UNITARIO IS NULL) THEN 1 ELSE 0 END AS LUCRO_ESTIMADO FROM " +
                    S(k.table) + " d LEFT JOIN CLIENTES c ON c.ID = d.ID_CLIENTE ";
  if (f.method_filter) sql += grouped ? method_payments_join(k) : method_row(k);
  sql += S(k.status) + (f.method_filter && !grouped ? has_method_payment(k) : std::string()) + period;
  if (&k == &kOrder && !f.operator_id.empty()) sql += " AND d.ID_TECNICO = ?";
  return sql;
}

// The rows of document_sql with only what the period's figures read, its
// marks in the same order.
std::string document_figures_sql(const Kind& k, const OperationsFilter& f, const std::string& period) {
  std::string sql = "SELECT d.ID AS DOC_ID, " + S(k.date_column) + " AS DATA, " + value_expr(k, f.method_filter) +
                    " AS VALOR_TOTAL, " +
                    profit_expr(k, f.method_filter, true) + " AS LUCRO, CASE WHEN EXISTS(SELECT 1 FROM " + S(k.items) +
                    " legacy WHERE legacy." + S(k.key) + "=d.ID AND legacy.CUSTO_UNITARIO IS NULL) THEN 1 ELSE 0 END "
                    "AS LUCRO_ESTIMADO FROM " + S(k.table) + " d ";
  if (f.method_filter) sql += method_row(k);
  sql += S(k.status) + (f.method_filter ? has_method_payment(k) : std::string()) + period;
  if (&k == &kOrder && !f.operator_id.empty()) sql += " AND d.ID_TECNICO = ?";
  return sql;
}

// The fee of one row from its document's payment plan.
json plan_fee(const json& plan, const OperationsFilter& f, const json& row) {
  if (!f.method_filter) return money(member_number(plan, "cardFees"));
  const json& rules = common::json_member(plan, "rules");
  double rate = 0;
  if (f.method == "DEBITO" || f.method == "CARTAO_DEBITO")
    rate = member_number(rules, "debit");
  else if (f.method == "CREDITO" || f.method == "CARTAO_CREDITO")
    rate = member_number(rules, member_number(plan, "creditCount") > 1 ? "creditInstallment" : "credit");
  return money(std::round(rate * member_number(row, "VALOR_TOTAL") / 100 * 100) / 100);
}

std::string plans_sql(const Kind& k, const std::string& period) {
  return "SELECT ft." + S(k.key) + " AS DOC_ID, ft.DADOS FROM FINANCE_TERMS ft JOIN " + S(k.table) + " d ON d.ID=ft." +
         S(k.key) + " WHERE 1=1 " + period;
}

// Fees recorded on the order's payments, which win over the plan's.
std::string order_fees_sql(const OperationsFilter& f, const std::string& period) {
  std::string sql =
      "SELECT pay.ID_OS AS DOC_ID, SUM(pay.TAXAS_CARTAO) AS TAXAS_CARTAO FROM ORDENS_SERVICO_PAGAMENTOS pay JOIN "
      "ORDENS_SERVICO d ON d.ID=pay.ID_OS WHERE pay.TAXAS_CARTAO IS NOT NULL " +
      period;
  if (f.method_filter) sql += " AND UPPER(TRIM(pay.METODO))=?";
  return sql + " GROUP BY pay.ID_OS";
}

// `figures`: without the customer's name, which the period's figures do not read.
std::string receipts_sql(const OperationsFilter& f, const std::string& period, bool figures = false) {
  const std::string independent = "(cr.ID_VENDA IS NULL AND cr.ID_OS IS NULL)";
  const std::string P = "CASE WHEN " + independent +
                        " THEN COALESCE(cm.LUCRO_REALIZADO, cr.LUCRO_PREVISTO * cm.VALOR / NULLIF(cr.VALOR_TOTAL,0)) "
                        "ELSE 0 END";
  const std::string J = "COALESCE(cm.JUROS_RECEBIDOS,0)";
  std::string sql =
      "SELECT cr.ID AS DOC_ID, 'Recebimento' AS TIPO, cm.DATA_HORA AS DATA, " +
      std::string(figures ? "" : "COALESCE(c.NOME, 'Diversos') AS CLIENTE, ") + "cm.VALOR AS VALOR_TOTAL, CASE WHEN " +
      P + " IS NULL AND " + J + "=0 THEN CAST(NULL AS NUMERIC(15,2)) ELSE COALESCE(" + P + ",0) + " + J +
      " END AS LUCRO, CASE WHEN " + independent +
      " AND cr.LUCRO_PREVISTO IS NOT NULL THEN COALESCE(cm.PRINCIPAL_RECEBIDO,cm.VALOR) ELSE 0 END AS "
      "RECEITA_RECONHECIDA, " +
      J +
      " AS JUROS_RECEBIDOS, CASE WHEN cm.PRINCIPAL_RECEBIDO IS NULL THEN 1 ELSE 0 END AS LUCRO_ESTIMADO, "
      "cr.ID_RECORRENTE, cm.LUCRO_REALIZADO AS MARGEM_REALIZADA, COALESCE(cm.TAXAS_CARTAO,0) AS TAXAS_CARTAO, CASE "
      "WHEN cr.ID_RECORRENTE IS NOT NULL THEN 'ASSINATURA' WHEN cr.ID_VENDA IS NOT NULL THEN 'PARCELA_PDV' WHEN "
      "cr.ID_OS IS NOT NULL THEN 'PARCELA_OS' ELSE 'CONTA_AVULSA' END AS ORIGEM FROM CAIXA_MOVIMENTACOES cm JOIN "
      "CONTAS_RECEBER cr ON cr.ID = cm.ID_CONTA_RECEBER" +
      std::string(figures ? "" : " LEFT JOIN CLIENTES c ON c.ID = cr.ID_CLIENTE") + " WHERE cm.TIPO = 'RECEBIMENTO'" +
      period;
  if (f.method_filter) sql += " AND UPPER(TRIM(cm.METODO)) = ?";
  return sql;
}

// More conditions on a source's documents, written after its period with
// their "?" values: a page's oldest time, or only the documents with fees.
struct Narrowing {
  std::string clause;
  std::vector<std::string> params;
  bool nothing = false;  // the source has no row to read at all
};

std::expected<ReportPeriod, std::string> narrowed_period(const json& payload, std::string_view column,
                                                         const Narrowing& more) {
  auto period = parse_report_period(payload, column);
  if (!period) return period;
  period->clause += more.clause;
  period->params.insert(period->params.end(), more.params.begin(), more.params.end());
  return period;
}

db::ClientResult<void> collect_kind(auto& c, const Kind& k, const OperationsFilter& f, const json& payload,
                                    std::vector<json>& out, const Narrowing& more = {}, bool grouped = false) {
  auto period = narrowed_period(payload, k.date_column, more);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  if (&k == &kOrder && !f.operator_id.empty()) params.push_back(f.operator_id);
  auto rows = run_report_rows(c, document_sql(k, f, period->clause, grouped), params);
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto plans = run_report_rows(c, plans_sql(k, period->clause), period->params);
  if (!plans) return std::unexpected(std::move(plans.error()));
  std::map<int64_t, json> plan_of;
  for (const json& p : *plans) {
    json plan = json::object();
    if (const json& d = p["DADOS"]; d.is_string()) {
      plan = json::parse(d.get<std::string>(), nullptr, false);
      if (plan.is_discarded()) plan = json::object();
    }
    plan_of[integer_of(p["DOC_ID"])] = std::move(plan);
  }
  if (!plan_of.empty())
    for (json& row : *rows)
      if (auto it = plan_of.find(integer_of(row["DOC_ID"])); it != plan_of.end())
        row["TAXAS_CARTAO"] = plan_fee(it->second, f, row);

  if (&k == &kOrder) {
    // Fees recorded on the order's payments win over the plan's.
    std::vector<std::string> fee_params = period->params;
    if (f.method_filter) fee_params.push_back(f.method);
    auto fees = run_report_rows(c, order_fees_sql(f, period->clause), fee_params);
    if (!fees) return std::unexpected(std::move(fees.error()));
    std::map<int64_t, double> fee_of;
    for (const json& r : *fees) fee_of[integer_of(r["DOC_ID"])] = number_of(r["TAXAS_CARTAO"]);
    for (json& row : *rows)
      if (auto it = fee_of.find(integer_of(row["DOC_ID"])); it != fee_of.end()) row["TAXAS_CARTAO"] = money(it->second);
  }
  for (json& row : *rows) out.push_back(std::move(row));
  return {};
}

db::ClientResult<void> collect_receipts(auto& c, const OperationsFilter& f, const json& payload,
                                        std::vector<json>& out, const Narrowing& more = {}) {
  auto period = narrowed_period(payload, "cm.DATA_HORA", more);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  const std::string sql = receipts_sql(f, period->clause);
  std::vector<std::string> params = period->params;
  if (f.method_filter) params.push_back(f.method);
  auto rows = run_report_rows(c, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (json& row : *rows) {
    // The CASE of literals of several lengths comes back blank-padded to the longest.
    if (const json& o = row["ORIGEM"]; o.is_string())
      row["ORIGEM"] = std::string(common::trim_unicode_ws(o.get<std::string>()));
    out.push_back(std::move(row));
  }
  return {};
}

constexpr std::string_view kExchangeLabel = "Troca/Devolução";

// Goods brought back lower the period's sales by what was given back for
// them (a voucher, cash or other goods), and its profit by that value less
// the cost of what went back on the shelf at the cost it was sold at: goods
// sold again against a voucher are then counted once.
//
// By payment method, an exchange lowers each method by the share of its
// sale that method paid (cash net of change, as a sale's own row counts
// it), whatever the day of the sale: a sale paid half in PIX gives back half
// of the exchange under PIX. A sale with no payment of the method gives none.
std::string exchanges_sql(const OperationsFilter& f, const std::string& period, bool grouped = false) {
  const std::string returned =
      "(t.VALOR_DEVOLVIDO - (SELECT COALESCE(SUM(ti.QUANTIDADE * COALESCE((SELECT FIRST 1 vi.CUSTO_UNITARIO FROM "
      "VENDA_ITENS vi WHERE vi.ID_VENDA = t.ID_VENDA_ORIGEM AND vi.ID_PRODUTO = ti.ID_PRODUTO AND vi.CUSTO_UNITARIO "
      "IS NOT NULL), p.PRECO_CUSTO, 0)), 0) FROM TROCA_PDV_ITENS ti LEFT JOIN ESTOQUE p ON p.ID = ti.ID_PRODUTO WHERE "
      "ti.ID_TROCA = t.ID AND ti.RETORNAR_ESTOQUE = 1))";
  auto share = [&](const std::string& amount) {
    if (!f.method_filter) return amount;
    return "COALESCE(CAST(" + amount + " AS DOUBLE PRECISION) * (" + value_expr(kSale, true, grouped) + ") / NULLIF(" +
           S(kSale.net) + ", 0), 0)";
  };
  std::string sql = "SELECT t.ID AS DOC_ID, '" + S(kExchangeLabel) +
                    "' AS TIPO, t.DATA_HORA AS DATA, COALESCE(c.NOME, t.CLIENTE_NOME, 'Diversos') AS CLIENTE, -" +
                    share("t.VALOR_DEVOLVIDO") + " AS VALOR_TOTAL, -" + share(returned) +
                    " AS LUCRO, 0 AS LUCRO_ESTIMADO, t.ID_VENDA_ORIGEM, TRIM(t.TIPO_RESOLUCAO) AS RESOLUCAO FROM "
                    "TROCAS_PDV t LEFT JOIN CLIENTES c ON c.ID = t.ID_CLIENTE ";
  if (f.method_filter)
    sql += "JOIN VENDAS d ON d.ID = t.ID_VENDA_ORIGEM" + (grouped ? method_payments_join(kSale) : method_row(kSale));
  return sql + "WHERE UPPER(TRIM(t.STATUS)) = 'CONCLUIDA'" +
         (f.method_filter && !grouped ? has_method_payment(kSale) : std::string()) +
         period;
}

// The exchanges' tables are made with the first exchange.
db::ClientResult<bool> exchanges_made(auto& c) {
  auto made = run_report_rows(c, "SELECT 1 AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TROCAS_PDV'", {});
  if (!made) return std::unexpected(std::move(made.error()));
  return !made->empty();
}

db::ClientResult<void> collect_exchanges(auto& c, const OperationsFilter& f, const json& payload,
                                         std::vector<json>& out, const Narrowing& more = {}, bool grouped = false) {
  auto made = exchanges_made(c);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) return {};
  auto period = narrowed_period(payload, "t.DATA_HORA", more);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  auto rows = run_report_rows(c, exchanges_sql(f, period->clause, grouped), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (json& row : *rows) out.push_back(std::move(row));
  return {};
}


// Rows of one time are listed sales, exchanges, orders, receipts, and the
// newest document first within a kind, so that a page is the same slice of
// the list whatever the database's order of reading.
int kind_rank(const json& row) {
  const json& tipo = common::json_member(row, "TIPO");
  if (!tipo.is_string()) return 4;
  const std::string t(common::trim_unicode_ws(tipo.get_ref<const std::string&>()));
  if (t == kSale.label) return 0;
  if (t == kExchangeLabel) return 1;
  if (t == kOrder.label) return 2;
  if (t == "Recebimento") return 3;
  return 4;
}

void sort_operation_rows(std::vector<json>& rows) {
  struct Key {
    std::string date;
    int rank;
    int64_t id;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const json& r : rows)
    keys.push_back({row_text(r, "DATA"), kind_rank(r), integer_of(common::json_member(r, "DOC_ID"))});
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key &x = keys[a], &y = keys[b];
    if (x.date != y.date) return x.date > y.date;
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.id > y.id;
  });
  std::vector<json> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

void normalise_row(json& row) {
  if (!row.is_object()) return;
  const json& tipo = common::json_member(row, "TIPO");
  row["TIPO"] = tipo.is_string() ? std::string(common::trim_unicode_ws(tipo.get<std::string>())) : std::string();
  row["VALOR_TOTAL"] = money(cents(member_number(row, "VALOR_TOTAL")));
  const json& lucro = common::json_member(row, "LUCRO");
  row["LUCRO"] = lucro.is_null() ? json(nullptr) : money(cents(number_of(lucro)));
  row["TAXAS_CARTAO"] = money(cents(member_number(row, "TAXAS_CARTAO")));
}

// The sources a filter selects.
struct Sources {
  bool sales = false, orders = false, receipts = false;
};

Sources sources_of(const OperationsFilter& f) {
  const bool all = f.origin.empty() || f.origin == "TODAS";
  const bool by_operator = !f.operator_id.empty();
  Sources s;
  s.sales = !by_operator && (all || f.origin == "PDV");
  s.orders = (all || f.origin == "OS") && (!by_operator || names_a_technician(f.operator_id));
  s.receipts = !by_operator && (all || f.origin == "RECEBIMENTO");
  return s;
}

// The report's figures, each row's money rounded to the cent before it is
// added, as the rows are shown.
struct Totals {
  double o_valor = 0, o_lucro = 0, r_receita = 0, r_juros = 0, r_lucro = 0, r_valor = 0, fees = 0, returned = 0;
  int64_t estimated = 0, sales = 0, orders = 0, rows = 0;
};

json totals_json(const Totals& t) {
  const double o_valor = cents(t.o_valor), o_lucro = cents(t.o_lucro), r_receita = cents(t.r_receita);
  const double r_juros = cents(t.r_juros), r_lucro = cents(t.r_lucro), fees = cents(t.fees);
  const double lucro_total = cents(o_lucro + r_lucro);
  return {{"faturamentoTotal", money(cents(o_valor + r_receita))},
          {"lucroTotal", money(lucro_total)},
          {"lucroBrutoTotal", money(cents(lucro_total - r_juros))},
          {"receitaFinanceiraTotal", money(r_juros)},
          {"lucroRecebimentosTotal", money(r_lucro)},
          {"taxasCartaoTotal", money(fees)},
          {"resultadoAposTaxas", money(cents(lucro_total - fees))},
          {"recebimentosTotal", money(cents(t.r_valor))},
          {"trocasDevolucoesTotal", money(cents(t.returned))},
          {"registrosEstimados", t.estimated},
          {"numVendasPdv", t.sales},
          {"numOsFinalizadas", t.orders}};
}

// Where a statement's figures go: the period's one Totals, or the Totals of
// the day of each row (its "DIA", else its document's "DATA").
struct Into {
  Totals* whole = nullptr;
  std::map<std::string, Totals>* days = nullptr;

  bool by_day() const { return days != nullptr; }
  Totals& of(const json& row) const {
    if (!days) return *whole;
    const json& d = common::json_member(row, "DIA");
    const json& day = d.is_string() ? d : common::json_member(row, "DATA");
    return (*days)[day.is_string() ? day.get_ref<const std::string&>().substr(0, 10) : std::string()];
  }
};

// A row's money rounded to the cent as an exact decimal before the sum.
std::string cent_sum(std::string_view column) {
  return "COALESCE(SUM(CAST(ROUND(x." + S(column) + ", 2) AS NUMERIC(18,2))), 0)";
}

// Rows, value, profit and estimated rows of one source's rows ("x", with
// their "DATA"), for the whole period or for each of its days.
std::string document_totals_sql(const std::string& rows_sql, bool by_day) {
  return "SELECT " + std::string(by_day ? "CAST(x.DATA AS DATE) AS DIA, " : "") + "COUNT(*) AS N, " +
         cent_sum("VALOR_TOTAL") + " AS VALOR, " + cent_sum("LUCRO") +
         " AS LUCRO, COALESCE(SUM(CASE WHEN x.LUCRO_ESTIMADO <> 0 OR x.LUCRO IS NULL THEN 1 ELSE 0 END), 0) AS "
         "ESTIMADOS FROM (" +
         rows_sql + ") x" + (by_day ? " GROUP BY CAST(x.DATA AS DATE)" : "");
}

// The fees of a kind's documents without a method filter: an order's
// recorded fees, else the plan's "cardFees", else none; each rounded to the
// cent as its row's is, in its document's day. The documents are reached
// from their plans and fee rows, so that a period without either costs no
// pass over its documents.
db::ClientResult<void> add_plain_fees(auto& c, const Kind& k, const OperationsFilter& f,
                                      const ReportPeriod& period, const Into& into) {
  std::vector<std::string> params = period.params;
  const bool tech = &k == &kOrder && !f.operator_id.empty();
  if (tech) params.push_back(f.operator_id);
  const std::string tail = S(k.status) + period.clause + (tech ? " AND d.ID_TECNICO = ?" : "");
  const std::string day = "CAST(" + S(k.date_column) + " AS DATE)";
  auto plans = run_report_rows(c,
                               "SELECT ft." + S(k.key) + " AS DOC_ID, ft.DADOS, " + day + " AS DIA FROM FINANCE_TERMS "
                               "ft JOIN " + S(k.table) + " d ON d.ID = ft." + S(k.key) + tail,
                               params);
  if (!plans) return std::unexpected(std::move(plans.error()));
  std::map<int64_t, std::pair<double, json>> fee_of;  // the fee and its day's row
  for (json& p : *plans) {
    json plan = json::object();
    if (const json& d = p["DADOS"]; d.is_string()) {
      plan = json::parse(d.get<std::string>(), nullptr, false);
      if (plan.is_discarded()) plan = json::object();
    }
    fee_of[integer_of(p["DOC_ID"])] = {member_number(plan, "cardFees"), json{{"DIA", std::move(p["DIA"])}}};
  }
  if (&k == &kOrder) {
    auto recorded = run_report_rows(
        c,
        "SELECT pay.ID_OS AS DOC_ID, SUM(pay.TAXAS_CARTAO) AS TAXAS_CARTAO, " + day +
            " AS DIA FROM ORDENS_SERVICO_PAGAMENTOS pay JOIN ORDENS_SERVICO d ON d.ID = pay.ID_OS" + tail +
            " AND pay.TAXAS_CARTAO IS NOT NULL GROUP BY pay.ID_OS, " + day,
        params);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    for (json& r : *recorded)
      fee_of[integer_of(r["DOC_ID"])] = {number_of(r["TAXAS_CARTAO"]), json{{"DIA", std::move(r["DIA"])}}};
  }
  for (const auto& [doc, fee] : fee_of) into.of(fee.second).fees += cents(fee.first);
  return {};
}

db::ClientResult<void> add_kind_totals(auto& c, const Kind& k, const OperationsFilter& f, const json& payload,
                                       const Into& into) {
  auto period = parse_report_period(payload, k.date_column);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  if (&k == &kOrder && !f.operator_id.empty()) params.push_back(f.operator_id);
  auto sums = run_report_rows(c, document_totals_sql(document_figures_sql(k, f, period->clause), into.by_day()),
                              params);
  if (!sums) return std::unexpected(std::move(sums.error()));
  for (const json& row : *sums) {
    Totals& t = into.of(row);
    t.rows += integer_of(common::json_member(row, "N"));
    // One row per document, also by payment method (a document with a payment of it).
    (&k == &kSale ? t.sales : t.orders) += integer_of(common::json_member(row, "N"));
    t.o_valor += member_number(row, "VALOR");
    t.o_lucro += member_number(row, "LUCRO");
    t.estimated += integer_of(common::json_member(row, "ESTIMADOS"));
  }

  if (!f.method_filter) return add_plain_fees(c, k, f, *period, into);
  // By payment method a plan's fee is a rate of the method's part of the
  // document: only the documents with a plan or recorded fees are read,
  // each as its row.
  Narrowing with_fees{" AND (EXISTS (SELECT 1 FROM FINANCE_TERMS fx WHERE fx." + S(k.key) + " = d.ID)", {}};
  if (&k == &kOrder)
    with_fees.clause +=
        " OR EXISTS (SELECT 1 FROM ORDENS_SERVICO_PAGAMENTOS fp WHERE fp.ID_OS = d.ID AND fp.TAXAS_CARTAO IS NOT NULL)";
  with_fees.clause += ")";
  std::vector<json> charged;
  if (auto r = collect_kind(c, k, f, payload, charged, with_fees); !r) return r;
  for (const json& row : charged) into.of(row).fees += cents(member_number(row, "TAXAS_CARTAO"));
  return {};
}

db::ClientResult<void> add_exchange_totals(auto& c, const OperationsFilter& f, const json& payload, const Into& into) {
  auto made = exchanges_made(c);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) return {};
  auto period = parse_report_period(payload, "t.DATA_HORA");
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  auto sums = run_report_rows(c, document_totals_sql(exchanges_sql(f, period->clause), into.by_day()), params);
  if (!sums) return std::unexpected(std::move(sums.error()));
  for (const json& row : *sums) {
    Totals& t = into.of(row);
    t.rows += integer_of(common::json_member(row, "N"));
    t.o_valor += member_number(row, "VALOR");
    t.returned -= member_number(row, "VALOR");
    t.o_lucro += member_number(row, "LUCRO");
    t.estimated += integer_of(common::json_member(row, "ESTIMADOS"));
  }
  return {};
}

db::ClientResult<void> add_receipt_totals(auto& c, const OperationsFilter& f, const json& payload, const Into& into) {
  auto period = parse_report_period(payload, "cm.DATA_HORA");
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params = period->params;
  if (f.method_filter) params.push_back(f.method);
  const bool by_day = into.by_day();
  const std::string sql =
      "SELECT " + std::string(by_day ? "CAST(x.DATA AS DATE) AS DIA, " : "") + "COUNT(*) AS N, " +
      cent_sum("VALOR_TOTAL") + " AS VALOR, " + cent_sum("LUCRO") + " AS LUCRO, " + cent_sum("TAXAS_CARTAO") +
      " AS TAXAS, COALESCE(SUM(x.RECEITA_RECONHECIDA), 0) AS RECEITA, COALESCE(SUM(x.JUROS_RECEBIDOS), 0) AS JUROS, "
      "COALESCE(SUM(CASE WHEN x.LUCRO_ESTIMADO <> 0 OR x.LUCRO IS NULL THEN 1 ELSE 0 END), 0) AS ESTIMADOS FROM (" +
      receipts_sql(f, period->clause, true) + ") x" + (by_day ? " GROUP BY CAST(x.DATA AS DATE)" : "");
  auto sums = run_report_rows(c, sql, params);
  if (!sums) return std::unexpected(std::move(sums.error()));
  for (const json& row : *sums) {
    Totals& t = into.of(row);
    t.rows += integer_of(common::json_member(row, "N"));
    t.r_valor += member_number(row, "VALOR");
    t.r_lucro += member_number(row, "LUCRO");
    t.fees += member_number(row, "TAXAS");
    t.r_receita += member_number(row, "RECEITA");
    t.r_juros += member_number(row, "JUROS");
    t.estimated += integer_of(common::json_member(row, "ESTIMADOS"));
  }
  return {};
}

std::string timestamp_text(const db::Timestamp& t) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02u:%02u:%02u.%04u", t.year, unsigned{t.month}, unsigned{t.day},
                unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second}, t.frac10000);
  return out;
}

// A source's rows from the time of its `top`-th newest one (or its oldest,
// with fewer) on, read down
// (the boundary's statement must list exactly the source's rows: with
// more, the boundary could pass a row the page needs)
// the descending index of its date: no older row can reach the page, and
// every row of that time is kept so that ties are cut by the page alone.
// The boundary takes the place of the period's start, which it is never
// before: the engine bounds an index range by one lower limit only.
// `rows_sql` lists the source's rows with the period given to it, and
// `params` are the values of its marks around the period's.
db::ClientResult<Narrowing> page_boundary(auto& c, const json& payload, std::string_view column,
                                          const std::function<std::string(const std::string&)>& rows_sql,
                                          const std::vector<std::string>& before,
                                          const std::vector<std::string>& after, int64_t top) {
  auto period = parse_report_period(payload, column);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<db::Param> bound;
  bound.emplace_back(top);
  for (const auto& p : before) bound.emplace_back(p);
  for (const auto& p : period->params) bound.emplace_back(p);
  for (const auto& p : after) bound.emplace_back(p);
  auto b = c.query("SELECT FIRST ? s.DATA FROM (" + rows_sql(period->clause) + ") s ORDER BY s.DATA DESC", bound);
  if (!b) return std::unexpected(std::move(b.error()));
  Narrowing since;
  // Without a row the source's own statements would read the whole period
  // again to find none; with fewer than `top`, the oldest bounds them.
  if (b->empty()) {
    since.nothing = true;
    return since;
  }
  if (b->back().empty()) return since;
  const auto* t = std::get_if<db::Timestamp>(&b->back()[0].value);
  if (!t) return since;
  since.clause = " AND " + S(column) + " >= CAST(? AS TIMESTAMP)";
  since.params = {timestamp_text(*t)};
  return since;
}

// The payload with the page's start in place of the period's, so that the
// source's statements read from the boundary on.
json from_boundary(const json& payload, const Narrowing& since) {
  if (since.clause.empty()) return payload;
  json p = payload;
  p.erase("dataInicio");
  return p;
}

db::ClientResult<void> collect_page_rows(auto& c, const OperationsFilter& f, const json& payload,
                                         int64_t top, std::vector<json>& rows) {
  const Sources src = sources_of(f);
  const std::vector<std::string> method = f.method_filter ? std::vector<std::string>{f.method}
                                                          : std::vector<std::string>{};
  if (src.sales) {
    // The sale's own row needs none of its subqueries to be placed in time.
    auto since = page_boundary(
        c, payload, kSale.date_column,
        [&](const std::string& period) {
          return "SELECT d.DATA_VENDA AS DATA FROM VENDAS d" +
                 std::string(f.method_filter ? " WHERE EXISTS (SELECT 1 FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = "
                                               "d.ID AND UPPER(TRIM(px.METODO)) = ?) AND d.STATUS = 'CONCLUIDA'"
                                             : " WHERE d.STATUS = 'CONCLUIDA'") +
                 period;
        },
        method, {}, top);
    if (!since) return std::unexpected(std::move(since.error()));
    if (!since->nothing)
      if (auto r = collect_kind(c, kSale, f, from_boundary(payload, *since), rows, *since); !r) return r;
    auto made = exchanges_made(c);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) {
      auto from = page_boundary(
          c, payload, "t.DATA_HORA",
          [&](const std::string& period) { return "SELECT x.DATA FROM (" + exchanges_sql(f, period) + ") x"; }, method,
          {}, top);
      if (!from) return std::unexpected(std::move(from.error()));
      if (!from->nothing)
        if (auto r = collect_exchanges(c, f, from_boundary(payload, *from), rows, *from); !r) return r;
    }
  }
  if (src.orders) {
    std::vector<std::string> tech;
    if (!f.operator_id.empty()) tech.push_back(f.operator_id);
    auto since = page_boundary(
        c, payload, kOrder.date_column,
        [&](const std::string& period) {
          std::string sql = "SELECT d.DATA_SAIDA AS DATA FROM ORDENS_SERVICO d" + S(kOrder.status);
          if (f.method_filter)
            sql += " AND EXISTS (SELECT 1 FROM ORDENS_SERVICO_PAGAMENTOS px WHERE px.ID_OS = d.ID AND "
                   "UPPER(TRIM(px.METODO)) = ?)";
          sql += period;
          if (!f.operator_id.empty()) sql += " AND d.ID_TECNICO = ?";
          return sql;
        },
        method, tech, top);
    if (!since) return std::unexpected(std::move(since.error()));
    if (!since->nothing)
      if (auto r = collect_kind(c, kOrder, f, from_boundary(payload, *since), rows, *since); !r) return r;
  }
  if (src.receipts) {
    auto since = page_boundary(
        c, payload, "cm.DATA_HORA",
        [&](const std::string& period) {
          return "SELECT cm.DATA_HORA AS DATA FROM CAIXA_MOVIMENTACOES cm JOIN CONTAS_RECEBER cr ON cr.ID = "
                 "cm.ID_CONTA_RECEBER WHERE cm.TIPO = 'RECEBIMENTO'" +
                 period + (f.method_filter ? " AND UPPER(TRIM(cm.METODO)) = ?" : "");
        },
        {}, method, top);
    if (!since) return std::unexpected(std::move(since.error()));
    if (!since->nothing)
      if (auto r = collect_receipts(c, f, from_boundary(payload, *since), rows, *since); !r) return r;
  }
  return {};
}
}  // namespace

OperationsFilter read_operations_filter(const json& payload) {
  OperationsFilter f;
  f.method = common::to_upper_unicode(text_arg(payload, "meioPagamento"));
  f.origin = common::to_upper_unicode(text_arg(payload, "fonte"));
  f.operator_id = text_arg(payload, "operadorId");
  f.method_filter = !f.method.empty() && f.method != "TODOS";
  return f;
}

std::string operations_document_sql(bool service_orders, const OperationsFilter& f, const std::string& period_clause) {
  return document_sql(service_orders ? kOrder : kSale, f, period_clause);
}

std::vector<std::string> operations_statements(const OperationsFilter& f, bool service_orders,
                                               const std::string& period_clause) {
  const Kind& k = service_orders ? kOrder : kSale;
  std::vector<std::string> out = {document_sql(k, f, period_clause), plans_sql(k, period_clause)};
  if (service_orders) out.push_back(order_fees_sql(f, period_clause));
  return out;
}

std::string operations_receipts_sql(const OperationsFilter& f, const std::string& period_clause) {
  return receipts_sql(f, period_clause);
}

db::ClientResult<void> collect_operation_rows(db::Connection& c, const OperationsFilter& f, const json& payload,
                                              std::vector<json>& rows) {
  const Sources src = sources_of(f);
  if (src.sales)
    if (auto r = collect_kind(c, kSale, f, payload, rows, {}, true); !r) return r;
  if (src.sales)
    if (auto r = collect_exchanges(c, f, payload, rows, {}, true); !r) return r;
  if (src.orders)
    if (auto r = collect_kind(c, kOrder, f, payload, rows, {}, true); !r) return r;
  if (src.receipts)
    if (auto r = collect_receipts(c, f, payload, rows); !r) return r;
  return {};
}

namespace {

// Every source's figures that the filter selects, for the whole period or
// for each of its days.
db::ClientResult<void> add_totals(auto& c, const OperationsFilter& f, const json& payload, const Into& into) {
  const Sources src = sources_of(f);
  if (src.sales) {
    if (auto r = add_kind_totals(c, kSale, f, payload, into); !r) return r;
    if (auto r = add_exchange_totals(c, f, payload, into); !r) return r;
  }
  if (src.orders)
    if (auto r = add_kind_totals(c, kOrder, f, payload, into); !r) return r;
  if (src.receipts)
    if (auto r = add_receipt_totals(c, f, payload, into); !r) return r;
  return {};
}

// The figures of Totals in the order a kept day holds them.
constexpr size_t kDayFigures = 12;
static_assert(kDayFigures <= db::kMaxDayFigures);

std::vector<double> day_figures(const Totals& t) {
  return {static_cast<double>(t.rows), static_cast<double>(t.sales), static_cast<double>(t.orders),
          static_cast<double>(t.estimated), t.o_valor, t.o_lucro, t.r_receita, t.r_juros, t.r_lucro, t.r_valor,
          t.fees, t.returned};
}

Totals totals_of_figures(const std::vector<double>& v) {
  const auto at = [&](size_t i) { return i < v.size() ? v[i] : 0.0; };
  const auto count = [&](size_t i) { return static_cast<int64_t>(std::llround(at(i))); };
  Totals t;
  t.rows = count(0), t.sales = count(1), t.orders = count(2), t.estimated = count(3);
  t.o_valor = at(4), t.o_lucro = at(5), t.r_receita = at(6), t.r_juros = at(7), t.r_lucro = at(8);
  t.r_valor = at(9), t.fees = at(10), t.returned = at(11);
  return t;
}

// Every filter member the figures hang on, after the version of the way
// they are worked out: another way gets another number, and the days kept
// the old way are not read for it.
std::string figures_variant(const OperationsFilter& f) {
  const Sources src = sources_of(f);
  // The method last: of the members, only its text is free.
  return fmt::format("1|{}{}{}|{}|{}", src.sales ? "V" : "", src.orders ? "O" : "", src.receipts ? "R" : "",
                     src.orders ? f.operator_id : std::string(), f.method_filter ? f.method : std::string());
}

// The column of the kept rows' variant.
constexpr size_t kVariantBytes = 120;

db::DayTotalsSpec kept_totals(const OperationsFilter& f, const json& payload) {
  db::DayTotalsSpec spec;
  spec.report = "OPERACOES";
  spec.variant = figures_variant(f);
  spec.figures = kDayFigures;
  spec.per_day_figures = [f, payload](db::Tx& tx, const std::string& from,
                                      const std::string& to) -> db::ClientResult<db::DayFigures> {
    json days_payload = payload;
    days_payload["dataInicio"] = from;
    if (to.empty()) days_payload.erase("dataFim");
    else days_payload["dataFim"] = to;
    std::map<std::string, Totals> days;
    if (auto r = add_totals(tx, f, days_payload, Into{nullptr, &days}); !r) return std::unexpected(std::move(r.error()));
    db::DayFigures out;
    for (const auto& [day, t] : days) out.emplace(day, day_figures(t));
    return out;
  };
  return spec;
}

// The period's figures: from a first day on, the closed days' kept ones
// (in a kDayTotalsTx transaction).
db::ClientResult<json> operations_totals(db::Tx& tx, const OperationsFilter& f, const json& payload, int64_t& rows) {
  auto period = parse_report_period(payload, "x");
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  Totals t;
  const db::DayTotalsSpec spec = kept_totals(f, payload);
  if (const std::string start = text_arg(payload, "dataInicio"); !start.empty() && spec.variant.size() <= kVariantBytes) {
    auto kept = db::kept_day_figures(tx, spec, start, text_arg(payload, "dataFim"));
    if (!kept) return std::unexpected(std::move(kept.error()));
    t = totals_of_figures(*kept);
  } else if (auto r = add_totals(tx, f, payload, Into{&t}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  rows = t.rows;
  return totals_json(t);
}

std::expected<json, std::string> operations_page(const db::DbPool& pool, const json& payload,
                                                 const common::ListPage& page) {
  const OperationsFilter f = read_operations_filter(payload);
  std::vector<json> rows;
  json totals;
  int64_t count = 0;
  auto r = db::with_transaction(pool, db::kDayTotalsTx, [&](db::Tx& tx) -> db::ClientResult<void> {
    auto t = operations_totals(tx, f, payload, count);
    if (!t) return std::unexpected(std::move(t.error()));
    totals = std::move(*t);
    return collect_page_rows(tx, f, payload, page.offset + page.limit, rows);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  sort_operation_rows(rows);
  json cut = json::array();
  for (size_t i = static_cast<size_t>(page.offset); i < rows.size() && cut.size() < static_cast<size_t>(page.limit); ++i) {
    normalise_row(rows[i]);
    cut.push_back(std::move(rows[i]));
  }
  json reply = common::list_page_reply(std::move(cut), count, page, totals);
  // The cards keep their members beside the page's, as in the whole reply.
  for (auto& [k, v] : totals.items()) reply[k] = v;
  return reply;
}

}  // namespace

json summarize_operations(std::vector<json> rows) {
  for (json& row : rows) normalise_row(row);
  sort_operation_rows(rows);

  Totals t;
  std::set<int64_t> sales, orders;
  for (const json& row : rows) {
    const json& tipo = common::json_member(row, "TIPO");
    const bool receipt = tipo.is_string() && tipo.get_ref<const std::string&>() == "Recebimento";
    if (receipt) {
      t.r_receita += member_number(row, "RECEITA_RECONHECIDA");
      t.r_juros += member_number(row, "JUROS_RECEBIDOS");
      t.r_lucro += member_number(row, "LUCRO");
      t.r_valor += member_number(row, "VALOR_TOTAL");
    } else {
      t.o_valor += member_number(row, "VALOR_TOTAL");
      t.o_lucro += member_number(row, "LUCRO");
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == kSale.label)
        sales.insert(integer_of(common::json_member(row, "DOC_ID")));
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == kOrder.label)
        orders.insert(integer_of(common::json_member(row, "DOC_ID")));
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == kExchangeLabel)
        t.returned -= member_number(row, "VALOR_TOTAL");
    }
    t.fees += member_number(row, "TAXAS_CARTAO");
    const json& est = common::json_member(row, "LUCRO_ESTIMADO");
    if (((est.is_number() || est.is_string()) && number_of(est) != 0) || common::json_member(row, "LUCRO").is_null())
      ++t.estimated;
  }
  t.sales = static_cast<int64_t>(sales.size());
  t.orders = static_cast<int64_t>(orders.size());
  json out = totals_json(t);
  json details = json::array();
  for (json& row : rows) details.push_back(std::move(row));
  out["operacoesDetalhadas"] = std::move(details);
  return out;
}

std::expected<json, std::string> operations_report(const db::DbPool& pool, const json& payload) {
  if (const auto page = common::list_page_of(payload)) return operations_page(pool, payload, *page);
  const OperationsFilter f = read_operations_filter(payload);
  std::vector<json> rows;
  auto r = db::with_connection(pool, [&](db::Connection& c) { return collect_operation_rows(c, f, payload, rows); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return summarize_operations(std::move(rows));
}

}  // namespace qv::reports

#include "reports/operations_report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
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

std::string cost_expr(const Kind& k) {
  return "(SELECT COALESCE(SUM(i.QUANTIDADE * COALESCE(i.CUSTO_UNITARIO, CASE WHEN UPPER(TRIM(p.TIPO))='PRODUTO' THEN "
         "p.PRECO_CUSTO ELSE 0 END, 0)), 0) FROM " +
         S(k.items) + " i LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE i." + S(k.key) + " = d.ID )";
}

std::string value_expr(const Kind& k, bool method_filter) {
  if (!method_filter) return S(k.net);
  const std::string paid = "(SELECT SUM(px.VALOR) FROM " + S(k.payments) + " px WHERE px." + S(k.key) + " = d.ID)";
  const std::string change = "CASE WHEN " + paid + " > " + S(k.net) + " THEN " + paid + " - " + S(k.net) + " ELSE 0 END";
  return "CASE WHEN UPPER(TRIM(pay.METODO)) = 'DINHEIRO' THEN CASE WHEN pay.VALOR - " + change +
         " > 0 THEN pay.VALOR - " + change + " ELSE 0 END ELSE pay.VALOR END";
}

std::string profit_expr(const Kind& k, bool method_filter) {
  if (!method_filter) return "(" + S(k.net) + " - " + cost_expr(k) + ")";
  return "COALESCE((" + value_expr(k, true) + ") / NULLIF(" + S(k.net) + ", 0) * (" + S(k.net) + " - " + cost_expr(k) +
         "), 0)";
}

std::string document_sql(const Kind& k, const OperationsFilter& f, const std::string& period) {
  std::string sql = "SELECT d.ID AS DOC_ID, '" + S(k.label) + "' AS TIPO, " + S(k.date_column) +
                    " AS DATA, COALESCE(c.NOME, 'Diversos') AS CLIENTE, " + value_expr(k, f.method_filter) +
                    " AS VALOR_TOTAL, " + profit_expr(k, f.method_filter) +
                    " AS LUCRO, CASE WHEN EXISTS(SELECT 1 FROM " + S(k.items) + " legacy WHERE legacy." + S(k.key) +
                    "=d.ID AND legacy.CUSTO_UNITARIO IS NULL) THEN 1 ELSE 0 END AS LUCRO_ESTIMADO FROM " +
                    S(k.table) + " d LEFT JOIN CLIENTES c ON c.ID = d.ID_CLIENTE ";
  if (f.method_filter)
    sql += " JOIN (SELECT " + S(k.key) + ", UPPER(TRIM(METODO)) AS METODO, SUM(VALOR) AS VALOR FROM " + S(k.payments) +
           " GROUP BY " + S(k.key) + ", UPPER(TRIM(METODO))) pay ON pay." + S(k.key) + " = d.ID AND pay.METODO = ? ";
  sql += S(k.status) + period;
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

std::string receipts_sql(const OperationsFilter& f, const std::string& period) {
  const std::string independent = "(cr.ID_VENDA IS NULL AND cr.ID_OS IS NULL)";
  const std::string P = "CASE WHEN " + independent +
                        " THEN COALESCE(cm.LUCRO_REALIZADO, cr.LUCRO_PREVISTO * cm.VALOR / NULLIF(cr.VALOR_TOTAL,0)) "
                        "ELSE 0 END";
  const std::string J = "COALESCE(cm.JUROS_RECEBIDOS,0)";
  std::string sql =
      "SELECT cr.ID AS DOC_ID, 'Recebimento' AS TIPO, cm.DATA_HORA AS DATA, COALESCE(c.NOME, 'Diversos') AS CLIENTE, "
      "cm.VALOR AS VALOR_TOTAL, CASE WHEN " +
      P + " IS NULL AND " + J + "=0 THEN CAST(NULL AS NUMERIC(15,2)) ELSE COALESCE(" + P + ",0) + " + J +
      " END AS LUCRO, CASE WHEN " + independent +
      " AND cr.LUCRO_PREVISTO IS NOT NULL THEN COALESCE(cm.PRINCIPAL_RECEBIDO,cm.VALOR) ELSE 0 END AS "
      "RECEITA_RECONHECIDA, " +
      J +
      " AS JUROS_RECEBIDOS, CASE WHEN cm.PRINCIPAL_RECEBIDO IS NULL THEN 1 ELSE 0 END AS LUCRO_ESTIMADO, "
      "cr.ID_RECORRENTE, cm.LUCRO_REALIZADO AS MARGEM_REALIZADA, COALESCE(cm.TAXAS_CARTAO,0) AS TAXAS_CARTAO, CASE "
      "WHEN cr.ID_RECORRENTE IS NOT NULL THEN 'ASSINATURA' WHEN cr.ID_VENDA IS NOT NULL THEN 'PARCELA_PDV' WHEN "
      "cr.ID_OS IS NOT NULL THEN 'PARCELA_OS' ELSE 'CONTA_AVULSA' END AS ORIGEM FROM CAIXA_MOVIMENTACOES cm JOIN "
      "CONTAS_RECEBER cr ON cr.ID = cm.ID_CONTA_RECEBER LEFT JOIN CLIENTES c ON c.ID = cr.ID_CLIENTE WHERE cm.TIPO = "
      "'RECEBIMENTO'" +
      period;
  if (f.method_filter) sql += " AND UPPER(TRIM(cm.METODO)) = ?";
  return sql;
}

db::ClientResult<void> collect_kind(db::Connection& c, const Kind& k, const OperationsFilter& f, const json& payload,
                                    std::vector<json>& out) {
  auto period = parse_report_period(payload, k.date_column);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  if (&k == &kOrder && !f.operator_id.empty()) params.push_back(f.operator_id);
  auto rows = run_report_rows(c, document_sql(k, f, period->clause), params);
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

db::ClientResult<void> collect_receipts(db::Connection& c, const OperationsFilter& f, const json& payload,
                                        std::vector<json>& out) {
  auto period = parse_report_period(payload, "cm.DATA_HORA");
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
std::string exchanges_sql(const OperationsFilter& f, const std::string& period) {
  const std::string returned =
      "(t.VALOR_DEVOLVIDO - (SELECT COALESCE(SUM(ti.QUANTIDADE * COALESCE((SELECT FIRST 1 vi.CUSTO_UNITARIO FROM "
      "VENDA_ITENS vi WHERE vi.ID_VENDA = t.ID_VENDA_ORIGEM AND vi.ID_PRODUTO = ti.ID_PRODUTO AND vi.CUSTO_UNITARIO "
      "IS NOT NULL), p.PRECO_CUSTO, 0)), 0) FROM TROCA_PDV_ITENS ti LEFT JOIN ESTOQUE p ON p.ID = ti.ID_PRODUTO WHERE "
      "ti.ID_TROCA = t.ID AND ti.RETORNAR_ESTOQUE = 1))";
  auto share = [&](const std::string& amount) {
    if (!f.method_filter) return amount;
    return "COALESCE(CAST(" + amount + " AS DOUBLE PRECISION) * (" + value_expr(kSale, true) + ") / NULLIF(" +
           S(kSale.net) + ", 0), 0)";
  };
  std::string sql = "SELECT t.ID AS DOC_ID, '" + S(kExchangeLabel) +
                    "' AS TIPO, t.DATA_HORA AS DATA, COALESCE(c.NOME, t.CLIENTE_NOME, 'Diversos') AS CLIENTE, -" +
                    share("t.VALOR_DEVOLVIDO") + " AS VALOR_TOTAL, -" + share(returned) +
                    " AS LUCRO, 0 AS LUCRO_ESTIMADO, t.ID_VENDA_ORIGEM, TRIM(t.TIPO_RESOLUCAO) AS RESOLUCAO FROM "
                    "TROCAS_PDV t LEFT JOIN CLIENTES c ON c.ID = t.ID_CLIENTE ";
  if (f.method_filter)
    sql += "JOIN VENDAS d ON d.ID = t.ID_VENDA_ORIGEM JOIN (SELECT ID_VENDA, UPPER(TRIM(METODO)) AS METODO, SUM(VALOR) "
           "AS VALOR FROM VENDAS_PAGAMENTOS GROUP BY ID_VENDA, UPPER(TRIM(METODO))) pay ON pay.ID_VENDA = d.ID AND "
           "pay.METODO = ? ";
  return sql + "WHERE UPPER(TRIM(t.STATUS)) = 'CONCLUIDA'" + period;
}

db::ClientResult<void> collect_exchanges(db::Connection& c, const OperationsFilter& f, const json& payload,
                                         std::vector<json>& out) {
  // The exchanges' tables are made with the first exchange.
  auto made = run_report_rows(c, "SELECT 1 AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TROCAS_PDV'", {});
  if (!made) return std::unexpected(std::move(made.error()));
  if (made->empty()) return {};
  auto period = parse_report_period(payload, "t.DATA_HORA");
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  std::vector<std::string> params;
  if (f.method_filter) params.push_back(f.method);
  params.insert(params.end(), period->params.begin(), period->params.end());
  auto rows = run_report_rows(c, exchanges_sql(f, period->clause), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (json& row : *rows) out.push_back(std::move(row));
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
  const bool all = f.origin.empty() || f.origin == "TODAS";
  const bool by_operator = !f.operator_id.empty();
  const bool sales = !by_operator && (all || f.origin == "PDV");
  const bool orders = (all || f.origin == "OS") && (!by_operator || names_a_technician(f.operator_id));
  const bool receipts = !by_operator && (all || f.origin == "RECEBIMENTO");
  if (sales)
    if (auto r = collect_kind(c, kSale, f, payload, rows); !r) return r;
  if (sales)
    if (auto r = collect_exchanges(c, f, payload, rows); !r) return r;
  if (orders)
    if (auto r = collect_kind(c, kOrder, f, payload, rows); !r) return r;
  if (receipts)
    if (auto r = collect_receipts(c, f, payload, rows); !r) return r;
  return {};
}

json summarize_operations(std::vector<json> rows) {
  for (json& row : rows) {
    if (!row.is_object()) continue;
    const json& tipo = common::json_member(row, "TIPO");
    row["TIPO"] = tipo.is_string() ? std::string(common::trim_unicode_ws(tipo.get<std::string>())) : std::string();
    row["VALOR_TOTAL"] = money(cents(member_number(row, "VALOR_TOTAL")));
    const json& lucro = common::json_member(row, "LUCRO");
    row["LUCRO"] = lucro.is_null() ? json(nullptr) : money(cents(number_of(lucro)));
    row["TAXAS_CARTAO"] = money(cents(member_number(row, "TAXAS_CARTAO")));
  }
  sort_newest_first(rows);

  double o_valor = 0, o_lucro = 0, r_receita = 0, r_juros = 0, r_lucro = 0, r_valor = 0, t = 0, returned = 0;
  int64_t estimated = 0;
  std::set<int64_t> sales, orders;
  for (const json& row : rows) {
    const json& tipo = common::json_member(row, "TIPO");
    const bool receipt = tipo.is_string() && tipo.get_ref<const std::string&>() == "Recebimento";
    if (receipt) {
      r_receita += member_number(row, "RECEITA_RECONHECIDA");
      r_juros += member_number(row, "JUROS_RECEBIDOS");
      r_lucro += member_number(row, "LUCRO");
      r_valor += member_number(row, "VALOR_TOTAL");
    } else {
      o_valor += member_number(row, "VALOR_TOTAL");
      o_lucro += member_number(row, "LUCRO");
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == "Venda PDV")
        sales.insert(integer_of(common::json_member(row, "DOC_ID")));
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == "Ordem de Serviço")
        orders.insert(integer_of(common::json_member(row, "DOC_ID")));
      if (tipo.is_string() && tipo.get_ref<const std::string&>() == kExchangeLabel)
        returned -= member_number(row, "VALOR_TOTAL");
    }
    t += member_number(row, "TAXAS_CARTAO");
    const json& est = common::json_member(row, "LUCRO_ESTIMADO");
    if (((est.is_number() || est.is_string()) && number_of(est) != 0) || common::json_member(row, "LUCRO").is_null())
      ++estimated;
  }
  o_valor = cents(o_valor), o_lucro = cents(o_lucro), r_receita = cents(r_receita), r_juros = cents(r_juros);
  r_lucro = cents(r_lucro), r_valor = cents(r_valor), t = cents(t);
  const double lucro_total = cents(o_lucro + r_lucro);
  json details = json::array();
  for (json& row : rows) details.push_back(std::move(row));
  return {{"faturamentoTotal", money(cents(o_valor + r_receita))},
          {"lucroTotal", money(lucro_total)},
          {"lucroBrutoTotal", money(cents(lucro_total - r_juros))},
          {"receitaFinanceiraTotal", money(r_juros)},
          {"lucroRecebimentosTotal", money(r_lucro)},
          {"taxasCartaoTotal", money(t)},
          {"resultadoAposTaxas", money(cents(lucro_total - t))},
          {"recebimentosTotal", money(r_valor)},
          {"trocasDevolucoesTotal", money(cents(returned))},
          {"registrosEstimados", estimated},
          {"numVendasPdv", sales.size()},
          {"numOsFinalizadas", orders.size()},
          {"operacoesDetalhadas", std::move(details)}};
}

std::expected<json, std::string> operations_report(const db::DbPool& pool, const json& payload) {
  const OperationsFilter f = read_operations_filter(payload);
  std::vector<json> rows;
  auto r = db::with_connection(pool, [&](db::Connection& c) { return collect_operation_rows(c, f, payload, rows); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return summarize_operations(std::move(rows));
}

}  // namespace qv::reports

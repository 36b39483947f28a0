#include "reports/cash_movements.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/json_args.hpp"
#include "common/list_page.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "reports/report_core.hpp"
#include "reports/row_orderings.hpp"

namespace qv::reports {

namespace {

struct PaymentGroup {
  std::string_view date_column;
  std::string_view origin;
  std::string_view table;
  std::string_view key;
  std::string_view payments;
  std::string_view inner_filter;  // on the payment rows, "" for none
  std::string_view status;
  std::string_view net;
};

constexpr PaymentGroup kSalePayments{"d.DATA_VENDA",
                                     "Venda PDV",
                                     "VENDAS",
                                     "ID_VENDA",
                                     "VENDAS_PAGAMENTOS",
                                     "",
                                     "d.STATUS = 'CONCLUIDA'",
                                     "(COALESCE(d.VALOR_TOTAL, 0) - COALESCE(d.VALOR_DESCONTO, 0))"};
constexpr PaymentGroup kLegacyOrderPayments{
    "d.DATA_SAIDA",
    "OS legada (data estimada)",
    "ORDENS_SERVICO",
    "ID_OS",
    "ORDENS_SERVICO_PAGAMENTOS",
    "DATA_HORA IS NULL",
    "(UPPER(TRIM(d.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), 'ã', 'A'), 'Ã', "
    "'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM REPARO') AND d.DATA_SAIDA IS NOT NULL))",
    "COALESCE(d.VALOR_TOTAL, 0)"};

std::string S(std::string_view v) { return std::string(v); }

// One row per document and method; cash less the change, never below 0.
// The documents of the period drive the statement and their payments are
// grouped per document through its index: grouping the whole payments table
// first, as a derived table, cost a full pass over it on every call. The
// document's whole payment is read only for its cash group and once there:
// the engine evaluates a subquery at each place it is written, and the
// comparisons with the change wrote it four times.
std::string payment_group_sql(const PaymentGroup& g, const std::string& period) {
  const std::string paid = "(SELECT SUM(pt.VALOR) FROM " + S(g.payments) + " pt WHERE pt." + S(g.key) + " = d.ID)";
  const std::string change = "MAXVALUE(COALESCE(" + paid + " - " + S(g.net) + ", 0), 0)";
  const std::string method = "UPPER(TRIM(px.METODO))";
  const std::string value = "CASE WHEN " + method + " = 'DINHEIRO' THEN MAXVALUE(COALESCE(SUM(px.VALOR) - " + change +
                            ", 0), 0) ELSE SUM(px.VALOR) END";
  const std::string inner = g.inner_filter.empty() ? std::string() : " AND px." + S(g.inner_filter);
  return "SELECT " + S(g.date_column) + " AS DATA, 'ENTRADA' AS TIPO, '" + S(g.origin) + "' AS ORIGEM, d.ID AS DOCUMENTO, " +
         method + " AS METODO, " + value + " AS VALOR FROM " + S(g.table) + " d JOIN " + S(g.payments) + " px ON px." +
         S(g.key) + " = d.ID" + inner + " WHERE " + S(g.status) + " " + period + " GROUP BY d.ID, " + S(g.date_column) +
         ", d.VALOR_TOTAL, d.VALOR_DESCONTO, " + method + " HAVING " + method + " <> 'A_PRAZO'";
}

double plain_decimal(const std::string& s) {
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && end == s.data() + s.size() ? out : 0;
}

double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return plain_decimal(v.get_ref<const std::string&>());
  return 0;
}

double cents(double x) { return std::round(x * 100) / 100; }
json money(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// The five sources in the order their rows are listed on equal dates: a
// step with a payment group builds its statement around the period, the
// others take the period clause at their end.
struct Step {
  const PaymentGroup* group;
  std::string_view sql;
  std::string_view column;
};

constexpr Step kSteps[] = {
    {&kSalePayments, "", "d.DATA_VENDA"},
    {nullptr,
     "SELECT pay.DATA_HORA AS DATA, 'ENTRADA' AS TIPO, 'Pagamento OS' AS ORIGEM, d.ID AS DOCUMENTO, pay.METODO, "
     "pay.VALOR FROM ORDENS_SERVICO_PAGAMENTOS pay JOIN ORDENS_SERVICO d ON d.ID=pay.ID_OS WHERE pay.DATA_HORA IS "
     "NOT NULL AND UPPER(TRIM(COALESCE(d.STATUS, ''))) <> 'CANCELADA' AND UPPER(TRIM(pay.METODO)) <> 'A_PRAZO'",
     "pay.DATA_HORA"},
    {&kLegacyOrderPayments, "", "d.DATA_SAIDA"},
    {nullptr,
     "SELECT DATA_HORA AS DATA, CASE WHEN TIPO = 'SANGRIA' THEN 'SAIDA' ELSE 'ENTRADA' END AS TIPO, TIPO AS ORIGEM, "
     "ID AS DOCUMENTO, METODO, VALOR FROM CAIXA_MOVIMENTACOES WHERE TIPO IN ('SANGRIA', 'SUPRIMENTO', 'RECEBIMENTO')",
     "DATA_HORA"},
    {nullptr,
     "SELECT DATA_PAGAMENTO AS DATA, 'SAIDA' AS TIPO, 'Conta paga' AS ORIGEM, ID AS DOCUMENTO, CAST(NULL AS "
     "VARCHAR(30)) AS METODO, VALOR FROM CONTAS_PAGAR WHERE STATUS = 'PAGO'",
     "DATA_PAGAMENTO"},
};

db::ClientResult<void> collect(db::Connection& c, const json& payload, std::vector<json>& rows) {
  for (const Step& step : kSteps) {
    auto period = parse_report_period(payload, step.column);
    if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
    const std::string sql = step.group ? payment_group_sql(*step.group, period->clause) : S(step.sql) + period->clause;
    auto got = run_report_rows(c, sql, period->params);
    if (!got) return std::unexpected(std::move(got.error()));
    for (auto& r : *got) rows.push_back(std::move(r));
  }
  return {};
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

// The five sources as one statement over the period, each row with the
// number of its source: the newest first, and on equal times in the order of
// the sources, as the whole list is drawn.
struct Union {
  std::string sql;
  std::vector<db::Param> params;
};

std::expected<Union, std::string> movements_union(const json& payload) {
  Union u;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    auto period = parse_report_period(payload, step.column);
    if (!period) return std::unexpected(std::move(period.error()));
    const std::string sql = step.group ? payment_group_sql(*step.group, period->clause) : S(step.sql) + period->clause;
    u.sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) +
             " AS FONTE, m.DATA, m.TIPO, m.ORIGEM, m.DOCUMENTO, m.METODO, m.VALOR FROM (" + sql + ") m";
    for (auto& p : period->params) u.params.emplace_back(std::move(p));
  }
  return u;
}

void tidy(json& row) {
  if (!row.is_object()) return;
  row.erase("FONTE");
  row["TIPO"] = std::string(common::trim_unicode_ws(text_of(common::json_member(row, "TIPO"))));
  row["VALOR"] = money(cents(number_of(common::json_member(row, "VALOR"))));
}

// A page of the movements with the count and the totals of the whole
// period, summed by the database (each movement rounded to the cent first,
// as the whole list rounds it) in the snapshot the page is read in.
std::expected<json, std::string> cash_movements_page(const db::DbPool& pool, const json& payload,
                                                     const common::ListPage& page) {
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  json rows = json::array();
  int64_t total = 0;
  double in = 0, out = 0;
  auto r = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<void> {
    // A bad period fails as the whole list's does.
    auto u = movements_union(payload);
    if (!u) return std::unexpected(db::ClientError::other(std::move(u.error())));
    // The count and the totals ride on every row of the page as window
    // sums over the whole period, so that the five sources are read once;
    // only a page past the end asks for them on their own.
    static constexpr std::string_view kTotals =
        "COUNT(*) OVER () AS QV_TOTAL, SUM(CASE WHEN TRIM(TIPO) = 'ENTRADA' THEN ROUND(VALOR, 2) ELSE 0 END) OVER () AS "
        "QV_IN, SUM(CASE WHEN TRIM(TIPO) = 'SAIDA' THEN ROUND(VALOR, 2) ELSE 0 END) OVER () AS QV_OUT";
    std::vector<db::Param> page_params{db::Param{page.limit}, db::Param{page.offset}};
    page_params.insert(page_params.end(), u->params.begin(), u->params.end());
    const std::string rows_sql = "SELECT FIRST ? SKIP ? m.*, " + S(kTotals) + " FROM (" + u->sql +
                                 ") m ORDER BY DATA DESC, FONTE, DOCUMENTO, METODO";
    const auto amount = [](const db::Value& v) {
      if (auto* d = std::get_if<double>(&v)) return *d;
      if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
      return 0.0;
    };
    const auto take_totals = [&](const db::ResultRow& line, size_t at) {
      if (auto* n = std::get_if<int64_t>(&line[at].value)) total = *n;
      in = cents(amount(line[at + 1].value));
      out = cents(amount(line[at + 2].value));
    };
    auto got = tx.query(rows_sql, page_params);
    if (!got) return std::unexpected(std::move(got.error()));
    for (auto& row : *got) {
      if (row.size() < 3) continue;
      if (rows.empty()) take_totals(row, row.size() - 3);
      row.resize(row.size() - 3);
      rows.push_back(db::row_to_json_ms(std::move(row)));
      tidy(rows.back());
    }
    if (!rows.empty() || page.offset == 0) return {};
    auto sums = tx.query("SELECT " + S(kTotals) + " FROM (" + u->sql + ") m ROWS 1", u->params);
    if (!sums) return std::unexpected(std::move(sums.error()));
    if (!sums->empty() && sums->front().size() == 3) take_totals(sums->front(), 0);
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  // The cards keep their members beside the page's.
  json reply = common::list_page_reply(std::move(rows), total, page,
                                       json{{"entradas", money(in)}, {"saidas", money(out)}, {"saldo", money(cents(in - out))}});
  reply["entradas"] = money(in);
  reply["saidas"] = money(out);
  reply["saldo"] = money(cents(in - out));
  return reply;
}

}  // namespace

std::expected<json, std::string> build_cash_movements_report(const db::DbPool& pool, const json& payload) {
  if (const auto page = common::list_page_of(payload)) return cash_movements_page(pool, payload, *page);
  std::vector<json> rows;
  auto r = db::with_connection(pool, [&](db::Connection& c) { return collect(c, payload, rows); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  double in = 0, out = 0;
  for (json& row : rows) {
    if (!row.is_object()) continue;
    row["TIPO"] = std::string(common::trim_unicode_ws(text_of(common::json_member(row, "TIPO"))));
    row["VALOR"] = money(cents(number_of(common::json_member(row, "VALOR"))));
  }
  sort_newest_first(rows);
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    const json& tipo = common::json_member(row, "TIPO");
    const double v = number_of(common::json_member(row, "VALOR"));
    if (tipo == "ENTRADA") in += v;
    else if (tipo == "SAIDA") out += v;
  }
  const double entradas = cents(in), saidas = cents(out);
  json reply = json::object();
  reply["rows"] = std::move(rows);
  reply["entradas"] = money(entradas);
  reply["saidas"] = money(saidas);
  reply["saldo"] = money(cents(entradas - saidas));
  return reply;
}

std::expected<json, std::string> cashflow_data(const db::DbPool& pool, const json& payload) {
  const auto bound = [&](std::string_view preferred, std::string_view fallback) {
    std::string v = raw_text_arg(payload, preferred);
    return v.empty() ? raw_text_arg(payload, fallback) : v;
  };
  const json request = {{"dataInicio", bound("startDate", "dataInicio")}, {"dataFim", bound("endDate", "dataFim")}};
  auto report = build_cash_movements_report(pool, request);
  if (!report) return std::unexpected(std::move(report.error()));
  json rows = std::move((*report)["rows"]);
  if (!rows.is_array()) return json::array();
  for (json& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find("DATA");
    if (it == row.end() || !it->is_string()) continue;
    const std::string& d = it->get_ref<const std::string&>();
    if (const auto t = d.find('T'); t != std::string::npos) *it = d.substr(0, t);
  }
  return rows;
}

}  // namespace qv::reports

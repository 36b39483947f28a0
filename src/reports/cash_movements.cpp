#include "reports/cash_movements.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <string_view>
#include <vector>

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
    // "+ 0" keeps the engine from reading the payments' date index for
    // the NULLs at every order's look-up: all of a legacy order's payments
    // have none, and that index walk cost seconds over a year of orders.
    "DATA_HORA + 0 IS NULL",
    "(UPPER(TRIM(d.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), 'ã', 'A'), 'Ã', "
    "'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM REPARO') AND d.DATA_SAIDA IS NOT NULL))",
    "COALESCE(d.VALOR_TOTAL, 0)"};

std::string S(std::string_view v) { return std::string(v); }

// A payment's method as UPPER(TRIM(...)) gives it. The methods the program
// writes are already in that form and are matched as they are: upper-casing
// a UTF-8 text costs the engine more than the rest of the row's work, and
// the sums name the method several times per row.
std::string method_of(std::string_view column) {
  const std::string c(column);
  return "CASE " + c +
         " WHEN 'DINHEIRO' THEN 'DINHEIRO' WHEN 'PIX' THEN 'PIX' WHEN 'CREDITO' THEN 'CREDITO' WHEN 'DEBITO' THEN "
         "'DEBITO' WHEN 'A_PRAZO' THEN 'A_PRAZO' ELSE UPPER(TRIM(" + c + ")) END";
}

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
  const std::string method = method_of("px.METODO");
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

void tidy(json& row) {
  if (!row.is_object()) return;
  row.erase("FONTE");
  row["TIPO"] = std::string(common::trim_unicode_ws(text_of(common::json_member(row, "TIPO"))));
  row["VALOR"] = money(cents(number_of(common::json_member(row, "VALOR"))));
}

// A statement with its parameters in the order of their marks.
using Statement = db::DayStatement;

void add_params(std::vector<db::Param>& to, const std::vector<std::string>& from) {
  for (const auto& p : from) to.emplace_back(p);
}

// The count and the total of a payment group over the whole period, one row
// per document instead of one per document and method: the methods are
// counted, the cash less the change added to the other methods. Grouped on
// the document's key alone, the engine walks that key's index in order and
// sorts none of the period's payments.
Statement group_totals_sql(const PaymentGroup& g, const ReportPeriod& period, bool by_day = false) {
  const std::string method = method_of("px.METODO");
  const std::string inner = g.inner_filter.empty() ? std::string() : " AND px." + S(g.inner_filter);
  const std::string paid = g.inner_filter.empty()
                               ? std::string("SUM(px.VALOR)")
                               : "(SELECT SUM(pt.VALOR) FROM " + S(g.payments) + " pt WHERE pt." + S(g.key) + " = d.ID)";
  const std::string day = by_day ? "MAX(CAST(" + S(g.date_column) + " AS DATE)) AS DIA, " : std::string();
  const std::string per_document =
      "SELECT " + day + "COUNT(DISTINCT CASE WHEN " + method + " <> 'A_PRAZO' THEN " + method + " END) AS N, COALESCE(SUM(CASE WHEN " +
      method + " NOT IN ('DINHEIRO', 'A_PRAZO') THEN px.VALOR END), 0) + MAXVALUE(COALESCE(SUM(CASE WHEN " + method +
      " = 'DINHEIRO' THEN px.VALOR END) - MAXVALUE(COALESCE(" + paid + " - MAX(" + S(g.net) +
      "), 0), 0), 0), 0) AS V FROM " + S(g.table) + " d JOIN " + S(g.payments) + " px ON px." + S(g.key) + " = d.ID" +
      inner + " WHERE " + S(g.status) + period.clause + " GROUP BY d.ID";
  Statement s;
  s.sql = std::string(by_day ? "SELECT g.DIA, " : "SELECT ") +
          "COALESCE(SUM(N), 0) AS N, COALESCE(SUM(ROUND(V, 2)), 0) AS I, CAST(0 AS NUMERIC(18,2)) AS O FROM (" +
          per_document + ") g" + (by_day ? " GROUP BY g.DIA" : "");
  add_params(s.params, period.params);
  return s;
}

// The sources' TIPO is one of the statement's own words, which equality
// compares without its padding: no TRIM is needed on every row.
Statement plain_totals_sql(const Step& step, const ReportPeriod& period, bool by_day = false) {
  Statement s;
  s.sql = std::string(by_day ? "SELECT CAST(s.DATA AS DATE) AS DIA, " : "SELECT ") +
          "COUNT(*) AS N, COALESCE(SUM(CASE WHEN s.TIPO = 'ENTRADA' THEN ROUND(s.VALOR, 2) ELSE 0 END), 0) "
          "AS I, COALESCE(SUM(CASE WHEN s.TIPO = 'SAIDA' THEN ROUND(s.VALOR, 2) ELSE 0 END), 0) AS O FROM (" +
          S(step.sql) + period.clause + ") s" + (by_day ? " GROUP BY CAST(s.DATA AS DATE)" : "");
  add_params(s.params, period.params);
  return s;
}

// The time of a source's `top`-th newest row (a document of a payment group
// gives at least one row, so its `top`-th newest document is early enough),
// read down the date's descending index: the page needs no row older than
// it, and every row of that time is kept, so ties are cut by the page alone.
Statement boundary_sql(const Step& step, const ReportPeriod& period, int64_t top) {
  Statement s;
  if (const PaymentGroup* g = step.group) {
    const std::string inner = g->inner_filter.empty() ? std::string() : " AND px." + S(g->inner_filter);
    s.sql = "SELECT FIRST 1 SKIP ? " + S(g->date_column) + " FROM " + S(g->table) + " d WHERE " + S(g->status) +
            period.clause + " AND EXISTS (SELECT 1 FROM " + S(g->payments) + " px WHERE px." + S(g->key) + " = d.ID" +
            inner + " AND UPPER(TRIM(px.METODO)) <> 'A_PRAZO') ORDER BY " + S(g->date_column) + " DESC";
  } else {
    s.sql = "SELECT FIRST 1 SKIP ? s.DATA FROM (" + S(step.sql) + period.clause + ") s ORDER BY s.DATA DESC";
  }
  s.params.emplace_back(top - 1);
  add_params(s.params, period.params);
  return s;
}

// The count and totals of every source per day, for the kept days.
db::DayStatement per_day_totals(const std::string& from, const std::string& to) {
  const json bounds = {{"dataInicio", from}, {"dataFim", to}};
  db::DayStatement out{"SELECT u.DIA, SUM(u.N), SUM(u.I), SUM(u.O) FROM (", {}};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    // Both bounds are ISO dates the caller made.
    const ReportPeriod period = parse_report_period(bounds, step.column).value_or(ReportPeriod{});
    const Statement t = step.group ? group_totals_sql(*step.group, period, true) : plain_totals_sql(step, period, true);
    out.sql += (i ? " UNION ALL " : "") + t.sql;
    out.params.insert(out.params.end(), t.params.begin(), t.params.end());
  }
  out.sql += ") u GROUP BY u.DIA";
  return out;
}

// The version of the figures above: another way of working them out gets
// another number, and the days kept the old way are not read for it.
const db::DayTotalsSpec& kept_totals() {
  static const db::DayTotalsSpec spec{"CAIXA", "1", 3, per_day_totals};
  return spec;
}

std::string timestamp_text(const db::Timestamp& t) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02u:%02u:%02u.%04u", t.year, unsigned{t.month}, unsigned{t.day},
                unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second}, t.frac10000);
  return out;
}

// The page's rows of every source, newest first, and the count and totals
// of the whole period: no statement sorts or lists the period's rows to
// keep a page of them.
db::ClientResult<void> read_page(db::Tx& tx, const json& payload, const common::ListPage& page, json& rows,
                                 std::vector<double>& totals) {
  Statement union_rows{"SELECT FIRST ? SKIP ? m.* FROM (", {db::Param{page.limit}, db::Param{page.offset}}};
  Statement sums{"SELECT COALESCE(SUM(t.N), 0), COALESCE(SUM(t.I), 0), COALESCE(SUM(t.O), 0) FROM (", {}};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    auto period = parse_report_period(payload, step.column);
    if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
    const Statement bound = boundary_sql(step, *period, page.offset + page.limit);
    auto b = tx.query(bound.sql, bound.params);
    if (!b) return std::unexpected(std::move(b.error()));
    // The boundary takes the place of the period's start, which it is
    // never before: the engine bounds an index range by one of two lower
    // limits only, and might keep the start's.
    ReportPeriod since = *period;
    if (!b->empty() && !b->front().empty())
      if (const auto* t = std::get_if<db::Timestamp>(&b->front()[0].value)) {
        json until = payload;
        until.erase("dataInicio");
        auto end = parse_report_period(until, step.column);
        if (!end) return std::unexpected(db::ClientError::other(std::move(end.error())));
        since.clause = " AND " + S(step.column) + " >= CAST(? AS TIMESTAMP)" + end->clause;
        since.params = {timestamp_text(*t)};
        since.params.insert(since.params.end(), end->params.begin(), end->params.end());
      }
    const std::string sql = step.group ? payment_group_sql(*step.group, since.clause) : S(step.sql) + since.clause;
    union_rows.sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) +
                      " AS FONTE, m.DATA, m.TIPO, m.ORIGEM, m.DOCUMENTO, m.METODO, m.VALOR FROM (" + sql + ") m";
    add_params(union_rows.params, since.params);
    const Statement t = step.group ? group_totals_sql(*step.group, *period) : plain_totals_sql(step, *period);
    sums.sql += (i ? " UNION ALL " : "") + t.sql;
    sums.params.insert(sums.params.end(), t.params.begin(), t.params.end());
  }
  union_rows.sql += ") m ORDER BY m.DATA DESC, m.FONTE, m.DOCUMENTO, m.METODO";
  sums.sql += ") t";
  auto got = tx.query(union_rows.sql, union_rows.params);
  if (!got) return std::unexpected(std::move(got.error()));
  for (auto& row : *got) {
    rows.push_back(db::row_to_json_ms(std::move(row)));
    tidy(rows.back());
  }
  // A period from a first day on reads the closed days' figures kept.
  if (const std::string start = text_arg(payload, "dataInicio"); !start.empty()) {
    auto kept = db::kept_day_figures(tx, kept_totals(), start, text_arg(payload, "dataFim"));
    if (!kept) return std::unexpected(std::move(kept.error()));
    totals = std::move(*kept);
    return {};
  }
  auto summed = tx.query(sums.sql, sums.params);
  if (!summed) return std::unexpected(std::move(summed.error()));
  totals.assign(3, 0.0);
  if (!summed->empty())
    for (size_t i = 0; i < 3 && i < summed->front().size(); ++i) {
      const db::Value& v = summed->front()[i].value;
      if (const auto* d = std::get_if<double>(&v)) totals[i] = *d;
      else if (const auto* n = std::get_if<int64_t>(&v)) totals[i] = static_cast<double>(*n);
    }
  return {};
}

// A page of the movements with the count and the totals of the whole
// period, summed by the database (each movement rounded to the cent first,
// as the whole list rounds it) in the snapshot the page is read in.
std::expected<json, std::string> cash_movements_page(const db::DbPool& pool, const json& payload,
                                                     const common::ListPage& page) {
  json rows = json::array();
  std::vector<double> totals;
  auto r = db::with_transaction(pool, db::kDayTotalsTx,
                                [&](db::Tx& tx) { return read_page(tx, payload, page, rows, totals); });
  // A bad period fails as the whole list's does.
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  const auto amount = [&](size_t i) { return i < totals.size() ? totals[i] : 0.0; };
  const auto total = static_cast<int64_t>(amount(0));
  const double in = cents(amount(1)), out = cents(amount(2));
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

/*
 * Works out what a cash session took per payment method and what its drawer should hold, and
 * answers the summary, history and closing-details requests from that. Each reader first loads the
 * session row, whose opening and closing times form the window for payments that carry no session
 * id. totals_on then adds up sale and service-order payments, and movement_sums adds withdrawals,
 * deposits and receipts. These helpers take either a connection or a transaction, so a closing can
 * run the same summary while it holds the session row locked. Per-method totals are rounded to
 * cents at each addition.
 */
#include "sales/cash_summary.hpp"

#include <cmath>
#include <ctime>
#include <optional>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "sales/sale_queries.hpp"

namespace qv::sales {

namespace {

using common::json_value_as_f64;

// The change rule: a sale's change is all its payments minus what it costs,
// when positive; its cash line counts the cash minus that change, never below
// zero, and every other method counts in full.
constexpr std::string_view kSaleTotalsUnfiltered =
    "SELECT pay.METODO,\n"
    "CASE WHEN UPPER(TRIM(pay.METODO)) = 'DINHEIRO' THEN\n"
    "CASE WHEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) > "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0))\n"
    "THEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) - "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0)) ELSE 0 END > 0\n"
    "THEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) > "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0))\n"
    "THEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) - "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0)) ELSE 0 END ELSE 0 END\n"
    "ELSE pay.VALOR END AS TOTAL\n"
    "FROM VENDAS d\n"
    "JOIN (\n"
    "SELECT ID_VENDA, UPPER(TRIM(METODO)) AS METODO, CAST(NULL AS INTEGER) AS ID_SESSAO, CAST(NULL AS TIMESTAMP) AS "
    "DATA_HORA, SUM(VALOR) AS VALOR\n"
    "FROM VENDAS_PAGAMENTOS\n"
    "GROUP BY ID_VENDA, UPPER(TRIM(METODO))\n"
    ") pay ON pay.ID_VENDA = d.ID\n"
    "WHERE d.STATUS = 'CONCLUIDA' AND (d.ID_SESSAO = ? OR (d.ID_SESSAO IS NULL AND d.DATA_VENDA BETWEEN ? AND ?))";

// The same figures with the session filter inside the grouped payments: the
// server groups only this session's payments instead of the whole table on
// every summary (and every counted closing). The "+ 0" keeps the optimizer
// from starting at the payments: on a database whose indexes were made empty
// (every new one) their statistics say nothing, and it would read the whole
// payments table and look each sale up.
constexpr std::string_view kSaleTotals =
    "SELECT pay.METODO,\n"
    "CASE WHEN UPPER(TRIM(pay.METODO)) = 'DINHEIRO' THEN\n"
    "CASE WHEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) > "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0))\n"
    "THEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) - "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0)) ELSE 0 END > 0\n"
    "THEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) > "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0))\n"
    "THEN (SELECT SUM(px.VALOR) FROM VENDAS_PAGAMENTOS px WHERE px.ID_VENDA = d.ID) - "
    "(COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0)) ELSE 0 END ELSE 0 END\n"
    "ELSE pay.VALOR END AS TOTAL\n"
    "FROM VENDAS d\n"
    "JOIN (\n"
    "SELECT p.ID_VENDA, UPPER(TRIM(p.METODO)) AS METODO, SUM(p.VALOR) AS VALOR\n"
    "FROM VENDAS s\n"
    "JOIN VENDAS_PAGAMENTOS p ON p.ID_VENDA = s.ID + 0\n"
    "WHERE s.STATUS = 'CONCLUIDA' AND (s.ID_SESSAO = ? OR (s.ID_SESSAO IS NULL AND s.DATA_VENDA BETWEEN ? AND ?))\n"
    "GROUP BY p.ID_VENDA, UPPER(TRIM(p.METODO))\n"
    ") pay ON pay.ID_VENDA = d.ID";

// The change rule again for service orders, whose cost here has no discount to take off. The
// session filter sits on the payment and not on the order, because an order may be paid over
// several sessions. A payment without a session id is placed by its own time, or by the order's
// exit date when it has none, and in that second case the order must also have a finished or
// delivered status. The nested REPLACE turns both cases of the accented letter into a plain A, so
// the two longer statuses match with or without the accent.
constexpr std::string_view kServiceOrderTotals =
    "SELECT pay.METODO,\n"
    "CASE WHEN pay.METODO = 'DINHEIRO' THEN\n"
    "CASE WHEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM ORDENS_SERVICO_PAGAMENTOS px WHERE px.ID_OS = d.ID) "
    "> COALESCE(d.VALOR_TOTAL,0)\n"
    "THEN (SELECT SUM(px.VALOR) FROM ORDENS_SERVICO_PAGAMENTOS px WHERE px.ID_OS = d.ID) - COALESCE(d.VALOR_TOTAL,0) "
    "ELSE 0 END > 0\n"
    "THEN pay.VALOR - CASE WHEN (SELECT SUM(px.VALOR) FROM ORDENS_SERVICO_PAGAMENTOS px WHERE px.ID_OS = d.ID) > "
    "COALESCE(d.VALOR_TOTAL,0)\n"
    "THEN (SELECT SUM(px.VALOR) FROM ORDENS_SERVICO_PAGAMENTOS px WHERE px.ID_OS = d.ID) - COALESCE(d.VALOR_TOTAL,0) "
    "ELSE 0 END ELSE 0 END\n"
    "ELSE pay.VALOR END AS TOTAL\n"
    "FROM ORDENS_SERVICO d\n"
    "JOIN (\n"
    "SELECT p.ID_OS, UPPER(TRIM(p.METODO)) AS METODO, SUM(p.VALOR) AS VALOR\n"
    "FROM ORDENS_SERVICO_PAGAMENTOS p\n"
    "JOIN ORDENS_SERVICO d2 ON d2.ID = p.ID_OS\n"
    "WHERE UPPER(TRIM(COALESCE(d2.STATUS, ''))) <> 'CANCELADA'\n"
    "AND (p.ID_SESSAO = ? OR (p.ID_SESSAO IS NULL AND COALESCE(p.DATA_HORA, d2.DATA_SAIDA) BETWEEN ? AND ? AND "
    "(p.DATA_HORA IS NOT NULL OR (UPPER(TRIM(d2.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR "
    "(REPLACE(REPLACE(UPPER(TRIM(d2.STATUS)), 'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM "
    "REPARO') AND d2.DATA_SAIDA IS NOT NULL)))))\n"
    "GROUP BY p.ID_OS, UPPER(TRIM(p.METODO))\n"
    ") pay ON pay.ID_OS = d.ID";

// METODO is in the grouping for the receipts' sake; withdrawals and deposits may therefore come
// back as several rows per TIPO, which movement_sums adds together.
constexpr std::string_view kMovementTotals =
    "SELECT TIPO, METODO, SUM(VALOR) as TOTAL_MOV FROM CAIXA_MOVIMENTACOES WHERE ID_SESSAO = ? GROUP BY TIPO, METODO";

// The closing in cash_session.cpp holds the same words in a constant of its own; change both
// together, or a counted closing and its summary answer differently for an unknown session.
constexpr std::string_view kSessionNotFound = "Sessão de caixa não encontrada.";

// A JSON string is taken as it is, without quotes; a value with no text form becomes empty text,
// so callers need not test for it.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return common::json_value_as_text(v).value_or(std::string());
}

// Trimming lets text padded by the database still equal names such as SANGRIA, and keeps one
// method from splitting into two totals.
std::string trimmed_text(const json& v) { return std::string(common::trim_unicode_ws(text_of(v))); }

// JSON has no NaN or infinity, so such a figure becomes an explicit null in the reply.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Local time and not UTC, since it closes a window compared with the timestamps stored in the
// database. The text has the shape normalize_timestamp_text produces, without a fraction.
std::string local_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The window of a session row: from its opening to its closing, or to now
// while it is open.
std::pair<std::string, std::string> session_window(const json& row) {
  std::string start = normalize_timestamp_text(text_of(row.value("DATA_ABERTURA", json())));
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function. A missing column and a null one both mean that the session is still open.
  const json& closed = row.contains("DATA_FECHAMENTO") ? row["DATA_FECHAMENTO"] : json();
  std::string end = closed.is_null() ? local_now_text() : normalize_timestamp_text(text_of(closed));
  return {std::move(start), std::move(end)};
}

// The readers below run on a connection or inside a caller's transaction
// (a closing that holds the session row): `Db` is either.
template <class Db>
db::ClientResult<void> add_totals_of(Db& c, std::string_view sql, int32_t session_id,
                                     std::string_view start, std::string_view end, MethodTotals& totals) {
  // The order is fixed by the statements: session id, window start, window end. Any sales_sql
  // passed in must have exactly these three placeholders in this order.
  const db::Param p[] = {int64_t{session_id}, std::string(start), std::string(end)};
  auto rows = c.query(sql, p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    json r = db::row_to_json_ms(std::move(row));
    // The statements give one row per sale or order and method, so the sum per method is made
    // here. Two sales paid with 10.00 and 5.50 in PIX arrive as two rows and leave one PIX entry
    // of 15.50.
    add_cents(totals, trimmed_text(r["METODO"]), json_value_as_f64(r["TOTAL"]));
  }
  return {};
}

// Sales and service orders add into the same entries: 50.00 in PIX from sales and 30.00 from
// orders give PIX 80.00. If either statement fails, the partial totals are dropped and the error
// is returned, so a caller never takes half a sum for the whole.
template <class Db>
db::ClientResult<MethodTotals> totals_on(Db& c, std::string_view sales_sql, bool with_service_orders,
                                         int32_t session_id, std::string_view start, std::string_view end) {
  MethodTotals totals;
  if (auto s = add_totals_of(c, sales_sql, session_id, start, end, totals); !s) return std::unexpected(s.error());
  if (with_service_orders)
    if (auto s = add_totals_of(c, kServiceOrderTotals, session_id, start, end, totals); !s)
      return std::unexpected(s.error());
  return totals;
}

// For callers without a connection: borrows one from the pool for both statements and turns a
// database error into message text.
std::expected<MethodTotals, std::string> run_totals(const db::DbPool& pool, std::string_view sales_sql,
                                                    bool with_service_orders, int32_t session_id,
                                                    std::string_view start, std::string_view end) {
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return totals_on(c, sales_sql, with_service_orders, session_id, start, end);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// Both amounts are held unsigned, as the cash movements write them; summary_on gives the
// withdrawals their minus sign.
struct MovementSums {
  double withdrawals = 0.0;
  double deposits = 0.0;
};

// Withdrawals and deposits as plain sums; receipts in cents into `receipts`.
template <class Db>
db::ClientResult<MovementSums> movement_sums(Db& c, int32_t session_id, MethodTotals& receipts) {
  const db::Param p[] = {int64_t{session_id}};
  auto rows = c.query(kMovementTotals, p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  MovementSums sums;
  // A TIPO other than these three is left out of the sums. Receipts are kept per method because
  // they can be paid by card or PIX, while withdrawals and deposits touch the drawer alone and
  // need no method.
  for (auto& row : *rows) {
    json r = db::row_to_json_ms(std::move(row));
    const std::string tipo = trimmed_text(r["TIPO"]);
    const double v = json_value_as_f64(r["TOTAL_MOV"]);
    if (tipo == "SANGRIA")
      sums.withdrawals += v;
    else if (tipo == "SUPRIMENTO")
      sums.deposits += v;
    else if (tipo == "RECEBIMENTO")
      add_cents(receipts, trimmed_text(r["METODO"]), v);
  }
  return sums;
}

// Adds in cents so that many small amounts do not build up a binary fraction error; empty totals
// give 0.
double sum_in_cents(const MethodTotals& totals) {
  double sum = 0.0;
  for (const auto& [method, v] : totals) sum = add_in_cents(sum, v);
  return sum;
}

// The session row has to be read first, since the window of the other statements comes from it. An
// unknown session is a validation error and not a summary of zeros, so a counted closing stops on
// it too.
template <class Db>
db::ClientResult<json> summary_on(Db& c, int32_t session_id) {
  const db::Param key[] = {int64_t{session_id}};
  auto rows = c.query("SELECT VALOR_ABERTURA, DATA_ABERTURA, DATA_FECHAMENTO FROM CAIXA_SESSOES WHERE ID = ?", key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::unexpected(db::sale_validation_error(kSessionNotFound));
  json session = db::row_to_json_ms(std::move(rows->front()));
  const double opening = json_value_as_f64(session["VALOR_ABERTURA"]);
  const auto [start, end] = session_window(session);
  auto payments = totals_on(c, kSaleTotals, true, session_id, start, end);
  if (!payments) return std::unexpected(std::move(payments.error()));
  MethodTotals receipts;
  auto sums = movement_sums(c, session_id, receipts);
  if (!sums) return std::unexpected(std::move(sums.error()));

  // Different spellings of one method meet here under one key: DEBITO with 5.00 and CARTAO_DEBITO
  // with 20.00 give debito 25.00. A method outside the five keys read below has no member of its
  // own in the reply, yet still counts in totalVendas or totalRecebimentos, which are summed from
  // the maps before this folding.
  MethodTotals by_key;
  for (const MethodTotals* m : {&*payments, &receipts})
    for (const auto& [method, v] : *m) add_cents(by_key, cash_method_key(method), v);
  // A method nobody used is reported as 0, not left out.
  auto key_total = [&](std::string_view k) {
    auto it = by_key.find(k);
    return it == by_key.end() ? 0.0 : it->second;
  };
  const double cash = key_total("dinheiro");
  // The member names are a contract with count_lines in cash_session.cpp, which takes a missing
  // member as an expected 0. Cash is compared with totalEsperadoEmCaixa and not with dinheiro,
  // since the drawer also holds the opening amount and the movements: 100.00 at opening, 250.50 in
  // cash, 50.00 deposited and 80.00 withdrawn give 320.50. Cash already has the change taken off
  // by the statements.
  json resumo = {
      {"valorAbertura", finite_or_null(opening)},
      {"dinheiro", finite_or_null(cash)},
      {"pix", finite_or_null(key_total("pix"))},
      {"debito", finite_or_null(key_total("debito"))},
      {"credito", finite_or_null(key_total("credito"))},
      {"aPrazo", finite_or_null(key_total("aPrazo"))},
      {"totalVendas", finite_or_null(sum_in_cents(*payments))},
      {"totalRecebimentos", finite_or_null(sum_in_cents(receipts))},
      {"totalEsperadoEmCaixa", finite_or_null(round_cents(opening + cash + sums->deposits - sums->withdrawals))},
      {"totalSangria", finite_or_null(sums->withdrawals)},
      {"totalSuprimento", finite_or_null(sums->deposits)},
  };
  return json{{"success", true}, {"resumo", std::move(resumo)}};
}

}  // namespace

double round_cents(double v) { return std::round(v * 100.0) / 100.0; }

// Each side is rounded before the addition, so the sum is one of whole numbers: 0.1 and 0.2 become
// 10 and 20 and give exactly 30 cents. Two amounts of 0.004 therefore add up to 0.00, not 0.01.
double add_in_cents(double a, double b) { return (std::round(a * 100.0) + std::round(b * 100.0)) / 100.0; }

// A new method starts at zero and goes through the same addition, so its first amount is rounded
// as well. The method text is the key exactly as given; trimming and folding of spellings are left
// to the caller.
void add_cents(MethodTotals& totals, std::string_view method, double amount) {
  auto it = totals.find(method);
  if (it == totals.end()) it = totals.emplace(std::string(method), 0.0).first;
  it->second = add_in_cents(it->second, amount);
}

// The known names are compared in capitals, as the sales and service-order statements deliver
// them. Anything else falls through to lower case, so "Pix" still ends as "pix" and an unknown
// method keeps a stable key of its own.
std::string cash_method_key(std::string_view method) {
  const std::string_view m = common::trim_unicode_ws(method);
  if (m == "DINHEIRO") return "dinheiro";
  if (m == "PIX") return "pix";
  if (m == "DEBITO" || m == "CARTAO_DEBITO") return "debito";
  if (m == "CREDITO" || m == "CARTAO_CREDITO") return "credito";
  if (m == "APRAZO" || m == "A_PRAZO") return "aPrazo";
  return common::to_lower_unicode(method);
}

// Brings a timestamp in ISO form to the plain form bound to the statements: a time part of
// "T08:15:30.123456-03:00" becomes " 08:15:30.1234". The zone is cut off and not applied, so the
// clock time stays as written. Empty text stays empty.
std::string normalize_timestamp_text(std::string_view text) {
  std::string s(common::trim_unicode_ws(text));
  if (s.empty()) return s;
  for (char& c : s)
    if (c == 'T') c = ' ';
  while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  if (s.size() > 10) {
    // The search starts after the ten characters of the day, whose own hyphens would otherwise be
    // taken for a zone offset.
    const size_t zone = s.find_first_of("+-", 10);
    if (zone != std::string::npos) s.resize(zone);
  }
  // Firebird timestamps hold four fraction digits, so longer ones are cut, not rounded. This has
  // to follow the removal of the zone: with ".12-03:00" the four characters taken would otherwise
  // be "12-0". A dot with nothing after it disappears.
  if (const size_t dot = s.find('.'); dot != std::string::npos) {
    std::string fraction = s.substr(dot + 1, 4);
    s.resize(dot);
    if (!fraction.empty()) s += "." + fraction;
  }
  return s;
}

// The rows follow the map's order, and empty totals give an empty array rather than null.
json method_total_rows(const MethodTotals& totals) {
  json rows = json::array();
  for (const auto& [method, total] : totals) rows.push_back(json{{"METODO", method}, {"TOTAL", finite_or_null(total)}});
  return rows;
}

// Accepts an object with sessionId or the bare id as the whole payload. An object without the
// member passes null on to parse_id, which also supplies the text of a failure.
std::expected<int32_t, std::string> session_id_arg(const json& payload) {
  const json& v = payload.is_object() ? (payload.contains("sessionId") ? payload["sessionId"] : json()) : payload;
  auto id = db::parse_id(v);
  if (!id) return std::unexpected(id.error().text());
  return *id;
}

// Sales and service orders together, without the receipts. The window matters just for payments or
// sales that carry no session id; the others are chosen by the id whatever their time.
std::expected<MethodTotals, std::string> session_payment_totals(const db::DbPool& pool, int32_t session_id,
                                                                std::string_view window_start,
                                                                std::string_view window_end) {
  return run_totals(pool, kSaleTotals, true, session_id, window_start, window_end);
}

// Unfiltered refers to the inner grouping, which runs over the whole payments table; the outer
// condition still limits the result to this session. The placeholders match those of the filtered
// statement, so both run through the same code.
std::expected<MethodTotals, std::string> session_sale_totals_unfiltered(const db::DbPool& pool, int32_t session_id,
                                                                        std::string_view window_start,
                                                                        std::string_view window_end) {
  return run_totals(pool, kSaleTotalsUnfiltered, false, session_id, window_start, window_end);
}

// Sales alone, so the result can be set beside session_sale_totals_unfiltered, which leaves
// service orders out as well.
std::expected<MethodTotals, std::string> session_sale_totals(const db::DbPool& pool, int32_t session_id,
                                                             std::string_view window_start,
                                                             std::string_view window_end) {
  return run_totals(pool, kSaleTotals, false, session_id, window_start, window_end);
}

std::expected<json, std::string> cash_session_summary(const db::DbPool& pool, const json& payload) {
  auto id = session_id_arg(payload);
  if (!id) return std::unexpected(std::move(id.error()));
  // One connection for the four statements: the cashier waits on this call.
  auto done = db::with_connection(pool, [&](db::Connection& c) { return summary_on(c, *id); });
  if (!done) return std::unexpected(db::db_error_message(done.error()));
  return std::move(*done);
}

// Runs in the caller's transaction, so it sees that transaction's view of the data and relies on
// the caller to hold the session row lock. The error stays a database error and is not turned into
// text, so the caller's retrying transaction can still tell what kind it is.
db::ClientResult<json> cash_session_summary_in(db::Tx& tx, int32_t session_id) { return summary_on(tx, session_id); }

std::expected<json, std::string> cash_session_history(const db::DbPool& pool, const json& payload) {
  // A payload that is no object, or lacks the member, gives empty text and thus an open side of
  // the period.
  auto member = [&](const char* name) {
    if (!payload.is_object() || !payload.contains(name)) return std::string();
    return std::string(common::trim_unicode_ws(common::json_value_as_text(payload[name]).value_or(std::string())));
  };
  // As the sales of a period: a side left empty is open, a bound that is no
  // day is refused in words rather than with the server's conversion error.
  std::string start = member("dataInicio"), end = member("dataFim");
  if (start.empty()) start = std::string(kPeriodEarliest);
  if (end.empty()) end = std::string(kPeriodLatest);
  // Checked after the defaults are filled in and before the time is appended, so the test sees the
  // bounds as they were typed.
  if (!is_period_bound(start) || !is_period_bound(end)) return std::unexpected(std::string(kInvalidPeriod));
  // Ten characters are a day without a time, which the server would read as its midnight, losing
  // the sessions closed during that last day. A bound with its own time is kept.
  if (end.size() == 10) end += " 23:59:59";
  const db::Param p[] = {start, end};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    // The left join keeps a session in the list when its closing user is no longer found; the name
    // is then null.
    return c.query(
        "SELECT cs.ID, cs.DATA_ABERTURA, cs.DATA_FECHAMENTO, cs.VALOR_FECHAMENTO_INFORMADO, u.NOME AS NOME_USUARIO "
        "FROM CAIXA_SESSOES cs LEFT JOIN USUARIOS u ON cs.ID_USUARIO_FECHAMENTO = u.ID WHERE cs.STATUS = 'FECHADO' "
        "AND cs.DATA_FECHAMENTO BETWEEN ? AND ? ORDER BY cs.DATA_FECHAMENTO DESC",
        p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
}

// The status is not checked, so an open session is answered too, with its window running up to
// now. Unlike the summary, methods keep their own text: DEBITO and CARTAO_DEBITO stay separate
// rows.
std::expected<json, std::string> cash_closure_details(const db::DbPool& pool, const json& payload) {
  auto id = session_id_arg(payload);
  if (!id) return std::unexpected(std::move(id.error()));
  const db::Param key[] = {int64_t{*id}};
  // Still empty after a successful read means that the session does not exist; the callback
  // returns success in that case and the test after it makes the error.
  std::optional<json> row;
  MethodTotals payments;
  MovementSums sums;
  auto done = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto rows = c.query(
        "SELECT cs.*, u.NOME AS NOME_USUARIO_ABERTURA, uf.NOME AS NOME_USUARIO_FECHAMENTO FROM CAIXA_SESSOES cs "
        "LEFT JOIN USUARIOS u ON cs.ID_USUARIO_ABERTURA = u.ID LEFT JOIN USUARIOS uf ON cs.ID_USUARIO_FECHAMENTO = "
        "uf.ID WHERE cs.ID = ?",
        key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return {};
    row = db::row_to_json_ms(std::move(rows->front()));
    const auto [start, end] = session_window(*row);
    auto totals = totals_on(c, kSaleTotals, true, *id, start, end);
    if (!totals) return std::unexpected(std::move(totals.error()));
    // This assignment replaces the whole map, so it must come before movement_sums adds the
    // receipts to it.
    payments = std::move(*totals);
    // Receipts join the payments under their own method text here.
    auto moved = movement_sums(c, *id, payments);
    if (!moved) return std::unexpected(std::move(moved.error()));
    sums = *moved;
    return {};
  });
  if (!done) return std::unexpected(db::db_error_message(done.error()));
  if (!row) return std::unexpected(std::string(kSessionNotFound));

  // A database from before the per-method count has no such table: no count.
  json count = json::array();
  // A separate call, so that a failure of this statement cannot take the figures already read down
  // with it.
  auto counted = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT METODO, VALOR_ESPERADO, VALOR_INFORMADO, DIFERENCA, MODO_CEGO FROM CAIXA_FECH_CONF WHERE ID_SESSAO = ? "
        "ORDER BY ID ASC",
        key);
  });
  // Any failure here, not just a missing table, leaves the count as an empty array.
  if (counted) count = db::rows_to_json(std::move(*counted), db::DateStyle::Noon);

  // The row is moved out here, which is possible because its window was already read from it
  // above.
  json resumo = {
      {"sessao", std::move(*row)},
      {"pagamentos", method_total_rows(payments)},
      {"totalSangria", finite_or_null(sums.withdrawals)},
      {"totalSuprimento", finite_or_null(sums.deposits)},
      {"conferencia", std::move(count)},
  };
  return json{{"success", true}, {"resumo", std::move(resumo)}};
}

}  // namespace qv::sales

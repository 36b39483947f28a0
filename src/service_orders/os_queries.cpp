/*
 * Builds the SELECT statements behind the service-order lists, totals, dashboard and single-order
 * reads, and returns their rows as JSON. Filters are appended to the SQL as "?" marks while their
 * values go into a vector in the same order, since binding is by position. Most reads go through
 * query_json_rows, one call per statement, and the functions that can fail hand its error text
 * back unchanged. The paged open list runs its own snapshot transaction instead, so that the page
 * and its total agree. Payload members are read with the tolerant readers, so a missing filter
 * arrives as an empty text and is left out. The functions share no mutable state.
 */
#include "service_orders/os_queries.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog_payload.hpp"
#include "common/list_page.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_schema.hpp"
#include "service_orders/os_status.hpp"
#include "service_orders/os_vehicles.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kDateOrder = "A data inicial deve ser anterior ou igual à data final.";
constexpr std::string_view kPdvBadId = "Informe um número de OS válido.";

// A term of ASCII digits only whose value fits a Firebird INTEGER.
std::optional<int64_t> numeric_term(std::string_view term) {
  if (term.empty()) return std::nullopt;
  int64_t v = 0;
  bool too_big = false;  // leading zeros add nothing: only the value counts
  for (char ch : term) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (!too_big) v = v * 10 + (ch - '0');
    // The limit is one past the largest INTEGER: "2147483647" is a number, "2147483648" is not and
    // is searched as text only. Once over it, v stops growing, so a long run of digits cannot
    // overflow 64 bits, while the loop still looks for a later non-digit.
    if (v >= 2147483648LL) too_big = true;
  }
  if (too_big) return std::nullopt;
  return v;
}

// Falls back to the general pattern when nothing of the term is left after normalising. A bare
// "%%" would match every order, because the plate column is coalesced to '', and would cancel the
// rest of the search.
std::string plate_pattern(std::string_view term, const std::string& general) {
  const std::string plate = normalize_plate(term);
  return plate.empty() ? general : "%" + plate + "%";
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// The search patterns are cast to a long text: Firebird would otherwise give
// each "?" the length of the column it is compared with, and a term longer
// than a plate (10) or a chassis (30) would fail the whole list with a
// truncation error.
std::expected<json, std::string> list_open_orders(const db::DbPool& pool, const json& payload) {
  // The column list stays apart from the filter because the plain list, the page with its window
  // count and the separate count each put a different head before the same FROM and WHERE.
  constexpr std::string_view kColumns =
      "os.ID,os.ID_AGENDAMENTO,os.DATA_ENTRADA,os.EQUIPAMENTO,os.TIPO_OBJETO,os.PLACA,os.MARCA,os.MODELO,"
      "os.KM_ENTRADA,os.PREVISAO_ENTREGA,os.VALOR_TOTAL,os.STATUS,COALESCE(c.NOME, 'Cliente não identificado') AS "
      "NOME_CLIENTE,c.CONTATO AS TELEFONE,u.NOME AS NOME_TECNICO";
  // Holds only FROM and WHERE. Each condition added below must push its values in the order of its
  // marks, as both the list and the count reuse this text with params. The condition that is true
  // for all rows changes nothing.
  std::string sql =
      " FROM ORDENS_SERVICO os LEFT JOIN CLIENTES c ON os.ID_CLIENTE=c.ID LEFT JOIN USUARIOS u ON u.ID=os.ID_TECNICO "
      "WHERE 1=1 AND " +
      std::string(kOpenOrderCondition);
  std::vector<db::Param> params;
  const std::string term = trimmed_member(payload, "searchTerm");
  if (!term.empty()) {
    const std::string general = "%" + common::to_upper_unicode(term) + "%";
    // A term that fits an INTEGER is also compared with the two number columns. The text
    // conditions stay in place, so "1199" finds order 1199 as well as a contact or serial number
    // containing 1199.
    if (auto n = numeric_term(term)) {
      sql +=
          " AND (os.ID=? OR os.ID_AGENDAMENTO=? OR UPPER(c.NOME) LIKE CAST(? AS VARCHAR(8191)) OR c.CONTATO LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(os.MODELO,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.NUMERO_SERIE,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(os.PLACA,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.CHASSI,'')) LIKE CAST(? AS VARCHAR(8191)))";
      params.emplace_back(*n);
      params.emplace_back(*n);
    } else {
      sql +=
          " AND (UPPER(c.NOME) LIKE CAST(? AS VARCHAR(8191)) OR c.CONTATO LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.MODELO,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(os.NUMERO_SERIE,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.PLACA,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
          "UPPER(COALESCE(os.CHASSI,'')) LIKE CAST(? AS VARCHAR(8191)))";
    }
    // Both branches end in the same six text marks: name, contact, model and serial number take
    // the general pattern, then the plate takes its own, then the chassis takes the general one. A
    // numeric term has its two numbers in front, eight values in all.
    for (int i = 0; i < 4; ++i) params.emplace_back(general);
    params.emplace_back(plate_pattern(term, general));
    params.emplace_back(general);
  }
  const std::string from = json_text_or_empty(member(payload, "dataInicio"));
  const std::string to = json_text_or_empty(member(payload, "dataFim"));
  // The entry-date filter needs both ends; one alone is ignored.
  if (!from.empty() && !to.empty()) {
    sql += " AND os.DATA_ENTRADA BETWEEN ? AND ?";
    params.emplace_back(from);
    // The end date is widened to the last second of its day, so "2024-05-10" becomes "2024-05-10
    // 23:59:59" and orders entered during that day stay in the list.
    params.emplace_back(to + " 23:59:59");
  }
  // Entries that are not text or are blank are skipped. When none is left no condition is added,
  // because "IN ()" is not valid SQL; the list then covers all open orders.
  if (const json& statuses = member(payload, "statuses"); statuses.is_array()) {
    std::vector<std::string> folded;
    for (const auto& s : statuses) {
      if (!s.is_string()) continue;
      std::string f = common::to_upper_unicode(common::trim_unicode_ws(s.get_ref<const std::string&>()));
      // The same folding as the SQL below applies to the column, so that both sides compare
      // without Ç and Ã: "Peças" becomes "PECAS". The SQL replaces the small letters too, so the
      // match does not depend on UPPER converting them.
      f = replace_all(replace_all(std::move(f), "Ç", "C"), "Ã", "A");
      if (!f.empty()) folded.push_back(std::move(f));
    }
    if (!folded.empty()) {
      sql += " AND REPLACE(REPLACE(REPLACE(REPLACE(UPPER(TRIM(os.STATUS)),'ç','C'),'Ç','C'),'ã','A'),'Ã','A') IN (" +
             sql_placeholders(folded.size()) + ")";
      for (auto& f : folded) params.emplace_back(std::move(f));
    }
  }
  // Without a page in the payload the reply is the bare array of all matching orders, not the page
  // reply built at the end.
  const auto page = common::list_page_of(payload);
  if (!page) return query_json_rows(pool, "SELECT " + std::string(kColumns) + sql + " ORDER BY os.ID DESC", params);
  // One page, newest order first, with the count of the whole filter: the
  // count rides on the page's rows as a window over the filter, so that the
  // orders are read once; only a page past the end asks for it on its own,
  // as does a page after an order (its window holds only the rows below it).
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  // FIRST and SKIP stand before the filter in the text, so limit and offset lead the values, the
  // filter follows and the cursor id comes last. params itself stays untouched for the separate
  // count, which has neither page marks nor cursor.
  std::vector<db::Param> page_params{db::Param{page->limit}, db::Param{page->offset}};
  page_params.insert(page_params.end(), params.begin(), params.end());
  const std::string below = page->after ? " AND os.ID < ?" : "";
  if (page->after) page_params.emplace_back(static_cast<int64_t>(*page->after));
  json rows = json::array();
  int64_t total = 0;
  // Both statements see the same snapshot, so an order closed between them cannot make the total
  // disagree with the rows. The results leave the lambda through rows and total.
  auto r = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<void> {
    auto got = tx.query("SELECT FIRST ? SKIP ? " + std::string(kColumns) + ", COUNT(*) OVER () AS QV_TOTAL" + sql +
                            below + " ORDER BY os.ID DESC",
                        page_params);
    if (!got) return std::unexpected(std::move(got.error()));
    // The window count is the last column and has the same value on each row, so the first row is
    // enough. It must be read before the loop below removes that column, which keeps QV_TOTAL out
    // of the reply.
    if (!got->empty() && !got->front().empty())
      if (const auto* n = std::get_if<int64_t>(&got->front().back().value)) total = *n;
    for (auto& row : *got)
      if (!row.empty()) row.pop_back();
    rows = db::rows_to_json(std::move(*got), db::DateStyle::Noon);
    // An empty first page without a cursor means that nothing matches, so 0 stands. With 45
    // matches, offset 60 returns no row and the count below supplies 45; with a cursor that leaves
    // 20 rows below it, the window says 20 and is replaced by 45.
    if ((!rows.empty() || page->offset == 0) && !page->after) return {};
    auto count = tx.query("SELECT COUNT(*)" + sql, params);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!count->empty() && !count->front().empty())
      if (const auto* n = std::get_if<int64_t>(&count->front()[0].value)) total = *n;
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return common::list_page_reply(std::move(rows), total, *page);
}

// Takes an object with a term and dates, or a bare value used as the term. With no filter at all
// it returns at most 30 orders; with one it returns every match. Unlike the open list, it accepts
// a start or an end date alone.
std::expected<json, std::string> list_finalized_orders(const db::DbPool& pool, const json& payload) {
  std::string term, from, to;
  if (payload.is_object()) {
    term = trimmed_member(payload, "searchTerm");
    from = json_text_or_empty(member(payload, "dataInicio"));
    to = json_text_or_empty(member(payload, "dataFim"));
  } else {
    term = std::string(common::trim_unicode_ws(json_text_or_empty(payload)));
  }
  // The dates are compared as texts, which gives calendar order for the year-month-day form.
  if (!from.empty() && !to.empty() && from > to) return std::unexpected(std::string(kDateOrder));
  // Comes before the statements below, which read vehicle columns such as PLACA and CHASSI. A
  // failure ends the call with its message.
  if (auto r = ensure_os_vehicle_schema(pool); !r) return std::unexpected(std::move(r.error()));
  const bool unfiltered = term.empty() && from.empty() && to.empty();
  // Three groups count as finished: the four closing statuses with or without an exit date, the
  // two "ENTREGUE, ..." statuses only with one, and any order with a zero or null total that has
  // one. The outer parentheses hold the ORs together, so that the conditions appended with AND
  // restrict all three groups.
  std::string sql = std::string("SELECT ") + (unfiltered ? "FIRST ? " : "") +
                    "os.ID,os.DATA_SAIDA AS DATA_FINALIZACAO,os.STATUS,c.NOME AS CLIENTE,c.CONTATO AS TELEFONE,"
                    "os.EQUIPAMENTO,os.TIPO_OBJETO,os.PLACA,os.MARCA,os.MODELO,u.NOME AS TECNICO,os.VALOR_TOTAL FROM "
                    "ORDENS_SERVICO os LEFT JOIN CLIENTES c ON c.ID=os.ID_CLIENTE LEFT JOIN USUARIOS u ON "
                    "u.ID=os.ID_TECNICO WHERE ((UPPER(TRIM(os.STATUS)) IN ('FINALIZADA','ENTREGUE','CANCELADA',"
                    "'ABANDONO') OR (REPLACE(REPLACE(UPPER(TRIM(os.STATUS)),'ã','A'),'Ã','A') IN ('ENTREGUE, NAO "
                    "APROV.','ENTREGUE, SEM REPARO') AND os.DATA_SAIDA IS NOT NULL)) OR (COALESCE(os.VALOR_TOTAL,0)=0 "
                    "AND os.DATA_SAIDA IS NOT NULL))";
  if (unfiltered) {
    // The 30 latest exits come first: read them along the exit-date index,
    // and only when there are fewer than 30 the closed orders without an exit
    // date, newest first. The same rows, in the same order, as one statement
    // sorted by "exit date missing" would give, without sorting every closed order.
    db::Param dated[] = {int64_t{30}};
    auto first = query_json_rows(pool, sql + " AND os.DATA_SAIDA IS NOT NULL ORDER BY os.DATA_SAIDA DESC,os.ID DESC",
                                 dated);
    if (!first) return first;
    if (first->size() >= 30) return first;
    // Only the gap is asked for: with 12 dated orders this reads at most 18 undated ones. They are
    // appended behind the dated rows, which keeps those first.
    db::Param undated[] = {static_cast<int64_t>(30 - first->size())};
    auto rest = query_json_rows(pool, sql + " AND os.DATA_SAIDA IS NULL ORDER BY os.ID DESC", undated);
    if (!rest) return rest;
    for (auto& r : *rest) first->push_back(std::move(r));
    return first;
  }
  std::vector<db::Param> params;
  if (!term.empty()) {
    // The name is compared in folded form on both sides, so its pattern below is built from the
    // term without combining marks. The other columns are not folded that way and have their own
    // patterns.
    const std::string name = catalog::sql_fold_expression("c.NOME");
    const std::string general = "%" + common::to_upper_unicode(term) + "%";
    // Starts right after the name expression, so that the same tail closes the condition with or
    // without the order number in front.
    const std::string tail = " LIKE CAST(? AS VARCHAR(8191)) OR c.CONTATO LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.MODELO,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
                             "UPPER(COALESCE(os.NUMERO_SERIE,'')) LIKE CAST(? AS VARCHAR(8191)) OR UPPER(COALESCE(os.PLACA,'')) LIKE CAST(? AS VARCHAR(8191)) OR "
                             "UPPER(COALESCE(os.CHASSI,'')) LIKE CAST(? AS VARCHAR(8191)))";
    if (auto n = numeric_term(term)) {
      sql += " AND (os.ID=? OR " + name + tail;
      params.emplace_back(*n);
    } else {
      sql += " AND (" + name + tail;
    }
    // The values follow the marks: the optional number first, then name, contact, model, serial
    // number, plate and chassis. The contact column is compared without UPPER, so its pattern
    // keeps the term as typed.
    params.emplace_back("%" + common::to_upper_unicode(common::drop_combining_marks(term)) + "%");
    params.emplace_back("%" + term + "%");
    params.emplace_back(general);
    params.emplace_back(general);
    params.emplace_back(plate_pattern(term, general));
    params.emplace_back(general);
  }
  if (!from.empty()) {
    sql += " AND os.DATA_SAIDA >= CAST(? AS DATE)";
    params.emplace_back(from);
  }
  if (!to.empty()) {
    // The end is the start of the following day, exclusive: with "2024-05-31" an exit at 23:59
    // that day is kept and one at midnight on 1 June is not.
    sql += " AND os.DATA_SAIDA < DATEADD(1 DAY TO CAST(? AS DATE))";
    params.emplace_back(to);
  }
  // Orders without an exit date go last. Once a date filter is set there are none, because a
  // comparison with NULL is not true.
  sql += " ORDER BY CASE WHEN os.DATA_SAIDA IS NULL THEN 1 ELSE 0 END,os.DATA_SAIDA DESC,os.ID DESC";
  return query_json_rows(pool, sql, params);
}

// The payload itself is the customer id, as a number or a digit text. Anything else is read as 0
// and the query runs with that id.
std::expected<json, std::string> list_customer_orders(const db::DbPool& pool, const json& payload) {
  db::Param p[] = {json_i64_or_zero(payload)};
  return query_json_rows(pool,
                         "SELECT ID,DATA_ENTRADA,EQUIPAMENTO,TIPO_OBJETO,PLACA,STATUS,VALOR_TOTAL FROM ORDENS_SERVICO "
                         "WHERE ID_CLIENTE=? ORDER BY DATA_ENTRADA DESC",
                         p);
}

// Gives the larger of the configured number and the highest id plus one. With 1234 as the highest
// id, a setting of 5000 gives 5000 and a setting of 1000 gives 1235. There is no error result: a
// read that fails or finds nothing leaves its starting value, 0 or 1. No number is reserved, so
// repeated calls agree until the data changes.
json next_os_number(const db::DbPool& pool) {
  int64_t configured = 0;
  if (auto rows = query_json_rows(pool, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE='PROXIMO_NUMERO_OS'")) {
    const json row = first_json_row(*rows);
    // The value is turned into text first, so a setting stored as a number or as digits takes the
    // same path; a text that is not a whole number counts 0.
    if (row.is_object()) configured = json_i64_or_zero(json(json_text_or_empty(row.value("VALOR", json()))));
  }
  int64_t follower = 1;
  if (auto rows = query_json_rows(pool, "SELECT COALESCE(MAX(ID),0) AS MAX_ID FROM ORDENS_SERVICO")) {
    const json row = first_json_row(*rows);
    if (row.is_object()) follower = json_i64_or_zero(row.value("MAX_ID", json())) + 1;
  }
  return std::max(configured, follower);
}

// One pass over the orders yields all the sums. The conditions overlap, so the parts are not meant
// to add up to TOTAL: an order waiting for approval counts in TOTAL and in its own sum. A null
// status counts as ABERTA, and patterns such as 'AGUARDANDO PE%' stop before the letter that may
// carry a cedilla.
std::expected<json, std::string> os_open_totals(const db::DbPool& pool) {
  auto rows = query_json_rows(
      pool,
      "SELECT COALESCE(SUM(CASE WHEN (COALESCE(UPPER(TRIM(STATUS)),'ABERTA') NOT IN "
      "('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO') AND (NOT "
      "(REPLACE(REPLACE(COALESCE(UPPER(TRIM(STATUS)),'ABERTA'),'ã','A'),'Ã','A') IN ('ENTREGUE, NAO "
      "APROV.','ENTREGUE, SEM REPARO')) OR DATA_SAIDA IS NULL)) THEN COALESCE(VALOR_TOTAL,0) ELSE 0 END),0) AS "
      "TOTAL,COALESCE(SUM(CASE WHEN UPPER(TRIM(STATUS)) LIKE '%ENTREGA PENDENTE%' THEN COALESCE(VALOR_TOTAL,0) ELSE 0 "
      "END),0) AS TOTAL_ENTREGA_PENDENTE,COALESCE(SUM(CASE WHEN UPPER(TRIM(STATUS)) LIKE 'AGUARDANDO APROVA%' THEN "
      "COALESCE(VALOR_TOTAL,0) ELSE 0 END),0) AS TOTAL_AGUARDANDO_APROVACAO,COALESCE(SUM(CASE WHEN "
      "UPPER(TRIM(STATUS)) LIKE 'AGUARDANDO PE%' THEN COALESCE(VALOR_TOTAL,0) ELSE 0 END),0) AS "
      "TOTAL_AGUARDANDO_PECAS,COALESCE(SUM(CASE WHEN UPPER(TRIM(STATUS)) LIKE 'ENTREGUE%AGUARDANDO%PAG%' THEN "
      "COALESCE(VALOR_TOTAL,0) ELSE 0 END),0) AS TOTAL_ENTREGUE_AGUARD_PAG FROM ORDENS_SERVICO");
  if (!rows) return std::unexpected(std::move(rows.error()));
  json row = first_json_row(*rows);
  // The reply carries this sum under two names, the SQL alias and the longer member added from it.
  if (row.is_object()) row["TOTAL_ENTREGUE_AGUARDANDO_PAGAMENTO"] = row.value("TOTAL_ENTREGUE_AGUARD_PAG", json());
  return row;
}

// The inner function carries months outside 1 to 12 into the year. For December 2024 the next
// month is 13, giving 2025-01-01; for March 2024 five months back is -2, giving 2023-10-01. From h
// up to m1, exclusive, there are six months, the current one included.
DashboardMonths dashboard_months(int year, int month) {
  auto first = [](int y, int m) {
    while (m < 1) {
      m += 12;
      --y;
    }
    while (m > 12) {
      m -= 12;
      ++y;
    }
    return fmt::format("{:04}-{:02}-01", y, m);
  };
  return {first(year, month), first(year, month + 1), first(year, month - 5)};
}

// Runs a table of statements one after the other and stores each result under its member name. The
// first failure ends the call, so a partial dashboard is not returned. Each statement is a
// separate read, so orders changing meanwhile may show in one figure and not in another.
std::expected<json, std::string> os_dashboard(const db::DbPool& pool) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  const DashboardMonths d = dashboard_months(local.tm_year + 1900, local.tm_mon + 1);
  const std::string open(kOpenOrderCondition);
  const std::string done(kCompletedOrderCondition);
  // Needs the orders table under the alias os and exactly two values, start and exclusive end. For
  // May 2024 the month list binds 2024-05-01 and 2024-06-01, so the last day counts whole.
  const std::string month_exit = " AND os.DATA_SAIDA >= CAST(? AS DATE) AND os.DATA_SAIDA < CAST(? AS DATE)";
  const std::vector<db::Param> none;
  const std::vector<db::Param> month = {d.m0, d.m1};
  const std::vector<db::Param> half_year = {d.h, d.m1};
  struct Statement {
    const char* member;
    std::string sql;
    // A reference, not a copy: the list it names must outlive the table, as the three vectors
    // declared above do. Its size must match the marks in sql.
    const std::vector<db::Param>& params;
    enum { Count, Number, Rows } kind;
  };
  // The grouped statements return only groups that exist, so a month without entries or exits has
  // no row and whoever draws the series must fill it with zero.
  const Statement statements[] = {
      {"osAbertas", "SELECT COUNT(*) AS TOTAL FROM ORDENS_SERVICO os WHERE " + open, none, Statement::Count},
      {"entregaPendente",
       "SELECT COUNT(*) AS TOTAL FROM ORDENS_SERVICO WHERE UPPER(TRIM(STATUS)) LIKE '%ENTREGA PENDENTE%'", none,
       Statement::Count},
      {"osFinalizadasMes", "SELECT COUNT(*) AS TOTAL FROM ORDENS_SERVICO os WHERE " + done + month_exit, month,
       Statement::Count},
      {"faturamentoMes",
       "SELECT COALESCE(SUM(os.VALOR_TOTAL),0) AS TOTAL FROM ORDENS_SERVICO os WHERE " + done + month_exit, month,
       Statement::Number},
      {"ordensPorStatus", "SELECT STATUS,COUNT(*) AS TOTAL FROM ORDENS_SERVICO GROUP BY STATUS", none,
       Statement::Rows},
      {"ordensPorStatusMes",
       "SELECT STATUS,COUNT(*) AS TOTAL FROM ORDENS_SERVICO WHERE DATA_ENTRADA >= CAST(? AS DATE) AND DATA_ENTRADA < "
       "CAST(? AS DATE) GROUP BY STATUS",
       month, Statement::Rows},
      {"entradasMensais",
       "SELECT EXTRACT(YEAR FROM DATA_ENTRADA) AS ANO,EXTRACT(MONTH FROM DATA_ENTRADA) AS MES,COUNT(*) AS TOTAL FROM "
       "ORDENS_SERVICO WHERE DATA_ENTRADA >= CAST(? AS DATE) AND DATA_ENTRADA < CAST(? AS DATE) GROUP BY "
       "EXTRACT(YEAR FROM DATA_ENTRADA),EXTRACT(MONTH FROM DATA_ENTRADA)",
       half_year, Statement::Rows},
      {"finalizacoesMensais",
       "SELECT EXTRACT(YEAR FROM os.DATA_SAIDA) AS ANO,EXTRACT(MONTH FROM os.DATA_SAIDA) AS MES,COUNT(*) AS "
       "TOTAL,COALESCE(SUM(os.VALOR_TOTAL),0) AS FATURAMENTO FROM ORDENS_SERVICO os WHERE " +
           done + month_exit + " GROUP BY EXTRACT(YEAR FROM os.DATA_SAIDA),EXTRACT(MONTH FROM os.DATA_SAIDA)",
       half_year, Statement::Rows},
      {"osAbertasPorTecnico",
       "SELECT COALESCE(u.NOME,'Não definido') AS TECNICO,COUNT(*) AS TOTAL FROM ORDENS_SERVICO os LEFT JOIN "
       "USUARIOS u ON u.ID=os.ID_TECNICO WHERE " +
           open + " GROUP BY COALESCE(u.NOME,'Não definido') ORDER BY COUNT(*) DESC",
       none, Statement::Rows},
      {"pagamentosPorMetodo",
       "SELECT p.METODO,COALESCE(SUM(p.VALOR),0) AS TOTAL FROM ORDENS_SERVICO_PAGAMENTOS p JOIN ORDENS_SERVICO os ON "
       "os.ID=p.ID_OS WHERE " +
           done + month_exit + " GROUP BY p.METODO ORDER BY SUM(p.VALOR) DESC",
       month, Statement::Rows},
  };
  json data = json::object();
  for (const auto& s : statements) {
    auto rows = query_json_rows(pool, s.sql, s.params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A copy of the first row, so the Rows case may still move the whole array away afterwards.
    const json first = first_json_row(*rows);
    const json total = first.is_object() ? first.value("TOTAL", json()) : json();
    // A count is stored as an integer, 0 when it cannot be read as one. A sum is stored as the
    // database gave it, because the integer reader would turn a fractional amount into 0.
    switch (s.kind) {
      case Statement::Count: data[s.member] = json_i64_or_zero(total); break;
      case Statement::Number: data[s.member] = total; break;
      case Statement::Rows: data[s.member] = std::move(*rows); break;
    }
  }
  return json{{"success", true}, {"data", std::move(data)}};
}

// Reads one order for billing at the checkout. An unknown, closed or already partly paid order
// comes back as an error text, so a value means that the order passed all three checks.
std::expected<json, std::string> os_for_pdv(const db::DbPool& pool, int64_t id) {
  if (id <= 0) return std::unexpected(std::string(kPdvBadId));
  db::Param p[] = {id};
  // DATA_SAIDA and the payment flag decide whether the checkout may bill the
  // order; they are not part of the reply.
  auto header = query_json_rows(
      pool,
      "SELECT os.ID, os.ID_CLIENTE, os.EQUIPAMENTO, os.MARCA, os.MODELO, os.VALOR_TOTAL, os.VALOR_DESCONTO, "
      "os.STATUS, c.NOME AS CLIENTE_NOME, c.CPF_CNPJ, c.CONTATO, os.DATA_SAIDA AS PDV_DATA_SAIDA, CASE WHEN EXISTS "
      "(SELECT 1 FROM ORDENS_SERVICO_PAGAMENTOS pg WHERE pg.ID_OS = os.ID AND pg.VALOR > 0) THEN 1 ELSE 0 END AS "
      "PDV_TEM_PAGAMENTO FROM ORDENS_SERVICO os LEFT JOIN CLIENTES c ON c.ID = os.ID_CLIENTE WHERE os.ID = ?",
      p);
  if (!header) return std::unexpected(std::move(header.error()));
  json os = first_json_row(*header);
  if (!os.is_object()) return std::unexpected(fmt::format("OS #{} não encontrada.", id));
  const json& status = os["STATUS"];
  const bool has_exit = !os["PDV_DATA_SAIDA"].is_null();
  // Importing a closed order, or one with payments already taken, would
  // charge the customer again (and take a finalised order's parts out twice).
  if (is_os_closed_status(status.is_string() ? status.get_ref<const std::string&>() : "", has_exit))
    return std::unexpected(fmt::format("OS #{} encerrada. Reabra a OS para faturá-la no PDV.", id));
  if (json_i64_or_zero(os["PDV_TEM_PAGAMENTO"]) > 0)
    return std::unexpected(
        fmt::format("OS #{} possui pagamentos registrados. Conclua-a na tela de Ordens de Serviço.", id));
  os.erase("PDV_DATA_SAIDA");
  os.erase("PDV_TEM_PAGAMENTO");
  // The type on the order line wins over the product's. Quantity and price come from the line,
  // while cost, stock and unit are the product's present values. The inner join drops lines whose
  // product has no row in ESTOQUE.
  auto items = query_json_rows(
      pool,
      "SELECT i.ID_PRODUTO, p.DESCRICAO, p.CODIGO_BARRAS, COALESCE(i.TIPO_ITEM, p.TIPO) AS TIPO_ITEM, i.QUANTIDADE, "
      "i.PRECO_UNITARIO, COALESCE(p.PRECO_CUSTO, 0) AS CUSTO_UNITARIO, COALESCE(p.ESTOQUE_ATUAL, 0) AS "
      "ESTOQUE_ATUAL, COALESCE(p.EH_PESAVEL, 0) AS EH_PESAVEL, p.UNIDADE_SAIDA FROM ORDENS_SERVICO_ITENS i JOIN "
      "ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE i.ID_OS = ?",
      p);
  if (!items) return std::unexpected(std::move(items.error()));
  return json{{"success", true}, {"os", std::move(os)}, {"itens", std::move(*items)}};
}

// Gathers the order, its lines, its payments and its finance terms with one statement each. A
// database failure is the error result, but an order that is not found is an ordinary value with
// success false and a message, so callers must test success too.
std::expected<json, std::string> read_full_os(const db::DbPool& pool, int64_t id) {
  db::Param p[] = {id};
  auto order = query_json_rows(
      pool,
      "SELECT os.ID,os.ID_AGENDAMENTO,os.ROW_VERSION,os.ID_CLIENTE,os.ID_TECNICO,os.ID_VENDEDOR,os.EQUIPAMENTO,"
      "os.MARCA,os.MODELO,os.COR,os.NUMERO_SERIE,os.ACESSORIOS,os.TIPO_OBJETO,os.ID_VEICULO,os.PLACA,os.ANO_VEICULO,"
      "os.KM_ENTRADA,os.KM_SAIDA,os.MOTOR_CILINDRADA,os.COMBUSTIVEL,os.NIVEL_COMBUSTIVEL,os.CHASSI,os.RENAVAM,"
      "os.PREVISAO_ENTREGA,os.GARANTIA_DIAS,os.GARANTIA_KM,os.CHECKLIST_JSON,os.DEFEITO_RELATADO,os.LAUDO_TECNICO,"
      "os.SERVICO_EXECUTADO,os.OBSERVACOES_GERAIS,os.VALOR_TOTAL,os.STATUS,os.DATA_ENTRADA,os.DATA_SAIDA,"
      "os.VALOR_DESCONTO,COALESCE(c.NOME, 'Cliente não identificado') AS NOME,c.CONTATO,c.EMAIL,c.ENDERECO,c.BAIRRO,"
      "c.CIDADE,c.ESTADO,c.CPF_CNPJ,u.NOME AS NOME_TECNICO FROM ORDENS_SERVICO os LEFT JOIN CLIENTES c ON "
      "c.ID=os.ID_CLIENTE LEFT JOIN USUARIOS u ON u.ID=os.ID_TECNICO WHERE os.ID=?",
      p);
  if (!order) return std::unexpected(std::move(order.error()));
  json os = first_json_row(*order);
  if (!os.is_object())
    return json{{"success", false}, {"message", fmt::format("Ordem de Serviço com ID {} não encontrada.", id)}};
  auto items = query_json_rows(pool,
                               "SELECT i.*,p.DESCRICAO,COALESCE(i.TIPO_ITEM,p.TIPO) AS TIPO FROM ORDENS_SERVICO_ITENS "
                               "i JOIN ESTOQUE p ON p.ID=i.ID_PRODUTO WHERE i.ID_OS=?",
                               p);
  if (!items) return std::unexpected(std::move(items.error()));
  auto payments = query_json_rows(pool, "SELECT METODO,VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS=?", p);
  if (!payments) return std::unexpected(std::move(payments.error()));
  auto terms = query_json_rows(pool, "SELECT DADOS FROM FINANCE_TERMS WHERE ID_OS=?", p);
  if (!terms) return std::unexpected(std::move(terms.error()));
  // Stays null unless the first terms row holds a text that parses. The parse is asked not to
  // throw and marks bad text as discarded, so unreadable terms do not keep the rest of the order
  // from loading.
  json finance = nullptr;
  const json first = first_json_row(*terms);
  if (first.is_object())
    if (auto dados = first.find("DADOS"); dados != first.end() && dados->is_string()) {
      json parsed = json::parse(dados->get_ref<const std::string&>(), nullptr, false);
      if (!parsed.is_discarded()) finance = std::move(parsed);
    }
  return json{{"success", true},
              {"os", std::move(os)},
              {"itens", std::move(*items)},
              {"pagamentos", std::move(*payments)},
              {"finance", std::move(finance)}};
}

}  // namespace qv::service_orders

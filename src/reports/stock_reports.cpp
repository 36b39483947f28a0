/*
 * Builds four stock reports: the position today or at an earlier day, the ABC curve, the
 * replenishment suggestions and the movements. Each entry function checks the stock schema, turns
 * the payload into bounded values and SQL with bound marks, then works on a pooled connection. The
 * position and the ABC curve have a whole-list path and a paged path that repeat the same rules,
 * so a change to one must be made in the other. Ledger quantities are mostly held as whole
 * thousandths and money is rounded to the cent. The day taken as today is shared state in g_today.
 */
#include "reports/stock_reports.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "common/iso_date.hpp"
#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "reports/report_core.hpp"
#include "reports/row_orderings.hpp"
#include "stock/abc_curve.hpp"
#include "db/day_totals.hpp"
#include "stock/stock_json.hpp"
#include "stock/stock_schema.hpp"

namespace qv::reports {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Marks that no day is fixed. Other values of g_today are days counted from 1970-01-01, so the
// whole date fits one atomic integer.
constexpr int kNoDay = INT_MIN;
std::atomic<int> g_today{kNoDay};

// Zero padded to the ISO form, such as 2024-03-05, which is what the statements' CAST(? AS DATE)
// marks are given.
std::string day_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Goes through a day count, so month lengths and leap years come out right: 2024-01-31 plus 30 is
// 2024-03-01.
year_month_day shifted(year_month_day d, int64_t n) { return year_month_day{sys_days(d) + days(n)}; }

// Half away from zero at n decimals. The tiny nudge keeps a product such as
// 2.5 × 0.1 (0.25 in decimal, a hair below it in binary) on the decimal side.
double round_to(double x, int n) {
  // Infinity and NaN pass through unchanged, and number_json later turns them into null. For the
  // rest, 1.005 at two decimals scales to a hair under 100.5, the nudge lifts it over, and the
  // result is 1.01; copysign makes -1.005 give -1.01 in the same way.
  if (!std::isfinite(x)) return x;
  const double scale = std::pow(10.0, n);
  const double scaled = x * scale;
  return std::round(scaled + std::copysign(1e-7, scaled)) / scale;
}
double cents(double x) { return round_to(x, 2); }
// JSON has no NaN or infinity, so a figure that is not finite is sent as null.
json number_json(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// A quantity in thousandths, the ledger's own precision.
int64_t thousandths(double x) {
  // A value that is not finite counts as no quantity. The two limits are tested before the cast
  // because converting a double outside the int64_t range is undefined in C++; such values stick
  // at the nearest end. 2.5 units become 2500.
  if (!std::isfinite(x)) return 0;
  const double t = std::round(x * 1000);
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}
// Whole quantities go out as JSON integers and the others as decimals: 3000 gives 3 and 2500 gives
// 2.5.
json quantity_json(int64_t t) {
  if (t % 1000 == 0) return json(t / 1000);
  return json(static_cast<double>(t) / 1000);
}
double as_units(int64_t t) { return static_cast<double>(t) / 1000; }

// Rounds to the nearest integer, halves away from zero, with the same limits as thousandths.
// truncated_id below cuts the decimals off instead: 2.7 is 3 here and 2 there.
int64_t whole(double x) {
  if (!std::isfinite(x)) return 0;
  const double r = std::round(x);
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}
int64_t truncated_id(double x) {
  if (!std::isfinite(x)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Takes the day from the first ten characters, so a date and a timestamp text both work. A value
// that is no text, is shorter, or does not start with a valid ISO date gives no day.
std::optional<year_month_day> day_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 10) return std::nullopt;
  auto d = common::validate_iso_date(std::string_view(s).substr(0, 10));
  if (!d) return std::nullopt;
  return *d;
}

// Only a JSON true sets the flag; the number 1 and the text "true" do not.
bool flag_arg(const json& payload, std::string_view key) { return common::json_member(payload, key) == true; }

std::optional<int64_t> id_arg(const json& payload, std::string_view key) {
  return stock::json_positive_id(common::json_member(payload, key));
}

// The fixed product head, then the search and the supplier, in that order.
struct Statement {
  std::string sql;
  std::vector<db::Param> params;
};

// The piece must hold exactly two marks, in this order: the upper-cased text between % signs, then
// the text as given for the exact match. An empty text adds neither SQL nor parameters, so marks
// and values stay in step.
void add_search(Statement& s, const std::string& text, std::string_view piece) {
  if (text.empty()) return;
  s.sql += piece;
  s.params.emplace_back("%" + common::to_upper_unicode(text) + "%");
  s.params.emplace_back(text);
}

// A "?" takes the width of the column beside it: a search longer than the
// description or the barcode would fail the report instead of finding nothing.
constexpr std::string_view kSearchPiece =
    " AND (UPPER(p.DESCRICAO) LIKE CAST(? AS VARCHAR(8191)) OR p.CODIGO_BARRAS = CAST(? AS VARCHAR(8191)))";

// Each condition begins with AND, so a head must already end inside a WHERE clause. An empty head
// gives the conditions alone, with their parameters, ready to be appended to another statement.
// Every piece of SQL is added together with its values, because marks are matched to values by
// position.
Statement product_statement(std::string_view head, const json& payload, bool ordered) {
  Statement s{std::string(head), {}};
  add_search(s, text_arg(payload, "busca"), kSearchPiece);
  if (auto id = id_arg(payload, "idFornecedor")) {
    s.sql += " AND p.ID_FORNECEDOR = ?";
    s.params.emplace_back(*id);
  }
  // The id orders equal descriptions, so a page is the same slice of the list however the engine reads it.
  if (ordered) s.sql += " ORDER BY p.DESCRICAO, p.ID";
  return s;
}

// Reads the whole result into memory as JSON rows, in the order the statement gave them.
db::ClientResult<std::vector<json>> json_rows(db::Connection& c, std::string_view sql,
                                              const std::vector<db::Param>& params) {
  auto rows = c.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<json> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(db::row_to_json_ms(std::move(r)));
  return out;
}

std::expected<void, std::string> stock_gate(const db::DbPool& pool) { return stock::ensure_stock_schema(pool); }

// ---- position ----

// Each product's last movement is read down the descending index of
// (product, time), one short probe per product, instead of grouping the
// whole ledger; for an earlier day, what moved after it is summed over the
// same index from that day on.
constexpr std::string_view kPositionColumns =
    "SELECT p.ID, p.DESCRICAO, p.CODIGO_BARRAS, p.ESTOQUE_ATUAL, p.ESTOQUE_MINIMO, p.PRECO_CUSTO, p.PRECO_VENDA, "
    "p.UNIDADE_SAIDA, p.VALIDADE, p.ID_FORNECEDOR, COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS "
    "NOME_FORNECEDOR, (SELECT MAX(m.DATA_HORA) FROM MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID) AS ULTIMA_MOV";
// The products of a page's figures: the product table alone.
// The types the program writes are matched as they are; upper-casing a
// UTF-8 text for every product costs more than the rest of the filter.
constexpr std::string_view kPositionNarrowFrom =
    " FROM ESTOQUE p WHERE CASE p.TIPO WHEN 'PRODUTO' THEN 1 WHEN 'SERVICO' THEN 0 ELSE IIF(UPPER(TRIM(p.TIPO)) = "
    "'PRODUTO', 1, 0) END = 1";
// The page's rows are read whole by their keys, this many to a statement.
constexpr std::size_t kDetailsPerStatement = 200;
// Starts at the day after the reference day, so that day's own movements stay in the position. Its
// mark stands in the select list, ahead of the filters' marks, so the day must be the first
// parameter.
constexpr std::string_view kMovedAfterColumn =
    ", (SELECT COALESCE(SUM(m.QUANTIDADE), 0) FROM MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID AND "
    "m.DATA_HORA >= DATEADD(1 DAY TO CAST(? AS DATE))) AS QTD_DEPOIS";
constexpr std::string_view kPositionFrom =
    " FROM ESTOQUE p LEFT JOIN FORNECEDORES f ON f.ID = p.ID_FORNECEDOR WHERE UPPER(TRIM(p.TIPO)) = 'PRODUTO'";

// A product's JSON row beside the figures the filter, the order and the cards need, so these are
// not parsed back out of JSON. position and minimum are thousandths; custo, venda and lucro are
// already rounded to the cent.
struct PositionRow {
  json row;
  int64_t position = 0, minimum = 0;
  double custo = 0, venda = 0, lucro = 0;
  bool vencendo = false, parado = false;
};

// BAIXO here is wider than the row's own status of that name: a position of 0 with a minimum of 5
// has the status ZERADO, yet BAIXO keeps it. NORMAL does follow the status. A situation that is
// empty or not listed keeps every row.
bool keeps(const PositionRow& r, const std::string& situation) {
  if (situation == "NORMAL") return r.row["STATUS_ESTOQUE"] == "NORMAL";
  if (situation == "ZERADO") return r.position == 0;
  if (situation == "NEGATIVO") return r.position < 0;
  if (situation == "BAIXO") return r.position <= r.minimum;
  if (situation == "VENCENDO") return r.vencendo;
  if (situation == "PARADO") return r.parado;
  return true;
}

// The sort is stable and the rows arrive ordered by description and id, so equal figures keep that
// order. An ordering that is not listed leaves the rows as they came.
void order_positions(std::vector<PositionRow>& rows, const std::string& ordering) {
  auto by = [&](auto key, bool descending) {
    std::stable_sort(rows.begin(), rows.end(), [&](const PositionRow& a, const PositionRow& b) {
      return descending ? key(a) > key(b) : key(a) < key(b);
    });
  };
  if (ordering == "MENOR_ESTOQUE") by([](const PositionRow& r) { return r.position; }, false);
  else if (ordering == "MAIOR_ESTOQUE") by([](const PositionRow& r) { return r.position; }, true);
  else if (ordering == "MAIOR_CUSTO") by([](const PositionRow& r) { return r.custo; }, true);
  else if (ordering == "MAIOR_VENDA") by([](const PositionRow& r) { return r.venda; }, true);
  else if (ordering == "MAIOR_LUCRO") by([](const PositionRow& r) { return r.lucro; }, true);
}

// ---- ABC ----

constexpr std::string_view kAbcHead =
    "SELECT p.ID, p.DESCRICAO, p.CODIGO_BARRAS, COALESCE(p.ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, "
    "COALESCE(p.PRECO_CUSTO, 0) AS PRECO_CUSTO, COALESCE(p.PRECO_VENDA, 0) AS PRECO_VENDA, p.UNIDADE_SAIDA, "
    "p.ID_FORNECEDOR, COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS NOME_FORNECEDOR FROM ESTOQUE p "
    "LEFT JOIN FORNECEDORES f ON f.ID = p.ID_FORNECEDOR WHERE UPPER(TRIM(p.TIPO)) = 'PRODUTO'";
// What a page's classification reads of each product, under the same filters.
constexpr std::string_view kAbcClassHead =
    "SELECT p.ID, p.DESCRICAO, COALESCE(p.ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(p.PRECO_CUSTO, 0) AS "
    "PRECO_CUSTO FROM ESTOQUE p WHERE UPPER(TRIM(p.TIPO)) = 'PRODUTO'";

// Byte order of std::string: UTF-8, case-sensitive, a prefix first. The id
// orders equal descriptions, so a page is the same slice however the engine
// reads the products.
bool abc_row_order(const json& a, const json& b) {
  const double va = row_number(a, "VALOR_CRITERIO"), vb = row_number(b, "VALOR_CRITERIO");
  if (va > vb) return true;
  if (va < vb) return false;
  const std::string da = row_text(a, "DESCRICAO"), db_ = row_text(b, "DESCRICAO");
  if (da != db_) return da < db_;
  // Compared as integers, so ids order by value: 9 goes before 10, which a text comparison would
  // reverse.
  return truncated_id(row_number(a, "ID")) < truncated_id(row_number(b, "ID"));
}

// ---- replenishment ----

constexpr std::string_view kReplenishmentHead =
    "SELECT p.ID, p.DESCRICAO, p.CODIGO_BARRAS, COALESCE(p.ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, "
    "COALESCE(p.ESTOQUE_MINIMO, 0) AS ESTOQUE_MINIMO, COALESCE(p.PRECO_CUSTO, 0) AS PRECO_CUSTO, "
    "COALESCE(p.PRECO_VENDA, 0) AS PRECO_VENDA, p.UNIDADE_SAIDA, p.ID_FORNECEDOR, "
    "COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS NOME_FORNECEDOR FROM ESTOQUE p LEFT JOIN "
    "FORNECEDORES f ON f.ID = p.ID_FORNECEDOR WHERE UPPER(TRIM(p.TIPO)) = 'PRODUTO'";

// ---- movements ----

constexpr std::string_view kMovementColumns =
    "SELECT m.ID, m.ID_PRODUTO, m.DATA_HORA, m.TIPO_MOVIMENTO, m.QUANTIDADE, m.ID_DOCUMENTO, m.SALDO_ANTERIOR, "
    "m.SALDO_POSTERIOR, m.CUSTO_UNITARIO, m.VALOR_TOTAL, m.ID_USUARIO, m.ID_FORNECEDOR, m.ORIGEM_TIPO, "
    "m.DOC_EXTERNO, m.OBSERVACAO, p.DESCRICAO AS NOME_PRODUTO, p.CODIGO_BARRAS, p.PRECO_CUSTO AS PROD_PRECO_CUSTO, "
    "p.UNIDADE_SAIDA, u.NOME AS NOME_USUARIO, COALESCE(NULLIF(TRIM(fo.NOME_FANTASIA), ''), fo.RAZAO_SOCIAL) AS "
    "NOME_FORNECEDOR FROM MOVIMENTACOES_ESTOQUE m JOIN ESTOQUE p ON m.ID_PRODUTO = p.ID LEFT JOIN USUARIOS u ON "
    "u.ID = m.ID_USUARIO LEFT JOIN FORNECEDORES fo ON fo.ID = COALESCE(m.ID_FORNECEDOR, p.ID_FORNECEDOR) WHERE 1=1";
// The same rows with only what the totals read: the user and supplier joins
// are on their keys and neither adds nor removes a movement.
constexpr std::string_view kMovementTotalsColumns =
    "SELECT m.ID, m.DATA_HORA, m.QUANTIDADE, m.CUSTO_UNITARIO, m.VALOR_TOTAL, p.PRECO_CUSTO AS PROD_PRECO_CUSTO FROM "
    "MOVIMENTACOES_ESTOQUE m JOIN ESTOQUE p ON m.ID_PRODUTO = p.ID WHERE 1=1";
// The page's movements are read by their keys, this many to a statement.
constexpr std::size_t kIdsPerStatement = 200;

// DATA_HORA as one number that orders as the timestamp does.
int64_t time_key(const db::Value& v) {
  // Each factor is larger than the field it makes room for, so a later field can never outweigh an
  // earlier one. With year and month alone, December 2023 gives 2023 × 13 + 12 = 26311 and January
  // 2024 gives 26313. A value that is no timestamp gives 0 and so comes last when the newest go
  // first.
  const auto* t = std::get_if<db::Timestamp>(&v);
  if (!t) return 0;
  int64_t k = t->year;
  k = k * 13 + t->month;
  k = k * 32 + t->day;
  k = k * 24 + t->hour;
  k = k * 60 + t->minute;
  k = k * 60 + t->second;
  return k * 10000 + t->frac10000;
}

// Works on the database value itself, without building JSON. A text counts only if all of it is a
// decimal number; null and the remaining types give 0.
double value_number(const db::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    double out = 0;
    const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out, std::chars_format::general);
    return ec == std::errc() && end == s->data() + s->size() ? out : 0;
  }
  return 0;
}
bool is_null(const db::Value& v) { return std::holds_alternative<std::monostate>(v); }

struct Effective {
  int64_t quantity = 0;  // thousandths
  double unit_cost = 0, value = 0;
};

// Fills the gaps of a movement: without its own unit cost it takes the product's, and without a
// stored total it multiplies unit cost by the units moved, sign dropped. For -2.5 units with
// neither and a product cost of 4.20, the unit cost is 4.20 and the value 10.50. A stored total
// wins over the product of the two, and negative amounts become 0.
Effective effective(const db::Value& quantity, const db::Value& unit_cost, const db::Value& total,
                    const db::Value& product_cost) {
  Effective e;
  e.quantity = thousandths(value_number(quantity));
  e.unit_cost = cents(std::max(0.0, value_number(is_null(unit_cost) ? product_cost : unit_cost)));
  const double units = std::abs(as_units(e.quantity));
  e.value = cents(is_null(total) ? e.unit_cost * units : std::max(0.0, value_number(total)));
  return e;
}

// An index past the end of the row gives a default value instead of reading out of range. That
// value is static because a reference to it is returned.
const db::Value& column(const db::ResultRow& r, std::size_t i) {
  static const db::Value none;
  return i < r.size() ? r[i].value : none;
}

}  // namespace

// A day fixed by set_report_today wins; otherwise it is the server's local calendar day, not the
// UTC one. localtime_r fills a local struct, so concurrent reports do not share a buffer. The
// struct counts years from 1900 and months from 0, hence the two additions.
year_month_day report_today() {
  if (const int d = g_today.load(); d != kNoDay) return year_month_day{sys_days(days(d))};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return year_month_day{std::chrono::year(local.tm_year + 1900), std::chrono::month(local.tm_mon + 1),
                        std::chrono::day(local.tm_mday)};
}

// An empty day goes back to the clock. The setting is process-wide: every later report that asks
// for today sees it.
void set_report_today(std::optional<year_month_day> day) {
  g_today.store(day ? static_cast<int>(sys_days(*day).time_since_epoch().count()) : kNoDay);
}

// Answers 0 for anything that is not a number, and the callers read 0 as "not given". "30" gives
// 30, "30 dias" gives 0, and 2.5 rounds to 3.
int64_t number_arg(const json& payload, std::string_view key) {
  const json& v = common::json_member(payload, key);
  double x = 0;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) x = 0;
  }
  return whole(x);
}

namespace {

// A product's row of the position, worked out from its row as read.
PositionRow position_row(json product, const StockPositionFilter& f) {
  // Takes the row as the position statements read it and gives it back with the report's columns.
  // QTD_DEPOIS and ULTIMA_MOV are only inputs and are removed, the last movement coming back as
  // ULTIMA_MOVIMENTACAO. Both the whole list and the page's rows pass through here.
  const bool earlier = !f.reference_day.empty();
  PositionRow p;
  p.row = std::move(product);
  json& row = p.row;
  // The earlier position is today's stock with the later movements undone: a stock of 10 after a
  // later entry of 4 was 6, and after a later exit of 3 (stored as -3) was 13. Whole thousandths
  // keep the subtraction exact.
  const int64_t today_stock = thousandths(row_number(row, "ESTOQUE_ATUAL"));
  // Summed as stored, to three decimals.
  p.position = today_stock - (earlier ? thousandths(row_number(row, "QTD_DEPOIS")) : 0);
  row.erase("QTD_DEPOIS");
  // Moved out before the erase, since the value is needed for the idle test and again at the end.
  json last_move = std::move(row["ULTIMA_MOV"]);
  row.erase("ULTIMA_MOV");
  p.minimum = thousandths(row_number(row, "ESTOQUE_MINIMO"));
  const double cost = std::max(0.0, row_number(row, "PRECO_CUSTO"));
  const double sale = std::max(0.0, row_number(row, "PRECO_VENDA"));
  // The position is in thousandths, hence the division: 2500 at a cost of 4.20 gives 10.50. A
  // negative position gives negative values, which lower the totals.
  p.custo = cents(static_cast<double>(p.position) * cost / 1000);
  p.venda = cents(static_cast<double>(p.position) * sale / 1000);
  p.lucro = cents(p.venda - p.custo);
  const auto expiry = day_of(common::json_member(row, "VALIDADE"));
  // Includes what has already expired. A product whose date is today is VENCENDO but not yet
  // VENCIDO, because the second test is strictly before today.
  p.vencendo = expiry && *expiry <= f.expiry_limit;
  const bool vencido = expiry && *expiry < f.today;
  const bool has_move = !last_move.is_null();
  // Stock that never moved is idle however little of it there is; one that moved needs a whole unit.
  const auto last_day = has_move ? day_of(last_move) : std::nullopt;
  // The day limit is strict, so a last movement on the limit day itself does not make the stock
  // idle.
  p.parado = last_day ? p.position >= 1000 && *last_day < f.idle_limit : p.position > 0;
  // The order of the tests matters: negative and zero are taken out first, so the status BAIXO is
  // left for a positive position at or below the minimum.
  const char* status = p.position < 0    ? "NEGATIVO"
                       : p.position == 0 ? "ZERADO"
                       : p.position <= p.minimum ? "BAIXO"
                                                 : "NORMAL";
  row["ESTOQUE_ATUAL"] = quantity_json(p.position);
  row["ESTOQUE_HOJE"] = quantity_json(today_stock);
  row["CUSTO"] = number_json(p.custo);
  row["VENDA"] = number_json(p.venda);
  row["LUCRO_POTENCIAL"] = number_json(p.lucro);
  // The margin is a share of the sale price: cost 6 and sale 10 give 40. Without a sale price it
  // is 0, which also avoids dividing by zero.
  row["MARGEM_PCT"] = number_json(sale > 0 ? round_to((sale - cost) / sale * 100, 2) : 0.0);
  row["STATUS_ESTOQUE"] = status;
  row["VENCENDO"] = p.vencendo;
  row["VENCIDO"] = vencido;
  row["PARADO"] = p.parado;
  row["ULTIMA_MOVIMENTACAO"] = std::move(last_move);
  return p;
}

// The counts overlap: a product at zero with a minimum of 5 adds one to zerados and one to baixo.
// units is in thousandths.
struct PositionCards {
  int64_t products = 0, baixo = 0, zerados = 0, negativos = 0, vencendo = 0, parados = 0, units = 0;
  double custo = 0, venda = 0;  // summed per product, each to the cent
};

// Both paths end here, so a page and the whole list answer the same members. The profit is the
// difference of the two rounded totals, so it agrees with them to the cent, and the average margin
// is that profit over the total sale value, not a mean of the products' margins.
json position_reply(const StockPositionFilter& f, const PositionCards& k, json rows) {
  const double custo = cents(k.custo), venda = cents(k.venda);
  const double lucro = cents(venda - custo);
  json reply = json::object();
  reply["produtos"] = k.products;
  reply["rows"] = std::move(rows);
  reply["baixo"] = k.baixo;
  reply["zerados"] = k.zerados;
  reply["negativos"] = k.negativos;
  reply["vencendo"] = k.vencendo;
  reply["parados"] = k.parados;
  reply["totalUnidades"] = quantity_json(k.units);
  reply["custo"] = number_json(custo);
  reply["venda"] = number_json(venda);
  reply["lucroPotencial"] = number_json(lucro);
  reply["margemMediaPct"] = number_json(venda > 0 ? round_to(lucro / venda * 100, 2) : 0.0);
  reply["dataReferencia"] = f.reference_day.empty() ? json(nullptr) : json(f.reference_day);
  // Only a paged reply has these members. total counts the products the filter keeps, not the rows
  // sent; sums repeats three of the figures above.
  if (f.page) {
    reply["total"] = reply["produtos"];
    reply["offset"] = f.page->offset;
    reply["limit"] = f.page->limit;
    reply["sums"] = {{"custo", reply["custo"]}, {"venda", reply["venda"]}, {"lucroPotencial", reply["lucroPotencial"]}};
  }
  return reply;
}

// The same position as position_row works it out, per product in SQL:
// the quantities to three decimals, the values to the cent. Its marks: the
// expiry limit, the idle limit, then the earlier day if there is one.
std::string position_figures_sql(const StockPositionFilter& f) {
  // Gives one row per product with the aliases that situation_sql, ordering_sql and kCardColumns
  // refer to. These begin both variants, so the expiry limit is the first mark in either. ROUND to
  // 3 and to 2 decimals stand for thousandths() and cents() in position_row; a change there needs
  // the same change here.
  constexpr std::string_view kValues =
      "SELECT q.ID, q.D, q.POS, q.MINQ, ROUND(q.POS * q.C, 2) AS CUSTO, ROUND(q.POS * q.V, 2) AS VENDA, "
      "IIF(q.VAL <= CAST(? AS DATE), 1, 0) AS VENC, ";
  if (f.reference_day.empty()) {
    // Today's stock is the stored one, and whether it is idle asks the
    // movements' index only what it must: stock of none or less never is;
    // one that moved since the limit is not; whole units that did not are;
    // less than a unit is idle only if it never moved.
    constexpr std::string_view kPosition = "ROUND(COALESCE(p.ESTOQUE_ATUAL, 0), 3)";
    // The product's stock expression is written out three times, as the position and in two of the
    // idle tests. The filters are appended inside the inner query, where the alias p they use is
    // known.
    return std::string(kValues) +
           "q.PARADO FROM (SELECT p.ID, p.DESCRICAO AS D, " + std::string(kPosition) +
           " AS POS, ROUND(COALESCE(p.ESTOQUE_MINIMO, 0), 3) AS MINQ, MAXVALUE(COALESCE(p.PRECO_CUSTO, 0), 0) AS C, "
           "MAXVALUE(COALESCE(p.PRECO_VENDA, 0), 0) AS V, p.VALIDADE AS VAL, CASE WHEN " + std::string(kPosition) +
           " <= 0 THEN 0 WHEN EXISTS (SELECT 1 FROM MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID AND "
           "m.DATA_HORA >= CAST(? AS DATE)) THEN 0 WHEN " + std::string(kPosition) +
           " >= 1 THEN 1 WHEN EXISTS (SELECT 1 FROM MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID AND "
           "m.DATA_HORA IS NOT NULL) THEN 0 ELSE 1 END AS PARADO" + std::string(kPositionNarrowFrom) + f.filters +
           ") q";
  }
  // At an earlier day the inner grouping by product makes the engine sum
  // each product's later movements once, however often the outer
  // expressions name the position.
  return std::string(kValues) +
         "CASE WHEN q.LAST IS NULL THEN IIF(q.POS > 0, 1, 0) WHEN q.POS >= 1 AND CAST(q.LAST AS DATE) < CAST(? AS "
         "DATE) THEN 1 ELSE 0 END AS PARADO FROM (SELECT p.ID, MAX(p.DESCRICAO) AS D, "
         "MAX(ROUND(COALESCE(p.ESTOQUE_ATUAL, 0), 3)) - MAX(ROUND((SELECT COALESCE(SUM(m.QUANTIDADE), 0) FROM "
         "MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID AND m.DATA_HORA >= DATEADD(1 DAY TO CAST(? AS DATE))), "
         "3)) AS POS, MAX(ROUND(COALESCE(p.ESTOQUE_MINIMO, 0), 3)) AS MINQ, MAX(MAXVALUE(COALESCE(p.PRECO_CUSTO, 0), "
         "0)) AS C, MAX(MAXVALUE(COALESCE(p.PRECO_VENDA, 0), 0)) AS V, MAX(p.VALIDADE) AS VAL, MAX((SELECT "
         "MAX(m.DATA_HORA) FROM MOVIMENTACOES_ESTOQUE m WHERE m.ID_PRODUTO = p.ID)) AS LAST" +
         std::string(kPositionNarrowFrom) + f.filters + " GROUP BY p.ID) q";
}

// The situation a filter keeps, as keeps() decides it.
std::string_view situation_sql(const std::string& situation) {
  // The negative and zero cases are tested first for a row's status, so NORMAL needs both
  // conditions here: above zero and above the minimum. The text is placed right after the derived
  // table r, and an unlisted situation adds no WHERE.
  if (situation == "NORMAL") return " WHERE r.POS > 0 AND r.POS > r.MINQ";
  if (situation == "ZERADO") return " WHERE r.POS = 0";
  if (situation == "NEGATIVO") return " WHERE r.POS < 0";
  if (situation == "BAIXO") return " WHERE r.POS <= r.MINQ";
  if (situation == "VENCENDO") return " WHERE r.VENC = 1";
  if (situation == "PARADO") return " WHERE r.PARADO = 1";
  return "";
}

// The order order_positions gives, on the list's order by description.
std::string_view ordering_sql(const std::string& ordering) {
  // Each piece ends in a comma because the caller always continues with r.D, r.ID. That tail
  // settles equal figures and is the whole order when no ordering matches.
  if (ordering == "MENOR_ESTOQUE") return "r.POS, ";
  if (ordering == "MAIOR_ESTOQUE") return "r.POS DESC, ";
  if (ordering == "MAIOR_CUSTO") return "r.CUSTO DESC, ";
  if (ordering == "MAIOR_VENDA") return "r.VENDA DESC, ";
  if (ordering == "MAIOR_LUCRO") return "r.VENDA - r.CUSTO DESC, ";
  return "";
}

// OVER () sums over all rows the WHERE keeps, before FIRST and SKIP cut the page, so each row of
// the page carries the cards of the whole filter. cards_of reads these nine columns by place;
// adding or moving one means changing both.
constexpr std::string_view kCardColumns =
    "COUNT(*) OVER (), SUM(IIF(r.POS <= r.MINQ, 1, 0)) OVER (), SUM(IIF(r.POS = 0, 1, 0)) OVER (), "
    "SUM(IIF(r.POS < 0, 1, 0)) OVER (), SUM(r.VENC) OVER (), SUM(r.PARADO) OVER (), SUM(r.POS) OVER (), "
    "SUM(r.CUSTO) OVER (), SUM(r.VENDA) OVER ()";

// "at" is where the first card stands: 1 when the product id comes before the cards, 0 when they
// are selected alone. SUM(r.POS) comes in units and is turned back into thousandths, as
// position_reply expects.
PositionCards cards_of(const db::ResultRow& r, size_t at) {
  const auto n = [&](size_t i) { return value_number(column(r, at + i)); };
  PositionCards k;
  k.products = whole(n(0));
  k.baixo = whole(n(1));
  k.zerados = whole(n(2));
  k.negativos = whole(n(3));
  k.vencendo = whole(n(4));
  k.parados = whole(n(5));
  k.units = thousandths(n(6));
  k.custo = n(7);
  k.venda = n(8);
  return k;
}

// One page: the products of the page and the cards of the whole filter in
// one statement, then the page's rows read whole by their keys. No row of a
// product off the page leaves the server.
db::ClientResult<json> stock_position_page(db::Connection& c, const StockPositionFilter& f) {
  // In the order of the marks in position_figures_sql: expiry limit, idle limit, the earlier day
  // if any, then the filters' values.
  std::vector<db::Param> params{db::Param(day_text(f.expiry_limit)), db::Param(day_text(f.idle_limit))};
  if (!f.reference_day.empty()) params.emplace_back(f.reference_day);
  params.insert(params.end(), f.filter_params.begin(), f.filter_params.end());
  const std::string figures = position_figures_sql(f);
  const std::string_view where = situation_sql(f.situation);
  // FIRST and SKIP stand at the start of the statement, so limit and offset go ahead of the
  // figures' values. params stays without them for the statement that reads the cards alone.
  std::vector<db::Param> page_params{db::Param(f.page->limit), db::Param(f.page->offset)};
  page_params.insert(page_params.end(), params.begin(), params.end());
  // One snapshot: the cards and the rows agree however the stock moves meanwhile.
  auto tx = c.begin(db::TxOptions{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true});
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto page = tx->query("SELECT FIRST ? SKIP ? r.ID, " + std::string(kCardColumns) + " FROM (" + figures + ") r" +
                            std::string(where) + " ORDER BY " + std::string(ordering_sql(f.ordering)) + "r.D, r.ID",
                        page_params);
  if (!page) return std::unexpected(std::move(page.error()));
  PositionCards cards;
  if (!page->empty()) {
    // All rows carry the same cards, so the first is enough; they start after the id in column 0.
    cards = cards_of(page->front(), 1);
  } else {
    // A page past the end still carries the cards.
    auto all = tx->query("SELECT FIRST 1 " + std::string(kCardColumns) + " FROM (" + figures + ") r" +
                             std::string(where),
                         params);
    if (!all) return std::unexpected(std::move(all.error()));
    // When the filter keeps no product at all, there is no row here either and the cards stay at
    // 0.
    if (!all->empty()) cards = cards_of(all->front(), 0);
  }
  json rows = json::array();
  // Reads the page's products in groups: a page of 450 takes statements of 200, 200 and 50 ids. An
  // empty page runs none.
  for (size_t at = 0; at < page->size(); at += kDetailsPerStatement) {
    const size_t stop = std::min(page->size(), at + kDetailsPerStatement);
    std::string sql = std::string(kPositionColumns) +
                      (f.reference_day.empty() ? "" : std::string(kMovedAfterColumn)) + std::string(kPositionFrom) +
                      " AND p.ID IN (";
    std::vector<db::Param> ids;
    // The earlier day's mark is in the select list, so it goes before the ids of the IN list.
    if (!f.reference_day.empty()) ids.emplace_back(f.reference_day);
    for (size_t k = at; k < stop; ++k) {
      sql += k == at ? "?" : ", ?";
      ids.emplace_back(whole(value_number(column((*page)[k], 0))));
    }
    auto got = tx->query(sql + ")", ids);
    if (!got) return std::unexpected(std::move(got.error()));
    // An IN list promises no order, so the rows are kept by id here and the loop below puts them
    // in the order of the page.
    std::unordered_map<int64_t, json> by_id;
    for (auto& raw : *got) {
      json product = db::row_to_json_ms(std::move(raw));
      const int64_t id = truncated_id(row_number(product, "ID"));
      // The id is read before the product is moved into position_row, which works out the row by
      // the same rules as in the whole list.
      by_id.emplace(id, position_row(std::move(product), f).row);
    }
    for (size_t k = at; k < stop; ++k)
      if (auto it = by_id.find(whole(value_number(column((*page)[k], 0)))); it != by_id.end())
        rows.push_back(std::move(it->second));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return position_reply(f, cards, std::move(rows));
}

}  // namespace

// Without a page every product is read and worked out here, then filtered and ordered in memory.
// The filter needs the computed position, so it cannot run before position_row. The cards are
// summed over the kept rows only, as the page's SQL does after its WHERE.
db::ClientResult<json> stock_position_report(db::Connection& c, const StockPositionFilter& f) {
  if (f.page) return stock_position_page(c, f);
  auto products = json_rows(c, f.sql, f.params);
  if (!products) return std::unexpected(std::move(products.error()));
  std::vector<PositionRow> kept;
  kept.reserve(products->size());
  for (auto& product : *products) {
    PositionRow p = position_row(std::move(product), f);
    if (keeps(p, f.situation)) kept.push_back(std::move(p));
  }
  order_positions(kept, f.ordering);
  PositionCards cards;
  cards.products = static_cast<int64_t>(kept.size());
  json rows = json::array();
  for (PositionRow& p : kept) {
    // The comparisons add 1 or 0, so these lines count the rows that meet them.
    cards.baixo += p.position <= p.minimum;
    cards.zerados += p.position == 0;
    cards.negativos += p.position < 0;
    cards.vencendo += p.vencendo;
    cards.parados += p.parado;
    cards.units += p.position;
    cards.custo += p.custo;
    cards.venda += p.venda;
    rows.push_back(std::move(p.row));
  }
  return position_reply(f, cards, std::move(rows));
}

namespace {

// Units sold and money earned in the period, by product id. A product without sales has no entry,
// which abc_numbers reads as 0.
struct AbcSales {
  std::unordered_map<int64_t, double> sold, revenue;
};

// The period's sales and finished orders per product and day, each source
// apart: a product's period sum of each is floored at zero on its own.
db::DayStatement abc_per_day(const std::string& from, const std::string& to) {
  db::DayStatement s;
  // Writes a date condition and adds its values in the same step. Both calls below add the same
  // days, so the values match the marks whichever call runs first. An empty last day leaves the
  // period open at its end.
  const auto period = [&](std::string_view column) {
    std::string clause = " AND " + std::string(column) + " >= CAST(? AS DATE)";
    s.params.emplace_back(from);
    if (!to.empty()) {
      clause += " AND " + std::string(column) + " < DATEADD(1 DAY TO CAST(? AS DATE))";
      s.params.emplace_back(to);
    }
    return clause;
  };
  // Each half fills its own two columns and puts 0 in the other's, so one grouping keeps sales and
  // orders apart. The four sums after day and product are units and value of the sales, then units
  // and value of the orders; abc_sales reads them by that place.
  s.sql =
      "SELECT u.DIA, u.ID_PRODUTO, SUM(u.VQ), SUM(u.VV), SUM(u.OQ), SUM(u.OV) FROM (SELECT CAST(v.DATA_VENDA AS DATE) "
      "AS DIA, vi.ID_PRODUTO, vi.QUANTIDADE AS VQ, vi.QUANTIDADE * vi.PRECO_UNITARIO AS VV, 0 AS OQ, 0 AS OV FROM "
      "VENDA_ITENS vi JOIN VENDAS v ON v.ID = vi.ID_VENDA WHERE v.STATUS = 'CONCLUIDA'" +
      period("v.DATA_VENDA") +
      " UNION ALL SELECT CAST(os.DATA_SAIDA AS DATE), oi.ID_PRODUTO, 0, 0, oi.QUANTIDADE, oi.QUANTIDADE * "
      "oi.PRECO_UNITARIO FROM ORDENS_SERVICO_ITENS oi JOIN ORDENS_SERVICO os ON os.ID = oi.ID_OS WHERE "
      "UPPER(TRIM(COALESCE(os.STATUS, ''))) IN ('FINALIZADA', 'ENTREGUE')" +
      period("os.DATA_SAIDA") + ") u WHERE u.ID_PRODUTO IS NOT NULL GROUP BY u.DIA, u.ID_PRODUTO";
  return s;
}

// The version of the figures above, as the kept days' variant.
const db::DayListSpec& abc_kept() {
  static const db::DayListSpec spec{"ABC", "1", 4, abc_per_day};
  return spec;
}

// The closed days' sums per product are kept, so a year costs a year of
// rows and not its items.
db::ClientResult<AbcSales> abc_sales(db::Tx& tx, const AbcInputs& in) {
  AbcSales out;
  auto sums = db::kept_day_lists(tx, abc_kept(), in.first_day, in.last_day);
  if (!sums) return std::unexpected(std::move(sums.error()));
  for (const auto& [product, v] : *sums) {
    const int64_t id = product;
    // Sales and orders are floored apart before they are added: sales of -2 and orders of 5 count
    // as 5, not 3.
    out.sold[id] += (v[0] > 0 ? v[0] : 0) + (v[2] > 0 ? v[2] : 0);
    out.revenue[id] += (v[1] > 0 ? v[1] : 0) + (v[3] > 0 ? v[3] : 0);
  }
  return out;
}

// A product's figures of the period, from its ID, ESTOQUE_ATUAL and PRECO_CUSTO.
struct AbcNumbers {
  double qty = 0, fat = 0, held = 0, value = 0, giro = 0, daily = 0, criterion = 0;
};

// Works out one product's figures for both the rows and the classification, so the two cannot
// drift apart. With 30 sold in 30 days, a stock of 12 and a cost of 5: the value held is 60, the
// turnover 30 / 12 = 2.5 and the daily use 1. A product without an entry in the period has sold 0.
AbcNumbers abc_numbers(int64_t id, double estoque, double custo, const AbcSales& period, const AbcInputs& in) {
  AbcNumbers n;
  const auto s = period.sold.find(id);
  const auto v = period.revenue.find(id);
  // Three decimals, the ledger's precision, so a sale of 0.25 kg is not cut.
  n.qty = round_to(s == period.sold.end() ? 0.0 : s->second, 3);
  n.fat = cents(v == period.revenue.end() ? 0.0 : v->second);
  const int64_t stock = thousandths(estoque);
  // Negative or zero stock holds nothing, so it adds no value to the curve.
  n.held = stock > 0 ? as_units(stock) : 0.0;
  const double cost = std::max(0.0, custo);
  n.value = cents(cost * n.held);
  // Without stock there is nothing to divide by, so the turnover is the quantity sold itself.
  n.giro = stock > 0 ? round_to(n.qty / n.held, 2) : (n.qty > 0 ? n.qty : 0.0);
  n.daily = n.qty / in.days;
  // A criterion other than these two names means the value of the stock at cost.
  n.criterion = in.criterion == "QUANTIDADE" ? n.qty : in.criterion == "FATURAMENTO" ? n.fat : n.value;
  return n;
}

void abc_figures(json& row, const AbcSales& period, const AbcInputs& in) {
  const AbcNumbers n = abc_numbers(truncated_id(row_number(row, "ID")), row_number(row, "ESTOQUE_ATUAL"),
                                   row_number(row, "PRECO_CUSTO"), period, in);
  row["VALOR_ESTOQUE_CUSTO"] = number_json(n.value);
  row["QTD_VENDIDA"] = number_json(n.qty);
  row["FATURAMENTO"] = number_json(n.fat);
  row["GIRO_ESTOQUE"] = number_json(n.giro);
  // Days the stock lasts at the period's pace, to one decimal: 12 held and 1 a day give 12.
  // Without sales there is no pace and the member is null, not 0.
  row["COBERTURA_DIAS"] = n.daily > 0 ? number_json(round_to(n.held / n.daily, 1)) : json(nullptr);
  row["VALOR_CRITERIO"] = number_json(n.criterion);
}

// The cards of the curve: `place(i)` gives row i's class and criterion.
template <class Place>
json abc_summary(size_t rows, Place place) {
  double sum[3] = {0, 0, 0};
  int64_t count[3] = {0, 0, 0};
  for (size_t i = 0; i < rows; ++i) {
    const auto [cls, value] = place(i);
    const std::string_view grade = cls;
    // A grade other than A or B is counted in C, so the three counts always add up to the number
    // of rows.
    const int k = grade == "A" ? 0 : grade == "B" ? 1 : 2;
    ++count[k];
    sum[k] += value;
  }
  json summary = json::object();
  const char* names[3] = {"classeA", "classeB", "classeC"};
  for (int k = 0; k < 3; ++k) summary[names[k]] = {{"itens", count[k]}, {"valor", number_json(cents(sum[k]))}};
  // Adds the sums before they are rounded, so the total may differ by a cent from the three
  // rounded class values.
  summary["totalCriterio"] = number_json(cents(sum[0] + sum[1] + sum[2]));
  summary["totalProdutos"] = static_cast<int64_t>(rows);
  return summary;
}

// Figures, report order, classes; answers the summary of every row.
json abc_classified(std::vector<json>& products, const AbcSales& period, const AbcInputs& in) {
  // The steps depend on each other: the figures write VALOR_CRITERIO, the sort orders by it, and
  // the classes are given on the sorted rows.
  for (json& row : products) abc_figures(row, period, in);
  std::stable_sort(products.begin(), products.end(), abc_row_order);
  stock::abc_classify(products);
  // The grades are copied into their own vector because the summary is handed pointers into these
  // strings, and row_text returns a temporary that would be gone by then.
  std::vector<std::string> grades;
  grades.reserve(products.size());
  for (const json& row : products) grades.push_back(row_text(row, "CLASSE_ABC"));
  return abc_summary(products.size(), [&](size_t i) {
    return std::pair{grades[i].c_str(), row_number(products[i], "VALOR_CRITERIO")};
  });
}

json abc_reply(const AbcInputs& in, json rows, json summary) {
  json reply = json::object();
  reply["criterio"] = in.criterion;
  reply["periodo"] = {{"dataInicio", in.first_day}, {"dataFim", in.last_day}, {"dias", static_cast<int64_t>(in.days)}};
  reply["rows"] = std::move(rows);
  reply["summary"] = std::move(summary);
  return reply;
}

// One page: every product is classified from the few columns the classes
// need, then only the page's products are read whole, by their keys, in one
// snapshot, so the page's shares and classes are the whole list's.
db::ClientResult<json> stock_abc_page(db::Connection& c, const AbcInputs& in) {
  // The period's sums, the classification and the page's rows are all read in this one
  // transaction.
  auto tx = c.begin(db::kDayTotalsTx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto period = abc_sales(*tx, in);
  if (!period) return std::unexpected(std::move(period.error()));
  // The short statement takes the same parameters as the full one: neither head has a mark of its
  // own and both carry the same filters.
  auto raw = tx->query(in.class_sql, in.params);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Every product's place from the four columns, on plain records: the
  // curve's order and classes as the whole list's rows give them.
  struct Entry {
    int64_t id;
    std::string description;
    double criterion;
  };
  std::vector<Entry> classed;
  classed.reserve(raw->size());
  // The columns as row_number and row_text read them from the row's JSON.
  const auto number = [](const db::Value& v) -> double {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
    db::ResultRow one;
    one.push_back(db::Column{"X", db::SqlTypeCode::Other, v});
    return row_number(db::row_to_json_ms(std::move(one)), "X");
  };
  for (auto& r : *raw) {
    if (r.size() < 4) continue;
    const int64_t id = truncated_id(number(r[0].value));
    const double c = abc_numbers(id, number(r[2].value), number(r[3].value), *period, in).criterion;
    auto* text = std::get_if<std::string>(&r[1].value);
    // As VALOR_CRITERIO reads back from its JSON number.
    classed.push_back({id, text ? std::move(*text) : std::string(), std::isfinite(c) ? c : 0.0});
  }
  raw->clear();
  // Must order as abc_row_order does: criterion from large to small, then description by bytes,
  // then id. A difference would put products on other pages, and possibly in other classes, than
  // the whole list shows.
  std::stable_sort(classed.begin(), classed.end(), [](const Entry& a, const Entry& b) {
    if (a.criterion != b.criterion) return a.criterion > b.criterion;
    if (a.description != b.description) return a.description < b.description;
    return a.id < b.id;
  });
  std::vector<double> values;
  values.reserve(classed.size());
  for (const Entry& e : classed) values.push_back(e.criterion);
  // places runs parallel to classed: place i belongs to product i, so neither may be reordered
  // from here on.
  const std::vector<stock::AbcPlace> places = stock::abc_places(values);
  json summary = abc_summary(classed.size(), [&](size_t i) { return std::pair{places[i].grade, values[i]}; });
  const auto total = static_cast<int64_t>(classed.size());
  // Both ends are held to the total. With 50 products, offset 40 and limit 20 give rows 40 to 49;
  // an offset of 80 gives an empty range, so no product is read but the summary is still complete.
  const size_t from = static_cast<size_t>(std::min<int64_t>(in.page->offset, total));
  const size_t to = static_cast<size_t>(std::min<int64_t>(in.page->offset + in.page->limit, total));
  json rows = json::array();
  for (size_t at = from; at < to; at += kDetailsPerStatement) {
    const size_t stop = std::min(to, at + kDetailsPerStatement);
    // Works because the statement was built without ORDER BY and so still ends in its WHERE
    // clause. The filters' values come first, then the ids.
    std::string sql = in.sql + " AND p.ID IN (";
    std::vector<db::Param> ids = in.params;
    for (size_t k = at; k < stop; ++k) {
      sql += k == at ? "?" : ", ?";
      ids.emplace_back(classed[k].id);
    }
    auto got = tx->query(sql + ")", ids);
    if (!got) return std::unexpected(std::move(got.error()));
    std::unordered_map<int64_t, json> by_id;
    for (auto& r : *got) {
      json product = db::row_to_json_ms(std::move(r));
      by_id.emplace(truncated_id(row_number(product, "ID")), std::move(product));
    }
    // Follows the order of the curve, since the database may return the ids in any order. A
    // product that was not returned is left out.
    for (size_t k = at; k < stop; ++k) {
      auto it = by_id.find(classed[k].id);
      if (it == by_id.end()) continue;
      json& row = it->second;
      // The figures come from the same calculation again, but share, cumulative share and class
      // are taken from places: they depend on all products and cannot be worked out from the page
      // alone.
      abc_figures(row, *period, in);
      row["PARTICIPACAO_PCT"] = places[k].share;
      row["ACUMULADO_PCT"] = places[k].cumulative;
      row["CLASSE_ABC"] = places[k].grade;
      rows.push_back(std::move(row));
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  // The summary is copied here because it is moved into the page's reply on the next line. The
  // page's members are then written over this reply, so a shared name such as the empty rows would
  // take the page's value.
  json reply = abc_reply(in, json::array(), summary);
  json page = common::list_page_reply(std::move(rows), total, *in.page, std::move(summary));
  for (auto& [key, value] : page.items()) reply[key] = std::move(value);
  return reply;
}

}  // namespace

// Without a page every product is read whole and classified in JSON.
db::ClientResult<json> stock_abc_report(db::Connection& c, const AbcInputs& in) {
  if (in.page) return stock_abc_page(c, in);
  auto tx = c.begin(db::kDayTotalsTx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto period = abc_sales(*tx, in);
  if (!period) return std::unexpected(std::move(period.error()));
  // The period's sums are in memory by now, so the transaction ends here and the products are read
  // on the connection itself.
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  auto products = json_rows(c, in.sql, in.params);
  if (!products) return std::unexpected(std::move(products.error()));
  json summary = abc_classified(*products, *period, in);
  return abc_reply(in, std::move(*products), std::move(summary));
}

std::expected<json, std::string> inventory_report(const db::DbPool& pool, const json& payload) {
  // Runs before the payload is looked at, so a schema that cannot be made ready stops the report
  // first.
  if (auto g = stock_gate(pool); !g) return std::unexpected(std::move(g.error()));
  const std::string reference = text_arg(payload, "dataReferencia");
  if (!reference.empty())
    if (auto d = common::validate_iso_date(reference); !d) return std::unexpected(std::move(d.error()));
  // Absent, unreadable, zero or negative values become 30, and larger ones stop at 365: 0 gives
  // 30, 90 stays 90 and 1000 gives 365.
  const auto bounded_days = [&](std::string_view key) {
    const int64_t n = number_arg(payload, key);
    return n < 1 ? int64_t{30} : std::min<int64_t>(n, 365);
  };
  const int64_t idle = bounded_days("diasParado"), expiry = bounded_days("diasValidade");
  const std::string head = std::string(kPositionColumns) +
                           (reference.empty() ? "" : std::string(kMovedAfterColumn)) + std::string(kPositionFrom);
  Statement s = product_statement(head, payload, true);
  // The day belongs to the QTD_DEPOIS column in the select list, whose mark comes before those of
  // the filters.
  if (!reference.empty()) s.params.insert(s.params.begin(), db::Param(reference));
  // The filters once more, alone and without an order: the paged path places them inside its own
  // inner query instead of using the full statement.
  const Statement filters = product_statement("", payload, false);
  StockPositionFilter f;
  f.sql = std::move(s.sql);
  f.params = std::move(s.params);
  f.filters = filters.sql;
  f.filter_params = filters.params;
  f.reference_day = reference;
  // Today is read once and both limits are counted from it, so they agree even around midnight.
  // With today at 2024-05-31 and 30 days each, the expiry limit is 2024-06-30 and the idle limit
  // 2024-05-01.
  f.today = report_today();
  f.expiry_limit = shifted(f.today, expiry);
  f.idle_limit = shifted(f.today, -idle);
  f.situation = upper_text_arg(payload, "situacao");
  f.ordering = upper_text_arg(payload, "ordenacao");
  f.page = common::list_page_of(payload);
  auto r = db::with_connection(pool, [&](db::Connection& c) { return stock_position_report(c, f); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> stock_abc(const db::DbPool& pool, const json& payload) {
  if (auto g = stock_gate(pool); !g) return std::unexpected(std::move(g.error()));
  std::string criterion = upper_text_arg(payload, "criterio");
  // Anything but the two other names, an empty value included, falls back to the stock value, and
  // the reply reports the criterion really used.
  if (criterion != "QUANTIDADE" && criterion != "FATURAMENTO") criterion = "VALOR_ESTOQUE";
  const year_month_day today = report_today();
  // A day that is not given takes the fallback, while one that is given but invalid ends the
  // report with the error.
  const auto day_arg = [&](std::string_view key, year_month_day fallback) -> std::expected<year_month_day, std::string> {
    const std::string t = text_arg(payload, key);
    if (t.empty()) return fallback;
    return common::validate_iso_date(t);
  };
  auto first = day_arg("dataInicio", shifted(today, -30));
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = day_arg("dataFim", today);
  if (!last) return std::unexpected(std::move(last.error()));
  // The same day at both ends is allowed and makes a period of one day.
  if (*last < *first) return std::unexpected(std::string("Período inválido."));
  Statement s = product_statement(kAbcHead, payload, false);
  AbcInputs in;
  in.sql = std::move(s.sql);
  in.params = std::move(s.params);
  in.page = common::list_page_of(payload);
  // Only the paged path classifies from the short statement, so it is built only then.
  if (in.page) in.class_sql = product_statement(kAbcClassHead, payload, false).sql;
  in.first_day = day_text(*first);
  in.last_day = day_text(*last);
  // Both ends count: 2024-03-01 to 2024-03-31 is 31 days. The check above keeps this at 1 or more,
  // so the daily use in abc_numbers never divides by zero.
  in.days = static_cast<double>((sys_days(*last) - sys_days(*first)).count() + 1);
  in.criterion = criterion;
  auto r = db::with_connection(pool, [&](db::Connection& c) { return stock_abc_report(c, in); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> stock_replenishment(const db::DbPool& pool, const json& payload) {
  if (auto g = stock_gate(pool); !g) return std::unexpected(std::move(g.error()));
  int64_t window = number_arg(payload, "diasAnalise");
  // A missing value means 30 days, while a given one is held to 7 to 365: 0 gives 30, but 3 gives
  // 7. The cover below means 15 days when missing and stops at 180.
  window = window < 1 ? 30 : std::clamp<int64_t>(window, 7, 365);
  int64_t cover_wanted = number_arg(payload, "diasCobertura");
  cover_wanted = cover_wanted < 1 ? 15 : std::min<int64_t>(cover_wanted, 180);
  const bool only_critical = flag_arg(payload, "somenteCriticos");
  const Statement products = product_statement(kReplenishmentHead, payload, true);
  // The window is the one number written into the text: an integer of 7 to 365.
  const std::string since = fmt::format("DATEADD(-{} DAY TO CURRENT_DATE)", window);
  const std::string sales =
      "SELECT vi.ID_PRODUTO, SUM(vi.QUANTIDADE) AS QTD FROM VENDA_ITENS vi JOIN VENDAS v ON v.ID = vi.ID_VENDA WHERE "
      "v.STATUS = 'CONCLUIDA' AND v.DATA_VENDA >= " + since + " GROUP BY vi.ID_PRODUTO";
  const std::string orders =
      "SELECT oi.ID_PRODUTO, SUM(oi.QUANTIDADE) AS QTD FROM ORDENS_SERVICO_ITENS oi JOIN ORDENS_SERVICO os ON os.ID = "
      "oi.ID_OS WHERE UPPER(TRIM(COALESCE(os.STATUS, ''))) IN ('FINALIZADA', 'ENTREGUE') AND os.DATA_SAIDA >= " +
      since + " GROUP BY oi.ID_PRODUTO";

  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    std::unordered_map<int64_t, double> daily;
    // Sales and orders are added into one total per product. Each source is floored at zero on its
    // own, so a negative sum in one does not eat into the other.
    for (const std::string& sql : {sales, orders}) {
      auto got = json_rows(c, sql, {});
      if (!got) return std::unexpected(std::move(got.error()));
      for (const auto& row : *got) {
        const int64_t id = truncated_id(stock::json_decimal_or_zero(common::json_member(row, "ID_PRODUTO")));
        const double q = stock::json_decimal_or_zero(common::json_member(row, "QTD"));
        daily[id] += q > 0 ? q : 0;
      }
    }
    // The totals become a daily mean to three decimals: 10 units in 30 days give 0.333. The
    // figures below use this rounded mean.
    for (auto& [id, sum] : daily) sum = std::round(1000 * sum / static_cast<double>(window)) / 1000;
    auto rows = json_rows(c, products.sql, products.params);
    if (!rows) return std::unexpected(std::move(rows.error()));

    std::vector<json> kept;
    int64_t to_buy = 0, critical = 0, units = 0;
    double estimated_total = 0;
    for (json& row : *rows) {
      // Stock and minimum are rounded to whole units here, unlike the thousandths of the position,
      // so the suggested quantity is whole too. A stock of 2.4 counts as 2.
      const int64_t stock = whole(row_number(row, "ESTOQUE_ATUAL"));
      const int64_t minimum = whole(row_number(row, "ESTOQUE_MINIMO"));
      const double cost = row_number(row, "PRECO_CUSTO");
      const auto found = daily.find(truncated_id(row_number(row, "ID")));
      const double per_day = found == daily.end() ? 0.0 : found->second;
      std::optional<double> cover;
      // Negative stock covers 0 days. A stock of 12 at 0.333 a day gives 36.0. Without use the
      // cover stays empty, which plays no part in the priority and is sent as null.
      if (per_day > 0) cover = std::round(static_cast<double>(std::max<int64_t>(stock, 0)) / per_day * 10) / 10;
      // The larger of the minimum and the use over the wanted days, rounded up: 0.333 × 15 = 4.995
      // gives 5, which wins over a minimum of 3. With a stock of 2 the difference and the quantity
      // are then 3.
      const int64_t ideal =
          std::max<int64_t>(minimum, static_cast<int64_t>(std::ceil(per_day * static_cast<double>(cover_wanted))));
      const int64_t difference = ideal - stock;
      const int64_t quantity = difference >= 1 ? difference : 0;
      const double estimated = std::round(std::max(0.0, cost) * static_cast<double>(quantity) * 100) / 100;
      // The critical tests come first, so a product can be CRITICO with nothing to buy: a stock
      // equal to its minimum and no use has a difference of 0. A stock of 4 used at 1 a day covers
      // 4 days and is CRITICO even with a minimum of 0.
      const char* priority = (stock <= 0 || stock <= minimum || (cover && *cover < 5.0)) ? "CRITICO"
                             : difference >= 1                                         ? "ATENCAO"
                                                                                       : "OK";
      // Drops only the OK rows, so ATENCAO stays in the list. The skip comes before the counting,
      // so the summary covers just the rows that are sent.
      if (only_critical && std::string_view(priority) == "OK") continue;
      row["CONSUMO_DIARIO"] = number_json(per_day);
      // Worked back from the rounded mean and then rounded to a whole: 30 × 0.333 = 9.99 gives 10.
      row["CONSUMO_PERIODO"] = whole(static_cast<double>(window) * per_day);
      row["COBERTURA_DIAS"] = cover ? number_json(*cover) : json(nullptr);
      row["ESTOQUE_IDEAL"] = ideal;
      row["QTD_SUGERIDA"] = quantity;
      row["CUSTO_ESTIMADO_COMPRA"] = number_json(estimated);
      row["PRIORIDADE"] = priority;
      units += quantity;
      if (difference >= 1) {
        ++to_buy;
        estimated_total += estimated;
      }
      if (std::string_view(priority) == "CRITICO") ++critical;
      kept.push_back(std::move(row));
    }
    // Ties in priority, cost and description keep the statement's order, which ends with the id.
    if (kept.size() >= 2) std::stable_sort(kept.begin(), kept.end(), replenishment_row_order);
    json summary = {{"totalProdutos", static_cast<int64_t>(kept.size())},
                    {"itensParaComprar", to_buy},
                    {"itensCriticos", critical},
                    {"totalUnidadesComprar", units},
                    {"custoEstimadoTotal", number_json(cents(estimated_total))},
                    {"diasAnalise", window},
                    {"diasCobertura", cover_wanted}};
    json reply = json::object();
    reply["rows"] = std::move(kept);
    reply["summary"] = std::move(summary);
    return reply;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> stock_movements(const db::DbPool& pool, const json& payload) {
  if (auto g = stock_gate(pool); !g) return std::unexpected(std::move(g.error()));
  auto period = parse_report_period(payload, "m.DATA_HORA");
  if (!period) return std::unexpected(std::move(period.error()));
  // Shared by the statement for the totals and the ones for the rows, both ending in WHERE 1=1.
  // Conditions may use only the aliases m and p, because the totals join no user or supplier.
  Statement filters{period->clause, {}};
  for (auto& p : period->params) filters.params.emplace_back(std::move(p));
  add_search(filters, text_arg(payload, "termoBuscaProduto"), kSearchPiece);
  if (auto id = id_arg(payload, "idProduto")) {
    filters.sql += " AND m.ID_PRODUTO = ?";
    filters.params.emplace_back(*id);
  }
  if (const std::string type = upper_text_arg(payload, "tipoMovimento"); !type.empty() && type != "TODOS") {
    filters.sql += " AND UPPER(TRIM(m.TIPO_MOVIMENTO)) = ?";
    filters.params.emplace_back(type);
  }
  const std::string direction = upper_text_arg(payload, "direcao");
  // The direction is the sign of the quantity, not the movement's type; a movement of 0 matches
  // neither side.
  if (direction == "SAIDA" || direction == "SAIDAS") filters.sql += " AND m.QUANTIDADE < 0";
  else if (direction == "ENTRADA" || direction == "ENTRADAS") filters.sql += " AND m.QUANTIDADE > 0";
  if (auto id = id_arg(payload, "idFornecedor")) {
    // A movement without a supplier of its own is matched by its product's, as in the join that
    // gives NOME_FORNECEDOR.
    filters.sql += " AND COALESCE(m.ID_FORNECEDOR, p.ID_FORNECEDOR) = ?";
    filters.params.emplace_back(*id);
  }
  if (auto id = id_arg(payload, "idUsuario")) {
    filters.sql += " AND m.ID_USUARIO = ?";
    filters.params.emplace_back(*id);
  }
  if (const std::string doc = text_arg(payload, "documento"); !doc.empty()) {
    // Each "?" takes the type of what it is compared with: beside the id's
    // VARCHAR(20) an access key of 44 digits would be refused as truncated,
    // so both are declared as wide as the texts they carry.
    filters.sql +=
        " AND (UPPER(COALESCE(m.DOC_EXTERNO, '')) LIKE CAST(? AS VARCHAR(8191)) OR "
        "CAST(COALESCE(m.ID_DOCUMENTO, 0) AS VARCHAR(20)) = CAST(? AS VARCHAR(8191)))";
    filters.params.emplace_back("%" + common::to_upper_unicode(doc) + "%");
    filters.params.emplace_back(doc);
  }
  constexpr std::string_view kOrder = " ORDER BY m.DATA_HORA DESC, m.ID DESC";
  const int64_t size_arg = number_arg(payload, "pageSize");
  // "all" or a negative pageSize asks for the whole list. A missing or zero size gives 100, and
  // others are held to 10 to 1000: 5 gives 10.
  const bool paged = !flag_arg(payload, "all") && size_arg >= 0;
  const int64_t size = size_arg == 0 ? 100 : std::clamp<int64_t>(size_arg, 10, 1000);
  const int64_t wanted = std::max<int64_t>(1, number_arg(payload, "page"));

  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // The totals and the page are read in one snapshot, so a movement recorded
    // between the two reads cannot make them disagree.
    auto tx = c.begin(db::TxOptions{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true});
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Every matching movement is read for the totals and for the order of
    // the pages; only the page's rows are then read whole, by their keys, so
    // the database never sorts the wide rows of a year.
    auto all = tx->query(std::string(kMovementTotalsColumns) + filters.sql, filters.params);
    if (!all) return std::unexpected(std::move(all.error()));
    const int64_t total = static_cast<int64_t>(all->size());
    int64_t in_units = 0, out_units = 0;
    double in_value = 0, out_value = 0;
    std::vector<std::pair<int64_t, int64_t>> order;  // (time, id), newest first once sorted
    order.reserve(all->size());
    for (const auto& row : *all) {
      // The places follow kMovementTotalsColumns: quantity, unit cost, total and product cost are
      // columns 2 to 5. A column added in between would shift them.
      const Effective e = effective(column(row, 2), column(row, 3), column(row, 4), column(row, 5));
      if (e.quantity < 0) {
        // The quantity is negative here, so subtracting it adds the units that left. A quantity of
        // 0 goes to the entries.
        out_units -= e.quantity;
        out_value += e.value;
      } else {
        in_units += e.quantity;
        in_value += e.value;
      }
      order.emplace_back(time_key(column(row, 1)), whole(value_number(column(row, 0))));
    }
    // Swapping with an empty vector gives the memory back now; clear() would keep its capacity
    // while the page's rows are read.
    std::vector<db::ResultRow>().swap(*all);

    // The values for the whole list: one page holding everything. pageSize is at least 1, even
    // with no movement.
    int64_t page = 1, page_size = std::max<int64_t>(total, 1), pages = 1, first = 0, end = total;
    if (paged) {
      page_size = size;
      // Rounds up: 250 movements at 100 a page make 3 pages. A wanted page 9 is brought back to 3,
      // which covers positions 200 to 249.
      pages = std::max<int64_t>(1, (total + size - 1) / size);
      page = std::min(wanted, pages);
      first = size * (page - 1);
      end = std::min(size * page, total);
    }
    // The places follow kMovementColumns: quantity is column 4, unit cost 8, total 9 and product
    // cost 17. The figures are taken before the row is moved into JSON, and they replace the
    // stored cost and total so that the rows agree with the summary.
    const auto as_row = [](db::ResultRow&& raw) {
      const Effective e = effective(column(raw, 4), column(raw, 8), column(raw, 9), column(raw, 17));
      json row = db::row_to_json_ms(std::move(raw));
      row["CUSTO_UNITARIO"] = number_json(e.unit_cost);
      row["VALOR_TOTAL"] = number_json(e.value);
      return row;
    };
    json rows = json::array();
    if (first < end && !paged) {
      // The whole list is left to the database to sort, with the same conditions and values as the
      // totals.
      auto got = tx->query(std::string(kMovementColumns) + filters.sql + std::string(kOrder), filters.params);
      if (!got) return std::unexpected(std::move(got.error()));
      for (auto& raw : *got) {
        rows.push_back(as_row(std::move(raw)));
        db::ResultRow().swap(raw);  // the whole year at once: hold each row once
      }
    } else if (first < end) {
      // Pairs compare by time and then by id, so this is the order kOrder gives the whole list.
      const auto newest_first = [](const auto& a, const auto& b) { return a > b; };
      // Brings the newest "first" entries to the front without sorting them; the partial sort then
      // orders just the page's own range. This costs far less than sorting every movement to show
      // one page.
      std::nth_element(order.begin(), order.begin() + first, order.end(), newest_first);
      std::partial_sort(order.begin() + first, order.begin() + end, order.end(), newest_first);
      std::unordered_map<int64_t, json> by_id;
      for (int64_t at = first; at < end; at += static_cast<int64_t>(kIdsPerStatement)) {
        const int64_t stop = std::min<int64_t>(end, at + static_cast<int64_t>(kIdsPerStatement));
        std::string sql = std::string(kMovementColumns) + " AND m.ID IN (";
        std::vector<db::Param> ids;
        for (int64_t k = at; k < stop; ++k) {
          sql += k == at ? "?" : ", ?";
          ids.emplace_back(order[static_cast<size_t>(k)].second);
        }
        auto got = tx->query(sql + ")", ids);
        if (!got) return std::unexpected(std::move(got.error()));
        for (auto& raw : *got) {
          // Read before the row is moved into as_row, after which its columns can no longer be
          // relied on.
          const int64_t id = whole(value_number(column(raw, 0)));
          by_id.emplace(id, as_row(std::move(raw)));
        }
      }
      // Puts the rows back in the order of the page, since they came from the database in groups
      // and in no set order.
      for (int64_t k = first; k < end; ++k)
        if (auto it = by_id.find(order[static_cast<size_t>(k)].second); it != by_id.end())
          rows.push_back(std::move(it->second));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    json reply = json::object();
    reply["rows"] = std::move(rows);
    // Totals of every movement the filter matches, whatever page is sent. The balance is taken in
    // thousandths before it becomes JSON, so entries of 2.5 and exits of 1 give exactly 1.5.
    reply["summary"] = {{"totalRegistros", total},
                        {"totalEntradasUn", quantity_json(in_units)},
                        {"totalSaidasUn", quantity_json(out_units)},
                        {"saldoLiquidoUn", quantity_json(in_units - out_units)},
                        {"valorEntradasCusto", number_json(cents(in_value))},
                        {"valorSaidasCusto", number_json(cents(out_value))}};
    reply["pagination"] = {{"page", page}, {"pageSize", page_size}, {"total", total}, {"totalPages", pages}};
    return reply;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace qv::reports

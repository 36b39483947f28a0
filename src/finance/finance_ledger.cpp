/*
 * Answers the finance operations on the chart of accounts and cost centers, and routes the cash
 * book, income statement and title operations to their own functions. The dispatcher at the end
 * matches the operation name, readies the ledger schema where the operation needs it, then runs
 * one function and turns its result or error text into the outcome. Saves and deletes read the
 * JSON payload, bind parameters and run one statement on a pooled connection. The middle holds
 * shared helpers: amounts become whole cents before they are added or printed, and database rows
 * become JSON with trimmed upper-case member names.
 */
#include "finance/finance_ledger.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "finance/cash_book.hpp"
#include "finance/income_statement.hpp"
#include "finance/ledger_schema.hpp"
#include "finance/title_operations.hpp"

namespace qv::finance {

namespace {

// The pointer leads into the payload itself, so it lasts only as long as the payload does. A
// member that is present but null gives a valid pointer to a JSON null, not nullptr.
const json* find_member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// The digits are read as an unsigned magnitude and the sign is applied last, so
// "-9223372036854775808" fits while the same digits without the minus are refused. The whole text
// must be used up: "12a", "+" and "--5" give nothing.
std::optional<int64_t> parse_signed(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  // Subtracting from zero in unsigned arithmetic is defined for 2^63 too; negating that value as a
  // signed number would overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The "ativo" flag of the saves: a JSON boolean counts; anything else is on.
int64_t ativo_flag(const json& payload) {
  const json* v = find_member(payload, "ativo");
  if (v != nullptr && v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return 1;
}

// A missing id is bound as the parameter's empty alternative, not as 0, which would name a row.
db::Param optional_id(const std::optional<int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

std::string local_date(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Room for ten characters of date and the terminator. A format that yields more than fifteen
  // makes strftime fail and leaves the buffer without usable text.
  char buf[16];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

LedgerResult list_rows(const db::DbPool& pool, std::string_view sql) {
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json out = json::array();
  for (auto& r : *rows) out.push_back(row_to_json_date(std::move(r)));
  return out;
}

// The statement must return a column called ID; its case is free, since the row conversion
// upper-cases names. When no row comes back the reply still says success, with a null id.
LedgerResult insert_returning_id(const db::DbPool& pool, std::string_view sql, std::span<const db::Param> params) {
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json id = nullptr;
  if (!rows->empty()) id = row_to_json_date(std::move(rows->front())).value("ID", json());
  return json{{"success", true}, {"id", id}};
}

// The caller builds the reply beforehand, and it goes out whenever the statement runs without an
// error. The number of rows touched is not looked at.
LedgerResult exec_success(const db::DbPool& pool, std::string_view sql, std::span<const db::Param> params, json reply) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.exec(sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return reply;
}

}  // namespace

double arg_f64_finance(const json& payload, std::string_view key) {
  const json* v = find_member(payload, key);
  return v == nullptr ? 0 : json_f64_finance(*v);
}

// Commas become dots, so "12,5" reads as 12.5, but "1.234,56" turns into "1.234.56", is not used
// up whole and gives 0. Text is not trimmed: a blank at either end also gives 0, as do booleans,
// null, arrays and objects. Callers cannot tell an unreadable value from a real zero.
double json_f64_finance(const json& value) {
  const json* v = &value;
  double x = 0;
  if (v->is_number()) {
    x = v->get<double>();
  } else if (v->is_string()) {
    std::string t = v->get<std::string>();
    for (char& ch : t)
      if (ch == ',') ch = '.';
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // from_chars takes no "+" of its own; a sign typed before the digits is a number still.
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-' && first[1] != '+') ++first;
    auto [end, ec] = std::from_chars(first, last, x);
    if (t.empty() || ec != std::errc() || end != last) return 0;
  } else {
    return 0;
  }
  // from_chars accepts "inf" and "nan" as numbers; here they become 0.
  return std::isfinite(x) ? x : 0;
}

std::optional<int64_t> arg_opt_i64_finance(const json& payload, std::string_view key) {
  const json* v = find_member(payload, key);
  if (v == nullptr) return std::nullopt;
  // Tested before the general integer case, which is true for unsigned numbers as well and would
  // wrap a value above the signed range into a negative id.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) return parse_signed(common::trim_unicode_ws(v->get_ref<const std::string&>()));
  return std::nullopt;
}

int64_t amount_cents(double reais) {
  // NaN would pass both limit comparisons below as false, and infinity would be held at the limit;
  // both count as 0 instead.
  if (!std::isfinite(reais)) return 0;
  // An absurd amount is held at a quadrillion reais rather than wrapped round
  // into a small, plausible one. The limit is far past the money columns'
  // fifteen digits and still exact as a double of reais and as the
  // database's scaled 64-bit number, which the 64-bit limit itself is not.
  if (reais >= kMaxAmountCents / 100.0) return kMaxAmountCents;
  if (reais <= -kMaxAmountCents / 100.0) return -kMaxAmountCents;
  // The shortest text that reads back as the same double is the decimal the
  // amount was typed as; rounding that text keeps 1.005 at 1,01.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, reais, std::chars_format::fixed);
  // Reached by tiny values such as 1e-300, whose fixed notation does not fit the 64 characters;
  // they round to 0.
  if (ec != std::errc()) return static_cast<int64_t>(std::llround(reais * 100));
  std::string_view t(buf, static_cast<size_t>(end - buf));
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  const size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  int64_t cents = 0;
  for (char ch : whole) cents = cents * 10 + (ch - '0');
  // A missing decimal counts as 0: "0.5" has whole part 0, then digits 5 and 0, which makes 50
  // cents.
  for (size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // Only the third decimal decides: 2.675 gives 268 and 2.6749 gives 267. The sign goes on
  // afterwards, so halves round away from zero for negative amounts too.
  if (frac.size() > 2 && frac[2] >= '5') ++cents;
  return negative ? -cents : cents;
}

// The sign is written apart from the digits because the whole part may be zero: -5 gives m = 5,
// then "-", "0", ".", "05", so "-0.05". The unsigned negation also holds for the lowest 64-bit
// value.
void append_cents_text(std::string& out, int64_t cents) {
  const uint64_t m = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  if (cents < 0) out += '-';
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m / 100);
  out.append(digits, end);
  out += '.';
  out += static_cast<char>('0' + m % 100 / 10);
  out += static_cast<char>('0' + m % 10);
}

std::string cents_text(int64_t cents) {
  std::string out;
  append_cents_text(out, cents);
  return out;
}

// The double is for the reply only; sums belong in cents, before this step.
json cents_json(int64_t cents) { return static_cast<double>(cents) / 100.0; }

namespace {

// Where each member of a ledger row comes from: its name (trimmed, upper
// case) and the column it is taken from, in member order. Two names that are
// one once trimmed, or once upper-cased, keep the column the plain reading
// kept: the later of the same trimmed name, then the greatest trimmed name.
using RowLayout = std::vector<std::pair<std::string, size_t>>;

// With "Total" in column 0 and "TOTAL" in column 1, the first map holds both, sorted "TOTAL",
// "Total". The second loop writes member "TOTAL" twice and the last write wins, so column 0 is
// taken although column 1 comes later in the row.
RowLayout row_layout(const db::ResultRow& row) {
  std::map<std::string, size_t, std::less<>> by_trimmed;
  for (size_t i = 0; i < row.size(); ++i) by_trimmed[std::string(common::trim_unicode_ws(row[i].name))] = i;
  std::map<std::string, size_t, std::less<>> by_member;
  for (const auto& [name, index] : by_trimmed) by_member[common::ascii_upper(common::trim_unicode_ws(name))] = index;
  return RowLayout(by_member.begin(), by_member.end());
}

// Cells are moved out, so the row is spent afterwards. A layout names each column index at most
// once, so no cell is moved twice; it must come from a row of the same columns.
json row_with_layout(db::ResultRow&& row, const RowLayout& layout) {
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (const auto& [name, index] : layout) {
    // The layout is in member order: each goes in at the end.
    members.emplace_hint(members.end(), name, column_to_json_date(std::move(row[index])));
  }
  return out;
}

}  // namespace

// Trailing spaces, such as the padding of a fixed-width CHAR column, are cut from text, so an
// all-blank value becomes "". Leading spaces stay.
json column_to_json_date(db::Column&& col) {
  json value = db::column_to_json(std::move(col), db::DateStyle::IsoDate);
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return value;
}

json row_to_json_date(db::ResultRow&& row) {
  const RowLayout layout = row_layout(row);
  return row_with_layout(std::move(row), layout);
}

json rows_to_json_date(std::vector<db::ResultRow>&& rows) {
  json out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.reserve(rows.size());
  // Every row of one statement has the same columns: their members are worked out once.
  RowLayout layout;
  size_t width = 0;
  for (auto& r : rows) {
    // A change of width rebuilds the layout, so that no index points past the row. Names are not
    // compared, so rows of different statements must not be mixed in one call.
    if (items.empty() || r.size() != width) {
      layout = row_layout(r);
      width = r.size();
    }
    items.push_back(row_with_layout(std::move(r), layout));
  }
  return out;
}

// January 31, 2024 plus 1 month: index 2024 * 12 + 0 + 1 = 24289, year 2024, month 2, and day 31
// is held at 29. The lost days do not come back: another month on gives March 29, while 2 months
// from the start give March 31. Count a series from its first date.
std::chrono::year_month_day add_months_clamped(std::chrono::year_month_day date, int64_t months) {
  using namespace std::chrono;
  const int64_t index = int64_t{int(date.year())} * 12 + (unsigned(date.month()) - 1) + months;
  // Rounds down for negative indexes too, where plain division would round towards zero and put
  // the month outside 1 to 12.
  const int64_t y = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const int64_t m = index - y * 12 + 1;
  // Outside years 1 to 9999 the date comes back unchanged, with no error to the caller.
  if (y < 1 || y > 9999) return date;
  const year_month ym{year{int(y)}, month{unsigned(m)}};
  const day last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
  return year_month_day{ym.year(), ym.month(), std::min(date.day(), last)};
}

std::string today_text() { return local_date("%Y-%m-%d"); }
std::string month_start_text() { return local_date("%Y-%m-01"); }

// Accounts switched off are listed too, with ATIVO telling them apart.
LedgerResult accounts_plan_list(const db::DbPool& pool) {
  return list_rows(pool, "SELECT ID, CODIGO, NOME, TIPO, GRUPO_DRE, ID_PAI, ATIVO FROM PLANO_CONTAS ORDER BY CODIGO ASC");
}

// An id above zero updates that row; a missing, unreadable, zero or negative one inserts. The
// update writes every column, so a payload without "idPai" clears the parent and one without
// "ativo" switches the account back on.
LedgerResult accounts_plan_save(const db::DbPool& pool, const json& payload) {
  const std::string codigo = arg_str(payload, "codigo");
  const std::string nome = arg_str(payload, "nome");
  if (codigo.empty() || nome.empty()) return std::unexpected("Informe código e nome da conta.");
  std::string tipo = common::ascii_upper(arg_str(payload, "tipo"));
  if (tipo != "RECEITA" && tipo != "DESPESA") tipo = "DESPESA";
  std::string grupo = common::ascii_upper(arg_str(payload, "grupoDre"));
  // Only an empty group gets the default; other text is stored upper-cased, without a check
  // against known groups.
  if (grupo.empty()) grupo = "DESPESA_OPERACIONAL";
  const db::Param pai = optional_id(arg_opt_i64_finance(payload, "idPai"));
  const int64_t ativo = ativo_flag(payload);
  if (auto id = arg_opt_i64_finance(payload, "id"); id && *id > 0) {
    db::Param p[] = {codigo, nome, tipo, grupo, pai, ativo, *id};
    return exec_success(pool,
                        "UPDATE PLANO_CONTAS SET CODIGO = ?, NOME = ?, TIPO = ?, GRUPO_DRE = ?, ID_PAI = ?, ATIVO = ? "
                        "WHERE ID = ?",
                        p, json{{"success", true}, {"id", *id}});
  }
  db::Param p[] = {codigo, nome, tipo, grupo, pai, ativo};
  return insert_returning_id(
      pool, "INSERT INTO PLANO_CONTAS (CODIGO, NOME, TIPO, GRUPO_DRE, ID_PAI, ATIVO) VALUES (?, ?, ?, ?, ?, ?) RETURNING ID",
      p);
}

// The row stays in the table with ATIVO at 0, and a later save can switch it on again.
LedgerResult accounts_plan_delete(const db::DbPool& pool, const json& payload) {
  const auto id = arg_opt_i64_finance(payload, "id");
  if (!id) return std::unexpected("ID da conta ausente.");
  db::Param p[] = {*id};
  return exec_success(pool, "UPDATE PLANO_CONTAS SET ATIVO = 0 WHERE ID = ?", p, json{{"success", true}});
}

LedgerResult cost_centers_list(const db::DbPool& pool) {
  return list_rows(pool, "SELECT ID, CODIGO, NOME, ATIVO FROM CENTROS_CUSTO ORDER BY CODIGO ASC");
}

// Follows the same rule as the account save: an id above zero updates, anything else inserts, and
// leaving out "ativo" switches the center on.
LedgerResult cost_centers_save(const db::DbPool& pool, const json& payload) {
  const std::string codigo = arg_str(payload, "codigo");
  const std::string nome = arg_str(payload, "nome");
  if (codigo.empty() || nome.empty()) return std::unexpected("Informe código e nome do centro de custo.");
  const int64_t ativo = ativo_flag(payload);
  if (auto id = arg_opt_i64_finance(payload, "id"); id && *id > 0) {
    db::Param p[] = {codigo, nome, ativo, *id};
    return exec_success(pool, "UPDATE CENTROS_CUSTO SET CODIGO = ?, NOME = ?, ATIVO = ? WHERE ID = ?", p,
                        json{{"success", true}, {"id", *id}});
  }
  db::Param p[] = {codigo, nome, ativo};
  return insert_returning_id(pool, "INSERT INTO CENTROS_CUSTO (CODIGO, NOME, ATIVO) VALUES (?, ?, ?) RETURNING ID", p);
}

LedgerResult cost_centers_delete(const db::DbPool& pool, const json& payload) {
  const auto id = arg_opt_i64_finance(payload, "id");
  if (!id) return std::unexpected("ID do centro de custo ausente.");
  db::Param p[] = {*id};
  return exec_success(pool, "UPDATE CENTROS_CUSTO SET ATIVO = 0 WHERE ID = ?", p, json{{"success", true}});
}

DispatchOutcome finance_ledger_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  using Op = LedgerResult (*)(const db::DbPool&, const json&);
  // The entries share one signature so that they fit a plain function pointer; the two lists that
  // need no payload are wrapped in lambdas that drop it.
  static const std::pair<std::string_view, Op> kOperations[] = {
      {"finance.cashBook.list", cash_book_list},
      {"finance.cashBook.create", cash_book_create},
      {"finance.cashBook.transfer", cash_book_transfer},
      {"finance.cashBook.exportTxt", cash_book_export_txt},
      {"finance.accountsPlan.list", [](const db::DbPool& p, const json&) { return accounts_plan_list(p); }},
      {"finance.accountsPlan.save", accounts_plan_save},
      {"finance.accountsPlan.delete", accounts_plan_delete},
      {"finance.costCenters.list", [](const db::DbPool& p, const json&) { return cost_centers_list(p); }},
      {"finance.costCenters.save", cost_centers_save},
      {"finance.costCenters.delete", cost_centers_delete},
      {"finance.dre.report", dre_report},
      {"finance.receivables.batchReceive", batch_receive_receivables},
      // The three below make sure of the ledger schema themselves, or need none.
      {"finance.doc.print", print_financial_documents},
      {"finance.accounts.replicate", replicate_account},
      {"finance.receivables.renegotiate", renegotiate_receivables},
  };
  for (const auto& [name, fn] : kOperations) {
    if (name != op) continue;
    // These names repeat entries of the table and must change with them. An operation added to the
    // table alone gets the schema check.
    const bool own_schema =
        op == "finance.doc.print" || op == "finance.accounts.replicate" || op == "finance.receivables.renegotiate";
    if (!own_schema)
      if (auto ready = ensure_ledger_schema(pool); !ready) return DispatchOutcome::fail(std::move(ready.error()));
    auto r = fn(pool, payload);
    return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
  }
  // An unknown name gets here without touching the database, so the caller can offer the operation
  // elsewhere.
  return DispatchOutcome::not_mine();
}

}  // namespace qv::finance

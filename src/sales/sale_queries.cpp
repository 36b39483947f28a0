/*
 * Reads stored sales back, either one sale as a nested record or the list of a period. The payload
 * forms take loose JSON, turn it into an id or a pair of bounds, and hand over to the typed forms,
 * which run their SQL in a read-only transaction on the pool. Inside that transaction a failure
 * travels as a client error, and it becomes the caller's text only once the transaction has ended.
 * The bounds are checked in the payload form alone, so a direct caller of the typed period read
 * must pass valid ones.
 */
#include "sales/sale_queries.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

// A consistent picture of the sale: its rows are read in one snapshot.
constexpr db::TxOptions kReadOnly{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};

// Decimal digits only, and at least one.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Refusing empty text matters for a fraction: a time that ends in a bare point leaves nothing
  // after it.
  return !s.empty();
}

}  // namespace

// Anything but such a bound would reach the person as the server's
// conversion error.
bool is_period_bound(std::string_view t) {
  // The length test comes first because positions 4 and 7 are then read directly, and the digit
  // tests precede the conversions below because std::stoi throws on text without a number.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) ||
      !digits(t.substr(8, 2)))
    return false;
  const int y = std::stoi(std::string(t.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2))));
  // The right shape is not enough: 2023-02-29 is refused here, while 2024-02-29 passes.
  if (!std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok()) return false;
  if (t.size() == 10) return true;
  if (t[10] != ' ') return false;
  const std::string_view time = t.substr(11);
  if (time.size() < 5 || time[2] != ':' || !digits(time.substr(0, 2)) || !digits(time.substr(3, 2))) return false;
  // Only the upper ends need a test, since the digit check has already ruled out a sign: 23:59
  // passes, 24:00 does not.
  if (std::stoi(std::string(time.substr(0, 2))) > 23 || std::stoi(std::string(time.substr(3, 2))) > 59) return false;
  if (time.size() == 5) return true;
  // A time of six or seven characters, such as 10:30:4, also ends here: it is past HH:MM but too
  // short for seconds.
  if (time.size() < 8 || time[5] != ':' || !digits(time.substr(6, 2)) || std::stoi(std::string(time.substr(6, 2))) > 59)
    return false;
  if (time.size() == 8) return true;
  // Thirteen characters leave room for the point and one to four digits: 10:20:30.1234 just fits.
  return time[8] == '.' && time.size() <= 13 && digits(time.substr(9));
}

// Lowercases the whole name, then drops each underscore after the first character and raises the
// ASCII letter behind it. An underscore in first place stays.
std::string payment_key(std::string_view method) {
  const std::string lower = common::to_lower_unicode(method);
  std::string out;
  out.reserve(lower.size());
  bool upper_next = false;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (c == '_' && i > 0) {
      upper_next = true;
      continue;
    }
    if (upper_next && c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else
      out.push_back(c);
    // The next character uses up the mark whatever it is, so X_2Y gives x2y; a run of underscores
    // keeps it, so A__B gives aB.
    upper_next = false;
  }
  return out;
}

std::expected<json, std::string> sale_details(const db::DbPool& pool, int32_t sale_id) {
  auto r = db::with_transaction(pool, kReadOnly, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param key[] = {int64_t{sale_id}};
    // The LEFT JOIN keeps a sale without a customer; an inner join would report it as not found.
    auto sale_rows = db::query_all_rows(
        tx,
        "SELECT v.*, c.NOME AS NOME_CLIENTE, c.CONTATO, c.CPF_CNPJ, c.ENDERECO FROM VENDAS v LEFT JOIN CLIENTES c ON "
        "v.ID_CLIENTE=c.ID WHERE v.ID=?",
        key);
    if (!sale_rows) return std::unexpected(std::move(sale_rows.error()));
    if (sale_rows->empty()) return std::unexpected(db::ClientError::other("Venda não encontrada"));
    json& sale = sale_rows->front();

    auto item_rows = db::query_all_rows(
        tx,
        "SELECT vi.*, p.DESCRICAO, p.CODIGO_BARRAS FROM VENDA_ITENS vi JOIN ESTOQUE p ON vi.ID_PRODUTO=p.ID WHERE "
        "vi.ID_VENDA=?",
        key);
    if (!item_rows) return std::unexpected(std::move(item_rows.error()));
    json items = json::array();
    for (auto& i : *item_rows)
      items.push_back({{"codigo", i["CODIGO_BARRAS"]},
                       {"id", i["ID_PRODUTO"]},
                       {"nome", i["DESCRICAO"]},
                       {"preco", i["PRECO_UNITARIO"]},
                       {"quantidade", i["QUANTIDADE"]}});
    // A sale a comanda closed into may also hold free-text lines and other
    // charges (its fees); the column comes with the table of those lines.
    json other_charges = nullptr;
    // The sale was read with v.*, so the column is in the row only where the database has it.
    // Without this test the query below would fail the whole read on a database that lacks the
    // table.
    if (sale.contains("VALOR_OUTROS")) {
      auto free_rows = db::query_all_rows(
          tx, "SELECT DESCRICAO, QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS_AVULSOS WHERE ID_VENDA=? ORDER BY ID", key);
      if (!free_rows) return std::unexpected(std::move(free_rows.error()));
      // These lines have no product behind them, so they carry neither "codigo" nor "id".
      for (auto& i : *free_rows)
        items.push_back({{"nome", i["DESCRICAO"]}, {"preco", i["PRECO_UNITARIO"]}, {"quantidade", i["QUANTIDADE"]}});
      // A null, zero or negative amount leaves other_charges null, and the reply then has no
      // "outrasDespesas" key at all.
      if (sale["VALOR_OUTROS"].is_number() && sale["VALOR_OUTROS"].get<double>() > 0)
        other_charges = sale["VALOR_OUTROS"];
    }

    auto pay_rows = db::query_all_rows(tx, "SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA=?", key);
    if (!pay_rows) return std::unexpected(std::move(pay_rows.error()));
    json payments = json::object();
    for (auto& p : *pay_rows) {
      const auto method = common::json_value_as_text(p["METODO"]);
      if (!method || method->empty()) continue;
      payments[payment_key(*method)] = p["VALOR"];
    }
    // Set after the loop, so the sale's own total stands even if a stored method maps to the key
    // "total".
    payments["total"] = sale["VALOR_TOTAL"];

    auto terms = db::query_all_rows(tx, "SELECT DADOS FROM FINANCE_TERMS WHERE ID_VENDA=?", key);
    if (!terms) return std::unexpected(std::move(terms.error()));
    json finance = nullptr;
    if (!terms->empty() && terms->front()["DADOS"].is_string()) {
      // With exceptions off, broken text parses to a discarded value. It becomes null, so
      // unreadable terms do not cost the caller the rest of the sale.
      finance = json::parse(terms->front()["DADOS"].get<std::string>(), nullptr, false);
      if (finance.is_discarded()) finance = nullptr;
    }

    // A sale without a customer still gets a full "cliente" object: its id and contact fields are
    // null and its name is "Diversos".
    const bool has_customer = !sale["ID_CLIENTE"].is_null();
    json customer = {{"contato", has_customer ? sale["CONTATO"] : json()},
                     {"documento", has_customer ? sale["CPF_CNPJ"] : json()},
                     {"endereco", has_customer ? sale["ENDERECO"] : json()},
                     {"id", sale["ID_CLIENTE"]},
                     {"nome", sale["NOME_CLIENTE"].is_null() ? json("Diversos") : sale["NOME_CLIENTE"]}};
    json data = {{"cliente", std::move(customer)},
                 {"desconto", sale["VALOR_DESCONTO"].is_null() ? json(0.0) : sale["VALOR_DESCONTO"]},
                 {"finance", std::move(finance)},
                 {"historico", {{"data_venda", sale["DATA_VENDA"]}, {"id", sale["ID"]}, {"status", sale["STATUS"]}}},
                 {"pagamentos", std::move(payments)},
                 {"venda", {{"itens", std::move(items)}}}};
    if (!other_charges.is_null()) data["outrasDespesas"] = std::move(other_charges);
    return json{{"saleData", std::move(data)}, {"success", true}};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> sales_by_period(const db::DbPool& pool, std::string_view start, std::string_view end,
                                                 std::optional<common::ListPage> page) {
  // Shared by both forms of the list so that their rows have the same columns. It starts after
  // SELECT, which lets FIRST and SKIP go in front, and ends inside the WHERE, which lets a further
  // condition follow.
  static constexpr std::string_view kColumns =
      "v.ID, v.DATA_VENDA, v.VALOR_TOTAL, v.STATUS, c.NOME AS NOME_CLIENTE FROM VENDAS v LEFT JOIN CLIENTES c ON "
      "v.ID_CLIENTE=c.ID WHERE v.DATA_VENDA BETWEEN ? AND ?";
  auto r = db::with_transaction(pool, kReadOnly, [&](db::Tx& tx) -> db::ClientResult<json> {
    // Without a page the result is a bare array of the period's rows, not the reply
    // list_page_reply builds.
    if (!page) {
      const db::Param p[] = {std::string(start), std::string(end)};
      auto rows = db::query_all_rows(tx, "SELECT " + std::string(kColumns) + " ORDER BY v.DATA_VENDA DESC", p);
      if (!rows) return std::unexpected(std::move(rows.error()));
      json out = json::array();
      for (auto& row : *rows) out.push_back(std::move(row));
      return out;
    }
    // The id breaks ties of a time, so that no sale shows on two pages. A
    // page after a sale starts below that sale's own time and id, read from
    // the sale itself so that no rounding of its time in the reply matters.
    std::vector<db::Param> p{db::Param{page->limit}, db::Param{page->offset}, db::Param{std::string(start)},
                             db::Param{std::string(end)}};
    std::string below;
    if (page->after) {
      below =
          " AND (v.DATA_VENDA < (SELECT a.DATA_VENDA FROM VENDAS a WHERE a.ID=?) OR (v.DATA_VENDA = (SELECT "
          "a.DATA_VENDA FROM VENDAS a WHERE a.ID=?) AND v.ID < ?))";
      // The marks bind in the order they stand in the statement: limit, offset, start, end, then
      // this id three times. If sales 7 and 9 share a time and the page follows 9, sale 7 is
      // listed and 9 is not. If no sale has the id, both subqueries give null and the page is
      // empty.
      for (int i = 0; i < 3; ++i) p.emplace_back(static_cast<int64_t>(*page->after));
    }
    auto rows = db::query_all_rows(
        tx, "SELECT FIRST ? SKIP ? " + std::string(kColumns) + below + " ORDER BY v.DATA_VENDA DESC, v.ID DESC", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const db::Param period[] = {std::string(start), std::string(end)};
    // The count leaves out the "below" condition, so the total covers the whole period on later
    // pages too.
    auto count = tx.query("SELECT COUNT(*) FROM VENDAS v WHERE v.DATA_VENDA BETWEEN ? AND ?", period);
    if (!count) return std::unexpected(std::move(count.error()));
    int64_t total = 0;
    if (!count->empty() && !count->front().empty())
      if (const auto* n = std::get_if<int64_t>(&count->front()[0].value)) total = *n;
    json out = json::array();
    for (auto& row : *rows) out.push_back(std::move(row));
    return common::list_page_reply(std::move(out), total, *page);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> sale_details_from_payload(const db::DbPool& pool, const json& payload) {
  const json& by_key = member(payload, "saleId");
  // Both 42 and {"saleId": 42} lead to sale 42.
  auto id = db::parse_id(by_key.is_null() ? payload : by_key);
  if (!id) return std::unexpected(id.error().text());
  return sale_details(pool, *id);
}

std::expected<json, std::string> sales_by_period_from_payload(const db::DbPool& pool, const json& payload) {
  // A bound that is there but no text (a number, a list) is no date: it is
  // refused below rather than read as an open side.
  const auto text = [&](const char* first, const char* second) -> std::optional<std::string> {
    // The first name wins whenever it holds a text, even an empty one: {"start": "", "dataInicio":
    // "2024-01-01"} gives an open start. A first value that is no text gives way to a text under
    // the second name.
    if (const json& a = member(payload, first); a.is_string()) return a.get<std::string>();
    if (const json& b = member(payload, second); b.is_string()) return b.get<std::string>();
    if (!member(payload, first).is_null() || !member(payload, second).is_null()) return std::nullopt;
    return std::string();
  };
  const auto start_text = text("start", "dataInicio");
  const auto end_text = text("end", "dataFim");
  if (!start_text || !end_text) return std::unexpected(std::string(kInvalidPeriod));
  // Trimming comes before the test for empty, so a bound of blanks alone also counts as open.
  std::string start(common::trim_unicode_ws(*start_text));
  std::string end(common::trim_unicode_ws(*end_text));
  // The screen's date fields send an empty text for a side left open.
  if (start.empty()) start = std::string(kPeriodEarliest);
  if (end.empty()) end = std::string(kPeriodLatest);
  // The order of the two bounds is not checked: a start after the end passes, and BETWEEN then
  // matches no row.
  if (!is_period_bound(start) || !is_period_bound(end)) return std::unexpected(std::string(kInvalidPeriod));
  // Ten characters mean a bare day, which as a timestamp is its midnight. 2024-03-31 becomes
  // 2024-03-31 23:59:59, or the sales made during that day would drop out.
  if (end.size() == 10) end += " 23:59:59";
  return sales_by_period(pool, start, end, common::list_page_of(payload));
}

}  // namespace qv::sales

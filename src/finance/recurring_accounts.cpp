/*
 * Keeps the recurring accounts (subscriptions) and turns each one's unbilled months into
 * receivables. recurring_dispatch routes the four operations. Creation and the catch-up runs both
 * end in generate_for_accounts, which gives each account a transaction of its own, so one failing
 * account does not stop the others. Within it, generate_account locks the account, checks its
 * customer and product, then for each missing month looks for a receivable, inserts one if there
 * is none and stamps the month on the account. A month is written everywhere as its first day, and
 * that stamp decides where the next run starts.
 */
#include "finance/recurring_accounts.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "catalog/catalog_payload.hpp"
#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"
#include "db/claimed_write.hpp"
#include "finance/finance_ledger.hpp"

namespace qv::finance {

namespace {

using db::Param;
using std::chrono::year_month_day;

// The farthest back a catch-up reaches in one run: fifty years of months.
constexpr int64_t kMaxMonthsBehind = 600;

// Gives a business refusal the same type as a database failure, so a transaction callback returns
// either one the same way and db_error_message turns both into text.
db::ClientError failure(std::string message) { return db::ClientError::other(std::move(message)); }

// Returns a reference into obj, or to a shared null when obj is no object or lacks the key, so
// callers can test the type without checking presence first. The object must outlive the result,
// which is why rows are held in named variables before their members are read.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The day by the machine's local time zone, not UTC, so the month turns at local midnight. tm_year
// counts from 1900 and tm_mon from 0, hence the two corrections.
year_month_day today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return year_month_day{std::chrono::year(tm.tm_year + 1900), std::chrono::month(unsigned(tm.tm_mon + 1)),
                        std::chrono::day(unsigned(tm.tm_mday))};
}

// The first ten characters as a real "%Y-%m-%d" day.
std::optional<year_month_day> read_day(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  // Whatever follows the day is dropped unread: "2024-03-15T08:00" reads as 2024-03-15.
  s = s.substr(0, 10);
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  // With all eight positions known to be digits, the from_chars calls below cannot fail or meet a
  // sign, so their error result is not looked at.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  const year_month_day d{std::chrono::year(num(0, 4)), std::chrono::month(unsigned(num(5, 2))),
                         std::chrono::day(unsigned(num(8, 2)))};
  // The shape alone lets "2023-02-29" or a month 13 through; ok() refuses them against the
  // calendar.
  if (!d.ok()) return std::nullopt;
  return d;
}

// The zero padding matters: read_day takes the parts by fixed position, and the same text is
// stored and searched for as a receivable's COMPETENCIA.
std::string day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

year_month_day month_start(year_month_day d) { return d.year() / d.month() / std::chrono::day(1); }
// Steps by year and month and only then sets the day, so 2024-01-31 gives 2024-02-01 rather than
// an invalid 31 February, and December rolls into January.
year_month_day next_month(year_month_day d) {
  const std::chrono::year_month next = std::chrono::year_month{d.year(), d.month()} + std::chrono::months(1);
  return next / std::chrono::day(1);
}
// Whole months apart with the days ignored: from 2023-11 to 2024-02 is 12 + 2 - 11 = 3. The result
// is negative when `from` is the later month.
int64_t months_between(year_month_day from, year_month_day to) {
  return (int64_t(int(to.year())) - int(from.year())) * 12 + int64_t(unsigned(to.month())) - unsigned(from.month());
}

// The product is taken in 128 bits, so two 64-bit factors cannot overflow it, and it becomes a
// double only for the final division: 105 cents x 7 is 735, then 7.35.
double cents_times(int64_t cents, int64_t quantity) {
  return static_cast<double>(static_cast<__int128>(cents) * quantity) / 100.0;
}

// Accepts JSON integers only. A fraction, a text or null gives nullopt, and each caller decides
// whether that means a default or a refusal.
std::optional<int64_t> integer_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// Case and surrounding blanks do not count, much as in the UPPER(TRIM(...)) of the queries that
// pick the accounts. A null status is not active.
bool is_active(const json& status) {
  if (!status.is_string()) return false;
  return common::ascii_upper(common::trim_unicode_ws(status.get_ref<const std::string&>())) == "ATIVA";
}

// Where an account's catch-up starts: the month after its last generation,
// else the reference month itself (an account never generated does not reach back).
year_month_day start_competence(const json& last, year_month_day target) {
  // A stamp of 2024-03-01 gives 2024-04-01. The stamp's own day is irrelevant because next_month
  // always lands on the first; a null or unreadable stamp falls through to the target.
  if (last.is_string())
    if (auto d = read_day(last.get_ref<const std::string&>())) return next_month(*d);
  return target;
}

// One account's months up to `target`, on its own transaction: the count inserted.
db::ClientResult<int64_t> generate_account(db::Tx& tx, int64_t id, year_month_day target) {
  const Param key[] = {id};
  // A look without the lock first: an account already at the target month,
  // or no longer active, has nothing to do, and a generator that meets
  // another one on the same account waits here and then finds it done
  // instead of failing on the lock the other took.
  auto glance = tx.query_one("SELECT STATUS, ULTIMA_GERACAO FROM CONTAS_RECORRENTES WHERE ID = ?", key);
  // The outer result tells of a failed query, the inner one of a missing row. An account deleted
  // since its ID was collected is simply nothing to do, not an error.
  if (!glance) return std::unexpected(std::move(glance.error()));
  if (!*glance) return 0;
  {
    const json seen = db::row_to_json_ms(std::move(**glance));
    if (!is_active(member(seen, "STATUS"))) return 0;
    // With the last stamp at 2024-05-01 and the same target, the start is 2024-06-01, past the
    // target, so the account is left without taking the lock.
    if (start_competence(member(seen, "ULTIMA_GERACAO"), target) > target) return 0;
  }
  // Everything used from here on is read again under the row lock, since another transaction may
  // have changed the account after the first look. The lock lasts until this transaction ends and
  // keeps a second generator out of the month loop.
  auto locked = tx.query_one(
      "SELECT ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS, ULTIMA_GERACAO FROM CONTAS_RECORRENTES "
      "WHERE ID = ? WITH LOCK",
      key);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return 0;
  const json row = db::row_to_json_ms(std::move(**locked));
  if (!is_active(member(row, "STATUS"))) return 0;
  const int64_t customer = integer_of(member(row, "ID_CLIENTE")).value_or(0);
  const int64_t product = integer_of(member(row, "ID_PRODUTO")).value_or(0);
  const int64_t quantity = integer_of(member(row, "QUANTIDADE")).value_or(0);
  const auto due_day = integer_of(member(row, "DIA_VENCIMENTO"));
  const std::string tag = std::to_string(id);
  // A stored account gets no defaults here, unlike in create_account: a missing quantity has
  // become 0 and fails together with a missing due day.
  if (quantity < 1 || !due_day || *due_day < 1 || *due_day > 31)
    return std::unexpected(failure("Quantidade ou dia de vencimento inválido na assinatura #" + tag));

  const Param customer_key[] = {customer};
  auto found_customer = tx.query_one("SELECT ID FROM CLIENTES WHERE ID = ?", customer_key);
  if (!found_customer) return std::unexpected(std::move(found_customer.error()));
  if (!*found_customer) return std::unexpected(failure("Cliente da assinatura #" + tag + " não encontrado."));

  const Param product_key[] = {product};
  auto found_product = tx.query_one("SELECT DESCRICAO, PRECO_VENDA, PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", product_key);
  if (!found_product) return std::unexpected(std::move(found_product.error()));
  if (!*found_product) return std::unexpected(failure("Produto da assinatura não encontrado: " + tag));
  // Holds the row for the rest of the function, as `descricao` refers into it; `name` is a copy of
  // its own.
  const json item = db::row_to_json_ms(std::move(**found_product));
  const json& descricao = member(item, "DESCRICAO");
  const std::string name(
      common::trim_unicode_ws(descricao.is_string() ? descricao.get_ref<const std::string&>() : std::string_view()));
  const double price = json_value_as_amount(member(item, "PRECO_VENDA"));
  const double cost = json_value_as_amount(member(item, "PRECO_CUSTO"));
  // An amount that cannot be read comes back as 0, so it is refused as a price but counts as a
  // zero cost. A price below the cost is allowed.
  if (!(price > 0) || cost < 0) return std::unexpected(failure("Preço ou custo inválido na assinatura #" + tag));

  // Computed from the locked row, not from the first look. If another generator has finished
  // meanwhile, the start lies past the target and the loop below runs zero times.
  const year_month_day start = start_competence(member(row, "ULTIMA_GERACAO"), target);
  // Bounds the loop before anything is inserted. The difference leaves out one end of the range,
  // so a start exactly 600 months back still passes.
  if (months_between(start, target) > kMaxMonthsBehind)
    return std::unexpected(failure("Competência da assinatura inválida."));

  // Whole cents before the quantity multiplies them: 19,90 x 3 is 59,70.
  const int64_t price_cents = amount_cents(price);
  const int64_t cost_cents = amount_cents(cost);
  // Filled once for all the months: a catch-up over several missed months charges each of them at
  // the product's current price and cost. Only the description, due date and competence change
  // within the loop.
  RecurringReceivable r;
  r.customer_id = customer;
  r.account_id = id;
  r.total = cents_times(price_cents, quantity);
  r.principal = r.total;
  r.expected_cost = cents_times(cost_cents, quantity);
  // Subtracted in whole cents before dividing, so it agrees with total less cost: 1990 x 3 - 1200
  // x 3 is 2370, giving 23.70. It turns negative when the cost exceeds the price.
  r.expected_profit = static_cast<double>(static_cast<__int128>(price_cents) * quantity -
                                          static_cast<__int128>(cost_cents) * quantity) /
                      100.0;
  int64_t inserted = 0;
  // Both ends are included and both are first days, so the comparison goes by month: a start of
  // 2024-02-01 and a target of 2024-04-01 make three rounds.
  for (year_month_day c = start; c <= target; c = next_month(c)) {
    const std::string competence = day_text(c);
    auto existing = find_recurring_receivable(tx, id, competence);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A month already billed is not billed twice, and it still gets stamped below; otherwise the
    // account would stay behind and be picked again on every run.
    if (existing->empty()) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "%02u/%04d", unsigned(c.month()), int(c.year()));
      r.description = std::to_string(quantity) + "x " + name + " - Ref. " + ref;
      // The account's due day is fitted to each month by itself, so day 31 falls on 30 April and
      // returns to 31 in May.
      r.due_date = day_text(recurring_due_date(int(c.year()), int(unsigned(c.month())), int(*due_day)));
      r.competence = competence;
      if (auto done = insert_recurring_receivable(tx, r); !done) return std::unexpected(std::move(done.error()));
      ++inserted;
    }
    // The stamp shares the transaction with the insert, so a failure in a later month rolls back
    // both and the next run starts from the same place.
    if (auto done = stamp_recurring_generation(tx, competence, id); !done) return std::unexpected(std::move(done.error()));
  }
  return inserted;
}

std::expected<json, std::string> list_accounts(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) {
    // The left joins keep accounts whose customer or product no longer exists, showing placeholder
    // texts and a price of 0 instead of dropping the account from the list. The price shown is the
    // product's current one.
    return c.query(
        "SELECT r.*, COALESCE(c.NOME, 'Cliente removido') AS NOME_CLIENTE, COALESCE(p.DESCRICAO, 'Produto removido') "
        "AS DESCRICAO_PRODUTO, COALESCE(p.PRECO_VENDA, 0) AS PRECO_VENDA FROM CONTAS_RECORRENTES r LEFT JOIN CLIENTES c "
        "ON r.ID_CLIENTE = c.ID LEFT JOIN ESTOQUE p ON r.ID_PRODUTO = p.ID ORDER BY c.NOME, r.ID");
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  json out = json::array();
  for (auto& r : *rows) out.push_back(db::row_to_json_ms(std::move(r)));
  return out;
}

// The first of the keys whose member reads as a 32-bit integer.
std::optional<int32_t> first_i32(const json& payload, std::string_view a, std::string_view b) {
  // The second key is tried not only when the first is absent but also when its value does not
  // read as an integer.
  if (auto v = catalog::json_value_as_i32(member(payload, a))) return v;
  return catalog::json_value_as_i32(member(payload, b));
}

std::expected<json, std::string> create_account(const db::DbPool& pool, const json& payload) {
  const auto customer = first_i32(payload, "idCliente", "ID_CLIENTE");
  if (!customer || *customer <= 0) return std::unexpected("ID do cliente é obrigatório.");
  const auto product = first_i32(payload, "idProduto", "ID_PRODUTO");
  if (!product || *product <= 0) return std::unexpected("ID do produto é obrigatório.");
  // Only a missing or unreadable quantity becomes 1; a given 0 or negative one is refused. The due
  // day below works alike, with 10 as its default.
  const int32_t quantity = first_i32(payload, "quantidade", "QUANTIDADE").value_or(1);
  if (quantity < 1) return std::unexpected("Quantidade inválida para assinatura recorrente.");
  const int32_t due_day = first_i32(payload, "diaVencimento", "DIA_VENCIMENTO").value_or(10);
  if (due_day < 1 || due_day > 31) return std::unexpected("Dia de vencimento inválido (1 a 31).");

  // Only the account itself is written in here. Its first charge is generated afterwards in
  // another transaction, so a failure there leaves the new account in place.
  auto created = db::run_claimed_write(pool, "RECURRING_CREATE", payload, [&](db::Tx& tx) -> db::ClientResult<json> {
    const Param customer_key[] = {int64_t{*customer}};
    auto c = tx.query_one("SELECT ID FROM CLIENTES WHERE ID = ?", customer_key);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!*c) return std::unexpected(failure("Cliente selecionado não foi encontrado."));
    const Param product_key[] = {int64_t{*product}};
    auto p = tx.query_one("SELECT ID, PRECO_VENDA FROM ESTOQUE WHERE ID = ?", product_key);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p) return std::unexpected(failure("Produto selecionado não foi encontrado."));
    const json item = db::row_to_json_ms(std::move(**p));
    // The same price rule as in generate_account, applied early so that an account which could
    // never be charged is not created.
    if (!(json_value_as_amount(member(item, "PRECO_VENDA")) > 0))
      return std::unexpected(failure("O produto/serviço selecionado precisa ter preço de venda maior que zero."));
    const Param values[] = {int64_t{*customer}, int64_t{*product}, int64_t{quantity}, int64_t{due_day}};
    auto id = tx.query_one(
        "INSERT INTO CONTAS_RECORRENTES (ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS) VALUES (?, ?, ?, "
        "?, 'ATIVA') RETURNING ID",
        values);
    if (!id) return std::unexpected(std::move(id.error()));
    const json row = db::row_to_json_ms(std::move(**id));
    // The ID is given under both spellings; the generation step below reads the lower-case one.
    return json{{"success", true}, {"ID", member(row, "ID")}, {"id", member(row, "ID")}};
  });
  if (!created) return created;
  // The month's charge of the new account at once. A resend answered from
  // the stored reply comes here too and finds that month done (or tries a
  // failed one again).
  json reply = std::move(*created);
  const auto new_id = integer_of(member(reply, "id"));
  json generation_error = nullptr;
  int64_t generated = 0;
  if (new_id) {
    // Uses today's date, not a "now" from the payload. A new account has no stamp, so this makes
    // one charge, for the current month.
    GenerationResult g = generate_for_accounts(pool, {*new_id}, today_local());
    generated = g.generated;
    if (!g.errors.empty()) {
      // The failure's text alone, without the account prefix of "errors".
      const std::string prefix = "Assinatura #" + std::to_string(*new_id) + ": ";
      // With a single ID there is at most one error. The prefix above must stay identical to the
      // one generate_for_accounts builds, or it is left in the text.
      std::string text = g.errors.front();
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
      generation_error = text;
    }
  }
  // "success" stays true even when the charge failed: the account exists, and a non-null
  // "generationError" is what reports the failure.
  reply["generated"] = generated;
  reply["generationError"] = generation_error;
  return reply;
}

std::expected<json, std::string> delete_account(const db::DbPool& pool, const json& payload) {
  // The payload may be an object with "id" or the bare ID itself.
  const json& given = payload.is_object() ? member(payload, "id") : payload;
  const auto id = catalog::json_value_as_i32(given);
  if (!id || *id < 1) return std::unexpected("Identificador de assinatura inválido.");
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    const Param key[] = {int64_t{*id}};
    // Looked up first so that an unknown ID gets a message of its own instead of a delete that
    // matches no row.
    auto found = tx.query_one("SELECT ID FROM CONTAS_RECORRENTES WHERE ID = ?", key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(failure("Assinatura recorrente não encontrada."));
    // Removes the account's row and issues no statement against the receivables generated from it.
    return tx.exec("DELETE FROM CONTAS_RECORRENTES WHERE ID = ?", key);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

// The payload's "now" as the reference day; a later day than today counts
// as today, so no caller charges months that have not come.
year_month_day reference_day(const json& payload) {
  const year_month_day today = today_local();
  const json& now = member(payload, "now");
  if (!now.is_string()) return today;
  auto d = read_day(now.get_ref<const std::string&>());
  // With today at 2024-05-20, "2024-07-01" gives 2024-05-20, while "2024-03-10" is kept and stops
  // the catch-up at March. Unreadable text also means today.
  if (!d || *d > today) return today;
  return *d;
}

}  // namespace

int days_in_month(int year, int month) {
  // Out-of-range input gets 30 rather than an error, and is turned away before the calendar types
  // see it.
  if (year < 1 || year > 9999 || month < 1 || month > 12) return 30;
  const std::chrono::year_month_day_last last{std::chrono::year(year) / std::chrono::month(unsigned(month)) /
                                              std::chrono::last};
  return int(unsigned(last.day()));
}

year_month_day recurring_due_date(int year, int month, int due_day) {
  const int limit = days_in_month(year, month);
  // Clamps to the month at both ends: day 31 in February 2023 becomes 28, in February 2024 it
  // becomes 29, and anything below 1 becomes 1.
  const int day = due_day < 1 ? 1 : (due_day > limit ? limit : due_day);
  return year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
}

// Numbers pass through as they are; texts may use a comma or a point for decimals, but no
// thousands separator: "19,90" gives 19.9, while "1.234,56" becomes "1.234.56", is not read to its
// end and gives 0. Zero thus stands for both a real zero and an unreadable value.
double json_value_as_amount(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  std::string t(common::trim_unicode_ws(v.get_ref<const std::string&>()));
  for (char& ch : t)
    if (ch == ',') ch = '.';
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (first != last && *first == '+') ++first;
  double x = 0;
  auto [end, ec] = std::from_chars(first, last, x);
  // The whole text must have been consumed, so "12abc" is refused. The finiteness test is needed
  // because from_chars also reads "inf" and "nan".
  if (t.empty() || ec != std::errc() || end != last || !std::isfinite(x)) return 0;
  return x;
}

// An empty result means the month is not billed yet. The answer holds until the insert only
// because generate_account has the account's row locked. The competence must be the same
// first-of-month text the insert stores.
db::ClientResult<std::vector<db::ResultRow>> find_recurring_receivable(db::Tx& tx, int64_t account_id,
                                                                        const std::string& competence) {
  const Param p[] = {account_id, competence};
  return tx.query("SELECT ID FROM CONTAS_RECEBER WHERE ID_RECORRENTE = ? AND COMPETENCIA = ?", p);
}

db::ClientResult<void> insert_recurring_receivable(db::Tx& tx, const RecurringReceivable& r) {
  // The order follows the column list with its four literals left out (the received amount 0,
  // 'ABERTO', 'CREDIARIO' and 'ASSINATURA'); adding or moving a column means changing both.
  const Param p[] = {r.customer_id, r.description, r.total,     r.due_date,     r.expected_profit,
                     r.account_id,  r.competence,  r.principal, r.expected_cost};
  return tx.exec(
      "INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS, "
      "LUCRO_PREVISTO, ID_RECORRENTE, COMPETENCIA, VALOR_PRINCIPAL, CUSTO_PREVISTO, ESPECIE, TIPO_DOCUMENTO) VALUES "
      "(?, ?, ?, 0, ?, 'ABERTO', ?, ?, ?, ?, ?, 'CREDIARIO', 'ASSINATURA')",
      p);
}

// Overwrites the stamp without comparing it, so the months must be stamped in ascending order, as
// the loop in generate_account does.
db::ClientResult<void> stamp_recurring_generation(db::Tx& tx, const std::string& competence, int64_t account_id) {
  const Param p[] = {competence, account_id};
  return tx.exec("UPDATE CONTAS_RECORRENTES SET ULTIMA_GERACAO = ? WHERE ID = ?", p);
}

GenerationResult generate_for_accounts(const db::DbPool& pool, const std::vector<int64_t>& ids,
                                       year_month_day reference) {
  GenerationResult out;
  if (ids.empty()) return out;
  (void)db::ensure_schema_v35(pool);
  // Reduced to the first of the month because generate_account compares whole dates and takes the
  // target as the start for an account never generated.
  const year_month_day target = month_start(reference);
  for (int64_t id : ids) {
    // Two generators on one account: the loser of the lock runs again (at
    // most twice) and then finds the months done.
    auto r = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2,
                                           [&](db::Tx& tx) { return generate_account(tx, id, target); });
    if (r) {
      // Added from the returned count, outside the callback, so an attempt that was rolled back
      // and run again is not counted twice.
      out.generated += *r;
      continue;
    }
    const std::string text = db::db_error_message(r.error());
    std::fprintf(stderr, "Falha ao gerar assinatura #%lld: %s\n", static_cast<long long>(id), text.c_str());
    out.errors.push_back("Assinatura #" + std::to_string(id) + ": " + text);
  }
  return out;
}

std::expected<json, std::string> generate_recurring_accounts(const db::DbPool& pool, const json& payload) {
  const year_month_day reference = reference_day(payload);
  // Only the accounts behind the reference month: one already there has
  // nothing to generate, and a shop with thousands of subscriptions would
  // otherwise pay one look per account on every run.
  const std::string target = day_text(month_start(reference));
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    const Param p[] = {target};
    return c.query(
        "SELECT ID FROM CONTAS_RECORRENTES WHERE UPPER(TRIM(COALESCE(STATUS, ''))) = 'ATIVA' AND (ULTIMA_GERACAO IS "
        "NULL OR ULTIMA_GERACAO < ?)",
        p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows)
    if (!row.empty())
      if (const auto* v = std::get_if<int64_t>(&row.front().value)) ids.push_back(*v);
  GenerationResult g = generate_for_accounts(pool, ids, reference);
  // Failures of single accounts are listed in "errors" while "success" stays true; only a failed
  // selection query makes the whole operation fail.
  return json{{"success", true}, {"generated", g.generated}, {"errors", g.errors}};
}

void generate_pending_recurring(const db::DbPool& pool) {
  const std::string month = day_text(month_start(today_local()));
  // Asks for a single row, enough to know whether a run is worthwhile. A failed probe ends
  // quietly, as if nothing were due.
  auto due = db::with_connection(pool, [&](db::Connection& c) {
    const Param p[] = {month};
    return c.query(
        "SELECT FIRST 1 ID FROM CONTAS_RECORRENTES WHERE UPPER(TRIM(COALESCE(STATUS, ''))) = 'ATIVA' AND "
        "(ULTIMA_GERACAO IS NULL OR ULTIMA_GERACAO < ?)",
        p);
  });
  if (!due || due->empty()) return;
  // The null payload has no "now", so the run refers to today. What arrives here is a failure to
  // select the accounts; those of single accounts were already printed by generate_for_accounts.
  if (auto r = generate_recurring_accounts(pool, nullptr); !r)
    std::fprintf(stderr, "[Quintavelor Recorrentes] Falha ao gerar contas recorrentes pendentes: %s\n",
                 r.error().c_str());
}

// Any other operation name is answered with not_mine, which keeps "not handled here" apart from a
// handled operation that failed.
DispatchOutcome recurring_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  std::expected<json, std::string> r;
  if (operation == "recurring.list")
    r = list_accounts(pool);
  else if (operation == "recurring.create")
    r = create_account(pool, payload);
  else if (operation == "recurring.delete")
    r = delete_account(pool, payload);
  else if (operation == "recurring.generate")
    r = generate_recurring_accounts(pool, payload);
  else
    return DispatchOutcome::not_mine();
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

}  // namespace qv::finance

// Recurring accounts through the screens' channels, against a real database:
// the create and delete rules, the monthly generation with its catch-up, its
// limits and its failures, the pending job, and two programs generating at
// once. Expected dates and amounts come from python3 (calendar, dateutil's
// relativedelta, Decimal), never from the code under test.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "db/schema_test_support.hpp"
#include "finance/recurring_accounts.hpp"
#include "finance_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

using test::channel_fails;
using test::channel_ok;

// The user object that call and refused put into their payloads; the child program's threads send
// the same one.
const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// What python3 prints for a short program (the independent oracle).
std::string python(const std::string& program) {
  // The shell hands the program over inside single quotes, newlines included, so a program passed
  // here must use double quotes for its own strings and contain no single quote.
  const std::string command = "python3 -c '" + program + "'";
  FILE* p = popen(command.c_str(), "r");
  // A shell that cannot be started gives an empty text. The exit status of python3 is not looked
  // at either, so a missing module also ends in an empty or partial text and shows up as a failed
  // comparison in the test.
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "%Y-%m-01" of today's month moved by `months`, by python's calendar.
std::string month_from_today(int months) {
  // The day is set to 1 before the months are added, so the sum cannot be clipped to a shorter
  // month's end. The result has the same YYYY-MM-DD form as the dates the fixture reads back,
  // which lets tests compare plain strings.
  return python(
      "import datetime\nfrom dateutil.relativedelta import relativedelta\n"
      "d = datetime.date.today().replace(day=1) + relativedelta(months=" +
      std::to_string(months) + ")\nprint(d.isoformat())");
}

// The registration runs during static initialisation and googletest owns the environment from then
// on, so nothing here deletes it. The pointer stays for the fixture's constructor and for the path
// handed to the child programs.
test_db::ManagerDatabase* const shared =
    static_cast<test_db::ManagerDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::ManagerDatabase(8)));

// Puts the tables into a known state, sends payloads through the channels, and writes or reads
// accounts and charges directly in SQL, so that what a channel reports can be checked against the
// rows themselves.
class Recurring : public test_db::FinanceDbTest {
 protected:
  Recurring() : FinanceDbTest(shared) {}
  // Charges are deleted first, then accounts, then products and customers, so each row goes before
  // the ones it refers to. The fixed ids 7, 8, 5 and 6 are what the tests rely on.
  void fresh() override {
    for (const char* t : {"CONTAS_RECEBER", "CONTAS_RECORRENTES", "BUSINESS_OPERATIONS", "ESTOQUE", "CLIENTES"})
      exec(std::string("DELETE FROM ") + t);
    exec("INSERT INTO CLIENTES (ID, NOME) VALUES (7, 'Maria Silva')");
    exec("INSERT INTO CLIENTES (ID, NOME) VALUES (8, 'João Souza')");
    // The spaces around the description are deliberate: the list is expected to return them as
    // stored, while the text of a charge is expected without them.
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (5, '  Plano Mensal ', 19.90, 7.35)");
    // A cost of zero is a valid product, unlike a price of zero or a negative cost, which the
    // failure test expects to be reported.
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (6, 'Manutenção', 120, 0)");
  }
  // The payload is taken by value, so a test can send the same object twice without finding a user
  // in it. A null payload becomes an object when the user is set; any other value, such as a bare
  // id, goes out without one.
  json call(std::string_view channel, json payload) {
    if (payload.is_object() || payload.is_null()) payload["user"] = kAdmin;
    return channel_ok(pool(), channel, payload);
  }
  // The counterpart of call for requests that must fail: the user is added in the same way and the
  // error text is returned for comparison.
  std::string refused(std::string_view channel, json payload) {
    if (payload.is_object() || payload.is_null()) payload["user"] = kAdmin;
    return channel_fails(pool(), channel, payload);
  }
  // An account as the table holds it, with its last generation (or none).
  int64_t account(int64_t customer, int64_t product, int quantity, int day, const std::string& last,
                  const std::string& status = "ATIVA") {
    // The insert goes straight to the table and so passes by the create channel's rules; that is
    // how tests get a due day of 40 or a customer 99 that does not exist. An empty last is written
    // as NULL, meaning never generated.
    return row("INSERT INTO CONTAS_RECORRENTES (ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS, "
               "ULTIMA_GERACAO) VALUES (" +
               std::to_string(customer) + ", " + std::to_string(product) + ", " + std::to_string(quantity) + ", " +
               std::to_string(day) + ", '" + status + "', " + (last.empty() ? "NULL" : "'" + last + "'") +
               ") RETURNING ID")["ID"]
        .get<int64_t>();
  }
  std::string last_generation(int64_t id) {
    // The cast to ten characters gives YYYY-MM-DD. NULL arrives as something other than a string
    // and is returned as an empty text.
    json v = row("SELECT CAST(ULTIMA_GERACAO AS VARCHAR(10)) AS U FROM CONTAS_RECORRENTES WHERE ID = " +
                 std::to_string(id))["U"];
    return v.is_string() ? v.get<std::string>() : "";
  }
  std::vector<json> charges(int64_t id) {
    // Ordering by COMPETENCIA makes index 0 the oldest month, which the tests use. One test
    // compares whole rows, so a column added to this select must be added to its expected object
    // too.
    return rows(
        "SELECT CAST(COMPETENCIA AS VARCHAR(10)) AS COMPETENCIA, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS VENCIMENTO, "
        "DESCRICAO, VALOR_TOTAL, VALOR_PRINCIPAL, CUSTO_PREVISTO, LUCRO_PREVISTO, VALOR_RECEBIDO, STATUS, ID_CLIENTE, "
        "ESPECIE, TIPO_DOCUMENTO FROM CONTAS_RECEBER WHERE ID_RECORRENTE = " +
        std::to_string(id) + " ORDER BY COMPETENCIA");
  }
  // Runs the generation with a chosen reference date, so that expected months do not depend on the
  // day the test runs.
  json generate(const std::string& now) { return call("gerar-contas-recorrentes", {{"now", now}}); }
};

TEST_F(Recurring, TheCreateAndDeleteRulesInTheirOrder) {
  // Product 9 exists but has a price of zero, which lets the last create case get past the product
  // lookup and reach the price rule.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (9, 'Brinde', 0, 0)");
  struct Case {
    json payload;
    std::string message;
  };
  // Each payload satisfies the rules before the one it breaks, so the table also fixes their
  // order: the empty object lacks both ids and must be answered with the customer's message. The
  // last three need a look at the database, and their messages carry the Firebird prefix.
  const std::vector<Case> create = {
      {json::object(), "ID do cliente é obrigatório."},
      {{{"idCliente", "abc"}, {"idProduto", 5}}, "ID do cliente é obrigatório."},
      {{{"idCliente", 0}, {"idProduto", 5}}, "ID do cliente é obrigatório."},
      {{{"idCliente", 7}}, "ID do produto é obrigatório."},
      {{{"idCliente", 7}, {"idProduto", -1}}, "ID do produto é obrigatório."},
      {{{"idCliente", 7}, {"idProduto", 5}, {"quantidade", 0}}, "Quantidade inválida para assinatura recorrente."},
      {{{"idCliente", 7}, {"idProduto", 5}, {"diaVencimento", 32}}, "Dia de vencimento inválido (1 a 31)."},
      {{{"idCliente", 7}, {"idProduto", 5}, {"diaVencimento", 0}}, "Dia de vencimento inválido (1 a 31)."},
      {{{"idCliente", 99}, {"idProduto", 5}}, "erro Firebird: error: Cliente selecionado não foi encontrado."},
      {{{"idCliente", 7}, {"idProduto", 99}}, "erro Firebird: error: Produto selecionado não foi encontrado."},
      {{{"idCliente", 7}, {"idProduto", 9}},
       "erro Firebird: error: O produto/serviço selecionado precisa ter preço de venda maior que zero."},
  };
  for (const auto& c : create) EXPECT_EQ(refused("create-conta-recorrente", c.payload), c.message) << c.payload.dump();
  // No refused request may leave a row behind, including those refused after the database was
  // consulted.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECORRENTES")["N"], 0);

  // The screen's texts from hidden fields, and the upper-case names; an
  // unreadable quantity or day takes its default.
  json made = call("create-conta-recorrente",
                   {{"ID_CLIENTE", "7"}, {"idProduto", " 5 "}, {"quantidade", "x"}, {"DIA_VENCIMENTO", 31}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t id = made["id"].get<int64_t>();
  // The reply carries the new id under both spellings, with the same value.
  EXPECT_EQ(made["ID"], id);
  // With a due day of 31 the current month is still charged on creation, whatever day the test
  // runs.
  EXPECT_EQ(made["generated"], 1);
  EXPECT_TRUE(made["generationError"].is_null());
  // The text "x" became quantity 1, while the day sent under its upper-case name was kept as 31.
  EXPECT_EQ(row("SELECT ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS FROM CONTAS_RECORRENTES WHERE ID = " +
                std::to_string(id)),
            (json{{"ID_CLIENTE", 7}, {"ID_PRODUTO", 5}, {"QUANTIDADE", 1}, {"DIA_VENCIMENTO", 31}, {"STATUS", "ATIVA"}}));
  // Here quantity and day are left out altogether, which must give 1 and 10.
  json defaults = call("create-conta-recorrente", {{"idCliente", 8}, {"idProduto", 6}});
  EXPECT_EQ(row("SELECT QUANTIDADE, DIA_VENCIMENTO FROM CONTAS_RECORRENTES WHERE ID = " +
                defaults["id"].dump()),
            (json{{"QUANTIDADE", 1}, {"DIA_VENCIMENTO", 10}}));

  // The list: the customer's and product's names, ordered by customer.
  json list = call("get-contas-recorrentes", json::object());
  // João comes before Maria although his id 8 is higher than her 7, so the order is by name and
  // not by id.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["NOME_CLIENTE"], "João Souza");
  EXPECT_EQ(list[1]["DESCRICAO_PRODUTO"], "  Plano Mensal ");
  EXPECT_EQ(list[1]["PRECO_VENDA"], 19.9);

  // A missing, an unreadable and a zero id share one message because none of them can name an
  // account; 999999 is a readable id and fails at the lookup instead.
  for (const auto& [payload, message] : std::vector<std::pair<json, std::string>>{
           {json::object(), "Identificador de assinatura inválido."},
           {{{"id", "x"}}, "Identificador de assinatura inválido."},
           {{{"id", 0}}, "Identificador de assinatura inválido."},
           {{{"id", 999999}}, "erro Firebird: error: Assinatura recorrente não encontrada."}})
    EXPECT_EQ(refused("delete-conta-recorrente", payload), message) << payload.dump();
  // A bare id as well as {"id"}; the charges already made stay.
  EXPECT_EQ(channel_ok(pool(), "delete-conta-recorrente", json(id)), (json{{"success", true}}));
  EXPECT_EQ(call("delete-conta-recorrente", {{"id", defaults["id"]}}), (json{{"success", true}}));
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECORRENTES")["N"], 0);
  // The charge made on creation still carries the id of the deleted account, so removing an
  // account does not erase what the customer owes.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER WHERE ID_RECORRENTE = " + std::to_string(id))["N"], 1);
}

TEST_F(Recurring, CreatedAfterItsDueDayItsMonthIsChargedAtOnceAndARequestIdMakesOneAccount) {
  const std::string month = month_from_today(0);
  // The first eight characters are the year and month with both dashes, so "2025-06-01" gives
  // "2025-06-" and the day is appended to it.
  const std::string due = month.substr(0, 8) + "01";  // day 1: always past or today
  json payload = {{"idCliente", 7}, {"idProduto", 5}, {"quantidade", 3}, {"diaVencimento", 1},
                  {"requestId", "00000000-0000-4000-8000-000000000061"}};
  json made = call("create-conta-recorrente", payload);
  ASSERT_EQ(made["generated"], 1) << made.dump();
  // The same requestId must lead back to the first account: its id is returned, no second row
  // appears, and generated is 0 because the month was charged by the first call.
  json again = call("create-conta-recorrente", payload);
  EXPECT_EQ(again["id"], made["id"]);
  EXPECT_EQ(again["generated"], 0);
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECORRENTES")["N"], 1);
  const int64_t id = made["id"].get<int64_t>();
  // The last generation is stored as the first day of the month charged, not as the day of the run
  // or the due day.
  EXPECT_EQ(last_generation(id), month);
  const std::string ref = python("import datetime\nprint(datetime.date.today().strftime(\"%m/%Y\"))");
  // Decimal: 19.90 x 3 = 59.70; cost 7.35 x 3 = 22.05; profit 37.65.
  EXPECT_EQ(charges(id), (std::vector<json>{{{"COMPETENCIA", month},
                                             {"VENCIMENTO", due},
                                             {"DESCRICAO", "3x Plano Mensal - Ref. " + ref},
                                             {"VALOR_TOTAL", 59.7},
                                             {"VALOR_PRINCIPAL", 59.7},
                                             {"CUSTO_PREVISTO", 22.05},
                                             {"LUCRO_PREVISTO", 37.65},
                                             {"VALOR_RECEBIDO", 0.0},
                                             {"STATUS", "ABERTO"},
                                             {"ID_CLIENTE", 7},
                                             {"ESPECIE", "CREDIARIO"},
                                             {"TIPO_DOCUMENTO", "ASSINATURA"}}}));
}

TEST_F(Recurring, MonthsAreCaughtUpInOrderWithTheirDueDaysAndARerunMakesNone) {
  // python3: calendar.monthrange gives February 2024 29 days, 2025 28, April 30.
  const int64_t feb2025 = account(7, 5, 1, 31, "2025-01-01");
  // The run is dated the 10th and the due day falls on the 28th, yet the charge is made: reaching
  // the month is enough, the due day need not have come. Day 31 is cut to the 28 days of that
  // February.
  EXPECT_EQ(generate("2025-02-10"), (json{{"success", true}, {"generated", 1}, {"errors", json::array()}}));
  EXPECT_EQ(charges(feb2025).at(0)["VENCIMENTO"], "2025-02-28");
  exec("UPDATE CONTAS_RECORRENTES SET STATUS = 'PAUSADA'");

  // Lower case and surrounding spaces in the status must not keep an account from being generated.
  const int64_t leap = account(7, 5, 2, 31, "2024-01-01", " ativa ");
  const int64_t april30 = account(8, 6, 1, 30, "2024-01-01");
  const int64_t never = account(8, 6, 1, 10, "");
  // This account and the next one, whose status is NULL, have no last generation either; they
  // differ from the one before them in status alone and must add nothing to the count.
  account(8, 6, 1, 10, "", "CANCELADA");
  exec("INSERT INTO CONTAS_RECORRENTES (ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS) VALUES (8, 6, 1, 10, "
       "NULL)");
  // The reference is given with a time after the date, and April 2024 must still be read from it.
  json r = generate("2024-04-15T10:00");
  // Seven is three months (February to April) for the account due on 31, three for the one due on
  // 30, and one for the account never generated.
  EXPECT_EQ(r, (json{{"success", true}, {"generated", 7}, {"errors", json::array()}})) << r.dump();
  std::vector<std::string> got;
  for (const json& c : charges(leap)) got.push_back(c["COMPETENCIA"].get<std::string>() + " " + c["VENCIMENTO"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"2024-02-01 2024-02-29", "2024-03-01 2024-03-31", "2024-04-01 2024-04-30"}));
  EXPECT_EQ(charges(leap).at(0)["DESCRICAO"], "2x Plano Mensal - Ref. 02/2024");
  // Index 2 is April and index 1 is March. March keeps day 30 although it has 31 days, so a due
  // day of 30 does not turn into the month's last day.
  EXPECT_EQ(charges(april30).at(2)["VENCIMENTO"], "2024-04-30");
  EXPECT_EQ(charges(april30).at(1)["VENCIMENTO"], "2024-03-30");
  // Never generated: it starts at the reference month and does not reach back.
  ASSERT_EQ(charges(never).size(), 1u);
  EXPECT_EQ(charges(never)[0]["VENCIMENTO"], "2024-04-10");
  for (int64_t id : {leap, april30, never}) EXPECT_EQ(last_generation(id), "2024-04-01");
  EXPECT_EQ(last_generation(feb2025), "2025-02-01");

  // A later day of the same month is not a new month, so nothing is due.
  EXPECT_EQ(generate("2024-04-30")["generated"], 0);
  // A charge that exists for a month is found, and the account still moves on.
  exec("UPDATE CONTAS_RECORRENTES SET ULTIMA_GERACAO = '2024-02-01' WHERE ID = " + std::to_string(leap));
  // The marker was put back to February, so March and April are visited again; both charges are
  // there already and the count stays at 0.
  EXPECT_EQ(generate("2024-04-30")["generated"], 0);
  EXPECT_EQ(last_generation(leap), "2024-04-01");
  // Eight is the one charge of February 2025 and the seven of the catch-up; the reruns added none.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER")["N"], 8);
}

TEST_F(Recurring, AFailingAccountIsReportedAndLeavesNothingWhileTheOthersAreGenerated) {
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (9, 'Brinde', 0, 0)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (10, 'Custo negativo', 10.50, -1)");
  const int64_t free_one = account(7, 9, 1, 10, "2025-01-01");
  const int64_t negative = account(7, 10, 1, 10, "2025-01-01");
  // Day 40 can be stored only by writing to the table, since the create channel refuses anything
  // over 31; the generation has to check it again by itself.
  const int64_t bad_day = account(7, 5, 1, 40, "2025-01-01");
  const int64_t no_customer = account(99, 5, 1, 10, "2025-01-01");
  const int64_t good = account(8, 6, 1, 10, "2025-01-01");
  // These two accounts stand on either side of the limit. After May 1975 the first open month is
  // June 1975, which makes 601 months up to June 2025 and is accepted; after April 1975 it would
  // be 602, and the account is refused.
  const int64_t too_far = account(8, 6, 1, 10, "1975-04-01");
  const int64_t farthest = account(8, 5, 1, 15, "1975-05-01");
  // The capture covers the generation alone, so the text compared below is what that run wrote to
  // stderr.
  testing::internal::CaptureStderr();
  json r = generate("2025-06-15");
  const std::string err = testing::internal::GetCapturedStderr();
  const auto tag = [](int64_t id) { return std::to_string(id); };
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {free_one, "erro Firebird: error: Preço ou custo inválido na assinatura #" + tag(free_one)},
      {negative, "erro Firebird: error: Preço ou custo inválido na assinatura #" + tag(negative)},
      {bad_day, "erro Firebird: error: Quantidade ou dia de vencimento inválido na assinatura #" + tag(bad_day)},
      {no_customer, "erro Firebird: error: Cliente da assinatura #" + tag(no_customer) + " não encontrado."},
      {too_far, "erro Firebird: error: Competência da assinatura inválida."},
  };
  // The reply's errors are compared as a set, so the order in which accounts are processed is left
  // open.
  std::set<std::string> want;
  for (const auto& [id, text] : expected) {
    want.insert("Assinatura #" + tag(id) + ": " + text);
    // The log uses other opening words than the reply but the same reason. Including the newline
    // makes sure that nothing follows the reason on its line.
    EXPECT_NE(err.find("Falha ao gerar assinatura #" + tag(id) + ": " + text + "\n"), std::string::npos) << err;
  }
  EXPECT_EQ(std::set<std::string>(r["errors"].begin(), r["errors"].end()), want) << r.dump();
  // python3: June 1975 to June 2025 inclusive is 601 months; five from February.
  EXPECT_EQ(charges(farthest).size(), 601u);
  EXPECT_EQ(charges(farthest).front()["COMPETENCIA"], "1975-06-01");
  EXPECT_EQ(charges(good).size(), 5u);
  // 601 months for the farthest account and five for the good one; the five refused accounts count
  // for nothing.
  EXPECT_EQ(r["generated"], 606);
  // A failed account keeps its old marker and has no charge, so a later run can start again from
  // the same month.
  for (int64_t id : {free_one, negative, bad_day, no_customer}) {
    EXPECT_EQ(last_generation(id), "2025-01-01");
    EXPECT_TRUE(charges(id).empty());
  }
  EXPECT_EQ(last_generation(too_far), "1975-04-01");
  EXPECT_TRUE(charges(too_far).empty());
  // Once its cost is sound the account is served on the next run.
  exec("UPDATE ESTOQUE SET PRECO_CUSTO = 0 WHERE ID = 10");
  // Closing this account keeps the next count at 1: with February 2025 as reference its gap would
  // be 598 months, within the limit, and all of them would be charged.
  exec("UPDATE CONTAS_RECORRENTES SET STATUS = 'ENCERRADA' WHERE ID = " + tag(too_far));
  // The repaired account goes from January to February 2025, one charge. The good and the farthest
  // accounts already stand at June 2025, and the other three still fail.
  EXPECT_EQ(generate("2025-02-01")["generated"], 1);
  EXPECT_EQ(charges(negative).at(0)["VALOR_TOTAL"], 10.5);
}

TEST_F(Recurring, ANowThatDoesNotReadOrLiesAheadCountsAsToday) {
  const std::string month = month_from_today(0);
  // In turn: a month that does not exist, a valid date in the future, a number instead of a text,
  // and null, which stands for leaving the key out.
  for (const json& now : {json("2025-13-01"), json("2099-01-01"), json(20250101), json(nullptr)}) {
    exec("DELETE FROM CONTAS_RECEBER");
    exec("DELETE FROM CONTAS_RECORRENTES");
    // An account never generated gets a charge for the reference month alone, so its marker
    // afterwards shows which month the run took as today.
    const int64_t id = account(7, 6, 1, 10, "");
    json payload = json::object();
    if (!now.is_null()) payload["now"] = now;
    EXPECT_EQ(call("gerar-contas-recorrentes", payload)["generated"], 1) << now.dump();
    EXPECT_EQ(last_generation(id), month) << now.dump();
  }
}

TEST_F(Recurring, ThePendingJobLooksOnceWhenNothingIsDueAndTheListsRunIt) {
  const int64_t current = account(7, 6, 1, 10, month_from_today(0));
  // The counter is read after the account is set up and compared by difference, so the statements
  // of the preparation do not count.
  const uint64_t before = db::statements_run();
  generate_pending_recurring(pool());
  // One statement is the single look for accounts behind the month; with none found, no further
  // statement may follow.
  EXPECT_EQ(db::statements_run() - before, 1u);
  // The button of the screens reads only the accounts behind the month.
  const uint64_t button = db::statements_run();
  EXPECT_EQ(call("gerar-contas-recorrentes", json::object())["generated"], 0);
  EXPECT_EQ(db::statements_run() - button, 1u);
  // Two months back leaves last month and this one open, hence two charges.
  const int64_t behind = account(8, 6, 1, 10, month_from_today(-2));
  json list = call("db-get-contas-receber", {{"status", "TODOS"}});
  EXPECT_EQ(charges(behind).size(), 2u);
  // The list already holds both new charges, so the pending job must have run before the
  // receivables were read.
  EXPECT_EQ(list.size(), 2u) << list.dump();
  EXPECT_TRUE(charges(current).empty());
  // A new account one month behind shows that the second list channel runs the job as well.
  const int64_t again = account(8, 6, 1, 10, month_from_today(-1));
  call("get-ultimas-contas-receber", json::object());
  EXPECT_EQ(charges(again).size(), 1u);
}

// ---- two programs at once ----------------------------------------------------------

// The other program: four threads on a pool of its own, each generating and
// then listing the receivables, all started at the moment the parent gave;
// it prints what its generations reported.
TEST(RecurringChild, Run) {
  // In a normal run of the suite these variables are not set and the test skips itself; it does
  // its work when the parent test starts this program with both of them.
  const char* database = std::getenv("QV_RECURRING_CHILD_DB");
  const char* start_at = std::getenv("QV_RECURRING_START_AT");
  if (database == nullptr || start_at == nullptr) GTEST_SKIP() << "só como processo filho";
  const auto& s = test::server();
  auto p = db::build_pool(db::FirebirdConfig{.host = s.host,
                                             .database = database,
                                             .user = s.user,
                                             .password = s.password,
                                             .client_library = s.fbclient,
                                             .port = s.port,
                                             .pool_size = 4});
  ASSERT_TRUE(p) << db::db_error_message(p.error());
  // The start moment arrives as milliseconds since the epoch, so that both programs wait for the
  // same instant on the wall clock.
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(start_at)));
  // One slot for each thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::array<json, 4> replies;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // If the moment has already passed, the thread goes on at once.
      std::this_thread::sleep_until(start);
      json user = {{"user", kAdmin}};
      auto o = app::dispatch_channel(*p, "gerar-contas-recorrentes", user);
      // A refused call is turned into the shape of a normal reply, with 0 generated and its error
      // in the list, so the sum below treats both alike.
      replies[i] = o.is_value() ? o.value : json{{"generated", 0}, {"errors", {o.error}}};
      // A list right after, while the other threads may still generate: its
      // pending job must find nothing left, or the counts would not add up.
      auto l = app::dispatch_channel(*p, "db-get-contas-receber", user);
      if (!l.is_value()) replies[i]["errors"].push_back(l.error);
    });
  for (auto& t : threads) t.join();
  json total = {{"generated", 0}, {"errors", json::array()}};
  for (const json& r : replies) {
    total["generated"] = total["generated"].get<int64_t>() + r.value("generated", 0);
    for (const json& e : r.value("errors", json::array())) total["errors"].push_back(e);
  }
  // The parent searches the output for this word and parses the rest of the line, so the JSON has
  // to stay on one line.
  std::printf("RESULT %s\n", total.dump().c_str());
}

TEST_F(Recurring, TwoProgramsOfFourThreadsChargeEachMonthOnce) {
  const std::string month = month_from_today(0);
  const std::string behind = month_from_today(-3);
  std::vector<int64_t> ids;
  // The accounts vary in customer, product, quantity from 1 to 4 and due day from 1 to 31. For i =
  // 49 that is customer 7, product 5, quantity 2 and day 19.
  for (int i = 0; i < 50; ++i) ids.push_back(account(i % 2 ? 7 : 8, i % 3 ? 5 : 6, 1 + i % 4, 1 + i % 31, behind));
  // The start lies 1.5 seconds ahead, to give both programs time to load and build their pools
  // before the threads are let go.
  const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          1500;
  // The path of this binary is resolved here, in the parent, because /proc/self inside the command
  // would mean the shell. The filter limits the child to its one test, and its stderr is dropped.
  const std::string command = "QV_RECURRING_CHILD_DB='" + shared->tdb->path() +
                              "' QV_RECURRING_START_AT=" + std::to_string(start) +
                              " '" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter=RecurringChild.Run 2>/dev/null";
  // Both programs are started before the output of either is read; reading the first to its end in
  // between would make them run one after the other.
  FILE* a = popen(command.c_str(), "r");
  FILE* b = popen(command.c_str(), "r");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  int64_t generated = 0;
  json errors = json::array();
  for (FILE* f : {a, b}) {
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    // The exit code is 0 when the child's test passed, but also when it skipped itself; the search
    // for the RESULT line below tells these two apart.
    EXPECT_EQ(pclose(f), 0) << out;
    const size_t at = out.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << out;
    // Seven is the length of "RESULT " with its space; the text from there up to the newline is
    // the JSON.
    json r = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7));
    generated += r["generated"].get<int64_t>();
    for (const json& e : r["errors"]) errors.push_back(e);
  }
  // Fifty accounts three months behind make 150. The sum is taken over what both programs
  // reported, so a month claimed twice would push it above 150 even if the table held one row for
  // it.
  EXPECT_EQ(generated, 150);
  EXPECT_EQ(errors, json::array());
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER")["N"], 150);
  // Looks for an account and month that occur more than once, which a correct total alone would
  // not reveal if another month were missing.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM (SELECT ID_RECORRENTE, COMPETENCIA FROM CONTAS_RECEBER GROUP BY 1, 2 "
                "HAVING COUNT(*) > 1)")["N"],
            0);
  for (int64_t id : ids) {
    EXPECT_EQ(last_generation(id), month);
    // Three charges for each account rule out that one got too many and another too few within the
    // total of 150.
    EXPECT_EQ(charges(id).size(), 3u);
  }
}

}  // namespace
}  // namespace qv::finance

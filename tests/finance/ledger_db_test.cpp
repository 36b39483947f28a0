// The ledger through the back office's channels, against a real database:
// its schema step and seed, the chart of accounts and cost centres, the cash
// book with its transfer and text export, and the income statement. The
// expected figures were worked out by hand with decimal arithmetic (and the
// calendar cases with python3's dateutil), never taken from the code.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "app/router.hpp"
#include "db/business_operations.hpp"
#include "db/day_totals.hpp"
#include "db/install_config.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "finance/cash_book.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/ledger_schema.hpp"
#include "finance_db_fixture.hpp"
#include "service_orders/os_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

namespace fs = std::filesystem;
using test::channel_fails;
using test::channel_ok;

// The same user goes into the payloads in two shapes: beside the fields through with_user and the
// flat helper, or beside an "input" object through the guarded helper. Its id 1 is also the
// technician of the workshop orders and the user who opened cash session 951.
const json kManager = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// The payload is taken by value, so constants such as transfer, entry and march can be sent again
// without gathering a user member. A user already in the payload is replaced.
json with_user(json payload, const json& user = kManager) {
  payload["user"] = user;
  return payload;
}

// Registration happens while namespace-scope objects are initialised, before the tests run.
// GoogleTest owns the environment from then on, so nothing here deletes it. The cast is needed
// because AddGlobalTestEnvironment returns the base type.
test_db::ManagerDatabase* const shared =
    static_cast<test_db::ManagerDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::ManagerDatabase(6)));

// The tests of this class borrow one database through shared, so accounts, products and sales
// written by one test can still be there for the next. Tests therefore clear the tables they sum,
// or use ids and months of their own.
class Ledger : public test_db::FinanceDbTest {
 protected:
  Ledger() : FinanceDbTest(shared) {}
  // This override empties only the cash book. Tests that count its rows or add up its balance rely
  // on that, while sales, payables and orders are cleared inside the tests that need them.
  void fresh() override {
    exec("DELETE FROM LIVRO_CAIXA_LANCAMENTOS");
  }
  // This suits the channels that take their fields and the user side by side. Those that want the
  // fields under "input" need the guarded helper of the workshop test instead.
  json ok(std::string_view channel, const json& payload) { return channel_ok(pool(), channel, with_user(payload)); }
  std::string fails(std::string_view channel, const json& payload) {
    return channel_fails(pool(), channel, with_user(payload));
  }
  // The value is the first column of the first row, whatever its alias. The query must return a
  // row, as front() on an empty result is undefined; a plain COUNT(*) does so even when it counts
  // nothing.
  int64_t count(const std::string& sql) { return rows(sql).front().begin()->get<int64_t>(); }
};

// ---- schema -----------------------------------------------------------------

class LedgerSchema : public test_db::SchemaStepTest {
 protected:
  // These tests work on tdb and its own pool rather than on shared, because they must start from a
  // database in which the ledger tables do not exist yet.
  LedgerSchema() : SchemaStepTest(8, reset_ledger_schema_flag) {}
  // An empty result gives -1, which no COUNT(*) can return, so the comparison fails with a
  // readable number instead of reading a row that is not there.
  int64_t count(const char* sql) {
    auto r = test::query_json(tdb.admin(), sql);
    return r.empty() ? -1 : r.front().begin()->get<int64_t>();
  }
};

TEST_F(LedgerSchema, EightFirstCallsAtOnceMakeTheTablesTheColumnsAndOneSeed) {
  // Payables exist, receivables do not: only the payables get their columns.
  tdb.exec("CREATE TABLE CONTAS_PAGAR (ID INTEGER NOT NULL PRIMARY KEY, VALOR NUMERIC(15,2))");
  std::vector<std::thread> calls;
  // The vector has its eight places before a thread starts and is not resized, and each thread
  // writes only its own place, so no lock is needed. The joins below make the writes visible to
  // the loop that reads them. An empty text means success.
  std::vector<std::string> failures(8);
  for (size_t i = 0; i < 8; ++i)
    calls.emplace_back([&, i] {
      if (auto r = ensure_ledger_schema(pool, tools); !r) failures[i] = r.error();
    });
  for (auto& t : calls) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  for (const char* t : {"PLANO_CONTAS", "CENTROS_CUSTO", "LIVRO_CAIXA_LANCAMENTOS"}) EXPECT_TRUE(table(t)) << t;
  EXPECT_TRUE(column("CONTAS_PAGAR", "ID_PLANO_CONTA"));
  EXPECT_TRUE(column("CONTAS_PAGAR", "ID_CENTRO_CUSTO"));
  EXPECT_FALSE(table("CONTAS_RECEBER"));
  // This count catches a seed written twice by racing calls: two seeds would give 26 accounts
  // here, and 6 cost centres on the next line.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM PLANO_CONTAS"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM CENTROS_CUSTO"), 3);
  // Ordering by ID shows the rows in the order in which the seed numbered them, so the first and
  // last ones fix both ends of the seed.
  auto first = test::query_json(tdb.admin(), "SELECT CODIGO, NOME, TIPO, GRUPO_DRE, ATIVO FROM PLANO_CONTAS ORDER BY ID");
  EXPECT_EQ(first.front(), (json{{"CODIGO", "1.01"}, {"NOME", "Vendas de Mercadorias e Serviços"}, {"TIPO", "RECEITA"},
                                 {"GRUPO_DRE", "RECEITA_BRUTA"}, {"ATIVO", 1}}));
  EXPECT_EQ(first.back()["CODIGO"], "5.01");

  // Deleted accounts are kept inactive and never come back on a later start.
  tdb.exec("UPDATE PLANO_CONTAS SET ATIVO = 0");
  // Clearing the flag plays the part of a new start within one process, so that the call below
  // goes through the step again. A seed that looked only for active accounts would find none and
  // raise the 13 rows to 26.
  reset_ledger_schema_flag();
  ASSERT_TRUE(ensure_ledger_schema(pool, tools));
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM PLANO_CONTAS"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM PLANO_CONTAS WHERE ATIVO = 1"), 0);
}

TEST_F(LedgerSchema, ATerminalCreatesNothingAndAsksAgainOnItsNextCall) {
  // The role is saved before the first call because the step refuses on a terminal. The refusal
  // has to be the known text and leave no table behind, not just be an error.
  ASSERT_TRUE(db::save_install_config({.install_role = "terminal"}));
  auto r = ensure_ledger_schema(pool, tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  EXPECT_FALSE(table("PLANO_CONTAS"));
  // Once the server has upgraded, the same process finds the tables.
  ASSERT_TRUE(db::save_install_config({.install_role = "server"}));
  // The flag is not reset between the two calls. The refusal must therefore not have been
  // remembered as an answer, or a terminal started before its server was upgraded would need a
  // restart.
  ASSERT_TRUE(ensure_ledger_schema(pool, tools));
  EXPECT_TRUE(table("PLANO_CONTAS"));
}

// ---- readers and helpers ----------------------------------------------------

TEST(LedgerReaders, NumbersIdsAndCents) {
  const json p = {{"n", 12.5},   {"comma", "12,50"}, {"blank", " 12"}, {"word", "doze"}, {"plus", "+3"},
                  {"i", 12},     {"f", 12.0},        {"t", " -7 "},    {"big", "9223372036854775808"}};
  EXPECT_EQ(arg_f64_finance(p, "n"), 12.5);
  EXPECT_EQ(arg_f64_finance(p, "comma"), 12.5);
  // The number reader accepts a decimal comma but no leading blank, and what it cannot read
  // becomes 0, the same as a missing member. The id reader below differs: it trims " -7 " to -7
  // and answers nullopt on failure, so that 0 stays a real id value.
  EXPECT_EQ(arg_f64_finance(p, "blank"), 0);
  EXPECT_EQ(arg_f64_finance(p, "word"), 0);
  EXPECT_EQ(arg_f64_finance(p, "missing"), 0);
  EXPECT_EQ(arg_opt_i64_finance(p, "i"), 12);
  // 12.0 is a whole number, but JSON holds it as a floating-point value, and the id reader does
  // not take that kind.
  EXPECT_EQ(arg_opt_i64_finance(p, "f"), std::nullopt);
  EXPECT_EQ(arg_opt_i64_finance(p, "t"), -7);
  // 9223372036854775808 is 2^63, one more than the largest int64_t. It has to come back as no id,
  // not as a wrapped or clamped one.
  EXPECT_EQ(arg_opt_i64_finance(p, "big"), std::nullopt);
  EXPECT_EQ(arg_opt_i64_finance(p, "plus"), 3);
  // Cents from the decimal as typed, halves away from zero.
  for (auto [x, cents] : std::vector<std::pair<double, int64_t>>{
           {1.005, 101}, {0.125, 13}, {-0.125, -13}, {0.1 + 0.2, 30}, {12.345, 1235}, {2.675, 268}, {1e-9, 0},
           // Held, not wrapped: 2^64 / 100 reais once came out as 3,84.
           {184467440737095520.0, kMaxAmountCents}, {-1e300, -kMaxAmountCents}, {999999999999999.0, 99999999999999900}})
    EXPECT_EQ(amount_cents(x), cents) << x;
  EXPECT_EQ(cents_text(125000), "1250.00");
  EXPECT_EQ(cents_text(-3750), "-37.50");
  // In C++ -5 / 100 is 0, which carries no sign. Taking the sign from the whole part would print
  // "0.05" here, although -3750 with its whole part of -37 would still come out right.
  EXPECT_EQ(cents_text(-5), "-0.05");
}

// Names that meet once trimmed or upper-cased: the later column of one
// trimmed name, then the greatest trimmed name (lower case sorts last), gives
// the member; texts lose their trailing blanks; a row of other columns has
// its own members.
TEST(LedgerReaders, RowsAsMembersOfTheirColumns) {
  // The column type is left at its default; only DIA below names one, since its value is a
  // timestamp and must come out as a plain day.
  auto text = [](std::string name, std::string v) { return db::Column{.name = std::move(name), .value = std::move(v)}; };
  std::vector<db::ResultRow> rows;
  // "id" and "ID" meet as ID, and "id" wins with "a" because lower case sorts after upper case,
  // although "ID" stands later. " nome " trims to "nome" and beats "NOME" in the same way, its "x
  // " losing the blanks. "DOC" and "DOC " trim to one and the same name, so there the later column
  // wins with "2".
  rows.push_back({text("id", "a"), text("ID", "b"), text(" nome ", "x  "), text("NOME", "y"), text("DOC", "1"),
                  text("DOC ", "2"),
                  db::Column{.name = "DIA", .type = db::SqlTypeCode::Date, .value = db::Timestamp{2024, 5, 2}}});
  // A second row with a single column shows that member names are worked out row by row: names
  // carried over from the first row would give it empty NOME, DOC and DIA members.
  rows.push_back({text("ID", "c")});
  // The copy must be taken here, because the next statement moves rows away and its contents can't
  // be relied on afterwards.
  const db::ResultRow second = rows.back();
  EXPECT_EQ(rows_to_json_date(std::move(rows)),
            json::parse(R"([{"ID": "a", "NOME": "x", "DOC": "2", "DIA": "2024-05-02"}, {"ID": "c"}])"));
  EXPECT_EQ(row_to_json_date(db::ResultRow(second)), (json{{"ID", "c"}}));
}

TEST(LedgerReaders, AddMonthsClampedAgreesWithTheCalendar) {
  using namespace std::chrono;
  // The day is kept where the target month has it and otherwise drops to that month's last:
  // 2024-01-31 plus 1 gives 2024-02-29. Going back 13 months from January 2024 crosses two year
  // ends and lands in December 2022. 2000 is a leap year and 2100 is not. The last case would pass
  // the year 9999, and there the start date comes back unchanged.
  struct Case {
    year_month_day from;
    int64_t months;
    year_month_day to;
  };
  // Expected dates from python3: date(...) + relativedelta(months=n).
  const Case cases[] = {
      {2024y / 1 / 31, 1, 2024y / 2 / 29},   {2024y / 3 / 15, -3, 2023y / 12 / 15}, {2023y / 11 / 30, 3, 2024y / 2 / 29},
      {2024y / 11 / 30, 3, 2025y / 2 / 28},  {2024y / 2 / 29, 12, 2025y / 2 / 28}, {2024y / 2 / 29, 48, 2028y / 2 / 29},
      {2024y / 3 / 31, -1, 2024y / 2 / 29},  {2024y / 1 / 31, -13, 2022y / 12 / 31}, {2024y / 12 / 31, 2, 2025y / 2 / 28},
      {2000y / 1 / 31, 1, 2000y / 2 / 29},   {2100y / 1 / 31, 1, 2100y / 2 / 28},   {9999y / 12 / 1, 1, 9999y / 12 / 1},
  };
  for (const auto& c : cases) EXPECT_EQ(add_months_clamped(c.from, c.months), c.to) << int(c.from.year()) << " " << c.months;
}

// ---- chart of accounts and cost centres --------------------------------------

TEST_F(Ledger, ChartOfAccountsAndCostCentresFollowTheirRules) {
  auto saved = ok("finance-accounts-plan-save", {{"codigo", " 6.01 "}, {"nome", "Brindes"}, {"tipo", "receita"}});
  const int64_t id = saved["id"].get<int64_t>();
  EXPECT_EQ(saved["success"], true);
  // This reads the table itself rather than the list channel, so it shows what was stored. The row
  // must exist, which is also how the delete further down is seen to keep it.
  auto read = [&](int64_t i) {
    return rows("SELECT CODIGO, TIPO, GRUPO_DRE, ID_PAI, ATIVO FROM PLANO_CONTAS WHERE ID = " + std::to_string(i)).front();
  };
  // The blanks around the code are gone and the type is in upper case. Without grupoDre the group
  // is DESPESA_OPERACIONAL even for a RECEITA account, as the default does not follow the type.
  EXPECT_EQ(read(id), (json{{"CODIGO", "6.01"}, {"TIPO", "RECEITA"}, {"GRUPO_DRE", "DESPESA_OPERACIONAL"},
                            {"ID_PAI", nullptr}, {"ATIVO", 1}}));
  struct Case {
    json payload;
    json expected;
  };
  // An unknown type becomes DESPESA. Only the boolean false switches an account off; the number 0
  // leaves it active. A parent of 0 is stored as 0 and not as null. Both cases save the same row
  // in turn, and the second, which names no group, gets the default back instead of keeping
  // DEDUCOES: a save writes the whole row.
  const Case cases[] = {
      {{{"tipo", "Outro"}, {"grupoDre", "deducoes"}, {"ativo", 0}, {"idPai", 0}},
       {{"CODIGO", "6.01"}, {"TIPO", "DESPESA"}, {"GRUPO_DRE", "DEDUCOES"}, {"ID_PAI", 0}, {"ATIVO", 1}}},
      {{{"tipo", "DESPESA"}, {"ativo", false}, {"idPai", "3"}},
       {{"CODIGO", "6.01"}, {"TIPO", "DESPESA"}, {"GRUPO_DRE", "DESPESA_OPERACIONAL"}, {"ID_PAI", 3}, {"ATIVO", 0}}},
  };
  for (const auto& c : cases) {
    json p = c.payload;
    p["id"] = id;
    p["codigo"] = "6.01";
    p["nome"] = "Brindes";
    EXPECT_EQ(ok("finance-accounts-plan-save", p), (json{{"success", true}, {"id", id}}));
    EXPECT_EQ(read(id), c.expected) << c.payload.dump();
  }
  // Ids 0 and -3 make new rows; an unknown id answers success and changes nothing.
  for (json bad_id : {json(0), json(-3)}) {
    // Both new rows carry the code 7, so the channel does not demand that codes be unique.
    auto r = ok("finance-accounts-plan-save", {{"id", bad_id}, {"codigo", "7"}, {"nome", "Nova"}});
    EXPECT_NE(r["id"], bad_id);
  }
  // The id in the reply is the one that was sent, so a caller can't tell from it that a row was
  // found.
  EXPECT_EQ(ok("finance-accounts-plan-save", {{"id", 999999}, {"codigo", "7"}, {"nome", "X"}})["id"], 999999);
  EXPECT_EQ(fails("finance-accounts-plan-save", {{"codigo", "   "}, {"nome", "X"}}), "Informe código e nome da conta.");
  EXPECT_EQ(fails("finance-accounts-plan-delete", json::object()), "ID da conta ausente.");
  // The id is sent as text, which the channel accepts like a number. Deleting clears ATIVO and
  // keeps the row, so entries that name the account can still show it.
  ok("finance-accounts-plan-delete", {{"id", std::to_string(id)}});
  EXPECT_EQ(read(id)["ATIVO"], 0);
  auto list = ok("finance-accounts-plan-list", json::object());
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.front()["CODIGO"], "1.01");
  // The comparison is strict, so equal neighbours such as the two rows coded 7 still count as
  // sorted. Codes are compared as text, which would put a code 10 before a code 2.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const json& a, const json& b) {
    return a["CODIGO"].get<std::string>() < b["CODIGO"].get<std::string>();
  }));

  EXPECT_EQ(fails("finance-cost-centers-save", {{"codigo", "CC-9"}}), "Informe código e nome do centro de custo.");
  const int64_t cc = ok("finance-cost-centers-save", {{"codigo", "CC-9"}, {"nome", "Eventos"}})["id"].get<int64_t>();
  // An id that does not read as a whole number is treated like a missing one and gives the same
  // message.
  EXPECT_EQ(fails("finance-cost-centers-delete", {{"id", "x"}}), "ID do centro de custo ausente.");
  ok("finance-cost-centers-delete", {{"id", cc}});
  auto centres = ok("finance-cost-centers-list", json::object());
  // The id is copied from the reply itself because its value does not matter here. Comparing the
  // whole object still checks that the row has these four members and no others.
  EXPECT_EQ(centres.front(), (json{{"ID", centres.front()["ID"]}, {"CODIGO", "CC-01"}, {"NOME", "Loja / PDV Principal"},
                                   {"ATIVO", 1}}));
  // The centre deleted above is still in the list, marked inactive, so whoever offers centres for
  // choice has to look at ATIVO.
  EXPECT_EQ(centres.back()["ATIVO"], 0);
}

// ---- cash book ---------------------------------------------------------------

TEST_F(Ledger, EntriesAreCheckedInOrderAndListedWithExactTotals) {
  // Both fields are wrong here, so the message shows which check runs first: the type comes before
  // the text and the value.
  EXPECT_EQ(fails("finance-cashbook-create", {{"tipo", ""}, {"valor", 0}}), "Tipo deve ser ENTRADA ou SAIDA.");
  // The three fail for different reasons: no historico at all, "dez" reading as 0, and 0.004,
  // which is above zero but rounds to 0 cents. The last one shows that the check is made on cents
  // and not on the number as sent.
  for (json bad : {json{{"tipo", "entrada"}, {"valor", 5}}, json{{"tipo", "SAIDA"}, {"valor", "dez"}, {"historico", "x"}},
                   json{{"tipo", "SAIDA"}, {"valor", 0.004}, {"historico", "x"}}})
    EXPECT_EQ(fails("finance-cashbook-create", bad), "Informe histórico e valor maior que zero.") << bad.dump();
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS"), 0);

  const int64_t rent = rows("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '4.01'").front()["ID"].get<int64_t>();
  // This entry is written first but dated after the next two, so the list below can show that it
  // sorts by date and not by id. An account id of 0 means none and is stored as null, unlike the
  // parent id of an account.
  auto e1 = ok("finance-cashbook-create", {{"dataLancamento", "2024-05-02"}, {"tipo", "entrada"}, {"valor", "12,50"},
                                           {"historico", "Venda balcão"}, {"idPlanoConta", 0}});
  EXPECT_EQ(e1["success"], true);
  ok("finance-cashbook-create", {{"dataLancamento", "2024-05-01"}, {"tipo", "ENTRADA"}, {"valor", 0.1},
                                 {"historico", "a"}, {"contaOrigem", "CONTA_BANCO"}});
  ok("finance-cashbook-create", {{"dataLancamento", "2024-05-01"}, {"tipo", "ENTRADA"}, {"valor", 0.2},
                                 {"historico", "b"}, {"contaOrigem", "CONTA_BANCO"}});
  // The cost centre "2" relies on the seed giving that id to Administrativo, whose name is
  // expected in the list below. The account is looked up by its code instead.
  ok("finance-cashbook-create", {{"dataLancamento", "2024-05-03"}, {"tipo", "saida"}, {"valor", 30},
                                 {"historico", "Aluguel"}, {"idPlanoConta", rent}, {"idCentroCusto", "2"}});
  // Written straight to the table, so that the mixed-case type gets there without passing through
  // the create channel, which also takes "entrada" and "saida".
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR) VALUES ('2024-05-04', 'Entrada', 'm', 1)");
  EXPECT_EQ(rows("SELECT VALOR, ID_PLANO_CONTA, CONTA_ORIGEM FROM LIVRO_CAIXA_LANCAMENTOS WHERE ID = " +
                 std::to_string(e1["id"].get<int64_t>()))
                .front(),
            (json{{"VALOR", 12.5}, {"ID_PLANO_CONTA", nullptr}, {"CONTA_ORIGEM", "CAIXA_GERAL"}}));

  auto all = ok("finance-cashbook-list", json::object());
  // The indexes below need this count. By date the places are two entries of 1 May, then 2, 3 and
  // 4 May, which makes the rent item 3.
  ASSERT_EQ(all["items"].size(), 5u);
  EXPECT_EQ(all["items"][0]["DATA_LANCAMENTO"], "2024-05-01");
  EXPECT_EQ(all["items"][3]["PLANO_NOME"], "4.01 - Aluguel e Condomínio");
  EXPECT_EQ(all["items"][3]["CENTRO_NOME"], "Administrativo");
  // 0.1 + 0.2 + 12.50 + 1 (mixed case "Entrada" is money in) and 30 out.
  EXPECT_EQ(all["totalEntradas"], 13.8);
  EXPECT_EQ(all["totalSaidas"], 30.0);
  EXPECT_EQ(all["saldo"], -16.2);
  // The account name is matched without regard to case: conta_banco finds the two entries of
  // CONTA_BANCO.
  auto bank = ok("finance-cashbook-list", {{"conta", "conta_banco"}});
  EXPECT_EQ(bank["items"].size(), 2u);
  // In doubles 0.1 + 0.2 is 0.30000000000000004, which is not equal to 0.3. The exact comparison
  // holds only if the total is summed in cents or decimals.
  EXPECT_EQ(bank["totalEntradas"], 0.3);
  EXPECT_EQ(ok("finance-cashbook-list", {{"conta", "TODAS"}, {"tipo", "TODOS"}})["items"].size(), 5u);
  EXPECT_EQ(ok("finance-cashbook-list", {{"conta", "todas"}})["items"].size(), 0u);
  EXPECT_EQ(ok("finance-cashbook-list", {{"conta", std::string(300, 'x')}})["items"].size(), 0u);  // wider than the column
  EXPECT_EQ(ok("finance-cashbook-list", {{"tipo", "saida"}})["items"].size(), 1u);
  // Both bounds belong to the period: the entries of 2 and 3 May are found, those of 1 and 4 May
  // are not.
  EXPECT_EQ(ok("finance-cashbook-list", {{"startDate", "2024-05-02"}, {"endDate", "2024-05-03"}})["items"].size(), 2u);
  // A day that is no year-month-day is refused in words before the database sees it.
  const int64_t entries = count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS");
  // The fields satisfy the create and transfer channels alike, so the day laid over them by update
  // is the only thing that can be refused.
  const json entry = {{"tipo", "ENTRADA"}, {"valor", 5}, {"historico", "x"}, {"contaOrigem", "CAIXA_GERAL"}, {"contaDestino", "BANCO"}};
  // 2024-02-30 and 2024-13-01 have the right shape but are not in the calendar, so a check of
  // digits and dashes alone would let them through. 01/05/2024 is a real day in the wrong order.
  const std::tuple<const char*, json, const char*> bad_days[] = {
      {"finance-cashbook-list", {{"startDate", "ontem"}}, "Data inicial inválida (AAAA-MM-DD)."},
      {"finance-cashbook-list", {{"startDate", "2024-05-01"}, {"endDate", "2024-02-30"}}, "Data final inválida (AAAA-MM-DD)."},
      {"finance-cashbook-export-txt", {{"startDate", "01/05/2024"}, {"endDate", "2024-05-31"}}, "Data inicial inválida (AAAA-MM-DD)."},
      {"finance-cashbook-create", {{"dataLancamento", "hoje"}}, "Data do lançamento inválida (AAAA-MM-DD)."},
      {"finance-cashbook-transfer", {{"dataLancamento", "2024-13-01"}}, "Data do lançamento inválida (AAAA-MM-DD)."},
  };
  for (const auto& [channel, days, text] : bad_days) {
    json p = entry;
    p.update(days);
    EXPECT_EQ(fails(channel, p), text) << channel << " " << days.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS"), entries);

  // An entry whose account and centre are gone shows both names empty.
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA, ID_CENTRO_CUSTO) "
       "VALUES ('2024-04-30', 'SAIDA', 'sem conta', 1, 999999, 999999)");
  // With only an end date the period is open at its start. The row dated 30 April is older than
  // the others, so it comes alone. An inner join to the accounts or centres would drop it and
  // leave the list empty.
  auto orphan = ok("finance-cashbook-list", {{"endDate", "2024-04-30"}})["items"];
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0]["PLANO_NOME"], "");
  EXPECT_EQ(orphan[0]["CENTRO_NOME"], "");
}

TEST_F(Ledger, ATransferIsBothEntriesOrNeither) {
  // The two names differ only in case and count as the same account, in line with the list filter,
  // which ignores case too.
  EXPECT_EQ(fails("finance-cashbook-transfer", {{"contaOrigem", "CAIXA_GERAL"}, {"contaDestino", "caixa_geral"}, {"valor", 5}}),
            "Informe contas de origem e destino distintas.");
  EXPECT_EQ(fails("finance-cashbook-transfer", {{"contaOrigem", "CAIXA_GERAL"}, {"contaDestino", "CONTA_BANCO"}, {"valor", 0}}),
            "Valor da transferência deve ser maior que zero.");
  ok("finance-cashbook-transfer", {{"dataLancamento", "2024-05-10"}, {"contaOrigem", "CAIXA_GERAL"},
                                   {"contaDestino", "CONTA_BANCO"}, {"valor", 100}, {"historico", "Depósito"}});
  ok("finance-cashbook-transfer", {{"dataLancamento", "2024-05-11"}, {"contaOrigem", "CONTA_BANCO"},
                                   {"contaDestino", "COFRE"}, {"valor", "2,5"}});
  // Ordering by ID shows that money out is written before money in. With a text given, both rows
  // end in " - Depósito"; without one the incoming row reads "recebida de" instead of "de". The
  // TRANSF mark on both rows is what keeps transfers out of the income statement.
  EXPECT_EQ(rows("SELECT TIPO, HISTORICO, VALOR, CONTA_ORIGEM, FORMA_PAGAMENTO, DOCUMENTO_REF, ID_PLANO_CONTA "
                 "FROM LIVRO_CAIXA_LANCAMENTOS ORDER BY ID"),
            (std::vector<json>{
                {{"TIPO", "SAIDA"}, {"HISTORICO", "Transferência para CONTA_BANCO - Depósito"}, {"VALOR", 100.0},
                 {"CONTA_ORIGEM", "CAIXA_GERAL"}, {"FORMA_PAGAMENTO", "TRANSFERENCIA"}, {"DOCUMENTO_REF", "TRANSF"},
                 {"ID_PLANO_CONTA", nullptr}},
                {{"TIPO", "ENTRADA"}, {"HISTORICO", "Transferência de CAIXA_GERAL - Depósito"}, {"VALOR", 100.0},
                 {"CONTA_ORIGEM", "CONTA_BANCO"}, {"FORMA_PAGAMENTO", "TRANSFERENCIA"}, {"DOCUMENTO_REF", "TRANSF"},
                 {"ID_PLANO_CONTA", nullptr}},
                {{"TIPO", "SAIDA"}, {"HISTORICO", "Transferência para COFRE"}, {"VALOR", 2.5},
                 {"CONTA_ORIGEM", "CONTA_BANCO"}, {"FORMA_PAGAMENTO", "TRANSFERENCIA"}, {"DOCUMENTO_REF", "TRANSF"},
                 {"ID_PLANO_CONTA", nullptr}},
                {{"TIPO", "ENTRADA"}, {"HISTORICO", "Transferência recebida de CONTA_BANCO"}, {"VALOR", 2.5},
                 {"CONTA_ORIGEM", "COFRE"}, {"FORMA_PAGAMENTO", "TRANSFERENCIA"}, {"DOCUMENTO_REF", "TRANSF"},
                 {"ID_PLANO_CONTA", nullptr}},
            }));
  // The listing does count transfers, and the pairs cancel out: -100 + 100 - 2.50 + 2.50.
  EXPECT_EQ(ok("finance-cashbook-list", json::object())["saldo"], 0.0);

  // A destination longer than its column fails the second insert: the first goes too.
  exec("DELETE FROM LIVRO_CAIXA_LANCAMENTOS");
  const std::string err = fails("finance-cashbook-transfer",
                                {{"contaOrigem", "CAIXA_GERAL"}, {"contaDestino", std::string(81, 'B')}, {"valor", 10}});
  EXPECT_EQ(err, "Um valor informado é grande demais para o campo (código Firebird 335544914).");
  // A single row left here would be 10 reais gone from CAIXA_GERAL and arrived nowhere, so both
  // inserts have to share one transaction.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS"), 0);
}

TEST_F(Ledger, ARequestIdSentAgainOrFromFourThreadsWritesOnce) {
  // The repeated call must answer as the first one did and leave the two rows of one transfer, not
  // four.
  const json transfer = {{"requestId", "ledger-transfer-0001"}, {"dataLancamento", "2024-06-01"},
                         {"contaOrigem", "CAIXA_GERAL"}, {"contaDestino", "CONTA_BANCO"}, {"valor", 40}};
  EXPECT_EQ(ok("finance-cashbook-transfer", transfer), (json{{"success", true}}));
  EXPECT_EQ(ok("finance-cashbook-transfer", transfer), (json{{"success", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS"), 2);
  // The same id with 41 instead of 40 is refused rather than answered with the old success, which
  // would make the caller believe that 41 had been moved. The id is thus tied to the data it first
  // came with.
  json other = transfer;
  other["valor"] = 41;
  EXPECT_EQ(fails("finance-cashbook-transfer", other),
            "Identificador reutilizado com dados diferentes. Inicie uma nova operação.");

  const json entry = {{"requestId", "ledger-entry-000000002"}, {"tipo", "ENTRADA"}, {"valor", 7}, {"historico", "x"}};
  std::vector<std::thread> threads;
  std::vector<json> replies(4);
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // The threads call the dispatcher directly and not ok(), because a call that meets the
      // operation still running may rightly answer with an error. Value or error text goes into
      // the thread's own place, and the test judges them after the joins.
      auto o = app::dispatch_channel(pool(), "finance-cashbook-create", with_user(entry));
      replies[i] = o.is_value() ? o.value : json(o.error);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM LIVRO_CAIXA_LANCAMENTOS WHERE TIPO = 'ENTRADA' AND VALOR = 7"), 1);
  for (const auto& r : replies) EXPECT_TRUE(r == replies[0] || r == json(db::kOperationStillRunning)) << r.dump();
  EXPECT_EQ(replies[0]["success"], true);
}

TEST_F(Ledger, TheExportWritesTheAccountantsFileReadBackByPythonsCsv) {
  test::TempDataDirs dirs;
  // The process id in the name keeps two test runs on one machine out of each other's folder.
  const fs::path docs = fs::temp_directory_path() / ("qv-ledger-docs-" + std::to_string(::getpid()));
  setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
  // The text holds both the field separator and a line end. In the file the semicolon becomes a
  // comma, and the carriage return and the line feed become one blank each, hence the two blanks
  // before "loja". Left as they are, they would add a column and break the row in two.
  ok("finance-cashbook-create", {{"dataLancamento", "2024-05-02"}, {"tipo", "ENTRADA"}, {"valor", 100},
                                 {"historico", "Venda; à vista\r\nloja"}, {"documentoRef", "NF 12"}});
  ok("finance-cashbook-create", {{"dataLancamento", "2024-05-20"}, {"tipo", "SAIDA"}, {"valor", 30},
                                 {"historico", "Frete"}, {"idCentroCusto", 1}});
  // Dated one day after the end of the period, this entry must affect neither the row count nor
  // the running balance.
  ok("finance-cashbook-create", {{"dataLancamento", "2024-06-01"}, {"tipo", "SAIDA"}, {"valor", 5}, {"historico", "fora"}});
  auto r = ok("finance-cashbook-export-txt", {{"startDate", "2024-05-01"}, {"endDate", "2024-05-31"}});
  // The name is built from the two bounds with their dashes taken out, so exporting the same
  // period again leads to the same path.
  EXPECT_EQ(r["fileName"], "livro_caixa_20240501_20240531.txt");
  EXPECT_EQ(r["rowsCount"], 2);
  const fs::path path = r["filePath"].get<std::string>();
  EXPECT_EQ(path, docs / "Quintavelor" / "Exportacoes" / "livro_caixa_20240501_20240531.txt");
  // Amounts have a decimal point and two places, and the side an entry does not touch is 0.00. The
  // last column is a running balance: 100.00 after the first entry, 100 - 30 = 70.00 after the
  // second. The last line also ends in a line break.
  const std::string expected =
      "LIVRO CAIXA CONTABIL;PERIODO;2024-05-01;A;2024-05-31\r\n"
      "DATA;TIPO;CONTA;PLANO_CONTAS;CENTRO_CUSTO;DOCUMENTO;HISTORICO;ENTRADA;SAIDA;SALDO\r\n"
      "2024-05-02;ENTRADA;CAIXA_GERAL;;;NF 12;Venda, à vista  loja;100.00;0.00;100.00\r\n"
      "2024-05-20;SAIDA;CAIXA_GERAL;;Loja / PDV Principal;;Frete;0.00;30.00;70.00\r\n";
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), expected);
  EXPECT_EQ(r["content"], expected);
  // An independent reader of the file: python3's csv with ";" as delimiter.
  const std::string cmd = "python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline='', "
                          "encoding='utf-8'), delimiter=';')); print(len(rows), rows[2][6], rows[-1][9])\" '" +
                          path.string() + "'";
  // The command prints the number of records, the text of the first entry and the balance of the
  // last one. The four records are the title, the header and two entries; a semicolon left in the
  // text would cut field 6 short and shift the balance.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // If python3 cannot be started nothing arrives on its standard output, fgets returns null and
  // the test stops here, before an empty line is compared.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(line), "4 Venda, à vista  loja 70.00\n");
  // Without dates the file takes this month and the list the same bounds.
  auto month = ok("finance-cashbook-export-txt", json::object());
  // The entries above belong to May and June 2024, so the period of the present month holds none
  // and the file consists of its two head lines.
  EXPECT_EQ(month["rowsCount"], 0);
  // The first line break and the one followed by "DATA;" are at the same position, so exactly one
  // title line stands above the header whatever dates it holds.
  EXPECT_EQ(month["content"].get<std::string>().find("\r\nDATA;"), month["content"].get<std::string>().find("\r\n"));

  // An export folder that cannot be written shows the write failure.
  fs::remove_all(docs);
  { std::ofstream blocker(docs); }
  // This is where the file would land if the export fell back to the temporary folder. Any
  // leftover is removed first, so that the check after the call speaks of this call alone.
  const fs::path elsewhere = fs::temp_directory_path() / "Quintavelor" / "livro_caixa_20240501_20240531.txt";
  fs::remove(elsewhere);
  // The documents path is now a plain file, so no folder can be made beneath it. Unlike a
  // permission bit, this also stops a test run by root.
  const std::string again = fails("finance-cashbook-export-txt", {{"startDate", "2024-05-01"}, {"endDate", "2024-05-31"}});
  // A result of 0 from rfind with start 0 means that the text begins with this prefix. The rest
  // comes from the system and is not compared.
  EXPECT_EQ(again.rfind("Falha ao gravar TXT: ", 0), 0u) << again;
  EXPECT_FALSE(fs::exists(elsewhere));
  fs::remove(docs);
  unsetenv("XDG_DOCUMENTS_DIR");
}

// ---- income statement --------------------------------------------------------

TEST_F(Ledger, TheIncomeStatementOfOneFixture) {
  exec("DELETE FROM VENDA_ITENS");
  exec("DELETE FROM VENDAS");
  exec("DELETE FROM CONTAS_PAGAR");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
       "VALUES (901, 'Mesa', 'Produto', 500, 100, 10, 'UN')");
  // 1000 before a 50 discount, stored as the checkout stores it (the total
  // before the discount), 4 tables at 100 of cost; a cancelled sale; one on the next day.
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9001, '2024-07-31 23:59:59', 1000, 50, 'CONCLUIDA')");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9001, 901, 4, 250)");
  // If cancelled sales counted, this one would add 300 to revenue and 100 to costs.
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9002, '2024-07-10 10:00:00', 300, 0, 'CANCELADA')");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9002, 901, 1, 300)");
  // This sale is one second after sale 9001, and the two fix the end of the period. An end date
  // read as midnight of 31 July would lose the 1000, and one that took in midnight of 1 August
  // would add 70.
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9003, '2024-08-01 00:00:00', 70, 0, 'CONCLUIDA')");
  // The id is returned as text because it is spliced into the inserts below. The code has to exist
  // in the chart, since front() needs a row.
  const auto account = [&](const char* code) {
    return std::to_string(rows(std::string("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '") + code + "'").front()["ID"].get<int64_t>());
  };
  // A SAIDA under a revenue account still adds to revenue; a transfer counts nowhere.
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA) VALUES ('2024-07-05', 'SAIDA', 'estorno', 20, " + account("1.02") + ")");
  // Money in without an account counts as gross revenue, under the line of entries without an
  // account that is looked for below.
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR) VALUES ('2024-07-06', 'ENTRADA', 'avulso', 15.5)");
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA) VALUES ('2024-07-07', 'ENTRADA', 'juros', 3.3, " + account("1.03") + ")");
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, DOCUMENTO_REF) VALUES ('2024-07-08', 'SAIDA', 't', 500, 'TRANSF')");
  // A paid payable without a payment day counts on its due day; an unpaid one never.
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, ID_PLANO_CONTA) VALUES ('aluguel', 1200, '2024-07-15', 'PAGO', " + account("4.01") + ")");
  // Due in June but paid on 2 July, the 7.25 belongs to July: the payment day goes before the due
  // day when there is one.
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, DATA_PAGAMENTO, ID_PLANO_CONTA) VALUES ('tarifa', 7.25, '2024-06-30', 'PAGO', '2024-07-02 09:00', " + account("5.01") + ")");
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('aberta', 99, '2024-07-20', 'PENDENTE')");
  // Paid, without a payment day and without an account: it counts on its due day and falls under
  // operating expenses, which makes 1200 + 10.
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('receita?', 10, '2024-07-21', 'PAGO')");

  auto r = ok("finance-dre-report", {{"startDate", "2024-07-01"}, {"endDate", "2024-07-31"}});
  EXPECT_EQ(r["period"], (json{{"startDate", "2024-07-01"}, {"endDate", "2024-07-31"}}));
  // Revenue 1000 + 20 + 15.50; deductions 50; costs 400; operating 1200 + 10;
  // financial 3.30 in, 7.25 out.
  const json& s = r["summary"];
  EXPECT_EQ(s["receitaBruta"], 1035.5);
  EXPECT_EQ(s["deducoes"], 50.0);
  // The results build on each other: 1035.50 - 50 = 985.50, less 400 is 585.50, less 1210 is
  // -624.50. The financial result of 3.30 - 7.25 = -3.95 then gives -628.45. An error in an early
  // figure shows again in the later ones, so read the first failure first.
  EXPECT_EQ(s["receitaLiquida"], 985.5);
  EXPECT_EQ(s["custosVariaveis"], 400.0);
  EXPECT_EQ(s["margemContribuicao"], 585.5);
  EXPECT_EQ(s["despesasOperacionais"], 1210.0);
  EXPECT_EQ(s["ebitda"], -624.5);
  EXPECT_EQ(s["receitasFinanceiras"], 3.3);
  EXPECT_EQ(s["despesasFinanceiras"], 7.25);
  EXPECT_EQ(s["resultadoFinanceiro"], -3.95);
  EXPECT_EQ(s["lucroLiquido"], -628.45);
  // -628.45 / 1035.50 = -60.6905...%
  EXPECT_EQ(s["margemLiquidaPct"], -60.69);
  ASSERT_GE(r["breakdown"].size(), 3u);
  EXPECT_EQ(r["breakdown"][0], (json{{"grupo", "RECEITA_BRUTA"}, {"conta", "Vendas PDV/Comercial"}, {"valor", 1000.0}}));
  EXPECT_EQ(r["breakdown"][1], (json{{"grupo", "DEDUCOES"}, {"conta", "Descontos em Vendas"}, {"valor", 50.0}}));
  EXPECT_EQ(r["breakdown"][2], (json{{"grupo", "CUSTO_VARIAVEL"}, {"conta", "CMV (Custo das Mercadorias)"}, {"valor", 400.0}}));
  std::vector<std::string> lines;
  for (const auto& l : r["breakdown"]) lines.push_back(l["conta"].get<std::string>());
  // These lines are looked for by name only, since the test fixes a place just for the first three
  // lines of the breakdown.
  for (const char* expected : {"[Livro Caixa] Outras Receitas Operacionais", "[Livro Caixa] Lançamentos Sem Conta",
                               "[Contas a Pagar] Aluguel e Condomínio", "[Contas a Pagar] Contas a Pagar Gerais"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;

  // An item's own cost wins over its product's and counts with its product
  // gone; one with neither costs nothing: 400 + 0.5 × 7.25 + 2 × 3.3333.
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (9001, 901, 0.5, 250, 7.25)");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (9001, 999999, 2, 10, 3.3333)");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9001, 999998, 3, 10)");
  // 400 + 3.625 + 6.6666 is 410.2916, so 410.29. Rounding each item first would give 3.63 + 6.67
  // and end at 410.30; the sum must be rounded once, at its end. The period was already asked for
  // above, so this also shows that the new items reach a second reading.
  EXPECT_EQ(ok("finance-dre-report", {{"startDate", "2024-07-01"}, {"endDate", "2024-07-31"}})["summary"]["custosVariaveis"],
            410.29);

  auto empty = ok("finance-dre-report", {{"startDate", "2023-01-01"}, {"endDate", "2023-01-31"}});
  // The net margin is among these members: with no revenue to divide by it has to be 0 and not the
  // result of a division by zero.
  for (const auto& [k, v] : empty["summary"].items()) EXPECT_EQ(v, 0.0) << k;
  EXPECT_TRUE(empty["breakdown"].empty());
}

// One month of a workshop with a food corner, through the channels that
// write what they can (orders, bills, the statement) and rows as the
// checkout and the comanda close leave them. Finalisation and payment stamp
// the present moment: the test moves those moments into its month.
TEST_F(Ledger, TheIncomeStatementCountsTheWorkshopOnce) {
  // Both steps run before the clean-up, because the statements below work on the order tables and
  // need them in place.
  ASSERT_TRUE(service_orders::ensure_os_agenda_schema(pool()));
  ASSERT_TRUE(service_orders::ensure_os_vehicle_schema(pool()));
  for (const char* t : {"COMISSOES_LANCAMENTOS", "FINANCE_TERMS", "ORDENS_SERVICO_PAGAMENTOS", "ORDENS_SERVICO_ITENS",
                        "VENDA_ITENS", "VENDAS", "CONTAS_PAGAR"})
    exec(std::string("DELETE FROM ") + t);
  // Only receivables that belong to an order are removed, and they go before the orders they point
  // to, as do the payments and items in the loop above.
  exec("DELETE FROM CONTAS_RECEBER WHERE ID_OS IS NOT NULL");
  exec("DELETE FROM ORDENS_SERVICO");
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE IN ('FIN_RULES', 'PROXIMO_NUMERO_OS')");
  // An empty rules object replaces whatever an earlier test may have left, so no fee or rate
  // stored there can enter the figures.
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', '{}')");
  exec("UPDATE OR INSERT INTO CLIENTES (ID, NOME) VALUES (951, 'Oficina Cliente') MATCHING (ID)");
  // The orders are finalised against this open session by its id. UPDATE OR INSERT with MATCHING
  // reuses a row that already has the id instead of failing on the key.
  exec("UPDATE OR INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (951, 'ABERTO', 0, 1) MATCHING (ID)");
  exec("DELETE FROM ESTOQUE WHERE ID BETWEEN 911 AND 914");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(911, 'Pastilha de freio', 'Produto', 120, 70, 20, 'UN')");
  // The labour carries a cost of 25 on purpose. The statement counts the cost of parts only, so if
  // services counted too, the expected 720 would become 745.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(912, 'Mão de obra', 'Serviço', 150, 25, 0, 'UN')");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(913, 'Filtro de óleo', 'Produto', 50, 30, 20, 'UN')");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(914, 'Pastel', 'Produto', 20, 5, 100, 'UN')");
  // Both helpers below draw from this one counter. They build ids of the same form, so with a
  // counter each they would send the same id for different operations, which the request guard
  // refuses.
  int request = 0;
  const auto guarded = [&](std::string_view channel, json input) {
    char id[40];
    std::snprintf(id, sizeof id, "dre-request-%08d", ++request);
    input["requestId"] = id;
    return channel_ok(pool(), channel, json{{"input", std::move(input)}, {"user", kManager}});
  };
  // The payable channels take the user beside the fields.
  const auto flat = [&](std::string_view channel, json input) {
    char id[40];
    std::snprintf(id, sizeof id, "dre-request-%08d", ++request);
    input["requestId"] = id;
    input["user"] = kManager;
    return channel_ok(pool(), channel, input);
  };
  // An order of {product, quantity, price} lines less a discount.
  const auto order = [&](std::vector<std::tuple<int64_t, int, double>> lines, double discount) {
    // The order channel wants the total after the discount, so the helper adds up the lines and
    // subtracts: 2 × 120 + 150 = 390, less 40 is 350.
    json items = json::array();
    double total = 0;
    for (auto [id, q, price] : lines) {
      items.push_back({{"id", id}, {"quantidade", q}, {"preco", price}});
      total += q * price;
    }
    json data = {{"status", "Em Andamento"}, {"cliente", {{"id", 951}}}, {"tecnicoId", 1},
                 {"equipamento", {{"nome", "Carro"}}}, {"itens", items},
                 {"totais", {{"desconto", discount}, {"totalGeral", total - discount}}}};
    json r = guarded("create-ordem-servico", json{{"osData", data}, {"motivo", ""}});
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    // A reply without an id gives 0 here, so the later steps run against no real order and fail in
    // their own checks instead of throwing on a missing member.
    return r.value("newOsId", int64_t{0});
  };
  // The plan stays a JSON null for an order paid at once; one finalised on account passes its
  // instalments from on_account.
  const auto finalize = [&](int64_t os, json pagamentos, json plan = nullptr) {
    json r = guarded("finalizar-pagamento-os", {{"osId", os}, {"sessionId", 951}, {"pagamentos", std::move(pagamentos)},
                                                {"parcelamento", std::move(plan)}, {"cliente", nullptr}});
    EXPECT_EQ(r.value("success", false), true) << r.dump();
  };
  // One instalment over the full amount at a rate of 0, so the plan itself adds no financial
  // income to the month.
  const auto on_account = [](double total) {
    return json{{"rules", {{"purchaseRate", 0}}}, {"creditCount", 1}, {"total", total},
                {"installments", {{{"number", 1}, {"value", total}, {"due", nullptr}}}}};
  };

  // Finalised: 2 pads and the labour, 390 less 40. The pads' cost changes
  // afterwards; the order keeps the cost it was finalised with.
  const int64_t done = order({{911, 2, 120}, {912, 1, 150}}, 40);
  finalize(done, {{"dinheiro", 350}});
  // At the changed cost the two pads would count as 2 × 999 = 1998 instead of 2 × 70 = 140, so a
  // statement that read the product would be far off.
  exec("UPDATE ESTOQUE SET PRECO_CUSTO = 999 WHERE ID = 911");
  // Finalised on account and then cancelled, and finalised and then reopened:
  // neither earned anything.
  const int64_t cancelled = order({{913, 3, 50}}, 0);
  finalize(cancelled, {{"aPrazo", 150}}, on_account(150));
  EXPECT_EQ(guarded("cancelar-os", {{"id", cancelled}, {"motivo", "desistiu"}}), (json{{"success", true}}));
  const int64_t reopened = order({{913, 1, 50}, {912, 1, 150}}, 0);
  finalize(reopened, {{"aPrazo", 200}}, on_account(200));
  EXPECT_EQ(guarded("reabrir-os", {{"id", reopened}, {"motivo", ""}}), (json{{"success", true}}));
  // The update reaches any order that still has an exit moment. Should the cancelled or the
  // reopened one keep it, that order lies in October too and must be left out because of its
  // status, not because of its date.
  exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA = '2024-10-10 15:00:00' WHERE DATA_SAIDA IS NOT NULL");
  ASSERT_EQ(row("SELECT STATUS FROM ORDENS_SERVICO WHERE ID = " + std::to_string(done))["STATUS"], "Finalizada");

  // A counter sale (200 before a 10 discount, 2 pads at the cost of the sale)
  // and a food sale (4 pastries).
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9101, '2024-10-03 10:00:00', 200, 10, 'CONCLUIDA')");
  // The item's own cost of 30 counts, not the product's 999 of now nor its earlier 70: 2 × 30 =
  // 60.
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (9101, 911, 2, 100, 30)");
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9102, '2024-10-04 20:00:00', 80, 0, 'CONCLUIDA')");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (9102, 914, 4, 20, 5)");

  // A parts bill on the cost of goods, and one without an account.
  const auto account = [&](const char* code) {
    return rows(std::string("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '") + code + "'").front()["ID"].get<int64_t>();
  };
  // The bill is made and paid through the channels. Paying stamps the present moment, which the
  // update after the two calls moves to 12 October; that update can do without a condition because
  // the table was emptied at the start.
  const auto bill = [&](const char* what, double value, json plano) {
    json made = flat("db-create-conta-pagar", {{"descricao", what}, {"valor", value},
                                                  {"data_vencimento", "2024-10-12"}, {"id_plano_conta", plano}});
    EXPECT_EQ(made["success"], true) << made.dump();
    EXPECT_EQ(flat("db-pay-conta", {{"id", made["ID"]}})["success"], true);
  };
  bill("Peças do fornecedor", 500, account("3.01"));
  bill("Conta sem plano", 100, nullptr);
  exec("UPDATE CONTAS_PAGAR SET DATA_PAGAMENTO = '2024-10-12 09:00:00'");
  // A cash-book entry of revenue without an account.
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR) VALUES ('2024-10-05', 'ENTRADA', 'avulso', 30)");

  const json r = ok("finance-dre-report", {{"startDate", "2024-10-01"}, {"endDate", "2024-10-31"}});
  // The third member is the calculation in words. It is printed when a figure is wrong, to show
  // which source is off.
  struct Member {
    const char* name;
    double value;
    const char* how;
  };
  const Member table[] = {
      {"receitaBruta", 700, "200 counter + 80 food + (350 + 40) order + 30 book"},
      {"deducoes", 50, "10 counter + 40 order"},
      {"receitaLiquida", 650, "700 - 50"},
      {"custosVariaveis", 720, "2 x 30 counter + 4 x 5 food + 2 x 70 pads (labour none) + 500 parts bill"},
      {"margemContribuicao", -70, "650 - 720"},
      {"despesasOperacionais", 100, "the bill without an account"},
      {"ebitda", -170, "-70 - 100"},
      {"receitasFinanceiras", 0, ""},
      {"despesasFinanceiras", 0, ""},
      {"resultadoFinanceiro", 0, ""},
      {"lucroLiquido", -170, ""},
      {"margemLiquidaPct", -24.29, "-170 / 700"},
  };
  for (const auto& m : table) EXPECT_EQ(r["summary"][m.name], m.value) << m.name << ": " << m.how;
  std::vector<json> lines(r["breakdown"].begin(), r["breakdown"].end());
  // The two sales share one line of 200 + 80 = 280. The order shows 390, the 350 stored for it
  // plus its discount of 40, and the 40 then stands among the deductions. Whole objects are
  // compared, so a right amount in the wrong group does not pass.
  for (const json& expected :
       {json{{"grupo", "RECEITA_BRUTA"}, {"conta", "Vendas PDV/Comercial"}, {"valor", 280.0}},
        json{{"grupo", "RECEITA_BRUTA"}, {"conta", "Ordens de Serviço"}, {"valor", 390.0}},
        json{{"grupo", "DEDUCOES"}, {"conta", "Descontos em Ordens de Serviço"}, {"valor", 40.0}},
        json{{"grupo", "CUSTO_VARIAVEL"}, {"conta", "Peças das Ordens de Serviço"}, {"valor", 140.0}},
        json{{"grupo", "CUSTO_VARIAVEL"}, {"conta", "[Contas a Pagar] Custo das Mercadorias Vendidas (CMV)"}, {"valor", 500.0}},
        json{{"grupo", "DESPESA_OPERACIONAL"}, {"conta", "[Contas a Pagar] Contas a Pagar Gerais"}, {"valor", 100.0}}})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected.dump();
}

// A closed month of every source, worked out by hand, kept per day, and
// followed through a change to each source: the statement of the kept days
// is the statement of the rows.
TEST_F(Ledger, TheIncomeStatementKeepsClosedDaysAndFollowsEveryChange) {
  // The tables of kept days have to exist before the rows are written, since the test reads and
  // edits them directly.
  ASSERT_TRUE(db::ensure_day_totals_schema(pool()));
  ASSERT_TRUE(service_orders::ensure_os_agenda_schema(pool()));
  exec("DELETE FROM ORDENS_SERVICO_ITENS WHERE ID_OS = 9310");
  exec("DELETE FROM ORDENS_SERVICO WHERE ID = 9310");
  exec("DELETE FROM VENDA_ITENS WHERE ID_VENDA IN (9301, 9302)");
  exec("DELETE FROM VENDAS WHERE ID IN (9301, 9302)");
  // These bills get no fixed ids, so earlier ones are cleared by due date. The whole year goes,
  // because one payment is later moved into April.
  exec("DELETE FROM CONTAS_PAGAR WHERE DATA_VENCIMENTO BETWEEN '2019-01-01' AND '2019-12-31'");
  exec("DELETE FROM ESTOQUE WHERE ID BETWEEN 931 AND 933");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(931, 'Cadeira', 'Produto', 50, 10, 10, 'UN')");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(932, 'Banco', 'Produto', 20, 4, 10, 'UN')");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
       "(933, 'Montagem', 'Serviço', 40, 25, 0, 'UN')");
  // Sales: 200 less 20 (2 chairs at a frozen 12.50, 3 benches at today's 4)
  // and 100 (1.5 benches without a cost).
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9301, '2019-03-05 10:00:00', 200, 20, 'CONCLUIDA')");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (9301, 931, 2, 50, 12.5)");
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9301, 932, 3, 20)");
  exec("INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (9302, '2019-03-06 23:59:59', 100, 0, 'CONCLUIDA')");
  // 1.5 × 4 = 6 of cost, so the cancelling of this sale further down takes 100 from revenue and 6
  // from costs.
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9302, 932, 1.5, 20)");
  // An order of 270 after 30 off: a chair at a frozen 9, two benches with
  // neither kind nor cost (a part at today's 4), the fitting a service.
  exec("INSERT INTO ORDENS_SERVICO (ID, STATUS, VALOR_TOTAL, VALOR_DESCONTO, DATA_SAIDA) VALUES (9310, 'FINALIZADA', 270, 30, '2019-03-10 17:00:00')");
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO, TIPO_ITEM) VALUES (9310, 931, 1, 50, 9, 'PRODUTO')");
  // An item without a kind of its own takes it from the product: 932 is a Produto, so the two
  // benches count as parts at 2 × 4 = 8.
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9310, 932, 2, 20)");
  // The product is a Serviço, so its cost of 25 stays out for now. It enters once the product is
  // turned into a Produto in the changes below.
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9310, 933, 1, 130)");
  const auto account = [&](const char* code) {
    return std::to_string(rows(std::string("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '") + code + "'").front()["ID"].get<int64_t>());
  };
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA) VALUES ('2019-03-12', 'ENTRADA', 'aluguel de espaço', 50, " + account("1.02") + ")");
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (DATA_LANCAMENTO, TIPO, HISTORICO, VALOR, ID_PLANO_CONTA) VALUES ('2019-03-13', 'SAIDA', 'condomínio', 30, " + account("4.01") + ")");
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, DATA_PAGAMENTO, ID_PLANO_CONTA) VALUES ('aluguel', 80, '2019-03-10', 'PAGO', '2019-03-15 09:00', " + account("4.01") + ")");
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, ID_PLANO_CONTA) VALUES ('luz', 40, '2019-03-20', 'PENDENTE', " + account("4.01") + ")");

  const json march = {{"startDate", "2019-03-01"}, {"endDate", "2019-03-31"}};
  using Figures = std::tuple<double, double, double, double, double>;
  // Each call asks for the report anew. The five figures are revenue, deductions, variable costs,
  // operating expenses and financial expenses, in that order.
  const auto figures = [&] {
    const json s = ok("finance-dre-report", march)["summary"];
    return Figures{s["receitaBruta"], s["deducoes"], s["custosVariaveis"], s["despesasOperacionais"],
                   s["despesasFinanceiras"]};
  };
  // Revenue 200 + 100 + 300 + 50; deductions 20 + 30; costs 25 + 12 + 6 of
  // the sales and 9 + 8 of the parts; expenses 30 + 80.
  EXPECT_EQ(figures(), (Figures{650, 50, 60, 110, 0}));
  // The report call above must have kept a row for each of the 31 days, including those on which
  // nothing happened. DRE has its rows in one table and the other three reports in another.
  for (const char* report : {"DRE", "DRE_PRODUTOS", "DRE_LIVRO", "DRE_PAGAR"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + (std::string_view(report) == "DRE" ? "TOTAIS_DIA" : "TOTAIS_DIA_LISTAS") +
                    " WHERE RELATORIO = '" + report + "' AND DIA BETWEEN '2019-03-01' AND '2019-03-31'"),
              31)
        << report;
  // The reading is the kept rows', not the sales' or the chart's.
  exec("UPDATE TOTAIS_DIA SET F1 = F1 + 100000 WHERE RELATORIO = 'DRE' AND DIA = '2019-03-05'");
  // The amount 7000 is in cents and takes the place of the 30.00 of that day, so the expenses
  // become 110 - 30 + 70 = 150.
  exec("UPDATE TOTAIS_DIA_LISTAS SET DADOS = '-1 0 7000 0 1\n', TRANSACAO = CURRENT_TRANSACTION WHERE RELATORIO = 'DRE_LIVRO' AND DIA = '2019-03-13'");
  // 100000 cents more on 5 March raise the revenue from 650 to 1650. Had the report gone back to
  // the source rows, it would have shown the old figures and the edits would have had no effect.
  EXPECT_EQ(figures(), (Figures{1650, 50, 60, 150, 0}));
  // Naming a day in this table makes the next report work it out again from its rows. Both false
  // figures disappear, and the result is the first one.
  exec("INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES ('2019-03-05')");
  exec("INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES ('2019-03-13')");
  EXPECT_EQ(figures(), (Figures{650, 50, 60, 110, 0}));

  // The changes build on one another, so their order matters. Cancelling 9302 takes off 100 and 6;
  // the dearer chair adds 2 × 2.50 = 5; the benches add 5 × 1; the fitting adds 25. The entry
  // moves 30 from operating to financial expenses, the bill adds 40 and the moved payment takes
  // off 80. The cancelled order removes 300, 30 and 9 + 10 + 25 = 44, leaving 45 of costs.
  const std::tuple<std::string, std::string, Figures> changes[] = {
      {"a sale cancelled", "UPDATE VENDAS SET STATUS = 'CANCELADA' WHERE ID = 9302", {550, 50, 54, 110, 0}},
      {"an item's cost", "UPDATE VENDA_ITENS SET CUSTO_UNITARIO = 15 WHERE ID_VENDA = 9301 AND ID_PRODUTO = 931",
       {550, 50, 59, 110, 0}},
      // 3 benches sold and 2 in the order at 5.
      {"a product's current cost", "UPDATE ESTOQUE SET PRECO_CUSTO = 5 WHERE ID = 932", {550, 50, 64, 110, 0}},
      {"the fitting made a part", "UPDATE ESTOQUE SET TIPO = 'Produto' WHERE ID = 933", {550, 50, 89, 110, 0}},
      {"a book entry moved to another account",
       "UPDATE LIVRO_CAIXA_LANCAMENTOS SET ID_PLANO_CONTA = " + account("5.01") + " WHERE DATA_LANCAMENTO = '2019-03-13'",
       {550, 50, 89, 80, 30}},
      {"a bill paid without a payment moment", "UPDATE CONTAS_PAGAR SET STATUS = 'PAGO' WHERE DESCRICAO = 'luz' AND "
                                               "DATA_VENCIMENTO = '2019-03-20'",
       {550, 50, 89, 120, 30}},
      {"a payment moved out of the month", "UPDATE CONTAS_PAGAR SET DATA_PAGAMENTO = '2019-04-01 08:00' WHERE "
                                           "DESCRICAO = 'aluguel' AND DATA_VENCIMENTO = '2019-03-10'",
       {550, 50, 89, 40, 30}},
      {"the order cancelled", "UPDATE ORDENS_SERVICO SET STATUS = 'CANCELADA' WHERE ID = 9310", {250, 20, 45, 40, 30}},
  };
  for (const auto& [what, sql, expected] : changes) {
    // No day is marked by hand here, unlike the two inserts above: a plain update of the source
    // row must be enough for the next report to follow it, even for a product whose sales lie on
    // other days.
    exec(sql);
    EXPECT_EQ(figures(), expected) << what;
  }
}

}  // namespace
}  // namespace qv::finance

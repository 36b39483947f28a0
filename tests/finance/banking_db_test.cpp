// Bank accounts, transfers, OFX statements, reconciliation and cheques
// through the back office's channels, against a real database. Expected
// amounts were worked out with python3's decimal module, never taken from
// the code; the OFX fixtures are also read by ofxdump (the ofx package), whose
// reading of each well-formed one the import must agree with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/install_config.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "finance/finance_banking.hpp"
#include "finance/finance_ledger.hpp"
#include "finance_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

namespace fs = std::filesystem;
using test::channel_fails;
using test::channel_ok;

// The user that with_user puts into a payload, with the administrator's privilege.
const json kManager = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// The payload is taken by value, so the caller's copy stays as it was. A "user" already in it is
// replaced.
json with_user(json payload) {
  payload["user"] = kManager;
  return payload;
}

// Binary mode keeps the CR LF pairs and the high bytes of a statement as they are on disk. A file
// that cannot be opened gives an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the screen does with a file whose header says CHARSET:1252.
std::string latin1_to_utf8(std::string_view bytes) {
  // Each byte is taken as its own code point, and those from 0x80 up become two UTF-8 bytes. For
  // 0xE7 (ç) the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x27 = 0xA7.
  std::string out;
  // The loop variable must be unsigned: as a signed char, 0xE7 would be negative, pass the test
  // below 0x80 and be copied as a lone invalid byte.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// QV_FIXTURES_DIR has to be defined by the build as a string holding the fixtures' directory.
fs::path fixture(const char* name) { return fs::path(QV_FIXTURES_DIR) / "ofx" / name; }
std::string ofx_text(const char* name) {
  // The file's own header decides: bytes marked CHARSET:1252 are converted, and the others are
  // passed on unchanged.
  const std::string bytes = read_bytes(fixture(name));
  return bytes.find("CHARSET:1252") != std::string::npos ? latin1_to_utf8(bytes) : bytes;
}

// Where both have a key, the value of b wins, so a test can state a valid base and override just
// the field it is about.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}

// The environment is registered while statics are initialised, before the tests run. GoogleTest
// owns it from then on, so this pointer must not be deleted; the Banking fixture hands it to its
// base.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(12)));

// Fixture for the tests that go through the channels. Its helpers add the manager to a payload, so
// the tests write just the fields that matter to them.
class Banking : public test_db::FinanceDbTest {
 protected:
  Banking() : FinanceDbTest(shared) {}
  void fresh() override {
    // Many tests count whole tables, so rows left by an earlier test would change their results.
    // Deleting rows does not reset the ids, which is why the tests take account ids from the
    // replies.
    for (const char* t : {"BANCO_EXTRATOS", "BANCO_TRANSFERENCIAS", "CONTAS_BANCARIAS", "CHEQUES", "CONTAS_PAGAR",
                          "CONTAS_RECEBER", "LIVRO_CAIXA_LANCAMENTOS", "BUSINESS_OPERATIONS"})
      exec(std::string("DELETE FROM ") + t);
  }
  json ok(std::string_view channel, const json& payload) { return channel_ok(pool(), channel, with_user(payload)); }
  std::string fails(std::string_view channel, const json& payload) {
    return channel_fails(pool(), channel, with_user(payload));
  }
  // This reads the first column of the first row, so the query must return a row and should select
  // one column; on an empty result front() would be undefined behaviour.
  int64_t count(const std::string& sql) { return rows(sql).front().begin()->get<int64_t>(); }
  // The account is opened through the channel, not by SQL, and the id comes from the reply.
  int64_t account(const std::string& nome, double saldo) {
    return ok("finance-banks-save", {{"nome", nome}, {"saldoInicial", saldo}})["id"].get<int64_t>();
  }
  // The balance in cents as the server holds it (text of the NUMERIC).
  std::string balance(int64_t id) {
    // The cast keeps the number out of a double, so tests compare exact text with both decimals,
    // such as "99.70". The id must exist, since front() needs a row.
    return rows("SELECT CAST(SALDO_ATUAL AS VARCHAR(30)) AS S FROM CONTAS_BANCARIAS WHERE ID = " + std::to_string(id))
        .front()["S"]
        .get<std::string>();
  }
};

// ---- schema -------------------------------------------------------------------

class BankingSchema : public test_db::SchemaStepTest {
 protected:
  // This has its own fixture because the banking tables must not exist yet when the test starts.
  // The function passed to the base is the one that resets the banking schema flag.
  BankingSchema() : SchemaStepTest(3, reset_banking_schema_flag) {}
};

TEST_F(BankingSchema, AFreshDatabaseGetsTheFourTablesOnceAndATerminalTheOwnerRefusal) {
  // The terminal role is tried before the server role: once the tables exist, nothing could show
  // that a refusal created none.
  ASSERT_TRUE(db::save_install_config({.install_role = "terminal"}));
  auto refused = ensure_banking_schema(pool, tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), db::kTerminalSchemaRefusal);
  // The refusal has to come before any table is made, not after part of the work.
  EXPECT_FALSE(table("CONTAS_BANCARIAS"));

  ASSERT_TRUE(db::save_install_config({.install_role = "server"}));
  ASSERT_TRUE(ensure_banking_schema(pool, tools));
  for (const char* t : {"CONTAS_BANCARIAS", "BANCO_EXTRATOS", "BANCO_TRANSFERENCIAS", "CHEQUES"}) EXPECT_TRUE(table(t)) << t;
  // The flag is set: a second operation runs its own statement and nothing else.
  const uint64_t before = db::statements_run();
  // The list channel is called because it needs the schema too, so a repeated schema check would
  // add to the statement count.
  auto listed = app::dispatch_channel(pool, "finance-banks-list", json{{"user", kManager}});
  ASSERT_TRUE(listed.is_value()) << listed.error;
  EXPECT_EQ(listed.value, json::array());
  // Exactly one statement is the list's own query. A second one would mean the schema is checked
  // again on later operations.
  EXPECT_EQ(db::statements_run() - before, 1u);
}

// ---- helpers --------------------------------------------------------------------

TEST(BankingReaders, ArrayIdsAndTagValues) {
  // Whole numbers and their text forms are accepted, with a sign too. Dropped without an error are
  // text with a leading space, fractions, null, booleans, nested values, 1e2 (which JSON parses as
  // floating point) and 9223372036854775808, one past the int64 limit.
  const json a = json::parse(R"([3, "4", "+7", "-8", "x", " 5", 6.5, null, true, [1], {"a": 1}, 1e2, "9223372036854775808"])");
  // The ids that are kept stay in the order of the array.
  EXPECT_EQ(json_array_ids(a), (std::vector<int64_t>{3, 4, 7, -8}));
  EXPECT_TRUE(rows_to_json_date({}).empty());
  // Tag names match in either case, the value is trimmed, and decimal and hexadecimal references
  // are decoded. Decoding runs once, so "&amp;lt;" ends as "&lt;" and not "<"; an unknown entity
  // such as "&foo;" stays as written.
  EXPECT_EQ(ofx_tag_value("<memo> Açaí &amp; cia &#231;&#xE3;o &amp;lt; &foo; \n<NAME>x", "MEMO"), "Açaí & cia ção &lt; &foo;");
  // The value stops before a closing tag, and the name asked for may be in lower case.
  EXPECT_EQ(ofx_tag_value("<TRNAMT>-10.00</TRNAMT>", "trnamt"), "-10.00");
  EXPECT_EQ(ofx_tag_value("<TRNAMT>12\r\n", "TRNAMT"), "12");
  // A tag that is absent gives an empty string, the same result as a tag with no value.
  EXPECT_EQ(ofx_tag_value("<FITID>", "NAME"), "");
}

// ---- accounts and transfers ----------------------------------------------------

TEST_F(Banking, AccountsSaveListRenameAndInactivate) {
  const int64_t id = account("Conta Itaú", 150.5);
  auto listed = ok("finance-banks-list", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["SALDO_INICIAL"], 150.5);
  EXPECT_EQ(listed[0]["SALDO_ATUAL"], 150.5);
  EXPECT_EQ(listed[0]["ATIVO"], 1);
  EXPECT_EQ(balance(id), "150.50");
  // A name of spaces is refused like a missing one.
  for (const json& blank : {json{{"nome", "   "}}, json::object()})
    EXPECT_EQ(fails("finance-banks-save", blank), "Informe o nome da conta bancária.");
  // An id that is not a number counts as no id at all.
  EXPECT_EQ(fails("finance-banks-delete", {{"id", "x"}}), "ID da conta bancária ausente.");
  // Inactivating an account that does not exist still reports success, so a repeated request does
  // no harm.
  EXPECT_EQ(ok("finance-banks-delete", {{"id", 999999}}), (json{{"success", true}}));
  EXPECT_EQ(ok("finance-banks-delete", {{"id", id}}), (json{{"success", true}}));
  // The account leaves the list but its row stays, with ATIVO at 0, as the query below shows.
  EXPECT_TRUE(ok("finance-banks-list", json::object()).empty());
  // An edit renames and keeps the balances and the inactivation.
  EXPECT_EQ(ok("finance-banks-save", {{"id", id}, {"nome", "Itaú PJ"}, {"saldoInicial", 9}})["id"], id);
  // The 9 sent as saldoInicial is ignored on an edit: the opening balance stays at 150.50.
  // Renaming an inactive account does not bring it back either.
  EXPECT_EQ(rows("SELECT NOME, SALDO_INICIAL, ATIVO FROM CONTAS_BANCARIAS"),
            (std::vector<json>{{{"NOME", "Itaú PJ"}, {"SALDO_INICIAL", 150.5}, {"ATIVO", 0}}}));
  // An id of zero or below means a new account, not an edit. The name "Nova" is used twice, so a
  // repeated name is accepted.
  for (const json& fresh : {json{{"id", 0}}, json{{"id", -4}}})
    EXPECT_NE(ok("finance-banks-save", merged({{"nome", "Nova"}}, fresh))["id"], id);
}

// Each payload is wrong in a way that shows which check runs first, since the screen displays one
// message at a time.
TEST_F(Banking, TransferRefusalsComeInTheirOrder) {
  const int64_t a = account("A", 100), b = account("B", 0);
  struct Case {
    json payload;
    const char* message;
  };
  // The order is origin missing, destination missing, same account, value, and then whether the
  // accounts exist. The third case breaks two rules at once, same account and value 0, and must
  // get the account message.
  const Case cases[] = {
      {{{"destinoId", b}, {"valor", 1}}, "Conta de origem obrigatória."},
      {{{"origemId", a}, {"valor", 1}}, "Conta de destino obrigatória."},
      // The account test comes before the value test.
      {{{"origemId", a}, {"destinoId", a}, {"valor", 0}}, "Selecione contas bancárias diferentes."},
      {{{"origemId", a}, {"destinoId", b}, {"valor", 0}}, "Valor da transferência deve ser maior que zero."},
      {{{"origemId", a}, {"destinoId", b}, {"valor", -3}}, "Valor da transferência deve ser maior que zero."},
      {{{"origemId", a}, {"destinoId", 987654}, {"valor", 5}}, "Conta bancária não encontrada ou inativa."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("finance-banks-transfer", c.payload), c.message) << c.payload.dump();
  // The account still has its row, but being inactive it is refused with the message an unknown id
  // gets.
  ok("finance-banks-delete", {{"id", b}});
  EXPECT_EQ(fails("finance-banks-transfer", {{"origemId", a}, {"destinoId", b}, {"valor", 5}}),
            "Conta bancária não encontrada ou inativa.");
  // None of the refusals may leave a transfer row or touch the origin's balance.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_TRANSFERENCIAS"), 0);
  EXPECT_EQ(balance(a), "100.00");
}

TEST_F(Banking, ATransferMovesExactCentsOrNothing) {
  // The 450 serves the last part of this test: with the ceiling of 500, a transfer of 60 takes the
  // destination to 510.30, while the origin at 39.70 still passes.
  const int64_t a = account("A", 100), b = account("B", 450);
  // Decimal("100") - Decimal("0.1") - Decimal("0.2") = 99.70; 450 + 0.30 = 450.30
  ok("finance-banks-transfer", {{"origemId", a}, {"destinoId", b}, {"valor", 0.1}});
  // The value comes as text with a decimal comma and must read as 0.20. Added as doubles, 0.1 and
  // 0.2 would not give exactly 0.3.
  ok("finance-banks-transfer", {{"origemId", a}, {"destinoId", b}, {"valor", "0,2"}, {"observacao", "Aplicação"},
                                {"dataTransferencia", "2025-03-01"}});
  EXPECT_EQ(balance(a), "99.70");
  EXPECT_EQ(balance(b), "450.30");
  auto stored = rows("SELECT DATA_TRANSFERENCIA, VALOR, OBSERVACAO FROM BANCO_TRANSFERENCIAS ORDER BY ID");
  ASSERT_EQ(stored.size(), 2u);
  // Without a date the transfer gets today's. A day is stored as a moment at noon.
  EXPECT_EQ(stored[0]["DATA_TRANSFERENCIA"], today_text() + "T12:00:00.000");
  EXPECT_EQ(stored[0]["OBSERVACAO"], "");
  EXPECT_EQ(stored[1], (json{{"DATA_TRANSFERENCIA", "2025-03-01T12:00:00.000"}, {"VALOR", 0.2}, {"OBSERVACAO", "Aplicação"}}));

  // The destination's update is refused: neither the row nor the origin's change stays.
  exec("ALTER TABLE CONTAS_BANCARIAS ADD CONSTRAINT CK_TESTE_TETO CHECK (SALDO_ATUAL <= 500)");
  // The reply is kept in a variable so that the constraint, which belongs to the shared database,
  // is dropped before the checks begin.
  const std::string refused = fails("finance-banks-transfer", {{"origemId", a}, {"destinoId", b}, {"valor", 60}});
  exec("ALTER TABLE CONTAS_BANCARIAS DROP CONSTRAINT CK_TESTE_TETO");
  // A CHECK violation reaches the caller as a sentence to read plus the engine's code, not as the
  // raw database text.
  EXPECT_EQ(refused, "Um valor informado não é aceito pelas regras do cadastro (código Firebird 335544558).");
  // Still the two transfers from before: the third left no row, and the balances below show the
  // origin got its 60 back.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_TRANSFERENCIAS"), 2);
  EXPECT_EQ(balance(a), "99.70");
  EXPECT_EQ(balance(b), "450.30");
}

// First, twenty different transfers compete for two accounts; then one request is sent four times
// at once. The first part proves that no cent is lost, the second that a repeat has no effect.
TEST_F(Banking, ConcurrentTransfersKeepTheSumAndOneRequestIdTransfersOnce) {
  // With 1000.00 each, no order of the transfers can empty an account: the ones leaving A add up
  // to 100.90 and the ones leaving B to 111.00.
  const int64_t a = account("A", 1000), b = account("B", 1000);
  std::vector<std::thread> threads;
  // An array of bool gives each thread its own element to write. A std::vector<bool> packs its
  // bits together, and writing neighbouring ones from several threads would be a data race.
  std::array<bool, 20> done{};
  std::array<std::string, 20> why;
  for (size_t i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      // Even threads send A to B and odd ones B to A, so the transactions meet on the same two
      // rows from opposite sides.
      const bool forward = i % 2 == 0;
      // i + 1 reais and i cents: 1.00, 2.01, ... 20.19
      const double valor = static_cast<double>((i + 1) * 100 + i) / 100.0;
      // The channel is called directly, without ok, because a transfer that loses a conflict is an
      // acceptable outcome here and has to be recorded instead of failing the test.
      auto o = app::dispatch_channel(pool(), "finance-banks-transfer",
                                     with_user({{"origemId", forward ? a : b}, {"destinoId", forward ? b : a}, {"valor", valor}}));
      done[i] = o.is_value();
      why[i] = o.error;
    });
  for (auto& t : threads) t.join();
  // The expected balances are built from the transfers that committed, in whole cents. If all
  // twenty do, A ends at 1010.10 and B at 989.90.
  int64_t a_cents = 100000, b_cents = 100000, committed = 0;
  for (size_t i = 0; i < 20; ++i) {
    // A failed transfer must have been stopped by the database, as the prefix tells. A refusal by
    // a business rule would be an error in this test.
    if (!done[i]) {
      EXPECT_TRUE(why[i].starts_with("erro Firebird: ")) << why[i];
      continue;
    }
    ++committed;
    // The same amount as the thread sent, worked out again in integers: for i = 1, 201 cents.
    const int64_t cents = static_cast<int64_t>((i + 1) * 100 + i);
    (i % 2 == 0 ? a_cents : b_cents) -= cents;
    (i % 2 == 0 ? b_cents : a_cents) += cents;
  }
  // Without this, a run in which every transfer failed would satisfy the checks that follow.
  EXPECT_GT(committed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_TRANSFERENCIAS"), committed);
  EXPECT_EQ(balance(a), cents_text(a_cents));
  EXPECT_EQ(balance(b), cents_text(b_cents));
  // The total is 2000.00 however many transfers went through, since each takes from one account
  // what it gives to the other.
  EXPECT_EQ(count("SELECT CAST(SUM(SALDO_ATUAL) * 100 AS BIGINT) AS N FROM CONTAS_BANCARIAS"), 200000);

  // One request id from four threads: one transfer, four equal replies.
  exec("DELETE FROM BANCO_TRANSFERENCIAS");
  // The four threads send the same payload with the same requestId, which is what marks them as
  // one request.
  const json payload = {{"origemId", a}, {"destinoId", b}, {"valor", 12.34}, {"requestId", "transf-0001-abcdef-4444"}};
  std::vector<json> replies(4);
  threads.clear();
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto o = app::dispatch_channel(pool(), "finance-banks-transfer", with_user(payload));
      // An error is stored as a JSON string, so it cannot equal the expected object and its text
      // appears in the failure message.
      replies[i] = o.is_value() ? o.value : json(o.error);
    });
  for (auto& t : threads) t.join();
  // The threads that arrive late get the first one's success, not an error about a duplicate.
  for (const auto& r : replies) EXPECT_EQ(r, (json{{"success", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_TRANSFERENCIAS"), 1);
  // The transfers of the first part carried no request id and left no record under this action, so
  // the count is 1.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BUSINESS_OPERATIONS WHERE ACTION = 'BANK_TRANSFER'"), 1);
  // The balances were not reset between the two parts, so the single 12.34 comes off the figure
  // reached above.
  EXPECT_EQ(balance(a), cents_text(a_cents - 1234));
}

// ---- OFX ----------------------------------------------------------------------------

TEST_F(Banking, TheLatin1StatementImportsOnceAndMovesTheBalanceOnce) {
  // The account starts at 1000; the file takes out 150 and brings in 200, which gives the 1050.00
  // checked below.
  const int64_t id = account("Itaú", 1000);
  const std::string text = ofx_text("statement-latin1.ofx");
  auto first = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", text}});
  EXPECT_EQ(first, (json{{"success", true}, {"imported", 2}, {"skipped", 0}, {"totalParsed", 2}, {"ignored", 0}, {"ignoredTransactions", json::array()}}));
  // The amount is stored without its sign and TIPO carries the direction. The accented
  // descriptions show that the text came through the conversion whole.
  EXPECT_EQ(rows("SELECT FITID, DATA_MOVIMENTO, TIPO, VALOR, DESCRICAO, CONCILIADO FROM BANCO_EXTRATOS ORDER BY ID"),
            (std::vector<json>{{{"FITID", "2025011001"}, {"DATA_MOVIMENTO", "2025-01-10T12:00:00.000"}, {"TIPO", "DEBITO"},
                                {"VALOR", 150.0}, {"DESCRICAO", "Pagamento à Distribuidora São João"}, {"CONCILIADO", 0}},
                               {{"FITID", "2025011202"}, {"DATA_MOVIMENTO", "2025-01-12T12:00:00.000"}, {"TIPO", "CREDITO"},
                                {"VALOR", 200.0}, {"DESCRICAO", "Depósito Açougue Pão"}, {"CONCILIADO", 0}}}));
  EXPECT_EQ(balance(id), "1050.00");
  auto again = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", text}});
  // The second import recognises both lines by their FITID: they count as skipped, not as ignored,
  // which is for lines that cannot be read.
  EXPECT_EQ(again, (json{{"success", true}, {"imported", 0}, {"skipped", 2}, {"totalParsed", 2}, {"ignored", 0}, {"ignoredTransactions", json::array()}}));
  EXPECT_EQ(balance(id), "1050.00");

  // The statement list: this account's lines newest first, the account's name beside them.
  auto listed = ok("finance-banks-statements", {{"bankId", id}});
  ASSERT_EQ(listed.size(), 2u);
  // The list gives the day alone, while the table holds it as a moment at noon.
  EXPECT_EQ(listed[0]["DATA_MOVIMENTO"], "2025-01-12");
  EXPECT_EQ(listed[0]["CONTA_NOME"], "Itaú");
  EXPECT_EQ(listed[1]["REF_TABELA"], nullptr);

  // Two imports of one file at once into another account: each FITID once, the balance moved once.
  const int64_t other = account("Outra", 0);
  std::vector<std::thread> both;
  std::vector<json> replies(2);
  for (size_t i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      // These FITIDs are already stored for the first account, yet they import here: a FITID is
      // unique within its account, not across the bank tables.
      auto o = app::dispatch_channel(pool(), "finance-banks-import-ofx", with_user({{"bankId", other}, {"ofxContent", text}}));
      replies[i] = o.is_value() ? o.value : json(o.error);
    });
  for (auto& t : both) t.join();
  // Which thread stores which line is left open. Between them they must import two, whatever the
  // split.
  EXPECT_EQ(replies[0]["imported"].get<int64_t>() + replies[1]["imported"].get<int64_t>(), 2) << replies[0] << replies[1];
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_EXTRATOS WHERE ID_CONTA_BANCO = " + std::to_string(other)), 2);
  // The account starts at zero, so -150 + 200 leaves 50.00; had both imports counted, it would be
  // 100.00.
  EXPECT_EQ(balance(other), "50.00");
}

TEST_F(Banking, TheReaderFollowsTheBlocksOfEachForm) {
  const int64_t id = account("Conta", 0);
  auto r = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", ofx_text("statement-unclosed-lower.ofx")}});
  // The zero amount is a transaction: imported and counted, moving nothing.
  EXPECT_EQ(r, (json{{"success", true}, {"imported", 3}, {"skipped", 0}, {"totalParsed", 3}, {"ignored", 0}, {"ignoredTransactions", json::array()}}));
  // The first transaction has no FITID and gets one made from its date, its signed amount and a
  // trailing number. The line of zero is stored as CREDITO.
  EXPECT_EQ(rows("SELECT FITID, DATA_MOVIMENTO, TIPO, VALOR, DESCRICAO FROM BANCO_EXTRATOS ORDER BY ID"),
            (std::vector<json>{{{"FITID", "2025-01-10_-150.00_0"}, {"DATA_MOVIMENTO", "2025-01-10T12:00:00.000"},
                                {"TIPO", "DEBITO"}, {"VALOR", 150.0}, {"DESCRICAO", "Tarifa pacote de serviços"}},
                               {{"FITID", "ZERO1"}, {"DATA_MOVIMENTO", "2025-01-11T12:00:00.000"}, {"TIPO", "CREDITO"},
                                {"VALOR", 0.0}, {"DESCRICAO", "Estorno zerado"}},
                               {{"FITID", "Ab-77"}, {"DATA_MOVIMENTO", "2025-01-11T12:00:00.000"}, {"TIPO", "CREDITO"},
                                {"VALOR", 75.5}, {"DESCRICAO", "Straße Iğdır"}}}));
  // -150.00 + 0 + 75.50.
  EXPECT_EQ(balance(id), "-74.50");

  // Shapes the fixtures do not hold: an unclosed block ended by the next
  // one, no description, all zero, non-ASCII letters before the tags.
  const auto statement = read_ofx_transactions(
      "<STMTTRN><TRNAMT>5<DTPOSTED>20240229<STMTTRN><trnamt>-0,5<DtPosted>2024-03-01<MEMO>ıß<FITID>k");
  const auto& read = statement.transactions;
  EXPECT_TRUE(statement.skipped.empty());
  ASSERT_EQ(read.size(), 2u);
  // The leap day is accepted, and the amount "5" is written with two decimals in the made-up id.
  EXPECT_EQ(read[0].fitid, "2024-02-29_5.00_0");
  EXPECT_EQ(read[0].description, "Movimento Bancário OFX");
  // "-0,5" has a decimal comma and a single decimal: fifty cents, negative.
  EXPECT_EQ(read[1].amount_cents, -50);
  // A date already written with hyphens is accepted as well as the compact form.
  EXPECT_EQ(read[1].date, "2024-03-01");
  EXPECT_EQ(read[1].description, "ıß");
  EXPECT_EQ(read[1].fitid, "k");
  // Lines of zero, -0.00 among them, are transactions: imported and counted, moving no balance.
  const json zeros = ok("finance-banks-import-ofx",
                        {{"bankId", id},
                         {"ofxContent", "<STMTTRN><TRNAMT>-0.00<DTPOSTED>20250101<FITID>Z0</STMTTRN>"
                                        "<STMTTRN><TRNAMT>0,00<DTPOSTED>20250102<FITID>Z00</STMTTRN>"
                                        "<STMTTRN><TRNAMT>-0<DTPOSTED>20250103<FITID>Z000"}});
  // Each zero has a FITID of its own, so none is skipped as a repeat of another.
  EXPECT_EQ(zeros["imported"], 3) << zeros;
  EXPECT_EQ(zeros["ignored"], 0) << zeros;
  // Cents are an integer, so the sign of -0.00 disappears.
  EXPECT_EQ(read_ofx_transactions("<STMTTRN><TRNAMT>-0.00<DTPOSTED>20250101").transactions.at(0).amount_cents, 0);
  // A memo beyond the column is cut at a character, never inside one.
  std::string memo;
  // Each é takes two bytes in UTF-8, which makes 600 bytes in all.
  for (int i = 0; i < 300; ++i) memo += "é";
  auto cut = read_ofx_transactions("<STMTTRN><TRNAMT>1<DTPOSTED>20250101<MEMO>" + memo).transactions;
  ASSERT_EQ(cut.size(), 1u);
  // The first 500 bytes hold 250 whole letters, so the expected text does not end in half of one.
  EXPECT_EQ(cut.front().description, memo.substr(0, 500));
}

TEST_F(Banking, ZerosWrittenBeyondTheCentsReadAsTheCents) {
  const int64_t id = account("Conta", 100);
  // Some exporters write three or four decimals; only zeros may fill them.
  auto r = ok("finance-banks-import-ofx",
              {{"bankId", id},
               {"ofxContent",
                "<STMTTRN><TRNAMT>-150.000<DTPOSTED>20250110<FITID>Z3</STMTTRN>"
                "<STMTTRN><TRNAMT>12.5000<DTPOSTED>20250111<FITID>Z4</STMTTRN>"}});
  EXPECT_EQ(r, (json{{"success", true}, {"imported", 2}, {"skipped", 0}, {"totalParsed", 2}, {"ignored", 0}, {"ignoredTransactions", json::array()}}));
  // The multiplication and cast happen in the database, so the cents arrive as integers and no
  // double takes part in the comparison.
  EXPECT_EQ(rows("SELECT FITID, TIPO, CAST(VALOR * 100 AS BIGINT) AS CENTS FROM BANCO_EXTRATOS ORDER BY ID"),
            (std::vector<json>{{{"FITID", "Z3"}, {"TIPO", "DEBITO"}, {"CENTS", 15000}},
                               {{"FITID", "Z4"}, {"TIPO", "CREDITO"}, {"CENTS", 1250}}}));
  // 100 - 150 + 12.50
  EXPECT_EQ(balance(id), "-37.50");

  // A digit other than zero beyond the cents is refused, never rounded. "1.0050" ends in a zero
  // but still has a 5 in the third place. As the file holds no other transaction, the whole import
  // fails.
  for (const char* amount : {"1.005", "1.0050", "-150.0001"})
    EXPECT_EQ(fails("finance-banks-import-ofx",
                    {{"bankId", id}, {"ofxContent", std::string("<STMTTRN><TRNAMT>") + amount + "<DTPOSTED>20250112<FITID>X"}}),
              "Transação OFX FITID X: valor (TRNAMT) ausente ou ilegível. Nenhuma transação foi importada.")
        << amount;
  // The two lines of the first import are still there, and nothing was added.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_EXTRATOS"), 2);
  EXPECT_EQ(balance(id), "-37.50");
}

// The amounts as OFX writes them and as Brazilian banks do, through the
// import; the ones that still do not read are listed and the rest imported.
TEST_F(Banking, TheStatementReadsBothAmountFormsAndNamesWhatItSkips) {
  // Zero serves as the mark for unreadable, so a readable amount of zero must not go into this
  // table; zeros have their checks in an earlier test.
  struct Amount {
    const char* written;
    int64_t cents;  // 0: unreadable
  };
  // When both signs occur, the last one is the decimal mark: "1.234,56" and "1,234.56" are the
  // same amount. Repeated points group thousands, so "12.345.678" is 12345678.00. A lone "1.234"
  // could mean either reading and is refused, as are groups of the wrong length such as
  // "1.23.4,00" and "12345.678,00".
  const Amount amounts[] = {
      {"-150.00", -15000},   {"150", 15000},        {"+0.5", 50},           {"-1.234,56", -123456},
      {"1234,56", 123456},   {"1.234.567,89", 123456789}, {"12.345.678", 1234567800}, {"1,234.56", 123456},
      {"-0,07", -7},         {"12.5000", 1250},     {"1.234", 0},           {"1.23.4,00", 0},
      {"12345.678,00", 0},   {"1,2,3", 0},          {"1.234,5,6", 0},       {"R$ 10,00", 0},
      {"", 0},               {"--5", 0},            {"5,", 500},            {",5", 50},
  };
  std::string text;
  int64_t expected_sum = 0, readable = 0;
  std::vector<std::string> unreadable;
  for (size_t i = 0; i < std::size(amounts); ++i) {
    // The row's index goes into the FITID, so each stored line can be found again and none counts
    // as a repeat.
    const std::string fitid = "AMT" + std::to_string(i);
    text += "<STMTTRN><DTPOSTED>20250110<TRNAMT>" + std::string(amounts[i].written) + "<FITID>" + fitid + "<MEMO>m" +
            std::to_string(i) + "</STMTTRN>";
    // The table gives 12 readable amounts and 8 unreadable ones.
    if (amounts[i].cents == 0) {
      unreadable.push_back(fitid);
    } else {
      expected_sum += amounts[i].cents;
      ++readable;
    }
  }
  // A short date and an empty FITID with a bad amount.
  text += "<STMTTRN><DTPOSTED>250111<TRNAMT>9,99<FITID>202612290002<NAME>Padaria</STMTTRN>";
  // This block has neither a FITID nor a readable amount, so it can be identified by its position
  // alone.
  text += "<STMTTRN><DTPOSTED>20250112<TRNAMT>abc</STMTTRN>";
  const int64_t id = account("Conta", 0);
  const json r = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", text}});
  EXPECT_EQ(r["imported"], readable);
  EXPECT_EQ(r["skipped"], 0);
  // The 8 unreadable amounts plus the two blocks added after the loop: 10.
  EXPECT_EQ(r["ignored"], static_cast<int64_t>(unreadable.size()) + 2);
  std::vector<std::string> named;
  for (const auto& s : r["ignoredTransactions"]) named.push_back(s["fitid"].get<std::string>());
  std::vector<std::string> expected_named = unreadable;
  expected_named.push_back("202612290002");
  // An ignored transaction without a FITID is reported with an empty one; no id is made up for it.
  expected_named.push_back("");
  EXPECT_EQ(named, expected_named);
  for (size_t i = 0; i < std::size(amounts); ++i) {
    const json stored = row("SELECT CAST(VALOR * 100 AS BIGINT) AS CENTS, TIPO FROM BANCO_EXTRATOS WHERE FITID = 'AMT" +
                            std::to_string(i) + "'");
    // An unreadable amount must leave no row at all, not a row with a value of zero.
    if (amounts[i].cents == 0) {
      EXPECT_TRUE(stored.is_null()) << amounts[i].written;
    } else {
      // The stored value has no sign, so it is compared with the absolute amount; the direction is
      // checked through TIPO.
      EXPECT_EQ(stored["CENTS"], std::llabs(amounts[i].cents)) << amounts[i].written;
      EXPECT_EQ(stored["TIPO"], amounts[i].cents < 0 ? "DEBITO" : "CREDITO") << amounts[i].written;
    }
  }
  const json& last = r["ignoredTransactions"];
  // This is an ASSERT because the next lines index from the end of the list and need both entries
  // to be there.
  ASSERT_EQ(last.size(), unreadable.size() + 2);
  // "numero" is the position in the file counted from 1, here 21. The date is shown as the file
  // wrote it, and the memo falls back to NAME. The amount 9,99 is fine; the six-digit date is what
  // makes the line unreadable.
  EXPECT_EQ(last[last.size() - 2], (json{{"numero", std::size(amounts) + 1}, {"fitid", "202612290002"}, {"data", "250111"},
                                         {"memo", "Padaria"}, {"motivo", "data ilegível"}, {"referencia", "FITID 202612290002"}}));
  // With an empty FITID, the reference uses the position instead: "nº 22".
  EXPECT_EQ(last.back(), (json{{"numero", std::size(amounts) + 2}, {"fitid", ""}, {"data", "20250112"}, {"memo", ""},
                               {"motivo", "valor ilegível"}, {"referencia", "nº " + std::to_string(std::size(amounts) + 2)}}));
  EXPECT_EQ(last.front()["motivo"], "valor ilegível");
  // The readable amounts add up to 13581498.88; the ignored lines take no part in the balance.
  EXPECT_EQ(balance(id), cents_text(expected_sum));

  // The same file again: nothing twice, the unreadable ones named again.
  const json again = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", text}});
  EXPECT_EQ(again["imported"], 0);
  // Lines already stored count as skipped. The unreadable ones were never stored, so they are
  // ignored afresh each time.
  EXPECT_EQ(again["skipped"], readable);
  EXPECT_EQ(again["ignored"], r["ignored"]);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_EXTRATOS WHERE ID_CONTA_BANCO = " + std::to_string(id)), readable);
  EXPECT_EQ(balance(id), cents_text(expected_sum));

  // The bank files that once failed whole now import their readable line.
  struct File {
    const char* name;
    json ignored;
  };
  // bad-thousands.ofx reads completely. In each of the other two the second transaction is
  // reported, with the raw text of its fields: "20251340" has a month 13 and so is no date.
  const File files[] = {
      {"bad-thousands.ofx", json::array()},
      {"bad-no-amount.ofx", {{{"numero", 2}, {"fitid", ""}, {"data", "20250110"}, {"memo", "sem valor"},
                              {"motivo", "valor ilegível"}, {"referencia", "nº 2"}}}},
      {"bad-date.ofx", {{{"numero", 2}, {"fitid", "DATA1"}, {"data", "20251340"}, {"memo", ""},
                         {"motivo", "data ilegível"}, {"referencia", "FITID DATA1"}}}},
  };
  for (const File& f : files) {
    // Each file gets its own account, so a FITID that appears in two files would not count as a
    // repeat.
    const int64_t bank = account(f.name, 0);
    const json got = ok("finance-banks-import-ofx", {{"bankId", bank}, {"ofxContent", ofx_text(f.name)}});
    EXPECT_EQ(got["ignoredTransactions"], f.ignored) << f.name;
    // The files hold two transactions each, so one ignored leaves one imported.
    EXPECT_EQ(got["imported"], f.ignored.empty() ? 2 : 1) << f.name;
  }
  // A file that breaks off in the middle still gives its complete transaction; the one cut short
  // is reported for its amount.
  const json cut = ok("finance-banks-import-ofx", {{"bankId", account("cortado", 0)}, {"ofxContent", ofx_text("bad-cut-off.ofx")}});
  EXPECT_EQ(cut["imported"], 1);
  EXPECT_EQ(cut["ignored"], 1);
  EXPECT_EQ(cut["ignoredTransactions"][0]["motivo"], "valor ilegível");
}

// Each case must be refused as a whole, with its own message, and leave both the statement table
// and the balance alone.
TEST_F(Banking, BadStatementsStoreNothing) {
  const int64_t id = account("Conta", 10);
  struct Case {
    json payload;
    std::string message;
  };
  // The account is tested before the content, so the first case gets the account message although
  // "x" is no statement. The last case is nothing but spaces and must get the size message: the
  // limit is tested before the blank content. 10000000000.01 is one cent above the largest amount
  // allowed.
  const Case cases[] = {
      {{{"ofxContent", "x"}}, "Selecione a conta bancária."},
      {{{"bankId", 0}, {"ofxContent", ofx_text("statement-v2.ofx")}}, "Selecione a conta bancária."},
      {{{"bankId", 987654}, {"ofxContent", ofx_text("statement-v2.ofx")}}, "Selecione a conta bancária."},
      {{{"bankId", id}, {"ofxContent", "  \n "}}, "Conteúdo OFX vazio."},
      {{{"bankId", id}, {"ofxContent", "<OFX></OFX>"}}, "Nenhuma transação <STMTTRN> encontrada no arquivo OFX."},
      {{{"bankId", id}, {"ofxContent", "<STMTTRN><TRNAMT>10000000000.01<DTPOSTED>20250101<FITID>big"}},
       "Transação OFX FITID big: valor (TRNAMT) ausente ou ilegível. Nenhuma transação foi importada."},
      {{{"bankId", id}, {"ofxContent", "<STMTTRN><TRNAMT>1.005<DTPOSTED>20250101<FITID>three"}},
       "Transação OFX FITID three: valor (TRNAMT) ausente ou ilegível. Nenhuma transação foi importada."},
      {{{"bankId", id}, {"ofxContent", "<STMTTRN><TRNAMT>1<DTPOSTED>20250101<FITID>" + std::string(81, 'F')}},
       "Transação OFX nº 1: FITID com mais de 80 caracteres. Nenhuma transação foi importada."},
      // Nothing readable at all: the first is named, and how many there were.
      {{{"bankId", id},
        {"ofxContent", "<STMTTRN><TRNAMT>1.234<DTPOSTED>20250101<FITID>A1</STMTTRN>"
                       "<STMTTRN><TRNAMT>5,00<DTPOSTED>250101<FITID>A2</STMTTRN>"}},
       "Transação OFX FITID A1: valor (TRNAMT) ausente ou ilegível. Nenhuma das 2 transações do arquivo pôde ser lida. "
       "Nenhuma transação foi importada."},
      {{{"bankId", id}, {"ofxContent", "<STMTTRN><TRNAMT>5,00<DTPOSTED>250101<FITID>A2</STMTTRN>"}},
       "Transação OFX FITID A2: data (DTPOSTED) ausente ou inválida. Nenhuma transação foi importada."},
      {{{"bankId", id}, {"ofxContent", std::string(kMaxStatementBytes + 1, ' ')}},
       "Arquivo OFX muito grande (limite de 16 MB)."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("finance-banks-import-ofx", c.payload), c.message) << c.message;
  // An inactive account gets the same message as one that does not exist, even with a good file.
  ok("finance-banks-delete", {{"id", id}});
  EXPECT_EQ(fails("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", ofx_text("statement-v2.ofx")}}),
            "Selecione a conta bancária.");
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_EXTRATOS"), 0);
  EXPECT_EQ(balance(id), "10.00");
  // The largest amount allowed still reads.
  auto top = read_ofx_transactions("<STMTTRN><TRNAMT>-10000000000,00<DTPOSTED>20250101").transactions;
  ASSERT_EQ(top.size(), 1u);
  // Ten thousand million reais are 10^12 cents, which does not fit in 32 bits.
  EXPECT_EQ(top.front().amount_cents, -1000000000000);
}

// ofxdump's reading of a statement: FITID, day, amount in cents and memo
// (else payee name) of every transaction, by FITID.
struct DumpedLine {
  // The order of the fields matters: ofxdump fills the struct from a braced list of date, cents
  // and description.
  std::string date;
  int64_t cents = 0;
  std::string description;
};
// The outside program gives a second reading to compare with. Its text output is read line by
// line, the fields of one transaction are gathered in local variables, and flush files them under
// the FITID.
std::map<std::string, DumpedLine> ofxdump(const fs::path& file) {
  std::map<std::string, DumpedLine> out;
  // The path is in quotes because popen hands the command to a shell. The program's error output
  // is thrown away.
  FILE* p = ::popen(("ofxdump '" + file.string() + "' 2>/dev/null").c_str(), "r");
  // If the program is not installed, popen can still succeed because the shell itself starts. The
  // output is then empty, and so is the map, which the caller tests for.
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ::pclose(p);
  // Month names are looked up with at(), so a name not listed here throws instead of becoming
  // month 0.
  static const std::map<std::string, int> kMonths = {{"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},  {"May", 5},  {"Jun", 6},
                                                    {"Jul", 7}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
  std::istringstream in(all);
  std::string line, fitid, memo, name;
  DumpedLine cur;
  // This runs at each transaction header and once after the last line. At the first header nothing
  // has been gathered and it stores nothing; a transaction without an id is dropped.
  auto flush = [&] {
    if (!fitid.empty()) out[fitid] = {cur.date, cur.cents, memo.empty() ? name : memo};
    fitid.clear();
    memo.clear();
    name.clear();
    cur = {};
  };
  // The label must be present in the line: without it, find returns npos and the sum wraps around.
  // The callers test for the label first.
  auto value = [&](std::string_view label) { return line.substr(line.find(label) + label.size()); };
  while (std::getline(in, line)) {
    if (line.starts_with("ofx_proc_transaction")) flush();
    if (line.find("Date posted: ") != std::string::npos) {
      // "Fri Jan 10 15:00:00 2025 UTC": the day of the zone given in the file.
      std::istringstream d(value("Date posted: "));
      std::string wd, mon, time, zone;
      int day = 0, year = 0;
      d >> wd >> mon >> day >> time >> year;
      char iso[16];
      // The padding with zeros gives the same text as the program's own dates, so "2025-01-05"
      // compares equal as a string.
      std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", year, kMonths.at(mon), day);
      cur.date = iso;
    } else if (line.find("Total money amount: ") != std::string::npos) {
      cur.cents = amount_cents(std::stod(value("Total money amount: ")));
    } else if (line.find("ID for this transaction: ") != std::string::npos) {
      fitid = value("ID for this transaction: ");
    } else if (line.find("(memo): ") != std::string::npos) {
      memo = value("(memo): ");
    } else if (line.find("transaction description: ") != std::string::npos) {
      name = value("transaction description: ");
    }
  }
  // The last transaction has no header after it to trigger the flush, so without this call it
  // would be lost.
  flush();
  return out;
}

TEST_F(Banking, WellFormedStatementsReadAsOfxdumpReadsThem) {
  for (const char* name : {"statement-latin1.ofx", "statement-v2.ofx"}) {
    const auto dumped = ofxdump(fixture(name));
    // An empty result stops the test here, since it most likely means the tool is missing and
    // there would be nothing to compare with.
    ASSERT_FALSE(dumped.empty()) << "ofxdump (pacote ofx) não leu " << name;
    exec("DELETE FROM BANCO_EXTRATOS");
    const int64_t id = account(name, 0);
    auto r = ok("finance-banks-import-ofx", {{"bankId", id}, {"ofxContent", ofx_text(name)}});
    EXPECT_EQ(r["imported"], dumped.size()) << name;
    // The number imported equals the number dumped and each FITID listed must be in the dump, so
    // no transaction can be missing on either side.
    for (const auto& row : ok("finance-banks-statements", {{"bankId", id}})) {
      const std::string fitid = row["FITID"];
      ASSERT_TRUE(dumped.contains(fitid)) << fitid;
      const auto& d = dumped.at(fitid);
      EXPECT_EQ(row["DATA_MOVIMENTO"], d.date) << fitid;
      // The sign is put back from TIPO, and both sides are compared as whole cents rather than as
      // doubles.
      EXPECT_EQ((row["TIPO"] == "DEBITO" ? -1 : 1) * amount_cents(row["VALOR"].get<double>()), d.cents) << fitid;
      EXPECT_EQ(row["DESCRICAO"], d.description) << fitid;
    }
  }
}

// ---- reconciliation ---------------------------------------------------------------

TEST_F(Banking, ReconciliationSettlesTitlesInsideTwoCents) {
  const int64_t id = account("Conta", 0);
  // An account with no statement lines is a success with a count of zero, not an error.
  EXPECT_EQ(ok("finance-banks-reconcile", {{"bankId", id}}), (json{{"success", true}, {"reconciledCount", 0}}));
  // The lines go in by SQL, not through an import, so the account's balance stays at zero.
  auto line = [&](const char* tipo, const char* valor, const char* fitid) {
    exec(std::string("INSERT INTO BANCO_EXTRATOS (ID_CONTA_BANCO, FITID, DATA_MOVIMENTO, TIPO, VALOR, DESCRICAO) VALUES (") +
         std::to_string(id) + ", '" + fitid + "', '2025-01-10', '" + tipo + "', " + valor + ", 'linha')");
  };
  // 100.00 - 0.03 and + 0.03 are outside; +-0.02 inside. The oldest due payable goes first.
  exec("INSERT INTO CONTAS_PAGAR (ID, DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES "
       "(1, 'fora', 100.03, '2025-01-01', 'PENDENTE')");
  exec("INSERT INTO CONTAS_PAGAR (ID, DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES "
       "(2, 'tarde', 100.02, '2025-02-01', 'PENDENTE')");
  exec("INSERT INTO CONTAS_PAGAR (ID, DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES "
       "(3, 'cedo', 99.98, '2025-01-05', 'PENDENTE')");
  exec("INSERT INTO CONTAS_RECEBER (ID, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS) VALUES "
       "(7, 'parcial', 80.00, 30.00, '2025-01-05', 'PAGO_PARCIAL')");
  exec("INSERT INTO LIVRO_CAIXA_LANCAMENTOS (ID, DATA_LANCAMENTO, TIPO, HISTORICO, VALOR) VALUES "
       "(5, '2025-01-03', 'SAIDA', 'tarifa', 20.01)");
  // d1 takes payable 3 (99.98), the earliest due within two cents; payable 1 is due earlier but at
  // 100.03 lies outside. d2 then takes payable 2 (100.02), because a title settled by one line is
  // gone for the next.
  line("DEBITO", "100.00", "d1");
  line("DEBITO", "100.00", "d2");
  line("DEBITO", "100.00", "d3");  // only the 100.03 is left: stays open
  // A partly received title is matched by what is still owed: 80.00 - 30.00 = 50.00.
  line("CREDITO", "50.00", "c1");
  line("DEBITO", "20.00", "d4");  // no payable: the cash book's SAIDA of 20.01
  auto r = ok("finance-banks-reconcile", {{"bankId", id}});
  // Five lines, of which d3 finds no partner.
  EXPECT_EQ(r, (json{{"success", true}, {"reconciledCount", 4}}));
  // The reference to the cash book is stored as LIVRO_CAIXA, which is shorter than the name of its
  // table.
  EXPECT_EQ(rows("SELECT FITID, CONCILIADO, REF_TABELA, REF_ID FROM BANCO_EXTRATOS ORDER BY ID"),
            (std::vector<json>{{{"FITID", "d1"}, {"CONCILIADO", 1}, {"REF_TABELA", "CONTAS_PAGAR"}, {"REF_ID", 3}},
                               {{"FITID", "d2"}, {"CONCILIADO", 1}, {"REF_TABELA", "CONTAS_PAGAR"}, {"REF_ID", 2}},
                               {{"FITID", "d3"}, {"CONCILIADO", 0}, {"REF_TABELA", nullptr}, {"REF_ID", nullptr}},
                               {{"FITID", "c1"}, {"CONCILIADO", 1}, {"REF_TABELA", "CONTAS_RECEBER"}, {"REF_ID", 7}},
                               {{"FITID", "d4"}, {"CONCILIADO", 1}, {"REF_TABELA", "LIVRO_CAIXA"}, {"REF_ID", 5}}}));
  EXPECT_EQ(rows("SELECT ID, STATUS FROM CONTAS_PAGAR ORDER BY ID"),
            (std::vector<json>{{{"ID", 1}, {"STATUS", "PENDENTE"}}, {{"ID", 2}, {"STATUS", "PAGO"}}, {{"ID", 3}, {"STATUS", "PAGO"}}}));
  // The receivable is closed at its full amount, 30.00 + 50.00, and is no longer partly paid.
  EXPECT_EQ(rows("SELECT VALOR_RECEBIDO, STATUS FROM CONTAS_RECEBER"),
            (std::vector<json>{{{"VALOR_RECEBIDO", 80.0}, {"STATUS", "PAGO"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM CONTAS_PAGAR WHERE STATUS = 'PAGO' AND DATA_PAGAMENTO IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT CONCILIADO AS N FROM LIVRO_CAIXA_LANCAMENTOS WHERE ID = 5"), 1);
  // Reconciling links lines to titles and leaves the balance alone.
  EXPECT_EQ(balance(id), "0.00");
}

TEST_F(Banking, TwoRunsAtOnceSettleEachTitleOnce) {
  const int64_t id = account("Conta", 0);
  // Six equal lines compete for four equal payables, so two lines must stay open. A title settled
  // twice would push the count above four.
  for (int i = 1; i <= 6; ++i) {
    exec("INSERT INTO BANCO_EXTRATOS (ID_CONTA_BANCO, FITID, DATA_MOVIMENTO, TIPO, VALOR) VALUES (" + std::to_string(id) +
         ", 'L" + std::to_string(i) + "', '2025-01-10', 'DEBITO', 10.00)");
    if (i <= 4)
      exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('p', 10.00, '2025-01-0" +
           std::to_string(i) + "', 'PENDENTE')");
  }
  std::vector<std::thread> runs;
  // The -1 makes a run that failed visible in the sum below.
  std::vector<int64_t> counted(2, -1);
  for (size_t i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      auto o = app::dispatch_channel(pool(), "finance-banks-reconcile", with_user({{"bankId", id}}));
      // Unlike the concurrent transfers above, neither run may end with a database error here.
      EXPECT_TRUE(o.is_value()) << o.error;
      if (o.is_value()) counted[i] = o.value["reconciledCount"].get<int64_t>();
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(counted[0] + counted[1], 4);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM BANCO_EXTRATOS WHERE CONCILIADO = 1"), 4);
  // Four reconciled lines point at four different titles, so no title was used by both runs.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT REF_ID) AS N FROM BANCO_EXTRATOS WHERE CONCILIADO = 1"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM CONTAS_PAGAR WHERE STATUS = 'PAGO'"), 4);
}

TEST_F(Banking, TheUnfilteredListHoldsTheNewestTwoHundred) {
  const int64_t id = account("Conta", 0);
  // One block inserts all 205 lines in a single round trip. The dates go through three days in
  // turn: 69 lines on the 1st and 68 on each of the 2nd and 3rd.
  exec("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 205) DO BEGIN "
       "INSERT INTO BANCO_EXTRATOS (ID_CONTA_BANCO, FITID, DATA_MOVIMENTO, TIPO, VALOR) VALUES (" +
       std::to_string(id) + ", 'F' || :i, DATEADD(MOD(:i, 3) DAY TO DATE '2025-01-01'), 'CREDITO', 1); i = i + 1; END END");
  auto listed = ok("finance-banks-statements", json::object());
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0]["DATA_MOVIMENTO"], "2025-01-03");
  // Within one day the higher id comes first.
  EXPECT_GT(listed[0]["ID"].get<int64_t>(), listed[1]["ID"].get<int64_t>());
  // 68 + 68 lines fill the first 136 places, so the 200th is from the 1st of January; the five
  // left out are of that day too.
  EXPECT_EQ(listed[199]["DATA_MOVIMENTO"], "2025-01-01");
}

// ---- cheques ----------------------------------------------------------------------

TEST_F(Banking, ChequesFollowTheirRules) {
  // A valid cheque with just the required fields; the cases below add to it or spoil one of them.
  const json base = {{"numero", "000123"}, {"emitenteFavorecido", "Maria"}, {"valor", 250.1}};
  auto save = [&](json extra) { return ok("finance-checks-save", merged(base, extra))["id"].get<int64_t>(); };
  const int64_t issued = save({{"direcao", "emitido"}, {"dataEmissao", "2025-05-02"}});
  // "PAGO" is not a known direction and is stored as RECEBIDO, without an error. An account id of
  // 0 is stored as no account.
  const int64_t paid = save({{"direcao", "PAGO"}, {"idContaBanco", 0}, {"dataEmissao", "2025-05-01"}, {"dataBomPara", "2025-06-01"}});
  // When saving, a status in lower case is accepted and the bank's name is trimmed. The account 4
  // is stored although this test opens no account.
  const int64_t plain = save({{"status", "devolvido"}, {"banco", " Caixa "}, {"idContaBanco", 4}});
  // A missing good-for date takes the date of issue, and a missing date of issue takes today.
  EXPECT_EQ(rows("SELECT DIRECAO, BANCO, VALOR, DATA_EMISSAO, DATA_BOM_PARA, STATUS, ID_CONTA_BANCO, OBSERVACAO FROM CHEQUES ORDER BY ID"),
            (std::vector<json>{
                {{"DIRECAO", "EMITIDO"}, {"BANCO", ""}, {"VALOR", 250.1}, {"DATA_EMISSAO", "2025-05-02T12:00:00.000"},
                 {"DATA_BOM_PARA", "2025-05-02T12:00:00.000"}, {"STATUS", "EM_MAOS"}, {"ID_CONTA_BANCO", nullptr}, {"OBSERVACAO", ""}},
                {{"DIRECAO", "RECEBIDO"}, {"BANCO", ""}, {"VALOR", 250.1}, {"DATA_EMISSAO", "2025-05-01T12:00:00.000"},
                 {"DATA_BOM_PARA", "2025-06-01T12:00:00.000"}, {"STATUS", "EM_MAOS"}, {"ID_CONTA_BANCO", nullptr}, {"OBSERVACAO", ""}},
                {{"DIRECAO", "RECEBIDO"}, {"BANCO", "Caixa"}, {"VALOR", 250.1}, {"DATA_EMISSAO", today_text() + "T12:00:00.000"},
                 {"DATA_BOM_PARA", today_text() + "T12:00:00.000"}, {"STATUS", "DEVOLVIDO"}, {"ID_CONTA_BANCO", 4}, {"OBSERVACAO", ""}}}));
  // A value that is not a number gets the same message as a value of zero.
  for (const json& bad : {json{{"valor", 0}}, json{{"numero", "  "}}, json{{"emitenteFavorecido", ""}}, json{{"valor", "abc"}}})
    EXPECT_EQ(fails("finance-checks-save", merged(base, bad)), "Informe número do cheque, emitente/favorecido e valor.");
  EXPECT_EQ(fails("finance-checks-save", merged(base, {{"status", "PERDIDO"}})), "Status de cheque inválido.");
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM CHEQUES"), 3);

  // Status changes: exact upper case only, any order.
  EXPECT_EQ(fails("finance-checks-status", {{"status", "COMPENSADO"}}), "ID do cheque ausente.");
  // Saving turns the status into upper case, but this channel does not.
  EXPECT_EQ(fails("finance-checks-status", {{"id", issued}, {"status", "compensado"}}), "Status de cheque inválido.");
  // The order of this list matters: the cheque ends as DEVOLVIDO, which the filter below relies
  // on.
  for (const char* s : {"COMPENSADO", "EM_MAOS", "DEVOLVIDO"})
    EXPECT_EQ(ok("finance-checks-status", {{"id", paid}, {"status", s}}), (json{{"success", true}}));
  // A change for a cheque that does not exist reports success.
  EXPECT_EQ(ok("finance-checks-status", {{"id", 999999}, {"status", "CANCELADO"}}), (json{{"success", true}}));

  // Filters compare as written; good-for date first, newest first within a date.
  auto ids = [&](json filter) {
    std::vector<int64_t> out;
    for (const auto& r : ok("finance-checks-list", filter)) out.push_back(r["ID"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids({{"direcao", "TODOS"}, {"status", "DEVOLVIDO"}}), (std::vector<int64_t>{paid, plain}));
  // No cheque is found: the filter does not change the case, and the stored direction is in upper
  // case.
  EXPECT_EQ(ids({{"direcao", "recebido"}}), std::vector<int64_t>{});
  EXPECT_EQ(ids({{"direcao", "EMITIDO"}}), std::vector<int64_t>{issued});
  auto all = ok("finance-checks-list", json::object());
  ASSERT_EQ(all.size(), 3u);
  // The cheque with the earliest good-for date opens the list, and the list gives the day without
  // the time.
  EXPECT_EQ(all[0]["DATA_BOM_PARA"], "2025-05-02");
  // An edit without a status puts the cheque back in hand.
  EXPECT_EQ(ok("finance-checks-save", merged(base, {{"id", paid}})), (json{{"success", true}, {"id", paid}}));
  // The cheque was DEVOLVIDO before the edit. A caller that wants to keep the status has to send
  // it again.
  EXPECT_EQ(rows("SELECT STATUS FROM CHEQUES WHERE ID = " + std::to_string(paid)).front()["STATUS"], "EM_MAOS");
}

}  // namespace
}  // namespace qv::finance

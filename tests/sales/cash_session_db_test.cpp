// Cash sessions, deposits and withdrawals, summary, history and closing
// through the channels the checkout screen calls, on a private database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/base_tables.hpp"
#include "db/transaction.hpp"
#include "sales/cash_movement.hpp"
#include "sales/cash_session.hpp"
#include "sales/cash_summary.hpp"
#include "sales/sale_queries.hpp"
#include "sales/sales_schema.hpp"
#include "sales/sales_tables.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

using app::dispatch_channel;

// Sends channel payloads to a temporary Firebird database and checks both the reply and the rows
// left behind. The fixture creates the tables and two users, then the tests act through ok, fails
// and movement, which share dispatch_channel and the pool, while count and rows read the result
// back through the administrator's connection. The order of calls matters: a session must be open
// before money moves or a closing is made, and closed before the next one opens. Refused openings
// and closings come back as errors, but refused movements come back as values with success false.
// The threaded tests check that competing calls leave one consistent result.
const json kOperator = {{"id", 1}, {"nome", "Operador"}, {"privilegio", "Caixa"}, {"permFinanceiro", true}};
// A closed session and an unknown one give this same text when a deposit or withdrawal is tried.
const std::string kSessionGone = "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.";

// Request ids of the screens' shape (36 characters).
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + n); }

// GoogleTest builds a new fixture object for each test, so the database, the pool and all ids
// start afresh and tests may reuse request ids and fixed row ids.
class CashDb : public ::testing::Test {
 protected:
  // The steps depend on each other: tables come first, then the columns added to them, then
  // indexes, then users. A new schema step that the channels rely on has to be repeated here.
  void SetUp() override {
    auto p = db::build_pool(tdb.config(6));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // pool.
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
    // The tables as the upgrade leaves them: the base tables, then the
    // columns and the record that its numbered steps add.
    db::SchemaRegistry tables;
    // Registration fills the registry that the next line reads; without it the loop would have no
    // module tables to create.
    app::register_module_base_tables(tables);
    for (const auto& t : db::all_base_tables(tables)) tdb.exec(std::string(t.create_statement));
    // The foreign key needs CAIXA_SESSOES to exist already. It also means that a sale inserted by
    // a test must name a session row that is there, or NULL.
    tdb.exec("ALTER TABLE VENDAS ADD ID_SESSAO INTEGER REFERENCES CAIXA_SESSOES(ID)");
    tdb.exec("ALTER TABLE ORDENS_SERVICO_PAGAMENTOS ADD DATA_HORA TIMESTAMP");
    tdb.exec("ALTER TABLE ORDENS_SERVICO_PAGAMENTOS ADD ID_SESSAO INTEGER");
    // The primary key on REQUEST_ID allows one row per request, whatever its action. RESULT_JSON
    // may be null, so a row can exist without a stored reply, which the last test in this file
    // tells apart.
    tdb.exec(
        "CREATE TABLE BUSINESS_OPERATIONS (REQUEST_ID VARCHAR(64) NOT NULL PRIMARY KEY, ACTION VARCHAR(40) NOT NULL, "
        "FINGERPRINT CHAR(64) NOT NULL, ACTOR_ID INTEGER NOT NULL, RESULT_JSON BLOB SUB_TYPE TEXT, CREATED_AT "
        "TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)");
    // Among these is the unique index that admits a single open session, so the tests below cannot
    // leave two rows with STATUS 'ABERTO'.
    for (const auto& ix : kSalesIndexes) tdb.exec(std::string(ix.create_statement));
    tdb.exec(std::string(kCreateCaixaFechConf));
    tdb.exec(std::string(kCreateCaixaFechConfIndex));
    // The ids are fixed because kOperator carries id 1, and the details test expects the names of
    // users 1 and 2 to be looked up from here.
    tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Operador', 'x', 'Caixa')");
    tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (2, 'Gerente', 'x', 'Administrador')");
  }
  // The expectation is not fatal: after a failure the caller goes on with whatever value the
  // outcome holds, so tests that index into the reply check its shape first where that matters.
  json ok(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool, channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  // Counterpart of ok for calls that must end in an error. A refused movement does not belong
  // here, since it arrives as a value and has to be read through ok or movement.
  std::string fails(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool, channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    return o.error;
  }
  // Expects a query whose first column is a 64-bit integer, as COUNT(*) gives; std::get throws on
  // another type. A failed or empty query answers -1, which no expected count equals.
  int64_t count(const std::string& sql) {
    auto rows = tdb.admin().query(sql);
    EXPECT_TRUE(rows) << sql;
    if (!rows || rows->empty()) return -1;
    return std::get<int64_t>((*rows)[0][0].value);
  }
  // Dates come out as JSON text and a failed query gives an empty array, so a comparison with
  // expected rows fails instead of reading a missing result.
  json rows(const std::string& sql) {
    auto r = tdb.admin().query(sql);
    EXPECT_TRUE(r) << sql;
    return r ? db::rows_to_json(std::move(*r), db::DateStyle::Noon) : json::array();
  }
  // Opens a session with `amount` and answers its id.
  int64_t open(const json& amount = 100) {
    // The reply is a list with one row. If the opening fails the helper returns 0, which the
    // channels refuse as an identifier, so later steps fail visibly rather than touch some other
    // session.
    json r = ok("abrir-caixa", {{"valorAbertura", amount}, {"usuarioId", 1}, {"user", kOperator}});
    return r.is_array() && !r.empty() ? r[0].value("ID", int64_t{0}) : 0;
  }
  // Works on a copy, so the caller's input stays without a user and can be sent again unchanged,
  // which the repeat tests rely on.
  json movement(std::string_view channel, const json& input, const json& user = kOperator) {
    json payload = input;
    payload["user"] = user;
    return ok(channel, payload);
  }
  // Members are destroyed in reverse order, so the pool goes before the database it is connected
  // to. Swapping these two lines would reverse that.
  test::TestDatabase tdb;
  db::DbPool pool;
};

TEST_F(CashDb, OpeningAndTheLastSession) {
  // Having no session yet is a normal answer, null, and not an error.
  EXPECT_EQ(ok("get-ultimo-caixa", json{{"user", kOperator}}), json(nullptr));
  // "-0,01" shows that the sign is judged after the comma text has been read, and 1e16 lies above
  // the accepted range.
  for (const json& bad : {json(-1), json("-0,01"), json(1e16)})
    EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", bad}, {"user", kOperator}}), "Valor de abertura inválido.")
        << bad.dump();
  // A missing user and a user with an unreadable id are told apart by their messages.
  EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", 10}}), "Autenticação obrigatória para operar o caixa.");
  EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", 10}, {"user", {{"id", "x"}}}}),
            "Identificador inválido.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_SESSOES"), 0);

  // The opening amount accepts a decimal comma, unlike the movements, which refuse "10,50". The
  // usuarioId 99 belongs to nobody and must have no effect, as the check of ID_USUARIO_ABERTURA
  // below confirms.
  json r = ok("abrir-caixa", {{"valorAbertura", "50,00"}, {"usuarioId", 99}, {"user", kOperator}});
  ASSERT_TRUE(r.is_array() && r.size() == 1) << r.dump();
  // The object is walked in key order, so this list fixes exactly which fields the reply has, not
  // the order of the columns in the query.
  std::vector<std::string> keys;
  for (auto& [k, v] : r[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"DATA_ABERTURA", "ID", "STATUS", "VALOR_ABERTURA"}));
  EXPECT_EQ(r[0]["STATUS"], "ABERTO");
  EXPECT_EQ(r[0]["VALOR_ABERTURA"], 50.0);
  EXPECT_EQ(r[0]["DATA_ABERTURA"].get<std::string>().size(), 23u);  // "YYYY-MM-DDTHH:MM:SS.mmm"

  // This refusal carries a prefix that the amount refusals lack. The texts are compared whole, so
  // the prefix is part of what callers receive.
  EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", 10}, {"user", kOperator}}),
            "erro Firebird: error: Já existe um caixa aberto.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_SESSOES"), 1);
  json last = ok("get-ultimo-caixa", json{{"user", kOperator}});
  EXPECT_EQ(last["ID"], r[0]["ID"]);
  EXPECT_EQ(last["STATUS"], "ABERTO");
  EXPECT_EQ(last["ID_USUARIO_ABERTURA"], 1);  // the session user, not the screen's "usuarioId"

  // How the opening amount reads: missing and blank text are 0.
  const std::pair<json, double> amounts[] = {{json(), 0.0}, {"  ", 0.0}, {12.5, 12.5}, {" 7,25 ", 7.25}};
  // Each round closes the session left by the previous one, because a second opening would be
  // refused. Five sessions are opened in the whole test, and four of them end up closed.
  for (const auto& [given, stored] : amounts) {
    ASSERT_EQ(ok("fechar-caixa", {{"sessionId", last["ID"]}, {"valorInformado", 0}, {"user", kOperator}})["STATUS"],
              "FECHADO");
    json p = {{"user", kOperator}};
    // A null in the table stands for a payload without the key. Sending an explicit null is a
    // different case, which the channel refuses.
    if (!given.is_null()) p["valorAbertura"] = given;
    json o = ok("abrir-caixa", p);
    EXPECT_EQ(o[0]["VALOR_ABERTURA"], stored) << given.dump();
    // Carries the new id into the next round's closing and, after the last round, into the alias
    // checks, which therefore read a session that is still open.
    last = o[0];
  }

  // The short names behave as the full ones; other names are not this dispatcher's.
  const json by_id = {{"sessionId", last["ID"]}};
  const json period = {{"dataInicio", "2000-01-01"}, {"dataFim", "2100-12-31"}};
  for (auto [alias, full, payload] : {std::tuple{"cash.last", "cash.session.last", json(nullptr)},
                                      std::tuple{"cash.summary", "cash.session.summary", by_id},
                                      std::tuple{"cash.closeDetails", "cash.session.closureDetails", by_id},
                                      std::tuple{"cash.history", "cash.session.history", period}}) {
    auto a = cash_session_dispatch(pool, alias, payload);
    ASSERT_TRUE(a.is_value()) << alias << ": " << a.error;
    // The full name is the reference: the alias must give an equal value, whatever that value is.
    EXPECT_EQ(a.value, cash_session_dispatch(pool, full, payload).value) << alias;
  }
  // The four closed sessions are listed; the fifth is still open and stays out although the period
  // covers it.
  EXPECT_EQ(cash_session_dispatch(pool, "cash.history", period).value.size(), 4u);
  // An unknown name, and a name that belongs to the other dispatcher, are handed back as not mine
  // instead of failing, so that a caller can offer them elsewhere.
  EXPECT_TRUE(cash_session_dispatch(pool, "cash.session.reopen", by_id).is_not_mine());
  EXPECT_TRUE(cash_movement_dispatch(pool, "cash.session.open", by_id).is_not_mine());
}

// Two terminals pressing "Abrir Caixa" at the same moment.
TEST_F(CashDb, SimultaneousOpeningsLeaveOneOpenSession) {
  constexpr int kTerminals = 4;
  for (int round = 0; round < 3; ++round) {
    // Holds the threads until all four have arrived, so that the openings really overlap. Without
    // it the first could finish before the last thread starts.
    std::barrier start(kTerminals);
    // Sized before the threads start: each one writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<DispatchOutcome> outcomes(kTerminals);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTerminals; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = dispatch_channel(pool, "abrir-caixa", {{"valorAbertura", i}, {"user", kOperator}});
      });
    // The outcomes may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    int opened = 0;
    json session;
    for (const auto& o : outcomes) {
      if (o.is_value()) {
        ++opened;
        session = o.value[0];
      } else {
        // A loser of the race must get the same sentence as an ordinary second opening, not a raw
        // lock or index error.
        EXPECT_EQ(o.error, "erro Firebird: error: Já existe um caixa aberto.");
      }
    }
    EXPECT_EQ(opened, 1) << "round " << round;
    EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'"), 1);
    // Leaves no session open, so that the next round, and the direct inserts after the loop, start
    // with the place free.
    ok("fechar-caixa", {{"sessionId", session["ID"]}, {"valorInformado", 0}, {"user", kOperator}});
  }
  // The index itself refuses a second open row, whatever the writer.
  auto second = tdb.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  // This first insert must succeed, otherwise the refusal below would prove nothing about the
  // index.
  ASSERT_TRUE(second);
  EXPECT_FALSE(tdb.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')"));
}

TEST_F(CashDb, DepositsAndWithdrawalsAreIdempotent) {
  const int64_t session = open();
  // Carries no user, since movement adds it. The same object is sent three times: as the first
  // request, as its repeat and under the other action.
  const json deposit = {{"requestId", request_id(1)}, {"sessionId", session}, {"valor", 50}, {"observacao", "troco"},
                        {"usuarioId", 1}};
  json first = movement("registrar-suprimento", deposit);
  EXPECT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["TIPO"], "SUPRIMENTO");
  EXPECT_EQ(first["VALOR"], 50.0);
  EXPECT_EQ(first["ID_SESSAO"], session);
  EXPECT_EQ(first["ID_USUARIO"], 1);
  EXPECT_EQ(first["OBSERVACAO"], "troco");
  EXPECT_TRUE(first.contains("DATA_HORA") && first.contains("ID"));
  // A repeat after a lost reply: the same answer, no second movement.
  EXPECT_EQ(movement("registrar-suprimento", deposit).dump(), first.dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"), 1);
  auto stored = rows("SELECT RESULT_JSON, ACTION FROM BUSINESS_OPERATIONS");
  ASSERT_EQ(stored.size(), 1u);
  // The reply is kept with the operation, and this stored copy is what makes a repeat answer equal
  // to the first.
  EXPECT_EQ(json::parse(stored[0]["RESULT_JSON"].get<std::string>()), first);
  EXPECT_EQ(stored[0]["ACTION"], "CASH_DEPOSIT");

  json changed = deposit;
  // One changed field under a used request id is enough for a refusal; the 50 already recorded
  // stays as it is.
  changed["valor"] = 60;
  EXPECT_EQ(movement("registrar-suprimento", changed),
            (json{{"message", "Identificador reutilizado com dados diferentes. Inicie uma nova operação."},
                  {"success", false},
                  {"uncertain", false}}));
  // The same request id under the other action is another operation.
  EXPECT_EQ(movement("registrar-sangria", deposit)["message"],
            "Identificador reutilizado com dados diferentes. Inicie uma nova operação.");

  // The amount may be text with a decimal point. When both texts are given, motivo is the one
  // stored, trimmed, and observacao is dropped.
  json w = movement("registrar-sangria", {{"requestId", request_id(2)}, {"sessionId", session}, {"valor", "10.5"},
                                          {"motivo", "  pagamento fornecedor "}, {"observacao", "ignorada"}});
  EXPECT_EQ(w["TIPO"], "SANGRIA");
  EXPECT_EQ(w["VALOR"], 10.5);
  EXPECT_EQ(w["OBSERVACAO"], "pagamento fornecedor");
  // The text is 601 characters long and is cut to 500, so the closing "ç" disappears. A note is
  // cut here but refused in the next test, where the column holds just 100 characters.
  json long_note = movement("registrar-sangria", {{"requestId", request_id(3)}, {"sessionId", session}, {"valor", 1},
                                                  {"observacao", std::string(600, 'n') + "ç"}});
  EXPECT_EQ(long_note["OBSERVACAO"], std::string(500, 'n'));

  // Who may move cash: administrators in any case, the financial flag or the checkout leaf.
  const json admin = {{"id", 2}, {"privilegio", " ADMIN "}};
  // This user has no permFinanceiro; the single nested flag is enough.
  const json leaf = {{"id", 1}, {"privilegio", "Caixa"}, {"permissoes", {{"pdv", {{"sangria_suprimento", true}}}}}};
  // Starts above the ids 1 to 3 used earlier, because a repeated id would be answered as a reuse
  // and not as a new movement.
  int n = 10;
  for (const json& user : {admin, leaf})
    EXPECT_EQ(movement("registrar-sangria", {{"requestId", request_id(n++)}, {"sessionId", session}, {"valor", 1}},
                       user)["success"],
              true)
        << user.dump();
  // One deposit, two withdrawals by the operator and one by each of the other two users make 5.
  // The repeat and the two refused reuses add neither a movement nor an operation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 5);
}

TEST_F(CashDb, MovementRefusalsWriteNothing) {
  const int64_t session = open();
  // Far enough from the generated id not to collide with it.
  const int64_t closed = session + 1000;
  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS) VALUES (" + std::to_string(closed) + ", 'FECHADO')");
  // The flag is present but false, so this checks its value and not merely that the key exists.
  const json cashier = {{"id", 1}, {"privilegio", "Caixa"}, {"permFinanceiro", false}};
  // A database from before the note was widened: the note is measured against
  // the column as it is, not as a new database would have it.
  tdb.exec("ALTER TABLE CAIXA_MOVIMENTACOES DROP OBSERVACAO");
  tdb.exec("ALTER TABLE CAIXA_MOVIMENTACOES ADD OBSERVACAO VARCHAR(100)");
  // A null user means that the payload is sent without the key, which gives a different message
  // from a user who lacks the permission.
  struct Case {
    const char* what;
    json input;
    json user;
    std::string message;
  };
  // Ids must not be recorded by a refusal: each case runs on both channels with one id, and two
  // cases share request_id(1), so a stored row would turn the second answer into the reuse
  // message. "abcdefgh_ijklmnop" has 17 characters and fails for its underscore, while the 15
  // digits fail for their length. 0.004 is positive but rounds to no cents.
  const Case cases[] = {
      {"no permission", {{"requestId", request_id(1)}, {"sessionId", session}, {"valor", 5}}, cashier,
       "Sem permissão para registrar sangria ou suprimento."},
      {"no user", {{"requestId", request_id(1)}, {"sessionId", session}, {"valor", 5}}, nullptr,
       "Autentique-se novamente."},
      {"15 characters", {{"requestId", "123456789012345"}, {"sessionId", session}, {"valor", 5}}, kOperator,
       "Identificador da operação inválido."},
      {"underscore", {{"requestId", "abcdefgh_ijklmnop"}, {"sessionId", session}, {"valor", 5}}, kOperator,
       "Identificador da operação inválido."},
      {"closed session", {{"requestId", request_id(2)}, {"sessionId", closed}, {"valor", 5}}, kOperator,
       kSessionGone},
      {"unknown session", {{"requestId", request_id(3)}, {"sessionId", 987654}, {"valor", 5}}, kOperator,
       kSessionGone},
      {"session id", {{"requestId", request_id(4)}, {"sessionId", "x"}, {"valor", 5}}, kOperator,
       "Identificador inválido."},
      {"decimal comma", {{"requestId", request_id(5)}, {"sessionId", session}, {"valor", "10,50"}}, kOperator,
       "Valor monetário inválido."},
      {"zero cents", {{"requestId", request_id(6)}, {"sessionId", session}, {"valor", 0.004}}, kOperator,
       "Valor monetário inválido."},
      {"negative", {{"requestId", request_id(7)}, {"sessionId", session}, {"valor", -5}}, kOperator,
       "Valor monetário inválido."},
      {"note longer than its column",
       {{"requestId", request_id(8)}, {"sessionId", session}, {"valor", 5}, {"observacao", std::string(101, 'x')}},
       kOperator, "Observação com mais de 100 caracteres."},
      {"reason longer than its column",
       {{"requestId", request_id(9)}, {"sessionId", session}, {"valor", 5}, {"motivo", std::string(120, 'y')}},
       kOperator, "Observação com mais de 100 caracteres."},
  };
  for (const auto& c : cases) {
    for (const char* channel : {"registrar-sangria", "registrar-suprimento"}) {
      json payload = c.input;
      if (!c.user.is_null()) payload["user"] = c.user;
      // Refusals are ordinary values here, hence ok. The flag uncertain is false because it is
      // known that nothing was recorded.
      EXPECT_EQ(ok(channel, payload), (json{{"message", c.message}, {"success", false}, {"uncertain", false}}))
          << c.what << " " << channel;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 0);
}

// An amount nobody typed (a text that is no number, null, a boolean, an array,
// an object, NaN, an overflow, a megabyte of digits) opens and closes
// nothing; only a missing amount keeps meaning 0.
TEST_F(CashDb, UnreadableAmountsOpenAndCloseNothing) {
  // Null is in this list because a key that is present but null is not the same as a missing key.
  const json bad_amounts[] = {"abc", nullptr, true, json::array(), json::object(), "NaN", "1e400",
                              std::string(1 << 20, '9'), "12,50abc", "inf"};
  for (const json& bad : bad_amounts) {
    // The payload in a failure message is cut to 40 characters, since one of the values is a
    // megabyte long.
    EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", bad}, {"user", kOperator}}), "Valor de abertura inválido.")
        << bad.dump().substr(0, 40);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_SESSOES"), 0);

  const int64_t session = open(25);
  // A text copy of the whole session row, compared again after all the refusals, catches a partial
  // change such as a closing date set without the status.
  const std::string before =
      rows("SELECT ID, STATUS, VALOR_ABERTURA, DATA_FECHAMENTO, VALOR_FECHAMENTO_INFORMADO FROM CAIXA_SESSOES").dump();
  for (const json& bad : bad_amounts) {
    EXPECT_EQ(fails("fechar-caixa", {{"sessionId", session}, {"valorInformado", bad}, {"user", kOperator}}),
              "Valor de fechamento inválido.")
        << bad.dump().substr(0, 40);
    // A counted closing's per-method amounts are amounts too.
    const json count_lines = json::array({{{"metodo", "DINHEIRO"}, {"valorInformado", 10}},
                                          {{"metodo", "PIX"}, {"valorInformado", bad}}});
    // The first line and the single amount are readable, so one bad line must refuse the entire
    // closing rather than be skipped.
    EXPECT_EQ(fails("fechar-caixa", {{"sessionId", session}, {"valorInformado", 10}, {"modoCego", true},
                                     {"conferencia", count_lines}, {"user", kOperator}}),
              "Valor de fechamento inválido.")
        << bad.dump().substr(0, 40);
  }
  EXPECT_EQ(rows("SELECT ID, STATUS, VALOR_ABERTURA, DATA_FECHAMENTO, VALOR_FECHAMENTO_INFORMADO FROM CAIXA_SESSOES")
                .dump(),
            before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_FECH_CONF"), 0);

  // A closing without an amount states 0, as the screen's empty field does.
  json closed = ok("fechar-caixa", {{"sessionId", session}, {"user", kOperator}});
  EXPECT_EQ(closed["STATUS"], "FECHADO");
  // The stored value is the number 0, not null.
  EXPECT_EQ(rows("SELECT VALOR_FECHAMENTO_INFORMADO FROM CAIXA_SESSOES")[0]["VALOR_FECHAMENTO_INFORMADO"], 0.0);
}

// The drawer's figures, one case per rule of the change and of the window.
TEST_F(CashDb, SummaryAndDetailsFollowTheChangeRule) {
  // Written directly so that the window, 08:00 to 18:00, is fixed and the figures do not depend on
  // the clock. The opening amount of 100 enters the expected cash below.
  tdb.exec(
      "INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA, DATA_ABERTURA, DATA_FECHAMENTO, "
      "VALOR_FECHAMENTO_INFORMADO, ID_USUARIO_FECHAMENTO) VALUES (900, 'FECHADO', 100, 1, '2024-05-31 08:00:00', "
      "'2024-05-31 18:00:00', 375, 2)");
  // Gives sale 10 a session to refer to. Its 1000 must not show up in the figures of session 900.
  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA) VALUES (901, 'FECHADO', 0)");
  // Holds one sale with its payments as given by the customer, before change. The session is SQL
  // text because NULL has to be written without quotes.
  struct Sale {
    int id;
    double total, discount;
    const char* status;
    const char* session;  // SQL text
    const char* date;
    std::vector<std::pair<const char*, double>> payments;
  };
  // Change is what was paid beyond the total less discount, and it comes out of the cash. Sale 3
  // pays 35 for 10: the change of 25 exceeds the 5 in cash, so its cash counts as 0 and the card
  // stays at 30. In sale 11 the two spellings form one cash line of 12, less 2 of change, which
  // gives 10; taking the change from each line would give 8.
  const Sale sales[] = {
      {1, 30, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 50}}},              // change 20: cash 30
      {2, 30, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 20}, {"PIX", 20}}},  // cash 10, PIX 20
      {3, 10, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 5}, {"CREDITO", 30}}},  // change above cash
      {4, 100, 10, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 100}}},               // discount: 90
      {5, 40, 0, "CANCELADA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 40}}},
      {6, 20, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"CARTAO_DEBITO", 20}}},
      {7, 15, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"Boleto", 15}}},
      {8, 12, 0, "CONCLUIDA", "NULL", "2024-05-31 12:00:00", {{"A_PRAZO", 12}}},   // no session, inside the window
      {9, 7, 0, "CONCLUIDA", "NULL", "2024-05-31 18:00:01", {{"DINHEIRO", 7}}},    // no session, after it
      {10, 1000, 0, "CONCLUIDA", "901", "2024-05-31 09:00:00", {{"DINHEIRO", 1000}}},
      {11, 10, 0, "CONCLUIDA", "900", "2024-05-31 09:00:00", {{"DINHEIRO", 6}, {" dinheiro ", 6}}},  // one cash line
  };
  for (const auto& s : sales) {
    tdb.exec(fmt::format(
        "INSERT INTO VENDAS (ID, VALOR_TOTAL, VALOR_DESCONTO, STATUS, ID_SESSAO, DATA_VENDA) VALUES ({}, {}, {}, '{}', "
        "{}, '{}')",
        s.id, s.total, s.discount, s.status, s.session, s.date));
    for (const auto& [method, value] : s.payments)
      tdb.exec(fmt::format("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES ({}, '{}', {})", s.id,
                           method, value));
  }
  // Service orders follow the same rule: 100 in cash for a total of 80 counts as 80. The cancelled
  // order's 50 in PIX must count nowhere.
  tdb.exec("INSERT INTO ORDENS_SERVICO (ID, VALOR_TOTAL, STATUS) VALUES (1, 80, 'ENTREGUE')");
  tdb.exec("INSERT INTO ORDENS_SERVICO (ID, VALOR_TOTAL, STATUS) VALUES (2, 50, 'CANCELADA')");
  tdb.exec("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, ID_SESSAO) VALUES (1, 'DINHEIRO', 100, 900)");
  tdb.exec("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, ID_SESSAO) VALUES (2, 'PIX', 50, 900)");
  // Receipts add to their method, deposits and withdrawals change the expected cash, and the type
  // OUTRO must leave every figure alone, which an amount of 999 would make obvious.
  for (auto [tipo, metodo, valor] : {std::tuple{"SUPRIMENTO", "NULL", 50.0}, std::tuple{"SANGRIA", "NULL", 20.0},
                                     std::tuple{"RECEBIMENTO", "'DINHEIRO'", 25.0},
                                     std::tuple{"RECEBIMENTO", "'PIX'", 5.0},
                                     std::tuple{"OUTRO", "NULL", 999.0}})
    tdb.exec(fmt::format("INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, METODO, VALOR) VALUES (900, '{}', {}, {})",
                         tipo, metodo, valor));

  // Cash is 30 + 10 + 0 + 90 + 10 from sales, 80 from the service order and 25 received, 245 in
  // all. The drawer should hold 100 + 245 + 50 - 20 = 375. totalVendas leaves the receipts out but
  // includes the 15 paid by Boleto, which has no field of its own: 220 + 20 + 30 + 20 + 12 + 15 =
  // 317.
  const json expected = {{"aPrazo", 12.0},        {"credito", 30.0},       {"debito", 20.0},
                         {"dinheiro", 245.0},     {"pix", 25.0},           {"totalEsperadoEmCaixa", 375.0},
                         {"totalRecebimentos", 30.0}, {"totalSangria", 20.0}, {"totalSuprimento", 50.0},
                         {"totalVendas", 317.0},  {"valorAbertura", 100.0}};
  // The payload may be the bare id or an object with sessionId, and the id may be text; both forms
  // must give the same figures.
  EXPECT_EQ(ok("get-caixa-summary", 900), (json{{"success", true}, {"resumo", expected}}));
  EXPECT_EQ(ok("get-caixa-summary", {{"sessionId", "900"}, {"user", kOperator}})["resumo"], expected);

  json details = ok("get-detalhes-fechamento", 900);
  ASSERT_EQ(details["success"], true);
  const json& d = details["resumo"];
  EXPECT_EQ(d["sessao"]["NOME_USUARIO_ABERTURA"], "Operador");
  EXPECT_EQ(d["sessao"]["NOME_USUARIO_FECHAMENTO"], "Gerente");
  EXPECT_EQ(d["sessao"]["DATA_FECHAMENTO"], "2024-05-31T18:00:00.000");
  std::vector<std::pair<std::string, double>> pagamentos;
  for (const auto& p : d["pagamentos"]) pagamentos.emplace_back(p["METODO"], p["TOTAL"]);
  // Sorted so that the comparison does not depend on the order in which the methods are returned.
  std::sort(pagamentos.begin(), pagamentos.end());
  EXPECT_EQ(pagamentos, (std::vector<std::pair<std::string, double>>{{"A_PRAZO", 12},
                                                                     {"BOLETO", 15},
                                                                     {"CARTAO_DEBITO", 20},
                                                                     {"CREDITO", 30},
                                                                     {"DINHEIRO", 245},
                                                                     {"PIX", 25}}));
  EXPECT_EQ(d["totalSangria"], 20.0);
  EXPECT_EQ(d["totalSuprimento"], 50.0);
  // The session was inserted as already closed and has no counted lines, which is reported as an
  // empty list and not as null.
  EXPECT_EQ(d["conferencia"], json::array());

  // The aggregation with the session filter inside gives what the grouping
  // of the whole payments table gave, for this session, another one and an
  // empty window.
  for (auto [session, start, end] : {std::tuple{900, "2024-05-31 08:00:00", "2024-05-31 18:00:00"},
                                     std::tuple{901, "2024-05-31 08:00:00", "2024-05-31 18:00:00"},
                                     std::tuple{902, "2024-05-31 00:00:00", "2024-06-01 00:00:00"},
                                     std::tuple{903, "2030-01-01 00:00:00", "2030-01-02 00:00:00"}}) {
    // 902 has no row of its own, but its window covers sales 8 and 9, which name no session, so
    // that round tests the window without the session link. 903 matches nothing.
    auto filtered = session_sale_totals(pool, session, start, end);
    auto whole = session_sale_totals_unfiltered(pool, session, start, end);
    ASSERT_TRUE(filtered && whole);
    EXPECT_EQ(*filtered, *whole) << session;
  }

  EXPECT_EQ(fails("get-caixa-summary", 4242),
            "Sessão de caixa não encontrada.");
  EXPECT_EQ(fails("get-detalhes-fechamento", 4242), "Sessão de caixa não encontrada.");
  // An object without sessionId, zero and a fraction are all invalid ids, a different answer from
  // a valid id that is not found.
  for (const json& bad : {json("x"), json{{"id", 900}}, json(0), json(12.5)}) {
    EXPECT_EQ(fails("get-caixa-summary", bad), "Identificador inválido.") << bad.dump();
    EXPECT_EQ(fails("get-detalhes-fechamento", bad), "Identificador inválido.") << bad.dump();
  }
}

TEST_F(CashDb, HistoryTakesTheWholeLastDay) {
  // The four closings sit one second apart around the two limits. The first midnight, 803, and the
  // last second of the final day, 801, belong to the period; the midnight after it, 802, and the
  // second before it, 804, do not.
  for (auto [id, closed] : {std::pair{801, "2024-05-31 23:59:59"}, std::pair{802, "2024-06-01 00:00:00"},
                            std::pair{803, "2024-05-01 00:00:00"}, std::pair{804, "2024-04-30 23:59:59"}})
    tdb.exec(fmt::format(
        "INSERT INTO CAIXA_SESSOES (ID, STATUS, DATA_FECHAMENTO, VALOR_FECHAMENTO_INFORMADO, ID_USUARIO_FECHAMENTO) "
        "VALUES ({}, 'FECHADO', '{}', 10.5, 1)",
        id, closed));
  // Has no closing date, so it must stay out even when both limits are open.
  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS) VALUES (805, 'ABERTO')");
  json h = ok("get-fechamentos-por-periodo", {{"dataInicio", "2024-05-01"}, {"dataFim", " 2024-05-31 "}});
  ASSERT_EQ(h.size(), 2u) << h.dump();
  EXPECT_EQ(h[0]["ID"], 801);
  EXPECT_EQ(h[0]["DATA_FECHAMENTO"], "2024-05-31T23:59:59.000");
  EXPECT_EQ(h[0]["NOME_USUARIO"], "Operador");
  EXPECT_EQ(h[0]["VALOR_FECHAMENTO_INFORMADO"], 10.5);
  EXPECT_EQ(h[1]["ID"], 803);
  // A side left empty is open; a bound that is no day is refused in words.
  EXPECT_EQ(ok("get-fechamentos-por-periodo", {{"dataInicio", ""}, {"dataFim", "2024-05-31"}}).size(), 3u);
  // With the end open, 802 joins 801 and 803; with the start open, on the line above, it was 804.
  EXPECT_EQ(ok("get-fechamentos-por-periodo", {{"dataInicio", "2024-05-01"}, {"dataFim", ""}}).size(), 3u);
  EXPECT_EQ(ok("get-fechamentos-por-periodo", json::object()).size(), 4u);
  // A day must be text in year-month-day form; the number 20240501 is refused although its digits
  // spell a date.
  for (const json& bad : {json{{"dataInicio", "ontem"}, {"dataFim", "2024-05-31"}},
                          json{{"dataInicio", "2024-05-01"}, {"dataFim", "31/05/2024"}},
                          json{{"dataInicio", 20240501}, {"dataFim", "2024-05-31"}}})
    EXPECT_EQ(fails("get-fechamentos-por-periodo", bad), std::string(kInvalidPeriod)) << bad.dump();
}

TEST_F(CashDb, ClosingPlainAndCounted) {
  int64_t session = open(100);
  EXPECT_EQ(fails("fechar-caixa", {{"sessionId", "abc"}, {"user", kOperator}}),
            "Identificador inválido.");
  for (const json& bad : {json(-1), json(1e16)})
    EXPECT_EQ(fails("fechar-caixa", {{"sessionId", session}, {"valorInformado", bad}, {"user", kOperator}}),
              "Valor de fechamento inválido.");
  EXPECT_EQ(fails("fechar-caixa", {{"sessionId", session}, {"valorInformado", 1}}),
            "Autenticação obrigatória para operar o caixa.");
  EXPECT_EQ(fails("fechar-caixa", {{"sessionId", 4242}, {"valorInformado", 1}, {"user", kOperator}}),
            "erro Firebird: error: Sessão de caixa não encontrada.");
  // The same unknown session is reported without the prefix in blind mode, so the two kinds of
  // closing answer through different paths.
  EXPECT_EQ(fails("fechar-caixa", {{"sessionId", 4242}, {"modoCego", true}, {"user", kOperator}}),
            "Sessão de caixa não encontrada.");

  json plain =
      ok("fechar-caixa", {{"sessionId", session}, {"valorInformado", 150}, {"usuarioId", 1}, {"user", kOperator}});
  // A plain closing answers just these two fields, and the check of CAIXA_FECH_CONF below shows
  // that it stores no counted lines.
  EXPECT_EQ(plain, (json{{"ID", session}, {"STATUS", "FECHADO"}}));
  auto row =
      rows("SELECT STATUS, VALOR_FECHAMENTO_INFORMADO, ID_USUARIO_FECHAMENTO, DATA_FECHAMENTO FROM CAIXA_SESSOES");
  EXPECT_EQ(row[0]["VALOR_FECHAMENTO_INFORMADO"], 150.0);
  EXPECT_EQ(row[0]["ID_USUARIO_FECHAMENTO"], 1);
  EXPECT_FALSE(row[0]["DATA_FECHAMENTO"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_FECH_CONF"), 0);
  EXPECT_EQ(fails("fechar-caixa", {{"sessionId", session}, {"valorInformado", 150}, {"user", kOperator}}),
            "erro Firebird: error: Esta sessão de caixa já está fechada.");
  EXPECT_EQ(ok("get-detalhes-fechamento", session)["resumo"]["conferencia"], json::array());
  // The session is closed by now, so the withdrawal must be refused even though its id, amount and
  // user are all valid.
  const json late = {{"requestId", request_id(9)}, {"sessionId", session}, {"valor", 5}};
  EXPECT_EQ(movement("registrar-sangria", late)["message"], kSessionGone);

  // The main road: deposit, a cash sale with change, withdrawal, blind close.
  session = open("100,00");
  const std::string sid = std::to_string(session);
  // Opened a minute ago, so that "now" (to the second) lies well inside the window.
  tdb.exec("UPDATE CAIXA_SESSOES SET DATA_ABERTURA = DATEADD(-60 SECOND TO CURRENT_TIMESTAMP) WHERE ID = " + sid);
  movement("registrar-suprimento", {{"requestId", request_id(1)}, {"sessionId", session}, {"valor", 50}});
  // Paid with 50 below, this sale has 10.03 in change, and 39.97 stays in the drawer.
  tdb.exec("INSERT INTO VENDAS (ID, VALOR_TOTAL, ID_SESSAO) VALUES (1, 39.97, " + std::to_string(session) + ")");
  tdb.exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (1, 'DINHEIRO', 50)");
  tdb.exec("INSERT INTO VENDAS (ID, VALOR_TOTAL, ID_SESSAO) VALUES (2, 20, " + std::to_string(session) + ")");
  tdb.exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (2, 'PIX', 20)");
  // No session of its own, made a moment ago: the open session's window runs until now.
  tdb.exec("INSERT INTO VENDAS (ID, VALOR_TOTAL, DATA_VENDA) VALUES (3, 5, DATEADD(-30 SECOND TO CURRENT_TIMESTAMP))");
  tdb.exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (3, 'CREDITO', 5)");
  movement("registrar-sangria", {{"requestId", request_id(2)}, {"sessionId", session}, {"valor", 20}});
  json resumo = ok("get-caixa-summary", session)["resumo"];
  EXPECT_EQ(resumo["dinheiro"], 39.97);
  // 100 opening + 50 deposit + 39.97 cash sale - 20 withdrawal = 169.97. The PIX and credit sales
  // do not touch the drawer.
  EXPECT_EQ(resumo["totalEsperadoEmCaixa"], 169.97);
  EXPECT_EQ(resumo["credito"], 5.0);

  // Each counted line tests one rule: spaces around a name are removed, but the lower-case "pix"
  // does not match PIX, a negative amount ends up as 0, and an unknown or empty method adds no
  // line.
  json counted = ok("fechar-caixa", {{"sessionId", session},
                                     {"valorInformado", 170},
                                     {"modoCego", true},
                                     {"conferencia", json::array({{{"metodo", "pix"}, {"valorInformado", 20}},
                                                                  {{"metodo", " DINHEIRO "}, {"valorInformado", "170"}},
                                                                  {{"metodo", "CREDITO"}, {"valorInformado", -3}},
                                                                  {{"metodo", "OUTRO"}, {"valorInformado", 9}},
                                                                  {{"metodo", ""}, {"valorInformado", 1}}})},
                                     {"user", kOperator}});
  // The five methods appear in a fixed order whether they were counted or not. The difference is
  // counted less expected and is rounded to cents: 170 - 169.97 gives exactly 0.03 here, which
  // bare doubles would miss.
  const json lines = json::array({
      {{"diferenca", 0.03}, {"metodo", "DINHEIRO"}, {"valorEsperado", 169.97}, {"valorInformado", 170.0}},
      {{"diferenca", -20.0}, {"metodo", "PIX"}, {"valorEsperado", 20.0}, {"valorInformado", 0.0}},
      {{"diferenca", 0.0}, {"metodo", "DEBITO"}, {"valorEsperado", 0.0}, {"valorInformado", 0.0}},
      {{"diferenca", -5.0}, {"metodo", "CREDITO"}, {"valorEsperado", 5.0}, {"valorInformado", 0.0}},
      {{"diferenca", 0.0}, {"metodo", "A_PRAZO"}, {"valorEsperado", 0.0}, {"valorInformado", 0.0}},
  });
  // The totals run over all five methods: 169.97 + 20 + 5 = 194.97 expected against 170 counted, a
  // difference of -24.97.
  EXPECT_EQ(counted, (json{{"ID", session},
                           {"STATUS", "FECHADO"},
                           {"modoCego", true},
                           {"conferencia", lines},
                           {"totalEsperado", 194.97},
                           {"totalInformado", 170.0},
                           {"totalDiferenca", -24.97}}));
  // Ordering by ID gives the order of insertion, so the loop below can compare stored rows with
  // reply lines by position.
  json stored = rows("SELECT METODO, VALOR_ESPERADO, VALOR_INFORMADO, DIFERENCA, MODO_CEGO FROM CAIXA_FECH_CONF "
                     "WHERE ID_SESSAO = " + std::to_string(session) + " ORDER BY ID");
  ASSERT_EQ(stored.size(), 5u);
  const char* order[] = {"DINHEIRO", "PIX", "DEBITO", "CREDITO", "A_PRAZO"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[i]["METODO"], order[i]);
    EXPECT_EQ(stored[i]["VALOR_INFORMADO"], lines[i]["valorInformado"]);
    EXPECT_EQ(stored[i]["DIFERENCA"], lines[i]["diferenca"]);
    EXPECT_EQ(stored[i]["MODO_CEGO"], 1);
  }
  // The details return the stored rows themselves, under their column names, not figures worked
  // out again.
  EXPECT_EQ(ok("get-detalhes-fechamento", {{"sessionId", session}})["resumo"]["conferencia"], stored);

  // Blind mode without a count: the single amount is the cash.
  session = open(10);
  json blind =
      ok("fechar-caixa", {{"sessionId", session}, {"valorInformado", 8.5}, {"modoCego", true}, {"user", kOperator}});
  EXPECT_EQ(blind["conferencia"][0], (json{{"diferenca", -1.5}, {"metodo", "DINHEIRO"}, {"valorEsperado", 10.0},
                                           {"valorInformado", 8.5}}));
  // Even a single amount stores a line for each of the five methods.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_FECH_CONF WHERE ID_SESSAO = " + std::to_string(session)), 5);
  // A count given without blind mode is stored as such.
  session = open(0);
  // The payload has no modoCego and no single amount. One counted method is still enough to store
  // all five lines, marked with MODO_CEGO 0.
  const json pix_only = json::array({{{"metodo", "PIX"}, {"valorInformado", 1}}});
  ok("fechar-caixa", {{"sessionId", session}, {"conferencia", pix_only}, {"user", kOperator}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_FECH_CONF WHERE MODO_CEGO = 0 AND ID_SESSAO = " + std::to_string(session)),
            5);
}

// A sale that asks for the session while a counted closing reads its
// expected figures: it gets in before the figures are read or is kept out
// until the session is closed, so the count stored is what the details and
// the printed closing show. An uncommitted movement row, which the figures
// wait for, holds the closing at that point.
TEST_F(CashDb, ACountedClosingAgreesWithASaleThatAskedForTheSession) {
  const int64_t session = open(100);
  // Moves the opening back a minute so that the sale made below falls well within the session's
  // window.
  tdb.exec("UPDATE CAIXA_SESSOES SET DATA_ABERTURA = DATEADD(-60 SECOND TO CURRENT_TIMESTAMP) WHERE ID = " +
           std::to_string(session));
  // A connection of its own keeps this transaction open independently of the pool that the closing
  // uses.
  auto pause_conn = tdb.connect();
  auto pause = pause_conn->begin(db::READ_COMMITTED_TX_OPTIONS);
  ASSERT_TRUE(pause) << pause.error().text();
  const db::Param key[] = {session};
  // Stays uncommitted and is rolled back later, so its 5 holds the closing up but must not appear
  // in any figure.
  ASSERT_TRUE(pause->exec("INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR) VALUES (?, 'SUPRIMENTO', 5)", key));

  const json payload = {{"sessionId", session},
                        {"valorInformado", 130},
                        {"conferencia", json::array({{{"metodo", "DINHEIRO"}, {"valorInformado", 130}},
                                                     {{"metodo", "PIX"}, {"valorInformado", 12.5}}})},
                        {"user", kOperator}};
  DispatchOutcome closed;
  // Lets the main thread look at progress while the closer runs. The outcome itself is an ordinary
  // variable and is read only after the join.
  std::atomic<bool> done{false};
  std::thread closer([&] {
    closed = dispatch_channel(pool, "fechar-caixa", payload);
    done = true;
  });
  // Gives the closing time to reach the row it has to wait for; if it has finished by then, the
  // check below fails because nothing held it.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(done.load()) << "the closing did not wait for the movement row";

  // The checkout's own steps: the session row, then the sale; without
  // waiting, so that a sale kept out is seen here at once.
  auto sale_conn = tdb.connect();
  // A lock conflict must be reported at once. If this transaction waited for the closing, the
  // closing would go on waiting for the pause, which this same thread releases further down, and
  // neither would move.
  auto sale = sale_conn->begin(db::TxOptions{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                             .rec_version = db::TxOptions::RecVersion::NoRecVersion,
                                             .wait = false});
  EXPECT_TRUE(sale) << sale.error().text();
  if (sale) {
    // Getting the lock means the sale came first and may be written; failing to get it means the
    // closing already holds the session. Both are accepted, and the checks at the end fit either
    // one.
    if (sale->query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID=? WITH LOCK", key)) {
      const db::Param row[] = {session};
      const db::Param cash[] = {std::string("DINHEIRO"), 30.0};
      const db::Param pix[] = {std::string("PIX"), 12.5};
      // The total equals the two payments, 30 + 12.5, so no change enters the calculation.
      EXPECT_TRUE(sale->exec("INSERT INTO VENDAS (ID, VALOR_TOTAL, STATUS, ID_SESSAO) VALUES (1, 42.5, 'CONCLUIDA', ?)",
                             row));
      EXPECT_TRUE(sale->exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (1, ?, ?)", cash));
      EXPECT_TRUE(sale->exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (1, ?, ?)", pix));
      EXPECT_TRUE(sale->commit());
    } else {
      EXPECT_TRUE(sale->rollback());
    }
  }
  // Must come before the join, because the closer is waiting for this row and could not end
  // otherwise.
  EXPECT_TRUE(pause->rollback());
  closer.join();
  ASSERT_TRUE(closed.is_value()) << closed.error;

  const json details = ok("get-detalhes-fechamento", session);
  // Starts from the opening amount, which is in the drawer but not among the payments. If the sale
  // got in, the sums are 130 and 12.5; if it was kept out, they are 100 and 0.
  double cash = 100.0, pix = 0.0;
  // Anything that is not PIX is added to cash, which holds because this test pays with those two
  // methods alone.
  for (const auto& p : details["resumo"]["pagamentos"]) (p["METODO"] == "PIX" ? pix : cash) += p["TOTAL"].get<double>();
  json stored = rows("SELECT METODO, VALOR_ESPERADO FROM CAIXA_FECH_CONF WHERE ID_SESSAO = " +
                     std::to_string(session) + " ORDER BY ID");
  ASSERT_EQ(stored.size(), 5u) << stored.dump();
  EXPECT_EQ(stored[0], (json{{"METODO", "DINHEIRO"}, {"VALOR_ESPERADO", cash}}));
  EXPECT_EQ(stored[1], (json{{"METODO", "PIX"}, {"VALOR_ESPERADO", pix}}));
  // The other three methods have no sales here, so cash and PIX make up the whole expected total.
  EXPECT_EQ(closed.value["totalEsperado"], cash + pix) << closed.value.dump();
}

TEST_F(CashDb, BlindClosingSetting) {
  // The setting reads as off before anything has been saved.
  EXPECT_EQ(ok("cash-blind-config-get", json{{"user", kOperator}}), (json{{"blindCloseEnabled", false}}));
  EXPECT_EQ(ok("cash-blind-config-save", {{"blindCloseEnabled", true}, {"user", kOperator}}),
            (json{{"blindCloseEnabled", true}, {"success", true}}));
  EXPECT_EQ(rows("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'CAIXA_FECHAMENTO_CEGO'")[0]["VALOR"], "1");
  EXPECT_EQ(ok("cash-blind-config-get", json{{"user", kOperator}}), (json{{"blindCloseEnabled", true}}));
  // Saving wants a real boolean: the text "true" switches the setting off, and the reply shows the
  // value stored, not the one sent.
  EXPECT_EQ(ok("cash-blind-config-save", {{"blindCloseEnabled", "true"}, {"user", kOperator}}),
            (json{{"blindCloseEnabled", false}, {"success", true}}));
  EXPECT_EQ(rows("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'CAIXA_FECHAMENTO_CEGO'")[0]["VALOR"], "0");
  // Reading is more lenient than saving: a stored text is trimmed and compared without regard to
  // case, so ' Sim ' means on.
  tdb.exec("UPDATE CONFIGURACOES SET VALOR = ' Sim ' WHERE CHAVE = 'CAIXA_FECHAMENTO_CEGO'");
  EXPECT_EQ(ok("cash-blind-config-get", json(nullptr)), (json{{"blindCloseEnabled", true}}));
}

// Four operators recording movements on the one open session at once: each
// request either lands once or answers a clean failure, and resending it
// then lands it once.
TEST_F(CashDb, SimultaneousMovementsLandOnce) {
  const int64_t session = open();
  // Four threads with five requests each, so exactly 20 movements must remain at the end.
  constexpr int kThreads = 4, kEach = 5;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Built outside the retry loop so that every attempt repeats the same id. With t * 100 +
        // i, thread 2 uses 200 to 204, and no two threads share an id.
        json p = {{"requestId", request_id(t * 100 + i)}, {"sessionId", session}, {"valor", 1}, {"user", kOperator}};
        for (int attempt = 0; attempt < 5; ++attempt) {
          // Odd threads withdraw and even ones deposit, so both actions compete for the same
          // session row.
          auto o = dispatch_channel(pool, t % 2 ? "registrar-sangria" : "registrar-suprimento", p);
          if (o.is_value() && o.value.value("success", false)) break;
          ++failures;
          // The default is true, so a failure that does not say whether it was recorded also fails
          // the test.
          EXPECT_EQ(o.value.value("uncertain", true), false) << o.value.dump();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM CAIXA_MOVIMENTACOES"), kThreads * kEach);
  // Counts operations that have a stored reply; one left without it would be missing from the 20
  // even if its movement had been written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS WHERE RESULT_JSON IS NOT NULL"), kThreads * kEach);
}

}  // namespace
}  // namespace qv::sales

/*
 * Pins down how a database failure becomes text for people and how it is classed as a lost
 * connection. Tests build a ClientError with a factory, add engine codes to it where the case
 * depends on them, wrap it in a DbError and compare the text from db_error_message or
 * connection_failure_text with the exact Portuguese wording. is_connection_error is tested on the
 * bare ClientError, before any wrapping. Most cases are made up in tables; the tests that use
 * TestDatabase need a running server and provoke the same failures for real.
 */
#include <gtest/gtest.h>

#include "db/db_error.hpp"

using namespace qv::db;

// The prefix tells the kinds apart: SQL errors show their code, I/O errors show the message but
// not the IoKind, and other errors get a plain "error: ". A sale validation error has no prefix at
// all, because its text is the finished sentence.
TEST(ClientErrorText, EachKindHasItsForm) {
  EXPECT_EQ(ClientError::sql(-902, "Error reading data from the connection.").text(),
            "sql error -902: Error reading data from the connection.");
  EXPECT_EQ(ClientError::io_error(IoKind::BrokenPipe, "Broken pipe").text(), "io error: Broken pipe");
  EXPECT_EQ(ClientError::other("conexão marcada como quebrada").text(), "error: conexão marcada como quebrada");
  EXPECT_EQ(sale_validation_error("Caixa fechado.").text(), "Caixa fechado.");
}

TEST(DbErrorMessage, FixedHeadsForEveryKind) {
  // The pair drives both rollback rows below. With rb, a -902, the two-part message gives way to
  // kDatabaseUnavailable; with a rollback error that is no connection loss, both causes are
  // spelled out.
  const auto op = ClientError::other("estoque insuficiente");
  const auto rb = ClientError::sql(-902, "connection shutdown");
  struct Case {
    DbError e;
    // The rows take data() from the constants, which drops the length, so those constants must end
    // in a NUL, as views of whole string literals do.
    const char* want;
  };
  const Case cases[] = {
      {DbError::config("a porta Firebird deve ser maior que zero"),
       "configuração Firebird inválida: a porta Firebird deve ser maior que zero"},
      {DbError::library_not_found("/x/libfbclient.so.2"), "biblioteca fbclient não encontrada: /x/libfbclient.so.2"},
      {DbError::pool("timed out waiting for connection"), kDatabaseBusy.data()},
      {DbError::pool("o pool de conexões foi fechado"), "falha ao obter conexão Firebird do pool: o pool de conexões foi fechado"},
      {DbError::fb(op), "erro Firebird: error: estoque insuficiente"},
      {DbError::commit_unknown(rb), kConnectionInterrupted.data()},
      {DbError::rollback_failed(op, rb), kDatabaseUnavailable.data()},
      {DbError::rollback_failed(op, ClientError::other("transação perdida")),
       "a operação falhou (error: estoque insuficiente) e o rollback também falhou (error: transação perdida)"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_error_message(c.e), c.want);
}

// The faults that are nobody's input reach a person in words: a lost server,
// a commit whose reply was lost, rows another writer holds. No engine text.
TEST(DbErrorMessage, FaultsInWordsWithoutTheEngineText) {
  // Takes the error by value, so each call returns its own copy with the codes filled in and the
  // argument left as it was.
  auto coded = [](ClientError e, std::vector<int64_t> gds, std::string state = "") {
    e.gds = std::move(gds);
    e.sqlstate = std::move(state);
    return e;
  };
  ClientError deadlock = coded(ClientError::sql(-913, "deadlock\nupdate conflicts with concurrent update"),
                               {335544336, 335544451}, "40001");
  // The detail opens with the same words as the "every connection busy" row, but here the last
  // connect error follows and is also stored in client. That difference must turn the answer from
  // kDatabaseBusy into kDatabaseUnavailable.
  DbError pool_down = DbError::pool("timed out waiting for connection: sql error -902: Unable to complete network");
  pool_down.client = coded(ClientError::sql(-902, "Unable to complete network request"), {335544721});
  // A password changed on the server: no reconnection will mend it.
  const ClientError refused = coded(ClientError::sql(-902, "Your user name and password are not defined."), {335544472});
  DbError refused_pool = DbError::pool("timed out waiting for connection: sql error -902: Your user name");
  refused_pool.client = refused;
  struct Case {
    const char* what;
    DbError e;
    std::string_view want;
  };
  const Case cases[] = {
      {"a read cut", DbError::fb(ClientError::sql(-902, "Error reading data from the connection.")),
       kDatabaseUnavailable},
      {"a write cut", DbError::fb(coded(ClientError::sql(-902, "Error writing data to the connection."), {335544727})),
       kDatabaseUnavailable},
      {"the connection reset", DbError::fb(ClientError::io_error(IoKind::ConnectionReset, "Connection reset by peer")),
       kDatabaseUnavailable},
      {"a server that is down", pool_down, kDatabaseUnavailable},
      {"a deadlock", DbError::fb(deadlock), kRowsBusy},
      {"a lock time-out", DbError::fb(coded(ClientError::sql(-901, "lock time-out on wait transaction"), {335544510})),
       kRowsBusy},
      {"an unknown commit", DbError::commit_unknown(ClientError::sql(-902, "connection shutdown")),
       kConnectionInterrupted},
      {"every connection busy", DbError::pool("timed out waiting for connection"), kDatabaseBusy},
      {"a pool whose login is refused", refused_pool, kDatabaseLoginRefused},
      {"a login refused on reconnecting", DbError::fb(refused), kDatabaseLoginRefused},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure inside the loop, since several rows expect the same
    // constant.
    SCOPED_TRACE(c.what);
    const std::string text = db_error_message(c.e);
    EXPECT_EQ(text, c.want);
    // As the text must also equal the constant, this keeps these words out of the constants
    // themselves. The search is case sensitive.
    for (const char* engine : {"Firebird", "sql error", "io error", "error:", "deadlock", "connection"})
      EXPECT_EQ(text.find(engine), std::string::npos) << engine;
  }
  // A database shut by someone's maintenance: the splash says what it is and what to do.
  ClientError shut = ClientError::sql(-902, "database /var/lib/quintavelor/db/Quintavelor.FDB shutdown");
  // Again a -902, but this time the code must lead to advice about maintenance, not to a report of
  // a server that cannot be reached.
  shut.gds = {335544528};
  // The engine's message holds a file path and the word "shutdown"; the splash replaces it with a
  // Portuguese opening and the gfix option that brings the database back online.
  const std::string splash = connection_failure_text(DbError::fb(shut), "127.0.0.1", 3050);
  EXPECT_TRUE(splash.starts_with("O banco está fechado para manutenção")) << splash;
  EXPECT_NE(splash.find("gfix -online"), std::string::npos) << splash;
  EXPECT_EQ(splash.find("shutdown"), std::string::npos) << splash;
}

// What the screens show when the database cannot be opened: the cause in
// Portuguese, whatever the pool or the client library said.
// Refusals of the engine that no module turned into its own message: the
// person reads words and the code, the log keeps the engine's text.
TEST(DbErrorMessage, EngineRefusalsInWords) {
  // Keeps the order of the codes, which matters here: the messages below quote the first one.
  auto coded = [](int32_t sqlcode, std::string msg, std::vector<int64_t> gds) {
    ClientError e = ClientError::sql(sqlcode, std::move(msg));
    e.gds = std::move(gds);
    return e;
  };
  // Two codes are given and the expected text shows 335544665, the first, not 335545072.
  const ClientError unique = coded(-803, "violation of PRIMARY or UNIQUE KEY constraint \"PK_X\" on table \"X\"",
                                   {335544665, 335545072});
  const ClientError date = coded(-413, "conversion error from string \"2026-13-45\"", {335544334});
  struct Case {
    DbError e;
    std::string want;
  };
  // The bracketed code is the first engine code; with none, the SQLCODE is shown instead, as in
  // the -551 row, and an I/O error shows neither. In the rollback row each half is translated on
  // its own, which is why a full stop and a bracket meet inside the sentence.
  const Case cases[] = {
      {DbError::fb(unique), "Já existe um registro com estes dados (código Firebird 335544665)."},
      {DbError::fb(date), "Um valor informado não está no formato esperado (código Firebird 335544334)."},
      {DbError::fb(coded(-104, "Dynamic SQL Error\nSQL error code = -104\nToken unknown", {335544569, 335544436})),
       "O banco de dados recusou a operação (código Firebird 335544569)."},
      {DbError::fb(ClientError::sql(-551, "no permission")), "O banco de dados recusou a operação (SQLCODE -551)."},
      {DbError::fb(ClientError::io_error(IoKind::PermissionDenied, "Permission denied")),
       "Falha de comunicação com o banco de dados."},
      {DbError::rollback_failed(unique, date),
       "a operação falhou (Já existe um registro com estes dados (código Firebird 335544665).) e o rollback também "
       "falhou (Um valor informado não está no formato esperado (código Firebird 335544334).)"},
  };
  for (const auto& c : cases) {
    // The capture spans just the one call, so the log checked below is what db_error_message
    // itself wrote. Each capture must be read back before the next one starts.
    testing::internal::CaptureStderr();
    const std::string text = db_error_message(c.e);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.want);
    for (const char* engine : {"sql error", "io error", "violation", "conversion", "Dynamic SQL", "permission"})
      EXPECT_EQ(text.find(engine), std::string::npos) << engine;
    // The log must hold the client error's full text unbroken, including the line breaks of the
    // "Dynamic SQL" row.
    EXPECT_NE(log.find("[Quintavelor DB] Erro do banco de dados: " + c.e.client.text()), std::string::npos) << log;
  }
}

// Two openings are expected: "indisponível" when the server gave no answer or the network failed,
// and "não foi possível conectar" when the cause is the login, the client library, a closed pool
// or the configuration.
TEST(ConnectionFailureText, EveryPoolFailureHasAPortugueseCause) {
  ClientError refused = ClientError::sql(-902, "Unable to complete network request to host \"127.0.0.1\".");
  refused.gds = {335544721};
  // The detail is in English and cut short; the expected cause and its code come from the client
  // error attached on the next line.
  DbError gave_up = DbError::pool("timed out waiting for connection: sql error -902: Unable to complete");
  gave_up.client = refused;
  struct Case {
    DbError e;
    std::string cause;
  };
  const std::string unavailable = "Banco de dados indisponível em 10.0.0.5:3055: ";
  const std::string not_connected = "Não foi possível conectar ao banco de dados em 10.0.0.5:3055: ";
  ClientError login = ClientError::sql(-902, "Your user name and password are not defined.");
  login.gds = {335544472};
  DbError refused_login = DbError::pool("timed out waiting for connection: sql error -902: Your user name");
  refused_login.client = login;
  // Rows without a client error are told apart by their detail. Both library failures, one that
  // will not load and one that is not a client library, end in the same sentence without the path,
  // while the closed pool's detail appears word for word.
  const Case cases[] = {
      {DbError::pool("timed out waiting for connection"), unavailable + "o servidor não respondeu a tempo"},
      {gave_up, unavailable + "falha de comunicação com o servidor (código Firebird 335544721)"},
      {refused_login, not_connected + "o servidor recusou o usuário ou a senha do banco (código Firebird 335544472)"},
      {DbError::pool("error: falha ao carregar /x/libfbclient.so.2: cannot open shared object file"),
       not_connected + "a biblioteca do cliente Firebird não pôde ser carregada"},
      {DbError::pool("error: /x/libz.so não é uma biblioteca cliente Firebird"),
       not_connected + "a biblioteca do cliente Firebird não pôde ser carregada"},
      {DbError::pool("o pool de conexões foi fechado"), not_connected + "o pool de conexões foi fechado"},
      {DbError::config("a porta Firebird deve ser maior que zero"),
       not_connected + "configuração inválida: a porta Firebird deve ser maior que zero"},
  };
  // The final full stop is added here, so the causes in the table are written without it.
  for (const auto& c : cases)
    EXPECT_EQ(connection_failure_text(c.e, "10.0.0.5", 3055), c.cause + ".") << c.e.detail;
}

TEST(ConnectionError, RealAndSyntheticFailures) {
  struct Case {
    ClientError e;
    bool lost;
  };
  // Three rules show in the rows. SQLCODEs -902, -904, -923 and -924 count as lost whatever the
  // message says, even "x", while -903 does not. Other SQLCODEs are judged by phrases in the
  // message, ignoring case, so a -803 about writing data is lost but a -803 key violation is not.
  // I/O errors go by kind alone: ConnectionRefused stays false although its message says
  // "connection lost".
  const Case cases[] = {
      // What the client library reports when the server goes away.
      {ClientError::sql(-902, "Unable to complete network request to host \"localhost\".\nFailed to establish a connection."), true},
      {ClientError::sql(-902, "Error reading data from the connection."), true},
      {ClientError::sql(-902, "connection shutdown"), true},
      {ClientError::sql(-902, "anything at all"), true},
      {ClientError::sql(-904, "x"), true},
      {ClientError::sql(-923, "x"), true},
      {ClientError::sql(-924, "x"), true},
      {ClientError::sql(-901, "lock conflict on no wait transaction"), false},
      {ClientError::sql(-903, "x"), false},
      {ClientError::sql(-901, "Error READING DATA from the Connection"), true},
      {ClientError::sql(-901, "CONNECTION SHUTDOWN"), true},
      {ClientError::sql(-901, "Database Shutdown in progress"), true},
      {ClientError::sql(-803, "writing data to the connection failed"), true},
      {ClientError::sql(-803, "violation of PRIMARY or UNIQUE KEY constraint"), false},
      // Full Unicode lower-casing: the Kelvin sign folds to "k".
      {ClientError::sql(-1, "NETWOR\xE2\x84\xAA REQUEST"), true},
      {ClientError::other("connection lost"), false},
      {ClientError::other("network request"), false},
      {ClientError::io_error(IoKind::ConnectionReset, ""), true},
      {ClientError::io_error(IoKind::ConnectionAborted, ""), true},
      {ClientError::io_error(IoKind::NotConnected, ""), true},
      {ClientError::io_error(IoKind::BrokenPipe, ""), true},
      {ClientError::io_error(IoKind::TimedOut, ""), true},
      {ClientError::io_error(IoKind::UnexpectedEof, ""), true},
      {ClientError::io_error(IoKind::ConnectionRefused, "connection lost"), false},
      {ClientError::io_error(IoKind::HostUnreachable, ""), false},
      {ClientError::io_error(IoKind::PermissionDenied, ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connection_error(c.e), c.lost) << c.e.text();
}

#include "db/connection.hpp"
#include "support/test_db.hpp"

TEST(ConnectionError, FailuresOfTheRealServer) {
  qv::test::TestDatabase tdb;
  auto p = tdb.params();
  // Nothing listens on this port, so opening fails at the network, before any login is tried.
  p.port = qv::test::closed_port();
  auto down = Connection::open(qv::test::client(), p);
  ASSERT_FALSE(down);
  EXPECT_TRUE(is_connection_error(down.error())) << down.error().text();
  EXPECT_TRUE(down.error().has_gds(isc_network_error));

  auto c = tdb.connect();
  // The misspelling is deliberate: the server answers with a refusal, so the connection is alive
  // and the error must not count as lost. The same connection is used again at the end.
  auto syntax = c->exec("SELEKT 1 FROM RDB$DATABASE");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(is_connection_error(syntax.error())) << syntax.error().text();
  EXPECT_EQ(syntax.error().sqlcode, -104);

  auto wrong_password = tdb.params();
  wrong_password.password += "x";
  auto refused = Connection::open(qv::test::client(), wrong_password);
  ASSERT_FALSE(refused);
  // The server reports a refused login with SQLCODE -902 too, which the rule counts as lost.
  EXPECT_EQ(refused.error().sqlcode, -902);
  // The login code is what still separates this refusal from a dropped server.
  EXPECT_TRUE(refused.error().has_gds(isc_login));

  // The id has to be read while the attachment is still alive; the next query on it then meets the
  // cut.
  tdb.kill_attachment(*c->attachment_id());
  auto killed = c->query("SELECT 1 FROM RDB$DATABASE");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(is_connection_error(killed.error())) << killed.error().text();
}

// The same refusals as the real server gives them, status vectors and all.
TEST(DbErrorMessage, RefusalsOfTheRealServerInWords) {
  qv::test::TestDatabase tdb;
  auto c = tdb.connect();
  // Each column serves a refusal below: the key for the duplicate and the NULL, VARCHAR(3) for the
  // value that is too long, DATE for the bad date.
  ASSERT_TRUE(c->exec("CREATE TABLE QV_FAULTS (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(3), DIA DATE)"));
  // Occupies ID 1, without which the first case would succeed.
  ASSERT_TRUE(c->exec("INSERT INTO QV_FAULTS (ID, NOME) VALUES (1, 'a')"));
  struct Case {
    const char* sql;
    // Compared as a prefix, because the exact code the server puts first is left open.
    const char* words;
  };
  const Case cases[] = {
      {"INSERT INTO QV_FAULTS (ID) VALUES (1)", "Já existe um registro com estes dados (código Firebird "},
      {"INSERT INTO QV_FAULTS (ID, NOME) VALUES (2, 'longo demais')", "Um valor informado é grande demais para o campo"},
      {"INSERT INTO QV_FAULTS (ID, DIA) VALUES (3, CAST('2026-13-45' AS DATE))",
       "Um valor informado não está no formato esperado"},
      {"INSERT INTO QV_FAULTS (ID) VALUES (NULL)", "Um campo obrigatório não foi informado ou tem valor inválido"},
      {"SELEKT 1 FROM RDB$DATABASE", "O banco de dados recusou a operação (código Firebird "},
  };
  for (const auto& k : cases) {
    auto r = c->exec(k.sql);
    // Stands before the capture starts: a failed ASSERT leaves the test at once and would
    // otherwise leave stderr captured.
    ASSERT_FALSE(r) << k.sql;
    testing::internal::CaptureStderr();
    const std::string text = db_error_message(DbError::fb(r.error()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(text.starts_with(k.words)) << k.sql << ": " << text << " / " << r.error().text();
    EXPECT_EQ(text.find("sql error"), std::string::npos) << text;
    EXPECT_NE(log.find(r.error().message), std::string::npos) << log;
  }
}

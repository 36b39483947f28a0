/*
 * Checks the schema probes and the stored schema version on a test database per test. The probes
 * answer from a snapshot of the catalogue that is read once and used until this process changes
 * the schema. Changes by another program do not touch that counter, so the last test drives
 * separate isql processes and shows that SchemaChangeHold makes the probes read the catalogue
 * again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"

using namespace qv;

namespace {

class SchemaProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::build_pool(tdb.config(1));
    ASSERT_TRUE(p);
    pool = *p;
  }
  // Declared before the pool, so the pool is released before the test database object is
  // destroyed.
  test::TestDatabase tdb;
  db::DbPool pool;
};

}  // namespace

TEST_F(SchemaProbeTest, ProbesFindUpperCaseNamesOnly) {
  // Firebird stores unquoted names in upper case and the probes compare them exactly, so produto_t
  // does not find PRODUTO_T.
  tdb.exec("CREATE TABLE PRODUTO_T (ID INTEGER NOT NULL, CODIGO VARCHAR(20), CONSTRAINT PK_PRODUTO_T PRIMARY KEY (ID))");
  tdb.exec("CREATE INDEX IX_PRODUTO_T_COD ON PRODUTO_T (CODIGO)");
  tdb.exec("CREATE SEQUENCE GEN_PRODUTO_T");
  tdb.exec("CREATE VIEW V_PRODUTO_T AS SELECT ID FROM PRODUTO_T");

  struct Case {
    const char* what;
    std::expected<bool, std::string> got;
    bool want;
  };
  // The probes run while this array is being built, before the first check. The view selects ID
  // alone, which is why CODIGO is not found in it.
  const Case cases[] = {
      {"tabela", db::table_exists(pool, "PRODUTO_T"), true},
      {"visão conta como tabela", db::table_exists(pool, "V_PRODUTO_T"), true},
      {"tabela em minúsculas", db::table_exists(pool, "produto_t"), false},
      {"tabela ausente", db::table_exists(pool, "NAO_EXISTE"), false},
      {"coluna", db::column_exists(pool, "PRODUTO_T", "CODIGO"), true},
      {"coluna em minúsculas", db::column_exists(pool, "PRODUTO_T", "codigo"), false},
      {"coluna de outra tabela", db::column_exists(pool, "V_PRODUTO_T", "CODIGO"), false},
      {"índice", db::index_exists(pool, "IX_PRODUTO_T_COD"), true},
      {"índice em minúsculas", db::index_exists(pool, "ix_produto_t_cod"), false},
      {"sequência", db::generator_exists(pool, "GEN_PRODUTO_T"), true},
      {"restrição", db::constraint_exists(pool, "PK_PRODUTO_T"), true},
      {"restrição ausente", db::constraint_exists(pool, "PK_NAO"), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.what << ": " << c.got.error();
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

TEST_F(SchemaProbeTest, VersionIsCreatedReadAndWritten) {
  EXPECT_FALSE(*db::table_exists(pool, "SCHEMA_INFO"));
  // Reading the version has a side effect: it creates the missing table and starts it at 1.
  EXPECT_EQ(db::schema_version(pool), 1);
  EXPECT_TRUE(*db::table_exists(pool, "SCHEMA_INFO"));
  ASSERT_TRUE(db::set_schema_version(pool, 35));
  EXPECT_EQ(db::schema_version(pool), 35);
  // One row means that setting the version replaced the value and did not add a second row.
  auto rows = tdb.admin().query("SELECT COUNT(*) FROM SCHEMA_INFO");
  EXPECT_EQ(std::get<int64_t>(rows->at(0).at(0).value), 1);
}

TEST_F(SchemaProbeTest, EmptyVersionTableGetsOne) {
  tdb.exec("CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)");
  EXPECT_EQ(db::schema_version(pool), 1);
  auto rows = tdb.admin().query("SELECT VERSAO FROM SCHEMA_INFO");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<int64_t>(rows->at(0).at(0).value), 1);
}

TEST_F(SchemaProbeTest, VersionThatIsNotAnIntegerIsRefused) {
  // With two decimals, 3.5 is stored as the scaled integer 350. It has to be refused, not read as
  // 350 or cut to 3.
  tdb.exec("CREATE TABLE SCHEMA_INFO (VERSAO NUMERIC(9,2) NOT NULL)");
  tdb.exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (3.5)");
  auto v = db::schema_version(pool);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "erro Firebird: error: Valor de VERSAO inválido em SCHEMA_INFO.");
}

TEST_F(SchemaProbeTest, OneCatalogueReadAnswersEveryProbeUntilTheSchemaChanges) {
  tdb.exec("CREATE TABLE SNAP_T (ID INTEGER NOT NULL, CONSTRAINT PK_SNAP_T PRIMARY KEY (ID))");
  ASSERT_TRUE(*db::table_exists(pool, "SNAP_T"));

  // The probe above has loaded the snapshot, so the fifty probes below must add no statement,
  // including those that answer that a name is absent.
  const uint64_t before = db::statements_run();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(*db::table_exists(pool, "SNAP_T"));
    EXPECT_TRUE(*db::column_exists(pool, "SNAP_T", "ID"));
    EXPECT_FALSE(*db::column_exists(pool, "SNAP_T", "NOME"));
    EXPECT_TRUE(*db::constraint_exists(pool, "PK_SNAP_T"));
    EXPECT_FALSE(*db::generator_exists(pool, "GEN_SNAP_T"));
  }
  EXPECT_EQ(db::statements_run() - before, 0u) << "the probes asked the server again";

  // A change on the pool's connections, on another connection of the
  // process, or by an isql script of the process, is seen at the next probe.
  ASSERT_TRUE(db::execute_ddl(pool, "ALTER TABLE SNAP_T ADD NOME VARCHAR(10)"));
  EXPECT_TRUE(*db::column_exists(pool, "SNAP_T", "NOME"));
  tdb.exec("CREATE SEQUENCE GEN_SNAP_T");
  EXPECT_TRUE(*db::generator_exists(pool, "GEN_SNAP_T"));
  std::vector<std::string> out;
  // The function only adds the statement to the list and leaves running it to the caller; had it
  // made the index itself, the exec below would fail on a duplicate.
  ASSERT_TRUE(db::add_index_if_missing(pool, out, "IX_SNAP_NOME", "CREATE INDEX IX_SNAP_NOME ON SNAP_T (NOME)"));
  ASSERT_EQ(out.size(), 1u);
  tdb.exec(out.front());
  out.clear();
  ASSERT_TRUE(db::add_index_if_missing(pool, out, "IX_SNAP_NOME", "CREATE INDEX IX_SNAP_NOME ON SNAP_T (NOME)"));
  EXPECT_TRUE(out.empty());

  // The system's own names are not in the snapshot: they go to the catalogue.
  EXPECT_TRUE(*db::table_exists(pool, "RDB$RELATIONS"));
  EXPECT_TRUE(*db::column_exists(pool, "RDB$RELATIONS", "RDB$RELATION_NAME"));
}

namespace {

// isql-fb on the test database: another program, whose schema changes this
// process's change counter does not see.
FILE* other_program(const std::string& database) {
  const auto& s = test::server();
  const std::string command = "isql-fb -q -user " + s.user + " -password " + s.password + " " + s.host + "/" +
                              std::to_string(s.port) + ":" + database + " >/dev/null 2>&1";
  // The caller writes the script into the returned stream and must end it with pclose, which waits
  // for isql and returns its exit status.
  return ::popen(command.c_str(), "w");
}

}  // namespace

// A program that waited for another's schema lock finds what the other made
// meanwhile, though it had read the catalogue before: or its steps would make
// the same tables again.
TEST_F(SchemaProbeTest, AProgramThatWaitedForTheSchemaLockAsksTheCatalogueAgain) {
  tdb.exec(std::string(db::kSchemaLockCreate));
  // The lock is an update of this row, so without the row there would be nothing to hold.
  tdb.exec("INSERT INTO SCHEMA_LOCK (ID) VALUES (1)");
  // Loads a snapshot without the table. That snapshot must be stale later, or the test would prove
  // nothing.
  ASSERT_FALSE(*db::table_exists(pool, "OTHER_PROGRAM_T"));

  FILE* holder = other_program(tdb.path());
  ASSERT_NE(holder, nullptr);
  // No COMMIT follows, so the transaction stays open and keeps the row locked.
  std::fputs("SET AUTODDL OFF;\nUPDATE SCHEMA_LOCK SET ID = ID WHERE ID = 1;\n", holder);
  // Without the flush the text would sit in this process's buffer and isql would not see it yet.
  std::fflush(holder);
  // Tries the same update without waiting: a conflict means the other program holds the row. The
  // rollback gives the row back if the update went through, or this check would itself block the
  // holder.
  auto held_by_other = [&] {
    auto tx = tdb.admin().begin(db::TxOptions{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                              .rec_version = db::TxOptions::RecVersion::RecVersion,
                                              .wait = false});
    if (!tx) return false;
    auto r = tx->exec_count("UPDATE SCHEMA_LOCK SET ID = ID WHERE ID = 1");
    (void)tx->rollback();
    return !r && db::is_conflict(r.error());
  };
  bool held = false;
  // The other program starts in its own time, so the lock is polled for: 600 tries of 100 ms,
  // about a minute.
  for (int i = 0; i < 600 && !held; ++i)
    if (!(held = held_by_other())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(held) << "the other program never took the lock";
  FILE* maker = other_program(tdb.path());
  ASSERT_NE(maker, nullptr);
  std::fputs("CREATE TABLE OTHER_PROGRAM_T (ID INTEGER);\nCOMMIT;\nQUIT;\n", maker);
  // Waits for isql to end, so the table is committed before the waiter starts.
  ASSERT_EQ(::pclose(maker), 0) << "the other program's isql failed";

  std::thread waiter([&] {
    // Blocks until the holder lets go, which is why it runs on its own thread: this one has to
    // stay free to send the rollback.
    db::SchemaChangeHold hold(pool);
    EXPECT_TRUE(*db::table_exists(pool, "OTHER_PROGRAM_T"));
  });
  // Released once this program's update of the lock is seen waiting.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    // State 1 means running, so a statement that is merely prepared does not count. This query
    // begins with SELECT and so does not match its own pattern.
    auto rows = tdb.admin().query(
        "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$SQL_TEXT LIKE 'UPDATE SCHEMA_LOCK%'");
    waiting = rows && !rows->empty() && std::get<int64_t>(rows->front().front().value) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Not an assertion: leaving here would destroy a thread that is still joinable, which ends the
  // process. The rollback and the join must be reached in either case.
  EXPECT_TRUE(waiting) << "the hold never waited for the other program";
  std::fputs("ROLLBACK;\nQUIT;\n", holder);
  EXPECT_EQ(::pclose(holder), 0);
  waiter.join();
}

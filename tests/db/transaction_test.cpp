/*
 * Runs the transaction and connection helpers against a test database and checks what a failure
 * leaves behind. The fixture creates table T, the tests hand a lambda to with_transaction or
 * with_connection, and the outcome is read from three sides: the kind of the returned error, the
 * committed rows counted through tdb.admin(), and p.stats().closed, which tells whether the pool
 * dropped a connection. Lost connections are made with kill_attachment, and the moment of the kill
 * decides which step fails: begin, a statement, commit or rollback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "db/transaction.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override { tdb.exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(20))"); }

  // The size matters to the tests: with one connection, the attachment seen by attachment_of is
  // the one the next call works on, and a replacement shows as a new id.
  db::DbPool pool(uint32_t size) {
    auto p = db::build_pool(tdb.config(size));
    if (!p) ADD_FAILURE() << db::db_error_message(p.error());
    return *p;
  }
  int64_t count_rows() {
    auto r = tdb.admin().query("SELECT COUNT(*) FROM T");
    return std::get<int64_t>(r->at(0).at(0).value);
  }
  int64_t attachment_of(const db::DbPool& p) {
    auto c = db::get_connection(p);
    return *c->conn().attachment_id();
  }
  db::ClientResult<void> insert(db::Tx& tx, int64_t id) {
    db::Param p[] = {id, std::string("v")};
    auto r = tx.exec("INSERT INTO T (ID, V) VALUES (?, ?)", p);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The server's id of the attachment running `tx`.
  int64_t own_attachment(db::Tx& tx) {
    auto r = tx.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    return std::get<int64_t>(r->at(0).at(0).value);
  }

  test::TestDatabase tdb;
};

}  // namespace

TEST(TxOptionsBlock, ItemsInDocumentedOrder) {
  using O = db::TxOptions;
  struct Case {
    O options;
    std::vector<uint8_t> bytes;
  };
  // The items come as version, isolation, access and wait mode, then the lock timeout and the
  // record version where they apply. A lock_timeout of 5 becomes its tag, the length 4 and the
  // value in four bytes, lowest first: 5, 0, 0, 0.
  const Case cases[] = {
      {db::STANDARD_TX_OPTIONS, {isc_tpb_version3, isc_tpb_consistency, isc_tpb_write, isc_tpb_wait}},
      {db::READ_COMMITTED_TX_OPTIONS,
       {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_write, isc_tpb_wait, isc_tpb_no_rec_version}},
      {O{.isolation = O::Isolation::ReadCommitted, .rec_version = O::RecVersion::RecVersion, .lock_timeout = 5},
       {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_write, isc_tpb_wait, isc_tpb_lock_timeout, 4, 5, 0, 0, 0,
        isc_tpb_rec_version}},
      {O{.isolation = O::Isolation::Concurrency, .read_only = true, .wait = false},
       {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_read, isc_tpb_nowait}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::build_tpb(c.options), c.bytes);
  EXPECT_EQ(isc_tpb_consistency, 1);  // table stability, not snapshot
}

TEST_F(TxTest, CommitKeepsAndFailureRollsBack) {
  auto p = pool(1);
  auto ok = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return insert(tx, 1); });
  ASSERT_TRUE(ok) << db::db_error_message(ok.error());
  EXPECT_EQ(count_rows(), 1);

  // Row 2 is written before the work reports its error, so a count still at 1 shows that the row
  // was undone and not merely never inserted.
  auto failed = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int> {
    if (auto r = insert(tx, 2); !r) return std::unexpected(r.error());
    return std::unexpected(db::ClientError::other("regra quebrada"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(db::db_error_message(failed.error()), "erro Firebird: error: regra quebrada");
  EXPECT_EQ(count_rows(), 1);

  // A statement error is the client's own, as an Fb error.
  auto dup = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return insert(tx, 1); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, db::DbError::Kind::Fb);
  // Key 1 is already committed, so the second insert breaks the primary key: SQLSTATE 23000 is an
  // integrity violation, and the engine's own code names the unique key.
  EXPECT_EQ(dup.error().client.kind, db::ClientError::Kind::Sql);
  EXPECT_EQ(dup.error().client.sqlstate, "23000");
  EXPECT_TRUE(dup.error().client.has_gds(isc_unique_key_violation));
  EXPECT_EQ(p.stats().closed, 0u);

  // A value the work gives back arrives as it was.
  auto v = db::with_transaction(p, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<std::string> {
    auto r = tx.query_one("SELECT V FROM T WHERE ID = 1");
    if (!r) return std::unexpected(r.error());
    // The first star opens the result and the second the optional row; row 1 is there because the
    // first transaction committed it.
    return std::get<std::string>((**r)[0].value);
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v");
}

TEST_F(TxTest, BusinessRuleFailureRollsBackAndKeepsTheConnection) {
  auto p = pool(1);
  const auto before = attachment_of(p);
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    if (auto i = insert(tx, 1); !i) return i;
    return std::unexpected(db::sale_validation_error("Caixa fechado."));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbError::Kind::Fb);
  EXPECT_TRUE(db::is_sale_validation(r.error().client));
  EXPECT_EQ(db::sale_validation_message(r.error().client), "Caixa fechado.");
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(attachment_of(p), before);
  EXPECT_EQ(p.stats().closed, 0u);
}

TEST_F(TxTest, BeginOnLostConnectionRetriesOnceOnAFreshOne) {
  auto p = pool(1);
  const auto dead = attachment_of(p);
  // The kill hits the connection while it lies idle in the pool, so the loss first shows when the
  // transaction begins, before the work has run.
  tdb.kill_attachment(dead);
  int runs = 0;
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    ++runs;
    if (auto i = insert(tx, 7); !i) return std::unexpected(i.error());
    return own_attachment(tx);
  });
  ASSERT_TRUE(r) << db::db_error_message(r.error());
  // The begin is what was tried twice; the work ran once, on the replacement, so its insert can't
  // be doubled.
  EXPECT_EQ(runs, 1);
  EXPECT_NE(*r, dead);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(p.stats().closed, 1u);
}

TEST_F(TxTest, BeginFailingTwiceGivesTheSecondErrorWithoutAThirdTry) {
  auto p = pool(2);
  // Both pooled connections die, so the retry after the first failed begin meets a second dead
  // one. Both are dropped, which gives the closed count of 2, and the work is not entered.
  for (auto id : tdb.user_attachments()) tdb.kill_attachment(id);
  int runs = 0;
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx&) -> db::ClientResult<void> {
    ++runs;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(r.error().kind, db::DbError::Kind::Fb);
  EXPECT_TRUE(db::is_connection_error(r.error().client)) << r.error().client.text();
  EXPECT_EQ(p.stats().closed, 2u);
  // Both were replaced: the next call works.
  auto again = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return insert(tx, 1); });
  EXPECT_TRUE(again) << db::db_error_message(again.error());
}

TEST_F(TxTest, FailedCommitIsOfUnknownOutcomeAndNeverRepeated) {
  auto p = pool(1);
  int runs = 0;
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<int> {
    ++runs;
    if (auto i = insert(tx, 1); !i) return std::unexpected(i.error());
    // The insert has gone through and the work goes on to return success, so the commit is the
    // first step to meet the lost connection.
    tdb.kill_attachment(own_attachment(tx));
    return 42;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 1);
  // When the connection breaks during a commit, the client can't tell whether the server had
  // finished it. Running the work again could write the rows twice, so the doubt is reported as a
  // kind of its own.
  EXPECT_EQ(r.error().kind, db::DbError::Kind::CommitUnknown);
  const auto msg = db::db_error_message(r.error());
  EXPECT_EQ(msg, db::kConnectionInterrupted);
  EXPECT_TRUE(db::is_outage(r.error().client)) << r.error().client.text();
  EXPECT_EQ(p.stats().closed, 1u);
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(TxTest, AFailedRollbackOnALostConnectionSaysTheDatabaseIsUnavailable) {
  auto p = pool(1);
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    // Killing the attachment and then failing forces a rollback on a dead connection.
    tdb.kill_attachment(own_attachment(tx));
    return std::unexpected(db::ClientError::other("estoque insuficiente"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbError::Kind::RollbackFailed);
  const auto msg = db::db_error_message(r.error());
  // The rollback met the lost connection: the person reads that the database is out of reach.
  EXPECT_EQ(msg, db::kDatabaseUnavailable);
  // The work's own error survives in client, although the message for the person speaks of the
  // outage.
  EXPECT_EQ(r.error().client.message, "estoque insuficiente");
  EXPECT_EQ(p.stats().closed, 1u);
}

TEST_F(TxTest, StandardOptionsSerialiseWritersOfOneTable) {
  // Two connections are needed: with one, the second writer would wait for the pool and the test
  // would say nothing about table locks.
  auto p = pool(2);
  std::latch first_wrote(1);
  std::atomic<int64_t> first_commit_ns{0}, second_done_ns{0};
  auto now_ns = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };

  std::jthread first([&] {
    auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      if (auto i = insert(tx, 1); !i) return i;
      first_wrote.count_down();
      std::this_thread::sleep_for(600ms);
      // Stamped before the commit, while the table is still locked. If the second writer weren't
      // held back, it would finish within the 600 ms sleep and its stamp would be the smaller one.
      first_commit_ns = now_ns();
      return {};
    });
    EXPECT_TRUE(r);
  });
  first_wrote.wait();
  auto r = db::with_transaction(p, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return insert(tx, 2); });
  second_done_ns = now_ns();
  first.join();
  ASSERT_TRUE(r) << db::db_error_message(r.error());
  EXPECT_GT(second_done_ns.load(), first_commit_ns.load());
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(TxTest, ConnectionHelpersAndBatches) {
  auto p = pool(1);
  // A failure that is not a lost connection keeps the connection.
  auto bad = db::execute_sql(p, "INSERT INTO NAO_EXISTE (X) VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, db::DbError::Kind::Fb);

  auto ddl = db::execute_ddl(p, "ALTER TABLE NAO_EXISTE ADD X INTEGER");
  ASSERT_FALSE(ddl);
  // In words; the engine's text goes to the log.
  EXPECT_TRUE(ddl.error().starts_with("O banco de dados recusou a operação (código Firebird ")) << ddl.error();

  // Statements before the failing one stay committed; the rest never runs.
  std::vector<std::string> batch = {"INSERT INTO T (ID) VALUES (1)", "INSERT INTO T (ID) VALUES (1)",
                                    "INSERT INTO T (ID) VALUES (3)"};
  auto b = db::execute_sql_batch(p, batch);
  ASSERT_FALSE(b);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_TRUE(db::execute_sql_batch(p, std::vector<std::string>{}));
  EXPECT_EQ(p.stats().closed, 0u);

  // Each statement of with_connection commits on its own.
  auto wc = db::with_connection(p, [](db::Connection& c) -> db::ClientResult<void> {
    if (auto r = c.exec("INSERT INTO T (ID) VALUES (10)"); !r) return std::unexpected(r.error());
    auto r = c.exec("INSERT INTO T (ID) VALUES (10)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(wc);
  // Row 1 is left from the batch and row 10 from the first statement here; the repeated 10 failed
  // without undoing it.
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(TxTest, StatementOnALostConnectionIsNotRetriedAndDropsIt) {
  auto p = pool(1);
  const auto dead = attachment_of(p);
  tdb.kill_attachment(dead);
  int runs = 0;
  auto r = db::with_connection(p, [&](db::Connection& c) -> db::ClientResult<void> {
    ++runs;
    if (auto e = c.exec("INSERT INTO T (ID) VALUES (1)"); !e) return std::unexpected(e.error());
    return {};
  });
  ASSERT_FALSE(r);
  // Statements under with_connection commit one by one, so running the work again could repeat
  // some that had already taken effect.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.error().kind, db::DbError::Kind::Fb);
  EXPECT_TRUE(db::is_connection_error(r.error().client)) << r.error().client.text();
  EXPECT_EQ(p.stats().closed, 1u);
  EXPECT_EQ(count_rows(), 0);
  // The next caller gets a fresh attachment.
  EXPECT_NE(attachment_of(p), dead);
  EXPECT_TRUE(db::execute_sql(p, "INSERT INTO T (ID) VALUES (1)"));
  EXPECT_EQ(count_rows(), 1);
}

namespace {

// A statement a connection keeps prepared must not outlive a change of the
// columns it names: an UPDATE prepared before its column was dropped and
// added again would otherwise run against the old column and change nothing.
TEST_F(TxTest, AStatementPreparedBeforeASchemaChangeIsPreparedAgain) {
  // One connection, so the same prepared statement is at hand before and after the column changes.
  auto p = pool(1);
  tdb.exec("INSERT INTO T (ID) VALUES (1)");
  const std::string fill = "UPDATE T SET V = 'novo' WHERE V IS NULL";
  const auto read = [&] {
    // COALESCE gives a text even for NULL, so std::get finds a string and an unfilled column reads
    // as 'nulo'.
    auto r = db::with_connection(p, [](db::Connection& c) { return c.query("SELECT COALESCE(V, 'nulo') FROM T"); });
    EXPECT_TRUE(r);
    return r ? std::get<std::string>(r->at(0).at(0).value) : std::string();
  };
  ASSERT_TRUE(db::execute_sql(p, fill));
  EXPECT_EQ(read(), "novo");

  tdb.exec("ALTER TABLE T DROP V");
  tdb.exec("ALTER TABLE T ADD V VARCHAR(20)");
  EXPECT_EQ(read(), "nulo");
  ASSERT_TRUE(db::execute_sql(p, fill));
  EXPECT_EQ(read(), "novo");
}

}  // namespace

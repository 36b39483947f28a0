#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"
#include "tcp_relay.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// Frozen but for offset_s: on a loaded machine the real time a test spends
// (killing an attachment, say) must not carry "29 s idle" past 30 s.
struct FakeClock {
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_s{0};
  db::PoolClock fn() {
    return [this] { return base + std::chrono::seconds(offset_s.load()); };
  }
};

db::FirebirdConfig valid_config() {
  return db::FirebirdConfig{.host = "127.0.0.1",
                            .database = "/tmp/x.fdb",
                            .user = "QVLAPP_0123456789ABCDEF",
                            .password = "segredo",
                            .client_library = test::server().fbclient};
}

}  // namespace

TEST(PoolConfig, ValidationFailsInOrderWithItsTexts) {
  struct Case {
    const char* what;
    void (*change)(db::FirebirdConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"host em branco", [](db::FirebirdConfig& c) { c.host = "  "; },
       "configuração Firebird inválida: host, database e usuário são obrigatórios"},
      {"arquivo vazio", [](db::FirebirdConfig& c) { c.database = ""; },
       "configuração Firebird inválida: host, database e usuário são obrigatórios"},
      {"usuário vazio e porta 0", [](db::FirebirdConfig& c) { c.user = "\t", c.port = 0; },
       "configuração Firebird inválida: host, database e usuário são obrigatórios"},
      {"porta 0", [](db::FirebirdConfig& c) { c.port = 0; },
       "configuração Firebird inválida: a porta Firebird deve ser maior que zero"},
      {"pool 0 e senha vazia", [](db::FirebirdConfig& c) { c.pool_size = 0, c.password = ""; },
       "configuração Firebird inválida: o pool deve permitir pelo menos uma conexão"},
      {"senha vazia", [](db::FirebirdConfig& c) { c.password = ""; },
       "configuração Firebird inválida: a senha Firebird não pode estar vazia"},
      {"biblioteca é pasta", [](db::FirebirdConfig& c) { c.client_library = "/tmp"; },
       "biblioteca fbclient não encontrada: /tmp"},
      {"biblioteca ausente", [](db::FirebirdConfig& c) { c.client_library = "/nao/existe/libfbclient.so.2"; },
       "biblioteca fbclient não encontrada: /nao/existe/libfbclient.so.2"},
  };
  for (const auto& c : cases) {
    auto cfg = valid_config();
    c.change(cfg);
    auto e = db::validate_firebird_config(cfg);
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(db::db_error_message(*e), c.message) << c.what;
    auto built = db::build_pool(cfg);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(db::db_error_message(built.error()), c.message) << c.what;
  }
  // A blank password is still a password: only empty is refused.
  auto cfg = valid_config();
  cfg.password = " ";
  EXPECT_FALSE(db::validate_firebird_config(cfg).has_value());
}

TEST(Pool, BuildOpensFiveAttachments) {
  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config());
  ASSERT_TRUE(pool) << db::db_error_message(pool.error());
  EXPECT_EQ(tdb.user_attachments().size(), 5u);
  EXPECT_EQ(pool->stats().opened, 5u);
}

TEST(Pool, UnreachableServerFailsAfterCheckoutTimeoutWithLastError) {
  test::TestDatabase tdb;
  auto cfg = tdb.config();
  cfg.port = test::closed_port();
  auto pool = db::build_pool(cfg);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, db::DbError::Kind::Pool);
  const std::string msg = db::db_error_message(pool.error());
  // The person reads words; the engine's text stays in the error for the log.
  EXPECT_EQ(msg, db::kDatabaseUnavailable);
  EXPECT_TRUE(pool.error().detail.starts_with("timed out waiting for connection: sql error ")) << pool.error().detail;
  EXPECT_NE(pool.error().detail.find("Unable to complete network request"), std::string::npos) << pool.error().detail;
}

TEST(Pool, SixthConcurrentCheckoutWaitsThenTimesOut) {
  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config());
  ASSERT_TRUE(pool);
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = db::get_connection(*pool);
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  auto sixth = db::get_connection(*pool);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().detail, "timed out waiting for connection");
  EXPECT_EQ(db::db_error_message(sixth.error()), db::kDatabaseBusy);

  // A waiter is served as soon as one is given back.
  std::jthread giver([&] {
    std::this_thread::sleep_for(200ms);
    held.pop_back();
  });
  auto later = db::get_connection(*pool);
  EXPECT_TRUE(later);
}

TEST(Pool, IdleConnectionIsProbedFromThirtySeconds) {
  test::TestDatabase tdb;
  FakeClock clock;
  auto pool = db::build_pool(tdb.config(1), clock.fn());
  ASSERT_TRUE(pool);
  const auto first_id = [&] {
    auto c = db::get_connection(*pool);
    return *c->conn().attachment_id();
  }();

  // 29 s idle: handed out as it is, even though the server ended it meanwhile.
  clock.offset_s = 29;
  tdb.kill_attachment(first_id);
  {
    auto c = db::get_connection(*pool);
    ASSERT_TRUE(c);
    EXPECT_EQ(pool->stats().health_checks, 0u);
    EXPECT_FALSE(c->conn().broken());
  }
  // 30 s idle: the probe finds it dead, it is closed and a fresh one replaces it.
  clock.offset_s = 30;
  auto c = db::get_connection(*pool);
  ASSERT_TRUE(c) << db::db_error_message(c.error());
  EXPECT_EQ(pool->stats().health_checks, 1u);
  EXPECT_EQ(pool->stats().closed, 1u);
  auto id = c->conn().attachment_id();
  ASSERT_TRUE(id);
  EXPECT_NE(*id, first_id);
}

TEST(Pool, ProbeOfLiveConnectionRefreshesLastUsed) {
  test::TestDatabase tdb;
  FakeClock clock;
  auto pool = db::build_pool(tdb.config(1), clock.fn());
  ASSERT_TRUE(pool);
  clock.offset_s = 45;
  { ASSERT_TRUE(db::get_connection(*pool)); }
  { ASSERT_TRUE(db::get_connection(*pool)); }
  EXPECT_EQ(pool->stats().health_checks, 1u);
  EXPECT_EQ(pool->stats().opened, 1u);
}

TEST(Pool, BrokenConnectionIsNeverHandedOutAgain) {
  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(2));
  ASSERT_TRUE(pool);
  int64_t broken_id;
  {
    auto c = db::get_connection(*pool);
    ASSERT_TRUE(c);
    broken_id = *c->conn().attachment_id();
    c->mark_broken();
  }
  for (int i = 0; i < 6; ++i) {
    auto a = db::get_connection(*pool);
    auto b = db::get_connection(*pool);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a->conn().attachment_id(), broken_id);
    EXPECT_NE(*b->conn().attachment_id(), broken_id);
  }
  EXPECT_EQ(pool->stats().closed, 1u);
  auto ids = tdb.user_attachments();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), broken_id), 0);
}

TEST(Pool, AfterALostRouteTheOtherIdleConnectionsAreProbedBeforeTheyAreHandedOut) {
  test::TestDatabase tdb;
  test::TcpRelay relay(test::server().host, test::server().port);
  ASSERT_TRUE(relay.ok());
  auto cfg = tdb.config(3);
  cfg.port = relay.port();
  auto pool = db::build_pool(cfg);
  ASSERT_TRUE(pool) << db::db_error_message(pool.error());
  const auto one = [](db::Connection& c) { return c.query("SELECT 1 FROM RDB$DATABASE"); };

  // The route goes under all three idle connections; the first one used finds out.
  relay.cut();
  auto lost = db::with_connection(*pool, one);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(db::is_network_failure(lost.error().client)) << lost.error().client.text();
  relay.restore();

  // Back: three at once, each a live one. Used within the last seconds, the
  // two other dead ones would have gone out unprobed and failed in turn.
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = db::get_connection(*pool);
    ASSERT_TRUE(c) << db::db_error_message(c.error());
    held.push_back(std::move(*c));
  }
  for (auto& c : held) {
    auto r = c.conn().query("SELECT 1 FROM RDB$DATABASE");
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(pool->stats().health_checks, 2u);
  EXPECT_EQ(pool->stats().closed, 3u);
  held.clear();

  // One attachment ended by the administrator says nothing of the others:
  // they go out as before, without a probe.
  const auto checks = pool->stats().health_checks;
  int64_t killed;
  {
    auto c = db::get_connection(*pool);
    ASSERT_TRUE(c);
    killed = *c->conn().attachment_id();
  }
  tdb.kill_attachment(killed);
  auto ended = db::with_connection(*pool, one);
  ASSERT_FALSE(ended);
  EXPECT_FALSE(db::is_network_failure(ended.error().client)) << ended.error().client.text();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(db::with_connection(*pool, one));
  EXPECT_EQ(pool->stats().health_checks, checks);
}

// The program's stop: the idle attachments go at once, the one in use goes
// when its holder gives it back (another copy of the handle keeps nothing
// alive), and a waiter or a later checkout is refused at once.
TEST(Pool, CloseDetachesIdleAtOnceAndTheBorrowedOneOnReturnAndRefusesCheckouts) {
  test::TestDatabase tdb;
  auto cfg = tdb.config();
  cfg.pool_size = 2;
  auto pool = db::build_pool(cfg);
  ASSERT_TRUE(pool) << db::db_error_message(pool.error());
  const db::DbPool copy = *pool;
  auto first = db::get_connection(*pool);
  auto second = db::get_connection(*pool);
  ASSERT_TRUE(first && second);
  second = std::unexpected(db::DbError::pool("dado de volta"));  // back to idle
  ASSERT_EQ(tdb.user_attachments().size(), 2u);

  // A checkout waiting for a free connection when the pool closes.
  std::optional<db::DbResult<db::PooledConnection>> waited;
  std::jthread waiter([&] {
    db::DbResult<db::PooledConnection> held_idle = db::get_connection(*pool);  // takes the idle one
    waited = db::get_connection(*pool);
  });
  std::this_thread::sleep_for(300ms);
  copy.close();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  // Woken by the close, not left to its own time-out.
  EXPECT_EQ(db::db_error_message(waited->error()), "falha ao obter conexão Firebird do pool: o pool de conexões foi fechado");
  EXPECT_EQ(tdb.user_attachments().size(), 1u) << "the one given back after the close detached";

  first = std::unexpected(db::DbError::pool("dado de volta"));
  EXPECT_TRUE(tdb.user_attachments().empty());
  auto later = db::get_connection(*pool);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, db::DbError::Kind::Pool);
  EXPECT_TRUE(tdb.user_attachments().empty()) << "a closed pool opens nothing";
}

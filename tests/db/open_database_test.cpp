// Opening the database (create_pool): the order of its steps, what it reads
// from the environment, how a terminal differs from a server, and its
// failures, with the real pool against the test server or against a port
// where nothing answers.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/open_database.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// The steps with every call written down. Provisioning, grants and the
// upgrade fail (their failures must not matter); the credentials are the test
// server's administrator's, which the real loader refuses by design; the pool
// and the install configuration are the real ones.
struct RecordedSteps {
  RecordedSteps() {
    steps = db::system_open_database_steps();
    auto real_build = steps.build;
    steps.find_client = [this] {
      note("client");
      return std::optional<std::filesystem::path>(test::server().fbclient);
    };
    steps.provision = [this]() -> std::expected<void, std::string> {
      note("provision");
      return std::unexpected(std::string("servidor não preparado"));
    };
    steps.load_credentials = [this]() -> std::expected<db::DbCredentials, std::string> {
      note("credentials");
      return db::DbCredentials{test::server().user, test::server().password, std::nullopt};
    };
    steps.grant = [this]() -> std::expected<void, std::string> {
      note("grant");
      return std::unexpected(std::string("sem permissões"));
    };
    steps.build = [this, real_build](const db::FirebirdConfig& cfg) {
      note("build");
      built = cfg;
      return real_build(cfg);
    };
    steps.migrate = [this](const db::DbPool& pool) -> std::expected<nlohmann::json, std::string> {
      note(pool.valid() ? "migrate" : "migrate without pool");
      return std::unexpected(std::string("esquema indisponível"));
    };
  }
  void note(const char* what) {
    std::lock_guard lock(mutex);
    calls.emplace_back(what);
  }

  db::OpenDatabaseSteps steps;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<db::FirebirdConfig> built;
};

class OpenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
    dirs.set("QUINTAVELOR_DB_HOST", test::server().host);
    dirs.set("QUINTAVELOR_DB_PORT", std::to_string(test::server().port));
    dirs.set("QUINTAVELOR_DB_FILE", tdb.path());
  }
  void role(const char* install_role) {
    auto r = db::save_install_config({.install_role = install_role, .server_host = "127.0.0.1"});
    ASSERT_TRUE(r) << r.error();
  }

  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  RecordedSteps rec;
};

TEST_F(OpenDatabaseTest, ServerUpgradesAndGrantsAgainTerminalDoesNot) {
  struct Case {
    const char* role;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"server", {"client", "provision", "credentials", "grant", "build", "migrate", "grant"}},
      {"terminal", {"client", "provision", "credentials", "grant", "build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    role(c.role);
    rec.calls.clear();
    // Provisioning, grants and the upgrade all fail: the pool is given all the same.
    auto pool = db::create_pool(rec.steps);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE(pool->valid());
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(pool->config().database, tdb.path());
  }
}

TEST_F(OpenDatabaseTest, PoolSettingsComeFromTheEnvironment) {
  struct Case {
    std::optional<const char*> port;
    uint16_t expected;
  };
  const Case cases[] = {{"+3051", 3051}, {" 3051 ", 3051}, {"70000", 3050}, {"abc", 3050},
                        {"", 3050},      {"-1", 3050},     {std::nullopt, 3050}};
  // The build is stopped by a refusal of its own so that nothing connects.
  rec.steps.build = [this](const db::FirebirdConfig& cfg) -> db::DbResult<db::DbPool> {
    rec.built = cfg;
    return std::unexpected(db::DbError::pool("parado pelo teste"));
  };
  dirs.set("QUINTAVELOR_DB_FILE", "   ");
  dirs.unset("QUINTAVELOR_DB_HOST");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.value_or("(unset)"));
    if (c.port)
      dirs.set("QUINTAVELOR_DB_PORT", *c.port);
    else
      dirs.unset("QUINTAVELOR_DB_PORT");
    auto pool = db::create_pool(rec.steps);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), "Não foi possível conectar ao banco de dados em 127.0.0.1:" + std::to_string(c.expected) +
                                ": parado pelo teste.");
    ASSERT_TRUE(rec.built);
    EXPECT_EQ(rec.built->port, c.expected);
  }
  const auto& cfg = *rec.built;
  EXPECT_EQ(cfg.database, (dirs.root() / "db" / "Quintavelor.FDB").string());
  EXPECT_EQ(cfg.host, "127.0.0.1");
  EXPECT_EQ(cfg.user, test::server().user);
  EXPECT_EQ(cfg.client_library, test::server().fbclient);
  EXPECT_EQ(cfg.pool_size, 5u);
  EXPECT_EQ(cfg.checkout_timeout, 15s);
  EXPECT_FALSE(cfg.idle_timeout);
  EXPECT_FALSE(cfg.max_lifetime);
}

TEST_F(OpenDatabaseTest, EarlyFailuresStopBeforeThePool) {
  struct Case {
    const char* what;
    std::function<void(db::OpenDatabaseSteps&)> change;
    std::string text;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no client library",
       [](db::OpenDatabaseSteps& s) { s.find_client = [] { return std::optional<std::filesystem::path>(); }; },
       "Biblioteca do cliente Firebird (libfbclient.so) não encontrada.",
       {}},
      // The real loader, with nothing configured in this test's data folders:
      // its own text.
      {"no application credentials",
       [](db::OpenDatabaseSteps& s) { s.load_credentials = db::system_open_database_steps().load_credentials; },
       db::load_db_credentials(db::CredentialKind::App).error(),
       {"client", "provision"}},
      {"port 0", [this](db::OpenDatabaseSteps&) { dirs.set("QUINTAVELOR_DB_PORT", "0"); },
       "Não foi possível conectar ao banco de dados em " + db::database_host() +
           ":0: configuração inválida: a porta Firebird deve ser maior que zero.",
       {"client", "provision", "credentials", "grant", "build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedSteps local;
    c.change(local.steps);
    auto pool = db::create_pool(local.steps);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), c.text);
    EXPECT_EQ(local.calls, c.calls);
  }
}

TEST_F(OpenDatabaseTest, ServerDownFailsAfterTheCheckoutTimeOut) {
  const uint16_t closed = test::closed_port();
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(closed));
  auto pool = db::create_pool(rec.steps);
  ASSERT_FALSE(pool);
  // The cause in Portuguese with the client's code, not the pool's English.
  const std::string where =
      "Banco de dados indisponível em " + db::database_host() + ":" + std::to_string(closed) + ": ";
  EXPECT_TRUE(pool.error().starts_with(where)) << pool.error();
  EXPECT_NE(pool.error().find("(código Firebird "), std::string::npos) << pool.error();
  EXPECT_EQ(pool.error().find("timed out"), std::string::npos) << pool.error();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"client", "provision", "credentials", "grant", "build"}));
}

}  // namespace

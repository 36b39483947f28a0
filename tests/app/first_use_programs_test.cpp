// Several programs meeting one new database at the same moment: each of them
// a process of its own (first_use_probe), released together. Whatever one of
// them makes, the others must find made: every start ends with its schema
// upgrade done, one first administrator, and the catalogue as one program
// alone makes it; no reply carries the engine's words.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/schema_probe.hpp"
#include "db/schema_runner.hpp"
#include "db/schema_test_support.hpp"
#include "support/test_db.hpp"

namespace qv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One probe process; ended by its pid when the test is done with it.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      std::vector<char*> argv{const_cast<char*>(QV_FIRST_USE_PROBE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QV_FIRST_USE_PROBE, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Probe() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The next line it prints; empty when it ended or never said it (the
  // deadline only stops a test whose probe hangs).
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void go() { EXPECT_EQ(::write(in_, "g", 1), 1); }

  json result() {
    const std::string l = line();
    auto j = json::parse(l, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "the probe answered: " << l;
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return j.is_object() ? j : json::object();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// All of them attached and waiting, then released at once.
std::vector<json> run_together(const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (const auto& args : runs) probes.push_back(std::make_unique<Probe>(args));
  for (auto& p : probes) EXPECT_EQ(p->line(), "ready");
  for (auto& p : probes) p->go();
  std::vector<json> out;
  for (auto& p : probes) out.push_back(p->result());
  return out;
}

// What no reply may carry: the engine's or the tools' own words.
bool engine_text(std::string_view text) {
  for (std::string_view marker : {"SQLSTATE", "Statement failed", "isql", "already exists", "unsuccessful metadata",
                                  "sql error", "deadlock", "lock conflict", "update conflicts", "fallback"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

db::FirebirdConfig admin_config(const TestDatabase& tdb) { return tdb.config(1); }

// The catalogue without the names the server makes up for unnamed keys and
// constraints, which differ from one database to the next.
std::vector<std::string> named_catalogue(const TestDatabase& tdb) {
  auto pool = db::build_pool(admin_config(tdb));
  EXPECT_TRUE(pool);
  if (!pool) return {};
  auto all = catalogue_snapshot(*pool);
  std::erase_if(all, [](const std::string& e) {
    return e.find("RDB$") != std::string::npos || e.find("INTEG_") != std::string::npos;
  });
  return all;
}

int64_t count(TestDatabase& tdb, const std::string& sql) {
  auto r = tdb.admin().query(sql);
  EXPECT_TRUE(r) << sql;
  return r && !r->empty() ? std::get<int64_t>(r->front().front().value) : -1;
}

TEST(ProgramsAtOnce, ThreeStartsOnOneNewDatabaseUpgradeItOnceAndMakeOneFirstAdministrator) {
  TestDatabase alone;
  const json single = run_together({{alone.path(), "start", "Dona"}})[0];
  ASSERT_TRUE(single["migrations"].contains("ok")) << single.dump();
  const auto expected = named_catalogue(alone);
  ASSERT_FALSE(expected.empty());

  TestDatabase shared;
  const auto replies =
      run_together({{shared.path(), "start", "Dona 1"}, {shared.path(), "start", "Dona 2"}, {shared.path(), "start", "Dona 3"}});
  int first_admins = 0;
  for (const auto& r : replies) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["migrations"].contains("ok"));
    EXPECT_EQ(r["migrations"].value("ok", json::object()).value("currentVersion", 0), 35);
    const auto& access = r["firstAccess"];
    if (access.contains("ok")) {
      EXPECT_EQ(access["ok"], (json{{"success", true}}));
      ++first_admins;
    } else {
      EXPECT_EQ(access.value("err", ""), "Administrador inicial já configurado.");
    }
    EXPECT_FALSE(engine_text(r.dump()));
  }
  EXPECT_EQ(first_admins, 1);
  EXPECT_EQ(count(shared, "SELECT COUNT(*) FROM USUARIOS"), 1);
  EXPECT_EQ(count(shared, "SELECT COUNT(*) FROM SCHEMA_INFO"), 1);
  EXPECT_EQ(named_catalogue(shared), expected);
}

TEST(ProgramsAtOnce, ThreeProgramsMakeTheLazyModulesOfOneDatabaseAtOnce) {
  // The database layer's own steps only: every module's tables are left to
  // the first call that needs them.
  TestDatabase shared;
  {
    auto pool = db::build_pool(shared.config(2));
    ASSERT_TRUE(pool) << db::db_error_message(pool.error());
    app::register_module_schema_functions();
    db::SchemaRegistry registry = db::process_schema_registry();
    for (auto name : db::kSchemaFunctionNames)
      if (name != "ensure_estoque_v33" && name != "ensure_schema_v35" && name != "ensure_os_config_permission")
        registry.add(name, [](const db::DbPool&) -> std::expected<void, std::string> { return {}; });
    db::ToolEnv no_tools = owner_out_of_reach();
    auto migrated = db::run_migrations(*pool, {&registry, &no_tools});
    ASSERT_TRUE(migrated) << migrated.error();
  }
  const auto before = named_catalogue(shared);
  const auto replies =
      run_together({{shared.path(), "calls"}, {shared.path(), "calls"}, {shared.path(), "calls"}});
  for (const auto& r : replies) {
    SCOPED_TRACE(r.dump());
    for (const char* channel : {"fiscal-list-documents", "finance-banks-list", "food-tables-list", "get-ordens-servico"})
      EXPECT_TRUE(r[channel].contains("ok")) << channel;
    EXPECT_FALSE(engine_text(r.dump()));
  }
  const auto after = named_catalogue(shared);
  EXPECT_GT(after.size(), before.size()) << "the calls made their modules' tables";
  // Each column, index and sequence once.
  EXPECT_TRUE(std::adjacent_find(after.begin(), after.end()) == after.end());
  // A later call from one more program finds nothing left to make.
  run_together({{shared.path(), "calls"}});
  EXPECT_EQ(named_catalogue(shared), after);
}

}  // namespace
}  // namespace qv::test

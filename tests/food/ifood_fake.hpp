#pragma once
// The iFood suites' shared pieces: one private database for the whole
// program, with the application password the credentials' key comes from,
// and a loopback TLS server standing in for the marketplace's API (its
// certificate from a test CA made with openssl at test time).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/router.hpp"
#include "fiscal/tls_test_server.hpp"
#include "food/food_schema.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline const json kUser = {{"id", 5}, {"nome", "Ana"}};
constexpr const char* kAppPassword = "Senha-App-Teste-42";

inline const fs::path& certs() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("qv-ifood-fake-{}", ::getpid());
    fs::create_directories(d);
    const std::string cmd = fmt::format(
        "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-teste-ca "
        ">/dev/null 2>&1 && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=ifood-falso -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -set_serial 81 -days 2 -copy_extensions copy -out server.pem >/dev/null 2>&1",
        d.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }();
  return dir;
}

inline std::string http_reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

struct FakeIfood {
  std::unique_ptr<fiscal::test::TlsTestServer> server;
  explicit FakeIfood(std::vector<std::pair<int, std::string>> replies) {
    std::vector<fiscal::test::ScriptedReply> r;
    for (auto& [s, b] : replies) r.push_back({http_reply(s, b)});
    server = std::make_unique<fiscal::test::TlsTestServer>(
        fiscal::test::TlsTestServer::Options{certs(), {}, false, std::move(r)});
    point_here();
  }
  void point_here() {
    ::setenv("QUINTAVELOR_IFOOD_CA_FILE", (certs() / "ca.pem").c_str(), 1);
    ::setenv("QUINTAVELOR_IFOOD_BASE_URL", fmt::format("https://127.0.0.1:{}", server->port()).c_str(), 1);
  }
  // Each request answered by `answer` from its text (status and body).
  using Answer = std::function<std::pair<int, std::string>(const std::string& request)>;
  explicit FakeIfood(Answer answer) {
    fiscal::test::TlsTestServer::Options o{certs(), {}, false, {}};
    o.respond = [answer = std::move(answer)](const std::string& request) {
      auto [status, body] = answer(request);
      return fiscal::test::ScriptedReply{http_reply(status, body)};
    };
    server = std::make_unique<fiscal::test::TlsTestServer>(std::move(o));
    point_here();
  }
  ~FakeIfood() {
    server->stop();
    ::unsetenv("QUINTAVELOR_IFOOD_BASE_URL");
  }
  // Every request seen so far.
  std::vector<std::string> all() {
    std::vector<std::string> out;
    for (auto& s : server->seen())
      if (s.handshake_ok) out.push_back(s.request);
    return out;
  }
  std::vector<std::string> requests(size_t count) {
    std::vector<std::string> out;
    for (auto& s : server->seen_after(count))
      if (s.handshake_ok) out.push_back(s.request);
    return out;
  }
};

class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    if (tdb) return;
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 4));
    // The key's source: the application's database password, as every
    // installation holds it outside the database.
    ::setenv("QUINTAVELOR_DB_USER", "QV_APP_TESTE", 1);
    ::setenv("QUINTAVELOR_DB_PASSWORD", kAppPassword, 1);
  }
  // For a test that ended the pool's attachments: each would otherwise fail
  // its next call once, in whichever test comes next.
  void renew_pool() {
    auto p = db::build_pool(tdb->config(4));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = std::make_unique<db::DbPool>(*p);
  }
  void TearDown() override {
    pool.reset();
    tdb.reset();
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / fmt::format("qv-ifood-fake-{}", ::getpid()), ec);
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

inline SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

}  // namespace qv::food

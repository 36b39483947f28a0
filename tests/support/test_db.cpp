#include "test_db.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <chrono>

#include <gtest/gtest.h>

#include "db/fb_locator.hpp"
#include "db/owner_ddl.hpp"
#include "db/schema_guards.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_runner.hpp"

namespace qv::test {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "[test] %s\n", msg.c_str());
  std::abort();
}

// A database left behind names the test that made it.
std::string current_test_tag() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "";
  std::string tag = std::string("_") + info->test_suite_name() + "." + info->name();
  for (char& ch : tag)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.')) ch = '_';
  return tag.substr(0, 80);
}

}  // namespace

const ServerInfo& server() {
  static const ServerInfo info = [] {
    ServerInfo s;
    s.host = env_or("QV_TEST_FB_HOST", "127.0.0.1");
    s.port = static_cast<uint16_t>(std::stoi(env_or("QV_TEST_FB_PORT", "3050")));
    s.user = env_or("QV_TEST_FB_USER", "SYSDBA");
    s.password = env_or("QV_TEST_FB_PASSWORD", "");
    s.db_dir = env_or("QV_TEST_DB_DIR", "");
    if (s.password.empty() || s.db_dir.empty())
      die("QV_TEST_FB_PASSWORD e QV_TEST_DB_DIR não definidos: rode os testes por scripts/test");
    auto lib = db::find_fbclient();
    if (!lib) die("libfbclient não encontrada");
    s.fbclient = *lib;
    return s;
  }();
  return info;
}

std::shared_ptr<const db::FbClient> client() {
  static auto c = [] {
    auto r = db::load_fb_client(server().fbclient);
    if (!r) die(r.error().text());
    return *r;
  }();
  return c;
}

TestDatabase::TestDatabase() {
  static std::atomic<int> seq{0};
  path_ = server().db_dir + "/t" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + current_test_tag() + ".fdb";
  auto c = db::Connection::create_database(client(), params());
  if (!c) die("falha ao criar o banco de teste " + path_ + ": " + c.error().text());
  admin_ = std::move(*c);
}

TestDatabase::~TestDatabase() {
  if (!admin_) return;
  // Attachments still open (a pool kept by a test) would keep the file busy,
  // and a killed one is torn down by the server a moment later: under load
  // the drop can meet it still there, so it is tried again for a while.
  std::string last_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    for (auto id : user_attachments()) kill_attachment(id);
    auto r = admin_->drop_database();
    if (r) {
      remove_if_left();
      return;
    }
    last_error = r.error().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::fprintf(stderr, "[test] falha ao remover %s: %s\n", path_.c_str(), last_error.c_str());
}

// A drop that meets an attachment the server is still tearing down (one a
// test killed) reports success yet leaves the file; the server no longer has
// it open, so the test folder is tidied here.
void TestDatabase::remove_if_left() const {
  for (int i = 0; i < 10 && std::filesystem::exists(path_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::error_code ec;
  if (std::filesystem::remove(path_, ec) || !ec) return;
  std::fprintf(stderr, "[test] o arquivo %s ficou após a remoção do banco: %s\n", path_.c_str(), ec.message().c_str());
}

db::ConnectParams TestDatabase::params() const {
  const auto& s = server();
  return db::ConnectParams{.host = s.host, .port = s.port, .database = path_, .user = s.user, .password = s.password};
}

db::FirebirdConfig TestDatabase::config(uint32_t pool_size) const {
  const auto& s = server();
  return db::FirebirdConfig{.host = s.host,
                            .database = path_,
                            .user = s.user,
                            .password = s.password,
                            .client_library = s.fbclient,
                            .port = s.port,
                            .pool_size = pool_size};
}

std::unique_ptr<db::Connection> TestDatabase::connect() const {
  auto c = db::Connection::open(client(), params());
  if (!c) die("falha ao conectar ao banco de teste: " + c.error().text());
  return std::move(*c);
}

db::Connection& TestDatabase::admin() { return *admin_; }

void TestDatabase::reattach_admin() {
  auto c = db::Connection::open(client(), params());
  if (!c) die("falha ao reabrir o banco de teste " + path_ + ": " + c.error().text());
  admin_ = std::move(*c);
}

void TestDatabase::kill_attachment(int64_t id) {
  db::Param p[] = {id};
  auto r = admin_->exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?", p);
  if (!r) die("falha ao encerrar a conexão " + std::to_string(id) + ": " + r.error().text());
}

std::vector<int64_t> TestDatabase::user_attachments() {
  auto rows = admin_->query(
      "SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND "
      "MON$ATTACHMENT_ID <> CURRENT_CONNECTION ORDER BY MON$ATTACHMENT_ID");
  if (!rows) die("falha ao ler MON$ATTACHMENTS: " + rows.error().text());
  std::vector<int64_t> ids;
  for (auto& r : *rows) ids.push_back(std::get<int64_t>(r.at(0).value));
  return ids;
}

void TestDatabase::exec(const std::string& sql) {
  auto r = admin_->exec(sql);
  if (!r) die("falha em '" + sql + "': " + r.error().text());
}

namespace {

// A socket bound to a port of the loopback the kernel picks; never listening.
int bound_loopback_socket(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace

uint16_t closed_port() {
  // The socket stays bound, never listening, for the life of the process:
  // closed, its port would go back to the pool another test's listener binds
  // from, and a client meant to be refused would talk to that listener.
  uint16_t port = 0;
  (void)bound_loopback_socket(port);
  return port;  // connections to it are refused
}

uint16_t free_port() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

db::ClientResult<void> exec_user_management(db::Connection& admin, const std::string& sql) {
  for (int attempt = 1;; ++attempt) {
    auto r = admin.exec(sql);
    if (r || attempt == 20 || r.error().sqlstate != "40001") return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
}

std::expected<void, std::string> migrate_with_registered_steps(const db::DbPool& pool) {
  // One test process may migrate several databases: the steps' "already
  // ensured" flags speak of the one before, not of this one.
  db::reset_all_schema_checks();
  db::SchemaRegistry registry = db::process_schema_registry();
  for (auto name : db::kSchemaFunctionNames)
    if (!registry.contains(name))
      registry.add(name, [](const db::DbPool&) -> std::expected<void, std::string> { return {}; });
  db::ToolEnv no_tools;
  no_tools.find_tool = [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
  auto r = db::run_migrations(pool, {&registry, &no_tools});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qv::test

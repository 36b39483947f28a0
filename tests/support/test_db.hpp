#pragma once
// A private database on the Firebird server that scripts/test starts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::test {

struct ServerInfo {
  std::string host;
  uint16_t port = 3050;
  std::string user;
  std::string password;
  std::string db_dir;
  std::filesystem::path fbclient;
};

// From QV_TEST_FB_HOST/PORT/USER/PASSWORD and QV_TEST_DB_DIR; fails the
// test run loudly when they are missing (run the tests through scripts/test).
const ServerInfo& server();
std::shared_ptr<const db::FbClient> client();

// CREATE/ALTER/DROP USER on `admin`. Test programs run in parallel, and all of
// them change users in the one security database of the server: a conflict
// there (SQLSTATE 40001) is tried again, up to 20 times.
db::ClientResult<void> exec_user_management(db::Connection& admin, const std::string& sql);

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& path() const { return path_; }
  db::ConnectParams params() const;
  db::FirebirdConfig config(uint32_t pool_size = 5) const;

  // A separate administrator attachment, outside any pool.
  std::unique_ptr<db::Connection> connect() const;
  db::Connection& admin();
  // A new administrator attachment in place of one the server ended (a
  // restore shuts the database down).
  void reattach_admin();

  // Ends an attachment for real, as the server's administrator.
  void kill_attachment(int64_t id);
  // Every user attachment but the administrator's own.
  std::vector<int64_t> user_attachments();
  void exec(const std::string& sql);

 private:
  void remove_if_left() const;
  std::string path_;
  std::unique_ptr<db::Connection> admin_;
};

// Brings a test database to the last schema step: the functions already in
// the process registry run, every other one counts as done, and no owner tool
// is looked for (DDL runs on the test's own connection).
std::expected<void, std::string> migrate_with_registered_steps(const db::DbPool& pool);

// A TCP port on 127.0.0.1 with nothing listening on it, held so for the
// rest of the process: connections to it are refused.
uint16_t closed_port();
// A TCP port on 127.0.0.1 free at the time of the call, for a server the
// test starts on it.
uint16_t free_port();

}  // namespace qv::test

#pragma once
// What the owner-DDL, provisioning and schema-step tests share: the real
// Firebird tools with every run remembered, doubles of the machine's service
// manager and firewall, and a test database with its own restricted users
// (application and backup, created as SYSDBA and dropped at the end) whose
// credentials sit in protected files inside a temporary data folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/credentials.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/temp_data_dirs.hpp"
#include "platform/firewall.hpp"
#include "platform/service_control.hpp"
#include "support/test_db.hpp"

namespace qv::test {

// Users a test makes carry this prefix, so that a run that died half-way can
// be cleaned by name.
inline constexpr std::string_view kTestUserPrefix = "QVT_";

struct ToolRun {
  std::string program;  // file name: "isql-fb", "gbak", ...
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // what the run set over the inherited environment
  std::string stdin_text;
  bool succeeded = false;
  bool timed_out = false;
  std::chrono::milliseconds took{0};

  bool has_arg(std::string_view a) const;
  bool has_args(std::string_view a, std::string_view b) const;  // a followed by b
  std::string env_or(const std::string& name, const std::string& fallback = {}) const;
};

// The machine's Firebird tools, with each run written down; names put in
// `hidden` are not found.
class RecordingTools {
 public:
  db::ToolEnv env(std::chrono::milliseconds time_limit = db::kDdlTimeLimit);
  std::vector<ToolRun> runs() const;
  std::vector<ToolRun> runs_of(std::string_view program) const;
  // The runs after the first `mark` ones (mark: an earlier runs().size()).
  std::vector<ToolRun> runs_since(size_t mark) const;
  void clear();
  std::set<std::string> hidden;

 private:
  mutable std::mutex mutex_;
  std::vector<ToolRun> runs_;
};

class RecordingServices final : public platform::ServiceControl {
 public:
  void start_service() override {
    calls.push_back("start");
    if (on_start_service) on_start_service();
  }
  std::vector<std::string> calls;
  // Called by start_service after it wrote itself down (e.g. to open the port).
  std::function<void()> on_start_service;
};

class RecordingFirewall final : public platform::Firewall {
 public:
  void ensure_inbound_tcp_rule(std::string_view name, uint16_t port) override {
    rules.emplace_back(std::string(name), port);
  }
  std::vector<std::pair<std::string, uint16_t>> rules;
};

// "QVT_" + tag + "_" + 12 upper-case hex digits.
std::string test_user_name(std::string_view tag);
// 32 lower-case hex digits.
std::string test_password();

// Creates (as SYSDBA, through `admin`) or drops a Firebird user.
void create_firebird_user(db::Connection& admin, const std::string& user, const std::string& password,
                          bool backup_admin);
void drop_firebird_user(db::Connection& admin, const std::string& user);
// The same for a user that a script which failed half-way may not have made.
void drop_user_if_present(db::Connection& admin, const std::string& user);

// The statements of an SQL file of tests/fixtures (one per ";" at a line end).
std::vector<std::string> fixture_statements(const std::string& file_name);
void run_fixture(TestDatabase& db, const std::string& file_name);

// Everything an owner run needs on this machine: data folders, the
// administrator's password file, an install configuration (server), the
// database settings pointing at a fresh test database, and the two users.
class OwnerSetup {
 public:
  OwnerSetup();
  ~OwnerSetup();
  OwnerSetup(const OwnerSetup&) = delete;
  OwnerSetup& operator=(const OwnerSetup&) = delete;

  void save_app(const db::DbCredentials& c);
  void save_backup(const db::DbCredentials& c);
  void become_terminal();
  void become_server();
  // A pool working as the application user.
  db::DbPool app_pool();
  // A pool working as SYSDBA (the database's owner).
  db::DbPool admin_pool();
  // The owner of a table, from the catalogue.
  std::string table_owner(const std::string& table);

  TempDataDirs dirs;
  TestDatabase db;
  db::DbCredentials app;
  db::DbCredentials backup;
  RecordingTools tools;

 private:
  std::vector<db::DbPool> pools_;
};

}  // namespace qv::test

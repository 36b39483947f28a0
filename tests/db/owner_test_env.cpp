/*
 * Gives the owner tests a recorded view of the real Firebird tools and a database with two users
 * of its own. OwnerSetup points the settings at its temporary folders and its database, makes the
 * users and saves their credentials; its destructor ends the connections before it drops those
 * users. RecordingTools hands out a ToolEnv whose runs go to the real program and are then noted
 * as ToolRun entries in a list guarded by a mutex. Failures are reported through gtest, so a
 * helper that fails marks the test but does not by itself stop the caller.
 */
#include "db/owner_test_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "db/install_config.hpp"
#include "db/transaction.hpp"

namespace qv::test {

namespace fs = std::filesystem;

bool ToolRun::has_arg(std::string_view a) const {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

bool ToolRun::has_args(std::string_view a, std::string_view b) const {
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge number on an empty
  // list.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}

std::string ToolRun::env_or(const std::string& name, const std::string& fallback) const {
  auto it = env.find(name);
  return it == env.end() ? fallback : it->second;
}

// Both lambdas keep `this`, so the RecordingTools must outlive every ToolEnv made here.
db::ToolEnv RecordingTools::env(std::chrono::milliseconds time_limit) {
  db::ToolEnv e;
  e.time_limit = time_limit;
  e.find_tool = [this](std::string_view name) -> std::optional<fs::path> {
    // Looked up at each call, so a name added after env() still counts. It is read without mutex_,
    // so don't change `hidden` while another thread may be looking for a tool.
    if (hidden.contains(std::string(name))) return std::nullopt;
    return db::system_tools().find_tool(name);
  };
  e.run = [this](const platform::ChildCommand& command) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = platform::run_child(command);
    ToolRun r;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.program = command.program.filename().string();
    r.args = command.args;
    for (const auto& [k, v] : command.env) r.env[k] = v;
    r.stdin_text = command.stdin_text.value_or("");
    // Without an outcome both flags stay false, but the run is still written down; a test can thus
    // see an attempt that gave no result.
    r.succeeded = outcome && outcome->succeeded();
    r.timed_out = outcome && outcome->timed_out;
    // Locked only once the child has ended, so parallel runs don't wait for each other. The list
    // is therefore in order of finishing, not of starting.
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(r));
    return outcome;
  };
  return e;
}

std::vector<ToolRun> RecordingTools::runs() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock: callers can walk it while further runs are being added.
  return runs_;
}

std::vector<ToolRun> RecordingTools::runs_of(std::string_view program) const {
  std::vector<ToolRun> out;
  for (auto& r : runs())
    if (r.program == program) out.push_back(r);
  return out;
}

std::vector<ToolRun> RecordingTools::runs_since(size_t mark) const {
  auto all = runs();
  // With 5 runs, mark 2 gives the last three and mark 5 gives none. A mark taken before clear()
  // may exceed the size and also gives none.
  return mark >= all.size() ? std::vector<ToolRun>{}
                            : std::vector<ToolRun>(all.begin() + static_cast<long>(mark), all.end());
}

void RecordingTools::clear() {
  std::lock_guard lock(mutex_);
  runs_.clear();
}

std::string test_user_name(std::string_view tag) {
  auto hex = db::random_hex(6);
  std::string h = hex ? *hex : "000000000000";
  // Firebird folds unquoted names to upper case, so the name used here equals the one in the
  // catalogue. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(kTestUserPrefix) + std::string(tag) + "_" + h;
}

std::string test_password() {
  auto hex = db::random_hex(16);
  return hex ? *hex : std::string(32, '7');
}

void create_firebird_user(db::Connection& admin, const std::string& user, const std::string& password,
                          bool backup_admin) {
  // The names and passwords come from random hex digits made above, never from outside.
  std::string sql = "CREATE USER " + user + " PASSWORD '" + password + "' USING PLUGIN Srp";
  if (backup_admin) sql += " GRANT ADMIN ROLE";
  auto r = exec_user_management(admin, sql);
  ASSERT_TRUE(r) << r.error().text();
  if (backup_admin) {
    // GRANT ADMIN ROLE above covers the security database only; the role in this database needs a
    // grant of its own.
    auto g = admin.exec("GRANT RDB$ADMIN TO " + user);
    ASSERT_TRUE(g) << g.error().text();
  }
}

void drop_firebird_user(db::Connection& admin, const std::string& user) {
  if (auto r = exec_user_management(admin, "DROP USER " + user); !r)
    ADD_FAILURE() << "falha ao remover o usuário " << user << ": " << r.error().text();
}

void drop_user_if_present(db::Connection& admin, const std::string& user) {
  auto r = exec_user_management(admin, "DROP USER " + user);
  // Only this engine text is forgiven; any other refusal still fails the test.
  if (!r && r.error().message.find("record not found for user") == std::string::npos)
    ADD_FAILURE() << "falha ao remover o usuário " << user << ": " << r.error().text();
}

std::vector<std::string> fixture_statements(const std::string& file_name) {
  std::ifstream in(fs::path(QV_FIXTURES_DIR) / file_name);
  EXPECT_TRUE(in) << file_name;
  std::vector<std::string> out;
  std::string line, current;
  while (std::getline(in, line)) {
    // Only a "--" in the first column is skipped. Indented or trailing comments stay in the
    // statement.
    if (line.starts_with("--")) continue;
    current += line;
    current += '\n';
    // Blanks and the \r of a CRLF file don't hide the ";": "COMMIT;  " ends a statement, while
    // "COMMIT; -- x" does not.
    auto end = line.find_last_not_of(" \t\r");
    if (end != std::string::npos && line[end] == ';') {
      // Cuts from the ";" on, which also takes the trailing blanks and the added newline.
      current.erase(current.find_last_of(';'));
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

void run_fixture(TestDatabase& db, const std::string& file_name) {
  // On a connection of its own, closed afterwards: its prepared statements
  // would otherwise keep the fixture's tables in use.
  auto c = db.connect();
  for (const auto& s : fixture_statements(file_name)) {
    auto r = c->exec(s);
    ASSERT_TRUE(r) << s << ": " << r.error().text();
  }
}

OwnerSetup::OwnerSetup() {
  const auto& s = server();
  dirs.set("QUINTAVELOR_DB_FILE", db.path());
  dirs.set("QUINTAVELOR_DB_HOST", s.host);
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(s.port));
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
  // Reads and saves meet at the same files.
  dirs.set("QUINTAVELOR_DB_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-app.json").string());
  dirs.set("QUINTAVELOR_BACKUP_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-backup.json").string());
  auto admin_file = db::write_admin_password_file(s.password);
  // EXPECT, since gtest's ASSERT macros return from the function and can't be used in a
  // constructor.
  EXPECT_TRUE(admin_file) << admin_file.error();

  app = {test_user_name("APP"), test_password(), std::nullopt};
  // The role named here is the one create_firebird_user grants when backup_admin is true.
  backup = {test_user_name("BKP"), test_password(), std::string("RDB$ADMIN")};
  create_firebird_user(db.admin(), app.user, app.password, false);
  create_firebird_user(db.admin(), backup.user, backup.password, true);
  save_app(app);
  save_backup(backup);
}

OwnerSetup::~OwnerSetup() {
  // The order matters: our pool handles go first, then attachments still open are ended by id, and
  // only then are the users dropped. The members are destroyed after this body, so db.admin()
  // still works here.
  pools_.clear();
  for (auto id : db.user_attachments()) db.kill_attachment(id);
  drop_firebird_user(db.admin(), app.user);
  drop_firebird_user(db.admin(), backup.user);
}

void OwnerSetup::save_app(const db::DbCredentials& c) {
  auto r = db::save_db_credentials(db::CredentialKind::App, c);
  ASSERT_TRUE(r) << r.error();
}

void OwnerSetup::save_backup(const db::DbCredentials& c) {
  auto r = db::save_db_credentials(db::CredentialKind::Backup, c);
  ASSERT_TRUE(r) << r.error();
}

void OwnerSetup::become_terminal() {
  auto r = db::save_install_config({.install_role = "terminal", .server_host = "127.0.0.1"});
  ASSERT_TRUE(r) << r.error();
}

void OwnerSetup::become_server() {
  auto r = db::save_install_config({.install_role = "server", .server_host = "127.0.0.1"});
  ASSERT_TRUE(r) << r.error();
}

db::DbPool OwnerSetup::app_pool() {
  auto cfg = db.config(2);
  cfg.user = app.user;
  cfg.password = app.password;
  auto p = db::build_pool(cfg);
  EXPECT_TRUE(p) << (p ? "" : db::db_error_message(p.error()));
  // The kept handle lets the destructor let go of the pool. On failure the caller gets an empty
  // DbPool along with the recorded failure.
  if (p) pools_.push_back(*p);
  return p ? *p : db::DbPool{};
}

db::DbPool OwnerSetup::admin_pool() {
  auto p = db::build_pool(db.config(2));
  EXPECT_TRUE(p) << (p ? "" : db::db_error_message(p.error()));
  if (p) pools_.push_back(*p);
  return p ? *p : db::DbPool{};
}

std::string OwnerSetup::table_owner(const std::string& table) {
  db::Param p[] = {table};
  // The catalogue pads names with blanks, hence TRIM. The table name must be in the catalogue's
  // case, upper case for unquoted names.
  auto rows = db.admin().query("SELECT TRIM(RDB$OWNER_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?", p);
  // A failed query and an unknown table both give an empty string.
  if (!rows || rows->empty()) return {};
  return std::get<std::string>(rows->at(0).at(0).value);
}

}  // namespace qv::test

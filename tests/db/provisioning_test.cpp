/*
 * Runs provision_database against the real Firebird test server, while the services and the
 * firewall are recorders and the isql runs are recorded as they happen. The fixture points the
 * settings at a temporary folder and a database file of its own, and hands the recorders over
 * through deps. provision() collects the progress steps in reports, and a test then compares those
 * steps, the recorded scripts and the credential files with what it expects. Users live on the
 * server and outlast a database file, so TearDown reads their names back from the recorded scripts
 * and drops them. The last two tests need no server: they check the firewall rules and the
 * loopback warning from configuration alone.
 */
#include "db/provisioning.hpp"
#include "platform/service_control.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "db/install_config.hpp"
#include "db/owner_test_env.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ToolRun;

struct Report {
  unsigned percent;
  std::string message;
  // Lets EXPECT_EQ compare whole vectors of steps, so a missing, extra or reordered step fails the
  // test.
  bool operator==(const Report&) const = default;
};

// The progress steps in the order they are reported; the texts are compared exactly. 22, 35 and 50
// come in each run on a server machine that gets as far as the database check. 56 is added when
// the database file is missing, and 62 when credentials have to be made.
const Report k22{22, "Verificando regras de rede e firewall..."};
const Report k35{35, "Iniciando servidor de banco de dados Firebird..."};
const Report k50{50, "Verificando base de dados e credenciais..."};
const Report k56{56, "Criando base de dados inicial Quintavelor..."};
const Report k62{62, "Configurando credenciais seguras do banco..."};

// A listening socket on a free loopback port: what the server looks like
// once it is up.
class FakeServerPort {
 public:
  // Binds without listening: the port is reserved for this object, but a connection to it is
  // refused until listen() is called. That gives a test a port that is known to be down and can be
  // brought up on demand.
  FakeServerPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero from the initialiser, which asks the kernel for a free port; getsockname
    // below reads back which one it chose.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeServerPort() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // No accept is needed afterwards: the kernel completes connections into the backlog, which is
  // enough for a check that only connects.
  bool listen() { return ::listen(fd_, 4) == 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new fixture object, so the counter has to be static to go on counting. With
    // process 4120 the third test uses prov4120_2.fdb, and the process number keeps parallel runs
    // on the same server apart.
    static int seq = 0;
    const auto& s = test::server();
    file = s.db_dir + "/prov" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + ".fdb";
    use_file(file);
    dirs.set("QUINTAVELOR_DB_PORT", std::to_string(s.port));
    dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
    dirs.set("QUINTAVELOR_DB_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-app.json").string());
    dirs.set("QUINTAVELOR_BACKUP_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-backup.json").string());
    auto admin = write_admin_password_file(s.password);
    ASSERT_TRUE(admin) << admin.error();
    // deps keeps plain pointers to these members, so a test can change a recorder after SetUp and
    // the next provision() sees it.
    deps.services = &services;
    deps.firewall = &firewall;
    deps.firewall_once = &firewall_once;
    deps.start_pairing_listener = [this] { ++listener_starts; };
    // Has to come before the wrapper below, whose capture copies this run function. Capturing it
    // by reference would make the wrapper call itself.
    deps.tools = tools.env();
    // The users a script is about to make are written down first: a run that
    // dies before its TearDown leaves their names in its data folder.
    deps.tools.run = [this, record = deps.tools.run](const platform::ChildCommand& command) {
      // Appends, since one test may run several scripts, and writes before the script is handed
      // on, so the names are on disk even if the run never returns.
      if (command.stdin_text)
        for (const auto& u : created_users(*command.stdin_text))
          std::ofstream(dirs.root() / "provisioned-users.txt", std::ios::app) << u << "\n";
      return record(command);
    };
  }

  // Takes the word after each CREATE OR ALTER USER, up to the next space: "CREATE OR ALTER USER
  // QVLAPP_0123456789ABCDEF PASSWORD ..." gives QVLAPP_0123456789ABCDEF. The set folds repeats, as
  // when a script ran again after a conflict.
  static std::set<std::string> created_users(const std::string& script) {
    static const std::regex created(R"(CREATE OR ALTER USER (\S+) )");
    std::set<std::string> users;
    for (std::sregex_iterator it(script.begin(), script.end(), created), end; it != end; ++it) users.insert((*it)[1]);
    return users;
  }

  void TearDown() override {
    // Every user that a script here created, and every database file, goes.
    std::set<std::string> users;
    // Starts with the current file, because the script that creates a database has no target among
    // its arguments and would not be found by the loop below.
    std::set<std::string> files = {file};
    for (const auto& r : tools.runs_of("isql-fb")) {
      users.merge(created_users(r.stdin_text));
      if (!r.args.empty() && r.args.back().starts_with("127.0.0.1/"))
        files.insert(r.args.back().substr(r.args.back().find(':') + 1));
    }
    for (const auto& f : files) {
      std::error_code ec;
      // Passes over files that were never created. The error_code form does not throw, so one
      // unreadable path cannot stop the cleanup.
      if (!fs::is_regular_file(f, ec)) continue;
      auto c = Connection::open(test::client(), admin_params(f));
      ASSERT_TRUE(c) << c.error().text();
      for (const auto& u : users) test::drop_user_if_present(**c, u);
      // The users belong to the server and not to this file, so dropping them through the first
      // database is enough. Emptying the set also tells the code after the loop that no scratch
      // database is needed.
      users.clear();
      auto d = (*c)->drop_database();
      EXPECT_TRUE(d) << d.error().text();
    }
    if (!users.empty()) {
      // Scripts that failed may still have made some of their users.
      test::TestDatabase scratch;
      for (const auto& u : users) test::drop_user_if_present(scratch.admin(), u);
    }
  }

  void use_file(const std::string& f) {
    file = f;
    dirs.set("QUINTAVELOR_DB_FILE", f);
  }

  ConnectParams admin_params(const std::string& f) const {
    const auto& s = test::server();
    return {.host = s.host, .port = s.port, .database = f, .user = s.user, .password = s.password};
  }

  // Clears the steps first, so reports describes the latest run alone. The message is copied into
  // a string because the view need not outlive the callback.
  TextResult<> provision() {
    reports.clear();
    return provision_database([this](uint8_t p, std::string_view m) { reports.push_back({p, std::string(m)}); }, deps);
  }

  // On failure it records the reason and returns null, so callers assert the pointer before using
  // it.
  std::unique_ptr<Connection> admin_connection() {
    auto c = Connection::open(test::client(), admin_params(file));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // Tries a real login to the current file with this name and password. The role in the
  // credentials is not passed on.
  bool can_attach(const DbCredentials& who) {
    auto p = admin_params(file);
    p.user = who.user;
    p.password = who.password;
    return Connection::open(test::client(), p).has_value();
  }

  // mark is the number of runs counted earlier, so a test can look at the scripts of its second
  // provisioning alone. The text search leaves out the CREATE DATABASE script.
  std::vector<ToolRun> user_scripts(size_t mark = 0) {
    std::vector<ToolRun> out;
    for (auto& r : tools.runs_since(mark))
      if (r.stdin_text.find("CREATE OR ALTER USER") != std::string::npos) out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order: deps, which points at the recorders and the guard,
  // goes before them, and the temporary folders go last.
  test::TempDataDirs dirs;
  std::string file;
  test::RecordingTools tools;
  test::RecordingServices services;
  test::RecordingFirewall firewall;
  // A guard per fixture, so each test starts with the firewall rules not yet made, while two
  // provision() calls inside one test share it.
  RunOnce firewall_once;
  int listener_starts = 0;
  ProvisionDeps deps;
  std::vector<Report> reports;
};

// Says why when it fails: a provisioning that fails only on a loaded machine
// is otherwise a bare "false".
#define ASSERT_PROVISIONED()                        \
  do {                                              \
    auto provisioned = provision();                 \
    ASSERT_TRUE(provisioned) << provisioned.error(); \
  } while (0)

// The run has to succeed and still do nothing: the role is looked at before the first progress
// step, so even reports stays empty.
TEST_F(ProvisionTest, ATerminalIsLeftAlone) {
  ASSERT_TRUE(save_install_config({.install_role = "terminal", .server_host = "192.168.0.10"}));
  ASSERT_PROVISIONED();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(firewall.rules.empty());
  EXPECT_TRUE(services.calls.empty());
  EXPECT_EQ(listener_starts, 0);
  EXPECT_TRUE(tools.runs().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProvisionTest, FirstRunCreatesTheDatabaseAndTheRestrictedUsers) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_PROVISIONED();
  RecordProperty(
      "provision_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50, k56, k62}));
  // The first rule takes its port from QUINTAVELOR_DB_PORT, which SetUp fills from the test
  // server, so these values need a server on 3050. The other two ports are fixed.
  EXPECT_EQ(firewall.rules,
            (std::vector<std::pair<std::string, uint16_t>>{{"Quintavelor Firebird TCP 3050", 3050},
                                                           {"Quintavelor Pairing TCP 3051", 3051},
                                                           {"Quintavelor Fiscal Proxy TCP 3052", 3052}}));
  EXPECT_TRUE(services.calls.empty());  // the server answered
  EXPECT_EQ(listener_starts, 1);

  auto admin = admin_connection();
  ASSERT_TRUE(admin);
  // RDB$DATABASE and MON$DATABASE hold one row each, so the cross join gives one row. TRIM is
  // needed because catalogue names are padded with spaces.
  auto db = admin->query(
      "SELECT m.MON$PAGE_SIZE, TRIM(r.RDB$CHARACTER_SET_NAME) FROM MON$DATABASE m CROSS JOIN RDB$DATABASE r");
  ASSERT_TRUE(db);
  EXPECT_EQ(std::get<int64_t>(db->at(0).at(0).value), 16384);
  EXPECT_EQ(std::get<std::string>(db->at(0).at(1).value), "UTF8");

  auto app = load_db_credentials(CredentialKind::App);
  auto backup = load_db_credentials(CredentialKind::Backup);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(backup) << backup.error();
  // Seven characters of prefix and sixteen hex digits make 23, which fits Firebird's older limit
  // of 31 characters for a name. The 48 hex digits of a password stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(app->user, std::regex("QVLAPP_[0-9A-F]{16}"))) << app->user;
  EXPECT_TRUE(std::regex_match(backup->user, std::regex("QVLBKP_[0-9A-F]{16}"))) << backup->user;
  EXPECT_TRUE(std::regex_match(app->password, std::regex("[0-9a-f]{48}")));
  EXPECT_TRUE(std::regex_match(backup->password, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(app->password, backup->password);
  EXPECT_FALSE(app->role);
  EXPECT_EQ(backup->role, "RDB$ADMIN");
  // Both credential files are kept twice, in the machine folder and in the user folder; a test
  // that wants them gone has to remove both copies.
  for (auto dir : {dirs.machine_dir(), dirs.user_dir()})
    for (auto name : {"firebird-app.json", "firebird-backup.json"})
      EXPECT_TRUE(fs::is_regular_file(dir / name)) << dir / name;

  // Both users exist; the backup user administers users and holds RDB$ADMIN in the database.
  Param names[] = {app->user, backup->user};
  // Sorting by name makes the row order known: QVLAPP_ comes before QVLBKP_, so row 0 is the
  // application user, without the admin flag, and row 1 the backup user, with it.
  auto sec = admin->query(
      "SELECT TRIM(SEC$USER_NAME), SEC$ADMIN FROM SEC$USERS WHERE SEC$USER_NAME IN (?, ?) ORDER BY 1", names);
  ASSERT_TRUE(sec);
  ASSERT_EQ(sec->size(), 2u);
  EXPECT_EQ(std::get<std::string>(sec->at(0).at(0).value), app->user);
  EXPECT_EQ(std::get<bool>(sec->at(0).at(1).value), false);
  EXPECT_EQ(std::get<bool>(sec->at(1).at(1).value), true);
  Param who[] = {backup->user};
  // Firebird records membership of a role as a privilege whose relation name is the role, so one
  // row here means RDB$ADMIN was granted once in this database.
  auto role = admin->query(
      "SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE TRIM(RDB$RELATION_NAME) = 'RDB$ADMIN' AND TRIM(RDB$USER) = ?",
      who);
  ASSERT_TRUE(role);
  EXPECT_EQ(std::get<int64_t>(role->at(0).at(0).value), 1);
  EXPECT_TRUE(can_attach(*app));
  EXPECT_TRUE(can_attach(*backup));

  // The user script ran as SYSDBA (again only after a conflict in the shared
  // security database), its password only in the environment.
  auto scripts = user_scripts();
  ASSERT_GE(scripts.size(), 1u);
  EXPECT_TRUE(scripts.back().succeeded);
  for (const auto& s : scripts) {
    EXPECT_EQ(s.env_or("ISC_USER"), "SYSDBA");
    // With BAIL on, isql stops at the first failing statement instead of carrying on with the rest
    // of the script.
    EXPECT_TRUE(s.stdin_text.starts_with("SET BAIL ON;\n"));
  }
  for (const auto& r : tools.runs())
    for (const auto& a : r.args) EXPECT_EQ(a.find(test::server().password), std::string::npos);
}

TEST_F(ProvisionTest, ASecondRunFindsEverythingAndStartsNoIsql) {
  ASSERT_PROVISIONED();
  auto app = load_db_credentials(CredentialKind::App);
  const size_t mark = tools.runs().size();
  // Both runs share firewall_once, so after this clear a rule in the list could only come from the
  // second run.
  firewall.rules.clear();

  ASSERT_PROVISIONED();
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50}));
  EXPECT_TRUE(tools.runs_since(mark).empty());
  EXPECT_TRUE(firewall.rules.empty());  // once per process
  EXPECT_EQ(load_db_credentials(CredentialKind::App), app);
}

TEST_F(ProvisionTest, OnlyTheApplicationCredentialsMissingMakesANewApplicationUser) {
  ASSERT_PROVISIONED();
  auto old_app = *load_db_credentials(CredentialKind::App);
  auto backup = *load_db_credentials(CredentialKind::Backup);
  // Both copies go, so that neither can supply the old application user.
  fs::remove(dirs.machine_dir() / "firebird-app.json");
  fs::remove(dirs.user_dir() / "firebird-app.json");
  const size_t mark = tools.runs().size();

  ASSERT_PROVISIONED();
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50, k62}));  // the file is there: no CREATE DATABASE
  auto new_app = load_db_credentials(CredentialKind::App);
  ASSERT_TRUE(new_app);
  EXPECT_NE(new_app->user, old_app.user);
  EXPECT_TRUE(can_attach(*new_app));

  // The backup user is altered with its own password again and stays as it was.
  auto scripts = user_scripts(mark);
  ASSERT_GE(scripts.size(), 1u);
  EXPECT_EQ(tools.runs_since(mark).size(), scripts.size());  // nothing but the user script
  // The script names both users though one is new. CREATE OR ALTER with the stored password leaves
  // the backup login working, which the checks below confirm.
  EXPECT_NE(scripts[0].stdin_text.find("CREATE OR ALTER USER " + backup.user + " PASSWORD '" + backup.password + "'"),
            std::string::npos);
  EXPECT_EQ(load_db_credentials(CredentialKind::Backup), backup);
  EXPECT_TRUE(can_attach(backup));
}

// Inside the SQL literal prov_d'agua_4120.fdb has to be written prov_d''agua_4120.fdb, or the
// quote would end the string early. As an isql argument the path is not SQL and goes unchanged;
// doubling it there would name another file.
TEST_F(ProvisionTest, AnApostropheInTheFileNameIsDoubledInsideCreateDatabaseOnly) {
  use_file(test::server().db_dir + "/prov_d'agua_" + std::to_string(::getpid()) + ".fdb");
  ASSERT_PROVISIONED();
  EXPECT_TRUE(fs::is_regular_file(file));

  auto runs = tools.runs_of("isql-fb");
  ASSERT_GE(runs.size(), 2u);  // the user script may have met a conflict and run again
  std::string doubled = file;
  // Doubles the first apostrophe in the whole path, so the server's folder must not contain one
  // itself.
  doubled.replace(doubled.find('\''), 1, "''");
  const std::string port = std::to_string(test::server().port);
  // The creating run gets no database argument, because the file does not exist yet; the script
  // names it.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-q"}));
  EXPECT_TRUE(runs[0].stdin_text.starts_with("CREATE DATABASE '127.0.0.1/" + port + ":" + doubled +
                                             "' USER 'SYSDBA' PASSWORD '"))
      << "CREATE DATABASE sem o apóstrofo dobrado";
  EXPECT_TRUE(runs[0].stdin_text.ends_with("' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8;\nCOMMIT;\nQUIT;\n"));
  EXPECT_EQ(runs.back().args, (std::vector<std::string>{"-q", "127.0.0.1/" + port + ":" + file}));
  EXPECT_TRUE(load_db_credentials(CredentialKind::App));
}

// The tool is looked for after step 50 and before 56, so the run fails with neither a database nor
// credentials left behind.
TEST_F(ProvisionTest, WithoutIsqlNothingIsCreated) {
  tools.hidden = {"isql-fb"};
  auto r = provision();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Utilitário isql-fb do Firebird não encontrado para provisionar o banco de dados.");
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dirs.machine_dir() / "firebird-app.json"));
}

// Processes named "firebird" on this machine, by pid.
std::set<std::string> firebird_processes() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    // Entries of /proc that are not all digits are not processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    // A process may end between the listing and this read; the read then fails and the process is
    // left out.
    if (std::getline(comm, name) && name == "firebird") out.insert(pid);
  }
  return out;
}

TEST_F(ProvisionTest, OnlyTheSystemServiceOfTheConfiguredPortIsStarted) {
  // The service listens on the configured port: it is asked to start, and waited for.
  FakeServerPort fake;
  const auto conf = dirs.root() / "firebird.conf";
  dirs.set("QUINTAVELOR_FIREBIRD_CONF", conf.string());
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // provision() reads it.
  std::ofstream(conf) << "RemoteServicePort = " << fake.port() << "\n";
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(fake.port()));
  tools.hidden = {"isql-fb"};  // stops right after the server step
  // Plays the service coming up: the port begins to answer only once a start has been asked for.
  // The run then still returns false, because isql-fb is hidden, not because of the server.
  services.on_start_service = [&] { (void)fake.listen(); };
  EXPECT_FALSE(provision());
  EXPECT_EQ(services.calls, (std::vector<std::string>{"start"}));
  EXPECT_TRUE(database_port_answers(fake.port()));

  // Another port configured: the service would not answer there, so nothing is started.
  services.calls.clear();
  // Bound but never listening, so nothing else can take the port and bring it up during the test.
  // The configuration file still names the first port, and that mismatch is what must prevent the
  // start.
  FakeServerPort closed;
  dirs.set("QUINTAVELOR_DB_PORT", std::to_string(closed.port()));
  EXPECT_FALSE(provision());
  EXPECT_EQ(services.calls, std::vector<std::string>{});

  // The machine's own layer with the port down: no server process appears.
  const auto before = firebird_processes();
  std::ofstream(conf) << "RemoteServicePort = " << closed.port() << "\n";
  deps.services = &platform::system_service_control();
  EXPECT_FALSE(provision());
  // Checks for new process numbers and does not compare the sets, since a server that was already
  // running may end meanwhile without harm.
  for (const auto& pid : firebird_processes())
    EXPECT_TRUE(before.contains(pid)) << "a firebird process appeared: " << pid;
  EXPECT_FALSE(database_port_answers(closed.port()));
}

TEST_F(ProvisionTest, UsersThatWereNotCreatedLeaveTheCredentialFilesAlone) {
  // An earlier backup file, and an administrator password the server refuses.
  const DbCredentials earlier{"QVT_BKP_ANTERIOR", "senha-de-um-backup-anterior", std::string("RDB$ADMIN")};
  ASSERT_TRUE(save_db_credentials(CredentialKind::Backup, earlier));
  const std::string earlier_file = test::TempDataDirs::read(dirs.machine_dir() / "firebird-backup.json");
  // Replaces the good password that SetUp wrote, so both isql scripts are refused by the server.
  ASSERT_TRUE(write_admin_password_file("nao-e-a-senha-do-sysdba"));

  auto r = provision();
  ASSERT_FALSE(r);
  // Creating the database fails first, but that does not end the run: step 62 is still reported,
  // and the error returned is that of the user script.
  EXPECT_TRUE(r.error().starts_with("Falha ao criar os usuários restritos do Firebird: ")) << r.error();
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50, k56, k62}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dirs.machine_dir() / "firebird-app.json"));
  EXPECT_EQ(test::TempDataDirs::read(dirs.machine_dir() / "firebird-backup.json"), earlier_file);
}

TEST_F(ProvisionTest, ADatabaseFileThatIsAFolderDoesNotCount) {
  // The path exists but is not a regular file, so the run must report step 56 as if there were no
  // database.
  fs::create_directory(file);
  auto r = provision();
  std::error_code ec;
  // Removed before the assertions, which may leave the test early and would then leave the folder
  // behind.
  fs::remove(file, ec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Falha ao criar os usuários restritos do Firebird: ")) << r.error();
  EXPECT_EQ(reports, (std::vector<Report>{k22, k35, k50, k56, k62}));
  EXPECT_EQ(tools.runs_of("isql-fb").size(), 2u);  // the user script fails at once: no database
  EXPECT_FALSE(fs::exists(dirs.machine_dir() / "firebird-app.json"));
}

TEST_F(ProvisionTest, NamesFromOutsideAreCheckedBeforeAnyScript) {
  // Pasted into a script unchanged, this name would close its quotes and add a statement of its
  // own. The check comes before the database is created too, so no tool runs at all.
  dirs.set("QUINTAVELOR_DB_USER", "QVT_APP'; DROP USER SYSDBA; --");
  dirs.set("QUINTAVELOR_DB_PASSWORD", "uma-senha-bem-comprida");
  auto r = provision();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nome do usuário Firebird inválido para provisionamento.");
  EXPECT_TRUE(tools.runs().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST(FirewallRules, ThreeRulesInOrderOncePerGuardAndNoneOnATerminal) {
  test::TempDataDirs dirs;
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
  test::RecordingFirewall fw;
  RunOnce once;
  ensure_firewall_rules_once(fw, once);
  // The guard is already spent, so this call adds nothing and the list stays at three.
  ensure_firewall_rules_once(fw, once);
  std::vector<std::string> names;
  for (const auto& [n, p] : fw.rules) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Quintavelor Firebird TCP 3050", "Quintavelor Pairing TCP 3051",
                                             "Quintavelor Fiscal Proxy TCP 3052"}));

  // The database rule follows the port the terminals are told to use.
  dirs.set("QUINTAVELOR_DB_PORT", "3057");
  test::RecordingFirewall moved;
  // A new guard is needed here, because the first one would suppress the rules whatever the port.
  RunOnce again;
  ensure_firewall_rules_once(moved, again);
  EXPECT_EQ(moved.rules, (std::vector<std::pair<std::string, uint16_t>>{{"Quintavelor Firebird TCP 3057", 3057},
                                                                        {"Quintavelor Pairing TCP 3051", 3051},
                                                                        {"Quintavelor Fiscal Proxy TCP 3052", 3052}}));

  ASSERT_TRUE(save_install_config({.install_role = "terminal", .server_host = "10.0.0.2"}));
  test::RecordingFirewall on_terminal;
  // Unused, so the empty list below is due to the terminal role and not to a spent guard.
  RunOnce fresh;
  ensure_firewall_rules_once(on_terminal, fresh);
  EXPECT_TRUE(on_terminal.rules.empty());
}

TEST(LoopbackOnly, TheServersBindAddressDecidesAndTheWarningNamesTheConfiguredPort) {
  // The cases fix the reading rules: blanks around key and value are dropped, # starts a comment,
  // the last assignment counts and an empty one clears the earlier value, and the key must match
  // whole. The value keeps its case, yet LocalHost still counts as loopback.
  const struct {
    const char* conf;
    std::optional<std::string> bind;
    bool loopback;
  } cases[] = {
      {"RemoteBindAddress = localhost\n", "localhost", true},
      {"#RemoteBindAddress =\n  RemoteBindAddress=LocalHost  \n", "LocalHost", true},
      {"RemoteBindAddress = 127.0.0.1 # só aqui\r\n", "127.0.0.1", true},
      {"RemoteBindAddress = ::1", "::1", true},
      {"RemoteBindAddress = localhost\nRemoteBindAddress =\n", std::nullopt, false},
      {"# RemoteBindAddress = localhost\n", std::nullopt, false},
      {"RemoteBindAddress = 0.0.0.0\n", "0.0.0.0", false},
      {"RemoteBindAddress = 192.168.0.10\nRemoteServicePort = 3050\n", "192.168.0.10", false},
      {"RemoteBindAddressX = localhost\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  test::TempDataDirs dirs;
  dirs.set("QUINTAVELOR_INSTALL_CONFIG_FILE", (dirs.root() / "install-config.json").string());
  dirs.set("QUINTAVELOR_DB_PORT", "3057");
  const auto conf = dirs.root() / "firebird.conf";
  dirs.set("QUINTAVELOR_FIREBIRD_CONF", conf.string());
  EXPECT_EQ(loopback_only_warning(), std::nullopt);  // no file: nothing to say
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(remote_bind_address(c.conf), c.bind);
    std::ofstream(conf, std::ios::trunc) << c.conf;
    auto warning = loopback_only_warning();
    // An assertion, because the comparison below dereferences the warning and must not be reached
    // when it is missing.
    ASSERT_EQ(warning.has_value(), c.loopback);
    if (c.loopback)
      EXPECT_EQ(*warning, "O Firebird deste servidor atende só neste computador (RemoteBindAddress = " + *c.bind +
                              " em " + conf.string() +
                              "): os terminais não conseguem conectar na porta 3057. Altere RemoteBindAddress, "
                              "reinicie o Firebird e libere a porta 3057 no firewall.");
  }
  // A terminal's own Firebird is nobody's business.
  std::ofstream(conf, std::ios::trunc) << "RemoteBindAddress = localhost\n";
  ASSERT_TRUE(save_install_config({.install_role = "terminal", .server_host = "10.0.0.2"}));
  EXPECT_EQ(loopback_only_warning(), std::nullopt);
}

}  // namespace
}  // namespace qv::db

// The program on a fresh machine: every data folder empty, only the server's
// administrator password in place (as scripts/setup leaves it). The real
// program, headless, provisions its database and restricted users, upgrades
// the schema, finishes its start-up at 100 % with a pool and serves its login
// page; a second start changes nothing in the catalogue.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/credentials.hpp"
#include "db/install_config.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return {};
  }
};

// One request on a connection of its own ("Connection: close"), read to its end.
HttpReply http(uint16_t port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  HttpReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = eol + 2;
  }
  out.body = raw.substr(end + 4);
  return out;
}

// The program, started with the test's environment; stopped by its pid.
class Program {
 public:
  Program() {
    int out[2];
    if (::pipe(out) != 0) ADD_FAILURE() << "pipe";
    stderr_path_ = fs::temp_directory_path() /
                   ("qv-fresh-" + std::to_string(::getpid()) + "-" + std::to_string(++starts_) + ".err");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (FILE* err = std::fopen(stderr_path_.c_str(), "w")) ::dup2(fileno(err), STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const char* argv[] = {QV_PROGRAM, "--headless-ui=127.0.0.1:0", nullptr};
      ::execv(QV_PROGRAM, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    stop();
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove(stderr_path_, ec);
  }

  // Reads the announcements: the origin's port and the main window's address.
  bool announced(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
      const auto ready = text.find("QV_READY http://127.0.0.1:");
      const auto main = text.find("QV_WINDOW main ");
      if (ready == std::string::npos || main == std::string::npos || text.find('\n', main) == std::string::npos)
        continue;
      port = static_cast<uint16_t>(std::stoi(text.substr(ready + 26)));
      const auto url = text.substr(main + 15, text.find('\n', main) - main - 15);
      main_window = url.substr(url.find('/', 7));
      return true;
    }
    return false;
  }

  std::expected<json, std::string> ipc(const std::string& channel) {
    auto r = http(port, "POST", "/__qv/ipc", {"X-QV-IPC: 1", "Content-Type: application/json", "Cookie: " + cookie},
                  json{{"cmd", "ipc_dispatch"}, {"args", {{"channel", channel}, {"data", nullptr}}}}.dump());
    if (r.status != 200) return std::unexpected("HTTP " + std::to_string(r.status));
    auto body = json::parse(r.body, nullptr, false);
    if (body.contains("ok")) return body["ok"];
    return std::unexpected(body.value("err", r.body));
  }

  // The start-up status once it reports finished.
  json finished_startup(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = ipc("get-startup-status"); s && s->is_object()) {
        last = *s;
        if (last.value("finished", false)) return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "a partida não terminou; último estado: " << last.dump() << "\n" << error_output();
    return last;
  }

  std::string error_output() const { return test::TempDataDirs::read(stderr_path_); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint16_t port = 0;
  std::string main_window;
  std::string cookie;

 private:
  static inline int starts_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
  fs::path stderr_path_;
};

// What one start must end with, read through the test's own administrator
// connection: the catalogue, the version, the identity and the users.
struct Observed {
  // From the program's own account of its start: the statements it ran and
  // the Firebird tools (isql) it started before the login page was ready.
  int64_t statements = -1;
  int64_t tool_runs = -1;
  std::vector<std::string> login_list;
  std::vector<std::string> catalogue;
  int32_t version = 0;
  std::string database_id;
  std::string app_user, backup_user;
};

class FreshMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = test::server();
    db_file_ = s.db_dir + "/fresh" + std::to_string(::getpid()) + ".fdb";
    dirs.set("QUINTAVELOR_DB_FILE", db_file_);
    dirs.set("QUINTAVELOR_DB_HOST", s.host);
    dirs.set("QUINTAVELOR_DB_PORT", std::to_string(s.port));
    dirs.set("QUINTAVELOR_DB_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-app.json").string());
    dirs.set("QUINTAVELOR_BACKUP_CREDENTIALS_FILE", (dirs.machine_dir() / "firebird-backup.json").string());
    // All that scripts/setup leaves on a machine: the administrator's password, protected.
    auto admin = db::write_admin_password_file(s.password);
    ASSERT_TRUE(admin) << admin.error();
  }

  void TearDown() override {
    auto app = db::load_db_credentials(db::CredentialKind::App);
    auto backup = db::load_db_credentials(db::CredentialKind::Backup);
    if (!fs::exists(db_file_)) return;
    const auto& s = test::server();
    auto c = db::Connection::open(
        test::client(),
        db::ConnectParams{
            .host = s.host, .port = s.port, .database = db_file_, .user = s.user, .password = s.password});
    if (!c) {
      ADD_FAILURE() << "falha ao abrir " << db_file_ << ": " << c.error().text();
      return;
    }
    // The names were made by the provisioning and checked before they were stored.
    for (const auto& cred : {app, backup})
      if (cred)
        if (auto r = test::exec_user_management(**c, "DROP USER " + *db::checked_firebird_name(cred->user)); !r)
          ADD_FAILURE() << "falha ao remover o usuário " << cred->user << ": " << r.error().text();
    if (auto r = (*c)->drop_database(); !r)
      ADD_FAILURE() << "falha ao remover " << db_file_ << ": " << r.error().text();
  }

  // One start of the program to the end of its start-up.
  Observed start_once() {
    Program program;
    EXPECT_TRUE(program.announced(30s)) << program.error_output();
    if (!program.port) return {};
    // The main window's address hands out the session cookie and leads to the login page.
    auto window = http(program.port, "GET", program.main_window);
    EXPECT_EQ(window.status, 302);
    EXPECT_EQ(window.header("Location"), "/screens/login/login.html");
    for (const auto& [k, v] : window.headers)
      if (k == "Set-Cookie" && v.starts_with("qv_token=")) program.cookie = v.substr(0, v.find(';'));
    EXPECT_FALSE(program.cookie.empty());

    json status = program.finished_startup(100s);
    EXPECT_EQ(status["percent"], 100) << status.dump();
    EXPECT_EQ(status["error"], nullptr) << status.dump() << "\n" << program.error_output();
    EXPECT_EQ(status["message"], "Pronto! Abrindo Quintavelor...") << status.dump();

    auto login = http(program.port, "GET", "/screens/login/login.html", {"Cookie: " + program.cookie});
    EXPECT_EQ(login.status, 200);
    EXPECT_TRUE(login.header("Content-Type").starts_with("text/html")) << login.header("Content-Type");
    EXPECT_NE(login.body.find("login.js"), std::string::npos) << "the login page itself, not a fallback";
    Observed o;
    // The list the login page shows, as it asks for it.
    auto users = program.ipc("get-login-users");
    EXPECT_TRUE(users) << (users ? "" : users.error());
    if (users && users->is_array())
      for (const auto& u : *users) o.login_list.push_back(u.dump());
    const std::string err = program.error_output();
    constexpr std::string_view kCost = "[Quintavelor Startup] Partida concluída em ";
    if (auto at = err.find(kCost); at != std::string::npos) {
      const std::string line = err.substr(at, err.find('\n', at) - at);
      long long ms = 0, statements = 0, tools = 0;
      if (std::sscanf(line.c_str() + kCost.size(),
                      "%lld ms: %lld instruções SQL, %lld execuções de ferramentas do Firebird.", &ms, &statements,
                      &tools) == 3) {
        o.statements = statements;
        o.tool_runs = tools;
      }
      EXPECT_GE(o.statements, 0) << line;
    } else {
      ADD_FAILURE() << "the start-up did not say what it cost:\n" << err;
    }
    program.stop();

    auto admin = db::build_pool(admin_config());
    EXPECT_TRUE(admin) << (admin ? "" : db::db_error_message(admin.error()));
    if (!admin) return o;
    o.catalogue = test::catalogue_snapshot(*admin);
    o.version = db::schema_version(*admin).value_or(-1);
    o.database_id = test::query_text(*admin, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'");
    auto app = db::load_db_credentials(db::CredentialKind::App);
    auto backup = db::load_db_credentials(db::CredentialKind::Backup);
    EXPECT_TRUE(app && backup);
    if (app) o.app_user = app->user;
    if (backup) o.backup_user = backup->user;
    return o;
  }

  db::FirebirdConfig admin_config() const {
    const auto& s = test::server();
    return db::FirebirdConfig{.host = s.host,
                              .database = db_file_,
                              .user = s.user,
                              .password = s.password,
                              .client_library = s.fbclient,
                              .port = s.port,
                              .pool_size = 1};
  }

  test::TempDataDirs dirs;
  std::string db_file_;
};

TEST_F(FreshMachineTest, FirstStartProvisionsAndUpgradesASecondChangesNothing) {
  const Observed first = start_once();
  ASSERT_FALSE(first.catalogue.empty());

  // Provisioned: the restricted users of this machine, kept in its protected files.
  EXPECT_TRUE(first.app_user.starts_with("QVLAPP_")) << first.app_user;
  EXPECT_TRUE(first.backup_user.starts_with("QVLBKP_")) << first.backup_user;
  // Upgraded: the base tables, the runner's own steps and every registered
  // function, through to the last step.
  for (const char* prefix :
       {"USUARIOS.NOME:", "USUARIOS.PERM_OS_CONFIG:", "CONFIGURACOES.VALOR:", "VENDAS.STATUS:",
        "ORDENS_SERVICO_PAGAMENTOS.ID_OS:", "BUSINESS_OPERATIONS.REQUEST_ID:", "ESTOQUE.DESCRICAO:",
        "CLIENTES.FANTASIA:", "EMPRESA_FISCAL.MDE_ULTIMO_NSU:", "sequence GEN_OS_ROBUST", "index UX_CONTA_RECOR_COMPETENCIA",
        "FOOD_COMANDAS.VERSAO:", "index IX_FOOD_COM_STATUS"}) {
    EXPECT_TRUE(std::any_of(first.catalogue.begin(), first.catalogue.end(), [&](const std::string& e) {
      return e.starts_with(prefix);
    })) << prefix;
  }
  EXPECT_EQ(first.version, 35);
  EXPECT_EQ(first.database_id.size(), 36u) << first.database_id;

  EXPECT_GT(first.tool_runs, 0) << "the first start provisions through isql";
  // The steps run on one owner attachment: isql makes the database and its
  // users, and nothing else.
  EXPECT_LE(first.tool_runs, 2);

  const Observed second = start_once();
  // Nothing to do on an up-to-date database: no isql at all, and at most 11
  // statements until the login page has its list (one of them holds the
  // schema's lock while the upgrade looks; the list itself is one SELECT,
  // after the start-up's account).
  EXPECT_EQ(second.tool_runs, 0);
  EXPECT_GE(second.statements, 0);
  EXPECT_LE(second.statements + 1, 11);
  EXPECT_EQ(second.login_list, first.login_list);
  EXPECT_EQ(second.catalogue, first.catalogue);
  EXPECT_EQ(second.version, first.version);
  EXPECT_EQ(second.database_id, first.database_id);
  EXPECT_EQ(second.app_user, first.app_user);
  EXPECT_EQ(second.backup_user, first.backup_user);
}

}  // namespace

// Time from starting the real program (headless) to a usable login page on a
// provisioned, up-to-date database: the process is spawned, its main window
// hands out the session cookie, the start-up reports finished and the login
// page's user list answers. The first start provisions and upgrades a
// database of its own and is not counted. Also prints what each start said
// it cost (statements and Firebird tool runs).
//
//   build/bench/startup_bench build/quintavelor 10

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/credentials.hpp"
#include "db/owner_ddl.hpp"
#include "support/test_db.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Prints the step that failed and ends the whole benchmark with status 1.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what.c_str());
    std::exit(1);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A status of 0 means that no complete reply arrived.
struct Reply {
  int status = 0;
  std::string cookie;
  std::string body;
};

// Each request uses its own connection. Connection: close lets the reader take everything up to
// the end of the stream as the reply, with no need to interpret its length.
Reply http(uint16_t port, const std::string& method, const std::string& target, const std::string& cookie = {},
           const std::string& body = {}) {
  Reply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is not an error here: the empty reply reaches the caller, which sees no
  // cookie or a body that does not parse.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nX-QV-IPC: 1\r\n";
  req += "\r\n" + body;
  // send may take only part of the request, so the rest is sent again from where it stopped.
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the benchmark.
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
  // In "HTTP/1.1 200" the status takes characters 9 to 11, so at least 12 bytes are needed.
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  // Skipping the 12 characters of "Set-Cookie: " leaves "qv_token=..." up to the first semicolon
  // or line end, ready to be sent back as a Cookie header. A match after the headers is ignored.
  if (auto c = raw.find("Set-Cookie: qv_token="); c != std::string::npos && c < end)
    out.cookie = raw.substr(c + 12, raw.find_first_of(";\r", c) - c - 12);
  out.body = raw.substr(end + 4);
  return out;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Start {
  double to_login_ms = 0;
  std::string cost;  // the program's own account of its start
};

// One start to a usable login page; the program is stopped afterwards.
Start start_once(const char* program, const fs::path& err_file) {
  int out[2];
  check(::pipe(out) == 0, "pipe");
  // The clock starts before the fork, so creating the process and loading the program are part of
  // the measured time.
  const auto began = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // Opening with "w" empties the file, so it holds only the messages of the current start.
    if (FILE* err = std::fopen(err_file.c_str(), "w")) ::dup2(fileno(err), STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Port 0 lets the system choose a free port; the program announces the real one on its
    // standard output, read below.
    const char* argv[] = {program, "--headless-ui=127.0.0.1:0", nullptr};
    ::execv(program, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);

  uint16_t port = 0;
  std::string main_window, text;
  // One limit of 120 seconds covers both the announcement of the port and the end of the start-up.
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline && (port == 0 || main_window.empty())) {
    pollfd p{out[0], POLLIN, 0};
    // Waiting at most 50 ms at a time lets the loop look at the deadline even when the program
    // prints nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    auto n = ::read(out[0], buf, sizeof buf);
    // With data or an end of stream signalled, zero bytes means the program closed its output.
    check(n > 0, "o programa terminou antes de anunciar sua porta");
    // A read can end in the middle of a line, so the text accumulates and is searched again from
    // the start. The line break after the window's address shows that the address is whole.
    text.append(buf, static_cast<size_t>(n));
    const auto ready = text.find("QV_READY http://127.0.0.1:");
    const auto main = text.find("QV_WINDOW main ");
    if (ready == std::string::npos || main == std::string::npos || text.find('\n', main) == std::string::npos)
      continue;
    port = static_cast<uint16_t>(std::stoi(text.substr(ready + 26)));
    const auto url = text.substr(main + 15, text.find('\n', main) - main - 15);
    main_window = url.substr(url.find('/', 7));
  }
  check(port != 0, "o programa não anunciou sua porta");
  const std::string cookie = http(port, "GET", main_window).cookie;
  check(!cookie.empty(), "a janela principal não entregou o cookie da sessão");

  // Returns the value under "ok", or null when the connection fails, the reply is not JSON or the
  // channel reports no "ok". Parsing with exceptions off allows the start-up loop to simply ask
  // again.
  auto ipc = [&](const char* channel) {
    auto r = http(port, "POST", "/__qv/ipc", cookie,
                  json{{"cmd", "ipc_dispatch"}, {"args", {{"channel", channel}, {"data", nullptr}}}}.dump());
    auto body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("ok") ? body["ok"] : json();
  };
  Start s;
  for (;;) {
    check(Clock::now() < deadline, "a partida não terminou");
    json status = ipc("get-startup-status");
    if (status.is_object() && status.value("finished", false)) {
      // Indexing a missing key yields null, so a status without "error" counts as success.
      check(status["error"].is_null(), "a partida falhou: " + status.dump());
      break;
    }
    // The short pause bounds what the polling itself adds to the measured time.
    std::this_thread::sleep_for(2ms);
  }
  check(ipc("get-login-users").is_array(), "a lista da tela de acesso não respondeu");
  // The time is taken before the program is told to stop, so shutting down is not counted.
  s.to_login_ms = ms(Clock::now() - began);

  ::kill(pid, SIGTERM);
  // Up to 100 waits of 50 ms, about five seconds, before SIGKILL. The process is reaped here so
  // that the next start does not overlap this one.
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
    std::this_thread::sleep_for(50ms);
    if (i == 99) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::close(out[0]);
  // Read after the program has ended, when its messages are all in the file.
  const std::string err = read_file(err_file);
  if (auto at = err.find("Partida concluída"); at != std::string::npos)
    s.cost = err.substr(at, err.find('\n', at) - at);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  check(argc >= 2, "uso: startup_bench <programa> [partidas]");
  const char* program = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const auto& server = qv::test::server();

  // mkdtemp writes the final name over the X characters, so dir is built from root only
  // afterwards.
  std::string root = (fs::temp_directory_path() / "qv-startup-bench-XXXXXX").string();
  check(::mkdtemp(root.data()) != nullptr, "mkdtemp");
  const fs::path dir = root;
  // The database lives in the server's own folder, not in dir, so removing dir does not delete it;
  // drop_database at the end does.
  const std::string db_file = server.db_dir + "/startup-bench-" + std::to_string(::getpid()) + ".fdb";
  // Set before the first fork, because the program inherits this environment. It keeps the
  // settings, keys and credentials of the benchmark inside dir, apart from those of the user
  // running it.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ProgramData", (dir / "machine").string()},
           {"APPDATA", (dir / "roaming").string()},
           {"LOCALAPPDATA", (dir / "local").string()},
           {"XDG_DATA_HOME", (dir / "xdg").string()},
           {"HOME", dir.string()},
           {"QUINTAVELOR_DB_DIR", (dir / "db").string()},
           {"QUINTAVELOR_MACHINE_KEY_FILE", (dir / "machine" / "machine.key").string()},
           {"QUINTAVELOR_DB_FILE", db_file},
           {"QUINTAVELOR_DB_HOST", server.host},
           {"QUINTAVELOR_DB_PORT", std::to_string(server.port)},
           {"QUINTAVELOR_DB_CREDENTIALS_FILE", (dir / "machine" / "Quintavelor" / "firebird-app.json").string()},
           {"QUINTAVELOR_BACKUP_CREDENTIALS_FILE", (dir / "machine" / "Quintavelor" / "firebird-backup.json").string()}})
    ::setenv(name.c_str(), value.c_str(), 1);
  // Values left in the caller's shell would otherwise reach the program.
  for (const char* name : {"QUINTAVELOR_INSTALL_CONFIG_FILE", "QUINTAVELOR_DB_USER", "QUINTAVELOR_DB_PASSWORD",
                           "QUINTAVELOR_BACKUP_USER", "QUINTAVELOR_BACKUP_PASSWORD", "QUINTAVELOR_BACKUP_ROLE"})
    ::unsetenv(name);
  check(static_cast<bool>(qv::db::write_admin_password_file(server.password)), "senha do administrador");

  const fs::path err_file = dir / "program.err";
  const Start first = start_once(program, err_file);
  std::printf("primeira partida (provisiona e atualiza): %.0f ms; %s\n", first.to_login_ms, first.cost.c_str());

  std::vector<double> times;
  std::string last_cost;
  // These starts reuse the database and folders made by the first, so they find everything already
  // provisioned.
  for (int i = 0; i < runs; ++i) {
    const Start s = start_once(program, err_file);
    times.push_back(s.to_login_ms);
    last_cost = s.cost;
  }
  std::sort(times.begin(), times.end());
  // The position is rounded down: with 10 runs, p50 is the fifth time and p95 the ninth.
  auto pct = [&](double p) { return times[static_cast<size_t>(p * static_cast<double>(times.size() - 1))]; };
  std::printf("partida até a tela de acesso utilizável, %d partidas: p50 %.0f ms, p95 %.0f ms, máx %.0f ms\n", runs,
              pct(0.5), pct(0.95), times.back());
  std::printf("última partida: %s\n", last_cost.c_str());

  // The database and the users the program made.
  auto app = qv::db::load_db_credentials(qv::db::CredentialKind::App);
  // Both credentials are loaded before dir is removed, since their files are inside it.
  auto backup = qv::db::load_db_credentials(qv::db::CredentialKind::Backup);
  auto c = qv::db::Connection::open(qv::test::client(), qv::db::ConnectParams{.host = server.host,
                                                                               .port = server.port,
                                                                               .database = db_file,
                                                                               .user = server.user,
                                                                               .password = server.password});
  if (c) {
    // Firebird keeps users outside the database file, so dropping the database would leave them on
    // the server. A credential that did not load is skipped, and a name enters the SQL only after
    // checked_firebird_name accepts it.
    for (const auto& cred : {app, backup})
      if (cred)
        if (auto name = qv::db::checked_firebird_name(cred->user)) (void)qv::test::exec_user_management(**c, "DROP USER " + *name);
    (void)(*c)->drop_database();
  }
  // With an error code, a file that cannot be removed does not throw after the results are
  // printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

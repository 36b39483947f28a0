/*
 * Gives a test its own print scheduler and a place for its jobs to land. Constructing PrivateCups
 * builds a temporary folder, writes the configuration, exports CUPS_SERVER and starts cupsd; a
 * setup that fails leaves its text in failure_ instead of throwing. Queues are then added through
 * the client tools and point at a CaptureListener's port, whose thread takes one connection at a
 * time and stores its bytes as one job. The listener's mutex guards the job list and the
 * connection count, and a condition variable wakes wait_for() when a job is stored.
 */
#include "support/private_cups.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "platform/child_process.hpp"
#include "platform/machine_protect.hpp"

namespace qv::test {

namespace fs = std::filesystem;

CaptureListener::CaptureListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // sin_port stays 0, so the kernel picks a free port; getsockname() below reads back which.
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    // No thread was started and port() stays 0; -1 keeps the destructor from closing the
    // descriptor again.
    fd_ = -1;
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

CaptureListener::~CaptureListener() {
  // The thread must end before fd_ is closed, as it polls and accepts on it. Its poll timeouts of
  // 50 and 100 ms let it see the flag.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void CaptureListener::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      // Counted on arrival, while jobs_ grows at the close, so connections() can run ahead of
      // received().
      std::lock_guard g(m_);
      ++accepted_;
    }
    std::string got;
    char buf[65536];
    // Until the sender shuts its side: the socket backend then waits for us to close.
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) {
        if (stop_) break;
        continue;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      // End of stream and a read error both end the job; what came before is kept, and a
      // connection that sent nothing adds an empty entry.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    std::lock_guard g(m_);
    jobs_.push_back(std::move(got));
    cv_.notify_all();
  }
}

bool CaptureListener::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock l(m_);
  // Counts the jobs held since the last clear(), not new arrivals: with one already held, waiting
  // for the next takes a count of 2.
  return cv_.wait_for(l, limit, [&] { return jobs_.size() >= count; });
}

std::vector<std::string> CaptureListener::received() {
  std::lock_guard g(m_);
  return jobs_;
}

size_t CaptureListener::connections() {
  std::lock_guard g(m_);
  return accepted_;
}

void CaptureListener::clear() {
  std::lock_guard g(m_);
  jobs_.clear();
  accepted_ = 0;
}

PrivateCups::PrivateCups() {
  if (::geteuid() != 0) {
    failure_ = "o cupsd de teste precisa de root (rode pelo scripts/test)";
    return;
  }
  if (!fs::exists("/usr/sbin/cupsd")) {
    failure_ = "cupsd não instalado (scripts/setup instala cups)";
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "qv-cups-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    failure_ = "mkdtemp";
    return;
  }
  // Set only once the folder exists, since the destructor removes whatever dir_ names. mkdtemp()
  // makes it 0700; 0755 lets processes running as lp pass through.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  for (const char* d : {"conf/ppd", "conf/ssl", "spool/tmp", "cache", "state", "log"}) fs::create_directories(dir_ / d);
  gid_t lp = 7;
  if (group* g = ::getgrnam("lp")) lp = g->gr_gid;
  for (const char* d : {"spool", "spool/tmp", "cache", "state", "log"}) (void)::chown((dir_ / d).c_str(), 0, lp);
  ::chmod((dir_ / "spool").c_str(), 0710);
  ::chmod((dir_ / "spool/tmp").c_str(), 01770);
  socket_ = dir_ / "cups.sock";
  std::ofstream(dir_ / "conf/cups-files.conf") << "ServerRoot " << (dir_ / "conf").string() << "\n"
                                               << "RequestRoot " << (dir_ / "spool").string() << "\n"
                                               << "TempDir " << (dir_ / "spool/tmp").string() << "\n"
                                               << "CacheDir " << (dir_ / "cache").string() << "\n"
                                               << "StateDir " << (dir_ / "state").string() << "\n"
                                               << "ErrorLog " << (dir_ / "log/error_log").string() << "\n"
                                               << "AccessLog " << (dir_ / "log/access_log").string() << "\n"
                                               << "PageLog " << (dir_ / "log/page_log").string() << "\n"
                                               << "User lp\nGroup lp\nSystemGroup root\n";
  std::ofstream(dir_ / "conf/cupsd.conf") << "LogLevel info\n"
                                          << "Listen " << socket_.string() << "\n"
                                          << "Browsing No\nWebInterface No\nPreserveJobHistory Yes\n"
                                          << "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                                          // Job names are shown to whoever lists the jobs: by default the
                                          // scheduler hides them from a caller it has not recognised as
                                          // the owner, which happened now and then, and the tests read them.
                                          << "<Policy default>\n  JobPrivateValues none\n"
                                          << "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                          << "</Policy>\n";
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  if (!start()) failure_ = "o cupsd de teste não abriu o socket; veja " + (dir_ / "log/error_log").string();
}

bool PrivateCups::start() {
  platform::ChildCommand cmd;
  cmd.program = "/usr/sbin/cupsd";
  // -f keeps cupsd in the foreground, so the pid kept here stays the scheduler's own and not that
  // of a parent that forked and left.
  cmd.args = {"-f", "-c", (dir_ / "conf/cupsd.conf").string(), "-s", (dir_ / "conf/cups-files.conf").string()};
  cmd.capture_output = false;
  auto pid = platform::start_detached(cmd);
  if (!pid) return false;
  pid_ = *pid;
  for (int i = 0; i < 600; ++i) {
    if (::kill(pid_, 0) != 0) return false;  // it ended: the configuration or the socket refused it
    // The socket file can exist before requests are answered, so lpstat must confirm it; its
    // negative answer, "is not running", does not contain the text sought.
    if (fs::exists(socket_) && tool("/usr/bin/lpstat", {"-r"}).find("is running") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // pid_ stays set, so stop() can still end a scheduler that was too slow.
  return false;
}

void PrivateCups::stop() {
  // kill() with -1 would signal every process the caller may signal, so an unset pid must not get
  // past here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gone when its pid is (the launcher reaps it). A scheduler still there
  // after 20 s is killed, so that the next start never meets the old one.
  auto wait_gone = [&](int tenths) {
    for (int i = 0; i < tenths && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ::kill(pid_, 0) != 0;
  };
  if (!wait_gone(200)) {
    ::kill(pid_, SIGKILL);
    wait_gone(50);
  }
  pid_ = -1;
  std::error_code ec;
  fs::remove(socket_, ec);
}

PrivateCups::~PrivateCups() {
  stop();
  ::unsetenv("CUPS_SERVER");
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PrivateCups::tool(const std::string& program, const std::vector<std::string>& args, int* exit_code) {
  platform::ChildCommand cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = {{"CUPS_SERVER", socket_.string()}};
  cmd.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(cmd);
  // -1 stands for a failure of run_child() itself, which also returns empty text; a tool that ran
  // and failed still has its output returned.
  if (exit_code) *exit_code = r ? r->exit_code : -1;
  if (!r) return {};
  return r->out + r->err;
}

std::string PrivateCups::log(const std::string& name) const {
  return platform::read_whole_file(dir_ / "log" / name).value_or(std::string());
}

std::string PrivateCups::add_raw_queue(const std::string& name, uint16_t port, const std::string& info) {
  // -E after -p enables the queue and makes it accept jobs; placed before, it would ask for
  // encryption.
  std::vector<std::string> args = {"-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"};
  if (!info.empty()) {
    args.push_back("-D");
    args.push_back(info);
  }
  int rc = 0;
  std::string out = tool("/usr/sbin/lpadmin", args, &rc);
  return rc == 0 ? std::string() : out;
}

std::string PrivateCups::set_default(const std::string& name) {
  int rc = 0;
  std::string out = tool("/usr/sbin/lpadmin", {"-d", name}, &rc);
  return rc == 0 ? std::string() : out;
}

std::string PrivateCups::reject_jobs(const std::string& name) {
  int rc = 0;
  std::string out = tool("/usr/sbin/cupsreject", {name}, &rc);
  return rc == 0 ? std::string() : out;
}

std::string PrivateCups::queue_uri(const std::string& name) const {
  std::string host;
  // The socket's path takes the host's place in the address, so its slashes are escaped:
  // /tmp/a/cups.sock becomes %2Ftmp%2Fa%2Fcups.sock.
  for (char c : socket_.string()) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "ipp://" + host + "/printers/" + name;
}

}  // namespace qv::test

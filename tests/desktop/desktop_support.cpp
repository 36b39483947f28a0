// Xlib's own headers first: the shared header takes back some of their macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qv::test::desktop {

namespace fs = std::filesystem;

// ---- folders

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qvdesk.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- child processes

Child::Child(std::vector<std::string> argv, const Options& o) {
  // The pipe ends are close-on-exec, so a child keeps just the copies that the actions below place
  // on its low descriptors. A write end inherited by some other child would hold the pipe open,
  // and the reader would not see its end.
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (o.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (o.pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.pass_fd, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: stopping it reaches the web processes it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets stop signal the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : o.env) env_text.push_back(k + "=" + v);
  // The pointers are taken only after env_text is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (o.pipe_stdin) {
    ::close(in[0]);
    in_ = in[1];
  }
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawnp " + argv[0] + ": " + std::strerror(rc));
  }
  // The readers start at once, so a talkative child can't block on a full pipe. They end at end of
  // file, which needs the parent's copies of the write ends closed, as done above.
  readers_.emplace_back([this, fd = out[0]] { read_loop(fd, true); });
  readers_.emplace_back([this, fd = err[0]] { read_loop(fd, false); });
}

// stop comes first: the readers finish when the processes holding the write ends are gone, and
// joining earlier could wait without end.
Child::~Child() {
  stop();
  if (in_ >= 0) ::close(in_);
  for (auto& t : readers_) t.join();
}

void Child::read_loop(int fd, bool is_stdout) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard g(m_);
    if (!is_stdout) {
      err_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read may end in the middle of a line. The chunks "QV_RE" and "ADY\nQV" give the line
    // "QV_READY" and leave "QV" in out_partial_ for the next read.
    out_partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = out_partial_.find('\n')) != std::string::npos;) {
      out_lines_.push_back(out_partial_.substr(0, nl));
      out_partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<int> Child::wait_exit(ms limit) {
  // A process can be reaped once; later calls must answer from status_, since waitpid would no
  // longer know the pid.
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported the way shells do it: SIGKILL, 9, becomes 137, so it can't be
      // taken for exit code 9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::stop() {
  // After the first call pid_ is -1, so the destructor does nothing more after an explicit stop.
  // The check also matters because kill treats zero and negative numbers as groups of processes.
  if (pid_ <= 0) return;
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(3s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  // What the program started in its group (WebKit's processes) goes with it.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::optional<std::string> Child::wait_line(const std::string& prefix, ms limit, size_t* from) {
  std::unique_lock lk(m_);
  // i lives outside the condition, so a wake-up goes on from the first line not yet looked at.
  // Without from, the search starts at the first line read, so a line that came before the call is
  // found too; with it, a caller can step through repeated lines.
  size_t i = from ? *from : 0;
  const bool found = cv_.wait_for(lk, limit, [&] {
    for (; i < out_lines_.size(); ++i)
      if (out_lines_[i].starts_with(prefix)) return true;
    return false;
  });
  if (!found) return std::nullopt;
  if (from) *from = i + 1;
  return out_lines_[i];
}

int Child::count_lines(const std::string& prefix) {
  std::lock_guard g(m_);
  int n = 0;
  for (const auto& l : out_lines_) n += l.starts_with(prefix);
  return n;
}

// Needs a child started with pipe_stdin. A partial write is treated as a failure, since half a
// command must not pass for a whole one.
void Child::write_line(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child");
}

std::string Child::err_text() {
  std::lock_guard g(m_);
  return err_;
}

std::string Child::out_text() {
  std::lock_guard g(m_);
  std::string all;
  for (const auto& l : out_lines_) all += l + "\n";
  return all + out_partial_;
}

// ---- the X server

namespace {

std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env;
  // Just these variables pass to a child, so the DISPLAY or folders of the developer's session
  // can't leak into a test.
  for (const char* k : {"PATH", "LANG", "LC_ALL", "TZ"})
    if (const char* v = std::getenv(k)) env[k] = v;
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  return env;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, 0); }

std::vector<long> long_property(Display* d, ::Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1024, 0, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands out 32-bit items as an array of long, even where long has 64 bits, so reading
    // them as int32_t would go wrong. A missing property or another type gives an empty list.
    auto* v = reinterpret_cast<long*>(data);
    out.assign(v, v + count);
  }
  if (data) XFree(data);
  return out;
}

std::string string_property(Display* d, ::Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 4096, 0, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // With -displayfd, Xvfb picks a free display number itself and writes it to descriptor 3, where
  // pass_fd puts the pipe. Displays can therefore run side by side without agreeing on numbers.
  Child::Options o{.env = base_env(), .pass_fd = fds[1]};
  xvfb_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, o);
  ::close(fds[1]);
  std::string number;
  char c;
  // The parent's write end is closed by now, so if Xvfb dies the read returns 0 and the loop ends.
  // An answer of 99 and a newline makes name_ ":99".
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb não informou a tela: " + xvfb_->err_text());
  name_ = ":" + number;
  x_ = XOpenDisplay(name_.c_str());
  if (!x_) throw std::runtime_error("XOpenDisplay " + name_);
  // A window may go away between listing and reading it; that is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  auto env = base_env();
  env["DISPLAY"] = name_;
  env["HOME"] = home_.path().string();
  env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
  env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
  wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, Child::Options{.env = env});
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The window manager sets this property on the root window when it has taken over. Before that
  // nobody keeps the client list or answers close requests.
  while (long_property(x_, DefaultRootWindow(x_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("openbox não iniciou: " + wm_->err_text());
    std::this_thread::sleep_for(20ms);
  }
}

VirtualDisplay::~VirtualDisplay() {
  // The connection closes while the server still runs, because Xlib by default ends the whole
  // process on a broken connection. openbox, a client as well, goes before Xvfb.
  if (x_) XCloseDisplay(x_);
  wm_.reset();
  xvfb_.reset();
}

std::vector<::Window> VirtualDisplay::clients() {
  auto list = long_property(x_, DefaultRootWindow(x_), "_NET_CLIENT_LIST", XA_WINDOW);
  return {list.begin(), list.end()};
}

WindowInfo VirtualDisplay::info(::Window w) {
  WindowInfo i;
  i.id = w;
  XWindowAttributes a{};
  if (XGetWindowAttributes(x_, w, &a)) {
    i.width = a.width;
    i.height = a.height;
    ::Window child;
    // A window manager may put the window inside a frame, and a.x and a.y are then relative to
    // that frame; translating the point 0, 0 to the root gives the place on the screen.
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &i.x, &i.y, &child);
  }
  for (long s : long_property(x_, w, "_NET_WM_STATE", XA_ATOM)) {
    char* n = XGetAtomName(x_, static_cast<Atom>(s));
    if (n) {
      i.net_wm_state.insert(n);
      XFree(n);
    }
  }
  i.role = string_property(x_, w, "WM_WINDOW_ROLE", XA_STRING);
  i.title = string_property(x_, w, "_NET_WM_NAME", atom(x_, "UTF8_STRING"));
  if (auto p = long_property(x_, w, "_NET_WM_PID", XA_CARDINAL); !p.empty()) i.pid = p[0];
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(x_, w, &hints, &supplied)) {
    if (hints.flags & PMinSize) i.min_width = hints.min_width, i.min_height = hints.min_height;
    if (hints.flags & PMaxSize) i.max_width = hints.max_width, i.max_height = hints.max_height;
  }
  // flags, functions, decorations, input mode, status
  if (auto m = long_property(x_, w, "_MOTIF_WM_HINTS", atom(x_, "_MOTIF_WM_HINTS")); m.size() >= 3 && (m[0] & 2))
    i.motif_decorations = m[2];
  i.frame_extents = long_property(x_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (auto s = long_property(x_, w, "WM_STATE", atom(x_, "WM_STATE")); !s.empty()) i.wm_state = static_cast<int>(s[0]);
  return i;
}

std::optional<WindowInfo> VirtualDisplay::wait_window(pid_t pid, const std::string& role, ms limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (::Window w : clients()) {
      auto i = info(w);
      if (i.pid == pid && i.role == role) return i;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

::Window VirtualDisplay::active_window() {
  auto a = long_property(x_, DefaultRootWindow(x_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return a.empty() ? 0 : static_cast<::Window>(a[0]);
}

void VirtualDisplay::request_close(::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom(x_, "_NET_CLOSE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or the user
  // The request goes to the root window, where the window manager listens with these masks, and it
  // then asks the program to close. The program's close handler gets its say, as it would not if
  // the window were destroyed from outside.
  XSendEvent(x_, DefaultRootWindow(x_), 0, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x_);
}

void VirtualDisplay::iconify(::Window w) {
  XIconifyWindow(x_, w, DefaultScreen(x_));
  XFlush(x_);
}

uint32_t VirtualDisplay::pixel(::Window w, int x, int y) {
  XImage* img = XGetImage(x_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  // Can't be mistaken for a colour: real results are cut to 24 bits, so white is 0x00FFFFFF.
  if (!img) return 0xFFFFFFFF;
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return static_cast<uint32_t>(p & 0xFFFFFF);
}

void VirtualDisplay::screenshot(const std::string& name) {
  fs::create_directories(artifact_dir());
  auto env = base_env();
  env["DISPLAY"] = name_;
  Child shot({"import", "-window", "root", (artifact_dir() / name).string()}, Child::Options{.env = env});
  shot.wait_exit(20s);
}

// ---- programs of the test

std::map<std::string, std::string> program_env(const VirtualDisplay* display, const fs::path& root) {
  auto env = base_env();
  if (display) env["DISPLAY"] = display->name();
  const fs::path run = root / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  env["XDG_RUNTIME_DIR"] = run.string();
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CACHE_HOME"] = (root / "cache").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  // The program's own folders: nothing of this machine's installation is read.
  env["ProgramData"] = (root / "programdata").string();
  env["LOCALAPPDATA"] = (root / "localappdata").string();
  env["APPDATA"] = (root / "appdata").string();
  env["QUINTAVELOR_DB_DIR"] = (root / "db").string();
  // Keeps GTK from reaching for the accessibility bus; GDK_BACKEND then holds it to X11 even in a
  // Wayland session.
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  return env;
}

Harness::Harness(const VirtualDisplay& display, const fs::path& root, std::vector<std::string> args,
                 std::map<std::string, std::string> extra_env) {
  args.insert(args.begin(), harness_path());
  auto env = program_env(&display, root);
  for (auto& [k, v] : extra_env) env[k] = v;
  const fs::path cwd = root / "cwd";
  fs::create_directories(cwd);
  child_ = std::make_unique<Child>(args, Child::Options{.env = env, .pipe_stdin = true, .cwd = cwd});
  if (!child_->wait_line("QV_READY", 20s))
    throw std::runtime_error("o harness não ficou pronto: " + child_->err_text());
}

json Harness::request(const std::string& command, ms limit) {
  const std::string id = std::to_string(next_id_++);
  child_->write_line(id + " " + command);
  // The space after the id matters: without it, waiting for 1 would accept the answer to 12. Ids
  // aren't reused, so searching from the first line finds no older answer.
  auto line = child_->wait_line("QV_REPLY " + id + " ", limit);
  if (!line) return json{{"err", "sem resposta a: " + command}};
  // 10 is the length of "QV_REPLY " plus the space after the id: for id 7 the JSON starts at
  // offset 11. Text that isn't JSON gives a discarded value and no exception.
  return json::parse(line->substr(10 + id.size()), nullptr, false);
}

json Harness::eval(const std::string& label, const std::string& body, ms limit) {
  // A command is one line, so line breaks become spaces. A // comment in the body would therefore
  // swallow the rest of the script.
  std::string flat = body;
  for (auto& c : flat)
    if (c == '\n') c = ' ';
  return request("eval " + label + " " + flat, limit);
}

bool Harness::wait_until(const std::string& label, const std::string& condition, ms limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    auto r = eval(label, "return !!(" + condition + ");");
    // An evaluation that fails answers with err and no ok, which counts as not yet, and the
    // polling goes on.
    if (r.value("ok", json(false)) == true) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string program_path() { return QV_PROGRAM; }
std::string harness_path() { return QV_HARNESS; }
fs::path artifact_dir() { return QV_ARTIFACT_DIR; }

}  // namespace qv::test::desktop

#pragma once
// What the desktop tests share: child processes stopped by their pid, a
// private X server with a window manager, the test's reading of X window
// properties, and the harness's line protocol.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros collide with ordinary words of C++ and GoogleTest.
#undef Status
#undef Bool
#undef None
#undef True
#undef False

namespace qv::test::desktop {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A folder of the test's own, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with its standard output read line by line and its
// standard error collected; stopped by its pid when the test ends.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // the whole environment
    bool pipe_stdin = false;
    int pass_fd = -1;  // given to the child as its descriptor 3
    std::filesystem::path cwd;  // empty: the test's own
  };
  Child(std::vector<std::string> argv, const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (a signal as 128 + its number), or nothing within `limit`.
  std::optional<int> wait_exit(ms limit);
  void stop();
  // The first line of standard output (from the start) that begins with `prefix`.
  std::optional<std::string> wait_line(const std::string& prefix, ms limit, size_t* from = nullptr);
  int count_lines(const std::string& prefix);
  void write_line(const std::string& line);
  std::string err_text();
  std::string out_text();

 private:
  void read_loop(int fd, bool is_stdout);
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;
  std::string out_partial_, err_;
  std::vector<std::thread> readers_;
};

// Properties of a top-level window as the window manager shows them.
struct WindowInfo {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::set<std::string> net_wm_state;
  std::string role, title;
  long pid = 0;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;  // 0: not given
  std::optional<long> motif_decorations;
  std::vector<long> frame_extents;
  int wm_state = 0;  // 1 normal, 3 iconic
};

// An Xvfb of its own (display number from -displayfd) with openbox.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }
  Display* x() const { return x_; }

  std::vector<::Window> clients();
  WindowInfo info(::Window w);
  // The first client window of `pid` with this role, waiting for it.
  std::optional<WindowInfo> wait_window(pid_t pid, const std::string& role, ms limit);
  ::Window active_window();
  // What the title bar's close button does: the window manager asks the client.
  void request_close(::Window w);
  void iconify(::Window w);
  // 0xRRGGBB of one pixel of the window.
  uint32_t pixel(::Window w, int x, int y);
  // A picture of the whole screen for the test's record (not checked).
  void screenshot(const std::string& name);

 private:
  std::unique_ptr<Child> xvfb_, wm_;
  std::string name_;
  Display* x_ = nullptr;
  TempDir home_;
};

// The environment a program of the test runs in: this display, and every
// folder it writes inside `root`.
std::map<std::string, std::string> program_env(const VirtualDisplay* display, const std::filesystem::path& root);

// The harness (tests/desktop/desktop_harness.cpp) and its line protocol.
class Harness {
 public:
  Harness(const VirtualDisplay& display, const std::filesystem::path& root, std::vector<std::string> args = {},
          std::map<std::string, std::string> extra_env = {});
  Child& child() { return *child_; }
  // Sends one command and waits for its answer: {"ok": value} or {"err": text}.
  json request(const std::string& command, ms limit = 10s);
  json eval(const std::string& label, const std::string& body, ms limit = 10s);
  // Evaluates `condition` (an expression) until it is true.
  bool wait_until(const std::string& label, const std::string& condition, ms limit = 10s);

 private:
  std::unique_ptr<Child> child_;
  int next_id_ = 1;
};

std::string program_path();
std::string harness_path();
std::filesystem::path artifact_dir();

}  // namespace qv::test::desktop

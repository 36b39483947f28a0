// The two windows as the window manager sees them, the single-instance rule
// between real processes, and the way the application ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstring>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenW = 1920, kScreenH = 1080;

template <class Pred>
bool eventually(Pred p, ms limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return p();
}

bool has(const WindowInfo& w, const char* state) { return w.net_wm_state.count(state) > 0; }

TEST(Windows, TheProgramHandsOverToAFullScreenResizableMainWindow) {
  VirtualDisplay display;
  TempDir root;
  Child app({program_path()}, {.env = program_env(&display, root.path())});
  auto main = display.wait_window(app.pid(), "main", 30s);
  ASSERT_TRUE(main) << app.err_text();
  ASSERT_TRUE(eventually([&] { return has(display.info(main->id), "_NET_WM_STATE_FULLSCREEN"); }));
  ASSERT_TRUE(eventually([&] { return display.info(main->id).width == kScreenW; }));

  const WindowInfo w = display.info(main->id);
  EXPECT_EQ(w.title, "Quintavelor");
  EXPECT_FALSE(has(w, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(w.width, kScreenW);
  EXPECT_EQ(w.height, kScreenH);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.max_width, 0) << "resizable: no maximum";
  EXPECT_NE(w.motif_decorations, std::optional<long>(0)) << "decorated";
  // The splash was closed at the hand-over.
  EXPECT_FALSE(display.wait_window(app.pid(), "splash", 0ms));
  // The picture is taken once the login page fills the screen: its window
  // bar runs navy to the right edge. The page's own pictures decode a moment
  // later; the picture is a record, not a check, so a short pause serves.
  EXPECT_TRUE(eventually([&] { return display.pixel(main->id, kScreenW - 200, 17) == 0x0B263E; }, 15s))
      << std::hex << display.pixel(main->id, kScreenW - 200, 17);
  std::this_thread::sleep_for(1s);
  display.screenshot("main.png");

  // Nobody logged in: the close handler lets the title bar's close through,
  // the last window is gone and the loop's code is the process's.
  display.request_close(main->id);
  EXPECT_EQ(app.wait_exit(15s), std::optional(0)) << app.err_text();
}

TEST(Windows, TheSplashIsSmallUndecoratedAboveAndGreenUntilTheStartUpEnds) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path(), {"--hold-startup"});
  // Shown by the splash timer while the start-up waits.
  auto splash = display.wait_window(h.child().pid(), "splash", 10s);
  ASSERT_TRUE(splash);
  ASSERT_TRUE(h.wait_until("splash", "window.__probe && document.readyState === 'complete'"));
  ASSERT_TRUE(eventually([&] { return has(display.info(splash->id), "_NET_WM_STATE_ABOVE"); }));

  const WindowInfo s = display.info(splash->id);
  EXPECT_EQ(h.request("xid splash")["ok"], s.id) << "the shell's native handle is the X window";
  EXPECT_EQ(s.title, "Quintavelor");
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 388);
  EXPECT_FALSE(has(s, "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_EQ(s.min_width, 640) << "not resizable";
  EXPECT_EQ(s.max_width, 640) << "not resizable";
  EXPECT_EQ(s.min_height, 388);
  EXPECT_EQ(s.max_height, 388);
  EXPECT_EQ(s.motif_decorations, std::optional<long>(0));
  EXPECT_EQ(s.frame_extents, (std::vector<long>{0, 0, 0, 0}));
  EXPECT_NEAR(s.x, (kScreenW - 640) / 2, 1);
  EXPECT_NEAR(s.y, (kScreenH - 388) / 2, 1);
  // A page without a background shows the window's colour.
  EXPECT_TRUE(eventually([&] { return display.pixel(splash->id, 320, 194) == 0xF0F9F4; }, 5s))
      << std::hex << display.pixel(splash->id, 320, 194);
  // "main" exists, hidden, until the hand-over.
  EXPECT_EQ(h.request("state main")["ok"], (json{{"exists", true}, {"visible", false}, {"fullscreen", true}}));
  EXPECT_FALSE(display.wait_window(h.child().pid(), "main", 0ms));
  display.screenshot("splash.png");

  h.request("release");
  auto main = display.wait_window(h.child().pid(), "main", 10s);
  ASSERT_TRUE(main);
  EXPECT_TRUE(eventually([&] { return has(display.info(main->id), "_NET_WM_STATE_FULLSCREEN"); }));
  EXPECT_TRUE(eventually([&] { return !display.wait_window(h.child().pid(), "splash", 0ms); }));
}

TEST(Windows, ATitleBarCloseGoesThroughTheCloseHandlerWhichMayStopIt) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path(), {"--stop-closes"});
  auto main = display.wait_window(h.child().pid(), "main", 10s);
  ASSERT_TRUE(main);
  ASSERT_TRUE(h.wait_until("main", "window.__QV_SHELL__"));

  size_t seen = 0;
  display.request_close(main->id);
  EXPECT_TRUE(h.child().wait_line("QV_CLOSE_REQUESTED main", 5s, &seen));
  // The same close asked by a page through the back end.
  EXPECT_EQ(h.eval("main", "return await window.__QV_SHELL__.invoke('ipc_dispatch', "
                           "{channel: 'window-control', data: 'close'});")["ok"]["success"],
            true);
  EXPECT_TRUE(h.child().wait_line("QV_CLOSE_REQUESTED main", 5s, &seen));
  EXPECT_FALSE(h.child().wait_exit(500ms)) << "stopped closes keep the application open";
  EXPECT_EQ(display.info(main->id).wm_state, 1);

  h.request("stop_closes 0");
  display.request_close(main->id);
  EXPECT_TRUE(h.child().wait_line("QV_CLOSE_REQUESTED main", 5s, &seen));
  EXPECT_EQ(h.child().wait_exit(15s), std::optional(0)) << h.child().out_text();
}

TEST(Windows, TheCodeTheApplicationAsksForIsTheProcessExitCode) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path());
  ASSERT_TRUE(display.wait_window(h.child().pid(), "main", 10s));
  h.request("exit 7");
  EXPECT_EQ(h.child().wait_exit(15s), std::optional(7));
}

// ---- one instance per session

TEST(SingleInstance, ASecondStartBringsBackTheMinimizedMainWindowAndEnds) {
  VirtualDisplay display;
  TempDir root;
  const auto env = program_env(&display, root.path());
  Child app({program_path()}, {.env = env});
  auto main = display.wait_window(app.pid(), "main", 30s);
  ASSERT_TRUE(main) << app.err_text();
  display.iconify(main->id);
  ASSERT_TRUE(eventually([&] { return display.info(main->id).wm_state == 3; }));
  ASSERT_TRUE(eventually([&] { return display.active_window() != main->id; }));

  Child second({program_path()}, {.env = env});
  ASSERT_EQ(second.wait_exit(10s), std::optional(0)) << second.err_text();
  EXPECT_EQ(second.err_text(), "");
  EXPECT_FALSE(display.wait_window(second.pid(), "main", 0ms)) << "the second start shows nothing";

  EXPECT_TRUE(eventually([&] { return display.info(main->id).wm_state == 1; }));
  EXPECT_TRUE(eventually([&] { return display.active_window() == main->id; })) << std::hex << display.active_window();
}

TEST(SingleInstance, DuringTheStartUpASecondStartBringsTheSplashForward) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path(), {"--hold-startup"});
  auto splash = display.wait_window(h.child().pid(), "splash", 10s);
  ASSERT_TRUE(splash);
  display.iconify(splash->id);
  ASSERT_TRUE(eventually([&] { return display.info(splash->id).wm_state == 3; }));

  Child second({program_path()}, {.env = program_env(&display, root.path())});
  ASSERT_EQ(second.wait_exit(10s), std::optional(0)) << second.err_text();
  EXPECT_TRUE(eventually([&] { return display.info(splash->id).wm_state == 1; }));
  EXPECT_TRUE(eventually([&] { return display.active_window() == splash->id; }));
  EXPECT_EQ(h.child().count_lines("QV_ACTIVATED"), 1);
  // "main" is hidden and not minimized during the start-up: not the target.
  EXPECT_FALSE(display.wait_window(h.child().pid(), "main", 0ms));
}

TEST(SingleInstance, WithNobodyListeningASecondStartGivesUpAndShowsNothing) {
  VirtualDisplay display;
  // The running instance holds the mutex but has no activation event (nor,
  // in the second case, a live one behind its socket file).
  for (bool stale_socket : {false, true}) {
    TempDir root;
    const auto env = program_env(&display, root.path());
    const fs::path run = env.at("XDG_RUNTIME_DIR");
    const int lock = ::open((run / "Quintavelor_SingleInstance_Mutex_v1.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    if (stale_socket) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (run / "Quintavelor_SingleInstance_Activate_v1.sock").c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
    }
    Child second({program_path()}, {.env = env});
    ASSERT_EQ(second.wait_exit(10s), std::optional(0)) << second.err_text();
    EXPECT_EQ(second.err_text(), "");
    EXPECT_TRUE(display.clients().empty()) << "nothing is shown";
    ::close(lock);
  }
}

TEST(SingleInstance, ABurstOfSecondStartsActivatesAtLeastOnceAndAtMostOnceEach) {
  VirtualDisplay display;
  TempDir root;
  Harness h(display, root.path());
  ASSERT_TRUE(display.wait_window(h.child().pid(), "main", 10s));
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<Child>> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(std::make_unique<Child>(std::vector<std::string>{program_path()},
                                             Child::Options{.env = program_env(&display, root.path())}));
  for (auto& s : starts) EXPECT_EQ(s->wait_exit(10s), std::optional(0)) << s->err_text();
  std::this_thread::sleep_for(1s);
  const int activations = h.child().count_lines("QV_ACTIVATED");
  EXPECT_GE(activations, 1);
  EXPECT_LE(activations, kStarts);
}

// The system's stop (the service manager's SIGTERM, Ctrl+C's SIGINT) ends the
// window loop as the last window's close does, with status 0.
TEST(Windows, SigtermAndSigintEndTheProgramWithZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    VirtualDisplay display;
    TempDir root;
    Child app({program_path()}, {.env = program_env(&display, root.path())});
    auto main = display.wait_window(app.pid(), "main", 30s);
    ASSERT_TRUE(main) << app.err_text();
    ASSERT_EQ(::kill(app.pid(), sig), 0);
    EXPECT_EQ(app.wait_exit(6s), std::optional(0)) << app.err_text();
  }
}

}  // namespace
}  // namespace qv::test::desktop

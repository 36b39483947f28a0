// The program's command line: the scheduled backup, the desktop application
// and the answer where no display exists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupFailure = "[Quintavelor Backup] Falha no backup agendado: ";

std::vector<std::string> program(std::vector<std::string> args) {
  args.insert(args.begin(), program_path());
  return args;
}

void expect_backup_failure(Child& c, const fs::path& root, const std::string& what) {
  // wait_exit gives nullopt when the time runs out, so comparing with optional(1) turns a hanging
  // program into a failure too. The ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_EQ(c.wait_exit(15s), std::optional(1)) << what;
  const std::string err = c.err_text();
  EXPECT_TRUE(err.starts_with(kBackupFailure)) << what << ": " << err;
  // More than prefix plus newline: at least one character of the hook's message must be there.
  EXPECT_GT(err.size(), kBackupFailure.size() + 1) << "the hook's error text follows: " << what;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << what << ": " << err;
  EXPECT_EQ(c.out_text(), "") << what;
  // The backup path takes no part in the single-instance rule.
  EXPECT_FALSE(fs::exists(root / "run" / "Quintavelor_SingleInstance_Mutex_v1.lock")) << what;
}

TEST(CommandLine, TheBackupSwitchAnywhereRunsTheBackupHookAndExitsWithItsOutcome) {
  VirtualDisplay display;
  // The switch is tried alone, after another argument, ahead of --headless-ui and between others,
  // to show that its place doesn't matter and that it wins over the headless mode.
  const std::vector<std::vector<std::string>> cases = {
      {"--run-scheduled-backup"},
      {"--outro", "--run-scheduled-backup"},
      {"--run-scheduled-backup", "--headless-ui"},
      {"a", "--run-scheduled-backup", "--RUN-SCHEDULED-BACKUP"},
  };
  for (const auto& args : cases) {
    // A fresh folder per case means a lock file found there can only come from this run. Declared
    // before the Child, it is removed after the process has been stopped.
    TempDir root;
    Child c(program(args), {.env = program_env(&display, root.path())});
    expect_backup_failure(c, root.path(), args.front());
  }
  // Nor does it need a display.
  TempDir root;
  Child c(program({"--run-scheduled-backup"}), {.env = program_env(nullptr, root.path())});
  expect_backup_failure(c, root.path(), "sem tela");
}

TEST(CommandLine, TheBackupRunsBesideAnOpenDesktopInstance) {
  VirtualDisplay display;
  TempDir root;
  Child app({program_path()}, {.env = program_env(&display, root.path())});
  // The backup may start only once the window is up; otherwise it might not run beside a live
  // instance at all.
  auto main = display.wait_window(app.pid(), "main", 30s);
  ASSERT_TRUE(main) << app.err_text();

  auto env = program_env(&display, root.path());
  Child backup(program({"--run-scheduled-backup"}), {.env = env});
  ASSERT_EQ(backup.wait_exit(15s), std::optional(1));
  EXPECT_TRUE(backup.err_text().starts_with(kBackupFailure)) << backup.err_text();
  // The running instance saw nothing of it.
  EXPECT_FALSE(app.wait_exit(300ms));
  // 1 is NormalState: the window was neither minimised nor withdrawn.
  EXPECT_EQ(display.info(main->id).wm_state, 1);
}

TEST(CommandLine, TheSwitchInOtherLettersOrWithAValueStartsTheDesktopApplication) {
  VirtualDisplay display;
  // The switch is matched exactly, as a whole argument: neither capitals nor an added value select
  // the backup.
  for (std::string arg : {"--RUN-SCHEDULED-BACKUP", "--run-scheduled-backup=1"}) {
    TempDir root;
    Child app(program({arg}), {.env = program_env(&display, root.path())});
    auto main = display.wait_window(app.pid(), "main", 30s);
    ASSERT_TRUE(main) << arg << ": " << app.err_text();
    EXPECT_EQ(app.err_text().find("[Quintavelor Backup]"), std::string::npos) << arg;
    display.request_close(main->id);
    EXPECT_EQ(app.wait_exit(15s), std::optional(0)) << arg;
  }
}

TEST(CommandLine, WithoutADisplayTheProgramSaysSoAndPointsAtTheHeadlessMode) {
  struct Case {
    const char* what;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {"no display variable", std::nullopt},
      {"a display nobody serves", ":9997"},
  };
  // A server's socket for display 9997 would make the second case meaningless, so its absence is
  // checked first.
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X9997"));
  for (const auto& c : cases) {
    TempDir root;
    auto env = program_env(nullptr, root.path());
    if (c.display) env["DISPLAY"] = *c.display;
    Child app({program_path()}, {.env = env});
    ASSERT_EQ(app.wait_exit(15s), std::optional(1)) << c.what;
    const std::string err = app.err_text();
    EXPECT_NE(err.find("--headless-ui"), std::string::npos) << c.what << ": " << err;
    if (c.display) {
      EXPECT_NE(err.find(*c.display), std::string::npos) << err;
    }
  }
}

// GTK and WebKit are the desktop's alone: the version and the headless mode
// start without them, so the dynamic loader never resolves them there; the
// desktop tests here show that the windows still open with them.
TEST(CommandLine, TheVersionAndTheHeadlessModeLoadNoWindowLibrary) {
  // Returns the names found and not a bool, so a failed comparison prints the library that was
  // loaded.
  auto window_libraries = [](const std::string& text) {
    std::vector<std::string> found;
    for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgdk-3"})
      if (text.find(lib) != std::string::npos) found.emplace_back(lib);
    return found;
  };
  TempDir root;
  auto env = program_env(nullptr, root.path());
  // LD_DEBUG=libs makes the dynamic loader write its library searches to standard error, which is
  // searched for the names once the program has ended.
  env["LD_DEBUG"] = "libs";
  Child version(program({"--version"}), {.env = env});
  ASSERT_EQ(version.wait_exit(15s), std::optional(0));
  EXPECT_TRUE(version.out_text().starts_with("Quintavelor ")) << version.out_text();
  EXPECT_EQ(window_libraries(version.err_text()), std::vector<std::string>{});

  // Port 0 lets the system choose a free port. This process stays up, so its memory map is read
  // instead of a loader log, once it has announced QV_READY.
  Child headless(program({"--headless-ui=127.0.0.1:0"}), {.env = program_env(nullptr, root.path())});
  ASSERT_TRUE(headless.wait_line("QV_READY ", 60s)) << headless.err_text();
  std::ifstream maps("/proc/" + std::to_string(headless.pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // An unreadable map would hold no library names and let the check pass for nothing.
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(window_libraries(mapped), std::vector<std::string>{});
  headless.stop();
}

}  // namespace
}  // namespace qv::test::desktop

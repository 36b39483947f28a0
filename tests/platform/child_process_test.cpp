/*
 * Starts small system programs such as printf, env, cat, sh and sleep, and checks what comes back:
 * exit codes, signals, output and start errors. Most tests go through a helper that runs a command
 * to its end and fails the test if it did not start; the start failure itself is checked on the
 * plain call. One test also starts a detached child beside a timed one, to see that a time limit
 * reaches its own child alone. The tests need a POSIX system with these programs at the paths
 * given.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// The failure is recorded without ending the test, and an empty result comes back, so the caller's
// own checks still run after a child that did not start.
ChildResult run_ok(const ChildCommand& command) {
  auto r = run_child(command);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r ? *r : ChildResult{};
}

// Signal 0 sends nothing and asks whether the process exists. A finished child that nobody has
// waited for still exists, so false here also means that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  const std::vector<std::string> args = {"um argumento com espaços", "$HOME", "`id`; echo injetado", "'\"", ""};
  // printf uses its format again for each argument left over, so five arguments give five lines
  // and the empty one shows as []. The \n is turned into a line break by printf itself.
  auto r = run_ok({.program = "/usr/bin/printf", .args = [&] {
                     std::vector<std::string> a = {"[%s]\\n"};
                     a.insert(a.end(), args.begin(), args.end());
                     return a;
                   }()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[um argumento com espaços]\n[$HOME]\n[`id`; echo injetado]\n['\"]\n[]\n");
}

TEST(ChildProcess, EnvironmentIsInheritedWithAdditionsAndRemovals) {
  ::setenv("QVT_HERDADA", "sim", 1);
  ::setenv("QVT_SEGREDO", "nao-passa", 1);
  auto r = run_ok({.program = "/usr/bin/env",
                   .env = {{"QVT_NOVA", "valor = com espaço"}, {"QVT_HERDADA", "trocada"}},
                   .unset_env = {"QVT_SEGREDO"}});
  ::unsetenv("QVT_HERDADA");
  ::unsetenv("QVT_SEGREDO");
  EXPECT_NE(r.out.find("\nQVT_NOVA=valor = com espaço\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nQVT_HERDADA=trocada\n"), std::string::npos);
  EXPECT_EQ(r.out.find("QVT_HERDADA=sim"), std::string::npos);
  EXPECT_EQ(r.out.find("QVT_SEGREDO"), std::string::npos);
  EXPECT_NE(r.out.find("\nPATH="), std::string::npos);
}

TEST(ChildProcess, LargeInputAndBothOutputsFlowTogether) {
  // 4 MiB in and out through cat, and a child that fills standard error
  // before it writes anything to standard output: a reader that drained the
  // two one after the other would stall here for ever.
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += "linha " + std::to_string(i) + "\n";
  auto echoed = run_ok({.program = "/bin/cat", .stdin_text = input, .time_limit = 60s});
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.out, input);

  auto both =
      run_ok({.program = "/bin/sh",
              .args = {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"},
              .time_limit = 60s});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.err, std::string(3000000, 'e'));
  EXPECT_EQ(both.out, std::string(2000000, 'o'));
}

TEST(ChildProcess, ExitCodesSignalsAndStartFailures) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  // $$ is the shell's own process number, so the third script ends by a signal and has no exit
  // code: -1 stands in its place.
  const Case cases[] = {{"exit 0", 0, 0}, {"exit 7", 7, 0}, {"kill -TERM $$", -1, SIGTERM}};
  for (const auto& c : cases) {
    auto r = run_ok({.program = "/bin/sh", .args = {"-c", c.script}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.signal) << c.script;
    EXPECT_EQ(r.succeeded(), c.exit_code == 0) << c.script;
  }

  auto missing = run_child({.program = "/nao/existe/isql-fb"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildError::Kind::Start);
  EXPECT_EQ(missing.error().text, system_error_text(ENOENT));
}

TEST(ChildProcess, AChildThatIgnoresItsInputDoesNotHurtUs) {
  // The pipe closes while we still write: no SIGPIPE for this process.
  auto r = run_ok({.program = "/bin/true", .stdin_text = std::string(8u << 20, 'x')});
  EXPECT_EQ(r.exit_code, 0);
  auto head = run_ok({.program = "/usr/bin/head", .args = {"-c", "3"}, .stdin_text = std::string(8u << 20, 'y')});
  EXPECT_EQ(head.out, "yyy");
}

TEST(ChildProcess, TheTimeLimitKillsThatChildOnly) {
  auto bystander = start_detached({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(bystander) << bystander.error().text;

  auto r = run_ok({.program = "/bin/sleep", .args = {"30"}, .stdin_text = "", .time_limit = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.succeeded());

  EXPECT_TRUE(alive(*bystander));
  ::kill(*bystander, SIGTERM);
  // Up to 100 waits of 20 ms, two seconds in all, because the child is reaped a moment after the
  // signal.
  for (int i = 0; i < 100 && alive(*bystander); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(*bystander));  // reaped by its watcher, not left as a zombie
}

TEST(ChildProcess, AGrandchildHoldingThePipesDoesNotKeepUsWaiting) {
  // Waiting for the pipes to close would run into the time limit long before
  // the grandchild's sleep ends.
  auto r = run_ok({.program = "/bin/sh", .args = {"-c", "sleep 600 & echo $!; echo pronto"}, .time_limit = 20s});
  EXPECT_FALSE(r.timed_out);
  // The output is the grandchild's process number, then pronto. This is checked before the number
  // is read, since stoi throws on text without one.
  ASSERT_TRUE(r.out.ends_with("\npronto\n")) << r.out;
  ::kill(std::stoi(r.out), SIGTERM);
}

TEST(ChildProcess, WithoutCaptureNothingIsKeptAndTheWorkingFolderIsSet) {
  auto r = run_ok({.program = "/bin/pwd", .capture_output = false, .working_dir = "/tmp"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.empty());
  auto pwd = run_ok({.program = "/bin/pwd", .working_dir = "/usr"});
  EXPECT_EQ(pwd.out, "/usr\n");
}

}  // namespace
}  // namespace qv::platform

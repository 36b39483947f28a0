// The single-instance mutex and the activation event, without a display.

#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "desktop_support.hpp"

namespace qv::test::desktop {
namespace {

namespace fs = std::filesystem;
using platform::ActivationEvent;
using platform::NamedMutex;

// These tests check the folder choice, the named lock and the wake-up socket of the
// single-instance rule, with files in temporary folders. An object is found by its name and folder
// together, so two calls with the same pair meet at the same file and a new TempDir separates one
// case from the next. A signal needs an event listening behind the socket, so cases create the
// event first unless a refusal or a retry is what they test. The last test moves an event and a
// mutex into the listener loop, which then holds both.
constexpr auto kMutex = platform::kSingleInstanceMutexName;
constexpr auto kEvent = platform::kActivationEventName;

TEST(SessionObjectDir, RuntimeDirWinsAndTheFallbackMustBePrivate) {
  TempDir t;
  const uid_t me = ::getuid();
  // The literal 1000 stays whatever user runs the test: the path comes back as given and is not
  // rebuilt from `me`.
  EXPECT_EQ(platform::session_object_dir("/run/user/1000", t.path(), me).value(), fs::path("/run/user/1000"));

  // Unset or relative: a folder of our own under the fallback base, 0700.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relativo/run"}) {
    // The three rounds share one base, so the first makes the folder and the later two must accept
    // it as it stands.
    auto dir = platform::session_object_dir(runtime, t.path(), me);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, t.path() / ("quintavelor-" + std::to_string(me)));
    struct stat st{};
    // lstat does not follow links, so a symbolic link here would fail the directory check below.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // What another user could have put there in our name is refused.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case refused[] = {
      {"open to others", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0755); }},
      {"a symbolic link", [&](const fs::path& p) { fs::create_directory_symlink(t.path(), p); }},
      {"a plain file", [](const fs::path& p) { std::fclose(std::fopen(p.c_str(), "w")); }},
  };
  for (const auto& c : refused) {
    // Each case puts a different object at the same name and so needs an empty base of its own.
    TempDir base;
    c.make(base.path() / ("quintavelor-" + std::to_string(me)));
    EXPECT_FALSE(platform::session_object_dir(nullptr, base.path(), me)) << c.what;
  }
  // A folder of ours that belongs to somebody else.
  TempDir base;
  // Passing me + 1 as the user makes this process's own folder look foreign without root: name and
  // mode are right and the owner alone is wrong.
  fs::create_directory(base.path() / ("quintavelor-" + std::to_string(me + 1)));
  ::chmod((base.path() / ("quintavelor-" + std::to_string(me + 1))).c_str(), 0700);
  EXPECT_FALSE(platform::session_object_dir(nullptr, base.path(), me + 1));
}

TEST(SessionObjectDir, ObjectFilesAreNamedAfterTheObjectWithoutItsNamespace) {
  EXPECT_EQ(platform::object_file_name(kMutex), "Quintavelor_SingleInstance_Mutex_v1");
  // The socket test below builds its path by hand from this name with `.sock` added.
  EXPECT_EQ(platform::object_file_name(kEvent), "Quintavelor_SingleInstance_Activate_v1");
}

TEST(NamedMutex, TheFirstHoldsItAndItIsFreeAgainWhenItsHolderEnds) {
  TempDir t;
  {
    auto first = NamedMutex::create(kMutex, t.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->already_exists());
    // A taken name is no error: create still gives a handle, and already_exists() tells the caller
    // that it came second.
    auto second = NamedMutex::create(kMutex, t.path());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->already_exists());
  }
  auto again = NamedMutex::create(kMutex, t.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->already_exists());
}

TEST(NamedMutex, AKilledHolderLeavesNoStaleLock) {
  TempDir t;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The lock is taken after the fork, so the parent inherits no descriptor that could keep it held
  // once the child is dead.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = NamedMutex::create(kMutex, t.path());
    const char c = m && !m->already_exists() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has tried the lock, so no sleep is needed before the parent's
  // own attempt.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(NamedMutex::create(kMutex, t.path())->already_exists());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructor, and waitpid returns after the kernel has closed the child's
  // descriptors, so the lock must be free at the first try.
  EXPECT_FALSE(NamedMutex::create(kMutex, t.path())->already_exists());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(NamedMutex, AnUnusableFolderMeansNoMutexAtAll) {
  EXPECT_FALSE(NamedMutex::create(kMutex, "/nao/existe/pasta"));
}

TEST(ActivationEvent, SignalsWaitingTogetherWakeTheListenerOnce) {
  for (int signals : {1, 5}) {
    TempDir t;
    auto event = ActivationEvent::create(kEvent, t.path());
    ASSERT_TRUE(event) << event.error();
    // Sent before anybody waits: they stay on the event.
    for (int i = 0; i < signals; ++i) ASSERT_TRUE(ActivationEvent::signal(kEvent, t.path()));
    // With 5 signals the first wait has to take all five; one left over would make the second wait
    // return signalled instead of timing out.
    EXPECT_EQ(event->wait(1s), ActivationEvent::Wait::signalled) << signals;
    EXPECT_EQ(event->wait(100ms), ActivationEvent::Wait::timed_out) << signals;
  }
}

TEST(ActivationEvent, AnotherInstanceReplacesTheSocketOfOneThatDied) {
  TempDir t;
  const fs::path file = t.path() / "Quintavelor_SingleInstance_Activate_v1.sock";
  // A socket file with nobody behind it, as a killed instance leaves it.
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, file.c_str());
  // bind creates the file, nothing listens on it, and close leaves it on disk, so a later
  // connection is refused.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(dead);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(ActivationEvent::signal(kEvent, t.path()));

  // A bind to an existing path fails, so create has to clear the dead file away first.
  auto event = ActivationEvent::create(kEvent, t.path());
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ActivationEvent::signal(kEvent, t.path()));
  EXPECT_EQ(event->wait(1s), ActivationEvent::Wait::signalled);
}

TEST(ActivationEvent, ASecondStartTriesAgainUntilTheFirstListensAndStopsAtOnceWhenHeard) {
  {
    TempDir t;
    EXPECT_FALSE(platform::signal_running_instance(t.path()));
  }
  {
    // The first instance begins to listen while the second is still trying.
    TempDir t;
    // Declared outside the thread, this keeps the event listening after the lambda returns; the
    // jthread, declared later, is joined before it is destroyed.
    std::optional<ActivationEvent> late;
    std::jthread first([&] {
      std::this_thread::sleep_for(100ms);
      auto event = ActivationEvent::create(kEvent, t.path());
      EXPECT_TRUE(event);
      if (event) late.emplace(std::move(*event));
    });
    // 100,000 tries 5 ms apart allow over 500 seconds, so a slow machine does not run out of
    // attempts, yet the call returns soon after the event appears.
    EXPECT_TRUE(platform::signal_running_instance(t.path(), 100'000, 5ms));
  }
  // Reached at the first attempt, no pause follows: a pause of an hour would
  // outlast the test's own time limit.
  TempDir t;
  auto event = ActivationEvent::create(kEvent, t.path());
  ASSERT_TRUE(event);
  EXPECT_TRUE(platform::signal_running_instance(t.path(), 8, std::chrono::hours(1)));
}

TEST(ActivationListener, CallsOncePerWakeAndEndsWithItsEvent) {
  TempDir t;
  auto event = ActivationEvent::create(kEvent, t.path());
  auto mutex = NamedMutex::create(kMutex, t.path());
  ASSERT_TRUE(event && mutex);
  std::atomic<int> calls{0};
  std::thread listener(platform::run_activation_listener, std::move(*event), std::move(*mutex), [&] { ++calls; });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ActivationEvent::signal(kEvent, t.path()));
    // Each call is awaited before the next signal, because signals that wait together would merge
    // into one wake and the count would fall short.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (calls < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls, i + 1);
  }
  // While the listener runs, the mutex is held for the running instance.
  EXPECT_TRUE(NamedMutex::create(kMutex, t.path())->already_exists());
  listener.detach();  // it waits for ever, as in the program
}

}  // namespace
}  // namespace qv::test::desktop

/*
 * Starts child programs with posix_spawn, either run to their end with input and output exchanged
 * through pipes, or left running in a session of their own. Both ways go through spawn, which
 * prepares descriptors, signal state, arguments and environment. run_child then drops its copies
 * of the child's pipe ends and alternates between serving the pipes and asking waitpid for the
 * exit, until the child is gone or its time limit kills it. start_detached returns the pid at once
 * and leaves the reaping to a thread.
 */
#include "platform/child_process.hpp"
#include "platform/no_sigpipe.hpp"

#include "platform/errno_text.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// An entry without '=' is taken whole: find gives npos, which substr clamps to the end.
std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The inherited environment without the names the command removes or sets, then
// the command's own values.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> out;
  auto dropped = [&](const std::string& name) {
    for (const auto& u : command.unset_env)
      if (u == name) return true;
    for (const auto& [k, v] : command.env)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!dropped(env_name(entry))) out.emplace_back(entry);
  }
  // These do not pass through dropped, so a name in both unset_env and env ends up set. Had the
  // inherited entry stayed, it would come first and getenv would find it instead.
  for (const auto& [k, v] : command.env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is
// closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

// O_CLOEXEC keeps these ends out of the children; only the copies that dup2 makes in spawn survive
// the exec. A child that inherited the write end of its own stdin would never see end of file.
std::expected<Pipe, int> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// A child's stdin that it closed early must not end this process with SIGPIPE:
// the write simply fails with EPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  const SigpipeBlocked no_sigpipe;
  return ::write(fd, data, len);
}

// Used on this process's ends only. Each end of a pipe has its own flags, so the child's ends stay
// blocking.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// After exit(3) exit_code is 3 and term_signal is left alone; after a SIGKILL term_signal is 9 and
// exit_code is left alone.
void fill_result_status(ChildResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

struct Spawned {
  pid_t pid = -1;
};

std::expected<Spawned, int> spawn(const ChildCommand& command, int in_fd, int out_fd, int err_fd, bool new_session) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  int devnull_flags = O_RDWR;
  // A descriptor of -1 opens /dev/null, so 0, 1 and 2 are never left closed for a later open in
  // the child to take.
  auto map = [&](int fd, int target) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", devnull_flags, 0);
  };
  map(in_fd, STDIN_FILENO);
  map(out_fd, STDOUT_FILENO);
  map(err_fd, STDERR_FILENO);
  // Runs in the child before the exec, so a relative program path is looked up from this
  // directory.
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&fa, command.working_dir->c_str());

  // The child starts with the default signal dispositions and an empty mask,
  // whatever this process changed for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s;
  argv_s.push_back(command.program.string());
  for (const auto& a : command.args) argv_s.push_back(a);
  auto env_s = child_environment(command);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  pid_t pid = -1;
  // The error is the return value, not errno. The program is used as a path, with no search
  // through PATH.
  int rc = posix_spawn(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return Spawned{pid};
}

}  // namespace

std::string system_error_text(int err) {
  return errno_text(err);
}

// Blocks the calling thread. A nonzero exit code, a death by signal and a time-out are all
// results; only a failure to start, poll or wait is an error.
ChildOutcome run_child(const ChildCommand& command) {
  auto fail_start = [](int e) { return std::unexpected(ChildError{ChildError::Kind::Start, system_error_text(e)}); };

  Pipe in, out, err;
  if (command.stdin_text) {
    auto p = make_pipe();
    if (!p) return fail_start(p.error());
    in = std::move(*p);
  }
  if (command.capture_output) {
    auto p = make_pipe();
    if (!p) return fail_start(p.error());
    out = std::move(*p);
    auto q = make_pipe();
    if (!q) return fail_start(q.error());
    err = std::move(*q);
  }
  auto child = spawn(command, in.read.fd, out.write.fd, err.write.fd, false);
  if (!child) return fail_start(child.error());
  const pid_t pid = child->pid;
  // The child holds its own copies by now. With out.write still open here, reading would never
  // reach end of stream; with in.read open, writing to a child that closed its stdin would not
  // fail.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ChildResult result;
  // A time limit of zero or less means no limit.
  const bool limited = command.time_limit.count() > 0;
  const auto deadline = Clock::now() + command.time_limit;
  std::string_view to_write = command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view();
  if (in.write.fd >= 0) {
    set_nonblocking(in.write.fd);
    if (to_write.empty()) in.write.reset();
  }
  if (out.read.fd >= 0) set_nonblocking(out.read.fd);
  if (err.read.fd >= 0) set_nonblocking(err.read.fd);

  int status = 0;
  bool exited = false;
  // False means still running, or interrupted, and the loop asks again. After true the pid is
  // released and must not be waited for or killed.
  auto reap_nohang = [&]() -> std::expected<bool, int> {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w == 0) return false;
    if (errno == EINTR) return false;
    return std::unexpected(errno);
  };
  // Reads until the pipe is empty or ended, which relies on the non-blocking mode set above. Only
  // an end or a real error closes fd; an empty pipe stays open for the next round.
  auto drain = [&](Fd& fd, std::string& sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0)
        fd.reset();  // end of the stream
      else if (errno == EINTR)
        continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        fd.reset();
      return;
    }
  };
  auto kill_child = [&] {
    // Only the child this call started, by its pid.
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  };

  // Feed standard input and read both outputs in one loop until the child
  // has closed its ends and exited.
  while (!exited) {
    pollfd fds[3];
    int n = 0;
    // Closed pipes are left out of the array, so positions shift: once stdin is done, out is at 0,
    // err at 1 and in_ix stays -1.
    int in_ix = -1, out_ix = -1, err_ix = -1;
    if (in.write.fd >= 0) fds[in_ix = n++] = {in.write.fd, POLLOUT, 0};
    if (out.read.fd >= 0) fds[out_ix = n++] = {out.read.fd, POLLIN, 0};
    if (err.read.fd >= 0) fds[err_ix = n++] = {err.read.fd, POLLIN, 0};

    int wait_ms = 100;  // also how often the child's exit is looked at while pipes stay open
    if (limited) {
      // Whole milliseconds: with 37 ms left the poll waits 37 instead of 100, and with 0.6 ms left
      // the count is 0 and the child is killed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        kill_child();
        break;
      }
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    int pr = n ? ::poll(fds, static_cast<nfds_t>(n), wait_ms) : 0;
    if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms > 10 ? 10 : wait_ms));
    if (pr < 0 && errno != EINTR) {
      int e = errno;
      kill_child();
      ::waitpid(pid, &status, 0);
      return std::unexpected(ChildError{ChildError::Kind::Wait, system_error_text(e)});
    }
    if (pr > 0) {
      if (in_ix >= 0 && (fds[in_ix].revents & (POLLOUT | POLLERR | POLLHUP))) {
        // Takes only what fits. If the pipe has room for 65536 bytes of a 100000 byte text, 34464
        // stay in to_write for later rounds. Closing after the last byte gives the child its end
        // of file.
        ssize_t w = write_no_sigpipe(in.write.fd, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        // A child that stopped reading: the rest of the input is dropped.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.write.reset();
      }
      // A closed write end may report POLLHUP without POLLIN; the read must still happen to see
      // the end and close fd.
      if (out_ix >= 0 && (fds[out_ix].revents & (POLLIN | POLLHUP | POLLERR))) drain(out.read, result.out);
      if (err_ix >= 0 && (fds[err_ix].revents & (POLLIN | POLLHUP | POLLERR))) drain(err.read, result.err);
    }
    if (out.read.fd < 0 && err.read.fd < 0 && in.write.fd < 0) {
      // Nothing left to exchange: wait for the exit itself, still bounded.
      auto r = reap_nohang();
      if (!r) return std::unexpected(ChildError{ChildError::Kind::Wait, system_error_text(r.error())});
      exited = *r;
      continue;
    }
    auto r = reap_nohang();
    if (!r) return std::unexpected(ChildError{ChildError::Kind::Wait, system_error_text(r.error())});
    if (*r) {
      // Gone: whatever it wrote before exiting is still in the pipes. A
      // grandchild holding them open would not keep us waiting.
      exited = true;
      if (out.read.fd >= 0) drain(out.read, result.out);
      if (err.read.fd >= 0) drain(err.read, result.err);
    }
  }
  // Reached with exited false only after the time limit's kill. SIGKILL cannot be caught or
  // ignored, so this wait has no limit of its own, and output written before the kill is still
  // collected.
  if (!exited) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, 0);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return std::unexpected(ChildError{ChildError::Kind::Wait, system_error_text(errno)});
    }
    if (out.read.fd >= 0) drain(out.read, result.out);
    if (err.read.fd >= 0) drain(err.read, result.err);
  }
  fill_result_status(result, status);
  return result;
}

// All three standard streams are /dev/null; stdin_text, capture_output and time_limit are not
// looked at. The thread below collects the exit status, so the caller must not wait for the pid
// itself.
std::expected<pid_t, ChildError> start_detached(const ChildCommand& command) {
  auto child = spawn(command, -1, -1, -1, true);
  if (!child) return std::unexpected(ChildError{ChildError::Kind::Start, system_error_text(child.error())});
  pid_t pid = child->pid;
  // Reaped when it ends, so that it never lingers as a zombie of ours.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace qv::platform

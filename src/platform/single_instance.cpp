/*
 * Keeps one instance per session with two files in one directory: a locked file decides who runs,
 * and a listening Unix socket lets a later start wake that process. The lock has to be taken
 * before the event is created, because creating the event unlinks any socket at the path and would
 * cut off a live listener. The listener then owns both objects until a wait fails, while a process
 * that finds the lock taken signals instead. Each object owns one descriptor, and -1 marks it as
 * moved from.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/errno_text.hpp"
namespace qv::platform {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what, int err) { return std::string(what) + ": " + errno_text(err); }

// On Linux sun_path holds 108 bytes, so a path of 107 still fits with its closing zero and one of
// 108 is refused. Cutting it short would name a different socket.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

fs::path event_path(std::string_view name, const fs::path& dir) { return dir / (object_file_name(name) + ".sock"); }

// The peer runs as the same user; anything else is not a signal of ours.
bool same_user(int fd) {
  // The kernel records these credentials when the peer connects, so they do not depend on what it
  // sends. A failed query counts as another user.
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::string object_file_name(std::string_view name) {
  // The cut is at the last backslash, so "A\B\C" gives "C"; a name without one stays whole.
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::expected<fs::path, std::string> session_object_dir(const char* runtime_dir, const fs::path& fallback_base,
                                                        uid_t uid) {
  if (runtime_dir && runtime_dir[0] == '/') return fs::path(runtime_dir);
  const fs::path dir = fallback_base / ("quintavelor-" + std::to_string(uid));
  // EEXIST is the ordinary case from the second start on; the checks below then judge what is
  // there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error(dir.c_str(), errno));
  struct stat st{};
  // lstat looks at a symbolic link itself, which then fails the directory test; stat would judge
  // the link's target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error(dir.c_str(), errno));
  // Mode 0700 leaves nothing under the 077 mask and passes; 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::unexpected(dir.string() + ": pasta de sessão insegura");
  return dir;
}

std::expected<fs::path, std::string> session_object_dir() {
  return session_object_dir(std::getenv("XDG_RUNTIME_DIR"), "/tmp", ::getuid());
}

// ---- mutex

std::expected<NamedMutex, std::string> NamedMutex::create(std::string_view name, const fs::path& dir) {
  const fs::path path = dir / (object_file_name(name) + ".lock");
  // The flock belongs to the open file, not to the process: without O_CLOEXEC a program started
  // from here would inherit the descriptor and keep the lock after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error(path.c_str(), errno));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return NamedMutex(fd, true);
  const int err = errno;
  // Another holder is an answer, not an error: the object is returned without the lock and
  // already_exists() is true.
  if (err == EWOULDBLOCK) return NamedMutex(fd, false);
  ::close(fd);
  return std::unexpected(sys_error(path.c_str(), err));
}

NamedMutex::NamedMutex(NamedMutex&& o) noexcept : fd_(std::exchange(o.fd_, -1)), held_(o.held_) {}
NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    held_ = o.held_;
  }
  return *this;
}
// Closing the descriptor releases the lock. The file stays on disk, so its presence says nothing;
// only the lock on it counts.
NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- event

std::expected<ActivationEvent, std::string> ActivationEvent::create(std::string_view name, const fs::path& dir) {
  const fs::path path = event_path(name, dir);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(path.string() + ": caminho longo demais para um soquete");
  // Non-blocking, so a wake can take every waiting connection and stop.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  ::unlink(path.c_str());
  // bind creates the socket file and chmod narrows it before listen, so no connection is accepted
  // under the wider mode.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(path.c_str(), err));
  }
  return ActivationEvent(fd, path);
}

bool ActivationEvent::signal(std::string_view name, const fs::path& dir) {
  auto addr = socket_address(event_path(name, dir));
  if (!addr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The connection is the signal. The byte after it is a courtesy that may
  // find the connection already taken and closed: trying again would signal twice.
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0;
  if (reached) {
    // MSG_NOSIGNAL makes a closed peer an ignored error instead of a SIGPIPE, which by default
    // would end the process.
    const char one = 1;
    (void)::send(fd, &one, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  // True means the connection was queued, not that the listener has already taken it.
  return reached;
}

ActivationEvent::ActivationEvent(ActivationEvent&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
ActivationEvent& ActivationEvent::operator=(ActivationEvent&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
ActivationEvent::~ActivationEvent() {
  // A moved-from object must not reach the unlink: the new owner may be listening at that path.
  if (fd_ < 0) return;
  ::close(fd_);
  // A later instance replaces the file anyway; removing it spares the next
  // second start its connection attempts against a dead socket.
  ::unlink(path_.c_str());
}

ActivationEvent::Wait ActivationEvent::wait(std::optional<std::chrono::milliseconds> limit) {
  if (fd_ < 0) return Wait::failed;
  // The deadline is fixed once, so interruptions and connections from other users do not stretch
  // the limit.
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past gives 0, a poll that returns at once; a negative number would wait
      // for ever.
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Wait::failed;
    if (n == 0) return Wait::timed_out;
    // Take every connection that waits now: together they are one signal.
    bool signalled = false;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED means that peer gave up before it was accepted; others may still be queued
        // behind it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Connections already taken are gone from the queue, so their signal is reported ahead of
        // the error.
        return signalled ? Wait::signalled : Wait::failed;
      }
      if (same_user(c)) signalled = true;
      ::close(c);
    }
    if (signalled) return Wait::signalled;
  }
}

// The pauses cover the moment when the running instance has the lock but does not listen yet. With
// the defaults they add up to 8 x 40 = 320 ms before it gives up.
bool signal_running_instance(const fs::path& dir, int attempts, std::chrono::milliseconds pause) {
  for (int i = 0; i < attempts; ++i) {
    if (ActivationEvent::signal(kActivationEventName, dir)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

// The callback runs on this thread between waits, so signals that arrive during it queue up and
// cause one further call.
void run_activation_listener(ActivationEvent event, NamedMutex mutex, const std::function<void()>& on_signal) {
  while (event.wait() == ActivationEvent::Wait::signalled) on_signal();
  // The handles go with this frame: the event and the mutex are closed.
  (void)mutex;
}

}  // namespace qv::platform

#pragma once
// One running instance per user session. The single-instance mutex is an
// exclusive flock on a lock file; the activation event is a Unix socket that
// the running instance listens on. Both live in the session's folder of named
// objects ($XDG_RUNTIME_DIR, else a private /tmp/quintavelor-<uid>) under the
// object's name without its "Local\" namespace. The kernel drops the lock with
// the process, so a crashed instance leaves nothing that blocks the next start.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kSingleInstanceMutexName = "Local\\Quintavelor_SingleInstance_Mutex_v1";
inline constexpr std::string_view kActivationEventName = "Local\\Quintavelor_SingleInstance_Activate_v1";

// The folder of this session's named objects: `runtime_dir` when it is an
// absolute path, else `fallback_base`/quintavelor-<uid>, created 0700. A
// fallback folder that is not a plain directory of `uid` with no access for
// others is refused: another user could otherwise take over the name.
std::expected<std::filesystem::path, std::string> session_object_dir(const char* runtime_dir,
                                                                     const std::filesystem::path& fallback_base,
                                                                     uid_t uid);
// The same for this process ($XDG_RUNTIME_DIR, /tmp, the real user id).
std::expected<std::filesystem::path, std::string> session_object_dir();

// "Local\Quintavelor_X" -> "Quintavelor_X".
std::string object_file_name(std::string_view name);

class NamedMutex {
 public:
  // Opens or creates the mutex. already_exists() tells that another process
  // holds it; a failure means the mutex cannot be had at all.
  static std::expected<NamedMutex, std::string> create(std::string_view name, const std::filesystem::path& dir);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  bool already_exists() const { return !held_; }

 private:
  NamedMutex(int fd, bool held) : fd_(fd), held_(held) {}
  int fd_ = -1;
  bool held_ = false;
};

// Auto-reset: one wait consumes every signal that arrived before it, so
// signals waiting together count as one.
class ActivationEvent {
 public:
  // Only the holder of the mutex creates the event; a socket file left by an
  // instance that died is replaced.
  static std::expected<ActivationEvent, std::string> create(std::string_view name, const std::filesystem::path& dir);
  // Sets the event of the running instance; false when nobody listens.
  static bool signal(std::string_view name, const std::filesystem::path& dir);

  ActivationEvent(ActivationEvent&& other) noexcept;
  ActivationEvent& operator=(ActivationEvent&& other) noexcept;
  ActivationEvent(const ActivationEvent&) = delete;
  ActivationEvent& operator=(const ActivationEvent&) = delete;
  ~ActivationEvent();

  enum class Wait { signalled, timed_out, failed };
  // Without a limit it waits for ever.
  Wait wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  explicit ActivationEvent(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// A second instance's signal: up to `attempts` tries, with `pause` after each
// failed one (also after the last). True when the running instance was reached.
bool signal_running_instance(const std::filesystem::path& dir, int attempts = 8,
                             std::chrono::milliseconds pause = std::chrono::milliseconds(40));

// Thread body of the running instance: calls `on_signal` once per wake of the
// event until a wait fails, then closes the event and the mutex.
void run_activation_listener(ActivationEvent event, NamedMutex mutex, const std::function<void()>& on_signal);

}  // namespace qv::platform

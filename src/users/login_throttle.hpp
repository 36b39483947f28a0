#pragma once
// Slows down password guessing: per login name, failed attempts in a row
// are counted in memory, and from the sixth attempt on each attempt is
// checked only after a wait that doubles with every further failure.
//
// Attempt n for a name (n = failures since its last success + 1) is free for
// n <= 5. From n = 6 on it is checked only 2^(n-5) seconds after the last
// failure, at most 30 s: the 6th attempt 2 s after the 5th failure, the 7th
// 4 s after the 6th, then 8 s, 16 s, and 30 s from the 10th on. An attempt
// that comes earlier is not checked at all: it is answered at once with
// "Muitas tentativas. Aguarde N segundos." and does not count as a failure.
// Answering at once instead of holding the call keeps a flood of attempts
// from tying up the worker threads that every other screen needs, and tells
// the operator why the login did not happen. A success clears the name.
//
// Names are case-folded and trimmed, so every spelling of a name shares one
// count. Attempts still being checked count as failures until they end, so a
// burst of simultaneous attempts gets no more checks than a sequence would.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv::users {

using json = nlohmann::json;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kLongestWait{30};
  // Beyond this many names the one with the fewest failures (the oldest of
  // them) is forgotten, so that a stream of invented names can neither grow
  // the process without bound nor cheaply wipe out a name under attack.
  static constexpr size_t kMaxNames = 4096;

  explicit LoginThrottle(Now now = &Clock::now) : now_(std::move(now)) {}

  // The wait owed after `failures` failures in a row (zero below five).
  static std::chrono::seconds wait_after(int failures);
  // "Muitas tentativas. Aguarde N segundos."
  static std::string refusal_text(std::chrono::seconds wait);

  enum class Outcome { Success, Failure, Undecided };

  // One admitted attempt; ending it without an outcome counts as Undecided
  // (the check could not be made, e.g. the database failed).
  class Attempt {
   public:
    Attempt(LoginThrottle* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Attempt(Attempt&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt() { finish(Outcome::Undecided); }
    void finish(Outcome o) {
      if (owner_) std::exchange(owner_, nullptr)->settle(key_, o);
    }

   private:
    LoginThrottle* owner_;
    std::string key_;
  };

  // The attempt for `name`, or how long the caller must wait before one is
  // checked (always at least 2 s, the shortest wait).
  std::expected<Attempt, std::chrono::seconds> admit(std::string_view name);

  // Failures in a row recorded for `name` (for the diagnostics and tests).
  int failures(std::string_view name) const;

  static std::string key_of(std::string_view name);

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    Clock::time_point last_failure{};
  };
  void settle(const std::string& key, Outcome o);
  void make_room();

  Now now_;
  mutable std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
};

// The "users.login" reply for `payload` from `check` (the real login), run
// only when the throttle admits the attempt; a reply with "success" true
// clears the name, {"success": false} counts as a failure, and a failed call
// counts as neither.
std::expected<json, std::string> throttled_login(LoginThrottle& throttle, const json& payload,
                                                 const std::function<std::expected<json, std::string>()>& check);

}  // namespace qv::users

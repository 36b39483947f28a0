/*
 * Keeps, per normalised login name, the failures in a row and the attempts still running, in one
 * map guarded by a mutex. throttled_login drives it: admit either refuses with a wait or reserves
 * a slot, the check runs without the lock held, and finishing the Attempt calls settle, which
 * frees the slot and books the outcome. An entry is dropped once it has neither failures nor
 * running attempts.
 */
#include "users/login_throttle.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "users/login.hpp"

namespace qv::users {

std::chrono::seconds LoginThrottle::wait_after(int failures) {
  if (failures < kFreeAttempts) return std::chrono::seconds(0);
  // 2^(n-5) for attempt n = failures + 1; the shift is bounded before it can overflow.
  const int exponent = failures + 1 - kFreeAttempts;
  // Five failures give exponent 1 and 2 s, eight give 4 and 16 s; exponent 5 would be 32 s,
  // already past the cap.
  if (exponent >= 5) return kLongestWait;
  return std::min(kLongestWait, std::chrono::seconds(int64_t{1} << exponent));
}

std::string LoginThrottle::refusal_text(std::chrono::seconds wait) {
  return "Muitas tentativas. Aguarde " + std::to_string(wait.count()) + " segundos.";
}

std::string LoginThrottle::key_of(std::string_view name) {
  return common::to_lower_unicode(common::trim_unicode_ws(name));
}

std::expected<LoginThrottle::Attempt, std::chrono::seconds> LoginThrottle::admit(std::string_view name) {
  std::string key = key_of(name);
  std::lock_guard g(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    make_room();
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  // Three failures and two running attempts make five, so the next one is refused. From there on a
  // single running attempt blocks the name, because its outcome is still open.
  const int pending = e.failures + e.in_flight;
  if (pending >= kFreeAttempts) {
    const auto shortest = wait_after(kFreeAttempts);
    if (e.in_flight > 0) return std::unexpected(std::max(shortest, wait_after(pending)));
    const auto ready = e.last_failure + wait_after(e.failures);
    const auto now = now_();
    if (now < ready) {
      // Rounded up, so that waiting the time told is always enough; never
      // below the shortest wait, so the text is the same for every refusal.
      auto left = std::chrono::ceil<std::chrono::seconds>(ready - now);
      return std::unexpected(std::max(shortest, left));
    }
  }
  // Reserved under the same lock as the test above, so two threads cannot both take the last free
  // slot.
  ++e.in_flight;
  return Attempt(this, std::move(key));
}

void LoginThrottle::settle(const std::string& key, Outcome o) {
  std::lock_guard g(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.in_flight > 0) --e.in_flight;
  if (o == Outcome::Failure) {
    ++e.failures;
    e.last_failure = now_();
  } else if (o == Outcome::Success) {
    e.failures = 0;
  }
  // Undecided changes neither the count nor last_failure.
  if (e.failures == 0 && e.in_flight == 0) entries_.erase(it);
}

void LoginThrottle::make_room() {
  if (entries_.size() < kMaxNames) return;
  // Entries with a running attempt stay, since settle still has to find them; if all are running,
  // nothing is evicted and the map grows past kMaxNames.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.in_flight > 0) continue;
    // The fewest failures go first, so that flooding with invented names does
    // not wipe out the count of a name under attack; then the oldest.
    if (victim == entries_.end() ||
        std::pair(it->second.failures, it->second.last_failure) <
            std::pair(victim->second.failures, victim->second.last_failure))
      victim = it;
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

int LoginThrottle::failures(std::string_view name) const {
  std::lock_guard g(m_);
  auto it = entries_.find(key_of(name));
  return it == entries_.end() ? 0 : it->second.failures;
}

std::expected<json, std::string> throttled_login(LoginThrottle& throttle, const json& payload,
                                                 const std::function<std::expected<json, std::string>()>& check) {
  auto attempt = throttle.admit(login_name(payload));
  if (!attempt) return json{{"success", false}, {"message", LoginThrottle::refusal_text(attempt.error())}};
  auto reply = check();
  if (reply) {
    const bool ok = reply->is_object() && reply->contains("success") && (*reply)["success"] == true;
    // A reply without "success" counts as a failure too. When the call itself failed, this is
    // skipped and the Attempt's destructor settles it as Undecided.
    attempt->finish(ok ? LoginThrottle::Outcome::Success : LoginThrottle::Outcome::Failure);
  }
  return reply;
}

}  // namespace qv::users

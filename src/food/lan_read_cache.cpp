#include "food/lan_read_cache.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace qv::food {

namespace {

struct Entry {
  std::atomic<std::uint64_t> changes{0};
  std::mutex build_lock;
  std::shared_mutex lock;
  std::shared_ptr<const std::string> body;
  std::uint64_t built_after = 0;  // the count of changes read before the build began
  std::chrono::steady_clock::time_point built_at;
};

Entry& entry(LanRead which) {
  static Entry entries[3];
  return entries[static_cast<int>(which)];
}

std::shared_ptr<const std::string> current(Entry& e, std::uint64_t changes, std::chrono::milliseconds max_age) {
  std::shared_lock l(e.lock);
  if (!e.body || e.built_after != changes || std::chrono::steady_clock::now() - e.built_at >= max_age) return nullptr;
  return e.body;
}

}  // namespace

void lan_reads_changed(bool menu, bool tables) {
  if (menu) entry(LanRead::Menu).changes.fetch_add(1);
  if (tables) {
    entry(LanRead::Tables).changes.fetch_add(1);
    entry(LanRead::OpenCommands).changes.fetch_add(1);
  }
}

std::shared_ptr<const std::string> cached_lan_read(LanRead which, std::chrono::milliseconds max_age,
                                                   const std::function<std::optional<std::string>()>& build) {
  Entry& e = entry(which);
  if (auto body = current(e, e.changes.load(), max_age)) return body;
  std::lock_guard one_build(e.build_lock);
  // The count is read before the build's own reads begin: a change committed
  // during the build leaves the entry out of date for the next reader.
  const std::uint64_t changes = e.changes.load();
  if (auto body = current(e, changes, max_age)) return body;  // built while this reader waited
  auto built = build();
  if (!built) return nullptr;
  auto body = std::make_shared<const std::string>(std::move(*built));
  std::unique_lock l(e.lock);
  e.body = body;
  e.built_after = changes;
  e.built_at = std::chrono::steady_clock::now();
  return body;
}

}  // namespace qv::food

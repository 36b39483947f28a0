#include "food/lan_read_cache.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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

struct ItemsEntry {
  std::shared_ptr<const std::string> body;
  std::uint64_t built_after = 0;
  std::chrono::steady_clock::time_point built_at;
};

// The comandas a shop's devices read at one time are a few hundred at most;
// past this many entries the out-of-date ones go, and then all.
constexpr std::size_t kMostCommandItems = 1024;

struct CommandItems {
  std::atomic<std::uint64_t> changes{0};
  std::shared_mutex lock;
  std::unordered_map<std::int32_t, ItemsEntry> entries;
};

CommandItems& command_items() {
  static CommandItems items;
  return items;
}

bool fresh(const ItemsEntry& e, std::uint64_t changes, std::chrono::milliseconds max_age,
           std::chrono::steady_clock::time_point now) {
  return e.body && e.built_after == changes && now - e.built_at < max_age;
}

}  // namespace

void lan_reads_changed(bool menu, bool tables) {
  if (menu) entry(LanRead::Menu).changes.fetch_add(1);
  if (tables) {
    entry(LanRead::Tables).changes.fetch_add(1);
    entry(LanRead::OpenCommands).changes.fetch_add(1);
    command_items().changes.fetch_add(1);
  }
}

std::shared_ptr<const std::string> cached_command_items(std::int32_t comanda, std::chrono::milliseconds max_age,
                                                        const std::function<std::optional<std::string>()>& build) {
  CommandItems& c = command_items();
  // Read before the build's own reads begin, as for the other entries.
  const std::uint64_t changes = c.changes.load();
  {
    std::shared_lock l(c.lock);
    if (auto it = c.entries.find(comanda);
        it != c.entries.end() && fresh(it->second, changes, max_age, std::chrono::steady_clock::now()))
      return it->second.body;
  }
  auto built = build();
  if (!built) return nullptr;
  auto body = std::make_shared<const std::string>(std::move(*built));
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock l(c.lock);
  if (c.entries.size() >= kMostCommandItems && !c.entries.contains(comanda)) {
    std::erase_if(c.entries, [&](const auto& kv) { return !fresh(kv.second, changes, max_age, now); });
    if (c.entries.size() >= kMostCommandItems) c.entries.clear();
  }
  ItemsEntry& e = c.entries[comanda];
  // A reader that began after a later change may have stored its build first.
  if (!e.body || e.built_after <= changes) e = ItemsEntry{body, changes, now};
  return body;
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

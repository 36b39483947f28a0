#include "food/lan_pool.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::food {

namespace {

struct LanConnections {
  std::mutex lock;
  std::condition_variable opened;
  // The shared pool the connections are (or are being) opened for, held so
  // that its place cannot be taken by a pool built later: a pool of another
  // database, or of the same one built again, is not served by these.
  std::optional<db::DbPool> origin;
  std::optional<db::DbPool> own;
  bool opening = false;
  std::uint64_t turn = 0;  // each open or close is a new turn; an older opener's pool is not kept

  bool for_origin(const db::DbPool& shared) const {
    return origin && shared.valid() && &origin->config() == &shared.config();
  }
};

// Never destroyed: an opener still at work when the program ends must not
// find it gone.
LanConnections& lan_connections() {
  static auto* c = new LanConnections;
  return *c;
}

}  // namespace

void open_lan_connections(const db::DbPool& shared) {
  if (!shared.valid()) return;
  LanConnections& c = lan_connections();
  std::optional<db::DbPool> old;
  std::uint64_t turn = 0;
  {
    std::lock_guard l(c.lock);
    if (c.for_origin(shared) && (c.own || c.opening)) return;
    old = std::move(c.own);
    c.own.reset();
    c.origin = shared;
    c.opening = true;
    turn = ++c.turn;
  }
  if (old) old->close();
  // Opened beside the program's start, not in its way: the first requests
  // wait for them (as they would for any connection), nothing else does.
  db::FirebirdConfig cfg = shared.config();
  cfg.pool_size = kLanConnections;
  std::thread([cfg, turn] {
    auto built = db::build_pool(cfg);
    if (!built)
      std::fprintf(stderr, "[Quintavelor Food LAN] Conexões próprias indisponíveis (%s); usando as do programa.\n",
                   db::db_error_message(built.error()).c_str());
    LanConnections& c = lan_connections();
    std::optional<db::DbPool> late;
    {
      std::lock_guard l(c.lock);
      if (turn == c.turn) {
        c.opening = false;
        if (built) c.own = std::move(*built);
      } else if (built) {
        late = std::move(*built);
      }
    }
    c.opened.notify_all();
    if (late) late->close();
  }).detach();
}

void close_lan_connections() {
  LanConnections& c = lan_connections();
  std::optional<db::DbPool> old;
  {
    std::lock_guard l(c.lock);
    old = std::move(c.own);
    c.own.reset();
    c.origin.reset();
    c.opening = false;
    ++c.turn;
  }
  c.opened.notify_all();
  if (old) old->close();
}

db::DbPool lan_connections_for(const db::DbPool& shared) {
  LanConnections& c = lan_connections();
  std::unique_lock l(c.lock);
  if (!c.for_origin(shared)) return shared;
  if (c.opening) c.opened.wait_for(l, shared.config().checkout_timeout, [&] { return !c.opening || !c.for_origin(shared); });
  if (c.own && c.for_origin(shared)) return *c.own;
  return shared;
}

}  // namespace qv::food

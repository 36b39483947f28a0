#include "food/lan_pool.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

namespace qv::food {

namespace {

struct LanConnections {
  std::mutex lock;
  // The shared pool the connections were opened for (held, so that its
  // place cannot be taken by a pool built later): a pool of another
  // database, or of the same one built again, is not served by these.
  std::optional<db::DbPool> origin;
  std::optional<db::DbPool> own;

  bool serves(const db::DbPool& shared) const {
    return own && origin && shared.valid() && &origin->config() == &shared.config();
  }
};

LanConnections& lan_connections() {
  static LanConnections c;
  return c;
}

}  // namespace

void open_lan_connections(const db::DbPool& shared) {
  if (!shared.valid()) return;
  LanConnections& c = lan_connections();
  {
    std::lock_guard l(c.lock);
    if (c.serves(shared)) return;
  }
  db::FirebirdConfig cfg = shared.config();
  cfg.pool_size = kLanConnections;
  auto built = db::build_pool(cfg);
  if (!built)
    std::fprintf(stderr, "[Quintavelor Food LAN] Conexões próprias indisponíveis (%s); usando as do programa.\n",
                 db::db_error_message(built.error()).c_str());
  std::optional<db::DbPool> old;
  {
    std::lock_guard l(c.lock);
    old = std::move(c.own);
    c.own.reset();
    c.origin.reset();
    if (built) {
      c.own = std::move(*built);
      c.origin = shared;
    }
  }
  if (old) old->close();
}

void close_lan_connections() {
  LanConnections& c = lan_connections();
  std::optional<db::DbPool> old;
  {
    std::lock_guard l(c.lock);
    old = std::move(c.own);
    c.own.reset();
    c.origin.reset();
  }
  if (old) old->close();
}

db::DbPool lan_connections_for(const db::DbPool& shared) {
  LanConnections& c = lan_connections();
  std::lock_guard l(c.lock);
  if (c.serves(shared)) return *c.own;
  return shared;
}

}  // namespace qv::food

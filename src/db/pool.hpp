#pragma once
// The process's shared pool of database connections.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/db_error.hpp"

namespace qv::db {

struct FirebirdConfig {
  std::string host;
  std::string database;
  std::string user;
  std::string password;
  std::filesystem::path client_library;
  uint16_t port = 3050;
  uint32_t pool_size = 5;
  std::chrono::milliseconds checkout_timeout{15000};
  std::optional<std::chrono::milliseconds> idle_timeout;  // none: an idle connection is never closed for its age
  std::optional<std::chrono::milliseconds> max_lifetime;
};

// The clock that decides when an idle connection is tested; replaceable so
// that the 30-second rule can be shown without waiting.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

std::optional<DbError> validate_firebird_config(const FirebirdConfig& cfg);

struct PoolStats {
  uint64_t opened = 0;         // attachments made
  uint64_t closed = 0;         // attachments dropped (broken or refused)
  uint64_t health_checks = 0;  // "SELECT 1 FROM RDB$DATABASE" probes run at checkout
};

namespace detail {
struct PoolCore;
struct PoolHandle;
}  // namespace detail

class DbPool;
struct CatalogueCache;

// A connection checked out of the pool; given back when dropped. A connection
// flagged broken is closed instead of going back.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  void mark_broken() { conn_->mark_broken(); }
  // Records a success on the connection (its last-used time becomes now).
  void touch();

 private:
  friend class DbPool;
  friend DbResult<PooledConnection> get_connection(const DbPool& pool);
  PooledConnection(std::shared_ptr<detail::PoolHandle> h, std::unique_ptr<Connection> c)
      : handle_(std::move(h)), conn_(std::move(c)) {}
  void release();
  std::shared_ptr<detail::PoolHandle> handle_;
  std::unique_ptr<Connection> conn_;
};

// A cheap, shareable handle; the pool closes its connections when the last
// holder (including checked-out connections) lets go.
class DbPool {
 public:
  DbPool() = default;
  bool valid() const { return handle_ != nullptr; }
  PoolStats stats() const;
  const FirebirdConfig& config() const;
  // Ends the pool for every holder: idle connections close now, a connection
  // given back later closes instead of staying, and later checkouts fail at
  // once. For the program's stop, so no attachment outlives it.
  void close() const;
  // What catalogue_snapshot keeps for this pool's database; none for a pool never built.
  CatalogueCache* catalogue_cache() const;

 private:
  friend DbResult<DbPool> build_pool(const FirebirdConfig& cfg, PoolClock clock);
  friend DbResult<PooledConnection> get_connection(const DbPool& pool);
  friend ClientResult<std::unique_ptr<Connection>> open_outside_pool(const DbPool& pool);
  std::shared_ptr<detail::PoolHandle> handle_;
};

std::chrono::steady_clock::time_point steady_now();

// Validates, builds, and waits (up to the checkout time-out) for the pool to fill.
DbResult<DbPool> build_pool(const FirebirdConfig& cfg, PoolClock clock = steady_now);

// A connection that passed the checkout test, or Pool after the checkout time-out.
DbResult<PooledConnection> get_connection(const DbPool& pool);

// An attachment of the pool's database with the pool's credentials, outside
// the pool: for a transaction held open while the pool's connections work.
ClientResult<std::unique_ptr<Connection>> open_outside_pool(const DbPool& pool);

}  // namespace qv::db

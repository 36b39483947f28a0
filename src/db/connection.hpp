#pragma once
// One attachment to the database and the statements run on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_error.hpp"
#include "db/db_value.hpp"
#include "db/fb_client.hpp"

namespace qv::db {

struct TxOptions {
  enum class Isolation { Concurrency, Consistency, ReadCommitted };
  enum class RecVersion { RecVersion, NoRecVersion, ReadConsistency };
  Isolation isolation = Isolation::Consistency;
  RecVersion rec_version = RecVersion::NoRecVersion;  // read committed only
  bool read_only = false;
  bool wait = true;
  std::optional<int32_t> lock_timeout;  // seconds, with wait only
};

// Consistency (table stability), read-write, wait without time-out.
inline constexpr TxOptions STANDARD_TX_OPTIONS{.isolation = TxOptions::Isolation::Consistency};
// Read committed without record versions, read-write, wait without time-out.
inline constexpr TxOptions READ_COMMITTED_TX_OPTIONS{.isolation = TxOptions::Isolation::ReadCommitted,
                                                     .rec_version = TxOptions::RecVersion::NoRecVersion};

// The transaction parameter block, items in the order the server documents.
std::vector<uint8_t> build_tpb(const TxOptions& o);

struct ConnectParams {
  std::string host;
  uint16_t port = 3050;
  std::string database;
  std::string user;
  std::string password;
  std::string role;  // empty: none
  unsigned connect_timeout_s = 15;
};

// "host/port:file"
std::string connection_string(const ConnectParams& p);

struct ExecResult {
  std::vector<ResultRow> rows;
  int64_t affected = 0;  // filled only when asked for
};

class Connection;

// Statements this process has run on any connection (each execution once,
// whatever it did or however it ended), the statements it prepared, and
// the schema changes among them (statements the server calls DDL). Cheap to
// read: tests and benchmarks count a piece of work by the difference; the
// catalogue snapshot knows by the second whether what it holds may be out of
// date.
uint64_t statements_run();
uint64_t statements_prepared();
uint64_t schema_changes();
// Counts a schema change made outside the connections (an isql script).
void note_schema_change();

// An explicit transaction on one connection; rolled back if dropped unfinished.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(o.conn_), tra_(o.tra_) { o.tra_ = nullptr; }
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();

  ClientResult<std::vector<ResultRow>> query(std::string_view sql, std::span<const Param> params = {});
  ClientResult<std::optional<ResultRow>> query_one(std::string_view sql, std::span<const Param> params = {});
  ClientResult<void> exec(std::string_view sql, std::span<const Param> params = {});
  // As exec, giving the rows the statement changed; costs one more round trip.
  ClientResult<int64_t> exec_count(std::string_view sql, std::span<const Param> params = {});
  ClientResult<ExecResult> run(std::string_view sql, std::span<const Param> params = {}, bool count_rows = false);

  ClientResult<void> commit();
  ClientResult<void> rollback();
  bool active() const { return tra_ != nullptr; }
  Connection& connection() { return *conn_; }

 private:
  friend class Connection;
  Tx(Connection* c, Firebird::ITransaction* t) : conn_(c), tra_(t) {}
  Connection* conn_;
  Firebird::ITransaction* tra_;
};

class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static ClientResult<std::unique_ptr<Connection>> open(std::shared_ptr<const FbClient> client,
                                                        const ConnectParams& p);
  // Creates the database file through the server (page size 16384, UTF8).
  static ClientResult<std::unique_ptr<Connection>> create_database(std::shared_ptr<const FbClient> client,
                                                                   const ConnectParams& p);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each statement commits on its own, in a read-committed transaction.
  ClientResult<std::vector<ResultRow>> query(std::string_view sql, std::span<const Param> params = {});
  ClientResult<void> exec(std::string_view sql, std::span<const Param> params = {});
  ClientResult<int64_t> exec_count(std::string_view sql, std::span<const Param> params = {});
  ClientResult<ExecResult> run(std::string_view sql, std::span<const Param> params = {}, bool count_rows = false);

  ClientResult<Tx> begin(const TxOptions& o);

  // Drops the database this connection is attached to; the connection is gone afterwards.
  ClientResult<void> drop_database();

  // The server's number for this attachment (CURRENT_CONNECTION), read once.
  ClientResult<int64_t> attachment_id();

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  void mark_broken() { broken_.store(true, std::memory_order_release); }
  // Whether a call on this connection found the route to the server failed
  // (is_network_failure); the pool then doubts its other idle connections.
  bool route_failed() const { return route_failed_; }
  TimePoint last_used() const { return last_used_; }
  void set_last_used(TimePoint t) { last_used_ = t; }

  const FbClient& client() const { return *client_; }

 private:
  friend class Tx;
  Connection(std::shared_ptr<const FbClient> c, Firebird::IAttachment* a);

  ClientResult<ExecResult> run_in(Firebird::ITransaction* tra, std::string_view sql, std::span<const Param> params,
                                  bool count_rows);
  ClientResult<Firebird::IStatement*> prepared(Firebird::ITransaction* tra, std::string_view sql);
  void forget(std::string_view sql);
  void free_statements();
  ClientError take_error();

  struct CachedStatement {
    Firebird::IStatement* stmt;
    std::list<std::string>::iterator lru;
  };

  std::shared_ptr<const FbClient> client_;
  Firebird::IAttachment* att_;
  FbStatus status_;
  std::atomic<bool> broken_{false};
  bool route_failed_ = false;
  TimePoint last_used_{};
  std::optional<int64_t> attachment_id_;
  // Prepared statements by SQL text, most recently used first.
  std::unordered_map<std::string_view, CachedStatement> cache_;
  std::list<std::string> lru_;
  // schema_changes() when the cache was last known to be current.
  uint64_t cache_schema_changes_ = schema_changes();
  static constexpr size_t kStatementCacheSize = 64;
};

}  // namespace qv::db

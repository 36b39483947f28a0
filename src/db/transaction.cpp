/*
 * Holds the non-template half of with_transaction and with_connection: checking out, beginning,
 * ending, and deciding whether a connection may be used again. A connection is marked broken when
 * its own state is in doubt, not when a statement merely fails.
 */
#include "db/transaction.hpp"

namespace qv::db {

namespace detail {

DbResult<PooledConnection> checkout(const DbPool& pool) { return get_connection(pool); }

DbResult<TxLease> begin_leased(const DbPool& pool, const TxOptions& opts) {
  auto c = get_connection(pool);
  if (!c) return std::unexpected(std::move(c.error()));
  auto tx = c->conn().begin(opts);
  if (!tx) {
    // Other errors would meet a new connection just the same, so they are returned at once.
    if (!is_connection_error(tx.error())) return std::unexpected(DbError::fb(std::move(tx.error())));
    // The connection died while idle: once more on another one, never a third time.
    c->mark_broken();
    { PooledConnection dead = std::move(*c); }  // given back now: the pool closes it
    c = get_connection(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    tx = c->conn().begin(opts);
    if (!tx) {
      if (is_connection_error(tx.error())) c->mark_broken();
      return std::unexpected(DbError::fb(std::move(tx.error())));
    }
  }
  // TxLease declares conn before tx, so the transaction is destroyed first, while its connection
  // is still held.
  return TxLease{std::move(*c), std::move(*tx)};
}

DbError fail_leased(TxLease& lease, ClientError work_error) {
  auto rb = lease.tx.rollback();
  // When the rollback fails too, both errors are reported, and the connection is marked broken as
  // its transaction may still be open.
  if (!rb) {
    lease.conn.mark_broken();
    return DbError::rollback_failed(std::move(work_error), std::move(rb.error()));
  }
  if (is_connection_error(work_error)) lease.conn.mark_broken();
  return DbError::fb(std::move(work_error));
}

std::optional<DbError> commit_leased(TxLease& lease) {
  auto c = lease.tx.commit();
  if (!c) {
    lease.conn.mark_broken();
    // The server may have committed before the failure, so this must not be reported as a
    // rollback.
    return DbError::commit_unknown(std::move(c.error()));
  }
  lease.conn.touch();
  return std::nullopt;
}

DbError fail_connection(PooledConnection& c, ClientError e) {
  if (is_connection_error(e)) c.mark_broken();
  return DbError::fb(std::move(e));
}

}  // namespace detail

DbResult<void> execute_sql(const DbPool& pool, std::string_view sql) {
  return with_connection(pool, [&](Connection& c) -> ClientResult<void> {
    auto r = c.exec(sql);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

DbResult<void> execute_sql_batch(const DbPool& pool, std::span<const std::string> statements) {
  return with_connection(pool, [&](Connection& c) -> ClientResult<void> {
    for (const auto& s : statements)
      if (auto r = c.exec(s); !r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

std::expected<void, std::string> execute_ddl(const DbPool& pool, std::string_view sql) {
  auto r = execute_sql(pool, sql);
  if (!r) return std::unexpected(db_error_message(r.error()));
  return {};
}

}  // namespace qv::db

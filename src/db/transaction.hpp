#pragma once
// The only ways modules touch the database: work in one explicit transaction,
// work on a connection whose statements commit one by one, and the ready-made
// statement runners.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/pool.hpp"

namespace qv::db {

namespace detail {

// A checked-out connection with its transaction begun (with the single
// reconnect retry when the begin meets a lost connection).
struct TxLease {
  PooledConnection conn;
  Tx tx;
};
DbResult<TxLease> begin_leased(const DbPool& pool, const TxOptions& opts);
// Rolls back after the work failed; gives the error to report.
DbError fail_leased(TxLease& lease, ClientError work_error);
// Commits; a failure is of unknown outcome.
std::optional<DbError> commit_leased(TxLease& lease);

template <class T>
struct client_result_value;
template <class T>
struct client_result_value<std::expected<T, ClientError>> {
  using type = T;
};

}  // namespace detail

// Runs `work(Tx&) -> ClientResult<R>` once in one transaction: commit on
// success, rollback on failure. A commit that fails is CommitUnknown and is
// never retried, nor is the work run again.
template <class F>
auto with_transaction(const DbPool& pool, const TxOptions& opts, F&& work)
    -> DbResult<typename detail::client_result_value<std::invoke_result_t<F&, Tx&>>::type> {
  using R = typename detail::client_result_value<std::invoke_result_t<F&, Tx&>>::type;
  auto lease = detail::begin_leased(pool, opts);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto r = std::invoke(work, lease->tx);
  if (!r) return std::unexpected(detail::fail_leased(*lease, std::move(r.error())));
  if (auto e = detail::commit_leased(*lease)) return std::unexpected(std::move(*e));
  if constexpr (std::is_void_v<R>)
    return {};
  else
    return std::move(*r);
}

// Writers that meet on the rows they lock (a cash session, a product, a
// customer's credit) under WAIT: Firebird 3 reports the meeting as a deadlock
// or update conflict, also after the other transaction committed. The work
// was rolled back, so running it again is safe and then sees what the other
// one did.
inline bool is_lock_conflict(const DbError& e) {
  return e.kind == DbError::Kind::Fb && is_conflict(e.client);
}

// A unique key or index met a row already there: in a race, the other
// transaction's (a number, an open session, a row 1 taken first).
inline bool is_unique_violation(const DbError& e) {
  return e.kind == DbError::Kind::Fb && (e.client.has_gds(335544665) || e.client.has_gds(335544349));
}

// Lost to a concurrent writer, by its lock or by the key it wrote first: the
// work was rolled back, and run again it sees what the other one did.
inline bool is_lost_race(const DbError& e) { return is_lock_conflict(e) || is_unique_violation(e); }

// with_transaction, run again (at most `retries` more times) while the
// failure is one `again` names.
template <class P, class F>
auto with_transaction_retrying_if(const DbPool& pool, const TxOptions& opts, int retries, P&& again, F&& work) {
  auto r = with_transaction(pool, opts, work);
  for (int i = 0; i < retries && !r && again(r.error()); ++i) r = with_transaction(pool, opts, work);
  return r;
}

// with_transaction, run again (at most `retries` more times) after a lock conflict.
template <class F>
auto with_transaction_retrying(const DbPool& pool, const TxOptions& opts, int retries, F&& work) {
  return with_transaction_retrying_if(pool, opts, retries, is_lock_conflict, std::forward<F>(work));
}

namespace detail {
DbResult<PooledConnection> checkout(const DbPool& pool);
DbError fail_connection(PooledConnection& c, ClientError e);
}  // namespace detail

// Runs `work(Connection&) -> ClientResult<R>`; each statement commits on its own.
template <class F>
auto with_connection(const DbPool& pool, F&& work)
    -> DbResult<typename detail::client_result_value<std::invoke_result_t<F&, Connection&>>::type> {
  using R = typename detail::client_result_value<std::invoke_result_t<F&, Connection&>>::type;
  auto c = detail::checkout(pool);
  if (!c) return std::unexpected(std::move(c.error()));
  auto r = std::invoke(work, c->conn());
  if (!r) return std::unexpected(detail::fail_connection(*c, std::move(r.error())));
  c->touch();
  if constexpr (std::is_void_v<R>)
    return {};
  else
    return std::move(*r);
}

DbResult<void> execute_sql(const DbPool& pool, std::string_view sql);
// In list order on one connection, each committed on its own, up to the first failure.
DbResult<void> execute_sql_batch(const DbPool& pool, std::span<const std::string> statements);
// As execute_sql, with the failure as its message text.
std::expected<void, std::string> execute_ddl(const DbPool& pool, std::string_view sql);

}  // namespace qv::db

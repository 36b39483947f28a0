#pragma once
// Money writes of one cash session meet each other on its row. Under WAIT,
// Firebird 3 reports such a meeting as a deadlock or update conflict, also
// after the other transaction committed; the work rolled back, so running it
// again is safe and then sees what the other one did.

#include <utility>

#include "db/transaction.hpp"

namespace qv::sales {

inline bool is_lock_conflict(const db::DbError& e) {
  if (e.kind != db::DbError::Kind::Fb) return false;
  const db::ClientError& c = e.client;
  // deadlock, update conflict, lock conflict, concurrent transaction
  return c.sqlstate == "40001" || c.has_gds(335544336) || c.has_gds(335544451) || c.has_gds(335544345) ||
         c.has_gds(335544878);
}

// with_transaction, run again (at most `retries` more times) after a lock conflict.
template <class F>
auto with_transaction_retrying(const db::DbPool& pool, const db::TxOptions& opts, int retries, F&& work) {
  auto r = db::with_transaction(pool, opts, work);
  for (int i = 0; i < retries && !r && is_lock_conflict(r.error()); ++i) r = db::with_transaction(pool, opts, work);
  return r;
}

}  // namespace qv::sales

#pragma once
// Stock writers meet each other on the product rows they lock. Under WAIT,
// Firebird 3 reports such a meeting as a deadlock or update conflict, also
// after the other transaction committed; the work was rolled back, so running
// it again is safe and then starts from the stock the other one left.

#include "db/transaction.hpp"

namespace qv::stock {

inline bool is_lock_conflict(const db::DbError& e) {
  if (e.kind != db::DbError::Kind::Fb) return false;
  const db::ClientError& c = e.client;
  // deadlock, update conflict, lock conflict, concurrent transaction
  return c.sqlstate == "40001" || c.has_gds(335544336) || c.has_gds(335544451) || c.has_gds(335544345) ||
         c.has_gds(335544878);
}

// with_transaction, run again at most twice after a lock conflict: for the
// requests the screens send with a request id.
template <class F>
auto with_stock_transaction(const db::DbPool& pool, F&& work) {
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, work);
  for (int i = 0; i < 2 && !r && is_lock_conflict(r.error()); ++i)
    r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, work);
  return r;
}

}  // namespace qv::stock

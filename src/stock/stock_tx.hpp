#pragma once
// Stock writers meet each other on the product rows they lock; the requests
// the screens send with a request id run again at most twice after such a
// lock conflict, and then start from the stock the other one left.

#include "db/transaction.hpp"

namespace qv::stock {

template <class F>
auto with_stock_transaction(const db::DbPool& pool, F&& work) {
  return db::with_transaction_retrying(pool, db::STANDARD_TX_OPTIONS, 2, std::forward<F>(work));
}

}  // namespace qv::stock

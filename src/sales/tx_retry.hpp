#pragma once
// The cash and sale writers' names for the database layer's retry on a lock
// conflict.

#include "db/transaction.hpp"

namespace qv::sales {

using db::is_lock_conflict;
using db::with_transaction_retrying;

}  // namespace qv::sales

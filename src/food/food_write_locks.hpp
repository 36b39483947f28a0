#pragma once
// Food writes of this process that meet on one table or comanda row wait
// here for each other instead of in the database: Firebird answers a
// writer that waited on a row lock with an update conflict even after the
// holder committed, so a burst of writers on one comanda would use up its
// reruns. The database lock still guards against other computers.

#include <cstdint>
#include <mutex>

#include "db/db_error.hpp"

namespace qv::food {

enum class LockedRow { Table, Comanda };

// The mutex of one row (rows share a few dozen stripes). An operation holds
// at most one at a time, so no two of them can wait on each other.
std::mutex& row_write_mutex(LockedRow kind, int64_t id);

// How many times a food write that ended in a lock conflict runs again.
inline constexpr int kLockConflictReruns = 2;

// A write locks a comanda's table before the comanda, so it reads the table
// first without a lock; when the locked comanda is on another table by then
// (moved meanwhile), the write is rolled back and run again like any other
// lock conflict, now locking the table it is on.
db::ClientError comanda_left_locked_table();

}  // namespace qv::food

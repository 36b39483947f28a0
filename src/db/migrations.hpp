#pragma once
// The schema operations the screens can ask for.

#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::db {

// "database.migrate" runs the upgrade runner and answers its reply (or its
// failure text); "database.schemaVersion" answers {"version": n}. The payload
// is not read.
DispatchOutcome migrations_dispatch(const DbPool& pool, std::string_view operation);

}  // namespace qv::db

#pragma once
// The schema operations the screens can ask for.

#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::db {

// "database.schemaVersion" answers {"version": n}. The upgrade runner
// ("database.migrate") is not part of this build yet: not mine.
DispatchOutcome migrations_dispatch(const DbPool& pool, std::string_view operation);

}  // namespace qv::db

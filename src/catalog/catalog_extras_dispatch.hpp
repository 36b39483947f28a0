#pragma once
// The catalogue extras' eleven operations behind one module dispatcher.

#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

// Names are matched whole and with case; any other is not mine.
DispatchOutcome catalog_extras_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

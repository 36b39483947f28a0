#pragma once
// The reports' dispatcher: every operation a read built on demand from the
// live tables; names not yet served here are not mine.

#include <string_view>

#include "common/dispatch.hpp"

namespace qv::reports {

DispatchOutcome reports_analytics_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::reports

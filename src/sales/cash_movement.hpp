#pragma once
// Deposits ("suprimento") and withdrawals ("sangria") of the open cash
// session, each one idempotent under the screen's request id.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

// "cash.movement.deposit" and "cash.movement.withdraw", given {"input", "user"}.
// Always a JSON reply: the movement row with "success": true, the stored
// reply of a repeated request, or {"success": false, "message", "uncertain"}.
DispatchOutcome cash_movement_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales

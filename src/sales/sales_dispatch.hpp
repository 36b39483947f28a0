#pragma once
// The sale's dispatcher: finalisation and cancellation (idempotent writes that
// arrive as {"input", "user"}), the sale history of a period, one sale's
// record, and the status of an earlier write whose outcome the screen missed.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::sales {

DispatchOutcome sales_dispatch(const db::DbPool& pool, std::string_view operation, const nlohmann::json& payload);

}  // namespace qv::sales

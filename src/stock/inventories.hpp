#pragma once
// Physical inventories: open, count (as often as needed), then finalise
// (stock set to the counts, differences posted to the ledger) or cancel.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace qv::stock {

using json = nlohmann::json;

db::DbResult<json> list_inventories(const db::DbPool& pool);
db::DbResult<json> create_inventory(const db::DbPool& pool, int64_t user_id, const std::string& note, bool preload,
                                    std::optional<int64_t> supplier_id);
db::DbResult<json> get_inventory(const db::DbPool& pool, int64_t inventory_id);
db::DbResult<json> save_inventory_counts(const db::DbPool& pool, int64_t inventory_id, const json& items);
db::DbResult<json> finalize_inventory(const db::DbPool& pool, int64_t user_id, int64_t inventory_id);
db::DbResult<json> cancel_inventory(const db::DbPool& pool, int64_t inventory_id);

// The six operations with their payload checks; nullopt for any other name.
std::optional<std::expected<json, std::string>> inventory_operation(const db::DbPool& pool, std::string_view operation,
                                                                    const json& payload);

}  // namespace qv::stock

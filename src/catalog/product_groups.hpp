#pragma once
// The product group tree (group, sub-group, sub-sub-group): its operations,
// the full path of every group, and a group with the groups below it, which
// the product list and the bulk edit filter by.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// " › ": the path separator (U+203A between blanks).
inline constexpr std::string_view kGroupPathSeparator = " \u203A ";

// "catalog.groups.list": the active groups with "CAMINHO", in path order.
std::expected<json, std::string> list_product_groups(const db::DbPool& pool);
// "catalog.groups.save".
std::expected<json, std::string> save_product_group(const db::DbPool& pool, const json& payload);
// "catalog.groups.delete": the group and its direct sub-groups become inactive.
std::expected<json, std::string> delete_product_group(const db::DbPool& pool, const json& payload);

// The path of every active group, outermost name first. Never fails: any
// failure gives the empty map, and callers then show bare names.
std::unordered_map<int32_t, std::string> group_paths(const db::DbPool& pool);

// `group_id` first (whether or not it is an active group), then the active
// groups below it down to three levels; empty for an id below 1.
std::expected<std::vector<int64_t>, std::string> group_with_descendants(const db::DbPool& pool, int64_t group_id);

// The stored commission percentage of a payload value: numbers and decimal
// texts ("7,5"), capped at 100 and rounded to two decimals; nothing for
// negative, unreadable or other values.
std::optional<double> read_commission_pct(const json& v);

}  // namespace qv::catalog

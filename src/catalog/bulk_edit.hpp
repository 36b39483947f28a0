#pragma once
// The bulk product edit: who may use it, the filters and the id selection as
// a WHERE clause with bound parameters, the preview of the first products
// and the apply of the whole change in one transaction.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

inline constexpr size_t kBulkMaxSelectedIds = 5000;
inline constexpr size_t kBulkIdsPerInList = 1000;
inline constexpr size_t kBulkPreviewSample = 50;

// The select list of the statements that read products for the computation.
extern const std::string_view kBulkSnapshotColumns;

struct BulkWhere {
  std::string condition;  // what follows WHERE
  std::vector<db::Param> params;
  bool has_filter = false;
};

// The user's id, or the refusal.
std::expected<int64_t, std::string> check_bulk_permission(const json& payload);
// A copy of the payload whose ID_GRUPO "eq_tree" filters carry the group's sub-tree.
std::expected<json, std::string> expand_group_filters(const db::DbPool& pool, const json& payload);
// Runs no statement.
std::expected<BulkWhere, std::string> build_bulk_where(const json& payload);

std::expected<json, std::string> bulk_preview(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> bulk_apply(const db::DbPool& pool, const json& payload);

// "products.bulkPreview" and "products.bulkApply".
DispatchOutcome bulk_edit_channels(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

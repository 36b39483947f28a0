#pragma once
// Drafts of unsaved screen work (checkout "pdv", service-order editor "os"),
// one JSON file per user and kind on the local disk.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::users {

using json = nlohmann::json;

inline constexpr size_t kMaxDraftBytes = 524'288;

// QUINTAVELOR_DRAFTS_DIR when absolute (trimmed), else the per-user data folder's "drafts".
std::filesystem::path drafts_dir();

std::expected<std::filesystem::path, std::string> draft_path(const std::filesystem::path& folder, int64_t user_id,
                                                             std::string_view kind);
std::expected<json, std::string> save_draft(const std::filesystem::path& folder, int64_t user_id,
                                            std::string_view kind, const json& data);
std::expected<json, std::string> load_draft(const db::DbPool& pool, const std::filesystem::path& folder,
                                            int64_t user_id, std::string_view kind);
std::expected<json, std::string> delete_draft(const std::filesystem::path& folder, int64_t user_id,
                                              std::string_view kind);

// The stored result of a completed operation of this user and kind, or none.
std::expected<std::optional<json>, std::string> find_completed_operation(const db::DbPool& pool,
                                                                         const std::string& request_id,
                                                                         int64_t user_id,
                                                                         std::span<const std::string_view> actions);

DispatchOutcome drafts_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::users

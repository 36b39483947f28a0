#pragma once
// The first administrator's password recovery through the cloud service, and
// the module's dispatcher with database: the update and set-up operations
// without database answer first, then the recovery and the cloud backups.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

// Kept in memory only: a restart needs a new code.
struct RecoverySession {
  std::optional<std::string> request_id;
  std::optional<std::string> reset_token;
  std::optional<std::string> database_id;
  bool first_admin_known = false;
  int32_t first_admin_id = 0;
};

std::unique_lock<std::mutex> lock_recovery_state();
RecoverySession& recovery_session();

std::expected<void, db::DbError> update_user_password_hash(const db::DbPool& pool, const std::string& hash,
                                                           int32_t user_id);
std::expected<std::optional<int32_t>, db::DbError> first_admin_id(const db::DbPool& pool);

std::expected<json, std::string> verify_recovery_code(const db::DbPool& pool, const json& payload);

DispatchOutcome cloud_recovery_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::upkeep

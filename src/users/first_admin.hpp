#pragma once
// The first administrator of a new database and its binding in
// FIRST_ADMIN_RECOVERY, the one user whose password the cloud recovery may
// reset and whom the user operations protect.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::users {

using json = nlohmann::json;

inline constexpr std::string_view kFirstAdminProtected =
    "O administrador inicial não pode ser excluído ou perder seu perfil.";

// False when the table or its row 1 is missing.
db::ClientResult<bool> is_first_admin(db::Connection& c, int64_t user_id);

std::expected<json, std::string> initial_admin_list(const db::DbPool& pool);
// Creates the administrator and binds it in one transaction, only while USUARIOS is empty.
std::expected<json, std::string> create_initial_admin(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> first_admin_state(const db::DbPool& pool);
std::expected<json, std::string> mark_first_admin(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> first_admin_user(const db::DbPool& pool);
std::expected<json, std::string> first_admin_protect(const db::DbPool& pool, const json& payload);

}  // namespace qv::users

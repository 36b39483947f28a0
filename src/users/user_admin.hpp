#pragma once
// User administration for administrators and for users given the
// user-management permission.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"
#include "users/session_user.hpp"

namespace qv::users {

// Administrator, permConfig true, or the leaf gestao.configuracoes.usuarios.
std::expected<Caller, std::string> require_user_admin(const json& payload);

std::expected<json, std::string> list_users(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> users_by_name(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> create_user(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> update_user(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_user(const db::DbPool& pool, const json& payload);

}  // namespace qv::users

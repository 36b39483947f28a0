#pragma once
// Operators and their passwords: bcrypt hashes, legacy plain texts turned
// into hashes at their first successful login, and the read operations the
// login page needs.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace qv::users {

using json = nlohmann::json;

inline constexpr int kBcryptCost = 10;
inline constexpr std::string_view kLoginFailure = "Usuário ou senha inválidos.";
// bcrypt reads only this many bytes of a password: a longer new password
// would be stored as if it ended there.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr std::string_view kPasswordTooLong = "A senha pode ter no máximo 72 bytes (cada letra acentuada conta como 2).";
inline constexpr std::string_view kPasswordInvalidCharacter = "A senha contém um caractere inválido.";

bool is_bcrypt_hash(std::string_view stored);
// "$2b$" with a fresh 16-byte salt; only the first 72 bytes of the password
// count. A password with a NUL byte is refused: the C interface would stop there.
std::expected<std::string, std::string> hash_password(std::string_view password, int cost = kBcryptCost);
// A verification error is a mismatch, and so is a password with a NUL byte.
// Passwords longer than 72 bytes are checked as bcrypt does, by their first
// 72 bytes, so hashes stored before the length limit keep working.
bool verify_password(std::string_view password, std::string_view hash);
// Why a password may not be set (a NUL byte, more than 72 bytes), or nothing.
std::optional<std::string> new_password_refusal(std::string_view password);

// One statement on a pooled connection, its rows as row_to_json_ms objects;
// a failure is its db_error_message text.
std::expected<json, std::string> query_rows_as_json(const db::DbPool& pool, std::string_view sql);
std::expected<json, std::string> query_rows_as_json_by_text(const db::DbPool& pool, std::string_view sql,
                                                            const std::string& text);
void store_password_hash(const db::DbPool& pool, const std::string& hash, int64_t id);

bool permissions_column_exists(const db::DbPool& pool);
bool ensure_permissions_column(const db::DbPool& pool);

// A JSON integer, or a text of an optional sign and decimal digits.
std::optional<int64_t> payload_id(const json& payload);

// The trimmed "nome" of a login payload, as the login looks it up.
std::string login_name(const json& payload);
std::expected<json, std::string> login_user(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> login_list(const db::DbPool& pool);
std::expected<json, std::string> operators_list(const db::DbPool& pool);

}  // namespace qv::users

/*
 * Checks logins against USUARIOS and supplies the password hashing and query helpers that the
 * first-administrator code also uses. login_user makes sure the permissions column exists, reads
 * the row by name, verifies the password, replaces a stored password that is not yet a bcrypt
 * hash, and builds the session user from the row and its permissions. A wrong name and a wrong
 * password get the same reply; a failed query comes back as an error instead.
 */
#include "users/login.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "platform/errno_text.hpp"
#include "users/session_user.hpp"

namespace qv::users {

namespace {

// The differences of all bytes are gathered before the result is tested, so the time taken does
// not show where the first mismatch lies. Only a difference in length ends it early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A cost-10 hash of a random text nobody knows. A login whose name has no
// usable stored hash is checked against it, so the reply takes as long as
// for a known name and the time does not tell which names exist.
constexpr std::string_view kDummyHash = "$2b$10$8JVQXe2s.Wlz2AaOMpE6wOFEMLIgSuVDxnny0jEJZaCtKZlctEcne";
// Characters 4 and 5 of the hash hold the cost. If kBcryptCost changes, the build stops here until
// a dummy hash of the new cost is put in.
static_assert(kDummyHash.substr(4, 2) == "10" && kBcryptCost == 10, "the dummy hash has the cost of new hashes");

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

json login_failure() { return {{"success", false}, {"message", kLoginFailure}}; }

// The typed name is cast: a "?" takes the width of the column beside it, and a
// longer name would fail the login with the server's error instead of finding nobody.
constexpr std::string_view kLoginSelect =
    "SELECT ID, NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, PERM_RELATORIOS, PERM_CONFIG, "
    "PERM_OS_ORDERS, PERM_OS_DASHBOARD, PERM_OS_HISTORY, PERM_OS_CONFIG, PERMISSOES_JSON FROM USUARIOS "
    "WHERE NOME = CAST(? AS VARCHAR(8191))";
// For a database where the column could not be added: naming a missing column would make the whole
// query fail.
constexpr std::string_view kLoginSelectNoColumn =
    "SELECT ID, NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, PERM_RELATORIOS, PERM_CONFIG, "
    "PERM_OS_ORDERS, PERM_OS_DASHBOARD, PERM_OS_HISTORY, PERM_OS_CONFIG FROM USUARIOS "
    "WHERE NOME = CAST(? AS VARCHAR(8191))";

}  // namespace

// Looks at length and prefix only. A damaged hash can pass here, but verify_password then returns
// false for it.
bool is_bcrypt_hash(std::string_view s) {
  if (s.size() < 59 || s.size() > 72) return false;
  auto p = s.substr(0, 4);
  return p == "$2a$" || p == "$2b$" || p == "$2y$";
}

std::expected<std::string, std::string> hash_password(std::string_view password, int cost) {
  // crypt_rn reads a C string and would stop at the first NUL, so that "abc", a NUL and any ending
  // would all hash as "abc".
  if (has_nul(password)) return std::unexpected(std::string(kPasswordInvalidCharacter));
  char salt_bytes[16];
  if (getrandom(salt_bytes, sizeof salt_bytes, 0) != static_cast<ssize_t>(sizeof salt_bytes))
    return std::unexpected(platform::errno_text(errno));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The setting string joins the prefix, the cost and the encoded salt; crypt_rn reads all three
  // from it.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt_bytes, sizeof salt_bytes, setting,
                        sizeof setting))
    return std::unexpected(std::string("bcrypt: ") + platform::errno_text(errno));
  // crypt_data is tens of kilobytes in size, so it is kept off the stack.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  // The library may report failure by a string starting with "*" instead of a null pointer, so
  // both are tested; such a string must not be stored as a hash.
  if (!out || out[0] == '*') return std::unexpected(std::string("bcrypt: falha ao gerar o hash"));
  return std::string(out);
}

bool verify_password(std::string_view password, std::string_view hash) {
  if (!is_bcrypt_hash(hash) || has_nul(password)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password), setting(hash);
  // A bcrypt hash begins with its own prefix, cost and salt, so the stored hash serves as the
  // setting. The right password reproduces the whole string.
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!out || out[0] == '*') return false;
  return equal_constant_time(out, hash);
}

std::optional<std::string> new_password_refusal(std::string_view password) {
  if (has_nul(password)) return std::string(kPasswordInvalidCharacter);
  // Counts bytes, so an accented letter in UTF-8 uses two or more. hash_password does not check
  // the length itself; callers that set a new password ask here first.
  if (password.size() > kMaxPasswordBytes) return std::string(kPasswordTooLong);
  return std::nullopt;
}

std::expected<json, std::string> query_rows_as_json(const db::DbPool& pool, std::string_view sql) {
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
}

std::expected<json, std::string> query_rows_as_json_by_text(const db::DbPool& pool, std::string_view sql,
                                                            const std::string& text) {
  db::Param p[] = {text};
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, p); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
}

// A failed update is ignored: the row keeps its old value, the login goes on, and the next one
// tries again.
void store_password_hash(const db::DbPool& pool, const std::string& hash, int64_t id) {
  db::Param p[] = {hash, id};
  (void)db::with_connection(pool, [&](db::Connection& c) {
    return c.exec("UPDATE USUARIOS SET SENHA = ? WHERE ID = ?", p);
  });
}

bool permissions_column_exists(const db::DbPool& pool) {
  auto c = db::get_connection(pool);
  // No connection or a failed query reads as "no column", which leads login_user to the SELECT
  // that does not need it.
  if (!c) return false;
  auto rows = c->conn().query(
      "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE UPPER(TRIM(RDB$RELATION_NAME)) = 'USUARIOS' AND "
      "UPPER(TRIM(RDB$FIELD_NAME)) = 'PERMISSOES_JSON'");
  return rows && !rows->empty();
}

bool ensure_permissions_column(const db::DbPool& pool) {
  if (permissions_column_exists(pool)) return true;
  // Tried in order until the catalog shows the column. The result of each statement is ignored,
  // because the catalog check also accepts a column that another program added meanwhile.
  for (auto ddl : {"ALTER TABLE USUARIOS ADD PERMISSOES_JSON BLOB SUB_TYPE TEXT",
                   "ALTER TABLE USUARIOS ADD PERMISSOES_JSON BLOB SUB_TYPE 1",
                   "ALTER TABLE USUARIOS ADD PERMISSOES_JSON VARCHAR(8190)"}) {
    // A database user without the right to alter the table fails quietly here.
    (void)db::with_connection(pool, [&](db::Connection& c) { return c.exec(ddl); });
    if (permissions_column_exists(pool)) return true;
  }
  return permissions_column_exists(pool);
}

std::optional<int64_t> payload_id(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("id");
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits reach at most 999'999'999'999'999'999, which fits 64 signed bits, so the loop
  // below cannot overflow. Leading zeros count towards the limit, and a lone sign is refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "-42", v goes from 0 to 4 to 42 and is negated at the end.
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::string login_name(const json& payload) {
  if (!payload.is_object()) return {};
  return std::string(common::trim_unicode_ws(json_value_text(payload.value("nome", json()))));
}

std::expected<json, std::string> login_user(const db::DbPool& pool, const json& payload) {
  const bool has_column = ensure_permissions_column(pool);
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  const std::string name = login_name(p);
  const std::string password = json_value_text(p.value("senha", json()));
  if (name.empty() || password.empty()) return login_failure();
  // A NUL byte would cut the name or the password short further down.
  if (has_nul(name) || has_nul(password)) return login_failure();
  auto rows = query_rows_as_json_by_text(pool, has_column ? kLoginSelect : kLoginSelectNoColumn, name);
  if (!rows) return std::unexpected(rows.error());
  // An unknown name gives an empty object, so SENHA reads as empty and the dummy check below runs
  // for it too.
  json row = rows->empty() ? json::object() : (*rows)[0];
  const std::string stored = json_value_text(row.value("SENHA", json()));
  const bool hashed = is_bcrypt_hash(stored);
  // Every failure costs one bcrypt check, whatever the name holds.
  if (!hashed) (void)verify_password(password, kDummyHash);
  if (rows->empty() || stored.empty()) return login_failure();
  // A stored value that is not a bcrypt hash is compared directly with the typed password.
  if (hashed ? !verify_password(password, stored) : !equal_constant_time(password, stored)) return login_failure();
  const json id_v = row.value("ID", json());
  const int64_t id = id_v.is_number_integer() ? id_v.get<int64_t>() : 0;
  // Runs only after the password has matched, since the typed text is what gets hashed. An id of 0
  // means that no usable ID was read, so there is no row to update.
  if (!hashed && id > 0)
    if (auto h = hash_password(password)) store_password_hash(pool, *h, id);
  // Stays empty when the connection or the lookup fails; the permissions are then resolved from
  // the row's own columns, and the login still succeeds.
  std::optional<PermissionTree> stored_tree;
  (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    stored_tree = load_user_permissions(c, id);
    return {};
  });
  // Must come before the session user is built from the row, so that the stored password or hash
  // cannot reach the reply.
  row.erase("SENHA");
  const bool admin = is_admin_privilege(json_value_text(row.value("PRIVILEGIO", json())));
  auto tree = resolve_user_permissions(row.value("PERMISSOES_JSON", json()), stored_tree, flags_of_row(row), admin);
  return json{{"success", true}, {"user", build_session_user(row, tree)}};
}

// Gives names only, while operators_list adds the ids.
std::expected<json, std::string> login_list(const db::DbPool& pool) {
  return query_rows_as_json(pool, "SELECT NOME FROM USUARIOS ORDER BY NOME");
}

std::expected<json, std::string> operators_list(const db::DbPool& pool) {
  return query_rows_as_json(pool, "SELECT ID, NOME FROM USUARIOS ORDER BY NOME");
}

}  // namespace qv::users

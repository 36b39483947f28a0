#pragma once
// Who is at the keyboard: the session user that the login answers and the
// shell hands back in every payload, the permission tree it carries, and the
// small readers the users and settings operations share.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"

namespace qv::users {

using json = nlohmann::json;
// Both are plain JSON objects: the shell and the screens read them as such.
using PermissionTree = json;
using SessionUser = json;

// A string as it is, a number or boolean as its JSON text, anything else "".
std::string json_value_text(const json& v);

// "admin" or "administrador", trimmed, any ASCII case.
bool is_admin_privilege(std::string_view privilege);

struct Caller {
  json user;
  int32_t id = 0;
  bool admin = false;
};
// "Autenticação obrigatória." or "Usuário autenticado inválido." on failure.
std::expected<Caller, std::string> session_user_from_payload(const json& payload);

// true or the integer 1; nothing else (1.0 and "1" included) grants.
bool leaf_granted(const json& v);
bool gestao_section_granted(const json& tree, std::string_view section);
bool permission_path_granted(const json& tree, std::string_view dotted_path);

// A leaf of the point of sale's own group ("pdv.vendas", "pdv.abrir_fechar_caixa",
// "pdv.sangria_suprimento", "pdv.cancelar_desconto"), read as the point of sale
// reads it: an administrator passes; a leaf the group holds decides by
// leaf_granted, so an operator whose tree turns it off is refused whatever
// else he holds; a leaf the tree does not hold (no tree, no "pdv" group, no
// such member, or null) gives `when_absent`, so users whose tree predates a
// leaf keep what they had. A "pdv" group that is not an object grants nothing.
bool checkout_permission(const json& user, std::string_view leaf, bool when_absent);

PermissionTree default_permission_tree(bool is_admin, bool cadastro, bool financeiro, bool relatorios, bool config,
                                       bool os_config);

struct UserFlags {
  bool cadastro = false, financeiro = false, relatorios = false, config = false;
  bool os_orders = false, os_dashboard = false, os_history = false, os_config = false;
};
PermissionTree permission_tree_from_flags(bool is_admin, const UserFlags& f);

// The flags of a row from row_to_json_ms: a column counts only as the integer 1.
UserFlags flags_of_row(const json& row);

// "USER_PERMS_<id>" -> (id, 0); "USER_PERMS_<id>_<n>" -> (id, n).
std::optional<std::pair<int64_t, int64_t>> parse_user_perms_key(std::string_view key);
std::string user_perms_key(int64_t id);

// Joins numbered chunks (chunk number, text) in chunk order, stable.
std::string join_chunks(std::vector<std::pair<int64_t, std::string>> chunks);

std::optional<PermissionTree> load_user_permissions(db::Connection& c, int64_t id);
// Failures are dropped: reading falls back to the column or the flags.
void save_user_permissions(db::Connection& c, int64_t id, const PermissionTree& tree);
void delete_user_permissions(db::Connection& c, int64_t id);

// The column's text when it parses, else the settings-row tree, else the flags.
PermissionTree resolve_user_permissions(const json& permissoes_json, const std::optional<PermissionTree>& stored,
                                        const UserFlags& flags, bool is_admin);

// The session user of a USUARIOS row (row_to_json_ms form) and its resolved tree.
SessionUser build_session_user(const json& row, const PermissionTree& tree);

// A lower-case version-4 UUID from the operating system's random source.
std::string new_uuid_v4();

}  // namespace qv::users

/*
 * Checks who may change the service-order settings, and lists, saves and deletes the USUARIOS rows
 * whose PRIVILEGIO is 'Técnico'. A save goes from the payload through the permission check, the
 * validation and the password hashing into a TechnicianRecord, which is then written as an update
 * or an insert. A delete starts with the same check and also uses the user id it returns. Refusals
 * found while a connection is open travel in the same error type as database failures, and the
 * payload functions turn both into plain text.
 */
#include "service_orders/os_technicians.hpp"

#include <limits>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_readers.hpp"
#include "users/login.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kBadTechnician = "Técnico inválido.";
constexpr std::string_view kBadTechnicianData = "Dados de técnico inválidos.";
// The limits are held as int64_t so that an id is compared at full width before it is narrowed to
// int32_t.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

// Only a JSON true counts: 1, "true" and null all give false. The type test comes first because
// get<bool>() throws on any other type.
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

std::unexpected<db::ClientError> refusal(std::string_view message) {
  return std::unexpected(db::ClientError::other(std::string(message)));
}

}  // namespace

// The checks run from identity to rights: an id of zero or less counts as not logged in, one
// beyond 32 bits as an invalid user, and only then are the privileges read.
std::expected<int32_t, std::string> require_os_config_permission(const json& payload) {
  const json& user = member(payload, "user");
  if (!user.is_object()) return std::unexpected(std::string("Autenticação obrigatória."));
  const int64_t id = json_i64_or_zero(member(user, "id"));
  if (id <= 0) return std::unexpected(std::string("Autenticação obrigatória."));
  if (id > kInt32Max) return std::unexpected(std::string("Usuário autenticado inválido."));
  const std::string_view privilege = common::trim_unicode_ws(json_text_or_empty(member(user, "privilegio")));
  // The text is trimmed before folding, so " Admin " is compared as "admin".
  const std::string folded = common::ascii_lower(privilege);
  const bool admin = folded == "admin" || folded == "administrador";
  const json& tree = member(user, "permissoes");
  const bool leaf = is_true(member(member(tree, "os"), "configuracoes"));
  // One of the four grants is enough; the two flags sit directly on the user object, the leaf
  // inside its permission tree.
  if (is_true(member(user, "permOsConfig")) || is_true(member(user, "permConfig")) || leaf || admin)
    return static_cast<int32_t>(id);
  return std::unexpected(std::string("Sem permissão para alterar configurações de OS."));
}

// The presence of an id chooses between changing a row and creating one. Both ways first pass the
// name check, and the first failing step ends the call before anything is written.
db::DbResult<json> save_os_technician(const db::DbPool& pool, const TechnicianRecord& t) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    if (t.id) {
      const db::Param key[] = {int64_t{*t.id}};
      // The privilege is part of the condition, so the id of a user of another kind is answered as
      // not found.
      auto rows = c.query("SELECT ID FROM USUARIOS WHERE ID=? AND PRIVILEGIO='Técnico'", key);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return refusal("Técnico não encontrado.");
    }
    // On an edit the technician's own row is left out, or saving under an unchanged name would be
    // refused as a duplicate. A new technician has no row to leave out and passes -1, which the
    // payload check never accepts as an id. The search covers users of every privilege, not just
    // technicians.
    const db::Param name_check[] = {t.name, int64_t{t.id.value_or(-1)}};
    auto same = c.query("SELECT FIRST 1 ID FROM USUARIOS WHERE UPPER(NOME)=UPPER(?) AND ID<>?", name_check);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!same->empty()) return refusal("Já existe um usuário com este nome.");
    const auto flag = [](bool b) { return db::Param{int64_t{b ? 1 : 0}}; };
    if (t.id) {
      std::vector<db::Param> p = {t.name, flag(t.orders), flag(t.dashboard), flag(t.history), flag(t.config)};
      // The parameters are bound by position: the hash has to go in after the four flags and
      // before the id, as SENHA is the last column set.
      if (t.password_hash) {
        p.emplace_back(*t.password_hash);
        p.emplace_back(int64_t{*t.id});
        if (auto r = c.exec("UPDATE USUARIOS SET NOME=?,PERM_OS_ORDERS=?,PERM_OS_DASHBOARD=?,PERM_OS_HISTORY=?,"
                            "PERM_OS_CONFIG=?,SENHA=? WHERE ID=? AND PRIVILEGIO='Técnico'",
                            p);
            !r)
          return std::unexpected(std::move(r.error()));
      } else {
        // Without a new hash SENHA stays out of the statement, so the stored password is kept.
        p.emplace_back(int64_t{*t.id});
        if (auto r = c.exec("UPDATE USUARIOS SET NOME=?,PERM_OS_ORDERS=?,PERM_OS_DASHBOARD=?,PERM_OS_HISTORY=?,"
                            "PERM_OS_CONFIG=? WHERE ID=? AND PRIVILEGIO='Técnico'",
                            p);
            !r)
          return std::unexpected(std::move(r.error()));
      }
      return json{{"success", true}};
    }
    if (!t.password_hash) return refusal("Senha obrigatória para criar técnico.");
    const db::Param p[] = {t.name,           *t.password_hash,     flag(t.orders),
                           flag(t.dashboard), flag(t.history), flag(t.config)};
    // The general permissions are written as a literal 0; only the four service-order flags come
    // from the record.
    if (auto r = c.exec("INSERT INTO USUARIOS (NOME,SENHA,PRIVILEGIO,PERM_CADASTRO,PERM_FINANCEIRO,PERM_RELATORIOS,"
                        "PERM_CONFIG,PERM_OS_ORDERS,PERM_OS_DASHBOARD,PERM_OS_HISTORY,PERM_OS_CONFIG) VALUES "
                        "(?,?,'Técnico',0,0,0,0,?,?,?,?)",
                        p);
        !r)
      return std::unexpected(std::move(r.error()));
    return json{{"success", true}};
  });
}

std::expected<json, std::string> list_os_technicians(const db::DbPool& pool) {
  return query_json_rows(pool, "SELECT ID,NOME FROM USUARIOS WHERE PRIVILEGIO='Técnico' ORDER BY NOME");
}

std::expected<json, std::string> list_os_technicians_for_management(const db::DbPool& pool) {
  return query_json_rows(pool,
                         "SELECT ID,NOME,PERM_OS_ORDERS,PERM_OS_DASHBOARD,PERM_OS_HISTORY,PERM_OS_CONFIG FROM USUARIOS "
                         "WHERE PRIVILEGIO='Técnico' ORDER BY NOME");
}

std::expected<json, std::string> save_os_technician_from_payload(const db::DbPool& pool, const json& payload) {
  if (auto r = require_os_config_permission(payload); !r) return std::unexpected(std::move(r.error()));
  TechnicianRecord t;
  // A missing or null id means a new technician. An id that is present but reads as 0 or less is
  // refused, so a bad id never turns an edit into a creation.
  if (const json& id = member(payload, "id"); !id.is_null()) {
    const int64_t n = json_i64_or_zero(id);
    if (n > kInt32Max || n < kInt32Min) return std::unexpected(std::string(kBadTechnician));
    if (n <= 0) return std::unexpected(std::string(kBadTechnicianData));
    t.id = static_cast<int32_t>(n);
  }
  t.name = std::string(common::trim_unicode_ws(json_text_or_empty(member(payload, "nome"))));
  std::optional<std::string> password;
  // The password is taken untrimmed. An empty text or a value of another type counts as no
  // password, which an edit accepts and a creation does not.
  if (const json& s = member(payload, "senha"); s.is_string() && !s.get_ref<const std::string&>().empty())
    password = s.get<std::string>();
  const json& flags = member(payload, "permissoes");
  t.orders = is_true(member(flags, "permOsOrders"));
  t.dashboard = is_true(member(flags, "permOsDashboard"));
  t.history = is_true(member(flags, "permOsHistory"));
  t.config = is_true(member(flags, "permOsConfig"));
  // The limit of 50 is in characters, not bytes, so accented letters don't shorten the allowed
  // name. At least one of the four flags must be set.
  if (t.name.empty() || common::utf8_length(t.name) > 50 || (!t.id && !password) ||
      !(t.orders || t.dashboard || t.history || t.config))
    return std::unexpected(std::string(kBadTechnicianData));
  if (password) {
    if (users::is_bcrypt_hash(*password)) {
      t.password_hash = std::move(*password);
    } else {
      auto hash = users::hash_password(*password);
      if (!hash) return std::unexpected(std::string("Falha ao proteger a senha do técnico."));
      t.password_hash = std::move(*hash);
    }
  }
  auto r = save_os_technician(pool, t);
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

std::expected<json, std::string> delete_os_technician(const db::DbPool& pool, const json& payload) {
  auto self = require_os_config_permission(payload);
  if (!self) return std::unexpected(std::move(self.error()));
  const int64_t id = json_i64_or_zero(member(payload, "id"));
  // The id from the permission check is compared here so that users cannot delete their own
  // record.
  if (id <= 0 || id > kInt32Max || id == *self) return std::unexpected(std::string(kBadTechnician));
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    const db::Param key[] = {id};
    // One linked order is enough to block the delete, so a single row is fetched.
    auto rows = c.query("SELECT ID FROM ORDENS_SERVICO WHERE ID_TECNICO=? ROWS 1", key);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty())
      return refusal("Este técnico possui OS vinculadas. Preserve o cadastro para manter o histórico.");
    if (auto d = c.exec("DELETE FROM USUARIOS WHERE ID=? AND PRIVILEGIO='Técnico'", key); !d)
      return std::unexpected(std::move(d.error()));
    return json{{"success", true}};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace qv::service_orders

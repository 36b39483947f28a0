/*
 * Creates the first administrator of an empty database and keeps its binding, row 1 of
 * FIRST_ADMIN_RECOVERY. The functions that write or report the binding call
 * ensure_first_admin_recovery first, which creates the table on demand; is_first_admin,
 * first_admin_user and first_admin_protect only read and cope with a missing table. The binding is
 * written once, by the table's creation, create_initial_admin or mark_first_admin, and nothing
 * here changes or removes it afterwards.
 */
#include "users/first_admin.hpp"

#include <mutex>
#include <vector>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "users/login.hpp"
#include "users/session_user.hpp"

namespace qv::users {

namespace {

// Firebird pads catalog names with blanks, hence the TRIM.
constexpr std::string_view kTableProbe =
    "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME)='FIRST_ADMIN_RECOVERY'";
// The primary key together with CHECK(ID=1) allows one row at most, so the database itself refuses
// a second binding.
constexpr std::string_view kCreateTable =
    "CREATE TABLE FIRST_ADMIN_RECOVERY (ID SMALLINT NOT NULL PRIMARY KEY CHECK(ID=1), USER_ID INTEGER NOT NULL, "
    "PENDING BLOB SUB_TYPE TEXT, LAST_REQUEST VARCHAR(36))";
// Adds no row, and still succeeds, when user 1 is missing, has another PRIVILEGIO or row 1 exists.
constexpr std::string_view kBindUserOne =
    "INSERT INTO FIRST_ADMIN_RECOVERY(ID,USER_ID) SELECT 1,ID FROM USUARIOS WHERE ID=1 AND "
    "TRIM(PRIVILEGIO)='Administrador' AND NOT EXISTS(SELECT ID FROM FIRST_ADMIN_RECOVERY WHERE ID=1)";

std::expected<bool, std::string> table_present(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [](db::Connection& c) { return c.query(kTableProbe); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return !rows->empty();
}

// The table made when missing (by the owner where the application may not),
// then user 1 bound when it is the 'Administrador'.
std::expected<void, std::string> ensure_first_admin_recovery(const db::DbPool& pool) {
  auto present = table_present(pool);
  if (!present) return std::unexpected(present.error());
  // A table already there ends the call, with or without row 1. Only the call that creates the
  // table goes on to bind user 1.
  if (*present) return {};
  // Looked at again under the schema lock: another call, here or in another
  // program, may have made it while this one waited.
  db::SchemaChangeHold hold(pool);
  present = table_present(pool);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  const std::string create(kCreateTable);
  if (auto r = db::apply_schema_statements(pool, std::span(&create, 1)); !r) return r;
  // In a database without users this binds nobody, which leaves row 1 free for
  // create_initial_admin.
  auto bind = db::with_connection(pool, [](db::Connection& c) { return c.exec(kBindUserOne); });
  if (!bind) return std::unexpected(db::db_error_message(bind.error()));
  return {};
}

// Ids start at 1, so 0 stands for a null or non-integer value.
int64_t int_or_zero(const json& v) { return v.is_number_integer() ? v.get<int64_t>() : 0; }

}  // namespace

db::ClientResult<bool> is_first_admin(db::Connection& c, int64_t user_id) {
  auto t = c.query(kTableProbe);
  if (!t) return std::unexpected(std::move(t.error()));
  // The table is probed first because selecting from a missing table would be an error, while here
  // it just means that nobody is bound.
  if (t->empty()) return false;
  auto rows = c.query("SELECT USER_ID FROM FIRST_ADMIN_RECOVERY WHERE ID=1");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return false;
  auto row = db::row_to_json_ms(std::move((*rows)[0]));
  return int_or_zero(row.value("USER_ID", json())) == user_id;
}

std::expected<json, std::string> initial_admin_list(const db::DbPool& pool) {
  return query_rows_as_json(pool, "SELECT ID, NOME FROM USUARIOS ORDER BY ID");
}

std::expected<json, std::string> create_initial_admin(const db::DbPool& pool, const json& payload) {
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  const std::string name(common::trim_unicode_ws(json_value_text(p.value("username", json()))));
  // The limit is 50 characters, not bytes, so accented letters count once.
  if (name.empty() || common::utf8_length(name) > 50 || common::has_control_chars(name))
    return std::unexpected(std::string("Nome do administrador inicial inválido."));
  std::string hash = json_value_text(p.value("hash", json()));
  // A ready-made hash takes precedence and "senha" is then not looked at. Without one, the
  // password must pass new_password_refusal before it is hashed.
  if (!hash.empty()) {
    if (!is_bcrypt_hash(hash)) return std::unexpected(std::string("Hash de senha inválido."));
  } else {
    const std::string senha = json_value_text(p.value("senha", json()));
    if (senha.empty()) return std::unexpected(std::string("Senha obrigatória para configurar o administrador inicial."));
    if (auto refusal = new_password_refusal(senha)) return std::unexpected(std::move(*refusal));
    auto h = hash_password(senha);
    if (!h) return std::unexpected(std::string("Falha ao proteger a senha do administrador inicial."));
    hash = std::move(*h);
  }
  // The binding table must exist before the transaction that writes its row.
  if (auto r = ensure_first_admin_recovery(pool); !r) return std::unexpected(r.error());
  // Count, insert and binding in one table-stability transaction: two
  // first-run saves at once cannot both make a first administrator. The one
  // that loses (a lock conflict, or the binding's row 1 taken by the other)
  // was rolled back whole; run again, it counts the other's administrator.
  auto work = [&](db::Tx& tx) -> db::ClientResult<void> {
    auto count = tx.query_one("SELECT COUNT(*) AS TOTAL FROM USUARIOS");
    if (!count) return std::unexpected(std::move(count.error()));
    json total = *count ? db::row_to_json_ms(std::move(**count)).value("TOTAL", json()) : json();
    // A total that is missing or not an integer is refused just like a nonzero one, so the insert
    // needs a proven count of 0.
    if (!total.is_number_integer() || total.get<int64_t>() != 0)
      return std::unexpected(db::sale_validation_error("Administrador inicial já configurado."));
    db::Param ins[] = {name, hash};
    auto row = tx.query_one(
        "INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, PERM_RELATORIOS, "
        "PERM_CONFIG) VALUES (?, ?, 'Administrador', 1, 1, 1, 1) RETURNING ID",
        ins);
    if (!row) return std::unexpected(std::move(row.error()));
    const int64_t id = *row ? int_or_zero(db::row_to_json_ms(std::move(**row)).value("ID", json())) : 0;
    db::Param bind[] = {id};
    // RDB$DATABASE holds exactly one row, so the SELECT yields one binding, or none when row 1
    // exists. The id comes from RETURNING above, so the order of the two inserts matters.
    return tx.exec(
        "INSERT INTO FIRST_ADMIN_RECOVERY(ID, USER_ID) SELECT 1, ? FROM RDB$DATABASE WHERE NOT EXISTS(SELECT ID "
        "FROM FIRST_ADMIN_RECOVERY WHERE ID=1)",
        bind);
  };
  // Two saves of this program wait for each other here rather than meet in
  // the table locks, which the server only breaks after its deadlock timeout.
  static std::mutex one_at_a_time;
  std::lock_guard hold(one_at_a_time);
  // The work may run a second time, so it reads name and hash without moving from them and counts
  // the users afresh on each run.
  auto r = db::with_transaction_retrying_if(pool, db::STANDARD_TX_OPTIONS, 2, db::is_lost_race, work);
  if (!r) return std::unexpected(db::user_failure_text(r.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> first_admin_state(const db::DbPool& pool) {
  // Asking for the state can therefore create the table and bind user 1.
  if (auto r = ensure_first_admin_recovery(pool); !r) return std::unexpected(r.error());
  auto rows = query_rows_as_json(pool, "SELECT ID, USER_ID, LAST_REQUEST, PENDING FROM FIRST_ADMIN_RECOVERY WHERE ID=1");
  if (!rows) return rows;
  // Null means that the table exists but nobody is bound.
  return rows->empty() ? json(nullptr) : (*rows)[0];
}

std::expected<json, std::string> mark_first_admin(const db::DbPool& pool, const json& payload) {
  const json uid = payload.is_object() ? payload.value("userId", json()) : json();
  // An unsigned value above the signed range turns negative when read, so it is refused here as
  // well: 2^64-1 reads as -1.
  if (!uid.is_number_integer() || uid.get<int64_t>() < 1)
    return std::unexpected(std::string("Identificador de usuário inválido."));
  const int64_t user_id = uid.get<int64_t>();
  auto users = query_rows_as_json(pool, "SELECT ID, PRIVILEGIO FROM USUARIOS");
  if (!users) return users;
  // Points into the rows held by users, which must stay alive and unchanged while target is used.
  const json* target = nullptr;
  int admins = 0;
  // One pass finds the user and counts all administrators; the count decides further down whether
  // a session is needed.
  for (const auto& u : *users) {
    if (is_admin_privilege(json_value_text(u.value("PRIVILEGIO", json())))) ++admins;
    if (int_or_zero(u.value("ID", json())) == user_id) target = &u;
  }
  if (!target) return std::unexpected(std::string("Usuário não encontrado."));
  if (!is_admin_privilege(json_value_text(target->value("PRIVILEGIO", json()))))
    return std::unexpected(std::string("Apenas um administrador pode ser marcado como administrador inicial."));
  if (auto r = ensure_first_admin_recovery(pool); !r) return std::unexpected(r.error());
  // Read after the call above, because that call may just have bound user 1. On a database without
  // the table where user 1 is the 'Administrador', a request for user 1 then finds itself bound
  // and succeeds, while one for user 2 is told that the binding is already defined.
  auto bound = query_rows_as_json(pool, "SELECT USER_ID FROM FIRST_ADMIN_RECOVERY WHERE ID=1");
  if (!bound) return bound;
  if (!bound->empty()) {
    // Marking the same user again succeeds without a write and without a session.
    if (int_or_zero((*bound)[0].value("USER_ID", json())) == user_id) return json{{"success", true}};
    return std::unexpected(std::string("Administrador inicial já definido."));
  }
  // The channel is public: without a logged-in administrator, only the one
  // administrator that a first access has just made may be bound.
  auto caller = session_user_from_payload(payload);
  // With one administrator in the table no session is needed; with two or more, the caller must be
  // an administrator.
  if (admins != 1 && !(caller && caller->admin)) return std::unexpected(std::string("Autenticação obrigatória."));
  db::Param p[] = {user_id};
  auto ins = db::with_connection(pool, [&](db::Connection& c) {
    // If another call bound a user since the check, the primary key makes this insert fail and its
    // error is returned.
    return c.exec("INSERT INTO FIRST_ADMIN_RECOVERY(ID, USER_ID) VALUES(1, ?)", p);
  });
  if (!ins) return std::unexpected(db::db_error_message(ins.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> first_admin_user(const db::DbPool& pool) {
  static const std::string kNoBinding =
      "Este banco ainda não possui vínculo do administrador inicial. Contate o suporte para migrar o cadastro "
      "original.";
  // Only looks for the table and does not create it, so this lookup leaves the database unchanged.
  auto present = table_present(pool);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(kNoBinding);
  auto bound = query_rows_as_json(pool, "SELECT USER_ID FROM FIRST_ADMIN_RECOVERY WHERE ID=1");
  if (!bound) return bound;
  if (bound->empty()) return std::unexpected(kNoBinding);
  db::Param p[] = {int_or_zero((*bound)[0].value("USER_ID", json()))};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query("SELECT ID, NOME, PRIVILEGIO FROM USUARIOS WHERE ID=?", p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  // The binding has no foreign key to USUARIOS, so the bound user may be gone; one that is no
  // longer an administrator gets the same answer below.
  if (rows->empty()) return std::unexpected(std::string("Administrador inicial indisponível. Contate o suporte."));
  auto row = db::row_to_json_ms(std::move((*rows)[0]));
  if (!is_admin_privilege(json_value_text(row.value("PRIVILEGIO", json()))))
    return std::unexpected(std::string("Administrador inicial indisponível. Contate o suporte."));
  return row;
}

std::expected<json, std::string> first_admin_protect(const db::DbPool& pool, const json& payload) {
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  const int64_t user_id = int_or_zero(p.value("userId", json()));
  const std::string role = json_value_text(p.value("role", json()));
  auto first = db::with_connection(pool, [&](db::Connection& c) { return is_first_admin(c, user_id); });
  if (!first) return std::unexpected(db::db_error_message(first.error()));
  // Changes nothing itself: it only answers whether the change may go ahead. Any role passes for
  // other users; the first administrator must keep an administrator role.
  if (!*first || is_admin_privilege(role)) return json{{"success", true}};
  return std::unexpected(std::string(kFirstAdminProtected));
}

}  // namespace qv::users

/*
 * Lists, looks up, creates, changes and deletes the users of USUARIOS, with require_user_admin as
 * the gate at the start of each operation. A user's rights live in eight flag columns, in
 * PERMISSOES_JSON where that column exists, and in USER_PERMS_ settings rows; writes fill them
 * from one tree and reads resolve them back to one. For a create or an update, read_user turns the
 * payload into a Written, and grant_refusal compares it with what the caller and the target
 * already hold. An update runs its account checks before that comparison, and the settings rows
 * are saved once the user's row is in place.
 */
#include "users/user_admin.hpp"

#include <array>
#include <map>
#include <vector>

#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "users/first_admin.hpp"
#include "users/login.hpp"

namespace qv::users {

namespace {

// Has no FROM: callers add PERMISSOES_JSON if the column exists, then the rest of the statement.
// The password column is not selected.
constexpr std::string_view kListCols =
    "SELECT ID, NOME, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, PERM_RELATORIOS, PERM_CONFIG, PERM_OS_ORDERS, "
    "PERM_OS_DASHBOARD, PERM_OS_HISTORY, PERM_OS_CONFIG";

// Only the JSON boolean true counts; 1 and "true" do not.
bool sent(const json& p, const char* key) { return p.contains(key) && p[key] == true; }

struct Written {
  std::string name;
  // Decides in update_user whether SENHA appears in the statement at all.
  std::optional<std::string> hash;  // none: the password stays
  std::string profile;
  bool admin = false;
  PermissionTree tree;
  // 0 or 1 in the column order of kListCols: cadastro, financeiro, relatorios, config, then OS
  // orders, dashboard, history and config. tree_flags, kHeld and by_row use the same indexes, so a
  // change of order must be made in all of them.
  int64_t flags[8] = {};
};

// Every leaf granted in `tree` is granted in `held` or in `kept` too.
bool grants_within(const json& tree, const json& held, const json& kept) {
  // A value that is not an object is a leaf, and one that grants nothing is fine whatever the
  // others hold. The two sources add up leaf by leaf: if the tree grants pdv.vendas and
  // pdv.abrir_fechar_caixa, held may cover the first and kept the second.
  if (!tree.is_object()) return !leaf_granted(tree) || leaf_granted(held) || leaf_granted(kept);
  // A missing member becomes null, which grants nothing. So does a member looked up in something
  // that is not an object: a plain true in held does not cover an object of leaves in the tree.
  auto member = [](const json& j, const std::string& key) {
    return j.is_object() && j.contains(key) ? j[key] : json();
  };
  for (auto it = tree.begin(); it != tree.end(); ++it)
    if (!grants_within(it.value(), member(held, it.key()), member(kept, it.key()))) return false;
  return true;
}

// The flags a tree grants by its leaves alone.
std::array<bool, 8> tree_flags(const json& t) {
  // Two of the OS flags have two leaves each, and either is enough.
  return {gestao_section_granted(t, "cadastros"),
          gestao_section_granted(t, "financeiro"),
          gestao_section_granted(t, "relatorios"),
          gestao_section_granted(t, "configuracoes"),
          permission_path_granted(t, "os.gerenciar") || permission_path_granted(t, "os.finalizar"),
          permission_path_granted(t, "os.dashboard"),
          permission_path_granted(t, "os.historico"),
          permission_path_granted(t, "os.configuracoes") || permission_path_granted(t, "os.config")};
}

// What a user holds before the write: its tree and flags. A new user holds
// nothing.
struct Held {
  json tree;
  std::array<bool, 8> flags = {};
};

// What a manager below an administrator may not write: its own rights, or
// rights that neither it nor the user already holds (the form sends the
// user's whole tree back, boxes the manager lacks included). A flag counts as
// held by the manager when its session says so or its own tree grants it by
// the same leaves.
std::optional<std::string> grant_refusal(const Written& w, const Caller& caller, int64_t target_id,
                                         const Held& target = {}) {
  // An administrator may grant anything. read_user has already refused an administrator profile
  // from any other caller, so w.admin adds no way past the checks.
  if (caller.admin || w.admin) return std::nullopt;
  const json& u = caller.user;
  const json held_tree = u.value("permissoes", json());
  // The trees must be equal as JSON, so managers can still change their own name or password by
  // sending their tree back unchanged. Removing a right from oneself is refused as well.
  if (target_id == caller.id && w.tree != held_tree) return std::string("Não é possível alterar as próprias permissões.");
  static constexpr const char* kHeld[] = {"permCadastro", "permFinanceiro", "permRelatorios", "permConfig",
                                          "permOsOrders", "permOsDashboard", "permOsHistory", "permOsConfig"};
  const auto held_by_tree = tree_flags(held_tree);
  // The tree alone is not enough, since read_user also sets flags from members of the payload
  // outside the tree. Each flag being set therefore needs a source of its own below: the caller's
  // session, the caller's tree or the target's present rights.
  bool within = grants_within(w.tree, held_tree, target.tree);
  for (int i = 0; i < 8; ++i)
    if (w.flags[i] && !(u.contains(kHeld[i]) && u[kHeld[i]] == true) && !held_by_tree[i] && !target.flags[i])
      within = false;
  if (!within) return std::string("Sem permissão para conceder permissões que você não possui.");
  return std::nullopt;
}

// Name, password, profile, tree and flags of a create or an update; a
// create's rights are checked here, an update's after its account checks.
std::expected<Written, std::string> read_user(const json& p, bool creating, const Caller& caller) {
  Written w;
  // Trimmed before the checks, so a name of blanks counts as empty.
  w.name = std::string(common::trim_unicode_ws(json_value_text(p.value("nome", json()))));
  if (w.name.empty() || common::utf8_length(w.name) > 50 || common::has_control_chars(w.name))
    return std::unexpected(std::string("Nome de usuário inválido."));
  const std::string hash = json_value_text(p.value("hash", json()));
  const std::string senha = json_value_text(p.value("senha", json()));
  // A ready hash wins over a plain password: when both are sent, senha is not looked at. With
  // neither, an update leaves w.hash empty and keeps the old password, while a create is refused.
  if (!hash.empty()) {
    if (!is_bcrypt_hash(hash)) return std::unexpected(std::string("Hash de senha inválido."));
    w.hash = hash;
  } else if (!senha.empty()) {
    if (auto refusal = new_password_refusal(senha)) return std::unexpected(std::move(*refusal));
    auto h = hash_password(senha);
    if (!h) return std::unexpected(std::string("Falha ao proteger a senha do usuário."));
    w.hash = std::move(*h);
  } else if (creating) {
    return std::unexpected(std::string("Senha obrigatória para criar usuário."));
  }
  w.profile = std::string(common::trim_unicode_ws(json_value_text(p.value("privilegio", json()))));
  // Comes before the administrator test, so that test sees the profile that will be stored.
  if (w.profile.empty()) w.profile = "Vendedor";
  w.admin = is_admin_privilege(w.profile);
  if (w.admin && !caller.admin)
    return std::unexpected(std::string(creating ? "Apenas administradores podem criar contas de administrador."
                                                : "Apenas administradores podem atribuir perfil de administrador."));
  // Whatever tree or flags the payload carries is ignored for an administrator: the full tree and
  // all eight flags are written.
  if (w.admin) {
    w.tree = default_permission_tree(true, true, true, true, true, true);
    for (auto& f : w.flags) f = 1;
    return w;
  }
  const json perms = p.value("permissoes", json());
  // Without a permissions object, on an update as on a create, the default tree with only cadastro
  // switched on is used.
  w.tree = perms.is_object() ? perms : default_permission_tree(false, true, false, false, false, false);
  const json& t = w.tree;
  // Reads flags placed at the top level of the tree itself, beside its groups.
  auto top = [&](const char* k) { return t.contains(k) && t[k] == true; };
  const auto from_tree = tree_flags(t);
  // A flag is set by any of its sources: the leaves, the top level of the tree or, for these four
  // and permOsConfig, the payload itself. A payload with permFinanceiro true and no finance leaf
  // still gets flag 1.
  w.flags[0] = from_tree[0] || top("permCadastro") || sent(p, "permCadastro");
  w.flags[1] = from_tree[1] || top("permFinanceiro") || sent(p, "permFinanceiro");
  w.flags[2] = from_tree[2] || top("permRelatorios") || sent(p, "permRelatorios");
  w.flags[3] = from_tree[3] || top("permConfig") || sent(p, "permConfig");
  w.flags[4] = from_tree[4] || top("permOsOrders");
  w.flags[5] = from_tree[5] || top("permOsDashboard");
  w.flags[6] = from_tree[6] || top("permOsHistory");
  w.flags[7] = from_tree[7] || top("permOsConfig") || sent(p, "permOsConfig");
  if (creating) {
    // The empty default Held stands for the new user, so every right must come from the caller.
    if (auto refusal = grant_refusal(w, caller, 0)) return std::unexpected(std::move(*refusal));
  }
  return w;
}

// The user's rights as they stand, its tree resolved as the user list
// resolves it; an id without a row holds nothing.
db::ClientResult<Held> held_rights(db::Connection& c, int64_t id, bool has_column) {
  const std::string sql = std::string(kListCols) + (has_column ? ", PERMISSOES_JSON" : "") + " FROM USUARIOS WHERE ID = ?";
  db::Param ip[] = {id};
  auto rows = c.query(sql, ip);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Held h;
  // The empty Held makes the caller's own rights the only measure.
  if (rows->empty()) return h;
  const json row = db::row_to_json_ms(std::move((*rows)[0]));
  const UserFlags f = flags_of_row(row);
  const bool admin = is_admin_privilege(json_value_text(row.value("PRIVILEGIO", json())));
  // Must resolve as list_users does: the form sends back the tree that list showed, and a
  // different reading here could refuse rights the user already has.
  h.tree = resolve_user_permissions(row.value("PERMISSOES_JSON", json()), load_user_permissions(c, id), f, admin);
  const auto by_tree = tree_flags(h.tree);
  const bool by_row[8] = {f.cadastro, f.financeiro, f.relatorios, f.config,
                          f.os_orders, f.os_dashboard, f.os_history, f.os_config};
  // Either source is enough, so a flag set in the row without a matching leaf still counts as
  // held.
  for (int i = 0; i < 8; ++i) h.flags[i] = by_row[i] || by_tree[i];
  return h;
}

// The order is that of the PERM_ columns in the INSERT and the UPDATE.
std::vector<db::Param> flag_params(const Written& w) {
  std::vector<db::Param> v;
  for (auto f : w.flags) v.emplace_back(f);
  return v;
}

}  // namespace

std::expected<Caller, std::string> require_user_admin(const json& payload) {
  auto c = session_user_from_payload(payload);
  if (!c) return c;
  if (c->admin) return c;
  const json& u = c->user;
  // Not the settings flag: any settings leaf sets it, and no flag grants the
  // user-management leaf.
  if (permission_path_granted(u.value("permissoes", json()), "gestao.configuracoes.usuarios")) return c;
  return std::unexpected(std::string("Sem permissão para gerenciar usuários."));
}

std::expected<json, std::string> list_users(const db::DbPool& pool, const json& payload) {
  if (auto c = require_user_admin(payload); !c) return std::unexpected(c.error());
  // The answer decides whether the SQL may name PERMISSOES_JSON; a query naming a column the table
  // lacks would fail.
  const bool has_column = ensure_permissions_column(pool);
  const std::string sql =
      std::string(kListCols) + (has_column ? ", PERMISSOES_JSON" : "") + " FROM USUARIOS ORDER BY NOME";
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    // The chunks of all users come from one query and are grouped by id, instead of one look-up
    // per user. If that query fails, the list still goes out, resolved from the column or the
    // flags.
    std::map<int64_t, std::vector<std::pair<int64_t, std::string>>> chunks;
    if (auto perms = c.query("SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'USER_PERMS_'")) {
      for (auto& raw : *perms) {
        auto row = db::row_to_json_ms(std::move(raw));
        std::string chave(common::trim_unicode_ws(json_value_text(row.value("CHAVE", json()))));
        if (auto k = parse_user_perms_key(chave))
          chunks[k->first].emplace_back(k->second, json_value_text(row.value("VALOR", json())));
      }
    }
    std::map<int64_t, PermissionTree> stored;
    for (auto& [id, ps] : chunks) {
      // Parsing does not throw: broken text gives a discarded value, which fails the is_object
      // test and leaves that user without a stored tree.
      auto t = json::parse(join_chunks(std::move(ps)), nullptr, false);
      if (t.is_object()) stored[id] = std::move(t);
    }
    auto rows = c.query(sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    json out = json::array();
    for (auto& raw : *rows) {
      auto row = db::row_to_json_ms(std::move(raw));
      const json idv = row.value("ID", json());
      const int64_t id = idv.is_number_integer() ? idv.get<int64_t>() : 0;
      std::optional<PermissionTree> s;
      if (auto it = stored.find(id); it != stored.end()) s = it->second;
      const bool admin = is_admin_privilege(json_value_text(row.value("PRIVILEGIO", json())));
      // The select does not ask for SENHA; this keeps the hash out of the answer even if the
      // column list grows.
      row.erase("SENHA");
      row["permissoes"] = resolve_user_permissions(row.value("PERMISSOES_JSON", json()), s, flags_of_row(row), admin);
      out.push_back(std::move(row));
    }
    return out;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return *r;
}

std::expected<json, std::string> users_by_name(const db::DbPool& pool, const json& payload) {
  if (auto c = require_user_admin(payload); !c) return std::unexpected(c.error());
  const bool has_column = permissions_column_exists(pool);
  // Cast: a "?" takes the width of the column beside it, and a longer name would fail the look-up.
  const std::string sql = std::string(kListCols) + (has_column ? ", PERMISSOES_JSON" : "") +
                          " FROM USUARIOS WHERE NOME = CAST(? AS VARCHAR(8191))";
  // Trimmed as read_user trims it, so the text compares with names in the form they were stored.
  const std::string name(common::trim_unicode_ws(json_value_text(payload.value("nome", json()))));
  return query_rows_as_json_by_text(pool, sql, name);
}

std::expected<json, std::string> create_user(const db::DbPool& pool, const json& payload) {
  auto caller = require_user_admin(payload);
  if (!caller) return std::unexpected(caller.error());
  const bool has_column = ensure_permissions_column(pool);
  auto w = read_user(payload, true, *caller);
  if (!w) return std::unexpected(w.error());
  // The hash is present here, because read_user refuses a create without a password. The order
  // follows the INSERT: name, hash, profile, eight flags and, with the column, the tree, which
  // makes 11 or 12 values.
  std::vector<db::Param> params = {w->name, *w->hash, w->profile};
  for (auto& f : flag_params(*w)) params.push_back(f);
  if (has_column) params.emplace_back(w->tree.dump());
  const std::string sql = has_column
                              ? "INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, "
                                "PERM_RELATORIOS, PERM_CONFIG, PERM_OS_ORDERS, PERM_OS_DASHBOARD, PERM_OS_HISTORY, "
                                "PERM_OS_CONFIG, PERMISSOES_JSON) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                              : "INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO, PERM_CADASTRO, PERM_FINANCEIRO, "
                                "PERM_RELATORIOS, PERM_CONFIG, PERM_OS_ORDERS, PERM_OS_DASHBOARD, PERM_OS_HISTORY, "
                                "PERM_OS_CONFIG) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  auto ins = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return tx.exec(sql, params); });
  if (!ins) return std::unexpected(db::db_error_message(ins.error()));
  db::Param np[] = {w->name};
  auto id = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<int64_t> {
    // Reads back the id of the inserted row; if the name occurs more than once, the highest id is
    // taken.
    auto rows = c.query("SELECT FIRST 1 ID FROM USUARIOS WHERE NOME = ? ORDER BY ID DESC", np);
    if (!rows) return std::unexpected(std::move(rows.error()));
    int64_t v = 0;
    if (!rows->empty()) {
      auto row = db::row_to_json_ms(std::move((*rows)[0]));
      if (row["ID"].is_number_integer()) v = row["ID"].get<int64_t>();
    }
    // Can only come after the insert, since the settings key is built from the new id.
    save_user_permissions(c, v, w->tree);
    return v;
  });
  if (!id) return std::unexpected(db::db_error_message(id.error()));
  return json{{"id", *id}};
}

std::expected<json, std::string> update_user(const db::DbPool& pool, const json& payload) {
  auto caller = require_user_admin(payload);
  if (!caller) return std::unexpected(caller.error());
  const bool has_column = ensure_permissions_column(pool);
  auto id = payload_id(payload);
  if (!id || *id < 1) return std::unexpected(std::string("Identificador de usuário inválido."));
  auto w = read_user(payload, false, *caller);
  if (!w) return std::unexpected(w.error());
  // The list and the SET clause are built with the same two conditions, hash and column, and must
  // stay in step. With a new password and the column there are 13 values: name, hash, profile,
  // eight flags, tree and, last, the id for the WHERE.
  std::vector<db::Param> params = {w->name};
  if (w->hash) params.emplace_back(*w->hash);
  params.emplace_back(w->profile);
  for (auto& f : flag_params(*w)) params.push_back(f);
  if (has_column) params.emplace_back(w->tree.dump());
  params.emplace_back(*id);
  std::string sql = "UPDATE USUARIOS SET NOME = ?, ";
  if (w->hash) sql += "SENHA = ?, ";
  sql += "PRIVILEGIO = ?, PERM_CADASTRO = ?, PERM_FINANCEIRO = ?, PERM_RELATORIOS = ?, PERM_CONFIG = ?, "
         "PERM_OS_ORDERS = ?, PERM_OS_DASHBOARD = ?, PERM_OS_HISTORY = ?, PERM_OS_CONFIG = ?";
  if (has_column) sql += ", PERMISSOES_JSON = ?";
  sql += " WHERE ID = ?";
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    // Only a profile below administrator is tested, so the first administrator can be renamed or
    // given a new password but not demoted.
    if (!w->admin) {
      auto first = is_first_admin(c, *id);
      if (!first) return std::unexpected(std::move(first.error()));
      if (*first) return std::unexpected(db::sale_validation_error(kFirstAdminProtected));
    }
    // Looks at the profile stored now, not the one sent: otherwise a manager could turn an
    // administrator into a plain user. An id without a row passes this test.
    if (!caller->admin) {
      db::Param ip[] = {*id};
      auto rows = c.query("SELECT PRIVILEGIO FROM USUARIOS WHERE ID = ?", ip);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty() &&
          is_admin_privilege(json_value_text(db::row_to_json_ms(std::move((*rows)[0])).value("PRIVILEGIO", json()))))
        return std::unexpected(db::sale_validation_error("Apenas administradores podem alterar uma conta de administrador."));
    }
    // After the account checks, so that an administrator's account or the
    // first administrator is named as the reason, not the rights sent.
    Held target;
    // Administrators skip the extra reads, as grant_refusal lets them through without looking at
    // the target.
    if (!caller->admin && !w->admin) {
      auto h = held_rights(c, *id, has_column);
      if (!h) return std::unexpected(std::move(h.error()));
      target = std::move(*h);
    }
    // The refusal travels as a validation error because the callback can only return database
    // results; user_failure_text turns it into the message after the connection is given back.
    if (auto refusal = grant_refusal(*w, *caller, *id, target))
      return std::unexpected(db::sale_validation_error(*refusal));
    auto tx = c.begin(db::STANDARD_TX_OPTIONS);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The transaction is ended here before the error is passed on.
    if (auto e = tx->exec(sql, params); !e) {
      (void)tx->rollback();
      return e;
    }
    if (auto e = tx->commit(); !e) return e;
    // Only after the commit, so a failed update leaves the settings copy of the tree matching the
    // old row. Its own failure does not undo the update.
    save_user_permissions(c, *id, w->tree);
    return {};
  });
  if (!r) return std::unexpected(db::user_failure_text(r.error()));
  return json::array();
}

std::expected<json, std::string> delete_user(const db::DbPool& pool, const json& payload) {
  auto caller = require_user_admin(payload);
  if (!caller) return std::unexpected(caller.error());
  auto id = payload_id(payload);
  if (!id || *id < 1) return std::unexpected(std::string("Identificador de usuário inválido."));
  // Holds for administrators too, and needs no database access.
  if (*id == caller->id) return std::unexpected(std::string("Não é possível excluir o próprio usuário logado."));
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    // Unlike in update_user, this runs for every caller: no one can delete the first
    // administrator.
    auto first = is_first_admin(c, *id);
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first) return std::unexpected(db::sale_validation_error(kFirstAdminProtected));
    db::Param ip[] = {*id};
    if (!caller->admin) {
      auto rows = c.query("SELECT PRIVILEGIO FROM USUARIOS WHERE ID = ?", ip);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty() &&
          is_admin_privilege(json_value_text(db::row_to_json_ms(std::move((*rows)[0])).value("PRIVILEGIO", json()))))
        return std::unexpected(db::sale_validation_error("Apenas administradores podem excluir uma conta de administrador."));
    }
    // The row goes first; if that fails, the user keeps the stored permission tree.
    if (auto e = c.exec("DELETE FROM USUARIOS WHERE ID = ?", ip); !e) return e;
    delete_user_permissions(c, *id);
    return {};
  });
  if (!r) return std::unexpected(db::user_failure_text(r.error()));
  return json::array();
}

}  // namespace qv::users

#include "upkeep/recovery.hpp"

#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "upkeep/cloud_backup.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/server_api.hpp"
#include "users/login.hpp"
#include "users/users_dispatch.hpp"

namespace qv::upkeep {

namespace {

constexpr int kRecoveryBcryptCost = 12;
constexpr long kRecoveryTimeoutSeconds = 20;
constexpr std::string_view kAdminUnavailable = "Administrador inicial indisponível.";
constexpr std::string_view kDefaultForgotMessage =
    "Se os dados conferirem, enviamos um código de verificação para o e-mail cadastrado.";

std::mutex& recovery_mutex() {
  static std::mutex m;
  return m;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

std::string member_text(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json refusal(std::string_view message) { return json{{"success", false}, {"message", message}}; }

std::expected<json, std::string> first_admin(const db::DbPool& pool) {
  DispatchOutcome o = users::users_settings_dispatch(pool, "firstAdminRecovery.user", json::object());
  if (o.is_not_mine()) return std::unexpected("Dispatcher firstAdminRecovery.user indisponível.");
  if (o.is_error()) return std::unexpected(o.error);
  return o.value;
}

int32_t admin_id_of(const json& admin) {
  auto it = admin.is_object() ? admin.find("ID") : admin.end();
  if (it == admin.end()) return 0;
  int64_t v = 0;
  if (it->is_number_integer()) v = it->get<int64_t>();
  else if (it->is_number_float()) v = static_cast<int64_t>(it->get<double>());
  else return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

std::string admin_name_of(const json& admin) {
  auto it = admin.is_object() ? admin.find("NOME") : admin.end();
  return trimmed(it != admin.end() && it->is_string() ? it->get<std::string>() : std::string("Administrador"));
}

std::expected<std::string, std::string> database_id(const db::DbPool& pool) { return read_database_id(pool); }

CloudRequest recovery_request(const std::string& base, std::string_view path) {
  return CloudRequest{.method = "POST",
                      .url = base + std::string(path),
                      .headers = {"Accept: application/json"},
                      .timeout_seconds = kRecoveryTimeoutSeconds};
}

std::expected<json, std::string> recovery_info(const db::DbPool& pool) {
  auto admin = first_admin(pool);
  if (!admin) return std::unexpected(admin.error());
  bool pending = false;
  {
    auto lock = lock_recovery_state();
    pending = recovery_session().reset_token.has_value();
  }
  return json{{"success", true}, {"name", admin_name_of(*admin)}, {"pending", pending}, {"ready", false}};
}

std::expected<json, std::string> recovery_forgot(const db::DbPool& pool, const json& payload) {
  const std::string email = trimmed(member_text(payload, "email"));
  if (email.empty() || email.find('@') == std::string::npos)
    return refusal("Informe o e-mail cadastrado do administrador inicial.");
  auto admin = first_admin(pool);
  if (!admin) return std::unexpected(admin.error());
  const int32_t admin_id = admin_id_of(*admin);
  if (admin_id <= 0) return refusal(kAdminUnavailable);
  auto db_id = database_id(pool);
  if (!db_id) return std::unexpected(db_id.error());
  auto base = api_base_url();
  if (!base) return std::unexpected(base.error());
  auto answer = send_json_body(recovery_request(*base, "/api/v1/recovery/desktop/forgot"),
                               json{{"databaseId", *db_id}, {"localUserId", admin_id}, {"email", email}});
  if (!answer) return refusal(answer.error().message);
  json reply;
  try {
    reply = json::parse(answer->body);
  } catch (const json::exception& e) {
    return std::unexpected("Resposta inválida do servidor de recuperação: " + std::string(e.what()));
  }
  std::optional<std::string> request_id;
  if (const std::string r = trimmed(member_text(reply, "requestId")); !r.empty()) request_id = r;
  const std::string message = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                                  ? reply["message"].get<std::string>()
                                  : std::string(kDefaultForgotMessage);
  {
    auto lock = lock_recovery_state();
    recovery_session() = RecoverySession{request_id, std::nullopt, *db_id, true, admin_id};
  }
  return json{{"success", true}, {"requestId", request_id.value_or("")}, {"message", message}};
}

std::expected<json, std::string> recovery_reset(const db::DbPool& pool, const json& payload) {
  const std::string password = member_text(payload, "password");
  const std::string confirm = member_text(payload, "confirmPassword");
  if (password != confirm) return refusal("As senhas não conferem.");
  const std::size_t chars = common::utf8_length(password);
  if (password.size() > 72 || chars < 8) return refusal("Use ao menos 8 caracteres e no máximo 72 bytes.");
  if (auto why = users::new_password_refusal(password)) return refusal(*why);
  RecoverySession held;
  {
    auto lock = lock_recovery_state();
    held = recovery_session();
  }
  if (!held.request_id) return std::unexpected(std::string("Sessão de recuperação expirada. Solicite um novo código."));
  if (!held.reset_token)
    return std::unexpected(std::string("Valide o código recebido por e-mail antes de redefinir a senha."));
  std::string db_id;
  if (held.database_id) {
    db_id = *held.database_id;
  } else {
    auto read = database_id(pool);
    if (!read) return std::unexpected(read.error());
    db_id = *read;
  }
  int32_t admin_id = held.first_admin_known && held.first_admin_id > 0 ? held.first_admin_id : 0;
  if (admin_id <= 0) {
    auto admin = first_admin(pool);
    if (!admin) return std::unexpected(admin.error());
    admin_id = admin_id_of(*admin);
    if (admin_id <= 0) return refusal(kAdminUnavailable);
  }
  auto hash = users::hash_password(password, kRecoveryBcryptCost);
  if (!hash) return std::unexpected("Falha ao gerar hash bcrypt da nova senha: " + hash.error());
  auto base = api_base_url();
  if (!base) return std::unexpected(base.error());
  auto answer = send_json_body(recovery_request(*base, "/api/v1/recovery/desktop/reset"),
                               json{{"requestId", *held.request_id},
                                    {"databaseId", db_id},
                                    {"resetToken", *held.reset_token},
                                    {"credential", {{"hash", *hash}}}});
  if (!answer) return refusal(answer.error().message);
  if (auto stored = update_user_password_hash(pool, *hash, admin_id); !stored)
    return std::unexpected("Falha ao atualizar a senha local no banco Firebird: " + db::db_error_message(stored.error()));
  {
    auto lock = lock_recovery_state();
    recovery_session() = RecoverySession{};
  }
  return json{{"success", true}};
}

std::expected<json, std::string> handled(const db::DbPool& pool, std::string_view op, const json& payload, bool& mine) {
  mine = true;
  if (op == "recovery.info") return recovery_info(pool);
  if (op == "recovery.forgot") return recovery_forgot(pool, payload);
  if (op == "recovery.verify") return verify_recovery_code(pool, payload);
  if (op == "recovery.reset") return recovery_reset(pool, payload);
  if (op == "cloud.backup.run") return upload_cloud_backup(pool, payload);
  if (op == "cloud.backup.list") return list_cloud_backups(pool);
  if (op == "cloud.backup.download") return download_cloud_backup(pool, payload);
  mine = false;
  return json();
}

}  // namespace

std::unique_lock<std::mutex> lock_recovery_state() { return std::unique_lock(recovery_mutex()); }

RecoverySession& recovery_session() {
  static RecoverySession s;
  return s;
}

std::expected<void, db::DbError> update_user_password_hash(const db::DbPool& pool, const std::string& hash,
                                                           int32_t user_id) {
  db::Param p[] = {hash, static_cast<int64_t>(user_id)};
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.exec("UPDATE USUARIOS SET SENHA = ? WHERE ID = ?", p); });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::optional<int32_t>, db::DbError> first_admin_id(const db::DbPool& pool) {
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT FIRST 1 ID FROM USUARIOS WHERE UPPER(TRIM(PRIVILEGIO)) = 'ADMINISTRADOR' ORDER BY ID ASC");
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<int32_t>();
  json row = db::row_to_json_ms(std::move((*rows)[0]));
  return std::optional<int32_t>(static_cast<int32_t>(row.value("ID", int64_t{0})));
}

std::expected<json, std::string> verify_recovery_code(const db::DbPool& pool, const json& payload) {
  const std::string code = trimmed(member_text(payload, "code"));
  if (code.empty()) return refusal("Informe o código recebido por e-mail.");
  std::optional<std::string> request_id;
  if (const std::string r = trimmed(member_text(payload, "requestId")); !r.empty()) {
    request_id = r;
  } else {
    auto lock = lock_recovery_state();
    request_id = recovery_session().request_id;
  }
  if (!request_id) return refusal("Solicitação de recuperação não encontrada. Solicite um novo código.");
  auto db_id = database_id(pool);
  if (!db_id) return std::unexpected(db_id.error());
  auto base = api_base_url();
  if (!base) return std::unexpected(base.error());
  auto answer = send_json_body(recovery_request(*base, "/api/v1/recovery/desktop/verify"),
                               json{{"requestId", *request_id}, {"code", code}, {"databaseId", *db_id}});
  if (!answer) return refusal(answer.error().message);
  json reply;
  try {
    reply = json::parse(answer->body);
  } catch (const json::exception& e) {
    return std::unexpected("Resposta inválida ao validar código: " + std::string(e.what()));
  }
  const std::string token = trimmed(member_text(reply, "resetToken"));
  if (token.empty()) return std::unexpected(std::string("Servidor não retornou token de redefinição."));
  {
    auto lock = lock_recovery_state();
    RecoverySession& s = recovery_session();
    s.request_id = *request_id;
    s.reset_token = token;
    s.database_id = *db_id;
  }
  return json{{"success", true}};
}

DispatchOutcome cloud_recovery_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  DispatchOutcome first = server_api_dispatch(operation, payload);
  if (!first.is_not_mine()) return first;
  bool mine = false;
  auto r = handled(pool, operation, payload, mine);
  if (!mine) return DispatchOutcome::not_mine();
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

}  // namespace qv::upkeep

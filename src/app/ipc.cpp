#include <cstdio>
#include <shared_mutex>

#include "app/channel_access.hpp"
#include "app/session_payload.hpp"
#include "app/shell.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

using Reply = std::expected<json, std::string>;

constexpr std::string_view kStoppingRefusal = "O Quintavelor está sendo encerrado; a operação não foi executada.";
constexpr std::string_view kNeedsLogin = "Autenticação obrigatória.";
constexpr std::string_view kLoginRedirect = "window.location.href = '/screens/login/login.html';";

std::string module_switch_script(std::string_view module) {
  return "if (window.switchModule) { window.switchModule('" + std::string(module) +
         "'); } else { window.location.href = '/app.html'; }";
}

// The module a shell channel switches the main window to.
std::optional<std::string_view> module_of(std::string_view channel) {
  if (channel == "open-pdv-window" || channel == "close-login-window") return "pdv";
  if (channel == "open-os-window") return "os";
  if (channel == "open-food-window") return "food";
  if (channel == "open-fiscal-window") return "fiscal";
  if (channel == "open-gestao-window") return "gestao";
  return std::nullopt;
}

std::string text_member_or_self(const json& data, const char* member) {
  if (data.is_object())
    if (auto it = data.find(member); it != data.end() && it->is_string()) return it->get<std::string>();
  if (data.is_string()) return data.get<std::string>();
  return {};
}

json window_control(ShellPlatform& shell, const json& data) {
  std::optional<std::string> action;
  if (data.is_object()) {
    if (auto it = data.find("action"); it != data.end() && it->is_string()) action = it->get<std::string>();
  } else if (data.is_string()) {
    action = data.get<std::string>();
  }
  if (!action || !shell.exists("main")) return json{{"success", true}, {"fullscreen", false}};
  const std::string& a = *action;
  if (a == "close") {
    (void)shell.close("main");
  } else if (a == "minimize") {
    (void)shell.minimize("main");
  } else if (a == "maximize" || a == "fullscreen" || a == "toggle-fullscreen") {
    auto fs = shell.is_fullscreen("main");
    if (fs && *fs) {
      (void)shell.set_fullscreen("main", false);
      (void)shell.maximize("main");
    } else {
      (void)shell.set_fullscreen("main", true);
    }
  } else if (a == "exit-fullscreen") {
    (void)shell.set_fullscreen("main", false);
    (void)shell.maximize("main");
  } else if (a == "enter-fullscreen") {
    make_resizable_fullscreen(shell, "main");
  }
  auto fs = shell.is_fullscreen("main");
  return json{{"success", true}, {"fullscreen", fs && *fs}};
}

Reply confirm_app_close(ShellContext& ctx, const json& data) {
  const bool backup = data.is_object() && data.contains("runBackup") && data["runBackup"].is_boolean() &&
                      data["runBackup"].get<bool>();
  if (backup) {
    if (!ctx.state.session_user()) return std::unexpected(std::string("Autenticação obrigatória para gerar backup."));
    auto pool = get_or_create_pool(ctx);
    if (!pool) return std::unexpected(pool.error());
    DispatchOutcome o;
    try {
      o = dispatch_channel(*pool, "backup-unificado", json::object(), ctx.router);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("Falha interna ao executar backup: ") + e.what());
    }
    if (o.is_error()) return std::unexpected(o.error);
    const json& v = o.value;
    if (!(v.is_object() && v.contains("success") && v["success"] == true)) {
      std::string m = "Falha ao gerar o backup completo.";
      if (v.is_object() && v.contains("message") && v["message"].is_string()) m = v["message"].get<std::string>();
      return json{{"success", false}, {"message", m}};
    }
  }
  ctx.state.exit_requested = true;
  if (ctx.shell.exists("main")) (void)ctx.shell.close("main");
  return json{{"success", true}};
}

// The shell's own channels; nullopt for every other channel.
std::optional<Reply> shell_channel(ShellContext& ctx, std::string_view channel, const json& data) {
  auto& shell = ctx.shell;
  if (channel == "logout") {
    ctx.state.set_session_user(std::nullopt);
    return json{{"success", true}};
  }
  if (channel == "splash-ready") {
    if (!startup_finished(*ctx.state.startup) && shell.exists("splash")) (void)shell.show("splash");
    return json{{"success", true}};
  }
  if (channel == "window-control") return window_control(shell, data);
  if (auto module = module_of(channel)) {
    if (!ctx.state.session_user()) return std::unexpected(std::string(kNeedsLogin));
    if (shell.exists("main")) {
      make_resizable_fullscreen(shell, "main");
      (void)shell.eval_script("main", module_switch_script(*module));
    }
    return json{{"success", true}};
  }
  if (channel == "get-usuario-logado") {
    auto u = ctx.state.session_user();
    return u ? *u : json(nullptr);
  }
  if (channel == "get-startup-status") return startup_status_record(*ctx.state.startup);
  if (channel == "open-external-url") {
    if (!ctx.state.session_user()) return std::unexpected(std::string(kNeedsLogin));
    std::string url(common::trim_unicode_ws(text_member_or_self(data, "url")));
    if (!is_allowed_external_url(url, ctx.allowed_external_url_bases))
      return std::unexpected(std::string("URL externa não permitida."));
    if (auto r = open_external_url(url); !r) return std::unexpected(r.error());
    return json{{"success", true}};
  }
  if (channel == "confirm-app-close") return confirm_app_close(ctx, data);
  return std::nullopt;
}

bool is_failure(const Reply& r) { return !r.has_value(); }
bool success_true(const Reply& r) {
  return r && r->is_object() && r->contains("success") && (*r)["success"] == true;
}

void after_call_without_db(ShellContext& ctx, std::string_view channel, const Reply& r) {
  if (channel == "save-install-config" && !is_failure(r)) rebuild_pool(ctx);
  if (channel == "test-and-save-connection" && success_true(r)) {
    rebuild_pool(ctx);
    // The user who was logged in belongs to the database left behind.
    ctx.state.set_session_user(std::nullopt);
    if (ctx.shell.exists("main")) (void)ctx.shell.eval_script("main", std::string(kLoginRedirect));
  }
  if (channel == "app-update-install" && !is_failure(r)) {
    ctx.state.exit_requested = true;
    exit_after_update(ctx);
  }
}

void after_call_with_db(ShellContext& ctx, std::string_view channel, const Reply& r) {
  if (channel == "app-update-install" && !is_failure(r)) {
    ctx.state.exit_requested = true;
    exit_after_update(ctx);
  }
  if (channel == "restore-database" || channel == "restore-unificado") rebuild_pool(ctx);
  if (channel == "login" && success_true(r) && r->contains("user")) ctx.state.set_session_user((*r)["user"]);
  if (is_failure(r) && channel != "report-client-error") ctx.services.report_ipc_error(channel, r.error(), "ERROR");
}

Reply from_outcome(DispatchOutcome o) {
  if (o.is_error()) return std::unexpected(std::move(o.error));
  return std::move(o.value);
}

// The installation's connection settings may be changed by anybody only
// while the database cannot be used or holds no user yet.
std::optional<std::string> install_config_refusal(ShellContext& ctx, const std::optional<json>& user) {
  auto pool = ctx.state.pool();
  if (!pool || !ctx.services.database_has_users(*pool)) return std::nullopt;
  if (!user) return std::string(kNeedsLogin);
  // The channel has no row of its own: this is the logged-user test alone.
  if (auto ok = check_channel_permission("save-install-config", *user); !ok) return ok.error();
  if (!is_admin_user(*user)) return std::string("Você não tem permissão para alterar a configuração de conexão.");
  return std::nullopt;
}

Reply dispatch(ShellContext& ctx, std::string_view channel, const json& data) {
  if (auto own = shell_channel(ctx, channel, data)) return std::move(*own);

  const auto user = ctx.state.session_user();
  if (!is_public_channel(channel)) {
    if (!user) return std::unexpected(std::string(kNeedsLogin));
    if (auto ok = check_channel_permission(channel, *user); !ok) return std::unexpected(ok.error());
  } else if (channel == "save-install-config") {
    if (auto refusal = install_config_refusal(ctx, user)) return std::unexpected(*refusal);
  }
  const json payload = channel == "login" ? data : attach_session_user(data, channel, user);

  if (auto o = dispatch_without_db(channel, payload, ctx.router, ctx.state.pool().has_value()); !o.is_not_mine()) {
    Reply r = from_outcome(std::move(o));
    after_call_without_db(ctx, channel, r);
    return r;
  }
  wait_for_startup(*ctx.state.startup, ctx.clock);
  auto pool = get_or_create_pool(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto call = [&] { return from_outcome(dispatch_channel(*pool, channel, payload, ctx.router)); };
  Reply r = channel == "login" ? users::throttled_login(ctx.state.login_throttle, payload, call) : call();
  after_call_with_db(ctx, channel, r);
  return r;
}

}  // namespace

std::expected<json, std::string> ipc_dispatch(ShellContext& ctx, std::string_view channel, const json& data) {
  // Once the program is stopping no call starts: it could not finish in time.
  const auto pass = ctx.state.calls.enter();
  if (!pass) return std::unexpected(std::string(kStoppingRefusal));
  std::string failure;
  try {
    return dispatch(ctx, channel, data);
  } catch (const std::exception& e) {
    failure = std::string("Falha interna ao executar operação: ") + e.what();
  } catch (...) {
    failure = "Falha interna ao executar operação: exceção desconhecida";
  }
  // The process goes on after a library's exception, but it is a fault of ours.
  if (channel != "report-client-error") ctx.services.report_ipc_error(channel, failure, "ERROR");
  return std::unexpected(failure);
}

std::expected<db::DbPool, std::string> get_or_create_pool(ShellContext& ctx) {
  {
    std::shared_lock after_rebuild(ctx.state.rebuild_m);
    if (auto p = ctx.state.pool()) return *p;
  }
  auto created = ctx.services.create_pool();
  if (!created) return std::unexpected("Erro ao conectar com o banco Firebird: " + created.error());
  auto [pool, stored] = ctx.state.store_if_empty(*created);
  if (stored) {
    // Only the call that filled the empty slot starts the servers, and reads
    // what error reports need of the database (its switch among them).
    if (ctx.services.load_error_report_context) ctx.services.load_error_report_context(pool);
    (void)ctx.services.start_food_lan_server(pool);
    ctx.services.start_fiscal_lan_proxy(pool);
    // The start-up left the slot empty: pages opened meanwhile show lists
    // that could not load.
    announce_database_ready(ctx.shell);
  }
  return pool;
}

void rebuild_pool(ShellContext& ctx) {
  // Connecting (and, on a server, upgrading) runs outside the slot's lock;
  // only the swap holds it.
  std::unique_lock rebuilding(ctx.state.rebuild_m);
  auto created = ctx.services.create_pool();
  ctx.state.set_pool(created ? std::optional<db::DbPool>(*created) : std::nullopt);
  if (created && ctx.services.load_error_report_context) ctx.services.load_error_report_context(*created);
}

}  // namespace qv::app

#include <cstdio>

#include "app/shell.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/owner_ddl.hpp"

namespace qv::app {

using namespace std::chrono_literals;

namespace {

void hand_over(ShellContext& ctx, Clock::time_point began) {
  const auto elapsed = ctx.clock.now() - began;
  ctx.clock.sleep_for(elapsed < 350ms ? std::chrono::duration_cast<Clock::duration>(350ms - elapsed)
                                      : std::chrono::duration_cast<Clock::duration>(80ms));
  if (ctx.shell.exists("main")) {
    make_resizable_fullscreen(ctx.shell, "main");
    (void)ctx.shell.show("main");
    (void)ctx.shell.focus("main");
  }
  if (ctx.shell.exists("splash")) (void)ctx.shell.close("splash");
}

}  // namespace

void run_startup_sequence(ShellContext& ctx) {
  const auto began = ctx.clock.now();
  auto& status = *ctx.state.startup;
  const auto& sv = ctx.services;
  auto report = [&](unsigned percent, std::string message, bool finished = false,
                    std::optional<std::string> error = std::nullopt) {
    emit_startup_progress(ctx.shell, status, percent, std::move(message), finished, std::move(error));
  };
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "[Quintavelor Startup] Conexão inicial pendente: %s\n", text.c_str());
    sv.report_ipc_error("startup-connect", text, "WARNING");
    report(100, "Abrindo tela de acesso...", true, text);
    hand_over(ctx, began);
  };

  report(8, "Preparando ambiente do Quintavelor...");
  report(10, "Localizando biblioteca cliente Firebird...");
  const auto library = sv.find_fbclient();
  if (!library) return fail(std::string(db::kFbClientNotFound));

  (void)sv.provision_database([&](unsigned percent, std::string message) { report(percent, std::move(message)); });

  report(68, "Carregando credenciais de acesso...");
  auto credentials = sv.load_app_credentials();
  if (!credentials) return fail(credentials.error());
  (void)sv.grant_app_permissions();

  db::FirebirdConfig cfg{.host = sv.database_host(),
                         .database = db::database_file_setting(),
                         .user = credentials->user,
                         .password = credentials->password,
                         .client_library = *library,
                         .port = db::database_port(),
                         .pool_size = 5,
                         .checkout_timeout = 15s};
  report(78, "Conectando ao banco de dados...");
  auto pool = sv.build_pool(cfg);
  if (!pool) return fail(db::db_error_message(pool.error()));

  if (sv.install_role() != "terminal") {
    report(88, "Verificando e aplicando atualizações do banco...");
    (void)sv.run_migrations(*pool);
    report(95, "Validando permissões de segurança...");
    (void)sv.grant_app_permissions();
  }
  report(100, "Pronto! Abrindo Quintavelor...");

  sv.load_error_report_context(*pool);
  if (auto r = sv.start_food_lan_server(*pool); !r)
    std::fprintf(stderr, "[Quintavelor Startup] Food LAN server aviso: %s\n", r.error().c_str());
  sv.start_fiscal_lan_proxy(*pool);
  if (sv.install_role() != "terminal")
    if (auto r = sv.generate_recurring_accounts(*pool, nullptr); !r)
      std::fprintf(stderr, "[Quintavelor Startup] Contas recorrentes aviso: %s\n", r.error().c_str());

  // Stored before the finished report, so a request it wakes finds the pool.
  ctx.state.set_pool(*pool);
  report(100, "Pronto! Abrindo Quintavelor...", true);
  hand_over(ctx, began);
}

void splash_timer(ShellContext& ctx) {
  ctx.clock.sleep_for(450ms);
  if (startup_finished(*ctx.state.startup) || !ctx.shell.exists("splash")) return;
  if (auto visible = ctx.shell.is_visible("splash"); visible && !*visible) (void)ctx.shell.show("splash");
}

void auto_backup_loop(ShellContext& ctx, int max_cycles) {
  {
    auto& s = *ctx.state.startup;
    std::unique_lock lk(s.m);
    ctx.clock.wait_for(s.cv, lk, 60s, [&] { return s.status.finished; });
  }
  ctx.clock.sleep_for(15s);
  for (int cycle = 0; max_cycles < 0 || cycle < max_cycles; ++cycle) {
    std::optional<db::DbPool> pool = ctx.state.pool();
    if (!pool) {
      if (auto created = ctx.services.create_pool()) {
        pool = *created;
        // Replaces whatever the slot holds now; starts no servers.
        ctx.state.set_pool(*pool);
      }
    }
    if (pool) {
      if (ctx.services.install_role() != "terminal") ctx.services.generate_pending_recurring(*pool);
      if (auto r = ctx.services.run_due_backup(*pool); !r)
        std::fprintf(stderr, "[Quintavelor Backup] Erro na rotina automática: %s\n", r.error().c_str());
      pool.reset();
    }
    if (max_cycles < 0 || cycle + 1 < max_cycles) ctx.clock.sleep_for(60s);
  }
}

void relay_food_lan_update(ShellPlatform& shell, std::string_view reason) {
  (void)shell.emit_all("food-lan-updated", json{{"reason", reason}});
}

void relay_update_state(ShellPlatform& shell, const json& state) { (void)shell.emit_all("app-update-state", state); }

void setup_application(ShellContext& ctx) {
  (void)ctx.shell.set_default_icon_on_all();
  ShellPlatform* shell = &ctx.shell;
  ctx.services.install_food_lan_notifier([shell](std::string_view reason) { relay_food_lan_update(*shell, reason); });
  ctx.services.install_update_notifier([shell](const json& state) { relay_update_state(*shell, state); });
  ctx.run_detached([&ctx] { splash_timer(ctx); });
  ctx.run_detached([&ctx] { run_startup_sequence(ctx); });
  ctx.run_detached([&ctx] { auto_backup_loop(ctx); });
}

}  // namespace qv::app

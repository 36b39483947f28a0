#include <algorithm>
#include <cstdio>

#include "app/shell.hpp"
#include "db/connection.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/owner_ddl.hpp"
#include "food/kitchen_dispatch.hpp"

namespace qv::app {

using namespace std::chrono_literals;

namespace {

// How long the splash keeps showing a failed start-up before the login page
// takes over: long enough to read the cause.
constexpr auto kFailureShownFor = 3s;

void hand_over(ShellContext& ctx, Clock::time_point began, bool failed = false) {
  const auto elapsed = ctx.clock.now() - began;
  if (failed) {
    // A failure quicker than the splash's own reveal would be painted into a window nobody sees.
    if (ctx.shell.exists("splash"))
      if (auto visible = ctx.shell.is_visible("splash"); visible && !*visible) (void)ctx.shell.show("splash");
    ctx.clock.sleep_for(std::chrono::duration_cast<Clock::duration>(kFailureShownFor));
  } else
    ctx.clock.sleep_for(elapsed < 350ms ? std::chrono::duration_cast<Clock::duration>(350ms - elapsed)
                                        : std::chrono::duration_cast<Clock::duration>(80ms));
  if (ctx.shell.exists("main")) {
    make_resizable_fullscreen(ctx.shell, "main");
    (void)ctx.shell.show("main");
    (void)ctx.shell.focus("main");
  }
  if (ctx.shell.exists("splash")) (void)ctx.shell.close("splash");
}

// The first failure is the cause, what failed after it the consequence:
// a provisioning that could not make the users leaves no credentials.
std::string cause_then_consequence(const std::optional<std::string>& cause, const std::string& consequence) {
  if (!cause) return consequence;
  std::string text = *cause;
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + consequence;
}

}  // namespace

void run_startup_sequence(ShellContext& ctx) {
  const auto began = ctx.clock.now();
  // The counters are the process's: what ran before this start is not its cost.
  const uint64_t statements_before = db::statements_run();
  const uint64_t tool_runs_before = db::firebird_tool_runs();
  auto& status = *ctx.state.startup;
  const auto& sv = ctx.services;
  auto report = [&](unsigned percent, std::string message, bool finished = false,
                    std::optional<std::string> error = std::nullopt) {
    emit_startup_progress(ctx.shell, status, percent, std::move(message), finished, std::move(error));
  };
  // The failure stays at the step it happened in: a bar at 100 % would
  // tell the shop that all went well.
  unsigned reached = 10;
  std::optional<std::string> provision_failure;
  auto fail = [&](const std::string& consequence) {
    const std::string text = cause_then_consequence(provision_failure, consequence);
    std::fprintf(stderr, "[Quintavelor Startup] Conexão inicial pendente: %s\n", text.c_str());
    sv.report_ipc_error("startup-connect", text, "WARNING");
    report(reached, std::string(kStartupFailedMessage), true, text);
    hand_over(ctx, began, true);
  };

  report(8, "Preparando ambiente do Quintavelor...");
  report(10, "Localizando biblioteca cliente Firebird...");
  const auto library = sv.find_fbclient();
  if (!library) return fail(std::string(db::kFbClientNotFound));

  // A restore cut short leaves the database shut, or its name empty: it is
  // finished or undone before anything looks at the file, and brought online
  // once the server is up.
  if (sv.settle_interrupted_work) sv.settle_interrupted_work();
  auto provisioned = sv.provision_database([&](unsigned percent, std::string message) {
    reached = std::max(reached, percent);
    report(percent, std::move(message));
  });
  if (!provisioned) provision_failure = provisioned.error();
  if (sv.settle_interrupted_work) sv.settle_interrupted_work();
  if (sv.install_role() != "terminal" && sv.loopback_warning)
    if (auto warning = sv.loopback_warning()) {
      std::fprintf(stderr, "[Quintavelor Startup] Aviso: %s\n", warning->c_str());
      set_startup_warning(status, *warning);
    }

  reached = 68;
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
  reached = 78;
  report(78, "Conectando ao banco de dados...");
  auto pool = sv.build_pool(cfg);
  if (!pool) return fail(db::connection_failure_text(pool.error(), cfg.host, cfg.port));
  // The database answers all the same (another program made it ready).
  if (provision_failure)
    std::fprintf(stderr, "[Quintavelor Startup] Provisionamento aviso: %s\n", provision_failure->c_str());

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

  // What the start cost, for whoever looks into a slow start (and for the
  // tests that hold a start on an up-to-date database to its budget); a
  // start whose services reached no database has nothing to account for.
  if (const uint64_t statements = db::statements_run() - statements_before; statements > 0)
    std::fprintf(stderr,
               "[Quintavelor Startup] Partida concluída em %lld ms: %llu instruções SQL, %llu execuções de "
               "ferramentas do Firebird.\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.now() - began)
                                          .count()),
               static_cast<unsigned long long>(statements),
               static_cast<unsigned long long>(db::firebird_tool_runs() - tool_runs_before));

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
        // Replaces whatever the slot holds now; starts no servers. Error
        // reports wait for the database's switch: read it now.
        ctx.state.set_pool(*pool);
        if (ctx.services.load_error_report_context) ctx.services.load_error_report_context(*pool);
        announce_database_ready(ctx.shell);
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
  food::install_food_desktop_relay([shell](std::string_view reason) { relay_food_lan_update(*shell, reason); });
  ctx.services.install_update_notifier([shell](const json& state) { relay_update_state(*shell, state); });
  ctx.run_detached([&ctx] { splash_timer(ctx); });
  ctx.run_detached([&ctx] { run_startup_sequence(ctx); });
  ctx.run_detached([&ctx] { auto_backup_loop(ctx); });
}

}  // namespace qv::app

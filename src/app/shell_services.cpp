/*
 * Builds the set of functions through which the shell reaches the database, upkeep, food, fiscal
 * and finance code. Filling it runs none of that work: a call happens when the shell invokes a
 * member, so start-up decides the order, from client library through provisioning and credentials
 * to the pool. The lambdas stored here capture nothing, and those that need a database take the
 * pool from their caller. Several also reshape results, so that the shell sees an Outcome with a
 * text error.
 */
#include "app/shell_services.hpp"

#include <cstdio>

#include "db/credentials.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/open_database.hpp"
#include "db/owner_ddl.hpp"
#include "db/provisioning.hpp"
#include "db/schema_runner.hpp"
#include "db/transaction.hpp"
#include "finance/recurring_accounts.hpp"
#include "food/lan_server.hpp"
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"
#include "upkeep/error_capture.hpp"
#include "upkeep/error_report.hpp"
#include "upkeep/backup_engine.hpp"
#include "upkeep/backup_restore.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/update_manifest.hpp"

namespace qv::app {

namespace {

void say_unavailable(const char* what) {
  std::fprintf(stderr, "[Quintavelor] %s ainda não está disponível nesta versão.\n", what);
}

template <class R, class... A>
std::function<R(A...)> unavailable(const char* what, R fallback) {
  return [what, fallback](A...) {
    say_unavailable(what);
    return fallback;
  };
}

template <class... A>
std::function<void(A...)> unavailable_void(const char* what) {
  return [what](A...) { say_unavailable(what); };
}

}  // namespace

ShellServices default_shell_services() {
  ShellServices s;
  s.find_fbclient = [] { return db::find_fbclient(); };
  s.build_pool = [](const db::FirebirdConfig& c) { return db::build_pool(c); };

  s.provision_database = [](const std::function<void(unsigned, std::string)>& progress) -> Outcome<> {
    // The inner lambda holds `progress` by reference, so it is valid only while this call lasts.
    // An empty `progress` is skipped, and the message is copied into a string the receiver can
    // own.
    return db::provision_database([&](uint8_t percent, std::string_view message) {
      if (progress) progress(percent, std::string(message));
    });
  };
  s.load_app_credentials = []() -> Outcome<AppCredentials> {
    auto c = db::load_db_credentials(db::CredentialKind::App);
    if (!c) return std::unexpected(std::move(c.error()));
    return AppCredentials{std::move(c->user), std::move(c->password)};
  };
  s.grant_app_permissions = []() -> Outcome<> { return db::grant_app_permissions(); };
  s.database_host = [] { return db::database_host(); };
  s.loopback_warning = [] { return db::loopback_only_warning(); };
  s.install_role = [] { return db::get_install_config().install_role; };
  s.run_migrations = [](const db::DbPool& pool) -> Outcome<json> { return db::run_migrations(pool); };
  s.create_pool = []() -> Outcome<db::DbPool> { return db::create_pool(); };
  s.database_has_users = [](const db::DbPool& pool) {
    auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<bool> {
      // FIRST 1 with a constant asks only whether a row exists: one user or a thousand both give
      // one row, hence true, and an empty table gives false.
      auto rows = c.query("SELECT FIRST 1 1 FROM USUARIOS");
      if (!rows) return std::unexpected(std::move(rows.error()));
      return !rows->empty();
    });
    // A failed connection or query also counts as false, so false does not prove that the table is
    // empty.
    return r && *r;  // no table yet: nobody
  };
  s.load_error_report_context = [](const db::DbPool& pool) { upkeep::load_error_report_context(pool); };
  s.report_ipc_error = [](std::string_view channel, std::string_view text, std::string_view severity) {
    upkeep::report_ipc_error(channel, text, severity);
  };
  s.settle_interrupted_work = [] {
    // A terminal leaves here, before any restore or backup folder is touched.
    if (db::get_install_config().install_role == "terminal") return;
    // The interrupted restore is settled before the leftovers are cleared. Start-up calls this
    // both before and after provisioning, so a repeated run must be harmless.
    if (auto done = upkeep::settle_interrupted_restore())
      std::fprintf(stderr, "[Quintavelor Backup] %s\n", done->c_str());
    upkeep::clear_dead_runs_leftovers(upkeep::backup_dir());
  };
  s.run_due_backup = [](const db::DbPool& pool) -> Outcome<> {
    // Only the error is passed on; a success value is dropped, because the backup loop just logs
    // failures.
    if (auto r = upkeep::run_due_backup(pool); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  s.auto_backup_on_close_enabled = [](const db::DbPool& pool) { return upkeep::auto_backup_on_close_enabled(pool); };
  s.install_update_notifier = [](std::function<void(const json&)> emit) {
    upkeep::set_update_state_emitter(std::move(emit));
  };
  s.run_scheduled_backup = []() -> Outcome<> { return upkeep::run_scheduled_backup(); };
  s.start_food_lan_server = [](const db::DbPool& pool) -> Outcome<> {
    if (auto r = food::start_food_lan_server(pool); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  s.install_food_lan_notifier = [](std::function<void(std::string_view)> relay) {
    food::install_food_lan_desktop_notifier(std::move(relay));
  };
  s.start_fiscal_lan_proxy = [](const db::DbPool& pool) { fiscal::start_fiscal_lan_proxy(pool); };
  // Start-up passes a JSON null as `payload`, so the callee has to accept one.
  s.generate_recurring_accounts = [](const db::DbPool& pool, const json& payload) -> Outcome<json> {
    return finance::generate_recurring_accounts(pool, payload);
  };
  s.generate_pending_recurring = [](const db::DbPool& pool) { finance::generate_pending_recurring(pool); };
  return s;
}

}  // namespace qv::app

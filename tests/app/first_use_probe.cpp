// One program's first use of a database, for the test that runs several of
// them at once: it attaches, says "ready" and waits for one byte on its
// standard input, so that all of them start together; then it does what its
// mode names and prints one JSON line with every reply.
//
//   first_use_probe <database file> start <name>
//     the start-up's schema upgrade, then the first access as <name>
//   first_use_probe <database file> calls
//     the first call of each lazily made module, as an administrator
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.hpp"
#include "app/fake_shell.hpp"
#include "app/ipc_message.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "app/shell_services.hpp"
#include "db/schema_runner.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

using nlohmann::json;
using namespace qv;

namespace {

json reply(const std::expected<json, std::string>& r) { return r ? json{{"ok", *r}} : json{{"err", r.error()}}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  test::TempDataDirs dirs;
  const auto& s = test::server();
  // A real program's settings name the database its pool attaches to; the
  // schema steps that reach for the owner's tools read them.
  ::setenv("QUINTAVELOR_DB_HOST", s.host.c_str(), 1);
  ::setenv("QUINTAVELOR_DB_PORT", std::to_string(s.port).c_str(), 1);
  ::setenv("QUINTAVELOR_DB_FILE", argv[1], 1);
  auto pool = db::build_pool(db::FirebirdConfig{.host = s.host,
                                                .database = argv[1],
                                                .user = s.user,
                                                .password = s.password,
                                                .client_library = s.fbclient,
                                                .port = s.port,
                                                .pool_size = 4});
  if (!pool) {
    std::cout << json{{"attach", db::db_error_message(pool.error())}}.dump() << std::endl;
    return 1;
  }
  app::register_module_schema_functions();
  app::AppState state;
  state.set_pool(*pool);
  test::FakeShell shell;
  app::ShellServices services;
  services.report_ipc_error = [](std::string_view, std::string_view, std::string_view) {};
  app::Clock clock;
  app::ShellContext ctx{state, shell, services, clock, app::default_router(), {}};
  app::emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);

  std::cout << "ready" << std::endl;
  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 3;

  json out = json::object();
  if (mode == "start" && argc > 3) {
    // As the test databases are migrated: every statement over the probe's own
    // connection, no owner tool looked for.
    db::ToolEnv no_tools;
    no_tools.find_tool = [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
    auto migrated = db::run_migrations(*pool, {nullptr, &no_tools});
    out["migrations"] = migrated ? json{{"ok", *migrated}} : json{{"err", migrated.error()}};
    out["firstAccess"] =
        reply(app::ipc_dispatch(ctx, "complete-first-access", {{"username", argv[3]}, {"senha", "senha-forte-123"}}));
  } else if (mode == "calls") {
    state.set_session_user(json{{"id", 1},
                            {"nome", "Dona"},
                            {"privilegio", "Administrador"},
                            {"permCadastro", true},
                            {"permFinanceiro", true},
                            {"permRelatorios", true},
                            {"permConfig", true}});
    for (const char* channel : {"fiscal-list-documents", "finance-banks-list", "food-tables-list", "get-ordens-servico"})
      out[channel] = reply(app::ipc_dispatch(ctx, channel, json::object()));
  } else {
    return 2;
  }
  std::cout << out.dump() << std::endl;
  return 0;
}

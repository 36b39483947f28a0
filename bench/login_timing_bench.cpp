// How long a wrong login takes for each kind of name, through the shell's
// IPC command: a name with a bcrypt hash, one with a legacy plain password,
// one with an empty password, and a name nobody has. An unknown name should
// cost as much as a known one (the dummy check), so that the answer's time
// does not tell which names exist. Prints the median of each kind and how far
// each lies from the unknown names'.
//
//   build/bench/login_timing_bench 7

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/fake_shell.hpp"
#include "app/ipc_message.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "app/shell_services.hpp"
#include "db/os_config_permission.hpp"
#include "db/schema_probe.hpp"
#include "support/test_db.hpp"
#include "users/login.hpp"
#include "users/users_schema.hpp"

using nlohmann::json;
using namespace qv;

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(2));
  if (!pool) {
    std::fprintf(stderr, "%s\n", db::db_error_message(pool.error()).c_str());
    return 1;
  }
  // The users' table with the service-order flags, which come with a step of their own.
  if (!users::ensure_users_schema(*pool) || !db::schema_version(*pool) || !db::ensure_os_config_permission(*pool))
    return 1;
  auto insert_user = [&](const std::string& name, const std::string& senha) {
    db::Param p[] = {name, senha, std::string("Vendedor")};
    return tdb.admin().exec("INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES (?, ?, ?)", p).has_value();
  };
  for (int i = 0; i < samples; ++i)
    if (!insert_user("hash" + std::to_string(i), *users::hash_password("certa")) ||
        !insert_user("legado" + std::to_string(i), "certa") || !insert_user("vazio" + std::to_string(i), ""))
      return 1;

  app::AppState state;
  state.set_pool(*pool);
  test::FakeShell shell;
  app::ShellServices services;
  services.report_ipc_error = [](std::string_view, std::string_view, std::string_view) {};
  app::Clock clock;
  app::ShellContext ctx{state, shell, services, clock, app::default_router(), {}};
  app::emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);

  const char* kinds[] = {"hash", "legado", "vazio", "desconhecido"};
  std::map<std::string, std::vector<double>> times;
  // At most three failures per name, so that no name reaches the wait.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < samples; ++i)
      for (const std::string kind : kinds) {
        std::string name = kind + std::to_string(i);
        if (kind == "desconhecido") name += "r" + std::to_string(round);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = app::ipc_dispatch(ctx, "login", {{"nome", name}, {"senha", "errada"}});
        times[kind].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!r || (*r)["success"] != false) {
          std::fprintf(stderr, "login inesperado de %s: %s\n", name.c_str(), r ? r->dump().c_str() : r.error().c_str());
          return 1;
        }
      }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double unknown = median(times["desconhecido"]);
  for (const char* kind : kinds) {
    const double m = median(times[kind]);
    std::printf("%-13s median %7.2f ms (%+.0f%% of the unknown names')\n", kind, m,
                100.0 * (m - unknown) / std::max(unknown, 1e-9));
  }
  return 0;
}

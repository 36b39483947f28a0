/*
 * Exercises start-up, background maintenance, IPC dispatch, window closing and external links
 * against a fake shell and stubbed services. Most tests build a Harness, override the services or
 * router steps they care about, run a function on its ShellContext, and then read back the noted
 * calls, the shell's events, scripts and log, and the shared AppState. The context refers to the
 * harness's own members, so an override made after construction still takes effect. One test goes
 * through to a real test database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "app/shell.hpp"
#include "db/install_config.hpp"
#include "db/owner_ddl.hpp"
#include "fake_shell.hpp"

using namespace qv;
using namespace qv::app;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Time runs faster than real time in these tests; the bounds on measured
// times leave room for a loaded machine. The hand-over and splash tests, whose
// windows of time are a few hundred milliseconds wide, run in real time.
constexpr double kSpeed = 20.0;
constexpr double kRealTime = 1.0;

// The members that ctx refers to are declared before it, so they exist when it is initialised. The
// service lambdas capture this, so a Harness has to stay at its address; its mutex and atomics
// already rule out copying and moving.
struct Harness {
  AppState state;
  test::FakeShell shell;
  ShellServices services;
  Clock clock;
  Router router = default_router();
  ShellContext ctx{state, shell, services, clock, router, {"https://quintavelor.com.br", "https://painel.quintavelor.com.br"}};

  // Guards the list of noted calls, because services may run on several threads at once, as in the
  // racing-calls test. The counters below are atomics for the same reason.
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<int> create_pool_calls{0}, lan_starts{0}, proxy_starts{0};
  std::string role = "server";
  bool library = true;
  std::chrono::milliseconds pool_delay{0};

  void note(std::string c) {
    std::lock_guard g(m);
    calls.push_back(std::move(c));
  }
  // Compares whole entries, not prefixes. A reported error is found only by its full text,
  // "report:" then channel, message and severity joined by colons.
  bool called(const std::string& c) {
    std::lock_guard g(m);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  // Empties the router and fills in services that succeed, so a test states only what differs. An
  // operation that no test handler takes then fails with "Canal IPC não mapeado", and nothing
  // reaches the real handlers.
  explicit Harness(double speed = kSpeed) : clock(speed) {
    for (auto& s : router.chain) s.fn = {};
    router.logo = {};
    router.record_client_error = {};
    shell.clock = &clock;
    // virtual_ms counts from this instant, so it is taken while the harness is being built, before
    // a test runs anything.
    shell.origin = clock.now();
    services.find_fbclient = [this]() -> std::optional<std::filesystem::path> {
      if (!library) return std::nullopt;
      return std::filesystem::path("/usr/lib/x86_64-linux-gnu/libfbclient.so.2");
    };
    // Reports 22, 35, 50 and 62 percent on a server and nothing on a terminal. That early return
    // is why a terminal's splash goes from 10 straight to 68.
    services.provision_database = [this](const std::function<void(unsigned, std::string)>& progress) -> Outcome<> {
      note("provision");
      if (role == "terminal") return {};
      for (auto [p, m] : {std::pair{22u, "Verificando regras de rede e firewall..."},
                          {35u, "Iniciando servidor de banco de dados Firebird..."},
                          {50u, "Verificando base de dados e credenciais..."},
                          {62u, "Configurando credenciais seguras do banco..."}})
        progress(p, m);
      return {};
    };
    services.load_app_credentials = [] { return Outcome<AppCredentials>(AppCredentials{"QVLAPP_X", "segredo"}); };
    services.grant_app_permissions = [this]() -> Outcome<> {
      note("grant");
      return {};
    };
    services.database_host = [] { return std::string("127.0.0.1"); };
    // The start-up sequence connects through build_pool, while IPC calls, rebuilds and the backup
    // loop use create_pool. A test of a failed connection has to override the one its path takes.
    // The delay passes in the harness clock, so 100 ms lasts 5 ms of real time at speed 20.
    services.build_pool = [this](const db::FirebirdConfig&) -> db::DbResult<db::DbPool> {
      clock.sleep_for(pool_delay);
      return db::DbPool{};
    };
    services.install_role = [this] { return role; };
    services.run_migrations = [this](const db::DbPool&) -> Outcome<json> {
      note("migrations");
      return json::object();
    };
    services.create_pool = [this]() -> Outcome<db::DbPool> {
      ++create_pool_calls;
      clock.sleep_for(pool_delay);
      return db::DbPool{};
    };
    // With no registered users, the connection settings can be saved without a login. Tests of the
    // administrator rule switch this to true.
    services.database_has_users = [](const db::DbPool&) { return false; };
    services.load_error_report_context = [this](const db::DbPool&) { note("error-context"); };
    services.report_ipc_error = [this](std::string_view ch, std::string_view text, std::string_view sev) {
      note("report:" + std::string(ch) + ":" + std::string(text) + ":" + std::string(sev));
    };
    services.run_due_backup = [this](const db::DbPool&) -> Outcome<> {
      note("backup");
      return {};
    };
    services.auto_backup_on_close_enabled = [](const db::DbPool&) { return false; };
    services.install_update_notifier = [](std::function<void(const json&)>) {};
    services.start_food_lan_server = [this](const db::DbPool&) -> Outcome<> {
      ++lan_starts;
      return {};
    };
    services.install_food_lan_notifier = [](std::function<void(std::string_view)>) {};
    services.start_fiscal_lan_proxy = [this](const db::DbPool&) { ++proxy_starts; };
    services.generate_recurring_accounts = [this](const db::DbPool&, const json&) -> Outcome<json> {
      note("recurring");
      return json::object();
    };
    services.generate_pending_recurring = [this](const db::DbPool&) { note("pending-recurring"); };
  }

  // Percents reported to the splash window, with (finished) marks.
  std::vector<std::string> splash_reports() {
    std::vector<std::string> out;
    // A report is sent to "splash" and again to "*". Keeping one target counts it once, so a
    // start-up that ends with 100 unfinished and then 100 finished reads "100", "100F".
    for (const auto& e : shell.events())
      if (e.target == "splash" && e.name == "startup-progress")
        out.push_back(std::to_string(e.payload["percent"].get<int>()) + (e.payload["finished"] == true ? "F" : ""));
    return out;
  }
  // Milliseconds of the harness clock, not of real time: at speed 50, a result of 18000 stands for
  // about 360 ms of waiting.
  int64_t virtual_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - shell.origin).count();
  }
  std::expected<json, std::string> ipc(std::string_view ch, const json& data = nullptr) {
    return ipc_dispatch(ctx, ch, data);
  }
  // Marks the start-up finished without running the sequence, for tests of code that comes after
  // it. The pool slot stays empty unless the test fills it.
  void finish_startup() { emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt); }
  // Puts the user straight into the state, so neither the "login" channel nor its handler is
  // involved. The default is an administrator, which keeps permission rules out of tests that are
  // not about them.
  void login(json user = {{"id", 1}, {"privilegio", "admin"}}) { state.set_session_user(user); }
};

}  // namespace

TEST(StartupStatusTest, RecordsAndEventsOfEachReport) {
  Harness h;
  // nlohmann::json keeps object keys sorted, so the record can be compared as text. This pins the
  // full set of keys as well as the starting values.
  EXPECT_EQ(startup_status_record(*h.state.startup).dump(),
            R"({"error":null,"finished":false,"message":"Inicializando Quintavelor...","percent":5,"version":"1.0.37","warning":null})");

  // The record never moves the bar back: a report of 3 against a stored 5 leaves 5. The two events
  // still carry 3, because they repeat the report as sent.
  emit_startup_progress(h.shell, *h.state.startup, 3, "três", false, std::nullopt);
  EXPECT_EQ(startup_status_record(*h.state.startup)["percent"], 5);
  auto ev = h.shell.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "splash");
  EXPECT_EQ(ev[1].target, "*");
  EXPECT_EQ(ev[0].payload, ev[1].payload);
  EXPECT_EQ(ev[0].payload["percent"], 3);
  EXPECT_EQ(ev[0].payload["message"], "três");

  // The record and the event treat errors differently. "erro X" stays in the record when the next
  // report has no error, while that report's own event carries null. A percent of 150 is cut to
  // 100 in both.
  emit_startup_progress(h.shell, *h.state.startup, 40, "falhou", false, std::string("erro X"));
  emit_startup_progress(h.shell, *h.state.startup, 150, "depois", false, std::nullopt);
  const json rec = startup_status_record(*h.state.startup);
  EXPECT_EQ(rec["percent"], 100);
  EXPECT_EQ(rec["error"], "erro X");
  EXPECT_EQ(rec["message"], "depois");
  ev = h.shell.events();
  EXPECT_EQ(ev.back().payload["percent"], 100);
  EXPECT_TRUE(ev.back().payload["error"].is_null());

  // The window being gone does not stop the report.
  h.shell.remove_window("splash");
  emit_startup_progress(h.shell, *h.state.startup, 100, "fim", true, std::nullopt);
  EXPECT_EQ(startup_status_record(*h.state.startup)["finished"], true);
  // Once finished it stays so; the report itself still goes out as sent.
  emit_startup_progress(h.shell, *h.state.startup, 100, "de novo", false, std::nullopt);
  EXPECT_EQ(startup_status_record(*h.state.startup)["finished"], true);
  EXPECT_EQ(h.shell.events().back().payload["finished"], false);
}

TEST(StartupStatusTest, WaitersWakeOnFinishedAndGiveUpAfterTheLimit) {
  Harness h;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  // Several waiters share one status, so finishing has to wake them all; waking a single one would
  // leave the joins below hanging until the others reached their limit.
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      wait_for_startup(*h.state.startup, h.clock);
      ++woken;
    });
  // At speed 20 these 50 ms are one second of the harness clock, well inside the waiting limit, so
  // a waiter that returns here did so without being released.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken, 0);
  h.finish_startup();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(wait_for_startup(*h.state.startup, h.clock));  // already finished

  Harness never;
  std::atomic<bool> done{false};
  // Wakes the condition variable about once a millisecond with the start-up still unfinished. The
  // objects it uses are declared before the thread, so they outlive it.
  std::jthread spurious([&] {
    while (!done) {
      never.state.startup->cv.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The limit runs out despite the wakes: one renewed by every wake would never end.
  EXPECT_FALSE(wait_for_startup(*never.state.startup, never.clock));
  // Has to come before the end of the scope, where the jthread's destructor joins; otherwise its
  // loop would not end.
  done = true;
}

TEST(StartupSequence, TerminalReportsAndCalls) {
  Harness h;
  h.role = "terminal";
  run_startup_sequence(h.ctx);
  // Compared with a server, the provisioning steps and also 88 and 95 are absent, which goes with
  // the two checks below: a terminal runs neither migrations nor recurring accounts. It still
  // fills the pool and starts both LAN services.
  EXPECT_EQ(h.splash_reports(), (std::vector<std::string>{"8", "10", "68", "78", "100", "100F"}));
  EXPECT_FALSE(h.called("migrations"));
  EXPECT_FALSE(h.called("recurring"));
  EXPECT_EQ(h.lan_starts, 1);
  EXPECT_EQ(h.proxy_starts, 1);
  EXPECT_TRUE(h.state.pool().has_value());
  EXPECT_EQ(startup_status_record(*h.state.startup)["message"], "Pronto! Abrindo Quintavelor...");
}

TEST(StartupSequence, ServerProvisionsBetweenTenAndSixtyEight) {
  Harness h;
  run_startup_sequence(h.ctx);
  // 22, 35, 50 and 62 come from the provisioning stub through its progress callback; the other
  // values are reported by the sequence itself. A new step in between changes this list.
  EXPECT_EQ(h.splash_reports(),
            (std::vector<std::string>{"8", "10", "22", "35", "50", "62", "68", "78", "88", "95", "100", "100F"}));
  EXPECT_TRUE(h.called("migrations"));
  EXPECT_TRUE(h.called("recurring"));
  EXPECT_TRUE(h.called("error-context"));
}

TEST(StartupSequence, MissingClientLibraryOpensTheLoginAllTheSame) {
  Harness h;
  h.library = false;
  testing::internal::CaptureStderr();
  run_startup_sequence(h.ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  // The bar stays where the start-up failed.
  EXPECT_EQ(h.splash_reports(), (std::vector<std::string>{"8", "10", "10F"}));
  const std::string text = "Biblioteca do cliente Firebird (libfbclient.so) não encontrada.";
  const json rec = startup_status_record(*h.state.startup);
  EXPECT_EQ(rec["message"], "Não foi possível conectar ao banco de dados.");
  EXPECT_EQ(rec["percent"], 10);
  EXPECT_EQ(rec["error"], text);
  EXPECT_EQ(err, "[Quintavelor Startup] Conexão inicial pendente: " + text + "\n");
  EXPECT_TRUE(h.called("report:startup-connect:" + text + ":WARNING"));
  EXPECT_FALSE(h.state.pool().has_value());
  // The library is looked up before provisioning, so its absence ends the connection attempt
  // without touching the database set-up.
  EXPECT_FALSE(h.called("provision"));
  // The login page opens on the failure path too, after the splash has shown the cause.
  auto log = h.shell.log();
  // Gives the position in the log, or log.size() for an entry that is absent. The comparison below
  // would therefore also pass if "show:main" were missing, which is why its presence is checked
  // first.
  auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_NE(std::find(log.begin(), log.end(), "show:main"), log.end());
  EXPECT_LT(at("show:splash"), at("show:main"));
}

TEST(StartupSequence, PoolFailureTextIsTheDatabaseMessage) {
  Harness h;
  h.services.build_pool = [](const db::FirebirdConfig&) -> db::DbResult<db::DbPool> {
    return std::unexpected(db::DbError::pool("timed out waiting for connection"));
  };
  testing::internal::CaptureStderr();
  run_startup_sequence(h.ctx);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(startup_status_record(*h.state.startup)["error"],
            "Banco de dados indisponível em 127.0.0.1:3050: o servidor não respondeu a tempo.");
  EXPECT_FALSE(h.called("migrations"));
  EXPECT_EQ(h.lan_starts, 0);
}

// A provisioning failure does not stop the start-up by itself. If a later step fails too, both
// texts are joined with ". " and the provisioning one comes first. If the pool answers all the
// same, the failure is just a warning line on stderr and the record has no error.
TEST(StartupSequence, AFailedProvisioningIsTheCauseOfWhatFailsAfterIt) {
  const std::string provisioning =
      "Falha ao criar os usuários restritos do Firebird: o servidor Firebird na porta 3050 não aceitou a conexão "
      "(SQLSTATE 08006)";
  const std::string credentials = "Não foi possível ler o arquivo de credenciais: arquivo ou pasta não encontrado (ENOENT)";
  db::ClientError refused = db::ClientError::io_error(db::IoKind::UnexpectedEof, "Error reading data from the connection.");
  // Two codes are set, and the expected message quotes the first of them.
  refused.gds = {335544721, 335544726};
  const struct {
    const char* name;
    bool provision_fails;
    bool credentials_fail;
    bool pool_fails;
    std::string error;  // empty: the start-up succeeds
    // Shows how far the sequence got: "68F" when the credentials cannot be read, "78F" when the
    // pool is refused, "100F" when it succeeds.
    std::string last_report;
    // Empty where the stderr text is checked by its beginning alone.
    std::string err_line;
  } cases[] = {
      {"users not made, so no credentials", true, true, false, provisioning + ". " + credentials, "68F",
       "[Quintavelor Startup] Conexão inicial pendente: " + provisioning + ". " + credentials + "\n"},
      {"server refusing everything", true, false, true,
       provisioning +
           ". Banco de dados indisponível em 127.0.0.1:3050: o servidor não respondeu ou encerrou a "
           "conexão (código Firebird 335544721).",
       "78F", ""},
      {"credentials of an earlier run, the pool answers", true, false, false, "", "100F",
       "[Quintavelor Startup] Provisionamento aviso: " + provisioning + "\n"},
      {"pool refused alone", false, false, true,
       "Banco de dados indisponível em 127.0.0.1:3050: o servidor não respondeu ou encerrou a conexão "
       "(código Firebird 335544721).",
       "78F", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    // Copied before the member is replaced, so the override can still run the stub and send its
    // progress reports, then substitute its own result. Without the copy it would call itself.
    auto provision = h.services.provision_database;
    h.services.provision_database = [&](const std::function<void(unsigned, std::string)>& progress) -> Outcome<> {
      (void)provision(progress);
      if (c.provision_fails) return std::unexpected(provisioning);
      return {};
    };
    if (c.credentials_fail)
      h.services.load_app_credentials = [&]() -> Outcome<AppCredentials> { return std::unexpected(credentials); };
    if (c.pool_fails)
      h.services.build_pool = [&](const db::FirebirdConfig&) -> db::DbResult<db::DbPool> {
        // The text says the pool timed out, but the client error underneath decides the message:
        // the expected text speaks of a closed connection with a code, not of a server that did
        // not answer in time.
        auto e = db::DbError::pool("timed out waiting for connection: io error: Error reading data");
        e.client = refused;
        return std::unexpected(e);
      };
    testing::internal::CaptureStderr();
    run_startup_sequence(h.ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    const json rec = startup_status_record(*h.state.startup);
    EXPECT_EQ(h.splash_reports().back(), c.last_report) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(rec["error"].is_null()) << c.name;
      EXPECT_EQ(rec["message"], "Pronto! Abrindo Quintavelor...") << c.name;
      EXPECT_TRUE(h.state.pool().has_value()) << c.name;
    } else {
      EXPECT_EQ(rec["error"], c.error) << c.name;
      EXPECT_EQ(rec["message"], "Não foi possível conectar ao banco de dados.") << c.name;
      EXPECT_NE(rec["percent"], 100) << c.name;
      EXPECT_TRUE(h.called("report:startup-connect:" + c.error + ":WARNING")) << c.name;
      EXPECT_FALSE(h.state.pool().has_value()) << c.name;
    }
    // With a known err_line the output has to match exactly. Otherwise the line must start with
    // the combined error and may go on after it.
    if (!c.err_line.empty()) EXPECT_EQ(err, c.err_line) << c.name;
    else EXPECT_TRUE(err.starts_with("[Quintavelor Startup] Conexão inicial pendente: " + c.error)) << c.name << err;
  }
}

// The loopback check belongs to the server role. Its text goes into the record's "warning", into
// the last event and to stderr, while "error" stays null and the start-up counts as a success.
TEST(StartupSequence, LoopbackOnlyServerWarnsAndTerminalsAreNotAsked) {
  const std::string warning = "O Firebird deste servidor atende só neste computador";
  Harness h;
  int asked = 0;
  h.services.loopback_warning = [&]() -> std::optional<std::string> {
    ++asked;
    return warning;
  };
  testing::internal::CaptureStderr();
  run_startup_sequence(h.ctx);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quintavelor Startup] Aviso: " + warning + "\n");
  const json rec = startup_status_record(*h.state.startup);
  EXPECT_EQ(rec["warning"], warning);
  EXPECT_TRUE(rec["error"].is_null());  // a warning is no failure
  EXPECT_EQ(h.shell.events().back().payload["warning"], warning);
  EXPECT_EQ(asked, 1);

  Harness terminal;
  terminal.role = "terminal";
  // Copies the same lambda, which holds a reference to asked, so a call made for the terminal
  // would raise the counter from 1 to 2.
  terminal.services.loopback_warning = h.services.loopback_warning;
  run_startup_sequence(terminal.ctx);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(startup_status_record(*terminal.state.startup)["warning"].is_null());
}

TEST(StartupSequence, PortAndFileSettings) {
  struct Case {
    const char* value;
    uint16_t port;
  };
  // Surrounding spaces and one leading plus sign are accepted. Anything that is not then a whole
  // number within 16 bits falls back to 3050: 65535 is kept, 70000 and "3051x" are not.
  const Case cases[] = {{" 3051 ", 3051}, {"+3051", 3051}, {"70000", 3050}, {"-1", 3050}, {"+", 3050},
                        {"abc", 3050},    {"", 3050},      {"++3051", 3050}, {"65535", 65535}, {"3051x", 3050}};
  for (const auto& c : cases) {
    ::setenv("QUINTAVELOR_DB_PORT", c.value, 1);
    EXPECT_EQ(db::database_port(), c.port) << c.value;
  }
  ::unsetenv("QUINTAVELOR_DB_PORT");
  // The variable is removed first because the environment belongs to the whole process, and other
  // tests expect 3050 in their messages.
  EXPECT_EQ(db::database_port(), 3050);

  ::unsetenv("QUINTAVELOR_DB_DIR");
  ::setenv("QUINTAVELOR_DB_FILE", "   ", 1);
  // A value of blanks counts as not set, so the default path is used; a real path is trimmed, as
  // the next case shows.
  EXPECT_EQ(db::database_file_setting(), "/var/lib/quintavelor/db/Quintavelor.FDB");
  ::setenv("QUINTAVELOR_DB_FILE", " /dados/loja.fdb ", 1);
  EXPECT_EQ(db::database_file_setting(), "/dados/loja.fdb");
  ::unsetenv("QUINTAVELOR_DB_FILE");
}

TEST(StartupSequence, HandOverTiming) {
  {
    Harness h(kRealTime);
    h.pool_delay = 100ms;
    run_startup_sequence(h.ctx);
    const auto shown = h.shell.times["show:main"];
    // The connection takes 100 ms, yet the login window waits until at least 350 ms, so a quick
    // start-up is held back for a minimum time.
    EXPECT_GE(shown, 350);
    EXPECT_LT(shown, 500);
    auto log = h.shell.log();
    // Resizable and full screen before it is shown; the splash closes last.
    auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    EXPECT_LT(at("resizable-on:main"), at("fullscreen-on:main"));
    EXPECT_LT(at("fullscreen-on:main"), at("show:main"));
    EXPECT_LT(at("show:main"), at("focus:main"));
    EXPECT_LT(at("focus:main"), at("close:splash"));
  }
  {
    Harness h(kRealTime);
    h.pool_delay = 2000ms;
    run_startup_sequence(h.ctx);
    const auto shown = h.shell.times["show:main"];
    // With a 2000 ms connection that minimum has long passed and is not added again: the window
    // follows 80 to 250 ms after the pool, not 350.
    EXPECT_GE(shown, 2080);
    EXPECT_LT(shown, 2250);
  }
}

TEST(StartupSequence, SplashIsShownOnlyWhenTheStartUpIsSlow) {
  {
    Harness h(kRealTime);
    h.pool_delay = 100ms;
    // The timer runs on its own thread beside the sequence. It is joined before shell.times is
    // read, so a late "show:splash" cannot slip in after the check.
    std::jthread timer([&] { splash_timer(h.ctx); });
    run_startup_sequence(h.ctx);
    timer.join();
    EXPECT_EQ(h.shell.times.count("show:splash"), 0u);
  }
  {
    Harness h(kRealTime);
    h.pool_delay = 1000ms;
    std::jthread timer([&] { splash_timer(h.ctx); });
    run_startup_sequence(h.ctx);
    timer.join();
    // Stops here if the entry is absent, because operator[] below would insert a zero and hide the
    // real cause behind a failed time bound.
    ASSERT_EQ(h.shell.times.count("show:splash"), 1u);
    EXPECT_GE(h.shell.times["show:splash"], 450);
    EXPECT_LT(h.shell.times["show:splash"], 600);
  }
}

// The loop waits for the start-up and then pauses before its first backup. Finishing at 3 s puts
// that backup at 18 s or later, which fits a pause of 15 s. In the second block nobody finishes
// the start-up, and the loop goes on after its wait runs out: 75 s fits a limit of 60 s plus the
// same 15 s.
TEST(Maintenance, FirstCycleAfterTheStartUpAndThenEverySixtySeconds) {
  {
    Harness h(50);
    std::jthread starter([&] {
      h.clock.sleep_for(3s);
      h.finish_startup();
    });
    // Filled beforehand so that the cycle has a pool and goes to the backup without connecting.
    h.state.set_pool(db::DbPool{});
    int64_t first = -1;
    h.services.run_due_backup = [&](const db::DbPool&) -> Outcome<> {
      // Keeps the time of the first run alone; -1 marks that none has happened, and would fail the
      // lower bound if the loop never got to a backup.
      if (first < 0) first = h.virtual_ms();
      return {};
    };
    // The second argument is the number of cycles, which lets a test return from a loop that would
    // otherwise go on.
    auto_backup_loop(h.ctx, 1);
    EXPECT_GE(first, 18000);
    EXPECT_LT(first, 30000);
  }
  {
    Harness h(50);
    int64_t first = -1;
    h.state.set_pool(db::DbPool{});
    h.services.run_due_backup = [&](const db::DbPool&) -> Outcome<> {
      if (first < 0) first = h.virtual_ms();
      return {};
    };
    auto_backup_loop(h.ctx, 1);
    EXPECT_GE(first, 75000);
    EXPECT_LT(first, 90000);
  }
}

TEST(Maintenance, SilentConnectFailuresLoudBackupFailuresNoServers) {
  Harness h(200);
  h.finish_startup();
  h.services.create_pool = [&]() -> Outcome<db::DbPool> {
    ++h.create_pool_calls;
    return std::unexpected(std::string("servidor fora do ar"));
  };
  testing::internal::CaptureStderr();
  auto_backup_loop(h.ctx, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // One attempt in each of the two cycles: a failed connection is tried again next time, without
  // output and without a backup, since there is no pool to run it on.
  EXPECT_EQ(h.create_pool_calls, 2);
  EXPECT_FALSE(h.called("backup"));

  // Reached at last: stored, servers not started; failing backups print a line each cycle.
  Harness ok(200);
  ok.finish_startup();
  ok.services.run_due_backup = [](const db::DbPool&) -> Outcome<> { return std::unexpected(std::string("disco cheio")); };
  testing::internal::CaptureStderr();
  auto_backup_loop(ok.ctx, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Quintavelor Backup] Erro na rotina automática: disco cheio\n"
            "[Quintavelor Backup] Erro na rotina automática: disco cheio\n"
            "[Quintavelor Backup] Erro na rotina automática: disco cheio\n");
  EXPECT_TRUE(ok.state.pool().has_value());
  // Three cycles share one connection, because the pool made in the first is stored and reused.
  EXPECT_EQ(ok.create_pool_calls, 1);
  // Pages that could not load their lists hear of it once, when the pool is made.
  int ready = 0;
  for (const auto& e : ok.shell.events())
    if (e.name == "database-ready") {
      ++ready;
      EXPECT_EQ(e.target, "*");
    }
  EXPECT_EQ(ready, 1);
  // The loop stores a pool but leaves the LAN services alone. They are started by the start-up
  // sequence or by the IPC call that fills the empty slot.
  EXPECT_EQ(ok.lan_starts, 0);
  EXPECT_EQ(ok.proxy_starts, 0);
  EXPECT_TRUE(ok.called("pending-recurring"));
  // Error reports, held until the database's switch is read, can go now.
  EXPECT_TRUE(ok.called("error-context"));

  Harness terminal(200);
  terminal.role = "terminal";
  terminal.finish_startup();
  // A terminal still runs the due-backup step, but generating pending recurring accounts is left
  // to the server.
  auto_backup_loop(terminal.ctx, 1);
  EXPECT_FALSE(terminal.called("pending-recurring"));
  EXPECT_TRUE(terminal.called("backup"));
}

TEST(IpcShellChannels, SessionStartupAndWindows) {
  Harness h;
  // Logging out with nobody logged in is a success, so a page may call it without asking first.
  EXPECT_EQ(*h.ipc("logout"), (json{{"success", true}}));
  EXPECT_EQ(*h.ipc("get-usuario-logado"), nullptr);
  EXPECT_EQ((*h.ipc("get-startup-status"))["percent"], 5);

  EXPECT_EQ(*h.ipc("splash-ready"), (json{{"success", true}}));
  EXPECT_EQ(h.shell.times.count("show:splash"), 1u);

  // These channels check the session before touching a window, so without a user they fail even
  // though the main window exists.
  for (auto ch : {"open-pdv-window", "close-login-window", "open-os-window", "open-food-window",
                  "open-fiscal-window", "open-gestao-window"}) {
    auto r = h.ipc(ch);
    ASSERT_FALSE(r) << ch;
    EXPECT_EQ(r.error(), "Autenticação obrigatória.");
  }
  h.login();
  EXPECT_EQ((*h.ipc("get-usuario-logado"))["id"], 1);
  EXPECT_EQ(*h.ipc("open-fiscal-window"), (json{{"success", true}}));
  // The page may not have switchModule yet, for example while the login is shown; the script then
  // loads app.html instead of failing.
  EXPECT_EQ(h.shell.scripts().back(),
            "if (window.switchModule) { window.switchModule('fiscal'); } else { window.location.href = '/app.html'; }");
  EXPECT_EQ(*h.ipc("close-login-window"), (json{{"success", true}}));
  // Closing the login leads to the "pdv" module, through the same script as the other window
  // channels.
  EXPECT_NE(h.shell.scripts().back().find("switchModule('pdv')"), std::string::npos);
  h.shell.remove_window("main");
  // With the main window gone there is nowhere to run the script, and the call still answers
  // success.
  EXPECT_EQ(*h.ipc("open-gestao-window"), (json{{"success", true}}));

  EXPECT_EQ(*h.ipc("logout"), (json{{"success", true}}));
  EXPECT_EQ(*h.ipc("get-usuario-logado"), nullptr);

  // After the start-up the splash is not shown again.
  Harness done;
  done.finish_startup();
  EXPECT_EQ(*done.ipc("splash-ready"), (json{{"success", true}}));
  EXPECT_EQ(done.shell.times.count("show:splash"), 0u);
}

TEST(IpcShellChannels, WindowControl) {
  Harness h;
  // The action may come as a bare string or under "action", and both forms have to act alike. The
  // answer reports the full-screen state after the action.
  EXPECT_EQ(*h.ipc("window-control", "minimize"), (json{{"success", true}, {"fullscreen", false}}));
  EXPECT_EQ(*h.ipc("window-control", {{"action", "minimize"}}), (json{{"success", true}, {"fullscreen", false}}));
  auto log = h.shell.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "minimize:main"), 2);

  // "maximize" turns full screen on, and the toggle that follows turns it off again. The last
  // shell call is then a maximise, so leaving full screen ends with a maximised window.
  EXPECT_EQ(*h.ipc("window-control", "maximize"), (json{{"success", true}, {"fullscreen", true}}));
  EXPECT_EQ(*h.ipc("window-control", "toggle-fullscreen"), (json{{"success", true}, {"fullscreen", false}}));
  log = h.shell.log();
  EXPECT_EQ(log.back(), "maximize:main");
  EXPECT_EQ(*h.ipc("window-control", "enter-fullscreen"), (json{{"success", true}, {"fullscreen", true}}));
  EXPECT_EQ(*h.ipc("window-control", "exit-fullscreen"), (json{{"success", true}, {"fullscreen", false}}));
  // An unknown word or a number is not an error: the call answers success and reports the state it
  // found.
  EXPECT_EQ(*h.ipc("window-control", "dançar"), (json{{"success", true}, {"fullscreen", false}}));
  EXPECT_EQ(*h.ipc("window-control", 7), (json{{"success", true}, {"fullscreen", false}}));
  EXPECT_EQ(*h.ipc("window-control", "close"), (json{{"success", true}, {"fullscreen", false}}));
  EXPECT_FALSE(h.shell.exists("main"));
  // After the window has closed, the same action that gave true above gives false, since there is
  // no window to change.
  EXPECT_EQ(*h.ipc("window-control", "maximize"), (json{{"success", true}, {"fullscreen", false}}));
}

TEST(IpcShellChannels, ConfirmAppClose) {
  // Only the boolean true asks for a backup. The string "true", a null and a missing key all close
  // at once. A new harness is built for each payload because the call before has removed the
  // window and set the exit flag.
  for (json data : {json{{"runBackup", false}}, json::object(), json(nullptr), json{{"runBackup", "true"}}}) {
    Harness h;
    EXPECT_EQ(*h.ipc("confirm-app-close", data), (json{{"success", true}})) << data.dump();
    EXPECT_TRUE(h.state.exit_requested);
    EXPECT_FALSE(h.shell.exists("main"));
  }
  Harness h;
  auto r = h.ipc("confirm-app-close", {{"runBackup", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Autenticação obrigatória para gerar backup.");
  EXPECT_FALSE(h.state.exit_requested);

  h.login();
  h.state.set_pool(db::DbPool{});
  json answer = {{"success", false}};
  // Step 19 stands in for the backup operations and answers from a captured variable, so the
  // result can change between calls. The check on p fixes that the backup receives an empty
  // object: neither runBackup nor the user is passed on.
  h.router.chain[19].fn = [&](const db::DbPool&, std::string_view op, const json& p) {
    EXPECT_EQ(p, json::object());
    return op == "backup.unified" ? DispatchOutcome::of(answer) : DispatchOutcome::not_mine();
  };
  // A backup that fails without a "message" gets this default text; one that brings its own keeps
  // it. In both cases the application stays open, so the user can try again or close without a
  // backup.
  EXPECT_EQ(*h.ipc("confirm-app-close", {{"runBackup", true}}),
            (json{{"success", false}, {"message", "Falha ao gerar o backup completo."}}));
  answer = {{"success", false}, {"message", "Sem espaço em disco."}};
  EXPECT_EQ((*h.ipc("confirm-app-close", {{"runBackup", true}}))["message"], "Sem espaço em disco.");
  EXPECT_FALSE(h.state.exit_requested);
  EXPECT_TRUE(h.shell.exists("main"));
  answer = {{"success", true}};
  EXPECT_EQ(*h.ipc("confirm-app-close", {{"runBackup", true}}), (json{{"success", true}}));
  EXPECT_TRUE(h.state.exit_requested);
  EXPECT_FALSE(h.shell.exists("main"));
}

TEST(IpcCalls, AccessRulesAndPayloads) {
  Harness h;
  h.finish_startup();
  h.state.set_pool(db::DbPool{});
  json seen;
  // A cashier who may open the cash session and nothing more.
  const json cashier = {{"id", 9}, {"permissoes", {{"pdv", {{"abrir_fechar_caixa", true}}}}}};
  // The payload is stored before the operation is looked at, so seen also holds what reached this
  // step for operations it declines.
  h.router.chain[8].fn = [&](const db::DbPool&, std::string_view op, const json& p) {
    seen = p;
    return op == "cash.session.open" ? DispatchOutcome::of("aberto") : DispatchOutcome::not_mine();
  };
  h.router.chain[11].fn = [&](const db::DbPool&, std::string_view op, const json& p) {
    seen = p;
    if (op == "users.login") return DispatchOutcome::of(json{{"success", true}, {"user", cashier}});
    return DispatchOutcome::not_mine();
  };
  auto r = h.ipc("abrir-caixa", {{"valor", 10}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Autenticação obrigatória.");
  // A public call before any login cannot name its own user.
  (void)h.ipc("mark-first-admin-recovery", {{"userId", 3}, {"user", {{"id", 1}, {"privilegio", "admin"}}}});
  // No handler here takes this operation, so its result is ignored above. What matters is the
  // payload that arrived: the sender's "user", an administrator, has been removed.
  EXPECT_EQ(seen, (json{{"userId", 3}}));

  // "login" travels as sent, and its success stores the user.
  h.login({{"id", 1}});
  EXPECT_TRUE(h.ipc("login", {{"nome", "ana"}}));
  // User 1 was logged in at this point, yet no "user" was added: "login" is exempt from the
  // attaching that other calls get.
  EXPECT_EQ(seen, (json{{"nome", "ana"}}));
  EXPECT_EQ((*h.state.session_user())["id"], 9);

  // The permission comes from permissoes.pdv.abrir_fechar_caixa of the user that the login stored;
  // this cashier has no administrator role.
  EXPECT_EQ(*h.ipc("abrir-caixa", {{"valor", 10}}), "aberto");
  EXPECT_EQ(seen, (json{{"valor", 10}, {"user", cashier}}));

  auto denied = h.ipc("cancelar-venda", 5);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Você não tem permissão para cancelar vendas.");
  // A refusal by the access rules happens before the database path and is an ordinary answer, so
  // it produces no error report.
  EXPECT_FALSE(h.called("report:cancelar-venda:Você não tem permissão para cancelar vendas.:ERROR"));

  // Failures on the database path are reported; others are not.
  auto unmapped = h.ipc("nao-existe");
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(h.called("report:nao-existe:Canal IPC não mapeado: nao-existe:ERROR"));
  auto client_error = h.ipc("report-client-error", {{"m", 1}});
  ASSERT_FALSE(client_error);
  // This channel fails because the harness has cleared its handler. Its own failure must not be
  // reported, or a broken report would give rise to another.
  for (const auto& c : h.calls) EXPECT_FALSE(c.starts_with("report:report-client-error")) << c;

  // A library exception becomes the call's failure.
  h.router.chain[8].fn = [](const db::DbPool&, std::string_view op, const json&) -> DispatchOutcome {
    if (op != "cash.session.open") return DispatchOutcome::not_mine();
    throw std::runtime_error("quebrou");
  };
  EXPECT_EQ(h.ipc("abrir-caixa").error(), "Falha interna ao executar operação: quebrou");

  // Login answers without success, or without "user", change nothing.
  h.router.chain[11].fn = [&](const db::DbPool&, std::string_view op, const json&) {
    return op == "users.login" ? DispatchOutcome::of(json{{"success", true}}) : DispatchOutcome::not_mine();
  };
  EXPECT_TRUE(h.ipc("login", json::object()));
  EXPECT_EQ((*h.state.session_user())["id"], 9);
  h.router.chain[11].fn = [&](const db::DbPool&, std::string_view op, const json&) {
    // Here a user is present but success is false, the reverse of the answer before. The session
    // keeps user 9 both times, so a refused login does not log out or replace the current user.
    return op == "users.login" ? DispatchOutcome::of(json{{"success", false}, {"user", {{"id", 4}}}})
                               : DispatchOutcome::not_mine();
  };
  EXPECT_TRUE(h.ipc("login", json::object()));
  EXPECT_EQ((*h.state.session_user())["id"], 9);

  // Failures answered without the database are not reported.
  h.router.server_api = [](std::string_view op, const json&) {
    return op == "updates.check" ? DispatchOutcome::fail("Sem conexão com a internet.") : DispatchOutcome::not_mine();
  };
  EXPECT_EQ(h.ipc("app-update-check").error(), "Sem conexão com a internet.");
  for (const auto& c : h.calls) EXPECT_FALSE(c.starts_with("report:app-update-check")) << c;

  // An exception outside the router (here while connecting) is caught at the command.
  h.state.set_pool(std::nullopt);
  // The slot was emptied just above, so the next call has to connect and the exception leaves
  // create_pool, outside the handlers. The caller sees the same prefix as for an exception in a
  // handler.
  h.services.create_pool = []() -> Outcome<db::DbPool> { throw std::runtime_error("sem memória"); };
  EXPECT_EQ(h.ipc("abrir-caixa").error(), "Falha interna ao executar operação: sem memória");
  // It is a fault of the program, reported as one.
  EXPECT_TRUE(h.called("report:abrir-caixa:Falha interna ao executar operação: sem memória:ERROR"));
}

TEST(IpcCalls, AfterCallPoolRebuilds) {
  Harness h;
  h.finish_startup();
  json install_answer = {{"success", false}};
  h.router.server_api = [&](std::string_view op, const json&) {
    if (op == "system.installConfig.save" || op == "network.testAndSaveConnection") return DispatchOutcome::of(install_answer);
    return DispatchOutcome::not_mine();
  };
  // Saving the installation settings rebuilds the pool even when the answer says success is false,
  // so the counter goes from 0 to 1.
  EXPECT_TRUE(h.ipc("save-install-config", json::object()));
  EXPECT_EQ(h.create_pool_calls, 1);
  // This channel rebuilds on success alone: the failed answer leaves the counter at 1, and the
  // successful one below takes it to 2.
  EXPECT_TRUE(h.ipc("test-and-save-connection", json::object()));
  EXPECT_EQ(h.create_pool_calls, 1);
  h.login();
  install_answer = {{"success", true}};
  EXPECT_TRUE(h.ipc("test-and-save-connection", json::object()));
  EXPECT_EQ(h.create_pool_calls, 2);
  EXPECT_EQ(h.shell.scripts().back(), "window.location.href = '/screens/login/login.html';");
  // The new connection may lead to a database with other users, so the session is dropped along
  // with the move to the login page. The test has to log in again to go on.
  EXPECT_FALSE(h.state.session_user());

  h.login();
  h.router.chain[19].fn = [](const db::DbPool&, std::string_view op, const json&) {
    if (op == "backup.safeRestore") return DispatchOutcome::fail("arquivo inválido");
    if (op == "backup.restoreUnified") return DispatchOutcome::of(json{{"success", true}});
    return DispatchOutcome::not_mine();
  };
  const int before = h.create_pool_calls;
  // A restore that fails still rebuilds, as does the successful one after it, which makes two new
  // connections over before.
  EXPECT_FALSE(h.ipc("restore-database", "x"));
  EXPECT_TRUE(h.ipc("restore-unificado", "x"));
  EXPECT_EQ(h.create_pool_calls, before + 2);

  // A rebuild that fails empties the slot; the next call connects again.
  h.services.create_pool = [&]() -> Outcome<db::DbPool> {
    ++h.create_pool_calls;
    return std::unexpected(std::string("recusado"));
  };
  EXPECT_FALSE(h.ipc("restore-database", "x"));
  EXPECT_FALSE(h.state.pool());
  // This call finds the slot empty and fails while connecting. Its error is the connection text,
  // not the "arquivo inválido" that the handler would have given.
  auto r = h.ipc("restore-database", "x");
  EXPECT_EQ(r.error(), "Erro ao conectar com o banco Firebird: recusado");
}

TEST(IpcCalls, InstallConfigNeedsAnAdministratorOnceUsersExist) {
  Harness h;
  h.router.server_api = [](std::string_view op, const json&) {
    return op == "system.installConfig.save" ? DispatchOutcome::of(json{{"success", true}}) : DispatchOutcome::not_mine();
  };
  // Without a pool there is no way to ask whether users exist, and a first installation has to be
  // able to save its settings, so no login is required.
  EXPECT_TRUE(h.ipc("save-install-config", json::object()));  // no pool yet
  h.state.set_pool(db::DbPool{});
  EXPECT_TRUE(h.ipc("save-install-config", json::object()));  // nobody registered yet
  h.services.database_has_users = [](const db::DbPool&) { return true; };
  EXPECT_EQ(h.ipc("save-install-config", json::object()).error(), "Autenticação obrigatória.");
  // permConfig is not enough for this channel: the user is logged in, but the role has to be an
  // administrator's.
  h.login({{"id", 2}, {"privilegio", "Vendedor"}, {"permConfig", true}});
  EXPECT_EQ(h.ipc("save-install-config", json::object()).error(),
            "Você não tem permissão para alterar a configuração de conexão.");
  // The id "-1" does not count as a login, even beside an administrator role, so the error is the
  // missing login and not the missing permission.
  h.login({{"id", "-1"}, {"privilegio", "admin"}});
  EXPECT_EQ(h.ipc("save-install-config", json::object()).error(), "Autenticação obrigatória.");
  // Spaces around the role name are ignored.
  h.login({{"id", 1}, {"privilegio", " Administrador "}});
  EXPECT_TRUE(h.ipc("save-install-config", json::object()));
}

TEST(IpcCalls, RacingFirstCallsStartTheServersOnce) {
  Harness h;
  h.finish_startup();
  // Both calls are inside create_pool at once: both connect, one stores.
  std::latch both_connecting(2);
  h.services.create_pool = [&]() -> Outcome<db::DbPool> {
    ++h.create_pool_calls;
    // Holds the first caller until the second is here too, so the race happens on every run. The
    // latch expects exactly two arrivals; if connecting were done one caller at a time, the test
    // would hang here.
    both_connecting.arrive_and_wait();
    return db::DbPool{};
  };
  std::latch go(1);
  std::vector<std::jthread> calls;
  for (int i = 0; i < 2; ++i)
    calls.emplace_back([&] {
      go.wait();
      EXPECT_TRUE(get_or_create_pool(h.ctx));
    });
  go.count_down();
  for (auto& c : calls) c.join();
  // Both callers connect and both succeed, but the services start with the one that stores its
  // pool, hence 1 and not 2 below.
  EXPECT_EQ(h.create_pool_calls, 2);
  EXPECT_EQ(h.lan_starts, 1);
  EXPECT_EQ(h.proxy_starts, 1);
  EXPECT_TRUE(h.called("error-context"));
}

TEST(IpcCalls, DatabaseCallsWaitForARebuildWhileTheSlotStaysReadable) {
  Harness h;
  h.finish_startup();
  h.state.set_pool(db::DbPool{});
  // The first latch tells the test that the rebuild is inside create_pool; the second keeps it
  // there until the checks are done.
  std::latch connecting(1), release(1);
  h.services.create_pool = [&]() -> Outcome<db::DbPool> {
    ++h.create_pool_calls;
    connecting.count_down();
    release.wait();
    return db::DbPool{};
  };
  std::jthread rebuild([&] { rebuild_pool(h.ctx); });
  // Without this wait the call below could get in before the rebuild and simply take the old pool.
  connecting.wait();
  std::atomic<bool> got{false};
  std::jthread call([&] {
    EXPECT_TRUE(get_or_create_pool(h.ctx));
    got = true;
  });
  // What the close handler reads on the window thread does not wait for the connect.
  EXPECT_TRUE(h.state.pool().has_value());
  // Gives the call time to return wrongly. It has to remain blocked until release lets the rebuild
  // finish.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  release.count_down();
  call.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(h.create_pool_calls, 1);  // the waiting call took the rebuilt pool
  // The slot was full when the rebuild began, so replacing its pool does not start the LAN
  // services again.
  EXPECT_EQ(h.lan_starts, 0);
}

TEST(IpcCalls, VersionWithoutDatabase) {
  Harness h;
  h.services.create_pool = []() -> Outcome<db::DbPool> { return std::unexpected(std::string("fora")); };
  EXPECT_EQ(*h.ipc("get-app-version"), "1.0.37");
  // The version is answered without trying to connect, and with the start-up still unfinished, so
  // a page can show it even when the server is down.
  EXPECT_EQ(h.create_pool_calls, 0);
}

TEST(CloseHandler, PromptsOnlyWhenABackupOnCloseIsDue) {
  Harness h;
  // Runs the detached check in place, so it has finished by the time close returns and the window
  // can be examined without waiting for a thread.
  h.ctx.run_detached = [](std::function<void()> f) { f(); };
  h.shell.on_close = [&](std::string_view l) { return on_main_close_requested(h.ctx, l); };
  // Nobody logged in: closes.
  EXPECT_TRUE(h.shell.close("main"));
  EXPECT_FALSE(h.shell.exists("main"));

  Harness p;
  p.ctx.run_detached = [](std::function<void()> f) { f(); };
  p.shell.on_close = [&](std::string_view l) { return on_main_close_requested(p.ctx, l); };
  p.login();
  // Asks the handler directly, so what is checked here is its answer and not the window.
  EXPECT_FALSE(on_main_close_requested(p.ctx, "main"));  // no pool
  p.state.set_pool(db::DbPool{});
  // Setting off (or a terminal): the close goes through after the check.
  (void)p.shell.close("main");
  EXPECT_FALSE(p.shell.exists("main"));

  Harness q;
  q.ctx.run_detached = [](std::function<void()> f) { f(); };
  q.shell.on_close = [&](std::string_view l) { return on_main_close_requested(q.ctx, l); };
  q.login();
  q.state.set_pool(db::DbPool{});
  // With a user, a pool and the setting on, the window has to stay open and the page is asked to
  // offer a backup, once by an event and once by a script that does nothing if the page lacks the
  // function.
  q.services.auto_backup_on_close_enabled = [](const db::DbPool&) { return true; };
  (void)q.shell.close("main");
  EXPECT_TRUE(q.shell.exists("main"));
  auto ev = q.shell.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().target, "*");
  EXPECT_EQ(ev.back().name, "app-close-backup-prompt");
  EXPECT_EQ(ev.back().payload, json::object());
  EXPECT_EQ(q.shell.scripts().back(),
            "if (typeof window.openBackupOnCloseModal === 'function') { window.openBackupOnCloseModal(); }");
  EXPECT_FALSE(on_main_close_requested(q.ctx, "splash"));
  // Once the exit is requested the close passes.
  EXPECT_TRUE(q.ipc("confirm-app-close", {{"runBackup", false}}));
  // The setting is still on, so it is the exit flag set by confirm-app-close that lets this close
  // through without a second prompt.
  EXPECT_FALSE(q.shell.exists("main"));
}

TEST(CloseHandler, ExitAfterUpdate) {
  Harness h;
  h.router.server_api = [](std::string_view op, const json&) {
    return op == "updates.install" ? DispatchOutcome::of(json{{"success", true}}) : DispatchOutcome::not_mine();
  };
  h.login();
  ASSERT_TRUE(h.ipc("app-update-install", json::object()));
  // Set before the close, so the close handler lets it through.
  EXPECT_TRUE(h.state.exit_requested);
  // The exit comes from another thread after the call has been answered, so the test polls for the
  // code, for at least five seconds before it gives up.
  for (int i = 0; i < 5000 && !h.shell.exit_code(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(h.shell.exit_code(), 0);
  // The window closes a moment after the answer, not with it, which leaves the page time to
  // receive it. The bounds are in the harness clock: 650 ms at speed 20 is about 33 ms of real
  // time.
  EXPECT_GE(h.shell.times["close:main"], 650);
  EXPECT_LT(h.shell.times["close:main"], 5000);
}

TEST(ExternalLinks, AllowedAddresses) {
  // A plain string takes the default length limit, and the last entry sets its own.
  const std::vector<ExternalUrlBase> bases = {"https://quintavelor.com.br", "https://painel.quintavelor.com.br",
                                               {"https://wa.me", 4096}};
  const std::string chat = "https://wa.me/5511955556666?text=";
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://quintavelor.com.br", true},
      {"https://quintavelor.com.br/ajuda/pdv", true},
      {"  https://quintavelor.com.br/ajuda \n", true},
      {"https://painel.quintavelor.com.br/x", true},
      {"https://quintavelor.com.br/ação%20fiscal", true},
      {"https://quintavelor.com.br?x=1", false},
      {"https://quintavelor.com.br:8443/", false},
      {"https://quintavelor.com.br.evil.example/", false},
      {"http://quintavelor.com.br/", false},
      {"https://quintavelor.com.br/a b", false},
      {"https://quintavelor.com.br/a|b", false},
      {"https://quintavelor.com.br/a<b", false},
      {"https://quintavelor.com.br/a&b", false},
      {"https://quintavelor.com.br/a\"b", false},
      {"https://quintavelor.com.br/a\xC2\xA0" "b", false},
      {"https://quintavelor.com.br/a\xC2\x85" "b", false},
      {"https://quintavelor.com.br/a\x01" "b", false},
      {"https://quintavelor.com.br/\xFF", false},
      {"https://quintavelor.com.br/" + std::string(485, 'a'), true},
      {"https://quintavelor.com.br/" + std::string(486, 'a'), false},
      {"", false},
      // The chat base admits its long links; the others keep their limit.
      {chat + "Comprovante%20de%20pagamento%27s", true},
      {chat + std::string(4096 - chat.size(), 'a'), true},
      {chat + std::string(4097 - chat.size(), 'a'), false},
      {chat + "a'b", false},
      {"https://wa.me.evil.example/55", false},
      {"https://quintavelor.com.br/" + std::string(600, 'a'), false},
  };
  // The address is cut to 80 characters in the failure text, since some cases run to thousands.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_external_url(c.url, bases), c.ok) << c.url.substr(0, 80);
}

TEST(ExternalLinks, OpenerRunsWithTheAddressAsItsOnlyArgument) {
  // The process id keeps runs at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qvopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "args.txt";
  {
    std::ofstream f(dir / "xdg-open");
    // The fake opener writes the number of its arguments and then the first one, so an address
    // split into several words would show up as a count other than 1.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << "'\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  // getenv may return null, and building a std::string from null is undefined, hence the test
  // first.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  Harness h;
  h.login();
  // The space inside is already enough to refuse this address. The next one has "$(id)" without a
  // space and is accepted; it has to arrive literally, which shows that no shell has expanded it.
  const std::string url = "https://quintavelor.com.br/ajuda;$(touch /tmp/x)";
  EXPECT_EQ(h.ipc("open-external-url", {{"url", url}}).error(), "URL externa não permitida.");
  ASSERT_TRUE(h.ipc("open-external-url", {{"url", " https://quintavelor.com.br/ajuda/$(id) "}}));
  // The opener is not waited for: wait here until the fake has written both lines.
  std::string n, arg;
  // Waits up to ten seconds. The loop goes by the second line, because the file can exist with
  // nothing or just the count in it; both strings are read afresh on each pass.
  for (int i = 0; i < 2000 && arg.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    std::ifstream in(out);
    n.clear();
    arg.clear();
    if (std::getline(in, n)) std::getline(in, arg);
  }
  EXPECT_EQ(n, "1");
  EXPECT_EQ(arg, "https://quintavelor.com.br/ajuda/$(id)");

  ::setenv("PATH", dir.string().c_str(), 1);
  std::filesystem::remove(dir / "xdg-open");
  // PATH now holds just the directory whose opener was removed, so starting it fails. The result
  // is kept and PATH restored before the ASSERT, which would otherwise leave the test early with
  // the environment changed.
  auto r = open_external_url("https://quintavelor.com.br");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Não foi possível abrir o navegador: arquivo ou pasta não encontrado (ENOENT)");
  std::filesystem::remove_all(dir);
  Harness g;
  // No login here, so the call is refused for that reason before the address or the form of the
  // payload matters.
  EXPECT_EQ(g.ipc("open-external-url", "https://quintavelor.com.br").error(), "Autenticação obrigatória.");
}

#include "support/test_db.hpp"

TEST(IpcCalls, ThroughTheCommandToTheRealDatabase) {
  test::TestDatabase tdb;
  Harness h;
  // The harness has emptied its own router, so this test builds a full one. The new context shares
  // the harness's state and services, which keeps login, finish_startup and the counters usable.
  const Router real = default_router();
  ShellContext ctx{h.state, h.shell, h.services, h.clock, real, {}};
  h.finish_startup();
  h.services.create_pool = [&]() -> Outcome<db::DbPool> {
    auto p = db::build_pool(tdb.config(2));
    // create_pool reports failures as text, while build_pool returns a DbError, so the error is
    // converted here.
    if (!p) return std::unexpected(db::db_error_message(p.error()));
    return *p;
  };
  EXPECT_EQ(ipc_dispatch(ctx, "db-get-schema-version", nullptr).error(), "Autenticação obrigatória.");
  h.login({{"id", 3}, {"privilegio", "Caixa"}});
  // The first permitted call finds the slot empty, connects through create_pool and then runs the
  // real handler against the database.
  auto r = ipc_dispatch(ctx, "db-get-schema-version", nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"version", 1}}));
  EXPECT_EQ(h.lan_starts, 1);  // the call that filled the empty slot started the servers
  // Upgrading the schema needs the settings permission.
  EXPECT_EQ(ipc_dispatch(ctx, "db-migrate-database", nullptr).error(),
            "Você não tem permissão para alterar o banco de dados.");
}

TEST(Setup, IconsRelaysAndTheThreeThreads) {
  Harness h;
  std::vector<std::function<void()>> started;
  // Collects the tasks instead of running them, so the set-up can be checked on its own and the
  // test chooses which task to run.
  h.ctx.run_detached = [&](std::function<void()> f) { started.push_back(std::move(f)); };
  std::function<void(std::string_view)> lan;
  std::function<void(const json&)> update;
  h.services.install_food_lan_notifier = [&](std::function<void(std::string_view)> f) { lan = std::move(f); };
  h.services.install_update_notifier = [&](std::function<void(const json&)> f) { update = std::move(f); };
  setup_application(h.ctx);
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(h.shell.log().front(), "icons");
  // Both notifiers have to be installed by the set-up; calling an empty std::function below would
  // throw.
  ASSERT_TRUE(lan && update);
  lan("order_launched");
  update(json{{"status", "disponivel"}, {"versao", "1.0.38"}});
  auto ev = h.shell.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "*");
  EXPECT_EQ(ev[0].name, "food-lan-updated");
  // The LAN notifier passes a bare word, which is wrapped under "reason"; the update state is
  // already an object and goes out unchanged.
  EXPECT_EQ(ev[0].payload, (json{{"reason", "order_launched"}}));
  EXPECT_EQ(ev[1].name, "app-update-state");
  EXPECT_EQ(ev[1].payload, (json{{"status", "disponivel"}, {"versao", "1.0.38"}}));
  // The first is the splash timer: with the start-up unfinished, it shows the splash.
  started[0]();
  EXPECT_EQ(h.shell.times.count("show:splash"), 1u);
}

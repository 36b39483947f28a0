// Real backups of a private database on the test server, through the
// channels of the backup tab: gbak and bsdtar run for real, the archive is
// restored by gbak into a new database and compared with the live one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/fb_locator.hpp"
#include "db/owner_test_env.hpp"
#include "db/transaction.hpp"
#include "platform/child_process.hpp"
#include "platform/file_dialog.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"
#include "upkeep/backup_dispatch.hpp"
#include "upkeep/backup_engine.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/backup_test_support.hpp"
#include "upkeep/cloud_prefs.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// The position in this list decides the test data: SetUp gives table i exactly i + 1 rows, so
// USUARIOS gets 1 and CAIXA_SESSOES, the last of eight, gets 8. Tests further down expect that 8
// and a total of eight counts, so reordering or extending the list changes their numbers.
const char* const kTables[] = {"USUARIOS",     "CLIENTES",       "ESTOQUE",      "VENDAS",
                               "VENDA_ITENS",  "ORDENS_SERVICO", "CONTAS_RECEBER", "CAIXA_SESSOES"};

// A tool that cannot be started is recorded as a test failure and yields an empty result, so a
// caller can read `out` or `err` without checking first.
platform::ChildResult run(platform::ChildCommand c) {
  auto r = platform::run_child(c);
  EXPECT_TRUE(r) << c.program << ": " << (r ? "" : r.error().text);
  return r ? *r : platform::ChildResult{};
}

// Gives each test its own data folders, database, recording crontab and connection pool. Tests act
// through `ok`, `fails` or backup_dispatch and then look at what is left on disk: archives, state
// file, lock and temporary folder.
class BackupDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder belongs to this test alone, which is what lets tests demand that it is
    // empty after a backup. It has to exist before the first tool runs.
    env.dirs.set("TMPDIR", (env.dirs.root() / "tmp").string());
    fs::create_directories(env.dirs.root() / "tmp");
    // Schedule saves reach a recording script instead of the crontab of whoever runs the tests.
    // Its files in cron_dir, `table`, `calls` and `fail`, are read or planted by the schedule
    // test.
    env.dirs.set("QUINTAVELOR_CRONTAB", test::write_recording_crontab(cron_dir).string());
    env.dirs.unset("TZ");
    auto& a = env.db.admin();
    // ASSERT_TRUE leaves only this lambda, so SetUp goes on to its next statement after a refusal.
    // The failure is still fatal for the test: gtest does not run the body once SetUp has recorded
    // one.
    auto exec = [&](const std::string& sql) {
      auto r = a.exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text();
    };
    exec("CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)");
    exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(100) NOT NULL PRIMARY KEY, VALOR VARCHAR(1000))");
    for (size_t i = 0; i < std::size(kTables); ++i)
      exec(std::string("CREATE TABLE ") + kTables[i] + " (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(60))");
    exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (35)");
    // Each table gets a different number of rows, so a count attributed to the wrong table shows.
    // CLIENTES (i = 1) gets IDs 1 and 2 with the texts 'linha ç 1' and 'linha ç 8'. The ç makes a
    // character set error visible after a restore.
    for (size_t i = 0; i < std::size(kTables); ++i)
      for (size_t n = 0; n <= i; ++n)
        exec(std::string("INSERT INTO ") + kTables[i] + " (ID, TXT) VALUES (" + std::to_string(n + 1) +
             ", 'linha ç " + std::to_string(n * 7 + i) + "')");
    // The admin connection created the tables, so the application's user needs explicit grants
    // before the pool can read them.
    for (const char* t : {"SCHEMA_INFO", "CONFIGURACOES"}) exec(std::string("GRANT ALL ON ") + t + " TO USER " + env.app.user);
    for (const char* t : kTables) exec(std::string("GRANT ALL ON ") + t + " TO USER " + env.app.user);
    pool = env.app_pool();
  }
  void TearDown() override {
    // A chooser installed by a test may capture that test's local variables by reference, so it
    // must not stay installed after the body has ended.
    platform::install_file_chooser({});
    // Firebird keeps users in a security database rather than in the test's own, so they would
    // outlive it. The drop needs the admin connection and therefore happens here, before the
    // members are destroyed.
    for (const auto& u : made_users) test::drop_user_if_present(env.db.admin(), u);
  }

  // The pool is looked up at each call, so a test that replaces `pool` midway has its later calls
  // go through the new one.
  json ok(std::string_view channel, const json& payload = json::object()) {
    return test::channel_ok(pool, channel, payload);
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    return test::channel_fails(pool, channel, payload);
  }
  std::vector<fs::path> archives(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Every entry is listed, whatever its name, so the size checks also catch
    // unfinished archives and stray files.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Where backups go when no directory has been chosen. The first test saves no schedule and still
  // finds its archive here.
  fs::path folder() const { return env.dirs.root() / "db" / "Backups"; }
  // Rows of every inspected table as one text, read over `c`.
  std::string table_rows(db::Connection& c) {
    // Sorting by ID keeps the text independent of the physical row order, which a restore may
    // change, and the table name in front of each row keeps equal rows of two tables apart.
    std::string all;
    for (const char* t : kTables)
      for (const auto& row : test::query_json(c, std::string("SELECT ID, TXT FROM ") + t + " ORDER BY ID"))
        all += std::string(t) + row.dump() + "\n";
    return all;
  }
  // A backup user without RDB$ADMIN, as the stored backup credentials.
  std::string plain_backup_user() {
    const std::string user = "QVLBKP_" + test::test_user_name("L").substr(4);
    const std::string password = test::test_password();
    test::create_firebird_user(env.db.admin(), user, password, false);
    // Noted right after the creation, so TearDown drops the user even if a later step of the test
    // fails.
    made_users.push_back(user);
    env.save_backup({user, password, std::nullopt});
    return user;
  }
  void save_schedule(const json& patch) {
    // The patch is merged over a complete, disabled schedule, so a test names only the fields it
    // cares about. By the merge patch rules a null in the patch removes the field. Being disabled
    // does not stop backup-schedule-run, which the tests use to start a run by hand.
    json s = {{"enabled", false}, {"days", {1, 2, 3, 4, 5}}, {"time", "18:00"}};
    s.merge_patch(patch);
    ok("backup-schedule-save", s);
  }
  // A tool in a test folder, found in place of the real one.
  BackupTools tools_with(const std::string& name, const std::string& script) {
    const fs::path p = env.dirs.root() / "bin" / name;
    test::TempDataDirs::write(p, script);
    // Without the execute permission the script could not be started at all, and the test would
    // meet a different error from the one it wants.
    fs::permissions(p, fs::perms::owner_all);
    BackupTools t;
    t.tools = env.tools.env(0ms);
    // The archiver is replaced by its path, any other tool through the lookup function. That
    // lookup answers for the one replaced name and passes the rest to the system's tools, so a
    // fake gbak still works beside the real isql-fb. Path and name are captured by value because
    // the lambda outlives this call.
    if (name == "bsdtar") {
      t.archiver = p;
    } else {
      t.tools.find_tool = [p, name](std::string_view n) -> std::optional<fs::path> {
        if (n == name) return p;
        return db::system_tools().find_tool(n);
      };
    }
    return t;
  }

  // The order of these members matters: cron_dir is initialised from env, and pool, declared
  // later, is destroyed before the environment and database it connects to.
  test::OwnerSetup env;
  fs::path cron_dir = env.dirs.root() / "cron";
  db::DbPool pool;
  std::vector<std::string> made_users;
};

TEST_F(BackupDb, AFullBackupHoldsTheGbakFileAndManifestAndRestoresToTheSameRows) {
  const json reply = ok("backup-unificado");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["canceled"], false);
  const fs::path archive = reply["filePath"].get<std::string>();
  EXPECT_EQ(reply["message"], "Backup completo salvo em " + archive.string());
  EXPECT_EQ(archive.parent_path(), folder());
  EXPECT_TRUE(archive.filename().string().starts_with("backup_completo_Quintavelor_")) << archive;
  EXPECT_EQ(archives(folder()), std::vector<fs::path>{archive});  // no unfinished archive beside it
  EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp"));             // the temporary folder is gone

  // `-Z1` prints one entry name per line. Comparing whole sets means an additional file in the
  // archive fails the test just as a missing one does.
  auto list = run({.program = "/usr/bin/unzip", .args = {"-Z1", archive.string()}});
  std::set<std::string> names;
  std::istringstream in(list.out);
  for (std::string l; std::getline(in, l);) names.insert(l);
  EXPECT_EQ(names, (std::set<std::string>{"Quintavelor.fbk", "backup-info.json"}));
  const json manifest = json::parse(run({.program = "/usr/bin/unzip", .args = {"-p", archive.string(), "backup-info.json"}}).out);
  EXPECT_EQ(manifest["format"], "firebird-gbak");
  EXPECT_EQ(manifest["version"], 2);
  EXPECT_TRUE(parse_rfc3339(manifest["createdAt"].get<std::string>())) << manifest.dump();

  // gbak restores the archive's file into a new database with the same rows.
  const fs::path fbk = env.dirs.root() / "restaurar.fbk";
  // `-p` writes the bare content of the entry to standard output, so the binary backup file passes
  // through `out` unchanged and is written as it came.
  test::TempDataDirs::write(fbk, run({.program = "/usr/bin/unzip", .args = {"-p", archive.string(), "Quintavelor.fbk"}}).out);
  const auto& s = test::server();
  // The random text makes the name new for each run; `-c` creates a database and refuses one that
  // already exists.
  const std::string restored = s.db_dir + "/restaurado_" + test::test_password() + ".fdb";
  // The credentials travel in the environment, so they do not appear among the arguments of the
  // process.
  platform::ChildCommand gbak{.program = *db::find_firebird_tool("gbak"),
                              .args = {"-c", fbk.string(), s.host + "/" + std::to_string(s.port) + ":" + restored},
                              .env = {{"ISC_USER", s.user}, {"ISC_PASSWORD", s.password}}};
  auto g = run(gbak);
  ASSERT_TRUE(g.succeeded()) << g.err;
  db::ConnectParams p = env.db.params();
  p.database = restored;
  auto copy = db::Connection::open(test::client(), p);
  ASSERT_TRUE(copy) << copy.error().text();
  auto live = env.db.connect();
  EXPECT_EQ(table_rows(**copy), table_rows(*live));
  // Equality alone would also hold if both sides had come back empty or damaged in the same way.
  // This requires that the accented text really arrived.
  EXPECT_NE(table_rows(**copy).find("linha ç"), std::string::npos);
  (void)(*copy)->drop_database();

  const json state = load_schedule_state();
  // A backup started by hand is marked manual and belongs to no slot. It must leave lastSlot
  // unset, or a scheduled run could take its slot for done.
  ASSERT_EQ(state["history"].size(), 1u);
  EXPECT_EQ(state["history"][0]["filePath"], archive.string());
  EXPECT_EQ(state["history"][0]["manual"], true);
  EXPECT_EQ(state["history"][0]["slot"], nullptr);
  EXPECT_FALSE(state.contains("lastSlot"));
  EXPECT_FALSE(fs::exists(backup_lock_path()));
}

TEST_F(BackupDb, ABackupUserWithoutTheRoleIsMadeAdministratorOnALocalServerOnly) {
  const std::string user = plain_backup_user();
  // Firebird stores membership of a role as a privilege row whose relation name is the name of the
  // role, so the number of rows tells whether the user holds RDB$ADMIN. It is zero before the
  // backup and at least one after it.
  auto grants = [&] {
    return test::query_json(env.db.admin(),
                            "SELECT 1 FROM RDB$USER_PRIVILEGES WHERE RDB$USER = ? AND RDB$RELATION_NAME = 'RDB$ADMIN'",
                            {user})
        .size();
  };
  ASSERT_EQ(grants(), 0u);
  BackupTools recorded;
  recorded.tools = env.tools.env(0ms);
  const BackupDispatchOptions options{.tools = &recorded};
  auto r = backup_dispatch(pool, "backup.unified", json::object(), options);
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value["success"], true) << r.value.dump();
  auto gbaks = env.tools.runs_of("gbak");
  // The first gbak is refused for lack of the role, the last one succeeds after the grant. Both
  // carry the same user, which shows that the backup was not simply repeated with stronger
  // credentials.
  ASSERT_GE(gbaks.size(), 2u);
  EXPECT_FALSE(gbaks.front().succeeded);
  EXPECT_TRUE(gbaks.front().has_args("-role", "RDB$ADMIN"));
  EXPECT_EQ(gbaks.front().env_or("ISC_USER"), user);
  EXPECT_TRUE(gbaks.back().succeeded);
  EXPECT_EQ(gbaks.back().env_or("ISC_USER"), user);  // not the owner
  EXPECT_GE(grants(), 1u);
  // No argument of any recorded tool may contain the password. For a run without ISC_PASSWORD the
  // character \x01 stands in; it occurs in no argument, so such a run passes.
  for (const auto& run : env.tools.runs())
    for (const auto& a : run.args) EXPECT_EQ(a.find(run.env_or("ISC_PASSWORD", "\x01")), std::string::npos);

  // On a terminal, or against another computer, the refusal is reported at once.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Case {
    std::function<void()> arrange;
    std::string what;
  };
  // The order counts: the second case calls become_server to undo the terminal role of the first.
  // It names this very machine by its host name, which still reaches the server but is treated as
  // another computer.
  const Case cases[] = {
      {[&] { env.become_terminal(); }, "terminal"},
      {[&] {
         env.become_server();
         env.dirs.set("QUINTAVELOR_DB_HOST", host);
       },
       std::string("host ") + host},
  };
  for (const auto& c : cases) {
    // A fresh user is needed for each case, because the one before may already hold the role, and
    // then nothing would be refused.
    plain_backup_user();
    c.arrange();
    env.tools.clear();
    auto again = backup_dispatch(pool, "backup.unified", json::object(), options);
    ASSERT_TRUE(again.is_value()) << c.what;
    EXPECT_EQ(again.value["success"], false) << c.what;
    const std::string message = again.value["message"];
    EXPECT_TRUE(message.starts_with("gbak falhou ao gerar backup do Firebird: ")) << c.what << ": " << message;
    EXPECT_TRUE(is_permission_error(message)) << c.what << ": " << message;
    // Exactly one gbak and no isql-fb since the recorder was cleared: the refusal led to no second
    // attempt.
    EXPECT_EQ(env.tools.runs_of("gbak").size(), 1u) << c.what;
    EXPECT_TRUE(env.tools.runs_of("isql-fb").empty()) << c.what;
  }
}

TEST_F(BackupDb, MissingOrSilentGbakAndKilledToolsLeaveNoArchive) {
  BackupTools no_gbak;
  no_gbak.tools = env.tools.env(0ms);
  // Hidden after no_gbak was built and still effective, so the lookup reads this list when it is
  // called. It is emptied again below because the later cases need the real gbak wherever they do
  // not replace it.
  env.tools.hidden = {"gbak"};
  auto r = backup_dispatch(pool, "backup.unified", json::object(), {.tools = &no_gbak});
  EXPECT_EQ(r.value["message"], "Utilitário gbak não encontrado em '" + db::find_fbclient()->parent_path().string() + "'.");
  env.tools.hidden.clear();

  struct Case {
    BackupTools tools;
    std::string message_start;
  };
  const Case cases[] = {
      {tools_with("gbak", "#!/bin/sh\nexit 0\n"), "gbak falhou ao gerar backup do Firebird: "},
      // gbak dies half-way through its file.
      {tools_with("gbak", "#!/bin/sh\nfor a; do out=\"$a\"; done\necho parcial > \"$out\"\nkill -9 $$\n"),
       "gbak falhou ao gerar backup do Firebird: "},
      // bsdtar dies half-way through the archive.
      {tools_with("bsdtar", "#!/bin/sh\necho parcial > \"$3\"\nkill -9 $$\n"),
       "Falha ao compactar arquivo .zip de backup: "},
      {tools_with("bsdtar", "#!/bin/sh\necho 'bsdtar: sem espaço' >&2\nexit 1\n"),
       "Falha ao compactar arquivo .zip de backup: bsdtar: sem espaço"},
  };
  for (const auto& c : cases) {
    auto o = backup_dispatch(pool, "backup.unified", json::object(), {.tools = &c.tools});
    ASSERT_TRUE(o.is_value());
    // A failed tool still produces a value with success false and a message; the dispatch error
    // stays reserved for other refusals. After each failure the backup folder, the temporary
    // folder and the lock must be as they were before the run.
    EXPECT_EQ(o.value["success"], false);
    EXPECT_TRUE(o.value["message"].get<std::string>().starts_with(c.message_start)) << o.value.dump();
    EXPECT_TRUE(archives(folder()).empty()) << o.value.dump();
    EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp")) << o.value.dump();
    EXPECT_FALSE(fs::exists(backup_lock_path()));
  }
  // A full backup records no failure.
  EXPECT_EQ(load_schedule_state(), default_schedule_state());

  // What a run that died itself left is cleared by the next one, once it is old.
  auto aged = [](const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  const fs::path old_part = folder() / ".part-0123456789abcdef0123456789abcdef-backup.zip";
  const fs::path young_part = folder() / ".part-fedcba9876543210fedcba9876543210-backup.zip";
  const fs::path old_temp = env.dirs.root() / "tmp" / "quintavelor_bkp_AAAAAA";
  test::TempDataDirs::write(old_part, "parcial");
  test::TempDataDirs::write(young_part, "parcial");
  test::TempDataDirs::write(old_temp / "Quintavelor.fbk", "parcial");
  // A folder made long ago whose gbak still writes is a run alive.
  const fs::path long_run = env.dirs.root() / "tmp" / "quintavelor_bkp_BBBBBB";
  test::TempDataDirs::write(long_run / "Quintavelor.fbk", "parcial");
  aged(old_part, 3h);
  // The folder and the file in it are aged separately, and after the writes, because creating a
  // file renews the time of its folder. For long_run only the folder is aged: its file stays
  // fresh, and that alone must protect it from the cleanup.
  aged(old_temp / "Quintavelor.fbk", 3h);
  aged(old_temp, 3h);
  aged(long_run, 3h);
  // The clearing is part of an ordinary backup, so one successful run is enough to trigger it.
  EXPECT_EQ(ok("backup-unificado")["success"], true);
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(long_run / "Quintavelor.fbk"));
  fs::remove_all(long_run);
  EXPECT_TRUE(fs::exists(young_part));  // perhaps a backup running now
}

TEST_F(BackupDb, ALockOfADeadRunIsTakenOverAtOnceAndALiveOneAfterTwoHours) {
  // The `at` text is the same in every lock written here, and yet the outcome changes with `age`:
  // the age of a lock is taken from the file's modification time, not from its content.
  auto lock_of = [&](pid_t pid, std::chrono::seconds age) {
    test::TempDataDirs::write(backup_lock_path(), "pid=" + std::to_string(pid) + " at=2025-01-01T00:00:00+00:00\n");
    fs::last_write_time(backup_lock_path(), fs::file_time_type::clock::now() - age);
  };
  // The child ends at once and is then reaped. Without waitpid it would remain as a zombie, whose
  // pid still exists for the system, and the lock would seem to belong to a live run.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  lock_of(dead, 0s);
  EXPECT_EQ(ok("backup-unificado")["success"], true);

  // The parent process is certainly alive while the test runs, and it is a process other than this
  // one.
  const pid_t live = ::getppid();
  // Two hours are 7200 seconds, so 7199 lies just inside the limit and 7201 below just past it.
  // For the same lock the manual channel returns a reply with success false, while the schedule
  // channel fails with an error.
  lock_of(live, 7199s);
  EXPECT_EQ(ok("backup-unificado"),
            (json{{"success", false}, {"message", "Já existe uma rotina de backup em andamento. Aguarde a conclusão."}}));
  EXPECT_EQ(fails("backup-schedule-run"), "Já existe uma rotina de backup em andamento.");
  EXPECT_EQ(load_schedule_state()["history"].size(), 1u);  // a busy run records nothing
  lock_of(live, 7201s);
  EXPECT_TRUE(ok("backup-schedule-run").contains("settings"));
  EXPECT_FALSE(fs::exists(backup_lock_path()));
  EXPECT_EQ(archives(folder()).size(), 2u);
}

TEST_F(BackupDb, AScheduleRunRecordsItsFailureAndKeepsTheLastSuccess) {
  // The folder cannot be made: a file is in the way.
  test::TempDataDirs::write(env.dirs.root() / "arquivo", "x");
  // A folder beneath a regular file cannot be created by any user, so the failure does not depend
  // on the permissions the tests run with.
  save_schedule({{"directory", (env.dirs.root() / "arquivo" / "Backups").string()}});
  // Plants an earlier success and slot. The failing run must add lastError and a history entry but
  // leave both of these alone, so the time of the last good backup remains visible.
  update_schedule_state([](json& s) {
    s["lastSuccess"] = "2025-03-10T21:00:04.123+00:00";
    s["lastSlot"] = "2025-03-10T18:00";
  });
  const std::string error = fails("backup-schedule-run");
  EXPECT_TRUE(error.starts_with("Falha ao criar diretório de backup '" +
                                (env.dirs.root() / "arquivo" / "Backups").string() + "': "))
      << error;
  const json state = ok("backup-schedule-status")["state"];
  EXPECT_EQ(state["lastError"], error);
  EXPECT_EQ(state["lastSuccess"], "2025-03-10T21:00:04.123+00:00");
  EXPECT_EQ(state["lastSlot"], "2025-03-10T18:00");
  ASSERT_EQ(state["history"].size(), 1u);
  EXPECT_EQ(state["history"][0]["success"], false);
  EXPECT_EQ(state["history"][0]["message"], error);
  EXPECT_EQ(state["history"][0]["manual"], true);
  EXPECT_EQ(state["history"][0]["slot"], nullptr);
  EXPECT_FALSE(state["history"][0].contains("filePath"));
}

TEST_F(BackupDb, TheWeeklyInspectionRunsOnlyWhenTheLastIsSevenDaysOldOrUnreadable) {
  // Four runs follow, one for each case, and with `keep` at 2 only two archives may remain at the
  // end.
  save_schedule({{"directory", folder().string()}, {"keep", 2}});
  struct Case {
    json verified_at;
    bool inspects;
  };
  const auto ago = [](std::chrono::hours h) { return rfc3339_utc(system_clock::now() - h); };
  // Six days is too recent and exactly seven is enough, since some time passes before the run
  // compares. A text that is no date, or null, counts as never inspected.
  const Case cases[] = {
      {ago(std::chrono::hours(6 * 24)), false},
      {ago(std::chrono::hours(7 * 24)), true},
      {"ontem", true},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    update_schedule_state([&](json& s) {
      // Schema version 1 and empty counts are markers. A real inspection replaces them with 35
      // from SCHEMA_INFO and with the row counts, so the result shows whether one took place.
      s["verification"] = {{"success", true}, {"verifiedAt", c.verified_at}, {"schemaVersion", 1}, {"counts", {}}};
    });
    // Taken before the run to bound the inspection's time from below. The comparison rounds it
    // down to whole seconds, so that a stored time without fractions does not seem to lie before
    // the start.
    const auto started = system_clock::now();
    const json v = ok("backup-schedule-run")["state"]["verification"];
    if (c.inspects) {
      EXPECT_EQ(v["schemaVersion"], 35) << c.verified_at;
      EXPECT_EQ(v["counts"]["CAIXA_SESSOES"], 8);
      const auto at = parse_rfc3339(v["verifiedAt"].get<std::string>());
      ASSERT_TRUE(at);
      // Inspected during this run.
      EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(started));
      EXPECT_LE(*at, system_clock::now());
    } else {
      EXPECT_EQ(v["verifiedAt"], c.verified_at);
      EXPECT_EQ(v["schemaVersion"], 1);
    }
  }
  // Retention kept the two newest scheduled archives.
  EXPECT_EQ(archives(folder()).size(), 2u);
}

// The counts the tab shows are the ones isql-fb finds.
TEST_F(BackupDb, InspectionCountsTheCoreTablesAndRefusesAnOldStructure) {
  const json state = ok("backup-verify")["state"];
  const json& v = state["verification"];
  EXPECT_EQ(v["success"], true);
  EXPECT_EQ(v["schemaVersion"], 35);
  std::string script;
  // Prints one NAME=count text per table. The counts thus come from a second program with its own
  // connection, not from the code being tested.
  for (const char* t : kTables) script += std::string("SELECT '") + t + "=' || COUNT(*) FROM " + t + ";\n";
  const auto& s = test::server();
  platform::ChildCommand isql{.program = *db::find_firebird_tool("isql-fb"),
                              .args = {"-q", s.host + "/" + std::to_string(s.port) + ":" + env.db.path()},
                              .env = {{"ISC_USER", s.user}, {"ISC_PASSWORD", s.password}},
                              .stdin_text = script};
  const std::string out = run(isql).out;
  for (const char* t : kTables) {
    const std::string expected = std::string(t) + "=" + std::to_string(v["counts"][t].get<int64_t>());
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  EXPECT_EQ(v["counts"].size(), 8u);

  const json before = load_schedule_state()["verification"];
  auto& a = env.db.admin();
  const std::string old = "erro Firebird: error: Estrutura restaurada inválida: versão menor que 3.";
  // Version 2 is below the minimum of 3, and a table without any row gets the same answer. Neither
  // refusal may overwrite the result of the last good inspection.
  ASSERT_TRUE(a.exec("UPDATE SCHEMA_INFO SET VERSAO = 2"));
  EXPECT_EQ(fails("backup-verify"), old);
  ASSERT_TRUE(a.exec("DELETE FROM SCHEMA_INFO"));
  EXPECT_EQ(fails("backup-verify"), old);
  EXPECT_EQ(load_schedule_state()["verification"], before);
  ASSERT_TRUE(a.exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (32)"));

  // Before the unified product table the products are counted instead. The
  // pool's attachments hold the tables in use, so they end for the DDL.
  auto fresh_pool = [&] {
    // Ending the attachments leaves the old pool with dead connections, so the pool has to be
    // replaced in the same step. The admin connection must survive, since the DDL runs on it.
    for (auto id : env.db.user_attachments()) env.db.kill_attachment(id);
    pool = env.app_pool();
  };
  fresh_pool();
  ASSERT_TRUE(a.exec("DROP TABLE ESTOQUE"));
  ASSERT_TRUE(a.exec("CREATE TABLE PRODUTOS_SERVICOS (ID INTEGER)"));
  ASSERT_TRUE(a.exec("INSERT INTO PRODUTOS_SERVICOS (ID) VALUES (1)"));
  ASSERT_TRUE(a.exec("GRANT ALL ON PRODUTOS_SERVICOS TO USER " + env.app.user));
  const json counts = ok("backup-verify")["state"]["verification"]["counts"];
  EXPECT_EQ(counts["PRODUTOS_SERVICOS"], 1);
  EXPECT_FALSE(counts.contains("ESTOQUE"));

  // The inspection just made has used the tables through the new pool, so its attachments must end
  // again before the next DROP.
  fresh_pool();
  ASSERT_TRUE(a.exec("DROP TABLE ORDENS_SERVICO"));
  const json kept = load_schedule_state()["verification"];
  const std::string missing = fails("backup-verify");
  // A core table that is missing altogether gives the structure message with the engine's code,
  // not the version message, and here too the stored result stays.
  EXPECT_TRUE(missing.starts_with("A estrutura do banco de dados está incompleta ou desatualizada (código Firebird ")) << missing;
  EXPECT_EQ(load_schedule_state()["verification"], kept);
}

TEST_F(BackupDb, SavingTheScheduleWritesTheFileTheCrontabAndTheWarning) {
  // Days [] writes nothing at all.
  EXPECT_EQ(fails("backup-schedule-save", {{"enabled", true}, {"days", json::array()}, {"time", "18:00"}}),
            "Selecione pelo menos um dia para o backup.");
  // The input is checked before anything is written: neither the schedule nor the state file
  // exists, and crontab was not called.
  EXPECT_FALSE(fs::exists(backup_schedule_path()));
  EXPECT_FALSE(fs::exists(backup_state_path()));
  EXPECT_FALSE(fs::exists(cron_dir / "calls"));

  // Without cloudEnabled the preference stays (on when never set).
  const json s = {{"enabled", true}, {"runWhenClosed", true}, {"days", {5, 1, 3}}, {"time", "7:30"},
                  {"directory", " /srv/backups "}, {"keep", 14}};
  json reply = ok("backup-schedule-save", s);
  EXPECT_EQ(reply["settings"]["cloudEnabled"], true);
  EXPECT_EQ(reply["state"]["lastWarning"], nullptr);
  json file = json::parse(test::read_text(backup_schedule_path()));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["cloudEnabled"], true);
  // What is stored is the normalised form: days {5, 1, 3} are sorted to {1, 3, 5}, "7:30" gets its
  // leading zero, and the directory loses the blanks around it.
  EXPECT_EQ(file["days"], json({1, 3, 5}));
  EXPECT_EQ(file["time"], "07:30");
  EXPECT_EQ(file["directory"], "/srv/backups");
  const std::string id = file["id"];
  EXPECT_TRUE(is_schedule_id(id));
  // In a crontab the minute comes before the hour, so 07:30 on days 1, 3 and 5 becomes "30 07 * *
  // 1,3,5". The comment at the end of the entry is part of what is expected.
  EXPECT_TRUE(test::read_text(cron_dir / "table").starts_with("30 07 * * 1,3,5 ")) << test::read_text(cron_dir / "table");
  EXPECT_NE(test::read_text(cron_dir / "table").find("' --run-scheduled-backup # Quintavelor-Backup-Automatico\n"),
            std::string::npos);
  // Only the preference changes and `s` still says nothing about the cloud, so the false in the
  // next reply can only come from the preference.
  ASSERT_TRUE(save_cloud_backup_prefs({false, std::nullopt}));
  reply = ok("backup-schedule-save", s);
  EXPECT_EQ(reply["settings"]["cloudEnabled"], false);
  EXPECT_EQ(json::parse(test::read_text(backup_schedule_path()))["cloudEnabled"], false);
  EXPECT_EQ(json::parse(test::read_text(backup_schedule_path()))["id"], id);  // the stored id stays
  EXPECT_EQ(reply["nextRun"].is_string(), true);

  // A crontab that refuses: saved anyway, with the warning; the next good save clears it.
  test::TempDataDirs::write(cron_dir / "fail", "errors in crontab file, can't install.\n");
  reply = ok("backup-schedule-save", s);
  EXPECT_EQ(reply["state"]["lastWarning"],
            "Agendamento salvo, mas não foi possível registrar a tarefa no crontab para executar com o programa "
            "fechado: errors in crontab file, can't install.");
  fs::remove(cron_dir / "fail");
  EXPECT_EQ(ok("backup-schedule-save", s)["state"]["lastWarning"], nullptr);

  // A schedule file that cannot be written: the text, and the crontab untouched.
  const std::string calls = test::read_text(cron_dir / "calls");
  // A folder in the place of the file makes the write fail even for root. The unchanged `calls`
  // file then shows that the schedule is written before crontab is touched.
  fs::remove(backup_schedule_path());
  fs::create_directories(backup_schedule_path());
  const std::string error = fails("backup-schedule-save", s);
  EXPECT_TRUE(error.starts_with("Falha ao gravar '" + backup_schedule_path().string() + "': ")) << error;
  EXPECT_EQ(test::read_text(cron_dir / "calls"), calls);
  fs::remove(backup_schedule_path());

  // The status takes the cloud error from the preferences, not the state file.
  update_schedule_state([](json& st) { st["cloudError"] = "antigo"; });
  ASSERT_TRUE(save_cloud_backup_prefs({true, "Falha no envio."}));
  EXPECT_EQ(ok("backup-schedule-status")["state"]["cloudError"], "Falha no envio.");
  ASSERT_TRUE(save_cloud_backup_prefs({true, std::nullopt}));
  EXPECT_EQ(ok("backup-schedule-status")["state"]["cloudError"], nullptr);
  EXPECT_EQ(ok("backup-schedule-status")["nextRun"], nullptr);  // no schedule file: off
}

TEST_F(BackupDb, PruneSelectDirectoryAndThePreviews) {
  const json admin = {{"id", 1}, {"privilegio", "admin"}};
  const json clerk = {{"id", 2}, {"privilegio", "operador"}};
  auto call = [&](std::string_view op, const json& p) { return backup_dispatch(pool, op, p); };
  // A keep of 0 is invalid as well, yet the answer is about permission, so the right to manage
  // backups is checked first.
  EXPECT_EQ(call("backup.prune", {{"user", clerk}, {"keep", 0}}).error, "Sem permissão para gerenciar backups.");
  // Numbers outside the range, a number given as text and a fraction are all refused, with no
  // rounding or conversion.
  for (const json& keep : {json(0), json("14"), json(366), json(14.5)})
    EXPECT_EQ(call("backup.prune", {{"user", admin}, {"keep", keep}, {"directory", "/x"}, {"scheduleId", "a"}}).error,
              "Retenção inválida.");
  fs::create_directories(folder());
  for (int i = 0; i < 16; ++i)
    test::TempDataDirs::write(folder() / ("quintavelor-agendado-abc-20250310T1800" + std::to_string(10 + i) + "-u.zip"), "z");
  // A null keep falls back to 14, so 2 of the 16 archives go. Their names differ only in the
  // seconds, 10 to 25.
  EXPECT_EQ(call("backup.prune", {{"user", admin}, {"keep", nullptr}, {"directory", folder().string()}, {"scheduleId", "abc"}}).value,
            (json{{"success", true}, {"removed", 2}}));
  EXPECT_EQ(call("backup.prune", {{"user", admin}, {"directory", "Backups"}, {"scheduleId", "abc"}}).error,
            "Diretório de backup inválido.");

  EXPECT_EQ(ok("backup-select-directory", {{"directory", "  /srv/backups "}}), "/srv/backups");
  EXPECT_EQ(ok("backup-select-directory", json::object()), nullptr);  // no chooser: cancelled
  std::vector<platform::FileDialog> asked;
  platform::install_file_chooser([&](const platform::FileDialog& d) -> std::optional<fs::path> {
    asked.push_back(d);
    return fs::path("/mnt/externo");
  });
  // A directory of blanks counts as none, so the chooser opens, and it starts in the default
  // backup folder.
  EXPECT_EQ(ok("backup-select-directory", {{"directory", "  "}}), "/mnt/externo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].purpose, platform::FileDialog::Purpose::folder);
  EXPECT_EQ(asked[0].initial_folder, folder());

  // With every day selected and the time at 00:00, today's slot has come at whatever hour the test
  // runs, and there is always a next one.
  const json s = {{"enabled", true}, {"days", {0, 1, 2, 3, 4, 5, 6}}, {"time", "00:00"}, {"directory", "/srv/b"}};
  EXPECT_TRUE(call("backup.schedule.nextRun", s).value["nextRun"].is_string());
  EXPECT_TRUE(call("backup.schedule.dueSlot", s).value["dueSlot"].is_string());
  json off = s;
  off["enabled"] = false;
  json bad = s;
  bad["time"] = "99:99";
  for (const json& p : {off, bad}) {
    EXPECT_EQ(call("backup.schedule.nextRun", p).value, (json{{"nextRun", nullptr}}));
    EXPECT_EQ(call("backup.schedule.dueSlot", p).value, (json{{"dueSlot", nullptr}}));
  }
}

// A schedule whose slot came a minute ago today.
json due_now(const fs::path& folder) {
  const time_t now = std::time(nullptr) - 60;
  std::tm t{};
  localtime_r(&now, &t);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &t);
  // At 00:00:30 the minute before is 23:59 of the day before, so the slot would not be today's.
  // Comparing as text works because %H:%M pads with zeros. The null returned makes the callers
  // skip their test.
  if (std::string(hhmm) == "23:59" || std::string(hhmm) < "00:01") return nullptr;  // too near midnight
  return json{{"enabled", true}, {"days", {t.tm_wday}}, {"time", hhmm}, {"directory", folder.string()}};
}

TEST_F(BackupDb, TheDueStepMakesEachSlotOnceAndTheCloseQuestionReadsTheSetting) {
  const json s = due_now(folder());
  if (s.is_null()) GTEST_SKIP() << "too near midnight";
  ok("backup-schedule-save", s);
  const BackupSchedule schedule = load_backup_schedule();
  const std::string slot = *due_backup_slot(schedule, system_clock::now());
  // A failed run of the slot does not count as done.
  update_schedule_state([&](json& st) { st["history"] = {{{"success", false}, {"slot", slot}}}; });
  // The planted failure carries the same slot and does not prevent the run. A slot counts as done
  // through lastSlot or through a successful history entry; erasing lastSlot below tests the
  // second way on its own.
  EXPECT_EQ(run_due_backup(pool), true);
  EXPECT_EQ(load_schedule_state()["lastSlot"], slot);
  EXPECT_EQ(load_schedule_state()["history"][0]["manual"], false);
  EXPECT_EQ(run_due_backup(pool), false);
  update_schedule_state([&](json& st) { st.erase("lastSlot"); });
  EXPECT_EQ(run_due_backup(pool), false);  // the successful history entry
  EXPECT_EQ(archives(folder()).size(), 1u);
  EXPECT_TRUE(archives(folder())[0].filename().string().starts_with("quintavelor-agendado-" + *schedule.id + "-"));

  auto& a = env.db.admin();
  // Removes the setting and writes it anew, or leaves it out for nullopt, so each call starts from
  // a known state.
  auto close_asks = [&](const std::optional<std::string>& value) {
    (void)a.exec("DELETE FROM CONFIGURACOES");
    if (value) EXPECT_TRUE(a.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('AUTO_BACKUP_ON_CLOSE', ?)",
                                  std::vector<db::Param>{*value}));
    return auto_backup_on_close_enabled(pool);
  };
  // Blanks around the value and the case of its letters do not matter.
  for (const char* on : {" sim ", "Yes", "1", "TRUE"}) EXPECT_TRUE(close_asks(std::string(on))) << on;
  for (const char* off : {"0", "não", ""}) EXPECT_FALSE(close_asks(std::string(off))) << off;
  EXPECT_FALSE(close_asks(std::nullopt));
  db::FirebirdConfig cfg = env.db.config(1);
  cfg.port = test::closed_port();
  auto unreachable = db::build_pool(cfg);
  // A database that does not answer reads as switched off. The condition is needed because
  // building the pool may itself fail.
  if (unreachable) EXPECT_FALSE(auto_backup_on_close_enabled(*unreachable));
  // The setting is switched on first, so the false that follows can only come from the terminal
  // role. Likewise both records of the finished slot are cleared before the due step is tried.
  close_asks(std::string("1"));
  env.become_terminal();
  EXPECT_FALSE(auto_backup_on_close_enabled(pool));
  update_schedule_state([&](json& st) { st.erase("lastSlot"); st["history"] = json::array(); });
  EXPECT_EQ(run_due_backup(pool), false);
}

platform::ChildResult scheduled_start() {
  return run({.program = QV_PROGRAM, .args = {"--run-scheduled-backup"}, .time_limit = 120s});
}

// What a run printed besides the database layer's log of engine refusals it
// met and got past (an entry and its "-" continuation lines).
std::string without_engine_log(const std::string& err) {
  // Takes out each database log entry together with the lines starting with "-" that follow it.
  // Anything else stays, so the comparisons still notice unexpected output.
  return std::regex_replace(err, std::regex(R"(\[Quintavelor DB\] [^\n]*\n(-[^\n]*\n)*)"), "");
}

TEST_F(BackupDb, TheCommandLineStartMakesTheDueBackupOnceBesideOtherRuns) {
  const json s = due_now(folder());
  if (s.is_null()) GTEST_SKIP() << "too near midnight";
  ok("backup-schedule-save", s);
  // Two scheduled starts and the maintenance step at once: one archive.
  std::vector<platform::ChildResult> results(2);
  // Each thread writes only its own element of the vector, and both are joined before the results
  // are read, so no lock is needed.
  std::thread a([&] { results[0] = scheduled_start(); });
  std::thread b([&] { results[1] = scheduled_start(); });
  auto in_process = run_due_backup(pool);
  a.join();
  b.join();
  EXPECT_EQ(archives(folder()).size(), 1u);
  // Success covers both making the backup and finding the slot already done. A start that met the
  // lock of another run must exit with an error and print exactly the busy text.
  int succeeded = in_process.has_value() ? 1 : 0;
  for (const auto& r : results) {
    if (r.exit_code == 0) {
      ++succeeded;
      EXPECT_EQ(without_engine_log(r.err), "");
    } else {
      EXPECT_EQ(without_engine_log(r.err),
                "[Quintavelor Backup] Falha no backup agendado: Já existe uma rotina de backup em andamento.\n");
    }
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(scheduled_start().exit_code, 0);  // done already
  EXPECT_EQ(archives(folder()).size(), 1u);

  // Without the database: the connection text, and 1.
  update_schedule_state([&](json& st) { st.erase("lastSlot"); st["history"] = json::array(); });
  env.dirs.set("QUINTAVELOR_DB_PORT", std::to_string(test::closed_port()));
  auto down = scheduled_start();
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_TRUE(down.err.starts_with(
      "[Quintavelor Backup] Falha no backup agendado: Falha ao conectar no Firebird para backup agendado: "))
      << down.err;
  // A terminal does nothing, database or not.
  env.become_terminal();
  // The port is still closed and the slot still due, so exit code 0 shows that the role is checked
  // before any connection is tried.
  auto terminal = scheduled_start();
  EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
  EXPECT_EQ(archives(folder()).size(), 1u);
}

}  // namespace
}  // namespace qv::upkeep

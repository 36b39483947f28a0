// Restores over a private database on the test server, through the restore
// channels: a real archive made by the backup tab, gbak, gfix and bsdtar run
// for real, and hostile or broken files that must leave the live database
// as it was.
#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "app/router.hpp"
#include "app/shell_services.hpp"
#include "db/fb_locator.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "platform/child_process.hpp"
#include "platform/file_dialog.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"
#include "upkeep/backup_dispatch.hpp"
#include "upkeep/backup_engine.hpp"
#include "upkeep/backup_restore.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/backup_test_support.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kTables[] = {"USUARIOS",    "CLIENTES",       "ESTOQUE",        "VENDAS",
                               "VENDA_ITENS", "ORDENS_SERVICO", "CONTAS_RECEBER", "CAIXA_SESSOES"};

const json kAdmin = {{"id", 1}, {"privilegio", "admin"}};

platform::ChildResult run(platform::ChildCommand c) {
  auto r = platform::run_child(c);
  EXPECT_TRUE(r) << c.program << ": " << (r ? "" : r.error().text);
  return r ? *r : platform::ChildResult{};
}

// The program itself, headless, from its start to the end of its start-up
// (or `limit`); stopped as the operator's logout would, by SIGTERM. Its
// standard error, for what the start said.
std::string start_the_program(const fs::path& scratch, std::chrono::seconds limit = 120s) {
  const fs::path err = scratch / "programa.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (FILE* f = std::fopen(err.c_str(), "w")) ::dup2(fileno(f), STDERR_FILENO);
    if (FILE* n = std::fopen("/dev/null", "w")) ::dup2(fileno(n), STDOUT_FILENO);
    const char* argv[] = {QV_PROGRAM, "--headless-ui=127.0.0.1:0", nullptr};
    ::execv(QV_PROGRAM, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    text = test::TempDataDirs::read(err);
    if (text.find("[Quintavelor Startup] Partida concluída") != std::string::npos ||
        text.find("[Quintavelor Startup] Conexão inicial pendente") != std::string::npos)
      break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return test::TempDataDirs::read(err) + "\n<o programa terminou>";
    std::this_thread::sleep_for(200ms);
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) std::this_thread::sleep_for(100ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  text = test::TempDataDirs::read(err);
  fs::remove(err);
  return text;
}

class RestoreDb : public ::testing::Test {
 protected:
  void SetUp() override {
    env.dirs.set("TMPDIR", (env.dirs.root() / "tmp").string());
    fs::create_directories(env.dirs.root() / "tmp");
    env.dirs.set("QUINTAVELOR_CRONTAB", test::write_recording_crontab(env.dirs.root() / "cron").string());
    auto& a = env.db.admin();
    auto exec = [&](const std::string& sql) {
      auto r = a.exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().text();
    };
    exec("CREATE TABLE SCHEMA_INFO (VERSAO INT NOT NULL)");
    exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (35)");
    for (const char* t : kTables) {
      exec(std::string("CREATE TABLE ") + t + " (ID INTEGER NOT NULL PRIMARY KEY, TXT VARCHAR(60))");
      exec(std::string("GRANT ALL ON ") + t + " TO USER " + env.app.user);
    }
    exec("GRANT ALL ON SCHEMA_INFO TO USER " + env.app.user);
    for (int n = 1; n <= 3; ++n) exec("INSERT INTO CLIENTES (ID, TXT) VALUES (" + std::to_string(n) + ", 'cliente ç')");
    exec("INSERT INTO VENDAS (ID, TXT) VALUES (1, 'venda')");
    pool = env.app_pool();
    live = env.db.path();
  }
  void TearDown() override {
    platform::install_file_chooser({});
    env.db.reattach_admin();
    // A restore leaves the previous file beside the live one.
    std::error_code ec;
    for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(live.filename().string() + "."))
        fs::remove(it->path(), ec);
  }

  json ok(std::string_view channel, json payload = json::object()) {
    payload["user"] = kAdmin;
    return test::channel_ok(pool, channel, payload);
  }
  std::string fails(std::string_view channel, json payload = json::object()) {
    if (!payload.contains("user")) payload["user"] = kAdmin;
    return test::channel_fails(pool, channel, payload);
  }
  // Every table's rows as one text, over a new attachment.
  std::string rows() {
    auto c = env.db.connect();
    std::string all;
    for (const char* t : kTables)
      for (const auto& row : test::query_json(*c, std::string("SELECT ID, TXT FROM ") + t + " ORDER BY ID"))
        all += std::string(t) + row.dump() + "\n";
    return all;
  }
  void change_live() {
    auto c = env.db.connect();
    ASSERT_TRUE(c->exec("DELETE FROM CLIENTES WHERE ID = 2"));
    ASSERT_TRUE(c->exec("INSERT INTO VENDAS (ID, TXT) VALUES (9, 'depois do backup')"));
  }
  fs::path backup_archive() {
    const json r = ok("backup-unificado");
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["filePath"].get<std::string>();
  }
  fs::path fbk_of(const fs::path& archive, const std::string& name = "copia.fbk") {
    const fs::path out = env.dirs.root() / name;
    test::TempDataDirs::write(out, run({.program = "/usr/bin/unzip", .args = {"-p", archive.string(), "Quintavelor.fbk"}}).out);
    return out;
  }
  // A zip made by python3's zipfile from a script body that has `z` open.
  fs::path python_zip(const std::string& name, const std::string& body) {
    const fs::path out = env.dirs.root() / name;
    const std::string script = "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
                               body + "\nz.close()\n";
    auto r = run({.program = "/usr/bin/python3", .args = {"-c", script, out.string()}});
    EXPECT_TRUE(r.succeeded()) << r.err;
    return out;
  }
  std::vector<std::string> beside_live() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.starts_with(live.filename().string() + ".")) out.push_back(n.substr(live.filename().string().size()));
    }
    return out;
  }
  BackupTools recorded() {
    BackupTools t;
    t.tools = env.tools.env(0ms);
    return t;
  }

  test::OwnerSetup env;
  db::DbPool pool;
  fs::path live;
};

TEST_F(RestoreDb, AnArchiveBringsItsRowsBackOnlineAndKeepsThePreviousFile) {
  const std::string before = rows();
  const fs::path archive = backup_archive();
  change_live();
  ASSERT_NE(rows(), before);

  const json reply = ok("restore-unificado", {{"filePath", "  " + archive.string() + "  "}});
  EXPECT_EQ(reply, (json{{"success", true},
                         {"canceled", false},
                         {"restoredFrom", archive.string()},
                         {"message", "Backup restaurado com sucesso."}}));
  EXPECT_EQ(rows(), before);
  // A pool built anew, as the shell does after the call, works on the restored file.
  auto fresh = db::build_pool(pool.config());
  ASSERT_TRUE(fresh);
  auto count = db::with_connection(*fresh, [](db::Connection& c) { return c.query("SELECT COUNT(*) FROM CLIENTES"); });
  ASSERT_TRUE(count) << db::db_error_message(count.error());
  fresh->close();
  const auto left = beside_live();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".before-restore-")) << left[0];
  EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp"));
}

TEST_F(RestoreDb, ABrokenBackupFailsTheTestRestoreAndTheLiveDatabaseStaysOpen) {
  const fs::path archive = backup_archive();
  change_live();
  const std::string now = rows();
  auto held = env.db.connect();
  const fs::path good = fbk_of(archive);
  const std::string bytes = test::read_text(good);

  const fs::path truncated = env.dirs.root() / "cortado.fbk";
  test::TempDataDirs::write(truncated, bytes.substr(0, bytes.size() / 2));
  std::string flipped_bytes = bytes;
  for (size_t i = 0; i < 64 && i < flipped_bytes.size(); ++i) flipped_bytes[i] = static_cast<char>(~flipped_bytes[i]);
  const fs::path flipped = env.dirs.root() / "trocado.fbk";
  test::TempDataDirs::write(flipped, flipped_bytes);
  // gbak killed half-way through the test restore: once the server has made the new file, as
  // a file the server makes after the program has given up on it is the next restore's to clear.
  const fs::path killer = env.dirs.root() / "bin" / "gbak";
  test::TempDataDirs::write(killer, "#!/bin/sh\n" + db::find_firebird_tool("gbak")->string() +
                                        " \"$@\" &\ngbak=$!\n"
                                        "for a; do case $a in *.restoring-*) made=${a#*:};; esac; done\n"
                                        "i=0; while [ ! -e \"$made\" ] && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n"
                                        "sleep 0.1\nkill -9 $gbak\nkill -9 $$\n");
  fs::permissions(killer, fs::perms::owner_all);
  BackupTools killing = recorded();
  killing.tools.find_tool = [killer](std::string_view n) -> std::optional<fs::path> {
    if (n == "gbak") return killer;
    return db::system_tools().find_tool(n);
  };

  for (const fs::path& f : {truncated, flipped}) {
    const std::string e = fails("restore-unificado", {{"filePath", f.string()}});
    EXPECT_TRUE(e.starts_with("O backup falhou na validação de restauração: ")) << e;
    EXPECT_GT(e.size(), std::string("O backup falhou na validação de restauração: ").size()) << e;
  }
  auto killed = backup_dispatch(pool, "backup.restoreUnified", {{"filePath", good.string()}, {"user", kAdmin}},
                                {.tools = &killing});
  ASSERT_TRUE(killed.is_error()) << killed.value.dump();
  EXPECT_TRUE(killed.error.starts_with("O backup falhou na validação de restauração: ")) << killed.error;
  EXPECT_TRUE(env.tools.runs_of("gfix").empty());  // never shut down

  auto still = held->query("SELECT COUNT(*) FROM VENDAS");
  EXPECT_TRUE(still) << still.error().text();
  EXPECT_EQ(rows(), now);
  EXPECT_TRUE(beside_live().empty()) << testing::PrintToString(beside_live());
  EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp"));

  // A leftover of a run that was killed itself goes with the next restore.
  test::TempDataDirs::write(live.string() + ".restoring-0123456789abcdef0123456789abcdef", "parcial");
  ok("restore-unificado", {{"filePath", good.string()}});
  const auto left = beside_live();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".before-restore-")) << left[0];
}

TEST_F(RestoreDb, HostileArchivesAreRefusedAndWriteNothingOutside) {
  const std::string now = rows();
  const std::string mark = "qv_evil_" + std::to_string(::getpid());
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"sobe.zip", "z.writestr('../" + mark + "', 'x')\nz.writestr('Quintavelor.fbk', 'x')"},
      {"absoluto.zip", "z.writestr('/tmp/" + mark + "', 'x')"},
      {"link.zip",
       "i = zipfile.ZipInfo('Quintavelor.fbk')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\n"
       "z.writestr(i, '/etc/passwd')"},
      {"bomba.zip",
       "with z.open('Quintavelor.fbk', 'w', force_zip64=True) as f:\n"
       "    b = bytes(1 << 24)\n"
       "    for _ in range(128): f.write(b)"},
  };
  for (const auto& c : cases) {
    const fs::path zip = python_zip(c.name, c.body);
    const std::string e = fails("restore-unificado", {{"filePath", zip.string()}});
    EXPECT_TRUE(e.starts_with("Arquivo .zip de backup inválido ou corrompido: ") ||
                e == "O arquivo .zip selecionado não contém um backup Firebird (.fbk).")
        << c.name << ": " << e;
    EXPECT_FALSE(fs::exists(env.dirs.root() / mark)) << c.name;
    EXPECT_FALSE(fs::exists(env.dirs.root() / "tmp" / mark)) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/" + mark)) << c.name;
    EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp")) << c.name;
    fs::remove(zip);
  }
  EXPECT_EQ(rows(), now);
  EXPECT_TRUE(beside_live().empty());
}

// A large backup that deflates about 18 times, as text-heavy data does, passes the archive's
// size check and reaches gbak (which refuses this one's made-up bytes); it was once refused as
// "corrupt" for going past eight times the archive and the 512 MiB floor.
TEST_F(RestoreDb, ALargeWellCompressedBackupIsNotTakenForABomb) {
  const std::string now = rows();
  const fs::path zip = python_zip("grande.zip",
                                  "import os\n"
                                  "with z.open('Quintavelor.fbk', 'w', force_zip64=True) as f:\n"
                                  "    for _ in range(40): f.write(b''.join(os.urandom(48) + bytes(976) for _ in range(16384)))");
  ASSERT_LT(fs::file_size(zip), uintmax_t{64} << 20);
  const std::string e = fails("restore-unificado", {{"filePath", zip.string()}});
  EXPECT_FALSE(e.starts_with("Arquivo .zip de backup inválido ou corrompido")) << e;
  EXPECT_EQ(rows(), now);
  EXPECT_TRUE(beside_live().empty());
  EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp"));
  fs::remove(zip);
}

TEST_F(RestoreDb, FileKindsGoByTheirExtensionInAnyCaseAndTheRootGbakFileIsFound) {
  const fs::path archive = backup_archive();
  const fs::path fbk = fbk_of(archive);
  const fs::path upper_zip = env.dirs.root() / "BACKUP.ZIP";
  fs::copy_file(archive, upper_zip);
  const fs::path mixed_fbk = env.dirs.root() / "copia.FbK";
  fs::copy_file(fbk, mixed_fbk);
  const fs::path other_name = python_zip("outro.zip", "z.write('" + fbk.string() + "', 'Loja.FBK')");
  const fs::path nested = python_zip("pasta.zip", "z.write('" + fbk.string() + "', 'sub/Quintavelor.fbk')");

  for (const fs::path& f : {upper_zip, mixed_fbk, other_name})
    EXPECT_EQ(ok("restore-unificado", {{"filePath", f.string()}})["success"], true) << f;
  EXPECT_EQ(fails("restore-unificado", {{"filePath", nested.string()}}),
            "O arquivo .zip selecionado não contém um backup Firebird (.fbk).");

  env.tools.clear();
  const BackupTools tools = recorded();
  const fs::path fdb = env.dirs.root() / "banco.fdb";
  test::TempDataDirs::write(fdb, "x");
  auto r = backup_dispatch(pool, "backup.restoreUnified", {{"filePath", fdb.string()}, {"user", kAdmin}}, {.tools = &tools});
  EXPECT_EQ(r.error, "Formato de backup não suportado para restauração via gbak (use .zip ou .fbk).");
  EXPECT_TRUE(env.tools.runs().empty());  // before any tool
  EXPECT_EQ(fails("restore-unificado", {{"filePath", (env.dirs.root() / "nada.zip").string()}}),
            "Arquivo de backup '" + (env.dirs.root() / "nada.zip").string() + "' não encontrado.");
}

TEST_F(RestoreDb, TheRightIsTestedBeforeTheDialogAndACancelledDialogRestoresNothing) {
  std::vector<platform::FileDialog> dialogs;
  platform::install_file_chooser([&](const platform::FileDialog& d) -> std::optional<fs::path> {
    dialogs.push_back(d);
    return std::nullopt;
  });
  const json cashier = {{"id", 7}, {"privilegio", "caixa"}};
  EXPECT_EQ(fails("restore-unificado", {{"user", cashier}}), "Sem permissão para restaurar o banco de dados.");
  EXPECT_EQ(fails("restore-database", {{"user", cashier}, {"candidate", "/x.fdb"}}),
            "Sem permissão para restaurar o banco de dados.");
  EXPECT_TRUE(dialogs.empty());

  EXPECT_EQ(ok("restore-unificado", {{"filePath", " \t "}}), (json{{"success", true}, {"canceled", true}}));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].purpose, platform::FileDialog::Purpose::open);
  EXPECT_EQ(dialogs[0].filter_name, "Backups do Quintavelor (*.zip;*.fbk;*.fdb)");
  EXPECT_EQ(dialogs[0].extensions, (std::vector<std::string>{".zip", ".fbk", ".fdb"}));
  EXPECT_TRUE(dialogs[0].offer_all_files);
  EXPECT_EQ(dialogs[0].initial_folder, backup_dir());

  // Without gfix nothing is touched.
  const fs::path archive = backup_archive();
  env.tools.hidden = {"gfix"};
  const BackupTools tools = recorded();
  auto r = backup_dispatch(pool, "backup.restoreUnified", {{"filePath", archive.string()}, {"user", kAdmin}},
                           {.tools = &tools});
  EXPECT_EQ(r.error, "Utilitário gfix não encontrado em '" + db::find_fbclient()->parent_path().string() + "'.");
  EXPECT_TRUE(env.tools.runs_of("gbak").empty());
  EXPECT_TRUE(beside_live().empty());
}

TEST_F(RestoreDb, TheSchemaFlagsAreClearedAfterARestore) {
  db::SchemaOnce once;
  ASSERT_TRUE(once.run(db::DbPool{}, []() -> std::expected<void, std::string> { return {}; }));
  ASSERT_TRUE(once.done());
  const fs::path archive = backup_archive();
  ok("restore-unificado", {{"filePath", archive.string()}});
  EXPECT_FALSE(once.done());
}

TEST_F(RestoreDb, SafeRestoreChecksInOrderSwapsTheFileAndRollsBackASecondRenameThatFails) {
  const std::string before = rows();
  const fs::path fbk = fbk_of(backup_archive());
  // A ready database file, made by gbak beside the live one (the server writes it).
  const std::string candidate = live.string() + ".candidato.fdb";
  const auto& s = test::server();
  auto g = run({.program = *db::find_firebird_tool("gbak"),
                .args = {"-c", fbk.string(), s.host + "/" + std::to_string(s.port) + ":" + candidate},
                .env = {{"ISC_USER", s.user}, {"ISC_PASSWORD", s.password}}});
  ASSERT_TRUE(g.succeeded()) << g.err;
  change_live();
  const std::string changed = rows();

  const fs::path folder = env.dirs.root() / "pasta";
  fs::create_directories(folder);
  struct Case {
    std::string candidate;
    std::string target;  // empty: the configured database
    std::string message;
  };
  const Case cases[] = {
      {"relativo.fdb", "", "Arquivo candidato para restauração inválido ou inexistente."},
      {folder.string(), "", "Arquivo candidato para restauração inválido ou inexistente."},
      {candidate, "/var/lib/../lib/x.fdb", "Caminho do banco alvo inválido."},
      {candidate, (env.dirs.root() / "banco.fbk").string(),
       "A restauração só pode substituir arquivos de banco Firebird (.fdb)."},
      {candidate, (env.dirs.root() / "sumiu.fdb").string(), "Arquivo de banco alvo não encontrado."},
  };
  for (const auto& c : cases) {
    if (!c.target.empty()) env.dirs.set("QUINTAVELOR_DB_FILE", c.target);
    EXPECT_EQ(fails("restore-database", {{"candidate", c.candidate}}), c.message) << c.candidate << " " << c.target;
    env.dirs.set("QUINTAVELOR_DB_FILE", live.string());
  }
  EXPECT_EQ(rows(), changed);

  // The second rename fails: the previous file goes back and online.
  BackupTools breaking = recorded();
  breaking.before_activate = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(live.filename().string() + ".pending-")) fs::remove(it->path());
  };
  auto broken = backup_dispatch(pool, "backup.safeRestore", {{"candidate", candidate}, {"user", kAdmin}},
                                {.tools = &breaking});
  ASSERT_TRUE(broken.is_error());
  EXPECT_TRUE(broken.error.starts_with("Falha ao ativar o novo banco: ")) << broken.error;
  EXPECT_EQ(rows(), changed);
  EXPECT_EQ(beside_live(), std::vector<std::string>{".candidato.fdb"});
  EXPECT_TRUE(env.tools.runs_of("gfix").back().has_arg("-online"));

  const json reply = ok("restore-database", {{"candidate", candidate}});
  EXPECT_EQ(reply["success"], true);
  const std::string kept = reply["previousPath"];
  EXPECT_TRUE(kept.starts_with(live.string() + ".before-restore-")) << kept;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(candidate));  // copied, not moved
  EXPECT_EQ(rows(), before);
}

TEST_F(RestoreDb, AFullRestoreWhoseSecondRenameFailsPutsTheLiveFileBack) {
  const fs::path archive = backup_archive();
  change_live();
  const std::string changed = rows();
  BackupTools breaking = recorded();
  breaking.before_activate = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(live.filename().string() + ".restoring-")) fs::remove(it->path());
  };
  auto r = backup_dispatch(pool, "backup.restoreUnified", {{"filePath", archive.string()}, {"user", kAdmin}},
                           {.tools = &breaking});
  ASSERT_TRUE(r.is_error());
  EXPECT_TRUE(r.error.starts_with("Falha ao substituir banco ativo com gbak: ")) << r.error;
  EXPECT_EQ(rows(), changed);
  EXPECT_TRUE(beside_live().empty());
  EXPECT_TRUE(env.tools.runs_of("gfix").back().has_arg("-online"));
}

// The program killed at each step of a restore's swap, then the program
// started again: every start ends with the database online, the previous file
// before the swap's renames, the restored one after them, and nothing of the
// restore left; nobody runs a tool by hand.
TEST_F(RestoreDb, AStartAfterARestoreKilledAtAnyStepOfItsSwapOpensOneWholeDatabase) {
  const std::string restored = rows();
  const fs::path archive = backup_archive();
  change_live();
  const std::string previous = rows();
  struct Case {
    std::string_view step;
    const std::string* expected;
  };
  const Case cases[] = {{kStepShut, &previous}, {kStepMoveLive, &previous}, {kStepActivate, &restored},
                        {kStepOnline, &restored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step));
    pool.close();
    auto killed = run({.program = QV_RESTORE_CRASH_PROBE, .args = {archive.string(), std::string(c.step)}});
    ASSERT_EQ(killed.term_signal, SIGKILL) << killed.err;
    ASSERT_TRUE(fs::exists(restore_journal_path(live)));
    const std::string start = start_the_program(env.dirs.root());
    EXPECT_NE(start.find("[Quintavelor Startup] Partida concluída"), std::string::npos) << start;
    EXPECT_EQ(start.find("Conexão inicial pendente"), std::string::npos) << start;
    EXPECT_FALSE(fs::exists(restore_journal_path(live)));
    EXPECT_EQ(rows(), *c.expected);
    // Online for the program's own user, on a pool built as the start builds it.
    pool = env.app_pool();
    auto count = db::with_connection(pool, [](db::Connection& k) { return k.query("SELECT COUNT(*) FROM VENDAS"); });
    ASSERT_TRUE(count) << db::db_error_message(count.error());
    for (const auto& left : beside_live()) EXPECT_FALSE(left.starts_with(".restoring-")) << left;
    // The next round starts from the previous data again.
    if (c.expected == &restored) {
      change_live();
      ASSERT_EQ(rows(), previous);
    }
  }
  EXPECT_TRUE(fs::is_empty(env.dirs.root() / "tmp"));
}

// Leftovers of a backup and a restore whose process is gone go at the next
// start; those of a process still running stay.
TEST_F(RestoreDb, AStartRemovesTheWorkFoldersAndUnfinishedArchivesOfDeadRuns) {
  const pid_t gone = [] {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return p;
  }();
  const fs::path tmp = env.dirs.root() / "tmp";
  const fs::path backups = backup_dir();
  fs::create_directories(backups);
  auto folder = [&](std::string_view prefix, pid_t pid) {
    const fs::path f = tmp / (std::string(prefix) + std::to_string(pid) + "_abc123");
    fs::create_directories(f);
    test::TempDataDirs::write(f / "Quintavelor.fbk", "dados");
    return f;
  };
  const fs::path dead_backup = folder(kBackupWorkPrefix, gone), dead_restore = folder(kRestoreWorkPrefix, gone);
  const fs::path live_backup = folder(kBackupWorkPrefix, ::getpid());
  const fs::path dead_part = backups / (".part-" + std::to_string(gone) + "-0123abcd-quintavelor-x.zip");
  const fs::path live_part = backups / (".part-" + std::to_string(::getpid()) + "-0123abcd-quintavelor-y.zip");
  test::TempDataDirs::write(dead_part, "zip");
  test::TempDataDirs::write(live_part, "zip");
  app::default_shell_services().settle_interrupted_work();
  EXPECT_FALSE(fs::exists(dead_backup));
  EXPECT_FALSE(fs::exists(dead_restore));
  EXPECT_FALSE(fs::exists(dead_part));
  EXPECT_TRUE(fs::exists(live_backup));
  EXPECT_TRUE(fs::exists(live_part));
  fs::remove_all(live_backup);
  fs::remove(live_part);

  // A backup's own work files are this user's alone.
  BackupTools watching = recorded();
  std::vector<std::string> modes;
  watching.tools.run = [&, inner = watching.tools.run](const platform::ChildCommand& c) {
    if (c.program.filename() == "bsdtar" && c.args.size() > 4) {
      struct stat st {};
      if (::stat((fs::path(c.args[4]) / "Quintavelor.fbk").c_str(), &st) == 0)
        modes.push_back(fmt::format("{:o}", st.st_mode & 0777));
    }
    return inner(c);
  };
  ASSERT_TRUE(create_backup_file(backups, "modos.zip", watching));
  EXPECT_EQ(modes, std::vector<std::string>{"600"});
}

// A restore that another user of the machine runs: that process cannot be
// signalled from this user's start-up, and is running all the same, so the
// start leaves its journal and its files to it. As root the restore is this
// test's process and the start runs as "nobody"; as anyone else the restore
// is pid 1's.
TEST(RestoreJournalOfAnotherUser, AStartLeavesTheSwapOfARunningRestoreAlone) {
  // In /tmp itself: "nobody" must reach the folder whatever TMPDIR says.
  std::string pattern = "/tmp/qv-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0777);
  const fs::path live = dir / "Quintavelor.FDB";
  const fs::path fresh = live.string() + ".restoring-1-abc";
  const fs::path kept = live.string() + ".before-restore-abc";
  test::TempDataDirs::write(live, "vivo");
  test::TempDataDirs::write(fresh, "restaurado");
  const bool root = ::geteuid() == 0;
  ASSERT_TRUE(write_restore_journal(
      {.live = live, .kept = kept, .fresh = fresh, .pid = root ? ::getpid() : 1, .step = std::string(kStepShut)}));
  for (const auto& f : {live, fresh, restore_journal_path(live)}) ::chmod(f.c_str(), 0666);
  const std::string journal = test::TempDataDirs::read(restore_journal_path(live));

  // 0: left alone; 1: settled by the start.
  auto start = [&]() -> int {
    ::setenv("QUINTAVELOR_DB_FILE", live.c_str(), 1);
    const auto done = settle_interrupted_restore();
    return !done && fs::exists(fresh) && test::TempDataDirs::read(restore_journal_path(live)) == journal ? 0 : 1;
  };
  int outcome = 1;
  if (root) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(start());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
    if (outcome == 2) {
      fs::remove_all(dir);
      GTEST_SKIP() << "this root cannot become another user";
    }
  } else {
    outcome = start();
    ::unsetenv("QUINTAVELOR_DB_FILE");
  }
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(test::TempDataDirs::read(restore_journal_path(live)), journal);
  fs::remove_all(dir);
}

// The machine lost power in the middle of a swap: the live name is empty,
// and after the restart the journal's pid belongs to some other process (here
// the test's parent, alive). The start still puts the restored file in place:
// provisioning must never find the live name empty and make a new database
// there. The journal of this boot with the same pid is left alone.
TEST(RestoreJournalOfAnEarlierBoot, AStartPutsTheRestoredFileInPlaceThoughThePidIsTakenNow) {
  std::string pattern = (fs::temp_directory_path() / "qv-journal-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path live = dir / "Quintavelor.FDB";
  const fs::path fresh = live.string() + ".restoring-1-abc";
  const fs::path kept = live.string() + ".before-restore-abc";
  test::TempDataDirs::write(kept, "anterior");
  test::TempDataDirs::write(fresh, "restaurado");
  ASSERT_FALSE(current_boot_id().empty());
  ::setenv("QUINTAVELOR_DB_FILE", live.c_str(), 1);
  const RestoreJournal journal{.live = live, .kept = kept, .fresh = fresh, .pid = ::getppid(),
                               .step = std::string(kStepActivate), .boot = current_boot_id()};

  ASSERT_TRUE(write_restore_journal(journal));
  EXPECT_EQ(settle_interrupted_restore(), std::nullopt);
  EXPECT_FALSE(fs::exists(live));

  RestoreJournal earlier = journal;
  earlier.boot = "00000000-0000-0000-0000-000000000000";
  ASSERT_TRUE(write_restore_journal(earlier));
  const auto done = settle_interrupted_restore();
  ::unsetenv("QUINTAVELOR_DB_FILE");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->starts_with("Restauração interrompida concluída")) << *done;
  EXPECT_EQ(test::TempDataDirs::read(live), "restaurado");
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(dir);
}

// A backup made before the agenda of the service orders existed: its table
// and its column on ORDENS_SERVICO missing, the schema at version 31. The
// restore clears the steps' flags of this process (which ran on the newer
// database), so the upgrade after it makes them again.
TEST(RestoreOlder, AnOlderBackupGetsItsLaterTablesAndColumnsThroughTheMigrations) {
  test::OwnerSetup env;
  env.dirs.set("TMPDIR", (env.dirs.root() / "tmp").string());
  fs::create_directories(env.dirs.root() / "tmp");
  env.dirs.set("QUINTAVELOR_CRONTAB", test::write_recording_crontab(env.dirs.root() / "cron").string());
  app::register_module_schema_functions();
  const db::DbPool owner = env.admin_pool();
  ASSERT_TRUE(test::migrate_with_registered_steps(owner));
  auto& a = env.db.admin();
  for (const char* sql : {"DROP INDEX IX_OS_ID_AGENDAMENTO", "ALTER TABLE ORDENS_SERVICO DROP ID_AGENDAMENTO",
                          "DROP TABLE OS_AGENDA", "UPDATE SCHEMA_INFO SET VERSAO = 31"}) {
    auto r = a.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  const db::DbPool pool = env.app_pool();
  const json made = test::channel_ok(pool, "backup-unificado", {{"user", kAdmin}});
  ASSERT_EQ(made["success"], true) << made.dump();

  // The live database upgraded again in this process: every flag is set.
  ASSERT_TRUE(test::migrate_with_registered_steps(owner));
  ASSERT_EQ(db::table_exists(owner, "OS_AGENDA"), true);

  const json restored = test::channel_ok(pool, "restore-unificado", {{"filePath", made["filePath"]}, {"user", kAdmin}});
  EXPECT_EQ(restored["success"], true) << restored.dump();
  env.db.reattach_admin();
  auto c = env.db.connect();
  EXPECT_EQ(test::query_json(*c, "SELECT VERSAO FROM SCHEMA_INFO").at(0)["VERSAO"], 35);
  EXPECT_EQ(test::query_json(*c, "SELECT COUNT(*) AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'OS_AGENDA'").at(0)["N"], 1);
  EXPECT_EQ(test::query_json(*c, "SELECT COUNT(*) AS N FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'ORDENS_SERVICO' "
                                 "AND RDB$FIELD_NAME = 'ID_AGENDAMENTO'").at(0)["N"], 1);
  // The previous file kept beside the live one goes with the test.
  const fs::path live = env.db.path();
  std::error_code ec;
  for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(live.filename().string() + ".")) fs::remove(it->path(), ec);
}

}  // namespace
}  // namespace qv::upkeep

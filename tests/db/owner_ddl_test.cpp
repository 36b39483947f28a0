#include "db/owner_ddl.hpp"

#include <gtest/gtest.h>

#include "db/catalogue_snapshot.hpp"
#include "db/install_config.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {
namespace {

using namespace std::chrono_literals;
using test::OwnerSetup;
using test::ToolRun;
using Sql = std::vector<std::string>;

TEST(BuildIsqlScript, EachStatementCommittedAloneBlanksSkipped) {
  struct Case {
    const char* what;
    std::vector<std::string> statements;
    std::string script;
  };
  const Case cases[] = {
      {"nada", {}, "SET BAIL ON;\nQUIT;\n"},
      {"ponto e vírgula duplo e instrução em branco",
       {"CREATE TABLE A (X INT);;", "  "},
       "SET BAIL ON;\nCREATE TABLE A (X INT);\nCOMMIT;\nQUIT;\n"},
      {"espaço antes do ponto e vírgula fica",
       {"  SELECT 1 FROM RDB$DATABASE ;  \n"},
       "SET BAIL ON;\nSELECT 1 FROM RDB$DATABASE ;\nCOMMIT;\nQUIT;\n"},
      {"só pontos e vírgulas", {";;;", "\t;"}, "SET BAIL ON;\nQUIT;\n"},
      {"ordem mantida",
       {"CREATE TABLE A (X INT)", "CREATE INDEX IX_A ON A (X);"},
       "SET BAIL ON;\nCREATE TABLE A (X INT);\nCOMMIT;\nCREATE INDEX IX_A ON A (X);\nCOMMIT;\nQUIT;\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_isql_script(c.statements), c.script) << c.what;
}

TEST(FirebirdNameCheck, OnlyPlainUpperCaseNamesPass) {
  struct Case {
    std::string stored;
    std::optional<std::string> checked;
  };
  const Case cases[] = {
      {" qvlapp_0a1b2c3d4e5f6a7b ", "QVLAPP_0A1B2C3D4E5F6A7B"},
      {"RDB$ADMIN", "RDB$ADMIN"},
      {std::string(31, 'A'), std::string(31, 'A')},
      {std::string(32, 'A'), std::nullopt},
      {"QVT-APP", std::nullopt},
      {"QVT APP", std::nullopt},
      {"   ", std::nullopt},
      {"USUÁRIO", std::nullopt},
      {"X'; DROP USER SYSDBA; --", std::nullopt},
      {"\"QUOTED\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_firebird_name(c.stored), c.checked) << "'" << c.stored << "'";
}

class OwnerDdlTest : public ::testing::Test {
 protected:
  OwnerSetup env;
  ToolEnv tools = env.tools.env();

  bool app_can_read(const std::string& table) {
    auto pool = env.app_pool();
    auto r = with_connection(pool, [&](Connection& c) { return c.query("SELECT COUNT(*) FROM " + table); });
    return r.has_value();
  }
};

TEST_F(OwnerDdlTest, NothingToRunStartsNoProcessAlsoOnATerminal) {
  for (bool terminal : {false, true}) {
    if (terminal) env.become_terminal();
    EXPECT_TRUE(run_ddl_as_owner({}, tools));
    EXPECT_TRUE(run_isql_script(" \n\t ", tools));
  }
  EXPECT_TRUE(env.tools.runs().empty());
}

TEST_F(OwnerDdlTest, ATerminalRefusesEveryChangeAndSkipsTheHelpers) {
  env.become_terminal();
  const std::vector<std::string> blank = {"  "};
  const std::vector<std::string> create = {"CREATE TABLE QVT_NUNCA (ID INTEGER)"};
  for (const auto* statements : {&blank, &create}) {
    auto r = run_ddl_as_owner(*statements, tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "A atualização do esquema do banco deve ser executada no computador Servidor. Abra o Quintavelor no "
              "Servidor para atualizar o banco de dados.");
  }
  EXPECT_TRUE(grant_app_permissions(tools));
  EXPECT_TRUE(ensure_backup_user(std::nullopt, tools));
  EXPECT_TRUE(env.tools.runs().empty());
}

TEST_F(OwnerDdlTest, ScriptRunsAsTheBackupUserAndTheApplicationUserMayUseWhatItMade) {
  const std::vector<std::string> ddl = {"CREATE TABLE QVT_NOVA (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(20))",
                                        "CREATE SEQUENCE QVT_GEN_NOVA"};
  EXPECT_FALSE(app_can_read("QVT_NOVA"));
  ASSERT_TRUE(run_ddl_as_owner(ddl, tools));

  auto runs = env.tools.runs();
  ASSERT_GE(runs.size(), 2u);
  const ToolRun& script = runs[0];
  EXPECT_EQ(script.program, "isql-fb");
  EXPECT_TRUE(script.has_args("-role", "RDB$ADMIN"));
  EXPECT_EQ(script.args.back(), owner_connection_string(env.db.path()));
  EXPECT_EQ(script.env_or("ISC_USER"), env.backup.user);
  EXPECT_EQ(script.stdin_text, build_isql_script(ddl));
  // The password travels in the environment only.
  for (const auto& a : script.args) EXPECT_EQ(a.find(env.backup.password), std::string::npos);
  EXPECT_EQ(env.table_owner("QVT_NOVA"), env.backup.user);

  // One grant run, as the backup user, and the new table and sequence are usable at once.
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1].stdin_text.find("TO USER " + env.app.user + "';"), std::string::npos);
  EXPECT_EQ(runs[1].env_or("ISC_USER"), env.backup.user);
  auto pool = env.app_pool();
  auto r = with_connection(pool, [](Connection& c) -> ClientResult<int64_t> {
    if (auto e = c.exec("INSERT INTO QVT_NOVA (ID, NOME) VALUES (NEXT VALUE FOR QVT_GEN_NOVA, 'ok')"); !e)
      return std::unexpected(e.error());
    auto rows = c.query("SELECT COUNT(*) FROM QVT_NOVA");
    if (!rows) return std::unexpected(rows.error());
    return std::get<int64_t>(rows->at(0).at(0).value);
  });
  ASSERT_TRUE(r) << db_error_message(r.error());
  EXPECT_EQ(*r, 1);
}

TEST_F(OwnerDdlTest, OnlyWhatTheApplicationUserLacksIsGranted) {
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_PRIMEIRA (ID INTEGER)", "CREATE SEQUENCE QVT_GEN_PRIMEIRA"}, tools));
  ASSERT_TRUE(app_can_read("QVT_PRIMEIRA"));

  // Everything held: no isql, also when the catalogue must be read again.
  env.tools.clear();
  EXPECT_TRUE(grant_app_permissions(tools));
  note_schema_change();
  EXPECT_TRUE(grant_app_permissions(tools));
  EXPECT_TRUE(env.tools.runs().empty());

  // A new table: the script, then one grant that names the new table alone.
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_SEGUNDA (ID INTEGER)"}, tools));
  auto runs = env.tools.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1].stdin_text.find("GRANT ALL ON \"QVT_SEGUNDA\" TO USER " + env.app.user + "';"),
            std::string::npos)
      << runs[1].stdin_text;
  EXPECT_EQ(runs[1].stdin_text.find("QVT_PRIMEIRA"), std::string::npos) << runs[1].stdin_text;
  EXPECT_TRUE(app_can_read("QVT_SEGUNDA"));
}

TEST_F(OwnerDdlTest, TheRightsCheckReadsTheCatalogueOnceForTheApplicationPoolThatFollows) {
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_LIDA (ID INTEGER)"}, tools));
  auto answered_without_reading = [](const DbPool& pool, const char* table) {
    const uint64_t before = statements_run();
    EXPECT_TRUE(*table_exists(pool, table)) << table;
    return statements_run() == before;
  };
  // As a start does it: the rights check, then the application user's pool.
  note_schema_change();
  ASSERT_TRUE(grant_app_permissions(tools));
  EXPECT_TRUE(answered_without_reading(env.app_pool(), "QVT_LIDA"));
  // Handed out once, and only to the user it was read as.
  EXPECT_FALSE(answered_without_reading(env.app_pool(), "QVT_LIDA"));
  note_schema_change();
  ASSERT_TRUE(grant_app_permissions(tools));
  EXPECT_FALSE(answered_without_reading(env.admin_pool(), "QVT_LIDA"));
  // Nor after the catalogue was declared unknown (a restore), nor after a change.
  note_schema_change();
  ASSERT_TRUE(grant_app_permissions(tools));
  auto app = env.app_pool();
  forget_catalogue_snapshot(app);
  EXPECT_FALSE(answered_without_reading(app, "QVT_LIDA"));
  note_schema_change();
  ASSERT_TRUE(grant_app_permissions(tools));
  env.db.exec("CREATE TABLE QVT_DEPOIS (ID INTEGER)");
  EXPECT_FALSE(answered_without_reading(env.app_pool(), "QVT_DEPOIS"));
}

TEST_F(OwnerDdlTest, AFailingStatementStopsTheScriptAndBothFailuresAreReported) {
  const std::vector<std::string> ddl = {"CREATE TABLE QVT_ANTES (ID INTEGER)",
                                        "CREATE TABLE QVT_RUIM (ID TIPO_QUE_NAO_EXISTE)",
                                        "CREATE TABLE QVT_DEPOIS (ID INTEGER)"};
  auto r = run_ddl_as_owner(ddl, tools);
  ASSERT_FALSE(r);
  const std::string first_prefix = "isql falhou ao aplicar migração DDL: ";
  const std::string joint = "; fallback SYSDBA também falhou: isql falhou ao aplicar migração DDL: ";
  ASSERT_TRUE(r.error().starts_with(first_prefix)) << r.error();
  auto at = r.error().find(joint);
  ASSERT_NE(at, std::string::npos) << r.error();
  // First as the backup user: the unknown type. Then SYSDBA repeats the whole
  // script and meets the table that the first run had committed.
  EXPECT_NE(r.error().substr(0, at).find("TIPO_QUE_NAO_EXISTE"), std::string::npos) << r.error();
  EXPECT_NE(r.error().substr(at).find("QVT_ANTES"), std::string::npos) << r.error();

  auto runs = env.tools.runs();
  ASSERT_EQ(runs.size(), 2u);  // no grants after a failed script
  EXPECT_EQ(runs[1].env_or("ISC_USER"), "SYSDBA");
  EXPECT_FALSE(runs[1].has_arg("-role"));
  EXPECT_EQ(env.table_owner("QVT_ANTES"), env.backup.user);
  EXPECT_EQ(env.table_owner("QVT_DEPOIS"), "");
}

TEST_F(OwnerDdlTest, BrokenBackupCredentialsFallBackToSysdbaAndTheGrantsStillArrive) {
  // A stored password the server does not know: the first attempt fails to log in.
  env.save_backup({env.backup.user, "senha-que-o-servidor-nao-conhece", std::string("RDB$ADMIN")});
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_PELO_ADMIN (ID INTEGER)"}, tools));
  EXPECT_EQ(env.table_owner("QVT_PELO_ADMIN"), "SYSDBA");

  auto runs = env.tools.runs();
  ASSERT_GE(runs.size(), 4u);
  EXPECT_FALSE(runs[0].succeeded);
  EXPECT_EQ(runs[1].env_or("ISC_USER"), "SYSDBA");
  EXPECT_TRUE(runs[1].succeeded);
  // The grant as the backup user fails too; ensure_backup_user puts the
  // stored password back on the server, and the second grant goes through.
  EXPECT_FALSE(runs[2].succeeded);
  EXPECT_NE(runs[3].stdin_text.find("CREATE OR ALTER USER " + env.backup.user), std::string::npos);
  EXPECT_TRUE(app_can_read("QVT_PELO_ADMIN"));
}

// Another program made the first object while this one waited: that
// statement counts as done and the rest of the script still runs, once.
TEST_F(OwnerDdlTest, AnObjectMadeMeanwhileCountsAsDoneAndTheRestRuns) {
  env.db.exec("CREATE TABLE QVT_OUTRO (ID INTEGER)");
  const std::vector<std::string> ddl = {"CREATE TABLE QVT_OUTRO (ID INTEGER)", "ALTER TABLE QVT_OUTRO ADD NOME VARCHAR(10)",
                                        "CREATE INDEX IDX_QVT_OUTRO ON QVT_OUTRO (NOME)"};
  auto r = run_ddl_as_owner(ddl, tools);
  ASSERT_TRUE(r) << r.error();
  auto cols = env.db.admin().query(
      "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = 'QVT_OUTRO' AND "
      "TRIM(RDB$FIELD_NAME) = 'NOME'");
  ASSERT_TRUE(cols);
  EXPECT_EQ(std::get<int64_t>(cols->front().front().value), 1);
  // Run again whole: every object is there, and that is success too.
  auto again = run_ddl_as_owner(ddl, tools);
  EXPECT_TRUE(again) << again.error();
  // Data statements never run twice: a script with one fails as it did.
  const std::vector<std::string> with_data = {"CREATE TABLE QVT_OUTRO (ID INTEGER)",
                                              "INSERT INTO QVT_OUTRO (ID) VALUES (1)"};
  EXPECT_FALSE(run_ddl_as_owner(with_data, tools));
  auto rows = env.db.admin().query("SELECT COUNT(*) FROM QVT_OUTRO");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<int64_t>(rows->front().front().value), 0);
}

TEST_F(OwnerDdlTest, MissingBackupCredentialsAreTheFirstFailureText) {
  std::filesystem::remove(env.dirs.machine_dir() / "firebird-backup.json");
  std::filesystem::remove(env.dirs.user_dir() / "firebird-backup.json");
  auto load = load_db_credentials(CredentialKind::Backup);
  ASSERT_FALSE(load);

  // The script still runs, as SYSDBA.
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_SEM_BACKUP (ID INTEGER)"}, tools));
  EXPECT_EQ(env.table_owner("QVT_SEM_BACKUP"), "SYSDBA");
  EXPECT_EQ(env.tools.runs().at(0).env_or("ISC_USER"), "SYSDBA");

  // A table already there counts as made; a statement that cannot run fails.
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_SEM_BACKUP (ID INTEGER)"}, tools));
  auto r = run_ddl_as_owner(Sql{"CREATE TABLE QVT_SEM_TIPO (ID TIPO_QUE_NAO_EXISTE)"}, tools);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with(load.error() + "; fallback SYSDBA também falhou: isql falhou ao aplicar migração DDL: "))
      << r.error();
}

TEST_F(OwnerDdlTest, BlankBackupRoleMeansRdbAdminAndIsStoredOnceTheUserIsEnsured) {
  env.save_backup({env.backup.user, env.backup.password, std::string("   ")});
  ASSERT_FALSE(load_db_credentials(CredentialKind::Backup)->role);
  ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_PAPEL (ID INTEGER)"}, tools));
  EXPECT_TRUE(env.tools.runs().at(0).has_args("-role", "RDB$ADMIN"));
  EXPECT_EQ(env.table_owner("QVT_PAPEL"), env.backup.user);

  ASSERT_TRUE(ensure_backup_user(std::nullopt, tools));
  EXPECT_EQ(load_db_credentials(CredentialKind::Backup)->role, "RDB$ADMIN");
  auto stored = read_protected_json_file(env.dirs.machine_dir() / "firebird-backup.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["role"], "RDB$ADMIN");
  EXPECT_EQ((*stored)["password"], env.backup.password);
}

TEST_F(OwnerDdlTest, AnApplicationUserWithABadNameGetsNoGrantButTheScriptSucceeds) {
  const std::string bad_names[] = {"QVT-APP", "QVT APP"};
  for (size_t i = 0; i < std::size(bad_names); ++i) {
    const std::string& bad = bad_names[i];
    env.tools.clear();
    env.save_app({bad, env.app.password, std::nullopt});
    auto g = grant_app_permissions(tools);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "Nome do usuário da aplicação Firebird inválido para GRANT.");
    EXPECT_TRUE(env.tools.runs().empty());

    ASSERT_TRUE(run_ddl_as_owner(Sql{"CREATE TABLE QVT_NOME_" + std::to_string(i) + " (ID INTEGER)"}, tools));
    // The script and ensure_backup_user ran; no grant script, not even the silent one as SYSDBA.
    auto runs = env.tools.runs();
    ASSERT_GE(runs.size(), 2u) << bad;  // ensure_backup_user may run again after a conflict
    for (const auto& r : runs) EXPECT_EQ(r.stdin_text.find("EXECUTE BLOCK"), std::string::npos) << bad;
  }
}

TEST_F(OwnerDdlTest, WithoutIsqlEachOperationSaysWhatItCouldNotDo) {
  env.tools.hidden = {"isql-fb"};
  struct Case {
    TextResult<> got;
    const char* message;
  };
  const Case cases[] = {
      {run_ddl_as_owner(Sql{"CREATE TABLE QVT_X (ID INTEGER)"}, tools),
       "Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados."},
      {grant_app_permissions(tools), "Utilitário isql-fb não encontrado para aplicar permissões."},
      {ensure_backup_user(std::nullopt, tools),
       "Utilitário isql-fb não encontrado para configurar role RDB$ADMIN do usuário de backup."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error(), c.message);
  }
  EXPECT_TRUE(env.tools.runs().empty());
}

// An upgrade's owner session: every step on one attachment of the backup
// user, no isql at all, with the script's outcome: objects made meanwhile
// count as done, a failure stops the run and keeps what ran before it, and
// the application user may use everything made.
TEST_F(OwnerDdlTest, AnOwnerSessionRunsTheStepsOnOneAttachmentWithTheScriptsOutcome) {
  env.db.exec("CREATE TABLE QVT_S_OUTRO (ID INTEGER)");
  const uint64_t tool_runs = firebird_tool_runs();
  {
    OwnerSession session;
    auto made = run_ddl_as_owner(Sql{"CREATE TABLE QVT_S_NOVA (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(20))",
                                     "CREATE SEQUENCE QVT_S_GEN", "CREATE INDEX IDX_QVT_S_NOVA ON QVT_S_NOVA (NOME)"});
    ASSERT_TRUE(made) << made.error();
    auto meanwhile = run_ddl_as_owner(Sql{"CREATE TABLE QVT_S_OUTRO (ID INTEGER)",
                                          "ALTER TABLE QVT_S_OUTRO ADD NOME VARCHAR(10)",
                                          "INSERT INTO QVT_S_OUTRO (ID, NOME) VALUES (1, 'uma vez')"});
    ASSERT_TRUE(meanwhile) << meanwhile.error();
    auto failed = run_ddl_as_owner(Sql{"CREATE TABLE QVT_S_ANTES (ID INTEGER)", "INSERT INTO QVT_S_NADA (ID) VALUES (1)",
                                       "CREATE TABLE QVT_S_DEPOIS (ID INTEGER)"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Falha ao aplicar migração DDL como proprietário do banco: ")) << failed.error();
    // A scripted step in the plain form runs there too; one of isql's own commands still goes to isql.
    auto script = run_isql_script(
        "SET BAIL ON;\nCREATE TABLE QVT_S_SCRIPT (\n  ID INTEGER,\n  NOTA VARCHAR(20) DEFAULT 'a;\n b'\n);\nCOMMIT;\n"
        "QUIT;\n");
    ASSERT_TRUE(script) << script.error();
    EXPECT_TRUE(grant_app_permissions());
    EXPECT_EQ(firebird_tool_runs(), tool_runs);
    ASSERT_TRUE(run_isql_script("SET BAIL ON;\nSET TERM ^ ;\nEXECUTE BLOCK AS BEGIN END^\nSET TERM ; ^\nQUIT;\n"));
    EXPECT_GT(firebird_tool_runs(), tool_runs);
  }
  EXPECT_EQ(env.table_owner("QVT_S_NOVA"), env.backup.user);
  auto note = env.db.admin().query(
      "SELECT CAST(f.RDB$DEFAULT_SOURCE AS VARCHAR(40)) FROM RDB$RELATION_FIELDS f WHERE f.RDB$RELATION_NAME = "
      "'QVT_S_SCRIPT' AND f.RDB$FIELD_NAME = 'NOTA'");
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<std::string>(note->at(0).at(0).value), "DEFAULT 'a;\n b'");

  auto pool = env.app_pool();
  auto r = with_connection(pool, [](Connection& c) -> ClientResult<std::vector<ResultRow>> {
    if (auto e = c.exec("INSERT INTO QVT_S_NOVA (ID, NOME) VALUES (NEXT VALUE FOR QVT_S_GEN, 'ok')"); !e)
      return std::unexpected(e.error());
    return c.query(
        "SELECT (SELECT COUNT(*) FROM QVT_S_NOVA), (SELECT COUNT(*) FROM QVT_S_OUTRO WHERE NOME = 'uma vez'), "
        "(SELECT COUNT(*) FROM QVT_S_ANTES), (SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = "
        "'QVT_S_DEPOIS') FROM RDB$DATABASE");
  });
  ASSERT_TRUE(r) << db_error_message(r.error());
  const auto& row = r->at(0);
  EXPECT_EQ(std::get<int64_t>(row.at(0).value), 1);
  EXPECT_EQ(std::get<int64_t>(row.at(1).value), 1);
  EXPECT_EQ(std::get<int64_t>(row.at(2).value), 0);
  EXPECT_EQ(std::get<int64_t>(row.at(3).value), 0);
}

TEST_F(OwnerDdlTest, AStatementBlockedByALockIsEndedByTheTimeLimit) {
  env.db.exec("CREATE TABLE QVT_TRAVA (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER)");
  env.db.exec("INSERT INTO QVT_TRAVA (ID, N) VALUES (1, 0)");
  auto holder = env.db.connect();
  auto tx = holder->begin(STANDARD_TX_OPTIONS);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("UPDATE QVT_TRAVA SET N = 1 WHERE ID = 1"));

  auto short_tools = env.tools.env(1500ms);
  auto r = run_ddl_as_owner(Sql{"UPDATE QVT_TRAVA SET N = 2 WHERE ID = 1"}, short_tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "isql falhou ao aplicar migração DDL: tempo esgotado; o processo foi encerrado; fallback SYSDBA também "
            "falhou: isql falhou ao aplicar migração DDL: tempo esgotado; o processo foi encerrado");
  for (const auto& run : env.tools.runs()) EXPECT_TRUE(run.timed_out);
  ASSERT_TRUE(tx->rollback());
}

}  // namespace
}  // namespace qv::db

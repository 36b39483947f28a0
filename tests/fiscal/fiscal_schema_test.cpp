// The fiscal tables' step on real databases: a fresh one, older ones that
// lack later columns, a terminal and a server whose owner run is out of reach,
// and the real owner run through isql.
#include "fiscal/fiscal_schema.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "db/connection.hpp"
#include "db/install_config.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

// Fixture for the tests that share one setup: each gets its own database, a pool on it and a
// `tools` value that puts the owner's run out of reach, so whatever `ensure_fiscal_schema` changes
// here goes through the direct fallback on the pool. GoogleTest builds a new fixture object per
// test, so nothing carries over.
class FiscalSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::build_pool(tdb.config(3));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }
  // Runs on a connection of its own, not one from `pool`. A failing `ASSERT_TRUE` leaves only this
  // helper: the failure is recorded, but the calling test goes on to its next line.
  void exec(const std::string& sql) {
    auto r = tdb.connect()->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  bool table(std::string_view name) { return *db::table_exists(pool, name); }
  std::string text(const std::string& sql) { return test::query_text(pool, sql); }
  // Reads the default as Firebird stores it, with the word DEFAULT in front. The column's own
  // default wins over the one of its domain, and a column with neither is expected to give an
  // empty text. The names are trimmed because the system tables pad them with blanks.
  std::string default_of(const char* table, const char* column) {
    return test::query_text(pool,
                            "SELECT CAST(COALESCE(rf.RDB$DEFAULT_SOURCE, f.RDB$DEFAULT_SOURCE) AS VARCHAR(200)) FROM "
                            "RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE "
                            "TRIM(rf.RDB$RELATION_NAME) = ? AND TRIM(rf.RDB$FIELD_NAME) = ?",
                            {std::string(table), std::string(column)});
  }
  void become_terminal() { ASSERT_TRUE(db::save_install_config({.install_role = "terminal"})); }
  // Every fiscal table, with every column, index and the seed row.
  void make_everything() {
    // A local flag, so that `ready` stays unset and a later call with it really examines the
    // database.
    db::SchemaOnce once;
    auto r = ensure_fiscal_schema(pool, once, tools);
    ASSERT_TRUE(r) << r.error();
  }

  // Members are destroyed in reverse order, so the pool goes before the database it connects to,
  // and the directories go last.
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  db::DbPool pool;
  db::ToolEnv tools = test::owner_out_of_reach();
  db::SchemaOnce ready;
};

TEST_F(FiscalSchema, AFreshDatabaseGetsEveryTableIndexAndTheSeedRow) {
  // Planning only reads: the same 28 statements are still to be run by the call to
  // `ensure_fiscal_schema` below.
  auto planned = missing_fiscal_schema_statements(pool);
  ASSERT_TRUE(planned) << planned.error();
  // Twelve tables, thirteen indexes, the seed row and MDE_ULTIMO_NSU with its value in that row.
  ASSERT_EQ(planned->size(), 28u);
  // Order matters as much as content: the seed row needs its table, so the two lead the plan.
  EXPECT_EQ((*planned)[0], create_empresa_fiscal_statement());
  EXPECT_EQ((*planned)[1], kSeedEmpresaFiscal);
  // Counting from zero: 0 is EMPRESA_FISCAL, 1 the seed, 2 DOCUMENTOS_FISCAIS, 3 to 9 its indexes,
  // hence 10 here. The fill has to follow the new column and needs the row seeded at 1.
  EXPECT_EQ((*planned)[10], kAddMdeUltimoNsu);  // after DOCUMENTOS_FISCAIS and its seven indexes
  EXPECT_EQ((*planned)[11], kFillMdeUltimoNsu);

  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  EXPECT_TRUE(ready.done());
  for (auto t : kFiscalTables) EXPECT_TRUE(table(t)) << t;
  for (auto ix : kFiscalIndexes) EXPECT_TRUE(*db::index_exists(pool, ix)) << ix;
  // An empty plan after the run shows that the planner recognises everything the run has made;
  // otherwise each new check would try to make it again.
  EXPECT_TRUE(missing_fiscal_schema_statements(pool)->empty());

  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM EMPRESA_FISCAL"), "1");
  // The six ones are the three series and three next numbers, each starting at 1. A single NULL
  // would turn the whole concatenation into NULL, so this also proves that the other columns are
  // filled; only the NSU is guarded by COALESCE.
  EXPECT_EQ(text("SELECT REGIME_TRIBUTARIO || '|' || AMBIENTE || '|' || SERIE_NFE || NUMERO_NFE || SERIE_NFCE || "
                 "NUMERO_NFCE || SERIE_NFSE || NUMERO_NFSE || '|' || CERTIFICADO_TIPO || '|' || COALESCE(MDE_ULTIMO_NSU, 'nulo') "
                 "FROM EMPRESA_FISCAL WHERE ID = 1"),
            "SIMPLES_NACIONAL|HOMOLOGACAO|111111|A1|000000000000000");
  // Row 1 is the only row there can be.
  auto second = tdb.connect()->exec("INSERT INTO EMPRESA_FISCAL (ID) VALUES (2)");
  EXPECT_FALSE(second);
  // Firebird's own defaults, as written.
  EXPECT_EQ(default_of("FISCAL_CFOP", "VERSAO_TABELA"), "DEFAULT 'IT2023.002-v2.10'");
  EXPECT_EQ(default_of("EMPRESA_FISCAL", "NFSE_ALIQUOTA_ISS"), "DEFAULT 2.0");
  // SEQUENCIA and DATA_EVENTO are left out so that their defaults must supply them. The date
  // changes from run to run, so it is only checked for not being NULL.
  exec("INSERT INTO FISCAL_EVENTOS (CHAVE_ACESSO, TIPO_EVENTO, STATUS) VALUES ('1', '110111', 'OK')");
  EXPECT_EQ(text("SELECT SEQUENCIA || '|' || IIF(DATA_EVENTO IS NULL, 'nulo', 'data') FROM FISCAL_EVENTOS"),
            "1|data");
}

// An expected statement ending in "..." stands for any statement it begins.
bool same_statements(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  // Must come first: the loop below indexes `expected` by positions of `got`. The comparison is by
  // position, so a right set of statements in the wrong order fails too.
  if (got.size() != expected.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& e = expected[i];
    // The three dots are cut off and the rest must be a prefix; without them the texts must be
    // equal to the last character.
    if (e.ends_with("...") ? !got[i].starts_with(e.substr(0, e.size() - 3)) : got[i] != e) return false;
  }
  return true;
}

// Each case builds the current schema, strips it down with `make_old`, then checks the plan, runs
// it, and checks that nothing is left to plan and that the company row has kept its data.
TEST(FiscalSchemaUpgrade, OlderDatabasesGainExactlyWhatTheyLack) {
  // `make_old` is run in order on a complete database; `expected` is the exact plan, in order,
  // that must repair it.
  struct Case {
    const char* name;
    std::vector<std::string> make_old;
    std::vector<std::string> expected;
  };
  std::vector<std::string> drop_upgrade, add_upgrade;
  for (auto c : kEmpresaFiscalUpgradeColumns) drop_upgrade.push_back(fmt::format("ALTER TABLE EMPRESA_FISCAL DROP {}", c));
  // Dropped separately because it is not among the upgrade columns: it has its own pair of
  // statements, one adding the column and one filling it.
  drop_upgrade.push_back("ALTER TABLE EMPRESA_FISCAL DROP MDE_ULTIMO_NSU");
  // The outer loop fixes the order of the expected statements to that of the upgrade list; the
  // inner one only looks up each column's definition.
  for (auto name : kEmpresaFiscalUpgradeColumns)
    for (const auto& c : kEmpresaFiscalColumns)
      if (c.name == name) add_upgrade.push_back("ALTER TABLE EMPRESA_FISCAL ADD " + fiscal_column_definition(c));
  add_upgrade.emplace_back(kAddMdeUltimoNsu);
  add_upgrade.emplace_back(kFillMdeUltimoNsu);

  // The first case takes its definitions from the program's own constants, so it checks selection
  // and order. The others are spelled out, so a changed type or index definition shows up here.
  // Unlike the CSTAT index, the sale, service-order and newest-first indexes are expected back
  // even though their columns were there all along.
  const Case cases[] = {
      {"EMPRESA_FISCAL before the NFS-e, MEI, RFB and A3 columns", drop_upgrade, add_upgrade},
      {"DOCUMENTOS_FISCAIS without CSTAT",
       {"DROP INDEX IX_DOC_FISCAL_CSTAT", "ALTER TABLE DOCUMENTOS_FISCAIS DROP CSTAT"},
       {"ALTER TABLE DOCUMENTOS_FISCAIS ADD CSTAT VARCHAR(16)",
        "CREATE INDEX IX_DOC_FISCAL_CSTAT ON DOCUMENTOS_FISCAIS(CSTAT)"}},
      // The index comes only with the column.
      {"DOCUMENTOS_FISCAIS with CSTAT but neither REJEICAO_CATEGORIA nor the CSTAT index",
       {"DROP INDEX IX_DOC_FISCAL_CSTAT", "ALTER TABLE DOCUMENTOS_FISCAIS DROP REJEICAO_CATEGORIA"},
       {"ALTER TABLE DOCUMENTOS_FISCAIS ADD REJEICAO_CATEGORIA VARCHAR(24)"}},
      {"DOCUMENTOS_FISCAIS before the contingency's first attempt and the sale index",
       {"DROP INDEX IX_DOC_FISCAL_VENDA", "ALTER TABLE DOCUMENTOS_FISCAIS DROP CHAVE_ACESSO_ORIGINAL",
        "ALTER TABLE DOCUMENTOS_FISCAIS DROP XML_ENVIO_ORIGINAL"},
       {"ALTER TABLE DOCUMENTOS_FISCAIS ADD CHAVE_ACESSO_ORIGINAL VARCHAR(44)",
        "ALTER TABLE DOCUMENTOS_FISCAIS ADD XML_ENVIO_ORIGINAL BLOB SUB_TYPE TEXT",
        "CREATE INDEX IX_DOC_FISCAL_VENDA ON DOCUMENTOS_FISCAIS(ORIGEM_VENDA_ID)"}},
      {"DOCUMENTOS_FISCAIS without the index that lists them newest first",
       {"DROP INDEX IX_DOC_FISCAL_ID_DESC"},
       {"CREATE DESCENDING INDEX IX_DOC_FISCAL_ID_DESC ON DOCUMENTOS_FISCAIS(ID)"}},
      {"DOCUMENTOS_FISCAIS without the service-order index",
       {"DROP INDEX IX_DOC_FISCAL_OS"},
       {"CREATE INDEX IX_DOC_FISCAL_OS ON DOCUMENTOS_FISCAIS(ORIGEM_OS_ID)"}},
      {"FISCAL_INUTILIZACOES without the index that lists the voidings newest first",
       {"DROP INDEX IX_FISCAL_INUT_ID_DESC"},
       {"CREATE DESCENDING INDEX IX_FISCAL_INUT_ID_DESC ON FISCAL_INUTILIZACOES(ID)"}},
      {"MDE_NOTAS_RECEBIDAS without the index that lists the received NF-e newest first",
       {"DROP INDEX IX_MDE_ID_DESC"},
       {"CREATE DESCENDING INDEX IX_MDE_ID_DESC ON MDE_NOTAS_RECEBIDAS(ID)"}},
      {"FISCAL_EVENTOS without CSTAT",
       {"ALTER TABLE FISCAL_EVENTOS DROP CSTAT"},
       {"ALTER TABLE FISCAL_EVENTOS ADD CSTAT VARCHAR(16)"}},
      {"an older FISCAL_GTIN_CACHE is left alone, a missing FISCAL_CFOP comes with its index",
       {"ALTER TABLE FISCAL_GTIN_CACHE DROP MARCA", "DROP TABLE FISCAL_CFOP"},
       {"CREATE TABLE FISCAL_CFOP (CODIGO VARCHAR(4) NOT NULL PRIMARY KEY, ...",
        "CREATE INDEX IX_FISCAL_CFOP_MOV ON FISCAL_CFOP(TIPO_MOV, ESCOPO)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestDatabase tdb;
    const db::ToolEnv tools = test::owner_out_of_reach();
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p);
    const db::DbPool& pool = *p;
    db::SchemaOnce fresh;
    ASSERT_TRUE(ensure_fiscal_schema(pool, fresh, tools));
    // Values that differ from the seed's defaults (HOMOLOGACAO and series 1), so a row that was
    // seeded again or rebuilt would be noticed.
    tdb.exec("UPDATE EMPRESA_FISCAL SET CNPJ = '12345678000195', AMBIENTE = 'PRODUCAO', SERIE_NFCE = 7");
    for (const auto& s : c.make_old) tdb.exec(s);
    const auto row = [&] {
      return test::query_text(pool, "SELECT CNPJ || '|' || AMBIENTE || '|' || SERIE_NFCE FROM EMPRESA_FISCAL");
    };
    // Checked before the upgrade as well, so that a later difference can only come from the
    // upgrade and not from `make_old`.
    ASSERT_EQ(row(), "12345678000195|PRODUCAO|7");

    auto planned = missing_fiscal_schema_statements(pool);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_TRUE(same_statements(*planned, c.expected)) << fmt::format("{}", fmt::join(*planned, "\n"));
    // A second flag is needed: `fresh` is already done, and a call with it would return without
    // looking at the database.
    db::SchemaOnce upgrade;
    auto r = ensure_fiscal_schema(pool, upgrade, tools);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(missing_fiscal_schema_statements(pool)->empty());
    EXPECT_EQ(row(), "12345678000195|PRODUCAO|7");
    EXPECT_EQ(test::query_text(pool, "SELECT COUNT(*) || '' FROM EMPRESA_FISCAL"), "1");
    // In the first case the column was dropped, so this value comes from the fill statement; in
    // the others it has simply survived.
    EXPECT_EQ(test::query_text(pool, "SELECT MDE_ULTIMO_NSU FROM EMPRESA_FISCAL"), "000000000000000");
    // Recognises the case by its script. The size test comes first because some scripts have a
    // single statement and thus no element 1.
    if (c.make_old.size() == 2 && c.make_old[1].ends_with("REJEICAO_CATEGORIA"))
      EXPECT_FALSE(*db::index_exists(pool, "IX_DOC_FISCAL_CSTAT"));
    if (c.make_old[0].ends_with("MARCA")) EXPECT_FALSE(*db::column_exists(pool, "FISCAL_GTIN_CACHE", "MARCA"));
  }
}

TEST_F(FiscalSchema, AddedEmpresaColumnsCarryTheirDefaults) {
  make_everything();
  // MDE_ULTIMO_NSU stays, so only the columns of the upgrade list are added again.
  for (auto c : kEmpresaFiscalUpgradeColumns) exec(fmt::format("ALTER TABLE EMPRESA_FISCAL DROP {}", c));
  exec("UPDATE EMPRESA_FISCAL SET CNPJ = '12345678000195'");
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  EXPECT_EQ(default_of("EMPRESA_FISCAL", "CERTIFICADO_TIPO"), "DEFAULT 'A1'");
  EXPECT_EQ(default_of("EMPRESA_FISCAL", "NFSE_LOCAL_INCIDENCIA"), "DEFAULT 'ESTABELECIMENTO_PRESTADOR'");
  EXPECT_EQ(default_of("EMPRESA_FISCAL", "MEI_FATURAMENTO_ANUAL"), "DEFAULT 0.0");
  // A column without a default must come back without one.
  EXPECT_EQ(default_of("EMPRESA_FISCAL", "RFB_API_DANFSE_URL"), "");
  EXPECT_EQ(text("SELECT CNPJ FROM EMPRESA_FISCAL WHERE ID = 1"), "12345678000195");
}

TEST_F(FiscalSchema, ASuccessIsRememberedUntilTheCheckIsReset) {
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  exec("DROP TABLE FISCAL_CAT_VERSAO");
  // Read after the DROP, so that any statement counted from here on would come from the second
  // call.
  const uint64_t before = db::statements_run();
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  EXPECT_EQ(db::statements_run(), before) << "a second call must not touch the database";
  EXPECT_FALSE(table("FISCAL_CAT_VERSAO"));
  // Only the reset makes the next call look again and find the dropped table missing.
  ready.reset();
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  EXPECT_TRUE(table("FISCAL_CAT_VERSAO"));
}

TEST_F(FiscalSchema, TwoCallersAtOnceMakeOneSetOfTables) {
  std::expected<void, std::string> a, b;
  // Both threads share the pool and the flag, but each writes only its own result. A second set of
  // statements would clash on tables that already exist or add to the row count checked below.
  std::thread other([&] { a = ensure_fiscal_schema(pool, ready, tools); });
  b = ensure_fiscal_schema(pool, ready, tools);
  // Joined before any ASSERT: leaving the test with a running thread would end the whole process,
  // and `a` may only be read once its writer has finished.
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM EMPRESA_FISCAL"), "1");
  EXPECT_TRUE(missing_fiscal_schema_statements(pool)->empty());
}

TEST_F(FiscalSchema, ATerminalRunsNothingAndIsRefusedWhenSomethingIsMissing) {
  make_everything();
  become_terminal();
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));  // owner_out_of_reach fails the test on any run

  exec("ALTER TABLE DOCUMENTOS_FISCAIS DROP REJEICAO_CATEGORIA");
  const auto catalogue = test::catalogue_snapshot(pool);
  // `ready` was set by the successful call above and would hide the missing column.
  db::SchemaOnce again;
  auto r = ensure_fiscal_schema(pool, again, tools);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  // A refusal is not remembered, so a later call checks again. The equal snapshots show that the
  // refused call left the catalogue as it was.
  EXPECT_FALSE(again.done());
  EXPECT_EQ(test::catalogue_snapshot(pool), catalogue);
}

TEST_F(FiscalSchema, AServerWhoseDirectRunFailsReportsBothAndKeepsWhatRan) {
  // An index of that name already elsewhere: the fourth index of DOCUMENTOS_FISCAIS fails.
  exec("CREATE TABLE OUTRA (CSTAT VARCHAR(16))");
  // Index names are unique across a Firebird database, not per table, so this one blocks the index
  // of the same name on DOCUMENTOS_FISCAIS.
  exec("CREATE INDEX IX_DOC_FISCAL_CSTAT ON OUTRA(CSTAT)");
  auto r = ensure_fiscal_schema(pool, ready, tools);
  ASSERT_FALSE(r);
  // The owner's failure comes first and the direct run's follows in parentheses. Only the start
  // and the closing parenthesis are compared, which leaves the Firebird code open.
  EXPECT_TRUE(r.error().starts_with(
      "Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados. (fallback direto também "
      "falhou: O banco de dados recusou a operação (código Firebird "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(")"));
  EXPECT_FALSE(ready.done());
  // Statements before the failing one stay in effect; those after it, such as FISCAL_EVENTOS and
  // the NSU column, were not run.
  EXPECT_TRUE(table("EMPRESA_FISCAL"));
  EXPECT_TRUE(*db::index_exists(pool, "IX_DOC_FISCAL_DATA"));
  EXPECT_FALSE(table("FISCAL_EVENTOS"));  // after the failed statement
  EXPECT_FALSE(*db::column_exists(pool, "EMPRESA_FISCAL", "MDE_ULTIMO_NSU"));

  // Once the clash is gone the next call completes from where it stopped.
  exec("DROP INDEX IX_DOC_FISCAL_CSTAT");
  // In the fresh plan the failed index stood at 6. The three indexes at 7 to 9 and the NSU pair at
  // 10 and 11 now move up to 0 to 4.
  auto planned = missing_fiscal_schema_statements(pool);
  ASSERT_TRUE(planned);
  // The sale, newest-first and service-order indexes came after the failed one.
  EXPECT_EQ(planned->front(), "CREATE INDEX IX_DOC_FISCAL_VENDA ON DOCUMENTOS_FISCAIS(ORIGEM_VENDA_ID)");
  EXPECT_EQ(planned->at(1), "CREATE DESCENDING INDEX IX_DOC_FISCAL_ID_DESC ON DOCUMENTOS_FISCAIS(ID)");
  EXPECT_EQ(planned->at(2), "CREATE INDEX IX_DOC_FISCAL_OS ON DOCUMENTOS_FISCAIS(ORIGEM_OS_ID)");
  EXPECT_EQ(planned->at(3), kAddMdeUltimoNsu);
  EXPECT_EQ(planned->at(4), kFillMdeUltimoNsu);
  // The same flag can be used again because the failed call left it unset.
  ASSERT_TRUE(ensure_fiscal_schema(pool, ready, tools));
  // An existing DOCUMENTOS_FISCAIS with CSTAT gets no index: the step only adds it with the column.
  EXPECT_FALSE(*db::index_exists(pool, "IX_DOC_FISCAL_CSTAT"));
  EXPECT_TRUE(table("FISCAL_CAT_VERSAO"));
}

// The program's own way: the owner's isql run, the tables usable by the
// restricted application user, the process flag and its reset.
TEST(FiscalSchemaOwner, TheOwnerMakesTheTablesAndTheApplicationUserUsesThem) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  ASSERT_TRUE(db::grant_app_permissions());
  // The one-argument `ensure_fiscal_schema` relies on a flag shared by the whole process, which an
  // earlier call may have set.
  reset_fiscal_schema_check();
  const uint64_t runs = db::firebird_tool_runs();
  auto r = ensure_fiscal_schema(pool);
  ASSERT_TRUE(r) << r.error();
  // A higher count proves that the tool did the work and not the direct fallback, which would have
  // made the application user the owner of the tables.
  EXPECT_GT(db::firebird_tool_runs(), runs);
  for (auto t : kFiscalTables) EXPECT_NE(owner.table_owner(std::string(t)), owner.app.user) << t;
  EXPECT_EQ(test::query_text(pool, "SELECT CERTIFICADO_TIPO FROM EMPRESA_FISCAL WHERE ID = 1"), "A1");

  // The application user does not own the tables, so the drop goes through the administrator's
  // pool.
  auto admin = owner.admin_pool();
  ASSERT_TRUE(db::with_connection(admin, [](db::Connection& c) { return c.exec("DROP TABLE FISCAL_NCM_REGRAS"); }));
  const uint64_t after = db::firebird_tool_runs();
  ASSERT_TRUE(ensure_fiscal_schema(pool));
  // The remembered success must neither start the tool nor bring the table back.
  EXPECT_EQ(db::firebird_tool_runs(), after);
  EXPECT_FALSE(*db::table_exists(admin, "FISCAL_NCM_REGRAS"));
  reset_fiscal_schema_check();
  ASSERT_TRUE(ensure_fiscal_schema(pool));
  EXPECT_TRUE(*db::table_exists(admin, "FISCAL_NCM_REGRAS"));
  // Read through the application's pool: the table made again is usable although
  // `grant_app_permissions` was called just once, before it existed.
  EXPECT_EQ(test::query_text(pool, "SELECT COUNT(*) || '' FROM FISCAL_NCM_REGRAS"), "0");
}

}  // namespace
}  // namespace qv::fiscal

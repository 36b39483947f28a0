/*
 * Checks the CLIENTES and CONTAS_RECEBER step first as generated text and then on a real Firebird
 * test database. The statement tests feed build_v35_statements made-up column lengths and index
 * names and compare what it returns. The database tests call ensure_schema_v35, then read the
 * script given to isql and the resulting columns, indexes and filled rows. As the step records
 * completion in a flag, a test that wants another real check uses one that is still open.
 */
#include "db/schema_v35.hpp"

#include <gtest/gtest.h>

#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {
namespace {

using test::OwnerSetup;

// Holds STATUS and DATA_VENCIMENTO because the index IX_CR_STATUS_VENC is built on them and the
// step is not asked to add them.
constexpr const char* kCreateContasReceber =
    "CREATE TABLE CONTAS_RECEBER (ID INTEGER NOT NULL PRIMARY KEY, VALOR NUMERIC(15,2), STATUS VARCHAR(20), "
    "DATA_VENCIMENTO DATE)";

// Moves on by one character after each hit, so overlapping matches count as well.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A column map that needs no change. The 10 is a filler for columns whose length does not matter;
// CONTATO and OBSERVACOES get the widths the step aims for, 40 and 2000, so they are not widened.
ColumnLengths complete_clientes() {
  ColumnLengths cols;
  for (const auto& c : kClientesColumns) cols[std::string(c.name)] = 10;
  cols["OBSERVACOES"] = 2000;
  cols["CONTATO"] = 40;
  return cols;
}

TEST(V35Statements, WideningOnlyWhenPresentAndShorter) {
  struct Case {
    const char* what;
    std::optional<int64_t> contato;
    std::optional<int64_t> observacoes;  // none: missing
    std::vector<std::string> columns;
  };
  const std::string contato = "ALTER TABLE CLIENTES ALTER COLUMN CONTATO TYPE VARCHAR(40)";
  const std::string obs = "ALTER TABLE CLIENTES ALTER COLUMN OBSERVACOES TYPE VARCHAR(2000)";
  // Widening happens strictly below the target: 39 becomes 40, while 40 and 60 stay, so no column
  // is ever shortened. A length of 0 stands for a column that is not plain text and is left alone.
  // When missing, OBSERVACOES is added at full width but CONTATO is not.
  const Case cases[] = {
      {"30 e 500", 30, 500, {contato, obs}},
      {"1 e 1999", 1, 1999, {contato, obs}},
      {"39 e 2000", 39, 2000, {contato}},
      {"40 e 60 ficam", 40, 2000, {}},
      {"60 fica", 60, 2000, {}},
      {"BLOB ou não texto fica", 0, 0, {}},
      {"CONTATO ausente não é criado", std::nullopt, 2000, {}},
      {"OBSERVACOES ausente é criada larga", 40, std::nullopt, {"ALTER TABLE CLIENTES ADD OBSERVACOES VARCHAR(2000)"}},
  };
  // Passing each index as present keeps the index list empty, so a case differs only in its column
  // statements.
  std::set<std::string> all_indexes;
  for (const auto& ix : kV35Indexes) all_indexes.insert(std::string(ix.name));
  for (const auto& c : cases) {
    ColumnLengths cols = complete_clientes();
    // Both are removed first, so a case without a value really means a missing column rather than
    // the width set by the helper.
    cols.erase("CONTATO");
    cols.erase("OBSERVACOES");
    if (c.contato) cols["CONTATO"] = *c.contato;
    if (c.observacoes) cols["OBSERVACOES"] = *c.observacoes;
    auto st = build_v35_statements(cols, std::nullopt, all_indexes);
    EXPECT_EQ(st.columns, c.columns) << c.what;
    EXPECT_TRUE(st.indexes.empty()) << c.what;
  }
}

TEST(V35Statements, IndexesOnlyForTablesThatExist) {
  // The empty second argument stands for a missing CONTAS_RECEBER, so none of its indexes are
  // asked for. IX_CLIENTES_CODIGO is given as present and is therefore not in the list.
  auto only_clientes = build_v35_statements(complete_clientes(), std::nullopt, {"IX_CLIENTES_CODIGO"});
  EXPECT_EQ(only_clientes.indexes,
            (std::vector<std::string>{"CREATE INDEX IX_CLIENTES_CPF_CNPJ ON CLIENTES (CPF_CNPJ)",
                                      "CREATE INDEX IX_CLIENTES_ATIVO ON CLIENTES (ATIVO)",
                                      "CREATE INDEX IX_CLIENTES_VENDEDOR ON CLIENTES (ID_VENDEDOR)"}));
  EXPECT_TRUE(only_clientes.columns.empty());

  // Without column statements the script has a single COMMIT; the receivables test below counts
  // two when columns and indexes are both made.
  auto script = build_v35_script({}, only_clientes.indexes, false);
  EXPECT_EQ(
      script,
      "SET BAIL ON;\nCREATE INDEX IX_CLIENTES_CPF_CNPJ ON CLIENTES (CPF_CNPJ);\nCREATE INDEX IX_CLIENTES_ATIVO ON "
      "CLIENTES (ATIVO);\nCREATE INDEX IX_CLIENTES_VENDEDOR ON CLIENTES (ID_VENDEDOR);\nCOMMIT;\nQUIT;\n");
}

class SchemaV35Test : public ::testing::Test {
 protected:
  OwnerSetup env;
  SchemaStepFlag flag;
  ToolEnv tools = env.tools.env();
  Connection& admin() { return env.db.admin(); }

  // First row as texts, with "NULL" for a NULL so that it cannot be mistaken for an empty string.
  std::vector<std::string> one_row(const std::string& sql) {
    auto rows = admin().query(sql);
    EXPECT_TRUE(rows) << sql;
    std::vector<std::string> out;
    if (!rows || rows->empty()) return out;
    for (const auto& c : rows->front()) {
      if (auto* s = std::get_if<std::string>(&c.value))
        out.push_back(*s);
      else if (auto* i = std::get_if<int64_t>(&c.value))
        out.push_back(std::to_string(*i));
      else if (auto* d = std::get_if<double>(&c.value))
        out.push_back(std::to_string(*d));
      else
        out.push_back("NULL");
    }
    return out;
  }

  // Brings the fixture to the finished state with a flag of its own, so the member flag is still
  // open for the call a test wants to examine. It returns void because the ASSERT macros require
  // that.
  void full_run() {
    test::run_fixture(env.db, "sql/v35_base.sql");
    auto pool = env.app_pool();
    SchemaStepFlag first;
    auto r = ensure_schema_v35(pool, first, tools);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(SchemaV35Test, WithoutEitherTableItSucceedsAndIsNotTriedAgainInTheProcess) {
  auto pool = env.app_pool();
  // The overload without a flag remembers success for the whole process. Finding neither table
  // counts as success, so the table created next is not looked at. The other tests here pass their
  // own flags and do not depend on this mark.
  ASSERT_TRUE(ensure_schema_v35(pool));
  env.db.exec("CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, CPF_CNPJ VARCHAR(18), CONTATO VARCHAR(30))");
  ASSERT_TRUE(ensure_schema_v35(pool));
  auto cols = read_table_columns(pool, "CLIENTES");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->size(), 3u);  // nothing looked at the new table
}

TEST_F(SchemaV35Test, OnlyReceivablesGetTheirColumnsAndIndexesAndNoFills) {
  env.db.exec(kCreateContasReceber);
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_schema_v35(pool, flag, tools));

  auto runs = env.tools.runs_of("isql-fb");
  ASSERT_FALSE(runs.empty());
  const std::string& script = runs[0].stdin_text;
  EXPECT_TRUE(script.starts_with("SET BAIL ON;\nALTER TABLE CONTAS_RECEBER ADD NUMERO_DOCUMENTO VARCHAR(30);\n"))
      << script;
  // One ALTER for each listed column: the small table created above has none of them.
  EXPECT_EQ(count_of(script, "ALTER TABLE CONTAS_RECEBER ADD "), std::size(kContasReceberColumns));
  EXPECT_EQ(count_of(script, "CREATE INDEX IX_CR_"), 5u);
  EXPECT_NE(script.find("CREATE INDEX IX_CR_STATUS_VENC ON CONTAS_RECEBER (STATUS, DATA_VENCIMENTO);\nCREATE INDEX"),
            std::string::npos);
  EXPECT_EQ(count_of(script, "COMMIT;"), 2u);
  EXPECT_EQ(script.find("CLIENTES"), std::string::npos);
  // The fills concern old customers, so without CLIENTES the script must hold no UPDATE.
  EXPECT_EQ(script.find("UPDATE"), std::string::npos);

  auto cols = read_table_columns(pool, "CONTAS_RECEBER");
  ASSERT_TRUE(cols);
  for (const auto& c : kContasReceberColumns) EXPECT_TRUE(cols->contains(std::string(c.name))) << c.name;
  EXPECT_EQ(cols->at("MOTIVO_CANCELAMENTO"), 200);
  for (const char* ix : {"IX_CR_NUM_DOC", "IX_CR_STATUS_VENC", "IX_CR_CONTA_BANCO", "IX_CR_NOSSO_NUM", "IX_CR_VENC_ID"})
    EXPECT_TRUE(*index_exists(pool, ix)) << ix;
}

TEST_F(SchemaV35Test, CustomersAreCompletedWidenedAndOldRowsFilled) {
  full_run();
  auto pool = env.app_pool();
  auto cols = read_table_columns(pool, "CLIENTES");
  ASSERT_TRUE(cols);
  for (const auto& c : kClientesColumns) EXPECT_TRUE(cols->contains(std::string(c.name))) << c.name;
  EXPECT_EQ(cols->at("CONTATO"), 40);
  EXPECT_EQ(cols->at("OBSERVACOES"), 2000);
  for (const auto& ix : kV35Indexes) EXPECT_TRUE(*index_exists(pool, ix.name)) << ix.name;

  // The two customers from before get what a new row gets; their data stays.
  EXPECT_EQ(one_row("SELECT CONTATO, OBSERVACOES, ATIVO, SITUACAO, PAIS_BACEN, PAIS_NOME, CONSUMIDOR_FINAL, "
                    "ORGAO_PUBLICO, IND_IE_DEST, PRODUTOR_RURAL, FIDELIDADE, SALDO_CREDITO FROM CLIENTES WHERE ID = 1"),
            (std::vector<std::string>{"Maria", "Cliente antiga", "1", "ATIVO", "1058", "BRASIL", "1", "0", "9", "0",
                                      "1", "0.000000"}));
  EXPECT_EQ(one_row("SELECT COUNT(*) FROM CLIENTES WHERE SITUACAO = 'ATIVO' AND PAIS_NOME = 'BRASIL'"),
            (std::vector<std::string>{"2"}));
  // The application user reads the new columns at once.
  auto r = with_connection(
      pool, [](Connection& c) { return c.query("SELECT LIMITE_CREDITO, NOSSO_NUMERO FROM CLIENTES, CONTAS_RECEBER"); });
  EXPECT_TRUE(r) << db_error_message(r.error());

  // A later check finds everything in place and runs nothing.
  const size_t mark = env.tools.runs().size();
  // An open flag makes the call really compare the schema, so the unchanged run count shows there
  // was nothing to do.
  SchemaStepFlag done;
  ASSERT_TRUE(ensure_schema_v35(pool, done, tools));
  EXPECT_EQ(env.tools.runs().size(), mark);
}

TEST_F(SchemaV35Test, OnlyTheMissingIndexIsCreatedAndNoFillRuns) {
  full_run();
  env.db.exec("DROP INDEX IX_CLIENTES_ATIVO");
  const size_t mark = env.tools.runs().size();
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_schema_v35(pool, flag, tools));
  auto runs = env.tools.runs_since(mark);
  ASSERT_FALSE(runs.empty());
  // The full text is compared: no ALTER and no UPDATE, so values users changed since the first run
  // are not filled again.
  EXPECT_EQ(runs[0].stdin_text, "SET BAIL ON;\nCREATE INDEX IX_CLIENTES_ATIVO ON CLIENTES (ATIVO);\nCOMMIT;\nQUIT;\n");
  EXPECT_TRUE(*index_exists(pool, "IX_CLIENTES_ATIVO"));
}

TEST_F(SchemaV35Test, AnIndexNamedInLowerCaseCountsAsPresent) {
  full_run();
  env.db.exec("DROP INDEX IX_CLIENTES_CODIGO");
  // The quotes keep the name in lower case, since Firebird folds unquoted names to upper case. A
  // comparison that minds the case would miss it and create a second index on the same column.
  env.db.exec("CREATE INDEX \"ix_clientes_codigo\" ON CLIENTES (CODIGO)");
  const size_t mark = env.tools.runs().size();
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_schema_v35(pool, flag, tools));
  EXPECT_TRUE(env.tools.runs_since(mark).empty());
}

TEST_F(SchemaV35Test, WhenIsqlAndTheDirectWayBothFailBothAreReportedAndTheStepStaysOpen) {
  test::run_fixture(env.db, "sql/v35_base.sql");
  // On a terminal isql is not started at all, which the empty run list confirms; the direct
  // attempt then fails for lack of permission.
  env.become_terminal();
  auto pool = env.app_pool();  // may not alter tables it does not own
  auto r = ensure_schema_v35(pool, flag, tools);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "Falha na migração v35 (CLIENTES / CONTAS_RECEBER): A atualização do esquema do banco deve ser executada no "
      "computador Servidor. Abra o Quintavelor no Servidor para atualizar o banco de dados. (fallback direto: O usuário "
      "do banco de dados não tem permissão para esta operação (código Firebird "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(")"));
  EXPECT_TRUE(env.tools.runs().empty());

  env.become_server();
  // Uses the same flag as the failed call, so this success also shows that a failure leaves the
  // step open.
  ASSERT_TRUE(ensure_schema_v35(pool, flag, tools));
  EXPECT_EQ(read_table_columns(pool, "CLIENTES")->at("CONTATO"), 40);
}

TEST_F(SchemaV35Test, WithoutIsqlTheOwnersConnectionDoesTheSameWork) {
  test::run_fixture(env.db, "sql/v35_base.sql");
  env.tools.hidden = {"isql-fb"};
  auto pool = env.admin_pool();
  ASSERT_TRUE(ensure_schema_v35(pool, flag, tools));
  auto cols = read_table_columns(pool, "CLIENTES");
  // The fixture's five columns plus the listed ones, less one that is in both.
  EXPECT_EQ(cols->size(), 5u + std::size(kClientesColumns) - 1);  // OBSERVACOES was there already
  // The direct way must fill old rows too, not just change the tables.
  EXPECT_EQ(one_row("SELECT SITUACAO, IND_IE_DEST FROM CLIENTES WHERE ID = 2"),
            (std::vector<std::string>{"ATIVO", "9"}));
  EXPECT_TRUE(*index_exists(pool, "IX_CR_NOSSO_NUM"));
}

}  // namespace
}  // namespace qv::db

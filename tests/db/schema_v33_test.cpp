/*
 * Runs the ESTOQUE step against a real Firebird test database and checks both its result and the
 * tools it launched to get there. Two tests need no database: they compare generated foreign key
 * names, rule clauses and the copy statement as text. The others share a fixture: a test prepares
 * tables, calls ensure_estoque_v33 through a pool, then reads the system tables over the admin
 * connection. A SchemaStepFlag carries the "already checked" state between calls, so a test that
 * wants a second real check passes a fresh flag. Launched tools are recorded, and a run count
 * taken beforehand shows what a later call started.
 */
#include "db/schema_v33.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using test::OwnerSetup;

// Any other type, NULL included, becomes "<?>" without a failure of its own; the mismatch then
// shows up in the caller's comparison.
std::string str(const Value& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<?>"; }
// Takes integers as well as doubles, so a caller need not know in which form a numeric column
// arrives. The -1 after a failure is also an expected value in some tests, so it is the recorded
// failure that marks a wrong type.
double num(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  ADD_FAILURE() << "not a number (variant " << v.index() << ")";
  return -1;
}
int64_t integer(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  ADD_FAILURE() << "not an integer (variant " << v.index() << ")";
  return -1;
}

// One row of one admin query, as texts ("" for NULL, numbers as integers or
// with their decimals).
std::vector<std::string> row_texts(Connection& c, const std::string& sql, std::vector<Param> params = {}) {
  // Looks at the first row only. A failed query records a failure and gives an empty vector, as
  // does a result without rows, so a caller expecting texts fails its comparison too.
  auto rows = c.query(sql, params);
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
  if (!rows || rows->empty()) return {};
  std::vector<std::string> out;
  for (const auto& col : rows->front()) {
    if (auto* s = std::get_if<std::string>(&col.value))
      out.push_back(*s);
    else if (auto* i = std::get_if<int64_t>(&col.value))
      out.push_back(std::to_string(*i));
    else if (auto* d = std::get_if<double>(&col.value))
      out.push_back(std::to_string(*d));
    else
      out.push_back("");
  }
  return out;
}

// Sorted by field position, so comparing the result with a list checks the order of the columns as
// well as their presence. Names are trimmed because the system tables pad them with blanks.
std::vector<std::string> column_order(Connection& c, const std::string& table) {
  Param p[] = {table};
  auto rows = c.query(
      "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ? ORDER BY RDB$FIELD_POSITION",
      p);
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(str(r.at(0).value));
  return out;
}

struct ForeignKey {
  std::string name, referenced, delete_rule, update_rule;
};

// A foreign key's row in RDB$REF_CONSTRAINTS names the unique or primary key it points at, not the
// table. The second join to RDB$RELATION_CONSTRAINTS turns that key into the referenced table.
// Sorting by constraint name gives callers a fixed order.
std::vector<ForeignKey> foreign_keys_of(Connection& c, const std::string& table) {
  Param p[] = {table};
  auto rows = c.query(
      "SELECT TRIM(rc.RDB$CONSTRAINT_NAME), TRIM(uq.RDB$RELATION_NAME), TRIM(ref.RDB$DELETE_RULE), "
      "TRIM(ref.RDB$UPDATE_RULE) FROM RDB$RELATION_CONSTRAINTS rc "
      "JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = rc.RDB$CONSTRAINT_NAME "
      "JOIN RDB$RELATION_CONSTRAINTS uq ON uq.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
      "WHERE rc.RDB$RELATION_NAME = ? ORDER BY 1",
      p);
  std::vector<ForeignKey> out;
  if (rows)
    for (const auto& r : *rows) out.push_back({str(r[0].value), str(r[1].value), str(r[2].value), str(r[3].value)});
  return out;
}

// Each test gets its own environment and its own flag, so a step completed in one test is not
// taken as done in the next.
class SchemaV33Test : public ::testing::Test {
 protected:
  OwnerSetup env;
  // Marks the step as done once a call succeeds; a failed call leaves it open. Passing it again
  // after a success therefore checks nothing.
  SchemaStepFlag flag;
  // Built from env, so it has to be declared after it: members are initialized in declaration
  // order. Tools hidden later in a test body still count as hidden through it.
  ToolEnv tools = env.tools.env();
  Connection& admin() { return env.db.admin(); }

  // A probe that fails records a failure and then reads as "absent".
  bool exists(std::string_view table) {
    auto pool = env.admin_pool();
    auto r = base_table_exists(pool, table);
    EXPECT_TRUE(r);
    return r && *r;
  }
  std::vector<test::ToolRun> gbak_runs() { return env.tools.runs_of("gbak"); }

  // The safety copies go with the test, also when it failed half-way.
  void TearDown() override {
    // The error_code overloads keep a copy or folder that is already gone from throwing during
    // teardown.
    std::error_code ec;
    for (const auto& r : gbak_runs()) {
      // gbak takes the file to write as its last argument.
      fs::path target = r.args.back();
      fs::remove(target, ec);
      fs::remove(target.parent_path(), ec);  // only when no other test left a copy there
    }
  }
};

// The name is FK_table_column_EST while it fits, and the position is then left out: the 3 of the
// first case appears nowhere. FK_ + 13 + _ + ID_PRODUTO makes 27 characters, 31 with _EST. One
// letter more and the name becomes FK_table_EST_position, with the table name cut to 18
// characters, as ORDEM_SERVICO_PROD shows.
TEST(EstoqueNames, ForeignKeysOfLongTablesAreNamedByPosition) {
  struct Case {
    std::string table, column;
    size_t position;
    std::string name;
  };
  const Case cases[] = {
      {"VENDA_ITENS", "ID_PRODUTO", 3, "FK_VENDA_ITENS_ID_PRODUTO_EST"},
      {"ABCDEFGHIJKLM", "ID_PRODUTO", 1, "FK_ABCDEFGHIJKLM_ID_PRODUTO_EST"},  // 27 characters before _EST
      {"ABCDEFGHIJKLMN", "ID_PRODUTO", 12, "FK_ABCDEFGHIJKLMN_EST_12"},       // 28: the position instead
      {"ORDEM_SERVICO_PRODUTOS", "ID_PRODUTO", 1, "FK_ORDEM_SERVICO_PROD_EST_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(repointed_foreign_key_name(c.table, c.column, c.position), c.name) << c.table;

  struct Rule {
    const char* rule;
    const char* clause;
  };
  // Rules are matched without regard to case or surrounding blanks. RESTRICT, NO ACTION and an
  // empty rule add no clause, which leaves the database's default behaviour.
  const Rule rules[] = {{"CASCADE", " ON DELETE CASCADE"},
                        {" set null ", " ON DELETE SET NULL"},
                        {"Set Default", " ON DELETE SET DEFAULT"},
                        {"RESTRICT", ""},
                        {"NO ACTION", ""},
                        {"", ""}};
  for (const auto& r : rules) EXPECT_EQ(foreign_key_rule_clause("ON DELETE", r.rule), r.clause) << r.rule;
}

TEST(EstoqueNames, CopyTakesWhatTheLegacyTablesHaveAndDefaultsTheRest) {
  // With three legacy columns and no fiscal table, nearly the whole select list has to come from
  // defaults.
  V33State bare;
  bare.servicos_exists = true;
  bare.servicos_columns = {"ID", "PRECO_CUSTO", "ATIVO"};
  const std::string copy = build_estoque_copy_columns(bare);
  EXPECT_TRUE(copy.starts_with("INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, PRECO_VENDA, TIPO,")) << copy;
  EXPECT_NE(copy.find("\nSELECT p.ID, 'Item sem descrição', NULL, 0, 'Produto', "), std::string::npos) << copy;
  // A column that exists is still wrapped in COALESCE where a default applies, so a NULL in an old
  // row gets the same value as a missing column.
  EXPECT_NE(copy.find(", COALESCE(p.ATIVO, 1), NULL, NULL, COALESCE(p.PRECO_CUSTO, 0), CURRENT_TIMESTAMP, NULL, "),
            std::string::npos)
      << copy;
  // The NOT EXISTS condition skips IDs already in ESTOQUE. It keeps existing rows untouched and
  // lets the statement run again without duplicates.
  EXPECT_TRUE(
      copy.ends_with("'ESTABELECIMENTO_PRESTADOR'\nFROM PRODUTOS_SERVICOS p\nWHERE NOT EXISTS (SELECT 1 FROM ESTOQUE e "
                     "WHERE e.ID = p.ID)"))
      << copy;
  // Without the fiscal table the alias pf must not appear, since nothing in the FROM clause would
  // define it.
  EXPECT_EQ(copy.find("pf."), std::string::npos);

  V33State fiscal = bare;
  fiscal.fiscal_exists = true;
  fiscal.fiscal_columns = {"ID", "PRODUTO_ID", "NCM", "CFOP_INTERNO"};
  const std::string joined = build_estoque_copy_columns(fiscal);
  // NCM has no default and is taken as it is, CFOP_INTERNO gets one through COALESCE, and the
  // columns between and after them that the legacy table lacks become literals.
  EXPECT_NE(joined.find("CURRENT_TIMESTAMP, pf.NCM, NULL, NULL, 'UN', COALESCE(pf.CFOP_INTERNO, '5102'), '6102', "),
            std::string::npos)
      << joined;
  // A LEFT JOIN, so a product without a fiscal row is still copied, with NULL or the defaults in
  // its fiscal columns.
  EXPECT_NE(joined.find("\nFROM PRODUTOS_SERVICOS p LEFT JOIN PRODUTOS_FISCAL pf ON pf.PRODUTO_ID = p.ID\n"),
            std::string::npos);
}

TEST_F(SchemaV33Test, AFreshDatabaseGetsTheWholeTable) {
  // The supplier table has to exist before the step runs, otherwise ESTOQUE is made without the
  // key checked below.
  env.db.exec("CREATE TABLE FORNECEDORES (ID INTEGER NOT NULL PRIMARY KEY)");
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));

  // ID and the computed QTD_DISPONIVEL are not part of kEstoqueColumns, so they are put in by hand
  // at their places: 88 listed columns and these two make 90. A column added to the list changes
  // this number here and in the other tests that count 90.
  std::vector<std::string> want = {"ID"};
  for (const auto& c : kEstoqueColumns) {
    want.emplace_back(c.name);
    if (c.name == "QTD_RESERVADA") want.emplace_back("QTD_DISPONIVEL");
  }
  ASSERT_EQ(want.size(), 90u);
  EXPECT_EQ(column_order(admin(), "ESTOQUE"), want);
  // The expression of a computed column is stored with its domain in RDB$FIELDS, hence the join
  // through RDB$FIELD_SOURCE.
  EXPECT_EQ(row_texts(admin(),
                      "SELECT TRIM(f.RDB$COMPUTED_SOURCE) FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON "
                      "f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'ESTOQUE' AND "
                      "rf.RDB$FIELD_NAME = 'QTD_DISPONIVEL'"),
            (std::vector<std::string>{"(COALESCE(ESTOQUE_ATUAL, 0) - COALESCE(QTD_RESERVADA, 0))"}));
  EXPECT_EQ(row_texts(admin(),
                      "SELECT TRIM(RDB$CONSTRAINT_TYPE) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_NAME = "
                      "'UQ_ESTOQUE_CODIGO_BARRAS'"),
            (std::vector<std::string>{"UNIQUE"}));
  auto fks = foreign_keys_of(admin(), "ESTOQUE");
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].name, "FK_ESTOQUE_FORNECEDOR");
  EXPECT_EQ(fks[0].referenced, "FORNECEDORES");
  EXPECT_EQ(fks[0].delete_rule, "SET NULL");
  // The segments are joined with ", " to match the way ix.columns is written, for example "TIPO,
  // ATIVO", so the order of the columns within an index is checked too.
  for (const auto& ix : kEstoqueIndexes) {
    auto segments = admin().query(
        "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$INDEX_SEGMENTS WHERE RDB$INDEX_NAME = ? ORDER BY RDB$FIELD_POSITION",
        std::vector<Param>{std::string(ix.name)});
    ASSERT_TRUE(segments);
    std::string columns;
    for (const auto& seg : *segments) columns += (columns.empty() ? "" : ", ") + str(seg.at(0).value);
    EXPECT_EQ(columns, ix.columns) << ix.name;
  }

  // The same schema as isql extracts it.
  const auto& s = test::server();
  platform::ChildCommand extract{.program = *system_tools().find_tool("isql-fb"),
                                 .args = {"-x", "-ch", "UTF8", owner_connection_string(env.db.path())},
                                 .time_limit = std::chrono::minutes(1)};
  set_tool_environment(extract, extract.program, s.user, s.password);
  auto ddl = platform::run_child(extract);
  ASSERT_TRUE(ddl && ddl->succeeded());
  // Each piece is searched for on its own, so the order in which isql prints them does not matter,
  // but its spacing and spelling do.
  for (const char* line :
       {"CREATE TABLE ESTOQUE (ID INTEGER GENERATED BY DEFAULT AS IDENTITY NOT NULL,",
        "ALTER QTD_DISPONIVEL TYPE NUMERIC(18, 3) COMPUTED BY (COALESCE(ESTOQUE_ATUAL, 0) - "
        "COALESCE(QTD_RESERVADA, 0));",
        "ANVISA_PMC NUMERIC(13, 2) DEFAULT 0.0,", "CONSTRAINT UQ_ESTOQUE_CODIGO_BARRAS UNIQUE (CODIGO_BARRAS)",
        "CREATE INDEX IX_ESTOQUE_TIPO_ATIVO ON ESTOQUE (TIPO, ATIVO);",
        "CREATE INDEX IX_ESTOQUE_FAB ON ESTOQUE (COD_FABRICANTE);",
        "ALTER TABLE ESTOQUE ADD CONSTRAINT FK_ESTOQUE_FORNECEDOR FOREIGN KEY (ID_FORNECEDOR) "
        "REFERENCES FORNECEDORES (ID) ON DELETE SET NULL;"})
    EXPECT_NE(ddl->out.find(line), std::string::npos) << line << "\n" << ddl->out;
  // The application user does not own the table and can work with it only through these
  // privileges; the insert below relies on them.
  EXPECT_NE(ddl->out.find("GRANT DELETE, INSERT, SELECT, UPDATE, REFERENCES ON ESTOQUE TO USER " + env.app.user),
            std::string::npos);

  // The application user works with it at once, defaults and computed column included.
  auto row = with_connection(pool, [](Connection& c) {
    return c.query(
        "INSERT INTO ESTOQUE (DESCRICAO, ESTOQUE_ATUAL, QTD_RESERVADA) VALUES ('Caderno', 5, 2) RETURNING "
        "QTD_DISPONIVEL, TIPO, ATIVO, CFOP_INTERNO, SERVICO_LOCAL_INCIDENCIA");
  });
  ASSERT_TRUE(row) << db_error_message(row.error());
  // 5 in stock less 2 reserved gives 3, worked out by the database from the inserted row.
  EXPECT_DOUBLE_EQ(num(row->at(0)[0].value), 3.0);
  EXPECT_EQ(str(row->at(0)[1].value), "Produto");
  EXPECT_EQ(integer(row->at(0)[2].value), 1);
  EXPECT_EQ(str(row->at(0)[3].value), "5102");
  EXPECT_EQ(str(row->at(0)[4].value), "ESTABELECIMENTO_PRESTADOR");
  EXPECT_TRUE(gbak_runs().empty());  // nothing to unify, nothing to copy

  // Checked once: a second call touches nothing.
  const size_t mark = env.tools.runs().size();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  EXPECT_EQ(env.tools.runs().size(), mark);
}

// Leaving out the key does not leave out its column: the table still has its 90 columns.
TEST_F(SchemaV33Test, WithoutSuppliersThereIsNoSupplierKey) {
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  EXPECT_TRUE(foreign_keys_of(admin(), "ESTOQUE").empty());
  EXPECT_EQ(column_order(admin(), "ESTOQUE").size(), 90u);
}

TEST_F(SchemaV33Test, OneMissingColumnIsOneAlterAndNoCopy) {
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  env.db.exec("ALTER TABLE ESTOQUE DROP ANVISA_PMC");
  const size_t mark = env.tools.runs().size();

  // The first flag is already done and would end the call before it saw the dropped column.
  SchemaStepFlag again;
  ASSERT_TRUE(ensure_estoque_v33(pool, again, tools));
  auto runs = env.tools.runs_since(mark);
  ASSERT_FALSE(runs.empty());
  // Comparing the whole script shows that the one missing column is added and nothing else is
  // altered. Later runs may follow, as long as they are isql too.
  EXPECT_EQ(runs[0].stdin_text,
            "SET BAIL ON;\nALTER TABLE ESTOQUE ADD ANVISA_PMC NUMERIC(13,2) DEFAULT 0.0;\nCOMMIT;\nQUIT;\n");
  for (const auto& r : runs) EXPECT_EQ(r.program, "isql-fb");  // no copy of the database
  // Firebird stores the scale as a negative count of decimals, so NUMERIC(13,2) reads as 13 and
  // -2.
  EXPECT_EQ(row_texts(admin(),
                      "SELECT f.RDB$FIELD_PRECISION, f.RDB$FIELD_SCALE FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
                      "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = 'ESTOQUE' AND "
                      "rf.RDB$FIELD_NAME = 'ANVISA_PMC'"),
            (std::vector<std::string>{"13", "-2"}));
}

TEST_F(SchemaV33Test, LegacyTablesAreFoldedIntoEstoque) {
  test::run_fixture(env.db, "sql/v33_legacy.sql");
  auto pool = env.app_pool();
  const auto start = std::chrono::steady_clock::now();
  auto r = ensure_estoque_v33(pool, flag, tools);
  // Recorded before the assertion, so the duration lands in the test report also when the step
  // failed.
  RecordProperty(
      "v33_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  ASSERT_TRUE(r) << r.error();

  // Ten products: the three already there untouched, seven copied with their IDs.
  auto rows = admin().query(
      "SELECT ID, DESCRICAO, PRECO_VENDA, COALESCE(CUSTO_MEDIO, -1), ATIVO, TIPO, COALESCE(NCM, ''), "
      "COALESCE(CFOP_INTERNO, 'NULL'), COALESCE(ALIQUOTA_ICMS, -1), COALESCE(ID_FORNECEDOR, 0) FROM ESTOQUE ORDER BY "
      "ID");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 10u);
  struct Want {
    int64_t id;
    std::string descricao;
    double preco, custo_medio;
    int64_t ativo;
    std::string tipo, ncm, cfop;
    double icms;
    int64_t fornecedor;
  };
  // The rows that were there before keep what they had; columns added to
  // them read NULL unless they are NOT NULL (the database's rule for added
  // columns), so of the defaults only ATIVO's shows.
  const Want want[] = {
      {1, "Arroz 5kg", 25.90, 18.50, 1, "Produto", "10063021", "5405", 7.0, 1},
      {2, "Feijão carioca 1kg (já unificado)", 8.99, -1, 1, "NULL", "", "NULL", -1, 0},
      {3, "Café 500g", 17.00, 0, 1, "Produto", "", "5102", 0, 0},  // NULL ATIVO and cost: the defaults
      {4, "Instalação", 120.00, 0, 1, "Serviço", "", "5102", 0, 0},
      {5, "Açúcar refinado 1kg (já unificado)", 5.19, -1, 1, "NULL", "", "NULL", -1, 0},
      {6, "Óleo 900ml", 7.80, 6.00, 1, "Produto", "15079011", "5102", 0, 1},  // NULL fiscal values: defaults
      {7, "Sal 1kg", 2.50, 1.10, 1, "Produto", "", "5102", 0, 0},
      {8, "Macarrão 500g", 4.20, 2.30, 1, "Produto", "", "5102", 0, 0},
      {9, "Leite integral 1l (já unificado)", 5.79, -1, 1, "NULL", "", "NULL", -1, 0},
      {10, "Vela branca", 1.00, 0.50, 1, "Produto", "", "5102", 0, 0},
  };
  // The row count was asserted to be 10, the size of want, so at(i) stays in range. Both sides are
  // in ID order, which the first comparison in the loop confirms.
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& got = rows->at(i);
    const auto& w = want[i];
    SCOPED_TRACE("ID " + std::to_string(w.id));
    EXPECT_EQ(integer(got[0].value), w.id);
    EXPECT_EQ(str(got[1].value), w.descricao);
    EXPECT_NEAR(num(got[2].value), w.preco, 1e-9);
    EXPECT_NEAR(num(got[3].value), w.custo_medio, 1e-9);
    EXPECT_EQ(integer(got[4].value), w.ativo);
    EXPECT_EQ(std::holds_alternative<std::string>(got[5].value) ? str(got[5].value) : "NULL", w.tipo);
    EXPECT_EQ(str(got[6].value), w.ncm);
    EXPECT_EQ(str(got[7].value), w.cfop);
    EXPECT_NEAR(num(got[8].value), w.icms, 1e-9);
    EXPECT_EQ(integer(got[9].value), w.fornecedor);
  }

  // The identity goes on after the highest ID.
  auto next = with_connection(pool, [](Connection& c) {
    return c.query("INSERT INTO ESTOQUE (DESCRICAO) VALUES ('Novo depois da unificação') RETURNING ID");
  });
  ASSERT_TRUE(next) << db_error_message(next.error());
  // Rows inserted with explicit IDs do not advance a BY DEFAULT identity. Unless the step moves it
  // past 10, this insert could collide with a copied ID. The exact next value is left open.
  EXPECT_GT(integer(next->at(0)[0].value), 10);

  for (const char* gone : {"PRODUTOS_SERVICOS", "PRODUTOS_FISCAL", "BOLETOS_EMITIDOS", "BOLETOS_CONFIG"})
    EXPECT_FALSE(exists(gone)) << gone;
  auto sale = foreign_keys_of(admin(), "VENDA_ITENS");
  // Exactly one key: the one to the old table has been replaced, not joined by a second one.
  ASSERT_EQ(sale.size(), 1u);
  EXPECT_EQ(sale[0].name, "FK_VENDA_ITENS_ID_PRODUTO_EST");
  EXPECT_EQ(sale[0].referenced, "ESTOQUE");
  EXPECT_EQ(sale[0].delete_rule, "CASCADE");
  auto service = foreign_keys_of(admin(), "ORDEM_SERVICO_PRODUTOS");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0].name, "FK_ORDEM_SERVICO_PROD_EST_1");
  EXPECT_EQ(service[0].referenced, "ESTOQUE");
  // The update rule was carried over. RESTRICT is what Firebird records when no ON DELETE clause
  // is given, in line with the empty clause for RESTRICT in the rule test above.
  EXPECT_EQ(service[0].update_rule, "CASCADE");
  EXPECT_EQ(service[0].delete_rule, "RESTRICT");

  // ON DELETE CASCADE kept: the sale items of a deleted product go with it.
  auto cascade = with_connection(pool, [](Connection& c) -> ClientResult<int64_t> {
    // The delete and the count share one connection, so the count sees the rows the cascade
    // removed. The 2 expected below are the sale items of other products.
    if (auto d = c.exec("DELETE FROM ESTOQUE WHERE ID = 6"); !d) return std::unexpected(d.error());
    auto n = c.query("SELECT COUNT(*) FROM VENDA_ITENS");
    if (!n) return std::unexpected(n.error());
    return integer(n->at(0)[0].value);
  });
  ASSERT_TRUE(cascade) << db_error_message(cascade.error());
  EXPECT_EQ(*cascade, 2);

  // The safety copy came first, through gbak as the backup user.
  auto copies = gbak_runs();
  // One copy for the whole step, however many statements follow it.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].succeeded);
  EXPECT_EQ(copies[0].env_or("ISC_USER"), env.backup.user);
  EXPECT_TRUE(copies[0].has_args("-role", "RDB$ADMIN"));
  const fs::path target = copies[0].args.back();
  // Copies go to a backups folder beside the database file; the name carries eight digits, an
  // underscore and six digits.
  EXPECT_EQ(target.parent_path(), fs::path(env.db.path()).parent_path() / "backups");
  EXPECT_TRUE(std::regex_match(target.filename().string(), std::regex(R"(pre-v33-estoque-\d{8}_\d{6}\.fbk)")));
  EXPECT_GT(fs::file_size(target), 0u);
}

TEST_F(SchemaV33Test, WithoutGbakTheCopyIsSkippedAndNothingElseTakesItsPlace) {
  test::run_fixture(env.db, "sql/v33_legacy.sql");
  // A tool that cannot be found is no error here: the step goes on without a copy and still
  // removes the old tables.
  env.tools.hidden = {"gbak"};
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  EXPECT_TRUE(gbak_runs().empty());
  // Never a raw copy of the live file in its place.
  const fs::path backups = fs::path(env.db.path()).parent_path() / "backups";
  // The folder may not exist at all, in which case there is nothing to look through.
  if (fs::exists(backups)) {
    for (const auto& e : fs::directory_iterator(backups)) EXPECT_NE(e.path().extension(), ".fdb") << e.path();
  }
  EXPECT_FALSE(exists("PRODUTOS_SERVICOS"));
}

TEST_F(SchemaV33Test, AConnectionStillUsingTheOldTablesStopsTheUnification) {
  test::run_fixture(env.db, "sql/v33_legacy.sql");
  env.tools.hidden = {"gbak"};
  auto other_terminal = env.db.connect();
  // Having queried the table, this connection keeps it in use until it is reset, and Firebird then
  // refuses to drop it.
  ASSERT_TRUE(other_terminal->query("SELECT COUNT(*) FROM PRODUTOS_SERVICOS"));
  auto pool = env.app_pool();

  auto r = ensure_estoque_v33(pool, flag, tools);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "Não foi possível concluir a unificação da tabela ESTOQUE porque existem conexões ativas usando as tabelas "
      "antigas. Feche todos os outros terminais na rede e abra o Quintavelor novamente no Servidor. Detalhe: isql "
      "falhou ao aplicar migração DDL: "))
      << r.error();
  // The database's own reason stays in the message after the friendly text, so the cause can still
  // be read.
  EXPECT_NE(r.error().find("is in use"), std::string::npos) << r.error();
  EXPECT_TRUE(exists("PRODUTOS_SERVICOS"));

  // Once the other connection is gone the next call completes the work; the
  // copy made by the first attempt is not repeated.
  other_terminal.reset();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  EXPECT_FALSE(exists("PRODUTOS_SERVICOS"));
  // Still ten rows after two attempts: whatever the first one managed to copy was not inserted
  // twice.
  EXPECT_EQ(row_texts(admin(), "SELECT COUNT(*) FROM ESTOQUE"), (std::vector<std::string>{"10"}));
}

TEST_F(SchemaV33Test, ATerminalReportsWorkForTheServerAndIsQuietWhenThereIsNone) {
  auto pool = env.app_pool();
  env.become_terminal();
  // Called twice with the same flag: a refused call must not mark the step as done, or the second
  // one would succeed silently.
  for (int i = 0; i < 2; ++i) {
    auto r = ensure_estoque_v33(pool, flag, tools);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "O banco de dados do servidor precisa ser atualizado para a tabela unificada ESTOQUE (v33). Abra o "
              "Quintavelor no computador Servidor primeiro.");
  }
  EXPECT_TRUE(env.tools.runs().empty());

  env.become_server();
  ASSERT_TRUE(ensure_estoque_v33(pool, flag, tools));
  env.become_terminal();
  // A fresh flag stands for a newly started terminal. With the used one the call would return
  // before looking at the database, and the test would prove nothing.
  SchemaStepFlag terminal_start;
  const size_t mark = env.tools.runs().size();
  EXPECT_TRUE(ensure_estoque_v33(pool, terminal_start, tools));
  EXPECT_EQ(env.tools.runs().size(), mark);
}

TEST_F(SchemaV33Test, TheProcessCheckLooksAgainAfterAReset) {
  // The overload without a flag keeps its mark for the whole process, so a mark left by an earlier
  // test has to be cleared first.
  reset_estoque_v33_check();
  auto pool = env.app_pool();
  ASSERT_TRUE(ensure_estoque_v33(pool));
  env.db.exec("DROP INDEX IX_ESTOQUE_NCM");
  ASSERT_TRUE(ensure_estoque_v33(pool));
  EXPECT_FALSE(*index_exists(pool, "IX_ESTOQUE_NCM"));  // checked already: not looked at again

  reset_estoque_v33_check();
  ASSERT_TRUE(ensure_estoque_v33(pool));
  EXPECT_TRUE(*index_exists(pool, "IX_ESTOQUE_NCM"));
}

TEST_F(SchemaV33Test, WithoutIsqlTheApplicationConnectionTriesTheSameStatements) {
  env.tools.hidden = {"isql-fb"};
  // A connection whose user may create tables makes ESTOQUE itself.
  auto owner_pool = env.admin_pool();
  auto created = ensure_estoque_v33(owner_pool, flag, tools);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(column_order(admin(), "ESTOQUE").size(), 90u);
  // SYSDBA as the owner shows that the statements ran over the given pool's own connection.
  EXPECT_EQ(env.table_owner("ESTOQUE"), "SYSDBA");

  // The restricted user may not alter it: both failures are given.
  env.db.exec("ALTER TABLE ESTOQUE DROP ANVISA_PMC");
  SchemaStepFlag again;
  auto pool = env.app_pool();
  auto r = ensure_estoque_v33(pool, again, tools);
  ASSERT_FALSE(r);
  // The message opens with the isql problem and adds the failure of the direct attempt in
  // parentheses, hence the closing one checked below.
  EXPECT_TRUE(
      r.error().starts_with("Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados. "
                            "(fallback direto também falhou: O usuário do banco de dados não tem permissão"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(")"));
  EXPECT_TRUE(env.tools.runs().empty());
}

}  // namespace
}  // namespace qv::db

// The base tables on real databases: the statements the modules will run
// against them, what a second pass changes (nothing), the database's
// identity, tables a database already has, and a restricted application user
// whose tables the database owner makes.

#include <gtest/gtest.h>

#include <regex>

#include "db/base_tables.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_test_support.hpp"
#include "db/schema_probe.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"

using namespace qv;

namespace {

using Params = std::vector<db::Param>;

// Gives each test a new database, a pool on it and a registry of schema functions whose calls are
// recorded. The declaration order matters: fns is built from tools, so tools must come before it,
// and pool stands after tdb, so on teardown the pool is destroyed while tdb still exists.
class BaseTablesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests use pool without
  // checking it. The assertion also guards the dereference of p, which holds no pool when building
  // it failed.
  void SetUp() override {
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }
  // A first and a repeated run get the same pool, registry and tools through this helper, so they
  // can differ only through what the database already holds.
  std::expected<void, std::string> ensure() { return db::ensure_base_tables(pool, fns.registry, tools); }
  // Runs setup SQL on a connection of its own instead of one from the pool. When a statement is
  // refused, ASSERT_TRUE leaves just this helper: the calling test is marked failed but goes on,
  // so later failures in it may merely follow from the first.
  void exec_fresh(const std::string& sql) {
    auto r = tdb.connect()->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Compared as a whole list of strings, so an added, removed or altered entry is noticed without
  // the test having to name it.
  std::vector<std::string> catalogue() { return test::catalogue_snapshot(pool); }
  // Meant to be read after ensure(), which puts the DATABASE_ID row in place.
  std::string database_id() {
    return test::query_text(pool, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'");
  }

  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  db::DbPool pool;
  db::ToolEnv tools = test::owner_out_of_reach();
  test::SchemaFunctions fns{tools};
};

TEST_F(BaseTablesTest, TheModulesStatementsRunOnAFreshDatabase) {
  ASSERT_TRUE(ensure());
  // take() hands back the recorded calls and empties the record. Comparing the whole vector shows
  // that one function ran, that it ran once, and which one it was.
  EXPECT_EQ(fns.calls.take(), (std::vector<std::string>{"ensure_estoque_v33"}));

  // The statements the Parts give, limited to the columns the base tables
  // hold (the rest come with the numbered steps and the modules).
  struct Statement {
    const char* sql;
    // Values in the order of the question marks; std::monostate stands where a row has no value
    // for the column, such as a bill without a supplier.
    Params params;
  };
  // Rows refer to each other by ID 1, the first number a new table gives out, so parents stand
  // before their children: the client before the sale, the sale before its items and payments, the
  // cash session before its movements. No statement here inserts product 1, so the rows naming it
  // must be accepted without it.
  const Statement statements[] = {
      {"INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO, PERMISSOES_JSON) VALUES (?, ?, ?, ?)",
       {"maria", "$2b$10$abcdefghijklmnopqrstuv", "Administrador", "{\"pdv\":{}}"}},
      {"UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)",
       {"FIN_RULES", std::string(5000, 'x')}},
      {"INSERT INTO CLIENTES (NOME, CPF_CNPJ, CONTATO, EMAIL, ENDERECO, NUMERO, BAIRRO, CIDADE, ESTADO, CEP) VALUES "
       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID, NOME",
       {"José da Silva", "123.456.789-09", "(11) 98765-4321", "jose@exemplo.com.br", "Rua das Flores", "123",
        "Centro", "São Paulo", "SP", "01001-000"}},
      {"INSERT INTO FORNECEDORES (RAZAO_SOCIAL, NOME_FANTASIA, CNPJ_CPF, CONTATO, EMAIL, ENDERECO, NUMERO, BAIRRO, "
       "CIDADE, ESTADO, CEP, OBSERVACAO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID",
       {"Distribuidora Ltda", "Distri", "12.345.678/0001-90", "1133334444", "c@d.com", "Av. Brasil", "1000",
        "Industrial", "Campinas", "SP", "13000-000", "entrega às terças"}},
      {"INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, "
       "SALDO_POSTERIOR, CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO, ID_FORNECEDOR, ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO) "
       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {int64_t{1}, "DEVOLUCAO_CLIENTE", 1.5, std::monostate{}, 2.25, 3.75, 4.1, 6.15, int64_t{1}, std::monostate{},
        "MANUAL", std::monostate{}, "troca"}},
      {"INSERT INTO CAIXA_SESSOES (VALOR_ABERTURA, ID_USUARIO_ABERTURA, STATUS) VALUES (?, ?, 'ABERTO') RETURNING ID, "
       "STATUS, DATA_ABERTURA, VALOR_ABERTURA",
       {100.0, int64_t{1}}},
      {"INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR, ID_USUARIO, OBSERVACAO) VALUES (?, ?, ?, ?, ?) "
       "RETURNING ID, ID_SESSAO, TIPO, VALOR, ID_USUARIO, OBSERVACAO, DATA_HORA",
       {int64_t{1}, "SUPRIMENTO", 50.0, int64_t{1}, "troco"}},
      {"INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, VALOR_DESCONTO) VALUES (?,?,?) RETURNING ID",
       {int64_t{1}, 20.0, 1.0}},
      {"INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?,?,?,?)",
       {int64_t{1}, int64_t{1}, 0.375, 8.0}},
      {"INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?,?,?)", {int64_t{1}, "DINHEIRO", 19.0}},
      {"INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO) VALUES (?,?,?,?)",
       {int64_t{1}, "Venda #1 - Parcela 1/2", 10.0, "2024-05-31"}},
      {"UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = VALOR_TOTAL, STATUS = 'PAGO', DATA_PAGAMENTO = CURRENT_TIMESTAMP "
       "WHERE ID = ?",
       {int64_t{999}}},
      {"INSERT INTO CONTAS_PAGAR(DESCRICAO,VALOR,DATA_VENCIMENTO,ID_FORNECEDOR,ID_CLIENTE,OBSERVACAO,STATUS) "
       "VALUES(?,?,?,?,?,?,'PENDENTE') RETURNING ID",
       {"Aluguel", 1500.0, "2024-06-10", std::monostate{}, int64_t{1}, std::monostate{}}},
      {"INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, DATA_PAGAMENTO, CATEGORIA) VALUES (?, ?, "
       "CURRENT_DATE, 'PAGO', CURRENT_TIMESTAMP, 'COMISSOES') RETURNING ID",
       {"Comissões de maio", 80.0}},
      {"SELECT FIRST 1 ID FROM CONTAS_RECORRENTES WHERE UPPER(TRIM(COALESCE(STATUS, ''))) = 'ATIVA' AND "
       "(ULTIMA_GERACAO IS NULL OR ULTIMA_GERACAO < ?)",
       {"2024-06-01"}},
      {"INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, ID_TECNICO, EQUIPAMENTO, MARCA, MODELO, NUMERO_SERIE, ACESSORIOS, "
       "DEFEITO_RELATADO, LAUDO_TECNICO, SERVICO_EXECUTADO, OBSERVACOES_GERAIS, VALOR_DESCONTO, VALOR_TOTAL, STATUS) "
       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       {int64_t{1}, int64_t{1}, std::monostate{}, "Notebook", "Marca", "Modelo X", "SN1", "carregador",
        std::string(3000, 'd'), "", "", "", 0.0, 150.0, "Aberta"}},
      {"INSERT INTO ORDENS_SERVICO_ITENS (ID_OS,ID_PRODUTO,QUANTIDADE,PRECO_UNITARIO) VALUES (?,?,?,?)",
       {int64_t{1}, int64_t{1}, int64_t{2}, 75.0}},
      {"INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (?, ?, ?)",
       {int64_t{1}, "PIX", 150.0}},
  };
  for (const auto& s : statements) {
    // Statements with and without RETURNING both go through query(), and the expectation below is
    // not fatal, so one run reports each refused statement with its SQL.
    auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(s.sql, s.params); });
    EXPECT_TRUE(r) << s.sql << ": " << (r ? "" : db::db_error_message(r.error()));
  }

  // What the inserts left to the column defaults.
  EXPECT_EQ(test::query_text(pool, "SELECT STATUS FROM VENDAS WHERE ID = 1"), "CONCLUIDA");
  // DATA_VENDA is not in the column list of the sale's insert, so the time must come from the
  // table's own definition. One sale was inserted, hence 1.
  EXPECT_EQ(test::query_int(pool, "SELECT COUNT(*) FROM VENDAS WHERE DATA_VENDA IS NOT NULL"), 1);
  // The payment update in the list targets ID 999, which matches no row. It proves that the
  // columns exist and leaves receivable 1 with the status it was created with.
  EXPECT_EQ(test::query_text(pool, "SELECT STATUS FROM CONTAS_RECEBER WHERE ID = 1"), "ABERTO");
  // std::get throws if the value is not a double, so a NULL in this column fails the test as
  // surely as a wrong amount does.
  EXPECT_EQ(std::get<double>(test::query_value(pool, "SELECT VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = 1")), 0.0);
  EXPECT_EQ(test::query_text(pool, "SELECT PRIVILEGIO FROM USUARIOS WHERE NOME = 'maria'"), "Administrador");
  // A column too short for 5000 characters would have refused the value or cut it; the size shows
  // that neither happened.
  EXPECT_EQ(test::query_text(pool, "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'").size(), 5000u);
  // Fractions of stock and sale quantities survive: NUMERIC(15,3).
  EXPECT_EQ(std::get<double>(test::query_value(pool, "SELECT QUANTIDADE FROM VENDA_ITENS")), 0.375);
  // Exact comparison of doubles works because 0.375 (3/8) and 3.75 (15/4) have exact binary forms.
  // With two decimals, 0.375 could not be stored and the check above would fail.
  EXPECT_EQ(std::get<double>(test::query_value(pool, "SELECT SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE")), 3.75);
  for (const auto& [table, column] : {std::pair{"MOVIMENTACOES_ESTOQUE", "QUANTIDADE"},
                                      {"MOVIMENTACOES_ESTOQUE", "SALDO_ANTERIOR"},
                                      {"MOVIMENTACOES_ESTOQUE", "SALDO_POSTERIOR"},
                                      {"VENDA_ITENS", "QUANTIDADE"}}) {
    // Firebird keeps the scale as a negative number, so three decimals are stored as -3 and
    // negating gives the 3 of "15,3". This catches a column whose scale is too small even where
    // the sample value would fit, such as the quantity 1.5.
    EXPECT_EQ(test::query_text(pool,
                               "SELECT f.RDB$FIELD_PRECISION || ',' || -f.RDB$FIELD_SCALE FROM RDB$RELATION_FIELDS rf "
                               "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE "
                               "TRIM(rf.RDB$RELATION_NAME) = ? AND TRIM(rf.RDB$FIELD_NAME) = ?",
                               {table, column}),
              "15,3")
        << table << "." << column;
  }
}

// Start-up code may run the pass on a database that already has its tables, so a repeat has to
// leave both structure and identity as they were.
TEST_F(BaseTablesTest, ASecondPassChangesNothing) {
  ASSERT_TRUE(ensure());
  // Both values are taken between the two passes; taken later, they would be compared with
  // themselves.
  const auto before = catalogue();
  const auto id = database_id();
  // Discards the call recorded by the first pass, so that the check at the end sees the second
  // pass alone.
  fns.calls.take();

  ASSERT_TRUE(ensure());
  EXPECT_EQ(catalogue(), before);
  EXPECT_EQ(database_id(), id);
  // The product table is there now: nothing asks for it again.
  EXPECT_TRUE(fns.calls.take().empty());
}

TEST_F(BaseTablesTest, DatabaseIdIsMadeOnceAndNeverReplaced) {
  // The third group must begin with 4 (the version) and the fourth with 8, 9, a or b (the
  // variant); the other digits are free, in lower case.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // One sample proves little: a generator that left version and variant to chance would still
  // match one time in 64 (1/16 times 1/4). Twenty samples make such luck negligible.
  for (int i = 0; i < 20; ++i) {
    auto id = db::random_uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, uuid_v4)) << *id;
  }

  ASSERT_TRUE(ensure());
  EXPECT_TRUE(std::regex_match(database_id(), uuid_v4)) << database_id();

  // An identity that a database already has stays, whatever it looks like.
  exec_fresh("UPDATE CONFIGURACOES SET VALOR = 'identidade-antiga' WHERE CHAVE = 'DATABASE_ID'");
  // The row is now recognised by its key alone, since its value is no UUID. A pass that judged the
  // value, or inserted without looking, would show up in the text or in the count below.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(database_id(), "identidade-antiga");
  EXPECT_EQ(test::query_int(pool, "SELECT COUNT(*) FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'"), 1);
}

// The objects are created before the first pass, under names that the pass wants to use itself.
TEST_F(BaseTablesTest, TablesADatabaseAlreadyHasAreLeftAlone) {
  exec_fresh("CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60))");
  exec_fresh("CREATE TABLE PRODUTOS_SERVICOS (ID INTEGER NOT NULL PRIMARY KEY, DESCRICAO VARCHAR(100))");
  // Uses CLIENTES, so it must come after that table. A view occupies the same name space as tables
  // in Firebird, and creating a table of this name would be refused.
  exec_fresh("CREATE VIEW CONTAS_PAGAR (ID) AS SELECT ID FROM CLIENTES");
  ASSERT_TRUE(ensure());

  // Two columns, ID and NOME, as created above: the pass neither added its own columns nor rebuilt
  // the table.
  EXPECT_EQ(test::query_int(pool, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CLIENTES'"), 2);
  // RDB$VIEW_BLR is filled for views only, so a count of 1 means the name still belongs to the
  // view.
  EXPECT_EQ(test::query_int(pool,
                            "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'CONTAS_PAGAR' AND "
                            "RDB$VIEW_BLR IS NOT NULL"),
            1);
  // The legacy product table is folded into ESTOQUE by its own step, later.
  EXPECT_FALSE(*db::table_exists(pool, "ESTOQUE"));
  // With PRODUTOS_SERVICOS present the function that a new database needs is not called, in
  // contrast to the first test of this fixture.
  EXPECT_TRUE(fns.calls.take().empty());
  // Existing objects do not end the pass early: the tables not yet there are still made.
  EXPECT_TRUE(*db::table_exists(pool, "VENDAS"));
}

// A provisioned server: the application user may not create tables, so the
// owner makes them through isql and grants the application user its rights.
TEST(BaseTablesOwner, RestrictedApplicationUserGetsItsTablesFromTheOwner) {
  // Stands apart from the fixture because the pool has to log in as the restricted user and the
  // tools have to reach the owner.
  test::OwnerSetup owner;
  auto tools = owner.tools.env();
  test::SchemaFunctions fns(tools);
  auto pool = owner.app_pool();

  auto r = db::ensure_base_tables(pool, fns.registry, tools);
  ASSERT_TRUE(r) << r.error();

  auto scripts = owner.tools.runs_of("isql-fb");
  // Fatal on purpose, because front() on an empty list is undefined.
  ASSERT_FALSE(scripts.empty());
  // One script with every table, refused to the application user at the first.
  const auto& first = scripts.front();
  EXPECT_EQ(first.env_or("ISC_USER"), owner.backup.user);
  // The blank and bracket after the name keep a longer name from matching: "CREATE TABLE VENDAS ("
  // is not found in the statement for VENDAS_PAGAMENTOS.
  for (const auto& t : db::all_base_tables(fns.registry))
    EXPECT_NE(first.stdin_text.find("CREATE TABLE " + std::string(t.name) + " ("), std::string::npos) << t.name;
  // Had the application user created the table itself, it would be listed here as its owner.
  EXPECT_NE(owner.table_owner("VENDAS"), owner.app.user);
  // Granted: the application user reads what the owner made.
  EXPECT_EQ(test::query_int(pool, "SELECT COUNT(*) FROM CONFIGURACOES WHERE CHAVE = 'DATABASE_ID'"), 1);
  EXPECT_TRUE(*db::table_exists(pool, "ESTOQUE"));
}

}  // namespace

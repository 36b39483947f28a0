// The food tables' schema step on private databases of the real server:
// what an empty database gets, what a later call and a partial database
// run, the seeds' rules, a terminal, a seeding cut short, first callers at
// once, and the upgrade running it as its step 25.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/connection.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "food/food_schema.hpp"
#include "sales/sales_tables.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

struct Fresh {
  test::TestDatabase tdb;
  db::DbPool pool;
  Fresh() {
    auto p = db::build_pool(tdb.config(4));
    EXPECT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }
  std::vector<json> rows(const std::string& sql) { return test::query_json(tdb.admin(), sql); }
  int64_t count(const std::string& table) {
    return rows("SELECT COUNT(*) AS N FROM " + table)[0]["N"].get<int64_t>();
  }
};

// No owner's isql: the step goes straight on to the test's own connection,
// and every schema change counted below is one of the step's statements.
std::expected<void, std::string> run(const db::DbPool& pool, db::SchemaOnce& once,
                                     std::function<void()> before_seed = {}) {
  const db::ToolEnv tools = test::owner_out_of_reach();
  FoodSchemaEnv env{.once = &once, .tools = &tools, .before_seed_writes = std::move(before_seed)};
  return ensure_food_schema(pool, env);
}

TEST(FoodSchema, EmptyDatabaseGetsTablesColumnsIndexesAndSeedsThenNothingMore) {
  Fresh f;
  db::SchemaOnce once;
  const uint64_t changes = db::schema_changes();
  ASSERT_TRUE(run(f.pool, once));
  // 14 tables, 8 later columns (TIPO comes with its table; VENDAS.VALOR_OUTROS
  // waits for a VENDAS table, which a bare database lacks), 7 indexes.
  EXPECT_EQ(db::schema_changes() - changes, 29u);
  EXPECT_FALSE(*db::table_exists(f.pool, "VENDAS"));
  for (auto t : {"FOOD_SETORES_IMP", "FOOD_MESAS", "FOOD_COMANDAS", "FOOD_COMANDA_ITENS", "FOOD_GRUPOS_ADIC",
                 "FOOD_ADICIONAIS", "FOOD_PIZZA_CONFIG", "FOOD_ENTREGADORES", "FOOD_ENTREGAS", "FOOD_IFOOD_CONFIG",
                 "FOOD_IFOOD_EVENTOS", "FOOD_TERMINAIS", "FOOD_OPERACOES_IDEMP", "VENDA_ITENS_AVULSOS"})
    EXPECT_TRUE(*db::table_exists(f.pool, t)) << t;
  for (auto [t, c] : {std::pair{"FOOD_COMANDA_ITENS", "PROD_STATUS"}, {"FOOD_COMANDA_ITENS", "ENVIADO_EM"},
                      {"FOOD_COMANDA_ITENS", "PRONTO_EM"}, {"FOOD_COMANDA_ITENS", "USUARIO_NOME"},
                      {"FOOD_COMANDAS", "VERSAO"}, {"FOOD_COMANDAS", "CLIENTE_TELEFONE"},
                      {"FOOD_COMANDAS", "ENDERECO_ENTREGA"}, {"FOOD_OPERACOES_IDEMP", "TIPO"},
                      {"FOOD_IFOOD_EVENTOS", "RESERVADO_EM"}})
    EXPECT_TRUE(*db::column_exists(f.pool, t, c)) << t << "." << c;
  for (auto i : {"IX_FOOD_COM_STATUS", "IX_FOOD_COM_MESA", "IX_FOOD_ITENS_COM", "IX_FOOD_ENT_STATUS",
                 "UX_FOOD_IFOOD_EVT", "IX_FOOD_IDEMP_TERM", "IX_VENDA_AVULSOS_VENDA"})
    EXPECT_TRUE(*db::index_exists(f.pool, i)) << i;

  auto sectors = f.rows("SELECT NOME, IMPRESSORA, TIPO_ENVIO, ATIVO FROM FOOD_SETORES_IMP ORDER BY ID");
  ASSERT_EQ(sectors.size(), 3u);
  EXPECT_EQ(sectors[0], (json{{"NOME", "Cozinha"}, {"IMPRESSORA", ""}, {"TIPO_ENVIO", "ESCPOS"}, {"ATIVO", 1}}));
  EXPECT_EQ(sectors[1]["NOME"], "Bar / Bebidas");
  EXPECT_EQ(sectors[2]["NOME"], "Pizzaria");
  auto pizza = f.rows("SELECT REGRA_PRECO, MAX_SABORES, BORDAS_JSON FROM FOOD_PIZZA_CONFIG");
  ASSERT_EQ(pizza.size(), 1u);
  EXPECT_EQ(pizza[0]["REGRA_PRECO"], "MAIOR_VALOR");
  EXPECT_EQ(pizza[0]["MAX_SABORES"], 4);
  EXPECT_EQ(pizza[0]["BORDAS_JSON"],
            R"([{"nome":"Sem Borda","preco":0.0},{"nome":"Catupiry","preco":10.0},{"nome":"Cheddar","preco":10.0},{"nome":"Chocolate","preco":12.0}])");
  auto tables = f.rows("SELECT NUMERO, NOME, CAPACIDADE, SETOR, STATUS, ATIVO FROM FOOD_MESAS ORDER BY ID");
  ASSERT_EQ(tables.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(tables[i], (json{{"NUMERO", std::to_string(i + 1)}, {"NOME", "Mesa " + std::to_string(i + 1)},
                               {"CAPACIDADE", 4}, {"SETOR", "Salão"}, {"STATUS", "LIVRE"}, {"ATIVO", 1}}));

  const uint64_t before = db::statements_run();
  ASSERT_TRUE(run(f.pool, once));
  EXPECT_EQ(db::statements_run(), before) << "a second call runs no statement";

  // A database lacking only VERSAO gets one ALTER; an inactive sector keeps
  // the sectors from being seeded while an empty table list is seeded again.
  f.tdb.exec("ALTER TABLE FOOD_COMANDAS DROP VERSAO");
  f.tdb.exec("DELETE FROM FOOD_SETORES_IMP");
  f.tdb.exec("INSERT INTO FOOD_SETORES_IMP (NOME, ATIVO) VALUES ('Antigo', 0)");
  f.tdb.exec("DELETE FROM FOOD_MESAS");
  db::forget_catalogue_snapshot(f.pool);
  db::SchemaOnce again;
  const uint64_t changes2 = db::schema_changes();
  ASSERT_TRUE(run(f.pool, again));
  EXPECT_EQ(db::schema_changes() - changes2, 1u);
  EXPECT_TRUE(*db::column_exists(f.pool, "FOOD_COMANDAS", "VERSAO"));
  EXPECT_EQ(f.count("FOOD_SETORES_IMP"), 1);
  EXPECT_EQ(f.count("FOOD_MESAS"), 8);
  EXPECT_EQ(f.count("FOOD_PIZZA_CONFIG"), 1);

  // Once the sales tables are there, the sale's other charges follow.
  f.tdb.exec(std::string(sales::kCreateVendas));
  db::forget_catalogue_snapshot(f.pool);
  db::SchemaOnce third;
  const uint64_t changes3 = db::schema_changes();
  ASSERT_TRUE(run(f.pool, third));
  EXPECT_EQ(db::schema_changes() - changes3, 1u);
  EXPECT_TRUE(*db::column_exists(f.pool, "VENDAS", "VALOR_OUTROS"));
}

TEST(FoodSchema, ConnectionCutWhileSeedingStillSucceedsAndFirstCallersSeedOnce) {
  Fresh f;
  db::SchemaOnce once;
  auto r = run(f.pool, once, [&] {
    for (int64_t id : f.tdb.user_attachments()) f.tdb.kill_attachment(id);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(once.done());
  EXPECT_EQ(f.count("FOOD_MESAS"), 0);
  EXPECT_EQ(f.count("FOOD_SETORES_IMP"), 0);

  // Eight first callers of a process at once: one set of seeds (on a new
  // pool: the cut left the old one's connections dead).
  auto fresh_pool = db::build_pool(f.tdb.config(4));
  ASSERT_TRUE(fresh_pool);
  f.pool = *fresh_pool;
  db::SchemaOnce first;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!run(f.pool, first)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f.count("FOOD_MESAS"), 8);
  EXPECT_EQ(f.count("FOOD_SETORES_IMP"), 3);
  EXPECT_EQ(f.count("FOOD_PIZZA_CONFIG"), 1);
}

TEST(FoodSchema, TerminalGetsTheOwnerRefusalAndNothingIsCreated) {
  test::OwnerSetup env;
  env.become_terminal();
  auto pool = env.app_pool();
  db::SchemaOnce once;
  FoodSchemaEnv e{.once = &once, .tools = nullptr};
  const db::ToolEnv tools = env.tools.env();
  e.tools = &tools;
  auto r = ensure_food_schema(pool, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kFoodSchemaTerminalPrefix) + std::string(db::kTerminalSchemaRefusal));
  EXPECT_FALSE(once.done());
  EXPECT_FALSE(*db::table_exists(env.admin_pool(), "FOOD_MESAS"));
  EXPECT_TRUE(env.tools.runs_of("isql-fb").empty());
  env.become_server();
}

}  // namespace
}  // namespace qv::food

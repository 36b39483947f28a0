// The schema steps of the cash register on a provisioned server, where the
// application user may not change the schema and the owner's isql run does.
#include <gtest/gtest.h>

#include "app/router.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "sales/sales_schema.hpp"
#include "sales/sales_tables.hpp"

namespace qv::sales {
namespace {

TEST(CashClosureSchema, ServerCreatesTerminalRefusesAndASecondCallTouchesNothing) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  auto admin = owner.admin_pool();
  const auto tools = owner.tools.env();

  owner.become_terminal();
  db::SchemaOnce on_terminal;
  auto refused = ensure_cash_closure_schema(pool, on_terminal, tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), db::kTerminalSchemaRefusal);
  EXPECT_FALSE(*db::table_exists(admin, "CAIXA_FECH_CONF"));

  owner.become_server();
  db::SchemaOnce ready;
  auto made = ensure_cash_closure_schema(pool, ready, tools);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*db::table_exists(admin, "CAIXA_FECH_CONF"));
  EXPECT_TRUE(*db::index_exists(admin, "IX_CAIXAFECH_SES"));
  EXPECT_NE(owner.table_owner("CAIXA_FECH_CONF"), owner.app.user);

  const size_t runs = owner.tools.runs().size();
  owner.db.exec("DROP TABLE CAIXA_FECH_CONF");
  EXPECT_TRUE(ensure_cash_closure_schema(pool, ready, tools));
  EXPECT_FALSE(*db::table_exists(admin, "CAIXA_FECH_CONF"));
  EXPECT_EQ(owner.tools.runs().size(), runs);

  // A table that is there already needs no owner: a fresh flag only looks.
  owner.db.exec(std::string(kCreateCaixaFechConf));
  db::SchemaOnce again;
  EXPECT_TRUE(ensure_cash_closure_schema(pool, again, tools));
  EXPECT_EQ(owner.tools.runs().size(), runs);
}

// What the upgrade runs at its step: the indexes of the sales and cash
// tables, among them the one that keeps a second open session out.
TEST(CashClosureSchema, UpgradeStepMakesTheIndexes) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  auto admin = owner.admin_pool();
  for (auto ddl : {kCreateCaixaSessoes, kCreateCaixaMovimentacoes, kCreateVendas, kCreateVendaItens,
                   kCreateVendasPagamentos})
    owner.db.exec(std::string(ddl));
  register_sales_schema_functions();
  auto step = db::process_schema_registry().find("ensure_cash_closure_schema");
  ASSERT_TRUE(step);
  auto r = (*step)(pool);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*db::table_exists(admin, "CAIXA_FECH_CONF"));
  for (const auto& ix : kSalesIndexes) EXPECT_TRUE(*db::index_exists(admin, ix.name)) << ix.name;
  EXPECT_TRUE(owner.db.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('FECHADO')"));
  EXPECT_TRUE(owner.db.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('FECHADO')"));
  EXPECT_TRUE(owner.db.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')"));
  EXPECT_FALSE(owner.db.admin().exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')"));
  // Run again, it finds everything in place.
  EXPECT_TRUE((*step)(pool));
}


// A database where two sessions were left open by an older version: the
// unique index cannot be made, the upgrade goes on without it, and the
// opening still refuses while a session is open.
TEST(CashClosureSchema, OldRowsThatBreakTheUniqueIndexDoNotStopTheUpgrade) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  auto admin = owner.admin_pool();
  for (auto ddl : {kCreateCaixaSessoes, kCreateCaixaMovimentacoes, kCreateVendas, kCreateVendaItens,
                   kCreateVendasPagamentos})
    owner.db.exec(std::string(ddl));
  owner.db.exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  owner.db.exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  ASSERT_TRUE(db::grant_app_permissions());
  db::SchemaOnce ready;
  auto indexes = ensure_sales_indexes(pool, ready, owner.tools.env());
  ASSERT_FALSE(indexes);
  EXPECT_TRUE(indexes.error().starts_with(kSalesIndexFailurePrefix)) << indexes.error();
  for (const auto& ix : kSalesIndexes)
    EXPECT_EQ(*db::index_exists(admin, ix.name), ix.name != kOpenSessionIndex) << ix.name;

  register_sales_schema_functions();
  auto step = db::process_schema_registry().find("ensure_cash_closure_schema");
  ASSERT_TRUE(step);
  auto r = (*step)(pool);
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(*db::table_exists(admin, "CAIXA_FECH_CONF"));
  auto o = app::dispatch_channel(pool, "abrir-caixa", {{"valorAbertura", 1}, {"user", {{"id", 1}}}});
  EXPECT_EQ(o.error, "erro Firebird: error: Já existe um caixa aberto.");
}


// On a server whose owner run cannot happen, the application's own
// connection is tried; when that is refused too, both reasons are given.
TEST(CashClosureSchema, BothRoutesFailingGiveBothReasons) {
  test::OwnerSetup owner;
  auto pool = owner.app_pool();
  owner.tools.hidden = {"isql-fb"};
  db::SchemaOnce ready;
  auto r = ensure_cash_closure_schema(pool, ready, owner.tools.env());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(std::string(kCashClosureFailurePrefix) +
                                    "Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados.; "))
      << r.error();
  EXPECT_FALSE(*db::table_exists(owner.admin_pool(), "CAIXA_FECH_CONF"));
  EXPECT_FALSE(ready.done());
}

}  // namespace
}  // namespace qv::sales

// The schema upgrade runner on real databases: its bookkeeping with every
// schema function registered (the modules this build lacks stand in as
// test-only doubles), the steps it picks from the stored version, its own
// steps' catalogue checks, and the real build as it stands.

#include "db/schema_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "db/install_config.hpp"
#include "db/migrations.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_guards.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"
#include "app/router.hpp"

using namespace qv;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The calls a run on an empty database makes, step by step as the upgrade
// is laid out; the first is the base tables' product table.
const std::vector<std::string> kEveryCallFromEmpty = {
    // base tables: no product table yet
    "ensure_estoque_v33",
    // 13, 15, 16
    "ensure_os_config_permission", "products.details.migrate", "finance.terms.migrate",
    // 19, 20, 21
    "ensure_fiscal_schema", "ensure_fiscal_schema", "ensure_fiscal_schema",
    // 22, 23
    "ensure_stock_schema", "ensure_carriers_schema", "ensure_purchases_schema",
    // 24, 25, 26
    "ensure_cash_closure_schema", "ensure_kits_variations_schema", "ensure_pricing_schema", "ensure_food_schema",
    "ensure_estoque_v33",
    // 27
    "widen_stock_quantity_columns", "ensure_label_templates_schema", "ensure_os_agenda_schema",
    "ensure_ifood_catalog_schema",
    // 28
    "ensure_catalog_extras_schema", "ensure_lots_serials_schema", "ensure_composition_schema", "ensure_sellers_schema",
    "ensure_loyalty_schema", "ensure_promotions_schema", "ensure_nutrition_schema",
    // 29, 30, 31
    "ensure_dav_schema", "ensure_exchanges_schema", "ensure_commercial_orders_schema", "ensure_ledger_schema",
    "ensure_banking_schema", "ensure_card_schema", "ensure_pdv_config_schema", "ensure_pix_local_schema",
    "ensure_price_checker_schema",
    // 32, 33, 35
    "ensure_os_agenda_schema", "ensure_estoque_v33", "ensure_schema_v35", "ensure_sales_indexes",
    "ensure_os_vehicle_schema", "ensure_stock_schema", "ensure_exchanges_schema", "ensure_day_totals_schema",
};

// What a database at or past the target runs on every call.
const std::vector<std::string> kAlwaysRun = {"ensure_estoque_v33", "ensure_schema_v35", "ensure_sales_indexes",
                                             "ensure_os_vehicle_schema", "ensure_stock_schema",
                                             "ensure_exchanges_schema", "ensure_day_totals_schema"};

// Through an attachment of its own that goes away at once: statements the
// fixture prepared would otherwise keep its tables in use, and a DROP TABLE
// of the upgrade would wait for them for ever.
void load_fixture(test::TestDatabase& db, const std::string& file) {
  auto c = db.connect();
  for (const auto& s : test::fixture_statements(file)) {
    auto r = c->exec(s);
    ASSERT_TRUE(r) << s << ": " << r.error().text();
  }
}

json reply(int initial, int current, bool migrated) {
  return json{{"success", true},
              {"initialVersion", initial},
              {"currentVersion", current},
              {"targetVersion", 35},
              {"migrated", migrated}};
}

class SchemaRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::build_pool(tdb.config(2));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }

  std::expected<json, std::string> run() { return db::run_migrations(pool, {&fns.registry, &tools}); }
  int32_t version() { return *db::schema_version(pool); }
  bool column(std::string_view t, std::string_view c) { return *db::column_exists(pool, t, c); }

  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  db::DbPool pool;
  db::ToolEnv tools = test::owner_out_of_reach();
  test::SchemaFunctions fns{tools};
};

TEST_F(SchemaRunnerTest, EmptyDatabaseReachesTheTargetThroughEveryStep) {
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reply(1, 35, true));
  EXPECT_EQ(version(), 35);
  EXPECT_EQ(fns.calls.take(), kEveryCallFromEmpty);

  // What the runner's own steps leave on a new database.
  struct Object {
    const char* what;
    std::expected<bool, std::string> found;
  };
  const Object objects[] = {
      {"ORCAMENTOS (9)", db::table_exists(pool, "ORCAMENTOS")},
      {"ORCAMENTO_ITENS (9)", db::table_exists(pool, "ORCAMENTO_ITENS")},
      {"BUSINESS_OPERATIONS (17)", db::table_exists(pool, "BUSINESS_OPERATIONS")},
      {"GEN_OS_ROBUST (17)", db::generator_exists(pool, "GEN_OS_ROBUST")},
      {"FK_CR_PRODUTO (3)", db::constraint_exists(pool, "FK_CR_PRODUTO")},
      {"FK_CR_VENDA (4)", db::constraint_exists(pool, "FK_CR_VENDA")},
      {"FK_CR_OS (4)", db::constraint_exists(pool, "FK_CR_OS")},
      {"FK_ORCAMENTO_ITENS_PRODUTO (9)", db::constraint_exists(pool, "FK_ORCAMENTO_ITENS_PRODUTO")},
      {"UX_CONTA_RECOR_COMPETENCIA (18)", db::index_exists(pool, "UX_CONTA_RECOR_COMPETENCIA")},
      {"CONTAS_RECORRENTES.ID_PRODUTO (3)", db::column_exists(pool, "CONTAS_RECORRENTES", "ID_PRODUTO")},
      {"CONTAS_RECEBER.LUCRO_PREVISTO (6)", db::column_exists(pool, "CONTAS_RECEBER", "LUCRO_PREVISTO")},
      {"CAIXA_MOVIMENTACOES.ID_CONTA_RECEBER (7)", db::column_exists(pool, "CAIXA_MOVIMENTACOES", "ID_CONTA_RECEBER")},
      {"USUARIOS.PERM_CONFIG (8)", db::column_exists(pool, "USUARIOS", "PERM_CONFIG")},
      {"ORDENS_SERVICO.COR (11)", db::column_exists(pool, "ORDENS_SERVICO", "COR")},
      {"USUARIOS.PERM_OS_CONFIG (13)", db::column_exists(pool, "USUARIOS", "PERM_OS_CONFIG")},
      {"VENDA_ITENS.TIPO_ITEM (17)", db::column_exists(pool, "VENDA_ITENS", "TIPO_ITEM")},
      {"VENDAS.ID_SESSAO (17)", db::column_exists(pool, "VENDAS", "ID_SESSAO")},
      {"ORDENS_SERVICO.ROW_VERSION (17)", db::column_exists(pool, "ORDENS_SERVICO", "ROW_VERSION")},
      {"ORDENS_SERVICO_PAGAMENTOS.TAXAS_CARTAO (18)",
       db::column_exists(pool, "ORDENS_SERVICO_PAGAMENTOS", "TAXAS_CARTAO")},
      {"CLIENTES.CODIGO (35)", db::column_exists(pool, "CLIENTES", "CODIGO")},
  };
  for (const auto& o : objects) {
    ASSERT_TRUE(o.found) << o.what << ": " << o.found.error();
    EXPECT_TRUE(*o.found) << o.what;
  }
  // The sale's session column carries its key to the cash sessions.
  EXPECT_EQ(test::query_int(pool,
                            "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS s ON "
                            "s.RDB$INDEX_NAME = rc.RDB$INDEX_NAME WHERE rc.RDB$RELATION_NAME = 'VENDAS' AND "
                            "rc.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' AND TRIM(s.RDB$FIELD_NAME) = 'ID_SESSAO'"),
            1);
}

TEST_F(SchemaRunnerTest, AtOrPastTheTargetOnlyTheAlwaysRunStepsRun) {
  ASSERT_TRUE(run());
  fns.calls.take();
  const int cases[] = {35, 40};
  for (int stored : cases) {
    ASSERT_TRUE(db::set_schema_version(pool, stored));
    auto r = run();
    ASSERT_TRUE(r) << stored << ": " << r.error();
    EXPECT_EQ(*r, reply(stored, stored, false)) << stored;
    EXPECT_EQ(fns.calls.take(), kAlwaysRun) << stored;
    EXPECT_EQ(version(), stored);
  }
}

TEST_F(SchemaRunnerTest, StoredVersionDecidesWhereTheRunStarts) {
  struct Case {
    int stored;
    const char* first_call;
    bool os_flags_added;
  };
  // Versions 12 and 14 are never written by the runner: step 13 serves a
  // database at 12, step 15 one at 14.
  const Case cases[] = {{12, "ensure_os_config_permission", true}, {14, "products.details.migrate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    test::TestDatabase legacy;
    load_fixture(legacy, "schema/legacy_before_13.sql");
    db::Param version[] = {int64_t{c.stored}};
    ASSERT_TRUE(legacy.connect()->exec("INSERT INTO SCHEMA_INFO (VERSAO) VALUES (?)", version));
    auto p = db::build_pool(legacy.config(2));
    ASSERT_TRUE(p);
    test::SchemaFunctions local(tools);

    auto r = db::run_migrations(*p, {&local.registry, &tools});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, reply(c.stored, 35, true));
    auto calls = local.calls.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), c.first_call);
    EXPECT_EQ(*db::column_exists(*p, "USUARIOS", "PERM_OS_CONFIG"), c.os_flags_added);
    // Step 8 did not run again: the administrator's finance flag stays off.
    EXPECT_EQ(test::query_int(*p, "SELECT PERM_FINANCEIRO FROM USUARIOS WHERE NOME = 'caio'"), 0);
    if (c.os_flags_added) {
      // Administrators (trimmed) and users with the settings flag get the
      // service-order settings; everybody keeps orders, dashboard and history.
      auto rows = db::with_connection(*p, [](db::Connection& conn) {
        return conn.query(
            "SELECT NOME, PERM_OS_CONFIG, PERM_OS_ORDERS, PERM_OS_DASHBOARD, PERM_OS_HISTORY FROM USUARIOS ORDER BY "
            "NOME");
      });
      ASSERT_TRUE(rows);
      std::vector<std::vector<int64_t>> flags;
      for (const auto& row : *rows) {
        std::vector<int64_t> f;
        for (size_t i = 1; i < row.size(); ++i) f.push_back(std::get<int64_t>(row[i].value));
        flags.push_back(f);
      }
      EXPECT_EQ(flags, (std::vector<std::vector<int64_t>>{{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 1, 1}}));
    }
  }
}

TEST_F(SchemaRunnerTest, DatabaseAt33RetiresTheAuditTableOnItsWayTo35) {
  load_fixture(tdb, "schema/legacy_v33.sql");
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, reply(33, 35, true));
  EXPECT_EQ(fns.calls.take(), kAlwaysRun);
  EXPECT_FALSE(*db::table_exists(pool, "BUSINESS_AUDIT"));
}

TEST_F(SchemaRunnerTest, DuplicateCompetencesStopTheRunAt17AndTheNextRunResumes) {
  load_fixture(tdb, "schema/legacy_v17_duplicate_competences.sql");

  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("Já existe um registro com estes dados (código Firebird 335544349)."), std::string::npos)
      << first.error();
  EXPECT_EQ(version(), 17);
  // No transaction around a step: the columns added before the index stay.
  EXPECT_TRUE(column("CONTAS_RECEBER", "VALOR_PRINCIPAL"));
  EXPECT_TRUE(column("ORDENS_SERVICO_PAGAMENTOS", "TAXAS_CARTAO"));
  EXPECT_FALSE(*db::index_exists(pool, "UX_CONTA_RECOR_COMPETENCIA"));
  // Nothing after the failed step ran.
  EXPECT_TRUE(fns.calls.take().empty());

  ASSERT_TRUE(tdb.connect()->exec("DELETE FROM CONTAS_RECEBER WHERE ID = 2"));
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, reply(17, 35, true));
  EXPECT_TRUE(*db::index_exists(pool, "UX_CONTA_RECOR_COMPETENCIA"));
}

TEST_F(SchemaRunnerTest, ServiceOrderSequenceIsSetOnlyWhenStep17MakesIt) {
  struct Case {
    const char* what;
    std::optional<int> existing;
    int64_t expected;
  };
  const Case cases[] = {{"new sequence starts after the highest order", std::nullopt, 900},
                        {"an existing sequence keeps its value", 500, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDatabase legacy;
    load_fixture(legacy, "schema/legacy_v16_service_orders.sql");
    if (c.existing) {
      auto conn = legacy.connect();
      ASSERT_TRUE(conn->exec("CREATE SEQUENCE GEN_OS_ROBUST"));
      ASSERT_TRUE(conn->exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH " + std::to_string(*c.existing)));
    }
    auto p = db::build_pool(legacy.config(2));
    ASSERT_TRUE(p);
    test::SchemaFunctions local(tools);
    auto r = db::run_migrations(*p, {&local.registry, &tools});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::query_int(*p, "SELECT GEN_ID(GEN_OS_ROBUST, 0) FROM RDB$DATABASE"), c.expected);
    EXPECT_EQ(db::max_service_order_id(*p).value_or(-1), 900);
  }
}

TEST_F(SchemaRunnerTest, MissingRegistrationNamesTheStepAndRecordsNothingFromIt) {
  struct Case {
    const char* removed;
    const char* text;
    int32_t recorded;
    bool later_steps_ran;
  };
  const Case cases[] = {
      {"ensure_fiscal_schema",
       "Etapa 19 do esquema indisponível: ensure_fiscal_schema não registrada. Banco de dados atualizado até a "
       "versão 18 do esquema.",
       18, true},
      {"ensure_os_config_permission",
       "Etapa 13 do esquema indisponível: ensure_os_config_permission não registrada. Banco de dados atualizado até "
       "a versão 11 do esquema.",
       11, true},
      // The base tables need the product table before any step can run.
      {"ensure_estoque_v33", "Etapa 26 do esquema indisponível: ensure_estoque_v33 não registrada.", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    test::TestDatabase fresh;
    auto p = db::build_pool(fresh.config(2));
    ASSERT_TRUE(p);
    test::SchemaFunctions local(tools);
    local.registry.remove(c.removed);

    auto r = db::run_migrations(*p, {&local.registry, &tools});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(*db::schema_version(*p), c.recorded);
    auto calls = local.calls.take();
    // Every step is catalogue-checked: those after the gap still run.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ensure_schema_v35"), c.later_steps_ran ? 1 : 0);
    EXPECT_EQ(*db::table_exists(*p, "BUSINESS_OPERATIONS"), c.later_steps_ran);

    // Once the module registers, the next run records the rest.
    if (!c.later_steps_ran) continue;
    local.registry.add(c.removed, local.test_double(c.removed));
    auto again = db::run_migrations(*p, {&local.registry, &tools});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, reply(c.recorded, 35, true));
  }
}

// The owner-first run that passes over what the application's connection
// refuses: a terminal changes nothing and answers the owner's refusal; a
// server whose owner is out of reach tries every statement, a failing one
// stopping neither the rest nor the step.
TEST_F(SchemaRunnerTest, OwnerFirstSkippingTriesEveryStatementOnAServerAndNoneOnATerminal) {
  const std::vector<std::string> statements = {"CREATE TABLE QV_SKIP_A (ID INTEGER)",
                                               "CREATE TABLE QV_SKIP_A (ID INTEGER)",
                                               "CREATE TABLE QV_SKIP_B (ID INTEGER)"};
  ASSERT_TRUE(db::save_install_config({.install_role = "terminal"}));
  auto refused = db::run_schema_owner_first_skipping(pool, statements, tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), db::kTerminalSchemaRefusal);
  EXPECT_FALSE(*db::table_exists(pool, "QV_SKIP_A"));

  ASSERT_TRUE(db::save_install_config({.install_role = "server"}));
  auto ran = db::run_schema_owner_first_skipping(pool, statements, tools);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(*db::table_exists(pool, "QV_SKIP_A"));
  EXPECT_TRUE(*db::table_exists(pool, "QV_SKIP_B"));
}

TEST(SchemaRegistry, RefusesNamesNoStepCalls) {
  db::SchemaRegistry r;
  auto ok = [](const db::DbPool&) -> std::expected<void, std::string> { return {}; };
  EXPECT_FALSE(r.add("ensure_fiscal_schemas", ok));
  EXPECT_TRUE(r.add("ensure_fiscal_schema", ok));
  EXPECT_FALSE(r.contains("ensure_fiscal_schemas"));
  EXPECT_EQ(r.missing().size(), std::size(db::kSchemaFunctionNames) - 1);
}

TEST(SchemaOnce, SecondCallerWaitsForTheFirstRunAndAFailureIsTriedAgain) {
  const db::DbPool no_database;  // the process's lock alone
  db::SchemaOnce once;
  std::atomic<int> runs{0};
  std::atomic<bool> first_running{false};
  auto slow_work = [&]() -> std::expected<void, std::string> {
    first_running = true;
    std::this_thread::sleep_for(200ms);
    ++runs;
    return {};
  };
  std::thread first([&] { EXPECT_TRUE(once.run(no_database, slow_work)); });
  while (!first_running) std::this_thread::yield();
  // Arrives while the first run is under way: it waits, then finds it done
  // (the first run has finished by the time it returns, and ran alone).
  EXPECT_TRUE(once.run(no_database, slow_work));
  EXPECT_EQ(runs, 1);
  first.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.done());

  db::SchemaOnce failing;
  int attempts = 0;
  auto fails_once = [&]() -> std::expected<void, std::string> {
    if (++attempts == 1) return std::unexpected(std::string("falhou"));
    return {};
  };
  EXPECT_EQ(failing.run(no_database, fails_once).error(), "falhou");
  EXPECT_FALSE(failing.done());
  EXPECT_TRUE(failing.run(no_database, fails_once));
  EXPECT_TRUE(failing.run(no_database, fails_once));
  EXPECT_EQ(attempts, 2);
  failing.reset();
  EXPECT_TRUE(failing.run(no_database, fails_once));
  EXPECT_EQ(attempts, 3);
}

// The build as it stands, the way the program runs it: the modules'
// registrations of the program, the channel the screens would use, the
// restricted application user of a provisioned server, every schema change
// made by the owner through isql.
TEST(SchemaRunnerRealBuild, RunsEveryStepItHasAndRecordsUpToTheFirstMissing) {
  qv::app::register_module_schema_functions();
  test::OwnerSetup owner;
  db::reset_estoque_v33_check();
  auto pool = owner.app_pool();
  // As at start-up: the application user's rights come before the upgrade.
  ASSERT_TRUE(db::grant_app_permissions());

  // Each registered function writes its name down before doing its real work.
  db::SchemaRegistry& registry = db::process_schema_registry();
  const db::SchemaRegistry registered = registry;
  test::SchemaCalls calls;
  struct Restore {
    db::SchemaRegistry& to;
    const db::SchemaRegistry& from;
    ~Restore() { to = from; }
  } restore{registry, registered};
  for (auto name : db::kSchemaFunctionNames) {
    auto fn = registered.find(name);
    if (!fn) continue;
    registry.add(name, [&calls, name = std::string(name), fn = *fn](const db::DbPool& p) {
      calls.add(name);
      return fn(p);
    });
  }

  // Every step's function is registered: the run goes through to the last
  // step and records it.
  ASSERT_TRUE(registered.missing().empty()) << registered.missing().front();
  const int32_t expected_version = db::schema_steps().back().number;
  ASSERT_EQ(expected_version, 35);
  // Every step runs; the base tables ask for the product table first.
  std::vector<std::string> expected_calls = {"ensure_estoque_v33"};
  for (const auto& step : db::schema_steps())
    for (auto name : step.functions)
      if (registered.contains(name)) expected_calls.emplace_back(name);

  auto migrated = app::dispatch_channel(pool, "db-migrate-database", nullptr);
  ASSERT_TRUE(migrated.is_value()) << migrated.error;
  EXPECT_EQ(calls.take(), expected_calls);
  auto version = app::dispatch_channel(pool, "database.schemaVersion", nullptr);
  ASSERT_TRUE(version.is_value()) << version.error;
  EXPECT_EQ(version.value, (json{{"version", expected_version}}));
  EXPECT_TRUE(db::migrations_dispatch(pool, "database.other").is_not_mine());

  auto admin = owner.admin_pool();
  // A shop whose database reached the target before these indexes existed,
  // and whose service-order screen was never opened: the next start's run
  // makes them, so the reports never read the orders without them.
  const char* kReportIndexes[] = {"IX_OS_DATA_SAIDA_ID", "IX_OS_ID_CLIENTE", "IX_OS_ITENS_ID_OS", "IX_OS_PAG_ID_OS",
                                  "IX_OS_PAG_DATA_HORA", "IX_CAIXA_MOV_DATA", "IX_VENDAS_DATA",
                                  "IX_VENDAS_DATA_DESC", "IX_CAIXA_MOV_DATA_DESC", "IX_OS_PAG_DATA_HORA_DESC",
                                  "IX_MOV_EST_PROD_DATA_DESC"};
  for (const char* ix : kReportIndexes) {
    ASSERT_TRUE(*db::index_exists(admin, ix)) << ix;
    auto dropped = db::execute_ddl(admin, std::string("DROP INDEX ") + ix);
    ASSERT_TRUE(dropped) << ix << ": " << dropped.error();
  }
  db::reset_all_schema_checks();
  calls.take();

  // A second run on the up-to-date database succeeds, records nothing new
  // and runs only the every-call steps.
  auto again = app::dispatch_channel(pool, "database.migrate", nullptr);
  ASSERT_TRUE(again.is_value()) << again.error;
  EXPECT_EQ(*db::schema_version(pool), expected_version);
  EXPECT_EQ(calls.take(), kAlwaysRun);
  for (const char* ix : kReportIndexes) EXPECT_TRUE(*db::index_exists(admin, ix)) << ix;

  const std::pair<const char*, std::expected<bool, std::string>> made[] = {
      {"base table VENDAS", db::table_exists(admin, "VENDAS")},
      {"ESTOQUE (26/33)", db::table_exists(admin, "ESTOQUE")},
      {"USUARIOS.PERM_OS_CONFIG (13)", db::column_exists(admin, "USUARIOS", "PERM_OS_CONFIG")},
      {"BUSINESS_OPERATIONS (17)", db::table_exists(admin, "BUSINESS_OPERATIONS")},
      {"GEN_OS_ROBUST (17)", db::generator_exists(admin, "GEN_OS_ROBUST")},
      {"UX_CONTA_RECOR_COMPETENCIA (18)", db::index_exists(admin, "UX_CONTA_RECOR_COMPETENCIA")},
      {"EMPRESA_FISCAL (19)", db::table_exists(admin, "EMPRESA_FISCAL")},
      {"IX_FISCAL_CFOP_MOV (19)", db::index_exists(admin, "IX_FISCAL_CFOP_MOV")},
      {"TRANSPORTADORAS (23)", db::table_exists(admin, "TRANSPORTADORAS")},
      {"IX_TRANSP_VEIC_ID (23)", db::index_exists(admin, "IX_TRANSP_VEIC_ID")},
      {"FOOD_COMANDAS (25)", db::table_exists(admin, "FOOD_COMANDAS")},
      {"FOOD_COMANDAS.VERSAO (25)", db::column_exists(admin, "FOOD_COMANDAS", "VERSAO")},
      {"CLIENTES.FANTASIA (35)", db::column_exists(admin, "CLIENTES", "FANTASIA")},
      {"CONTAS_RECEBER.NOSSO_NUMERO (35)", db::column_exists(admin, "CONTAS_RECEBER", "NOSSO_NUMERO")},
  };
  for (const auto& [what, found] : made) {
    ASSERT_TRUE(found) << what << ": " << found.error();
    EXPECT_TRUE(*found) << what;
  }
  // Made by the owner, usable by the application user.
  EXPECT_NE(owner.table_owner("BUSINESS_OPERATIONS"), owner.app.user);
  EXPECT_EQ(test::query_int(pool, "SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 0);
}

}  // namespace

// The modules' schema steps that go to the database owner before the
// application's own connection: on a terminal the owner's refusal is the
// whole answer, and on a provisioned server where neither route can make the
// tables the failure names both causes and the step stays to be tried again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/pricing.hpp"
#include "catalog/product_kits_schema.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "devices/labels.hpp"
#include "devices/nutrition_scales.hpp"
#include "food/food_schema.hpp"
#include "sales/dav.hpp"
#include "sales/exchanges.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/promotions.hpp"
#include "sales/sellers_commission.hpp"
#include "stock/carriers.hpp"
#include "stock/commercial_orders.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/purchases.hpp"

namespace qv {
namespace {

using StepResult = std::expected<void, std::string>;
using Run = std::function<StepResult(const db::DbPool&, const db::ToolEnv&)>;
using FlaggedStep = StepResult (*)(const db::DbPool&, db::SchemaOnce&, const db::ToolEnv&);

// A step that takes its flag, with one flag of its own kept across calls.
Run with_own_flag(FlaggedStep step) {
  return [step, once = std::make_shared<db::SchemaOnce>()](const db::DbPool& pool, const db::ToolEnv& tools) {
    return step(pool, *once, tools);
  };
}

const std::string kOwnerMissing = "Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados.";
const std::string kRefusal(db::kTerminalSchemaRefusal);

std::string both_causes(std::string_view head) { return std::string(head) + kOwnerMissing + "; "; }

struct OwnerFirstStep {
  std::string_view name;
  std::string_view table;  // made by the step
  std::string terminal;    // a terminal's whole answer
  std::string server;      // how a server's failure starts
  Run run;
  // What the step needs of another before it gets to its own statements.
  std::function<void(test::OwnerSetup&)> before = {};
};

TEST(OwnerFirstSchemaSteps, TerminalRefusesAndServerNamesBothCausesWithoutLatchingTheStep) {
  test::OwnerSetup owner;
  owner.tools.hidden = {"isql-fb"};
  auto pool = owner.app_pool();
  auto admin = owner.admin_pool();
  const db::ToolEnv tools = owner.tools.env();
  for (auto reset : {sales::reset_loyalty_schema_flag, sales::reset_promotions_schema_flag,
                     sales::reset_dav_schema_flag, sales::reset_exchanges_schema_flag,
                     sales::reset_sellers_schema_flag})
    reset();

  auto food = [once = std::make_shared<db::SchemaOnce>()](const db::DbPool& p, const db::ToolEnv& t) {
    return food::ensure_food_schema(p, food::FoodSchemaEnv{.once = once.get(), .tools = &t});
  };
  // The purchases step makes the carriers' tables first, with its own flag.
  auto carriers_made = [](test::OwnerSetup& o) {
    o.tools.hidden.clear();
    db::SchemaOnce once;
    auto made = stock::ensure_carriers_schema(o.app_pool(), once, o.tools.env());
    o.tools.hidden = {"isql-fb"};
    ASSERT_TRUE(made) << made.error();
  };
  const std::string direct_error = "O banco de dados recusou a operação (código Firebird ";

  const OwnerFirstStep steps[] = {
      {"cadastros", "PRODUTO_GRUPOS", kRefusal, both_causes(catalog::kCatalogExtrasMigrationHead),
       with_own_flag(catalog::ensure_catalog_extras_schema)},
      {"preços", "TABELAS_PRECO", kRefusal, both_causes(catalog::kPricingMigrationHead),
       with_own_flag(catalog::ensure_pricing_schema)},
      {"kits", "PRODUTO_KITS", kRefusal, both_causes("Falha ao migrar schema de kits/variações: "),
       with_own_flag(catalog::ensure_kits_variations_schema)},
      {"composição", "COMPOSICAO_ORDENS", kRefusal, both_causes("Falha ao migrar schema de composição: "),
       with_own_flag(catalog::ensure_composition_schema)},
      {"fidelidade", "FIDELIDADE_CONFIG", kRefusal, both_causes("Falha ao migrar schema de fidelidade/crédito: "),
       sales::ensure_loyalty_schema},
      {"promoções", "PROMOCOES", kRefusal, both_causes("Falha ao migrar schema de promoções: "),
       sales::ensure_promotions_schema},
      {"DAV", "DAV_DOCUMENTOS", kRefusal, both_causes("Falha ao migrar schema DAV: "), sales::ensure_dav_schema},
      {"trocas", "TROCAS_PDV", kRefusal, both_causes("Falha ao migrar schema de trocas: "),
       sales::ensure_exchanges_schema},
      {"vendedores", "VENDEDORES", kRefusal, both_causes("Falha ao migrar schema de vendedores/metas: "),
       sales::ensure_sellers_schema},
      {"nutricional", "NUTRICIONAL_TABELAS", kRefusal, both_causes(devices::kNutritionMigrationHead),
       with_own_flag(devices::ensure_nutrition_schema)},
      {"transportadoras", "TRANSPORTADORAS", kRefusal, both_causes(stock::kCarriersMigrationHead),
       with_own_flag(stock::ensure_carriers_schema)},
      {"lotes", "PRODUTO_LOTES", kRefusal, both_causes(stock::kLotsSerialsMigrationHead),
       with_own_flag(stock::ensure_lots_serials_schema)},
      // The commercial tables name only the direct error on a server.
      {"comercial", "COTACOES_COMPRA", kRefusal, std::string(stock::kCommercialMigrationHead) + direct_error,
       with_own_flag(stock::ensure_commercial_orders_schema)},
      {"compras", "COMPRAS_NOTAS", kRefusal, both_causes(stock::kPurchasesMigrationHead),
       with_own_flag(stock::ensure_purchases_schema), carriers_made},
      {"food", "FOOD_MESAS", std::string(food::kFoodSchemaTerminalPrefix) + kRefusal,
       std::string(food::kFoodDdlFailurePrefix) + kOwnerMissing + ") / fallback: " + direct_error, food},
      // The label templates pass over the direct failure: the seeding that
      // follows tells that the table is not there.
      {"etiquetas", "ETIQUETA_MODELOS", kRefusal,
       "A estrutura do banco de dados está incompleta ou desatualizada (código Firebird ",
       with_own_flag(devices::ensure_label_templates_schema)},
  };

  owner.become_terminal();
  for (const auto& step : steps) {
    auto r = step.run(pool, tools);
    ASSERT_FALSE(r) << step.name;
    EXPECT_EQ(r.error(), step.terminal) << step.name;
    EXPECT_FALSE(*db::table_exists(admin, step.table)) << step.name;
  }

  owner.become_server();
  for (const auto& step : steps) {
    if (step.before) step.before(owner);
    auto r = step.run(pool, tools);
    ASSERT_FALSE(r) << step.name;
    EXPECT_TRUE(r.error().starts_with(step.server)) << step.name << ": " << r.error();
    EXPECT_FALSE(*db::table_exists(admin, step.table)) << step.name;
    // A failed step is not marked done: the next call tries again.
    EXPECT_FALSE(step.run(pool, tools)) << step.name;
  }
}

}  // namespace
}  // namespace qv

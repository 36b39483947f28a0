/*
 * Puts four named steps into the process-wide schema registry, each a small lambda that passes the
 * pool to the function doing the work and returns its result.
 */
#include "sales/sale_rules_schema.hpp"

#include "db/schema_registry.hpp"
#include "sales/finance_terms.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/promotions.hpp"
#include "sales/sellers_commission.hpp"

namespace qv::sales {

void register_sale_rules_schema_functions() {
  // Held by reference, so the steps reach the shared registry.
  auto& registry = db::process_schema_registry();
  registry.add("ensure_sellers_schema", [](const db::DbPool& pool) { return ensure_sellers_schema(pool); });
  registry.add("ensure_loyalty_schema", [](const db::DbPool& pool) { return ensure_loyalty_schema(pool); });
  registry.add("ensure_promotions_schema", [](const db::DbPool& pool) { return ensure_promotions_schema(pool); });
  registry.add("finance.terms.migrate", [](const db::DbPool& pool) { return migrate_finance_terms(pool); });
}

}  // namespace qv::sales

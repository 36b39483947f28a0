#pragma once
// The database of the sale-rules programs (the rules and the ledger,
// promotions, sellers and goals): one for the whole program, made when its
// first test needs it, with the base tables and the sale-rules steps alone.
// No owner tool is started; the steps of other modules count as done.

#include <cstdint>

#include "app/router.hpp"
#include "db/schema_registry.hpp"
#include "sales/sale_rules_schema.hpp"
#include "support/migrated_db.hpp"

namespace qv::sales::test_db {

inline void register_sale_rules_steps() {
  register_sale_rules_schema_functions();
  app::register_module_base_tables(db::process_schema_registry());
}

class SaleRulesDatabase : public qv::test::SharedMigratedDatabase {
 public:
  explicit SaleRulesDatabase(uint32_t pool_size) : SharedMigratedDatabase(pool_size, register_sale_rules_steps) {}
};

}  // namespace qv::sales::test_db

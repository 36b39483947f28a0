#pragma once
// The private database a benchmark fills: a pool on it once its schema is
// there, either every module's (the benchmarks that call the screens'
// channels) or only the tables the fiscal documents need.

#include <cstdint>
#include <string>

#include "app/router.hpp"
#include "bench_support.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::bench {

// A pool of `size` connections on `tdb` after every module's schema steps.
inline db::DbPool migrated_pool(test::TestDatabase& tdb, uint32_t size) {
  auto p = db::build_pool(tdb.config(size));
  check(p.has_value(), p ? std::string() : "pool: " + db::db_error_message(p.error()));
  app::register_module_schema_functions();
  auto migrated = test::migrate_with_registered_steps(*p);
  check(migrated.has_value(), "schema: " + (migrated ? std::string() : migrated.error()));
  return *p;
}

// The same with the stock, base and fiscal tables only; the fiscal step finds
// no owner tool and makes its tables on the benchmark's own connection.
inline db::DbPool fiscal_tables_pool(test::TestDatabase& tdb, uint32_t size) {
  auto p = db::build_pool(tdb.config(size));
  check(p.has_value(), "pool");
  stock::register_stock_schema_functions();
  app::register_module_base_tables(db::process_schema_registry());
  db::process_schema_registry().add("ensure_fiscal_schema", [](const db::DbPool& pool) {
    return fiscal::run_fiscal_schema_step(pool, test::owner_out_of_reach());
  });
  auto migrated = test::migrate_with_registered_steps(*p);
  check(migrated.has_value(), "tabelas: " + (migrated ? std::string() : migrated.error()));
  return *p;
}

}  // namespace qv::bench

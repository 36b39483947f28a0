#pragma once
// The database most suites share: a private one with every module's schema
// steps run, and a pool on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "db/pool.hpp"
#include "support/test_db.hpp"

namespace qv::app {
void register_module_schema_functions();
}

namespace qv::test {

// Makes `tdb`, a pool of `pool_size` connections on it, and runs the schema
// steps; false, with the failure reported, when any of it failed.
[[nodiscard]] inline bool open_migrated_database(std::unique_ptr<TestDatabase>& tdb, std::unique_ptr<db::DbPool>& pool,
                                                 uint32_t pool_size) {
  tdb = std::make_unique<TestDatabase>();
  auto p = db::build_pool(tdb->config(pool_size));
  EXPECT_TRUE(p) << db::db_error_message(p.error());
  if (!p) return false;
  pool = std::make_unique<db::DbPool>(*p);
  app::register_module_schema_functions();
  auto r = migrate_with_registered_steps(*pool);
  EXPECT_TRUE(r) << r.error();
  return r.has_value();
}

}  // namespace qv::test

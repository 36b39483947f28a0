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
// steps `register_steps` puts in the process registry (every module's unless
// told); false, with the failure reported, when any of it failed.
[[nodiscard]] inline bool open_migrated_database(std::unique_ptr<TestDatabase>& tdb, std::unique_ptr<db::DbPool>& pool,
                                                 uint32_t pool_size,
                                                 void (*register_steps)() = app::register_module_schema_functions) {
  tdb = std::make_unique<TestDatabase>();
  auto p = db::build_pool(tdb->config(pool_size));
  EXPECT_TRUE(p) << db::db_error_message(p.error());
  if (!p) return false;
  pool = std::make_unique<db::DbPool>(*p);
  register_steps();
  auto r = migrate_with_registered_steps(*pool);
  EXPECT_TRUE(r) << r.error();
  return r.has_value();
}

// One such database for a whole test program, made by the first test that
// asks for it (make() in its SetUp) and dropped when the program ends.
class SharedMigratedDatabase : public ::testing::Environment {
 public:
  explicit SharedMigratedDatabase(uint32_t pool_size,
                                  void (*register_steps)() = app::register_module_schema_functions)
      : pool_size_(pool_size), register_steps_(register_steps) {}

  void make() {
    if (tdb) return;
    ASSERT_TRUE(open_migrated_database(tdb, pool, pool_size_, register_steps_));
    made();
  }
  void TearDown() override {
    pool.reset();
    tdb.reset();
  }

  std::unique_ptr<TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;

 protected:
  // What the program adds once the database is migrated.
  virtual void made() {}

 private:
  uint32_t pool_size_;
  void (*register_steps_)();
};

}  // namespace qv::test

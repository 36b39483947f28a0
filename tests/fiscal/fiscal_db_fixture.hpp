#pragma once
// The database of a fiscal test program: one for the whole program, in data
// folders of its own, with the fiscal tables made over the test's own
// connection (no isql).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal::test_db {

class FiscalDatabase : public ::testing::Environment {
 public:
  explicit FiscalDatabase(uint32_t pool_size) : pool_size_(pool_size) {}

  void SetUp() override {
    dirs = std::make_unique<qv::test::TempDataDirs>();
    tdb = std::make_unique<qv::test::TestDatabase>();
    auto p = db::build_pool(tdb->config(pool_size_));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = std::make_unique<db::DbPool>(*p);
    register_steps();
    db::process_schema_registry().add("ensure_fiscal_schema", [](const db::DbPool& pool) {
      return run_fiscal_schema_step(pool, qv::test::owner_out_of_reach());
    });
    auto r = qv::test::migrate_with_registered_steps(*pool);
    ASSERT_TRUE(r) << r.error();
    migrated();
  }
  void TearDown() override {
    pool.reset();
    tdb.reset();
    dirs.reset();
  }
  void exec(const std::string& sql) { tdb->exec(sql); }

  std::unique_ptr<qv::test::TempDataDirs> dirs;
  std::unique_ptr<qv::test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;

 protected:
  // The schema steps besides the fiscal one: by default the stock tables
  // and the base tables alone.
  virtual void register_steps() {
    stock::register_stock_schema_functions();
    app::register_module_base_tables(db::process_schema_registry());
  }
  // What the program adds to the database once it is migrated.
  virtual void migrated() {}

 private:
  uint32_t pool_size_;
};

}  // namespace qv::fiscal::test_db

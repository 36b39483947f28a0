#pragma once
// The finance suites' databases: the program's one migrated database (with
// user 1, "Gerente", a manager, where the suite's calls name him), and a
// fresh database of its own for each test of a schema step, whose
// once-per-process flag is cleared before and after the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance::test_db {

class ManagerDatabase : public qv::test::SharedMigratedDatabase {
 public:
  using SharedMigratedDatabase::SharedMigratedDatabase;

 protected:
  void made() override {
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
  }
};

// A test on the program's migrated database: its SetUp makes the database
// and, once it is there, puts the test's own rows in place (fresh()); reads
// go over the administrator's own connection.
class FinanceDbTest : public ::testing::Test {
 protected:
  explicit FinanceDbTest(qv::test::SharedMigratedDatabase* shared) : shared_(shared) {}

  void SetUp() override {
    shared_->make();
    ASSERT_TRUE(shared_->pool) << "sem banco de teste";
    fresh();
  }
  virtual void fresh() {}

  const db::DbPool& pool() { return *shared_->pool; }
  void exec(const std::string& sql) { shared_->tdb->exec(sql); }
  std::vector<nlohmann::json> rows(const std::string& sql) {
    return qv::test::query_json(shared_->tdb->admin(), sql);
  }
  // The first row, or null.
  nlohmann::json row(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? nlohmann::json() : r.front();
  }

 private:
  qv::test::SharedMigratedDatabase* shared_;
};

class SchemaStepTest : public ::testing::Test {
 protected:
  SchemaStepTest(uint32_t pool_size, void (*reset_flag)()) : pool_size_(pool_size), reset_flag_(reset_flag) {}

  void SetUp() override {
    reset_flag_();
    auto p = db::build_pool(tdb.config(pool_size_));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
  }
  void TearDown() override { reset_flag_(); }

  bool table(const char* name) {
    db::Param p[] = {std::string(name)};
    auto r = tdb.admin().query("SELECT 1 FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = ?", p);
    return r && !r->empty();
  }
  bool column(const char* t, const char* c) {
    db::Param p[] = {std::string(t), std::string(c)};
    auto r = tdb.admin().query(
        "SELECT 1 FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ? AND TRIM(RDB$FIELD_NAME) = ?", p);
    return r && !r->empty();
  }

  qv::test::TempDataDirs dirs;
  qv::test::TestDatabase tdb;
  db::DbPool pool;
  db::ToolEnv tools = qv::test::owner_out_of_reach();

 private:
  uint32_t pool_size_;
  void (*reset_flag_)();
};

}  // namespace qv::finance::test_db

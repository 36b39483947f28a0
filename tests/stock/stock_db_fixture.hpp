#pragma once
// One private database per stock suite, in data folders of its own, with its
// tables made over the test's own connection (no isql), so that the
// process's schema checks the channels run find nothing left to do; calls
// through the screens' channels and reads over the administrator's
// connection. `Suite` is the suite's own class: each suite keeps its own
// database and its own schema flags.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"
#include "db/base_tables.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock::test_db {

using json = nlohmann::json;

template <class Suite>
class StockDbSuite : public ::testing::Test {
 protected:
  // The folders, the database and a pool of `pool_size` on it.
  static void open_pool(uint32_t pool_size) {
    dirs_ = new qv::test::TempDataDirs;
    tdb_ = new qv::test::TestDatabase;
    auto p = db::build_pool(tdb_->config(pool_size));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool_ = new db::DbPool(*p);
  }
  // The same, with the base tables and the stock tables made on it.
  static void open_database(uint32_t pool_size) {
    open_pool(pool_size);
    if (HasFatalFailure()) return;
    static db::ToolEnv tools = qv::test::owner_out_of_reach();
    static db::SchemaStepFlag v33;
    static db::SchemaRegistry registry;
    registry.add("ensure_estoque_v33", [](const db::DbPool& pool) { return db::ensure_estoque_v33(pool, v33, tools); });
    app::register_module_base_tables(registry);
    ASSERT_TRUE(db::ensure_base_tables(*pool_, registry, tools));
    ASSERT_TRUE(run_stock_schema_step(*pool_, tools));
  }
  static void close_database() {
    delete pool_;
    delete tdb_;
    delete dirs_;
  }

  const db::DbPool& pool() { return *pool_; }
  json ok(std::string_view channel, const json& payload) { return qv::test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return qv::test::channel_fails(pool(), channel, payload);
  }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return qv::test::query_json(tdb_->admin(), sql, std::move(params));
  }

  static inline qv::test::TempDataDirs* dirs_ = nullptr;
  static inline qv::test::TestDatabase* tdb_ = nullptr;
  static inline db::DbPool* pool_ = nullptr;
};

}  // namespace qv::stock::test_db

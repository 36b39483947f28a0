#pragma once
// One private database per suite with the base tables, ESTOQUE, the stock
// ledger's tables, the product groups and the kits/variations/composition
// tables, all made over the test's own connection (no isql), so that the
// process's schema checks the channels run find nothing left to do. Each test
// makes its own products.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/router.hpp"
#include "catalog/catalog_extras_schema.hpp"
#include "catalog/product_kits_schema.hpp"
#include "db/row_json.hpp"
#include "db/base_tables.hpp"
#include "db/schema_test_support.hpp"
#include "db/transaction.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::catalog {

class CatalogDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb_ = new test::TestDatabase;
    // Any owner run that slipped through would at least reach this database.
    ::setenv("QUINTAVELOR_DB_FILE", tdb_->path().c_str(), 1);
    auto p = db::build_pool(tdb_->config(3));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool_ = new db::DbPool(*p);
    const db::ToolEnv tools = test::owner_out_of_reach();
    // Flags of this suite's own: every suite has a new database.
    db::SchemaStepFlag v33;
    db::SchemaRegistry registry;
    registry.add("ensure_estoque_v33",
                 [&](const db::DbPool& pool) { return db::ensure_estoque_v33(pool, v33, tools); });
    app::register_module_base_tables(registry);
    ASSERT_TRUE(db::ensure_base_tables(*pool_, registry, tools));
    ASSERT_TRUE(stock::run_stock_schema_step(*pool_, tools));
    db::SchemaOnce extras, kits, composition;
    ASSERT_TRUE(ensure_catalog_extras_schema(*pool_, extras, tools));
    ASSERT_TRUE(ensure_kits_variations_schema(*pool_, kits, tools));
    ASSERT_TRUE(ensure_composition_schema(*pool_, composition, tools));
    // The process's own checks look at this database afresh.
    reset_catalog_extras_schema_check();
    reset_product_kits_schema_checks();
    db::reset_estoque_v33_check();
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete tdb_;
    ::unsetenv("QUINTAVELOR_DB_FILE");
  }

  const db::DbPool& pool() { return *pool_; }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(tdb_->admin(), sql, std::move(params));
  }
  json row(const std::string& sql, std::vector<db::Param> params = {}) {
    auto all = rows(sql, std::move(params));
    return all.empty() ? json(nullptr) : all.front();
  }
  // A product with the given columns; DESCRICAO defaults to a unique text.
  int64_t product(json columns = json::object()) {
    static int seq = 0;
    if (!columns.contains("DESCRICAO")) columns["DESCRICAO"] = "Produto " + std::to_string(++seq);
    std::string names, marks;
    std::vector<db::Param> params;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
      names += (names.empty() ? "" : ", ") + it.key();
      marks += marks.empty() ? "?" : ", ?";
      const json& v = it.value();
      if (v.is_null())
        params.emplace_back(std::monostate{});
      else if (v.is_number_integer())
        params.emplace_back(v.get<int64_t>());
      else if (v.is_number())
        params.emplace_back(v.get<double>());
      else
        params.emplace_back(v.get<std::string>());
    }
    auto r = tdb_->admin().query("INSERT INTO ESTOQUE (" + names + ") VALUES (" + marks + ") RETURNING ID", params);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  void exec(const std::string& sql) { tdb_->exec(sql); }

  static inline test::TestDatabase* tdb_ = nullptr;
  static inline db::DbPool* pool_ = nullptr;
};

}  // namespace qv::catalog

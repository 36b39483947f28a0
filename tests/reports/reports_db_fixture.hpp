#pragma once
// The report programs on one migrated database for the whole program: the
// screens' channels, and reads and plain inserts of fixture rows over the
// administrator's own connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::reports::test_db {

using json = nlohmann::json;

class ReportsDbTest : public ::testing::Test {
 protected:
  explicit ReportsDbTest(qv::test::SharedMigratedDatabase* shared) : shared_(shared) {}

  void SetUp() override {
    shared_->make();
    ASSERT_TRUE(shared_->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared_->pool; }
  db::Connection& admin_connection() { return shared_->tdb->admin(); }
  const qv::test::TestDatabase& test_database() { return *shared_->tdb; }
  json ok(std::string_view channel, const json& payload) { return qv::test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return qv::test::channel_fails(pool(), channel, payload);
  }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return qv::test::query_json(shared_->tdb->admin(), sql, std::move(params));
  }
  // The new row's ID.
  int64_t insert(const std::string& sql, std::vector<db::Param> params) {
    auto r = shared_->tdb->admin().query(sql + " RETURNING ID", params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r && !r->empty() ? std::get<int64_t>((*r)[0][0].value) : 0;
  }

 private:
  qv::test::SharedMigratedDatabase* shared_;
};

}  // namespace qv::reports::test_db

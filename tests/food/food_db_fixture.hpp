#pragma once
// The food suites on one migrated database for the whole program: channels
// called as the waiter the screens send, reads over the administrator's own
// connection, and the dining room's tables by their numbers. The programs
// that start the LAN server stop it before their database goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "food/lan_server.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food::test_db {

using json = nlohmann::json;

class LanDatabase : public qv::test::SharedMigratedDatabase {
 public:
  using SharedMigratedDatabase::SharedMigratedDatabase;
  void TearDown() override {
    stop_food_lan_server();
    SharedMigratedDatabase::TearDown();
  }
};

class FoodDbTest : public ::testing::Test {
 protected:
  explicit FoodDbTest(qv::test::SharedMigratedDatabase* shared) : shared_(shared) {}

  const db::DbPool& pool() { return *shared_->pool; }
  void exec(const std::string& sql) { shared_->tdb->exec(sql); }
  static json with_user(json payload) {
    if (payload.is_object()) payload["user"] = kWaiter;
    return payload;
  }
  json ok(std::string_view channel, const json& payload = json::object()) {
    return qv::test::channel_ok(pool(), channel, with_user(payload));
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    return qv::test::channel_fails(pool(), channel, with_user(payload));
  }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return qv::test::query_json(shared_->tdb->admin(), sql, std::move(params));
  }
  json row(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? json() : r[0];
  }
  int64_t table_id(int number) {
    return row("SELECT ID FROM FOOD_MESAS WHERE NUMERO = ?", {std::to_string(number)})["ID"].get<int64_t>();
  }

  static inline const json kWaiter = {{"id", 5}, {"nome", "Ana"}};

 private:
  qv::test::SharedMigratedDatabase* shared_;
};

}  // namespace qv::food::test_db

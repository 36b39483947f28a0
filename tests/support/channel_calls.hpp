#pragma once
// Calls through the screens' channels and reads over a test's own
// connection, each checked as it goes, for the database suites' fixtures.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::test {

using json = nlohmann::json;

// The channel's reply, which is expected to be a value.
inline json channel_ok(const db::DbPool& pool, std::string_view channel, const json& payload) {
  auto o = app::dispatch_channel(pool, channel, payload);
  EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
  return o.value;
}

// The channel's error text, which is expected to be an error.
inline std::string channel_fails(const db::DbPool& pool, std::string_view channel, const json& payload) {
  auto o = app::dispatch_channel(pool, channel, payload);
  EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
  return o.error;
}

// Every row of a query that is expected to succeed, as JSON (a DATE at noon).
inline std::vector<json> query_json(db::Connection& c, const std::string& sql, std::vector<db::Param> params = {}) {
  auto r = c.query(sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  std::vector<json> out;
  if (r)
    for (auto& row : *r) out.push_back(db::row_to_json_ms(std::move(row)));
  return out;
}

}  // namespace qv::test

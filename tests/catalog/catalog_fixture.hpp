/*
 * Gives each test its own database, connection pool and schema state, with helpers that drive the
 * screens' channels or look at the tables behind them. SetUp builds the pool, clears the
 * remembered schema checks and creates the base tables. Calls to ok and fails travel through the
 * router over the pool, while exec, rows, text and count use the database's admin connection, so a
 * test can compare a reply with what was stored. A derived fixture may switch off
 * with_customer_step, but only before SetUp reads it.
 */
#pragma once
// A private database with the base tables (customers, receivables, the
// product table) and the customer columns, and every catalogue-extras
// schema check pointed at it; calls go through the screens' channels.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/router.hpp"
#include "catalog/catalog_extras_schema.hpp"
#include "catalog/price_checker.hpp"
#include "catalog/pricing.hpp"
#include "db/base_tables.hpp"
#include "db/schema_test_support.hpp"
#include "db/schema_v35.hpp"
#include "db/temp_data_dirs.hpp"
#include "support/test_db.hpp"
#include "users/pdv_config.hpp"

namespace qv::catalog::test_support {

inline const json kUser = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

class CatalogDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::build_pool(tdb.config(3));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = *p;
    // These checks are remembered for the whole process while the database is new for each test.
    // Without the resets, a check passed in an earlier test could leave this database without its
    // tables.
    reset_catalog_extras_schema_check();
    reset_pricing_schema_check();
    reset_price_checker_schema_check();
    // The price checker prices through the checkout settings' default table.
    users::reset_pdv_config_check();
    auto base = db::ensure_base_tables(pool, fns.registry, tools);
    ASSERT_TRUE(base) << base.error();
    if (with_customer_step) {
      auto v35 = db::ensure_schema_v35(pool, v35_flag, tools);
      ASSERT_TRUE(v35) << v35.error();
    }
  }

  // The payload as the shell sends it: the session user added.
  static json with_user(json payload) {
    // A bare id or a search text cannot carry a member, so it goes out as it is. The payload is a
    // copy, so the caller's object stays without the user.
    if (payload.is_object()) payload["user"] = kUser;
    return payload;
  }
  json ok(std::string_view channel, const json& payload = json::object()) {
    auto o = app::dispatch_channel(pool, channel, with_user(payload));
    EXPECT_TRUE(o.is_value()) << channel << " " << payload.dump() << ": " << o.error;
    return o.value;
  }
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    auto o = app::dispatch_channel(pool, channel, with_user(payload));
    EXPECT_TRUE(o.is_error()) << channel << " " << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    // The ASSERT below leaves only this helper: a failed statement marks the test as failed, but
    // the test's next lines still run.
    auto r = tdb.admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  std::vector<db::ResultRow> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = tdb.admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : std::vector<db::ResultRow>{};
  }
  // The first column of the first row as text ("<null>", "<none>").
  std::string text(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    if (r.empty()) return "<none>";
    const auto& v = r[0][0].value;
    if (std::holds_alternative<std::monostate>(v)) return "<null>";
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) return number_text(*d);
    if (auto* t = std::get_if<db::Timestamp>(&v)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t->year, t->month, t->day);
      return buf;
    }
    return "<other>";
  }
  // 7.5 -> "7.5", 100 -> "100".
  static std::string number_text(double d) {
    // to_string writes six decimals: 7.5 gives "7.500000", cut to "7.5", and 100 gives
    // "100.000000", cut to "100." and then "100". The point stops the trimming, so zeros of the
    // whole part survive.
    std::string s = std::to_string(d);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.ends_with('.')) s.pop_back();
    return s;
  }
  int64_t count(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    // No row, or a value that is not an integer, gives -1, which no real count can equal.
    if (r.empty()) return -1;
    auto* i = std::get_if<int64_t>(&r[0][0].value);
    return i ? *i : -1;
  }
  void add_product(int64_t id, const std::string& name, const std::string& barcode, double price, int ativo = 1,
                   std::optional<int64_t> group = std::nullopt) {
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, PRECO_VENDA, ATIVO, ID_GRUPO) VALUES (?, ?, ?, ?, ?, ?)",
         {id, name, barcode, price, int64_t{ativo}, group ? db::Param{*group} : db::Param{}});
  }
  int64_t add_customer(const std::string& name) {
    auto r = tdb.admin().query("INSERT INTO CLIENTES (NOME) VALUES (?) RETURNING ID", std::vector<db::Param>{name});
    EXPECT_TRUE(r && !r->empty());
    return std::get<int64_t>((*r)[0][0].value);
  }

  bool with_customer_step = true;
  // Declaration order matters from here on: members are destroyed in reverse, so the pool goes
  // before the database it connects to, and fns is built from tools, which must therefore stand
  // above it.
  qv::test::TempDataDirs dirs;
  qv::test::TestDatabase tdb;
  db::DbPool pool;
  db::ToolEnv tools = qv::test::owner_out_of_reach();
  qv::test::SchemaFunctions fns{tools};
  db::SchemaStepFlag v35_flag;
};

}  // namespace qv::catalog::test_support

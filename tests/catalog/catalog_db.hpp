/*
 * Sets up a migrated database once per test binary and gives each test a fixture that starts from
 * emptied tables. Calls under test go through the channel dispatcher on the connection pool, while
 * the helpers that prepare and inspect data run SQL on the test database's admin connection. Since
 * the database is shared, a test can rely on nothing an earlier one left in the cleared tables.
 */
#pragma once
// One database for the whole test binary, upgraded the way a new server
// upgrades it (the process-wide schema flags hold for one database only),
// and calls made through the screens' channels with the session user added
// as the shell adds it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "catalog/catalog_extras_schema.hpp"
#include "catalog/product_kits_schema.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_runner.hpp"
#include "stock/stock_schema.hpp"
#include "support/test_db.hpp"

namespace qv::catalog::test_db {

using json = nlohmann::json;

inline const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};

class SharedDatabase : public ::testing::Environment {
 public:
  // Order matters: the pool needs the database's config, and the schema steps must be registered
  // before the migration that runs them. A failed assertion leaves this method early, and if the
  // pool could not be built it stays null.
  void SetUp() override {
    tdb = std::make_unique<test::TestDatabase>();
    auto p = db::build_pool(tdb->config(4));
    ASSERT_TRUE(p) << db::db_error_message(p.error());
    pool = std::make_unique<db::DbPool>(*p);
    register_catalog_extras_schema_functions();
    register_product_kits_schema_functions();
    stock::register_stock_schema_functions();
    app::register_module_base_tables(db::process_schema_registry());
    auto r = test::migrate_with_registered_steps(*pool);
    ASSERT_TRUE(r) << r.error();
  }
  // The pool goes first, since its connections point at the database that tdb owns.
  void TearDown() override {
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

// Registered at start-up, before the tests run (one for all files).
inline SharedDatabase* const kSharedDatabase =
    static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test here when the environment has no pool; call() would otherwise dereference
    // null.
    ASSERT_TRUE(env->pool) << "sem banco de teste";
    // Referring rows go before the rows they refer to: sale items before sales, and ESTOQUE, which
    // holds ID_GRUPO, before PRODUTO_GRUPOS. A new table belongs ahead of those it points to.
    for (const char* t : {"BUSINESS_OPERATIONS", "MOVIMENTACOES_ESTOQUE", "VENDA_ITENS", "VENDAS", "CONTAS_RECEBER",
                          "PRODUTO_VARIACOES", "TABELA_PRECO_ITENS", "PRODUTO_KITS", "ESTOQUE", "PRODUTO_GRUPOS",
                          "CLIENTES", "FORNECEDORES"})
      exec(std::string("DELETE FROM ") + t);
  }

  // The payload as the shell hands it on, with the session user attached.
  DispatchOutcome call(std::string_view channel, const json& payload, const json& user = kAdmin) {
    return app::dispatch_channel(*env->pool, channel, app::attach_session_user(payload, channel, user));
  }
  // A failed expectation does not end the test, so the value is returned even then and later
  // checks may fail as a result.
  json ok(std::string_view channel, const json& payload = nullptr, const json& user = kAdmin) {
    auto o = call(channel, payload, user);
    EXPECT_TRUE(o.is_value()) << channel << " " << payload.dump() << ": " << o.error;
    return o.value;
  }
  std::string fails(std::string_view channel, const json& payload = nullptr, const json& user = kAdmin) {
    auto o = call(channel, payload, user);
    EXPECT_TRUE(o.is_error()) << channel << " " << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  // The assertion ends this helper, not the calling test, which carries on after a failed
  // statement.
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = env->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Turns each row into an object keyed by column name, so computed columns need an alias and two
  // columns of one name would collapse into one. A failed query is reported and yields an empty
  // array.
  json rows(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = env->tdb->admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    json out = json::array();
    if (r)
      for (auto& row : *r) {
        json o = json::object();
        for (auto& c : row) {
          // Text, integers and doubles keep their type; whatever else the variant holds, SQL NULL
          // included, becomes JSON null.
          if (auto* s = std::get_if<std::string>(&c.value)) o[c.name] = *s;
          else if (auto* i = std::get_if<int64_t>(&c.value)) o[c.name] = *i;
          else if (auto* d = std::get_if<double>(&c.value)) o[c.name] = *d;
          else o[c.name] = nullptr;
        }
        out.push_back(std::move(o));
      }
    return out;
  }
  // Meant for one integer column: with several, the first by name would be read, as JSON objects
  // sort their keys. An empty result makes at(0) throw.
  int64_t count(const std::string& sql) { return rows(sql).at(0).begin()->get<int64_t>(); }
  int64_t add_product(const std::string& name, const std::string& barcode = "", int ativo = 1,
                      std::optional<int64_t> group = std::nullopt, double stock = 0, double minimum = 0,
                      const std::string& tipo = "Produto") {
    // An empty barcode or absent group is bound as an empty Param rather than as '' or 0.
    // RETURNING hands back the new id in the same statement.
    auto r = env->tdb->admin().query(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, ATIVO, ID_GRUPO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, TIPO) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING ID",
        std::vector<db::Param>{name, barcode.empty() ? db::Param{} : db::Param{barcode}, int64_t{ativo},
                               group ? db::Param{*group} : db::Param{}, stock, minimum, tipo});
    EXPECT_TRUE(r && !r->empty()) << (r ? "" : r.error().text());
    return std::get<int64_t>((*r)[0][0].value);
  }

  // Borrowed: googletest owns the registered environment and deletes it, so the fixture must not.
  SharedDatabase* env = kSharedDatabase;
};

}  // namespace qv::catalog::test_db

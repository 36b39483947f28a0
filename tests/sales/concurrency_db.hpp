#pragma once
// One upgraded database for the tests of concurrent writers (twin requests,
// a lost server in the middle of a burst), a manager who may do every write,
// a product with stock for many sales, and calls made through the channels
// with the session user attached as the shell attaches it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/row_json.hpp"
#include "db/pool.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::sales::concurrency {

using json = nlohmann::json;

inline const json kManager = {{"id", 3}, {"nome", "Gerente"}, {"privilegio", "Administrador"}, {"permFinanceiro", true}};

// A product sold by the tests; its stock outlasts every burst. Its id lies
// far beyond those the products the tests create take from the generator.
inline constexpr int kProduct = 900001;
inline constexpr double kProductStock = 100000;

class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    if (tdb) return;
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 8));
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (3, 'Gerente', 'x', 'Administrador')");
    db::Param prod[] = {int64_t{kProduct}, std::string("Caderno"), 9.99, 5.0, kProductStock};
    auto ins = tdb->admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
        "VALUES (?, ?, 'Produto', ?, ?, ?, 'UN')",
        prod);
    ASSERT_TRUE(ins) << ins.error().text();
  }
  void TearDown() override {
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

inline SharedDatabase* const shared =
    static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// A request id of the screens' form, distinct for every n.
inline std::string request_id(int64_t n) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + n); }

class ConcurrencyTest : public ::testing::Test {
 public:
  // The reply of a channel through the router, as the page receives it.
  static json call(const db::DbPool& pool, std::string_view channel, const json& payload) {
    auto o = app::dispatch_channel(pool, channel, app::attach_session_user(payload, channel, kManager));
    if (o.is_value()) return o.value;
    return json{{"channelError", o.error}};
  }
  // `quantity` notebooks paid in cash.
  static json sale(const std::string& rid, int64_t session, int quantity = 1) {
    const double total = 9.99 * quantity;
    return {{"requestId", rid},
            {"sessionId", session},
            {"venda", {{"itens", {{{"id", kProduct}, {"quantidade", quantity}, {"preco", 9.99}}}}}},
            {"desconto", 0},
            {"pagamentos", {{"total", total}, {"dinheiro", total}}}};
  }

 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }

  json call(std::string_view channel, const json& payload) { return call(pool(), channel, payload); }

  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = shared->tdb->admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    std::vector<json> out;
    if (r)
      for (auto& row : *r) out.push_back(db::row_to_json_ms(std::move(row)));
    return out;
  }
  int64_t count(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    return r.empty() ? -1 : r.front().begin()->get<int64_t>();
  }
  double stock() {
    return rows("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {int64_t{kProduct}}).at(0)["ESTOQUE_ATUAL"].get<double>();
  }

  // The open cash session, opened by the manager when there is none.
  int64_t open_session() {
    json last = call("get-ultimo-caixa", nullptr);
    if (last.is_object() && last["STATUS"] == "ABERTO") return last["ID"].get<int64_t>();
    json r = call("abrir-caixa", {{"valorAbertura", 100}});
    EXPECT_TRUE(r.is_array() && !r.empty()) << r.dump();
    return r.is_array() && !r.empty() ? r[0]["ID"].get<int64_t>() : 0;
  }
};

}  // namespace qv::sales::concurrency

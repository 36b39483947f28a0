// The catalogue at the size of a large shop: "price-table-resolve" of a table
// with 5,000 fixed prices, and the bulk product edit over 50,000 products
// (the single-statement apply on all of them, the per-product apply on a
// group of 5,000 and its preview), all through the screens' channels.
// Run by hand with the QV_TEST_* variables: build/bench/catalog_bench [runs] [bulk runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kProducts = 50000;
constexpr int kOverrides = 5000;
constexpr int kGroupEvery = 10;  // every tenth product is in the group the per-product apply edits

const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};


void report(const char* what, const std::vector<double>& t) {
  std::printf("  %-58s p50 %9.2f ms   max %9.2f ms   (%zu runs)\n", what, percentile(t, 0.5), percentile(t, 1.0),
              t.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int bulk_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // The price tables and the groups come with their first call, as on a new server.
  call(pool, "price-tables-list", nullptr, kAdmin);

  const auto t0 = Clock::now();
  tdb.exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (1, 'Mercearia', NULL, 1)");
  tdb.exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (2, 'Bebidas', NULL, 1)");
  // Every product has its own cost and price, so that the per-product apply
  // finds no two products with the same new values: one UPDATE each.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE c NUMERIC(15,2); BEGIN WHILE (i <= " +
           std::to_string(kProducts) +
           ") DO BEGIN c = (100 + i) / 100.00; "
           "INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ATIVO, ID_GRUPO, PRECO_CUSTO, PRECO_VENDA, "
           "MARGEM_LUCRO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CSOSN, NCM) VALUES (:i, 'Produto ' || :i, '789' || (1000000 + :i), "
           "'Produto', 1, IIF(MOD(:i, " + std::to_string(kGroupEvery) + ") = 0, 2, 1), :c, :c * 1.45, 45, MOD(:i, 50), "
           "'UN', '101', '22021000'); i = i + 1; END END");
  // The price table and its fixed prices, on products spread over the catalogue.
  const json saved = call(pool, "price-tables-save", {{"nome", "Atacado"}, {"percentual", -8}}, kAdmin);
  const int64_t table = saved.at("id").get<int64_t>();
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kOverrides) +
           ") DO BEGIN INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (" +
           std::to_string(table) + ", :i * 7, 1 + MOD(:i, 300) / 10.00); i = i + 1; END END");
  tdb.exec("INSERT INTO CLIENTES (ID, NOME, ID_TABELA_PRECO) VALUES (1, 'Mercado do Bairro', " + std::to_string(table) +
           ")");
  std::printf("%d produtos, tabela com %d preços fixos (%.1f s para preparar)\n", kProducts, kOverrides,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // The counter resolves the customer's table once, then asks each scanned
  // product's price under it ("produtos"), from the rule the sale checks with.
  {
    const json r = call(pool, "price-table-resolve", {{"customerId", 1}}, kAdmin);
    check(r.at("tableId") == table, "tabela do cliente");
    check(r.at("overrides").size() == static_cast<size_t>(kOverrides), "preços fixos");
    check(r.at("overrides").at("7000") == 1.0 + (1000 % 300) / 10.0, "preço fixo do produto 7000");
  }
  std::vector<double> by_table, by_customer, reply_dump, one_scan;
  size_t reply_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    const json r = call(pool, "price-table-resolve", {{"tableId", table}}, kAdmin);
    by_table.push_back(ms(Clock::now() - a));
    a = Clock::now();
    reply_bytes = r.dump().size();
    reply_dump.push_back(ms(Clock::now() - a));
    a = Clock::now();
    call(pool, "price-table-resolve", {{"tableId", 0}, {"customerId", 1}}, kAdmin);
    by_customer.push_back(ms(Clock::now() - a));
    a = Clock::now();
    const json scan = call(pool, "price-table-resolve", {{"tableId", table}, {"produtos", {7000}}}, kAdmin);
    one_scan.push_back(ms(Clock::now() - a));
    check(scan.at("precos").at("7000") == 1.0 + (1000 % 300) / 10.0, "preço do produto lido");
  }

  // Per-product apply: the shortcut "active products +5 %, ending in ,90" on
  // the group of 5,000 products, opened from the group.
  const json group_filter = json::array({{{"field", "ID_GRUPO"}, {"op", "eq_tree"}, {"value", "2"}}});
  const json per_product = {{"filters", group_filter},
                            {"actions", {{"precoVenda", {{"mode", "percent"}, {"value", 5}, {"rounding", "end_90"}}}}}};
  {
    const json r = call(pool, "products-bulk-preview", per_product, kAdmin);
    check(r.at("totalMatched") == kProducts / kGroupEvery, "prévia: produtos do grupo");
  }
  std::vector<double> preview, apply_each, apply_each_server;
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    call(pool, "products-bulk-preview", per_product, kAdmin);
    preview.push_back(ms(Clock::now() - a));
  }
  for (int i = 0; i < bulk_runs; ++i) {
    const auto a = Clock::now();
    const json r = call(pool, "products-bulk-apply", per_product, kAdmin);
    apply_each.push_back(ms(Clock::now() - a));
    check(r.at("updatedCount") == kProducts / kGroupEvery && r.at("skippedCount") == 0, "aplicação por produto");
    apply_each_server.push_back(r.at("durationMs").get<double>());
  }

  // Single-statement apply: the shortcut "CSOSN 101 becomes 102" over every
  // product, back and forth so that each run changes all rows. First as the
  // screen goes (a preview before each apply), then applies one after the
  // other. The first full read of ESTOQUE after a change of every row
  // collects the old row versions, which costs far more than the read.
  int flips = 0;
  const auto csosn_change = [&] {
    const bool forth = flips++ % 2 == 0;
    return json{{"filters", json::array({{{"field", "CSOSN"}, {"op", "eq"}, {"value", forth ? "101" : "102"}}})},
                {"actions", {{"csosn", forth ? "102" : "101"}}}};
  };
  std::vector<double> preview_all, apply_one, apply_one_server, apply_again, apply_again_server;
  for (int i = 0; i < bulk_runs; ++i) {
    const json one = csosn_change();
    auto a = Clock::now();
    const json pr = call(pool, "products-bulk-preview", one, kAdmin);
    preview_all.push_back(ms(Clock::now() - a));
    check(pr.at("totalMatched") == kProducts, "prévia de todos");
    a = Clock::now();
    const json r = call(pool, "products-bulk-apply", one, kAdmin);
    apply_one.push_back(ms(Clock::now() - a));
    check(r.at("updatedCount") == kProducts && r.at("skippedCount") == 0, "aplicação em um comando");
    apply_one_server.push_back(r.at("durationMs").get<double>());
  }
  for (int i = 0; i < bulk_runs; ++i) {
    const auto a = Clock::now();
    const json r = call(pool, "products-bulk-apply", csosn_change(), kAdmin);
    apply_again.push_back(ms(Clock::now() - a));
    check(r.at("updatedCount") == kProducts, "aplicações seguidas");
    apply_again_server.push_back(r.at("durationMs").get<double>());
  }

  std::printf("price-table-resolve, %d preços fixos (alvo < 50 ms):\n", kOverrides);
  report("pela tabela (tableId)", by_table);
  report("pelo cliente (customerId)", by_customer);
  report("preço de um produto lido no caixa (produtos)", one_scan);
  report(("resposta em texto JSON (" + std::to_string(reply_bytes) + " bytes)").c_str(), reply_dump);
  std::printf("products-bulk-preview do grupo de %d (alvo < 300 ms):\n", kProducts / kGroupEvery);
  report("contagem + 50 primeiros", preview);
  std::printf("products-bulk-apply por produto, %d produtos (alvo < 10 s):\n", kProducts / kGroupEvery);
  report("chamada inteira", apply_each);
  report("durationMs da resposta (antes do commit)", apply_each_server);
  std::printf("products-bulk-apply em um comando, %d produtos (alvo < 5 s):\n", kProducts);
  report("prévia antes, logo após a aplicação anterior", preview_all);
  report("aplicação depois da prévia: chamada inteira", apply_one);
  report("aplicação depois da prévia: durationMs", apply_one_server);
  report("aplicações seguidas: chamada inteira", apply_again);
  report("aplicações seguidas: durationMs", apply_again_server);
  return 0;
}

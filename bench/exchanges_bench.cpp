// An exchange of 20 lines with a credit voucher for the sale's customer, as
// the checkout's dialog sends it: each run takes one unit of every line back
// from a sale of 20 products, so every run checks quantities, returns stock
// and writes the credit.
// Run by hand with the QV_TEST_* variables: build/bench/exchanges_bench [runs]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);

  constexpr int kLines = 20;
  tdb.exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Ana')");
  tdb.exec("INSERT INTO VENDAS (ID, ID_CLIENTE, VALOR_TOTAL) VALUES (1, 1, 0)");
  tdb.exec(fmt::format(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= {}) DO BEGIN "
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES "
      "(:i, 'Produto ' || :i, 'Produto', 9.99, 5, 100, 'UN'); "
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (1, :i, {}, 9.99); "
      "i = i + 1; END END",
      kLines, runs + 5));

  json items = json::array();
  for (int i = 1; i <= kLines; ++i) items.push_back({{"productId", i}, {"quantidade", 1}, {"retornarEstoque", true}});
  const json payload = {{"saleId", 1}, {"tipoResolucao", "VALE_CREDITO"}, {"motivo", "Troca de mercadoria"}, {"itens", items}};
  const json user = {{"id", 1}, {"nome", "Caixa"}, {"privilegio", "Administrador"}};
  const json first = call(pool, "exchanges-create", payload, user);
  check(first["creditadoCliente"] == true, "crédito lançado");
  check(first["valorDevolvido"].get<double>() == 199.8, "valor de 20 linhas");

  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    call(pool, "exchanges-create", payload, user);
    t.push_back(ms(Clock::now() - t0));
  }
  const double p50 = percentile(t, 0.5), p95 = percentile(t, 0.95);
  std::printf("troca de %d linhas com vale-crédito, %d execuções\n", kLines, runs);
  std::printf("  exchanges-create   p50 %8.2f ms   p95 %8.2f ms   (limite 150 ms)\n", p50, p95);
  return p95 < 150 ? 0 : 1;
}

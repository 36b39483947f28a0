// The cart evaluation against a shop with many campaigns: 200 active
// promotions of 5 products each (of every kind), and a cart of 50 lines,
// evaluated through "promotions-evaluate" as a caller of the channel would.
// Run by hand with the QV_TEST_* variables: build/bench/promotions_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "sales/promotions.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

// Saves the campaigns through the same channel layer that it then times, so the evaluation reads
// stored promotions and not hand-made rows. One evaluation outside the timing proves that the cart
// earns something and supplies the printed totals. The same payload is then timed over and over,
// and the p95 decides the exit code: 0 below 100 ms, otherwise 1.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  check(sales::ensure_promotions_schema(pool).has_value(), "schema");

  const char* kinds[] = {"PRECO_FIXO", "DESCONTO_PCT", "DESCONTO_VALOR", "LEVE_X_PAGUE_Y", "DESCONTO_ADICIONAL",
                         "BRINDE"};
  for (int i = 0; i < 200; ++i) {
    json ids = json::array();
    // Products 1 to 100 in groups of five: campaign 0 takes 1 to 5, campaign 19 takes 96 to 100
    // and campaign 20 starts again at 1. Each product is thus in 10 campaigns, which compete for
    // the same cart line.
    for (int k = 0; k < 5; ++k) ids.push_back(1 + (i * 5 + k) % 100);
    call(pool, "promotions-save",
         {{"nome", "Campanha " + std::to_string(i)},
          {"tipo", kinds[i % 6]},
          {"qtdMinima", 2},
          {"qtdPaga", 1},
          {"valorParam", 5},
          {"idProdutoBrinde", 500},
          {"horaInicio", "00:00"},
          {"horaFim", "23:59"},
          {"productIds", ids}});
  }
  json cart = json::array();
  // The odd products 1 to 99, all within the campaigns' range, at a quantity of 3 that passes
  // qtdMinima 2.
  for (int i = 0; i < 50; ++i) cart.push_back({{"productId", 1 + i * 2}, {"quantidade", 3}, {"preco", 10.0 + i}});
  const json payload = {{"itens", cart}};

  auto first = call(pool, "promotions-evaluate", payload);
  check(!first["aplicadas"].empty(), "nenhuma promoção aplicada");
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    call(pool, "promotions-evaluate", payload);
    t.push_back(ms(Clock::now() - t0));
  }
  std::printf("200 promoções x 5 itens, carrinho de 50 linhas: %zu aplicadas, desconto %.2f\n",
              first["aplicadas"].size(), first["totalDesconto"].get<double>());
  std::printf("  promotions-evaluate   p50 %8.2f ms   p95 %8.2f ms   (limite 100 ms)\n", percentile(t, 0.5),
              percentile(t, 0.95));
  return percentile(t, 0.95) < 100.0 ? 0 : 1;
}

// The quotation list of "Movimentação Comercial" at its largest: the 100
// newest quotations of 5 lines each, one statement for the headers and one
// per quotation for its lines (101 statements a call).
// Run by hand with the QV_TEST_* variables: build/bench/commercial_orders_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "stock/commercial_orders.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  check(stock::ensure_commercial_orders_schema(pool).has_value(), "schema");

  for (int q = 0; q < 100; ++q) {
    json lines = json::array();
    for (int i = 0; i < 5; ++i)
      lines.push_back({{"productId", 1 + i}, {"descricao", "Item " + std::to_string(i)}, {"quantidade", 10 + i},
                       {"fornecedorNome", "Fornecedor " + std::to_string(i % 2)}, {"precoCotado", 1.5 + i},
                       {"prazoDias", i}, {"vencedor", true}});
    call(pool, "quotes-save", {{"titulo", "Cotação " + std::to_string(q)}, {"itens", lines}});
  }

  std::vector<double> t;
  uint64_t statements = 0;
  for (int i = 0; i < runs; ++i) {
    const uint64_t s0 = db::statements_run();
    const auto t0 = Clock::now();
    json list = call(pool, "quotes-list", nullptr);
    t.push_back(ms(Clock::now() - t0));
    statements = db::statements_run() - s0;
    check(list.size() == 100 && list[0]["ITENS"].size() == 5, "100 cotações de 5 itens");
  }
  std::printf("quotes-list: 100 cotações de 5 itens, %llu instruções por chamada\n",
              static_cast<unsigned long long>(statements));
  std::printf("  quotes-list  p50 %8.2f ms   p95 %8.2f ms   (limite 300 ms)\n", percentile(t, 0.5),
              percentile(t, 0.95));
  return percentile(t, 0.95) < 300.0 ? 0 : 1;
}

// A DAV of a large cart: 100 lines saved through "dav-create" as the
// checkout's F2 sends them, each run a new document with its own number.
// Run by hand with the QV_TEST_* variables: build/bench/dav_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sales/dav.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  check(sales::ensure_dav_schema(pool).has_value(), "schema");

  json items = json::array();
  for (int i = 0; i < 100; ++i)
    items.push_back({{"id", 1 + i}, {"nome", "Produto " + std::to_string(i)}, {"preco", 1.99 + i},
                     {"quantidade", 1 + i % 3}, {"tipo", "Produto"}});
  const json payload = {{"tipo", "DAV"}, {"cliente", {{"id", nullptr}, {"nome", "Diversos"}}}, {"desconto", 0},
                        {"itens", items}};
  const json user = {{"id", 1}, {"nome", "gerente"}, {"privilegio", "Administrador"}};

  auto first = call(pool, "dav-create", payload, user);
  check(first["numeroDav"] == 1, "primeiro número");
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    call(pool, "dav-create", payload, user);
    t.push_back(ms(Clock::now() - t0));
  }
  std::printf("DAV de 100 itens: total %.2f\n", first["valorTotal"].get<double>());
  std::printf("  dav-create   p50 %8.2f ms   p95 %8.2f ms   (limite 150 ms)\n", percentile(t, 0.5),
              percentile(t, 0.95));
  return percentile(t, 0.95) < 150.0 ? 0 : 1;
}

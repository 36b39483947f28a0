// The food service's hot calls against a busy evening: 100 tables, 100 open
// comandas with 2,000 items among 20,000 closed lines. Times the first
// food schema run on a complete database and checks that later runs send
// no statement, then prints p50/p95 of "food-tables-list" (bound 50 ms),
// "food-comanda-get" and "food-comanda-add-item" (20 ms each) as the
// screens call them.
// Run by hand with the QV_TEST_* variables: build/bench/food_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/connection.hpp"
#include "food/food_schema.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

int over_bound = 0;

template <class F>
void measure(const char* what, int runs, double bound_ms, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f(i);
    v.push_back(ms(Clock::now() - t0));
  }
  const double p95 = percentile(v, 0.95);
  const bool over = bound_ms > 0 && p95 > bound_ms;
  if (over) ++over_bound;
  std::printf("  %-52s p50 %8.2f ms   p95 %8.2f ms%s\n", what, percentile(v, 0.5), p95,
              over ? "   ACIMA DO LIMITE" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);

  // The first run of a process on a complete database, then the later ones.
  db::forget_catalogue_snapshot(pool);
  db::SchemaOnce once;
  const auto s0 = Clock::now();
  check(food::ensure_food_schema(pool, {.once = &once}).has_value(), "ensure_food_schema");
  const double first = ms(Clock::now() - s0);
  const uint64_t before = db::statements_run();
  for (int i = 0; i < 100; ++i) check(food::ensure_food_schema(pool, {.once = &once}).has_value(), "again");
  const uint64_t later = db::statements_run() - before;
  std::printf("  %-52s %8.2f ms%s\n", "primeiro ensure_food_schema (banco completo)", first,
              first > 300 ? "   ACIMA DO LIMITE" : "");
  std::printf("  %-52s %8llu\n", "instruções das 100 chamadas seguintes", static_cast<unsigned long long>(later));
  if (first > 300 || later != 0) ++over_bound;

  const auto t0 = Clock::now();
  tdb.exec("DELETE FROM FOOD_MESAS");
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE c INTEGER; DECLARE j INTEGER; BEGIN WHILE (i <= 200) DO BEGIN "
      "IF (i <= 100) THEN INSERT INTO FOOD_MESAS (NUMERO, NOME) VALUES (:i, 'Mesa ' || :i); "
      "INSERT INTO FOOD_COMANDAS (CODIGO, TIPO, ID_MESA, STATUS, TAXA_SERVICO_PCT) VALUES ('MS-' || :i, 'MESA', "
      "IIF(:i <= 100, (SELECT MAX(ID) FROM FOOD_MESAS), NULL), IIF(:i <= 100, 'ABERTA', 'FECHADA'), 10) RETURNING "
      "ID INTO :c; j = 1; WHILE (j <= IIF(i <= 100, 20, 200)) DO BEGIN INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, "
      "DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) VALUES (:c, 'Item ' || :j, 1, 12.5, 12.5); j = j + 1; END "
      "i = i + 1; END END");
  std::printf("  dados: %.0f ms\n", ms(Clock::now() - t0));
  auto open = tdb.admin().query(
      "SELECT FIRST 1 ID FROM FOOD_COMANDAS WHERE STATUS = 'ABERTA' ORDER BY ID");
  check(open && !open->empty(), "comanda aberta");
  const int64_t comanda = std::get<int64_t>((*open)[0][0].value);
  const json user = {{"id", 1}, {"nome", "admin"}, {"privilegio", "admin"}};

  check(call(pool, "food-tables-list", json::object(), user).size() == 100, "100 mesas");
  measure("food-tables-list (100 mesas, 2.000 itens abertos)", runs, 50,
          [&](int) { call(pool, "food-tables-list", json::object(), user); });
  measure("food-comanda-get (20 itens)", runs, 20, [&](int) { call(pool, "food-comanda-get", json(comanda), user); });
  measure("food-comanda-add-item", runs, 20, [&](int i) {
    call(pool, "food-comanda-add-item",
         {{"comandaId", comanda + 1 + i % 50}, {"descricao", "Refrigerante"}, {"precoUnitario", 6.5}}, user);
  });
  return over_bound == 0 ? 0 : 1;
}

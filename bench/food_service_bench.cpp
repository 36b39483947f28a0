// The food service's close and dashboard list: "food-comanda-close" of a
// comanda of 20 stocked items (p50, p95 and its statements) against one
// statement round trip and one commit, bound 1.3 x (statements x round
// trip + a commit); then "food-comandas-list" of the open comandas, 200
// among 100,000 (bound 50 ms at p95).
// Run by hand with the QV_TEST_* variables: build/bench/food_service_bench [closes]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

// Without an argument 50 closes are timed; a value below 5, or text that atoi reads as 0, is
// raised to 5. The exit code is 1 when the p95 of the close or of the list is over its bound,
// otherwise 0.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  // Declared before the pool because locals are destroyed in reverse order: the pool goes first,
  // then the database it was opened on.
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);
  int over_bound = 0;
  const json user = {{"id", 1}, {"nome", "admin"}, {"privilegio", "admin"}};

  tdb.exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  // Creates ids 9001 to 9020, which the comanda lines below refer to as 9000 + :j.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 20) DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, "
      "TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (9000 + :i, 'Prato ' || :i, 'Produto', "
      "12.5, 5, 100000, 'UN'); i = i + 1; END END");
  // One comanda more than the timed closes, since the warm-up uses one up: 50 runs need 51
  // comandas and 51 x 20 = 1,020 lines. Each comanda adds up to 20 x 12.5 = 250, the amount paid
  // in pix at each close, so line count, price and payment have to change together.
  const db::Param n[] = {int64_t{runs + 1}};
  auto filled = tdb.admin().exec(
      "EXECUTE BLOCK (N INTEGER = ?) AS DECLARE i INTEGER = 1; DECLARE c INTEGER; DECLARE j INTEGER; BEGIN WHILE (i "
      "<= N) DO BEGIN INSERT INTO FOOD_COMANDAS (CODIGO, TIPO, STATUS) VALUES ('CM-' || :i, 'BALCAO', 'ABERTA') "
      "RETURNING ID INTO :c; j = 1; WHILE (j <= 20) DO BEGIN INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, "
      "DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) VALUES (:c, 9000 + :j, 'Prato', 1, 12.5, 12.5); j = j + 1; "
      "END i = i + 1; END END",
      n);
  check(filled.has_value(), "itens");
  auto ids = tdb.admin().query("SELECT ID FROM FOOD_COMANDAS ORDER BY ID");
  check(ids && static_cast<int>(ids->size()) == runs + 1, "comandas");
  std::vector<int64_t> comandas;
  for (auto& r : *ids) comandas.push_back(std::get<int64_t>(r[0].value));

  // The first close pays the schema checks of the process.
  call(pool, "food-comanda-close", {{"comandaId", comandas[0]}, {"pagamentos", {{"pix", 250}}}}, user);
  std::vector<double> times;
  // Read after the warm-up close, so that its statements stay out of the average.
  const uint64_t s0 = db::statements_run();
  for (int i = 1; i <= runs; ++i) {
    const auto t0 = Clock::now();
    const json r = call(pool, "food-comanda-close", {{"comandaId", comandas[static_cast<size_t>(i)]},
                                                     {"pagamentos", {{"pix", 250}}}}, user);
    times.push_back(ms(Clock::now() - t0));
    // The message, with its dump of the reply, is built even when the close succeeded, so this has
    // to stay after the clock is read.
    check(r.value("success", false), "close: " + r.dump());
  }
  // Taken before measure_floor, so that nothing it runs is counted as part of a close.
  const double statements = static_cast<double>(db::statements_run() - s0) / runs;

  const Floor floor = measure_floor(pool);
  // The bound grows with the statement count: 40 statements at 0.1 ms and a commit of 2 ms would
  // give 1.3 x (4 + 2) = 7.8 ms. Extra statements therefore raise the limit as well as the time,
  // and show up only in the printed count.
  const double bound = floor.bound(statements);
  const double p95 = percentile(times, 0.95);
  std::printf("  %-52s p50 %8.2f ms   p95 %8.2f ms%s\n", "food-comanda-close (20 itens)", percentile(times, 0.5), p95,
              p95 > bound ? "   ACIMA DO LIMITE" : "");
  std::printf("  %-52s %8.1f\n", "instruções por fechamento", statements);
  std::printf("  %-52s %8.3f ms\n", "uma ida e volta (SELECT 1)", floor.trip_ms);
  std::printf("  %-52s %8.2f ms\n", "um commit de uma linha (p50)", floor.commit_ms);
  std::printf("  %-52s %8.2f ms\n", "limite 1,3 x (instruções x ida e volta + commit)", bound);
  if (p95 > bound) ++over_bound;

  // 100,000 comandas of the past with two lines each, and 200 open ones.
  const auto d0 = Clock::now();
  // Every 500th row is ABERTA, which gives 100,000 / 500 = 200. The check on 200 below also relies
  // on the comandas of the first part being closed by now.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE c INTEGER; BEGIN WHILE (i <= 100000) DO BEGIN INSERT INTO "
      "FOOD_COMANDAS (CODIGO, TIPO, STATUS) VALUES ('OLD-' || :i, 'BALCAO', IIF(MOD(:i, 500) = 0, 'ABERTA', "
      "'FECHADA')) RETURNING ID INTO :c; INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM) VALUES "
      "(:c, 'Item', 10); INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM) VALUES (:c, 'Item', 5); "
      "i = i + 1; END END");
  // Firebird does not refresh index selectivity as rows are inserted; without these two statements
  // the optimizer could plan the list with figures from before the load.
  tdb.exec("SET STATISTICS INDEX IX_FOOD_COM_STATUS");
  tdb.exec("SET STATISTICS INDEX IX_FOOD_ITENS_COM");
  std::printf("  dados: %.0f ms\n", ms(Clock::now() - d0));
  // This call is not timed: it verifies the row count and keeps first-call costs out of the 50
  // samples.
  const size_t open = call(pool, "food-comandas-list", {{"status", "ABERTAS"}}, user).size();
  std::printf("  %-52s %8zu\n", "comandas abertas listadas", open);
  check(open == 200, "200 abertas");
  std::vector<double> lists;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    call(pool, "food-comandas-list", {{"status", "ABERTAS"}, {"tipo", "TODOS"}}, user);
    lists.push_back(ms(Clock::now() - t0));
  }
  const double list_p95 = percentile(lists, 0.95);
  std::printf("  %-52s p50 %8.2f ms   p95 %8.2f ms%s\n", "food-comandas-list ABERTAS (entre 100.000)",
              percentile(lists, 0.5), list_p95, list_p95 > 50 ? "   ACIMA DO LIMITE" : "");
  if (list_p95 > 50) ++over_bound;
  return over_bound == 0 ? 0 : 1;
}

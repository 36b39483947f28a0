// The finalisation of a service order of 50 lines through
// "finalizar-pagamento-os" (cash with change): the statements of one
// finalisation (counted by the connection layer) and its p50/p95, against
// one statement round trip and one write commit on the same pool. The bound
// of the p95 is 1.3 × (its statements × a round trip + a commit).
// Run by hand with the QV_TEST_* variables: build/bench/os_payment_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "os_order_fixture.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);
  add_order_customer_and_parts(tdb);

  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (1, 'ABERTO', 0, 1)");
  tdb.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 100000");

  RequestIds ids{"os-payment"};
  const auto create = [&] { return create_order(pool, ids.next()); };
  const auto finalize = [&](int64_t os) {
    json input = {{"osId", os},
                  {"sessionId", 1},
                  {"pagamentos", {{"dinheiro", 10.0 * kOrderLines + 7}}},
                  {"parcelamento", nullptr},
                  {"cliente", {{"ID", 1}}},
                  {"requestId", ids.next()}};
    return call(pool, "finalizar-pagamento-os", json{{"input", input}, {"user", kOrderUser}});
  };
  // Warm-up: the schema steps' first run and the prepared statements.
  for (int i = 0; i < 5; ++i) check(finalize(create()).value("success", false), "warm-up");

  std::vector<int64_t> orders;
  for (int i = 0; i < runs; ++i) orders.push_back(create());
  std::vector<double> finals;
  uint64_t s0 = db::statements_run();
  for (int64_t os : orders) {
    const auto t0 = Clock::now();
    const json r = finalize(os);
    finals.push_back(ms(Clock::now() - t0));
    check(r.value("success", false), r.dump());
  }
  const double final_statements = static_cast<double>(db::statements_run() - s0) / runs;

  const Floor floor = measure_floor(pool);
  int over = 0;
  print_floor(floor);
  over += report_against(floor, "finalisation, 50 lines", finals, final_statements);
  return over ? 1 : 0;
}

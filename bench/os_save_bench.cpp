// The guarded service-order save of an order with 50 lines, through
// "create-ordem-servico" and "update-ordem-servico": the statements of one
// save (counted by the connection layer) and p50/p95 of each, against one
// statement round trip and one write commit on the same pool. The bound of
// each save's p95 is 1.3 × (its statements × a round trip + a commit).
// Run by hand with the QV_TEST_* variables: build/bench/os_save_bench [runs]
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

  RequestIds ids{"os-save"};
  const auto create = [&] { return create_order(pool, ids.next()); };
  // Warm-up: the schema steps' first run and the prepared statements.
  for (int i = 0; i < 5; ++i) create();

  std::vector<double> creates;
  uint64_t s0 = db::statements_run();
  const uint64_t p0 = db::statements_prepared();
  int64_t last = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    last = create();
    creates.push_back(ms(Clock::now() - t0));
  }
  const double create_statements = static_cast<double>(db::statements_run() - s0) / runs;
  const uint64_t create_prepares = db::statements_prepared() - p0;

  std::vector<double> edits;
  s0 = db::statements_run();
  for (int i = 0; i < runs; ++i) {
    json input = {{"osId", last}, {"osData", order_data(1 + i % 3)}, {"requestId", ids.next()}, {"motivo", ""}};
    input["osData"]["revision"] = i;
    const auto t0 = Clock::now();
    const json r = call(pool, "update-ordem-servico", json{{"input", input}, {"user", kOrderUser}});
    edits.push_back(ms(Clock::now() - t0));
    check(r.value("success", false), r.dump());
  }
  const double edit_statements = static_cast<double>(db::statements_run() - s0) / runs;

  const Floor floor = measure_floor(pool);
  int over = 0;
  print_floor(floor);
  over += report_against(floor, "create, 50 lines", creates, create_statements);
  std::printf("statements prepared by the timed creates: %llu\n", static_cast<unsigned long long>(create_prepares));
  over += report_against(floor, "edit, 50 lines replaced", edits, edit_statements);
  return over ? 1 : 0;
}

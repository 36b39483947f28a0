// The rejection assistant: the first build of the embedded rejection
// catalogue, "fiscal-rejection-search" for typical queries, and
// "fiscal-rejection-summary" over a table of 200,000 fiscal documents of
// which one in forty was rejected, spread over a year.
// Run by hand with the QV_TEST_* variables: build/bench/rejections_bench [runs]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/pool.hpp"
#include "fiscal/rejections/fiscal_rejections.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Both groups of timings end here. The budget is in milliseconds like the samples: 0.5 for a
// search, 50 for a summary.
void report(const std::string& what, const std::vector<double>& t, double budget) { report_p99(48, what, t, budget); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;

  // Timed before the program makes its first search call, so no earlier call here can have loaded
  // the catalogue already.
  auto a = Clock::now();
  auto cat = fiscal::load_rejection_catalog();
  double first = ms(Clock::now() - a);
  // The && keeps a failed load from being dereferenced. The count is exact, so adding or removing
  // a catalogue entry means changing 107 too.
  check(cat.has_value() && (*cat)->entries.size() == 107, "catálogo de rejeições");
  std::printf("primeira carga do catálogo de rejeições: %.2f ms (limite 20 ms)%s\n", first,
              first > 20 ? "  ACIMA DO LIMITE" : "");

  // The searches get a default-constructed pool and run before the test database exists: they are
  // answered without a connection.
  db::DbPool none;
  for (json q : {json{{"query", "781"}}, json{{"query", "certificado vencido"}, {"limit", 80}},
                 json{{"query", "ncm"}, {"categoria", "PRODUTO_TRIBUTACAO"}, {"limit", 80}}, json::object()}) {
    std::vector<double> t;
    // Five samples per requested run: the default 200 gives 1000 for each query.
    for (int r = 0; r < runs * 5; ++r) {
      auto b = Clock::now();
      json reply = call(none, "fiscal-rejection-search", q, kAdmin);
      t.push_back(ms(Clock::now() - b));
      // Checked after the clock is read, so neither the check nor q.dump() counts in the sample.
      check(!reply["items"].empty(), q.dump());
    }
    report("busca " + q.dump(), t, 0.5);
  }

  test::TestDatabase tdb;
  db::DbPool pool = fiscal_tables_pool(tdb, 3);
  auto fill = Clock::now();
  // Row 0 is dated 365 days back and row 199,999 one day back, since 199999 * 365 / 200000
  // truncates to 364. Multiples of 40 are rejected, 5,000 rows, half with each wording. Their
  // CSTAT is empty, so the rejection code stands only in the MOTIVO_STATUS text.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 200000) DO BEGIN "
      "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, "
      "MOTIVO_STATUS, CSTAT, VALOR_TOTAL) VALUES (IIF(MOD(:I, 3) = 0, 'NFE', 'NFCE'), IIF(MOD(:I, 3) = 0, '55', '65'), "
      "1, :I, DATEADD(-(365 - :I * 365 / 200000) DAY TO CURRENT_TIMESTAMP), "
      "IIF(MOD(:I, 40) = 0, 'REJEITADO', 'AUTORIZADO'), 'HOMOLOGACAO', "
      "IIF(MOD(:I, 40) = 0, IIF(MOD(:I, 80) = 0, 'Rejeição: 204 Duplicidade de NF-e', "
      "'Rejeição 778: Informado NCM inexistente [nItem:1]'), 'Autorizado o uso da NF-e'), "
      "IIF(MOD(:I, 40) = 0, '', '100'), 10); I = I + 1; END END");
  std::printf("200.000 documentos gravados em %.1f s\n", ms(Clock::now() - fill) / 1000);

  // 3650 days reaches past the oldest row and so takes in the 5,000 rejections; 90 days covers
  // roughly a quarter of the year.
  for (json q : {json{{"days", 90}}, json{{"tipo", "NFCE"}, {"days", 90}}, json{{"days", 3650}}}) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
      auto b = Clock::now();
      json reply = call(pool, "fiscal-rejection-summary", q, kAdmin);
      t.push_back(ms(Clock::now() - b));
      check(reply["totalRejeitados"].get<int>() > 0 && !reply["grupos"].empty(), q.dump());
    }
    report("resumo " + q.dump(), t, 50);
  }
  return 0;
}

// The stock reports over a year of a busy shop (bench/year_fixture.hpp:
// 20,000 products, 500,000 stock movements), as the Relatórios tabs call
// them through their channels: the position (today and at an earlier day),
// the ABC curve, the replenishment, and the movement history, one page of a
// month and of the whole year, and the whole year at once as the CSV asks.
// Run by hand with the QV_TEST_* variables: build/bench/stock_reports_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/transaction.hpp"
#include "support/test_db.hpp"
#include "year_fixture.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Every series of this benchmark goes through here, so they all share the same first argument to
// report_times. The raw statements pass 0 as the limit, the reports between 500 and 20,000 ms.
double report(const char* what, const std::vector<double>& v, double limit_ms) {
  return report_times(52, what, v, limit_ms);
}

// The peak resident set of this process so far, in MiB.
double peak_rss_mib() {
  // The file is Linux's view of the running process. Its VmHWM line is a high-water mark, so a
  // later reading is never lower for memory freed in between.
  std::ifstream in("/proc/self/status");
  // The label is six characters long, so atof starts just behind it, skips the blanks and stops at
  // the unit. The kernel counts in kB: 524288 gives 512 MiB.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as soon as it is measured, also when the output goes to a
  // file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An argument that is not a number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  // The tables must exist before their indexes, and the rows come last, so the fixture is written
  // with the indexes in place.
  add_service_order_indexes(tdb, pool);
  build_year_fixture(tdb);

  // Only the presence of the variable counts, so a value of 0 turns this on too. QV_BENCH_RAW_ONLY
  // is read inside this branch and does nothing without QV_BENCH_RAW.
  if (std::getenv("QV_BENCH_RAW")) {
    // The statements alone, rows fetched but not turned into objects.
    const char* raw[] = {
        "SELECT ID_PRODUTO, MAX(DATA_HORA) AS ULTIMA_MOV FROM MOVIMENTACOES_ESTOQUE GROUP BY ID_PRODUTO",
        "SELECT ID_PRODUTO, COALESCE(SUM(QUANTIDADE), 0) AS QTD FROM MOVIMENTACOES_ESTOQUE WHERE DATA_HORA >= "
        "DATEADD(1 DAY TO CAST('2024-06-30' AS DATE)) GROUP BY ID_PRODUTO",
        "SELECT p.ID, p.DESCRICAO, p.CODIGO_BARRAS, p.ESTOQUE_ATUAL, p.ESTOQUE_MINIMO, p.PRECO_CUSTO, p.PRECO_VENDA, "
        "p.UNIDADE_SAIDA, p.VALIDADE, p.ID_FORNECEDOR, COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS "
        "NOME_FORNECEDOR FROM ESTOQUE p LEFT JOIN FORNECEDORES f ON f.ID = p.ID_FORNECEDOR WHERE UPPER(TRIM(p.TIPO)) = "
        "'PRODUTO' ORDER BY p.DESCRICAO",
        "SELECT m.QUANTIDADE, m.CUSTO_UNITARIO, m.VALOR_TOTAL, p.PRECO_CUSTO AS PROD_PRECO_CUSTO FROM "
        "MOVIMENTACOES_ESTOQUE m JOIN ESTOQUE p ON m.ID_PRODUTO = p.ID WHERE 1=1 AND m.DATA_HORA >= CAST('2024-03-01' AS "
        "DATE) AND m.DATA_HORA < DATEADD(1 DAY TO CAST('2024-03-31' AS DATE))",
        "SELECT vi.ID_PRODUTO, SUM(vi.QUANTIDADE) AS QTD FROM VENDA_ITENS vi JOIN VENDAS v ON v.ID = vi.ID_VENDA WHERE "
        "v.STATUS = 'CONCLUIDA' AND v.DATA_VENDA >= DATEADD(-365 DAY TO CURRENT_DATE) GROUP BY vi.ID_PRODUTO",
        "SELECT vi.ID_PRODUTO, SUM(vi.QUANTIDADE) AS QTD, SUM(vi.QUANTIDADE * vi.PRECO_UNITARIO) AS FAT FROM VENDA_ITENS "
        "vi JOIN VENDAS v ON v.ID = vi.ID_VENDA WHERE v.STATUS = 'CONCLUIDA' AND v.DATA_VENDA >= CAST('2024-03-01' AS DATE) AND "
        "v.DATA_VENDA < DATEADD(1 DAY TO CAST('2024-03-31' AS DATE)) GROUP BY vi.ID_PRODUTO",
    };
    for (const char* sql : raw) {
      // One untimed execution comes first: it shows that the statement is accepted, and the three
      // timed ones do not bear the cost of a first read.
      auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql); });
      check(r.has_value(), sql);
      // The label is cut to 50 characters. The two statements on VENDA_ITENS differ only in the
      // last three of these, so a shorter cut would give them the same name.
      report(std::string(sql).substr(0, 50).c_str(), timed(3, [&](int) {
               (void)db::with_connection(pool, [&](db::Connection& c) { return c.query(sql); });
             }), 0);
    }
    if (std::getenv("QV_BENCH_RAW_ONLY")) return 0;
  }
  std::printf("Estoque (20.000 produtos):\n");
  report("get-inventory-report", timed(runs, [&](int) {
           check(call(pool, "get-inventory-report", json::object())["produtos"].get<int64_t>() > 0, "posição");
         }), 1000);
  // With the movements spread evenly over the year, about half of them fall after this day.
  report("get-inventory-report em 2024-06-30", timed(runs, [&](int) {
           call(pool, "get-inventory-report", {{"dataReferencia", "2024-06-30"}});
         }), 1000);
  report("stock-abc-report (faturamento do ano)", timed(runs, [&](int) {
           call(pool, "stock-abc-report", {{"criterio", "FATURAMENTO"}, {"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}});
         }), 1000);
  report("stock-abc-report (março)", timed(runs, [&](int) {
           call(pool, "stock-abc-report", {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}});
         }), 1000);
  report("stock-replenishment-report", timed(runs, [&](int) {
           call(pool, "stock-replenishment-report", {{"diasAnalise", 365}});
         }), 1000);

  std::printf("Movimentação de estoque (500.000 movimentos):\n");
  report("get-movimentacoes-estoque março, página de 100", timed(runs, [&](int) {
           json r = call(pool, "get-movimentacoes-estoque",
                         {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}, {"pageSize", 100}});
           // March holds about 42,000 of the 500,000 movements (31 days of 366), so a page of 100
           // must come back full.
           check(r["rows"].size() == 100, "página do mês");
         }), 500);
  // Read before the year's queries, since the mark cannot be reset. It already includes the
  // fixture and the reports above.
  const double before = peak_rss_mib();
  // A third of the runs, but at least three: 10 gives 3, 30 gives 10. The second page is asked
  // for, so the query also has rows to skip.
  report("get-movimentacoes-estoque o ano, página de 100", timed(std::max(3, runs / 3), [&](int) {
           json r = call(pool, "get-movimentacoes-estoque",
                         {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}, {"pageSize", 100}, {"page", 2}});
           // The total counts all rows of the period, not the 100 of the page.
           check(r["summary"]["totalRegistros"].get<int64_t>() > 400000, "o ano");
         }), 5000);
  report("get-movimentacoes-estoque o ano, todas (CSV)", timed(1, [&](int) {
           json r = call(pool, "get-movimentacoes-estoque",
                         {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-12-31"}, {"all", true}});
           check(r["rows"].size() > 400000, "o ano todo");
         }), 20000);
  // Going over 1536 MiB only adds a word to the line printed; the exit status stays 0.
  const double peak = peak_rss_mib();
  std::printf("  pico de memória: %.0f MiB antes do ano, %.0f MiB depois (limite 1536 MiB)%s\n", before, peak,
              peak > 1536 ? "  ACIMA" : "");
  return 0;
}

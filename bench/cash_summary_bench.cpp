// The cash summary against a shop with a long history: 100,000 sales and
// 150,000 payments spread over 200 sessions. Compares the payment grouping
// over the whole table with the one filtered by the session, and times the
// summary and the closing details as the screens call them.
// Run by hand with the QV_TEST_* variables: build/bench/cash_summary_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "db/base_tables.hpp"
#include "db/transaction.hpp"
#include "sales/cash_summary.hpp"
#include "sales/sales_schema.hpp"
#include "sales/sales_tables.hpp"
#include "bench_support.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kSales = 100000;
constexpr int kSessions = 200;

template <class F>
void measure(const char* what, int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms\n", what, ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TestDatabase tdb;
  db::SchemaRegistry tables;
  app::register_module_base_tables(tables);
  for (const auto& t : db::all_base_tables(tables)) tdb.exec(std::string(t.create_statement));
  tdb.exec("ALTER TABLE VENDAS ADD ID_SESSAO INTEGER REFERENCES CAIXA_SESSOES(ID)");
  tdb.exec("ALTER TABLE ORDENS_SERVICO_PAGAMENTOS ADD DATA_HORA TIMESTAMP");
  tdb.exec("ALTER TABLE ORDENS_SERVICO_PAGAMENTOS ADD ID_SESSAO INTEGER");
  for (const auto& ix : sales::kSalesIndexes) tdb.exec(std::string(ix.create_statement));
  tdb.exec(std::string(sales::kCreateCaixaFechConf));

  const auto t0 = Clock::now();
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kSessions) +
      ") DO BEGIN INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, DATA_ABERTURA, DATA_FECHAMENTO) VALUES (:i, "
      "'FECHADO', 100, DATEADD((:i - 1) * 12 HOUR TO TIMESTAMP '2024-01-01 00:00:00'), DATEADD((:i - 1) * 12 + 11 "
      "HOUR TO TIMESTAMP '2024-01-01 00:00:00')); i = i + 1; END END");
  // Half the sales pay cash with change, the other half cash and PIX.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE s INTEGER; BEGIN WHILE (i <= " + std::to_string(kSales) +
      ") DO BEGIN s = MOD(i - 1, " + std::to_string(kSessions) +
      ") + 1; INSERT INTO VENDAS (ID, VALOR_TOTAL, VALOR_DESCONTO, STATUS, ID_SESSAO, DATA_VENDA) VALUES (:i, 30, 0, "
      "'CONCLUIDA', :s, DATEADD((:s - 1) * 12 HOUR TO TIMESTAMP '2024-01-01 01:00:00')); INSERT INTO "
      "VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (:i, 'DINHEIRO', 40); IF (MOD((i - 1) / " +
      std::to_string(kSessions) + ", 2) = 0) THEN INSERT INTO "
      "VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (:i, 'PIX', 10); i = i + 1; END END");
  // The indexes keep the statistics of the empty tables they were made on,
  // as on every new database.
  std::printf("%d vendas, %d pagamentos em %d sessões (%.1f s para preparar)\n", kSales, kSales + kSales / 2,
              kSessions, std::chrono::duration<double>(Clock::now() - t0).count());

  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  const char* start = "2024-02-10 00:00:00";
  const char* end = "2024-02-10 11:00:00";
  constexpr int kSession = 81;

  auto whole = sales::session_sale_totals_unfiltered(pool, kSession, start, end);
  auto filtered = sales::session_sale_totals(pool, kSession, start, end);
  check(whole && filtered, "totais");
  check(*whole == *filtered, "as duas consultas divergem");
  for (const auto& [m, v] : *filtered) std::printf("  sessão %d: %s = %.2f\n", kSession, m.c_str(), v);

  measure("pagamentos: agrupando a tabela inteira", runs, [&] {
    check(sales::session_sale_totals_unfiltered(pool, kSession, start, end).has_value(), "sem filtro");
  });
  measure("pagamentos: filtrados pela sessão", runs, [&] {
    check(sales::session_sale_totals(pool, kSession, start, end).has_value(), "filtrado");
  });
  measure("get-caixa-summary (4 consultas)", runs, [&] {
    check(sales::cash_session_summary(pool, kSession).has_value(), "resumo");
  });
  measure("get-detalhes-fechamento", runs, [&] {
    check(sales::cash_closure_details(pool, kSession).has_value(), "detalhes");
  });
  return 0;
}

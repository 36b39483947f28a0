// Goals and commissions of a busy shop: the month's progress of 30 seller
// goals (and the company's) over 100,000 sales of a year, and the commission
// list and printable statement over 10,000 entries, each through the channel
// the back office sends.
// Run by hand with the QV_TEST_* variables: build/bench/sellers_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "sales/sale_rules_schema.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

// Both values are in milliseconds.
struct Timing {
  double p50 = 0, p95 = 0;
};

// Each time covers the whole call, including building the JSON reply, which is then dropped. main
// has already called each channel once for its checks, so the first connection and first
// preparation are not among these runs.
Timing time_calls(const db::DbPool& pool, std::string_view channel, const json& payload, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    call(pool, channel, payload);
    t.push_back(ms(Clock::now() - t0));
  }
  return {percentile(t, 0.5), percentile(t, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument there are 20 runs; zero, a negative number or text becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  // The schema functions and base tables are registered before the migration because the migration
  // runs the registered steps; the inserts below need the tables they make.
  sales::register_sale_rules_schema_functions();
  app::register_module_base_tables(db::process_schema_registry());
  check(test::migrate_with_registered_steps(pool).has_value(), "schema");

  // Sellers get the explicit ids 1 to 30, the range that 1 + MOD(i, 30) produces for the sales and
  // commissions below. Each has one goal for June 2025.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 30) DO BEGIN "
      "INSERT INTO VENDEDORES (ID, NOME, COMISSAO_PCT) VALUES (:i, 'Vendedor ' || :i, 5); "
      "INSERT INTO METAS_VENDAS (TIPO, ID_VENDEDOR, ANO, MES, VALOR_META) VALUES ('VENDEDOR', :i, 2025, 6, 50000); "
      "i = i + 1; END END");
  // The company's goal has no seller, and brings the month to the 31 goals checked below.
  tdb.exec("INSERT INTO METAS_VENDAS (TIPO, ANO, MES, VALOR_META) VALUES ('EMPRESA', 2025, 6, 1000000)");
  // 100,000 sales over 2025, a few cancelled, one seller of 30 each.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 100000) DO BEGIN "
      "INSERT INTO VENDAS (VALOR_TOTAL, VALOR_DESCONTO, STATUS, DATA_VENDA, ID_VENDEDOR) VALUES "
      "(10 + MOD(:i, 90), MOD(:i, 3), IIF(MOD(:i, 50) = 0, 'CANCELADA', 'CONCLUIDA'), "
      "DATEADD(MOD(:i * 5, 525600) MINUTE TO TIMESTAMP '2025-01-01 00:00:00'), 1 + MOD(:i, 30)); "
      "i = i + 1; END END");
  // Every fourth entry is paid, 2,500 of the 10,000, and the dates go round the 365 days of 2025,
  // so the list mixes both statuses and all months.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 10000) DO BEGIN "
      "INSERT INTO COMISSOES_LANCAMENTOS (ID_VENDEDOR, ID_VENDA, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, "
      "STATUS, DATA_LANCAMENTO) VALUES (1 + MOD(:i, 30), 1 + :i, 'VENDA', 100, 5, 5, "
      "IIF(MOD(:i, 4) = 0, 'PAGO', 'PENDENTE'), DATEADD(MOD(:i, 365) DAY TO TIMESTAMP '2025-01-01 10:00:00')); "
      "i = i + 1; END END");

  // Sales are five minutes apart, 288 a day, so June holds 8,640 of the 100,000; one in fifty of
  // them is cancelled.
  const json month = {{"ano", 2025}, {"mes", 6}};
  const json progress = call(pool, "goals-progress", month);
  check(progress["metas"].size() == 31, "31 metas");
  check(progress["totalVendasEmpresa"].get<double>() > 0, "vendas do mês");
  // An empty payload sets no filter, so the list and the statement must both return all 10,000
  // entries. This makes them the largest replies these channels can give here.
  const json all = call(pool, "commissions-list", json::object());
  check(all.size() == 10000, "10.000 lançamentos");
  const json statement = call(pool, "commissions-print-receipt", json::object());
  check(statement["count"] == 10000, "extrato de 10.000");

  const Timing goals = time_calls(pool, "goals-progress", month, runs);
  const Timing list = time_calls(pool, "commissions-list", json::object(), runs);
  const Timing print = time_calls(pool, "commissions-print-receipt", json::object(), runs);
  std::printf("30 metas de vendedor + 1 da empresa sobre 100.000 vendas; 10.000 lançamentos de comissão\n");
  std::printf("  goals-progress              p50 %8.2f ms   p95 %8.2f ms   (limite 300 ms)\n", goals.p50, goals.p95);
  std::printf("  commissions-list            p50 %8.2f ms   p95 %8.2f ms   (limite 300 ms)\n", list.p50, list.p95);
  std::printf("  commissions-print-receipt   p50 %8.2f ms   p95 %8.2f ms   (limite 300 ms)\n", print.p50, print.p95);
  // All three channels must stay strictly under the limit at p95; one at 300 ms or more makes the
  // exit status 1, so a script can detect it.
  return goals.p95 < 300 && list.p95 < 300 && print.p95 < 300 ? 0 : 1;
}

// The service-order reads against a workshop with a year of history: 50,000
// orders (5,000 open) and 100,000 payments over 200 cash sessions. Times the
// open list with a name search and a status, the unfiltered finished list
// and the dashboard as the screens call them, checks that the schema steps
// run no statement after their first success, and times the cash summary
// (which reads the orders' payments of one session) before and after the
// vehicle step's index on the payments' session.
// Run by hand with the QV_TEST_* variables: build/bench/os_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/schema_probe.hpp"
#include "sales/cash_summary.hpp"
#include "service_orders/os_schema.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kOrders = 50000;
constexpr int kSessions = 200;
int over_bound = 0;

template <class F>
void measure(const char* what, int runs, double bound_ms, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 2);
  check(service_orders::ensure_os_agenda_schema(pool).has_value(), "agenda");

  const auto t0 = Clock::now();
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kSessions) +
      ") DO BEGIN INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, DATA_ABERTURA, DATA_FECHAMENTO) VALUES (:i, "
      "'FECHADO', 100, DATEADD(-:i DAY TO CURRENT_TIMESTAMP), DATEADD(-:i DAY TO CURRENT_TIMESTAMP)); i = i + 1; END "
      "END");
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 2000) DO BEGIN INSERT INTO CLIENTES (ID, NOME, "
      "CONTATO) VALUES (:i, 'CLIENTE ' || :i, '(11) 9' || :i); i = i + 1; END END");
  // One order in ten open (with a deposit); the others finished a day after
  // they came in. Two payments each, spread over the sessions.
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE d TIMESTAMP; BEGIN WHILE (i <= " + std::to_string(kOrders) +
      ") DO BEGIN d = DATEADD(-MOD(i, 360) DAY TO CURRENT_TIMESTAMP); IF (MOD(i, 10) = 0) THEN INSERT INTO "
      "ORDENS_SERVICO (ID, ID_CLIENTE, EQUIPAMENTO, MODELO, VALOR_TOTAL, STATUS, DATA_ENTRADA) VALUES (:i, MOD(:i, "
      "2000) + 1, 'Notebook', 'M' || :i, 150, IIF(MOD(:i, 20) = 0, 'Na fila', 'Em execução'), :d); ELSE INSERT INTO "
      "ORDENS_SERVICO (ID, ID_CLIENTE, EQUIPAMENTO, MODELO, VALOR_TOTAL, STATUS, DATA_ENTRADA, DATA_SAIDA) VALUES "
      "(:i, MOD(:i, 2000) + 1, 'Celular', 'M' || :i, 100, 'Finalizada', :d, DATEADD(1 DAY TO :d)); INSERT INTO "
      "ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, DATA_HORA, ID_SESSAO) VALUES (:i, 'DINHEIRO', 60, :d, MOD(:i, " +
      std::to_string(kSessions) +
      ") + 1); INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, DATA_HORA, ID_SESSAO) VALUES (:i, 'PIX', "
      "40, :d, MOD(:i + 7, " +
      std::to_string(kSessions) + ") + 1); i = i + 1; END END");
  std::printf("%d ordens (%d abertas), %d pagamentos em %d sessões (%.1f s para preparar)\n", kOrders, kOrders / 10,
              2 * kOrders, kSessions, ms(Clock::now() - t0) / 1000);

  const json user = {{"id", 1}, {"nome", "admin"}};
  constexpr int kSession = 81;
  measure("get-caixa-summary, sem índice em ID_SESSAO", runs, 0, [&] {
    check(sales::cash_session_summary(pool, kSession).has_value(), "resumo");
  });
  check(service_orders::ensure_os_vehicle_schema(pool).has_value(), "veículos");
  check(*db::index_exists(pool, "IX_OS_PAG_ID_SESSAO"), "índice da sessão");
  measure("get-caixa-summary, com IX_OS_PAG_ID_SESSAO", runs, 0, [&] {
    check(sales::cash_session_summary(pool, kSession).has_value(), "resumo");
  });

  const uint64_t before = db::statements_run();
  check(service_orders::ensure_os_agenda_schema(pool).has_value(), "agenda");
  check(service_orders::ensure_os_vehicle_schema(pool).has_value(), "veículos");
  std::printf("  instruções das etapas de esquema após o primeiro sucesso: %llu\n",
              static_cast<unsigned long long>(db::statements_run() - before));
  check(db::statements_run() == before, "as etapas de esquema voltaram ao catálogo");

  const json search = {{"searchTerm", "cliente 12"}, {"statuses", {"Na fila"}}};
  const size_t found = call(pool, "get-ordens-servico", search, user).size();
  check(found > 0, "a busca não achou nada");
  std::printf("  get-ordens-servico com nome e status: %zu linhas\n", found);
  measure("get-ordens-servico (nome e status)", runs, 300,
          [&] { call(pool, "get-ordens-servico", search, user); });
  check(call(pool, "get-os-finalizadas", json::object(), user).size() == 30, "FIRST 30");
  measure("get-os-finalizadas sem filtro", runs, 100,
          [&] { call(pool, "get-os-finalizadas", json::object(), user); });
  measure("get-os-dashboard-data (10 consultas)", runs, 500,
          [&] { call(pool, "get-os-dashboard-data", json::object(), user); });
  return over_bound ? 1 : 0;
}

// The pending job of recurring accounts, which runs every minute on a server
// and before every receivables list: with 5,000 active accounts and nothing
// due it must cost one statement and stay within 5 ms at p95. Also times the
// same SELECT alone on the pool (the floor the job cannot go under), one
// receivables list with its pending look, and a full catch-up of 3 months
// for 500 accounts.
// Run by hand with the QV_TEST_* variables: build/bench/recurring_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "db/transaction.hpp"
#include "finance/recurring_accounts.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kAccounts = 5000;

void report(const char* what, const std::vector<double>& v) { report_times(58, what, v); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
  tdb.exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Cliente')");
  tdb.exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (1, 'Plano', 49.90, 10)");
  // Every account already generated up to this month: nothing is due.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kAccounts) +
           ") DO BEGIN INSERT INTO CONTAS_RECORRENTES (ID_CLIENTE, ID_PRODUTO, QUANTIDADE, DIA_VENCIMENTO, STATUS, "
           "ULTIMA_GERACAO) VALUES (1, 1, 1, MOD(:i, 28) + 1, 'ATIVA', DATEADD(1 - EXTRACT(DAY FROM CURRENT_DATE) DAY "
           "TO CURRENT_DATE)); i = i + 1; END END");
  std::printf("%d assinaturas ativas, nenhuma pendente\n", kAccounts);

  const uint64_t before = db::statements_run();
  finance::generate_pending_recurring(pool);
  const uint64_t statements = db::statements_run() - before;
  std::printf("  instruções da rotina sem pendências: %llu\n", static_cast<unsigned long long>(statements));
  check(statements == 1, "a rotina sem pendências deve executar uma instrução");

  const auto job = timed(runs, [&](int) { finance::generate_pending_recurring(pool); });
  report("generate_pending_recurring, nada a gerar", job);
  report("o mesmo SELECT FIRST 1 direto no pool", timed(runs, [&](int) {
           auto r = db::with_connection(pool, [](db::Connection& c) {
             const db::Param prm[] = {std::string("2000-01-01")};
             return c.query(
                 "SELECT FIRST 1 ID FROM CONTAS_RECORRENTES WHERE UPPER(TRIM(COALESCE(STATUS, ''))) = 'ATIVA' AND "
                 "(ULTIMA_GERACAO IS NULL OR ULTIMA_GERACAO < ?)",
                 prm);
           });
           check(r.has_value(), "select");
         }));
  const json user = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};
  report("db-get-contas-receber (lista vazia, com a rotina)", timed(std::max(5, runs / 10), [&](int) {
           call(pool, "db-get-contas-receber", {{"status", "ABERTO"}, {"user", user}});
         }));
  tdb.exec("UPDATE CONTAS_RECORRENTES SET ULTIMA_GERACAO = DATEADD(-3 MONTH TO ULTIMA_GERACAO) WHERE ID <= 500");
  const auto t0 = Clock::now();
  auto g = finance::generate_recurring_accounts(pool, nullptr);
  check(g.has_value() && (*g)["generated"] == 1500, "geração de 3 meses para 500 assinaturas");
  std::printf("  geração de 3 meses para 500 assinaturas: %.0f ms\n", ms(Clock::now() - t0));
  const double p95 = percentile(job, 0.95);
  std::printf("meta p95 <= 5 ms: %s (%.2f ms)\n", p95 <= 5.0 ? "atingida" : "NÃO atingida", p95);
  return 0;
}

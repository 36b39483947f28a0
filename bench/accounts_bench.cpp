// Payables and receivables of a shop with a long history: 5,000 customers,
// 100,000 receivables and 100,000 payables. Times the lists as the back
// office calls them (a customer search in one month, and "TODOS") and the
// receipt of one title in cash as the register sends it.
// Run by hand with the QV_TEST_* variables: build/bench/accounts_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/schema_registry.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kCustomers = 5000;
// Rows in each of the two title tables, not in both together.
constexpr int kTitles = 100000;

void report(const char* what, const std::vector<double>& v) { report_times(52, what, v); }

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so there is at least one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");

  const auto t0 = Clock::now();
  // The ids run from 1 to 5000 and the name carries the id, which lets a search pick out one
  // customer. The contact pads it to eight digits: 1234 gives 11900001234.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kCustomers) +
           ") DO BEGIN INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (:i, 'Cliente ' || :i, '119' || LPAD(:i, 8, "
           "'0')); i = i + 1; END END");
  // Title i goes to customer MOD(i, 5000) + 1, so each customer has 20 titles. Due dates cycle
  // through 730 days, from 2024-01-01 to 2025-12-30. Every fourth title is paid, which leaves
  // 75,000 open, and the receipts below depend on that pattern.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kTitles) +
           ") DO BEGIN INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_PRINCIPAL, "
           "DATA_VENCIMENTO, STATUS, NUMERO_DOCUMENTO) VALUES (MOD(:i, " + std::to_string(kCustomers) +
           ") + 1, 'Parcela ' || :i, 100, 100, DATEADD(MOD(:i, 730) DAY TO DATE '2024-01-01'), IIF(MOD(:i, 4) = 0, "
           "'PAGO', 'ABERTO'), 'DOC-' || :i); i = i + 1; END END");
  // The same spread of customers and dates, but every third title is paid: 33,333 paid and 66,667
  // pending.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kTitles) +
           ") DO BEGIN INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, ID_CLIENTE, STATUS) VALUES "
           "('Conta ' || :i, 50, DATEADD(MOD(:i, 730) DAY TO DATE '2024-01-01'), MOD(:i, " + std::to_string(kCustomers) +
           ") + 1, IIF(MOD(:i, 3) = 0, 'PAGO', 'PENDENTE')); i = i + 1; END END");
  // The open cash session that the receipts below name as sessionId 1.
  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA) VALUES (1, 'ABERTO', 0)");
  std::printf("%d clientes, %d contas a receber, %d contas a pagar (%.1f s para preparar)\n", kCustomers, kTitles,
              kTitles, std::chrono::duration<double>(Clock::now() - t0).count());

  const json user = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};
  // Takes the payload by value and returns it with the user added.
  const auto with_user = [&](json v) {
    v["user"] = user;
    return v;
  };
  // A narrow result out of 100,000 rows: of the titles made for customer 1234, only number 21233
  // falls due in this month, on 4 March 2024 (21233 modulo 730 is 63 days after 1 January).
  report("db-get-contas-receber: cliente 1234, um mês", timed(runs, [&](int) {
           call(pool, "db-get-contas-receber", with_user({{"status", "TODOS"}, {"searchTerm", "cliente 1234"},
                                                          {"startDate", "2024-03-01"}, {"endDate", "2024-03-31"}}));
         }));
  report("db-get-contas-pagar: pendentes de um mês", timed(runs, [&](int) {
           call(pool, "db-get-contas-pagar", with_user({{"status", "PENDENTE"}, {"startDate", "2024-03-01"},
                                                        {"endDate", "2024-03-31"}}));
         }));
  size_t n = 0;
  // The full list is slow, so it gets a fifth of the runs and no fewer than three: 4 for the
  // default 20. The row count of the last run is kept in n and checked after the timing.
  report("db-get-contas-receber: TODOS", timed(std::max(3, runs / 5), [&](int) {
           n = call(pool, "db-get-contas-receber", with_user({{"status", "TODOS"}})).size();
         }));
  check(n == kTitles, "TODOS não trouxe todas as contas");
  report("db-get-contas-pagar: TODOS", timed(std::max(3, runs / 5), [&](int) {
           n = call(pool, "db-get-contas-pagar", with_user({{"status", "TODOS"}})).size();
         }));
  check(n == kTitles, "TODOS não trouxe todas as contas a pagar");
  // Each receipt settles a different open title in cash.
  report("receber-pagamento-conta: dinheiro", timed(runs * 5, [&](int i) {
           // The ids are 2, 6, 10 and so on. None is a multiple of 4, so with ids numbered in
           // insertion order each one is an open title. The 100,000 titles are enough for 25,000
           // receipts, that is, for runs up to 5000.
           const int id = 1 + 4 * i + 1;
           // The payment equals the title's full value of 100. Adding i to a 12-digit number fills
           // the last group of the request id and makes it different for each receipt, so none
           // repeats an earlier request.
           json r = call(pool, "receber-pagamento-conta",
                         {{"accountId", id}, {"pagamentos", {{"dinheiro", 100}}}, {"sessionId", 1},
                          {"requestId", "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i)}, {"user", user}});
           check(r.value("success", false), "recebimento: " + r.dump());
         }));
  return 0;
}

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

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_schema.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kLines = 50;
const json kUser = {{"id", 1}, {"nome", "admin"}, {"privilegio", "Administrador"}};

json order_data(int quantity) {
  json items = json::array();
  for (int i = 1; i <= kLines; ++i) items.push_back({{"id", i}, {"quantidade", quantity}, {"preco", 10}});
  return {{"status", "Na fila"},
          {"cliente", {{"id", 1}}},
          {"equipamento", {{"nome", "Notebook"}}},
          {"veiculo", json::object()},
          {"itens", std::move(items)},
          {"totais", {{"desconto", 0}, {"totalGeral", 10.0 * kLines * quantity}}}};
}

std::string request_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "bench-os-payment-%08d", n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;
  app::register_module_schema_functions();
  auto migrated = test::migrate_with_registered_steps(pool);
  check(migrated.has_value(), migrated ? "" : migrated.error());
  tdb.exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Cliente')");
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kLines) +
           ") DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, "
           "UNIDADE_SAIDA) VALUES (:i, 'Peça ' || :i, 'Produto', 10, 4, 100, 'UN'); i = i + 1; END END");

  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (1, 'ABERTO', 0, 1)");
  tdb.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 100000");

  int n = 0;
  const auto create = [&] {
    json input = order_data(1);
    input["requestId"] = request_id(++n);
    input["motivo"] = "";
    const json r = call(pool, "create-ordem-servico", json{{"input", input}, {"user", kUser}});
    check(r.value("success", false), r.dump());
    return r["newOsId"].get<int64_t>();
  };
  const auto finalize = [&](int64_t os) {
    json input = {{"osId", os},
                  {"sessionId", 1},
                  {"pagamentos", {{"dinheiro", 10.0 * kLines + 7}}},
                  {"parcelamento", nullptr},
                  {"cliente", {{"ID", 1}}},
                  {"requestId", request_id(++n)}};
    return call(pool, "finalizar-pagamento-os", json{{"input", input}, {"user", kUser}});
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

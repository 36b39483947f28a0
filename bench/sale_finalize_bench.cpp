// Cost of the checkout's sale: "sales.finalize" of 10 cash-paid items (p50,
// p95), the same with a customer paying with store credit and instalments,
// one bare statement round trip on the same pool for scale, the largest
// sale (500 items), and 4 cashiers selling at once on one cash session.
// Run by hand with the QV_TEST_* variables:  build/bench/sale_finalize_bench [sales]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "sales/sale_finalize.hpp"
#include "sales/sales_dispatch.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

std::atomic<long> next_request{0};
std::string request_id() { return "bench-0000-0000-" + std::to_string(1000000000L + next_request++); }

const json kUser = {{"id", 1}, {"privilegio", "Caixa"}, {"permFinanceiro", true}, {"permConfig", false}};

json sale_of(int first_id, int items) {
  json list = json::array();
  for (int i = 0; i < items; ++i) list.push_back({{"id", first_id + i}, {"quantidade", 1}, {"preco", 2.5}});
  const double total = 2.5 * items;
  return {{"input",
           {{"requestId", request_id()},
            {"sessionId", 1},
            {"venda", {{"itens", std::move(list)}}},
            {"desconto", 0},
            {"pagamentos", {{"total", total}, {"dinheiro", total}}}}},
          {"user", kUser}};
}

bool finalize(const db::DbPool& pool, const json& sale) {
  auto o = sales::sales_dispatch(pool, "sales.finalize", sale);
  return o.is_value() && o.value.value("success", false);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 6);

  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Operador', 'x', 'Caixa')");
  tdb.exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, COMISSAO_PCT, ATIVO) VALUES (1, 1, 'Operador', 5, 1)");
  tdb.exec("INSERT INTO CAIXA_SESSOES (STATUS, VALOR_ABERTURA) VALUES ('ABERTO', 0)");
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 600) DO BEGIN "
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
      "VALUES (:i, 'Produto ' || :i, 'Produto', 2.5, 1, 1000000, 'UN'); i = i + 1; END END");

  // Warm up: schema flags, prepared statements on every pooled connection.
  for (int i = 0; i < 12; ++i) check(finalize(pool, sale_of(1 + (i % 4) * 10, 10)), "aquecimento");

  // Statements and prepares of each kind of sale, counted by the connection layer.
  uint64_t s0 = db::statements_run();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const json s = sale_of(1 + (i % 4) * 10, 10);
    const auto t0 = Clock::now();
    check(finalize(pool, s), "venda de 10 itens");
    times.push_back(ms(Clock::now() - t0));
  }

  const double cash_statements = static_cast<double>(db::statements_run() - s0) / n;

  // The same sale split in two: its statements, and its commit, which writes
  // every page the sale changed.
  // Pages the server wrote meanwhile (the database's own counter): with
  // forced writes each is a synchronous write, which is what the commit costs.
  const auto pages_written = [&] {
    auto r = tdb.admin().query("SELECT CAST(MON$PAGE_WRITES AS BIGINT) FROM MON$IO_STATS WHERE MON$STAT_GROUP = 0");
    check(r && !r->empty(), "MON$IO_STATS");
    return std::get<int64_t>((*r)[0][0].value);
  };
  const int64_t pages_before = pages_written();
  std::vector<double> work, sale_commits;
  for (int i = 0; i < n; ++i) {
    const json s = sale_of(1 + (i % 4) * 10, 10);
    const std::string fp =
        db::operation_fingerprint(db::kActionSaleFinalize, db::fingerprint_actor(kUser), s["input"]);
    Clock::time_point t0 = Clock::now(), t1;
    const sales::SaleRequest req = sales::read_sale_request(s["input"]);
    auto r = db::with_transaction(pool, db::CLAIMING_TX_OPTIONS, [&](db::Tx& tx) {
      auto out = sales::finalize_sale(tx, req, kUser, fp);
      t1 = Clock::now();
      return out;
    });
    check(r.has_value() && r->value("success", false), "venda de 10 itens em duas partes");
    work.push_back(ms(t1 - t0));
    sale_commits.push_back(ms(Clock::now() - t1));
  }

  const double pages_per_sale = static_cast<double>(pages_written() - pages_before) / n;

  // The same without a seller: no commission statements.
  s0 = db::statements_run();
  std::vector<double> unsold;
  for (int i = 0; i < n; ++i) {
    json s = sale_of(1 + (i % 4) * 10, 10);
    s["input"]["vendedorId"] = 0;
    const auto t0 = Clock::now();
    check(finalize(pool, s), "venda sem vendedor");
    unsold.push_back(ms(Clock::now() - t0));
  }

  const double unsold_statements = static_cast<double>(db::statements_run() - s0) / n;

  // A sale with a customer and the seller: store credit, cash and 3
  // instalments on account (rules with a 2.5 % surcharge).
  tdb.exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Cliente')");
  tdb.exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, VALOR) VALUES (1, 'CREDITO', 'MANUAL', 1000000)");
  tdb.exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', '{\"purchaseRate\":2.5}') "
           "MATCHING (CHAVE)");
  const auto on_account = [](int first_id) {
    json s = sale_of(first_id, 10);
    s["input"]["cliente"] = {{"id", 1}};
    s["input"]["pagamentos"] = {{"total", 25.0}, {"dinheiro", 10.0}, {"creditoCliente", 5.0}, {"aPrazo", 10.0}};
    s["input"]["parcelamento"] = {{"creditCount", 1},
                                  {"rules", {{"purchaseRate", 2.5}}},
                                  {"total", 10.25},
                                  {"installments",
                                   {{{"due", "2030-01-10"}, {"value", 3.41}},
                                    {{"due", "2030-02-10"}, {"value", 3.41}},
                                    {{"due", "2030-03-10"}, {"value", 3.43}}}}};
    return s;
  };
  for (int i = 0; i < 12; ++i) check(finalize(pool, on_account(1 + (i % 4) * 10)), "aquecimento a prazo");
  s0 = db::statements_run();
  const uint64_t p0 = db::statements_prepared();
  std::vector<double> credited;
  for (int i = 0; i < n; ++i) {
    const json s = on_account(1 + (i % 4) * 10);
    const auto t0 = Clock::now();
    check(finalize(pool, s), "venda com cliente, crédito e parcelas");
    credited.push_back(ms(Clock::now() - t0));
  }
  const double credited_statements = static_cast<double>(db::statements_run() - s0) / n;
  const uint64_t credited_prepares = db::statements_prepared() - p0;
  tdb.exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");

  const Floor floor = measure_floor(pool);

  std::vector<double> big;
  s0 = db::statements_run();
  for (int i = 0; i < 5; ++i) {
    const json s = sale_of(1, 500);
    const auto t0 = Clock::now();
    check(finalize(pool, s), "venda de 500 itens");
    big.push_back(ms(Clock::now() - t0));
  }

  const double big_statements = static_cast<double>(db::statements_run() - s0) / 5;

  // 4 cashiers x 50 sales of 10 items, each on its own products except one
  // product they all sell (the hot row), all on the same session.
  constexpr int kCashiers = 4, kEach = 50;
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kCashiers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        json s = sale_of(100 + c * 10, 9);
        s["input"]["venda"]["itens"].push_back({{"id", 99}, {"quantidade", 1}, {"preco", 2.5}});
        s["input"]["pagamentos"] = {{"total", 25.0}, {"dinheiro", 25.0}};
        if (!finalize(pool, s)) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  const double trips_floor = floor.bound(cash_statements, 1.0);
  std::printf("sale of 10 items, cash, %d sales: %.1f statements, p50 %.2f ms, p95 %.2f ms\n", n, cash_statements,
              percentile(times, 0.5), percentile(times, 0.95));
  std::printf("the same without a seller (no commission): %.1f statements, p50 %.2f ms, p95 %.2f ms\n",
              unsold_statements, percentile(unsold, 0.5), percentile(unsold, 0.95));
  std::printf("the same with a customer, store credit and 3 instalments: %.1f statements, p50 %.2f ms, p95 %.2f ms, "
              "%llu statements prepared after the warm-up\n",
              credited_statements, percentile(credited, 0.5), percentile(credited, 0.95),
              static_cast<unsigned long long>(credited_prepares));
  print_floor(floor);
  std::printf("cash sale's statements x round trip + one commit: %.2f ms; p50 sale / that: %.2f\n", trips_floor,
              percentile(times, 0.5) / trips_floor);
  std::printf("the cash sale's statements: p50 %.2f ms; its commit: p50 %.2f ms; pages written per sale: %.1f\n",
              percentile(work, 0.5), percentile(sale_commits, 0.5), pages_per_sale);
  std::printf("sale of 500 items: %.1f statements, p50 %.1f ms, max %.1f ms\n", big_statements, percentile(big, 0.5),
              percentile(big, 1.0));
  std::printf("4 cashiers x 50 sales on one session: %.1f sales/s, %d failed after the retries\n",
              kCashiers * kEach / wall, failed.load());
  return 0;
}

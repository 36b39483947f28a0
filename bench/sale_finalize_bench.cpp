// Cost of the checkout's sale: "sales.finalize" of 10 and of 500 cash-paid
// items beside their floor (the same rows written by one EXECUTE BLOCK and
// one commit, the rows of each compared table by table), the 10-item sale
// with a customer paying with store credit and instalments, one bare
// statement round trip on the same pool for scale, and 4 cashiers selling
// at once on one cash session against one alone.
// Run by hand with the QV_TEST_* variables:  build/bench/sale_finalize_bench [sales]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/business_operations.hpp"
#include "db/db_error.hpp"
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

int64_t finalized_sale(const db::DbPool& pool, const json& sale) {
  auto o = sales::sales_dispatch(pool, "sales.finalize", sale);
  check(o.is_value() && o.value.value("success", false), "venda");
  return o.value["saleId"].get<int64_t>();
}

int64_t integer(const db::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return 0;
}

std::string text(const db::Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return {};
}

// Rows inserted and updated per table since the server started, over every
// attachment (MON$ of the admin connection, a fresh snapshot each call).
using TableWrites = std::map<std::string, std::pair<int64_t, int64_t>>;
TableWrites table_writes(test::TestDatabase& tdb) {
  auto rows = tdb.admin().query(
      "SELECT TRIM(t.MON$TABLE_NAME), CAST(SUM(r.MON$RECORD_INSERTS) AS BIGINT), "
      "CAST(SUM(r.MON$RECORD_UPDATES) AS BIGINT) FROM MON$TABLE_STATS t "
      "JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = t.MON$RECORD_STAT_ID WHERE t.MON$STAT_GROUP = 1 "
      "GROUP BY 1");
  check(rows.has_value(), "MON$TABLE_STATS");
  TableWrites w;
  for (auto& r : *rows) w[text(r[0].value)] = {integer(r[1].value), integer(r[2].value)};
  return w;
}

// Pages the server wrote since it started (the database's own counter): with
// forced writes each is a synchronous write, which is what a commit costs.
int64_t pages_written(test::TestDatabase& tdb) {
  auto r = tdb.admin().query("SELECT CAST(MON$PAGE_WRITES AS BIGINT) FROM MON$IO_STATS WHERE MON$STAT_GROUP = 0");
  check(r && !r->empty(), "MON$IO_STATS");
  return integer((*r)[0][0].value);
}

// What one piece of work wrote, table by table, without the monitoring's own rows.
TableWrites writes_of(test::TestDatabase& tdb, const std::function<void()>& work) {
  const TableWrites before = table_writes(tdb);
  work();
  TableWrites after = table_writes(tdb), out;
  for (auto& [t, w] : after) {
    const auto b = before.contains(t) ? before.at(t) : std::pair<int64_t, int64_t>{0, 0};
    if (w.first != b.first || w.second != b.second) out[t] = {w.first - b.first, w.second - b.second};
  }
  return out;
}

std::string describe(const TableWrites& w) {
  std::string out;
  for (const auto& [t, n] : w) {
    out += "  " + t + ": " + std::to_string(n.first) + " inseridas";
    if (n.second) out += ", " + std::to_string(n.second) + " alteradas";
    out += "\n";
  }
  return out;
}

// The columns of `table` a row copy writes: every stored one but ID, which
// the table's own generator gives.
std::vector<std::string> stored_columns(test::TestDatabase& tdb, const std::string& table) {
  const db::Param p[] = {table};
  auto rows = tdb.admin().query(
      "SELECT TRIM(rf.RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f "
      "ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = ? AND f.RDB$COMPUTED_BLR IS NULL "
      "ORDER BY rf.RDB$FIELD_POSITION",
      p);
  check(rows.has_value() && !rows->empty(), "colunas de " + table);
  std::vector<std::string> out;
  for (auto& r : *rows)
    if (text(r[0].value) != "ID") out.push_back(text(r[0].value));
  return out;
}

// "INSERT INTO table (columns) SELECT columns FROM table WHERE where", the
// columns named in `replace` taken from the block's variables instead.
std::string copy_rows(test::TestDatabase& tdb, const std::string& table, const std::string& where,
                      const std::map<std::string, std::string>& replace, const std::string& tail = "") {
  std::string names, values;
  for (const auto& c : stored_columns(tdb, table)) {
    names += (names.empty() ? "" : ", ") + c;
    values += (values.empty() ? "" : ", ") + (replace.contains(c) ? replace.at(c) : c);
  }
  return "INSERT INTO " + table + " (" + names + ") SELECT " + values + " FROM " + table + " WHERE " + where +
         tail + "; ";
}

// The floor of a sale on this machine and database: the rows sale `source`
// left (its operation record, the sale, items, payments, terms, commission,
// stock movements and stock balances) written again by one EXECUTE BLOCK
// in one transaction as the sale's, the cash session locked first as the
// sale locks it, and one commit, with forced writes as the sale has them.
// With `lock_products`, each product is first read WITH LOCK in ascending
// id, as the sale reads them.
std::string floor_block(test::TestDatabase& tdb, bool lock_products) {
  const std::map<std::string, std::string> sale = {{"ID_VENDA", ":N"}};
  std::string b =
      "EXECUTE BLOCK (S INTEGER = ?, R VARCHAR(64) = ?, SR VARCHAR(64) = ?) RETURNS (N INTEGER) AS "
      "DECLARE K INTEGER; DECLARE P INTEGER; DECLARE Q DOUBLE PRECISION; BEGIN "
      "SELECT ID FROM CAIXA_SESSOES WHERE ID = (SELECT ID_SESSAO FROM VENDAS WHERE ID = :S) WITH LOCK INTO :K; ";
  if (lock_products)
    b += "FOR SELECT ID_PRODUTO FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = :S AND TIPO_MOVIMENTO = 'VENDA_PDV' "
         "ORDER BY ID_PRODUTO INTO :P DO SELECT ID FROM ESTOQUE WHERE ID = :P WITH LOCK INTO :K; ";
  b += copy_rows(tdb, "BUSINESS_OPERATIONS", "REQUEST_ID = :SR", {{"REQUEST_ID", ":R"}});
  b += copy_rows(tdb, "VENDAS", "ID = :S", {}, " RETURNING ID INTO :N");
  b += copy_rows(tdb, "COMISSOES_LANCAMENTOS", "ID_VENDA = :S", sale);
  b += copy_rows(tdb, "VENDA_ITENS", "ID_VENDA = :S ORDER BY ID", sale);
  b += copy_rows(tdb, "VENDAS_PAGAMENTOS", "ID_VENDA = :S ORDER BY ID", sale);
  b += copy_rows(tdb, "FINANCE_TERMS", "ID_VENDA = :S", {{"ID_VENDA", ":N"}, {"REQUEST_ID", ":R"}});
  b += "FOR SELECT ID_PRODUTO, QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = :S AND TIPO_MOVIMENTO = "
       "'VENDA_PDV' ORDER BY ID INTO :P, :Q DO UPDATE ESTOQUE SET ESTOQUE_ATUAL = COALESCE(ESTOQUE_ATUAL, 0) + :Q, "
       "ULTIMA_VENDA = CURRENT_DATE WHERE ID = :P; ";
  b += copy_rows(tdb, "MOVIMENTACOES_ESTOQUE", "ID_DOCUMENTO = :S AND TIPO_MOVIMENTO = 'VENDA_PDV' ORDER BY ID",
                 {{"ID_DOCUMENTO", ":N"}});
  return b + "SUSPEND; END";
}

struct FloorRun {
  std::vector<double> times;
  TableWrites writes;  // of the last one
};

FloorRun floor_of(test::TestDatabase& tdb, const db::DbPool& pool, const std::string& block, int64_t source,
                  int warmups, bool record_writes) {
  std::string source_request;
  {
    const db::Param p[] = {source};
    auto r = tdb.admin().query("SELECT REQUEST_ID FROM FINANCE_TERMS WHERE ID_VENDA = ?", p);
    check(r && !r->empty(), "pedido da venda");
    source_request = text((*r)[0][0].value);
  }
  FloorRun out;
  const auto once = [&] {
    const db::Param p[] = {source, request_id(), source_request};
    const auto t0 = Clock::now();
    auto r = db::with_transaction(pool, db::CLAIMING_TX_OPTIONS,
                                  [&](db::Tx& tx) -> db::ClientResult<void> {
                                    auto rows = tx.query(block, p);
                                    if (!rows) return std::unexpected(rows.error());
                                    return {};
                                  });
    out.times.push_back(ms(Clock::now() - t0));
    check(r.has_value(), "piso: " + (r ? std::string() : db::db_error_message(r.error())));
  };
  for (int i = 0; i < warmups; ++i) once();
  out.times.clear();
  if (record_writes) out.writes = writes_of(tdb, once);
  else once();
  return out;
}

// The sale of `items` items and its floor, one after the other `runs`
// times, so that both meet the same load; the rows each wrote, last run.
struct SideBySide {
  std::vector<double> sale, floor, locked_floor;
  int64_t sale_pages = 0, floor_pages = 0;
  TableWrites sale_writes, floor_writes;
};

SideBySide side_by_side(test::TestDatabase& tdb, const db::DbPool& pool, const std::string& block,
                        const std::string& locked_block, int items, int runs) {
  SideBySide out;
  int64_t source = 0;
  out.sale_writes = writes_of(tdb, [&] { source = finalized_sale(pool, sale_of(1, items)); });
  (void)floor_of(tdb, pool, block, source, 3, false);
  (void)floor_of(tdb, pool, locked_block, source, 3, false);
  for (int i = 0; i < runs; ++i) {
    const json s = sale_of(1 + (i % 4) * 10 * (items <= 10), items);
    const int64_t p0 = pages_written(tdb);
    const auto t0 = Clock::now();
    check(finalize(pool, s), "venda");
    out.sale.push_back(ms(Clock::now() - t0));
    const int64_t p1 = pages_written(tdb);
    FloorRun one = floor_of(tdb, pool, block, source, 0, i + 1 == runs);
    out.floor.push_back(one.times.back());
    out.sale_pages += p1 - p0;
    out.floor_pages += pages_written(tdb) - p1;
    if (i + 1 == runs) out.floor_writes = std::move(one.writes);
    out.locked_floor.push_back(floor_of(tdb, pool, locked_block, source, 0, false).times.back());
  }
  return out;
}

void print_side_by_side(const char* what, const SideBySide& r) {
  const double sale = percentile(r.sale, 0.5), floor = percentile(r.floor, 0.5);
  std::printf("%s: venda p50 %.2f ms (p95 %.2f); piso (as mesmas linhas num EXECUTE BLOCK, um commit) p50 %.2f ms "
              "(p95 %.2f); razão p50 %.2f, p95 %.2f\n",
              what, sale, percentile(r.sale, 0.95), floor, percentile(r.floor, 0.95), sale / floor,
              percentile(r.sale, 0.95) / percentile(r.floor, 0.95));
  std::printf("  piso com os produtos lidos WITH LOCK como a venda os lê: p50 %.2f ms (p95 %.2f); razão p50 %.2f\n",
              percentile(r.locked_floor, 0.5), percentile(r.locked_floor, 0.95), sale / percentile(r.locked_floor, 0.5));
  std::printf("  páginas escritas por commit: venda %.1f, piso %.1f\n", static_cast<double>(r.sale_pages) / r.sale.size(),
              static_cast<double>(r.floor_pages) / r.floor.size());
  if (r.sale_writes != r.floor_writes)
    std::printf("  linhas da venda:\n%s  linhas do piso:\n%s", describe(r.sale_writes).c_str(),
                describe(r.floor_writes).c_str());
  else
    std::printf("  linhas escritas, as mesmas na venda e no piso:\n%s", describe(r.sale_writes).c_str());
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

  // The sale against its floor, 10 items and 500.
  const std::string block = floor_block(tdb, false), locked_block = floor_block(tdb, true);
  const SideBySide ten = side_by_side(tdb, pool, block, locked_block, 10, n);
  const SideBySide five_hundred = side_by_side(tdb, pool, block, locked_block, 500, std::max(5, n / 20));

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
  const int64_t pages_before = pages_written(tdb);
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

  const double pages_per_sale = static_cast<double>(pages_written(tdb) - pages_before) / n;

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
  // product they all sell (the hot row), all on the same session; then one
  // cashier alone selling the same 200 sales.
  constexpr int kCashiers = 4, kEach = 50;
  std::atomic<int> failed{0};
  const auto cashier_sale = [](int c) {
    json s = sale_of(100 + c * 10, 9);
    s["input"]["venda"]["itens"].push_back({{"id", 99}, {"quantidade", 1}, {"preco", 2.5}});
    s["input"]["pagamentos"] = {{"total", 25.0}, {"dinheiro", 25.0}};
    return s;
  };
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kCashiers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        if (!finalize(pool, cashier_sale(c))) ++failed;
    });
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  for (int i = 0; i < kCashiers * kEach; ++i) check(finalize(pool, cashier_sale(i % kCashiers)), "um caixa");
  const double alone = std::chrono::duration<double>(Clock::now() - t0).count();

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
  std::printf("4 cashiers x 50 sales on one session: %.1f sales/s, %d failed after the retries; "
              "1 cashier, the same 200 sales: %.1f sales/s\n",
              kCashiers * kEach / wall, failed.load(), kCashiers * kEach / alone);
  print_side_by_side("sale of 10 items against its floor", ten);
  print_side_by_side("sale of 500 items against its floor", five_hundred);
  return 0;
}

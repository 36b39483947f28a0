// A full-store physical inventory: 5,000 products, the counts saved as the
// screen saves them ("stock-inventory-save-items", once when the lines are new
// and once more over the same lines, as "Finalizar" does before finalising),
// then "stock-inventory-finalize". The counts mix equal, higher and lower
// counts, counts typed with a decimal comma, and stocks with fractions.
// Each run gets a new inventory over the stock as it was at the start.
// Run by hand with the QV_TEST_* variables:
//   build/bench/inventory_bench [runs] [rows-file]
// With a rows file, the lines, stocks and movements left by the last run are
// written to it (no ids of rows nor clock values), to compare two builds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "bench_db.hpp"
#include "bench_support.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kProducts = 5000;

// Stocks: whole, zero, negative, with three decimals and with a half.
// Setting them again restores the start of every run.
constexpr const char* kSetStocks =
    "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 5000) DO BEGIN "
    "UPDATE ESTOQUE SET ESTOQUE_ATUAL = CASE MOD(:i, 5) WHEN 0 THEN 12.345 WHEN 1 THEN 10 WHEN 2 THEN 0 "
    "WHEN 3 THEN -3 ELSE 250.5 END WHERE ID = :i; i = i + 1; END END";

// Count i of the 5,000: equal to the whole stock, 3 more, 2 less, or typed
// as "<whole stock + 1>,6" (rounds to 2 more); every tenth with a note.
json counts(int run) {
  json items = json::array();
  for (int i = 1; i <= kProducts; ++i) {
    static constexpr int kWhole[] = {12, 10, 0, -3, 251};
    const int s = kWhole[i % 5];
    json item = {{"idProduto", i}};
    switch ((i + run) % 4) {
      case 0:
        item["estoqueContado"] = s;
        break;
      case 1:
        item["estoqueContado"] = s + 3;
        break;
      case 2:
        item["estoqueContado"] = s - 2;
        break;
      default:
        item["estoqueContado"] = std::to_string(s + 1) + ",6";
        break;
    }
    if (i % 10 == 0) item["observacao"] = " conferido na prateleira ";
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* rows_file = argc > 2 ? argv[2] : nullptr;
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 3);

  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
  // Costs: whole, with cents and with a third decimal; every eleventh negative (valued at 0).
  tdb.exec(
      "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 5000) DO BEGIN "
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
      "VALUES (:i, 'Produto ' || :i, 'Produto', 5, IIF(MOD(:i, 11) = 0, -2, MOD(:i, 13) * 0.755), 0, 'UN'); "
      "i = i + 1; END END");
  const json user = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

  // Warm up: schema step, prepared statements.
  {
    tdb.exec(kSetStocks);
    const json inv = call(pool, "stock-inventory-create", {{"user", user}, {"observacao", "aquecimento"}});
    const int64_t id = inv.at("id").get<int64_t>();
    json few = json::array();
    for (int i = 1; i <= 300; ++i) few.push_back({{"idProduto", i}, {"estoqueContado", i % 3}});
    call(pool, "stock-inventory-save-items", {{"user", user}, {"idInventario", id}, {"itens", few}});
    call(pool, "stock-inventory-finalize", {{"user", user}, {"idInventario", id}, {"requestId", "aquecimento"}});
  }

  std::vector<double> first_save, second_save, finalize;
  json last_reply;
  int64_t last_id = 0;
  for (int r = 0; r < runs; ++r) {
    tdb.exec(kSetStocks);
    const json inv = call(pool, "stock-inventory-create", {{"user", user}, {"observacao", "balanço anual"}});
    const int64_t id = inv.at("id").get<int64_t>();
    const json payload = {{"user", user}, {"idInventario", id}, {"itens", counts(r)}};

    auto t0 = Clock::now();
    const json saved = call(pool, "stock-inventory-save-items", payload);
    first_save.push_back(ms(Clock::now() - t0));
    check(saved.at("totalItens") == kProducts, "5.000 linhas gravadas");

    t0 = Clock::now();
    call(pool, "stock-inventory-save-items", payload);
    second_save.push_back(ms(Clock::now() - t0));

    t0 = Clock::now();
    last_reply = call(pool, "stock-inventory-finalize",
                      {{"user", user}, {"idInventario", id}, {"requestId", "bench-" + std::to_string(r)}});
    finalize.push_back(ms(Clock::now() - t0));
    check(last_reply.at("totalItens") == kProducts, "5.000 linhas finalizadas");
    last_id = id;
  }

  // Every product now holds its count, and each adjusted line has its movement.
  auto stray = tdb.admin().query(
      "SELECT COUNT(*) FROM INVENTARIO_ITENS ii JOIN ESTOQUE p ON p.ID = ii.ID_PRODUTO WHERE ii.ID_INVENTARIO = ? "
      "AND p.ESTOQUE_ATUAL <> ii.ESTOQUE_CONTADO",
      std::vector<db::Param>{last_id});
  check(stray && std::get<int64_t>((*stray)[0][0].value) == 0, "estoque igual à contagem");
  auto moved = tdb.admin().query("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = ?",
                                 std::vector<db::Param>{last_id});
  check(moved && json(std::get<int64_t>((*moved)[0][0].value)) == last_reply.at("totalDivergencias"),
        "uma movimentação por linha ajustada");

  std::printf("inventory of %d products, %d runs (p50, min, max):\n", kProducts, runs);
  std::printf("  save of %d new counts        %9.1f ms %9.1f ms %9.1f ms\n", kProducts, percentile(first_save, 0.5),
              percentile(first_save, 0), percentile(first_save, 1));
  std::printf("  save again over those lines  %9.1f ms %9.1f ms %9.1f ms\n", percentile(second_save, 0.5),
              percentile(second_save, 0), percentile(second_save, 1));
  std::printf("  finalize (%lld adjusted)      %9.1f ms %9.1f ms %9.1f ms\n",
              static_cast<long long>(last_reply.at("totalDivergencias").get<int64_t>()), percentile(finalize, 0.5),
              percentile(finalize, 0), percentile(finalize, 1));

  if (rows_file) {
    std::ofstream out(rows_file);
    const std::pair<const char*, const char*> dumps[] = {
        {"lines",
         "SELECT ID_INVENTARIO, ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA, CUSTO_UNITARIO, OBSERVACAO "
         "FROM INVENTARIO_ITENS ORDER BY ID"},
        {"stock", "SELECT ID, ESTOQUE_ATUAL, PRECO_CUSTO FROM ESTOQUE ORDER BY ID"},
        {"movements",
         "SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR, "
         "CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO, ID_FORNECEDOR, ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO FROM "
         "MOVIMENTACOES_ESTOQUE ORDER BY ID"},
        {"inventories",
         "SELECT ID, STATUS, ID_USUARIO, OBSERVACAO, TOTAL_ITENS, TOTAL_DIVERGENCIAS FROM INVENTARIOS "
         "ORDER BY ID"},
    };
    for (const auto& [name, sql] : dumps) {
      auto rows = tdb.admin().query(sql);
      check(rows.has_value(), name);
      out << "# " << name << '\n';
      for (auto& row : *rows) out << db::row_to_json_ms(std::move(row)).dump() << '\n';
    }
    check(out.good(), rows_file);
  }
  return 0;
}

#pragma once
// What the service-order write benchmarks share: customer 1 and
// kOrderLines parts in stock, the order of those parts as the screen sends it,
// and request ids of each benchmark's own.

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "support/test_db.hpp"

namespace qv::bench {

inline constexpr int kOrderLines = 50;
inline const json kOrderUser = {{"id", 1}, {"nome", "admin"}, {"privilegio", "Administrador"}};

// Parts 1 to kOrderLines at R$ 10 (cost 4), 100 of each in stock.
inline void add_order_customer_and_parts(test::TestDatabase& tdb) {
  tdb.exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Cliente')");
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + std::to_string(kOrderLines) +
           ") DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, "
           "UNIDADE_SAIDA) VALUES (:i, 'Peça ' || :i, 'Produto', 10, 4, 100, 'UN'); i = i + 1; END END");
}

// Every part `quantity` times.
inline json order_data(int quantity) {
  json items = json::array();
  for (int i = 1; i <= kOrderLines; ++i) items.push_back({{"id", i}, {"quantidade", quantity}, {"preco", 10}});
  return {{"status", "Na fila"},
          {"cliente", {{"id", 1}}},
          {"equipamento", {{"nome", "Notebook"}}},
          {"veiculo", json::object()},
          {"itens", std::move(items)},
          {"totais", {{"desconto", 0}, {"totalGeral", 10.0 * kOrderLines * quantity}}}};
}

// "bench-<name>-" and a count in eight digits: no save of one benchmark is
// taken for the repeat of another's.
struct RequestIds {
  const char* name;
  int count = 0;
  std::string next() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "bench-%s-%08d", name, ++count);
    return buf;
  }
};

// A new order of every part once, through "create-ordem-servico"; its id.
inline int64_t create_order(const db::DbPool& pool, const std::string& request_id) {
  json input = order_data(1);
  input["requestId"] = request_id;
  input["motivo"] = "";
  const json r = call(pool, "create-ordem-servico", json{{"input", input}, {"user", kOrderUser}});
  check(r.value("success", false), r.dump());
  return r["newOsId"].get<int64_t>();
}

}  // namespace qv::bench

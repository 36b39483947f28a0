/*
 * Fills a migrated test database with rows whose values are constants or are computed from a loop
 * counter with MOD, with no random source, so timings of different runs compare over the same
 * data. The indexes are made by a separate function, which the caller runs first. The fixture then
 * writes parents before the rows that name them: user, products and customers, then sales and
 * service orders, then the cash session with the receivables and their receipts, and last payables
 * and stock movements. The loops run inside the server, so a whole table costs one statement sent.
 */
#pragma once
// A year of a busy shop (2024), for the report benchmarks: 20,000 products,
// 5,000 customers, 100,000 concluded sales with 300,000 items and 120,000
// payments, 20,000 service orders, 50,000 receipts of 25,000 receivables,
// 10,000 payables and 500,000 stock movements. Written by plain SQL on the
// server (one EXECUTE BLOCK per table) on a database already migrated.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "service_orders/os_schema.hpp"
#include "support/test_db.hpp"

namespace qv::bench {

// The indexes the service-order step makes on the order screens' first use,
// which the reports' service-order passes lean on.
inline void add_service_order_indexes(test::TestDatabase& tdb, const db::DbPool& pool) {
  // The pool serves only to obtain the list; tdb then runs the statements one by one, in the order
  // given.
  auto os = service_orders::missing_vehicle_statements(pool);
  check(os.has_value(), "schema das OS");
  for (const auto& ddl : *os) tdb.exec(ddl);
}

// The sizes of the year; IDs run from 1 up to each of them. Products and customers are also
// divisors in MOD, so neither may be 0. Every even receivable names the sale with its own number,
// so there must be at least as many sales as receivables.
struct YearFixture {
  int products = 20000;
  int customers = 5000;
  int sales = 100000;         // three items each; every fifth has a second payment
  int service_orders = 20000;
  int receivables = 25000;    // two receipts each
  int payables = 10000;
  int stock_movements = 500000;
};

// Writes fixed IDs from 1 up, so it expects tables that do not hold them yet and runs once per
// database. The payments of a sale add up to 60 less its discount: sale 35 has a discount of 5 (a
// multiple of 7) and two payments (a multiple of 5), 40 and 15, which make 55. Every fiftieth sale
// is CANCELADA.
inline void build_year_fixture(test::TestDatabase& tdb, const YearFixture& f = {}) {
  const auto n = [](int v) { return std::to_string(v); };
  const auto t0 = std::chrono::steady_clock::now();
  // User 1 comes first because the service orders, the cash session, the receipts and the stock
  // movements all name it.
  tdb.exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
  // Every tenth product is a SERVICO, which leaves 18,000 of 20,000 as PRODUTO. Stock runs from -5
  // to 34, so negative balances occur too. Product 91 gets a stock of 6, a cost of 43 and a price
  // of 6, so some sell below cost.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + n(f.products) +
           ") DO BEGIN INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA) "
           "VALUES (:i, 'Produto ' || LPAD(:i, 5, '0'), '789' || LPAD(:i, 10, '0'), IIF(MOD(:i, 10) = 0, 'SERVICO', "
           "'PRODUTO'), MOD(:i, 40) - 5, 2 + MOD(:i, 50), 5 + MOD(:i, 90)); i = i + 1; END END");
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + n(f.customers) +
           ") DO BEGIN INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (:i, 'Cliente ' || :i, '119' || LPAD(:i, 8, "
           "'0')); i = i + 1; END END");
  // Sale i on day MOD(i, 366) of 2024 at a time of the shop's day; items of
  // products spread over the catalogue, with a recorded cost for most.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE k INTEGER; DECLARE p INTEGER; BEGIN WHILE (i <= " +
           n(f.sales) +
           ") DO BEGIN "
           "INSERT INTO VENDAS (ID, ID_CLIENTE, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (:i, "
           "IIF(MOD(:i, 3) = 0, NULL, MOD(:i, " + n(f.customers) + ") + 1), DATEADD(MOD(:i * 37, 600) MINUTE TO "
           "DATEADD(MOD(:i, 366) DAY TO TIMESTAMP '2024-01-01 08:00:00')), 60, IIF(MOD(:i, 7) = 0, 5, 0), "
           "IIF(MOD(:i, 50) = 0, 'CANCELADA', 'CONCLUIDA')); "
           "k = 0; WHILE (k < 3) DO BEGIN p = MOD(:i * 7 + :k * 13, " + n(f.products) + ") + 1; "
           "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (:i, :p, "
           "IIF(:k = 2, 1.5, 1), IIF(:k = 2, 20, 10 + :k * 5), IIF(MOD(:i, 11) = 0, NULL, 4 + :k)); k = k + 1; END "
           "INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (:i, DECODE(MOD(:i, 4), 0, 'DINHEIRO', 1, "
           "'PIX', 2, 'DEBITO', 'CREDITO'), IIF(MOD(:i, 5) = 0, 40, 60 - IIF(MOD(:i, 7) = 0, 5, 0))); "
           "IF (MOD(:i, 5) = 0) THEN INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (:i, 'DINHEIRO', "
           "20 - IIF(MOD(:i, 7) = 0, 5, 0)); "
           "i = i + 1; END END");
  // Of every ten orders one is Aberta without an exit date, one ENTREGUE and eight FINALIZADA. The
  // entry day goes up to 359 and the exit comes two days later, which keeps both inside 2024. The
  // one item and the one payment are both 150, the order's total.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + n(f.service_orders) +
           ") DO BEGIN "
           "INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, ID_TECNICO, STATUS, DATA_ENTRADA, DATA_SAIDA, VALOR_TOTAL) "
           "VALUES (:i, MOD(:i, " + n(f.customers) + ") + 1, 1, DECODE(MOD(:i, 10), 0, 'Aberta', 1, 'ENTREGUE', "
           "'FINALIZADA'), DATEADD(MOD(:i, 360) DAY TO TIMESTAMP '2024-01-01 09:00:00'), IIF(MOD(:i, 10) = 0, NULL, "
           "DATEADD(MOD(:i, 360) + 2 DAY TO TIMESTAMP '2024-01-01 16:00:00')), 150); "
           "INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (:i, "
           "MOD(:i * 3, " + n(f.products) + ") + 1, 1, 150, 40); "
           "INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (:i, IIF(MOD(:i, 2) = 0, 'PIX', "
           "'CREDITO'), 150); "
           "i = i + 1; END END");
  // The receipts below all belong to this session, so it must exist before them.
  tdb.exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (1, 'FECHADO', 0, 1)");
  // Two receipts of 50 settle each receivable of 100. The second falls 30 days after the first,
  // wrapping at the year's end: receivable 340 is received on day 340 and on day 4. Even ones are
  // tied to a sale and have no profit recorded; odd ones expect 30 and realise 15 per receipt.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; DECLARE r INTEGER; BEGIN WHILE (i <= " + n(f.receivables) +
           ") DO BEGIN "
           "INSERT INTO CONTAS_RECEBER (ID, ID_CLIENTE, ID_VENDA, DESCRICAO, VALOR_TOTAL, VALOR_PRINCIPAL, VALOR_RECEBIDO, "
           "LUCRO_PREVISTO, DATA_VENCIMENTO, STATUS) VALUES (:i, MOD(:i, " + n(f.customers) + ") + 1, IIF(MOD(:i, 2) = 0, "
           ":i, NULL), 'Parcela ' || :i, 100, 100, 100, IIF(MOD(:i, 2) = 0, NULL, 30), DATEADD(MOD(:i, 366) DAY TO DATE "
           "'2024-01-01'), 'PAGO'); "
           "r = 0; WHILE (r < 2) DO BEGIN "
           "INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR, METODO, ID_USUARIO, ID_CONTA_RECEBER, DATA_HORA, "
           "PRINCIPAL_RECEBIDO, JUROS_RECEBIDOS, LUCRO_REALIZADO, TAXAS_CARTAO) VALUES (1, 'RECEBIMENTO', 50, "
           "IIF(:r = 0, 'DINHEIRO', 'CREDITO'), 1, :i, DATEADD(MOD(:i + :r * 30, 366) DAY TO TIMESTAMP '2024-01-01 "
           "11:00:00'), 50, 0, IIF(MOD(:i, 2) = 0, NULL, 15), IIF(:r = 0, 0, 1.5)); r = r + 1; END "
           "i = i + 1; END END");
  // Every third payable stays PENDENTE, 3,333 of 10,000.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + n(f.payables) +
           ") DO BEGIN INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('Conta ' || :i, 80, "
           "DATEADD(MOD(:i, 366) DAY TO DATE '2024-01-01'), IIF(MOD(:i, 3) = 0, 'PENDENTE', 'PAGO')); i = i + 1; END END");
  // The step of 17 shares no factor with 527040, the minutes in 366 days, so each of the 500,000
  // movements has a minute of its own. Each product gets 25 movements. The balances are fixed at
  // 10 before and 20 or 9 after, and do not form a running chain.
  tdb.exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + n(f.stock_movements) +
           ") DO BEGIN INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, "
           "DATA_HORA, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO) VALUES (MOD(:i, " +
           n(f.products) + ") + 1, IIF(MOD(:i, 4) = 0, 'ENTRADA', 'SAIDA'), IIF(MOD(:i, 4) = 0, 10, -1), :i, "
           "DATEADD(MOD(:i * 17, 527040) MINUTE TO TIMESTAMP '2024-01-01 00:00:00'), 10, IIF(MOD(:i, 4) = 0, 20, 9), 4, "
           "IIF(MOD(:i, 4) = 0, 40, 4), 1); i = i + 1; END END");
  // A year written on its own days leaves no marks of changed days behind;
  // these rows were all written today into past days, which marks them all.
  if (auto made = tdb.admin().query("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'TOTAIS_DIA_ALTERADOS'");
      made && !made->empty()) {
    // The table is looked up first because a DELETE on a missing one would fail. The count
    // afterwards reads the table through, which in Firebird can clear out the deleted row versions
    // before anything is timed.
    tdb.exec("DELETE FROM TOTAIS_DIA_ALTERADOS");
    (void)tdb.admin().query("SELECT COUNT(*) FROM TOTAIS_DIA_ALTERADOS");
  }
  // The items and receipts are worked out from the sizes, not counted in the database, so the
  // factors 3 and 2 must follow the loops above.
  std::printf("ano de 2024: %d produtos, %d clientes, %d vendas (%d itens), %d OS, %d recebimentos, %d contas a pagar, "
              "%d movimentos de estoque (%.1f s para preparar)\n",
              f.products, f.customers, f.sales, f.sales * 3, f.service_orders, f.receivables * 2, f.payables,
              f.stock_movements, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace qv::bench

// The sales lists of the reports through the channels the screens use, on one
// private database shared by the suite. Fixture rows go in by plain SQL; each
// test keeps to its own year, customers and products, and the expected figures
// are the test's own sums or its own queries.
#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <tuple>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "db/day_totals.hpp"
#include "reports/operations_report.hpp"
#include "reports/report_document.hpp"
#include "reports/product_profitability.hpp"
#include "reports/report_core.hpp"
#include "reports/reports_dispatch.hpp"
#include "reports/row_orderings.hpp"
#include "reports/reports_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::reports {
namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it while
// the file's globals are set up puts it in place before the tests run. The pointer is kept because
// the fixture works on it, as do the tests that build a pool of their own or use the
// administrator's connection directly.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(3)));

// Rows go in over the administrator's connection while the channels read through the pool, so a
// test sees its rows the way a screen would. Nothing in this class removes them afterwards. A new
// test therefore needs a period, customers or products that no other test counts, or the totals
// expected below change.
class ReportsDb : public test_db::ReportsDbTest {
 protected:
  ReportsDb() : ReportsDbTest(shared) {}
  int64_t customer(const std::string& name) {
    return insert("INSERT INTO CLIENTES (NOME, CONTATO) VALUES (?, '11 9999-0000')", {name});
  }
  // Marks left on the days from `first` to `last` (ISO dates).
  int64_t marks_between(const std::string& first, const std::string& last) {
    return rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA_ALTERADOS WHERE DIA BETWEEN CAST(? AS DATE) AND CAST(? AS DATE)",
                {first, last})[0]["N"]
        .get<int64_t>();
  }
  // Each change (what, SQL) made in turn: the reading after it differs from
  // the one before, and no mark is left on the kept days it worked out again.
  // Answers the last reading.
  template <class Read>
  json follow_changes(std::span<const std::pair<std::string, std::string>> changes, json last, Read read,
                      const std::string& first, const std::string& end) {
    // The changes pile up: each one is made on the state the earlier ones left, and its reading is
    // compared with the one just before, not with the first. A change that happens to leave the
    // same figures fails here, so the order of a list matters. The statements are plain SQL
    // outside the channels, so a report can learn of them only from the database.
    for (const auto& [what, sql] : changes) {
      auto r = admin_connection().exec(sql);
      EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
      const json now = read(what);
      EXPECT_NE(now, last) << what << " changed nothing the reading shows";
      last = now;
      // Counted after the reading on purpose: it is the reading that works the marked days out
      // again and clears their marks. Counted before it, the marks of the change just made could
      // still be there.
      EXPECT_EQ(marks_between(first, end), 0) << what << ": the marks are cleared once the days are worked out again";
    }
    return last;
  }
  // Each product costs 4.50, the figure the tests expect wherever a sold product recorded no cost
  // of its own: two such items cost 9.00. The counter lives as long as the program, so the
  // barcodes differ between tests too: 78931, 78932 and so on.
  int64_t product(const std::string& name, double stock, const std::string& tipo = "Produto") {
    static int n = 0;
    return insert(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO) VALUES (?, ?, ?, ?, 4.5)",
        {name, "7893" + std::to_string(++n), tipo, stock});
  }
  // The discount is always 10, so the net value is the total less 10: a total of 110 is a sale of
  // 100 net. An empty customer is stored as NULL.
  int64_t sale(db::Param cliente, const std::string& when, double total, const std::string& status = "CONCLUIDA") {
    return insert("INSERT INTO VENDAS (ID_CLIENTE, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (?, "
                  "CAST(? AS TIMESTAMP), ?, 10, ?)",
                  {cliente, when, total, status});
  }
  // Orders get their ID from the test, 740001 first. The cash movement tests number theirs from
  // 760001 and 770001, so the three ranges stay apart as long as each remains short of the next.
  // The exit date may be empty, for an order that has none.
  int64_t order(db::Param cliente, const std::string& status, db::Param saida, double total) {
    static int64_t next = 740000;
    return insert("INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, DATA_SAIDA, VALOR_TOTAL, SERVICO_EXECUTADO) "
                  "VALUES (?, ?, ?, CAST(? AS TIMESTAMP), ?, 'Troca de tela')",
                  {++next, cliente, status, saida, total});
  }
  // The report read a page at a time, through its channel: the pages join
  // into the whole reply's rows in its order, each page carries the whole
  // reply's count and figures (summed by the database).
  void expect_pages_as_whole(const json& filter, int64_t limit) {
    SCOPED_TRACE(filter.dump() + " by " + std::to_string(limit));
    const json whole = ok("get-operacoes-report", filter)["data"];
    const json& want = whole["operacoesDetalhadas"];
    json got = json::array();
    // The bound is inclusive, so a list whose length is a multiple of the limit is asked for one
    // page more: four rows by two give offsets 0, 2 and 4, the last page empty. An empty list
    // still gets one page, so its count and figures are checked as well.
    for (int64_t offset = 0; offset <= static_cast<int64_t>(want.size()); offset += limit) {
      json asked = filter;
      asked["limit"] = limit;
      asked["offset"] = offset;
      const json page = ok("get-operacoes-report", asked)["data"];
      ASSERT_EQ(page["total"], want.size());
      ASSERT_LE(page["rows"].size(), static_cast<size_t>(limit));
      // The figures are taken from the whole reply, so a new one is covered without a change here.
      // Counts must be equal; amounts may differ by 1e-9, because sums of fractions added up in
      // two ways need not agree to the last bit. The detail list is left out, as a page carries
      // its part of it under rows.
      for (const auto& [k, v] : whole.items()) {
        if (k == "operacoesDetalhadas") continue;
        if (v.is_number_integer()) EXPECT_EQ(page["sums"][k], v) << k;
        else EXPECT_NEAR(page["sums"][k].get<double>(), v.get<double>(), 1e-9) << k;
        // The same figure stands twice in a page, at the top and under sums, and both must be the
        // very same value.
        EXPECT_EQ(page[k], page["sums"][k]) << k;
      }
      for (const auto& row : page["rows"]) got.push_back(row);
    }
    EXPECT_EQ(got, want);
  }
  // The net value of the concluded sales of May 2034, by the test's own query.
  double rows_of_sales_net() {
    // For the month test this is 100 + 100 + 100 + 10 = 310. It has no filter by customer, so it
    // holds only while no other test puts concluded sales in that month.
    return rows("SELECT SUM(VALOR_TOTAL - VALOR_DESCONTO) AS N FROM VENDAS WHERE STATUS = 'CONCLUIDA' AND "
                "DATA_VENDA >= '2034-05-01' AND DATA_VENDA < '2034-06-01'")
        .at(0)["N"]
        .get<double>();
  }
};

// The router slot takes only its own names, compared whole.
TEST_F(ReportsDb, DispatcherTakesOnlyItsNames) {
  for (std::string_view name : {"reports.Operations", "reports.operation", "reports.customerranking",
                                "reports.exportCsv", "reports.operationDetail"})
    EXPECT_TRUE(reports_analytics_dispatch(pool(), name, json::object()).is_not_mine()) << name;
  // A null or array payload reads every member at its default.
  for (const json& payload : {json(nullptr), json::array({1, 2})})
    EXPECT_EQ(fails("get-detalhes-operacao", payload), "Identificador da operação inválido.");
}

TEST_F(ReportsDb, PeriodReadingsAndClause) {
  const std::string d = "d.DATA_VENDA";
  struct Case {
    json payload;
    std::string error;  // empty: valid
  };
  // A day must be text of the form 2024-03-01: a missing zero, slashes, the day first or a bare
  // number are refused. It must also exist, so 29 February passes in 2024 and fails in 2023. Null
  // and empty text mean no bound and are valid. Two good days in the wrong order give the other
  // error, the one about the period.
  const std::vector<Case> cases = {
      {{{"dataInicio", "2024-3-1"}}, "Data inválida."},
      {{{"dataInicio", "2024/03/01"}}, "Data inválida."},
      {{{"dataInicio", "01-03-2024"}}, "Data inválida."},
      {{{"dataFim", "2023-02-29"}}, "Data inválida."},
      {{{"dataInicio", 20240301}}, "Data inválida."},
      {{{"dataInicio", "2024-03-10"}, {"dataFim", "2024-03-09"}}, "Período inválido."},
      {{{"dataInicio", "2024-02-29"}}, ""},
      {{{"dataInicio", nullptr}, {"dataFim", ""}}, ""},
  };
  for (const auto& c : cases) {
    auto p = parse_report_period(c.payload, d);
    if (c.error.empty())
      EXPECT_TRUE(p) << c.payload.dump();
    else
      EXPECT_EQ(p ? "" : p.error(), c.error) << c.payload.dump();
  }
  // Blanks around a day are cut off before it is bound, as the parameters show. The upper bound is
  // the day after the end, itself left out: for 2024-03-01 everything before 2024-03-02 00:00
  // counts, so the last moments of the day are kept without naming them.
  auto same_day = parse_report_period({{"dataInicio", " 2024-03-01 "}, {"dataFim", "2024-03-01"}}, d);
  ASSERT_TRUE(same_day);
  EXPECT_EQ(same_day->clause,
            " AND d.DATA_VENDA >= CAST(? AS DATE) AND d.DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE))");
  EXPECT_EQ(same_day->params, (std::vector<std::string>{"2024-03-01", "2024-03-01"}));
  // A bound that is present adds one placeholder and one parameter, in the same order. The clause
  // starts with AND, so it has to follow a condition that is already in the statement.
  auto only_end = parse_report_period({{"dataFim", "2024-03-01"}}, d);
  ASSERT_TRUE(only_end);
  EXPECT_EQ(only_end->clause, " AND d.DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE))");
  EXPECT_EQ(only_end->params, std::vector<std::string>{"2024-03-01"});
  // A payload that is no object has no bounds and gives an empty clause, which can be added to a
  // statement without effect.
  auto none = parse_report_period(json::array(), d);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->clause, "");
  EXPECT_TRUE(none->params.empty());
}

TEST_F(ReportsDb, QueryRunnerBoundsTheEndDayAndRefusesSixParameters) {
  // Not even valid SQL: a prepare would answer an SQL error instead.
  auto many = run_report_query(shared->tdb->admin(), "NOT SQL", {"1", "2", "3", "4", "5", "6"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "error: Muitos parâmetros para consulta dinâmica.");

  const int64_t c = customer("Limite do Dia");
  // Four sales sit around the two edges of May: the last millisecond of the 31st and the first
  // instant of the 1st are in, their neighbours one millisecond further out are not. The later of
  // the two is inserted first, so ordering by ID gives it back before the other.
  const int64_t last = sale(c, "2029-05-31 23:59:59.999", 10);
  sale(c, "2029-06-01 00:00:00.000", 20);
  const int64_t first = sale(c, "2029-05-01 00:00:00.000", 30);
  sale(c, "2029-04-30 23:59:59.999", 40);
  auto period = parse_report_period({{"dataInicio", "2029-05-01"}, {"dataFim", "2029-05-31"}}, "d.DATA_VENDA");
  ASSERT_TRUE(period);
  auto got = run_report_query(shared->tdb->admin(),
                              "SELECT d.ID FROM VENDAS d WHERE d.ID_CLIENTE = " + std::to_string(c) + period->clause +
                                  " ORDER BY d.ID",
                              period->params);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(std::get<int64_t>((*got)[0][0].value), last);
  EXPECT_EQ(std::get<int64_t>((*got)[1][0].value), first);
}

TEST_F(ReportsDb, CustomerRankingCountsFinishedDocumentsOnTheirDays) {
  const int64_t ana = customer("Ana Ranking");
  const int64_t bruno = customer("Bruno Ranking");
  // Ana: 100.00 + 50.00 in sales, 30.00 in a delivered order -> 180.00 in 3.
  sale(ana, "2030-03-05 10:00:00", 100);
  sale(ana, "2030-03-31 23:59:59.999", 50);  // the last day counts
  order(ana, "Entregue", "2030-03-20 09:00:00", 30);
  sale(ana, "2030-03-06 10:00:00", 999, "CANCELADA");
  order(ana, "ABERTA", "2030-03-07 10:00:00", 888);
  sale(ana, "2030-04-01 00:00:00", 777);  // the next day does not
  // Bruno: one order delivered without repair, written without the tilde.
  order(bruno, "entregue, sem reparo", "2030-03-10 10:00:00", 75.5);
  // The status is matched in capitals or small letters and with or without the tilde, so both of
  // Bruno's orders count: 75.50 + 24.50 = 100.00 in two documents.
  order(bruno, "ENTREGUE, NÃO APROV.", "2030-03-11 10:00:00", 24.5);
  // Large documents without a customer: they belong to no one and must not make a third row, which
  // the size check below would show.
  sale(std::monostate{}, "2030-03-12 10:00:00", 5000);
  order(std::monostate{}, "FINALIZADA", "2030-03-12 10:00:00", 6000);

  const json r = ok("get-ranking-clientes-report", {{"dataInicio", "2030-03-01"}, {"dataFim", "2030-03-31"}});
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["ID"], ana);
  EXPECT_EQ(r[0]["NOME"], "Ana Ranking");
  EXPECT_EQ(r[0]["QTD_COMPRAS"], 3);
  // The ranking adds the documents' full totals. Each of the two sales has a discount of 10 that
  // is not taken off, or this would be 160.
  EXPECT_DOUBLE_EQ(r[0]["VALOR_TOTAL_COMPRADO"].get<double>(), 180.00);
  EXPECT_EQ(r[1]["ID"], bruno);
  EXPECT_EQ(r[1]["QTD_COMPRAS"], 2);
  EXPECT_DOUBLE_EQ(r[1]["VALOR_TOTAL_COMPRADO"].get<double>(), 100.00);

  // This ranking needs both ends of the period. With the end left out the request fails with a
  // format error, where the period clause tested above would simply have no upper bound.
  EXPECT_EQ(fails("get-ranking-clientes-report", {{"dataInicio", "2030-03-01"}}),
            "Um valor informado não está no formato esperado (código Firebird 335544334).");
}

TEST_F(ReportsDb, IdleProductsSinceADay) {
  // Each product tests one reason to be in the list or out of it. Out are those with no stock left
  // (0 and -2), the service, and the ones that went out since the day asked for. In are those
  // never sold, sold only before that day, or found only in cancelled documents.
  const int64_t parado = product("Idle Parado", 5);
  const int64_t zerado = product("Idle Zerado", 0);
  const int64_t negativo = product("Idle Negativo", -2);
  const int64_t vendido_no_dia = product("Idle Vendido no Dia", 3);
  const int64_t vendido_antes = product("Idle Vendido Antes", 3);
  const int64_t os_cancelada = product("Idle Só em OS Cancelada", 3);
  const int64_t os_aberta = product("Idle Em OS Aberta", 3);
  const int64_t servico = product("Idle Serviço", 3, "Serviço");
  const int64_t cancelada_venda = product("Idle Venda Cancelada", 3);
  auto item = [&](int64_t venda, int64_t prod) {
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 10)",
           {venda, prod});
  };
  auto os_item = [&](int64_t os, int64_t prod) {
    insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 10)",
           {os, prod});
  };
  // Sold at midnight of the very day asked for: that counts as an exit since then, while the sale
  // one second earlier does not.
  item(sale(std::monostate{}, "2031-01-10 00:00:00", 10), vendido_no_dia);
  item(sale(std::monostate{}, "2031-01-09 23:59:59", 10), vendido_antes);
  item(sale(std::monostate{}, "2031-01-20 10:00:00", 10, "CANCELADA"), cancelada_venda);
  // The order's status is read without its outer blanks and in small letters too, so this one
  // counts as cancelled. The open order after it already takes its product off the idle list.
  os_item(order(std::monostate{}, " cancelada ", "2031-01-15 10:00:00", 10), os_cancelada);
  os_item(order(std::monostate{}, "ABERTA", "2031-01-15 10:00:00", 10), os_aberta);

  const json r = ok("get-produtos-sem-saida-report", {{"desdeData", " 2031-01-10 "}});
  ASSERT_TRUE(r.is_array());
  std::vector<int64_t> ours;
  // The reply covers the whole stock, with products that other tests have left, so only this
  // test's own are kept. They stay in the order of the reply, so the check below also covers the
  // sorting.
  for (const auto& row : r) {
    const auto id = row["ID"].get<int64_t>();
    for (int64_t p : {parado, zerado, negativo, vendido_no_dia, vendido_antes, os_cancelada, os_aberta, servico,
                      cancelada_venda})
      if (p == id) ours.push_back(id);
  }
  // In description order.
  EXPECT_EQ(ours, (std::vector<int64_t>{parado, os_cancelada, cancelada_venda, vendido_antes}));
  for (const auto& row : r)
    if (row["ID"] == parado) {
      EXPECT_EQ(row["DESCRICAO"], "Idle Parado");
      EXPECT_DOUBLE_EQ(row["ESTOQUE_ATUAL"].get<double>(), 5);
      EXPECT_DOUBLE_EQ(row["PRECO_CUSTO"].get<double>(), 4.5);
    }
}

TEST_F(ReportsDb, OperationDetailsReadsTheIdAndTheKind) {
  const int64_t c = customer("Carla Detalhe");
  const int64_t p = product("Detalhe Caneta", 10);
  const int64_t v = sale(c, "2032-02-02 10:00:00", 25);
  insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 2.5, 10)", {v, p});
  insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, 'PIX', 25)", {v});
  const std::string id = std::to_string(v);

  // The same sale asked for in four ways: as text, with blanks and a plus sign, as a number, and
  // with leading zeros. All must read as the same ID.
  for (const json& given : {json(id), json(" +" + id + " "), json(v), json("000000000" + id)}) {
    const json r = ok("get-detalhes-operacao", {{"id", given}, {"tipo", "Venda PDV"}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["tipo"], "Venda PDV");
    EXPECT_EQ(r["detalhes"]["ID"], v) << given.dump();
    EXPECT_EQ(r["detalhes"]["NOME_CLIENTE"], "Carla Detalhe");
    ASSERT_EQ(r["detalhes"]["itens"].size(), 1u);
    EXPECT_EQ(r["detalhes"]["itens"][0]["DESCRICAO"], "Detalhe Caneta");
    EXPECT_DOUBLE_EQ(r["detalhes"]["itens"][0]["QUANTIDADE"].get<double>(), 2.5);
    ASSERT_EQ(r["detalhes"]["pagamentos"].size(), 1u);
    EXPECT_EQ(r["detalhes"]["pagamentos"][0]["METODO"], "PIX");
  }
  // What is not a positive whole number that fits an INTEGER column is refused as an ID, not
  // reported as a missing row. The largest is 2147483647, so 2147483648 fails both as a number and
  // as text. A number written with a fraction fails even when the fraction is zero, and true is
  // not read as 1.
  for (const json& bad : {json("12.0"), json(12.0), json("12a"), json(0), json(-1), json(2147483648LL), json("-3"),
                          json(""), json(true), json("2147483648"), json("99999999999999999999")})
    EXPECT_EQ(fails("get-detalhes-operacao", {{"id", bad}, {"tipo", "Venda PDV"}}),
              "Identificador da operação inválido.")
        << bad.dump();
  // The kind is compared exactly, capitals included. An unknown one is no error of the channel:
  // the reply comes back as a value that says success is false.
  EXPECT_EQ(ok("get-detalhes-operacao", {{"id", v}, {"tipo", "venda pdv"}}),
            (json{{"success", false}, {"message", "Tipo de operação desconhecido."}}));

  // One hundred past the highest sale ID, so no sale has it. The same number is then used for an
  // order and for a receivable and must be free there too; each kind answers with its own text.
  const int64_t missing = rows("SELECT MAX(ID) + 100 AS N FROM VENDAS").at(0)["N"].get<int64_t>();
  EXPECT_EQ(fails("get-detalhes-operacao", {{"id", missing}, {"tipo", "Venda PDV"}}),
            "erro Firebird: error: Venda não encontrada.");
  EXPECT_EQ(fails("get-detalhes-operacao", {{"id", missing}, {"tipo", "Ordem de Serviço"}}),
            "erro Firebird: error: Ordem de Serviço não encontrada.");
  EXPECT_EQ(fails("get-detalhes-operacao", {{"id", missing}, {"tipo", "Recebimento"}}),
            "erro Firebird: error: Conta a receber não encontrada.");

  // An order with its service text; a sale without payments has an empty list.
  const int64_t os = order(c, "FINALIZADA", "2032-02-03 10:00:00", 80);
  // Lists without rows come back as empty arrays, not as missing members, so a reader can go
  // through them without asking first whether they exist.
  const json o = ok("get-detalhes-operacao", {{"id", os}, {"tipo", "Ordem de Serviço"}});
  EXPECT_EQ(o["detalhes"]["SERVICO_EXECUTADO"], "Troca de tela");
  EXPECT_EQ(o["detalhes"]["pagamentos"], json::array());
  EXPECT_EQ(o["detalhes"]["itens"], json::array());

  // A receivable: only the receipts that point to it, and never items.
  const int64_t cr = insert("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL) VALUES (?, 'Parcela', 90)",
                            {c});
  insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, ID_CONTA_RECEBER) VALUES ('RECEBIMENTO', 40, "
         "'DINHEIRO', ?)",
         {cr});
  // A withdrawal that points to the same account. It is no receipt, so the 40 alone may show up
  // among the payments.
  insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, ID_CONTA_RECEBER) VALUES ('SANGRIA', 5, "
         "'DINHEIRO', ?)",
         {cr});
  const json rec = ok("get-detalhes-operacao", {{"id", std::to_string(cr)}, {"tipo", "Recebimento"}});
  EXPECT_EQ(rec["detalhes"]["DESCRICAO"], "Parcela");
  EXPECT_FALSE(rec["detalhes"].contains("itens"));
  ASSERT_EQ(rec["detalhes"]["pagamentos"].size(), 1u);
  EXPECT_DOUBLE_EQ(rec["detalhes"]["pagamentos"][0]["VALOR"].get<double>(), 40);
}

TEST_F(ReportsDb, ExhaustedPoolAnswersThePoolText) {
  // A pool of one connection, with the wait cut to 300 ms to keep the test short. The connection
  // taken below is held until the test ends, so the channel's own request has to wait and give up.
  auto cfg = shared->tdb->config(1);
  cfg.checkout_timeout = std::chrono::milliseconds(300);
  auto p = db::build_pool(cfg);
  ASSERT_TRUE(p) << db::db_error_message(p.error());
  auto held = db::detail::checkout(*p);
  ASSERT_TRUE(held);
  auto o = app::dispatch_channel(*p, "get-ranking-clientes-report", {{"dataInicio", "2030-03-01"}, {"dataFim", "2030-03-31"}});
  ASSERT_TRUE(o.is_error());
  EXPECT_EQ(o.error, db::kDatabaseBusy);
  // Running out of time while waiting must not cost the pool the connection in use: none was
  // closed.
  EXPECT_EQ(p->stats().closed, 0u);
}


// Figures worked out by hand: net 90.00 over gross 60.00 + 40.00 gives 54.00
// and 90.00 - 54.00; net 10.00 over three 10.00 items gives round(1000 * 1000
// / 3000) = 333, round(2000 * 1000 / 3000) = 667 - 333 = 334, 1000 - 667 = 333.
TEST_F(ReportsDb, ProductProfitabilitySpreadsEachNetValueInCents) {
  const int64_t alfa = product("Rel Alfa", 5);
  const int64_t beta = product("Rel Beta", 5);
  const int64_t t1 = product("Rel Terço 1", 5), t2 = product("Rel Terço 2", 5), t3 = product("Rel Terço 3", 5);
  const int64_t zero1 = product("Rel Zero 1", 5), zero2 = product("Rel Zero 2", 5);
  const int64_t duplo = product("Rel Duplo", 5);
  // No product has this ID. The sold item outlives its product and must still show, under the name
  // Item removido, with an empty kind and no cost.
  const int64_t removido = 987654321;
  auto item = [&](int64_t venda, int64_t prod, double qty, double price, db::Param tipo, db::Param cost) {
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM, CUSTO_UNITARIO) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {venda, prod, qty, price, tipo, cost});
  };
  const db::Param none = std::monostate{};
  const int64_t a = sale(none, "2033-06-01 10:00:00", 100);  // net 90.00
  item(a, alfa, 1, 60, none, 30.0);
  item(a, beta, 2, 20, none, 5.0);
  const int64_t b = sale(none, "2033-06-02 10:00:00", 20);  // net 10.00
  for (int64_t p : {t1, t2, t3}) item(b, p, 1, 10, none, none);
  // With every price at 0 there are no shares to work out, and the whole net value goes to the
  // last item: 0 to the first product and 5.00 to the second.
  const int64_t c = sale(none, "2033-06-03 10:00:00", 15);  // net 5.00, every price 0
  item(c, zero1, 1, 0, none, none);
  item(c, zero2, 1, 0, none, none);
  // One product sold under two kinds in one sale gives two rows: the report groups by product and
  // kind, not by product alone. The prices add up to the net value of 20.00, so each item keeps
  // its own, 12.00 and 8.00.
  const int64_t d = sale(none, "2033-06-04 10:00:00", 30);  // net 20.00
  item(d, duplo, 1, 12, std::string("Produto"), 2.0);
  item(d, duplo, 1, 8, std::string("Serviço"), 0.0);
  const int64_t e = sale(none, "2033-06-30 23:59:59", 12);  // net 2.00
  item(e, removido, 1, 2, none, none);
  // This cancelled sale and the next one, at the first instant of July, would each add 9 to the
  // second product's quantity if they were counted.
  item(sale(none, "2033-06-05 10:00:00", 500, "CANCELADA"), beta, 9, 50, none, none);
  item(sale(none, "2033-07-01 00:00:00", 500), beta, 9, 50, none, none);
  // The delivered order has no discount to take off and adds its full 50 to the first product: 54
  // + 50 = 104.00 in revenue, and 30 + 4.50 = 34.50 in cost. The open order below it adds nothing.
  const int64_t os = order(none, "ENTREGUE", "2033-06-10 10:00:00", 50);
  insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 50)",
         {os, alfa});
  const int64_t open_os = order(none, "ABERTA", "2033-06-10 10:00:00", 70);
  insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 70)",
         {open_os, alfa});

  // One row the report must give. The list that follows is in the expected order: the larger
  // quantity first, and rows with the same quantity in the order their items are read, by sale,
  // product and price. That is why the 8.00 row of the product sold twice stands before its 12.00
  // row.
  struct Expect {
    int64_t id;
    std::string tipo;
    double qty, revenue, cost;
  };
  // Product cost 4.50 where the item recorded none.
  const std::vector<Expect> by_quantity = {
      {alfa, "Produto", 2, 104.00, 34.50}, {beta, "Produto", 2, 36.00, 10.00}, {t1, "Produto", 1, 3.33, 4.50},
      {t2, "Produto", 1, 3.34, 4.50},      {t3, "Produto", 1, 3.33, 4.50},    {zero1, "Produto", 1, 0, 4.50},
      {zero2, "Produto", 1, 5.00, 4.50},   {duplo, "Serviço", 1, 8.00, 0},    {duplo, "Produto", 1, 12.00, 2.00},
      {removido, "", 1, 2.00, 0},
  };
  // The size check is fatal, so a shorter reply is not read past its end; it leaves the lambda
  // alone, and the test goes on. Profit is not in the expected rows, since it must be revenue less
  // cost.
  auto check = [&](const json& r, const std::vector<Expect>& want) {
    ASSERT_TRUE(r.is_array());
    ASSERT_EQ(r.size(), want.size()) << r.dump();
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(r[i].dump());
      EXPECT_EQ(r[i]["ID"], want[i].id);
      EXPECT_EQ(r[i]["TIPO"], want[i].tipo);
      EXPECT_DOUBLE_EQ(r[i]["QTD_VENDIDA"].get<double>(), want[i].qty);
      EXPECT_DOUBLE_EQ(r[i]["FATURAMENTO"].get<double>(), want[i].revenue);
      EXPECT_DOUBLE_EQ(r[i]["CUSTO_TOTAL"].get<double>(), want[i].cost);
      EXPECT_NEAR(r[i]["LUCRO_TOTAL"].get<double>(), want[i].revenue - want[i].cost, 1e-9);
    }
  };
  const json june = {{"dataInicio", "2033-06-01"}, {"dataFim", "2033-06-30"}};
  const json r = ok("get-product-report", june);
  check(r, by_quantity);
  EXPECT_EQ(r.back()["DESCRICAO"], "Item removido");
  EXPECT_EQ(r[0]["DESCRICAO"], "Rel Alfa");
  // The name of an ordering is compared with its capitals: Profit is not profit, and the list
  // stays in the order of quantity. The period stands inside filters here and at the top in the
  // call above, with the same result.
  check(ok("get-vendas-produtos-report", {{"filters", june}, {"order", "Profit"}}), by_quantity);
  // Filters that are no object are passed over, and the period at the top of the payload is used.
  json not_object = june;
  not_object["filters"] = "2033-01-01";
  check(ok("get-product-report", not_object), by_quantity);

  // The indexes point into the list above. By profit the first rows earn 69.50, 26.00, 10.00,
  // 8.00, 2.00 and 0.50. Then come the losses: -1.16, two of -1.17 that keep their order, and
  // -4.50.
  const std::vector<Expect> by_profit = {
      by_quantity[0], by_quantity[1], by_quantity[8], by_quantity[7], by_quantity[9],
      by_quantity[6], by_quantity[3], by_quantity[2], by_quantity[4], by_quantity[5],
  };
  check(ok("get-vendas-produtos-report", {{"filters", june}, {"order", "profit"}}), by_profit);

  EXPECT_EQ(ok("get-product-report", {{"dataInicio", "2033-08-01"}, {"dataFim", "2033-08-31"}}), json::array());
  EXPECT_EQ(fails("get-product-report", {{"filters", {{"dataInicio", "2033-6-1"}}}}),
            "erro Firebird: error: Data inválida.");
  EXPECT_EQ(fails("get-product-report", {{"dataInicio", "2033-06-30"}, {"dataFim", "2033-06-01"}}),
            "erro Firebird: error: Período inválido.");
}


// A day with one sale of 100,00 and an exchange of 21,90 of it, made through
// the checkout's own channel: the report shows the exchange as a deduction
// and 78,10 net, and its profit loses the exchange less the cost of the
// goods back on the shelf. The day is one no other test of the program
// writes on (the checkout's channels stamp today), so the totals are this
// test's alone in any order.
TEST_F(ReportsDb, OperationsDeductTheExchangesOfThePeriod) {
  // The name stands for the day of the report, a fixed date, not for the day the test runs on.
  const char* today = "2037-09-15";
  const int64_t cli = customer("Teresa Trocas");
  const int64_t kept = product("Troca Arroz", 10), back = product("Troca Feijão", 10);
  const int64_t s = sale(cli, std::string(today) + " 00:00:01", 110);  // 10,00 of discount: 100,00 net
  // The two prices add up to 110.00, the total before the discount. The discount is not spread
  // over the goods given back: the exchange below is worth the item's full 21.90.
  for (const auto& [p, price, cost] : {std::tuple{kept, 88.10, 30.0}, std::tuple{back, 21.90, 10.0}})
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, "
           "1, ?, ?)",
           {s, p, price, cost});
  const json before = ok("get-operacoes-report", {{"dataInicio", today}, {"dataFim", today}})["data"];
  // A reading before the exchange, to start from. It is fatal because a sale of another test on
  // this day would make the sums below wrong.
  ASSERT_DOUBLE_EQ(before["faturamentoTotal"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(before["trocasDevolucoesTotal"].get<double>(), 0);

  const json exchange = ok("exchanges-create",
                           {{"saleId", s},
                            {"tipoResolucao", "VALE_CREDITO"},
                            {"itens", {{{"productId", back}, {"quantidade", 1}, {"retornarEstoque", true}}}},
                            {"user", {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}}}});
  ASSERT_DOUBLE_EQ(exchange["valorDevolvido"].get<double>(), 21.90);
  // The exchange is stamped by the server's clock: moved to the sale's day.
  insert("UPDATE TROCAS_PDV SET DATA_HORA = CAST('2037-09-15 10:00:00' AS TIMESTAMP) WHERE ID = ?",
         {exchange["trocaId"].get<int64_t>()});

  const json r = ok("get-operacoes-report", {{"dataInicio", today}, {"dataFim", today}, {"fonte", "TODAS"}})["data"];
  EXPECT_DOUBLE_EQ(r["trocasDevolucoesTotal"].get<double>(), 21.90);
  EXPECT_DOUBLE_EQ(r["faturamentoTotal"].get<double>(), 78.10);
  // The sale earns 100 - (30 + 10) = 60. The exchange gives back 21.90 but returns goods that cost
  // 10, so it takes 11.90 off and leaves 48.10.
  EXPECT_DOUBLE_EQ(r["lucroTotal"].get<double>(), 60 - 11.90);
  EXPECT_EQ(r["numVendasPdv"], 1);
  // The exchange is a row of its own with a negative value, and comes first as the later of the
  // two. The count above stays at one sale.
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& row : r["operacoesDetalhadas"]) seen.emplace_back(row["TIPO"], row["VALOR_TOTAL"].get<double>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"Troca/Devolução", -21.90}, {"Venda PDV", 100}}));
  EXPECT_EQ(r["operacoesDetalhadas"][0]["RESOLUCAO"], "VALE_CREDITO");
  // A sale with no PIX payment gives back nothing under PIX; service orders have no exchanges.
  const json cash = ok("get-operacoes-report", {{"dataInicio", today}, {"dataFim", today}, {"meioPagamento", "PIX"}});
  EXPECT_DOUBLE_EQ(cash["data"]["trocasDevolucoesTotal"].get<double>(), 0);
  const json os = ok("get-operacoes-report", {{"dataInicio", today}, {"dataFim", today}, {"fonte", "OS"}});
  EXPECT_EQ(os["data"]["operacoesDetalhadas"], json::array());
}

// A sale of 10 March 2035, 100,00 net, paid 60,00 in PIX and 50,00 in cash
// with 10,00 of change, has 21,90 of it exchanged the next day: by payment
// method the exchange lowers each method by the share of the sale it paid
// (60% and 40%), on the day of the exchange.
TEST_F(ReportsDb, OperationsDeductAnEarlierDaysExchangeByPaymentMethod) {
  const int64_t kept = product("Metodo Arroz", 10), back = product("Metodo Feijão", 10);
  // The customer hands over 110 for 100 net. The 10 of change comes off the cash and not off the
  // PIX, which leaves 60 and 40.
  const int64_t s = sale(customer("Mara Métodos"), "2035-03-10 12:00:00", 110);
  for (const auto& [p, price, cost] : {std::tuple{kept, 78.10, 30.0}, std::tuple{back, 21.90, 10.0}})
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, "
           "1, ?, ?)",
           {s, p, price, cost});
  for (const auto& [metodo, valor] : {std::pair{"PIX", 60.0}, std::pair{"DINHEIRO", 50.0}})
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", {s, metodo, valor});
  const json made = ok("exchanges-create", {{"saleId", s},
                                            {"tipoResolucao", "ESTORNO_DINHEIRO"},
                                            {"itens", {{{"productId", back}, {"quantidade", 1}, {"retornarEstoque", true}}}},
                                            {"user", {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}}}});
  // The exchange is stamped by the server's clock: moved to the day after the sale.
  insert("UPDATE TROCAS_PDV SET DATA_HORA = CAST('2035-03-11 09:00:00' AS TIMESTAMP) WHERE ID = ?",
         {made["trocaId"].get<int64_t>()});

  // Worked through for PIX: 60% of 21.90 is 13.14, and 60% of the 11.90 of lost profit is 7.14.
  // From the 11th on the exchange alone is in the period, so revenue and profit are negative. From
  // the 10th the sale is in as well, with 60 of revenue and 36 of profit, and the results are
  // 46.86 and 28.86 in two rows. CREDITO paid nothing of the sale and gets no row.
  struct Case {
    std::string method, from;
    double revenue, profit, returned;
    size_t rows;
  };
  // Profit given back: 21,90 less the 10,00 cost of the goods back on the shelf, by the same share.
  for (const Case& c : {Case{"PIX", "2035-03-11", -13.14, -7.14, 13.14, 1},
                        Case{"dinheiro", "2035-03-11", -8.76, -4.76, 8.76, 1}, Case{"CREDITO", "2035-03-11", 0, 0, 0, 0},
                        Case{"TODOS", "2035-03-11", -21.90, -11.90, 21.90, 1},
                        Case{"PIX", "2035-03-10", 60 - 13.14, 36 - 7.14, 13.14, 2}}) {
    SCOPED_TRACE(c.method + " from " + c.from);
    const json r = ok("get-operacoes-report",
                      {{"dataInicio", c.from}, {"dataFim", "2035-03-11"}, {"meioPagamento", c.method}})["data"];
    EXPECT_NEAR(r["faturamentoTotal"].get<double>(), c.revenue, 1e-9);
    EXPECT_NEAR(r["lucroTotal"].get<double>(), c.profit, 1e-9);
    // The value returned is given as a positive amount, while revenue and profit already have it
    // taken off.
    EXPECT_NEAR(r["trocasDevolucoesTotal"].get<double>(), c.returned, 1e-9);
    EXPECT_EQ(r["operacoesDetalhadas"].size(), c.rows) << r.dump();
  }
}

// One month of 2034. Figures by hand: sales net 100, 100, 100, 10 with profits
// 100 - 2 * 20, 100 - 50, 100 - 2 * 4.50, 10; orders 80 - 30 and 40; receipts
// 100 (5.00 interest), 30 (no profit known) and 100 of a stand-alone account
// whose expected profit 50 on 200 gives 25.
TEST_F(ReportsDb, OperationsResultsOfAMonth) {
  const int64_t cli = customer("Olga Operações");
  const int64_t p = product("Op Produto", 10);
  const db::Param none = std::monostate{};
  auto item = [&](int64_t venda, double qty, double price, db::Param cost) {
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, "
           "?, ?, ?)",
           {venda, p, qty, price, cost});
  };
  auto pay = [&](int64_t venda, const std::string& metodo, double valor) {
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", {venda, metodo, valor});
  };
  auto plan = [&](const char* column, int64_t id, const std::string& dados) {
    insert(std::string("INSERT INTO FINANCE_TERMS (") + column + ", DADOS) VALUES (?, ?)", {id, dados});
  };
  // Two items at a cost of 20 leave 100 - 40 = 60 of profit. The sale has no payment plan, and the
  // check of the fee member near the end of this test relies on that.
  const int64_t s1 = sale(cli, "2034-05-02 10:00:00", 110);
  item(s1, 2, 55, 20.0);
  pay(s1, "DINHEIRO", 150);
  const int64_t s2 = sale(none, "2034-05-03 10:00:00", 110);
  item(s2, 1, 110, 50.0);
  pay(s2, "dinheiro", 60);
  pay(s2, "CREDITO", 40);
  // The plan holds the fee recorded for the sale and the rates of the card payments. The report
  // over all methods uses the recorded fee, 1.20. The report by method works the fee out from the
  // rates: three instalments take 4.5% of the 40 paid by credit, 1.80.
  plan("ID_VENDA", s2, R"({"cardFees": 1.2, "creditCount": 3, "rules": {"credit": 3, "creditInstallment": 4.5}})");
  const int64_t s3 = sale(none, "2034-05-04 10:00:00", 110);
  // No cost is recorded, so the product's 4.50 is used twice: 100 - 9 = 91 of profit, and the sale
  // counts as estimated.
  item(s3, 2, 55, none);
  pay(s3, "CREDITO", 100);
  // Here the fee and one of the rates are text, and must be read as the numbers they spell.
  plan("ID_VENDA", s3, R"({"cardFees": "2.5", "creditCount": 1, "rules": {"credit": "3", "creditInstallment": 4.5}})");
  // A sale without items has no cost, so its whole net value of 10 is profit.
  const int64_t s4 = sale(none, "2034-05-08 10:00:00", 20);
  pay(s4, "PIX", 10);
  plan("ID_VENDA", s4, R"({"cardFees": 0.5, "rules": {"credit": 3, "debit": 2}})");
  sale(cli, "2034-05-09 10:00:00", 999, "CANCELADA");
  sale(cli, "2034-06-01 00:00:00", 999);

  auto tech_order = [&](const std::string& status, db::Param saida, double total, int64_t tecnico) {
    const int64_t id = order(cli, status, saida, total);
    shared->tdb->exec("UPDATE ORDENS_SERVICO SET ID_TECNICO = " + std::to_string(tecnico) +
                      " WHERE ID = " + std::to_string(id));
    return id;
  };
  const int64_t o1 = tech_order("FINALIZADA", std::string("2034-05-03 10:00:00"), 80, 7);
  insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, "
         "?, 1, 80, 30)",
         {o1, p});
  insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, TAXAS_CARTAO) VALUES (?, 'PIX', 80, 0.9)", {o1});
  plan("ID_OS", o1, R"({"cardFees": 5})");
  // Delivered without repair but with no exit date: a status of this kind counts only with one, so
  // the 70 appear in no figure.
  tech_order("ENTREGUE, SEM REPARO", none, 70, 7);
  const int64_t o3 = tech_order("Entregue, não aprov.", std::string("2034-05-05 10:00:00"), 40, 8);

  auto receivable = [&](db::Param venda, double total, db::Param lucro_previsto) {
    return insert("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, ID_VENDA, VALOR_TOTAL, LUCRO_PREVISTO) VALUES (?, ?, ?, ?)",
                  {cli, venda, total, lucro_previsto});
  };
  auto receipt = [&](int64_t cr, const std::string& when, double valor, db::Param juros, db::Param principal,
                     const std::string& metodo) {
    insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, ID_CONTA_RECEBER, DATA_HORA, JUROS_RECEBIDOS, "
           "PRINCIPAL_RECEBIDO) VALUES ('RECEBIMENTO', ?, ?, ?, CAST(? AS TIMESTAMP), ?, ?)",
           {valor, metodo, cr, when, juros, principal});
  };
  // An instalment of the first sale, whose 100 are already counted there. The receipt adds no
  // revenue, and its 5.00 of interest is its profit.
  const int64_t cr1 = receivable(s1, 300, none);
  receipt(cr1, "2034-05-06 10:00:00", 100, 5.0, 95.0, "PIX");
  // A stand-alone account with no expected profit. The 30 count among the receipts but in no
  // revenue, the profit stays null, and the row is one of the estimated records.
  const int64_t cr2 = receivable(none, 30, none);
  receipt(cr2, "2034-05-07 10:00:00", 30, none, none, "DINHEIRO");
  // An expected profit of 50 on 200 is a quarter, so the 100 of principal received bring 100 of
  // revenue and 25 of profit. The second receipt falls on the first instant of June and is out.
  const int64_t cr3 = receivable(none, 200, 50.0);
  receipt(cr3, "2034-05-31 23:59:59.999", 100, none, 100.0, "DINHEIRO");
  receipt(cr3, "2034-06-01 00:00:00", 100, none, 100.0, "DINHEIRO");

  const json may = {{"dataInicio", "2034-05-01"}, {"dataFim", "2034-05-31"}};
  json all = may;
  all["fonte"] = "TODAS";
  all["meioPagamento"] = " todos ";
  const json wrapped = ok("get-operacoes-report", all);
  EXPECT_EQ(wrapped["success"], true);
  const json& r = wrapped["data"];
  EXPECT_DOUBLE_EQ(r["faturamentoTotal"].get<double>(), 100 + 100 + 100 + 10 + 80 + 40 + 100);
  EXPECT_DOUBLE_EQ(r["lucroTotal"].get<double>(), 60 + 50 + 91 + 10 + 50 + 40 + 5 + 25);
  // The total profit is 331. The gross profit leaves out the 5 of interest, and the result after
  // fees takes 1.2 + 2.5 + 0.5 + 0.9 = 5.1 off the total, which gives 325.90.
  EXPECT_DOUBLE_EQ(r["lucroBrutoTotal"].get<double>(), 331 - 5);
  EXPECT_DOUBLE_EQ(r["receitaFinanceiraTotal"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(r["lucroRecebimentosTotal"].get<double>(), 30);
  EXPECT_NEAR(r["taxasCartaoTotal"].get<double>(), 1.2 + 2.5 + 0.5 + 0.9, 1e-9);
  EXPECT_NEAR(r["resultadoAposTaxas"].get<double>(), 331 - 5.1, 1e-9);
  // Money received counts here whether or not it is revenue: 100 + 30 + 100.
  EXPECT_DOUBLE_EQ(r["recebimentosTotal"].get<double>(), 230);
  EXPECT_EQ(r["registrosEstimados"], 2);  // s3 costed from the product, cr2 without profit
  EXPECT_EQ(r["numVendasPdv"], 4);
  EXPECT_EQ(r["numOsFinalizadas"], 2);
  std::vector<std::pair<std::string, int64_t>> order_seen;
  // A receipt is listed under the ID of its account, not under that of the cash movement.
  for (const auto& row : r["operacoesDetalhadas"]) order_seen.emplace_back(row["TIPO"], row["DOC_ID"]);
  // The second sale and the first order carry the very same time, and the sale comes before the
  // order.
  const std::vector<std::pair<std::string, int64_t>> newest_first = {
      {"Recebimento", cr3}, {"Venda PDV", s4},        {"Recebimento", cr2},      {"Recebimento", cr1},
      {"Ordem de Serviço", o3}, {"Venda PDV", s3}, {"Venda PDV", s2}, {"Ordem de Serviço", o1}, {"Venda PDV", s1}};
  EXPECT_EQ(order_seen, newest_first);
  // The indexes below follow that order, so a new date in the fixture rows can move them: 0 is the
  // last receipt, 2 the receipt without a profit, 3 the instalment, 5 the sale costed from the
  // product, 7 the order and 8 the first sale.
  const json& rows = r["operacoesDetalhadas"];
  EXPECT_TRUE(rows[2]["LUCRO"].is_null());
  EXPECT_EQ(rows[2]["ORIGEM"], "CONTA_AVULSA");
  EXPECT_EQ(rows[3]["ORIGEM"], "PARCELA_PDV");
  EXPECT_DOUBLE_EQ(rows[3]["LUCRO"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(rows[3]["RECEITA_RECONHECIDA"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(rows[0]["RECEITA_RECONHECIDA"].get<double>(), 100);
  EXPECT_EQ(rows[5]["LUCRO_ESTIMADO"], 1);
  EXPECT_EQ(rows[8]["CLIENTE"], "Olga Operações");
  EXPECT_EQ(rows[6]["CLIENTE"], "Diversos");
  EXPECT_DOUBLE_EQ(rows[7]["TAXAS_CARTAO"].get<double>(), 0.9);  // recorded on the payment, not the plan's 5

  // The plain sums agree with the test's own query over the sales.
  const auto own = rows_of_sales_net();
  EXPECT_DOUBLE_EQ(own, 310);

  // Keeps the sales alone, by their ID. The maps are read with [] below, which adds an empty entry
  // for a sale that is not there, so the size is checked first and ends the test if a sale is
  // missing.
  auto method_rows = [&](const std::string& method) {
    json f = may;
    f["meioPagamento"] = method;
    std::map<int64_t, json> by_doc;
    const json reply = ok("get-operacoes-report", f);
    for (const auto& row : reply["data"]["operacoesDetalhadas"])
      if (row["TIPO"] == "Venda PDV") by_doc[row["DOC_ID"].get<int64_t>()] = row;
    return by_doc;
  };
  // The method is stored as DINHEIRO in one sale and as dinheiro in the other, and both are found.
  auto cash = method_rows("dinheiro");
  ASSERT_EQ(cash.size(), 2u);
  EXPECT_DOUBLE_EQ(cash[s1]["VALOR_TOTAL"].get<double>(), 100);  // 150 paid, 50 change
  EXPECT_DOUBLE_EQ(cash[s1]["LUCRO"].get<double>(), 60);
  EXPECT_DOUBLE_EQ(cash[s2]["VALOR_TOTAL"].get<double>(), 60);
  EXPECT_DOUBLE_EQ(cash[s2]["LUCRO"].get<double>(), 30);  // 60 % of 50
  auto credit = method_rows("Credito");
  ASSERT_EQ(credit.size(), 2u);
  EXPECT_DOUBLE_EQ(credit[s2]["TAXAS_CARTAO"].get<double>(), 1.80);  // 4.5 % of 40, three instalments
  EXPECT_DOUBLE_EQ(credit[s3]["TAXAS_CARTAO"].get<double>(), 3.00);  // 3 % of 100, one
  auto pix = method_rows("PIX");
  ASSERT_EQ(pix.size(), 1u);
  // The plan's recorded 0.50 is not charged to PIX, for which its rules have no rate.
  EXPECT_DOUBLE_EQ(pix[s4]["TAXAS_CARTAO"].get<double>(), 0);

  // Sixteen pairs of method and origin, each walked by pages of two, so that the end of a page
  // also falls between rows of different kinds.
  for (const char* method : {"TODOS", "dinheiro", "CREDITO", "PIX"})
    for (const char* origin : {"TODAS", "PDV", "OS", "RECEBIMENTO"}) {
      json f = may;
      f["meioPagamento"] = method;
      f["fonte"] = origin;
      expect_pages_as_whole(f, 2);
    }
  expect_pages_as_whole({{"dataInicio", "2034-05-01"}, {"operadorId", "7"}}, 1);

  // Origins and technician.
  auto docs = [&](json f) {
    // The month is written over whatever period the filter has. The order of the rows was checked
    // above, so the pairs are sorted here and compared by content.
    for (auto& [k, v] : may.items()) f[k] = v;
    std::vector<std::pair<std::string, int64_t>> out;
    const json reply = ok("get-operacoes-report", f);
    for (const auto& row : reply["data"]["operacoesDetalhadas"]) out.emplace_back(row["TIPO"], row["DOC_ID"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Docs = std::vector<std::pair<std::string, int64_t>>;
  // A technician belongs to orders, so naming one leaves out sales and receipts even when no
  // origin is asked for; with the origin of the sales as well, nothing is left. The ID is taken as
  // text or as a number, and the origin in small letters.
  EXPECT_EQ(docs({{"operadorId", "7"}}), (Docs{{"Ordem de Serviço", o1}}));
  EXPECT_EQ(docs({{"operadorId", 8}, {"fonte", "os"}}), (Docs{{"Ordem de Serviço", o3}}));
  EXPECT_EQ(docs({{"operadorId", "7"}, {"fonte", "PDV"}}), Docs{});
  // An id that is no whole number of an INTEGER names no technician: no order, and no failure.
  for (const char* odd : {"abc", "7,5", "99999999999"}) EXPECT_EQ(docs({{"operadorId", odd}}), Docs{}) << odd;
  EXPECT_EQ(docs({{"fonte", "pdv"}}).size(), 4u);
  EXPECT_EQ(docs({{"fonte", "recebimento"}}).size(), 3u);
  // An unknown origin is no error: the report is empty, and its figures are there as zeros.
  const json other = ok("get-operacoes-report", {{"fonte", "XYZ"}})["data"];
  EXPECT_EQ(other["operacoesDetalhadas"], json::array());
  EXPECT_EQ(other["faturamentoTotal"], 0.0);
  EXPECT_EQ(other["numVendasPdv"], 0);

  // A sale without a payment plan carries no fee member before the summary.
  std::vector<json> raw;
  OperationsFilter pdv;
  pdv.origin = "PDV";
  ASSERT_TRUE(collect_operation_rows(shared->tdb->admin(), pdv, may, raw));
  for (const auto& row : raw)
    EXPECT_EQ(row.contains("TAXAS_CARTAO"), row["DOC_ID"] != s1) << row.dump();

  EXPECT_EQ(fails("get-operacoes-report", {{"dataInicio", "2034-02-30"}}), "erro Firebird: error: Data inválida.");
  EXPECT_EQ(fails("get-operacoes-report", {{"dataInicio", "2034-05-02"}, {"dataFim", "2034-05-01"}}),
            "erro Firebird: error: Período inválido.");
}

// A day of 2036 with rows of one time in every source, a return, a
// cancelled sale, discounts and several payment kinds: its pages are the
// whole report's rows and figures.
TEST_F(ReportsDb, OperationsPagesAreSlicesOfTheWholeReport) {
  const int64_t cli = customer("Paula Páginas");
  const int64_t kept = product("Pagina Arroz", 50), back = product("Pagina Feijão", 50);
  const std::string noon = "2036-04-10 12:00:00";
  std::vector<int64_t> sales;
  // Sale number i, from 0 to 4, has a total of 40 + 10i and is worth 30 + 10i net. Its items are
  // 1.5 of one product for 30 + 10i and one of another for 10. Its payments come to 40 + 10i, ten
  // more than the net value. The first three are at noon, the others at 06:00 and 07:00.
  for (int i = 0; i < 5; ++i) {
    const int64_t s = sale(i % 2 ? db::Param{cli} : db::Param{std::monostate{}}, i < 3 ? noon : "2036-04-10 0" +
                                                                                        std::to_string(i + 3) + ":00:00",
                           40 + 10 * i);
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, "
           "1.5, ?, 7.25)",
           {s, kept, (30.0 + 10 * i) / 1.5});
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, "
           "1, 10, 4)",
           {s, back});
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)",
           {s, i % 2 ? "PIX" : "DINHEIRO", 20.0 + 10 * i});
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, 'CREDITO', 20)", {s});
    sales.push_back(s);
  }
  sale(cli, noon, 500, "CANCELADA");
  const json made = ok("exchanges-create", {{"saleId", sales[1]},
                                            {"tipoResolucao", "VALE_CREDITO"},
                                            {"itens", {{{"productId", back}, {"quantidade", 1}, {"retornarEstoque", true}}}},
                                            {"user", {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}}}});
  insert("UPDATE TROCAS_PDV SET DATA_HORA = CAST(? AS TIMESTAMP) WHERE ID = ?", {noon, made["trocaId"].get<int64_t>()});
  for (int i = 0; i < 2; ++i) {
    const int64_t o = order(cli, "FINALIZADA", noon, 90 + i);
    insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (?, 'PIX', ?)", {o, 90.0 + i});
  }
  // One account paid in two halves of 45 by different methods at the same moment, each half with
  // 1.50 of interest and 43.50 of principal.
  const int64_t cr = insert("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, VALOR_TOTAL, LUCRO_PREVISTO) VALUES (?, 90, 30)",
                            {cli});
  for (const char* method : {"PIX", "DINHEIRO"})
    insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, ID_CONTA_RECEBER, DATA_HORA, JUROS_RECEBIDOS, "
           "PRINCIPAL_RECEBIDO) VALUES ('RECEBIMENTO', 45, ?, ?, CAST(? AS TIMESTAMP), 1.5, 43.5)",
           {method, cr, noon});

  const json day = {{"dataInicio", "2036-04-10"}, {"dataFim", "2036-04-10"}};
  const json whole = ok("get-operacoes-report", day)["data"];
  // Five sales, one exchange, two orders and two receipts; the cancelled sale is not there. Eight
  // of the ten rows share the time of noon, so the pages fit together only if rows of equal time
  // come in the same order in each request.
  ASSERT_EQ(whole["operacoesDetalhadas"].size(), 5u + 1 + 2 + 2);
  EXPECT_EQ(whole["numVendasPdv"], 5);
  EXPECT_GT(whole["trocasDevolucoesTotal"].get<double>(), 0);
  // Ten rows by 3 leave a last page of one row, by 4 a last page of two, and by 1 a page ends
  // after each row.
  for (int64_t limit : {1, 3, 4})
    for (const char* method : {"TODOS", "PIX", "DINHEIRO", "CREDITO"}) {
      json f = day;
      f["meioPagamento"] = method;
      expect_pages_as_whole(f, limit);
    }
  // A page past the end has no rows and still the figures.
  json past = day;
  past["limit"] = 5;
  past["offset"] = 100;
  const json empty = ok("get-operacoes-report", past)["data"];
  EXPECT_EQ(empty["rows"], json::array());
  EXPECT_EQ(empty["total"], 10);
  EXPECT_EQ(empty["faturamentoTotal"], whole["faturamentoTotal"]);
  // The period is checked on a page as on the whole report.
  EXPECT_EQ(fails("get-operacoes-report", {{"dataInicio", "2036-02-30"}, {"limit", 10}}),
            "erro Firebird: error: Data inválida.");
}

TEST(OperationsStatements, ServiceOrdersOfATechnicianFromADay) {
  OperationsFilter f;
  // The technician is bound and not written into the statement: the expected text ends in a
  // placeholder, and the 7 appears nowhere in it. As this condition follows the one of the period,
  // the parameters must be bound in that order, the day first.
  f.operator_id = "7";
  // The text is compared whole, blanks included, so a change to one of its pieces shows here. It
  // holds three rules: the statuses of goods delivered unrepaired count only with an exit date, a
  // missing cost falls back to the product's for goods and to 0 for the rest, and the tilde is
  // taken out of both the small and the capital letter.
  EXPECT_EQ(operations_document_sql(true, f, " AND d.DATA_SAIDA >= CAST(? AS DATE)"),
            "SELECT d.ID AS DOC_ID, 'Ordem de Serviço' AS TIPO, d.DATA_SAIDA AS DATA, COALESCE(c.NOME, 'Diversos') AS "
            "CLIENTE, COALESCE(d.VALOR_TOTAL, 0) AS VALOR_TOTAL, (COALESCE(d.VALOR_TOTAL, 0) - (SELECT "
            "COALESCE(SUM(i.QUANTIDADE * COALESCE(i.CUSTO_UNITARIO, CASE WHEN UPPER(TRIM(p.TIPO))='PRODUTO' THEN "
            "p.PRECO_CUSTO ELSE 0 END, 0)), 0) FROM ORDENS_SERVICO_ITENS i LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO "
            "WHERE i.ID_OS = d.ID )) AS LUCRO, CASE WHEN EXISTS(SELECT 1 FROM ORDENS_SERVICO_ITENS legacy WHERE "
            "legacy.ID_OS=d.ID AND legacy.CUSTO_UNITARIO IS NULL) THEN 1 ELSE 0 END AS LUCRO_ESTIMADO FROM "
            "ORDENS_SERVICO d LEFT JOIN CLIENTES c ON c.ID = d.ID_CLIENTE  WHERE (UPPER(TRIM(d.STATUS)) IN "
            "('FINALIZADA', 'ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), 'ã', 'A'), 'Ã', 'A') IN "
            "('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM REPARO') AND d.DATA_SAIDA IS NOT NULL)) AND d.DATA_SAIDA >= "
            "CAST(? AS DATE) AND d.ID_TECNICO = ?");
  // Sales never take the technician.
  EXPECT_FALSE(operations_document_sql(false, f, "").contains("ID_TECNICO"));
}

TEST(OperationsSummary, NormalisesAndCountsTheRows) {
  // Two rows belong to the same sale, number 9: their values add up to 20, but the sale counts
  // once. One of them has no profit, which makes one estimated record. The receipt has blanks
  // around its kind and its amount as text, 100.004, which is read and rounded to 100.00. Its
  // value is in no revenue, since the revenue it recognises is 0.
  std::vector<json> rows = {
      {{"TIPO", " Recebimento "}, {"DOC_ID", 1}, {"DATA", "2024-01-02"}, {"VALOR_TOTAL", "100.004"}, {"LUCRO", 5},
       {"JUROS_RECEBIDOS", 5}, {"RECEITA_RECONHECIDA", 0}},
      {{"TIPO", "Venda PDV"}, {"DOC_ID", 9}, {"DATA", "2024-01-01"}, {"VALOR_TOTAL", 10}, {"LUCRO", nullptr}},
      {{"TIPO", "Venda PDV"}, {"DOC_ID", 9}, {"DATA", "2024-01-01"}, {"VALOR_TOTAL", 10}, {"LUCRO", 4},
       {"TAXAS_CARTAO", "0.5"}},
  };
  const json r = summarize_operations(rows);
  EXPECT_DOUBLE_EQ(r["recebimentosTotal"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(r["faturamentoTotal"].get<double>(), 20);
  // 5 from the receipt and 4 from the sale. Without the 5 of interest, the gross profit below is
  // 4.
  EXPECT_DOUBLE_EQ(r["lucroTotal"].get<double>(), 9);
  EXPECT_DOUBLE_EQ(r["lucroBrutoTotal"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(r["taxasCartaoTotal"].get<double>(), 0.5);
  EXPECT_EQ(r["numVendasPdv"], 1);
  EXPECT_EQ(r["registrosEstimados"], 1);
  EXPECT_EQ(r["operacoesDetalhadas"][0]["TIPO"], "Recebimento");
  EXPECT_TRUE(r["operacoesDetalhadas"][1]["LUCRO"].is_null());
  // With no rows the summary still has its members, the figures as zeros and the list empty, so a
  // reader needs no special case.
  const json empty = summarize_operations({});
  EXPECT_EQ(empty["operacoesDetalhadas"], json::array());
  EXPECT_EQ(empty["lucroTotal"], 0.0);
}

TEST(ProductProfitability, StatementsAreTheFixedPiecesWithTheirPeriod) {
  auto period = parse_report_period({{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-31"}}, "d.DATA_VENDA");
  ASSERT_TRUE(period);
  // The flag chooses the tables: false reads sales, true reads orders. The sales statement takes
  // the discount off the net value, the orders one has none to take. Both end in the same ordering
  // by document, product and price. It fixes the sequence in which a net value is spread over its
  // items, and with it the item that gets the odd cent.
  EXPECT_EQ(product_items_sql(false, period->clause),
            "SELECT d.ID AS DOC_ID, COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0) AS LIQUIDO, i.ID_PRODUTO, "
            "i.QUANTIDADE, i.PRECO_UNITARIO, COALESCE(p.DESCRICAO,'Item removido') AS DESCRICAO, "
            "COALESCE(i.TIPO_ITEM,p.TIPO) AS TIPO, COALESCE(i.CUSTO_UNITARIO, CASE WHEN UPPER(TRIM(p.TIPO))='PRODUTO' "
            "THEN p.PRECO_CUSTO ELSE 0 END, 0) AS CUSTO FROM VENDAS d JOIN VENDA_ITENS i ON i.ID_VENDA=d.ID LEFT JOIN "
            "ESTOQUE p ON p.ID=i.ID_PRODUTO WHERE d.STATUS='CONCLUIDA'  AND d.DATA_VENDA >= CAST(? AS DATE) AND "
            "d.DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE)) ORDER BY d.ID, i.ID_PRODUTO, i.PRECO_UNITARIO");
  // Without a period the clause is empty, and the orders are chosen by their status alone. The
  // double blank before ORDER BY is where the clause would stand.
  EXPECT_EQ(product_items_sql(true, ""),
            "SELECT d.ID AS DOC_ID, COALESCE(d.VALOR_TOTAL,0) AS LIQUIDO, i.ID_PRODUTO, i.QUANTIDADE, "
            "i.PRECO_UNITARIO, COALESCE(p.DESCRICAO,'Item removido') AS DESCRICAO, COALESCE(i.TIPO_ITEM,p.TIPO) AS "
            "TIPO, COALESCE(i.CUSTO_UNITARIO, CASE WHEN UPPER(TRIM(p.TIPO))='PRODUTO' THEN p.PRECO_CUSTO ELSE 0 END, "
            "0) AS CUSTO FROM ORDENS_SERVICO d JOIN ORDENS_SERVICO_ITENS i ON i.ID_OS=d.ID LEFT JOIN ESTOQUE p ON "
            "p.ID=i.ID_PRODUTO WHERE (UPPER(TRIM(d.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR "
            "(REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), 'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM "
            "REPARO') AND d.DATA_SAIDA IS NOT NULL))  ORDER BY d.ID, i.ID_PRODUTO, i.PRECO_UNITARIO");
}

TEST(RowOrderings, EachOrderingByItsKeys) {
  using Order = bool (*)(const json&, const json&);
  // One ordering with its input rows and the numbers they must come out in. Rows that compare
  // equal have to keep their input order, which is why the sort below is the stable one.
  struct Case {
    const char* name;
    Order order;
    std::vector<json> rows;    // as the report built them
    std::vector<int> expected;  // the "n" of each row after the stable sort
  };
  // Replenishment puts CRITICO first, then ATENCAO, then the rest, and the dearer purchase first
  // within each. The names are matched exactly, so critico in small letters and ATENCAO after a
  // blank fall to the rest, where the costs 1000, 900 and 1 decide. A cost given as the text 5.5
  // is read as a number. In the profit case 99 after a blank is not read and counts as 0, between
  // 5 and -1. A missing quantity comes last.
  const std::vector<Case> cases = {
      {"replenishment",
       replenishment_row_order,
       {{{"n", 0}, {"PRIORIDADE", "OK"}, {"CUSTO_ESTIMADO_COMPRA", 900}},
        {{"n", 1}, {"PRIORIDADE", "ATENCAO"}, {"CUSTO_ESTIMADO_COMPRA", 10}},
        {{"n", 2}, {"PRIORIDADE", "CRITICO"}, {"CUSTO_ESTIMADO_COMPRA", "5.5"}},
        {{"n", 3}, {"PRIORIDADE", "CRITICO"}, {"CUSTO_ESTIMADO_COMPRA", 20}},
        {{"n", 4}, {"PRIORIDADE", "critico"}, {"CUSTO_ESTIMADO_COMPRA", 1000}},
        {{"n", 5}, {"PRIORIDADE", "CRITICO"}, {"CUSTO_ESTIMADO_COMPRA", "5.5"}, {"DESCRICAO", "A"}},
        {{"n", 6}, {"PRIORIDADE", " ATENCAO"}, {"CUSTO_ESTIMADO_COMPRA", 1}}},
       {3, 2, 5, 1, 4, 0, 6}},
      {"profit",
       profit_row_order,
       {{{"n", 0}, {"LUCRO_TOTAL", 5}},
        {{"n", 1}, {"LUCRO_TOTAL", "12.5"}},
        {{"n", 2}, {"LUCRO_TOTAL", " 99"}},
        {{"n", 3}, {"LUCRO_TOTAL", -1}},
        {{"n", 4}, {"LUCRO_TOTAL", 5.0}}},
       {1, 0, 4, 2, 3}},
      {"quantity",
       quantity_row_order,
       {{{"n", 0}, {"QTD_VENDIDA", 1}}, {{"n", 1}}, {{"n", 2}, {"QTD_VENDIDA", 3}}, {{"n", 3}, {"QTD_VENDIDA", 1}}},
       {2, 0, 3, 1}},
      {"newest first",
       newest_first_row_order,
       {{{"n", 0}, {"DATA", "2024-03-01T10:00:00.000"}},
        {{"n", 1}, {"DATA", "2024-03-02"}},
        {{"n", 2}},
        {{"n", 3}, {"DATA", "2024-03-01T10:00:00.000"}},
        {{"n", 4}, {"DATA", "2024-03-01T10:00:00"}}},
       {1, 0, 3, 4, 2}},
      {"oldest first",
       oldest_first_row_order,
       {{{"n", 0}, {"DATA", "2024-03-02"}}, {{"n", 1}, {"DATA", "2024-03-01T09:00:00"}}, {{"n", 2}, {"DATA", "2024-03-01"}}},
       {2, 1, 0}},
  };
  // Each case is copied, as the table is constant and the sort works in place. The results of the
  // two date orderings are those of comparing plain text: 10:00:00.000 is longer and so later than
  // 10:00:00, and a bare day comes before a time on that day. A row without a date goes last in
  // the newest-first order.
  for (auto c : cases) {
    std::stable_sort(c.rows.begin(), c.rows.end(), c.order);
    std::vector<int> got;
    for (const auto& r : c.rows) got.push_back(r["n"].get<int>());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A report whose connection was cut by the server fails with the database's
// text, and the pool hands out a fresh attachment next time, never the dead one.
TEST_F(ReportsDb, AKilledAttachmentFailsTheReportAndIsNotReused) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"get-operacoes-report", {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-01-31"}}},
      {"get-product-report", {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-01-31"}}},
      {"get-ranking-clientes-report", {{"dataInicio", "2024-01-01"}, {"dataFim", "2024-01-31"}}},
      {"get-produtos-sem-saida-report", {{"desdeData", "2024-01-01"}}},
      {"get-detalhes-operacao", {{"id", 1}, {"tipo", "Recebimento"}}}};
  for (const auto& [channel, payload] : calls) {
    // Each channel gets a new pool with a single connection, so the one that is cut is the one the
    // channel will be given.
    auto small = db::build_pool(shared->tdb->config(1));
    ASSERT_TRUE(small);
    int64_t attachment = 0;
    {
      // The inner block gives the connection back to the pool before it is cut. If it were still
      // held, the next call could not be handed the dead connection, and the test would show
      // nothing.
      auto c = db::get_connection(*small);
      ASSERT_TRUE(c);
      attachment = *c->conn().attachment_id();
    }
    // Noted before the two calls, so that the check below can tell that together they opened one
    // new connection and no more.
    const auto opened = small->stats().opened;
    shared->tdb->kill_attachment(attachment);
    auto cut = app::dispatch_channel(*small, channel, payload);
    ASSERT_TRUE(cut.is_error()) << channel << ": " << cut.value.dump();
    // Said in words, never with the engine's text.
    EXPECT_FALSE(cut.error.empty()) << channel;
    EXPECT_EQ(cut.error.find("Firebird"), std::string::npos) << channel << ": " << cut.error;
    auto again = app::dispatch_channel(*small, channel, payload);
    // An answer of the report itself is what counts. The account asked for in the details, number
    // 1, need not exist, and a text that says so also proves that the new connection worked.
    EXPECT_TRUE(again.is_value() || again.error.find("não encontrada") != std::string::npos) << channel << ": " << again.error;
    EXPECT_EQ(small->stats().opened, opened + 1) << channel;
    auto c = db::get_connection(*small);
    ASSERT_TRUE(c);
    EXPECT_NE(*c->conn().attachment_id(), attachment) << channel;
  }
}

// March 2036: every source of the cash movements once, with the amounts the
// report must give worked out here by hand.
TEST_F(ReportsDb, CashMovementsOfAMonthAndTheCashFlow) {
  const db::Param none = std::monostate{};
  // Inside this test these helpers take the place of the fixture's of the same names. The sale
  // takes its discount and status from the caller and has no customer, and the orders are numbered
  // from 760001.
  auto sale = [&](const std::string& when, double total, double discount, const std::string& status) {
    return insert("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (CAST(? AS TIMESTAMP), ?, "
                  "?, ?)",
                  {when, total, discount, status});
  };
  auto pay = [&](int64_t venda, const std::string& metodo, double valor) {
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", {venda, metodo, valor});
  };
  static int64_t next_order = 760000;
  auto order = [&](const std::string& status, db::Param saida, double total) {
    return insert("INSERT INTO ORDENS_SERVICO (ID, STATUS, DATA_SAIDA, VALOR_TOTAL) VALUES (?, ?, CAST(? AS TIMESTAMP), ?)",
                  {++next_order, status, saida, total});
  };
  auto order_pay = [&](int64_t os, const std::string& metodo, double valor, db::Param when) {
    insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, DATA_HORA) VALUES (?, ?, ?, CAST(? AS TIMESTAMP))",
           {os, metodo, valor, when});
  };
  auto cash = [&](const std::string& tipo, double valor, const std::string& when, db::Param metodo) {
    return insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, DATA_HORA) VALUES (?, ?, ?, CAST(? AS TIMESTAMP))",
                  {tipo, valor, metodo, when});
  };

  const int64_t change = sale("2036-03-02 10:00:00", 100, 10, "CONCLUIDA");  // net 90, 100 in cash
  pay(change, "DINHEIRO", 100);
  const int64_t split = sale("2036-03-03 11:00:00", 90, 0, "CONCLUIDA");  // 50 cash + 50 PIX, 10 of change
  // For 90 net the customer gives 50 in cash and 50 by PIX. The change comes off the cash, so the
  // list shows 40 and 50. The method stored in small letters with a blank after it comes out as
  // DINHEIRO.
  pay(split, "dinheiro ", 50);
  pay(split, "PIX", 50);
  // Sold to be paid later: no money came in with this sale, so it is not in the list. The
  // cancelled sale and the payment of the cancelled order that follow are left out too.
  const int64_t credit = sale("2036-03-04 12:00:00", 30, 0, "CONCLUIDA");
  pay(credit, "A_PRAZO", 30);
  pay(sale("2036-03-05 12:00:00", 70, 0, "CANCELADA"), "DINHEIRO", 70);
  order_pay(order("CANCELADA", none, 40), "PIX", 40, std::string("2036-03-06 09:00:00"));
  const int64_t open = order("Aberta", none, 60);
  // The order is still open, but its payment has a date of its own and counts on that day.
  order_pay(open, "PIX", 25, std::string("2036-03-07 09:30:00"));
  const int64_t legacy = order("FINALIZADA", std::string("2036-03-08 16:00:00"), 120);
  // A payment without a date is listed at the moment its order left, and its origin says that the
  // date is estimated.
  order_pay(legacy, "CREDITO", 120, none);
  const int64_t receipt = cash("RECEBIMENTO", 30, "2036-03-09 08:00:00", std::string("DINHEIRO"));
  const int64_t out = cash("SANGRIA", 15, "2036-03-10 18:00:00", std::string("DINHEIRO"));
  // The same moment as the first sale: the sale's step comes first.
  const int64_t in = cash("SUPRIMENTO", 20, "2036-03-02 10:00:00", none);
  const int64_t bill = insert("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, DATA_PAGAMENTO) "
                              "VALUES ('Energia', 80, '2036-03-11', 'PAGO', '2036-03-11 14:00:00')",
                              {});
  // Outside the month on both sides.
  pay(sale("2036-02-28 10:00:00", 11, 0, "CONCLUIDA"), "PIX", 11);
  pay(sale("2036-04-01 00:00:00", 13, 0, "CONCLUIDA"), "PIX", 13);

  json got = ok("get-cash-movements-report", {{"dataInicio", "2036-03-01"}, {"dataFim", "2036-03-31"}});
  // The time is cut to the minute, its first 16 characters. The method stays a JSON value because
  // it can be null, as for the paid bill, and null must not pass for an empty text.
  std::vector<std::tuple<std::string, std::string, std::string, int64_t, json, double>> listed;
  for (const auto& r : got["rows"])
    listed.emplace_back(r["DATA"].get<std::string>().substr(0, 16), r["TIPO"], r["ORIGEM"], r["DOCUMENTO"], r["METODO"],
                        r["VALOR"].get<double>());
  using T = std::tuple<std::string, std::string, std::string, int64_t, json, double>;
  const std::vector<T> expected = {
      {"2036-03-11T14:00", "SAIDA", "Conta paga", bill, nullptr, 80},
      {"2036-03-10T18:00", "SAIDA", "SANGRIA", out, "DINHEIRO", 15},
      {"2036-03-09T08:00", "ENTRADA", "RECEBIMENTO", receipt, "DINHEIRO", 30},
      {"2036-03-08T16:00", "ENTRADA", "OS legada (data estimada)", legacy, "CREDITO", 120},
      {"2036-03-07T09:30", "ENTRADA", "Pagamento OS", open, "PIX", 25},
      {"2036-03-03T11:00", "ENTRADA", "Venda PDV", split, "DINHEIRO", 40},
      {"2036-03-03T11:00", "ENTRADA", "Venda PDV", split, "PIX", 50},
      {"2036-03-02T10:00", "ENTRADA", "Venda PDV", change, "DINHEIRO", 90},
      {"2036-03-02T10:00", "ENTRADA", "SUPRIMENTO", in, nullptr, 20},
  };
  // The two methods of one sale come in the database's group order.
  auto sorted = listed;
  // Only the two rows at positions 5 and 6, the parts of the split sale, are put in order,
  // DINHEIRO before PIX. The others must already be in their places.
  std::stable_sort(sorted.begin() + 5, sorted.begin() + 7,
                   [](const T& a, const T& b) { return std::get<4>(a).dump() < std::get<4>(b).dump(); });
  EXPECT_EQ(sorted, expected);
  // 90 + 40 + 50 + 25 + 120 + 30 + 20 in; 15 + 80 out.
  EXPECT_EQ(got["entradas"], 375.0);
  EXPECT_EQ(got["saidas"], 95.0);
  EXPECT_EQ(got["saldo"], 280.0);

  // Pages of one and of four: the same movements in the same order, each
  // page with the count and the totals of the whole month. Pages of one cut
  // every source at a page's end, the split sale between its two methods.
  for (const int size : {1, 4}) {
    std::vector<T> paged;
    // The offsets run on to 11, past the nine movements. Pages of one therefore end with three
    // empty ones, and pages of four hold 4, 4 and 1.
    for (int offset = 0; offset < 12; offset += size) {
      json page = ok("get-cash-movements-report",
                     {{"dataInicio", "2036-03-01"}, {"dataFim", "2036-03-31"}, {"limit", size}, {"offset", offset}});
      EXPECT_EQ(page["total"], 9) << offset;
      EXPECT_EQ(page["sums"], (json{{"entradas", 375.0}, {"saidas", 95.0}, {"saldo", 280.0}})) << offset;
      EXPECT_EQ(page["entradas"], 375.0);
      EXPECT_EQ(page["rows"].size(), offset < 9 ? std::min<size_t>(size, 9 - offset) : 0u) << offset;
      for (const auto& r : page["rows"])
        paged.emplace_back(r["DATA"].get<std::string>().substr(0, 16), r["TIPO"], r["ORIGEM"], r["DOCUMENTO"],
                           r["METODO"], r["VALOR"].get<double>());
    }
    // Nothing sorts the pages here, so they must themselves give the cash part of the split sale
    // before its PIX part.
    EXPECT_EQ(paged, sorted) << size;
  }
  json past = ok("get-cash-movements-report",
                 {{"dataInicio", "2036-03-01"}, {"dataFim", "2036-03-31"}, {"limit", 4}, {"offset", 20}});
  EXPECT_EQ(past["rows"], json::array());
  EXPECT_EQ(past["total"], 9);
  EXPECT_EQ(past["saldo"], 280.0);
  json empty = ok("get-cash-movements-report", {{"dataInicio", "2040-01-01"}, {"limit", 200}});
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["rows"], json::array());
  EXPECT_EQ(empty["saldo"], 0.0);
  EXPECT_EQ(fails("get-cash-movements-report", {{"dataInicio", "2036-3-1"}, {"limit", 200}}),
            "erro Firebird: error: Data inválida.");

  // Only the end: everything up to that day, February's sale included.
  json until = ok("get-cash-movements-report", {{"dataFim", "2036-03-02"}});
  size_t february = 0, after_end = 0;
  for (const auto& r : until["rows"]) {
    const std::string d = r["DATA"];
    if (d.starts_with("2036-02-28")) ++february;
    if (d >= "2036-03-03") ++after_end;
  }
  EXPECT_EQ(february, 1u);
  EXPECT_EQ(after_end, 0u);
  EXPECT_EQ(fails("get-cash-movements-report", {{"dataInicio", "2036-03-31"}, {"dataFim", "2036-03-01"}}),
            "erro Firebird: error: Período inválido.");
  EXPECT_EQ(fails("get-cash-movements-report", {{"dataInicio", "2036-3-1"}}), "erro Firebird: error: Data inválida.");

  // The cash flow: the same rows, each cut to its day.
  json flow = ok("db-get-cashflow-data", {{"startDate", "2036-03-01"}, {"endDate", "2036-03-31"}});
  ASSERT_EQ(flow.size(), got["rows"].size());
  // Row by row the cash flow must match the report above, in the same order: the first ten
  // characters of the date are the day.
  for (size_t i = 0; i < flow.size(); ++i) {
    EXPECT_EQ(flow[i]["DATA"], got["rows"][i]["DATA"].get<std::string>().substr(0, 10));
    EXPECT_EQ(flow[i]["VALOR"], got["rows"][i]["VALOR"]);
  }
  // The channel knows two pairs of names for its period. An empty startDate gives way to
  // dataInicio. A single blank does not, and then the sale of February is in the list as well,
  // which makes it longer.
  EXPECT_EQ(ok("db-get-cashflow-data", {{"dataInicio", "2036-03-01"}, {"dataFim", "2036-03-31"}}), flow);
  EXPECT_EQ(ok("db-get-cashflow-data", {{"startDate", ""}, {"dataInicio", "2036-03-01"}, {"dataFim", "2036-03-31"}}),
            flow);
  // A blank start is a start of its own (no lower bound), not a fallback.
  json blank = ok("db-get-cashflow-data", {{"startDate", " "}, {"dataInicio", "2036-03-01"}, {"endDate", "2036-03-31"}});
  EXPECT_GT(blank.size(), flow.size());
}

// May 2019 is long closed: its days' figures are kept after the first page,
// and a change to any of its rows, however made, is in the next page's totals,
// which stay those the whole list adds up.
TEST_F(ReportsDb, CashMovementsKeepClosedDaysAndFollowEveryChange) {
  // The test reads and changes the tables of kept totals by itself, so they have to be in place
  // before the first row goes in.
  ASSERT_TRUE(db::ensure_day_totals_schema(pool()));
  db::Connection& admin = admin_connection();
  // A fatal check inside a lambda leaves the lambda alone, so the test goes on after a statement
  // that failed.
  auto exec = [&](const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = admin.exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  auto sale = [&](const std::string& when, double total, const std::string& method, double paid) {
    const int64_t id = insert("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (CAST(? AS "
                              "TIMESTAMP), ?, 0, 'CONCLUIDA')",
                              {when, total});
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", {id, method, paid});
    return id;
  };
  const int64_t cash_sale = sale("2019-05-02 10:00:00", 90, "DINHEIRO", 100);
  const int64_t pix_sale = sale("2019-05-03 11:00:00", 50, "PIX", 50);
  const int64_t moved_sale = sale("2019-05-04 12:00:00", 30, "CREDITO", 30);
  const int64_t order = insert("INSERT INTO ORDENS_SERVICO (ID, STATUS, VALOR_TOTAL) VALUES (770001, 'Aberta', 60)", {});
  insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, DATA_HORA) VALUES (?, 'PIX', 25, "
         "'2019-05-07 09:30:00')",
         {order});
  const int64_t legacy = insert(
      "INSERT INTO ORDENS_SERVICO (ID, STATUS, DATA_SAIDA, VALOR_TOTAL) VALUES (770002, 'FINALIZADA', '2019-05-08 "
      "16:00:00', 120)",
      {});
  insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (?, 'CREDITO', 120)", {legacy});
  const int64_t out = insert(
      "INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, DATA_HORA) VALUES ('SANGRIA', 15, 'DINHEIRO', "
      "'2019-05-10 18:00:00')",
      {});
  // Still unpaid, so it adds nothing to the money out until the last change below pays it, on a
  // day other than the one it was due.
  const int64_t bill = insert("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('Aluguel', "
                              "80, '2019-05-11', 'PENDENTE')",
                              {});

  const json month = {{"dataInicio", "2019-05-01"}, {"dataFim", "2019-05-31"}};
  json first_page = month;
  first_page["limit"] = 2;
  first_page["offset"] = 0;
  // Reads the month twice: whole, as a list with its totals, and as a page of two, whose totals
  // come from the kept days. The whole list is the measure for the page, before and after each
  // change.
  auto same_as_whole = [&](const std::string& what) {
    const json whole = ok("get-cash-movements-report", month);
    const json page = ok("get-cash-movements-report", first_page);
    EXPECT_EQ(page["total"], whole["rows"].size()) << what;
    for (const char* k : {"entradas", "saidas", "saldo"}) EXPECT_EQ(page[k], whole[k]) << what << ": " << k;
    return page;
  };
  const json before = same_as_whole("the first page");
  // 90 + 50 + 30 + 25 + 120 in, 15 out.
  EXPECT_EQ(before["entradas"], 315.0);
  const auto kept = [&] {
    return rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA WHERE RELATORIO = 'CAIXA' AND DIA BETWEEN '2019-05-01' AND "
                "'2019-05-31'")[0]["N"];
  };
  // 31 rows, although only six of the days have a movement.
  EXPECT_EQ(kept(), 31) << "every day of the month, those with nothing too";
  // The page reads the kept rows, not the sales.
  exec("UPDATE TOTAIS_DIA SET F2 = F2 + 1000 WHERE RELATORIO = 'CAIXA' AND DIA = '2019-05-02'");
  // 315 + 1000: a figure altered by hand in the kept rows comes straight through, so the page did
  // not add up the sales again. It is put back right after, or the readings below would be 1000
  // off.
  EXPECT_EQ(ok("get-cash-movements-report", first_page)["entradas"], 1315.0);
  exec("UPDATE TOTAIS_DIA SET F2 = F2 - 1000 WHERE RELATORIO = 'CAIXA' AND DIA = '2019-05-02'");

  // Followed one by one, the money in goes from 315 to 225, 220, 190, 165 and 45. Then the
  // withdrawal of 15 disappears, and the bill puts 80 on the money out. Each step thus alters a
  // total, as follow_changes demands.
  const std::pair<std::string, std::string> changes[] = {
      {"a sale cancelled", "UPDATE VENDAS SET STATUS = 'CANCELADA' WHERE ID = " + std::to_string(cash_sale)},
      {"a payment changed", "UPDATE VENDAS_PAGAMENTOS SET VALOR = 45 WHERE ID_VENDA = " + std::to_string(pix_sale)},
      {"a sale moved out of the month",
       "UPDATE VENDAS SET DATA_VENDA = '2019-06-04 12:00:00' WHERE ID = " + std::to_string(moved_sale)},
      {"an order cancelled, its payment dated apart",
       "UPDATE ORDENS_SERVICO SET STATUS = 'CANCELADA' WHERE ID = " + std::to_string(order)},
      {"a legacy order's exit moved out of the month",
       "UPDATE ORDENS_SERVICO SET DATA_SAIDA = '2019-06-20 10:00:00' WHERE ID = " + std::to_string(legacy)},
      {"a withdrawal deleted", "DELETE FROM CAIXA_MOVIMENTACOES WHERE ID = " + std::to_string(out)},
      {"a bill paid on a past day",
       "UPDATE CONTAS_PAGAR SET STATUS = 'PAGO', DATA_PAGAMENTO = '2019-05-12 09:00:00' WHERE ID = " +
           std::to_string(bill)},
  };
  const json last = follow_changes(changes, before, same_as_whole, "2019-05-01", "2019-05-31");
  // 45 of the PIX sale in, the bill out.
  EXPECT_EQ(last["entradas"], 45.0);
  EXPECT_EQ(last["saidas"], 80.0);

  // Another writer holding the turn: the page still answers from its own
  // snapshot, keeps nothing, and leaves the mark for the next one.
  auto other = test_database().connect();
  auto hold = other->begin(db::TxOptions{.isolation = db::TxOptions::Isolation::Concurrency});
  ASSERT_TRUE(hold);
  // This row stands for the turn to write. It is changed here and not committed, so no other
  // transaction can change it until the rollback below.
  ASSERT_TRUE(hold->exec("UPDATE TOTAIS_DIA_VEZ SET N = N + 1 WHERE ID = 1"));
  sale("2019-05-15 08:00:00", 7, "PIX", 7);
  // 45 + 7. The total must be right even though the page cannot store the day it worked out. The
  // mark that stays behind tells a later reading that the day is still to be done.
  EXPECT_EQ(same_as_whole("a sale added to a past day while another writer holds the turn")["entradas"], 52.0);
  EXPECT_GT(rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA_ALTERADOS WHERE DIA = '2019-05-15'")[0]["N"], 0);
  ASSERT_TRUE(hold->rollback());
  // The figure is the same 52, but now the day can be stored and its mark is gone.
  EXPECT_EQ(same_as_whole("the turn free again")["entradas"], 52.0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA_ALTERADOS WHERE DIA = '2019-05-15'")[0]["N"], 0);
}

// March 2018, long closed, with every source of the operations report: the
// page's figures are the kept days' and stay the whole list's after a change
// to any row they read, by any filter.
TEST_F(ReportsDb, OperationsKeepClosedDaysAndFollowEveryChange) {
  ASSERT_TRUE(db::ensure_day_totals_schema(pool()));
  db::Connection& admin = admin_connection();
  auto exec = [&](const std::string& sql) {
    auto r = admin.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  const int64_t p = product("Dia Fechado Arroz", 10);
  auto item = [&](int64_t venda, db::Param cost) {
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, ?, 2, "
           "50, ?)",
           {venda, p, cost});
  };
  auto pay = [&](int64_t venda, const std::string& metodo, double valor) {
    insert("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", {venda, metodo, valor});
  };
  const db::Param none = std::monostate{};
  // Net 100 each (10 of discount).
  const int64_t cash_sale = sale(none, "2018-03-05 10:00:00", 110);
  item(cash_sale, 20.0);
  pay(cash_sale, "DINHEIRO", 100);
  // Paid 60 by PIX and 40 by credit, exactly the net value, so the shares are 60% and 40%. The
  // exchange further down belongs to this sale, and its figures depend on the sale's payments,
  // item costs and discount.
  const int64_t split_sale = sale(none, "2018-03-06 10:00:00", 110);
  item(split_sale, 30.0);
  pay(split_sale, "PIX", 60);
  pay(split_sale, "CREDITO", 40);
  insert("INSERT INTO FINANCE_TERMS (ID_VENDA, DADOS) VALUES (?, ?)",
         {split_sale, R"({"cardFees": 1.5, "creditCount": 1, "rules": {"credit": 3}})"});
  const int64_t o = order(none, "FINALIZADA", std::string("2018-03-07 10:00:00"), 80);
  insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (?, "
         "?, 1, 80, 30)",
         {o, p});
  // Paid on a day of its own: the payment's method and fee count in the order's day.
  insert("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR, TAXAS_CARTAO, DATA_HORA) VALUES (?, 'PIX', 80, "
         "0.9, '2018-03-02 09:00:00')",
         {o});
  const int64_t cr = insert("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, VALOR_TOTAL, LUCRO_PREVISTO) VALUES (?, 200, 50)",
                            {customer("Dora Dias Fechados")});
  // Half of the account is paid, so it brings 25 of the expected profit of 50.
  insert("INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, ID_CONTA_RECEBER, DATA_HORA, PRINCIPAL_RECEBIDO) "
         "VALUES ('RECEBIMENTO', 100, 'PIX', ?, '2018-03-08 10:00:00', 100)",
         {cr});
  // Written straight into the table with a date of its own, three days after its sale. A change to
  // that sale must therefore be followed on two days, the sale's and the exchange's.
  const int64_t troca = insert("INSERT INTO TROCAS_PDV (ID_VENDA_ORIGEM, VALOR_DEVOLVIDO, STATUS, DATA_HORA) VALUES (?, "
                               "25, 'CONCLUIDA', '2018-03-09 10:00:00')",
                               {split_sale});
  insert("INSERT INTO TROCA_PDV_ITENS (ID_TROCA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM, RETORNAR_ESTOQUE) "
         "VALUES (?, ?, 1, 25, 25, 1)",
         {troca, p});
  // An item without a recorded cost takes the product's current one, which the day follows.
  item(sale(none, "2018-03-12 10:00:00", 110), none);

  const json month = {{"dataInicio", "2018-03-01"}, {"dataFim", "2018-03-31"}};
  // The first page's figures, each the whole list's, for no filter and by method.
  auto pages = [&](const std::string& what) {
    // One entry of figures for each method, so a change that merely moves money between methods
    // shows too: turning a cash payment into PIX leaves the first entry as it was and alters the
    // second.
    json seen = json::array();
    for (const char* method : {"TODOS", "PIX", "CREDITO"}) {
      SCOPED_TRACE(what + ", " + method);
      json whole_ask = month;
      whole_ask["meioPagamento"] = method;
      json page_ask = whole_ask;
      page_ask["limit"] = 2;
      page_ask["offset"] = 0;
      const json whole = ok("get-operacoes-report", whole_ask)["data"];
      const json page = ok("get-operacoes-report", page_ask)["data"];
      EXPECT_EQ(page["total"], whole["operacoesDetalhadas"].size());
      for (const auto& [k, v] : whole.items()) {
        if (k == "operacoesDetalhadas") continue;
        if (v.is_number_integer()) EXPECT_EQ(page[k], v) << k;
        else EXPECT_NEAR(page[k].get<double>(), v.get<double>(), 1e-9) << k;
      }
      seen.push_back(page["sums"]);
    }
    return seen;
  };
  const json before = pages("the first pages");
  // The cash sale, the split sale, the order and the sale without a recorded cost, less the
  // exchange, plus the receipt: 455.
  EXPECT_DOUBLE_EQ(before[0]["faturamentoTotal"].get<double>(), 100 + 100 + 80 + 100 - 25 + 100);
  EXPECT_EQ(before[0]["registrosEstimados"], 1);
  // Each method asked for keeps its own set of days. The end of the variant's text names the
  // method and is empty when all of them are asked for.
  const auto kept = [&](const std::string& variant) {
    return rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA WHERE RELATORIO = 'OPERACOES' AND VARIANTE = '" + variant +
                "' AND DIA BETWEEN '2018-03-01' AND '2018-03-31'")[0]["N"];
  };
  for (const char* variant : {"1|VOR||", "1|VOR||PIX", "1|VOR||CREDITO"})
    EXPECT_EQ(kept(variant), 31) << variant << ": every day of the month, those with nothing too";
  // The page reads the kept rows, not the sales.
  json page_ask = month;
  page_ask["limit"] = 1;
  exec("UPDATE TOTAIS_DIA SET F5 = F5 + 1000 WHERE RELATORIO = 'OPERACOES' AND VARIANTE = '1|VOR||' AND DIA = "
       "'2018-03-05'");
  EXPECT_DOUBLE_EQ(ok("get-operacoes-report", page_ask)["data"]["faturamentoTotal"].get<double>(),
                   before[0]["faturamentoTotal"].get<double>() + 1000);
  exec("UPDATE TOTAIS_DIA SET F5 = F5 - 1000 WHERE RELATORIO = 'OPERACOES' AND VARIANTE = '1|VOR||' AND DIA = "
       "'2018-03-05'");

  const auto id = [](int64_t v) { return std::to_string(v); };
  // The order matters, as the changes add up. The exchanged goods leave the shelf before they come
  // back to it. The product's cost becomes 9 before the items of the split sale lose their own
  // cost of 35 and take the product's, and only then 12. The cancellations stand last, because
  // changes to the items of a cancelled document would show in no figure.
  const std::pair<std::string, std::string> changes[] = {
      {"a sale's item cost", "UPDATE VENDA_ITENS SET CUSTO_UNITARIO = 25 WHERE ID_VENDA = " + id(cash_sale)},
      {"a sale's payment method", "UPDATE VENDAS_PAGAMENTOS SET METODO = 'PIX' WHERE ID_VENDA = " + id(cash_sale)},
      {"a plan's fee",
       "UPDATE FINANCE_TERMS SET DADOS = '{\"cardFees\": 4, \"creditCount\": 1, \"rules\": {\"credit\": 5}}' WHERE "
       "ID_VENDA = " + id(split_sale)},
      {"an order's item cost", "UPDATE ORDENS_SERVICO_ITENS SET CUSTO_UNITARIO = 10 WHERE ID_OS = " + id(o)},
      {"an order's recorded fee, paid on another day",
       "UPDATE ORDENS_SERVICO_PAGAMENTOS SET TAXAS_CARTAO = 2 WHERE ID_OS = " + id(o)},
      {"a receivable's expected profit", "UPDATE CONTAS_RECEBER SET LUCRO_PREVISTO = 80 WHERE ID = " + id(cr)},
      {"a receipt's value", "UPDATE CAIXA_MOVIMENTACOES SET VALOR = 120 WHERE ID_CONTA_RECEBER = " + id(cr)},
      {"the exchange's value", "UPDATE TROCAS_PDV SET VALOR_DEVOLVIDO = 30 WHERE ID = " + id(troca)},
      {"the exchanged goods kept off the shelf",
       "UPDATE TROCA_PDV_ITENS SET RETORNAR_ESTOQUE = 0 WHERE ID_TROCA = " + id(troca)},
      {"the exchanged goods back on the shelf",
       "UPDATE TROCA_PDV_ITENS SET RETORNAR_ESTOQUE = 1 WHERE ID_TROCA = " + id(troca)},
      {"the exchange's sale's cost, on the sale's day and the exchange's",
       "UPDATE VENDA_ITENS SET CUSTO_UNITARIO = 35 WHERE ID_VENDA = " + id(split_sale)},
      {"the exchange's sale's PIX share",
       "UPDATE VENDAS_PAGAMENTOS SET VALOR = 70 WHERE METODO = 'PIX' AND ID_VENDA = " + id(split_sale)},
      {"the exchange's sale's discount",
       "UPDATE VENDAS SET VALOR_DESCONTO = 20 WHERE ID = " + id(split_sale)},
      {"the cost of a product sold without one", "UPDATE ESTOQUE SET PRECO_CUSTO = 9 WHERE ID = " + id(p)},
      {"the exchange's goods, costed at the product's cost where their sale holds none",
       "UPDATE VENDA_ITENS SET CUSTO_UNITARIO = NULL WHERE ID_VENDA = " + id(split_sale)},
      {"the cost of the product brought back", "UPDATE ESTOQUE SET PRECO_CUSTO = 12 WHERE ID = " + id(p)},
      {"an order cancelled", "UPDATE ORDENS_SERVICO SET STATUS = 'CANCELADA' WHERE ID = " + id(o)},
      {"a sale cancelled", "UPDATE VENDAS SET STATUS = 'CANCELADA' WHERE ID = " + id(cash_sale)},
  };
  json last = follow_changes(changes, before, pages, "2018-03-01", "2018-03-31");
  // The product's stock, which every sale changes, leaves the kept days as they are.
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ESTOQUE_ATUAL - 1 WHERE ID = " + id(p));
  // No reading comes between the stock change and this check, so it shows that the change itself
  // left no mark. A new cost in the same table does have to be followed, as the list above shows.
  EXPECT_EQ(marks_between("2018-03-01", "2018-03-31"), 0);
}

// The printable document's pieces, byte for byte.
TEST(ReportDocument, CardsSectionsAndCells) {
  EXPECT_EQ(render_summary_card({{"label", "Entradas"}, {"value", "R$ 1.234,56"}}),
            "<div class=\"card\"><h3>Entradas</h3><p>R$ 1.234,56</p></div>");
  // A label that is not text is left out and not printed, and a missing one is treated the same;
  // the card keeps its shape.
  EXPECT_EQ(render_summary_card({{"label", 5}}), "<div class=\"card\"><h3></h3><p></p></div>");
  EXPECT_EQ(render_summary_card(json::object()) + render_summary_card(json::object()),
            "<div class=\"card\"><h3></h3><p></p></div><div class=\"card\"><h3></h3><p></p></div>");
  EXPECT_EQ(render_report_section({{"title", "Vendas"}, {"headers", {"A", "B"}}, {"rows", json::array({json::array({"x", 1})})}}),
            "<section class=\"report-section\"><h3>Vendas</h3><table><thead><tr><th>A</th><th>B</th></tr></thead>"
            "<tbody><tr><td>x</td><td>1</td></tr></tbody></table></section>");
  // An empty title gives no heading. A header that is not text becomes an empty cell but still
  // counts as a column, so the message for a table without rows spans two.
  EXPECT_EQ(render_report_section({{"title", ""}, {"headers", {"A", 7}}, {"rows", json::array()}}),
            "<section class=\"report-section\"><table><thead><tr><th>A</th><th></th></tr></thead><tbody><tr><td "
            "colspan=\"2\">Nenhuma operação encontrada para os filtros aplicados.</td></tr></tbody></table></section>");
  // The characters with a meaning in HTML are escaped, and accented letters stay as they are.
  // Numbers and true are printed, while null and a list give an empty cell.
  const std::pair<json, std::string> cells[] = {
      {"a<b & \"c\" 'd' é", "<td>a&lt;b &amp; &quot;c&quot; &#39;d&#39; é</td>"},
      {12, "<td>12</td>"},
      {1.5, "<td>1.5</td>"},
      {true, "<td>true</td>"},
      {nullptr, "<td></td>"},
      {json::array({1}), "<td></td>"},
  };
  for (const auto& [v, html] : cells) EXPECT_EQ(render_report_cell(v), html) << v.dump();
  EXPECT_EQ(render_report_row(json::array()), "<tr></tr>");
}

TEST(ReportDocument, TheSnapshotIsCheckedAndTheDocumentEscaped) {
  // Builds a section that is valid in its shape, two headers and two cells in each row, so that
  // the number of rows alone decides whether it is accepted.
  const auto section = [](size_t rows) {
    json r = json::array();
    for (size_t i = 0; i < rows; ++i) r.push_back(json::array({"c", i}));
    return json{{"headers", {"Nome", "N"}}, {"rows", r}};
  };
  // 20000 rows in a section still pass; the first bad snapshot below has one more.
  const json good = {{"title", "Caixa"}, {"summary", json::array()}, {"sections", {section(20000)}}};
  EXPECT_TRUE(render_report_html(good, "").has_value());
  // One fault in each: a row too many, no section, no summary, a row of one cell under two
  // headers, a section without headers, an object with nothing in it, and a list in place of the
  // object.
  const json bad[] = {
      {{"summary", json::array()}, {"sections", {section(20001)}}},
      {{"summary", json::array()}, {"sections", json::array()}},
      {{"sections", {section(1)}}},
      {{"summary", json::array()}, {"sections", {{{"headers", {"A", "B"}}, {"rows", json::array({json::array({"só um"})})}}}}},
      {{"summary", json::array()}, {"sections", {{{"headers", json::array()}, {"rows", json::array()}}}}},
      json::object(),
      json::array(),
  };
  // The text shown on a failure is cut to 200 characters, since the first snapshot alone has 20001
  // rows.
  for (const auto& b : bad) EXPECT_EQ(render_report_html(b, "").error(), kInvalidReportSnapshot) << b.dump().substr(0, 200);
  // Eleven sections, each good by itself, are too many together.
  json eleven = {{"summary", json::array()}, {"sections", json::array()}};
  for (int i = 0; i < 11; ++i) eleven["sections"].push_back(section(1));
  EXPECT_FALSE(render_report_html(eleven, "").has_value());

  // "headers" and "rows" at the top are the one section; the title escaped twice.
  auto doc = render_report_html({{"title", "<script>x</script>"}, {"filters", "Período: 01/03 – 31/03"},
                                 {"summary", {{{"label", "Saldo"}, {"value", "R$ 0,00"}}}},
                                 {"headers", {"A"}}, {"rows", json::array({json::array({"ação"})})}},
                                "");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->starts_with("<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\"><meta "
                               "http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                               "'unsafe-inline'\"><title>&lt;script&gt;x&lt;/script&gt;</title>"));
  // With an empty company name the program's own name is the heading. The moment written after
  // Gerado em changes from run to run, so the test looks for pieces and does not compare the whole
  // document.
  EXPECT_NE(doc->find("<h1>Quintavelor</h1><h2>&lt;script&gt;x&lt;/script&gt;</h2><p>Gerado em "), std::string::npos);
  EXPECT_EQ(doc->find("<script"), std::string::npos);
  EXPECT_NE(doc->find("<p class=\"filters\">Período: 01/03 – 31/03</p><div class=\"summary\"><div class=\"card\">"),
            std::string::npos);
  // The single section takes the document's title as its own. The title is thus written in three
  // places, the head, the heading and this section, and has to be escaped in each.
  EXPECT_NE(doc->find("<section class=\"report-section\"><h3>&lt;script&gt;x&lt;/script&gt;</h3><table>"),
            std::string::npos);
  EXPECT_NE(doc->find("<td>ação</td>"), std::string::npos);
  EXPECT_TRUE(doc->ends_with("<div class=\"print-brand-footer\">Relatório gerado pelo Quintavelor</div></body></html>"));
}

TEST_F(ReportsDb, TheDocumentThroughItsChannel) {
  // Through the channel the company's name comes with the payload, and it is escaped like the
  // report's texts. A report that is no object and a missing one get the same refusal as a bad
  // snapshot.
  json made = ok("export-operations-report-pdf",
                 {{"report", {{"title", "Movimento"}, {"summary", json::array()}, {"headers", {"A"}}, {"rows", json::array({json::array({"1"})})}}},
                  {"company", "Mercado São José & Filhos"}});
  ASSERT_TRUE(made["html"].is_string());
  EXPECT_NE(made["html"].get<std::string>().find("<h1>Mercado São José &amp; Filhos</h1>"), std::string::npos);
  EXPECT_EQ(fails("export-operations-report-pdf", {{"report", "x"}}), kInvalidReportSnapshot);
  EXPECT_EQ(fails("export-operations-report-pdf", json::object()), kInvalidReportSnapshot);
}

}  // namespace
}  // namespace qv::reports

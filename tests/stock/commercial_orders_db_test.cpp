// Quotations, purchase orders, the comparison with a supplier's NF-e and the
// sales orders with their stock reservation, through the channels the
// screens use, on one private database shared by the suite (each test makes
// its own products and documents).
#include <gtest/gtest.h>

#include <thread>

#include "app/router.hpp"
#include "db/base_tables.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "stock/commercial_orders.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/stock_db_fixture.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock {
namespace {

// Calls comparison_items directly, with no database, so the key rules are pinned apart from the
// comparison channel. Each expected tuple is product id, quantity and unit cost, in the order of
// the input array.
TEST(ComparisonItems, ReadTheProductQuantityAndCostKeysOfBothItemForms) {
  struct Case {
    const char* what;
    json items;
    std::vector<std::tuple<int64_t, double, double>> expect;
  };
  // Two kinds of rule are mixed here. A matchedProductId key that is present decides alone, so
  // null skips the item although productId 7 stands beside it. Values behave the same way:
  // custoFinalUnit null gives cost 0 and does not fall back to valorUnit 9, and qtdEstoque 24
  // hides quantidade 2. Missing or null numbers become 0, while an unusable product id drops the
  // whole item.
  const Case cases[] = {
      {"matchedProductId null skips even beside productId",
       json::array({{{"matchedProductId", nullptr}, {"productId", 7}, {"quantidade", 1}}}),
       {}},
      {"productId alone matches", json::array({{{"productId", 7}, {"quantidade", 1}, {"valorUnit", 2}}}), {{7, 1, 2}}},
      {"quantity as Brazilian text", json::array({{{"productId", 15}, {"quantidade", "2,5"}}}), {{15, 2.5, 0}}},
      {"qtdEstoque wins over quantidade, custoFinalUnit null is 0",
       json::array({{{"matchedProductId", 3}, {"qtdEstoque", 24}, {"quantidade", 2}, {"custoFinalUnit", nullptr},
                     {"valorUnit", 9}}}),
       {{3, 24, 0}}},
      {"a negative integer passes", json::array({{{"productId", -4}, {"quantidade", 1}}}), {{-4, 1, 0}}},
      {"fractions, texts and huge unsigned ids are skipped",
       json::array({{{"productId", 1.5}}, {{"productId", "8"}}, {{"productId", 18446744073709551615ULL}}}),
       {}},
      {"texts and an empty array yield nothing", json::array({"a", "b"}), {}},
      {"no array", json{{"productId", 1}}, {}},
  };
  // The tuples are compared with exact double equality, which works because every expected number
  // (2.5, 24, 1, 2, 0) has an exact binary form. A new case with a value such as 0.1 should keep
  // that in mind.
  for (const auto& c : cases) {
    std::vector<std::tuple<int64_t, double, double>> got;
    for (const auto& i : comparison_items(c.items)) got.emplace_back(i.product_id, i.quantity, i.unit_cost);
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

// The database and its tables live for the whole suite while a fixture object lives for one test.
// Rows left by earlier tests are therefore still there: tests look up their own ids or compare
// counts before and after, and do not expect empty tables.
class CommercialOrdersDb : public test_db::StockDbSuite<CommercialOrdersDb> {
 protected:
  static void SetUpTestSuite() {
    open_database(4);
    // A fatal assertion inside open_database only returns from that function, so the failure has
    // to be looked for here. Without this return the next line would dereference pool_ after a
    // failed opening.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_commercial_orders_schema(*pool_));
  }
  static void TearDownTestSuite() { close_database(); }

  // The table name is joined into the text because SQL cannot bind an identifier as a parameter,
  // so pass only literal names. The count covers the whole table, rows of other tests included,
  // and is useful only as a before and after pair within one test.
  int64_t count(const std::string& table) {
    return rows("SELECT COUNT(*) AS N FROM " + table).at(0).at("N").get<int64_t>();
  }
  // Inserts through the admin connection and not through a channel, so the starting stock leaves
  // no movement row behind. That is why tests can expect movements() to be empty, or to hold
  // exactly the rows their orders made.
  int64_t product(double stock, double cost) {
    // Static, because gtest builds a new fixture object for each test. A plain member would
    // restart at 1 and repeat descriptions and barcodes on the shared database. The first product
    // is "Produto 1" with barcode "78911".
    static int n = 0;
    auto r = tdb_->admin().query(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO) VALUES (?, ?, 'Produto', ?, "
        "?) RETURNING ID",
        std::vector<db::Param>{"Produto " + std::to_string(++n), "7891" + std::to_string(n), stock, cost});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A failed insert records a test failure and yields 0, so the caller goes on with an id that
    // belongs to no product it made.
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // The product must exist: at(0) throws on an empty result, which ends the test with an exception
  // and not with a mismatch.
  double stock_of(int64_t id) {
    return rows("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {id}).at(0).at("ESTOQUE_ATUAL").get<double>();
  }
  // Ordered by ID so that tests can index the rows in the order they were written: m[0] is the
  // reservation and m[1] what followed it.
  std::vector<json> movements(int64_t product) {
    return rows(
        "SELECT TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, "
        "VALOR_TOTAL, ID_USUARIO, ORIGEM_TIPO, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? ORDER BY ID",
        {product});
  }
  json order_row(int64_t id) { return rows("SELECT * FROM PEDIDOS_VENDA WHERE ID = ?", {id}).at(0); }
};

// ---- quotations -----------------------------------------------------------------

TEST_F(CommercialOrdersDb, QuotationSaveStoresLinesByThePayloadRules) {
  // One payload holds the odd values of each field. The first line has a text id, zero quantity,
  // blank supplier, negative price and a text for the winner flag, the second has valid or
  // comma-decimal values, and the third is not an object at all.
  json r = ok("quotes-save", {{"titulo", "  Reposição  "},
                              {"observacao", "   "},
                              {"itens",
                               json::array({{{"productId", "5"},
                                             {"descricao", "  Caneta "},
                                             {"quantidade", 0},
                                             {"fornecedorNome", "   "},
                                             {"precoCotado", -3},
                                             {"prazoDias", -2},
                                             {"vencedor", "true"}},
                                            {{"productId", 9}, {"quantidade", "2,5"}, {"precoCotado", "1,25"},
                                             {"fornecedorId", 4}, {"fornecedorNome", " Papelaria "},
                                             {"prazoDias", 3.5}, {"vencedor", true}},
                                            "não é objeto"})}});
  ASSERT_EQ(r["success"], true);
  const int64_t id = r["id"].get<int64_t>();
  json head = rows("SELECT * FROM COTACOES_COMPRA WHERE ID = ?", {id}).at(0);
  EXPECT_EQ(head["TITULO"], "Reposição");
  EXPECT_EQ(head["STATUS"], "ABERTA");
  EXPECT_TRUE(head["OBSERVACAO"].is_null());
  auto lines = rows("SELECT * FROM COTACAO_COMPRA_ITENS WHERE ID_COTACAO = ? ORDER BY ID", {id});
  // The bare text in the array still becomes a line, so the number of stored lines equals the
  // number of array elements.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0]["ID_PRODUTO"].is_null());  // a text is no identifier
  EXPECT_EQ(lines[0]["DESCRICAO"], "Caneta");
  // A quantity of 0 is raised to the minimum 0.001 and not refused, so no stored line has a zero
  // quantity.
  EXPECT_DOUBLE_EQ(lines[0]["QUANTIDADE"].get<double>(), 0.001);
  EXPECT_TRUE(lines[0]["FORNECEDOR_NOME"].is_null());
  // The price -3 is raised to 0, but the delivery days just below keep their -2: the lower limit
  // applies to quantity and price, not to the days.
  EXPECT_DOUBLE_EQ(lines[0]["PRECO_COTADO"].get<double>(), 0);
  EXPECT_EQ(lines[0]["PRAZO_DIAS"], -2);
  // Only a JSON boolean true marks a winner here. The text "true" counts as false, which matters
  // later because winners decide what a conversion takes.
  EXPECT_EQ(lines[0]["VENCEDOR"], 0);
  EXPECT_EQ(lines[1]["ID_PRODUTO"], 9);
  EXPECT_DOUBLE_EQ(lines[1]["QUANTIDADE"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(lines[1]["PRECO_COTADO"].get<double>(), 1.25);
  EXPECT_EQ(lines[1]["FORNECEDOR_NOME"], "Papelaria");
  EXPECT_EQ(lines[1]["ID_FORNECEDOR"], 4);
  // 3.5 is not a whole number, so the days fall to 0; they are not cut to 3 or rounded to 4.
  EXPECT_EQ(lines[1]["PRAZO_DIAS"], 0);
  EXPECT_EQ(lines[1]["VENCEDOR"], 1);
  EXPECT_EQ(lines[2]["DESCRICAO"], "Item");

  // The list carries each quotation's lines, newest first.
  json list = ok("quotes-list", nullptr);
  ASSERT_TRUE(list.is_array());
  // Position 0 is this quotation only because gtest runs the suite's tests one after another and
  // nothing is saved between the save and the list.
  EXPECT_EQ(list.at(0)["ID"], id);
  EXPECT_EQ(list.at(0)["ITENS"].size(), 3u);
  EXPECT_EQ(list.at(0)["ITENS"][1]["FORNECEDOR_NOME"], "Papelaria");
}

TEST_F(CommercialOrdersDb, QuotationRefusalsAndTheEmptyConversionWriteNothing) {
  const int64_t quotes = count("COTACOES_COMPRA");
  EXPECT_EQ(fails("quotes-save", {{"titulo", "   "}, {"itens", json::array({{{"descricao", "x"}}})}}),
            "Informe o título da cotação.");
  // A payload that is no object is read as one without a title, so it gets the same message as a
  // blank title.
  EXPECT_EQ(fails("quotes-save", 5), "Informe o título da cotação.");
  EXPECT_EQ(count("COTACOES_COMPRA"), quotes);

  // A quotation without lines is accepted; its conversion is refused.
  json r = ok("quotes-save", {{"titulo", "Vazia"}});
  const int64_t id = r["id"].get<int64_t>();
  EXPECT_EQ(rows("SELECT ID FROM COTACAO_COMPRA_ITENS WHERE ID_COTACAO = ?", {id}).size(), 0u);
  const int64_t orders = count("PEDIDOS_COMPRA");
  // The id is valid here, so the call gets past the id check and is refused only once the
  // quotation's lines are known. That is why this message carries the database error prefix and
  // the id refusals below do not.
  EXPECT_EQ(fails("quotes-convert-po", {{"id", id}}), "erro Firebird: error: Cotação sem itens para converter.");
  EXPECT_EQ(count("PEDIDOS_COMPRA"), orders);
  // The status must still be ABERTA: a refused conversion may not leave the quotation marked as
  // converted.
  EXPECT_EQ(rows("SELECT STATUS FROM COTACOES_COMPRA WHERE ID = ?", {id}).at(0)["STATUS"], "ABERTA");

  // 4294967296 is 2 to the 32nd power, so adding id gives a number whose low 32 bits are exactly
  // id. Cutting it to 32 bits would convert the real quotation. The bare number is refused too:
  // this channel wants an object with a numeric id, unlike sales-orders-get, which takes both
  // forms.
  for (const json& bad : {json{{"id", 0}}, json{{"id", std::to_string(id)}}, json{{"id", 4294967296LL + id}},
                          json::object(), json(id)})
    EXPECT_EQ(fails("quotes-convert-po", bad), "ID de cotação inválido.") << bad.dump();
  EXPECT_EQ(count("PEDIDOS_COMPRA"), orders);
}

// Checks three choices of the conversion together: which lines are taken (the winners, or all if
// there is none), their order (cheapest first) and the header's supplier (that of the cheapest
// line taken).
TEST_F(CommercialOrdersDb, ConversionTakesTheWinnersUnderTheCheapestLinesSupplier) {
  auto line = [](int64_t product, const char* supplier_name, int64_t supplier, double qty, double price, bool winner) {
    return json{{"productId", product}, {"descricao", "P" + std::to_string(product)},
                {"quantidade", qty},    {"fornecedorId", supplier},
                {"fornecedorNome", supplier_name}, {"precoCotado", price},
                {"vencedor", winner}};
  };
  // supplier_id is json and not an integer so that a case can expect null, as the last one does
  // for supplier id 0.
  struct Case {
    const char* what;
    json lines;
    json supplier_id;
    std::string supplier_name;
    std::vector<std::pair<int64_t, double>> order_lines;  // product, unit cost, in the order's order
    double total;
  };
  // The totals follow from quantity times price. First case: 2 x 3.5 + 1 x 2.25 + 4 x 10 = 49.25.
  // Second: 1 x 5 + 2 x 4 = 13. Third: 3 x 1.2 + 3 x 1.1 = 6.9; Gama's line at 0.5 is the cheapest
  // of all but did not win, so it sets neither the supplier nor the total. Two winning lines of
  // one product stay two order lines and are not merged.
  const Case cases[] = {
      {"every line a winner",
       json::array({line(1, "Alfa", 11, 2, 3.5, true), line(2, "Beta", 12, 1, 2.25, true),
                    line(3, "Alfa", 11, 4, 10, true)}),
       12,
       "Beta",
       {{2, 2.25}, {1, 3.5}, {3, 10}},
       49.25},
      {"no winner takes every line",
       json::array({line(1, "Alfa", 11, 1, 5, false), line(2, "Beta", 12, 2, 4, false)}),
       12,
       "Beta",
       {{2, 4}, {1, 5}},
       13},
      {"two winning lines of one product from two suppliers",
       json::array({line(7, "Alfa", 11, 3, 1.2, true), line(7, "Beta", 12, 3, 1.1, true),
                    line(8, "Gama", 13, 1, 0.5, false)}),
       12,
       "Beta",
       {{7, 1.1}, {7, 1.2}},
       6.9},
      {"a supplier name of spaces", json::array({line(4, "  ", 0, 1, 1, true)}), nullptr, "Fornecedor da Cotação",
       {{4, 1}}, 1},
  };
  for (const auto& c : cases) {
    json saved = ok("quotes-save", {{"titulo", c.what}, {"itens", c.lines}});
    const int64_t quote = saved["id"].get<int64_t>();
    json r = ok("quotes-convert-po", {{"id", quote}});
    ASSERT_EQ(r["success"], true) << c.what;
    // Compared with a margin because sums such as 3.6 + 3.3 need not equal the literal 6.9 to the
    // last bit.
    EXPECT_NEAR(r["valorTotal"].get<double>(), c.total, 1e-9) << c.what;
    const int64_t order = r["pedidoCompraId"].get<int64_t>();
    json head = rows("SELECT * FROM PEDIDOS_COMPRA WHERE ID = ?", {order}).at(0);
    EXPECT_EQ(head["ID_FORNECEDOR"], c.supplier_id) << c.what;
    EXPECT_EQ(head["FORNECEDOR_NOME"], c.supplier_name) << c.what;
    EXPECT_EQ(head["ID_COTACAO"], quote);
    EXPECT_EQ(head["STATUS"], "ABERTO");
    EXPECT_TRUE(head["PREVISAO_ENTREGA"].is_null());
    EXPECT_EQ(head["OBSERVACAO"], "Gerado a partir da Cotação #" + std::to_string(quote));
    EXPECT_NEAR(head["VALOR_TOTAL"].get<double>(), c.total, 1e-9);
    // Line ids grow in insertion order, so sorting by ID shows the order in which the conversion
    // wrote them, which is what order_lines expects.
    auto items = rows("SELECT * FROM PEDIDO_COMPRA_ITENS WHERE ID_PEDIDO = ? ORDER BY ID", {order});
    std::vector<std::pair<int64_t, double>> got;
    for (const auto& i : items) {
      got.emplace_back(i["ID_PRODUTO"].get<int64_t>(), i["CUSTO_UNITARIO"].get<double>());
      // Each line total is recomputed from the stored quantity and cost and rounded to whole
      // cents, so the line's own columns must agree with each other.
      EXPECT_NEAR(i["TOTAL_ITEM"].get<double>(),
                  std::round(i["QUANTIDADE"].get<double>() * i["CUSTO_UNITARIO"].get<double>() * 100) / 100, 1e-9);
    }
    EXPECT_EQ(got, c.order_lines) << c.what;
    // Read only after the order was checked: a conversion that succeeds has to leave both the
    // order and the changed status.
    EXPECT_EQ(rows("SELECT STATUS FROM COTACOES_COMPRA WHERE ID = ?", {quote}).at(0)["STATUS"], "CONVERTIDA");
  }
}

// Being converted already does not block a second conversion. Both calls succeed and each makes a
// complete order of its own; what must not happen is that one of them fails because the other
// touches the same quotation.
TEST_F(CommercialOrdersDb, TwoConversionsAtOnceBothFinish) {
  json saved = ok("quotes-save", {{"titulo", "Duas ao mesmo tempo"},
                                  {"itens", json::array({{{"descricao", "A"}, {"quantidade", 1}, {"precoCotado", 2}}})}});
  const int64_t quote = saved["id"].get<int64_t>();
  // Each thread writes only its own outcome, and both are read only after the joins, so they need
  // no lock. The assertions stay on the main thread, where a fatal one can end the test.
  DispatchOutcome a, b;
  std::thread t1([&] { a = app::dispatch_channel(pool(), "quotes-convert-po", {{"id", quote}}); });
  std::thread t2([&] { b = app::dispatch_channel(pool(), "quotes-convert-po", {{"id", quote}}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.is_value()) << a.error;
  ASSERT_TRUE(b.is_value()) << b.error;
  EXPECT_NE(a.value["pedidoCompraId"], b.value["pedidoCompraId"]);
  EXPECT_EQ(rows("SELECT ID FROM PEDIDOS_COMPRA WHERE ID_COTACAO = ?", {quote}).size(), 2u);
  // One line for each of the two orders: neither conversion lost its line or wrote it twice.
  EXPECT_EQ(rows("SELECT ID FROM PEDIDO_COMPRA_ITENS WHERE ID_PEDIDO IN (?, ?)",
                 {a.value["pedidoCompraId"].get<int64_t>(), b.value["pedidoCompraId"].get<int64_t>()})
                .size(),
            2u);
}

// ---- purchase orders ---------------------------------------------------------------

TEST_F(CommercialOrdersDb, PurchaseOrderSaveStoresDatesNamesAndTotals) {
  // The cost "10,5" is read with a decimal comma, so the total is 2 x 10.5 = 21. The spaces around
  // the supplier name and the date are there to be trimmed.
  json r = ok("purchase-orders-save", {{"fornecedorId", 3},
                                       {"fornecedorNome", " Atacado "},
                                       {"previsaoEntrega", " 2025-03-01 "},
                                       {"itens", json::array({{{"productId", 2}, {"quantidade", 2}, {"custoUnitario", "10,5"}}})}});
  EXPECT_EQ(r["success"], true);
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), 21);
  const int64_t id = r["id"].get<int64_t>();
  json head = rows("SELECT * FROM PEDIDOS_COMPRA WHERE ID = ?", {id}).at(0);
  // A date without a time is stored at noon of that day, not at midnight.
  EXPECT_EQ(head["PREVISAO_ENTREGA"], "2025-03-01T12:00:00.000");
  EXPECT_EQ(head["FORNECEDOR_NOME"], "Atacado");
  EXPECT_EQ(head["ID_FORNECEDOR"], 3);
  EXPECT_TRUE(head["ID_COTACAO"].is_null());
  json item = rows("SELECT * FROM PEDIDO_COMPRA_ITENS WHERE ID_PEDIDO = ?", {id}).at(0);
  EXPECT_DOUBLE_EQ(item["TOTAL_ITEM"].get<double>(), 21);
  EXPECT_EQ(item["DESCRICAO"], "Item");

  // An 8-byte date is no date; the header keeps the sent values, the lines the raised ones.
  r = ok("purchase-orders-save",
         {{"previsaoEntrega", "1/3/2025"},
          {"fornecedorNome", ""},
          {"itens", json::array({{{"quantidade", 0}, {"custoUnitario", 4}}, {{"quantidade", 1}, {"custoUnitario", -2}}})}});
  // The header total uses the values as sent: 0 x 4 + 1 x -2 = -2. The line checks below see the
  // raised values instead, so here the header does not equal the sum of its lines.
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), -2);
  head = rows("SELECT * FROM PEDIDOS_COMPRA WHERE ID = ?", {r["id"].get<int64_t>()}).at(0);
  EXPECT_TRUE(head["PREVISAO_ENTREGA"].is_null());
  // An empty supplier name that was sent is kept as empty. The default "Fornecedor", checked
  // further down, is used only if the key is absent.
  EXPECT_EQ(head["FORNECEDOR_NOME"], "");
  auto items = rows("SELECT QUANTIDADE, CUSTO_UNITARIO, TOTAL_ITEM FROM PEDIDO_COMPRA_ITENS WHERE ID_PEDIDO = ? ORDER "
                    "BY ID",
                    {r["id"].get<int64_t>()});
  EXPECT_DOUBLE_EQ(items.at(0)["QUANTIDADE"].get<double>(), 0.001);
  // The raised quantity gives 0.001 x 4 = 0.004, which rounds to 0 in whole cents.
  EXPECT_DOUBLE_EQ(items.at(0)["TOTAL_ITEM"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(items.at(1)["CUSTO_UNITARIO"].get<double>(), 0);

  // An empty object still counts as an item, so this order passes the check for at least one line
  // that refuses an empty array below.
  r = ok("purchase-orders-save", {{"itens", json::array({json::object()})}});
  EXPECT_EQ(rows("SELECT FORNECEDOR_NOME FROM PEDIDOS_COMPRA WHERE ID = ?", {r["id"].get<int64_t>()}).at(0)["FORNECEDOR_NOME"],
            "Fornecedor");
  EXPECT_EQ(ok("purchase-orders-list", nullptr).at(0)["ID"], r["id"]);

  const int64_t orders = count("PEDIDOS_COMPRA");
  for (const json& bad : {json::object(), json{{"itens", json::array()}}, json{{"itens", "x"}}, json(3)})
    EXPECT_EQ(fails("purchase-orders-save", bad), "Informe ao menos um item no pedido de compra.") << bad.dump();
  // A 10-byte text that is no date: the database refuses it and nothing stays.
  EXPECT_NE(fails("purchase-orders-save", {{"previsaoEntrega", "2025-13-45"}, {"itens", json::array({{{"quantidade", 1}}})}}),
            "");
  EXPECT_EQ(count("PEDIDOS_COMPRA"), orders);
}

TEST_F(CommercialOrdersDb, ComparisonAppliesTheTolerancesAndCountsMissingItems) {
  // Five lines with the same quantity 10 and cost 5, so any difference in the result comes from
  // the invoice side alone, plus one line without a product.
  json r = ok("purchase-orders-save",
              {{"itens", json::array({{{"productId", 1}, {"quantidade", 10}, {"custoUnitario", 5}},
                                      {{"productId", 2}, {"quantidade", 10}, {"custoUnitario", 5}},
                                      {{"productId", 3}, {"quantidade", 10}, {"custoUnitario", 5}},
                                      {{"productId", 4}, {"quantidade", 10}, {"custoUnitario", 5}},
                                      {{"productId", 5}, {"quantidade", 10}, {"custoUnitario", 5}},
                                      {{"descricao", "Sem produto"}, {"quantidade", 1}, {"custoUnitario", 1}}})}});
  const int64_t order = r["id"].get<int64_t>();
  // Products 1 and 2 probe the quantity tolerance, 3 and 4 the cost tolerance. Product 5 is left
  // out on purpose, and 77 is in no order line.
  json xml = json::array({{{"matchedProductId", 1}, {"qtdEstoque", 10.0008}, {"custoFinalUnit", 5}},
                          {{"productId", 2}, {"quantidade", 10.002}, {"valorUnit", 5}},
                          {{"productId", 3}, {"quantidade", 10}, {"valorUnit", 5.01}},
                          {{"productId", 4}, {"quantidade", 10}, {"valorUnit", 5.02}},
                          {{"productId", 0}, {"quantidade", 1}, {"valorUnit", 1}},
                          {{"productId", 1}, {"quantidade", 99}},  // a later record of the same product is never used
                          {{"productId", 77}, {"quantidade", 1}}});
  json c = ok("purchase-orders-compare", {{"pedidoCompraId", order}, {"itensXml", xml}});
  EXPECT_EQ(c["success"], true);
  EXPECT_EQ(c["pedidoCompraId"], order);
  std::map<int64_t, json> by_product;
  for (const auto& row : c["comparativo"]) by_product[row["idProduto"].get<int64_t>()] = row;
  // Products 1 to 5 and key 0. Product 77 came with the invoice but was not ordered, and it gets
  // no row: the comparison goes through the order's lines.
  ASSERT_EQ(by_product.size(), 6u);
  // A difference of 0.0008 passes and is reported as 0.001, rounded to three decimals. Product 2
  // differs by 0.002 and diverges, so the quantity limit lies between the two.
  EXPECT_EQ(by_product[1]["status"], "OK");
  EXPECT_DOUBLE_EQ(by_product[1]["diffQtd"].get<double>(), 0.001);
  EXPECT_EQ(by_product[2]["status"], "DIVERGENTE");
  // A cost difference of one cent is still accepted, while the two cents of product 4 are not. In
  // doubles 5.01 - 5 is not exactly 0.01, so the limit has to hold against such noise.
  EXPECT_EQ(by_product[3]["status"], "OK");
  EXPECT_DOUBLE_EQ(by_product[3]["diffCusto"].get<double>(), 0.01);
  EXPECT_EQ(by_product[4]["status"], "DIVERGENTE");
  // Nothing was received, so quantity and cost read 0 and the difference is 0 - 10 = -10.
  EXPECT_EQ(by_product[5]["status"], "FALTANTE");
  EXPECT_DOUBLE_EQ(by_product[5]["qtdRecebida"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(by_product[5]["custoXml"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(by_product[5]["diffQtd"].get<double>(), -10);
  EXPECT_EQ(by_product[0]["status"], "OK");  // the line without product meets product key 0
  EXPECT_EQ(by_product[0]["descricao"], "Sem produto");
  // Products 2 and 4 diverge and product 5 is missing; a missing item counts as a divergence as
  // well.
  EXPECT_EQ(c["divergencias"], 3);

  // An id in the valid range that no order has gives an empty comparison with success, not an
  // error. Only an id that cannot be read is refused, as the loop below checks.
  json none = ok("purchase-orders-compare", {{"pedidoCompraId", 2147483000}, {"itensXml", xml}});
  EXPECT_EQ(none["divergencias"], 0);
  EXPECT_EQ(none["comparativo"], json::array());
  for (const json& bad : {json{{"pedidoCompraId", 0}}, json::object(), json{{"pedidoCompraId", "5"}},
                          json{{"pedidoCompraId", 4294967296LL + order}}})
    EXPECT_EQ(fails("purchase-orders-compare", bad), "Informe o ID do pedido de compra.") << bad.dump();
}

// ---- sales orders --------------------------------------------------------------------

TEST_F(CommercialOrdersDb, ReservationLowersStockWithOneMovementPerLine) {
  // Stock 10 and cost 4.5, with a sale price of 6 in the order, so the checks can tell which of
  // the two amounts lands in the movement.
  const int64_t p = product(10, 4.5);
  json r = ok("sales-orders-save",
              {{"reservarEstoque", true},
               {"clienteId", 3},
               {"user", {{"id", 7}}},
               {"itens", json::array({{{"productId", p}, {"quantidade", 3}, {"precoUnitario", 6}, {"descricao", "Caneta"}}})}});
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["estoqueReservado"], true);
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), 18);
  const int64_t id = r["id"].get<int64_t>();
  EXPECT_DOUBLE_EQ(stock_of(p), 7);
  auto m = movements(p);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["TIPO_MOVIMENTO"], "RESERVA_PEDIDO");
  // The movement's quantity is negative for stock going out, so balance before plus quantity gives
  // balance after: 10 - 3 = 7.
  EXPECT_DOUBLE_EQ(m[0]["QUANTIDADE"].get<double>(), -3);
  EXPECT_DOUBLE_EQ(m[0]["SALDO_ANTERIOR"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(m[0]["SALDO_POSTERIOR"].get<double>(), 7);
  EXPECT_DOUBLE_EQ(m[0]["CUSTO_UNITARIO"].get<double>(), 4.5);
  // Valued at the product's cost, 3 x 4.5 = 13.5, and without a sign. The order itself is worth 3
  // x 6 = 18.
  EXPECT_DOUBLE_EQ(m[0]["VALOR_TOTAL"].get<double>(), 13.5);
  EXPECT_EQ(m[0]["ID_DOCUMENTO"], id);
  EXPECT_EQ(m[0]["ID_USUARIO"], 7);
  EXPECT_EQ(m[0]["ORIGEM_TIPO"], "PEDIDO_VENDA");
  EXPECT_EQ(m[0]["OBSERVACAO"], "Reserva do Pedido de Venda #" + std::to_string(id));
  json head = order_row(id);
  EXPECT_EQ(head["RESERVAR_ESTOQUE"], 1);
  // RESERVAR_ESTOQUE records what was asked for, ESTOQUE_MOVIDO whether the order holds stock at
  // the moment. The second goes back to 0 when the reservation is returned.
  EXPECT_EQ(head["ESTOQUE_MOVIDO"], 1);
  // A customer id without a name gives the default name; it is not looked up from the id.
  EXPECT_EQ(head["CLIENTE_NOME"], "Consumidor");
  EXPECT_EQ(head["STATUS"], "ABERTO");

  // Below zero is allowed; lines of one product each read what the previous left.
  const int64_t low = product(2, 1);
  ok("sales-orders-save", {{"reservarEstoque", true}, {"itens", json::array({{{"productId", low}, {"quantidade", 5}}})}});
  // 2 - 5 = -3: the reservation does not stop at the available stock.
  EXPECT_DOUBLE_EQ(stock_of(low), -3);
  const int64_t twice = product(10, 1);
  ok("sales-orders-save", {{"reservarEstoque", true},
                           {"itens", json::array({{{"productId", twice}, {"quantidade", 1}},
                                                  {{"productId", twice}, {"quantidade", 2}}})}});
  m = movements(twice);
  ASSERT_EQ(m.size(), 2u);
  // The first line takes 10 to 9 and the second starts from that 9 and ends at 7. Had both read
  // the opening stock, the second would start at 10 and the first line's unit would be lost.
  EXPECT_DOUBLE_EQ(m[0]["SALDO_POSTERIOR"].get<double>(), 9);
  EXPECT_DOUBLE_EQ(m[1]["SALDO_ANTERIOR"].get<double>(), 9);
  EXPECT_DOUBLE_EQ(m[1]["SALDO_POSTERIOR"].get<double>(), 7);
  EXPECT_DOUBLE_EQ(stock_of(twice), 7);
}

TEST_F(CommercialOrdersDb, OrderSaveTotalsNamesAndLinesWithoutStock) {
  const int64_t movements_before = count("MOVIMENTACOES_ESTOQUE");
  // Asks for a reservation with two lines that cannot move stock: one has no product, the other
  // names a product id that does not exist. The order is saved all the same.
  json r = ok("sales-orders-save", {{"reservarEstoque", true},
                                    {"clienteNome", ""},
                                    {"desconto", 50},
                                    {"itens", json::array({{{"descricao", "Serviço avulso"}, {"quantidade", 2}, {"precoUnitario", 10}},
                                                           {{"productId", 2147483000}, {"quantidade", 0}}})}});
  // The answer follows the request and not the movements: it is true here although the next checks
  // find no movement written.
  EXPECT_EQ(r["estoqueReservado"], true);
  // The subtotal is 20 and the discount 50, so the total stops at 0 and does not become -30. The
  // header still keeps the full discount of 50.
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), 0);
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE"), movements_before);
  json head = order_row(r["id"].get<int64_t>());
  EXPECT_EQ(head["CLIENTE_NOME"], "");
  EXPECT_DOUBLE_EQ(head["SUBTOTAL"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(head["DESCONTO"].get<double>(), 50);
  auto lines = rows("SELECT * FROM PEDIDO_VENDA_ITENS WHERE ID_PEDIDO = ? ORDER BY ID", {r["id"].get<int64_t>()});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["ID_PRODUTO"].is_null());
  EXPECT_DOUBLE_EQ(lines[0]["TOTAL_ITEM"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(lines[1]["QUANTIDADE"].get<double>(), 0.001);

  const int64_t p = product(5, 1);
  // A negative discount becomes 0, otherwise it would raise the total. The reservation key is
  // missing, which means no reservation, so stock stays at 5.
  r = ok("sales-orders-save", {{"desconto", -4}, {"itens", json::array({{{"productId", p}, {"quantidade", 1}, {"precoUnitario", 3}}})}});
  EXPECT_EQ(r["estoqueReservado"], false);
  head = order_row(r["id"].get<int64_t>());
  EXPECT_EQ(head["RESERVAR_ESTOQUE"], 0);
  EXPECT_EQ(head["ESTOQUE_MOVIDO"], 0);
  EXPECT_DOUBLE_EQ(head["DESCONTO"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(stock_of(p), 5);
  EXPECT_TRUE(movements(p).empty());

  const int64_t orders = count("PEDIDOS_VENDA");
  for (const json& bad : {json::object(), json{{"itens", json::array()}}, json{{"itens", json::object()}}})
    EXPECT_EQ(fails("sales-orders-save", bad), "Informe ao menos um item no pedido de venda.") << bad.dump();
  EXPECT_EQ(count("PEDIDOS_VENDA"), orders);
}

// The checkout sells a loaded order at the unit price in whole cents times
// the quantity; the order must show that amount. In doubles 0,5 x 2,01 x 100
// is a hair under 100,5 and lost a cent.
TEST_F(CommercialOrdersDb, OrderLineTotalsAreWhatTheCheckoutCharges) {
  struct Case {
    double quantity, price, total;
  };
  // In whole cents: 0.5 x 201 = 100.5 gives 101, 0.25 x 410 = 102.5 gives 103, 0.5 x 199 = 99.5
  // gives 100 and 0.5 x 1235 = 617.5 gives 618. Each case sits exactly on a half cent, where
  // rounding a double product can go either way.
  const Case cases[] = {{0.5, 2.01, 1.01}, {0.25, 4.10, 1.03}, {0.5, 1.99, 1.00}, {0.5, 12.35, 6.18}};
  json all = json::array();
  for (const Case& c : cases) {
    const json l = {{"descricao", "Granel"}, {"quantidade", c.quantity}, {"precoUnitario", c.price}};
    json r = ok("sales-orders-save", {{"itens", json::array({l})}});
    const int64_t id = r["id"].get<int64_t>();
    auto lines = rows("SELECT TOTAL_ITEM FROM PEDIDO_VENDA_ITENS WHERE ID_PEDIDO = ?", {id});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0]["TOTAL_ITEM"].get<double>(), c.total) << c.quantity << " x " << c.price;
    EXPECT_DOUBLE_EQ(order_row(id)["SUBTOTAL"].get<double>(), c.total) << c.quantity << " x " << c.price;
    EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), c.total) << c.quantity << " x " << c.price;
    all.push_back(l);
  }
  // The order's total is the sum of those lines.
  json r = ok("sales-orders-save", {{"itens", all}});
  // 1.01 + 1.03 + 1.00 + 6.18 = 9.22. Adding the unrounded products would give 9.20, so this fails
  // if rounding is moved from the lines to the sum.
  EXPECT_DOUBLE_EQ(order_row(r["id"].get<int64_t>())["SUBTOTAL"].get<double>(), 9.22);
  EXPECT_DOUBLE_EQ(order_row(r["id"].get<int64_t>())["VALOR_TOTAL"].get<double>(), 9.22);
}

TEST_F(CommercialOrdersDb, DetailAndStatusReadTheirIdsAndKeepTheSale) {
  const int64_t p = product(4, 2.5);
  json r = ok("sales-orders-save", {{"itens", json::array({{{"productId", p}, {"quantidade", 1}, {"precoUnitario", 9}},
                                                           {{"descricao", "Livre"}, {"quantidade", 1}}})}});
  const int64_t id = r["id"].get<int64_t>();
  json d = ok("sales-orders-get", id);
  EXPECT_EQ(d["pedido"]["ID"], id);
  ASSERT_EQ(d["itens"].size(), 2u);
  // The current stock comes from the product and not from the order line. It is still 4 because
  // this order reserved nothing.
  EXPECT_DOUBLE_EQ(d["itens"][0]["ESTOQUE_ATUAL"].get<double>(), 4);
  EXPECT_EQ(d["itens"][0]["EH_PESAVEL"], 0);
  // The free line has no product to join with, yet it must be returned, with the product's columns
  // null.
  EXPECT_TRUE(d["itens"][1]["CODIGO_BARRAS"].is_null());
  EXPECT_EQ(ok("sales-orders-get", {{"id", id}})["pedido"]["ID"], id);
  EXPECT_EQ(ok("sales-orders-list", nullptr).at(0)["ID"], id);

  for (const json& bad : {json{{"id", 0}}, json(0), json{{"id", "3"}}, json(4294967296LL + id), json("x")})
    EXPECT_EQ(fails("sales-orders-get", bad), "ID de pedido de venda inválido.") << bad.dump();
  // This id is well formed, so it passes the id check and fails only because no such order is
  // found, which gives the other message.
  EXPECT_EQ(fails("sales-orders-get", 2147483000), "erro Firebird: error: Pedido de venda não encontrado.");
  EXPECT_EQ(fails("sales-orders-status", {{"id", 0}, {"status", "X"}}), "ID de pedido de venda inválido.");

  json s = ok("sales-orders-status", {{"id", id}, {"status", " cancelado "}});
  EXPECT_EQ(s, (json{{"success", true}, {"id", id}, {"status", "CANCELADO"}}));
  EXPECT_EQ(order_row(id)["STATUS"], "CANCELADO");
  // A sale id without a status means the order was invoiced, so the status becomes FATURADO.
  EXPECT_EQ(ok("sales-orders-status", {{"id", id}, {"saleId", 55}})["status"], "FATURADO");
  EXPECT_EQ(order_row(id)["ID_VENDA"], 55);
  ok("sales-orders-status", {{"id", id}, {"status", "aberto"}});
  // A status change without a sale id must leave the stored one alone; the link to sale 55
  // survives reopening the order.
  EXPECT_EQ(order_row(id)["ID_VENDA"], 55);
  EXPECT_EQ(order_row(id)["STATUS"], "ABERTO");
  // Upper-casing has to cover accented letters; a plain ASCII conversion would leave the ç and ã
  // as they are.
  EXPECT_EQ(ok("sales-orders-status", {{"id", id}, {"status", "ação"}})["status"], "AÇÃO");
  // An unknown order answers success and changes nothing.
  EXPECT_EQ(ok("sales-orders-status", {{"id", 2147483000}, {"status", "CANCELADO"}})["success"], true);
  // The status of 21 characters is refused, and the next check shows that the earlier status is
  // still in place.
  EXPECT_FALSE(fails("sales-orders-status", {{"id", id}, {"status", std::string(21, 'x')}}).empty());
  EXPECT_EQ(order_row(id)["STATUS"], "AÇÃO");
  EXPECT_TRUE(movements(p).empty());  // not reserved: nothing to give back
}

TEST_F(CommercialOrdersDb, CancellingOrSellingAReservedOrderGivesTheStockBackOnce) {
  const int64_t p = product(10, 4.5);
  // Every order made here reserves the same product, so its stock runs through the whole test: 10,
  // 7, 10, 8, 10 and finally 9. A step added in between shifts all later expectations.
  auto reserve = [&](double qty) {
    json r = ok("sales-orders-save",
                {{"reservarEstoque", true}, {"itens", json::array({{{"productId", p}, {"quantidade", qty}, {"precoUnitario", 6}}})}});
    return r["id"].get<int64_t>();
  };
  const int64_t id = reserve(3);
  EXPECT_DOUBLE_EQ(stock_of(p), 7);
  ok("sales-orders-status", {{"id", id}, {"status", "CANCELADO"}, {"user", {{"id", 4}}}});
  EXPECT_DOUBLE_EQ(stock_of(p), 10);
  auto m = movements(p);
  ASSERT_EQ(m.size(), 2u);
  // The return is a new movement of its own type, with a positive quantity and balances from 7 to
  // 10. The reservation's row stays, so the history shows both.
  EXPECT_EQ(m[1]["TIPO_MOVIMENTO"], "ESTORNO_RESERVA");
  EXPECT_DOUBLE_EQ(m[1]["QUANTIDADE"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(m[1]["SALDO_ANTERIOR"].get<double>(), 7);
  EXPECT_DOUBLE_EQ(m[1]["SALDO_POSTERIOR"].get<double>(), 10);
  EXPECT_EQ(m[1]["ORIGEM_TIPO"], "PEDIDO_VENDA");
  EXPECT_EQ(m[1]["ID_DOCUMENTO"], id);
  EXPECT_EQ(m[1]["ID_USUARIO"], 4);
  EXPECT_EQ(m[1]["OBSERVACAO"], "Estorno da reserva do Pedido de Venda #" + std::to_string(id));
  // With the flag at 0 the order no longer counts as holding stock. The two calls that follow must
  // therefore leave both the stock and the number of movements alone.
  EXPECT_EQ(order_row(id)["ESTOQUE_MOVIDO"], 0);
  // A second cancel, or a later sale, gives nothing more.
  ok("sales-orders-status", {{"id", id}, {"status", "cancelado"}});
  ok("sales-orders-status", {{"id", id}, {"saleId", 9}});
  EXPECT_DOUBLE_EQ(stock_of(p), 10);
  EXPECT_EQ(movements(p).size(), 2u);

  // Sold at the counter: the sale moved the stock, the reservation goes back.
  const int64_t sold = reserve(2);
  EXPECT_DOUBLE_EQ(stock_of(p), 8);
  // The sale id is what makes this invoicing give the reservation back. The order kept below also
  // becomes FATURADO, but without a sale, and keeps its stock.
  ok("sales-orders-status", {{"id", sold}, {"status", "FATURADO"}, {"saleId", 55}});
  EXPECT_DOUBLE_EQ(stock_of(p), 10);
  EXPECT_EQ(order_row(sold)["ID_VENDA"], 55);
  // Any other change keeps the reservation.
  const int64_t kept = reserve(1);
  ok("sales-orders-status", {{"id", kept}, {"status", "FATURADO"}});
  ok("sales-orders-status", {{"id", kept}, {"status", "EM_SEPARACAO"}});
  // 10 - 1 = 9: neither of the two status changes returned the reserved unit.
  EXPECT_DOUBLE_EQ(stock_of(p), 9);
  EXPECT_EQ(order_row(kept)["ESTOQUE_MOVIDO"], 1);
}

// ---- the schema steps ------------------------------------------------------------

TEST_F(CommercialOrdersDb, OnACompleteDatabaseBothStepsOnlyLookAtTheCatalogue) {
  // Its own flag: the process's one would make later suites, on their own
  // databases, skip the lots tables.
  db::SchemaOnce made;
  ASSERT_TRUE(ensure_lots_serials_schema(pool(), made, db::system_tools()));
  // New flags, not yet done, so both steps really have to look at the database and cannot return
  // early because of an earlier run.
  db::SchemaOnce orders, lots;
  // owner_out_of_reach fails the test if any tool starts; nothing is missing.
  ASSERT_TRUE(ensure_commercial_orders_schema(pool(), orders, test::owner_out_of_reach()));
  ASSERT_TRUE(ensure_lots_serials_schema(pool(), lots, test::owner_out_of_reach()));
  EXPECT_TRUE(orders.done());
  EXPECT_TRUE(lots.done());
  // The first four belong to the commercial orders step and the last three to the lots and serials
  // step.
  for (auto ix : {"IX_COTIT_COT", "IX_PEDCOMPIT_PED", "IX_PEDVEND_STATUS", "IX_PEDVENDIT_PED", "IX_PRODLOTE_PROD_VAL",
                  "UX_PRODSERIE_NUM", "IX_PRODSERIE_PROD"})
    EXPECT_TRUE(*db::index_exists(pool(), ix)) << ix;
}

TEST(CommercialAndLotsTerminal, MissingTablesGetTheOwnerRefusal) {
  // Uses a setup of its own and not the suite's database, where the tables exist already and
  // nothing would be left to refuse.
  test::OwnerSetup env;
  env.become_terminal();
  auto pool = env.app_pool();  // may not create tables
  db::SchemaOnce orders, lots;
  auto r = ensure_commercial_orders_schema(pool, orders, env.tools.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  // Run on its own flag, so its refusal does not depend on the one before.
  r = ensure_lots_serials_schema(pool, lots, env.tools.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  // A refused step must not count as done, otherwise later calls with the same flag would take the
  // tables as present.
  EXPECT_FALSE(orders.done());
  EXPECT_FALSE(lots.done());
  EXPECT_FALSE(*db::table_exists(pool, "PEDIDOS_VENDA"));
  EXPECT_FALSE(*db::table_exists(pool, "PRODUTO_LOTES"));
}

}  // namespace
}  // namespace qv::stock

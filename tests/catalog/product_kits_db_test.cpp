// Variations, kits and composition orders through the channels the product
// screens use, on a private database.
#include <gtest/gtest.h>

#include "catalog/catalog_db_fixture.hpp"
#include "catalog/product_kits.hpp"
#include "db/schema_probe.hpp"

namespace qv::catalog {
namespace {

// An empty subclass, so these tests run under a suite name of their own while the helpers
// (product, ok, fails, row, rows, pool) are inherited from CatalogDb.
class KitsDb : public CatalogDb {};

// Ids count only as JSON integers: a text id is ignored and a new row is made, but a text
// productId refuses the save, since a variation needs its parent.
TEST_F(KitsDb, VariationSaveRules) {
  const int64_t shirt = product();
  // "7" as text is not an id: a new variation each time.
  auto a = ok("product-variations-save", {{"id", "7"}, {"productId", shirt}, {"sku", "A"}});
  auto b = ok("product-variations-save", {{"id", "7"}, {"productId", shirt}, {"sku", "B"}});
  EXPECT_EQ(a["success"], true);
  EXPECT_NE(a["id"], b["id"]);
  // A barcode alone does not describe a variation; colour, size or SKU must be there as well.
  EXPECT_EQ(fails("product-variations-save", {{"productId", shirt}, {"codigo_barras", "789"}}),
            "Informe ao menos Cor, Tamanho ou SKU para a variação.");
  EXPECT_EQ(fails("product-variations-save", {{"productId", "5"}, {"sku", "A"}}), "Informe o produto pai da variação.");

  // Both members are json so that a case can send text or a number and can expect NULL in the
  // column.
  struct PriceCase {
    json preco;
    json stored;
  };
  // Zero, negative and unreadable prices are stored as NULL without refusing the save. A decimal
  // comma is read, and amounts round to the cent, so 10.005 becomes 10.01.
  for (const auto& c : {PriceCase{0, nullptr}, PriceCase{-1, nullptr}, PriceCase{"junk", nullptr},
                        PriceCase{"12,5", 12.5}, PriceCase{10.005, 10.01}}) {
    // No id is sent, so each case gets a fresh row and cannot see the price of the case before.
    // The keys are the column-style spellings, taken as well as productId and sku.
    auto r = ok("product-variations-save", {{"id_produto", shirt}, {"cor", "Azul"}, {"preco_venda", c.preco}});
    EXPECT_EQ(row("SELECT PRECO_VENDA FROM PRODUTO_VARIACOES WHERE ID = ?", {r["id"].get<int64_t>()})["PRECO_VENDA"],
              c.stored)
        << c.preco.dump();
  }
  // Stock is taken only from a whole JSON number: 2.5 and the text "4" both become 0, while -3 is
  // kept as it is.
  for (const auto& [sent, stored] : {std::pair{json(2.5), 0}, std::pair{json(-3), -3}, std::pair{json("4"), 0}}) {
    auto r = ok("product-variations-save", {{"productId", shirt}, {"tamanho", "M"}, {"estoqueAtual", sent}});
    EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM PRODUTO_VARIACOES WHERE ID = ?", {r["id"].get<int64_t>()})["ESTOQUE_ATUAL"],
              stored)
        << sent.dump();
  }
  // An update keeps the variation's own id and leaves a removed one removed.
  const int64_t id = a["id"];
  // Deleting clears ATIVO and leaves the row, which is why the update below can still find it by
  // id and change its SKU.
  ok("product-variations-delete", id);
  EXPECT_EQ(ok("product-variations-save", {{"id", id}, {"productId", shirt}, {"sku", "A2"}})["id"], id);
  auto stored = row("SELECT SKU, ATIVO FROM PRODUTO_VARIACOES WHERE ID = ?", {id});
  EXPECT_EQ(stored["SKU"], "A2");
  EXPECT_EQ(stored["ATIVO"], 0);
}

TEST_F(KitsDb, VariationListFindAndDelete) {
  const int64_t shirt = product({{"PRECO_VENDA", 50}});
  const int64_t old = product({{"ATIVO", 0}});
  ok("product-variations-save", {{"productId", shirt}, {"cor", "Preta"}, {"tamanho", "M"}, {"sku", "CAM-PT-M"},
                                 {"codigoBarras", "ABC123"}, {"precoVenda", 55}});
  // A variation can be saved under a product whose ATIVO is 0; the difference shows only in the
  // lookups below.
  ok("product-variations-save", {{"productId", old}, {"sku", "OLD-1"}});

  // A code sent as plain text is trimmed and matches the SKU whatever its case, unlike the barcode
  // lookup further down.
  auto found = ok("product-variations-find", " cam-pt-m ");
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["VAR_SKU"], "CAM-PT-M");
  // ID in this reply is the product's id, not the variation's. The variation's own values come
  // under the VAR_ names, and its price of 55 is given beside a product priced at 50.
  EXPECT_EQ(found["ID"], shirt);
  EXPECT_EQ(found["VAR_PRECO"], 55.0);
  EXPECT_EQ(ok("product-variations-find", {{"barcode", "ABC123"}})["VAR_COR"], "Preta");
  EXPECT_TRUE(ok("product-variations-find", {{"barcode", "abc123"}}).is_null());  // barcodes match exactly
  EXPECT_TRUE(ok("product-variations-find", {{"barcode", std::string(120, '7')}}).is_null());  // wider than the columns
  // A blank code yields null at once in meaning: it neither fails nor matches rows that have no
  // code.
  EXPECT_TRUE(ok("product-variations-find", "   ").is_null());

  // An inactive product's variation is listed for it but never found at the counter.
  EXPECT_TRUE(ok("product-variations-find", "OLD-1").is_null());
  EXPECT_EQ(ok("product-variations-list", {{"productId", old}}).size(), 1u);
  // The list takes the product id bare or inside an object; as text it is refused, as the next
  // check shows.
  EXPECT_EQ(ok("product-variations-list", shirt).size(), 1u);
  EXPECT_EQ(fails("product-variations-list", {{"productId", "1"}}), "Produto inválido para consulta de variações.");

  // Deleting an id that does not exist still reports success, so a repeated delete does no harm.
  // An id that is not whole is refused.
  EXPECT_EQ(ok("product-variations-delete", {{"id", 987654}}), (json{{"success", true}}));
  EXPECT_EQ(fails("product-variations-delete", {{"id", 1.5}}), "Variação inválida.");
  // Here ID is the variation's own id, the one a delete needs; find's ID would name the product
  // instead.
  const int64_t vid = ok("product-variations-list", shirt)[0]["ID"];
  ok("product-variations-delete", {{"id", vid}});
  EXPECT_TRUE(ok("product-variations-list", shirt).empty());
  EXPECT_TRUE(ok("product-variations-find", "CAM-PT-M").is_null());
}

// Checks how the saved amounts per kit are multiplied by a number of kits.
TEST_F(KitsDb, KitComponentsForAQuantity) {
  const int64_t kit = product(), c7 = product(), c9 = product();
  // The two components use different key spellings and one quantity is text; both must end up as
  // the same kind of row.
  ok("product-kit-save", {{"productId", kit},
                          {"componentes", {{{"componentId", c7}, {"quantidade", 0.5}},
                                           {{"id_componente", c9}, {"QUANTIDADE", "2"}}}}});
  // kit_components needs an open transaction, so each call gets one of its own. The result is
  // flattened to pairs and sorted by product id, so the checks do not depend on the order of the
  // rows.
  auto components = [&](double qty) {
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS,
                                  [&](db::Tx& tx) -> db::ClientResult<std::vector<KitComponent>> {
                                    return kit_components(tx, kit, qty);
                                  });
    EXPECT_TRUE(r);
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& k : *r) out.emplace_back(k.product_id, k.quantity);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::pair<int64_t, double>>;
  // Three kits need 3 × 0.5 = 1.5 of the first component and 3 × 2 = 6 of the second.
  EXPECT_EQ(components(3), (V{{c7, 1.5}, {c9, 6}}));
  // The products would be 0.00005 and 0.0002. Amounts this small give no entry at all, rather than
  // entries with a quantity of zero.
  EXPECT_EQ(components(0.0001), V{});
  // The sign is carried through, so a negative number of kits gives negative component quantities.
  EXPECT_EQ(components(-1), (V{{c7, -0.5}, {c9, -2}}));
  EXPECT_EQ(components(0), V{});
}

// Saving replaces the whole component list and keeps the product's EH_KIT flag in step with it.
TEST_F(KitsDb, KitSaveAndGet) {
  const int64_t kit = product(), c5 = product(), c6 = product({{"DESCRICAO", "Copo"}, {"PRECO_CUSTO", 2}});
  // Four entries are sent and one survives: a zero quantity, a component id given as text and an
  // entry that is no object are dropped silently. That is why totalComponentes is 1. The quantity
  // "1,5" is read as 1.5.
  auto r = ok("product-kit-save",
              {{"productId", kit},
               {"componentes", {{{"componentId", c5}, {"quantidade", 0}}, {{"componentId", c6}, {"quantidade", "1,5"}},
                                {{"componentId", "8"}, {"quantidade", 1}}, "x"}}});
  EXPECT_EQ(r, (json{{"success", true}, {"ehKit", true}, {"totalComponentes", 1}}));
  EXPECT_EQ(row("SELECT EH_KIT FROM ESTOQUE WHERE ID = ?", {kit})["EH_KIT"], 1);
  auto got = ok("product-kit-get", kit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["ID_COMPONENTE"], c6);
  EXPECT_EQ(got[0]["QUANTIDADE"], 1.5);
  EXPECT_EQ(got[0]["COMPONENTE_NOME"], "Copo");

  // "items" is taken as another name for "componentes". A kit naming itself refuses the whole save
  // instead of dropping the one entry.
  EXPECT_EQ(fails("product-kit-save", {{"productId", kit}, {"items", {{{"componentId", kit}, {"quantidade", 1}}}}}),
            "Um kit não pode conter a si mesmo como componente.");
  EXPECT_EQ(ok("product-kit-get", {{"productId", kit}}).size(), 1u);  // nothing written by the refusal
  // An empty list is a valid save: it removes the components and sets EH_KIT back to 0. Here "id"
  // stands in for "productId".
  EXPECT_EQ(ok("product-kit-save", {{"id", kit}, {"componentes", json::array()}}),
            (json{{"success", true}, {"ehKit", false}, {"totalComponentes", 0}}));
  EXPECT_EQ(row("SELECT EH_KIT FROM ESTOQUE WHERE ID = ?", {kit})["EH_KIT"], 0);
  EXPECT_TRUE(ok("product-kit-get", {{"id", kit}}).empty());
  // The number is above 2147483647, the largest 32-bit integer, and is refused as an invalid id
  // rather than reported as a product not found.
  EXPECT_EQ(fails("product-kit-save", {{"productId", 3000000000LL}}), "Produto kit inválido.");
  EXPECT_EQ(fails("product-kit-get", {{"productId", "4"}}), "Produto inválido para consulta de kit.");
}

TEST_F(KitsDb, AssemblySetsCostAndMovesStock) {
  const int64_t base = product({{"ESTOQUE_ATUAL", 1}, {"PRECO_CUSTO", 99}});
  const int64_t a = product({{"ESTOQUE_ATUAL", 10}, {"PRECO_CUSTO", 2}});
  const int64_t b = product({{"ESTOQUE_ATUAL", 1}, {"PRECO_CUSTO", 1.5}});
  // The type is trimmed and put in capitals, the quantity is read from text, the note is trimmed,
  // and the user's id ends up in ID_USUARIO.
  auto r = ok("product-composition-execute",
              {{"tipo", "  montagem "}, {"productId", base}, {"quantidade", "3"}, {"observacao", " lote 1 "},
               {"user", {{"id", 4}}},
               {"itens", {{{"productId", a}, {"quantidade", 3}}, {{"idProduto", b}, {"quantidade", 2}}}}});
  EXPECT_EQ(r["tipo"], "MONTAGEM");
  EXPECT_EQ(r["custoTotalBase"], 9.0);
  // An assembly reports no loss even though 5 units of components go into 3 units of the base
  // product.
  EXPECT_EQ(r["perdaQuantidade"], 0.0);
  const int64_t order = r["ordemId"];
  auto base_row = row("SELECT ESTOQUE_ATUAL, PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", {base});
  // The new unit cost replaces the old 99 outright; it is not averaged with the one unit already
  // on hand.
  EXPECT_EQ(base_row["PRECO_CUSTO"], 3.0);
  EXPECT_EQ(base_row["ESTOQUE_ATUAL"], 4.0);
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {b})["ESTOQUE_ATUAL"], -1.0);  // may go negative
  EXPECT_EQ(row("SELECT CUSTO_TOTAL_BASE, OBSERVACAO, ID_USUARIO FROM COMPOSICAO_ORDENS WHERE ID = ?", {order}),
            (json{{"CUSTO_TOTAL_BASE", 9.0}, {"OBSERVACAO", "lote 1"}, {"ID_USUARIO", 4}}));
  // Both conditions are needed, because ID_DOCUMENTO holds ids of different kinds depending on
  // ORIGEM_TIPO. Ordered by ID, the two components leave first and the base product enters last.
  auto moves = rows(
      "SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, ORIGEM_TIPO, "
      "ID_DOCUMENTO, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = ? AND ORIGEM_TIPO = 'COMPOSICAO' "
      "ORDER BY ID",
      {order});
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0]["TIPO_MOVIMENTO"], "SAIDA_COMPOSICAO");
  // Outgoing movements carry a negative quantity, so SALDO_ANTERIOR plus QUANTIDADE gives
  // SALDO_POSTERIOR.
  EXPECT_EQ(moves[0]["QUANTIDADE"], -3.0);
  EXPECT_EQ(moves[2]["TIPO_MOVIMENTO"], "ENTRADA_COMPOSICAO");
  EXPECT_EQ(moves[2]["SALDO_ANTERIOR"], 1.0);
  EXPECT_EQ(moves[2]["SALDO_POSTERIOR"], 4.0);
  EXPECT_EQ(moves[2]["CUSTO_UNITARIO"], 3.0);
  EXPECT_EQ(moves[2]["OBSERVACAO"], "Ordem de MONTAGEM #" + std::to_string(order) + " - lote 1");
  EXPECT_EQ(rows("SELECT ID FROM COMPOSICAO_ORDEM_ITENS WHERE ID_ORDEM = ? AND DIRECAO = 'SAIDA'", {order}).size(), 2u);
}

// With no items sent, the saved kit is used per unit: 2 kits × 2 = 4 leave the stock, and 10
// becomes 6. A missing type means MONTAGEM.
TEST_F(KitsDb, AssemblyOfAKitWithoutItemsUsesItsComponents) {
  const int64_t kit = product(), c = product({{"ESTOQUE_ATUAL", 10}, {"PRECO_CUSTO", 1}});
  ok("product-kit-save", {{"productId", kit}, {"componentes", {{{"componentId", c}, {"quantidade", 2}}}}});
  auto r = ok("product-composition-execute", {{"productId", kit}, {"quantidade", 2}});
  EXPECT_EQ(r["tipo"], "MONTAGEM");
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {c})["ESTOQUE_ATUAL"], 6.0);
  // The same kit cannot be cut up without naming the items: the saved components serve the
  // assembly only. This refusal carries the "erro Firebird" prefix, which plain input refusals
  // such as an unknown type do not.
  EXPECT_EQ(fails("product-composition-execute", {{"tipo", "DESMEMBRAMENTO"}, {"productId", kit}, {"quantidade", 2}}),
            "erro Firebird: error: Nenhum item/componente informado ou cadastrado na composição do produto.");
}

// Weights need not add up to 100. They are scaled to shares, each share of the base cost is
// divided by the item's quantity, and stock on hand is averaged in: for x, (10 × 4 + 5 × 6) / 15 =
// 4.67.
TEST_F(KitsDb, DismantlingSharesTheBaseCost) {
  const int64_t base = product({{"ESTOQUE_ATUAL", 5}, {"PRECO_CUSTO", 20}});
  const int64_t x = product({{"ESTOQUE_ATUAL", 10}, {"PRECO_CUSTO", 4}});
  const int64_t y = product();
  // Base cost 2 × 20 = 40: 30/10 as weights → 75 % and 25 %.
  auto r = ok("product-composition-execute",
              {{"tipo", "desmontagem"}, {"productId", base}, {"quantidade", 2},
               {"itens", {{{"productId", x}, {"quantidade", 5}, {"pctCusto", 30}},
                          {{"productId", y}, {"quantidade", 10}, {"pctCusto", "10"}}}}});
  EXPECT_EQ(r["custoTotalBase"], 40.0);
  auto items = rows("SELECT ID_PRODUTO, PCT_CUSTO, CUSTO_UNITARIO FROM COMPOSICAO_ORDEM_ITENS WHERE ID_ORDEM = ? "
                    "ORDER BY ID",
                    {r["ordemId"].get<int64_t>()});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["PCT_CUSTO"], 75.0);
  EXPECT_EQ(items[0]["CUSTO_UNITARIO"], 6.0);  // 30 / 5
  EXPECT_EQ(items[1]["PCT_CUSTO"], 25.0);
  EXPECT_EQ(items[1]["CUSTO_UNITARIO"], 1.0);  // 10 / 10
  // 10 on hand at 4.00 and 5 in at 6.00; an item with nothing on hand takes the new cost.
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL, PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", {x}),
            (json{{"ESTOQUE_ATUAL", 15.0}, {"PRECO_CUSTO", 4.67}}));
  // y had no stock to average with, so its cost is simply the 10.00 of its share over 10 units.
  EXPECT_EQ(row("SELECT PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", {y})["PRECO_CUSTO"], 1.0);
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {base})["ESTOQUE_ATUAL"], 3.0);

  // Called directly, without the database. With both weights zero, the two like items take half
  // each: 60 of the 120, over 10 units, is 6.00 a unit.
  std::vector<CompositionItem> equal{{1, 10, 0}, {2, 10, 0}};
  auto shared = allocate_breakdown_cost(120, equal);
  EXPECT_EQ(shared[0].share_pct, 50.0);
  EXPECT_EQ(shared[1].unit_cost, 6.0);
}

// For DESMEMBRAMENTO the loss is what the items do not account for: 100 - (60 + 30) = 10. It is
// returned in the reply and stored with the order.
TEST_F(KitsDb, CuttingRecordsLossAndWeightedCost) {
  const int64_t carcass = product({{"ESTOQUE_ATUAL", 100}, {"PRECO_CUSTO", 2}});
  const int64_t cut = product({{"ESTOQUE_ATUAL", 10}, {"PRECO_CUSTO", 4}});
  const int64_t other = product();
  auto r = ok("product-composition-execute",
              {{"tipo", "DESMEMBRAMENTO"}, {"idProdutoBase", carcass}, {"quantidade", 100},
               {"itens", {{{"productId", cut}, {"quantidade", 60}}, {{"productId", other}, {"quantidade", 30}}}}});
  EXPECT_EQ(r["perdaQuantidade"], 10.0);
  EXPECT_EQ(row("SELECT PERDA_QUANTIDADE FROM COMPOSICAO_ORDENS WHERE ID = ?", {r["ordemId"].get<int64_t>()}),
            (json{{"PERDA_QUANTIDADE", 10.0}}));
  // The items add up to 110, more than the 100 cut, and the loss stops at 0 instead of becoming
  // -10. The first order already used up the carcass's stock, and this one is accepted all the
  // same.
  auto none_lost = ok("product-composition-execute",
                      {{"tipo", "DESMEMBRAMENTO"}, {"productId", carcass}, {"quantidade", 100},
                       {"itens", {{{"productId", other}, {"quantidade", 70}}, {{"productId", cut}, {"quantidade", 40}}}}});
  EXPECT_EQ(none_lost["perdaQuantidade"], 0.0);

  // 10 on hand at 4.00 receiving 10 at 6.00 → 5.00.
  const int64_t base = product({{"ESTOQUE_ATUAL", 1}, {"PRECO_CUSTO", 60}});
  const int64_t item = product({{"ESTOQUE_ATUAL", 10}, {"PRECO_CUSTO", 4}});
  // One item without a weight takes the whole base cost: 1 × 60 over 10 units is 6.00 a unit.
  ok("product-composition-execute", {{"tipo", "DESMONTAGEM"}, {"productId", base}, {"quantidade", 1},
                                     {"itens", {{{"productId", item}, {"quantidade", 10}}}}});
  EXPECT_EQ(row("SELECT PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", {item})["PRECO_CUSTO"], 5.0);
  // DESMONTAGEM is recorded under the DESMEMBRAMENTO movement names too. The base product leaves
  // before the item enters, the reverse of an assembly.
  auto moves = rows("SELECT TIPO_MOVIMENTO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO IN (?, ?) ORDER BY ID",
                    {base, item});
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["TIPO_MOVIMENTO"], "SAIDA_DESMEMBRAMENTO");
  EXPECT_EQ(moves[1]["TIPO_MOVIMENTO"], "ENTRADA_DESMEMBRAMENTO");
}

TEST_F(KitsDb, CompositionRefusalsLeaveNothing) {
  const int64_t base = product({{"ESTOQUE_ATUAL", 5}});
  // Compared with the count at the end, so orders that are already there do not matter.
  const auto orders_before = rows("SELECT ID FROM COMPOSICAO_ORDENS").size();
  EXPECT_EQ(fails("product-composition-execute", {{"tipo", "TROCA"}, {"productId", base}, {"quantidade", 1}}),
            "Tipo de ordem inválido. Use MONTAGEM, DESMONTAGEM ou DESMEMBRAMENTO.");
  // 0,0004 is above zero as written but is refused just as zero would be.
  EXPECT_EQ(fails("product-composition-execute", {{"productId", base}, {"quantidade", "0,0004"}}),
            "Informe o produto base e uma quantidade maior que zero.");
  EXPECT_EQ(fails("product-composition-execute",
                  {{"productId", 999999}, {"quantidade", 1}, {"itens", {{{"productId", base}, {"quantidade", 1}}}}}),
            "erro Firebird: error: Produto base não encontrado.");
  // The missing component is met after the order row and the first item's stock change: all rolled back.
  EXPECT_EQ(fails("product-composition-execute",
                  {{"productId", base}, {"quantidade", 1},
                   {"itens", {{{"productId", product()}, {"quantidade", 1}}, {{"productId", 999999}, {"quantidade", 1}}}}}),
            "erro Firebird: error: Componente não encontrado.");
  // When taking apart, a missing item is called a resulting product, not a component.
  EXPECT_EQ(fails("product-composition-execute", {{"tipo", "DESMONTAGEM"}, {"productId", base}, {"quantidade", 1},
                                                  {"itens", {{{"productId", 999999}, {"quantidade", 1}}}}}),
            "erro Firebird: error: Produto resultante não encontrado.");
  // Orders, stock and movements are checked separately, because each is written by its own
  // statement and any of them could be left behind.
  EXPECT_EQ(rows("SELECT ID FROM COMPOSICAO_ORDENS").size(), orders_before);
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {base})["ESTOQUE_ATUAL"], 5.0);
  EXPECT_TRUE(rows("SELECT ID FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {base}).empty());
}

TEST_F(KitsDb, OrderListNewestFirstWithItems) {
  const int64_t base = product({{"DESCRICAO", "Cesta"}}), c = product({{"DESCRICAO", "Vinho"}});
  // Three orders, so that a limit of 2 really cuts the list and the order of the rows can be seen.
  for (int i = 0; i < 3; ++i)
    ok("product-composition-execute", {{"productId", base}, {"quantidade", 1},
                                       {"itens", {{{"productId", c}, {"quantidade", 1}}}}});
  // A limit of 0 is raised to 1 rather than meaning no rows or no limit.
  auto one = ok("product-composition-list", {{"limit", 0}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["PRODUTO_BASE_NOME"], "Cesta");
  ASSERT_EQ(one[0]["ITENS"].size(), 1u);
  EXPECT_EQ(one[0]["ITENS"][0]["PRODUTO_NOME"], "Vinho");
  // A limit of 1000 is accepted but brought down to 200. Only bounds are checked, since the list
  // may hold orders other than these three.
  auto all = ok("product-composition-list", {{"limit", 1000}});
  EXPECT_GE(all.size(), 3u);
  EXPECT_LE(all.size(), 200u);
  EXPECT_GT(all[0]["ID"].get<int64_t>(), all[1]["ID"].get<int64_t>());
  EXPECT_EQ(ok("product-composition-list", {{"limit", 2}}).size(), 2u);
  // A limit that is not whole is ignored and 50 applies, so the size is the smaller of 50 and the
  // number of orders.
  EXPECT_EQ(ok("product-composition-list", {{"limit", 2.5}}).size(), all.size() < 50 ? all.size() : 50u);
}

}  // namespace
}  // namespace qv::catalog

namespace qv::catalog {
namespace {

// The schema steps on databases of their own: an older product table gains
// EH_KIT, a second run changes nothing, and a failure names the step.
TEST(ProductKitsSchema, StepsCompleteOlderDatabasesAndNameTheirFailures) {
  // This database starts without ESTOQUE, which makes the first run below fail.
  test::TestDatabase tdb;
  auto pool = db::build_pool(tdb.config(2));
  ASSERT_TRUE(pool);
  // With these tools isql-fb cannot be found, so the later successful runs show that the steps
  // also complete without it.
  const db::ToolEnv tools = test::owner_out_of_reach();
  {
    // A failed run must leave the SchemaOnce not done; otherwise later calls would skip steps that
    // never completed.
    db::SchemaOnce once;
    auto r = ensure_kits_variations_schema(*pool, once, tools);
    ASSERT_FALSE(r);  // no ESTOQUE to add EH_KIT to
    // Only the start is compared, up to the Firebird code. It has to name the step and give both
    // reasons: the missing utility and the database's refusal.
    EXPECT_TRUE(r.error().starts_with("Falha ao migrar schema de kits/variações: Utilitário isql-fb não encontrado "
                                      "para atualizar o esquema do banco de dados.; O banco de dados recusou a operação (código Firebird "))
        << r.error();
    EXPECT_FALSE(once.done());
  }
  // An older table without EH_KIT. The same database goes on to succeed, so whatever the failed
  // run managed to create does not get in the way.
  tdb.exec("CREATE TABLE ESTOQUE (ID INTEGER NOT NULL PRIMARY KEY, DESCRICAO VARCHAR(150))");
  // Each schema has its own SchemaOnce; with a shared one, finishing the first would mark the
  // second as done.
  db::SchemaOnce kits, composition;
  ASSERT_TRUE(ensure_kits_variations_schema(*pool, kits, tools));
  ASSERT_TRUE(ensure_composition_schema(*pool, composition, tools));
  EXPECT_TRUE(kits.done() && composition.done());
  // No missing statements means that another run would have nothing to execute.
  auto left = kits_variations_missing_statements(*pool);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(composition_missing_statements(*pool)->empty());
  for (auto index : {"IX_PRODKIT_KIT", "IX_PRODVAR_PROD", "IX_PRODVAR_BAR", "IX_COMPORD_DATA", "IX_COMPORDIT_ORD"})
    EXPECT_TRUE(*db::index_exists(*pool, index)) << index;
  EXPECT_TRUE(*db::column_exists(*pool, "ESTOQUE", "EH_KIT"));

  // The registry belongs to the whole process, so the functions must be registered before they are
  // looked up, and they stay there afterwards.
  db::SchemaRegistry& registry = db::process_schema_registry();
  register_product_kits_schema_functions();
  EXPECT_TRUE(registry.contains("ensure_kits_variations_schema"));
  EXPECT_TRUE(registry.contains("ensure_composition_schema"));
}

}  // namespace
}  // namespace qv::catalog

// Price tables, their fixed prices and the resolution the counter uses,
// through the screens' channels; and the one price rule the counter and the
// sale finalisation share.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/pricing.hpp"
#include "catalog_fixture.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {
namespace {

using test_support::CatalogDb;

// Works on tables built in memory, with prices in whole cents. The cases show the precedence: a
// fixed price wins, then a base of zero or less is returned as it is, and only then does the
// adjustment apply.
TEST(TablePriceRule, TheRuleTheCounterAndTheSaleShare) {
  PriceTable pct{.id = 1, .adjustment = "PERCENTUAL", .percentual = -10};
  // Fixed prices are keyed by product id and held in cents, so product 7 costs 8.50 in this table.
  pct.fixed_cents[7] = 850;
  // With FIXO the percentual field holds an amount in currency units, not a rate: 2.5 adds 250
  // cents, and 1000 becomes 1250.
  PriceTable fixo{.id = 2, .adjustment = "FIXO", .percentual = 2.5};
  PriceTable zero{.id = 3, .adjustment = "PERCENTUAL", .percentual = 0};
  // Taking 150 % off 1000 would give -500, which is raised to 1 cent. The FIXO table below it
  // takes 20.00 off 10.00 and stops at 0 instead, so the two kinds have different floors.
  PriceTable wipe{.id = 4, .adjustment = "PERCENTUAL", .percentual = -150};
  PriceTable cheap{.id = 5, .adjustment = "FIXO", .percentual = -20};
  PriceTable up{.id = 6, .adjustment = "PERCENTUAL", .percentual = 10};
  PriceTable all_off{.id = 7, .adjustment = "PERCENTUAL", .percentual = -100};
  PriceTable half{.id = 8, .adjustment = "PERCENTUAL", .percentual = -50};
  PriceTable fine{.id = 9, .adjustment = "PERCENTUAL", .percentual = 12.3456};
  PriceTable half_cent{.id = 10, .adjustment = "FIXO", .percentual = 0.005};
  // NaN stands for an adjustment that could not be read. It fails ordinary comparisons, so the
  // rule has to handle it apart from the limits.
  PriceTable odd{.id = 11, .adjustment = "PERCENTUAL", .percentual = std::nan("")};
  struct Case {
    int64_t base;
    const PriceTable* table;
    int64_t product;
    int64_t want;
  };
  // The half-cent cases guard the rounding. 1005 plus 10 % is 1105.5 cents and must give 1106, yet
  // 11.055 has no exact binary form, so a calculation in floating point can land just below the
  // half.
  const Case cases[] = {
      {1000, nullptr, 1, 1000},  // no table
      {0, nullptr, 7, 0},
      {1000, &pct, 1, 900},      // -10 %
      {1000, &pct, 7, 850},      // its fixed price
      {0, &pct, 7, 850},         // the fixed price also for a product without a base price
      {0, &pct, 1, 0},           // no base price and no fixed one: nothing to adjust
      {-5, &pct, 1, -5},
      {1000, &fixo, 1, 1250},    // FIXO is an amount, as the customer saw it
      {1000, &zero, 1, 1000},
      {1000, &wipe, 1, 1},       // a percentage never takes a priced product below 0,01
      {1000, &all_off, 1, 1},
      {1, &half, 1, 1},
      {1000, &cheap, 1, 0},      // an amount never below zero
      {1005, &up, 1, 1106},      // 11.055 rounds half away from zero
      {999, &up, 1, 1099},       // 10.989
      {999, &pct, 1, 899},       // 8.991
      {5, &half, 1, 3},          // 0.025: the half cent rounds up
      {15, &half, 1, 8},         // 0.075
      {1000, &fine, 1, 1123},    // 11.23456
      {1000, &half_cent, 1, 1001},  // 10.005
      {1000, &odd, 1, 1000},     // an unreadable adjustment adjusts nothing
  };
  // The base, the table id (0 for none) and the product are printed on failure, because the cases
  // have no names.
  for (const auto& c : cases)
    EXPECT_EQ(table_price_cents(c.base, c.table, c.product), c.want)
        << c.base << " " << (c.table ? c.table->id : 0) << " " << c.product;
}

class PriceTablesDb : public CatalogDb {
 protected:
  // Saves through the channel and returns the id. A payload without an id creates a table; one
  // with an id rewrites that table.
  int64_t table(const json& payload) { return ok("price-tables-save", payload)["id"]; }
  // Puts the state of all tables in one string, in order of id, so that a single comparison also
  // catches a change to a table the test did not mean to touch. The first digit is PADRAO and the
  // second ATIVO: "Atacado=11" is an active default.
  std::string flags() {
    std::string out;
    for (auto& r : rows("SELECT NOME, PADRAO, ATIVO FROM TABELAS_PRECO ORDER BY ID"))
      out += std::get<std::string>(r[0].value) + "=" + std::to_string(std::get<int64_t>(r[1].value)) +
             std::to_string(std::get<int64_t>(r[2].value)) + " ";
    return out;
  }
};

TEST_F(PriceTablesDb, TablesSaveListAndDelete) {
  // The name is trimmed, the type is put in upper case and the text "2,5" is read with its decimal
  // comma.
  const int64_t atacado = table({{"nome", " Atacado "}, {"tipo_ajuste", "fixo"}, {"percentual", "2,5"}, {"padrao", 1}});
  EXPECT_EQ(text("SELECT TIPO_AJUSTE FROM TABELAS_PRECO WHERE ID = ?", {atacado}), "FIXO");
  EXPECT_EQ(text("SELECT PERCENTUAL FROM TABELAS_PRECO WHERE ID = ?", {atacado}), "2.5");
  EXPECT_EQ(text("SELECT DESCRICAO FROM TABELAS_PRECO WHERE ID = ?", {atacado}), "");
  // An unknown type falls back to PERCENTUAL, and the key may also be written tipoAjuste.
  const int64_t revenda = table({{"nome", "Revenda"}, {"tipoAjuste", "desconto"}, {"percentual", -10}});
  EXPECT_EQ(text("SELECT TIPO_AJUSTE FROM TABELAS_PRECO WHERE ID = ?", {revenda}), "PERCENTUAL");
  // tipo_ajuste wins when both are there.
  const int64_t both = table({{"nome", "Ambos"}, {"tipo_ajuste", "percentual"}, {"tipoAjuste", "FIXO"}});
  EXPECT_EQ(text("SELECT TIPO_AJUSTE FROM TABELAS_PRECO WHERE ID = ?", {both}), "PERCENTUAL");
  EXPECT_EQ(flags(), "Atacado=11 Revenda=01 Ambos=01 ");

  // A new default clears the old one, in the same transaction as its own write.
  table({{"id", revenda}, {"nome", "Revenda"}, {"padrao", true}});
  EXPECT_EQ(flags(), "Atacado=01 Revenda=11 Ambos=01 ");
  const std::string too_long(81, 'x');
  // The name is one character too long for the save to pass, but the payload also asks to become
  // the default. The unchanged flags below show that the failed save did not take the default away
  // from Revenda.
  EXPECT_FALSE(fails("price-tables-save", {{"nome", too_long}, {"padrao", 1}}).empty());
  EXPECT_EQ(flags(), "Atacado=01 Revenda=11 Ambos=01 ");
  // A name that is blank after trimming and one that is not text get the same message.
  EXPECT_EQ(fails("price-tables-save", {{"nome", "  "}}), "Informe o nome da tabela de preço.");
  EXPECT_EQ(fails("price-tables-save", {{"nome", 5}}), "Informe o nome da tabela de preço.");

  add_product(1, "Arroz", "789", 10);
  ok("price-table-item-save", {{"tableId", atacado}, {"productId", 1}, {"precoVenda", 9}});
  auto list = ok("price-tables-list");
  // An assertion, not an expectation, because the lines below index into the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["NOME"], "Revenda");  // the default first, then by name
  EXPECT_EQ(list[1]["NOME"], "Ambos");
  EXPECT_EQ(list[2]["NOME"], "Atacado");
  EXPECT_EQ(list[2]["TOTAL_ITENS"], 1);

  // Deleting takes a bare id as well as an object. The row stays in the table with both flags
  // cleared, so a deleted table cannot remain the default.
  EXPECT_EQ(ok("price-tables-delete", json(revenda)), (json{{"success", true}}));
  EXPECT_EQ(flags(), "Atacado=01 Revenda=00 Ambos=01 ");
  // Saving a deleted table rewrites it and leaves it deleted.
  table({{"id", revenda}, {"nome", "Revenda 2"}});
  EXPECT_EQ(flags(), "Atacado=01 Revenda 2=00 Ambos=01 ");
  // Revenda 2 still has its row, but the list shows active tables only.
  EXPECT_EQ(ok("price-tables-list").size(), 2u);
  // Ids must be whole positive numbers: zero, numeric text and a fraction are all refused.
  for (const json& bad : {json{{"id", 0}}, json{{"id", "3"}}, json(2.5), json("3")})
    EXPECT_EQ(fails("price-tables-delete", bad), "Tabela de preço inválida.") << bad;
}

TEST_F(PriceTablesDb, FixedPrices) {
  const int64_t t = table({{"nome", "Promo"}});
  add_product(1, "Feijão", "1", 8);
  add_product(2, "Arroz", "2", 20);
  // Prices are stored rounded to the cent: 12.3456 becomes 12.35.
  ok("price-table-item-save", {{"tableId", t}, {"productId", 1}, {"precoVenda", 12.3456}});
  EXPECT_EQ(text("SELECT PRECO_VENDA FROM TABELA_PRECO_ITENS WHERE ID_PRODUTO = 1"), "12.35");
  // The same table and product again, this time under the snake_case keys. The save replaces the
  // price instead of adding a second row.
  ok("price-table-item-save", {{"id_tabela", t}, {"id_produto", 1}, {"preco_venda", 11}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM TABELA_PRECO_ITENS WHERE ID_PRODUTO = 1"), 1);
  EXPECT_EQ(text("SELECT PRECO_VENDA FROM TABELA_PRECO_ITENS WHERE ID_PRODUTO = 1"), "11");
  // A price may come as text with a decimal comma, whereas the ids may not come as text, as the
  // refused payloads below show.
  ok("price-table-item-save", {{"tableId", t}, {"productId", 2}, {"precoVenda", "7,5"}});
  EXPECT_EQ(text("SELECT PRECO_VENDA FROM TABELA_PRECO_ITENS WHERE ID_PRODUTO = 2"), "7.5");

  const std::string bad = "Informe tabela, produto e preço válido (> 0).";
  // 0.004 is above zero but rounds to 0 cents, so it is refused like a negative price. Each of the
  // other payloads has a single bad field as well.
  for (const json& p : {json{{"tableId", t}, {"productId", 1}, {"precoVenda", 0.004}},
                        json{{"tableId", t}, {"productId", 1}, {"precoVenda", -3}},
                        json{{"tableId", t}, {"productId", "1"}, {"precoVenda", 3}},
                        json{{"tableId", 0}, {"productId", 1}, {"precoVenda", 3}},
                        json{{"tableId", t}, {"productId", 1}, {"precoVenda", "abc"}}})
    EXPECT_EQ(fails("price-table-item-save", p), bad) << p;

  auto items = ok("price-table-items-list", {{"tableId", t}});
  ASSERT_EQ(items.size(), 2u);
  // The items come in order of product name: Arroz is first although Feijão was saved earlier and
  // has the lower id.
  EXPECT_EQ(items[0]["PRODUTO_NOME"], "Arroz");
  EXPECT_EQ(items[0]["PRECO_VENDA"], 7.5);
  EXPECT_EQ(items[0]["PRECO_BASE"], 20);
  EXPECT_EQ(items[0]["CODIGO_BARRAS"], "2");
  EXPECT_EQ(ok("price-table-items-list", json(t)).size(), 2u);
  EXPECT_EQ(fails("price-table-items-list", json("5")), "Informe a tabela de preço.");
  EXPECT_EQ(fails("price-table-items-list", {{"tableId", "5"}}), "Informe a tabela de preço.");

  // This is the id of the item's own row, taken from the list, not the product's id.
  ok("price-table-item-delete", {{"id", items[0]["ID"]}});
  EXPECT_EQ(ok("price-table-items-list", {{"tableId", t}}).size(), 1u);
  EXPECT_EQ(fails("price-table-item-delete", {{"id", 0}}), "Item de tabela inválido.");
}

TEST_F(PriceTablesDb, ResolveChoosesTheTableThatApplies) {
  const int64_t t3 = table({{"nome", "Cliente"}, {"percentual", -10}});
  const int64_t t5 = table({{"nome", "Caixa"}, {"tipo_ajuste", "FIXO"}, {"percentual", 2.5}});
  // Product 9 is not created in this test. The fixed price is stored and returned all the same.
  ok("price-table-item-save", {{"tableId", t5}, {"productId", 9}, {"precoVenda", 8.5}});
  const int64_t c = add_customer("Atacadista");
  exec("UPDATE CLIENTES SET ID_TABELA_PRECO = ? WHERE ID = ?", {t3, c});
  const int64_t plain = add_customer("Comum");

  // A tableId of 0 counts as none given, so the customer's own table applies.
  auto via_customer = ok("price-table-resolve", {{"tableId", 0}, {"customerId", c}});
  EXPECT_EQ(via_customer, (json{{"tableId", t3}, {"nome", "Cliente"}, {"tipoAjuste", "PERCENTUAL"},
                                {"percentual", -10}, {"overrides", json::object()}}));
  // A table named in the request wins over the one set for the customer.
  auto explicit_table = ok("price-table-resolve", {{"tableId", t5}, {"customerId", c}});
  EXPECT_EQ(explicit_table["tableId"], t5);
  EXPECT_EQ(explicit_table["tipoAjuste"], "FIXO");
  // The fixed prices are keyed by the product id as text, and are in currency units, not in cents.
  EXPECT_EQ(explicit_table["overrides"], (json{{"9", 8.5}}));
  EXPECT_EQ(ok("price-table-resolve", {{"id_tabela", t5}})["tableId"], t5);
  // Only numbers count: a numeric text falls back to the customer.
  EXPECT_EQ(ok("price-table-resolve", {{"tableId", std::to_string(t5)}, {"customerId", c}})["tableId"], t3);

  // The reply when no table applies. It has no name or type, and the comparisons below cover the
  // whole object, so an extra key would fail them.
  const json none = {{"tableId", nullptr}, {"percentual", 0}, {"overrides", json::object()}};
  ok("price-tables-delete", {{"id", t3}});
  // The customer still points to the deleted table. That gives the no-table reply, not an error,
  // and so do an unknown table, a customer without one, a customer id sent as text and an empty
  // request.
  EXPECT_EQ(ok("price-table-resolve", {{"customerId", c}}), none);
  EXPECT_EQ(ok("price-table-resolve", {{"tableId", 4242}}), none);
  EXPECT_EQ(ok("price-table-resolve", {{"customerId", plain}}), none);
  EXPECT_EQ(ok("price-table-resolve", {{"customerId", std::to_string(c)}}), none);
  EXPECT_EQ(ok("price-table-resolve"), none);
}

TEST_F(PriceTablesDb, ResolveAlsoPricesTheProductsItIsAskedFor) {
  const int64_t t = table({{"nome", "Revenda"}, {"percentual", -50}});
  add_product(1, "Bala", "1", 0.05);
  add_product(2, "Brinde", "2", 0);
  add_product(3, "Caixa", "3", 10);
  ok("price-table-item-save", {{"tableId", t}, {"productId", 2}, {"precoVenda", 1.5}});
  const int64_t c = add_customer("Revendedor");
  exec("UPDATE CLIENTES SET ID_TABELA_PRECO = ? WHERE ID = ?", {t, c});

  // Unknown ids and ids that are no numbers are left out.
  auto priced = ok("price-table-resolve", {{"customerId", c}, {"produtos", {3, 1, 2, 999, "3", 1.5, 1}}});
  EXPECT_EQ(priced["tableId"], t);
  // Half of 0.05 is 0.025, which rounds up to 0.03. Product 2 has no base price but takes its
  // fixed 1.50, and product 1, listed twice, comes back once.
  EXPECT_EQ(priced["precos"], (json{{"1", 0.03}, {"2", 1.5}, {"3", 5.0}}));
  EXPECT_EQ(priced["overrides"], (json{{"2", 1.5}}));
  ok("price-table-item-save", {{"tableId", t}, {"productId", 77}, {"precoVenda", 4}});
  // Only the listed products' fixed prices come along; without a list, all of them.
  EXPECT_EQ(ok("price-table-resolve", {{"tableId", t}, {"produtos", {1}}})["overrides"], json::object());
  EXPECT_EQ(ok("price-table-resolve", {{"tableId", t}})["overrides"], (json{{"2", 1.5}, {"77", 4}}));
  // Without a table the base prices come back, with the no-table reply.
  auto plain = ok("price-table-resolve", {{"tableId", 4242}, {"produtos", {1, 2}}});
  EXPECT_EQ(plain, (json{{"tableId", nullptr}, {"percentual", 0}, {"overrides", json::object()},
                         {"precos", {{"1", 0.05}, {"2", 0}}}}));
  // More products than one statement reads.
  std::vector<int64_t> many;
  // Ids 10 to 49 make 40 products at 2.00 each. The last one is checked at half price, so a read
  // that stopped before the end of the list would show.
  for (int64_t p = 10; p < 50; ++p) {
    add_product(p, "P" + std::to_string(p), "P" + std::to_string(p), 2);
    many.push_back(p);
  }
  auto bulk = ok("price-table-resolve", {{"tableId", t}, {"produtos", many}});
  EXPECT_EQ(bulk["precos"].size(), many.size());
  EXPECT_EQ(bulk["precos"]["49"], 1.0);
}

TEST_F(PriceTablesDb, TheSaleReadsTheSameTableInItsTransaction) {
  const int64_t t = table({{"nome", "Promo"}, {"tipo_ajuste", "FIXO"}, {"percentual", 2.5}});
  ok("price-table-item-save", {{"tableId", t}, {"productId", 7}, {"precoVenda", 8.5}});
  // Only the sale's products are read: more than one statement's worth here,
  // with the one that has a fixed price among the last.
  for (int64_t other = 100; other < 120; ++other)
    ok("price-table-item-save", {{"tableId", t}, {"productId", other}, {"precoVenda", 3}});
  // Ids 1 to 20 leave out the products priced in the loop above, 100 to 119. Only product 7 has a
  // fixed price among them.
  std::vector<int64_t> sale_products;
  for (int64_t p = 1; p <= 20; ++p) sale_products.push_back(p);
  // The result has two layers: the outer one tells whether the transaction succeeded, the inner
  // one whether the table was found. Both are checked before the table is read.
  auto seen = db::with_transaction(pool, db::STANDARD_TX_OPTIONS,
                                   [&](db::Tx& tx) { return load_price_table(tx, t, sale_products); });
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(table_price_cents(1000, &**seen, 1), 1250);
  EXPECT_EQ(table_price_cents(1000, &**seen, 7), 850);
  // The table holds 21 fixed prices, but only the one for a listed product was loaded.
  EXPECT_EQ((**seen).fixed_cents.size(), 1u);
  // Product 119 is last of 18 ids and the only one with a fixed price, so its 300 cents can come
  // only from reading the list to its end.
  auto late = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) {
    return load_price_table(tx, t, std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 119});
  });
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(table_price_cents(1000, &**late, 119), 300);
  // What the counter was given prices the same.
  auto resolved = ok("price-table-resolve", {{"tableId", t}});
  EXPECT_EQ(resolved["percentual"], 2.5);
  // The counter gets 8.5 in currency units where the sale reads 850 cents for the same item.
  EXPECT_EQ(resolved["overrides"]["7"], 8.5);
  ok("price-tables-delete", {{"id", t}});
  auto gone = db::with_transaction(pool, db::STANDARD_TX_OPTIONS,
                                   [&](db::Tx& tx) { return load_price_table(tx, t, sale_products); });
  // For a deleted table the transaction itself still succeeds; only the inner result is empty. A
  // caller has to treat that as having no table, not as a database failure.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace qv::catalog

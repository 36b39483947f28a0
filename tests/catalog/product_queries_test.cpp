/*
 * These tests drive the product channels by name, as a client would, against a real Firebird
 * database and compare the JSON that comes back. The fixture base supplies the seeding and calling
 * helpers: rows go in through product and group inserts or plain SQL, then a channel is called for
 * a result or for an error text. Expected names are written in result order, so a change of
 * sorting fails as surely as a change of filtering. The last test builds its own router instead,
 * because it has to listen for the announcement made after a status change.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/customers_products_dispatch.hpp"
#include "catalog_db.hpp"

using namespace qv;
using qv::catalog::test_db::CatalogTest;
using nlohmann::json;

namespace {

// Keeps the row order, so comparing the result checks sorting as well as content. A row without
// DESCRICAO, or with a null there, throws instead of being passed over.
std::vector<std::string> names(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("DESCRICAO").get<std::string>());
  return out;
}

}  // namespace

class ProductQueriesTest : public CatalogTest {
 protected:
  // RETURNING hands back the generated key in the same statement, so callers can use it at once as
  // a parent or as a product's group. Without a parent, an empty Param is bound to ID_PAI and the
  // group is a root.
  int64_t add_group(const std::string& name, std::optional<int64_t> parent = std::nullopt, int ativo = 1) {
    auto r = env->tdb->admin().query("INSERT INTO PRODUTO_GRUPOS (NOME, ID_PAI, ATIVO) VALUES (?, ?, ?) RETURNING ID",
                                     std::vector<db::Param>{name, parent ? db::Param{*parent} : db::Param{},
                                                            int64_t{ativo}});
    return std::get<int64_t>((*r)[0][0].value);
  }
  // The item finds its sale through MAX(ID), so the sale must be inserted first and nothing else
  // may add one in between. One such item is enough to give the product a history.
  void add_sale_item(int64_t product) {
    exec("INSERT INTO VENDAS (VALOR_TOTAL) VALUES (10)");
    exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) "
         "VALUES ((SELECT MAX(ID) FROM VENDAS), ?, 1, 10)",
         {product});
  }
};

TEST_F(ProductQueriesTest, ListFiltersByStatusAndGroupTree) {
  const int64_t bebidas = add_group("Bebidas");
  const int64_t sucos = add_group("Sucos", bebidas);
  // An inactive child of Bebidas. Its product is active and shows in the full list, yet the
  // Bebidas filter must leave it out, which tells an inactive branch apart from an inactive
  // product.
  const int64_t retired = add_group("Antigos", bebidas, 0);
  add_product("Agua", "", 1, bebidas);
  add_product("Suco de uva", "", 0, sucos);
  add_product("Refresco velho", "", 1, retired);
  add_product("Parafuso");
  struct Case {
    json filter;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all = {"Agua", "Parafuso", "Refresco velho", "Suco de uva"};
  // Status text is trimmed and case-folded, and a boolean status is ignored. A group filter takes
  // in active subgroups, so Bebidas also yields the juice filed under Sucos. Text "0" in idGrupo
  // means products without a group, while the number 0, negatives, "00", fractions and words mean
  // no filter at all. When both keys are given groupId wins: Sucos beside idGrupo Bebidas returns
  // only the juice, where Bebidas alone would add Agua.
  const Case cases[] = {
      {json::object(), all},
      {{{"status", "todos"}, {"groupId", ""}}, all},
      {{{"status", " Ativos "}}, {"Agua", "Parafuso", "Refresco velho"}},
      {{{"status", "0"}}, {"Suco de uva"}},
      {{{"status", true}}, all},
      {{{"groupId", "__NONE__"}}, {"Parafuso"}},
      {{{"idGrupo", "0"}}, {"Parafuso"}},
      {{{"groupId", bebidas}}, {"Agua", "Suco de uva"}},
      {{{"groupId", std::to_string(sucos)}, {"idGrupo", bebidas}}, {"Suco de uva"}},
      {{{"groupId", 0}}, all},
      {{{"groupId", -3}}, all},
      {{{"groupId", "00"}}, all},
      {{{"groupId", "abc"}}, all},
      {{{"groupId", 1.5}}, all},
      {{{"groupId", bebidas}, {"status", "inativo"}}, {"Suco de uva"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ok("db-get-products", c.filter)), c.expected) << c.filter.dump();

  const json rows = ok("db-get-products", json::object());
  // Rows come by name, so index 0 is Agua and index 1 is Parafuso.
  const json& agua = rows[0];
  EXPECT_EQ(agua["GRUPO_NOME"], "Bebidas");
  EXPECT_EQ(agua["ATIVO"], 1);
  EXPECT_EQ(agua["TEM_HISTORICO"], 0);
  EXPECT_EQ(agua["FISCAL_CFOP"], "5102");
  EXPECT_TRUE(agua.contains("FISCAL_NBS"));
  // Parafuso has no group, and the missing name arrives as an empty string, not as null.
  EXPECT_EQ(rows[1]["GRUPO_NOME"], "");
}

// The back office draws a large list a page at a time: the pages follow the
// whole list's order (equal names by id) with nothing lost or repeated, for
// the list and the search, with their filters; a bad page size is the whole list.
TEST_F(ProductQueriesTest, PagesOfTheListAndTheSearch) {
  const int64_t g = add_group("Papelaria");
  // Odd numbers give three products all named Caderno, even ones give Lapis 0, 2, 4 and 6, and
  // number 6 is inactive. With Borracha outside the group that makes 8 rows in all and 6 active
  // ones in the group.
  for (int i = 0; i < 7; ++i) add_product(i % 2 ? "Caderno" : "Lapis " + std::to_string(i), "", i == 6 ? 0 : 1, g);
  add_product("Borracha");
  std::vector<int64_t> ids;
  for (const auto& r : ok("db-get-products", json::object())) ids.push_back(r.at("ID").get<int64_t>());
  ASSERT_EQ(ids.size(), 8u);
  // Takes the filter by value, so limit and offset are written into a copy. It stops at the first
  // page shorter than the size: 8 rows by 3 come as 3, 3 and 2.
  auto paged = [&](const std::string& channel, json filter, int64_t size) {
    std::vector<int64_t> out;
    for (int64_t offset = 0;; offset += size) {
      filter["limit"] = size;
      filter["offset"] = offset;
      const json page = ok(channel, filter);
      EXPECT_LE(page.size(), static_cast<size_t>(size));
      for (const auto& r : page) out.push_back(r.at("ID").get<int64_t>());
      if (page.size() < static_cast<size_t>(size)) return out;
    }
  };
  EXPECT_EQ(paged("db-get-products", json::object(), 3), ids);
  // With one row a page, each Caderno lands on its own page, so an unstable order among equal
  // names would show as a repeated or lost id. The walk ends on the empty page at offset 8.
  EXPECT_EQ(paged("db-get-products", json::object(), 1), ids);
  // Equal names come by id, so a page boundary never splits them unevenly.
  std::vector<int64_t> cadernos;
  for (const auto& r : ok("db-search-products", {{"term", "caderno"}})) cadernos.push_back(r.at("ID").get<int64_t>());
  EXPECT_EQ(cadernos.size(), 3u);
  EXPECT_TRUE(std::is_sorted(cadernos.begin(), cadernos.end()));
  EXPECT_EQ(paged("db-search-products", {{"term", "caderno"}}, 2), cadernos);
  const json active_group = {{"status", "ativos"}, {"groupId", g}};
  std::vector<int64_t> filtered;
  for (const auto& r : ok("db-get-products", active_group)) filtered.push_back(r.at("ID").get<int64_t>());
  EXPECT_EQ(filtered.size(), 6u);
  // The filter applies before the paging: 6 matching rows by 4 come as 4 and 2.
  EXPECT_EQ(paged("db-get-products", active_group, 4), filtered);
  // A refused limit cancels the offset too: if offset 2 still counted, 6 rows would come back
  // instead of 8. Numeric text is refused here, although groupId accepts it, and 5001 is refused
  // as too large.
  for (const json& bad : {json(0), json(-1), json(5001), json("10"), json(2.5), json(nullptr)})
    EXPECT_EQ(ok("db-get-products", {{"limit", bad}, {"offset", 2}}).size(), 8u) << bad.dump();
  // A negative offset does not spoil a valid limit, and an offset past the end gives an empty
  // list, not an error.
  EXPECT_EQ(ok("db-get-products", {{"limit", 5}, {"offset", -4}}).size(), 5u);
  EXPECT_EQ(ok("db-get-products", {{"limit", 5}, {"offset", 100}}).size(), 0u);
}

TEST_F(ProductQueriesTest, HistoryFlagAndUnknownTablesAreSkipped) {
  // A database without the food service tables is checked on the rest.
  ASSERT_EQ(count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'FOOD_COMANDA_ITENS'"), 0);
  const int64_t sold = add_product("Vendido");
  add_product("Novo");
  add_sale_item(sold);
  const json rows = ok("db-get-products", json::object());
  EXPECT_EQ(rows[0]["DESCRICAO"], "Novo");
  EXPECT_EQ(rows[0]["TEM_HISTORICO"], 0);
  EXPECT_EQ(rows[1]["TEM_HISTORICO"], 1);
}

TEST_F(ProductQueriesTest, SearchIgnoresAccentsOnNamesButNotOnBarcodes) {
  const int64_t g = add_group("Laticínios");
  // Letters in the barcode make its exact matching visible: 789ABC is found and 789abc is not.
  add_product("PÃO DE QUEIJO", "789ABC");
  add_product("PAO FRANCES", "111", 1, std::nullopt);
  add_product("Queijo minas", "222", 0, g);
  add_product("Parafuso", "333");
  // Stored in lower case on purpose, so that a search for XQ-9 proves the stored code is
  // case-folded as well as the typed one.
  exec("UPDATE ESTOQUE SET COD_FABRICANTE = 'xq-9' WHERE DESCRICAO = 'Parafuso'");
  struct Case {
    json payload;
    std::vector<std::string> expected;
  };
  // A bare string is taken as the term, and a null term falls back to query. Group names match
  // too, which is how laticínios finds Queijo minas. Matching ignores accents but sorting does
  // not: PAO FRANCES precedes PÃO DE QUEIJO, although D would come before F if the accent were
  // dropped.
  const Case cases[] = {
      {"pão", {"PAO FRANCES", "PÃO DE QUEIJO"}},
      {"pao", {"PAO FRANCES", "PÃO DE QUEIJO"}},
      {"PÃO DE", {"PÃO DE QUEIJO"}},
      {"queijo", {"PÃO DE QUEIJO", "Queijo minas"}},
      {"789ABC", {"PÃO DE QUEIJO"}},
      {"789abc", {}},
      {"XQ-9", {"Parafuso"}},
      {"laticínios", {"Queijo minas"}},
      {"LATICINIOS", {"Queijo minas"}},
      {{{"term", nullptr}, {"query", "frances"}}, {"PAO FRANCES"}},
      {{{"term", "queijo"}, {"status", "ativos"}}, {"PÃO DE QUEIJO"}},
      {{{"term", "queijo"}, {"groupId", g}}, {"Queijo minas"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ok("db-search-products", c.payload)), c.expected) << c.payload.dump();
}

// What the cashier types (or scans) and the back office types, through the
// three channels that take it: the counter's suggestions while typing, its
// look-up on Enter or a scan, and the back office's search. Of "3*cafe" the
// counter sends the look-up only "cafe" (the page splits the quantity off;
// the screen test types that form).
TEST_F(ProductQueriesTest, CounterAndOfficeSearchesIgnoreCaseAndAccentsOnBothSides) {
  const int64_t graos = add_group("Grãos");
  add_product("Feijão Carioca 1kg", "7891000100103", 1, graos);
  add_product("Café Torrado 500g", "7896005800010");
  add_product("Pão de Açúcar", "");
  add_product("AÇÚCAR CRISTAL", "7891910000197");
  // Inactive, so it may appear only in the office results. It is what makes the office column
  // differ from the two counter columns for the feijao spellings.
  add_product("Feijão Preto", "", 0);
  exec("UPDATE ESTOQUE SET COD_FABRICANTE = 'fj-100' WHERE DESCRICAO = 'Feijão Carioca 1kg'");
  exec("UPDATE ESTOQUE SET COD_FABRICANTE = 'AÇ-50' WHERE DESCRICAO = 'AÇÚCAR CRISTAL'");

  using Names = std::vector<std::string>;
  const std::string feijao = "Feijão Carioca 1kg", cafe = "Café Torrado 500g", pao = "Pão de Açúcar",
                    cristal = "AÇÚCAR CRISTAL", preto = "Feijão Preto";
  struct Case {
    std::string typed;
    Names quick;   // pdv-search-products, at most ten active, by description
    Names found;   // pdv-find-product: any one of these; none: null
    Names office;  // db-search-products, active or not, by description
  };
  const Case cases[] = {
      {"feijao", {feijao}, {feijao}, {feijao, preto}},
      {"FEIJAO", {feijao}, {feijao}, {feijao, preto}},
      {"feijão", {feijao}, {feijao}, {feijao, preto}},
      {"FEIJÃO", {feijao}, {feijao}, {feijao, preto}},
      {"Feijão", {feijao}, {feijao}, {feijao, preto}},
      {"fEiJãO cArIoCa", {feijao}, {feijao}, {feijao}},
      {"cafe", {cafe}, {cafe}, {cafe}},
      {"CAFÉ", {cafe}, {cafe}, {cafe}},
      {"café torrado", {cafe}, {cafe}, {cafe}},
      {"acucar", {cristal, pao}, {cristal, pao}, {cristal, pao}},
      {"AÇUCAR", {cristal, pao}, {cristal, pao}, {cristal, pao}},
      {"açúcar cristal", {cristal}, {cristal}, {cristal}},
      {"pao de acucar", {pao}, {pao}, {pao}},
      {"PÃO DE AÇÚCAR", {pao}, {pao}, {pao}},
      {"1KG", {feijao}, {feijao}, {feijao}},
      // The whole barcode is the counter's exact look-up; a part of it is
      // only a suggestion.
      {"7891000100103", {feijao}, {feijao}, {feijao}},
      {"78910001", {feijao}, {}, {feijao}},
      {"789", {cristal, cafe, feijao}, {}, {cristal, cafe, feijao}},
      // Manufacturer codes are matched upper-cased, accents as stored; the
      // counter's look-up does not read them.
      {"FJ-100", {feijao}, {}, {feijao}},
      {"fj-100", {feijao}, {}, {feijao}},
      {"aç-50", {cristal}, {}, {cristal}},
      // The group's name only in the back office.
      {"graos", {}, {}, {feijao}},
      {"arroz", {}, {}, {}},
      {std::string(300, 'x'), {}, {}, {}},  // wider than any column: nothing, no failure
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(ok("pdv-search-products", c.typed)), c.quick) << "quick: " << c.typed;
    // The look-up returns a single object or null, never a list, so it is checked apart from the
    // other two channels.
    const json found = ok("pdv-find-product", c.typed);
    if (c.found.empty()) {
      EXPECT_TRUE(found.is_null()) << "find: " << c.typed << " -> " << found.dump();
    } else {
      // Fatal on purpose, since the lines below index into the object.
      ASSERT_TRUE(found.is_object()) << "find: " << c.typed;
      // When several products match, which one comes back is left open: acucar may return either
      // AÇÚCAR CRISTAL or Pão de Açúcar.
      EXPECT_NE(std::find(c.found.begin(), c.found.end(), found["DESCRICAO"].get<std::string>()), c.found.end())
          << "find: " << c.typed << " -> " << found["DESCRICAO"];
      EXPECT_EQ(found["ATIVO"], 1) << "find: " << c.typed;
    }
    EXPECT_EQ(names(ok("db-search-products", c.typed)), c.office) << "office: " << c.typed;
  }
  // The duplicate check of the product form still tells accents apart.
  EXPECT_EQ(ok("db-check-product", json{{"descricao", "feijao carioca 1kg"}, {"tipo", "Produto"}}), json(false));
  // Case is still folded in the duplicate check, so only the accent separates this name from the
  // one refused just above.
  EXPECT_EQ(ok("db-check-product", json{{"descricao", "FEIJÃO CARIOCA 1KG"}, {"tipo", "Produto"}}), json(true));
}

TEST_F(ProductQueriesTest, CounterLookups) {
  add_product("Coca-Cola 2L", "7894900011517");
  add_product("Coca velha", "7890000000001", 0);
  // Twelve of these plus Coca-Cola 2L make 13 active matches, enough to hit the limit of ten.
  // Numbering from 10 keeps two digits throughout, so text order equals number order.
  for (int i = 0; i < 12; ++i) add_product("Coca lata " + std::to_string(10 + i), "", 1);
  add_product("Serviço de entrega", "", 1, std::nullopt, 0, 0, "Serviço");

  EXPECT_EQ(ok("pdv-find-product", "7894900011517")["DESCRICAO"], "Coca-Cola 2L");
  // Even an exact barcode does not bring an inactive product to the counter.
  EXPECT_TRUE(ok("pdv-find-product", "7890000000001").is_null());
  EXPECT_EQ(ok("pdv-find-product", "cola 2")["DESCRICAO"], "Coca-Cola 2L");
  EXPECT_TRUE(ok("pdv-find-product", "inexistente").is_null());

  // The blanks around the term are trimmed. Coca lata 10 leads because a space sorts before the
  // hyphen of Coca-Cola, which the limit then cuts off.
  const json found = ok("pdv-search-products", "  coca ");
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0]["DESCRICAO"], "Coca lata 10");
  const auto listed = names(found);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& r : found) EXPECT_NE(r["DESCRICAO"], "Coca velha");
  EXPECT_EQ(ok("pdv-search-products", "789490")[0]["DESCRICAO"], "Coca-Cola 2L");
}

// The last two numbers given to add_product are the current and the minimum stock. Low means
// strictly below: Arroz with 2 of 5 is listed, Feijao with 5 of 5 is not.
TEST_F(ProductQueriesTest, LowStockLeavesServicesInactiveAndEqualOut) {
  add_product("Arroz", "", 1, std::nullopt, 2, 5);
  add_product("Feijao", "", 1, std::nullopt, 5, 5);
  add_product("Milho", "", 0, std::nullopt, 1, 5);
  add_product("Conserto", "", 1, std::nullopt, 0, 3, "Serviço");
  // Plain SQL is used to store nulls. A null stock counts as zero, and so as below the minimum of
  // 1, and a null type is not treated as a service.
  exec("INSERT INTO ESTOQUE (DESCRICAO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, TIPO) VALUES ('Sal', NULL, 1, NULL)");
  const json r = ok("get-low-stock-products");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Arroz", "Sal"}));
  EXPECT_EQ(r[1]["ESTOQUE_ATUAL"], 0.0);
  // Pins the width of the row, so adding or dropping a column fails here.
  EXPECT_EQ(r[0].size(), 5u);
}

TEST_F(ProductQueriesTest, DuplicateCheck) {
  const int64_t id = add_product("Caneta Azul", "  555  ");
  add_product("Lápis", "");
  struct Case {
    json payload;
    bool duplicate;
  };
  // A barcode that is not blank decides alone: 999 is free, so the matching name beside it is not
  // looked at. A blank barcode falls through to name and type together, both ignoring case, and
  // the same name under another type is no duplicate. The product being edited is left out by its
  // id, given as number or text.
  const Case cases[] = {
      {{{"barcode", " 555 "}}, true},
      {{{"barcode", "555"}, {"id", id}}, false},
      {{{"barcode", "555"}, {"id", std::to_string(id)}}, false},
      {{{"barcode", "999"}, {"descricao", "Caneta Azul"}, {"tipo", "Produto"}}, false},
      {{{"barcode", "   "}, {"descricao", " caneta azul "}, {"tipo", "produto"}}, true},
      {{{"descricao", "Caneta Azul"}, {"tipo", "Serviço"}}, false},
      {{{"descricao", "Caneta Azul"}, {"tipo", "Produto"}, {"id", id}}, false},
      // Wider than the columns: no duplicate, no failure.
      {{{"barcode", std::string(300, '5')}}, false},
      {{{"descricao", std::string(300, 'c')}, {"tipo", "Produto"}}, false},
      {{{"descricao", "Caneta Azul"}, {"tipo", std::string(300, 'p')}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("db-check-product", c.payload), json(c.duplicate)) << c.payload.dump();
}

TEST_F(ProductQueriesTest, DeleteTakesStockMovementsAlongAndRefusesHistory) {
  const int64_t plain = add_product("Com movimento");
  // An opening stock movement does not count as history, so the delete goes through and must
  // remove this row as well.
  exec("INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE) VALUES (?, 'ESTOQUE_INICIAL', 5)",
       {plain});
  exec("INSERT INTO PRODUTO_VARIACOES (ID_PRODUTO, COR) VALUES (?, 'azul')", {plain});
  const json r = ok("db-delete-product", std::to_string(plain));
  // Comparing the dumped text is stricter than comparing JSON values, where 5 equals 5.0, so the
  // id must come back as an integer.
  EXPECT_EQ(r.dump(), json({{"deletedId", plain}, {"success", true}}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_VARIACOES"), 0);

  const int64_t sold = add_product("Vendido");
  exec("INSERT INTO PRODUTO_VARIACOES (ID_PRODUTO, COR) VALUES (?, 'azul')", {sold});
  add_sale_item(sold);
  EXPECT_EQ(fails("db-delete-product", json{{"ID", sold}}),
            "erro Firebird: error: PRODUTO_COM_HISTORICO: Este produto já possui vendas ou movimentações registradas "
            "e não pode ser excluído para preservar os relatórios. Utilize a opção Inativar.");
  // The first product is gone, so the one left is Vendido. Its variation must survive too: a
  // refused delete leaves no partial removal behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_VARIACOES"), 1);

  // An unknown id fails with the database prefix, while an id that cannot be read is refused with
  // a plain message.
  EXPECT_EQ(fails("db-delete-product", 999999), "erro Firebird: error: Produto não encontrado.");
  EXPECT_EQ(fails("db-delete-product", json{{"id", "x"}}), "Identificador de produto inválido.");
}

TEST_F(ProductQueriesTest, DeleteOfAKitRemovesBothSidesOfItsLinks) {
  const int64_t kit = add_product("Kit");
  const int64_t part = add_product("Peça");
  const int64_t other = add_product("Outro kit");
  // The kit is the owner in this link and the component in the next. Deleting by one column alone
  // would leave a row behind.
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (?, ?, 1)", {kit, part});
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (?, ?, 1)", {other, kit});
  ok("db-delete-product", kit);
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_KITS"), 0);
}

TEST_F(ProductQueriesTest, SetActiveReadsTheStateAndAnnouncesOnlyCommittedChanges) {
  const int64_t id = add_product("Lanche");
  std::vector<std::pair<int32_t, bool>> told;
  std::vector<std::string> committed_state;
  app::Router router = app::default_router();
  // Replaces one entry of the default chain with the same dispatcher plus a listener. The index
  // depends on the order in default_router, so if entries move there this must move with them.
  router.chain[4].fn = [&](const db::DbPool& pool, std::string_view op, const json& payload) {
    return catalog::customers_products_dispatch(pool, op, payload, [&](int32_t pid, bool active) {
      told.emplace_back(pid, active);
      // Another attachment sees the change only once it is committed.
      committed_state.push_back(
          rows("SELECT ATIVO FROM ESTOQUE WHERE ID = ?", {int64_t{pid}}).at(0)["ATIVO"].dump());
    });
  };
  // A discarded value stands for leaving the key out altogether, which is a different request from
  // sending null.
  const auto set = [&](const json& ativo) {
    json payload{{"id", id}, {"user", catalog::test_db::kAdmin}};
    if (!ativo.is_discarded()) payload["ativo"] = ativo;
    return app::dispatch_channel(*env->pool, "db-set-product-active", payload, router);
  };
  struct Case {
    json ativo;
    int expected;  // -1: refused
    std::string message;
  };
  // Words are trimmed and folded for plain letters only: " NAO " and não are accepted, NÃO is not.
  // Integer 0 gives 0, but -1 and even 0.0 give 1. Null, an array and an absent key all count as
  // no status given, with a message different from that for an unknown word.
  const Case cases[] = {
      {0, 0, ""},          {"sim", 1, ""},     {" NAO ", 0, ""},   {"true", 1, ""},    {"não", 0, ""},
      {-1, 1, ""},         {0.0, 1, ""},       {false, 0, ""},     {"ATIVO", 1, ""},   {"inativo", 0, ""},
      {"NÃO", -1, "Status ativo/inativo inválido."},
      {"talvez", -1, "Status ativo/inativo inválido."},
      {nullptr, -1, "Informe o novo status (ativo/inativo) do produto."},
      {json::array(), -1, "Informe o novo status (ativo/inativo) do produto."},
      {json(json::value_t::discarded), -1, "Informe o novo status (ativo/inativo) do produto."},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that exactly one announcement can be required. committed_state
    // keeps growing instead, which is why its last entry is read.
    told.clear();
    const auto o = set(c.ativo);
    if (c.expected < 0) {
      ASSERT_TRUE(o.is_error()) << c.ativo.dump();
      EXPECT_EQ(o.error, c.message);
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_TRUE(o.is_value()) << c.ativo.dump() << ": " << o.error;
      EXPECT_EQ(o.value.dump(), json({{"ativo", c.expected}, {"id", id}, {"success", true}}).dump());
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], std::make_pair(static_cast<int32_t>(id), c.expected == 1));
      EXPECT_EQ(committed_state.back(), std::to_string(c.expected));
    }
  }
  told.clear();
  // The request itself is well formed and fails only because no such product exists, so nothing
  // may be announced.
  const auto missing =
      app::dispatch_channel(*env->pool, "db-set-product-active", json{{"id", 999999}, {"ativo", 1}}, router);
  EXPECT_EQ(missing.error, "erro Firebird: error: Produto não encontrado.");
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(app::dispatch_channel(*env->pool, "db-set-product-active", json{{"ativo", 1}}, router).error,
            "Identificador de produto inválido.");
}

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/customers_products_dispatch.hpp"
#include "catalog_db.hpp"

using namespace qv;
using qv::catalog::test_db::CatalogTest;
using nlohmann::json;

namespace {

std::vector<std::string> names(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("DESCRICAO").get<std::string>());
  return out;
}

}  // namespace

class ProductQueriesTest : public CatalogTest {
 protected:
  int64_t add_group(const std::string& name, std::optional<int64_t> parent = std::nullopt, int ativo = 1) {
    auto r = env->tdb->admin().query("INSERT INTO PRODUTO_GRUPOS (NOME, ID_PAI, ATIVO) VALUES (?, ?, ?) RETURNING ID",
                                     std::vector<db::Param>{name, parent ? db::Param{*parent} : db::Param{},
                                                            int64_t{ativo}});
    return std::get<int64_t>((*r)[0][0].value);
  }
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
  const json& agua = rows[0];
  EXPECT_EQ(agua["GRUPO_NOME"], "Bebidas");
  EXPECT_EQ(agua["ATIVO"], 1);
  EXPECT_EQ(agua["TEM_HISTORICO"], 0);
  EXPECT_EQ(agua["FISCAL_CFOP"], "5102");
  EXPECT_TRUE(agua.contains("FISCAL_NBS"));
  EXPECT_EQ(rows[1]["GRUPO_NOME"], "");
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

TEST_F(ProductQueriesTest, SearchUpperCasesButKeepsAccents) {
  const int64_t g = add_group("Laticínios");
  add_product("PÃO DE QUEIJO", "789ABC");
  add_product("PAO FRANCES", "111", 1, std::nullopt);
  add_product("Queijo minas", "222", 0, g);
  add_product("Parafuso", "333");
  exec("UPDATE ESTOQUE SET COD_FABRICANTE = 'xq-9' WHERE DESCRICAO = 'Parafuso'");
  struct Case {
    json payload;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"pão", {"PÃO DE QUEIJO"}},
      {"pao", {"PAO FRANCES"}},
      {"queijo", {"PÃO DE QUEIJO", "Queijo minas"}},
      {"789ABC", {"PÃO DE QUEIJO"}},
      {"789abc", {}},
      {"XQ-9", {"Parafuso"}},
      {"laticínios", {"Queijo minas"}},
      {{{"term", nullptr}, {"query", "frances"}}, {"PAO FRANCES"}},
      {{{"term", "queijo"}, {"status", "ativos"}}, {"PÃO DE QUEIJO"}},
      {{{"term", "queijo"}, {"groupId", g}}, {"Queijo minas"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ok("db-search-products", c.payload)), c.expected) << c.payload.dump();
}

TEST_F(ProductQueriesTest, CounterLookups) {
  add_product("Coca-Cola 2L", "7894900011517");
  add_product("Coca velha", "7890000000001", 0);
  for (int i = 0; i < 12; ++i) add_product("Coca lata " + std::to_string(10 + i), "", 1);
  add_product("Serviço de entrega", "", 1, std::nullopt, 0, 0, "Serviço");

  EXPECT_EQ(ok("pdv-find-product", "7894900011517")["DESCRICAO"], "Coca-Cola 2L");
  EXPECT_TRUE(ok("pdv-find-product", "7890000000001").is_null());
  EXPECT_EQ(ok("pdv-find-product", "cola 2")["DESCRICAO"], "Coca-Cola 2L");
  EXPECT_TRUE(ok("pdv-find-product", "inexistente").is_null());

  const json found = ok("pdv-search-products", "  coca ");
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found[0]["DESCRICAO"], "Coca lata 10");
  const auto listed = names(found);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& r : found) EXPECT_NE(r["DESCRICAO"], "Coca velha");
  EXPECT_EQ(ok("pdv-search-products", "789490")[0]["DESCRICAO"], "Coca-Cola 2L");
}

TEST_F(ProductQueriesTest, LowStockLeavesServicesInactiveAndEqualOut) {
  add_product("Arroz", "", 1, std::nullopt, 2, 5);
  add_product("Feijao", "", 1, std::nullopt, 5, 5);
  add_product("Milho", "", 0, std::nullopt, 1, 5);
  add_product("Conserto", "", 1, std::nullopt, 0, 3, "Serviço");
  exec("INSERT INTO ESTOQUE (DESCRICAO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, TIPO) VALUES ('Sal', NULL, 1, NULL)");
  const json r = ok("get-low-stock-products");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Arroz", "Sal"}));
  EXPECT_EQ(r[1]["ESTOQUE_ATUAL"], 0.0);
  EXPECT_EQ(r[0].size(), 5u);
}

TEST_F(ProductQueriesTest, DuplicateCheck) {
  const int64_t id = add_product("Caneta Azul", "  555  ");
  add_product("Lápis", "");
  struct Case {
    json payload;
    bool duplicate;
  };
  const Case cases[] = {
      {{{"barcode", " 555 "}}, true},
      {{{"barcode", "555"}, {"id", id}}, false},
      {{{"barcode", "555"}, {"id", std::to_string(id)}}, false},
      {{{"barcode", "999"}, {"descricao", "Caneta Azul"}, {"tipo", "Produto"}}, false},
      {{{"barcode", "   "}, {"descricao", " caneta azul "}, {"tipo", "produto"}}, true},
      {{{"descricao", "Caneta Azul"}, {"tipo", "Serviço"}}, false},
      {{{"descricao", "Caneta Azul"}, {"tipo", "Produto"}, {"id", id}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("db-check-product", c.payload), json(c.duplicate)) << c.payload.dump();
}

TEST_F(ProductQueriesTest, DeleteTakesStockMovementsAlongAndRefusesHistory) {
  const int64_t plain = add_product("Com movimento");
  exec("INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE) VALUES (?, 'ESTOQUE_INICIAL', 5)",
       {plain});
  exec("INSERT INTO PRODUTO_VARIACOES (ID_PRODUTO, COR) VALUES (?, 'azul')", {plain});
  const json r = ok("db-delete-product", std::to_string(plain));
  EXPECT_EQ(r.dump(), json({{"deletedId", plain}, {"success", true}}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_VARIACOES"), 0);

  const int64_t sold = add_product("Vendido");
  exec("INSERT INTO PRODUTO_VARIACOES (ID_PRODUTO, COR) VALUES (?, 'azul')", {sold});
  add_sale_item(sold);
  EXPECT_EQ(fails("db-delete-product", json{{"ID", sold}}),
            "erro Firebird: error: PRODUTO_COM_HISTORICO: Este produto já possui vendas ou movimentações registradas "
            "e não pode ser excluído para preservar os relatórios. Utilize a opção Inativar.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM PRODUTO_VARIACOES"), 1);

  EXPECT_EQ(fails("db-delete-product", 999999), "erro Firebird: error: Produto não encontrado.");
  EXPECT_EQ(fails("db-delete-product", json{{"id", "x"}}), "Identificador de produto inválido.");
}

TEST_F(ProductQueriesTest, DeleteOfAKitRemovesBothSidesOfItsLinks) {
  const int64_t kit = add_product("Kit");
  const int64_t part = add_product("Peça");
  const int64_t other = add_product("Outro kit");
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
  router.chain[4].fn = [&](const db::DbPool& pool, std::string_view op, const json& payload) {
    return catalog::customers_products_dispatch(pool, op, payload, [&](int32_t pid, bool active) {
      told.emplace_back(pid, active);
      // Another attachment sees the change only once it is committed.
      committed_state.push_back(
          rows("SELECT ATIVO FROM ESTOQUE WHERE ID = ?", {int64_t{pid}}).at(0)["ATIVO"].dump());
    });
  };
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
  const auto missing =
      app::dispatch_channel(*env->pool, "db-set-product-active", json{{"id", 999999}, {"ativo", 1}}, router);
  EXPECT_EQ(missing.error, "erro Firebird: error: Produto não encontrado.");
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(app::dispatch_channel(*env->pool, "db-set-product-active", json{{"ativo", 1}}, router).error,
            "Identificador de produto inválido.");
}

// The bulk product edit's preview and apply through the channels the screen
// uses, on a private database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/bulk_edit.hpp"
#include "catalog/catalog_db_fixture.hpp"

namespace qv::catalog {
namespace {

// The administrator request() puts in the payload. Its id 3 comes back as ID_USUARIO in the ledger
// test, so the two must change together.
const json kAdmin = {{"id", 3}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Builds products and requests that share the running test's family. request() filters on it by
// default, so exact counts such as 502 or 120 hold even if the table has other products.
class BulkDb : public CatalogDb {
 protected:
  // Each test marks its products with its own family, so filters see only them.
  std::string family() {
    // Cut to 60 characters, so two tests whose names agree that far would share a family and count
    // each other's products.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 60);
  }
  json mine() { return json::array({{{"field", "FAMILIA"}, {"op", "eq"}, {"value", family()}}}); }
  int64_t item(json columns = json::object()) {
    columns["FAMILIA"] = family();
    return product(std::move(columns));
  }
  // A null filters argument means the family filter. An empty array is not null and is sent as it
  // is, which leaves the request without the family restriction.
  json request(json actions, json filters = nullptr) {
    return {{"user", kAdmin}, {"filters", filters.is_null() ? mine() : filters}, {"actions", std::move(actions)}};
  }
  // n products of this test's family at the given price, made in one statement.
  void many(int n, double price) {
    // The family goes into the SQL text unescaped. That works because a test name is a C++
    // identifier and cannot hold a quote.
    exec(fmt::format("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < {}) DO BEGIN "
                     "INSERT INTO ESTOQUE (DESCRICAO, FAMILIA, PRECO_VENDA) VALUES ('Lote ' || :I, '{}', {}); "
                     "I = I + 1; END END",
                     n, family(), price));
  }
};

// Groups 7, 9 and 12 form one chain and 13 stands apart, so a tree filter on 7 must reach two
// levels down and still leave 13 out.
TEST_F(BulkDb, GroupTreeFilterAndPathsInThePreview) {
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (7, 'Bebidas', NULL, 1)");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (9, 'Sucos', 7, 2)");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (12, 'Naturais', 9, 3)");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ID_PAI, NIVEL) VALUES (13, 'Outros', NULL, 1)");
  const json tree = json::array({{{"field", "id_grupo"}, {"op", "EQ_TREE"}, {"value", "7"}}});
  auto expanded = expand_group_filters(pool(), json{{"filters", tree}});
  ASSERT_TRUE(expanded);
  EXPECT_EQ((*expanded)["filters"][0]["value"], "7,9,12");
  for (int g : {7, 9, 12, 13}) item({{"ID_GRUPO", g}});

  json filters = mine();
  filters.push_back(tree[0]);
  // Both filters must hold: of the four products, those in 7, 9 and 12 match and the one in 13
  // does not. The third sample entry is the product in group 12, whose "before" text spells out
  // the path from the root.
  auto p = ok("products-bulk-preview", request({{"idGrupo", 13}}, filters));
  EXPECT_EQ(p["totalMatched"], 3);
  ASSERT_EQ(p["sample"].size(), 3u);
  EXPECT_EQ(p["sample"][2]["changes"][0],
            (json{{"field", "ID_GRUPO"}, {"label", "Grupo"}, {"before", "Bebidas › Sucos › Naturais"},
                  {"after", "Outros"}}));
  // A target group that does not exist does not fail the preview; its id is shown in place of a
  // path.
  auto unknown = ok("products-bulk-preview", request({{"idGrupo", 99}}, filters));
  EXPECT_EQ(unknown["sample"][0]["changes"][0]["after"], "#99");
  auto cleared = ok("products-bulk-preview", request({{"idGrupo", "__CLEAR__"}}, filters));
  EXPECT_EQ(cleared["sample"][0]["changes"][0]["after"], "(sem grupo)");
  // Group 0 expands to nothing.
  filters[1]["value"] = "0";
  // An empty expansion is an error here. Dropping the filter instead would widen the selection to
  // the whole family.
  EXPECT_EQ(fails("products-bulk-preview", request({{"ativo", 1}}, filters)), "Selecione o grupo para o filtro.");
}

// 501 products priced 0 plus one priced 10 give 502 matches, above the 500 that triggers the large
// batch warning. The priced one is inserted last and stays outside the 50 sampled, so the whole
// sample is skipped: ten percent of zero gives no new price.
TEST_F(BulkDb, PreviewWarningsAndSample) {
  many(501, 0);
  item({{"PRECO_VENDA", 10}});
  auto p = ok("products-bulk-preview", request({{"precoVenda", {{"mode", "percent"}, {"value", 10}}}}));
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["totalMatched"], 502);
  EXPECT_EQ(p["hasFilter"], true);
  EXPECT_EQ(p["sampleSize"], 50);
  // Skips are counted within the sample, not over the 502 matches, and the second warning repeats
  // this number.
  EXPECT_EQ(p["skippedInSample"], 50);
  EXPECT_EQ(p["warnings"],
            json::array({"Lote grande (mais de 500 itens). Recomendamos criar um backup local antes de aplicar.",
                         "50 item(ns) na amostra serão ignorados por regra de segurança (ex.: custo/preço zerado ou "
                         "estoque não negativo)."}));
  EXPECT_EQ(p["sample"][0]["skippedReason"], "Base zerada para cálculo de venda");
  // many() sets no barcode, and the preview reports that as an empty string rather than null.
  EXPECT_EQ(p["sample"][0]["codigoBarras"], "");

  // Without a filters key the whole table is selected, beyond this test's family, so the total is
  // read from the reply and then looked for in the warning. That warning comes first in the list.
  auto everything = ok("products-bulk-preview", {{"user", kAdmin}, {"actions", {{"ativo", 1}}}});
  EXPECT_EQ(everything["hasFilter"], false);
  const auto total = everything["totalMatched"].get<int64_t>();
  EXPECT_EQ(everything["warnings"][0],
            "Nenhum filtro aplicado: TODOS os " + std::to_string(total) + " itens do cadastro serão atingidos.");
  // Nothing was written by the previews.
  EXPECT_TRUE(rows("SELECT ID FROM ESTOQUE WHERE FAMILIA = ? AND ALTERACAO_PRECO IS NOT NULL", {family()}).empty());
}

TEST_F(BulkDb, ApplyWithoutFilterNeedsTheJsonTrue) {
  const std::string refused = "Para aplicar sem nenhum filtro (em todos os itens), marque a confirmação explícita.";
  json p = {{"user", kAdmin}, {"actions", {{"comissao", 1}}}};
  EXPECT_EQ(fails("products-bulk-apply", p), refused);
  // The string "true" is refused just like a missing flag; the confirmation must be a JSON
  // boolean.
  p["confirmAll"] = "true";
  EXPECT_EQ(fails("products-bulk-apply", p), refused);
  // This apply really runs and sets the commission of every product in the table, whatever its
  // family.
  p["confirmAll"] = true;
  EXPECT_EQ(ok("products-bulk-apply", p)["success"], true);
  // This payload also lacks a filter and a confirmation, yet the permission message is the one
  // returned, so the user's rights are checked first.
  EXPECT_EQ(fails("products-bulk-apply", {{"user", {{"id", 5}, {"privilegio", "Vendedor"}}}, {"actions", {{"ativo", 1}}}}),
            "A alteração em massa exige perfil Administrador ou permissão de Configuração + Produtos.");
  EXPECT_EQ(fails("products-bulk-apply", request(json::object())), "Selecione pelo menos um campo para alterar em massa.");
  // The filter has no value either, but the error is about the field name, which must be on the
  // list of permitted fields.
  EXPECT_EQ(fails("products-bulk-preview", request({{"ativo", 1}}, json::array({{{"field", "SENHA"}, {"op", "eq"}}}))),
            "Campo de filtro não permitido: SENHA");
}

// Fixed values that do not depend on a product's old ones. The NCM is stored without its dots,
// 2202.10.00 becoming 22021000, and the clear marker writes NULL.
TEST_F(BulkDb, SingleStatementPathForFieldsOnly) {
  many(120, 5);
  const int64_t other = product({{"FAMILIA", "outra"}});
  auto r = ok("products-bulk-apply", request({{"ativo", 0}, {"ncm", "2202.10.00"}, {"cest", "__CLEAR__"}}));
  EXPECT_EQ(r["updatedCount"], 120);
  EXPECT_EQ(r["skippedCount"], 0);
  EXPECT_TRUE(r["durationMs"].is_number_integer());
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM ESTOQUE WHERE FAMILIA = ? AND ATIVO = 0 AND NCM = '22021000' AND CEST IS "
                "NULL",
                {family()})["N"],
            120);
  // A product of another family proves that the update kept to its filter.
  EXPECT_EQ(row("SELECT ATIVO FROM ESTOQUE WHERE ID = ?", {other})["ATIVO"], 1);
  // Nothing matches: nothing to do.
  auto none = ok("products-bulk-apply",
                 request({{"ativo", 1}}, json::array({{{"field", "FAMILIA"}, {"op", "eq"}, {"value", "nenhuma"}}})));
  // An empty selection is a success with a count of zero, not an error.
  EXPECT_EQ(none["updatedCount"], 0);
  // A text wider than the column matches nothing; it does not fail the filter.
  const std::string wide(300, 'x');
  for (const char* op : {"eq", "contains", "starts_with"})
    EXPECT_EQ(ok("products-bulk-preview",
                 request({{"ativo", 1}}, json::array({{{"field", "FAMILIA"}, {"op", op}, {"value", wide}}})))["totalMatched"],
              0)
        << op;
}

// The count comes from the UPDATE itself: products that already hold the
// value still count, ids that match no product do not.
TEST_F(BulkDb, SingleStatementCountsEveryMatchingProduct) {
  // The same actions are applied twice to the same four products. A count of changed values would
  // give 0 the second time; the expected answer is 4 again.
  many(4, 5);
  const json actions = {{"comissao", 2}, {"tipo", "Produto"}};
  EXPECT_EQ(ok("products-bulk-apply", request(actions))["updatedCount"], 4);
  EXPECT_EQ(ok("products-bulk-apply", request(actions))["updatedCount"], 4);
  const int64_t a = item(), b = item();
  // Ids and filters narrow the selection together: the family now has six products, but just a and
  // b are counted. The id that matches nothing is not reported as skipped either.
  auto picked = ok("products-bulk-apply",
                   {{"user", kAdmin}, {"selectedIds", {a, b, 987654321}}, {"filters", mine()}, {"actions", actions}});
  EXPECT_EQ(picked["updatedCount"], 2);
  EXPECT_EQ(picked["skippedCount"], 0);
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM ESTOQUE WHERE FAMILIA = ? AND COMISSAO = 2", {family()})["N"], 6);
}

// The first two products cost 5 and sell at 0, so a percentage has no base and they are skipped.
// The other eight sell at 12 to 19 and are updated.
TEST_F(BulkDb, PerProductPathSkipsWhatCannotChange) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(item({{"PRECO_VENDA", i < 2 ? 0.0 : 10.0 + i}, {"PRECO_CUSTO", 5}}));
  auto r = ok("products-bulk-apply",
              request({{"precoVenda", {{"mode", "percent"}, {"value", 10}, {"rounding", "end_90"}}}}));
  EXPECT_EQ(r["updatedCount"], 8);
  EXPECT_EQ(r["skippedCount"], 2);
  auto changed = row("SELECT PRECO_VENDA, MARGEM_LUCRO, ALTERACAO_PRECO - CURRENT_DATE AS DIAS FROM ESTOQUE WHERE ID = ?",
                     {ids[2]});
  EXPECT_EQ(changed["PRECO_VENDA"], 13.9);  // 12 × 1.1 = 13.2 → 13.90
  // The margin is recomputed on cost from the rounded price: (13.90 - 5) / 5 = 178%.
  EXPECT_EQ(changed["MARGEM_LUCRO"], 178.0);
  EXPECT_EQ(changed["DIAS"], 0);
  // A skipped product keeps its price and gets no price change date.
  EXPECT_EQ(row("SELECT PRECO_VENDA, ALTERACAO_PRECO FROM ESTOQUE WHERE ID = ?", {ids[0]}),
            (json{{"PRECO_VENDA", 0.0}, {"ALTERACAO_PRECO", nullptr}}));

  // Products given the same new values share one statement and each still counts.
  auto same = ok("products-bulk-apply", request({{"precoVenda", {{"mode", "set_value"}, {"value", 7}}}}));
  // Setting a value needs no base price, so the two products skipped before now count as well,
  // giving 10.
  EXPECT_EQ(same["updatedCount"], 10);
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM ESTOQUE WHERE FAMILIA = ? AND PRECO_VENDA = 7", {family()})["N"], 10);
}

// Two products have negative stock and one has 3, so two are updated and one is skipped. Each
// correction must leave a movement from the old balance to zero.
TEST_F(BulkDb, ZeroingNegativeStockWritesTheLedger) {
  const int64_t a = item({{"ESTOQUE_ATUAL", -4}, {"PRECO_CUSTO", 2.5}});
  const int64_t b = item({{"ESTOQUE_ATUAL", -2.5}, {"ID_FORNECEDOR", nullptr}});
  const int64_t c = item({{"ESTOQUE_ATUAL", 3}});
  auto r = ok("products-bulk-apply", request({{"zerarEstoqueNegativo", 1}}));
  EXPECT_EQ(r["updatedCount"], 2);
  EXPECT_EQ(r["skippedCount"], 1);
  for (int64_t id : {a, b}) EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {id})["ESTOQUE_ATUAL"], 0.0);
  EXPECT_EQ(row("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {c})["ESTOQUE_ATUAL"], 3.0);
  // Raising -4 to 0 is an entry of 4, a positive quantity, at the product's own cost and under the
  // requesting user.
  auto m = row(
      "SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, ID_USUARIO, ORIGEM_TIPO, "
      "DOC_EXTERNO, OBSERVACAO, ID_DOCUMENTO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?",
      {a});
  EXPECT_EQ(m, (json{{"TIPO_MOVIMENTO", "AJUSTE_ENTRADA"},
                     {"QUANTIDADE", 4.0},
                     {"SALDO_ANTERIOR", -4.0},
                     {"SALDO_POSTERIOR", 0.0},
                     {"CUSTO_UNITARIO", 2.5},
                     {"ID_USUARIO", 3},
                     {"ORIGEM_TIPO", "MANUAL"},
                     {"DOC_EXTERNO", "BULK_EDIT"},
                     {"OBSERVACAO", "Ajuste em massa — zeragem de estoque negativo"},
                     {"ID_DOCUMENTO", nullptr}}));
  // The exact stock moves, so the ledger and the product agree.
  EXPECT_EQ(row("SELECT QUANTIDADE, SALDO_ANTERIOR FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {b}),
            (json{{"QUANTIDADE", 2.5}, {"SALDO_ANTERIOR", -2.5}}));
  // The skipped product gets no movement, not even one of zero quantity.
  EXPECT_TRUE(rows("SELECT ID FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {c}).empty());
}

// With -12, 39 products would go from 20 to 8, but the last would go from 5 to -7. That one
// product must undo the price and stock changes of the whole batch.
TEST_F(BulkDb, ANegativePriceAnywhereRollsEverythingBack) {
  std::vector<int64_t> ids;
  for (int i = 1; i <= 40; ++i) ids.push_back(item({{"PRECO_VENDA", i == 40 ? 5.0 : 20.0}, {"ESTOQUE_ATUAL", -1}}));
  auto err = fails("products-bulk-apply",
                   request({{"precoVenda", {{"mode", "fixed_delta"}, {"value", -12}}}, {"zerarEstoqueNegativo", 1}}));
  EXPECT_EQ(err, "erro Firebird: error: A operação resultaria em preço negativo. Ajuste o percentual ou valor.");
  // 39 and not 40, because the last product's price was 5 from the start.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM ESTOQUE WHERE FAMILIA = ? AND PRECO_VENDA = 20 AND ESTOQUE_ATUAL = -1",
                {family()})["N"],
            39);
  // Movements carry no family, so they are found by the range of ids created above.
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO >= ? AND ID_PRODUTO <= ?",
                {ids.front(), ids.back()})["N"],
            0);
  // The preview refuses with the very same text, so the user learns of the problem before
  // applying.
  EXPECT_EQ(fails("products-bulk-preview", request({{"precoVenda", {{"mode", "fixed_delta"}, {"value", -12}}}})), err);
}

TEST_F(BulkDb, SelectedIdsRestrictTheSelection) {
  const int64_t a = item(), b = item();
  item();
  // The list holds a number, a numeric string, a repeat and a 0. The string is accepted, the
  // repeat counts once and the 0 is dropped, leaving 2. Picked ids alone make hasFilter true, and
  // "5,5" is read with a decimal comma.
  auto p = ok("products-bulk-preview",
              {{"user", kAdmin}, {"selectedIds", {a, std::to_string(b), a, 0}}, {"actions", {{"comissao", "5,5"}}}});
  EXPECT_EQ(p["totalMatched"], 2);
  EXPECT_EQ(p["hasFilter"], true);
  EXPECT_EQ(p["sample"][0]["changes"][0], (json{{"field", "COMISSAO"}, {"label", "Comissão"}, {"before", "0,00%"},
                                                {"after", "5,50%"}}));
}

}  // namespace
}  // namespace qv::catalog

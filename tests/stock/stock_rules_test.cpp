// The stock module's pure rules: movement types, payload readers, the
// permission of the writes, ABC classes and the CSV file format.
#include <gtest/gtest.h>

#include "common/csv.hpp"
#include "stock/abc_curve.hpp"
#include "stock/report_csv.hpp"
#include "stock/stock_json.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {
namespace {

TEST(MovementTypes, ParserTrimsUpperCasesAndMapsAliases) {
  struct Case {
    const char* text;
    const char* name;
    int direction;
  };
  const Case cases[] = {
      {" perda ", "PERDA_AVARIA", -1},    {"avaria", "PERDA_AVARIA", -1},
      {"compra", "ENTRADA_COMPRA", 1},    {"Inventario_Sobra", "INVENTARIO_SOBRA", 1},
      {"\tvenda_pdv\n", "VENDA_PDV", -1}, {"DEVOLUCAO_FORNECEDOR", "DEVOLUCAO_FORNECEDOR", -1},
  };
  for (const auto& c : cases) {
    // The text is trimmed and matched in any case, and both "perda" and "avaria" map to
    // PERDA_AVARIA. The assertion on the result must come before the dereferences below it, since
    // a refusal carries only an error.
    auto t = parse_movement_type(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->name, c.name) << c.text;
    EXPECT_EQ(t->direction, c.direction) << c.text;
  }
  EXPECT_EQ(parse_movement_type("saida").error(), "Tipo de movimentação inválido: 'saida'.");
  // The refusal quotes the trimmed text as it was written; types written only
  // by the system are not accepted from outside.
  EXPECT_EQ(parse_movement_type("  Ajuste_Manual ").error(), "Tipo de movimentação inválido: 'Ajuste_Manual'.");
  EXPECT_EQ(parse_movement_type("").error(), "Tipo de movimentação inválido: ''.");
}

TEST(StockReaders, WholeQuantitiesIdsDecimalsAndOptionalIds) {
  struct Case {
    json v;
    // An empty braces pair in the table gives an empty optional, which sends the case to the
    // refusal branch.
    std::optional<int64_t> quantity;  // none: refused
  };
  // The accepted range is 1 to 1000000, both ends included. A JSON number may be a float if it is
  // whole within a tiny tolerance, so 2.0000000001 reads as 2 and 2.5 is refused. Text is
  // stricter: one leading plus is allowed, but "1.0" and doubled signs are not.
  const Case cases[] = {
      {2, 2},     {2.0, 2},    {"  7 ", 7},       {"+3", 3},           {1000000, 1000000}, {2.5, {}},
      {0, {}},    {-1, {}},    {1000001, {}},     {"+", {}},           {"1.0", {}},        {nullptr, {}},
      {true, {}}, {"12a", {}}, {2.0000000001, 2}, {json::array(), {}}, {"--3", {}}, {"+-3", {}},
  };
  for (const auto& c : cases) {
    auto r = json_whole_quantity(c.v, "Quantidade");
    if (c.quantity) {
      ASSERT_TRUE(r) << c.v.dump();
      EXPECT_EQ(*r, *c.quantity) << c.v.dump();
    } else {
      ASSERT_FALSE(r) << c.v.dump();
      EXPECT_EQ(r.error().text(), "error: Quantidade, deve ser um número inteiro maior que zero.");
    }
  }
  // Identifiers take the database's range.
  EXPECT_EQ(*json_id(2147483647, "Produto"), 2147483647);
  EXPECT_EQ(json_id(2147483648LL, "Produto").error().message, "Produto, deve ser um número inteiro maior que zero.");

  // A comma or a point may be the decimal separator, but not both: "1.234,56" yields 0 instead of
  // an error, as does a boolean.
  EXPECT_DOUBLE_EQ(json_decimal_or_zero("12,5"), 12.5);
  EXPECT_DOUBLE_EQ(json_decimal_or_zero(" 3.25 "), 3.25);
  EXPECT_DOUBLE_EQ(json_decimal_or_zero("1.234,56"), 0);
  EXPECT_DOUBLE_EQ(json_decimal_or_zero(true), 0);
  EXPECT_EQ(json_positive_id(" 12 "), 12);
  EXPECT_EQ(json_positive_id(0), std::nullopt);
  // Unlike a quantity, where 2.0 is accepted, an identifier sent as a float is refused even when
  // whole.
  EXPECT_EQ(json_positive_id(12.0), std::nullopt);
  EXPECT_EQ(json_positive_id("x"), std::nullopt);
}

TEST(StockReaders, WhoMayMoveStock) {
  // Each grant below is enough alone.
  EXPECT_TRUE(can_move_stock({{"privilegio", " administrador "}}));
  EXPECT_TRUE(can_move_stock({{"privilegio", "ADMIN"}}));
  EXPECT_TRUE(can_move_stock({{"permConfig", true}}));
  EXPECT_TRUE(can_move_stock({{"permCadastro", true}}));
  EXPECT_TRUE(can_move_stock({{"permissoes", {{"gestao", {{"estoque", {{"movimentar", true}}}}}}}}));
  EXPECT_TRUE(can_move_stock({{"permissoes", {{"gestao", {{"cadastros", {{"produtos", true}}}}}}}}));
  // Flags count only as JSON booleans, so the text "true" and the number 1 grant nothing.
  EXPECT_FALSE(can_move_stock({{"privilegio", "Vendedor"}, {"permConfig", "true"}, {"permCadastro", 1}}));
  EXPECT_FALSE(can_move_stock(nullptr));
}

TEST(StockRounding, HalvesGoAwayFromZero) {
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_DOUBLE_EQ(round_cents(2.499), 2.5);
  // -0.125 is exact in binary, so this is a true tie: -12.5 cents goes to -13.
  EXPECT_DOUBLE_EQ(round_cents(-0.125), -0.13);
  EXPECT_DOUBLE_EQ(round_qty3(1.23456), 1.235);
}

// Classifies the values in the order given and returns one class per row; at() throws if a row was
// left without CLASSE_ABC.
std::vector<std::string> classes(const std::vector<json>& values) {
  std::vector<json> rows;
  for (const auto& v : values) rows.push_back(json{{"VALOR_CRITERIO", v}});
  abc_classify(rows);
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("CLASSE_ABC").get<std::string>());
  return out;
}

TEST(AbcCurve, ClassIsDecidedOnTheShareBeforeTheRow) {
  using V = std::vector<std::string>;
  // The shares before each row are 0, 50, 80 and 95 %. Below 80 is A, from 80 to below 95 is B,
  // and from 95 on is C.
  EXPECT_EQ(classes({50, 30, 15, 5}), (V{"A", "A", "B", "C"}));
  EXPECT_EQ(classes({90, 10}), (V{"A", "B"}));
  // With no positive total there are no shares to compare, and every row falls to C.
  EXPECT_EQ(classes({0, -4, 0}), (V{"C", "C", "C"}));
  EXPECT_EQ(classes({7}), (V{"A"}));
  // Text values are read as decimals and "abc" counts as 0, so the total is 50 and the shares
  // before the rows are 0, 75 and 100 %.
  EXPECT_EQ(classes({"37,5", 12.5, "abc"}), (V{"A", "A", "C"}));
  // Exactly 80 % (and 95 %) before the row, where a sum of shares falls just short.
  EXPECT_EQ(classes({29, 15, 11}), (V{"A", "A", "B"}));
  EXPECT_EQ(classes({10, 2, 3}), (V{"A", "A", "B"}));
  EXPECT_EQ(classes({40, 17, 3}), (V{"A", "A", "C"}));

  std::vector<json> rows = {json{{"VALOR_CRITERIO", 50}}, json{{"VALOR_CRITERIO", 30}}, json{{"VALOR_CRITERIO", 15}},
                            json{{"VALOR_CRITERIO", 5}}};
  abc_classify(rows);
  EXPECT_EQ(rows[2].at("PARTICIPACAO_PCT"), 15);
  // The stored running share includes the row itself (50 + 30 + 15), while its class was decided
  // on the 80 before it.
  EXPECT_EQ(rows[2].at("ACUMULADO_PCT"), 95);
  EXPECT_EQ(rows[3].at("ACUMULADO_PCT"), 100);

  // A first row that is not an object keeps its place: the next one loses the first-row rule.
  std::vector<json> mixed = {json("x"), json{{"VALOR_CRITERIO", 10}}};
  abc_classify(mixed);
  EXPECT_EQ(mixed[0], "x");
  EXPECT_EQ(mixed[1].at("CLASSE_ABC"), "A");  // P is still 0 < 80
  EXPECT_EQ(mixed[1].at("ACUMULADO_PCT"), 100);
}

TEST(CsvFile, CellsLinesAndByteOrderMark) {
  EXPECT_EQ(common::csv_escape_field(""), "");
  EXPECT_EQ(common::csv_escape_field("a,b"), "a,b");
  EXPECT_EQ(common::csv_escape_field("a\"b"), "\"a\"\"b\"");
  // CR and LF each become a space, hence two here, and a line break alone does not cause quoting;
  // a semicolon or a quote does.
  EXPECT_EQ(common::csv_escape_field("linha1\r\nlinha2"), "linha1  linha2");
  EXPECT_EQ(common::csv_escape_field("x;\ny"), "\"x; y\"");

  // The byte order mark is a separate literal because a hex escape would swallow the "C" that
  // follows as another hex digit. The last line also ends in CRLF.
  EXPECT_EQ(build_report_csv({"Código", "Produto"}, {{"7", "Café; moído"}}),
            "\xEF\xBB\xBF"
            "Código;Produto\r\n7;\"Café; moído\"\r\n");
  // An empty row is kept as a blank line.
  EXPECT_EQ(build_report_csv({"A"}, {{}, {"1"}}),
            "\xEF\xBB\xBF"
            "A\r\n\r\n1\r\n");
  EXPECT_EQ(safe_file_name("relatório março.csv"), "relat_rio_mar_o.csv");
  const std::string def = default_report_file_name();
  // The prefix takes 18 characters and the extension 4, which leaves 15 between them; the test
  // fixes only that length, not their content.
  EXPECT_TRUE(def.starts_with("relatorio_estoque_") && def.ends_with(".csv") && def.size() == 37) << def;
}

}  // namespace
}  // namespace qv::stock

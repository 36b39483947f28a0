// Nutrition tables and the scales' load files through the channels the back
// office calls, against the test database: the table's readers and their
// refusals, then the fixed-width lines of each brand's files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/router.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "devices/devices_db_fixture.hpp"
#include "devices/nutrition_scales.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::devices {
namespace {

namespace fs = std::filesystem;

// googletest takes ownership of the environment registered here and deletes it itself.
// AddGlobalTestEnvironment hands back the base pointer, hence the cast to reach the members the
// fixture uses.
test_db::DocumentsDatabase* const shared = static_cast<test_db::DocumentsDatabase*>(
    ::testing::AddGlobalTestEnvironment(new test_db::DocumentsDatabase("/tmp/qv-scales-XXXXXX", 4)));

// Binary mode keeps the "\r\n" line ends that the expected strings spell out. A file that cannot
// be opened reads as an empty string, so absence is checked with fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class NutritionScales : public ::testing::Test {
 protected:
  // One database serves all the fixture's tests, so both tables are emptied before each. The pool
  // is asserted first because ok() and fails() dereference it; a fatal failure in SetUp makes
  // googletest skip the test body. Files are not cleared here, so a test that checks for a missing
  // file removes the old one or its folder itself.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    shared->tdb->exec("DELETE FROM NUTRICIONAL_TABELAS");
    shared->tdb->exec("DELETE FROM ESTOQUE");
  }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(*shared->pool, channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(*shared->pool, channel, payload);
  }
  // Reads past the channel, straight from the table. Anything but exactly one row comes back as
  // the whole array, and a lookup by column name on an array throws, so a duplicated or missing
  // row cannot pass unnoticed.
  json table_of(int64_t product) {
    auto r = test::query_json(shared->tdb->admin(), "SELECT * FROM NUTRICIONAL_TABELAS WHERE ID_PRODUTO = ?",
                              {product});
    return r.size() == 1 ? r[0] : json(r);
  }
  // The parameters follow the column list, where UNIDADE_SAIDA comes before EH_PESAVEL, not the
  // order of this method's arguments.
  void product(int64_t id, const std::string& name, double price, int weighable, const std::string& unit,
               int active = 1) {
    db::Param p[] = {id, name, price, unit, int64_t{weighable}, int64_t{active}};
    auto r = shared->tdb->admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, EH_PESAVEL, "
        "ATIVO) VALUES (?, ?, 'Produto', ?, 0, 0, ?, ?, ?)",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  fs::path folder() { return shared->home / "docs" / "Quintavelor" / "Balancas"; }
};

// ------------------------------------------------------------- nutrition

TEST_F(NutritionScales, TablesAreSavedAndReadBack) {
  EXPECT_EQ(ok("nutrition-get", {{"productId", 7}}), nullptr);
  const std::string long_portion(100, 'p');
  // Trimming comes before the cut: the portion's blanks go first, then 100 letters become 80.
  // Numbers may arrive as numbers or as text with a comma. The flags take true and 1, but the text
  // "true" is stored as 0, and the negative shelf life becomes 0.
  ok("nutrition-save", {{"productId", 7},
                        {"padrao", "rdc359_360"},
                        {"porcaoDesc", "  " + long_portion + "  "},
                        {"valorEnergetico", "250,5"},
                        {"carboidratos", 12.34},
                        {"sodio", "450"},
                        {"altoSodio", true},
                        {"altoAcucar", 1},
                        {"altoGorduraSat", "true"},
                        {"informacaoExtra", " Contém glúten. "},
                        {"diasValidade", -5}});
  json row = ok("nutrition-get", 7);
  EXPECT_EQ(row, ok("nutrition-get", {{"productId", "7"}}));
  EXPECT_EQ(row["PADRAO"], "RDC359_360");
  EXPECT_EQ(row["PORCAO_DESC"], std::string(80, 'p'));
  EXPECT_EQ(row["PORCAO_GRAMAS"], 0);  // missing: 0, not the column's 100
  EXPECT_EQ(row["VALOR_ENERGETICO"], 250.5);
  EXPECT_EQ(row["CARBOIDRATOS"], 12.34);
  EXPECT_EQ(row["SODIO"], 450);
  EXPECT_EQ(row["ALTO_SODIO"], 1);
  EXPECT_EQ(row["ALTO_ACUCAR"], 1);
  EXPECT_EQ(row["ALTO_GORDURA_SAT"], 0);
  EXPECT_EQ(row["INFORMACAO_EXTRA"], "Contém glúten.");
  EXPECT_EQ(row["DIAS_VALIDADE"], 0);

  // A second save updates the one row.
  struct Rule {
    json given;
    std::string stored;
  };
  // Of these values RDC359_360 alone is kept, after trimming; "RDC359", empty text and null are
  // stored as RDC429. The first save above shows that lower case is accepted too.
  for (const Rule& r : {Rule{"RDC359", "RDC429"}, Rule{"", "RDC429"}, Rule{nullptr, "RDC429"},
                        Rule{" RDC359_360 ", "RDC359_360"}}) {
    ok("nutrition-save", {{"productId", 7}, {"padrao", r.given}, {"altoSodio", false}, {"diasValidade", 3}});
    json t = table_of(7);
    EXPECT_EQ(t["PADRAO"], r.stored) << r.given.dump();
    EXPECT_EQ(t["ALTO_SODIO"], 0);
    EXPECT_EQ(t["DIAS_VALIDADE"], 3);
  }
}

TEST_F(NutritionScales, BadProductIdsAreRefused) {
  for (const json& bad : {json(0), json(-3), json("7"), json(7.5), json(nullptr), json(2147483648LL),
                          json{{"productId", 0}}, json{{"productId", 2147483648LL}}})
    EXPECT_EQ(fails("nutrition-get", bad), "Produto inválido.") << bad.dump();
  // 4294967303 is 2^32 + 7, so an id cut to 32 bits would land on product 7. Unlike the read, the
  // save takes no bare number: json(7) is refused.
  for (const json& bad : {json{{"productId", 0}}, json{{"productId", -1}}, json{{"productId", 4294967303LL}},
                          json::object(), json(7)})
    EXPECT_EQ(fails("nutrition-save", bad), "Produto inválido para tabela nutricional.") << bad.dump();
  EXPECT_TRUE(test::query_json(shared->tdb->admin(), "SELECT * FROM NUTRICIONAL_TABELAS").empty());
}

// ------------------------------------------------------------ scale files

TEST_F(NutritionScales, EachBrandWritesItsFixedWidthLines) {
  product(7, "Pão Francês", 12.9, 1, "KG");
  product(8, "Serviço de fatiar", 2, 0, "UN");
  // ";" and "|" are blanked for every brand, "*" (the Urano field separator) in the Urano file only.
  product(9, "Queijo; Minas | Frescal*", 45.5, 0, "kg");
  product(10, "Inativo", 1, 1, "KG", 0);
  ok("nutrition-save", {{"productId", 7}, {"diasValidade", 3}});
  shared->tdb->exec("UPDATE NUTRICIONAL_TABELAS SET PORCAO_GRAMAS = 49.9, CARBOIDRATOS = 12.34, SODIO = 450, "
                    "VALOR_ENERGETICO = 250.7, PROTEINAS = 0.05, ALTO_SODIO = 1 WHERE ID_PRODUTO = 7");

  json toledo = ok("scales-export-files", {{"marca", "toledo"}});
  EXPECT_EQ(toledo["marca"], "TOLEDO");
  EXPECT_EQ(toledo["totalProdutos"], 2);  // 7 by its flag, 9 by its unit
  EXPECT_EQ(toledo["totalNutricionais"], 1);
  EXPECT_EQ(toledo["pasta"], folder().string());
  EXPECT_EQ(toledo["arquivos"], (json{(folder() / "ITENSMGV.TXT").string(), (folder() / "INFNUTRI.TXT").string()}));
  const std::string mgv = read_file(folder() / "ITENSMGV.TXT");
  // Product 7's line taken apart: "01", then "0", code 000007, price 001290 (12.90 in cents),
  // shelf life 003, and the name without accents padded to 50. Product 9 is not flagged as
  // weighable and got in by its unit; its third character is 1.
  EXPECT_EQ(mgv, "010000007001290003Pao Frances" + std::string(39, ' ') + "\r\n" +
                     "011000009004550000Queijo  Minas   Frescal*" + std::string(26, ' ') + "\r\n");
  // The portion 49.9 and the energy 250.7 lose their fraction and print as 49 and 250.
  // Carbohydrates, protein and sodium are written in tenths and rounded: 12.34 gives 123, 0.05
  // gives 1 and 450 gives 4500. The 1 after the bar is the sodium flag.
  EXPECT_EQ(read_file(folder() / "INFNUTRI.TXT"), "N00000700049025001230001000000000000000004500|001\r\n");

  json filizola = ok("scales-export-files", {{"marca", "Filizola"}, {"apenasPesaveis", false}});
  EXPECT_EQ(filizola["totalProdutos"], 3);
  // Here the name is cut or padded to 22 characters, so product 9 loses its last letters, and the
  // price takes seven digits before the three of the shelf life. P marks product 7 and U the two
  // without the weighable flag.
  EXPECT_EQ(read_file(folder() / "CADTXT.TXT"),
            "000007PPao Frances" + std::string(11, ' ') + "0001290003\r\n" +
                "000008UServico de fatiar     0000200000\r\n"
                "000009UQueijo  Minas   Fresca0004550000\r\n");
  EXPECT_EQ(filizola["arquivos"], (json{(folder() / "CADTXT.TXT").string()}));

  // The text "false" does not switch the filter off as the boolean did for Filizola: the service,
  // product 8, is missing from the file below.
  ok("scales-export-files", {{"marca", "urano"}, {"apenasPesaveis", "false"}});
  EXPECT_EQ(read_file(folder() / "URANO_PROD.TXT"),
            "000007*0*Pao Frances" + std::string(19, ' ') + "*000012,90*003\r\n" +
                "000009*1*Queijo  Minas   Frescal" + std::string(7, ' ') + "*000045,50*000\r\n");
  // An unknown brand writes Toledo's files and is answered upper-cased.
  EXPECT_EQ(ok("scales-export-files", {{"marca", "Prix"}})["marca"], "PRIX");
  EXPECT_EQ(ok("scales-export-files", json::object())["marca"], "TOLEDO");
  EXPECT_EQ(ok("scales-export-files", {{"marca", true}})["marca"], "TOLEDO");
}

TEST_F(NutritionScales, CodesAndShelfLivesAreClampedToTheirFields) {
  product(0, "Zero", 1, 1, "KG");
  product(1234567, "Grande", 1, 1, "KG");
  ok("nutrition-save", {{"productId", 1234567}, {"diasValidade", 1200}});
  const fs::path dir = shared->home / "outra" / "pasta";
  json r = ok("scales-export-files", {{"diretorio", dir.string()}});
  EXPECT_EQ(r["pasta"], dir.string());
  // Code 0 is raised to 000001 and 1234567 is lowered to 999999; the 1200 days become 999.
  EXPECT_EQ(read_file(dir / "ITENSMGV.TXT"), "010000001000100000Zero" + std::string(46, ' ') + "\r\n" +
                                                 "010999999000100999Grande" + std::string(44, ' ') + "\r\n");
  EXPECT_EQ(read_file(dir / "INFNUTRI.TXT").substr(0, 8), "N9999990");
  // Toledo without nutrition tables: only the items file.
  shared->tdb->exec("DELETE FROM NUTRICIONAL_TABELAS");
  fs::remove(dir / "INFNUTRI.TXT");
  json t = ok("scales-export-files", {{"diretorio", dir.string()}});
  EXPECT_EQ(t["arquivos"].size(), 1u);
  EXPECT_EQ(t["totalNutricionais"], 0);
  EXPECT_FALSE(fs::exists(dir / "INFNUTRI.TXT"));
  // No product: empty files, no error.
  shared->tdb->exec("DELETE FROM ESTOQUE");
  EXPECT_EQ(ok("scales-export-files", {{"diretorio", dir.string()}})["totalProdutos"], 0);
  EXPECT_EQ(read_file(dir / "ITENSMGV.TXT"), "");
}

TEST_F(NutritionScales, ValuesThatDoNotFitStopTheExportBeforeAnyFileIsWritten) {
  product(7, "Pão", 10000, 1, "KG");
  fs::remove_all(folder());
  // 10000.00 is 1000000 cents, seven digits, and Toledo's price field holds six, so 9999.99 is the
  // highest price. The refusal must come before the folder is created, which is why the folder was
  // removed first.
  EXPECT_EQ(fails("scales-export-files", {{"marca", "TOLEDO"}}),
            "Produto #7: valor fora do limite do arquivo da balança (PRECO_VENDA).");
  EXPECT_FALSE(fs::exists(folder()));
  // Filizola's field holds it; a negative price fits nowhere.
  ok("scales-export-files", {{"marca", "FILIZOLA"}});
  EXPECT_EQ(read_file(folder() / "CADTXT.TXT"), "000007PPao" + std::string(19, ' ') + "1000000000\r\n");
  shared->tdb->exec("UPDATE ESTOQUE SET PRECO_VENDA = -1 WHERE ID = 7");
  EXPECT_EQ(fails("scales-export-files", {{"marca", "URANO"}}),
            "Produto #7: valor fora do limite do arquivo da balança (PRECO_VENDA).");
  EXPECT_FALSE(fs::exists(folder() / "URANO_PROD.TXT"));

  shared->tdb->exec("UPDATE ESTOQUE SET PRECO_VENDA = 5 WHERE ID = 7");
  ok("nutrition-save", {{"productId", 7}, {"sodio", 10000}});
  fs::remove_all(folder());
  EXPECT_EQ(fails("scales-export-files", {{"marca", "TOLEDO"}}),
            "Produto #7: valor fora do limite do arquivo da balança (SODIO).");
  EXPECT_FALSE(fs::exists(folder()));
  // Sodium has five digits in tenths: 9999.9 becomes 99999 and fits, while 10000 needed six. With
  // sodium in range the refusal moves on to the negative carbohydrates, which the save itself
  // accepts.
  ok("nutrition-save", {{"productId", 7}, {"sodio", 9999.9}, {"carboidratos", -1}});
  EXPECT_EQ(fails("scales-export-files", {{"marca", "TOLEDO"}}),
            "Produto #7: valor fora do limite do arquivo da balança (CARBOIDRATOS).");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(NutritionScales, TheFolderMustBeAbsoluteAndLinksAreReplacedNotFollowed) {
  product(7, "Pão", 1, 1, "KG");
  EXPECT_EQ(fails("scales-export-files", {{"diretorio", "relativa/pasta"}}),
            "Pasta de exportação inválida: relativa/pasta (informe o caminho completo).");
  const fs::path dir = shared->home / "links";
  fs::create_directories(dir);
  const fs::path target = shared->home / "alvo.txt";
  { std::ofstream(target) << "intocado"; }
  // The link stands where the export writes its items file. Writing through it would change
  // alvo.txt, so the test expects the target untouched and a plain file in the link's place.
  fs::create_symlink(target, dir / "ITENSMGV.TXT");
  ok("scales-export-files", {{"diretorio", dir.string()}});
  EXPECT_EQ(read_file(target), "intocado");
  EXPECT_FALSE(fs::is_symlink(dir / "ITENSMGV.TXT"));
  EXPECT_EQ(read_file(dir / "ITENSMGV.TXT").substr(0, 18), "010000007000100000");
  // A folder that is a file.
  { std::ofstream(shared->home / "arquivo") << "x"; }
  EXPECT_TRUE(fails("scales-export-files", {{"diretorio", (shared->home / "arquivo").string()}})
                  .starts_with("Falha ao criar pasta de exportação: "));
}

// A terminal waits for its server to upgrade: without the table the three
// operations answer the owner's refusal, and no file is written.
TEST(NutritionScalesTerminal, WithoutTheTableEveryOperationAnswersTheServersRefusal) {
  test::OwnerSetup env;
  env.become_terminal();
  // Reset at both ends of the test, so that no result kept from the other tests decides the
  // answers here and none from here reaches them.
  reset_nutrition_schema_check();
  auto pool = env.app_pool();
  const std::pair<const char*, json> calls[] = {
      {"nutrition-get", 7},
      {"nutrition-save", {{"productId", 7}}},
      {"scales-export-files", {{"marca", "TOLEDO"}}},
  };
  for (const auto& [channel, payload] : calls) {
    auto o = app::dispatch_channel(pool, channel, payload);
    ASSERT_TRUE(o.is_error()) << channel;
    EXPECT_EQ(o.error, db::kTerminalSchemaRefusal) << channel;
  }
  EXPECT_FALSE(*db::table_exists(pool, "NUTRICIONAL_TABELAS"));
  reset_nutrition_schema_check();
}

}  // namespace
}  // namespace qv::devices

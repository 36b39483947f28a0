/*
 * Exercises creating and editing products through their channels, and the readers that turn form
 * values into stored ones. A test takes a complete valid form, overrides the fields it cares
 * about, sends it as some user and reads the product, stock movement and operation tables back
 * with SQL. Each form carries a request id that ties a reply to its input, so a test of replay has
 * to resend the very same form. Refusals come back as ordinary replies with a message and an
 * uncertain flag. The last test puts its own services into the router to control the schema,
 * commit and GTIN steps.
 */
#include <gtest/gtest.h>

#include "catalog/product_fields.hpp"
#include "catalog/product_operations.hpp"
#include "catalog_db.hpp"
#include "fiscal/product_fiscal.hpp"

using namespace qv;
using qv::catalog::test_db::CatalogTest;
using qv::catalog::test_db::kAdmin;
using nlohmann::json;

namespace {

// A different request id for every attempt of a test.
std::string request_id() {
  // The counter lives as long as the process, so ids do not repeat between tests. A repeated id
  // would be answered as a replay or refused as reused. The text is 36 characters in UUID form,
  // which fits the buffer with its ending null.
  static int n = 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n);
  return buf;
}

// May create and edit products but lacks permConfig, the right needed to change price, cost, type
// or stock. The id differs from the administrator's, which the replay tests rely on.
const json kClerk = {{"id", 7}, {"privilegio", "Caixa"}, {"permCadastro", true}};

}  // namespace

// The readers are called directly, without a database. Prices are in whole cents, and a fallback
// such as value_or(-1) is a result no accepted input here gives.
TEST(ProductFields, Readers) {
  using catalog::read_price_cents;
  // For an optional price, blank text and null both mean 0; the plain price reader below refuses
  // null.
  EXPECT_EQ(catalog::read_optional_price_cents(json("12,5")).value_or(-1), 1250);
  EXPECT_EQ(catalog::read_optional_price_cents(json("")).value_or(-1), 0);
  EXPECT_EQ(catalog::read_optional_price_cents(json(nullptr)).value_or(-1), 0);
  // Numbers round to the nearest cent: 10.001 gives 1000, and 0.125, exactly twelve and a half
  // cents, goes up to 13.
  EXPECT_EQ(read_price_cents(json(10.001)).value_or(-1), 1000);
  EXPECT_EQ(read_price_cents(json(0.125)).value_or(-1), 13);
  // With a comma as the decimal mark, dots are thousands marks, so 1.234,56 is 123456 cents. A
  // currency sign in front is dropped, while a second comma makes the text unreadable.
  EXPECT_EQ(read_price_cents(json("1.234,56")).value_or(-1), 123456);
  EXPECT_EQ(read_price_cents(json("R$ 9,49")).value_or(-1), 949);
  EXPECT_FALSE(read_price_cents(json("9,4,9")));
  // Past the largest accepted amount the price is refused, not cut down to the limit.
  EXPECT_FALSE(read_price_cents(json(10000000000.01)));
  EXPECT_FALSE(read_price_cents(json(nullptr)));
  EXPECT_FALSE(read_price_cents(json(true)));
  // Two stock readers: read_stock_quantity allows a negative number, read_stock_count does not.
  // Creating a product refuses a negative stock, while editing accepts one.
  EXPECT_EQ(catalog::read_stock_quantity(json(" -2 ")).value_or(99), -2);
  EXPECT_FALSE(catalog::read_stock_count(json(-2)));
  EXPECT_EQ(catalog::read_stock_count(json("28,5")).value_or(0), 28.5);
  EXPECT_EQ(catalog::read_stock_count(json("1.234,5")).value_or(0), 1234.5);
  EXPECT_EQ(catalog::read_stock_count(json(2.5)).value_or(0), 2.5);
  // Too many decimals gives an error of its own, so the user is told what to change instead of
  // getting the general stock message.
  EXPECT_EQ(db::sale_validation_message(catalog::read_stock_count(json("0,1234")).error()), "Use até 3 casas decimais.");
  EXPECT_FALSE(catalog::read_stock_quantity(json(1000000001)));
  // Text in hexadecimal or with an exponent is refused, although common C++ number parsers would
  // read it.
  EXPECT_FALSE(catalog::read_stock_quantity(json("0x10")));
  EXPECT_FALSE(catalog::read_stock_quantity(json("1e3")));
  // Text flags are trimmed and read in any case; blank text takes the fallback. The pair with 1.0
  // shows that a floating-point number is neither yes nor no: the result follows the fallback both
  // times.
  EXPECT_TRUE(catalog::read_flag(json(" SIM "), false));
  EXPECT_FALSE(catalog::read_flag(json("nao"), true));
  EXPECT_TRUE(catalog::read_flag(json(""), true));
  EXPECT_TRUE(catalog::read_flag(json(1.0), true));
  EXPECT_FALSE(catalog::read_flag(json(1.0), false));
  // The second argument is returned for a negative number, so -5 gives 7. Negative zero counts as
  // zero and does not fall back.
  EXPECT_EQ(catalog::read_non_negative_number(json("2,5"), 7), 2.5);
  EXPECT_EQ(catalog::read_non_negative_number(json(-0.0), 7), 0.0);
  EXPECT_EQ(catalog::read_non_negative_number(json(-5), 7), 7);
  // A leading plus is allowed. Negative and fractional input gives no value at all, and the caller
  // decides what that means.
  EXPECT_EQ(catalog::read_non_negative_integer(json("+12")), 12);
  EXPECT_EQ(catalog::read_non_negative_integer(json("-5")), std::nullopt);
  EXPECT_EQ(catalog::read_non_negative_integer(json(2.5)), std::nullopt);
  // The date needs two-digit months and days and has to exist in the calendar: 29 February passes
  // for 2024, a leap year. The result has two layers, a refusal outside and an optional date
  // inside, hence the double value().
  EXPECT_FALSE(catalog::read_validity_date(json("2025-2-3")));
  EXPECT_FALSE(catalog::read_validity_date(json("2025-02-30")));
  EXPECT_EQ(catalog::read_validity_date(json("2024-02-29")).value().value(), "2024-02-29");
  // The right comes from an administrator's privilegio, trimmed and in any case, or from the
  // nested permissoes entry. permCadastro must be the JSON value true: 1 does not count, and
  // permissoes given as text is ignored.
  EXPECT_TRUE(catalog::can_edit_products(json{{"privilegio", " ADMIN "}}));
  EXPECT_TRUE(catalog::can_edit_products(json{{"permissoes", {{"gestao", {{"cadastros", {{"produtos", true}}}}}}}}));
  EXPECT_FALSE(catalog::can_edit_products(json{{"permCadastro", 1}, {"permissoes", "x"}}));
}

// Helpers for sending forms and reading back what was stored. Apart from the direct dispatches,
// requests go through ok(), which takes the acting user as a separate argument.
class ProductOperationsTest : public CatalogTest {
 protected:
  // A complete valid form, with the given fields laid over it. The defaults are sent on edits too:
  // an edit that does not restate estoque_atual sends 0, and that counts as a stock change if the
  // product holds anything else. The price and cost defaults work the same way.
  json form(json fields) {
    json f = {{"descricao", "Produto teste"}, {"tipo", "Produto"}, {"preco_venda", "10,00"}, {"preco_custo", "4"},
              {"estoque_atual", 0},          {"estoque_minimo", 0}, {"requestId", request_id()}, {"motivo", ""}};
    for (auto& [k, v] : fields.items()) f[k] = v;
    return f;
  }
  json create(const json& fields, const json& user = kAdmin) { return ok("db-create-product", form(fields), user); }
  // For tests that need a product to start from: it checks that the create succeeded and returns
  // the new id, or 0 when the reply has none.
  int64_t created(const json& fields) {
    const json r = create(fields);
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    return r.value("ID", int64_t{0});
  }
  // Builds a new form with its own request id, so that edits are not taken for replays. The id is
  // sent as text.
  json edit(int64_t id, const json& fields, const json& user = kAdmin) {
    json f = form(fields);
    f["id"] = std::to_string(id);
    return ok("db-update-product", f, user);
  }
  // For definite refusals only. The defaults passed to value() are the wrong answers, so a reply
  // without success or uncertain fails the check instead of passing unnoticed.
  std::string message(const json& reply) {
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
    EXPECT_EQ(reply.value("uncertain", true), false) << reply.dump();
    return reply.value("message", std::string("(sem mensagem)"));
  }
  // The date is turned into text by the database, so the check does not depend on how date columns
  // are converted to JSON.
  std::string text_of_date(int64_t id) {
    return rows("SELECT CAST(VALIDADE AS VARCHAR(10)) AS V FROM ESTOQUE WHERE ID = ?", {id}).at(0)["V"];
  }
  // For products created without keeping the reply. With several of the same name it gives
  // whichever row comes first.
  int64_t product_id_of(const std::string& name) {
    return rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = ?", {name}).at(0)["ID"];
  }
  json product(int64_t id) { return rows("SELECT * FROM ESTOQUE WHERE ID = ?", {id}).at(0); }
  // Reads the movements of every product, oldest first. Tests that compare its size therefore
  // count on starting with an empty table.
  json movements() {
    return rows("SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, ID_USUARIO, "
                "ORIGEM_TIPO, OBSERVACAO, ID_DOCUMENTO FROM MOVIMENTACOES_ESTOQUE ORDER BY ID");
  }
};

// An opening stock above zero writes one ESTOQUE_INICIAL movement from 0 to the new balance, at
// the product's cost and in the user's name.
TEST_F(ProductOperationsTest, CreateWritesTheOpeningStockMovement) {
  // A weighed opening stock, typed as the form sends it: three decimals are kept.
  const json r = create({{"estoque_atual", "28,5"}, {"preco_custo", "2,50"}, {"custo_medio", 0}});
  ASSERT_EQ(r.value("success", false), true) << r.dump();
  // A successful reply holds success and ID and nothing more.
  ASSERT_EQ(r.size(), 2u) << r.dump();
  const int64_t id = r["ID"].get<int64_t>();
  const json p = product(id);
  EXPECT_EQ(p["ESTOQUE_ATUAL"], 28.5);
  EXPECT_EQ(p["PRECO_CUSTO"], 2.5);
  // The form sent an average cost of 0, and on creation that is replaced by the purchase cost of
  // 2.50. An edit, by contrast, stores a 0 as sent.
  EXPECT_EQ(p["CUSTO_MEDIO"], 2.5);
  EXPECT_EQ(p["ATIVO"], 1);
  EXPECT_EQ(p["VENDA_FRACIONADA"], 1);
  EXPECT_EQ(p["FATOR_CONVERSAO"], 1.0);
  const json m = movements();
  ASSERT_EQ(m.size(), 1u);
  // Comparing the dumped text also checks the number types: as json values 28 and 28.0 are equal,
  // but they print differently. Keys come out sorted, so the order they are written in here does
  // not matter.
  EXPECT_EQ(m[0].dump(), json({{"CUSTO_UNITARIO", 2.5},
                               {"ID_DOCUMENTO", id},
                               {"ID_USUARIO", 1},
                               {"OBSERVACAO", "Estoque inicial no cadastro do produto"},
                               {"ORIGEM_TIPO", "PRODUTO"},
                               {"QUANTIDADE", 28.5},
                               {"SALDO_ANTERIOR", 0.0},
                               {"SALDO_POSTERIOR", 28.5},
                               {"TIPO_MOVIMENTO", "ESTOQUE_INICIAL"}})
                           .dump());
}

// The type is trimmed and stored in its accented spelling. A service keeps the stock it was given,
// yet no movement is written for it, nor for a product that starts at zero.
TEST_F(ProductOperationsTest, ServicesAndZeroStockGetNoMovement) {
  const int64_t service = created({{"tipo", " servico "}, {"estoque_atual", 3}, {"descricao", "Instalação"}});
  created({{"estoque_atual", "0"}});
  EXPECT_EQ(product(service)["TIPO"], "Serviço");
  EXPECT_EQ(product(service)["ESTOQUE_ATUAL"], 3.0);
  EXPECT_TRUE(movements().empty());
}

// A request id is bound to the input and to the user. The same form from the same user gets the
// first reply again, character for character, and writes nothing; any difference is refused.
TEST_F(ProductOperationsTest, RepeatedRequestReplaysAndChangedInputIsRefused) {
  // Kept in a variable, because calling form() again would give a new request id and so a second
  // product.
  json f = form({{"estoque_atual", 2}});
  const json first = ok("db-create-product", f);
  ASSERT_EQ(first.value("success", false), true) << first.dump();
  const json again = ok("db-create-product", f);
  EXPECT_EQ(again.dump(), first.dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 1);
  EXPECT_EQ(movements().size(), 1u);
  f["preco_venda"] = "11,00";
  EXPECT_EQ(message(ok("db-create-product", f)),
            "Identificador reutilizado com dados diferentes. Inicie uma nova operação.");
  // The first price is restored, so the only difference left is the user, and that alone is enough
  // for a refusal.
  f["preco_venda"] = "10,00";
  EXPECT_EQ(message(ok("db-create-product", f, kClerk)),
            "Identificador reutilizado com dados diferentes. Inicie uma nova operação.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 1);

  // The screen asks after an uncertain reply.
  const json status = ok("business-operation-status", f["requestId"]);
  EXPECT_EQ(status.dump(), json({{"completed", true}, {"result", first}}).dump());
  // Another user asking about the same id is told it is not completed, and does not get to see the
  // stored reply.
  EXPECT_EQ(ok("business-operation-status", f["requestId"], kClerk).dump(), R"({"completed":false})");
}

// The picture limit applies to the whole data URL: 34 characters of prefix and signature plus the
// filler make 358400, or 350 × 1024. One more character is refused.
TEST_F(ProductOperationsTest, CreateRefusalsLeaveNothingBehind) {
  // A PNG's signature, then zero bytes up to the size limit.
  const std::string big_image = "data:image/png;base64,iVBORw0KGgoA" + std::string(358400 - 34, 'A');
  // These two rows let the case naming group 5 and supplier 6 be accepted; the ids 42, 43 and 77
  // are never inserted.
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (5, 'Bebidas')");
  exec("INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (6, 'Distribuidora')");
  // Needed for accented letters: "é" takes two bytes in UTF-8, while the std::string fill
  // constructor repeats a single byte.
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    json fields;
    std::string message;  // empty: accepted
  };
  // Each case lays its fields over the valid form, so the named field is the only thing that can
  // cause the refusal. Accepted cases sit next to refused ones to mark the edge of a limit.
  const Case cases[] = {
      {{{"tipo", "Kit"}}, "Tipo ou estoque inválido."},
      {{{"estoque_atual", -2}}, "Tipo ou estoque inválido."},
      {{{"estoque_atual", 2.5001}}, "Use até 3 casas decimais."},
      {{{"estoque_atual", "2,5,0"}}, "Tipo ou estoque inválido."},
      {{{"estoque_minimo", 1000000001}}, "Tipo ou estoque inválido."},
      {{{"preco_venda", "1,234,56"}}, "Valor monetário inválido."},
      {{{"preco_custo", 10000000000.01}}, "Valor monetário inválido."},
      {{{"descricao", "   "}}, "Informe a descrição do produto."},
      {{{"validade", "2025-02-30"}}, "Validade inválida."},
      {{{"validade", "2025-2-3"}}, "Validade inválida."},
      {{{"cor", [] {
           // 31 letters of two bytes make 62 bytes, over the 60 that the next case shows to be
           // accepted: this limit counts bytes. The description limit further down counts
           // characters.
           std::string s;
           for (int i = 0; i < 31; ++i) s += "ç";
           return s;
         }()}},
       "Cor inválido."},
      {{{"cor", std::string(60, 'c')}}, ""},
      {{{"tamanho", std::string(41, 't')}}, "Tamanho inválido."},
      {{{"observacoes", std::string(4000, 'o')}}, ""},
      {{{"observacoes", [] {
           // Again a limit in bytes: 2001 two-byte letters make 4002, while 4000 plain letters
           // have just been accepted.
           std::string s;
           for (int i = 0; i < 2001; ++i) s += "é";
           return s;
         }()}},
       "Observações inválido."},
      {{{"cod_fabricante", std::string(61, 'x')}}, "Código do Fabricante inválido."},
      {{{"id_fornecedor", "abc"}}, "Fornecedor inválido."},
      {{{"id_grupo", 0}}, "Grupo de produtos inválido."},
      {{{"imagem_data_url", big_image}}, ""},
      {{{"imagem_data_url", big_image + "A"}}, "Imagem do produto muito grande (máximo 350 KB após otimização)."},
      {{{"imagemDataUrl", "data:image/gif;base64,R0lG"}}, "Formato de imagem inválido. Use apenas PNG, JPG ou WebP."},
      {{{"imagem_data_url", "data:image/png;base64,AAAA\nBBBB"}}, "Dados de imagem corrompidos ou inválidos."},
      {{{"imagem_data_url", 5}}, "Formato de imagem do produto inválido."},
      // What the form names must exist; a picture's bytes are not looked into.
      {{{"id_grupo", 5}, {"id_fornecedor", 6}}, ""},
      {{{"id_grupo", 42}}, "Grupo não encontrado."},
      {{{"idGrupo", "43"}}, "Grupo não encontrado."},
      {{{"id_fornecedor", 77}}, "Fornecedor não encontrado."},
      {{{"imagem_data_url", "data:image/png;base64,iVBORw0KGgo="}}, ""},
      {{{"imagem_data_url", "data:image/jpeg;base64,/9j/4AAQSkZJRg=="}}, ""},
      {{{"imagem_data_url", "data:image/webp;base64,UklGRiQAAABXRUJQVlA4"}}, ""},
      {{{"imagem_data_url", "data:image/jpeg;base64,iVBORw0KGgo="}}, ""},  // a PNG saved as a JPEG
      {{{"imagem_data_url", "data:image/png;base64," + std::string(358400 - 22, 'A')}}, ""},
      // Texts longer than their columns, counted in characters.
      {{{"descricao", repeat("é", 150)}}, ""},
      {{{"descricao", repeat("é", 151)}}, "Descrição com mais de 150 caracteres."},
      {{{"codigo_barras", std::string(51, '7')}}, "Código de barras com mais de 50 caracteres."},
      {{{"unidade_saida", "UNIDADES123"}}, "Unidade de saída com mais de 10 caracteres."},
      {{{"unidade_entrada", "CAIXA COM 12"}}, "Unidade de entrada com mais de 10 caracteres."},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted ones add products along the way.
    const int64_t before = count("SELECT COUNT(*) FROM ESTOQUE");
    const json r = create(c.fields);
    if (c.message.empty()) {
      // The fields are cut to 80 characters, since the picture cases would otherwise fill the log
      // with hundreds of kilobytes.
      EXPECT_EQ(r.value("success", false), true) << c.fields.dump().substr(0, 80) << r.dump();
    } else {
      EXPECT_EQ(message(r), c.message) << c.fields.dump().substr(0, 80);
      EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), before);
    }
  }
  // Each accepted create leaves one product and one operation record. A refusal leaves neither, so
  // its request id is not used up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), count("SELECT COUNT(*) FROM ESTOQUE"));
}

// Odd but harmless values are adjusted rather than refused: trimmed, capped, rounded or stored as
// NULL.
TEST_F(ProductOperationsTest, FieldRulesOnCreate) {
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (3, 'Papelaria')");
  // id_grupo wins over idGrupo when both are sent. Group 99 does not exist, so reading the other
  // key would have refused the whole form.
  const int64_t id = created({{"custo_medio", "1,75"},
                              {"comissao", 150},
                              {"validade_dias", "-5"},
                              {"fator_conversao", "2,123456"},
                              {"id_grupo", " 3 "},
                              {"idGrupo", 99},
                              {"codigo_barras", "  789  "},
                              {"unidade_saida", "   "},
                              {"eh_pesavel", "sim"},
                              {"venda_fracionada", "nao"},
                              {"validade", "2026-03-01"}});
  const json p = product(id);
  EXPECT_EQ(p["CUSTO_MEDIO"], 1.75);
  // A commission of 150 is capped at 100.
  EXPECT_EQ(p["COMISSAO"], 100.0);
  // A negative number of days is stored as NULL, meaning none was given, and does not stop the
  // save.
  EXPECT_TRUE(p["VALIDADE_DIAS"].is_null());
  // The factor is rounded to four decimals: 2,123456 becomes 2.1235.
  EXPECT_EQ(p["FATOR_CONVERSAO"], 2.1235);
  EXPECT_EQ(p["ID_GRUPO"], 3);
  EXPECT_EQ(p["CODIGO_BARRAS"], "789");
  // A unit made of spaces counts as empty and is stored as NULL, not as blank text.
  EXPECT_TRUE(p["UNIDADE_SAIDA"].is_null());
  EXPECT_EQ(p["EH_PESAVEL"], 1);
  EXPECT_EQ(p["VENDA_FRACIONADA"], 0);
  EXPECT_EQ(text_of_date(id), "2026-03-01");
  // A sign after the sign is no number, not a negative one.
  EXPECT_EQ(edit(id, {{"validade_dias", "+-5"}}).value("success", false), true);
  EXPECT_TRUE(product(id)["VALIDADE_DIAS"].is_null());
  EXPECT_EQ(edit(id, {{"validade_dias", "+7"}}).value("success", false), true);
  EXPECT_EQ(product(id)["VALIDADE_DIAS"], 7);
}

// Fiscal values are cleaned up instead of refused, and what cannot be used falls back to a
// default. Contrast the product's own fields, where a bad value often stops the save.
TEST_F(ProductOperationsTest, FiscalObjectIsStoredWithTheProduct) {
  const int64_t id = created({{"fiscal",
                               {{"ncm", "2202.10.00"},
                                {"cest", "03.007.00"},
                                {"unidadeTributavel", "kg"},
                                {"cfopInterno", "abc"},
                                {"csosn", "  "},
                                {"aliquotaIcms", "150"},
                                {"origemMercadoria", "9"},
                                {"temIs", false},
                                {"cstIs", "X"},
                                {"cbenef", " "},
                                {"indEscala", "sim"},
                                {"qtdTributavel", 0}}}});
  const json p = product(id);
  // The dots typed in NCM and CEST are dropped and only the digits are stored.
  EXPECT_EQ(p["NCM"], "22021000");
  EXPECT_EQ(p["CEST"], "0300700");
  EXPECT_EQ(p["UNIDADE_TRIBUTAVEL"], "KG");
  // Text that is no code takes the default, the same treatment as a field left out (CFOP_EXTERNO)
  // or left blank (CSOSN).
  EXPECT_EQ(p["CFOP_INTERNO"], "5102");
  EXPECT_EQ(p["CFOP_EXTERNO"], "6102");
  EXPECT_EQ(p["CSOSN"], "102");
  // Numbers outside their range are brought to the nearest end: 150 becomes 100 here, and 9
  // becomes 8 on the next line.
  EXPECT_EQ(p["ALIQUOTA_ICMS"], 100.0);
  EXPECT_EQ(p["ORIGEM_MERCADORIA"], 8);
  // Because temIs is false, the cstIs sent with it is discarded and stored as empty text. A blank
  // cbenef becomes NULL instead.
  EXPECT_EQ(p["CST_IS"], "");
  EXPECT_TRUE(p["CBENEF"].is_null());
  EXPECT_EQ(p["IND_ESCALA"], "S");
  // A taxable quantity of 0 is replaced by 1.
  EXPECT_EQ(p["QTD_TRIBUTAVEL"], 1.0);
  EXPECT_EQ(p["ALIQUOTA_CBS"], 0.9);
}

// A round trip of the fiscal fields through create and edit: a column missing from either write
// would come back different from what was sent.
TEST_F(ProductOperationsTest, CreateAndEditWriteEveryFiscalColumn) {
  const json full = {
      {"ncm", "22021000"}, {"cest", "0300700"}, {"gtinEan", "7891234567895"}, {"unidadeTributavel", "cx"},
      {"cfopInterno", "5405"}, {"cfopExterno", "6404"}, {"origemMercadoria", 2}, {"csosn", "500"},
      {"cstIcms", "60"}, {"aliquotaIcms", 18}, {"cstPis", "01"}, {"aliquotaPis", 1.65}, {"cstCofins", "01"},
      {"aliquotaCofins", 7.6}, {"cstIpi", "50"}, {"aliquotaIpi", 5}, {"cstIbsCbs", "200"}, {"cclassTrib", "200001"},
      {"aliquotaCbs", 8.8}, {"aliquotaIbsUf", 10}, {"aliquotaIbsMun", 7.7}, {"reducaoAliquota", 60},
      {"creditoPresumidoRtc", "CP01"}, {"temIs", true}, {"cstIs", "000"}, {"cclassTribIs", "000001"},
      {"aliquotaIs", 2}, {"servicoCtribNac", "010101"}, {"servicoNbs", "115021000"}, {"servicoCindop", "100301"},
      {"servicoAliquotaIss", 5}, {"servicoIssRetido", true}, {"servicoLocalIncidencia", "LOCAL_PRESTACAO"},
      {"tipoItemSped", "04"}, {"cbenef", "sp070001"}, {"indEscala", "N"}, {"cnpjFabricante", "12345678000195"},
      {"codFci", "b01f70af-10bf-4b1f-848c-65ff57f616fe"}, {"codAnp", "320102001"}, {"aliquotaFcp", 2},
      {"enqIpi", "301"}, {"qtdTributavel", 12}, {"anvisaCodigo", "1234567890123"},
      {"anvisaMotivoIsencao", "Isento"}, {"anvisaPmc", 19.9}};
  // Reads the columns back into the same type the parser returns, so one comparison covers all the
  // fields. The expected side is the parsed form, since the parser may change what was typed.
  const auto stored = [&](int64_t id) {
    auto r = env->tdb->admin().query(fiscal::product_fiscal_select_sql(), std::vector<db::Param>{id});
    EXPECT_TRUE(r && r->size() == 1);
    return fiscal::product_fiscal_from_row(r->at(0));
  };
  const int64_t id = created({{"fiscal", full}});
  EXPECT_EQ(stored(id), fiscal::parse_product_fiscal(full));
  // Guards the checks around it: if the full set equalled the defaults, a write that did nothing
  // could pass.
  EXPECT_NE(stored(id), fiscal::default_product_fiscal());
  // An empty fiscal object resets every field to its default. Leaving "fiscal" out altogether
  // keeps what is stored.
  ASSERT_EQ(edit(id, {{"fiscal", json::object()}}).value("success", false), true);
  EXPECT_EQ(stored(id), fiscal::default_product_fiscal());
  ASSERT_EQ(edit(id, {{"fiscal", full}}).value("success", false), true);
  EXPECT_EQ(stored(id), fiscal::parse_product_fiscal(full));
}

// Product, stock movement and fiscal columns are saved together or not at all, on create and on
// edit alike.
TEST_F(ProductOperationsTest, AFailedFiscalWriteRollsTheProductBack) {
  // A trigger refuses one NCM, as the server would refuse any statement.
  exec("CREATE EXCEPTION QVT_FISCAL_RECUSADO 'gravação fiscal recusada'");
  // The trigger fires on UPDATE only. A create therefore gets its product row in first and fails
  // when the fiscal columns are written, which is the moment the rollback matters.
  exec("CREATE TRIGGER QVT_FISCAL_FALHA FOR ESTOQUE BEFORE UPDATE AS BEGIN "
       "IF (NEW.NCM = '99999999') THEN EXCEPTION QVT_FISCAL_RECUSADO; END");
  // The stock of 3 would bring an opening movement, so the empty movement table below shows that
  // it was undone too. The NCM reaches the trigger with its dots removed.
  const json refused = create({{"descricao", "Recusado"}, {"estoque_atual", 3}, {"fiscal", {{"ncm", "9999.99.99"}}}});
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  // The trigger's own text is the log's; the cashier reads words.
  EXPECT_EQ(refused.value("message", std::string()), "O banco de dados recusou a operação (código Firebird 335544517).") << refused.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE"), 0);

  // In the edit both the description and the NCM change. After the refusal, both must still have
  // their old values.
  const int64_t id = created({{"descricao", "Editado"}, {"fiscal", {{"ncm", "22021000"}, {"cest", "0300700"}}}});
  const json edited = edit(id, {{"descricao", "Outro nome"}, {"fiscal", {{"ncm", "99999999"}}}});
  EXPECT_EQ(edited.value("success", true), false) << edited.dump();
  const json p = product(id);
  EXPECT_EQ(p["DESCRICAO"], "Editado");
  EXPECT_EQ(p["NCM"], "22021000");
  EXPECT_EQ(p["CEST"], "0300700");
  // The trigger goes first, because Firebird does not drop an exception that a trigger still uses.
  exec("DROP TRIGGER QVT_FISCAL_FALHA");
  exec("DROP EXCEPTION QVT_FISCAL_RECUSADO");
  // Without "fiscal" an edit keeps the stored fiscal columns.
  EXPECT_EQ(edit(id, {{"descricao", "Sem fiscal"}}).value("success", false), true);
  EXPECT_EQ(product(id)["NCM"], "22021000");
}

// A caller without a usable user is asked to sign in; a known user without the right gets a
// refusal naming the action.
TEST_F(ProductOperationsTest, RightsAndTheSessionUser) {
  EXPECT_EQ(message(create({}, json{{"id", 9}, {"privilegio", "Caixa"}})), "Sem permissão para cadastrar produtos.");
  // Sent straight to the dispatcher, without the helper that adds a user. The exact reply is
  // compared, including that the outcome is not uncertain.
  const auto no_user = app::dispatch_channel(*env->pool, "db-create-product", form({}));
  ASSERT_TRUE(no_user.is_value());
  EXPECT_EQ(no_user.value.dump(), R"({"message":"Autentique-se novamente.","success":false,"uncertain":false})");
  // An administrator's privilege does not help when the user id is null: the id is needed to say
  // who made the change.
  EXPECT_EQ(message(create({}, json{{"id", nullptr}, {"privilegio", "admin"}})), "Autentique-se novamente.");
  // Refused attempts must leave no operation record either, or the same request id could not be
  // used after signing in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ESTOQUE"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 0);
  EXPECT_EQ(create({}, kClerk).value("success", false), true);
  const int64_t id = product_id_of("Produto teste");
  EXPECT_EQ(message(edit(id, {}, json{{"id", 9}, {"privilegio", "Gerente"}})), "Sem permissão para editar produtos.");
  // A request id that does not have the expected form is refused, even for an administrator.
  EXPECT_EQ(message(create({{"requestId", "curto"}})), "Identificador da operação inválido.");
}

// A clerk may send price, cost, type and stock as long as they equal what is stored. Only a real
// change needs permConfig.
TEST_F(ProductOperationsTest, PriceAndStockNeedTheConfigurationRight) {
  const int64_t id = created({{"preco_venda", "10.00"}, {"estoque_atual", 4}});
  // Remembered so that the loop can show that a price equal to the cent does not touch
  // ALTERACAO_PRECO.
  const std::string changed_before = rows("SELECT CAST(ALTERACAO_PRECO AS VARCHAR(10)) AS ALTERACAO_PRECO FROM ESTOQUE WHERE ID = ?", {id})[0].dump();
  struct Case {
    json fields;
    json user;
    std::string message;  // empty: accepted
  };
  // The same clerk with permConfig added; that one flag is the difference between a refusal and
  // success for the price of 10.01.
  const json config_clerk = {{"id", 7}, {"privilegio", "Caixa"}, {"permCadastro", true}, {"permConfig", true}};
  // The cases run in order on one product. Nearly all restate the stock of 4, since the form's
  // default of 0 would itself be a stock change. 10.001 rounds to 1000 cents, the same as the
  // stored 10.00, so it is no change.
  const Case cases[] = {
      {{{"descricao", "Novo nome"}, {"estoque_atual", 4}}, kClerk, ""},
      {{{"preco_venda", "10,00"}, {"estoque_atual", 4}}, kClerk, ""},
      {{{"preco_venda", 10.001}, {"estoque_atual", 4}}, kClerk, ""},
      {{{"preco_venda", "10.01"}, {"estoque_atual", 4}}, kClerk,
       "Alteração de preço, custo, tipo ou estoque exige permissão de configuração."},
      {{{"preco_custo", "4,01"}, {"estoque_atual", 4}}, kClerk,
       "Alteração de preço, custo, tipo ou estoque exige permissão de configuração."},
      {{{"estoque_atual", 5}}, kClerk, "Alteração de preço, custo, tipo ou estoque exige permissão de configuração."},
      {{{"tipo", "Serviço"}, {"estoque_atual", 4}}, kClerk,
       "Alteração de preço, custo, tipo ou estoque exige permissão de configuração."},
      {{{"preco_venda", "10.01"}, {"estoque_atual", 4}}, config_clerk, ""},
  };
  for (const auto& c : cases) {
    const json r = edit(id, c.fields, c.user);
    if (c.message.empty()) {
      EXPECT_EQ(r.value("success", false), true) << c.fields.dump() << r.dump();
    } else {
      EXPECT_EQ(message(r), c.message) << c.fields.dump();
    }
    // Only the 10.001 case gets here; prices sent as text do not compare equal to a number.
    if (c.fields.contains("preco_venda") && c.fields["preco_venda"] == 10.001) {
      EXPECT_EQ(rows("SELECT CAST(ALTERACAO_PRECO AS VARCHAR(10)) AS ALTERACAO_PRECO FROM ESTOQUE WHERE ID = ?", {id})[0].dump(),
                changed_before);
    }
  }
  EXPECT_EQ(product(id)["PRECO_VENDA"], 10.01);
  // The first case stored "Novo nome", but the later edits sent the form's default description and
  // wrote it back.
  EXPECT_EQ(product(id)["DESCRICAO"], "Produto teste");
  EXPECT_FALSE(rows("SELECT CAST(ALTERACAO_PRECO AS VARCHAR(10)) AS ALTERACAO_PRECO FROM ESTOQUE WHERE ID = ?", {id})[0]["ALTERACAO_PRECO"].is_null());
}

// An edit that changes the stock writes one AJUSTE_MANUAL movement holding the difference. The
// opening movement is m[0], so the adjustments start at m[1].
TEST_F(ProductOperationsTest, StockChangesPostAnAdjustment) {
  const int64_t id = created({{"estoque_atual", 8}});
  ASSERT_EQ(edit(id, {{"estoque_atual", 5}, {"motivo", "  Quebra na prateleira "}, {"preco_custo", "3"}})
                .value("success", false),
            true);
  // From 5 to -2 is a movement of -7. An edit accepts a negative stock, and without a reason the
  // movement gets a standard note.
  ASSERT_EQ(edit(id, {{"estoque_atual", "-2"}, {"preco_custo", "3"}}).value("success", false), true);
  // The stock equals the stored -2, so only the description changes and the number of movements
  // stays at three.
  ASSERT_EQ(edit(id, {{"estoque_atual", -2}, {"preco_custo", "3"}, {"descricao", "Outro"}}).value("success", false),
            true);
  const json m = movements();
  ASSERT_EQ(m.size(), 3u) << m.dump();
  EXPECT_EQ(m[1]["TIPO_MOVIMENTO"], "AJUSTE_MANUAL");
  EXPECT_EQ(m[1]["QUANTIDADE"], -3.0);
  EXPECT_EQ(m[1]["SALDO_ANTERIOR"], 8.0);
  EXPECT_EQ(m[1]["SALDO_POSTERIOR"], 5.0);
  // The movement uses the cost sent with this very edit, 3, not the 4 the product had before.
  EXPECT_EQ(m[1]["CUSTO_UNITARIO"], 3.0);
  EXPECT_EQ(m[1]["OBSERVACAO"], "Quebra na prateleira");
  EXPECT_EQ(m[2]["QUANTIDADE"], -7.0);
  EXPECT_EQ(m[2]["OBSERVACAO"], "Ajuste manual no cadastro do produto");
  EXPECT_EQ(product(id)["ESTOQUE_ATUAL"], -2.0);
}

// estoque_original tells what the form showed when it was opened. If estoque_atual still equals
// it, the user did not touch the stock, and the stored balance stays.
TEST_F(ProductOperationsTest, AStockLeftAsTheFormShowedItKeepsWhatTheProductHoldsNow) {
  const int64_t id = created({{"estoque_atual", 10}});
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 9 WHERE ID = ?", {id});  // a sale while the form stood open
  // The opening movement is already counted. The direct UPDATE above posts none, so any increase
  // would come from the edits.
  const size_t before = movements().size();
  struct Case {
    json fields;
    json user;
    double stock;  // ESTOQUE_ATUAL afterwards
  };
  // Without the shown value, sending 10 against a stored 9 would put the sold unit back and post a
  // movement of +1. For the clerk it would also count as a stock change and be refused. The price
  // is already 12,00 by then, so he changes nothing protected.
  const Case cases[] = {
      {{{"estoque_atual", "10"}, {"estoque_original", "10"}, {"preco_venda", "12,00"}}, kAdmin, 9},
      {{{"estoque_atual", "10"}, {"estoque_original", "10"}, {"preco_venda", "12,00"}, {"descricao", "Outro"}}, kClerk, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit(id, c.fields, c.user).value("success", false), true) << c.fields.dump();
    EXPECT_EQ(product(id)["ESTOQUE_ATUAL"], c.stock) << c.fields.dump();
  }
  EXPECT_EQ(movements().size(), before);
  // A weighed stock shown as it is saves untouched; a typed one is the new stock, from the stored one.
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 2.5 WHERE ID = ?", {id});
  EXPECT_EQ(edit(id, {{"estoque_atual", "2.5"}, {"estoque_original", "2.5"}, {"preco_venda", "12,00"}}).value("success", false), true);
  EXPECT_EQ(product(id)["ESTOQUE_ATUAL"], 2.5);
  // The user typed 7 over a shown 2.5, so 7 becomes the new balance and the movement is 7 - 2.5 =
  // 4.5, counted from the stored stock.
  EXPECT_EQ(edit(id, {{"estoque_atual", "7"}, {"estoque_original", "2.5"}, {"preco_venda", "12,00"}}).value("success", false), true);
  EXPECT_EQ(product(id)["ESTOQUE_ATUAL"], 7.0);
  const json m = movements();
  ASSERT_EQ(m.size(), before + 1);
  EXPECT_EQ(m[before]["QUANTIDADE"], 4.5);
  EXPECT_EQ(m[before]["SALDO_ANTERIOR"], 2.5);
}

// A purchase import (or a stock entry that updates the cost) writes the
// costs, the sale price, the purchase unit, the factor and the supplier while
// the form stands open: fields sent back as they were shown keep what the
// product holds now, even for a clerk who may not change prices; typed ones
// are written.
TEST_F(ProductOperationsTest, CostsAndPricesLeftAsTheFormShowedThemKeepWhatAPurchaseWrote) {
  // Both suppliers must exist: the product starts with 6 and the purchase moves it to 7.
  exec("INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (6, 'Distribuidora')");
  exec("INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (7, 'Atacado Sul')");
  const json shown = {{"preco_custo", "5,00"}, {"preco_venda", "10,00"}, {"custo_medio", 5},
                      {"fator_conversao", 1},    {"unidade_entrada", "UN"}, {"id_fornecedor", "6"}};
  const int64_t id = created(shown);
  // Every shown field gets a twin with the suffix _original holding the same value, which marks it
  // as untouched. A case then types over some of them.
  json as_shown = shown;
  for (auto& [k, v] : shown.items()) as_shown[k + "_original"] = v;
  // Changes the row directly, as another screen would. It runs again before each case, so that no
  // case starts from what the one before it stored.
  const auto purchase = [&] {
    exec("UPDATE ESTOQUE SET PRECO_CUSTO = 7, CUSTO_MEDIO = 6, PRECO_VENDA = 12, FATOR_CONVERSAO = 6, "
         "UNIDADE_ENTRADA = 'CX', ID_FORNECEDOR = 7 WHERE ID = ?",
         {id});
  };
  struct Case {
    const char* what;
    json typed;  // over the form as shown
    // The clerk sends a cost of 5,00 against a stored 7. That would need permConfig if it were
    // compared with the stored value rather than with the one shown.
    json user;
    json expected;  // stored afterwards
  };
  const json after_purchase = {{"PRECO_CUSTO", 7.0},     {"CUSTO_MEDIO", 6.0},        {"PRECO_VENDA", 12.0},
                               {"FATOR_CONVERSAO", 6.0}, {"UNIDADE_ENTRADA", "CX"}, {"ID_FORNECEDOR", 7}};
  // The expected row is the one after the purchase with only the typed fields replaced, so each
  // case also shows that the other fields were left alone.
  json new_price = after_purchase;
  new_price["PRECO_VENDA"] = 15.0;
  json new_supplier = after_purchase;
  // Supplier 6 is written only because this case says the form showed 7. With the original left at
  // 6, the choice would count as untouched and the purchase's 7 would stay.
  new_supplier["ID_FORNECEDOR"] = 6;
  new_supplier["UNIDADE_ENTRADA"] = "FD";
  const Case cases[] = {
      {"a description fixed by an administrator", {{"descricao", "Outro nome"}}, kAdmin, after_purchase},
      {"a description fixed by a clerk", {{"descricao", "Outro nome"}}, kClerk, after_purchase},
      {"a sale price typed", {{"preco_venda", "15,00"}}, kAdmin, new_price},
      {"a unit typed and the supplier chosen again",
       {{"unidade_entrada", "FD"}, {"id_fornecedor", "6"}, {"id_fornecedor_original", "7"}},
       kAdmin,
       new_supplier},
  };
  for (const auto& c : cases) {
    purchase();
    json fields = as_shown;
    for (auto& [k, v] : c.typed.items()) fields[k] = v;
    EXPECT_EQ(edit(id, fields, c.user).value("success", false), true) << c.what;
    const json stored = product(id);
    for (auto& [k, v] : c.expected.items()) EXPECT_EQ(stored[k], v) << c.what << ": " << k;
  }
  // Without what the form showed (another caller), the form's values are written as before.
  purchase();
  // No _original fields are sent here, so all the values count as typed and overwrite what the
  // purchase wrote.
  EXPECT_EQ(edit(id, shown).value("success", false), true);
  EXPECT_EQ(product(id)["CUSTO_MEDIO"], 5.0);
  EXPECT_EQ(product(id)["PRECO_CUSTO"], 5.0);
}

// A field missing from an edit keeps its stored value, while a field sent empty is cleared.
TEST_F(ProductOperationsTest, EditKeepsWhatTheFormLeavesOut) {
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (3, 'Papelaria')");
  const int64_t id = created({{"margem_lucro", 30},
                              {"imagem_data_url", "data:image/png;base64,iVBORw0KGgo="},
                              {"fator_conversao", 6},
                              {"id_grupo", 3},
                              {"custo_medio", 9},
                              {"familia", "Bebidas"}});
  ASSERT_EQ(edit(id, {{"descricao", "Editado"}}).value("success", false), true);
  json p = product(id);
  EXPECT_EQ(p["MARGEM_LUCRO"], 30.0);
  EXPECT_EQ(p["IMAGEM_DATA_URL"], "data:image/png;base64,iVBORw0KGgo=");
  // The conversion factor does not follow that rule: left out of the form, it goes back to 1
  // instead of staying at 6.
  EXPECT_EQ(p["FATOR_CONVERSAO"], 1.0);
  EXPECT_EQ(p["ID_GRUPO"], 3);
  EXPECT_EQ(p["CUSTO_MEDIO"], 9.0);
  EXPECT_EQ(p["FAMILIA"], "Bebidas");
  // Here the same fields are sent but empty. The margin becomes 0, the picture and the group
  // become NULL, and an average cost of 0 is stored as 0, without the replacement a create makes.
  ASSERT_EQ(edit(id, {{"margem_lucro", nullptr}, {"imagem_data_url", ""}, {"id_grupo", ""}, {"custo_medio", 0}})
                .value("success", false),
            true);
  p = product(id);
  EXPECT_EQ(p["MARGEM_LUCRO"], 0.0);
  EXPECT_TRUE(p["IMAGEM_DATA_URL"].is_null());
  EXPECT_TRUE(p["ID_GRUPO"].is_null());
  EXPECT_EQ(p["CUSTO_MEDIO"], 0.0);
}

TEST_F(ProductOperationsTest, EditRefusals) {
  const int64_t id = created({});
  EXPECT_EQ(message(edit(999999, {})), "Produto não encontrado.");
  json bad_id = form({});
  // Written into the form by hand, since edit() accepts only a number as the id.
  bad_id["id"] = "abc";
  EXPECT_EQ(message(ok("db-update-product", bad_id)), "Identificador inválido.");
  EXPECT_EQ(message(edit(id, {{"tipo", "Kit"}})), "Tipo de produto inválido.");
  EXPECT_EQ(message(edit(id, {{"validade", "2025-02-30"}})), "Validade inválida.");
  // The whole row is kept, so that each refusal can be checked against every column and not just
  // the field it names.
  const json stored = product(id);
  // The webp case fails on its "-", which is not a letter of the standard base64 alphabet.
  const std::pair<json, std::string> cases[] = {
      {{{"id_grupo", 42}}, "Grupo não encontrado."},
      {{{"id_fornecedor", 43}}, "Fornecedor não encontrado."},
      {{{"imagemDataUrl", "data:image/webp;base64,QUJD-REVG"}}, "Dados de imagem corrompidos ou inválidos."},
      {{{"descricao", std::string(151, 'd')}}, "Descrição com mais de 150 caracteres."},
      {{{"codigo_barras", std::string(51, '1')}}, "Código de barras com mais de 50 caracteres."},
  };
  for (const auto& [fields, text] : cases) {
    EXPECT_EQ(message(edit(id, fields)), text) << fields.dump().substr(0, 60);
    EXPECT_EQ(product(id), stored) << fields.dump().substr(0, 60);
  }
  // The one record belongs to the create; none of the refused edits left any.
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSINESS_OPERATIONS"), 1);

  // A group removed after the product was filed under it does not stop an
  // edit that leaves the group as it is.
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (8, 'Antigo')");
  ASSERT_EQ(edit(id, {{"id_grupo", 8}}).value("success", false), true);
  exec("DELETE FROM PRODUTO_GRUPOS WHERE ID = 8");
  // The group is looked up only when it changes. The stored 8 comes back as 8, so the missing row
  // is not noticed and the description can still be edited.
  EXPECT_EQ(edit(id, {{"id_grupo", 8}, {"descricao", "Ainda no grupo"}}).value("success", false), true);
  EXPECT_EQ(product(id)["ID_GRUPO"], 8);
}

// Covers the end of an operation: what is reported when the commit's result cannot be known, and
// that the GTIN is recorded only after a definite success.
TEST_F(ProductOperationsTest, UnknownCommitOutcomeIsUncertainAndGtinFollowsOnlySuccess) {
  std::vector<std::string> gtin_calls;
  bool kill_before_commit = false;
  // Starts from the real services and replaces single steps. The lambdas and the router hold this
  // object and the flag by reference, so changes made later in the test apply to the next request.
  catalog::ProductOperationServices services = catalog::default_product_operation_services();
  services.record_product_gtin = [&](const db::DbPool&, const json& input) {
    gtin_calls.push_back(input.value("codigo_barras", std::string()));
  };
  // With the flag set, the operation's own connection is ended just before its commit, so the
  // caller cannot tell whether the commit took effect.
  services.before_commit = [&](db::Tx& tx) {
    if (!kill_before_commit) return;
    // The transaction asks for its own connection id, and the admin connection then ends that
    // attachment. RDB$DATABASE has a single row, so the query returns one id.
    auto r = tx.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    env->tdb->kill_attachment(std::get<int64_t>(r->at(0).at(0).value));
  };
  app::Router router = app::default_router();
  // Relies on the third entry of the default chain being the one that handles product operations.
  // If that order changes, this index must change with it.
  router.chain[2].fn = [&](const db::DbPool& pool, std::string_view op, const json& payload) {
    return catalog::product_operations_dispatch(pool, op, payload, services);
  };
  // Goes through the altered router rather than ok(), so the user has to be put into the payload
  // here.
  const auto send = [&](const json& f) {
    json payload = f;
    payload["user"] = kAdmin;
    auto o = app::dispatch_channel(*env->pool, "db-create-product", payload, router);
    EXPECT_TRUE(o.is_value()) << o.error;
    return o.value;
  };

  const json f = form({{"codigo_barras", "7891"}});
  ASSERT_EQ(send(f).value("success", false), true);
  // A replayed success records the GTIN again, hence two equal entries below; a first call that
  // was lost after the commit is made up for this way.
  ASSERT_EQ(send(f).value("success", false), true);  // replayed
  EXPECT_EQ(gtin_calls, (std::vector<std::string>{"7891", "7891"}));
  // The form is refused for its type, so its barcode must not be recorded.
  EXPECT_EQ(send(form({{"codigo_barras", "7892"}, {"tipo", "Kit"}})).value("success", true), false);
  EXPECT_EQ(gtin_calls.size(), 2u);

  kill_before_commit = true;
  // No success, but no definite failure either: uncertain is true, which tells the screen to ask
  // for the status of the request id. The GTIN is not recorded.
  const json lost = send(form({{"codigo_barras", "7893"}}));
  EXPECT_EQ(lost.value("success", true), false);
  EXPECT_EQ(lost.value("uncertain", false), true) << lost.dump();
  EXPECT_EQ(gtin_calls.size(), 2u);

  // A schema failure comes before any transaction, so the outcome is known and uncertain is false.
  // The commit flag is still set but is never reached.
  services.ensure_schema = [](const db::DbPool&, const json&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Falha de esquema"));
  };
  EXPECT_EQ(send(form({})).dump(), R"({"message":"Falha de esquema","success":false,"uncertain":false})");
}

// Purchases from a supplier's NF-e through the channels the screens use, on
// one private database shared by the suite (each test makes its own supplier
// CNPJ, keys and products), and the schema step on databases of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/router.hpp"
#include "db/base_tables.hpp"
#include "db/db_error.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_test_support.hpp"
#include "db/owner_test_env.hpp"
#include "db/temp_data_dirs.hpp"
#include "common/text.hpp"
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/product_fiscal.hpp"
#include "stock/carriers.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/purchases.hpp"
#include "stock/stock_db_fixture.hpp"
#include "stock/stock_schema.hpp"
#include "stock/purchase_test_xml.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock {
namespace {

using test::XmlItem;
using test::XmlNfe;

// The acting user sent along with most calls. The empty-items refusals further down leave it out
// on purpose, to show that the items are looked at first.
const json kUser = {{"id", 1}, {"role", "gerente"}};

// Rows written by one test stay visible to those that run after it. Descriptions therefore carry a
// test tag such as P4: a preview also matches by description, so a name used in two tests could
// pick up the other test's product.
class PurchasesDb : public test_db::StockDbSuite<PurchasesDb> {
 protected:
  // Runs the lot, fiscal and purchase schema steps once for the whole suite, on the pool the tests
  // then share. The assertions are fatal, because without these tables no test below could say
  // anything useful.
  static void SetUpTestSuite() {
    open_database(6);
    // A fatal assertion inside a called function leaves only that function, so its outcome is
    // checked here before pool_ is dereferenced.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_lots_serials_schema(*pool_));
    ASSERT_TRUE(fiscal::ensure_fiscal_schema(*pool_));
    ASSERT_TRUE(ensure_purchases_schema(*pool_));
  }
  static void TearDownTestSuite() { close_database(); }

  // For queries that must give exactly one row. The check is not fatal: with no row the caller
  // gets a null json, and reading a column from it gives null, so the comparison that follows
  // fails instead of crashing. With several rows the failure is recorded and the first one is
  // returned.
  json one(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? json() : r[0];
  }
  // Inserts over the admin connection, not through the channels under test. The statement must
  // return the new ID as its first column, since the value is read as a 64-bit integer from row 0,
  // column 0. A failed insert records the failure and gives 0.
  int64_t insert_id(const std::string& sql, std::vector<db::Param> params) {
    auto r = tdb_->admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // Makes a product directly in ESTOQUE. Without a barcode an empty parameter is bound, not an
  // empty text. The default sale price of 10 is the one the first test expects back as
  // currentSalePrice.
  int64_t product(const std::string& name, std::optional<std::string> barcode = std::nullopt, double stock = 0,
                  double custo_medio = 0, double preco_custo = 0, double venda = 10, std::string tipo = "Produto") {
    return insert_id(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, CUSTO_MEDIO, PRECO_CUSTO, PRECO_VENDA) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING ID",
        {name, barcode ? db::Param{*barcode} : db::Param{}, tipo, stock, custo_medio, preco_custo, venda});
  }
  // Ties a supplier's own item code to a product. The factor is the number of stock units in one
  // unit of the NF-e: with 12, two boxes enter as 24. It is stored as given, so a test can also
  // plant a 0.
  void mapping(const std::string& cnpj, const std::string& code, int64_t product, double factor) {
    insert_id("INSERT INTO PRODUTO_FORNEC_DEPARA (FORNECEDOR_CNPJ, COD_FORNECEDOR, ID_PRODUTO, FATOR_CONVERSAO) "
              "VALUES (?, ?, ?, ?) RETURNING ID",
              {cnpj, code, product, factor});
  }
  // Builds 14 digits that differ for each test number: cnpj(57) gives 40000057, then 0001, then
  // 57. The last two digits are simply n % 100, not computed check digits.
  static std::string cnpj(int n) { return fmt::format("{:08d}0001{:02d}", 40000000 + n, n % 100); }

  // Sends the invoice as XML text through the same channel as the screen, so the parsing is
  // covered too. It can be called again after an import to see how the matches have changed.
  json preview(const XmlNfe& n) { return ok("purchase-parse-xml", {{"xml", test::nfe_xml(n)}, {"user", kUser}}); }

  // The import payload the screen sends for a preview, each item as given
  // there unless `adjust` changes it.
  json import_payload(const json& pv, std::function<void(json&, size_t)> adjust = {}) {
    // Works on a copy, so the preview the caller holds stays as it was returned and can still be
    // compared with the result.
    json itens = pv["itens"];
    for (size_t i = 0; i < itens.size(); ++i) {
      json& it = itens[i];
      // An item without a match becomes a new product, and a matched one keeps its product. Both
      // fields come from matchedProductId, so they agree unless a test makes them differ.
      it["createNewProduct"] = it["matchedProductId"].is_null();
      it["productId"] = it["matchedProductId"];
      // With no sale price given, a new product gets its price from the cost: the later tests
      // expect 13.5 for a cost of 10.
      it["precoVenda"] = 0;
      it["updateSalePrice"] = false;
      // Called last, so that a test can override the defaults set just above as well as the values
      // from the preview.
      if (adjust) adjust(it, i);
    }
    // The preview is read through a const reference, where indexing a missing key is not allowed.
    // It must therefore carry each key used here, with null where nothing was found, as
    // matchedSupplier does for a supplier not yet registered.
    return {{"user", kUser},
            {"chaveAcesso", pv["chaveAcesso"]},
            {"modelo", pv["modelo"]},
            {"serie", pv["serie"]},
            {"numero", pv["numero"]},
            {"dataEmissao", pv["dataEmissao"]},
            {"emitente", pv["emitente"]},
            {"supplierId", pv["emitente"]["matchedSupplier"].is_null() ? json() : pv["emitente"]["matchedSupplier"]["ID"]},
            {"transportadora", pv["transportadora"]},
            {"carrierId", nullptr},
            {"totais", pv["totais"]},
            {"duplicatas", pv["duplicatas"]},
            {"itens", itens},
            {"costPolicy", "average"},
            {"generatePayables", true},
            {"autoCreateSupplier", true},
            {"autoCreateCarrier", true},
            {"observacao", ""},
            {"xmlOriginal", "<xml/>"}};
  }
};

// Each item is built so that one rule alone decides it: the mapping of this CNPJ first, then the
// barcode, then the description. The code ABC-10 finds the mapping stored as abc-10, so codes are
// compared without regard to case.
TEST_F(PurchasesDb, PreviewMatchesByMappingThenGtinThenDescription) {
  const std::string me = cnpj(1), other = cnpj(2);
  const int64_t mapped = product("PRODUTO MAPEADO P1", "7890000000011");
  const int64_t by_gtin = product("PRODUTO GTIN P1", "7890000000028");
  // The blanks around the stored barcode are deliberate. Item X1 carries the bare digits and must
  // still find this product.
  const int64_t blank_gtin = product("PRODUTO BRANCOS P1", "  7890000000035 ");
  const int64_t agua = product("AGUA MINERAL P1");
  product("ÁGUA COM GAS P1");
  const int64_t other_target = product("OUTRO FORNECEDOR P1");
  product("SERVICO P1 X", std::nullopt, 0, 0, 0, 10, "Serviço");
  mapping(me, "abc-10", mapped, 0);
  // The blank after TRAIL is part of the stored code. The item with the bare code has a
  // description that fits no product, so a wrong match could only come from this row.
  mapping(me, "TRAIL ", other_target, 2);
  mapping(other, "OTHER-1", other_target, 3);
  XmlNfe n;
  n.cnpj = me;
  n.itens = {
      {.cod = "ABC-10", .ean = "7890000000028"},           // the mapping beats the GTIN of another product
      {.cod = "OTHER-1", .ean = "7890000000028"},          // another CNPJ's mapping is not used
      {.cod = "TRAIL", .descricao = "NADA P1"},             // a stored trailing blank does not match
      {.cod = "X1", .ean = "7890000000035"},               // a barcode stored with blanks
      {.cod = "X2", .ean = "SEM GTIN", .descricao = "PRODUTO GTIN P1"},  // no GTIN: by description
      {.cod = "X3", .descricao = "água com gas p1"},       // accented letters must match exactly
      {.cod = "X4", .descricao = "  agua mineral p1 "},
      {.cod = "X5", .descricao = "servico p1 x"},          // services are never proposed
  };
  json pv = preview(n);
  // One entry per item above, in the same order: the rule that should have matched and the product
  // it should give, or null for none.
  struct Want {
    std::string source;
    json id;
  } want[] = {{"depara", mapped},    {"ean", by_gtin}, {"none", nullptr},  {"ean", blank_gtin},
              {"descricao", by_gtin}, {"none", nullptr}, {"descricao", agua}, {"none", nullptr}};
  // Fatal, because the loop below indexes the items by the length of the expected list.
  ASSERT_EQ(pv["itens"].size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pv["itens"][i]["matchedSource"], want[i].source);
    EXPECT_EQ(pv["itens"][i]["matchedProductId"], want[i].id);
    EXPECT_EQ(pv["itens"][i]["createNewProduct"], want[i].id.is_null());
  }
  EXPECT_EQ(pv["itens"][0]["fatorConversao"], 1.0);  // a mapping's factor 0 counts as 1
  EXPECT_EQ(pv["itens"][0]["matchedProductName"], "PRODUTO MAPEADO P1");
  EXPECT_EQ(pv["itens"][0]["currentSalePrice"], 10.0);
  // An issuer's document wider than the mappings' column has no mapping.
  n.cnpj = std::string(30, '1');
  // Same items, but the mapping of ABC-10 no longer applies. The item falls back to its barcode,
  // which belongs to the other product, and the call still succeeds despite the 30-digit document.
  EXPECT_EQ(preview(n)["itens"][0]["matchedSource"], "ean");
}

// Covers what the preview computes from an item, then how it reports the key before an import,
// after it and after a cancellation.
TEST_F(PurchasesDb, PreviewQuantitiesCostsCfopsAndHeader) {
  const std::string me = cnpj(3);
  const int64_t box = product("CAIXA P3");
  mapping(me, "BOX", box, 12);
  // Stores the CNPJ with its punctuation, here 40.000.003/0001-03, while the XML carries the 14
  // bare digits.
  const int64_t sup = insert_id("INSERT INTO FORNECEDORES (RAZAO_SOCIAL, CNPJ_CPF) VALUES ('Forn P3', ?) RETURNING ID",
                                {me.substr(0, 2) + "." + me.substr(2, 3) + "." + me.substr(5, 3) + "/" +
                                 me.substr(8, 4) + "-" + me.substr(12)});
  XmlNfe n;
  n.chave = test::key44(3);
  n.cnpj = me;
  n.carrier_cnpj = "99888777000166";
  n.carrier_nome = "TRANSP P3";
  n.itens = {
      {.cod = "BOX", .cfop = "5102", .q = 2, .vprod = 100, .vfrete = 10, .vdesc = 3, .vipi = 5},
      {.cod = "N1", .cfop = "6405", .q = 3, .vprod = 10},
      {.cod = "N2", .cfop = "5910", .q = 1, .vprod = 5, .vdesc = 9},
      {.cod = "N3", .cfop = "6656", .q = 0, .vprod = 5},
      {.cod = "N4", .cfop = "", .q = 1, .vprod = 1},
  };
  n.dups = {{"001", "2027-01-10", 60}};
  json pv = preview(n);
  const auto& it = pv["itens"];
  EXPECT_EQ(it[0]["fatorConversao"], 12.0);
  EXPECT_EQ(it[0]["qtdEstoque"], 24.0);
  // Freight and IPI add to the cost and the discount lowers it: 100 + 10 + 5 - 3 = 112, spread
  // over 2 x 12 = 24 units, is 4.6667 after rounding to four places.
  EXPECT_EQ(it[0]["custoFinalUnit"], 4.6667);
  EXPECT_EQ(it[1]["qtdEstoque"], 3.0);
  // 10 over 3 units, with no mapping and so a factor of 1.
  EXPECT_EQ(it[1]["custoFinalUnit"], 3.3333);
  EXPECT_EQ(it[2]["custoFinalUnit"], 0.0);  // a discount beyond the values
  // A quantity of 0 gives a cost of 0 instead of a division by zero.
  EXPECT_EQ(it[3]["qtdEstoque"], 0.0);
  EXPECT_EQ(it[3]["custoFinalUnit"], 0.0);
  // The supplier's outgoing CFOP becomes the shop's incoming one. It is not just a change of the
  // first digit: 6405 gives 2403 and 6656 gives 2652. A missing CFOP falls back to 1102.
  const char* cfops[] = {"1102", "2403", "1910", "2652", "1102"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(it[i]["cfopEntradaSugerido"], cfops[i]) << i;
  EXPECT_EQ(pv["emitente"]["matchedSupplier"]["ID"], sup);  // stored with punctuation, matched by digits
  // No carrier with this CNPJ was registered, so the match is null while the name from the XML is
  // still returned.
  EXPECT_TRUE(pv["transportadora"]["matchedCarrier"].is_null());
  EXPECT_EQ(pv["transportadora"]["razaoSocial"], "TRANSP P3");
  // Compares the whole object, so an additional or renamed field would fail here as well.
  EXPECT_EQ(pv["duplicatas"][0], (json{{"numero", "001"}, {"vencimento", "2027-01-10"}, {"valor", 60.0}}));
  EXPECT_TRUE(pv["alreadyImported"].is_null());

  // {"xml": 5} beside a "content" text reads the content; nothing readable is empty.
  json by_content = ok("purchase-parse-xml", {{"xml", 5}, {"content", test::nfe_xml(n)}});
  EXPECT_EQ(by_content["chaveAcesso"], n.chave);
  EXPECT_EQ(fails("purchase-parse-xml", {{"xml", 5}}), "Conteúdo XML vazio.");

  // Imported: the preview names that purchase; cancelled: it does not.
  json done = ok("purchase-import", import_payload(pv));
  json again = preview(n);
  EXPECT_EQ(again["alreadyImported"]["ID"], done["purchaseId"]);
  EXPECT_EQ(again["alreadyImported"]["STATUS"], "IMPORTADA");
  // A cancelled purchase no longer counts as imported, which is what lets the same key be imported
  // again.
  ok("purchase-cancel", {{"id", done["purchaseId"]}, {"motivo", "teste"}, {"user", kUser}});
  EXPECT_TRUE(preview(n)["alreadyImported"].is_null());
}

// Follows one import through the tables it writes: header, items, stock movements, products, lots,
// payables and mappings. A second import from the same supplier then shows what the first one left
// behind for it to reuse.
TEST_F(PurchasesDb, ImportBooksStockCostsMappingsLotsAndPayables) {
  const std::string me = cnpj(4);
  const int64_t caixa = product("CAIXA P4");
  // Ten in stock at a cost of 5, so that the ten arriving at 7 give an average that is easy to
  // check. The next product starts the same way and is bought later under the other cost policy.
  const int64_t media = product("MEDIA P4", std::nullopt, 10, 5, 5);
  const int64_t ultimo = product("ULTIMO P4", std::nullopt, 10, 5, 5);
  const int64_t kilo = product("KILO P4", std::nullopt, 1, 0, 4);
  mapping(me, "CX", caixa, 12);
  XmlNfe n;
  n.chave = test::key44(4);
  n.numero = "4321";
  n.serie = "2";
  n.cnpj = me;
  n.nome = "FORNECEDOR NOVO P4";
  n.carrier_cnpj = "11444777000161";
  n.carrier_nome = "TRANSP NOVA P4";
  n.itens = {
      {.cod = "CX", .q = 2, .vprod = 120, .vfrete = 6, .vdesc = 2},
      {.cod = "MD", .descricao = "MEDIA P4", .q = 10, .vprod = 70},
      {.cod = "NV", .ean = "7899990000044", .descricao = "NOVO P4", .ncm = "22021000", .q = 1, .vprod = 10,
       .lotes = {{"L1", 0}, {"", 5}, {"L2", 0.5}}},
      {.cod = "SG", .ean = "SEM GTIN", .descricao = "SEM FISCAL P4", .q = 1, .vprod = 10},
      {.cod = "KG", .descricao = "KILO P4", .unidade = "KG", .q = 0.4, .vprod = 2},
  };
  n.dups = {{"", "2027-01-10", 50}, {"", "2027-02-10", 0}, {"", "2024-5-1", 30}};
  n.vnf = 212;
  json pv = preview(n);
  // MD has neither a mapping nor a barcode, so it is found by its description. Without that match
  // the averages below would be about a new product.
  ASSERT_EQ(pv["itens"][1]["matchedProductId"], media);
  json payload = import_payload(pv);
  json r = ok("purchase-import", payload);
  const int64_t pid = r["purchaseId"];
  // CX, MD and KG exist already, while NV and SG are made by this import. Of the three instalments
  // the one of 0 gives no payable, which leaves two.
  EXPECT_EQ(r["updatedProducts"], 3);
  EXPECT_EQ(r["createdProducts"], 2);
  EXPECT_EQ(r["payablesCreated"], 2);
  ASSERT_TRUE(r["supplierId"].is_number_integer());
  ASSERT_TRUE(r["carrierId"].is_number_integer());

  json head = one("SELECT * FROM COMPRAS_NOTAS WHERE ID = ?", {pid});
  EXPECT_EQ(head["CHAVE_ACESSO"], n.chave);
  EXPECT_EQ(head["ID_FORNECEDOR"], r["supplierId"]);
  EXPECT_EQ(head["FORNECEDOR_CNPJ"], me);
  EXPECT_EQ(head["STATUS"], "IMPORTADA");
  EXPECT_EQ(head["ID_TRANSPORTADORA"], r["carrierId"]);
  json sup = one("SELECT * FROM FORNECEDORES WHERE ID = ?", {r["supplierId"].get<int64_t>()});
  EXPECT_EQ(sup["CNPJ_CPF"], me);
  EXPECT_EQ(sup["OBSERVACAO"], "Cadastrado automaticamente na importação XML NF-e");

  // The 2-box example: 24 units at 5.1667, one movement at 5.17.
  json i1 = one("SELECT * FROM COMPRAS_ITENS WHERE ID_COMPRA = ? AND NUM_ITEM = 1", {pid});
  EXPECT_EQ(i1["QTD_XML"], 2.0);
  EXPECT_EQ(i1["FATOR_CONVERSAO"], 12.0);
  EXPECT_EQ(i1["QTD_ESTOQUE"], 24.0);
  // 120 + 6 freight - 2 discount = 124, over 24 units. The item keeps four decimals, while the
  // movement below keeps two.
  EXPECT_EQ(i1["CUSTO_FINAL_UNIT"], 5.1667);
  json mv = one("SELECT * FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {caixa});
  EXPECT_EQ(mv["TIPO_MOVIMENTO"], "ENTRADA_COMPRA");
  EXPECT_EQ(mv["QUANTIDADE"], 24.0);
  EXPECT_EQ(mv["CUSTO_UNITARIO"], 5.17);
  EXPECT_EQ(mv["DOC_EXTERNO"], "NFe 4321/2");
  EXPECT_EQ(mv["ID_DOCUMENTO"], pid);

  // 10 @ 5 + 10 @ 7: average 6.00 (and PRECO_CUSTO follows it).
  json m = one("SELECT ESTOQUE_ATUAL, CUSTO_MEDIO, PRECO_CUSTO, FATOR_CONVERSAO FROM ESTOQUE WHERE ID = ?", {media});
  EXPECT_EQ(m["ESTOQUE_ATUAL"], 20.0);
  EXPECT_EQ(m["CUSTO_MEDIO"], 6.0);
  EXPECT_EQ(m["PRECO_CUSTO"], 6.0);

  // 0.4 kg enters as 0.400 on top of 1.
  EXPECT_EQ(one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {kilo})["ESTOQUE_ATUAL"], 1.4);
  EXPECT_EQ(one("SELECT QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {kilo})["QUANTIDADE"], 0.4);

  // The new products: sale price at cost + 35 %, fiscal data only with NCM, barcode or CEST.
  json novo = one("SELECT * FROM ESTOQUE WHERE DESCRICAO = 'NOVO P4'");
  // The cost is 10 for one unit, and 10 x 1.35 = 13.5.
  EXPECT_EQ(novo["PRECO_VENDA"], 13.5);
  EXPECT_EQ(novo["CODIGO_BARRAS"], "7899990000044");
  EXPECT_EQ(novo["NCM"], "22021000");
  EXPECT_EQ(novo["CFOP_INTERNO"], "5102");
  EXPECT_EQ(novo["ESTOQUE_ATUAL"], 1.0);
  json sem = one("SELECT * FROM ESTOQUE WHERE DESCRICAO = 'SEM FISCAL P4'");
  // The text SEM GTIN in the XML means that there is no barcode, so it must not be stored as one,
  // neither on the product nor on the purchase line.
  EXPECT_TRUE(sem["CODIGO_BARRAS"].is_null());
  EXPECT_TRUE(sem["NCM"].is_null() || sem["NCM"] == "") << sem["NCM"];
  EXPECT_TRUE(one("SELECT EAN_XML FROM COMPRAS_ITENS WHERE ID_COMPRA = ? AND NUM_ITEM = 4", {pid})["EAN_XML"].is_null());

  // Lots: without a number skipped, without a quantity the whole item, else times the factor.
  auto lots = rows("SELECT NUMERO_LOTE, QUANTIDADE, ID_COMPRA FROM PRODUTO_LOTES WHERE ID_PRODUTO = ? ORDER BY "
                   "NUMERO_LOTE",
                   {novo["ID"].get<int64_t>()});
  // Two of the three lots remain. L1 came without a quantity and takes the item's 1 unit; L2 keeps
  // its 0.5, multiplied by a factor of 1.
  ASSERT_EQ(lots.size(), 2u);
  EXPECT_EQ(lots[0]["QUANTIDADE"], 1.0);
  EXPECT_EQ(lots[1]["QUANTIDADE"], 0.5);
  EXPECT_EQ(lots[0]["ID_COMPRA"], pid);

  // Instalments 1/3 and 3/3 (the 0 one skipped but counted); "2024-5-1" falls due today.
  auto pays = rows("SELECT DESCRICAO, VALOR, DATA_VENCIMENTO, OBSERVACAO FROM CONTAS_PAGAR WHERE OBSERVACAO = ? ORDER "
                   "BY ID",
                   {"Gerado pela importação da Compra #" + std::to_string(pid) + " (Chave: " + n.chave + ")"});
  // The payables are found by their note, which holds the purchase number and the key, so those of
  // other tests stay out. Ordered by ID, they follow the order of the instalments.
  ASSERT_EQ(pays.size(), 2u);
  EXPECT_EQ(pays[0]["DESCRICAO"], "NF-e 4321 (FORNECEDOR NOVO P4) - Dup 1/3");
  EXPECT_EQ(pays[1]["DESCRICAO"], "NF-e 4321 (FORNECEDOR NOVO P4) - Dup 3/3");
  EXPECT_EQ(pays[1]["DATA_VENCIMENTO"].get<std::string>().substr(0, 10), local_today_iso());

  // The mappings: inserted for the new codes, the existing one refreshed.
  auto maps = rows("SELECT COD_FORNECEDOR, ID_PRODUTO, FATOR_CONVERSAO, ID_FORNECEDOR FROM PRODUTO_FORNEC_DEPARA WHERE "
                   "FORNECEDOR_CNPJ = ? ORDER BY COD_FORNECEDOR",
                   {me});
  // One mapping per item code: CX, KG, MD, NV and SG in that order. CX was planted without a
  // supplier ID, so finding one on it now shows that the import updated the row it found.
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(maps[0]["COD_FORNECEDOR"], "CX");
  EXPECT_EQ(maps[0]["ID_FORNECEDOR"], r["supplierId"]);

  // A second NF-e of the same supplier: "last" cost policy, mapping refreshed to factor 6.
  XmlNfe n2 = n;
  // The copy keeps the supplier, but it needs a key of its own, since the first one is already
  // taken by a live purchase.
  n2.chave = test::key44(40);
  n2.itens = {{.cod = "CX", .q = 1, .vprod = 12}, {.cod = "UL", .descricao = "ULTIMO P4", .q = 10, .vprod = 70}};
  n2.dups = {};
  json pv2 = preview(n2);
  EXPECT_EQ(pv2["itens"][0]["matchedSource"], "depara");
  EXPECT_EQ(pv2["emitente"]["matchedSupplier"]["ID"], r["supplierId"]);
  json p2 = import_payload(pv2, [](json& it, size_t i) {
    // The preview proposes the mapped factor of 12. The operator's 6 must win for this entry and
    // also be kept for the next one.
    if (i == 0) it["fatorConversao"] = 6;
  });
  // Sent with blanks and in capitals, to show that the policy is recognised all the same.
  p2["costPolicy"] = " LAST ";
  json r2 = ok("purchase-import", p2);
  EXPECT_EQ(r2["supplierId"], r["supplierId"]);
  EXPECT_EQ(r2["payablesCreated"], 1);  // no instalments: one for the whole NF-e
  json u = one("SELECT CUSTO_MEDIO, PRECO_CUSTO FROM ESTOQUE WHERE ID = ?", {ultimo});
  // Both costs are kept up under this policy: the average is still (10 x 5 + 10 x 7) / 20 = 6,
  // while PRECO_CUSTO takes the latest cost, 7.
  EXPECT_EQ(u["CUSTO_MEDIO"], 6.0);
  EXPECT_EQ(u["PRECO_CUSTO"], 7.0);
  EXPECT_EQ(one("SELECT FATOR_CONVERSAO FROM PRODUTO_FORNEC_DEPARA WHERE FORNECEDOR_CNPJ = ? AND COD_FORNECEDOR = "
                "'CX'",
                {me})["FATOR_CONVERSAO"],
            6.0);
  // 24 from the first import plus 1 x 6 from this one.
  EXPECT_EQ(one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {caixa})["ESTOQUE_ATUAL"], 30.0);
}

// First the choices an operator can make on the import screen, then the refusals. The payload p is
// reused throughout, so each variation that should get past the key check is given a new key.
TEST_F(PurchasesDb, ImportChoicesAndRefusals) {
  const std::string me = cnpj(5);
  XmlNfe n;
  n.chave = test::key44(5);
  n.cnpj = me;
  n.nome = "FORN P5";
  const int64_t seven = product("SETE P5");
  n.itens = {{.cod = "A", .descricao = "SETE P5", .q = 1, .vprod = 3}};
  json pv = preview(n);
  ASSERT_EQ(pv["itens"][0]["matchedProductId"], seven);

  // "productId" null beside "matchedProductId": a new product; no supplier made.
  json p = import_payload(pv, [](json& it, size_t) {
    // The match stays in the item, yet the null productId takes precedence over it. The false
    // createNewProduct does not prevent the new product either.
    it["productId"] = nullptr;
    it["createNewProduct"] = false;
  });
  p["autoCreateSupplier"] = false;
  p["generatePayables"] = false;
  json r = ok("purchase-import", p);
  EXPECT_EQ(r["createdProducts"], 1);
  EXPECT_TRUE(r["supplierId"].is_null());
  EXPECT_EQ(r["payablesCreated"], 0);
  // Without a registered supplier the header still holds the name and CNPJ from the NF-e, so the
  // purchase can be traced to its issuer.
  json head = one("SELECT ID_FORNECEDOR, FORNECEDOR_NOME, FORNECEDOR_CNPJ FROM COMPRAS_NOTAS WHERE ID = ?",
                  {r["purchaseId"].get<int64_t>()});
  EXPECT_TRUE(head["ID_FORNECEDOR"].is_null());
  EXPECT_EQ(head["FORNECEDOR_NOME"], "FORN P5");
  EXPECT_EQ(head["FORNECEDOR_CNPJ"], me);
  EXPECT_EQ(rows("SELECT ID FROM FORNECEDORES WHERE CNPJ_CPF = ?", {me}).size(), 0u);

  // Without "supplierId", the supplier is found by the digits of its stored CNPJ.
  const std::string other = cnpj(57);
  const int64_t formatted = insert_id("INSERT INTO FORNECEDORES (RAZAO_SOCIAL, CNPJ_CPF) VALUES ('Forn P5b', ?) RETURNING ID",
                                      {other.substr(0, 2) + "." + other.substr(2, 3) + "." + other.substr(5, 3) + "/" +
                                       other.substr(8, 4) + "-" + other.substr(12)});
  // Automatic creation is still off in this copy, so a supplier ID in the answer can only come
  // from the lookup by digits.
  json by_digits = p;
  by_digits["chaveAcesso"] = test::key44(57);
  by_digits["emitente"]["cnpjCpf"] = other;
  by_digits.erase("supplierId");
  EXPECT_EQ(ok("purchase-import", by_digits)["supplierId"], formatted);

  // The same key again is refused whole.
  EXPECT_EQ(fails("purchase-import", p),
            "erro Firebird: error: Esta NF-e (chave de acesso) já foi importada anteriormente.");
  EXPECT_EQ(fails("purchase-import", {{"user", kUser}, {"itens", json::array()}}),
            "Nenhum item informado para importação da compra.");
  EXPECT_EQ(fails("purchase-import", {{"itens", json::array()}}), "Nenhum item informado para importação da compra.")
      << "the items are checked before the user";
  EXPECT_EQ(fails("purchase-import", {{"itens", json::array({json::object()})}}), "Identificador inválido.");
  json unknown = p;
  // A new key, so that the refusal can only be about the product and not about a repeated NF-e.
  unknown["chaveAcesso"] = test::key44(55);
  unknown["itens"][0]["productId"] = 99999999;
  EXPECT_EQ(fails("purchase-import", unknown), "erro Firebird: error: Produto #99999999 não encontrado.");

  // A duplicate barcode on a new product rolls back the supplier, carrier and
  // products made before it.
  product("DONO DO CODIGO P5", "7891234000055");
  XmlNfe d;
  d.chave = test::key44(56);
  d.cnpj = cnpj(56);
  d.nome = "FORN ROLLBACK P5";
  d.carrier_cnpj = "55666777000155";
  d.carrier_nome = "TRANSP ROLLBACK P5";
  // The order matters: the first item must go in without trouble and the second must fail, so that
  // there is work to undo when the barcode collides.
  d.itens = {{.cod = "R1", .descricao = "ANTES P5", .q = 1, .vprod = 1},
             {.cod = "R2", .ean = "7891234000055", .descricao = "DUPLICADO P5", .q = 1, .vprod = 1}};
  // The preview would match the second item by its barcode. Both items are forced to be new
  // products, because only then does the insert meet the barcode already in use.
  json dp = import_payload(preview(d), [](json& it, size_t) {
    it["productId"] = nullptr;
    it["createNewProduct"] = true;
  });
  const std::string err = fails("purchase-import", dp);
  EXPECT_EQ(err, "Já existe um registro com estes dados (código Firebird 335544665).");
  EXPECT_EQ(rows("SELECT ID FROM FORNECEDORES WHERE RAZAO_SOCIAL = 'FORN ROLLBACK P5'").size(), 0u);
  EXPECT_EQ(rows("SELECT ID FROM TRANSPORTADORAS WHERE RAZAO_SOCIAL = 'TRANSP ROLLBACK P5'").size(), 0u);
  EXPECT_EQ(rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = 'ANTES P5'").size(), 0u);
  EXPECT_EQ(rows("SELECT ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ?", {d.chave}).size(), 0u);
}

// A sold line and a bonus line of one product the shop does not have yet:
// one product made, the second line entering it as an existing product.
TEST_F(PurchasesDb, ImportTheSameNewGtinOnTwoLinesMakesOneProduct) {
  XmlNfe n;
  n.chave = test::key44(11);
  n.numero = "1111";
  n.cnpj = cnpj(11);
  n.nome = "FORN BONIFICACAO P11";
  n.itens = {
      {.cod = "BON", .ean = "7899990000110", .descricao = "BONIFICADO P11", .cfop = "5102", .q = 2, .vprod = 120},
      {.cod = "BON", .ean = "7899990000110", .descricao = "BONIFICADO P11", .cfop = "5910", .q = 1, .vprod = 12},
      {.cod = "S1", .descricao = "SEM GTIN P11", .q = 1, .vprod = 4},  // no barcode: nothing to share
      {.cod = "S2", .descricao = "SEM GTIN P11", .q = 1, .vprod = 4},
  };
  n.dups = {{"001", "2027-01-10", 140}};
  n.vnf = 140;
  json pv = preview(n);
  ASSERT_EQ(pv["itens"].size(), 4u);
  // Neither line is matched in the preview, so it is the import itself that must notice that the
  // two lines share a barcode.
  for (const json& it : pv["itens"]) ASSERT_TRUE(it["matchedProductId"].is_null()) << it.dump();
  json r = ok("purchase-import", import_payload(pv, [](json& it, size_t i) {
    if (i < 2) it["fatorConversao"] = 12;
  }));
  ASSERT_TRUE(r["purchaseId"].is_number_integer());
  const int64_t pid = r["purchaseId"];
  // New are the product with the barcode and the two without one. The second line of the shared
  // barcode counts as an update.
  EXPECT_EQ(r["createdProducts"], 3);
  EXPECT_EQ(r["updatedProducts"], 1);
  EXPECT_EQ(r["payablesCreated"], 1);

  // 24 units at 5 and 12 at 1: one product, stock 36 at the average 3.67.
  auto made = rows("SELECT ID, ESTOQUE_ATUAL, FATOR_CONVERSAO, CUSTO_MEDIO, PRECO_VENDA FROM ESTOQUE WHERE "
                   "CODIGO_BARRAS = '7899990000110'");
  ASSERT_EQ(made.size(), 1u);
  const int64_t id = made[0]["ID"];
  EXPECT_EQ(made[0]["ESTOQUE_ATUAL"], 36.0);
  EXPECT_EQ(made[0]["FATOR_CONVERSAO"], 12.0);
  // The first line costs 120 / 24 = 5 a unit and the second 12 / 12 = 1, so the average is (24 x 5
  // + 12 x 1) / 36 = 3.67. The sale price stays at 5 x 1.35 = 6.75, set by the first line.
  EXPECT_EQ(made[0]["CUSTO_MEDIO"], 3.67);
  EXPECT_EQ(made[0]["PRECO_VENDA"], 6.75);
  auto mv = rows("SELECT QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, ID_DOCUMENTO FROM "
                 "MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? ORDER BY ID",
                 {id});
  ASSERT_EQ(mv.size(), 2u);
  // The balances chain from one movement to the next, 0 to 24 and then 24 to 36, which shows that
  // the second line started from the stock the first one had just written.
  EXPECT_EQ(mv[0], (json{{"QUANTIDADE", 24.0}, {"SALDO_ANTERIOR", 0.0}, {"SALDO_POSTERIOR", 24.0},
                         {"CUSTO_UNITARIO", 5.0}, {"ID_DOCUMENTO", pid}}));
  EXPECT_EQ(mv[1], (json{{"QUANTIDADE", 12.0}, {"SALDO_ANTERIOR", 24.0}, {"SALDO_POSTERIOR", 36.0},
                         {"CUSTO_UNITARIO", 1.0}, {"ID_DOCUMENTO", pid}}));
  auto lines = rows("SELECT ID_PRODUTO, QTD_ESTOQUE FROM COMPRAS_ITENS WHERE ID_COMPRA = ? ORDER BY NUM_ITEM", {pid});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["ID_PRODUTO"], id);
  EXPECT_EQ(lines[1]["ID_PRODUTO"], id);
  EXPECT_EQ(lines[1]["QTD_ESTOQUE"], 12.0);
  // An equal description is not enough to join two new lines. Only a barcode does that within one
  // import.
  EXPECT_NE(lines[2]["ID_PRODUTO"], lines[3]["ID_PRODUTO"]);
  EXPECT_EQ(rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = 'SEM GTIN P11'").size(), 2u);
  auto pays = rows("SELECT VALOR FROM CONTAS_PAGAR WHERE OBSERVACAO = ?",
                   {"Gerado pela importação da Compra #" + std::to_string(pid) + " (Chave: " + n.chave + ")"});
  ASSERT_EQ(pays.size(), 1u);
  EXPECT_EQ(pays[0]["VALOR"], 140.0);
}

TEST_F(PurchasesDb, GtinsAreHandedOverOnlyAfterTheCommit) {
  XmlNfe n;
  n.chave = test::key44(6);
  n.cnpj = cnpj(6);
  n.itens = {{.cod = "G", .ean = "7890000000066", .descricao = "GTIN P6", .q = 1, .vprod = 1}};
  json payload = import_payload(preview(n));
  int calls = 0;
  size_t seen_by_others = 0;
  // Calls the dispatcher directly, because the channel used elsewhere gives no way to pass these
  // services in. The fiscal functions are the real ones; only the hand-over of the barcodes is
  // replaced, so that it can be watched.
  PurchaseServices s{.convert_purchase_cfop = fiscal::convert_purchase_cfop,
                     .save_product_fiscal = fiscal::save_product_fiscal,
                     .ensure_fiscal_schema = {},
                     .record_purchase_gtins = [&](const db::DbPool&, const json& items) {
                       ++calls;
                       // The items arrive just as the screen sent them, with the choices included.
                       EXPECT_EQ(items, payload["itens"]);
                       // Another connection sees the purchase: it was committed.
                       auto c = tdb_->connect();
                       auto r = c->query("SELECT ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ?",
                                         std::vector<db::Param>{n.chave});
                       // Firebird does not show a transaction's uncommitted rows to another
                       // connection, so finding the purchase here means the commit came before
                       // this call. A failed query counts as 0 and fails the check below.
                       seen_by_others = r ? r->size() : 0;
                     }};
  auto o = purchases_dispatch(pool(), "purchases.import", payload, s);
  ASSERT_TRUE(o.is_value()) << o.error;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_by_others, 1u);
  // A refused import hands nothing over.
  EXPECT_TRUE(purchases_dispatch(pool(), "purchases.import", payload, s).is_error());
  EXPECT_EQ(calls, 1);
}

// Two terminals import the same XML at the same moment, a few times over:
// one purchase stands, the other terminal is told so in words, and the stock
// of a product it names rises once.
TEST_F(PurchasesDb, TwoTerminalsImportingOneKeyLeaveOnePurchase) {
  const int64_t stocked = product("CORRIDA ESTOQUE P7", std::nullopt, 4);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    XmlNfe n;
    n.chave = test::key44(70 + round);
    // The supplier is the same in each round, while the first item's code changes, so no mapping
    // from an earlier round can turn the new product into an existing one.
    n.cnpj = cnpj(7);
    const std::string created = "CORRIDA P7 " + std::to_string(round);
    n.itens = {{.cod = "T" + std::to_string(round), .descricao = created, .q = 1, .vprod = 1},
               {.cod = "E", .descricao = "CORRIDA ESTOQUE P7", .q = 3, .vprod = 6}};
    const json payload = import_payload(preview(n));
    ASSERT_EQ(payload["itens"][1]["productId"], stocked);
    // A starting gate: each thread raises it and waits until both have arrived, so that the two
    // imports overlap as closely as possible.
    std::atomic<int> go{0};
    DispatchOutcome out[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        ++go;
        while (go.load() < 2) std::this_thread::yield();
        // Each thread writes only its own slot, and the slots are read after both joins, so they
        // need no lock.
        out[i] = app::dispatch_channel(pool(), "purchase-import", payload);
      });
    for (auto& th : t) th.join();
    // Exactly one of the two may succeed. Two successes would mean a doubled purchase, and none
    // would mean that the terminals blocked each other out.
    ASSERT_EQ(out[0].is_value() + out[1].is_value(), 1) << out[0].error << " | " << out[1].error;
    // Timing decides which message the loser gets: the key is already imported, or the rows are
    // held by the other import. Both are accepted, but no raw database error is.
    for (auto& o : out)
      if (o.is_error())
        EXPECT_TRUE(o.error == "erro Firebird: error: Esta NF-e (chave de acesso) já foi importada anteriormente." ||
                    o.error == db::kRowsBusy)
            << o.error;
    EXPECT_EQ(rows("SELECT ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ?", {n.chave}).size(), 1u);
    EXPECT_EQ(rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = ?", {created}).size(), 1u);
    // It starts at 4 and gains 3 per round: 7, 10, 13 and 16.
    EXPECT_EQ(one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {stocked})["ESTOQUE_ATUAL"], 4.0 + 3 * (round + 1));
  }
  // One movement per round, so the refused imports left none behind.
  EXPECT_EQ(rows("SELECT ID FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {stocked}).size(), 4u);
}

TEST_F(PurchasesDb, CancelReversesTheExactQuantities) {
  const int64_t a = product("ESTORNO A P8", std::nullopt, 0);
  const int64_t b = product("ESTORNO B P8", std::nullopt, 0);
  const int64_t gone = product("ESTORNO C P8", std::nullopt, 0);
  XmlNfe n;
  n.chave = test::key44(8);
  // The blanks around the number are deliberate: the reversal's document text below must show it
  // trimmed.
  n.numero = " 808 ";
  n.cnpj = cnpj(8);
  n.itens = {{.cod = "A", .descricao = "ESTORNO A P8", .q = 2.5, .vprod = 10},
             {.cod = "B", .descricao = "ESTORNO B P8", .q = 2, .vprod = 7},
             {.cod = "C", .descricao = "ESTORNO C P8", .q = 1, .vprod = 1}};
  const int64_t pid = ok("purchase-import", import_payload(preview(n)))["purchaseId"];
  // As if part of the stock had already been sold: only 1.5 of the 2 units bought are left. The
  // cancellation must take back the full 2 and not stop at zero.
  tdb_->exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 1.5 WHERE ID = " + std::to_string(b));
  // Removes the third product and its movements altogether. Cancelling must still succeed and
  // reverse the other two.
  tdb_->exec("DELETE FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = " + std::to_string(gone));
  tdb_->exec("DELETE FROM ESTOQUE WHERE ID = " + std::to_string(gone));

  // A number sent as text is refused before any purchase is looked up, which is why the message
  // differs from the one for an unknown number.
  EXPECT_EQ(fails("purchase-cancel", {{"id", "7"}, {"user", kUser}}), "Identificador da compra inválido.");
  EXPECT_EQ(fails("purchase-cancel", {{"id", 99999999}, {"user", kUser}}), "Compra não encontrada.");
  json r = ok("purchase-cancel", {{"purchaseId", pid}, {"motivo", "   "}, {"user", kUser}});
  EXPECT_EQ(r, (json{{"success", true}, {"id", pid}}));
  EXPECT_EQ(one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {a})["ESTOQUE_ATUAL"], 0.0);
  EXPECT_EQ(one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {b})["ESTOQUE_ATUAL"], -0.5);
  json mb = one("SELECT * FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? AND TIPO_MOVIMENTO = 'ESTORNO_COMPRA'", {b});
  EXPECT_EQ(mb["QUANTIDADE"], -2.0);
  EXPECT_EQ(mb["SALDO_ANTERIOR"], 1.5);
  EXPECT_EQ(mb["SALDO_POSTERIOR"], -0.5);
  // The reversal carries the unit cost of the purchase, 7 / 2 = 3.5.
  EXPECT_EQ(mb["CUSTO_UNITARIO"], 3.5);
  EXPECT_EQ(mb["DOC_EXTERNO"], "Estorno NFe 808");
  EXPECT_EQ(one("SELECT QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? AND TIPO_MOVIMENTO = "
                "'ESTORNO_COMPRA'",
                {a})["QUANTIDADE"],
            -2.5);
  json head = one("SELECT STATUS, OBSERVACAO FROM COMPRAS_NOTAS WHERE ID = ?", {pid});
  EXPECT_EQ(head["STATUS"], "CANCELADA");
  // A reason made only of blanks is stored as an empty note. The default text is used only when
  // the field is missing, as the end of this test shows.
  EXPECT_EQ(head["OBSERVACAO"], "");
  EXPECT_EQ(fails("purchase-cancel", {{"id", pid}, {"user", kUser}}), "Esta compra já está cancelada.");

  // The same key imports again once cancelled; without "motivo" the note is the default.
  const int64_t again = ok("purchase-import", import_payload(preview(n)))["purchaseId"];
  ok("purchase-cancel", {{"id", again}, {"user", kUser}});
  EXPECT_EQ(one("SELECT OBSERVACAO FROM COMPRAS_NOTAS WHERE ID = ?", {again})["OBSERVACAO"],
            "Estorno de entrada de compra XML");
}

TEST_F(PurchasesDb, AttachCteFindsThePurchaseAndWritesOneFreightPayable) {
  XmlNfe n;
  n.cnpj = cnpj(9);
  n.itens = {{.cod = "F", .descricao = "FRETE P9", .q = 1, .vprod = 1}};
  n.chave = test::key44(91);
  // Two purchases with one key, the first cancelled and the second live. The search by the CT-e's
  // keys has to pick the live one.
  const int64_t cancelled = ok("purchase-import", import_payload(preview(n)))["purchaseId"];
  ok("purchase-cancel", {{"id", cancelled}, {"user", kUser}});
  const int64_t live = ok("purchase-import", import_payload(preview(n)))["purchaseId"];
  const std::string long_name(200, 'T');
  const std::string cte_key = "35261211222333000181570010000009991000009999";
  // Finds payables by the end of their note. The pattern has no wildcard after the number, so
  // purchase 1 does not also pick up those of purchase 12.
  auto payables = [&](int64_t id) {
    return rows("SELECT DESCRICAO, VALOR, OBSERVACAO, STATUS FROM CONTAS_PAGAR WHERE OBSERVACAO LIKE ?",
                {"%vinculado à Compra #" + std::to_string(id)});
  };

  json r = ok("purchase-attach-cte",
              {{"xml", test::cte_xml(cte_key, "999", "TRANSPÓRTES " + long_name, 85.4, {n.chave})}});
  EXPECT_EQ(r["purchaseId"], live);
  EXPECT_EQ(r["valorCte"], 85.4);
  EXPECT_EQ(r["chaveCte"], cte_key);
  auto p = payables(live);
  ASSERT_EQ(p.size(), 1u);
  const std::string desc = p[0]["DESCRICAO"];
  // The prefix up to the carrier's first word takes 29 characters and the name adds 200 more, so
  // the text is cut at 180. The accented letter takes two bytes, so a cut by bytes would leave 179
  // characters.
  EXPECT_EQ(common::utf8_length(desc), 180u);  // characters, not bytes
  EXPECT_TRUE(desc.starts_with("Frete CT-e 999 - TRANSPÓRTES "));
  EXPECT_EQ(p[0]["STATUS"], "PENDENTE");
  EXPECT_EQ(one("SELECT CHAVE_CTE, VALOR_CTE FROM COMPRAS_NOTAS WHERE ID = ?", {live})["VALOR_CTE"], 85.4);

  // The same CT-e again: no second payable; "no" as a text still counts as true.
  ok("purchase-attach-cte", {{"purchaseId", live}, {"generatePayable", "no"},
                             {"xml", test::cte_xml(cte_key, "999", "X", 85.4, {})}});
  EXPECT_EQ(payables(live).size(), 1u);
  ok("purchase-attach-cte", {{"id", live}, {"generatePayable", "no"},
                             {"xml", test::cte_xml(test::key44(92), "1000", "Y", 10, {})}});
  EXPECT_EQ(payables(live).size(), 2u);
  // Only a real false declines the payable. The CT-e is attached all the same, which sets up the
  // repeated calls below.
  ok("purchase-attach-cte", {{"id", live}, {"generatePayable", false},
                             {"xml", test::cte_xml(test::key44(93), "1001", "Y", 10, {})}});
  EXPECT_EQ(payables(live).size(), 2u);
  // Declined the first time, asked for on the same CT-e again: written once.
  for (int i = 0; i < 2; ++i)
    ok("purchase-attach-cte", {{"id", live}, {"generatePayable", true},
                               {"xml", test::cte_xml(test::key44(93), "1001", "Y", 10, {})}});
  EXPECT_EQ(payables(live).size(), 3u);
  // A freight value of 0 makes no payable, but the key is still stored and replaces that of the
  // CT-e attached before.
  ok("purchase-attach-cte", {{"id", live}, {"xml", test::cte_xml(test::key44(94), "1002", "Y", 0, {})}});
  EXPECT_EQ(payables(live).size(), 3u);
  EXPECT_EQ(one("SELECT CHAVE_CTE FROM COMPRAS_NOTAS WHERE ID = ?", {live})["CHAVE_CTE"], test::key44(94));

  EXPECT_EQ(fails("purchase-attach-cte", {{"xml", test::cte_xml(test::key44(95), "1", "Z", 5, {test::key44(96)})}}),
            "Nenhuma compra encontrada correspondente às chaves NF-e deste CT-e. Selecione a compra manualmente.");
  EXPECT_EQ(fails("purchase-attach-cte", {{"purchaseId", 99999999}, {"xml", test::cte_xml(test::key44(95), "1", "Z", 5, {})}}),
            "Compra não encontrada.");
  // Naming a cancelled purchase directly is refused too; the search by key is not the only path
  // that leaves it out.
  EXPECT_EQ(fails("purchase-attach-cte", {{"purchaseId", cancelled}, {"xml", test::cte_xml(test::key44(95), "1", "Z", 5, {})}}),
            "Esta compra já está cancelada.");
  EXPECT_EQ(payables(cancelled).size(), 0u);
  EXPECT_EQ(payables(99999999).size(), 0u);
}

TEST_F(PurchasesDb, ListLimitsAndDetailsIdentifiers) {
  XmlNfe n;
  n.cnpj = cnpj(10);
  n.itens = {{.cod = "L", .descricao = "LISTA P10", .q = 1, .vprod = 1}};
  for (int i = 0; i < 3; ++i) {
    n.chave = test::key44(100 + i);
    ok("purchase-import", import_payload(preview(n)));
  }
  // Other tests of the suite may have left purchases here, so the limits below are compared with
  // this count and not with fixed numbers.
  const size_t all = ok("purchase-list", json::object()).size();
  EXPECT_GE(all, 3u);
  // Needed by the checks on unusable limits: they expect the default of 100 to return the whole
  // list, which holds only while there are no more purchases than that.
  EXPECT_LE(all, 100u);
  // Limits below 1 are raised to 1, and those above 500 are lowered to 500. A fraction or a text
  // is ignored and the default applies.
  EXPECT_EQ(ok("purchase-list", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("purchase-list", {{"limit", -5}}).size(), 1u);
  EXPECT_EQ(ok("purchase-list", {{"limit", 2}}).size(), 2u);
  EXPECT_EQ(ok("purchase-list", {{"limit", 1000}}).size(), std::min<size_t>(all, 500));
  EXPECT_EQ(ok("purchase-list", {{"limit", 12.5}}).size(), all);
  EXPECT_EQ(ok("purchase-list", {{"limit", "1"}}).size(), all);
  // One more than the largest signed 64-bit integer, so it is treated as unusable and the default
  // of 100 applies. The next line sends the largest one that fits, which counts as a number and is
  // lowered to 500.
  EXPECT_EQ(ok("purchase-list", json::parse(R"({"limit": 9223372036854775808})")).size(), std::min<size_t>(all, 100));
  EXPECT_EQ(ok("purchase-list", json::parse(R"({"limit": 9223372036854775807})")).size(), std::min<size_t>(all, 500));
  json newest = ok("purchase-list", {{"limit", 1}})[0];
  // The list starts with the newest purchase, here the last of the three imported above.
  EXPECT_EQ(newest["CHAVE_ACESSO"], test::key44(102));

  const int64_t id = newest["ID"];
  // The identifier may be the bare number or an object with id or purchaseId; all three forms must
  // give the same answer.
  json d = ok("purchase-details", id);
  EXPECT_EQ(d["compra"]["ID"], id);
  ASSERT_EQ(d["itens"].size(), 1u);
  EXPECT_EQ(d["itens"][0]["PRODUTO_DESCRICAO"], "LISTA P10");
  // The stored XML can be large, so its absence from the details is checked explicitly.
  EXPECT_FALSE(d["compra"].contains("XML_ORIGINAL"));
  EXPECT_EQ(ok("purchase-details", {{"id", id}}), d);
  EXPECT_EQ(ok("purchase-details", {{"purchaseId", id}}), d);
  for (json bad : {json{{"id", std::to_string(id)}}, json{{"id", 0}}, json{{"id", 1.5}}, json::object()})
    EXPECT_EQ(fails("purchase-details", bad), "Identificador da compra inválido.") << bad.dump();
  EXPECT_EQ(fails("purchase-details", 99999999), "Compra não encontrada.");
}

// The schema step on databases of their own.
TEST(PurchasesSchema, CompleteDatabaseLooksOnlyAtTheCatalogueAndMissingIndexesAreMade) {
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  auto p = db::build_pool(tdb.config(2));
  ASSERT_TRUE(p);
  // A product table without the two purchase columns.
  tdb.exec("CREATE TABLE ESTOQUE (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, DESCRICAO VARCHAR(100))");
  // The object remembers that the step is done, so each run below gets a new one, as a newly
  // started process would have.
  db::SchemaOnce first;
  ASSERT_TRUE(ensure_purchases_schema(*p, first, test::owner_out_of_reach()));
  auto position = [&](const char* column) {
    auto r = test::query_json(tdb.admin(),
                              "SELECT RDB$FIELD_POSITION AS P FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
                              "'ESTOQUE' AND RDB$FIELD_NAME = ?",
                              {std::string(column)});
    return r.empty() ? -1 : r[0]["P"].get<int>();
  };
  // Positions count from 0. ID and DESCRICAO hold 0 and 1, so the two added columns follow at 2
  // and 3, in the order they were added.
  EXPECT_EQ(position("FATOR_CONVERSAO"), 2);
  EXPECT_EQ(position("EH_PESAVEL"), 3);
  for (auto t : {"COMPRAS_NOTAS", "COMPRAS_ITENS", "PRODUTO_FORNEC_DEPARA"})
    EXPECT_TRUE(*db::table_exists(*p, t)) << t;

  // Everything in place: only catalogue queries (no statement changes the schema).
  const uint64_t changes = db::schema_changes();
  db::SchemaOnce second;
  ASSERT_TRUE(ensure_purchases_schema(*p, second, test::owner_out_of_reach()));
  EXPECT_EQ(db::schema_changes(), changes);
  EXPECT_TRUE(second.done());

  // Without its indexes, only they are made again. Two live purchases of one
  // key (imported before the unique index) keep it out without stopping the
  // step; once one is gone, the next process makes it.
  const char* indexes[] = {"IX_COMPRAS_CHAVE", "IX_COMPRAS_FORNEC", "IX_COMPRAS_ITENS_COMPRA", "IX_DEPARA_FORNEC_COD",
                           "UX_COMPRAS_CHAVE_ATIVA"};
  for (auto ix : indexes) tdb.exec(std::string("DROP INDEX ") + ix);
  tdb.exec("INSERT INTO COMPRAS_NOTAS (CHAVE_ACESSO) VALUES ('" + test::key44(1) + "')");
  tdb.exec("INSERT INTO COMPRAS_NOTAS (CHAVE_ACESSO) VALUES ('" + test::key44(1) + "')");
  // Read just before the step, so that only what the step itself does is counted.
  const uint64_t dropped = db::schema_changes();
  db::SchemaOnce third;
  ASSERT_TRUE(ensure_purchases_schema(*p, third, test::owner_out_of_reach()));
  // The four CREATE INDEX, and the refused unique one at most.
  EXPECT_GE(db::schema_changes(), dropped + 4);
  EXPECT_LE(db::schema_changes(), dropped + 5);
  for (auto ix : std::span(indexes).first(4)) EXPECT_TRUE(*db::index_exists(*p, ix)) << ix;
  EXPECT_FALSE(*db::index_exists(*p, "UX_COMPRAS_CHAVE_ATIVA"));
  // Removes the later of the two equal rows, so one live purchase per key remains and the unique
  // index can be built.
  tdb.exec("DELETE FROM COMPRAS_NOTAS WHERE ID = (SELECT MAX(ID) FROM COMPRAS_NOTAS)");
  db::SchemaOnce fourth;
  ASSERT_TRUE(ensure_purchases_schema(*p, fourth, test::owner_out_of_reach()));
  EXPECT_TRUE(*db::index_exists(*p, "UX_COMPRAS_CHAVE_ATIVA"));
}

// On a terminal the step must not try to create what is missing. It returns the refusal text and
// is not marked as done.
TEST(PurchasesTerminal, AMissingTableGetsTheOwnerRefusal) {
  test::OwnerSetup env;
  env.become_terminal();
  auto pool = env.app_pool();
  db::SchemaOnce once;
  auto r = ensure_purchases_schema(pool, once, env.tools.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), db::kTerminalSchemaRefusal);
  EXPECT_FALSE(once.done());
}

// The unique key is the one object a terminal may go without: a server whose
// purchases hold one key twice never makes it, and the terminal's products and
// purchases must still work.
TEST(PurchasesTerminal, TheUniqueKeyTheServerCouldNotMakeDoesNotStopATerminal) {
  test::OwnerSetup env;
  env.db.exec("CREATE TABLE ESTOQUE (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, DESCRICAO VARCHAR(100))");
  auto admin = env.admin_pool();
  db::SchemaOnce server;
  // The server makes the whole schema first, since the terminal below cannot make any of it.
  ASSERT_TRUE(ensure_purchases_schema(admin, server, env.tools.env()));
  // The index has to go before the inserts, or it would refuse the second row with the same key.
  env.db.exec("DROP INDEX UX_COMPRAS_CHAVE_ATIVA");
  for (int i = 0; i < 2; ++i) env.db.exec("INSERT INTO COMPRAS_NOTAS (CHAVE_ACESSO) VALUES ('" + test::key44(7) + "')");
  env.become_terminal();
  auto pool = env.app_pool();
  db::SchemaOnce once;
  auto r = ensure_purchases_schema(pool, once, env.tools.env());
  EXPECT_TRUE(r) << r.error();
  // The step counts as complete without the unique index, and the last check confirms that the
  // terminal did not create it on the way.
  EXPECT_TRUE(once.done());
  EXPECT_FALSE(*db::index_exists(pool, "UX_COMPRAS_CHAVE_ATIVA"));
}

}  // namespace
}  // namespace qv::stock

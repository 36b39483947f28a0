// The NF-e and NFC-e emission through "fiscal-emit-nfce" and "fiscal-emit-nfe"
// on a real database, with a sale made through the checkout's channels and a
// loopback mutual-TLS SEFAZ that requires the A1 certificate of the test CA.
// What the system stores and what the fake received are checked with
// xmllint against the published schemas and with xmlsec1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "common/base64.hpp"
#include "db/row_json.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/a3_test_support.hpp"
#include "common/text.hpp"
#include "fiscal/nfe/fiscal_danfe.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/fiscal_service_db_fixture.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Folder of the schemas that xmllint() below validates against; QV_TESTS_DIR is a macro, so the
// path does not depend on the directory the program is started from.
const fs::path kXsd = fs::path(QV_TESTS_DIR) / "fixtures" / "fiscal" / "xsd" / "nfe";

std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

// Hosts of the authorisation and receipt services for both models, with repeats folded by the set.
// The same set feeds the fake server's DNS names and the hosts FakeSefaz answers for, so a new
// service used by a test has to be added here once for both.
std::set<std::string> sefaz_hosts() {
  std::set<std::string> hosts;
  for (auto model : {"55", "65"}) {
    auto e = sefaz_service_url("SP", model, "HOMOLOGACAO");
    hosts.insert(host_of(e.autorizacao));
    hosts.insert(host_of(e.retAutorizacao));
  }
  return hosts;
}

class SharedDatabase : public test_db::FiscalServiceDatabase {
 public:
  // The DNS names are handed over as a function, so the endpoint table is not read while this
  // constructor's arguments are built, which happens during static initialisation through kEnv.
  SharedDatabase()
      : FiscalServiceDatabase(6, {"fake-sefaz-emission", "sefaz-falsa", 78,
                                  [] { return test_db::dns_names(sefaz_hosts()); }}) {}

 protected:
  // The products the tests name by id. 11 is sold by the kilogram, for fractional quantities whose
  // line needs rounding, and 12 has an ampersand and an accent in its name, for the escaping in
  // the XML and on the printed page.
  void seeded() override {
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (10, 'Caderno', 'Produto', 9.99, 5, 500, 'UN', '48202000')");
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (11, 'Queijo minas', 'Produto', 19.99, 12, 500, 'KG', '04061010')");
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (12, 'Pão & Cia', 'Produto', 4.50, 2, 500, 'UN', '19059090')");
  }
};

// Registered during static initialisation, so it is in place before the tests start. GoogleTest
// takes ownership of the environment and deletes it; this pointer is for access and must not be
// deleted.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The fake SEFAZ: one scripted reply per connection (the last repeats).
struct FakeSefaz : test_db::FakeTaxService {
  // The server belongs to this object, so a test keeps it alive in its scope for as long as it
  // calls the emission channels and reads the requests seen.
  explicit FakeSefaz(std::vector<test::ScriptedReply> replies)
      : FakeTaxService(kEnv->fake, sefaz_hosts(), std::move(replies)) {}
};

// Wraps an answer in the envelope of the authorisation service. The receipt tests pass their
// retConsReciNFe through it as well.
test::ScriptedReply soap(const std::string& inner) { return test_db::soap_reply("NFeAutorizacao4", inner); }

// The two placeholders take the status code and its text. The key, digest and protocol number are
// fixed and not taken from the request, so the tests can expect 135260000000123 whatever number
// the document got.
const std::string kProt =
    "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic>"
    "<chNFe>35261212345678000195650010000000011000000010</chNFe><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>"
    "<nProt>135260000000123</nProt><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal><cStat>{}</cStat>"
    "<xMotivo>{}</xMotivo></infProt></protNFe>";

// Builds the authoriser's answer in one of two shapes. With a protocol, the batch says 104 and the
// code under test sits inside protNFe; without one, the code is the batch's own cStat and no
// protNFe is present. Both shapes are left open and share the closing tag added at the end.
test::ScriptedReply ret_envi(const std::string& cstat, const std::string& motivo, bool with_prot) {
  std::string inner = "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                      "<verAplic>SP_NFCE_PL_009_V400</verAplic><cStat>104</cStat><xMotivo>Lote processado</xMotivo>"
                      "<cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>";
  // fmt::runtime is needed because kProt is a run-time string, which fmt cannot check when
  // compiling.
  if (with_prot) inner += fmt::format(fmt::runtime(kProt), cstat, motivo);
  else inner = fmt::format("<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                           "<verAplic>SP</verAplic><cStat>{}</cStat><xMotivo>{}</xMotivo><cUF>35</cUF>"
                           "<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><nProt>135260000000124</nProt>",
                           cstat, motivo);
  return soap(inner + "</retEnviNFe>");
}

using test_db::between;
using test_db::body_of;
using test_db::tag_text;

// Collects the text of each occurrence in document order. It matches opening tags without
// attributes, and steps past the tag name plus its two angle brackets: 6 characters for vPag.
std::vector<std::string> all_tag_texts(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = xml.find("<" + tag + ">", at)) != std::string::npos;) {
    at += tag.size() + 2;
    out.push_back(xml.substr(at, xml.find("</" + tag + ">", at) - at));
  }
  return out;
}

// Returns exit code 0 when the XML meets the schema; xmllint's messages go to standard error and
// are merged into the output so a failing check can print them. The file is the same on each call,
// so two threads must not use this at once.
test::Shell xmllint(const std::string& xml, const std::string& xsd) {
  const auto file = kEnv->fake / "check.xml";
  // The stream is a temporary closed at the end of this statement, so the whole text is on disk
  // before xmllint opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --noout --schema '" + (kXsd / xsd).string() + "' '" + file.string() + "' 2>&1");
}

// infNFe is the element the signature of an NF-e refers to by its Id, so xmlsec1 has to be told
// about it.
test::Shell xmlsec_verify(const std::string& xml) { return test_db::xmlsec_verify_nfe(kEnv->fake, xml, "infNFe"); }

// Builds an id in UUID form. The large base keeps the last group at its twelve digits: n = 1 gives
// 00000000-0000-4000-8000-200000000001.
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(200000000000LL + n); }

class Emission : public test_db::ServiceTest {
 protected:
  Emission() : ServiceTest(kEnv) {}
  // The database outlives the single test, so documents left by an earlier one are removed and the
  // company and certificate put back. Tests that expect 41 as their first NFC-e number depend on
  // this reset. The pool is asserted first, since without it the statements below have nothing to
  // run on.
  void SetUp() override {
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    configure_company(test_db::kMarketCompany);
    install_certificate();
  }
  int64_t count_docs() { return one("SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS")["N"].get<int64_t>(); }
  // Reads a numbering column of the company, which holds the next number to use: after document 41
  // it reads 42. The column name is joined into the SQL, so callers pass literals.
  int64_t counter(const char* column) {
    return one(std::string("SELECT ") + column + " AS N FROM EMPRESA_FISCAL WHERE ID = 1")["N"].get<int64_t>();
  }

  // A sale through the checkout's channels, and its SaleData as the
  // checkout reads it back, with the sale's id as the checkout sends it.
  json sale(const json& items, double discount, const json& payments) {
    const int64_t session = cash_session();
    // Shared by the whole program, so no two sales repeat a request id. The offset of 500 keeps
    // them apart from the low ids the emission tests use: the first sale gets 501.
    static int n = 0;
    json done = ok("finalizar-venda", {{"requestId", request_id(++n + 500)},
                                       {"sessionId", session},
                                       {"venda", {{"itens", items}}},
                                       {"desconto", discount},
                                       {"pagamentos", payments}});
    // A missing saleId is recorded as a failure with the whole reply, and the default of 0 below
    // keeps the lookup of the field itself from throwing.
    EXPECT_TRUE(done.contains("saleId")) << done.dump();
    return sale_data_of(done.value("saleId", int64_t{0}));
  }
  // The plain sale of most tests: 3 x 9.99 = 29.97, paid in cash with no change and no discount.
  json notebook_sale() {
    return sale({{{"id", 10}, {"quantidade", 3}, {"preco", 9.99}}}, 0, {{"total", 29.97}, {"dinheiro", 29.97}});
  }
};

// Follows one sale from the checkout to the authoriser and back, then compares the four places
// where the result shows: the reply, the stored row, the request received by the fake and the
// company's counter.
TEST_F(Emission, AuthorisedNfceOfACheckoutSale) {
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
  json data = notebook_sale();
  const int64_t sale_id = data["vendaId"].get<int64_t>();
  json r = ok("fiscal-emit-nfce", data);
  // Asserted, since the fields checked from here on belong to an authorised document; the reply is
  // cut to 600 characters to keep the failure readable.
  ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 600);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["cStat"], "100");
  EXPECT_EQ(r["protocolo"], "135260000000123");
  EXPECT_EQ(r["numero"], 41);
  EXPECT_EQ(r["emContingencia"], false);
  EXPECT_EQ(r["motivo"], "100 - Autorizado o uso da NF-e");
  EXPECT_EQ(r["id"], r["documentId"]);
  EXPECT_EQ(r["chaveAcesso"].get<std::string>().size(), 44u);
  EXPECT_TRUE(r["rejeicao"].is_null());
  // The counter moves once for the one document: 41 is used, 42 is next.
  EXPECT_EQ(counter("NUMERO_NFCE"), 42);

  json row = one("SELECT * FROM DOCUMENTOS_FISCAIS");
  EXPECT_EQ(row["STATUS"], "AUTORIZADO");
  EXPECT_EQ(row["TIPO_DOC"], "NFCE");
  EXPECT_EQ(row["MODELO"], "65");
  EXPECT_EQ(row["NUMERO"], 41);
  EXPECT_EQ(row["ORIGEM_VENDA_ID"], sale_id);
  EXPECT_EQ(row["CHAVE_ACESSO"], r["chaveAcesso"]);
  // The sale names no customer, and the row then carries this general name.
  EXPECT_EQ(row["DEST_NOME"], "Diversos");
  const std::string xml = row["XML_ENVIO"].get<std::string>();
  // An authorised document is stored as nfeProc, the signed NFe joined with its protocol, while
  // XML_PROTOCOLO keeps the protNFe text exactly as the fake sent it.
  ASSERT_TRUE(xml.find("<nfeProc") != std::string::npos) << xml.substr(0, 300);
  EXPECT_EQ(row["XML_PROTOCOLO"], fmt::format(fmt::runtime(kProt), "100", "Autorizado o uso da NF-e"));
  auto lint = xmllint(xml, "procNFe_v4.00.xsd");
  EXPECT_EQ(lint.code, 0) << lint.out;
  auto sig = xmlsec_verify(xml);
  EXPECT_EQ(sig.code, 0) << sig.out;
  // The column and the XML must agree with each other before either is compared with the sale's
  // 29.97.
  EXPECT_DOUBLE_EQ(row["VALOR_TOTAL"].get<double>(), std::stod(tag_text(xml, "vNF")));
  EXPECT_EQ(tag_text(xml, "vNF"), "29.97");
  EXPECT_EQ(tag_text(between(xml, "<detPag>", "</detPag>"), "vPag"), "29.97");

  // One request in all: an answer of 104 with its protocol settles the document, so no receipt
  // query may follow.
  auto seen = sefaz.server->seen_after(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].client_certificate);
  // The batch as sent is validated on its own, since the schema check above covers what was stored
  // and not the enviNFe element around the document in transit.
  const std::string batch = between(body_of(seen[0].request), "<enviNFe", "</enviNFe>");
  auto batch_lint = xmllint(batch, "enviNFe_v4.00.xsd");
  EXPECT_EQ(batch_lint.code, 0) << batch_lint.out << batch.substr(0, 400);

  // The same sale again is refused under the lock: its NFC-e exists.
  EXPECT_EQ(fails("fiscal-emit-nfce", data),
            fmt::format("Já existe uma NFC-e emitida (#41 — chave {}) para a venda #{}. Utilize a reimpressão do DANFE.",
                        r["chaveAcesso"].get<std::string>(), sale_id));
  // The refusal must come before a number is taken: the row count and the counter stay where the
  // first emission left them.
  EXPECT_EQ(count_docs(), 1);
  EXPECT_EQ(counter("NUMERO_NFCE"), 42);
}

// Sales of the checkout: what the document carries equals what the sale stored.
TEST_F(Emission, TheDocumentCarriesTheStoredSale) {
  exec("UPDATE OR INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ) VALUES (7, 'Ana Souza', '123.456.789-09') MATCHING (ID)");
  struct Case {
    std::string name;
    json items;
    double discount;
    json payments;
    json extra;
  };
  // The cases cover a discount, two means of payment and a half-cent line: 0.5 x 19.99 = 9.995,
  // which both the sale and the document must round to 10.00.
  const Case cases[] = {
      {"desconto", {{{"id", 10}, {"quantidade", 3}, {"preco", 9.99}}}, 2.97, {{"total", 29.97}, {"dinheiro", 30.0}}, json::object()},
      {"PIX e cartão", {{{"id", 10}, {"quantidade", 2}, {"preco", 9.99}}, {{"id", 12}, {"quantidade", 1}, {"preco", 4.5}}}, 0,
       {{"total", 24.48}, {"pix", 10.0}, {"debito", 14.48}}, json::object()},
      {"0,5 kg a 19,99", {{{"id", 11}, {"quantidade", 0.5}, {"preco", 19.99}}}, 0, {{"total", 10.0}, {"dinheiro", 10.0}},
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, closed at the end of the iteration, so no scripted reply
    // or recorded request carries over.
    FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
    json data = sale(c.items, c.discount, c.payments);
    json r = ok("fiscal-emit-nfce", data);
    ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 500);
    // dump() of a JSON integer is its bare digits, which makes it fit to join into the SQL below.
    const std::string sid = data["vendaId"].dump();
    json row = one("SELECT VALOR_TOTAL, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    const std::string xml = row["XML_ENVIO"].get<std::string>();
    json venda = one("SELECT VALOR_TOTAL, VALOR_DESCONTO FROM VENDAS WHERE ID = " + sid);
    // Amounts are compared as whole cents. Rounding is needed because 19.99 * 100 lands just below
    // 1999 in binary floating point and a plain cast would give 1998.
    auto cents = [](const std::string& t) { return static_cast<long>(std::llround(std::stod(t) * 100)); };
    // The same for a database value, which the row's JSON may hold as text or as a number.
    auto cents_of = [](const json& v) {
      return static_cast<long>(std::llround((v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>()) * 100));
    };
    // Each item's vProd is the stored line, the discounts sum to the sale's.
    std::multiset<long> stored_lines, xml_lines;
    // Quantities are turned into whole thousandths and prices into whole cents, so the half cent
    // is exact: 0.5 at 19.99 is 500 x 1999 = 999500, plus 500, divided by 1000, which gives 1000
    // cents.
    auto number = [](const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); };
    // The line in cents, half a cent up, from the stored quantity and price.
    for (auto& i : rows("SELECT QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS WHERE ID_VENDA = " + sid))
      stored_lines.insert((std::llround(number(i["QUANTIDADE"]) * 1000) * std::llround(number(i["PRECO_UNITARIO"]) * 100) + 500) /
                          1000);
    for (const auto& det : danfe::xml_det_blocks(xml)) xml_lines.insert(cents(tag_text(det, "vProd")));
    // Multisets ignore the order of the lines but keep repeated amounts, so a line missing or
    // doubled is still noticed.
    EXPECT_EQ(xml_lines, stored_lines);
    long desc = 0;
    // Items without a discount have no vDesc, and std::stod would throw on the empty text.
    for (const auto& det : danfe::xml_det_blocks(xml))
      if (!tag_text(det, "vDesc").empty()) desc += cents(tag_text(det, "vDesc"));
    // A sale without a discount may hold NULL in the column, which counts as zero.
    EXPECT_EQ(desc, cents_of(venda["VALOR_DESCONTO"].is_null() ? json(0.0) : venda["VALOR_DESCONTO"]));
    // Cut down to the totals block first, so the vNF read is the document's total. With the
    // discount case it must be 2997 - 297 = 2700 cents.
    const std::string vnf = tag_text(between(xml, "<ICMSTot>", "</ICMSTot>"), "vNF");
    // The sale keeps its gross total beside its discount.
    EXPECT_EQ(cents(vnf), cents_of(venda["VALOR_TOTAL"]) -
                              cents_of(venda["VALOR_DESCONTO"].is_null() ? json(0.0) : venda["VALOR_DESCONTO"]));
    EXPECT_EQ(cents_of(row["VALOR_TOTAL"]), cents(vnf));
    std::multiset<long> stored_pay, xml_pay;
    for (auto& pmt : rows("SELECT VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = " + sid)) stored_pay.insert(cents_of(pmt["VALOR"]));
    // The search is limited to the pag block, and several means of payment give several vPag:
    // 10.00 by PIX and 14.48 by card must both come through as stored.
    for (const auto& v : all_tag_texts(between(xml, "<pag>", "</pag>"), "vPag")) xml_pay.insert(cents(v));
    EXPECT_EQ(xml_pay, stored_pay);
  }
}

// The product's bar code is the document's GTIN when the fiscal one is empty
// and the code is a GTIN; an internal code gives "SEM GTIN".
TEST_F(Emission, TheBarCodeIsTheGtinWhenItIsOne) {
  // A GTIN has to pass its check digit, and this one does: the alternating weights 1 and 3 over
  // the first twelve digits give 36 + 3 x 33 = 135, so the last digit is 5.
  exec("UPDATE ESTOQUE SET CODIGO_BARRAS = '7891234567895', GTIN_EAN = NULL WHERE ID = 10");
  exec("UPDATE ESTOQUE SET CODIGO_BARRAS = 'ABC123', GTIN_EAN = NULL WHERE ID = 12");
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
  json data = sale({{{"id", 10}, {"quantidade", 1}, {"preco", 9.99}}, {{"id", 12}, {"quantidade", 1}, {"preco", 4.5}}}, 0,
                   {{"total", 14.49}, {"dinheiro", 14.49}});
  json r = ok("fiscal-emit-nfce", data);
  // The bar codes are cleared before the status is asserted, because a failed assertion leaves the
  // test at once and the shared products would keep them for later tests.
  exec("UPDATE ESTOQUE SET CODIGO_BARRAS = NULL WHERE ID IN (10, 12)");
  ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 500);
  const std::string xml = one("SELECT XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump())["XML_ENVIO"];
  const auto dets = danfe::xml_det_blocks(xml);
  // The blocks follow the order of the sale's items: the first is product 10 with the GTIN, the
  // second product 12 with the internal code.
  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(tag_text(dets[0], "cEAN"), "7891234567895");
  EXPECT_EQ(tag_text(dets[0], "cEANTrib"), "7891234567895");
  EXPECT_EQ(tag_text(dets[1], "cEAN"), "SEM GTIN");
  EXPECT_EQ(tag_text(dets[1], "cEANTrib"), "SEM GTIN");
  // The schema accepts either a GTIN or the words "SEM GTIN" in these fields, so both forms are
  // confirmed in one document.
  EXPECT_EQ(xmllint(xml, "procNFe_v4.00.xsd").code, 0);
}

// A comanda closed into a sale through the food channels: its NFC-e carries
// the goods, each free-text item as a line of its own and the fees as the
// document's other charges, and adds up to what the sale stored.
TEST_F(Emission, NfceOfAClosedComandaCarriesItsFeesAndFreeTextItems) {
  // The key must be absent for a plain sale, so the charges checked below can come from the
  // comanda alone.
  EXPECT_FALSE(notebook_sale().contains("outrasDespesas")) << "a checkout sale has no other charges";
  // The free-text item is described by its quantity and its total, not by a unit price; lines is
  // the number of items expected in the document, the one product included.
  struct Case {
    std::string name;
    double fee_pct, delivery, discount, free_qty, free_total, cash;
    size_t lines;
  };
  // The first case comes to 19.98 + 10.00 + 3.00 - 1.00 = 31.98, so 40 in cash leaves 8.02 of
  // change. The second is paid exactly, 19.98 + 7.50 = 27.48. The third comes to 29.99 and leaves
  // 2.34.
  const Case cases[] = {
      // 2 x 9.99 + couvert 3 x 10.00/3 (3.33, 3.33, 3.34) + 10 % = 3.00, less 1.00.
      {"taxa de serviço, item avulso e desconto", 10, 0, 1, 3, 10, 40, 3},
      {"taxa de entrega, sem item avulso", 0, 7.5, 0, 0, 0, 27.48, 1},
      // 2.5 x 4.00 is not 10.01: one line of the total.
      {"item avulso fracionado", 0, 0, 0, 2.5, 10.01, 32.33, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
    // A cash session may still be open from an earlier case or test, so one is opened just when
    // the last is not.
    json last = ok("get-ultimo-caixa");
    if (!(last.is_object() && last["STATUS"] == "ABERTO")) ok("abrir-caixa", {{"valorAbertura", 100}});
    const int64_t comanda = ok("food-comanda-open", {{"tipo", "BALCAO"}})["id"].get<int64_t>();
    const std::string cid = std::to_string(comanda);
    // The lines as the launchers leave them.
    exec("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) "
         "VALUES (" + cid + ", 10, 'Caderno', 2, 9.99, 19.98)");
    // The free-text row has no product and a unit price of 0, with the amount in TOTAL_ITEM alone.
    // Closing the comanda therefore has to work out unit prices that multiply back to that total.
    if (c.free_total > 0)
      exec(fmt::format("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, "
                       "TOTAL_ITEM) VALUES ({}, NULL, 'Couvert artístico', {}, 0, {})",
                       comanda, c.free_qty, c.free_total));
    // Written in each case, with 0 where there is no delivery, before the close reads the
    // comanda's charges.
    exec(fmt::format("UPDATE FOOD_COMANDAS SET TAXA_ENTREGA = {} WHERE ID = {}", c.delivery, comanda));
    json done = ok("food-comanda-close", {{"comandaId", comanda},
                                         {"pagamentos", {{"dinheiro", c.cash}}},
                                         {"taxaServicoPct", c.fee_pct},
                                         {"desconto", c.discount}});
    ASSERT_EQ(done["success"], true) << done.dump();
    const std::string sid = done["saleId"].dump();

    // The stored rows add up to the sale: its lines, its free-text lines and its other charges.
    auto cents_of = [](const json& v) {
      // Reads an amount in whole cents whether the row's JSON holds it as text or as a number.
      return static_cast<long>(std::llround((v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>()) * 100));
    };
    // Price in cents times the quantity. The quantity also goes through cents_of and back, which
    // keeps two decimals of it, enough for the whole numbers stored for these lines.
    auto line_cents = [&](const json& r) {
      return static_cast<long>(std::llround(cents_of(r["PRECO_UNITARIO"]) * (cents_of(r["QUANTIDADE"]) / 100.0)));
    };
    const json venda = one("SELECT VALOR_TOTAL, VALOR_DESCONTO, VALOR_OUTROS FROM VENDAS WHERE ID = " + sid);
    // Starts from the other charges and adds the lines. For the first case that is 300 + 1998 +
    // 1000 = 3298 cents, the gross total, from which the discount has not been taken.
    long stored = cents_of(venda["VALOR_OUTROS"]);
    for (auto& r : rows("SELECT QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS WHERE ID_VENDA = " + sid)) stored += line_cents(r);
    const auto free_rows = rows("SELECT QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS_AVULSOS WHERE ID_VENDA = " + sid);
    for (auto& r : free_rows) stored += line_cents(r);
    EXPECT_EQ(stored, cents_of(venda["VALOR_TOTAL"]));
    // The other charges are the service fee and the delivery fee together; each case sets at most
    // one of them.
    EXPECT_EQ(cents_of(venda["VALOR_OUTROS"]),
              std::llround((done["totais"]["taxaServico"].get<double>() + c.delivery) * 100));
    // The couvert of 3 for 10.00 becomes two rows, since 2 x 3.33 + 1 x 3.34 is exact, while 2.5
    // for 10.01 becomes one row with the total. With the product that makes 3 and 2 lines.
    EXPECT_EQ(free_rows.size() + 1, c.lines);

    // The sale is read back through the details channel, and the sale's id is added beside it
    // because the emission needs it to tie the document to the sale.
    json data = ok("get-detalhes-venda", json{{"saleId", done["saleId"]}})["saleData"];
    data["vendaId"] = done["saleId"];
    ASSERT_EQ(data["venda"]["itens"].size(), c.lines) << data.dump();
    json r = ok("fiscal-emit-nfce", data);
    ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 500);
    const json doc = one("SELECT VALOR_TOTAL, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    const std::string xml = doc["XML_ENVIO"].get<std::string>();
    auto lint = xmllint(xml, "procNFe_v4.00.xsd");
    EXPECT_EQ(lint.code, 0) << lint.out;
    auto sig = xmlsec_verify(xml);
    EXPECT_EQ(sig.code, 0) << sig.out;
    // The last request received is the batch of this case; it is checked as sent, apart from the
    // document stored.
    auto seen = sefaz.server->seen_after(1);
    ASSERT_FALSE(seen.empty());
    auto batch_lint = xmllint(between(body_of(seen.back().request), "<enviNFe", "</enviNFe>"), "enviNFe_v4.00.xsd");
    EXPECT_EQ(batch_lint.code, 0) << batch_lint.out;

    // An absent tag counts as zero here, because items without a share of the charges may have no
    // vOutro.
    auto cents = [](const std::string& t) { return t.empty() ? 0L : static_cast<long>(std::llround(std::stod(t) * 100)); };
    const auto dets = danfe::xml_det_blocks(xml);
    ASSERT_EQ(dets.size(), c.lines);
    long vprod = 0, voutro = 0;
    for (const auto& det : dets) {
      vprod += cents(tag_text(det, "vProd"));
      voutro += cents(tag_text(det, "vOutro"));
    }
    // Free-text items come after the goods, so the last block is the couvert.
    if (c.free_total > 0) {
      EXPECT_NE(tag_text(dets.back(), "xProd").find("Couvert"), std::string::npos) << dets.back();
    }
    const std::string tot = between(xml, "<ICMSTot>", "</ICMSTot>");
    // The charges stand in the document twice, as the total and spread over the items. Both sums
    // must match the sale to the cent, so spreading a fee must not lose or gain one by rounding.
    EXPECT_EQ(cents(tag_text(tot, "vOutro")), cents_of(venda["VALOR_OUTROS"]));
    EXPECT_EQ(voutro, cents_of(venda["VALOR_OUTROS"]));
    EXPECT_EQ(cents(tag_text(tot, "vProd")), vprod);
    EXPECT_EQ(vprod + voutro, cents_of(venda["VALOR_TOTAL"]));
    // The document's total is the gross less the discount, 3298 - 100 = 3198 in the first case,
    // and has to equal both the total the close reported and the one in the stored row.
    const long vnf = cents(tag_text(tot, "vNF"));
    EXPECT_EQ(vnf, cents_of(venda["VALOR_TOTAL"]) - cents_of(venda["VALOR_DESCONTO"]));
    EXPECT_EQ(vnf, std::llround(done["totalFinal"].get<double>() * 100));
    EXPECT_EQ(cents_of(doc["VALOR_TOTAL"]), vnf);
    // Paid in cash with change: the payment less the change is the document.
    const std::string pag = between(xml, "<pag>", "</pag>");
    // In the first case vPag is 40.00 and vTroco 8.02, which leaves the document's 31.98.
    EXPECT_EQ(cents(tag_text(pag, "vPag")) - cents(tag_text(pag, "vTroco")), vnf) << pag;
  }
}

// Ten-item sales one after the other against the loopback fake, each
// authorised. The time of the whole call (database, build, signing,
// transport) is printed for the record only: a loaded test machine says
// nothing about a cashier's wait, so the budget is measured by hand.
TEST_F(Emission, TenItemSalesOneAfterTheOtherAreAuthorised) {
  // One scripted reply serves all the sales, as the last reply repeats.
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
  json items = json::array();
  // Products 30 to 39, written so that a second run over the same rows replaces them. Ten lines of
  // 2 x 2.50 make the 50.00 paid below.
  for (int i = 0; i < 10; ++i) {
    exec(fmt::format("UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, "
                     "UNIDADE_SAIDA, NCM) VALUES ({}, 'Caderno {}', 'Produto', 2.50, 1, 500, 'UN', '48202000') MATCHING (ID)",
                     30 + i, i));
    items.push_back({{"id", 30 + i}, {"quantidade", 2}, {"preco", 2.5}});
  }
  std::vector<json> sales;
  // All sales are made before the clock starts, so the checkout's own work stays out of the times.
  // Thirteen are made: one to warm up and twelve to measure.
  for (int i = 0; i < 13; ++i) sales.push_back(sale(items, 0, {{"total", 50.0}, {"dinheiro", 50.0}}));
  // The first one loads the catalogues the pre-validation reads once per process.
  ASSERT_EQ(ok("fiscal-emit-nfce", sales.back())["status"], "AUTORIZADO");
  // The warm-up sale is dropped from the list, since emitting it again would be refused as already
  // issued.
  sales.pop_back();
  std::vector<double> ms;
  for (const json& data : sales) {
    const auto start = std::chrono::steady_clock::now();
    json r = ok("fiscal-emit-nfce", data);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 300);
  }
  std::sort(ms.begin(), ms.end());
  // Nearest-rank percentile: for 12 times, 0.95 x 12 = 11.4 rounds up to 12, less one gives index
  // 11. With so few values p95 is the slowest call.
  const double p95 = ms[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(ms.size()))) - 1];
  std::cout << "emissão NFC-e de 10 itens: p50 " << ms[ms.size() / 2] << " ms, p95 " << p95 << " ms\n";
}

// Checks how the authoriser's code decides the stored status, and that a protocol is kept or left
// out to match the answer.
TEST_F(Emission, OutcomesOfTheAuthoriserAnswer) {
  // prot_kept says whether the answer carried a protNFe. For an authorised document it then shows
  // as nfeProc; for a rejected one it remains inside the stored reply.
  struct Case {
    std::string name;
    test::ScriptedReply reply;
    std::string status, cstat;
    bool success, prot_kept;
  };
  // The status follows the code and not the presence of a protocol: 302 comes with one and is
  // still rejected, while 100 without one is authorised.
  const Case cases[] = {
      {"150", ret_envi("150", "Autorizado o uso da NF-e, autorizacao fora de prazo", true), "AUTORIZADO", "150", true, true},
      {"204", ret_envi("204", "Rejeicao: Duplicidade de NF-e", false), "REJEITADO", "204", false, false},
      {"302", ret_envi("302", "Uso Denegado: Irregularidade fiscal do destinatario", true), "REJEITADO", "302", false, true},
      {"100 sem protNFe", ret_envi("100", "Autorizado o uso da NF-e", false), "AUTORIZADO", "100", true, false},
  };
  // Rejected documents use up their number like authorised ones, so the four cases run from 41 to
  // 44 and the counter ends at 45.
  int64_t number = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSefaz sefaz({c.reply});
    json r = ok("fiscal-emit-nfce", notebook_sale());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["cStat"], c.cstat);
    EXPECT_EQ(r["success"], c.success);
    EXPECT_EQ(r["numero"], number);
    EXPECT_EQ(counter("NUMERO_NFCE"), ++number);
    json row = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    EXPECT_EQ(row["STATUS"], c.status);
    // The column is NULL when no protocol came, which is read here as an empty text.
    const std::string proto = row["XML_PROTOCOLO"].is_string() ? row["XML_PROTOCOLO"].get<std::string>() : "";
    const std::string envio = row["XML_ENVIO"].get<std::string>();
    if (c.status == "REJEITADO") {
      EXPECT_EQ(r["motivo"], "Rejeição SEFAZ [" + c.cstat + "]: " + r["xMotivo"].get<std::string>());
      EXPECT_FALSE(r["xMotivo"].get<std::string>().empty());
      EXPECT_TRUE(r["rejeicao"].is_object());
      EXPECT_EQ(r["rejeicao"]["codigo"], c.cstat);
      EXPECT_FALSE(row["REJEICAO_CATEGORIA"].get<std::string>().empty());
      EXPECT_NE(proto.find("<retEnviNFe"), std::string::npos);  // the whole reply, protNFe and all
      EXPECT_EQ(proto.find("<protNFe") != std::string::npos, c.prot_kept);
      // A rejected document keeps its signed XML without the nfeProc wrapper that marks an
      // authorised one.
      EXPECT_EQ(envio.find("<nfeProc"), std::string::npos);
    } else {
      EXPECT_EQ(envio.find("<nfeProc") != std::string::npos, c.prot_kept);
      EXPECT_EQ(proto.empty(), !c.prot_kept);
      // The signature must verify both inside nfeProc and without it, so joining the protocol may
      // not alter the signed part.
      EXPECT_EQ(xmlsec_verify(envio).code, 0);
    }
  }
}

TEST_F(Emission, ContingencyAndCommunicationFailures) {
  {
    // The fake is ready with an authorisation, so the zero requests counted at the end of this
    // block show that the offline flag kept the document from being sent.
    FakeSefaz sefaz({ret_envi("100", "Autorizado", true)});
    json data = notebook_sale();
    data["offline"] = true;
    json r = ok("fiscal-emit-nfce", data);
    EXPECT_EQ(r["status"], "CONTINGENCIA");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["emContingencia"], true);
    EXPECT_EQ(r["cStat"], "");
    // The key opens with state 2, year and month 4, CNPJ 14, model 2, series 3 and number 9
    // digits, 34 in all, so index 34 is the emission type. 9 is the NFC-e's offline contingency
    // and 1 a normal emission.
    EXPECT_EQ(r["chaveAcesso"].get<std::string>()[34], '9');  // tpEmis
    json row = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    // The offline QR code carries the digest's Base64 text with each character written as two hex
    // digits, so "A" becomes 41. The test repeats that conversion and looks for the result in the
    // URL.
    const std::string digest = row["DIGEST_VALUE"].get<std::string>();
    ASSERT_FALSE(digest.empty());
    std::string hex;
    for (unsigned char ch : digest) hex += fmt::format("{:02x}", ch);
    EXPECT_NE(row["QRCODE_URL"].get<std::string>().find(hex), std::string::npos) << row["QRCODE_URL"];
    EXPECT_EQ(xmlsec_verify(row["XML_ENVIO"].get<std::string>()).code, 0);
    EXPECT_EQ(sefaz.server->seen().size(), 0u);
  }
  // The connection cut without an answer, or something in the authoriser's
  // place answering what no authoriser would (no cStat), the protocol query
  // too: the first attempt stays on its own row, pending, and the sale goes
  // on in contingency under the next number with the first key beside it.
  const std::string page = "<html><head><title>500 Internal Server Error</title></head><body><h1>Erro interno"
                           "</h1></body></html>";
  const std::string fault = "<soap:Envelope><soap:Body><soap:Fault><soap:Reason>erro</soap:Reason></soap:Fault>"
                            "</soap:Body></soap:Envelope>";
  struct Failure {
    std::string what;
    test::ScriptedReply reply;
    std::string error;
  };
  // The empty reply with true cuts the connection. The other two do answer over HTTP, with status
  // 500 and with 200, but hold no cStat, and must be treated as no answer from the authoriser in
  // the same way.
  const Failure failures[] = {
      {"connection cut", {"", true}, "Erro de comunicação mTLS com a SEFAZ"},
      {"HTTP 500 with an HTML page",
       {fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                    page.size(), page)},
       "Resposta inválida da SEFAZ (https://"},
      {"HTTP 200 with a SOAP fault",
       {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: {}\r\n\r\n{}",
                    fault.size(), fault)},
       "Resposta inválida da SEFAZ (https://"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    {
      // The one reply repeats, so the query made after the failed attempt fails as well and cannot
      // settle the document.
      FakeSefaz sefaz({f.reply});
      // Read before the emission, because two numbers go: if it is n, the pending first attempt
      // keeps n, the contingency document takes n + 1 and the counter ends at n + 2.
      const int64_t number = counter("NUMERO_NFCE");
      json r = ok("fiscal-emit-nfce", notebook_sale());
      EXPECT_EQ(r["status"], "CONTINGENCIA") << r.dump().substr(0, 400);
      EXPECT_EQ(r["cStat"], "NET_ERR");
      EXPECT_EQ(r["numero"], number + 1);
      EXPECT_TRUE(
          r["motivo"].get<std::string>().starts_with("Emitida em contingência offline por falha de comunicação: " + f.error))
          << r["motivo"];
      json row = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
      // The contingency row points back to the first attempt by key and by XML. The two keys have
      // to differ, as they hold different numbers and emission types.
      const std::string first_key = row["CHAVE_ACESSO_ORIGINAL"].get<std::string>();
      EXPECT_EQ(first_key.size(), 44u);
      EXPECT_NE(first_key, row["CHAVE_ACESSO"].get<std::string>());
      EXPECT_EQ(first_key[34], '1');
      EXPECT_EQ(row["CHAVE_ACESSO"].get<std::string>()[34], '9');
      EXPECT_NE(row["XML_ENVIO_ORIGINAL"].get<std::string>().find(first_key), std::string::npos);
      EXPECT_EQ(xmlsec_verify(row["XML_ENVIO"].get<std::string>()).code, 0);
      EXPECT_EQ(counter("NUMERO_NFCE"), number + 2);
      // Looked up by number and model together, because an NF-e has its own numbering and could
      // hold the same number.
      json pending = one("SELECT STATUS, CHAVE_ACESSO, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE NUMERO = " +
                         std::to_string(number) + " AND MODELO = '65'");
      EXPECT_EQ(pending["STATUS"], "PENDENTE_CONSULTA");
      EXPECT_EQ(pending["CHAVE_ACESSO"], first_key);
      EXPECT_EQ(xmlsec_verify(pending["XML_ENVIO"].get<std::string>()).code, 0);
      // A failure of communication says nothing about the document, so neither attempt may be
      // stored as rejected.
      EXPECT_EQ(one("SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS WHERE STATUS = 'REJEITADO'")["N"], 0);
    }
    // An NF-e has no contingency: its first attempt waits on its own row,
    // its number spent, and the shop is told the result is being confirmed.
    {
      FakeSefaz sefaz({f.reply});
      // The NF-e has its own counter, which moves by one here where the NFC-e's moved by two.
      const int64_t number = counter("NUMERO_NFE");
      json r = ok("fiscal-emit-nfe", notebook_sale());
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["status"], "PENDENTE_CONSULTA") << r.dump().substr(0, 400);
      EXPECT_EQ(r["numero"], number);
      EXPECT_NE(r["message"].get<std::string>().find("o resultado está sendo confirmado"), std::string::npos);
      EXPECT_EQ(counter("NUMERO_NFE"), number + 1);
      // The pending row must hold the signed XML, without which the same document could not be
      // followed up later.
      json pending = one("SELECT STATUS, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
      EXPECT_EQ(pending["STATUS"], "PENDENTE_CONSULTA");
      EXPECT_EQ(xmlsec_verify(pending["XML_ENVIO"].get<std::string>()).code, 0);
      // Settled here, or the next case's NF-e would wait for it.
      exec("UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'NAO_RECEBIDO' WHERE ID = " + r["id"].dump());
    }
  }
}

// A request id answers with the reply already given, while a different id for the same sale meets
// the refusal of a second NFC-e. Both rules are tried one after the other and then under competing
// threads.
TEST_F(Emission, OneRequestIdEmitsOnce) {
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
  json data = notebook_sale();
  data["requestId"] = request_id(1);
  json first = ok("fiscal-emit-nfce", data);
  ASSERT_EQ(first["status"], "AUTORIZADO");
  // The reply lost on the way and the page sending it again.
  json again = ok("fiscal-emit-nfce", data);
  // The whole reply is compared as text, so a second emission, or one field rebuilt differently,
  // would show.
  EXPECT_EQ(again.dump(), first.dump());
  EXPECT_EQ(count_docs(), 1);
  // One document and one request to the authoriser after two calls: the repeated call may not
  // reach the network.
  EXPECT_EQ(sefaz.server->seen_after(1).size(), 1u);

  // Twins at once, and two request ids for one sale at once.
  json twin = notebook_sale();
  twin["requestId"] = request_id(2);
  // The same sale under another request id, so that only the rule of one NFC-e per sale can stop
  // it.
  json other = twin;
  other["requestId"] = request_id(3);
  // Sized before the threads start, so each writes to a slot of its own and no lock is needed.
  std::vector<DispatchOutcome> out(3);
  std::thread a([&] { out[0] = call("fiscal-emit-nfce", twin); });
  std::thread b([&] { out[1] = call("fiscal-emit-nfce", twin); });
  std::thread c([&] { out[2] = call("fiscal-emit-nfce", other); });
  a.join();
  b.join();
  c.join();
  // The calls that returned a value must all carry the same reply; the first one seen becomes the
  // text the others are compared with.
  int values = 0, refusals = 0;
  std::string reply;
  for (auto& o : out) {
    if (o.is_value()) {
      ++values;
      if (reply.empty()) reply = o.value.dump();
      else EXPECT_EQ(o.value.dump(), reply);
    } else {
      ++refusals;
      EXPECT_TRUE(o.error.starts_with("Já existe uma NFC-e emitida")) << o.error;
    }
  }
  // Either the twins went first (one emission, its reply twice, the other id
  // refused) or the other id did (both twins refused).
  EXPECT_TRUE((values == 2 && refusals == 1) || (values == 1 && refusals == 2)) << values << " " << refusals;
  // Two documents in the test whichever thread won: the one from the first sale and one for the
  // sale the three threads competed for.
  EXPECT_EQ(count_docs(), 2);
  EXPECT_EQ(sefaz.server->seen_after(2).size(), 2u);
}

TEST_F(Emission, ConcurrentSalesTakeEachNumberOnce) {
  // The replies are handed out in order of arrival, so which sale is rejected or cut off changes
  // from run to run. The checks therefore look at the set of numbers and not at the outcome of a
  // given sale. After the cut, the repeating last reply answers whatever follows.
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true), ret_envi("204", "Rejeicao: Duplicidade", false),
                   test::ScriptedReply{"", true}, ret_envi("100", "Autorizado o uso da NF-e", true)});
  std::vector<json> sales;
  // Made on this thread before the others start, since sale() counts its request ids in a plain
  // static that has no lock.
  for (int i = 0; i < 6; ++i) sales.push_back(notebook_sale());
  std::vector<DispatchOutcome> out(sales.size());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run; the vectors
  // are captured by reference and keep their size until all threads are joined.
  for (size_t i = 0; i < sales.size(); ++i) threads.emplace_back([&, i] { out[i] = call("fiscal-emit-nfce", sales[i]); });
  for (auto& t : threads) t.join();
  for (auto& o : out) EXPECT_TRUE(o.is_value()) << o.error;
  // Sorted, the numbers must be 41 to 46 with no gap or repeat, and the counter then stands at 47.
  auto numbers = rows("SELECT NUMERO FROM DOCUMENTOS_FISCAIS ORDER BY NUMERO");
  ASSERT_EQ(numbers.size(), sales.size());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i]["NUMERO"], 41 + static_cast<int64_t>(i));
  EXPECT_EQ(counter("NUMERO_NFCE"), 41 + static_cast<int64_t>(sales.size()));
}

// The authoriser may take the batch (103) and give the result later. The emission then has to ask
// again with the receipt number and use the protocol found in that second answer.
TEST_F(Emission, BatchReceivedThenAnsweredByItsReceipt) {
  const std::string receipt =
      "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb><verAplic>SP</verAplic>"
      "<cStat>103</cStat><xMotivo>Lote recebido com sucesso</xMotivo><cUF>35</cUF>"
      "<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><infRec><nRec>351000000012345</nRec><tMed>1</tMed></infRec>"
      "</retEnviNFe>";
  // The final answer says 104 for the batch and carries the document's own 100 inside the
  // protocol; the latter is what the reply must report.
  const std::string processed =
      "<retConsReciNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
      "<verAplic>SP</verAplic><nRec>351000000012345</nRec><cStat>104</cStat><xMotivo>Lote processado</xMotivo>"
      "<cUF>35</cUF><dhRecbto>2026-12-19T20:00:01-03:00</dhRecbto>" +
      fmt::format(fmt::runtime(kProt), "100", "Autorizado o uso da NF-e") + "</retConsReciNFe>";
  // Replies in the order of the calls: the first request gets the receipt, the second the
  // processed batch.
  FakeSefaz sefaz({soap(receipt), soap(processed)});
  json r = ok("fiscal-emit-nfce", notebook_sale());
  EXPECT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 400);
  EXPECT_EQ(r["cStat"], "100");
  auto seen = sefaz.server->seen_after(2);
  ASSERT_EQ(seen.size(), 2u);
  // The name of the service in the second request shows that it went to the receipt query and was
  // not the batch sent again.
  EXPECT_NE(seen[1].request.find("NFeRetAutorizacao4"), std::string::npos);
  const std::string query = between(body_of(seen[1].request), "<consReciNFe", "</consReciNFe>");
  // The receipt number must be the one handed out in the first answer, and the query is validated
  // on its own schema as well.
  EXPECT_NE(query.find("<nRec>351000000012345</nRec>"), std::string::npos) << query;
  auto lint = xmllint(query, "consReciNFe_v4.00.xsd");
  EXPECT_EQ(lint.code, 0) << lint.out;
}

// When the receipt's query never gives a result, the receipt must survive in the stored row, being
// the link to the batch the authoriser holds.
TEST_F(Emission, ABatchStillInProcessingIsStoredWithItsReceiptAndTakesItsNumber) {
  const std::string receipt =
      "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb><verAplic>SP</verAplic>"
      "<cStat>103</cStat><xMotivo>Lote recebido com sucesso</xMotivo><cUF>35</cUF>"
      "<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><infRec><nRec>351000000054321</nRec><tMed>1</tMed></infRec>"
      "</retEnviNFe>";
  const std::string processing =
      "<retConsReciNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
      "<verAplic>SP</verAplic><nRec>351000000054321</nRec><cStat>105</cStat><xMotivo>Lote em processamento</xMotivo>"
      "<cUF>35</cUF></retConsReciNFe>";
  const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  struct Case {
    std::string what;
    test::ScriptedReply query_reply;  // the last reply repeats
  };
  // The second reply repeats for as long as the emission keeps asking: one case keeps answering
  // 105, still in processing, the other answers with a page that is not from the service at all.
  const Case cases[] = {
      {"never final", soap(processing)},
      {"the receipt's query answered by an error page",
       {fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                    page.size(), page)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, because the query below has no filter and expects a single row.
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    FakeSefaz sefaz({soap(receipt), c.query_reply});
    // Read again for each case, as the case before has moved the counter on.
    const int64_t number = counter("NUMERO_NFCE");
    json r = ok("fiscal-emit-nfce", notebook_sale());
    // The authoriser has the batch: the document is kept with its receipt, and its number is used up.
    EXPECT_EQ(r["status"], "REJEITADO") << r.dump().substr(0, 400);
    // The code reported is that of the receipt, 103, and not the 105 or the HTTP error of the
    // queries that followed.
    EXPECT_EQ(r["cStat"], "103");
    auto stored = rows("SELECT NUMERO, STATUS, CAST(XML_PROTOCOLO AS VARCHAR(8000)) AS P FROM DOCUMENTOS_FISCAIS");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["NUMERO"], number);
    EXPECT_NE(stored[0]["P"].get<std::string>().find("<nRec>351000000054321</nRec>"), std::string::npos);
    EXPECT_EQ(counter("NUMERO_NFCE"), number + 1);
  }
}

TEST_F(Emission, DanfeOfAnNfceAsPageAndPdf) {
  FakeSefaz sefaz({ret_envi("100", "Autorizado o uso da NF-e", true)});
  // The lines are 2 x 4.50 = 9.00 and 0.5 x 19.99 = 10.00 after rounding, so the page must show
  // 19,00 to pay.
  json data = sale({{{"id", 12}, {"quantidade", 2}, {"preco", 4.5}}, {{"id", 11}, {"quantidade", 0.5}, {"preco", 19.99}}},
                   0, {{"total", 19.0}, {"dinheiro", 20.0}});
  json r = ok("fiscal-emit-nfce", data);
  ASSERT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 700);
  const int64_t id = r["id"].get<int64_t>();

  // A text, a fraction, zero, a missing id and a negative one are all refused with the same
  // message, before any document is looked for.
  for (const json& bad : {json{{"id", "12"}}, json{{"id", 12.5}}, json{{"id", 0}}, json::object(), json{{"id", -3}}})
    EXPECT_EQ(fails("fiscal-get-danfe", bad), "Informe o ID do documento fiscal para gerar o DANFE.") << bad.dump();
  EXPECT_EQ(fails("fiscal-get-danfe", json{{"id", 987654}}), "Documento fiscal não encontrado.");
  json page = ok("fiscal-get-danfe", json{{"id", id}});
  EXPECT_EQ(page["success"], true);
  EXPECT_EQ(page["modelo"], "65");
  // The channel also takes the bare number as its payload and must give the same page.
  EXPECT_EQ(ok("fiscal-get-danfe", json(id)), page);
  const std::string html = page["html"].get<std::string>();
  const std::string key = r["chaveAcesso"].get<std::string>();
  std::string grouped;
  // The key is printed in groups of four: 44 digits make 11 groups with a space before each but
  // the first.
  for (size_t i = 0; i < 44; i += 4) grouped += (i ? " " : "") + key.substr(i, 4);
  const std::string dh = tag_text(one("SELECT XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["XML_ENVIO"],
                                  "dhEmi");
  // Reorders the emission time for print by fixed positions: 2026-12-19T20:00:00-03:00 becomes
  // 19/12/2026 20:00:00, with the offset left out.
  const std::string br_day = dh.substr(8, 2) + "/" + dh.substr(5, 2) + "/" + dh.substr(0, 4) + " " + dh.substr(11, 8);
  for (const std::string& part :
       {std::string("<title>DANFE NFC-e #41</title>"), "NFC-e nº 000000041 &bull; Série 001 &bull; " + br_day,
        std::string("<div class=\"c chave\">") + grouped + "</div>", std::string("CONSUMIDOR NÃO IDENTIFICADO"),
        std::string("Protocolo de autorização: 135260000000123"),
        std::string("Rua das Flores, 100 - Centro - São Paulo/SP - CEP 01001-000"),
        std::string("Pão &amp; Cia</td>"), std::string("<td class=\"r\">2,000 UN</td><td class=\"r\">x 4,50</td><td class=\"r\">9,00</td>"),
        std::string("<td class=\"r\">0,500 UN</td><td class=\"r\">x 19,99</td><td class=\"r\">10,00</td>"),
        std::string("<span>Qtd. total de itens</span><span>2</span>"),
        std::string("<span>Valor a Pagar R$</span><span>19,00</span>"), std::string("<span>Dinheiro</span><span>19,00</span>"),
        std::string("EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO — SEM VALOR FISCAL"), std::string("<svg ")})
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  // The name is already escaped in the XML, so it has to be decoded before it is escaped for the
  // page; otherwise "Pão & Cia" would be printed with "&amp;" in it.
  EXPECT_EQ(html.find("&amp;amp;"), std::string::npos);
  // Neither warning may appear on a document that was authorised normally.
  EXPECT_EQ(html.find("CONTINGÊNCIA"), std::string::npos);
  EXPECT_EQ(html.find("SIMULAÇÃO"), std::string::npos);

  // Printed as the web view prints it: 80 mm wide, the texts, the QR readable.
  const fs::path dir = kEnv->fake / "danfe";
  fs::create_directories(dir);
  std::ofstream(dir / "danfe.html", std::ios::binary | std::ios::trunc) << html;
  // The browser gets a profile folder of its own, apart from that of any user. --no-sandbox lets
  // it start in containers and under root, where Chromium's sandbox would stop it.
  const std::string chromium = "chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                               (dir / "profile").string() + "' ";
  // Joined with &&, so the exit code is 0 only when both the printing and the reading of the PDF's
  // data succeed.
  auto pdf = test::sh("cd '" + dir.string() + "' && " + chromium + "--no-pdf-header-footer --print-to-pdf=danfe.pdf "
                      "danfe.html 2>&1 && pdfinfo danfe.pdf 2>&1");
  ASSERT_EQ(pdf.code, 0) << pdf.out;
  std::smatch size;
  ASSERT_TRUE(std::regex_search(pdf.out, size, std::regex(R"(Page size:\s+([0-9.]+) x)"))) << pdf.out;
  // pdfinfo gives the width in points, 72 to the inch, so 80 mm is about 226.8 points. The half
  // millimetre allows for rounding to whole points or pixels.
  EXPECT_NEAR(std::stod(size[1]) * 25.4 / 72.0, 80.0, 0.5) << pdf.out;
  auto text = test::sh("pdftotext -layout '" + (dir / "danfe.pdf").string() + "' - 2>&1");
  ASSERT_EQ(text.code, 0) << text.out;
  // The key may wrap on the narrow roll: compared with the lines joined.
  const std::string flat = std::regex_replace(text.out, std::regex(R"(\s+)"), " ");
  for (const std::string& part : {std::string("000000041"), grouped, std::string("19,00"), std::string("135260000000123"),
                                   br_day.substr(0, 10)})
    EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << text.out;
  // The 58 mm roll takes the same page at its width.
  std::ofstream(dir / "danfe58.html", std::ios::binary | std::ios::trunc)
      << ok("fiscal-get-danfe", json{{"id", id}, {"papel", "58mm"}})["html"].get<std::string>();
  auto pdf58 = test::sh("cd '" + dir.string() + "' && " + chromium + "--no-pdf-header-footer --print-to-pdf=danfe58.pdf "
                        "danfe58.html 2>&1 && pdfinfo danfe58.pdf 2>&1");
  ASSERT_EQ(pdf58.code, 0) << pdf58.out;
  ASSERT_TRUE(std::regex_search(pdf58.out, size, std::regex(R"(Page size:\s+([0-9.]+) x)"))) << pdf58.out;
  // The same conversion for the narrow roll, where 58 mm is about 164.4 points.
  EXPECT_NEAR(std::stod(size[1]) * 25.4 / 72.0, 58.0, 0.5) << pdf58.out;
  // The page is photographed and the QR code decoded from the picture, which proves it can be read
  // and not just that an svg is present. --raw leaves out the symbol type before the text.
  auto shot = test::sh("cd '" + dir.string() + "' && " + chromium +
                       "--hide-scrollbars --window-size=420,1600 --screenshot=danfe.png danfe.html >/dev/null 2>&1 && "
                       "zbarimg --raw -q danfe.png 2>/dev/null");
  ASSERT_EQ(shot.code, 0) << shot.out;
  const std::string qr = one("SELECT QRCODE_URL FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["QRCODE_URL"];
  // zbarimg ends its output with a line break, trimmed so that the decoded text can be compared
  // whole with the stored URL.
  EXPECT_EQ(common::trim_unicode_ws(shot.out), qr);
}

// Calls the renderer with made-up documents and XML fragments, for the cases an emission does not
// easily reach. It sends nothing to the fake authoriser.
TEST_F(Emission, DanfeNfcePageRules) {
  const json company = {{"razaoSocial", "Mercado"}, {"cnpj", "22.222.222/0001-91"}};
  json doc = {{"numero", 15}, {"serie", 1}, {"valorTotal", 10}, {"ambiente", "HOMOLOGACAO"}, {"status", "CONTINGENCIA"},
              {"valorIbsUf", 1.5}, {"valorIbsMun", 0.25}, {"chaveAcesso", "3526 1222"}, {"destNome", ""},
              {"destCnpjCpf", "123.456.789-09"}};
  // With no XML there are no items to list, so one line with the number and the total stands in
  // their place. The two IBS parts are shown as one sum: 1.50 + 0.25 = 1.75.
  std::string h = danfe::render_danfe_nfce_html(doc, company, "");
  // The homologation warning comes before the contingency one.
  EXPECT_LT(h.find("HOMOLOGAÇÃO"), h.find("EMITIDA EM CONTINGÊNCIA"));
  for (const std::string& part :
       {std::string("<td colspan=\"4\">Documento Fiscal #15 — Total R$ 10,00</td>"), std::string("IBS R$ 1,75"),
        std::string("CONSUMIDOR CPF: 123.456.789-09"), std::string("<div class=\"c b\">Mercado</div>"),
        std::string("Pendente de autorização na SEFAZ"), std::string("<svg ")})
    EXPECT_NE(h.find(part), std::string::npos) << part;
  EXPECT_EQ(h.find("Protocolo de autorização"), std::string::npos);
  doc["ambiente"] = "PRODUCAO";
  doc["status"] = "AUTORIZADO";
  // An authorised document with an empty protocol still prints the protocol line, with a waiting
  // text in the number's place.
  doc["protocolo"] = "";
  // The second item has a quantity that is no number, printed as 1,000, and a price of four
  // decimals, kept as 0,1234 while its total rounds to 0,12. The totals fit together: 7.62 - 0.62
  // + 1.00 = 8.00, which is also 5.00 + 3.00 of the payments.
  h = danfe::render_danfe_nfce_html(doc, company, "<det nItem=\"1\"><prod><cProd>77</cProd><xProd>A</xProd><qCom>3</qCom>"
                                                  "<uCom>UN</uCom><vUnCom>2.5000000000</vUnCom></prod></det><det nItem=\"2\"><prod>"
                                                  "<qCom>x</qCom><vUnCom>0.1234</vUnCom></prod></det>"
                                                  "<total><ICMSTot><vProd>7.62</vProd><vDesc>0.62</vDesc><vOutro>1.00</vOutro>"
                                                  "<vNF>8.00</vNF></ICMSTot></total><pag><detPag><tPag>04</tPag>"
                                                  "<vPag>5.00</vPag></detPag><detPag><tPag>99</tPag><xPag>Outros meios</xPag>"
                                                  "<vPag>3.00</vPag></detPag></pag>");
  EXPECT_EQ(h.find("class=\"warn"), std::string::npos);
  for (const std::string& part :
       {std::string("<td>001</td><td colspan=\"3\">77 A</td>"),
        std::string("<td class=\"r\">3,000 UN</td><td class=\"r\">x 2,50</td><td class=\"r\">7,50</td>"),
        std::string("<td class=\"r\">1,000 </td><td class=\"r\">x 0,1234</td><td class=\"r\">0,12</td>"),
        std::string("<span>Valor total R$</span><span>7,62</span>"), std::string("<span>Descontos R$</span><span>0,62</span>"),
        std::string("<span>Acréscimos R$</span><span>1,00</span>"), std::string("<span>Valor a Pagar R$</span><span>8,00</span>"),
        std::string("<span>Cartão de Débito</span><span>5,00</span>"), std::string("<span>Outros meios</span><span>3,00</span>"),
        std::string("Protocolo de autorização: Aguardando transmissão")})
    EXPECT_NE(h.find(part), std::string::npos) << part << "\n" << h;
  // Without vTroco in the XML the line for change is left out.
  EXPECT_EQ(h.find("Troco"), std::string::npos);
  doc["status"] = "HOMOLOG_SIMULADA";
  EXPECT_NE(danfe::render_danfe_nfce_html(doc, company, "").find("SIMULAÇÃO — sem valor fiscal"), std::string::npos);
  // Brazilian number format: a dot between thousands, a comma before two decimals, and the minus
  // sign after the currency symbol.
  EXPECT_EQ(danfe::format_brl(1234.5), "R$ 1.234,50");
  EXPECT_EQ(danfe::format_brl(0.1), "R$ 0,10");
  EXPECT_EQ(danfe::format_brl(-5), "R$ -5,00");
  EXPECT_EQ(danfe::format_cpf_cnpj("22222222000191"), "22.222.222/0001-91");
  // Thirteen digits are neither a CPF (11) nor a CNPJ (14), so the text is just trimmed and gets
  // no punctuation.
  EXPECT_EQ(danfe::format_cpf_cnpj(" 1234567890123 "), "1234567890123");
  // A tag with attributes is not matched and gives an empty text; of several plain ones the first
  // is taken, with its outer spaces removed.
  EXPECT_EQ(danfe::xml_tag_text("<infNFe Id=\"x\">a</infNFe>", "infNFe"), "");
  EXPECT_EQ(danfe::xml_tag_text("<a> 1 </a><a>2</a>", "a"), "1");
}

// Goes through the refusals of an emission and checks that none of them leaves a row or uses up a
// number. After them come the blocks that are returned as a reply instead of an error, and last a
// simulated emission that does go through.
TEST_F(Emission, RefusalsBeforeAnythingIsBuilt) {
  // One sale serves all the cases, which works because none of the refused attempts leaves an
  // NFC-e that would block the next.
  json data = notebook_sale();
  struct Case {
    std::string name;
    std::string sql;
    json payload;
    std::string error;
  };
  // Past the pre-validation, which would block these itself.
  json items_text = data;
  items_text["itens"] = "x";
  // Without this flag the pre-validation would answer with a blocked reply, and the error under
  // test would never be raised.
  items_text["skipPrevalidation"] = true;
  json no_items = data;
  no_items["itens"] = json::array();
  no_items["skipPrevalidation"] = true;
  json isento = data;
  isento["skipPrevalidation"] = true;
  json big_sale = data;
  // Beyond 2147483647, the largest value of a 32-bit INTEGER column, so the id must be refused
  // rather than cut down to another sale's number.
  big_sale["vendaId"] = int64_t{3000000000};
  // Adds a recipient to the sale. In the first case the nine digits 529982247 call for the check
  // digits 25, so 24 fails; the one with ten digits is refused for its length instead.
  auto to = [&](const std::string& documento) {
    json d = data;
    d["destinatario"] = {{"nome", "Ana Souza"}, {"documento", documento}};
    return d;
  };
  // Each case either breaks one setting through its SQL or sends a changed payload, so that the
  // message can be traced to a single cause.
  const Case cases[] = {
      {"sem CNPJ", "UPDATE EMPRESA_FISCAL SET CNPJ = ' ' WHERE ID = 1", data,
       "Configure o CNPJ da empresa nas Configurações Fiscais antes de emitir."},
      {"itens texto", "", items_text, "Nenhum item informado para cálculo fiscal."},
      {"sem itens", "", no_items, "A nota não possui itens para emissão fiscal."},
      {"IE ISENTO", "UPDATE EMPRESA_FISCAL SET INSCRICAO_ESTADUAL = 'ISENTO' WHERE ID = 1", isento,
       "Configure a Inscrição Estadual (IE) numérica da empresa em Módulo Fiscal → Configurações & Certificado antes "
       "de emitir NFC-e."},
      {"venda fora do INTEGER", "", big_sale, "Venda #3000000000 fora do intervalo aceito pelos documentos fiscais."},
      {"CPF do destinatário", "", to("529.982.247-24"), "CPF do destinatário inválido: confira os dígitos."},
      {"CNPJ do destinatário", "", to("11222333000100"), "CNPJ do destinatário inválido: confira os dígitos."},
      {"documento incompleto", "", to("529.982.247-2"),
       "CPF/CNPJ do destinatário inválido: informe os 11 dígitos do CPF ou os 14 do CNPJ."},
      {"número acima do limite", "UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 1000000000 WHERE ID = 1", data,
       "Número 1000000000 da NFC-e fora da faixa de 1 a 999999999: ajuste a numeração nas Configurações Fiscais."},
      {"série acima do limite", "UPDATE EMPRESA_FISCAL SET SERIE_NFCE = 1000 WHERE ID = 1", data,
       "Série 1000 da NFC-e fora da faixa de 0 a 999: ajuste a numeração nas Configurações Fiscais."},
      // The shop's address is never made up: each missing part is named.
      {"sem bairro", "UPDATE EMPRESA_FISCAL SET ENDERECO_BAIRRO = NULL WHERE ID = 1", data,
       "Endereço do emitente incompleto: informe o bairro em Fiscal > Configurações."},
      {"sem município", "UPDATE EMPRESA_FISCAL SET COD_MUNICIPIO_IBGE = '' WHERE ID = 1", data,
       "Endereço do emitente incompleto: informe o município em Fiscal > Configurações."},
      {"CEP de 7 dígitos", "UPDATE EMPRESA_FISCAL SET ENDERECO_CEP = '0100100' WHERE ID = 1", data,
       "Endereço do emitente incompleto: informe o CEP com 8 dígitos em Fiscal > Configurações."},
      {"sem logradouro", "UPDATE EMPRESA_FISCAL SET ENDERECO_LOGRADOURO = ' ' WHERE ID = 1", data,
       "Endereço do emitente incompleto: informe o logradouro em Fiscal > Configurações."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before each case, since the SQL of the case before has changed the company's
    // record; the case's own change has to come after it.
    exec("UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', INSCRICAO_ESTADUAL = '110.042.490.114', "
         "NUMERO_NFCE = 41, SERIE_NFCE = 1 WHERE ID = 1");
    exec(std::string(test_db::kMarketCompany));
    if (!c.sql.empty()) exec(c.sql);
    // Read after the case's SQL, because that may set the counter itself, as the one with
    // 1000000000 does.
    const int64_t before = counter("NUMERO_NFCE");
    EXPECT_EQ(fails("fiscal-emit-nfce", c.payload), c.error);
    EXPECT_EQ(count_docs(), 0);
    EXPECT_EQ(counter("NUMERO_NFCE"), before);
  }
  exec(std::string(test_db::kMarketCompany));
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 41, SERIE_NFCE = 1 WHERE ID = 1");
  // The NF-e's recipient the same way, past its pre-validation.
  const int64_t nfe_before = counter("NUMERO_NFE");
  // These repeated digits satisfy the check-digit sums (54 x 10 and 65 x 10 both leave 1 modulo
  // 11), so a refusal here needs a rule of its own beside the arithmetic.
  EXPECT_EQ(fails("fiscal-emit-nfe", to("111.111.111-11")), "CPF do destinatário inválido: confira os dígitos.");
  EXPECT_EQ(count_docs(), 0);
  EXPECT_EQ(counter("NUMERO_NFE"), nfe_before);

  // A pre-validation block is a reply: no row, no number spent.
  no_items.erase("skipPrevalidation");
  // With the skip flag gone, the empty sale is caught by the pre-validation, which answers with a
  // value and not an error: callers have to look at success and status.
  json blocked = ok("fiscal-emit-nfce", no_items);
  EXPECT_EQ(blocked["status"], "BLOQUEADO_PREVALIDACAO");
  EXPECT_EQ(blocked["success"], false);
  EXPECT_EQ(blocked["prevalidationFailed"], true);
  EXPECT_EQ(blocked["cStat"], "610");
  // The reply names the number the document would have had; the counter below shows that it is
  // still free.
  EXPECT_EQ(blocked["numero"], 41);
  EXPECT_EQ(blocked["message"], blocked["bloqueios"][0]["mensagem"]);
  EXPECT_EQ(count_docs(), 0);
  EXPECT_EQ(counter("NUMERO_NFCE"), 41);

  // MEI on 65: refused before the certificate is even looked at.
  exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = 'MEI', CERTIFICADO_BASE64 = NULL WHERE ID = 1");
  // The certificate was removed together with the change of regime, so an answer about the regime
  // shows that it is checked first.
  json mei = ok("fiscal-emit-nfce", data);
  EXPECT_EQ(mei["status"], "BLOQUEADO_REGULAMENTACAO_MEI");
  EXPECT_EQ(mei["success"], false);
  // The regime is put back but the certificate stays empty, which is the state the simulated
  // emission needs.
  exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = 'SIMPLES_NACIONAL' WHERE ID = 1");

  // Simulated homologation without a certificate; the street is the fiscal
  // record's (never the settings' one-line address), the telephone the
  // settings' when the record has none.
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('ENDERECO', 'Rua do Comércio & Filhos') MATCHING (CHAVE)");
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('TELEFONE', '(11) 4000-1234') MATCHING (CHAVE)");
  json simulated = data;
  simulated["modoSimulado"] = true;
  json s = ok("fiscal-emit-nfce", simulated);
  EXPECT_EQ(s["status"], "HOMOLOG_SIMULADA");
  EXPECT_EQ(s["cStat"], "100");
  const std::string proto = s["protocolo"].get<std::string>();
  // A simulated protocol starts with SIM and the state code 35, followed by ten more characters to
  // reach 15, so it cannot be mistaken for an all-digit one from the authoriser.
  EXPECT_TRUE(proto.starts_with("SIM35")) << proto;
  EXPECT_EQ(proto.size(), 15u);
  // A simulated document is stored and takes its number like a real one.
  EXPECT_EQ(counter("NUMERO_NFCE"), 42);
  const std::string xml = one("SELECT XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + s["id"].dump())["XML_ENVIO"];
  const std::string emit = between(xml, "<emit>", "</emit>");
  // The telephone comes from the settings with its punctuation removed, whereas the address is
  // that of the fiscal record although the settings hold another one.
  EXPECT_NE(emit.find("<fone>1140001234</fone>"), std::string::npos) << emit;
  EXPECT_NE(emit.find("<xLgr>Rua das Flores</xLgr><nro>100</nro><xBairro>Centro</xBairro><cMun>3550308</cMun>"
                      "<xMun>São Paulo</xMun><UF>SP</UF><CEP>01001000</CEP>"),
            std::string::npos)
      << emit;
  // SetUp does not clear these settings itself, so they are removed here to keep them out of the
  // tests that follow.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE IN ('ENDERECO', 'TELEFONE')");
}

}  // namespace
}  // namespace qv::fiscal

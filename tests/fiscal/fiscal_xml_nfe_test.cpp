// The NF-e/NFC-e writer, its access key and the NFC-e QR code, checked by
// independent tools: every document is signed with the test A1 certificate
// and must pass xmllint against the official 4.00 schema and xmlsec1; the QR
// hash is recomputed by sha1sum, the key's digit by a separate script, the
// QR image decoded by zbarimg; totals are read back with xmllint's XPath.
#include "fiscal/nfe/fiscal_xml_nfe.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/pkcs12_test_support.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "platform/child_process.hpp"
#include "sales/qr_code.hpp"

namespace qv::fiscal {
namespace {

using namespace test;

// Absolute path built from the fixtures folder given at compile time. schema_errors runs xmllint
// with --nonet, so whatever this schema includes has to be found on disk and cannot be fetched.
const fs::path kXsd = fs::path(QV_FIXTURES_DIR) / "fiscal/xsd/nfe/nfe_v4.00.xsd";
// The same constant goes into company() and into the hashes recomputed by sha1sum, so it can be
// changed here without touching an expected value.
const std::string kCsc = "0123456789ABCDEF0123456789ABCDEF";

// Exports the test leaf key and certificate to a PKCS#12 file once per process and keeps the
// opened result in a function static. If opening fails, the failure is recorded in the test that
// came first, and later callers get the same empty certificate without a new message. ADD_FAILURE
// is used because the ASSERT macros need a function that returns void.
const A1Certificate& leaf_a1() {
  static const A1Certificate c = [] {
    const fs::path out = scratch_dir() / "a1.p12";
    tool("openssl", {"pkcs12", "-export", "-inkey", pki().leaf_key.string(), "-in", pki().leaf_cert.string(),
                     "-passout", "pass:teste", "-out", out.string()});
    // The password must be the one handed to -passout above.
    auto r = open_a1_certificate(read_file(out), "teste");
    if (!r) ADD_FAILURE() << r.error();
    return r.value_or(A1Certificate{});
  }();
  return c;
}

// Runs a tool by its full path under /usr/bin, so PATH plays no part. An error from run_child
// fails the test and gives back a default result. A bad exit status is left to the caller, because
// for schema_errors a rejected document is an answer and not a breakdown.
platform::ChildResult run(const std::string& program, std::vector<std::string> args,
                          std::optional<std::string> in = std::nullopt) {
  platform::ChildCommand c;
  c.program = fs::path("/usr/bin") / program;
  c.args = std::move(args);
  c.stdin_text = std::move(in);
  c.time_limit = std::chrono::seconds(60);
  auto r = platform::run_child(c);
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().text;
    return {};
  }
  return *r;
}

// The tools below are given a path and not standard input, so each check first writes its text to
// a file. Callers use the returned path and do not build it again, as each call asks scratch_dir()
// anew.
fs::path write_xml(const std::string& xml) {
  const fs::path f = scratch_dir() / "doc.xml";
  write_file(f, from_text(xml));
  return f;
}

// "" when the schema accepts it, else xmllint's complaint.
std::string schema_errors(const std::string& xml) {
  auto r = run("xmllint", {"--noout", "--nonet", "--schema", kXsd.string(), write_xml(xml).string()});
  // The exit status decides, not the error text: xmllint also writes a "validates" line to
  // standard error for a good document, so returning r.err without the test would make valid
  // documents look wrong.
  return r.succeeded() ? std::string() : r.err;
}

// Checks digest, signature and certificate chain. Only the root is trusted; the intermediate is
// offered as a link for the chain, and the leaf is not passed, so it has to come from the
// signature inside the document itself.
bool signature_verifies(const std::string& xml) {
  // No DTD tells xmlsec1 which attribute is an identifier, so --id-attr names Id on the namespaced
  // infNFe. Without it the signature's reference to that element cannot be resolved and
  // verification fails whatever the signature is worth.
  auto r = run("xmlsec1", {"--verify", "--id-attr:Id", std::string(kNfeNamespace) + ":infNFe", "--trusted-pem",
                           pki().root_cert.string(), "--untrusted-pem", pki().inter_cert.string(),
                           write_xml(xml).string()});
  // The tool's own message is recorded here because callers see just true or false.
  if (!r.succeeded()) ADD_FAILURE() << r.err;
  return r.succeeded();
}

// Evaluates one XPath expression and strips the newlines xmllint prints after the result, so the
// text can be compared exactly. The exit status is not checked: a failing expression shows up as
// an unexpected text at the caller, or as an exception from std::stod where the text is turned
// into a number.
std::string xpath(const std::string& xml, const std::string& expr) {
  auto r = run("xmllint", {"--xpath", expr, write_xml(xml).string()});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}
// An element by local name, as XPath text.
std::string el(std::string_view path) {
  std::string out;
  size_t a = 0;
  while (a < path.size()) {
    size_t b = path.find('/', a);
    // The last segment has no slash after it. Ending it at the size makes the next start size + 1,
    // which ends the loop.
    if (b == std::string_view::npos) b = path.size();
    out += "//*[local-name()='" + std::string(path.substr(a, b - a)) + "']";
    a = b + 1;
  }
  return out;
}
// XPath's string() takes the first match in document order and gives an empty text when nothing
// matches. For an element repeated in each item this reads the first item's, so sums use xpath()
// directly.
std::string value(const std::string& xml, std::string_view path) { return xpath(xml, "string(" + el(path) + ")"); }

// Returns what stands between the first "from" and the next "to" after it. A missing marker and an
// empty element both give an empty text, so a caller cannot tell them apart; the loops over det
// elements rely on the first of these to stop.
std::string between(std::string_view s, std::string_view from, std::string_view to) {
  auto a = s.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  auto b = s.find(to, a);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a));
}

// A company record as a user might type it, with a masked CNPJ, a small-letter state with a
// trailing blank, a masked phone and a dashed CEP. Documents built from it therefore also test the
// clean-up: the key must hold 12345678000195 and the phone must come out as 1133334444. The regime
// decides whether the items are taxed by CSOSN or by CST.
json company(std::string regime = "SIMPLES_NACIONAL", std::string ambiente = "HOMOLOGACAO") {
  return {{"cnpj", "12.345.678/0001-95"},
          {"uf", "sp "},
          {"ambiente", ambiente},
          {"razaoSocial", "Mercado Bom Preço Ltda"},
          {"nomeFantasia", "Bom Preço"},
          {"inscricaoEstadual", "110.042.490.114"},
          {"regimeTributario", regime},
          {"codMunicipioIbge", "3550308"},
          {"cscId", "000001"},
          {"cscToken", kCsc},
          {"logradouro", "Rua das Flores"},
          {"numero", "100"},
          {"bairro", "Centro"},
          {"municipio", "São Paulo"},
          {"cep", "01001-000"},
          {"telefone", "(11) 3333-4444"}};
}

// A valid line with just price and quantity to choose. The barcode has a correct check digit: its
// weighted sum is 73 and 80 - 73 = 7, so it is written as cEAN. No tax field is set, which leaves
// the writer's defaults in force unless "extra" brings one.
json item(double preco, double qtd = 1, json extra = json::object()) {
  json i = {{"codigo", "7891000315507"}, {"descricao", "Café torrado 500g"}, {"ncm", "0901.21.00"},
            {"quantidade", qtd},        {"valorUnitario", preco},          {"gtinEan", "7891000315507"}};
  // update() overwrites keys that exist already, so "extra" can replace a default such as
  // descricao as well as add fields.
  i.update(extra);
  return i;
}

// doc is what the writer returned and signed_xml the text after signing. For an offline NFC-e
// doc.qrcode is replaced by the final text while doc.xml stays the unsigned document with its
// earlier supplement, so checks on the final QR code must read signed_xml. An empty signed_xml
// means that building or signing failed.
struct Built {
  NfeXmlResult doc;
  std::string signed_xml;
};

// Writes, signs and, for an offline NFC-e, puts the digest into the QR code
// as the emission does.
Built build_and_sign(const json& comp, const json& payload, const std::string& modelo, bool contingencia = false,
                     const RtcDocumentTotals& rtc = {}) {
  // Series 1 and number 123 are fixed, so repeated documents differ in their random code and time
  // and not in their numbering.
  auto r = build_nfe_xml(comp, payload, modelo, 1, 123, rtc, contingencia);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  // The signature covers the infNFe element, found by its Id attribute. Text outside that element
  // can still change afterwards without breaking it.
  auto s = sign_xml(r->xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, FiscalCertificate{leaf_a1()});
  if (!s) {
    ADD_FAILURE() << s.error();
    return {};
  }
  Built b{*r, s->xml};
  // The offline QR code contains the signature's DigestValue, which exists only once the document
  // is signed. So the order is build, sign, then replace the supplement, which lies outside the
  // signed infNFe. Online codes carry no digest and are complete from the start.
  if (modelo == "65" && contingencia) {
    // State and token id are written out here and must agree with company(). A caller asking for
    // contingency with a company of another state would get a QR address that does not belong to
    // its document.
    auto supl = append_nfce_supl(s->xml, "SP", comp.value("ambiente", ""), r->chave, "000001", kCsc, r->dia_emissao,
                                 r->vnf, s->digest_value);
    b.signed_xml = supl.xml;
    b.doc.qrcode = supl.qrcode;
  }
  return b;
}

// ---------------------------------------------------------------- schema and signature

TEST(NfeXmlWriter, EveryFixtureDocumentPassesTheSchemaAndTheSignatureVerifies) {
  // Longer than the 60 characters the expected xNome keeps, so the same text serves for the cut of
  // both the company's and the client's name.
  const std::string long_name(200, 'N');
  // "contains" and "absent" are searched in the signed text as plain substrings. An expected
  // fragment that spans several elements therefore also fixes their order and that nothing stands
  // between them.
  struct Case {
    std::string name;
    json company;
    json payload;
    std::string modelo;
    bool contingencia = false;
    std::vector<std::string> contains;
    std::vector<std::string> absent = {};
  };
  // Plate and vehicle state are in small letters and must come out in capitals. No kind of volume
  // is given, for which the expected text has CAIXA, and the weights are expected with three
  // decimals, 10.5 as 10.500.
  const json transporte = {{"modFrete", 0},           {"nome", "Transportes Rápidos Ltda"},
                           {"cnpj", "11.222.333/0001-81"}, {"ie", "123456789"},
                           {"municipio", "Campinas"},   {"uf", "SP"},
                           {"placa", "abc1d23"},        {"ufVeiculo", "sp"},
                           {"quantidadeVolumes", 3},    {"pesoLiquido", 10.5},
                           {"pesoBruto", 11}};
  // A client in another state than the company's SP, which is what gives idDest 2 and the
  // ICMSUFDest group in the interstate case. The masked IE must lose its points and become
  // 12345678 with indIEDest 1.
  const json rj_client = {{"documento", "11.222.333/0001-81"}, {"nome", "Loja Carioca"}, {"uf", "rj"},
                          {"ie", "12.345.678"},               {"logradouro", "Av. Atlântica"},
                          {"codMunicipio", "3304557"},       {"municipio", "Rio de Janeiro"},
                          {"cep", "22010-000"}};
  // Each row is a full emission. Some amounts to follow: 2 x 15.90 = 31.80 paid with 50 gives
  // change of 18.20; cash 50 plus PIX 20.50 on goods of 60 gives 10.50; on goods of 80 the PIX is
  // raised to 80 - 50 = 30.00 and there is no change. Half a kilo at 19.99 is 9.995 and is written
  // 10.00. Of four referenced keys, the number 7 and "123" are dropped and the two with 44 digits
  // stay.
  const std::vector<Case> cases = {
      {"NFC-e sem destinatário",
       company(),
       {{"itens", {item(15.9, 2)}}, {"pagamentos", {{"dinheiro", 50}}}},
       "65",
       false,
       {"<tpImp>4</tpImp>", "<vTroco>18.20</vTroco>", "<cEAN>7891000315507</cEAN>", "<NCM>09012100</NCM>",
        "<fone>1133334444</fone>"},
       {"<dest>"}},
      {"NFC-e com CPF digitado com pontos",
       company(),
       {{"cliente", {{"documento", "123.456.789-09"}, {"nome", "Maria"}}}, {"itens", {item(10)}}},
       "65",
       false,
       {"<dest><CPF>12345678909</CPF><xNome>NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL</xNome>"
        "<indIEDest>9</indIEDest></dest>"}},
      {"NF-e interestadual: ICMSUFDest, IPI, DI, transporte, NFref, CST 00/40/60, PIS/COFINS com alíquota",
       company("REGIME_REGULAR"),
       {{"destinatario", rj_client},
        {"indPres", 7},
        {"itens",
         {item(100, 1,
               {{"cstIcms", "00"},
                {"aliquotaIcms", 12},
                {"aliquotaUfDest", 20},
                {"aliquotaFcpDest", 2},
                {"aliquotaIpi", 10},
                {"aliquotaPis", 1.65},
                {"aliquotaCofins", 7.6},
                {"di", {{"numero", "2601234567"}}}}),
          item(50, 2, {{"cstIcms", "40"}}), item(20, 1, {{"cstIcms", "60"}, {"frete", 5.555}})}},
        {"transporte", transporte},
        {"chavesReferenciadas",
         {"33260800074569004784550100020957561914829153", 7, "123", "31260836547966000271550030000464521319720980"}},
        {"pagamentos", {{"boleto", 100}}}},
       "55",
       false,
       {"<idDest>2</idDest>", "<indPres>9</indPres>", "<ICMSUFDest>", "<pICMSInter>12.00</pICMSInter>",
        "<IPITrib><CST>50</CST>", "<DI><nDI>2601234567</nDI><dDI>2026-01-01</dDI>", "<ICMS40><orig>0</orig><CST>40</CST>",
        "<ICMS60>", "<PISAliq>", "<COFINSAliq>", "<veicTransp><placa>ABC1D23</placa><UF>SP</UF></veicTransp>",
        "<vol><qVol>3</qVol><esp>CAIXA</esp><pesoL>10.500</pesoL><pesoB>11.000</pesoB></vol>",
        "<NFref><refNFe>33260800074569004784550100020957561914829153</refNFe></NFref><NFref><refNFe>"
        "31260836547966000271550030000464521319720980</refNFe></NFref></ide>",
        "<indIEDest>1</indIEDest><IE>12345678</IE>", "<vFrete>5.56</vFrete>", "<CRT>3</CRT>"}},
      {"NF-e de exportação",
       company(),
       {{"exportacao", json::object()},
        {"destinatario", {{"nome", "ACME Corp"}, {"uf", "EX"}}},
        {"itens", {item(300)}}},
       "55",
       false,
       {"<idDest>3</idDest>", "<idEstrangeiro>EXTERIOR</idEstrangeiro>", "<cMun>9999999</cMun>", "<UF>EX</UF>",
        "<cPais>2496</cPais><xPais>ESTADOS UNIDOS</xPais>", "<indIEDest>9</indIEDest>",
        "<exporta><UFSaidaPais>SP</UFSaidaPais><xLocExporta>PORTO DE SANTOS</xLocExporta></exporta>"}},
      {"Simples Nacional: CSOSN 101, 102, 300, 500, 900",
       company(),
       {{"itens",
         {item(1, 1, {{"csosn", "101"}, {"aliquotaCreditoSn", "1,25"}}), item(2, 1, {{"csosn", "102"}}),
          item(3, 1, {{"csosn", "300"}}), item(4, 1, {{"csosn", "500"}}), item(5, 1, {{"csosn", "900"}})}}},
       "65",
       false,
       {"<ICMSSN101><orig>0</orig><CSOSN>101</CSOSN><pCredSN>1.2500</pCredSN><vCredICMSSN>",
        "<ICMSSN102><orig>0</orig><CSOSN>102</CSOSN>", "<CSOSN>300</CSOSN>", "<ICMSSN500>", "<ICMSSN900>",
        "<PISOutr><CST>49</CST>", "<COFINSOutr><CST>49</CST>", "<CFOP>5405</CFOP>", "<CFOP>5102</CFOP>"},
       {}},
      {"NFC-e em contingência offline",
       company(),
       {{"itens", {item(12.5)}}, {"pagamentos", {{"pix", 12.5}}}},
       "65",
       true,
       {"<tpEmis>9</tpEmis>", "<dhCont>", "<xJust>Contingencia offline por indisponibilidade temporaria de comunicacao "
                                          "com a SEFAZ</xJust>"}},
      {"Produção: nomes e descrições do cliente mantidos",
       company("SIMPLES_NACIONAL", "PRODUCAO"),
       {{"cliente", {{"documento", "123.456.789-09"}, {"nome", "Maria da Silva"}}}, {"itens", {item(10)}}},
       "65",
       false,
       {"<tpAmb>1</tpAmb>", "<xNome>Maria da Silva</xNome>", "<xProd>Café torrado 500g</xProd>"}},
      {"Troco de 10,50 e PIX com vírgula",
       company(),
       {{"itens", {item(60)}}, {"pagamentos", {{"dinheiro", 50}, {"pix", "20,5"}, {"total", 70.5}}}},
       "65",
       false,
       {"<detPag><tPag>01</tPag><vPag>50.00</vPag></detPag><detPag><tPag>17</tPag><vPag>20.50</vPag><card>"
        "<tpIntegra>2</tpIntegra></card></detPag><vTroco>10.50</vTroco>"}},
      {"PIX elevado a 30,00",
       company(),
       {{"itens", {item(80)}}, {"pagamentos", {{"dinheiro", 50}, {"pix", "20,5"}, {"total", 70.5}}}},
       "65",
       false,
       {"<tPag>17</tPag><vPag>30.00</vPag>"},
       {"<vTroco>"}},
      {"Código 99 com xPag e troco informado",
       company(),
       {{"itens", {item(10)}}, {"tPag", "99"}, {"troco", 5}},
       "65",
       false,
       {"<detPag><tPag>99</tPag><xPag>Outros meios de pagamento</xPag><vPag>15.00</vPag></detPag><vTroco>5.00</vTroco>"}},
      {"Cartão de crédito em duas chaves",
       company(),
       {{"itens", {item(50)}}, {"pagamentos", {{"credito", 30}, {"cartaoCredito", 20}}}},
       "65",
       false,
       {"<detPag><tPag>03</tPag><vPag>50.00</vPag><card><tpIntegra>2</tpIntegra></card></detPag></pag>"}},
      {"Devolução: finNFe 4 com tPag 90",
       company(),
       {{"finNfe", 7}, {"destinatario", rj_client}, {"itens", {item(10)}}, {"pagamentos", {{"dinheiro", 10}}}},
       "55",
       false,
       {"<finNFe>4</finNFe>", "<natOp>DEVOLUCAO DE MERCADORIA</natOp>",
        "<pag><detPag><tPag>90</tPag><vPag>0.00</vPag></detPag></pag>"}},
      {"Textos longos, quebra de linha, travessão e emoji",
       [&] {
         // Production is needed to see the cut name and the cleaned description, since in
         // homologation fixed texts take the place of the recipient's name and the first item's
         // description.
         json c = company("SIMPLES_NACIONAL", "PRODUCAO");
         c["razaoSocial"] = long_name;
         // Outer blanks go and the tab inside becomes a blank, giving "Loja 2".
         c["complemento"] = " Loja\t2 ";
         return c;
       }(),
       {{"cliente", {{"documento", "12345678909"}, {"nome", long_name}}},
        {"itens", {item(10, 1, {{"descricao", "Pão\nfrancês — fresquinho 🥖 & <bom>"}})}},
        {"informacoesComplementares", "Obrigado\r\npela preferência \x01"}},
       "65",
       false,
       {"<xNome>" + std::string(60, 'N') + "</xNome>", "<xLgr>Rua das Flores</xLgr><nro>100</nro><xCpl>Loja 2</xCpl>",
        "<xProd>Pão francês   fresquinho   &amp; &lt;bom&gt;</xProd>",
        "<infCpl>Obrigado  pela preferência | RTC LC 214/2025"}},
      // The checkout's main-road sale as "get-detalhes-venda" gives it back.
      {"Venda do caixa (SaleData)",
       company(),
       json::parse(R"({"cliente":{"contato":null,"documento":null,"endereco":null,"id":null,"nome":"Diversos"},)"
                   R"("desconto":0.0,"finance":{"cardFees":0.0,"creditCount":1,"installments":[],"interest":0.0,)"
                   R"("principal":0.0,"total":0.0},"historico":{"data_venda":"2026-12-19 10:00:00.000","id":1,)"
                   R"("status":"CONCLUIDA"},"pagamentos":{"dinheiro":39.97,"total":39.97},"venda":{"itens":[)"
                   R"({"codigo":null,"id":10,"nome":"Caderno","preco":9.99,"quantidade":3.0},)"
                   R"({"codigo":"7891000315507","id":11,"nome":"Queijo","preco":20.0,"quantidade":0.5}]}})"),
       "65",
       false,
       {"<cProd>1</cProd><cEAN>SEM GTIN</cEAN>", "<vProd>29.97</vProd>", "<cProd>7891000315507</cProd><cEAN>SEM GTIN",
        "<xProd>Queijo</xProd>", "<vProd>10.00</vProd>", "<vNF>39.97</vNF>",
        "<pag><detPag><tPag>01</tPag><vPag>39.97</vPag></detPag></pag>"},
       {"<dest>", "<vTroco>"}},
      {"Meio quilo a 19,99",
       company(),
       {{"venda", {{"itens", {{{"id", 3}, {"nome", "Queijo minas"}, {"preco", "19,99"}, {"quantidade", 0.5}}}}}},
        {"pagamentos", {{"dinheiro", 10}, {"total", 10}}}},
       "65",
       false,
       {"<qCom>0.5000</qCom><vUnCom>19.9900</vUnCom><vProd>10.00</vProd>", "<vNF>10.00</vNF>",
        "<detPag><tPag>01</tPag><vPag>10.00</vPag></detPag></pag>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build_and_sign(c.company, c.payload, c.modelo, c.contingencia);
    // ASSERT leaves the whole test, not just this case. It has to, because chave would be empty
    // too and the substr calls below would throw.
    ASSERT_FALSE(b.signed_xml.empty());
    // The signed text is validated, as it is the form that also holds the Signature element and,
    // offline, the final QR code.
    EXPECT_EQ(schema_errors(b.signed_xml), "") << b.signed_xml;
    EXPECT_TRUE(signature_verifies(b.signed_xml));
    for (const auto& s : c.contains) EXPECT_NE(b.signed_xml.find(s), std::string::npos) << s << "\n" << b.doc.xml;
    for (const auto& s : c.absent) EXPECT_EQ(b.signed_xml.find(s), std::string::npos) << s;
    // An XML declaration is allowed only at the very start of a document, so leaving it out lets
    // the text be placed inside another XML element.
    EXPECT_EQ(b.doc.xml.find("<?xml"), std::string::npos);
    // The key is 2 digits of state, 4 of year and month, 14 of CNPJ, 2 of model, 3 of series, 9 of
    // number, 1 of emission type, 8 of random code and 1 check digit, which adds up to 44. The
    // offsets below follow from this.
    EXPECT_EQ(b.doc.chave.size(), 44u);
    // The random code starts at 2 + 4 + 14 + 2 + 3 + 9 + 1 = 35. The document states it a second
    // time in ide, and both places must hold the same eight digits.
    EXPECT_EQ(value(b.signed_xml, "infNFe/ide/cNF"), b.doc.chave.substr(35, 8));
    // "sp " must be recognised as São Paulo, whose IBGE code is 35. The table above uses companies
    // of that state alone, which is why the expected value can be fixed.
    EXPECT_EQ(b.doc.chave.substr(0, 2), "35");
    EXPECT_EQ(b.doc.chave.substr(6, 14), "12345678000195");
    EXPECT_EQ(b.doc.xml.find(kCsc), std::string::npos) << "o CSC nunca vai para o documento";
    if (c.modelo == "65") {
      ASSERT_TRUE(b.doc.qrcode);
      // Reads the code out of the signed text and not from the result alone. In the contingency
      // case this proves that the text with the digest replaced the one written before signing.
      EXPECT_NE(b.signed_xml.find("<qrCode><![CDATA[" + *b.doc.qrcode + "]]></qrCode>"), std::string::npos);
    } else {
      EXPECT_FALSE(b.doc.qrcode);
    }
  }
}

// Whatever the screens or a stored document send, the document passes the
// schema: wrong kinds, codes outside the lists, texts the schema cannot carry.
TEST(NfeXmlWriter, HostilePayloadsStillGiveSchemaValidDocuments) {
  // The CNPJ and the required address fields stay good, because build_nfe_xml refuses a document
  // without them and nothing would be left to validate. What is spoiled here are fields the writer
  // has to drop, replace or clean.
  json comp = company("REGIME_REGULAR", "PRODUCAO");
  comp.update({{"uf", "xx"}, {"razaoSocial", 123}, {"nomeFantasia", "\t"}, {"inscricaoEstadual", "1"},
               {"telefone", "12345"}, {"complemento", "\t"}, {"cscId", "abc"}});
  // Mixes wrong kinds (a number as ncm), texts that are no number, rates below 0 and above 100 and
  // bytes that are not UTF-8. The CST is 41 on purpose: a situation that needs further values,
  // such as 20 or 10, would be refused instead of written.
  const json bad_item = {{"quantidade", "abc"}, {"valorUnitario", "1,5"}, {"origem", "9"}, {"cstIcms", "41"},
                         {"cest", "123"}, {"ncm", 12345678}, {"unidade", "unidade-longa"}, {"codigo", 77},
                         {"descricao", "\xff\xfe\x01"}, {"aliquotaIcms", "x"}, {"aliquotaUfDest", 250},
                         {"aliquotaInterestadual", 18}, {"aliquotaFcpDest", -2}, {"frete", -4},
                         {"di", {{"numero", "  "}, {"dataRegistro", "2026-13-45"}}}};
  // An import declaration that is present but unusable nearly throughout: a number of 40 digits, a
  // date with month 13, an unknown state and a transport code outside the list.
  const json item_di = {{"valorUnitario", 3}, {"cstIcms", "50"},
                        {"di", {{"numero", std::string(40, '9')}, {"dataRegistro", "2026-13-45"}, {"ufDesembaraco", "ZZ"},
                                {"viaTransporte", 99}, {"dataDesembaraco", 7}, {"localDesembaraco", "\n"}}}};
  // The item list itself may hold something that is no object, as the 5 in the first payload.
  // "1e400" lies beyond the range of a double, and the discount of "1e9" is far above the goods
  // value of 10.
  const std::vector<json> payloads = {
      {{"finNfe", "abc"}, {"tpNf", -3}, {"natOp", "\n"}, {"indPres", 8}, {"indFinal", "x"},
       {"destinatario", {{"documento", "123.456.789-09"}, {"uf", "zz"}, {"ie", "1"}, {"nome", "A"}, {"codPais", "123456"}}},
       {"itens", {5, bad_item, item_di}},
       {"transporte", {{"modFrete", 7}, {"nome", "X"}, {"cnpj", "123"}, {"uf", "ZZ"}, {"placa", "ABCDEFGH"},
                       {"ufVeiculo", "SP"}, {"quantidadeVolumes", 2}, {"especie", 5}, {"pesoLiquido", "3"}}},
       {"pagamentos", {{"dinheiro", "abc"}, {"cheque", -5}}}, {"tPag", "AB"}, {"troco", "-3"},
       {"chaveReferenciada", "abc"}, {"informacoesComplementares", 5}},
      {{"destinatario", {{"documento", "11222333000181"}, {"uf", "RJ"}, {"ie", "123456789012345"}, {"nome", 5}}},
       {"itens", {bad_item}}, {"transporte", {{"modFrete", 2.5}, {"nome", "Transportadora"}, {"ie", "ISENTO"},
                                              {"quantidadeVolumes", 99999999999999999}, {"pesoBruto", -3}}},
       {"pagamentos", {{"pix", "1e400"}}}},
      {{"exportacao", {{"ufSaidaPais", 5}, {"localExportacao", ""}}}, {"destinatario", {{"pais", "\n"}}},
       {"itens", {{{"valorUnitario", 10}, {"cstIcms", "60"}}}}, {"desconto", "1e9"}},
  };
  // Both models are tried with each payload, since they write different groups: transport and
  // recipient details may pass in one and break the schema in the other.
  for (const auto& p : payloads)
    for (const char* modelo : {"55", "65"}) {
      // The payloads hold invalid UTF-8, for which dump() throws by default. The replace handler
      // keeps the trace message from ending the test.
      SCOPED_TRACE(std::string(modelo) + " " + p.dump(-1, ' ', false, json::error_handler_t::replace));
      Built b = build_and_sign(comp, p, modelo);
      ASSERT_FALSE(b.signed_xml.empty());
      EXPECT_EQ(schema_errors(b.signed_xml), "") << b.doc.xml;
    }
}

// The import declaration keeps what was meant: a state written in small
// letters or with blanks, a registration day with its time.
TEST(NfeXmlWriter, ImportDeclarationReadsStateAndDayAsMeant) {
  // There is no dataDesembaraco here, so the expected clearance day is the registration day, with
  // its time part cut off.
  const json di = {{"numero", "123"}, {"dataRegistro", "2024-04-05T00:00:00"}, {"ufDesembaraco", " rj "},
                   {"viaTransporte", 4}};
  const json payload = {{"itens", {{{"valorUnitario", 3}, {"cstIcms", "00"}, {"di", di}}}}};
  Built b = build_and_sign(company("REGIME_REGULAR", "PRODUCAO"), payload, "55");
  for (const char* part : {"<nDI>123</nDI><dDI>2024-04-05</dDI>", "<UFDesemb>RJ</UFDesemb>", "<dDesemb>2024-04-05</dDesemb>",
                           "<tpViaTransp>4</tpViaTransp>"})
    EXPECT_NE(b.doc.xml.find(part), std::string::npos) << part;
  EXPECT_EQ(schema_errors(b.signed_xml), "");
}

TEST(NfeXmlWriter, RefusalsComeBeforeAnyDocument) {
  // A good payload for the rows whose fault is in the company. Each row breaks one thing, so the
  // message must come from that one check.
  const json payload = {{"itens", {item(10)}}};
  // The code 3550309 has seven digits and differs from São Paulo's by one, so a length check alone
  // would let it through; it must be looked up. In the tax rows "CST 10" is read as 10, and an ST
  // rate of 0 counts as not informed. Items are counted from 1 in the messages.
  struct Case {
    json company;
    json payload;
    std::string error;
  } cases[] = {
      {[] { json c = company(); c["cnpj"] = "12.345.678/0001-9"; return c; }(), payload,
       "CNPJ da empresa emitente inválido (deve conter 14 dígitos)."},
      // `venda` is read only when `itens` is absent.
      {company(), {{"itens", "nada"}, {"venda", {{"itens", {item(1)}}}}},
       "Nenhum item informado para geração do XML fiscal."},
      {company(), json::object(), "Nenhum item informado para geração do XML fiscal."},
      {company(), {{"itens", json::array()}}, "A lista de itens fiscais não pode estar vazia."},
      // The emitter's address is the shop's or there is no document.
      {[] { json c = company(); c.erase("logradouro"); return c; }(), payload,
       "Endereço do emitente incompleto: informe o logradouro em Fiscal > Configurações."},
      {[] { json c = company(); c["numero"] = " "; return c; }(), payload,
       "Endereço do emitente incompleto: informe o número (ou SN) em Fiscal > Configurações."},
      {[] { json c = company(); c.erase("bairro"); return c; }(), payload,
       "Endereço do emitente incompleto: informe o bairro em Fiscal > Configurações."},
      {[] { json c = company(); c.erase("codMunicipioIbge"); return c; }(), payload,
       "Endereço do emitente incompleto: informe o município em Fiscal > Configurações."},
      {[] { json c = company(); c["codMunicipioIbge"] = "3550309"; return c; }(), payload,
       "Endereço do emitente incompleto: informe o município em Fiscal > Configurações."},
      {[] { json c = company(); c["cep"] = "0100-100"; return c; }(), payload,
       "Endereço do emitente incompleto: informe o CEP com 8 dígitos em Fiscal > Configurações."},
      // A value the item's tax situation needs and lacks: the item and the value named.
      {company("REGIME_REGULAR"), {{"itens", {item(1, 1, {{"cstIcms", "00"}}), item(2, 1, {{"cstIcms", "20"}})}}},
       "Item 2: informe o percentual de redução da base de cálculo do ICMS (CST 20)."},
      {company("LUCRO_PRESUMIDO"), {{"itens", {item(1, 1, {{"cstIcms", "CST 10"}, {"aliquotaIcmsSt", 18}})}}},
       "Item 1: informe a MVA do ICMS-ST (CST 10)."},
      {company(), {{"itens", {item(1, 1, {{"csosn", "201"}, {"mvaSt", "40"}, {"aliquotaIcmsSt", 0}})}}},
       "Item 1: informe a alíquota do ICMS-ST (CSOSN 201)."},
      {company(), {{"itens", {item(1, 1, {{"csosn", "104"}})}}},
       "Item 1: CSOSN 104 não existe na tabela do Simples Nacional (use 101, 102, 103, 201, 202, 203, 300, 400, "
       "500 ou 900)."},
  };
  // Messages are compared whole, since they tell the user which field to fill and where. A change
  // of wording in the writer has to be repeated here.
  for (const auto& c : cases) {
    auto r = build_nfe_xml(c.company, c.payload, "65", 1, 1, {}, false);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // CSOSN 20 under the Simples Nacional has no such refusal: the CST is not read.
  EXPECT_TRUE(build_nfe_xml(company(), {{"itens", {item(1, 1, {{"cstIcms", "20"}})}}}, "65", 1, 1, {}, false));
}

TEST(NfeXmlWriter, FrameFieldsFollowTheCompanyAndThePayload) {
  // Starts from a company whose state is then written out as a name; the code 35 and the letters
  // SP must still come out.
  json comp = company();
  comp["uf"] = "São Paulo";
  comp["ambiente"] = "";
  // Series 1000 and number 1,000,000,123 each have one digit more than the key has room for, to
  // show how the key and the document part ways. This text is not checked against the schema.
  auto r = build_nfe_xml(comp, {{"tpNf", 0}, {"itens", {item(1)}}}, "55", 1000, 1'000'000'123, {}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->xml.find("<cUF>35</cUF>"), std::string::npos);
  EXPECT_NE(r->xml.find("<tpAmb>2</tpAmb>"), std::string::npos);
  EXPECT_NE(r->xml.find("<cMunFG>3550308</cMunFG>"), std::string::npos);
  EXPECT_NE(r->xml.find("<enderEmit><xLgr>Rua das Flores</xLgr><nro>100</nro><xBairro>Centro</xBairro>"
                        "<cMun>3550308</cMun><xMun>São Paulo</xMun><UF>SP</UF><CEP>01001000</CEP><cPais>1058</cPais>"
                        "<xPais>BRASIL</xPais><fone>1133334444</fone></enderEmit>"),
            std::string::npos)
      << r->xml.substr(0, 1200);
  EXPECT_NE(r->xml.find("<natOp>ENTRADA DE MERCADORIA</natOp>"), std::string::npos);
  EXPECT_NE(r->xml.find("<serie>1000</serie><nNF>1000000123</nNF>"), std::string::npos);
  // The 12 characters from offset 22 are three of series and nine of number. 1000 keeps its last
  // three digits, 000, and 1,000,000,123 its last nine, 000000123, while serie and nNF in the
  // document show the full values.
  EXPECT_EQ(r->chave.substr(22, 12), "000000000123") << "série e número reduzidos às larguras da chave";
  EXPECT_TRUE(std::regex_match(r->dh_emi, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << r->dh_emi;
  // From an emission time starting with 2026-12 these pieces are "26" and "12", so the key must
  // hold 2612. Key and document have to use the same moment, or an emission around midnight at a
  // month's end would contradict itself.
  EXPECT_EQ(r->chave.substr(2, 4), r->dh_emi.substr(2, 2) + r->dh_emi.substr(5, 2));
  // The emission's day is handed on as a number because the offline QR code needs it after
  // signing.
  EXPECT_EQ(r->dia_emissao, std::stoi(r->dh_emi.substr(8, 2)));

  // The town's name is the IBGE list's for its code, whatever the record says.
  comp["uf"] = "RJ";
  comp["codMunicipioIbge"] = "3304557";
  // The record still says São Paulo as the town, so Rio de Janeiro can come only from the code
  // 3304557. finNfe 3 also changes the default natOp, as no text for it is given.
  r = build_nfe_xml(comp, {{"finNfe", 3}, {"itens", {item(1)}}}, "55", 1, 1, {}, false);
  ASSERT_TRUE(r);
  EXPECT_NE(r->xml.find("<cMunFG>3304557</cMunFG>"), std::string::npos);
  EXPECT_NE(r->xml.find("<cMun>3304557</cMun><xMun>Rio de Janeiro</xMun><UF>RJ</UF>"), std::string::npos);
  EXPECT_NE(r->xml.find("<natOp>NF-E DE AJUSTE</natOp>"), std::string::npos);

  // cNF comes from the random source: two documents of the same number differ.
  auto a = build_nfe_xml(company(), {{"itens", {item(1)}}}, "65", 1, 5, {}, false);
  auto b = build_nfe_xml(company(), {{"itens", {item(1)}}}, "65", 1, 5, {}, false);
  ASSERT_TRUE(a && b);
  // A chance match is possible but very unlikely: the range checked below has 89,999,999 values.
  EXPECT_NE(a->chave, b->chave);
  for (const auto* d : {&*a, &*b}) {
    const int cnf = std::stoi(d->chave.substr(35, 8));
    // A code of at least 10,000,000 fills its eight digits without leading zeros. The upper bound
    // leaves out 99,999,999.
    EXPECT_GE(cnf, 10'000'000);
    EXPECT_LE(cnf, 99'999'998);
  }

  // The reform line, alone or after the shop's text.
  RtcDocumentTotals rtc;
  rtc.base_calculo_total_rtc = 10;
  rtc.total_cbs = 0.09;
  rtc.total_ibs_uf = 0.01;
  // Less than half a cent, so the line must show 0.00 for the town's share and still print that
  // part.
  rtc.total_ibs_mun = 0.004;
  r = build_nfe_xml(company(), {{"itens", {item(10)}}}, "65", 1, 1, rtc, false);
  ASSERT_TRUE(r);
  EXPECT_NE(r->xml.find("<infCpl>RTC LC 214/2025: Base R$ 10.00 | CBS R$ 0.09 | IBS UF R$ 0.01 | IBS Mun R$ 0.00</infCpl>"),
            std::string::npos);
  // The shop's text alone is longer than the 5000 characters the field may hold. The cut must fall
  // on that text, since the reform line has to survive whole at the end.
  r = build_nfe_xml(company(), {{"informacoesComplementares", std::string(6000, 'x')}, {"itens", {item(10)}}}, "65", 1,
                    1, {}, false);
  ASSERT_TRUE(r);
  const std::string cpl = between(r->xml, "<infCpl>", "</infCpl>");
  // size() counts bytes; it equals the number of characters here because the filler and the reform
  // line are plain ASCII.
  EXPECT_EQ(cpl.size(), 5000u);
  EXPECT_TRUE(cpl.ends_with("| IBS Mun R$ 0.00"));
}

// ---------------------------------------------------------------- amounts

TEST(NfeXmlWriter, DiscountsAndTotalsAddUp) {
  // Collects the vDesc of each item in order, with an empty text for an item that has none. The
  // loop ends at the first item number not found. The closing quote in the marker keeps item 1
  // from matching item 10.
  auto vdescs = [](const std::string& xml) {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      const std::string det = between(xml, "<det nItem=\"" + std::to_string(n) + "\">", "</det>");
      if (det.empty()) break;
      out.push_back(between(det, "<vDesc>", "</vDesc>"));
    }
    return out;
  };
  const json three = {item(10), item(10), item(10)};
  const json five = {item(9.99), item(9.99), item(9.99), item(9.99), item(9.99)};
  // 10 over three items of 10 gives 3.33, 3.33 and the rest, 3.34. A discount of 50 is held to the
  // goods value of 30, and one item with its own discount switches the document's off. With 0.27
  // over 38.27 the shares are 0.02, 0.11 and 0.11; the fourth would round to 0.04 but just 0.03 is
  // left, so the last item gets none. With 0.04 over 10, 10, 10 and a free item, the spare cent
  // goes to the first, as a discount may not exceed its item.
  struct Case {
    json payload;
    std::vector<std::string> vdesc;
    std::string vnf;
    std::string pag = {};
  } cases[] = {
      {{{"desconto", 10}, {"itens", three}}, {"3.33", "3.33", "3.34"}, "20.00"},
      {{{"desconto", 50}, {"itens", three}}, {"10.00", "10.00", "10.00"}, "0.00"},
      {{{"desconto", 10}, {"itens", {item(10), item(10, 1, {{"desconto", 2}}), item(10)}}}, {"", "2.00", ""}, "28.00"},
      {{{"itens", {item(10, 1, {{"desconto", 15}, {"frete", 3}})}}}, {"10.00"}, "3.00"},
      {{{"itens", {item(10, 1, {{"desconto", 0.333}})}}}, {"0.33"}, "9.67"},
      // Shares rounded up pass the discount before the last item: the sale
      // of 38.27 less 0.27 is 38.00, paid in cash with no change.
      {{{"desconto", 0.27},
        {"itens", {item(2.49), item(14.9), item(14.9), item(4.99), item(0.99)}},
        {"pagamentos", {{"dinheiro", 38}}}},
       {"0.02", "0.11", "0.11", "0.03", ""},
       "38.00",
       "<pag><detPag><tPag>01</tPag><vPag>38.00</vPag></detPag></pag>"},
      {{{"desconto", 0.03}, {"itens", five}}, {"0.01", "0.01", "0.01", "", ""}, "49.92"},
      // A free last item takes none of what the rounded-down shares leave.
      {{{"desconto", 0.04}, {"itens", {item(10), item(10), item(10), item(0)}}, {"pagamentos", {{"pix", 29.96}}}},
       {"0.02", "0.01", "0.01", ""},
       "29.96",
       "<pag><detPag><tPag>17</tPag><vPag>29.96</vPag><card><tpIntegra>2</tpIntegra></card></detPag></pag>"},
  };
  for (const auto& c : cases) {
    auto r = build_nfe_xml(company("REGIME_REGULAR"), c.payload, "55", 1, 1, {}, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(vdescs(r->xml), c.vdesc) << c.payload.dump();
    EXPECT_EQ(value(r->xml, "ICMSTot/vNF"), c.vnf) << c.payload.dump();
    // Rows without an expected payment text end here; the others go on to signing and the schema.
    if (c.pag.empty()) continue;
    EXPECT_EQ("<pag>" + between(r->xml, "<pag>", "</pag>") + "</pag>", c.pag) << c.payload.dump();
    auto signed_doc = sign_xml(r->xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, FiscalCertificate{leaf_a1()});
    ASSERT_TRUE(signed_doc);
    EXPECT_EQ(schema_errors(signed_doc->xml), "") << c.payload.dump();
  }

  // The document's other charges (a closed bill's fees) spread over the
  // items by value, the remainder on the last, and count in vNF.
  auto voutros = [](const std::string& xml) {
    // Same walk as vdescs, for the share of the other charges.
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      const std::string det = between(xml, "<det nItem=\"" + std::to_string(n) + "\">", "</det>");
      if (det.empty()) break;
      out.push_back(between(det, "<vOutro>", "</vOutro>"));
    }
    return out;
  };
  // Charges of 10.89 over 108.90 are a tenth each: 4.11, 3.08 and 1.23 leave 2.47, so the fourth
  // item gets that instead of 2.48 and the last gets nothing; 108.90 + 10.89 = 119.79. With items
  // worth nothing the first takes the whole fee. A discount of 25 on goods of 20 uses up the
  // goods, and the other 5 lowers the fee from 8 to 3.00.
  struct Other {
    json payload;
    std::vector<std::string> voutro;
    std::string total, vnf;
  } others[] = {
      {{{"outrasDespesas", 10}, {"itens", three}}, {"3.33", "3.33", "3.34"}, "10.00", "40.00"},
      {{{"outrasDespesas", "3,00"}, {"desconto", 1}, {"itens", {item(20), item(10)}}}, {"2.00", "1.00"}, "3.00", "32.00"},
      {{{"outrasDespesas", -5}, {"itens", three}}, {"", "", ""}, "0.00", "30.00"},
      {{{"outrasDespesas", 2}, {"itens", {item(0), item(0)}}}, {"2.00", ""}, "2.00", "2.00"},
      // Shares rounded up reach the fee before the last item: held to what is left.
      {{{"outrasDespesas", 10.89}, {"itens", {item(41.09), item(30.77), item(12.25), item(24.77), item(0.02)}}},
       {"4.11", "3.08", "1.23", "2.47", ""}, "10.89", "119.79"},
      // A bill's discount past its goods: what the items cannot carry comes off the fees.
      {{{"outrasDespesas", 8}, {"desconto", 25}, {"itens", {item(20)}}}, {"3.00"}, "3.00", "3.00"},
  };
  for (const auto& o : others) {
    auto r = build_nfe_xml(company("REGIME_REGULAR"), o.payload, "65", 1, 1, {}, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(voutros(r->xml), o.voutro) << o.payload.dump();
    EXPECT_EQ(value(r->xml, "ICMSTot/vOutro"), o.total) << o.payload.dump();
    EXPECT_EQ(value(r->xml, "ICMSTot/vNF"), o.vnf) << o.payload.dump();
    auto signed_doc = sign_xml(r->xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, FiscalCertificate{leaf_a1()});
    ASSERT_TRUE(signed_doc);
    EXPECT_EQ(schema_errors(signed_doc->xml), "") << o.payload.dump();
  }

  // Per-item amounts: doubles as the Part has them, whole-cent prices in cents.
  struct Amount {
    // 0.105 * 100 gives 10.5 as a double and rounds to 0.11, while 1.005 * 100 gives
    // 100.49999999999999 and rounds to 1.00. For 19.99 the count goes through 1999 cents: 1999 *
    // 0.5 = 999.5 becomes 10.00, where 9.995 as a double would fall to 9.99. A quantity of 0 is
    // written as 0.0001, and a negative price as 0.
    json price;
    json qty;
    std::string qcom, vuncom, vprod;
  } amounts[] = {
      {0.105, 1, "1.0000", "0.1050", "0.11"}, {1.005, 1, "1.0000", "1.0050", "1.00"},
      {19.99, 0.5, "0.5000", "19.9900", "10.00"}, {10, 0, "0.0001", "10.0000", "0.00"},
      {nullptr, 2, "2.0000", "0.0000", "0.00"}, {-5, 1, "1.0000", "0.0000", "0.00"},
  };
  for (const auto& a : amounts) {
    json it = {{"quantidade", a.qty}};
    // A null price stands for a missing field, so the key is left out and not sent as null.
    if (!a.price.is_null()) it["valorUnitario"] = a.price;
    auto r = build_nfe_xml(company(), {{"itens", {it}}}, "65", 1, 1, {}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(between(r->xml, "<qCom>", "</qCom>"), a.qcom);
    EXPECT_EQ(between(r->xml, "<vUnCom>", "</vUnCom>"), a.vuncom);
    EXPECT_EQ(between(r->xml, "<vProd>", "</vProd>"), a.vprod) << a.price.dump();
  }

  // The totals are the sums over the items, and vNF its formula.
  const json payload = {
      {"destinatario", {{"documento", "11222333000181"}, {"uf", "RJ"}}},
      {"itens",
       {item(33.33, 3, {{"cstIcms", "00"}, {"aliquotaIcms", 17.5}, {"aliquotaIpi", 5}, {"aliquotaPis", 0.65},
                        {"aliquotaCofins", 3}, {"frete", 1.25}, {"aliquotaUfDest", 18}}),
        item(7.77, 1.5, {{"cstIcms", "00"}, {"aliquotaIpi", 150}, {"aliquotaPis", 150}}),
        item(12, 1, {{"cstIcms", "41"}, {"aliquotaCofins", 7.6}})}},
      {"desconto", 9.99}};
  // A client in RJ and model 55 make the writer produce IPI and ICMSUFDest along with ICMS, PIS
  // and COFINS. The lines mix taxed and untaxed situations, so a total that counted the wrong
  // items would show.
  auto r = build_nfe_xml(company("LUCRO_REAL"), payload, "55", 1, 1, {}, false);
  ASSERT_TRUE(r) << r.error();
  // Reads numbers through xmllint and not from the writer's result. std::stod throws on an empty
  // text, so a failed expression stops the test loudly.
  auto num = [&](const std::string& expr) { return std::stod(xpath(r->xml, expr)); };
  // The item values in the document are already rounded to cents, and the totals must be sums of
  // those rounded values. The tolerance covers the noise of adding doubles and is far too small to
  // hide a missing cent.
  for (std::string f : {"vProd", "vDesc", "vFrete"})
    EXPECT_NEAR(num("sum(" + el("det/prod/" + f) + ")"), num("number(" + el("ICMSTot/" + f) + ")"), 1e-9) << f;
  // The group name keeps other taxes' vBC elements out of the sum, since PIS, COFINS and IPI have
  // a base with the same name.
  EXPECT_NEAR(num("sum(" + el("ICMS00/vBC") + ")"), num("number(" + el("ICMSTot/vBC") + ")"), 1e-9);
  EXPECT_NEAR(num("sum(" + el("ICMS00/vICMS") + ")"), num("number(" + el("ICMSTot/vICMS") + ")"), 1e-9);
  EXPECT_NEAR(num("sum(" + el("IPITrib/vIPI") + ")"), num("number(" + el("ICMSTot/vIPI") + ")"), 1e-9);
  EXPECT_NEAR(num("sum(" + el("PISAliq/vPIS") + ")"), num("number(" + el("ICMSTot/vPIS") + ")"), 1e-9);
  EXPECT_NEAR(num("sum(" + el("COFINSAliq/vCOFINS") + ")"), num("number(" + el("ICMSTot/vCOFINS") + ")"), 1e-9);
  EXPECT_NEAR(num("sum(" + el("ICMSUFDest/vICMSUFDest") + ")"), num("number(" + el("ICMSTot/vICMSUFDest") + ")"), 1e-9);
  // The note's value is goods less discount plus freight plus IPI. ICMS, PIS and COFINS are not
  // added, and the payload has no other charges, so vOutro does not appear in the formula.
  const double vnf = num("number(" + el("ICMSTot/vProd") + ")") - num("number(" + el("ICMSTot/vDesc") + ")") +
                     num("number(" + el("ICMSTot/vFrete") + ")") + num("number(" + el("ICMSTot/vIPI") + ")");
  EXPECT_NEAR(num("number(" + el("ICMSTot/vNF") + ")"), vnf, 1e-9);
  EXPECT_NE(r->xml.find("<pPIS>100.0000</pPIS>"), std::string::npos) << "alíquota limitada a 100";
  EXPECT_NE(r->xml.find("<pICMS>18.0000</pICMS>"), std::string::npos) << "18 quando não informada";
  auto s = sign_xml(r->xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, FiscalCertificate{leaf_a1()});
  ASSERT_TRUE(s);
  EXPECT_EQ(schema_errors(s->xml), "");
}

TEST(NfeXmlWriter, SaleOnAccountDeclaresTheGoodsValueAndNoChange) {
  // The goods are worth 100 throughout. 20 + 50 + 40 exceeds them by 10, which comes off the
  // A_PRAZO row and leaves 30. Two keys of the same kind, 40 and 60, join into one row of 100.
  // Without an A_PRAZO row, 5 + 60 + 50 = 115 is 15 too much: change cannot exceed the cash, so 5
  // is change and 10 comes off the PIX, and 5 + 60 + 40 - 5 = 100. Rows are expected in order of
  // their tPag code.
  struct Case {
    json pagamentos;
    std::string pag;
  } cases[] = {
      // A plan's surcharge stays with the sale's A_PRAZO payment.
      {{{"aPrazo", 105.5}, {"total", 100}}, "<pag><detPag><tPag>05</tPag><vPag>100.00</vPag></detPag></pag>"},
      {{{"creditoCliente", 40}, {"crediario", 60}}, "<pag><detPag><tPag>05</tPag><vPag>100.00</vPag></detPag></pag>"},
      // Beside other payments the surcharge still comes off the A_PRAZO row
      // (the cash is already net of the change), and is no change.
      {{{"dinheiro", 20}, {"credito", 50}, {"aPrazo", 40}},
       "<pag><detPag><tPag>01</tPag><vPag>20.00</vPag></detPag><detPag><tPag>03</tPag><vPag>50.00</vPag><card>"
       "<tpIntegra>2</tpIntegra></card></detPag><detPag><tPag>05</tPag><vPag>30.00</vPag></detPag></pag>"},
      {{{"dinheiro", 50}, {"aPrazo", 55}},
       "<pag><detPag><tPag>01</tPag><vPag>50.00</vPag></detPag><detPag><tPag>05</tPag><vPag>50.00</vPag></detPag></pag>"},
      {{{"pix", 50}, {"aPrazo", 55}},
       "<pag><detPag><tPag>05</tPag><vPag>50.00</vPag></detPag><detPag><tPag>17</tPag><vPag>50.00</vPag><card>"
       "<tpIntegra>2</tpIntegra></card></detPag></pag>"},
      // With no A_PRAZO row: change only out of the cash, the rest of the
      // excess off the last payments.
      {{{"dinheiro", 5}, {"debito", 60}, {"pix", 50}},
       "<pag><detPag><tPag>01</tPag><vPag>5.00</vPag></detPag><detPag><tPag>04</tPag><vPag>60.00</vPag><card>"
       "<tpIntegra>2</tpIntegra></card></detPag><detPag><tPag>17</tPag><vPag>40.00</vPag><card><tpIntegra>2</tpIntegra>"
       "</card></detPag><vTroco>5.00</vTroco></pag>"},
  };
  for (const auto& c : cases) {
    Built b = build_and_sign(company(), {{"itens", {item(100)}}, {"pagamentos", c.pagamentos}}, "65");
    EXPECT_EQ("<pag>" + between(b.signed_xml, "<pag>", "</pag>") + "</pag>", c.pag) << c.pagamentos.dump();
    EXPECT_EQ(schema_errors(b.signed_xml), "");
  }
}

// Requests arrive parsed from text, where 0 and above are unsigned numbers and
// an amount may come as a text.
TEST(NfeXmlWriter, ParsedRequestFieldsKeepTheirValues) {
  // The codes are spliced into the JSON text so that the parser makes unsigned numbers of them; a
  // literal 0 in C++ would give a signed one and miss that path.
  for (const char* mod : {"0", "1", "2", "4", "9", "7", "12"}) {
    json payload = json::parse(std::string(R"({"transporte": {"modFrete": )") + mod + R"(, "nome": "Transportes X"}})");
    payload["itens"] = {item(100)};
    auto r = build_nfe_xml(company(), payload, "55", 1, 1, {}, false);
    ASSERT_TRUE(r) << mod;
    // 7 and 12 are no freight codes and fall back to 9. The others must be kept, above all 0,
    // which is easily mistaken for a missing value.
    const std::string want = std::string(mod) == "7" || std::string(mod) == "12" ? "9" : mod;
    EXPECT_NE(r->xml.find("<transp><modFrete>" + want + "</modFrete><transporta>"), std::string::npos)
        << mod << "\n" << between(r->xml, "<transp>", "</transp>");
  }
  // The C number parsers accept these words as real values. They must not count as an amount, so
  // the expected result is one cash row for the sale's total.
  for (const char* text : {"inf", "-inf", "nan", "infinity"}) {
    Built b = build_and_sign(company(), {{"itens", {item(100)}}, {"pagamentos", {{"dinheiro", text}}}}, "65");
    EXPECT_EQ("<pag>" + between(b.signed_xml, "<pag>", "</pag>") + "</pag>",
              "<pag><detPag><tPag>01</tPag><vPag>100.00</vPag></detPag></pag>")
        << text;
    EXPECT_EQ(schema_errors(b.signed_xml), "");
  }
}

TEST(NfeXmlWriter, ItemFieldsFollowTheirRules) {
  // The first barcode ends in 8 where 7 is right. The second has a correct check digit but starts
  // with 2, a range for codes a shop makes up itself, and is refused too. An ncm of six digits
  // becomes eight zeros, an origin of 12 is held to 8, and CFOP 6102 turns into 5102 because the
  // sale stays in the state.
  struct Case {
    json item;
    std::vector<std::string> contains;
    std::vector<std::string> absent = {};
  } cases[] = {
      {{{"gtinEan", "7891000315508"}}, {"<cEAN>SEM GTIN</cEAN>"}},
      {{{"gtinEan", "2000000000015"}}, {"<cEAN>SEM GTIN</cEAN>"}},
      {{{"gtinEan", ""}, {"codigoBarras", "789.1000.31550-7"}}, {"<cEAN>7891000315507</cEAN>", "<cEANTrib>7891000315507</cEANTrib>"}},
      {{{"gtinEan", ""}, {"codigoBarras", "7891234567895"}}, {"<cEAN>7891234567895</cEAN>", "<cEANTrib>7891234567895</cEANTrib>"}},
      {{{"gtinEan", ""}, {"codigoBarras", "ABC123"}}, {"<cEAN>SEM GTIN</cEAN>", "<cEANTrib>SEM GTIN</cEANTrib>"}},
      {{{"cest", "0000000"}, {"ncm", "09.01.21"}}, {"<NCM>00000000</NCM>"}, {"<CEST>"}},
      {{{"cest", "03.002.00"}, {"ncm", "2202.10.00"}}, {"<NCM>22021000</NCM><CEST>0300200</CEST>"}},
      {{{"cfop", "6102"}}, {"<CFOP>5102</CFOP>"}},
      {{{"unidade", "kg"}}, {"<uCom>kg</uCom>", "<uTrib>kg</uTrib>"}},
      {{{"unidade", "CX"}, {"unidadeTributavel", "UN"}}, {"<uCom>CX</uCom>", "<uTrib>UN</uTrib>"}},
      {{{"origem", 12}}, {"<orig>8</orig>"}},
      {{{"nome", "Sabonete"}}, {"<xProd>Sabonete</xProd>", "<cProd>2</cProd>"}},
  };
  for (const auto& c : cases) {
    // The case is the second item, so that the first one's special description in homologation
    // could not hide it. Its position also shows where an item without a code gets its cProd of 2.
    auto r = build_nfe_xml(company("SIMPLES_NACIONAL", "1"), {{"itens", {item(1), c.item}}}, "65", 1, 1, {}, false);
    ASSERT_TRUE(r);
    const std::string det = between(r->xml, "<det nItem=\"2\">", "</det>");
    for (const auto& s : c.contains) EXPECT_NE(det.find(s), std::string::npos) << s << "\n" << det;
    for (const auto& s : c.absent) EXPECT_EQ(det.find(s), std::string::npos) << s;
  }
  // Homologation replaces only the first description; an NFC-e writes no IPI nor ICMSUFDest.
  auto r = build_nfe_xml(company("REGIME_REGULAR"),
                         {{"cliente", {{"documento", "11222333000181"}, {"uf", "RJ"}}},
                          {"itens", {item(1, 1, {{"aliquotaIpi", 10}, {"aliquotaUfDest", 18}}), item(2)}}},
                         "65", 1, 1, {}, false);
  ASSERT_TRUE(r);
  EXPECT_NE(r->xml.find("<xProd>NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL</xProd>"),
            std::string::npos);
  EXPECT_NE(r->xml.find("<xProd>Café torrado 500g</xProd>"), std::string::npos);
  EXPECT_EQ(r->xml.find("<IPI>"), std::string::npos);
  EXPECT_EQ(r->xml.find("<ICMSUFDest>"), std::string::npos);
  // The client is in RJ and still the NFC-e is an internal operation, which fits the missing
  // interstate group.
  EXPECT_NE(r->xml.find("<idDest>1</idDest>"), std::string::npos);
}

// ---------------------------------------------------------------- access key

TEST(NfeAccessKey, CheckDigitLayoutAndPublishedKeys) {
  // From the right the digits are multiplied by 2 to 9 in turn and the sum is taken modulo 11; the
  // digit is 11 less the remainder, or 0 when the remainder is 0 or 1. A single 1 gives 2 and so
  // 9, a 5 gives 10 and so 1, a 6 gives 12, remainder 1, and so 0.
  EXPECT_EQ(nfe_check_digit(std::string(42, '0') + "1"), 9);
  EXPECT_EQ(nfe_check_digit(std::string(42, '0') + "5"), 1);
  EXPECT_EQ(nfe_check_digit(std::string(42, '0') + "6"), 0);

  const std::string plain = nfe_access_key(35, "2612", "12345678000195", "65", 1, 123, 1, 12345678);
  EXPECT_EQ(plain, nfe_access_key(35, "2612", "12.345.678/0001-95", "65", 1, 123, 1, 12345678));
  EXPECT_EQ(plain.substr(0, 43), "3526121234567800019565001000000123112345678");
  // Each value here misses its width. 135 keeps 35, the CNPJ of 12 digits gets two zeros in front,
  // 1001 becomes 001, the number loses its leading 1, 19 becomes 9 and 112345678 becomes 12345678.
  // A value passed through unreduced would shift the digits after it.
  EXPECT_EQ(nfe_access_key(135, "2612", "345678000195", "55", 1001, 1'000'000'123, 19, 112345678).substr(0, 43),
            "3526120034567800019555001000000123912345678");

  // Keys of published NF-e documents: their own check digits.
  for (std::string key : {"33260800074569004784550100020957561914829153", "31260836547966000271550030000464521319720980",
                          "31201010588201000105550010038421171838422178", "35161258716523000119550000000439901870176068"}) {
    EXPECT_EQ(nfe_check_digit(key.substr(0, 43)), key[43] - '0') << key;
    // Takes the key apart and builds it again. std::stoul drops leading zeros, so the match also
    // proves that series, number and code are padded back to their widths.
    EXPECT_EQ(nfe_access_key(static_cast<uint32_t>(std::stoul(key.substr(0, 2))), key.substr(2, 4), key.substr(6, 14),
                             key.substr(20, 2), std::stoul(key.substr(22, 3)), std::stoul(key.substr(25, 9)),
                             std::stoul(key.substr(34, 1)), std::stoul(key.substr(35, 8))),
              key);
  }

  // An independent script computes the digit of many keys.
  std::vector<std::string> keys;
  // Plain arithmetic spreads the fields widely without a random source, so a failure can be
  // repeated. State numbers run from 11 to 53 and need not exist, as just the digit is checked.
  // Series and code outgrow their widths for the larger i, which brings the reduction in as well.
  for (uint32_t i = 0; i < 200; ++i)
    keys.push_back(nfe_access_key(11 + i % 43, "2612", std::to_string(10'000'000'000'000ULL + i * 7'919'113ULL),
                                  i % 2 ? "55" : "65", i * 37, i * 1'234'567u, i % 10, i * 4'567'891u));
  // All keys go to the script in one call, and it must answer in the same order.
  std::vector<std::string> args = {(fs::path(QV_TESTS_DIR) / "fiscal/nfe_key_check_digit.py").string()};
  args.insert(args.end(), keys.begin(), keys.end());
  auto out = tool("python3", args);
  ASSERT_TRUE(out);
  std::string expected;
  // One line per key is expected: its first 43 digits, a blank and the digit the writer chose.
  for (const auto& k : keys) expected += k.substr(0, 43) + " " + k.substr(43) + "\n";
  EXPECT_EQ(*out, expected);
}

// ---------------------------------------------------------------- QR code

TEST(NfceQrCode, OnlineAndOfflineTextsMatchSha1sum) {
  const std::string key = "35261212345678000195650010000001231123456780";
  // Hashes the text through standard input. sha1sum prints 40 small hexadecimal digits and then
  // the file name, so the first 40 are kept and raised to capitals as the QR code has them. No
  // newline may be added to the text, since it would change the hash.
  auto sha1 = [](const std::string& text) {
    auto out = tool("sha1sum", {}, text);
    std::string h = out ? out->substr(0, 40) : "";
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
  const auto sp_hom = sefaz_service_url("SP", "65", "HOMOLOGACAO");
  // The blanks around the CSC must be trimmed before hashing; the expected hash uses it without
  // them. Day and total are passed but have no place in the online text.
  const std::string online = build_nfce_qrcode("SP", "HOMOLOGACAO", key, "000001", " " + kCsc + " ", false, 5, 12.5, "");
  // The fields are the key, the QR version 2, the environment 2 and the token id without its
  // leading zeros.
  const std::string online_params = key + "|2|2|1";
  // The CSC is appended to the parameters with no separator and goes into the hash alone, never
  // into the address.
  EXPECT_EQ(online, std::string(sp_hom.qrcodeUrl) + "?p=" + online_params + "|" + sha1(online_params + kCsc));

  const std::string digest = "Z2V0IGEgZGlnZXN0IG9mIDI4IGI=";  // 28 characters, as a SHA-1 DigestValue
  // The digest is not decoded from base64: the character codes of its text are written in
  // hexadecimal, so "Z" becomes 5a and 28 characters become 56.
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  const std::string offline = build_nfce_qrcode("SP", "PRODUCAO", key, "123", kCsc, true, 0, 12.5, digest);
  // Offline adds day, total and digest between the environment and the token id. Day 0 is raised
  // to 01 and the total has two decimals.
  const std::string offline_params = key + "|2|1|01|12.50|" + hex + "|123";
  const auto sp_prod = sefaz_service_url("SP", "65", "PRODUCAO");
  EXPECT_EQ(offline, std::string(sp_prod.qrcodeUrl) + "?p=" + offline_params + "|" + sha1(offline_params + kCsc));
  EXPECT_EQ(hex.size(), 56u);

  auto params = [](const std::string& qr) { return qr.substr(qr.find("?p=") + 3); };
  // Fields count from 0. In the online text 3 is the token id; in the offline text 3 is the day
  // and 5 the digest. When fields run out, npos + 1 wraps to 0 and the last field is returned
  // again, so a wrong index does not fail by itself.
  auto field = [&](const std::string& qr, int n) {
    std::string p = params(qr);
    for (int i = 0; i < n; ++i) p = p.substr(p.find('|') + 1);
    return p.substr(0, p.find('|'));
  };
  // Other characters are dropped from the id, so "ID-0042" gives 42. 4294967295 is the largest
  // value of 32 bits and is kept; one more falls back to 1, as does an id without digits.
  struct Token {
    std::string id, token;
  } tokens[] = {{"000001", "1"}, {"0000", "0"}, {"ID-0042", "42"}, {"", "1"}, {"abc", "1"}, {"4294967295", "4294967295"},
                {"4294967296", "1"}, {"99999999999999999999", "1"}};
  for (const auto& t : tokens) EXPECT_EQ(field(build_nfce_qrcode("SP", "2", key, t.id, kCsc, false, 1, 1, ""), 3), t.token) << t.id;
  EXPECT_EQ(field(build_nfce_qrcode("SP", "2", key, "1", kCsc, true, 31, 1, "abc"), 3), "31");
  // Days past 31 are held to 31, the counterpart of day 0 being raised to 1.
  EXPECT_EQ(field(build_nfce_qrcode("SP", "2", key, "1", kCsc, true, 45, 1, "abc"), 3), "31");
  EXPECT_EQ(field(build_nfce_qrcode("SP", "2", key, "1", kCsc, true, 1, 1, "abc"), 5), "616263");
  // The CSC is the one difference between these two calls, so this shows that it takes part in the
  // hash.
  EXPECT_NE(build_nfce_qrcode("SP", "2", key, "1", kCsc, false, 1, 1, ""), build_nfce_qrcode("SP", "2", key, "1", "outro", false, 1, 1, ""));
  const std::string hash = online.substr(online.rfind('|') + 1);
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9A-F]{40}")));
}

TEST(NfceQrCode, SupplementAfterSigningCarriesTheDigestAndKeepsTheRest) {
  auto r = build_nfe_xml(company(), {{"itens", {item(12.5)}}}, "65", 1, 9, {}, true);
  ASSERT_TRUE(r) << r->xml;
  EXPECT_NE(schema_errors(r->xml), "") << "o QR offline ainda sem o digest não passa no schema";
  auto s = sign_xml(r->xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, FiscalCertificate{leaf_a1()});
  ASSERT_TRUE(s) << s.error();
  // These are the values the emission has at hand after signing. The writer returned key, day and
  // total, so the QR code must agree with the signed content and not with a later clock.
  auto supl = append_nfce_supl(s->xml, "SP", "HOMOLOGACAO", r->chave, "000001", kCsc, r->dia_emissao, r->vnf,
                               s->digest_value);
  std::string hex;
  for (unsigned char c : s->digest_value) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex.size(), 56u);
  // Checks three neighbouring fields at once: the total 12.5 with two decimals, the digest in
  // hexadecimal and the token id 1.
  EXPECT_NE(supl.qrcode.find("|12.50|" + hex + "|1|"), std::string::npos) << supl.qrcode;
  // 13 is the length of the closing tag, so b points just behind the element and the slices below
  // meet without gap or overlap.
  const auto a = s->xml.find("<infNFeSupl>"), b = s->xml.find("</infNFeSupl>") + 13;
  const auto a2 = supl.xml.find("<infNFeSupl>"), b2 = supl.xml.find("</infNFeSupl>") + 13;
  // The text before and after the supplement must be the same byte for byte. A changed byte inside
  // infNFe would break the signature, and even re-indenting the document would count as such a
  // change.
  EXPECT_EQ(supl.xml.substr(0, a2), s->xml.substr(0, a));
  EXPECT_EQ(supl.xml.substr(b2), s->xml.substr(b));
  EXPECT_EQ(supl.xml.substr(a2, b2 - a2), "<infNFeSupl><qrCode><![CDATA[" + supl.qrcode + "]]></qrCode><urlChave>" +
                                              std::string(sefaz_service_url("SP", "65", "2").consultaUrl) +
                                              "</urlChave></infNFeSupl>");
  EXPECT_EQ(schema_errors(supl.xml), "");
  // The supplement stands outside the signed infNFe, so replacing it after signing must leave the
  // signature valid.
  EXPECT_TRUE(signature_verifies(supl.xml));
  // Without the element the text is left as it is.
  EXPECT_EQ(append_nfce_supl("<NFe/>", "SP", "2", r->chave, "1", kCsc, 1, 1, "x").xml, "<NFe/>");
}

TEST(NfceQrCode, TheDrawnCodeDecodesToTheText) {
  // The longest QR address of the state table, and a seven-digit total.
  std::string uf_long = "SP";
  bool prod_long = false;
  size_t longest = 0;
  // Tries both environments of each state and keeps the longest address, so the code drawn below
  // carries the most data this table can lead to. If an address in the table changes, the choice
  // follows by itself.
  for (std::string uf : {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO", "MA", "MG", "MS", "MT", "PA",
                         "PB", "PE", "PI", "PR", "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"})
    for (bool prod : {false, true})
      if (auto n = nfce_qrcode_urls(uf, prod).qrcodeUrl.size(); n > longest) {
        longest = n;
        uf_long = uf;
        prod_long = prod;
      }
  const std::string amb = prod_long ? "PRODUCAO" : "HOMOLOGACAO";
  const std::string key = "35261212345678000195650010000001239123456785";
  const std::string digest = "AbCdEfGhIjKlMnOpQrStUvWxYz0=";
  // The offline text is the longer one, as it adds day, total and digest; the online text is
  // decoded as well.
  for (bool offline : {false, true}) {
    const std::string text = build_nfce_qrcode(uf_long, amb, key, "000123", kCsc, offline, 19, 1234567.89, digest);
    auto svg = sales::render_qr_svg(text, 4);
    ASSERT_TRUE(svg) << svg.error() << " " << text.size();
    // The folder is kept in a variable because the three steps below must find each other's files.
    const fs::path dir = scratch_dir();
    write_file(dir / "qr.svg", from_text(*svg));
    // zbarimg reads pixel images, so the SVG is rendered to PNG first. This also proves that the
    // drawing is valid SVG for a renderer other than the application's own.
    tool("rsvg-convert", {"-o", (dir / "qr.png").string(), (dir / "qr.svg").string()});
    auto out = tool("zbarimg", {"--raw", "-q", (dir / "qr.png").string()});
    ASSERT_TRUE(out);
    // --raw leaves out the symbology name in front of the text, and zbarimg ends each decoded code
    // with a newline, hence the one added here. Comparing the whole output also shows that exactly
    // one code was found.
    EXPECT_EQ(*out, text + "\n") << uf_long;
  }
}

}  // namespace
}  // namespace qv::fiscal

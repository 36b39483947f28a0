// The NFS-e emission through "fiscal-emit-nfse" and "fiscal-nfse-by-os", and
// the two A4 pages of "fiscal-get-danfe" (the DANFE of an NF-e and the
// DANFSe), on a real database, with a loopback mutual-TLS national NFS-e
// service that requires the A1 certificate of the test CA. The signed DPS
// the system stores is checked with xmlsec1 and against the national v1.01
// schema; the pages are printed by Chromium and read back with poppler.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/nfe/fiscal_danfe.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/nfse/fiscal_nfse_adn.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/fiscal_service_db_fixture.hpp"
#include "fiscal/tls_test_server.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Shared by nfse_xml, which writes it as the namespace of the made NFS-e, and by xmlsec_verify,
// which names the signed element with it. It has to equal the namespace of the emitted DPS, or
// xmlsec1 would not find the infDPS whose Id the signature refers to.
constexpr const char* kNs = "http://www.sped.fazenda.gov.br/nfse";

// Cuts an https URL down to its host, the part that certificate names and connection redirects are
// written with. A URL that split_https_url cannot split has no value to take here, so it is only
// meant for URLs known to be well formed.
std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

class SharedDatabase : public test_db::FiscalServiceDatabase {
 public:
  // The certificate names are handed over as a function, so the base class decides when
  // adn_base_url is asked. Both hosts, the homologation one (false) and the production one (true),
  // go into the list, because a TLS client checks the name it dialled and not the loopback
  // address.
  SharedDatabase()
      : FiscalServiceDatabase(8, {"fake-adn-emission", "adn-falso", 79, [] {
                                return "DNS:" + host_of(adn_base_url(false)) + ",DNS:" + host_of(adn_base_url(true));
                              }}) {}

  // Folder of the corrected schema copy. It is empty until prepared() has run, and xmllint builds
  // its schema path from it, so nothing may validate a DPS before the environment is set up.
  fs::path xsd;

 protected:
  // Builds the schema folder once for the whole run. The ASSERT below returns from this function
  // only, leaving the types file as copied.
  void prepared() override {
    // The national schema with its series pattern corrected: as published its
    // literal "^" and "$" refuse every real series ("00001").
    xsd = fake / "nfse-v1.01";
    // Existing folders and files are accepted and overwritten, so a directory kept from an earlier
    // run does not stop the preparation.
    fs::create_directories(xsd);
    // The whole folder is copied, not just the file to change: DPS_v1.01.xsd must find the
    // corrected types file beside it, and the fixtures in the source tree stay as published.
    for (const auto& e : fs::directory_iterator(fs::path(QV_TESTS_DIR) / "fixtures/fiscal/xsd/nfse_v1.01"))
      fs::copy_file(e.path(), xsd / e.path().filename(), fs::copy_options::overwrite_existing);
    std::string simple = test::read_file(xsd / "tiposSimples_v1.01.xsd");
    const std::string bad = "<xs:pattern value=\"^0{0,4}\\d{1,5}$\"/>";
    const auto at = simple.find(bad);
    // The search is for the exact text, so a change of the fixture's pattern stops here instead of
    // leaving the schema silently uncorrected.
    ASSERT_NE(at, std::string::npos);
    // Dropping the anchors loosens nothing, since an XSD pattern has to match the whole value
    // anyway. With "00001", 0{0,4} can take the four zeros and \d{1,5} the final 1; a sixth digit
    // such as "1234567" still fails when it is no leading zero.
    simple.replace(at, bad.size(), "<xs:pattern value=\"0{0,4}\\d{1,5}\"/>");
    std::ofstream(xsd / "tiposSimples_v1.01.xsd", std::ios::binary | std::ios::trunc) << simple;
  }
};

// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// and deletes the object, so nothing here may free it. The pointer itself is constant and is used
// by the helpers and by every test below.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The national service: one scripted reply per connection (the last repeats).
struct FakeAdn : test_db::FakeTaxService {
  // Answers for both hosts, so a test picks the environment through AMBIENTE alone and would still
  // be served if the emission chose the other one. Replies are consumed in order; a test expecting
  // two emissions has to script two, or the last reply is given again.
  explicit FakeAdn(std::vector<test::ScriptedReply> replies)
      : FakeTaxService(kEnv->fake, {host_of(adn_base_url(false)), host_of(adn_base_url(true))}, std::move(replies)) {}
};

// Content-Length is counted in bytes by body.size(), which matters because the bodies hold UTF-8
// accents: "ã" is one letter but two bytes. A count in letters would cut the JSON short. The
// reason phrase is a plain "X", since only the status number matters.
test::ScriptedReply reply(int status, const std::string& body) {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                      body.size(), body)};
}

// Passes the text through a file to avoid shell quoting of the XML. "-w0" keeps the base64 on one
// line, so it fits a JSON string unbroken. The file name is fixed, so two calls must not overlap;
// the tests build their replies before they start any thread.
std::string gzip_b64(const std::string& text) {
  const auto f = kEnv->fake / "nfse-out.xml";
  std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
  return test::sh("gzip -c '" + f.string() + "' | base64 -w0").out;
}

// Gives a 50-digit key: 31 fixed digits and n padded to 19. Small values of n differ only in the
// last digits, so key50(1) and key50(2) have the same first 44 characters. A lookup that returned
// the cut key could not tell them apart, which makes these keys a sharp check of the whole one.
std::string key50(int n) { return fmt::format("3550308222222220001910000000000{:019}", n); }

// What the national service gives back for an authorised DPS.
std::string nfse_xml(const std::string& key, int numero) {
  // The output depends on the two arguments alone, so a test can call this again and compare the
  // result with the stored XML. The amounts agree with service(): 1000.00 at 2.00 % gives the
  // ISSQN of 20.00. The number in nNFSe is the caller's choice and need not match the one the
  // system assigns.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFSe xmlns=\"{}\" versao=\"1.01\"><infNFSe Id=\"NFS{}\">"
      "<xLocEmi>São Paulo</xLocEmi><xLocPrestacao>São Paulo</xLocPrestacao><nNFSe>{}</nNFSe>"
      "<xTribNac>Reparação e manutenção</xTribNac><dhProc>2026-12-19T21:10:00-03:00</dhProc>"
      "<emit><CNPJ>22222222000191</CNPJ><xNome>Oficina Bom Reparo Ltda</xNome></emit>"
      "<toma><CPF>12345678909</CPF><xNome>Ana Souza</xNome><email>ana@example.com</email></toma>"
      "<valores><vBC>1000.00</vBC><pAliqAplic>2.00</pAliqAplic><vISSQN>20.00</vISSQN><vLiq>1000.00</vLiq></valores>"
      "</infNFSe></NFSe>",
      kNs, key, numero);
}

// The key appears twice, as chaveAcesso in the JSON and inside the compressed XML as the Id after
// "NFS". Both come from the same argument, so the reply never contradicts itself.
test::ScriptedReply authorised(const std::string& key, int numero) {
  return reply(201, json{{"chaveAcesso", key}, {"nfseXmlGZipB64", gzip_b64(nfse_xml(key, numero))}}.dump());
}

// The innermost braces make one error object and the pair around them an array of one, so "erros"
// is a list as the service sends it. Kept as dumped text because it serves both as the reply body
// and, parsed again, as the expected adnResponse.
const std::string kE0312 =
    json{{"erros", {{{"Codigo", "E0312"}, {"Descricao", "Código de tributação nacional inexistente"},
                     {"Complemento", "cTribNac 999999"}}}}}
        .dump();

// Undoes what the emission did to the DPS: skips the HTTP headers up to the blank line (4 is the
// length of "\r\n\r\n"), takes dpsXmlGZipB64 from the JSON, then decodes and decompresses it. A
// body without that field makes at() throw, which fails the test.
std::string sent_dps(const std::string& request) {
  const json body = json::parse(request.substr(request.find("\r\n\r\n") + 4));
  const auto f = kEnv->fake / "body.b64";
  std::ofstream(f, std::ios::binary | std::ios::trunc) << body.at("dpsXmlGZipB64").get<std::string>();
  return test::sh("base64 -d '" + f.string() + "' | gunzip").out;
}

// Validates against the corrected schema copy. "--nonet" keeps the check from fetching anything,
// and "2>&1" brings the validator's messages into the output, so a failing test can show them.
// Exit code 0 means the document is valid.
test::Shell xmllint(const std::string& xml) {
  const auto file = kEnv->fake / "dps.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --nonet --noout --schema '" + (kEnv->xsd / "DPS_v1.01.xsd").string() + "' '" +
                  file.string() + "' 2>&1");
}

// "--id-attr" tells xmlsec1 that Id on infDPS is an identifier; without a DTD it would not know,
// and the signature's "#..." reference could not be resolved. Trusting only the test CA means the
// check covers the signer's certificate chain as well as the digest.
test::Shell xmlsec_verify(const std::string& xml) {
  const auto file = kEnv->fake / "signed-dps.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh(std::string("xmlsec1 --verify --id-attr:Id '") + kNs + ":infDPS' --trusted-pem '" +
                  (kEnv->fake / "ca.pem").string() + "' '" + file.string() + "' 2>&1");
}

// The page printed as the web view prints it: its page size in points and its text.
struct Printed {
  // In points, as pdfinfo reports them. Both stay 0 when no page size is found, so the A4
  // comparison in the test fails rather than passing on a leftover value.
  double width = 0, height = 0;
  std::string text;
};
// Writes the HTML, prints it with Chromium, then reads size and text back with poppler. The name
// becomes a file name inside an unquoted shell command, so it must be a plain word without spaces.
// The HTML file stays in the folder, and the bar code check later takes its screenshot from it.
Printed print_pdf(const std::string& html, const std::string& name) {
  const fs::path dir = kEnv->fake / "pages";
  fs::create_directories(dir);
  std::ofstream(dir / (name + ".html"), std::ios::binary | std::ios::trunc) << html;
  const std::string chromium = "chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" +
                               (dir / "profile").string() + "' ";
  // Chromium's own chatter is thrown away and "&&" runs pdfinfo only after a successful print, so
  // the exit code covers both steps and the output is pdfinfo's alone. Chromium's header and
  // footer are turned off because their date and file path would mix with the page's text.
  auto pdf = test::sh("cd '" + dir.string() + "' && " + chromium + "--no-pdf-header-footer --print-to-pdf=" + name +
                      ".pdf " + name + ".html >/dev/null 2>&1 && pdfinfo " + name + ".pdf 2>&1");
  Printed out;
  EXPECT_EQ(pdf.code, 0) << pdf.out;
  std::smatch size;
  if (std::regex_search(pdf.out, size, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+))"))) {
    out.width = std::stod(size[1]);
    out.height = std::stod(size[2]);
  }
  // Exactly one page is required: the line break after the 1 keeps "10" or "12" from matching. A
  // layout that spills onto a second sheet fails here even if all its text is right.
  EXPECT_TRUE(std::regex_search(pdf.out, std::regex(R"(Pages:\s+1\n)"))) << pdf.out;
  auto text = test::sh("pdftotext -layout '" + (dir / (name + ".pdf")).string() + "' - 2>&1");
  EXPECT_EQ(text.code, 0) << text.out;
  // "-layout" pads columns with blanks and breaks lines by position. Folding each run of
  // whitespace into one blank lets the tests search for "R$ 20,00" without knowing where it was
  // placed.
  out.text = std::regex_replace(text.out, std::regex(R"(\s+)"), " ");
  return out;
}

// Compares bytes, so accents and HTML entities have to be written just as the page or the XML
// holds them.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Nfse : public test_db::ServiceTest {
 protected:
  Nfse() : ServiceTest(kEnv) {}
  void SetUp() override {
    // Without a database the test ends here as failed and its body is not run.
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    // All tests share one database. Emptying the table first is what lets them count documents or
    // select by NUMERO without meeting rows of an earlier test.
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    // NUMERO_NFSE is the number the next emission takes: with 7 here, the first invoice of each
    // test is number 7 and leaves 8 behind. HOMOLOGACAO sends the emission to the host of
    // adn_base_url(false).
    configure_company(
        "UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Oficina Bom Reparo Ltda', "
        "NOME_FANTASIA = 'Bom Reparo', INSCRICAO_MUNICIPAL = '12345', UF = 'SP', COD_MUNICIPIO_IBGE = '3550308', "
        "AMBIENTE = 'HOMOLOGACAO', SERIE_NFSE = 1, NUMERO_NFSE = 7 WHERE ID = 1");
    // Installed anew each time, because some tests remove the certificate and would leave the next
    // one unable to emit.
    install_certificate();
  }
  int64_t count_docs() { return one("SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS")["N"].get<int64_t>(); }
  // The counter as stored. Comparing it with count_docs() shows whether a failed emission spent a
  // number or left the numbering alone.
  int64_t next_number() { return one("SELECT NUMERO_NFSE AS N FROM EMPRESA_FISCAL WHERE ID = 1")["N"].get<int64_t>(); }
};

// A complete request that is accepted as it stands; the argument replaces or adds top-level fields
// only. Passing a tomador swaps the whole object instead of merging into it, and passing null
// stores a null. To leave a field out, a caller has to erase it from the result.
json service(json more = json::object()) {
  json p = {{"descricaoServico", "Troca de embreagem & revisão"},
            {"cTribNac", "140101"},
            {"valorServico", 1000},
            {"aliquotaIss", 2},
            {"issRetido", false},
            {"versaoLayout", "1.01"},
            {"tomador", {{"nome", "Ana Souza"}, {"documento", "123.456.789-09"}, {"email", "ana@example.com"}}}};
  for (auto& [k, v] : more.items()) p[k] = v;
  return p;
}

// Follows one authorised invoice through everything that depends on it: the reply, the row, the
// request sent, the page, the lookup by order and the refusal of a duplicate. The later steps rely
// on the row stored by the first emission.
TEST_F(Nfse, AuthorisedStoredPrintedAndFoundByItsOrder) {
  const std::string key = key50(1);
  FakeAdn fake({authorised(key, 7)});
  json r = ok("fiscal-emit-nfse", service({{"osId", 12}}));
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 600);
  EXPECT_EQ(r["status"], "AUTORIZADO");
  EXPECT_EQ(r["cStat"], "100");
  EXPECT_EQ(r["motivo"], "NFS-e Nacional autorizada pelo ADN.");
  EXPECT_EQ(r["message"], r["motivo"]);
  EXPECT_EQ(r["numero"], 7);
  EXPECT_EQ(r["serie"], 1);
  EXPECT_EQ(r["chaveAcesso"], key);
  EXPECT_EQ(r["tipoDoc"], "NFSE");
  EXPECT_EQ(r["modelo"], "NFSE");
  EXPECT_TRUE(r["rejeicao"].is_null());
  EXPECT_EQ(r["adnResponse"]["chaveAcesso"], key);
  EXPECT_EQ(next_number(), 8);

  const int64_t id = r["documentId"].get<int64_t>();
  json row = one("SELECT TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, PROTOCOLO, STATUS, AMBIENTE, MOTIVO_STATUS, "
                 "DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, ORIGEM_OS_ID, XML_ENVIO, XML_PROTOCOLO, CSTAT, "
                 "REJEICAO_CATEGORIA, DATA_EMISSAO, DATA_AUTORIZACAO FROM DOCUMENTOS_FISCAIS WHERE ID = " +
                 std::to_string(id));
  EXPECT_EQ(row["TIPO_DOC"], "NFSE");
  EXPECT_EQ(row["MODELO"], "NFSE");
  EXPECT_EQ(row["NUMERO"], 7);
  // The column holds the first 44 of the key's 50 digits, while PROTOCOLO keeps the whole key.
  // Code that needs the real key of an NFS-e has to read PROTOCOLO.
  EXPECT_EQ(row["CHAVE_ACESSO"], key.substr(0, 44));
  EXPECT_EQ(row["PROTOCOLO"], key);
  EXPECT_EQ(row["STATUS"], "AUTORIZADO");
  EXPECT_EQ(row["AMBIENTE"], "HOMOLOGACAO");
  EXPECT_EQ(row["CSTAT"], "100");
  EXPECT_EQ(row["REJEICAO_CATEGORIA"], "");
  EXPECT_EQ(row["DEST_CNPJ_CPF"], "123.456.789-09");
  EXPECT_EQ(row["DEST_NOME"], "Ana Souza");
  EXPECT_DOUBLE_EQ(row["VALOR_TOTAL"].get<double>(), 1000);
  EXPECT_EQ(row["ORIGEM_OS_ID"], 12);
  EXPECT_EQ(row["XML_PROTOCOLO"], nfse_xml(key, 7));
  EXPECT_FALSE(row["DATA_EMISSAO"].is_null());
  EXPECT_FALSE(row["DATA_AUTORIZACAO"].is_null());

  // The signed DPS as the national service received it, stored unchanged.
  const auto seen = fake.server->seen_after(1);
  ASSERT_EQ(seen.size(), 1u);
  const std::string dps = row["XML_ENVIO"].get<std::string>();
  // The stored text has to equal the sent one byte for byte. Any reformatting between signing and
  // storing could invalidate the signature, so the two checks below are made on the stored copy.
  EXPECT_EQ(sent_dps(seen[0].request), dps);
  // The series 1 of the company is written with five digits in the DPS, although the reply and the
  // lookup give it as the number 1.
  EXPECT_TRUE(has(dps, "<nDPS>7</nDPS>") && has(dps, "<serie>00001</serie>")) << dps.substr(0, 400);
  EXPECT_TRUE(has(dps, "SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\""));
  EXPECT_EQ(xmlsec_verify(dps).code, 0) << xmlsec_verify(dps).out;
  EXPECT_EQ(xmllint(dps).code, 0) << xmllint(dps).out;

  // The DANFSe of the reply, and the same page from the document list's request.
  const std::string html = r["danfeHtml"].get<std::string>();
  for (const std::string& part :
       {std::string("<title>DANFSe Nacional nº 7</title>"), std::string("<span class=\"n\">7</span>"),
        std::string("35503 08222 22222 00019 10000 00000 00000 00000 00000 00001"),
        std::string("https://www.producaorestrita.nfse.gov.br/ConsultaPublica/?tpc=1&amp;chave=" + key + "</div>"),
        std::string("SEM VALOR FISCAL — EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO (PRODUÇÃO RESTRITA)"),
        std::string("<strong>Oficina Bom Reparo Ltda</strong><div style=\"font-size:10px;color:#475569;\">Bom Reparo</div>"),
        std::string("<strong>Ana Souza</strong>"), std::string("<strong>123.456.789-09</strong>"),
        std::string("E-mail: ana@example.com"), std::string("Troca de embreagem &amp; revisão"),
        std::string("<strong>2,00% &bull; R$ 20,00</strong>"), std::string("19/12/2026 21:10:00"),
        std::string("background: #065f46;"), std::string("<strong>22.222.222/0001-91</strong> &bull; IM: <strong>12345</strong>")})
    EXPECT_TRUE(has(html, part)) << part;
  // The description contains "&", which has to be escaped once. Escaping an already escaped text
  // would give "&amp;amp;" and print the entity instead of the sign.
  EXPECT_FALSE(has(html, "&amp;amp;"));
  // Only the id is given here, so the page is built again from what was stored.
  json page = ok("fiscal-get-danfe", json{{"id", id}});
  EXPECT_EQ(page["modelo"], "NFSE");
  const std::string again = page["html"].get<std::string>();
  EXPECT_TRUE(has(again, "<span class=\"n\">7</span>") && has(again, "35503 08222")) << again.substr(0, 300);

  // The order's invoice: a bare number or an object; a text finds nothing.
  for (const json& p : {json(12), json{{"osId", 12}}}) {
    json f = ok("fiscal-nfse-by-os", p);
    EXPECT_EQ(f["found"], true) << p.dump();
    EXPECT_EQ(f["id"], id);
    EXPECT_EQ(f["numero"], 7);
    EXPECT_EQ(f["serie"], 1);
    EXPECT_EQ(f["chaveAcesso"], key) << "the whole key wins over its cut";
    EXPECT_EQ(f["protocolo"], key);
    EXPECT_EQ(f["status"], "AUTORIZADO");
    EXPECT_TRUE(std::regex_match(f["dataEmissao"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  }
  // None of these is an error for the caller. A text, a fraction, 0 and null are not taken as an
  // order, and 13 is a proper order without an invoice; the answer is the same plain "found":
  // false, with no other fields.
  for (const json& p : {json("12"), json{{"osId", "12"}}, json{{"osId", 12.5}}, json{{"osId", 0}}, json(nullptr),
                        json{{"osId", 13}}})
    EXPECT_EQ(ok("fiscal-nfse-by-os", p), json({{"found", false}})) << p.dump();

  // A second invoice for the order is refused before anything is sent.
  EXPECT_EQ(fails("fiscal-emit-nfse", service({{"osId", 12}})),
            "Já existe uma NFS-e autorizada (#7 — chave " + key + ") para a OS #12. Utilize a impressão do DANFSe.");
  // Still the single request of the first emission, so the refusal came before any contact with
  // the service; the row count and the counter confirm that nothing was begun.
  EXPECT_EQ(fake.server->seen_after(1).size(), 1u);
  EXPECT_EQ(count_docs(), 1);
  EXPECT_EQ(next_number(), 8);
  // Told first, before a numbering out of range or a missing certificate.
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFSE = 0 WHERE ID = 1");
  EXPECT_EQ(fails("fiscal-emit-nfse", service({{"osId", 12}})),
            "Já existe uma NFS-e autorizada (#7 — chave " + key + ") para a OS #12. Utilize a impressão do DANFSe.");
  // Puts back the value the counter had, so that the next refusal is tried with the certificate as
  // the only thing wrong.
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFSE = 8 WHERE ID = 1");
  ok("fiscal-remove-certificate");
  EXPECT_EQ(fails("fiscal-emit-nfse", service({{"osId", 12}})),
            "Já existe uma NFS-e autorizada (#7 — chave " + key + ") para a OS #12. Utilize a impressão do DANFSe.");
  install_certificate();
  EXPECT_EQ(count_docs(), 1);

  // Printed on A4: the number, the grouped key and the values.
  const Printed pdf = print_pdf(html, "danfse");
  // A4 is 210 x 297 mm, which is 595.28 x 841.89 points; the tolerance of 1 covers the rounding of
  // the printer.
  EXPECT_NEAR(pdf.width, 595, 1);
  EXPECT_NEAR(pdf.height, 842, 1);
  for (const std::string& part : {std::string("NFS-e Nº"), std::string("35503 08222 22222"), std::string("R$ 1.000,00"),
                                  std::string("R$ 20,00"), std::string("?tpc=1&chave=")})
    EXPECT_TRUE(has(pdf.text, part)) << part << "\n" << pdf.text;
}

// A rejection is an answer, not a failure: the call succeeds with "success" false, the row is kept
// and number 7 is used up. Only a request that got no answer, or whose row could not be stored,
// leaves the counter where it was.
TEST_F(Nfse, RejectionIsStoredWithItsDiagnosisAndSpendsTheNumber) {
  FakeAdn fake({reply(400, kE0312)});
  json r = ok("fiscal-emit-nfse", service({{"cTribNac", "999999"}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["status"], "REJEITADO");
  EXPECT_EQ(r["cStat"], "E0312");
  EXPECT_EQ(r["danfeHtml"], "");
  EXPECT_EQ(r["numero"], 7);
  EXPECT_EQ(r["adnResponse"], json::parse(kE0312));
  const std::string motivo = r["motivo"].get<std::string>();
  EXPECT_TRUE(has(motivo, "E0312") && has(motivo, "Código de tributação nacional inexistente")) << motivo;
  ASSERT_TRUE(r["rejeicao"].is_object());
  EXPECT_EQ(r["rejeicao"]["codigo"], "E0312");
  EXPECT_EQ(next_number(), 8);
  json row = one("SELECT STATUS, CSTAT, MOTIVO_STATUS, REJEICAO_CATEGORIA, XML_PROTOCOLO, ORIGEM_OS_ID, CHAVE_ACESSO, "
                 "PROTOCOLO FROM DOCUMENTOS_FISCAIS");
  EXPECT_EQ(row["STATUS"], "REJEITADO");
  EXPECT_EQ(row["CSTAT"], "E0312");
  EXPECT_EQ(row["MOTIVO_STATUS"], motivo);
  EXPECT_FALSE(row["REJEICAO_CATEGORIA"].get<std::string>().empty());
  EXPECT_EQ(r["rejeicao"]["categoria"], row["REJEICAO_CATEGORIA"]);
  // The service's JSON goes into the column that holds the NFS-e XML of an authorised invoice. It
  // is compared in the compact form of dump(), so what counts is the content and not the spacing
  // of the reply.
  EXPECT_EQ(row["XML_PROTOCOLO"], json::parse(kE0312).dump());
  EXPECT_EQ(row["ORIGEM_OS_ID"], 0) << "no order: the duplicate check is skipped";
  EXPECT_EQ(row["CHAVE_ACESSO"], "");

  // A rejected invoice does not block the order; the next one takes the next number.
  FakeAdn second({reply(400, kE0312), authorised(key50(2), 9)});
  // The first emission left the counter at 8. This rejection takes 8 and the authorised one takes
  // 9, which leaves 10. Only an authorised invoice counts as a duplicate for order 30.
  EXPECT_EQ(ok("fiscal-emit-nfse", service({{"osId", 30}}))["status"], "REJEITADO");
  json again = ok("fiscal-emit-nfse", service({{"osId", 30}}));
  EXPECT_EQ(again["status"], "AUTORIZADO");
  EXPECT_EQ(again["numero"], 9);
  EXPECT_EQ(next_number(), 10);
}

TEST_F(Nfse, RefusalsBeforeTheAnswerLeaveNothingBehind) {
  // A closed port: the transport's text, nothing stored, the number unchanged.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", (host_of(adn_base_url(false)) + ":443:127.0.0.1:9").c_str(), 1);
  const std::string closed = fails("fiscal-emit-nfse", service({{"osId", 40}}));
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  EXPECT_TRUE(closed.starts_with("Erro de comunicação mTLS com o ADN NFS-e Nacional (" + adn_base_url(false))) << closed;

  // A working service is put in place although no request should arrive: if one of the refusals
  // below were skipped, the emission would go through and show up in the request list, the row
  // count and the counter.
  FakeAdn fake({authorised(key50(3), 7)});
  EXPECT_EQ(fails("fiscal-emit-nfse", service({{"valorServico", 0}})),
            "Informe um valor de serviço maior que zero para emitir a NFS-e.");
  // One more than 2147483647, the largest 32-bit signed integer. The order is refused instead of
  // being wrapped or cut to another order's number.
  EXPECT_EQ(fails("fiscal-emit-nfse", service({{"osId", 2147483648LL}})),
            "OS #2147483648 fora do intervalo aceito pelos documentos fiscais.");
  exec("UPDATE EMPRESA_FISCAL SET CNPJ = '123' WHERE ID = 1");
  EXPECT_EQ(fails("fiscal-emit-nfse", service()), "CNPJ da empresa prestadora inválido para emissão de NFS-e Nacional.");
  // The valid CNPJ has to be back before the certificate is removed, otherwise the last refusal
  // could still be the one about the CNPJ. Its text is not fixed here; it only must not be empty.
  exec("UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91' WHERE ID = 1");
  ok("fiscal-remove-certificate");
  const std::string no_cert = fails("fiscal-emit-nfse", service());
  EXPECT_FALSE(no_cert.empty());
  // These three checks speak for all the refusals above together, including the closed port: no
  // row, number 7 still free, no request received.
  EXPECT_EQ(count_docs(), 0);
  EXPECT_EQ(next_number(), 7);
  EXPECT_EQ(fake.server->seen().size(), 0u);
}

// A database that refuses the row after the national service answered: the
// reply says what the national service holds; nothing is stored, the number stays.
TEST_F(Nfse, AStoreFailureAfterTheAnswerSaysSo) {
  const std::string key = key50(5);
  FakeAdn fake({authorised(key, 7), reply(400, kE0312)});
  // Makes the database itself refuse the insert, which lets the emission run its normal course up
  // to the moment of storing. The trigger acts on NFSE rows only.
  exec("CREATE EXCEPTION QV_TESTE_GRAVACAO 'gravação recusada pelo teste'");
  exec("CREATE TRIGGER QV_TESTE_RECUSA FOR DOCUMENTOS_FISCAIS BEFORE INSERT AS BEGIN "
       "IF (NEW.TIPO_DOC = 'NFSE') THEN EXCEPTION QV_TESTE_GRAVACAO; END");
  const std::string authorised_text = fails("fiscal-emit-nfse", service({{"osId", 70}}));
  // The same order may be sent again because the first, although authorised, left no row for the
  // duplicate check to find. This second request gets the scripted rejection.
  const std::string rejected_text = fails("fiscal-emit-nfse", service({{"osId", 70}}));
  // Trigger before exception, since Firebird does not drop an exception that a trigger still uses.
  // Both go before the first check, because the tests that follow use the same database and could
  // not store an NFS-e with the trigger in place.
  exec("DROP TRIGGER QV_TESTE_RECUSA");
  exec("DROP EXCEPTION QV_TESTE_GRAVACAO");
  EXPECT_TRUE(authorised_text.starts_with("NFS-e Nacional autorizada pelo ADN (chave " + key +
                                          "), mas não foi possível gravar o documento: "))
      << authorised_text;
  EXPECT_TRUE(has(authorised_text, "O banco de dados recusou a operação (código Firebird 335544517).")) << authorised_text;
  EXPECT_TRUE(rejected_text.starts_with("NFS-e Nacional rejeitada pelo ADN [E0312], mas não foi possível gravar o "
                                        "documento: "))
      << rejected_text;
  EXPECT_EQ(fake.server->seen_after(2).size(), 2u) << "each sent once, never again after the failure";
  EXPECT_EQ(count_docs(), 0);
  // The counter moves together with the row: when the insert fails, number 7 is not spent, even
  // though the service has already answered.
  EXPECT_EQ(next_number(), 7);
}

TEST_F(Nfse, TakerCutsAndDefaults) {
  FakeAdn fake({authorised(key50(4), 7)});
  // An empty environment is treated as homologation, and the row is stored with the full word
  // instead of the blank.
  exec("UPDATE EMPRESA_FISCAL SET AMBIENTE = '' WHERE ID = 1");
  // A present `tomador` wins even when it is null; the order 0 counts as none.
  ok("fiscal-emit-nfse", service({{"tomador", nullptr}, {"cliente", {{"nome", "Bia"}, {"documento", "1"}}}, {"osId", 0}}));
  json a = one("SELECT DEST_NOME, DEST_CNPJ_CPF, ORIGEM_OS_ID, AMBIENTE FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 7");
  EXPECT_EQ(a["DEST_NOME"], "");
  EXPECT_EQ(a["DEST_CNPJ_CPF"], "");
  EXPECT_EQ(a["ORIGEM_OS_ID"], 0);
  EXPECT_EQ(a["AMBIENTE"], "HOMOLOGACAO");
  // Without `tomador` the `cliente`; a name of 200 characters keeps 150.
  const std::string name = "Á" + std::string(199, 'b');
  // Two more rules in one request: the blanks around the document are trimmed before it is stored,
  // and an order of 1.5 counts as none, giving 0 in the row.
  json p = service({{"cliente", {{"nome", name}, {"documento", " 11.222.333/0001-81 "}}}, {"osId", 1.5}});
  // service() always brings a tomador, and its presence alone would hide the cliente, so it has to
  // be erased and not just set to null.
  p.erase("tomador");
  ok("fiscal-emit-nfse", p);
  json b = one("SELECT DEST_NOME, DEST_CNPJ_CPF, ORIGEM_OS_ID FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 8");
  EXPECT_EQ(b["DEST_NOME"], "Á" + std::string(149, 'b'));
  EXPECT_EQ(b["DEST_CNPJ_CPF"], "11.222.333/0001-81");
  EXPECT_EQ(b["ORIGEM_OS_ID"], 0);
  EXPECT_EQ(next_number(), 9);
}

// A taker's number that fails its digits would leave the taker out of the
// DPS while the row keeps it: refused before anything is sent, in words.
TEST_F(Nfse, TakerDocumentIsCheckedByItsDigits) {
  FakeAdn fake({authorised(key50(6), 7)});
  // For 123.456.789 the right check digits are 09, so 00 is refused as a CPF. The last entry
  // begins with a valid CPF but has 19 digits in all: it must not be cut to the first 11 and
  // accepted, and as neither 11 nor 14 digits it gets the text about the length.
  const std::pair<std::string, std::string> cases[] = {
      {"123.456.789-00", "CPF do tomador inválido: confira os dígitos."},
      {"11.222.333/0001-00", "CNPJ do tomador inválido: confira os dígitos."},
      {"123.456.789-0912345678", "CPF/CNPJ do tomador inválido: informe os 11 dígitos do CPF ou os 14 do CNPJ."},
  };
  for (const auto& [doc, text] : cases)
    EXPECT_EQ(fails("fiscal-emit-nfse", service({{"tomador", {{"nome", "Ana"}, {"documento", doc}}}})), text) << doc;
  EXPECT_EQ(count_docs(), 0);
  EXPECT_EQ(next_number(), 7);
  EXPECT_EQ(fake.server->seen().size(), 0u);
}

// Numbers and the one-invoice-per-order rule must hold when requests overlap. First two threads
// compete for one order, then five threads emit for five different orders on the same counter.
TEST_F(Nfse, SimultaneousEmissionsNeverShareANumber) {
  std::vector<test::ScriptedReply> replies;
  // Eight replies with different keys, more than the six emissions that should reach the service,
  // so the last reply is not repeated and no two invoices share a key.
  for (int i = 0; i < 8; ++i) replies.push_back(authorised(key50(100 + i), 7 + i));
  FakeAdn fake(std::move(replies));
  // Two at once for one order: one invoice, the other told to print it.
  {
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed. The results are read only after all threads are joined.
    std::vector<DispatchOutcome> out(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { out[i] = call("fiscal-emit-nfse", service({{"osId", 55}})); });
    for (auto& t : threads) t.join();
    int authorised_count = 0, refused = 0;
    for (const auto& o : out) {
      if (o.is_value() && o.value["success"] == true) ++authorised_count;
      // Whichever thread loses, it is told number 7, because the winner was the first emission of
      // the test.
      if (o.is_error() && o.error.starts_with("Já existe uma NFS-e autorizada (#7 — chave ")) ++refused;
    }
    EXPECT_EQ(authorised_count, 1);
    EXPECT_EQ(refused, 1) << out[0].error << " | " << out[1].error;
  }
  // Several orders at once: every number once, the counter after the last.
  std::vector<DispatchOutcome> out(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&, i] { out[i] = call("fiscal-emit-nfse", service({{"osId", 60 + i}})); });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_TRUE(o.is_value()) << o.error;
  // The pair above left one row and the five orders one each: numbers 7 to 12, in sequence without
  // a gap or a repeat, and the counter at 13. Which order got which number is left open, as it
  // depends on the threads.
  auto numbers = rows("SELECT NUMERO FROM DOCUMENTOS_FISCAIS ORDER BY NUMERO");
  ASSERT_EQ(numbers.size(), 6u);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i]["NUMERO"], 7 + static_cast<int64_t>(i));
  EXPECT_EQ(next_number(), 13);
}

// ---------------------------------------------------------------- the DANFE of an NF-e

const std::string kNfe55 =
    "<nfeProc><NFe><infNFe Id=\"NFe35261222222222000191550010000001231000001230\"><ide><natOp>VENDA INTERESTADUAL"
    "</natOp><tpNF>1</tpNF></ide><emit><CNPJ>22222222000191</CNPJ><xNome>Mercado Bom Preco Ltda</xNome><enderEmit>"
    "<xLgr>Rua das Flores</xLgr><nro>100</nro><xCpl>Loja 2</xCpl><xBairro>Centro</xBairro><cMun>3550308</cMun>"
    "<xMun>São Paulo</xMun><UF>SP</UF><CEP>01001000</CEP></enderEmit><IE>110042490114</IE></emit><det nItem=\"1\"><prod><cProd>10</cProd><xProd>Caderno &amp; capa</xProd>"
    "<NCM>48202000</NCM><CFOP>6102</CFOP><uCom>UN</uCom><qCom>2</qCom><vUnCom>10.5</vUnCom><vProd>21</vProd></prod>"
    "<imposto><ICMS><ICMS00><vBC>100.00</vBC><vICMS>18.00</vICMS></ICMS00></ICMS></imposto></det>"
    "<det nItem=\"2\"><prod><cProd>11</cProd><xProd>Caneta</xProd><NCM>96081000</NCM><CFOP>6102</CFOP><uCom>UN</uCom>"
    "<qCom>2</qCom><vUnCom>10.5</vUnCom></prod></det><total><ICMSTot><vBC>300.00</vBC><vICMS>54.00</vICMS>"
    "<vFrete>12.00</vFrete><vDesc>3.50</vDesc><vIPI>7.25</vIPI></ICMSTot></total><transp><modFrete>0</modFrete>"
    "<transporta><xNome>Transportes Rápidos</xNome></transporta></transp><infAdic><infCpl>Pedido 77</infCpl>"
    "</infAdic></infNFe></NFe></nfeProc>";

// The row and its XML are written directly, because the test is about the page. They differ on
// purpose: the total of R$ 50,00 comes from the row, the ICMS figures from the XML.
TEST_F(Nfse, DanfeOfAnNfePageAndPdf) {
  const std::string key = "35261222222222000191550010000001231000001230";
  // The XML is placed inside a quoted SQL literal, which works only as long as kNfe55 contains no
  // single quote.
  exec("INSERT INTO DOCUMENTOS_FISCAIS (ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, "
       "AMBIENTE, PROTOCOLO, DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, VALOR_CBS, VALOR_IBS_UF, VALOR_IBS_MUN, XML_ENVIO) "
       "VALUES (900, 'NFE', '55', 1, 123, '" + key + "', '2026-12-19 20:00:00', 'AUTORIZADO', 'HOMOLOGACAO', "
       "'135260000000999', '33.333.333/0001-91', 'Cliente RJ Ltda', 50, 0.45, 0.05, 0, '" + kNfe55 + "')");
  json page = ok("fiscal-get-danfe", json{{"id", 900}});
  EXPECT_EQ(page["modelo"], "55");
  const std::string html = page["html"].get<std::string>();
  const auto banner = html.find("<div class=\"homolog\">SEM VALOR FISCAL — EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO</div>");
  ASSERT_NE(banner, std::string::npos);
  // The closing characters after grid-header make the search hit the element on the page and not a
  // style rule of that name. Together with the next check, the banner has to come after the body
  // tag and ahead of the header.
  EXPECT_LT(banner, html.find("grid-header\">"));
  EXPECT_LT(html.find("<body>"), banner);
  // Some parts are worked out and not copied. The second item has no vProd, so 2 x 10.5 gives its
  // 21,00. The ICMS base is the 300.00 of the totals, not the 100.00 of the first item. The
  // postcode 01001000 becomes 01001-000, and the key is shown in eleven groups of four.
  for (const std::string& part :
       {std::string("<title>DANFE NF-e nº 000000123</title>"), std::string("<strong>Nº 000000123</strong>"),
        std::string("<div>Série 001</div>"), std::string("1 - SAÍDA"), std::string("VENDA INTERESTADUAL"),
        std::string("3526 1222 2222 2200 0191 5500 1000 0001 2310 0000 1230"),
        std::string("<span class=\"lbl\">Base ICMS</span><div class=\"val\">R$ 300,00</div>"),
        std::string("<span class=\"lbl\">Valor ICMS</span><div class=\"val\">R$ 54,00</div>"),
        std::string("<div>R$ 12,00 / R$ 3,50 / R$ 7,25</div>"), std::string("R$ 50,00"),
        std::string("CBS: <strong>R$ 0,45</strong> &bull; IBS Estadual: <strong>R$ 0,05</strong>"),
        std::string("<div>Transportes Rápidos</div>"), std::string("<div>Pedido 77</div>"),
        std::string("<td>10</td><td>Caderno &amp; capa</td><td>48202000</td><td>6102</td><td>UN</td><td class=\"r\">2,000"
                    "</td><td class=\"r\">10,50</td><td class=\"r\">21,00</td>"),
        std::string("<td>Caneta</td><td>96081000</td><td>6102</td><td>UN</td><td class=\"r\">2,000</td><td "
                    "class=\"r\">10,50</td><td class=\"r\">21,00</td>"),
        std::string("<div>Cliente RJ Ltda</div>"), std::string("<div>33.333.333/0001-91</div>"),
        std::string("<div class=\"val\">135260000000999</div>"),
        std::string("<div class=\"ender\">Rua das Flores, 100, Loja 2 - Centro - São Paulo/SP - CEP 01001-000</div>"),
        std::string("<div class=\"barcode\"><svg ")})
    EXPECT_TRUE(has(html, part)) << part;
  EXPECT_FALSE(has(html, "&amp;amp;"));

  const Printed pdf = print_pdf(html, "danfe-nfe");
  EXPECT_NEAR(pdf.width, 595, 1);
  EXPECT_NEAR(pdf.height, 842, 1);
  for (const std::string& part : {std::string("000000123"), std::string("3526 1222 2222 2200 0191"),
                                  std::string("R$ 300,00"), std::string("R$ 50,00"), std::string("Caderno & capa"),
                                  std::string("Rua das Flores, 100, Loja 2 - Centro - São Paulo/SP - CEP 01001-000")})
    EXPECT_TRUE(has(pdf.text, part)) << part << "\n" << pdf.text;

  // The key's CODE-128C bar code, as a reader sees it on the rendered page.
  const fs::path dir = kEnv->fake / "pages";
  // Takes a picture of the HTML file that print_pdf left behind. The doubled scale gives the
  // narrow bars enough pixels to be read. With only CODE-128 enabled, the output is one line, and
  // zbarimg ends with an error when it finds no code, which the check of the exit code catches.
  auto shot = test::sh("cd '" + dir.string() + "' && chromium --headless --no-sandbox --disable-gpu --no-first-run "
                       "--user-data-dir='" + (dir / "profile").string() + "' --hide-scrollbars --window-size=1000,700 "
                       "--force-device-scale-factor=2 --screenshot=danfe-nfe.png danfe-nfe.html >/dev/null 2>&1 && "
                       "zbarimg -q -Sdisable -Scode128.enable danfe-nfe.png 2>/dev/null");
  ASSERT_EQ(shot.code, 0) << shot.out;
  EXPECT_EQ(common::trim_unicode_ws(shot.out), "CODE-128:" + key);
}

// Calls the renderer directly with next to no data to fix what stands in each empty place. With no
// items in the XML, the table gets one row with the document's number and total instead of staying
// empty.
TEST_F(Nfse, DanfeNfePageDefaults) {
  const json company = {{"razaoSocial", "Loja"}};
  json doc = {{"numero", 123}, {"serie", 1}, {"valorTotal", 50}, {"ambiente", "PRODUCAO"}};
  const std::string h = danfe::render_danfe_nfe_html(doc, company, "<ide><tpNF>0</tpNF></ide>");
  for (const std::string& part :
       {std::string("0 - ENTRADA"), std::string("<div class=\"val\">Sem protocolo</div>"),
        std::string("<div>Consumidor Final</div>"), std::string("<div class=\"val\">VENDA DE MERCADORIA</div>"),
        std::string("<div>Sem transporte informado / Sem frete</div>"),
        std::string("<div>Documento emitido pelo Quintavelor — Motor Fiscal 100% Nativo</div>"),
        std::string("<tr><td colspan=\"8\">Documento NF-e #123 — Valor Total R$ 50,00</td></tr>"),
        std::string("<span class=\"lbl\">Base ICMS</span><div class=\"val\">R$ 0,00</div>"),
        std::string("<div>R$ 0,00 / R$ 0,00 / R$ 0,00</div>"), std::string("CBS: <strong>R$ 0,00</strong>")})
    EXPECT_TRUE(has(h, part)) << part;
  EXPECT_FALSE(has(h, "class=\"homolog\""));
  // Only a tpNF of 0 makes the note an entry; 1, an unknown 7 and no value at all are shown as an
  // exit.
  for (const char* tp : {"<tpNF>1</tpNF>", "<tpNF>7</tpNF>", ""})
    EXPECT_TRUE(has(danfe::render_danfe_nfe_html(doc, company, tp), "1 - SAÍDA")) << tp;
  // The first item's vBC is not the document's.
  EXPECT_TRUE(has(danfe::render_danfe_nfe_html(doc, company, "<det><vBC>100</vBC></det><ICMSTot><vBC>x</vBC></ICMSTot>"),
                  "<span class=\"lbl\">Base ICMS</span><div class=\"val\">R$ 0,00</div>"));
}

// ---------------------------------------------------------------- the DANFSe

TEST_F(Nfse, DanfsePageChainsAndRules) {
  // The trade name differs from the company name by its capitals only, so the page should print
  // the name once. The municipal registration is blank to let the one in the DPS show.
  const json company = {{"razaoSocial", "Oficina Ltda"}, {"nomeFantasia", "OFICINA LTDA"}, {"cnpj", "22222222000191"},
                        {"uf", "SP"}, {"inscricaoMunicipal", ""}};
  const std::string dps =
      "<DPS><infDPS><dhEmi>2026-12-19T10:00:00-03:00</dhEmi><serie>00002</serie><nDPS>31</nDPS><dCompet>2026-12-19"
      "</dCompet><prest><CNPJ>22222222000191</CNPJ><IM>777</IM></prest><toma><CPF>12345678909</CPF><xNome>Ana</xNome>"
      "<email>ana@example.com</email></toma><cTribNac>140101</cTribNac><xDescServ>Revisão</xDescServ><vServ>250.00"
      "</vServ><tpRetISSQN>2</tpRetISSQN><pAliq>4</pAliq></infDPS></DPS>";
  // The two keys have different digits and lengths, so the page reveals which one it used: the 50
  // sixes of the protocol are chosen over the 44 fives. The total of 99 should give way to the
  // 250.00 of the DPS.
  json doc = {{"numero", 31}, {"serie", 2}, {"status", "AUTORIZADO"}, {"ambiente", "PRODUÇÃO"},
              {"chaveAcesso", std::string(44, '5')}, {"protocolo", std::string(50, '6')}, {"valorTotal", 99}};
  // An empty NFS-e: the DPS, then the document and the company.
  std::string h = danfe::render_danfse_html(doc, company, dps, "");
  // The ISSQN is calculated here, as no NFS-e supplies it: 250.00 at 4 % is R$ 10,00. No
  // municipality name is known either, so the company's state, SP, is shown as issuer and as place
  // of service.
  for (const std::string& part :
       {std::string("DPS: Série 00002 / Nº 31 &bull; Competência: 19/12/2026"),
        std::string("<span class=\"n\">31</span><div>19/12/2026 10:00:00</div>"),
        std::string("66666 66666 66666 66666 66666 66666 66666 66666 66666 66666"),
        std::string("https://www.nfse.gov.br/ConsultaPublica/?tpc=1&amp;chave=" + std::string(50, '6')),
        std::string("<span class=\"lbl\">CNPJ / Inscrição Municipal</span><strong>22.222.222/0001-91</strong> &bull; IM: "
                    "<strong>777</strong>"),
        std::string("<strong>123.456.789-09</strong><div style=\"font-size:10px;color:#475569;\">E-mail: ana@example.com"),
        std::string("<span class=\"lbl\">Município Emissor</span><strong>SP</strong>"),
        std::string("Local da Prestação/Incidência: <strong>SP</strong>"),
        std::string("<span class=\"lbl\">Regime Tributário</span><strong>Conforme cadastro fiscal</strong>"),
        std::string("<strong>R$ 250,00</strong>"), std::string("<strong>4,00% &bull; R$ 10,00</strong>"),
        std::string("Retenção ISSQN: <strong>2 - Retido pelo Tomador</strong>"), std::string("<div class=\"desc\">Revisão</div>")})
    EXPECT_TRUE(has(h, part)) << part;
  // The consultation link is styled as such, and the printed page drops the
  // screen's padding and thick border.
  for (const std::string& rule :
       {std::string(".url { font-family: 'Courier New', monospace; font-size: 9px; word-break: break-all; color: "
                    "#0f172a; margin-top: 3px; }"),
        std::string("@media print { body { padding: 0; } .doc { border-width: 1px; } }")})
    EXPECT_TRUE(has(h, rule)) << rule;
  EXPECT_FALSE(has(h, "class=\"homolog\"")) << "PRODUÇÃO with its capitals is production";
  EXPECT_FALSE(has(h, "Reforma Tributária do Consumo"));
  EXPECT_FALSE(has(h, "color:#475569;\">OFICINA LTDA")) << "the trade name equal to the name is left out";

  // Nothing at all: the defaults; the badge colours; the reform section above 0.
  json bare = {{"status", "Cancelado"}, {"ambiente", "producao "}, {"valorIbsMun", 0.01}};
  // Nearly empty input must still give a whole page. The single cent of municipal IBS is enough to
  // open the tax reform section, which the document above, without such values, did not show.
  h = danfe::render_danfse_html(bare, json::object(), "", "");
  for (const std::string& part :
       {std::string("PRESTADOR DE SERVIÇOS"), std::string("Tomador não identificado"), std::string("Não informado"),
        std::string("<div class=\"chave\">—</div>"), std::string("background: #991b1b;"),
        std::string("<span class=\"lbl\">CNPJ</span><strong>—</strong></div>"),
        std::string("Prestação de serviços conforme NFS-e #0"), std::string("<strong>0,00% &bull; R$ 0,00</strong>"),
        std::string("1 - Não Retido"), std::string("Reforma Tributária do Consumo (LC 214/2025 — Informativo RTC)"),
        std::string("<span class=\"lbl\">IBS Municipal</span><strong>R$ 0,01</strong>")})
    EXPECT_TRUE(has(h, part)) << part;
  // Green is also the colour of an empty status and the capitals of the status do not matter.
  // Together with the "Cancelado" page above, this covers red, amber and green.
  for (const auto& [status, colour] : std::vector<std::pair<std::string, std::string>>{
           {"autorizado", "#065f46"}, {"REJEITADO", "#92400e"}, {"", "#065f46"}}) {
    bare["status"] = status;
    EXPECT_TRUE(has(danfe::render_danfse_html(bare, json::object(), "", ""), "background: " + colour + ";")) << status;
  }
  // Homologation: the banner first and the restricted-production host, moved by its setting.
  setenv("QUINTAVELOR_NFSE_CONSULTA_HOMOLOGACAO", "https://consulta.teste", 1);
  // Whatever is not recognised as production is treated as homologation, an empty value and "1"
  // included. So an odd setting gets the banner and not a page that looks fiscally valid.
  for (const char* env : {"HOMOLOGACAO", "", "Produção", "1"}) {
    doc["ambiente"] = env;
    h = danfe::render_danfse_html(doc, company, dps, "");
    // This also proves that the banner exists: find() gives the largest possible value when it
    // finds nothing, and that is not less than the position of the header.
    EXPECT_LT(h.find("<div class=\"homolog\">"), h.find("<div class=\"head\">")) << env;
    EXPECT_TRUE(has(h, "https://consulta.teste/ConsultaPublica/?tpc=1&amp;chave=")) << env;
  }
  unsetenv("QUINTAVELOR_NFSE_CONSULTA_HOMOLOGACAO");
  // The key of the NFS-e's Id wins; a 44-character protocol shorter than the key loses to it.
  doc["protocolo"] = std::string(44, '7');
  doc["chaveAcesso"] = std::string(46, '8');
  // Length decides between the two stored keys: 46 eights are more than 44 sevens, so chaveAcesso
  // is used although the protocol was chosen earlier.
  EXPECT_TRUE(has(danfe::render_danfse_html(doc, company, dps, ""), "chave=" + std::string(46, '8')));
  // The Id loses its "NFS" prefix and everything that is not a letter or digit: "NFS 12-ab "
  // becomes "12ab". It wins even though it is much shorter than either stored key.
  EXPECT_TRUE(has(danfe::render_danfse_html(doc, company, dps, "<NFSe><infNFSe Id=\"NFS 12-ab \">"),
                  "<div class=\"chave\">12ab</div>"));
  // ISSQN from the rate and the NFS-e's base when the NFS-e gives no ISSQN.
  h = danfe::render_danfse_html(doc, company, dps, "<NFSe><vBC>200</vBC><pAliqAplic>5</pAliqAplic><xTribNac>Mecânica"
                                                   "</xTribNac></NFSe>");
  // The NFS-e's values go before those of the DPS: 200 at 5 % gives R$ 10,00, where the DPS alone
  // has a rate of 4 and a value of 250.00.
  EXPECT_TRUE(has(h, "<strong>5,00% &bull; R$ 10,00</strong>")) << h;
  // The line joins two sources: the code comes from the DPS and the description in brackets from
  // the NFS-e.
  EXPECT_TRUE(has(h, "<strong>140101</strong> (Mecânica)"));
}


// A rejected NFS-e is emitted again through the same emission, under the next
// number; a service order that meanwhile got its invoice refuses it.
TEST_F(Nfse, RejectedInvoicesAreEmittedAgain) {
  // Reads the row anew at each call, so the status is the stored one after the emission and not a
  // copy from before.
  auto status_of = [&](int64_t id) {
    return one("SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["STATUS"].get<std::string>();
  };
  {
    FakeAdn fake({reply(400, kE0312), authorised(key50(5), 8)});
    json rejected = ok("fiscal-emit-nfse", service({{"cTribNac", "999999"}}));
    ASSERT_EQ(rejected["status"], "REJEITADO");
    const int64_t id = rejected["documentId"].get<int64_t>();
    // The preview is filled from the rejected document, wrong code included, so the user corrects
    // what was really sent.
    json preview = ok("fiscal-reemit-preview", {{"id", id}});
    EXPECT_EQ(preview["modelo"], "NFSE");
    EXPECT_EQ(preview["descricaoServico"], "Troca de embreagem & revisão");
    EXPECT_EQ(preview["cTribNac"], "999999");
    EXPECT_EQ(preview["valorServico"], 1000);
    EXPECT_EQ(preview["aliquotaIss"], 2);
    EXPECT_EQ(preview["issRetido"], false);
    EXPECT_EQ(preview["rejeicao"]["codigo"], "E0312");
    // A blank description keeps the stored one; the value's decimal comma is read; a rate of 0 stays 0.
    json r = ok("fiscal-reemit-document", {{"id", id},
                                           {"descricaoServico", "  "},
                                           {"cTribNac", "140101"},
                                           {"valorServico", "150,75"},
                                           {"aliquotaIss", 0},
                                           {"destNome", "Ana Souza Lima"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    EXPECT_EQ(r["originalId"], id);
    EXPECT_EQ(r["numero"], 8);
    // The rejected number 7 stays in the table and is marked as replaced, with the new number 8
    // and its key in the reason. The old row is changed only because the new emission was
    // authorised.
    json old = one("SELECT STATUS, MOTIVO_STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id));
    EXPECT_EQ(old["STATUS"], "SUBSTITUIDO");
    EXPECT_EQ(old["MOTIVO_STATUS"], "Substituído pela reemissão #8 (chave " + r["chaveAcesso"].get<std::string>() + ")");
    json fresh = one("SELECT VALOR_TOTAL, ORIGEM_OS_ID, DEST_NOME, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " +
                     r["documentId"].dump());
    EXPECT_DOUBLE_EQ(fresh["VALOR_TOTAL"].get<double>(), 150.75);
    EXPECT_EQ(fresh["ORIGEM_OS_ID"], 0);
    EXPECT_EQ(fresh["DEST_NOME"], "Ana Souza Lima");
    const std::string dps = fresh["XML_ENVIO"].get<std::string>();
    // The corrected code goes into the new DPS, while the description that was left blank comes
    // from the old one. It passes through unescaping and escaping again, so the "&" must still
    // appear as a single entity.
    EXPECT_TRUE(has(dps, "<cTribNac>140101</cTribNac>")) << dps.substr(0, 400);
    EXPECT_TRUE(has(dps, "<xDescServ>Troca de embreagem &amp; revisão</xDescServ>"));
  }
  {
    // The order got its authorised invoice meanwhile: the emission's refusal, the row left rejected.
    FakeAdn fake({reply(400, kE0312), authorised(key50(6), 9)});
    // The numbering runs on from the block above: this rejection takes 9 and the authorised
    // invoice 10. The refusal below therefore names #10, the number assigned here, although the
    // scripted XML says 9.
    json rejected = ok("fiscal-emit-nfse", service({{"osId", 44}}));
    ASSERT_EQ(rejected["status"], "REJEITADO");
    ASSERT_EQ(ok("fiscal-emit-nfse", service({{"osId", 44}}))["status"], "AUTORIZADO");
    const int64_t id = rejected["documentId"].get<int64_t>();
    // Counted before the refused attempt, so the comparison shows that it added no row.
    const int64_t docs = count_docs();
    EXPECT_TRUE(fails("fiscal-reemit-document", {{"id", id}}).starts_with("Já existe uma NFS-e autorizada (#10"));
    EXPECT_EQ(count_docs(), docs);
    EXPECT_EQ(status_of(id), "REJEITADO");
  }
  {
    FakeAdn fake({reply(400, kE0312), authorised(key50(7), 12)});
    json rejected = ok("fiscal-emit-nfse", service({{"osId", 45}}));
    const int64_t id = rejected["documentId"].get<int64_t>();
    // The id alone is accepted as the request, without an object and without corrections.
    // Everything is then taken from the rejected document, and the order 45 has to pass to the new
    // row, or the duplicate check would no longer know the invoice.
    json r = ok("fiscal-reemit-document", id);
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    EXPECT_EQ(one("SELECT ORIGEM_OS_ID FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["documentId"].dump())["ORIGEM_OS_ID"], 45);
    EXPECT_EQ(status_of(id), "SUBSTITUIDO");
  }
}

}  // namespace
}  // namespace qv::fiscal

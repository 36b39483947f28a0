// The operations on stored documents through their channels, on a real
// database and a loopback mutual-TLS SEFAZ that requires the A1 of the test
// CA: the contingency transmission, the service status, the stored XML, the
// cancellation, the correction letter and the voiding. Every message the
// fake received is checked with xmllint against the published schemas and
// with xmlsec1; the fake's own replies pass the reply schemas.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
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
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/nfe/fiscal_event_records.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/nfe/fiscal_mde.hpp"
#include "fiscal/nfe/fiscal_reemission.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/fiscal_service_db_fixture.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Root folder of the schema files. The checks below give each schema by its path under this
// folder, such as "evento_cce/envCCe_v1.00.xsd", and xmllint() joins the two.
const fs::path kXsd = fs::path(QV_TESTS_DIR) / "fixtures" / "fiscal" / "xsd" / "nfe";
// The company's CNPJ as bare digits. The builders are also given it as "22.222.222/0001-91", and
// those checks compare against this form, which shows that the punctuation is dropped.
constexpr std::string_view kCnpj = "22222222000191";

std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

// Collects the host of each service address the tests can reach, for both models and the two
// national services. A set is used because several services may share a host. The same list goes
// to the database fixture for the server's DNS names and to each FakeSefaz, so a service left out
// here would be known to neither.
std::set<std::string> sefaz_hosts() {
  std::set<std::string> hosts;
  for (auto model : {"55", "65"}) {
    auto e = sefaz_service_url("SP", model, "HOMOLOGACAO");
    for (auto u : {e.autorizacao, e.retAutorizacao, e.statusServico, e.inutilizacao, e.recepcaoEvento})
      hosts.insert(host_of(u));
  }
  // The national distribution and event reception of the homologation environment.
  hosts.insert(host_of(kDistDfeHomologation));
  hosts.insert(host_of(kNationalEventHomologation));
  return hosts;
}

// The one database and file area shared by the whole test program. The host list is handed over as
// a callable, so it is the base class that decides when to compute it. Rows outlive a single test,
// which is why the fixtures further down clear the tables they use.
class SharedDatabase : public test_db::FiscalServiceDatabase {
 public:
  SharedDatabase()
      : FiscalServiceDatabase(8, {"fake-sefaz-events", "sefaz-falsa", 79,
                                  [] { return test_db::dns_names(sefaz_hosts()); }}) {}

 protected:
  // Adds the product that the checkout sales in these tests sell: item 10 at 9.99. The payments in
  // contingency_nfce() (9.99) and sale_data() (2 x 9.99 = 19.98) follow from this price, so a
  // change here must be repeated there. The large stock leaves room for many sales, since it is
  // not restored between tests.
  void seeded() override {
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (10, 'Caderno', 'Produto', 9.99, 5, 5000, 'UN', '48202000')");
  }
};

// googletest takes ownership of a registered environment and deletes it at the end, so this
// pointer must not be deleted by hand. Registration happens while statics are initialised, before
// the tests run; the functions that read kEnv are called from running tests.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The fake SEFAZ: one scripted reply per connection (the last repeats).
struct FakeSefaz : test_db::FakeTaxService {
  // Tests open one of these in its own block or loop pass, so the script starts again at the first
  // reply and the list of requests seen starts empty. Counts such as seen().size() are therefore
  // per block, not per test.
  explicit FakeSefaz(std::vector<test::ScriptedReply> replies)
      : FakeTaxService(kEnv->fake, sefaz_hosts(), std::move(replies)) {}
};

// Wraps a reply in the SOAP envelope. The event service's name is used for authorisation, status,
// voiding and distribution replies too, so none of these tests depends on the wrapper naming the
// service that was called.
test::ScriptedReply soap(const std::string& inner) { return test_db::soap_reply("NFeRecepcaoEvento4", inner); }
// A connection that ends without a reply. The contingency test puts it in the second place of its
// script and expects that document to be reported as ERRO_COMUNICACAO with the code NET_ERR.
const test::ScriptedReply kCut{"", true};

// The default namespace declaration, without a leading space: callers add their own. It is also
// put into a detEvento cut out of its envelope, which would otherwise have lost the namespace it
// inherited.
const std::string kNs = "xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
const std::string kWhen = "2026-12-19T20:00:00-03:00";

// The protocol of a single document. The key in it is fixed (model 65, number 41) whatever
// document was sent, so a caller that needs a matching pair must replace it, as full_nfe() does.
// The contingency test compares the stored XML_PROTOCOLO with this text character for character.
std::string prot_nfe(const std::string& cstat, const std::string& motivo) {
  return "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic>"
         "<chNFe>35261222222222000191650010000000411000000410</chNFe><dhRecbto>" + kWhen +
         "</dhRecbto><nProt>135260000000123</nProt><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal><cStat>" + cstat +
         "</cStat><xMotivo>" + motivo + "</xMotivo></infProt></protNFe>";
}
// Two status codes travel in this reply. The outer one is fixed at 104, batch processed, and the
// caller's code goes into the protocol inside. A rejection such as 539 therefore arrives within a
// batch that was itself processed, and the reader has to look at the inner code.
std::string ret_envi_nfe(const std::string& cstat, const std::string& motivo) {
  return "<retEnviNFe " + kNs + " versao=\"4.00\"><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic>"
         "<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>" + kWhen + "</dhRecbto>" +
         prot_nfe(cstat, motivo) + "</retEnviNFe>";
}
// As with the authorisation, the batch code is fixed (128) and the caller's code belongs to the
// event. The sequence in the reply is fixed at 1 too, so when the letters test expects sequences 1
// to 20, those numbers can't have been copied from the answer.
std::string ret_env_evento(const std::string& cstat, const std::string& motivo, const std::string& tp = "110111") {
  return "<retEnvEvento " + kNs + " versao=\"1.00\"><idLote>1</idLote><tpAmb>2</tpAmb><verAplic>SP_EVENTOS_PL_100"
         "</verAplic><cOrgao>35</cOrgao><cStat>128</cStat><xMotivo>Lote de Evento Processado</xMotivo><retEvento "
         "versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><verAplic>SP_EVENTOS_PL_100</verAplic><cOrgao>35</cOrgao>"
         "<cStat>" + cstat + "</cStat><xMotivo>" + motivo + "</xMotivo><chNFe>35261222222222000191550010000000011000000010"
         "</chNFe><tpEvento>" + tp + "</tpEvento><xEvento>Registrado</xEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>" +
         kWhen + "</dhRegEvento><nProt>135260000000999</nProt></infEvento></retEvento></retEnvEvento>";
}
// Only an accepted voiding (102) echoes the year, the range and a protocol; for another code the
// reply carries just the time, and both shapes are checked against the reply schema. The echoed
// range is fixed at model 55, series 1, number 15, which is what the first request of the voiding
// test asks for.
std::string ret_inut(const std::string& cstat, const std::string& motivo) {
  return "<retInutNFe " + kNs + " versao=\"4.00\"><infInut><tpAmb>2</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic>"
         "<cStat>" + cstat + "</cStat><xMotivo>" + motivo + "</xMotivo><cUF>35</cUF>" +
         (cstat == "102" ? "<ano>26</ano><CNPJ>22222222000191</CNPJ><mod>55</mod><serie>1</serie><nNFIni>15</nNFIni>"
                           "<nNFFin>15</nNFFin><dhRecbto>" + kWhen + "</dhRecbto><nProt>135260000000555</nProt>"
                         : std::string("<dhRecbto>" + kWhen + "</dhRecbto>")) +
         "</infInut></retInutNFe>";
}
std::string ret_status(const std::string& cstat, const std::string& motivo) {
  return "<retConsStatServ " + kNs + " versao=\"4.00\"><tpAmb>2</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic><cStat>" +
         cstat + "</cStat><xMotivo>" + motivo + "</xMotivo><cUF>35</cUF><dhRecbto>" + kWhen + "</dhRecbto>"
         "<tMed>1</tMed></retConsStatServ>";
}

using test_db::between;
using test_db::body_of;
using test_db::tag_text;
// Returns the first Id attribute in the text, or an empty string if there is none. The space in
// the search pattern keeps it from matching an attribute whose name merely ends in Id; the 5 is
// the length of the pattern, so the value starts right after the opening quote.
std::string id_attr(const std::string& xml) {
  auto a = xml.find(" Id=\"");
  if (a == std::string::npos) return "";
  a += 5;
  return xml.substr(a, xml.find('"', a) - a);
}

test::Shell xmllint(const std::string& xml, const std::string& xsd) {
  // The file name carries the calling thread's hash, so that checks made from different threads do
  // not overwrite each other's document.
  const auto file = kEnv->fake / fmt::format("check-{}.xml", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // The stream is a temporary: it is flushed and closed at the end of this statement, so xmllint,
  // started on the next line, reads a complete file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --noout --schema '" + (kXsd / xsd).string() + "' '" + file.string() + "' 2>&1");
}
test::Shell xmlsec_verify(const std::string& xml, const std::string& element) {
  return test_db::xmlsec_verify_nfe(kEnv->fake, xml, element);
}
// What the fake received passes its schema and the signature check.
void expect_valid(const std::string& xml, const std::string& xsd, const std::string& signed_element) {
  // A fatal assertion in a helper leaves only the helper, not the test that called it. An empty
  // text here usually means that between() or a builder gave nothing, and stopping avoids a
  // second, misleading schema error.
  ASSERT_FALSE(xml.empty());
  auto lint = xmllint(xml, xsd);
  EXPECT_EQ(lint.code, 0) << lint.out << xml.substr(0, 600);
  // An empty element name means that the message carries no signature to check, as with status
  // queries, distribution requests and the fake's own replies.
  if (signed_element.empty()) return;
  auto sig = xmlsec_verify(xml, signed_element);
  EXPECT_EQ(sig.code, 0) << sig.out;
}

// Repeats a unit n times, so the count is in characters even if the unit takes several bytes:
// chars(1001, "é") has 1001 characters and 2002 bytes. The length limits are tested this way
// because they are meant in characters.
std::string chars(size_t n, const std::string& unit = "a") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Builds a request id in UUID form whose last group is 300000000000 + n, so n = 1 gives a group
// ending in 000001. contingency_nfce() counts from 1 and sale_data() from 701, which keeps the two
// series of ids apart in the shared database.
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(300000000000LL + n); }

// Base fixture for the channel tests. Each test starts with no stored documents, events or
// voidings, with the company configured and a certificate installed; sales, stock and cash
// sessions made by earlier tests stay in the database.
class Events : public test_db::ServiceTest {
 protected:
  Events() : ServiceTest(kEnv) {}
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so without a database the
    // tests fail here with one clear message instead of on a null pool.
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    // Events go before the documents that they point to through ID_DOCUMENTO.
    exec("DELETE FROM FISCAL_EVENTOS");
    exec("DELETE FROM FISCAL_INUTILIZACOES");
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    configure_company(test_db::kMarketCompany);
    // Installed again for each test, because several tests remove the certificate through
    // certificate_failure(), some of them as their last step.
    install_certificate();
  }
  // The query must name its result N, as in SELECT COUNT(*) AS N, because the value is read under
  // that name.
  int64_t count(const std::string& sql) { return one(sql)["N"].get<int64_t>(); }
  // Removes the installed certificate and returns the loader's own error text, so a test can
  // require a channel to pass that text on without repeating its wording. It leaves the company
  // without a certificate: a caller that goes on to sign something must call install_certificate()
  // afterwards.
  std::string certificate_failure() {
    ok("fiscal-remove-certificate");
    auto c = load_fiscal_certificate(pool());
    EXPECT_FALSE(c);
    return c ? std::string() : c.error();
  }

  // A stored document as the emission leaves it.
  int64_t document(const std::string& modelo, const std::string& status, int numero) {
    // Builds the first 43 digits of the access key: state and year-month (6), CNPJ (14), model
    // (2), series 001 (3), number (9), emission type (1) and code (8). Number 12 of model 55 ends
    // in 55 001 000000012 1 00000012. The number is the only part that varies within a model, so
    // each test must use distinct ones to get distinct keys.
    std::string key = fmt::format("352612{}{}001{:09}1{:08}", kCnpj, modelo, numero, numero);
    // The check digit is computed over those 43 digits and completes the 44.
    key += std::to_string(nfe_check_digit(key));
    // The row is written straight into the table, so any status can be set up without an emission.
    // The protocol ends in the number, 135260000000012 for number 12, which lets the cancellation
    // test recognise it in the message sent. The code and reason say "authorised" whatever the
    // status given, and the XML is an empty NFe, which also serves as a document without items.
    auto r = kEnv->tdb->admin().query(fmt::format(
        "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, "
        "AMBIENTE, PROTOCOLO, MOTIVO_STATUS, VALOR_TOTAL, XML_ENVIO, XML_PROTOCOLO, CSTAT) VALUES ('{}', '{}', 1, {}, "
        "'{}', CURRENT_TIMESTAMP, '{}', 'HOMOLOGACAO', '135260000000{:03}', '100 - Autorizado', 9.99, '<NFe/>', "
        "'<protNFe/>', '100') RETURNING ID",
        modelo == "65" ? "NFCE" : "NFE", modelo, numero, key, status, numero));
    EXPECT_TRUE(r && !r->empty());
    // If the insert gave no row, the failure has already been recorded above and 0 is returned,
    // which the id checks treat as no document at all.
    return r && !r->empty() ? db::row_to_json_ms(std::move(r->front()))["ID"].get<int64_t>() : 0;
  }
  std::string key_of(int64_t id) {
    return one("SELECT CHAVE_ACESSO AS K FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["K"];
  }
  std::string status_of(int64_t id) {
    return one("SELECT STATUS AS S FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["S"];
  }

  // An NFC-e emitted in offline contingency from a sale of the checkout.
  int64_t contingency_nfce() {
    // Goes the whole way of a real offline sale: a cash session, the sale, the sale's data read
    // back, and the emission with the offline flag. The result is a properly signed XML in status
    // CONTINGENCIA, which the transmission tests can check against the schemas; a row from
    // document() could not serve for that.
    const int64_t session = cash_session();
    // Static, so that request ids go on counting across tests: the sales of earlier tests are
    // still in the database.
    static int n = 0;
    json done = ok("finalizar-venda", {{"requestId", request_id(++n)},
                                       {"sessionId", session},
                                       {"venda", {{"itens", {{{"id", 10}, {"quantidade", 1}, {"preco", 9.99}}}}}},
                                       {"desconto", 0},
                                       {"pagamentos", {{"total", 9.99}, {"dinheiro", 9.99}}}});
    json data = sale_data_of(done.value("saleId", int64_t{0}));
    // This flag is what turns the emission into a contingency one. No fake SEFAZ needs to be
    // running when this helper is called.
    data["offline"] = true;
    json r = ok("fiscal-emit-nfce", data);
    EXPECT_EQ(r["status"], "CONTINGENCIA") << r.dump().substr(0, 300);
    return r.value("id", int64_t{0});
  }
};

// ---------------------------------------------------------------- builders

TEST_F(Events, BuildersWriteSchemaValidSignedMessages) {
  auto certificate = load_fiscal_certificate(pool());
  ASSERT_TRUE(certificate) << certificate.error();
  const std::string key = "35261222222222000191550010000000571000000570";
  // Signs with RSA-SHA1 the element whose Id attribute the signature refers to. On failure it
  // records the error and returns an empty text.
  auto sign = [&](const std::string& xml, const char* element) {
    auto s = sign_xml(xml, element, "Id", SignatureAlgorithm::RsaSha1, *certificate);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s->xml : std::string();
  };
  // The message builder returns the whole SOAP message, while the schemas describe only its
  // content, so the envEvento element is cut out before validation.
  auto batch = [](const std::string& signed_evento) {
    return between(env_evento_message(7, signed_evento), "<envEvento", "</envEvento>");
  };

  // Cancellation: the Id of 54 characters ending in the key and "01".
  auto canc = build_evento_xml(35, "HOMOLOGACAO", "22.222.222/0001-91", key, "110111", 1,
                               cancel_det_evento(" 135260000000057 ", "Cliente desistiu\nda compra & <troca>"));
  ASSERT_TRUE(canc) << canc.error();
  const std::string canc_id = id_attr(*canc);
  // 54 = "ID" (2) + event type (6) + access key (44) + sequence (2).
  EXPECT_EQ(canc_id.size(), 54u);
  EXPECT_EQ(canc_id, "ID110111" + key + "01");
  EXPECT_EQ(tag_text(*canc, "nSeqEvento"), "1");
  EXPECT_EQ(tag_text(*canc, "cOrgao"), "35");
  EXPECT_EQ(tag_text(*canc, "CNPJ"), kCnpj);
  // The line break inside the reason becomes a space, and the characters &, < and > are escaped.
  // The protocol, given with blanks around it, is expected trimmed in the same way.
  EXPECT_EQ(tag_text(*canc, "xJust"), "Cliente desistiu da compra &amp; &lt;troca&gt;");
  EXPECT_EQ(tag_text(*canc, "nProt"), "135260000000057");
  expect_valid(batch(sign(*canc, "infEvento")), "evento_cancelamento/envEventoCancNFe_v1.00.xsd", "infEvento");

  // Correction letter: the text escaped, the fixed conditions of use.
  auto cce = build_evento_xml(35, "1", kCnpj, key, "110110", 3, cce_det_evento("Endereco: Rua A & B <fundos>"));
  ASSERT_TRUE(cce);
  // The environment may be given as its code as well as by name: "1" is written as it stands here,
  // while the cancellation above used the word HOMOLOGACAO.
  EXPECT_EQ(tag_text(*cce, "tpAmb"), "1");
  // Sequence 3 is padded to two digits in the Id. In the nSeqEvento element it stands without
  // padding, as the cancellation check above shows for sequence 1.
  EXPECT_EQ(id_attr(*cce), "ID110110" + key + "03");
  EXPECT_EQ(tag_text(*cce, "xCorrecao"), "Endereco: Rua A &amp; B &lt;fundos&gt;");
  EXPECT_EQ(tag_text(*cce, "xCondUso"), std::string(kCceConditions));
  expect_valid(batch(sign(*cce, "infEvento")), "evento_cce/envCCe_v1.00.xsd", "infEvento");

  // Manifestation: the generic envelope only; the detail by the table.
  struct Manifest {
    std::string code;
    // Optional because a reason that is absent and one that is empty give different XML, as the
    // two 210240 entries of the table show.
    std::optional<std::string> just;
    std::string desc, det;
  };
  // Only 210240 carries a reason. Without one a standard text is written; with an empty one the
  // xJust element is written empty. A reason given for 210220 is ignored, and an unknown code such
  // as 999999 falls back to the awareness event, the same detail as 210210.
  const Manifest manifests[] = {
      {"210200", std::nullopt, "Confirmacao da Operacao",
       "<detEvento versao=\"1.00\"><descEvento>Confirmacao da Operacao</descEvento></detEvento>"},
      {"210210", std::nullopt, "Ciencia da Operacao",
       "<detEvento versao=\"1.00\"><descEvento>Ciencia da Operacao</descEvento></detEvento>"},
      {"210220", std::string("ignorada"), "Desconhecimento da Operacao",
       "<detEvento versao=\"1.00\"><descEvento>Desconhecimento da Operacao</descEvento></detEvento>"},
      {"210240", std::nullopt, "Operacao nao Realizada",
       "<detEvento versao=\"1.00\"><descEvento>Operacao nao Realizada</descEvento><xJust>Operacao nao realizada pelo "
       "destinatario</xJust></detEvento>"},
      {"210240", std::string(""), "Operacao nao Realizada",
       "<detEvento versao=\"1.00\"><descEvento>Operacao nao Realizada</descEvento><xJust></xJust></detEvento>"},
      {"999999", std::nullopt, "Ciencia da Operacao",
       "<detEvento versao=\"1.00\"><descEvento>Ciencia da Operacao</descEvento></detEvento>"},
  };
  for (const auto& m : manifests) {
    SCOPED_TRACE(m.code);
    // The table owns its texts as strings while the builder takes an optional view, so the
    // conversion has to keep "no value" apart from an empty value.
    auto d = manifest_det_evento(m.code, m.just ? std::optional<std::string_view>(*m.just) : std::nullopt);
    EXPECT_EQ(d.descricao, m.desc);
    EXPECT_EQ(d.det_evento, m.det);
  }
  // A manifestation is addressed to the national environment, organ 91, whereas the cancellation
  // and the letter above carry the state's code, 35.
  auto conf = build_evento_xml(91, "HOMOLOGACAO", kCnpj, key, "210200", 1, manifest_det_evento("210200", {}).det_evento);
  ASSERT_TRUE(conf);
  EXPECT_EQ(tag_text(*conf, "cOrgao"), "91");
  expect_valid(batch(sign(*conf, "infEvento")), "evento_generico/envEvento_v1.00.xsd", "infEvento");

  // Voiding: the Id of 43 characters, series 1 as "001" and "1".
  auto inut = build_inut_xml("SP", "HOMOLOGACAO", "22.222.222/0001-91", "55", 1, 15, 15, "  Numeração pulada por falha  ");
  ASSERT_TRUE(inut) << inut.error();
  const std::string inut_id = id_attr(*inut);
  // 43 = "ID" (2) + state (2) + year (2) + CNPJ (14) + model (2) + series (3) + first number (9) +
  // last number (9).
  EXPECT_EQ(inut_id.size(), 43u);
  EXPECT_EQ(inut_id.substr(0, 4), "ID35");
  // The comparison starts at position 6 to leave out the two digits of the year, which come from
  // the clock. What follows is the CNPJ, then 55, 001, 000000015 and 000000015.
  EXPECT_EQ(inut_id.substr(6), std::string(kCnpj) + "55001000000015000000015");
  EXPECT_EQ(tag_text(*inut, "serie"), "1");
  EXPECT_EQ(tag_text(*inut, "xJust"), "Numeração pulada por falha");
  expect_valid(sign(*inut, "infInut"), "inutNFe_v4.00.xsd", "infInut");

  // Distribution: the NSU padded to 15, the key when it has 44 digits.
  auto by_nsu = build_dist_dfe_xml("SP", "HOMOLOGACAO", kCnpj, "123", std::nullopt);
  ASSERT_TRUE(by_nsu);
  EXPECT_EQ(tag_text(*by_nsu, "ultNSU"), "000000000000123");
  EXPECT_EQ(tag_text(*by_nsu, "cUFAutor"), "35");
  expect_valid(*by_nsu, "distdfe/distDFeInt_v1.01.xsd", "");
  auto by_key = build_dist_dfe_xml("SP", "2", kCnpj, "123", key);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(tag_text(*by_key, "chNFe"), key);
  // A distribution request asks either by key or from an NSU, never by both: once a valid key is
  // given, the NSU passed along with it is dropped.
  EXPECT_EQ(by_key->find("ultNSU"), std::string::npos);
  expect_valid(*by_key, "distdfe/distDFeInt_v1.01.xsd", "");
  // Two fallbacks at once. A key of 43 digits is not used, so the request goes by NSU, and an NSU
  // longer than 15 digits is replaced by zeros rather than cut to some other, valid-looking
  // position.
  EXPECT_EQ(tag_text(*build_dist_dfe_xml("SP", "2", kCnpj, "99999999999999999999999", key.substr(1)), "ultNSU"),
            "000000000000000");

  // The builders' refusals.
  EXPECT_EQ(build_evento_xml(35, "2", "2222222200019", key, "110111", 1, "").error(), kEventKeysInvalid);
  EXPECT_EQ(build_evento_xml(35, "2", kCnpj, key.substr(1), "110111", 1, "").error(), kEventKeysInvalid);
  EXPECT_EQ(build_inut_xml("SP", "2", "123", "55", 1, 1, 1, "justificativa longa o bastante").error(), kInutCnpjInvalid);
  // The length is taken after trimming: 14 letters with two blanks on each side are still too
  // short. The text on the next line has exactly 15 characters, accents and spaces included, and
  // is accepted.
  EXPECT_EQ(build_inut_xml("SP", "2", kCnpj, "55", 1, 1, 1, "  abcdefghijklmn  ").error(), kInutJustificationShort);
  EXPECT_TRUE(build_inut_xml("SP", "2", kCnpj, "55", 1, 1, 1, "ação à vista já"));
  EXPECT_EQ(build_dist_dfe_xml("SP", "2", "1", std::nullopt, std::nullopt).error(), kDistCnpjInvalid);

  // The fake's replies are what the published reply schemas describe.
  expect_valid(ret_env_evento("135", "Evento registrado e vinculado a NF-e"), "evento_generico/retEnvEvento_v1.00.xsd", "");
  expect_valid(ret_inut("102", "Inutilizacao de numero homologado"), "retInutNFe_v4.00.xsd", "");
  expect_valid(ret_inut("563", "Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa"), "retInutNFe_v4.00.xsd", "");
  expect_valid(ret_status("107", "Servico em Operacao"), "retConsStatServ_v4.00.xsd", "");
  expect_valid(ret_envi_nfe("100", "Autorizado o uso da NF-e"), "retEnviNFe_v4.00.xsd", "");
}

// ---------------------------------------------------------------- contingency

TEST_F(Events, ContingencyTransmission) {
  {
    // With nothing pending the channel reports success with zero counts, and the fake, although
    // ready to answer, is not contacted.
    FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e"))});
    json r = ok("fiscal-transmit-contingency");
    EXPECT_EQ(r, (json{{"success", true},
                       {"transmitidas", 0},
                       {"rejeitadas", 0},
                       {"detalhes", json::array()},
                       {"message", "0 contingência(s) autorizada(s) na SEFAZ (0 rejeitada(s))."}}));
    EXPECT_EQ(sefaz.server->seen().size(), 0u);
  }
  // The three are created in this order, and the script below answers in the same order: a is
  // authorised, b loses its connection, c is rejected. Changing either order breaks the checks on
  // the details.
  const int64_t a = contingency_nfce(), b = contingency_nfce(), c = contingency_nfce();
  // A row of blanks only is passed over without a call.
  const int64_t blank = document("65", "CONTINGENCIA", 900);
  exec("UPDATE DOCUMENTOS_FISCAIS SET XML_ENVIO = '   ' WHERE ID = " + std::to_string(blank));
  {
    // The cut in the middle of the script also shows that one failed connection does not stop the
    // run, since c is still sent afterwards.
    FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e")), kCut,
                     soap(ret_envi_nfe("539", "Rejeicao: Duplicidade de NF-e com diferenca na Chave de Acesso"))});
    json r = ok("fiscal-transmit-contingency");
    // A communication error counts neither as authorised nor as rejected, so the two counts add up
    // to 2 while the details list 3 documents. The row of blanks appears in neither.
    EXPECT_EQ(r["message"], "1 contingência(s) autorizada(s) na SEFAZ (1 rejeitada(s)).");
    EXPECT_EQ(r["transmitidas"], 1);
    EXPECT_EQ(r["rejeitadas"], 1);
    ASSERT_EQ(r["detalhes"].size(), 3u) << r.dump().substr(0, 500);
    const json& d = r["detalhes"];
    EXPECT_EQ(d[0], (json{{"id", a}, {"status", "AUTORIZADO"}, {"cStat", "100"}, {"protocolo", "135260000000123"}}));
    EXPECT_EQ(d[1]["id"], b);
    EXPECT_EQ(d[1]["status"], "ERRO_COMUNICACAO");
    EXPECT_EQ(d[1]["cStat"], "NET_ERR");
    EXPECT_FALSE(d[1]["erro"].get<std::string>().empty());
    EXPECT_EQ(d[2]["id"], c);
    EXPECT_EQ(d[2]["status"], "REJEITADO");
    EXPECT_EQ(d[2]["cStat"], "539");
    EXPECT_EQ(d[2]["motivo"], "Rejeição SEFAZ [539]: Rejeicao: Duplicidade de NF-e com diferenca na Chave de Acesso");
    EXPECT_EQ(d[2]["rejeicao"]["codigo"], "539");

    json ra = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(a));
    EXPECT_EQ(ra["STATUS"], "AUTORIZADO");
    EXPECT_EQ(ra["PROTOCOLO"], "135260000000123");
    EXPECT_EQ(ra["MOTIVO_STATUS"], "100 - Autorizado o uso da NF-e");
    EXPECT_EQ(ra["REJEICAO_CATEGORIA"], "");
    // An authorised row keeps only the protNFe element here, and its XML_ENVIO has become the full
    // procNFe checked on the next line. A rejected row keeps the entire retEnviNFe reply instead,
    // as checked for c below.
    EXPECT_EQ(ra["XML_PROTOCOLO"], prot_nfe("100", "Autorizado o uso da NF-e"));
    expect_valid(ra["XML_ENVIO"].get<std::string>(), "procNFe_v4.00.xsd", "infNFe");
    EXPECT_EQ(status_of(b), "CONTINGENCIA");
    json rc = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(c));
    // The detail calls c REJEITADO, but its row stays in contingency with the rejection's code and
    // category noted on it. That keeps it among the pending documents, and the last block of this
    // test sees it authorised.
    EXPECT_EQ(rc["STATUS"], "CONTINGENCIA");
    EXPECT_EQ(rc["CSTAT"], "539");
    EXPECT_FALSE(rc["REJEICAO_CATEGORIA"].get<std::string>().empty());
    EXPECT_NE(rc["XML_PROTOCOLO"].get<std::string>().find("<retEnviNFe"), std::string::npos);

    auto seen = sefaz.server->seen_after(3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
      // The fake asks for a client certificate on each connection; this confirms that the
      // company's one was presented.
      EXPECT_TRUE(s.client_certificate);
      expect_valid(between(body_of(s.request), "<enviNFe", "</enviNFe>"), "enviNFe_v4.00.xsd", "infNFe");
    }
  }
  // An error page in the authoriser's place is no answer: both stay pending,
  // the earlier rejection's marks untouched, for the next transmission.
  {
    const std::string page = "<html><head><title>500</title></head><body>Erro interno</body></html>";
    // A raw HTTP reply instead of a SOAP one. As the only entry of the script it is repeated, so
    // both b and c receive it.
    FakeSefaz sefaz({{fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  page.size(), page)}});
    json r = ok("fiscal-transmit-contingency");
    EXPECT_EQ(r["transmitidas"], 0);
    EXPECT_EQ(r["rejeitadas"], 0);
    ASSERT_EQ(r["detalhes"].size(), 2u) << r.dump().substr(0, 500);
    for (const json& d : r["detalhes"]) {
      EXPECT_EQ(d["status"], "ERRO_COMUNICACAO");
      EXPECT_EQ(d["cStat"], "NET_ERR");
      EXPECT_TRUE(d["erro"].get<std::string>().starts_with("Resposta inválida da SEFAZ (https://")) << d.dump();
    }
    json rc = one("SELECT * FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(c));
    EXPECT_EQ(rc["STATUS"], "CONTINGENCIA");
    // The code and the stored reply still belong to the earlier 539: an answer that can't be read
    // must not overwrite what is known from one that could.
    EXPECT_EQ(rc["CSTAT"], "539");
    EXPECT_NE(rc["XML_PROTOCOLO"].get<std::string>().find("<retEnviNFe"), std::string::npos);
    EXPECT_EQ(status_of(b), "CONTINGENCIA");
  }
  // Two transmissions at once: each pending document reaches the SEFAZ once.
  exec("DELETE FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(blank));
  // Four documents are now pending: b after the cut and the error page, c after its rejection, and
  // these two new ones.
  const int64_t d4 = contingency_nfce(), d5 = contingency_nfce();
  {
    FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e"))});
    json r1, r2;
    std::thread t1([&] { r1 = ok("fiscal-transmit-contingency"); });
    std::thread t2([&] { r2 = ok("fiscal-transmit-contingency"); });
    t1.join();
    t2.join();
    // How the four are shared between the two calls depends on timing, so only the sum is fixed.
    EXPECT_EQ(r1["transmitidas"].get<int>() + r2["transmitidas"].get<int>(), 4) << r1.dump() << r2.dump();
    // The multiset counts requests and the set built from it counts distinct documents. Both being
    // 4 means that no document was sent twice and none was left out.
    std::multiset<std::string> keys;
    for (const auto& s : sefaz.server->seen_after(4)) keys.insert(tag_text(body_of(s.request), "chNFe").empty()
                                                                     ? id_attr(body_of(s.request))
                                                                     : tag_text(body_of(s.request), "chNFe"));
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u);
    for (int64_t id : {b, c, d4, d5}) EXPECT_EQ(status_of(id), "AUTORIZADO");
  }
  EXPECT_EQ(fails("fiscal-transmit-contingency"), certificate_failure());
}

// ---------------------------------------------------------------- status and XML

TEST_F(Events, SefazStatusAndStoredXml) {
  {
    FakeSefaz sefaz({soap(ret_status("107", "Servico em Operacao")), soap(ret_status("108", "Servico Paralisado Momentaneamente"))});
    // The model is accepted as text with blanks around it. The number 65 further down is not taken
    // as a model: that query goes to the address for model 55.
    json nfce = ok("fiscal-sefaz-status", {{"modelo", " 65 "}});
    EXPECT_EQ(nfce["success"], true);
    EXPECT_EQ(nfce["cStat"], "107");
    EXPECT_EQ(nfce["endpoint"], std::string(sefaz_service_url("SP", "65", "HOMOLOGACAO").statusServico));
    json nfe = ok("fiscal-sefaz-status", {{"modelo", 65}});
    // A service that is paused (108) still gives a normal reply, with success false and the
    // authority's reason; it is not an error of the channel.
    EXPECT_EQ(nfe["success"], false);
    EXPECT_EQ(nfe["cStat"], "108");
    EXPECT_EQ(nfe["xMotivo"], "Servico Paralisado Momentaneamente");
    EXPECT_EQ(nfe["endpoint"], std::string(sefaz_service_url("SP", "55", "HOMOLOGACAO").statusServico));
    auto seen = sefaz.server->seen_after(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen)
      expect_valid(between(body_of(s.request), "<consStatServ", "</consStatServ>"), "consStatServ_v4.00.xsd", "");
  }
  const int64_t id = document("55", "AUTORIZADO", 12);
  // The ID must be a positive whole number, bare or in the id field. Numbers written as text are
  // refused, even "12", as are fractions and objects without an id.
  for (const json& bad : {json(0), json(-3), json(2.5), json("12"), json::object(), json{{"id", "12"}}})
    EXPECT_EQ(fails("fiscal-get-xml", bad), "Informe o ID do documento fiscal.") << bad.dump();
  EXPECT_EQ(fails("fiscal-get-xml", json{{"id", id + 1000}}), "Documento fiscal não encontrado.");
  const json expected = {{"success", true}, {"chaveAcesso", key_of(id)}, {"tipoDoc", "NFE"}, {"xmlEnvio", "<NFe/>"},
                         {"xmlProtocolo", "<protNFe/>"}};
  json by_object = ok("fiscal-get-xml", json{{"id", id}});
  // The reply to an object payload may carry a user entry that is not part of the document, so it
  // is removed before the comparison. Erasing a key that isn't there does nothing.
  by_object.erase("user");
  EXPECT_EQ(by_object, expected);
  EXPECT_EQ(ok("fiscal-get-xml", json(id)), expected);  // the ID alone as the payload

  // The certificate is removed here, ahead of the query, so that the text expected from the
  // channel is the loader's own.
  const std::string loader = certificate_failure();
  EXPECT_EQ(fails("fiscal-sefaz-status", {{"modelo", "55"}}), loader);
}

// ---------------------------------------------------------------- cancellation

TEST_F(Events, Cancellation) {
  const std::string just = "Cliente desistiu da compra";
  // 573 says that the authority already has this event, so it must end like 135: the document
  // cancelled and the event stored. Otherwise a cancellation whose first answer was lost could not
  // be completed here.
  for (const std::string cstat : {"135", "573"}) {
    SCOPED_TRACE(cstat);
    const int64_t id = document("65", "AUTORIZADO", cstat == "135" ? 1 : 2);
    FakeSefaz sefaz({soap(ret_env_evento(cstat, "Evento registrado e vinculado a NF-e"))});
    // The blanks around the reason are removed before sending and storing: both
    // JUSTIFICATIVA_CANCELAMENTO and TEXTO_CORRECAO are compared with the trimmed text.
    json r = ok("fiscal-cancel-document", {{"id", id}, {"justificativa", "  " + just + "  "}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["cStat"], cstat);
    EXPECT_EQ(r["protocolo"], "135260000000999");
    EXPECT_EQ(r["message"], cstat + " - Evento registrado e vinculado a NF-e");
    json doc = one("SELECT STATUS, MOTIVO_STATUS, JUSTIFICATIVA_CANCELAMENTO FROM DOCUMENTOS_FISCAIS WHERE ID = " +
                   std::to_string(id));
    EXPECT_EQ(doc["STATUS"], "CANCELADO");
    EXPECT_EQ(doc["JUSTIFICATIVA_CANCELAMENTO"], just);
    auto ev = rows("SELECT * FROM FISCAL_EVENTOS WHERE ID_DOCUMENTO = " + std::to_string(id));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["TIPO_EVENTO"], "110111");
    EXPECT_EQ(ev[0]["CSTAT"], cstat);
    EXPECT_EQ(ev[0]["STATUS"], "HOMOLOGADO");
    EXPECT_EQ(ev[0]["TEXTO_CORRECAO"], just);
    EXPECT_EQ(ev[0]["CHAVE_ACESSO"], key_of(id));
    auto seen = sefaz.server->seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    const std::string sent = between(body_of(seen[0].request), "<envEvento", "</envEvento>");
    expect_valid(sent, "evento_cancelamento/envEventoCancNFe_v1.00.xsd", "infEvento");
    // The message must quote the protocol of the original authorisation, taken from the row that
    // document() wrote: 135260000000001 in the first pass and 135260000000002 in the second.
    EXPECT_EQ(tag_text(sent, "nProt"), fmt::format("135260000000{:03}", cstat == "135" ? 1 : 2));
    // What is stored is the signed event exactly as sent, without the envelope of its batch.
    EXPECT_EQ(ev[0]["XML_EVENTO"], between(sent, "<evento", "</evento>"));
    EXPECT_EQ(fails("fiscal-cancel-document", {{"id", id}, {"justificativa", just}}), "Documento já se encontra cancelado.");
    // The second attempt was refused from the stored status alone, so the count of requests has
    // not moved.
    EXPECT_EQ(sefaz.server->seen().size(), 1u);
  }

  // A simulated document is cancelled here, with no certificate and no call.
  {
    const int64_t id = document("65", "HOMOLOG_SIMULADA", 3);
    // Removing the certificate first proves that this path does not need one. The text returned is
    // of no interest here.
    certificate_failure();
    FakeSefaz sefaz({soap(ret_env_evento("135", "x"))});
    json r = ok("fiscal-cancel-document", {{"id", id}, {"justificativa", "Nota simulada em teste"}});
    EXPECT_EQ(r["cStat"], "135");
    EXPECT_EQ(r["message"], "Cancelamento local homologado (nota simulada).");
    EXPECT_TRUE(r["protocolo"].get<std::string>().starts_with("SIMCANC")) << r["protocolo"];
    json ev = one("SELECT XML_EVENTO, CSTAT FROM FISCAL_EVENTOS WHERE ID_DOCUMENTO = " + std::to_string(id));
    EXPECT_EQ(ev["CSTAT"], "135");
    EXPECT_TRUE(ev["XML_EVENTO"].is_null() || ev["XML_EVENTO"] == "");
    EXPECT_EQ(status_of(id), "CANCELADO");
    EXPECT_EQ(sefaz.server->seen().size(), 0u);
    // The rejection and the concurrent calls below do sign events, so the certificate has to be
    // put back.
    install_certificate();
  }

  // One authorised document serves the rest of the test: the refusals and the rejection must leave
  // it as it is, because the two concurrent calls at the end need it still authorised.
  const int64_t id = document("55", "AUTORIZADO", 4);
  struct Bad {
    json payload;
    std::string text;
  };
  // An id given as text, zero or a payload that is no object all count as no id. The reason is
  // measured after trimming, so 14 letters and three blanks are too short, and 256 characters are
  // one too many. A well-formed request for an unknown document fails when the row is looked up.
  const Bad bad[] = {
      {{{"id", "7"}, {"justificativa", just}}, "Identificador do documento fiscal não fornecido."},
      {json::array(), "Identificador do documento fiscal não fornecido."},
      {{{"id", 0}, {"justificativa", just}}, "Identificador do documento fiscal não fornecido."},
      {{{"id", id}, {"justificativa", "abcdefghijklmn   "}}, "A justificativa de cancelamento deve ter no mínimo 15 caracteres."},
      {{{"id", id}, {"justificativa", chars(256)}}, "A justificativa deve ter no máximo 255 caracteres."},
      {{{"id", id + 1000}, {"justificativa", just}}, "erro Firebird: Documento fiscal não encontrado."},
  };
  {
    FakeSefaz sefaz({soap(ret_env_evento("501", "Rejeicao: Prazo de cancelamento superior ao previsto na Legislacao"))});
    for (const auto& b : bad) EXPECT_EQ(fails("fiscal-cancel-document", b.payload), b.text) << b.payload.dump();
    EXPECT_EQ(sefaz.server->seen().size(), 0u);
    // A rejection is a reply: nothing stored, the document as it was.
    json r = ok("fiscal-cancel-document", {{"id", id}, {"justificativa", "ção ção ção ção"}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["cStat"], "501");
    EXPECT_EQ(r["message"], "SEFAZ rejeitou o cancelamento [501]: Rejeicao: Prazo de cancelamento superior ao previsto na Legislacao");
    EXPECT_EQ(r["motivo"], r["message"]);
    EXPECT_EQ(r["rejeicao"]["codigo"], "501");
    EXPECT_EQ(status_of(id), "AUTORIZADO");
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS WHERE ID_DOCUMENTO = " + std::to_string(id)), 0);
  }
  // Two cancellations at once: one event reaches the SEFAZ.
  {
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e"))});
    DispatchOutcome o1, o2;
    std::thread t1([&] { o1 = call("fiscal-cancel-document", {{"id", id}, {"justificativa", just}}); });
    std::thread t2([&] { o2 = call("fiscal-cancel-document", {{"id", id}, {"justificativa", just}}); });
    t1.join();
    t2.join();
    // is_value() is added as 0 or 1: exactly one of the two calls may succeed, and which one
    // depends on timing.
    EXPECT_EQ(o1.is_value() + o2.is_value(), 1) << o1.error << " / " << o2.error;
    // The loser gets the same text as a later repeat would, so by the time it checks the status
    // the winner's cancellation is already in place.
    EXPECT_EQ((o1.is_value() ? o2 : o1).error, "Documento já se encontra cancelado.");
    EXPECT_EQ(sefaz.server->seen_after(1).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS WHERE ID_DOCUMENTO = " + std::to_string(id)), 1);
  }
}

// ---------------------------------------------------------------- correction letter

TEST_F(Events, CorrectionLetters) {
  const int64_t nfe = document("55", "AUTORIZADO", 5);
  const std::string text = "Correção do endereço & complemento <fundos>";
  {
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", "110110"))});
    // The sequence is the next free number for this document. The fake answers each letter with
    // the same reply, so a number that grows from 1 to 20 comes from the program's own records.
    for (int seq = 1; seq <= 20; ++seq) {
      json r = ok("fiscal-cce", {{"id", nfe}, {"correcao", text}});
      ASSERT_EQ(r["sequencia"], seq) << r.dump().substr(0, 300);
      EXPECT_EQ(r["success"], true);
      EXPECT_EQ(r["protocolo"], "135260000000999");
    }
    auto seen = sefaz.server->seen_after(20);
    ASSERT_EQ(seen.size(), 20u);
    const std::string first = between(body_of(seen[0].request), "<envEvento", "</envEvento>");
    expect_valid(first, "evento_cce/envCCe_v1.00.xsd", "infEvento");
    EXPECT_TRUE(id_attr(first).ends_with("01"));
    EXPECT_EQ(tag_text(first, "xCorrecao"), "Correção do endereço &amp; complemento &lt;fundos&gt;");
    EXPECT_TRUE(id_attr(between(body_of(seen[19].request), "<envEvento", "</envEvento>")).ends_with("20"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS WHERE TIPO_EVENTO = '110110'"), 20);
  // The certificate is taken away before the twenty-first attempt: the error must be about the
  // limit and not about the certificate, so the limit is checked first.
  certificate_failure();
  EXPECT_EQ(fails("fiscal-cce", {{"id", nfe}, {"correcao", text}}), "Limite legal de 20 Cartas de Correção por NF-e atingido.");
  install_certificate();

  // Three documents for three rules: the wrong model, the wrong status, and one that may receive a
  // letter. The last is used for the refusals about the text and then for the rejected and
  // accepted letters.
  const int64_t nfce = document("65", "AUTORIZADO", 6);
  const int64_t rejected = document("55", "REJEITADO", 7);
  const int64_t other = document("55", "AUTORIZADO", 8);
  struct Bad {
    json payload;
    std::string text;
  };
  // The text must have 15 to 1000 characters after trimming. "abcdefghijklmn " has 14, and 1001
  // times "é" is one over the limit. The refusals about the model, the status and a missing row
  // have a different prefix, as they arise when the document is read.
  const Bad bad[] = {
      {{{"id", "8"}, {"correcao", text}}, "Informe o documento NF-e para emitir a Carta de Correção."},
      {{{"id", other}, {"correcao", "abcdefghijklmn "}}, "O texto da Carta de Correção deve ter entre 15 e 1000 caracteres."},
      {{{"id", other}, {"correcao", chars(1001, "é")}}, "O texto da Carta de Correção deve ter entre 15 e 1000 caracteres."},
      {{{"id", nfce}, {"correcao", text}}, "erro Firebird: Carta de Correção (CC-e) é permitida apenas para NF-e Modelo 55."},
      {{{"id", rejected}, {"correcao", text}}, "erro Firebird: Somente NF-e autorizada pode receber Carta de Correção."},
      {{{"id", other + 1000}, {"correcao", text}}, "erro Firebird: Documento fiscal não encontrado."},
  };
  {
    // The first letter is rejected and the second accepted, so one document shows what a rejection
    // does to the numbering.
    FakeSefaz sefaz({soap(ret_env_evento("594", "Rejeicao: Numero de sequencia maior que o permitido", "110110")),
                     soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", "110110"))});
    for (const auto& b : bad) EXPECT_EQ(fails("fiscal-cce", b.payload), b.text) << b.payload.dump().substr(0, 80);
    EXPECT_EQ(sefaz.server->seen().size(), 0u);
    // A rejected letter leaves its number for the next one.
    json no = ok("fiscal-cce", {{"id", other}, {"correcao", chars(15, "ã")}});
    EXPECT_EQ(no["success"], false);
    EXPECT_EQ(no["message"], "SEFAZ rejeitou a CC-e [594]: Rejeicao: Numero de sequencia maior que o permitido");
    EXPECT_EQ(no["rejeicao"]["codigo"], "594");
    EXPECT_FALSE(no.contains("sequencia"));
    // Exactly 1000 characters, the upper limit, as the rejected letter before had exactly 15, the
    // lower one. With two bytes per character, a limit counted in bytes would refuse this one.
    json yes = ok("fiscal-cce", {{"id", other}, {"correcao", chars(1000, "ã")}});
    EXPECT_EQ(yes["sequencia"], 1);
    auto seen = sefaz.server->seen_after(2);
    ASSERT_EQ(seen.size(), 2u);
    // Both messages carry sequence 01 in their Id: the rejected attempt did not use up the number.
    for (const auto& s : seen) EXPECT_TRUE(id_attr(between(body_of(s.request), "<envEvento", "</envEvento>")).ends_with("01"));
  }
  // Two letters at once take 1 and 2.
  const int64_t twice = document("55", "AUTORIZADO", 9);
  {
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", "110110"))});
    json r1, r2;
    std::thread t1([&] { r1 = ok("fiscal-cce", {{"id", twice}, {"correcao", text}}); });
    std::thread t2([&] { r2 = ok("fiscal-cce", {{"id", twice}, {"correcao", text}}); });
    t1.join();
    t2.join();
    // A set, because either call may come first. If both had taken the same number the set would
    // hold one element; a reply without a sequence would add a 0.
    EXPECT_EQ(std::set<int>({r1.value("sequencia", 0), r2.value("sequencia", 0)}), (std::set<int>{1, 2}));
  }
  EXPECT_EQ(status_of(other), "AUTORIZADO");
}

// ---------------------------------------------------------------- voiding

TEST_F(Events, VoidingAndItsList) {
  const std::string just = "Numeração pulada por falha do sistema";
  {
    FakeSefaz sefaz({soap(ret_inut("102", "Inutilizacao de numero homologado")),
                     soap(ret_inut("563", "Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de numeracao"))});
    // The model must be given as "65" to be taken as such: "NFCE" ends up as model 55 in the
    // stored row. The series and the last number are left out, and the row shows the defaults:
    // series 1, and a range from 15 to 15.
    json r = ok("fiscal-inutilizar", {{"modelo", "NFCE"}, {"numeroInicial", 15}, {"justificativa", just}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["cStat"], "102");
    EXPECT_EQ(r["protocolo"], "135260000000555");
    EXPECT_EQ(r["message"], "102 - Inutilizacao de numero homologado");
    json no = ok("fiscal-inutilizar", {{"modelo", "65 "}, {"serie", 2}, {"numeroInicial", 20}, {"numeroFinal", 30},
                                       {"justificativa", just}});
    EXPECT_EQ(no["success"], false);
    EXPECT_EQ(no["cStat"], "563");
    EXPECT_EQ(no["message"], "SEFAZ rejeitou a inutilização [563]: Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de numeracao");
    EXPECT_EQ(no["rejeicao"]["codigo"], "563");

    auto stored = rows("SELECT * FROM FISCAL_INUTILIZACOES ORDER BY ID");
    // Unlike a cancellation or a letter, a rejected voiding is stored as well, with status
    // REJEITADA and the authority's reason.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["STATUS"], "HOMOLOGADA");
    EXPECT_EQ(stored[0]["MODELO"], "55");
    EXPECT_EQ(stored[0]["SERIE"], 1);
    EXPECT_EQ(stored[0]["NUMERO_INICIAL"], 15);
    EXPECT_EQ(stored[0]["NUMERO_FINAL"], 15);
    EXPECT_EQ(stored[0]["PROTOCOLO"], "135260000000555");
    EXPECT_EQ(stored[0]["JUSTIFICATIVA"], just);
    EXPECT_EQ(stored[1]["STATUS"], "REJEITADA");
    EXPECT_EQ(stored[1]["MODELO"], "65");
    EXPECT_EQ(stored[1]["MOTIVO"], "563 - Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de numeracao");

    auto seen = sefaz.server->seen_after(2);
    ASSERT_EQ(seen.size(), 2u);
    const std::string sent = between(body_of(seen[0].request), "<inutNFe", "</inutNFe>");
    expect_valid(sent, "inutNFe_v4.00.xsd", "infInut");
    // The row keeps the signed request exactly as it was sent.
    EXPECT_EQ(stored[0]["XML_INUT"], sent);
    EXPECT_EQ(id_attr(sent).size(), 43u);
    EXPECT_EQ(tag_text(between(body_of(seen[1].request), "<inutNFe", "</inutNFe>"), "mod"), "65");

    json list = ok("fiscal-list-inutilizacoes");
    ASSERT_EQ(list.size(), 2u);
    // The list runs from the newest to the oldest, the opposite of the query by ID above, so the
    // rejected request comes first.
    EXPECT_EQ(list[0]["status"], "REJEITADA");
    EXPECT_EQ(list[0]["cStat"], "563");
    EXPECT_FALSE(list[0]["rejeicaoTitulo"].get<std::string>().empty());
    EXPECT_EQ(list[0]["numeroInicial"], 20);
    EXPECT_EQ(list[0]["numeroFinal"], 30);
    EXPECT_EQ(list[0]["serie"], 2);
    EXPECT_EQ(list[1]["status"], "HOMOLOGADA");
    // The code and the title of a rejection are filled in for refused requests; for an accepted
    // one both are empty and the protocol is what counts.
    EXPECT_EQ(list[1]["cStat"], "");
    EXPECT_EQ(list[1]["rejeicaoTitulo"], "");
    EXPECT_EQ(list[1]["protocolo"], "135260000000555");
    // A date and a time down to the second, with no fraction and no zone, take 19 characters.
    EXPECT_EQ(list[1]["data"].get<std::string>().size(), 19u);
  }
  struct Bad {
    json payload;
    std::string text;
  };
  const std::string range = "Informe uma faixa numérica válida (Número Inicial <= Número Final).";
  // Numbers run from 1 to 999999999 and the series up to 999. The value 5000000000 is there for
  // its size: cut to 32 bits it would become 705032704, which looks like a valid number, so it has
  // to be refused before any narrowing. A payload that is not an object has no first number and
  // fails as a range. As elsewhere, the reason is measured after trimming.
  const Bad bad[] = {
      {{{"numeroInicial", 0}, {"numeroFinal", 5}, {"justificativa", just}}, range},
      {{{"numeroFinal", 5}, {"justificativa", just}}, range},
      {{{"numeroInicial", 6}, {"numeroFinal", 5}, {"justificativa", just}}, range},
      {{{"numeroInicial", -1}, {"justificativa", just}}, range},
      {{{"serie", 1000}, {"numeroInicial", 1}, {"justificativa", just}}, range},
      {{{"numeroInicial", 1}, {"numeroFinal", 1000000000}, {"justificativa", just}}, range},
      {{{"numeroInicial", 1}, {"numeroFinal", 5000000000LL}, {"justificativa", just}}, range},
      {json("x"), range},
      {{{"numeroInicial", 1}, {"justificativa", " abcdefghijklmn "}}, "Justificativa de inutilização deve ter no mínimo 15 caracteres."},
      {{{"numeroInicial", 1}, {"justificativa", chars(256)}}, "A justificativa deve ter no máximo 255 caracteres."},
  };
  FakeSefaz sefaz({soap(ret_inut("102", "Inutilizacao de numero homologado"))});
  for (const auto& b : bad) EXPECT_EQ(fails("fiscal-inutilizar", b.payload), b.text) << b.payload.dump().substr(0, 80);
  EXPECT_EQ(sefaz.server->seen().size(), 0u);
  // The two rows come from the first block; none of the refused requests left one.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_INUTILIZACOES"), 2);
}

// ---------------------------------------------------------------- store failures and the other records

// A row the database refuses after the SEFAZ answered (a trigger of this
// test raises it): the answer is told, nothing is half written.
TEST_F(Events, StoreFailuresAfterTheSefazAnswered) {
  // The tests share one database, so this exception and the triggers that use it are dropped again
  // within the test. The triggers let the real insert or update fail at a chosen moment, after the
  // authority's answer has arrived.
  exec("CREATE EXCEPTION E_TESTE_GRAVACAO 'gravação recusada pelo teste'");
  const int64_t doc = document("65", "AUTORIZADO", 31);
  // Only cancellation events are refused; other event types could still be stored.
  exec("CREATE TRIGGER T_TESTE_EVENTO FOR FISCAL_EVENTOS BEFORE INSERT AS BEGIN IF (NEW.TIPO_EVENTO = '110111') THEN "
       "EXCEPTION E_TESTE_GRAVACAO; END");
  {
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e"))});
    // The error must name the protocol: the cancellation is valid at the authority although
    // nothing could be stored, and this text is what tells the user so.
    const std::string e = fails("fiscal-cancel-document", {{"id", doc}, {"justificativa", "Cliente desistiu da compra"}});
    EXPECT_TRUE(e.starts_with("Evento registrado na SEFAZ (protocolo 135260000000999), mas não foi possível gravar no "
                              "banco: O banco de dados recusou a operação (código Firebird 335544517)."))
        << e;
    // The event row and the new status stand or fall together: as the insert was refused, the
    // document is still shown as authorised.
    EXPECT_EQ(status_of(doc), "AUTORIZADO");
    EXPECT_EQ(sefaz.server->seen_after(1).size(), 1u);
  }
  exec("DROP TRIGGER T_TESTE_EVENTO");

  // A voided range stays voided at the SEFAZ whether or not its row is
  // written: the answer says so, for a retry would only be refused (563).
  exec("CREATE TRIGGER T_TESTE_INUT FOR FISCAL_INUTILIZACOES BEFORE INSERT AS BEGIN EXCEPTION E_TESTE_GRAVACAO; END");
  struct Voiding {
    std::string cstat, motivo, starts;
  };
  // The two outcomes need different messages. After 102 the range is really voided, so the
  // protocol is given before the database error. After 563 nothing was registered, and the
  // database error alone is enough.
  const Voiding voidings[] = {
      {"102", "Inutilizacao de numero homologado",
       "Inutilização registrada na SEFAZ (protocolo 135260000000555), mas não foi possível gravar no banco: O banco de dados recusou a operação (código Firebird 335544517)."},
      {"563", "Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de numeracao", "O banco de dados recusou a operação (código Firebird 335544517)."},
  };
  for (const auto& v : voidings) {
    SCOPED_TRACE(v.cstat);
    FakeSefaz sefaz({soap(ret_inut(v.cstat, v.motivo))});
    const std::string e =
        fails("fiscal-inutilizar", {{"numeroInicial", 15}, {"justificativa", "Numeração pulada por falha do sistema"}});
    EXPECT_TRUE(e.starts_with(v.starts)) << e;
    auto seen = sefaz.server->seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    expect_valid(between(body_of(seen[0].request), "<inutNFe", "</inutNFe>"), "inutNFe_v4.00.xsd", "infInut");
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_INUTILIZACOES"), 0);
  exec("DROP TRIGGER T_TESTE_INUT");

  // An authorised contingency document whose row refuses the answer: tried
  // twice, counted as authorised, its detail says so.
  const int64_t pending = contingency_nfce();
  // The trigger fires for this one document and only when it is being set to AUTORIZADO, so other
  // updates to the row still pass and other documents are not affected.
  exec(fmt::format("CREATE TRIGGER T_TESTE_DOC FOR DOCUMENTOS_FISCAIS BEFORE UPDATE AS BEGIN IF (NEW.ID = {} AND "
                   "NEW.STATUS = 'AUTORIZADO') THEN EXCEPTION E_TESTE_GRAVACAO; END",
                   pending));
  {
    FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e"))});
    json r = ok("fiscal-transmit-contingency");
    // The count follows the authority's answer and not the local row: the document is authorised,
    // even though it stays in contingency here and its detail carries the storage error.
    EXPECT_EQ(r["transmitidas"], 1);
    ASSERT_EQ(r["detalhes"].size(), 1u);
    const json& d = r["detalhes"][0];
    EXPECT_EQ(d["status"], "AUTORIZADO");
    EXPECT_EQ(d["protocolo"], "135260000000123");
    EXPECT_TRUE(d["erro"].get<std::string>().starts_with(
        "NFC-e autorizada na SEFAZ (protocolo 135260000000123), mas não foi possível gravar no banco: "))
        << d.dump();
    EXPECT_EQ(status_of(pending), "CONTINGENCIA");
  }
  exec("DROP TRIGGER T_TESTE_DOC");
  // The exception goes last: Firebird does not drop an exception while a trigger still refers to
  // it.
  exec("DROP EXCEPTION E_TESTE_GRAVACAO");
}

TEST_F(Events, ManifestationAndSubstitutionRecords) {
  const std::string key = "35261299999999000191550010000001231000001230";
  exec("DELETE FROM MDE_NOTAS_RECEBIDAS");
  exec("INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU) VALUES ('" + key + "', '000000000000001')");
  // Calls the storing function directly, with a reason far longer than its column, so that the cut
  // can be seen.
  auto stored = store_manifestation_event(pool(), key, "CIENCIA", "210210", "Ciencia da Operacao", "135",
                                          chars(300, "ç"), "891260000000001", "<evento/>");
  ASSERT_TRUE(stored) << db::db_error_message(stored.error());
  EXPECT_EQ(one("SELECT MANIFESTACAO FROM MDE_NOTAS_RECEBIDAS")["MANIFESTACAO"], "CIENCIA");
  json ev = one("SELECT * FROM FISCAL_EVENTOS WHERE TIPO_EVENTO = '210210'");
  // A received document has no row among the company's own documents, so the event is tied to it
  // by the access key alone.
  EXPECT_TRUE(ev["ID_DOCUMENTO"].is_null());
  EXPECT_EQ(ev["DESCRICAO"], "Ciencia da Operacao");
  // The column takes 250 characters: "135 - " uses 6, so 244 of the 300 letters remain. The cut is
  // counted in characters, because one counted in bytes could split a two-byte letter.
  EXPECT_EQ(common::utf8_length(ev["MOTIVO"].get<std::string>()), 250u);
  EXPECT_TRUE(ev["MOTIVO"].get<std::string>().starts_with("135 - çç"));
  // A key without a received row changes nothing there and still records the event.
  EXPECT_TRUE(store_manifestation_event(pool(), key.substr(0, 43) + "9", "CONFIRMADA", "210200", "Confirmacao da Operacao",
                                        "135", "ok", "891260000000002", "<evento/>"));

  const int64_t rejected = document("65", "REJEITADO", 41), authorised = document("65", "AUTORIZADO", 42);
  ASSERT_TRUE(mark_document_substituted(pool(), rejected, "Substituída pela reemissão"));
  // The call succeeds for the authorised document as well but leaves it unchanged: only the
  // rejected row becomes SUBSTITUIDO, so an authorised document can't lose its status this way.
  ASSERT_TRUE(mark_document_substituted(pool(), authorised, "Substituída pela reemissão"));
  EXPECT_EQ(status_of(rejected), "SUBSTITUIDO");
  EXPECT_EQ(status_of(authorised), "AUTORIZADO");
}


// ---------------------------------------------------------------- received NF-e

std::string gzip_base64(const std::string& data) {
  // The file name is fixed, so this helper is meant for one call at a time.
  const auto file = kEnv->fake / "doczip.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
  // The option -n keeps the name and time out of the gzip header, so equal texts give equal
  // output, and -w0 keeps base64 from inserting line breaks into the XML.
  return test::sh("gzip -c -n '" + file.string() + "' | base64 -w0").out;
}
// The NSU is written with 15 digits, so 6 becomes 000000000000006, the form in which the tests
// later read it from the table.
std::string doc_zip(int nsu, const std::string& schema, const std::string& content) {
  return fmt::format("<docZip NSU=\"{:015}\" schema=\"{}\">{}</docZip>", nsu, schema, content);
}
// A summary of a received document: issuer, value and status, but no items. Only the key and the
// issuer's name vary, so a test can tell by the name which summary filled a row.
std::string res_nfe(const std::string& key, const std::string& nome) {
  return "<resNFe " + kNs + " versao=\"1.01\"><chNFe>" + key + "</chNFe><CNPJ>11111111000191</CNPJ><xNome>" + nome +
         "</xNome><IE>110042490114</IE><dhEmi>2026-12-18T10:00:00-03:00</dhEmi><tpNF>1</tpNF><vNF>150.75</vNF>"
         "<digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal><dhRecbto>2026-12-18T10:00:05-03:00</dhRecbto>"
         "<nProt>135260000001111</nProt><cSitNFe>1</cSitNFe></resNFe>";
}
std::string ret_dist(const std::string& cstat, int ult, const std::string& zips) {
  // Any code other than 138 and 137 gets the text for misuse of the service; the tests use 656 for
  // that case.
  const std::string motivo = cstat == "138"   ? "Documento localizado"
                             : cstat == "137" ? "Nenhum documento localizado"
                                              : "Rejeicao: Consumo Indevido";
  // The highest NSU is fixed at 20, and the last one of this reply is the caller's. Without
  // documents the list element is left out entirely instead of being written empty.
  return fmt::format("<retDistDFeInt {} versao=\"1.01\"><tpAmb>2</tpAmb><verAplic>1.4.0</verAplic><cStat>{}</cStat>"
                     "<xMotivo>{}</xMotivo><dhResp>{}</dhResp><ultNSU>{:015}</ultNSU><maxNSU>000000000000020</maxNSU>"
                     "{}</retDistDFeInt>",
                     kNs, cstat, motivo, kWhen, ult, zips.empty() ? "" : "<loteDistDFeInt>" + zips + "</loteDistDFeInt>");
}
// The fake's own replies keep to the published layout.
test::ScriptedReply checked_dist(const std::string& inner) {
  auto lint = xmllint(inner, "distdfe/retDistDFeInt_v1.01.xsd");
  EXPECT_EQ(lint.code, 0) << lint.out;
  return soap(inner);
}
std::string received_key(int n) {
  // The literal holds 25 digits: state, year-month, CNPJ, model and series. With the number (9),
  // the emission type (1) and the code (8) that makes 43, and the check digit completes the 44.
  // Distinct values of n give distinct keys.
  std::string key = fmt::format("4126121111111100019155001{:09}1{:08}", n, n);
  return key + std::to_string(nfe_check_digit(key));
}

// Adds to the base fixture an empty table of received documents and a distribution position set
// back to zero, so that each test knows from which NSU the first request will ask.
class Received : public Events {
 protected:
  void SetUp() override {
    Events::SetUp();
    exec("DELETE FROM MDE_NOTAS_RECEBIDAS");
    exec("UPDATE EMPRESA_FISCAL SET MDE_ULTIMO_NSU = '000000000000000' WHERE ID = 1");
  }
  // A full authorised NF-e as the distribution hands it over: a document the
  // program signed, wrapped with its protocol; checked against procNFe.
  std::pair<std::string, std::string> full_nfe() {
    const int64_t id = contingency_nfce();
    const json row = one("SELECT CHAVE_ACESSO, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id));
    // The stored text may have something in front of the document, so what is wrapped below starts
    // at the first "<NFe".
    const std::string key = row["CHAVE_ACESSO"], sent = row["XML_ENVIO"];
    std::string prot = prot_nfe("100", "Autorizado o uso da NF-e");
    // prot_nfe() carries a fixed key of 44 characters. It is exchanged for the document's own, so
    // that the protocol and the document belong together.
    prot.replace(prot.find("35261222222222000191650010000000411000000410"), 44, key);
    const std::string proc = wrap_nfe_proc(sent.substr(sent.find("<NFe")), prot);
    expect_valid(proc, "procNFe_v4.00.xsd", "");
    return {key, proc};
  }
  std::string nsu() { return one("SELECT MDE_ULTIMO_NSU AS N FROM EMPRESA_FISCAL WHERE ID = 1")["N"]; }
  json received(const std::string& key) { return one("SELECT * FROM MDE_NOTAS_RECEBIDAS WHERE CHAVE_ACESSO = '" + key + "'"); }
};

// The request the fake received: its distDFeInt passes the schema.
std::string dist_request(FakeSefaz& sefaz) {
  // Expects exactly one request, so it fits blocks in which the fake is asked once. It checks that
  // the request went to the national host and path, and returns the distDFeInt element for checks
  // on its fields.
  auto seen = sefaz.server->seen_after(1);
  EXPECT_EQ(seen.size(), 1u);
  if (seen.empty()) return "";
  EXPECT_NE(seen[0].request.find("Host: hom1.nfe.fazenda.gov.br"), std::string::npos);
  EXPECT_NE(seen[0].request.find("/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx"), std::string::npos);
  const std::string req = between(body_of(seen[0].request), "<distDFeInt", "</distDFeInt>");
  expect_valid(req, "distdfe/distDFeInt_v1.01.xsd", "");
  return req;
}

TEST_F(Received, SyncByNsuAndByKey) {
  const auto [full_key, proc] = full_nfe();
  const std::string k1 = received_key(1234), k3 = received_key(1236);
  const std::string summary = res_nfe(full_key, "Distribuidora Sul Ltda"), other = res_nfe(k1, "Atacado Norte SA");
  expect_valid(summary, "distdfe/resNFe_v1.01.xsd", "");
  // Beyond the summary's 60 characters on purpose: the reader cuts to its column.
  const std::string long_name(200, 'N');
  // The blanks alone exceed the size allowed for one inflated document, so this entry has to be
  // left out although its compressed form is tiny.
  const std::string oversized = "<resNFe><chNFe>" + received_key(1237) + "</chNFe>" +
                                std::string(kMaxDocZipBytes + 16, ' ') + "</resNFe>";
  // Five entries, two of them unusable: number 3 is not gzip and number 4 inflates to too much.
  // Three rows are therefore expected, and the position still moves on to 5, so a bad entry does
  // not hold up the ones after it.
  const std::string first = doc_zip(1, "resNFe_v1.01.xsd", gzip_base64(summary)) +
                            doc_zip(2, "resNFe_v1.01.xsd", gzip_base64(other)) +
                            doc_zip(3, "resNFe_v1.01.xsd", common::base64_encode("isto nao e gzip")) +
                            doc_zip(4, "resNFe_v1.01.xsd", gzip_base64(oversized)) +
                            doc_zip(5, "resNFe_v1.01.xsd", gzip_base64(res_nfe(k3, long_name)));
  {
    FakeSefaz sefaz({checked_dist(ret_dist("138", 5, first))});
    json r = ok("fiscal-mde-sync", {{"chaveAcesso", ""}});
    EXPECT_EQ(r, json({{"success", true}, {"cStat", "138"}, {"xMotivo", "Documento localizado"},
                       {"ultNsu", "000000000000005"}, {"maxNsu", "000000000000020"}, {"novasNotas", 3},
                       {"totalRetornados", 3}}));
    const std::string req = dist_request(sefaz);
    EXPECT_EQ(tag_text(req, "ultNSU"), "000000000000000");
    EXPECT_EQ(tag_text(req, "CNPJ"), kCnpj);
  }
  EXPECT_EQ(nsu(), "000000000000005");
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM MDE_NOTAS_RECEBIDAS"), 3);
  json row = received(full_key);
  // A summary leaves the full XML empty. It is filled when the complete document arrives, in the
  // second reply below.
  EXPECT_EQ(row["XML_COMPLETO"], "");
  EXPECT_EQ(row["NSU"], "000000000000001");
  EXPECT_EQ(row["EMIT_CNPJ"], "11111111000191");
  EXPECT_EQ(row["EMIT_NOME"], "Distribuidora Sul Ltda");
  EXPECT_EQ(row["DATA_EMISSAO"], "2026-12-18T10:00:00-03:00");
  EXPECT_EQ(row["SITUACAO_NFE"], "1");
  EXPECT_EQ(row["MANIFESTACAO"], "SEM_MANIFESTACAO");
  // The name had 200 letters and the column takes 150; the rest is cut off and the row is still
  // stored.
  EXPECT_EQ(received(k3)["EMIT_NOME"], std::string(150, 'N'));

  // The full NF-e fills its summary row; a summary never overwrites a row.
  const std::string second = doc_zip(6, "procNFe_v4.00.xsd", gzip_base64(proc)) +
                             doc_zip(7, "resNFe_v1.01.xsd", gzip_base64(res_nfe(full_key, "Outro Nome"))) +
                             doc_zip(8, "resNFe_v1.01.xsd", gzip_base64(res_nfe(k1, "Outro Nome")));
  {
    FakeSefaz sefaz({checked_dist(ret_dist("138", 8, second))});
    json r = ok("fiscal-mde-sync");
    // One of the three counts as new: the full document, although its row was already there as a
    // summary. The two repeated summaries count only among the documents returned.
    EXPECT_EQ(r["novasNotas"], 1);
    EXPECT_EQ(r["totalRetornados"], 3);
    EXPECT_EQ(tag_text(dist_request(sefaz), "ultNSU"), "000000000000005");
  }
  row = received(full_key);
  EXPECT_EQ(row["XML_COMPLETO"], proc);
  // The row takes over the NSU of the full document (6) and keeps the name from its first summary.
  // The later summary, number 7, changes neither.
  EXPECT_EQ(row["NSU"], "000000000000006");
  EXPECT_EQ(row["EMIT_NOME"], "Distribuidora Sul Ltda");
  EXPECT_EQ(received(k1)["EMIT_NOME"], "Atacado Norte SA");
  EXPECT_EQ(nsu(), "000000000000008");

  struct Case {
    std::string name, key, cstat;
    bool by_key;
    std::string nsu_after;
  };
  // The replies report 9, 10 and 11 as the last NSU. Asked by key, the position stays at 8, since
  // nothing was read in sequence. With 43 characters the request goes by NSU and 10 is stored,
  // even though 656 is no success. With 44 characters and a letter the request goes by NSU too,
  // but 11 is not stored and the position stays at 10.
  const Case cases[] = {
      {"44 dígitos: só aquela NF-e", full_key, "137", true, "000000000000008"},
      {"43 caracteres: pelo NSU, guardado também fora de 137/138", full_key.substr(0, 43), "656", false,
       "000000000000010"},
      {"44 caracteres com letra: pelo NSU, sem mexer no NSU", full_key.substr(0, 43) + "A", "138", false,
       "000000000000010"},
  };
  int ult = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = nsu();
    FakeSefaz sefaz({checked_dist(ret_dist(c.cstat, ult++, ""))});
    json r = ok("fiscal-mde-sync", {{"chaveAcesso", "  " + c.key + " "}});
    // 137, nothing found, is a normal result of a query; only the 656 of these cases makes success
    // false.
    EXPECT_EQ(r["success"], c.cstat != "656");
    EXPECT_EQ(r["novasNotas"], 0);
    const std::string req = dist_request(sefaz);
    EXPECT_EQ(tag_text(req, "chNFe"), c.by_key ? c.key : "");
    EXPECT_EQ(tag_text(req, "ultNSU"), c.by_key ? "" : before);
    EXPECT_EQ(nsu(), c.nsu_after);
  }
}

// A reply whose documents pass what one reply may inflate to: the documents
// left out are asked for again, from the last one kept.
TEST_F(Received, AListCutBySizeResumesAfterItsLastKeptDocument) {
  // Six summaries of 12 MiB each: five fit, the sixth does not. The blanks
  // go after each of the 12 closing tags, a text node xmllint still reads.
  auto big_summary = [&](int n) {
    const std::string summary = res_nfe(received_key(500 + n), "Fornecedor " + std::to_string(n));
    std::string out;
    size_t from = 0;
    // Copies the summary up to the end of each closing tag and then adds 1 MiB of blanks. With 12
    // closing tags that makes 12 MiB per document, so five take 60 MiB and six would take 72.
    for (size_t at; (at = summary.find("</", from)) != std::string::npos;) {
      const size_t end = summary.find('>', at) + 1;
      out.append(summary, from, end - from);
      out.append(size_t{1} << 20, ' ');
      from = end;
    }
    return out;
  };
  expect_valid(big_summary(6), "distdfe/resNFe_v1.01.xsd", "");
  std::string zips;
  for (int n = 1; n <= 6; ++n) zips += doc_zip(n, "resNFe_v1.01.xsd", gzip_base64(big_summary(n)));
  {
    // The reply itself claims 7 as its last NSU. Storing that number would lose the sixth document
    // for good, so the position must stop at 5, the last one kept.
    FakeSefaz sefaz({checked_dist(ret_dist("138", 7, zips))});
    json r = ok("fiscal-mde-sync");
    EXPECT_EQ(r["novasNotas"], 5);
    EXPECT_EQ(r["totalRetornados"], 5);
    EXPECT_EQ(tag_text(dist_request(sefaz), "ultNSU"), "000000000000000");
  }
  EXPECT_EQ(nsu(), "000000000000005");
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM MDE_NOTAS_RECEBIDAS"), 5);

  // The distribution answers from that NSU: the sixth and what came since.
  const std::string rest = doc_zip(6, "resNFe_v1.01.xsd", gzip_base64(big_summary(6))) +
                           doc_zip(7, "resNFe_v1.01.xsd", gzip_base64(res_nfe(received_key(507), "Fornecedor 7")));
  {
    FakeSefaz sefaz({checked_dist(ret_dist("138", 7, rest))});
    json r = ok("fiscal-mde-sync");
    // The sixth document, left out before, arrives together with a seventh one, and the position
    // then reaches the 7 that the reply reports.
    EXPECT_EQ(r["novasNotas"], 2);
    EXPECT_EQ(tag_text(dist_request(sefaz), "ultNSU"), "000000000000005");
  }
  EXPECT_EQ(nsu(), "000000000000007");
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM MDE_NOTAS_RECEBIDAS"), 7);
  EXPECT_EQ(received(received_key(506))["NSU"], "000000000000006");
  EXPECT_EQ(received(received_key(506))["EMIT_NOME"], "Fornecedor 6");
}

TEST_F(Received, ListAndFullXml) {
  const std::string k100 = received_key(100), k101 = received_key(101), empty = received_key(102);
  // The two tags take 9 and 10 characters, so 81 letters bring the text to exactly 100, the limit
  // at which the list decides whether a full XML is present.
  const std::string x100 = "<nfeProc>" + std::string(100 - 19, 'x') + "</nfeProc>";
  ASSERT_EQ(x100.size(), 100u);
  exec("INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU, EMIT_NOME, VALOR_TOTAL, XML_COMPLETO) VALUES ('" + k100 +
       "', '1', 'Fornecedor A', 10.5, '" + x100 + "')");
  // One blank more than the first row, so 101 characters: this row is listed as having its full
  // XML and the one with 100 is not.
  exec("INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU, XML_COMPLETO, IMPORTADA_COMPRA) VALUES ('" + k101 +
       "', '2', '" + x100 + " ', 1)");
  exec("INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU, XML_COMPLETO) VALUES ('" + empty + "', '3', '')");
  json list = ok("fiscal-mde-list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["chaveAcesso"], empty);  // newest first
  EXPECT_EQ(list[1]["temXmlCompleto"], true);
  EXPECT_EQ(list[1]["importadaCompra"], true);
  EXPECT_EQ(list[2]["temXmlCompleto"], false);
  EXPECT_EQ(list[2]["emitNome"], "Fornecedor A");
  EXPECT_EQ(list[2]["valorTotal"], 10.5);
  EXPECT_EQ(list[2]["manifestacao"], "SEM_MANIFESTACAO");
  EXPECT_EQ(list[0]["emitCnpj"], "");

  json xml = ok("fiscal-mde-xml", {{"chaveAcesso", k100}});
  EXPECT_EQ(xml, json({{"success", true}, {"chaveAcesso", k100}, {"xml", x100}}));
  // The XML is handed out for this key although the list shows the row without a full XML: the two
  // channels do not use the same test.
  EXPECT_EQ(ok("fiscal-mde-xml", k100)["xml"], x100);  // a bare string is the key
  // The stored document comes back byte for byte, its closing line break too.
  exec("UPDATE MDE_NOTAS_RECEBIDAS SET XML_COMPLETO = XML_COMPLETO || ASCII_CHAR(10) WHERE CHAVE_ACESSO = '" + k100 +
       "'");
  EXPECT_EQ(ok("fiscal-mde-xml", k100)["xml"], x100 + "\n");
  EXPECT_EQ(fails("fiscal-mde-xml", {{"chaveAcesso", k100.substr(0, 43)}}), kMdeKeyInvalid);
  // A row whose XML is still empty and a key with no row at all get the same answer: the XML is
  // not there yet. Only a malformed key is told apart.
  EXPECT_EQ(fails("fiscal-mde-xml", {{"chaveAcesso", empty}}), kMdeXmlNotYet);
  EXPECT_EQ(fails("fiscal-mde-xml", {{"chaveAcesso", received_key(999)}}), kMdeXmlNotYet);
}

// What the national reception received: the generic event schema and the
// signature, the 2014 manifestation package, and the detail's own schema.
std::string manifestation_request(const std::string& request, const std::string& tp) {
  EXPECT_NE(request.find("Host: hom1.nfe.fazenda.gov.br"), std::string::npos);
  EXPECT_NE(request.find("/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx"), std::string::npos);
  const std::string env = between(body_of(request), "<envEvento", "</envEvento>");
  expect_valid(env, "evento_generico/envEvento_v1.00.xsd", "infEvento");
  expect_valid(env, "evento_manifestacao_destinatario/envConfRecebto_v1.00.xsd", "");
  // The detail has its own schema and must be validated as a document by itself. Cut out of the
  // envelope it no longer inherits the namespace, so the declaration is inserted right after the
  // element's name.
  std::string det = between(env, "<detEvento", "</detEvento>");
  det.insert(std::string("<detEvento").size(), " " + kNs);
  expect_valid(det, "evento_manifestacao_destinatario/e" + tp + "_v1.00.xsd", "");
  EXPECT_EQ(tag_text(env, "cOrgao"), "91");
  EXPECT_EQ(tag_text(env, "tpEvento"), tp);
  return env;
}

TEST_F(Received, ManifestationsAndTheirFollowUp) {
  // Whatever the company's state, the event goes to the national environment.
  exec("UPDATE EMPRESA_FISCAL SET UF = 'PR' WHERE ID = 1");
  const auto [key, proc] = full_nfe();
  // The reply to the follow-up request: the full document that the distribution gives out once the
  // event is registered.
  const std::string release = ret_dist("138", 30, doc_zip(30, "procNFe_v4.00.xsd", gzip_base64(proc)));
  // Here asked is the code in the payload and sent the one expected in the message. The flag
  // fetches says whether the full document is requested afterwards.
  struct Case {
    std::string asked, sent, state, description;
    bool fetches;
  };
  // Only the confirmation and the awareness event lead to a second request for the full XML; a
  // buyer who rejects the operation does not get one. The last case asks for a code that is no
  // manifestation and is sent as awareness.
  const Case cases[] = {
      {"210200", "210200", "CONFIRMADA", "Confirmacao da Operacao", true},
      {"210210", "210210", "CIENCIA", "Ciencia da Operacao", true},
      {"210220", "210220", "DESCONHECIDA", "Desconhecimento da Operacao", false},
      {"210240", "210240", "NAO_REALIZADA", "Operacao nao Realizada", false},
      {"110111", "210210", "CIENCIA", "Ciencia da Operacao", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    exec("DELETE FROM MDE_NOTAS_RECEBIDAS");
    exec("DELETE FROM FISCAL_EVENTOS");
    exec("INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU, XML_COMPLETO) VALUES ('" + key + "', '1', '')");
    // The script has both replies even for the cases that need one; the count of requests below
    // shows whether the second was used.
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", c.sent)), checked_dist(release)});
    json r = ok("fiscal-mde-manifest", {{"chaveAcesso", key}, {"tipoEvento", c.asked}});
    EXPECT_EQ(r, json({{"success", true}, {"manifestacao", c.state}, {"protocolo", "135260000000999"},
                       {"baixouXmlCompleto", c.fetches},
                       {"message", c.description + " registrada na SEFAZ (135 - Evento registrado e vinculado a NF-e)."}}));
    auto seen = sefaz.server->seen_after(c.fetches ? 2 : 1);
    ASSERT_EQ(seen.size(), c.fetches ? 2u : 1u);
    const std::string env = manifestation_request(seen[0].request, c.sent);
    if (c.sent == "210240") EXPECT_EQ(tag_text(env, "xJust"), "Operacao nao realizada pelo destinatario");
    // The follow-up asks for this one key and not from an NSU.
    if (c.fetches) EXPECT_EQ(tag_text(body_of(seen[1].request), "chNFe"), key);
    const json row = received(key);
    EXPECT_EQ(row["MANIFESTACAO"], c.state);
    EXPECT_EQ(row["XML_COMPLETO"], c.fetches ? proc : "");
    const json ev = one("SELECT * FROM FISCAL_EVENTOS");
    EXPECT_EQ(ev["TIPO_EVENTO"], c.sent);
    EXPECT_EQ(ev["SEQUENCIA"], 1);
    EXPECT_EQ(ev["STATUS"], "HOMOLOGADO");
    EXPECT_EQ(ev["PROTOCOLO"], "135260000000999");
    // The event is stored with its signature intact: the text read back from the database still
    // verifies.
    EXPECT_EQ(xmlsec_verify(ev["XML_EVENTO"], "infEvento").code, 0);
  }

  exec("DELETE FROM FISCAL_EVENTOS");
  exec("UPDATE MDE_NOTAS_RECEBIDAS SET MANIFESTACAO = 'SEM_MANIFESTACAO'");
  {
    // 573 (a duplicate event) counts as registered; the follow-up finds nothing new.
    FakeSefaz sefaz({soap(ret_env_evento("573", "Rejeicao: Duplicidade de evento", "210210")),
                     checked_dist(ret_dist("137", 31, ""))});
    // No event type is given, which again means awareness: the row ends in CIENCIA.
    json r = ok("fiscal-mde-manifest", {{"chaveAcesso", key}});
    EXPECT_EQ(r["baixouXmlCompleto"], false);
    EXPECT_EQ(received(key)["MANIFESTACAO"], "CIENCIA");
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS"), 1);
  }
  {
    FakeSefaz sefaz({soap(ret_env_evento("650", "Rejeicao: Evento de Ciencia da Operacao para NF-e Cancelada", "210200"))});
    // In contrast to a cancellation, where a rejection is a normal reply, a rejected manifestation
    // is an error of the channel. The row keeps its state from the block before, and no second
    // event is stored.
    EXPECT_EQ(fails("fiscal-mde-manifest", {{"chaveAcesso", key}, {"tipoEvento", "210200"}}),
              "Ambiente Nacional rejeitou a manifestação [650]: Rejeicao: Evento de Ciencia da Operacao para NF-e "
              "Cancelada");
    EXPECT_EQ(received(key)["MANIFESTACAO"], "CIENCIA");
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS"), 1);
  }
  {
    // A key without a received row: only the event records it.
    const std::string stranger = received_key(4321);
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", "210240"))});
    ok("fiscal-mde-manifest",
       {{"chaveAcesso", stranger}, {"tipoEvento", "210240"}, {"justificativa", "  Mercadoria devolvida na portaria  "}});
    const std::string env = manifestation_request(sefaz.server->seen_after(1).at(0).request, "210240");
    EXPECT_EQ(tag_text(env, "xJust"), "Mercadoria devolvida na portaria");
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM MDE_NOTAS_RECEBIDAS WHERE CHAVE_ACESSO = '" + stranger + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS WHERE CHAVE_ACESSO = '" + stranger + "'"), 1);
  }
  {
    // Refused before anything is signed or sent.
    FakeSefaz sefaz({soap(ret_env_evento("135", "Evento registrado e vinculado a NF-e", "210240"))});
    // An empty reason is refused here, whereas leaving the field out gave the standard text in the
    // table above. "curta demais" has 12 characters, below the minimum, and 256 is one over the
    // maximum.
    for (const std::string& just : {std::string(), std::string("curta demais"), std::string(256, 'j')})
      EXPECT_EQ(fails("fiscal-mde-manifest", {{"chaveAcesso", key}, {"tipoEvento", "210240"}, {"justificativa", just}}),
                kMdeJustificationLength);
    EXPECT_EQ(fails("fiscal-mde-manifest", {{"chaveAcesso", key.substr(0, 43)}}), kEventKeysInvalid);
    EXPECT_TRUE(sefaz.server->seen().empty());
    // The two events are those of the duplicate and of the unknown key above; the refused calls
    // added none.
    EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_EVENTOS"), 2);
  }
}

// ---------------------------------------------------------------- re-emission

class Reemission : public Events {
 protected:
  // Inserts a document with a chosen type, status, code and XML, including combinations that an
  // emission would not leave behind. Extra columns and values are spliced into the SQL as given,
  // so both must start with a comma and match in number. The XML goes inside single quotes and
  // must not contain one. The name, document and total are fixed, so a test can tell values taken
  // from the columns from values read in the XML.
  int64_t stored(const std::string& tipo, const std::string& modelo, const std::string& status, int numero,
                 const std::string& cstat, const std::string& xml, const std::string& extra_cols = "",
                 const std::string& extra_vals = "") {
    auto r = kEnv->tdb->admin().query(fmt::format(
        "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, "
        "MOTIVO_STATUS, VALOR_TOTAL, XML_ENVIO, CSTAT, DEST_NOME, DEST_CNPJ_CPF{}) VALUES ('{}', '{}', 1, {}, '', "
        "CURRENT_TIMESTAMP, '{}', 'HOMOLOGACAO', 'Rejeição SEFAZ', 80, '{}', '{}', 'Cliente Balcao', '98765432100'{}) "
        "RETURNING ID",
        extra_cols, tipo, modelo, numero, status, xml, cstat, extra_vals));
    EXPECT_TRUE(r && !r->empty());
    return r && !r->empty() ? db::row_to_json_ms(std::move(r->front()))["ID"].get<int64_t>() : 0;
  }
  json sale_data() {
    const int64_t session = cash_session();
    static int n = 0;
    // Two units at 9.99 make the 19.98 of the payment. The offset of 700 keeps these request ids
    // apart from those of contingency_nfce().
    json done = ok("finalizar-venda", {{"requestId", request_id(++n + 700)},
                                       {"sessionId", session},
                                       {"venda", {{"itens", {{{"id", 10}, {"quantidade", 2}, {"preco", 9.99}}}}}},
                                       {"desconto", 0},
                                       {"pagamentos", {{"total", 19.98}, {"dinheiro", 19.98}}}});
    return sale_data_of(done.value("saleId", int64_t{0}));
  }
  // An NF-e of a checkout sale that the authoriser refused.
  int64_t rejected_nfe(const std::string& inf_cpl = "") {
    // The fake lives only as long as this function, so the caller can then start its own with
    // another script.
    FakeSefaz sefaz({soap(ret_envi_nfe("225", "Rejeicao: Falha no Schema XML do lote de NFe"))});
    json data = sale_data();
    // With an empty text the field is left out altogether, so the emission is tested without it
    // and not with an empty value.
    if (!inf_cpl.empty()) data["informacoesComplementares"] = inf_cpl;
    json r = ok("fiscal-emit-nfe", data);
    EXPECT_EQ(r["status"], "REJEITADO") << r.dump().substr(0, 400);
    return r.value("id", int64_t{0});
  }
  int64_t docs() { return count("SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS"); }
};

std::string xpath(const std::string& xml, const std::string& expr) {
  // The expression stands inside double quotes on the command line, so strings within it have to
  // use single quotes.
  const auto file = kEnv->fake / "xpath.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  std::string out = test::sh("xmllint --xpath \"" + expr + "\" '" + file.string() + "' 2>&1").out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Reemission, StoredDocumentsReadBack) {
  const std::string nfe =
      "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe1\" versao=\"4.00\"><ide><natOp>VENDA A PRAZO"
      "</natOp></ide><emit><CNPJ>22222222000191</CNPJ><xNome>Loja</xNome></emit><dest><CPF>12345678909</CPF>"
      "<xNome>Ana &amp;lt; Souza</xNome><enderDest><xLgr>Rua A</xLgr><xMun>Sao Paulo</xMun><UF>SP</UF><CEP>01001000"
      "</CEP></enderDest><IE>ISENTO</IE></dest><det nItem=\"1\"><prod><cProd>7</cProd><xProd>Caderno</xProd><NCM>48202000"
      "</NCM><CFOP>5405</CFOP><uCom>CX</uCom><qCom>2.0000</qCom><vUnCom>9.99</vUnCom><vDesc>1.00</vDesc></prod><imposto>"
      "<ICMS><ICMSSN102><CSOSN>500</CSOSN></ICMSSN102></ICMS></imposto></det><det nItem=\"2\"><prod><cProd>8</cProd>"
      "<xProd>Caneta</xProd><qCom>2,5</qCom><vUnCom>1.5e0</vUnCom><pICMS>18</pICMS></prod></det><det nItem=\"3\"><prod>"
      "<NCM>96081000</NCM><qCom>-1</qCom></prod></det><pag><detPag><tPag>01</tPag><vPag>30.00</vPag></detPag></pag>"
      "<infAdic><infCpl>Pedido 77</infCpl></infAdic></infNFe></NFe>";
  // This service document lacks a description, a value and a rate, so the preview has to fill them
  // from the row or from defaults. The one below carries all three but no customer name.
  const std::string dps_bare =
      "<DPS xmlns=\"http://www.sped.fazenda.gov.br/nfse\"><infDPS Id=\"DPS1\"><toma><CNPJ>11222333000181</CNPJ><xNome>"
      "Oficina Azul</xNome><email>contato@azul.com.br</email></toma><serv><cServ><cTribNac>010701</cTribNac></cServ>"
      "</serv><valores><trib><tribMun><tpRetISSQN>3</tpRetISSQN></tribMun></trib></valores></infDPS></DPS>";
  const std::string dps_full =
      "<DPS xmlns=\"http://www.sped.fazenda.gov.br/nfse\"><infDPS Id=\"DPS2\"><toma><CPF>12345678909</CPF></toma><serv>"
      "<cServ><cTribNac>140101</cTribNac><xDescServ>Troca de tela</xDescServ></cServ></serv><valores><vServPrest><vServ>"
      "150.75</vServ></vServPrest><trib><tribMun><tpRetISSQN>2</tpRetISSQN><pAliq>5.00</pAliq></tribMun></trib>"
      "</valores></infDPS></DPS>";
  // The status is matched without regard to case or surrounding blanks. The next row has status
  // ERRO, which may be emitted again as well, and its type and model contradict each other on
  // purpose.
  const int64_t lower = stored("NFE", "55", " rejeitado ", 11, "539", nfe);
  const int64_t erro = stored("nfce", "55", "ERRO", 12, "", "<NFe><ide></ide></NFe>");
  const int64_t nfse = stored("NFSE", "NFSE", "REJEITADO", 42, "E0312", dps_bare, ", ORIGEM_OS_ID", ", 0");
  const int64_t nfse_full = stored("nfse", "1", "REJEITADO", 43, "E0312", dps_full);

  json p = ok("fiscal-reemit-preview", {{"id", lower}});
  EXPECT_EQ(p["status"], " rejeitado");  // as stored, read with its trailing blanks dropped
  EXPECT_EQ(p["modelo"], "55");
  EXPECT_EQ(p["cStat"], "539");
  EXPECT_EQ(p["rejeicao"]["codigo"], "539");
  EXPECT_EQ(p["destNome"], "Ana &lt; Souza");  // the doubly escaped sign stays a reference
  EXPECT_EQ(p["destDocumento"], "12345678909");
  EXPECT_EQ(p["destIe"], "ISENTO");
  EXPECT_EQ(p["destUf"], "SP");
  EXPECT_EQ(p["destCep"], "01001000");
  EXPECT_EQ(p["destLogradouro"], "Rua A");
  EXPECT_EQ(p["destMunicipio"], "Sao Paulo");
  EXPECT_EQ(p["natOp"], "VENDA A PRAZO");
  EXPECT_EQ(p["infCpl"], "Pedido 77");
  // The amount comes from the row's column, since this XML has no total.
  EXPECT_EQ(p["valorTotal"], 80);
  // The payments that follow the items end them.
  ASSERT_EQ(p["itensCount"], 3);
  // The first item has nearly everything filled in. It has no ICMS rate, which is read as 0.
  EXPECT_EQ(p["itens"][0], json({{"codigo", "7"}, {"descricao", "Caderno"}, {"nome", "Caderno"}, {"ncm", "48202000"},
                                 {"cfop", "5405"}, {"unidade", "CX"}, {"quantidade", 2}, {"valorUnitario", 9.99},
                                 {"preco", 9.99}, {"desconto", 1}, {"csosn", "500"}, {"aliquotaIcms", 0}}));
  EXPECT_EQ(p["itens"][1]["quantidade"], 1);  // "2,5" is no number
  EXPECT_EQ(p["itens"][1]["valorUnitario"], 1.5);
  EXPECT_EQ(p["itens"][1]["aliquotaIcms"], 18);
  EXPECT_EQ(p["itens"][1]["ncm"], "00000000");
  // The third item has neither code nor description, so both are made from its position. Its
  // quantity of -1 is a number and is kept, unlike the "2,5" above, which was replaced by 1.
  EXPECT_EQ(p["itens"][2]["codigo"], "3");
  EXPECT_EQ(p["itens"][2]["descricao"], "Item 3");
  EXPECT_EQ(p["itens"][2]["nome"], "Item 3");
  EXPECT_EQ(p["itens"][2]["quantidade"], -1);
  // An XPath reader of the same XML agrees where the text search follows it.
  EXPECT_EQ(xpath(nfe, "string(//*[local-name()='dest']/*[local-name()='xNome'])"), p["destNome"].get<std::string>());
  EXPECT_EQ(xpath(nfe, "count(//*[local-name()='det'])"), "3");
  EXPECT_EQ(xpath(nfe, "string(//*[local-name()='dest']/*[local-name()='CPF'])"), "12345678909");

  p = ok("fiscal-reemit-preview", erro);  // a bare number is the id
  // The type decides the model: the row is of type nfce with model 55 and is shown as 65.
  EXPECT_EQ(p["modelo"], "65");
  // The XML has no recipient, so the name and document come from the row's columns. The address
  // fields have no such source and stay empty.
  EXPECT_EQ(p["destNome"], "Cliente Balcao");
  EXPECT_EQ(p["destDocumento"], "98765432100");
  for (auto k : {"destIe", "destUf", "destCep", "destLogradouro", "destMunicipio", "infCpl"}) EXPECT_EQ(p[k], "") << k;
  EXPECT_EQ(p["natOp"], "VENDA DE MERCADORIA");
  EXPECT_EQ(p["itens"], json::array());
  EXPECT_EQ(p["itensCount"], 0);
  // The row has no code of its own, so the one shown is the code found by classifying the
  // rejection.
  EXPECT_EQ(p["cStat"], p["rejeicao"]["codigo"]);

  p = ok("fiscal-reemit-preview", {{"id", nfse}});
  EXPECT_EQ(p["tipoDoc"], "NFSE");
  EXPECT_EQ(p["modelo"], "NFSE");
  // A zero stored as the origin comes back as 0 and is not treated as absent.
  EXPECT_EQ(p["origemOsId"], 0);
  EXPECT_EQ(p["destNome"], "Oficina Azul");
  EXPECT_EQ(p["destDocumento"], "11222333000181");
  EXPECT_EQ(p["destEmail"], "contato@azul.com.br");
  // The default description is built from the document's number, 42. The value falls back to the
  // row's total, 80, and the rate to 2.
  EXPECT_EQ(p["descricaoServico"], "Prestação de serviços conforme NFS-e #42");
  EXPECT_EQ(p["cTribNac"], "010701");
  EXPECT_EQ(p["valorServico"], 80);
  EXPECT_EQ(p["aliquotaIss"], 2);
  // Retention type 3 is not shown as withheld by the customer, while type 2, in the complete
  // document below, is.
  EXPECT_EQ(p["issRetido"], false);
  p = ok("fiscal-reemit-preview", {{"id", nfse_full}});
  EXPECT_EQ(p["modelo"], "NFSE");
  EXPECT_EQ(p["destDocumento"], "12345678909");
  EXPECT_EQ(p["destNome"], "Cliente Balcao");
  EXPECT_EQ(p["descricaoServico"], "Troca de tela");
  EXPECT_EQ(p["valorServico"], 150.75);
  EXPECT_EQ(p["aliquotaIss"], 5);
  EXPECT_EQ(p["issRetido"], true);

  // Both channels must refuse with the same text. A preview that opened for a document that can't
  // be emitted again would only mislead.
  for (const std::string status : {"AUTORIZADO", "SUBSTITUIDO", "CANCELADO"}) {
    const int64_t id = stored("NFE", "55", status, 20, "100", nfe);
    const std::string message =
        "Somente documentos com status REJEITADO podem ser reemitidos (status atual: " + status + ").";
    EXPECT_EQ(fails("fiscal-reemit-preview", {{"id", id}}), message);
    EXPECT_EQ(fails("fiscal-reemit-document", {{"id", id}}), message);
  }
  for (const json& bad : {json{{"id", 17.5}}, json{{"id", 0}}, json::object(), json{{"id", "17"}}, json(-3)}) {
    EXPECT_EQ(fails("fiscal-reemit-preview", bad), kReemitNoId) << bad.dump();
    EXPECT_EQ(fails("fiscal-reemit-document", bad), kReemitNoId) << bad.dump();
  }
  EXPECT_EQ(fails("fiscal-reemit-preview", {{"id", 987654321}}), kReemitNotFound);
}

TEST_F(Reemission, RejectedNfeIsEmittedAgainUnderTheNextNumber) {
  const int64_t id = rejected_nfe();
  // Number and sale are read before the re-emission, to be compared with the new document
  // afterwards.
  const json old = one("SELECT NUMERO, ORIGEM_VENDA_ID FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id));
  json preview = ok("fiscal-reemit-preview", {{"id", id}});
  EXPECT_EQ(preview["cStat"], "225");
  EXPECT_EQ(preview["itensCount"], 1);
  EXPECT_EQ(preview["origemVendaId"], old["ORIGEM_VENDA_ID"]);
  {
    FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e"))});
    // Fields in the payload replace those of the stored document, trimmed first: the customer's
    // number arrives with blanks and is sent as a CPF of 11 digits. A field of blanks only, like
    // natOp here, counts as not given, so the stored value is used.
    json r = ok("fiscal-reemit-document", {{"id", id},
                                           {"destNome", "Cliente Corrigido"},
                                           {"destDocumento", " 12345678909 "},
                                           {"natOp", "  "},
                                           {"infCpl", "Reemitida"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 400);
    EXPECT_EQ(r["originalId"], id);
    EXPECT_EQ(r["numero"], old["NUMERO"].get<int64_t>() + 1);
    const std::string key = r["chaveAcesso"];
    const std::string sent = between(body_of(sefaz.server->seen_after(1).at(0).request), "<enviNFe", "</enviNFe>");
    expect_valid(sent, "enviNFe_v4.00.xsd", "infNFe");
    EXPECT_EQ(tag_text(between(sent, "<dest>", "</dest>"), "CPF"), "12345678909");
    EXPECT_EQ(tag_text(sent, "natOp"), preview["natOp"].get<std::string>());
    // Only contained, not equal, because the writer adds its own line to the text.
    EXPECT_NE(tag_text(sent, "infCpl").find("Reemitida"), std::string::npos);
    const json row = one("SELECT STATUS, MOTIVO_STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id));
    EXPECT_EQ(row["STATUS"], "SUBSTITUIDO");
    EXPECT_EQ(row["MOTIVO_STATUS"], "Substituído pela reemissão #" + r["numero"].dump() + " (chave " + key + ")");
    // The new document keeps the link to the same sale, so the sale can still be traced to its
    // authorised document.
    EXPECT_EQ(one("SELECT ORIGEM_VENDA_ID, STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["documentId"].dump()),
              json({{"ORIGEM_VENDA_ID", old["ORIGEM_VENDA_ID"]}, {"STATUS", "AUTORIZADO"}}));
  }
  // The original is now marked as replaced, so a second re-emission of the same document is
  // refused.
  EXPECT_EQ(fails("fiscal-reemit-document", {{"id", id}}),
            "Somente documentos com status REJEITADO podem ser reemitidos (status atual: SUBSTITUIDO).");

  // A rejected document without items emits nothing.
  const int64_t empty = document("55", "REJEITADO", 90);
  const int64_t before = docs();
  // document() stores an empty NFe, which has no items. The refusal comes before a number is used
  // or a row written, as the unchanged count shows.
  EXPECT_EQ(fails("fiscal-reemit-document", {{"id", empty}}), kReemitNoItems);
  EXPECT_EQ(docs(), before);
  EXPECT_EQ(status_of(empty), "REJEITADO");
}

// The writer appends its reform line to the infCpl it is given: read back
// for a re-emission, the stored text gives the shop's part only, so every
// new attempt carries the line once.
TEST_F(Reemission, TheReformLineIsWrittenOncePerAttempt) {
  // The second text contains the separator " | " itself, so the shop's part can't be found by
  // cutting at the first one.
  for (const std::string& own : {std::string(), std::string("Pedido 77 | entregar pela manha")}) {
    SCOPED_TRACE(own);
    int64_t id = rejected_nfe(own);
    const std::string first =
        tag_text(one("SELECT XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + std::to_string(id))["XML_ENVIO"], "infCpl");
    // The 3 is the length of the separator " | ". The minimum keeps substr from throwing if the
    // stored text is shorter than expected; the assertion on the next line then fails with a
    // readable message.
    const std::string line = own.empty() ? first : first.substr(std::min(first.size(), own.size() + 3));
    ASSERT_TRUE(line.starts_with("RTC LC 214/2025: Base R$ ")) << first;
    ASSERT_EQ(first, own.empty() ? line : own + " | " + line);
    EXPECT_EQ(ok("fiscal-reemit-preview", {{"id", id}})["infCpl"], own);
    // Rejected once more, then authorised: neither attempt repeats the line.
    for (const std::string& cstat : {std::string("225"), std::string("100")}) {
      FakeSefaz sefaz({soap(ret_envi_nfe(cstat, cstat == "100" ? "Autorizado o uso da NF-e" : "Rejeicao: Falha no Schema"))});
      json r = ok("fiscal-reemit-document", {{"id", id}});
      EXPECT_EQ(r["success"], cstat == "100") << r.dump().substr(0, 400);
      const std::string sent = between(body_of(sefaz.server->seen_after(1).at(0).request), "<enviNFe", "</enviNFe>");
      expect_valid(sent, "enviNFe_v4.00.xsd", "infNFe");
      // The text sent must equal that of the first emission, byte for byte: the line was removed
      // on reading and written again once.
      EXPECT_EQ(tag_text(sent, "infCpl"), first);
      // The next pass works on the document just created, so the chain is original, rejected copy,
      // authorised copy.
      id = r.value("documentId", int64_t{0});
    }
  }

  // Stored texts: only the writer's trailing lines go, one per earlier
  // emission; whatever else stands there is the shop's.
  const std::string rtc = "RTC LC 214/2025: Base R$ 19.98 | CBS R$ 0.18 | IBS UF R$ 0.02 | IBS Mun R$ 0.00";
  struct Case {
    std::string stored, read;
  };
  // The line is removed only where it is complete, at the end, and either the whole text or set
  // off by " | "; repeated lines at the end all go. It stays if the separator is missing, if text
  // precedes or follows it in another way, or if the amount has a comma, since the writer uses a
  // point.
  const Case cases[] = {
      {rtc, ""},
      {"Pedido 77 | " + rtc, "Pedido 77"},
      {"Pedido 77 | " + rtc + " | " + rtc, "Pedido 77"},
      {"Pedido 77 " + rtc, "Pedido 77 " + rtc},
      {rtc + " | Pedido 77", rtc + " | Pedido 77"},
      {"Pedido 77 | RTC LC 214/2025: Base R$ 19,98", "Pedido 77 | RTC LC 214/2025: Base R$ 19,98"},
      {"Pedido 77 | " + rtc + " conferir", "Pedido 77 | " + rtc + " conferir"},
  };
  // Each case gets its own document number.
  int numero = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const int64_t doc = stored("NFE", "55", "REJEITADO", numero++, "225",
                               "<NFe><infNFe><infAdic><infCpl>" + c.stored + "</infCpl></infAdic></infNFe></NFe>");
    EXPECT_EQ(ok("fiscal-reemit-preview", {{"id", doc}})["infCpl"], c.read);
  }
}

TEST_F(Reemission, TwoReemissionsOfOneDocumentEmitOnce) {
  const int64_t id = rejected_nfe();
  const int64_t before = docs();
  FakeSefaz sefaz({soap(ret_envi_nfe("100", "Autorizado o uso da NF-e"))});
  std::optional<DispatchOutcome> a, b;
  std::thread first([&] { a = call("fiscal-reemit-document", {{"id", id}}); });
  std::thread second([&] { b = call("fiscal-reemit-document", {{"id", id}}); });
  first.join();
  second.join();
  // Either call may win, so the outcomes are sorted into winner and loser before they are checked.
  // If neither succeeded, b is taken as the winner and the next assertion reports its error.
  const bool a_won = a->is_value() && a->value["success"] == true;
  const DispatchOutcome& winner = a_won ? *a : *b;
  const DispatchOutcome& loser = a_won ? *b : *a;
  ASSERT_TRUE(winner.is_value()) << winner.error;
  EXPECT_EQ(winner.value["success"], true);
  ASSERT_TRUE(loser.is_error()) << loser.value.dump().substr(0, 300);
  // The loser sees the status left by the winner, so it read the document only after the first
  // re-emission was complete, and it emitted nothing itself.
  EXPECT_EQ(loser.error, "Somente documentos com status REJEITADO podem ser reemitidos (status atual: SUBSTITUIDO).");
  EXPECT_EQ(docs(), before + 1);
  // No row remains in this table after both calls have ended, neither from the one that succeeded
  // nor from the one that was refused.
  EXPECT_EQ(count("SELECT COUNT(*) AS N FROM FISCAL_REEMISSAO_TRAVA"), 0);
}

}  // namespace
}  // namespace qv::fiscal

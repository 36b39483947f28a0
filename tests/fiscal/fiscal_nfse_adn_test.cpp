// The NFS-e DPS writer and its submission to the national NFS-e API over
// real mutual TLS: a loopback server with a certificate of the cards' CA for
// the API's hosts, requiring the A1 client certificate. Every DPS is checked
// with xmllint against the published national schema, and the signed DPS
// the server receives with xmlsec1.
#include "fiscal/nfse/fiscal_nfse_adn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/base64.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/fake_service.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The whole address is compared with the endpoint a submission reports, while its host part names
// the certificate and the Host header, so a changed address has to stay in step with the one the
// submission code uses.
const std::string kRestricted = "https://sefin.producaorestrita.nfse.gov.br/SefinNacional/nfse";
const std::string kProduction = "https://sefin.nfse.gov.br/SefinNacional/nfse";
constexpr const char* kNs = "http://www.sped.fazenda.gov.br/nfse";

std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

// The published v1.01 package with only its series pattern corrected: as
// published, its literal "^" and "$" refuse every real series ("00001").
const fs::path& dps_xsd() {
  // Runs once per process, on first use. The package is copied next to the cards' files so the
  // correction touches the copy and the fixtures stay as published, and every file is copied into
  // the one folder so that relative references between schemas can still resolve.
  static const fs::path xsd = [] {
    fs::path d = test::a3_cards().dir / "nfse-v1.01";
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(fs::path(QV_TESTS_DIR) / "fixtures/fiscal/xsd/nfse_v1.01"))
      fs::copy_file(e.path(), d / e.path().filename(), fs::copy_options::overwrite_existing);
    std::string simple = test::read_file(d / "tiposSimples_v1.01.xsd");
    const std::string bad = "<xs:pattern value=\"^0{0,4}\\d{1,5}$\"/>";
    const auto at = simple.find(bad);
    // EXPECT reports the missing pattern but does not stop, so the check on the next line is still
    // needed: replace() at npos would throw. ASSERT is no option here, because it returns nothing
    // from a lambda that must return a path.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) simple.replace(at, bad.size(), "<xs:pattern value=\"0{0,4}\\d{1,5}\"/>");
    std::ofstream(d / "tiposSimples_v1.01.xsd", std::ios::binary | std::ios::trunc) << simple;
    return d / "DPS_v1.01.xsd";
  }();
  return xsd;
}

// Checks a text against the corrected v1.01 schema. Each call overwrites the same dps.xml, and the
// tool's diagnostics are merged into the output, so a failing assertion can run it again just to
// print the reason.
test::Shell xmllint(const std::string& xml) {
  const auto file = test::a3_cards().dir / "dps.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --nonet --noout --schema '" + dps_xsd().string() + "' '" + file.string() + "' 2>&1");
}

// 2026-03-02 14:05:09 at -03:00, whatever the machine's zone.
std::chrono::system_clock::time_point fixed_clock() {
  using namespace std::chrono;
  // POSIX writes the offset as what must be added to local time to reach UTC, so a plain 3 means
  // -03:00, and 17:05:09 UTC reads 14:05:09 local. The zone takes effect when this clock is
  // called, through tzset(), and stays set for the rest of the process.
  setenv("TZ", "<-03>3", 1);
  tzset();
  return sys_days{year{2026} / 3 / 2} + hours{17} + minutes{5} + seconds{9};
}

// A company whose DPS passes all the writer's checks. Keys in the argument replace the defaults or
// join them, and a null replaces too, which is how a test takes the CNPJ away. PRODUCAO matters as
// a default: it selects layout 1.01, the one the schema here can validate.
json company(json more = json::object()) {
  json c = {{"cnpj", "12.345.678/0001-95"}, {"ambiente", "PRODUCAO"}, {"regimeTributario", "REGIME_REGULAR"},
            {"inscricaoMunicipal", "1234-5"}, {"nfseAliquotaIss", 2}};
  for (auto& [k, v] : more.items()) c[k] = v;
  return c;
}

// Builds a DPS that is expected to succeed. A refusal is recorded as a test failure and an empty
// DpsXml comes back, so the checks that follow fail as well instead of reading a value that is not
// there.
DpsXml dps(const json& comp, const json& req, int series = 1, uint64_t number = 42) {
  auto r = build_dps_xml(comp, req, series, number, fixed_clock);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r.value_or(DpsXml{});
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// With the company's default rate of 2, this gives the 20.00 of municipal tax seen in the expected
// texts (1000 x 2%).
const json kService = {{"valorServico", 1000}, {"descricaoServico", "Conserto"}};

TEST(DpsWriter, OneLineIdentifiersAndLayouts) {
  const DpsXml d = dps(company(), kService);
  EXPECT_EQ(d.id.size(), 45u);
  // The 45 characters are "DPS" (3), the municipality 3550308 (7), a 2 (1), the CNPJ's digits
  // (14), the series padded to 5 and the number padded to 15. The company has no municipality set,
  // so 3550308 is the writer's fallback.
  EXPECT_EQ(d.id, "DPS3550308212345678000195000010000000000000" "42");
  EXPECT_TRUE(d.id.ends_with("00001000000000000042"));
  EXPECT_EQ(d.number, 42u);
  EXPECT_EQ(d.series, 1);
  EXPECT_DOUBLE_EQ(d.service_value, 1000);
  EXPECT_EQ(d.xml.find('\n'), std::string::npos);
  // The exact text is pinned because element order is part of the schema. It also shows the
  // clean-up of input: the CNPJ loses its punctuation and the registration "1234-5" becomes 12345.
  EXPECT_EQ(d.xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DPS xmlns=\"http://www.sped.fazenda.gov.br/nfse\" "
            "versao=\"1.01\"><infDPS Id=\"DPS355030821234567800019500001000000000000042\"><tpAmb>1</tpAmb>"
            "<dhEmi>2026-03-02T14:05:09-03:00</dhEmi><verAplic>Quintavelor-1.0.37</verAplic><serie>00001</serie>"
            "<nDPS>42</nDPS><dCompet>2026-03-02</dCompet><tpEmit>1</tpEmit><cLocEmi>3550308</cLocEmi><prest>"
            "<CNPJ>12345678000195</CNPJ><IM>12345</IM><regTrib><opSimpNac>1</opSimpNac><regEspTrib>0</regEspTrib>"
            "</regTrib></prest><serv><locPrest><cLocPrestacao>3550308</cLocPrestacao></locPrest><cServ><cTribNac>"
            "140101</cTribNac><xDescServ>Conserto</xDescServ></cServ></serv><valores><vServPrest><vServ>1000.00"
            "</vServ></vServPrest><trib><tribMun><tribISSQN>1</tribISSQN><tpRetISSQN>1</tpRetISSQN><pAliq>2.00"
            "</pAliq></tribMun><totTrib><vTotTrib><vTotTribFed>0.00</vTotTribFed><vTotTribEst>0.00</vTotTribEst>"
            "<vTotTribMun>20.00</vTotTribMun></vTotTrib></totTrib></trib></valores></infDPS></DPS>");
  EXPECT_EQ(xmllint(d.xml).code, 0) << xmllint(d.xml).out;

  // nfseCodigoMunicipio wins over codMunicipioIbge once its punctuation is gone ("33.04557" gives
  // 3304557), and the code serves both as place of issue and place of service.
  const DpsXml mun = dps(company({{"nfseCodigoMunicipio", "33.04557"}, {"codMunicipioIbge", "3106200"}}), kService);
  EXPECT_TRUE(has(mun.xml, "<cLocEmi>3304557</cLocEmi>") && has(mun.xml, "<cLocPrestacao>3304557</cLocPrestacao>"));
  // "123" cannot be a seven-digit code, so it is passed over and codMunicipioIbge is used.
  EXPECT_TRUE(dps(company({{"nfseCodigoMunicipio", "123"}, {"codMunicipioIbge", "3106200"}}), kService)
                  .id.starts_with("DPS3106200"));

  // One case of layout selection. A null version means the key is left out of the request or the
  // company altogether, which differs from an empty text.
  struct Layout {
    const char* ambiente;
    json request_version;
    json company_version;
    const char* versao;
  };
  // With no version given, HOMOLOGACAO takes 1.02 and PRODUCAO 1.01. A known version in the
  // request or the company overrides that. The last two rows differ: an unknown "9.99" in the
  // request goes to the environment's default and skips the company's 1.01, while an empty text
  // counts as not given and lets the company's 1.02 through.
  const Layout layouts[] = {{"HOMOLOGACAO", nullptr, nullptr, "1.02"}, {"PRODUCAO", nullptr, nullptr, "1.01"},
                            {"PRODUCAO", "1.02", nullptr, "1.02"},     {"HOMOLOGACAO", nullptr, "1.01", "1.01"},
                            {"HOMOLOGACAO", "9.99", "1.01", "1.02"},   {"1", "", "1.02", "1.02"}};
  for (const Layout& l : layouts) {
    json comp = company({{"ambiente", l.ambiente}});
    if (!l.company_version.is_null()) comp["nfseLayoutVersao"] = l.company_version;
    json req = kService;
    if (!l.request_version.is_null()) req["versaoLayout"] = l.request_version;
    const std::string x = dps(comp, req).xml;
    const bool v102 = std::string(l.versao) == "1.02";
    EXPECT_TRUE(has(x, std::string("versao=\"") + l.versao + "\"")) << l.ambiente << " " << x;
    // Comparing with v102 checks both directions: layout 1.02 must have finNFSe and indDest at
    // these exact places, and 1.01 must not have them there, since its schema is checked below.
    EXPECT_EQ(has(x, "<tpEmit>1</tpEmit><finNFSe>0</finNFSe><cLocEmi>"), v102) << x;
    EXPECT_EQ(has(x, "</prest><indDest>0</indDest><serv>"), v102) << x;
    EXPECT_TRUE(has(x, l.ambiente == std::string("HOMOLOGACAO") ? "<tpAmb>2</tpAmb>" : "<tpAmb>1</tpAmb>")) << x;
    // The schema at hand describes 1.01, so texts in layout 1.02 are checked by their parts alone.
    if (!v102) EXPECT_EQ(xmllint(x).code, 0) << xmllint(x).out;
  }
}

TEST(DpsWriter, RegimesTakersAndValues) {
  struct Regime {
    const char* text;
    const char* group;
  };
  // Case is ignored but surrounding space is not trimmed: "simples_nacional" gives 3, while "
  // SIMPLES_NACIONAL" is not recognised and gets the same 1 as LUCRO_PRESUMIDO. Where regEspTrib
  // directly follows opSimpNac, the text also proves that regApTribSN was left out.
  for (const Regime& r : {Regime{"simples_nacional", "<opSimpNac>3</opSimpNac><regApTribSN>1</regApTribSN>"},
                          Regime{" SIMPLES_NACIONAL", "<opSimpNac>1</opSimpNac><regEspTrib>"},
                          Regime{"SIMPLES_RTC_POR_FORA", "<opSimpNac>3</opSimpNac><regApTribSN>2</regApTribSN>"},
                          Regime{"mei", "<opSimpNac>2</opSimpNac><regEspTrib>"},
                          Regime{"LUCRO_PRESUMIDO", "<opSimpNac>1</opSimpNac><regEspTrib>"}}) {
    const std::string x = dps(company({{"regimeTributario", r.text}}), kService).xml;
    EXPECT_TRUE(has(x, r.group)) << r.text << ": " << x;
    EXPECT_EQ(xmllint(x).code, 0) << r.text << ": " << xmllint(x).out;
  }

  // Adds a taker to the standard service under either of the two keys the writer accepts,
  // "tomador" or "cliente".
  auto with_taker = [&](json taker, const char* key = "tomador") {
    json req = kService;
    req[key] = std::move(taker);
    return dps(company(), req).xml;
  };
  // A document alone is enough: its 11 digits make it a CPF, and the missing name is filled with
  // CONSUMIDOR.
  const std::string cpf = with_taker({{"documento", "123.456.789-09"}});
  EXPECT_TRUE(has(cpf, "</prest><toma><CPF>12345678909</CPF><xNome>CONSUMIDOR</xNome></toma><serv>")) << cpf;
  EXPECT_EQ(xmllint(cpf).code, 0) << xmllint(cpf).out;
  // The name must be escaped for XML, while its accented letters go through unchanged as UTF-8.
  const std::string cnpj = with_taker({{"documento", "98.765.432/0001-98"}, {"nome", "Pão & Cia"}}, "cliente");
  EXPECT_TRUE(has(cnpj, "<toma><CNPJ>98765432000198</CNPJ><xNome>Pão &amp; Cia</xNome></toma>")) << cnpj;
  EXPECT_EQ(xmllint(cnpj).code, 0) << xmllint(cnpj).out;
  // Without a CPF or CNPJ the national schema has no taker to write.
  EXPECT_FALSE(has(with_taker({{"documento", "12345678"}, {"nome", "Fulano"}}), "<toma>"));
  EXPECT_FALSE(has(with_taker({{"nome", "Fulano"}}), "<toma>"));
  EXPECT_FALSE(has(with_taker(json::object()), "<toma>"));
  EXPECT_FALSE(has(dps(company(), kService).xml, "<toma>"));

  // Amounts may come as text with a decimal comma: "80,5" is written 80.50.
  json text = {{"valorServico", "80,5"}};
  EXPECT_TRUE(has(dps(company(), text).xml, "<vServ>80.50</vServ>"));
  // valorTotal stands in when valorServico is absent. A valorServico of 0 is not absent: the
  // refusals below show it rejected even beside a valorTotal of 80.
  EXPECT_TRUE(has(dps(company(), {{"valorTotal", 80}}).xml, "<vServ>80.00</vServ>"));
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 100}, {"descricaoServico", ""}}).xml,
                  "<xDescServ>PRESTACAO DE SERVICOS</xDescServ>"));
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 100}, {"cTribNac", "01.07.01"}}).xml, "<cTribNac>010701</cTribNac>"));

  // A rate of 7 is brought down to the ceiling of 5.00. An explicit 0 is kept as a choice of the
  // request: pAliq disappears and the company's rate of 2 does not step in.
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 100}, {"aliquotaIss", 7}}).xml, "<pAliq>5.00</pAliq>"));
  EXPECT_FALSE(has(dps(company(), {{"valorServico", 100}, {"aliquotaIss", 0}}).xml, "<pAliq>"));

  const json sn = company({{"regimeTributario", "SIMPLES_NACIONAL"}});
  // Under Simples Nacional the rate is written when the tax is withheld, and 1.5 is raised to
  // 1.80. No total percentage is given here, so the 6.00 is the writer's default.
  const std::string withheld = dps(sn, {{"valorServico", 100}, {"aliquotaIss", 1.5}, {"issRetido", true}}).xml;
  EXPECT_TRUE(has(withheld, "<tpRetISSQN>2</tpRetISSQN><pAliq>1.80</pAliq></tribMun>")) << withheld;
  EXPECT_TRUE(has(withheld, "<totTrib><pTotTribSN>6.00</pTotTribSN></totTrib>")) << withheld;
  EXPECT_EQ(xmllint(withheld).code, 0) << xmllint(withheld).out;
  // Without withholding the same rate of 1.5 is not written at all, and a total of 40 is held to
  // 33.50.
  const std::string kept = dps(sn, {{"valorServico", 100}, {"aliquotaIss", 1.5}, {"pTotTribSN", 40}}).xml;
  EXPECT_TRUE(has(kept, "<tpRetISSQN>1</tpRetISSQN></tribMun><totTrib><pTotTribSN>33.50</pTotTribSN>")) << kept;
  EXPECT_TRUE(has(dps(company({{"regimeTributario", "SIMPLES_NACIONAL"}, {"nfseAliquotaSimples", "4,5"}}), kService).xml,
                  "<pTotTribSN>4.50</pTotTribSN>"));

  // For MEI the request to withhold is ignored (tpRetISSQN stays 1), no rate is written, and the
  // totals shrink to the indTotTrib mark.
  const std::string mei = dps(company({{"regimeTributario", "MEI"}}), {{"valorServico", 100}, {"issRetido", true}}).xml;
  EXPECT_TRUE(has(mei, "<tpRetISSQN>1</tpRetISSQN></tribMun><totTrib><indTotTrib>0</indTotTrib></totTrib>")) << mei;
  EXPECT_EQ(xmllint(mei).code, 0) << xmllint(mei).out;

  // The company's nfseIssRetido is a default for requests that say nothing. An explicit false in
  // the request overrides it, so false and absent must not be treated alike.
  EXPECT_TRUE(has(dps(company({{"nfseIssRetido", true}}), kService).xml, "<tpRetISSQN>2</tpRetISSQN>"));
  EXPECT_TRUE(has(dps(company({{"nfseIssRetido", true}}), {{"valorServico", 1}, {"issRetido", false}}).xml,
                  "<tpRetISSQN>1</tpRetISSQN>"));
  // A total given in the request replaces that one amount. The municipal one is still worked out,
  // as 1000 x 2% = 20.00.
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 1000}, {"vTotTribFed", "12,3"}}).xml,
                  "<vTotTribFed>12.30</vTotTribFed><vTotTribEst>0.00</vTotTribEst><vTotTribMun>20.00</vTotTribMun>"));
  // A half cent goes up, as every amount of the system does (2% of 106.25 is 2.125 exactly).
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 106.25}}).xml, "<vTotTribMun>2.13</vTotTribMun>"));
  // 10.125 has an exact binary form, so this is a true tie: formatting that rounds halves to even
  // would print 10.12.
  EXPECT_TRUE(has(dps(company(), {{"valorServico", 10.125}}).xml, "<vServ>10.13</vServ>"));
}

TEST(DpsWriter, RefusalsAndTheSecondAttemptText) {
  struct Refusal {
    json company;
    json request;
    const char* message;
  };
  const char* kCnpj = "CNPJ da empresa prestadora inválido para emissão de NFS-e Nacional.";
  const char* kValue = "Informe um valor de serviço maior que zero para emitir a NFS-e.";
  // The first case has a CNPJ of 13 digits and no value either, so its message proves the CNPJ is
  // checked before the value. The "nan" text needs its own case because a NaN is not less than or
  // equal to zero, and a plain comparison would let it through.
  for (const Refusal& r : {Refusal{company({{"cnpj", "12.345.678/0001-9"}}), json::object(), kCnpj},
                           Refusal{company({{"cnpj", nullptr}}), kService, kCnpj},
                           Refusal{company(), {{"valorServico", 0}, {"valorTotal", 80}}, kValue},
                           Refusal{company(), json::object(), kValue},
                           Refusal{company(), {{"valorServico", -5}}, kValue},
                           Refusal{company(), {{"valorServico", "nan"}}, kValue}}) {
    auto b = build_dps_xml(r.company, r.request, 1, 1, fixed_clock);
    // Must be an ASSERT: the error may be read only once the result is known to hold one.
    ASSERT_FALSE(b) << r.request.dump();
    EXPECT_EQ(b.error(), r.message) << r.request.dump();
  }

  // The text for a second attempt is the first one minus the provider's IM element (14 characters
  // here) with nothing else changed, so it still fits the schema.
  const std::string with_im = dps(company(), kService).xml;
  auto without = dps_without_provider_im(with_im);
  ASSERT_TRUE(without);
  std::string expected = with_im;
  expected.erase(expected.find("<IM>12345</IM>"), 14);
  EXPECT_EQ(*without, expected);
  EXPECT_EQ(xmllint(*without).code, 0);
  // With no provider IM left there is no second text. This empty result is what distinguishes a
  // DPS worth sending again from one that is not.
  EXPECT_FALSE(dps_without_provider_im(*without));
  // An IM inside the taker is not the provider's and must not be cut.
  EXPECT_FALSE(dps_without_provider_im("<toma><IM>1</IM></toma>"));

  // Repeated byte-order marks are all dropped and any declaration is replaced by the standard one.
  // What follows is untouched, including the line break in the next case, and a text without a
  // declaration gains one.
  EXPECT_EQ(normalize_xml_declaration("\xEF\xBB\xBF\xEF\xBB\xBF<?xml version='1.0'?><DPS/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DPS/>");
  EXPECT_EQ(normalize_xml_declaration("<?xml version=\"1.0\"?>\n<DPS/>"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DPS/>");
  EXPECT_EQ(normalize_xml_declaration("<DPS/>"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DPS/>");
}

// ---------------------------------------------------------------- the national API over mutual TLS

const fs::path& fake_dir() {
  // Made once and shared, because the server, the A1 certificate and the signature check all draw
  // on this folder and have to agree on its CA. Both hosts are in the certificate's names, so
  // either address passes host name verification.
  static const fs::path dir = test::fake_service_folder(
      "fake-adn", "adn-falso", "DNS:" + host_of(kRestricted) + ",DNS:" + host_of(kProduction), 78);
  return dir;
}

const FiscalCertificate& a1() {
  static const FiscalCertificate c = test::fake_service_a1(fake_dir());
  return c;
}

// Stands in for both API hosts and answers with the scripted replies in order, so the order of
// calls in a test has to match its script. It must stay alive until the last submission of the
// test.
struct FakeAdn : test::FakeHttpsService {
  explicit FakeAdn(std::vector<test::ScriptedReply> replies)
      : FakeHttpsService(fake_dir(), {host_of(kRestricted), host_of(kProduction)}, std::move(replies)) {}
};

// Content-Length counts bytes, not characters, which matters for the accented and Latin-1 bodies
// below.
test::ScriptedReply reply(int status, const std::string& body, const char* type = "application/json") {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status, type, body.size(), body)};
}

// Packs a text with the system's tools, independently of the code under test. The -w0 keeps the
// base64 on one line, so no line break ends up inside the JSON string.
std::string gzip_b64(const std::string& text) {
  const auto f = test::a3_cards().dir / "nfse-out.xml";
  std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
  return test::sh("gzip -c '" + f.string() + "' | base64 -w0").out;
}

// The DPS a request carried, unpacked by the system's tools.
std::string sent_dps(const std::string& request) {
  // The body begins 4 bytes after the start of the blank line that ends the headers.
  const json body = json::parse(request.substr(request.find("\r\n\r\n") + 4));
  const auto f = test::a3_cards().dir / "body.b64";
  std::ofstream(f, std::ios::binary | std::ios::trunc) << body.at("dpsXmlGZipB64").get<std::string>();
  return test::sh("base64 -d '" + f.string() + "' | gunzip").out;
}

// Verifies the signature against the test CA. Without a DTD, xmlsec1 does not know that Id
// identifies an element, so it is told that infDPS in this namespace carries one; otherwise the
// signature's reference to the DPS id could not be resolved.
void expect_verifies(const std::string& signed_dps) {
  const auto f = test::a3_cards().dir / "signed-dps.xml";
  std::ofstream(f, std::ios::binary | std::ios::trunc) << signed_dps;
  auto r = test::sh(std::string("xmlsec1 --verify --id-attr:Id '") + kNs + ":infDPS' --trusted-pem '" +
                    (fake_dir() / "ca.pem").string() + "' '" + f.string() + "' 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
}

const std::string kNfse = "<NFSe xmlns=\"http://www.sped.fazenda.gov.br/nfse\"><infNFSe Id=\"NFS" +
                          std::string(50, '1') + "\"/></NFSe>";
// Made of 3s while the Id inside kNfse is made of 1s, so a test can tell whether a key came from
// the reply's own field or from the NFS-e.
const std::string kKey(50, '3');

TEST(AdnSubmit, SignedGzippedAndPostedByEnvironment) {
  const std::string issued = json{{"chaveAcesso", kKey}, {"nfseXmlGZipB64", gzip_b64(kNfse)}}.dump();
  FakeAdn fake({reply(201, issued), reply(201, issued), reply(201, issued), reply(201, issued)});
  // The same DPS is sent to both environments below: the address follows the environment argument
  // and not the tpAmb in the text.
  const std::string unsigned_dps = dps(company(), kService).xml;

  auto r = adn_submit_dps("HOMOLOGACAO", unsigned_dps, a1());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["httpStatus"], 201);
  EXPECT_EQ((*r)["endpoint"], kRestricted);
  EXPECT_EQ((*r)["chaveAcesso"], kKey);
  EXPECT_EQ((*r)["xmlNfse"], kNfse);
  EXPECT_FALSE((*r)["digestValue"].get<std::string>().empty());

  // The environment is read leniently: " PRODUÇÃO ", with spaces and accents, reaches production,
  // while "2" and an empty text go to the restricted address.
  for (const char* env : {" PRODUÇÃO ", "2", ""}) ASSERT_TRUE(adn_submit_dps(env, unsigned_dps, a1())) << env;
  auto seen = fake.server->seen_after(4);
  ASSERT_EQ(seen.size(), 4u);
  const std::string& first = seen[0].request;
  EXPECT_TRUE(first.starts_with("POST /SefinNacional/nfse HTTP/1.1\r\nHost: " + host_of(kRestricted) + "\r\n")) << first;
  EXPECT_TRUE(has(first, "Content-Type: application/json\r\n") && has(first, "Accept: application/json\r\n")) << first;
  EXPECT_TRUE(has(seen[1].request, "Host: " + host_of(kProduction) + "\r\n"));
  EXPECT_TRUE(has(seen[2].request, "Host: " + host_of(kRestricted) + "\r\n"));
  EXPECT_TRUE(has(seen[3].request, "Host: " + host_of(kRestricted) + "\r\n"));
  // Each connection must have presented the A1 certificate, otherwise the calls would not be
  // testing mutual TLS.
  for (const auto& s : seen) EXPECT_TRUE(s.client_certificate);

  const std::string sent = sent_dps(first);
  // The signed text handed back to the caller has to be byte for byte the one that went out, since
  // any difference could break its signature.
  EXPECT_EQ(sent, (*r)["xmlDpsAssinado"].get<std::string>());
  EXPECT_TRUE(sent.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><DPS xmlns=")) << sent.substr(0, 80);
  expect_verifies(sent);
  EXPECT_EQ(xmllint(sent).code, 0) << xmllint(sent).out;

  // A text that starts with byte-order marks and a declaration in single
  // quotes goes out with the standard declaration before the root.
  std::string odd = unsigned_dps;
  odd.replace(0, odd.find("<DPS"), "\xEF\xBB\xBF<?xml version='1.0'?>");
  auto o = adn_post_dps(kRestricted, odd, a1());
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE((*o)["xmlDpsAssinado"].get<std::string>().starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><DPS xmlns="));
}

TEST(AdnSubmit, SuccessRulesAndRawReplies) {
  const std::string html = "<html><body>Erro 502</body></html>";
  // Past the cap the NFS-e is dropped like one that does not decode.
  const std::string huge = gzip_b64(std::string(kAdnNfseXmlLimit + 1, 'x'));
  // The replies are used up in the order of the calls below: four for the table, one HTML page,
  // two unusable NFS-e, three refusals, the Latin-1 page and the NFS-e with a stray byte.
  // Inserting one shifts all those after it.
  FakeAdn fake({reply(200, json{{"chaveAcesso", kKey}}.dump()),
                reply(201, json{{"nfseXmlGZipB64", gzip_b64(kNfse)}}.dump()), reply(200, "{}"),
                reply(400, json{{"chaveAcesso", kKey}}.dump()), reply(502, html, "text/html"),
                reply(201, json{{"nfseXmlGZipB64", huge}}.dump()),
                reply(201, json{{"nfseXmlGZipB64", "não é base64"}}.dump()),
                reply(422, json{{"title", "Erro de validação"}, {"detail", "cTribNac"}}.dump()),
                reply(401, ""), reply(503, ""), reply(503, "<h1>Servi\xE7o indispon\xEDvel</h1>", "text/html"),
                reply(201, json{{"nfseXmlGZipB64", gzip_b64("<NFSe>\xE7</NFSe>")}}.dump())});
  const std::string d = dps(company(), kService).xml;
  struct Want {
    bool success;
    int status;
    bool key;
    bool nfse;
  };
  // Success needs a good status and also a key or a readable NFS-e. So 200 with "{}" fails, and
  // 400 fails although its key is still reported. In the second row the key stays empty: it is not
  // derived from the Id in the NFS-e.
  for (const Want& w : {Want{true, 200, true, false}, Want{true, 201, false, true}, Want{false, 200, false, false},
                        Want{false, 400, true, false}}) {
    auto r = adn_submit_dps("HOMOLOGACAO", d, a1());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["success"], w.success) << w.status;
    EXPECT_EQ((*r)["httpStatus"], w.status);
    EXPECT_EQ((*r)["chaveAcesso"].get<std::string>().empty(), !w.key);
    EXPECT_EQ((*r)["xmlNfse"].get<std::string>().empty(), !w.nfse);
  }
  auto raw = adn_submit_dps("HOMOLOGACAO", d, a1());
  ASSERT_TRUE(raw) << raw.error();
  // A body that is not JSON is kept whole under "raw", so the caller can still show what the
  // gateway said.
  EXPECT_EQ((*raw)["response"], json({{"raw", html}}));
  EXPECT_EQ((*raw)["success"], false);
  // The first pass gets the oversized NFS-e, the second the text that is not base64. Neither reply
  // has a key, so losing the NFS-e also means no success.
  for (int i = 0; i < 2; ++i) {
    auto capped = adn_submit_dps("HOMOLOGACAO", d, a1());
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ((*capped)["xmlNfse"], "");
    EXPECT_EQ((*capped)["success"], false);
  }
  // Refusals come back as replies for the caller to read, never as failures.
  for (const auto& [status, response] : std::vector<std::pair<int, json>>{
           {422, {{"title", "Erro de validação"}, {"detail", "cTribNac"}}}, {401, {{"raw", ""}}}, {503, {{"raw", ""}}}}) {
    auto refused = adn_submit_dps("HOMOLOGACAO", d, a1());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ((*refused)["httpStatus"], status);
    EXPECT_EQ((*refused)["response"], response) << status;
    EXPECT_EQ((*refused)["success"], false);
  }
  // A Latin-1 gateway page stays a readable rejection; an NFS-e that is no text is none.
  auto latin1 = adn_submit_dps("HOMOLOGACAO", d, a1());
  ASSERT_TRUE(latin1) << latin1.error();
  // The bytes E7 and ED are letters in Latin-1 but malformed as UTF-8 here, so each one becomes
  // U+FFFD and the rest of the page survives.
  EXPECT_EQ((*latin1)["response"]["raw"], "<h1>Servi\uFFFDo indispon\uFFFDvel</h1>");
  // The JSON library throws when it dumps a string that is not valid UTF-8, so this proves the
  // result can be stored or passed on.
  EXPECT_NO_THROW((void)latin1->dump());
  auto binary = adn_submit_dps("HOMOLOGACAO", d, a1());
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ((*binary)["xmlNfse"], "");
  EXPECT_EQ((*binary)["success"], false);
}

TEST(AdnSubmit, E0120RetriesOnceWithoutTheMunicipalRegistration) {
  // Both the key "codigo" and the code "e0120" are in lower case here, so the retry must recognise
  // them whatever their case. The extra pair of braces makes "erros" a list holding one object.
  const std::string e0120 = json{{"erros", {{{"codigo", "e0120"}, {"Descricao", "IM"}}}}}.dump();
  const std::string other = json{{"erros", {{{"Codigo", "E0312"}}}}}.dump();
  // The first submission uses two replies, the refusal and then the success of its retry. The
  // other two submissions use one each.
  FakeAdn fake({reply(400, e0120), reply(200, json{{"chaveAcesso", kKey}}.dump()), reply(400, e0120), reply(400, other)});
  const std::string with_im = dps(company(), kService).xml;
  auto r = adn_submit_dps("HOMOLOGACAO", with_im, a1());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["chaveAcesso"], kKey);

  // An empty registration leaves IM out of the DPS, so there is nothing to remove and the E0120
  // refusal is returned as it came.
  const std::string without_im = dps(company({{"inscricaoMunicipal", ""}}), kService).xml;
  auto no_im = adn_submit_dps("HOMOLOGACAO", without_im, a1());
  ASSERT_TRUE(no_im);
  EXPECT_EQ((*no_im)["httpStatus"], 400);
  auto other_code = adn_submit_dps("HOMOLOGACAO", with_im, a1());
  ASSERT_TRUE(other_code);
  EXPECT_EQ((*other_code)["httpStatus"], 400);
  EXPECT_EQ((*other_code)["response"]["erros"][0]["Codigo"], "E0312");

  auto seen = fake.server->seen_after(4);
  ASSERT_EQ(seen.size(), 4u);  // one retry, none for the DPS without IM or another code
  const std::string a = sent_dps(seen[0].request), b = sent_dps(seen[1].request);
  EXPECT_TRUE(has(a, "<IM>12345</IM>"));
  EXPECT_FALSE(has(b, "<IM>"));
  expect_verifies(a);
  expect_verifies(b);  // signed anew, not the first signature with a hole in it
  EXPECT_EQ(xmllint(b).code, 0) << xmllint(b).out;
}

TEST(AdnSubmit, AClosedPortNamesTheAddress) {
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (fake_dir() / "ca.pem").c_str(), 1);
  // Sends the API's host to port 9 of the local machine, where the test expects no listener, so
  // the connection fails without leaving the machine.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", (host_of(kRestricted) + ":443:127.0.0.1:9").c_str(), 1);
  auto r = adn_submit_dps("HOMOLOGACAO", dps(company(), kService).xml, a1());
  // Cleared before the first ASSERT, which would leave the function on failure and keep later
  // submissions in this process pointed at the closed port.
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  ASSERT_FALSE(r);
  // The message ends in the transport's own reason, which varies by system, so just the fixed part
  // with the address is compared.
  EXPECT_TRUE(r.error().starts_with("Erro de comunicação mTLS com o ADN NFS-e Nacional (" + kRestricted + "): "))
      << r.error();
}

}  // namespace
}  // namespace qv::fiscal

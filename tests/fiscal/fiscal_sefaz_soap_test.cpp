// The SEFAZ SOAP services over real mutual TLS: a loopback server whose
// certificate names the real SEFAZ hosts (the connections are moved to it,
// the names kept for the certificate check) and that requires the A1 client
// certificate of the test CA. The messages built here are checked against
// the published schemas with xmllint.
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fiscal/a3_test_support.hpp"
#include "fiscal/fake_service.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;

// Runs the SEFAZ calls against a scripted fake, then reads back what the fake received. The
// certificate folder and the A1 are made once, on first use, and shared by the tests. The fake
// gives out its replies in order, so the calls in a test must follow the order of its list. The
// first test pins the message builders with literal strings, which lets the second one use the
// same builders for the body it expects.
const fs::path kXsd = fs::path(QV_TESTS_DIR) / "fixtures" / "fiscal" / "xsd" / "nfe";

// Taken from the service table, so that the endpoint, host and path expected below follow the
// table and are not written twice.
const std::string kSpStatus(sefaz_service_url("SP", "65", "HOMOLOGACAO").statusServico);

// value() throws on a URL that cannot be split, so a bad table entry stops the test instead of
// giving an empty host.
std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

// Server certificate of the cards' CA for the hosts the tests call.
const fs::path& fake_dir() {
  // Each host that FakeSefaz redirects needs its DNS entry here. Without one, the connection would
  // reach the fake but fail the certificate's name check.
  static const fs::path dir = test::fake_service_folder(
      "fake-sefaz", "sefaz-falsa",
      "DNS:" + host_of(kSpStatus) + ",DNS:" + host_of(kNationalEventProduction) + ",DNS:" +
          host_of(kNationalEventHomologation) + ",DNS:" + host_of(kGtinRegistry),
      77);
  return dir;
}

const FiscalCertificate& a1() {
  // Calling fake_dir() for the argument makes the folder before the certificate is read from it.
  static const FiscalCertificate c = test::fake_service_a1(fake_dir());
  return c;
}

// Redirects the same four hosts that the certificate in fake_dir names; a host added to one list
// belongs in the other too.
struct FakeSefaz : test::FakeHttpsService {
  explicit FakeSefaz(std::vector<test::ScriptedReply> replies)
      : FakeHttpsService(fake_dir(),
                         {host_of(kSpStatus), host_of(kNationalEventProduction), host_of(kNationalEventHomologation),
                          host_of(kGtinRegistry)},
                         std::move(replies)) {}
};

// Content-Length comes from body.size(), which counts bytes, so accented UTF-8 text is not cut
// short. The reason phrase is a fixed X: reply(500, fault) starts with "HTTP/1.1 500 X".
test::ScriptedReply reply(int status, const std::string& body) {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/soap+xml\r\nContent-Length: {}\r\n\r\n{}", status,
                      body.size(), body)};
}

// Expects a request whose headers are complete; the 4 skips the CR LF CR LF that ends them.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Each call overwrites the same message.xml, so calls must run one after another. Exit code 0 from
// xmllint means the message is valid.
bool xmllint_valid(const std::string& xml, const fs::path& xsd) {
  const auto file = test::a3_cards().dir / "message.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --noout --schema '" + xsd.string() + "' '" + file.string() + "' 2>&1").code == 0;
}

TEST(SefazSoap, MessagesAreExactAndValid) {
  EXPECT_EQ(soap_envelope("nfeDadosMsg", "urn:ns", "<a/>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap12:Envelope "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body><nfeDadosMsg xmlns=\"urn:ns\"><a/>"
            "</nfeDadosMsg></soap12:Body></soap12:Envelope>");
  // The bare form puts the content straight into the Body, with no nfeDadosMsg around it.
  EXPECT_TRUE(soap_envelope_bare("<x/>").ends_with("<soap12:Body><x/></soap12:Body></soap12:Envelope>"));
  const std::string nfe = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe1\"/></NFe>";
  // The NFe goes in byte for byte and keeps its own xmlns, although enviNFe already declares the
  // same namespace.
  EXPECT_EQ(envi_nfe_message(123, nfe),
            "<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><idLote>123</idLote>"
            "<indSinc>1</indSinc>" + nfe + "</enviNFe>");
  EXPECT_EQ(wrap_nfe_proc(nfe, "<protNFe versao=\"4.00\"/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
            "versao=\"4.00\">" + nfe + "<protNFe versao=\"4.00\"/></nfeProc>");
  EXPECT_EQ(env_evento_message(9, "<evento/>"),
            "<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><idLote>9</idLote><evento/>"
            "</envEvento>");
  const std::string status = cons_stat_serv_message("SP", "HOMOLOGACAO");
  // HOMOLOGACAO becomes tpAmb 2 and the state SP becomes its code, 35.
  EXPECT_EQ(status,
            "<consStatServ xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb><cUF>35</cUF>"
            "<xServ>STATUS</xServ></consStatServ>");
  // The environment may also be given as its digit: "1" yields tpAmb 1.
  EXPECT_NE(cons_stat_serv_message("SP", "1").find("<tpAmb>1</tpAmb>"), std::string::npos);
  EXPECT_TRUE(xmllint_valid(status, kXsd / "consStatServ_v4.00.xsd"));
  EXPECT_TRUE(xmllint_valid(cons_stat_serv_message("AC", "PRODUCAO"), kXsd / "consStatServ_v4.00.xsd"));
  // The consGTIN element is written by hand here, so what this checks is that the digits from
  // gtin_query_digits satisfy the schema.
  EXPECT_TRUE(xmllint_valid("<consGTIN xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><GTIN>" +
                                gtin_query_digits("789-1234-567895").value() + "</GTIN></consGTIN>",
                            kXsd / "ccg_consgtin" / "consGTIN_v1.00.xsd"));

  // An empty second member means that a refusal is expected. Hyphens are dropped before counting,
  // so "1234-5670" passes with 8 digits, while "1234567" is refused with 7 and not padded. Leading
  // zeros stay. The last entry has eight Arabic-Indic digits, a length that would pass, and is
  // refused because they are not ASCII digits.
  for (auto [given, digits] : {std::pair<std::string, std::string>{"789-1234-567895", "7891234567895"},
                               {"00012345678905", "00012345678905"}, {"1234-5670", "12345670"},
                               {"1234567", ""}, {"", ""}, {"abc", ""}, {"١٢٣٤٥٦٧٨", ""}}) {
    auto r = gtin_query_digits(given);
    if (digits.empty()) {
      ASSERT_FALSE(r) << given;
      EXPECT_EQ(r.error(), "GTIN inválido para consulta SEFAZ CCG.");
    } else {
      // value_or turns an unexpected refusal into a plain mismatch with "?", and the loop goes on
      // to the remaining inputs.
      EXPECT_EQ(r.value_or("?"), digits) << given;
    }
  }
}

TEST(SefazSoap, ServicesOverMutualTls) {
  const std::string ok107 =
      "<soap:Envelope><soap:Body><retConsStatServ><tpAmb>2</tpAmb><cStat>107</cStat><xMotivo>Servico em Operacao"
      "</xMotivo><dhRecbto>2026-12-19T10:00:00-03:00</dhRecbto></retConsStatServ></soap:Body></soap:Envelope>";
  const std::string fault = "<soap:Envelope><soap:Body><soap:Fault><soap:Reason>erro</soap:Reason></soap:Fault>"
                            "</soap:Body></soap:Envelope>";
  const std::string gtin_reply =
      "<retConsGTIN><cStat>9490</cStat><xMotivo>Consulta realizada</xMotivo><GTIN>7891234567895</GTIN>"
      "<tpGTIN>13</tpGTIN><xProd>CAFE</xProd><NCM>09012100</NCM></retConsGTIN>";
  // One reply for each call that connects, in call order: status, fault, two events, GTIN. The
  // short GTIN further down is refused before any connection and has no reply here.
  FakeSefaz fake({reply(200, ok107), reply(500, fault), reply(200, "<retEnvEvento><cStat>128</cStat></retEnvEvento>"),
                  reply(200, "<retEnvEvento><cStat>128</cStat></retEnvEvento>"), reply(200, gtin_reply)});

  auto status = sefaz_status_servico("SP", "65", "HOMOLOGACAO", a1());
  ASSERT_TRUE(status) << status.error();
  // The keys are in alphabetical order in the dumped text, and endpoint holds the full SEFAZ URL
  // even though the connection went to loopback.
  EXPECT_EQ(status->dump(), "{\"cStat\":\"107\",\"dhRecbto\":\"2026-12-19T10:00:00-03:00\",\"endpoint\":\"" + kSpStatus +
                                "\",\"httpStatus\":200,\"success\":true,\"xMotivo\":\"Servico em Operacao\"}");
  // A SOAP fault carries no cStat: the call failed, in words (the raw reply goes to the log).
  auto faulted = sefaz_status_servico("SP", "65", "HOMOLOGACAO", a1());
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), kSefazUnreadable);

  // Two different states, both with the sixth argument true: the Host headers checked below show
  // that they went to the national event hosts. "1" selects production and HOMOLOGACAO the test
  // environment.
  ASSERT_TRUE(sefaz_recepcao_evento("SP", "55", "1", "<evento/>", 1, true, a1()));
  ASSERT_TRUE(sefaz_recepcao_evento("MG", "55", "HOMOLOGACAO", "<evento/>", 2, true, a1()));
  auto gtin = sefaz_consulta_gtin(a1(), "789-1234-567895");
  ASSERT_TRUE(gtin) << gtin.error();
  EXPECT_EQ(gtin->xProd, "CAFE");
  auto short_gtin = sefaz_consulta_gtin(a1(), "1234567");
  ASSERT_FALSE(short_gtin);
  EXPECT_EQ(short_gtin.error(), "GTIN inválido para consulta SEFAZ CCG.");

  auto seen = fake.server->seen_after(5);
  // An assertion and not an expectation, because the lines below index seen up to 4.
  ASSERT_EQ(seen.size(), 5u);  // the short GTIN sent nothing
  const std::string status_path = split_https_url(kSpStatus)->path;
  const std::string& first = seen[0].request;
  // Host must come right after the request line and carry the SEFAZ name, not the loopback
  // address.
  EXPECT_TRUE(first.starts_with("POST " + status_path + " HTTP/1.1\r\nHost: " + host_of(kSpStatus) + "\r\n")) << first;
  // SOAP 1.2 carries the action as a parameter of Content-Type; there is no separate SOAPAction
  // header as in SOAP 1.1.
  const std::string ct =
      "Content-Type: application/soap+xml; charset=utf-8; "
      "action=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeStatusServico4/nfeStatusServicoNF\"\r\n";
  const std::string accept = "Accept: application/soap+xml, text/xml, */*\r\n";
  ASSERT_NE(first.find(ct), std::string::npos) << first;
  EXPECT_LT(first.find(ct), first.find(accept));
  EXPECT_EQ(body_of(first), soap_envelope("nfeDadosMsg", "http://www.portalfiscal.inf.br/nfe/wsdl/NFeStatusServico4",
                                          cons_stat_serv_message("SP", "HOMOLOGACAO")));
  EXPECT_NE(seen[2].request.find("Host: " + host_of(kNationalEventProduction) + "\r\n"), std::string::npos);
  EXPECT_NE(seen[3].request.find("Host: " + host_of(kNationalEventHomologation) + "\r\n"), std::string::npos);
  // The GTIN was given with hyphens and must go out as digits only.
  EXPECT_NE(body_of(seen[4].request).find("<GTIN>7891234567895</GTIN>"), std::string::npos);
  // Checked on each connection, so a service that forgot to present the A1 would show up here.
  for (const auto& s : seen) EXPECT_TRUE(s.client_certificate);
}

TEST(SefazSoap, ARefusedConnectionNamesTheAddress) {
  // No FakeSefaz exists in this test, so the CA and the redirection are set by hand. Port 9 on
  // loopback is used on the expectation that nothing listens there.
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (fake_dir() / "ca.pem").c_str(), 1);
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", (host_of(kSpStatus) + ":443:127.0.0.1:9").c_str(), 1);
  auto r = sefaz_status_servico("SP", "65", "HOMOLOGACAO", a1());
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and would keep
  // the redirection for the tests after it.
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  ASSERT_FALSE(r);
  // The address appears twice because the service's message wraps the transport's own, which names
  // it too. Only the start is compared; the detail after it is left open.
  EXPECT_TRUE(r.error().starts_with("Erro de comunicação mTLS com a SEFAZ (" + kSpStatus + "): Erro de comunicação mTLS (" +
                                    kSpStatus + "): falha de comunicação"))
      << r.error();
}

}  // namespace
}  // namespace qv::fiscal

// The XML signature made by an A3 card of this computer (SoftHSM2), checked
// by xmlsec1 against the cards' CA; the mutual-TLS POST with an A1 file and
// with the card against a loopback server that requires a client certificate
// of that CA and records who connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal {
namespace {

// True only when xmlsec1 exits with 0, which takes both a signature that verifies and a
// certificate that chains to ca.pem. Each call overwrites the same signed.xml, so calls must not
// overlap. The arguments go through a shell inside single quotes, so none of them may contain one.
bool xmlsec_verifies(const std::string& xml, const std::string& ns, const std::string& element) {
  const auto& cards = test::a3_cards();
  const auto file = cards.dir / "signed.xml";
  // The stream is a temporary: it is closed and flushed at the end of this statement, before
  // xmlsec1 opens the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  // Without a DTD xmlsec1 cannot know which attribute is an ID. --id-attr names it for this
  // element, so that the "#..." reference in the signature resolves.
  auto r = test::sh("xmlsec1 --verify --id-attr:Id '" + ns + ":" + element + "' --trusted-pem '" +
                    (cards.dir / "ca.pem").string() + "' '" + file.string() + "' 2>&1");
  return r.code == 0;
}

TEST(XmlSignatureA3, ACardOfThisComputerSignsForXmlsec1) {
  const auto& cards = test::a3_cards();
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  // The PIN is stored before the card is looked up and used; the variables above already point the
  // store, its key file and the PKCS#11 module at the test cards.
  ASSERT_TRUE(set_a3_pin("1234", false));
  const std::string tp = cards.thumbprint.at("later");
  auto record = a3_certificate_by_thumbprint(tp);
  ASSERT_TRUE(record) << record.error();
  const FiscalCertificate cert{A3LocalCertificate{tp, *record, record->certDerB64,
                                                  test::read_file(cards.dir / "later.der"), record->info.serialHex}};
  const std::string nfe_ns = "http://www.portalfiscal.inf.br/nfe", dps_ns = "http://www.sped.fazenda.gov.br/nfse";
  struct Case {
    SignatureAlgorithm algorithm;
    std::string element, ns, document;
  } cases[] = {
      {SignatureAlgorithm::RsaSha1, "infEvento", nfe_ns,
       "<evento xmlns=\"" + nfe_ns + "\" versao=\"1.00\"><infEvento Id=\"ID110111\"><tpAmb>2</tpAmb>"
       "<xJust>Emissão em duplicidade</xJust></infEvento></evento>"},
      {SignatureAlgorithm::RsaSha256, "infDPS", dps_ns,
       "<DPS xmlns=\"" + dps_ns + "\" versao=\"1.00\"><infDPS Id=\"DPS1\"><tpAmb>2</tpAmb></infDPS></DPS>"},
  };
  for (const auto& c : cases) {
    auto r = sign_xml(c.document, c.element, "Id", c.algorithm, cert);
    ASSERT_TRUE(r) << c.element << ": " << r.error();
    EXPECT_TRUE(xmlsec_verifies(r->xml, c.ns, c.element)) << r->xml;
    std::string changed = r->xml;
    // Turns tpAmb 2 into 1 inside the signed element. The length stays the same and the XML stays
    // well formed, so only the digest can give the change away. A new case needs a tpAmb of 2 as
    // well, since the result of find is used directly as an index.
    changed[changed.find("2</tpAmb>")] = '1';
    EXPECT_FALSE(xmlsec_verifies(changed, c.ns, c.element)) << c.element << " com um byte trocado";
  }
  clear_a3_pin();
}

// ---------------------------------------------------------------- the POST

void use_cards() {
  const auto& cards = test::a3_cards();
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
  // setenv copies the value, so the pointer into the temporary string only has to last for this
  // call.
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (cards.dir / "ca.pem").c_str(), 1);
}

// An A1 file of the card CA's "later" holder (the key exists as a file for the tests).
const A1Certificate& a1() {
  // Built once, on the first call, and shared by the tests after that. The lambda returns a value,
  // so it cannot use ASSERT: a failure is recorded with EXPECT and an empty certificate is
  // returned, which the callers then work with.
  static const A1Certificate c = [] {
    const auto& d = test::a3_cards().dir;
    auto r = test::sh("openssl pkcs12 -export -inkey '" + (d / "later.key").string() + "' -in '" +
                      (d / "later.pem").string() + "' -passout pass:senha -out '" + (d / "later.p12").string() + "'");
    EXPECT_EQ(r.code, 0) << r.out;
    std::string bytes = test::read_file(d / "later.p12");
    auto opened = open_a1_certificate(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                      "senha");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened.value_or(A1Certificate{});
  }();
  return c;
}

// Gives the subject in OpenSSL's one-line form, to be compared with what the server recorded:
// "subject=/CN=X" with a newline becomes "/CN=X".
std::string later_subject() {
  auto r = test::sh("openssl x509 -noout -subject -nameopt compat -in '" +
                    (test::a3_cards().dir / "later.pem").string() + "'");
  // Cuts at the first '=', so those inside the name are kept. With no '=' at all, npos + 1 wraps
  // to 0 and the whole output is kept.
  std::string s = r.out.substr(r.out.find('=') + 1);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Keeps the server and the address override alive for one test. Cleaning up in the destructor
// means that a failed ASSERT, which returns early, still stops the server and removes the
// variable.
struct Fake {
  std::unique_ptr<test::TlsTestServer> server;
  explicit Fake(std::vector<test::ScriptedReply> replies) {
    use_cards();
    // Created in the body and not in an initializer, so that use_cards() has run first. The
    // override below needs the port, which is known only once the server exists.
    server = std::make_unique<test::TlsTestServer>(
        test::TlsTestServer::Options{test::a3_cards().dir, {}, true, std::move(replies)});
    // Sends sefaz.test:443 to the loopback port. The tests can keep an ordinary https URL without
    // a port, and the name never has to resolve.
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(server->port())).c_str(), 1);
  }
  ~Fake() {
    server->stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
};

TEST(FiscalMtlsPost, TimeOutsAreClampedToFiveThroughOneHundredTwenty) {
  // Both limits are themselves accepted (5 and 120), and zero and negative values rise to 5. Only
  // the first row spells out std::pair: the list's element type is deduced from it and the other
  // braces convert to it.
  for (auto [given, used] : {std::pair{0, 5}, {3, 5}, {5, 5}, {25, 25}, {120, 120}, {300, 120}, {-7, 5}})
    EXPECT_EQ(fiscal_post_timeout_seconds(given), used) << given;
}

TEST(FiscalMtlsPost, EachKindReachesTheServerWithItsCertificateAndAnyStatusIsAResponse) {
  // One reply for each of the four POSTs below, in order. The first body is 9 bytes of unfinished
  // XML, which must come back as it is, unparsed. The literal with \xfe is split because 'B' is a
  // hex digit and would otherwise be read as part of the escape.
  Fake fake({{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n<ok>1</ok"},
             {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 13\r\n\r\n<soap:Fault/>"},
             {std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nA\xff\xfe" "B")},
             {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  const HttpHeaders headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}, {"SOAPAction", "\"urn:x\""}};
  const FiscalCertificate cert{a1()};
  auto ok = fiscal_mtls_post(cert, "https://sefaz.test/ws/Status.asmx", headers, "<corpo>ç</corpo>", 25);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "<ok>1</ok");
  // A 500 still gives a value: the error side is for exchanges that did not complete, so a SOAP
  // fault reaches the caller with its body.
  auto fault = fiscal_mtls_post(cert, "https://sefaz.test/ws/Status.asmx", headers, "x", 25);
  ASSERT_TRUE(fault) << fault.error();
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->body, "<soap:Fault/>");
  auto bad_utf8 = fiscal_mtls_post(cert, "https://sefaz.test/ws/Status.asmx", headers, "x", 25);
  ASSERT_TRUE(bad_utf8) << bad_utf8.error();
  // Each invalid byte becomes its own U+FFFD, so the 4 bytes received turn into 8 bytes of valid
  // UTF-8.
  EXPECT_EQ(bad_utf8->body, "A\uFFFD\uFFFDB");

  ASSERT_TRUE(set_a3_pin("1234", false));
  const std::string tp = test::a3_cards().thumbprint.at("later");
  auto record = a3_certificate_by_thumbprint(tp);
  ASSERT_TRUE(record) << record.error();
  // The serial is left empty here, unlike in the signing test, and the POST succeeds without it.
  const FiscalCertificate card{A3LocalCertificate{tp, *record, record->certDerB64,
                                                  test::read_file(test::a3_cards().dir / "later.der"), ""}};
  auto by_card = fiscal_mtls_post(card, "https://sefaz.test/ws/Status.asmx", headers, "y", 25);
  ASSERT_TRUE(by_card) << by_card.error();
  EXPECT_EQ(by_card->body, "ok");
  clear_a3_pin();

  auto seen = fake.server->seen_after(4);
  ASSERT_EQ(seen.size(), 4u);
  // One subject fits all four connections: the A1 file was made from later.key and later.pem, and
  // the card certificate is looked up by the "later" thumbprint.
  const std::string subject = later_subject();
  for (const auto& s : seen) {
    EXPECT_TRUE(s.handshake_ok);
    EXPECT_EQ(s.client_subject, subject);
  }
  const std::string& first = seen[0].request;
  EXPECT_TRUE(first.starts_with("POST /ws/Status.asmx HTTP/1.1\r\n")) << first;
  auto ct = first.find("Content-Type: application/soap+xml; charset=utf-8\r\n");
  auto action = first.find("SOAPAction: \"urn:x\"\r\n");
  EXPECT_NE(ct, std::string::npos);
  EXPECT_LT(ct, action);  // in the order given
  EXPECT_TRUE(first.ends_with("\r\n\r\n<corpo>ç</corpo>")) << first;
  // With an Expect header a client may hold back the body until the server answers 100, which
  // these scripted replies never do.
  EXPECT_EQ(first.find("Expect:"), std::string::npos);
}

TEST(FiscalMtlsPost, AnAnswerCutAfterItsStatusIsAFailedRead) {
  // The reply promises 1000 bytes and delivers 10. Although the 200 arrived whole, the caller must
  // get an error and not a short body, with a text different from the one for failed connections.
  Fake fake({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"}});
  auto r = fiscal_mtls_post(FiscalCertificate{a1()}, "https://sefaz.test/ws/Status.asmx", {}, "x", 25);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Erro ao ler resposta HTTPS (https://sefaz.test/ws/Status.asmx): ")) << r.error();
}

TEST(FiscalMtlsPost, FailuresReadAsNetworkFailuresAndABadPasswordConnectsNowhere) {
  use_cards();
  // A port nobody listens on, and a listener that never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the value initialisation, so the kernel picks a free one and
  // getsockname reads it back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept. The kernel completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int silent_port = ntohs(a.sin_port);
  int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&b), sizeof b);
  // getsockname writes the length back, so it is set again before the second call.
  len = sizeof b;
  getsockname(closed, reinterpret_cast<sockaddr*>(&b), &len);
  const int refused_port = ntohs(b.sin_port);
  ::close(closed);  // bound once, now free: connections are refused

  // Two entries, separated by a comma. The third host of the loop has none, so it goes to name
  // resolution, where .invalid is reserved and cannot exist.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO",
         ("recusa.test:443:127.0.0.1:" + std::to_string(refused_port) + ",mudo.test:443:127.0.0.1:" +
          std::to_string(silent_port))
             .c_str(),
         1);
  const FiscalCertificate cert{a1()};
  for (std::string url : {"https://recusa.test/ws", "https://mudo.test/ws", "https://nome-que-nao-existe.invalid/ws"}) {
    // A limit of 0 s runs as 5 s, not as no limit: the silent server is left at last.
    auto r = fiscal_mtls_post(cert, url, {}, "x", 0);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Erro de comunicação mTLS (" + url + "): ")) << r.error();
    std::string lower = r.error();
    // The words below are in lower case. The lambda takes unsigned char because tolower is
    // undefined for negative values, which UTF-8 bytes can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool network = false;
    for (auto word : {"timed out", "timeout", "connection", "falha de comunicação", "dns"})
      network = network || lower.find(word) != std::string::npos;
    EXPECT_TRUE(network) << r.error();
  }
  ::close(silent);
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");

  Fake fake({});
  // A copy, so that the certificate shared through a1() keeps its right password.
  A1Certificate changed = a1();
  // The length 5 leaves out the literal's terminating zero, which would otherwise count as part of
  // the password.
  changed.password = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>("outra"), 5));
  auto r = fiscal_mtls_post(FiscalCertificate{changed}, "https://sefaz.test/ws", {}, "x", 25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Falha ao preparar identidade mTLS do certificado A1: Senha do certificado A1 incorreta. Informe a senha entregue com o arquivo .pfx e tente novamente.");
  // The password fails while the identity is being prepared, before any connection: the server has
  // recorded nobody.
  EXPECT_TRUE(fake.server->seen().empty());
}

}  // namespace
}  // namespace qv::fiscal

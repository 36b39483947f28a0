// The terminal's proxy client against a loopback fake proxy (plain HTTP, as
// the real one): the reply rules as a table, and the terminal's A3 kind
// signing and posting through a fake that uses the SoftHSM2 card, as the
// server does, checked by xmlsec1 and by the loopback mutual-TLS server.
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "support/test_db.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// The head keeps the CRLF that ends its last header, so a search for "\r\nName: value\r\n" matches
// that header too. Both strings stay empty when the client closes before a whole request has
// arrived.
struct SeenRequest {
  std::string head, body;
};

// Answers each request with the handler's raw HTTP reply; records what came.
class FakeProxy {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  // The address is zero-initialised, so the bind asks for port 0 and the kernel picks a free one.
  // The thread starts last because run() needs the listening socket.
  explicit FakeProxy(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // getsockname is the way to learn which port the kernel chose; port_ would otherwise be 0.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The client under test reads its port from this variable, which is how its calls reach this
    // fake. The environment belongs to the whole process, so one fake at a time can be the target.
    setenv("QUINTAVELOR_FISCAL_PROXY_PORT", std::to_string(port_).c_str(), 1);
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the close because run() still polls and accepts on fd_ until it sees
  // stop_. Dropping the variable lets later tests see the default port again.
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    unsetenv("QUINTAVELOR_FISCAL_PROXY_PORT");
  }
  int port() const { return port_; }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<SeenRequest> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  // Serves one connection at a time and one request per connection. The handler runs on this
  // thread, not on the test's, so whatever it captures must outlive the fake.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits: without a connection the loop
      // comes back to look at stop_.
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      SeenRequest r;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // Stays 0 for a request without a Content-Length, so a GET is complete at its blank line.
        std::size_t want = 0;
        // The position check ignores a match inside the body. 16 is the length of "Content-Length:
        // ", and stoul stops at the CR after the digits.
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want = std::stoul(in.substr(cl + 16));
        // A body may come in several reads, so the loop goes on until the blank line's 4 bytes and
        // the announced length are all there.
        if (in.size() >= end + 4 + want) {
          r.head = in.substr(0, end + 2);
          r.body = in.substr(end + 4, want);
          break;
        }
      }
      {
        // Recorded before the reply is sent, so once a client call has returned, seen() already
        // holds its request. The lock ends with this block and is not held while the handler
        // works.
        std::lock_guard l(m_);
        seen_.push_back(r);
      }
      std::string out = handler_(r);
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<SeenRequest> seen_;
  // Declared last so that the mutex, the flag and the list exist before the thread that uses them.
  std::thread thread_;
};

// The length is counted in bytes, which matters for accented texts in UTF-8. "Connection: close"
// agrees with the fake, which closes the socket after each reply.
std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Turns a result into comparable text, so that an unexpected success fails the comparison with
// "(sucesso)" instead of reading an error that is not there.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string("(sucesso)") : r.error();
}

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(LanProxyClient, BaseAddressesAndErrorTexts) {
  // A fixed port makes the expected URLs literal; nothing connects in this test.
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", "3052", 1);
  // An empty host means loopback, blanks around a name are trimmed, and a bare IPv6 address gains
  // the brackets a URL needs, while one that has them is not wrapped twice.
  for (auto [host, url] : {std::pair<std::string, std::string>{"", "http://127.0.0.1:3052"},
                           {"  servidor-loja ", "http://servidor-loja:3052"},
                           {"192.168.0.10", "http://192.168.0.10:3052"},
                           {"fe80::1", "http://[fe80::1]:3052"},
                           {"[fe80::1]", "http://[fe80::1]:3052"}})
    EXPECT_EQ(lan_proxy_base_url(host), url) << host;
  unsetenv("QUINTAVELOR_FISCAL_PROXY_PORT");
  EXPECT_EQ(lan_proxy_port(), FISCAL_LAN_PROXY_PORT);

  // 300 characters against a limit of 240: the expected text keeps the first 240 and adds no
  // ellipsis.
  const std::string long_body(300, 'x');
  const std::string cut = "O Proxy Fiscal LAN do Servidor retornou erro HTTP 500 (" + std::string(240, 'x') + ").";
  // The reply's "error" is used alone, trimmed, when it is a text with something in it. A blank
  // one, a number, a body that is not JSON or an empty body falls back to the generic sentence
  // with the status and the raw body.
  struct Case {
    std::uint16_t status;
    std::string body, text;
  } cases[] = {
      {401, R"({"error":"  Token de autenticação do Proxy Fiscal LAN inválido. "})",
       "Token de autenticação do Proxy Fiscal LAN inválido."},
      {404, "", "O Proxy Fiscal LAN do Servidor retornou erro HTTP 404 ()."},
      {500, R"({"error":"  "})", R"(O Proxy Fiscal LAN do Servidor retornou erro HTTP 500 ({"error":"  "}).)"},
      {500, R"({"error":7})", R"(O Proxy Fiscal LAN do Servidor retornou erro HTTP 500 ({"error":7}).)"},
      {422, "Failed to deserialize the JSON body", 
       "O Proxy Fiscal LAN do Servidor retornou erro HTTP 422 (Failed to deserialize the JSON body)."},
      {500, long_body, cut},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_proxy_error_text(c.status, c.body), c.text) << c.body;
}

TEST(LanProxyClient, RepliesAgainstTheFakeProxy) {
  // One reply per client call, in the order of the calls below; inserting a call means inserting
  // its reply at the same place. In the first, \n is a JSON escape, so the client gets a line
  // break after the Base64 text.
  std::vector<std::string> replies = {
      http(200, R"({"signatureB64":"AQID\n"})"),
      http(200, R"({"signatureB64":"AQ*D"})"),
      http(200, ""),
      http(200, R"({"signatureB64":"AQID","signatureB64":"BAUG"})"),
      http(403, R"({"error":"Thumbprint solicitado não corresponde ao Certificado A3 ativo no Servidor."})"),
      http(200, R"({"status":500,"body":"<soap:Fault>erro</soap:Fault>"})"),
      http(200, R"({"ok":true,"mode":"server","certTipo":"A3","activeThumbprint":"AB","certPresentInWindows":true,"hasSessionPin":false,"hasDpapiPin":true})"),
      http(200, R"({"ok":true,"mode":"server"})"),
  };
  // Atomic because the handler advances it on the fake's thread. A call beyond the table would get
  // the last reply again and then fail the count of 8.
  std::atomic<std::size_t> next{0};
  FakeProxy fake([&](const SeenRequest&) { return replies[std::min(next++, replies.size() - 1)]; });

  // Blanks around the token and the separators and lower case of the thumbprint are there to be
  // normalised; the requests checked at the end show the results.
  auto sig = lan_proxy_sign("127.0.0.1", " " + kToken + " ", "ab:cd ef", true, "dados");
  ASSERT_TRUE(sig) << sig.error();
  // AQID decodes to the bytes 1, 2, 3, so the trailing line break was tolerated. The next reply
  // shows that a character outside the alphabet, the asterisk, is not.
  EXPECT_EQ(*sig, std::string("\x01\x02\x03", 3));
  auto bad = lan_proxy_sign("127.0.0.1", kToken, "ab", false, "x");
  EXPECT_EQ(err(bad), "Assinatura Base64 retornada pelo Proxy Fiscal LAN é inválida.");
  auto empty = lan_proxy_sign("127.0.0.1", kToken, "ab", false, "x");
  EXPECT_TRUE(err(empty).starts_with("Resposta inválida do Proxy Fiscal LAN (/v1/sign): ")) << err(empty);
  // A repeated key is refused as an invalid reply, so neither of the two signatures is picked.
  auto repeated = lan_proxy_sign("127.0.0.1", kToken, "ab", false, "x");
  EXPECT_TRUE(err(repeated).starts_with("Resposta inválida do Proxy Fiscal LAN (/v1/sign): "))
      << err(repeated);
  auto refused = lan_proxy_sign("127.0.0.1", kToken, "ab", false, "x");
  EXPECT_EQ(err(refused), "Thumbprint solicitado não corresponde ao Certificado A3 ativo no Servidor.");
  // The proxy itself answers 200 here; the 500 inside the JSON belongs to the remote service. The
  // client hands it on as a result, not as an error, so the caller can read the fault.
  auto upstream = lan_proxy_mtls_post("127.0.0.1", kToken, "ab", "https://sefaz.test/ws",
                                      {{"Content-Type", "text/xml"}, {"Accept", "*/*"}}, "<a/>", 25);
  ASSERT_TRUE(upstream) << upstream.error();
  EXPECT_EQ(upstream->status, 500);
  EXPECT_EQ(upstream->body, "<soap:Fault>erro</soap:Fault>");
  auto health = lan_proxy_health("127.0.0.1", kToken);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->certTipo, "A3");
  EXPECT_TRUE(health->hasDpapiPin);
  // Status 200 and "ok" are not enough: a health reply that lacks the certificate fields is an
  // error.
  auto partial = lan_proxy_health("127.0.0.1", kToken);
  EXPECT_TRUE(err(partial).starts_with("Resposta inválida do Proxy Fiscal LAN (/v1/health): "))
      << err(partial);

  auto seen = fake.seen();
  // Eight calls made eight requests, so neither a refusal nor an unreadable reply is retried.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/sign HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The text is compared whole, so key order counts. "ab:cd ef" became ABCDEF, and "dados" travels
  // as padded Base64.
  EXPECT_EQ(seen[0].body, R"({"thumbprint":"ABCDEF","algorithm":"rsa-sha256","dataB64":"ZGFkb3M="})");
  // The flag passed to lan_proxy_sign selects the digest: true gave rsa-sha256, false gives
  // rsa-sha1.
  EXPECT_EQ(json::parse(seen[1].body)["algorithm"], "rsa-sha1");
  // Headers travel as pairs in an array, which keeps their order, and the timeout of 25 passes
  // unchanged.
  EXPECT_EQ(seen[5].body,
            R"({"thumbprint":"AB","url":"https://sefaz.test/ws","headers":[["Content-Type","text/xml"],["Accept","*/*"]],"bodyB64":"PGEvPg==","timeoutSecs":25})");
  EXPECT_TRUE(seen[6].head.starts_with("GET /v1/health HTTP/1.1\r\n"));
}

TEST(LanProxyClient, UnreachableProxyAndBadServerHost) {
  {
    // A working proxy listens during the loop, so a request that slipped through would be recorded
    // and break the empty check below.
    FakeProxy fake([](const SeenRequest&) { return http(200, "{}"); });
    // Each host holds a character that would change what the URL means, such as a path, user part,
    // query or fragment, or a blank inside the name.
    for (std::string host : {"servidor/x", "user@servidor", "serv?x", "serv#x", "serv idor", "[::1]/a"}) {
      auto r = lan_proxy_sign(host, kToken, "ab", false, "x");
      EXPECT_EQ(err(r), "Endereço do Servidor inválido na configuração de instalação: '" + host + "'.");
    }
    EXPECT_TRUE(fake.seen().empty());
  }
  // A port nobody listens on.
  const std::string port = std::to_string(qv::test::closed_port());
  // Needed again because the fake's destructor removed the variable at the end of the block.
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", port.c_str(), 1);
  auto r = lan_proxy_health(" 127.0.0.1 ", kToken);
  unsetenv("QUINTAVELOR_FISCAL_PROXY_PORT");
  // Only the start is compared, since the detail comes from the network layer. The blanks around
  // the host are gone from the message.
  EXPECT_TRUE(err(r).starts_with(
      "Não foi possível conectar ao Proxy Fiscal do Servidor (127.0.0.1:" + port +
      ") para usar o Certificado A3. Verifique se o Quintavelor Servidor está aberto e com a porta TCP " + port +
      " liberada na rede local. Detalhe: "))
      << err(r);
}

// The fake does what the server's proxy does with the card: signs, or posts with it as client certificate.
TEST(LanProxyClient, TheTerminalsKindSignsAndPostsThroughTheServersCard) {
  const auto& cards = test::a3_cards();
  // The key, PIN, module and CA settings point at the test's own files and are set before the PIN
  // is stored and the card is used.
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (cards.dir / "ca.pem").c_str(), 1);
  ASSERT_TRUE(set_a3_pin("1234", false));
  const std::string tp = cards.thumbprint.at("later");
  auto record = a3_certificate_by_thumbprint(tp);
  ASSERT_TRUE(record) << record.error();
  // The server's view of the certificate, used inside the fake. The terminal's view of the same
  // thumbprint is built further down, with a host and token in place of a local card.
  const FiscalCertificate card{A3LocalCertificate{tp, *record, record->certDerB64,
                                                  test::read_file(cards.dir / "later.der"), ""}};

  test::TlsTestServer sefaz({cards.dir, {}, true, {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<ok>"}}});
  // Sends connections for sefaz.test:443 to the loopback server's port, so the URL and the TLS
  // host name stay those of a real call.
  setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(sefaz.port())).c_str(), 1);
  FakeProxy proxy([&](const SeenRequest& r) {
    json j = json::parse(r.body);
    if (r.head.starts_with("POST /v1/sign ")) {
      // Text that is not strict Base64 becomes empty data, so a bad request shows up as a wrong
      // signature and not as an exception on the fake's thread.
      auto data = decode_base64_strict(j["dataB64"].get<std::string>()).value_or("");
      auto s = a3_sign(j["thumbprint"].get<std::string>(),
                       j["algorithm"] == "rsa-sha256" ? SignatureAlgorithm::RsaSha256 : SignatureAlgorithm::RsaSha1,
                       data);
      // A card error travels back as a 502 with an "error" text, the form the client shows to its
      // user.
      return s ? http(200, json{{"signatureB64", common::base64_encode(*s)}}.dump())
               : http(502, json{{"error", s.error()}}.dump());
    }
    HttpHeaders headers;
    for (const auto& h : j["headers"]) headers.emplace_back(h[0], h[1]);
    // Posts with the local card, so the TLS client certificate is presented from the server's side
    // and the terminal needs no private key.
    auto p = fiscal_mtls_post(card, j["url"].get<std::string>(), headers,
                              decode_base64_strict(j["bodyB64"].get<std::string>()).value_or(""),
                              j["timeoutSecs"].get<int>());
    return p ? http(200, json{{"status", p->status}, {"body", p->body}}.dump())
             : http(502, json{{"error", p.error()}}.dump());
  });

  const FiscalCertificate remote{A3RemoteCertificate{tp, "127.0.0.1", kToken, test::read_file(cards.dir / "later.der"),
                                                     record->certDerB64, record->info, record->info.serialHex}};
  // Used for the document and again for xmlsec1, which has to be told by namespace and element
  // which attribute is the Id that the signature refers to.
  const std::string ns = "http://www.portalfiscal.inf.br/nfe";
  auto signed_xml = sign_xml("<inutNFe xmlns=\"" + ns + "\" versao=\"4.00\"><infInut Id=\"ID35\"><tpAmb>2</tpAmb>"
                             "</infInut></inutNFe>",
                             "infInut", "Id", SignatureAlgorithm::RsaSha1, remote);
  ASSERT_TRUE(signed_xml) << signed_xml.error();
  const auto file = cards.dir / "remote-signed.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // xmlsec1 opens it. Binary mode keeps the signed bytes as they are.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << signed_xml->xml;
  // Exit code 0 means that the signature matches the content and that its certificate chains to
  // the test CA.
  EXPECT_EQ(test::sh("xmlsec1 --verify --id-attr:Id '" + ns + ":infInut' --trusted-pem '" +
                     (cards.dir / "ca.pem").string() + "' '" + file.string() + "' 2>&1")
                .code,
            0);

  // Takes the long way: terminal client, fake proxy, card, TLS server. The timeout of 0 is
  // deliberate and must arrive at the proxy as 5.
  auto posted = fiscal_mtls_post(remote, "https://sefaz.test/ws", {{"Content-Type", "text/xml"}}, "<x/>", 0);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->body, "<ok>");
  auto seen = sefaz.seen_after(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].client_certificate);
  EXPECT_EQ(json::parse(proxy.seen().back().body)["timeoutSecs"], 5);  // the clamp runs before the proxy
  sefaz.stop();
  unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  // Removes the PIN stored at the start, so it does not carry over to other tests in this process.
  clear_a3_pin();
}

}  // namespace
}  // namespace qv::fiscal

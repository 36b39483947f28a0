// The A3 mutual-TLS POST against a loopback fake SEFAZ that requires a client
// certificate of the test CA, with the holder's key on a SoftHSM2 token
// (directly, or through the PKCS#11 double for a token without RSA-PSS).

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/tls_test_server.hpp"
#include "db/loopback_listener.hpp"

namespace qv::fiscal {
namespace {

using test::a3_cards;
using test::ScriptedReply;
using test::TlsTestServer;

// Adding 16 to the window bits makes zlib write a gzip header and trailer. The buffer is sized
// from deflateBound, so one deflate call with Z_FINISH completes the stream, and total_out is read
// before deflateEnd releases the state.
std::string gzip_of(std::string_view s) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Lower-case hex without a prefix, as the size line of a chunked body wants it: 29 gives "1d".
std::string fmt_hex(std::size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

// A made-up thumbprint of 40 digits, the length of a SHA-1 in hex: 1 gives 39 zeros and a 1. No
// card answers to it, so it serves only as a key for the remembered transport.
std::string fmt_tp(int n) {
  char b[48];
  std::snprintf(b, sizeof b, "%040d", n);
  return b;
}

class A3Transport : public ::testing::Test {
 protected:
  // Every variable is set again for each test because several tests point the module or the CA
  // file elsewhere and leave it so. a3_cards comes first, since the paths are built from its
  // folder.
  void SetUp() override {
    const auto& cards = a3_cards();
    setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
    setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
    setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (cards.dir / "ca.pem").c_str(), 1);
    unsetenv("QV_P11_DOUBLE_NO_PSS");
    ASSERT_TRUE(set_a3_pin("4321", false));
  }
  void TearDown() override {
    clear_a3_pin();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
  // Starts a server on its own port and leads sefaz.test:443 to it, so the server made last gets
  // the connections. An empty list of replies still gets an answer: the tests below read "ok" from
  // it. The caller must keep the returned pointer for as long as it posts.
  std::unique_ptr<TlsTestServer> server(std::vector<ScriptedReply> replies, std::string client_sigalgs = {},
                                        bool require = true, int renegotiations = 0) {
    auto s = std::make_unique<TlsTestServer>(TlsTestServer::Options{a3_cards().dir, std::move(client_sigalgs), require,
                                                                    std::move(replies), renegotiations});
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(s->port())).c_str(), 1);
    return s;
  }
  static std::string tp() { return a3_cards().thumbprint.at("holder"); }
  // The whole path with its choice of transport, where own() calls one client directly. Errors are
  // therefore plain texts here and carry a kind there.
  static std::expected<FiscalHttpResponse, std::string> post(std::string_view url = "https://sefaz.test/ws/Status",
                                                             const HttpHeaders& headers = {{"Content-Type", "application/soap+xml"}},
                                                             std::string_view body = "<soap/>") {
    return winhttp_mtls_post(tp(), url, headers, body, 5000, 5000);
  }
  // The own-socket transports on the holder's certificate.
  static TransportResult own(bool pkcs1) {
    auto store = open_personal_store();
    EXPECT_TRUE(store);
    auto cert = find_store_certificate(*store, tp());
    EXPECT_TRUE(cert);
    auto url = split_https_url("https://sefaz.test/ws");
    // The clients are called here without the layer that picks a transport, so the device lock is
    // taken by hand and held until the reply is read.
    std::lock_guard lock(a3_device_lock());
    return pkcs1 ? a3_tls_mtls_post(*store, *cert, *url, {}, "<x/>", 5000, 5000)
                 : schannel_mtls_post(*store, *cert, *url, {}, "<x/>", 5000, 5000);
  }
};

// Three inputs are refused by their own checks: a plain http URL, a line break in a header value
// and one in the URL. The server's empty list at the end proves that none of them led to a
// connection.
TEST_F(A3Transport, RefusedBeforeAnythingOpens) {
  auto s = server({});
  // With a module that cannot be loaded, the HTTPS text shows that the URL is checked before the
  // card is touched; otherwise a module error would come first.
  setenv("QUINTAVELOR_PKCS11_MODULE", "/nonexistent/module.so", 1);
  auto http = post("http://sefaz.test/ws");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "mTLS via libcurl exige conexão HTTPS.");
  setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
  auto injected = post("https://sefaz.test/ws", {{"X-A", "1\r\nHost: outro"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "Cabeçalho HTTP inválido na requisição fiscal.");
  auto bad_url = post("https://sefaz.test/ws\r\nX-Injected: 1\r\n\r\n");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error(), "URL fiscal contém caracteres inválidos.");
  EXPECT_TRUE(s->seen().empty());
}

// One reply is used per connection, in order, so the three posts must stay in the order of the
// list. A 500 is still a successful call with its status and body; only transport trouble gives an
// error.
TEST_F(A3Transport, LibcurlStatusGzipAndEmptyBodies) {
  std::string gz = gzip_of("<retConsStatServ><cStat>107</cStat></retConsStatServ>");
  auto s = server({{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                    "\r\n\r\n" + gz},
                   {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\nfa\xfflt!"},
                   {"HTTP/1.1 204 No Content\r\n\r\n"}});
  auto a = post();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "<retConsStatServ><cStat>107</cStat></retConsStatServ>");
  auto b = post();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->status, 500);
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, three bytes long, so the 6 bytes sent
  // become 8.
  EXPECT_EQ(b->body, "fa\xEF\xBF\xBDlt!");
  auto c = post("https://sefaz.test/ws", {}, "");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->status, 204);
  EXPECT_EQ(c->body, "");
  auto seen = s->seen_after(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].client_certificate);
  EXPECT_NE(seen[0].request.find("POST /ws/Status HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(seen[0].request.find("Content-Type: application/soap+xml\r\n"), std::string::npos);
  EXPECT_NE(seen[0].request.find("User-Agent: Quintavelor-Fiscal/1.0\r\n"), std::string::npos);
  // Only a fallback that worked is remembered; libcurl answered by itself here, so there is no
  // mode.
  EXPECT_FALSE(a3_transport_mode(tp()));
}

// A key that asks for the PIN at every signature: each handshake's
// signature logs in again with the stored PIN, on every transport.
TEST_F(A3Transport, KeyThatAsksForThePinAtEveryOperation) {
  // The key stays changed for the rest of the process, so tests that run later in it also sign
  // with a key that asks for the PIN each time.
  auto made = test::make_holder_key_ask_for_pin_every_time();
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n<ok>";
  auto s = server({{ok}, {ok}});
  // libcurl's handshake (RSA-PSS, the card signing the padded block raw)
  // succeeds itself: no fallback handshake, no transport remembered.
  auto http = post();
  ASSERT_TRUE(http) << http.error();
  EXPECT_EQ(http->body, "<ok>");
  ASSERT_EQ(s->seen_after(1).size(), 1u);
  EXPECT_TRUE(s->seen()[0].handshake_ok);
  EXPECT_FALSE(a3_transport_mode(tp()));
  // This second connection takes the second scripted reply and signs with PKCS#1 instead of PSS.
  auto pkcs1 = own(true);
  ASSERT_TRUE(pkcs1) << pkcs1.error().message;
  EXPECT_EQ(pkcs1->body, "<ok>");
}

TEST_F(A3Transport, WrongPinGivesTheCardTextAndNoFallback) {
  auto s = server({});
  // The PIN is stored in both the session and the file, so that the two status checks below show
  // that a refusal clears both.
  ASSERT_TRUE(set_a3_pin("0000", true));
  auto r = post();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "PIN do Certificado A3 incorreto (validação do PIN PKCS#11). O PIN salvo foi limpo automaticamente para "
            "evitar o bloqueio do token/cartão. Informe o PIN correto nas Configurações Fiscais.");
  // One connection means that no other client was tried. Another try with the same PIN would have
  // cost the token a further attempt from its limited count.
  EXPECT_EQ(s->seen_after(1).size(), 1u);
  EXPECT_FALSE(a3_pin_status().session);
  EXPECT_FALSE(a3_pin_status().file);
  EXPECT_FALSE(a3_transport_mode(tp()));
}

// The server's list limits which signatures it accepts, and the client picks by its own
// preference, not by the list's order: SHA-512 wins over an earlier SHA-1, and SHA-256 over an
// earlier SHA-384. When only PSS is offered there is no usable scheme, and the client goes on
// without a certificate.
TEST_F(A3Transport, Pkcs1ProfileSchemeChoice) {
  struct Case {
    std::string offered;
    bool certificate;
    int digest;
  } cases[] = {
      {"RSA+SHA1:RSA+SHA512:RSA-PSS+SHA256", true, NID_sha512},
      {"RSA+SHA384:RSA+SHA256", true, NID_sha256},
      {"RSA-PSS+SHA256:RSA-PSS+SHA384", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // The server must not insist on a certificate, or the PSS-only case would fail in the
    // handshake instead of showing that none was sent.
    auto s = server({}, c.offered, /*require=*/false);
    auto r = own(true);
    ASSERT_TRUE(r) << r.error().message;
    auto seen = s->seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].client_certificate, c.certificate);
    if (c.certificate) {
      EXPECT_EQ(seen[0].peer_signature_type, NID_rsaEncryption);
      EXPECT_EQ(seen[0].peer_signature_digest, c.digest);
    }
    EXPECT_EQ(seen[0].alpn, "http/1.1");
  }
  // The same choice without a connection: a list holding none of the PKCS#1 codes gives nullopt,
  // in line with the third case above.
  EXPECT_EQ(choose_a3_scheme({kRsaPkcs1Sha1, kRsaPkcs1Sha512, 0x0804}), kRsaPkcs1Sha512);
  EXPECT_EQ(choose_a3_scheme({kRsaPkcs1Sha384, kRsaPkcs1Sha256}), kRsaPkcs1Sha256);
  EXPECT_EQ(choose_a3_scheme({0x0804, 0x0403}), std::nullopt);
}

TEST_F(A3Transport, NoRootsIsRefusedUnconnected) {
  auto s = server({});
  // Both sources of roots have to be missing: OpenSSL's default bundle, which SSL_CERT_FILE
  // replaces, and the extra fiscal CA file.
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  setenv("QUINTAVELOR_FISCAL_CA_FILE", "/nonexistent/fiscal-ca.pem", 1);
  auto r = own(true);
  // Unset before the first ASSERT, which would leave the test on failure and pass the variable on
  // to later tests. SetUp restores the CA file.
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Nenhuma Autoridade Certificadora Raiz foi carregada do repositório ROOT do Windows.");
  EXPECT_TRUE(s->seen().empty());
}

TEST_F(A3Transport, AtMostFourRenegotiations) {
  // One is the plain case, four the last number allowed and five the first refused.
  for (int asked : {1, 4, 5}) {
    auto s = server({}, {}, true, asked);
    auto r = own(false);
    auto seen = s->seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    if (asked <= 4) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(seen[0].renegotiations_done, asked);
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Limite de renegociações TLS excedido com sefaz.test.");
    }
  }
}

TEST_F(A3Transport, AServerOutsideTheRootsIsRefused) {
  auto s = server({});
  // Trusted first: nothing kept from that handshake may stand in for the roots asked next.
  auto trusted = post();
  ASSERT_TRUE(trusted) << trusted.error();
  // Roots that do not include the test CA: the system's and a bundle holding another certificate.
  setenv("QUINTAVELOR_FISCAL_CA_FILE", (a3_cards().dir / "nokey.pem").c_str(), 1);
  // Both this libcurl error, whose number 60 means that the peer's certificate could not be
  // verified, and the OpenSSL text below must come from the changed CA file, since the same server
  // was accepted a moment ago.
  auto r = post();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Erro de comunicação mTLS libcurl com sefaz.test (erro libcurl 60")) << r.error();
  for (bool pkcs1 : {false, true}) {
    auto o = own(pkcs1);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().message.find("certificate verify failed"), std::string::npos) << o.error().message;
  }
  // Four connections: the trusted post, the refused post and one for each own client. A fallback
  // after the refused post would have made a fifth, so an untrusted server is not tried again with
  // another client.
  auto seen = s->seen_after(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].handshake_ok);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].handshake_ok) << i;
}

TEST_F(A3Transport, OwnClientReadsChunkedGzipAndCutConnections) {
  std::string gz = gzip_of("<a>gz</a>");
  std::string chunked_gz;
  // The chunk size counts the compressed bytes, because chunking is undone first and gzip second.
  chunked_gz += fmt_hex(gz.size());
  struct Case {
    ScriptedReply reply;
    int status;
    std::string body;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}, 200, "abcde"},
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" + chunked_gz + "\r\n" + gz +
        "\r\n0\r\n\r\n"},
       200,
       "<a>gz</a>"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}, 200, "partial"},
  };
  // Both clients must read each reply alike. The last case ends after 7 of the 100 promised bytes,
  // and the part that came is returned as a success; a reset, tested next, is an error instead.
  for (bool pkcs1 : {false, true}) {
    for (const auto& c : cases) {
      auto s = server({c.reply});
      auto r = own(pkcs1);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// A connection reset after the headers is a failed read, not a short answer.
TEST_F(A3Transport, AResetAfterTheHeadersIsAFailedRead) {
  for (bool pkcs1 : {false, true}) {
    // The server holds the connection for 300 ms before the reset, so the headers and the partial
    // body can reach the client first.
    auto s = server({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false, std::chrono::milliseconds(300), true}});
    auto r = own(pkcs1);
    ASSERT_FALSE(r) << pkcs1 << ": " << (r ? r->body : "");
    // The kind matters as well as the text: the fallback rules decide by it whether another client
    // is tried.
    EXPECT_EQ(r.error().kind, TransportFailure::Reset) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("de sefaz.test: Connection reset by peer (104)")) << r.error().message;
  }
}

// A server that closes or resets the connection in the handshake, named as
// such by the client without PSS.
TEST_F(A3Transport, AHandshakeCutByTheServerIsNamedAsSuch) {
  struct Case {
    bool reset;
    std::string text;
  } cases[] = {
      {false, "Conexão TLS encerrada pelo servidor sefaz.test durante handshake/renegociação."},
      {true, "Erro ao ler handshake TLS 1.2 OpenSSL de sefaz.test: Connection reset by peer (104)"},
  };
  for (const auto& c : cases) {
    qv::test::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    // Declared after the listener, so at the end of each round the thread is joined before the
    // listening socket goes away.
    std::jthread cut([&] {
      const int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      // The client's first message is read before the close. Closing a socket with unread data
      // makes Linux send a reset, and the plain close would then look like the other case.
      char hello[4096];
      (void)::recv(fd, hello, sizeof hello, 0);
      if (c.reset) {
        // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(fd);
    });
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", ("sefaz.test:443:127.0.0.1:" + std::to_string(listener.port())).c_str(), 1);
    auto r = own(false);
    ASSERT_FALSE(r) << c.reset;
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST_F(A3Transport, OversizedReplyIsRefused) {
  // Ten bytes over the limit, with a truthful Content-Length. The single reply also serves the
  // second connection, so both the libcurl path and the PKCS#1 client are held to the same limit
  // and text.
  std::string big(kFiscalResponseLimit + 10, 'x');
  auto s = server({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big}});
  auto r = post();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resposta HTTPS de sefaz.test excede o limite de 16 MiB.");
  auto o = own(true);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "Resposta HTTPS de sefaz.test excede o limite de 16 MiB.");
}

// A server that sends its headers and then falls silent: the read's time
// limit (5 s at the least) ends the call with the read failure instead of
// waiting for ever with the card's lock held.
TEST_F(A3Transport, AServerThatFallsSilentEndsTheReadAtItsTimeLimit) {
  // The 7 s must stay above the 5 s read limit that own() passes, or the server's end would come
  // first and the test would no longer see a timeout.
  auto s = server({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<retEnviNFe>", false, std::chrono::seconds(7)}});
  auto o = own(true);
  ASSERT_FALSE(o);
  // Timed out: the server's own end, 7 s later, would read as a short body.
  EXPECT_EQ(o.error().message, "Falha ao ler resposta HTTPS (TLS 1.2 PKCS#1) de sefaz.test: Connection timed out (110)");
  // Not Reset or Eof: the table below shows that those can send the same request through another
  // client, while Other ends the call.
  EXPECT_EQ(o.error().kind, TransportFailure::Other);
}

// Runs the choice of transport with scripted steps, without card or network. With nothing
// remembered, the order is curl, schannel, a3tls, and only a Handshake failure moves on. A
// fallback that succeeds is remembered. From a remembered a3tls, Reset and Eof go to schannel, but
// Handshake does not.
TEST(A3TransportRules, FallbackOverScriptedOutcomes) {
  using F = TransportFailure;
  // The body holds the name of the step, so the result tells which one answered.
  auto ok = [](const char* who) { return [who] { return TransportResult(FiscalHttpResponse{200, who}); }; };
  auto fail = [](F kind, const char* text) {
    return [kind, text] { return TransportResult(std::unexpected(TransportError{kind, text})); };
  };
  // A result that starts with "!" is the expected error text; otherwise it is the name of the step
  // that answered. The fields before and after are the remembered modes, with nullopt for none.
  struct Case {
    std::string name;
    std::optional<A3TransportMode> before;
    A3TransportSteps steps;
    std::string result;
    std::optional<A3TransportMode> after;
  } cases[] = {
      {"curl works", std::nullopt, {ok("curl"), ok("schannel"), ok("a3tls")}, "curl", std::nullopt},
      {"curl handshake, schannel works", std::nullopt, {fail(F::Handshake, "c"), ok("schannel"), ok("a3tls")},
       "schannel", A3TransportMode::SchannelFirst},
      {"curl and schannel handshake", std::nullopt, {fail(F::Handshake, "c"), fail(F::Handshake, "s"), ok("a3tls")},
       "a3tls", A3TransportMode::A3TlsFirst},
      {"all refuse: the last text", std::nullopt,
       {fail(F::Handshake, "c"), fail(F::Handshake, "s"), fail(F::Handshake, "t")}, "!t", std::nullopt},
      {"schannel other error stops", std::nullopt, {fail(F::Handshake, "c"), fail(F::Other, "s"), ok("a3tls")}, "!s",
       std::nullopt},
      {"a card refusal never falls back", std::nullopt, {fail(F::Card, "pin"), ok("schannel"), ok("a3tls")}, "!pin",
       std::nullopt},
      {"curl other error", std::nullopt, {fail(F::Other, "dns"), ok("schannel"), ok("a3tls")}, "!dns", std::nullopt},
      {"remembered schannel", A3TransportMode::SchannelFirst, {fail(F::Handshake, "c"), ok("schannel"), ok("a3tls")},
       "schannel", A3TransportMode::SchannelFirst},
      {"remembered a3tls", A3TransportMode::A3TlsFirst, {fail(F::Handshake, "c"), ok("schannel"), ok("a3tls")}, "a3tls",
       A3TransportMode::A3TlsFirst},
      {"a3tls reset goes to schannel", A3TransportMode::A3TlsFirst,
       {ok("curl"), ok("schannel"), fail(F::Reset, "reset")}, "schannel", A3TransportMode::SchannelFirst},
      {"a3tls eof, schannel fails: a3tls text", A3TransportMode::A3TlsFirst,
       {ok("curl"), fail(F::Handshake, "s"), fail(F::Eof, "eof")}, "!eof", A3TransportMode::A3TlsFirst},
      {"a3tls handshake error stays", A3TransportMode::A3TlsFirst,
       {ok("curl"), ok("schannel"), fail(F::Handshake, "hs")}, "!hs", A3TransportMode::A3TlsFirst},
  };
  int n = 0;
  for (auto& c : cases) {
    // A new thumbprint per case, because the mode is remembered by thumbprint for the life of the
    // process and would leak from one case into the next.
    std::string tp = fmt_tp(++n);
    if (c.before) {
      // Reach the remembered mode the way the program does.
      A3TransportSteps reach = *c.before == A3TransportMode::SchannelFirst
                                   ? A3TransportSteps{fail(F::Handshake, ""), ok(""), ok("")}
                                   : A3TransportSteps{fail(F::Handshake, ""), fail(F::Handshake, ""), ok("")};
      // One failed handshake leaves SchannelFirst behind, two leave A3TlsFirst.
      ASSERT_TRUE(run_a3_transports(tp, reach));
    }
    auto r = run_a3_transports(tp, c.steps);
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.result.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, c.result) << c.name;
    }
    // Checked after failures too: when every step refuses, nothing is remembered, and when a3tls
    // ends early and schannel fails as well, the old mode stays.
    EXPECT_EQ(a3_transport_mode(tp), c.after) << c.name;
  }
}

// Connecting gets at least 1000 ms and reading or writing at least 5000 ms: 500 and 2000 are
// raised to these, while 15000 and 30000 pass unchanged.
TEST(A3TransportRules, TcpTimeoutFloors) {
  auto t = tcp_timeouts(500, 2000);
  EXPECT_EQ(t.connect_ms, 1000);
  EXPECT_EQ(t.io_ms, 5000);
  auto u = tcp_timeouts(15000, 30000);
  EXPECT_EQ(u.connect_ms, 15000);
  EXPECT_EQ(u.io_ms, 30000);
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once and
  // the error names host and port.
  auto refused = connect_tcp(UrlParts{"127.0.0.1", "/", 1, true}, 500, 500);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Falha ao conectar TCP em 127.0.0.1:1 (")) << refused.error();
}

}  // namespace
}  // namespace qv::fiscal

namespace qv::fiscal {
namespace {

// A distinctive PIN, used for real (the token's PIN is changed to it in this
// process's own copy of the tokens) and then refused, appears in no output,
// error text, request or file; the PIN file holds it sealed only.
TEST_F(A3Transport, ThePinLeaksNowhere) {
  const std::string pin = "Zq7pin314159";
  auto dir = a3_cards().dir;
  auto changed = test::sh("pkcs11-tool --module " + test::softhsm_module() +
                          " --token-label A3OUTRO --login --pin 4321 --change-pin --new-pin " + pin + " >/dev/null 2>&1");
  ASSERT_EQ(changed.code, 0);
  // The token's PIN goes back however the test ends: the tests after it log in with 4321.
  struct RestorePin {
    // The PIN the token has now, needed to log in for the change back. The object is made only
    // after the change has succeeded, so it does not try to undo one that never happened.
    std::string from;
    ~RestorePin() {
      test::sh("pkcs11-tool --module " + test::softhsm_module() + " --token-label A3OUTRO --login --pin " + from +
               " --change-pin --new-pin 4321 >/dev/null 2>&1");
    }
  } restore{pin};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> texts;
  {
    // The server lives in this inner block, so it is gone before the captured output is collected
    // and anything it printed is searched as well.
    auto s = server({});
    EXPECT_TRUE(set_a3_pin(pin, true));
    auto sig = a3_sign(tp(), SignatureAlgorithm::RsaSha256, "dados");
    EXPECT_TRUE(sig);
    auto ok = post();
    EXPECT_TRUE(ok);
    if (ok) texts.push_back(ok->body);
    // The wrong PINs are the real one plus a digit, so a text that showed a wrong PIN would also
    // contain the real one and be found by the same search.
    EXPECT_TRUE(set_a3_pin(pin + "9", true));
    auto refused = post();
    EXPECT_FALSE(refused);
    if (!refused) texts.push_back(refused.error());
    EXPECT_TRUE(set_a3_pin(pin + "8", true));
    auto refused_sign = a3_sign(tp(), SignatureAlgorithm::RsaSha1, "dados");
    EXPECT_FALSE(refused_sign);
    if (!refused_sign) texts.push_back(refused_sign.error());
    // A refusal clears the stored PIN, so the right one is saved once more. Without this the PIN
    // file checked below would not be there.
    ASSERT_TRUE(set_a3_pin(pin, true));
    for (const auto& c : s->seen_after(2)) texts.push_back(c.request);
  }
  texts.push_back(::testing::internal::GetCapturedStdout());
  texts.push_back(::testing::internal::GetCapturedStderr());
  for (const auto& t : texts) EXPECT_EQ(t.find(pin), std::string::npos) << t;
  ASSERT_TRUE(std::filesystem::is_regular_file(a3_pin_file_path()));
  // SetUp puts the PIN file under the cards' folder, so this walk covers it together with the
  // token files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(e.path()).find(pin), std::string::npos) << e.path();
  }
}

// Last in the file: the transport it remembers for the certificate lasts as
// long as the process, and the tests above expect libcurl to be tried first.
TEST_F(A3Transport, TokenWithoutPssFallsBackToPkcs1AndRemembersIt) {
  // The double stands in front of the real module, which it is told to use as its target, and the
  // last variable takes PSS away from what it offers.
  setenv("QUINTAVELOR_PKCS11_MODULE", QV_PKCS11_DOUBLE, 1);
  setenv("QV_P11_DOUBLE_TARGET", test::softhsm_module().c_str(), 1);
  setenv("QV_P11_DOUBLE_NO_PSS", "1", 1);
  auto s = server({});
  auto first = post();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body, "ok");
  auto seen = s->seen_after(2);
  ASSERT_EQ(seen.size(), 2u);  // libcurl's refused handshake, then "sem RSA-PSS"
  EXPECT_FALSE(seen[0].handshake_ok);
  EXPECT_TRUE(seen[1].handshake_ok);
  EXPECT_EQ(seen[1].peer_signature_type, NID_rsaEncryption);
  EXPECT_EQ(a3_transport_mode(tp()), A3TransportMode::SchannelFirst);
  auto second = post();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(s->seen_after(3).size(), 3u);  // one handshake, not two
  // A needless extra handshake could arrive late, so the count is read again after a short wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s->seen().size(), 3u);
  unsetenv("QV_P11_DOUBLE_NO_PSS");
}

}  // namespace
}  // namespace qv::fiscal

// Price checkers: settings, the simulator, and the real TCP and UDP servers
// answered by a loopback client, through the screens' channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "catalog/price_checker.hpp"
#include "catalog_fixture.hpp"

namespace qv::catalog {
namespace {

using test_support::CatalogDb;

// The host and port go in network byte order, as the socket calls expect. Port 0 is a valid
// argument too: a bind to it lets the kernel pick a free port, which the busy-port test relies on.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// What a TCP terminal does: connect, send the code, read to the close.
std::optional<std::string> tcp_ask(uint16_t port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  // A refused connection gives nullopt, while a connection that closes without a reply gives an
  // empty string. The tests tell a stopped server from a silent one by that difference.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return std::nullopt;
  }
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error return.
  // Without it the SIGPIPE would end the whole test program.
  if (!request.empty()) ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[512];
  // A reply can arrive in pieces, so reading goes on until the server closes. The 5 seconds apply
  // to each wait, not to the whole exchange, and a timeout returns what has arrived so far.
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// What a UDP terminal does: one datagram out, one back.
std::optional<std::string> udp_ask(uint16_t port, const std::string& request, int wait_ms = 5000) {
  // Nullopt here means that no datagram could be read within wait_ms. An empty datagram is still
  // an answer and gives an empty string, which is why the check below is n >= 0 and not n > 0.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(port);
  ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{s, POLLIN, 0};
  std::optional<std::string> out;
  if (::poll(&p, 1, wait_ms) > 0) {
    char buf[512];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n >= 0) out = std::string(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// Checks the pure helpers without a database or a socket: cleaning the code, building the reply
// frame and limiting the port.
TEST(PriceCheckerFrames, CodesAndFrames) {
  // Only ASCII letters and digits survive, and the result is cut at 32 characters. In "ção1" both
  // bytes of ç and of ã go, which leaves "o1"; letter case is kept.
  const std::pair<std::string, std::string> codes[] = {
      {"#7891234567890\r\n", "7891234567890"}, {"#ABC-123", "ABC123"}, {"  ##42 \n", "42"},
      {"#", ""}, {" .,;- ", ""}, {std::string(40, '9'), std::string(32, '9')}, {"ção1", "o1"},
  };
  for (const auto& [in, want] : codes) EXPECT_EQ(normalize_price_code(in), want) << in;

  const PriceHit cafe{"Café Pilão 500g", 12.5};
  // The third argument is the text for a miss, so "x" does not show up in a hit's frame. Accents
  // are folded to plain letters and the price has a decimal comma.
  EXPECT_EQ(price_checker_frame("GERTEC_TCP", cafe, "x"), "#Cafe Pilao 500g|12,50\r\n");
  EXPECT_EQ(price_checker_frame("KIOSK", cafe, "x"), "#Cafe Pilao 500g|12,50\r\n");
  // The protocol name is matched without regard to case.
  EXPECT_EQ(price_checker_frame("sweda_udp", cafe, "x"), "Cafe Pilao 500g;R$ 12,50\r\n");
  EXPECT_EQ(price_checker_frame("GERTEC_TCP", std::nullopt, "PRODUTO NÃO ENCONTRADO"), "#PRODUTO NAO ENCONTRADO\r\n");
  EXPECT_EQ(price_checker_frame("SWEDA_UDP", std::nullopt, "PRODUTO NAO ENCONTRADO"),
            "PRODUTO NAO ENCONTRADO;0,00\r\n");
  // An empty text still yields a complete frame, so the terminal gets its start mark, separator
  // and line end.
  EXPECT_EQ(price_checker_frame("GERTEC_TCP", std::nullopt, ""), "#\r\n");
  EXPECT_EQ(price_checker_frame("SWEDA_UDP", std::nullopt, ""), ";0,00\r\n");
  // A name of 60 characters is cut to 40, and the price 1234 has no thousands separator.
  EXPECT_EQ(price_checker_frame("GERTEC_TCP", PriceHit{std::string(60, 'A'), 1234}, ""),
            "#" + std::string(40, 'A') + "|1234,00\r\n");
  // Ñ becomes a space, unlike the accented letters above, and a bar in the name passes through
  // unchanged. The price -2.345 rounds away from zero to -2,35.
  EXPECT_EQ(price_checker_frame("GERTEC_TCP", PriceHit{"Ñandu|x", -2.345}, ""), "# andu|x|-2,35\r\n");

  // A port outside 1024 to 65535 moves to the nearer limit, and a missing one becomes 6500.
  EXPECT_EQ(price_checker_port(80), 1024);
  EXPECT_EQ(price_checker_port(1025), 1025);
  EXPECT_EQ(price_checker_port(70000), 65535);
  EXPECT_EQ(price_checker_port(std::nullopt), 6500);
}

// Holds products picked for the lookup's edge cases. Number 42 is an id whose barcode is 999, so
// asking for "42" can only match by id; product 4 is inactive; product 5 has a 25-digit barcode,
// more than a 64-bit integer can hold.
class PriceCheckerDb : public CatalogDb {
 protected:
  void SetUp() override {
    CatalogDb::SetUp();
    add_product(1, "Café Pilão 500g", "7891234567890", 12.5);
    add_product(42, "Arroz 5kg", "999", 27.9);
    add_product(3, "Código com letras", "ABC123", 3);
    add_product(4, "Inativo", "111", 3, 0);
    add_product(5, "Código longo", "1234567890123456789012345", 8);
  }
  // Runs after each test, also when an assertion ended it early or no server was started, so that
  // a listener does not live on into the next test. The reply is ignored.
  void TearDown() override { app::dispatch_channel(pool, "price-checker-stop", json::object()); }
  // Only saves the settings. A server that is already running keeps its old ones, so call this
  // before the start.
  void configure(const std::string& protocol, uint16_t port) {
    ok("price-checker-config-save", {{"ativo", true}, {"protocolo", protocol}, {"porta", port},
                                     {"msgBoasVindas", "OLA"}, {"msgNaoEncontrado", "PRODUTO NAO ENCONTRADO"}});
  }
};

TEST_F(PriceCheckerDb, SettingsAndTheSimulator) {
  EXPECT_EQ(ok("price-checker-config-get"), price_checker_defaults());
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSCA_PRECO_CONFIG"), 0);  // reading makes no row
  // Numbers out of range are clamped and a numeric text is read after trimming. Plain text, null
  // and a fraction such as 12.5 fall back to 6500.
  const std::pair<json, int64_t> ports[] = {{80, 1024}, {70000, 65535}, {"abc", 6500}, {nullptr, 6500},
                                            {" 7000 ", 7000}, {12.5, 6500}};
  for (const auto& [porta, want] : ports) {
    ok("price-checker-config-save", {{"porta", porta}, {"protocolo", "sweda_udp"}});
    EXPECT_EQ(ok("price-checker-config-get")["PORTA"], want) << porta;
  }
  auto cfg = ok("price-checker-config-get");
  EXPECT_EQ(cfg["PROTOCOLO"], "SWEDA_UDP");
  // The saves in the loop carry neither "ativo" nor a message, and these read back as 0 and empty.
  EXPECT_EQ(cfg["ATIVO"], 0);
  EXPECT_EQ(cfg["MSG_NAO_ENCONTRADO"], "");  // an empty text is stored empty
  // The six saves above went to one and the same row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM BUSCA_PRECO_CONFIG"), 1);
  // An unknown protocol falls back to GERTEC_TCP, "sim" counts as true and the text is trimmed.
  ok("price-checker-config-save", {{"protocolo", "Serial"}, {"ativo", "sim"}, {"msgNaoEncontrado", " NADA "}});
  cfg = ok("price-checker-config-get");
  EXPECT_EQ(cfg["PROTOCOLO"], "GERTEC_TCP");
  EXPECT_EQ(cfg["ATIVO"], 1);
  EXPECT_EQ(cfg["MSG_NAO_ENCONTRADO"], "NADA");
  // A greeting of 121 characters is refused. The miss further down still answers NADA, so the
  // refused save did not replace the stored text.
  EXPECT_FALSE(fails("price-checker-config-save", {{"msgBoasVindas", std::string(121, 'x')}}).empty());

  // The lookup needs no running server. It builds the frame for the saved protocol, here the
  // GERTEC_TCP fallback.
  auto hit = ok("price-checker-lookup", {{"barcode", "7891234567890"}});
  EXPECT_EQ(hit, (json{{"found", true}, {"nome", "Café Pilão 500g"}, {"preco", 12.5},
                       {"protocolFrame", "#Cafe Pilao 500g|12,50\r\n"}}));
  auto miss = ok("price-checker-lookup", {{"barcode", "111"}});  // inactive
  EXPECT_EQ(miss, (json{{"found", false}, {"message", "NADA"}, {"protocolFrame", "#NADA\r\n"}}));
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", "42"}})["nome"], "Arroz 5kg");
  // The id must match as written: "042" is not turned into 42.
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", "042"}})["found"], false);
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", "#ABC-123"}})["nome"], "Código com letras");
  // Codes wider than an id's text are looked up like any other.
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", "1234567890123456789012345"}})["nome"], "Código longo");
  // 32 digits do not fit a 64-bit id, and the result must be an ordinary miss, not an error.
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", std::string(32, '7')}})["found"], false);
}

TEST_F(PriceCheckerDb, TcpServerAnswersUntilStopped) {
  EXPECT_EQ(ok("price-checker-status"), (json{{"running", false}, {"port", 6500}, {"protocol", ""}}));
  const uint16_t port = qv::test::free_port();
  configure("GERTEC_TCP", port);
  EXPECT_EQ(ok("price-checker-start"),
            (json{{"success", true}, {"running", true}, {"port", port}, {"protocol", "GERTEC_TCP"}}));
  EXPECT_EQ(ok("price-checker-status"), (json{{"running", true}, {"port", port}, {"protocol", "GERTEC_TCP"}}));

  EXPECT_EQ(tcp_ask(port, "#7891234567890\r\n"), "#Cafe Pilao 500g|12,50\r\n");
  EXPECT_EQ(tcp_ask(port, "#0000000000000\r\n"), "#PRODUTO NAO ENCONTRADO\r\n");
  EXPECT_EQ(tcp_ask(port, "#ABC-123\r\n"), "#Codigo com letras|3,00\r\n");
  // Neither a line end nor a shutdown of the sending side follows the code, so the server has to
  // answer on the bytes alone.
  EXPECT_EQ(tcp_ask(port, "42"), "#Arroz 5kg|27,90\r\n");
  EXPECT_EQ(tcp_ask(port, "042"), "#PRODUTO NAO ENCONTRADO\r\n");
  // This request cleans down to an empty code. It gets the not-found text, unlike the connection
  // below that sends no bytes.
  EXPECT_EQ(tcp_ask(port, "#--\r\n"), "#PRODUTO NAO ENCONTRADO\r\n");
  EXPECT_EQ(tcp_ask(port, ""), "");  // a terminal that says nothing gets nothing

  // Settings saved while it runs wait for the next start; a second start binds nothing.
  configure("SWEDA_UDP", port);
  // The reply names the newly saved protocol although the TCP server from the first start is still
  // the one running, as the next request shows.
  EXPECT_EQ(ok("price-checker-start"),
            (json{{"success", true}, {"running", true}, {"port", port}, {"protocol", "SWEDA_UDP"}}));
  EXPECT_EQ(tcp_ask(port, "999"), "#Arroz 5kg|27,90\r\n");

  EXPECT_EQ(ok("price-checker-stop"), (json{{"success", true}, {"running", false}}));
  // After a stop the status keeps the port and protocol of the server that ran, not the SWEDA_UDP
  // saved since.
  EXPECT_EQ(ok("price-checker-status"), (json{{"running", false}, {"port", port}, {"protocol", "GERTEC_TCP"}}));
  EXPECT_EQ(tcp_ask(port, "42"), std::nullopt);  // the port is closed again
}

TEST_F(PriceCheckerDb, UdpServerAndKiosk) {
  const uint16_t port = qv::test::free_port();
  configure("sweda_udp", port);
  EXPECT_EQ(ok("price-checker-start")["protocol"], "SWEDA_UDP");
  EXPECT_EQ(udp_ask(port, "#7891234567890\r\n"), "Cafe Pilao 500g;R$ 12,50\r\n");
  EXPECT_EQ(udp_ask(port, "#7890000000000\r\n"), "PRODUTO NAO ENCONTRADO;0,00\r\n");
  EXPECT_EQ(udp_ask(port, std::string(300, '4'), 1200), std::nullopt);  // too long for a request: dropped
  // The server still answers after the dropped datagram, so an oversized request does not end its
  // loop.
  EXPECT_EQ(udp_ask(port, "42"), "Arroz 5kg;R$ 27,90\r\n");
  ok("price-checker-stop");
  // UDP has no connection to refuse, so silence is the only sign of a stopped server. The wait is
  // short because it is spent in full.
  EXPECT_EQ(udp_ask(port, "42", 800), std::nullopt);

  // A stop releases the port at once: the same port serves KIOSK over TCP.
  configure("KIOSK", port);
  EXPECT_EQ(ok("price-checker-start")["protocol"], "KIOSK");
  EXPECT_EQ(tcp_ask(port, "#7891234567890"), "#Cafe Pilao 500g|12,50\r\n");
  EXPECT_EQ(ok("price-checker-status")["protocol"], "KIOSK");
}

TEST_F(PriceCheckerDb, TerminalsShowThePriceOfTheCheckoutsDefaultTable) {
  const int64_t loja = ok("price-tables-save", {{"nome", "Loja"}, {"percentual", -10}})["id"];
  ok("price-table-item-save", {{"tableId", loja}, {"productId", 42}, {"precoVenda", 25}});
  ok("pdv-config-save", {{"tabelaPrecoPadrao", loja}});
  const uint16_t port = qv::test::free_port();
  configure("GERTEC_TCP", port);
  ok("price-checker-start");
  // 12.50 less 10 % is 11.25.
  EXPECT_EQ(tcp_ask(port, "#7891234567890\r\n"), "#Cafe Pilao 500g|11,25\r\n");
  EXPECT_EQ(tcp_ask(port, "42"), "#Arroz 5kg|25,00\r\n");  // its fixed price
  // The simulator applies the default table too: 3.00 less 10 % is 2.70.
  EXPECT_EQ(ok("price-checker-lookup", {{"barcode", "ABC123"}})["preco"], 2.7);
  // A deleted default table, or none in the settings, leaves the base price.
  ok("price-tables-delete", {{"id", loja}});
  // The server was not restarted, so the table is looked up again for later requests: 42 goes from
  // its fixed 25.00 back to 27.90.
  EXPECT_EQ(tcp_ask(port, "42"), "#Arroz 5kg|27,90\r\n");
  ok("pdv-config-save", {{"tabelaPrecoPadrao", nullptr}});
  EXPECT_EQ(tcp_ask(port, "#7891234567890\r\n"), "#Cafe Pilao 500g|12,50\r\n");
}

// Occupies a port with a listening socket of its own, then expects the start to fail with the full
// message and the status to stay at not running. The socket must remain open until both checks are
// done.
TEST_F(PriceCheckerDb, APortInUseIsRefused) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the number the kernel chose is known only after getsockname has
  // filled the address in.
  const uint16_t port = ntohs(a.sin_port);
  configure("GERTEC_TCP", port);
  EXPECT_EQ(fails("price-checker-start"), "Falha ao abrir porta TCP " + std::to_string(port) + ": o endereço ou a porta já está em uso (EADDRINUSE)");
  EXPECT_EQ(ok("price-checker-status")["running"], false);
  ::close(busy);
}

}  // namespace
}  // namespace qv::catalog

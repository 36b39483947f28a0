// The server's fiscal proxy on a loopback port, against the test Firebird
// database and the SoftHSM2 card (behind the PKCS#11 double, which logs each
// signature): its start, the body extraction and bearer rules as tables, the
// three routes, the terminal's own client through it, and curl and openssl
// as independent client and verifier.
#include "fiscal/proxy/fiscal_lan_proxy_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/pool.hpp"
#include "db/tcp_relay.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"
#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"
#include "platform/firewall.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// This text is compared in two ways: as the whole JSON body of a 401 in the extraction table, and
// through error_of in the bearer table. A change to the server's wording has to be made here as
// well.
const std::string kBadToken = "Token de autenticação do Proxy Fiscal LAN inválido.";

// Stands in for the system firewall, so the tests add no real rule. The lock lets a rule be
// recorded on one thread while another calls count().
struct RecordingFirewall : platform::Firewall {
  std::mutex m;
  std::vector<std::pair<std::string, uint16_t>> asked;
  // The name arrives as a view, so it is copied into a string of its own before it is stored; the
  // view's characters need not outlive the call.
  void ensure_inbound_tcp_rule(std::string_view name, uint16_t port) override {
    std::lock_guard l(m);
    asked.emplace_back(std::string(name), port);
  }
  std::size_t count() {
    std::lock_guard l(m);
    return asked.size();
  }
};

// Switches the role of the whole process, because the environment variable is shared by all
// threads and outlives the test. A test that turns to "terminal" therefore sets "server" again,
// and the Shop constructor also does so at the start of each test.
void write_install_config(const std::string& role) {
  const auto file = test::a3_cards().dir / ("install-" + role + ".json");
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before the variable points to it. Each role has a file of its own, and truncation
  // makes repeated calls harmless.
  std::ofstream(file, std::ios::trunc) << R"({"installRole":")" << role
                                        << R"(","serverHost":"127.0.0.1","version":2})";
  setenv("QUINTAVELOR_INSTALL_CONFIG_FILE", file.c_str(), 1);
}

// Polls every 10 ms. The condition is tested before the clock, so one that already holds returns
// true without sleeping, and one that becomes true during the last sleep still counts. False means
// that the limit passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A proxy of its own (guard, flag, port) on 127.0.0.1; it serves until the
// test binary ends, as the real one does until the program ends.
struct Started {
  // Allocated by start_proxy and not deleted, because the proxy's thread goes on using it after
  // the test has returned.
  LanProxyState* state;
  uint16_t port;
};
// With port 0 the kernel picks a free port, so several proxies can run in one process. Each call
// makes a new state and a new RunOnce, which keeps one start from being held back by an earlier
// one.
Started start_proxy(const db::DbPool& pool, RecordingFirewall& firewall, uint16_t port = 0) {
  auto* state = new LanProxyState;
  auto* once = new db::RunOnce;
  start_fiscal_lan_proxy(pool, {.state = state, .bind_address = "127.0.0.1", .port = port, .firewall = &firewall,
                                .firewall_once = once});
  // Waits for the attempt and not for success, so a failed bind ends the wait too. The port is
  // read after this point, once the bind has been tried.
  EXPECT_TRUE(wait_for([&] { return state->bind_tried.load(); }));
  return {state, state->port.load()};
}

// ---------------------------------------------------------------- a raw HTTP client

struct Answer {
  // Stays 0 when the connection fails or no whole reply arrives. No HTTP status is 0, so the
  // caller's status check then fails with a plain number.
  int status = 0;
  std::string head, body;
};

// Sends the bytes as they are and reads one reply (Content-Length framed).
Answer ask(uint16_t port, const std::string& request) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  // send may take just part of a large request, such as the 3 MB bodies, so the rest is offered
  // again from where it stopped. MSG_NOSIGNAL turns a write to a closed connection into an error
  // instead of a SIGPIPE that would end the test binary.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Leaves the loop without giving up on the reply: a server may answer 413 and stop reading
    // before the whole body is sent, and that answer is still to be read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  // One deadline for the whole reply. poll waits at most a second at a time, so the deadline is
  // looked at again even when the server stays silent.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // A reply without Content-Length counts as having an empty body, and is complete as soon as
      // its headers are.
      std::size_t want = 0;
      auto cl = in.find("Content-Length: ");
      // The position must lie before the blank line, so the same words inside a body are not taken
      // for the header. 16 is the length of "Content-Length: ", which leaves stoul at the first
      // digit.
      if (cl != std::string::npos && cl < head_end) want = std::stoul(in.substr(cl + 16));
      // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20, the
      // reply is complete at 124 bytes; until then the loop reads on.
      if (in.size() >= head_end + 4 + want) {
        // Keeps the last header's own line ending, so every header line in head ends in "\r\n".
        a.head = in.substr(0, head_end + 2);
        a.body = in.substr(head_end + 4, want);
        // In "HTTP/1.1 200 OK" the version takes positions 0 to 7 and the space position 8, so the
        // three digits start at 9.
        a.status = std::stoi(in.substr(9, 3));
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server closed or the read failed before a whole reply was in; the answer goes back with
    // status 0 and whatever did arrive is dropped.
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return a;
}

// Everything the server sends until it closes the connection.
std::string ask_until_closed(uint16_t port, const std::string& bytes) {
  // Does no framing, unlike ask: several replies on one connection come back as one string, and a
  // connection closed without a reply gives an empty one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Ten seconds of silence, or a poll error, ends the read with what has arrived so far, so a
      // connection left open cannot hang the test.
      if (::poll(&p, 1, 10000) != 1) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

// Builds a request whose parts can be left out one by one. No body means no Content-Type and no
// Content-Length, while an empty string is still a body and sends "Content-Length: 0". An empty
// token leaves out the Authorization header, and an empty content_type leaves out that header
// alone.
std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::optional<std::string>& body = std::nullopt,
                    const std::string& content_type = "application/json") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: servidor\r\nConnection: close\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (body) {
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  }
  return r + "\r\n" + body.value_or("");
}

// Both a body that is not JSON and one without a text "error" end up in the catch. The fallback
// holds the body itself, so a failed comparison prints what the server really sent.
std::string error_of(const Answer& a) {
  try {
    return json::parse(a.body).at("error").get<std::string>();
  } catch (const json::exception&) {
    return "(sem erro: " + a.body + ")";
  }
}

// ---------------------------------------------------------------- the shop's database and card

struct Shop {
  qv::test::TestDatabase tdb;
  // Members are destroyed in reverse order, so this pool handle goes before the tdb it was built
  // from.
  db::DbPool pool;
  std::string tp;  // the card's certificate

  // Sets the environment first, since the key, PIN, module and CA paths are meant for the fiscal
  // code that runs afterwards, in this constructor and in the test. The order below matters as
  // well: the pool is needed for the schema check, and the schema for the certificate row.
  Shop() {
    const auto& cards = test::a3_cards();
    setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
    setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
    // The module loaded is the double; the next variable tells it which real module to pass the
    // calls on to.
    setenv("QUINTAVELOR_PKCS11_MODULE", QV_PKCS11_DOUBLE, 1);
    setenv("QV_P11_DOUBLE_TARGET", test::softhsm_module().c_str(), 1);
    setenv("QUINTAVELOR_FISCAL_CA_FILE", (cards.dir / "ca.pem").c_str(), 1);
    write_install_config("server");
    tp = cards.thumbprint.at("later");
    auto built = db::build_pool(tdb.config(4));
    EXPECT_TRUE(built);
    pool = *built;
    // Created by hand, as the tests store the proxy's token in it. EMPRESA_FISCAL, by contrast, is
    // there once ensure_fiscal_schema has run.
    tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
    reset_fiscal_schema_check();  // each test has a database of its own
    EXPECT_TRUE(ensure_fiscal_schema(pool));
    certificate("A3", tp);
    EXPECT_TRUE(set_a3_pin("1234", false));
  }
  // Replaces the company's one row, so a test can change the configuration under a running proxy.
  // The old row goes first because the new one has the fixed ID 1 too. The public certificate
  // stored is later.der whatever thumbprint is given, so a case with a foreign thumbprint differs
  // in the thumbprint alone.
  void certificate(const std::string& tipo, const std::string& thumbprint, const std::string& regular_url = "") {
    tdb.exec("DELETE FROM EMPRESA_FISCAL");
    const std::string pub = common::base64_encode(test::read_file(test::a3_cards().dir / "later.der"));
    const db::Param p[] = {tipo, thumbprint, regular_url, pub};
    auto w = tdb.connect()->exec(
        "INSERT INTO EMPRESA_FISCAL (ID, CERTIFICADO_TIPO, CERTIFICADO_THUMBPRINT, RFB_API_REGULAR_URL, "
        "CERTIFICADO_PUB_BASE64) VALUES (1, ?, ?, ?, ?)",
        p);
    EXPECT_TRUE(w) << w.error().text();
  }
  // Folds a failed read and an absent token into the same empty string, so an empty result says
  // that no usable token could be read, not why.
  std::string token() {
    auto t = read_lan_proxy_token(pool);
    return t && *t ? **t : std::string();
  }
  // UPDATE OR INSERT with MATCHING changes the row if the key is there and adds it if not, so this
  // works before and after a proxy has stored a token of its own.
  void set_token(const std::string& value) {
    const db::Param p[] = {value};
    auto w = tdb.connect()->exec(
        "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FISCAL_LAN_PROXY_TOKEN', ?) MATCHING (CHAVE)", p);
    EXPECT_TRUE(w) << w.error().text();
  }
};

// Passes the three values on untouched. Blanks, colons and letter case in them reach the server as
// the test wrote them, which is what the normalisation cases depend on.
std::string sign_body(const std::string& tp, const std::string& algorithm, const std::string& data_b64) {
  return json{{"thumbprint", tp}, {"algorithm", algorithm}, {"dataB64", data_b64}}.dump();
}

bool is_lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// Linux keeps at most 15 characters of a thread's name, and reading comm adds a line end. The name
// searched for must therefore be the cut one: "fiscal-lan-prox" is exactly 15 characters long.
bool has_thread_named(const std::string& name) {
  for (const auto& t : fs::directory_iterator("/proc/self/task"))
    if (test::read_file(t.path() / "comm") == name + "\n") return true;
  return false;
}

// ---------------------------------------------------------------- start and token

TEST(LanProxyServer, StartsOnlyOnAServerOnceAndNeverRetriesATakenPort) {
  Shop shop;
  // Starts from an empty token, so the steps below can tell a start that stored a token from one
  // that did nothing.
  shop.set_token("");
  RecordingFirewall firewall;
  auto* state = new LanProxyState;
  db::RunOnce once;
  const LanProxyStartDeps deps{.state = state, .bind_address = "127.0.0.1", .port = 0, .firewall = &firewall,
                               .firewall_once = &once};

  // A terminal starts nothing and leaves the guard for a later call.
  write_install_config("terminal");
  start_fiscal_lan_proxy(shop.pool, deps);
  // That nothing happens cannot be waited for as a condition, so a fixed pause gives a wrongly
  // started listener time to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(state->bind_tried);
  EXPECT_EQ(firewall.count(), 0u);
  EXPECT_EQ(shop.token(), "");

  write_install_config("server");
  start_fiscal_lan_proxy(shop.pool, deps);
  // Waits for running, which a failed bind would leave false, and not merely for bind_tried.
  ASSERT_TRUE(wait_for([&] { return state->running.load(); }));
  const std::string token = shop.token();
  EXPECT_TRUE(is_lower_hex(token, 64)) << token;
  const std::size_t rules = firewall.count();
  // Holds just a lower bound, since the start may ask for other rules too. The loop below looks
  // for the fiscal one among them, and the count is kept to show that a second start adds none.
  EXPECT_GE(rules, 1u);
  bool fiscal_rule = false;
  // The rule names port 3052 although this listener was given port 0 and got another one: the rule
  // does not follow the port in deps.
  for (const auto& [name, port] : firewall.asked) fiscal_rule |= name == "Quintavelor Fiscal Proxy TCP 3052" && port == 3052;
  EXPECT_TRUE(fiscal_rule);
  EXPECT_TRUE(has_thread_named("fiscal-lan-prox"));
  const uint16_t port = state->port;
  auto health = ask(port, request("GET", "/v1/health", token));
  EXPECT_EQ(health.status, 200) << health.body;

  // A second call does nothing: same listener, same token, no firewall call.
  start_fiscal_lan_proxy(shop.pool, deps);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state->port, port);
  EXPECT_EQ(firewall.count(), rules);
  EXPECT_EQ(shop.token(), token);

  // A port already taken: the flag stays false and a later call does not try again.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel chooses a free port for the blocker, and getsockname below
  // finds out which. The listening socket holds that port until the end of the test, so the
  // proxy's bind to the same address has to fail.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  auto* taken = new LanProxyState;
  // A new state and a new RunOnce, so that this start is not stopped by the one that already
  // succeeded above.
  db::RunOnce once2;
  const LanProxyStartDeps taken_deps{.state = taken, .bind_address = "127.0.0.1", .port = ntohs(a.sin_port),
                                     .firewall = &firewall, .firewall_once = &once2};
  start_fiscal_lan_proxy(shop.pool, taken_deps);
  ASSERT_TRUE(wait_for([&] { return taken->bind_tried.load(); }));
  EXPECT_FALSE(taken->running);
  // Cleared by hand so that a second attempt would show: if the next call tried to bind again, the
  // flag would turn true once more.
  taken->bind_tried = false;
  start_fiscal_lan_proxy(shop.pool, taken_deps);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taken->bind_tried);
  EXPECT_FALSE(taken->running);
  ::close(blocker);
}

TEST(LanProxyServer, TokenProvisioningReplacesUnusableRowsAndRacingCallersAgree) {
  Shop shop;
  // An empty value, 31 characters and blanks alone are all replaced with 64 hexadecimal digits.
  // The 40 letters "k" further down are kept although they are not hexadecimal, so a stored token
  // is not judged by the form of a generated one.
  for (std::string stored : {std::string(), std::string(31, 'x'), std::string("   ")}) {
    shop.set_token(stored);
    auto t = provision_lan_proxy_token(shop.pool);
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(is_lower_hex(*t, 64)) << *t;
    EXPECT_EQ(shop.token(), *t);
  }
  // A usable token stays, trimmed as read.
  const std::string kept(40, 'k');
  shop.set_token("  " + kept + " ");
  EXPECT_EQ(provision_lan_proxy_token(shop.pool).value_or(""), kept);

  // With the row gone, all eight callers find no token and compete to store theirs.
  shop.tdb.exec("DELETE FROM CONFIGURACOES");
  std::vector<std::string> got(8);
  std::vector<std::thread> callers;
  // Each thread writes to its own element, and the vector is not resized meanwhile, so no lock is
  // needed. A failed call yields "falhou", which cannot equal the stored token.
  for (auto& g : got) callers.emplace_back([&] { g = provision_lan_proxy_token(shop.pool).value_or("falhou"); });
  for (auto& c : callers) c.join();
  // Compared with the stored row and not just with each other: a caller that lost the race must
  // return the winner's token, not the one it made itself.
  for (const auto& g : got) EXPECT_EQ(g, shop.token());
}

// ---------------------------------------------------------------- extraction, routing, bearer

TEST(LanProxyServer, RoutingAndBodyExtractionComeBeforeTheToken) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  // Has the length of a real token but is not this proxy's. A case that gets 404, 405, 413, 415,
  // 400 or 422 with it was therefore decided before the token was compared.
  const std::string wrong(64, '0');
  const std::string tp = shop.tp;
  // Cases follow the order of the checks: path and method, content type, size, JSON syntax, JSON
  // shape, and the token last. 2097153 is 2 × 1024 × 1024 + 1, one byte over the limit, and that
  // request sends no body at all, so the declared length alone must bring the refusal. The chunked
  // case writes 3000000 as the hexadecimal size 2dc6c0.
  struct Case {
    std::string what, request;
    int status;
    std::string body;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"caminho desconhecido", request("GET", "/v1/nada", wrong), 404, ""},
      {"raiz", request("GET", "/", wrong), 404, ""},
      {"POST na saúde", request("POST", "/v1/health", wrong, "{}"), 405, ""},
      {"GET na assinatura", request("GET", "/v1/sign", wrong), 405, ""},
      {"sem tipo de conteúdo", request("POST", "/v1/sign", wrong, sign_body(tp, "sha1", ""), ""), 415,
       "Expected request with `Content-Type: application/json`"},
      {"texto puro", request("POST", "/v1/mtls-post", wrong, "{}", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"acima de 2 MiB",
       "POST /v1/sign HTTP/1.1\r\nHost: s\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n", 413,
       "Failed to buffer the request body…"},
      // The body of 3 MB sent whole, by its length or in chunks: the refusal is read, not a reset.
      {"3 MB enviados", request("POST", "/v1/sign", wrong, std::string(3'000'000, 'a')), 413,
       "Failed to buffer the request body…"},
      {"3 MB em partes",
       "POST /v1/sign HTTP/1.1\r\nHost: s\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", 3'000'000) + std::string(3'000'000, 'a') + "\r\n0\r\n\r\n",
       413, "Failed to buffer the request body…"},
      {"JSON malformado", request("POST", "/v1/sign", wrong, "{\"thumbprint\":"), 400,
       "Failed to parse the request body as JSON: …"},
      {"falta algorithm", request("POST", "/v1/sign", wrong, R"({"thumbprint":"AB","dataB64":""})"), 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"tipo errado", request("POST", "/v1/sign", wrong, R"({"thumbprint":1,"algorithm":"sha1","dataB64":""})"),
       422, "Failed to deserialize the JSON body into the target type: …"},
      {"chave repetida",
       request("POST", "/v1/sign", wrong, R"({"thumbprint":"A","thumbprint":"B","algorithm":"sha1","dataB64":""})"),
       422, "Failed to deserialize the JSON body into the target type: …"},
      {"não é objeto", request("POST", "/v1/sign", wrong, "[]"), 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"headers nulo",
       request("POST", "/v1/mtls-post", wrong, R"({"thumbprint":"A","url":"u","bodyB64":"","headers":null})"), 422,
       "Failed to deserialize the JSON body into the target type: …"},
      {"headers com um só texto",
       request("POST", "/v1/mtls-post", wrong, R"({"thumbprint":"A","url":"u","bodyB64":"","headers":[["a"]]})"),
       422, "Failed to deserialize the JSON body into the target type: …"},
      {"timeoutSecs fracionário",
       request("POST", "/v1/mtls-post", wrong, R"({"thumbprint":"A","url":"u","bodyB64":"","timeoutSecs":1.5})"),
       422, "Failed to deserialize the JSON body into the target type: …"},
      {"timeoutSecs negativo",
       request("POST", "/v1/mtls-post", wrong, R"({"thumbprint":"A","url":"u","bodyB64":"","timeoutSecs":-1})"),
       422, "Failed to deserialize the JSON body into the target type: …"},
      // Past extraction, the token decides.
      {"membro desconhecido ignorado",
       request("POST", "/v1/sign", wrong, R"({"thumbprint":"A","algorithm":"x","dataB64":"","extra":[1,{}]})"), 401,
       R"({"error":")" + kBadToken + "\"}"},
      {"tipo +json com parâmetros",
       request("POST", "/v1/mtls-post", wrong, R"({"thumbprint":"A","url":"u","bodyB64":"","timeoutSecs":null})",
               "application/problem+json; charset=utf-8"),
       401, R"({"error":")" + kBadToken + "\"}"},
  };
  for (const auto& c : cases) {
    auto a = ask(proxy.port, c.request);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.body.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is measured and not assumed to be
      // one.
      const std::string prefix = c.body.substr(0, c.body.size() - std::string("…").size());
      // The body must also be longer than the prefix: the server has to add the parser's own
      // detail, whose wording is left open here.
      EXPECT_TRUE(a.body.starts_with(prefix) && a.body.size() > prefix.size()) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
    // The other refusals in the table have an empty or a plain text body; the 401 is the one that
    // carries JSON and has to say so.
    if (c.status == 401) {
      EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.what;
    }
  }
}

TEST(LanProxyServer, ConnectionsKeepAliveAndOversizedHeadersEndThem) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  const std::string token = shop.token();
  // Three requests on one connection, answered in turn; the last one closes it.
  std::string keep = "GET /v1/nada HTTP/1.1\r\nHost: s\r\n\r\nGET /v1/health HTTP/1.1\r\nHost: s\r\nAuthorization: Bearer " +
                     token + "\r\n\r\nGET /v1/health HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n";
  // The first two requests have no Connection header, and HTTP/1.1 then keeps the connection open.
  // The three expected statuses differ (404, 200, and 401 for the request without a token), so
  // their places in the text prove the order of the answers.
  auto replies = ask_until_closed(proxy.port, keep);
  auto first = replies.find("HTTP/1.1 404");
  auto second = replies.find("HTTP/1.1 200");
  auto third = replies.find("HTTP/1.1 401");
  EXPECT_TRUE(first == 0 && second != std::string::npos && third != std::string::npos && first < second &&
              second < third)
      << replies;
  // A header block over 16 KiB ends the connection without a reply.
  auto big = ask_until_closed(proxy.port, "GET /v1/health HTTP/1.1\r\nHost: s\r\nX-Grande: " +
                                              std::string(17 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(big, "");
  // A malformed request is answered 400 and closed.
  EXPECT_TRUE(ask_until_closed(proxy.port, "GET /v1/health HTTP/1.1\r\nHost s\r\n\r\n").starts_with("HTTP/1.1 400"));
}

TEST(LanProxyServer, BearerRulesAndUnreadableDatabase) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  const std::string token = shop.token();
  ASSERT_EQ(token.size(), 64u);
  // Written out here because request() puts "Bearer " before the token itself, while these cases
  // need control over the whole header value, or no header at all.
  auto health = [&](const std::optional<std::string>& authorization) {
    std::string r = "GET /v1/health HTTP/1.1\r\nHost: s\r\nConnection: close\r\n";
    if (authorization) r += "Authorization: " + *authorization + "\r\n";
    return ask(proxy.port, r + "\r\n");
  };
  // Each 401 breaks one rule. Some keep the right length: 62 characters of the token and a
  // two-byte "é" make 64 bytes again, so they must fail on content and not on size. The two 200
  // cases show that blanks around the token are dropped.
  struct Case {
    std::string what;
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {"sem cabeçalho", std::nullopt, 401},
      {"esquema em minúsculas", "bearer " + token, 401},
      {"sem o espaço", "Bearer" + token, 401},
      {"um caractere a mais", "Bearer " + token + "0", 401},
      {"um caractere a menos", "Bearer " + token.substr(1), 401},
      {"nada depois do esquema", "Bearer ", 401},
      {"maiúsculas no token", "Bearer " + common::ascii_upper(token), 401},
      {"byte fora do ASCII", "Bearer " + token.substr(0, 62) + "\xC3\xA9", 401},
      {"brancos em volta", "Bearer    " + token + " \t ", 200},
      {"o token", "Bearer " + token, 200},
  };
  for (const auto& c : cases) {
    auto a = health(c.authorization);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (c.status == 401) {
      EXPECT_EQ(error_of(a), kBadToken) << c.what;
    }
    // No reply, accepted or refused, may repeat the token.
    EXPECT_EQ(a.body.find(token), std::string::npos) << c.what;
  }
  // Both sides are empty and thus equal, yet the check must refuse: a missing stored token must
  // not let in a request that presents none.
  EXPECT_FALSE(check_proxy_bearer("Bearer ", ""));

  // A control byte is refused by the check itself; on the wire the request is malformed.
  EXPECT_FALSE(check_proxy_bearer("Bearer " + token.substr(0, 63) + "\x01", token));
  EXPECT_TRUE(check_proxy_bearer("Bearer \t" + token + "\t", token));
  EXPECT_EQ(health("Bearer " + token.substr(0, 63) + "\x01").status, 400);

  // Without EMPRESA_FISCAL the authorised request meets the configuration read.
  qv::test::TestDatabase bare;
  bare.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
  auto bare_pool = db::build_pool(bare.config(2));
  ASSERT_TRUE(bare_pool);
  auto bare_proxy = start_proxy(*bare_pool, firewall);
  // Returns the usable token if the proxy's start has stored one and makes one otherwise, so the
  // test does not depend on which came first.
  const std::string bare_token = provision_lan_proxy_token(*bare_pool).value_or("");
  auto missing = ask(bare_proxy.port, request("GET", "/v1/health", bare_token));
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(error_of(missing).starts_with("Falha ao consultar configuração fiscal A3 no servidor: "))
      << missing.body;
  // The first shop's token is valid for its own proxy but not here: each proxy compares with the
  // token in its own database.
  EXPECT_EQ(ask(bare_proxy.port, request("GET", "/v1/health", token)).status, 401);

  // With the database cut, the token itself cannot be read: 500 whatever is presented.
  qv::test::TcpRelay relay(qv::test::server().host, qv::test::server().port);
  ASSERT_TRUE(relay.ok());
  auto config = shop.tdb.config(2);
  config.port = relay.port();
  // Keeps the requests after the cut short: each waits at most about this long for a connection
  // instead of the pool's usual limit.
  config.checkout_timeout = 2s;
  auto relayed = db::build_pool(config);
  ASSERT_TRUE(relayed);
  auto cut_proxy = start_proxy(*relayed, firewall);
  // A success first proves that the relay path works, so the 500s that follow come from the cut.
  // They also show that the token is read again for a new request and not kept from this one.
  EXPECT_EQ(ask(cut_proxy.port, request("GET", "/v1/health", token)).status, 200);
  relay.cut();
  // The right token, a wrong one and no header at all must give the same 500, which shows that the
  // stored token is read before the presented one is judged. The body is a valid one, as
  // extraction would otherwise refuse it first.
  for (const std::string& presented : {token, std::string("x"), std::string()}) {
    auto a = ask(cut_proxy.port, request("POST", "/v1/sign", presented, sign_body(shop.tp, "sha1", "")));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_TRUE(error_of(a).starts_with("Falha ao ler token do Proxy Fiscal LAN: ")) << a.body;
  }
}

// ---------------------------------------------------------------- health

TEST(LanProxyServer, HealthReportsTheConfiguredCertificate) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  const auto& cards = test::a3_cards();
  // Writes the thumbprint in lower case with a blank between bytes, so "AB12" becomes "ab 12", the
  // way it may look when copied by hand. The expected reply holds the plain upper-case form again.
  std::string spaced_lower;
  for (std::size_t i = 0; i < shop.tp.size(); i += 2)
    spaced_lower += common::ascii_lower(shop.tp.substr(i, 2)) + (i + 2 < shop.tp.size() ? " " : "");
  // certTipo and active are the normalised values expected back, present is what the reply says of
  // the card, and looked_up is whether the card may be searched at all. The certificate without a
  // key is searched for and still reported as absent.
  struct Case {
    std::string what, tipo, thumbprint, certTipo, active;
    bool present, looked_up;
  } cases[] = {
      {"A1", "A1", shop.tp, "A1", shop.tp, false, false},
      {"nada configurado", "", "", "", "", false, false},
      {"A3 sem impressão digital", "A3", "", "A3", "", false, false},
      {"a3 minúsculo, impressão digital com brancos", " a3 ", " " + spaced_lower + " ", "A3", shop.tp, true, true},
      {"certificado fora do cartão", "A3", std::string(40, 'A'), "A3", std::string(40, 'A'), false, true},
      {"certificado sem chave", "A3", cards.thumbprint.at("nokey"), "A3", cards.thumbprint.at("nokey"), false, true},
  };
  // The proxy runs in this same process, so the PIN status read here is the one its reply should
  // show.
  const A3PinStatus pin = a3_pin_status();
  // The card's store is searched only for an A3 with a thumbprint.
  const auto finds = cards.dir / "health-finds.log";
  setenv("QV_P11_DOUBLE_FIND_LOG", finds.c_str(), 1);
  for (const auto& c : cases) {
    shop.certificate(c.tipo, c.thumbprint);
    // Removed before every request, so that the file's existence afterwards belongs to this case
    // alone. It is no error if the file is not there.
    fs::remove(finds);
    auto a = ask(proxy.port, request("GET", "/v1/health", shop.token()));
    EXPECT_EQ(fs::exists(finds), c.looked_up) << c.what;
    ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
    // Compared as text and not as parsed JSON, which also fixes the order of the members and the
    // absence of blanks.
    EXPECT_EQ(a.body, std::string(R"({"ok":true,"mode":"server","certTipo":")") + c.certTipo +
                          R"(","activeThumbprint":")" + c.active + R"(","certPresentInWindows":)" +
                          (c.present ? "true" : "false") + R"(,"hasSessionPin":)" + (pin.session ? "true" : "false") +
                          R"(,"hasDpapiPin":)" + (pin.file ? "true" : "false") + "}")
        << c.what;
  }
  unsetenv("QV_P11_DOUBLE_FIND_LOG");
  shop.tdb.exec("DELETE FROM EMPRESA_FISCAL");
  auto none = ask(proxy.port, request("GET", "/v1/health", shop.token()));
  EXPECT_EQ(json::parse(none.body)["certTipo"], "") << none.body;

  // The terminal's client reads the same reply.
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", std::to_string(proxy.port).c_str(), 1);
  shop.certificate("A3", shop.tp);
  auto h = lan_proxy_health("127.0.0.1", shop.token());
  // Unset before the assertion, because a failed ASSERT leaves the test at once and the variable
  // would stay set for the tests that follow.
  unsetenv("QUINTAVELOR_FISCAL_PROXY_PORT");
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->ok && h->certPresentInWindows);
  EXPECT_EQ(h->mode, "server");
}

// ---------------------------------------------------------------- sign

TEST(LanProxyServer, SignsWithTheCardAndRefusesInTheOrderOfTheChecks) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  const auto& cards = test::a3_cards();
  const std::string token = shop.token();
  const std::string data = "<SignedInfo>dados</SignedInfo>";
  const std::string b64 = common::base64_encode(data);
  auto sign = [&](const std::string& body) { return ask(proxy.port, request("POST", "/v1/sign", token, body)); };
  const std::string pubkey = (cards.dir / "later-pub.pem").string();
  // openssl dgst checks a signature with a public key and not with a certificate, so the key is
  // taken out of the certificate once for all checks below.
  ASSERT_EQ(test::sh("openssl x509 -in '" + (cards.dir / "later.pem").string() + "' -pubkey -noout > '" + pubkey + "'").code,
            0);
  // The signature of `signed_data` checks with openssl against the card's certificate.
  auto verifies = [&](const Answer& a, const std::string& signed_data, const std::string& digest) {
    // The strict decoder is used on purpose: a signature with line breaks or without padding
    // counts as a failure. A missing member throws, so callers check for status 200 first.
    auto sig = decode_base64_strict(json::parse(a.body).at("signatureB64").get<std::string>());
    if (!sig) return false;
    std::ofstream(cards.dir / "proxy.sig", std::ios::binary | std::ios::trunc) << *sig;
    std::ofstream(cards.dir / "proxy.data", std::ios::binary | std::ios::trunc) << signed_data;
    return test::sh("openssl dgst -" + digest + " -verify '" + pubkey + "' -signature '" +
                    (cards.dir / "proxy.sig").string() + "' '" + (cards.dir / "proxy.data").string() + "'")
               .code == 0;
  };

  std::string lower_colons;
  for (std::size_t i = 0; i < shop.tp.size(); i += 2)
    lower_colons += common::ascii_lower(shop.tp.substr(i, 2)) + (i + 2 < shop.tp.size() ? ":" : "");
  // Three tolerances at once: a thumbprint in lower case with colons ("AB12" as "ab:12"), an
  // algorithm in upper case between blanks, and blanks and a line end around the payload. The
  // signature must still be that of the bare data.
  auto a = sign(sign_body(lower_colons, " RSA-SHA256 ", "  " + b64 + " \n"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(verifies(a, data, "sha256"));
  a = sign(sign_body(shop.tp, "sha1", b64));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(verifies(a, data, "sha1"));
  // An empty payload is valid and gives the signature of zero bytes; it is not refused as missing.
  a = sign(sign_body(shop.tp, "rsa-sha1", ""));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(verifies(a, "", "sha1"));

  // The algorithm comes back trimmed and in lower case, so " RSA-SHA512 " is reported as
  // "rsa-sha512". In the payload, blanks inside, missing padding (7 characters, not a multiple of
  // 4) and the URL alphabet are all refused. The last case is wrong in both thumbprint and
  // algorithm, and its 403 shows which is checked first.
  struct Case {
    std::string what, body;
    int status;
    std::string error;
  } cases[] = {
      {"outro digest", sign_body(shop.tp, " RSA-SHA512 ", b64), 400,
       "Algoritmo de assinatura não suportado: rsa-sha512"},
      {"hífen no digest", sign_body(shop.tp, "sha-256", b64), 400, "Algoritmo de assinatura não suportado: sha-256"},
      {"algoritmo vazio", sign_body(shop.tp, "", b64), 400, "Algoritmo de assinatura não suportado: "},
      {"sem o preenchimento", sign_body(shop.tp, "sha1", "ZGFkb3M"), 400, "Payload dataB64 inválido."},
      {"quebra de linha no meio", sign_body(shop.tp, "sha1", "ZGFk\nb3M="), 400, "Payload dataB64 inválido."},
      {"alfabeto de URL", sign_body(shop.tp, "sha1", "-_8="), 400, "Payload dataB64 inválido."},
      {"impressão digital errada antes do algoritmo", sign_body(cards.thumbprint.at("sooner"), "md5", b64), 403,
       "Thumbprint solicitado não corresponde ao Certificado A3 ativo no Servidor."},
  };
  for (const auto& c : cases) {
    auto r = sign(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.what;
  }

  // A wrong stored PIN: 502 with the card's own text; the right PIN afterwards signs.
  ASSERT_TRUE(set_a3_pin("0000", false));
  // Signs without the proxy to learn the card's own error text, which the proxy's reply must
  // repeat word for word.
  auto direct = a3_sign(shop.tp, SignatureAlgorithm::RsaSha1, data);
  ASSERT_FALSE(direct);
  // Stored again so that the proxy's attempt starts from the same wrong PIN as the direct one,
  // whatever the first failure did to the stored PIN.
  ASSERT_TRUE(set_a3_pin("0000", false));
  a = sign(sign_body(shop.tp, "sha1", b64));
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(error_of(a), direct.error());
  ASSERT_TRUE(set_a3_pin("1234", false));
  a = sign(sign_body(shop.tp, "sha1", b64));
  EXPECT_EQ(a.status, 200) << a.body;

  // Thumbprint, algorithm and data are still right, so the refusal comes from the type alone. The
  // proxy was not restarted: the configuration is read anew for the request.
  shop.certificate("A1", shop.tp);
  a = sign(sign_body(shop.tp, "sha1", b64));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(error_of(a), "O Servidor não está configurado com um Certificado Digital A3 ativo.");

  // curl as an independent client.
  shop.certificate("A3", shop.tp);
  // The body goes through a file, which spares quoting the JSON for the shell, and --data-binary
  // sends it unchanged. --noproxy keeps a proxy set in the environment from catching the loopback
  // request.
  std::ofstream(cards.dir / "curl-body.json", std::ios::trunc) << sign_body(shop.tp, "rsa-sha256", b64);
  auto curl = test::sh("curl -s --noproxy '*' -H 'Authorization: Bearer " + token +
                       "' -H 'Content-Type: application/json' --data-binary @'" +
                       (cards.dir / "curl-body.json").string() + "' http://127.0.0.1:" + std::to_string(proxy.port) +
                       "/v1/sign");
  ASSERT_EQ(curl.code, 0);
  EXPECT_TRUE(verifies(Answer{200, "", curl.out}, data, "sha256")) << curl.out;
}

// ---------------------------------------------------------------- mutual TLS

std::string host_of(std::string_view url) { return split_https_url(url).value().host; }

const std::string& sp_status_url() {
  static const std::string url(sefaz_service_url("SP", "65", "HOMOLOGACAO").statusServico);
  return url;
}

// A server certificate of the cards' CA for the SEFAZ host and the company's host.
const fs::path& fake_sefaz_dir() {
  // Made once for the whole test binary, on first use, and shared by every FakeSefaz. The
  // certificate names both hosts because TLS checks the name in the URL, not the loopback address
  // that is really connected to.
  static const fs::path dir = [] {
    auto made = test::make_fake_service_dir("proxy-sefaz", "sefaz-falsa",
                                            "DNS:" + host_of(sp_status_url()) + ",DNS:sefaz.test", 78, false);
    EXPECT_EQ(made.made.code, 0) << made.made.out;
    return made.dir;
  }();
  return dir;
}

// Lets calls to the two real-looking hosts end at a local TLS server. The mapping names the port,
// so it can be set just after the server has one. It lives in a single environment variable, so
// two of these must not exist at the same time.
struct FakeSefaz {
  test::TlsTestServer server;
  explicit FakeSefaz(std::vector<test::ScriptedReply> replies)
      : server({fake_sefaz_dir(), {}, true, std::move(replies)}) {
    const std::string port = std::to_string(server.port());
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO",
           (host_of(sp_status_url()) + ":443:127.0.0.1:" + port + ",sefaz.test:443:127.0.0.1:" + port).c_str(), 1);
  }
  // Stops the server before removing the mapping; afterwards the two hosts are no longer
  // redirected.
  ~FakeSefaz() {
    server.stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
};

test::ScriptedReply soap_reply(int status, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Starts from a complete valid request and lets extra add or replace members: a "bodyB64" in extra
// takes the place of the default one, and a nullptr value is sent as an explicit null.
std::string mtls_body(const std::string& tp, const std::string& url, const json& extra = json::object()) {
  json j{{"thumbprint", tp}, {"url", url}, {"bodyB64", common::base64_encode("<consStatServ/>")}};
  j.update(extra);
  return j.dump();
}

TEST(LanProxyServer, MutualTlsRouteChecksTheDestinationThenCallsWithTheCard) {
  Shop shop;
  shop.certificate("A3", shop.tp, "https://SEFAZ.Test/api/regular");
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  const std::string token = shop.token();
  const std::string fault = "<soap:Envelope><soap:Body><soap:Fault>falha</soap:Fault></soap:Body></soap:Envelope>";
  // Two replies for the two calls that get through: first the normal answer, then a fault with
  // status 500.
  FakeSefaz sefaz({soap_reply(200, "<retConsStatServ><cStat>107</cStat></retConsStatServ>"), soap_reply(500, fault)});
  auto post = [&](const std::string& body) { return ask(proxy.port, request("POST", "/v1/mtls-post", token, body)); };

  // The cases expect distinct texts for the checks on scheme, address, host, characters, headers,
  // body and thumbprint. The last one has both a foreign thumbprint and an http URL, and the
  // thumbprint's message wins, so that check comes before those on the URL.
  struct Case {
    std::string what, body;
    int status;
    std::string error;
  } refused[] = {
      {"http", mtls_body(shop.tp, "http://nfe.fazenda.sp.gov.br/ws"), 403,
       "O Proxy Fiscal LAN permite somente conexões HTTPS."},
      {"IPv4", mtls_body(shop.tp, "https://127.0.0.1:443/ws"), 403,
       "O Proxy Fiscal LAN não permite endereços IP diretos por segurança."},
      {"IPv6", mtls_body(shop.tp, "https://[::1]/ws"), 403,
       "O Proxy Fiscal LAN não permite endereços IP diretos por segurança."},
      {"nome local", mtls_body(shop.tp, "https://X.local/ws"), 403, "Host não permitido pelo Proxy Fiscal LAN: x.local"},
      {"localhost", mtls_body(shop.tp, "https://localhost/ws"), 403,
       "Host não permitido pelo Proxy Fiscal LAN: localhost"},
      {"gov.br sozinho", mtls_body(shop.tp, "https://gov.br/ws"), 403,
       "Destino 'gov.br' não está na lista de domínios fiscais autorizados (*.gov.br ou URL configurada na empresa)."},
      {"outro domínio", mtls_body(shop.tp, "https://sefaz.test.example/ws"), 403,
       "Destino 'sefaz.test.example' não está na lista de domínios fiscais autorizados (*.gov.br ou URL configurada "
       "na empresa)."},
      {"quebra de linha", mtls_body(shop.tp, "https://nfe.fazenda.sp.gov.br/w\ns"), 403,
       "URL fiscal contém caracteres inválidos."},
      {"host terminado por ?", mtls_body(shop.tp, "https://sefaz.test?.gov.br/api/regular"), 403,
       "URL fiscal contém caracteres inválidos."},
      {"cabeçalho injetado",
       mtls_body(shop.tp, sp_status_url(), {{"headers", json::array({json::array({"X-A", "b\r\nX-Mal: 1"})})}}), 400,
       "Cabeçalho HTTP inválido na requisição fiscal."},
      {"nome de cabeçalho com dois-pontos",
       mtls_body(shop.tp, sp_status_url(), {{"headers", json::array({json::array({"X:A", "b"})})}}), 400,
       "Cabeçalho HTTP inválido na requisição fiscal."},
      {"bodyB64 com quebra de linha", mtls_body(shop.tp, sp_status_url(), {{"bodyB64", "PGE+\nPC9hPg=="}}), 400,
       "Payload bodyB64 inválido."},
      {"impressão digital errada", mtls_body(std::string(40, 'B'), "http://x"), 403,
       "Thumbprint solicitado não corresponde ao Certificado A3 ativo no Servidor."},
  };
  for (const auto& c : refused) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(error_of(a), c.error) << c.what;
  }
  // None of the refused requests may have reached the service; checked before the first allowed
  // call, while the list must still be empty.
  EXPECT_TRUE(sefaz.server.seen().empty());

  // The SEFAZ host, with the headers in order and no time-out asked.
  auto a = post(mtls_body(shop.tp, sp_status_url(),
                          {{"headers", json::array({json::array({"Content-Type", "application/soap+xml"}),
                                                    json::array({"X-Ordem", "2"})})},
                           {"timeoutSecs", nullptr}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":200,"body":"<retConsStatServ><cStat>107</cStat></retConsStatServ>"})");
  // The company's host (configured in other letter case); the service's 500 comes back inside a 200.
  a = post(mtls_body(shop.tp, "https://sefaz.test/api/regular", {{"timeoutSecs", 6}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body), (json{{"status", 500}, {"body", fault}}));
  auto seen = sefaz.server.seen_after(2);
  ASSERT_EQ(seen.size(), 2u);
  // The service received a client certificate in the handshake, so the card was used for TLS and
  // not just for the database check.
  EXPECT_TRUE(seen[0].client_certificate);
  // Searched for as one piece, which proves that the two headers went out next to each other and
  // in the order given.
  EXPECT_NE(seen[0].request.find("Content-Type: application/soap+xml\r\nX-Ordem: 2\r\n"), std::string::npos)
      << seen[0].request;
  // What goes out is the decoded body, not its base64 form.
  EXPECT_TRUE(seen[0].request.ends_with("<consStatServ/>"));
  // Called in yet another letter case it is still allowed: only the test's name mapping misses it.
  a = post(mtls_body(shop.tp, "https://Sefaz.TEST/api/regular"));
  EXPECT_EQ(a.status, 502) << a.body;
  // The error shows the host as it was sent: lower case serves for the comparison, and the URL
  // itself is passed on unchanged.
  EXPECT_NE(error_of(a).find("Sefaz.TEST"), std::string::npos) << a.body;

  // No value gives 30 seconds, and a given one is held between 5 and 120: 0 becomes 5, 6 stays 6
  // and 500 becomes 120. The 999 in the message stands for no value.
  for (auto [asked, used] : {std::pair<std::optional<std::uint64_t>, std::uint64_t>{std::nullopt, 30}, {0, 5},
                             {5, 5}, {6, 6}, {120, 120}, {500, 120}})
    EXPECT_EQ(proxy_mtls_timeout_seconds(asked), used) << asked.value_or(999);
}

TEST(LanProxyServer, DestinationRules) {
  // The rules without a network. Port, query and letter case do not matter for a *.gov.br host,
  // but a label is needed before the suffix. A name ending in .internal is refused even when it is
  // in the allowed list, so that rule comes before the list. Control characters are refused,
  // including U+0085 written as two bytes, while "é" in the path passes.
  struct Case {
    std::string url;
    // Host names besides *.gov.br that may be called, in lower case. An empty entry, as from a
    // company without a URL, allows nothing.
    std::vector<std::string> allowed;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"https://nfe.fazenda.sp.gov.br/ws", {}, ""},
      {"https://NFE.Fazenda.SP.GOV.BR:8443/ws?x=1", {}, ""},
      {"https://api.empresa.com.br/ws", {"", "api.empresa.com.br"}, ""},
      {"https://API.Empresa.com.br/ws", {"api.empresa.com.br"}, ""},
      {"https://api.empresa.com.br/ws", {""}, "Destino 'api.empresa.com.br' não está na lista de domínios fiscais "
                                              "autorizados (*.gov.br ou URL configurada na empresa)."},
      {"https://servidor.internal/ws", {"servidor.internal"}, "Host não permitido pelo Proxy Fiscal LAN: servidor.internal"},
      {"https://x.gov.br/ws", {}, ""},
      {"https://.gov.br/ws", {}, "Destino '.gov.br' não está na lista de domínios fiscais autorizados (*.gov.br ou "
                                 "URL configurada na empresa)."},
      {"ftp://nfe.gov.br/ws", {}, "URL inválida para libcurl (esquema ausente): ftp://nfe.gov.br/ws"},
      {"https://nfe.gov.br/\x7f", {}, "URL fiscal contém caracteres inválidos."},
      {"https://nfe.gov.br/\xC2\x85", {}, "URL fiscal contém caracteres inválidos."},
      {"https://nfe.gov.br/\xC3\xA9", {}, ""},
      {"https://nfe.gov.br\xC2\xA0/ws", {}, "Destino 'nfe.gov.br\xC2\xA0' não está na lista de domínios fiscais "
                                         "autorizados (*.gov.br ou URL configurada na empresa)."},
      {"http://nfe.gov.br/ws", {}, "O Proxy Fiscal LAN permite somente conexões HTTPS."},
      {"https://10.0.0.1/ws", {}, "O Proxy Fiscal LAN não permite endereços IP diretos por segurança."},
      {"https://srv.local/", {}, "Host não permitido pelo Proxy Fiscal LAN: srv.local"},
      // libcurl ends the host at "?" or "#": these would connect to what comes before.
      {"https://attacker.example?.gov.br/x", {}, "URL fiscal contém caracteres inválidos."},
      {"https://127.0.0.1#.gov.br/", {}, "URL fiscal contém caracteres inválidos."},
      {"https://localhost?.gov.br/", {}, "URL fiscal contém caracteres inválidos."},
      {"https://api.empresa.com.br?x/ws", {"api.empresa.com.br?x"}, "URL fiscal contém caracteres inválidos."},
      {"https://nfe_ws.fazenda.gov.br/ws", {}, ""},
  };
  for (const auto& c : cases) {
    // An allowed destination is turned into an empty string, the same as the empty refusal in its
    // row, so one comparison serves both outcomes.
    auto r = check_proxy_destination(c.url, c.allowed);
    EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.url;
  }
}

// ---------------------------------------------------------------- a terminal through the proxy

TEST(LanProxyServer, ATerminalSignsAndCallsTheSefazThroughTheServersCard) {
  Shop shop;
  RecordingFirewall firewall;
  auto proxy = start_proxy(shop.pool, firewall);
  setenv("QUINTAVELOR_FISCAL_PROXY_PORT", std::to_string(proxy.port).c_str(), 1);
  // Done after start_proxy, since a terminal would start no proxy. The one already running keeps
  // serving, so this process now plays both sides: the terminal's client and the server with the
  // card.
  write_install_config("terminal");
  const auto& cards = test::a3_cards();

  auto certificate = load_fiscal_certificate(shop.pool);
  ASSERT_TRUE(certificate) << certificate.error();
  // On a terminal the loaded certificate is the remote kind, so the signing and the service call
  // below have to go through the proxy instead of to the card directly.
  ASSERT_TRUE(std::holds_alternative<A3RemoteCertificate>(*certificate));
  const std::string ns = "http://www.portalfiscal.inf.br/nfe";
  auto signed_xml = sign_xml("<NFe xmlns=\"" + ns + "\"><infNFe Id=\"NFe35261212345678000195650010000000011000000010\" "
                             "versao=\"4.00\"><ide><cUF>35</cUF></ide></infNFe></NFe>",
                             "infNFe", "Id", SignatureAlgorithm::RsaSha1, *certificate);
  ASSERT_TRUE(signed_xml) << signed_xml.error();
  const auto file = cards.dir / "proxy-signed.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << signed_xml->xml;
  // The signature refers to the element by its Id, and xmlsec1 has no schema that marks this
  // attribute as an ID, so --id-attr does it; without it the reference would not be found.
  auto verified = test::sh("xmlsec1 --verify --id-attr:Id '" + ns + ":infNFe' --trusted-pem '" +
                           (cards.dir / "ca.pem").string() + "' '" + file.string() + "' 2>&1");
  EXPECT_EQ(verified.code, 0) << verified.out;

  {
    // Lives in a block of its own, so the server is stopped and the host mapping removed before
    // the threads below start.
    FakeSefaz sefaz({soap_reply(200, "<soap:Envelope><soap:Body><retConsStatServ><tpAmb>2</tpAmb><cStat>107</cStat>"
                                     "<xMotivo>Servico em Operacao</xMotivo></retConsStatServ></soap:Body>"
                                     "</soap:Envelope>")});
    auto status = sefaz_status_servico("SP", "65", "HOMOLOGACAO", *certificate);
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->dump().find("107"), std::string::npos) << status->dump();
    auto seen = sefaz.server.seen_after(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].client_certificate);
    EXPECT_NE(seen[0].client_subject.find("OUTRA"), std::string::npos) << seen[0].client_subject;
  }

  // Eight terminals at once: every signature succeeds and the card signs one at a time.
  const auto log = cards.dir / "proxy-card.log";
  // Lines left by an earlier run would be counted as signatures.
  fs::remove(log);
  setenv("QV_P11_DOUBLE_LOG", log.c_str(), 1);
  // Stretches every signature by 20 ms, so that two overlapping ones would almost surely show up
  // in the log as two begins in a row.
  setenv("QV_P11_DOUBLE_SIGN_DELAY_MS", "20", 1);
  const std::string token = shop.token();
  std::vector<std::string> failures(8);
  std::vector<std::thread> terminals;
  for (std::size_t i = 0; i < failures.size(); ++i)
    terminals.emplace_back([&, i] {
      for (int n = 0; n < 3; ++n) {
        // Each thread signs a text of its own and writes to its own slot in failures, so no lock
        // is needed. The slot keeps the last error and stays empty if all three calls succeed.
        auto s = lan_proxy_sign("127.0.0.1", token, shop.tp, true, "terminal " + std::to_string(i));
        if (!s) failures[i] = s.error();
      }
    });
  for (auto& t : terminals) t.join();
  // Unset after the joins, so that the last signatures are still delayed and logged.
  unsetenv("QV_P11_DOUBLE_LOG");
  unsetenv("QV_P11_DOUBLE_SIGN_DELAY_MS");
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::ifstream in(log);
  std::string line;
  int open = 0, signatures = 0, most = 0;
  while (std::getline(in, line)) {
    // open counts the signatures begun and not yet ended, and most keeps its highest value. Begin,
    // end, begin, end gives 1, while begin, begin would give 2.
    if (line == "sign-begin") most = std::max(most, ++open), ++signatures;
    if (line == "sign-end") --open;
  }
  // Eight terminals with three signatures each.
  EXPECT_EQ(signatures, 24);
  EXPECT_EQ(most, 1);

  // The environment outlives the test, so the port and the role are put back for whatever runs
  // next in this process.
  unsetenv("QUINTAVELOR_FISCAL_PROXY_PORT");
  write_install_config("server");
}

}  // namespace
}  // namespace qv::fiscal

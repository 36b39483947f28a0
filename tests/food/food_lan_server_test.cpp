// The food LAN server through the desktop's channels and over real sockets:
// its settings and life, the HTTP frame's refusals and health, malformed
// input, and the paired devices' channels, on one private database.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "app/router.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_frame.hpp"
#include "food/lan_mdns.hpp"
#include "food/lan_server.hpp"
#include "food_db_fixture.hpp"
#include "food_lan_test_support.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

// Registered while static objects are built, before any test runs. GoogleTest takes ownership of
// the environment and deletes it, so this pointer is for reaching the database and must not be
// freed here. The cast is needed because AddGlobalTestEnvironment returns the base type.
test_db::LanDatabase* const shared =
    static_cast<test_db::LanDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::LanDatabase(5)));

// Ports of this run, clear of the other suites' and of 8091.
// Eight ports of this process's own, below the kernel's ephemeral range
// (from 32768): a port up there can be the local end of some other test's
// connection, and the server's bind then fails. The block starts from the
// pid alone, apart from the feed programs' blocks.
std::uint16_t test_port(int n) {
  // Worked out once, on the first call, so that every offset falls in the same block for the whole
  // process. The tests use offsets 0 to 7; a new test should take an offset inside the block and
  // not one that another test binds.
  static const std::uint16_t base = lan_test::port_block(0);
  return static_cast<std::uint16_t>(base + n);
}

// Sends `raw` (from `source`, an address of 127/8), reads until the server
// closes or `wait` passes; `sent_all` tells whether every byte went out (a
// reset cuts the sending short).
std::string talk(std::uint16_t port, std::string_view raw, std::chrono::milliseconds wait = std::chrono::seconds(3),
                 const char* source = nullptr, bool* sent_all = nullptr) {
  // The socket blocks, so a large `raw` is sent at the pace the server reads it. The time in
  // `wait` starts after the sending, which means a call can last longer than `wait`.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // A marker that cannot be taken for an answer, as an HTTP response starts with `HTTP/`. Tests
    // compare with it to show that nothing listens on the port.
    return "<refused>";
  }
  std::size_t sent = 0;
  // One send may take just a part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into an error return; without it SIGPIPE would end the whole test program.
  // After a failed send the code still goes on to read, since the server may have answered before
  // it closed.
  while (sent < raw.size()) {
    auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (sent_all) *sent_all = sent == raw.size();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[8192];
  // Polls in steps of 50 ms so that the deadline is noticed even when no data comes. Both an
  // orderly close and a reset end the loop, and whatever had arrived by then is returned, so an
  // empty text means that no answer came.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// `Connection: close` lets talk return as soon as the answer is complete instead of waiting out
// its three seconds. `extra` must be made of whole header lines, each ending in CRLF, because the
// blank line that ends the head is added right after it.
std::string get(std::uint16_t port, std::string_view path, std::string_view extra = "") {
  return talk(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            std::string(extra) + "\r\n");
}

// Cuts at the first blank line and gives the bytes after it as they came; a chunked body would not
// be decoded. A text with no complete head, such as `<refused>`, gives an empty body.
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

using lan_test::thread_names;

// Matching by prefix counts a whole group of threads whatever follows the prefix: `food-lan-work-`
// for the workers, `food-lan-` for all that the server names so.
int count_prefix(const std::vector<std::string>& names, std::string_view prefix) {
  return static_cast<int>(std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.starts_with(prefix); }));
}

// The server ends threads and connections on its own I/O thread: a busy
// machine may take a moment longer than a quiet one.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  // The condition is asked before the clock, so one that already holds costs no sleep, and it is
  // asked at least once even with a limit of zero. `holds` runs many times and must bear being
  // repeated.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int open_descriptors() {
  // The count includes the descriptor that opendir itself holds, which does no harm as long as one
  // result is compared with another. If the directory cannot be opened the loop does not run and
  // the result is 0.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

// Whether the server has ended the connection (read end or reset).
bool ended_by_server(int fd) {
  // A poll of zero length makes this a look without waiting: nothing to read means the connection
  // is still open. When data is waiting, the recv takes one byte of it and the answer is false, so
  // use it on connections whose answer has been read or is not wanted.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Gives a test the shared database and short ways to the settings, the channels and the health
// route. The server is reached through free functions, with no handle of its own, so it belongs to
// the process and not to the fixture object.
class FoodLanServer : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
  }
  void TearDown() override {
    // GoogleTest calls this even when an ASSERT has left the test body early, so a running server
    // does not reach the next test. Some tests have already stopped it by then, which means that a
    // second stop must be harmless.
    stop_food_lan_server();
    EXPECT_TRUE(lan_test::server_threads_ended());
  }
  const db::DbPool& pool() { return *shared->pool; }
  void sql(const std::string& s, std::vector<db::Param> params = {}) {
    // An ASSERT inside a helper returns from the helper alone: the test is marked as failed but
    // its body goes on. The same holds for `set` and `serve_on`.
    auto r = db::with_connection(pool(), [&](db::Connection& c) { return c.exec(s, params); });
    ASSERT_TRUE(r) << s << ": " << db::db_error_message(r.error());
  }
  std::optional<std::string> setting(const std::string& key) { return read_setting(pool(), key); }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(write_setting(pool(), key, value)); }
  json status() { return test::channel_ok(pool(), "food-lan-status", json::object()); }
  // Starts on `port` with the other settings as stored.
  void serve_on(std::uint16_t port) {
    set("FOOD_LAN_ENABLED", "1");
    set("FOOD_LAN_PORT", std::to_string(port));
    // The start reads the switch and the port from the stored settings, so both must be written
    // before it is called.
    auto r = start_food_lan_server(pool());
    ASSERT_TRUE(r) << r.error();
  }
  bool healthy(std::uint16_t port) { return get(port, "/api/food/v1/health").starts_with("HTTP/1.1 200"); }
};

TEST(FoodLanReadings, SettingsProtocolAndPairingPayload) {
  // Text that is no number, or a number outside 1024 to 65535, falls back to 8091: 1023 falls back
  // while 1024 is taken as it is. Blanks around the text and a plus sign are accepted, so ` +9000
  // ` reads as 9000.
  const std::pair<const char*, std::uint16_t> ports[] = {
      {"80", 8091}, {"abc", 8091}, {"70000", 8091}, {" +9000 ", 9000}, {"+", 8091}, {"-9000", 8091},
      {"1024", 1024}, {"65535", 65535}, {"1023", 8091}, {"", 8091}};
  for (auto [text, want] : ports) EXPECT_EQ(parse_lan_port(text), want) << text;
  // `false`, `nao` and `0` switch a flag off, with letter case and outer blanks ignored. Words
  // that merely look negative do not: `off`, `no`, `n` and the accented `não` all read as true.
  const std::pair<const char*, bool> flags[] = {{"FALSE", false}, {"Nao", false}, {"0", false}, {" false ", false},
                                                {"não", true},    {"off", true},  {"no", true}, {"n", true}};
  for (auto [text, want] : flags) EXPECT_EQ(parse_lan_flag(text), want) << text;
  // The part before the first dot decides, after an optional `v` or plus sign, so `1.x` is still
  // major 1. 4294967296 is one more than 32 bits can hold and gives no value rather than wrapping
  // round to 0.
  const std::pair<const char*, std::optional<std::uint32_t>> majors[] = {
      {"1.0", 1}, {"v1.2.3", 1}, {"V1", 1}, {"+1", 1}, {"2.0", 2}, {"", std::nullopt}, {"x1", std::nullopt},
      {"-1", std::nullopt}, {"4294967296", std::nullopt}, {"1.x", 1}};
  for (auto [text, want] : majors) EXPECT_EQ(parse_protocol_major(text), want) << text;

  const LanHeaders none;
  EXPECT_TRUE(check_protocol_header(none));
  // A missing or empty header passes, so a client that names no version is let in. The last value
  // starts with 2 and yet passes because of its non-ASCII bytes: header_text, checked below, gives
  // an empty text for such a value.
  for (const char* ok : {"1.0", "v1.5", "", " 1.9 ", "1.x", "2\xC3\xA9"})
    EXPECT_TRUE(check_protocol_header({{"x-quintavelor-protocol", ok}})) << ok;
  // Unlike an empty value, a text with no readable major is refused, and so is any major other
  // than 1. The message quotes the value that the client sent.
  for (const char* bad : {"2.0", "0.9", "v", "abc", "-1"}) {
    auto r = check_protocol_header({{"x-quintavelor-protocol", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, std::string("Versão de protocolo incompatível (") + bad + "). Servidor suporta v1.0.");
  }
  // One non-ASCII byte empties the whole value; it is not merely dropped from it. A plain value
  // just loses its outer blanks.
  EXPECT_EQ(header_text({{"x-terminal-name", " Caixa \xC3\xA9 "}}, "x-terminal-name"), "");
  EXPECT_EQ(header_text({{"x-terminal-name", " Caixa 2 "}}, "x-terminal-name"), "Caixa 2");

  // The payload is compared byte for byte, with its keys in alphabetical order. The blank server
  // name in the call is replaced by the default one.
  EXPECT_EQ(pairing_qr_payload("192.168.0.10", 8091, "123456", "  ", "SRV-DESK-ABC"),
            "QVLR-FOOD-PAIR:{\"code\":\"123456\",\"host\":\"192.168.0.10\",\"port\":8091,\"protocolVersion\":\"1.0\","
            "\"serverId\":\"SRV-DESK-ABC\",\"serverName\":\"Quintavelor Desktop\",\"serverType\":\"DESKTOP_CORE\"}");
  EXPECT_EQ(lan_error_body(lan_validation_error("x")), R"({"code":"VALIDATION_ERROR","erro":"x","message":"x"})");

  // From here until GetCapturedStderr the standard error stream of the process is collected.
  // GoogleTest allows one such capture at a time, so each one has to be fetched before the next
  // begins.
  testing::internal::CaptureStderr();
  struct Case { const char* text; unsigned status; const char* code; };
  // The status is chosen from the words of the error. `lock conflict` stays a 500 although it
  // contains the word conflict, while a command that was already closed or cancelled is the 409.
  const Case launches[] = {{"erro Firebird: error: Comanda não encontrada.", 400, "VALIDATION_ERROR"},
                           {"Produto indisponível; comanda fechada", 400, "VALIDATION_ERROR"},
                           {"Comanda já foi fechada ou cancelada.", 409, "CONFLICT"},
                           {"lock conflict", 500, "INTERNAL_ERROR"}};
  for (const auto& c : launches) {
    auto e = classify_launch_error(c.text);
    EXPECT_EQ(e.status, c.status) << c.text;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // Comparing the whole log shows that the 500 alone was written; the three refusals caused by the
  // client left no line.
  EXPECT_EQ(log, "[Quintavelor Food LAN] Erro interno HTTP 500: lock conflict\n");

  std::unordered_map<std::string, LanSession> sessions;
  // A session ends at its expiry instant and not after it: at 1000 the one that expires at 1000
  // goes and the one at 1001 stays.
  sessions["a"].expires_at_millis = 1000;
  sessions["b"].expires_at_millis = 1001;
  evict_expired_lan_sessions(sessions, 1000);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.contains("b"));
}

TEST(FoodLanFrame, RefusalsBeforeTheRouteAndTheBodyReader) {
  // The two added routes have no handler, which is enough because the decision is taken without
  // calling one. The flag is true for the route that takes a JSON body, and the content type and
  // length cases below use that route.
  std::vector<LanRoute> routes = lan_routes();
  routes.push_back({"POST", "/api/food/v1/pair", true, nullptr});
  routes.push_back({"GET", "/api/food/v1/commands/{id}/items", false, nullptr});
  struct Case { const char* method; const char* target; std::optional<std::string> type; unsigned status; const char* body; };
  // OPTIONS gets 200 even on an unknown path, so it is settled before the route is looked up. A
  // known path with another method is 405 and not 404. `%FF` is a complete escape but no valid
  // UTF-8, and `%4` is an escape cut short; both are 400.
  const Case cases[] = {
      {"OPTIONS", "/qualquer", std::nullopt, 200, ""},
      {"GET", "/api/food/v1/nada", std::nullopt, 404, ""},
      {"DELETE", "/api/food/v1/health", std::nullopt, 405, ""},
      {"POST", "/api/food/v1/pair", std::string("text/plain"), 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/food/v1/pair", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {"GET", "/api/food/v1/commands/%FF/items", std::nullopt, 400, "Invalid URL: "},
      {"GET", "/api/food/v1/commands/%4/items", std::nullopt, 400, "Invalid URL: "},
  };
  for (const auto& c : cases) {
    auto d = decide_lan_request(routes, c.method, c.target, c.type, std::nullopt);
    ASSERT_TRUE(d.early) << c.target;
    EXPECT_EQ(d.early->status, c.status) << c.method << " " << c.target;
    // Every text starts with the empty one, so for the rows with an empty `body` the status is the
    // real check.
    EXPECT_TRUE(d.early->body.starts_with(c.body)) << d.early->body;
  }
  for (const char* type : {"application/json", "application/foo+json; charset=utf-8", "Application/JSON"}) {
    auto d = decide_lan_request(routes, "POST", "/api/food/v1/pair", std::string(type), 10);
    EXPECT_FALSE(d.early) << type;
  }
  // The declared length alone is judged here, so a body one byte over the limit can be refused
  // before any of it is read.
  auto big = decide_lan_request(routes, "POST", "/api/food/v1/pair", std::string("application/json"), kLanBodyLimit + 1);
  ASSERT_TRUE(big.early);
  EXPECT_EQ(big.early->status, 413u);
  EXPECT_EQ(big.early->body, "Failed to buffer the request body: length limit exceeded");
  // The path parameter arrives decoded, `a%20b` as `a b`, and the query after the question mark
  // plays no part in matching the route.
  auto item = decide_lan_request(routes, "GET", "/api/food/v1/commands/a%20b/items?x=1", std::nullopt, std::nullopt);
  ASSERT_FALSE(item.early);
  EXPECT_EQ(item.params, std::vector<std::string>{"a b"});

  struct BodyCase { std::string body; unsigned status; const char* starts; };
  // 400 is for text that does not parse, 422 for sound JSON of the wrong shape, such as an array
  // where an object is wanted. The ten thousand nested brackets would be an array too, yet they
  // give 400: the depth stops the parsing first. 1e400 is beyond the range of a double. The text
  // with a NUL is built with its length, as the literal would otherwise end at that byte.
  const BodyCase bodies[] = {
      {"{\"code\":\"1\",\"code\":\"2\"}", 422, "Failed to deserialize the JSON body into the target type: duplicate field `code`"},
      {std::string(10000, '[') + std::string(10000, ']'), 400, "Failed to parse the request body as JSON: "},
      {"{\"a\":1e400}", 400, "Failed to parse the request body as JSON: "},
      {"{\"a\":", 400, "Failed to parse the request body as JSON: "},
      {"[1]", 422, "Failed to deserialize the JSON body into the target type: "},
      {std::string("{\"a\":\"x\0y\"}", 11), 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& b : bodies) {
    auto r = read_json_body(b.body);
    ASSERT_FALSE(r) << b.body.substr(0, 40);
    EXPECT_EQ(r.error().status, b.status) << b.body.substr(0, 40);
    EXPECT_TRUE(r.error().body.starts_with(b.starts)) << r.error().body;
    EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
  }
  auto nested = read_json_body("{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}");
  EXPECT_TRUE(nested);  // the same key in different objects is no repetition

  // A body of the allowed size made of distinct keys is read at once, before
  // any login: checking each key against all before it took most of a minute.
  std::string wide = "{";
  // The 32 characters held back leave room for what follows. The last entry starts at most 33
  // below the limit and takes six characters plus its digits, and the repeated key with its
  // closing brace takes eight more, so both bodies stay within the limit.
  for (int i = 0; wide.size() < kLanBodyLimit - 32; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  EXPECT_TRUE(read_json_body(wide + "}"));
  // The first key comes again at the very end, as far from its twin as it can be, so a check that
  // compares neighbours alone would miss it.
  auto twice = read_json_body(wide + ",\"k0\":1}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().body, "Failed to deserialize the JSON body into the target type: duplicate field `k0`");
}

TEST_F(FoodLanServer, StatusBeforeAnyStartThenLifeAndHealth) {
  // With no stored settings, the server has to make a new id, which is checked further down.
  // STARTING WITH is Firebird's prefix comparison.
  sql("DELETE FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'FOOD_LAN_'");
  // The health route before any pool was set falls back and says why.
  testing::internal::CaptureStderr();
  // This call has to stay ahead of the first status or start call below, since those hand the
  // server a pool and the fallback would no longer be seen.
  auto early = json::parse(food_lan_health().body);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(early["establishmentName"], "Quintavelor Desktop");
  EXPECT_EQ(early["serverId"], "SRV-DESK-LOCAL");
  EXPECT_NE(log.find("[Quintavelor Food LAN] Erro interno HTTP 500: Banco de dados ainda não está conectado."),
            std::string::npos);

  set("FOOD_LAN_PORT", std::to_string(test_port(0)));
  set("FOOD_LAN_ENABLED", "0");
  json s = status();
  // The json type keeps its keys sorted, so this compares which fields are present and says
  // nothing about the order in which they were written.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"autoPrintOnSend", "configuredPort", "connectedClients", "enabled",
                                            "establishmentName", "host", "kdsEnabled", "lastError", "mdnsActive",
                                            "mdnsEnabled", "mdnsServiceType", "port", "protocolVersion", "running",
                                            "serverId", "serverVersion", "url", "wsUrl"}));
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["lastError"], nullptr);
  EXPECT_EQ(s["connectedClients"], 0);
  EXPECT_EQ(s["port"], test_port(0));
  EXPECT_EQ(s["serverVersion"], "1.0.37");
  EXPECT_EQ(s["protocolVersion"], "1.0");
  // The settings were deleted above, so this id was made by the status call. It has to be stored
  // at once, or the next reading would show the devices another server.
  const std::string id = s["serverId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("SRV-DESK-[0-9A-F]{12}"))) << id;
  EXPECT_EQ(setting("FOOD_LAN_SERVER_ID"), id);

  // None of these is one of the words that switch a flag off, not even the blank one, so the
  // server starts. From the second word on, the start meets a server that is already running.
  for (const char* on : {"não", "off", "  "}) {
    set("FOOD_LAN_ENABLED", on);
    auto started = start_food_lan_server(pool());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(status()["running"], true) << on;
  }
  // Four workers and one thread for the sockets make up the running server. The count is taken
  // again after a further start, where a second set of threads would show as eight.
  const int tasks = count_prefix(thread_names(), "food-lan-work-");
  EXPECT_EQ(tasks, 4);
  EXPECT_EQ(count_prefix(thread_names(), "food-lan-http-"), 1);
  // A second start with the same settings leaves the running server alone.
  ASSERT_TRUE(start_food_lan_server(pool()));
  EXPECT_EQ(count_prefix(thread_names(), "food-lan-work-"), 4);

  sql("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('NOME_EMPRESA', '   ') MATCHING (CHAVE)");
  set("FOOD_LAN_KDS_ENABLED", "0");
  (void)status();  // reads the settings into the server's state
  auto r = get(test_port(0), "/api/food/v1/health");
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("Access-Control-Allow-Origin: *"), std::string::npos) << r;
  json h = json::parse(body_of(r));
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["serverId"], id);
  EXPECT_EQ(h["serverType"], "DESKTOP_CORE");
  // `kds` follows the setting that was just written as 0; the other four capabilities are true.
  EXPECT_EQ(h["capabilities"], (json{{"webSocket", true}, {"idempotencyCheck", true}, {"delivery", true},
                                     {"counter", true}, {"kds", false}}));
  EXPECT_TRUE(h["serverTimestampMillis"].is_number_integer());
  set("FOOD_LAN_KDS_ENABLED", "1");

  // What a browser sends before a request to another origin. The answer must carry the permission
  // headers even though it comes from no route of its own.
  auto pre = talk(test_port(0), "OPTIONS /api/food/v1/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 200")) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: *"), std::string::npos);
  EXPECT_TRUE(get(test_port(0), "/api/food/v1/nada").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(talk(test_port(0), "DELETE /api/food/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 405"));

  // The server is started again at the end of each round, so every word is tried against a running
  // server and has to stop it. A refused connection shows that the port was released and not just
  // that the status says so.
  for (const char* off : {"FALSE", "Nao", "0"}) {
    set("FOOD_LAN_ENABLED", off);
    ASSERT_TRUE(start_food_lan_server(pool()));
    EXPECT_EQ(status()["running"], false) << off;
    EXPECT_EQ(get(test_port(0), "/api/food/v1/health"), "<refused>");
    set("FOOD_LAN_ENABLED", "1");
    ASSERT_TRUE(start_food_lan_server(pool()));
  }
  stop_food_lan_server();
  // The shorter prefix covers the workers and the socket thread together.
  EXPECT_TRUE(eventually([] { return count_prefix(thread_names(), "food-lan-") == 0; }));
}

TEST_F(FoodLanServer, PortTakenAndMalformedInput) {
  // Another program holds the port.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  // No address is set, so `a` stands for every interface and the server's bind collides whichever
  // address it asks for. The same variable is filled in again further down for the slow client.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(test_port(1));
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  set("FOOD_LAN_ENABLED", "1");
  set("FOOD_LAN_PORT", std::to_string(test_port(1)));
  stop_food_lan_server();
  auto r = start_food_lan_server(pool());
  ASSERT_FALSE(r);
  // The same text is expected in three places: the result of the start, `lastError` in the status,
  // and the refusal to give a pairing code.
  const std::string want = "Não foi possível iniciar o servidor Food LAN na porta " + std::to_string(test_port(1)) + ": ";
  EXPECT_TRUE(r.error().starts_with(want)) << r.error();
  json s = status();
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["lastError"].get<std::string>().starts_with(want));
  // The cause in Portuguese, and no pairing code for a server that is not there.
  EXPECT_NE(r.error().find("o endereço ou a porta já está em uso (EADDRINUSE)"), std::string::npos) << r.error();
  const std::string no_code = test::channel_fails(pool(), "food-lan-pair-code", json::object());
  EXPECT_TRUE(no_code.starts_with(want)) << no_code;
  ::close(other);

  const std::uint16_t port = test_port(2);
  serve_on(port);
  // A start that succeeds clears the error left by the failed one.
  EXPECT_EQ(status()["lastError"], nullptr);
  ASSERT_TRUE(healthy(port));
  // Counted after a request has been served, so that what the server opened for its first request
  // is already included and does not look like a leak at the end.
  const int fds = open_descriptors();
  const std::string big_header = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  std::string many = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  // Two requests in a single write. Only the second asks to close, so the server has to answer the
  // first, keep the connection and find the second in the bytes it has already read.
  const std::string pipelined = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\n\r\nGET /api/food/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case { const char* name; std::string raw; const char* starts; };
  // An empty `starts` accepts any outcome, even silence; for those rows the health check
  // afterwards is what counts. The 20-digit length does not fit in 64 bits and is a 400,
  // malformed, and not a 413. In the chunked case `f42400` is 16,000,000 in hexadecimal, the size
  // of the one chunk that follows.
  const Case cases[] = {
      {"truncated request line", "GET /api/fo", ""},
      {"bad Content-Length", "POST /api/food/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"huge Content-Length", "POST /api/food/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400"},
      {"100 KiB header", big_header, ""},
      {"10,000 headers", many, ""},
      {"NUL bytes", std::string("GET /api/food/v1/health\0 HTTP/1.1\r\n\r\n", 38), "HTTP/1.1 400"},
      {"pipelined", pipelined, "HTTP/1.1 200"},
      // A body past the limit sent whole, by its length or in chunks, and
      // larger than the sockets' buffers hold: the device sends it all and
      // reads the refusal, not a reset.
      {"16 MB by length",
       "POST /api/food/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n" +
           std::string(16'000'000, 'a'),
       "HTTP/1.1 413"},
      {"16 MB in chunks",
       "POST /api/food/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "f42400\r\n" + std::string(16'000'000, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    bool sent_all = false;
    // Some of these requests leave the connection open, so the shorter wait bounds how long each
    // such case lasts.
    auto out = talk(port, c.raw, std::chrono::milliseconds(1500), nullptr, &sent_all);
    EXPECT_TRUE(out.starts_with(c.starts)) << c.name << ": " << out.substr(0, 80);
    if (std::string_view(c.starts) == "HTTP/1.1 413") {
      EXPECT_EQ(body_of(out), "Failed to buffer the request body: length limit exceeded") << c.name;
      EXPECT_TRUE(sent_all) << c.name << ": the connection was reset under the body";
    }
    if (std::string_view(c.name) == "pipelined") {
      std::size_t count = 0;
      for (auto at = out.find("HTTP/1.1 200"); at != std::string::npos; at = out.find("HTTP/1.1 200", at + 1)) ++count;
      EXPECT_EQ(count, 2u);
    }
    EXPECT_TRUE(healthy(port)) << "after " << c.name;
  }
  // A slow client holds only its own connection.
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The 19 bytes end in the middle of the path, so the server cannot yet tell which route is meant
  // and has to keep waiting.
  ASSERT_EQ(::send(slow, "GET /api/food/v1/he", 19, MSG_NOSIGNAL), 19);
  EXPECT_TRUE(healthy(port));
  // Answered while the slow one was still held open, not after it was ended.
  EXPECT_FALSE(ended_by_server(slow));
  ::close(slow);
  // The health check's kept-alive connection may have been closed meanwhile
  // (idle connections do not live long), so no more than before, not exactly.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; })) << open_descriptors() << " > " << fds;
  // Still four workers after all the bad input: none was lost and none was added.
  EXPECT_EQ(count_prefix(thread_names(), "food-lan-work-"), 4);
}

// A connected socket from `source` that has sent nothing; -1 when refused.
int open_from(const char* source, std::uint16_t port) {
  // Unlike talk, this leaves the socket open and hands it to the caller, who has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(FoodLanServer, OneMachineCannotShutTheDevicesOut) {
  const std::uint16_t port = test_port(7);
  serve_on(port);
  // A machine holding 300 silent connections, opening again each one the server ends.
  std::vector<int> held;
  // They all come from one address. An entry may be -1 if the server refused it; the loop below
  // tries such entries again.
  for (int i = 0; i < 300; ++i) held.push_back(open_from("127.0.0.2", port));
  const auto health = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int answered = 0, asked = 0;
  // Seven seconds of rounds, each one refilling the crowd before the devices ask, so the devices
  // are measured while the pressure is on and not just after the first rush.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  while (std::chrono::steady_clock::now() < until) {
    for (int& fd : held)
      if (fd < 0 || ended_by_server(fd)) {
        // An entry of -1 was never open, so there is nothing to close before the next try.
        if (fd >= 0) ::close(fd);
        fd = open_from("127.0.0.2", port);
      }
    // Sixteen devices of the shop, each on its own connection.
    std::vector<std::thread> devices;
    // Counted by sixteen threads at once, hence atomic. The threads refer to variables of this
    // round, so they must all be joined before it ends; the joins also make the count final before
    // it is added up.
    std::atomic<int> ok{0};
    for (int d = 0; d < 16; ++d)
      devices.emplace_back([&] {
        if (talk(port, health, std::chrono::seconds(3)).starts_with("HTTP/1.1 200")) ++ok;
      });
    for (auto& t : devices) t.join();
    answered += ok;
    asked += 16;
  }
  // Not one request may go unanswered: the crowd must not cost the other address a single place.
  EXPECT_EQ(answered, asked);
  // A socket that never sends its head is ended by the server.
  const int silent = held.back();
  EXPECT_TRUE(eventually([&] { return ended_by_server(silent); }, std::chrono::seconds(15)));
  for (int fd : held)
    if (fd >= 0) ::close(fd);

  // Every place taken by kept-alive connections of eight addresses: a new device is
  // served, in the place of one of them.
  std::vector<int> kept;
  const std::string keep = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int a = 0; a < 8; ++a)
    for (int i = 0; i < 32; ++i) {
      int fd = open_from(("127.0.1." + std::to_string(a + 1)).c_str(), port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep.size()));
      kept.push_back(fd);
    }
  // Each answer is read before going on. That proves the connection was accepted and leaves it
  // idle, and it takes the waiting data away so that ended_by_server sees an end as an end.
  for (int fd : kept) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  // An address that none of the earlier connections used, so this device has no place of its own
  // to fall back on.
  EXPECT_TRUE(talk(port, health, std::chrono::seconds(3), "127.0.2.1").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(eventually([&] {
    return std::count_if(kept.begin(), kept.end(), [](int fd) { return ended_by_server(fd); }) >= 1;
  }));
  for (int fd : kept) ::close(fd);
}

TEST_F(FoodLanServer, ConfigSaveRestartsAndStopKeepsTheRequestInHand) {
  serve_on(test_port(3));
  struct Bad { json port; };
  // Saving refuses a bad port, where reading a stored one would fall back to 8091. The other field
  // of the same request would switch automatic printing off; that it stays on shows the port is
  // checked before anything is written.
  for (const json& p : {json(80), json("70000"), json(" 1023 ")}) {
    set("FOOD_LAN_AUTO_PRINT", "1");
    EXPECT_EQ(test::channel_fails(pool(), "food-lan-config-save", {{"port", p}, {"autoPrintOnSend", false}}),
              "Porta inválida. Utilize uma porta entre 1024 e 65535.")
        << p;
    EXPECT_EQ(setting("FOOD_LAN_AUTO_PRINT"), "1") << "nothing written";
    EXPECT_EQ(setting("FOOD_LAN_PORT"), std::to_string(test_port(3)));
  }
  // Kept port: null, a fraction, a text that is not a number.
  for (const json& p : {json(nullptr), json(8091.5), json("x"), json(-5)}) {
    json s = test::channel_ok(pool(), "food-lan-config-save", {{"port", p}});
    EXPECT_EQ(s["port"], test_port(3)) << p;
    EXPECT_EQ(s["running"], true);
    // A save that keeps the port binds it again.
    EXPECT_TRUE(healthy(test_port(3))) << p;
  }
  // The port is given as text with blanks and a plus sign and is still accepted. `enabled` is the
  // text `false`, not the boolean, and changes nothing, while the real boolean in `kdsEnabled` is
  // stored as 0.
  json s = test::channel_ok(pool(), "food-lan-config-save",
                            {{"port", " +" + std::to_string(test_port(4)) + " "}, {"enabled", "false"},
                             {"kdsEnabled", false}});
  EXPECT_EQ(s["port"], test_port(4));
  EXPECT_EQ(s["running"], true) << "a text is no boolean";
  EXPECT_EQ(s["kdsEnabled"], false);
  EXPECT_EQ(setting("FOOD_LAN_KDS_ENABLED"), "0");
  EXPECT_EQ(setting("FOOD_LAN_PORT"), std::to_string(test_port(4)));
  EXPECT_TRUE(healthy(test_port(4)));
  // The move to the new port has to release the old one.
  EXPECT_EQ(get(test_port(3), "/api/food/v1/health"), "<refused>");

  // A keep-alive connection with one request answered: the stop ends it.
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(test_port(4));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No `Connection: close` here: the connection must still be open when the save stops the server.
  const std::string one = "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(conn, one.data(), one.size(), MSG_NOSIGNAL), static_cast<ssize_t>(one.size()));
  char buf[4096];
  auto n = ::recv(conn, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, n).starts_with("HTTP/1.1 200"));
  s = test::channel_ok(pool(), "food-lan-config-save", {{"enabled", false}, {"kdsEnabled", true}});
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["lastError"], nullptr);
  (void)::send(conn, one.data(), one.size(), MSG_NOSIGNAL);
  pollfd p{conn, POLLIN, 0};
  // The send before this may fail or not, so its result is dropped. What matters is that the
  // socket becomes readable within two seconds and that recv gives 0, an orderly end; a reset
  // would give -1 and fail the test.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(conn, buf, sizeof buf, 0), 0) << "the next request on that connection is refused";
  ::close(conn);
  EXPECT_EQ(setting("FOOD_LAN_ENABLED"), "0");
}

TEST_F(FoodLanServer, PairedDevicesListRevokeAndDelete) {
  sql("DELETE FROM FOOD_TERMINAIS");
  sql("INSERT INTO FOOD_TERMINAIS (ID, NOME, PLATAFORMA, TOKEN_HASH, ATIVO, CRIADO_EM, ULTIMO_ACESSO) VALUES "
      "('abc', 'Tablet 1', 'android', 'h1', 1, '2026-01-01 10:00:00', '2026-01-02 10:00:00')");
  sql("INSERT INTO FOOD_TERMINAIS (ID, NOME, PLATAFORMA, TOKEN_HASH, ATIVO, CRIADO_EM, ULTIMO_ACESSO) VALUES "
      "('def', 'Tablet 2', 'ios', 'h2', 1, '2026-01-01 09:00:00', '2026-01-03 10:00:00')");
  // Puts sessions straight into the server's state, with no login and no running server. The map
  // is shared with the server's threads, so it is touched with `sessions_lock` held here and in
  // `sessions_of`.
  auto add_session = [](std::string key, std::string terminal) {
    FoodLanState& st = food_lan_state();
    std::lock_guard l(st.sessions_lock);
    st.sessions[key] = LanSession{.terminal_id = terminal, .expires_at_millis = now_millis() + kLanSessionTtlMillis};
  };
  auto sessions_of = [](const std::string& terminal) {
    FoodLanState& st = food_lan_state();
    std::lock_guard l(st.sessions_lock);
    return std::count_if(st.sessions.begin(), st.sessions.end(), [&](auto& kv) { return kv.second.terminal_id == terminal; });
  };
  add_session("s1", "abc");
  add_session("s2", "abc");
  add_session("s3", "def");

  // The id is trimmed before it is used, and the trimmed form is what comes back. Switching a
  // terminal off also drops both of its sessions at once and leaves the other terminal's alone.
  json r = test::channel_ok(pool(), "food-lan-terminal-revoke", {{"id", "  abc  "}, {"ativo", false}});
  EXPECT_EQ(r, (json{{"success", true}, {"id", "abc"}, {"ativo", 0}}));
  EXPECT_EQ(sessions_of("abc"), 0);
  EXPECT_EQ(sessions_of("def"), 1);
  json list = test::channel_ok(pool(), "food-lan-terminals-list", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ID"], "def");
  EXPECT_EQ(list[1]["ID"], "abc") << "revoked after the active";
  EXPECT_EQ(list[1]["ATIVO"], 0);
  // The timestamp inserted with a blank between date and time comes back with a `T`.
  EXPECT_EQ(list[0]["ULTIMO_ACESSO"], "2026-01-03T10:00:00");
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  // Seven columns were filled above and six fields come back. The count makes the test fail when a
  // column is added to what the list shows.
  EXPECT_EQ(keys.size(), 6u);

  add_session("s4", "abc");
  r = test::channel_ok(pool(), "food-lan-terminal-revoke", json{{"id", "abc"}, {"ativo", 1}});
  EXPECT_EQ(r["ativo"], 1);
  EXPECT_EQ(sessions_of("abc"), 1) << "re-activating ends nothing";
  // Both channels take the id either as a bare text or as the `id` of an object, and a blank one
  // is refused in both forms.
  for (const char* ch : {"food-lan-terminal-revoke", "food-lan-terminal-delete"}) {
    EXPECT_EQ(test::channel_fails(pool(), ch, json("   ")), "ID de terminal inválido.");
    EXPECT_EQ(test::channel_fails(pool(), ch, json{{"id", " "}}), "ID de terminal inválido.");
    // Longer than any terminal's id: it names no row, which is no error.
    const std::string long_id(65, 'a');
    EXPECT_EQ(test::channel_ok(pool(), ch, json{{"id", long_id}, {"ativo", false}})["id"], long_id) << ch;
  }
  r = test::channel_ok(pool(), "food-lan-terminal-delete", json("abc"));
  EXPECT_EQ(r, (json{{"success", true}, {"id", "abc"}}));
  EXPECT_EQ(sessions_of("abc"), 0);
  // A session whose terminal has no row: deleting still succeeds and still ends the session, so it
  // does not depend on a row being found.
  add_session("s5", "ghost");
  r = test::channel_ok(pool(), "food-lan-terminal-delete", json{{"id", "ghost"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(sessions_of("ghost"), 0);
  list = test::channel_ok(pool(), "food-lan-terminals-list", json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ID"], "def");
}


using lan_test::sh;

std::string post(std::uint16_t port, std::string_view path, const json& body, std::string_view extra = "",
                 const char* source = nullptr) {
  // The text is made first because its length goes into the head. `size()` counts bytes, as
  // Content-Length does, so accented letters count as they are sent.
  const std::string text = body.dump();
  return talk(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                        "application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
                        std::string(extra) + "\r\n" + text, std::chrono::seconds(3), source);
}

json one_row(const db::DbPool& pool, const std::string& sql) {
  // EXPECT is used since an ASSERT cannot return from a function that gives a value. On failure
  // the caller gets an empty object, in which the columns then read as null.
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql); });
  EXPECT_TRUE(r && !r->empty()) << sql;
  if (!r || r->empty()) return json::object();
  return row_to_json_object(std::move(r->front()));
}

// In `HTTP/1.1 200 OK` the three digits start at position 9. Shorter texts, such as an empty
// answer or `<refused>`, give 0, which equals no real status.
unsigned status_of(const std::string& r) { return r.size() > 12 ? static_cast<unsigned>(std::stoi(r.substr(9, 3))) : 0; }

// A body that is no JSON gives a discarded value here instead of an exception.
json error_of(const std::string& r) { return json::parse(body_of(r), nullptr, false); }

// Adds a running server and a clock that the test moves by hand, so that limits of minutes and
// hours are crossed in no time and to the exact millisecond.
class FoodLanDevices : public FoodLanServer {
 protected:
  void SetUp() override {
    // The base class comes first because the start needs the database. The limits are forgotten so
    // that wrong tries counted in an earlier test do not bar this one, and the clock is in place
    // before the server takes its first request.
    FoodLanServer::SetUp();
    forget_lan_device_limits();
    set_lan_clock([this] { return clock_now; });
    serve_on(port);
  }
  // The clock function holds a pointer to this fixture, so it has to be taken out before the
  // fixture is destroyed.
  void TearDown() override { set_lan_clock(nullptr); }
  json pair_code(const json& payload = json::object()) { return test::channel_ok(pool(), "food-lan-pair-code", payload); }
  std::string pair(const std::string& code, const std::string& device, json extra = json::object(),
                   const char* source = nullptr) {
    // Fields in `extra` replace the ones given here, for example a blank `deviceName`. In the
    // table of refusals an empty `{}` makes a null value and not an object, and a null is not
    // merged.
    json b = {{"pairingCode", code}, {"deviceId", device}, {"deviceName", "Tablet"}};
    if (extra.is_object()) b.update(extra);
    return post(port, "/api/food/v1/pair", b, "", source);
  }
  std::string login(const std::string& token, const std::string& user, const std::string& pw, std::string extra = "") {
    return post(port, "/api/food/v1/auth/login", {{"username", user}, {"password", pw}},
                "Authorization: Bearer " + token + "\r\n" + extra);
  }
  // Milliseconds. It changes when a test adds to it, and the tests do so between requests, not
  // while one is being answered.
  std::int64_t clock_now = 1'800'000'000'000;
  const std::uint16_t port = test_port(5);
};

TEST_F(FoodLanDevices, PairingCodesTerminalsAndTheirLimits) {
  sql("DELETE FROM FOOD_TERMINAIS");
  set("FOOD_LAN_ENABLED", "0");
  // The server started by SetUp is still running at this point, so the refusal comes from the
  // stored setting.
  const std::string off = test::channel_fails(pool(), "food-lan-pair-code", json::object());
  EXPECT_EQ(off, "O servidor LAN do App Garçom está desativado. Ative-o antes de gerar o código de pareamento.");
  set("FOOD_LAN_ENABLED", "1");
  // The notifier keeps a reference to this local list, which is why it is removed at the end of
  // the test.
  std::vector<std::string> notified;
  install_food_lan_desktop_notifier([&](std::string_view r) { notified.emplace_back(r); });

  json c = pair_code({{"host", " 10.0.0.5 "}});
  // The code is a text and not a number, so leading zeros count.
  const std::string code = c["code"];
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  EXPECT_EQ(c["host"], "10.0.0.5");
  EXPECT_EQ(c["port"], port);
  EXPECT_EQ(c["ttlSeconds"], 300);
  // The expiry follows the test's clock: 300 seconds are 300,000 ms on top of `clock_now`.
  EXPECT_EQ(c["expiresAtMillis"], clock_now + 300'000);
  const std::string qr = c["qrPayload"];
  EXPECT_TRUE(qr.starts_with("QVLR-FOOD-PAIR:{\"code\":\"" + code + "\",\"host\":\"10.0.0.5\",\"port\":" +
                             std::to_string(port)));
  ASSERT_TRUE(c["qrSvg"].is_string());
  {
    const std::string svg = ::testing::TempDir() + "/pair.svg";
    std::ofstream(svg) << c["qrSvg"].get<std::string>();
    // Draws the code as a picture and reads it back as a phone would, so it is the image that is
    // tested and not just the payload. It needs rsvg-convert and zbarimg on the machine. zbarimg
    // ends its output with a line break.
    const std::string read = sh("rsvg-convert -b white -o " + svg + ".png " + svg + " && zbarimg -q --raw " + svg + ".png");
    EXPECT_EQ(read, qr + "\n");
  }

  struct Refusal { std::string code, device; json extra; const char* message; };
  // A code such as 123456 becomes `123-456`, the way a person might type it.
  const std::string typed = code.substr(0, 3) + "-" + code.substr(3) ;
  // None of these refusals may use up the code, as the same one has to pair a device right after
  // them. The row with a seventh digit shows that a code which is too long is not cut down to a
  // matching one.
  const Refusal refused[] = {
      {code, "tab-1", {{"clientProtocolVersion", "2.0"}}, "Protocolo do cliente (2.0) incompatível com servidor v1.0."},
      {code, "tab-1", {{"clientProtocolVersion", "abc"}}, "Protocolo do cliente (abc) incompatível com servidor v1.0."},
      {" ", "tab-1", {}, "Informe o código de pareamento e o identificador do dispositivo."},
      {code, "  ", {}, "Informe o código de pareamento e o identificador do dispositivo."},
      {code + "7", "tab-1", {}, "Código de pareamento inválido ou expirado. Gere um novo código no Quintavelor Desktop."},
  };
  for (const auto& r : refused) {
    auto out = pair(r.code, r.device, r.extra);
    EXPECT_EQ(status_of(out), 400u) << out;
    EXPECT_EQ(error_of(out)["message"], r.message) << r.code;
    EXPECT_EQ(error_of(out)["code"], "VALIDATION_ERROR");
  }
  // Typed with a dash and blanks, by a client of v1.5, with no name or platform.
  auto first = pair(" " + typed + " ", "tab-1-abcdefghijkl", {{"deviceName", " "}, {"clientProtocolVersion", "v1.5"}});
  ASSERT_EQ(status_of(first), 200u) << first;
  json p1 = json::parse(body_of(first));
  const std::string token1 = p1["terminalToken"];
  EXPECT_TRUE(std::regex_match(token1, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(p1["paired"], true);
  EXPECT_EQ(p1["message"], "Terminal pareado com sucesso.");
  auto row = one_row(pool(), "SELECT NOME, PLATAFORMA, TOKEN_HASH, ATIVO FROM FOOD_TERMINAIS WHERE ID = 'tab-1-abcdefghijkl'");
  // A blank name is replaced by `Terminal ` and the first twelve characters of the device id;
  // `tab-1-abcdef` is exactly twelve.
  EXPECT_EQ(row["NOME"], "Terminal tab-1-abcdef");
  EXPECT_EQ(row["PLATAFORMA"], "Mobile");
  // The database holds the SHA-256 of the token and not the token. `printf %s` adds no line break,
  // which would change the hash, and sha256sum writes two blanks and a dash after it.
  EXPECT_EQ(row["TOKEN_HASH"].get<std::string>() + "  -\n", sh("printf %s " + token1 + " | sha256sum"));
  EXPECT_EQ(notified, std::vector<std::string>{"terminal_paired"});

  // Another device cannot use the claimed code; the same device pairs again and revoked rows come back.
  auto other = pair(code, "tab-2");
  EXPECT_EQ(error_of(other)["message"],
            "Este código de pareamento já foi utilizado por outro dispositivo. Gere um novo código no Quintavelor Desktop.");
  sql("UPDATE FOOD_TERMINAIS SET ATIVO = 0");
  // Pairing again brings back a revoked row, gives it a new token in place of the former one and
  // cuts the 200-character name to 120.
  auto again = pair(code, "tab-1-abcdefghijkl", {{"deviceName", std::string(200, 'n')}});
  ASSERT_EQ(status_of(again), 200u);
  const std::string token2 = json::parse(body_of(again))["terminalToken"];
  EXPECT_NE(token2, token1);
  row = one_row(pool(), "SELECT NOME, TOKEN_HASH, ATIVO FROM FOOD_TERMINAIS WHERE ID = 'tab-1-abcdefghijkl'");
  EXPECT_EQ(row["NOME"].get<std::string>().size(), 120u);
  EXPECT_EQ(row["ATIVO"], 1);
  EXPECT_EQ(row["TOKEN_HASH"], sha256_hex(token2));

  // Exactly at its expiry the code is gone.
  json c2 = pair_code();
  // A code is good before its expiry and not at it: 300,000 ms later it is refused with the same
  // text as a wrong one.
  clock_now += 300'000;
  EXPECT_EQ(error_of(pair(c2["code"], "tab-3"))["message"],
            "Código de pareamento inválido ou expirado. Gere um novo código no Quintavelor Desktop.");

  // Five bad requests from the device's own address leave the live code usable.
  json c3 = pair_code();
  // A guess that is sure to be wrong: `000000`, unless that happens to be the live code.
  const std::string wrong = c3["code"] == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(pair(wrong, "tab-4")), 400u);
  EXPECT_EQ(status_of(pair(c3["code"], "tab-4")), 200u);
  // Ten misses from one address bar that address for 60 s, and only it: the code stays live
  // for the others, and fifty misses from many addresses do not end it either.
  json c4 = pair_code();
  const std::string wrong4 = c4["code"] == "000000" ? "000001" : "000000";
  for (int i = 0; i < 10; ++i) (void)pair(wrong4, "tab-5", json::object(), "127.0.0.2");
  // The code is the right one this time, but the address is barred. It hears the same text as for
  // a wrong code, so the answer does not tell it that the guess was good.
  EXPECT_EQ(error_of(pair(c4["code"], "tab-5", json::object(), "127.0.0.2"))["message"],
            "Código de pareamento inválido ou expirado. Gere um novo código no Quintavelor Desktop.");
  for (int source = 3; source < 13; ++source)
    for (int i = 0; i < 5; ++i)
      (void)pair(wrong4, "tab-5", json::object(), ("127.0.0." + std::to_string(source)).c_str());
  const auto p4 = pair(c4["code"], "tab-5", json::object(), "127.0.0.20");
  EXPECT_EQ(status_of(p4), 200u) << p4;
  clock_now += 60'000;
  // The former code now belongs to `tab-5`, so a new one is needed to show that the barred address
  // may pair again after its 60 seconds.
  json c5 = pair_code();
  EXPECT_EQ(status_of(pair(c5["code"], "tab-6", json::object(), "127.0.0.2")), 200u);
  install_food_lan_desktop_notifier(nullptr);
}

TEST_F(FoodLanDevices, LoginSessionsAndPermissions) {
  sql("DELETE FROM FOOD_TERMINAIS");
  const json admin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};
  (void)app::dispatch_channel(pool(), "create-user",
                              {{"nome", "Ana Lan"}, {"senha", "x1"}, {"privilegio", "Vendedor"},
                               {"permissoes", {{"food", {{"mesas_comandas", false}, {"delivery", true}}}}}, {"user", admin}});
  // The capture runs through the whole test, so that at the end all that was logged can be
  // searched for the tokens.
  testing::internal::CaptureStderr();
  json c = pair_code();
  auto paired = pair(c["code"], "tab-9", {{"deviceName", "Balcão"}});
  ASSERT_EQ(status_of(paired), 200u) << paired;
  const std::string token = json::parse(body_of(paired))["terminalToken"];

  auto no_bearer = post(port, "/api/food/v1/auth/login", {{"username", "ana lan"}, {"password", "x1"}});
  EXPECT_EQ(error_of(no_bearer)["message"], "Token do terminal ausente. Pareie o dispositivo primeiro.");
  EXPECT_EQ(status_of(no_bearer), 401u);
  EXPECT_EQ(error_of(login("f00", "ana lan", "x1"))["message"], "Terminal não pareado ou token inválido.");
  EXPECT_EQ(error_of(login(token, " ", "x1"))["message"], "Informe usuário e senha.");
  auto proto = login(token, "ana lan", "x1", "x-quintavelor-protocol: 2.0\r\n");
  EXPECT_EQ(status_of(proto), 400u);
  EXPECT_EQ(error_of(proto)["erro"], "Versão de protocolo incompatível (2.0). Servidor suporta v1.0.");
  // The body is checked for its fields, and a missing one gives 422 and not 401, although the
  // terminal token is good.
  auto missing = post(port, "/api/food/v1/auth/login", {{"username", "a"}}, "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(status_of(missing), 422u);
  EXPECT_NE(missing.find("missing field `password`"), std::string::npos);

  // The name is matched without regard to case or outer blanks, and the answer gives it as it was
  // stored, `Ana Lan`.
  auto ok = login(token, "  ana LAN ", "x1", "x-terminal-name: Caixa 2\r\n");
  ASSERT_EQ(status_of(ok), 200u) << ok;
  json l = json::parse(body_of(ok));
  std::vector<std::string> keys;
  // The ordered type keeps the fields as they stand in the answer, where the plain json type would
  // sort them. It is their order that is compared here.
  const auto ordered = nlohmann::ordered_json::parse(body_of(ok));
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "username", "displayName", "role", "permissions", "sessionToken",
                                            "expiresAtMillis"}));
  EXPECT_EQ(l["username"], "Ana Lan");
  EXPECT_EQ(l["role"], "ATENDENTE");
  // The user was created without the tables permission but with delivery, hence the role ATENDENTE
  // and no `VIEW_TABLES`. Arrays are compared in order, so the codes have to come sorted.
  EXPECT_EQ(l["permissions"], (json{"CANCEL_UNSENT_ITEM", "COUNTER_SERVICE", "DELIVERY_SERVICE", "LAUNCH_ORDER",
                                    "SPLIT_BILL_PREVIEW", "VIEW_COMMANDS", "VIEW_MENU", "VIEW_PRODUCTION"}));
  EXPECT_EQ(l["expiresAtMillis"], clock_now + 43'200'000);
  const std::string session = l["sessionToken"];
  // The gate is called directly from here on. It uses the same sessions and the same clock as the
  // requests over the network.
  const LanHeaders gate = {{"authorization", "Bearer " + session}};
  auto s = require_lan_session(gate);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->terminal_name, "Caixa 2");
  EXPECT_EQ(s->terminal_id, "tab-9");
  auto denied = require_lan_permission(*s, "MERGE_COMMANDS");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 403);
  EXPECT_EQ(denied.error().message, "Usuário Ana Lan sem permissão (MERGE_COMMANDS) para executar esta operação.");
  EXPECT_TRUE(require_lan_permission(*s, "VIEW_MENU"));
  // The session token is its terminal's: named with another terminal's id it is refused.
  const std::string bearer = "Authorization: Bearer " + session + "\r\n";
  // The terminal id header may be left out; when it is sent it has to name the session's own
  // terminal.
  EXPECT_EQ(status_of(get(port, "/api/food/v1/menu", bearer + "x-terminal-id: tab-9\r\n")), 200u);
  EXPECT_EQ(status_of(get(port, "/api/food/v1/menu", bearer)), 200u);
  auto borrowed = get(port, "/api/food/v1/menu", bearer + "x-terminal-id: tab-7\r\n");
  EXPECT_EQ(status_of(borrowed), 401u) << borrowed;
  EXPECT_EQ(error_of(borrowed)["message"], "Sessão não pertence a este terminal. Faça login novamente.");
  EXPECT_EQ(require_lan_session({}).error().message, "Cabeçalho Authorization Bearer ausente.");
  EXPECT_EQ(require_lan_session({{"authorization", "Bearer nada"}}).error().message,
            "Sessão expirada ou inválida. Faça login novamente.");
  // Revoked by another program on the database: refused once the row is
  // looked at again (within two seconds), the session kept.
  sql("UPDATE FOOD_TERMINAIS SET ATIVO = 0 WHERE ID = 'tab-9'");
  EXPECT_TRUE(require_lan_session(gate)) << "a read asks the database nothing in between";
  // The state of the terminal is remembered for 2,000 ms, and exactly then it is read again. A
  // refusal is not remembered, so re-activating the row counts at once, without moving the clock.
  clock_now += 2'000;
  auto revoked = require_lan_session(gate);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "Terminal revogado pelo operador no Quintavelor Desktop.");
  sql("UPDATE FOOD_TERMINAIS SET ATIVO = 1 WHERE ID = 'tab-9'");
  EXPECT_TRUE(require_lan_session(gate)) << "a refusal is not kept";
  // The session lasts 43,200,000 ms, twelve hours, of which 2,000 have passed. Adding 43,197,999
  // leads to the last millisecond in which it is good; one more is the expiry itself, and it is
  // refused.
  clock_now += 43'200'000 - 2'001;
  EXPECT_TRUE(require_lan_session(gate));
  clock_now += 1;
  EXPECT_EQ(require_lan_session(gate).error().message, "Sessão expirada. Faça login novamente.");
  // A name, or a terminal id, wider than its column finds nobody; it is no server error.
  EXPECT_EQ(error_of(login(token, std::string(300, 'a'), "x1"))["message"], "Usuário ou senha inválidos.");
  auto wide_terminal = login(token, "Ana Lan", "x1", "x-terminal-id: " + std::string(300, 't') + "\r\n");
  EXPECT_EQ(status_of(wide_terminal), 401u);
  EXPECT_EQ(error_of(wide_terminal)["message"], "Terminal não pareado ou token inválido.");
  // A device back minutes after its session ended hears that it expired.
  const json again = json::parse(body_of(login(token, "Ana Lan", "x1")));
  const LanHeaders later_gate = {{"authorization", "Bearer " + again["sessionToken"].get<std::string>()}};
  ASSERT_TRUE(require_lan_session(later_gate));
  clock_now += 43'200'000 + 120'000;
  // The message tells an expired session from an unknown one, so the expired entry must still be
  // in the map two minutes after its end. A login in between could sweep it away.
  EXPECT_EQ(require_lan_session(later_gate).error().message, "Sessão expirada. Faça login novamente.");

  // Five wrong passwords: the right one is refused for 60 s, users.login not asked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_of(login(token, "Ana Lan", "errada"))["message"], "Usuário ou senha inválidos.");
  EXPECT_EQ(status_of(login(token, "Ana Lan", "x1")), 401u);
  clock_now += 60'000;
  ASSERT_EQ(status_of(login(token, "Ana Lan", "x1")), 200u);

  // At most 16 sessions of one terminal; the sweep at login drops the expired.
  for (int i = 0; i < 20; ++i) {
    clock_now += 1;
    ASSERT_EQ(status_of(login(token, "Ana Lan", "x1")), 200u);
  }
  {
    FoodLanState& st = food_lan_state();
    std::lock_guard lk(st.sessions_lock);
    EXPECT_EQ(std::count_if(st.sessions.begin(), st.sessions.end(), [](auto& kv) { return kv.second.terminal_id == "tab-9"; }), 16);
  }
  // A device paired again: its former token is refused.
  json c2 = pair_code();
  ASSERT_EQ(status_of(pair(c2["code"], "tab-9")), 200u);
  EXPECT_EQ(error_of(login(token, "Ana Lan", "x1"))["message"], "Terminal não pareado ou token inválido.");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find(session), std::string::npos);
  auto hashes = one_row(pool(), "SELECT LIST(TOKEN_HASH) AS H FROM FOOD_TERMINAIS");
  // LIST joins all the hashes into one text, so this one search covers every terminal's row.
  EXPECT_EQ(hashes.dump().find(token), std::string::npos);
}

TEST(FoodLanRoles, PrivilegeAndPermissionTree) {
  struct Case { json user; const char* role; std::vector<std::string> has, lacks; };
  const json off = false;
  // The kind of value matters. The number 1 counts as granted for `cancelar_desconto` and 0 as
  // refused for `mesas_comandas`, but the text `true` grants nothing, and `permConfig` has to be
  // the boolean itself, not 1. A user with no privilege and no tree is a GARCOM with the tables
  // and delivery.
  const Case cases[] = {
      {{{"privilegio", " Gerente "}}, "SUPERVISOR", {"MANAGE_SERVER_SETTINGS", "VIEW_TABLES"}, {}},
      {json::object(), "GARCOM", {"VIEW_TABLES", "DELIVERY_SERVICE"}, {"CANCEL_SENT_ITEM", "UPDATE_KITCHEN_STATUS"}},
      {{{"permissoes", {{"pdv", {{"cancelar_desconto", 1}}}}}}, "SUPERVISOR", {"MERGE_COMMANDS", "UPDATE_KITCHEN_STATUS"}, {"MANAGE_SERVER_SETTINGS"}},
      {{{"permissoes", {{"food", {{"fechar_cancelar", "true"}}}}}}, "GARCOM", {}, {"CANCEL_SENT_ITEM"}},
      {{{"permConfig", true}}, "GARCOM", {"MANAGE_SERVER_SETTINGS", "UPDATE_KITCHEN_STATUS"}, {"MERGE_COMMANDS"}},
      {{{"permConfig", 1}}, "GARCOM", {}, {"MANAGE_SERVER_SETTINGS"}},
      {{{"permissoes", {{"food", {{"mesas_comandas", 0}, {"delivery", true}}}}}}, "ATENDENTE", {"COUNTER_SERVICE"}, {"VIEW_TABLES"}},
      {{{"permissoes", {{"food", {{"mesas_comandas", false}, {"delivery", false}}}}}}, "GARCOM", {"VIEW_MENU"}, {"VIEW_TABLES", "COUNTER_SERVICE"}},
  };
  for (const auto& c : cases) {
    auto [role, codes] = lan_role_and_permissions(c.user);
    EXPECT_EQ(role, c.role) << c.user;
    for (const auto& h : c.has) EXPECT_NE(std::find(codes.begin(), codes.end(), h), codes.end()) << c.user << h;
    for (const auto& h : c.lacks) EXPECT_EQ(std::find(codes.begin(), codes.end(), h), codes.end()) << c.user << h;
    // Lists built from the permission tree are sorted. The list that goes with a privilege keeps
    // an order of its own, with `VIEW_TABLES` first, and is left out of this check.
    if (std::string(c.role) != "SUPERVISOR" || !c.user.contains("privilegio"))
      EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << c.user;
  }
  EXPECT_EQ(lan_role_and_permissions({{"privilegio", "admin"}}).second.size(), 16u);
  EXPECT_EQ(lan_role_and_permissions({{"privilegio", "admin"}}).second.front(), "VIEW_TABLES");
  // `Bearer` and `bearer` are accepted but not `BEARER`. Blanks around the token are dropped, and
  // an empty token or one with non-ASCII bytes counts as none.
  const std::pair<const char*, std::optional<std::string>> bearers[] = {
      {"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"BEARER abc", std::nullopt}, {"Bearer ", std::nullopt},
      {"Basic abc", std::nullopt}, {"Bearer \xC3\xA9", std::nullopt}};
  for (auto [v, want] : bearers) EXPECT_EQ(bearer_token({{"authorization", v}}), want) << v;
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}


TEST(FoodLanMdns, NamesOfTheAnnouncement) {
  // Accented letters and the long dash are dropped and not replaced by plain ones, so the two
  // blanks that stood around the dash stay side by side.
  EXPECT_EQ(lan_mdns_instance_name("Pizzaria São João – Centro", 8091, "SRV-DESK-1"), "Pizzaria So Joo  Centro (8091)");
  // Nothing usable is left of this name, so the server id takes its place, without the port.
  EXPECT_EQ(lan_mdns_instance_name("ãéí!@#", 8091, "SRV-DESK-ABC"), "Quintavelor-SRV-DESK-ABC");
  const std::string fifty(50, 'a');
  // The name is cut to 36 characters before the port is added, so the port is not lost from a long
  // name.
  EXPECT_EQ(lan_mdns_instance_name(fifty, 9000, "x"), std::string(36, 'a') + " (9000)");
  EXPECT_EQ(lan_mdns_host_name("SRV-DESK-0123456789AB"), "quintavelor-srv-desk-0123456789ab.local.");
  EXPECT_EQ(lan_mdns_host_name("#$%"), "quintavelor-desktop.local.");
  // The text record keeps the accents that the instance name loses, so a device can show the real
  // name.
  auto txt = lan_mdns_txt(fifty + "é", "SRV-DESK-1", 8091);
  ASSERT_EQ(txt.size(), 5u);
  std::map<std::string, std::string> m(txt.begin(), txt.end());
  EXPECT_EQ(m["establishmentName"], fifty + "é");
  EXPECT_EQ(m["serverType"], "DESKTOP_CORE");
  EXPECT_EQ(m["protocolVersion"], "1.0");
  EXPECT_EQ(m["port"], "8091");
  // The establishment's name stands at index 3, and its 70 characters are cut to 64. The order of
  // the entries matters to this line, unlike the map above.
  EXPECT_EQ(lan_mdns_txt(std::string(70, 'b'), "x", 1)[3].second.size(), 64u);
}

TEST_F(FoodLanServer, WithoutAnMdnsDaemonTheServerRunsUnannounced) {
  if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") || ::access("/run/dbus/system_bus_socket", F_OK) == 0)
    GTEST_SKIP() << "a system bus is here";
  stop_food_lan_server();
  set("FOOD_LAN_MDNS_ENABLED", "1");
  // The warning is written during the start, so the capture has to surround it. `serve_on` also
  // checks that the start itself succeeds without the announcement.
  testing::internal::CaptureStderr();
  serve_on(test_port(6));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Quintavelor Food LAN] mDNS indisponível: "), std::string::npos) << log;
  json s = status();
  EXPECT_EQ(s["running"], true);
  // `mdnsActive` tells what is really going on, `mdnsEnabled` what the setting asks for; here the
  // two differ.
  EXPECT_EQ(s["mdnsActive"], false);
  EXPECT_EQ(s["mdnsEnabled"], true);
  EXPECT_TRUE(healthy(test_port(6)));
  stop_food_lan_server();
}


// Resolves what it finds, writes lines made for parsing and ends once the known services are
// listed, so it does not keep waiting for new ones. Its errors are joined to the output and so
// show up in a failed test.
std::string browse() { return sh("avahi-browse -rpt _quintavelor-food._tcp 2>&1"); }

// Run by mdns_namespace.sh beside a daemon of its own; skipped elsewhere.
TEST(FoodLanMdnsNamespace, AnnouncedWithItsRecordsAndWithdrawn) {
  if (!std::getenv("QV_MDNS_NAMESPACE")) GTEST_SKIP() << "needs the namespace of mdns_namespace.sh";
  auto a = announce_food_lan_service("Pizzaria São João – Centro", "SRV-DESK-0123456789AB", 8091, "127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->full_name, "Pizzaria So Joo  Centro (8091)._quintavelor-food._tcp.local.");
  std::string seen;
  // A line that starts with `=` is a resolved service; it may be the first line or a later one,
  // hence the two conditions. Up to twenty tries with 250 ms between them give the daemon at least
  // five seconds.
  for (int i = 0; i < 20 && seen.find("\n=;") == std::string::npos && !seen.starts_with("=;"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    seen = browse();
  }
  // avahi-browse -p writes a space as \\032 and brackets as \\040 and \\041.
  EXPECT_NE(seen.find("=;lo;IPv4;Pizzaria\\032So\\032Joo\\032\\032Centro\\032\\0408091\\041;_quintavelor-food._tcp;local;"
                      "quintavelor-srv-desk-0123456789ab.local;127.0.0.1;8091;"),
            std::string::npos)
      << seen;
  for (const char* t : {"\"serverId=SRV-DESK-0123456789AB\"", "\"serverType=DESKTOP_CORE\"", "\"protocolVersion=1.0\"",
                        "\"port=8091\"", "\"establishmentName="})
    EXPECT_NE(seen.find(t), std::string::npos) << t << " in " << seen;
  withdraw_food_lan_service(a);
  // The withdrawal has to reach the daemon before the browsing, or the old entry could still be
  // listed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(browse().find("Pizzaria"), std::string::npos);

  auto symbols = announce_food_lan_service("ãõ!!", "SRV-DESK-X", 9100, "127.0.0.1");
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->full_name, "Quintavelor-SRV-DESK-X._quintavelor-food._tcp.local.");
  withdraw_food_lan_service(symbols);
}

}  // namespace
}  // namespace qv::food

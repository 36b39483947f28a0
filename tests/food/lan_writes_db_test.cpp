// The food LAN server's write routes over real sockets on one private
// database: launching orders and their receipts, sending to production, the
// split preview, transfer and merge, item cancellation and status, the data
// access beneath them, and several devices at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "app/router.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/lan_data.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_events.hpp"
#include "food/lan_frame.hpp"
#include "food/lan_launch.hpp"
#include "food/lan_receipts.hpp"
#include "food/lan_records.hpp"
#include "food/lan_server.hpp"
#include "food_db_fixture.hpp"
#include "food_lan_test_support.hpp"
#include "food/lan_write_routes.hpp"
#include "support/channel_calls.hpp"
#include "support/private_cups.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

// Registered from a static initialiser, so the environment is in place before the test run starts.
// GoogleTest takes ownership of the object and deletes it itself; this pointer must not be
// deleted. The fixtures below go through it for one shared database, so rows of earlier tests are
// still there when a later one runs.
test_db::LanDatabase* const shared =
    static_cast<test_db::LanDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::LanDatabase(12)));

using lan_test::bindable;

// A port below the ephemeral range, apart from the other test programs' by the pid.
std::uint16_t server_port() {
  // The lambda runs once per process, and later calls return the same number. That matters because
  // the port is written into the server's settings at its start and used again by each client
  // connection; a second probe would find the port taken by our own server and pick another.
  static const std::uint16_t port = [] {
    constexpr int kFirst = 20000, kSlots = 1200;
    for (int k = 0; k < kSlots; ++k) {
      // Slots lie 7 ports apart and start at the pid's own slot. With pid 2500 the first try is
      // 20000 + 100 * 7 = 20700, then 20707, wrapping after slot 1199. The highest candidate is
      // 28393, still under Linux's default ephemeral range, so an outgoing connection is not
      // handed the same number.
      const int p = kFirst + ((getpid() + k) % kSlots) * 7;
      if (bindable(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    }
    return static_cast<std::uint16_t>(kFirst + getpid() % kSlots);
  }();
  return port;
}

// The answer to one request. A status of 0 means that no status line came back, because the
// connection failed or too little was read, so it never equals an expected HTTP status.
struct Reply {
  unsigned status = 0;
  std::string body;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value instead of
  // throwing, and is_object() is false on it.
  json j() const { return json::parse(body, nullptr, false); }
  // Falls back to the raw body when there is no JSON message, so refusals in plain text and in
  // JSON can be compared the same way, and a surprising answer shows up whole in the failure
  // output.
  std::string message() const {
    json e = j();
    return e.is_object() && e.contains("message") ? e["message"].get<std::string>() : body;
  }
};

// One request on a connection of its own; the answer read to the server's close.
Reply call(std::string_view method, std::string_view path, const std::optional<std::string>& body,
           std::string_view headers) {
  // Plain sockets rather than an HTTP client: the request goes out just as written here, including
  // bodies with duplicate members or wrong types that a client library might not let through.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives the default Reply with status 0; the caller's status check then
  // fails, with nothing thrown from a device thread.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  // Connection: close makes the server end the connection after its answer, and that end is what
  // stops the read loop below. Without it each call would sit until the 30 second limit. The
  // headers argument must bring its own line ends, as auth() does.
  std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                    std::string(headers);
  // No body and an empty body differ: without one, neither Content-Type nor Content-Length is
  // sent, while an empty string still announces a length of 0.
  if (body) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  raw += "\r\n" + body.value_or("");
  for (std::size_t sent = 0; sent < raw.size();) {
    // send may take only part of the data, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the whole test program.
    auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    // A failed send does not give up the call: the server may have answered and closed before
    // reading the whole request, and that answer is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[8192];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Both a timeout and an interrupted poll end up here and try again. The 50 ms slices keep the
    // overall deadline checked even when the server sends nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply r;
  // In "HTTP/1.1 200 OK" the three status digits stand at offsets 9 to 11, so more than 12
  // characters must have arrived before they are cut out.
  if (out.size() > 12) r.status = static_cast<unsigned>(std::stoi(out.substr(9, 3)));
  // The body is what follows the first blank line, taken as it came with no transfer decoding. The
  // exact body comparisons further down depend on that.
  if (auto at = out.find("\r\n\r\n"); at != std::string::npos) r.body = out.substr(at + 4);
  return r;
}

// The full set held by the default session and by the simulated devices. Tests of a refusal build
// a session with a shorter list instead, so a route that asks for a new permission needs it added
// here or its success cases turn into 403.
const std::vector<std::string> kEveryPermission = {
    "VIEW_TABLES",     "OPEN_TABLE",        "VIEW_MENU",        "LAUNCH_ORDER",         "CANCEL_UNSENT_ITEM",
    "CANCEL_SENT_ITEM", "VIEW_COMMANDS",    "TRANSFER_TABLE_OR_COMMAND", "MERGE_COMMANDS", "SPLIT_BILL_PREVIEW",
    "COUNTER_SERVICE", "DELIVERY_SERVICE",  "VIEW_PRODUCTION",  "UPDATE_KITCHEN_STATUS"};

// Base fixture for the route tests. The server, its port and the database live for the whole
// process, while the session, the event subscription and the desktop notifier are renewed for each
// test. Because rows pile up, tests create their own tables and comandas and compare versions and
// counts as differences, not as absolute values.
class LanWrites : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the bodies can take the pool
  // and the running server for granted. TearDown still runs.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    // The settings go in before the start so that the server listens on the port call() connects
    // to. The flag is set only once the start succeeded, so after a failed start the next test
    // tries again instead of running against no server.
    if (!started) {
      ASSERT_TRUE(write_setting(pool(), "FOOD_LAN_ENABLED", "1"));
      ASSERT_TRUE(write_setting(pool(), "FOOD_LAN_PORT", std::to_string(server_port())));
      ASSERT_TRUE(write_setting(pool(), "FOOD_LAN_AUTO_PRINT", "0"));
      auto r = start_food_lan_server(pool());
      ASSERT_TRUE(r) << r.error();
      started = true;
    }
    // The server's settings outlive a test, so a test that turned automatic printing on would
    // otherwise leak it into the next one.
    auto_print(false);
    ana = session("tab-ana", "Ana", kEveryPermission);
    // A subscriber of the channel stands in for the devices' sockets.
    receiver = food_lan_state().events.subscribe();
    // The callback holds a pointer to this fixture object and is called while the server handles
    // requests on its own threads, hence the lock around the list.
    install_food_lan_desktop_notifier([this](std::string_view reason) {
      std::lock_guard l(reasons_lock);
      reasons.emplace_back(reason);
    });
  }
  // The notifier has to go before the fixture object does, since its lambda captured this; a late
  // call would otherwise write into a destroyed object.
  void TearDown() override {
    install_food_lan_desktop_notifier(nullptr);
    food_lan_state().events.unsubscribe();
  }
  static inline bool started = false;
  LanEventChannel::Receiver receiver;
  std::mutex reasons_lock;
  // Guarded by reasons_lock, as the server's side appends while the test thread takes the list in
  // told().
  std::vector<std::string> reasons;
  // The events sent since the last call, as JSON.
  std::vector<json> events() {
    // Drains the channel without waiting and stops at the first empty receive. Calling it and
    // dropping the result therefore clears the events of the setup steps, so that the next call
    // returns just those of the request under test. Events sent after a route has answered may not
    // be there yet; LanDispatch::events_within waits for those.
    std::vector<json> out;
    while (auto m = food_lan_state().events.receive(receiver)) out.push_back(json::parse(m->text));
    return out;
  }
  // Reduces events to their types, so that one comparison checks both which events were sent and
  // their order.
  static std::vector<std::string> kinds(const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e["eventType"]);
    return out;
  }
  std::vector<std::string> told() {
    std::lock_guard l(reasons_lock);
    // Takes the list and leaves an empty one in a single step under the lock, so a reason is
    // returned once and none is lost between reading and clearing.
    return std::exchange(reasons, {});
  }

  const db::DbPool& pool() { return *shared->pool; }
  // For setup statements that must succeed. The fatal assertion leaves only this helper, not the
  // calling test, so a failed statement is reported here while the test goes on.
  void sql(const std::string& s, std::vector<db::Param> params = {}) {
    auto r = db::with_connection(pool(), [&](db::Connection& c) { return c.exec(s, params); });
    ASSERT_TRUE(r) << s << ": " << db::db_error_message(r.error());
  }
  // Returns the first row as an object keyed by column name or alias, which is why computed
  // columns in the queries carry an AS. No row gives null, and indexing that null gives null
  // again, so a missing row fails a comparison instead of throwing.
  json row(const std::string& s, std::vector<db::Param> params = {}) {
    auto r = db::with_connection(pool(), [&](db::Connection& c) { return c.query(s, params); });
    EXPECT_TRUE(r) << s;
    if (!r || r->empty()) return nullptr;
    return row_to_json_object(std::move(r->front()));
  }
  // A failed query is reported and then looks like an empty result, so callers assert the size
  // before they index into it.
  json rows(const std::string& s, std::vector<db::Param> params = {}) {
    auto r = db::with_connection(pool(), [&](db::Connection& c) { return c.query(s, params); });
    EXPECT_TRUE(r) << s;
    return r ? rows_to_json_array(std::move(*r)) : json::array();
  }
  // Reads the first column whatever its name is, so COUNT, MIN and MAX need no alias. No row gives
  // -1, which cannot be mistaken for a real count.
  std::int64_t count(const std::string& s, std::vector<db::Param> params = {}) {
    json r = row(s, std::move(params));
    return r.is_object() && !r.empty() ? arg_i64_lan(r, r.begin().key()) : -1;
  }
  // Appends RETURNING ID, so the statement passed in must not carry a RETURNING clause or a
  // closing semicolon of its own. The table needs an ID column filled by the database.
  std::int64_t insert(const std::string& s, std::vector<db::Param> params = {}) {
    return arg_i64_lan(row(s + " RETURNING ID", std::move(params)), "ID");
  }
  // Changes the running server's setting in memory under its lock; the row in the settings table
  // stays at 0 and no restart is needed.
  void auto_print(bool on) {
    FoodLanState& state = food_lan_state();
    std::unique_lock l(state.settings_lock);
    state.settings.auto_print = on;
  }
  // A paired terminal and a logged-in user on it, straight into the state.
  std::string session(const std::string& terminal, const std::string& name, const std::vector<std::string>& perms) {
    // UPDATE OR INSERT lets a test open a session on a terminal that an earlier test already
    // created, and sets that terminal active again.
    sql("UPDATE OR INSERT INTO FOOD_TERMINAIS (ID, NOME, TOKEN_HASH, ATIVO) VALUES (?, ?, 'x', 1) MATCHING (ID)",
        {terminal, terminal});
    // The state is keyed by the SHA-256 of the token, and the token itself goes back to the caller
    // for the Authorization header. A key stored as plain text would not be found by the server's
    // lookup.
    const std::string token = random_hex_token(16);
    FoodLanState& state = food_lan_state();
    std::lock_guard l(state.sessions_lock);
    // Each session carries the same user id, so devices differ by name and terminal only. The last
    // value lies one hour ahead in milliseconds, far beyond the length of a test.
    state.sessions[sha256_hex(token)] =
        LanSession{"7", name, name, "GARCOM", terminal, terminal, std::set<std::string>(perms.begin(), perms.end()),
                   now_millis() + 3'600'000};
    return token;
  }
  // Further headers are appended as they are, so each one in extra must end with its own line
  // break; otherwise it would run into the next header of the request.
  std::string auth(const std::string& token, const std::string& extra = "") {
    return "Authorization: Bearer " + token + "\r\n" + extra;
  }
  Reply post(const std::string& path, const json& body, const std::string& token, const std::string& extra = "") {
    return call("POST", path, body.dump(), auth(token, extra));
  }
  Reply put(const std::string& path, const json& body, const std::string& token) {
    return call("PUT", path, body.dump(), auth(token));
  }
  Reply get(const std::string& path, const std::string& token) { return call("GET", path, std::nullopt, auth(token)); }

  // The number is text and is kept as given: "05" and "5" are different tables to a text match,
  // which the lookup tests below make use of. Pass 0 as ativo for a table that devices must not
  // find.
  std::int64_t table(const std::string& numero, int ativo = 1) {
    return insert("INSERT INTO FOOD_MESAS (NUMERO, NOME, ATIVO) VALUES (?, ?, ?)",
                  {numero, "Mesa " + numero, static_cast<std::int64_t>(ativo)});
  }
  // Opens through the desktop's channel and not through the LAN route, so the launch, transfer and
  // item tests do not depend on the opening route. A counter comanda passes table 0 and ends up
  // without a table.
  std::int64_t open_comanda(std::int64_t table_id, const std::string& tipo = "MESA") {
    json r = test::channel_ok(pool(), "food-comanda-open", {{"tipo", tipo}, {"idMesa", table_id}});
    return r["id"].get<std::int64_t>();
  }
  // Deletes before inserting, so each SetUp puts a product back to a known price and state even
  // after a test changed it. A missing price is stored as NULL and not as 0; both kinds have to be
  // priced.
  void product(std::int64_t id, const std::string& name, std::optional<double> price, int ativo = 1) {
    sql("DELETE FROM ESTOQUE WHERE ID = ?", {id});
    sql("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (?, ?, ?, ?)",
        {id, name, price ? db::Param{*price} : db::Param{}, static_cast<std::int64_t>(ativo)});
  }
  // A comanda without a version counts as 1. For a comanda that does not exist count() gives -1
  // before and after, so a check for an unchanged version holds there too.
  std::int64_t version(std::int64_t comanda) {
    return count("SELECT COALESCE(VERSAO, 1) FROM FOOD_COMANDAS WHERE ID = ?", {comanda});
  }
  // The id of the operation goes into the body only when it is given; with an empty one the server
  // has to make up its own. An empty token stands for the default session with the full set of
  // permissions.
  Reply launch(std::int64_t comanda, json items, const std::string& op = "", const std::string& token = "") {
    json body = {{"commandId", std::to_string(comanda)}, {"items", std::move(items)}};
    if (!op.empty()) body["operationId"] = op;
    return post("/api/food/v1/orders", body, token.empty() ? ana : token);
  }
  static json item(const std::string& product, double quantity = 1) {
    return {{"productId", product}, {"quantity", quantity}};
  }
  std::string ana;
};

// ---------------------------------------------------------------- receipts

TEST(LanReceipts, WrittenInOrderAndReadStrictly) {
  // The values are picked to be awkward: quotes inside the id, which have to be escaped, and a
  // negative time, which must survive the trip through the text.
  const LaunchOrderReceiptDto r{"op-\"1\"", "ORD-12-340", "12", 8750, -5, {"BAR", "KITCHEN"}};
  // The exact text is compared, not the parsed JSON. A replay answers with the stored receipt byte
  // for byte, so the order of the members is part of what has to stay stable.
  auto text = write_launch_receipt(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"operationId\":\"op-\\\"1\\\"\",\"orderId\":\"ORD-12-340\",\"commandId\":\"12\","
            "\"serverValidatedTotal\":{\"cents\":8750},\"confirmedAtMillis\":-5,\"routedSectors\":[\"BAR\",\"KITCHEN\"]}");
  EXPECT_EQ(read_launch_receipt(*text), r);
  // No sectors must still be written as an empty list, because the reader refuses a receipt that
  // lacks routedSectors.
  auto none = write_launch_receipt({"o", "ORD-1-0", "1", 0, 0, {}});
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("\"routedSectors\":[]"), std::string::npos);
  EXPECT_TRUE(read_launch_receipt(*none)->routed_sectors.empty());
  // A lone 0xff byte is not valid UTF-8, so there is no JSON text for it. The writer reports
  // failure instead of storing a receipt that could not be sent.
  EXPECT_FALSE(write_launch_receipt({std::string("\xff"), "", "", 0, 0, {}}));

  // The members shared by most cases, without braces and without routedSectors, so that each case
  // can add, repeat or leave out the list. The extra "x" inside the total shows that unknown
  // members are skipped at the inner level as well.
  const std::string base =
      "\"operationId\":\"o\",\"orderId\":\"ORD-1-2\",\"commandId\":\"1\",\"serverValidatedTotal\":{\"cents\":5,"
      "\"x\":[1]},\"confirmedAtMillis\":9";
  struct Case { std::string text; bool reads; };
  // The reader is lenient about order, white space and unknown members, and strict about the rest.
  // Refused are a number where text belongs, fractions and exponents for the time,
  // 9223372036854775808 (one more than a signed 64-bit integer holds), content after the closing
  // brace, and nesting 130 levels deep even in a member it would otherwise skip.
  const Case cases[] = {
      {"{" + base + ",\"routedSectors\":[\"BAR\"]}", true},
      {" \t\n{\"routedSectors\":[],\"status\":{\"a\":[1,2]}," + base + "}\r\n", true},  // any order, extra member
      {"{" + base + "}", false},                                                        // no routedSectors
      {"{" + base + ",\"routedSectors\":[],\"routedSectors\":[]}", false},              // given twice
      {"{\"operationId\":\"o\",\"orderId\":\"ORD-1-2\",\"commandId\":12,\"serverValidatedTotal\":{\"cents\":5},"
       "\"confirmedAtMillis\":9,\"routedSectors\":[]}", false},
      {"{\"operationId\":\"o\",\"orderId\":\"ORD-1-2\",\"commandId\":\"1\",\"serverValidatedTotal\":{\"cents\":5},"
       "\"confirmedAtMillis\":1.5,\"routedSectors\":[]}", false},
      {"{\"operationId\":\"o\",\"orderId\":\"ORD-1-2\",\"commandId\":\"1\",\"serverValidatedTotal\":{\"cents\":5},"
       "\"confirmedAtMillis\":1e3,\"routedSectors\":[]}", false},
      {"{\"operationId\":\"o\",\"orderId\":\"ORD-1-2\",\"commandId\":\"1\",\"serverValidatedTotal\":{\"cents\":"
       "9223372036854775808},\"confirmedAtMillis\":1,\"routedSectors\":[]}", false},
      {"{" + base + ",\"routedSectors\":[1]}", false},
      {"{" + base + ",\"routedSectors\":[]} {}", false},
      {"{" + base + ",\"routedSectors\":[]}x", false},
      {"{" + base + ",\"routedSectors\":[],\"deep\":" + std::string(130, '[') + std::string(130, ']') + "}", false},
      // An opening's receipt (a comanda summary) is no launch receipt.
      {"{\"id\":\"5\",\"code\":\"MS-1\",\"channel\":\"TABLE\",\"status\":\"OPEN\",\"version\":1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_launch_receipt(c.text).has_value(), c.reads) << c.text.substr(0, 90);
  // Nor does a launch receipt read as a comanda summary.
  EXPECT_FALSE(read_command_summary(*text));
}

// ---------------------------------------------------------------- data access

TEST_F(LanWrites, DataAccessStatements) {
  // Earlier tests left active tables behind, possibly with the same numbers. Switching them off
  // leaves the ones created next as the only candidates.
  sql("UPDATE FOOD_MESAS SET ATIVO = 0");
  const std::int64_t t5 = table("05"), a3 = table("A3"), off = table("77", 0);
  struct Find { std::string ref; std::optional<std::int64_t> found; };
  // A reference matches either the table's number as text or its id, with a plus sign allowed. "5"
  // does not find "05", an inactive table is found neither by number nor by id, and a reference
  // too large for an id or too long for the column is simply not found.
  const Find finds[] = {{"05", t5}, {"A3", a3}, {std::to_string(t5), t5}, {"+" + std::to_string(a3), a3},
                        {"5", std::nullopt}, {"77", std::nullopt}, {std::to_string(off), std::nullopt},
                        {"A", std::nullopt}, {"99999999999", std::nullopt}, {std::string(300, 'A'), std::nullopt}};
  for (const auto& f : finds) {
    auto r = find_active_table(pool(), f.ref);
    // Two layers are checked: the lookup itself must succeed even for the odd references, and only
    // then does its value say whether a table was found. An overlong reference must not come back
    // as a database error.
    ASSERT_TRUE(r) << f.ref;
    EXPECT_EQ(r->has_value() ? std::optional<std::int64_t>(**r) : std::nullopt, f.found) << f.ref;
  }

  sql("DELETE FROM USUARIOS WHERE ID = 7701");
  // The name is stored with blanks around it and an accented letter. The lookup has to ignore case
  // for the accent too, and returns the stored spelling without the blanks.
  sql("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (7701, ' Zé Lan ', 'x', 'Caixa')");
  EXPECT_EQ(*find_user_login_name(pool(), "ZÉ LAN"), std::optional<std::string>("Zé Lan"));
  EXPECT_EQ(*find_user_login_name(pool(), "ninguém"), std::nullopt);
  EXPECT_EQ(*find_user_login_name(pool(), std::string(300, 'z')), std::nullopt);

  ASSERT_TRUE(store_paired_terminal(pool(), "tab-data", "A", "Android", "h1"));
  // Puts the terminal into the state of a revoked one that never connected, so the second pairing
  // has to do more than replace the hash: it must switch the row back on and stamp the last
  // access.
  sql("UPDATE FOOD_TERMINAIS SET ATIVO = 0, ULTIMO_ACESSO = NULL WHERE ID = 'tab-data'");
  ASSERT_TRUE(store_paired_terminal(pool(), "tab-data", "B", "iOS", "h2"));
  EXPECT_EQ(row("SELECT NOME, PLATAFORMA, TOKEN_HASH, ATIVO, IIF(ULTIMO_ACESSO IS NULL, 0, 1) AS STAMPED "
                "FROM FOOD_TERMINAIS WHERE ID = 'tab-data'"),
            json({{"NOME", "B"}, {"PLATAFORMA", "iOS"}, {"TOKEN_HASH", "h2"}, {"ATIVO", 1}, {"STAMPED", 1}}));

  const std::int64_t c = open_comanda(t5);
  const std::int64_t counter = open_comanda(0, "BALCAO");
  ASSERT_TRUE(set_comanda_contact(pool(), "1199", "", c));
  // An empty argument leaves its column alone. The second call passes no telephone, and the one
  // from the first call must still be there.
  ASSERT_TRUE(set_comanda_contact(pool(), "", "Rua X", c));
  EXPECT_EQ(row("SELECT CLIENTE_TELEFONE, ENDERECO_ENTREGA FROM FOOD_COMANDAS WHERE ID = ?", {c}),
            json({{"CLIENTE_TELEFONE", "1199"}, {"ENDERECO_ENTREGA", "Rua X"}}));

  sql("DELETE FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-data'");
  ASSERT_TRUE(store_open_command_receipt(pool(), "op-data", "t1", 1, "{\"a\":1}"));
  // The same operation id again takes the existing row over, terminal, comanda and receipt
  // included. The result must be a single row with the values of the second call.
  ASSERT_TRUE(store_open_command_receipt(pool(), "op-data", "t2", static_cast<std::int32_t>(c), "{\"b\":2}"));
  EXPECT_EQ(rows("SELECT TERMINAL_ID, COMANDA_ID, TIPO, RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP "
                 "WHERE OPERATION_ID = 'op-data'"),
            json::array({{{"TERMINAL_ID", "t2"}, {"COMANDA_ID", c}, {"TIPO", "OPEN_COMMAND"}, {"RECEIPT_JSON", "{\"b\":2}"}}}));

  const std::int64_t v = version(c);
  // With no items to mark, the call still bumps the version, from v to v + 1, and returns the
  // comanda's table, which the caller needs to announce the change.
  auto none = mark_items_sent_to_production(pool(), {}, static_cast<std::int32_t>(c));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, TableRef(static_cast<std::int32_t>(t5)));
  EXPECT_EQ(version(c), v + 1);
  // A comanda without a table and a comanda that does not exist look the same here: a successful
  // call with no table in it.
  EXPECT_EQ(*table_of_comanda(pool(), static_cast<std::int32_t>(counter)), std::nullopt);
  EXPECT_EQ(*table_of_comanda(pool(), 987654), std::nullopt);
  // The pair follows the order of the arguments, so the counter comanda's empty table comes first.
  EXPECT_EQ(*tables_of_comandas(pool(), static_cast<std::int32_t>(counter), static_cast<std::int32_t>(c)),
            (std::pair<TableRef, TableRef>{std::nullopt, static_cast<std::int32_t>(t5)}));

  // A failing UPDATE is dropped by the best-effort bump (the exception of a trigger).
  sql("RECREATE EXCEPTION QV_TEST_REFUSED 'recusado'");
  // The trigger refuses updates of this one comanda only, so the other one can still be bumped
  // while it exists.
  sql("RECREATE TRIGGER QV_TEST_NO_BUMP FOR FOOD_COMANDAS BEFORE UPDATE AS BEGIN IF (NEW.ID = " + std::to_string(counter) +
      ") THEN EXCEPTION QV_TEST_REFUSED; END");
  EXPECT_TRUE(bump_comanda_version(pool(), static_cast<std::int32_t>(counter)));
  // Both objects are removed at once because later tests share the database. The trigger goes
  // first, since the exception it uses cannot be dropped while something depends on it.
  sql("DROP TRIGGER QV_TEST_NO_BUMP");
  sql("DROP EXCEPTION QV_TEST_REFUSED");
  ASSERT_TRUE(bump_comanda_version(pool(), static_cast<std::int32_t>(c)));
  // One bump came from marking the empty list and one from the direct call just above.
  EXPECT_EQ(version(c), v + 2);

  const std::int64_t item = insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO) VALUES (?, 'X')", {c});
  // READY on an item that was never sent has to fill in the earlier steps as well: it counts as
  // printed, and its sending time equals its ready time.
  ASSERT_TRUE(*set_item_production_status(pool(), "READY", static_cast<std::int32_t>(item), static_cast<std::int32_t>(c)));
  EXPECT_EQ(row("SELECT IMPRESSO_COZINHA, IIF(ENVIADO_EM = PRONTO_EM, 1, 0) AS SAME FROM FOOD_COMANDA_ITENS WHERE ID = ?",
                {item}),
            json({{"IMPRESSO_COZINHA", 1}, {"SAME", 1}}));
  ASSERT_TRUE(cancel_order_item(pool(), "nota", static_cast<std::int32_t>(item), static_cast<std::int32_t>(c)));
  // The change to READY and the cancellation each bumped the version once, on top of v + 2.
  EXPECT_EQ(version(c), v + 4);
  // A cancelled item keeps its status, and the version stays.
  EXPECT_FALSE(*set_item_production_status(pool(), "PREPARING", static_cast<std::int32_t>(item), static_cast<std::int32_t>(c)));
  EXPECT_EQ(row("SELECT STATUS, PROD_STATUS, OBSERVACOES FROM FOOD_COMANDA_ITENS WHERE ID = ?", {item}),
            json({{"STATUS", "CANCELADO"}, {"PROD_STATUS", "CANCELLED"}, {"OBSERVACOES", "nota"}}));
  EXPECT_EQ(version(c), v + 4);

  // Marking sent to production: a line the kitchen moved on or that was
  // cancelled while the ticket printed keeps what it became.
  struct Line { const char* status; const char* prod; int printed; const char* after; bool marked; };
  // The first three lines have moved on and must stay as they are. The last three are still
  // waiting and get marked; that includes the one already at SENT_TO_PRODUCTION, which counts as
  // marked although its status does not change.
  const Line lines[] = {
      {"ATIVO", "READY", 1, "READY", false},
      {"ATIVO", "PREPARING", 1, "PREPARING", false},
      {"CANCELADO", "CANCELLED", 0, "CANCELLED", false},
      {"ATIVO", "RECEIVED_BY_SERVER", 0, "SENT_TO_PRODUCTION", true},
      {"ATIVO", "SENT_TO_PRODUCTION", 1, "SENT_TO_PRODUCTION", true},
      {"ATIVO", "PENDING_SEND", 0, "SENT_TO_PRODUCTION", true},
  };
  std::vector<std::int32_t> ids, expected;
  for (const auto& l : lines) {
    ids.push_back(static_cast<std::int32_t>(
        insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, STATUS, PROD_STATUS, IMPRESSO_COZINHA) "
               "VALUES (?, 'L', ?, ?, ?)",
               {c, l.status, l.prod, l.printed})));
    if (l.marked) expected.push_back(ids.back());
  }
  std::vector<std::int32_t> marked;
  // The last argument receives the ids that were really marked, in the order they were passed.
  // Callers need that list to announce these lines and no others.
  ASSERT_TRUE(mark_items_sent_to_production(pool(), ids, static_cast<std::int32_t>(c), &marked));
  EXPECT_EQ(marked, expected);
  for (std::size_t k = 0; k < ids.size(); ++k)
    EXPECT_EQ(row("SELECT PROD_STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {ids[k]})["PROD_STATUS"], lines[k].after)
        << lines[k].prod;
}

// ---------------------------------------------------------------- launch

class LanLaunch : public LanWrites {
 protected:
  // Rebuilds sectors, pizza settings, products and add-ons before each test, so a test may switch
  // them off or change the price rule without cleaning up. The ids are new each time and are kept
  // in the members below.
  void SetUp() override {
    LanWrites::SetUp();
    sql("DELETE FROM FOOD_SETORES_IMP");
    cozinha = insert("INSERT INTO FOOD_SETORES_IMP (NOME, ATIVO) VALUES ('Cozinha', 1)");
    // "Bar 2" is inserted directly after this one, and SectorsFallBackAndPriceRules expects its id
    // to be bar + 1. Do not put another sector between the two.
    bar = insert("INSERT INTO FOOD_SETORES_IMP (NOME, ATIVO) VALUES ('Bar', 1)");
    (void)insert("INSERT INTO FOOD_SETORES_IMP (NOME, ATIVO) VALUES ('Bar 2', 1)");
    sql("DELETE FROM FOOD_PIZZA_CONFIG");
    // With this rule the dearest flavour sets the price of a pizza. One border costs 8.00 and the
    // other has a negative price.
    sql("INSERT INTO FOOD_PIZZA_CONFIG (REGRA_PRECO, BORDAS_JSON) VALUES ('MAIOR_VALOR', "
        "'[{\"nome\":\"Catupiry\",\"preco\":8.0},{\"nome\":\"Grátis\",\"preco\":-2}]')");
    product(9301, "X-Salada", 20.0);
    product(9302, "Cerveja lata", 7.5);
    product(9303, "Calabresa", 40.0);
    product(9304, "Portuguesa", 50.0);
    // The three products without a normal price or state: no price at all, switched off, and a
    // negative price. The first and the last are priced at 0 in a launch, the second is refused.
    product(9305, "Marguerita", std::nullopt);
    product(9306, "Prato inativo", 10.0, 0);
    product(9307, "Brinde", -3.0);
    sql("DELETE FROM FOOD_ADICIONAIS");
    // Three decimals on purpose: the launch rounds an add-on to cents, so this one counts as 3.33.
    bacon = insert("INSERT INTO FOOD_ADICIONAIS (ID_GRUPO, NOME, PRECO, ATIVO) VALUES (1, 'Bacon', 3.333, 1)");
    ovo = insert("INSERT INTO FOOD_ADICIONAIS (ID_GRUPO, NOME, PRECO, ATIVO) VALUES (1, 'Ovo', 2, 1)");
    off = insert("INSERT INTO FOOD_ADICIONAIS (ID_GRUPO, NOME, PRECO, ATIVO) VALUES (1, 'Velho', 9, 0)");
  }
  std::int64_t cozinha = 0, bar = 0, bacon = 0, ovo = 0, off = 0;
};

TEST_F(LanLaunch, LinesPricedRoutedAndTotalled) {
  const std::int64_t t = table("L1");
  const std::int64_t c = open_comanda(t);
  const std::string cs = std::to_string(c);
  // A stored count of 0 people has to be treated as one, and the 10 % fee must show up in the
  // receipt's total.
  sql("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 10, PESSOAS = 0 WHERE ID = ?", {c});
  (void)insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM, STATUS) VALUES (?, 'antes', 10, 'ATIVO')", {c});
  const std::int64_t v0 = version(c);
  // The product id is no number, but with flavours present the first flavour takes its place.
  // Flavour ids may carry blanks or a plus sign, and the border is matched without regard to case.
  // The name and price sent by the device are ignored: the line costs 50 for the dearer flavour
  // plus 8 for the border, 58 in all.
  json pizza2 = {{"productId", "abc"}, {"quantity", 1}, {"pizzaFlavorProductIds", {" 9303", "+9304"}},
                 {"pizzaBorderName", " catupiry "}, {"productName", "ignorado"}, {"price", 1}};
  // A numeric product id is kept even though no such product exists, as the flavour decides name
  // and price. Its only flavour has no price, which counts as 0, and "SEM BORDA" means that no
  // border is stored.
  json pizza1 = {{"productId", "999"}, {"quantity", 2}, {"pizzaFlavorProductIds", {"9305"}}, {"pizzaBorderName", "SEM BORDA"}};
  // An empty product id falls back to the first flavour, 9303. A border that is not in the
  // settings keeps its name and costs nothing, so the line stays at 50, the highest of 40, 50 and
  // 0.
  json pizza3 = {{"productId", ""}, {"quantity", 1}, {"pizzaFlavorProductIds", {"9303", "9304", "9305"}},
                 {"pizzaBorderName", "Cheddar"}};
  // The quantity is rounded to three decimals, 1.235. Of the five add-ons only two are known and
  // active, 3.33 + 2 = 5.33; the others are skipped without refusing the order. The line total is
  // (20 + 5.33) * 1.235 = 31.28, and the border is dropped because this is no pizza.
  json addons = {{"productId", " +9301 "}, {"quantity", 1.23456}, {"observations", "  sem cebola "},
                 {"selectedModifierIds", {std::to_string(bacon), "x", std::to_string(off), "123456", std::to_string(ovo)}},
                 {"pizzaBorderName", "Catupiry"}};
  // Quantities of 0 and below become 1. A tiny positive one is kept and rounded, so 0.0004 turns
  // into 0.
  json items = json::array({addons, item("9302", 0), pizza2, pizza1, pizza3, item("9307", 0.0004), item("9302", -2)});
  (void)events();
  (void)told();
  // Here the operation id travels in the header and the body has none; the replay further down
  // sends the same id in the body and must find the same receipt.
  auto r = post("/api/food/v1/orders", {{"commandId", " " + cs + " "}, {"items", items}, {"orderUuid", "u"}}, ana,
                "idempotency-key: op-launch-1\r\n");
  ASSERT_EQ(r.status, 200u) << r.body;
  {
    const auto evs = events();
    // One event per line in the order of the request, followed by one for the comanda and one for
    // its table.
    std::vector<std::string> expected(7, "ORDER_ITEM_STATUS_CHANGED");
    expected.insert(expected.end(), {"COMMAND_UPDATED", "TABLE_UPDATED"});
    ASSERT_EQ(kinds(evs), expected);
    const char* sectors[] = {"KITCHEN", "BAR", "PIZZERIA", "PIZZERIA", "PIZZERIA", "KITCHEN", "BAR"};
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(evs[i]["status"], "RECEIVED_BY_SERVER");
      EXPECT_EQ(evs[i]["sector"], sectors[i]);
      EXPECT_EQ(evs[i]["commandId"], cs);
      // The events of one launch share a single timestamp.
      EXPECT_EQ(evs[i]["timestampMillis"], evs[0]["timestampMillis"]);
    }
    // The desktop is told once for the whole launch, not once per line.
    EXPECT_EQ(told(), std::vector<std::string>{"order_launched"});
  }
  const json receipt = r.j();
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(r.body.find("{\"operationId\":\"op-launch-1\",\"orderId\":\"ORD-" + cs + "-"), 0u) << r.body;
  // Seven lines, three sectors: the receipt lists each sector once, in alphabetical order and not
  // in the order of the lines.
  EXPECT_EQ(receipt["routedSectors"], json::array({"BAR", "KITCHEN", "PIZZERIA"}));

  const json lines = rows(
      "SELECT ID_PRODUTO, DESCRICAO, CAST(QUANTIDADE AS DOUBLE PRECISION) AS Q, CAST(PRECO_UNITARIO AS DOUBLE PRECISION) "
      "AS U, CAST(VALOR_ADICIONAIS AS DOUBLE PRECISION) AS A, CAST(TOTAL_ITEM AS DOUBLE PRECISION) AS T, OBSERVACOES, "
      "PIZZA_SABORES_JSON, BORDA_NOME, CAST(BORDA_PRECO AS DOUBLE PRECISION) AS BP, ADICIONAIS_JSON, ID_SETOR_IMP, "
      "IMPRESSO_COZINHA, STATUS, PROD_STATUS, USUARIO_NOME FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? "
      "AND DESCRICAO <> 'antes' ORDER BY ID",
      {c});
  ASSERT_EQ(lines.size(), 7u);
  struct Expect { std::int64_t product; const char* description; double q, unit, addons, total; json sector; };
  const std::int64_t pz = cozinha;  // no sector is a pizzeria: the lowest active id takes the pizzas
  // What each request line must have become, in request order. The totals add up to 154.28; with
  // the 10 already on the comanda and the 10 % fee that makes 164.28 * 1.1 = 180.71, the 18071
  // cents checked below.
  const Expect want[] = {
      {9301, "X-Salada", 1.235, 20, 5.33, 31.28, cozinha},
      {9302, "Cerveja lata", 1, 7.5, 0, 7.5, bar},
      {9303, "Pizza (1/2 Calabresa / Portuguesa) + Borda catupiry", 1, 58, 0, 58, pz},
      {999, "Pizza (Marguerita)", 2, 0, 0, 0, pz},
      {9303, "Pizza (1/3 Calabresa / Portuguesa / Marguerita) + Borda Cheddar", 1, 50, 0, 50, pz},
      {9307, "Brinde", 0, 0, 0, 0, cozinha},
      {9302, "Cerveja lata", 1, 7.5, 0, 7.5, bar},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const json& l = lines[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(l["ID_PRODUTO"], want[i].product);
    EXPECT_EQ(l["DESCRICAO"], want[i].description);
    EXPECT_DOUBLE_EQ(l["Q"].get<double>(), want[i].q);
    EXPECT_DOUBLE_EQ(l["U"].get<double>(), want[i].unit);
    EXPECT_DOUBLE_EQ(l["A"].get<double>(), want[i].addons);
    EXPECT_DOUBLE_EQ(l["T"].get<double>(), want[i].total);
    EXPECT_EQ(l["ID_SETOR_IMP"], want[i].sector);
    EXPECT_EQ(l["IMPRESSO_COZINHA"], 0);
    EXPECT_EQ(l["STATUS"], "ATIVO");
    EXPECT_EQ(l["PROD_STATUS"], "RECEIVED_BY_SERVER");
    EXPECT_EQ(l["USUARIO_NOME"], "Ana");
  }
  EXPECT_EQ(lines[0]["OBSERVACOES"], "sem cebola");
  EXPECT_EQ(lines[1]["OBSERVACOES"], nullptr);
  // The add-ons are stored as text in the order in which the device sent them, with rounded
  // prices. The skipped ones leave no trace.
  EXPECT_EQ(lines[0]["ADICIONAIS_JSON"], "[{\"id\":" + std::to_string(bacon) + ",\"nome\":\"Bacon\",\"preco\":3.33,"
                                         "\"quantidade\":1.0},{\"id\":" + std::to_string(ovo) +
                                         ",\"nome\":\"Ovo\",\"preco\":2.0,\"quantidade\":1.0}]");
  EXPECT_EQ(lines[0]["BORDA_NOME"], nullptr);  // a border of a plain product is dropped
  EXPECT_EQ(lines[0]["PIZZA_SABORES_JSON"], nullptr);
  EXPECT_EQ(lines[2]["PIZZA_SABORES_JSON"],
            "[{\"id\":9303,\"nome\":\"Calabresa\",\"preco\":40.0},{\"id\":9304,\"nome\":\"Portuguesa\",\"preco\":50.0}]");
  EXPECT_EQ(lines[2]["BORDA_NOME"], "catupiry");
  EXPECT_DOUBLE_EQ(lines[2]["BP"].get<double>(), 8.0);
  EXPECT_EQ(lines[3]["PIZZA_SABORES_JSON"], "[{\"id\":9305,\"nome\":\"Marguerita\",\"preco\":0.0}]");
  EXPECT_EQ(lines[3]["BORDA_NOME"], nullptr);
  EXPECT_EQ(lines[4]["BORDA_NOME"], "Cheddar");
  EXPECT_DOUBLE_EQ(lines[4]["BP"].get<double>(), 0.0);
  EXPECT_EQ(lines[1]["ADICIONAIS_JSON"], nullptr);

  // The whole comanda: 10 before + 154.28 launched, 10 % fee, one person.
  EXPECT_EQ(receipt["serverValidatedTotal"], json({{"cents", 18071}}));
  // Seven lines in one launch count as a single change of the comanda.
  EXPECT_EQ(version(c), v0 + 1);
  const json stored = row("SELECT TERMINAL_ID, COMANDA_ID, TIPO, RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP "
                          "WHERE OPERATION_ID = 'op-launch-1'");
  EXPECT_EQ(stored["TERMINAL_ID"], "tab-ana");
  EXPECT_EQ(stored["TIPO"], "LAUNCH_ORDER");
  // The stored text and the answer are the same bytes. Replays are served from this row, so any
  // later rewriting of it would change what a device sees.
  EXPECT_EQ(stored["RECEIPT_JSON"], r.body);
  const std::int64_t first = count("SELECT MIN(ID) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND DESCRICAO <> 'antes'", {c});
  // The order id is made of the comanda's id and the lowest line id of this launch, so it points
  // back at rows in the database.
  EXPECT_EQ(receipt["orderId"], "ORD-" + cs + "-" + std::to_string(first));

  // A replay, even with other items and after the comanda closed: the same receipt and nothing else.
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = ?", {c});
  // The stored receipt is looked up before anything else in the request counts: neither the other
  // comanda nor the other items may have an effect, and the closed comanda must not lead to a
  // refusal.
  auto again = post("/api/food/v1/orders", {{"commandId", "1"}, {"items", {item("9302")}}, {"operationId", "op-launch-1"}}, ana);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, r.body);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(told().empty());
  // Seven launched lines and the one that was there before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c}), 8);
  EXPECT_EQ(version(c), v0 + 1);
}

TEST_F(LanLaunch, RefusalsAndTheirClassifiedStatus) {
  const std::int64_t c = open_comanda(table("L2"));
  const std::int64_t closing = open_comanda(table("L3"));
  // Blanks around the status are tolerated but case is not: this comanda takes orders, while the
  // one set to 'aberta' below is refused as ended. A comanda in 'FECHAMENTO' still takes orders.
  sql("UPDATE FOOD_COMANDAS SET STATUS = ' ABERTA ' WHERE ID = ?", {c});
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO' WHERE ID = ?", {closing});
  const std::int64_t closed = open_comanda(table("L4"));
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = ?", {closed});
  const std::int64_t lower = open_comanda(table("L5"));
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'aberta' WHERE ID = ?", {lower});
  sql("DELETE FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-opening'");
  // An opening already used this operation id. A launch under it cannot answer with that receipt
  // and must not overwrite it, so it fails with 500.
  sql("INSERT INTO FOOD_OPERACOES_IDEMP (OPERATION_ID, TERMINAL_ID, TIPO, RECEIPT_JSON) VALUES "
      "('op-opening', 't', 'OPEN_COMMAND', '{\"id\":\"1\"}')");
  const std::string e = "erro Firebird: error: ";
  struct Case { std::int64_t comanda; json items; std::string op; unsigned status; std::string message; };
  // An ended comanda gives 409, a record that is absent or switched off gives 400, and an id that
  // cannot be used gives 500. Product "0" is refused as an invalid id, whereas flavour "0" is
  // looked up first and then not found, hence the different status.
  const Case cases[] = {
      {c, {item("9301")}, "", 200, ""},
      {closing, {item("9301")}, "", 200, ""},
      {closed, {item("9301")}, "", 409, e + "Comanda já foi fechada ou cancelada."},
      {lower, {item("9301")}, "", 409, e + "Comanda já foi fechada ou cancelada."},
      {987654, {item("9301")}, "", 400, e + "Comanda não encontrada."},
      {c, {item("9301"), item("9306")}, "", 400, e + "Produto 'Prato inativo' está indisponível no momento."},
      {c, {item("9399")}, "", 400, e + "Produto #9399 não encontrado no cadastro."},
      {c, {item("0")}, "", 500, e + "ID de produto inválido no item do pedido."},
      {c, {item("-3")}, "", 500, e + "ID de produto inválido no item do pedido."},
      {c, {item("abc")}, "", 500, e + "ID de produto inválido no item do pedido."},
      {c, {item("")}, "", 500, e + "ID de produto inválido no item do pedido."},
      {c, {{{"productId", ""}, {"quantity", 1}, {"pizzaFlavorProductIds", {"x"}}}}, "", 500, e + "ID de sabor de pizza inválido."},
      {c, {{{"productId", ""}, {"quantity", 1}, {"pizzaFlavorProductIds", {"0"}}}}, "", 400, e + "Sabor de pizza #0 não encontrado."},
      {c, {{{"productId", ""}, {"quantity", 1}, {"pizzaFlavorProductIds", {"9303", "9306"}}}}, "", 400,
       e + "Sabor 'Prato inativo' está indisponível no cardápio."},
      {c, {item("9301")}, "op-opening", 500, ""},
      {c, {item("9301")}, std::string(81, 'x'), 400, "operationId inválido."},
      {c, json::array(), "", 400, "Adicione ao menos um item antes de lançar o pedido."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message.empty() ? k.op : k.message);
    // Counted over all comandas, so a line written to the wrong one would show as well.
    const std::int64_t before = count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS");
    const std::int64_t v = version(k.comanda);
    auto r = launch(k.comanda, k.items, k.op);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS"), before + 1);
      continue;
    }
    if (!k.message.empty()) {
      EXPECT_EQ(r.message(), k.message);
    }
    // Nothing may be left of a refused launch. The case with one good and one inactive product is
    // the telling one: its first line must not survive the refusal of the second.
    EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS"), before);
    EXPECT_EQ(version(k.comanda), v);
  }
  // The opening's receipt stands; no launch receipt is found under it.
  EXPECT_EQ(get("/api/food/v1/operations/op-opening", ana).message(), "Operação não encontrada.");

  // Body refusals come in plain text before the gate; the id is read after it.
  struct Body { std::string body; unsigned status; };
  // These go out without an Authorization header and still get 422 rather than 401, which shows
  // that the shape of the body is checked before the session. Absent, null, repeated and wrongly
  // typed members are covered.
  const Body bodies[] = {
      {"{\"items\":[]}", 422},
      {"{\"commandId\":5,\"items\":[]}", 422},
      {"{\"commandId\":\"5\"}", 422},
      {"{\"commandId\":\"5\",\"items\":[{\"productId\":12,\"quantity\":1}]}", 422},
      {"{\"commandId\":\"5\",\"items\":[{\"productId\":\"12\"}]}", 422},
      {"{\"commandId\":\"5\",\"items\":[{\"productId\":\"1\",\"quantity\":1,\"selectedModifierIds\":[3]}]}", 422},
      {"{\"commandId\":\"5\",\"items\":[{\"productId\":\"1\",\"quantity\":1,\"observations\":null}]}", 422},
      {"{\"commandId\":\"5\",\"items\":[{\"productId\":\"1\",\"quantity\":1,\"quantity\":2}]}", 422},
      {"{\"commandId\":\"5\",\"operationId\":null,\"items\":[]}", 422},
  };
  for (const auto& b : bodies) {
    auto r = call("POST", "/api/food/v1/orders", b.body, "");
    EXPECT_EQ(r.status, b.status) << b.body << " " << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body")) << r.body;
  }
  // A border may be null, unlike the observations above. The request gets past the body check, and
  // the refusal it meets is the one for the comanda id.
  auto null_border = post("/api/food/v1/orders", {{"commandId", "abc"}, {"items", {{{"productId", "1"}, {"quantity", 1},
                                                                                    {"pizzaBorderName", nullptr}}}}}, ana);
  EXPECT_EQ(null_border.message(), "ID de comanda inválido.");
  // A fraction, one more than a 32-bit id can hold, nothing at all, and a blank between digits.
  // Blanks around an id are accepted, as the pricing test shows.
  for (const char* id : {"12.0", "2147483648", "", "1 2"})
    EXPECT_EQ(post("/api/food/v1/orders", {{"commandId", id}, {"items", {item("1")}}}, ana).message(),
              "ID de comanda inválido.") << id;
  const std::string waiter = session("tab-no", "Rui", {"VIEW_TABLES"});
  auto forbidden = launch(c, {item("9301")}, "", waiter);
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.message(), "Usuário Rui sem permissão (LAUNCH_ORDER) para executar esta operação.");

  // A failed launch goes through when sent again with its id.
  auto failed = launch(c, {item("9301"), item("9306")}, "op-resend");
  EXPECT_EQ(failed.status, 400u);
  sql("UPDATE ESTOQUE SET ATIVO = 1 WHERE ID = 9306");
  auto resent = launch(c, {item("9301"), item("9306")}, "op-resend");
  EXPECT_EQ(resent.status, 200u) << resent.body;

  // No id at all: a UUID, which the operations route answers.
  auto fresh = launch(c, {item("9302")});
  ASSERT_EQ(fresh.status, 200u);
  const std::string op = fresh.j()["operationId"];
  EXPECT_EQ(op.size(), 36u);
  // In a UUID's text form, character 14 holds the version, here 4 for a random one.
  EXPECT_EQ(op[14], '4');
  auto looked = get("/api/food/v1/operations/" + op, ana);
  EXPECT_EQ(looked.status, 200u);
  // A device that lost the answer can fetch it by id and gets the same bytes.
  EXPECT_EQ(looked.body, fresh.body);
  EXPECT_EQ(get("/api/food/v1/operations/nada", ana).status, 404u);
  EXPECT_EQ(get("/api/food/v1/operations/" + std::string(300, 'o'), ana).message(), "Operação não encontrada.");
  // The escaped blank is decoded before the check, so it is an invalid id and not an unknown one.
  // An id of 300 characters, by contrast, is answered as not found without a database error.
  EXPECT_EQ(get("/api/food/v1/operations/%20", ana).message(), "operationId inválido.");
  // A row without a type is still answered as long as its text reads as a launch receipt. With
  // '{}' in its place the same row is reported as corrupt instead of being passed on.
  sql("UPDATE OR INSERT INTO FOOD_OPERACOES_IDEMP (OPERATION_ID, TERMINAL_ID, TIPO, RECEIPT_JSON) VALUES "
      "('op-null-tipo', 't', NULL, ?) MATCHING (OPERATION_ID)", {fresh.body});
  EXPECT_EQ(get("/api/food/v1/operations/op-null-tipo", ana).status, 200u);
  sql("UPDATE FOOD_OPERACOES_IDEMP SET RECEIPT_JSON = '{}' WHERE OPERATION_ID = 'op-null-tipo'");
  auto corrupt = get("/api/food/v1/operations/op-null-tipo", ana);
  EXPECT_EQ(corrupt.status, 500u);
  EXPECT_TRUE(corrupt.message().starts_with("Recibo idempotente corrompido: ")) << corrupt.body;
}

TEST_F(LanLaunch, SectorsFallBackAndPriceRules) {
  const std::int64_t c = open_comanda(table("L6"));
  // The average rule: (40 + 50) / 2 = 45, where the highest-price rule would give 50.
  sql("UPDATE FOOD_PIZZA_CONFIG SET REGRA_PRECO = 'MEDIA'");
  sql("UPDATE FOOD_SETORES_IMP SET ATIVO = 0 WHERE ID = ?", {bar});
  auto r = launch(c, {item("9302"), {{"productId", "1"}, {"quantity", 1}, {"pizzaFlavorProductIds", {"9303", "9304"}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  json lines = rows("SELECT ID_SETOR_IMP, CAST(PRECO_UNITARIO AS DOUBLE PRECISION) AS U FROM FOOD_COMANDA_ITENS "
                    "WHERE ID_COMANDA = ? ORDER BY ID", {c});
  // "Bar 2" is the lowest active bar now; the average rule prices the pizza.
  EXPECT_EQ(lines[0]["ID_SETOR_IMP"], bar + 1);
  EXPECT_DOUBLE_EQ(lines[1]["U"].get<double>(), 45.0);
  // With no active sector left, the order is still accepted and its line is stored without one.
  sql("UPDATE FOOD_SETORES_IMP SET ATIVO = 0");
  ASSERT_EQ(launch(c, {item("9302")}).status, 200u);
  EXPECT_EQ(row("SELECT FIRST 1 ID_SETOR_IMP FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID DESC", {c})["ID_SETOR_IMP"],
            nullptr);
}

// ---------------------------------------------------------------- production, split, transfer, merge

// A private print scheduler whose kitchen queue ends in a capture listener,
// and a queue that refuses every job.
struct Printers {
  // The scheduler and its two listeners are built before the constructor's body runs, so the ports
  // are known when the queues are added. One queue delivers to kitchen; the other is told to
  // reject jobs, so a print sent there fails.
  test::PrivateCups cups;
  test::CaptureListener kitchen, refused;
  Printers() {
    EXPECT_EQ(cups.add_raw_queue("cozinha", kitchen.port(), "Cozinha"), "");
    EXPECT_EQ(cups.add_raw_queue("recusa", refused.port()), "");
    EXPECT_EQ(cups.reject_jobs("recusa"), "");
  }
};

// Adds real printing to the launch fixture. Only the kitchen sector starts with a working raw
// queue; tests that need the bar to print set it up themselves.
class LanDispatch : public LanLaunch {
 protected:
  void SetUp() override {
    LanLaunch::SetUp();
    // Built by the first test that needs it and then shared, being static. That is why the
    // listener is cleared for each test: it would otherwise still hold the tickets of the one
    // before.
    if (!printers) printers = std::make_unique<Printers>();
    ASSERT_EQ(printers->cups.failure(), "");
    printers->kitchen.clear();
    sql("UPDATE FOOD_SETORES_IMP SET IMPRESSORA = 'cozinha', TIPO_ENVIO = 'ESCPOS' WHERE ID = ?", {cozinha});
    // The other sectors have no raw printer, so a bar line cannot be printed. The dispatch test
    // relies on this for a line that has to go back to waiting.
    sql("UPDATE FOOD_SETORES_IMP SET TIPO_ENVIO = 'HTML' WHERE ID <> ?", {cozinha});
  }
  static inline std::unique_ptr<Printers> printers;
  // Waits for the events that a dispatch sends after the route answered.
  std::vector<json> events_within(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Collects until at least n events are there or the time is up. It may return more than n when
    // several arrive together, and fewer after the limit, so callers compare the contents. It does
    // not wait on to see whether an extra event follows.
    std::vector<json> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      for (auto& e : events()) got.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  json line(std::int64_t id) {
    return row("SELECT PROD_STATUS, IMPRESSO_COZINHA, ENVIADO_EM FROM FOOD_COMANDA_ITENS WHERE ID = ?", {id});
  }
};

TEST_F(LanDispatch, SendToProduction) {
  // Every sector on the queue that takes jobs.
  sql("UPDATE FOOD_SETORES_IMP SET IMPRESSORA = 'cozinha', TIPO_ENVIO = 'ESCPOS'");
  const std::int64_t t = table("P1");
  const std::int64_t c = open_comanda(t);
  // Automatic printing is off, so the three lines stay pending: two for the kitchen and one for
  // the bar.
  ASSERT_EQ(launch(c, {item("9301"), item("9302"), item("9301")}).status, 200u);
  // A cancelled line among the pending ones. It must not be counted, printed or given a new
  // status.
  const std::int64_t gone = insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, STATUS) VALUES (?, 'x', 'CANCELADO')", {c});
  const std::string path = "/api/food/v1/commands/" + std::to_string(c) + "/send-production";
  std::int64_t v = version(c);
  (void)events();
  (void)told();
  auto r = post(path, json::object(), ana);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"message\":\"3 item(ns) enviado(s) para produção.\"}");
  // One ticket per sector, both on that queue.
  EXPECT_TRUE(printers->kitchen.wait_for(2));
  {
    const auto evs = events();
    ASSERT_EQ(kinds(evs), (std::vector<std::string>{"ORDER_ITEM_STATUS_CHANGED", "ORDER_ITEM_STATUS_CHANGED",
                                                    "ORDER_ITEM_STATUS_CHANGED", "COMMAND_UPDATED", "TABLE_UPDATED"}));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(evs[i]["status"], "SENT_TO_PRODUCTION");
      // The lines of one send share a timestamp, like those of one launch.
      EXPECT_EQ(evs[i]["timestampMillis"], evs[0]["timestampMillis"]);
    }
    EXPECT_EQ(told(), std::vector<std::string>{"sent_to_production"});
  }
  EXPECT_EQ(rows("SELECT PROD_STATUS, IMPRESSO_COZINHA, IIF(ENVIADO_EM IS NULL, 0, 1) AS SENT FROM FOOD_COMANDA_ITENS "
                 "WHERE ID_COMANDA = ? AND ID <> ? ORDER BY ID", {c, gone}),
            json::array({{{"PROD_STATUS", "SENT_TO_PRODUCTION"}, {"IMPRESSO_COZINHA", 1}, {"SENT", 1}},
                         {{"PROD_STATUS", "SENT_TO_PRODUCTION"}, {"IMPRESSO_COZINHA", 1}, {"SENT", 1}},
                         {{"PROD_STATUS", "SENT_TO_PRODUCTION"}, {"IMPRESSO_COZINHA", 1}, {"SENT", 1}}}));
  EXPECT_EQ(row("SELECT PROD_STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {gone})["PROD_STATUS"], "PENDING_SEND");
  // One bump for the whole send, however many lines it took.
  EXPECT_EQ(version(c), v + 1);
  // A printed line still RECEIVED_BY_SERVER counts as pending.
  sql("UPDATE FOOD_COMANDA_ITENS SET PROD_STATUS = 'RECEIVED_BY_SERVER' WHERE ID_COMANDA = ? AND ID <> ? "
      "AND ID = (SELECT MIN(ID) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?)", {c, gone, c});
  // Only the one line set back is sent again; the other two keep their state and are not counted.
  EXPECT_EQ(post(path, json::object(), ana).message(), "1 item(ns) enviado(s) para produção.");
  v = version(c);
  (void)events();
  auto none = post(path, json::object(), ana);
  EXPECT_EQ(none.body, "{\"ok\":true,\"message\":\"Nenhum item pendente para envio.\"}");
  // A send with nothing pending is still a success that bumps the version and announces the
  // comanda and its table, but no item events go out.
  EXPECT_EQ(version(c), v + 1);
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"COMMAND_UPDATED", "TABLE_UPDATED"}));

  const std::string kitchen = session("tab-kds", "Tela", {"VIEW_PRODUCTION"});
  const std::string nobody = session("tab-none", "Zé", {"VIEW_TABLES"});
  struct Case { std::string id; std::string token; unsigned status; std::string message; };
  // The permission to view production is enough to send. An id with a plus sign is accepted, one
  // that is too large or no number gives 400, and 0 gets through the first check and fails later
  // with 500.
  const Case cases[] = {
      {"+" + std::to_string(c), kitchen, 200, "Nenhum item pendente para envio."},
      {std::to_string(c), nobody, 403, "Sem permissão para enviar itens para produção."},
      {"12a", ana, 400, "ID de comanda inválido."},
      {"99999999999", ana, 400, "ID de comanda inválido."},
      {"987654", ana, 500, "erro Firebird: error: Comanda não encontrada."},  // the desktop read's words
      {"0", ana, 500, "ID de comanda inválido."},
  };
  for (const auto& k : cases) {
    auto got = post("/api/food/v1/commands/" + k.id + "/send-production", json::object(), k.token);
    EXPECT_EQ(got.status, k.status) << k.id << " " << got.body;
    EXPECT_EQ(got.message(), k.message) << k.id;
  }
}

// Only what a printer took is sent: the rest stays in the desktop's pending
// list, and a send with nothing printed is no success.
TEST_F(LanDispatch, SendToProductionMarksOnlyWhatAPrinterTook) {
  struct Case {
    std::string label, kitchen_printer, kitchen_mode, bar_printer, bar_mode;
    bool kitchen_sent, bar_sent;
    unsigned status;
    std::string message;
  };
  const std::string none_printed =
      "Nenhum item chegou à impressora da produção (Cozinha, Bar). Os itens continuam pendentes para impressão "
      "no caixa.";
  // Each order has two kitchen lines and one bar line. With the bar's printer refusing, the
  // message counts 2 sent and 1 left and the status stays 200, since something was printed. With
  // neither sector printing the status is 500 and both sectors are named.
  const Case cases[] = {
      {"queue refusing jobs", "recusa", "ESCPOS", "recusa", "ESCPOS", false, false, 500, none_printed},
      {"HTML sectors", "cozinha", "HTML", "", "HTML", false, false, 500, none_printed},
      {"bar refused", "cozinha", "ESCPOS", "recusa", "ESCPOS", true, false, 200,
       "2 item(ns) enviado(s) para produção. 1 item(ns) não chegou(aram) à impressora (Bar) e continua(m) "
       "pendente(s) no caixa."},
      {"reachable queue", "cozinha", "ESCPOS", "cozinha", "ESCPOS", true, true, 200,
       "3 item(ns) enviado(s) para produção."},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const std::int64_t c = open_comanda(table("P2-" + std::to_string(++n)));
    ASSERT_EQ(launch(c, {item("9301"), item("9302"), item("9301")}).status, 200u);
    const json ids = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {c});
    ASSERT_EQ(ids.size(), 3u);
    const std::int64_t lines[] = {ids[0]["ID"], ids[1]["ID"], ids[2]["ID"]};
    const bool sent[] = {k.kitchen_sent, k.bar_sent, k.kitchen_sent};
    const std::string set_sector = "UPDATE FOOD_SETORES_IMP SET IMPRESSORA = ?, TIPO_ENVIO = ? WHERE ID = ?";
    // The sectors change after the launch. The lines already carry their sector's id, so what
    // counts is the printer that the sector has when the send runs.
    sql(set_sector, {k.kitchen_printer, k.kitchen_mode, cozinha});
    sql(set_sector, {k.bar_printer, k.bar_mode, bar});
    printers->kitchen.clear();
    const std::int64_t v = version(c);
    (void)events();
    (void)told();

    auto r = post("/api/food/v1/commands/" + std::to_string(c) + "/send-production", json::object(), ana);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.message(), k.message);
    if (k.status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true,\"message\":\"" + k.message + "\"}");
    } else {
      EXPECT_EQ(r.j()["code"], "INTERNAL_ERROR");
    }

    // The desktop's pending list is asked through its own channel. It must hold just the lines
    // that no printer took, otherwise the cashier would miss a line or print it twice.
    std::set<std::int64_t> waiting;
    for (const auto& p : test::channel_ok(pool(), "food-kitchen-pending", json::object()))
      if (p["ID_COMANDA"] == c) waiting.insert(p["ID"].get<std::int64_t>());
    std::vector<std::string> announced, expected_kinds;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(line(lines[i])["IMPRESSO_COZINHA"], sent[i] ? 1 : 0) << i;
      EXPECT_EQ(line(lines[i])["PROD_STATUS"], sent[i] ? "SENT_TO_PRODUCTION" : "RECEIVED_BY_SERVER") << i;
      EXPECT_EQ(waiting.contains(lines[i]), !sent[i]) << i;
      if (sent[i]) {
        announced.push_back(std::to_string(lines[i]));
        expected_kinds.push_back("ORDER_ITEM_STATUS_CHANGED");
      }
    }
    const auto evs = events();
    std::vector<std::string> items;
    for (const auto& e : evs)
      if (e.contains("itemId")) items.push_back(e["itemId"]);
    // Item events name the printed lines only, in line order. With nothing printed there are none,
    // and neither the comanda nor the desktop hears of the attempt.
    EXPECT_EQ(items, announced);
    if (k.status == 200) {
      expected_kinds.insert(expected_kinds.end(), {"COMMAND_UPDATED", "TABLE_UPDATED"});
      EXPECT_EQ(told(), std::vector<std::string>{"sent_to_production"});
    } else {
      EXPECT_TRUE(told().empty());
    }
    EXPECT_EQ(kinds(evs), expected_kinds);
    // A send that printed nothing leaves the version alone, unlike a send with nothing pending,
    // which bumps it.
    EXPECT_EQ(version(c), v + (k.status == 200 ? 1 : 0));
    const std::size_t tickets = (k.kitchen_sent ? 1u : 0u) + (k.bar_sent ? 1u : 0u);
    if (tickets) {
      // Tickets reach the listener through the print scheduler, some time after the route
      // answered, so the count is compared only after waiting for them.
      EXPECT_TRUE(printers->kitchen.wait_for(tickets));
    }
    EXPECT_EQ(printers->kitchen.connections(), tickets);

    // Once the printer takes jobs again, the waiter's next send gets the rest there.
    if (!k.kitchen_sent) {
      sql("UPDATE FOOD_SETORES_IMP SET IMPRESSORA = 'cozinha', TIPO_ENVIO = 'ESCPOS' WHERE ID IN (?, ?)",
          {cozinha, bar});
      auto again = post("/api/food/v1/commands/" + std::to_string(c) + "/send-production", json::object(), ana);
      // In both cases that get here neither sector had printed, so the second send has to take all
      // three lines on two tickets.
      EXPECT_EQ(again.body, "{\"ok\":true,\"message\":\"3 item(ns) enviado(s) para produção.\"}");
      for (const std::int64_t l : lines) EXPECT_EQ(line(l)["IMPRESSO_COZINHA"], 1);
      EXPECT_TRUE(printers->kitchen.wait_for(2));
    }
  }
}

TEST_F(LanWrites, SplitPreview) {
  const std::int64_t c = open_comanda(table("S1"));
  (void)insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM) VALUES (?, 'x', 100)", {c});
  // Seven people are stored on the comanda, yet a request without a number is split by 1: the
  // preview uses only what the query asks for.
  sql("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 10, PESSOAS = 7 WHERE ID = ?", {c});
  const std::string base = "/api/food/v1/commands/" + std::to_string(c) + "/split-preview";
  auto r = get(base + "?people=3", ana);
  ASSERT_EQ(r.status, 200u) << r.body;
  // 100.00 plus the 10 % fee is 110.00, and a third of it is 36.666, rounded to 36.67. Three
  // shares thus come to one cent more than the total.
  EXPECT_EQ(r.body, "{\"commandId\":\"" + std::to_string(c) + "\",\"splitCount\":3,\"subtotal\":{\"cents\":10000},"
                    "\"serviceFee\":{\"cents\":1000},\"deliveryFee\":{\"cents\":0},\"discount\":{\"cents\":0},"
                    "\"total\":{\"cents\":11000},\"amountPerPerson\":{\"cents\":3667}}");
  struct People { std::string query; int split; };
  // The number of people is held between 1 and 99, and unknown parameters are ignored. "%2B2" is
  // an escaped plus sign followed by 2 and counts as 2.
  const People people[] = {{"", 1}, {"?people=0", 1}, {"?people=1", 1}, {"?people=-4", 1}, {"?people=150", 99},
                           {"?splitCount=3", 1}, {"?x=1&people=%2B2", 2}};
  for (const auto& p : people) EXPECT_EQ(get(base + p.query, ana).j()["splitCount"], p.split) << p.query;
  EXPECT_EQ(get(base, ana).j()["amountPerPerson"], json({{"cents", 11000}}));
  // Sent without a session and answered with 400, so the query is read before the session is
  // checked. Text, a repeated parameter and a fraction are refused instead of being bent into the
  // range.
  for (const char* q : {"?people=abc", "?people=1&people=2", "?people=2.5"}) {
    auto bad = call("GET", base + q, std::nullopt, "");
    EXPECT_EQ(bad.status, 400u) << q;
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string")) << bad.body;
  }
  sql("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 80 WHERE ID = ?", {c});
  // A stored fee of 80 % is cut to 50 %, which is 50.00 on a subtotal of 100.00.
  EXPECT_EQ(get(base, ana).j()["serviceFee"], json({{"cents", 5000}}));
  sql("UPDATE FOOD_COMANDAS SET DESCONTO = 1000 WHERE ID = ?", {c});
  const json all_off = get(base + "?people=2", ana).j();
  // The discount of 1000.00 is cut to what there is to pay, 100.00 + 50.00, so the total ends at 0
  // and never below.
  EXPECT_EQ(all_off["discount"], json({{"cents", 15000}}));
  EXPECT_EQ(all_off["total"], json({{"cents", 0}}));
  EXPECT_EQ(all_off["amountPerPerson"], json({{"cents", 0}}));
  // The answer carries the id as a plain number, not with the leading zeros from the path.
  EXPECT_EQ(get("/api/food/v1/commands/00" + std::to_string(c) + "/split-preview", ana).j()["commandId"], std::to_string(c));
  struct Bad { std::string id; unsigned status; std::string message; };
  const Bad bads[] = {{"987654", 404, "erro Firebird: error: Comanda não encontrada."}, {"0", 500, "ID de comanda inválido."},
                      {"abc", 400, "ID de comanda inválido."}};
  for (const auto& b : bads) {
    auto got = get("/api/food/v1/commands/" + b.id + "/split-preview", ana);
    EXPECT_EQ(got.status, b.status) << b.id;
    EXPECT_EQ(got.message(), b.message) << b.id;
  }
  const std::string nobody = session("tab-split", "Zé", {"VIEW_TABLES"});
  EXPECT_EQ(get(base, nobody).status, 403u);
}

TEST_F(LanWrites, TransferAndMerge) {
  // Other tests also create a table "A3", and a leftover one could be taken as the target.
  sql("UPDATE FOOD_MESAS SET ATIVO = 0");
  const std::int64_t t1 = table("T1"), a3 = table("A3"), busy = table("T9"), off = table("T0", 0);
  const std::int64_t c = open_comanda(t1);
  const std::int64_t other = open_comanda(busy);
  const std::string base = "/api/food/v1/commands/" + std::to_string(c);
  const std::string e = "erro Firebird: error: ";
  std::int64_t v = version(c);
  (void)events();
  auto moved = post(base + "/transfer", {{"targetTableId", " A3 "}}, ana);
  ASSERT_EQ(moved.status, 200u) << moved.body;
  {
    const auto evs = events();
    // The table that is left comes first, then the comanda, then the table it moved to. The
    // devices need both tables, as one becomes free and the other occupied.
    ASSERT_EQ(kinds(evs), (std::vector<std::string>{"TABLE_UPDATED", "COMMAND_UPDATED", "TABLE_UPDATED"}));
    EXPECT_EQ(evs[0]["table"]["id"], std::to_string(t1));
    EXPECT_EQ(evs[2]["table"]["id"], std::to_string(a3));
  }
  EXPECT_EQ(moved.body, "{\"ok\":true,\"message\":\"Mesa transferida com sucesso.\"}");
  EXPECT_EQ(row("SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ?", {c})["ID_MESA"], a3);
  EXPECT_EQ(version(c), v + 1);
  // Back by the table's id, and onto the table it already holds.
  EXPECT_EQ(post(base + "/transfer", {{"targetTableId", std::to_string(t1)}}, ana).status, 200u);
  // The comanda's own table counts as occupied by this very comanda, and that must not be taken
  // for a conflict.
  EXPECT_EQ(post(base + "/transfer", {{"targetTableId", std::to_string(t1)}}, ana).status, 200u);
  struct Case { std::string path; json body; unsigned status; std::string message; };
  // An occupied target gives 409 and points to merging; an unknown, overlong or inactive one gives
  // 404. Comanda 0 reads as a number and is refused one step later than "x", with other words. A
  // merge of a comanda with itself is refused before anything is moved.
  const Case cases[] = {
      {base + "/transfer", {{"targetTableId", "T9"}}, 409,
       e + "A mesa de destino já está ocupada. Use 'Juntar Comandas' para unificá-las."},
      {base + "/transfer", {{"targetTableId", "T0"}}, 404, "Mesa de destino não encontrada."},
      {base + "/transfer", {{"targetTableId", std::string(300, 'T')}}, 404, "Mesa de destino não encontrada."},
      {base + "/transfer", {{"targetTableId", std::to_string(off)}}, 404, "Mesa de destino não encontrada."},
      {base + "/transfer", {{"targetTableId", "  "}}, 400, "Informe a mesa de destino."},
      {"/api/food/v1/commands/x/transfer", {{"targetTableId", "A3"}}, 400, "ID de comanda inválido."},
      {"/api/food/v1/commands/0/transfer", {{"targetTableId", "A3"}}, 400, "Informe a comanda e a mesa de destino."},
      {"/api/food/v1/commands/987654/transfer", {{"targetTableId", "A3"}}, 400, e + "Comanda não encontrada."},
      {base + "/merge", {{"sourceCommandId", std::to_string(c)}}, 400, "Informe duas comandas distintas (origem e destino)."},
      {base + "/merge", {{"sourceCommandId", " "}}, 400, "ID da comanda de origem inválido."},
      {"/api/food/v1/commands/1.5/merge", {{"sourceCommandId", "1"}}, 400, "ID da comanda de destino inválido."},
      {base + "/merge", {{"sourceCommandId", "987654"}}, 400, e + "Comanda de origem não encontrada."},
  };
  (void)events();
  for (const auto& k : cases) {
    auto got = post(k.path, k.body, ana);
    EXPECT_EQ(got.status, k.status) << k.path << " " << k.body.dump() << " " << got.body;
    EXPECT_EQ(got.message(), k.message) << k.path << " " << k.body.dump();
  }
  // No refusal may announce a change, and the comanda still sits on its table.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(row("SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ?", {c})["ID_MESA"], t1);
  for (const char* body : {"{\"targetTableId\":7}", "{}", "{\"targetTableId\":null}"})
    EXPECT_EQ(call("POST", base + "/transfer", std::string(body), "").status, 422u) << body;
  // The body fits but the path's id is no number, and the answer is 401: the order is body, then
  // session, then the id in the path.
  EXPECT_EQ(call("POST", "/api/food/v1/commands/x/transfer", std::string("{\"targetTableId\":\"1\"}"), "").status, 401u);
  const std::string waiter = session("tab-merge", "Rui", {"TRANSFER_TABLE_OR_COMMAND"});
  EXPECT_EQ(post(base + "/merge", {{"sourceCommandId", std::to_string(other)}}, waiter).message(),
            "Usuário Rui sem permissão (MERGE_COMMANDS) para executar esta operação.");

  (void)insert("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO) VALUES (?, 'da outra')", {other});
  v = version(c);
  (void)events();
  (void)told();
  // The path names the comanda that stays and the body the one that is dissolved into it. Mixing
  // them up would cancel the wrong one.
  auto merged = post(base + "/merge", {{"sourceCommandId", "+" + std::to_string(other)}}, ana);
  ASSERT_EQ(merged.status, 200u) << merged.body;
  {
    const auto evs = events();
    ASSERT_EQ(kinds(evs), (std::vector<std::string>{"TABLE_UPDATED", "COMMAND_UPDATED", "TABLE_UPDATED"}));
    // The first event is about the table of the dissolved comanda, which is now free.
    EXPECT_EQ(evs[0]["table"]["id"], std::to_string(busy));
    EXPECT_EQ(evs[1]["command"]["id"], std::to_string(c));
    EXPECT_EQ(told(), std::vector<std::string>{"commands_merged"});
  }
  EXPECT_EQ(merged.body, "{\"ok\":true,\"message\":\"Comandas unificadas com sucesso.\"}");
  // The source comanda is kept as a cancelled row, with its line now under the target.
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ?", {other})["STATUS"], "CANCELADA");
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c}), 1);
  EXPECT_EQ(version(c), v + 1);
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = ?", {c});
  EXPECT_EQ(post(base + "/transfer", {{"targetTableId", "A3"}}, ana).message(),
            e + "Apenas comandas abertas podem ser transferidas.");
}

// ---------------------------------------------------------------- one item

TEST_F(LanLaunch, ItemCancellationAndStatus) {
  const std::int64_t c = open_comanda(table("I1"));
  // Each line has its part below: 0 is cancelled before being sent, 1 after it, 2 goes through the
  // kitchen's statuses, and 3 stays active until the comanda is closed.
  auto launched = launch(c, {item("9301"), item("9302"), item("9301"), item("9302")});
  ASSERT_EQ(launched.status, 200u);
  const json ids = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {c});
  const auto id = [&](int i) { return std::to_string(ids[i]["ID"].get<std::int64_t>()); };
  const auto cancel = [&](const std::string& item_id, const json& body, const std::string& token) {
    return post("/api/food/v1/order-items/" + item_id + "/cancel", body, token);
  };
  const auto status = [&](const std::string& item_id, const std::string& value, const std::string& token = "") {
    return put("/api/food/v1/order-items/" + item_id + "/status", {{"status", value}}, token.empty() ? ana : token);
  };
  const std::string waiter = session("tab-w", "Bia", {"CANCEL_UNSENT_ITEM", "UPDATE_KITCHEN_STATUS"});
  const std::string none = session("tab-n", "Zé", {"VIEW_TABLES"});

  // Marks the line as printed, which is what makes it a sent item: cancelling it now takes a
  // stronger permission and a reason.
  sql("UPDATE FOOD_COMANDA_ITENS SET IMPRESSO_COZINHA = 1 WHERE ID = " + id(1));
  struct Cancel { std::string item; json body; std::string token; unsigned status; std::string message; };
  const Cancel cancels[] = {
      {id(0), {{"reason", " "}}, none, 403, "Usuário sem permissão para cancelar itens."},
      {id(1), json::object(), waiter, 403, "Usuário Bia sem permissão (CANCEL_SENT_ITEM) para executar esta operação."},
      {id(1), {{"reason", "  "}}, ana, 400, "Informe o motivo do cancelamento para itens já enviados à produção."},
      {"987654", json::object(), ana, 404, "Item não encontrado."},
      {"x", json::object(), ana, 400, "ID de item inválido."},
      {id(0), json::object(), waiter, 200, "Item cancelado com sucesso."},
      {id(0), json::object(), none, 200, "Item já estava cancelado."},
      {id(1), {{"reason", " " + std::string(300, 'm') + " "}}, ana, 200, "Item cancelado com sucesso."},
  };
  std::int64_t v = version(c);
  (void)events();
  std::vector<std::string> seen;
  for (const auto& k : cancels) {
    auto got = cancel(k.item, k.body, k.token);
    EXPECT_EQ(got.status, k.status) << k.message << " " << got.body;
    EXPECT_EQ(got.message(), k.message);
    // Joins type and status into one word, so the comparison below also shows which status was
    // announced.
    for (const auto& e : events()) seen.push_back(e["eventType"].get<std::string>() + (e.contains("status") ? ":" + e["status"].get<std::string>() : ""));
  }
  // Two cancellations told; the repeated one and the refusals told nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"ORDER_ITEM_STATUS_CHANGED:CANCELLED", "COMMAND_UPDATED", "TABLE_UPDATED",
                                            "ORDER_ITEM_STATUS_CHANGED:CANCELLED", "COMMAND_UPDATED", "TABLE_UPDATED"}));
  EXPECT_EQ(version(c), v + 2);
  EXPECT_EQ(row("SELECT STATUS, PROD_STATUS, OBSERVACOES FROM FOOD_COMANDA_ITENS WHERE ID = " + id(0)),
            json({{"STATUS", "CANCELADO"}, {"PROD_STATUS", "CANCELLED"}, {"OBSERVACOES", "CANCELADO (Bia)"}}));
  const std::string note = row("SELECT OBSERVACOES FROM FOOD_COMANDA_ITENS WHERE ID = " + id(1))["OBSERVACOES"];
  // The note is cut to 290 characters. "CANCELADO (Ana): " takes 17 of them, which leaves 273 of
  // the 300 letters of the reason.
  EXPECT_EQ(note, common::first_chars("CANCELADO (Ana): " + std::string(300, 'm'), 290));
  EXPECT_EQ(note.size(), 290u);
  // Blanks and mixed case in the stored status still mean cancelled, as a row may have been
  // written elsewhere.
  sql("UPDATE FOOD_COMANDA_ITENS SET STATUS = '  Cancelado ' WHERE ID = " + id(1));
  EXPECT_EQ(cancel(id(1), json::object(), none).message(), "Item já estava cancelado.");

  struct Status { std::string item; std::string value; unsigned status; std::string message; };
  // The value is trimmed and turned to upper case before it is checked, which is why the message
  // shows PRONTO. CANCELLED is refused here although it is a stored status: an item can be
  // cancelled only through its own route, with its permission and reason checks.
  const Status statuses[] = {
      {id(2), " preparing ", 200, "Status de produção atualizado."},
      {id(2), "Pronto", 400, "Status de produção inválido: PRONTO"},
      {id(2), "CANCELLED", 400, "Status de produção inválido: CANCELLED"},
      {id(2), "", 400, "Status de produção inválido: "},
      {id(0), "READY", 409, "Não é possível alterar o status de um item cancelado."},
      {"987654", "READY", 404, "Item não encontrado."},
      {"1x", "READY", 400, "ID de item inválido."},
  };
  for (const auto& k : statuses) {
    auto got = status(k.item, k.value);
    EXPECT_EQ(got.status, k.status) << k.value << " " << got.body;
    EXPECT_EQ(got.message(), k.message) << k.value;
  }
  // An item the kitchen works on counts as printed, although no ticket was made for it, so the
  // desktop will not print it again.
  EXPECT_EQ(row("SELECT PROD_STATUS, IMPRESSO_COZINHA FROM FOOD_COMANDA_ITENS WHERE ID = " + id(2)),
            json({{"PROD_STATUS", "PREPARING"}, {"IMPRESSO_COZINHA", 1}}));
  // The value is invalid too, but the answer is 403: the permission is checked before the value.
  EXPECT_EQ(status(id(2), "UPDATE", none).status, 403u);
  // READY stamps PRONTO_EM every time; ENVIADO_EM keeps its first value.
  sql("UPDATE FOOD_COMANDA_ITENS SET ENVIADO_EM = '2020-01-01 10:00:00', PRONTO_EM = '2020-01-01 11:00:00' WHERE ID = " + id(2));
  ASSERT_EQ(status(id(2), "ready").status, 200u);
  json stamps = row("SELECT ENVIADO_EM, EXTRACT(YEAR FROM PRONTO_EM) AS Y FROM FOOD_COMANDA_ITENS WHERE ID = " + id(2));
  EXPECT_EQ(stamps["ENVIADO_EM"], "2020-01-01T10:00:00");
  EXPECT_GT(stamps["Y"].get<std::int64_t>(), 2020);
  // The item is READY already. Setting the old time again shows that repeating the same status
  // writes a new one.
  sql("UPDATE FOOD_COMANDA_ITENS SET PRONTO_EM = '2020-01-01 11:00:00' WHERE ID = " + id(2));
  ASSERT_EQ(status(id(2), "READY").status, 200u);
  EXPECT_GT(row("SELECT EXTRACT(YEAR FROM PRONTO_EM) AS Y FROM FOOD_COMANDA_ITENS WHERE ID = " + id(2))["Y"].get<std::int64_t>(), 2020);
  // Going back to the first status undoes neither the print flag nor the time of sending, so the
  // line is not printed a second time.
  ASSERT_EQ(status(id(2), "RECEIVED_BY_SERVER").status, 200u);
  EXPECT_EQ(row("SELECT PROD_STATUS, IMPRESSO_COZINHA, ENVIADO_EM FROM FOOD_COMANDA_ITENS WHERE ID = " + id(2)),
            json({{"PROD_STATUS", "RECEIVED_BY_SERVER"}, {"IMPRESSO_COZINHA", 1}, {"ENVIADO_EM", "2020-01-01T10:00:00"}}));

  // A desktop close or merge that locks the comanda between a device's read
  // of the item and its write: the cancel waits for it, then finds the
  // comanda ended and writes nothing; a close that gives up lets it through.
  // The device is held between its read and its write by its item's print
  // sector, locked meanwhile by another writer.
  struct Race { const char* desk; bool commits; unsigned status; std::string message; const char* after; };
  // In the first two races the desktop commits and the device gets 409 with its line still active.
  // In the third the desktop rolls back and the waiting cancellation goes through.
  const Race races[] = {
      {"close", true, 409, "Comanda já foi fechada ou cancelada.", "ATIVO"},
      {"merge", true, 409, "Comanda já foi fechada ou cancelada.", "ATIVO"},
      {"rollback", false, 200, "Item cancelado com sucesso.", "CANCELADO"},
  };
  for (std::size_t k = 0; k < std::size(races); ++k) {
    const Race& r = races[k];
    const std::int64_t held = open_comanda(table("R" + std::to_string(k)));
    const std::int64_t into = open_comanda(table("D" + std::to_string(k)));
    ASSERT_EQ(launch(held, {item("9301")}).status, 200u);
    const json launched_line = row("SELECT ID, ID_SETOR_IMP FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {held});
    const std::int64_t line = arg_i64_lan(launched_line, "ID"), sector = arg_i64_lan(launched_line, "ID_SETOR_IMP");
    // The race depends on this sector: a line without one would not be held up, and the device
    // could finish before the desktop takes its lock.
    ASSERT_GT(sector, 0);
    const std::int64_t v_held = version(held), v_into = version(into);
    Reply got;
    std::atomic<bool> answered{false};
    // Declared outside both transactions, as it is started in the inner one and has to be joined
    // after the outer one ended.
    std::thread device;
    const db::Param h[] = {held};
    // The outer transaction plays the desktop and the inner one holds the device back. The inner
    // one locks the sector, starts the device and gives it time to run into that lock; the outer
    // one then locks the comanda; when the inner one ends, the device goes on and meets the
    // comanda's lock.
    auto desk = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& close) -> db::ClientResult<void> {
      auto held_back = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& other) -> db::ClientResult<void> {
        const db::Param s[] = {sector};
        // In Firebird, WITH LOCK keeps the row locked until its transaction ends, here at the end
        // of the inner lambda.
        if (auto l = other.query("SELECT ID FROM FOOD_SETORES_IMP WHERE ID = ? WITH LOCK", s); !l)
          return std::unexpected(std::move(l.error()));
        device = std::thread([&] {
          got = cancel(std::to_string(line), {{"reason", "desistiu"}}, ana);
          answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken while the sector is still locked. Were the inner transaction to end first, the
        // device could write before the desktop had the comanda.
        auto l = close.query("SELECT * FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK", h);
        if (!l) return std::unexpected(std::move(l.error()));
        return {};
      });
      if (!held_back) return std::unexpected(db::ClientError::other(db::db_error_message(held_back.error())));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The device is free of the sector by now, so if it has not answered after half a second it
      // is waiting for the comanda. An answer here would mean that the cancellation ignores the
      // lock.
      EXPECT_FALSE(answered) << r.desk;
      EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {line})["STATUS"], "ATIVO") << r.desk;
      if (std::string_view(r.desk) == "close")
        return close.exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = ?", h);
      // Returning an error makes the transaction roll back. The race expects desk to hold that
      // error, as its commits value is false.
      if (std::string_view(r.desk) == "rollback") return std::unexpected(db::ClientError::other("desistiu"));
      // The target comes first because the statement sets the new comanda before it filters by the
      // old one. The line itself survives the merge, so the device must notice that its comanda
      // has ended and not merely that the line still exists.
      const db::Param m[] = {into, held};
      if (auto e = close.exec("UPDATE FOOD_COMANDA_ITENS SET ID_COMANDA = ? WHERE ID_COMANDA = ? AND STATUS = 'ATIVO'", m);
          !e)
        return e;
      return close.exec("UPDATE FOOD_COMANDAS SET STATUS = 'CANCELADA' WHERE ID = ?", h);
    });
    // Runs on the error paths too: destroying a thread that is still joinable ends the whole
    // program. The check covers the case where the sector could not be locked and the device never
    // started.
    if (device.joinable()) device.join();
    EXPECT_EQ(desk.has_value(), r.commits) << r.desk << " " << (desk ? "" : db::db_error_message(desk.error()));
    EXPECT_EQ(got.status, r.status) << r.desk << " " << got.body;
    EXPECT_EQ(got.message(), r.message) << r.desk;
    EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {line})["STATUS"], r.after) << r.desk;
    // Only the cancellation itself bumps a version. The desktop's statements above do not touch
    // that column, so a change in either comanda would come from a device that should have written
    // nothing.
    EXPECT_EQ(version(held), v_held + (r.status == 200 ? 1 : 0)) << r.desk;
    EXPECT_EQ(version(into), v_into) << r.desk;
  }

  // A closed comanda's items are no longer changed from a device.
  sql("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = ?", {c});
  v = version(c);
  EXPECT_EQ(status(id(3), "READY").status, 409u);
  EXPECT_EQ(cancel(id(3), json::object(), ana).message(), "Comanda já foi fechada ou cancelada.");
  EXPECT_EQ(row("SELECT STATUS, PROD_STATUS FROM FOOD_COMANDA_ITENS WHERE ID = " + id(3)),
            json({{"STATUS", "ATIVO"}, {"PROD_STATUS", "RECEIVED_BY_SERVER"}}));
  EXPECT_EQ(version(c), v);
  // Sent without a session: the shape of the body is refused first here as well.
  for (const char* body : {"{\"reason\":3}", "{\"reason\":null}", "{\"reason\":\"a\",\"reason\":\"b\"}"})
    EXPECT_EQ(call("POST", "/api/food/v1/order-items/1/cancel", std::string(body), "").status, 422u) << body;
  for (const char* body : {"{}", "{\"status\":null}", "{\"status\":1}"})
    EXPECT_EQ(call("PUT", "/api/food/v1/order-items/1/status", std::string(body), "").status, 422u) << body;
}

// ---------------------------------------------------------------- opening

TEST_F(LanWrites, OpeningAComanda) {
  sql("UPDATE FOOD_MESAS SET ATIVO = 0");
  const std::int64_t t05 = table("05"), off = table("66", 0);
  const std::int64_t by_id = table("Z");
  const std::int64_t comandas = count("SELECT COUNT(*) FROM FOOD_COMANDAS");
  // Gives 0 when the answer is no object, so a failed opening leads to a lookup that finds no
  // comanda instead of a crash.
  const auto opened = [&](const Reply& r) { return r.j().is_object() ? arg_i64_lan(r.j(), "id") : 0; };
  const auto head = [&](std::int64_t id) {
    return row("SELECT TIPO, ID_MESA, PESSOAS, CAST(TAXA_SERVICO_PCT AS DOUBLE PRECISION) AS FEE, CLIENTE_TELEFONE, "
               "ENDERECO_ENTREGA, ORIGEM, GARCOM_NOME FROM FOOD_COMANDAS WHERE ID = ?", {id});
  };
  struct Case { json body; unsigned status; std::string message; std::optional<std::int64_t> table; const char* tipo; };
  // The number 5 finds the table "05", and a number may also be a table's id; inactive tables are
  // found by neither. The TABLE channel demands a table, whereas an unknown or empty channel opens
  // a comanda of the same type without one.
  const Case cases[] = {
      {{{"channel", " table "}, {"tableNumber", 5}, {"peopleCount", 0}}, 200, "", t05, "MESA"},
      {{{"channel", "TABLE"}, {"tableNumber", by_id}}, 200, "", by_id, "MESA"},
      {{{"channel", "TABLE"}, {"tableNumber", 66}}, 400, "Mesa informada não foi encontrada no cadastro do PDV.", {}, ""},
      {{{"channel", "TABLE"}, {"tableNumber", off}}, 400, "Mesa informada não foi encontrada no cadastro do PDV.", {}, ""},
      {{{"channel", "table"}}, 400, "Mesa informada não foi encontrada no cadastro do PDV.", {}, ""},
      {{{"channel", "Balcão"}, {"peopleCount", 120}}, 200, "", std::nullopt, "MESA"},
      {{{"channel", ""}}, 200, "", std::nullopt, "MESA"},
      {{{"channel", "COUNTER"}, {"tableNumber", nullptr}}, 200, "", std::nullopt, "BALCAO"},
  };
  for (const auto& k : cases) {
    auto r = post("/api/food/v1/commands", k.body, ana);
    EXPECT_EQ(r.status, k.status) << k.body.dump() << " " << r.body;
    if (k.status != 200) {
      EXPECT_EQ(r.message(), k.message);
      continue;
    }
    const json h = head(opened(r));
    EXPECT_EQ(h["TIPO"], k.tipo) << k.body.dump();
    EXPECT_EQ(h["ID_MESA"], k.table ? json(*k.table) : json(nullptr)) << k.body.dump();
    EXPECT_EQ(h["ORIGEM"], "GARCOM_LAN");
    EXPECT_EQ(h["GARCOM_NOME"], "Ana");
  }
  // Five of the eight cases succeed; the three refused ones must not leave a comanda behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDAS"), comandas + 5);
  // A count of 0 people was sent and is stored as 1.
  EXPECT_EQ(head(count("SELECT MAX(ID) FROM FOOD_COMANDAS WHERE TIPO = 'MESA' AND ID_MESA = ?", {t05}))["PESSOAS"], 1);

  // The table's comanda again; a telephone sent with it replaces the stored one.
  auto again = post("/api/food/v1/commands", {{"channel", "TABLE"}, {"tableNumber", 5}, {"customerPhone", " 1199 "}}, ana);
  // A table has one open comanda, so opening it again returns the same one rather than a second.
  EXPECT_EQ(opened(again), count("SELECT MAX(ID) FROM FOOD_COMANDAS WHERE ID_MESA = ?", {t05}));
  EXPECT_EQ(head(opened(again))["CLIENTE_TELEFONE"], "1199");

  // A takeaway carries no table fee; a delivery joins its address and neighbourhood.
  auto pickup = post("/api/food/v1/commands", {{"channel", "pickup"}}, ana);
  // The takeaway is stored with the table type, so the fee of 0 is what sets it apart here.
  EXPECT_EQ(head(opened(pickup))["FEE"], 0.0);
  EXPECT_EQ(head(opened(pickup))["TIPO"], "MESA");
  auto delivery = post("/api/food/v1/commands",
                       {{"channel", "DELIVERY"}, {"deliveryAddress", " Rua X "}, {"deliveryNeighborhood", "Centro "}}, ana);
  EXPECT_EQ(head(opened(delivery))["ENDERECO_ENTREGA"], "Rua X - Centro");
  EXPECT_EQ(head(opened(delivery))["TIPO"], "DELIVERY");
  auto lone = post("/api/food/v1/commands", {{"channel", "DELIVERY"}, {"deliveryNeighborhood", "Centro"}}, ana);
  // A neighbourhood without a street is no address to deliver to, and nothing is stored.
  EXPECT_EQ(head(opened(lone))["ENDERECO_ENTREGA"], nullptr);

  // Permissions by channel.
  const std::string counter_only = session("tab-counter", "Caio", {"COUNTER_SERVICE"});
  // The accented word is not a channel the server knows, so it counts as a table and asks for the
  // table permission. Holding the counter permission does not help there, though it is enough for
  // PICKUP.
  EXPECT_EQ(post("/api/food/v1/commands", {{"channel", "Balcão"}}, counter_only).message(),
            "Usuário Caio sem permissão (OPEN_TABLE) para executar esta operação.");
  EXPECT_EQ(post("/api/food/v1/commands", {{"channel", "DELIVERY"}}, counter_only).status, 403u);
  EXPECT_EQ(post("/api/food/v1/commands", {{"channel", "PICKUP"}}, counter_only).status, 200u);

  // Replays: the header over the body, the stored summary and nothing else.
  sql("DELETE FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID IN ('op-h', 'op-b', 'op-launch-stored')");
  auto first = post("/api/food/v1/commands", {{"channel", "COUNTER"}, {"operationId", "op-b"}}, ana,
                    "idempotency-key: op-h\r\n");
  ASSERT_EQ(first.status, 200u);
  // Both ids were sent and the header's wins: one row, and the lookup below finds it under 'op-h'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID IN ('op-h', 'op-b')"), 1);
  EXPECT_EQ(row("SELECT TIPO, TERMINAL_ID, COMANDA_ID, RECEIPT_JSON FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-h'"),
            json({{"TIPO", "OPEN_COMMAND"}, {"TERMINAL_ID", "tab-ana"}, {"COMANDA_ID", opened(first)}, {"RECEIPT_JSON", first.body}}));
  // Changes the comanda behind the receipt's back. A summary built anew would show the new name,
  // so the equal body below proves that the replay comes from the stored text.
  sql("UPDATE FOOD_COMANDAS SET CLIENTE_NOME = 'mudou' WHERE ID = ?", {opened(first)});
  const std::int64_t before = count("SELECT COUNT(*) FROM FOOD_COMANDAS");
  const std::int64_t v = version(opened(first));
  (void)events();
  (void)told();
  // A header of nothing but blanks counts as absent, and the id in the body is used instead.
  auto replay = post("/api/food/v1/commands", {{"channel", "COUNTER"}, {"operationId", "op-h"}}, ana,
                     "idempotency-key: \t \r\n");
  EXPECT_EQ(replay.body, first.body);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDAS"), before);
  EXPECT_EQ(version(opened(first)), v);
  // A launch receipt under the same id does not stop an opening, which takes the row over.
  sql("INSERT INTO FOOD_OPERACOES_IDEMP (OPERATION_ID, TERMINAL_ID, TIPO, RECEIPT_JSON) VALUES ('op-launch-stored', 't', "
      "'LAUNCH_ORDER', '{\"operationId\":\"x\"}')");
  // The reverse case, a launch that meets an opening's receipt, fails; an opening simply proceeds
  // and replaces the row.
  auto over = post("/api/food/v1/commands", {{"channel", "COUNTER"}, {"operationId", "op-launch-stored"}}, ana);
  ASSERT_EQ(over.status, 200u);
  EXPECT_EQ(row("SELECT TIPO FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-launch-stored'")["TIPO"], "OPEN_COMMAND");
  EXPECT_EQ(post("/api/food/v1/commands", {{"channel", "COUNTER"}, {"operationId", std::string(81, 'o')}}, ana).message(),
            "operationId inválido.");

  // The same id from eight connections at once: one comanda, one receipt.
  const std::int64_t start = count("SELECT COUNT(*) FROM FOOD_COMANDAS");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves; no lock is needed.
  std::vector<Reply> replies(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      replies[i] = post("/api/food/v1/commands", {{"channel", "COUNTER"}}, ana, "idempotency-key: op-eight\r\n");
    });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.body, replies[0].body);
  // Eight equal answers alone would not be enough: the count shows that the seven others did not
  // open a comanda and throw it away unnoticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDAS"), start + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-eight'"), 1);

  // Bodies that do not fit are refused in plain text before the gate.
  for (const char* body : {"{\"channel\":\"TABLE\",\"peopleCount\":null}", "{\"channel\":\"TABLE\",\"tableNumber\":2.5}",
                           "{\"peopleCount\":2}", "{\"channel\":\"TABLE\",\"tableNumber\":2147483648}",
                           "{\"channel\":\"TABLE\",\"notes\":5}"}) {
    auto r = call("POST", "/api/food/v1/commands", std::string(body), "");
    EXPECT_EQ(r.status, 422u) << body << " " << r.body;
  }
  EXPECT_EQ(call("POST", "/api/food/v1/commands", std::string("{\"channel\":\"TABLE\"}"), "").status, 401u);
}

// ---------------------------------------------------------------- kitchen dispatch

TEST_F(LanDispatch, PrintsAfterTheLaunchAndMarksWhatAPrinterTook) {
  const std::int64_t c = open_comanda(table("K1"));
  // Auto print off: nothing printed, the lines wait at the server.
  ASSERT_EQ(launch(c, {item("9301")}, "op-k-off").status, 200u);
  // Nothing signals that no print is coming, so the test allows a moment for one to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(printers->kitchen.connections(), 0u);
  const std::int64_t off_line = count("SELECT MAX(ID) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c});
  EXPECT_EQ(line(off_line)["PROD_STATUS"], "RECEIVED_BY_SERVER");
  EXPECT_EQ(line(off_line)["IMPRESSO_COZINHA"], 0);

  // On: a kitchen line and a bar line whose sector has no printer; the desktop's pending line prints along.
  auto_print(true);
  (void)events();
  // Capturing must start before the launch, since the dispatch runs on its own after the answer
  // and may write its warning at any time from then on.
  testing::internal::CaptureStderr();
  auto r = launch(c, {{{"productId", "9301"}, {"quantity", 1}, {"observations", "ao ponto"}}, item("9302")}, "op-k-on");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Four events come with the launch. The fifth is sent after the print attempt, so waiting for it
  // also makes sure that the warning is in the captured text.
  const auto evs = events_within(5);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(printers->kitchen.wait_for(1));
  std::vector<std::string> statuses;
  for (const auto& e : evs)
    statuses.push_back(e["eventType"].get<std::string>() + (e.contains("status") ? ":" + e["status"].get<std::string>() : ""));
  // Announced as sent at once; the bar line is told back to the server's queue.
  EXPECT_EQ(statuses, (std::vector<std::string>{"ORDER_ITEM_STATUS_CHANGED:SENT_TO_PRODUCTION",
                                                "ORDER_ITEM_STATUS_CHANGED:SENT_TO_PRODUCTION", "COMMAND_UPDATED",
                                                "TABLE_UPDATED", "ORDER_ITEM_STATUS_CHANGED:RECEIVED_BY_SERVER"}));
  EXPECT_NE(err.find("[Quintavelor Food LAN] Aviso ao imprimir comanda #" + std::to_string(c) + ": "), std::string::npos)
      << err;
  const json ids = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {c});
  // Index 0 is the line launched while automatic printing was off; the two new lines follow it.
  const std::int64_t kitchen_line = ids[1]["ID"], bar_line = ids[2]["ID"];
  EXPECT_EQ(evs[4]["itemId"], std::to_string(bar_line));
  EXPECT_EQ(line(kitchen_line)["PROD_STATUS"], "SENT_TO_PRODUCTION");
  EXPECT_EQ(line(kitchen_line)["IMPRESSO_COZINHA"], 1);
  EXPECT_EQ(line(bar_line)["PROD_STATUS"], "RECEIVED_BY_SERVER");
  EXPECT_EQ(line(bar_line)["IMPRESSO_COZINHA"], 0);
  // The earlier line, pending since auto print was off, went on the same ticket.
  EXPECT_EQ(line(off_line)["IMPRESSO_COZINHA"], 1);
  // One ticket for both kitchen lines, the earlier one included. A second ticket would mean that
  // the pending line was printed separately.
  const auto tickets = printers->kitchen.received();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(tickets[0].find("ao ponto"), std::string::npos);

  // A replay prints nothing again.
  printers->kitchen.clear();
  // Automatic printing is still on, so only the recognised operation id keeps this from reaching
  // the kitchen a second time.
  ASSERT_EQ(launch(c, {item("9301")}, "op-k-on").status, 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(printers->kitchen.connections(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(LanDispatch, KeepsALaterStatusAndPrintsOncePerComanda) {
  const std::int64_t c = open_comanda(table("K2"));
  ASSERT_EQ(launch(c, {item("9301"), item("9301")}, "op-k-twice").status, 200u);
  const json ids = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {c});
  const std::vector<RoutedItem> lines = {{static_cast<std::int32_t>(ids[0]["ID"].get<std::int64_t>()), "KITCHEN"},
                                         {static_cast<std::int32_t>(ids[1]["ID"].get<std::int64_t>()), "KITCHEN"}};
  // A kitchen display set the first line READY before the dispatch marked it.
  sql("UPDATE FOOD_COMANDA_ITENS SET PROD_STATUS = 'READY', ENVIADO_EM = '2020-01-01 10:00:00' WHERE ID = ?",
      {static_cast<std::int64_t>(lines[0].id)});
  (void)events();
  // Both dispatches get the same lines at the same time, as two devices might cause. One has to
  // print and the other has to find nothing left to do.
  std::thread a([&] { run_kitchen_dispatch(lines, pool(), static_cast<std::int32_t>(c)); });
  std::thread b([&] { run_kitchen_dispatch(lines, pool(), static_cast<std::int32_t>(c)); });
  a.join();
  b.join();
  ASSERT_TRUE(printers->kitchen.wait_for(1));
  // The first ticket has arrived; the pause gives a second one the chance to show up before the
  // connections are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(printers->kitchen.connections(), 1u);
  // The print sets the flag but leaves the later status and the earlier time of sending alone.
  EXPECT_EQ(line(lines[0].id), json({{"PROD_STATUS", "READY"}, {"IMPRESSO_COZINHA", 1}, {"ENVIADO_EM", "2020-01-01T10:00:00"}}));
  EXPECT_EQ(line(lines[1].id)["PROD_STATUS"], "SENT_TO_PRODUCTION");
  // The dispatch that found them printed by the other says nothing of them still waiting at the server.
  for (const auto& e : events()) EXPECT_NE(e.value("status", ""), "RECEIVED_BY_SERVER") << e.dump();
}

TEST_F(LanDispatch, ALaunchedLineCancelledMeanwhileIsNotToldBackToTheQueue) {
  const std::int64_t c = open_comanda(table("K3"));
  // Auto print off: the desktop's line and the two launched ones wait.
  ASSERT_EQ(launch(c, {item("9301")}, "op-k3-desk").status, 200u);
  ASSERT_EQ(launch(c, {item("9301"), item("9301")}, "op-k3-two").status, 200u);
  const json ids = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {c});
  ASSERT_EQ(ids.size(), 3u);
  // Only the two launched lines are handed over; the first id belongs to the desktop's line, which
  // the dispatch picks up by itself.
  const std::vector<RoutedItem> lines = {{static_cast<std::int32_t>(ids[1]["ID"].get<std::int64_t>()), "KITCHEN"},
                                         {static_cast<std::int32_t>(ids[2]["ID"].get<std::int64_t>()), "KITCHEN"}};
  // The second launched line is cancelled before the dispatch prints: the
  // ticket carries the first and the desktop's line, as many as were launched.
  sql("UPDATE FOOD_COMANDA_ITENS SET STATUS = 'CANCELADO', PROD_STATUS = 'CANCELLED' WHERE ID = ?",
      {static_cast<std::int64_t>(lines[1].id)});
  (void)events();
  // Called directly and not through the server, so the events it sends are in the channel when it
  // returns. Two lines were launched and two are printed, but not the same two: a comparison by
  // number alone would miss the cancelled one, and it must not be announced as waiting again.
  run_kitchen_dispatch(lines, pool(), static_cast<std::int32_t>(c));
  ASSERT_TRUE(printers->kitchen.wait_for(1));
  EXPECT_EQ(line(lines[0].id)["IMPRESSO_COZINHA"], 1);
  EXPECT_EQ(line(ids[0]["ID"].get<std::int64_t>())["IMPRESSO_COZINHA"], 1);
  for (const auto& e : events()) EXPECT_NE(e.value("status", ""), "RECEIVED_BY_SERVER") << e.dump();
}

// ---------------------------------------------------------------- several devices at once

TEST_F(LanLaunch, SeveralDevicesAtOnce) {
  std::vector<std::string> devices;
  for (int i = 0; i < 8; ++i) devices.push_back(session("tab-many-" + std::to_string(i), "Garçom " + std::to_string(i), kEveryPermission));
  const std::int64_t c = open_comanda(table("M1"));
  sql("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 10 WHERE ID = ?", {c});

  // One operation id from eight devices, round after round: one receipt, one set of lines.
  for (int round = 0; round < 3; ++round) {
    const std::string op = "op-many-" + std::to_string(round);
    // Taken anew in each round, as the rounds add to the same comanda.
    const std::int64_t v = version(c), lines = count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c});
    std::vector<Reply> replies(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { replies[i] = launch(c, {item("9301"), item("9302")}, op, devices[i]); });
    for (auto& t : threads) t.join();
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.body, replies[0].body);
    }
    // Two lines and one bump for eight requests: the seven others answered from the receipt.
    EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c}), lines + 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = ?", {op}), 1);
    EXPECT_EQ(version(c), v + 1);
  }

  // Four devices launching their own orders while the desktop reads and prints the comanda.
  const std::int64_t v = version(c);
  const std::int64_t lines = count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c});
  const double before = test::channel_ok(pool(), "food-comanda-get", json{{"id", c}})["totais"]["totalFinal"];
  std::atomic<bool> done{false};
  // Keeps reading and printing the comanda until the launches are over, so these meet another user
  // of the same rows. Its results do not matter, only that it neither fails a launch nor changes
  // the version.
  std::thread desk([&] {
    while (!done) {
      (void)app::dispatch_channel(pool(), "food-comanda-get", json{{"id", c}});
      (void)app::dispatch_channel(pool(), "food-kitchen-print", json{{"comandaId", c}});
    }
  });
  // One list per device, each filled by its own thread, so no lock is needed.
  std::vector<std::vector<Reply>> got(4);
  std::vector<std::thread> threads;
  for (int d = 0; d < 4; ++d)
    threads.emplace_back([&, d] {
      for (int k = 0; k < 5; ++k)
        got[d].push_back(launch(c, {item("9302")}, "op-four-" + std::to_string(d) + "-" + std::to_string(k), devices[d]));
    });
  for (auto& t : threads) t.join();
  // Has to be set before the join, as the desktop's loop ends on nothing else. The fatal
  // assertions come after the join, because leaving the test with a running thread would end the
  // program.
  done = true;
  desk.join();
  // A set, so two receipts with the same total would leave it short of the twenty values expected.
  std::set<std::int64_t> totals;
  for (const auto& replies : got)
    for (const auto& r : replies) {
      ASSERT_EQ(r.status, 200u) << r.body;
      totals.insert(r.j()["serverValidatedTotal"]["cents"].get<std::int64_t>());
    }
  EXPECT_EQ(version(c), v + 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {c}), lines + 20);
  // Each launch adds 7.50 and its fee: each receipt holds the total just after it.
  std::set<std::int64_t> expected;
  // 7.50 and its 10 % fee are 8.25 per launch, so the last total lies 165.00 above the first
  // reading. Rounding to whole cents keeps small floating-point errors out of the comparison.
  for (int k = 1; k <= 20; ++k) expected.insert(std::llround((before + k * 8.25) * 100));
  EXPECT_EQ(totals, expected);

  // Devices launching while the desktop closes a counter comanda: every line is in the sale or answered 409.
  sql("DELETE FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'");
  sql("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  for (int round = 0; round < 3; ++round) {
    const std::int64_t counter = open_comanda(0, "BALCAO");
    // The comanda starts with one line, which is the 1 in the sums below.
    ASSERT_EQ(launch(counter, {item("9302")}).status, 200u);
    std::atomic<int> committed{0}, refused{0};
    std::vector<std::thread> racers;
    for (int d = 0; d < 4; ++d)
      racers.emplace_back([&, d] {
        for (int k = 0; k < 6; ++k) {
          auto r = launch(counter, {item("9302")}, "", devices[d]);
          // Only two answers are allowed: the order was taken, or the comanda had ended. Anything
          // else, such as a lock conflict passed on to the device, is a failure.
          if (r.status == 200) ++committed;
          else if (r.status == 409) ++refused;
          else ADD_FAILURE() << r.status << " " << r.body;
        }
      });
    // Moves the closing by 30 ms from round to round, so that it meets the launches at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (round + 1)));
    // The payment is far above the highest possible total, 25 lines at 7.50 or 187.50, so it
    // covers the sale however many launches get in.
    const json closed = test::channel_ok(pool(), "food-comanda-close",
                                         {{"comandaId", counter}, {"pagamentos", {{"dinheiro", 100000}}},
                                          {"user", {{"id", 5}, {"nome", "Caixa"}}}});
    for (auto& t : racers) t.join();
    EXPECT_EQ(committed + refused, 24);
    const std::int64_t active = count("SELECT COUNT(*) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND STATUS = 'ATIVO'",
                                      {counter});
    EXPECT_EQ(active, 1 + committed);
    // The sale must hold just the lines that are stored as active. One more in the database would
    // be an order that a device was told had been taken but that nobody paid for.
    EXPECT_EQ(static_cast<std::int64_t>(closed["itens"].size()), active) << "round " << round;
    EXPECT_DOUBLE_EQ(closed["totalFinal"].get<double>(), 7.5 * static_cast<double>(active));
    // After the race the answer no longer depends on timing: the comanda is closed and further
    // orders get 409.
    EXPECT_EQ(launch(counter, {item("9302")}, "").status, 409u);
  }
}

}  // namespace
}  // namespace qv::food

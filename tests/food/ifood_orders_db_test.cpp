// iFood orders through the channels: polling with its recording and
// acknowledgement, the import into IFOOD comandas, the orders list and the
// order actions, against the private database and the loopback marketplace.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "food/food_schema.hpp"
#include "food/ifood_config.hpp"
#include "food/ifood_fake.hpp"
#include "food/ifood_poll.hpp"
#include "support/channel_calls.hpp"

namespace qv::food {
namespace {

// Cuts the raw request at its version text, so "GET /x HTTP/1.1\r\n..." gives "GET /x", the form
// that answer() and sent() compare. Without that text find() gives npos and the whole request
// comes back.
std::string request_line(const std::string& request) { return request.substr(0, request.find(" HTTP/1.1\r\n")); }
// The body starts four characters after the blank line's "\r\n\r\n". A request without that
// separator gives an empty string, the same as one whose body is empty.
std::string body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// The marketplace's side: the events it hands out, the order details (each
// order's replies in turn, the last one repeating, by the id as the path
// carries it) and what an action gets.
struct Marketplace {
  // Guards the replies below. answer() holds it for a whole reply, on_detail included, so that
  // callback must not lock it again, and a test must not hold it while it waits for a poll.
  std::mutex m;
  std::pair<int, std::string> events{200, "[]"};
  // An order with no entry here, or with an empty list, is answered 404.
  std::map<std::string, std::vector<std::pair<int, std::string>>> details;
  // Detail requests counted by order id, used as the index of the next reply. The counts last as
  // long as the fixture, so a test's later polls go on where the earlier ones stopped.
  std::map<std::string, size_t> asked;
  std::pair<int, std::string> action{202, ""};
  // Called with the order id before a detail is answered.
  std::function<void(const std::string&)> on_detail;

  // Routes by the request line alone; headers and bodies are not looked at here, and the tests
  // check those afterwards through sent(). An unknown route gets a 500 that repeats the line.
  std::pair<int, std::string> answer(const std::string& request) {
    std::lock_guard lock(m);
    const std::string line = request_line(request);
    if (line == "POST /authentication/v1.0/oauth/token") return {200, R"({"accessToken":"tok-pedidos","expiresIn":21600})"};
    if (line == "GET /order/v1.0/events:polling") return events;
    if (line == "POST /order/v1.0/events/acknowledgment") return {202, ""};
    constexpr std::string_view detail = "GET /order/v1.0/orders/";
    if (line.starts_with(detail)) {
      const std::string id = line.substr(detail.size());
      if (on_detail) on_detail(id);
      auto it = details.find(id);
      if (it == details.end() || it->second.empty()) return {404, "pedido desconhecido"};
      const size_t n = asked[id]++;
      // Clamps to the last reply: with three replies, requests 0, 1 and 2 get their own and the
      // fourth (n = 3) gets index 2 again. The empty list was turned away above, so size() - 1
      // cannot wrap round.
      return it->second[std::min(n, it->second.size() - 1)];
    }
    // Matches any order id and any action name, so a wrong path under this prefix still gets the
    // action reply. The tests therefore look for the exact path among the requests received.
    if (line.starts_with("POST /order/v1.0/orders/")) return action;
    return {500, "rota desconhecida: " + line};
  }
};

// Builds a placed event as the marketplace delivers it. The import test also compares the stored
// PAYLOAD_JSON with this same value.
json placed(const std::string& event, const std::string& order) {
  return {{"id", event}, {"orderId", order}, {"code", "PLC"}, {"fullCode", "PLACED"}, {"createdAt", "2026-03-05"}};
}

// An order as the marketplace gives it: no displayId, an address in parts,
// an add-on on the first item and a quantity 0 on the second.
std::string order_json(const std::string& id, const std::string& customer = "Maria") {
  // The numbers matter to the list test: two burgers at 20 with a 3 add-on, a drink at 6 whose
  // quantity 0 has to become 1, and a delivery fee of 7.5 kept apart from the items.
  json o = {{"id", id},
            {"delivery", {{"deliveryAddress", {{"streetName", "Rua A"}, {"streetNumber", "10"}, {"neighborhood", "Centro"}}}}},
            {"total", {{"deliveryFee", 7.5}}},
            {"items",
             {{{"name", "X-Burger"},
               {"quantity", 2},
               {"unitPrice", 20},
               {"observations", "sem cebola"},
               {"options", {{{"name", "Bacon"}, {"quantity", 1}, {"unitPrice", 3}}}}},
              {{"name", "Refri lata"}, {"quantity", 0}, {"unitPrice", 6}}}}};
  // An empty name leaves the customer member out altogether, which makes the import fall back to
  // its default name.
  if (!customer.empty()) o["customer"] = {{"name", customer}};
  return o.dump();
}

// Each test starts with the food tables below emptied, a saved configuration and a new
// marketplace, while the database stays the shared one. Tests set replies in `market`, run polls
// or actions through the channels, then compare the rows and the requests received.
class IfoodOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // Ends the test before the pool and database are dereferenced when they could not be set up.
    ASSERT_TRUE(shared->pool);
    auto& t = *shared->tdb;
    // The comandas go last, after the items that refer to them.
    for (const char* sql : {"DELETE FROM FOOD_IFOOD_CONFIG", "DELETE FROM FOOD_IFOOD_EVENTOS",
                            "DELETE FROM FOOD_COMANDA_ITENS", "DELETE FROM FOOD_ENTREGAS", "DELETE FROM FOOD_COMANDAS"})
      t.exec(sql);
    configure("m-9", false, false);
    fake = std::make_unique<FakeIfood>([this](const std::string& r) { return market.answer(r); });
  }
  // Stops the server while `market` still exists, since its replies call into it. A test that has
  // already reset it loses nothing, because resetting an empty unique_ptr does nothing.
  void TearDown() override { fake.reset(); }
  const db::DbPool& pool() { return *shared->pool; }
  // Saves the whole configuration again. Tests call it a second time to change the merchant or the
  // two automatic steps, with the credentials unchanged.
  void configure(const std::string& merchant, bool accept, bool print) {
    test::channel_ok(pool(), "food-ifood-config-save",
                     {{"clientId", "cli-1"}, {"clientSecret", "s3cr3t"}, {"merchantId", merchant},
                      {"autoAceitar", accept}, {"autoImprimir", print}, {"user", kUser}});
  }
  // For polls that must succeed; a poll expected to fail goes through channel_fails instead.
  json poll() { return test::channel_ok(pool(), "food-ifood-poll", {{"user", kUser}}); }
  // Reads through the test database's admin connection and not through the pool that the channels
  // work on.
  std::vector<json> rows(const std::string& sql) { return test::query_json(shared->tdb->admin(), sql); }
  int64_t comandas() { return rows("SELECT COUNT(*) AS N FROM FOOD_COMANDAS")[0]["N"]; }
  // The requests whose first line is `line`, in order.
  std::vector<std::string> sent(const std::string& line) {
    std::vector<std::string> out;
    for (auto& r : fake->all())
      if (request_line(r) == line) out.push_back(r);
    return out;
  }
  // One entry for each acknowledgement request, in order, so an empty result means that none was
  // sent, not that an empty one was.
  std::vector<std::string> acks() {
    std::vector<std::string> out;
    for (auto& r : sent("POST /order/v1.0/events/acknowledgment")) out.push_back(body_of(r));
    return out;
  }
  // The list stays in place until it is replaced, so each later poll receives the same events
  // again. Several tests use this as a redelivery.
  void events(const json& list) {
    std::lock_guard lock(market.m);
    market.events = {200, list.dump()};
  }
  // A placed event a poll claimed and never finished; `at` is its claim time.
  void left_claimed(const std::string& event, const std::string& order, const std::string& at) {
    // PROCESSADO is 0 for a recorded event still to be imported, 1 for a finished one and 2 for a
    // claimed one. `at` goes in unquoted because it is an SQL expression, such as NULL or a
    // DATEADD call.
    shared->tdb->exec(fmt::format("INSERT INTO FOOD_IFOOD_EVENTOS (EVENT_ID, ORDER_ID, CODE, FULL_CODE, PROCESSADO, "
                                  "RESERVADO_EM) VALUES ('{}', '{}', 'PLC', 'PLACED', 2, {})",
                                  event, order, at));
  }
  // Old enough for a claim to be taken over; the claim test shows that one nine minutes old is
  // not.
  static constexpr const char* kElevenMinutesAgo = "DATEADD(-11 MINUTE TO CURRENT_TIMESTAMP)";

  // Declared before `fake`, so it is destroyed after it: the server's callback uses this object.
  Marketplace market;
  std::unique_ptr<FakeIfood> fake;
};

// Four replies that hold no event: no content, an empty array, an object where an array belongs,
// and text that is not valid JSON. They all succeed with zero counts, and the 204 alone has its
// own message.
TEST_F(IfoodOrdersTest, RepliesWithoutEventsAcknowledgeNothing) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {{204, "", "Nenhum novo evento no iFood."},
               {200, "[]", "Sincronização concluída: 0 evento(s), 0 pedido(s) importado(s)."},
               {200, R"({"id":"e1"})", "Sincronização concluída: 0 evento(s), 0 pedido(s) importado(s)."},
               {200, "[] x", "Sincronização concluída: 0 evento(s), 0 pedido(s) importado(s)."}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(market.m);
      market.events = {c.status, c.body};
    }
    // Compares the whole reply, so a missing or an additional member fails as well.
    EXPECT_EQ(poll(), (json{{"success", true}, {"eventsReceived", 0}, {"ordersImported", 0}, {"message", c.message}}))
        << c.body;
  }
  EXPECT_TRUE(acks().empty());
  const auto polls = sent("GET /order/v1.0/events:polling");
  ASSERT_EQ(polls.size(), 4u);
  // The line breaks on both sides tie the match to one full header line, so a merchant such as
  // "m-91" would not pass for "m-9".
  EXPECT_NE(polls[0].find("\r\nx-polling-merchants: m-9\r\n"), std::string::npos) << polls[0];
  EXPECT_NE(polls[0].find("\r\nAuthorization: Bearer tok-pedidos\r\n"), std::string::npos);

  {
    std::lock_guard lock(market.m);
    market.events = {503, "indisponível"};
  }
  // A status that is neither 200 nor 204 makes the channel fail, with the status and the reply's
  // body in the message.
  EXPECT_EQ(test::channel_fails(pool(), "food-ifood-poll", {{"user", kUser}}),
            "iFood polling retornou HTTP 503: indisponível");
  // Without a merchant id the header is left out.
  configure("", false, false);
  events(json::array());
  poll();
  EXPECT_EQ(sent("GET /order/v1.0/events:polling").back().find("x-polling-merchants"), std::string::npos);
}

// The first poll brings a placed event, a cancellation of the same order and an event without an
// id. The third is counted as received but is neither recorded nor acknowledged, and its order is
// not imported.
TEST_F(IfoodOrdersTest, APlacedEventBecomesOneComandaAndEveryRecordedEventIsAcknowledged) {
  market.details["0a1b2c3d-9999"] = {{200, order_json("0a1b2c3d-9999")}};
  events(json::array({placed("e1", "0a1b2c3d-9999"),
                      {{"id", "e2"}, {"orderId", "0a1b2c3d-9999"}, {"code", "CAN"}, {"fullCode", "CANCELLED"}},
                      {{"orderId", "sem-evento"}, {"code", "PLC"}}}));
  EXPECT_EQ(poll(), (json{{"success", true},
                          {"eventsReceived", 3},
                          {"ordersImported", 1},
                          {"message", "Sincronização concluída: 3 evento(s), 1 pedido(s) importado(s)."}}));
  // Both ids travel in a single acknowledgement request, in the order of delivery.
  EXPECT_EQ(acks(), (std::vector<std::string>{R"([{"id":"e1"},{"id":"e2"}])"}));
  const auto c = rows("SELECT * FROM FOOD_COMANDAS");
  ASSERT_EQ(c.size(), 1u);
  // With no displayId the code takes the first eight characters of the order id: "0a1b2c3d-9999"
  // gives "0a1b2c3d".
  EXPECT_EQ(c[0]["CODIGO"], "IFOOD-#0a1b2c3d");
  EXPECT_EQ(c[0]["TIPO"], "IFOOD");
  EXPECT_EQ(c[0]["ORIGEM"], "IFOOD");
  EXPECT_EQ(c[0]["IFOOD_ORDER_ID"], "0a1b2c3d-9999");
  EXPECT_EQ(c[0]["CLIENTE_NOME"], "Maria");
  EXPECT_EQ(c[0]["TAXA_SERVICO_PCT"], 0);
  const auto items = rows("SELECT DESCRICAO, QUANTIDADE, PRECO_UNITARIO, OBSERVACOES, ID_PRODUTO FROM FOOD_COMANDA_ITENS ORDER BY ID");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["DESCRICAO"], "X-Burger");
  EXPECT_EQ(items[0]["QUANTIDADE"], 2);
  EXPECT_EQ(items[0]["OBSERVACOES"], "sem cebola");
  // An imported line is not linked to a local product; it carries its own description and price.
  EXPECT_TRUE(items[0]["ID_PRODUTO"].is_null());
  EXPECT_EQ(items[1]["DESCRICAO"], "Refri lata");
  EXPECT_EQ(items[1]["QUANTIDADE"], 1);
  const auto ev = rows("SELECT EVENT_ID, CODE, PROCESSADO, PAYLOAD_JSON FROM FOOD_IFOOD_EVENTOS ORDER BY EVENT_ID");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["PROCESSADO"], 1);
  EXPECT_EQ(ev[1]["PROCESSADO"], 1);
  // Parsed before comparing, so the spacing and member order of the stored text do not matter.
  EXPECT_EQ(json::parse(ev[0]["PAYLOAD_JSON"].get<std::string>()), placed("e1", "0a1b2c3d-9999"));

  // The list the screen shows.
  const json list = test::channel_ok(pool(), "food-ifood-orders-list", {{"user", kUser}});
  ASSERT_EQ(list["orders"].size(), 1u);
  const json& o = list["orders"][0];
  EXPECT_EQ(o["ENDERECO"], "Rua A, 10 - Centro");
  EXPECT_EQ(o["ENTREGA_STATUS"], "PREPARO");
  EXPECT_EQ(o["TAXA_ENTREGA"], 7.5);
  // 2 x (20 + 3) for the burgers with their add-on, plus 1 x 6 for the drink, gives 52. The
  // delivery fee is not part of it.
  EXPECT_EQ(o["SUBTOTAL_ITENS"], 52);
  EXPECT_EQ(list["events"].size(), 2u);
  EXPECT_EQ(list["events"][0]["EVENT_ID"], "e2");

  // The same events again: nothing new, acknowledged again. A second placed
  // event of the same order counts but makes no second comanda.
  events(json::array({placed("e1", "0a1b2c3d-9999"), placed("e3", "0a1b2c3d-9999")}));
  // The 1 comes from e3, whose order already has its comanda. e1 is finished and is not worked on
  // again.
  EXPECT_EQ(poll()["ordersImported"], 1);
  EXPECT_EQ(comandas(), 1);
  EXPECT_EQ(acks().back(), R"([{"id":"e1"},{"id":"e3"}])");
  // One fetch for e1 in the first poll and one for e3 in the second; the repeated e1 caused none.
  EXPECT_EQ(sent("GET /order/v1.0/orders/0a1b2c3d-9999").size(), 2u);
  EXPECT_EQ(poll()["ordersImported"], 0);
}

TEST_F(IfoodOrdersTest, AutoAcceptConfirmsAndAutoPrintLeavesUnprintedItemsPending) {
  configure("m-9", true, true);
  // The key has to be the encoded form, space as %20 and slash as %2F, because answer() looks it
  // up by the path. Under the plain id the detail would get a 404 and nothing would be imported.
  market.details["pedido%201%2Fa"] = {{200, order_json("pedido 1/a", "")}};  // the id as the path carries it
  events(json::array({placed("e1", "pedido 1/a")}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(poll()["ordersImported"], 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto c = rows("SELECT ID, CODIGO, CLIENTE_NOME FROM FOOD_COMANDAS");
  ASSERT_EQ(c.size(), 1u);
  // Eight characters of the plain id, not of the encoded one: "pedido 1/a" gives "pedido 1".
  EXPECT_EQ(c[0]["CODIGO"], "IFOOD-#pedido 1");
  EXPECT_EQ(c[0]["CLIENTE_NOME"], "Cliente iFood");
  EXPECT_EQ(sent("GET /order/v1.0/orders/pedido%201%2Fa").size(), 1u);
  const auto confirms = sent("POST /order/v1.0/orders/pedido%201%2Fa/confirm");
  // Exactly one confirmation goes out for the imported order, and it has no body.
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(body_of(confirms[0]), "");
  // No sector has a printer here: the tickets reached none, so the items
  // wait for the desktop's pending print.
  EXPECT_NE(err.find(fmt::format("[Quintavelor Food] Itens não enviados à cozinha na comanda #{}",
                                 c[0]["ID"].get<int64_t>())),
            std::string::npos)
      << err;
  // This loop passes when there are no rows at all, so the pending list below also has to show the
  // burger.
  for (const auto& i : rows("SELECT IMPRESSO_COZINHA FROM FOOD_COMANDA_ITENS")) EXPECT_EQ(i["IMPRESSO_COZINHA"], 0);
  const json pending = test::channel_ok(pool(), "food-kitchen-pending", {{"user", kUser}});
  EXPECT_EQ(pending.dump().find("X-Burger") != std::string::npos, true) << pending.dump();
  // Neither the client secret nor the access token may appear in what the poll writes to stderr.
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(err.find("tok-pedidos"), std::string::npos);
}

// The order's replies are an error status, then a 200 that is not JSON, then the order itself.
// Each poll uses up one of them, so the import happens in the third.
TEST_F(IfoodOrdersTest, AnOrderThatCouldNotBeFetchedIsImportedByALaterPollOnce) {
  market.details["o-500"] = {{500, "erro interno"}, {200, "<html>"}, {200, order_json("o-500")}};
  events(json::array({placed("e1", "o-500")}));
  EXPECT_EQ(poll()["ordersImported"], 0);
  // The acknowledgement follows the recording, not the import: the event is stored, so it can be
  // acknowledged although the order is still missing.
  EXPECT_EQ(acks(), (std::vector<std::string>{R"([{"id":"e1"}])"}));
  // Back at 0 and not left at 2, so the next poll can take it at once without waiting for a claim
  // to grow old.
  EXPECT_EQ(rows("SELECT PROCESSADO FROM FOOD_IFOOD_EVENTOS")[0]["PROCESSADO"], 0);
  // The event is recorded: the next polls retry it even when nothing new comes.
  events(json::array());
  EXPECT_EQ(poll()["ordersImported"], 0);
  {
    std::lock_guard lock(market.m);
    market.events = {204, ""};
  }
  // A 204 with an older event still to import reports the counts. The "Nenhum novo evento" message
  // comes when there is nothing left over either, as in the poll after this one.
  EXPECT_EQ(poll(), (json{{"success", true},
                          {"eventsReceived", 0},
                          {"ordersImported", 1},
                          {"message", "Sincronização concluída: 0 evento(s), 1 pedido(s) importado(s)."}}));
  EXPECT_EQ(poll()["message"], "Nenhum novo evento no iFood.");
  EXPECT_EQ(comandas(), 1);
  // Two failed fetches and the good one; the fourth poll asked for nothing.
  EXPECT_EQ(sent("GET /order/v1.0/orders/o-500").size(), 3u);
  EXPECT_EQ(rows("SELECT PROCESSADO FROM FOOD_IFOOD_EVENTOS")[0]["PROCESSADO"], 1);
}

TEST_F(IfoodOrdersTest, AnEventTheDatabaseCouldNotKeepIsNotAcknowledged) {
  // Both orders can be fetched, so their absence after the poll can come from the failed recording
  // alone.
  for (const char* id : {"o-1", "o-2"}) market.details[id] = {{200, order_json(id)}};
  events(json::array({placed("e1", "o-1"), placed("e2", "o-2")}));
  // The recording fails on the server itself. (Ending the pool's attachments
  // instead left it to chance: a connection the pool opened meanwhile kept
  // the events.)
  IfoodPollHooks hooks{.before_recording = [&] {
    // Each insert into the events table now divides 1 by 0 and fails on the server.
    shared->tdb->exec(
        "CREATE TRIGGER T_TESTE_RECUSA_EVENTO FOR FOOD_IFOOD_EVENTOS BEFORE INSERT AS "
        "DECLARE z INTEGER = 0; BEGIN z = 1 / z; END");
  }};
  (void)poll_ifood(pool(), hooks);
  // The poll's own result is not checked. What counts is that events which were not kept are not
  // acknowledged, so they can be delivered again.
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(rows("SELECT * FROM FOOD_IFOOD_EVENTOS").empty());
  // Delivered again, it is kept and imported; nothing is imported twice. (A
  // new pool: none of its statements was prepared while the trigger stood.)
  shared->tdb->exec("DROP TRIGGER T_TESTE_RECUSA_EVENTO");
  shared->renew_pool();
  // The first poll records and imports both events; the second receives them again and must add no
  // comanda.
  for (int i = 0; i < 2; ++i) poll();
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = 'o-1'")[0]["N"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = 'o-2'")[0]["N"], 1);
  EXPECT_EQ(acks().back(), R"([{"id":"e1"},{"id":"e2"}])");
}

// An event id longer than its column is neither kept nor acknowledged, and
// the events beside it in the same reply are (the look-up of such an id is
// refused by the server too, which once dropped the whole reply every poll).
TEST_F(IfoodOrdersTest, AnEventIdTooLongToKeepDoesNotHoldBackTheOthers) {
  market.details["o-1"] = {{200, order_json("o-1")}};
  // The overlong id stands first, so the poll meets it before the good event.
  events(json::array({{{"id", std::string(101, 'a')}, {"code", "CON"}, {"fullCode", "CONFIRMED"}}, placed("e1", "o-1")}));
  poll();
  EXPECT_EQ(acks(), (std::vector<std::string>{R"([{"id":"e1"}])"}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = 'o-1'")[0]["N"], 1);
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM FOOD_IFOOD_EVENTOS")[0]["N"], 1);
}

// Three claims of different age, and no new events. The two that are old or have no time are
// imported by the first poll; the nine-minute one stays with its owner.
TEST_F(IfoodOrdersTest, AClaimLeftByAPollThatEndedHalfWayIsTakenAgainOnceOld) {
  struct Case {
    std::string event, order, claimed_at;
    bool taken;
  } cases[] = {{"e-velho", "o-velho", kElevenMinutesAgo, true},
               {"e-sem-hora", "o-sem-hora", "NULL", true},  // claimed before claims carried their time
               {"e-recente", "o-recente", "DATEADD(-9 MINUTE TO CURRENT_TIMESTAMP)", false}};
  for (const auto& c : cases) {
    market.details[c.order] = {{200, order_json(c.order)}};
    left_claimed(c.event, c.order, c.claimed_at);
  }
  // While the poll fetches an order, its event is claimed anew: at 2, stamped now.
  std::vector<json> seen;
  // Runs in the middle of a poll, when the order is being fetched, so it sees the claim as another
  // connection would. answer() holds market.m at that moment, which is why `seen` is read under
  // the same mutex below.
  market.on_detail = [&](const std::string& order) {
    seen.push_back(rows(fmt::format("SELECT PROCESSADO, DATEDIFF(SECOND, RESERVADO_EM, CURRENT_TIMESTAMP) AS IDADE "
                                    "FROM FOOD_IFOOD_EVENTOS WHERE ORDER_ID = '{}'",
                                    order))[0]);
  };
  events(json::array());
  EXPECT_EQ(poll()["ordersImported"], 2);
  std::unique_lock lock(market.m);
  ASSERT_EQ(seen.size(), 2u);
  for (const json& s : seen) {
    EXPECT_EQ(s["PROCESSADO"], 2);
    // A claim that kept its old stamp would be about 660 seconds old here. A small age shows that
    // RESERVADO_EM was written again when the event was taken over.
    EXPECT_LE(s["IDADE"].get<int64_t>(), 60) << s.dump();
  }
  // Must come before the next poll: answer() takes this mutex for each reply, and the poll would
  // wait for it.
  lock.unlock();
  for (const auto& c : cases) {
    // Taken events end at 1; the recent one keeps the 2 it was inserted with.
    EXPECT_EQ(rows(fmt::format("SELECT PROCESSADO FROM FOOD_IFOOD_EVENTOS WHERE EVENT_ID = '{}'", c.event))[0]["PROCESSADO"],
              c.taken ? 1 : 2)
        << c.event;
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = '{}'", c.order))[0]["N"],
              c.taken ? 1 : 0)
        << c.order;
    EXPECT_EQ(sent("GET /order/v1.0/orders/" + c.order).size(), c.taken ? 1u : 0u) << c.order;
  }
  // The recent claim, once old in its turn, is not lost either.
  shared->tdb->exec(fmt::format("UPDATE FOOD_IFOOD_EVENTOS SET RESERVADO_EM = {} WHERE EVENT_ID = 'e-recente'",
                                kElevenMinutesAgo));
  // Ageing the stamp is all it takes. No delivery names this event again, so the poll finds it in
  // the table.
  EXPECT_EQ(poll()["ordersImported"], 1);
  EXPECT_EQ(comandas(), 3);
}

// Two events of one order are worked on by two polls in parallel. Even rounds race on newly
// delivered events, odd rounds on taking over old claims.
TEST_F(IfoodOrdersTest, TwoPollsAtOnceMakeOneComandaPerOrderAndFetchEachEventOnce) {
  for (int round = 0; round < 6; ++round) {
    // A new order and new event ids in each round keep the counts below free of earlier rounds.
    const std::string order = fmt::format("o-{}", round);
    const std::string a = fmt::format("r{}-a", round), b = fmt::format("r{}-b", round);
    market.details[order] = {{200, order_json(order)}};
    // Odd rounds: nothing delivered, both events left claimed by a poll that died.
    if (round % 2 == 0) {
      events(json::array({placed(a, order), placed(b, order)}));
    } else {
      events(json::array());
      left_claimed(a, order, "NULL");
      left_claimed(b, order, kElevenMinutesAgo);
    }
    std::vector<std::thread> polls;
    for (int i = 0; i < 2; ++i)
      polls.emplace_back([&] {
        auto o = app::dispatch_channel(pool(), "food-ifood-poll", {{"user", kUser}});
        EXPECT_TRUE(o.is_value()) << o.error;
      });
    // Both polls have to end before the rows and requests are counted.
    for (auto& t : polls) t.join();
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = '{}'", order))[0]["N"], 1)
        << "round " << round;
    // Each event claimed by one poll alone: one fetch of the order per event.
    EXPECT_EQ(sent("GET /order/v1.0/orders/" + order).size(), 2u) << "round " << round;
  }
  // No event may be left waiting at 0 or claimed at 2 after all the rounds.
  EXPECT_TRUE(rows("SELECT * FROM FOOD_IFOOD_EVENTOS WHERE PROCESSADO <> 1").empty());
}

// Only the cancellation carries a body: the reason given with "dispatch" is not sent, and a
// cancellation without a reason gets the default text.
TEST_F(IfoodOrdersTest, OrderActionsReachTheirPathsWithTheOrderIdEncoded) {
  struct Case {
    std::string action;
    std::string reason;
    std::string body;
  } cases[] = {{"confirm", "", ""},
               {"startPreparation", "", ""},
               {"readyToPickup", "", ""},
               {"dispatch", "saiu agora", ""},
               {"requestCancellation", "", R"({"cancellationCode":"501","reason":"Cancelado pelo estabelecimento"})"},
               {"requestCancellation", "Sem entregador", R"({"cancellationCode":"501","reason":"Sem entregador"})"}};
  for (const auto& c : cases) {
    const json r = test::channel_ok(pool(), "food-ifood-order-action",
                                    {{"orderId", "ped 7/x"}, {"action", c.action}, {"reason", c.reason}, {"user", kUser}});
    // The reply gives the order id back as it came in, while the path has it encoded: "ped 7/x"
    // becomes "ped%207%2Fx".
    EXPECT_EQ(r, (json{{"success", true}, {"status", 202}, {"action", c.action}, {"orderId", "ped 7/x"}}));
    const auto got = sent("POST /order/v1.0/orders/ped%207%2Fx/" + c.action);
    ASSERT_FALSE(got.empty()) << c.action;
    // The last request is the one to look at, since the two cancellations share a path.
    EXPECT_EQ(body_of(got.back()), c.body) << c.action;
    EXPECT_NE(got.back().find("\r\nAuthorization: Bearer tok-pedidos\r\n"), std::string::npos);
  }
  // An order id given as a JSON number is taken as its text.
  test::channel_ok(pool(), "food-ifood-order-action", {{"orderId", 123}, {"action", "confirm"}, {"user", kUser}});
  EXPECT_EQ(sent("POST /order/v1.0/orders/123/confirm").size(), 1u);

  // Refused payloads must not reach the marketplace at all, not even for a token, so the total
  // number of requests has to stay the same.
  const size_t before = fake->all().size();
  struct Refusal {
    json payload;
    std::string message;
  } refusals[] = {{{{"orderId", "p1"}, {"action", "Confirm"}}, "Ação iFood não suportada: Confirm"},
                  {{{"orderId", "p1"}}, "Informe o orderId e a ação do pedido iFood."},
                  {{{"orderId", "  "}, {"action", "confirm"}}, "Informe o orderId e a ação do pedido iFood."}};
  for (auto& c : refusals) {
    // The action name is case-sensitive, and a blank order id counts as a missing one. The user is
    // added here so that these refusals come from the order fields.
    c.payload["user"] = kUser;
    EXPECT_EQ(test::channel_fails(pool(), "food-ifood-order-action", c.payload), c.message) << c.payload.dump();
  }
  EXPECT_EQ(fake->all().size(), before);
  {
    std::lock_guard lock(market.m);
    market.action = {409, "pedido já confirmado"};
  }
  EXPECT_EQ(test::channel_fails(pool(), "food-ifood-order-action", {{"orderId", "p1"}, {"action", "confirm"}, {"user", kUser}}),
            "iFood 'confirm' retornou HTTP 409: pedido já confirmado");
  // With the server gone the connection itself fails. The test compares just the fixed start of
  // the message, as the rest depends on the transport's error.
  fake.reset();
  const std::string down =
      test::channel_fails(pool(), "food-ifood-order-action", {{"orderId", "p1"}, {"action", "dispatch"}, {"user", kUser}});
  EXPECT_TRUE(down.starts_with("Falha ao enviar ação 'dispatch' ao iFood: ")) << down;
}

// Does not use the fixture, so it has to set up the shared database itself; the import call at the
// end needs its pool.
TEST(IfoodOrderMapping, TheMarketplaceOrderBecomesTheLocalOne) {
  shared->make();
  struct Case {
    json order;
    json expected;  // the members compared
  } cases[] = {
      {json::parse(order_json("0a1b2c3d-9999")),
       {{"orderId", "0a1b2c3d-9999"},
        {"displayId", "0a1b2c3d"},
        {"clienteNome", "Maria"},
        {"endereco", "Rua A, 10 - Centro"},
        {"taxaEntrega", 7.5}}},
      {{{"id", "abc"}, {"displayId", "4821"}, {"customer", {{"name", "  "}}},
        {"delivery", {{"deliveryAddress", {{"formattedAddress", "Av. B, 20"}, {"streetName", "x"}}}}}},
       {{"displayId", "4821"}, {"clienteNome", "Cliente iFood"}, {"endereco", "Av. B, 20"}, {"taxaEntrega", 0.0},
        {"itens", json::array()}}},
      {{{"id", "abc"}, {"delivery", "no balcão"}, {"items", {{{"name", "Suco"}, {"quantity", -2}}}}},
       {{"endereco", ""},
        {"itens",
         {{{"descricao", "Suco"}, {"quantidade", 1.0}, {"precoUnitario", 0.0}, {"observacoes", ""}, {"adicionais", json::array()}}}}}},
  };
  for (const auto& c : cases) {
    const json got = ifood_order_to_local(c.order);
    // Compares the listed members alone. The cases show that a formatted address wins over its
    // parts, a blank customer name gets the default, a delivery that is not an object gives an
    // empty address, and a quantity of -2 becomes 1.
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(got[k], v) << k << " of " << c.order.dump();
  }
  const json first = ifood_order_to_local(json::parse(order_json("x")));
  // Options become add-ons under local member names, with the unit price as "preco".
  EXPECT_EQ(first["itens"][0]["adicionais"], (json{{{"nome", "Bacon"}, {"quantidade", 1.0}, {"preco", 3.0}}}));
  EXPECT_EQ(first["itens"][1]["quantidade"], 1.0);
  // Without an id the import is refused with an error, even though the order's item list is well
  // formed.
  auto unnamed = import_ifood_order(*shared->pool, json{{"items", json::array()}}, false);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), "Pedido iFood sem ID.");
}

}  // namespace
}  // namespace qv::food

// Kitchen and bar tickets: the two forms of a fixed comanda against their
// golden files, the printer folding, and the print and pending list through
// the channels on one private database and a private CUPS scheduler whose
// queues end in capture listeners.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/router.hpp"
#include "food/food_comandas.hpp"
#include "food/food_lan_notify.hpp"
#include "food/food_schema.hpp"
#include "food/kitchen_dispatch.hpp"
#include "food/kitchen_tickets.hpp"
#include "support/channel_calls.hpp"
#include "support/private_cups.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::system_clock;

// Put into the payload by ok() and fails(), and by hand where a test calls dispatch_channel
// itself.
const json kUser = {{"id", 5}, {"nome", "Ana"}};
const std::string kNothing = "Não há itens pendentes para impressão na cozinha/bar.";

// Opens in binary so that ticket bytes come back unchanged. A file that cannot be opened reads as
// an empty string and then shows up as a mismatch in expect_golden().
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden files were reviewed byte by byte; QV_WRITE_GOLDEN=1 rewrites them.
void expect_golden(const std::string& name, const std::string& got) {
  const fs::path p = fs::path(QV_FIXTURES_DIR) / "food" / name;
  // The temporary stream is closed at the end of this statement, so the comparison below already
  // reads the new content. With the variable set the check compares the output with itself.
  if (std::getenv("QV_WRITE_GOLDEN")) std::ofstream(p, std::ios::binary) << got;
  EXPECT_EQ(got, read_file(p)) << name;
}

// Sets the zone of the whole process to UTC, so a ticket time written as local time is the same on
// every machine. The setting stays in force for the tests that run later.
system_clock::time_point fixed_clock() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return system_clock::from_time_t(1772719629);  // 05/03/2026 14:07:09 UTC
}

// The customer name mixes an accent with &, < and >, which exercises the folding of the raw ticket
// and the escaping of the page together.
const json kComanda = {{"CODIGO", "M-0042"},      {"TIPO", "MESA"},     {"MESA_NOME", "Mesa 4"},
                       {"CLIENTE_NOME", "João & <Cia>"}, {"GARCOM_NOME", "Zé"}};
// The items bring in the awkward values: flavours and add-ons with an empty or missing name, a
// weight below one, two spellings of "no crust", and a note made of spaces. The golden files hold
// what each should turn into.
const json kItems = json::array({
    {{"ID", 1},
     {"QUANTIDADE", 2},
     {"DESCRICAO", "Pizza Grande"},
     {"PIZZA_SABORES", json::array({{{"nome", "Calabresa"}}, {{"nome", ""}}, {{"nome", "Muçarela"}}})},
     {"BORDA_NOME", "Catupiry"},
     {"ADICIONAIS", json::array({{{"nome", "Bacon"}}, {{"nome", ""}}, {{"preco", 2}}})},
     {"OBSERVACOES", "sem cebola \"já\""}},
    {{"ID", 2}, {"QUANTIDADE", 0.35}, {"DESCRICAO", "Pão de queijo com açúcar"}, {"BORDA_NOME", "SEM borda"}},
    {{"ID", 3}, {"QUANTIDADE", 1.5}, {"DESCRICAO", "Suco"}, {"BORDA_NOME", "Sem bordas"}, {"OBSERVACOES", "  "}},
});

// One character gives one output byte, however many bytes it had in UTF-8. The four-byte emoji
// becomes a single space, and so do a control code, a letter outside the table such as Ñ, and an
// invalid byte.
TEST(KitchenTickets, FoldingGivesOneByteACharacterAndNoControlCodes) {
  // The literals with \x escapes are split in two because a hex escape takes in all the hex digits
  // after it: "\x1bb" would be read as one escape, not as ESC followed by "b".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Pão de queijo com açúcar", "Pao de queijo com acucar"},
      {"Ñandu", " andu"},
      {"Café 😀!", "Cafe  !"},
      {"a\x1b" "b\x1d" "c\x7f" "d\n", "a b c d "},
      {"ÀÁÂÃÄÇÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜ", "AAAAACEEEEIIIIOOOOOUUUU"},
      {"àáâãäçèéêëìíîïòóôõöùúûü", "aaaaaceeeeiiiiooooouuuu"},
      {"ÅÆØßÝÿ€", "       "},
      {"x\xff" "y", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_for_printer(c.in), c.out) << c.in;
}

// A quantity very near a whole number prints as a count, so 2.0004 gives "2x". Anything else is
// written as a weight with three decimals, even for a drink of 1.5.
TEST(KitchenTickets, QuantityTexts) {
  EXPECT_EQ(kitchen_quantity_text(2), "2x");
  EXPECT_EQ(kitchen_quantity_text(2.0004), "2x");
  EXPECT_EQ(kitchen_quantity_text(0.35), "0.350kg");
  EXPECT_EQ(kitchen_quantity_text(1.5), "1.500kg");
}

// Builds both forms from the same comanda and clock and compares them byte for byte, then checks
// the headings, then passes the page through an HTML checker.
TEST(KitchenTickets, EscposAndHtmlOfAFixedComandaMatchTheirGoldenFiles) {
  const auto at = fixed_clock();
  expect_golden("kitchen_ticket.escpos", build_escpos_ticket("Pizzaria", kComanda, kItems, false, false, at));
  const std::string html = build_html_ticket("Pizzaria & Forno", kComanda, kItems, false, false, at);
  expect_golden("kitchen_ticket.html", html);
  // The headings by mode, the cancellation first.
  EXPECT_TRUE(build_escpos_ticket("Bar", kComanda, kItems, false, true, at).find("REIMPRESSAO - Bar\n") !=
              std::string::npos);
  // Both flags are set here, and the cancellation heading is the one that prints. The raw ticket
  // has its headings without accents, while the page keeps them.
  EXPECT_TRUE(build_escpos_ticket("Bar", kComanda, kItems, true, true, at).find("*** CANCELAMENTO - Bar ***\n") !=
              std::string::npos);
  EXPECT_TRUE(build_html_ticket("Bar", kComanda, kItems, true, true, at).find("<h2>CANCELAMENTO — Bar</h2>") !=
              std::string::npos);
  EXPECT_TRUE(build_html_ticket("Bar", kComanda, kItems, false, true, at).find("<h2>REIMPRESSÃO — Bar</h2>") !=
              std::string::npos);

  // The process id keeps test runs at the same time from sharing one file.
  const fs::path page = fs::temp_directory_path() / ("qv-kitchen-" + std::to_string(::getpid()) + ".html");
  std::ofstream(page, std::ios::binary) << html;
  const int rc = std::system(("tidy -e -q " + page.string() + " > /dev/null 2>&1").c_str());
  // Removed before the result is checked, so a failing check leaves no file behind.
  fs::remove(page);
  // tidy exits with 0 only for a page without errors or warnings, so a warning fails the test too.
  // A machine without tidy also fails here, since the shell then exits with 127.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "tidy -e found errors in the ticket page";
}

// Holds what is costly to set up: the migrated database, its pool, the print scheduler and the two
// listeners. The first test that needs them calls make(), and GoogleTest calls TearDown() once
// after all the tests.
class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    if (tdb) return;
    // A failed ASSERT leaves make() alone and not the test that called it, which is why SetUp()
    // checks the pool again.
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 8));
    cups = std::make_unique<test::PrivateCups>();
    ASSERT_EQ(cups->failure(), "");
    capture = std::make_unique<test::CaptureListener>();
    refused = std::make_unique<test::CaptureListener>();
    // The third argument is the queue's description. One test names its printer by "Cozinha
    // Quente" and not by "cozinha" and still reaches this queue.
    ASSERT_EQ(cups->add_raw_queue("cozinha", capture->port(), "Cozinha Quente"), "");
    ASSERT_EQ(cups->add_raw_queue("recusa", refused->port()), "");
    // The queue exists but turns jobs away, which gives the tests a print that fails at the
    // scheduler.
    ASSERT_EQ(cups->reject_jobs("recusa"), "");
  }
  // The pool goes before the database that its connections belong to.
  void TearDown() override {
    capture.reset();
    refused.reset();
    cups.reset();
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
  std::unique_ptr<test::PrivateCups> cups;
  std::unique_ptr<test::CaptureListener> capture, refused;
};

// GoogleTest takes ownership of the environment and deletes it at the end, so this plain pointer
// must not be deleted here.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The arguments of one item status broadcast, kept for the tests to compare.
struct Broadcast {
  int64_t comanda;
  std::vector<int64_t> items;
  bool cancelled;
};

// Clears the comandas and sectors before each test and installs a notifier that records broadcasts
// instead of sending them. Tests insert items directly with the state they need, then print
// through the channel.
class KitchenPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    // Items go before the comandas and sectors that they refer to by id.
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_ENTREGAS", "FOOD_COMANDAS", "FOOD_SETORES_IMP"})
      exec(std::string("DELETE FROM ") + t);
    // The tables are kept and only set back to free and active.
    exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE', ATIVO = 1");
    // Restarts the listener's record, so a test counts just its own connections.
    shared->capture->clear();
    FoodLanNotifier n;
    // Reports a notifier in use, so that the broadcasts are made and can be recorded.
    n.active = [] { return true; };
    n.broadcast_item_status = [this](const db::DbPool&, int64_t c, const std::vector<int64_t>& ids, bool cancelled) {
      // A print may run on a thread of the test's own, so the list is changed under the mutex.
      std::lock_guard l(m);
      broadcasts.push_back({c, ids, cancelled});
    };
    install_food_lan_notifier(std::move(n));
  }
  // The notifier points to this fixture and the relay may point to a local of the test. Both are
  // replaced by empty ones, so that no later print calls into objects that are gone.
  void TearDown() override {
    install_food_lan_notifier({});
    install_food_desktop_relay({});
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  // Takes the payload by value because it adds the user to it.
  json ok(std::string_view channel, json payload) {
    payload["user"] = kUser;
    return test::channel_ok(pool(), channel, payload);
  }
  std::string fails(std::string_view channel, json payload) {
    payload["user"] = kUser;
    return test::channel_fails(pool(), channel, payload);
  }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(shared->tdb->admin(), sql, std::move(params));
  }
  // For an INSERT with RETURNING ID. A failed query is reported as a test failure and gives 0, so
  // the test goes on with an id that matches nothing.
  int64_t returning(const std::string& sql, std::vector<db::Param> params) {
    auto r = shared->tdb->admin().query(sql, params);
    EXPECT_TRUE(r && r->size() == 1) << (r ? "" : r.error().text());
    return r && !r->empty() ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  int64_t sector(const std::string& name, const std::string& printer, const std::string& mode, int active = 1) {
    return returning("INSERT INTO FOOD_SETORES_IMP (NOME, IMPRESSORA, TIPO_ENVIO, ATIVO) VALUES (?, ?, ?, ?) RETURNING ID",
                     {name, printer, mode, int64_t{active}});
  }
  int64_t open_balcao() { return ok("food-comanda-open", {{"tipo", "BALCAO"}, {"clienteNome", "Rita"}})["id"]; }
  // Writes the row directly, past the channels, so a test can choose a status and a printed flag
  // that normal ordering would not give. Without a sector the column is NULL.
  int64_t item(int64_t comanda, const std::string& desc, std::optional<int64_t> sector_id, std::string status = "ATIVO",
               int printed = 0) {
    return returning(
        "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, QUANTIDADE, TOTAL_ITEM, STATUS, IMPRESSO_COZINHA, "
        "ID_SETOR_IMP) VALUES (?, ?, 1, 10, ?, ?, ?) RETURNING ID",
        {comanda, desc, status, int64_t{printed}, sector_id ? db::Param(*sector_id) : db::Param(std::monostate{})});
  }
  json print(json payload) { return ok("food-kitchen-print", std::move(payload)); }
  // Gives JSON null for an id that has no row.
  json item_row(int64_t id) {
    auto r = rows("SELECT IMPRESSO_COZINHA, PROD_STATUS, ENVIADO_EM FROM FOOD_COMANDA_ITENS WHERE ID = ?", {id});
    return r.empty() ? json() : r[0];
  }
  std::mutex m;
  std::vector<Broadcast> broadcasts;
};

// Goes through the ways to have nothing to print: no items, items already printed, a cancelled
// item, a reprint of nothing but cancelled items, and a cancellation of an item that does not
// exist. All give the same successful reply.
TEST_F(KitchenPrint, NothingToPrintAnswersTheMessageWithoutAnEvent) {
  const json nothing = {{"success", true}, {"ticketsCount", 0}, {"message", kNothing}, {"tickets", json::array()}};
  const int64_t empty = open_balcao();
  EXPECT_EQ(print({{"comandaId", empty}}), nothing);
  const int64_t printed = open_balcao();
  item(printed, "Suco", std::nullopt, "ATIVO", 1);
  const int64_t cancelled = item(printed, "Água", std::nullopt, "CANCELADO", 0);
  EXPECT_EQ(print({{"comandaId", printed}}), nothing);
  const int64_t all_cancelled = open_balcao();
  item(all_cancelled, "Água", std::nullopt, "CANCELADO", 1);
  EXPECT_EQ(print({{"comandaId", all_cancelled}, {"reimpressao", true}}), nothing);
  // Far above the ids inserted so far, so no item has it.
  EXPECT_EQ(print({{"comandaId", printed}, {"cancelItemId", cancelled + 1000}}), nothing);
  // Only the JSON true asks for a reprint.
  EXPECT_EQ(print({{"comandaId", printed}, {"reimpressao", "true"}}), nothing);
  EXPECT_EQ(print({{"comandaId", printed}, {"reimpressao", 1}}), nothing);
  EXPECT_TRUE(broadcasts.empty());
  EXPECT_EQ(shared->capture->connections(), 0u);

  EXPECT_EQ(fails("food-kitchen-print", json::object()), "ID de comanda inválido.");
  // The id has to be a JSON number; its text form is refused like a missing one.
  EXPECT_EQ(fails("food-kitchen-print", {{"comandaId", "7"}}), "ID de comanda inválido.");
}

// Seven items in seven groups cover the ways a sector can be set up. Two of the tickets go to a
// printer queue, while all seven come back in the reply.
TEST_F(KitchenPrint, SectorsGiveOneTicketEachInSectorOrderAndTheCaptureGetsTheTicketBytes) {
  const int64_t hot = sector("Cozinha Quente", "cozinha", "ESCPOS");
  const int64_t html = sector("Copa", "cozinha", "HTML");
  // The sending mode is compared exactly: in lower case the ticket is not sent raw, even though
  // its printer exists.
  const int64_t lower = sector("Sobremesas", "cozinha", "escpos");
  const int64_t no_printer = sector("Bar", "", "ESCPOS");
  // Inactive, yet its items still print. Its printer is given by the queue's description, not its
  // name.
  const int64_t retired = sector("Forno Antigo", "Cozinha Quente", "ESCPOS", 0);
  const int64_t gone = sector("Some", "cozinha", "ESCPOS");
  // Deleted before its item is inserted, so that item refers to a sector that no longer exists.
  exec("DELETE FROM FOOD_SETORES_IMP WHERE ID = " + std::to_string(gone));

  const int64_t c = open_balcao();
  // Inserted in another order than the sectors, so the order of the tickets below cannot come from
  // the items.
  std::vector<int64_t> ids = {item(c, "Pastel", retired), item(c, "Café", html),     item(c, "Prato", hot),
                              item(c, "Sem setor", std::nullopt), item(c, "Pudim", lower), item(c, "Chope", no_printer),
                              item(c, "Órfão", gone)};
  const auto before = system_clock::now();
  const json r = print({{"comandaId", c}});
  const auto after = system_clock::now();
  EXPECT_EQ(r["success"], true);
  EXPECT_FALSE(r.contains("message"));
  EXPECT_EQ(r["itemsMarked"], 7);
  const auto& t = r["tickets"];
  ASSERT_EQ(r["ticketsCount"], 7);
  ASSERT_EQ(t.size(), 7u);
  struct Want {
    int64_t id;
    std::string name, printer, mode;
    bool sent;
  } want[] = {{0, "Cozinha Geral", "", "ESCPOS", false},        {hot, "Cozinha Quente", "cozinha", "ESCPOS", true},
              {html, "Copa", "cozinha", "HTML", false},         {lower, "Sobremesas", "cozinha", "escpos", false},
              {no_printer, "Bar", "", "ESCPOS", false},         {retired, "Forno Antigo", "Cozinha Quente", "ESCPOS", true},
              {gone, "Cozinha Geral", "", "ESCPOS", false}};
  // Group 0 and the missing sector's group are two tickets named alike.
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i]["sectorId"], want[i].id);
    EXPECT_EQ(t[i]["sectorName"], want[i].name);
    EXPECT_EQ(t[i]["printerName"], want[i].printer);
    EXPECT_EQ(t[i]["tipoEnvio"], want[i].mode);
    // Only an active or retired sector with a printer and the exact mode "ESCPOS" is sent; here
    // that is the hot kitchen and the old oven.
    EXPECT_EQ(t[i]["sentRaw"], want[i].sent);
    // A ticket that was not meant for a raw queue has no error: null means that no sending failed,
    // not that one was made.
    EXPECT_TRUE(t[i]["rawError"].is_null());
    EXPECT_EQ(t[i]["itemsCount"], 1);
    EXPECT_NE(t[i]["html"].get<std::string>().find("<!DOCTYPE html>"), std::string::npos);
  }
  // All seven are marked, including the five that went to no queue, because an attended print
  // hands their pages back in the reply.
  for (auto id : ids) EXPECT_EQ(item_row(id)["IMPRESSO_COZINHA"], 1) << id;

  // The queue received exactly the ticket built from the comanda as the
  // screen reads it (the clock second is the only unknown).
  ASSERT_TRUE(shared->capture->wait_for(2));
  auto detail = get_comanda(pool(), {{"id", c}});
  ASSERT_TRUE(detail);
  auto items_of = [&](int64_t id) {
    json out = json::array();
    for (const auto& i : (*detail)["itens"])
      if (i["ID"] == id) out.push_back(i);
    return out;
  };
  // Rebuilds the ticket for each second the print could have used. Starting at the floor matters:
  // from 10.4 to 11.2 it tries 10 and 11, while steps from 10.4 itself would pass over 11.
  auto matches = [&](const std::string& got, const std::string& name, int64_t id) {
    for (auto s = std::chrono::floor<std::chrono::seconds>(before); s <= after; s += std::chrono::seconds(1))
      if (got == build_escpos_ticket(name, (*detail)["comanda"], items_of(id), false, false, s)) return true;
    return false;
  };
  const auto got = shared->capture->received();
  ASSERT_EQ(got.size(), 2u);
  // The two jobs may arrive in either order, so each expected ticket is looked for in both.
  EXPECT_TRUE(matches(got[0], "Cozinha Quente", ids[2]) || matches(got[1], "Cozinha Quente", ids[2]));
  EXPECT_TRUE(matches(got[0], "Forno Antigo", ids[0]) || matches(got[1], "Forno Antigo", ids[0]));

  std::lock_guard l(m);
  // One broadcast for the whole print, not one for each ticket.
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].comanda, c);
  EXPECT_EQ(broadcasts[0].items.size(), 7u);
  EXPECT_FALSE(broadcasts[0].cancelled);
}

// In an attended print a failed sending does not hold the item back: the error is reported on its
// ticket, the reply is a success and the item is marked.
TEST_F(KitchenPrint, ARefusingQueueStillSucceedsAndMarks) {
  const int64_t s = sector("Bar", "recusa", "ESCPOS");
  const int64_t c = open_balcao();
  const int64_t i = item(c, "Chope", s);
  const json r = print({{"comandaId", c}});
  ASSERT_EQ(r["tickets"].size(), 1u);
  EXPECT_EQ(r["tickets"][0]["sentRaw"], false);
  EXPECT_TRUE(r["tickets"][0]["rawError"].is_string());
  EXPECT_FALSE(r["tickets"][0]["rawError"].get<std::string>().empty());
  EXPECT_EQ(item_row(i)["IMPRESSO_COZINHA"], 1);
}

// One item is already past sending, with a status and time of its own, and the other is new. The
// first print takes the new one alone, and the reprint takes both.
TEST_F(KitchenPrint, MarkingKeepsALaterStatusAndTheFirstSendingTime) {
  const int64_t c = open_balcao();
  const int64_t ready = item(c, "Prato", std::nullopt);
  const int64_t received = item(c, "Suco", std::nullopt);
  exec("UPDATE FOOD_COMANDA_ITENS SET PROD_STATUS = 'READY', IMPRESSO_COZINHA = 1, ENVIADO_EM = TIMESTAMP "
       "'2026-01-02 03:04:05' WHERE ID = " + std::to_string(ready));
  exec("UPDATE FOOD_COMANDA_ITENS SET PROD_STATUS = 'RECEIVED_BY_SERVER' WHERE ID = " + std::to_string(received));
  EXPECT_EQ(print({{"comandaId", c}})["itemsMarked"], 1);
  // The status moves forward from the earlier one; READY, which comes later, is left as it is by
  // the reprint below.
  EXPECT_EQ(item_row(received)["PROD_STATUS"], "SENT_TO_PRODUCTION");
  const json first = item_row(received)["ENVIADO_EM"];
  EXPECT_TRUE(first.is_string());
  // Longer than a second, so a time written again by the reprint would differ even if it were kept
  // in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(print({{"comandaId", c}, {"reimpressao", true}})["itemsMarked"], 2);
  EXPECT_EQ(item_row(ready), (json{{"IMPRESSO_COZINHA", 1}, {"PROD_STATUS", "READY"}, {"ENVIADO_EM", "2026-01-02T03:04:05.000"}}));
  EXPECT_EQ(item_row(received)["ENVIADO_EM"], first);
}

// Asks for a cancellation and a reprint together, and the cancellation wins. The other item, still
// pending, is not drawn into the ticket.
TEST_F(KitchenPrint, ACancellationTicketPrintsOneItemAndMarksNothing) {
  const int64_t c = open_balcao();
  item(c, "Prato", std::nullopt);
  const int64_t gone = item(c, "Suco", std::nullopt, "CANCELADO", 0);
  const json r = print({{"comandaId", c}, {"cancelItemId", gone}, {"reimpressao", true}});
  EXPECT_EQ(r["ticketsCount"], 1);
  // Counts the item on the ticket, although its printed flag stays at 0 as checked below.
  EXPECT_EQ(r["itemsMarked"], 1);
  EXPECT_NE(r["tickets"][0]["html"].get<std::string>().find("CANCELAMENTO — Cozinha Geral"), std::string::npos);
  EXPECT_EQ(item_row(gone)["IMPRESSO_COZINHA"], 0);
  std::lock_guard l(m);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].items, std::vector<int64_t>{gone});
  EXPECT_TRUE(broadcasts[0].cancelled);
}

// Both threads ask for the same five pending items. One print has to take them all and the other
// has to find nothing, so no item is split off or printed twice.
TEST_F(KitchenPrint, TwoPrintsAtOnceSendEachItemOnce) {
  const int64_t s = sector("Cozinha", "cozinha", "ESCPOS");
  const int64_t c = open_balcao();
  for (int i = 0; i < 5; ++i) item(c, "Prato " + std::to_string(i), s);
  std::atomic<int> marked{0}, nothing{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&] {
      auto r = app::dispatch_channel(pool(), "food-kitchen-print", {{"comandaId", c}, {"user", kUser}});
      // A failed ASSERT ends this thread's function only; the totals checked after the join then
      // show the gap.
      ASSERT_TRUE(r.value.is_object()) << r.error;
      if (r.value.contains("message")) ++nothing;
      else marked += r.value["itemsMarked"].get<int>();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(marked, 5);
  EXPECT_EQ(nothing, 1);
  ASSERT_TRUE(shared->capture->wait_for(1));
  // Leaves time for a second job to arrive, since the wait above ends with the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Five items of one sector make one ticket, and so one connection.
  EXPECT_EQ(shared->capture->connections(), 1u);
}

// With nobody at a screen to print the returned page, an item counts as done only if a queue took
// its ticket. The HTML sector's item therefore stays pending while the raw one is marked.
TEST_F(KitchenPrint, AnUnattendedPrintLeavesWhatNoPrinterTookPending) {
  std::vector<std::string> reasons;
  install_food_desktop_relay([&](std::string_view r) { reasons.emplace_back(r); });
  const int64_t paper = sector("Copa", "cozinha", "HTML");
  const int64_t hot = sector("Cozinha", "cozinha", "ESCPOS");
  const int64_t c = open_balcao();
  const int64_t stays = item(c, "Café", paper);
  const int64_t goes = item(c, "Prato", hot);
  ::testing::internal::CaptureStderr();
  // Called directly because `unattended` is an argument of the function and is not read from the
  // payload here.
  auto r = print_kitchen_tickets(pool(), {{"comandaId", c}}, {.unattended = true});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(item_row(stays)["IMPRESSO_COZINHA"], 0);
  EXPECT_EQ(item_row(goes)["IMPRESSO_COZINHA"], 1);
  // The log line names the sector whose ticket was not taken, so only "Copa" follows the comanda
  // number.
  EXPECT_NE(err.find("[Quintavelor Food] Itens não enviados à cozinha na comanda #" + std::to_string(c) + ": Copa"),
            std::string::npos)
      << err;
  // The desktop is told once that something waits to be printed.
  EXPECT_EQ(reasons, std::vector<std::string>{"kitchen_print_pending"});
  // The desktop's pending list still shows it, and its pending print takes it.
  const json pending = ok("food-kitchen-pending", json::object());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["ID"], stays);
  // The same comanda printed through the channel is an attended print, so it takes the item that
  // was left.
  EXPECT_EQ(print({{"comandaId", c}})["itemsMarked"], 1);
  EXPECT_EQ(item_row(stays)["IMPRESSO_COZINHA"], 1);
}

// Five items, of which two belong on the list. The printed one, the cancelled one and the one on a
// closed comanda must stay out.
TEST_F(KitchenPrint, ThePendingListHoldsWhatAPendingPrintTakesOfOpenComandas) {
  const int64_t s = sector("Bar", "", "HTML");
  // An inactive sector still gives its name to its items in the list.
  exec("UPDATE FOOD_SETORES_IMP SET ATIVO = 0 WHERE ID = " + std::to_string(s));
  EXPECT_EQ(ok("food-kitchen-pending", json::object()), json::array());
  const int64_t open = open_balcao();
  const int64_t closing = open_balcao();
  const int64_t closed = open_balcao();
  const int64_t a = item(open, "Prato", std::nullopt);
  const int64_t b = item(closing, "Chope", s);
  item(open, "Velho", std::nullopt, "ATIVO", 1);
  item(open, "Cancelado", std::nullopt, "CANCELADO", 0);
  item(closed, "Fechado", std::nullopt);
  // A comanda in "FECHAMENTO" still counts as open for the kitchen; one in "FECHADA" does not.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO' WHERE ID = " + std::to_string(closing));
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = " + std::to_string(closed));
  const json pending = ok("food-kitchen-pending", json::object());
  ASSERT_EQ(pending.size(), 2u);
  std::set<int64_t> ids;
  for (const auto& p : pending) ids.insert(p["ID"].get<int64_t>());
  // Compared as sets, so the test asks for no particular order.
  EXPECT_EQ(ids, (std::set<int64_t>{a, b}));
  for (const auto& p : pending) {
    EXPECT_EQ(p["SETOR_NOME"], p["ID"] == a ? "Cozinha Geral" : "Bar");
    EXPECT_EQ(p["QUANTIDADE"], 1);
    // Counter comandas have no table, and the column is then null and not an empty text.
    EXPECT_TRUE(p["MESA_NOME"].is_null());
    EXPECT_TRUE(p["CRIADO_EM"].is_string());
    EXPECT_TRUE(p.contains("COMANDA_CODIGO") && p.contains("TIPO") && p.contains("OBSERVACOES"));
  }
  // Printing the two comandas takes one item from each and empties the list, so the list and the
  // print agree on what is pending.
  EXPECT_EQ(print({{"comandaId", open}})["itemsMarked"], 1);
  EXPECT_EQ(print({{"comandaId", closing}})["itemsMarked"], 1);
  EXPECT_EQ(ok("food-kitchen-pending", json::object()), json::array());
}

// The operation name has to match in full and in case: a longer name, an empty ending, a capital
// letter and a shortened name are all left for other handlers.
TEST_F(KitchenPrint, OnlyTheTwoNamesAreTaken) {
  for (const char* op : {"food.kitchen.printx", "food.kitchen.", "food.kitchen.Pending", "food.kitchen.pend"})
    EXPECT_EQ(food_kitchen_dispatch(pool(), op, json::object()).kind, DispatchOutcome::Kind::NotMine) << op;
}

}  // namespace
}  // namespace qv::food

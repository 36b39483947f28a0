// What the food LAN server tells devices: the wire records and their strict
// reader, the read records over seeded food tables, the sector classifier,
// and the events the desktop's operations and the builders send.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "food/food_lan_notify.hpp"
#include "food/food_schema.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_events.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_records.hpp"
#include "food/lan_sectors.hpp"
#include "food/lan_server.hpp"
#include "food_db_fixture.hpp"
#include "food_lan_test_support.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

using lan_test::sh;

// ---------------------------------------------------------------- wire records

FoodCommandSummaryDto full_summary() {
  // Both sides of the round trip start from this record. Its texts hold a quote, a line break, a
  // backslash and an accented letter, its numbers a zero, negatives and the largest 64-bit value,
  // so a writer that skips an escape or a reader that goes through a double shows up in the
  // comparison.
  FoodCommandSummaryDto c;
  c.id = "12";
  c.code = "M-7";
  c.channel = "TABLE";
  c.table_id = "5";
  c.table_label = "Varanda \"1\"";
  c.customer_name = "José\nda Silva";
  c.customer_phone = "11 9999";
  c.delivery_address = "Rua \\ das Flores";
  c.waiter_name = std::string("Ana\x01", 4);
  c.people_count = 3;
  c.subtotal = 1234;
  c.service_fee = 123;
  c.delivery_fee = 0;
  c.discount = -150;
  c.total = 1207;
  c.items_count = 4;
  c.pending_production_count = 2;
  c.status = "OPEN";
  // The largest signed 64-bit value cannot be held exactly by a double, which would round it to
  // 9223372036854775808. It survives the round trip only if it is written and read as an integer.
  c.version = std::numeric_limits<std::int64_t>::max();
  c.opened_at_millis = -5;
  return c;
}

// Pins the exact text of a comanda's record, then which variations of that text the strict reader
// takes. Exact text matters here because member order, the money objects and left-out members are
// all part of what is compared.
TEST(FoodLanWireRecords, WritingAndReadingBack) {
  const FoodCommandSummaryDto full = full_summary();
  const std::string text = command_summary_json(full);
  // The comparison is on text, not on parsed JSON, so a changed member order or a different escape
  // fails too. The accented letter stays as plain UTF-8; the quote, the backslash, the line break
  // and the control byte are escaped.
  EXPECT_EQ(text,
            R"({"id":"12","code":"M-7","channel":"TABLE","tableId":"5","tableLabel":"Varanda \"1\"",)"
            R"("customerName":"José\nda Silva","customerPhone":"11 9999","deliveryAddress":"Rua \\ das Flores",)"
            R"("waiterName":"Ana\u0001","peopleCount":3,"subtotal":{"cents":1234},"serviceFee":{"cents":123},)"
            R"("deliveryFee":{"cents":0},"discount":{"cents":-150},"total":{"cents":1207},"itemsCount":4,)"
            R"("pendingProductionCount":2,"status":"OPEN","version":9223372036854775807,"openedAtMillis":-5})");
  auto back = read_command_summary(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);

  // A record with just its required texts set. The optional members must be missing from the
  // output altogether, not written as null or as empty strings, and the numbers keep the defaults
  // of the struct.
  FoodCommandSummaryDto bare;
  bare.id = "3";
  bare.code = "B";
  bare.channel = "COUNTER";
  bare.status = "OPEN";
  const std::string bare_text = command_summary_json(bare);
  for (const char* key : {"tableId", "tableLabel", "customerName", "customerPhone", "deliveryAddress", "waiterName"})
    EXPECT_EQ(bare_text.find(key), std::string::npos) << key;
  EXPECT_EQ(bare_text.find("null"), std::string::npos);
  // Blanks, tabs and line ends around the object are accepted. Anything else after the closing
  // brace is refused, as the cases with a trailing x or a second object show.
  auto bare_back = read_command_summary("\t\r\n " + bare_text + " \n");
  ASSERT_TRUE(bare_back) << bare_back.error();
  EXPECT_EQ(*bare_back, bare);

  // Stored texts as another writer may have left them.
  const std::string valid = bare_text.substr(0, bare_text.size() - 1);  // without its closing brace
  struct Case {
    std::string text;
    bool reads;
  };
  // Members the reader doesn't know are skipped whatever they nest, and a null optional reads as
  // absent. Refused are fractions or exponents in integer members, values one past the 32-bit or
  // 64-bit range, missing required members, wrong types and repeated keys. The replacements match
  // the struct's defaults (peopleCount 1, version 1, openedAtMillis 0); with other defaults the
  // pattern finds nothing, the text stays valid and the case fails. For nesting, 126 arrays inside
  // the object read and 128 do not.
  const Case cases[] = {
      {valid + ",\"tableId\":null}", true},
      {valid + ",\"notes\":{\"a\":[1,2,{\"b\":null}]}}", true},
      {"{\"x\":1," + bare_text.substr(1), true},
      {R"({"cents":1,"id":"1","code":"c","channel":"TABLE","peopleCount":1,"subtotal":{"cents":1,"extra":true},)"
       R"("serviceFee":{"cents":0},"deliveryFee":{"cents":0},"discount":{"cents":0},"total":{"cents":0},)"
       R"("itemsCount":0,"pendingProductionCount":0,"status":"OPEN","version":1,"openedAtMillis":0})",
       true},
      {valid + ",\"peopleCount\":2.0}", false},
      {std::regex_replace(bare_text, std::regex("\"peopleCount\":1"), "\"peopleCount\":2.0"), false},
      {std::regex_replace(bare_text, std::regex("\"peopleCount\":1"), "\"peopleCount\":2147483648"), false},
      {std::regex_replace(bare_text, std::regex("\"peopleCount\":1"), "\"peopleCount\":-2147483649"), false},
      {std::regex_replace(bare_text, std::regex("\"version\":1"), "\"version\":1e2"), false},
      {std::regex_replace(bare_text, std::regex("\"version\":1"), "\"version\":9223372036854775808"), false},
      {std::regex_replace(bare_text, std::regex(",\"openedAtMillis\":0"), ""), false},
      {std::regex_replace(bare_text, std::regex("\"total\":\\{\"cents\":0\\}"), "\"total\":{}"), false},
      {std::regex_replace(bare_text, std::regex("\"total\":\\{\"cents\":0\\}"), "\"total\":{\"cents\":0,\"cents\":1}"),
       false},
      {std::regex_replace(bare_text, std::regex("\"total\":\\{\"cents\":0\\}"), "\"total\":0"), false},
      {valid + ",\"tableId\":5}", false},
      {valid + ",\"code\":\"again\"}", false},
      {bare_text + "x", false},
      {bare_text + "{}", false},
      {"[" + bare_text + "]", false},
      {valid + ",\"deep\":" + std::string(128, '[') + std::string(128, ']') + "}", false},
      {valid + ",\"deep\":" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // Only the first 200 characters of a failing text are printed, which keeps the deeply nested
    // cases readable, and the reader's own error is added when it refused.
    auto r = read_command_summary(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text.substr(0, 200) << (r ? "" : " -> " + r.error());
  }
  // The table above checks only that a null member reads. This checks what it reads as: the
  // optional is empty, the same as when the member is left out.
  auto with_null = read_command_summary(valid + ",\"tableId\":null}");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->table_id);

  // Every duplicate our reader refuses is one an independent parser finds too.
  std::string dup_check = "import json,sys\n"
                          "def hook(pairs):\n"
                          "  keys=[k for k,_ in pairs]\n"
                          "  if len(keys)!=len(set(keys)): raise SystemExit('dup')\n"
                          "  return dict(pairs)\n"
                          "json.loads(sys.stdin.read(), object_pairs_hook=hook)\n"
                          "print('ok')\n";
  // The first two texts repeat a key within one object, at the top and one level down. The third
  // uses the same key in two neighbouring objects of an array, which is no duplicate. The
  // expectation is an equality, so refusing too much fails as well as refusing too little.
  for (const std::string& t : {valid + ",\"code\":\"again\"}", valid + ",\"n\":{\"a\":1,\"a\":2}}",
                               valid + ",\"n\":[{\"a\":1},{\"a\":2}]}"}) {
    const bool ours = !read_command_summary(t);
    const std::string theirs = sh("printf %s '" + t + "' | /usr/bin/python3 -c \"$(printf %s '" + dup_check + "')\" 2>&1");
    EXPECT_EQ(ours, theirs.find("dup") != std::string::npos) << t << " / " << theirs;
  }

  struct Money {
    double reais;
    std::int64_t cents;
  };
  // Halves round away from zero: 0.125 is 12.5 cents and gives 13, and -0.125 gives -13. 19.99
  // times 100 comes out just below 1999 in a double, so truncating would lose a cent. NaN and
  // infinity become 0, and amounts beyond the 64-bit range stop at its ends.
  for (const Money m : {Money{0.125, 13}, {-0.125, -13}, {19.99, 1999}, {12.345, 1235}, {0, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
                        {1e30, std::numeric_limits<std::int64_t>::max()},
                        {-1e30, std::numeric_limits<std::int64_t>::min()}})
    EXPECT_EQ(money_to_cents(m.reais), m.cents) << m.reais;
  std::string money;
  write_money(-150, money);
  EXPECT_EQ(money, R"({"cents":-150})");
  // A money object may carry other members before its cents, but the cents themselves must be one
  // whole number: a fraction or a second cents member is refused.
  EXPECT_EQ(read_money(R"({"x":[1],"cents":-150})").value_or(0), -150);
  EXPECT_FALSE(read_money(R"({"cents":1.5})"));
  EXPECT_FALSE(read_money(R"({"cents":1,"cents":2})"));

  std::string routes;
  serialize_sector_routes({SectorRouteDto{"BAR", "Bar", std::nullopt, false, true},
                           SectorRouteDto{"KITCHEN", "Cozinha \"1\"", "Epson", true, false}},
                          routes);
  // The writer produces a named member without enclosing braces, to be placed inside a larger
  // object. A route without a printer leaves out printerName, while both flags are written even
  // when false.
  EXPECT_EQ(routes, R"("sectorRoutes":[{"sector":"BAR","displayName":"Bar","serverHandlesPrinting":false,)"
                    R"("kdsEnabled":true},{"sector":"KITCHEN","displayName":"Cozinha \"1\"","printerName":"Epson",)"
                    R"("serverHandlesPrinting":true,"kdsEnabled":false}])");
  routes.clear();
  serialize_sector_routes({}, routes);
  EXPECT_EQ(routes, "\"sectorRoutes\":[]");

  struct Rule {
    std::string stored, normalized;
  };
  // The rule is trimmed and put in capitals, but only ASCII letters change: the accented letter in
  // "média" stays small and gives "MéDIA", which therefore differs from "MEDIA". The multi-byte
  // blanks around Maior_valor are trimmed as well, and a text of blanks alone becomes empty.
  for (const Rule& r : {Rule{" media ", "MEDIA"}, {"proporcional", "PROPORCIONAL"}, {"\t\n", ""}, {"", ""},
                        {"média", "MéDIA"}, {"\xe2\x80\x83Maior_valor\xe2\x80\x83", "MAIOR_VALOR"}})
    EXPECT_EQ(normalize_pizza_rule(r.stored), r.normalized) << r.stored;
}

// Sectors are picked by word stems in free text, so these rows pin the order of the rules and
// their known side effects as much as the obvious matches. A change to a stem or to the order will
// move real products to another sector.
TEST(FoodLanSectors, ProductsAndPrintSectors) {
  struct P {
    const char *first, *second, *sector;
  };
  // Pizza is tested before drinks, so "Bebidas" with "Pizza doce" goes to PIZZERIA. A stem counts
  // inside a longer word, which sends "barbecue" and "Cocada" to BAR. Accented capitals are not
  // folded: "ÁGUA MINERAL" falls through to KITCHEN while "Agua mineral" is BAR. Text that matches
  // nothing is KITCHEN.
  const P products[] = {
      {"Pizzas", "Calabresa", "PIZZERIA"},   {"Bebidas", "Guaraná lata", "BAR"},
      {"Geral", "Suco de laranja", "BAR"},   {"", "Calzone de frango", "PIZZERIA"},
      {"Bebidas", "Pizza doce", "PIZZERIA"}, {"Geral", "ÁGUA MINERAL", "KITCHEN"},
      {"Geral", "Agua mineral", "BAR"},      {"Geral", "Costela ao molho barbecue", "BAR"},
      {"Geral", "Cocada", "BAR"},            {"Geral", "X-Salada", "KITCHEN"},
      {"PIZ", "ZA", "KITCHEN"},  // the blank between the two texts splits the stem
  };
  for (const P& p : products) EXPECT_EQ(classify_product_sector(p.first, p.second), p.sector) << p.second;
  struct S {
    const char *name, *sector;
  };
  // Names of print sectors follow other fallbacks than products do: a blank name is KITCHEN, but a
  // name that matches nothing, such as "Salão", is OTHER. Pizza again wins over bar in "Pizza
  // Bar".
  const S sectors[] = {{"", "KITCHEN"},        {"  \t ", "KITCHEN"},       {"Salão", "OTHER"},
                       {"Cozinha", "KITCHEN"}, {"COZINHA", "KITCHEN"},     {"Copa", "BAR"},
                       {"BAR CENTRAL", "BAR"}, {"Forno a lenha", "PIZZERIA"}, {"Massas", "PIZZERIA"},
                       {"Pizza Bar", "PIZZERIA"}, {"Churrascaria e Bar", "BAR"}};
  for (const S& s : sectors) EXPECT_EQ(classify_sector_name(s.name), s.sector) << s.name;
}

// Local times, under zones with daylight saving, against Python's zoneinfo
// (the earlier instant, fold=0, for a time that occurs twice); a time in a
// gap is the wall clock read as UTC.
TEST(FoodLanTimes, LocalTimesInTheirZone) {
  // The value is copied into a string because a later setenv may invalidate the pointer that
  // getenv returned. The pointer itself is still used at the end, only to tell a variable that was
  // unset from one that was empty.
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  struct T {
    const char *zone, *text;
    bool gap;
  };
  // The rows cover both separators, fractions of one and three digits, and the two awkward hours
  // of a clock change. In Berlin 02:30 on 27 October 2024 occurs first at UTC+2 and again at
  // UTC+1; the first is expected, which is 00:30 UTC.
  const T times[] = {
      {"America/Sao_Paulo", "2024-03-05T14:07:09", false},
      {"America/Sao_Paulo", "2024-03-05 14:07:09.250", false},
      {"America/Sao_Paulo", "2018-11-04T00:30:00", true},   // clocks went from 00:00 to 01:00
      {"America/Sao_Paulo", "2018-02-17T23:30:00.999", false},  // happened twice
      {"Europe/Berlin", "2024-03-31T02:30:00", true},
      {"Europe/Berlin", "2024-10-27T02:30:00.5", false},
      {"Europe/Berlin", "2024-07-01 00:00:00", false},
  };
  std::string script = "import zoneinfo,datetime,calendar\n";
  for (const T& t : times) {
    std::string iso = t.text;
    // Both separators are brought to one form before the text is cut: the first 19 characters are
    // date and time, and what follows the point at position 19 is the fraction. A text without a
    // fraction gets "0".
    iso[10] = 'T';
    const std::string base = iso.substr(0, 19);
    const std::string frac = iso.size() > 20 ? iso.substr(20) : "0";
    script += "d=datetime.datetime.fromisoformat('" + base + "')\n";
    // The fraction is padded with zeros and cut to three digits, so "5" becomes 500 milliseconds
    // and "250" stays 250. A time in a gap goes through timegm, which takes the wall clock as UTC.
    script += std::string("ms=") + (t.gap ? "calendar.timegm(d.timetuple())*1000"
                                          : "int(d.replace(tzinfo=zoneinfo.ZoneInfo('" + std::string(t.zone) +
                                                "'),fold=0).timestamp())*1000") +
              "+int(('" + frac + "'+'000')[:3])\nprint(ms)\n";
  }
  // One Python process prints one number per row, in the order of the rows, and the loop below
  // reads them back in that same order. If Python fails, its output is shown by the assertion.
  const std::string expected = sh("/usr/bin/python3 -c \"" + script + "\"");
  std::istringstream lines(expected);
  for (const T& t : times) {
    std::int64_t want = 0;
    ASSERT_TRUE(lines >> want) << expected;
    ::setenv("TZ", t.zone, 1);
    // The zone changes from row to row within one process, so the parser has to follow the TZ of
    // the moment. A zone remembered from an earlier call would give the wrong instant as soon as
    // the rows move from São Paulo to Berlin.
    EXPECT_EQ(parse_lan_timestamp_millis(t.text), std::optional<std::int64_t>(want)) << t.zone << " " << t.text;
  }
  // A zone the zone database does not name (a file, a POSIX rule) is read
  // by the C library's rules, as localtime_r and the database server read
  // it: the same instants as its named twin, never UTC in its place.
  struct Twin {
    const char *named, *other, *since;  // the rule holds for times from `since` on
  };
  // Each row pairs a zone's name with another way to say the same rule: a path, a path after a
  // colon, or a POSIX rule. In "<-03>3" the part in brackets is the abbreviation and the 3 means
  // three hours behind UTC.
  const Twin twins[] = {
      {"America/Sao_Paulo", "/usr/share/zoneinfo/America/Sao_Paulo", ""},
      {"America/Sao_Paulo", ":/usr/share/zoneinfo/America/Sao_Paulo", ""},
      {"America/Sao_Paulo", "<-03>3", "2020"},  // no daylight saving since 2019
      {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin", ""},
  };
  for (const auto& [named, other, since] : twins)
    for (const T& t : times) {
      // The stored format puts the year first, so comparing the texts compares the times. With
      // "2020" as the bound the rows of 2018 are passed over, since a fixed rule knows nothing of
      // their daylight saving; an empty bound lets each row through.
      if (std::string_view(t.zone) != named || std::string_view(t.text) < since) continue;
      ::setenv("TZ", named, 1);
      const auto want = parse_lan_timestamp_millis(t.text);
      ::setenv("TZ", other, 1);
      EXPECT_EQ(parse_lan_timestamp_millis(t.text), want) << other << " " << t.text;
    }
  ::setenv("TZ", "UTC", 1);
  // Digits beyond the third are dropped, not rounded: 1.0019 seconds is 1001 milliseconds, where
  // rounding would give 1002. Blanks around the text are ignored.
  EXPECT_EQ(parse_lan_timestamp_millis(" 1970-01-01T00:00:01.0019 "), std::optional<std::int64_t>(1001));
  // A zone suffix, a date alone, a day that does not exist, a point with no digits after it, a
  // comma and a small t are each refused outright, with no attempt to read the part that would
  // fit.
  for (const char* bad : {"2024-03-05T14:07:09Z", "05/03/2024 14:07", "2024-03-05", "2024-02-30T10:00:00",
                          "2024-03-05T14:07:09.", "2024-03-05T14:07:09,5", "2024-03-05t14:07:09", ""})
    EXPECT_FALSE(parse_lan_timestamp_millis(bad)) << bad;
  if (saved)
    ::setenv("TZ", old.c_str(), 1);
  else
    ::unsetenv("TZ");
}

// ---------------------------------------------------------------- the database

class SharedDatabase : public test_db::LanDatabase {
 public:
  SharedDatabase() : LanDatabase(5) {}

 protected:
  // The server's routes and the read functions called through it take their pool from the shared
  // LAN state, so the pool of the test database is put there as soon as it has been made.
  void made() override { set_lan_db_pool(food_lan_state(), *pool); }
};

// GoogleTest takes ownership of the environment and deletes it after the run, so this pointer must
// not be deleted here. Registration happens while the program's globals are set up, before any
// test runs.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Base of the database tests here. Rows are written with fixed low ids through the three helpers,
// so expectations can name ids directly, and the tables a test touched are emptied at the start of
// the next one and not at its end.
class FoodLanFeed : public ::testing::Test {
 protected:
  // The rows that refer to a comanda are deleted before the comandas, and the comandas before the
  // tables they sit at. If the database could not be made, the assertion ends the set-up before
  // anything uses the pool.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_ENTREGAS", "FOOD_COMANDAS", "FOOD_MESAS", "FOOD_SETORES_IMP"})
      exec(std::string("DELETE FROM ") + t);
    // Seeds take ids below 1000; what the desktop's operations add, above.
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_COMANDAS", "FOOD_MESAS", "FOOD_SETORES_IMP"})
      exec(std::string("ALTER TABLE ") + t + " ALTER COLUMN ID RESTART WITH 1000");
  }
  const db::DbPool& pool() { return *shared->pool; }
  // The rows written here stand for the desktop's own writes, which tell the
  // LAN server that its stored menu and tables are out of date.
  void exec(const std::string& sql) {
    // Runs on the test database's own connection, past the program's channels, so the mark after
    // it is what keeps a later read from answering with older stored rows. Tests that want exactly
    // such an outdated answer call the test database directly and leave the mark out.
    shared->tdb->exec(sql);
    lan_reads_changed(true, true);
  }
  // The texts are placed between quotes as they are, so they must not contain an apostrophe. An
  // empty name or sector is stored as an empty text, not as NULL.
  void table(int id, const std::string& number, const std::string& name = "", const std::string& sector = "",
             int capacity = 4) {
    exec("INSERT INTO FOOD_MESAS (ID, NUMERO, NOME, SETOR, CAPACIDADE) VALUES (" + std::to_string(id) + ", '" +
         number + "', '" + name + "', '" + sector + "', " + std::to_string(capacity) + ")");
  }
  // The extra columns and values are appended to the statement, so both must begin with a comma
  // and match in number and order. Unless told otherwise the comanda has code C plus its id, two
  // people and the waiter Bia.
  void comanda(int id, std::optional<int> table_id, const std::string& status = "ABERTA",
               const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec("INSERT INTO FOOD_COMANDAS (ID, CODIGO, TIPO, ID_MESA, STATUS, PESSOAS, GARCOM_NOME" + extra_cols +
         ") VALUES (" + std::to_string(id) + ", 'C" + std::to_string(id) + "', 'MESA', " +
         (table_id ? std::to_string(*table_id) : "NULL") + ", '" + status + "', 2, 'Bia'" + extra_vals + ")");
  }
  // One unit at 10.00 named "Prato" plus the id, with no production status and no print mark
  // unless the extra columns add them. Tests rely on that name and on the total of 1000 cents.
  void item(int id, int comanda_id, const std::string& cols = "", const std::string& vals = "") {
    exec("INSERT INTO FOOD_COMANDA_ITENS (ID, ID_COMANDA, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM" + cols +
         ") VALUES (" + std::to_string(id) + ", " + std::to_string(comanda_id) + ", 'Prato " + std::to_string(id) +
         "', 1, 10, 10" + vals + ")");
  }
};

// Seeds one table per status rule, then reads the same rows through the table, comanda, item and
// production queries, so the four views are checked against each other. The ids are chosen so that
// comanda 20 sits at table 2, comanda 30 at table 3 and so on.
TEST_F(FoodLanFeed, TableCommandAndItemRecordsFromTheirRows) {
  ::setenv("TZ", "America/Sao_Paulo", 1);
  table(1, "7");                                  // free, no name or sector
  table(2, "10", "Varanda", "Terraço", 0);        // checkout
  table(3, "2", "", "", 6);                       // ready beats waiting
  table(4, "3");                                  // two open comandas
  table(5, "4");                                  // preparing by a printed item without status
  table(6, "5");
  exec("UPDATE FOOD_MESAS SET ATIVO = 0 WHERE ID = 6");
  comanda(20, 2, "FECHAMENTO");
  // The item is ready, yet the comanda is at checkout; the table is expected as WAITING_CHECKOUT,
  // so checkout ranks above ready.
  item(200, 20, ", PROD_STATUS", ", 'READY'");
  comanda(30, 3);
  item(300, 30, ", PROD_STATUS, IMPRESSO_COZINHA", ", 'READY', 1");
  item(301, 30);  // not printed: pending
  comanda(40, 4);
  comanda(41, 4);
  // A closed comanda at the same table must not add a third row for table 4, which is listed once
  // for each of its two open ones.
  comanda(42, 4, "FECHADA");
  comanda(50, 5, "ABERTA", ", TAXA_SERVICO_PCT, DESCONTO", ", 10, 1.005");
  item(500, 50, ", PROD_STATUS, IMPRESSO_COZINHA", ", NULL, 1");
  // The line total is set apart from quantity times price (1 x 10) so that the sums below show
  // which of the two is used. It is the stored total.
  exec("UPDATE FOOD_COMANDA_ITENS SET TOTAL_ITEM = 25.5 WHERE ID = 500");

  auto tables = load_table_summaries(pool());
  ASSERT_TRUE(tables) << tables.error();
  std::vector<std::string> order;
  for (const auto& t : *tables) order.push_back(t.number + "/" + t.status);
  // As text "10" comes before "2", so table 2 leads the list and table 1, with number 7, ends it.
  // Table 6 is inactive and missing. The positions used below depend on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"10/WAITING_CHECKOUT", "2/READY", "3/OCCUPIED", "3/OCCUPIED",
                                             "4/PREPARING", "7/FREE"}))
      << "numbers sort as text; a table with two open comandas is listed twice";
  const FoodTableSummaryDto& free = tables->back();
  std::string free_text;
  write_table_summary(free, free_text);
  // A free table without a name is labelled by its number and one without a sector gets "Salão".
  // The members about a comanda, its waiter and its opening time are absent, while the counts and
  // the total are written as zero.
  EXPECT_EQ(free_text, R"({"id":"1","number":"7","label":"Mesa 7","sector":"Salão","capacity":4,"status":"FREE",)"
                       R"("peopleCount":0,"partialTotal":{"cents":0},"itemsCount":0,"pendingOrdersCount":0})");
  EXPECT_EQ((*tables)[0].label, "Varanda");
  EXPECT_EQ((*tables)[0].sector, "Terraço");
  // The capacity was stored as 0 and is raised to 1.
  EXPECT_EQ((*tables)[0].capacity, 1);
  // Table 3 has two items but just one pending: item 300 is ready, and item 301 was never printed
  // to the kitchen.
  EXPECT_EQ((*tables)[1].pending_orders_count, 1);
  EXPECT_EQ((*tables)[1].items_count, 2);
  EXPECT_EQ((*tables)[1].active_command_id, "30");
  EXPECT_EQ((*tables)[1].waiter_name, "Bia");
  EXPECT_EQ((*tables)[1].people_count, 2);
  EXPECT_TRUE((*tables)[1].opened_at_millis);
  const FoodTableSummaryDto& preparing = (*tables)[4];
  // The service fee is 10 % of 2550, or 255 cents, which makes 2805. The discount of 1.005 leaves
  // 101 cents once stored, so 2704 remain.
  EXPECT_EQ(preparing.partial_total_cents, 2805 - 101) << "25.50 + 10 % service, less the discount stored as 1.01";

  // The comanda statement's record against the same rows.
  exec("UPDATE FOOD_COMANDAS SET ABERTA_EM = '2024-03-05 14:07:09' WHERE ID = 30");
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // such a comanda exists. An unknown or negative id is therefore a successful read with nothing
  // in it, as the two checks below show.
  auto c30 = load_command_summary(pool(), 30);
  ASSERT_TRUE(c30 && *c30);
  EXPECT_EQ((*c30)->table_label, "Mesa 2");
  EXPECT_EQ((*c30)->opened_at_millis, 1709658429000) << "14:07:09 at UTC-3";
  EXPECT_EQ((*c30)->pending_production_count, 1);
  EXPECT_EQ((*c30)->subtotal, 2000);
  EXPECT_EQ((*c30)->service_fee, 0);
  EXPECT_FALSE(*load_command_summary(pool(), 999));
  EXPECT_FALSE(*load_command_summary(pool(), -1));

  struct ChannelCase {
    const char *tipo, *status, *channel, *wire_status;
  };
  const ChannelCase kinds[] = {{"ifood", "ABERTA", "DELIVERY", "OPEN"},        {"Retirada", "fechada", "PICKUP", "CLOSED"},
                               {"SELF_SERVICE", "CANCELADA", "COMMAND", "CANCELLED"},
                               {" balcao ", "FECHAMENTO", "COUNTER", "WAITING_CHECKOUT"},
                               {"", "", "COMMAND", "OPEN"},                   {"PICKUP", "x", "PICKUP", "OPEN"}};
  // The row is built by hand with three columns, so this also shows what missing columns turn
  // into: no table, no label, one person, version 1. Type and status are matched without regard to
  // case or outer blanks; an unknown type is COMMAND and an unknown status is OPEN.
  for (const auto& k : kinds) {
    const auto c = command_summary_from_row(json{{"ID", 1}, {"TIPO", k.tipo}, {"STATUS", k.status}});
    EXPECT_EQ(c.channel, k.channel) << k.tipo;
    EXPECT_EQ(c.status, k.wire_status) << k.status;
    EXPECT_FALSE(c.table_id);
    EXPECT_FALSE(c.table_label);
    EXPECT_EQ(c.people_count, 1);
    EXPECT_EQ(c.version, 1);
    EXPECT_NEAR(static_cast<double>(c.opened_at_millis), static_cast<double>(now_millis()), 5000.0)
        << "an unreadable opening time is now";
  }
  // The comanda's own address is empty, so the address has to come from the deliveries. Two are
  // stored for it, and the one inserted last is expected.
  comanda(60, std::nullopt, "ABERTA", ", ENDERECO_ENTREGA", ", ''");
  exec("UPDATE FOOD_COMANDAS SET TIPO = 'DELIVERY' WHERE ID = 60");
  exec("INSERT INTO FOOD_ENTREGAS (ID_COMANDA, ENDERECO) VALUES (60, 'Rua A, 1')");
  exec("INSERT INTO FOOD_ENTREGAS (ID_COMANDA, ENDERECO) VALUES (60, 'Rua B, 2')");
  auto open = load_open_command_summaries(pool());
  ASSERT_TRUE(open) << open.error();
  std::vector<std::string> ids;
  for (const auto& c : *open) ids.push_back(c.id);
  // Newest id first. Comanda 30 was given an opening time in 2024 and still stands before comanda
  // 20, so the order does not come from the opening time. Comanda 42 is closed and missing;
  // comanda 20 at checkout is still listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"60", "50", "41", "40", "30", "20"}));
  EXPECT_EQ(open->front().delivery_address, "Rua B, 2");
  EXPECT_FALSE(open->front().table_id);

  // Items, with their sector and production status rules.
  exec("INSERT INTO FOOD_SETORES_IMP (ID, NOME) VALUES (1, 'Cozinha')");
  exec("INSERT INTO FOOD_SETORES_IMP (ID, NOME) VALUES (2, 'Copa')");
  // The text carries its own SQL quotes. Of its five elements only two give a flavour: the padded
  // name, which is trimmed, and the number 4, which becomes "4". An object without a name, a bare
  // string and an empty name are passed over.
  const std::string two_flavours = "'[{\"nome\":\" Calabresa \"},{\"nome\":4},{\"x\":1},\"y\",{\"nome\":\"\"}]'";
  // No product and no print sector, only flavours: the flavours alone make this item PIZZERIA. The
  // next statement sets its quantity to 0, which is read as 0.001.
  item(601, 60, ", ID_PRODUTO, PIZZA_SABORES_JSON", ", NULL, " + two_flavours);
  exec("UPDATE FOOD_COMANDA_ITENS SET QUANTIDADE = 0 WHERE ID = 601");
  // The same flavours with a print sector named "Cozinha": the sector assigned to the item wins
  // over what its flavours suggest. The modifiers are valid JSON but an object instead of an
  // array, and read as an empty list.
  item(602, 60, ", PIZZA_SABORES_JSON, ID_SETOR_IMP, ADICIONAIS_JSON", ", " + two_flavours + ", 1, '{\"nome\":\"a\"}'");
  // A cancelled item counts as cancelled even though its production status says ready.
  item(603, 60, ", STATUS, PROD_STATUS, ID_SETOR_IMP", ", 'CANCELADO', 'READY', 2");
  item(604, 60, ", PROD_STATUS, ADICIONAIS_JSON", ", 'ready', 'not json'");
  // An unknown production status falls back on the print mark: printed means SENT_TO_PRODUCTION,
  // and the next item, the same but not printed, is PENDING_SEND.
  item(605, 60, ", PROD_STATUS, IMPRESSO_COZINHA, ID_PRODUTO, USUARIO_NOME", ", 'LATER', 1, 77, ' Ana '");
  item(606, 60, ", PROD_STATUS", ", 'LATER'");
  exec("UPDATE FOOD_COMANDA_ITENS SET CRIADO_EM = '2024-03-05 14:07:09', ENVIADO_EM = '2024-03-05 14:08:00' "
       "WHERE ID = 605");
  auto items = load_command_items(pool(), 60);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 6u);
  const auto& it = *items;
  EXPECT_EQ(it[0].quantity, 0.001);
  EXPECT_FALSE(it[0].product_id);
  EXPECT_EQ(it[0].pizza_flavors, (std::vector<std::string>{"Calabresa", "4"}));
  EXPECT_EQ(it[0].sector, "PIZZERIA");
  EXPECT_EQ(it[1].sector, "KITCHEN");
  EXPECT_TRUE(it[1].selected_modifiers.empty());
  EXPECT_EQ(it[2].status, "CANCELLED");
  EXPECT_EQ(it[2].sector, "BAR");
  EXPECT_EQ(it[3].status, "READY");
  EXPECT_TRUE(it[3].selected_modifiers.empty());
  EXPECT_EQ(it[4].status, "SENT_TO_PRODUCTION");
  EXPECT_EQ(it[5].status, "PENDING_SEND");
  std::string item_text;
  write_order_item(it[4], item_text);
  // Quantity is written with a decimal point even when whole, and empty texts and lists are
  // written instead of left out. The user's name is trimmed. Sent 51 seconds after it was created,
  // the item's two times differ by 51000.
  EXPECT_EQ(item_text, R"({"id":"605","commandId":"60","productId":"77","productName":"Prato 605","quantity":1.0,)"
                       R"("unitPrice":{"cents":1000},"extrasPrice":{"cents":0},"totalPrice":{"cents":1000},)"
                       R"("observations":"","selectedModifiers":[],"pizzaFlavors":[],"sector":"KITCHEN",)"
                       R"("status":"SENT_TO_PRODUCTION","createdAtMillis":1709658429000,)"
                       R"("sentToProductionAtMillis":1709658480000,"addedByUser":"Ana"})");
  auto production = load_production_items(pool());
  ASSERT_TRUE(production) << production.error();
  std::vector<std::string> prod_ids;
  for (const auto& i : *production) prod_ids.push_back(i.id);
  EXPECT_EQ(std::count(prod_ids.begin(), prod_ids.end(), "603"), 0) << "cancelled items leave production";
  // Item 605 has the highest but one id here and still comes first, because its creation time was
  // set back to 2024. Production is ordered by time, not by id.
  EXPECT_EQ(prod_ids.front(), "605") << "oldest first";
  EXPECT_EQ(std::count(prod_ids.begin(), prod_ids.end(), "200"), 1) << "a comanda at checkout still produces";
  ::unsetenv("TZ");
}

// ---------------------------------------------------------------- events

class FoodLanEvents : public FoodLanFeed {
 protected:
  // The base set-up runs first because it makes the database. Then the test becomes a listener of
  // the channel and counts as one connected client: with a count of zero the builders stay silent,
  // whatever has subscribed.
  void SetUp() override {
    FoodLanFeed::SetUp();
    install_food_lan_event_builders();
    // A subscriber of the channel stands in for a device's socket here.
    receiver = food_lan_state().events.subscribe();
    food_lan_state().connected_clients = 1;
    std::lock_guard l(food_lan_state().server_lock);
    running = food_lan_state().server.has_value();
  }
  // The subscription and the count live in state shared by the whole process, so each is given
  // back here. A test may also have set its own clock, and a clock left in place would reach the
  // tests that follow.
  void TearDown() override {
    food_lan_state().connected_clients = 0;
    food_lan_state().events.unsubscribe();
    set_lan_clock(nullptr);
  }
  // Takes whatever the channel holds for this receiver and returns at once when it is empty. The
  // target isn't part of the text a device gets, so it is added under a key of its own, for
  // instance "@target": "tab-1".
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto m = food_lan_state().events.receive(receiver)) {
      json j = json::parse(m->text);
      if (m->target) j["@target"] = *m->target;
      out.push_back(std::move(j));
    }
    return out;
  }
  // Shortens each event to its type and ids, such as "TABLE_UPDATED 5", so a whole sequence can be
  // compared in one line. It empties the receiver: a second call in a row gives an empty list.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : drain()) {
      std::string k = e["eventType"].get<std::string>();
      if (e.contains("table")) k += " " + e["table"]["id"].get<std::string>();
      if (e.contains("command")) k += " " + e["command"]["id"].get<std::string>();
      if (e.contains("itemId")) k += " " + e["itemId"].get<std::string>();
      out.push_back(k);
    }
    return out;
  }
  // Stores the settings first, because the server reads its port and its enabled flag from them
  // when it starts. Calling this again while a server runs makes the settings be read anew, which
  // the menu test uses.
  void start_server() {
    shared->tdb->exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_ENABLED', '1') MATCHING (CHAVE)");
    shared->tdb->exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_PORT', '" +
                      std::to_string(lan_test::test_port(0)) + "') MATCHING (CHAVE)");
    auto r = start_food_lan_server(pool());
    ASSERT_TRUE(r) << r.error();
  }
  LanEventChannel::Receiver receiver;
  bool running = false;
};

TEST_F(FoodLanEvents, BuildersAndTheirOrder) {
  table(5, "5");
  table(7, "7");
  table(9, "9");
  table(4, "4");
  comanda(12, 5);
  comanda(13, std::nullopt);
  item(57, 12);
  LanEventChannel& ch = food_lan_state().events;

  // Table 5 comes twice: once right behind the comanda's own event and once for its place in the
  // list of tables. Neither is merged with the other.
  notify_food_lan(pool(), true, 12, {5, 7});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED 12", "TABLE_UPDATED 5", "TABLE_UPDATED 5",
                                               "TABLE_UPDATED 7"}));
  // Without a comanda only the tables are told, and ids of zero or below are passed over, so of
  // the three just table 4 remains.
  notify_food_lan(pool(), false, 0, {0, -3, 4});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"TABLE_UPDATED 4"}));
  // Comanda 404 does not exist, so there is no comanda event, but the table named with it is still
  // told. The next call names no table either and sends nothing.
  broadcast_command_updated(ch, pool(), 404, true, 9);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"TABLE_UPDATED 9"}));
  broadcast_command_updated(ch, pool(), 404, false, 0);
  EXPECT_TRUE(kinds().empty());
  broadcast_command_updated(ch, pool(), 13, false, 0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED 13"}));
  broadcast_table_updated(ch, pool(), 6);
  EXPECT_TRUE(kinds().empty()) << "no active table has that id";

  // A fixed clock makes the time in each event a known number, so the events can be compared as
  // whole texts below.
  set_lan_clock([] { return 1'700'000'000'123; });
  // Three item events come first, then one event for the comanda and one for its table, not one
  // pair per item. Items 58 and 59 have no row and are still announced, with KITCHEN as their
  // sector.
  broadcast_item_status(pool(), 12, {57, 58, 59}, false);
  auto events = drain();
  ASSERT_EQ(events.size(), 5u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(events[n]["eventType"], "ORDER_ITEM_STATUS_CHANGED");
    EXPECT_EQ(events[n]["sector"], "KITCHEN");
    EXPECT_EQ(events[n]["timestampMillis"], 1'700'000'000'123);
  }
  EXPECT_EQ(events[3]["eventType"], "COMMAND_UPDATED");
  EXPECT_EQ(events[4]["eventType"], "TABLE_UPDATED");
  EXPECT_EQ(events[4]["table"]["id"], "5");
  broadcast_item_status(pool(), 12, {57}, false);
  // Taken straight from the channel to compare the exact text, which a parsed event no longer
  // shows. The comanda and table events behind it are then drained so that they do not count in
  // the next step.
  auto first = ch.receive(receiver);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, R"({"eventType":"ORDER_ITEM_STATUS_CHANGED","itemId":"57","commandId":"12",)"
                         R"("sector":"KITCHEN","status":"SENT_TO_PRODUCTION","timestampMillis":1700000000123})");
  drain();
  broadcast_item_status(pool(), 13, {1}, true);
  events = drain();
  ASSERT_EQ(events.size(), 2u) << "a comanda without a table: no table event";
  EXPECT_EQ(events[0]["status"], "CANCELLED");

  // A free table's event has no member of an open comanda at all.
  broadcast_table_updated(ch, pool(), 7);
  auto free = ch.receive(receiver);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->text, R"({"eventType":"TABLE_UPDATED","table":{"id":"7","number":"7","label":"Mesa 7",)"
                        R"("sector":"Salão","capacity":4,"status":"FREE","peopleCount":0,"partialTotal":{"cents":0},)"
                        R"("itemsCount":0,"pendingOrdersCount":0},"timestampMillis":1700000000123})");

  // Nothing for anybody: nothing is even written.
  food_lan_state().connected_clients = 0;
  // The test is still subscribed here, so it is the client count of zero that must stop the
  // builders. Counting statements shows that they stop before reading the database, not merely
  // before sending.
  const auto before = db::statements_run();
  notify_food_lan(pool(), true, 12, {5});
  broadcast_item_status(pool(), 12, {57}, false);
  broadcast_product_availability(301, false);
  EXPECT_EQ(db::statements_run(), before);
  EXPECT_TRUE(drain().empty());
}

// Follows the events of the desktop's own channels from opening a comanda to selling it. Each
// expectation empties the receiver, so a step that sends one event too many fails where it
// happens, except where a drain is called first on purpose.
TEST_F(FoodLanEvents, DesktopOperationsProductsAndRevocation) {
  start_server();
  table(5, "5");
  table(7, "7");
  const json user = {{"id", 5}, {"nome", "Ana"}};
  // Adds the user to each request and fails the test if the channel answers with an error, so the
  // steps below can use the reply directly.
  auto call = [&](const char* channel, json payload) {
    payload["user"] = user;
    return test::channel_ok(pool(), channel, payload);
  };
  const std::int64_t id = call("food-comanda-open", {{"tipo", "MESA"}, {"idMesa", 5}})["id"].get<std::int64_t>();
  const std::string cid = std::to_string(id);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + cid, "TABLE_UPDATED 5", "TABLE_UPDATED 5"}));
  const json added =
      call("food-comanda-add-item", {{"comandaId", id}, {"descricao", "Prato"}, {"quantidade", 1}, {"precoUnitario", 10}});
  // Adding an item tells the table once, where opening the comanda told it twice: table 5 changed
  // state then, now only its comanda did.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + cid, "TABLE_UPDATED 5"}));
  call("food-comanda-cancel-item", {{"itemId", added["id"]}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + cid, "TABLE_UPDATED 5"}));
  table(9, "9");
  call("food-tables-delete", {{"id", 9}});
  EXPECT_EQ(kinds(), std::vector<std::string>{}) << "a deleted table is no longer listed: nothing to tell";
  // The comanda already sits at table 7 when the events are built, yet the table it left follows
  // it directly and is told twice, with table 7 last. A device sees the old table set free and the
  // new one taken.
  call("food-comanda-transfer", {{"comandaId", id}, {"novaMesaId", 7}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + cid, "TABLE_UPDATED 5", "TABLE_UPDATED 5",
                                               "TABLE_UPDATED 7"}));
  call("food-tables-save", {{"id", 7}, {"numero", "7"}, {"nome", "Janela"}, {"capacidade", 2}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"TABLE_UPDATED 7"}));
  // A second comanda is opened at table 5 only to be merged away. Its opening events are drained
  // so that the list below holds the merge alone: first the comanda that disappears and its table,
  // then the one that receives the items.
  const std::int64_t other = call("food-comanda-open", {{"tipo", "MESA"}, {"idMesa", 5}})["id"].get<std::int64_t>();
  drain();
  call("food-comanda-merge", {{"origemId", other}, {"destinoId", id}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + std::to_string(other), "TABLE_UPDATED 5",
                                               "TABLE_UPDATED 5", "COMMAND_UPDATED " + cid, "TABLE_UPDATED 7"}));

  // A close into a sale: the comanda, then its table once.
  table(11, "11");
  const std::int64_t sold = call("food-comanda-open", {{"tipo", "MESA"}, {"idMesa", 11}})["id"].get<std::int64_t>();
  call("food-comanda-add-item", {{"comandaId", sold}, {"descricao", "Prato"}, {"quantidade", 1}, {"precoUnitario", 10}});
  exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  drain();
  call("food-comanda-close", {{"comandaId", sold}, {"pagamentos", {{"dinheiro", 11}}}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"COMMAND_UPDATED " + std::to_string(sold), "TABLE_UPDATED 11"}));

  // Switching a product off through its channel.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (301, 'Suco', 7, 1)");
  set_lan_clock([] { return 1'700'000'000'500; });
  // The change goes through the same channel the desktop uses, which proves the event is tied to
  // the operation and not only to the builder called by hand.
  test::channel_ok(pool(), "db-set-product-active", {{"id", 301}, {"ativo", false}});
  auto m = food_lan_state().events.receive(receiver);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, R"({"eventType":"PRODUCT_AVAILABILITY_CHANGED","productId":"301","available":false,)"
                     R"("timestampMillis":1700000000500})");
  EXPECT_FALSE(m->target);

  // A revoked terminal: one entry for its connections only.
  exec("DELETE FROM FOOD_TERMINAIS");
  exec("INSERT INTO FOOD_TERMINAIS (ID, NOME, TOKEN_HASH) VALUES ('tab-1', 'Tablet', 'x')");
  test::channel_ok(pool(), "food-lan-terminal-revoke", {{"id", "tab-1"}, {"ativo", false}});
  m = food_lan_state().events.receive(receiver);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, "tab-1");
  EXPECT_EQ(m->text, R"({"eventType":"SESSION_REVOKED","message":"Este terminal foi revogado pelo operador no )"
                     R"(Quintavelor Desktop.","timestampMillis":1700000000500})");
  // The set-up does not empty the product table, so this row would otherwise appear in other
  // tests' menus.
  exec("DELETE FROM ESTOQUE WHERE ID = 301");

  // No session open: the operations run exactly the statements they would
  // run with no builders installed at all.
  food_lan_state().connected_clients = 0;
  // Each call adds one item to the same comanda, so two calls do the same work in the database and
  // any difference between their counts comes from the events.
  auto statements_of = [&] {
    const auto before = db::statements_run();
    call("food-comanda-add-item", {{"comandaId", id}, {"descricao", "Prato"}, {"quantidade", 1}, {"precoUnitario", 1}});
    return db::statements_run() - before;
  };
  const auto quiet = statements_of();
  // An empty notifier takes the place of the builders. The equal counts show that with no client
  // connected the installed builders cost no statement at all.
  install_food_lan_notifier({});
  EXPECT_EQ(statements_of(), quiet);
  install_food_lan_event_builders();
  food_lan_state().connected_clients = 1;
  EXPECT_GT(statements_of(), quiet);
  // The client count is still one and the test still listens, so the silence after this comes from
  // the missing server alone.
  stop_food_lan_server();
  drain();
  call("food-comanda-add-item", {{"comandaId", id}, {"descricao", "Prato"}, {"quantidade", 1}, {"precoUnitario", 1}});
  EXPECT_TRUE(drain().empty()) << "no server, no events from the desktop";
}

// ---------------------------------------------------------------- the WebSocket channel

int threads_now() {
  // Linux lists one entry per thread of the process in this directory. Entries that begin with a
  // dot are the directory itself and its parent.
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

int descriptors_now() {
  // The listing itself needs a descriptor, which is counted too. That does not disturb comparisons
  // between two calls, since each call includes its own.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

// Asks every 10 milliseconds until the condition holds or the limit has passed, then asks one last
// time, so a condition met during the final sleep still counts. The steady clock keeps a change of
// the system time from shortening the wait.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Runs a real server with devices as separate processes. Logins are written directly into the
// server's sessions, so these tests do not depend on the pairing and login routes.
class FoodLanSockets : public FoodLanEvents {
 protected:
  void SetUp() override {
    FoodLanEvents::SetUp();
    // Real sockets count here, not a stand-in.
    food_lan_state().connected_clients = 0;
    food_lan_state().events.unsubscribe();
    exec("DELETE FROM FOOD_TERMINAIS");
    for (const char* t : {"term-a", "term-b"})
      exec(std::string("INSERT INTO FOOD_TERMINAIS (ID, NOME, TOKEN_HASH) VALUES ('") + t + "', 'T', 'x')");
    start_server();
    // Must be the same port that start_server stored in the settings; both take it from the same
    // helper.
    port = lan_test::test_port(0);
    url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/food/v1";
  }
  // The server stops first and its threads must have ended before the sessions are cleared. The
  // lock on the sessions is held to the end of this method, so the base's part must not take it.
  void TearDown() override {
    stop_food_lan_server();
    EXPECT_TRUE(lan_test::server_threads_ended());
    eventually([] { return food_lan_state().connected_clients == 0; });
    std::lock_guard l(food_lan_state().sessions_lock);
    food_lan_state().sessions.clear();
    food_lan_state().events.subscribe();  // the base fixture's TearDown lets one go
    FoodLanEvents::TearDown();
  }
  // Sessions are found by the hash of the token, not by the token itself. A negative lifetime
  // gives a login that has already run out, and storing a token again replaces its session,
  // permissions included.
  void login(const std::string& token, const std::string& terminal, std::int64_t ttl = kLanSessionTtlMillis) {
    std::lock_guard l(food_lan_state().sessions_lock);
    food_lan_state().sessions[sha256_hex(token)] =
        LanSession{.display_name = "Ana", .terminal_id = terminal, .expires_at_millis = now_millis() + ttl};
  }
  // The client prints one line per happening: OPEN, PONG, MSG with the event's text, and CLOSE
  // with a code. The tests wait on these lines. The process lives as long as the returned object.
  std::unique_ptr<lan_test::Child> device(const std::string& token, const char* mode = "listen") {
    return std::make_unique<lan_test::Child>(
        std::vector<std::string>{"/usr/bin/python3", QV_FOOD_TEST_DIR "/lan_ws_client.py", url, token, mode});
  }
  static std::vector<std::string> messages(lan_test::Child& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines())
      if (l.starts_with("MSG ")) out.push_back(l.substr(4));
    return out;
  }
  // Waits for a total, not for new messages: the count runs from the moment the device connected.
  // That is why the numbers in the tests keep growing, from 30 to 31 to 32.
  static bool has_messages(lan_test::Child& c, std::size_t n) {
    return c.wait_for([n](const auto& ls) {
      return static_cast<std::size_t>(std::count_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("MSG "); })) >= n;
    });
  }
  unsigned clients() { return test::channel_ok(pool(), "food-lan-status", json::object())["connectedClients"].get<unsigned>(); }
  // The extra text is placed between the headers as it is, so it must be empty or end with a line
  // break of its own.
  std::string handshake(const std::string& extra) {
    return lan_test::talk(port, "GET /ws/food/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra +
                                "Connection: close\r\n\r\n", std::chrono::milliseconds(1500));
  }
  std::uint16_t port = 0;
  std::string url;
};

// Follows sockets through their life: refused handshakes, an accepted one, delivery to two
// devices, a revocation that closes one of them, and a stop of the server while a request is still
// open. The running totals of messages carry over from step to step.
TEST_F(FoodLanSockets, HandshakeDeliveryRevocationAndTheCount) {
  login("tok-a", "term-a");
  login("tok-b", "term-b");
  login("tok-old", "term-b", -1);
  // Not a handshake: the WebSocket layer refuses it, session or not.
  const std::string plain = lan_test::talk(port, "GET /ws/food/v1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-a\r\n"
                                                 "Connection: close\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400") || plain.starts_with("HTTP/1.1 426")) << plain;
  EXPECT_EQ(plain.find("UNAUTHORIZED"), std::string::npos);
  EXPECT_NE(plain.find("Access-Control-Allow-Origin: *"), std::string::npos) << plain;
  // A preflight on the socket's path gets the cross-origin answer, not a refused handshake.
  const std::string pre = lan_test::talk(port, "OPTIONS /ws/food/v1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 200")) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: *"), std::string::npos) << pre;
  struct Refusal {
    std::string headers, message;
  };
  const Refusal refusals[] = {
      {"", "Cabeçalho Authorization Bearer ausente."},
      {"Authorization: Bearer nobody\r\n", "Sessão expirada ou inválida. Faça login novamente."},
      {"Authorization: Bearer tok-old\r\n", "Sessão expirada"},  // "… ou inválida" once swept
  };
  // Only the start of the message is compared, since an expired login may be answered in two ways.
  // The body must still be the JSON error of the other routes, although the request came to the
  // socket's path.
  for (const auto& r : refusals) {
    const std::string reply = handshake(r.headers);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
    EXPECT_EQ(reply.find("101"), std::string::npos);
    json body = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body["code"], "UNAUTHORIZED");
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(r.message)) << body;
  }
  // The accept key of the RFC's own sample.
  const int raw = lan_test::connect_to(port);
  lan_test::send_all(raw, "GET /ws/food/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Authorization: Bearer tok-b\r\n\r\n");
  // Reads for 700 milliseconds on a connection the server keeps open, then checks that the reply
  // ends with its headers. Anything sent on opening, such as a greeting, would follow the blank
  // line and be noticed.
  const std::string accepted = lan_test::read_until_closed(raw, std::chrono::milliseconds(700));
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 101")) << accepted;
  EXPECT_NE(accepted.find("Access-Control-Allow-Origin: *"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_EQ(accepted.find("\r\n\r\n") + 4, accepted.size()) << "nothing is sent when the socket opens";
  ::close(raw);
  // The count must be back at zero before the devices connect, or the wait for two clients below
  // could be met by the raw socket and just one device.
  ASSERT_TRUE(eventually([&] { return clients() == 0; }));

  auto a = device("tok-a");
  auto b = device("tok-b", "chatter");
  ASSERT_TRUE(a->wait_line("OPEN"));
  ASSERT_TRUE(b->wait_line("PONG")) << "the device's ping is answered; its text and binary are ignored";
  ASSERT_TRUE(eventually([&] { return clients() == 2; }));

  // The product ids run from 1 to 30 in send order, so the position of an event in a device's list
  // tells which id it must hold.
  for (int n = 1; n <= 30; ++n) broadcast_product_availability(n, n % 2 == 0);
  ASSERT_TRUE(has_messages(*a, 30));
  ASSERT_TRUE(has_messages(*b, 30));
  EXPECT_EQ(messages(*a), messages(*b));
  for (int n = 1; n <= 30; ++n)
    EXPECT_EQ(json::parse(messages(*a)[n - 1])["productId"], std::to_string(n)) << "in send order";

  // A text someone typed (a table's label, a customer's name) that reads
  // "SESSION_REVOKED" is no revocation: both devices stay connected.
  LanEvent typed;
  typed.event_type = "TABLE_UPDATED";
  typed.message = "SESSION_REVOKED";
  broadcast_lan_event(food_lan_state().events, std::nullopt, typed);
  ASSERT_TRUE(has_messages(*a, 31));
  ASSERT_TRUE(has_messages(*b, 31));

  test::channel_ok(pool(), "food-lan-terminal-revoke", {{"id", "term-a"}, {"ativo", false}});
  // Waits for the closing line to be the last one, since the line just before it is then examined:
  // the revocation has to arrive before the socket closes.
  ASSERT_TRUE(a->wait_for([](const auto& ls) { return !ls.empty() && ls.back().starts_with("CLOSE"); }));
  auto lines = a->lines();
  ASSERT_GE(lines.size(), 3u);
  // The standard reserves 1005 for reporting that a close frame held no status. It is never sent
  // itself, so this line means an empty close frame arrived, as opposed to a connection that
  // simply broke.
  EXPECT_EQ(lines.back(), "CLOSE 1005") << "a close frame without a status";
  EXPECT_TRUE(lines[lines.size() - 2].starts_with(
      R"(MSG {"eventType":"SESSION_REVOKED","message":"Este terminal foi revogado pelo operador no Quintavelor Desktop.","timestampMillis":)"))
      << lines[lines.size() - 2];
  EXPECT_TRUE(eventually([&] { return clients() == 1; }));
  broadcast_product_availability(31, true);
  ASSERT_TRUE(has_messages(*b, 32));
  for (const auto& m : messages(*b)) EXPECT_FALSE(m.starts_with(R"({"eventType":"SESSION_REVOKED")"));
  // 30 products, the typed text and the revocation make 32. The product event sent afterwards
  // reached the other device and must not add to this list.
  EXPECT_EQ(messages(*a).size(), 32u) << "nothing after the close";

  // A stop lets the devices' sockets go only after the plain requests in
  // hand: an event one of them publishes still reaches the devices.
  const int held = lan_test::connect_to(port);
  // The length announces two bytes and only one is sent, so the request stays open for as long as
  // the test wants. The missing brace sent further down completes it.
  lan_test::send_all(held, "POST /api/food/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\nConnection: close\r\n\r\n{");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its head read: a request in hand
  // The call returns while the held request is still open, which is what lets this same thread
  // publish an event and finish the request afterwards.
  stop_food_lan_server();
  LanEvent launched;  // as the order route publishes it
  launched.event_type = "ORDER_ITEM_STATUS_CHANGED";
  launched.timestamp_millis = now_millis();
  broadcast_lan_event(food_lan_state().events, std::nullopt, launched);
  ASSERT_TRUE(has_messages(*b, 33)) << "published while the stop drains";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(b->lines().back().starts_with("CLOSE")) << "dropped before the request in hand was answered";
  // Completing the body lets the stop go on. Any HTTP answer will do here; what counts is that the
  // request was answered and not cut off.
  lan_test::send_all(held, "}");
  EXPECT_TRUE(lan_test::read_until_closed(held, std::chrono::milliseconds(3000)).starts_with("HTTP/1.1 "));
  ::close(held);
  EXPECT_TRUE(eventually([] { return food_lan_state().connected_clients == 0; }));
  EXPECT_TRUE(b->wait_for([](const auto& ls) { return !ls.empty() && ls.back().starts_with("CLOSE"); }));
  EXPECT_NE(b->lines().back(), "CLOSE 1005") << "a stop drops the socket without a close frame";
}

// Covers the ways a socket ends or falls behind without the device asking: a login that runs out
// or is removed, a reader that stalls, and frames that break the protocol. In each case the other
// device must go on receiving.
TEST_F(FoodLanSockets, LoginEndLagAndMalformedFrames) {
  // Atomic because the server's threads read it while the test moves it forward. The clock
  // function refers to this local variable, so it has to be taken back before the test ends.
  std::atomic<std::int64_t> clock{now_millis()};
  set_lan_clock([&] { return clock.load(); });
  login("tok-a", "term-a", 60'000);
  login("tok-b", "term-b");
  login("tok-c", "term-b");
  auto a = device("tok-a");
  auto c = device("tok-c");
  ASSERT_TRUE(a->wait_line("OPEN"));
  ASSERT_TRUE(c->wait_line("OPEN"));
  broadcast_product_availability(1, true);
  // Receiving an event first shows that the socket works, so the close that follows is due to the
  // clock and not to a connection that failed from the start.
  ASSERT_TRUE(has_messages(*a, 1));
  // The login of A runs out, and C's is removed: each socket gets the close
  // at that moment, and B's keeps going.
  clock += 60'000;
  ASSERT_TRUE(a->wait_line("CLOSE 1005", std::chrono::seconds(3)));
  {
    std::lock_guard l(food_lan_state().sessions_lock);
    food_lan_state().sessions.erase(sha256_hex("tok-c"));
  }
  ASSERT_TRUE(c->wait_line("CLOSE 1005", std::chrono::seconds(3)));
  EXPECT_EQ(lan_test::ws_connect(port, "tok-a"), -1) << "an expired login cannot connect";
  set_lan_clock(nullptr);

  // A device that stops reading falls behind by more than the ring holds:
  // it gets the newest entries held, the others every one.
  auto b = device("tok-b");
  ASSERT_TRUE(b->wait_line("OPEN"));
  const int stalled = lan_test::ws_connect(port, "tok-b", 4096);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(eventually([&] { return food_lan_state().connected_clients == 2; }));
  // 3000 events of about 4 KB are some 12 MB, meant to be far more than the socket buffers take in
  // for a device that does not read. A later assertion fails if the buffers held them all anyway.
  const std::string pad(4000, 'x');
  constexpr int kEvents = 3000;
  for (int n = 0; n < kEvents; ++n) {
    LanEvent e;
    e.event_type = "TABLE_UPDATED";
    e.message = std::to_string(n) + " " + pad;
    // The event's number doubles as its time, so the stalled device's sequence can be checked for
    // jumps from the timestamps alone.
    e.timestamp_millis = n;
    broadcast_lan_event(food_lan_state().events, std::nullopt, e);
    // Waits for the healthy device after each hundred events. It is then at most 100 behind, well
    // within the ring, so it must receive the full 3000.
    if (n % 100 == 99) ASSERT_TRUE(has_messages(*b, static_cast<std::size_t>(n + 1))) << n;
  }
  ASSERT_TRUE(has_messages(*b, kEvents));
  std::vector<int> seen;
  while (seen.empty() || seen.back() != kEvents - 1) {
    auto f = lan_test::ws_read(stalled);
    ASSERT_EQ(f.opcode, 1) << "after " << seen.size();
    seen.push_back(static_cast<int>(json::parse(f.payload)["timestampMillis"].get<std::int64_t>()));
  }
  ::close(stalled);
  ASSERT_LT(seen.size(), static_cast<std::size_t>(kEvents)) << "the buffers held it all: no lag shown";
  // Holds the position of the last jump in the numbers. Before it are the early events that had
  // already gone into the buffers, after it the unbroken run from the oldest entry the ring still
  // held. A value of zero would mean there was no jump.
  std::size_t gap = 0;
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (seen[i] != seen[i - 1] + 1) gap = i;
  ASSERT_GT(gap, 0u);
  EXPECT_EQ(seen.size() - gap, LanEventChannel::kCapacity) << "from the oldest held to the newest";
  // With 512 entries in the ring and 3000 sent, the run after the jump starts at 2488 and ends at
  // 2999, the newest.
  EXPECT_EQ(seen[gap], kEvents - static_cast<int>(LanEventChannel::kCapacity));
  ASSERT_TRUE(eventually([] { return food_lan_state().connected_clients == 1; }));

  // Malformed frames end their own connection only.
  const int threads = threads_now(), fds = descriptors_now();
  std::string ten_thousand_pings;
  for (int n = 0; n < 10000; ++n) ten_thousand_pings += lan_test::ws_frame(0x89, "");
  struct Bad {
    const char* what;
    std::string bytes;
    bool ends;
  };
  // Each case but the last breaks a rule of the protocol or the server's size limit, and must end
  // its connection. A client has to mask its frames, reserved bits must be clear, control frames
  // may not be split, and 1005 may not appear in a close frame. Many pings in a row are legal and
  // must each be answered.
  const Bad bad[] = {
      {"unmasked", lan_test::ws_frame(0x81, "hello", false), true},
      {"reserved bits", lan_test::ws_frame(0xF1, "hello"), true},
      {"2^63 length", lan_test::ws_frame(0x82, "", true, std::uint64_t{1} << 63), true},
      {"1 MiB frame", lan_test::ws_frame(0x82, std::string(1 << 20, 'a')), true},
      {"fragmented ping", lan_test::ws_frame(0x09, "p"), true},
      {"invalid UTF-8", lan_test::ws_frame(0x81, "\xC3\x28"), true},
      {"close 1005", lan_test::ws_frame(0x88, std::string("\x03\xED", 2)), true},
      {"10,000 pings", ten_thousand_pings, false},
  };
  for (const Bad& x : bad) {
    const int fd = lan_test::ws_connect(port, "tok-b");
    ASSERT_GE(fd, 0) << x.what;
    lan_test::send_all(fd, x.bytes);
    if (x.ends) {
      lan_test::WsFrame f;
      // A close frame or an event may still arrive before the end, so both are read past. The loop
      // stops at the first other result, and that has to be the end of the connection.
      do f = lan_test::ws_read(fd, std::chrono::seconds(3));
      while (f.opcode == 8 || f.opcode == 1);
      EXPECT_EQ(f.opcode, -1) << x.what << ": the connection ends";
    } else {
      int pongs = 0;
      for (lan_test::WsFrame f; pongs < 10000 && (f = lan_test::ws_read(fd)).opcode == 0xA;) ++pongs;
      EXPECT_EQ(pongs, 10000) << x.what;
    }
    ::close(fd);
    // A fresh request after each case shows that the server itself carried on.
    const std::string health = lan_test::talk(port, "GET /api/food/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << x.what;
  }
  broadcast_product_availability(7, false);
  ASSERT_TRUE(has_messages(*b, kEvents + 1)) << "the other device kept its events";
  EXPECT_TRUE(eventually([] { return food_lan_state().connected_clients == 1; }));
  // Compared with the counts taken before the first bad frame. A connection that ended without
  // giving back its thread or its descriptor would leave the numbers higher; the wait allows for
  // threads that are still finishing.
  EXPECT_TRUE(eventually([&] { return threads_now() == threads && descriptors_now() == fds; }))
      << threads_now() << "/" << threads << " threads, " << descriptors_now() << "/" << fds << " descriptors";
}

// ---------------------------------------------------------------- read routes and the menu

class FoodLanRoutes : public FoodLanSockets {
 protected:
  // One login holds the four viewing permissions and the other just VIEW_COMMANDS, so a refusal
  // can be told apart from a missing login. The permissions are granted after the login because
  // the login writes a new session.
  void SetUp() override {
    FoodLanSockets::SetUp();
    login("tok-all", "term-a");
    grant("tok-all", {"VIEW_TABLES", "VIEW_COMMANDS", "VIEW_PRODUCTION", "VIEW_MENU"});
    login("tok-none", "term-b");
    grant("tok-none", {"VIEW_COMMANDS"});
  }
  // Replaces the whole set instead of adding to it. The token must have been logged in before: for
  // an unknown one the lookup would create an empty session.
  void grant(const std::string& token, std::set<std::string> permissions) {
    std::lock_guard l(food_lan_state().sessions_lock);
    food_lan_state().sessions[sha256_hex(token)].permissions = std::move(permissions);
  }
  // Status and body of a GET with the device's login.
  std::pair<unsigned, std::string> get(const std::string& path, const std::string& token = "tok-all") {
    const std::string r = lan_test::talk(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                                   (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                                                   "x-quintavelor-protocol: 1.0\r\n\r\n");
    if (r.size() < 12) return {0, r};
    return {static_cast<unsigned>(std::stoi(r.substr(9, 3))), r.substr(r.find("\r\n\r\n") + 4)};
  }
  // A body that is not JSON gives a discarded value and no exception, so the test goes on to fail
  // at its own comparison.
  json get_json(const std::string& path, const std::string& token = "tok-all") {
    auto [status, body] = get(path, token);
    EXPECT_EQ(status, 200u) << path << " " << body;
    return json::parse(body, nullptr, false);
  }
};

// Reads the four listing routes over the same rows, then checks in which order a request is
// judged: login, permission, database. The last part makes a statement fail on purpose.
TEST_F(FoodLanRoutes, TablesCommandsItemsAndProduction) {
  EXPECT_EQ(get("/api/food/v1/tables").second, R"({"tables":[]})");
  EXPECT_EQ(get("/api/food/v1/commands").second, R"({"commands":[]})");
  EXPECT_EQ(get("/api/food/v1/production").second, R"({"items":[]})");
  table(1, "1");
  table(2, "2");
  comanda(12, 1);
  comanda(13, 2, "FECHAMENTO");
  comanda(14, std::nullopt, "FECHADA");
  comanda(15, std::nullopt, "CANCELADA");
  item(120, 12, ", PROD_STATUS, IMPRESSO_COZINHA", ", 'READY', 1");
  item(121, 12, ", STATUS", ", 'CANCELADO'");
  item(130, 13);
  item(140, 14);

  const auto [status, tables] = get("/api/food/v1/tables");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(get("/api/food/v1/tables?sector=1").second, tables) << "a query string changes nothing";
  json t = json::parse(tables);
  ASSERT_EQ(t["tables"].size(), 2u);
  EXPECT_EQ(t["tables"][0]["status"], "READY");
  EXPECT_EQ(t["tables"][1]["status"], "WAITING_CHECKOUT");
  json c = get_json("/api/food/v1/commands");
  std::vector<std::string> ids;
  for (const auto& x : c["commands"]) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"13", "12"})) << "closed and cancelled comandas are not listed";
  EXPECT_EQ(c["commands"][0]["status"], "WAITING_CHECKOUT");

  struct Id {
    const char* segment;
    unsigned status;
    std::size_t items;
  };
  // The segment is decoded and trimmed, and a leading plus is allowed. A number within the 32-bit
  // range is valid even if no comanda has it, and answers with an empty list. Fractions, letters,
  // a blank between digits and values one past either end of the range are refused with 400.
  const Id segments[] = {{"12", 200, 2},  {"+12", 200, 2},   {"%2012%20", 200, 2}, {"0", 200, 0},
                         {"-5", 200, 0},  {"999", 200, 0},   {"12.0", 400, 0},     {"abc", 400, 0},
                         {"2147483648", 400, 0}, {"-2147483649", 400, 0}, {"1%202", 400, 0}};
  for (const Id& x : segments) {
    // The query string is added to each path to show that it isn't taken as part of the id.
    auto [st, body] = get(std::string("/api/food/v1/commands/") + x.segment + "/items?x=1");
    EXPECT_EQ(st, x.status) << x.segment << " " << body;
    json j = json::parse(body, nullptr, false);
    if (x.status == 200)
      EXPECT_EQ(j["items"].size(), x.items) << x.segment;
    else
      EXPECT_EQ(j, (json{{"code", "VALIDATION_ERROR"}, {"erro", "ID de comanda inválido."},
                         {"message", "ID de comanda inválido."}}))
          << x.segment;
  }
  json listed = get_json("/api/food/v1/commands/12/items");
  // A cancelled item stays in the comanda's list, marked as such, although it is missing from
  // production below.
  EXPECT_EQ(listed["items"][1]["status"], "CANCELLED");

  auto production_ids = [&] {
    std::vector<std::string> out;
    const json reply = get_json("/api/food/v1/production");
    for (const auto& i : reply["items"]) out.push_back(i["id"]);
    return out;
  };
  EXPECT_EQ(production_ids(), (std::vector<std::string>{"120", "130"}))
      << "ready items stay, cancelled ones leave, a comanda at checkout still produces";
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = 12");
  EXPECT_EQ(production_ids(), (std::vector<std::string>{"130"})) << "until the comanda is closed";

  // The login, then the permission, and only then the database.
  struct Gate {
    std::string path, token;
    unsigned status;
    std::string message;
  };
  const Gate gates[] = {
      {"/api/food/v1/tables", "", 401, "Cabeçalho Authorization Bearer ausente."},
      {"/api/food/v1/commands/abc/items", "", 401, "Cabeçalho Authorization Bearer ausente."},
      {"/api/food/v1/menu", "nobody", 401, "Sessão expirada ou inválida. Faça login novamente."},
      {"/api/food/v1/tables", "tok-none", 403, "Usuário Ana sem permissão (VIEW_TABLES) para executar esta operação."},
      {"/api/food/v1/production", "tok-none", 403,
       "Usuário Ana sem permissão (VIEW_PRODUCTION) para executar esta operação."},
      {"/api/food/v1/menu", "tok-none", 403, "Usuário Ana sem permissão (VIEW_MENU) para executar esta operação."},
  };
  std::optional<db::DbPool> saved;
  {
    std::unique_lock l(food_lan_state().pool_lock);
    // With the pool taken away, an answer of 401 or 403 proves that the refusal came before any
    // use of the database. The second case also shows that the login is judged before the
    // malformed id.
    saved = std::exchange(food_lan_state().pool, std::nullopt);
  }
  for (const Gate& g : gates) {
    auto [st, body] = get(g.path, g.token);
    EXPECT_EQ(st, g.status) << g.path;
    EXPECT_EQ(json::parse(body, nullptr, false)["message"], g.message) << g.path;
  }
  // The same request with the permission gets as far as the pool. The update above marked the
  // stored tables as changed, so they cannot be answered from memory.
  auto [no_pool, no_pool_body] = get("/api/food/v1/tables");
  EXPECT_EQ(no_pool, 500u) << "with the permission, the pool's own error";
  EXPECT_EQ(json::parse(no_pool_body)["message"], "Banco de dados ainda não está conectado.");
  {
    std::unique_lock l(food_lan_state().pool_lock);
    food_lan_state().pool = saved;
  }

  // A failing statement: its text, logged and answered.
  exec("ALTER TABLE FOOD_MESAS ALTER COLUMN SETOR TO SETOR_X");
  testing::internal::CaptureStderr();
  auto [failed, failed_body] = get("/api/food/v1/tables");
  const std::string log = testing::internal::GetCapturedStderr();
  // The column gets its name back before anything is checked, so a failed assertion cannot leave
  // the shared database without it. The final read confirms that the route recovers.
  exec("ALTER TABLE FOOD_MESAS ALTER COLUMN SETOR_X TO SETOR");
  EXPECT_EQ(failed, 500u);
  json f = json::parse(failed_body, nullptr, false);
  EXPECT_EQ(f["code"], "INTERNAL_ERROR");
  EXPECT_TRUE(f["message"].get<std::string>().starts_with("A estrutura do banco de dados está incompleta ou desatualizada (código Firebird ")) << f;
  EXPECT_NE(log.find("[Quintavelor Food LAN] Erro interno HTTP 500: " + f["message"].get<std::string>()),
            std::string::npos)
      << log;
  EXPECT_EQ(get("/api/food/v1/tables").first, 200u);
}

// Starts from an empty catalogue to pin the defaults, then fills it with rows that are each odd in
// one way: a blank group, an inactive group, a missing price, limits out of range, two sectors of
// one kind.
TEST_F(FoodLanRoutes, MenuFromTheCatalogue) {
  exec("DELETE FROM FOOD_ADICIONAIS");
  exec("DELETE FROM FOOD_GRUPOS_ADIC");
  exec("DELETE FROM FOOD_PIZZA_CONFIG");
  exec("DELETE FROM ESTOQUE");
  exec("DELETE FROM PRODUTO_GRUPOS");
  // No catalogue at all: the default category alone and four default routes.
  json m = get_json("/api/food/v1/menu");
  EXPECT_EQ(m["categories"], json::parse(R"([{"id":"0","name":"Cardápio Geral","sortOrder":-1,"isPizzaCategory":false}])"));
  EXPECT_EQ(m["products"], json::array());
  EXPECT_EQ(m["pizzaPricingRule"], "HIGHEST");
  EXPECT_EQ(m["quickNotes"].size(), 10u);
  EXPECT_EQ(m["quickNotes"][6], "Com gelo e limão");
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  const auto [st, raw] = get("/api/food/v1/menu");
  EXPECT_TRUE(raw.starts_with(R"({"categories":)")) << raw.substr(0, 40);
  // Each key is searched from where the one before was found, so this passes only if the keys
  // stand in the text in this order.
  std::size_t at = 0;
  for (const char* key : {"\"categories\"", "\"products\"", "\"modifierGroups\"", "\"quickNotes\"",
                          "\"pizzaPricingRule\"", "\"serverAutoPrintOnSend\"", "\"kdsEnabled\"", "\"sectorRoutes\"",
                          "\"serverTimestampMillis\""}) {
    const auto pos = raw.find(key, at);
    EXPECT_NE(pos, std::string::npos) << key << " in its place";
    at = pos == std::string::npos ? at : pos;
  }

  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_AUTO_PRINT', '0') MATCHING (CHAVE)");
  start_server();  // settings read again
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (10, 'A Lanches')");
  // Sorted by name this group comes first and uses up position 0, but it isn't sent. That is why
  // "A Lanches" has sortOrder 1 in the expectation.
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (11, '  ')");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME) VALUES (12, 'PiZZas')");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, ATIVO) VALUES (13, 'Antiga', 0)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO, ID_GRUPO, OBSERVACOES) VALUES "
       "(1, 'X-Burguer', 12.345, 1, 10, ' com queijo ')");
  // Without a price the product is still offered, at 0 cents.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO, ID_GRUPO) VALUES (2, 'Calabresa', NULL, 1, 12)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO, ID_GRUPO) VALUES (3, 'Suco de uva', 6, 1, 10)");
  // Its group is inactive, so the product moves to the default category "0". Its own name makes it
  // a pizza, since the group no longer can.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO, ID_GRUPO) VALUES (4, 'Torta de PIZZA', 9, 1, 13)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (5, 'Fora de linha', 9, 0)");
  // A minimum of -2 is raised to 0 and a maximum of 0 to 1. The next group has a minimum of 3
  // above its maximum of 2, and both are passed on unchanged.
  exec("INSERT INTO FOOD_GRUPOS_ADIC (ID, NOME, MIN_ESCOLHAS, MAX_ESCOLHAS, OBRIGATORIO) VALUES (1, 'Bordas', -2, 0, 1)");
  exec("INSERT INTO FOOD_GRUPOS_ADIC (ID, NOME, MIN_ESCOLHAS, MAX_ESCOLHAS) VALUES (2, 'Molhos', 3, 2)");
  exec("INSERT INTO FOOD_GRUPOS_ADIC (ID, NOME) VALUES (3, 'Vazio')");
  exec("INSERT INTO FOOD_ADICIONAIS (ID, ID_GRUPO, NOME, PRECO) VALUES (7, 1, 'Catupiry', 4.5)");
  exec("INSERT INTO FOOD_ADICIONAIS (ID, ID_GRUPO, NOME, PRECO) VALUES (8, 2, 'Alho', 0.125)");
  // The only option of this group is inactive, so the group has nothing to offer and is left out
  // of the menu.
  exec("INSERT INTO FOOD_ADICIONAIS (ID, ID_GRUPO, NOME, PRECO, ATIVO) VALUES (9, 3, 'Nada', 1, 0)");
  exec("INSERT INTO FOOD_PIZZA_CONFIG (REGRA_PRECO) VALUES (' media ')");
  exec("INSERT INTO FOOD_SETORES_IMP (ID, NOME, IMPRESSORA) VALUES (1, 'Copa', '')");
  // This sector is also BAR and has a printer, but sector 1 has the lower id and supplies the BAR
  // route, so no printer is named there.
  exec("INSERT INTO FOOD_SETORES_IMP (ID, NOME, IMPRESSORA) VALUES (2, 'Bar dos fundos', 'Epson')");
  exec("INSERT INTO FOOD_SETORES_IMP (ID, NOME, IMPRESSORA) VALUES (3, 'Cozinha', 'Elgin')");

  m = get_json("/api/food/v1/menu");
  EXPECT_EQ(m["categories"], json::parse(R"([{"id":"0","name":"Cardápio Geral","sortOrder":-1,"isPizzaCategory":false},
      {"id":"10","name":"A Lanches","sortOrder":1,"isPizzaCategory":false},
      {"id":"12","name":"PiZZas","sortOrder":2,"isPizzaCategory":true}])"))
      << "a blank name (first by its blanks) keeps its place; an inactive group's product needs the default "
         "category";
  std::map<std::string, json> products;
  for (const auto& p : m["products"]) products[p["id"]] = p;
  ASSERT_EQ(products.size(), 4u) << "inactive products are not offered";
  const json all_groups = json::array({"1", "2"});
  struct P {
    const char *id, *category, *sector;
    bool pizza;
    std::int64_t cents;
    bool groups;
  };
  // The modifier groups are offered with the kitchen and pizza products but not with the juice,
  // whose sector is BAR. The price version is the price in cents as text, so product 1 at 12.345
  // has the version "1235".
  for (const P& p : {P{"1", "10", "KITCHEN", false, 1235, true}, P{"2", "12", "PIZZERIA", true, 0, true},
                     P{"3", "10", "BAR", false, 600, false}, P{"4", "0", "PIZZERIA", true, 900, true}}) {
    const json& x = products[p.id];
    EXPECT_EQ(x["categoryId"], p.category) << p.id;
    EXPECT_EQ(x["kitchenSector"], p.sector) << p.id;
    EXPECT_EQ(x["isPizzaFlavor"], p.pizza) << p.id;
    EXPECT_EQ(x["price"], (json{{"cents", p.cents}})) << p.id;
    EXPECT_EQ(x["priceVersion"], std::to_string(p.cents)) << p.id;
    EXPECT_EQ(x["modifierGroupIds"], p.groups ? all_groups : json::array()) << p.id;
    EXPECT_EQ(x["available"], true);
    EXPECT_EQ(x["isStaleCache"], false);
    EXPECT_FALSE(x.contains("imageUrl"));
  }
  EXPECT_EQ(products["1"]["description"], "com queijo");
  EXPECT_EQ(products["2"]["description"], "");
  EXPECT_EQ(m["modifierGroups"], json::parse(R"([
      {"id":"1","name":"Bordas","minSelect":0,"maxSelect":1,"required":true,
       "options":[{"id":"7","groupId":"1","name":"Catupiry","extraPrice":{"cents":450},"available":true}]},
      {"id":"2","name":"Molhos","minSelect":3,"maxSelect":2,"required":false,
       "options":[{"id":"8","groupId":"2","name":"Alho","extraPrice":{"cents":13},"available":true}]}])"));
  EXPECT_EQ(m["pizzaPricingRule"], "AVERAGE");
  EXPECT_EQ(m["serverAutoPrintOnSend"], false);
  // The four sectors come in a fixed order whatever was stored. PIZZERIA and OTHER have no stored
  // row and are filled in with default names and no printer.
  EXPECT_EQ(m["sectorRoutes"], json::parse(R"([
      {"sector":"KITCHEN","displayName":"Cozinha","printerName":"Elgin","serverHandlesPrinting":true,"kdsEnabled":true},
      {"sector":"BAR","displayName":"Copa","serverHandlesPrinting":false,"kdsEnabled":true},
      {"sector":"PIZZERIA","displayName":"Pizzaria","serverHandlesPrinting":false,"kdsEnabled":true},
      {"sector":"OTHER","displayName":"Outro Setor","serverHandlesPrinting":false,"kdsEnabled":true}])"))
      << "the lowest id of a sector wins; a printer prints even with automatic printing off";
  EXPECT_NEAR(m["serverTimestampMillis"].get<double>(), static_cast<double>(now_millis()), 5000.0);

  struct Rule {
    const char* stored;
    const char* wire;
  };
  // "média" with its accent is not the stored word the reader looks for, so it falls back to
  // HIGHEST, as a blank rule does. The change goes through the fixture's helper, which marks the
  // stored menu as outdated; otherwise the old rule would be answered.
  for (const Rule& r : {Rule{"proporcional", "AVERAGE"}, {"média", "HIGHEST"}, {"MAIOR_VALOR", "HIGHEST"},
                        {"  ", "HIGHEST"}}) {
    exec(std::string("UPDATE FOOD_PIZZA_CONFIG SET REGRA_PRECO = '") + r.stored + "'");
    EXPECT_EQ(get_json("/api/food/v1/menu")["pizzaPricingRule"], r.wire) << r.stored;
  }

  exec("ALTER TABLE FOOD_SETORES_IMP ALTER COLUMN IMPRESSORA TO IMPRESSORA_X");
  testing::internal::CaptureStderr();
  auto [failed, body] = get("/api/food/v1/menu");
  testing::internal::GetCapturedStderr();
  exec("ALTER TABLE FOOD_SETORES_IMP ALTER COLUMN IMPRESSORA_X TO IMPRESSORA");
  EXPECT_EQ(failed, 500u) << "the sector query fails the whole menu";
  EXPECT_EQ(json::parse(body, nullptr, false)["code"], "INTERNAL_ERROR");
  // Settings are not reset between tests and the database is shared, so automatic printing is
  // switched on again here.
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FOOD_LAN_AUTO_PRINT', '1') MATCHING (CHAVE)");
}

// The menu, the tables and a comanda's items are answered from memory; a
// change made through the program's channels (a product switched off, a table
// saved, a comanda opened by a device, an item added) reaches each device's next read, and a change the
// program did not make shows once the entry is older than its bound.
TEST_F(FoodLanRoutes, StoredMenuTablesAndItemsFollowTheProgramsChanges) {
  exec("DELETE FROM ESTOQUE WHERE ID IN (401, 402)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (401, 'Caldo verde', 18, 1)");
  // Makes a real request on each call, so calling it twice is what shows whether the second answer
  // came from memory.
  auto menu_ids = [&] {
    std::set<std::string> out;
    const json menu = get_json("/api/food/v1/menu");
    for (const auto& p : menu["products"]) out.insert(p["id"].get<std::string>());
    return out;
  };
  // This first read also builds and stores the menu. Without it the product inserted next would
  // simply be found in the database.
  ASSERT_TRUE(menu_ids().contains("401"));
  // Written behind the program's back: the stored menu is still answered.
  shared->tdb->exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ATIVO) VALUES (402, 'Escondidinho', 30, 1)");
  const json first = get_json("/api/food/v1/menu");
  EXPECT_FALSE(menu_ids().contains("402")) << "a read asks the database nothing";
  EXPECT_GE(get_json("/api/food/v1/menu")["serverTimestampMillis"], first["serverTimestampMillis"])
      << "each reply carries the server's clock of its own moment";

  const json user = {{"id", 5}, {"nome", "Ana"}};
  // The channel marks the menu as changed. The menu is then built anew as a whole, so the row
  // written unnoticed shows up together with the product's removal.
  test::channel_ok(pool(), "db-set-product-active", {{"id", 401}, {"ativo", false}, {"user", user}});
  const auto after = menu_ids();
  EXPECT_FALSE(after.contains("401")) << "the product switched off on the desktop leaves the next menu";
  EXPECT_TRUE(after.contains("402")) << "built again from the database as it is now";

  auto table_numbers = [&] {
    std::vector<std::string> out;
    const json tables = get_json("/api/food/v1/tables");
    for (const auto& t : tables["tables"]) out.push_back(t["number"].get<std::string>());
    return out;
  };
  // An empty list is stored like any other answer: the table saved next appears because its
  // channel marks the tables, not because nothing had been kept.
  EXPECT_EQ(table_numbers(), std::vector<std::string>{});
  test::channel_ok(pool(), "food-tables-save", {{"numero", "31"}, {"user", user}});
  EXPECT_EQ(table_numbers(), std::vector<std::string>{"31"});
  // Written on the test database's connection without a mark, so the next read must still give the
  // older list.
  shared->tdb->exec("INSERT INTO FOOD_MESAS (ID, NUMERO, NOME) VALUES (32, '32', '')");
  EXPECT_EQ(table_numbers(), std::vector<std::string>{"31"});
  // A device's write (here a comanda it opens) marks the tables as any desktop write does.
  const std::string r = lan_test::talk(port, "POST /api/food/v1/commands HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                             "Authorization: Bearer tok-all\r\nx-quintavelor-protocol: 1.0\r\n"
                                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_NE(r.substr(9, 3), "200") << "refused without its fields, yet counted as a write";
  // Table 32 shows up only now, although the refused request changed nothing itself. The mark is
  // tied to the attempt to write, so a read after it goes to the database.
  EXPECT_EQ(table_numbers(), (std::vector<std::string>{"31", "32"}));

  // A comanda's items likewise, kept per comanda.
  comanda(41, std::nullopt);
  comanda(42, std::nullopt);
  item(4101, 41);
  auto item_names = [&](int comanda_id) {
    std::vector<std::string> out;
    const json reply = get_json("/api/food/v1/commands/" + std::to_string(comanda_id) + "/items");
    for (const auto& i : reply["items"]) out.push_back(i["productName"].get<std::string>());
    return out;
  };
  EXPECT_EQ(item_names(41), std::vector<std::string>{"Prato 4101"});
  // Reading both comandas stores an answer for each. The steps below then change one by a direct
  // insert and the other through a channel, and watch what becomes of both.
  EXPECT_EQ(item_names(42), std::vector<std::string>{});
  shared->tdb->exec(
      "INSERT INTO FOOD_COMANDA_ITENS (ID, ID_COMANDA, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) VALUES "
      "(4102, 41, 'Por fora', 1, 5, 5)");
  EXPECT_EQ(item_names(41), std::vector<std::string>{"Prato 4101"}) << "a read asks the database nothing";
  // The item goes to comanda 42 alone, but the stored items of comanda 41 are dropped as well,
  // which brings the row inserted directly into view.
  test::channel_ok(pool(), "food-comanda-add-item",
                   {{"comandaId", 42}, {"descricao", "Suco"}, {"quantidade", 1}, {"precoUnitario", 8}, {"user", user}});
  EXPECT_EQ(item_names(42), std::vector<std::string>{"Suco"});
  EXPECT_EQ(item_names(41), (std::vector<std::string>{"Prato 4101", "Por fora"}))
      << "a write to one comanda marks every comanda's stored items";
  exec("DELETE FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA IN (41, 42)");
  exec("DELETE FROM FOOD_COMANDAS WHERE ID IN (41, 42)");
  exec("DELETE FROM ESTOQUE WHERE ID IN (401, 402)");
}

// The devices are served on connections of the server's own: with every one
// of the program's connections taken (a busy counter), a device still reads
// what the database holds now and opens a comanda. On the program's pool
// each request would wait out its checkout and be refused.
TEST_F(FoodLanRoutes, DevicesAreServedWhileEveryConnectionOfTheProgramIsTaken) {
  comanda(51, std::nullopt);
  item(5101, 51);
  // COUNTER_SERVICE is needed to open a comanda for pick-up. The grant replaces the earlier set,
  // so the viewing permissions are named again.
  grant("tok-all", {"VIEW_TABLES", "VIEW_COMMANDS", "VIEW_MENU", "COUNTER_SERVICE"});
  std::vector<db::PooledConnection> taken;
  // Takes as many connections as the pool is configured to hold and keeps them in the vector. They
  // go back when the vector is cleared, which happens after the last request.
  for (std::uint32_t i = 0; i < pool().config().pool_size; ++i) {
    auto c = db::get_connection(pool());
    ASSERT_TRUE(c) << db::db_error_message(c.error());
    taken.push_back(std::move(*c));
  }
  const json items = get_json("/api/food/v1/commands/51/items");
  ASSERT_EQ(items["items"].size(), 1u) << items.dump();
  EXPECT_EQ(items["items"][0]["productName"], "Prato 5101");
  const std::string opened = lan_test::talk(port, "POST /api/food/v1/commands HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                  "Authorization: Bearer tok-all\r\nx-quintavelor-protocol: 1.0\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n"
                                                  R"({"channel":"PICKUP"})");
  EXPECT_EQ(opened.substr(0, 12), "HTTP/1.1 200") << opened;
  const json commands = get_json("/api/food/v1/commands");
  // Comanda 51 and the one just opened. The second must show without delay, so the device's own
  // write has to mark what the server had stored.
  EXPECT_EQ(commands["commands"].size(), 2u) << "the comanda opened is listed at once: " << commands.dump();
  taken.clear();
  const json made = json::parse(opened.substr(opened.find("\r\n\r\n") + 4), nullptr, false);
  // Falls back to "0" when the reply was not the expected object, so the clean-up statement below
  // stays valid SQL and removes comanda 51 in any case.
  const std::string made_id = made.is_object() ? made.value("id", "0") : "0";
  exec("DELETE FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = 51");
  exec("DELETE FROM FOOD_COMANDAS WHERE ID IN (51, " + made_id + ")");
}

// The channel itself: a send never waits, nobody listening drops it, and a
// receiver overtaken by the ring goes on from the oldest entry held.
TEST(FoodLanChannel, RingLagAndConcurrentSenders) {
  LanEventChannel ch;
  // A send reports whether anyone was subscribed. An entry sent before that is lost for good: the
  // receiver created next starts empty.
  EXPECT_FALSE(ch.send({"lost", std::nullopt}));
  auto slow = ch.subscribe();
  auto quick = ch.subscribe();
  EXPECT_FALSE(ch.receive(slow));
  // One receiver reads after each send and stays level, the other reads nothing until the end. The
  // slow one must neither hold up the sender nor take anything from the quick one.
  for (int n = 0; n < 600; ++n) {
    ASSERT_TRUE(ch.send({std::to_string(n), std::nullopt}));
    auto m = ch.receive(quick);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, std::to_string(n));
  }
  auto m = ch.receive(slow);
  ASSERT_TRUE(m);
  // Entries 0 to 87 have been overwritten. The receiver resumes at 88, and together with the 511
  // that follow it has the 512 held.
  EXPECT_EQ(m->text, "88") << "600 sent, the last 512 held";
  int rest = 0;
  while (ch.receive(slow)) ++rest;
  EXPECT_EQ(rest, 511);

  std::atomic<int> woken{0};
  std::atomic<int> other{0};
  // The address serves as a key, so two callbacks can be registered side by side and removed one
  // by one. Each is called once per send, from the sending thread, hence the atomic counters.
  ch.set_wake(&woken, [&] { ++woken; });
  ch.set_wake(&other, [&] { ++other; });  // a draining server's beside its successor's
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) ch.send({std::to_string(t) + ":" + std::to_string(n), std::nullopt});
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(woken.load(), 400);
  EXPECT_EQ(other.load(), 400);
  // An empty function removes the callback of that key alone. The send after it wakes only the one
  // that is left, giving 400 and 401.
  ch.set_wake(&other, nullptr);
  ch.send({"9:0", std::nullopt});
  EXPECT_EQ(other.load(), 400);
  EXPECT_EQ(woken.load(), 401);
  std::map<int, int> last;
  int got = 0;
  while (auto e = ch.receive(quick)) {
    // The text is the sender's digit, a colon and its running number, for example "2:57". The
    // order between senders is open; within one sender the numbers have to rise.
    const int t = e->text[0] - '0', n = std::stoi(e->text.substr(2));
    if (last.contains(t)) EXPECT_GT(n, last[t]) << "one sender's entries keep their order";
    last[t] = n;
    ++got;
  }
  // 400 entries from the four threads and the one sent after them. That is fewer than the ring's
  // 512, so the quick receiver loses none.
  EXPECT_EQ(got, 401);
  // The callback refers to a local counter, so it is removed before the test's end.
  ch.set_wake(&woken, nullptr);

  int sent = 0;
  // Neither receiver reads during this loop, so 10000 accepted sends show that a full ring
  // overwrites its entries and does not refuse or wait.
  for (int n = 0; n < 10000; ++n) sent += ch.send({"{\"eventType\":\"TABLE_UPDATED\",\"timestampMillis\":1}", std::nullopt});
  EXPECT_EQ(sent, 10000);
  // Two receivers subscribed, so it takes two calls until the channel has nobody left and refuses
  // the next entry.
  ch.unsubscribe();
  ch.unsubscribe();
  EXPECT_FALSE(ch.send({"lost", std::nullopt}));
}

}  // namespace
}  // namespace qv::food

// Lots and serial numbers through the channels the screens use, on one
// private database shared by the suite (each test makes its own products).
#include <gtest/gtest.h>

#include <thread>

#include "app/router.hpp"
#include "db/base_tables.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/stock_db_fixture.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock {
namespace {

// Checks lot consumption by expiry, lot saving and listing, and serial number registration and
// status changes, by calling channels and then comparing both the replies and the stored rows.
// Suite setup must open the database and create the lot and serial tables before any helper
// touches tdb_. The tests seed products and lots with direct SQL, so expiry dates can be set
// relative to today, and send the operation under test through ok() or fails(). Rows stay behind
// between tests, so assertions are narrowed to a test's own product or ids, or compare counts
// before and after.
class InventoryTrackingDb : public test_db::StockDbSuite<InventoryTrackingDb> {
 protected:
  static void SetUpTestSuite() {
    open_database(4);
    // A fatal assertion inside open_database() only returns from that function, so without this
    // check the next line could dereference a pool that was never created.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ensure_lots_serials_schema(*pool_));
  }
  static void TearDownTestSuite() { close_database(); }

  // The static counter outlives single tests, which keeps names and barcodes distinct across the
  // suite. Braced initialisers are evaluated left to right, so ++n runs before the second use of
  // n: the first call gives "Produto 1" and "78921". A failed insert is a non-fatal failure and
  // yields id 0.
  int64_t product(const std::string& name = "Produto") {
    static int n = 0;
    auto r = tdb_->admin().query(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO) VALUES (?, ?, 'Produto', 10, "
        "1) RETURNING ID",
        std::vector<db::Param>{name + " " + std::to_string(++n), "7892" + std::to_string(n)});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // A lot expiring in `days` (none: no expiry), inserted by the test itself.
  int64_t lot(int64_t product, const std::string& numero, std::optional<int> days, double qty) {
    // monostate binds NULL, and DATEADD with a NULL amount gives NULL, so one statement serves
    // lots with and without expiry. Negative days give a lot that has already expired.
    db::Param expiry = std::monostate{};
    if (days) expiry = int64_t{*days};
    auto r = tdb_->admin().query(
        "INSERT INTO PRODUTO_LOTES (ID_PRODUTO, NUMERO_LOTE, DATA_VALIDADE, QUANTIDADE) VALUES (?, ?, "
        "DATEADD(CAST(? AS INTEGER) DAY TO CURRENT_DATE), ?) RETURNING ID",
        std::vector<db::Param>{product, numero, expiry, qty});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // Reads the stored balance rather than the reply, so a test can tell that an allocation was
  // really deducted. at(0) throws if the lot does not exist.
  double lot_qty(int64_t id) {
    return rows("SELECT QUANTIDADE FROM PRODUTO_LOTES WHERE ID = ?", {id}).at(0).at("QUANTIDADE").get<double>();
  }
  // Keeps the reply's order, so comparing the result also checks which lot was drawn first.
  std::vector<std::tuple<int64_t, std::string, double>> allocations(const json& reply) {
    std::vector<std::tuple<int64_t, std::string, double>> out;
    for (const auto& a : reply.at("alocacoes"))
      out.emplace_back(a["lotId"].get<int64_t>(), a["numeroLote"].get<std::string>(), a["quantidade"].get<double>());
    return out;
  }
  // The quantity is json rather than double so that tests can also send text such as "1" or "1,5".
  json consume(int64_t product, json qty) {
    return ok("inventory-lots-consume-fefo", {{"productId", product}, {"quantidade", qty}});
  }
};

TEST_F(InventoryTrackingDb, FefoTakesTheEarliestExpiryFirstAndNeverFails) {
  const int64_t p = product();
  const int64_t ten = lot(p, "L10", 10, 2);
  const int64_t five = lot(p, "L5", 5, 1);
  const int64_t none = lot(p, "SEM", std::nullopt, 5);
  // 2.5 is split as all of L5 (1) and then 1.5 of L10, leaving 0.5 there. The lot without expiry
  // comes last and is not reached.
  json r = consume(p, 2.5);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(allocations(r), (std::vector<std::tuple<int64_t, std::string, double>>{{five, "L5", 1}, {ten, "L10", 1.5}}));
  EXPECT_DOUBLE_EQ(lot_qty(five), 0);
  EXPECT_DOUBLE_EQ(lot_qty(ten), 0.5);
  EXPECT_DOUBLE_EQ(lot_qty(none), 5);

  // Asking more than the lots hold empties them all, with no error.
  const int64_t q = product();
  // Inserted out of expiry order, so id order alone would give the wrong sequence. The lots hold 8
  // in total; asking for 10 places 8, and the missing 2 show only as a smaller sum of allocations.
  const int64_t a = lot(q, "A", 10, 2), b = lot(q, "B", 5, 1), c = lot(q, "C", std::nullopt, 5);
  EXPECT_EQ(allocations(consume(q, 10)),
            (std::vector<std::tuple<int64_t, std::string, double>>{{b, "B", 1}, {a, "A", 2}, {c, "C", 5}}));
  // With every lot of this product at zero the call still succeeds, and the allocation list is
  // empty.
  EXPECT_TRUE(consume(q, "1").at("alocacoes").empty());

  // Equal expiry: the lower id first; tiny quantities round to the thousandth.
  const int64_t s = product();
  const int64_t first = lot(s, "X1", 3, 1), second = lot(s, "X2", 3, 1);
  // 0.0004 rounds to 0.000 and takes nothing, yet it is not refused as a non-positive quantity
  // would be. 0.0005 rounds up to 0.001, which leaves 0.999 in X1 for the next call.
  EXPECT_TRUE(consume(s, 0.0004)["alocacoes"].empty());
  EXPECT_EQ(allocations(consume(s, 0.0005)),
            (std::vector<std::tuple<int64_t, std::string, double>>{{first, "X1", 0.001}}));
  // A decimal comma in text is accepted: 1.5 is the remaining 0.999 of X1 plus 0.501 of X2.
  EXPECT_EQ(allocations(consume(s, "1,5")),
            (std::vector<std::tuple<int64_t, std::string, double>>{{first, "X1", 0.999}, {second, "X2", 0.501}}));

  // The last payload is p plus 2^32, which would become p again if the id were narrowed to 32
  // bits. It has to be refused, not charged to the wrong product.
  for (const json& bad : {json{{"productId", p}, {"quantidade", 0}}, json{{"productId", 0}, {"quantidade", 1}},
                          json{{"productId", p}}, json{{"productId", 4294967296LL + p}, {"quantidade", 1}}})
    EXPECT_EQ(fails("inventory-lots-consume-fefo", bad), "Informe produto e quantidade positiva para baixa FEFO.")
        << bad.dump();
}

TEST_F(InventoryTrackingDb, TwoConsumptionsAtOnceNeverPlaceOneBalanceTwice) {
  const int64_t p = product();
  const int64_t a = lot(p, "A", 2, 3), b = lot(p, "B", 4, 3);
  // Each thread writes only its own reply, and both are read after the joins, so the replies need
  // no lock.
  json r1, r2;
  std::thread t1([&] { r1 = consume(p, 4); });
  std::thread t2([&] { r2 = consume(p, 4); });
  t1.join();
  t2.join();
  // Two requests for 4 compete for 6, so together they must place exactly 6, for example 4 and 2.
  // If both had read the same starting balance, the replies would add up to 8.
  double placed = 0;
  for (const json* r : {&r1, &r2})
    for (const auto& al : r->at("alocacoes")) placed += al["quantidade"].get<double>();
  EXPECT_NEAR(placed, 6, 1e-9);
  EXPECT_DOUBLE_EQ(lot_qty(a), 0);
  EXPECT_DOUBLE_EQ(lot_qty(b), 0);
}

TEST_F(InventoryTrackingDb, LotSaveRoundsCutsDatesAndUpdatesInPlace) {
  const int64_t p = product("Leite");
  // One save covers several conversions: a numeric lot number becomes text, the quantity keeps
  // three decimals, the cost two, and the note is cut from 310 to 300 characters. A purchase id of
  // 0 is stored as NULL.
  json r = ok("inventory-lots-save", {{"productId", p},
                                      {"numeroLote", 123},
                                      {"quantidade", 1.23456},
                                      {"custoUnitario", 2.346},
                                      {"dataValidade", "2026-03-15T10:00:00"},
                                      {"dataFabricacao", "2026-3-5"},
                                      {"idCompra", 0},
                                      {"observacao", std::string(310, 'o')}});
  ASSERT_EQ(r["success"], true);
  const int64_t id = r["id"].get<int64_t>();
  json row = rows("SELECT * FROM PRODUTO_LOTES WHERE ID = ?", {id}).at(0);
  EXPECT_EQ(row["NUMERO_LOTE"], "123");
  EXPECT_DOUBLE_EQ(row["QUANTIDADE"].get<double>(), 1.235);
  EXPECT_DOUBLE_EQ(row["CUSTO_UNITARIO"].get<double>(), 2.35);
  // The time sent is dropped and the day is stored at noon. The unpadded "2026-3-5" is not taken
  // as a date and ends up NULL without failing the save.
  EXPECT_EQ(row["DATA_VALIDADE"], "2026-03-15T12:00:00.000");
  EXPECT_TRUE(row["DATA_FABRICACAO"].is_null());
  EXPECT_TRUE(row["ID_COMPRA"].is_null());
  EXPECT_EQ(row["OBSERVACAO"].get<std::string>().size(), 300u);

  // An id updates that lot: the quantity is set, the product stays.
  const int64_t other = product();
  // The other product's id is ignored, -3 is raised to 0, and leaving out dataValidade clears the
  // stored expiry. An update therefore has to send the expiry again to keep it.
  EXPECT_EQ(ok("inventory-lots-save", {{"id", id}, {"productId", other}, {"numeroLote", "L-2"}, {"quantidade", -3}})["id"], id);
  row = rows("SELECT * FROM PRODUTO_LOTES WHERE ID = ?", {id}).at(0);
  EXPECT_EQ(row["ID_PRODUTO"], p);
  EXPECT_EQ(row["NUMERO_LOTE"], "L-2");
  EXPECT_DOUBLE_EQ(row["QUANTIDADE"].get<double>(), 0);
  EXPECT_TRUE(row["DATA_VALIDADE"].is_null());

  // Counted over the whole table before the refused saves, so a row written under any product
  // would show up in the comparison below.
  const size_t lots = rows("SELECT ID FROM PRODUTO_LOTES").size();
  for (const json& bad : {json{{"productId", 0}, {"numeroLote", "A"}}, json{{"productId", p}, {"numeroLote", "  "}},
                          json{{"productId", p}}, json{{"productId", p}, {"numeroLote", true}}, json("x")})
    EXPECT_EQ(fails("inventory-lots-save", bad), "Informe o produto e o número do lote.") << bad.dump();
  // Unlike "2026-3-5", this text has the full date shape but an impossible month and day, so the
  // save fails instead of storing NULL. Only the presence of an error is checked, not its wording.
  EXPECT_FALSE(fails("inventory-lots-save", {{"productId", p}, {"numeroLote", "A"}, {"dataValidade", "2026-13-45"}}).empty());
  EXPECT_EQ(rows("SELECT ID FROM PRODUTO_LOTES").size(), lots);
}

TEST_F(InventoryTrackingDb, ListsOrderByExpiryAndTheAlertIncludesExpiredLots) {
  const int64_t p = product("Iogurte");
  const int64_t expired = lot(p, "VENCIDO", -7, 2);
  const int64_t soon = lot(p, "BREVE", 20, 1);
  const int64_t later = lot(p, "DEPOIS", 45, 1);
  const int64_t never = lot(p, "SEMVAL", std::nullopt, 4);
  const int64_t empty = lot(p, "ZERADO", 1, 0);
  lot(2147483000, "ORFAO", 1, 3);  // its product is missing: listed nowhere

  json all = ok("inventory-lots-list", {{"productId", p}});
  std::vector<int64_t> ids;
  for (const auto& l : all) ids.push_back(l["ID"].get<int64_t>());
  // Expiry ascending: -7, 1, 20 and 45 days, then the lot without expiry. The empty lot is listed
  // too unless the balance filter is on.
  EXPECT_EQ(ids, (std::vector<int64_t>{expired, empty, soon, later, never}));
  EXPECT_EQ(all.at(0)["PRODUTO_NOME"].get<std::string>().rfind("Iogurte", 0), 0u);
  EXPECT_EQ(all.at(0)["DATA_VALIDADE"].get<std::string>().substr(10), "T00:00:00.000");
  EXPECT_EQ(ok("inventory-lots-list", {{"productId", p}, {"apenasComSaldo", true}}).size(), 4u);
  // Only a boolean true turns the filter on; the text "true" leaves the empty lot in, giving 5
  // instead of 4.
  EXPECT_EQ(ok("inventory-lots-list", {{"productId", p}, {"apenasComSaldo", "true"}}).size(), 5u);

  // 0 and a missing value behave like 30 days: the lot at 20 days is in, the one at 45 is out. The
  // empty lot is left out although it expires tomorrow.
  for (const json& payload : {json{{"dias", 0}}, json{{"dias", 30}}, json::object()}) {
    std::vector<int64_t> alert;
    // This channel is not limited to one product, so lots left by other tests have to be filtered
    // out here.
    for (const auto& l : ok("inventory-lots-expiring", payload))
      if (l["ID_PRODUTO"] == p) alert.push_back(l["ID"].get<int64_t>());
    EXPECT_EQ(alert, (std::vector<int64_t>{expired, soon})) << payload.dump();
  }
  json wide = ok("inventory-lots-expiring", {{"dias", 60}});
  // The flag is needed because a loop over the reply cannot by itself notice that a lot is absent.
  // At 60 days the lot expiring in 45 must appear.
  bool saw_later = false;
  for (const auto& l : wide) {
    if (l["ID"] == expired) {
      EXPECT_EQ(l["DIAS_RESTANTES"], -7);
    }
    if (l["ID"] == later) saw_later = true;
    EXPECT_NE(l["ID"], never);
  }
  EXPECT_TRUE(saw_later);
}

TEST_F(InventoryTrackingDb, SerialsAreSplitTrimmedAndRegisteredOnce) {
  const int64_t p = product("Celular");
  // Comma, semicolon and line break all separate serials. The count returned is of rows actually
  // inserted, so a repeat within one request or of a stored serial lowers it without an error.
  EXPECT_EQ(ok("inventory-serials-add", {{"productId", p}, {"numeroSerie", "A1, A2;A3\r\nA4"}})["inseridos"], 4);
  EXPECT_EQ(ok("inventory-serials-add", {{"productId", p}, {"numeroSerie", "B1,B1"}})["inseridos"], 1);
  EXPECT_EQ(ok("inventory-serials-add", {{"productId", p}, {"numeroSerie", "A1"}})["inseridos"], 0);
  // When series is given, numeroSerie is ignored: X goes in, the number 5 and the blank are
  // skipped, and Y is never registered.
  EXPECT_EQ(ok("inventory-serials-add", {{"productId", p}, {"series", json::array({"X", 5, " "})}, {"numeroSerie", "Y"}})["inseridos"], 1);
  EXPECT_EQ(ok("inventory-serials-add", {{"productId", p}, {"numeroSerie", "a1"}})["inseridos"], 1);  // case matters

  json list = ok("inventory-serials-list", {{"productId", p}});
  std::vector<std::string> numbers;
  for (const auto& s : list) numbers.push_back(s["NUMERO_SERIE"].get<std::string>());
  // Newest first. The seven entries are the sum of the inserts above: 4 + 1 + 0 + 1 + 1.
  EXPECT_EQ(numbers, (std::vector<std::string>{"a1", "X", "B1", "A4", "A3", "A2", "A1"}));
  EXPECT_EQ(list.at(0)["STATUS"], "EM_ESTOQUE");
  EXPECT_EQ(ok("inventory-serials-list", {{"productId", p}, {"search", "a"}}).size(), 7u);  // the product's name matches
  // Search ignores case, although registration treats "a1" and "A1" as different serials.
  EXPECT_EQ(ok("inventory-serials-list", {{"productId", p}, {"search", "b1"}}).size(), 1u);
  EXPECT_EQ(ok("inventory-serials-list", {{"productId", p}, {"search", std::string(300, 'a')}}).size(), 0u);  // wider than the columns

  // The list runs newest first, so its last entry is A1, the first serial registered.
  const int64_t a1 = list.back()["ID"].get<int64_t>();
  EXPECT_EQ(ok("inventory-serials-update-status", {{"id", a1}, {"status", "vendido"}, {"idVenda", 31}, {"observacao", "nota"}}),
            (json{{"success", true}}));
  // A sale id of 0 and an empty note leave the stored values alone, so 31 and "nota" survive the
  // change of status.
  ok("inventory-serials-update-status", {{"id", a1}, {"status", "devolvido"}, {"idVenda", 0}, {"observacao", ""}});
  json row = rows("SELECT STATUS, ID_VENDA, OBSERVACAO FROM PRODUTO_SERIES WHERE ID = ?", {a1}).at(0);
  EXPECT_EQ(row["STATUS"], "DEVOLVIDO");
  EXPECT_EQ(row["ID_VENDA"], 31);
  EXPECT_EQ(row["OBSERVACAO"], "nota");
  // A note of 301 characters is refused here, whereas saving a lot cuts it. The status must not
  // change either, which the next filter confirms by still finding one returned serial.
  EXPECT_FALSE(fails("inventory-serials-update-status", {{"id", a1}, {"status", "BAIXADO"}, {"observacao", std::string(301, 'n')}}).empty());
  EXPECT_EQ(ok("inventory-serials-list", {{"productId", p}, {"status", "devolvido"}}).size(), 1u);
  EXPECT_EQ(ok("inventory-serials-list", {{"productId", p}, {"status", "todos"}}).size(), 7u);

  struct Case {
    const char* channel;
    json payload;
    const char* error;
  };
  // The last case shows that an array without usable text does not fall back to numeroSerie: "Z"
  // must not be registered.
  const Case cases[] = {
      {"inventory-serials-update-status", {{"id", a1}, {"status", "DISPONIVEL"}}, "ID ou status de número de série inválido."},
      {"inventory-serials-update-status", {{"id", 0}, {"status", "VENDIDO"}}, "ID ou status de número de série inválido."},
      {"inventory-serials-add", {{"productId", 0}, {"numeroSerie", "Z"}}, "Produto inválido para cadastro de número de série."},
      {"inventory-serials-add", {{"productId", p}, {"numeroSerie", " ,; \n"}}, "Informe ao menos um número de série."},
      // A flag is no text: it once went in as the serial "false".
      {"inventory-serials-add", {{"productId", p}, {"numeroSerie", false}}, "Informe ao menos um número de série."},
      {"inventory-serials-add", {{"productId", p}, {"series", json::array({1, " "})}, {"numeroSerie", "Z"}},
       "Informe ao menos um número de série."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.channel, c.payload), c.error) << c.payload.dump();
  // Still seven serials and the same status, so none of the refused calls left a partial write.
  EXPECT_EQ(rows("SELECT ID FROM PRODUTO_SERIES WHERE ID_PRODUTO = ?", {p}).size(), 7u);
  EXPECT_EQ(rows("SELECT STATUS FROM PRODUTO_SERIES WHERE ID = ?", {a1}).at(0)["STATUS"], "DEVOLVIDO");
}

}  // namespace
}  // namespace qv::stock

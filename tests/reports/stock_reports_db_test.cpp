// The stock reports through the channels the screens use, on one private
// database. Fixture rows go in by plain SQL; each test keeps to suppliers of
// its own, and the expected figures are the test's own sums or queries.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/router.hpp"
#include "db/pool.hpp"
#include "db/day_totals.hpp"
#include "reports/reports_db_fixture.hpp"
#include "reports/stock_reports.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::reports {
namespace {

using namespace std::chrono;

// Registration runs during static initialization, so the environment is known before any test
// starts. GoogleTest takes ownership and deletes it, so nothing here may do so. The cast is needed
// because the call returns the base type, while the fixture and the index test use members of the
// derived one.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(3)));

// Its helpers write rows straight into the tables and hand back the new ids, and the tests then
// read through the channels. Since the database is shared by all the tests here, each figure is
// kept apart by filtering on a supplier the test inserted itself.
class StockReports : public test_db::ReportsDbTest {
 protected:
  StockReports() : ReportsDbTest(shared) {}
  // A fatal failure inside the base SetUp leaves only that function, so it has to be checked here
  // before the pool is used.
  void SetUp() override {
    ReportsDbTest::SetUp();
    if (HasFatalFailure()) return;
    // The days of 2024 are long closed for the database: the curve reads
    // them kept, as a shop's program does.
    ASSERT_TRUE(db::ensure_day_totals_schema(pool()));
    // Expiry, idle days and the default ABC period are counted from this fixed day, which keeps
    // the expected figures constant. It doesn't move the database clock: the replenishment test
    // places its sales relative to CURRENT_TIMESTAMP instead.
    set_report_today(year_month_day{year(2024), month(3), day(15)});
  }
  // The fixed day is set through a free function and outlives the fixture object, so it is cleared
  // after each test. GoogleTest also calls this when SetUp failed.
  void TearDown() override { set_report_today(std::nullopt); }
  int64_t supplier(const std::string& name) {
    return insert("INSERT INTO FORNECEDORES (RAZAO_SOCIAL, NOME_FANTASIA) VALUES (?, ?)", {name + " Ltda", name});
  }
  // Writes the current stock directly and adds no movement, so a product counts as never moved
  // until a test calls movement() for it.
  int64_t product(int64_t supplier, const std::string& name, double stock, double minimum, double cost, double sale,
                  db::Param validade = {}) {
    // The counter is static, so barcodes stay distinct across all the tests of the process: 78941,
    // 78942 and so on.
    static int n = 0;
    return insert("INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, PRECO_CUSTO, "
                  "PRECO_VENDA, ID_FORNECEDOR, VALIDADE) VALUES (?, ?, 'Produto', ?, ?, ?, ?, ?, CAST(? AS DATE))",
                  {name, "7894" + std::to_string(++n), stock, minimum, cost, sale, supplier, validade});
  }
  // Adds only the history row and leaves ESTOQUE_ATUAL as product() set it. A test must therefore
  // give product() the stock that already includes its movements, because an earlier position is
  // worked back from that figure.
  int64_t movement(int64_t product, const std::string& when, double qty, db::Param unit_cost = {},
                   db::Param total = {}, const std::string& type = "AJUSTE") {
    return insert("INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, DATA_HORA, "
                  "CUSTO_UNITARIO, VALOR_TOTAL) VALUES (?, ?, ?, CAST(? AS TIMESTAMP), ?, ?)",
                  {product, type, qty, when, unit_cost, total});
  }
  // One sale of one item; `when` is an SQL expression of the test's own.
  void sale_at(int64_t product, const std::string& when_sql, double qty, double price,
               const std::string& status = "CONCLUIDA") {
    // The date expression is joined into the statement text because a bound parameter could not
    // carry something like DATEADD. The header total is quantity times price with no discount, so
    // header and item agree on the revenue.
    const int64_t id = insert("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (" +
                                  when_sql + ", ?, 0, ?)",
                              {qty * price, status});
    insert("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, ?, ?)",
           {id, product, qty, price});
  }
  // Turns a plain timestamp into the SQL expression that sale_at() expects.
  void sale(int64_t product, const std::string& when, double qty, double price,
            const std::string& status = "CONCLUIDA") {
    sale_at(product, "CAST('" + when + "' AS TIMESTAMP)", qty, price, status);
  }
  void service_order(int64_t product, const std::string& status, const std::string& when, double qty, double price) {
    // Orders get their ids from this counter, starting at 900001, and the item row reuses the same
    // number. Being static, it never repeats an id between tests.
    static int n = 900000;
    const int64_t id = ++n;
    insert("INSERT INTO ORDENS_SERVICO (ID, STATUS, DATA_SAIDA, VALOR_TOTAL) VALUES (?, ?, CAST(? AS TIMESTAMP), ?)",
           {id, status, when, qty * price});
    insert("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, ?, ?)",
           {id, product, qty, price});
  }
  // Returns the first row with that description, so products sharing a name have to be read by
  // position or id. A missing row is recorded as a non-fatal failure and the test carries on.
  static json by_name(const json& reply, const std::string& desc) {
    for (const auto& r : reply["rows"])
      if (r["DESCRICAO"] == desc) return r;
    ADD_FAILURE() << "sem a linha " << desc;
    return json::object();
  }
  static std::vector<std::string> names(const json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["rows"]) out.push_back(r["DESCRICAO"].get<std::string>());
    return out;
  }
  // Works on a copy, and a key present in both takes the value from `extra`. This lets a test
  // replace one field of a shared filter, such as the end date.
  static json with(json base, const json& extra) {
    base.update(extra);
    return base;
  }
  // A null or text figure becomes NaN, which fails every near, equal or ordering check. A missing
  // number therefore can't pass as zero.
  static double num(const json& v) { return v.is_number() ? v.get<double>() : std::nan(""); }
  // Pages of `size` give the whole list's rows in its order, each with the
  // cards of the whole filter; the page past the end has no row and the cards.
  void expect_pages_match(const json& filter, int size) {
    // The unpaged reply is the reference for both the rows and the cards.
    const json all = ok("get-inventory-report", filter);
    json paged = json::array();
    const int total = static_cast<int>(all["rows"].size());
    // The bound includes the total, so a list that divides evenly gets one more, empty page: 6
    // rows by 3 give offsets 0, 3 and 6. With 8 rows the same offsets end on a page of two. An
    // empty list is still asked for once.
    for (int offset = 0; offset <= total; offset += size) {
      const json page = ok("get-inventory-report", with(filter, {{"limit", size}, {"offset", offset}}));
      EXPECT_EQ(page["total"], total) << filter << " " << offset;
      for (const char* card : {"produtos", "baixo", "zerados", "negativos", "vencendo", "parados", "totalUnidades",
                               "custo", "venda", "lucroPotencial", "margemMediaPct"})
        EXPECT_EQ(page[card], all[card]) << card << " " << filter << " " << offset;
      for (const auto& row : page["rows"]) paged.push_back(row);
    }
    // Comparing the joined arrays catches a row repeated, skipped or reordered at a page boundary,
    // which happens when tied rows have no fixed order between queries.
    EXPECT_EQ(paged, all["rows"]) << filter;
  }
};

constexpr const char* kStockChannels[] = {"get-inventory-report", "stock-abc-report", "stock-replenishment-report",
                                          "get-movimentacoes-estoque"};

// First in the file: the step runs once per process, so its failure must be
// seen before any success.
TEST_F(StockReports, TheSchemaStepFailsEveryOperationWithItsTextThenRunsOnce) {
  {
    // This block has a database of its own, so the shared one is untouched by the failure. The
    // pool is declared after it and is therefore destroyed first, releasing its connections before
    // the database goes.
    test::TestDatabase broken;
    // A type column that cannot be indexed: the step fails on every way.
    broken.exec(
        "CREATE TABLE MOVIMENTACOES_ESTOQUE (ID INTEGER NOT NULL PRIMARY KEY, ID_PRODUTO INTEGER, TIPO_MOVIMENTO BLOB "
        "SUB_TYPE TEXT, QUANTIDADE INTEGER, ID_DOCUMENTO INTEGER, DATA_HORA TIMESTAMP)");
    auto p = db::build_pool(broken.config(2));
    ASSERT_TRUE(p);
    std::string first;
    for (const char* channel : kStockChannels) {
      // Every channel has to fail, not just the first, so a failed step must not be remembered as
      // done.
      const std::string e = test::channel_fails(*p, channel, json::object());
      EXPECT_FALSE(e.empty()) << channel;
      // The error must reach the caller with some of the underlying detail: the table's name, or a
      // mention of isql or Firebird.
      EXPECT_EQ(e.find("MOVIMENTACOES_ESTOQUE") != std::string::npos || e.find("isql") != std::string::npos ||
                    e.find("Firebird") != std::string::npos,
                true)
          << channel << ": " << e;
      if (first.empty()) first = e;
    }
  }
  // On a sound database the step succeeds once; after that nothing is looked at again.
  ok("get-inventory-report", json::object());
  // The dropped index serves as a probe. If a later call ran the step again the index would be
  // back, and the query after the loop would find it.
  shared->tdb->exec("DROP INDEX IDX_INV_ITENS_INV");
  for (const char* channel : kStockChannels) ok(channel, json::object());
  EXPECT_TRUE(rows("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IDX_INV_ITENS_INV'").empty());
  // Restored because later tests use the same database.
  shared->tdb->exec("CREATE INDEX IDX_INV_ITENS_INV ON INVENTARIO_ITENS (ID_INVENTARIO)");
}

TEST_F(StockReports, PositionStatusesValuesFlagsAndTotals) {
  // The names are already in alphabetical order, so the default ordering can be checked against
  // the order of insertion. Each product isolates one status, flag or division case.
  const int64_t s = supplier("Posição Um");
  product(s, "Arroz", 2.5, 0, 4, 6);
  product(s, "Batata", -0.4, 0, 2, 3);
  // The minimum of -1 keeps zero stock above it, so this product is out of stock without also
  // counting as low.
  product(s, "Cebola", 0, -1, 1, 2);
  // Stock equal to the minimum already counts as low; Ervilha, one unit above the same minimum,
  // doesn't.
  product(s, "Dendê", 5, 5, 1.5, 2.25);
  product(s, "Ervilha", 6, 5, 1.1, 1.9, std::string("2024-05-30"));
  product(s, "Feijão", 4, 0, 3.33, 5, std::string("2024-03-14"));
  // A sale price of zero would make the margin divide by zero; the report has to give 0 there,
  // with a potential profit of 0 - 2 * 3 = -6.
  product(s, "Goma", 2, 0, 3, 0);
  product(s, "Inhame", 0.6, 0, 1, 2);
  const json r = ok("get-inventory-report", {{"idFornecedor", s}});
  ASSERT_EQ(r["rows"].size(), 8u);
  EXPECT_EQ(names(r),
            (std::vector<std::string>{"Arroz", "Batata", "Cebola", "Dendê", "Ervilha", "Feijão", "Goma", "Inhame"}));

  const json arroz = by_name(r, "Arroz");
  EXPECT_EQ(arroz["ESTOQUE_ATUAL"], 2.5);
  // Without a reference date both stock columns carry the same figure.
  EXPECT_EQ(arroz["ESTOQUE_HOJE"], 2.5);
  EXPECT_EQ(arroz["CUSTO"], 10.0);
  EXPECT_EQ(arroz["VENDA"], 15.0);
  EXPECT_EQ(arroz["STATUS_ESTOQUE"], "NORMAL");
  // A row has a single status, and the negative one wins: -0.4 is also below the minimum of 0, yet
  // the label isn't BAIXO.
  EXPECT_EQ(by_name(r, "Batata")["STATUS_ESTOQUE"], "NEGATIVO");
  EXPECT_EQ(by_name(r, "Batata")["ESTOQUE_ATUAL"], -0.4);
  EXPECT_EQ(by_name(r, "Batata")["CUSTO"], -0.8);
  EXPECT_EQ(by_name(r, "Cebola")["STATUS_ESTOQUE"], "ZERADO");
  EXPECT_EQ(by_name(r, "Dendê")["STATUS_ESTOQUE"], "BAIXO");
  EXPECT_EQ(by_name(r, "Ervilha")["STATUS_ESTOQUE"], "NORMAL");

  const json feijao = by_name(r, "Feijão");  // never moved, expired yesterday
  EXPECT_EQ(feijao["PARADO"], true);
  EXPECT_TRUE(feijao["ULTIMA_MOVIMENTACAO"].is_null());
  EXPECT_EQ(feijao["VENCIDO"], true);
  // An expired product still counts as expiring, so the two flags overlap.
  EXPECT_EQ(feijao["VENCENDO"], true);
  const json ervilha = by_name(r, "Ervilha");  // expires beyond the 30 days
  EXPECT_EQ(ervilha["VENCIDO"], false);
  EXPECT_EQ(ervilha["VENCENDO"], false);
  EXPECT_EQ(by_name(r, "Cebola")["PARADO"], false);  // nothing in stock is never idle
  EXPECT_EQ(by_name(r, "Inhame")["PARADO"], true);   // less than a unit that never moved is idle too
  const json goma = by_name(r, "Goma");
  EXPECT_EQ(goma["MARGEM_PCT"], 0);
  EXPECT_EQ(goma["LUCRO_POTENCIAL"], -6.0);
  // Cost 5 * 1.5 = 7.50 and sale 5 * 2.25 = 11.25 leave 3.75, and 3.75 / 11.25 is 33.33 %: the
  // margin is taken on the sale value, not on the cost.
  EXPECT_EQ(by_name(r, "Dendê")["MARGEM_PCT"], 33.33);

  // The cards, from the test's own SQL over the same rows.
  const json t = rows(
      "SELECT COUNT(*) AS N, SUM(ESTOQUE_ATUAL) AS U, SUM(ROUND(ESTOQUE_ATUAL * PRECO_CUSTO, 2)) AS C, "
      "SUM(ROUND(ESTOQUE_ATUAL * PRECO_VENDA, 2)) AS V, SUM(CASE WHEN ESTOQUE_ATUAL <= ESTOQUE_MINIMO THEN 1 ELSE 0 "
      "END) AS B, SUM(CASE WHEN ESTOQUE_ATUAL = 0 THEN 1 ELSE 0 END) AS Z, SUM(CASE WHEN ESTOQUE_ATUAL < 0 THEN 1 "
      "ELSE 0 END) AS NEG FROM ESTOQUE WHERE ID_FORNECEDOR = ?",
      {s})[0];
  EXPECT_EQ(r["produtos"], t["N"]);
  EXPECT_NEAR(num(r["totalUnidades"]), num(t["U"]), 1e-9);
  // Cost and sale are rounded to cents per product before they are summed, as in the query.
  // Summing first and rounding once could differ by a cent.
  EXPECT_NEAR(num(r["custo"]), num(t["C"]), 1e-9);
  EXPECT_NEAR(num(r["venda"]), num(t["V"]), 1e-9);
  EXPECT_NEAR(num(r["lucroPotencial"]), num(t["V"]) - num(t["C"]), 1e-9);
  // The average margin comes from the totals, not from averaging the product margins: (57.65 -
  // 43.22) / 57.65 gives 25.03. Multiplying by 10000 and dividing by 100 after rounding keeps two
  // decimals.
  EXPECT_NEAR(num(r["margemMediaPct"]),
              std::round((num(t["V"]) - num(t["C"])) / num(t["V"]) * 10000) / 100, 1e-9);
  // The card counts by quantity, not by status label, so it is 2 here: Dendê at its minimum and
  // Batata, whose label is NEGATIVO.
  EXPECT_EQ(r["baixo"], t["B"]);
  EXPECT_EQ(r["zerados"], t["Z"]);
  EXPECT_EQ(r["negativos"], t["NEG"]);
  EXPECT_EQ(r["vencendo"], 1);
  // Batata is negative and Cebola is at zero, which leaves six of the eight.
  EXPECT_EQ(r["parados"], 6);  // every product with stock: none has moved
  EXPECT_TRUE(r["dataReferencia"].is_null());

  // Pages of three under every situation and ordering.
  const char* situations[] = {"", "NORMAL", "ZERADO", "NEGATIVO", "BAIXO", "VENCENDO", "PARADO"};
  const char* orderings[] = {"", "MENOR_ESTOQUE", "MAIOR_ESTOQUE", "MAIOR_CUSTO", "MAIOR_VENDA", "MAIOR_LUCRO"};
  // All 42 pairs are tried, with the empty string standing for no filter or the default order.
  // Some situations match a single row, so short and only pages are covered as well.
  for (const char* situation : situations)
    for (const char* ordering : orderings)
      expect_pages_match({{"idFornecedor", s}, {"situacao", situation}, {"ordenacao", ordering}}, 3);

  // Situation and ordering in lower case.
  const json low = ok("get-inventory-report", {{"idFornecedor", s}, {"situacao", " baixo "}});
  std::vector<std::string> expected;
  // Two rows qualify, Batata and Dendê. The filter follows the quantity, so it returns Batata even
  // though its own status is NEGATIVO.
  for (const auto& row : rows("SELECT DESCRICAO FROM ESTOQUE WHERE ID_FORNECEDOR = ? AND ESTOQUE_ATUAL <= "
                              "ESTOQUE_MINIMO ORDER BY DESCRICAO",
                              {s}))
    expected.push_back(row["DESCRICAO"]);
  EXPECT_EQ(names(low), expected);
  const json profit = ok("get-inventory-report", {{"idFornecedor", s}, {"ordenacao", "maior_lucro"}});
  // Starts at 1 because each row is compared with the one before it; equal profits are allowed.
  for (size_t i = 1; i < profit["rows"].size(); ++i)
    EXPECT_GE(num(profit["rows"][i - 1]["LUCRO_POTENCIAL"]), num(profit["rows"][i]["LUCRO_POTENCIAL"]));
  // Feijão earns 20 - 13.32 = 6.68, ahead of Arroz with 5.
  EXPECT_EQ(profit["rows"][0]["DESCRICAO"], "Feijão");
}

TEST_F(StockReports, PositionAtAnEarlierDayAndTheIdleAndSaleOrderings) {
  const int64_t s = supplier("Posição Dois");
  const int64_t h = product(s, "Hortelã", 10, 0, 1, 2);
  // Late on the reference day itself, so it belongs to that day's position and must not be taken
  // back out.
  movement(h, "2024-01-31 23:00:00", 1);
  movement(h, "2024-02-01 10:00:00", 5);
  // Inserted after the 10:00 movement but earlier in time, so a last movement picked by id instead
  // of by time would show 09:00.
  movement(h, "2024-02-01 09:00:00", -2);
  const int64_t i = product(s, "Içá", 1.5, 0, 2, 4);
  movement(i, "2024-02-03 08:00:00", -0.25);

  const json past = ok("get-inventory-report", {{"idFornecedor", s}, {"dataReferencia", "2024-01-31"}});
  EXPECT_EQ(past["dataReferencia"], "2024-01-31");
  const json hortela = by_name(past, "Hortelã");
  // The movements after the reference day are undone from today's stock: 10 - (5 - 2) = 7.
  EXPECT_EQ(hortela["ESTOQUE_ATUAL"], 7);
  EXPECT_EQ(hortela["ESTOQUE_HOJE"], 10);
  EXPECT_EQ(hortela["CUSTO"], 7.0);
  // The last movement isn't limited to the reference day: this one falls on the day after it.
  EXPECT_EQ(hortela["ULTIMA_MOVIMENTACAO"], "2024-02-01T10:00:00.000");
  // Undoing an outgoing movement adds it back: 1.5 + 0.25 = 1.75, worth 3.50 at a cost of 2.
  EXPECT_EQ(by_name(past, "Içá")["ESTOQUE_ATUAL"], 1.75);  // to three decimals, not rounded to units
  EXPECT_EQ(by_name(past, "Içá")["CUSTO"], 3.5);

  // Idle limits: the last move is 43 days before the day the test set.
  for (auto [days, idle] : {std::pair{0, true}, {-4, true}, {60, false}, {1000, false}})
    EXPECT_EQ(by_name(ok("get-inventory-report", {{"idFornecedor", s}, {"diasParado", days}}), "Hortelã")["PARADO"],
              idle)
        << days;
  // Jambu tests the upper bound of the idle limit. It is reported idle with 1000 asked although
  // only 408 days have passed, so the limit must be capped at 408 or less. Hortelã, at 43 days,
  // isn't idle with the same request, so the cap is above 43.
  const int64_t old = product(s, "Jambu", 3, 0, 1, 1);
  movement(old, "2023-02-01 10:00:00", 3);  // 408 days before
  EXPECT_EQ(by_name(ok("get-inventory-report", {{"idFornecedor", s}, {"diasParado", 1000}}), "Jambu")["PARADO"],
            true);
  // The limit is also accepted as text.
  EXPECT_EQ(by_name(ok("get-inventory-report", {{"idFornecedor", s}, {"diasParado", "400"}}), "Jambu")["PARADO"],
            true);

  // Less than a unit that moved long ago is not idle; one that never moved is.
  movement(product(s, "Jiló", 0.5, 0, 1, 1), "2023-06-01 10:00:00", 0.5);
  product(s, "Juçara", 0.5, 0, 1, 1);
  const json fractions = ok("get-inventory-report", {{"idFornecedor", s}});
  EXPECT_EQ(by_name(fractions, "Jiló")["PARADO"], false);
  EXPECT_EQ(by_name(fractions, "Juçara")["PARADO"], true);

  // Pages at the earlier day and today, moved and idle products side by side.
  for (const char* reference : {"2024-01-31", ""})
    for (const char* situation : {"", "PARADO", "BAIXO"})
      for (const char* ordering : {"MENOR_ESTOQUE", "MAIOR_CUSTO", ""})
        expect_pages_match({{"idFornecedor", s}, {"dataReferencia", reference}, {"situacao", situation},
                            {"ordenacao", ordering}, {"diasParado", 60}},
                           2);

  // Only a plain year-month-day is accepted. The last value has the right shape but names a day
  // that doesn't exist, since February 2024 ends on the 29th.
  for (const char* bad : {"2024-01-31 10:00", "2024-01-31T00:00:00", "31/01/2024", "2024-02-30"})
    EXPECT_EQ(fails("get-inventory-report", {{"dataReferencia", bad}}), "Data inválida.") << bad;
  // A blank date means today's position, not an invalid date.
  EXPECT_TRUE(ok("get-inventory-report", {{"idFornecedor", s}, {"dataReferencia", "  "}})["dataReferencia"].is_null());

  const int64_t t = supplier("Posição Três");
  // Zeta and Alfa are each worth 2 * 5 = 10 at sale price and go in against the alphabet, so their
  // order in the result shows that ties are settled by description. Beta leads with 50.
  product(t, "Zeta", 2, 0, 1, 5);
  product(t, "Alfa", 2, 0, 1, 5);
  product(t, "Beta", 1, 0, 1, 50);
  EXPECT_EQ(names(ok("get-inventory-report", {{"idFornecedor", t}, {"ordenacao", "MAIOR_VENDA"}})),
            (std::vector<std::string>{"Beta", "Alfa", "Zeta"}));
  EXPECT_EQ(names(ok("get-inventory-report", {{"idFornecedor", t}, {"ordenacao", "DESCRICAO"}})),
            (std::vector<std::string>{"Alfa", "Beta", "Zeta"}));
  const json none = ok("get-inventory-report", {{"idFornecedor", t}, {"busca", "nada disso"}});
  EXPECT_EQ(none["rows"], json::array());
  // With no row to sum, the cards are zero and not null, and the margin doesn't divide by a zero
  // sale value.
  EXPECT_EQ(none["custo"], 0);
  EXPECT_EQ(none["margemMediaPct"], 0);
  // Wider than the description and the barcode: nothing found, no failure.
  EXPECT_EQ(ok("get-inventory-report", {{"busca", std::string(160, 'z')}})["rows"], json::array());
}

TEST_F(StockReports, AbcTurnoverCoverAndClasses) {
  const int64_t s = supplier("Curva Um");
  // The stock values are 20 for this one, 2 for Zlow, 3 for retorno and 3.50 for parado, 28.50 in
  // all.
  const int64_t a = product(s, "a-granel", 10, 0, 2, 3);
  const int64_t z = product(s, "Zlow", 0.4, 0, 5, 9);
  const int64_t r = product(s, "retorno", 3, 0, 1, 2);
  product(s, "parado", 7, 0, 0.5, 1);
  sale(a, "2024-03-01 08:00:00", 12, 3);
  sale(a, "2024-03-10 23:59:00", 8, 3);   // last day counts
  sale(a, "2024-03-11 00:00:00", 50, 3);  // after it
  sale(a, "2024-03-05 10:00:00", 40, 3, "CANCELADA");
  // The status has surrounding spaces and lower case and must still count as delivered; the open
  // order below must not.
  service_order(z, " entregue ", "2024-03-04 10:00:00", 3, 10);
  service_order(z, "ABERTA", "2024-03-04 10:00:00", 30, 10);
  sale(r, "2024-03-02 10:00:00", 1, 2);
  sale(r, "2024-03-03 10:00:00", -3, 2);  // returns outweigh the sale

  const json period = {{"idFornecedor", s}, {"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-10"}};
  json rep = ok("stock-abc-report", period);
  EXPECT_EQ(rep["criterio"], "VALOR_ESTOQUE");
  // Both ends count, so the 1st to the 10th is ten days.
  EXPECT_EQ(rep["periodo"], (json{{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-10"}, {"dias", 10}}));
  const json ra = by_name(rep, "a-granel");
  // Only the sales of 12 and 8 count: the cancelled one and the one at midnight after the last day
  // are left out.
  EXPECT_EQ(ra["QTD_VENDIDA"], 20.0);
  EXPECT_EQ(ra["FATURAMENTO"], 60.0);
  EXPECT_EQ(ra["GIRO_ESTOQUE"], 2.0);
  // Twenty sold in ten days is 2 a day, so a stock of 10 lasts 5 days. Turnover is sold over
  // stock, 20 / 10 = 2.
  EXPECT_EQ(ra["COBERTURA_DIAS"], 5.0);
  EXPECT_EQ(ra["VALOR_ESTOQUE_CUSTO"], 20.0);
  const json rz = by_name(rep, "Zlow");
  EXPECT_EQ(rz["ESTOQUE_ATUAL"], 0.4);
  EXPECT_EQ(rz["QTD_VENDIDA"], 3.0);
  EXPECT_EQ(rz["VALOR_ESTOQUE_CUSTO"], 2.0);
  EXPECT_DOUBLE_EQ(num(rz["GIRO_ESTOQUE"]), std::round(3 / 0.4 * 100) / 100);
  // Cover is rounded to one decimal: 0.4 / 0.3 gives 1.3.
  EXPECT_DOUBLE_EQ(num(rz["COBERTURA_DIAS"]), std::round(0.4 / (3.0 / 10) * 10) / 10);
  // The net is 1 - 3 = -2, and a negative net is reported as zero in both quantity and revenue.
  EXPECT_EQ(by_name(rep, "retorno")["QTD_VENDIDA"], 0.0);
  EXPECT_EQ(by_name(rep, "retorno")["FATURAMENTO"], 0.0);
  // With nothing sold there is no rate to divide by, so cover is null while turnover is simply
  // zero.
  EXPECT_TRUE(by_name(rep, "parado")["COBERTURA_DIAS"].is_null());
  EXPECT_EQ(by_name(rep, "parado")["GIRO_ESTOQUE"], 0.0);

  // Shares and classes by the test's own walk over the values of its SQL.
  std::vector<std::pair<double, std::string>> values;
  for (const auto& row : rows("SELECT DESCRICAO, ROUND(ESTOQUE_ATUAL * PRECO_CUSTO, 2) AS V FROM ESTOQUE WHERE "
                              "ID_FORNECEDOR = ?",
                              {s}))
    values.emplace_back(num(row["V"]), row["DESCRICAO"].get<std::string>());
  // Largest value first, then description by plain byte comparison, which is the order the report
  // has to use for ties.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
  double total = 0;
  for (const auto& v : values) total += v.first;
  double before = 0;
  ASSERT_EQ(rep["rows"].size(), values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    const json& row = rep["rows"][k];
    EXPECT_EQ(row["DESCRICAO"], values[k].second);
    // The class depends on the share accumulated before the row, so the row that crosses a limit
    // keeps the better class. Here parado starts at 20 / 28.5 = 70.2 % and is still an A, though
    // it ends at 82.5 %; retorno starts there and is a B.
    const std::string cls = before / total * 100 < 80 ? "A" : before / total * 100 < 95 ? "B" : "C";
    EXPECT_EQ(row["CLASSE_ABC"], cls) << values[k].second;
    before += values[k].first;
  }
  EXPECT_NEAR(num(rep["summary"]["totalCriterio"]), total, 1e-9);
  EXPECT_EQ(rep["summary"]["totalProdutos"], 4);

  EXPECT_EQ(ok("stock-abc-report", with(period, {{"criterio", "faturamento"}}))["criterio"], "FATURAMENTO");
  EXPECT_EQ(ok("stock-abc-report", with(period, {{"criterio", "faturamento"}}))["rows"][0]["DESCRICAO"],
            "a-granel");
  // An unknown criterion falls back to the stock value and isn't refused.
  EXPECT_EQ(ok("stock-abc-report", with(period, {{"criterio", "CUSTO"}}))["criterio"], "VALOR_ESTOQUE");
  const std::string code = rows("SELECT CODIGO_BARRAS FROM ESTOQUE WHERE ID = ?", {a})[0]["CODIGO_BARRAS"];
  EXPECT_EQ(names(ok("stock-abc-report", with(period, {{"busca", code}}))),
            (std::vector<std::string>{"a-granel"}));
  // The search matches part of the description regardless of case.
  EXPECT_EQ(names(ok("stock-abc-report", with(period, {{"busca", "GRANEL"}}))),
            (std::vector<std::string>{"a-granel"}));

  // Ties in byte order; every value zero is class C.
  const int64_t t = supplier("Curva Dois");
  // Both are worth 1, and an upper-case Z has a lower byte value than a lower-case a, so Zebra
  // comes first.
  product(t, "abacate", 1, 0, 1, 1);
  product(t, "Zebra", 1, 0, 1, 1);
  EXPECT_EQ(names(ok("stock-abc-report", {{"idFornecedor", t}})), (std::vector<std::string>{"Zebra", "abacate"}));
  // Nothing was sold, so the criterion totals zero and the shares can't be divided by it.
  const json zero = ok("stock-abc-report", {{"idFornecedor", t}, {"criterio", "QUANTIDADE"}});
  for (const auto& row : zero["rows"]) {
    EXPECT_EQ(row["CLASSE_ABC"], "C");
    EXPECT_EQ(row["PARTICIPACAO_PCT"], 0);
  }
  EXPECT_EQ(zero["summary"]["classeC"]["itens"], 2);
  // The default period ends on the fixed day and reaches back 30 days; counting both ends makes
  // 31, with 16 days in February and 15 in March.
  EXPECT_EQ(zero["periodo"], (json{{"dataInicio", "2024-02-14"}, {"dataFim", "2024-03-15"}, {"dias", 31}}));

  EXPECT_EQ(fails("stock-abc-report", {{"dataInicio", "2024-02-30"}}), "Data inválida.");
  // The month needs its two digits.
  EXPECT_EQ(fails("stock-abc-report", {{"dataInicio", "2024-3-01"}}), "Data inválida.");
  EXPECT_EQ(fails("stock-abc-report", {{"dataInicio", "2024-03-02"}, {"dataFim", "2024-03-01"}}),
            "Período inválido.");
  EXPECT_EQ(ok("stock-abc-report", {{"dataInicio", "2024-03-02"}, {"dataFim", "2024-03-02"}})["periodo"]["dias"], 1);
}

// Pages of every size join back into the whole curve: the same rows with
// the same figures, shares and classes, each page with the whole summary.
TEST_F(StockReports, AbcPagesAreSlicesOfTheWholeCurveWithTiesAtTheBoundary) {
  const int64_t s = supplier("Curva Paginada");
  // Stock values 50, 20, 10, 10, 5, 5, 0 of 100: the two "Par" tie in value and
  // description right at 80 %, so the lower id is the A and the other the B.
  product(s, "Alfa", 1, 0, 50, 60);
  product(s, "Beta", 2, 0, 10, 12);
  const int64_t par1 = product(s, "Par", 1, 0, 10, 11);
  const int64_t par2 = product(s, "Par", 1, 0, 10, 11);
  const int64_t eta = product(s, "Eta", 1, 0, 5, 8);
  product(s, "Teta", 1, 0, 5, 8);
  product(s, "Nada", 0, 0, 3, 4);
  // The sale of the second Par is inserted and dated before that of the first, so an order taken
  // from the sales rows would differ from the order by id.
  sale(par2, "2024-03-02 10:00:00", 2, 11);
  sale(par1, "2024-03-03 10:00:00", 2, 11);
  sale(eta, "2024-03-04 10:00:00", 1.5, 8);
  service_order(par1, "FINALIZADA", "2024-03-05 10:00:00", 0.25, 11);

  const json base = {{"idFornecedor", s}, {"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-10"}};
  const json stock_value = ok("stock-abc-report", base);
  ASSERT_EQ(stock_value["rows"].size(), 7u);
  EXPECT_EQ(stock_value["rows"][2]["ID"], par1);
  EXPECT_EQ(stock_value["rows"][2]["CLASSE_ABC"], "A");
  EXPECT_EQ(stock_value["rows"][3]["ID"], par2);
  EXPECT_EQ(stock_value["rows"][3]["CLASSE_ABC"], "B");
  // Eta starts at 90 %, still under 95. Teta starts at exactly 95 and falls to C, because the
  // limits themselves belong to the lower class.
  EXPECT_EQ(stock_value["rows"][4]["CLASSE_ABC"], "B");
  EXPECT_EQ(stock_value["rows"][5]["CLASSE_ABC"], "C");
  // The paging fields appear only when a page is asked for.
  EXPECT_FALSE(stock_value.contains("total"));

  for (const char* criterion : {"VALOR_ESTOQUE", "FATURAMENTO", "QUANTIDADE"}) {
    const json filter = with(base, {{"criterio", criterion}});
    const json all = ok("stock-abc-report", filter);
    for (int size : {1, 2, 3}) {
      json paged = json::array();
      // Sizes 1 and 2 reach past the seventh row, while size 3 ends on offset 6 with one row.
      for (int offset = 0; offset <= 8; offset += size) {
        const json page = ok("stock-abc-report", with(filter, {{"limit", size}, {"offset", offset}}));
        EXPECT_EQ(page["total"], 7) << criterion << " " << offset;
        EXPECT_EQ(page["offset"], offset);
        EXPECT_EQ(page["limit"], size);
        // Classes and summary must come from the whole curve before it is cut; working them out
        // per page would restart the shares on each one.
        EXPECT_EQ(page["summary"], all["summary"]) << criterion << " " << offset;
        EXPECT_EQ(page["sums"], all["summary"]) << criterion << " " << offset;
        EXPECT_EQ(page["criterio"], all["criterio"]);
        EXPECT_EQ(page["periodo"], all["periodo"]);
        if (offset >= 7) EXPECT_EQ(page["rows"], json::array()) << criterion;
        for (const auto& row : page["rows"]) paged.push_back(row);
      }
      EXPECT_EQ(paged, all["rows"]) << criterion << " pages of " << size;
    }
  }
  // A bad period is refused the same way with a page asked.
  EXPECT_EQ(fails("stock-abc-report", with(base, {{"dataFim", "2024-02-01"}, {"limit", 2}})), "Período inválido.");
}

// A month of the curve read once is kept per day; every later change to a
// sale, its items or an order of those days is in the next reading.
TEST_F(StockReports, AbcKeptDaysFollowEveryChange) {
  // The assertion leaves only the lambda, so after a failed statement the test goes on and later
  // figures fail too.
  const auto run = [&](const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = admin_connection().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  const int64_t s = supplier("Curva Guardada");
  const int64_t p = product(s, "Guardado", 10, 0, 2, 5);
  sale(p, "2024-04-02 10:00:00", 3, 5);
  service_order(p, "FINALIZADA", "2024-04-03 10:00:00", 2, 6);
  // April lies after the day fixed in SetUp, but days are kept according to the database's own
  // clock, so the whole month counts as closed.
  const json april = {{"idFornecedor", s}, {"dataInicio", "2024-04-01"}, {"dataFim", "2024-04-30"},
                      {"criterio", "FATURAMENTO"}, {"limit", 10}, {"offset", 0}};
  // Each call is a fresh reading through the channel, so it sees whatever is kept or changed at
  // that moment.
  const auto figures = [&] {
    const json r = by_name(ok("stock-abc-report", april), "Guardado");
    return std::pair{r["QTD_VENDIDA"].get<double>(), r["FATURAMENTO"].get<double>()};
  };
  // The sale gives 3 at 5 and the order 2 at 6, so 5 units and 15 + 12 = 27. This first reading is
  // also what stores the days checked next.
  EXPECT_EQ(figures(), (std::pair{5.0, 27.0}));
  // One row for each day of April, including the days with no sale.
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM TOTAIS_DIA_LISTAS WHERE RELATORIO = 'ABC' AND DIA BETWEEN '2024-04-01' "
                 "AND '2024-04-30'")[0]["N"],
            30);
  // The reading is the kept text's, not the items'.
  run("UPDATE TOTAIS_DIA_LISTAS SET DADOS = ?, TRANSACAO = CURRENT_TRANSACTION WHERE RELATORIO = 'ABC' AND DIA = "
      "'2024-04-02'",
         {std::to_string(p) + " 100 1000 0 0\n"});
  EXPECT_EQ(figures(), (std::pair{102.0, 1012.0}));
  // Listing the day as altered makes the next reading work it out again from the items, which
  // drops the planted text.
  run("INSERT INTO TOTAIS_DIA_ALTERADOS (DIA) VALUES ('2024-04-02')");
  EXPECT_EQ(figures(), (std::pair{5.0, 27.0}));

  // A subquery, looked up when each statement runs. MIN keeps it to a single value.
  const std::string item = "(SELECT MIN(vi.ID) FROM VENDA_ITENS vi JOIN VENDAS v ON v.ID = vi.ID_VENDA WHERE vi.ID_PRODUTO = " +
                           std::to_string(p) + " AND v.DATA_VENDA = '2024-04-02 10:00:00')";
  const std::string order = "(SELECT MIN(oi.ID_OS) FROM ORDENS_SERVICO_ITENS oi WHERE oi.ID_PRODUTO = " + std::to_string(p) + ")";
  // The changes build on one another, so their order matters: 4 + 2 = 6 units, then 7 with the
  // added item, 4 once the order's 3 units drop out, and 0 when the sale is cancelled.
  const std::tuple<std::string, std::string, double, double> changes[] = {
      {"an item's quantity", "UPDATE VENDA_ITENS SET QUANTIDADE = 4 WHERE ID = " + item, 6, 32},
      {"an order's item added", "INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) "
                                "VALUES (" + order + ", " + std::to_string(p) + ", 1, 6)", 7, 38},
      {"the order reopened", "UPDATE ORDENS_SERVICO SET STATUS = 'ABERTA' WHERE ID = " + order, 4, 20},
      {"the sale cancelled", "UPDATE VENDAS SET STATUS = 'CANCELADA' WHERE ID = (SELECT ID_VENDA FROM VENDA_ITENS "
                             "WHERE ID = " + item + ")", 0, 0},
  };
  for (const auto& [what, sql, qty, revenue] : changes) {
    // Plain SQL with no explicit mark on the day, unlike the insert above: the reading has to
    // notice the change by itself.
    run(sql);
    EXPECT_EQ(figures(), (std::pair{qty, revenue})) << what;
  }
  // The 20th was kept as an empty day, so this covers a day gaining its first sale, not only a
  // change to existing rows.
  sale(p, "2024-04-20 09:00:00", 1, 5);
  EXPECT_EQ(figures(), (std::pair{1.0, 5.0})) << "a sale added to a closed day";
}

TEST_F(StockReports, MovementHistoryFiltersPagesAndTotals) {
  const int64_t s = supplier("Movimentos Um");
  const int64_t p = product(s, "Parafuso", 50, 0, 2.499, 4);
  // Has neither unit cost nor total, so both are derived from the product: 2.499 rounds to 2.50,
  // times 3 is 7.50. The total is positive although the quantity is negative.
  movement(p, "2024-05-01 08:00:00", -3, {}, {}, "SAIDA");
  movement(p, "2024-05-02 08:00:00", 0.4, 10.0, {}, "Entrada");
  // Ten adjustments at hours 00 to 09, which makes twelve movements and enough for a second page.
  for (int k = 0; k < 10; ++k) movement(p, "2024-05-03 0" + std::to_string(k) + ":00:00", 1, 1.25, 1.25);
  const json base = {{"idFornecedor", s}};

  // A page size of -1 puts everything on one page, and the reply gives the real row count as the
  // size.
  json all = ok("get-movimentacoes-estoque", with(base, {{"pageSize", -1}}));
  EXPECT_EQ(all["rows"].size(), 12u);
  EXPECT_EQ(all["pagination"], (json{{"page", 1}, {"pageSize", 12}, {"total", 12}, {"totalPages", 1}}));
  EXPECT_EQ(all["rows"][0]["DATA_HORA"], "2024-05-03T09:00:00.000");  // newest first
  const json out = all["rows"][11];
  EXPECT_EQ(out["QUANTIDADE"], -3.0);
  EXPECT_EQ(out["CUSTO_UNITARIO"], 2.5);
  EXPECT_EQ(out["VALOR_TOTAL"], 7.5);
  // The unit cost is known and the total isn't, so it becomes 10 * 0.4 = 4.
  EXPECT_EQ(all["rows"][10]["VALOR_TOTAL"], 4.0);
  EXPECT_EQ(all["rows"][10]["NOME_FORNECEDOR"], "Movimentos Um");
  const json& sum = all["summary"];
  EXPECT_EQ(sum["totalRegistros"], 12);
  // Outgoing units are summed as a positive number, so the net is 10.4 - 3 = 7.4.
  EXPECT_EQ(sum["totalSaidasUn"], 3);
  EXPECT_EQ(sum["totalEntradasUn"], 10.4);
  EXPECT_EQ(sum["saldoLiquidoUn"], 7.4);
  const json q = rows(
      "SELECT SUM(CASE WHEN m.QUANTIDADE < 0 THEN ROUND(COALESCE(m.VALOR_TOTAL, ROUND(COALESCE(m.CUSTO_UNITARIO, "
      "p.PRECO_CUSTO), 2) * -m.QUANTIDADE), 2) ELSE 0 END) AS S, SUM(CASE WHEN m.QUANTIDADE >= 0 THEN "
      "ROUND(COALESCE(m.VALOR_TOTAL, ROUND(COALESCE(m.CUSTO_UNITARIO, p.PRECO_CUSTO), 2) * m.QUANTIDADE), 2) ELSE 0 "
      "END) AS E FROM MOVIMENTACOES_ESTOQUE m JOIN ESTOQUE p ON p.ID = m.ID_PRODUTO WHERE p.ID_FORNECEDOR = ?",
      {s})[0];
  EXPECT_NEAR(num(sum["valorSaidasCusto"]), num(q["S"]), 1e-9);
  EXPECT_NEAR(num(sum["valorEntradasCusto"]), num(q["E"]), 1e-9);

  // Page sizes and pages; the summary always covers every match.
  const json small = ok("get-movimentacoes-estoque", with(base, {{"pageSize", 5}, {"page", 2}}));
  // A size of 5 is raised to the minimum of 10, which leaves two rows for page 2.
  EXPECT_EQ(small["pagination"], (json{{"page", 2}, {"pageSize", 10}, {"total", 12}, {"totalPages", 2}}));
  EXPECT_EQ(small["rows"].size(), 2u);
  EXPECT_EQ(small["rows"][1]["ID"], all["rows"][11]["ID"]);
  EXPECT_EQ(small["summary"], sum);
  // The pages, one after the other, are the rows of the whole list in its order.
  const json first = ok("get-movimentacoes-estoque", with(base, {{"pageSize", 10}}));
  std::vector<json> paged_ids, all_ids;
  for (const json* part : {&first, &small})
    for (const auto& row : (*part)["rows"]) paged_ids.push_back(row["ID"]);
  for (const auto& row : all["rows"]) all_ids.push_back(row["ID"]);
  EXPECT_EQ(paged_ids, all_ids);
  EXPECT_EQ(first["rows"][0], all["rows"][0]);
  // A page past the end is brought back to the last one, not returned empty.
  EXPECT_EQ(ok("get-movimentacoes-estoque", with(base, {{"pageSize", 5}, {"page", 9}}))["pagination"]["page"],
            2);
  EXPECT_EQ(ok("get-movimentacoes-estoque", with(base, {{"pageSize", 5000}}))["pagination"]["pageSize"], 1000);
  // Only a real boolean asks for everything; the text "true" is ignored and the default size of
  // 100 applies.
  const json text_all = ok("get-movimentacoes-estoque", with(base, {{"all", "true"}}));
  EXPECT_EQ(text_all["pagination"]["pageSize"], 100);
  // The boolean overrides the page size sent with it.
  EXPECT_EQ(ok("get-movimentacoes-estoque", with(base, {{"all", true}, {"pageSize", 10}}))["rows"].size(),
            12u);

  const auto count = [&](json extra) {
    return ok("get-movimentacoes-estoque", with(base, extra))["pagination"]["total"].get<int>();
  };
  EXPECT_EQ(count({{"tipoMovimento", "todos"}}), 12);
  // The type is compared without regard to case, and positive adjustments don't count as this
  // type.
  EXPECT_EQ(count({{"tipoMovimento", "entrada"}}), 1);
  EXPECT_EQ(count({{"direcao", "saida"}}), 1);
  // The direction goes by the sign of the quantity, so the ten adjustments and the one entry make
  // 11. Singular and plural are both accepted.
  EXPECT_EQ(count({{"direcao", "ENTRADAS"}}), 11);
  EXPECT_EQ(count({{"direcao", "ambas"}}), 12);
  // A product id of zero or less means no product filter.
  EXPECT_EQ(count({{"idProduto", 0}}), 12);
  EXPECT_EQ(count({{"idProduto", "-4"}}), 12);
  EXPECT_EQ(count({{"idProduto", p}}), 12);
  // The end date covers its whole day; the movement is at 08:00.
  EXPECT_EQ(count({{"dataInicio", "2024-05-02"}, {"dataFim", "2024-05-02"}}), 1);
  EXPECT_EQ(count({{"termoBuscaProduto", "parafu"}}), 12);
  EXPECT_EQ(count({{"termoBuscaProduto", std::string(160, 'z')}}), 0);
  // The document: part of the supplier's access key, all of it, or the document's id.
  const std::string key = "35240512345678000190550010000012341000012345";
  const int64_t keyed = movement(p, "2024-05-04 08:00:00", 2, 1.0, 2.0, "ENTRADA");
  insert("UPDATE MOVIMENTACOES_ESTOQUE SET DOC_EXTERNO = ?, ID_DOCUMENTO = 77 WHERE ID = ?", {key, keyed});
  // The value 77 doesn't occur in the key, so that match can only come from the document id, and
  // 99 occurs in neither.
  for (const auto& [doc, want] : std::vector<std::pair<std::string, int>>{{key, 1}, {"0000012341", 1}, {"77", 1}, {"99", 0}})
    EXPECT_EQ(count({{"documento", doc}}), want) << doc;
  // Takes the supplier back to its twelve movements.
  insert("DELETE FROM MOVIMENTACOES_ESTOQUE WHERE ID = ?", {keyed});

  const json empty = ok("get-movimentacoes-estoque", with(base, {{"dataInicio", "2030-01-01"}}));
  // An empty result still reports page 1 of 1, not zero pages.
  EXPECT_EQ(empty["pagination"], (json{{"page", 1}, {"pageSize", 100}, {"total", 0}, {"totalPages", 1}}));
  EXPECT_EQ(empty["rows"], json::array());
  EXPECT_EQ(fails("get-movimentacoes-estoque", {{"dataInicio", "2024-05-02"}, {"dataFim", "2024-05-01"}}),
            "Período inválido.");
  // A payload that is no object lists everything on the first page of 100.
  EXPECT_EQ(ok("get-movimentacoes-estoque", json::array())["pagination"]["page"], 1);
}

TEST_F(StockReports, ReplenishmentPrioritiesCostsAndBounds) {
  const int64_t s = supplier("Reposição Um");
  // No sales and stock at the minimum: the ideal is the minimum itself, so the product is critical
  // with nothing suggested.
  product(s, "Repo A", 10, 10, 1, 2);
  const int64_t b = product(s, "Repo B", 12, 2, 1.5, 3);
  const int64_t c = product(s, "Repo C", 50, 5, 1, 2);
  const int64_t d = product(s, "Repo D", 20, 5, 3, 5);
  const int64_t e = product(s, "Repo E", 20, 5, -1, 5);
  const int64_t f = product(s, "Repo AA", 20, 5, -2, 5);
  // These sales follow the database's real clock, because the day fixed in SetUp doesn't reach
  // this report's window.
  const std::string yesterday = "DATEADD(-1 DAY TO CURRENT_TIMESTAMP)";
  sale_at(b, yesterday, 90, 3);  // 3 a day over 30 days
  for (int64_t id : {c, d, e, f}) sale_at(id, yesterday, 60, 5);
  sale_at(c, "DATEADD(-40 DAY TO CURRENT_TIMESTAMP)", 500, 5);  // outside the window

  const json base = {{"idFornecedor", s}, {"diasAnalise", 30}, {"diasCobertura", 15}};
  const json r = ok("stock-replenishment-report", base);
  // Critical items come first, the larger suggestion ahead. D, AA and E tie on everything but
  // cost: D leads with 30, and the two negative costs count as zero, so they tie and go by name.
  EXPECT_EQ(names(r), (std::vector<std::string>{"Repo B", "Repo A", "Repo D", "Repo AA", "Repo E", "Repo C"}));
  const json ra = by_name(r, "Repo A");
  EXPECT_EQ(ra["PRIORIDADE"], "CRITICO");
  EXPECT_EQ(ra["ESTOQUE_IDEAL"], 10);
  EXPECT_EQ(ra["QTD_SUGERIDA"], 0);
  EXPECT_TRUE(ra["COBERTURA_DIAS"].is_null());
  const json rb = by_name(r, "Repo B");
  EXPECT_EQ(rb["CONSUMO_DIARIO"], 3.0);
  // A stock of 12 at 3 a day lasts 4 days. The ideal is 3 * 15 = 45, so 33 are suggested, at 1.50
  // each 49.50. The stock is well above its minimum of 2, so short cover alone makes an item
  // critical.
  EXPECT_EQ(rb["COBERTURA_DIAS"], 4.0);
  EXPECT_EQ(rb["ESTOQUE_IDEAL"], 45);
  EXPECT_EQ(rb["QTD_SUGERIDA"], 33);
  EXPECT_EQ(rb["CUSTO_ESTIMADO_COMPRA"], 49.5);
  EXPECT_EQ(rb["PRIORIDADE"], "CRITICO");
  EXPECT_EQ(rb["CONSUMO_PERIODO"], 90);
  const json rc = by_name(r, "Repo C");
  // Sells 2 a day, so 50 units last 25 days and exceed the ideal of 30; the suggestion stops at
  // zero and doesn't go negative. The sale of 500 would change all of this if it fell in the
  // window.
  EXPECT_EQ(rc["COBERTURA_DIAS"], 25.0);
  EXPECT_EQ(rc["QTD_SUGERIDA"], 0);
  EXPECT_EQ(rc["PRIORIDADE"], "OK");
  const json rd = by_name(r, "Repo D");
  EXPECT_EQ(rd["COBERTURA_DIAS"], 10.0);
  EXPECT_EQ(rd["ESTOQUE_IDEAL"], 30);
  EXPECT_EQ(rd["QTD_SUGERIDA"], 10);
  // Ten days of cover is less than the 15 asked for, but not short enough to be critical.
  EXPECT_EQ(rd["PRIORIDADE"], "ATENCAO");
  EXPECT_EQ(rd["CUSTO_ESTIMADO_COMPRA"], 30.0);
  // A negative cost is taken as zero, so it can't lower the estimated total.
  EXPECT_EQ(by_name(r, "Repo E")["CUSTO_ESTIMADO_COMPRA"], 0);
  // B, D, E and AA have something to buy: 33 + 3 * 10 = 63 units, costing 49.50 + 30. A is
  // critical but not among them.
  EXPECT_EQ(r["summary"], (json{{"totalProdutos", 6},
                                {"itensParaComprar", 4},
                                {"itensCriticos", 2},
                                {"totalUnidadesComprar", 63},
                                {"custoEstimadoTotal", 79.5},
                                {"diasAnalise", 30},
                                {"diasCobertura", 15}}));

  // The flag keeps the ATENCAO items as well and drops only those that are OK, hence five.
  const json critical = ok("stock-replenishment-report", with(base, {{"somenteCriticos", true}}));
  EXPECT_EQ(critical["summary"]["totalProdutos"], 5);
  for (const auto& row : critical["rows"]) EXPECT_NE(row["DESCRICAO"], "Repo C");
  // As text the flag is ignored, so all six remain.
  EXPECT_EQ(ok("stock-replenishment-report", with(base, {{"somenteCriticos", "true"}}))["summary"]["totalProdutos"],
            6);

  const auto bounds = [&](json days) {
    const json sm = ok("stock-replenishment-report", with(json{{"idFornecedor", s}}, days))["summary"];
    return std::pair{sm["diasAnalise"].get<int>(), sm["diasCobertura"].get<int>()};
  };
  // Too small an analysis window rises to 7, while zero cover falls back to the default of 15.
  EXPECT_EQ(bounds({{"diasAnalise", 3}, {"diasCobertura", 0}}), (std::pair{7, 15}));
  // Zero means the default of 30 here too, and cover is capped at 180.
  EXPECT_EQ(bounds({{"diasAnalise", 0}, {"diasCobertura", 500}}), (std::pair{30, 180}));
  // The window is capped at 365, and a number sent as text is accepted.
  EXPECT_EQ(bounds({{"diasAnalise", 400}, {"diasCobertura", "20"}}), (std::pair{365, 20}));
  // Text that is no number and a negative value both give the defaults.
  EXPECT_EQ(bounds({{"diasAnalise", "x"}, {"diasCobertura", -3}}), (std::pair{30, 15}));
  // A 7-day window sees yesterday's sale only: 60 / 7 a day.
  EXPECT_EQ(by_name(ok("stock-replenishment-report", {{"idFornecedor", s}, {"diasAnalise", 3}}), "Repo C")["CONSUMO_DIARIO"],
            std::round(1000.0 * 60 / 7) / 1000);
}

}  // namespace
}  // namespace qv::reports

// Pre-sale documents (DAV) and estimates through the screens' channels on a
// real database: numbering (also under concurrent terminals), rounding,
// the readers' refusals, the printed page and the loading back.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/schema_registry.hpp"
#include "sales/dav.hpp"
#include "sales/estimates.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

// Sends payloads through the router's channels and checks both the reply and the rows left in the
// tables, which are read by plain SQL outside the pool. One database, made in the first test's
// SetUp, serves the whole run, so documents pile up from test to test and the order of the tests
// matters. The first DAV test needs an unused sequence, and the list test counts on documents left
// by earlier ones. Tests that need fixed numbers or an empty table set them by SQL first.
const json kUser = {{"id", 3}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Owns the database and its pool for the whole run. Environment::SetUp is not overridden: the
// database is made on demand by the fixture, and googletest calls TearDown once after the last
// test.
class SharedDatabase : public ::testing::Environment {
 public:
  // Does its work once: later calls return at the first line because tdb is set. A failed ASSERT
  // here leaves only this function, so the caller must check the pool itself. Products 1 and 2 and
  // customer 7 are the fixed ids the tests refer to; product 2 gets no barcode, which the estimate
  // test relies on.
  void make() {
    if (tdb) return;
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 6));
    tdb->exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, "
        "CODIGO_BARRAS) VALUES (1, 'Caderno', 'Produto', 12.5, 6, 10, 'UN', '7890001')");
    tdb->exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
        "VALUES (2, 'Lápis', 'Produto', 1.99, 0.5, 50, 'UN')");
    tdb->exec("INSERT INTO CLIENTES (ID, NOME) VALUES (7, 'Ana')");
  }
  // The pool goes first, so that its connections are released before the database they lead to.
  void TearDown() override {
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

// Registered while statics are initialised, before the tests run. googletest takes ownership of
// the object and deletes it, so this pointer must not be freed here.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

class CounterDocumentsDb : public ::testing::Test {
 protected:
  // Repeats the check on the pool because a failed ASSERT inside make() does not stop its caller.
  // When it fails here, googletest skips the test body, so pool() has something to dereference in
  // the tests.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(shared->tdb->admin(), sql, std::move(params));
  }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
  // A cart line for product 1. Keys in `extra` replace those set here, since update() overwrites.
  static json line(double q, double price = 10, json extra = json::object()) {
    json l = {{"id", 1}, {"nome", "Caderno"}, {"preco", price}, {"quantidade", q}};
    l.update(extra);
    return l;
  }
  // Takes the payload by value, so adding the user leaves the caller's copy alone. Tests that call
  // "dav-create" through fails() or the router do not get this user unless they add it.
  json create(json payload) {
    payload["user"] = kUser;
    return ok("dav-create", payload);
  }
  // The stored header, or a null json when no row has that id.
  json header(int64_t id) {
    auto r = rows("SELECT * FROM DAV_DOCUMENTOS WHERE ID = ?", {id});
    return r.empty() ? json() : r.front();
  }
  // Ordered by ID because the tests match items by position with the lines they sent.
  std::vector<json> items(int64_t id) { return rows("SELECT * FROM DAV_ITENS WHERE ID_DAV = ? ORDER BY ID", {id}); }
};

// Runs first (gtest keeps file order): the sequence's first number.
TEST_F(CounterDocumentsDb, FirstDavOfANewDatabaseIsNumberOne) {
  json r = create({{"itens", {line(1)}}});
  EXPECT_EQ(r["numeroDav"], 1);
  EXPECT_EQ(r["numeroFormatado"], "0000000001");
  EXPECT_EQ(r["tipo"], "DAV");
  // The 3 is the id of the user that create() put into the payload.
  EXPECT_EQ(header(r["id"]).value("ID_USUARIO", 0), 3);
}

TEST_F(CounterDocumentsDb, DavItemsAreReadRoundedAndFiltered) {
  // "items" when "itens" is absent.
  json r = create({{"items", {line(2)}}});
  EXPECT_EQ(items(r["id"]).size(), 1u);
  // "itens" present but not an array wins over a good "items".
  json bad = {{"itens", {{"a", 1}}}, {"items", {line(2)}}, {"user", kUser}};
  EXPECT_EQ(fails("dav-create", bad), kDavNoItems);
  EXPECT_EQ(fails("dav-create", {{"itens", json::array()}}), kDavNoItems);
  // A list with lines but no usable quantity has its own refusal, distinct from that of a missing
  // or empty list.
  EXPECT_EQ(fails("dav-create", {{"itens", {line(0), line(0)}}}), kDavNoValidQuantity);

  // Lines with a zero or negative quantity are dropped silently as long as one good line remains.
  r = create({{"itens", {line(0), line(-1), line(2, 3)}}});
  auto kept = items(r["id"]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_DOUBLE_EQ(kept[0]["QUANTIDADE"].get<double>(), 2.0);

  // Quantities round to three decimals and prices to two before they are multiplied: 1.23456
  // becomes 1.235, 9.999 becomes 10.00, and the line gives 12.35, where the raw values would give
  // 12.34. The subtotal adds the rounded lines: 12.35 + 0.13 + 1.00 = 13.48.
  r = create({{"itens", {line(1.23456, 9.999), line(1, 0.125), line(0.5, 1.99)}}});
  kept = items(r["id"]);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_DOUBLE_EQ(kept[0]["QUANTIDADE"].get<double>(), 1.235);
  EXPECT_DOUBLE_EQ(kept[0]["PRECO_UNITARIO"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(kept[0]["TOTAL_ITEM"].get<double>(), 12.35);
  EXPECT_DOUBLE_EQ(kept[1]["PRECO_UNITARIO"].get<double>(), 0.13);
  EXPECT_DOUBLE_EQ(kept[2]["TOTAL_ITEM"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(header(r["id"])["SUBTOTAL"].get<double>(), 13.48);
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), 13.48);

  // A discount above the subtotal gives 0, stored as given.
  r = create({{"itens", {line(3)}}, {"desconto", 50}});
  json h = header(r["id"]);
  EXPECT_DOUBLE_EQ(h["VALOR_TOTAL"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(h["DESCONTO"].get<double>(), 50.0);
  // A negative discount is stored as 0 and does not raise the total, which stays at 3 x 10.
  r = create({{"itens", {line(3)}}, {"desconto", -5}});
  EXPECT_DOUBLE_EQ(header(r["id"])["DESCONTO"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), 30.0);

  // A line that is not an object has no quantity; free items keep NULL.
  r = create({{"itens", {"x", {{"nome", "Frete"}, {"quantidade", 1}, {"preco", 5}, {"tipo", " Serviço "}}}}});
  kept = items(r["id"]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0]["ID_PRODUTO"].is_null());
  // The item's kind keeps its spaces, unlike the document's "tipo", which is trimmed and put in
  // upper case.
  EXPECT_EQ(kept[0]["TIPO_ITEM"], " Serviço ");
}

// Loaded back with F9 a DAV sells at the checkout's price: the unit price in
// whole cents times the quantity. In doubles 0,5 x 2,01 x 100 is a hair under
// 100,5, which lost the cent the cart had shown.
TEST_F(CounterDocumentsDb, DavLineTotalsAreWhatTheCheckoutCharges) {
  struct Case {
    double quantity, price, total;
  };
  // In cents the products are 100.5, 102.5, 99.5 and 617.5. Each ends in an exact half, which must
  // round up, so a result a hair too low shows as a missing cent.
  const Case cases[] = {{0.5, 2.01, 1.01}, {0.25, 4.10, 1.03}, {0.5, 1.99, 1.00}, {0.5, 12.35, 6.18}};
  json all = json::array();
  for (const Case& c : cases) {
    json r = create({{"itens", {line(c.quantity, c.price)}}});
    const auto kept = items(r["id"]);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(kept[0]["TOTAL_ITEM"].get<double>(), c.total) << c.quantity << " x " << c.price;
    EXPECT_DOUBLE_EQ(header(r["id"])["SUBTOTAL"].get<double>(), c.total) << c.quantity << " x " << c.price;
    EXPECT_DOUBLE_EQ(r["valorTotal"].get<double>(), c.total) << c.quantity << " x " << c.price;
    all.push_back(line(c.quantity, c.price));
  }
  // The document's total is the sum of those lines.
  json r = create({{"itens", all}});
  // 1.01 + 1.03 + 1.00 + 6.18 = 9.22. Adding the unrounded products would give 9.20, so lines must
  // be rounded before they are summed.
  EXPECT_DOUBLE_EQ(header(r["id"])["SUBTOTAL"].get<double>(), 9.22);
  EXPECT_DOUBLE_EQ(header(r["id"])["VALOR_TOTAL"].get<double>(), 9.22);
}

TEST_F(CounterDocumentsDb, DavHeaderFieldsFromTheCustomerAndTheKind) {
  struct Case {
    json payload;
    json id;
    std::string name;
    std::string kind;
  };
  // In order: the name is trimmed; no customer gives a NULL id and the default name; a "clienteId"
  // that is present wins over the customer's own id, and its 0 is stored as NULL, while the name
  // still comes from "cliente"; an id of 7.0 and a numeric name are not accepted, and the kind is
  // trimmed and upper-cased; an unknown kind falls back to DAV, upper-case keys are read too, and
  // an empty name stays empty instead of taking the default.
  const std::vector<Case> cases = {
      {{{"cliente", {{"id", 7}, {"nome", " Ana "}}}}, 7, "Ana", "DAV"},
      {json::object(), nullptr, "Consumidor", "DAV"},
      {{{"clienteId", 0}, {"cliente", {{"id", 7}, {"nome", "Ana"}}}}, nullptr, "Ana", "DAV"},
      {{{"cliente", {{"id", 7.0}, {"nome", 12}}}, {"tipo", " dav_os "}}, nullptr, "Consumidor", "DAV_OS"},
      {{{"tipo", "OS"}, {"cliente", {{"ID", 7}, {"NOME", ""}}}}, 7, "", "DAV"},
  };
  for (const auto& c : cases) {
    json p = c.payload;
    p["itens"] = {line(1)};
    json r = create(p);
    json h = header(r["id"]);
    EXPECT_EQ(h["ID_CLIENTE"], c.id) << p.dump();
    EXPECT_EQ(h["CLIENTE_NOME"], c.name) << p.dump();
    EXPECT_EQ(h["TIPO"], c.kind) << p.dump();
    EXPECT_EQ(r["tipo"], c.kind);
  }
}

TEST_F(CounterDocumentsDb, FourTerminalsCreatingAtOnceGetFourNumbers) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed. A slot left at 0 marks a call that
  // was refused.
  std::vector<int64_t> numbers(4, 0);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto o = app::dispatch_channel(pool(), "dav-create", {{"itens", {line(1)}}});
      if (o.is_value()) numbers[i] = o.value.value("numeroDav", int64_t{0});
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> distinct(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), 4u);
  // Needed beside the size check: one failed call would leave 0 and three numbers, which are still
  // four distinct values.
  EXPECT_FALSE(distinct.contains(0));
}

TEST_F(CounterDocumentsDb, DavListGetCancelAndConvert) {
  // Three fresh open documents, so that the three newest, picked below, are free to be converted,
  // cancelled and left open.
  for (int i = 0; i < 3; ++i) create({{"itens", {line(1)}}});
  struct Limit {
    json limit;
    size_t at_most;
  };
  const size_t total = rows("SELECT ID FROM DAV_DOCUMENTOS").size();
  // Three come from the loop above, so this also requires at least one document from an earlier
  // test in the same run.
  ASSERT_GT(total, 3u);
  // Numbers are held between 1 and 300: 0 and -4 give 1, and 1000 gives 300. Text and fractions
  // are not read as a limit and give the default of 100.
  for (const auto& l : std::vector<Limit>{{0, 1}, {-4, 1}, {1000, 300}, {"20", 100}, {2.5, 100}}) {
    json r = ok("dav-list", {{"limit", l.limit}});
    EXPECT_EQ(r.size(), std::min(l.at_most, total)) << l.limit.dump();
  }
  json all = ok("dav-list", json::object());
  // Newest first; the picks below depend on this order to get the documents made by this test.
  EXPECT_GT(all[0]["ID"].get<int64_t>(), all[1]["ID"].get<int64_t>());

  const int64_t converted = all[0]["ID"], cancelled = all[1]["ID"], open = all[2]["ID"];
  EXPECT_EQ(ok("dav-convert", {{"id", converted}, {"saleId", 55}}), (json{{"success", true}, {"id", converted}}));
  // Converting again succeeds with the same reply, and the missing "saleId" must not erase the 55
  // stored by the first call.
  EXPECT_EQ(ok("dav-convert", {{"id", converted}}), (json{{"success", true}, {"id", converted}}));
  EXPECT_EQ(header(converted)["ID_VENDA_ORIGEM"], 55);
  EXPECT_EQ(header(converted)["STATUS"], "CONVERTIDO");
  // Cancelling a converted document reports success but changes nothing.
  ok("dav-cancel", {{"id", converted}});
  EXPECT_EQ(header(converted)["STATUS"], "CONVERTIDO");
  ok("dav-cancel", {{"id", cancelled}});
  EXPECT_EQ(header(cancelled)["STATUS"], "CANCELADO");
  // An id that fits but matches no document is accepted without an error, unlike the malformed ids
  // below.
  ok("dav-cancel", {{"id", 2147483000}});
  // 4294967297 is 2^32 + 1, which would turn into document 1 if it were cut to 32 bits. Text and
  // 3.0 are refused as well: the id must be a JSON integer.
  for (const json& bad : {json(4294967297LL), json("3"), json(0), json(3.0)}) {
    EXPECT_EQ(fails("dav-cancel", {{"id", bad}}), kDavBadId) << bad.dump();
    EXPECT_EQ(fails("dav-convert", {{"id", bad}}), kDavBadId) << bad.dump();
  }

  for (const json& r : ok("dav-list", {{"status", " aberto "}})) EXPECT_EQ(r["STATUS"], "ABERTO");
  // The limit is raised to 300 so that the default of 100 cannot cut the list short of the count
  // it is compared with.
  EXPECT_EQ(ok("dav-list", {{"status", " aberto "}, {"limit", 300}}).size(),
            rows("SELECT ID FROM DAV_DOCUMENTOS WHERE STATUS = 'ABERTO'").size());

  // By number, by id over number, and the refusals.
  exec("UPDATE DAV_DOCUMENTOS SET NUMERO_DAV = 1500 WHERE ID = " + std::to_string(open));
  json byNumber = ok("dav-get", {{"numeroDav", 1500}});
  EXPECT_EQ(byNumber["dav"]["ID"], open);
  EXPECT_EQ(byNumber["itens"][0]["DESCRICAO"], "Caderno");
  EXPECT_EQ(byNumber["itens"][0]["CODIGO_BARRAS"], "7890001");
  // Still the 10 units the product started with, after the many DAVs created for it: a DAV does
  // not take stock.
  EXPECT_DOUBLE_EQ(byNumber["itens"][0]["ESTOQUE_ATUAL"].get<double>(), 10.0);
  // The document numbered 1500 is the open one, so getting the cancelled one shows that the id
  // decides.
  EXPECT_EQ(ok("dav-get", {{"id", cancelled}, {"numeroDav", 1500}})["dav"]["ID"], cancelled);
  EXPECT_EQ(ok("dav-get", json(open))["dav"]["ID"], open);
  // With a bad id and no number, "dav-get" reports that nothing was selected, not the bad id error
  // of cancel and convert, since a number would have served as well.
  EXPECT_EQ(fails("dav-get", {{"id", "3"}}), kDavNoSelector);
  EXPECT_EQ(fails("dav-get", {{"id", 4294967297LL}}), kDavNoSelector);
  EXPECT_EQ(fails("dav-get", {{"numeroDav", 999999}}), kDavNotFound);
  EXPECT_EQ(fails("dav-print", {{"id", 2147483000}}), kDavNotFound);
}

TEST_F(CounterDocumentsDb, DavPage) {
  // The amounts are 2 x 1234.50 = 2469.00 plus the free item's 1.00, hence the 2470.00 at the
  // foot. The names and the note carry markup characters to see them escaped.
  json r = create({{"itens", {line(2, 1234.5), {{"nome", "A&B <x>"}, {"quantidade", 1}, {"preco", 1}}}},
                   {"cliente", {{"id", 7}, {"nome", "A&B <Ltda>"}}},
                   {"clienteDoc", "123.456"},
                   {"tipo", "DAV_OS"},
                   {"observacao", "entregar <amanhã>"}});
  const int64_t id = r["id"];
  // A fixed number makes the padded ten-digit form in the title predictable.
  exec("UPDATE DAV_DOCUMENTOS SET NUMERO_DAV = 42 WHERE ID = " + std::to_string(id));
  // Without this setting the page falls back to the built-in shop name.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'NOME_EMPRESA'");
  json page = ok("dav-print", {{"id", id}});
  EXPECT_EQ(page["mode"], "A4_HTML");
  EXPECT_EQ(page["dav"]["ID"], id);
  const std::string html = page["html"];
  EXPECT_TRUE(html.starts_with("<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'><title>DAV-OS — "
                               "DOCUMENTO AUXILIAR DE VENDA (ORDEM DE SERVIÇO) #0000000042</title>"));
  EXPECT_NE(html.find("<h2 style='margin:0'>Quinta Velor</h2>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Nº DAV: 0000000042</strong> &nbsp;|&nbsp; Emissão: "), std::string::npos);
  // The issue's day and time as people read them, never the stored form.
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(Emissão: \d\d/\d\d/\d{4} \d\d:\d\d</div>)"))) << html;
  // Only & and < are replaced; > stays as it is, which the expected text must follow.
  EXPECT_NE(html.find("Destinatário/Cliente:</strong> A&amp;B &lt;Ltda> — CPF/CNPJ: 123.456</div>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>1</td><td>Caderno</td><td style='text-align:right'>2,000</td><td "
                      "style='text-align:right'>R$ 1.234,50</td><td style='text-align:right'>R$ 2.469,00</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<td>A&amp;B &lt;x></td>"), std::string::npos);
  // With a discount of 0 the page leaves the discount out altogether.
  EXPECT_EQ(html.find("Desconto:"), std::string::npos);
  EXPECT_NE(html.find("<div class='tot'>TOTAL DO DAV: R$ 2.470,00</div><p><strong>Observações:</strong> entregar "
                      "&lt;amanhã></p><div class='warn'>É VEDADA"),
            std::string::npos);
  EXPECT_TRUE(html.ends_with("</body></html>"));

  // Changes the discount but not VALOR_TOTAL, and the check on the total's line below stops before
  // the amount. A blank name must print the unidentified customer, and a NULL document number must
  // leave out its label.
  exec("UPDATE DAV_DOCUMENTOS SET DESCONTO = 5, CLIENTE_NOME = '   ', CLIENTE_DOC = NULL WHERE ID = " +
       std::to_string(id));
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('NOME_EMPRESA', 'Loja & Cia')");
  // Updates the row if the key exists and inserts it otherwise. The shop name can use a plain
  // INSERT because its row was deleted above.
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('CNPJ_EMPRESA', '12.345.678/0001-95') MATCHING (CHAVE)");
  const std::string second = ok("dav-print", json(id))["html"];
  EXPECT_NE(second.find("<h2 style='margin:0'>Loja &amp; Cia</h2><div>CNPJ: 12.345.678/0001-95</div>"), std::string::npos);
  EXPECT_NE(second.find("Desconto: R$ 5,00 &nbsp;|&nbsp; TOTAL DO DAV: R$ "), std::string::npos);
  EXPECT_NE(second.find("Cliente:</strong> Consumidor Não Identificado </div>"), std::string::npos);
  EXPECT_NE(second.find("<h2 style='margin:0'>Loja &amp; Cia</h2>"), std::string::npos);
  EXPECT_NE(second.find("<title>DAV-OS"), std::string::npos);
  // The database is shared, so the settings are removed before other tests run.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE IN ('NOME_EMPRESA', 'CNPJ_EMPRESA')");

  // Missing values print their defaults.
  const std::string bare = render_dav_html(json::object(), json::array({json::object()}), "Q");
  EXPECT_NE(bare.find("<title>DAV — DOCUMENTO AUXILIAR DE VENDA #0000000000</title>"), std::string::npos);
  EXPECT_NE(bare.find("<td>1</td><td>Item</td><td style='text-align:right'>0,000</td>"), std::string::npos);
}

// ---- estimates --------------------------------------------------------------

TEST_F(CounterDocumentsDb, EstimateNumbersAreTheHighestPlusOne) {
  // An empty table makes the next estimate number 1. Items are deleted before the estimates they
  // point to.
  exec("DELETE FROM ORCAMENTO_ITENS");
  exec("DELETE FROM ORCAMENTOS");
  const json cart = {{"itens", {{{"id", 1}, {"quantidade", 2}, {"preco", 12.5}}}}, {"cliente", nullptr}, {"total", 25}};
  EXPECT_EQ(ok("salvar-orcamento", cart), (json{{"success", true}, {"orcamentoId", 1}}));
  exec("INSERT INTO ORCAMENTOS (ID, VALOR_TOTAL) VALUES (2, 1)");
  exec("INSERT INTO ORCAMENTOS (ID, VALOR_TOTAL) VALUES (7, 1)");
  // The highest number is 7, so the next is 8; the gap from 3 to 6 is not filled.
  EXPECT_EQ(ok("salvar-orcamento", cart)["orcamentoId"], 8);

  // Two saves at once: the one that meets the other's number runs again.
  std::vector<std::thread> threads;
  // Holds the reply object, or the error as text when the save failed, so is_object() tells them
  // apart and the failure message shows the error.
  std::vector<json> replies(2);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto o = app::dispatch_channel(pool(), "salvar-orcamento", cart);
      replies[i] = o.is_value() ? o.value : json(o.error);
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> ids;
  for (const json& r : replies) {
    EXPECT_TRUE(r.is_object()) << r.dump();
    if (r.is_object()) ids.insert(r.value("orcamentoId", int64_t{0}));
  }
  // Both saves succeed and the rerun skips no number.
  EXPECT_EQ(ids, (std::set<int64_t>{9, 10}));
  // One line each for estimates 1, 8, 9 and 10. The rows inserted by SQL have none, and a fifth
  // would mean that the save that ran again kept lines from its first try.
  EXPECT_EQ(rows("SELECT ID FROM ORCAMENTO_ITENS").size(), 4u);

  // The 30 highest, newest first.
  for (int i = 11; i <= 45; ++i) exec("INSERT INTO ORCAMENTOS (ID, VALOR_TOTAL) VALUES (" + std::to_string(i) + ", 1)");
  json pending = ok("buscar-orcamentos-pendentes", json::object());
  ASSERT_EQ(pending.size(), 30u);
  EXPECT_EQ(pending[0]["ID"], 45);
  // Thirty rows down from 45 end at 45 - 29 = 16.
  EXPECT_EQ(pending[29]["ID"], 16);
  EXPECT_TRUE(pending[0]["NOME_CLIENTE"].is_null());
}

TEST_F(CounterDocumentsDb, EstimateSaveRefusesBadLinesAndWritesNothing) {
  const size_t before = rows("SELECT ID FROM ORCAMENTOS").size();
  // Goes to the router directly, since the table below needs the outcome itself to compare its
  // error.
  auto save = [&](json items, json total = 10) {
    return app::dispatch_channel(pool(), "salvar-orcamento", {{"itens", std::move(items)}, {"total", total}});
  };
  struct Case {
    json items;
    json total;
    std::string_view error;
  };
  // In the fifth case the first line is good and the second has quantity 0: one bad line refuses
  // the whole estimate, where a DAV would drop it. A line that is not an object is refused for its
  // product.
  const std::vector<Case> cases = {
      {"x", 10, kEstimateBadItems},
      {json::array(), 10, kEstimateEmpty},
      {{{{"id", 1}, {"quantidade", 1}, {"preco", 1}}}, -1, kEstimateBadTotal},
      {{{{"id", 1}, {"quantidade", 1.5}, {"preco", 1}}}, 10, kEstimateBadQuantity},
      {{{{"id", 1}, {"quantidade", 1}, {"preco", 1}}, {{"id", 1}, {"quantidade", 0}, {"preco", 1}}}, 10,
       kEstimateBadQuantity},
      {{{{"id", 1}, {"quantidade", 1}, {"preco", -0.01}}}, 10, kEstimateBadPrice},
      {{{{"id", "abc"}, {"quantidade", 1}, {"preco", 1}}}, 10, kEstimateBadProduct},
      {{"linha"}, 10, kEstimateBadProduct},
  };
  for (const auto& c : cases) {
    auto o = save(c.items, c.total);
    EXPECT_TRUE(o.is_error()) << c.items.dump();
    EXPECT_EQ(o.error, c.error) << c.items.dump();
  }
  EXPECT_EQ(fails("salvar-orcamento", json::array()), kEstimateBadItems);
  // The count is unchanged after the refusals, so none of them left a header behind.
  EXPECT_EQ(rows("SELECT ID FROM ORCAMENTOS").size(), before);

  // Whole numbers from text and 2.0, price 0, and a total in Brazilian text read as 0.
  auto o = save({{{"id", "1"}, {"quantidade", "3"}, {"preco", 0}}, {{"id", 2}, {"quantidade", 2.0}, {"preco", "1.5"}}},
                "12,50");
  ASSERT_TRUE(o.is_value()) << o.error;
  const int64_t id = o.value["orcamentoId"];
  auto stored = rows("SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO FROM ORCAMENTO_ITENS WHERE ID_ORCAMENTO = ? ORDER BY ID",
                     {id});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["QUANTIDADE"], 3);
  EXPECT_EQ(stored[1]["QUANTIDADE"], 2);
  EXPECT_DOUBLE_EQ(stored[1]["PRECO_UNITARIO"].get<double>(), 1.5);
  // The total stored is the one sent, not one worked out from the lines, which would be 3 x 0 + 2
  // x 1.5 = 3.
  EXPECT_DOUBLE_EQ(rows("SELECT VALOR_TOTAL FROM ORCAMENTOS WHERE ID = ?", {id})[0]["VALOR_TOTAL"].get<double>(), 0.0);
}

TEST_F(CounterDocumentsDb, EstimateLoadsByItsNumberInEveryForm) {
  exec("DELETE FROM ORCAMENTO_ITENS");
  exec("DELETE FROM ORCAMENTOS");
  exec("INSERT INTO ORCAMENTOS (ID, ID_CLIENTE, VALOR_TOTAL) VALUES (5, 7, 27)");
  exec("INSERT INTO ORCAMENTO_ITENS (ID_ORCAMENTO, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (5, 1, 2, 12.5)");
  exec("INSERT INTO ORCAMENTO_ITENS (ID_ORCAMENTO, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (5, 2, 1, 2)");
  // An "orcamentoId" that cannot be read gives way to "id", and text may have spaces around the
  // number.
  for (const json& p : {json(5), json{{"orcamentoId", "5"}}, json{{"id", 5.0}}, json{{"orcamentoId", "x"}, {"id", 5}},
                        json(" 5 ")}) {
    json r = ok("carregar-orcamento-por-id", p);
    EXPECT_EQ(r["success"], true) << p.dump();
    EXPECT_EQ(r["dados"]["cliente"], (json{{"id", 7}, {"nome", "Ana"}})) << p.dump();
    ASSERT_EQ(r["dados"]["itens"].size(), 2u) << p.dump();
  }
  json items = ok("carregar-orcamento-por-id", json(5))["dados"]["itens"];
  // Matches the items by product id, so the test does not depend on the order in which they are
  // returned.
  json first = items[0]["id"] == 1 ? items[0] : items[1];
  json second = items[0]["id"] == 1 ? items[1] : items[0];
  EXPECT_EQ(first, (json{{"id", 1}, {"codigo", "7890001"}, {"nome", "Caderno"}, {"quantidade", 2}, {"preco", 12.5},
                         {"tipo", "Produto"}}));
  // Product 2 was stored without a barcode, so its code is this placeholder.
  EXPECT_EQ(second["codigo"], "N/A");

  exec("INSERT INTO ORCAMENTOS (ID, VALOR_TOTAL) VALUES (6, 1)");
  // An estimate with no customer still loads with a customer object, holding a null id and a
  // default name.
  EXPECT_EQ(ok("carregar-orcamento-por-id", json(6))["dados"]["cliente"], (json{{"id", nullptr}, {"nome", "Diversos"}}));

  for (const json& bad : {json(0), json(-3), json(5.5), json("abc"), json{{"orcamentoId", 0}}, json(nullptr)})
    EXPECT_EQ(fails("carregar-orcamento-por-id", bad), kEstimateBadId) << bad.dump();
  // A valid number with no estimate gets past the id check, and the refusal arrives worded as a
  // database error.
  EXPECT_EQ(fails("carregar-orcamento-por-id", json(99)),
            "erro Firebird: error: Orçamento não encontrado ou já finalizado.");
}

TEST_F(CounterDocumentsDb, EstimateCustomerFormsStoreNull) {
  // The first three forms mean no customer and must store NULL; the last names customer 7 and must
  // keep the id.
  for (const json& customer : {json(nullptr), json::object(), json{{"id", 0}}, json{{"id", 7}}}) {
    json r = ok("salvar-orcamento",
                {{"itens", {{{"id", 1}, {"quantidade", 1}, {"preco", 1}}}}, {"cliente", customer}, {"total", 1}});
    auto stored = rows("SELECT ID_CLIENTE FROM ORCAMENTOS WHERE ID = ?", {r["orcamentoId"].get<int64_t>()});
    ASSERT_EQ(stored.size(), 1u);
    // The is_object() test comes first because value() throws on a null json.
    EXPECT_EQ(stored[0]["ID_CLIENTE"], customer.is_object() && customer.value("id", 0) == 7 ? json(7) : json())
        << customer.dump();
  }
}

}  // namespace
}  // namespace qv::sales

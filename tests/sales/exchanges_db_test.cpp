// Exchanges through the channels the checkout and the back office call, on a
// real database: the quantity check and its tolerance, stock and credit
// written only where they belong, the refusals that leave nothing behind,
// two exchanges of one sale at once, the list, the sale lookup and the
// voucher page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "sales/exchanges.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

// Drives the exchange channels end to end and compares each reply with the rows it left in the
// database. One lazily opened database serves all the fixture's tests, so sales, stock and
// exchanges pile up from test to test. For that reason most checks compare with a count or balance
// read just before the call, or filter by the exchange's own id. A test stores a sale with sale(),
// builds request lines with item(), sends them through create() or refused(), then reads the
// tables back over the admin connection. The voucher code test at the end needs no database, only
// a fixed time zone.
const json kCashier = {{"id", 4}, {"nome", "Caixa"}, {"privilegio", "Administrador"}};

constexpr int kAna = 1;
constexpr int kCaderno = 10;
constexpr int kQueijo = 11;
// ResolutionsAndStockReturns compares this product's stock with the absolute values -0.5 and 1.0,
// so the other tests use it only in refused requests or with retornarEstoque false. A new test
// that really returns it to stock would break those numbers.
constexpr int kNegativo = 12;
// Its ESTOQUE row is deleted halfway through ResolutionsAndStockReturns and not put back, so no
// other test may count on it.
constexpr int kApagado = 13;

// Holds the database for the whole test program. There is no SetUp override: the first fixture
// that calls make() pays for opening it, so a run filtered down to tests without a database opens
// none.
class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    if (tdb) return;
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 4));
    tdb->exec("INSERT INTO CLIENTES (ID, NOME) VALUES (1, 'Ana')");
    // A name made only of blanks; ListLookupAndVoucher expects the voucher to print "Consumidor"
    // for this customer.
    tdb->exec("INSERT INTO CLIENTES (ID, NOME) VALUES (2, '   ')");
    product(kCaderno, "Caderno", 9.99, 5, 20);
    product(kQueijo, "Queijo", 4.99, 2, 10);
    // The markup characters in the name test the escaping on the voucher page, and the negative
    // stock tests a return that crosses zero.
    product(kNegativo, "Cabo A&B <x>", 3, 1, -0.5);
    product(kApagado, "Lápis", 2, 1, 4);
  }
  void product(int id, const std::string& name, double price, double cost, double stock,
               const std::string& type = "Produto") {
    // The values are bound by position, so this order must follow the column list below. Binding
    // also lets names with quotes or markup through unchanged.
    db::Param p[] = {int64_t{id}, name, type, price, cost, stock};
    auto r = tdb->admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
        "VALUES (?, ?, ?, ?, ?, ?, 'UN')",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    // The pool's connections point at the database, so they go before the database itself is
    // dropped.
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
  // Incremented before use, so the first stored sale is 101. It is never reset, which keeps sale
  // ids unique across tests that share the database.
  int next_sale = 100;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object, so this pointer must not be deleted here.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

struct Line {
  int product;
  double quantity;
  double price;
};

class Exchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A failed ASSERT inside make() returns only from make(). Checking the pool again here makes
    // the failure fatal for SetUp, so GoogleTest skips the test body instead of running it on a
    // null pool.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }

  // A stored sale of the given lines; its number.
  int sale(std::optional<int> customer, const std::vector<Line>& lines, const std::string& status = "CONCLUIDA") {
    // VALOR_TOTAL is stored as 0 on purpose of the checks: the refunds they expect can then come
    // only from the prices of the sale's lines.
    const int id = ++shared->next_sale;
    exec(fmt::format("INSERT INTO VENDAS (ID, ID_CLIENTE, VALOR_TOTAL, STATUS) VALUES ({}, {}, 0, '{}')", id,
                     customer ? std::to_string(*customer) : "NULL", status));
    for (const auto& l : lines)
      exec(fmt::format("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES "
                       "({}, {}, {}, {})",
                       id, l.product, l.quantity, l.price));
    return id;
  }
  // The quantity is raw JSON so that a test can send text such as "1,5" as well as numbers. With
  // back left out the key is absent from the request, and the tests expect the goods to return to
  // stock in that case.
  static json item(int product, json quantity, std::optional<bool> back = std::nullopt) {
    json i = {{"productId", product}, {"quantidade", std::move(quantity)}};
    if (back) i["retornarEstoque"] = *back;
    return i;
  }
  // Takes the payload by value because it adds the cashier to it; the caller's JSON stays as it
  // was. The checks on ID_USUARIO expect this cashier's id, 4.
  json create(json payload) {
    payload["user"] = kCashier;
    return test::channel_ok(pool(), "exchanges-create", payload);
  }
  std::string refused(json payload) {
    payload["user"] = kCashier;
    return test::channel_fails(pool(), "exchanges-create", payload);
  }
  std::vector<json> rows(const std::string& sql) { return test::query_json(shared->tdb->admin(), sql); }
  // A missing product gives -999, a balance no test expects, so a comparison fails with a readable
  // number instead of indexing an empty result.
  double stock(int product) {
    auto r = rows(fmt::format("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = {}", product));
    return r.empty() ? -999 : r[0]["ESTOQUE_ATUAL"].get<double>();
  }
  int64_t count(const std::string& table, const std::string& where = "1=1") {
    return rows(fmt::format("SELECT COUNT(*) AS N FROM {} WHERE {}", table, where))[0]["N"].get<int64_t>();
  }
  // Every table an exchange writes, for the checks that nothing was written.
  std::vector<int64_t> written() {
    // The result holds row counts, not contents. Two calls compare equal when no table gained or
    // lost rows on balance, so take the first one right before the calls being checked.
    return {count("TROCAS_PDV"), count("TROCA_PDV_ITENS"), count("MOVIMENTACOES_ESTOQUE"),
            count("CLIENTE_CREDITOS_MOV"), count("CAIXA_MOVIMENTACOES")};
  }
};

std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // Local time, not UTC, because the voucher code carries the local date. The format gives eight
  // digits plus the terminator, well within the buffer.
  localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &t);
  return buf;
}

TEST_F(Exchanges, CreditVoucherReturnsStockAndCreditsTheSalesCustomer) {
  const int s = sale(kAna, {{kCaderno, 3, 9.99}});
  const double before = stock(kCaderno);
  // The resolution comes in lower case with blanks and the reason with blanks around it; the
  // checks below expect both trimmed and the resolution in capitals. No clienteId is sent, so Ana
  // must come from the sale.
  const json r = create({{"saleId", s}, {"tipoResolucao", " vale_credito "}, {"motivo", "  Defeito  "},
                         {"itens", {item(kCaderno, 1)}}});
  const int64_t id = r["trocaId"].get<int64_t>();
  EXPECT_EQ(r["tipoResolucao"], "VALE_CREDITO");
  // The id is padded to at least five digits: exchange 7 would end in 00007.
  EXPECT_EQ(r["codigoVale"], fmt::format("VT-{}-{:05}", local_today(), id));
  EXPECT_DOUBLE_EQ(r["valorDevolvido"].get<double>(), 9.99);
  EXPECT_EQ(r["creditadoCliente"], true);
  EXPECT_EQ(r["clienteId"], kAna);
  EXPECT_EQ(r["success"], true);

  const json head = rows(fmt::format("SELECT * FROM TROCAS_PDV WHERE ID = {}", id))[0];
  EXPECT_EQ(head["ID_VENDA_ORIGEM"], s);
  EXPECT_EQ(head["CLIENTE_NOME"], "Ana");
  EXPECT_EQ(head["MOTIVO"], "Defeito");
  EXPECT_EQ(head["ID_USUARIO"], 4);
  EXPECT_EQ(head["STATUS"], "CONCLUIDA");
  EXPECT_EQ(head["CODIGO_VALE"], r["codigoVale"]);
  EXPECT_DOUBLE_EQ(stock(kCaderno), before + 1);

  // Document ids are looked up together with their origin type, since the id alone does not say
  // which kind of document a movement belongs to. The credit query below pairs ORIGEM with
  // ID_ORIGEM in the same way.
  const json mov = rows(fmt::format("SELECT * FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = {} AND ORIGEM_TIPO = "
                                    "'TROCA_PDV'",
                                    id))[0];
  EXPECT_EQ(mov["TIPO_MOVIMENTO"], "DEVOLUCAO_CLIENTE");
  EXPECT_EQ(mov["DOC_EXTERNO"], r["codigoVale"]);
  EXPECT_EQ(mov["OBSERVACAO"], fmt::format("Troca PDV #{} (Ref. Venda #{}) - Defeito", id, s));

  const auto credit = rows(fmt::format("SELECT * FROM CLIENTE_CREDITOS_MOV WHERE ORIGEM = 'TROCA' AND ID_ORIGEM = {}", id));
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(credit[0]["TIPO"], "CREDITO");
  EXPECT_EQ(credit[0]["ID_CLIENTE"], kAna);
  EXPECT_DOUBLE_EQ(credit[0]["VALOR"].get<double>(), 9.99);
  EXPECT_EQ(credit[0]["OBSERVACAO"], fmt::format("Vale-Troca {} (Venda #{})", r["codigoVale"].get<std::string>(), s));
  EXPECT_EQ(credit[0]["ID_USUARIO"], 4);
}

TEST_F(Exchanges, QuantityCheckToleranceAndReading) {
  const int s = sale(std::nullopt, {{kQueijo, 2, 4.99}});
  create({{"saleId", s}, {"itens", {item(kQueijo, "1,5", false)}}});  // text with a comma
  // The exchange lines know only their exchange, so the join through TROCAS_PDV is what limits the
  // sum to this sale. A result of 1.5 shows that the comma was read as the decimal sign.
  EXPECT_DOUBLE_EQ(rows(fmt::format("SELECT SUM(ti.QUANTIDADE) AS Q FROM TROCA_PDV_ITENS ti JOIN TROCAS_PDV t ON "
                                    "t.ID = ti.ID_TROCA WHERE t.ID_VENDA_ORIGEM = {}",
                                    s))[0]["Q"]
                       .get<double>(),
                   1.5);
  // Taken after the accepted exchange, so that only the refused one lies between the two
  // snapshots.
  const auto before = written();
  // Sold 2, already back 1.5: 1.5 + 0.502 = 2.002, which is beyond 2 plus the tolerance of 0.001.
  EXPECT_EQ(refused({{"saleId", s}, {"itens", {item(kQueijo, 0.502)}}}),
            "erro Firebird: error: Quantidade de troca (0.502) excede saldo disponível do item 'Queijo' (Vendido: "
            "2.000 | Já trocado: 1.500).");
  EXPECT_EQ(written(), before);
  // 0.501 passes the tolerance of a thousandth; 4.99 × 0.25 = 1.2475 → 1.25.
  const json r = create({{"saleId", s}, {"itens", {item(kQueijo, 0.25, false), item(kQueijo, 0.0004)}}});
  EXPECT_DOUBLE_EQ(r["valorDevolvido"].get<double>(), 1.25);
  EXPECT_EQ(r["creditadoCliente"], false);
  EXPECT_TRUE(r["clienteId"].is_null());
  const int s2 = sale(std::nullopt, {{kQueijo, 2, 4.99}});
  create({{"saleId", s2}, {"itens", {item(kQueijo, 1.5, false)}}});
  // 1.5 + 0.501 = 2.001 lies exactly on the limit of 2 plus a thousandth and is accepted. A fresh
  // sale is needed because the first one has already given back 1.75.
  create({{"saleId", s2}, {"itens", {item(kQueijo, 0.501, false)}}});
  // This exchange was a credit voucher by default, but neither the sale nor the request names a
  // customer, so there is no account to credit and no row may appear.
  EXPECT_EQ(count("CLIENTE_CREDITOS_MOV", "ORIGEM = 'TROCA' AND ID_ORIGEM = " + r["trocaId"].dump()), 0);
}

TEST_F(Exchanges, RefusalsWriteNothing) {
  const int s = sale(kAna, {{kCaderno, 2, 9.99}, {kQueijo, 1, 4.99}});
  // Blanks and lower case in the status check that a cancelled sale is recognised however the word
  // was stored.
  const int cancelled = sale(kAna, {{kCaderno, 1, 9.99}}, " cancelada ");
  const auto before = written();
  const json items = {item(kCaderno, 1)};
  // The first two cases hold the sale id as text and as a floating-point number, and both count as
  // missing. The braces around "x" build a JSON object rather than an array, so that request
  // counts as having no items. In the case without a valid item, 0.0004 is too small, product 0 is
  // no product and -1 is negative; all three lines are dropped. In the last case the Queijo line
  // is acceptable on its own, so it must not be stored when Caderno is refused.
  const std::pair<json, std::string> cases[] = {
      {{{"saleId", "12"}, {"itens", items}}, std::string(kExchangeSaleRequired)},
      {{{"saleId", 12.0}, {"itens", items}}, std::string(kExchangeSaleRequired)},
      {{{"saleId", 0}, {"itens", items}}, std::string(kExchangeSaleRequired)},
      {{{"saleId", s}, {"tipoResolucao", "CREDITO"}, {"itens", items}}, std::string(kExchangeBadResolution)},
      {{{"saleId", s}}, std::string(kExchangeNoItems)},
      {{{"saleId", s}, {"itens", json::array()}}, std::string(kExchangeNoItems)},
      {{{"saleId", s}, {"itens", {{"x", 1}}}}, std::string(kExchangeNoItems)},
      {{{"saleId", 999999}, {"itens", items}}, "erro Firebird: error: Venda original não encontrada."},
      {{{"saleId", cancelled}, {"itens", items}},
       "erro Firebird: error: Não é possível realizar troca de uma venda cancelada."},
      {{{"saleId", s}, {"itens", {item(kNegativo, 1)}}},
       fmt::format("erro Firebird: error: Produto #{} não pertence à venda #{}.", kNegativo, s)},
      {{{"saleId", s}, {"itens", {item(kCaderno, 0.0004), item(0, 1), item(kQueijo, -1)}}},
       "erro Firebird: error: Nenhum item válido selecionado para troca."},
      // Split into two elements, 1.5 + 1.5 of a 2-unit line is more than was sold.
      {{{"saleId", s}, {"itens", {item(kQueijo, 0.5), item(kCaderno, 1.5), item(kCaderno, 1.5)}}},
       "erro Firebird: error: Quantidade de troca (3.000) excede saldo disponível do item 'Caderno' (Vendido: 2.000 | "
       "Já trocado: 0.000)."},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(refused(payload), message) << payload.dump();
  // One comparison after the loop covers all the refusals together; if it fails, run the cases one
  // by one to find which wrote something.
  EXPECT_EQ(written(), before);
  // "saleId" 12 as an integer is taken (and only then checked against the sales).
  EXPECT_EQ(test::channel_fails(pool(), "exchanges-create", {{"saleId", 12}, {"itens", items}}),
            "erro Firebird: error: Venda original não encontrada.");
}

TEST_F(Exchanges, ResolutionsAndStockReturns) {
  const int s = sale(kAna, {{kCaderno, 2, 9.99}, {kNegativo, 2, 3}, {kApagado, 1, 2}});
  const double caderno = stock(kCaderno);
  const auto credits = count("CLIENTE_CREDITOS_MOV");
  const auto cash = count("CAIXA_MOVIMENTACOES");
  // Each pass returns one Caderno, which together uses up the two that were sold. The customer is
  // still reported, but neither resolution credits the account.
  for (const char* kind : {"TROCA_DIRETA", "ESTORNO_DINHEIRO"}) {
    const json r = create({{"saleId", s}, {"tipoResolucao", kind}, {"itens", {item(kCaderno, 1)}}});
    EXPECT_EQ(r["tipoResolucao"], kind);
    EXPECT_EQ(r["creditadoCliente"], false);
    EXPECT_EQ(r["clienteId"], kAna);
  }
  EXPECT_EQ(count("CLIENTE_CREDITOS_MOV"), credits);
  // Even the cash refund leaves the cash movements alone: the exchange itself writes no row there.
  EXPECT_EQ(count("CAIXA_MOVIMENTACOES"), cash);
  EXPECT_DOUBLE_EQ(stock(kCaderno), caderno + 2);

  // −0.5 + 1.5 = 1.0; a product deleted since the sale is stored but moves
  // nothing; no resolution given means a credit voucher.
  exec(fmt::format("DELETE FROM ESTOQUE WHERE ID = {}", kApagado));
  const auto moves = count("MOVIMENTACOES_ESTOQUE");
  const json r = create({{"saleId", s}, {"itens", {item(kNegativo, 1.5), item(kApagado, 1)}}});
  EXPECT_EQ(r["tipoResolucao"], "VALE_CREDITO");
  EXPECT_DOUBLE_EQ(stock(kNegativo), 1.0);
  // Two lines were exchanged but only one movement is added, because the deleted product has no
  // stock row to move.
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE"), moves + 1);
  const json mov = rows(fmt::format("SELECT * FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = {} AND ORIGEM_TIPO = "
                                    "'TROCA_PDV'",
                                    r["trocaId"].dump()))[0];
  EXPECT_DOUBLE_EQ(mov["SALDO_ANTERIOR"].get<double>(), -0.5);
  EXPECT_DOUBLE_EQ(mov["SALDO_POSTERIOR"].get<double>(), 1.0);
  EXPECT_EQ(mov["DOC_EXTERNO"], r["codigoVale"]);
  const auto lines = rows("SELECT DESCRICAO, RETORNAR_ESTOQUE FROM TROCA_PDV_ITENS WHERE ID_TROCA = " +
                          r["trocaId"].dump() + " ORDER BY ID");
  ASSERT_EQ(lines.size(), 2u);
  // Lines come back in the order of the request, so index 1 is the deleted product. Its name can
  // no longer be read from ESTOQUE and the stored text is the generic "Produto".
  EXPECT_EQ(lines[1]["DESCRICAO"], "Produto");
  // The flag records what was asked for, not what happened: it is 1 although nothing moved for
  // this product.
  EXPECT_EQ(lines[1]["RETORNAR_ESTOQUE"], 1);

  // Not back to stock: stored with 0, stock and movements untouched.
  const double after = stock(kCaderno);
  const auto moves2 = count("MOVIMENTACOES_ESTOQUE");
  exec(fmt::format("INSERT INTO CLIENTES (ID, NOME) VALUES (3, 'Bia')"));
  // The 0.5 is exactly what the earlier 1.5 left of the 2 units sold; a larger amount would be
  // refused before the customer or the stock flag mattered.
  const json kept = create({{"saleId", s}, {"clienteId", 3}, {"itens", {item(kNegativo, 0.5, false)}}});
  EXPECT_EQ(kept["clienteId"], 3);  // the payload's customer wins over the sale's
  EXPECT_EQ(kept["creditadoCliente"], true);
  EXPECT_DOUBLE_EQ(stock(kCaderno), after);
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE"), moves2);
  EXPECT_EQ(rows("SELECT RETORNAR_ESTOQUE FROM TROCA_PDV_ITENS WHERE ID_TROCA = " + kept["trocaId"].dump())[0]
                ["RETORNAR_ESTOQUE"],
            0);
}

// Back to stock goes what the sale took out of it: a kit's components (the
// kit itself never left), nothing for a service; the products in ascending
// id whatever the order of the request.
TEST_F(Exchanges, StockComesBackAsTheSaleTookItOut) {
  constexpr int kKit = 20, kCaneca = 21, kColher = 22, kEmbrulho = 23;
  // The kit has a stock of its own, 3, so that a return wrongly booked on the kit instead of its
  // components would show.
  shared->product(kKit, "Kit presente", 25, 0, 3);
  shared->product(kCaneca, "Caneca", 8, 3, 10);
  shared->product(kColher, "Colher", 2, 0.5, 10);
  shared->product(kEmbrulho, "Embrulho", 5, 0, 0, "Serviço");
  exec(fmt::format("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES ({}, {}, 2)", kKit,
                   kCaneca));
  exec(fmt::format("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES ({}, {}, 0.5)", kKit,
                   kColher));
  // The two cases below draw on this one sale, so the quantities sold must cover both.
  const int s = sale(kAna, {{kKit, 2, 25}, {kEmbrulho, 1, 5}, {kQueijo, 2, 4.99}});

  struct Case {
    const char* what;
    json items;
    // Empty when the exchange must be stored without touching stock, as for the service.
    std::vector<std::pair<int, double>> moves;  // product, quantity, in the order written
  };
  // One kit gives back 1 × 2 Caneca and 1 × 0.5 Colher. Queijo has id 11 and the components 21 and
  // 22, so Queijo's movement is expected first although the request names it second.
  const Case cases[] = {
      {"kit and a good", {item(kKit, 1), item(kQueijo, 1)}, {{kQueijo, 1}, {kCaneca, 2}, {kColher, 0.5}}},
      {"service", {item(kEmbrulho, 1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<int, double> before;
    // Read again for each case, since the case before may have changed the balances. The kit and
    // the service are included to prove that they stay put.
    for (int p : {kKit, kCaneca, kColher, kEmbrulho, kQueijo}) before[p] = stock(p);
    const json r = create({{"saleId", s}, {"itens", c.items}});
    const std::string id = r["trocaId"].dump();
    // The exchange keeps one line per requested item: a kit is not split into components here, and
    // a service is stored even though it moves nothing.
    EXPECT_EQ(count("TROCA_PDV_ITENS", "ID_TROCA = " + id), static_cast<int64_t>(c.items.size()));
    std::map<int, double> expected = before;
    for (const auto& [p, q] : c.moves) expected[p] += q;
    for (const auto& [p, q] : expected) EXPECT_DOUBLE_EQ(stock(p), q) << "produto " << p;
    const auto moves = rows("SELECT ID_PRODUTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, TIPO_MOVIMENTO, "
                            "ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = " +
                            id + " AND ORIGEM_TIPO = 'TROCA_PDV' ORDER BY ID");
    EXPECT_EQ(moves.size(), c.moves.size());
    // The size check above does not stop the test, so the loop runs to the shorter of the two
    // lists and cannot index past either.
    for (size_t k = 0; k < std::min(moves.size(), c.moves.size()); ++k) {
      const auto [p, q] = c.moves[k];
      EXPECT_EQ(moves[k]["ID_PRODUTO"], p);
      EXPECT_DOUBLE_EQ(moves[k]["QUANTIDADE"].get<double>(), q);
      // A product moves at most once per case, so the balance before its movement is the one read
      // before the call.
      EXPECT_DOUBLE_EQ(moves[k]["SALDO_ANTERIOR"].get<double>(), before[p]);
      EXPECT_DOUBLE_EQ(moves[k]["SALDO_POSTERIOR"].get<double>(), before[p] + q);
      EXPECT_EQ(moves[k]["TIPO_MOVIMENTO"], "DEVOLUCAO_CLIENTE");
      EXPECT_EQ(moves[k]["DOC_EXTERNO"], r["codigoVale"]);
      // No reason was sent, so the note ends with the default text.
      EXPECT_EQ(moves[k]["OBSERVACAO"], fmt::format("Troca PDV #{} (Ref. Venda #{}) - Troca de mercadoria no PDV", id, s));
    }
  }
}

TEST_F(Exchanges, TwoExchangesOfTheLastUnitAtOnceOneWins) {
  const int s = sale(kAna, {{kCaderno, 1, 9.99}});
  // Sized before the threads start: each thread writes its own element, and the vector never
  // reallocates under them.
  std::vector<DispatchOutcome> out(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Either thread may be the one refused, so the outcomes are kept and judged after the join
      // instead of being asserted through create().
      out[i] = app::dispatch_channel(pool(), "exchanges-create",
                                     {{"saleId", s}, {"itens", {item(kCaderno, 1)}}, {"user", kCashier}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(out[0].is_value() + out[1].is_value(), 1) << out[0].error << " / " << out[1].error;
  // The refusal must name the winner's unit as already exchanged. That means the loser counted
  // again after the winner's rows were stored, rather than failing with a lock conflict.
  for (const auto& o : out) {
    if (o.is_error()) {
      EXPECT_EQ(o.error,
                "erro Firebird: error: Quantidade de troca (1.000) excede saldo disponível do item 'Caderno' "
                "(Vendido: 1.000 | Já trocado: 1.000).");
    }
  }
  EXPECT_EQ(count("TROCAS_PDV", fmt::format("ID_VENDA_ORIGEM = {}", s)), 1);
  EXPECT_EQ(count("CLIENTE_CREDITOS_MOV", "ORIGEM = 'TROCA' AND ID_ORIGEM IN (SELECT ID FROM TROCAS_PDV WHERE "
                                          "ID_VENDA_ORIGEM = " + std::to_string(s) + ")"),
            1);
}

TEST_F(Exchanges, ListLookupAndVoucher) {
  const int s = sale(2, {{kNegativo, 3, 3}});  // a customer whose name is blanks
  const json r = create({{"saleId", s}, {"motivo", "Troca & <devolução>"}, {"itens", {item(kNegativo, 1, false)}}});
  const int64_t id = r["trocaId"].get<int64_t>();
  // A second exchange makes the already exchanged quantity a sum of two rows, and guarantees at
  // least two rows for the limit checks.
  create({{"saleId", s}, {"itens", {item(kNegativo, 1, false)}}});
  const size_t total = static_cast<size_t>(count("TROCAS_PDV"));
  ASSERT_GE(total, 2);
  // A limit of 0 is raised to 1 and 1000 is cut to 300, while the text "50" is not read as a
  // number and falls back to 100. The list holds the exchanges of earlier tests too, hence the
  // minimum with the total.
  const std::pair<json, size_t> limits[] = {
      {{{"limit", 0}}, 1u}, {{{"limit", 1000}}, std::min<size_t>(300, total)}, {{{"limit", "50"}}, std::min<size_t>(100, total)}};
  for (const auto& [payload, n] : limits) {
    const json list = test::channel_ok(pool(), "exchanges-list", payload);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), n) << payload.dump();
    EXPECT_EQ(list[0]["ID"], rows("SELECT MAX(ID) AS M FROM TROCAS_PDV")[0]["M"]);
  }

  // Recent sales: none cancelled in any spelling, sales without a status in.
  exec("ALTER TABLE VENDAS ALTER COLUMN STATUS DROP NOT NULL");
  const int cancelled = sale(kAna, {{kCaderno, 1, 9.99}}, "Cancelada ");
  // Inserted by hand because sale() always writes a quoted status and could not store NULL. In SQL
  // a NULL compared with a status is neither equal nor different, so a plain inequality would drop
  // this sale from the list.
  const int plain = ++shared->next_sale;
  exec(fmt::format("INSERT INTO VENDAS (ID, ID_CLIENTE, VALOR_TOTAL, STATUS) VALUES ({}, NULL, 5, NULL)", plain));
  for (const json& payload : {json::object(), json{{"saleId", 0}}}) {
    const json recent = test::channel_ok(pool(), "exchanges-lookup-sale", payload)["recentes"];
    ASSERT_TRUE(recent.is_array());
    EXPECT_LE(recent.size(), 25u);
    // This sale has the highest id and must lead the list. The cancelled one was stored just
    // before it, so it would come second if it were not filtered out.
    EXPECT_EQ(recent[0]["ID"], plain);
    EXPECT_EQ(recent[0]["NOME_CLIENTE"], "Consumidor");
    for (const json& v : recent) EXPECT_NE(v["ID"], cancelled);
  }
  const json one = test::channel_ok(pool(), "exchanges-lookup-sale", {{"id", s}});
  EXPECT_EQ(one["venda"]["ID"], s);
  ASSERT_EQ(one["itens"].size(), 1u);
  // The two exchanges of one unit each add up to 2, while the sold quantity stays at the original
  // 3.
  EXPECT_DOUBLE_EQ(one["itens"][0]["QTD_JA_TROCADA"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(one["itens"][0]["QUANTIDADE"].get<double>(), 3.0);
  EXPECT_EQ(test::channel_fails(pool(), "exchanges-lookup-sale", {{"saleId", 987654}}),
            "erro Firebird: error: Venda não encontrada.");

  const json v = test::channel_ok(pool(), "exchanges-print-voucher", {{"id", id}});
  EXPECT_EQ(v["mode"], "HTML_PREVIEW");
  const std::string html = v["html"];
  EXPECT_TRUE(html.starts_with("<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'><title>Comprovante "
                               "de Troca " + r["codigoVale"].get<std::string>() + "</title>"));
  EXPECT_NE(html.find("<div class='c'><strong>Quinta Velor</strong><br>COMPROVANTE DE TROCA / DEVOLUÇÃO</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div>Cliente: Consumidor</div>"), std::string::npos);
  // The ampersand and the opening angle bracket are escaped and the closing one stays as it is.
  // Quantities print with three decimals and a comma.
  EXPECT_NE(html.find("<tr><td>Cabo A&amp;B &lt;x></td><td style='text-align:right'>1,000</td><td "
                      "style='text-align:right'>R$ 3,00</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class='val'>VALOR TOTAL: R$ 3,00</div><div>Motivo: Troca &amp; &lt;devolução></div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div><strong>Código Vale: " + r["codigoVale"].get<std::string>() + "</strong></div>"),
            std::string::npos);
  exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('NOME_EMPRESA', 'Loja A&B') MATCHING (CHAVE)");
  // The voucher accepts the exchange id as "trocaId" as well as "id".
  EXPECT_NE(test::channel_ok(pool(), "exchanges-print-voucher", {{"trocaId", id}})["html"].get<std::string>().find(
                "<strong>Loja A&amp;B</strong>"),
            std::string::npos);
  // Removes the setting so that the default company name checked above holds again if the test is
  // repeated on the same database.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'NOME_EMPRESA'");

  // Only a positive integer is an id: text and a floating-point 5.0 are refused with a message
  // that carries no database prefix.
  for (const json& bad : {json::object(), json{{"id", 0}}, json{{"id", "5"}}, json{{"id", 5.0}}})
    EXPECT_EQ(test::channel_fails(pool(), "exchanges-print-voucher", bad), "ID da troca inválido.") << bad.dump();
  EXPECT_EQ(test::channel_fails(pool(), "exchanges-print-voucher", {{"id", 99999}}),
            "erro Firebird: error: Troca não encontrada.");
}

TEST(ExchangeVoucherCode, LocalDateAndPadding) {
  // 02:00 UTC on 4 March is still 3 March in São Paulo.
  const char* old = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the text that getenv returned. Afterwards
  // the old pointer is only tested for null.
  const std::string saved = old ? old : "";
  setenv("TZ", "America/Sao_Paulo", 1);
  // localtime_r need not read TZ again by itself, so the new zone is applied explicitly.
  tzset();
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 4;
  utc.tm_hour = 2;
  // timegm reads the fields as UTC whatever TZ says; mktime would shift them by the zone under
  // test.
  const std::time_t at = timegm(&utc);
  EXPECT_EQ(exchange_voucher_code(7, at), "VT-20260303-00007");
  // Five digits is a minimum width: a longer id is written in full, and a negative one below
  // becomes zeros.
  EXPECT_EQ(exchange_voucher_code(123456, at), "VT-20260303-123456");
  EXPECT_EQ(exchange_voucher_code(-3, at), "VT-20260303-00000");
  // An unset TZ and an empty one mean different things, so the variable is removed if it was not
  // there before. Later tests in the process depend on the old zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qv::sales

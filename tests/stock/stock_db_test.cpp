// The stock ledger, manual movements, the stock card, inventories, the CSV
// export and the supplier register through the channels the screens use, on
// one private database shared by the suite (each test makes its own products).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/base_tables.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "platform/data_dirs.hpp"
#include "db/transaction.hpp"
#include "stock/stock_dispatch.hpp"
#include "stock/stock_ledger.hpp"
#include "stock/stock_db_fixture.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::stock {
namespace {

namespace fs = std::filesystem;
using app::dispatch_channel;

// Each test runs on a new fixture object, so what the suite shares is static: the folders,
// database and pool of the base class, and the id of the one user every signed request names.
// Products and suppliers pile up over the tests, so a test looks only at ids it made itself or
// compares counts before and after.
class StockDb : public test_db::StockDbSuite<StockDb> {
 protected:
  static void SetUpTestSuite() {
    // The assertions inside open_database end only that function. Without the check that follows,
    // the code below would go on to use a database that may never have been opened.
    open_database(3);
    if (HasFatalFailure()) return;
    ::setenv("XDG_DOCUMENTS_DIR", (dirs_->root() / "docs").c_str(), 1);
    // The user goes in over the administrator's connection, before any test runs, because the
    // movements and inventories below store and show this id. RETURNING hands it back as the
    // single value of the single row.
    auto u = tdb_->admin().query(
        "INSERT INTO USUARIOS (NOME, SENHA, PRIVILEGIO) VALUES ('Gerente', 'x', 'Administrador') RETURNING ID");
    ASSERT_TRUE(u);
    user_id_ = std::get<int64_t>((*u)[0][0].value);
  }
  static void TearDownTestSuite() {
    // The base class deletes the pool before the database and the database before its folders, the
    // reverse of the order they were made in. Anything still using the pool has to end before this
    // point.
    close_database();
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }

  // The user as the screens send it. Requests that must be refused for lack of permission spell
  // out their own user instead of taking this one.
  json admin() { return {{"id", user_id_}, {"nome", "Gerente"}, {"privilegio", "Administrador"}}; }
  // Works on its own copy of the payload and replaces a "user" already in it, so a caller can keep
  // its json and send it again with changes.
  json with_user(json payload) {
    payload["user"] = admin();
    return payload;
  }
  // Reads what is stored, past the channels. The call to at(0) throws when the product is gone,
  // which fails the test instead of comparing against an empty value.
  json product_row(int64_t id) {
    return rows("SELECT ESTOQUE_ATUAL, PRECO_CUSTO, CUSTO_MEDIO, ID_FORNECEDOR FROM ESTOQUE WHERE ID = ?", {id}).at(0);
  }
  // Ordered by id, so index 0 is the first movement written for the product and the last element
  // is the newest. Tests compare whole rows with this column list, so a column added here has to
  // be added to those expected objects too.
  std::vector<json> movements(int64_t product) {
    return rows(
        "SELECT TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, "
        "VALOR_TOTAL, "
        "ID_USUARIO, ID_FORNECEDOR, ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = "
        "? ORDER BY ID",
        {product});
  }
  // Inserts the product straight into the table, so its opening stock leaves no ledger row and
  // movements() starts out empty for it. The opening cost goes to PRECO_CUSTO alone; CUSTO_MEDIO
  // is left out of the insert.
  int64_t product(const std::string& name, double stock, double cost, const std::string& tipo = "Produto",
                  std::optional<int64_t> supplier = std::nullopt) {
    // Counts on over the whole suite, so every product gets a barcode of its own: 7891, 7892 and
    // so on.
    static int n = 0;
    // An empty variant alternative binds as NULL, which makes a product without a supplier.
    db::Param sup = supplier ? db::Param(*supplier) : db::Param(std::monostate{});
    auto r = tdb_->admin().query(
        "INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, ID_FORNECEDOR) VALUES (?, ?, "
        "?, ?, ?, ?) RETURNING ID",
        std::vector<db::Param>{name, "789" + std::to_string(++n), tipo, stock, cost, sup});
    // A fatal assertion needs a function that returns void, so a failed insert is recorded here
    // and the id comes back as 0. The test then carries on and its later checks fail as well.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // Goes through the channel and not through SQL, so it relies on the channel answering with a
  // list whose first element holds the new ID.
  int64_t supplier(const std::string& name) {
    auto r = ok("db-create-supplier", {{"razao_social", name}});
    return r.at(0).at("ID").get<int64_t>();
  }
  // Returns void so that it can use a fatal assertion, but that ends this helper only: the calling
  // test continues after a failed statement.
  void sql(const std::string& s, std::vector<db::Param> params = {}) {
    auto r = tdb_->admin().exec(s, params);
    ASSERT_TRUE(r) << s << ": " << r.error().text();
  }

  // Set once in SetUpTestSuite and only read afterwards, also from the threads some tests start.
  static inline int64_t user_id_ = 0;
};

// ---- the writers -------------------------------------------------------------

TEST_F(StockDb, WritersCleanNotesReferencesAndCostsAndKeepTypeAndOriginAsGiven) {
  // A movement, the writer to send it through and the members to compare. Members left out of
  // `expect` are not checked at all.
  struct Case {
    const char* what;
    StockMovementDec m;
    bool whole;   // through register_stock_movement
    json expect;  // members of the stored row
  };
  // Characters, not bytes: "ç" takes two.
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Seventy characters are 140 bytes, so the cut to 60 characters must leave 120 bytes. A cut by
  // bytes would leave 30 characters.
  const std::string seventy = repeat("ç", 70);
  // Values are set by rounding and cleaning, not by refusal: a cost of 2.499 becomes 2.50 and
  // three units of it 7.50, while a negative or not-a-number cost becomes 0. The type " qualquer "
  // keeps its blanks, because the writers store type and origin without trimming or checking them.
  const std::vector<Case> cases = {
      {"blank note is NULL, 70-character reference is cut to 60",
       {.tipo_movimento = "AJUSTE_ENTRADA",
        .quantidade = 2,
        .saldo_anterior = 0,
        .saldo_posterior = 2,
        .custo_unitario = 1,
        .origem_tipo = "MANUAL",
        .doc_externo = "  " + seventy + " ",
        .observacao = "   "},
       true,
       {{"OBSERVACAO", nullptr}, {"DOC_EXTERNO", repeat("ç", 60)}, {"VALOR_TOTAL", 2}}},
      {"negative cost is 0 with total 0",
       {.tipo_movimento = "X", .quantidade = 5, .custo_unitario = -4, .origem_tipo = "MANUAL", .doc_externo = "  "},
       true,
       {{"CUSTO_UNITARIO", 0}, {"VALOR_TOTAL", 0}, {"DOC_EXTERNO", nullptr}}},
      {"an exit is valued by its absolute quantity, cost to cents",
       {.tipo_movimento = "PERDA_AVARIA",
        .quantidade = -3,
        .saldo_anterior = 3,
        .saldo_posterior = 0,
        .custo_unitario = 2.499,
        .origem_tipo = "MANUAL",
        .observacao = " quebra "},
       true,
       {{"QUANTIDADE", -3}, {"CUSTO_UNITARIO", 2.5}, {"VALOR_TOTAL", 7.5}, {"OBSERVACAO", "quebra"}}},
      {"three decimals, empty origin stays empty, type as passed",
       {.tipo_movimento = " qualquer ",
        .quantidade = 1.23456,
        .saldo_anterior = 0.0004,
        .saldo_posterior = 1.2346,
        .custo_unitario = std::nan(""),
        .origem_tipo = ""},
       false,
       {{"QUANTIDADE", 1.235},
        {"SALDO_ANTERIOR", 0},
        {"SALDO_POSTERIOR", 1.235},
        {"CUSTO_UNITARIO", 0},
        {"ORIGEM_TIPO", ""},
        {"TIPO_MOVIMENTO", " qualquer "}}},
  };
  // No product is made for these ids. Each case takes the next one, so movements(pid) finds
  // exactly the row that case wrote.
  int64_t pid = 900000;
  // Copied, because the product id is filled in per case and the list is const.
  for (auto c : cases) {
    c.m.id_produto = ++pid;
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) {
      // The fractional case has to take this path: the other writer holds whole numbers, and the
      // casts below would turn 1.23456 into 1.
      if (!c.whole) return register_stock_movement_dec(tx, c.m);
      StockMovement w{.id_produto = c.m.id_produto,
                      .tipo_movimento = c.m.tipo_movimento,
                      .quantidade = static_cast<int64_t>(c.m.quantidade),
                      .saldo_anterior = static_cast<int64_t>(c.m.saldo_anterior),
                      .saldo_posterior = static_cast<int64_t>(c.m.saldo_posterior),
                      .custo_unitario = c.m.custo_unitario,
                      .origem_tipo = c.m.origem_tipo,
                      .doc_externo = c.m.doc_externo,
                      .observacao = c.m.observacao};
      return register_stock_movement(tx, w);
    });
    // The transaction has ended by now, which matters because the row is read back over a
    // different connection.
    ASSERT_TRUE(r) << c.what << ": " << db::db_error_message(r.error());
    auto stored = movements(pid);
    ASSERT_EQ(stored.size(), 1u) << c.what;
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(stored[0].at(k), v) << c.what << " " << k;
  }
}

// ---- manual movements --------------------------------------------------------

TEST_F(StockDb, ManualMovementChecksBeforeAnyLock) {
  const int64_t p = product("Feijão", 5, 10);
  // Starts from a valid product and quantity and lets each case add or replace members, so the
  // refusal can only come from what the case changed.
  auto move = [&](json extra) {
    json payload = {{"idProduto", p}, {"quantidade", 1}};
    payload.update(extra);
    return fails("stock-create-movement", with_user(payload));
  };
  // The refusals in this test come without the "erro Firebird: error:" prefix that refusals about
  // a product's stock or existence carry in the tests below. A check that moves to the other side
  // of that border changes the text the screens receive.
  EXPECT_EQ(move({{"tipoMovimento", "VENDA_PDV"}}),
            "O tipo 'VENDA_PDV' é reservado para operações automáticas do sistema.");
  // The lower-case "perda" gets past the type check and fails on its two-character note, while
  // "saida" in the next case is not a known type at all.
  EXPECT_EQ(move({{"tipoMovimento", "perda"}, {"observacao", "ok"}}),
            "Informe uma observação/motivo com pelo menos 3 caracteres.");
  EXPECT_EQ(move({{"tipoMovimento", "saida"}}), "Tipo de movimentação inválido: 'saida'.");
  // One character past the limit of 500.
  EXPECT_EQ(move({{"tipoMovimento", "BONIFICACAO"}, {"observacao", std::string(501, 'a')}}),
            "Observação deve ter no máximo 500 caracteres.");
  // The payload still holds the single product and quantity from the helper, yet the empty list
  // decides: it is not taken as a missing list.
  EXPECT_EQ(move({{"tipoMovimento", "BONIFICACAO"}, {"itens", json::array()}}),
            "Adicione pelo menos um produto para registrar a movimentação.");
  // The user id is a real one, so only the privilege "Vendedor" can be the reason for the refusal.
  EXPECT_EQ(fails("stock-create-movement", {{"tipoMovimento", "BONIFICACAO"},
                                            {"idProduto", p},
                                            {"quantidade", 1},
                                            {"user", {{"id", user_id_}, {"privilegio", "Vendedor"}}}}),
            "Sem permissão para lançar movimentações de estoque.");
  EXPECT_EQ(fails("stock-create-movement", {{"tipoMovimento", "BONIFICACAO"}, {"user", {{"privilegio", "admin"}}}}),
            "Identificador inválido.");
  // Every request above named this product or none, so an empty ledger shows that no refusal left
  // a row behind.
  EXPECT_TRUE(movements(p).empty());
}

TEST_F(StockDb, ExitsStopAtZeroUnlessNegativeStockIsAllowed) {
  const int64_t p = product("Arroz", 5, 10);
  // Kept in a variable because the same exit of 6 from a stock of 5 is sent three times and only
  // permitirNegativo changes in between.
  json exit6 = with_user(
      {{"tipoMovimento", "AJUSTE_SAIDA"}, {"observacao", "conferência"}, {"idProduto", p}, {"quantidade", 6}});
  const std::string refused =
      "erro Firebird: error: Estoque insuficiente para 'Arroz' (atual: 5, saída solicitada: 6).";
  EXPECT_EQ(fails("stock-create-movement", exit6), refused);
  // The text "true" does not count as permission; only the JSON boolean does. The refusal
  // therefore has to be the same as without the member.
  exit6["permitirNegativo"] = "true";
  EXPECT_EQ(fails("stock-create-movement", exit6), refused);
  exit6["permitirNegativo"] = true;
  auto r = ok("stock-create-movement", exit6);
  // 5 - 6 = -1. The answer and the stored stock must agree on the negative balance.
  EXPECT_EQ(r.at("itens").at(0).at("saldoPosterior"), -1);
  EXPECT_EQ(product_row(p).at("ESTOQUE_ATUAL"), -1);

  // The boundary: taking all 5 leaves exactly 0 and needs no permission for negative stock.
  const int64_t q = product("Sal", 5, 2);
  ok("stock-create-movement",
     with_user({{"tipoMovimento", "CONSUMO_INTERNO"}, {"observacao", "copa"}, {"idProduto", q}, {"quantidade", 5}}));
  EXPECT_EQ(product_row(q).at("ESTOQUE_ATUAL"), 0);
  auto m = movements(q);
  ASSERT_EQ(m.size(), 1u);
  // The request gave no cost, so the product's own cost of 2 is used. The quantity is stored with
  // its sign, -5, but the value is taken from its size: 5 × 2 = 10.
  EXPECT_EQ(m[0], (json{{"TIPO_MOVIMENTO", "CONSUMO_INTERNO"},
                        {"QUANTIDADE", -5},
                        {"ID_DOCUMENTO", nullptr},
                        {"SALDO_ANTERIOR", 5},
                        {"SALDO_POSTERIOR", 0},
                        {"CUSTO_UNITARIO", 2},
                        {"VALOR_TOTAL", 10},
                        {"ID_USUARIO", user_id_},
                        {"ID_FORNECEDOR", nullptr},
                        {"ORIGEM_TIPO", "MANUAL"},
                        {"DOC_EXTERNO", nullptr},
                        {"OBSERVACAO", "copa"}}));
}

TEST_F(StockDb, PurchaseEntriesUpdateTheCostByPolicy) {
  const int64_t sup = supplier("Atacado Central");
  const int64_t medio = product("Café", 30, 10), ultimo = product("Açúcar", 30, 10), nao = product("Óleo", 30, 10);
  // Sends the looser forms a screen may produce: the short type "compra", ids and quantities as
  // text, a decimal comma in the cost and blanks around the document number.
  auto entry = [&](int64_t id, const char* policy) {
    return ok(
        "stock-create-movement",
        with_user({{"tipoMovimento", "compra"},
                   {"atualizarCusto", policy},
                   {"idFornecedor", std::to_string(sup)},
                   {"docExterno", " NF 123 "},
                   {"itens", json::array({{{"idProduto", id}, {"quantidade", "10"}, {"custoUnitario", "12,00"}}})}}));
  };
  // The policy is accepted in lower case with blanks around it. The average weighs the old stock
  // against the entry: (30 × 10 + 10 × 12) / 40 = 10.5, and under this policy it becomes the
  // product's cost price too.
  auto r = entry(medio, " medio ");
  EXPECT_EQ(r.at("tipoMovimento"), "ENTRADA_COMPRA");
  EXPECT_EQ(r.at("valorTotalCusto"), 120);
  EXPECT_EQ(r.at("itens").at(0).at("novoCustoCadastro"), 10.5);
  EXPECT_EQ(product_row(medio).at("PRECO_CUSTO"), 10.5);
  EXPECT_EQ(product_row(medio).at("CUSTO_MEDIO"), 10.5);
  // The cost price follows the last purchase, 12, while the average is still kept at 10.5. The two
  // columns part ways only under this policy.
  entry(ultimo, "ULTIMO");
  EXPECT_EQ(product_row(ultimo).at("PRECO_CUSTO"), 12);
  EXPECT_EQ(product_row(ultimo).at("CUSTO_MEDIO"), 10.5);
  // Only the cost price is left alone. The stock still grows from 30 to 40, and the ledger row
  // records the 12 that was really paid.
  entry(nao, "NAO");
  EXPECT_EQ(product_row(nao).at("PRECO_CUSTO"), 10);
  EXPECT_EQ(product_row(nao).at("ESTOQUE_ATUAL"), 40);
  auto m = movements(nao);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("CUSTO_UNITARIO"), 12);
  // A purchase entry is stored with the origin COMPRA, where the manual exit in the test above is
  // stored with MANUAL.
  EXPECT_EQ(m[0].at("ORIGEM_TIPO"), "COMPRA");
  EXPECT_EQ(m[0].at("ID_FORNECEDOR"), sup);
  EXPECT_EQ(m[0].at("DOC_EXTERNO"), "NF 123");

  // An empty stock takes the new cost as the average.
  const int64_t empty = product("Vinagre", 0, 7);
  entry(empty, "MEDIO");
  EXPECT_EQ(product_row(empty).at("CUSTO_MEDIO"), 12);
}

TEST_F(StockDb, FractionalStockIsKeptExactlyAndAFailingItemRollsBackTheRequest) {
  const int64_t kg = product("Queijo (kg)", 2.6, 40);
  // The quantity is a JSON number with a decimal point but a whole value, and it is accepted. It
  // is the stock that may be fractional here: 2.6 + 2 = 4.6, with no rounding to whole units in
  // the answer, the product or the ledger.
  auto r = ok("stock-create-movement",
              with_user({{"tipoMovimento", "BONIFICACAO"}, {"idProduto", kg}, {"quantidade", 2.0}}));
  EXPECT_EQ(r.at("itens").at(0).at("saldoAnterior"), 2.6);
  EXPECT_EQ(product_row(kg).at("ESTOQUE_ATUAL"), 4.6);
  EXPECT_EQ(movements(kg).at(0).at("SALDO_ANTERIOR"), 2.6);
  EXPECT_EQ(movements(kg).at(0).at("SALDO_POSTERIOR"), 4.6);

  // The service is the last item both in the request and by id, so the two valid products come
  // before the failing one whichever order the items are taken in.
  const int64_t a = product("Lápis", 10, 1), b = product("Caneta", 10, 2), svc = product("Instalação", 0, 0, "Serviço");
  json three = with_user({{"tipoMovimento", "BONIFICACAO"},
                          {"itens",
                           {{{"idProduto", a}, {"quantidade", 1}},
                            {{"idProduto", b}, {"quantidade", 2}},
                            {{"idProduto", svc}, {"quantidade", 1}}}}});
  EXPECT_EQ(fails("stock-create-movement", three),
            "erro Firebird: error: 'Instalação' é um serviço e não controla estoque físico.");
  // All items share one transaction: the refusal of the third must undo the stock and the ledger
  // rows of the first two.
  EXPECT_EQ(product_row(a).at("ESTOQUE_ATUAL"), 10);
  EXPECT_EQ(product_row(b).at("ESTOQUE_ATUAL"), 10);
  EXPECT_TRUE(movements(a).empty());
  EXPECT_TRUE(movements(b).empty());

  // A manual quantity must be whole and lie between 1 and 1000000. The value just above the upper
  // bound gets the same message as zero, though the text speaks only of the lower one.
  for (json bad : {json(2.5), json(0), json(1000001), json(-1)})
    EXPECT_EQ(fails("stock-create-movement",
                    with_user({{"tipoMovimento", "BONIFICACAO"}, {"idProduto", a}, {"quantidade", bad}})),
              "erro Firebird: error: Quantidade, deve ser um número inteiro maior que zero.")
        << bad.dump();
  // An id far above those the suite hands out, yet still within 32 bits, so it passes as an
  // identifier and fails on the lookup.
  EXPECT_EQ(fails("stock-create-movement",
                  with_user({{"tipoMovimento", "BONIFICACAO"}, {"idProduto", 2147483000}, {"quantidade", 1}})),
            "erro Firebird: error: Produto #2147483000 não encontrado.");
  // A negative cost is refused when it comes through the channel. The ledger writer in the first
  // test turns the same kind of value into 0 instead, so this check has to happen before the
  // writer is reached.
  EXPECT_EQ(fails("stock-create-movement", with_user({{"tipoMovimento", "AJUSTE_SAIDA"},
                                                      {"observacao", "ajuste"},
                                                      {"idProduto", a},
                                                      {"quantidade", 1},
                                                      {"custoUnitario", -1}})),
            "erro Firebird: error: Custo unitário inválido.");
}

TEST_F(StockDb, AMovementThatMeetsAnotherWriterOfTheProductRunsAgainAfterIt) {
  const int64_t p = product("Detergente", 10, 2);
  // A connection outside the pool, so its open transaction neither uses up a pooled connection nor
  // shares a transaction with the movement under test.
  auto other = tdb_->connect();
  auto holder = other->begin(db::STANDARD_TX_OPTIONS);
  ASSERT_TRUE(holder);
  // Leaves the product's row changed from 10 to 6 but not committed. Until the commit below,
  // another transaction that wants to change the row conflicts with this one.
  ASSERT_TRUE(
      holder->exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ESTOQUE_ATUAL - 4 WHERE ID = ?", std::vector<db::Param>{p}));
  // Written by the thread and read only after join, which is what makes the access safe without a
  // lock.
  DispatchOutcome moved;
  std::thread t([&] {
    moved = dispatch_channel(
        pool(), "stock-create-movement",
        with_user({{"tipoMovimento", "BONIFICACAO"}, {"idProduto", p}, {"quantidade", 3}, {"requestId", "abc"}}));
  });
  // Gives the movement time to reach the held row, so that the commit falls while it is in
  // conflict.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Has to come before join: the thread may be held up by this transaction, and the test would
  // then be waiting for a thread that waits for the test.
  ASSERT_TRUE(holder->commit());
  t.join();
  ASSERT_TRUE(moved.is_value()) << moved.error;
  // 10 - 4 + 3 = 9. Had the movement gone on with the stock it could see at first, it would have
  // written 13 and lost the other change.
  EXPECT_EQ(product_row(p).at("ESTOQUE_ATUAL"), 9);
  auto m = movements(p);
  // Running again must not leave traces of the first attempt: there is one ledger row, and its
  // starting balance is 6, the stock after the other writer.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("SALDO_ANTERIOR"), 6);
  EXPECT_EQ(m[0].at("SALDO_POSTERIOR"), 9);
}

// ---- the stock card ----------------------------------------------------------

// While a terminal keeps moving the product, every card read adds up: the
// period reaching today ends at the stock the card shows.
TEST_F(StockDb, StockCardAddsUpWhileTheProductMoves) {
  const int64_t p = product("Arroz", 5000, 4);
  // Atomic because the test sets it while the mover reads it. It is the mover's only way out of
  // its loop.
  std::atomic<bool> done{false};
  // The outcome of each movement is not looked at here. What matters is that changes keep arriving
  // during the reads, each under a request id of its own so that none can pass for a repeat of an
  // earlier one.
  std::thread mover([&] {
    for (int i = 0; !done; ++i)
      dispatch_channel(pool(), "stock-create-movement",
                       with_user({{"tipoMovimento", i % 2 ? "BONIFICACAO" : "PERDA_AVARIA"},
                                  {"idProduto", p},
                                  {"quantidade", 1},
                                  {"requestId", "mv" + std::to_string(i)}}));
  });
  // Mismatches are counted and checked after the mover has stopped, since a single torn read among
  // many is enough to fail the test.
  int mismatched = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int reads = 0; std::chrono::steady_clock::now() < until; ++reads) {
    // With no dataFim the period is open towards today, so its closing balance and the current
    // stock describe the same moment. They differ only if the card reads the stock and the
    // movements from different states of the database.
    auto card = dispatch_channel(pool(), "stock-kardex-product", {{"idProduto", p}, {"dataInicio", "2000-01-01"}});
    ASSERT_TRUE(card.is_value()) << card.error;
    const json& s = card.value.at("resumo");
    if (s.at("saldoFinalPeriodo") != s.at("estoqueAtual")) ++mismatched;
  }
  // Must be set before join, or the mover never leaves its loop.
  done = true;
  mover.join();
  EXPECT_EQ(mismatched, 0);
  // Without enough movements the loop above would prove nothing, as a product at rest always adds
  // up.
  EXPECT_GT(movements(p).size(), 10u);
}

TEST_F(StockDb, StockCardRunsFromTheCurrentStockBackwards) {
  // The stock of 9 is what the three movements below add up to: 10 - 3 + 2. The card starts from
  // this number and works backwards.
  const int64_t p = product("Farinha", 9, 4);
  // Written directly so that the dates lie in the past. The balance columns are left out, so the
  // card cannot copy balances from the rows and has to work them out.
  const std::string ins =
      "INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, DATA_HORA, CUSTO_UNITARIO, "
      "ORIGEM_TIPO) VALUES (?, ?, ?, ?, ?, 'MANUAL')";
  sql(ins, {p, "ENTRADA_COMPRA", int64_t{10}, "2024-03-01 10:00:00", 3.0});
  sql(ins, {p, "PERDA_AVARIA", int64_t{-3}, "2024-03-05 18:30:00", std::monostate{}});
  sql(ins, {p, "BONIFICACAO", int64_t{2}, "2024-03-09 08:00:00", 0.0});

  // One day, with the end given in blanks. The movement at 18:30 belongs to it, so the end date
  // covers its whole day. Backwards from 9: taking off the later 2 gives the closing 7, and
  // putting back the exit of 3 gives the opening 10.
  auto day5 = ok("stock-kardex-product",
                 {{"idProduto", std::to_string(p)}, {"dataInicio", "2024-03-05"}, {"dataFim", " 2024-03-05 "}});
  const json& s = day5.at("resumo");
  EXPECT_EQ(s.at("saldoInicial"), 10);
  EXPECT_EQ(s.at("totalSaidas"), 3);
  EXPECT_EQ(s.at("saldoFinalPeriodo"), 7);
  EXPECT_EQ(s.at("estoqueAtual"), 9);
  // Three units at the product's cost of 4.
  EXPECT_EQ(s.at("valorSaidasCusto"), 12);  // the NULL cost is the product's current cost
  ASSERT_EQ(day5.at("rows").size(), 1u);
  EXPECT_EQ(day5.at("rows")[0].at("SALDO_ANT_CALC"), 10);
  EXPECT_EQ(day5.at("rows")[0].at("SALDO_ACUMULADO"), 7);
  EXPECT_EQ(day5.at("rows")[0].at("CUSTO_UNITARIO"), 4);
  EXPECT_EQ(day5.at("periodo"), (json{{"dataInicio", "2024-03-05"}, {"dataFim", "2024-03-05"}}));
  EXPECT_EQ(day5.at("produto").at("DESCRICAO"), "Farinha");

  // Without dates the period takes in every movement, so working back from 9 through +2, -3 and
  // +10 must end at 0.
  auto all = ok("stock-kardex-product", {{"idProduto", p}});
  EXPECT_EQ(all.at("resumo").at("saldoInicial"), 0);
  EXPECT_EQ(all.at("resumo").at("saldoFinalPeriodo"), 9);
  EXPECT_EQ(all.at("resumo").at("totalEntradas"), 12);
  // 10 × 3 + 2 × 0 = 30. If a stored cost of 0 were treated like a missing one, the two bonus
  // units would count at 4 each and the sum would be 38.
  EXPECT_EQ(all.at("resumo").at("valorEntradasCusto"), 30);  // the stored 0 stays 0
  EXPECT_EQ(all.at("resumo").at("totalMovimentacoes"), 3);

  EXPECT_EQ(fails("stock-kardex-product", {{"idProduto", p}, {"dataInicio", "2024-02-01"}, {"dataFim", "2024-01-31"}}),
            "A data inicial deve ser anterior ou igual à data final.");
  // Well formed but not in the calendar, so checking the pattern alone would let it through.
  EXPECT_EQ(fails("stock-kardex-product", {{"idProduto", p}, {"dataInicio", "2024-02-30"}}), "Data inválida.");
  EXPECT_EQ(fails("stock-kardex-product", {{"idProduto", 0}}),
            "error: Produto, deve ser um número inteiro maior que zero.");
  EXPECT_EQ(fails("stock-kardex-product", {{"idProduto", 2147480000}}),
            "erro Firebird: error: Produto não encontrado.");
}

// ---- inventories -------------------------------------------------------------

TEST_F(StockDb, InventoryPreloadsOneSuppliersProducts) {
  const int64_t sup = supplier("Laticínios Serra");
  // One cost is negative and the other has three decimals, to show how the preload cleans them: -3
  // becomes 0 and 2.349 becomes 2.35.
  const int64_t a = product("Manteiga", 4.5, -3, "Produto", sup), b = product("Iogurte", 7, 2.349, "Produto", sup);
  // Neither this product without a supplier nor the supplier's service below may be loaded, which
  // is why the total is 2.
  product("Leite avulso", 3, 1);
  product("Entrega", 0, 0, "Serviço", sup);
  auto r = ok("stock-inventory-create",
              with_user({{"carregarTodos", true}, {"idFornecedor", std::to_string(sup)}, {"observacao", " balanço "}}));
  EXPECT_EQ(r.at("totalItens"), 2);
  const int64_t inv = r.at("id").get<int64_t>();
  auto lines = rows(
      "SELECT ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA, CUSTO_UNITARIO FROM "
      "INVENTARIO_ITENS WHERE ID_INVENTARIO = ? ORDER BY ID_PRODUTO",
      {inv});
  ASSERT_EQ(lines.size(), 2u);
  // A preloaded line starts with the count equal to the stock, so a product nobody counts shows no
  // difference.
  EXPECT_EQ(
      lines[0],
      (json{
          {"ID_PRODUTO", a}, {"ESTOQUE_SISTEMA", 4.5}, {"ESTOQUE_CONTADO", 4.5}, {"DIFERENCA", 0}, {"CUSTO_UNITARIO", 0}}));
  EXPECT_EQ(lines[1].at("ID_PRODUTO"), b);
  EXPECT_EQ(lines[1].at("CUSTO_UNITARIO"), 2.35);
  auto got = ok("stock-inventory-get", {{"id", inv}});
  EXPECT_EQ(got.at("inventario").at("OBSERVACAO"), "balanço");
  EXPECT_EQ(got.at("inventario").at("NOME_USUARIO"), "Gerente");
  EXPECT_EQ(got.at("inventario").at("TOTAL_ITENS"), 2);

  // As with negative stock, the text "true" is not the boolean. The session is still created, only
  // without lines.
  auto none = ok("stock-inventory-create", with_user({{"carregarTodos", "true"}, {"idFornecedor", sup}}));
  EXPECT_EQ(none.at("totalItens"), 0);
  auto list = ok("stock-inventory-list", json::object());
  ASSERT_FALSE(list.empty());
  // The newest session comes first, and the one just made is the newest in the suite's shared
  // database.
  EXPECT_EQ(list[0].at("ID"), none.at("id"));
  EXPECT_EQ(list[0].at("STATUS"), "ABERTO");

  for (json bad : {json(0), json(2.5), json("abc")})
    EXPECT_EQ(fails("stock-inventory-get", {{"id", bad}}),
              "error: Inventário, deve ser um número inteiro maior que zero.");
  EXPECT_EQ(fails("stock-inventory-get", {{"id", 2147480000}}),
            "erro Firebird: error: Sessão de inventário não encontrada.");
  // The user exists but the request carries no privilege, and that is refused as a lack of
  // permission.
  EXPECT_EQ(fails("stock-inventory-create", {{"user", {{"id", user_id_}}}}),
            "Sem permissão para iniciar inventário de estoque.");
}

TEST_F(StockDb, InventoryCountsSummaryFinalisationAndClosing) {
  const int64_t inv = ok("stock-inventory-create", with_user({{"observacao", "anual"}})).at("id").get<int64_t>();
  const std::string n = std::to_string(inv);
  // The differences to follow: product a is counted 2 over, b 3 under and c exactly right. The
  // service has no stock to compare.
  const int64_t a = product("Biscoito", 8, 3.5), b = product("Bolacha", 5, 10), c = product("Torrada", 13, 1),
                svc = product("Montagem", 0, 0, "Serviço");
  auto save = [&](json items) {
    return ok("stock-inventory-save-items", with_user({{"idInventario", inv}, {"itens", items}}));
  };
  // Five entries make three lines: the two for b fall together and the service is passed over
  // without an error. The comma in "13,000" is a decimal one, so it means 13 and not thirteen
  // thousand.
  auto saved = save({{{"idProduto", a}, {"estoqueContado", 10}, {"observacao", " achados "}},
                     {{"idProduto", b}, {"estoqueContado", 1}},
                     {{"idProduto", b}, {"estoqueContado", "2"}},
                     {{"idProduto", c}, {"estoqueContado", "13,000"}},
                     {{"idProduto", svc}, {"estoqueContado", 9}}});
  EXPECT_EQ(saved, (json{{"success", true}, {"totalItens", 3}, {"totalDivergencias", 2}}));
  auto got = ok("stock-inventory-get", {{"id", inv}});
  // The impact sets surplus against shortage at each product's cost: 2 × 3.5 - 3 × 10 = -23.
  EXPECT_EQ(got.at("resumo"), (json{{"totalItens", 3},
                                    {"totalDivergencias", 2},
                                    {"sobrasUnidades", 2},
                                    {"faltasUnidades", 3},
                                    {"impactoFinanceiro", -23}}));
  // Whole unit sums are written as integers.
  EXPECT_EQ(got.at("resumo").at("sobrasUnidades").dump(), "2");
  // Compared as text because json treats 3 and 3.0 as equal, so a comparison of values would not
  // notice a change in the form.
  EXPECT_EQ(got.at("resumo").at("faltasUnidades").dump(), "3");
  auto count_of = [&](int64_t p) {
    return rows("SELECT ESTOQUE_CONTADO FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ? AND ID_PRODUTO = ?", {inv, p})
        .at(0)
        .at("ESTOQUE_CONTADO");
  };
  EXPECT_EQ(count_of(b), 2);   // the last count of the product wins
  EXPECT_EQ(count_of(c), 13);  // "13,000" is its stock

  // A failing item saves nothing of the request.
  EXPECT_EQ(fails("stock-inventory-save-items", with_user({{"idInventario", inv},
                                                           {"itens",
                                                            {{{"idProduto", a}, {"estoqueContado", 11}},
                                                             {{"idProduto", b}, {"estoqueContado", 1000001}}}}})),
            "erro Firebird: error: Quantidade contada fora do intervalo válido.");
  // The first item of the refused request was valid and asked for 11, so the old 10 shows that it
  // was undone.
  EXPECT_EQ(count_of(a), 10);

  // A sale since the last save: the finalisation posts against the stock now.
  sql("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 6 WHERE ID = ?", {a});
  // The count of 10 is the target and the stock now is 6, so the posting is +4 and not the +2 seen
  // when the count was saved.
  auto fin = ok("stock-inventory-finalize", with_user({{"idInventario", inv}, {"requestId", "r1"}}));
  EXPECT_EQ(fin, (json{{"success", true}, {"id", inv}, {"totalItens", 3}, {"totalDivergencias", 2}}));
  EXPECT_EQ(product_row(a).at("ESTOQUE_ATUAL"), 10);
  EXPECT_EQ(product_row(b).at("ESTOQUE_ATUAL"), 2);
  EXPECT_EQ(product_row(c).at("ESTOQUE_ATUAL"), 13);
  auto ma = movements(a);
  ASSERT_EQ(ma.size(), 1u);
  // The movement names the session twice, as document id and as "INV-" reference, and is valued at
  // 4 × 3.5 = 14. The line's own note comes after the session number, without its blanks.
  EXPECT_EQ(ma[0], (json{{"TIPO_MOVIMENTO", "INVENTARIO_SOBRA"},
                         {"QUANTIDADE", 4},
                         {"ID_DOCUMENTO", inv},
                         {"SALDO_ANTERIOR", 6},
                         {"SALDO_POSTERIOR", 10},
                         {"CUSTO_UNITARIO", 3.5},
                         {"VALOR_TOTAL", 14},
                         {"ID_USUARIO", user_id_},
                         {"ID_FORNECEDOR", nullptr},
                         {"ORIGEM_TIPO", "INVENTARIO"},
                         {"DOC_EXTERNO", "INV-" + n},
                         {"OBSERVACAO", "Inventário #" + n + ": achados"}}));
  // This line had no note of its own, so the session's note "anual" takes its place.
  auto mb = movements(b);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0].at("TIPO_MOVIMENTO"), "INVENTARIO_FALTA");
  EXPECT_EQ(mb[0].at("QUANTIDADE"), -3);
  EXPECT_EQ(mb[0].at("OBSERVACAO"), "Inventário #" + n + ": anual");
  // A count that equals the stock posts nothing, though the line is still among the three items.
  EXPECT_TRUE(movements(c).empty());
  EXPECT_EQ(ok("stock-inventory-get", {{"id", inv}}).at("inventario").at("STATUS"), "FINALIZADO");

  // A closed session stays closed to finalising, cancelling and counting. Without this a repeated
  // finalisation could post against the stock a second time.
  EXPECT_EQ(fails("stock-inventory-finalize", with_user({{"idInventario", inv}})),
            "erro Firebird: error: Este inventário já foi finalizado ou cancelado.");
  EXPECT_EQ(fails("stock-inventory-cancel", with_user({{"idInventario", inv}})),
            "erro Firebird: error: Apenas inventários em aberto podem ser cancelados.");
  // The empty list makes sure the refusal comes from the session's state and not from an item.
  EXPECT_EQ(fails("stock-inventory-save-items", with_user({{"idInventario", inv}, {"itens", json::array()}})),
            "erro Firebird: error: Apenas inventários em aberto podem receber contagens.");
  EXPECT_EQ(movements(a).size(), 1u);
}

// Counts keep the three decimals stock keeps: a weighed product counted in
// kilos posts the exact difference, and a fourth decimal is refused whole.
TEST_F(StockDb, InventoryCountsWeighedProductsToTheGram) {
  const int64_t inv = ok("stock-inventory-create", with_user({})).at("id").get<int64_t>();
  const int64_t banana = product("Banana kg", 30, 4), grams = product("Presunto kg", 12.345, 40),
                less = product("Salame kg", 7.25, 50);
  // The first item is valid and the second has four decimals. No line at all may be stored, so the
  // number is neither rounded nor skipped.
  EXPECT_EQ(fails("stock-inventory-save-items",
                  with_user({{"idInventario", inv},
                             {"itens", {{{"idProduto", banana}, {"estoqueContado", "28,5"}},
                                        {{"idProduto", less}, {"estoqueContado", 0.1234}}}}})),
            "erro Firebird: error: Use até 3 casas decimais.");
  EXPECT_TRUE(rows("SELECT ID FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ?", {inv}).empty());
  // The same decimal count arrives with a comma, with a point and as a plain number.
  ok("stock-inventory-save-items", with_user({{"idInventario", inv},
                                              {"itens",
                                               {{{"idProduto", banana}, {"estoqueContado", "28,5"}},
                                                {{"idProduto", grams}, {"estoqueContado", "12.345"}},
                                                {{"idProduto", less}, {"estoqueContado", 6}}}}}));
  auto fin = ok("stock-inventory-finalize", with_user({{"idInventario", inv}}));
  // Banana goes from 30 to 28.5 and salami from 7.25 to 6. The ham matches at 12.345, which holds
  // only if no decimal is lost on the way from the text to the comparison.
  EXPECT_EQ(fin.at("totalDivergencias"), 2);
  EXPECT_EQ(product_row(banana).at("ESTOQUE_ATUAL"), 28.5);
  EXPECT_EQ(product_row(grams).at("ESTOQUE_ATUAL"), 12.345);
  EXPECT_TRUE(movements(grams).empty());
  auto b = movements(banana);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].at("QUANTIDADE"), -1.5);
  EXPECT_EQ(b[0].at("SALDO_POSTERIOR"), 28.5);
  auto m = movements(less);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("QUANTIDADE"), -1.25);
  EXPECT_EQ(m[0].at("SALDO_ANTERIOR"), 7.25);
  EXPECT_EQ(product_row(less).at("ESTOQUE_ATUAL"), 6);
}

TEST_F(StockDb, InventoryWithoutNotesAndCancellation) {
  const int64_t p = product("Pão", 3, 0.5);
  const int64_t inv = ok("stock-inventory-create", with_user({})).at("id").get<int64_t>();
  // A session without lines cannot be closed as finished, so an empty balance is not mistaken for
  // a completed one.
  EXPECT_EQ(fails("stock-inventory-finalize", with_user({{"idInventario", inv}})),
            "erro Firebird: error: Adicione pelo menos um produto contado antes de finalizar o inventário.");
  EXPECT_EQ(fails("stock-inventory-save-items", with_user({{"idInventario", inv}, {"itens", "x"}})),
            "Lista de itens do inventário inválida.");
  // A negative count is accepted: from a stock of 3 down to -5 the posting is -8.
  ok("stock-inventory-save-items",
     with_user({{"idInventario", inv}, {"itens", json::array({{{"idProduto", p}, {"estoqueContado", -5}}})}}));
  ok("stock-inventory-finalize", with_user({{"idInventario", inv}}));
  auto m = movements(p);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].at("QUANTIDADE"), -8);
  // Neither the line nor the session has a note, so this fixed text with the session number is
  // used.
  EXPECT_EQ(m[0].at("OBSERVACAO"), "Ajuste por balanço/inventário físico #" + std::to_string(inv));

  const int64_t q = product("Broa", 2, 1);
  const int64_t other = ok("stock-inventory-create", with_user({})).at("id").get<int64_t>();
  // Nine are counted against a stock of 2, so any posting by the cancellation would show in the
  // stock.
  ok("stock-inventory-save-items",
     with_user({{"idInventario", other}, {"itens", json::array({{{"idProduto", q}, {"estoqueContado", 9}}})}}));
  EXPECT_EQ(ok("stock-inventory-cancel", with_user({{"idInventario", other}})),
            (json{{"success", true}, {"id", other}}));
  EXPECT_EQ(product_row(q).at("ESTOQUE_ATUAL"), 2);
  EXPECT_EQ(fails("stock-inventory-finalize", with_user({{"idInventario", other}})),
            "erro Firebird: error: Este inventário já foi finalizado ou cancelado.");
  EXPECT_EQ(fails("stock-inventory-cancel", with_user({{"idInventario", 2147480000}})),
            "erro Firebird: error: Inventário não encontrado.");
}

// Products are read a hundred at a time and lines written several to a
// statement: a missing product past the first chunk still refuses the whole
// request, and a product on two lines is finalised against its first count.
TEST_F(StockDb, InventoryOfMoreLinesThanOneReadFailsWholeAndPostsEachLine) {
  // Takes three reads of a hundred, the last one partly filled.
  constexpr int kCount = 230;
  std::vector<int64_t> ids;
  std::vector<double> stock;
  for (int k = 0; k < kCount; ++k) {
    // The fractions are sums of a half and an eighth, which a double holds exactly, so the later
    // comparisons need no tolerance. For k = 12 the stock is 5 + 0.5 + 0.125 = 5.625.
    stock.push_back(k % 7 + (k % 3 == 0 ? 0.5 : 0) + (k % 4 == 0 ? 0.125 : 0));
    ids.push_back(product("Granel " + std::to_string(k), stock.back(), k % 9));
  }
  auto count_of = [](int k) { return k % 5; };
  // Index 150 lies in the second hundred, past the first read and with more products after it.
  const int64_t gone = ids[150];
  sql("DELETE FROM ESTOQUE WHERE ID = ?", {gone});
  const int64_t inv = ok("stock-inventory-create", with_user({})).at("id").get<int64_t>();
  auto items = [&](bool with_gone) {
    json list = json::array();
    // Sent in descending order, so the ascending order of the stored lines further down cannot
    // come from the request.
    for (int k = kCount - 1; k >= 0; --k)
      if (with_gone || ids[k] != gone) list.push_back({{"idProduto", ids[k]}, {"estoqueContado", count_of(k)}});
    return list;
  };
  auto lines_of = [&] {
    return rows(
        "SELECT ID_PRODUTO, ESTOQUE_SISTEMA, DIFERENCA FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ? ORDER BY ID",
        {inv});
  };
  const std::string missing = "erro Firebird: error: Produto #" + std::to_string(gone) + " não encontrado.";
  EXPECT_EQ(fails("stock-inventory-save-items", with_user({{"idInventario", inv}, {"itens", items(true)}})), missing);
  EXPECT_TRUE(lines_of().empty());
  EXPECT_EQ(
      ok("stock-inventory-save-items", with_user({{"idInventario", inv}, {"itens", items(false)}})).at("totalItens"),
      kCount - 1);
  const auto saved = lines_of();
  ASSERT_EQ(saved.size(), size_t{kCount - 1});
  EXPECT_EQ(saved.front().at("ID_PRODUTO"), ids[0]);  // added in ascending product id
  EXPECT_EQ(saved.back().at("ID_PRODUTO"), ids[kCount - 1]);

  // A line of the deleted product in the middle: nothing of the finalisation stays.
  sql("INSERT INTO INVENTARIO_ITENS (ID_INVENTARIO, ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA) VALUES "
      "(?, ?, 0, 4, 4)",
      {inv, gone});
  // By now every other line is valid, so the refusal has to undo whatever was already posted for
  // the products before the missing one.
  EXPECT_EQ(fails("stock-inventory-finalize", with_user({{"idInventario", inv}})), missing);
  EXPECT_EQ(lines_of().size(), size_t{kCount});
  EXPECT_EQ(lines_of().front(), saved.front());
  // The first and last product and the two next to the missing one, so both sides of the failure
  // are looked at.
  for (int k : {0, 149, 151, kCount - 1}) {
    EXPECT_EQ(product_row(ids[k]).at("ESTOQUE_ATUAL"), stock[k]) << k;
    EXPECT_TRUE(movements(ids[k]).empty()) << k;
  }
  EXPECT_EQ(ok("stock-inventory-get", {{"id", inv}}).at("inventario").at("STATUS"), "ABERTO");

  // Without it, and with a second line of product 200 (counted 9) after its first.
  sql("DELETE FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ? AND ID_PRODUTO = ?", {inv, gone});
  sql("INSERT INTO INVENTARIO_ITENS (ID_INVENTARIO, ID_PRODUTO, ESTOQUE_SISTEMA, ESTOQUE_CONTADO, DIFERENCA) VALUES "
      "(?, ?, 0, 9, 9)",
      {inv, ids[200]});
  auto fin = ok("stock-inventory-finalize", with_user({{"idInventario", inv}}));
  // Counts the expected divergences independently of the answer, to be compared with it at the
  // end.
  int adjusted = 0;
  for (int k = 0; k < kCount; ++k) {
    if (ids[k] == gone) continue;
    const double before = stock[k], after = count_of(k);
    auto m = movements(ids[k]);
    // Two lines for one product post one after the other: the first takes the stock from 4.125 to
    // the count of 0, the second from 0 to 9. Had both started from 4.125, the second would post
    // 4.875.
    if (k == 200) {
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[1].at("SALDO_ANTERIOR"), after);
      EXPECT_EQ(m[1].at("QUANTIDADE"), 9 - after);
      EXPECT_EQ(product_row(ids[k]).at("ESTOQUE_ATUAL"), 9);
      // With the second movement checked and removed, the first goes through the same checks as
      // every other product's.
      m.pop_back();
      ++adjusted;
    } else {
      EXPECT_EQ(product_row(ids[k]).at("ESTOQUE_ATUAL"), after) << k;
    }
    // Product 1 is such a case, with a stock of 1 and a count of 1.
    if (before == after) {
      EXPECT_TRUE(m.empty()) << k;
      continue;
    }
    ++adjusted;
    ASSERT_EQ(m.size(), 1u) << k;
    // For k = 6 the stock is 6.5 and the count 1, so the quantity is -5.5 and the value at a cost
    // of 6 is 33.
    EXPECT_EQ(m[0].at("QUANTIDADE"), round_qty3(after - before)) << k;
    EXPECT_EQ(m[0].at("SALDO_ANTERIOR"), before) << k;
    EXPECT_EQ(m[0].at("TIPO_MOVIMENTO"), after > before ? "INVENTARIO_SOBRA" : "INVENTARIO_FALTA") << k;
    EXPECT_EQ(m[0].at("VALOR_TOTAL"), round_cents(std::fabs(after - before) * (k % 9))) << k;
  }
  // The total counts lines, not products: 229 products remain, and the second line of product 200
  // brings it back to 230. Both of that product's postings count as divergences.
  EXPECT_EQ(fin, (json{{"success", true}, {"id", inv}, {"totalItens", kCount}, {"totalDivergencias", adjusted}}));
}

// ---- CSV export --------------------------------------------------------------

std::string read_bytes(const fs::path& p) {
  // Binary, because the line ends are part of what is compared. A file that cannot be opened reads
  // as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(StockDb, CsvExportWritesOnlyUnderTheExportFolders) {
  // Lies under the documents folder that SetUpTestSuite names in the environment. The folder is
  // made here because the export reports a missing folder and does not create it.
  const fs::path docs = dirs_->root() / "docs" / "Quintavelor";
  fs::create_directories(docs);
  const std::string dest = (docs / "estoque.csv").string();
  // Shows how each kind of cell is written: a semicolon or quote forces quotes, null and true
  // become empty, and line breaks turn into blanks. The entry that is no list becomes an empty
  // line and still counts among the 4 rows.
  auto r = ok(
      "export-report-csv",
      {{"headers", {"Código", "Produto"}},
       {"rows", {{7, "Café; moído"}, {2.5, nullptr, true, "a\"b"}, "não é linha", json::array({"linha1\r\nlinha2"})}},
       {"filePath", " " + dest + " "},
       {"user", admin()}});
  EXPECT_EQ(r, (json{{"success", true}, {"canceled", false}, {"filePath", dest}, {"rows", 4}}));
  // The file opens with the UTF-8 byte order mark. The literal is split after it because the C of
  // "Código" is a hexadecimal digit and would otherwise be read as part of the escape.
  EXPECT_EQ(read_bytes(dest),
            "\xEF\xBB\xBF"
            "Código;Produto\r\n7;\"Café; moído\"\r\n2.5;;;\"a\"\"b\"\r\n\r\nlinha1  linha2\r\n");

  // No path was given and none was chosen, which is reported as a cancelled export and not as an
  // error.
  EXPECT_EQ(ok("export-report-csv",
               {{"headers", json::array()}, {"rows", json::array()}, {"fileName", "relatório março.csv"}}),
            (json{{"success", true}, {"canceled", true}}));
  EXPECT_EQ(fails("export-report-csv", {{"rows", json::array()}}), "Cabeçalhos do relatório ausentes.");
  EXPECT_EQ(fails("export-report-csv", "x"), "Cabeçalhos do relatório ausentes.");
  EXPECT_EQ(fails("export-report-csv", {{"headers", json::array()}, {"rows", "1"}}), "Linhas do relatório ausentes.");

  // The place is permitted but its last folder does not exist, so the message is about the missing
  // folder and not about the destination.
  const std::string missing = (docs / "nao-existe" / "a.csv").string();
  EXPECT_EQ(
      fails("export-report-csv", {{"headers", json::array({"A"})}, {"rows", json::array()}, {"filePath", missing}}),
      "Falha ao salvar arquivo CSV '" + missing + "': arquivo ou pasta não encontrado (ENOENT)");
  // The data folders hold the program's own settings and credentials.
  const fs::path settings = platform::local_app_data_dir() / "install-config.json";
  // The file is given known contents first, so that the last check of the test can tell a refused
  // export from one that replaced it.
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "{}";
  // The second path begins inside the export folder and leaves it through "..", so comparing the
  // beginning of the text would not be enough.
  for (const std::string& outside : {std::string("/etc/quintavelor-teste.csv"), (docs / ".." / "fora.csv").string(),
                                     settings.string(), (platform::program_data_dir() / "x.csv").string()})
    EXPECT_EQ(
        fails("export-report-csv", {{"headers", json::array({"A"})}, {"rows", json::array()}, {"filePath", outside}}),
        "Falha ao salvar arquivo CSV '" + outside + "': destino não permitido");
  // A link inside the export folder that leads out of it does not count.
  fs::create_directory_symlink(dirs_->root(), docs / "atalho");
  const std::string via_link = (docs / "atalho" / "x.csv").string();
  EXPECT_EQ(
      fails("export-report-csv", {{"headers", json::array({"A"})}, {"rows", json::array()}, {"filePath", via_link}}),
      "Falha ao salvar arquivo CSV '" + via_link + "': destino não permitido");
  // This is where the link leads, so a file here would mean that the export followed it.
  EXPECT_FALSE(fs::exists(dirs_->root() / "x.csv"));
  EXPECT_EQ(read_bytes(settings.string()), "{}");
}

TEST_F(StockDb, CsvExportAsksTheDialogWithASafeNameAndWritesWhereTheUserChose) {
  // Outside the export folder of the previous test. A path the user picks in the dialog is not
  // held to that folder, while one sent in the request is.
  const fs::path chosen = dirs_->root() / "escolhido.csv";
  std::vector<std::string> proposed;
  CsvExportServices services;
  // Stands in for the dialog and keeps the names it is offered. The first call returns a path with
  // a blank and a line break around it, which must be trimmed; the second returns nothing, as when
  // the user closes the dialog.
  services.choose_destination = [&](const std::string& name) -> std::optional<std::string> {
    proposed.push_back(name);
    return proposed.size() == 1 ? std::optional<std::string>(" " + chosen.string() + "\n") : std::nullopt;
  };
  const json payload = {
      {"headers", json::array({"Qtd"})}, {"rows", {{"1,5"}, {"2"}}}, {"fileName", " relatório março.csv "}};
  // Calls the dispatcher directly, because dispatch_channel as used here has no parameter for the
  // services.
  auto o = stock_operations_dispatch(pool(), "reports.exportCsv", payload, services);
  ASSERT_TRUE(o.is_value()) << o.error;
  EXPECT_EQ(o.value, (json{{"success", true}, {"canceled", false}, {"filePath", chosen.string()}, {"rows", 2}}));
  // The comma needs no quotes, since the columns are separated by semicolons.
  EXPECT_EQ(read_bytes(chosen), "\xEF\xBB\xBFQtd\r\n1,5\r\n2\r\n");
  o = stock_operations_dispatch(pool(), "reports.exportCsv", json{{"headers", json::array()}, {"rows", json::array()}},
                                services);
  EXPECT_EQ(o.value, (json{{"success", true}, {"canceled", true}}));
  ASSERT_EQ(proposed.size(), 2u);
  // Each accented letter and each blank inside becomes one underscore, though an accented letter
  // takes two bytes. The outer blanks are gone.
  EXPECT_EQ(proposed[0], "relat_rio_mar_o.csv");
  // With no fileName in the request the proposal is a generated one, of which only the beginning
  // is fixed.
  EXPECT_TRUE(proposed[1].starts_with("relatorio_estoque_")) << proposed[1];
}

// ---- suppliers ---------------------------------------------------------------

TEST_F(StockDb, SupplierDeleteTakesEveryIdentifierFormAndFreesItsProducts) {
  const int64_t s1 = supplier("Fornecedor Um"), s2 = supplier("Fornecedor Dois"), s3 = supplier("Fornecedor Três"),
                s4 = supplier("Fornecedor Quatro");
  const int64_t p = product("Produto do Um", 1, 1, "Produto", s1);
  // The forms a screen may send: text, text with blanks, a number and an object with the id
  // inside. Each deletes a supplier of its own, so one form failing cannot be hidden by another.
  const json forms[] = {json(std::to_string(s1)), json(" " + std::to_string(s2) + " "), json(s3),
                        json{{"id", std::to_string(s4)}}};
  for (const auto& f : forms) EXPECT_EQ(ok("db-delete-supplier", f), json::array()) << f.dump();
  EXPECT_TRUE(rows("SELECT ID FROM FORNECEDORES WHERE ID IN (?, ?, ?, ?)", {s1, s2, s3, s4}).empty());
  // Deleting the supplier keeps its products and only clears their link to it.
  EXPECT_EQ(product_row(p).at("ID_FORNECEDOR"), nullptr);

  // Its id is used behind the signs "--" and "-+" below. A lenient reader that got a number out of
  // those would delete this supplier, which the last check of the test would show.
  const int64_t keep = supplier("Fica");
  // A number with a decimal point is refused even when it is whole, as 12.0 is, and 3000000000 is
  // beyond the 32-bit range.
  for (json bad :
       {json("12a"), json(0), json(-3), json(12.5), json(12.0), json(3000000000LL), json(nullptr), json{{"id", "x"}},
        json("--" + std::to_string(keep)), json("-+" + std::to_string(keep)), json{{"id", "--" + std::to_string(keep)}}})
    EXPECT_EQ(fails("db-delete-supplier", bad), "Identificador de fornecedor inválido.") << bad.dump();
  EXPECT_EQ(fails("db-update-supplier", {{"id", 3000000000LL}, {"razao_social", "X"}}),
            "Identificador de fornecedor inválido.");
  // A bare id is enough to delete but not to update, which needs an object.
  EXPECT_EQ(fails("db-update-supplier", json(keep)), "Identificador de fornecedor inválido.");
  // Deleting an id that no supplier has succeeds with the same empty list, so repeating a deletion
  // does no harm.
  EXPECT_EQ(ok("db-delete-supplier", json(2147480000)), json::array());
  EXPECT_EQ(rows("SELECT ID FROM FORNECEDORES WHERE ID = ?", {keep}).size(), 1u);
}

TEST_F(StockDb, SupplierCreateUpdateAndSearches) {
  // Refused whole: no company name, a CNPJ or CPF off by its check digits.
  const struct {
    json fields;
    std::string message;
  } refused[] = {
      {{{"nome_fantasia", "Sem Nome"}}, "Informe a razão social do fornecedor."},
      {{{"razao_social", "  "}}, "Informe a razão social do fornecedor."},
      {{{"razao_social", "Beta"}, {"cnpj_cpf", "11.222.333/0001-00"}}, "CNPJ inválido: confira os dígitos."},
      {{{"razao_social", "Beta"}, {"cnpj_cpf", "111.111.111-11"}}, "CPF inválido: confira os dígitos."},
  };
  // A count is enough here, because the table also holds the suppliers of the other tests.
  const size_t before = rows("SELECT ID FROM FORNECEDORES", {}).size();
  // The CPF made of ones satisfies the check-digit arithmetic, as 54 × 10 and 65 × 10 both leave 1
  // when divided by 11. Its refusal therefore depends on repeated digits being turned away as
  // well.
  for (const auto& c : refused) EXPECT_EQ(fails("db-create-supplier", c.fields), c.message) << c.fields.dump();
  EXPECT_EQ(rows("SELECT ID FROM FORNECEDORES", {}).size(), before);

  auto made = ok("db-create-supplier", {{"razao_social", "Zeta Distribuidora"},
                                        {"nome_fantasia", "Zeta"},
                                        {"cnpj_cpf", 11222333000181LL},
                                        {"contato", ""},
                                        {"id", 999}});
  const int64_t id = made.at(0).at("ID").get<int64_t>();
  // Reads again on every call, so each use sees the state after the last request.
  auto row = [&] { return rows("SELECT * FROM FORNECEDORES WHERE ID = ?", {id}).at(0); };
  EXPECT_EQ(row().at("CNPJ_CPF"), "11222333000181");
  // The company name is required on every update, also when the stored row already has one, and
  // the refused request changes nothing.
  EXPECT_EQ(fails("db-update-supplier", {{"id", id}, {"nome_fantasia", "Zeta"}}), "Informe a razão social do fornecedor.");
  EXPECT_EQ(row().at("RAZAO_SOCIAL"), "Zeta Distribuidora");
  EXPECT_EQ(row().at("CONTATO"), "");

  // An update replaces the whole record: the trade name and tax id are not sent, so they become
  // NULL, while an e-mail sent as empty text stays empty. The house number arrives as a number and
  // is stored as text.
  EXPECT_EQ(ok("db-update-supplier",
               {{"id", " " + std::to_string(id)}, {"razao_social", "Zeta Ltda"}, {"email", ""}, {"numero", 120}}),
            json::array());
  const json r = row();
  EXPECT_EQ(r.at("RAZAO_SOCIAL"), "Zeta Ltda");
  EXPECT_EQ(r.at("EMAIL"), "");
  EXPECT_EQ(r.at("NUMERO"), "120");
  EXPECT_EQ(r.at("NOME_FANTASIA"), nullptr);
  EXPECT_EQ(r.at("CNPJ_CPF"), nullptr);

  // Sends the name again along with the other fields, as an update without it would be refused.
  // The tax id is stored with its punctuation this time, which the search for "333/0001" relies
  // on.
  ok("db-update-supplier",
     {{"id", id}, {"razao_social", "Zeta Ltda"}, {"nome_fantasia", "Casa Émile"}, {"cnpj_cpf", "11.222.333/0001-81"}});
  // Collects the ids of a list, in its order.
  auto names = [](const json& list) {
    std::vector<int64_t> ids;
    for (const auto& e : list) ids.push_back(e.at("ID").get<int64_t>());
    return ids;
  };
  // Looks for this one supplier, because other tests leave suppliers that may match the same text.
  auto has = [&](const json& list) {
    auto ids = names(list);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(has(ok("db-search-suppliers", "ta")));          // legal name, any case
  EXPECT_TRUE(has(ok("db-search-suppliers", "émile")));       // trade name, Unicode upper case
  EXPECT_TRUE(has(ok("db-search-suppliers", " 333/0001 ")));  // tax id as typed
  EXPECT_FALSE(has(ok("db-search-suppliers", "zzz")));
  EXPECT_EQ(ok("db-search-suppliers", std::string(300, 'z')), json::array());  // wider than the columns
  EXPECT_TRUE(has(ok("db-get-suppliers", json::object())));

  auto entities = ok("db-search-entities", "zeta");
  // The checks in the loop run only for a matching entry, so without this flag an answer that
  // lacks the supplier would pass.
  bool found = false;
  for (const auto& e : entities)
    if (e.at("ID") == id) {
      found = true;
      EXPECT_EQ(e.at("TIPO"), "FORNECEDOR");
      EXPECT_EQ(e.at("NOME"), "Zeta Ltda");
    }
  EXPECT_TRUE(found) << entities.dump();
  EXPECT_FALSE(has(ok("db-search-entities", "émile")));  // legal name only
}

}  // namespace
}  // namespace qv::stock

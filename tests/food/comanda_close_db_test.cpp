// Closing comandas into sales through "food-comanda-close", on one private
// database: payments and change, refusals that leave nothing behind, the
// sale's lines and stock, the once-only close under a request id, and
// closes that race each other and the waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "food/food_schema.hpp"
#include "food_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

using json = nlohmann::json;

// Tests send requests through channels such as "food-comanda-close" and then read the tables with
// SQL to see what was written. SetUp empties the comanda, sale, movement and session tables and
// puts back one open session and three products, so the tests share a database without inheriting
// each other's sales. The line helper inserts comanda lines directly, which lets a test pick
// totals and quantities freely. Refusals are checked by comparing counts() before and after, races
// by joining the threads first and then comparing totals. GoogleTest owns the environment that
// shared points at and deletes it.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(8)));

// The comanda tables are not listed, so a test can open another comanda between two snapshots, and
// has to check a comanda's status separately.
const char* const kWritten[] = {"VENDAS", "VENDA_ITENS", "VENDAS_PAGAMENTOS", "MOVIMENTACOES_ESTOQUE",
                                "BUSINESS_OPERATIONS"};

class ComandaClose : public test_db::FoodDbTest {
 protected:
  ComandaClose() : FoodDbTest(shared) {}
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without a
    // pool.
    ASSERT_TRUE(shared->pool);
    // Rows that store another row's id go before that row: lines before comandas, comandas and
    // payments before VENDAS, VENDAS before CAIXA_SESSOES. A foreign key between them could refuse
    // the opposite order.
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_COMANDAS", "FOOD_ENTREGAS", "VENDAS_PAGAMENTOS", "VENDA_ITENS",
                   "MOVIMENTACOES_ESTOQUE", "BUSINESS_OPERATIONS", "VENDAS", "CAIXA_SESSOES"})
      exec(std::string("DELETE FROM ") + t);
    // Ids from 9200 up belong to these tests. Lower ones stay, and counts() includes them in its
    // stock total.
    exec("DELETE FROM ESTOQUE WHERE ID >= 9200");
    exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE', ATIVO = 1");
    // A close needs an open session; RefusalsChangeNothing closes this one to get the refusal.
    exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
    // The stock figures further down start from these balances: 10 units of 9201, 2 kg of 9202 and
    // none for the service 9203.
    product(9201, "Prato feito", "Produto", 10, 4.0, "UN");
    product(9202, "Queijo", "Produto", 2, 30.0, "KG");
    product(9203, "Couvert artístico", "Serviço", 0, 0, "UN");
  }
  void product(int64_t id, const std::string& name, const std::string& type, double stock, double cost,
               const std::string& unit) {
    // The sale price is fixed at 1.0, which no expected sale line uses, so a close that priced
    // from the stock row instead of the comanda line would show.
    db::Param p[] = {id, name, type, 1.0, cost, stock, unit};
    auto r = shared->tdb->admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (?, "
        "?, ?, ?, ?, ?, ?)",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Meant for queries of one column, as it takes the first value of the row. No row and NULL both
  // give 0; SUM over no rows is NULL, so an empty sum also reads as 0.
  double num(const std::string& sql, std::vector<db::Param> params = {}) {
    const json r = row(sql, std::move(params));
    return r.empty() || r.begin()->is_null() ? 0.0 : r.begin()->get<double>();
  }
  // fee_pct is a percentage, so 10 means 10 %, and it is stored with the comanda for a close that
  // names no fee.
  int64_t open_table(int number, double fee_pct = 0) {
    return ok("food-comanda-open", {{"tipo", "MESA"}, {"idMesa", table_id(number)}, {"taxaServicoPct", fee_pct}})["id"]
        .get<int64_t>();
  }
  int64_t open_counter() { return ok("food-comanda-open", {{"tipo", "BALCAO"}})["id"].get<int64_t>(); }
  // A line as the launchers leave it, straight in the table.
  void line(int64_t comanda, std::optional<int64_t> product, double qty, double total,
            const std::string& status = "ATIVO") {
    db::Param p[] = {comanda, product ? db::Param{*product} : db::Param{}, qty, total, status};
    // The unit price is written as 0, so the prices found in VENDA_ITENS can only have been worked
    // out from the line's total and quantity.
    auto r = shared->tdb->admin().exec(
        "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM, "
        "STATUS) VALUES (?, ?, 'Item', ?, 0, ?, ?)",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Five row counts followed by the stock total in thousandths. Rounding to an integer lets two
  // snapshots be compared exactly: a total of 12 gives 12000, and a change of 0.001 still shows.
  // Opposite changes to two products would cancel out.
  std::vector<int64_t> counts() {
    std::vector<int64_t> out;
    for (auto t : kWritten)
      out.push_back(static_cast<int64_t>(num(std::string("SELECT COUNT(*) FROM ") + t)));
    out.push_back(static_cast<int64_t>(std::llround(num("SELECT SUM(ESTOQUE_ATUAL) FROM ESTOQUE") * 1000)));
    return out;
  }
  // Only builds the payload; nothing is sent. The keys of extra are merged last and replace those
  // of the same name.
  json close(int64_t comanda, json pagamentos, json extra = json::object()) {
    json p = {{"comandaId", comanda}, {"pagamentos", std::move(pagamentos)}};
    p.update(extra);
    return p;
  }
};

TEST_F(ComandaClose, PaymentsChangeAndWhatASaleLeaves) {
  const int64_t id = open_table(4);
  line(id, 9201, 2, 45.50);
  const std::string prefix = "erro Firebird: error: ";
  const auto before = counts();
  // 30 + 20 is 4.50 over the bill, and there is no cash to give that change from.
  EXPECT_EQ(fails("food-comanda-close", close(id, {{"debito", 30}, {"pix", 20}})),
            prefix + "Troco permitido somente sobre pagamento em dinheiro.");
  EXPECT_EQ(fails("food-comanda-close", close(id, {{"dinheiro", 45.48}})),
            prefix + "Pagamento insuficiente: pago R$ 45,48 de R$ 45,50.");
  // A negative amount counts as nothing: the error reports 45,00 paid, where a plain sum would be
  // -5,00.
  EXPECT_EQ(fails("food-comanda-close", close(id, {{"dinheiro", -50}, {"pix", 45}})),
            prefix + "Pagamento insuficiente: pago R$ 45,00 de R$ 45,50.");
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ?", {id})["STATUS"], "ABERTA");

  const json done = ok("food-comanda-close", close(id, {{"dinheiro", 50}}));
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["troco"], 4.5);
  EXPECT_EQ(done["totalFinal"], 45.5);
  EXPECT_EQ(done["garcomNome"], "Ana");
  EXPECT_EQ(done["itens"].size(), 1u);
  const int64_t sale = done["saleId"].get<int64_t>();
  // SetUp leaves exactly one session, so the query needs no filter.
  const int64_t session = row("SELECT ID FROM CAIXA_SESSOES")["ID"].get<int64_t>();
  EXPECT_EQ(row("SELECT ID_SESSAO, VALOR_TOTAL, VALOR_DESCONTO, STATUS FROM VENDAS WHERE ID = ?", {sale}),
            (json{{"ID_SESSAO", session}, {"VALOR_TOTAL", 45.5}, {"VALOR_DESCONTO", 0.0}, {"STATUS", "CONCLUIDA"}}));
  // The cash row holds the 45.50 kept, not the 50 handed over. The session summary below relies on
  // this when it shows 45.5 in cash.
  EXPECT_EQ(rows("SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", {sale}),
            (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 45.5}}}));
  const json c = row("SELECT STATUS, ID_VENDA, FECHADA_EM FROM FOOD_COMANDAS WHERE ID = ?", {id});
  EXPECT_EQ(c["STATUS"], "FECHADA");
  EXPECT_EQ(c["ID_VENDA"], sale);
  EXPECT_FALSE(c["FECHADA_EM"].is_null());
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_MESAS WHERE ID = ?", {table_id(4)})["STATUS"], "LIVRE");
  // No filter is needed here either: SetUp emptied the table and this is the first sale that moves
  // stock.
  const json m = row(
      "SELECT TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR, ID_USUARIO, ORIGEM_TIPO, "
      "OBSERVACAO, DOC_EXTERNO FROM MOVIMENTACOES_ESTOQUE");
  const std::string code = row("SELECT CODIGO FROM FOOD_COMANDAS WHERE ID = ?", {id})["CODIGO"].get<std::string>();
  EXPECT_EQ(m["TIPO_MOVIMENTO"], "VENDA_FOOD");
  // Stock going out is booked as a negative quantity, with the balance on both sides of it: 10 - 2
  // = 8.
  EXPECT_EQ(m["QUANTIDADE"].get<double>(), -2.0);
  EXPECT_EQ(m["ID_DOCUMENTO"], sale);
  EXPECT_EQ(m["SALDO_ANTERIOR"].get<double>(), 10.0);
  EXPECT_EQ(m["SALDO_POSTERIOR"].get<double>(), 8.0);
  EXPECT_EQ(m["ID_USUARIO"], 5);
  EXPECT_EQ(m["ORIGEM_TIPO"], "FOOD_COMANDA");
  EXPECT_EQ(m["DOC_EXTERNO"], code);
  EXPECT_EQ(m["OBSERVACAO"], "Comanda " + code + " (Venda #" + std::to_string(sale) + ")");
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9201"), 8.0);
  const json summary = ok("get-caixa-summary", {{"sessionId", session}});
  EXPECT_EQ(summary["resumo"]["totalVendas"], 45.5) << summary;
  EXPECT_EQ(summary["resumo"]["dinheiro"], 45.5) << summary;

  // Sold once: a repeat without a request id is refused.
  EXPECT_EQ(fails("food-comanda-close", close(id, {{"dinheiro", 50}})),
            prefix + "Esta comanda já foi fechada ou cancelada.");

  // Half a cent more counts as the cent.
  const int64_t other = open_counter();
  line(other, std::nullopt, 1, 45.50);
  const json half = ok("food-comanda-close", close(other, {{"dinheiro", 45.495}}));
  EXPECT_EQ(half["troco"], 0.0);
  EXPECT_EQ(half["totalFinal"], 45.5);

  // Each method counts as the cents its row will hold, so the rows add up to the bill.
  const int64_t split_cents = open_counter();
  line(split_cents, std::nullopt, 1, 20.01);
  // Each 10.004 counts as 10.00, so 20.00 is paid and the close is refused. Adding first and
  // rounding afterwards would give 20.008, then 20.01, and let it through with rows one cent
  // short.
  EXPECT_EQ(fails("food-comanda-close", close(split_cents, {{"dinheiro", 10.004}, {"pix", 10.004}})),
            prefix + "Pagamento insuficiente: pago R$ 20,00 de R$ 20,01.");
  // Each 10.005 counts as 10.01, 20.02 together, so one cent is change. It comes off the cash row,
  // which leaves 10.00 + 10.01 = 20.01.
  const json rounded = ok("food-comanda-close", close(split_cents, {{"dinheiro", 10.005}, {"pix", 10.005}}));
  EXPECT_EQ(rounded["troco"], 0.01);
  EXPECT_EQ(num("SELECT SUM(VALOR) FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", {rounded["saleId"].get<int64_t>()}), 20.01);
}

TEST_F(ComandaClose, RefusalsChangeNothing) {
  const std::string prefix = "erro Firebird: error: ";
  const int64_t cancelled_items = open_counter();
  // The only line is cancelled, so this comanda has a row but nothing to sell.
  line(cancelled_items, 9201, 1, 10, "CANCELADO");
  const int64_t sold = open_counter();
  line(sold, 9201, 1, 10);
  // The status is set directly, so this comanda is closed without a sale that could show up in the
  // counts.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = " + std::to_string(sold));
  const int64_t dropped = open_counter();
  line(dropped, 9201, 1, 10);
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'CANCELADA' WHERE ID = " + std::to_string(dropped));
  // Taken after the preparation, so that the difference covers the refused closes alone.
  const auto before = counts();
  struct Case {
    json payload;
    std::string error;
  };
  // An id of zero or one that is not a number is answered without the database prefix; the other
  // refusals carry it.
  const Case cases[] = {
      {close(0, {{"dinheiro", 10}}), "Comanda inválida."},
      {{{"comandaId", "abc"}}, "Comanda inválida."},
      {close(999999, {{"dinheiro", 10}}), prefix + "Comanda não encontrada."},
      {close(cancelled_items, {{"dinheiro", 10}}), prefix + "A comanda não possui itens ativos para fechamento."},
      {close(sold, {{"dinheiro", 10}}), prefix + "Esta comanda já foi fechada ou cancelada."},
      {close(dropped, {{"dinheiro", 10}}), prefix + "Esta comanda já foi fechada ou cancelada."},
  };
  for (const auto& k : cases) EXPECT_EQ(fails("food-comanda-close", k.payload), k.error) << k.payload;
  // The session is closed only now, because the cases above expect their own refusals while a
  // session is open.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO'");
  const int64_t open = open_counter();
  line(open, 9201, 1, 10);
  EXPECT_EQ(fails("food-comanda-close", close(open, {{"dinheiro", 10}})),
            prefix + "Caixa fechado! Abra uma sessão de caixa no PDV antes de fechar a comanda.");
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ?", {open})["STATUS"], "ABERTA");
}

TEST_F(ComandaClose, LinesStockFeesAndDiscounts) {
  // FECHAMENTO closes; stored fee (10 %) and discount are used when absent.
  const int64_t id = open_table(5, 10);
  // Both values are set behind the channel's back, so the close has to read the discount from the
  // row, as it does the fee.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO', DESCONTO = 2 WHERE ID = " + std::to_string(id));
  // 17.50 / 0.350 gives the 50.00 a kilo expected below.
  line(id, 9202, 0.350, 17.50);    // weighed: sells its weight
  // 2.2 units are sold as 3, rounded up and not to the nearest. 22.00 / 3 is 7.33 with a cent
  // over, so the sale holds 2 at 7.33 and 1 at 7.34: 14.66 + 7.34 = 22.00.
  line(id, 9201, 2.2, 22.00);      // a unit product in whole units
  // Here 2 x 3.33 + 3.34 = 10.00. A split line makes two rows in VENDA_ITENS but a single stock
  // movement of 3.
  line(id, 9201, 3, 10.00);        // 3.33 a unit, the cent left on one unit
  line(id, std::nullopt, 1, 5.00);  // free text: in the value, no line
  line(id, 9203, 1, 8.00);         // a service moves no stock
  // It is still sold as a "Produto", and its movement starts from 0 and ends at -1.
  line(id, 9299, 1, 3.00);         // a product without a stock row
  line(id, 9201, 1, 50.00, "CANCELADO");
  const json done = ok("food-comanda-close", close(id, {{"pix", 70.05}}));
  // 65.50 of goods, 6.55 of fee, 2 of discount.
  EXPECT_EQ(done["totalFinal"], 70.05) << done;
  EXPECT_EQ(done["comissaoGarcom"], 6.55);
  EXPECT_EQ(done["troco"], 0.0);
  const int64_t sale = done["saleId"].get<int64_t>();
  // VALOR_TOTAL is taken before the discount: 65.50 + 6.55 = 72.05. Less the discount of 2.00,
  // that is the 70.05 charged.
  EXPECT_EQ(row("SELECT VALOR_TOTAL, VALOR_DESCONTO FROM VENDAS WHERE ID = ?", {sale}),
            (json{{"VALOR_TOTAL", 72.05}, {"VALOR_DESCONTO", 2.0}}));
  // Ordering by ID shows that the sale keeps the order in which the lines were added. The
  // free-text and cancelled lines are absent.
  EXPECT_EQ(rows("SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM FROM VENDA_ITENS WHERE ID_VENDA = ? ORDER "
                 "BY ID",
                 {sale}),
            (std::vector<json>{
                {{"ID_PRODUTO", 9202}, {"QUANTIDADE", 0.35}, {"PRECO_UNITARIO", 50.0}, {"TIPO_ITEM", "Produto"}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", 2.0}, {"PRECO_UNITARIO", 7.33}, {"TIPO_ITEM", "Produto"}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", 1.0}, {"PRECO_UNITARIO", 7.34}, {"TIPO_ITEM", "Produto"}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", 2.0}, {"PRECO_UNITARIO", 3.33}, {"TIPO_ITEM", "Produto"}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", 1.0}, {"PRECO_UNITARIO", 3.34}, {"TIPO_ITEM", "Produto"}},
                {{"ID_PRODUTO", 9203}, {"QUANTIDADE", 1.0}, {"PRECO_UNITARIO", 8.0}, {"TIPO_ITEM", "Serviço"}},
                {{"ID_PRODUTO", 9299}, {"QUANTIDADE", 1.0}, {"PRECO_UNITARIO", 3.0}, {"TIPO_ITEM", "Produto"}},
            }));
  // The lines add up to the goods with a product, to the cent.
  EXPECT_NEAR(num("SELECT SUM(QUANTIDADE * PRECO_UNITARIO) FROM VENDA_ITENS WHERE ID_VENDA = ?", {sale}),
              17.50 + 22.00 + 10.00 + 8.00 + 3.00, 0.001);
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9202"), 1.65);
  // Two lines of 3 units each leave 10 - 3 - 3 = 4; the cancelled line takes nothing.
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9201"), 4.0);
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9203"), 0.0);
  // The second movement of 9201 starts from the 7 the first one left, so the balances form a chain
  // even within one sale.
  EXPECT_EQ(rows("SELECT ID_PRODUTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE ORDER BY "
                 "ID"),
            (std::vector<json>{
                {{"ID_PRODUTO", 9202}, {"QUANTIDADE", -0.35}, {"SALDO_ANTERIOR", 2.0}, {"SALDO_POSTERIOR", 1.65}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", -3.0}, {"SALDO_ANTERIOR", 10.0}, {"SALDO_POSTERIOR", 7.0}},
                {{"ID_PRODUTO", 9201}, {"QUANTIDADE", -3.0}, {"SALDO_ANTERIOR", 7.0}, {"SALDO_POSTERIOR", 4.0}},
                {{"ID_PRODUTO", 9299}, {"QUANTIDADE", -1.0}, {"SALDO_ANTERIOR", 0.0}, {"SALDO_POSTERIOR", -1.0}},
            }));
  EXPECT_EQ(rows("SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", {sale}),
            (std::vector<json>{{{"METODO", "PIX"}, {"VALOR", 70.05}}}));
  // The close stores what it charged.
  EXPECT_EQ(row("SELECT TAXA_SERVICO_PCT, DESCONTO FROM FOOD_COMANDAS WHERE ID = ?", {id}),
            (json{{"TAXA_SERVICO_PCT", 10.0}, {"DESCONTO", 2.0}}));

  // A discount over the bill leaves nothing to pay and books the bill as the discount.
  const int64_t free = open_counter();
  line(free, std::nullopt, 1, 12.00);
  // The discount in the request is capped at the 12.00 of the bill, so the total is 0 and not
  // -488. An empty payment object is then enough, and no payment row is written.
  const json gift = ok("food-comanda-close", close(free, json::object(), {{"desconto", 500}, {"taxaServicoPct", 0}}));
  EXPECT_EQ(gift["totalFinal"], 0.0);
  const int64_t gift_sale = gift["saleId"].get<int64_t>();
  EXPECT_EQ(row("SELECT VALOR_TOTAL, VALOR_DESCONTO FROM VENDAS WHERE ID = ?", {gift_sale}),
            (json{{"VALOR_TOTAL", 12.0}, {"VALOR_DESCONTO", 12.0}}));
  EXPECT_EQ(row("SELECT DESCONTO FROM FOOD_COMANDAS WHERE ID = ?", {free})["DESCONTO"], 12.0);
  EXPECT_TRUE(rows("SELECT ID FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", {gift_sale}).empty());
}

TEST_F(ComandaClose, ARequestIdClosesOnce) {
  const int64_t id = open_counter();
  line(id, 9201, 1, 20);
  const std::string rid = "food-close-000000000001";
  const json payload = close(id, {{"dinheiro", 20}}, {{"requestId", rid}});
  const json first = ok("food-comanda-close", payload);
  ASSERT_EQ(first["success"], true) << first;
  // The repeat has to give back the stored reply, the same sale id included, and the two counts
  // below show that nothing was sold again.
  EXPECT_EQ(ok("food-comanda-close", payload), first);
  EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS"), 1.0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE"), 1.0);
  const json status = ok("business-operation-status", {{"requestId", rid}});
  EXPECT_EQ(status["completed"], true);
  EXPECT_EQ(status["result"], first);

  // A refusal under a request id is the checkout's failure reply, and the id stays free.
  const int64_t other = open_counter();
  line(other, 9201, 1, 20);
  // This goes through ok and not fails: with a request id the refusal comes back as a value with
  // success false, and its message has no database prefix.
  const json refused =
      ok("food-comanda-close", close(other, {{"dinheiro", 5}}, {{"requestId", "food-close-000000000002"}}));
  EXPECT_EQ(refused, (json{{"message", "Pagamento insuficiente: pago R$ 5,00 de R$ 20,00."},
                           {"success", false},
                           {"uncertain", false}}));
  // A refused attempt does not count as completed, which is what lets the next call use the same
  // id and succeed.
  EXPECT_EQ(ok("business-operation-status", {{"requestId", "food-close-000000000002"}})["completed"], false);
  const json later =
      ok("food-comanda-close", close(other, {{"dinheiro", 20}}, {{"requestId", "food-close-000000000002"}}));
  EXPECT_EQ(later["success"], true);
  // A new id is not a replay, so a comanda that is already sold meets the ordinary refusal instead
  // of getting the earlier reply.
  const json again =
      ok("food-comanda-close", close(other, {{"dinheiro", 20}}, {{"requestId", "food-close-000000000003"}}));
  EXPECT_EQ(again["message"], "Esta comanda já foi fechada ou cancelada.");
}

TEST_F(ComandaClose, ACommitOfUnknownOutcomeIsUncertainAndTheStatusTellsTheTruth) {
  const int64_t id = open_counter();
  line(id, 9201, 1, 20);
  const std::string rid = "food-close-commit-00001";
  // This table is a switch: while it holds a row the trigger below can refuse a commit, and
  // deleting the row turns that off.
  exec("CREATE TABLE QV_TEST_FOOD_REFUSE (X INTEGER)");
  exec("INSERT INTO QV_TEST_FOOD_REFUSE (X) VALUES (1)");
  exec("CREATE EXCEPTION QV_TEST_FOOD_COMMIT_REFUSED 'commit recusado pelo teste'");
  // RDB$RECORD_VERSION is the number of the transaction that wrote the row. Comparing it with
  // CURRENT_TRANSACTION limits the exception to the transaction that recorded this request id, so
  // the commits of the test's own statements go through.
  exec("CREATE TRIGGER QV_TEST_FOOD_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (EXISTS (SELECT 1 FROM QV_TEST_FOOD_REFUSE) AND EXISTS (SELECT 1 FROM BUSINESS_OPERATIONS "
       "WHERE REQUEST_ID = '" + rid + "' AND RDB$RECORD_VERSION = CURRENT_TRANSACTION)) "
       "THEN EXCEPTION QV_TEST_FOOD_COMMIT_REFUSED; END");
  {
  // An attachment reads the database triggers once: these connections come after it.
  auto fresh = db::build_pool(shared->tdb->config(2));
  ASSERT_TRUE(fresh) << db::db_error_message(fresh.error());
  const json payload = with_user(close(id, {{"dinheiro", 20}}, {{"requestId", rid}}));
  const json reply = test::channel_ok(*fresh, "food-comanda-close", payload);
  // A failure in the commit itself is answered as uncertain, unlike the refusals made before it,
  // which say uncertain false.
  EXPECT_EQ(reply["success"], false) << reply;
  EXPECT_EQ(reply["uncertain"], true) << reply;
  const json status = test::channel_ok(*fresh, "business-operation-status", with_user({{"requestId", rid}}));
  // Here the refused commit left nothing behind, so the status reports the operation as not
  // completed and there is no sale.
  EXPECT_EQ(status["completed"], false);
  EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS"), 0.0);
  // The open connections have already loaded the trigger, so it is disarmed through the data it
  // reads and not by dropping it.
  exec("DELETE FROM QV_TEST_FOOD_REFUSE");
  // The payload and request id are the same as before, so this must close now, exactly once, and
  // the status must then return this reply.
  const json resent = test::channel_ok(*fresh, "food-comanda-close", payload);
  EXPECT_EQ(resent["success"], true) << resent;
  EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS"), 1.0);
  EXPECT_EQ(test::channel_ok(*fresh, "business-operation-status", with_user({{"requestId", rid}}))["result"], resent);
  }
  // The block has ended, so its pool is already destroyed. The trigger goes first because it
  // depends on the exception and the table, and Firebird refuses to drop an object that something
  // else depends on.
  exec("DROP TRIGGER QV_TEST_FOOD_REFUSE_COMMIT");
  exec("DROP EXCEPTION QV_TEST_FOOD_COMMIT_REFUSED");
  exec("DROP TABLE QV_TEST_FOOD_REFUSE");
}

TEST_F(ComandaClose, RacingClosesAndWaitersSellEachThingOnce) {
  // The threads interleave differently each time, so the race is run three times from the same
  // starting rows.
  for (int round = 0; round < 3; ++round) {
    exec("DELETE FROM FOOD_COMANDA_ITENS");
    exec("DELETE FROM FOOD_COMANDAS");
    exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 1000 WHERE ID = 9201");
    // Sales of earlier rounds stay in the table, so new ones are counted as a difference.
    const double sales_before = num("SELECT COUNT(*) FROM VENDAS");
    // Two closes of one comanda, against four waiters still adding to it.
    const int64_t id = open_counter();
    line(id, 9201, 1, 10);
    std::atomic<int> closed{0}, added{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 2; ++k)
      ts.emplace_back([&] {
        // 1000 covers whatever the waiters manage to add: the bill is at most 10 + 4 x 3 x 10 =
        // 130, and since it is cash the rest is change.
        auto o = app::dispatch_channel(pool(), "food-comanda-close", with_user(close(id, {{"dinheiro", 1000}})));
        if (o.is_value() && o.value.value("success", false)) ++closed;
      });
    for (int k = 0; k < 4; ++k)
      ts.emplace_back([&] {
        for (int n = 0; n < 3; ++n) {
          auto o = app::dispatch_channel(pool(), "food-comanda-add-item",
                                         with_user({{"comandaId", id}, {"produtoId", 9201}, {"descricao", "Prato"},
                                                    {"quantidade", 1}, {"precoUnitario", 10}}));
          if (o.is_value()) ++added;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(closed.load(), 1) << round;
    EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS") - sales_before, 1.0) << round;
    const json c = row("SELECT STATUS, ID_VENDA FROM FOOD_COMANDAS WHERE ID = ?", {id});
    EXPECT_EQ(c["STATUS"], "FECHADA");
    // If the comanda has no sale id, 0 makes the checks below fail, where get would throw and end
    // the test.
    const int64_t sale = c["ID_VENDA"].is_number_integer() ? c["ID_VENDA"].get<int64_t>() : 0;
    // Every active line is in the sale, and the sale is nothing but those lines.
    const double active = num("SELECT SUM(TOTAL_ITEM) FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND STATUS = "
                              "'ATIVO'",
                              {id});
    // How many lines get in before the close varies, so the expected figures are derived from the
    // active ones. With four lines of 10, active is 40: the sale totals 40, holds 4 units, and
    // stock is 1000 - 4 = 996.
    EXPECT_EQ(num("SELECT VALOR_TOTAL FROM VENDAS WHERE ID = ?", {sale}), active) << round;
    EXPECT_EQ(num("SELECT SUM(QUANTIDADE) FROM VENDA_ITENS WHERE ID_VENDA = ?", {sale}), active / 10) << round;
    EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9201"), 1000 - active / 10) << round;
    EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ?", {sale}), 1.0);
  }

  // Four cashiers closing forty comandas that share two products.
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 500 WHERE ID IN (9201, 9202)");
  std::vector<int64_t> ids;
  // The comandas are opened one after another before a cashier starts, so only the closes run in
  // parallel. Each owes 20 + 15 = 35, the exact amount paid below.
  for (int k = 0; k < 40; ++k) {
    ids.push_back(open_counter());
    line(ids.back(), 9201, 2, 20);
    line(ids.back(), 9202, 0.5, 15);
  }
  const double sales_before = num("SELECT COUNT(*) FROM VENDAS");
  std::atomic<int> failures{0};
  std::vector<std::thread> cashiers;
  for (int k = 0; k < 4; ++k)
    cashiers.emplace_back([&, k] {
      // Cashier k takes the entries k, k + 4, k + 8 and so on, so no comanda is tried twice and a
      // failure has to come from closes disturbing each other. k is captured by value because the
      // loop changes it while threads are starting.
      for (size_t n = static_cast<size_t>(k); n < ids.size(); n += 4) {
        auto o = app::dispatch_channel(pool(), "food-comanda-close", with_user(close(ids[n], {{"pix", 35}})));
        if (!o.is_value() || !o.value.value("success", false)) ++failures;
      }
    });
  for (auto& t : cashiers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS") - sales_before, 40.0);
  for (int64_t id : ids)
    EXPECT_EQ(num("SELECT COUNT(*) FROM VENDAS v JOIN FOOD_COMANDAS c ON c.ID_VENDA = v.ID WHERE c.ID = ? AND "
                  "c.STATUS = 'FECHADA'",
                  {id}),
              1.0);
  // 40 closes at 2 units each take 80, and at 0.5 kg each they take 20. A lost update between
  // cashiers would leave more.
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9201"), 500 - 80.0);
  EXPECT_EQ(num("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 9202"), 500 - 20.0);
}

TEST_F(ComandaClose, AnOpeningOfTheTableBeingClosedWaitsForTheCloseAlone) {
  // The close is held after it has locked its rows by its product, locked
  // meanwhile by another writer; the opening of the same table must wait for
  // the close alone, not meet it in a deadlock the server breaks seconds on.
  const int64_t table = table_id(4);
  const int64_t id = open_table(4);
  line(id, 9201, 1, 10);
  DispatchOutcome closed, opened;
  std::chrono::steady_clock::time_point released, answered;
  std::thread closer, opener;
  auto held = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    const db::Param p[] = {int64_t{9201}};
    // WITH LOCK holds the row until this transaction ends, so the close started next gets stuck
    // when it reaches the product.
    if (auto l = tx.query("SELECT ID FROM ESTOQUE WHERE ID = ? WITH LOCK", p); !l)
      return std::unexpected(std::move(l.error()));
    closer = std::thread(
        [&] { closed = app::dispatch_channel(pool(), "food-comanda-close", with_user(close(id, {{"dinheiro", 10}}))); });
    // Gives the close time to lock its own rows and reach the product before the opening starts.
    // Nothing signals that point, so the order rests on this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    opener = std::thread([&] {
      opened = app::dispatch_channel(pool(), "food-comanda-open", with_user({{"tipo", "MESA"}, {"idMesa", table}}));
      answered = std::chrono::steady_clock::now();
    });
    // The same wait lets the opening queue up behind the close before the product is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    released = std::chrono::steady_clock::now();
    // Returning an error makes the transaction fail, which frees the product without changing it;
    // that is why held is expected to be false. The joins must stay outside, since a close waiting
    // for this lock could not finish while it is held.
    return std::unexpected(db::ClientError::other("solta o produto"));
  });
  ASSERT_FALSE(held);
  closer.join();
  opener.join();
  // The threads write these variables without a lock; reading them is correct only because both
  // were joined first.
  ASSERT_TRUE(closed.is_value()) << closed.error;
  EXPECT_EQ(closed.value["success"], true) << closed.value;
  ASSERT_TRUE(opened.is_value()) << opened.error;
  // The time is counted from just before the release, so the two waits above are not in it.
  // Firebird looks for deadlocks only after a wait of several seconds by default, so an answer
  // within 2000 ms means none had to be broken.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(answered - released).count(), 2000);
  // The opening came after the close: a new comanda on the freed table.
  EXPECT_FALSE(opened.value.contains("existing")) << opened.value;
  EXPECT_NE(opened.value["id"], id) << opened.value;
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ?", {id})["STATUS"], "FECHADA");
  // The close frees the table and the opening then takes it, so this status belongs to the new
  // comanda.
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_MESAS WHERE ID = ?", {table})["STATUS"], "OCUPADA");
}

}  // namespace
}  // namespace qv::food

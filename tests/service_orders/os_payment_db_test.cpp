// Deposit, finalisation, reopen and cancel of service orders through the
// channels the order screen uses ("registrar-entrada-os",
// "finalizar-pagamento-os", "reabrir-os", "cancelar-os"), on a private
// database: payments under the cash session, instalment terms and
// receivables, stock out and back, commissions paid and reversed, refusals
// that leave no row behind, and writers meeting on one order or product.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/business_operations.hpp"
#include "db/owner_test_env.hpp"
#include "service_orders/os_operations.hpp"
#include "service_orders/os_payment.hpp"
#include "service_orders/os_reopen.hpp"
#include "service_orders/os_db_fixture.hpp"
#include "service_orders/os_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::service_orders {
namespace {

// User 7 is the person behind the seller row that SetUp inserts, and order() names the same id as
// technician. call() uses this user by default. It has no finance permission, so a reopen sent as
// this user is refused.
const json kTech = {{"id", 7}, {"nome", "tecnico"}, {"privilegio", "Caixa"}};
// Creates the orders and is the default user of reopen() and cancel(), which refuse a plain
// cashier.
const json kAdmin = {{"id", 1}, {"nome", "admin"}, {"privilegio", "Administrador"}};
// Has the same privilegio as kTech, so the permFinanceiro flag alone is what lets this user reopen
// and cancel.
const json kFinance = {{"id", 8}, {"nome", "fin"}, {"privilegio", "Caixa"}, {"permFinanceiro", true}};

// Some tests write these ids as plain numbers in their SQL (10 and 30), so a change here has to be
// made there too.
constexpr int64_t kCaderno = 10;
constexpr int64_t kService = 20;
constexpr int64_t kCaneta = 30;

// GoogleTest takes ownership of a registered environment and deletes it itself, so this pointer is
// only for access. Registration happens during static initialisation, before the tests run.
test_db::OsDatabase* const shared =
    static_cast<test_db::OsDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::OsDatabase(12)));

// Fixture around one database shared by all the tests here. Requests go through call() on the
// pool, as the screen's would, and the results are read back with plain SQL on the admin
// connection, so a test compares the reply with what the tables really hold. SQL on the admin
// connection also sets up states that the channels under test would not produce by themselves.
class OsPayment : public ::testing::Test {
 protected:
  // Cleans before each test rather than after, so a test that stopped halfway leaves nothing
  // behind for the next one. The order is emptied after the tables that carry its ID_OS. Without
  // these deletes the counts over whole tables, such as those in snapshot(), would include earlier
  // tests' rows.
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // pool.
    ASSERT_TRUE(shared->pool);
    // Creating an order once brings the sellers' tables.
    for (auto t : {"BUSINESS_OPERATIONS", "COMISSOES_LANCAMENTOS", "CONTAS_RECEBER", "FINANCE_TERMS",
                   "MOVIMENTACOES_ESTOQUE", "ORDENS_SERVICO_ITENS", "ORDENS_SERVICO_PAGAMENTOS", "ORDENS_SERVICO",
                   "CAIXA_SESSOES", "VENDEDORES", "CLIENTES", "ESTOQUE"})
      shared->tdb->exec(std::string("DELETE FROM ") + t);
    // Only these three keys go; other configuration rows stay. A test that does not call rules()
    // therefore runs with no FIN_RULES row at all.
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE IN ('FIN_RULES', 'COMISSAO_CONFIG', 'PROXIMO_NUMERO_OS')");
    // Deleting rows does not rewind a sequence, so it is reset on its own to give each test the
    // same starting point.
    exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH 0");
    exec("INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (5, 'Dona Rita', '11 9999-0000')");
    exec("INSERT INTO CLIENTES (ID, NOME) VALUES (6, 'Seu Jorge')");
    // The last three numbers are price, cost and stock: five notebooks sold at 9.99 that cost
    // 5.00.
    product(kCaderno, "Caderno", "Produto", 9.99, 5.00, 5);
    // The service has zero stock on purpose: finalising an order with it must neither be refused
    // for lack of stock nor write a movement.
    product(kService, "Troca de tela", "Serviço", 50.00, 0, 0);
    product(kCaneta, "Caneta", "Produto", 2.00, 1.00, 9);
    // ID_USUARIO 7 ties this seller to the technician that order() sends. The 10 % on goods and on
    // services makes a finalised order produce a commission above zero, which the reversal checks
    // depend on.
    exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, COMISSAO_PCT, COMISSAO_SERVICO_PCT) VALUES (1, 7, 'Tec', 10, 10)");
    // deposit() and finalize() send sessionId 1, so this open session has to exist before either
    // can succeed.
    exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (1, 'ABERTO', 0, 1)");
  }
  const db::DbPool& pool() { return *shared->pool; }
  db::Connection& admin() { return shared->tdb->admin(); }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(admin(), sql, std::move(params));
  }
  // For queries that must find a row: at(0) throws on an empty result, which fails the test
  // instead of comparing against nothing.
  json one(const std::string& sql, std::vector<db::Param> params = {}) { return rows(sql, std::move(params)).at(0); }
  // The text is appended as it stands, so a caller can add a WHERE clause after the table name.
  int64_t count(const std::string& from) { return one("SELECT COUNT(*) AS N FROM " + from)["N"].get<int64_t>(); }
  double stock(int64_t id) { return one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {id})["ESTOQUE_ATUAL"].get<double>(); }
  // Row counts of every table these operations write.
  std::vector<int64_t> snapshot() {
    // The position of each table matters: LastPieceGoesToOneFinalisation reads indexes 0, 1 and 4.
    // Only row counts are compared, so an update in place goes unnoticed here and has to be
    // checked by reading the columns.
    std::vector<int64_t> out;
    for (auto t : {"BUSINESS_OPERATIONS", "ORDENS_SERVICO_PAGAMENTOS", "CONTAS_RECEBER", "FINANCE_TERMS",
                   "MOVIMENTACOES_ESTOQUE", "COMISSOES_LANCAMENTOS"})
      out.push_back(count(t));
    return out;
  }
  void product(int64_t id, const std::string& name, const std::string& type, double price, double cost, double qty) {
    db::Param p[] = {id, name, type, price, cost, qty};
    auto r = admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (?, "
        "?, ?, ?, ?, ?, 'UN')",
        p);
    // ASSERT_TRUE leaves only this helper. The failure is recorded, but the calling test carries
    // on.
    ASSERT_TRUE(r) << r.error().text();
  }
  void rules(const std::string& text) {
    // Delete and insert together act as a replace, so a test can change the rules several times
    // and still have a single row.
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
    db::Param p[] = {text};
    ASSERT_TRUE(admin().exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', ?)", p));
  }
  // Gives ids such as os-payment-00000001. A fresh id makes a call a new operation; a test of
  // resending has to hold on to one id and pass it itself.
  std::string rid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "os-payment-%08d", ++next_);
    return buf;
  }
  // Wraps the input and the user the way the order channels expect. The input is taken by value,
  // so adding an id here does not alter the caller's object, which several threads may be sharing.
  json call(std::string_view channel, json input, const json& user = kTech) {
    // An id given by the caller is kept; that is how a test sends the same request twice.
    if (!input.contains("requestId")) input["requestId"] = rid();
    return test::channel_ok(pool(), channel, json{{"input", std::move(input)}, {"user", user}});
  }
  // An order of the given lines {product, quantity, price} for customer 5 (0: none).
  int64_t order(std::vector<std::tuple<int64_t, int, double>> lines, int64_t customer = 5, double discount = 0) {
    json items = json::array();
    double total = 0;
    for (auto [id, q, price] : lines) {
      items.push_back({{"id", id}, {"quantidade", q}, {"preco", price}});
      total += q * price;
    }
    // totalGeral is rounded to cents because the sum is made in doubles: 2 × 9.99 + 50 has to go
    // out as 69.98 with no binary residue.
    json data = {{"status", "Em Andamento"},
                 {"cliente", {{"id", customer}}},
                 {"tecnicoId", 7},
                 {"equipamento", {{"nome", "Notebook"}}},
                 {"itens", items},
                 {"totais", {{"desconto", discount}, {"totalGeral", std::round((total - discount) * 100) / 100}}}};
    // With no customer the member is left out of the request altogether, rather than sent with id
    // 0.
    if (customer == 0) data.erase("cliente");
    json r = call("create-ordem-servico", json{{"osData", data}, {"motivo", ""}}, kAdmin);
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    return r.value("newOsId", int64_t{0});
  }
  // extra is applied as a JSON merge patch: its members replace the defaults, and a null removes
  // the member. Passing {"sessionId", nullptr} thus sends a request with no session, not one with
  // a null session.
  json deposit(int64_t os, json pagamentos, json extra = json::object()) {
    json in = {{"osId", os}, {"sessionId", 1}, {"pagamentos", std::move(pagamentos)}};
    in.merge_patch(extra);
    return call("registrar-entrada-os", std::move(in));
  }
  // The plan request the screen confirms: n instalments of the server's values.
  static json plan(double principal, int n, double rate = 0) {
    // Works in whole cents so that the instalments add up exactly. For 59.99 at 5 %: 5999 cents
    // plus 299.95 rounded to 300 gives 6299.
    const int64_t p = std::llround(principal * 100);
    const int64_t total = p + std::llround(p * rate / 100);
    json inst = json::array();
    for (int i = 1; i <= n; ++i) {
      // Each instalment is the total divided and rounded down, and the last one takes what is
      // left: 6299 in 2 gives 3149 and 3150, that is 31.49 and 31.50.
      const int64_t v = i < n ? total / n : total - (total / n) * (n - 1);
      inst.push_back({{"number", i}, {"value", v / 100.0}, {"due", nullptr}});
    }
    // The rate in the request is the same one the test has stored with rules(); the tests keep the
    // two in step.
    return {{"rules", {{"purchaseRate", rate}}}, {"creditCount", 1}, {"total", total / 100.0}, {"installments", inst}};
  }
  // The defaults stand for a payment with no instalment terms and no customer named. extra follows
  // the same merge-patch rule as in deposit(), so a null in it drops a member.
  json finalize(int64_t os, json pagamentos, json parcelamento = nullptr, json extra = json::object()) {
    json in = {{"osId", os}, {"sessionId", 1}, {"pagamentos", std::move(pagamentos)}, {"parcelamento", parcelamento},
               {"cliente", nullptr}};
    in.merge_patch(extra);
    return call("finalizar-pagamento-os", std::move(in));
  }
  json reopen(int64_t os, const json& user = kAdmin) { return call("reabrir-os", {{"id", os}, {"motivo", ""}}, user); }
  json cancel(int64_t os, const json& user = kAdmin) { return call("cancelar-os", {{"id", os}, {"motivo", ""}}, user); }
  // The complete reply to a refusal, compared as a whole so that an extra or missing member also
  // fails. uncertain is false because a refusal is a known outcome: the caller may correct the
  // request and send it again.
  static json refused(const std::string& message) {
    return json{{"message", message}, {"success", false}, {"uncertain", false}};
  }
  json order_row(int64_t id) { return one("SELECT * FROM ORDENS_SERVICO WHERE ID = ?", {id}); }
  // Sorted by ID so that tests can compare the list in a fixed order and take back() as the
  // payment just written.
  std::vector<json> payments(int64_t id) {
    return rows("SELECT METODO, VALOR, ID_SESSAO, TAXAS_CARTAO FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ? ORDER BY ID",
                {id});
  }
  // Atomic because the threads started by together() call rid() at the same time. GoogleTest
  // builds a new fixture for each test, so the count restarts at zero; that causes no clash
  // because SetUp has emptied BUSINESS_OPERATIONS.
  std::atomic<int> next_ = 0;
};

// ------------------------------------------------------------ life cycle

TEST_F(OsPayment, LifeCycleFromDepositToCancel) {
  rules("{}");
  const int64_t os1 = order({{kCaderno, 2, 9.99}, {kService, 1, 50}});
  ASSERT_EQ(order_row(os1)["VALOR_TOTAL"], 69.98);

  // Deposit.
  json d = deposit(os1, {{"dinheiro", 20}});
  ASSERT_EQ(d["success"], true) << d.dump();
  // A deposit settles no terms, so its reply carries no finance part.
  EXPECT_EQ(d["finance"], nullptr);
  // 69.98 less the 20.00 just paid.
  EXPECT_EQ(d["comprovante"]["saldoRestante"], 49.98);
  EXPECT_EQ(d["comprovante"]["cliente"], "Dona Rita");
  EXPECT_EQ(payments(os1), (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 20.0}, {"ID_SESSAO", 1}, {"TAXAS_CARTAO", 0.0}}}));
  EXPECT_EQ(order_row(os1)["STATUS"], "Em Andamento");
  // The status stays, but the deposit raises the revision, so that an edit opened before it no
  // longer matches the order.
  EXPECT_EQ(order_row(os1)["ROW_VERSION"], 1);

  // Finalisation with change and three instalments.
  const std::string frid = rid();
  // 55.00 is offered against a balance of 49.98, so 5.02 is change. It comes out of the cash:
  // 25.00 − 5.02 = 19.98 is what gets recorded, next to the 30.00 on account.
  const json pay = {{"aPrazo", 30}, {"dinheiro", 25}};
  json f = finalize(os1, pay, plan(30, 3), {{"requestId", frid}, {"cliente", {{"ID", 5}}}});
  ASSERT_EQ(f["success"], true) << f.dump();
  EXPECT_EQ(f["comprovante"]["troco"], 5.02);
  EXPECT_EQ(f["comprovante"]["valorPago"], 49.98);
  // valorPago covers this payment alone, while totalPago adds the earlier deposit: 20.00 + 49.98 =
  // 69.98.
  EXPECT_EQ(f["comprovante"]["totalPago"], 69.98);
  EXPECT_EQ(f["comprovante"]["pagamentos"],
            json::parse(R"([{"metodo":"DINHEIRO","valor":19.98},{"metodo":"A_PRAZO","valor":30.0}])"));
  // Index 0 is the deposit, so the rows of the finalisation start at 1.
  auto p = payments(os1);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1]["METODO"], "DINHEIRO");
  EXPECT_EQ(p[1]["VALOR"], 19.98);
  EXPECT_EQ(p[2]["METODO"], "A_PRAZO");
  EXPECT_EQ(p[2]["VALOR"], 30.0);
  EXPECT_EQ(stock(kCaderno), 3.0);
  EXPECT_EQ(stock(kService), 0.0);
  // There is no WHERE here on purpose: a single row in the whole table also shows that the service
  // line moved no stock.
  EXPECT_EQ(rows("SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO, ORIGEM_TIPO, "
                 "ID_DOCUMENTO FROM MOVIMENTACOES_ESTOQUE"),
            (std::vector<json>{{{"TIPO_MOVIMENTO", "SAIDA_OS"},
                                {"QUANTIDADE", -2.0},
                                {"SALDO_ANTERIOR", 5.0},
                                {"SALDO_POSTERIOR", 3.0},
                                {"OBSERVACAO", "Baixa de peça/produto na OS #" + std::to_string(os1)},
                                {"ORIGEM_TIPO", "OS"},
                                {"ID_DOCUMENTO", os1}}}));
  const json row = order_row(os1);
  EXPECT_EQ(row["STATUS"], "Finalizada");
  EXPECT_FALSE(row["DATA_SAIDA"].is_null());
  // Finalising copies the product's cost and type onto the order lines, so later changes to the
  // product do not alter this order. An open order has TIPO_ITEM null, which other checks use to
  // tell whether a finalisation left its mark.
  EXPECT_EQ(rows("SELECT ID_PRODUTO, CUSTO_UNITARIO, TIPO_ITEM FROM ORDENS_SERVICO_ITENS WHERE ID_OS = ? ORDER BY "
                 "ID_PRODUTO",
                 {os1}),
            (std::vector<json>{{{"ID_PRODUTO", kCaderno}, {"CUSTO_UNITARIO", 5.0}, {"TIPO_ITEM", "Produto"}},
                               {{"ID_PRODUTO", kService}, {"CUSTO_UNITARIO", 0.0}, {"TIPO_ITEM", "Serviço"}}}));
  // The terms carry the id of the request that made them and point to an order, so their sale
  // column stays null.
  const json terms = one("SELECT REQUEST_ID, DADOS, ID_VENDA FROM FINANCE_TERMS WHERE ID_OS = ?", {os1});
  EXPECT_EQ(terms["REQUEST_ID"], frid);
  EXPECT_EQ(terms["ID_VENDA"], nullptr);
  const std::string dados = terms["DADOS"].get<std::string>();
  // Parsing and dumping again must give the same text, byte for byte.
  EXPECT_EQ(json::parse(dados).dump(), dados);  // compact, members sorted
  EXPECT_EQ(dados.find(' '), std::string::npos);
  auto rec = rows("SELECT DESCRICAO, VALOR_TOTAL, NUMERO_DOCUMENTO, ESPECIE, TIPO_DOCUMENTO, ID_CLIENTE, PARCELA_NUMERO, "
                  "PARCELA_TOTAL, VALOR_PRINCIPAL, ID_VENDA FROM CONTAS_RECEBER WHERE ID_OS = ? ORDER BY PARCELA_NUMERO",
                  {os1});
  ASSERT_EQ(rec.size(), 3u);
  const std::string n = std::to_string(os1);
  // The 30.00 splits evenly, so all three titles are 10.00 and differ only in their numbering.
  for (int i = 0; i < 3; ++i) {
    const std::string k = std::to_string(i + 1);
    EXPECT_EQ(rec[i]["DESCRICAO"], "OS #" + n + " - Parcela " + k + "/3");
    EXPECT_EQ(rec[i]["NUMERO_DOCUMENTO"], "OS-" + n + "-" + k + "/3");
    EXPECT_EQ(rec[i]["VALOR_TOTAL"], 10.0);
    EXPECT_EQ(rec[i]["VALOR_PRINCIPAL"], 10.0);
    EXPECT_EQ(rec[i]["ESPECIE"], "CREDIARIO");
    EXPECT_EQ(rec[i]["TIPO_DOCUMENTO"], "OS");
    EXPECT_EQ(rec[i]["ID_CLIENTE"], 5);
    EXPECT_EQ(rec[i]["ID_VENDA"], nullptr);
  }
  // The entry starts as PENDENTE. Whether it has been paid by the time of a reopen decides if it
  // is cancelled or reversed.
  EXPECT_EQ(one("SELECT COUNT(*) AS N FROM COMISSOES_LANCAMENTOS WHERE ID_OS = ? AND STATUS = 'PENDENTE'", {os1})["N"], 1);
  json summary = test::channel_ok(pool(), "get-caixa-summary", {{"sessionId", 1}, {"user", kAdmin}});
  // The drawer counts the cash kept, not the cash handed over: 20.00 + 19.98 = 39.98. The amount
  // on account is shown apart.
  EXPECT_EQ(summary["resumo"]["dinheiro"], 39.98) << summary.dump();
  EXPECT_EQ(summary["resumo"]["aPrazo"], 30.0) << summary.dump();
  // The same request again answers the stored reply and writes nothing.
  const auto before = snapshot();
  // The whole reply has to match, the change included, so a screen that resends after a lost
  // answer shows the same receipt.
  EXPECT_EQ(finalize(os1, pay, plan(30, 3), {{"requestId", frid}, {"cliente", {{"ID", 5}}}}), f);
  EXPECT_EQ(snapshot(), before);

  // A cash payment blocks the reopen.
  EXPECT_EQ(reopen(os1), refused("OS com pagamentos registrados. Efetue o estorno financeiro antes de cancelar ou reabrir."));
  EXPECT_EQ(snapshot(), before);

  // Order 2 on account at 5 %, its commission paid.
  rules(R"({"purchaseRate": 5})");
  const int64_t os2 = order({{kCaderno, 1, 9.99}, {kService, 1, 50}});
  json f2 = finalize(os2, {{"aPrazo", 59.99}}, plan(59.99, 2, 5));
  ASSERT_EQ(f2["success"], true) << f2.dump();
  // The customer owes the increase too, so the row holds 62.99 although the request offered 59.99
  // on account.
  EXPECT_EQ(payments(os2).at(0)["VALOR"], 62.99);
  // The order total rises with the increase, which keeps the total and the payments equal. The
  // reopen further down has to take it off again.
  EXPECT_EQ(order_row(os2)["VALOR_TOTAL"], 62.99);
  EXPECT_EQ(f2["comprovante"]["valorTotal"], 62.99);
  auto inst = rows("SELECT VALOR_TOTAL FROM CONTAS_RECEBER WHERE ID_OS = ? ORDER BY PARCELA_NUMERO", {os2});
  EXPECT_EQ(inst, (std::vector<json>{{{"VALOR_TOTAL", 31.49}}, {{"VALOR_TOTAL", 31.5}}}));
  EXPECT_EQ(stock(kCaderno), 2.0);
  // Marked as paid straight in the table. A paid commission cannot simply be cancelled on
  // reopening, so this leads to the path that writes a reversing entry.
  exec("UPDATE COMISSOES_LANCAMENTOS SET STATUS = 'PAGO' WHERE ID_OS = " + std::to_string(os2));
  const double paid = one("SELECT VALOR_COMISSAO FROM COMISSOES_LANCAMENTOS WHERE ID_OS = ?", {os2})["VALOR_COMISSAO"].get<double>();
  ASSERT_GT(paid, 0);

  // Reopen: everything the finalisation wrote is undone.
  EXPECT_EQ(reopen(os2, kTech), refused("Cancelamento ou reabertura exige permissão financeira ou de administrador."));
  EXPECT_EQ(reopen(os2), json({{"success", true}}));
  EXPECT_EQ(stock(kCaderno), 3.0);
  // The newest movement is the return: from 2 back to 3. It is a new row, and the outgoing
  // movement stays in the history.
  EXPECT_EQ(one("SELECT TIPO_MOVIMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE ORDER BY ID DESC ROWS 1"),
            json({{"TIPO_MOVIMENTO", "CANCELAMENTO_OS"}, {"SALDO_ANTERIOR", 2.0}, {"SALDO_POSTERIOR", 3.0}}));
  // The titles are cancelled, not deleted. DISTINCT giving a single row shows that both
  // instalments have that status.
  EXPECT_EQ(rows("SELECT DISTINCT STATUS FROM CONTAS_RECEBER WHERE ID_OS = ?", {os2}),
            (std::vector<json>{{{"STATUS", "CANCELADO"}}}));
  // Payments on account are deleted, as are the terms, since the order will be paid anew.
  EXPECT_TRUE(payments(os2).empty());
  EXPECT_EQ(count("FINANCE_TERMS WHERE ID_OS = " + std::to_string(os2)), 0);
  const json reopened = order_row(os2);
  // The 3.00 of increase is gone. If it stayed, the next finalisation would start from 62.99 while
  // the lines add up to 59.99.
  EXPECT_EQ(reopened["VALOR_TOTAL"], 59.99);
  EXPECT_EQ(reopened["STATUS"], "Na fila");
  EXPECT_EQ(reopened["DATA_SAIDA"], nullptr);
  EXPECT_EQ(count("ORDENS_SERVICO_ITENS WHERE TIPO_ITEM IS NOT NULL AND ID_OS = " + std::to_string(os2)), 0);
  // The paid entry keeps its status, and a second one with the opposite amount waits to be
  // settled, so the two cancel out.
  auto reversal = rows("SELECT VALOR_COMISSAO, STATUS FROM COMISSOES_LANCAMENTOS WHERE ORIGEM = 'ESTORNO' AND ID_OS = ?", {os2});
  ASSERT_EQ(reversal.size(), 1u);
  EXPECT_EQ(reversal[0]["VALOR_COMISSAO"], -paid);
  EXPECT_EQ(reversal[0]["STATUS"], "PENDENTE");

  // Finalised and reopened again: the new entry is cancelled, the reversal stays alone.
  ASSERT_EQ(finalize(os2, {{"aPrazo", 59.99}}, plan(59.99, 2, 5))["success"], true);
  EXPECT_EQ(stock(kCaderno), 2.0);
  EXPECT_EQ(reopen(os2, kFinance), json({{"success", true}}));
  EXPECT_EQ(stock(kCaderno), 3.0);
  EXPECT_EQ(rows("SELECT ORIGEM, STATUS FROM COMISSOES_LANCAMENTOS WHERE ID_OS = ? ORDER BY ID", {os2}),
            (std::vector<json>{{{"ORIGEM", "OS"}, {"STATUS", "PAGO"}},
                               {{"ORIGEM", "ESTORNO"}, {"STATUS", "PENDENTE"}},
                               {{"ORIGEM", "OS"}, {"STATUS", "CANCELADA"}}}));
  // Each reopen() has a new request id, so this answer comes from the state of the order and not
  // from a stored reply.
  EXPECT_EQ(reopen(os2), json({{"alreadyApplied", true}, {"success", true}}));

  // Cancel of an open order moves no part.
  const int64_t moves = count("MOVIMENTACOES_ESTOQUE");
  // The reopen has already returned the notebook. Returning it again here would give a stock of 4.
  EXPECT_EQ(cancel(os2), json({{"success", true}}));
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE"), moves);
  EXPECT_EQ(stock(kCaderno), 3.0);
  EXPECT_EQ(order_row(os2)["STATUS"], "Cancelada");
  EXPECT_FALSE(order_row(os2)["DATA_SAIDA"].is_null());
  EXPECT_EQ(cancel(os2), json({{"alreadyApplied", true}, {"success", true}}));
}

// The cash deposit would block the reopen as well, so the message shows that received instalments
// are reported first. One cent received on one of the two instalments is enough.
TEST_F(OsPayment, ReceivedInstalmentBlocksReopenAndCancel) {
  rules("{}");
  const int64_t os = order({{kCaderno, 1, 9.99}});
  ASSERT_EQ(deposit(os, {{"dinheiro", 1}})["success"], true);
  ASSERT_EQ(finalize(os, {{"aPrazo", 8.99}}, plan(8.99, 2))["success"], true);
  exec("UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = 0.01 WHERE PARCELA_NUMERO = 2");
  const auto before = snapshot();
  const json msg = refused("Existem parcelas recebidas. Concilie e estorne os recebimentos antes de cancelar ou reabrir.");
  EXPECT_EQ(reopen(os), msg);
  EXPECT_EQ(cancel(os), msg);
  EXPECT_EQ(snapshot(), before);
  // 5 − 1 = 4: the part is still out, so neither refusal returned it.
  EXPECT_EQ(stock(kCaderno), 4.0);
}

// The instalments renegotiated into new titles (which carry no order) are
// owed there now, though the order's own show nothing received: undoing the
// order would take the parts back and leave those titles open.
TEST_F(OsPayment, RenegotiatedInstalmentsBlockReopenAndCancel) {
  rules("{}");
  const int64_t os = order({{kCaderno, 1, 9.99}});
  // The whole amount goes on account, with no cash deposit, so the refusals below can only come
  // from the renegotiation.
  ASSERT_EQ(finalize(os, {{"aPrazo", 9.99}}, plan(9.99, 2))["success"], true);
  json instalments = json::array();
  for (const json& r : rows("SELECT ID FROM CONTAS_RECEBER WHERE ID_OS = ? ORDER BY ID", {os}))
    instalments.push_back(r["ID"]);
  ASSERT_EQ(instalments.size(), 2u);
  const json renegotiated = test::channel_ok(pool(), "finance-receivables-renegotiate",
                                             {{"accountIds", instalments}, {"parcelas", "3"},
                                              {"primeiroVencimento", "2030-03-10"}, {"requestId", rid()},
                                              {"user", kAdmin}});
  ASSERT_EQ(renegotiated["success"], true) << renegotiated.dump();
  const auto before = snapshot();
  // snapshot() only counts rows, so the columns that a half-done reopen or cancel might change are
  // compared as well.
  const std::string marks_sql =
      "SELECT ID, ID_OS, STATUS, MOTIVO_CANCELAMENTO, NOVO_DOCUMENTO, OBSERVACAO FROM CONTAS_RECEBER ORDER BY ID";
  const auto marks = rows(marks_sql);
  // The two original instalments remain beside the three that replace them.
  ASSERT_EQ(marks.size(), 5u);
  const json msg = refused("OS com parcelas renegociadas não pode ser reaberta ou cancelada.");
  EXPECT_EQ(reopen(os), msg);
  EXPECT_EQ(cancel(os), msg);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(rows(marks_sql), marks);
  EXPECT_EQ(stock(kCaderno), 4.0);
  EXPECT_EQ(order_row(os)["STATUS"], "Finalizada");
}

// Unlike a reopen, a cancel leaves the order closed as a record: the terms, the order total and
// the type on each line stay, while stock, receivables, payments and commission are undone.
TEST_F(OsPayment, CancelOfAFinalisedOrderReturnsItsPartsAndKeepsItsTerms) {
  rules("{}");
  const int64_t os = order({{kCaderno, 2, 9.99}, {kService, 1, 50}});
  json f = finalize(os, {{"aPrazo", 69.98}}, plan(69.98, 2));
  ASSERT_EQ(f["success"], true) << f.dump();
  EXPECT_EQ(stock(kCaderno), 3.0);
  const std::string key = std::to_string(os);
  // Moves the stock after the sale so that the return must add to the present figure, 3.25 + 2 =
  // 5.25, instead of restoring the 5 from before.
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 3.25 WHERE ID = " + std::to_string(kCaderno));
  // This request names the order as osId, where cancel() sends id; the channel takes either. The
  // spaces around the reason are expected to be trimmed before it goes into the movement's note.
  EXPECT_EQ(call("cancelar-os", {{"osId", os}, {"motivo", "  desistiu  "}}, kFinance), json({{"success", true}}));
  EXPECT_EQ(stock(kCaderno), 5.25);
  EXPECT_EQ(one("SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO, ID_USUARIO FROM "
                "MOVIMENTACOES_ESTOQUE ORDER BY ID DESC ROWS 1"),
            json({{"TIPO_MOVIMENTO", "CANCELAMENTO_OS"},
                  {"QUANTIDADE", 2.0},
                  {"SALDO_ANTERIOR", 3.25},
                  {"SALDO_POSTERIOR", 5.25},
                  {"OBSERVACAO", "OS #" + key + ": desistiu"},
                  {"ID_USUARIO", 8}}));
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'CANCELAMENTO_OS'"), 1);  // the service moves none
  EXPECT_EQ(count("CONTAS_RECEBER WHERE STATUS = 'CANCELADO' AND ID_OS = " + key), 2);
  EXPECT_EQ(count("FINANCE_TERMS WHERE ID_OS = " + key), 1);
  EXPECT_TRUE(payments(os).empty());
  const json row = order_row(os);
  EXPECT_EQ(row["STATUS"], "Cancelada");
  EXPECT_EQ(row["VALOR_TOTAL"], 69.98);
  EXPECT_EQ(count("ORDENS_SERVICO_ITENS WHERE TIPO_ITEM IS NOT NULL AND ID_OS = " + key), 2);
  // The commission was never paid, so it is cancelled directly and no reversal is written.
  EXPECT_EQ(one("SELECT STATUS FROM COMISSOES_LANCAMENTOS WHERE ID_OS = ?", {os})["STATUS"], "CANCELADA");
  // Finalisation of a cancelled order is refused.
  EXPECT_EQ(finalize(os, {{"dinheiro", 70}}), refused("OS encerrada ou não encontrada."));
}

TEST_F(OsPayment, CashAboveTheBalanceRecordsTheBalance) {
  const int64_t os = order({{kService, 2, 50}});
  // The extra member total inside the payments is accepted and not taken for a payment method,
  // whereas an unknown method such as boleto is refused.
  json f = finalize(os, {{"dinheiro", 150}, {"total", 100}});
  ASSERT_EQ(f["success"], true) << f.dump();
  EXPECT_EQ(payments(os), (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 100.0}, {"ID_SESSAO", 1}, {"TAXAS_CARTAO", 0.0}}}));
  EXPECT_EQ(f["comprovante"]["troco"], 50.0);
  EXPECT_EQ(f["comprovante"]["valorRecebido"], 150.0);
  EXPECT_EQ(f["comprovante"]["valorPago"], 100.0);
  EXPECT_EQ(f["finance"]["installments"], json::array());
  // A terms row is written even for a plain cash payment, with an empty list of instalments and no
  // receivables.
  EXPECT_EQ(count("FINANCE_TERMS WHERE ID_OS = " + std::to_string(os)), 1);
  EXPECT_EQ(count("CONTAS_RECEBER"), 0);
}

// ---------------------------------------------------------------- cases

TEST_F(OsPayment, RefusalsAndEdgeCases) {
  rules("{}");
  // Compares the reply only. That no row was written is checked once per group, by the snapshot
  // comparison that follows the calls.
  const auto unchanged = [&](const json& reply, const std::string& message) {
    EXPECT_EQ(reply, refused(message));
  };
  // 300 with 100 paid.
  const int64_t big = order({{kService, 6, 50}});
  ASSERT_EQ(deposit(big, {{"pix", 100}})["success"], true);
  auto before = snapshot();
  unchanged(deposit(big, {{"dinheiro", 250}}), "Pagamento incompatível com o saldo da OS.");
  // Zero is refused while something is still owed; further down the same zero is accepted on an
  // order that is paid up.
  unchanged(deposit(big, {{"dinheiro", 0}}), "Pagamento incompatível com o saldo da OS.");
  // Amounts may come as text with a decimal comma. Even one cent on account is not allowed in a
  // deposit.
  unchanged(deposit(big, {{"aPrazo", "0,01"}}), "Entrada não pode ser a prazo.");
  unchanged(deposit(big, {{"boleto", 10}}), "Forma de pagamento inválida.");
  unchanged(deposit(big, "x"), "Pagamentos inválidos.");
  unchanged(deposit(big, {{"dinheiro", "abc"}}), "Valor monetário inválido.");
  // The null removes sessionId from the request, as deposit() merges it.
  unchanged(deposit(big, {{"dinheiro", 10}}, {{"sessionId", nullptr}}), "Atualize a sessão do caixa antes de concluir.");
  unchanged(deposit(big, {{"dinheiro", 10}}, {{"sessionId", 99}}),
            "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.");
  unchanged(deposit(999, {{"dinheiro", 10}}), "OS encerrada ou não encontrada.");
  unchanged(finalize(big, {{"dinheiro", 200}}, nullptr, {{"cliente", {{"id", 6}}}}), "Cliente divergente da OS.");
  // A deposit may be partial, but a finalisation must cover the whole balance: 150 is less than
  // 200.
  unchanged(finalize(big, {{"dinheiro", 150}}), "Pagamento incompatível com o saldo da OS.");
  // BUSINESS_OPERATIONS is among the counted tables, so a refused request leaves no claim on its
  // id either.
  EXPECT_EQ(snapshot(), before);
  json ok = deposit(big, {{"dinheiro", 200}});
  ASSERT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["comprovante"]["saldoRestante"], 0.0);
  EXPECT_EQ(ok["comprovante"]["totalPago"], 300.0);
  // Paying the full balance through a deposit does not close the order; only a finalisation does.
  EXPECT_EQ(order_row(big)["STATUS"], "Em Andamento");
  // 0 on a paid-up order: no row, a new revision.
  const int64_t rows_before = payments(big).size();
  const int64_t version = order_row(big)["ROW_VERSION"].get<int64_t>();
  ASSERT_EQ(deposit(big, {{"dinheiro", 0}})["success"], true);
  EXPECT_EQ(static_cast<int64_t>(payments(big).size()), rows_before);
  EXPECT_EQ(order_row(big)["ROW_VERSION"], version + 1);
  // Finalising a paid-up order writes no payment row.
  ASSERT_EQ(finalize(big, json::object())["success"], true);
  EXPECT_EQ(static_cast<int64_t>(payments(big).size()), rows_before);
  unchanged(deposit(big, {{"dinheiro", 1}}), "OS encerrada ou não encontrada.");

  // On 100: change covered by the cash, or not.
  const int64_t hundred = order({{kService, 2, 50}});
  // 110 is offered for 100, so the change is 10, but only 5 of it is cash.
  unchanged(finalize(hundred, {{"dinheiro", 5}, {"debito", 105}}), "Troco permitido somente sobre dinheiro.");
  // The change is again 10, now covered by the 50 in cash, which is recorded as 40.
  ASSERT_EQ(finalize(hundred, {{"dinheiro", 50}, {"debito", 60}})["success"], true);
  EXPECT_EQ(payments(hundred),
            (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 40.0}, {"ID_SESSAO", 1}, {"TAXAS_CARTAO", 0.0}},
                               {{"METODO", "DEBITO"}, {"VALOR", 60.0}, {"ID_SESSAO", 1}, {"TAXAS_CARTAO", 0.0}}}));

  // Card rates: three card instalments take creditInstallment; a deposit on credit the credit rate.
  rules(R"({"credit": 2, "creditInstallment": 4, "debit": 1})");
  // The same rates as stored above, sent back as the ones the screen showed.
  const json r = {{"credit", 2}, {"creditInstallment", 4}, {"debit", 1}};
  const int64_t card = order({{kService, 2, 50}});
  json c = deposit(card, {{"credito", 50}});
  ASSERT_EQ(c["success"], true) << c.dump();
  // 50.00 at the 2 % credit rate.
  EXPECT_EQ(payments(card).back()["TAXAS_CARTAO"], 1.0);
  json f = finalize(card, {{"credito", 50}}, {{"rules", r}, {"creditCount", 3}});
  ASSERT_EQ(f["success"], true) << f.dump();
  // 50.00 at 4 %, because creditCount is 3. The plain credit rate would have given 1.00.
  EXPECT_EQ(payments(card).back()["TAXAS_CARTAO"], 2.0);
  rules("{}");

  // A no-repair status is kept.
  const int64_t kept = order({{kService, 1, 50}});
  exec("UPDATE ORDENS_SERVICO SET STATUS = 'Entregue, sem reparo' WHERE ID = " + std::to_string(kept));
  ASSERT_EQ(finalize(kept, {{"pix", 50}})["success"], true);
  EXPECT_EQ(order_row(kept)["STATUS"], "Entregue, sem reparo");
  // A no-repair order with DATA_SAIDA is closed: reopening returns nothing for a service.
  EXPECT_EQ(reopen(kept)["success"], false);  // the PIX payment blocks it

  // Lines and stock.
  const int64_t gone = order({{kCaneta, 1, 2}, {kService, 1, 50}});
  before = snapshot();
  exec("DELETE FROM ESTOQUE WHERE ID = " + std::to_string(kCaneta));
  unchanged(finalize(gone, {{"dinheiro", 52}}), "Produto da OS não encontrado.");
  product(kCaneta, "Caneta", "Produto", 2.00, 1.00, 9);
  // The payment matches the altered total of 51, so the balance check passes and the comparison
  // with the lines is what refuses.
  exec("UPDATE ORDENS_SERVICO SET VALOR_TOTAL = 51 WHERE ID = " + std::to_string(gone));
  unchanged(finalize(gone, {{"dinheiro", 51}}), "Total da OS diverge dos itens. Revise a ordem.");
  exec("UPDATE ORDENS_SERVICO SET VALOR_TOTAL = 52 WHERE ID = " + std::to_string(gone));
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 0.5 WHERE ID = " + std::to_string(kCaneta));
  unchanged(finalize(gone, {{"dinheiro", 52}}), "Estoque insuficiente para a OS. Atualize a ordem.");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(order_row(gone)["STATUS"], "Em Andamento");
  // TIPO_ITEM is filled in by a finalisation, so finding it null shows that the refused attempts
  // left no trace on the lines.
  EXPECT_EQ(count("ORDENS_SERVICO_ITENS WHERE TIPO_ITEM IS NOT NULL AND ID_OS = " + std::to_string(gone)), 0);
  // The exact stored stock is the balance: 1.5 − 1 = 0.5.
  exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 1.5 WHERE ID = " + std::to_string(kCaneta));
  ASSERT_EQ(finalize(gone, {{"dinheiro", 52}})["success"], true);
  EXPECT_EQ(one("SELECT SALDO_ANTERIOR, SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {kCaneta}),
            json({{"SALDO_ANTERIOR", 1.5}, {"SALDO_POSTERIOR", 0.5}}));

  // On account without a customer.
  const int64_t anon = order({{kService, 1, 50}});
  // The order is created with customer 5 and loses it here, so that the refusal comes from the
  // finalisation.
  exec("UPDATE ORDENS_SERVICO SET ID_CLIENTE = NULL WHERE ID = " + std::to_string(anon));
  before = snapshot();
  unchanged(finalize(anon, {{"aPrazo", 50}}, plan(50, 1)), "Selecione um cliente para a venda a prazo.");
  // A closed session.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO' WHERE ID = 1");
  unchanged(finalize(anon, {{"dinheiro", 50}}), "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.");
  EXPECT_EQ(snapshot(), before);
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'ABERTO' WHERE ID = 1");
  // The privilege is compared with its exact case: "administrador" in lower case does not count as
  // an administrator.
  unchanged(reopen(anon, {{"id", 1}, {"privilegio", "administrador"}, {"permFinanceiro", false}}),
            "Cancelamento ou reabertura exige permissão financeira ou de administrador.");
  unchanged(reopen(99999), "Documento não encontrado.");
}

// The shares are rounded to the nearest cent and the last takes the remainder: 65.00 − 2 × 21.67 =
// 21.66. In plan() the instalments are rounded down instead, so there the last one is the larger.
TEST_F(OsPayment, ProfitSharesOfTheInstalments) {
  // 200.00 of lines costing 80.00, 100.00 on account with an increase of
  // 5.00 in 3: P = 100 × 120 / 200 + 5 = 65.00 → 21.67, 21.67, 21.66.
  rules(R"({"purchaseRate": 5})");
  product(40, "Peça", "Produto", 100, 40, 10);
  const int64_t os = order({{40, 2, 100}});
  ASSERT_EQ(deposit(os, {{"dinheiro", 100}})["success"], true);
  json f = finalize(os, {{"aPrazo", 100}}, plan(100, 3, 5));
  ASSERT_EQ(f["success"], true) << f.dump();
  EXPECT_EQ(rows("SELECT LUCRO_PREVISTO, VALOR_TOTAL FROM CONTAS_RECEBER WHERE ID_OS = ? ORDER BY PARCELA_NUMERO", {os}),
            (std::vector<json>{{{"LUCRO_PREVISTO", 21.67}, {"VALOR_TOTAL", 35.0}},
                               {{"LUCRO_PREVISTO", 21.67}, {"VALOR_TOTAL", 35.0}},
                               {{"LUCRO_PREVISTO", 21.66}, {"VALOR_TOTAL", 35.0}}}));
  // The 200.00 of lines plus the increase of 5.00.
  EXPECT_EQ(order_row(os)["VALOR_TOTAL"], 205.0);
}

TEST_F(OsPayment, ReceivedFolds) {
  // What counts is money received, whatever the status of the title: one cent on a cancelled one
  // is enough.
  EXPECT_TRUE(any_instalment_received({json{{"VALOR_RECEBIDO", "0,01"}, {"STATUS", "CANCELADO"}}}));
  // Text that is not a number, and null, both count as nothing received.
  EXPECT_FALSE(any_instalment_received({json{{"VALOR_RECEBIDO", "x"}}, json{{"VALOR_RECEBIDO", nullptr}}}));
  // An amount on account is a promise and not money in hand. The method is recognised despite
  // spaces and lower case.
  EXPECT_FALSE(any_payment_received({json{{"METODO", " a_prazo "}, {"VALOR", 10}}}));
  EXPECT_TRUE(any_payment_received({json{{"METODO", "PIX"}, {"VALOR", "0,01"}}}));
  // The quantity is cut to a whole number and the unreadable price counts as zero: 2 × 999 + 0 =
  // 1998 cents.
  EXPECT_EQ(sum_item_total_cents(json::parse(R"([{"preco":"9,99","quantidade":2.9},{"preco":"x","quantidade":1}])")), 1998);
  EXPECT_EQ(sum_payment_fields_cents({"dinheiro", "pix"}, json{{"dinheiro", "1,50"}, {"pix", "bad"}}), 150);
}

// ----------------------------------------------------------- concurrency

template <class F>
void together(int n, F f) {
  // Holds every thread until all n are ready, so the calls start as close together as possible
  // instead of one after another as the threads are created.
  std::barrier start(n);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      f(i);
    });
  // The threads hold references to start, f and the caller's variables, so they must all finish
  // before this function returns. After the join the results can be read without a lock.
  for (auto& t : ts) t.join();
}

TEST_F(OsPayment, OneDepositSentEightTimesIsWrittenOnce) {
  const int64_t os = order({{kService, 2, 50}});
  // The id is fixed here, so call() adds none and all eight senders present the same request.
  const json in = {{"osId", os}, {"sessionId", 1}, {"pagamentos", {{"dinheiro", 30}}}, {"requestId", rid()}};
  std::vector<json> got(8);
  // Each thread writes to its own element of a vector that is already sized, so no lock is needed.
  together(8, [&](int i) { got[i] = call("registrar-entrada-os", in); });
  int ok = 0;
  for (const json& g : got) {
    // A sender that arrives late gets the stored reply and counts as a success. One that arrives
    // while the first is still at work is told that the outcome is uncertain, so the number of
    // successes varies from run to run.
    if (g.value("success", false)) ++ok;
    else EXPECT_EQ(g.value("uncertain", false), true) << g.dump();  // still running
  }
  EXPECT_GE(ok, 1);
  EXPECT_EQ(payments(os).size(), 1u);
  EXPECT_EQ(count("BUSINESS_OPERATIONS"), 2);  // the create and this deposit
}

// The edit lowers the total from 100 to 50 while 80 is being paid. If both passed, the order would
// have 80 paid against 50. With the deposit first, the edit's revision is out of date; with the
// edit first, 80 exceeds the balance.
TEST_F(OsPayment, DepositAgainstAnEditOfTheOldRevision) {
  for (int round = 0; round < 3; ++round) {
    const int64_t os = order({{kService, 2, 50}});
    // Read before the race, so the edit is tied to the order as it was before the deposit.
    const int64_t revision = order_row(os)["ROW_VERSION"].get<int64_t>();
    json edit_data = {{"status", "Em Andamento"}, {"revision", revision}, {"cliente", {{"id", 5}}},
                      {"equipamento", {{"nome", "Notebook"}}}, {"itens", {{{"id", kService}, {"quantidade", 1}, {"preco", 50}}}},
                      {"totais", {{"desconto", 0}, {"totalGeral", 50}}}};
    json e, d;
    together(2, [&](int i) {
      if (i == 0) e = call("update-ordem-servico", {{"osId", os}, {"osData", edit_data}, {"motivo", ""}}, kAdmin);
      else d = deposit(os, {{"dinheiro", 80}});
    });
    const double total = order_row(os)["VALOR_TOTAL"].get<double>();
    double paid = 0;
    for (const json& p : payments(os)) paid += p["VALOR"].get<double>();
    // The small margin allows for adding amounts as doubles.
    EXPECT_LE(paid, total + 1e-9) << e.dump() << d.dump();
    EXPECT_FALSE(e.value("success", false) && d.value("success", false)) << e.dump() << d.dump();
  }
}

TEST_F(OsPayment, FinalisationsSharingProductsNeitherDeadlockNorOversell) {
  for (int round = 0; round < 4; ++round) {
    // Earlier rounds have taken stock, so each one starts again from 9.
    exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 9 WHERE ID IN (10, 30)");
    // Opposite line order on screen; the lines are stored and locked in product order.
    const int64_t a = order({{kCaderno, 1, 9.99}, {kCaneta, 1, 2}});
    const int64_t b = order({{kCaneta, 1, 2}, {kCaderno, 1, 9.99}});
    std::vector<json> got(2);
    together(2, [&](int i) { got[i] = finalize(i ? b : a, {{"dinheiro", 11.99}}); });
    int ok = 0;
    for (const json& g : got) ok += g.value("success", false);
    // There is enough for both orders, so a failure here would mean that one finalisation got in
    // the other's way, for instance as a deadlock victim.
    EXPECT_EQ(ok, 2) << got[0].dump() << got[1].dump();
    EXPECT_EQ(stock(kCaderno), 9.0 - ok);
    EXPECT_EQ(stock(kCaneta), 9.0 - ok);
  }
}

TEST_F(OsPayment, LastPieceGoesToOneFinalisation) {
  for (int round = 0; round < 4; ++round) {
    exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = 1 WHERE ID = 30");
    const int64_t a = order({{kCaneta, 1, 2}});
    const int64_t b = order({{kCaneta, 1, 2}});
    // Taken after both orders exist, because creating an order adds to BUSINESS_OPERATIONS too.
    const auto before = snapshot();
    std::vector<json> got(2);
    together(2, [&](int i) { got[i] = finalize(i ? b : a, {{"dinheiro", 2}}); });
    const int ok = got[0].value("success", false) + got[1].value("success", false);
    ASSERT_EQ(ok, 1) << got[0].dump() << got[1].dump();
    const json& loser = got[0].value("success", false) ? got[1] : got[0];
    // The loser must see the ordinary stock refusal, not a database conflict or an uncertain
    // outcome.
    EXPECT_EQ(loser, refused("Estoque insuficiente para a OS. Atualize a ordem."));
    EXPECT_EQ(stock(kCaneta), 0.0);
    auto after = snapshot();
    EXPECT_EQ(after[0], before[0] + 1);  // one claim
    EXPECT_EQ(after[1], before[1] + 1);  // one payment
    EXPECT_EQ(after[4], before[4] + 1);  // one movement
  }
}

TEST_F(OsPayment, FinalisationAgainstTheCashClose) {
  for (int round = 0; round < 3; ++round) {
    // The previous round may have closed the session, so it is opened again.
    exec("UPDATE CAIXA_SESSOES SET STATUS = 'ABERTO' WHERE ID = 1");
    const int64_t os = order({{kService, 1, 50}});
    json f;
    // Either side may come first. A finalisation that wins leaves its one payment in the session;
    // one that loses is refused and leaves none. The reply to the close is not checked.
    together(2, [&](int i) {
      if (i == 0) f = finalize(os, {{"dinheiro", 50}});
      else (void)test::channel_ok(pool(), "fechar-caixa", {{"sessionId", 1}, {"valorInformado", 0}, {"user", kAdmin}});
    });
    if (f.value("success", false)) {
      EXPECT_EQ(payments(os).size(), 1u);
    } else {
      EXPECT_EQ(f, refused("O caixa está fechado ou a sessão mudou. Abra novamente o pagamento."));
      EXPECT_TRUE(payments(os).empty());
    }
  }
}

// Exactly one side may win. If both did, 10.00 would have been received on a cancelled title; if
// neither did, a valid request would have been lost.
TEST_F(OsPayment, ReopenAgainstAnInstalmentReceipt) {
  rules("{}");
  for (int round = 0; round < 3; ++round) {
    const int64_t os = order({{kService, 1, 50}});
    ASSERT_EQ(finalize(os, {{"aPrazo", 50}}, plan(50, 1))["success"], true);
    const int64_t account = one("SELECT ID FROM CONTAS_RECEBER WHERE ID_OS = ?", {os})["ID"].get<int64_t>();
    json r, g;
    together(2, [&](int i) {
      if (i == 0) r = reopen(os);
      else
        g = test::channel_ok(pool(), "registrar-pagamento-conta",
                             {{"accountId", account}, {"pagamentos", {{"dinheiro", 10}}}, {"sessionId", 1},
                              {"requestId", rid()}, {"user", kAdmin}});
    });
    const bool reopened = r.value("success", false);
    const bool received = g.value("success", false);
    EXPECT_NE(reopened, received) << r.dump() << g.dump();
    const json acc = one("SELECT STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = ?", {account});
    if (reopened) {
      EXPECT_EQ(acc["STATUS"], "CANCELADO");
      EXPECT_EQ(acc["VALOR_RECEBIDO"], 0.0);
    } else {
      EXPECT_EQ(r, refused("Existem parcelas recebidas. Concilie e estorne os recebimentos antes de cancelar ou reabrir."));
    }
  }
}

// The same race, in the order that once lost money: the reopening has read
// the receivables when the instalment is received and committed, and only
// then cancels them. A transaction of the test's own holds the order's
// payment row so that the reopening waits between the two (its reads wait
// for uncommitted rows); the receipt is sent meanwhile.
TEST_F(OsPayment, AnInstalmentReceivedWhileTheReopeningIsUnderWayIsNotLost) {
  rules("{}");
  const int64_t os = order({{kService, 1, 50}});
  ASSERT_EQ(finalize(os, {{"aPrazo", 50}}, plan(50, 1))["success"], true);
  const int64_t account = one("SELECT ID FROM CONTAS_RECEBER WHERE ID_OS = ?", {os})["ID"].get<int64_t>();
  // A connection of its own, so that this transaction can stay open while the pool serves the two
  // requests.
  auto holder_conn = shared->tdb->connect();
  auto holder = holder_conn->begin(db::READ_COMMITTED_TX_OPTIONS);
  ASSERT_TRUE(holder) << holder.error().text();
  const db::Param key[] = {os};
  // Setting the column to itself changes no value, but it leaves an uncommitted version of the
  // row, which is what the reopening has to wait for.
  ASSERT_TRUE(holder->exec("UPDATE ORDENS_SERVICO_PAGAMENTOS SET VALOR = VALOR WHERE ID_OS = ?", key));
  json r, g;
  std::thread reopening([&] { r = reopen(os); });
  // The pause gives the reopening time to reach the held row. Nothing signals that it has, so on a
  // slow machine the steps may fall in another order; the checks at the end hold for either
  // result.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::thread receipt([&] {
    g = test::channel_ok(pool(), "registrar-pagamento-conta",
                         {{"accountId", account}, {"pagamentos", {{"dinheiro", 10}}}, {"sessionId", 1},
                          {"requestId", rid()}, {"user", kAdmin}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Releases the row, and the waiting reopening goes on with the receipt already sent.
  ASSERT_TRUE(holder->commit());
  reopening.join();
  receipt.join();
  const json acc = one("SELECT STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = ?", {account});
  EXPECT_NE(r.value("success", false), g.value("success", false)) << r.dump() << g.dump();
  // A cancelled title must have nothing received on it, and a title that survives must show the
  // full 10.00.
  if (acc["STATUS"] == "CANCELADO") EXPECT_EQ(acc["VALOR_RECEBIDO"], 0.0) << r.dump() << g.dump();
  else EXPECT_EQ(acc["VALOR_RECEBIDO"], 10.0);
}

// ------------------------------------------------------ unknown outcome

TEST_F(OsPayment, UnknownCommitIsUncertainAndAResendRunsOnce) {
  const int64_t os = order({{kCaderno, 1, 9.99}});
  const std::string id = rid();
  // The row in this table is a switch: while it exists the trigger refuses the commit, and
  // deleting it lets the same request through.
  exec("CREATE TABLE QV_TEST_OS_REFUSE (X INTEGER)");
  exec("INSERT INTO QV_TEST_OS_REFUSE (X) VALUES (1)");
  exec("CREATE EXCEPTION QV_TEST_OS_COMMIT_REFUSED 'commit recusado pelo teste'");
  // The trigger fires at every commit in the database, so the condition narrows it down.
  // RDB$RECORD_VERSION equal to CURRENT_TRANSACTION holds only in the transaction that wrote the
  // claim for this id, so other work still commits.
  exec("CREATE TRIGGER QV_TEST_OS_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (EXISTS (SELECT 1 FROM QV_TEST_OS_REFUSE) AND EXISTS (SELECT 1 FROM BUSINESS_OPERATIONS "
       "WHERE REQUEST_ID = '" + id + "' AND RDB$RECORD_VERSION = CURRENT_TRANSACTION)) "
       "THEN EXCEPTION QV_TEST_OS_COMMIT_REFUSED; END");
  // Attachments cache triggers: a pool of its own sees this one.
  auto fresh = db::build_pool(shared->tdb->config(2));
  ASSERT_TRUE(fresh) << db::db_error_message(fresh.error());
  // Built in full, with its envelope, because call() would send it through the shared pool.
  const json in = {{"input", {{"osId", os}, {"sessionId", 1}, {"pagamentos", {{"dinheiro", 9.99}}},
                              {"parcelamento", nullptr}, {"requestId", id}}},
                   {"user", kTech}};
  const json status = {{"requestId", id}, {"user", kTech}};
  json first = test::channel_ok(*fresh, "finalizar-pagamento-os", in);
  EXPECT_EQ(first["success"], false);
  // The failure comes at the commit itself, when the server cannot tell whether the work was kept,
  // so it must not report a plain refusal.
  EXPECT_EQ(first["uncertain"], true) << first.dump();
  // Asking by request id settles the doubt: nothing was completed, and the stock below confirms
  // it.
  EXPECT_EQ(test::channel_ok(*fresh, "business-operation-status", status), json({{"completed", false}}));
  EXPECT_EQ(stock(kCaderno), 5.0);
  exec("DELETE FROM QV_TEST_OS_REFUSE");
  // The first attempt left no claim behind, so the same id runs as if new.
  json again = test::channel_ok(*fresh, "finalizar-pagamento-os", in);
  ASSERT_EQ(again["success"], true) << again.dump();
  // The status channel now gives back the very reply that was stored with the operation.
  EXPECT_EQ(test::channel_ok(*fresh, "business-operation-status", status)["result"], again);
  // A third send only reads the stored reply; the stock of 4 and the single payment show that the
  // work was done once.
  EXPECT_EQ(test::channel_ok(*fresh, "finalizar-pagamento-os", in), again);
  EXPECT_EQ(stock(kCaderno), 4.0);
  EXPECT_EQ(payments(os).size(), 1u);
  // The database is shared, so the trigger must not stay to run at the commits of other tests.
  exec("DROP TRIGGER QV_TEST_OS_REFUSE_COMMIT");
}

}  // namespace
}  // namespace qv::service_orders

// The checkout's sale through the channels the screens call: open the drawer,
// sell, pay, read the sale back, cancel, close; the refusals that must leave
// every table as it was; sales on account with instalments and store credit;
// kits; concurrent cashiers on one session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

using app::dispatch_channel;

// Acts as cashier in most tests. The finance flag is what lets this user give discounts and cancel
// sales, and user 1 is also the one tied to a seller, so sales made with it earn commission.
const json kOperator = {{"id", 1},
                        {"nome", "Operador"},
                        {"privilegio", "Caixa"},
                        {"permFinanceiro", true},
                        {"permConfig", false},
                        {"permissoes", {{"pdv", {{"sangria_suprimento", true}, {"cancelar_desconto", true}}}}}};
// Has the "cancelar_desconto" permission but no finance flag. The tests use it to show that this
// permission alone allows neither a discount nor a cancellation.
const json kClerk = {{"id", 2},   {"nome", "Balconista"}, {"privilegio", "Caixa"}, {"permFinanceiro", false},
                     {"permConfig", false}, {"permissoes", {{"pdv", {{"cancelar_desconto", true}}}}}};
// Has no finance flag either, so what it is allowed to do follows from the privilege
// "Administrador".
const json kAdmin = {{"id", 3}, {"nome", "Gerente"}, {"privilegio", "Administrador"}, {"permFinanceiro", false}};

const std::string kSessionGone = "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.";

// Builds an identifier in the form of a version 4 UUID. Adding n to a twelve-digit number keeps
// the last group at twelve digits, so request_id(1) ends in 100000000001. Every test takes its own
// range of n: the database is shared, and a number used twice by one user would replay the earlier
// answer instead of doing new work.
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + n); }

// One database for the process: the schema steps' process-wide flags hold
// for one database. The main road comes first and finds it fresh.
class SharedDatabase : public ::testing::Environment {
 public:
  void make() {
    // Every fixture SetUp calls this, and only the first call that gets a database does the work.
    if (tdb) return;
    // A fatal assertion returns from make() alone, not from its caller, which is why the fixture
    // checks the pool again afterwards.
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 6));
    exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Operador', 'x', 'Caixa')");
    exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (2, 'Balconista', 'x', 'Caixa')");
    exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (3, 'Gerente', 'x', 'Administrador')");
    // The seller belongs to user 1 and earns 5 %. The commissions checked later, such as 2.00 on
    // 39.97, come from this row.
    exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, COMISSAO_PCT, ATIVO) VALUES (1, 1, 'Operador', 5, 1)");
    // Product 10 is sold by the unit and takes whole quantities; product 11 is sold by weight and
    // takes fractions down to 0,001. The main road relies on the opening stocks of 5 and 3.
    product(10, "Caderno", 9.99, 5.00, 5, "UN");
    product(11, "Queijo", 20.00, 12.00, 3, "KG");
  }
  void exec(const std::string& sql) { tdb->exec(sql); }
  // Inserts straight into ESTOQUE, past the channels. Rows stay for the whole process, so every
  // test must use product ids that no other test has taken.
  void product(int id, const std::string& name, double price, double cost, double stock, const std::string& unit,
               const std::string& type = "Produto") {
    db::Param p[] = {int64_t{id}, name, type, price, cost, stock, unit};
    auto r = tdb->admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    // The pool goes first because its connections are open on the database that the next line
    // removes.
    pool.reset();
    tdb.reset();
  }
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
};

SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The tables a sale or its cancellation writes, and the stock of every product.
const char* const kCountedTables[] = {"VENDAS",           "VENDA_ITENS",        "VENDAS_PAGAMENTOS",
                                      "MOVIMENTACOES_ESTOQUE", "FINANCE_TERMS", "CONTAS_RECEBER",
                                      "COMISSOES_LANCAMENTOS", "BUSINESS_OPERATIONS", "CLIENTE_CREDITOS_MOV",
                                      "CAIXA_MOVIMENTACOES"};

// Unlike a fixture that empties its tables, this one keeps all rows between tests. A test
// therefore measures against a snapshot or a count taken at its start, or narrows its queries to
// its own sale, customer or product. The exception is the main road, which expects a fresh
// database.
class SaleFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->exec(sql); }

  // Checks that the channel answered with a value, not that the operation went well: a refused
  // sale is also a value, one with "success" false. Tests that need the sale to have happened look
  // at that member themselves.
  json ok(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool(), channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  // For channels that answer a refusal with an error instead of a failure reply.
  std::string fails(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(pool(), channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    return o.error;
  }
  // Reads through the admin connection, so it sees what the pool's connections have committed. A
  // failed query is reported and yields an empty list, which lets the test go on to its own
  // comparison.
  std::vector<json> rows(const std::string& sql) {
    auto r = shared->tdb->admin().query(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    std::vector<json> out;
    if (r)
      for (auto& row : *r) out.push_back(db::row_to_json_ms(std::move(row)));
    return out;
  }
  json one(const std::string& sql) {
    auto r = rows(sql);
    // With no row the result is null, and indexing that by a column name gives null again, so a
    // comparison on a missing row fails in the ordinary way.
    return r.empty() ? json() : r.front();
  }
  int64_t count(const std::string& table) {
    // The text is placed right after FROM, so callers may pass a table name followed by a WHERE
    // clause, as several tests do.
    return one("SELECT COUNT(*) AS N FROM " + table)["N"].get<int64_t>();
  }
  // Holds the number of rows in each counted table and the stock of every product, so comparing
  // two snapshots shows added rows, removed rows and moved stock. A change inside an existing row,
  // such as a new STATUS, does not appear, and tests that care about one query it separately.
  std::map<std::string, json> snapshot() {
    std::map<std::string, json> s;
    for (const char* t : kCountedTables) s[t] = count(t);
    for (auto& r : rows("SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID"))
      s["ESTOQUE " + r["ID"].dump()] = r["ESTOQUE_ATUAL"];
    return s;
  }
  double stock(int id) { return one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = " + std::to_string(id))["ESTOQUE_ATUAL"].get<double>(); }
  void set_setting(const std::string& key, const std::string& value) {
    db::Param p[] = {key, value};
    // Inserts or replaces by key, so a test can set the same key again and again.
    ASSERT_TRUE(shared->tdb->admin().exec(
        "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", p));
  }
  void drop_setting(const std::string& key) { exec("DELETE FROM CONFIGURACOES WHERE CHAVE = '" + key + "'"); }

  // The session the test sells in: the open one, else a new one.
  int64_t open_session() {
    // Reuses the open session, because opening a second one is refused. After a test has closed
    // the drawer, the same call opens a new session with another id. A result of 0 means that the
    // opening gave no row.
    json last = ok("get-ultimo-caixa", json{{"user", kOperator}});
    if (last.is_object() && last["STATUS"] == "ABERTO") return last["ID"].get<int64_t>();
    json r = ok("abrir-caixa", {{"valorAbertura", 100}, {"user", kOperator}});
    return r.is_array() && !r.empty() ? r[0]["ID"].get<int64_t>() : 0;
  }
  json sell(const json& sale, const json& user = kOperator) {
    // Works on a copy, so the caller's payload stays as it was and can be sent again to check a
    // replay, or with another user.
    json payload = sale;
    payload["user"] = user;
    return ok("finalizar-venda", payload);
  }
  json cancel(const json& input, const json& user = kAdmin) {
    json payload = input;
    payload["user"] = user;
    return ok("cancelar-venda", payload);
  }
  // Three notebooks paid in cash.
  json notebooks(const std::string& rid, int64_t session, int quantity = 3) {
    // Cash equals the total, so no change is due and none is sent. The user is left out because
    // sell() adds it.
    const double total = 9.99 * quantity;
    return {{"requestId", rid},
            {"sessionId", session},
            {"venda", {{"itens", {{{"id", 10}, {"quantidade", quantity}, {"preco", 9.99}}}}}},
            {"desconto", 0},
            {"pagamentos", {{"total", total}, {"dinheiro", total}}}};
  }
};

// The whole reply is compared with this, so an extra member fails the test as much as a wrong
// text. "uncertain" false says that the outcome is known, namely that nothing was written.
json failure(const std::string& message) { return {{"message", message}, {"success", false}, {"uncertain", false}}; }

// ------------------------------------------------------------------ main road

TEST_F(SaleFlow, MainRoadOpenSellPayReadCancelClose) {
  // 1-3. The drawer.
  EXPECT_EQ(ok("get-ultimo-caixa", json{{"user", kOperator}}), json(nullptr));
  // The opening amount is sent as text with a decimal comma and comes back as the number 100.
  json opened = ok("abrir-caixa", {{"valorAbertura", "100,00"}, {"user", kOperator}});
  ASSERT_TRUE(opened.is_array() && opened.size() == 1) << opened.dump();
  // The ids 1 for the session, and later for the sale, are written out as literals. They hold
  // because this test runs first on an empty database, so it has to stay the first one of the
  // fixture.
  EXPECT_EQ(opened[0]["ID"], 1);
  EXPECT_EQ(opened[0]["STATUS"], "ABERTO");
  EXPECT_EQ(opened[0]["VALOR_ABERTURA"], 100.0);
  // This refusal comes as an error text and not as a failure reply, and the count below shows that
  // no second session was stored.
  EXPECT_EQ(fails("abrir-caixa", {{"valorAbertura", "100,00"}, {"user", kOperator}}),
            "erro Firebird: error: Já existe um caixa aberto.");
  EXPECT_EQ(count("CAIXA_SESSOES"), 1);

  // 4-5. A deposit, replayed.
  const json deposit = {
      {"requestId", request_id(1)}, {"sessionId", 1}, {"valor", 50}, {"observacao", "troco"}, {"user", kOperator}};
  json d1 = ok("registrar-suprimento", deposit);
  EXPECT_EQ(d1["success"], true);
  EXPECT_EQ(d1["TIPO"], "SUPRIMENTO");
  // Comparing the dumped text means that the replay must match in members and number formats too,
  // and the count shows that the deposit was made once.
  EXPECT_EQ(ok("registrar-suprimento", deposit).dump(), d1.dump());
  EXPECT_EQ(count("CAIXA_MOVIMENTACOES"), 1);

  // 6. The sale.
  const json sale = {
      {"requestId", request_id(2)},
      {"sessionId", 1},
      {"venda",
       {{"itens",
         {{{"id", 11}, {"quantidade", "0,5"}, {"preco", 20}, {"tipo", "Produto"}}, {{"id", 10}, {"quantidade", 3}, {"preco", 9.99}}}}}},
      {"desconto", 0},
      {"pagamentos", {{"total", 39.97}, {"dinheiro", 50}}},
      {"troco", 10.03}};
  // Nothing is bought on account or by card, so every amount in the terms is zero while the full
  // structure is still returned. The goods come to 0,5 × 20 = 10.00 plus 3 × 9.99 = 29.97, that is
  // 39.97, and 50 in cash leaves 10.03 in change.
  const json expected = json::parse(
      R"({"finance":{"cardFees":0.0,"creditCount":1,"installments":[],"interest":0.0,"principal":0.0,)"
      R"("rules":{"credit":0.0,"creditInstallment":0.0,"debit":0.0,"dueDays":0,"lateRate":0.0,"lateType":"simples",)"
      R"("purchaseRate":0.0},"total":0.0},"saleId":1,"success":true})");
  json reply = sell(sale);
  EXPECT_EQ(reply, expected) << reply.dump();

  json v = one("SELECT STATUS, ID_SESSAO, VALOR_TOTAL, VALOR_DESCONTO, ID_VENDEDOR FROM VENDAS");
  EXPECT_EQ(v, json::parse(R"({"ID_SESSAO":1,"ID_VENDEDOR":1,"STATUS":"CONCLUIDA","VALOR_DESCONTO":0.0,"VALOR_TOTAL":39.97})"));
  auto items = rows("SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO, TIPO_ITEM FROM VENDA_ITENS ORDER BY ID");
  ASSERT_EQ(items.size(), 2u);
  // The cart lists product 11 first, yet the lines are stored in order of product id, and so are
  // the stock movements below.
  EXPECT_EQ(items[0], json::parse(R"({"CUSTO_UNITARIO":5.0,"ID_PRODUTO":10,"PRECO_UNITARIO":9.99,"QUANTIDADE":3.0,"TIPO_ITEM":"Produto"})"));
  EXPECT_EQ(items[1]["ID_PRODUTO"], 11);
  EXPECT_EQ(items[1]["QUANTIDADE"], 0.5);
  // The payment stored is what the sale kept, 39.97, and not the 50 handed over.
  EXPECT_EQ(rows("SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS"),
            (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 39.97}}}));
  EXPECT_EQ(stock(10), 2.0);
  EXPECT_EQ(stock(11), 2.5);
  auto moves = rows(
      "SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, ORIGEM_TIPO, OBSERVACAO, "
      "ID_DOCUMENTO FROM MOVIMENTACOES_ESTOQUE ORDER BY ID");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0], json::parse(R"({"ID_DOCUMENTO":1,"ID_PRODUTO":10,"OBSERVACAO":"Venda PDV #1","ORIGEM_TIPO":"VENDA_PDV",)"
                                  R"("QUANTIDADE":-3.0,"SALDO_ANTERIOR":5.0,"SALDO_POSTERIOR":2.0,"TIPO_MOVIMENTO":"VENDA_PDV"})"));
  // Half a kilo leaves 2.5 of the 3 in stock. The sale line stores the quantity as positive,
  // whereas the movement stores what leaves the stock as negative.
  EXPECT_EQ(moves[1]["SALDO_ANTERIOR"], 3.0);
  EXPECT_EQ(moves[1]["SALDO_POSTERIOR"], 2.5);
  auto terms = rows("SELECT REQUEST_ID, ID_VENDA, DADOS FROM FINANCE_TERMS");
  ASSERT_EQ(terms.size(), 1u);
  // The terms are filed under the request id as well as the sale. A later test depends on that to
  // answer a request from them.
  EXPECT_EQ(terms[0]["REQUEST_ID"], request_id(2));
  EXPECT_EQ(json::parse(terms[0]["DADOS"].get<std::string>()), expected["finance"]);
  EXPECT_EQ(count("CONTAS_RECEBER"), 0);
  // Five percent of 39.97 is 1.9985, which is rounded to 2.00.
  EXPECT_EQ(rows("SELECT ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, OBSERVACAO, ID_VENDA FROM COMISSOES_LANCAMENTOS"),
            (std::vector<json>{json::parse(R"({"ID_VENDA":1,"OBSERVACAO":"Venda PDV #1","ORIGEM":"VENDA","PERCENTUAL":5.0,)"
                                           R"("VALOR_BASE":39.97,"VALOR_COMISSAO":2.0})")}));
  // The reply is stored as text with the claim of the request id, and that text is what a replay
  // returns.
  EXPECT_EQ(one("SELECT RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = '" + request_id(2) + "'")["RESULT_JSON"],
            db::compact_json(expected));

  // 7. The same request again replays and writes nothing.
  const auto after_sale = snapshot();
  EXPECT_EQ(sell(sale).dump(), reply.dump());
  EXPECT_EQ(snapshot(), after_sale);

  // 8. Refusals with fresh request ids: nothing moves.
  struct Bad {
    const char* what;
    // The patch replaces whole top-level members, so a case has to give "pagamentos" or "venda"
    // complete.
    json patch;  // merged into the sale (a null member is removed)
    std::string message;
  };
  // The total sent with this, 24.98, is 2.5 × 9.99 = 24.975 rounded, so the amounts agree and the
  // fractional quantity of a unit product is the sole reason to refuse.
  const json items_of_10_at_2_5 = {{"itens", {{{"id", 10}, {"quantidade", 2.5}, {"preco", 9.99}}}}};
  // Cases that change the payments also remove "troco", since 10.03 is the change for 50 on 39.97
  // and would be wrong for other amounts.
  const Bad bad[] = {
      {"total 39.96", {{"pagamentos", {{"total", 39.96}, {"dinheiro", 50}}}, {"troco", nullptr}},
       "Total divergente dos itens. Atualize o pagamento."},
      {"dinheiro 30", {{"pagamentos", {{"total", 39.97}, {"dinheiro", 30}}}, {"troco", nullptr}}, "Pagamento insuficiente."},
      {"debito 50", {{"pagamentos", {{"total", 39.97}, {"debito", 50}}}, {"troco", nullptr}},
       "Troco permitido somente sobre dinheiro."},
      {"troco 10.00", {{"troco", 10.00}}, "Troco divergente. Atualize o pagamento."},
      {"2.5 notebooks", {{"venda", items_of_10_at_2_5}, {"pagamentos", {{"total", 24.98}, {"dinheiro", 24.98}}}, {"troco", nullptr}},
       "A quantidade deve ser um inteiro positivo (marque o produto como pesável para vender fracionado)."},
      {"preco 9.50",
       {{"venda", {{"itens", {{{"id", 10}, {"quantidade", 1}, {"preco", 9.50}}}}}},
        {"pagamentos", {{"total", 9.50}, {"dinheiro", 9.50}}},
        {"troco", nullptr}},
       "Preço alterado. Atualize o item ou solicite autorização do administrador."},
      {"boleto", {{"pagamentos", {{"total", 39.97}, {"boleto", 39.97}}}, {"troco", nullptr}}, "Pagamentos inválidos."},
      {"no session", {{"sessionId", nullptr}}, "Atualize a sessão do caixa antes de concluir."},
  };
  int n = 100;
  for (const auto& b : bad) {
    json s = sale;
    // The id has to be new for each case; with the id of the finished sale the stored reply would
    // come back and the rule would not be tested.
    s["requestId"] = request_id(++n);
    for (auto& [k, val] : b.patch.items()) {
      if (val.is_null())
        s.erase(k);
      else
        s[k] = val;
    }
    EXPECT_EQ(sell(s), failure(b.message)) << b.what;
    EXPECT_EQ(snapshot(), after_sale) << b.what;
  }
  {
    json s = sale;
    // Fifteen digits are not in the form the server takes as an identifier, so the request is
    // refused before anything is stored under it.
    s["requestId"] = "123456789012345";
    EXPECT_EQ(sell(s), failure("Identificador da operação inválido."));
    EXPECT_EQ(snapshot(), after_sale);
  }

  // 9. The sale as the receipt reads it.
  json details = ok("get-detalhes-venda", 1);
  ASSERT_EQ(details["success"], true) << details.dump();
  const json& data = details["saleData"];
  // A sale without a customer reads back with the name "Diversos" and the other customer fields
  // null.
  EXPECT_EQ(data["cliente"], json::parse(R"({"contato":null,"documento":null,"endereco":null,"id":null,"nome":"Diversos"})"));
  EXPECT_EQ(data["desconto"], 0.0);
  EXPECT_EQ(data["finance"], expected["finance"]);
  EXPECT_EQ(data["historico"]["id"], 1);
  EXPECT_EQ(data["historico"]["status"], "CONCLUIDA");
  EXPECT_TRUE(data["historico"]["data_venda"].is_string());
  EXPECT_EQ(data["pagamentos"], json::parse(R"({"dinheiro":39.97,"total":39.97})"));
  ASSERT_EQ(data["venda"]["itens"].size(), 2u);
  // The sale id may come as a bare number or as text in "saleId" next to the user, and the answer
  // is the same.
  EXPECT_EQ(ok("get-detalhes-venda", json{{"saleId", "1"}, {"user", kOperator}}), details);
  // 10. The NFC-e of the sale is written from this record: the receipt's total.
  {
    const json company = {{"cnpj", "12345678000195"}, {"uf", "SP"}, {"ambiente", "HOMOLOGACAO"}, {"logradouro", "Rua das Flores"}, {"numero", "100"}, {"bairro", "Centro"}, {"codMunicipioIbge", "3550308"}, {"cep", "01001000"}};
    // Builds the document from the record exactly as the details channel returned it, with no
    // conversion between the two. Model "65" is the NFC-e, and payment code 01 is cash. The item
    // values 29.97 and 10.00 add up to the 39.97 in vNF, so rounding per line must agree with the
    // total charged.
    auto nfce = fiscal::build_nfe_xml(company, data, "65", 1, 1, {}, false);
    ASSERT_TRUE(nfce) << nfce.error();
    EXPECT_EQ(nfce->vnf, 39.97);
    for (const char* s : {"<vProd>29.97</vProd>", "<vProd>10.00</vProd>", "<vNF>39.97</vNF>",
                          "<pag><detPag><tPag>01</tPag><vPag>39.97</vPag></detPag></pag>"})
      EXPECT_NE(nfce->xml.find(s), std::string::npos) << s << "\n" << nfce->xml;
  }

  // 11-12. A withdrawal and the drawer's summary.
  json w = ok("registrar-sangria", {{"requestId", request_id(3)}, {"sessionId", 1}, {"valor", 20}, {"user", kOperator}});
  EXPECT_EQ(w["TIPO"], "SANGRIA");
  EXPECT_EQ(w["VALOR"], 20.0);
  json summary = ok("get-caixa-summary", json{{"sessionId", 1}, {"user", kOperator}});
  const json& resumo = summary["resumo"];
  EXPECT_EQ(resumo["dinheiro"], 39.97) << summary.dump();
  EXPECT_EQ(resumo["totalVendas"], 39.97);
  // The opening 100, the deposit of 50 and the 39.97 in cash, less the 20 withdrawn, make 169.97.
  EXPECT_EQ(resumo["totalEsperadoEmCaixa"], 169.97);

  // Cancelling the sale in its own session: stock back, no withdrawal, the
  // commission cancelled, and the drawer no longer counts it.
  const json cancel_input = {{"id", "1"}, {"requestId", request_id(4)}, {"motivo", ""}};
  EXPECT_EQ(cancel(cancel_input), json({{"success", true}}));
  EXPECT_EQ(stock(10), 5.0);
  EXPECT_EQ(stock(11), 3.0);
  auto back = rows("SELECT ID_PRODUTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE "
                   "WHERE TIPO_MOVIMENTO = 'CANCELAMENTO_VENDA' ORDER BY ID_PRODUTO");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], json::parse(R"({"ID_PRODUTO":10,"OBSERVACAO":"Estorno por cancelamento da Venda PDV #1","QUANTIDADE":3.0,)"
                                 R"("SALDO_ANTERIOR":2.0,"SALDO_POSTERIOR":5.0})"));
  EXPECT_EQ(one("SELECT STATUS FROM VENDAS WHERE ID = 1")["STATUS"], "CANCELADA");
  EXPECT_EQ(one("SELECT STATUS FROM COMISSOES_LANCAMENTOS WHERE ID_VENDA = 1")["STATUS"], "CANCELADA");
  // The one withdrawal is the manual one above; cancelling added none.
  EXPECT_EQ(one("SELECT COUNT(*) AS N FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SANGRIA'")["N"], 1);
  EXPECT_EQ(ok("get-caixa-summary", json{{"sessionId", 1}, {"user", kOperator}})["resumo"]["totalVendas"], 0.0);
  EXPECT_EQ(cancel(cancel_input), json({{"success", true}}));  // replayed
  // The same request id gets its stored reply, without "alreadyApplied". A new id for a sale
  // already cancelled succeeds with that mark, and the stock is not returned twice.
  EXPECT_EQ(cancel({{"id", 1}, {"requestId", request_id(5)}}), json({{"alreadyApplied", true}, {"success", true}}));
  EXPECT_EQ(ok("get-detalhes-venda", 1)["saleData"]["historico"]["status"], "CANCELADA");

  // 13-14. Closing, and what the closed session refuses.
  json closed = ok("fechar-caixa", {{"sessionId", 1}, {"valorInformado", 130}, {"user", kOperator}});
  EXPECT_EQ(closed, json({{"ID", 1}, {"STATUS", "FECHADO"}}));
  json late = sale;
  late["requestId"] = request_id(6);
  EXPECT_EQ(sell(late), failure(kSessionGone));
  // The sale is already cancelled, yet the answer is about the session: the state of the drawer is
  // checked before the state of the sale.
  EXPECT_EQ(cancel({{"id", 1}, {"requestId", request_id(7)}}), failure("O caixa está fechado ou a sessão mudou."));
}

// ------------------------------------------------------------------ refusals

TEST_F(SaleFlow, EveryRefusalLeavesTheTablesAsTheyWere) {
  const int64_t session = open_session();
  exec("INSERT INTO CLIENTES (ID, NOME) VALUES (501, 'Cliente Crédito')");
  // A balance of 9.99, so that trying to use 10 of credit exceeds it by a single cent.
  exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, VALOR) VALUES (501, 'CREDITO', 'MANUAL', 9.99)");
  shared->product(20, "Inativo", 5.00, 1.00, 10, "UN");
  // The helper has no argument for this column, so the product is made inactive afterwards.
  exec("UPDATE ESTOQUE SET ATIVO = 0 WHERE ID = 20");
  shared->product(21, "Serviço de montagem", 30.00, 0, 0, "UN", "Serviço");

  const json cash10 = {{"total", 9.99}, {"dinheiro", 9.99}};
  const auto sale_of = [&](json items, json payments, json extra = json::object()) {
    json s = {{"sessionId", session}, {"venda", {{"itens", std::move(items)}}}, {"desconto", 0}, {"pagamentos", std::move(payments)}};
    // Members in extra replace those of the base as a whole, including "sessionId" and "desconto".
    // The request id is missing on purpose and is added in the loop.
    s.update(extra);
    return s;
  };
  const json one_notebook = {{{"id", 10}, {"quantidade", 1}, {"preco", 9.99}}};
  // All 501 lines repeat product 10, but the expected message is about the number of items, so
  // that limit is checked before repeated products.
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back({{"id", 10}, {"quantidade", 1}, {"preco", 9.99}});
  // Three instalments for 102.50, which is 100 plus 2.5 %. The case that uses it sells 99.93, so
  // the server's own plan comes out differently.
  const json plan3 = {{"creditCount", 1},
                      {"rules", {{"purchaseRate", 2.5}}},
                      {"total", 102.5},
                      {"installments",
                       {{{"due", "2030-01-10"}, {"value", 34.17}}, {{"due", "2030-02-10"}, {"value", 34.17}}, {{"due", "2030-03-10"}, {"value", 34.16}}}}};
  const json on_account = {{"total", 9.99}, {"aPrazo", 9.99}};

  // One broken sale, the user who sends it and the exact message. The last member may be left out
  // and is then an empty string, meaning that no finance rules are stored.
  struct Case {
    const char* what;
    json sale;
    json user;
    std::string message;
    std::string fin_rules;  // FIN_RULES for this case; empty: none
  };
  // Most cases break one rule and keep the rest valid, so the message names the rule under test.
  // Some pin details: "administrador" in lower case does not count as the privilege; the type
  // "servico" is refused for an item registered as "Produto"; 59 cents cannot be split into 60
  // instalments of at least one cent. Others combine two faults to fix which check answers first.
  const Case cases[] = {
      {"no items", sale_of(json::array(), cash10), kOperator, "Venda sem itens ou com itens demais."},
      {"501 items", sale_of(many, cash10), kOperator, "Venda sem itens ou com itens demais."},
      {"repeated", sale_of({{{"id", 10}, {"quantidade", 1}, {"preco", 9.99}}, {{"id", 10}, {"quantidade", 1}, {"preco", 9.99}}},
                           {{"total", 19.98}, {"dinheiro", 19.98}}),
       kOperator, "Produto repetido. Agrupe as quantidades antes de concluir."},
      {"0.0004 kg", sale_of({{{"id", 11}, {"quantidade", 0.0004}, {"preco", 20}}}, {{"total", 0}, {"dinheiro", 0}}), kOperator,
       "A quantidade pesável deve ser maior que zero (mín. 0,001)."},
      {"1e-9 kg", sale_of({{{"id", 11}, {"quantidade", 1e-9}, {"preco", 20}}}, {{"total", 0}, {"dinheiro", 0}}), kOperator,
       "A quantidade pesável deve ser maior que zero (mín. 0,001)."},
      // A fourth decimal is refused, not cut to a line the payment no longer matches.
      {"0,1234 kg", sale_of({{{"id", 11}, {"quantidade", 0.1234}, {"preco", 20}}}, {{"total", 2.47}, {"dinheiro", 2.47}}),
       kOperator, "Use até 3 casas decimais."},
      {"1e-9 units, a sale of 0,00", sale_of({{{"id", 10}, {"quantidade", 1e-9}, {"preco", 9.99}}}, {{"total", 0}, {"dinheiro", 0}}),
       kOperator, "Quantidade inválida."},
      {"\"0,0000001\" units", sale_of({{{"id", 10}, {"quantidade", "0,0000001"}, {"preco", 9.99}}}, {{"total", 0}, {"dinheiro", 0}}),
       kOperator, "Quantidade inválida."},
      {"type", sale_of({{{"id", 10}, {"quantidade", 1}, {"preco", 9.99}, {"tipo", "servico"}}}, cash10), kOperator,
       "Tipo do item divergente do cadastro. Atualize a venda."},
      {"inactive", sale_of({{{"id", 20}, {"quantidade", 1}, {"preco", 5}}}, {{"total", 5}, {"dinheiro", 5}}), kOperator,
       "O produto \"Inativo\" está inativo e não pode ser vendido."},
      {"unknown product", sale_of({{{"id", 99999}, {"quantidade", 1}, {"preco", 5}}}, {{"total", 5}, {"dinheiro", 5}}), kOperator,
       "Produto ou serviço não encontrado."},
      {"price, lower-case administrador",
       sale_of({{{"id", 10}, {"quantidade", 1}, {"preco", 9.50}}}, {{"total", 9.5}, {"dinheiro", 9.5}}),
       {{"id", 1}, {"privilegio", "administrador"}, {"permConfig", false}},
       "Preço alterado. Atualize o item ou solicite autorização do administrador."},
      {"total 29.96", sale_of({{{"id", 10}, {"quantidade", 3}, {"preco", 9.99}}}, {{"total", 29.96}, {"dinheiro", 29.96}}), kOperator,
       "Total divergente dos itens. Atualize o pagamento."},
      {"discount above subtotal", sale_of(one_notebook, cash10, {{"desconto", 10}}), kOperator, "Desconto maior que o subtotal."},
      {"discount without permission", sale_of(one_notebook, {{"total", 9.99}, {"dinheiro", 8.99}}, {{"desconto", 1}}), kClerk,
       "Desconto exige permissão financeira ou de administrador."},
      {"unknown customer", sale_of(one_notebook, cash10, {{"cliente", {{"id", 98765}}}}), kOperator, "Cliente não encontrado."},
      {"credit without customer", sale_of(one_notebook, {{"total", 9.99}, {"creditoCliente", 9.99}}), kOperator,
       "Selecione um cliente para utilizar crédito / vale-troca."},
      {"credit above balance",
       sale_of({{{"id", 10}, {"quantidade", 2}, {"preco", 9.99}}}, {{"total", 19.98}, {"creditoCliente", 10}, {"dinheiro", 9.98}},
               {{"cliente", {{"id", 501}}}}),
       kOperator, "Saldo de crédito insuficiente (Disponível: R$ 9,99)."},
      {"on account without customer", sale_of(one_notebook, on_account, {{"parcelamento", {{"total", 9.99}, {"installments", {{{"value", 9.99}}}}}}}),
       kOperator, "Selecione um cliente para a venda a prazo."},
      {"FIN_RULES abc", sale_of(one_notebook, cash10), kOperator, "Configuração financeira inválida.", "abc"},
      {"rules changed", sale_of(one_notebook, on_account, {{"cliente", {{"id", 501}}}, {"parcelamento", {{"installments", json::array()}}}}),
       kOperator, "As taxas foram alteradas. Revise as condições de pagamento.", R"({"purchaseRate":2.5})"},
      {"plan not confirmed", sale_of(one_notebook, on_account, {{"cliente", {{"id", 501}}}}), kOperator,
       "Confirme as parcelas antes de finalizar."},
      {"creditCount 0", sale_of(one_notebook, cash10, {{"parcelamento", {{"creditCount", 0}}}}), kOperator,
       "Quantidade de parcelas do cartão inválida."},
      {"0,59 in 60",
       sale_of({{{"id", 21}, {"quantidade", 1}, {"preco", 30}}}, {{"total", 30}, {"dinheiro", 29.41}, {"aPrazo", "0,59"}},
               {{"cliente", {{"id", 501}}}, {"parcelamento", {{"installments", json(std::vector<json>(60, json::object()))}}}}),
       kOperator, "Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela."},
      {"2025-02-30", sale_of(one_notebook, on_account, {{"cliente", {{"id", 501}}}, {"parcelamento", {{"installments", {{{"due", "2025-02-30"}, {"value", 9.99}}}}}}}),
       kOperator, "Data de vencimento inválida."},
      {"screen's plan differs",
       sale_of({{{"id", 21}, {"quantidade", 1}, {"preco", 30}}, {{"id", 10}, {"quantidade", 7}, {"preco", 9.99}}},
               {{"total", 99.93}, {"aPrazo", 99.93}}, {{"cliente", {{"id", 501}}}, {"parcelamento", plan3}}),
       kOperator, "As taxas ou os valores foram alterados. Revise o parcelamento antes de finalizar.", R"({"purchaseRate":2.5})"},
      {"closed session", sale_of(one_notebook, cash10, {{"sessionId", 99999}}), kOperator, kSessionGone},
      // A member that cannot be read is refused at the step that reads it,
      // after the refusals of the steps before.
      {"closed session, unreadable discount", sale_of(one_notebook, cash10, {{"sessionId", 99999}, {"desconto", "abc"}}),
       kOperator, kSessionGone},
      {"unreadable discount", sale_of(one_notebook, cash10, {{"desconto", "abc"}}), kOperator, "Valor monetário inválido."},
      {"too little cash, unreadable change and customer",
       sale_of(one_notebook, {{"total", 9.99}, {"dinheiro", 9}}, {{"troco", "x"}, {"cliente", {{"id", "abc"}}}}), kOperator,
       "Pagamento insuficiente."},
      {"unreadable customer", sale_of(one_notebook, cash10, {{"cliente", {{"id", "abc"}}}}), kOperator,
       "Identificador inválido."},
  };
  // The last plan case sells 99.93 so that its server plan (102.43 in three)
  // differs from the screen's 102.50 only where the screen went wrong.
  const auto before = snapshot();
  // Starts far above the numbers used in the main road, so no case can meet a stored reply.
  int n = 1000;
  for (const auto& c : cases) {
    // The setting is put right before every case, not just where one needs it, so the unreadable
    // "abc" does not affect the sales that follow.
    if (c.fin_rules.empty())
      drop_setting("FIN_RULES");
    else
      set_setting("FIN_RULES", c.fin_rules);
    json s = c.sale;
    s["requestId"] = request_id(++n);
    EXPECT_EQ(sell(s, c.user), failure(c.message)) << c.what;
    // Compared after every case and always with the same starting snapshot, so a stray row is
    // reported under the case that wrote it.
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // The setting lives in the shared database, and later tests expect to find no rules unless they
  // store their own.
  drop_setting("FIN_RULES");
}

// ------------------------------------------------------ on account, credit, cancel

TEST_F(SaleFlow, SaleOnAccountWithCreditAndDiscountThenItsCancellation) {
  const int64_t session = open_session();
  exec("INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO, ENDERECO) VALUES (12, 'Maria', '123', '9999', 'Rua A')");
  exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, VALOR) VALUES (12, 'CREDITO', 'MANUAL', 20)");
  shared->product(30, "Cadeira", 200.00, 120.00, 10, "UN");
  set_setting("FIN_RULES", R"({"purchaseRate":2.5})");
  // Taken before the sale, to show after the cancellation that the stock is back where it was.
  const double stock_before = stock(30);

  // 200,00 less 10,00 discount: 10,00 in store credit, 80,00 cash, 100,00 on account.
  const json plan = {{"creditCount", 1},
                     {"rules", {{"purchaseRate", 2.5}}},
                     {"total", 102.5},
                     {"installments",
                      {{{"due", "2030-01-10"}, {"value", 34.16}}, {{"due", "2030-02-10"}, {"value", 34.16}}, {{"due", "2030-03-10"}, {"value", 34.18}}}}};
  // The plan above spreads 102.50 over three instalments: 34.16 twice and 34.18 for the last,
  // which takes the cents left over. The server works out the same figures from the 2.5 % rule and
  // refuses a plan that differs.
  const json sale = {{"requestId", request_id(2001)},
                     {"sessionId", session},
                     {"venda", {{"itens", {{{"id", 30}, {"quantidade", 1}, {"preco", 200}}}}}},
                     {"desconto", 10},
                     {"cliente", {{"id", 12}}},
                     {"vendedorId", 0},
                     {"pagamentos", {{"total", 200}, {"dinheiro", 80}, {"creditoCliente", 10}, {"aPrazo", 100}}},
                     {"parcelamento", plan}};
  json reply = sell(sale);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const int64_t id = reply["saleId"].get<int64_t>();
  const std::string sid = std::to_string(id);
  EXPECT_EQ(reply["finance"]["total"], 102.5);
  // The total is kept before the discount and with the surcharge: 200 + 2.50 = 202.50, with the 10
  // in its own column. The payments below sum to 192.50, which is that total less the discount.
  EXPECT_EQ(one("SELECT VALOR_TOTAL, VALOR_DESCONTO, ID_VENDEDOR FROM VENDAS WHERE ID = " + sid),
            json::parse(R"({"ID_VENDEDOR":null,"VALOR_DESCONTO":10.0,"VALOR_TOTAL":202.5})"));
  // The part on account is recorded with its surcharge, 102.50 and not the 100 the screen sent.
  EXPECT_EQ(rows("SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = " + sid + " ORDER BY ID"),
            (std::vector<json>{{{"METODO", "DINHEIRO"}, {"VALOR", 80.0}},
                               {{"METODO", "A_PRAZO"}, {"VALOR", 102.5}},
                               {{"METODO", "CREDITO_CLIENTE"}, {"VALOR", 10.0}}}));
  auto receivables = rows(
      "SELECT DESCRICAO, NUMERO_DOCUMENTO, ESPECIE, TIPO_DOCUMENTO, VALOR_TOTAL, VALOR_PRINCIPAL, LUCRO_PREVISTO, "
      "ID_CLIENTE, STATUS FROM CONTAS_RECEBER WHERE ID_VENDA = " + sid + " ORDER BY PARCELA_NUMERO");
  ASSERT_EQ(receivables.size(), 3u);
  // Index 1 is the second of three, so both the description and the document number carry 2/3.
  EXPECT_EQ(receivables[1]["DESCRICAO"], "Venda #" + sid + " - Parcela 2/3");
  EXPECT_EQ(receivables[1]["NUMERO_DOCUMENTO"], "VENDA-" + sid + "-2/3");
  EXPECT_EQ(receivables[1]["ESPECIE"], "CREDIARIO");
  EXPECT_EQ(receivables[2]["VALOR_TOTAL"], 34.18);
  EXPECT_EQ(receivables[0]["ID_CLIENTE"], 12);
  EXPECT_EQ(receivables[0]["STATUS"], "ABERTO");
  // Net 190,00 less cost 120,00: the margin on 100,00 plus the surcharge,
  // round((100 × 70 / 190 + 2.5) × 100) = 3934 cents over three.
  EXPECT_EQ(receivables[0]["LUCRO_PREVISTO"], 13.11);
  // 3934 cents are 3 × 1311 with one left over, and that cent goes to the last instalment, just as
  // the leftover cents of the plan do.
  EXPECT_EQ(receivables[2]["LUCRO_PREVISTO"], 13.12);
  // Using store credit writes a debit movement that names the sale, while the original credit row
  // stays as it was.
  EXPECT_EQ(rows("SELECT TIPO, ORIGEM, VALOR, OBSERVACAO FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 12 AND TIPO = 'DEBITO'"),
            (std::vector<json>{{{"OBSERVACAO", "Uso de crédito/vale na Venda PDV #" + sid}, {"ORIGEM", "VENDA"}, {"TIPO", "DEBITO"}, {"VALOR", 10.0}}}));
  EXPECT_FALSE(one("SELECT ULTIMA_VENDA FROM CLIENTES WHERE ID = 12")["ULTIMA_VENDA"].is_null());
  EXPECT_EQ(count("COMISSOES_LANCAMENTOS WHERE ID_VENDA = " + sid), 0);  // "vendedorId" 0: no seller

  json details = ok("get-detalhes-venda", json{{"saleId", id}, {"user", kOperator}})["saleData"];
  EXPECT_EQ(details["cliente"], json::parse(R"({"contato":"9999","documento":"123","endereco":"Rua A","id":12,"nome":"Maria"})"));
  // Payments read back under the names the checkout sends, and the total is the stored 202.50.
  EXPECT_EQ(details["pagamentos"], json::parse(R"({"aPrazo":102.5,"creditoCliente":10.0,"dinheiro":80.0,"total":202.5})"));
  EXPECT_EQ(details["desconto"], 10.0);

  // The cancellation refusals, then the cancellation.
  const auto before = snapshot();
  // The clerk may not cancel at all, but the malformed identifier is what is reported, so it is
  // checked before the permission.
  EXPECT_EQ(cancel({{"id", id}, {"requestId", "abc_def_ghi_jklmnop"}}, kClerk), failure("Identificador da operação inválido."));
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(2002)}}, kClerk),
            failure("Cancelamento ou reabertura exige permissão financeira ou de administrador."));
  // One real received on a single instalment is enough to block the cancellation of the whole
  // sale. The amount is put back to zero afterwards so that the cancellation further down can
  // pass.
  exec("UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = 1 WHERE ID_VENDA = " + sid + " AND PARCELA_NUMERO = 3");
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(2003)}}),
            failure("Existem parcelas recebidas. Concilie e estorne os recebimentos antes de cancelar ou reabrir."));
  exec("UPDATE CONTAS_RECEBER SET VALOR_RECEBIDO = 0 WHERE ID_VENDA = " + sid);
  // Covers the three refused cancellations together, since none of them may have moved a row or
  // any stock.
  EXPECT_EQ(snapshot(), before);

  // Longer than the column takes: the receivables keep its first 200 characters. The length is
  // accepted here because the sale belongs to the open session, so no cash refund note has to hold
  // the reason.
  const std::string reason(600, 'x');
  // Sent by the cashier, so the finance flag is enough and no administrator is needed.
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(2004)}, {"motivo", reason}}, kOperator), json({{"success", true}}));
  EXPECT_EQ(stock(30), stock_before);
  for (auto& r : rows("SELECT STATUS, MOTIVO_CANCELAMENTO FROM CONTAS_RECEBER WHERE ID_VENDA = " + sid)) {
    EXPECT_EQ(r["STATUS"], "CANCELADO");
    EXPECT_EQ(r["MOTIVO_CANCELAMENTO"].get<std::string>().size(), 200u);
  }
  // The store credit it was paid with is the customer's again.
  EXPECT_EQ(one("SELECT SUM(CASE WHEN TIPO='CREDITO' THEN VALOR ELSE -VALOR END) AS S FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 12")["S"], 20.0);
  EXPECT_EQ(one("SELECT ORIGEM FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 12 AND TIPO = 'CREDITO' AND ID_ORIGEM = " + sid)["ORIGEM"],
            "CANCELAMENTO_VENDA");
  // Same session: the drawer simply stops counting it, no withdrawal.
  EXPECT_EQ(count("CAIXA_MOVIMENTACOES WHERE OBSERVACAO STARTING WITH 'Estorno venda #" + sid + "'"), 0);
  drop_setting("FIN_RULES");
}

// Instalments renegotiated into new titles (which carry no sale) are owed
// there now: cancelling the sale would take the goods back and leave those
// titles open, so it is refused and writes nothing.
TEST_F(SaleFlow, ASaleWithRenegotiatedInstalmentsIsNotCancelled) {
  const int64_t session = open_session();
  exec("INSERT INTO CLIENTES (ID, NOME) VALUES (15, 'Joana')");
  shared->product(33, "Mesa", 60.00, 30.00, 5, "UN");
  // Without stored rules there is no surcharge, so the two instalments of 30 add up to the 60
  // sold.
  drop_setting("FIN_RULES");
  json reply = sell({{"requestId", request_id(3301)},
                     {"sessionId", session},
                     {"venda", {{"itens", {{{"id", 33}, {"quantidade", 1}, {"preco", 60}}}}}},
                     {"desconto", 0},
                     {"cliente", {{"id", 15}}},
                     {"pagamentos", {{"total", 60}, {"aPrazo", 60}}},
                     {"parcelamento",
                      {{"total", 60},
                       {"installments", {{{"due", "2030-01-10"}, {"value", 30}}, {{"due", "2030-02-10"}, {"value", 30}}}}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string sid = std::to_string(reply["saleId"].get<int64_t>());
  // The renegotiation takes account ids and not the sale, so they are read back from the table
  // first.
  json instalments = json::array();
  for (auto& r : rows("SELECT ID FROM CONTAS_RECEBER WHERE ID_VENDA = " + sid + " ORDER BY ID")) instalments.push_back(r["ID"]);
  ASSERT_EQ(instalments.size(), 2u);
  const json renegotiated = ok("finance-receivables-renegotiate", {{"requestId", request_id(3302)},
                                                                   {"accountIds", instalments},
                                                                   {"parcelas", "3"},
                                                                   {"primeiroVencimento", "2030-03-10"},
                                                                   {"user", kAdmin}});
  ASSERT_EQ(renegotiated["success"], true) << renegotiated.dump();
  ASSERT_EQ(renegotiated["createdIds"].size(), 3u);

  const auto before = snapshot();
  // A snapshot counts rows and would miss a changed status, so the columns a cancellation would
  // touch are compared as well. The second condition brings in the new titles, which point to the
  // first instalment as their origin and carry no sale id.
  const std::string marks_sql = "SELECT ID, STATUS, MOTIVO_CANCELAMENTO, NOVO_DOCUMENTO FROM CONTAS_RECEBER WHERE ID_VENDA = " +
                                sid + " OR ID_RENEGOCIACAO_ORIGEM = " + instalments[0].dump() + " ORDER BY ID";
  const auto marks = rows(marks_sql);
  EXPECT_EQ(cancel({{"id", sid}, {"requestId", request_id(3303)}}),
            failure("Venda com parcelas renegociadas não pode ser cancelada."));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(rows(marks_sql), marks);
  EXPECT_EQ(one("SELECT STATUS FROM VENDAS WHERE ID = " + sid)["STATUS"], "CONCLUIDA");
}

TEST_F(SaleFlow, CancellingASaleOfAnEarlierSessionPaysTheCashOut) {
  int64_t session = open_session();
  // Two notebooks at 9.99, so 19.98 in cash has to come back out of the drawer.
  json reply = sell(notebooks(request_id(3001), session, 2));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const int64_t id = reply["saleId"].get<int64_t>();
  // Closing makes the sale belong to a finished session, and open_session() must then return a
  // different one.
  ok("fechar-caixa", {{"sessionId", session}, {"valorInformado", 0}, {"user", kOperator}});
  const int64_t next = open_session();
  ASSERT_NE(next, session);
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(3002)}, {"motivo", " devolveu "}}), json({{"success", true}}));
  // The refund is a withdrawal of 19.98 in the session that is open now, not in the one that made
  // the sale, whose figures are already closed. The spaces around the reason are trimmed before it
  // is added to the note.
  EXPECT_EQ(rows("SELECT ID_SESSAO, VALOR, OBSERVACAO FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SANGRIA' AND OBSERVACAO STARTING WITH "
                 "'Estorno venda #" + std::to_string(id) + "'"),
            (std::vector<json>{{{"ID_SESSAO", next}, {"OBSERVACAO", "Estorno venda #" + std::to_string(id) + ": devolveu"}, {"VALOR", 19.98}}}));
  // With a reason, the stock note reads "Cancelamento Venda" and ends with it; without one, as in
  // the main road, it is "Estorno por cancelamento da Venda PDV".
  EXPECT_EQ(one("SELECT OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'CANCELAMENTO_VENDA' AND ID_DOCUMENTO = " +
                std::to_string(id))["OBSERVACAO"],
            "Cancelamento Venda #" + std::to_string(id) + ": devolveu");
}

// A sale part of which came back through an exchange already gave that part
// back (to stock and as credit): cancelling it would return it a second time
// along with all the cash, so the cancellation is refused and writes nothing.
TEST_F(SaleFlow, ASaleWithAnExchangeIsNotCancelled) {
  int64_t session = open_session();
  exec("INSERT INTO CLIENTES (ID, NOME) VALUES (14, 'Rita')");
  shared->product(32, "Garrafa", 10.00, 4.00, 10, "UN");
  json reply = sell({{"requestId", request_id(3201)},
                     {"sessionId", session},
                     {"venda", {{"itens", {{{"id", 32}, {"quantidade", 2}, {"preco", 10}}}}}},
                     {"desconto", 0},
                     {"cliente", {{"id", 14}}},
                     {"pagamentos", {{"total", 20}, {"dinheiro", 20}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const int64_t id = reply["saleId"].get<int64_t>();
  // The sale moves to an earlier session, so a cancellation that went through would also have to
  // pay the 20 in cash out of the new drawer.
  ok("fechar-caixa", {{"sessionId", session}, {"valorInformado", 0}, {"user", kOperator}});
  open_session();
  const json exchange =
      ok("exchanges-create", {{"saleId", id},
                              {"tipoResolucao", "VALE_CREDITO"},
                              {"itens", {{{"productId", 32}, {"quantidade", 1}, {"retornarEstoque", true}}}},
                              {"user", kAdmin}});
  ASSERT_EQ(exchange["creditadoCliente"], true) << exchange.dump();
  // Ten, less the two sold, plus the one returned by the exchange.
  EXPECT_EQ(stock(32), 9.0);

  const auto before = snapshot();
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(3202)}}),
            failure("Venda possui troca registrada e não pode ser cancelada."));
  EXPECT_EQ(snapshot(), before);
  // Read separately because the snapshot holds counts and stock, not the status of the sale.
  EXPECT_EQ(one("SELECT STATUS FROM VENDAS WHERE ID = " + std::to_string(id))["STATUS"], "CONCLUIDA");
}

// The cash paid back for a sale of an earlier session is noted with the
// reason behind the sale's number; a reason the note cannot hold is refused
// and the cancellation writes nothing, one that fills it exactly is taken
// whole (the goods' return cuts its own note).
TEST_F(SaleFlow, ACancellationReasonLongerThanItsRefundNoteIsRefused) {
  int64_t session = open_session();
  json reply = sell(notebooks(request_id(3101), session, 1));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const int64_t id = reply["saleId"].get<int64_t>();
  ok("fechar-caixa", {{"sessionId", session}, {"valorInformado", 0}, {"user", kOperator}});
  open_session();
  // The room for the reason depends on the number of digits in the sale's id, so it is computed
  // from the real prefix. Measuring in bytes is right for the prefix because it is plain ASCII.
  const std::string lead = "Estorno venda #" + std::to_string(id) + ": ";
  const size_t room = 500 - lead.size();
  std::string fits;
  // This letter takes two bytes in UTF-8, so the text is twice as long in bytes as in characters.
  // It passes just when the limit is counted in characters.
  for (size_t i = 0; i < room; ++i) fits += "ç";
  const auto before = snapshot();
  // One character more than fits. The message gives the room that is left for the reason, not the
  // full 500 of the note.
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(3102)}, {"motivo", fits + "!"}}),
            failure("Motivo com mais de " + std::to_string(room) + " caracteres."));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(one("SELECT STATUS FROM VENDAS WHERE ID = " + std::to_string(id))["STATUS"], "CONCLUIDA");

  // A new request id, so the answer is worked out afresh and cannot be the refusal stored or given
  // before.
  EXPECT_EQ(cancel({{"id", id}, {"requestId", request_id(3103)}, {"motivo", fits}}), json({{"success", true}}));
  EXPECT_EQ(one("SELECT OBSERVACAO FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SANGRIA' AND OBSERVACAO STARTING WITH '" +
                lead + "'")["OBSERVACAO"],
            lead + fits);
}

// ------------------------------------------------------------------ kits

TEST_F(SaleFlow, KitsMoveTheirComponentsAndVariationsTheirOwnCount) {
  const int64_t session = open_session();
  // The kit has no stock of its own and is still sold, because its components are what leaves the
  // shelf.
  shared->product(40, "Kit escolar", 15.00, 0, 0, "UN");
  shared->product(41, "Lápis", 1.00, 0.40, 10, "UN");
  shared->product(42, "Borracha", 2.00, 0.80, 10, "UN");
  // Each kit takes two of product 41 and half of product 42; the third row names a product that
  // does not exist and must not stop the sale.
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (40, 41, 2)");
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (40, 42, 0.5)");
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (40, 49999, 1)");  // deleted
  shared->product(43, "Camiseta", 30.00, 10.00, 8, "UN");
  exec("INSERT INTO PRODUTO_VARIACOES (ID, ID_PRODUTO, COR, PRECO_VENDA, ESTOQUE_ATUAL) VALUES (7, 43, 'Azul', 35.00, 4)");
  // This variation has no price of its own, so the sale below is accepted at the product's 30,
  // while variation 7 sells at its 35.
  exec("INSERT INTO PRODUTO_VARIACOES (ID, ID_PRODUTO, COR, PRECO_VENDA, ESTOQUE_ATUAL) VALUES (8, 43, 'Verde', 0, 4)");

  // Two lines of the same product, one per variation, and one kit.
  const json sale = {{"requestId", request_id(4001)},
                     {"sessionId", session},
                     {"venda",
                      {{"itens",
                        {{{"id", 43}, {"quantidade", 1}, {"preco", 35}, {"variacaoId", 7}},
                         {{"id", 40}, {"quantidade", 2}, {"preco", 15}},
                         {{"id", 43}, {"quantidade", 2}, {"preco", 30}, {"variacao_id", 8}}}}}},
                     {"pagamentos", {{"total", 125}, {"pix", 125}}}};
  json reply = sell(sale);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string sid = reply["saleId"].dump();
  // Two kits take 4 of product 41 and 1 of product 42, and the kit's own stock stays at zero.
  // Product 43 loses 1 + 2 units over its two lines.
  EXPECT_EQ(stock(40), 0.0);
  EXPECT_EQ(stock(41), 6.0);
  EXPECT_EQ(stock(42), 9.0);
  EXPECT_EQ(stock(43), 5.0);
  // Each variation loses its own quantity, 4 − 1 and 4 − 2, on top of the product's total being
  // reduced.
  EXPECT_EQ(rows("SELECT ID, ESTOQUE_ATUAL FROM PRODUTO_VARIACOES WHERE ID_PRODUTO = 43 ORDER BY ID"),
            (std::vector<json>{{{"ESTOQUE_ATUAL", 3}, {"ID", 7}}, {{"ESTOQUE_ATUAL", 2}, {"ID", 8}}}));
  auto moves = rows("SELECT ID_PRODUTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, ORIGEM_TIPO, OBSERVACAO FROM "
                    "MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'VENDA_PDV' AND ID_DOCUMENTO = " + sid + " ORDER BY ID");
  // Two component movements and one for each line of product 43. Neither the kit itself nor the
  // missing component has one.
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves[0]["ORIGEM_TIPO"], "VENDA_KIT");
  EXPECT_EQ(moves[0]["OBSERVACAO"], "Venda PDV #" + sid + " (Kit #40)");
  EXPECT_EQ(moves[1]["ID_PRODUTO"], 42);
  EXPECT_EQ(moves[1]["QUANTIDADE"], -1.0);
  // The same product twice: each movement carries the balance of its own moment.
  EXPECT_EQ(moves[2], json::parse(R"({"ID_PRODUTO":43,"OBSERVACAO":"Venda PDV #)" + sid +
                                  R"(","ORIGEM_TIPO":"VENDA_PDV","QUANTIDADE":-1.0,"SALDO_ANTERIOR":8.0,"SALDO_POSTERIOR":7.0})"));
  EXPECT_EQ(moves[3]["SALDO_ANTERIOR"], 7.0);
  EXPECT_EQ(moves[3]["SALDO_POSTERIOR"], 5.0);

  EXPECT_EQ(cancel({{"id", reply["saleId"]}, {"requestId", request_id(4002)}}), json({{"success", true}}));
  // The cancellation brings back the components, not the kit, and marks those movements as
  // belonging to a kit as the sale did.
  EXPECT_EQ(stock(41), 10.0);
  EXPECT_EQ(stock(42), 10.0);
  EXPECT_EQ(stock(43), 8.0);
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'CANCELAMENTO_VENDA' AND ORIGEM_TIPO = 'VENDA_KIT' AND ID_DOCUMENTO = " + sid), 2);

  // A kit row whose only component is too small to count sells as itself.
  shared->product(44, "Brinde", 1.00, 0.10, 5, "UN");
  exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (44, 41, 0.0001)");
  json gift = sell({{"requestId", request_id(4003)},
                    {"sessionId", session},
                    {"venda", {{"itens", {{{"id", 44}, {"quantidade", 1}, {"preco", 1}}}}}},
                    {"pagamentos", {{"total", 1}, {"dinheiro", 1}}}});
  ASSERT_EQ(gift["success"], true) << gift.dump();
  // The stock of the row itself falls from 5 to 4, and product 41 is not touched.
  EXPECT_EQ(stock(44), 4.0);
  EXPECT_EQ(stock(41), 10.0);

  // A kit whose component rows cannot be read (another terminal is saving
  // them) is no plain product: the cancellation fails and moves nothing.
  json again = sell({{"requestId", request_id(4004)},
                     {"sessionId", session},
                     {"venda", {{"itens", {{{"id", 40}, {"quantidade", 1}, {"preco", 15}}}}}},
                     {"pagamentos", {{"total", 15}, {"pix", 15}}}});
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(stock(41), 8.0);
  auto holder_conn = shared->tdb->connect();
  // A second connection updates the kit's rows without changing their values and leaves the
  // transaction open, which is enough to stand in the way of another reader. The connection is
  // declared before its transaction, so it also outlives it.
  auto holder = holder_conn->begin(db::READ_COMMITTED_TX_OPTIONS);
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE(holder->exec("UPDATE PRODUTO_KITS SET QUANTIDADE = QUANTIDADE WHERE ID_PRODUTO_KIT = 40"));
  json held = {{"id", again["saleId"]}, {"requestId", request_id(4005)}, {"user", kAdmin}};
  // Called directly because either form of refusal will do, an error or a failure reply, whereas
  // ok() and fails() each insist on one.
  auto refused = dispatch_channel(pool(), "cancelar-venda", held);
  EXPECT_TRUE(refused.is_error() || refused.value.value("success", true) == false) << refused.value.dump();
  // Ends the hold before the next cancellation, which uses a new request id and has to go through.
  ASSERT_TRUE(holder->rollback());
  EXPECT_EQ(stock(40), 0.0);
  EXPECT_EQ(stock(41), 8.0);
  EXPECT_EQ(cancel({{"id", again["saleId"]}, {"requestId", request_id(4006)}}), json({{"success", true}}));
  EXPECT_EQ(stock(40), 0.0);
  EXPECT_EQ(stock(41), 10.0);
}

// ------------------------------------------------------------------ price tables

TEST_F(SaleFlow, ASaleUnderAPriceTableIsPricedAsTheCounterShowedIt) {
  const int64_t session = open_session();
  shared->product(50, "Café 500 g", 10.00, 6.00, 10, "UN");
  shared->product(51, "Açúcar 1 kg", 20.00, 12.00, 10, "UN");
  // The table adds 10 % in general and lists product 50 at a fixed 8.50. The fixed price wins, so
  // coffee is neither 10.00 nor 11.00 under it.
  exec("INSERT INTO TABELAS_PRECO (ID, NOME, TIPO_AJUSTE, PERCENTUAL) VALUES (900, 'Atacado', 'PERCENTUAL', 10)");
  exec("INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (900, 50, 8.50)");
  // Prices of other products in the table play no part in this sale.
  for (int other = 60; other < 100; ++other)
    exec("INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (900, " + std::to_string(other) + ", 1)");
  auto sale = [&](int n, double coffee_price) {
    // Product 51 is not listed, so its price is 20 × 1.10 = 22.00 and the lines below always send
    // that.
    const double total = coffee_price + 22.00;
    return json{{"requestId", request_id(n)},
                {"sessionId", session},
                {"venda",
                 {{"tabelaPrecoId", 900},
                  {"itens", {{{"id", 50}, {"quantidade", 1}, {"preco", coffee_price}}, {{"id", 51}, {"quantidade", 1}, {"preco", 22}}}}}},
                {"pagamentos", {{"total", total}, {"dinheiro", total}}}};
  };
  // The table's own price, and 10 % over the base for the product it does not list.
  json reply = sell(sale(4101, 8.50));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  // The fixed 8.50 and the adjusted 22.00.
  EXPECT_EQ(one("SELECT VALOR_TOTAL FROM VENDAS WHERE ID = " + reply["saleId"].dump())["VALOR_TOTAL"], 30.5);
  // The catalogue price under that table is a changed price.
  EXPECT_EQ(sell(sale(4102, 10.00)), failure("Preço alterado. Atualize o item ou solicite autorização do administrador."));
}

// One price for the customer wherever it is shown: the counter's resolution,
// the price checker's answer (under the checkout's default table, as a
// walk-in customer pays) and the sale's own check, case by case.
TEST_F(SaleFlow, TheCounterThePriceCheckerAndTheSaleAgreeOnEveryPrice) {
  const int64_t session = open_session();
  struct Case {
    const char* name;
    double base;
    const char* kind;  // nullptr: no table
    double adjustment;
    double fixed;  // 0: no fixed price
    double want;
  };
  // A fixed price is taken as it is, without the table's percentage. "FIXO" adds its amount, so
  // 10.00 + 2.5 = 12.50. Taking off 100 % leaves 0.01 and not zero, while a base of zero without a
  // fixed price stays at zero. Results are rounded to cents with halves going up: 9.99 × 1.10 =
  // 10.989 becomes 10.99, and half of 0.05 is 0.025, which becomes 0.03.
  const Case cases[] = {
      {"sem tabela", 10.00, nullptr, 0, 0, 10.00},
      {"base 0 sem preço fixo", 0, "PERCENTUAL", -10, 0, 0},
      {"base 0 com preço fixo", 0, "PERCENTUAL", -10, 5.00, 5.00},
      {"preço fixo", 10.00, "PERCENTUAL", -10, 8.50, 8.50},
      {"tabela FIXO", 10.00, "FIXO", 2.5, 0, 12.50},
      {"-100 %", 10.00, "PERCENTUAL", -100, 0, 0.01},
      {"-50 %", 10.00, "PERCENTUAL", -50, 0, 5.00},
      {"+10 %", 9.99, "PERCENTUAL", 10, 0, 10.99},
      {"meio centavo", 0.05, "PERCENTUAL", -50, 0, 0.03},
  };
  const auto money = [](double v) {
    std::string t = fmt::format("{:.2f}", v);
    // With two decimals, the separator is always the third character from the end, so 12.50
    // becomes 12,50.
    t[t.size() - 3] = ',';
    return t;
  };
  int n = 4200;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int product = 700 + static_cast<int>(i);
    shared->product(product, fmt::format("Item {}", product), c.base, 0, 100, "UN");
    int64_t table = 0;
    if (c.kind) {
      table = ok("price-tables-save", {{"nome", c.name}, {"tipo_ajuste", c.kind}, {"percentual", c.adjustment}})["id"];
      if (c.fixed > 0)
        ok("price-table-item-save", {{"tableId", table}, {"productId", product}, {"precoVenda", c.fixed}});
    }
    // The price checker is not told which table to use and takes this default, so it has to be set
    // before the lookup. A case without a table writes null, which also clears the table of the
    // previous case.
    ok("pdv-config-save", {{"tabelaPrecoPadrao", table > 0 ? json(table) : json(nullptr)}});

    // The counter.
    json resolved = ok("price-table-resolve", {{"tableId", table}, {"produtos", {product}}});
    EXPECT_EQ(resolved["tableId"], table > 0 ? json(table) : json(nullptr));
    // Prices come back keyed by the product id as text. The comparison is with the whole object,
    // so no other product may appear.
    EXPECT_EQ(resolved["precos"], (json{{std::to_string(product), c.want}}));
    // The price checker, and the very line a terminal gets.
    json checked = ok("price-checker-lookup", {{"barcode", std::to_string(product)}});
    EXPECT_EQ(checked["preco"], c.want);
    // The products are created without a barcode and are found by their id. The frame carries the
    // name, a comma price and a closing CR LF.
    EXPECT_EQ(checked["protocolFrame"], fmt::format("#Item {}|{}\r\n", product, money(c.want)));

    // The sale: at that price accepted; a cent off refused, unless there is
    // no price to hold it to.
    const auto sale = [&](double price) {
      // Every sale, accepted or refused, takes the next number, so none of the attempts inside a
      // case can be answered with a stored reply.
      return json{{"requestId", request_id(++n)},
                  {"sessionId", session},
                  {"venda", {{"tabelaPrecoId", table > 0 ? json(table) : json(nullptr)},
                             {"itens", {{{"id", product}, {"quantidade", 1}, {"preco", price}}}}}},
                  {"pagamentos", {{"total", price}, {"dinheiro", price}}}};
    };
    json accepted = sell(sale(c.want));
    EXPECT_EQ(accepted["success"], true) << accepted.dump();
    const json changed = failure("Preço alterado. Atualize o item ou solicite autorização do administrador.");
    // A cent above is refused like a cent below: the check is for the same price, not for a
    // minimum.
    if (c.want > 0) {
      EXPECT_EQ(sell(sale(c.want + 0.01)), changed);
      EXPECT_EQ(sell(sale(c.want - 0.01)), changed);
    } else {
      // With a price of zero on record there is nothing to compare with, so the amount typed at
      // the counter is taken.
      EXPECT_EQ(sell(sale(0.01))["success"], true);
    }
  }
  // The default table is stored in the shared database and would change the prices that later
  // tests look up.
  ok("pdv-config-save", {{"tabelaPrecoPadrao", nullptr}});
}

// ------------------------------------------------------------------ queries

TEST_F(SaleFlow, SaleQueriesAndOperationStatus) {
  const int64_t session = open_session();
  json reply = sell(notebooks(request_id(5001), session, 1));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const int64_t id = reply["saleId"].get<int64_t>();
  // Bare text and a bare number are the same request. An object has to name the sale as "saleId",
  // so the one with "id" is among the refused payloads below.
  EXPECT_EQ(ok("get-detalhes-venda", std::to_string(id)), ok("get-detalhes-venda", id));
  for (const json& bad : {json{{"id", id}, {"user", kOperator}}, json(0), json(1.5)})
    EXPECT_EQ(fails("get-detalhes-venda", bad), "Identificador inválido.") << bad.dump();
  EXPECT_EQ(fails("get-detalhes-venda", 777777), "erro Firebird: error: Venda não encontrada");

  // Moves the sale to the last second of the month, to show that an end date given as a day covers
  // the whole of that day.
  exec("UPDATE VENDAS SET DATA_VENDA = '2025-01-31 23:59:59' WHERE ID = " + std::to_string(id));
  json jan = ok("get-vendas-por-periodo", {{"dataInicio", "2025-01-01"}, {"dataFim", "2025-01-31"}, {"user", kOperator}});
  ASSERT_EQ(jan.size(), 1u) << jan.dump();
  EXPECT_EQ(jan[0]["ID"], id);
  EXPECT_EQ(jan[0]["NOME_CLIENTE"], nullptr);
  // "start" and "end" are accepted as other names for the two dates, and a period without sales
  // gives an empty list.
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"start", "2025-02-01"}, {"end", "2025-02-28"}, {"user", kOperator}}), json::array());
  EXPECT_EQ(ok("get-vendas-por-periodo",
               {{"dataInicio", "2025-01-31 00:00"}, {"dataFim", "2025-01-31 23:59:59.999"}, {"user", kOperator}})
                .size(),
            1u);
  // A period the server could not read is refused in words, not with its
  // conversion error.
  // A side left empty, as the screen's cleared date field sends it, or
  // missing is open; so a period of nothing at all is every sale.
  const size_t all = ok("get-vendas-por-periodo", {{"dataInicio", "1900-01-01"}, {"dataFim", "9999-12-31"}, {"user", kOperator}}).size();
  EXPECT_GE(all, 1u);
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"user", kOperator}}).size(), all);
  // Pages of two: every sale once, newest first, each page with the count.
  std::multiset<int64_t> whole, paged;
  // A multiset keeps duplicates, so a sale that appears on two pages makes the comparison fail
  // just like one that is missing.
  for (const auto& r : ok("get-vendas-por-periodo", {{"user", kOperator}})) whole.insert(r["ID"].get<int64_t>());
  // Sorts after any four-digit year up to 9998 when compared as text, so the first row passes.
  // Dates in year-month-day form compare as text in the same order as in time.
  std::string previous = "9999";
  // Runs past the last sale on purpose: the final page starts at or after the end, has no rows and
  // must still give the right total.
  for (size_t offset = 0; offset < all + 2; offset += 2) {
    const json page = ok("get-vendas-por-periodo", {{"limit", 2}, {"offset", offset}, {"user", kOperator}});
    EXPECT_EQ(page["total"], all) << offset;
    for (const auto& r : page["rows"]) {
      paged.insert(r["ID"].get<int64_t>());
      EXPECT_LE(r["DATA_VENDA"].get<std::string>(), previous);
      previous = r["DATA_VENDA"].get<std::string>();
    }
  }
  EXPECT_EQ(paged, whole);
  // An empty start leaves that side open. The sale dated January is the oldest one stored, so the
  // answer equals the January list.
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"dataInicio", ""}, {"dataFim", "2025-01-31"}, {"user", kOperator}}), jan);
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"dataInicio", "2025-01-31"}, {"dataFim", " "}, {"user", kOperator}}).size(), all);
  // Walked by "after", a sale made between two page reads, newer than what
  // was shown or of the same time with a higher id, neither repeats a row
  // nor hides one: the next page starts below the last row shown.
  for (const char* at : {"2024-06-01 10:00:00", "2024-06-01 10:00:00", "2024-06-01 09:00:00", "2024-06-01 10:00:00",
                         "2024-06-01 08:00:00"})
    exec(std::string("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL) VALUES ('") + at + "', 1)");
  // Five sales were just added, three of them at the same second, so the order among equal times
  // matters to the paging.
  const json june{{"dataInicio", "2024-06-01"}, {"dataFim", "2024-06-30"}, {"user", kOperator}};
  std::vector<int64_t> listed, walked;
  // A limit changes the shape of the answer from a plain list to an object with "rows" and
  // "total". Fifty is enough to get all five at once as the reference order.
  json one_page = june;
  one_page["limit"] = 50;
  const json first_page = ok("get-vendas-por-periodo", one_page);
  for (const auto& r : first_page["rows"]) listed.push_back(r["ID"].get<int64_t>());
  ASSERT_EQ(listed.size(), 5u);
  std::optional<int64_t> after;
  // Reads of two rows return 2, 2, 1 and then none, so the last read also shows that walking past
  // the end is harmless.
  for (int read = 0; read < 4; ++read) {
    json ask = june;
    ask["limit"] = 2;
    if (after) ask["after"] = *after;
    const json page = ok("get-vendas-por-periodo", ask);
    for (const auto& r : page["rows"]) walked.push_back(r["ID"].get<int64_t>());
    if (!walked.empty()) after = walked.back();
    // Both new sales sort above the last row shown. With a plain offset they would push rows
    // already seen onto the next page.
    if (read == 0) {
      exec("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL) VALUES ('2024-06-01 11:00:00', 1)");
      exec("INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL) VALUES ('2024-06-01 10:00:00', 1)");
    }
  }
  EXPECT_EQ(walked, listed);
  // "offset" keeps working for the callers that send it, "after" taking its place when both come.
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"dataInicio", "2024-06-01"}, {"dataFim", "2024-06-30"}, {"limit", 2},
                                          {"offset", 6}, {"user", kOperator}})["rows"].size(), 1u);
  // Seven sales are stored now. Two stand above the first one listed, and four follow it. The
  // offset of 6 would leave one row, so getting four shows that "after" was used in its place.
  EXPECT_EQ(ok("get-vendas-por-periodo", {{"dataInicio", "2024-06-01"}, {"dataFim", "2024-06-30"}, {"limit", 9},
                                          {"offset", 6}, {"after", listed[0]}, {"user", kOperator}})["rows"].size(), 4u);
  // Removes the rows of this walk, which were inserted directly and have no lines or payments.
  exec("DELETE FROM VENDAS WHERE DATA_VENDA BETWEEN '2024-06-01' AND '2024-06-30 23:59:59'");
  const std::string bad_period = "Informe um período válido (data inicial e final no formato AAAA-MM-DD).";
  // A day that does not exist, the day-first form, numbers in place of text, an hour past 23, a
  // trailing letter and the "T" separator: each is refused with the same message, whichever side
  // it is on.
  for (const json& period : {json{{"dataInicio", "2025-02-30"}, {"dataFim", "2025-03-01"}},
                             json{{"dataInicio", "01/01/2025"}, {"dataFim", "31/01/2025"}},
                             json{{"dataInicio", 20250101}, {"dataFim", 20250131}},
                             json{{"dataInicio", "2025-01-01 25:00"}, {"dataFim", "2025-01-31"}},
                             json{{"dataInicio", "2025-01-01x"}, {"dataFim", "2025-01-31"}},
                             json{{"dataInicio", "2025-01-01T00:00"}, {"dataFim", "2025-01-31"}}}) {
    json payload = period;
    payload["user"] = kOperator;
    EXPECT_EQ(fails("get-vendas-por-periodo", payload), bad_period) << period.dump();
  }

  EXPECT_EQ(ok("business-operation-status", {{"requestId", request_id(5001)}, {"user", kOperator}}),
            json({{"completed", true}, {"result", reply}}));
  // The same request id asked by another user reads as not completed, so an operation's result is
  // given just to the user who ran it.
  EXPECT_EQ(ok("business-operation-status", {{"requestId", request_id(5001)}, {"user", kAdmin}}), json({{"completed", false}}));
}

// The marker that carries a business refusal through a transaction is no text
// for a person: whichever way a refusal travels back (a write's failure reply,
// a read's error text, the cash session's own texts), the reply holds the
// message alone.
TEST_F(SaleFlow, NoReplyCarriesTheInternalMarker) {
  const int64_t session = open_session();
  // The id cannot be read as a number, which makes the refusal arise while the user is being read,
  // before the operation's own members.
  const json bad_user = {{"id", "x"}, {"privilegio", "Caixa"}};
  struct Case {
    const char* channel;
    json payload;
    std::string message;
  };
  // The same unreadable value is tried through openings, closings, reads, sales and cancellations,
  // because each may carry its refusal back by a different route. The sale with an unreadable
  // session is the one that answers with a text of its own.
  const Case cases[] = {
      {"fechar-caixa", {{"sessionId", "x"}, {"valorInformado", 0}, {"user", kOperator}}, "Identificador inválido."},
      {"fechar-caixa", {{"sessionId", session}, {"valorInformado", 0}, {"user", bad_user}}, "Identificador inválido."},
      {"abrir-caixa", {{"valorAbertura", 0}, {"user", bad_user}}, "Identificador inválido."},
      {"get-caixa-summary", {{"sessionId", "x"}, {"user", kOperator}}, "Identificador inválido."},
      {"get-detalhes-fechamento", {{"sessionId", 0}, {"user", kOperator}}, "Identificador inválido."},
      {"get-detalhes-venda", {{"saleId", -1}, {"user", kOperator}}, "Identificador inválido."},
      {"business-operation-status", {{"requestId", request_id(9001)}, {"user", bad_user}}, "Identificador inválido."},
      {"finalizar-venda", {{"requestId", request_id(9002)}, {"sessionId", "x"}, {"user", kOperator}},
       "Atualize a sessão do caixa antes de concluir."},
      {"finalizar-venda",
       {{"requestId", request_id(9003)}, {"sessionId", session}, {"venda", {{"itens", {{{"id", "x"}}}}}},
        {"user", kOperator}},
       "Identificador inválido."},
      {"registrar-sangria", {{"requestId", request_id(9004)}, {"sessionId", "x"}, {"valor", 1}, {"user", kOperator}},
       "Identificador inválido."},
      {"cancelar-venda", {{"requestId", request_id(9005)}, {"id", "x"}, {"user", kAdmin}}, "Identificador inválido."},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    auto o = dispatch_channel(pool(), c.channel, c.payload);
    // Takes the message from whichever form the answer has. A reply without a message is dumped
    // whole, so the failure shows what came back.
    const std::string text = o.is_error() ? o.error : o.value.value("message", o.value.dump());
    EXPECT_EQ(text, c.message) << c.channel << " " << c.payload.dump();
    EXPECT_EQ((o.error + o.value.dump()).find("SALE_VALIDATION"), std::string::npos) << c.channel;
  }
  EXPECT_EQ(snapshot(), before);
}

// A request whose finance terms are stored already was written once: it is
// answered from them and no second sale is made.
TEST_F(SaleFlow, RequestWithStoredTermsWritesNoSecondSale) {
  const int64_t session = open_session();
  json first = sell(notebooks(request_id(5101), session, 1));
  ASSERT_EQ(first["success"], true) << first.dump();
  const std::string rid = request_id(5102);
  // Files the terms of the first sale under the second request id. That id has terms now but no
  // claim in BUSINESS_OPERATIONS, so the sale cannot be answered as an ordinary replay.
  exec("UPDATE FINANCE_TERMS SET REQUEST_ID = '" + rid + "' WHERE ID_VENDA = " + first["saleId"].dump());
  const auto before = snapshot();
  json again = sell(notebooks(rid, session, 1));
  // The id of the first sale comes back, although the request carried a complete sale of its own.
  EXPECT_EQ(again, json({{"finance", first["finance"]}, {"saleId", first["saleId"]}, {"success", true}}));
  auto after = snapshot();
  // The claim of the new request is the one row that may be added. Its count is then set back, so
  // that the rest can be compared in a single step.
  EXPECT_EQ(after["BUSINESS_OPERATIONS"], before.at("BUSINESS_OPERATIONS").get<int64_t>() + 1);
  after["BUSINESS_OPERATIONS"] = before.at("BUSINESS_OPERATIONS");
  EXPECT_EQ(after, before);
}

// ------------------------------------------------------------------ concurrency

TEST_F(SaleFlow, FourCashiersOnOneSession) {
  const int64_t session = open_session();
  const double stock_before = stock(10);
  const int64_t sales_before = count("VENDAS");
  const int64_t terms_before = count("FINANCE_TERMS");
  // Forty units are sold while product 10 was set up with 5, so the stock goes below zero: the
  // sale does not refuse for lack of stock.
  constexpr int kThreads = 4, kSales = 10;
  std::atomic<int> sold{0}, unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSales; ++s) {
        // A hundred numbers are set aside per thread, so ids do not meet as long as kSales stays
        // below 100.
        const json sale = notebooks(request_id(6000 + t * 100 + s), session, 1);
        json payload = sale;
        payload["user"] = kOperator;
        // A clean failure may be sent again with the same request id.
        for (int attempt = 0; attempt < 5; ++attempt) {
          // The threads call the channel directly and count the results in atomics, and the checks
          // are made once they have joined.
          auto o = dispatch_channel(pool(), "finalizar-venda", payload);
          if (!o.is_value()) {
            ++unexpected;
            break;
          }
          if (o.value.value("success", false)) {
            ++sold;
            break;
          }
          // A reply that does not say is taken as uncertain and ends the attempts. Just a failure
          // that states it wrote nothing may be tried again.
          if (o.value.value("uncertain", true)) {
            ++unexpected;
            break;
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // A sale that failed cleanly five times is not counted as unexpected but is missing here, so it
  // is still noticed.
  EXPECT_EQ(sold.load(), kThreads * kSales);
  EXPECT_EQ(count("VENDAS") - sales_before, sold.load());
  // Exact equality shows that no two cashiers overwrote each other's reduction of the stock.
  EXPECT_EQ(stock(10), stock_before - sold.load());
  EXPECT_EQ(count("FINANCE_TERMS") - terms_before, sold.load());
}

// ------------------------------------------------------- commit of unknown outcome

// The server refuses the commit after the whole sale ran: a commit trigger
// raises only in the transaction that wrote this request id's claim. The
// reply must say the outcome is unknown, and the screen's recovery (ask the
// status, send the same request again) must work.
TEST_F(SaleFlow, RefusedCommitAnswersUncertainAndTheSameRequestSucceedsOnceAfterwards) {
  const int64_t session = open_session();
  const std::string rid = request_id(7001);
  json sale = notebooks(rid, session, 1);
  // The user is added here because the first sending goes through send(), which passes the payload
  // as it is.
  sale["user"] = kOperator;
  // The trigger refuses only while the flag row exists, and only the commit
  // that wrote the request id. It is never dropped while connections may hold
  // it: an attachment reads the database triggers once, and one that loaded
  // this trigger would otherwise run it against a dropped exception.
  exec("CREATE TABLE QV_TEST_REFUSE_FLAG (X INTEGER)");
  exec("INSERT INTO QV_TEST_REFUSE_FLAG (X) VALUES (1)");
  // Has to exist before the trigger, whose body names it.
  exec("CREATE EXCEPTION QV_TEST_COMMIT_REFUSED 'commit recusado pelo teste'");
  // RDB$RECORD_VERSION gives the transaction that wrote a row, so the condition holds just inside
  // the transaction that stored this claim. Other commits on the same connections, such as that of
  // the status query, pass.
  exec("CREATE TRIGGER QV_TEST_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (EXISTS (SELECT 1 FROM QV_TEST_REFUSE_FLAG) AND EXISTS (SELECT 1 FROM BUSINESS_OPERATIONS "
       "WHERE REQUEST_ID = '" + rid + "' AND RDB$RECORD_VERSION = CURRENT_TRANSACTION)) "
       "THEN EXCEPTION QV_TEST_COMMIT_REFUSED; END");
  // An attachment reads the database triggers once: these connections are
  // opened after the trigger exists.
  auto fresh = db::build_pool(shared->tdb->config(2));
  ASSERT_TRUE(fresh) << db::db_error_message(fresh.error());
  // Like ok(), but on the new pool, whose connections know the trigger.
  const auto send = [&](std::string_view channel, const json& payload) {
    auto o = dispatch_channel(*fresh, channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  };
  const json status = {{"requestId", rid}, {"user", kOperator}};
  const auto before = snapshot();
  const double stock_before = stock(10);

  json reply = send("finalizar-venda", sale);
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  // Three members, namely success, uncertain and message: no sale id is given for a sale that may
  // not exist.
  EXPECT_EQ(reply.size(), 3u) << reply.dump();
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_EQ(reply["uncertain"], true) << reply.dump();
  // A failed commit is an outcome not known: said in words, without the engine's text.
  const std::string message = reply.value("message", "");
  EXPECT_NE(message.find("Conexão com o banco interrompida"), std::string::npos) << message;
  EXPECT_EQ(message.find("sql error"), std::string::npos) << message;

  // Nothing of the attempt was stored, and the status says so.
  EXPECT_EQ(snapshot(), before);
  // The claim is written in the same transaction as the sale, so it is gone too. That is why the
  // status can answer "not completed" and why the id is free to be used again.
  EXPECT_EQ(count("BUSINESS_OPERATIONS WHERE REQUEST_ID = '" + rid + "'"), 0);
  EXPECT_EQ(count("FINANCE_TERMS WHERE REQUEST_ID = '" + rid + "'"), 0);
  EXPECT_EQ(send("business-operation-status", status), json({{"completed", false}}));

  // Switches the refusal off through data alone. The trigger is still there but its condition no
  // longer holds.
  exec("DELETE FROM QV_TEST_REFUSE_FLAG");

  // The screen sends the same request again: one sale, then replays. The
  // refused transaction must be gone, or its claim would hold the request id.
  json again = sell(sale);
  ASSERT_EQ(again["success"], true) << again.dump();
  const std::string sid = again["saleId"].dump();
  // One sale in total for the two sendings, and the checks that follow look for a single payment,
  // movement and set of terms.
  EXPECT_EQ(count("VENDAS"), before.at("VENDAS").get<int64_t>() + 1);
  EXPECT_EQ(count("VENDAS_PAGAMENTOS WHERE ID_VENDA = " + sid), 1);
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'VENDA_PDV' AND ID_DOCUMENTO = " + sid), 1);
  EXPECT_EQ(count("FINANCE_TERMS WHERE REQUEST_ID = '" + rid + "'"), 1);
  EXPECT_EQ(stock(10), stock_before - 1);
  EXPECT_EQ(one("SELECT RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = '" + rid + "'")["RESULT_JSON"],
            db::compact_json(again));
  const auto after = snapshot();
  // From here on the request is finished, so a third sending returns the stored reply and changes
  // nothing.
  EXPECT_EQ(sell(sale).dump(), again.dump());
  EXPECT_EQ(snapshot(), after);
  EXPECT_EQ(ok("business-operation-status", status), json({{"completed", true}, {"result", again}}));
  // Connections that loaded the trigger keep running it, harmlessly, with the
  // flag gone; later tests of this database never meet it.
  exec("DROP TRIGGER QV_TEST_REFUSE_COMMIT");
}

// ------------------------------------------------------------------ cost

// The checkout's largest sale (a customer, store credit and instalments) runs
// on prepared statements only from its second time on a connection: the
// statement cache holds all of it.
TEST_F(SaleFlow, ASaleOnAccountPreparesNothingTheSecondTimeOnItsConnection) {
  const int64_t session = open_session();
  exec("INSERT INTO CLIENTES (ID, NOME) VALUES (13, 'Joana')");
  // Enough credit for both sales, each of which uses 10.
  exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, VALOR) VALUES (13, 'CREDITO', 'MANUAL', 100)");
  shared->product(31, "Banqueta", 200.00, 120.00, 10, "UN");
  set_setting("FIN_RULES", R"({"purchaseRate":2.5})");
  // A pool of one connection makes sure that the second sale runs where the first one left its
  // prepared statements. With more, it could land on a connection that has prepared nothing yet.
  auto single = db::build_pool(shared->tdb->config(1));
  ASSERT_TRUE(single) << db::db_error_message(single.error());
  // The payments are 90 + 10 + 100 for a price of 200, which takes in cash, store credit and three
  // instalments at once. Nothing but the request id changes between calls, so both go through the
  // same statements.
  const auto sale = [&](int n) {
    const json plan = {{"creditCount", 1},
                       {"rules", {{"purchaseRate", 2.5}}},
                       {"total", 102.5},
                       {"installments",
                        {{{"due", "2030-01-10"}, {"value", 34.16}},
                         {{"due", "2030-02-10"}, {"value", 34.16}},
                         {{"due", "2030-03-10"}, {"value", 34.18}}}}};
    json payload = {{"requestId", request_id(n)},
                    {"sessionId", session},
                    {"venda", {{"itens", {{{"id", 31}, {"quantidade", 1}, {"preco", 200}}}}}},
                    {"desconto", 0},
                    {"cliente", {{"id", 13}}},
                    {"pagamentos", {{"total", 200}, {"dinheiro", 90}, {"creditoCliente", 10}, {"aPrazo", 100}}},
                    {"parcelamento", plan},
                    {"user", kOperator}};
    auto o = dispatch_channel(*single, "finalizar-venda", payload);
    EXPECT_TRUE(o.is_value()) << o.error;
    return o.value;
  };
  json first = sale(97001);
  ASSERT_EQ(first["success"], true) << first.dump();
  // Read after the first sale, so what that sale had to prepare is not counted.
  const uint64_t prepared = db::statements_prepared();
  const uint64_t ran = db::statements_run();
  json again = sale(97002);
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(db::statements_prepared() - prepared, 0u);
  // Shows that the counters were moving, since a second sale that ran nothing would also have
  // prepared nothing.
  EXPECT_GT(db::statements_run() - ran, 0u);
  drop_setting("FIN_RULES");
}

// A cash sale of 10 goods with the operator's own seller is a fixed, short
// list of statements: the claim, the stored terms, the session, one read of
// the products (with their kits and commission rates), the settings, the
// seller, the sale, its commission, lines, payment, terms, stock, movements
// and the stored reply.
TEST_F(SaleFlow, ACashSaleOfTenGoodsWithItsSellerRunsFourteenStatements) {
  const int64_t session = open_session();
  json items = json::array();
  for (int id = 141; id <= 150; ++id) {
    // Ids 141 to 150 are used by no other test, and the stock of 100 covers both sales.
    shared->product(id, "Lápis " + std::to_string(id), 2.50, 1.00, 100, "UN");
    items.push_back({{"id", id}, {"quantidade", 1}, {"preco", 2.5}});
  }
  const auto sale = [&](int n) {
    return json{{"requestId", request_id(n)},
                {"sessionId", session},
                {"venda", {{"itens", items}}},
                {"desconto", 0},
                {"pagamentos", {{"total", 25}, {"dinheiro", 25}}}};
  };
  // A first sale of the same shape, so that one-off work of a first run does not enter the count.
  ASSERT_EQ(sell(sale(98001))["success"], true);
  const uint64_t ran = db::statements_run();
  json second = sell(sale(98002));
  // Taken before the checks below, which run queries of their own.
  const uint64_t statements = db::statements_run() - ran;
  ASSERT_EQ(second["success"], true) << second.dump();
  // Ten lines and ten movements are stored within at most fourteen statements, so rows are written
  // several at a time. Code that went back to one statement per line would pass the limit at once.
  EXPECT_LE(statements, 14u);
  const std::string sid = second["saleId"].dump();
  // No seller is named in the payload; it is seller 1, found through the operator's user id.
  EXPECT_EQ(count("COMISSOES_LANCAMENTOS WHERE ID_VENDEDOR = 1 AND ID_VENDA = " + sid), 1);
  EXPECT_EQ(count("VENDA_ITENS WHERE ID_VENDA = " + sid), 10);
  EXPECT_EQ(count("MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'VENDA_PDV' AND ID_DOCUMENTO = " + sid), 10);
}

}  // namespace
}  // namespace qv::sales

// The NF-e form's two back-end helpers through their channels on a real
// database: the origin import per kind (sale, service order, DAV, estimate,
// sales order, purchase) and the effects of a return note on stock and money.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/schema_registry.hpp"
#include "fiscal/column_values.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::fiscal {
namespace {

using json = nlohmann::json;

// The default user of the helpers below, so permission rules stay out of the tests that do not
// name another user.
const json kAdmin = {{"id", 1}, {"nome", "chefe"}, {"privilegio", "Administrador"}};
// No finance permission in either form: the flag is false and there is no "permissoes" tree.
const json kClerk = {{"id", 2}, {"nome", "caixa"}, {"privilegio", "Vendedor"}, {"permFinanceiro", false}};
// Has a finance permission, but for receivables only. It shows that one finance key does not open
// the others.
const json kReceivablesClerk = {{"id", 3},
                                {"nome", "recebe"},
                                {"privilegio", "Vendedor"},
                                {"permissoes", {{"gestao", {{"financeiro", {{"contas_receber", true}}}}}}}};

// Made before the first test, not by it.
class SharedDatabase : public test::SharedMigratedDatabase {
 public:
  SharedDatabase() : SharedMigratedDatabase(3) {}
  // googletest calls this once, before the first test, so all the tests here share one database
  // and see the rows that earlier ones left.
  void SetUp() override { make(); }
};

// googletest owns the environment and deletes it, so this pointer must not be deleted. The cast is
// needed because the registration returns the base type, without the pool and the database.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Calls go through the channel dispatcher and the shared pool, while setup and checks run as plain
// SQL on the admin connection. A check therefore sees what the channel committed, not a state
// inside its transaction.
class NfeOrigin : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test goes on to use a missing
  // pool.
  void SetUp() override { ASSERT_TRUE(kEnv->pool) << "sem banco de teste"; }
  // Attaches the user the way a session does, so the permission checks get a real session payload
  // to judge.
  DispatchOutcome call(const std::string& channel, const json& payload, const json& user = kAdmin) {
    return app::dispatch_channel(*kEnv->pool, channel, app::attach_session_user(payload, channel, user));
  }
  // Expects success but does not stop on failure, because a helper that returns a value cannot use
  // ASSERT. The payload and the error go into the message to tell apart calls made in a loop.
  json ok(const std::string& channel, const json& payload, const json& user = kAdmin) {
    auto o = call(channel, payload, user);
    EXPECT_TRUE(o.is_value()) << payload.dump() << ": " << o.error;
    return o.value;
  }
  // The mirror of ok(): a success is the failure here, and its value is printed.
  std::string fails(const std::string& channel, const json& payload, const json& user = kAdmin) {
    auto o = call(channel, payload, user);
    EXPECT_FALSE(o.is_value()) << payload.dump() << ": " << o.value.dump();
    return o.error;
  }
  json import(const json& payload) { return ok("fiscal-nfe-import-source", payload); }
  json effects(const json& payload, const json& user = kAdmin) { return ok("fiscal-nfe-devolucao-effects", payload, user); }
  // ASSERT leaves only this helper. The calling test runs on after a failed statement, though it
  // is already marked as failed.
  void exec(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Adds RETURNING ID to the statement, so the text passed in must end where that clause can
  // follow. Gives 0 when nothing came back.
  int64_t insert(const std::string& sql, std::vector<db::Param> params) {
    auto r = kEnv->tdb->admin().query(sql + " RETURNING ID", params);
    EXPECT_TRUE(r && !r->empty()) << sql << ": " << (r ? "" : r.error().text());
    return r && !r->empty() ? column_i64((*r)[0], 0) : 0;
  }
  std::vector<db::ResultRow> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = kEnv->tdb->admin().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : std::vector<db::ResultRow>{};
  }
  // -1 stands for no row and also for a NULL column, so neither can pass for a real amount of
  // zero.
  double number(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    return r.empty() ? -1 : column_f64(r[0], 0).value_or(-1);
  }
  // The NCM also decides the other tax columns: with one, the product gets CFOP 5405 and CSOSN
  // 500; with nullptr all three are NULL, which makes the import use its defaults. A null unit is
  // stored as NULL too.
  int64_t product(const std::string& name, const char* ncm, const char* unit, double stock,
                  const char* type = "Produto") {
    return insert(
        "INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM, CFOP_INTERNO, "
        "CSOSN) VALUES (?, ?, 10, 4, ?, ?, ?, ?, ?)",
        {name, std::string(type), stock, unit ? db::Param{std::string(unit)} : db::Param{},
         ncm ? db::Param{std::string(ncm)} : db::Param{}, ncm ? db::Param{std::string("5405")} : db::Param{},
         ncm ? db::Param{std::string("500")} : db::Param{}});
  }
  double stock_of(int64_t id) { return number("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ?", {id}); }
  // -1 when the query gives no row, so a broken query is not taken for a count of zero.
  int64_t count(const std::string& sql, std::vector<db::Param> params = {}) {
    auto r = rows(sql, std::move(params));
    return r.empty() ? -1 : column_i64(r[0], 0);
  }
};

// ---- origin import ----------------------------------------------------------

TEST_F(NfeOrigin, ImportRefusals) {
  struct Case {
    json payload;
    std::string message;
  };
  // Shared by the ids that are refused before any document is looked up: the text "12", zero, a
  // negative number, a fraction and a missing id. Only a positive whole number passes.
  const std::string missing = "Informe o número/ID do documento para importação.";
  // The kind is read from "source", "origem" or "tipo", in either case of letters. The last row
  // gives two of them: the message speaks of the purchase, so "source" wins over "tipo". The id
  // 999912 is meant to have no row.
  const Case cases[] = {
      {{{"tipo", "VENDA"}, {"id", "12"}}, missing},
      {{{"tipo", "VENDA"}, {"id", 0}}, missing},
      {{{"tipo", "VENDA"}, {"id", -3}}, missing},
      {{{"tipo", "VENDA"}, {"id", 1.5}}, missing},
      {{{"tipo", "VENDA"}}, missing},
      {{{"tipo", "NFCE"}, {"id", 1}},
       "erro Firebird: Origem inválida para importação na NF-e. Use VENDA, COMPRA, OS, ORCAMENTO, DAV ou PEDIDO_VENDA."},
      {{{"tipo", 5}, {"id", 1}},
       "erro Firebird: Origem inválida para importação na NF-e. Use VENDA, COMPRA, OS, ORCAMENTO, DAV ou PEDIDO_VENDA."},
      {{{"tipo", "VENDA"}, {"id", 999912}}, "erro Firebird: Venda #999912 não encontrada."},
      {{{"origem", "os"}, {"id", 999912}}, "erro Firebird: Ordem de Serviço #999912 não encontrada."},
      {{{"tipo", "DAV"}, {"id", 999912}}, "erro Firebird: DAV #999912 não encontrado."},
      {{{"tipo", "ORCAMENTO"}, {"id", 999912}}, "erro Firebird: Orçamento #999912 não encontrado."},
      {{{"tipo", "PEDIDO_VENDA"}, {"id", 999912}}, "erro Firebird: Pedido de Venda #999912 não encontrado."},
      {{{"source", "COMPRA"}, {"tipo", "VENDA"}, {"id", 999912}}, "erro Firebird: Compra XML #999912 não encontrada."},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("fiscal-nfe-import-source", c.payload), c.message) << c.payload.dump();
}

TEST_F(NfeOrigin, SaleWithCustomerAndWithout) {
  const int64_t customer = insert(
      "INSERT INTO CLIENTES (NOME, CPF_CNPJ, ENDERECO, NUMERO, BAIRRO, CIDADE, ESTADO, CEP, CODIGO_MUNICIPIO, EMAIL) "
      "VALUES ('Ana Souza', '123.456.789-09', 'Rua A', '10', 'Centro', 'Campinas', 'SP', '13010-000', '3509502', "
      "'ana@exemplo.com')",
      {});
  // One product with its own tax data and unit and one without, so a single import shows both the
  // copied values and the defaults.
  const int64_t caneta = product("Caneta", "96081000", "CX", 5);
  const int64_t lapis = product("Lápis", nullptr, nullptr, 5);
  const int64_t sale = insert("INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL) VALUES (?, 30)", {customer});
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 2.5, 4)", {sale, caneta});
  exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 20)", {sale, lapis});
  // A free-text line, as a comanda's close writes it.
  exec("INSERT INTO VENDA_ITENS_AVULSOS (ID_VENDA, DESCRICAO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, 'Couvert', 2, 3)",
       {sale});

  // The blanks and lower case are normalised: the reply names the source as VENDA.
  const json r = import({{"tipo", " venda "}, {"id", sale}});
  EXPECT_EQ(r["source"], "VENDA");
  EXPECT_EQ(r["sourceId"], sale);
  // In the NF-e layout purpose 1 is a normal note and type 1 an outgoing one. The purchase test
  // further down expects purpose 4, a return.
  EXPECT_EQ(r["finNfe"], 1);
  EXPECT_EQ(r["tpNf"], 1);
  EXPECT_EQ(r["natOp"], "VENDA DE MERCADORIA");
  // Only a return refers to an earlier note, so for a sale the field is absent, not empty.
  EXPECT_FALSE(r.contains("chaveReferenciada"));
  const json& d = r["destinatario"];
  EXPECT_EQ(d["id"], customer);
  EXPECT_EQ(d["nome"], "Ana Souza");
  EXPECT_EQ(d["documento"], "123.456.789-09");
  EXPECT_EQ(d["numero"], "10");
  EXPECT_EQ(d["bairro"], "Centro");
  EXPECT_EQ(d["municipio"], "Campinas");
  // Stored as text, delivered as a number.
  EXPECT_EQ(d["codigoMunicipio"], 3509502);
  // 9 marks a recipient who is not an ICMS taxpayer, which fits a customer saved without a state
  // registration.
  EXPECT_EQ(d["indIeDest"], 9);
  EXPECT_EQ(d["consumidorFinal"], true);
  // The customer row names no country; 1058 is the Central Bank's code for Brazil.
  EXPECT_EQ(d["paisBacen"], "1058");
  // A column that was never filled arrives as an empty text, not as null.
  EXPECT_EQ(d["inscricaoEstadual"], "");
  EXPECT_EQ(d["email"], "ana@exemplo.com");
  // Products come first in the order they were added, then the free-text line, which has no
  // product and so gets code "0". The raw strings are broken off around the ids because those are
  // known only at run time.
  const json expected_items = json::parse(R"([
    {"codigo": ")" + std::to_string(caneta) + R"(", "descricao": "Caneta", "quantidade": 2.5, "valorUnitario": 4.0,
     "ncm": "96081000", "cfop": "5405", "csosn": "500", "unidade": "CX"},
    {"codigo": ")" + std::to_string(lapis) + R"(", "descricao": "Lápis", "quantidade": 1.0, "valorUnitario": 20.0,
     "ncm": "00000000", "cfop": "5102", "csosn": "102", "unidade": "UN"},
    {"codigo": "0", "descricao": "Couvert", "quantidade": 2.0, "valorUnitario": 3.0,
     "ncm": "00000000", "cfop": "5102", "csosn": "102", "unidade": "UN"}])");
  EXPECT_EQ(r["itens"], expected_items);

  // No customer: the sale's own (empty) columns, id 0.
  const int64_t bare = insert("INSERT INTO VENDAS (VALOR_TOTAL) VALUES (5)", {});
  const json b = import({{"tipo", "VENDA"}, {"id", bare}});
  // Compared whole: without a customer the recipient has fewer fields than the one above, with no
  // district, municipality code or e-mail at all.
  EXPECT_EQ(b["destinatario"], json::parse(R"({"id": 0, "nome": "", "documento": "", "logradouro": "",
                                                "municipio": "", "uf": "", "cep": ""})"));
  // A sale without lines is still imported; the items are an empty array, not null or an error.
  EXPECT_EQ(b["itens"], json::array());
}

TEST_F(NfeOrigin, ServiceOrderDavEstimateAndSalesOrder) {
  const int64_t peca = product("Peça", "84733049", "UN", 3);
  // The type "Serviço" is what keeps this line out of the note, as the checks on the service
  // orders show.
  const int64_t mao = product("Mão de obra", nullptr, "HR", 0, "Serviço");
  // Gives an id from 7000 to 7999 that changes with the clock. The other documents derive theirs
  // from it: with 7123, the second order is 7124, the DAV number 71230 and the estimate 21369.
  const int64_t os = 7000 + std::time(nullptr) % 1000;
  exec("INSERT INTO ORDENS_SERVICO (ID, VALOR_TOTAL) VALUES (?, 90)", {os});
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 50)", {os, peca});
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 2, 20)", {os, mao});
  // "source" decides over "tipo".
  const json o = import({{"source", "OS"}, {"tipo", "DAV"}, {"id", os}});
  // Had "tipo" decided, this id would have been looked up among the DAVs and not among the service
  // orders.
  EXPECT_EQ(o["natOp"], "VENDA DE PECAS APLICADAS EM OS");
  // Two lines were stored and one comes back: the part stays, the labour is left out. The size is
  // asserted because the next lines index the first item.
  ASSERT_EQ(o["itens"].size(), 1u) << o.dump();
  EXPECT_EQ(o["itens"][0]["descricao"], "Peça");
  EXPECT_EQ(o["itens"][0]["unidade"], "UN");
  EXPECT_EQ(o["destinatario"]["id"], 0);

  const int64_t only_services = os + 1;
  exec("INSERT INTO ORDENS_SERVICO (ID, VALOR_TOTAL) VALUES (?, 40)", {only_services});
  exec("INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 2, 20)",
       {only_services, mao});
  // An order with nothing but services is no error; it gives a note form without items.
  EXPECT_EQ(import({{"tipo", "OS"}, {"id", only_services}})["itens"], json::array());

  // A DAV item whose product is gone keeps its own text with the defaults.
  const int64_t dav = insert("INSERT INTO DAV_DOCUMENTOS (NUMERO_DAV, VALOR_TOTAL) VALUES (?, 12)", {os * 10});
  // No product has the id 987654. The insert is accepted all the same, so the import has to cope
  // with a line whose product cannot be found.
  exec("INSERT INTO DAV_ITENS (ID_DAV, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) "
       "VALUES (?, 987654, 'Item apagado', 3, 4, 12)",
       {dav});
  const json dv = import({{"tipo", "DAV"}, {"id", dav}});
  // The line keeps the id of the lost product as its code and its own description, while the tax
  // fields and the unit fall back to the defaults.
  EXPECT_EQ(dv["itens"], json::parse(R"([{"codigo": "987654", "descricao": "Item apagado", "quantidade": 3.0,
    "valorUnitario": 4.0, "ncm": "00000000", "cfop": "5102", "csosn": "102", "unidade": "UN"}])"));

  const int64_t estimate = os * 3;
  exec("INSERT INTO ORCAMENTOS (ID, VALOR_TOTAL) VALUES (?, 50)", {estimate});
  exec("INSERT INTO ORCAMENTO_ITENS (ID_ORCAMENTO, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (?, ?, 1, 50)",
       {estimate, peca});
  // Lower case is accepted here as well, and the reply gives the name in capitals.
  const json e = import({{"tipo", "orcamento"}, {"id", estimate}});
  EXPECT_EQ(e["source"], "ORCAMENTO");
  ASSERT_EQ(e["itens"].size(), 1u);
  // The estimate line stores no tax data, so the NCM comes from the product.
  EXPECT_EQ(e["itens"][0]["ncm"], "84733049");

  const int64_t order = insert("INSERT INTO PEDIDOS_VENDA (CLIENTE_NOME) VALUES ('Balcão')", {});
  exec("INSERT INTO PEDIDO_VENDA_ITENS (ID_PEDIDO, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM) "
       "VALUES (?, ?, 'Peça do pedido', 2, 45, 90)",
       {order, peca});
  const json pv = import({{"tipo", "PEDIDO_VENDA"}, {"id", order}});
  ASSERT_EQ(pv["itens"].size(), 1u);
  // The order line has its own description, which wins over the product's name "Peça". The CFOP
  // below still comes from the product.
  EXPECT_EQ(pv["itens"][0]["descricao"], "Peça do pedido");
  EXPECT_EQ(pv["itens"][0]["cfop"], "5405");
}

TEST_F(NfeOrigin, PurchaseIsAReturnToTheSupplier) {
  const int64_t peca = product("Parafuso", "73181500", "UN", 100);
  // The 44-digit access key of the supplier's note. It begins with 35, the IBGE code of São Paulo;
  // the row stores no state, yet the recipient below is expected with "SP".
  const std::string key = "35250312345678000199550010000000011000000011";
  const int64_t purchase = insert(
      "INSERT INTO COMPRAS_NOTAS (CHAVE_ACESSO, NUMERO, FORNECEDOR_CNPJ, FORNECEDOR_NOME, VALOR_TOTAL) "
      "VALUES (?, '11', '12.345.678/0001-99', 'Ferragens Ltda', 80)",
      {key});
  // Two boxes of 100 entered stock as 200 pieces. The return takes the stock quantity, 200, with
  // the final unit cost, and not the 2 of the XML.
  exec("INSERT INTO COMPRAS_ITENS (ID_COMPRA, NUM_ITEM, DESCRICAO_XML, NCM, UNIDADE_XML, QTD_XML, FATOR_CONVERSAO, "
       "QTD_ESTOQUE, CUSTO_FINAL_UNIT, ID_PRODUTO) VALUES (?, 1, 'PARAFUSO CX 100', '73181500', 'CX', 2, 100, 200, 0.35, ?)",
       {purchase, peca});
  // A line that was never linked to a product and has no NCM or unit, which forces code "0" and
  // the defaults for those fields.
  exec("INSERT INTO COMPRAS_ITENS (ID_COMPRA, NUM_ITEM, DESCRICAO_XML, QTD_XML, QTD_ESTOQUE, CUSTO_FINAL_UNIT) "
       "VALUES (?, 2, 'BRINDE', 1, 1, 0)",
       {purchase});
  const json r = import({{"tipo", "COMPRA"}, {"id", purchase}});
  // Purpose 4 is a return in the NF-e layout. The type stays 1 because the goods leave the
  // company.
  EXPECT_EQ(r["finNfe"], 4);
  EXPECT_EQ(r["tpNf"], 1);
  EXPECT_EQ(r["natOp"], "DEVOLUCAO DE COMPRA PARA COMERCIALIZACAO");
  // The return points at the supplier's original note by its key.
  EXPECT_EQ(r["chaveReferenciada"], key);
  // Whole-object comparison: the supplier comes as three fields, with neither an id nor an
  // address.
  EXPECT_EQ(r["destinatario"],
            json::parse(R"({"nome": "Ferragens Ltda", "documento": "12.345.678/0001-99", "uf": "SP"})"));
  // Both lines carry CFOP 5202 and CSOSN 900, even the screw, whose product row says 5405 and 500:
  // a return to the supplier does not use the product's sale codes.
  const json expected = json::parse(R"([
    {"codigo": ")" + std::to_string(peca) + R"(", "descricao": "PARAFUSO CX 100", "quantidade": 200.0,
     "valorUnitario": 0.35, "ncm": "73181500", "cfop": "5202", "csosn": "900", "unidade": "CX"},
    {"codigo": "0", "descricao": "BRINDE", "quantidade": 1.0, "valorUnitario": 0.0, "ncm": "00000000",
     "cfop": "5202", "csosn": "900", "unidade": "UN"}])");
  EXPECT_EQ(r["itens"], expected);
}

// ---- return-note effects ------------------------------------------------------

TEST_F(NfeOrigin, ReturnPutsStockBackThroughTheLedger) {
  // An empty payload is valid: it moves nothing and reports the action as PULAR.
  const json none = effects(json::object());
  EXPECT_EQ(none, json::parse(R"({"success": true, "estoqueItensDevolvidos": 0, "acaoFinanceira": "PULAR",
                                  "financeiroMensagem": "Nenhuma ação financeira selecionada."})"));

  const int64_t p = product("Caderno", "48202000", "UN", 4);
  const int64_t q = product("Borracha", "40169200", "UN", 1);
  // Five lines, two of them usable. The first names its product by "codigo" and has a decimal
  // comma; the second has an unreadable code, but its "idProduto" decides. Id 0, quantity 0 and an
  // unknown product are passed over without failing the request.
  const json r = effects({{"itens",
                           {{{"codigo", std::to_string(p)}, {"quantidade", "2,5"}},
                            {{"idProduto", q}, {"codigo", "lixo"}, {"quantidade", 1}},
                            {{"idProduto", 0}, {"quantidade", 3}},
                            {{"idProduto", q}, {"quantidade", 0}},
                            {{"idProduto", 99999999}, {"quantidade", 1}}}}});
  // Counts the lines that went back to stock, not the pieces, which would be 3.5.
  EXPECT_EQ(r["estoqueItensDevolvidos"], 2) << r.dump();
  // 4 in stock plus the 2.5 returned.
  EXPECT_DOUBLE_EQ(stock_of(p), 6.5);
  EXPECT_DOUBLE_EQ(stock_of(q), 2);
  auto moves = rows(
      "SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE "
      "WHERE ID_PRODUTO = ?",
      {p});
  // One movement for one returned line, with the balance before (4) and after (6.5), so the ledger
  // can be followed without the product row.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(column_text(moves[0], 0), "DEVOLUCAO_VENDA");
  EXPECT_DOUBLE_EQ(column_f64(moves[0], 1).value_or(0), 2.5);
  EXPECT_DOUBLE_EQ(column_f64(moves[0], 2).value_or(0), 4);
  EXPECT_DOUBLE_EQ(column_f64(moves[0], 3).value_or(0), 6.5);
  // The text used when the request gives no observation.
  EXPECT_EQ(column_text(moves[0], 4), "Devolução de NF-e");

  // Stock left alone on request.
  EXPECT_EQ(effects({{"movimentarEstoque", false}, {"itens", {{{"idProduto", p}, {"quantidade", 1}}}}})
                ["estoqueItensDevolvidos"],
            0);
  EXPECT_DOUBLE_EQ(stock_of(p), 6.5);
}

TEST_F(NfeOrigin, ReturnFinancialActions) {
  // Room for the ten characters of the date and the closing zero. The local day is used, since
  // near midnight the UTC day may be another one.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);

  // Closes whatever earlier tests may have left open, so that the case without an open cash
  // session below really has none.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO'");
  const json payable = effects({{"acaoFinanceira", "GERAR_CONTAS_PAGAR"}, {"valorTotal", 30}});
  EXPECT_EQ(payable["financeiroMensagem"], "Conta a pagar de R$ 30,00 gerada para reembolso.");
  auto pay = rows("SELECT FIRST 1 DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS FROM CONTAS_PAGAR ORDER BY ID DESC");
  ASSERT_EQ(pay.size(), 1u);
  // The prefix is followed by the observation, here the default one, hence the repeated words.
  EXPECT_EQ(column_text(pay[0], 0), "Devolução NF-e - Devolução de NF-e");
  EXPECT_DOUBLE_EQ(column_f64(pay[0], 1).value_or(0), 30);
  // Due on the day of the return. Comparing only the start leaves room for a time after the date.
  EXPECT_TRUE(column_text(pay[0], 2).starts_with(today)) << column_text(pay[0], 2);
  EXPECT_EQ(column_text(pay[0], 3), "PENDENTE");

  struct Case {
    json payload;
    std::string action;
    std::string message;
  };
  // None of these is an error: the request succeeds and the message says that no money moved. The
  // action comes back trimmed and in capitals, even an unknown one. A credit without a customer,
  // an amount of 0 and a sale id sent as text all count as nothing to do.
  const Case cases[] = {
      {{{"acaoFinanceira", "  retirar_caixa "}, {"valorTotal", 12.5}}, "RETIRAR_CAIXA",
       "Nenhum caixa aberto para registrar retirada."},
      {{{"acaoFinanceira", "GERAR_CREDITO"}, {"valorTotal", 12.5}}, "GERAR_CREDITO", "Nenhuma ação financeira selecionada."},
      {{{"acaoFinanceira", "CONTAS_PAGAR"}, {"valorTotal", 0}}, "CONTAS_PAGAR", "Nenhuma ação financeira selecionada."},
      {{{"acaoFinanceira", "CANCELAR_PARCELAS"}, {"vendaId", "5"}}, "CANCELAR_PARCELAS",
       "Nenhuma ação financeira selecionada."},
      {{{"acaoFinanceira", "OUTRA"}, {"valorTotal", 10}}, "OUTRA", "Nenhuma ação financeira selecionada."},
  };
  for (const auto& c : cases) {
    const json r = effects(c.payload);
    EXPECT_EQ(r["acaoFinanceira"], c.action) << c.payload.dump();
    EXPECT_EQ(r["financeiroMensagem"], c.message) << c.payload.dump();
  }
  // Still the one payable made above, so none of the cases wrote one. The figure is absolute and
  // relies on the tests declared before this one leaving the table empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CONTAS_PAGAR"), 1);

  // A withdrawal from the newest open session.
  const int64_t session = insert("INSERT INTO CAIXA_SESSOES (STATUS, VALOR_ABERTURA) VALUES ('ABERTO', 100)", {});
  // The message names the session, which shows that the withdrawal went to the one just opened.
  EXPECT_EQ(effects({{"acaoFinanceira", "RETIRAR_CAIXA"}, {"valorTotal", 12.5}})["financeiroMensagem"],
            "Sangria de R$ 12,50 registrada na sessão de caixa #" + std::to_string(session) + ".");
  auto cash = rows("SELECT TIPO, VALOR, OBSERVACAO FROM CAIXA_MOVIMENTACOES WHERE ID_SESSAO = ?", {session});
  ASSERT_EQ(cash.size(), 1u);
  EXPECT_EQ(column_text(cash[0], 0), "SANGRIA");
  EXPECT_DOUBLE_EQ(column_f64(cash[0], 1).value_or(0), 12.5);
  EXPECT_EQ(column_text(cash[0], 2), "Devolução NF-e - Devolução de NF-e");
  // Closes the session again so it does not stay open for what runs next on the shared database.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO' WHERE ID = ?", {session});

  // A credit raises the balance and writes the ledger row.
  const int64_t customer = insert("INSERT INTO CLIENTES (NOME, SALDO_CREDITO) VALUES ('Bia', 5)", {});
  EXPECT_EQ(effects({{"acaoFinanceira", "CREDITO_CLIENTE"}, {"valorTotal", 7.25}, {"clienteId", customer},
                     {"observacao", "troca"}})["financeiroMensagem"],
            "Crédito de R$ 7,25 adicionado ao cliente #" + std::to_string(customer) + ".");
  // The opening 5 plus 7.25.
  EXPECT_DOUBLE_EQ(number("SELECT SALDO_CREDITO FROM CLIENTES WHERE ID = ?", {customer}), 12.25);
  auto credit = rows("SELECT TIPO, ORIGEM, VALOR, OBSERVACAO FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = ?", {customer});
  ASSERT_EQ(credit.size(), 1u);
  EXPECT_EQ(column_text(credit[0], 0), "CREDITO");
  EXPECT_EQ(column_text(credit[0], 1), "DEVOLUCAO_NFE");
  EXPECT_DOUBLE_EQ(column_f64(credit[0], 2).value_or(0), 7.25);
  // A given observation is stored here as it is, without the prefix that the payable and the
  // withdrawal get.
  EXPECT_EQ(column_text(credit[0], 3), "troca");
  // An id that matches no customer is an error, unlike the request above that gave none and was
  // merely skipped.
  EXPECT_EQ(fails("fiscal-nfe-devolucao-effects",
                  {{"acaoFinanceira", "GERAR_CREDITO"}, {"valorTotal", 1}, {"clienteId", 2147000000}}),
            "Cliente #2147000000 não encontrado.");

  // Open instalments of the sale cancelled with the motive cut to 200
  // characters; the payable keeps a 250-character observation whole.
  const std::string note(250, 'x');
  const int64_t sale = insert("INSERT INTO VENDAS (VALOR_TOTAL) VALUES (90)", {});
  // Blanks and lower case in the stored status still count as open.
  const int64_t open = insert("INSERT INTO CONTAS_RECEBER (ID_VENDA, VALOR_TOTAL, STATUS) VALUES (?, 30, ' aberto ')", {sale});
  // A paid instalment of the same sale, which the cancellation has to leave alone.
  const int64_t paid = insert("INSERT INTO CONTAS_RECEBER (ID_VENDA, VALOR_TOTAL, STATUS) VALUES (?, 30, 'PAGO')", {sale});
  EXPECT_EQ(effects({{"acaoFinanceira", "CANCELAR_PARCELAS"}, {"vendaId", sale}, {"observacao", note}})
                ["financeiroMensagem"],
            "Parcelas em aberto da venda #" + std::to_string(sale) + " canceladas.");
  // Sorted by id so that the open instalment, inserted first, is the first row.
  auto titles = rows("SELECT ID, STATUS, MOTIVO_CANCELAMENTO, CANCELADA_EM FROM CONTAS_RECEBER WHERE ID_VENDA = ? ORDER BY ID",
                     {sale});
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(column_i64(titles[0], 0), open);
  EXPECT_EQ(column_text(titles[0], 1), "CANCELADO");
  // The prefix has 17 characters, which leaves 183 of the 250 for the note to reach 200. They are
  // counted as characters: the two accented letters take more bytes in UTF-8.
  EXPECT_EQ(column_text(titles[0], 2), "Devolução NF-e - " + std::string(183, 'x'));
  EXPECT_NE(column_text(titles[0], 3), "");
  EXPECT_EQ(column_i64(titles[1], 0), paid);
  EXPECT_EQ(column_text(titles[1], 1), "PAGO");

  effects({{"acaoFinanceira", "GERAR_CONTAS_PAGAR"}, {"valorTotal", 1}, {"observacao", note}});
  auto long_pay = rows("SELECT FIRST 1 DESCRICAO, OBSERVACAO FROM CONTAS_PAGAR ORDER BY ID DESC");
  ASSERT_EQ(long_pay.size(), 1u);
  // The full text has its own column, so a cut in the description would lose nothing.
  EXPECT_EQ(column_text(long_pay[0], 1), note);
  EXPECT_TRUE(column_text(long_pay[0], 0).starts_with("Devolução NF-e - xxx"));
}

TEST_F(NfeOrigin, ReturnIsOneTransactionGuardedAndClaimedOnce) {
  const int64_t p = product("Agenda", "48201000", "UN", 10);
  // The outer braces make an array with one item, the form "itens" expects.
  const json item = {{{"idProduto", p}, {"quantidade", 2}}};
  // Earlier tests have left payables behind, so the check below compares with this count and not
  // with zero.
  const int64_t payables = count("SELECT COUNT(*) FROM CONTAS_PAGAR");

  // The payable fails after the stock went back: nothing of either stays.
  exec("CREATE EXCEPTION E_TESTE_PAGAR 'contas a pagar fora do ar'");
  // Makes each insert into the payables fail, which breaks the request at a step after the stock
  // was changed.
  exec("CREATE TRIGGER T_TESTE_PAGAR FOR CONTAS_PAGAR BEFORE INSERT AS BEGIN EXCEPTION E_TESTE_PAGAR; END");
  // The result is kept and checked only after the trigger is gone, so a failed check cannot leave
  // it in the shared database.
  const std::string failure =
      fails("fiscal-nfe-devolucao-effects", {{"itens", item}, {"acaoFinanceira", "GERAR_CONTAS_PAGAR"}, {"valorTotal", 9}});
  // The trigger goes first because it uses the exception, and Firebird does not drop an object
  // that another one depends on.
  exec("DROP TRIGGER T_TESTE_PAGAR");
  exec("DROP EXCEPTION E_TESTE_PAGAR");
  // The user gets a general sentence with the database's code; the exception's own text does not
  // appear.
  EXPECT_EQ(failure, "O banco de dados recusou a operação (código Firebird 335544517).");
  // Still 10 and not 12: the stock change was rolled back with the failed payable, and so was its
  // ledger row.
  EXPECT_DOUBLE_EQ(stock_of(p), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?", {p}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CONTAS_PAGAR"), payables);

  // Bad amounts and quantities, refused before anything is written.
  for (const json& bad : {json{{"valorTotal", -1}}, json{{"valorTotal", "inf"}}, json{{"valorTotal", "nan"}},
                          json{{"valorTotal", 2e10}}})
    EXPECT_EQ(fails("fiscal-nfe-devolucao-effects", bad), "Valor monetário inválido.") << bad.dump();
  // An infinite quantity is an error for the whole request, whereas a quantity of 0 merely skips
  // its line.
  EXPECT_EQ(fails("fiscal-nfe-devolucao-effects", {{"itens", {{{"idProduto", p}, {"quantidade", "inf"}}}}}),
            "Quantidade inválida para devolução.");

  // Money moves only for a user with a finance permission; stock alone needs none.
  EXPECT_EQ(fails("fiscal-nfe-devolucao-effects",
                  {{"itens", item}, {"acaoFinanceira", "GERAR_CONTAS_PAGAR"}, {"valorTotal", 9}}, kClerk),
            "Esta operação exige permissão financeira.");
  // The permission is checked before the stock part, so a refused action does not leave half of
  // the request done.
  EXPECT_DOUBLE_EQ(stock_of(p), 10);
  // The same clerk and the same items without a money action: 10 becomes 12.
  EXPECT_EQ(effects({{"itens", item}}, kClerk)["estoqueItensDevolvidos"], 1);
  EXPECT_DOUBLE_EQ(stock_of(p), 12);
  // Each action asks for the key the same money asks for elsewhere.
  auto clerk = [](const char* group, const char* leaf) {
    // The first letter of the group picks the tree: "pdv" puts the key directly under "pdv",
    // anything else puts it under "gestao" and "financeiro".
    json tree = group[0] == 'p' ? json{{"pdv", {{leaf, true}}}} : json{{"gestao", {{"financeiro", {{leaf, true}}}}}};
    // The key doubles as the user's name, so the dump in a failure message shows which permission
    // was tried.
    return json{{"id", 4}, {"nome", leaf}, {"privilegio", "Vendedor"}, {"permissoes", tree}};
  };
  const json refund = {{"acaoFinanceira", "GERAR_CONTAS_PAGAR"}, {"valorTotal", 9}};
  const json withdrawal = {{"acaoFinanceira", "RETIRAR_CAIXA"}, {"valorTotal", 9}};
  for (const json& user : {kReceivablesClerk, clerk("gestao", "fluxo_caixa"), clerk("pdv", "sangria_suprimento")})
    EXPECT_EQ(fails("fiscal-nfe-devolucao-effects", refund, user), "Esta operação exige permissão financeira.")
        << user.dump();
  // No cash session is open at this point, yet the answer is the permission message and not the
  // one about the missing session, so the permission is checked first.
  for (const json& user : {kReceivablesClerk, clerk("gestao", "contas_pagar"), clerk("gestao", "fluxo_caixa")})
    EXPECT_EQ(fails("fiscal-nfe-devolucao-effects", withdrawal, user), "Esta operação exige permissão financeira.")
        << user.dump();
  // The one key that opens the refund; the three users refused above hold other keys.
  EXPECT_EQ(effects(refund, clerk("gestao", "contas_pagar"))["financeiroMensagem"],
            "Conta a pagar de R$ 9,00 gerada para reembolso.");

  // The screen's request id: a resend answers the stored reply and moves nothing again.
  const json once = {{"itens", item}, {"requestId", "devolucao-teste-0001"}};
  // Moves the 2 pieces and stores its reply under the request id.
  const json first = effects(once);
  const json again = effects(once);
  EXPECT_EQ(first, again);
  // 12 plus one return of 2. Had the resend been carried out, it would be 16.
  EXPECT_DOUBLE_EQ(stock_of(p), 14);
}

}  // namespace
}  // namespace qv::fiscal

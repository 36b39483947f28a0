// Promotions kept through their channels and carts evaluated against them at
// a moment the test picks, on a real database; and who may move a customer's
// credit and points through the shell's IPC command.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/channel_access.hpp"
#include "app/fake_shell.hpp"
#include "app/router.hpp"
#include "app/shell.hpp"
#include "db/schema_registry.hpp"
#include "sales/promotions.hpp"
#include "sales/sale_rules_db.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

// 21 December 2026 is a Monday.
const LocalMoment kMondayNoon{"2026-12-21", "12:00", 1};

// AddGlobalTestEnvironment runs here during static initialisation, before any test starts, and
// googletest takes ownership of the object, so this pointer is borrowed and must not be deleted.
// The cast is needed because the function returns the base ::testing::Environment pointer, while
// the fixture uses the pool and the test database of the derived type.
test_db::SaleRulesDatabase* const shared = static_cast<test_db::SaleRulesDatabase*>(
    ::testing::AddGlobalTestEnvironment(new test_db::SaleRulesDatabase(4)));

// Gives every test empty promotion tables and a clock fixed at Monday noon. The database itself is
// shared by the whole process, so rows a test writes to other tables stay behind unless the test
// removes them.
class PromotionsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp makes googletest skip the test body, so nothing below dereferences
    // a pool that was not made.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    // Participation rows go before the promotions they name, an order that holds whether or not a
    // foreign key ties the two tables.
    exec("DELETE FROM PROMOCAO_ITENS");
    exec("DELETE FROM PROMOCOES");
    at(kMondayNoon);
  }
  // The clock is set through a free function and does not live in the fixture, so a moment left in
  // it would reach the tests that follow. The empty argument takes out the lambda that at()
  // installed.
  void TearDown() override { set_promotions_clock({}); }

  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  // Reads through the test database's own admin connection, not through the pool the channels use.
  // What a test sees here has therefore been committed by the channel.
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(shared->tdb->admin(), sql, std::move(params));
  }
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
  void at(LocalMoment m) {
    // The moment is captured by value because the lambda outlives this call, and callers pass
    // temporaries.
    set_promotions_clock([m] { return m; });
  }
  int64_t save(const json& payload) {
    auto r = ok("promotions-save", payload);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. A reply without an id yields 0, and the lookups that follow then find no row.
    EXPECT_EQ(r["success"], true);
    return r.value("id", int64_t{0});
  }
  json promotion(int64_t id) {
    auto r = rows("SELECT * FROM PROMOCOES WHERE ID = ?", {id});
    // A missing promotion comes back as JSON null, which the delete test relies on.
    return r.empty() ? json() : r.front();
  }
  std::vector<json> items_of(int64_t id) {
    // The order by ID lets callers compare the rows as a list, element by element.
    return rows("SELECT ID_PRODUTO, ID_GRUPO FROM PROMOCAO_ITENS WHERE ID_PROMOCAO = ? ORDER BY ID", {id});
  }
};

TEST_F(PromotionsDb, SaveReadsTheFormLeniently) {
  EXPECT_EQ(ok("promotions-list", json::object()), json::array());

  // Name and kind come in with spaces around them, and the kind in lower case. They are stored
  // trimmed and the kind in capitals, while every field left out takes the default checked below.
  const int64_t id = save({{"nome", "  Leve mais  "}, {"tipo", " leve_x_pague_y "}});
  auto p = promotion(id);
  EXPECT_EQ(p["NOME"], "Leve mais");
  EXPECT_EQ(p["TIPO"], "LEVE_X_PAGUE_Y");
  EXPECT_DOUBLE_EQ(p["QTD_MINIMA"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(p["QTD_PAGA"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(p["VALOR_PARAM"].get<double>(), 0);
  EXPECT_EQ(p["ATIVO"], 1);
  EXPECT_TRUE(p["DATA_INICIO"].is_null());
  EXPECT_TRUE(items_of(id).empty());

  // One payload, the column it should affect and the value that column must then hold.
  struct Case {
    json payload;
    std::string column;
    json stored;
  };
  // A minimum of 0.5 is raised to 1, "2,5" is read with a decimal comma as 2.5, and negative
  // amounts become 0. Just the boolean false switches a promotion off: 0 and the text "false" both
  // leave ATIVO at 1. A date keeps its day and is stored at noon, so 2026-12-24T10:00 comes back
  // as 12:00 of the 24th, while the incomplete "2026-12" gives null.
  const Case cases[] = {
      {{{"nome", "a"}}, "TIPO", "DESCONTO_PCT"},
      {{{"nome", "a"}, {"qtdMinima", 0.5}}, "QTD_MINIMA", 1.0},
      {{{"nome", "a"}, {"qtdMinima", "2,5"}}, "QTD_MINIMA", 2.5},
      {{{"nome", "a"}, {"qtdPaga", -2}}, "QTD_PAGA", 0.0},
      {{{"nome", "a"}, {"valorParam", -10}}, "VALOR_PARAM", 0.0},
      {{{"nome", "a"}, {"ativo", 0}}, "ATIVO", 1},
      {{{"nome", "a"}, {"ativo", "false"}}, "ATIVO", 1},
      {{{"nome", "a"}, {"ativo", false}}, "ATIVO", 0},
      {{{"nome", "a"}, {"idProdutoBrinde", 0}}, "ID_PRODUTO_BRINDE", nullptr},
      {{{"nome", "a"}, {"idProdutoBrinde", 9}}, "ID_PRODUTO_BRINDE", 9},
      {{{"nome", "a"}, {"dataInicio", "2026-12"}}, "DATA_INICIO", nullptr},
      {{{"nome", "a"}, {"dataInicio", "2026-12-24T10:00"}}, "DATA_INICIO", "2026-12-24T12:00:00.000"},
      {{{"nome", "a"}, {"dataFim", "2026-12-31"}}, "DATA_FIM", "2026-12-31T12:00:00.000"},
      {{{"nome", "a"}, {"horaInicio", ""}}, "HORA_INICIO", ""},
      {{{"nome", "a"}, {"diasSemana", " 1,3 "}}, "DIAS_SEMANA", "1,3"},
  };
  for (const auto& c : cases) {
    const int64_t cid = save(c.payload);
    // JSON equality compares integers and floating numbers by value, so the expected 9 or 1.0
    // matches whichever number type the driver returns.
    EXPECT_EQ(promotion(cid)[c.column], c.stored) << c.payload.dump();
  }
}

TEST_F(PromotionsDb, ParticipationRowsAreReplacedOnEachSave) {
  // Of the product ids just 3 and 7 survive: the text "4", the fractional type 5.0, the negative
  // and the zero are dropped without an error. Of the groups 2 stays and the text "8" goes.
  // Products are written before groups, which fixes the order compared below.
  const int64_t id = save({{"nome", "Papelaria"}, {"productIds", {3, 7, "4", 5.0, -1, 0}}, {"groupIds", {2, "8"}}});
  EXPECT_EQ(items_of(id), (std::vector<json>{{{"ID_GRUPO", nullptr}, {"ID_PRODUTO", 3}},
                                             {{"ID_GRUPO", nullptr}, {"ID_PRODUTO", 7}},
                                             {{"ID_GRUPO", 2}, {"ID_PRODUTO", nullptr}}}));

  // The product is created after the promotion that names it, so saving did not need it to exist.
  // In the list, product 3 then shows its name, while product 7, which has no ESTOQUE row, and the
  // group row show an empty one.
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA) VALUES (3, 'Caderno', 10)");
  auto list = ok("promotions-list", json::object());
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["ITENS"].size(), 3u);
  for (const auto& item : list[0]["ITENS"])
    EXPECT_EQ(item["PRODUTO_NOME"], item["ID_PRODUTO"] == 3 ? "Caderno" : "") << item.dump();
  // SetUp clears the promotion tables and not ESTOQUE, so this row would otherwise stay for later
  // tests.
  exec("DELETE FROM ESTOQUE WHERE ID = 3");

  // Saving with an id rewrites the participation as a whole: the empty product list and the absent
  // "groupIds" together leave no row, so group 2 goes too.
  EXPECT_EQ(ok("promotions-save", {{"id", id}, {"nome", "Papelaria"}, {"productIds", json::array()}}),
            (json{{"id", id}, {"success", true}}));
  EXPECT_TRUE(items_of(id).empty());
}

TEST_F(PromotionsDb, AFailedSaveLeavesThePromotionAsItWas) {
  const int64_t id = save({{"nome", "Antes"}, {"productIds", {3, 4}}});
  // The second participation insert fails: a NULL promotion breaks NOT NULL.
  exec("CREATE TRIGGER T_PROMO_ITEM_FAIL FOR PROMOCAO_ITENS BEFORE INSERT AS BEGIN "
       "IF (NEW.ID_PRODUTO = 666) THEN NEW.ID_PROMOCAO = NULL; END");
  // Product 5 is inserted before 666 fails, so there is partial work to undo in both calls: the
  // new name and the replaced rows of the existing promotion, then the header of a new one.
  EXPECT_FALSE(fails("promotions-save", {{"id", id}, {"nome", "Depois"}, {"productIds", {5, 666}}}).empty());
  EXPECT_FALSE(fails("promotions-save", {{"nome", "Nova"}, {"productIds", {5, 666}}}).empty());
  exec("DROP TRIGGER T_PROMO_ITEM_FAIL");
  EXPECT_EQ(promotion(id)["NOME"], "Antes");
  EXPECT_EQ(items_of(id).size(), 2u);
  // A second row here would be the header of "Nova" left behind by its failed save.
  EXPECT_EQ(rows("SELECT ID FROM PROMOCOES").size(), 1u);

  EXPECT_EQ(fails("promotions-save", {{"nome", "   "}, {"productIds", {1}}}), "Informe o nome da promoção.");
  EXPECT_EQ(rows("SELECT ID FROM PROMOCOES").size(), 1u);
}

// The id may come bare as a number, or inside an object where text such as "12" is read too. Bare
// text is refused, as the list of bad payloads shows.
TEST_F(PromotionsDb, DeleteTakesTheIdInEitherForm) {
  for (const json& payload : {json(12), json{{"id", "12"}}}) {
    exec("INSERT INTO PROMOCOES (ID, NOME, TIPO) VALUES (12, 'x', 'BRINDE')");
    exec("INSERT INTO PROMOCAO_ITENS (ID_PROMOCAO, ID_PRODUTO) VALUES (12, 1)");
    EXPECT_EQ(ok("promotions-delete", payload), (json{{"success", true}})) << payload.dump();
    EXPECT_TRUE(promotion(12).is_null());
    EXPECT_TRUE(items_of(12).empty());
  }
  // Deleting an id that does not exist succeeds, so a repeated delete is harmless.
  EXPECT_EQ(ok("promotions-delete", 99), (json{{"success", true}}));
  for (const json& bad : {json{{"id", 0}}, json(-1), json(1.5), json("12"), json()})
    EXPECT_EQ(fails("promotions-delete", bad), "ID de promoção inválido.") << bad.dump();
}

json line(int64_t product, double qty, double price, int64_t group = 0) {
  return {{"productId", product}, {"quantidade", qty}, {"preco", price}, {"groupId", group}};
}

// Holds the two members the evaluation test compares. A reply entry also carries promocaoId and
// nome, which are checked on their own.
json applied(const std::string& kind, double discount) { return {{"tipo", kind}, {"desconto", discount}}; }

// Each case stores its promotions, sets the moment and sends a cart. The hour cases pin that both
// ends of a window count (08:00 and 18:00 apply, 18:01 does not), that 22:00 to 02:00 gives
// nothing at 23:30, and that a start written "8:00" gives nothing at 09:00. A promotion whose last
// day is today still applies.
TEST_F(PromotionsDb, EvaluationAtAChosenMoment) {
  const LocalMoment sunday{"2026-12-20", "12:00", 0};
  struct Case {
    std::string what;
    std::vector<json> promotions;
    std::vector<json> cart;
    std::vector<json> applied;  // tipo and desconto, in order
    double total;
    std::vector<json> gifts = {};  // idProduto and quantidade
    // Gifts and moment come last with defaults, so that a case may leave them out of its braces.
    LocalMoment moment = kMondayNoon;
  };
  // With 7 units at 5 and 2 at 4 the cart holds 9 units, which is three groups of three. One unit
  // in each group is free at the cheapest price, 4, so the discount is 3 × 4 = 12.
  const json take3pay2 = {{"tipo", "LEVE_X_PAGUE_Y"}, {"qtdMinima", 3}, {"qtdPaga", 2}};
  auto with = [](json p, json extra) {
    p["nome"] = "Promo";
    // An empty pair of braces passed as extra becomes JSON null, and update() throws on null,
    // hence the test. Since p is a copy, the shared base payloads stay unchanged.
    if (extra.is_object()) p.update(extra);
    return p;
  };
  const json pct10 = {{"nome", "Dez"}, {"tipo", "DESCONTO_PCT"}, {"valorParam", 10}};
  // Other numbers worth tracing: a fixed price of 7.99 on two units at 10 saves 2 × 2.01 = 4.02
  // and leaves the line at 5 alone; 150 % and a value of 50 are held to what the goods cost; 5
  // units with a minimum of 2 earn 2 gifts. Product 1 or group 5 selects 10 + 20, hence 3 at ten
  // percent. "productId" wins over "id" when a line has both. Two promotions add up, each taken on
  // the full 20: 2 + 5 = 7.
  const std::vector<Case> cases = {
      {"leve 3 pague 2", {with(take3pay2, {})}, {line(1, 7, 5), line(2, 2, 4)}, {applied("LEVE_X_PAGUE_Y", 12)}, 12},
      {"leve 3 pague 3", {with(take3pay2, {{"qtdPaga", 3}})}, {line(1, 7, 5), line(2, 2, 4)}, {}, 0},
      {"leve 3 com 2", {with(take3pay2, {})}, {line(1, 2, 5)}, {}, 0},
      {"adicional", {with({{"tipo", "DESCONTO_ADICIONAL"}, {"qtdMinima", 2}, {"valorParam", 50}}, {})},
       {line(1, 3, 10)}, {applied("DESCONTO_ADICIONAL", 10)}, 10},
      {"adicional 1 un", {with({{"tipo", "DESCONTO_ADICIONAL"}, {"qtdMinima", 2}, {"valorParam", 50}}, {})},
       {line(1, 1, 10)}, {}, 0},
      {"preco fixo", {with({{"tipo", "PRECO_FIXO"}, {"valorParam", 7.99}}, {})}, {line(1, 2, 10), line(2, 1, 5)},
       {applied("PRECO_FIXO", 4.02)}, 4.02},
      {"pct", {pct10}, {line(1, 1, 33.33)}, {applied("DESCONTO_PCT", 3.33)}, 3.33},
      {"pct 150", {with(pct10, {{"valorParam", 150}})}, {line(1, 2, 10)}, {applied("DESCONTO_PCT", 20)}, 20},
      {"valor", {with({{"tipo", "DESCONTO_VALOR"}, {"valorParam", 50}}, {})}, {line(1, 3, 10)},
       {applied("DESCONTO_VALOR", 30)}, 30},
      {"brinde", {with({{"tipo", "BRINDE"}, {"qtdMinima", 2}, {"idProdutoBrinde", 99}}, {})}, {line(1, 5, 3)},
       {applied("BRINDE", 0)}, 0, {{{"idProduto", 99}, {"quantidade", 2}}}},
      {"brinde sem produto", {with({{"tipo", "BRINDE"}, {"qtdMinima", 2}}, {})}, {line(1, 5, 3)},
       {applied("BRINDE", 0)}, 0},
      {"produto ou grupo", {with(pct10, {{"productIds", {1}}, {"groupIds", {5}}})},
       {line(1, 1, 10), line(2, 1, 20, 5), line(3, 1, 40, 0), line(4, 1, 80, 6)}, {applied("DESCONTO_PCT", 3)}, 3},
      {"id e productId", {with(pct10, {{"productIds", {42}}})},
       {{{"id", 42}, {"quantidade", 1}, {"preco", 10}}, {{"productId", 42}, {"id", 7}, {"quantidade", 1}, {"preco", 20}},
        {{"id", 7}, {"quantidade", 1}, {"preco", 40}}},
       {applied("DESCONTO_PCT", 3)}, 3},
      {"somam", {pct10, with({{"tipo", "DESCONTO_VALOR"}, {"valorParam", 5}}, {})}, {line(1, 2, 10)},
       {applied("DESCONTO_VALOR", 5), applied("DESCONTO_PCT", 2)}, 7},
      {"tolerancia", {with(pct10, {{"qtdMinima", 3}})}, {line(1, 1.4999995, 10), line(2, 1.5, 10)},
       {applied("DESCONTO_PCT", 3)}, 3},
      {"08:00 inclusive", {with(pct10, {{"horaInicio", "08:00"}, {"horaFim", "18:00"}})}, {line(1, 1, 10)},
       {applied("DESCONTO_PCT", 1)}, 1, {}, {"2026-12-21", "08:00", 1}},
      {"18:00 inclusive", {with(pct10, {{"horaInicio", "08:00"}, {"horaFim", "18:00"}})}, {line(1, 1, 10)},
       {applied("DESCONTO_PCT", 1)}, 1, {}, {"2026-12-21", "18:00", 1}},
      {"18:01", {with(pct10, {{"horaInicio", "08:00"}, {"horaFim", "18:00"}})}, {line(1, 1, 10)}, {}, 0, {},
       {"2026-12-21", "18:01", 1}},
      {"madrugada", {with(pct10, {{"horaInicio", "22:00"}, {"horaFim", "02:00"}})}, {line(1, 1, 10)}, {}, 0, {},
       {"2026-12-21", "23:30", 1}},
      {"8:00", {with(pct10, {{"horaInicio", "8:00"}})}, {line(1, 1, 10)}, {}, 0, {}, {"2026-12-21", "09:00", 1}},
      {"segunda", {with(pct10, {{"diasSemana", "1, 3 ,5"}})}, {line(1, 1, 10)}, {applied("DESCONTO_PCT", 1)}, 1},
      {"domingo", {with(pct10, {{"diasSemana", "1, 3 ,5"}})}, {line(1, 1, 10)}, {}, 0, {}, sunday},
      {"termina hoje", {with(pct10, {{"dataInicio", "2026-12-01"}, {"dataFim", "2026-12-21"}})}, {line(1, 1, 10)},
       {applied("DESCONTO_PCT", 1)}, 1},
      {"terminou ontem", {with(pct10, {{"dataFim", "2026-12-20"}})}, {line(1, 1, 10)}, {}, 0},
      {"comeca amanha", {with(pct10, {{"dataInicio", "2026-12-22"}})}, {line(1, 1, 10)}, {}, 0},
      {"inativa", {with(pct10, {{"ativo", false}})}, {line(1, 1, 10)}, {}, 0},
      {"outro tipo", {with(pct10, {{"tipo", "CASHBACK"}})}, {line(1, 1, 10)}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM PROMOCAO_ITENS");
    exec("DELETE FROM PROMOCOES");
    for (const auto& p : c.promotions) save(p);
    // Set for every case, so a case without a moment of its own goes back to Monday noon instead
    // of inheriting the previous one.
    at(c.moment);
    json cart = json::array();
    for (const auto& l : c.cart) cart.push_back(l);
    auto r = ok("promotions-evaluate", {{"itens", cart}});
    // Promotions apply in the order the database gives them: compare by kind.
    std::vector<std::pair<std::string, double>> got, want;
    for (const auto& a : r["aplicadas"]) {
      got.emplace_back(a["tipo"].get<std::string>(), a["desconto"].get<double>());
      EXPECT_GT(a["promocaoId"].get<int64_t>(), 0);
      EXPECT_TRUE(a["nome"].is_string());
    }
    for (const auto& a : c.applied) want.emplace_back(a["tipo"].get<std::string>(), a["desconto"].get<double>());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    // The amounts are compared exactly, so an unrounded 3.333 in place of 3.33 fails here, while
    // the total below has a small tolerance.
    EXPECT_EQ(got, want) << r.dump();
    EXPECT_NEAR(r["totalDesconto"].get<double>(), c.total, 1e-9) << r.dump();
    // Fatal on purpose: the loop below indexes the reply by the expected number of gifts.
    ASSERT_EQ(r["brindes"].size(), c.gifts.size()) << r.dump();
    for (size_t i = 0; i < c.gifts.size(); ++i) {
      EXPECT_EQ(r["brindes"][i]["idProduto"], c.gifts[i]["idProduto"]);
      EXPECT_EQ(r["brindes"][i]["quantidade"], c.gifts[i]["quantidade"]);
      EXPECT_EQ(r["brindes"][i]["promocaoNome"], "Promo");
    }
  }
  // A cart that is empty, missing or not a list evaluates to no discount, not to an error.
  const json empty = {{"aplicadas", json::array()}, {"brindes", json::array()}, {"totalDesconto", 0}};
  for (const json& payload : {json{{"itens", json::array()}}, json::object(), json(3), json{{"itens", "x"}}})
    EXPECT_EQ(ok("promotions-evaluate", payload), empty) << payload.dump();
}

TEST_F(PromotionsDb, SchemaStepIsInTheUpgradeAndLeavesNothingToDo) {
  EXPECT_TRUE(db::process_schema_registry().contains("ensure_promotions_schema"));
  // Clears the process-wide mark that the step has run, so the next call goes through the schema
  // work again on a database that already has it.
  reset_promotions_schema_flag();
  EXPECT_TRUE(ensure_promotions_schema(pool()));
  for (auto ix : {"IX_PROMO_ATIVO", "IX_PROMOITEM_PROMO"})
    EXPECT_EQ(rows("SELECT 1 FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = ?", {std::string(ix)}).size(), 1u) << ix;
  // A channel with an unknown name is handed back as not belonging to promotions, without being
  // treated as a failure.
  EXPECT_TRUE(promotions_dispatch(pool(), "promotions.other", json::object()).is_not_mine());
}

// The shell's IPC command over the real router: the road the screens take,
// with the session user the login left.
class LoyaltyAccessThroughShell : public PromotionsDb {
 protected:
  void SetUp() override {
    // The base SetUp comes first because it makes the pool that the statements and the state below
    // use.
    PromotionsDb::SetUp();
    exec("DELETE FROM CLIENTE_CREDITOS_MOV");
    exec("DELETE FROM FIDELIDADE_CONFIG");
    state.set_pool(pool());
    // Refusals are expected in this test, so error reports go to a handler that does nothing.
    services.report_ipc_error = [](std::string_view, std::string_view, std::string_view) {};
    app::emit_startup_progress(shell, *state.startup, 100, "ok", true, std::nullopt);
  }
  // The user is put in the application state and not in the payload, so rights are judged from the
  // session. A refusal arrives as the error side of the result.
  std::expected<json, std::string> as(const json& user, std::string_view channel, const json& data) {
    state.set_session_user(user);
    return app::ipc_dispatch(ctx, channel, data);
  }
  size_t movements() { return rows("SELECT ID FROM CLIENTE_CREDITOS_MOV").size(); }
  app::AppState state;
  test::FakeShell shell;
  app::ShellServices services;
  app::Clock clock;
  // Members are initialised in declaration order, so the context must stay below the state, shell,
  // services and clock it is built from.
  app::ShellContext ctx{state, shell, services, clock, app::default_router(), {}};
};

// The flags not passed as parameters are false, so what a user may do comes from the privilege,
// the finance flag, the permission tree, or a member the test sets afterwards.
json session_user(std::string_view privilegio, bool perm_financeiro, const json& permissoes) {
  return {{"id", 7},           {"nome", "Bia"},          {"privilegio", privilegio},
          {"permCadastro", false}, {"permFinanceiro", perm_financeiro}, {"permRelatorios", false},
          {"permConfig", false},   {"permissoes", permissoes}};
}

TEST_F(LoyaltyAccessThroughShell, OnlyManagersMoveACustomersCreditAndPoints) {
  const json admin = session_user("Administrador", false, json::object());
  const json cashier = session_user("operador", false, {{"pdv", {{"vendas", true}}}});
  // Rights of other subjects grant nothing here.
  json other_rights = session_user("operador", false, {{"gestao", {{"financeiro", {{"cheques", true}}}}}});
  other_rights["permCadastro"] = true;
  // One key of the advanced catalogue is enough, without the finance flag.
  const json manager =
      session_user("operador", false, {{"gestao", {{"cadastros", {{"cadastros_avancados", true}}}}}});

  // One point for every 10 reais, and 100 points are worth 10 of credit. The sale of 1500 below
  // therefore gives 150 points, and the customer starts with 20 of credit.
  ASSERT_TRUE(as(admin, "loyalty-config-save",
                 {{"ativo", true}, {"reaisPorPonto", 10}, {"pontosParaResgate", 100}, {"valorResgate", 10}}));
  ASSERT_TRUE(as(admin, "loyalty-credit-add", {{"clienteId", 30}, {"valor", 20}}));
  ASSERT_TRUE(as(admin, "loyalty-points-award", {{"clienteId", 30}, {"valorVenda", 1500}}));
  const size_t before = movements();
  // One row for the credit and one for the points: both kinds of movement share the table.
  ASSERT_EQ(before, 2u);

  const std::pair<std::string_view, json> calls[] = {
      {"loyalty-credit-use", {{"clienteId", 30}, {"valor", 5}}},
      {"loyalty-points-award", {{"clienteId", 30}, {"valorVenda", 500}}},
      {"loyalty-points-redeem", {{"clienteId", 30}}},
  };
  for (const auto& user : {cashier, other_rights})
    for (const auto& [channel, data] : calls) {
      auto r = as(user, channel, data);
      // The text after the assertion is evaluated when it fails, which is when r holds a value, so
      // r->dump() is valid there.
      ASSERT_FALSE(r) << channel << " " << r->dump();
      EXPECT_EQ(r.error(), app::permission_refusal(*app::channel_rule(channel)));
    }
  EXPECT_EQ(movements(), before);

  // These three calls build on one another. Credit falls from 20 to 15; 500 reais add 50 points to
  // the 150; redeeming the 200 points gives two blocks of 10, so credit ends at 15 + 20 = 35.
  EXPECT_EQ(as(manager, "loyalty-credit-use", calls[0].second), (json{{"saldoCredito", 15.0}, {"success", true}}));
  EXPECT_EQ(as(admin, "loyalty-points-award", calls[1].second), (json{{"pontosGanhos", 50}, {"success", true}}));
  EXPECT_EQ(as(admin, "loyalty-points-redeem", calls[2].second),
            (json{{"pontosResgatados", 200}, {"saldoCredito", 35.0}, {"success", true}, {"valorCreditado", 20.0}}));
  // The statement stays open to the checkout.
  auto summary = as(cashier, "loyalty-customer-summary", {{"clienteId", 30}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["saldoPontos"], 0);
}

}  // namespace
}  // namespace qv::sales

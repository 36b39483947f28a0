// The food dispatcher through the channels the screens use, on one private
// database brought to the last schema step: opening and reading comandas,
// items and pizzas, tables, print sectors, add-ons, the pizza
// configuration, the waiter report, the error forms and what the LAN
// server is told.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "food/food_comandas.hpp"
#include "db/transaction.hpp"
#include "food/food_dispatch.hpp"
#include "food/food_items.hpp"
#include "food/food_lan_notify.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

// Registered before the tests start and owned by googletest from then on, so it must not be
// deleted here. The FoodDb fixture receives the pointer and reaches the pool and the test database
// through it.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(5)));

// What the LAN server would have been told, in order.
struct Recorder {
  // Guards both the events and the running flag, since the callbacks may be called from another
  // thread.
  std::mutex m;
  // What active() answers. A test turns it off to act as if the LAN server were stopped.
  bool running = true;
  std::vector<std::string> events;
  // The callbacks hold a pointer to this object, so it has to outlive their installation; the
  // fixture's TearDown replaces them with empty ones.
  void install() {
    FoodLanNotifier n;
    // Takes the lock to read the flag. A caller that already holds the mutex must therefore
    // release it before using a channel.
    n.active = [this] {
      std::lock_guard l(m);
      return running;
    };
    // The comanda comes first, if it changed, then the tables in the order given; ids that are not
    // positive are dropped.
    n.notify_food_lan = [this](const db::DbPool&, bool changed, int64_t id, const std::vector<int64_t>& tables) {
      std::lock_guard l(m);
      if (changed) events.push_back("COMMAND_UPDATED " + std::to_string(id));
      for (auto t : tables)
        if (t > 0) events.push_back("TABLE_UPDATED " + std::to_string(t));
    };
    // The table that comes with the call is left out of the text, so these checks see the
    // comanda's id alone.
    n.broadcast_command_updated = [this](const db::DbPool&, int64_t id, std::optional<int64_t>) {
      std::lock_guard l(m);
      events.push_back("COMMAND_UPDATED " + std::to_string(id));
    };
    n.broadcast_table_updated = [this](const db::DbPool&, int64_t id) {
      std::lock_guard l(m);
      events.push_back("TABLE_UPDATED " + std::to_string(id));
    };
    install_food_lan_notifier(std::move(n));
  }
  // Returns the events so far and leaves the list empty, so consecutive checks don't overlap.
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(events, {});
  }
};

// Clears the comandas, deliveries and add-ons before a test and puts the notifier back to empty
// afterwards. The pizza configuration and products in stock are not reset here, so a test that
// depends on them sets them itself.
class FoodDb : public test_db::FoodDbTest {
 protected:
  FoodDb() : FoodDbTest(shared) {}
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_COMANDAS", "FOOD_ENTREGAS", "FOOD_ADICIONAIS", "FOOD_GRUPOS_ADIC"})
      exec(std::string("DELETE FROM ") + t);
    // Tables are reset in place. Those that a test adds remain in the database, with ATIVO back at
    // 1, for the tests that follow.
    exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE', ATIVO = 1");
    // A test below switches the sectors off, which would leave later items without a default
    // sector.
    exec("UPDATE FOOD_SETORES_IMP SET ATIVO = 1");
    install_food_lan_notifier({});
  }
  void TearDown() override { install_food_lan_notifier({}); }
  json comanda(int64_t id) { return row("SELECT * FROM FOOD_COMANDAS WHERE ID = ?", {id}); }
  // A counter comanda has no table and a service rate of 0 by default, so totals are just the sum
  // of the items.
  int64_t open_counter() { return ok("food-comanda-open", {{"tipo", "BALCAO"}})["id"].get<int64_t>(); }
  json item(int64_t id) { return row("SELECT * FROM FOOD_COMANDA_ITENS WHERE ID = ?", {id}); }
  // The sector with the lowest id, which is the one a new item gets when the payload names none.
  int64_t first_sector() { return row("SELECT FIRST 1 ID FROM FOOD_SETORES_IMP ORDER BY ID")["ID"].get<int64_t>(); }
};

TEST_F(FoodDb, OpeningATableAndTheOtherKinds) {
  const int64_t t3 = table_id(3);
  const json opened = ok("food-comanda-open", {{"tipo", "mesa"}, {"idMesa", t3}});
  ASSERT_TRUE(opened["success"].get<bool>());
  const int64_t id = opened["id"].get<int64_t>();
  // The code is a prefix for the kind followed by six digits, which are the time of opening.
  EXPECT_TRUE(std::regex_match(opened["codigo"].get<std::string>(), std::regex("MS-[0-9]{6}"))) << opened;
  json c = comanda(id);
  EXPECT_EQ(c["TIPO"], "MESA");
  // The payload gave no rate, no people and no waiter: a table comanda gets 10 % and one person,
  // and the waiter comes from the user that ok() adds to the payload.
  EXPECT_EQ(c["TAXA_SERVICO_PCT"], 10.0);
  EXPECT_EQ(c["PESSOAS"], 1);
  EXPECT_EQ(c["ORIGEM"], "LOCAL");
  EXPECT_EQ(c["STATUS"], "ABERTA");
  EXPECT_EQ(c["DESCONTO"], 0.0);
  EXPECT_EQ(c["GARCOM_ID"], 5);
  EXPECT_EQ(c["GARCOM_NOME"], "Ana");
  EXPECT_EQ(c["CODIGO"], opened["codigo"]);
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_MESAS WHERE ID = ?", {t3})["STATUS"], "OCUPADA");

  // Opening the same table again returns the comanda that is there, marked as existing, instead of
  // creating a second one. The reply then carries no code.
  EXPECT_EQ(ok("food-comanda-open", {{"tipo", "MESA"}, {"idMesa", t3}}),
            (json{{"success", true}, {"id", id}, {"existing", true}}));
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO' WHERE ID = " + std::to_string(id));
  // A comanda waiting for its bill still holds the table, so it is returned here as well. The code
  // "X" in the payload doesn't start a new one.
  EXPECT_EQ(ok("food-comanda-open", {{"idMesa", t3}, {"codigo", "X"}})["id"], id);
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDAS").size(), 1u);

  struct Case {
    json payload;
    const char* kind;
    double fee;
    int64_t people;
  };
  // An unknown kind becomes MESA with its 10 %. The rate is held to 0..50 and the people to 1..99.
  // A decimal comma is read, so "12,5" is 12.5, but text that isn't a number gives 0 and not the
  // default of 10.
  const Case cases[] = {
      {{{"tipo", "PIZZA"}}, "MESA", 10, 1},
      {{{"tipo", "BALCAO"}, {"taxaServicoPct", 80}, {"pessoas", 150}}, "BALCAO", 50, 99},
      {{{"tipo", "BALCAO"}, {"taxaServicoPct", -5}, {"pessoas", 0}}, "BALCAO", 0, 1},
      {{{"tipo", "self_service"}, {"taxaServicoPct", "12,5"}}, "SELF_SERVICE", 12.5, 1},
      {{{"tipo", "MESA"}, {"taxaServicoPct", "muito"}}, "MESA", 0, 1},
      {{{"tipo", "BALCAO"}}, "BALCAO", 0, 1},
  };
  for (const auto& k : cases) {
    const json r = ok("food-comanda-open", k.payload);
    const json got = comanda(r["id"].get<int64_t>());
    EXPECT_EQ(got["TIPO"], k.kind) << k.payload;
    EXPECT_EQ(got["TAXA_SERVICO_PCT"].get<double>(), k.fee) << k.payload;
    EXPECT_EQ(got["PESSOAS"], k.people) << k.payload;
    // None of these payloads names a table, and the ones of kind MESA are accepted without it.
    EXPECT_EQ(got["ID_MESA"], nullptr);
  }
  // The prefix follows the kind that was stored, not the word that was sent.
  EXPECT_TRUE(ok("food-comanda-open", {{"tipo", "PIZZA"}})["codigo"].get<std::string>().starts_with("MS-"));

  // A code from the caller is kept after trimming, the negative fee becomes 0, and garcomId and
  // garcomNome take precedence over the session user.
  const json delivery = ok("food-comanda-open", {{"tipo", "DELIVERY"}, {"taxaEntrega", -3}, {"codigo", "  DL-77  "},
                                                 {"garcomId", 9}, {"garcomNome", "Bia"}});
  EXPECT_EQ(delivery["codigo"], "DL-77");
  const json d = comanda(delivery["id"].get<int64_t>());
  EXPECT_EQ(d["CODIGO"], "DL-77");
  EXPECT_EQ(d["GARCOM_ID"], 9);
  EXPECT_EQ(d["GARCOM_NOME"], "Bia");
  // The delivery row is created by the opening itself, with a placeholder when no address was
  // given.
  const json e = row("SELECT ENDERECO, TAXA_ENTREGA, STATUS FROM FOOD_ENTREGAS WHERE ID_COMANDA = ?",
                     {delivery["id"].get<int64_t>()});
  EXPECT_EQ(e, (json{{"ENDERECO", "Endereço a confirmar"}, {"TAXA_ENTREGA", 0.0}, {"STATUS", "PREPARO"}}));
  // An iFood comanda gets a delivery row too, with the address and fee as sent.
  const json ifood = ok("food-comanda-open", {{"tipo", "ifood"}, {"endereco", "Rua A, 1"}, {"taxaEntrega", 7.5}});
  EXPECT_TRUE(ifood["codigo"].get<std::string>().starts_with("IF-"));
  EXPECT_EQ(row("SELECT ENDERECO, TAXA_ENTREGA FROM FOOD_ENTREGAS WHERE ID_COMANDA = ?", {ifood["id"].get<int64_t>()}),
            (json{{"ENDERECO", "Rua A, 1"}, {"TAXA_ENTREGA", 7.5}}));

  // Without a session user the waiter stays empty; a code over its column fails whole.
  const json bare = test::channel_ok(pool(), "food-comanda-open", json{{"tipo", "BALCAO"}});
  EXPECT_EQ(comanda(bare["id"].get<int64_t>())["GARCOM_ID"], nullptr);
  // Counted before the failing call, to show that the opening leaves no partial row behind.
  const size_t before = rows("SELECT ID FROM FOOD_COMANDAS").size();
  EXPECT_TRUE(fails("food-comanda-open", {{"tipo", "DELIVERY"}, {"codigo", std::string(31, 'X')}})
                  .starts_with("Um valor informado é grande demais para o campo (código Firebird 335544914)."));
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDAS").size(), before);
}

TEST_F(FoodDb, GeneratedCodeTakesTheLocalTimeOfTheInjectedClock) {
  // A fixed instant makes the generated code predictable.
  const auto at = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Calls the function directly because the clock is passed as an argument, which the channel's
  // payload has no place for.
  auto r = open_comanda(pool(), json{{"tipo", "BALCAO"}}, [&] { return at; });
  ASSERT_TRUE(r) << r.error();
  const std::time_t t = 1'700'000'000;
  std::tm tm{};
  // The code uses local time, so the expected text is built in the time zone of the same process
  // instead of being written out as a constant.
  localtime_r(&t, &tm);
  char want[16];
  std::strftime(want, sizeof want, "CM-%H%M%S", &tm);
  EXPECT_EQ((*r)["codigo"], want);
}

TEST_F(FoodDb, EightOpeningsOfOneFreeTableAtOnceLeaveOneOpenComanda) {
  const int64_t t5 = table_id(5);
  // Sized before the threads start: each writes its own element, so no lock is needed as long as
  // the vector doesn't grow.
  std::vector<json> replies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // An error is stored as a JSON string, which the is_object() check below then reports with
      // its text.
      auto o = app::dispatch_channel(pool(), "food-comanda-open", with_user({{"tipo", "MESA"}, {"idMesa", t5}}));
      replies[i] = o.is_value() ? o.value : json(o.error);
    });
  // The replies may be read only after the joins.
  for (auto& t : threads) t.join();
  auto open = rows("SELECT ID FROM FOOD_COMANDAS WHERE ID_MESA = ? AND STATUS IN ('ABERTA', 'FECHAMENTO')", {t5});
  ASSERT_EQ(open.size(), 1u);
  int created = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["id"], open[0]["ID"]);
    // The opening that created the comanda is the one whose reply lacks "existing"; the other
    // seven must carry it and return the same id.
    if (!r.contains("existing")) ++created;
  }
  EXPECT_EQ(created, 1);
}

TEST_F(FoodDb, ReadingAComandaWithItsTotals) {
  const int64_t t2 = table_id(2);
  const int64_t id = ok("food-comanda-open", {{"idMesa", t2}})["id"].get<int64_t>();
  const int64_t s = first_sector();
  // Written by SQL so that the add-ons column can hold text that isn't JSON, next to flavours that
  // are.
  exec("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM, STATUS, ID_SETOR_IMP, ADICIONAIS_JSON, "
       "PIZZA_SABORES_JSON) VALUES (" + std::to_string(id) + ", 'A', 10.00, 'ATIVO', " + std::to_string(s) +
       ", 'isto não é json', '[{\"nome\":\"X\"}]')");
  exec("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM, STATUS) VALUES (" + std::to_string(id) +
       ", 'B', 5.00, 'CANCELADO')");
  exec("INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, TOTAL_ITEM, STATUS, ADICIONAIS_JSON) VALUES (" +
       std::to_string(id) + ", 'C', 2.35, 'ATIVO', '[{\"nome\":\"Bacon\",\"preco\":2}]')");
  const json got = ok("food-comanda-get", json(id));
  // The active lines give 10.00 + 2.35 = 12.35. Ten per cent is 1.235, rounded to 1.24, and the
  // total is 13.59. The cancelled 5.00 is left out of the sum.
  EXPECT_EQ(got["totais"]["subtotalItens"], 12.35);
  EXPECT_EQ(got["totais"]["taxaServico"], 1.24);
  EXPECT_EQ(got["totais"]["totalFinal"], 13.59);
  EXPECT_EQ(got["entrega"], nullptr);
  EXPECT_EQ(got["comanda"]["MESA_NUMERO"], "2");
  EXPECT_EQ(got["comanda"]["MESA_NOME"], "Mesa 2");
  // The cancelled line is still listed, although it doesn't count in the totals.
  ASSERT_EQ(got["itens"].size(), 3u);
  EXPECT_EQ(got["itens"][0]["SETOR_NOME"], "Cozinha");
  // Unreadable JSON leaves the parsed field out instead of failing the whole reading; the flavours
  // on the same line are still parsed.
  EXPECT_FALSE(got["itens"][0].contains("ADICIONAIS"));
  EXPECT_EQ(got["itens"][0]["PIZZA_SABORES"], json::parse(R"([{"nome":"X"}])"));
  EXPECT_EQ(got["itens"][1]["SETOR_NOME"], nullptr);
  EXPECT_EQ(got["itens"][2]["ADICIONAIS"], json::parse(R"([{"nome":"Bacon","preco":2}])"));
  // Times are given to the second, with a T in the middle and without a fraction or time zone.
  EXPECT_TRUE(std::regex_match(got["comanda"]["ABERTA_EM"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")));
  // The id may come bare or inside an object, with the same result.
  EXPECT_EQ(ok("food-comanda-get", {{"id", id}})["totais"], got["totais"]);

  // Values outside the limits, written straight into the row, to show that reading applies the
  // limits again.
  exec("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 60, DESCONTO = 900, PESSOAS = 0 WHERE ID = " + std::to_string(id));
  const json t = ok("food-comanda-get", {{"id", std::to_string(id)}})["totais"];
  EXPECT_EQ(t["taxaServicoPct"], 50.0);
  // With the rate cut to 50 %, the service is 6.175, rounded to 6.18, and the sum 12.35 + 6.18 =
  // 18.53. The discount of 900 is reduced to that sum, so the total is exactly zero.
  EXPECT_EQ(t["desconto"], 18.53);
  EXPECT_EQ(t["totalFinal"], 0.0);
  EXPECT_EQ(t["pessoas"], 1);

  const int64_t dl = ok("food-comanda-open", {{"tipo", "DELIVERY"}, {"endereco", "Rua B"}})["id"].get<int64_t>();
  EXPECT_EQ(ok("food-comanda-get", json(dl))["entrega"]["ENDERECO"], "Rua B");

  // A bare id must be a positive integer: 7.0 and "7" are refused on their form, even if a comanda
  // 7 exists. Inside an object text is accepted, as the reading above shows.
  for (const json& bad : {json(7.0), json(-7), json::object(), json{{"id", 0}}, json("7")})
    EXPECT_EQ(fails("food-comanda-get", bad), "ID de comanda inválido.") << bad;
  EXPECT_EQ(fails("food-comanda-get", json(id + 100000)), "erro Firebird: error: Comanda não encontrada.");
}

TEST_F(FoodDb, AddingItemsAndPizzas) {
  const int64_t id = open_counter();
  // SetUp doesn't clear the stock table, so products left by an earlier run of this test are
  // removed first.
  exec("DELETE FROM ESTOQUE WHERE ID IN (9101, 9102)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA) VALUES (9101, 'Refrigerante', 6.50)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA) VALUES (9102, 'Pizza Grande', 55.00)");
  // The first cases rely on the stored rule, which another test may have changed.
  exec("UPDATE FOOD_PIZZA_CONFIG SET REGRA_PRECO = 'MAIOR_VALOR'");
  const json flavours = json::parse(R"([{"id":1,"nome":"Calabresa","preco":30},{"nome":"Mussarela","preco":40}])");
  const int64_t sector = first_sector();
  struct Case {
    json payload;
    std::string description;
    double unit;
    double total;
  };
  // Under the stored rule the dearest flavour counts: 40 + 5 of border = 45. The average gives 35
  // + 5 = 40, and on a line "Proporcional" gives the same. A missing price counts as 0, so 30 and
  // nothing average 15, plus 2 is 17. When the flavours come to 0, the product's price of 55 is
  // used. Add-ons are multiplied by the item's quantity, and their own quantity of 0 counts as 1:
  // 2.5 x (10 + 2) = 30.
  const Case cases[] = {
      {{{"pizzaSabores", flavours}, {"bordaNome", "Catupiry"}, {"bordaPreco", 5}}, "Pizza (1/2 Calabresa / Mussarela) + Borda Catupiry", 45, 45},
      {{{"pizzaSabores", flavours}, {"bordaPreco", 5}, {"regraPrecoPizza", "media"}}, "Pizza (1/2 Calabresa / Mussarela)", 40, 40},
      {{{"pizzaSabores", flavours}, {"bordaPreco", 5}, {"regraPrecoPizza", "Proporcional"}}, "Pizza (1/2 Calabresa / Mussarela)", 40, 40},
      {{{"pizzaSabores", json::parse(R"([{"nome":"Calabresa","preco":30}])")}}, "Pizza (Calabresa)", 30, 30},
      {{{"pizzaSabores", json::parse(R"([{"preco":30},{"preco":20}])")}}, "Pizza ()", 30, 30},
      {{{"pizzaSabores", flavours}, {"bordaNome", "SEM BORDA"}}, "Pizza (1/2 Calabresa / Mussarela)", 40, 40},
      {{{"pizzaSabores", json::parse(R"([{"nome":"A","preco":30},{"nome":"B"}])")}, {"regraPrecoPizza", "MEDIA"}, {"bordaPreco", 2}}, "Pizza (1/2 A / B)", 17, 17},
      {{{"pizzaSabores", json::parse(R"([{"nome":"A","preco":-10},{"nome":"B","preco":20}])")}}, "Pizza (1/2 A / B)", 20, 20},
      {{{"pizzaSabores", json::parse(R"([{"nome":"A","preco":-10}])")}, {"bordaPreco", 4}}, "Pizza (A)", 4, 4},
      {{{"pizzaSabores", json::parse(R"([{"nome":"A","preco":0}])")}, {"produtoId", 9102}}, "Pizza (A)", 55, 55},
      {{{"descricao", "Prato"}, {"quantidade", 2.5}, {"precoUnitario", 10}, {"adicionais", json::parse(R"([{"nome":"Ovo","preco":2,"quantidade":0}])")}}, "Prato", 10, 30},
      {{{"descricao", "Suco"}, {"quantidade", 3}, {"precoUnitario", 3.333}}, "Suco", 3.33, 10},
      {{{"produtoId", 9101}}, "Refrigerante", 6.5, 6.5},
      {{{"produtoId", 9101}, {"descricao", "Refri lata"}, {"precoUnitario", 5}}, "Refri lata", 5, 5},
      {{{"descricao", "Cortesia"}, {"precoUnitario", 0}}, "Cortesia", 0, 0},
  };
  // The lines go onto the same comanda one after another; none of the checks depends on the lines
  // before it.
  for (const auto& c : cases) {
    json p = c.payload;
    p["comandaId"] = id;
    const json r = ok("food-comanda-add-item", p);
    EXPECT_EQ(r["descricao"], c.description) << c.payload;
    EXPECT_EQ(r["totalItem"].get<double>(), c.total) << c.payload;
    const json it = item(r["id"].get<int64_t>());
    // The unit price and the total are rounded separately. At 3.333 the unit is stored as 3.33,
    // but three of them make 9.999 and so 10.00, not 9.99.
    EXPECT_EQ(it["PRECO_UNITARIO"].get<double>(), c.unit) << c.payload;
    EXPECT_EQ(it["TOTAL_ITEM"].get<double>(), c.total) << c.payload;
    // No payload names a sector, so the first active one is filled in.
    EXPECT_EQ(it["ID_SETOR_IMP"], sector) << c.payload;
    EXPECT_EQ(it["STATUS"], "ATIVO");
    // A new item starts unprinted and waiting to be sent to the kitchen.
    EXPECT_EQ(it["IMPRESSO_COZINHA"], 0);
    EXPECT_EQ(it["PROD_STATUS"], "PENDING_SEND");
  }

  // What the row keeps: the flavours and add-ons as compact sorted JSON, the border, the rounded quantity.
  json p = {{"comandaId", id}, {"pizzaSabores", json::parse(R"([{"preco":30,"nome":"Calabresa","id":1}])")},
            {"bordaNome", "Sem Borda"}, {"bordaPreco", -1}, {"quantidade", 1.23456}, {"idSetorImp", 999},
            {"observacoes", "sem cebola"}, {"adicionais", json::array()}};
  json it = item(ok("food-comanda-add-item", p)["id"].get<int64_t>());
  // The keys were sent as preco, nome, id and are stored in alphabetical order, because the JSON
  // library keeps object keys sorted.
  EXPECT_EQ(it["PIZZA_SABORES_JSON"], R"([{"id":1,"nome":"Calabresa","preco":30}])");
  // "Sem Borda" is left out of the description, as the cases above show, but the row keeps the
  // word as sent. The negative border price becomes 0.
  EXPECT_EQ(it["BORDA_NOME"], "Sem Borda");
  EXPECT_EQ(it["BORDA_PRECO"], 0.0);
  // Quantities are kept to three places: 1.23456 becomes 1.235.
  EXPECT_EQ(it["QUANTIDADE"], 1.235);
  // A sector named in the payload is stored as it is, without checking that it exists.
  EXPECT_EQ(it["ID_SETOR_IMP"], 999);
  EXPECT_EQ(it["OBSERVACOES"], "sem cebola");
  // An empty list of add-ons is stored as null, not as "[]".
  EXPECT_EQ(it["ADICIONAIS_JSON"], nullptr);
  EXPECT_EQ(it["VALOR_ADICIONAIS"], 0.0);
  EXPECT_EQ(it["ID_PRODUTO"], nullptr);

  // No active sector leaves the line without one; a comanda asking for the bill still takes items.
  exec("UPDATE FOOD_SETORES_IMP SET ATIVO = 0");
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO' WHERE ID = " + std::to_string(id));
  it = item(ok("food-comanda-add-item", {{"comandaId", id}, {"descricao", "Água"}})["id"].get<int64_t>());
  EXPECT_EQ(it["ID_SETOR_IMP"], nullptr);

  // The count before the refusals below, compared at the end to show that none of them left a
  // line.
  const size_t lines = rows("SELECT ID FROM FOOD_COMANDA_ITENS").size();
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = " + std::to_string(id));
  EXPECT_EQ(fails("food-comanda-add-item", {{"comandaId", id}, {"descricao", "X"}}),
            "erro Firebird: error: Comanda já fechada ou cancelada.");
  // The first comanda is now closed and would hide the other errors, so these need an open one.
  const int64_t other = open_counter();
  // An unknown product provides no description, so the result is the same as naming neither
  // product nor description.
  EXPECT_EQ(fails("food-comanda-add-item", {{"comandaId", other}, {"produtoId", 424242}}),
            "erro Firebird: error: Informe o produto ou descrição do item.");
  EXPECT_EQ(fails("food-comanda-add-item", {{"comandaId", other}}),
            "erro Firebird: error: Informe o produto ou descrição do item.");
  EXPECT_EQ(fails("food-comanda-add-item", {{"comandaId", other + 100000}, {"descricao", "X"}}),
            "erro Firebird: error: Comanda não encontrada.");
  // Checked before the connection is used, hence without the database prefix.
  EXPECT_EQ(fails("food-comanda-add-item", {{"comandaId", 0}, {"descricao", "X"}}), "Comanda inválida.");
  EXPECT_TRUE(fails("food-comanda-add-item", {{"comandaId", other}, {"descricao", std::string(181, 'x')}})
                  .starts_with("Um valor informado é grande demais para o campo (código Firebird 335544914)."));
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDA_ITENS").size(), lines);
}

TEST_F(FoodDb, EightThreadsAddingToOneComandaLeaveEightLines) {
  const int64_t id = open_counter();
  // One slot for each thread, created in advance, so the threads write without a lock.
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto o = app::dispatch_channel(pool(), "food-comanda-add-item",
                                     json{{"comandaId", id}, {"descricao", "Linha " + std::to_string(i)},
                                          {"precoUnitario", 1}});
      // Errors are carried out of the thread and checked after the joins, where a failure shows
      // the text of the call that went wrong.
      if (!o.is_value()) errors[i] = o.error;
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Eight lines show that simultaneous additions neither overwrite nor drop one another.
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {id}).size(), 8u);
}

TEST_F(FoodDb, ErrorFormsAndNamesThatAreNotMine) {
  // A check before the connection is bare; a refusal found on it carries the database form.
  EXPECT_EQ(fails("food-tables-delete", json(0)), "ID de mesa inválido.");
  // A number made of spaces counts as missing.
  EXPECT_EQ(fails("food-tables-save", {{"numero", "  "}}), "Informe o número da mesa.");
  const int64_t t4 = table_id(4);
  // Puts an open comanda on table 4, which is what the refused removal below runs into.
  ok("food-comanda-open", {{"idMesa", t4}});
  EXPECT_EQ(fails("food-tables-delete", json(t4)),
            "erro Firebird: error: Não é possível remover uma mesa com comanda aberta.");
  // The comparison is exact in case, length and spaces. The last name is well formed but doesn't
  // belong to this dispatcher.
  for (auto name : {"food.Tables.list", "food.tables", "food.tables.list ", "FOOD.TABLES.LIST", "food.kitchen.print"})
    EXPECT_TRUE(food_dispatch(pool(), name, json::object()).is_not_mine()) << name;
  // The counterpart to the loop: the exact name does get an answer.
  EXPECT_TRUE(food_dispatch(pool(), "food.tables.list", json::object()).is_value());
}

TEST_F(FoodDb, WhatTheLanServerIsTold) {
  Recorder rec;
  rec.install();
  const int64_t counter = open_counter();
  // A counter comanda has no table, so a single event is expected.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + std::to_string(counter)}));
  const int64_t t6 = table_id(6);
  const int64_t at_table = ok("food-comanda-open", {{"idMesa", t6}})["id"].get<int64_t>();
  // The comanda is announced before its table.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + std::to_string(at_table),
                                                  "TABLE_UPDATED " + std::to_string(t6)}));
  ok("food-comanda-add-item", {{"comandaId", counter}, {"descricao", "X"}});
  // Adding an item changes the comanda but not the state of a table.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + std::to_string(counter)}));

  // Failures tell nothing.
  fails("food-comanda-add-item", {{"comandaId", counter}});
  fails("food-comanda-add-item", {{"comandaId", 0}});
  // Table 6 still has its open comanda, so this removal is refused and must stay silent.
  fails("food-tables-delete", json(t6));
  EXPECT_TRUE(rec.take().empty());

  // Saving or removing a table announces that table alone, and the id comes from the reply for a
  // new one.
  const int64_t made = ok("food-tables-save", {{"numero", "50"}})["id"].get<int64_t>();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"TABLE_UPDATED " + std::to_string(made)}));
  ok("food-tables-save", {{"id", made}, {"numero", "51"}});
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"TABLE_UPDATED " + std::to_string(made)}));
  ok("food-tables-delete", {{"id", made}});
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"TABLE_UPDATED " + std::to_string(made)}));
  // Reading changes nothing, so nothing is announced.
  ok("food-sectors-list");
  ok("food-pizza-config-get");
  EXPECT_TRUE(rec.take().empty());

  {
    // The braces release the lock before the next calls. active() locks the same mutex, which
    // isn't recursive, so holding it while calling a channel would block.
    std::lock_guard l(rec.m);
    rec.running = false;
  }
  open_counter();
  ok("food-tables-save", {{"id", made}, {"numero", "52"}});
  // With the server not running, the changes still succeed but no event is sent.
  EXPECT_TRUE(rec.take().empty());
}

TEST_F(FoodDb, TablesAndTheirOpenComandas) {
  // Other tests leave extra tables behind, and SetUp doesn't remove them. The exact list below
  // needs just the eight numbers.
  exec("DELETE FROM FOOD_MESAS WHERE NUMERO NOT IN ('1','2','3','4','5','6','7','8')");
  const int64_t t1 = table_id(1), t2 = table_id(2), t3 = table_id(3);
  // The first bill: 60 + 40 = 100, plus 10 of service, less the discount of 15 set below, gives
  // 95. The cancelled 99 doesn't count.
  const int64_t c1 = ok("food-comanda-open", {{"idMesa", t1}, {"taxaServicoPct", 10}})["id"].get<int64_t>();
  ok("food-comanda-add-item", {{"comandaId", c1}, {"descricao", "A"}, {"precoUnitario", 60}});
  ok("food-comanda-add-item", {{"comandaId", c1}, {"descricao", "B"}, {"precoUnitario", 40}});
  const int64_t cancelled =
      ok("food-comanda-add-item", {{"comandaId", c1}, {"descricao", "C"}, {"precoUnitario", 99}})["id"].get<int64_t>();
  exec("UPDATE FOOD_COMANDA_ITENS SET STATUS = 'CANCELADO' WHERE ID = " + std::to_string(cancelled));
  exec("UPDATE FOOD_COMANDAS SET DESCONTO = 15 WHERE ID = " + std::to_string(c1));
  const int64_t c2 = ok("food-comanda-open", {{"idMesa", t2}})["id"].get<int64_t>();
  ok("food-comanda-add-item", {{"comandaId", c2}, {"descricao", "A"}, {"precoUnitario", 100}});
  // The second bill is 100 with a discount of 200, so its total stops at 0. It is also in
  // FECHAMENTO, which must show as the table's effective status.
  exec("UPDATE FOOD_COMANDAS SET DESCONTO = 200, STATUS = 'FECHAMENTO' WHERE ID = " + std::to_string(c2));
  // Marks table 3 as occupied without a comanda, so that the stored and the effective status
  // differ.
  exec("UPDATE FOOD_MESAS SET STATUS = 'OCUPADA' WHERE ID = " + std::to_string(t3));
  ok("food-tables-save", {{"numero", "10"}});
  // "não" is read as false, so table 9 is saved as inactive and must be missing from the list.
  ok("food-tables-save", {{"numero", "9"}, {"ativo", "não"}});

  const json list = ok("food-tables-list");
  std::vector<std::string> numbers;
  for (const auto& t : list) numbers.push_back(t["NUMERO"].get<std::string>());
  // The numbers are text and sorted as text, so "10" comes right after "1". Index 2 is therefore
  // table 2 and index 3 is table 3.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "10", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(list[0]["TOTAL_ATUAL"], 95.0);
  EXPECT_EQ(list[0]["SUBTOTAL_ITENS"], 100.0);
  EXPECT_EQ(list[0]["QTD_ITENS"], 2);
  EXPECT_EQ(list[0]["COMANDA_ID"], c1);
  EXPECT_EQ(list[0]["STATUS_EFETIVO"], "OCUPADA");
  EXPECT_EQ(list[2]["TOTAL_ATUAL"], 0.0);
  EXPECT_EQ(list[2]["STATUS_EFETIVO"], "FECHAMENTO");
  EXPECT_EQ(list[3]["STATUS"], "OCUPADA");
  // The effective status comes from the open comanda, not from the stored column: table 3 says
  // OCUPADA but has no comanda, so it shows as LIVRE.
  EXPECT_EQ(list[3]["STATUS_EFETIVO"], "LIVRE");
  EXPECT_EQ(list[3]["TOTAL_ATUAL"], 0.0);
  EXPECT_EQ(list[3]["COMANDA_ID"], nullptr);
  EXPECT_EQ(list[3]["QTD_ITENS"], 0);
  // Only the exact words count as open: a lower-case status leaves the table free.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'fechamento' WHERE ID = " + std::to_string(c2));
  EXPECT_EQ(ok("food-tables-list")[2]["STATUS_EFETIVO"], "LIVRE");
  // Put back because the removal below expects this comanda to count as open.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHAMENTO' WHERE ID = " + std::to_string(c2));

  // Saving: capacity, name, area and flag defaults; an update keeps STATUS.
  struct Save {
    json payload;
    json stored;
  };
  // The capacity is held to 1..99 and is 1 when missing. Without a name the table is called "Mesa"
  // plus its number, and without an area it goes to "Salão". The flag takes true and false as well
  // as words such as "sim".
  const Save saves[] = {
      {{{"numero", "12"}, {"capacidade", 150}}, {{"NOME", "Mesa 12"}, {"CAPACIDADE", 99}, {"SETOR", "Salão"}, {"ATIVO", 1}, {"STATUS", "LIVRE"}}},
      {{{"numero", "13"}, {"capacidade", -3}, {"nome", "Varanda 1"}, {"setor", "Varanda"}}, {{"NOME", "Varanda 1"}, {"CAPACIDADE", 1}, {"SETOR", "Varanda"}, {"ATIVO", 1}, {"STATUS", "LIVRE"}}},
      {{{"numero", "14"}, {"ativo", "sim"}}, {{"NOME", "Mesa 14"}, {"CAPACIDADE", 1}, {"SETOR", "Salão"}, {"ATIVO", 1}, {"STATUS", "LIVRE"}}},
      {{{"numero", "15"}, {"ativo", false}}, {{"NOME", "Mesa 15"}, {"CAPACIDADE", 1}, {"SETOR", "Salão"}, {"ATIVO", 0}, {"STATUS", "LIVRE"}}},
  };
  for (const auto& s : saves) {
    const int64_t id = ok("food-tables-save", s.payload)["id"].get<int64_t>();
    EXPECT_EQ(row("SELECT NOME, CAPACIDADE, SETOR, ATIVO, STATUS FROM FOOD_MESAS WHERE ID = ?", {id}), s.stored)
        << s.payload;
  }
  // The table has an open comanda, so saving its capacity must not turn the status back to LIVRE.
  EXPECT_EQ(ok("food-tables-save", {{"id", t1}, {"numero", "1"}, {"capacidade", 6}}),
            (json{{"success", true}, {"id", t1}}));
  EXPECT_EQ(row("SELECT STATUS, CAPACIDADE FROM FOOD_MESAS WHERE ID = ?", {t1}),
            (json{{"STATUS", "OCUPADA"}, {"CAPACIDADE", 6}}));
  // An update of an id that doesn't exist is answered as a success with the same id.
  EXPECT_EQ(ok("food-tables-save", {{"id", 987654}, {"numero", "1"}}), (json{{"success", true}, {"id", 987654}}));

  // Removing: soft, refused while a comanda is open (also asking for the bill), bare integers only.
  EXPECT_EQ(fails("food-tables-delete", json(t2)),
            "erro Firebird: error: Não é possível remover uma mesa com comanda aberta.");
  // Closing the comanda is what allows the removal that was just refused.
  exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA' WHERE ID = " + std::to_string(c2));
  EXPECT_EQ(ok("food-tables-delete", json(t2)), (json{{"success", true}}));
  // The row stays in the table with ATIVO at 0, so comandas that point to it still find it.
  EXPECT_EQ(row("SELECT ATIVO FROM FOOD_MESAS WHERE ID = ?", {t2})["ATIVO"], 0);
  // A decimal number is refused even when its value is a real table id.
  EXPECT_EQ(fails("food-tables-delete", json(static_cast<double>(t3))), "ID de mesa inválido.");
  EXPECT_EQ(fails("food-tables-delete", json{{"id", -1}}), "ID de mesa inválido.");
  // Past a signed 64-bit integer a bare number is no id at all.
  EXPECT_EQ(fails("food-tables-delete", json(18446744073709551615ULL)), "ID de mesa inválido.");
  EXPECT_TRUE(fails("food-tables-save", {{"numero", std::string(21, '9')}}).starts_with("Um valor informado é grande demais para o campo (código Firebird 335544914)."));
}

TEST_F(FoodDb, PrintSectors) {
  // The sending mode is trimmed and put in capitals, so " html " is stored as HTML.
  const int64_t html = ok("food-sectors-save", {{"nome", "Sobremesas"}, {"tipoEnvio", " html "}, {"impressora", "EPSON"}})["id"].get<int64_t>();
  // PDF isn't one of the accepted modes and is stored as ESCPOS.
  const int64_t pdf = ok("food-sectors-save", {{"nome", "Copa"}, {"tipoEnvio", "PDF"}, {"ativo", 0}})["id"].get<int64_t>();
  EXPECT_EQ(row("SELECT NOME, IMPRESSORA, TIPO_ENVIO, ATIVO FROM FOOD_SETORES_IMP WHERE ID = ?", {html}),
            (json{{"NOME", "Sobremesas"}, {"IMPRESSORA", "EPSON"}, {"TIPO_ENVIO", "HTML"}, {"ATIVO", 1}}));
  EXPECT_EQ(row("SELECT IMPRESSORA, TIPO_ENVIO, ATIVO FROM FOOD_SETORES_IMP WHERE ID = ?", {pdf}),
            (json{{"IMPRESSORA", ""}, {"TIPO_ENVIO", "ESCPOS"}, {"ATIVO", 0}}));
  EXPECT_EQ(ok("food-sectors-save", {{"id", pdf}, {"nome", "Copa 2"}}), (json{{"success", true}, {"id", pdf}}));
  const json list = ok("food-sectors-list");
  // Copa 2 comes after Sobremesas, so the list isn't sorted by name.
  EXPECT_EQ(list.back()["NOME"], "Copa 2");
  // The update didn't send the flag, so it went back to the default of 1, although the sector had
  // been saved as inactive.
  EXPECT_EQ(list.back()["ATIVO"], 1);
  EXPECT_EQ(fails("food-sectors-save", {{"nome", ""}}), "Informe o nome do setor de impressão.");

  // A sector used by an item is removed for good; the item keeps its id.
  const int64_t c = open_counter();
  const int64_t line =
      ok("food-comanda-add-item", {{"comandaId", c}, {"descricao", "Pudim"}, {"idSetorImp", html}})["id"].get<int64_t>();
  // Unlike tables, sectors are deleted from the database, and an item that uses one doesn't
  // prevent it.
  EXPECT_EQ(ok("food-sectors-delete", json(html)), (json{{"success", true}}));
  EXPECT_TRUE(rows("SELECT ID FROM FOOD_SETORES_IMP WHERE ID = ?", {html}).empty());
  EXPECT_EQ(item(line)["ID_SETOR_IMP"], html);
  EXPECT_EQ(ok("food-sectors-delete", {{"id", pdf}}), (json{{"success", true}}));
  EXPECT_EQ(fails("food-sectors-delete", json(7.0)), "ID de setor inválido.");
  EXPECT_EQ(fails("food-sectors-delete", json(18446744073709551615ULL)), "ID de setor inválido.");
}

TEST_F(FoodDb, WaiterReportAndAddOns) {
  // Builds a finished comanda for the report. The items go in first, because a closed comanda
  // refuses new ones; then SQL sets the status, rate and waiter. A null waiter is written as NULL.
  auto closed = [&](const char* waiter, std::vector<double> items, double pct, const char* status = "FECHADA") {
    const int64_t c = open_counter();
    for (double v : items) ok("food-comanda-add-item", {{"comandaId", c}, {"descricao", "X"}, {"precoUnitario", v}});
    exec("UPDATE FOOD_COMANDAS SET STATUS = '" + std::string(status) + "', TAXA_SERVICO_PCT = " + std::to_string(pct) +
         ", GARCOM_NOME = " + (waiter ? "'" + std::string(waiter) + "'" : std::string("NULL")) +
         " WHERE ID = " + std::to_string(c));
  };
  closed("Rui", {60, 40}, 10);
  closed("Rui", {55.55}, 10);
  closed(nullptr, {20}, 10);
  // Neither an open nor a cancelled comanda may enter the report; with 1000 each, a mistake would
  // stand out in the totals.
  closed("Rui", {1000}, 10, "ABERTA");
  closed("Rui", {1000}, 10, "CANCELADA");
  closed("Eva", {}, 10);
  const json report = ok("food-waiter-report");
  ASSERT_EQ(report.size(), 3u);
  // Two comandas of 100 and 55.55 make 155.55, and 10 % of that, 15.555, is reported as 15.56.
  EXPECT_EQ(report[0], (json{{"GARCOM_NOME", "Rui"}, {"QTD_COMANDAS", 2}, {"SUBTOTAL_VENDIDO", 155.55},
                             {"TOTAL_GORJETA", 15.56}}));
  // Comandas without a waiter are gathered under this label. The rows come by amount sold: 155.55,
  // then 20, then 0.
  EXPECT_EQ(report[1]["GARCOM_NOME"], "Sem Garçom");
  EXPECT_EQ(report[1]["TOTAL_GORJETA"], 2.0);
  // A closed comanda without items still counts as one, with zero amounts.
  EXPECT_EQ(report[2], (json{{"GARCOM_NOME", "Eva"}, {"QTD_COMANDAS", 1}, {"SUBTOTAL_VENDIDO", 0.0},
                             {"TOTAL_GORJETA", 0.0}}));

  // Groups: limits brought into range, not compared; the flag's forms.
  struct Group {
    json payload;
    json stored;
  };
  // The minimum is held to 0..50 and the maximum to 1..50, each on its own, so a minimum of 4 with
  // a maximum of 2 is kept. The flag accepts the integer 1 and "sim", but the decimal 1.0 is read
  // as false.
  const Group groups[] = {
      {{{"nome", "A"}, {"minEscolhas", -3}, {"maxEscolhas", 0}}, {{"MIN_ESCOLHAS", 0}, {"MAX_ESCOLHAS", 1}, {"OBRIGATORIO", 0}}},
      {{{"nome", "B"}, {"minEscolhas", 80}, {"maxEscolhas", 90}, {"obrigatorio", "sim"}}, {{"MIN_ESCOLHAS", 50}, {"MAX_ESCOLHAS", 50}, {"OBRIGATORIO", 1}}},
      {{{"nome", "C"}, {"minEscolhas", 4}, {"maxEscolhas", 2}, {"obrigatorio", 1}}, {{"MIN_ESCOLHAS", 4}, {"MAX_ESCOLHAS", 2}, {"OBRIGATORIO", 1}}},
      {{{"nome", "D"}, {"minEscolhas", "3"}, {"obrigatorio", 1.0}}, {{"MIN_ESCOLHAS", 3}, {"MAX_ESCOLHAS", 1}, {"OBRIGATORIO", 0}}},
  };
  // Keeps the ids in the order of the cases; the add-ons and the removals below refer to groups A,
  // B and D through them.
  std::vector<int64_t> ids;
  for (const auto& g : groups) {
    ids.push_back(ok("food-addon-groups-save", g.payload)["id"].get<int64_t>());
    EXPECT_EQ(row("SELECT MIN_ESCOLHAS, MAX_ESCOLHAS, OBRIGATORIO FROM FOOD_GRUPOS_ADIC WHERE ID = ?", {ids.back()}),
              g.stored)
        << g.payload;
  }
  EXPECT_EQ(fails("food-addon-groups-save", {{"nome", " "}}), "Informe o nome do grupo de adicionais.");
  // Like tables, saving a group under an unknown id is answered as a success.
  EXPECT_EQ(ok("food-addon-groups-save", {{"id", 77777}, {"nome", "Z"}}), (json{{"success", true}, {"id", 77777}}));

  // Add-ons: price floored and rounded; the group is needed, not looked up.
  const int64_t bacon = ok("food-addons-save", {{"idGrupo", ids[0]}, {"nome", "Bacon"}, {"preco", 2.345}})["id"].get<int64_t>();
  const int64_t free_ = ok("food-addons-save", {{"idGrupo", ids[0]}, {"nome", "Alho"}, {"preco", -3}})["id"].get<int64_t>();
  // The text "1,5" is accepted as a price. This add-on is removed again below, which leaves group
  // B empty.
  const int64_t gone = ok("food-addons-save", {{"idGrupo", ids[1]}, {"nome", "Ovo"}, {"preco", "1,5"}})["id"].get<int64_t>();
  EXPECT_EQ(row("SELECT PRECO FROM FOOD_ADICIONAIS WHERE ID = ?", {bacon})["PRECO"], 2.35);
  EXPECT_EQ(row("SELECT PRECO FROM FOOD_ADICIONAIS WHERE ID = ?", {free_})["PRECO"], 0.0);
  EXPECT_EQ(ok("food-addons-save", {{"id", bacon}, {"idGrupo", ids[0]}, {"nome", "Bacon extra"}, {"preco", 3}}),
            (json{{"success", true}, {"id", bacon}}));
  for (const json& bad : {json{{"idGrupo", 0}, {"nome", "X"}}, json{{"idGrupo", ids[0]}, {"nome", ""}}})
    EXPECT_EQ(fails("food-addons-save", bad), "Informe o grupo e o nome do adicional.");
  EXPECT_EQ(ok("food-addons-delete", json(gone)), (json{{"success", true}}));
  // Removing the same add-on a second time succeeds too, here with the id sent as text.
  EXPECT_EQ(ok("food-addons-delete", {{"id", std::to_string(gone)}}), (json{{"success", true}}));
  for (const json& bad : {json{{"id", 0}}, json::object(), json(1.0)})
    EXPECT_EQ(fails("food-addons-delete", bad), "ID inválido.") << bad;
  EXPECT_EQ(ok("food-addon-groups-delete", json(ids[3])), (json{{"success", true}}));
  // Groups behave the same way: a repeated removal isn't an error.
  EXPECT_EQ(ok("food-addon-groups-delete", json(ids[3])), (json{{"success", true}}));
  EXPECT_EQ(fails("food-addon-groups-delete", json(-2)), "ID inválido.");

  const json list = ok("food-addon-groups-list");
  std::vector<std::string> names;
  for (const auto& g : list) names.push_back(g["NOME"].get<std::string>());
  // Group D was removed above, and the one saved under the unknown id 77777 didn't create a row.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(list[0]["ADICIONAIS"].size(), 2u);
  // Alho was saved after Bacon but is listed first, since the add-ons are sorted by name.
  EXPECT_EQ(list[0]["ADICIONAIS"][0]["NOME"], "Alho");
  EXPECT_EQ(list[0]["ADICIONAIS"][1], (json{{"ID", bacon}, {"ID_GRUPO", ids[0]}, {"NOME", "Bacon extra"},
                                           {"PRECO", 3.0}, {"ATIVO", 1}}));
  // A group without add-ons carries an empty list, not null or a missing field.
  EXPECT_EQ(list[1]["ADICIONAIS"], json::array());
}

TEST_F(FoodDb, PizzaConfiguration) {
  struct Save {
    json payload;
    std::string rule;
    int64_t most;
    std::string borders;
  };
  // The rule is trimmed and put in capitals. As a setting, "proporcional" falls back to
  // MAIOR_VALOR, unlike on a single item, where it gives the average. The number of flavours is
  // held to 1..6. Missing borders are stored as "[]", but an explicit null is stored as the text
  // "null".
  const Save saves[] = {
      {{{"regraPreco", " Media "}, {"maxSabores", 10}}, "MEDIA", 6, "[]"},
      {{{"regraPreco", "proporcional"}, {"maxSabores", "3"}, {"bordas", json::array()}}, "MAIOR_VALOR", 3, "[]"},
      {{{"maxSabores", 0}, {"bordas", nullptr}}, "MAIOR_VALOR", 1, "null"},
      {{{"regraPreco", "media"}, {"maxSabores", 2}, {"bordas", json::parse(R"([{"preco":5,"nome":"Cheddar"}])")}}, "MEDIA", 2,
       R"([{"nome":"Cheddar","preco":5}])"},
  };
  for (const auto& s : saves) {
    EXPECT_EQ(ok("food-pizza-config-save", s.payload), (json{{"success", true}}));
    auto stored = rows("SELECT REGRA_PRECO, MAX_SABORES, BORDAS_JSON FROM FOOD_PIZZA_CONFIG");
    // The configuration is a single row; repeated saves have to rewrite it instead of adding
    // another.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (json{{"REGRA_PRECO", s.rule}, {"MAX_SABORES", s.most}, {"BORDAS_JSON", s.borders}}))
        << s.payload;
  }
  json got = ok("food-pizza-config-get");
  EXPECT_EQ(got["BORDAS"], json::parse(R"([{"nome":"Cheddar","preco":5}])"));
  EXPECT_EQ(got["REGRA_PRECO"], "MEDIA");
  // Damages the stored text to show that reading still works: the parsed list comes back empty,
  // while the raw text and the other settings are returned unchanged.
  exec("UPDATE FOOD_PIZZA_CONFIG SET BORDAS_JSON = '[{quebrado'");
  got = ok("food-pizza-config-get");
  EXPECT_EQ(got["BORDAS"], json::array());
  EXPECT_EQ(got["BORDAS_JSON"], "[{quebrado");
  EXPECT_EQ(got["MAX_SABORES"], 2);

  // The item's price follows the stored rule when the line gives none.
  const int64_t c = open_counter();
  // The last save left the rule at MEDIA, so 30 and 40 give 35; the dearest flavour would have
  // given 40.
  EXPECT_EQ(ok("food-comanda-add-item",
               {{"comandaId", c}, {"pizzaSabores", json::parse(R"([{"nome":"A","preco":30},{"nome":"B","preco":40}])")}})
                ["totalItem"],
            35.0);

  // Without a row the reading returns built-in defaults, with no raw border text.
  exec("DELETE FROM FOOD_PIZZA_CONFIG");
  EXPECT_EQ(ok("food-pizza-config-get"), (json{{"REGRA_PRECO", "MAIOR_VALOR"}, {"MAX_SABORES", 4}, {"BORDAS", json::array()}}));
  // The first save has to create the row and the second has to update it, which the count of one
  // row confirms.
  ok("food-pizza-config-save", {{"regraPreco", "MEDIA"}});
  ok("food-pizza-config-save", {{"regraPreco", "x"}, {"maxSabores", 4}});
  auto stored = rows("SELECT REGRA_PRECO, MAX_SABORES FROM FOOD_PIZZA_CONFIG");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (json{{"REGRA_PRECO", "MAIOR_VALOR"}, {"MAX_SABORES", 4}}));
  // SetUp doesn't restore this table, so the test puts the initial borders back itself.
  exec("UPDATE FOOD_PIZZA_CONFIG SET BORDAS_JSON = '" + std::string(kSeedBorders) + "'");
}

// The iFood import and the LAN routes open and fill a comanda inside their
// own transaction: its rollback leaves neither the comanda nor its line.
TEST_F(FoodDb, OpeningAndAddingOnACallersTransaction) {
  const int64_t t7 = table_id(7);
  // Declared outside the lambda, so the id is still known after the rollback and its rows can be
  // looked for.
  int64_t opened = 0;
  auto r = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    auto o = open_comanda_in(tx, json{{"tipo", "IFOOD"}, {"idMesa", t7}, {"codigo", "IFOOD-#12"}});
    if (!o) return std::unexpected(o.error());
    opened = (*o)["id"].get<int64_t>();
    // Runs on the same transaction, so it finds the comanda opened just above although that isn't
    // committed yet.
    auto i = add_comanda_item_in(tx, json{{"comandaId", opened}, {"descricao", "X-Burger"}, {"precoUnitario", 25}});
    if (!i) return std::unexpected(i.error());
    EXPECT_EQ((*i)["totalItem"], 25.0);
    // Both steps have succeeded by now; returning an error is what makes the transaction roll
    // back.
    return std::unexpected(db::ClientError::other("importação desfeita"));
  });
  ASSERT_FALSE(r);
  // Shows that the opening really took place, so the empty results below are due to the rollback.
  EXPECT_GT(opened, 0);
  EXPECT_TRUE(rows("SELECT ID FROM FOOD_COMANDAS WHERE ID = ?", {opened}).empty());
  EXPECT_TRUE(rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {opened}).empty());
  EXPECT_TRUE(rows("SELECT ID FROM FOOD_ENTREGAS WHERE ID_COMANDA = ?", {opened}).empty());
  // The table was taken within the transaction too, and has to be free again.
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_MESAS WHERE ID = ?", {t7})["STATUS"], "LIVRE");
  auto bad = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) {
    return add_comanda_item_in(tx, json{{"comandaId", 0}, {"descricao", "X"}});
  });
  ASSERT_FALSE(bad);
  // Through the channel this message came bare. Inside a caller's transaction the same check
  // travels as a database error, so it carries the prefix.
  EXPECT_EQ(db::db_error_message(bad.error()), "erro Firebird: error: Comanda inválida.");
}

TEST_F(FoodDb, RowReaderForms) {
  // One row with the forms a column can take: an exact decimal, a null, a time with a fraction, a
  // date, a lower-case name, a repeated name and bytes that aren't valid UTF-8.
  auto r = shared->tdb->admin().query(
      "SELECT CAST(10.50 AS NUMERIC(15,2)) AS VALOR, CAST(NULL AS INTEGER) AS NADA, CAST('2024-03-05 14:07:09.250' "
      "AS TIMESTAMP) AS QUANDO, CAST('2024-03-05' AS DATE) AS DIA, 1 AS \"baixo\", 2 AS X, 3 AS X, CAST(x'C328' AS BLOB "
      "SUB_TYPE BINARY) AS BYTES FROM RDB$DATABASE");
  ASSERT_TRUE(r);
  // The fraction of a second is dropped and a plain date gets midnight. Names are put in capitals,
  // and of the two columns called X the last one stays. The byte C3 needs a continuation byte that
  // 28 isn't, so it becomes the replacement character, while 28 stays as "(".
  EXPECT_EQ(row_to_json_object(std::move((*r)[0])),
            (json{{"VALOR", 10.5}, {"NADA", nullptr}, {"QUANDO", "2024-03-05T14:07:09"}, {"DIA", "2024-03-05T00:00:00"},
                  {"BAIXO", 1}, {"X", 3}, {"BYTES", "\xEF\xBF\xBD("}}));
}

}  // namespace
}  // namespace qv::food

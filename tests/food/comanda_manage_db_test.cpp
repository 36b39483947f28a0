// The comandas already open, through the channels the screens use, on one
// private database: the list, the metadata and the item cancellation, the
// transfer and the merge (alone and racing an opening or a close), the
// split of the bill, the couriers and deliveries, and the operation names.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/connection.hpp"
#include "food/food_dispatch.hpp"
#include "food/food_lan_notify.hpp"
#include "food/food_schema.hpp"
#include "food_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::food {
namespace {

using json = nlohmann::json;

// Refusals found once the connection is in use come back with this prefix, while checks made on
// the payload beforehand come back bare. An id of 0 gives "ID de comanda inválido.", but 999999
// gives kDb + "Comanda não encontrada.".
const std::string kDb = "erro Firebird: error: ";

// Runs during static initialisation, before the tests start. googletest takes ownership of the
// environment and deletes it at the end, so this pointer is for use and must not be deleted here.
// The cast restores the type that the registration call returns as its base class.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(8)));

// Starts its tests from emptied comanda, delivery and sales tables. The helpers mix two ways in:
// open() goes through the channel as the screens do, while line() and set_status() write SQL
// directly to reach states quickly or without the side effects of a channel.
class ComandaManage : public test_db::FoodDbTest {
 protected:
  ComandaManage() : FoodDbTest(shared) {}
  // The database outlives a single test, so what an earlier test left has to be cleared here. If
  // the pool is missing, the fatal assertion stops SetUp and googletest skips the test body.
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool);
    for (auto t : {"FOOD_COMANDA_ITENS", "FOOD_COMANDAS", "FOOD_ENTREGAS", "FOOD_ENTREGADORES", "VENDAS_PAGAMENTOS",
                   "VENDA_ITENS", "MOVIMENTACOES_ESTOQUE", "VENDAS", "CAIXA_SESSOES"})
      exec(std::string("DELETE FROM ") + t);
    // The dining tables are reset rather than deleted, because tests look them up by number
    // through table_id().
    exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE', ATIVO = 1");
    install_food_lan_notifier({});
  }
  // A test's Recorder is a local variable and its callbacks hold a pointer to it. Removing them
  // here keeps a later notification from calling into a destroyed object.
  void TearDown() override { install_food_lan_notifier({}); }
  // NUMERO is compared as text, so the number is bound as a string.
  std::string table_status(int number) {
    return row("SELECT STATUS FROM FOOD_MESAS WHERE NUMERO = ?", {std::to_string(number)})["STATUS"].get<std::string>();
  }
  // Returns the id from the reply, whether the comanda was just created or was the one already
  // open on that table.
  int64_t open(json payload) { return ok("food-comanda-open", payload)["id"].get<int64_t>(); }
  int64_t open_table(int number) { return open({{"tipo", "MESA"}, {"idMesa", table_id(number)}}); }
  json comanda(int64_t id) { return row("SELECT * FROM FOOD_COMANDAS WHERE ID = ?", {id}); }
  // Inserts an item directly, so its total is exactly the number given, with no pricing step. With
  // printed left at 0 the line counts as still pending for the kitchen. A failed insert records a
  // test failure and returns 0 instead of throwing.
  int64_t line(int64_t comanda, double total, const std::string& status = "ATIVO", int printed = 0) {
    db::Param p[] = {comanda, total, status, int64_t{printed}};
    auto r = shared->tdb->admin().query(
        "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, DESCRICAO, QUANTIDADE, TOTAL_ITEM, STATUS, IMPRESSO_COZINHA) "
        "VALUES (?, 'Item', 1, ?, ?, ?) RETURNING ID",
        p);
    // error() may be read only when the result holds no value, hence the choice before the message
    // is built.
    EXPECT_TRUE(r && r->size() == 1) << (r ? "" : r.error().text());
    return r && !r->empty() ? std::get<int64_t>((*r)[0][0].value) : 0;
  }
  // Changes the one column and nothing else: the table, the closing time and the sale stay as they
  // were. It is also how a test gets FECHADA without a payment, since the metadata channel stores
  // that word as FECHAMENTO.
  void set_status(int64_t id, const std::string& status) {
    exec("UPDATE FOOD_COMANDAS SET STATUS = '" + status + "' WHERE ID = " + std::to_string(id));
  }
  // Collects ids into a set, so the filter cases don't depend on row order. The order is checked
  // separately on the full list.
  std::set<int64_t> listed(const json& payload) {
    std::set<int64_t> ids;
    for (const json& r : ok("food-comandas-list", payload)) ids.insert(r["ID"].get<int64_t>());
    return ids;
  }
};

TEST_F(ComandaManage, ListMetadataAndItemCancellation) {
  // Four comandas in four states: a is ABERTA on table 3, b is a counter one in FECHAMENTO, c is a
  // closed delivery and d is a cancelled counter one. The list cases below tell the filters apart
  // by these ids.
  const int64_t a = open_table(3);
  const int64_t b = open({{"tipo", "BALCAO"}});
  set_status(b, "FECHAMENTO");
  const int64_t c = open({{"tipo", "DELIVERY"}});
  set_status(c, "FECHADA");
  const int64_t d = open({{"tipo", "BALCAO"}});
  set_status(d, "CANCELADA");
  // 50.00 of goods, 10 %, 5.00 delivery and a discount of 100.00 comes to nothing.
  exec("UPDATE FOOD_COMANDAS SET TAXA_SERVICO_PCT = 10, TAXA_ENTREGA = 5, DESCONTO = 100 WHERE ID = " +
       std::to_string(b));
  // The first line is already printed, the second is not, and the third is cancelled. The list
  // must therefore show a subtotal of 30 + 20 = 50, two items and one pending for the kitchen; the
  // 99 counts nowhere.
  line(b, 30, "ATIVO", 1);
  line(b, 20);
  line(b, 99, "CANCELADO");
  struct ListCase {
    json payload;
    std::set<int64_t> ids;
  };
  const ListCase lists[] = {
      {{{"status", "abertas"}}, {a, b}},        {json::object(), {a, b}},
      {{{"status", "TODAS"}}, {a, b, c, d}},    {{{"status", "FECHADA"}, {"tipo", "delivery"}}, {c}},
      {{{"status", "TODOS"}}, {}},              {{{"status", "ABERTAS"}, {"tipo", "TODOS"}}, {a, b}},
      {{{"status", "TODAS"}, {"tipo", "balcao"}}, {b, d}},
  };
  for (const auto& k : lists) EXPECT_EQ(listed(k.payload), k.ids) << k.payload;
  const json all = ok("food-comandas-list", {{"status", "TODAS"}});
  // Fatal on purpose, because the checks below index into the list.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["ID"], d);  // newest first
  // The order is d, c, b, a, so b is at index 2 and the table comanda a is at index 3.
  const json& listed_b = all[2];
  EXPECT_EQ(listed_b["ID"], b);
  EXPECT_EQ(listed_b["SUBTOTAL_ITENS"], 50.0);
  EXPECT_EQ(listed_b["QTD_ITENS"], 2);
  EXPECT_EQ(listed_b["PENDENTES_COZINHA"], 1);
  // 50 plus 5 of service plus 5 of delivery is 60; less the discount of 100 it would be -40, and
  // the total stops at zero.
  EXPECT_EQ(listed_b["TOTAL_FINAL"], 0.0);
  EXPECT_EQ(all[3]["MESA_NUMERO"], "3");
  EXPECT_EQ(all[3]["TOTAL_FINAL"], 0.0);

  // Metadata, one change at a time on the table comanda.
  struct MetaCase {
    json payload;
    const char* column;
    json stored;
    const char* table;
  };
  // Gives the comanda a name that differs from the one saved below, so finding "Rita" afterwards
  // proves that the channel wrote it.
  exec("UPDATE FOOD_COMANDAS SET CLIENTE_NOME = 'Rui' WHERE ID = " + std::to_string(a));
  // The cases run in order on the same comanda, so one row starts from what the previous row left.
  // People are held to 1..99 and null becomes 1, the service rate stops at 50 and a negative
  // discount becomes 0. A discount of 400 is stored in full although there are no items yet. The
  // empty payload at the end must leave the 50 saved earlier.
  const MetaCase metas[] = {
      {{{"status", "fechamento"}}, "STATUS", "FECHAMENTO", "FECHAMENTO"},
      {{{"status", "FECHADA"}}, "STATUS", "FECHAMENTO", "FECHAMENTO"},
      {{{"status", "aberta"}}, "STATUS", "ABERTA", "OCUPADA"},
      {{{"pessoas", 0}}, "PESSOAS", 1, "OCUPADA"},
      {{{"pessoas", 150}}, "PESSOAS", 99, "OCUPADA"},
      {{{"pessoas", nullptr}}, "PESSOAS", 1, "OCUPADA"},
      {{{"taxaServicoPct", 80}}, "TAXA_SERVICO_PCT", 50.0, "OCUPADA"},
      {{{"desconto", -4}}, "DESCONTO", 0.0, "OCUPADA"},
      {{{"desconto", 400}}, "DESCONTO", 400.0, "OCUPADA"},
      {{{"clienteNome", "  Rita "}}, "CLIENTE_NOME", "Rita", "OCUPADA"},
      {{{"clienteNome", ""}}, "CLIENTE_NOME", nullptr, "OCUPADA"},
      {json::object(), "TAXA_SERVICO_PCT", 50.0, "OCUPADA"},
  };
  // The table is checked after each change as well: it follows the comanda into FECHAMENTO and
  // back to OCUPADA, and changes to other fields leave it alone.
  for (const auto& k : metas) {
    json p = k.payload;
    p["id"] = a;
    const json r = ok("food-comanda-update-meta", p);
    EXPECT_EQ(r["success"], true);
    // The reply's status has to match the stored row, not the word that was sent: FECHADA goes in
    // and FECHAMENTO comes back.
    EXPECT_EQ(r["status"], comanda(a)["STATUS"]) << k.payload;
    EXPECT_EQ(comanda(a)[k.column], k.stored) << k.payload;
    EXPECT_EQ(table_status(3), k.table) << k.payload;
  }
  // Cancelling the whole comanda frees its table but doesn't touch its lines; this item stays
  // ATIVO.
  const int64_t kept = line(a, 12);
  EXPECT_EQ(ok("food-comanda-update-meta", {{"id", a}, {"status", "CANCELADA"}})["status"], "CANCELADA");
  EXPECT_EQ(table_status(3), "LIVRE");
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {kept})["STATUS"], "ATIVO");

  // A closed or cancelled comanda is no longer changed, nor its items.
  const int64_t sold_item = line(c, 8, "ATIVO", 1);
  // Here a was cancelled through the channel and c was set to FECHADA by SQL; both states are
  // refused with the same message.
  EXPECT_EQ(fails("food-comanda-update-meta", {{"id", a}, {"status", "ABERTA"}}), kDb + "Comanda já fechada ou cancelada.");
  EXPECT_EQ(fails("food-comanda-update-meta", {{"id", c}, {"desconto", 8}}), kDb + "Comanda já fechada ou cancelada.");
  EXPECT_EQ(fails("food-comanda-cancel-item", {{"itemId", sold_item}}), kDb + "Comanda já fechada ou cancelada.");
  // The refusals must also leave no trace: the item is still ATIVO and the discount still 0.
  EXPECT_EQ(row("SELECT STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", {sold_item})["STATUS"], "ATIVO");
  EXPECT_EQ(comanda(c)["DESCONTO"], 0.0);
  // An id of 0 is turned away before the lookup, so its error is bare; 999999 is well formed and
  // fails in the lookup.
  EXPECT_EQ(fails("food-comanda-update-meta", {{"id", 0}}), "ID de comanda inválido.");
  EXPECT_EQ(fails("food-comanda-update-meta", {{"id", 999999}}), kDb + "Comanda não encontrada.");

  // Cancelling: the note, the kitchen status and whether a ticket must print.
  const int64_t e = open({{"tipo", "BALCAO"}});
  // Two items that differ in IMPRESSO_COZINHA alone. That flag decides wasPrinted in the reply,
  // which tells the caller whether the kitchen already had the item.
  const int64_t fresh = line(e, 10);
  const int64_t sent = line(e, 10, "ATIVO", 1);
  const json r1 = ok("food-comanda-cancel-item", {{"itemId", fresh}});
  EXPECT_EQ(r1["wasPrinted"], false);
  EXPECT_EQ(r1["itemId"], fresh);
  EXPECT_EQ(r1["item"]["ID_COMANDA"], e);
  // The item id may also arrive as a bare number instead of an object.
  const json r2 = test::channel_ok(pool(), "food-comanda-cancel-item", json(sent));
  EXPECT_EQ(r2["wasPrinted"], true);
  // Cancelling an item that is already cancelled is accepted, and replaces the note: "CANCELADO"
  // becomes "CANCELADO: cliente desistiu", with the spaces around the reason trimmed.
  ok("food-comanda-cancel-item", {{"itemId", sent}, {"motivo", " cliente desistiu "}});
  // Ordered by id, so the first row is the item cancelled without a reason and the second is the
  // one cancelled twice.
  EXPECT_EQ(rows("SELECT STATUS, PROD_STATUS, OBSERVACOES FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? ORDER BY ID", {e}),
            (std::vector<json>{
                {{"STATUS", "CANCELADO"}, {"PROD_STATUS", "CANCELLED"}, {"OBSERVACOES", "CANCELADO"}},
                {{"STATUS", "CANCELADO"}, {"PROD_STATUS", "CANCELLED"}, {"OBSERVACOES", "CANCELADO: cliente desistiu"}},
            }));
  EXPECT_EQ(fails("food-comanda-cancel-item", {{"itemId", 0}}), "Item inválido.");
  EXPECT_EQ(fails("food-comanda-cancel-item", {{"itemId", 999999}}), kDb + "Item da comanda não encontrado.");
}

TEST_F(ComandaManage, TransferAndMerge) {
  // The bill already asked for follows the comanda to its new table.
  const int64_t a = open_table(1);
  ok("food-comanda-update-meta", {{"id", a}, {"status", "FECHAMENTO"}});
  // The whole reply is compared, so an extra or missing field fails too. oldMesaId names the table
  // that was released.
  EXPECT_EQ(ok("food-comanda-transfer", {{"comandaId", a}, {"novaMesaId", table_id(2)}}),
            (json{{"success", true}, {"comandaId", a}, {"novaMesaId", table_id(2)}, {"oldMesaId", table_id(1)}}));
  EXPECT_EQ(table_status(1), "LIVRE");
  EXPECT_EQ(table_status(2), "FECHAMENTO");
  // To its own table: accepted.
  EXPECT_EQ(ok("food-comanda-transfer", {{"comandaId", a}, {"novaMesaId", table_id(2)}})["success"], true);
  // Guards the order of the two table updates: releasing the old table after marking the new one
  // would leave this table LIVRE, since both are the same.
  EXPECT_EQ(table_status(2), "FECHAMENTO");
  // A counter comanda becomes a table comanda.
  const int64_t b = open({{"tipo", "BALCAO"}});
  // A counter comanda has no table to release, so oldMesaId is null.
  EXPECT_EQ(ok("food-comanda-transfer", {{"comandaId", b}, {"novaMesaId", table_id(5)}})["oldMesaId"], nullptr);
  EXPECT_EQ(comanda(b)["TIPO"], "MESA");
  EXPECT_EQ(table_status(5), "OCUPADA");
  // An occupied table is refused and nothing moves.
  EXPECT_EQ(fails("food-comanda-transfer", {{"comandaId", b}, {"novaMesaId", table_id(2)}}),
            kDb + "A mesa de destino já está ocupada. Use 'Juntar Comandas' para unificá-las.");
  // After the refusal the comanda must still point to table 5, and table 5 must still be occupied.
  EXPECT_EQ(comanda(b)["ID_MESA"], table_id(5));
  EXPECT_EQ(table_status(5), "OCUPADA");
  const int64_t closed = open({{"tipo", "BALCAO"}});
  set_status(closed, "FECHADA");
  struct Refusal {
    const char* channel;
    json payload;
    std::string error;
  };
  // Missing or zero ids and a merge with itself are refused from the payload, without the prefix.
  // The others need a lookup. In the merge the source is checked before the target, so the last
  // two rows use a, which passes as a source although it is in FECHAMENTO, to bring the error to
  // the target.
  const Refusal refusals[] = {
      {"food-comanda-transfer", {{"comandaId", 0}, {"novaMesaId", 3}}, "Informe a comanda e a mesa de destino."},
      {"food-comanda-transfer", {{"comandaId", a}}, "Informe a comanda e a mesa de destino."},
      {"food-comanda-transfer", {{"comandaId", 999999}, {"novaMesaId", 3}}, kDb + "Comanda não encontrada."},
      {"food-comanda-transfer", {{"comandaId", closed}, {"novaMesaId", 3}},
       kDb + "Apenas comandas abertas podem ser transferidas."},
      {"food-comanda-merge", {{"origemId", a}, {"destinoId", a}}, "Informe duas comandas distintas (origem e destino)."},
      {"food-comanda-merge", {{"origemId", 0}, {"destinoId", a}}, "Informe duas comandas distintas (origem e destino)."},
      {"food-comanda-merge", {{"origemId", 999999}, {"destinoId", a}}, kDb + "Comanda de origem não encontrada."},
      {"food-comanda-merge", {{"origemId", closed}, {"destinoId", a}}, kDb + "Comanda de origem já foi encerrada."},
      {"food-comanda-merge", {{"origemId", a}, {"destinoId", 999999}}, kDb + "Comanda de destino não encontrada."},
      {"food-comanda-merge", {{"origemId", a}, {"destinoId", closed}}, kDb + "Comanda de destino já foi encerrada."},
  };
  for (const auto& k : refusals) EXPECT_EQ(fails(k.channel, k.payload), k.error) << k.payload;

  // 7 (2 people, 3 active items and a cancelled one) into 9 (3 people).
  const int64_t seven = open_table(7);
  // Despite its name, this comanda sits on table 8, which is why table_status(8) is checked after
  // the merge.
  const int64_t nine = open_table(8);
  exec("UPDATE FOOD_COMANDAS SET PESSOAS = 2 WHERE ID = " + std::to_string(seven));
  exec("UPDATE FOOD_COMANDAS SET PESSOAS = 3 WHERE ID = " + std::to_string(nine));
  for (int k = 0; k < 3; ++k) line(seven, 10);
  // A cancelled item stays with the source. The target must end with three lines, not four.
  const int64_t dropped = line(seven, 10, "CANCELADO");
  EXPECT_EQ(ok("food-comanda-merge", {{"origemId", seven}, {"destinoId", nine}}),
            (json{{"success", true}, {"origemId", seven}, {"destinoId", nine}, {"origemMesaId", table_id(7)}}));
  // The people of both comandas are added: 2 + 3 = 5.
  EXPECT_EQ(comanda(nine)["PESSOAS"], 5);
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {nine}).size(), 3u);
  // The source is kept as a cancelled row with a closing time and a note that names the target, so
  // its history can still be followed.
  const json gone = comanda(seven);
  EXPECT_EQ(gone["STATUS"], "CANCELADA");
  EXPECT_EQ(gone["OBSERVACOES"], "Unificada na comanda #" + std::to_string(nine));
  EXPECT_FALSE(gone["FECHADA_EM"].is_null());
  EXPECT_EQ(row("SELECT ID_COMANDA FROM FOOD_COMANDA_ITENS WHERE ID = ?", {dropped})["ID_COMANDA"], seven);
  EXPECT_EQ(table_status(7), "LIVRE");
  EXPECT_EQ(table_status(8), "OCUPADA");
  // 60 + 50 is 110 people, and the merged comanda stops at the upper limit of 99.
  const int64_t big = open({{"tipo", "BALCAO"}, {"pessoas", 60}});
  const int64_t other = open({{"tipo", "BALCAO"}, {"pessoas", 50}});
  EXPECT_EQ(ok("food-comanda-merge", {{"origemId", big}, {"destinoId", other}})["origemMesaId"], nullptr);
  EXPECT_EQ(comanda(other)["PESSOAS"], 99);
}

TEST_F(ComandaManage, TransferRacingAnOpeningAndMergeRacingAClose) {
  // The close below is paid in cash, so a cash session with status ABERTO is put in place first.
  exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  // Which thread gets there first varies, so the races are repeated to give both outcomes a
  // chance.
  for (int round = 0; round < 4; ++round) {
    exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE'");
    // Takes the comandas of the previous round out of the open states; otherwise the one left on
    // table 6 would be counted again.
    exec("UPDATE FOOD_COMANDAS SET STATUS = 'CANCELADA'");
    const int64_t t = table_id(6);
    const int64_t a = open({{"tipo", "BALCAO"}});
    // The outcome is discarded because losing the race is legitimate here. What matters is the
    // state both calls leave behind. The lambda captures locals by reference, so both joins must
    // come before the end of the round.
    std::thread mover([&] {
      (void)app::dispatch_channel(pool(), "food-comanda-transfer", with_user({{"comandaId", a}, {"novaMesaId", t}}));
    });
    std::thread opener([&] {
      (void)app::dispatch_channel(pool(), "food-comanda-open", with_user({{"tipo", "MESA"}, {"idMesa", t}}));
    });
    mover.join();
    opener.join();
    // If the transfer wins, the opening finds the table's comanda and returns it; if the opening
    // wins, the transfer is refused as occupied. Either way one open comanda holds the table.
    EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDAS WHERE ID_MESA = ? AND STATUS IN ('ABERTA', 'FECHAMENTO')", {t}).size(),
              1u)
        << round;

    // A merge against a close of its source: one of them, whole.
    const int64_t source = open({{"tipo", "BALCAO"}});
    // The source holds 10 + 15 = 25 and the target a single line of 5. These numbers show
    // afterwards which operation won.
    const int64_t target = open({{"tipo", "BALCAO"}});
    line(source, 10);
    line(source, 15);
    line(target, 5);
    std::thread merger([&] {
      (void)app::dispatch_channel(pool(), "food-comanda-merge", with_user({{"origemId", source}, {"destinoId", target}}));
    });
    std::thread closer([&] {
      (void)app::dispatch_channel(pool(), "food-comanda-close",
                                  with_user({{"comandaId", source}, {"pagamentos", {{"dinheiro", 100}}}}));
    });
    merger.join();
    closer.join();
    // Read after both joins, so the row is final. FECHADA means the close won, CANCELADA the
    // merge.
    const std::string s = comanda(source)["STATUS"].get<std::string>();
    const size_t moved = rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ?", {target}).size();
    if (s == "FECHADA") {
      // The close won: the target still has just its own line, and the sale carries the full 25 of
      // the source.
      EXPECT_EQ(moved, 1u) << round;
      EXPECT_EQ(row("SELECT VALOR_TOTAL FROM VENDAS WHERE ID = ?", {comanda(source)["ID_VENDA"].get<int64_t>()})
                    ["VALOR_TOTAL"],
                25.0);
    } else {
      // The merge won: the target has 1 + 2 = 3 lines, and the source was not sold as well, so
      // ID_VENDA is null.
      EXPECT_EQ(s, "CANCELADA") << round;
      EXPECT_EQ(moved, 3u) << round;
      EXPECT_TRUE(comanda(source)["ID_VENDA"].is_null());
    }
  }
}

TEST_F(ComandaManage, SplittingTheBill) {
  const int64_t id = open({{"tipo", "BALCAO"}, {"taxaServicoPct", 10}});
  // The active lines make 30 + 20 = 50, and 10 % of service brings the bill to 55. The cancelled
  // 15 must not enter any share.
  const int64_t one = line(id, 30);
  const int64_t two = line(id, 20);
  const int64_t three = line(id, 15, "CANCELADO");
  struct Case {
    json payload;
    json reply;
  };
  // Selecting items one and three gives 30, plus 3 of service, 33, and leaves 22 of the 55. Ids
  // sent as a decimal or as text select nothing, nor does a value that isn't a list. A mode other
  // than ITENS splits by people, held to 1..99: 55 / 3 gives 18.33 and 55 / 99 gives 0.56.
  const Case cases[] = {
      {{{"modo", "ITENS"}, {"itemIds", {one, three}}},
       {{"modo", "ITENS"}, {"subtotalSelecionado", 30.0}, {"taxaServicoSelecionada", 3.0}, {"totalSelecionado", 33.0},
        {"restanteComanda", 22.0}}},
      {{{"modo", "itens"}, {"itemIds", {two}}},
       {{"modo", "ITENS"}, {"subtotalSelecionado", 20.0}, {"taxaServicoSelecionada", 2.0}, {"totalSelecionado", 22.0},
        {"restanteComanda", 33.0}}},
      {{{"modo", "ITENS"}, {"itemIds", {static_cast<double>(one), std::to_string(two)}}},
       {{"modo", "ITENS"}, {"subtotalSelecionado", 0.0}, {"taxaServicoSelecionada", 0.0}, {"totalSelecionado", 0.0},
        {"restanteComanda", 55.0}}},
      {{{"modo", "ITENS"}, {"itemIds", "tudo"}},
       {{"modo", "ITENS"}, {"subtotalSelecionado", 0.0}, {"taxaServicoSelecionada", 0.0}, {"totalSelecionado", 0.0},
        {"restanteComanda", 55.0}}},
      {{{"modo", "PESSOAS"}, {"pessoas", 3}},
       {{"modo", "PESSOAS"}, {"pessoas", 3}, {"totalComanda", 55.0}, {"valorPorPessoa", 18.33}}},
      {{{"pessoas", 0}}, {{"modo", "PESSOAS"}, {"pessoas", 1}, {"totalComanda", 55.0}, {"valorPorPessoa", 55.0}}},
      {{{"modo", "x"}, {"pessoas", -4}},
       {{"modo", "PESSOAS"}, {"pessoas", 1}, {"totalComanda", 55.0}, {"valorPorPessoa", 55.0}}},
      {{{"pessoas", 150}}, {{"modo", "PESSOAS"}, {"pessoas", 99}, {"totalComanda", 55.0}, {"valorPorPessoa", 0.56}}},
  };
  for (const auto& k : cases) {
    json p = k.payload;
    p["comandaId"] = id;
    EXPECT_EQ(ok("food-comanda-split", p), k.reply) << k.payload;
  }
  EXPECT_EQ(fails("food-comanda-split", {{"comandaId", 0}, {"modo", "ITENS"}}), "ID de comanda inválido.");
  EXPECT_EQ(fails("food-comanda-split", {{"comandaId", 999999}}), kDb + "Comanda não encontrada.");
  // Splitting is a calculation: after all the calls above both items are still active on the
  // comanda.
  EXPECT_EQ(rows("SELECT ID FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND STATUS = 'ATIVO'", {id}).size(), 2u);
}

TEST_F(ComandaManage, CouriersAndDeliveries) {
  const int64_t rider = ok("food-couriers-save", {{"nome", "Caio"}, {"placa", "abc1d23"}, {"taxaPadrao", -5}})["id"]
                            .get<int64_t>();
  // The plate is stored in capitals, the missing phone as empty text, and the negative fee as 0.
  EXPECT_EQ(row("SELECT NOME, TELEFONE, PLACA, TAXA_PADRAO, ATIVO FROM FOOD_ENTREGADORES WHERE ID = ?", {rider}),
            (json{{"NOME", "Caio"}, {"TELEFONE", ""}, {"PLACA", "ABC1D23"}, {"TAXA_PADRAO", 0.0}, {"ATIVO", 1}}));
  EXPECT_EQ(ok("food-couriers-save", {{"id", rider}, {"nome", "Caio S"}, {"taxaPadrao", 7.456}}),
            (json{{"success", true}, {"id", rider}}));
  // The fee is kept to two places: 7.456 becomes 7.46.
  EXPECT_EQ(row("SELECT TAXA_PADRAO FROM FOOD_ENTREGADORES WHERE ID = ?", {rider})["TAXA_PADRAO"], 7.46);
  const int64_t other = ok("food-couriers-save", {{"nome", "Bruno"}})["id"].get<int64_t>();
  EXPECT_EQ(ok("food-couriers-list", json::object()).size(), 2u);
  // Bruno was saved second but is listed first, because the list is sorted by name.
  EXPECT_EQ(ok("food-couriers-list", json::object())[0]["NOME"], "Bruno");

  const int64_t c1 = open({{"tipo", "DELIVERY"}, {"endereco", "Rua A, 1"}, {"taxaEntrega", 6}});
  const int64_t c2 = open({{"tipo", "DELIVERY"}});
  line(c1, 40);
  // Opening a DELIVERY comanda also created its row in FOOD_ENTREGAS; the delivery channels work
  // with that row's id, not the comanda's.
  const int64_t d1 = row("SELECT ID FROM FOOD_ENTREGAS WHERE ID_COMANDA = ?", {c1})["ID"].get<int64_t>();
  const int64_t d2 = row("SELECT ID FROM FOOD_ENTREGAS WHERE ID_COMANDA = ?", {c2})["ID"].get<int64_t>();
  // Assigning a courier also moves the delivery to SAIU_ENTREGA and stores the fee given here.
  EXPECT_EQ(ok("food-delivery-assign", {{"entregaId", d1}, {"entregadorId", rider}, {"taxaEntrega", 8}}),
            (json{{"success", true}}));
  EXPECT_EQ(row("SELECT ID_ENTREGADOR, TAXA_ENTREGA, STATUS FROM FOOD_ENTREGAS WHERE ID = ?", {d1}),
            (json{{"ID_ENTREGADOR", rider}, {"TAXA_ENTREGA", 8.0}, {"STATUS", "SAIU_ENTREGA"}}));
  // The comanda keeps the 6.0 it was opened with; the 8.0 of the assignment belongs to the
  // delivery row.
  EXPECT_EQ(comanda(c1)["TAXA_ENTREGA"], 6.0);
  EXPECT_EQ(ok("food-delivery-status", {{"entregaId", d1}, {"status", "entregue"}}),
            (json{{"success", true}, {"status", "ENTREGUE"}}));
  EXPECT_FALSE(row("SELECT ENTREGUE_EM FROM FOOD_ENTREGAS WHERE ID = ?", {d1})["ENTREGUE_EM"].is_null());
  // Moving a delivered order back to PREPARO is allowed, and erases neither the delivery time nor
  // the courier.
  ok("food-delivery-status", {{"entregaId", d1}, {"status", "PREPARO"}});
  const json back = row("SELECT STATUS, ENTREGUE_EM, ID_ENTREGADOR FROM FOOD_ENTREGAS WHERE ID = ?", {d1});
  EXPECT_EQ(back["STATUS"], "PREPARO");
  EXPECT_FALSE(back["ENTREGUE_EM"].is_null());
  EXPECT_EQ(back["ID_ENTREGADOR"], rider);
  // Marked as delivered again, so the filter below has one match in d1.
  ok("food-delivery-status", {{"entregaId", d1}, {"status", "ENTREGUE"}});

  // A removed courier leaves the list but keeps its name on its deliveries.
  ok("food-couriers-delete", {{"id", rider}});
  EXPECT_EQ(ok("food-couriers-list", json::object()).size(), 1u);
  struct ListCase {
    json payload;
    // A vector this time, because the order matters: the newer delivery d2 comes before d1.
    std::vector<int64_t> ids;
  };
  const ListCase lists[] = {{{{"status", "todos"}}, {d2, d1}}, {{{"status", "TODOS"}}, {d2, d1}},
                            {json::object(), {d2, d1}},        {{{"status", "entregue"}}, {d1}},
                            {{{"status", "EM_ROTA"}}, {}}};
  for (const auto& k : lists) {
    std::vector<int64_t> ids;
    for (const json& r : ok("food-deliveries-list", k.payload)) ids.push_back(r["ID"].get<int64_t>());
    EXPECT_EQ(ids, k.ids) << k.payload;
  }
  const json delivered = ok("food-deliveries-list", {{"status", "ENTREGUE"}})[0];
  EXPECT_EQ(delivered["ENTREGADOR_NOME"], "Caio S");
  EXPECT_EQ(delivered["COMANDA_CODIGO"], comanda(c1)["CODIGO"]);
  EXPECT_EQ(delivered["SUBTOTAL_ITENS"], 40.0);

  struct Refusal {
    const char* channel;
    json payload;
    const char* error;
  };
  // These errors are compared without the prefix: they come from the payload, before a lookup.
  const Refusal refusals[] = {
      {"food-couriers-save", {{"nome", "  "}}, "Informe o nome do entregador."},
      {"food-couriers-delete", {{"id", 0}}, "ID de entregador inválido."},
      {"food-delivery-assign", {{"entregaId", d2}}, "Informe a entrega e o entregador."},
      {"food-delivery-status", {{"entregaId", d2}, {"status", "EM_ROTA"}}, "Entrega ou status inválido."},
      {"food-delivery-status", {{"status", "ENTREGUE"}}, "Entrega ou status inválido."},
  };
  for (const auto& k : refusals) EXPECT_EQ(fails(k.channel, k.payload), k.error) << k.payload;
  EXPECT_EQ(test::channel_ok(pool(), "food-couriers-delete", json(other)), (json{{"success", true}}));
}

// What the LAN server would have been told, in order.
struct Recorder {
  // Guards the list of events, in case a notification arrives from a thread other than the test's.
  std::mutex m;
  std::vector<std::string> events;
  // The callbacks capture this, so the Recorder must stay alive and in place until the notifier is
  // replaced; TearDown does that.
  void install() {
    FoodLanNotifier n;
    n.active = [] { return true; };
    // Writes down the comanda first and then its tables, skipping table ids that are not positive.
    n.notify_food_lan = [this](const db::DbPool&, bool changed, int64_t id, const std::vector<int64_t>& tables) {
      std::lock_guard l(m);
      if (changed) events.push_back("COMMAND_UPDATED " + std::to_string(id));
      for (auto t : tables)
        if (t > 0) events.push_back("TABLE_UPDATED " + std::to_string(t));
    };
    // When a table is passed along, its id is added to the text. That makes a call that names the
    // table differ from one that leaves it out.
    n.broadcast_command_updated = [this](const db::DbPool&, int64_t id, std::optional<int64_t> table) {
      std::lock_guard l(m);
      events.push_back("COMMAND_UPDATED " + std::to_string(id) + (table ? " " + std::to_string(*table) : ""));
    };
    n.broadcast_table_updated = [this](const db::DbPool&, int64_t id) {
      std::lock_guard l(m);
      events.push_back("TABLE_UPDATED " + std::to_string(id));
    };
    install_food_lan_notifier(std::move(n));
  }
  // Hands over the events and empties the list in one step, so the next check sees just what
  // happened since this one.
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(events, {});
  }
};

TEST_F(ComandaManage, WhatTheLanServerIsToldAfterEachChange) {
  exec("INSERT INTO CAIXA_SESSOES (STATUS) VALUES ('ABERTO')");
  const int64_t t2 = table_id(2), t5 = table_id(5);
  const int64_t a = open_table(2);
  const int64_t b = open({{"tipo", "BALCAO"}});
  const int64_t item = line(a, 10);
  line(b, 10);
  // Installed after the comandas are opened, so the preparation above isn't recorded.
  Recorder rec;
  rec.install();
  const auto s = [](int64_t v) { return std::to_string(v); };
  ok("food-comanda-update-meta", {{"id", a}, {"pessoas", 2}});
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + s(a)}));
  ok("food-comanda-cancel-item", {{"itemId", item}});
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + s(a)}));
  ok("food-comanda-transfer", {{"comandaId", b}, {"novaMesaId", t5}});
  // The counter comanda had no table, so the new table is the single one announced.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + s(b), "TABLE_UPDATED " + s(t5)}));
  // The earlier item was cancelled, so the source needs a new active line to bring to the merge.
  line(a, 10);
  ok("food-comanda-merge", {{"origemId", a}, {"destinoId", b}});
  // The order is the source with its table, then the released table, then the target.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + s(a) + " " + s(t2), "TABLE_UPDATED " + s(t2),
                                                  "COMMAND_UPDATED " + s(b)}));
  // A refusal, also one given as a reply under a request id, tells nothing.
  fails("food-comanda-merge", {{"origemId", a}, {"destinoId", b}});
  // The merged comanda holds two lines of 10, so a payment of 1 falls short. With a requestId the
  // refusal arrives as a normal reply with success false, which is why ok() can be used here.
  const json refused =
      ok("food-comanda-close", {{"comandaId", b}, {"pagamentos", {{"pix", 1}}}, {"requestId", "food-lan-close-00001"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(rec.take().empty());
  ok("food-comanda-close", {{"comandaId", b}, {"pagamentos", {{"pix", 20}}}});
  // Without a table named: the builder takes the comanda's own and tells it once.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"COMMAND_UPDATED " + s(b)}));
}

TEST_F(ComandaManage, EveryFoodOperationAnswersAndNoOther) {
  const char* names[] = {
      "food.tables.list",     "food.tables.save",        "food.tables.delete",      "food.sectors.list",
      "food.sectors.save",    "food.sectors.delete",     "food.waiterReport",       "food.addons.save",
      "food.addons.delete",   "food.addonGroups.list",   "food.addonGroups.save",   "food.addonGroups.delete",
      "food.pizzaConfig.get", "food.pizzaConfig.save",   "food.comanda.open",       "food.comanda.get",
      "food.comanda.addItem", "food.comanda.close",      "food.comandas.list",      "food.comanda.updateMeta",
      "food.comanda.cancelItem", "food.comanda.transfer", "food.comanda.merge",    "food.comanda.split",
      "food.couriers.list",   "food.couriers.save",      "food.couriers.delete",    "food.deliveries.list",
      "food.delivery.assign", "food.delivery.status"};
  // Guards the list itself: an entry added or lost by mistake changes the count.
  EXPECT_EQ(std::size(names), 30u);
  // The payload 0 is unusable for most operations, and that is fine: an error still shows that the
  // name was recognised. What must not come back is "not mine".
  for (auto name : names) EXPECT_FALSE(food_dispatch(pool(), name, json(0)).is_not_mine()) << name;
  // Names are matched exactly. A different case, a missing last part or a trailing space makes the
  // name unknown.
  for (auto name : {"food.Comanda.close", "food.tables", "food.comanda.split ", "FOOD.COURIERS.LIST"})
    EXPECT_TRUE(food_dispatch(pool(), name, json::object()).is_not_mine()) << name;
}

}  // namespace
}  // namespace qv::food

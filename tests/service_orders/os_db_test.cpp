// The service-order side dispatcher through the channels the screens use, on
// a private database brought to the last schema step: the status rules over
// real rows, the lists and counts, the dashboard, the checkout read, the full
// read, the agenda and the vehicles; and the schema steps on a terminal and
// on a server whose owner run cannot happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include "app/router.hpp"
#include "catalog/customers_table.hpp"
#include "db/base_tables.hpp"
#include "db/connection.hpp"
#include "db/owner_test_env.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "service_orders/os_dispatch.hpp"
#include "service_orders/os_db_fixture.hpp"
#include "service_orders/os_schema.hpp"
#include "service_orders/os_status.hpp"
#include "service_orders/os_tables.hpp"
#include "stock/stock_schema.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::service_orders {
namespace {

// Added to each object payload by with_user(), so the tests below list only the fields they are
// about.
const json kUser = {{"id", 1}, {"nome", "admin"}};

// Registered during static initialisation, before the tests start. Google Test owns the
// environment and deletes it, so nothing here frees the pointer.
test_db::OsDatabase* const shared =
    static_cast<test_db::OsDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::OsDatabase(4)));

// The database outlives each test and only its rows are wiped, so every test starts from empty
// order, agenda, vehicle and customer tables and may reuse the same order ids. Agenda and vehicle
// ids are assigned on save, so tests keep the id they get back instead of assuming one.
class OsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // pool.
    ASSERT_TRUE(shared->pool);
    // Rows that refer to an order go before ORDENS_SERVICO, and CLIENTES goes last, after the
    // tables that name a customer. ESTOQUE is not in the list, which is why product() removes its
    // own row before inserting it.
    for (auto t : {"FINANCE_TERMS", "ORDENS_SERVICO_ITENS", "ORDENS_SERVICO_PAGAMENTOS", "ORDENS_SERVICO",
                   "OS_AGENDA", "CLIENTES_VEICULOS", "CLIENTES"})
      shared->tdb->exec(std::string("DELETE FROM ") + t);
    // Only this key is removed and the other settings stay. The next order number depends on it,
    // so a value left by another test would change the expected 1.
    shared->tdb->exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
  }
  const db::DbPool& pool() { return *shared->pool; }
  db::Connection& admin() { return shared->tdb->admin(); }
  // Takes a copy, so the caller's payload is not changed. A bare id such as 12 or "15" cannot
  // carry a user and goes through as it is.
  static json with_user(json payload) {
    if (payload.is_object()) payload["user"] = kUser;
    return payload;
  }
  // Success here means that the channel answered with a value, not that the operation was
  // accepted: some channels report a refusal as a value with "success" false, and those are read
  // through this helper too.
  json ok(std::string_view channel, const json& payload = json::object()) {
    return test::channel_ok(pool(), channel, with_user(payload));
  }
  // For channels that answer with an error; returns its text so that a test can compare the whole
  // message.
  std::string fails(std::string_view channel, const json& payload = json::object()) {
    return test::channel_fails(pool(), channel, with_user(payload));
  }
  // Reads through the admin connection, past the channels, so a test sees what was really stored
  // and not what a channel reports.
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(admin(), sql, std::move(params));
  }
  // One order row: ID plus the given columns (constant names of the test).
  void order(int64_t id, const json& columns = json::object()) {
    // Starting with ID and one mark keeps the statement valid with no extra columns, as in
    // order(4401). With STATUS and VALOR_TOTAL it becomes three names and three marks. Names,
    // marks and params grow together in the loop, so they cannot get out of step.
    std::string names = "ID", marks = "?";
    std::vector<db::Param> params = {id};
    for (const auto& [k, v] : columns.items()) {
      names += "," + k;
      marks += ",?";
      // The JSON type picks the bound type: null becomes SQL NULL, 10 is bound as an integer and
      // 12.5 as a double.
      if (v.is_null()) params.emplace_back(std::monostate{});
      else if (v.is_string()) params.emplace_back(v.get<std::string>());
      else if (v.is_number_integer()) params.emplace_back(v.get<int64_t>());
      else params.emplace_back(v.get<double>());
    }
    auto r = admin().exec("INSERT INTO ORDENS_SERVICO (" + names + ") VALUES (" + marks + ")", params);
    // A fatal assertion in a helper returns from the helper only. The test is marked as failed but
    // its body goes on without the row, so later mismatches may follow from this one.
    ASSERT_TRUE(r) << r.error().text();
  }
  void customer(int64_t id, const std::string& name, const std::string& contact = "") {
    db::Param p[] = {id, name, contact};
    ASSERT_TRUE(admin().exec("INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (?, ?, ?)", p));
  }
  // Price 10, cost 4 and stock 7 are fixed for every product; the checkout test expects the cost
  // of 4. The row with the same id is deleted first because SetUp leaves ESTOQUE alone.
  void product(int64_t id, const std::string& name, const std::string& type = "Produto") {
    db::Param p[] = {id, name, type};
    admin().exec("DELETE FROM ESTOQUE WHERE ID = " + std::to_string(id));
    auto r = admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (?, "
        "?, ?, 10, 4, 7, 'UN')",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Each line is 2 units at 10, so it is worth 20. Without frozen_type the line stores a NULL
  // TIPO_ITEM, and with it the line keeps a type of its own that may differ from the product's.
  void item(int64_t os, int64_t product, const char* frozen_type = nullptr) {
    db::Param p[] = {os, product, frozen_type ? db::Param{std::string(frozen_type)} : db::Param{std::monostate{}}};
    ASSERT_TRUE(admin().exec(
        "INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM) VALUES (?, ?, 2, "
        "10, ?)",
        p));
  }
  void payment(int64_t os, double value, const std::string& method = "PIX") {
    db::Param p[] = {os, method, value};
    ASSERT_TRUE(admin().exec("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (?, ?, ?)", p));
  }
  // Keeps the order of the list, so comparing the result also checks the sorting of the channel.
  // Use sorted() where the order is not part of the check. A row without the key throws and fails
  // the test.
  static std::vector<int64_t> ids(const json& list, const char* key = "ID") {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r.at(key).get<int64_t>());
    return out;
  }
  std::vector<int64_t> sorted(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The path is joined at compile time, so QV_FIXTURES_DIR must be a string literal. A missing or
// malformed file makes the parser throw, which fails the test instead of giving an empty case
// list.
json status_cases() {
  std::ifstream in(QV_FIXTURES_DIR "/os_status_cases.json");
  return json::parse(in);
}

// One row per case of the shared table: the SQL forms, the open list and the
// finished list agree with the table's SQL column.
TEST_F(OsDb, StatusRulesOverRealRows) {
  const json cases = status_cases();
  std::vector<int64_t> closed, open;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Case 0 becomes order 1, so a failing id minus one is the position in the JSON table. Ids
    // rise with the position, which leaves both expected lists in ascending order.
    const int64_t id = int64_t(i) + 1;
    const json& c = cases[i];
    // The total of 10 keeps the rule for zero-total orders out of this test, so only status and
    // exit date decide. The day is 1 + i % 9, which stays a single digit behind the "0": case 8
    // gets 2024-05-09 and case 9 starts again at 2024-05-01.
    order(id, {{"STATUS", c["status"]}, {"VALOR_TOTAL", 10},
               {"DATA_SAIDA", c["exit"].get<bool>() ? json("2024-05-0" + std::to_string(1 + i % 9) + " 10:00:00")
                                                      : json(nullptr)}});
    (c["closedSql"].get<bool>() ? closed : open).push_back(id);
  }
  auto where = [&](std::string_view cond) {
    return sorted(ids(rows("SELECT ID FROM ORDENS_SERVICO os WHERE " + std::string(cond))));
  };
  EXPECT_EQ(where(kClosedOrderCondition), closed);
  EXPECT_EQ(where(kOpenOrderCondition), open);
  // The open ids were collected in ascending order, so walking them backwards gives the
  // newest-first order the screen list must have.
  std::vector<int64_t> newest_first(open.rbegin(), open.rend());
  EXPECT_EQ(ids(ok("get-ordens-servico")), newest_first);
  // Without filters this list stops at 30 rows, as FinishedListLimitSearchAndDateOrder shows, so
  // the comparison with every closed case holds only while the table has no more than 30 of them.
  const json finished = ok("get-os-finalizadas");
  EXPECT_EQ(sorted(ids(finished)), closed);
  // The undated closed orders come after every dated one.
  bool undated_seen = false;
  for (const auto& r : finished) {
    if (r["DATA_FINALIZACAO"].is_null()) undated_seen = true;
    else EXPECT_FALSE(undated_seen) << finished.dump();
  }
  // Without at least one undated row the loop above would pass without checking anything, so the
  // case table must keep a closed case that has no exit date.
  EXPECT_TRUE(undated_seen);
  // The completed form leaves out cancelled and abandoned orders.
  for (const auto& r : rows("SELECT STATUS FROM ORDENS_SERVICO os WHERE " + std::string(kCompletedOrderCondition)))
    EXPECT_FALSE(r["STATUS"] == "Abandono" || r["STATUS"] == "Cancelada") << r.dump();
}

TEST_F(OsDb, DispatcherNamesIdsAndInvalidIds) {
  // Channel names are matched with their case: "os.List" is left for another dispatcher, while
  // "os.list" is taken even with an empty payload.
  EXPECT_TRUE(os_dispatch(pool(), "os.List", json::object()).is_not_mine());
  EXPECT_TRUE(os_dispatch(pool(), "os.agenda.List", json::object()).is_not_mine());
  EXPECT_FALSE(os_dispatch(pool(), "os.list", json::object()).is_not_mine());
  order(7, {{"STATUS", "Na fila"}});
  order(9, {{"STATUS", "Na fila"}});
  order(15, {{"STATUS", "Na fila"}});
  // A usable osId wins over id, so 9 is read and not 7. An osId of 0 counts as not given and the
  // read falls back to id. The full read follows the same preference and also takes a bare id sent
  // as text.
  EXPECT_EQ(ok("os-get-for-pdv", {{"osId", 9}, {"id", 7}})["os"]["ID"], 9);
  EXPECT_EQ(ok("os-get-for-pdv", {{"osId", 0}, {"id", 7}})["os"]["ID"], 7);
  EXPECT_EQ(ok("os-get-for-pdv", {{"id", 7}})["os"]["ID"], 7);
  EXPECT_EQ(ok("get-os-completa-por-id", {{"osId", 9}, {"id", 7}})["os"]["ID"], 9);
  EXPECT_EQ(ok("get-os-completa-por-id", "15")["os"]["ID"], 15);
  // The full read reports a bad id as a value with "success" false, so it is read with ok(). The
  // checkout read answers a bad id with an error instead.
  const json invalid = {{"success", false}, {"message", "Identificador da OS inválido."}};
  for (const json& bad : {json(0), json(-3), json("abc"), json(nullptr), json{{"osId", 0}}})
    EXPECT_EQ(ok("get-os-completa-por-id", bad), invalid) << bad.dump();
}

TEST_F(OsDb, OpenListSearchDatesAndStatuses) {
  customer(1, "Maria 123 Souza");
  customer(2, "Pedro", "(11) 9123-0000");
  // Each order holds 123 in a different place: its own number, the appointment, the customer's
  // name, the phone (9123), the plate or the serial number. Order 303 does not contain it, and 306
  // does but is finished, so neither may appear in the search for 123.
  order(123, {{"STATUS", "Na fila"}});
  order(300, {{"STATUS", "Na fila"}, {"ID_AGENDAMENTO", 123}});
  order(301, {{"STATUS", "Na fila"}, {"ID_CLIENTE", 1}});
  order(302, {{"STATUS", "Na fila"}, {"ID_CLIENTE", 2}});
  order(303, {{"STATUS", "Na fila"}, {"MODELO", "x3000000000"}});
  order(304, {{"STATUS", "Na fila"}, {"PLACA", "ABC1234"}});
  order(305, {{"STATUS", "Na fila"}, {"NUMERO_SERIE", "SN-ABC-1234"}});
  order(306, {{"STATUS", "Finalizada"}, {"MODELO", "123"}});
  auto search = [&](const json& term) { return ids(ok("get-ordens-servico", {{"searchTerm", term}})); };
  // The plate and the serial number contain 123 too.
  EXPECT_EQ(search("123"), (std::vector<int64_t>{305, 304, 302, 301, 300, 123}));
  // Longer than any plate or chassis: searched, not refused.
  EXPECT_EQ(search("Maria 123 Souza da Silva Pereira"), (std::vector<int64_t>{}));
  // The customer's name is matched without regard to case.
  EXPECT_EQ(search("maria 123"), (std::vector<int64_t>{301}));
  // The term is trimmed first. 3000000000 is above the largest 32-bit integer, 2147483647, so it
  // must still be searched as text, here inside the model, and not fail as an order number.
  EXPECT_EQ(search(" 3000000000 "), (std::vector<int64_t>{303}));
  // Leading zeros add nothing to the value: order 123 by its number, and the one made from appointment 123.
  EXPECT_EQ(search("000000000123"), (std::vector<int64_t>{300, 123}));
  // The hyphen does not get in the way: the same term finds the plate stored as ABC1234 and the
  // serial number stored as SN-ABC-1234.
  EXPECT_EQ(search("abc-1234"), (std::vector<int64_t>{305, 304}));
  EXPECT_EQ(search("zzz"), (std::vector<int64_t>{}));

  order(400, {{"STATUS", "Na fila"}, {"DATA_ENTRADA", "2024-03-10 23:30:00"}});
  order(401, {{"STATUS", "Na fila"}, {"DATA_ENTRADA", "2024-03-11 00:00:01"}});
  order(402, {{"STATUS", "Na fila"}, {"DATA_ENTRADA", "2024-02-29 23:59:59"}});
  // The end date covers its whole day: 23:30 on the 10th is inside, one second past midnight on
  // the 11th is outside, and the last second of February is before the start.
  EXPECT_EQ(ids(ok("get-ordens-servico", {{"dataInicio", "2024-03-01"}, {"dataFim", "2024-03-10"}})),
            (std::vector<int64_t>{400}));
  // One bound alone does not filter this list. The ten rows are the seven open orders from above
  // plus 400, 401 and 402, although 402 lies before the start date and 401 after the end date of
  // the next call.
  EXPECT_EQ(ok("get-ordens-servico", {{"dataInicio", "2024-03-01"}}).size(), 10u);
  EXPECT_EQ(ok("get-ordens-servico", {{"dataFim", "2024-03-10"}}).size(), 10u);

  order(500, {{"STATUS", "EM EXECUÇÃO"}});
  order(501, {{"STATUS", "em execucao"}});
  order(502, {{"STATUS", " Em Execução "}});
  // Statuses are compared without case, accents or outer spaces, so three spellings in the rows
  // match one requested status.
  EXPECT_EQ(ids(ok("get-ordens-servico", {{"statuses", {"Em execução"}}})), (std::vector<int64_t>{502, 501, 500}));
  // An empty text and a number are not usable statuses, and with nothing usable left the filter is
  // dropped: the ten orders so far plus the three just added make 13.
  EXPECT_EQ(ok("get-ordens-servico", {{"statuses", {"", 5}}}).size(), 13u);
  // Pages of five: the whole list's rows in its order, each with the count.
  const json whole = ok("get-ordens-servico", {{"statuses", {"", 5}}});
  json paged = json::array();
  // Offsets 0, 5, 10 and 15 give pages of 5, 5, 3 and 0 rows. The last page is past the end on
  // purpose: it must be empty and still report the total of 13.
  for (int offset = 0; offset < 20; offset += 5) {
    const json page = ok("get-ordens-servico", {{"statuses", {"", 5}}, {"limit", 5}, {"offset", offset}});
    EXPECT_EQ(page["total"], 13) << offset;
    for (const auto& r : page["rows"]) paged.push_back(r);
  }
  EXPECT_EQ(paged, whole);
  // Walked by "after", an order opened between two page reads neither
  // repeats a row nor hides one, and every page still gives the whole count.
  json walked = json::array();
  std::optional<int64_t> after;
  // The reads give 5, 5, 3 and 0 rows. Order 900 arrives after the first read and has the highest
  // id, so it belongs before the rows already seen. With an offset it would push one row onto the
  // next page again; with "after" the walk only goes down from the last id.
  for (int read = 0; read < 4; ++read) {
    json ask{{"statuses", {"", 5}}, {"limit", 5}};
    if (after) ask["after"] = *after;
    const json page = ok("get-ordens-servico", ask);
    EXPECT_EQ(page["total"], read == 0 ? 13 : 14) << read;
    for (const auto& r : page["rows"]) walked.push_back(r);
    if (!walked.empty()) after = walked.back()["ID"].get<int64_t>();
    if (read == 0) order(900, {{"STATUS", "Na fila"}});
  }
  // Whole was read before order 900 existed, so the walk must equal it without 900, even though
  // the later totals count that order.
  EXPECT_EQ(walked, whole);
  // Order 900 is still at the top here, so skipping one row gives 502 and 501. The delete of 900
  // has to stay after this check.
  EXPECT_EQ(ids(ok("get-ordens-servico", {{"statuses", {"", 5}}, {"limit", 2}, {"offset", 1}})["rows"]),
            (std::vector<int64_t>{502, 501}));
  shared->tdb->exec("DELETE FROM ORDENS_SERVICO WHERE ID = 900");
  // Order 303 has no customer, so this row also shows the placeholder name. The size check below
  // makes the column list exact: an added column fails the test just as a missing one does.
  const json first = ok("get-ordens-servico", {{"searchTerm", "303"}}).at(0);
  for (auto key : {"ID", "ID_AGENDAMENTO", "DATA_ENTRADA", "EQUIPAMENTO", "TIPO_OBJETO", "PLACA", "MARCA", "MODELO",
                   "KM_ENTRADA", "PREVISAO_ENTREGA", "VALOR_TOTAL", "STATUS", "NOME_CLIENTE", "TELEFONE",
                   "NOME_TECNICO"})
    EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["NOME_CLIENTE"], "Cliente não identificado");
  EXPECT_EQ(first.size(), 15u);
}

TEST_F(OsDb, FinishedListLimitSearchAndDateOrder) {
  for (int i = 1; i <= 35; ++i)
    order(i, {{"STATUS", "Finalizada"}, {"VALOR_TOTAL", 5}, {"DATA_SAIDA", "2024-04-01 10:00:00"}});
  // 35 finished orders were inserted, and the list without filters stops at 30.
  EXPECT_EQ(ok("get-os-finalizadas").size(), 30u);
  // The names check that search ignores case and accents: "joao" must find JOÃO and João but not
  // Joana. The result comes by exit date, newest first, so 101 is ahead of 100.
  customer(1, "JOÃO DA SILVA");
  customer(2, "João Pereira");
  customer(3, "Joana");
  order(100, {{"STATUS", "Entregue"}, {"ID_CLIENTE", 1}, {"DATA_SAIDA", "2024-05-01 10:00:00"}});
  order(101, {{"STATUS", "Entregue"}, {"ID_CLIENTE", 2}, {"DATA_SAIDA", "2024-05-02 10:00:00"}});
  order(102, {{"STATUS", "Entregue"}, {"ID_CLIENTE", 3}, {"DATA_SAIDA", "2024-05-03 10:00:00"}});
  // Total zero with an exit date: listed although its status is open.
  order(103, {{"STATUS", "Na fila"}, {"VALOR_TOTAL", 0}, {"DATA_SAIDA", "2024-05-04 10:00:00"}});
  order(104, {{"STATUS", "Na fila"}, {"VALOR_TOTAL", 0}});
  EXPECT_EQ(ids(ok("get-os-finalizadas", {{"searchTerm", "joao"}})), (std::vector<int64_t>{101, 100}));
  // The end date includes its whole day, so order 103, out at 10:00 on the 4th, is listed. A start
  // date alone does filter here, unlike in the open list.
  EXPECT_EQ(ids(ok("get-os-finalizadas", {{"dataInicio", "2024-05-02"}, {"dataFim", "2024-05-04"}})),
            (std::vector<int64_t>{103, 102, 101}));
  EXPECT_EQ(ids(ok("get-os-finalizadas", {{"dataInicio", "2024-05-03"}})), (std::vector<int64_t>{103, 102}));
  // An equal statement count proves that the reversed period is refused before any SQL runs, not
  // after an empty query.
  const uint64_t before = db::statements_run();
  EXPECT_EQ(fails("get-os-finalizadas", {{"dataInicio", "2024-02-01"}, {"dataFim", "2024-01-31"}}),
            "A data inicial deve ser anterior ou igual à data final.");
  EXPECT_EQ(db::statements_run(), before);
}

TEST_F(OsDb, NextNumberOpenTotalsAndCustomerOrders) {
  EXPECT_EQ(ok("get-proximo-numero-os"), 1);
  const json totals = ok("get-total-os-abertas");
  // A missing key reads as -1, so it cannot pass for a zero total. This also checks that totals
  // over no rows come back as numbers.
  for (auto key : {"TOTAL", "TOTAL_ENTREGA_PENDENTE", "TOTAL_AGUARDANDO_APROVACAO", "TOTAL_AGUARDANDO_PECAS",
                   "TOTAL_ENTREGUE_AGUARD_PAG", "TOTAL_ENTREGUE_AGUARDANDO_PAGAMENTO"})
    EXPECT_EQ(totals.value(key, -1.0), 0.0) << key;
  EXPECT_EQ(totals["TOTAL_ENTREGUE_AGUARDANDO_PAGAMENTO"], totals["TOTAL_ENTREGUE_AGUARD_PAG"]);

  // The next number is the larger of the configured one and the highest order id plus one: with
  // 500 configured and order 120 the answer is 500, and once order 800 exists it is 801.
  shared->tdb->exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PROXIMO_NUMERO_OS', '500')");
  order(120, {{"STATUS", "Entregue, aguardando pagamento"}, {"VALOR_TOTAL", 30}, {"ID_CLIENTE", 4}});
  EXPECT_EQ(ok("get-proximo-numero-os"), 500);
  order(800, {{"STATUS", "Entrega pendente"}, {"VALOR_TOTAL", 12.5}, {"ID_CLIENTE", 4}});
  EXPECT_EQ(ok("get-proximo-numero-os"), 801);
  const json t = ok("get-total-os-abertas");
  // 30 from order 120 plus 12.5 from order 800. Each amount also shows up alone under its own
  // status below.
  EXPECT_EQ(t["TOTAL"], 42.5);
  EXPECT_EQ(t["TOTAL_ENTREGA_PENDENTE"], 12.5);
  EXPECT_EQ(t["TOTAL_ENTREGUE_AGUARDANDO_PAGAMENTO"], 30.0);
  // The payload is the bare customer id, sent straight to the channel helper. Number and text
  // forms must find the same two orders.
  EXPECT_EQ(ids(test::channel_ok(pool(), "get-os-by-customer", 4)), (std::vector<int64_t>{800, 120}));
  EXPECT_EQ(ids(test::channel_ok(pool(), "get-os-by-customer", "4")).size(), 2u);
}

TEST_F(OsDb, DashboardMembers) {
  order(1, {{"STATUS", "Na fila"}});
  // The exit in 2020 keeps this order out of the current month, so the test does not depend on the
  // day it runs. The order still counts in ordensPorStatus, which therefore has two entries, while
  // osAbertas counts only order 1.
  order(2, {{"STATUS", "Finalizada"}, {"VALOR_TOTAL", 50}, {"DATA_SAIDA", "2020-01-01 10:00:00"}});
  payment(2, 50);
  const json r = ok("get-os-dashboard-data");
  EXPECT_EQ(r["success"], true);
  const json& d = r["data"];
  EXPECT_EQ(d.size(), 10u);
  for (auto key : {"osAbertas", "entregaPendente", "osFinalizadasMes", "faturamentoMes", "ordensPorStatus",
                   "ordensPorStatusMes", "entradasMensais", "finalizacoesMensais", "osAbertasPorTecnico",
                   "pagamentosPorMetodo"})
    EXPECT_TRUE(d.contains(key)) << key;
  EXPECT_EQ(d["osAbertas"], 1);
  EXPECT_EQ(d["osAbertasPorTecnico"], json::parse(R"([{"TECNICO": "Não definido", "TOTAL": 1}])"));
  EXPECT_EQ(d["ordensPorStatus"].size(), 2u);
}

// Run by ctest under faketime in a zone whose local date is still January
// while UTC is already in February: the months follow the local calendar.
TEST_F(OsDb, DashboardMonthsUnderAFixedClock) {
  // Only the presence of the variable is tested, so any value turns the test on. The expected
  // months hold only under the fixed January clock, hence the skip in an ordinary run.
  if (std::getenv("QV_FAKETIME_JANUARY") == nullptr) GTEST_SKIP() << "só sob faketime (ctest)";
  // The two orders sit on either side of both limits. An entry at midnight on 1 August is inside
  // the period and one a second earlier is outside; an exit on the evening of 31 January belongs
  // to the month and one at 00:30 on 1 February does not. Only order 1 counts, with its 10.
  order(1, {{"STATUS", "Finalizada"}, {"VALOR_TOTAL", 10}, {"DATA_ENTRADA", "2024-08-01 00:00:00"},
            {"DATA_SAIDA", "2025-01-31 20:00:00"}});
  order(2, {{"STATUS", "Finalizada"}, {"VALOR_TOTAL", 20}, {"DATA_ENTRADA", "2024-07-31 23:59:59"},
            {"DATA_SAIDA", "2025-02-01 00:30:00"}});
  payment(1, 10, "DINHEIRO");
  const json d = ok("get-os-dashboard-data")["data"];
  EXPECT_EQ(d["osFinalizadasMes"], 1);
  EXPECT_EQ(d["faturamentoMes"], 10.0);
  EXPECT_EQ(d["entradasMensais"], json::parse(R"([{"ANO": 2024, "MES": 8, "TOTAL": 1}])"));
  EXPECT_EQ(d["pagamentosPorMetodo"], json::parse(R"([{"METODO": "DINHEIRO", "TOTAL": 10.0}])"));
}

TEST_F(OsDb, CheckoutReadAndItsRefusals) {
  EXPECT_EQ(fails("os-get-for-pdv", {{"id", 0}}), "Informe um número de OS válido.");
  EXPECT_EQ(fails("os-get-for-pdv", {{"id", 999}}), "OS #999 não encontrada.");
  customer(3, "Ana", "9999");
  product(50, "Tela");
  product(51, "Apagado");
  order(10, {{"STATUS", "Aguardando peças"}, {"ID_CLIENTE", 3}, {"VALOR_TOTAL", 20}});
  item(10, 50);
  item(10, 51);
  // The product goes after its item was stored, which leaves a line that points at nothing. The
  // checkout read drops such a line, so one of the two is returned.
  shared->tdb->exec("DELETE FROM ESTOQUE WHERE ID = 51");
  // A payment row of zero does not block the checkout. Order 13 below has 15 paid and is refused,
  // so the paid value decides and not the existence of a row.
  payment(10, 0);
  const json r = ok("os-get-for-pdv", {{"id", 10}});
  EXPECT_EQ(r["os"]["CLIENTE_NOME"], "Ana");
  EXPECT_EQ(r["os"].size(), 11u);
  ASSERT_EQ(r["itens"].size(), 1u);
  const json& line = r["itens"][0];
  // Comparing the whole set of names catches both a missing and an added field, which a contains()
  // check per key would not.
  std::set<std::string> keys;
  for (const auto& [k, v] : line.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"ID_PRODUTO", "DESCRICAO", "CODIGO_BARRAS", "TIPO_ITEM", "QUANTIDADE",
                                         "PRECO_UNITARIO", "CUSTO_UNITARIO", "ESTOQUE_ATUAL", "EH_PESAVEL",
                                         "UNIDADE_SAIDA"}));
  EXPECT_EQ(line["CUSTO_UNITARIO"], 4.0);

  order(11, {{"STATUS", "Finalizada"}, {"DATA_SAIDA", "2024-01-01 10:00:00"}});
  order(12, {{"STATUS", "Entregue, não aprov."}, {"DATA_SAIDA", "2024-01-01 10:00:00"}});
  order(13, {{"STATUS", "Na fila"}});
  payment(13, 15);
  // Both closed orders have an exit date and get the same refusal, once with the id in an object
  // and once as a bare number.
  EXPECT_EQ(fails("os-get-for-pdv", {{"id", 11}}), "OS #11 encerrada. Reabra a OS para faturá-la no PDV.");
  EXPECT_EQ(fails("os-get-for-pdv", 12), "OS #12 encerrada. Reabra a OS para faturá-la no PDV.");
  EXPECT_EQ(fails("os-get-for-pdv", {{"osId", 13}}),
            "OS #13 possui pagamentos registrados. Conclua-a na tela de Ordens de Serviço.");
}

TEST_F(OsDb, FullRead) {
  EXPECT_EQ(ok("get-os-completa-por-id", 999),
            (json{{"success", false}, {"message", "Ordem de Serviço com ID 999 não encontrada."}}));
  // The product is a "Produto" but its order line is stored as "Serviço". The full read must
  // return the line's own type, so a later change to the product does not alter old orders.
  product(60, "Troca de tela", "Produto");
  product(61, "Peça apagada");
  order(20, {{"STATUS", "Finalizada"}, {"DATA_SAIDA", "2024-01-01 10:00:00"}, {"VALOR_TOTAL", 20}});
  item(20, 60, "Serviço");
  item(20, 61);
  shared->tdb->exec("DELETE FROM ESTOQUE WHERE ID = 61");
  payment(20, 20, "DINHEIRO");
  json r = ok("get-os-completa-por-id", {{"osId", 20}});
  EXPECT_EQ(r["success"], true);
  // An order without a customer gets a placeholder name, but the contact and the technician's name
  // stay null, so the caller must handle null for those two.
  EXPECT_EQ(r["os"]["NOME"], "Cliente não identificado");
  EXPECT_TRUE(r["os"]["CONTATO"].is_null());
  EXPECT_TRUE(r["os"]["NOME_TECNICO"].is_null());
  // An exact column count: adding a column to the order read means changing this number too.
  EXPECT_EQ(r["os"].size(), 45u);
  ASSERT_EQ(r["itens"].size(), 1u);
  EXPECT_EQ(r["itens"][0]["TIPO"], "Serviço");
  EXPECT_EQ(r["itens"][0]["DESCRICAO"], "Troca de tela");
  EXPECT_EQ(r["pagamentos"], json::parse(R"([{"METODO": "DINHEIRO", "VALOR": 20.0}])"));
  EXPECT_TRUE(r["finance"].is_null());

  // Stored terms that cannot be parsed come back as null and the rest of the order is still
  // returned, so one bad row does not make the order unreadable.
  shared->tdb->exec("INSERT INTO FINANCE_TERMS (ID_OS, DADOS) VALUES (20, 'não é json')");
  EXPECT_TRUE(ok("get-os-completa-por-id", 20)["finance"].is_null());
  shared->tdb->exec("UPDATE FINANCE_TERMS SET DADOS = '{\"installments\": []}' WHERE ID_OS = 20");
  EXPECT_EQ(ok("get-os-completa-por-id", 20)["finance"], json::parse(R"({"installments": []})"));
}

TEST_F(OsDb, AgendaStepAndOperations) {
  for (auto ix : {"IX_OS_AGENDA_DATA", "IX_OS_AGENDA_TEC", "IX_OS_ID_AGENDAMENTO"})
    EXPECT_TRUE(*db::index_exists(pool(), ix)) << ix;
  EXPECT_TRUE(*db::column_exists(pool(), "ORDENS_SERVICO", "ID_AGENDAMENTO"));
  // The shared database already ran both steps when it was made, so here they must return from
  // their ready flags without a single statement.
  const uint64_t before = db::statements_run();
  EXPECT_TRUE(ensure_os_agenda_schema(pool()));
  EXPECT_TRUE(ensure_os_vehicle_schema(pool()));
  EXPECT_EQ(db::statements_run(), before);

  auto save = [&](json p) { return ok("os-agenda-save", p)["id"].get<int64_t>(); };
  // One save covers the clean-up rules. A date without a time becomes 09:00 for the start and
  // 10:00 for the end; title and status are trimmed and the status is put in upper case; long
  // texts are cut to 120, 100, 100 and 500; a non-numeric osId becomes null; the text "12" becomes
  // the number 12.
  const int64_t a = save({{"titulo", " Visita "}, {"dataInicio", "2025-03-10"}, {"dataFim", "2025-03-10"},
                          {"status", "confirmado "}, {"equipamento", std::string(200, 'e')},
                          {"marca", std::string(150, 'm')}, {"modelo", std::string(150, 'o')},
                          {"observacao", std::string(600, 'x')}, {"osId", "abc"}, {"clienteId", "12"}});
  // A time without seconds is completed with zeros, an empty end is stored as null, and a missing
  // status on a new appointment becomes AGENDADO.
  const int64_t b = save({{"titulo", "Revisão"}, {"dataInicio", "2025-03-11T14:30"}, {"dataFim", ""}});
  const int64_t c = save({{"titulo", "Entrega"}, {"dataInicio", "2025-03-12T14:30:15"}, {"status", "concluido"}});
  const json stored = rows("SELECT * FROM OS_AGENDA WHERE ID = ?", {a}).at(0);
  EXPECT_EQ(stored["TITULO"], "Visita");
  EXPECT_EQ(stored["DATA_INICIO"], "2025-03-10T09:00:00.000");
  EXPECT_EQ(stored["DATA_FIM"], "2025-03-10T10:00:00.000");
  EXPECT_EQ(stored["STATUS"], "CONFIRMADO");
  EXPECT_EQ(stored["EQUIPAMENTO"].get<std::string>().size(), 120u);
  EXPECT_EQ(stored["MARCA"].get<std::string>().size(), 100u);
  EXPECT_EQ(stored["MODELO"].get<std::string>().size(), 100u);
  EXPECT_EQ(stored["OBSERVACAO"].get<std::string>().size(), 500u);
  EXPECT_TRUE(stored["ID_OS"].is_null());
  EXPECT_EQ(stored["ID_CLIENTE"], 12);
  const json sb = rows("SELECT * FROM OS_AGENDA WHERE ID = ?", {b}).at(0);
  EXPECT_EQ(sb["DATA_INICIO"], "2025-03-11T14:30:00.000");
  EXPECT_TRUE(sb["DATA_FIM"].is_null());
  EXPECT_EQ(sb["STATUS"], "AGENDADO");
  EXPECT_EQ(rows("SELECT DATA_INICIO FROM OS_AGENDA WHERE ID = ?", {c}).at(0)["DATA_INICIO"],
            "2025-03-12T14:30:15.000");
  // An edit that sends no status (the form's was left as it read it) keeps
  // the one an order made of the appointment set meanwhile; a sent one is written.
  ASSERT_TRUE(admin().exec("UPDATE OS_AGENDA SET STATUS = 'EM_ATENDIMENTO' WHERE ID = " + std::to_string(b)));
  EXPECT_EQ(save({{"id", b}, {"titulo", "Revisão geral"}, {"dataInicio", "2025-03-11T14:30"}}), b);
  EXPECT_EQ(rows("SELECT STATUS, TITULO FROM OS_AGENDA WHERE ID = ?", {b}).at(0),
            (json{{"STATUS", "EM_ATENDIMENTO"}, {"TITULO", "Revisão geral"}}));
  EXPECT_EQ(save({{"id", b}, {"titulo", "Revisão geral"}, {"dataInicio", "2025-03-11T14:30"}, {"status", "concluido"}}), b);
  EXPECT_EQ(rows("SELECT STATUS FROM OS_AGENDA WHERE ID = ?", {b}).at(0)["STATUS"], "CONCLUIDO");
  // An empty status is not the same as one left out: left out, the stored status is kept, while an
  // empty one is written as the default AGENDADO.
  EXPECT_EQ(save({{"id", b}, {"titulo", "Revisão geral"}, {"dataInicio", "2025-03-11T14:30"}, {"status", ""}}), b);
  EXPECT_EQ(rows("SELECT STATUS FROM OS_AGENDA WHERE ID = ?", {b}).at(0)["STATUS"], "AGENDADO");

  // The title is not cut like the other texts. At 200 characters it reaches the database and comes
  // back as a message about the field size.
  EXPECT_TRUE(fails("os-agenda-save", {{"titulo", std::string(200, 't')}, {"dataInicio", "2025-03-10"}})
                  .starts_with("Um valor informado é grande demais para o campo (código Firebird 335544914)."));
  EXPECT_EQ(fails("os-agenda-save", {{"titulo", "  "}, {"dataInicio", "2025-03-10"}}),
            "Informe o título do agendamento.");
  EXPECT_EQ(fails("os-agenda-save", {{"titulo", "X"}, {"dataInicio", "2025-03"}}),
            "Informe a data/hora de início do agendamento.");

  // The end day is covered up to its end, so b at 14:30 on the 11th is listed and c on the 12th is
  // not. The rows come in order of their start.
  const json listed = ok("os-agenda-list", {{"dataInicio", "2025-03-10"}, {"dataFim", "2025-03-11"}});
  EXPECT_EQ(ids(listed), (std::vector<int64_t>{a, b}));
  // b was saved without equipment or customer; in the list both read as empty text and not as
  // null.
  EXPECT_EQ(listed[1]["EQUIPAMENTO"], "");
  EXPECT_EQ(listed[1]["NOME_CLIENTE"], "");
  // None of the three has an order yet, but c is concluded, so the filter leaves it out as well.
  // Only a real boolean turns the filter on: the text "true" on the next line returns all three.
  EXPECT_EQ(ids(ok("os-agenda-list", {{"onlyUnlinked", true}})), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(ids(ok("os-agenda-list", {{"onlyUnlinked", "true"}})), (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(ids(ok("os-agenda-list", {{"status", "todos"}})).size(), 3u);
  EXPECT_EQ(ids(ok("os-agenda-list", {{"status", "concluido"}})), (std::vector<int64_t>{c}));

  // Turned into an order elsewhere, then saved from a row read before: the link stays.
  order(4401);
  ASSERT_TRUE(admin().exec("UPDATE OS_AGENDA SET ID_OS = 4401, STATUS = 'EM_ATENDIMENTO' WHERE ID = " + std::to_string(b)));
  // The payload has no osId, so the save must not touch the link. The three cases are told apart:
  // a missing key keeps the link, null clears it and a number sets it.
  save({{"id", b}, {"titulo", "Revisão"}, {"dataInicio", "2025-03-11T14:30"}, {"status", "EM_ATENDIMENTO"}});
  EXPECT_EQ(rows("SELECT ID_OS FROM OS_AGENDA WHERE ID = ?", {b}).at(0)["ID_OS"], 4401);
  EXPECT_EQ(ids(ok("os-agenda-list", {{"onlyUnlinked", true}})), (std::vector<int64_t>{a}));
  // The link emptied by the user is cleared; another number replaces it.
  save({{"id", b}, {"titulo", "Revisão"}, {"dataInicio", "2025-03-11T14:30"}, {"status", "EM_ATENDIMENTO"}, {"osId", nullptr}});
  EXPECT_TRUE(rows("SELECT ID_OS FROM OS_AGENDA WHERE ID = ?", {b}).at(0)["ID_OS"].is_null());
  save({{"id", b}, {"titulo", "Revisão"}, {"dataInicio", "2025-03-11T14:30"}, {"status", "EM_ATENDIMENTO"}, {"osId", 4401}});
  EXPECT_EQ(rows("SELECT ID_OS FROM OS_AGENDA WHERE ID = ?", {b}).at(0)["ID_OS"], 4401);

  EXPECT_EQ(ok("os-agenda-delete", json(a)), (json{{"success", true}}));
  EXPECT_EQ(ok("os-agenda-delete", {{"id", b}}), (json{{"success", true}}));
  // Deleting an id that does not exist still succeeds, so repeating a delete does no harm. Only an
  // id that is not a positive number is refused.
  EXPECT_EQ(ok("os-agenda-delete", {{"id", 987654}}), (json{{"success", true}}));
  EXPECT_EQ(ids(ok("os-agenda-list")), (std::vector<int64_t>{c}));
  for (const json& bad : {json(0), json{{"id", -1}}, json("x")})
    EXPECT_EQ(fails("os-agenda-delete", bad), "ID de agendamento inválido.") << bad.dump();
}

TEST_F(OsDb, Vehicles) {
  customer(5, "Dono");
  auto save = [&](json p) { return ok("os-vehicles-save", p)["id"].get<int64_t>(); };
  // The plate is stored in upper case without its hyphen, a double year keeps its first part
  // (2019), and the make is trimmed and put in upper case.
  const int64_t v9 = save({{"clienteId", 5}, {"placa", "abc-1d23"}, {"tipoVeiculo", "moto"}, {"kmUltimo", 5000},
                           {"anoFab", "2019/2020"}, {"marca", " honda "}});
  const json stored = rows("SELECT * FROM CLIENTES_VEICULOS WHERE ID = ?", {v9}).at(0);
  EXPECT_EQ(stored["PLACA"], "ABC1D23");
  EXPECT_EQ(stored["TIPO_VEICULO"], "MOTO");
  EXPECT_EQ(stored["ANO_FAB"], "2019");
  EXPECT_EQ(stored["MARCA"], "HONDA");
  // The same owner and plate update the active vehicle; mileage never drops.
  EXPECT_EQ(save({{"ID_CLIENTE", 5}, {"placa", "ABC1D23"}, {"tipoVeiculo", "BICICLETA"}, {"kmUltimo", 1000}}), v9);
  auto km = [&](int64_t id) { return rows("SELECT KM_ULTIMO FROM CLIENTES_VEICULOS WHERE ID = ?", {id}).at(0)["KM_ULTIMO"]; };
  EXPECT_EQ(km(v9), 5000);
  EXPECT_EQ(rows("SELECT TIPO_VEICULO FROM CLIENTES_VEICULOS WHERE ID = ?", {v9}).at(0)["TIPO_VEICULO"], "CARRO");
  EXPECT_EQ(save({{"clienteId", 5}, {"placa", "ABC1D23"}, {"kmUltimo", 7000}}), v9);
  EXPECT_EQ(km(v9), 7000);
  EXPECT_EQ(fails("os-vehicles-delete", 9), "Veículo inválido.");
  EXPECT_EQ(ok("os-vehicles-delete", {{"id", v9}}), (json{{"success", true}}));
  // The deleted vehicle no longer takes part in the match on owner and plate, so the same pair
  // makes a new row. Its negative mileage is stored as 0, and nothing is carried over from the
  // 7000 of the old one.
  const int64_t fresh = save({{"clienteId", 5}, {"placa", "ABC1D23"}, {"kmUltimo", -4}});
  EXPECT_NE(fresh, v9);
  EXPECT_EQ(km(fresh), 0);
  EXPECT_EQ(ids(ok("os-vehicles-list", {{"clienteId", 5}})), (std::vector<int64_t>{fresh}));
  // Part of a plate in lower case is enough to find the vehicle. The long text on the next line
  // finds nothing and must not fail for its length.
  EXPECT_EQ(ids(ok("os-vehicles-list", {{"query", "abc1"}})), (std::vector<int64_t>{fresh}));
  EXPECT_EQ(ids(ok("os-vehicles-list", {{"query", "ABC1D23 do cliente Dono"}})), (std::vector<int64_t>{}));
  EXPECT_EQ(fails("os-vehicles-save", {{"clienteId", 5}, {"placa", "ab-12"}}),
            "Informe uma placa válida para o veículo.");
  EXPECT_EQ(fails("os-vehicles-save", {{"placa", "ab-123"}}), "Selecione o cliente proprietário do veículo.");

  // A plate made only of spaces and a hyphen has nothing left to search for, and the answer is an
  // empty list instead of every order.
  EXPECT_EQ(ok("os-vehicles-history", {{"placa", " - "}}), json::array());
  // Odd orders store the plate in lower case with outer spaces and even ones store it clean; both
  // must match. Of the 55 matches the newest 50 are returned, so the list starts at 55.
  for (int i = 1; i <= 55; ++i) order(i, {{"STATUS", "Na fila"}, {"PLACA", i % 2 ? " abc1d23 " : "ABC1D23"}});
  // This order is tied to the vehicle by id only and has no plate, so the plate search misses it.
  // With both plate and id given, either one is enough, and 60 comes first as the newest.
  order(60, {{"STATUS", "Na fila"}, {"ID_VEICULO", fresh}});
  const json history = ok("os-vehicles-history", {{"placa", "abc1d23"}});
  EXPECT_EQ(history.size(), 50u);
  EXPECT_EQ(history[0]["ID"], 55);
  EXPECT_EQ(ids(ok("os-vehicles-history", {{"veiculoId", fresh}})), (std::vector<int64_t>{60}));
  EXPECT_EQ(ok("os-vehicles-history", {{"placa", "abc1d23"}, {"veiculoId", fresh}})[0]["ID"], 60);
}

// Only the orders' own tables, the customers and the users: no agenda, no
// vehicles, no stock ledger.
void make_order_base_tables(test::OwnerSetup& env) {
  for (auto ddl : {kCreateOrdensServico, kCreateOrdensServicoItens, kCreateOrdensServicoPagamentos})
    env.db.exec(std::string(ddl));
  env.db.exec(std::string(catalog::kCreateClientes));
  // USUARIOS is taken by its position, so reordering kBaseTables would create another table here.
  env.db.exec(std::string(db::kBaseTables[0].create_statement));  // USUARIOS
}

// A terminal whose database lacks the agenda: every agenda operation and the
// order reads get the owner refusal, the dashboard still answers; once the
// server made the tables, the same calls succeed.
TEST(OsSchemaTerminal, RefusedUntilTheServerRanTheStep) {
  test::OwnerSetup env;
  make_order_base_tables(env);
  ASSERT_TRUE(db::grant_app_permissions());
  env.become_terminal();
  auto pool = env.app_pool();
  // The ready flags belong to the whole process and the shared database may already have set them.
  // Left set, the steps would be skipped on this new database and no refusal would appear.
  agenda_schema_ready().reset();
  vehicle_schema_ready().reset();
  const json payload = {{"user", kUser}};
  for (auto ch : {"get-ordens-servico", "os-agenda-list", "os-agenda-save", "os-agenda-delete"}) {
    auto o = app::dispatch_channel(pool, ch, payload);
    ASSERT_TRUE(o.is_error()) << ch;
    EXPECT_EQ(o.error, db::kTerminalSchemaRefusal) << ch;
  }
  EXPECT_TRUE(app::dispatch_channel(pool, "get-os-dashboard-data", payload).is_value());
  // A refused step must not be marked as done, or later calls would skip it and go on to tables
  // that are not there.
  EXPECT_FALSE(agenda_schema_ready().done());

  env.become_server();
  // The server's run uses flags of its own, so the process-wide ones stay unset. The terminal
  // calls below therefore have to check the schema themselves and find the tables, instead of
  // trusting a flag set in the same process.
  db::SchemaOnce agenda, vehicles;
  ASSERT_TRUE(ensure_os_agenda_schema(pool, agenda, env.tools.env()));
  ASSERT_TRUE(ensure_os_vehicle_schema(pool, vehicles, env.tools.env()));
  env.become_terminal();
  auto list = app::dispatch_channel(pool, "get-ordens-servico", payload);
  EXPECT_TRUE(list.is_value()) << list.error;
  auto agenda_list = app::dispatch_channel(pool, "os-agenda-list", payload);
  EXPECT_TRUE(agenda_list.is_value()) << agenda_list.error;
  // Clears what this database left in the process-wide flags, so the next test does not take its
  // tables as present.
  agenda_schema_ready().reset();
  vehicle_schema_ready().reset();
}

// Each money operation makes sure of the tables its own body touches: a
// deposit writes only the order's payment rows and runs no step, even when
// the agenda is missing; finalisation, reopen and cancel need the stock
// ledger and stop on its step before touching any order.
TEST(OsSchemaTerminal, EachMoneyOperationRunsItsOwnSteps) {
  test::OwnerSetup env;
  make_order_base_tables(env);
  env.db.exec("INSERT INTO ORDENS_SERVICO (ID, STATUS) VALUES (1, 'Na fila')");
  ASSERT_TRUE(db::grant_app_permissions());
  env.become_terminal();
  auto pool = env.app_pool();
  agenda_schema_ready().reset();
  vehicle_schema_ready().reset();
  stock::stock_schema_ready().reset();
  const json admin = {{"id", 1}, {"nome", "admin"}, {"privilegio", "Administrador"}};
  // The money channels take their fields under "input" with the user beside it, and report
  // refusals as values, so every call goes through channel_ok.
  const auto call = [&](const char* channel, json input) {
    return test::channel_ok(pool, channel, json{{"input", std::move(input)}, {"user", admin}});
  };
  // An empty request id is the body's first refusal: the call reached it.
  EXPECT_EQ(call("registrar-entrada-os", {{"requestId", ""}, {"osId", 1}, {"sessionId", 1}, {"motivo", ""}}),
            (json{{"message", "Identificador da operação inválido."}, {"success", false}, {"uncertain", false}}));
  // One payload serves all three channels, so it carries both osId and id. Its request id is not
  // empty, unlike the deposit's, and the answer is the schema refusal with "uncertain" false.
  for (auto ch : {"finalizar-pagamento-os", "reabrir-os", "cancelar-os"})
    EXPECT_EQ(call(ch, {{"requestId", "os-step-0000-0001"}, {"osId", 1}, {"id", 1}, {"motivo", ""}}),
              (json{{"message", db::kTerminalSchemaRefusal}, {"success", false}, {"uncertain", false}}))
        << ch;
  // Read through the admin connection to show that none of the refused operations changed the
  // order.
  auto status = env.db.admin().query("SELECT STATUS FROM ORDENS_SERVICO WHERE ID = 1");
  ASSERT_TRUE(status && status->size() == 1u);
  EXPECT_EQ(std::get<std::string>((*status)[0][0].value), "Na fila");
  EXPECT_FALSE(agenda_schema_ready().done());
  stock::stock_schema_ready().reset();
}

TEST(OsSchemaServer, BothRoutesFailingGiveBothReasons) {
  test::OwnerSetup env;
  env.db.exec(std::string(kCreateOrdensServico));
  ASSERT_TRUE(db::grant_app_permissions());
  auto pool = env.app_pool();
  // Hiding the tool makes the first route fail, and the second fails too, so the error has to
  // carry both reasons after the prefix, separated by a semicolon.
  env.tools.hidden = {"isql-fb"};
  db::SchemaOnce ready;
  auto r = ensure_os_agenda_schema(pool, ready, env.tools.env());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(std::string(kAgendaSchemaFailurePrefix) +
                                    "Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados.; "))
      << r.error();
  // The first reason with its separator takes 81 bytes in UTF-8, so a size above the prefix plus
  // 90 means that at least 10 bytes of a second reason follow.
  EXPECT_GT(r.error().size(), kAgendaSchemaFailurePrefix.size() + 90);
  // The flag stays unset after a failure, so a later call can try the step again.
  EXPECT_FALSE(ready.done());
  EXPECT_FALSE(*db::table_exists(env.admin_pool(), "OS_AGENDA"));
}

}  // namespace
}  // namespace qv::service_orders

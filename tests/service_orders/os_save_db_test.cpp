// The guarded create and edit of service orders through the channels the
// editor uses ("create-ordem-servico", "update-ordem-servico"), on a private
// database brought to the last schema step: the frame, the request claim,
// the save's checks, the re-pricing, the object received, the numbering and
// the appointment import, and two writers meeting on one order or number.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "platform/child_process.hpp"
#include "catalog/customers_table.hpp"
#include "db/base_tables.hpp"
#include "db/business_operations.hpp"
#include "db/owner_test_env.hpp"
#include "service_orders/os_operations.hpp"
#include "service_orders/os_db_fixture.hpp"
#include "service_orders/os_schema.hpp"
#include "service_orders/os_tables.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::service_orders {
namespace {

// The default caller holds neither the administrator role nor a permission flag. Its id 7 is also
// the actor in the fingerprint checks below.
const json kPlain = {{"id", 7}, {"nome", "caixa"}, {"privilegio", "Caixa"}};
const json kAdmin = {{"id", 1}, {"nome", "admin"}, {"privilegio", "Administrador"}};

// GoogleTest takes ownership of the environment and deletes it, so this pointer only borrows it.
// Registration happens during static initialization, ahead of the test run.
test_db::OsDatabase* const shared =
    static_cast<test_db::OsDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::OsDatabase(10)));

// Gives each test emptied tables and two customers. Saves go through the pool and the channel
// dispatch like an editor's call, while setup and checks use the separate admin connection.
class OsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
    // dereference a null pool.
    ASSERT_TRUE(shared->pool);
    // Lines and payments go before orders, and vehicles before customers, so no delete leaves a
    // row pointing at one already gone.
    for (auto t : {"BUSINESS_OPERATIONS", "ORDENS_SERVICO_ITENS", "ORDENS_SERVICO_PAGAMENTOS", "ORDENS_SERVICO",
                   "OS_AGENDA", "CLIENTES_VEICULOS", "CLIENTES", "ESTOQUE"})
      shared->tdb->exec(std::string("DELETE FROM ") + t);
    // With no stored next number and the sequence at 0, the first order of a test is expected to
    // be number 1.
    shared->tdb->exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
    shared->tdb->exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH 0");
    customer(5, "Dona Rita");
    customer(6, "Seu Jorge");
  }
  const db::DbPool& pool() { return *shared->pool; }
  db::Connection& admin() { return shared->tdb->admin(); }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  std::vector<json> rows(const std::string& sql, std::vector<db::Param> params = {}) {
    return test::query_json(admin(), sql, std::move(params));
  }
  // The text is pasted after FROM, so callers may add a WHERE clause to the table name.
  int64_t count(const std::string& from) { return rows("SELECT COUNT(*) AS N FROM " + from).at(0)["N"].get<int64_t>(); }
  // Row counts of every table a save may touch.
  std::vector<int64_t> snapshot() {
    std::vector<int64_t> out;
    for (auto t : {"BUSINESS_OPERATIONS", "ORDENS_SERVICO", "ORDENS_SERVICO_ITENS", "CLIENTES_VEICULOS", "OS_AGENDA",
                   "CONFIGURACOES"})
      out.push_back(count(t));
    return out;
  }
  void customer(int64_t id, const std::string& name) {
    db::Param p[] = {id, name};
    ASSERT_TRUE(admin().exec("INSERT INTO CLIENTES (ID, NOME) VALUES (?, ?)", p));
  }
  // The price is the catalogue price that the re-pricing compares with. Cost and stock are fixed,
  // since no check here depends on them.
  void product(int64_t id, double price, const std::string& type = "Produto") {
    db::Param p[] = {id, "Item " + std::to_string(id), type, price};
    auto r = admin().exec(
        "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (?, "
        "?, ?, ?, 4, 7, 'UN')",
        p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Zero-padding gives ids of 19 characters for numbers up to eight digits, inside the accepted
  // length of 16 to 64. For example, rid(1) is "os-request-00000001".
  static std::string rid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "os-request-%08d", n);
    return buf;
  }
  // A smallest valid order with the given changes applied on top. Under merge-patch rules nested
  // objects are merged, arrays are replaced and a null removes the key, so {"cliente", nullptr}
  // sends an order without a customer and not one with a null customer.
  static json data(json extra = json::object()) {
    json d = {{"status", "Na fila"},
              {"cliente", {{"id", 5}}},
              {"equipamento", {{"nome", "Notebook"}}},
              {"itens", json::array()},
              {"totais", {{"desconto", 0}, {"totalGeral", 0}}}};
    d.merge_patch(extra);
    return d;
  }
  json call(std::string_view channel, json input, const json& user) {
    return test::channel_ok(pool(), channel, json{{"input", std::move(input)}, {"user", user}});
  }
  // Overwrites any requestId and motivo in the order. Unless n is given, each call takes a fresh
  // request id, so two equal orders count as two requests and not as a replay.
  json create(json order, const json& user = kPlain, int n = 0) {
    order["requestId"] = rid(n ? n : ++next_);
    order["motivo"] = "";
    return call("create-ordem-servico", std::move(order), user);
  }
  // An edit carries the order under "osData" with the request id beside it, whereas a create has
  // both at the same level.
  json edit(int64_t id, json order, const json& user = kPlain) {
    json input = {{"osId", id}, {"osData", std::move(order)}, {"requestId", rid(++next_)}, {"motivo", ""}};
    return call("update-ordem-servico", std::move(input), user);
  }
  // The complete refusal reply. Comparing whole objects means that an extra or missing key fails
  // the test, not just a different message.
  static json refused(const std::string& message) {
    return json{{"message", message}, {"success", false}, {"uncertain", false}};
  }
  // Returns 0 when the create failed. The EXPECT records the failure but lets the caller go on,
  // and order_row(0) then throws because no such row is found.
  int64_t created(json order, const json& user = kPlain) {
    json r = create(std::move(order), user);
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    return r.value("newOsId", int64_t{0});
  }
  json order_row(int64_t id) { return rows("SELECT * FROM ORDENS_SERVICO WHERE ID = ?", {id}).at(0); }
  // Starts at 0 for each test, because GoogleTest builds a new fixture object and SetUp has
  // emptied the claims. It is not synchronized, so the threaded test numbers its requests itself.
  int next_ = 0;
};

// ----------------------------------------------------------------- frame

TEST_F(OsSave, FrameAnswersOnlyItsOperationsAndRefusesWithoutAUser) {
  // Operation names must match exactly: another case, a missing letter, a trailing space, a
  // sibling operation and the bare prefix are all left for other handlers.
  for (auto op : {"OS.SAVE.CREATE", "os.save.creat", "os.save.create ", "os.payment.final", "os.save"})
    EXPECT_TRUE(os_operations_dispatch(pool(), op, json::object()).is_not_mine()) << op;
  const auto before = snapshot();
  // A null user, an empty one, a null id and a missing id must get the same refusal. The request
  // ids are well formed, so they cannot be the cause.
  for (const json& user : {json(nullptr), json::object(), json{{"id", nullptr}}, json{{"nome", "x"}}}) {
    EXPECT_EQ(call("create-ordem-servico", data({{"requestId", rid(1)}}), user), refused("Autentique-se novamente."));
    EXPECT_EQ(call("update-ordem-servico", json{{"osId", 1}, {"requestId", rid(2)}}, user),
              refused("Autentique-se novamente."));
  }
  // No claim row was written either, so the refusal does not use up the request id.
  EXPECT_EQ(snapshot(), before);
}

// The server refuses the commit of this request's claim: the reply says the
// outcome is unknown, nothing remains, and the same request then succeeds once.
TEST_F(OsSave, RefusedCommitIsTheOnlyUncertainReply) {
  const std::string id = rid(900);
  // The flag row switches the trigger on and off as plain data, with no need to drop the trigger
  // between the two halves of the test.
  exec("CREATE TABLE QV_TEST_OS_REFUSE_FLAG (X INTEGER)");
  exec("INSERT INTO QV_TEST_OS_REFUSE_FLAG (X) VALUES (1)");
  exec("CREATE EXCEPTION QV_TEST_OS_COMMIT_REFUSED 'commit recusado pelo teste'");
  // RDB$RECORD_VERSION equals CURRENT_TRANSACTION only for a row version written by the committing
  // transaction itself. The exception therefore hits the save that made this claim and lets other
  // commits pass.
  exec("CREATE TRIGGER QV_TEST_OS_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (EXISTS (SELECT 1 FROM QV_TEST_OS_REFUSE_FLAG) AND EXISTS (SELECT 1 FROM BUSINESS_OPERATIONS "
       "WHERE REQUEST_ID = '" + id + "' AND RDB$RECORD_VERSION = CURRENT_TRANSACTION)) "
       "THEN EXCEPTION QV_TEST_OS_COMMIT_REFUSED; END");
  // An attachment reads the database triggers once: a pool opened now.
  auto fresh = db::build_pool(shared->tdb->config(2));
  ASSERT_TRUE(fresh) << db::db_error_message(fresh.error());
  json input = data({{"requestId", id}, {"motivo", ""}});
  // Captures input by reference, so repeated calls send the same request id and the changes made
  // to input further down are sent as well.
  const auto send = [&] {
    return test::channel_ok(*fresh, "create-ordem-servico", json{{"input", input}, {"user", kPlain}});
  };
  const auto before = snapshot();
  json reply = send();
  // Exactly message, success and uncertain, with no order number that a caller could take for a
  // saved order.
  EXPECT_EQ(reply.size(), 3u) << reply.dump();
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["uncertain"], true);
  // In words: the engine's text stays out of the reply.
  EXPECT_EQ(reply.value("message", ""), db::kConnectionInterrupted) << reply.dump();
  // The claim went with the rolled-back transaction. If it had stayed, the retry below could not
  // run as a new save.
  EXPECT_EQ(snapshot(), before);

  // With the flag table empty the trigger's condition is false, so the trigger left in the
  // database no longer stops a commit.
  exec("DELETE FROM QV_TEST_OS_REFUSE_FLAG");
  json again = send();
  EXPECT_EQ(again["success"], true) << again.dump();
  // The third send is a replay: it returns the stored reply, and the count below stays at one
  // order.
  EXPECT_EQ(send(), again);
  EXPECT_EQ(count("ORDENS_SERVICO"), 1);
  // A refusal of the body is certain.
  input["requestId"] = rid(901);
  input["status"] = "Finalizada";
  EXPECT_EQ(send()["uncertain"], false);
}

// ----------------------------------------------------------------- claim

TEST_F(OsSave, ClaimChecksTheRequestIdAndReplaysByteForByte) {
  const auto before = snapshot();
  // Lengths 15 and 65 lie just outside the accepted 16 to 64. The others have a valid length but
  // contain an underscore, a space or accented letters.
  for (std::string bad : {std::string(15, 'a'), std::string(65, 'a'), std::string("os_request_00000001"),
                          std::string("os request 00000001"), std::string("os-requisição-0001")}) {
    json input = data({{"requestId", bad}, {"motivo", ""}});
    EXPECT_EQ(call("create-ordem-servico", input, kPlain), refused("Identificador da operação inválido.")) << bad;
  }
  EXPECT_EQ(snapshot(), before);
  // The two lengths at the limits pass, and so does a JSON number, whose 16 digits are taken as
  // text.
  for (const json& good : {json(std::string(16, 'a')), json(std::string(64, 'B')), json(1234567890123456LL)}) {
    json input = data({{"requestId", good}, {"motivo", ""}});
    EXPECT_EQ(call("create-ordem-servico", input, kPlain)["success"], true) << good;
  }
  EXPECT_EQ(count("ORDENS_SERVICO"), 3);

  // A replay answers the stored reply and writes nothing.
  json input = data({{"requestId", rid(50)}, {"motivo", "primeira"}});
  const json first = call("create-ordem-servico", input, kPlain);
  ASSERT_EQ(first["success"], true);
  const auto after_first = snapshot();
  // Compares the serialized text, so a replay must match in number formatting as well as in
  // values.
  EXPECT_EQ(call("create-ordem-servico", input, kPlain).dump(), first.dump());
  EXPECT_EQ(snapshot(), after_first);
  // The stored text is what the fingerprint and reply were made of.
  const json stored = rows("SELECT FINGERPRINT, RESULT_JSON FROM BUSINESS_OPERATIONS WHERE REQUEST_ID = ?",
                           {rid(50)}).at(0);
  EXPECT_EQ(stored["RESULT_JSON"], first.dump());
  // The fingerprint covers the action, the user's id and the whole input, including the request id
  // and motivo. That is why the next two calls, one with another motivo and one from another user,
  // are refused.
  EXPECT_EQ(stored["FINGERPRINT"], db::operation_fingerprint("OS_CREATE", 7, input));

  json changed = input;
  changed["motivo"] = "outra";
  EXPECT_EQ(call("create-ordem-servico", changed, kPlain),
            refused("Identificador reutilizado com dados diferentes. Inicie uma nova operação."));
  EXPECT_EQ(call("create-ordem-servico", input, kAdmin),
            refused("Identificador reutilizado com dados diferentes. Inicie uma nova operação."));
  EXPECT_EQ(snapshot(), after_first);

  // A refused save leaves no claim: the same id proceeds once the cause is gone.
  json bad = data({{"requestId", rid(51)}, {"motivo", ""}, {"cliente", {{"id", 99}}}});
  EXPECT_EQ(call("create-ordem-servico", bad, kPlain), refused("Cliente não encontrado."));
  EXPECT_EQ(snapshot(), after_first);
  // The input now differs from the refused one under the same id. Had the earlier claim survived,
  // this call would be refused as reused with different data.
  bad["cliente"]["id"] = 5;
  EXPECT_EQ(call("create-ordem-servico", bad, kPlain)["success"], true);
}

// The fingerprint against an independent computation: sorted keys at every
// depth, compact separators, UTF-8 as it is, SHA-256 in lower-case hex.
TEST_F(OsSave, FingerprintMatchesPython) {
  // Nested keys given out of order, non-ASCII text and a decimal number are the places where two
  // JSON writers would most easily differ.
  const json input = {{"requestId", rid(1)}, {"z", {{"b", 1}, {"a", "ção"}}}, {"motivo", ""}, {"valor", 10.5}};
  const std::string doc = json{{"action", "OS_CREATE"}, {"actor", 7}, {"input", input}}.dump();
  platform::ChildCommand child{
      .program = "/usr/bin/python3",
      .args = {"-c", "import json,hashlib,sys; o=json.loads(sys.stdin.read()); print(hashlib.sha256(json.dumps(o,"
                     "sort_keys=True,separators=(',',':'),ensure_ascii=False).encode('utf-8')).hexdigest())"},
      .stdin_text = doc,
      .time_limit = std::chrono::seconds(20)};
  auto r = platform::run_child(child);
  ASSERT_TRUE(r && r->succeeded()) << (r ? r->err : r.error().text);
  // Python's print ends the line, so the line break is removed before the digests are compared.
  // The length check below then catches empty or partial output.
  std::string expected = r->out;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(db::operation_fingerprint("OS_CREATE", 7, input), expected);
}

// ----------------------------------------------------------------- save

TEST_F(OsSave, CreateWritesEveryColumnTheLinesAndTheReply) {
  product(30, 10);
  product(7, 25, "SERVIÇO");
  // Ids, quantities and prices arrive partly as text, with "25,00" using a decimal comma. The
  // total must match the lines: 2 × 10 + 1 × 25 = 45. The item type "servico" has to agree with
  // the catalogue's "SERVIÇO".
  json order = data({{"status", "Aguardando Peças"},
                     {"tecnicoId", "3"},
                     {"vendedorId", "7"},
                     {"itens", {{{"id", 30}, {"quantidade", 2}, {"preco", 10}, {"nome", "x"}},
                                {{"id", "7"}, {"quantidade", "1"}, {"preco", "25,00"}, {"tipo", "servico"}}}},
                     {"totais", {{"desconto", 0}, {"totalGeral", 45}}},
                     {"equipamento",
                      {{"nome", "Notebook Dell"}, {"marca", "Dell"}, {"modelo", "G15"}, {"cor", "Preto"},
                       {"numeroSerie", "SN1"}, {"acessorios", "Fonte"}}},
                     {"veiculo", {{"previsaoEntrega", "2025-03-10"}, {"garantiaDias", 90}, {"checklist", {{"b", 1}, {"a", true}}}}},
                     {"observacoes",
                      {{"defeitoInformado", "Não liga"}, {"laudoTecnico", "Fonte"}, {"servicoExecutado", ""}}}});
  const json reply = create(order);
  // A new order starts at revision 0, which is the value the first edit must send back.
  EXPECT_EQ(reply, (json{{"success", true}, {"newOsId", 1}, {"agendaId", nullptr}, {"revision", 0}}));
  const json row = order_row(1);
  EXPECT_EQ(row["ID_CLIENTE"], 5);
  EXPECT_EQ(row["ID_TECNICO"], 3);
  EXPECT_EQ(row["ID_VENDEDOR"], 7);
  EXPECT_EQ(row["EQUIPAMENTO"], "Notebook Dell");
  EXPECT_EQ(row["MARCA"], "Dell");
  EXPECT_EQ(row["MODELO"], "G15");
  EXPECT_EQ(row["COR"], "Preto");
  EXPECT_EQ(row["NUMERO_SERIE"], "SN1");
  EXPECT_EQ(row["ACESSORIOS"], "Fonte");
  EXPECT_EQ(row["TIPO_OBJETO"], "EQUIPAMENTO");
  EXPECT_EQ(row["ID_VEICULO"], nullptr);
  EXPECT_EQ(row["PLACA"], nullptr);
  // A date without a time is stored as 18:00 on that day.
  EXPECT_EQ(row["PREVISAO_ENTREGA"], "2025-03-10T18:00:00.000");
  EXPECT_EQ(row["GARANTIA_DIAS"], 90);
  // A missing number is stored as NULL, while the missing general remarks checked below are stored
  // as an empty string.
  EXPECT_EQ(row["GARANTIA_KM"], nullptr);
  // The checklist object is stored as compact JSON with its keys sorted.
  EXPECT_EQ(row["CHECKLIST_JSON"], "{\"a\":true,\"b\":1}");
  EXPECT_EQ(row["DEFEITO_RELATADO"], "Não liga");
  EXPECT_EQ(row["LAUDO_TECNICO"], "Fonte");
  EXPECT_EQ(row["SERVICO_EXECUTADO"], "");
  EXPECT_EQ(row["OBSERVACOES_GERAIS"], "");
  EXPECT_EQ(row["VALOR_DESCONTO"], 0.0);
  EXPECT_EQ(row["VALOR_TOTAL"], 45.0);
  EXPECT_EQ(row["STATUS"], "Aguardando Peças");
  EXPECT_EQ(row["ROW_VERSION"], 0);
  EXPECT_EQ(row["ID_AGENDAMENTO"], nullptr);
  EXPECT_EQ(row["DATA_SAIDA"], nullptr);
  EXPECT_NE(row["DATA_ENTRADA"], nullptr);
  // Ordering by the line's own id shows the order of writing. Product 7 comes first although 30
  // was sent first.
  const auto lines = rows("SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO FROM ORDENS_SERVICO_ITENS WHERE ID_OS = 1 "
                          "ORDER BY ID");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (json{{"ID_PRODUTO", 7}, {"QUANTIDADE", 1}, {"PRECO_UNITARIO", 25.0}}));
  EXPECT_EQ(lines[1], (json{{"ID_PRODUTO", 30}, {"QUANTIDADE", 2}, {"PRECO_UNITARIO", 10.0}}));
  // The stored setting moves to the number after the one just used, and it is kept as text.
  EXPECT_EQ(rows("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'PROXIMO_NUMERO_OS'").at(0)["VALOR"], "2");

  // Edit on the revision read: the row and the lines replaced, revision + 1.
  json change = data({{"revision", 0},
                      {"status", "Em Andamento"},
                      {"itens", {{{"id", 30}, {"quantidade", 3}, {"preco", 10}}}},
                      {"totais", {{"desconto", 0}, {"totalGeral", 30}}}});
  EXPECT_EQ(edit(1, change), (json{{"success", true}, {"newOsId", 1}, {"agendaId", nullptr}, {"revision", 1}}));
  EXPECT_EQ(order_row(1)["ROW_VERSION"], 1);
  EXPECT_EQ(order_row(1)["ID_TECNICO"], nullptr);
  EXPECT_EQ(order_row(1)["COR"], nullptr);
  // The line for product 7 is gone and product 30 appears once, so the old lines were removed
  // before the new one was written.
  EXPECT_EQ(rows("SELECT ID_PRODUTO, QUANTIDADE FROM ORDENS_SERVICO_ITENS WHERE ID_OS = 1"),
            (std::vector<json>{{{"ID_PRODUTO", 30}, {"QUANTIDADE", 3}}}));
}

TEST_F(OsSave, EditChecksRevisionStateAndStatus) {
  const int64_t id = created(data());
  // Sets the revision directly, to show that the check uses the stored value. The edit then sends
  // it as the text "3", which is read as a number.
  exec("UPDATE ORDENS_SERVICO SET ROW_VERSION = 3 WHERE ID = " + std::to_string(id));
  EXPECT_EQ(edit(id, data({{"revision", "3"}}))["revision"], 4);
  const auto before = snapshot();
  // The row is now at revision 4, so a second edit based on 3 is out of date and must not
  // overwrite the first.
  EXPECT_EQ(edit(id, data({{"revision", 3}})),
            refused("Esta OS foi alterada em outro terminal. Reabra os dados antes de salvar."));
  EXPECT_EQ(order_row(id)["ROW_VERSION"], 4);

  // The thirteen statuses pass byte for byte; anything else is refused.
  int64_t revision = 4;
  // "Abandono" is not in this list because it stamps the exit time, which would make the next edit
  // in the loop fail. The payments test covers it.
  for (std::string_view s : {"Na fila", "Aprovado, na fila", "Aguardando Aprovação", "Aguardando Peças",
                             "Entregue, Aguardando Pag.", "Em Andamento", "Entrega Pendente",
                             "Entrega pendente sem rep.", "Entrega pendente, não apro.", "Pago, entrega pendente",
                             "Entregue, não aprov.", "Entregue, sem reparo"}) {
    json r = edit(id, data({{"revision", revision}, {"status", s}}));
    ASSERT_EQ(r["success"], true) << s << " " << r.dump();
    // Every accepted edit raises the revision, so the next one has to send the value just
    // returned.
    revision = r["revision"].get<int64_t>();
    EXPECT_EQ(order_row(id)["STATUS"], s);
  }
  // "Entregue, sem reparo" without an exit time is still open.
  const auto steady = snapshot();
  // These differ from a valid status in case or a leading space, or belong to the finish and
  // cancel operations, or are empty or null. Folding is not applied here, so "NA FILA" is refused.
  for (const json& s : {json("Em andamento"), json(" Na fila"), json("Finalizada"), json("Cancelada"), json(""),
                        json(nullptr), json("NA FILA")}) {
    json d = data({{"revision", revision}});
    // Assigned after data() has run, because the merge patch would delete the key on null and test
    // a missing status instead.
    d["status"] = s;
    EXPECT_EQ(edit(id, d), refused("Status inválido para edição. Utilize os botões de finalizar ou cancelar."))
        << s;
  }
  json absent = data({{"revision", revision}});
  absent.erase("status");
  EXPECT_EQ(create(absent), refused("Status inválido para edição. Utilize os botões de finalizar ou cancelar."));
  EXPECT_EQ(snapshot(), steady);

  // Closed orders, and a missing one, need the reopen first.
  exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA = CURRENT_TIMESTAMP WHERE ID = " + std::to_string(id));
  const std::string closed = "OS encerrada. Utilize a operação de reabertura antes de editar.";
  EXPECT_EQ(edit(id, data({{"revision", revision}})), refused(closed));
  // A missing order gets the same answer as a closed one, and this input carries no revision, so
  // the state is checked before the revision.
  EXPECT_EQ(edit(999, data()), refused(closed));
  // Without an exit time the status alone closes the order, and it is folded first: the spaces and
  // lower case in ' entregue ' do not keep it open.
  exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA = NULL, STATUS = ' entregue ' WHERE ID = " + std::to_string(id));
  EXPECT_EQ(edit(id, data({{"revision", revision}})), refused(closed));
  EXPECT_EQ(edit(0, data()), refused("Identificador inválido."));
  (void)before;
}

TEST_F(OsSave, PaymentsAbandonAndClosingWithoutPayment) {
  product(10, 100);
  const json lines = {{{"id", 10}, {"quantidade", 1}, {"preco", 100}}};
  const int64_t id = created(data({{"itens", lines}, {"totais", {{"desconto", 0}, {"totalGeral", 100}}}}));
  // Recorded directly in the table, so 60 of the 100 is already paid before any of the edits
  // below.
  exec("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (" + std::to_string(id) +
       ", 'PIX', 60)");
  const std::string reconcile = "Concilie os pagamentos antes de reduzir o total ou encerrar a OS.";
  json lower = data({{"revision", 0}, {"itens", {{{"id", 10}, {"quantidade", 1}, {"preco", 100}}}},
                     {"totais", {{"desconto", 50}, {"totalGeral", 50}}}});
  // Sent by the administrator, so the discount right cannot be the reason. The new total of 50 is
  // below the 60 already paid.
  EXPECT_EQ(edit(id, lower, kAdmin), refused(reconcile));
  // A total equal to the 60 paid is allowed. Revision 0 is still valid, because the refused edit
  // did not raise it.
  lower["totais"] = {{"desconto", 40}, {"totalGeral", 60}};
  EXPECT_EQ(edit(id, lower, kAdmin)["success"], true);
  json abandon = data({{"revision", 1}, {"status", "Abandono"}, {"itens", lines},
                       {"totais", {{"desconto", 40}, {"totalGeral", 60}}}});
  // The total and the discount are unchanged here, so it is the status alone that requires the
  // payments to be settled first.
  EXPECT_EQ(edit(id, abandon), refused(reconcile));

  // Without payments "Abandono" stamps the exit time, which closes the order.
  const int64_t other = created(data());
  EXPECT_EQ(edit(other, data({{"revision", 0}, {"status", "Abandono"}}))["success"], true);
  EXPECT_NE(order_row(other)["DATA_SAIDA"], nullptr);
  EXPECT_EQ(edit(other, data({{"revision", 1}})),
            refused("OS encerrada. Utilize a operação de reabertura antes de editar."));

  // Closing without payment: only a no-repair status, without lines or payments.
  const std::string no_payment = "Encerramento sem pagamento exige OS sem produtos, serviços ou recebimentos.";
  // The flag together with a no-repair status, no lines and no payments is the one combination
  // here that stamps the exit time on creation.
  json close = data({{"status", "Entregue, não aprov."}, {"finalizeWithoutPayment", true}});
  const int64_t closed = created(close);
  EXPECT_NE(order_row(closed)["DATA_SAIDA"], nullptr);
  const auto before = snapshot();
  json with_line = close;
  with_line["itens"] = lines;
  with_line["totais"] = {{"desconto", 0}, {"totalGeral", 100}};
  EXPECT_EQ(create(with_line), refused(no_payment));
  // Still without lines, but "Em Andamento" is not a no-repair status, so the flag is refused
  // rather than ignored.
  close["status"] = "Em Andamento";
  EXPECT_EQ(create(close), refused(no_payment));
  json paid = data({{"revision", 1}, {"status", "Entregue, sem reparo"}, {"finalizeWithoutPayment", true},
                    {"totais", {{"desconto", 0}, {"totalGeral", 60}}}});
  paid["itens"] = json::array();
  paid["totais"] = {{"desconto", 0}, {"totalGeral", 0}};
  EXPECT_EQ(edit(id, paid), refused(reconcile));  // 60 paid above the new total of 0
  EXPECT_EQ(snapshot(), before);
  // Only a JSON true counts as the flag. The text "true" is ignored, and the order is saved but
  // stays open.
  json flag_text = data({{"status", "Entregue, não aprov."}, {"finalizeWithoutPayment", "true"}});
  const int64_t open = created(flag_text);
  EXPECT_EQ(order_row(open)["DATA_SAIDA"], nullptr);
}

TEST_F(OsSave, CustomerTechnicianAndSellerChecks) {
  const auto before = snapshot();
  EXPECT_EQ(create(data({{"cliente", {{"id", 99}}}})), refused("Cliente não encontrado."));
  // The merge patch removes the key, so this tests an order with no customer at all. It fails as
  // an invalid id, not as an unknown customer.
  EXPECT_EQ(create(data({{"cliente", nullptr}})), refused("Identificador inválido."));
  // A technician that is present must be a valid id, so both "" and 0 are refused.
  EXPECT_EQ(create(data({{"tecnicoId", ""}})), refused("Identificador inválido."));
  EXPECT_EQ(create(data({{"tecnicoId", 0}})), refused("Identificador inválido."));
  EXPECT_EQ(snapshot(), before);
  // The seller is read leniently: 0, a negative number, text and the floating-point 2.0 are stored
  // as NULL and do not stop the save. The null technician is dropped by the merge patch and stored
  // as NULL too.
  for (const json& seller : {json(0), json(-3), json("abc"), json(2.0)}) {
    const int64_t id = created(data({{"vendedorId", seller}, {"tecnicoId", nullptr}}));
    EXPECT_EQ(order_row(id)["ID_VENDEDOR"], nullptr) << seller;
    EXPECT_EQ(order_row(id)["ID_TECNICO"], nullptr) << seller;
  }
}

// ----------------------------------------------------------------- re-pricing

TEST_F(OsSave, RepricingTable) {
  product(30, 10);
  product(7, 10);
  product(12, 10);
  product(25, 25);
  product(40, 10, "SERVIÇO");
  product(41, 0);
  product(50, 100);
  // A product without a catalogue price has nothing to compare with, so the plain user's 3.50 for
  // product 41 is accepted below.
  exec("UPDATE ESTOQUE SET PRECO_VENDA = NULL WHERE ID = 41");
  // The total is given in whole cents and sent in currency units, so 2499 goes out as 24.99.
  const auto with_items = [](json items, int64_t total_cents, json discount = 0) {
    return data({{"itens", std::move(items)},
                 {"totais", {{"desconto", std::move(discount)}, {"totalGeral", static_cast<double>(total_cents) / 100}}}});
  };
  // A null type leaves the key out, so the case that passes nullptr tests an item sent without a
  // type.
  const auto item = [](json id, json q, json price, json type = json()) {
    json i = {{"id", std::move(id)}, {"quantidade", std::move(q)}, {"preco", std::move(price)}};
    if (!type.is_null()) i["tipo"] = std::move(type);
    return i;
  };

  // 501 items are refused before any product is read (none of them exists).
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(item(100000 + i, 1, 1));
  EXPECT_EQ(create(with_items(many, 50100)), refused("Venda sem itens ou com itens demais."));

  // One row of the table: what is sent, by whom, and the refusal text expected.
  struct Case {
    json items;
    int64_t total_cents;
    json user;
    std::string message;  // empty: accepted
  };
  const std::string bad_q = "A quantidade deve ser um inteiro positivo.";
  const std::string price = "Preço alterado. Atualize o item ou solicite autorização do administrador.";
  // The role name is compared exactly, so "administrador" in lower case gives no administrator
  // rights. The next user has the permConfig flag instead, which does allow a changed price.
  const json lower_admin = {{"id", 8}, {"privilegio", "administrador"}};
  const json config = {{"id", 9}, {"privilegio", "Caixa"}, {"permConfig", true}};
  // Whole quantities may arrive as text, even "2,0", but fractions, zero, negatives and 1000001
  // are refused. A price one cent under the catalogue's 25 needs the administrator or permConfig.
  // The last row has no items, so a total of 0.01 cannot match a sum of 0.
  const std::vector<Case> cases = {
      {{item(30, 2, 10)}, 2000, kPlain, ""},
      {{item(30, "2", 10)}, 2000, kPlain, ""},
      {{item(30, "2,0", 10)}, 2000, kPlain, ""},
      {{item(30, 2.5, 10)}, 2500, kPlain, bad_q},
      {{item(30, 0, 10)}, 0, kPlain, bad_q},
      {{item(30, -1, 10)}, 0, kPlain, bad_q},
      {{item(30, 1000001, 10)}, 0, kPlain, bad_q},
      {{item(30, "abc", 10)}, 0, kPlain, bad_q},
      {{item(30, 1, 10), item(7, 1, 10), item(30, 2, 10)}, 4000, kPlain,
       "Produto repetido. Agrupe as quantidades antes de concluir."},
      {{item(25, 1, 24.99)}, 2499, kPlain, price},
      {{item(25, 1, 24.99)}, 2499, lower_admin, price},
      {{item(25, 1, 24.99)}, 2499, kAdmin, ""},
      {{item(25, 1, 24.99)}, 2499, config, ""},
      {{item(40, 1, 10, "servico")}, 1000, kPlain, ""},
      {{item(40, 1, 10, "Produto")}, 1000, kPlain, "Tipo do item divergente do cadastro. Atualize a venda."},
      {{item(40, 1, 10, nullptr)}, 1000, kPlain, ""},
      {{item(41, 1, 3.5)}, 350, kPlain, ""},
      {{item(999, 1, 1)}, 100, kPlain, "Produto ou serviço não encontrado."},
      {{item("x", 1, 1)}, 100, kPlain, "Identificador inválido."},
      {{item(30, 1, -1)}, 0, kPlain, "Valor monetário inválido."},
      {json::array(), 1, kPlain, "Total ou desconto da OS inválido."},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since the accepted cases before it have added orders, lines and
    // claims.
    const auto before = snapshot();
    json r = create(with_items(c.items, c.total_cents), c.user);
    if (c.message.empty()) {
      EXPECT_EQ(r["success"], true) << c.items.dump() << " " << r.dump();
    } else {
      EXPECT_EQ(r, refused(c.message)) << c.items.dump();
      EXPECT_EQ(snapshot(), before) << c.items.dump();
    }
  }

  // Ids 30, 7, 12 are written 7, 12, 30; the price sent is the one kept.
  const int64_t sorted = created(with_items({item(30, 1, 10), item(7, 1, 10), item(12, 1, 10)}, 3000));
  EXPECT_EQ(rows("SELECT ID_PRODUTO FROM ORDENS_SERVICO_ITENS WHERE ID_OS = ? ORDER BY ID", {sorted}),
            (std::vector<json>{{{"ID_PRODUTO", 7}}, {{"ID_PRODUTO", 12}}, {{"ID_PRODUTO", 30}}}));
  // The administrator's save puts 24.99 on the order, below the catalogue's 25.
  const int64_t kept = created(with_items({item(25, 1, 24.99)}, 2499), kAdmin);
  // An earlier line at that price lets a plain user keep it.
  json keep = with_items({item(25, 2, 24.99)}, 4998);
  keep["revision"] = 0;
  // Doubling the quantity is fine for the plain user, because the price is compared with the
  // order's own earlier line as well: 2 × 24.99 = 49.98.
  EXPECT_EQ(edit(kept, keep)["success"], true);
  EXPECT_EQ(rows("SELECT PRECO_UNITARIO FROM ORDENS_SERVICO_ITENS WHERE ID_OS = ?", {kept}).at(0)["PRECO_UNITARIO"],
            24.99);

  // Totals and the discount right.
  const std::string totals = "Total ou desconto da OS inválido.";
  const std::string right = "Desconto exige permissão financeira.";
  // 100 − 10 = 90.00, so 90.01 is off by one cent and refused. The administrator sends it, which
  // rules out a missing right as the cause.
  EXPECT_EQ(create(with_items({item(50, 1, 100)}, 9001, 10), kAdmin), refused(totals));
  // A discount of 120 on 100 is refused, even though a total of 0 is sent and not a negative one.
  EXPECT_EQ(create(with_items({item(50, 1, 100)}, 0, 120), kAdmin), refused(totals));
  EXPECT_EQ(create(data({{"itens", {item(50, 1, 100)}}, {"totais", {{"desconto", 0}, {"totalGeral", -20}}}})),
            refused("Valor monetário inválido."));
  // The figures are right this time, so the refusal comes from the missing permission. The
  // lower-case role in the next check does not help either.
  EXPECT_EQ(create(with_items({item(50, 1, 100)}, 9000, 10)), refused(right));
  EXPECT_EQ(create(with_items({item(50, 1, 100)}, 9000, 10), lower_admin), refused(right));
  const json finance = {{"id", 9}, {"permFinanceiro", true}};
  const int64_t discounted = created(with_items({item(50, 1, 100)}, 9000, 10), finance);
  // A plain user may keep the discount already on the order, here 10, or remove it, but raising it
  // to 15 needs the permission.
  json same = with_items({item(50, 1, 100)}, 9000, 10);
  same["revision"] = 0;
  EXPECT_EQ(edit(discounted, same)["success"], true);
  json more = with_items({item(50, 1, 100)}, 8500, 15);
  more["revision"] = 1;
  EXPECT_EQ(edit(discounted, more), refused(right));
  json none = with_items({item(50, 1, 100)}, 10000, 0);
  // Still revision 1, because the refused increase left the order as it was.
  none["revision"] = 1;
  EXPECT_EQ(edit(discounted, none)["success"], true);
}

// ----------------------------------------------------------------- object received

TEST_F(OsSave, EquipmentAndVehicleData) {
  // Creates an order with the given object data and returns its stored row. A failed create makes
  // order_row throw, which ends the test.
  const auto object = [&](json equipment, json vehicle) {
    json r = create(data({{"equipamento", std::move(equipment)}, {"veiculo", std::move(vehicle)}}));
    EXPECT_EQ(r["success"], true) << r.dump();
    return order_row(r.value("newOsId", int64_t{0}));
  };
  json row = object({{"nome", " "}, {"marca", "Fiat"}, {"modelo", "Uno"}},
                    {{"tipoObjeto", "carro"}, {"placa", "abc-1d23"}, {"anoVeiculo", "2019 / 2020"},
                     {"kmEntrada", 1500}, {"kmSaida", "1600"}, {"previsaoEntrega", "2025-03-10T14:30"},
                     {"combustivel", " gasolina "}, {"checklistJson", "[1]"}});
  // The blank name is replaced by a description built from type, make, model and plate. The order
  // keeps "Fiat" as typed, while the vehicle register below holds it in upper case.
  EXPECT_EQ(row["EQUIPAMENTO"], "CARRO \u2014 Fiat Uno (ABC1D23)");
  EXPECT_EQ(row["TIPO_OBJETO"], "CARRO");
  EXPECT_EQ(row["PLACA"], "ABC1D23");
  EXPECT_EQ(row["ANO_VEICULO"], "2019 / 2020");
  EXPECT_EQ(row["KM_ENTRADA"], 1500);
  EXPECT_EQ(row["KM_SAIDA"], 1600);
  EXPECT_EQ(row["COMBUSTIVEL"], "GASOLINA");
  EXPECT_EQ(row["PREVISAO_ENTREGA"], "2025-03-10T14:30:00.000");
  // Checklist text that is already JSON is stored as sent.
  EXPECT_EQ(row["CHECKLIST_JSON"], "[1]");
  const auto vehicles = rows("SELECT * FROM CLIENTES_VEICULOS");
  ASSERT_EQ(vehicles.size(), 1u);
  EXPECT_EQ(row["ID_VEICULO"], vehicles[0]["ID"]);
  EXPECT_EQ(vehicles[0]["ID_CLIENTE"], 5);
  EXPECT_EQ(vehicles[0]["MARCA"], "FIAT");
  // "2019 / 2020" is split at the slash into year of manufacture and model year. The order itself
  // keeps the text whole.
  EXPECT_EQ(vehicles[0]["ANO_FAB"], "2019");
  EXPECT_EQ(vehicles[0]["ANO_MOD"], "2020");
  // The register keeps the higher reading, 1600 on leaving against 1500 on arrival.
  EXPECT_EQ(vehicles[0]["KM_ULTIMO"], 1600);
  EXPECT_EQ(vehicles[0]["COMBUSTIVEL"], "GASOLINA");

  // The same plate again updates the register; an empty make keeps the stored one; mileage never goes down.
  row = object({{"nome", ""}}, {{"placa", "ABC1D23"}, {"kmEntrada", 900}, {"previsaoEntrega", "2025-03-10"},
                                {"anoVeiculo", "2019"}});
  // A plate without an object type counts as a car. The description uses only what was sent, so
  // the make known to the register does not appear in it.
  EXPECT_EQ(row["EQUIPAMENTO"], "CARRO (ABC1D23)");
  EXPECT_EQ(row["PREVISAO_ENTREGA"], "2025-03-10T18:00:00.000");
  EXPECT_EQ(row["ID_VEICULO"], vehicles[0]["ID"]);
  EXPECT_EQ(count("CLIENTES_VEICULOS"), 1);
  const json updated = rows("SELECT MARCA, KM_ULTIMO, ANO_FAB, ANO_MOD FROM CLIENTES_VEICULOS").at(0);
  // 900 does not lower the 1600 on record, and a single year fills both year columns.
  EXPECT_EQ(updated, (json{{"MARCA", "FIAT"}, {"KM_ULTIMO", 1600}, {"ANO_FAB", "2019"}, {"ANO_MOD", "2019"}}));
  // A new make and model are stored as typed, not padded to the column's length.
  (void)object({{"nome", ""}, {"marca", "vw"}, {"modelo", "gol"}}, {{"placa", "ABC1D23"}, {"previsaoEntrega", "2025-03-10"}});
  // Comparison may ignore trailing spaces, so the lengths are read as well: 2 for "VW" and 3 for
  // "GOL".
  EXPECT_EQ(rows("SELECT MARCA, MODELO, CHAR_LENGTH(MARCA) AS M, CHAR_LENGTH(MODELO) AS N FROM CLIENTES_VEICULOS").at(0),
            (json{{"MARCA", "VW"}, {"MODELO", "GOL"}, {"M", 2}, {"N", 3}}));

  row = object({{"nome", ""}}, {{"tipoObjeto", "MOTO"}, {"previsaoEntrega", "2025-03-10T14:30:00.000Z"},
                                {"kmEntrada", 1500.5}, {"garantiaKm", -1}});
  EXPECT_EQ(row["EQUIPAMENTO"], "MOTO");
  // The trailing Z is dropped without a time-zone shift, so 14:30 stays 14:30.
  EXPECT_EQ(row["PREVISAO_ENTREGA"], "2025-03-10T14:30:00.000");
  // A fractional mileage and a negative warranty distance are stored as NULL rather than refusing
  // the save.
  EXPECT_EQ(row["KM_ENTRADA"], nullptr);
  EXPECT_EQ(row["GARANTIA_KM"], nullptr);
  row = object({{"nome", "Bicicleta"}}, {{"tipoObjeto", "bicicleta"}});
  // An unknown object type falls back to EQUIPAMENTO, which works here because a name was given.
  EXPECT_EQ(row["TIPO_OBJETO"], "EQUIPAMENTO");
  row = object({{"nome", ""}}, {{"tipoObjeto", "caminhao"}, {"placa", "XYZ9A87"}});
  // The type is accepted without its accent, and the description shows it with the accent.
  EXPECT_EQ(row["EQUIPAMENTO"], "CAMINHÃO (XYZ9A87)");

  // A plate of 5 characters reaches the register, one of 4 does not.
  row = object({{"nome", ""}}, {{"placa", "ab-123"}});
  EXPECT_EQ(row["PLACA"], "AB123");
  EXPECT_NE(row["ID_VEICULO"], nullptr);
  // The three vehicles are ABC1D23, XYZ9A87 and AB123.
  EXPECT_EQ(count("CLIENTES_VEICULOS"), 3);
  row = object({{"nome", ""}}, {{"placa", "AB12"}});
  // The short plate is still stored on the order; it just creates no vehicle and no link.
  EXPECT_EQ(row["PLACA"], "AB12");
  EXPECT_EQ(row["ID_VEICULO"], nullptr);
  EXPECT_EQ(count("CLIENTES_VEICULOS"), 3);

  // No description: refused, and the register stays as it was.
  const auto before = snapshot();
  const auto register_before = rows("SELECT * FROM CLIENTES_VEICULOS ORDER BY ID");
  EXPECT_EQ(create(data({{"equipamento", {{"nome", " "}}}, {"veiculo", json::object()}})),
            refused("Informe o equipamento ou os dados do veículo."));
  // Equipment must have a name of its own. The plate does not turn it into a vehicle, so no
  // description is built from it.
  EXPECT_EQ(create(data({{"equipamento", {{"nome", ""}}}, {"veiculo", {{"tipoObjeto", "EQUIPAMENTO"}, {"placa", "ABC1D23"}}}})),
            refused("Informe o equipamento ou os dados do veículo."));
  // A save refused after the register was updated rolls the update back.
  EXPECT_EQ(create(data({{"equipamento", {{"nome", ""}, {"marca", "Outra"}}},
                         {"veiculo", {{"placa", "ABC1D23"}, {"kmEntrada", 99999}, {"previsaoEntrega", "amanhã"}}}}))
                .value("success", true),
            false);
  EXPECT_EQ(snapshot(), before);
  // The row count would be the same after an update, so the full rows are compared to show that
  // neither the make nor the mileage of 99999 remained.
  EXPECT_EQ(rows("SELECT * FROM CLIENTES_VEICULOS ORDER BY ID"), register_before);
}

// ----------------------------------------------------------------- numbering and import

TEST_F(OsSave, NumberingAndAppointmentImport) {
  EXPECT_EQ(created(data()), 1);
  exec("UPDATE ORDENS_SERVICO SET ID = 41 WHERE ID = 1");
  exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH 41");
  exec("UPDATE CONFIGURACOES SET VALOR = '100' WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
  // The highest order and the sequence both stand at 41, so the setting of 100 is ahead and wins.
  EXPECT_EQ(created(data()), 100);
  EXPECT_EQ(rows("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'PROXIMO_NUMERO_OS'").at(0)["VALOR"], "101");
  exec("DELETE FROM ORDENS_SERVICO WHERE ID = 100");
  exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH 150");
  // Now the sequence leads: the highest order is 41 again and the setting is 101, but the sequence
  // at 150 gives 151.
  EXPECT_EQ(created(data()), 151);
  exec("DELETE FROM ORDENS_SERVICO");
  exec("ALTER SEQUENCE GEN_OS_ROBUST RESTART WITH 0");
  // '12.0' is not a whole number in text form, so it is ignored and numbering starts at 1 as if
  // there were no setting.
  exec("UPDATE CONFIGURACOES SET VALOR = '12.0' WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
  EXPECT_EQ(created(data()), 1);

  // A setting beyond the INTEGER range is refused before the sequence moves,
  // and numbering goes on once it is corrected.
  exec("UPDATE CONFIGURACOES SET VALOR = '9999999999' WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
  const auto before = snapshot();
  // Adding 0 with GEN_ID reads the sequence without moving it. This needs its own check because a
  // Firebird sequence does not go back when a transaction is rolled back.
  const auto sequence = [&] {
    return rows("SELECT GEN_ID(GEN_OS_ROBUST, 0) AS G FROM RDB$DATABASE").at(0)["G"].get<int64_t>();
  };
  const int64_t at = sequence();
  EXPECT_EQ(create(data()), refused("Número da OS fora do limite suportado."));
  // Repeated to show that a refused attempt changes nothing for the next one.
  EXPECT_EQ(create(data()), refused("Número da OS fora do limite suportado."));
  EXPECT_EQ(sequence(), at);
  EXPECT_EQ(snapshot(), before);
  exec("UPDATE CONFIGURACOES SET VALOR = '20' WHERE CHAVE = 'PROXIMO_NUMERO_OS'");
  EXPECT_EQ(created(data()), 20);

  // Appointments.
  exec("INSERT INTO OS_AGENDA (ID, TITULO, DATA_INICIO, STATUS) VALUES (5, 'Revisão', CURRENT_TIMESTAMP, 'AGENDADO')");
  // The spaces and lower case around the cancelled status check that it is folded before it is
  // compared.
  exec("INSERT INTO OS_AGENDA (ID, TITULO, DATA_INICIO, STATUS) VALUES (6, 'Troca', CURRENT_TIMESTAMP, ' cancelado ')");
  json r = create(data({{"agendaId", 5}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["agendaId"], 5);
  const int64_t n = r["newOsId"].get<int64_t>();
  // The link is written both ways: the order names its appointment, and below the appointment
  // names the order and changes status.
  EXPECT_EQ(order_row(n)["ID_AGENDAMENTO"], 5);
  EXPECT_EQ(rows("SELECT ID_OS, STATUS FROM OS_AGENDA WHERE ID = 5").at(0),
            (json{{"ID_OS", n}, {"STATUS", "EM_ATENDIMENTO"}}));
  const auto imported = snapshot();
  // The id sent as text finds the same appointment, and the refusal names the order it already
  // became.
  EXPECT_EQ(create(data({{"agendaId", "5"}})),
            refused("O agendamento #5 já foi convertido na OS #" + std::to_string(n) + "."));
  EXPECT_EQ(create(data({{"agendaId", 77}})), refused("Agendamento #77 não encontrado."));
  EXPECT_EQ(create(data({{"agendaId", 6}})), refused("O agendamento #6 está cancelado e não pode ser importado."));
  EXPECT_EQ(snapshot(), imported);
  // An edit imports nothing.
  EXPECT_EQ(edit(n, data({{"revision", 0}, {"agendaId", 6}}))["agendaId"], nullptr);
}

// ----------------------------------------------------------------- concurrency

// Threads released together, repeated. Losers are refused or get a clean
// conflict; nothing is ever written twice.
TEST_F(OsSave, WritersMeetingOnOneOrderOrNumber) {
  product(10, 10);
  for (int round = 0; round < 5; ++round) {
    // Two edits on one revision: one success at most, never two.
    const int64_t id = created(data());
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<json> replies(2);
    {
      // Holds both threads until their inputs are built, so the two calls overlap as much as
      // possible. It is declared before the threads and outlives them, since they are joined
      // inside this scope.
      std::barrier start(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          json d = data({{"revision", 0}, {"itens", {{{"id", 10}, {"quantidade", t + 1}, {"preco", 10}}}},
                         {"totais", {{"desconto", 0}, {"totalGeral", 10 * (t + 1)}}}});
          // The ids differ between threads and rounds and lie far above those from next_. The two
          // edits are therefore separate requests, and the revision has to decide between them,
          // not the claim.
          json input = {{"osId", id}, {"osData", d}, {"requestId", rid(10000 + round * 10 + t)}, {"motivo", ""}};
          start.arrive_and_wait();
          replies[t] = test::channel_ok(pool(), "update-ordem-servico", json{{"input", input}, {"user", kPlain}});
        });
      for (auto& th : threads) th.join();
    }
    int ok = 0;
    for (const json& r : replies) {
      if (r["success"] == true) {
        ++ok;
        EXPECT_EQ(r["revision"], 1);
      } else {
        // The loser must learn for certain that nothing was saved, so that a retry cannot
        // duplicate work.
        EXPECT_EQ(r["uncertain"], false) << r.dump();
      }
    }
    EXPECT_EQ(ok, 1) << replies[0].dump() << replies[1].dump();
    EXPECT_EQ(order_row(id)["ROW_VERSION"], 1);
    // Each edit sends one line, so a count of two would mean that both had written theirs.
    EXPECT_EQ(count("ORDENS_SERVICO_ITENS WHERE ID_OS = " + std::to_string(id)), 1);

    // Eight creates: eight distinct numbers above the highest and the setting.
    const int64_t highest = rows("SELECT MAX(ID) AS M FROM ORDENS_SERVICO").at(0)["M"].get<int64_t>();
    // Placed above the highest number plus one, so the setting is what the eight creates compete
    // for: with a highest of 10 they must all get 13 or more.
    const int64_t setting = highest + 3;
    exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PROXIMO_NUMERO_OS', '" +
         std::to_string(setting) + "') MATCHING (CHAVE)");
    constexpr int kCreates = 8;
    std::vector<json> made(kCreates);
    {
      std::barrier start(kCreates);
      std::vector<std::thread> threads;
      for (int t = 0; t < kCreates; ++t)
        threads.emplace_back([&, t] {
          json input = data({{"requestId", rid(20000 + round * 100 + t)}, {"motivo", ""}});
          start.arrive_and_wait();
          made[t] = test::channel_ok(pool(), "create-ordem-servico", json{{"input", input}, {"user", kPlain}});
        });
      for (auto& th : threads) th.join();
    }
    std::set<int64_t> numbers;
    for (const json& r : made) {
      // Unlike the edits, these creates do not exclude each other, so all eight have to succeed.
      ASSERT_EQ(r["success"], true) << r.dump();
      const int64_t n = r["newOsId"].get<int64_t>();
      EXPECT_GE(n, std::max(highest + 1, setting));
      numbers.insert(n);
    }
    // A set drops duplicates, so a size of eight proves that the numbers are distinct.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kCreates));

    // Two creates from one appointment: one order.
    const int64_t appointment = 500 + round;
    exec("INSERT INTO OS_AGENDA (ID, TITULO, DATA_INICIO) VALUES (" + std::to_string(appointment) +
         ", 'Visita', CURRENT_TIMESTAMP)");
    std::vector<json> twins(2);
    {
      std::barrier start(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          json input = data({{"agendaId", appointment}, {"requestId", rid(30000 + round * 10 + t)}, {"motivo", ""}});
          start.arrive_and_wait();
          twins[t] = test::channel_ok(pool(), "create-ordem-servico", json{{"input", input}, {"user", kPlain}});
        });
      for (auto& th : threads) th.join();
    }
    // Counts the stored orders as well as the replies, so a second order would show up even if its
    // reply reported a failure.
    EXPECT_EQ(count("ORDENS_SERVICO WHERE ID_AGENDAMENTO = " + std::to_string(appointment)), 1);
    EXPECT_EQ((twins[0]["success"] == true) + (twins[1]["success"] == true), 1) << twins[0].dump() << twins[1].dump();
    for (const json& r : twins) {
      if (r["success"] != true) {
        EXPECT_EQ(r["uncertain"], false) << r.dump();
      }
    }
  }
}

// ----------------------------------------------------------------- schema step on a terminal

// A terminal whose database lacks the agenda: the create answers the owner
// refusal as a failure reply and writes nothing.
TEST(OsSaveTerminal, FailingSchemaStepIsAFailureReply) {
  test::OwnerSetup env;
  // The owner creates these tables by hand and leaves out the agenda, so the step that would add
  // it is still open when the terminal connects.
  for (auto ddl : {kCreateOrdensServico, kCreateOrdensServicoItens, kCreateOrdensServicoPagamentos})
    env.db.exec(std::string(ddl));
  env.db.exec(std::string(catalog::kCreateClientes));
  env.db.exec(std::string(db::kBaseTables[0].create_statement));  // USUARIOS
  ASSERT_TRUE(db::grant_app_permissions());
  env.become_terminal();
  auto pool = env.app_pool();
  // Clears the readiness kept from earlier tests in this process, which belonged to another
  // database. The same resets at the end keep this test's result from reaching later ones.
  agenda_schema_ready().reset();
  vehicle_schema_ready().reset();
  // The body has no customer, status or order id. Getting the schema refusal rather than a message
  // about these shows that the schema step comes before the order is checked.
  const json payload = {{"input", {{"requestId", "os-request-terminal"}}}, {"user", kPlain}};
  for (auto ch : {"create-ordem-servico", "update-ordem-servico"}) {
    auto o = app::dispatch_channel(pool, ch, payload);
    ASSERT_TRUE(o.is_value()) << ch << o.error;
    EXPECT_EQ(o.value, (json{{"message", db::kTerminalSchemaRefusal}, {"success", false}, {"uncertain", false}})) << ch;
  }
  agenda_schema_ready().reset();
  vehicle_schema_ready().reset();
}

}  // namespace
}  // namespace qv::service_orders

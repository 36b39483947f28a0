// Payables and receivables through the screens' channels against a real
// database: the seven writes, the receipt of a receivable, their idempotency
// under concurrent requests, and the lists. Expected amounts were worked out
// by hand or with python3's Decimal, never taken from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/business_operations.hpp"
#include "db/schema_test_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "finance/finance_ledger.hpp"
#include "finance_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

using test::channel_fails;
using test::channel_ok;

// The same id, name and role as the row that ManagerDatabase inserts, so the user in the payload
// also exists in USUARIOS.
const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Builds a UUID-shaped id whose last group is twelve digits: n = 1 gives 100000000001. The large
// base keeps that width for any n from zero up, where a bare n would make the group too short.
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + n); }

// GoogleTest owns this environment and deletes it. The fixture borrows the pointer, and all tests
// of the file share the one database.
test_db::ManagerDatabase* const shared =
    static_cast<test_db::ManagerDatabase*>(::testing::AddGlobalTestEnvironment(new test_db::ManagerDatabase(12)));

class Accounts : public test_db::FinanceDbTest {
 protected:
  Accounts() : FinanceDbTest(shared) {}
  // Rows that refer to others go first: movements and credits, then the accounts, then sessions,
  // customers and suppliers. FIN_RULES is removed as well, so that card fees set by one test do
  // not reach the next.
  void fresh() override {
    for (const char* t : {"CAIXA_MOVIMENTACOES", "CLIENTE_CREDITOS_MOV", "CONTAS_RECEBER", "CONTAS_PAGAR",
                          "BUSINESS_OPERATIONS", "CAIXA_SESSOES", "CLIENTES", "FORNECEDORES"})
      exec(std::string("DELETE FROM ") + t);
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
    // Customer 7 has 50.00 of store credit, which the credit receipts draw on; customer 8 is given
    // none.
    exec("INSERT INTO CLIENTES (ID, NOME, CONTATO, SALDO_CREDITO) VALUES (7, 'Maria Silva', '11988887777', 50)");
    exec("INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (8, 'João Souza', '21955554444')");
    exec("INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL, NOME_FANTASIA, CONTATO) VALUES (3, 'Atacado Central Ltda', "
         "'Atacadão do Bairro', '3133332222')");
    // The one open session. Receipts that send no sessionId are booked in it.
    exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (40, 'ABERTO', 0, 1)");
    // Restarting the counter is sound only because BUSINESS_OPERATIONS was emptied above: a reused
    // id would otherwise be answered as a replay or refused for different data.
    next_id = 1000;
  }
  int64_t count(const std::string& from) { return row("SELECT COUNT(*) AS N FROM " + from)["N"].get<int64_t>(); }

  // A write as the screens send it: the form with its request id, and the user.
  json send(std::string_view channel, json input, const json& user = kAdmin) {
    if (input.is_object() && !input.contains("requestId")) input["requestId"] = request_id(++next_id);
    if (input.is_object() && !input.contains("motivo")) input["motivo"] = "";
    return channel_ok(pool(), channel, {{"input", input}, {"user", user}});
  }
  // Through the router as the shell calls it: the screen's object plus "user".
  json call(std::string_view channel, json input, const json& user = kAdmin) {
    // The id is added only when the test gave none. Two calls with the same form are thus two
    // separate requests, unless the test sends its own requestId to provoke a replay.
    if (input.is_object() && !input.contains("requestId")) input["requestId"] = request_id(++next_id);
    if (input.is_object()) input["user"] = user;
    return channel_ok(pool(), channel, input);
  }
  // Sends a request that must be turned down and returns its message. It also checks that the
  // refusal is certain: "uncertain" is kept for a commit whose outcome is unknown.
  std::string refused(std::string_view channel, json input, const json& user = kAdmin) {
    json r = call(channel, std::move(input), user);
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["uncertain"], false) << r.dump();
    return r.value("message", "");
  }
  // Everything the writes may change, to show that a refusal changed nothing.
  std::string snapshot() {
    // All columns of the six tables, ordered by their first column so that equal contents give
    // equal text. BUSINESS_OPERATIONS is among them, so a refused request may not leave its id
    // behind either.
    json all;
    for (const char* t : {"CONTAS_PAGAR", "CONTAS_RECEBER", "CAIXA_MOVIMENTACOES", "CLIENTE_CREDITOS_MOV", "CLIENTES",
                          "BUSINESS_OPERATIONS"})
      all[t] = rows(std::string("SELECT * FROM ") + t + " ORDER BY 1");
    return all.dump();
  }
  // Created through the channel, so it also leaves a BUSINESS_OPERATIONS row. Another status is
  // then forced by SQL, which leaves the remaining columns, such as the payment date, as the
  // creation set them.
  int64_t payable(const std::string& status = "PENDENTE", double valor = 80) {
    json r = call("db-create-conta-pagar",
                  {{"descricao", "Energia"}, {"valor", valor}, {"data_vencimento", "2025-03-10"}, {"id_fornecedor", 3}});
    EXPECT_EQ(r["success"], true) << r.dump();
    const int64_t id = r["ID"].get<int64_t>();
    if (status != "PENDENTE") exec("UPDATE CONTAS_PAGAR SET STATUS = '" + status + "' WHERE ID = " + std::to_string(id));
    return id;
  }
  // A receivable of customer 7 written directly: the receipt's cases need
  // interest columns and dates that no form sets.
  int64_t receivable(const std::string& columns, const std::string& values) {
    // Columns and values are spliced into the statement and must agree in number and order. A row
    // written without STATUS counts as open: the list finds it under ABERTO.
    return row("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, " + columns + ") VALUES (7, 'Parcela', " + values +
               ") RETURNING ID")["ID"]
        .get<int64_t>();
  }
  // The account and the payments are written over whatever extra holds; extra is meant for the
  // optional parts, such as sessionId, valorPagoCredito or valorDesconto.
  json receive(int64_t id, const json& pagamentos, json extra = json::object()) {
    extra["accountId"] = id;
    extra["pagamentos"] = pagamentos;
    return call("registrar-pagamento-conta", extra);
  }
  json account(int64_t id) { return row("SELECT * FROM CONTAS_RECEBER WHERE ID = " + std::to_string(id)); }
  std::vector<json> movements(int64_t id) {
    // The receipts booked for one account, in the order they were written, one row per payment
    // method. Discounts and customer credit do not appear here, so an empty result can still
    // belong to a settled account.
    return rows("SELECT METODO, VALOR, PRINCIPAL_RECEBIDO, JUROS_RECEBIDOS, LUCRO_REALIZADO, TAXAS_CARTAO, ID_SESSAO "
                "FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'RECEBIMENTO' AND ID_CONTA_RECEBER = " +
                std::to_string(id) + " ORDER BY ID");
  }
  // Threads of one test send at once: each needs its own request id.
  std::atomic<int> next_id = 1000;
};

// ---- the writes ------------------------------------------------------------

TEST_F(Accounts, PayableLifeCreatePayTwiceAndDelete) {
  // A blank supplier counts as none: only the customer is set.
  json made = call("db-create-conta-pagar", {{"descricao", " Aluguel "}, {"valor", "1200.50"},
                                             {"data_vencimento", " 2025-02-03 "}, {"id_fornecedor", " "},
                                             {"id_cliente", 7}, {"observacao", ""}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string id = std::to_string(made["ID"].get<int64_t>());
  json stored = row("SELECT DESCRICAO, VALOR, DATA_VENCIMENTO, ID_FORNECEDOR, ID_CLIENTE, OBSERVACAO, STATUS FROM "
                    "CONTAS_PAGAR WHERE ID = " + id);
  // Outer blanks are gone from the description and the date. An empty note is stored as an empty
  // text, while the blank supplier became null.
  EXPECT_EQ(stored, (json{{"DESCRICAO", "Aluguel"}, {"VALOR", 1200.5}, {"DATA_VENCIMENTO", "2025-02-03T12:00:00.000"},
                          {"ID_FORNECEDOR", nullptr}, {"ID_CLIENTE", 7}, {"OBSERVACAO", ""}, {"STATUS", "PENDENTE"}}));

  EXPECT_EQ(refused("db-create-conta-pagar", {{"descricao", "X"}, {"valor", 5}, {"data_vencimento", "2025-02-03"},
                                              {"id_fornecedor", 3}, {"id_cliente", 7}}),
            "Selecione somente um favorecido.");
  // An amount owed is above zero, whatever the screen sends.
  const std::string kept = snapshot();
  // A negative number, a negative text and zero, each through both create channels.
  for (const json& valor : {json(-50), json("-50.00"), json(0)}) {
    EXPECT_EQ(refused("db-create-conta-pagar", {{"descricao", "X"}, {"valor", valor}, {"data_vencimento", "2025-02-03"}}),
              "Valor monetário inválido.")
        << valor.dump();
    EXPECT_EQ(refused("db-create-conta-receber", {{"descricao", "X"}, {"id_cliente", 7}, {"valor_total", valor},
                                                  {"data_vencimento", "2025-02-03"}}),
              "Valor monetário inválido.")
        << valor.dump();
  }
  EXPECT_EQ(snapshot(), kept);

  json paid = call("db-pay-conta", {{"id", made["ID"]}});
  EXPECT_EQ(paid, (json{{"success", true}, {"ID", made["ID"]}}));
  const json first_paid = row("SELECT STATUS, DATA_PAGAMENTO FROM CONTAS_PAGAR WHERE ID = " + id);
  EXPECT_EQ(first_paid["STATUS"], "PAGO");
  // The second payment has a request id of its own, so the answer comes from the bill's state and
  // is no replay. The row must stay equal to the first reading, payment date included.
  EXPECT_EQ(call("db-pay-conta", {{"id", made["ID"]}}), (json{{"success", true}, {"alreadyApplied", true}}));
  EXPECT_EQ(row("SELECT STATUS, DATA_PAGAMENTO FROM CONTAS_PAGAR WHERE ID = " + id), first_paid);

  const std::string before = snapshot();
  // Once paid, the bill can be neither deleted nor edited, and neither attempt may leave a trace.
  EXPECT_EQ(refused("db-delete-conta-pagar", {{"id", made["ID"]}}),
            "Conta com pagamento registrado não pode ser excluída. Faça a conciliação financeira.");
  EXPECT_EQ(refused("db-update-conta-pagar", {{"id", made["ID"]}, {"descricao", "Y"}, {"valor", 3},
                                              {"data_vencimento", "2025-02-03"}}),
            "Conta encerrada não pode ser alterada.");
  EXPECT_EQ(snapshot(), before);

  const int64_t other = payable();
  EXPECT_EQ(call("db-delete-conta-pagar", {{"id", other}})["success"], true);
  // Deleting an unpaid bill only marks it: the row stays with the status CANCELADO, which is how
  // the second delete can answer alreadyApplied and a payment can be refused.
  EXPECT_EQ(row("SELECT STATUS FROM CONTAS_PAGAR WHERE ID = " + std::to_string(other))["STATUS"], "CANCELADO");
  EXPECT_EQ(call("db-delete-conta-pagar", {{"id", other}}), (json{{"success", true}, {"alreadyApplied", true}}));
  EXPECT_EQ(refused("db-pay-conta", {{"id", other}}), "Conta cancelada.");
}

TEST_F(Accounts, APayableCarriesItsAccountAndCostCentre) {
  // Reads the single column of the first row. The query must select one column and find a row: a
  // JSON object iterates in key order, not in the order of the select, and a missing row gives
  // null, which has no first member.
  const auto id_of = [&](const std::string& sql) { return row(sql).begin()->get<int64_t>(); };
  // The form's first call brings the chart; the write needs none before it.
  json made = call("db-create-conta-pagar", {{"descricao", "Sem plano"}, {"valor", 10}, {"data_vencimento", "2025-04-01"}});
  ASSERT_EQ(made["success"], true) << made.dump();
  // These codes come from the chart that the first create put in place, so the lookups have to
  // follow it.
  const int64_t cost = id_of("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '3.01'");
  const int64_t revenue = id_of("SELECT ID FROM PLANO_CONTAS WHERE CODIGO = '1.01'");
  const int64_t centre = id_of("SELECT ID FROM CENTROS_CUSTO WHERE CODIGO = 'CC-03'");
  // An inactive account and, below, an inactive cost centre. fresh() does not clear these two
  // tables, so the rows stay for the tests that follow.
  const int64_t gone = id_of("INSERT INTO PLANO_CONTAS (CODIGO, NOME, TIPO, GRUPO_DRE, ATIVO) VALUES "
                             "('9.99', 'Antiga', 'DESPESA', 'CUSTO_VARIAVEL', 0) RETURNING ID");
  const int64_t closed_centre =
      id_of("INSERT INTO CENTROS_CUSTO (CODIGO, NOME, ATIVO) VALUES ('CC-99', 'Fechado', 0) RETURNING ID");
  const json base = {{"descricao", "Peças"}, {"valor", 250}, {"data_vencimento", "2025-04-02"}};
  // Starts from a valid form and lays the extra keys over it. merge_patch treats null as "remove
  // this key", so a null in extra would leave the field out instead of sending it.
  const auto with = [&](json extra) {
    json in = base;
    in.merge_patch(extra);
    return in;
  };
  const std::string before = snapshot();
  struct Refusal {
    json extra;
    const char* message;
  };
  // Each form is valid but for one choice: a revenue account, an unknown one, an inactive one,
  // then an unknown and a closed centre. The unknown centre comes with a good account, so its
  // message can only be about the centre.
  for (const Refusal& r : {Refusal{{{"id_plano_conta", revenue}}, "Selecione uma conta de despesa ou custo do plano de contas."},
                           Refusal{{{"id_plano_conta", 987654}}, "Conta do plano de contas não encontrada."},
                           Refusal{{{"id_plano_conta", gone}}, "Conta do plano de contas inativa."},
                           Refusal{{{"id_plano_conta", cost}, {"id_centro_custo", 987654}}, "Centro de custo não encontrado."},
                           Refusal{{{"id_centro_custo", closed_centre}}, "Centro de custo inativo."}})
    EXPECT_EQ(refused("db-create-conta-pagar", with(r.extra)), r.message) << r.extra.dump();
  EXPECT_EQ(snapshot(), before);

  // One id goes as text and the other as a number; both are accepted.
  made = call("db-create-conta-pagar", with({{"id_plano_conta", std::to_string(cost)}, {"id_centro_custo", centre}}));
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string id = std::to_string(made["ID"].get<int64_t>());
  // Reads the row anew at each call, so the same helper shows the state after every edit.
  const auto stored = [&] { return row("SELECT ID_PLANO_CONTA, ID_CENTRO_CUSTO FROM CONTAS_PAGAR WHERE ID = " + id); };
  EXPECT_EQ(stored(), (json{{"ID_PLANO_CONTA", cost}, {"ID_CENTRO_CUSTO", centre}}));
  // An edit that leaves the keys out keeps them; an account deleted since
  // may stay on the bill; an empty choice clears it.
  ASSERT_EQ(call("db-update-conta-pagar", with({{"id", made["ID"]}}))["success"], true);
  EXPECT_EQ(stored(), (json{{"ID_PLANO_CONTA", cost}, {"ID_CENTRO_CUSTO", centre}}));
  // Making the account inactive stands for its removal from the chart. A new bill could not choose
  // it, yet this one already has it, so the edit passes.
  exec("UPDATE PLANO_CONTAS SET ATIVO = 0 WHERE ID = " + std::to_string(cost));
  ASSERT_EQ(call("db-update-conta-pagar", with({{"id", made["ID"]}, {"id_plano_conta", cost}}))["success"], true);
  // The chart is shared by the whole program, so the account is made active again at once.
  exec("UPDATE PLANO_CONTAS SET ATIVO = 1 WHERE ID = " + std::to_string(cost));
  // An empty text and a zero are the two ways to say "none", and both store null.
  ASSERT_EQ(call("db-update-conta-pagar", with({{"id", made["ID"]}, {"id_plano_conta", ""}, {"id_centro_custo", 0}}))["success"],
            true);
  EXPECT_EQ(stored(), (json{{"ID_PLANO_CONTA", nullptr}, {"ID_CENTRO_CUSTO", nullptr}}));
}

TEST_F(Accounts, ReceivableCreateEditAndCancel) {
  json made = call("db-create-conta-receber", {{"descricao", "Serviço"}, {"id_cliente", 7}, {"valor_total", 150},
                                               {"data_vencimento", "2025-03-01"}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t id = made["ID"].get<int64_t>();
  json a = account(id);
  // A new title owes its full amount as principal, with nothing received and no interest.
  EXPECT_EQ(a["VALOR_TOTAL"], 150.0);
  EXPECT_EQ(a["VALOR_PRINCIPAL"], 150.0);
  EXPECT_EQ(a["VALOR_RECEBIDO"], 0.0);
  EXPECT_EQ(a["STATUS"], "ABERTO");

  // Only an existing customer gets a title: the lists join customers.
  const std::string before = snapshot();
  EXPECT_EQ(refused("db-create-conta-receber", {{"descricao", "X"}, {"id_cliente", 99}, {"valor_total", 10},
                                                {"data_vencimento", "2025-03-01"}}),
            "Cliente não encontrado.");

  // The amount of an edit is compared as cents, with a point as the only separator.
  const json edit = {{"id", id}, {"descricao", "Serviço"}, {"data_vencimento", "2025-03-01"}};
  struct Case {
    json valor;
    std::string message;
  } cases[] = {{150.01, "O valor de uma conta existente não pode ser alterado por este formulário."},
               {"150,00", "Valor monetário inválido."},
               {-150, "Valor monetário inválido."}};
  // One cent more is a change of amount and gets its own message; a decimal comma and a negative
  // amount fail earlier, as invalid money.
  for (const auto& c : cases) {
    json e = edit;
    e["valor_total"] = c.valor;
    EXPECT_EQ(refused("db-update-conta-receber", e), c.message) << c.valor.dump();
  }
  // Bad due dates, a missing id, no description.
  for (const json& due : {json("2025-02-30"), json("2025-2-3"), json("2024-1-5"), json(20250301), json()}) {
    json e = edit;
    e["data_vencimento"] = due;
    EXPECT_EQ(refused("db-update-conta-receber", e), "Vencimento inválido.") << due.dump();
  }
  EXPECT_EQ(refused("db-update-conta-receber", {{"descricao", "S"}, {"data_vencimento", "2025-03-01"}}),
            "Identificador inválido.");
  EXPECT_EQ(refused("db-update-conta-receber", {{"id", 999999}, {"descricao", "S"}, {"data_vencimento", "2025-03-01"}}),
            "Conta não encontrada.");
  EXPECT_EQ(refused("db-update-conta-receber", {{"id", id}, {"descricao", "  "}, {"data_vencimento", "2025-03-01"}}),
            "Informe a descrição da conta.");
  // One comparison covers all the refusals above.
  EXPECT_EQ(snapshot(), before);

  json e = edit;
  // As text with a point, 150.00 is the same 15000 cents as the stored amount, so the edit goes
  // through and changes the description.
  e["valor_total"] = "150.00";
  e["descricao"] = "Serviço revisto";
  EXPECT_EQ(call("db-update-conta-receber", e), (json{{"success", true}, {"ID", id}}));
  EXPECT_EQ(account(id)["DESCRICAO"], "Serviço revisto");

  // A delete with money received is refused; a cancel keeps 200 characters of the reason.
  const int64_t part = receivable("VALOR_TOTAL, VALOR_RECEBIDO, STATUS, DATA_VENCIMENTO",
                                  "20, 0.01, 'PAGO_PARCIAL', CURRENT_DATE");
  // A single cent received is enough to block the deletion.
  EXPECT_EQ(refused("db-delete-conta-receber", {{"id", part}}),
            "Conta com pagamento registrado não pode ser excluída. Faça a conciliação financeira.");
  const std::string reason = std::string(190, 'a') + "çççççççççççççççç";
  // The reason is trimmed before it is cut: 190 letters and ten "ç" make the 200 characters. Each
  // "ç" takes two bytes in UTF-8, so a cut by bytes would keep only five of them.
  EXPECT_EQ(call("db-delete-conta-receber", {{"id", id}, {"motivo", "  " + reason + "  "}})["success"], true);
  a = account(id);
  EXPECT_EQ(a["STATUS"], "CANCELADO");
  EXPECT_TRUE(a["CANCELADA_EM"].is_string());
  EXPECT_EQ(a["MOTIVO_CANCELAMENTO"], std::string(190, 'a') + "çççççççççç");
  // The second cancel sends no reason and finds the title already cancelled, so it changes
  // nothing.
  EXPECT_EQ(call("db-delete-conta-receber", {{"id", id}}), (json{{"success", true}, {"alreadyApplied", true}}));
  EXPECT_EQ(refused("db-update-conta-receber", edit), "Conta encerrada não pode ser alterada.");
}

TEST_F(Accounts, DueDateMovedLaterMovesTheInterestStart) {
  // Due yesterday, with an interest start far in the past, so that a moved date is easy to tell
  // from an untouched one.
  const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_DATA", "100, CURRENT_DATE - 1, '2000-01-01'");
  const std::string today = today_text();
  // Taken from the database's own calendar, like the due date of the row, and in the text form
  // that the channel expects.
  const std::string week = row("SELECT CAST(CURRENT_DATE + 7 AS VARCHAR(10)) AS D FROM RDB$DATABASE")["D"];
  // To today: JUROS_DATA stays.
  EXPECT_EQ(call("db-update-conta-receber", {{"id", id}, {"descricao", "P"}, {"data_vencimento", today}})["success"],
            true);
  EXPECT_EQ(account(id)["JUROS_DATA"], "2000-01-01T12:00:00.000");
  // To next week: it moves with the due date.
  EXPECT_EQ(call("db-update-conta-receber", {{"id", id}, {"descricao", "P"}, {"data_vencimento", week}})["success"],
            true);
  EXPECT_EQ(account(id)["JUROS_DATA"], week + "T12:00:00.000");
  EXPECT_EQ(account(id)["DATA_VENCIMENTO"], week + "T12:00:00.000");
}

TEST_F(Accounts, ExtendedFieldsFollowTheirKindRules) {
  json made = call("db-create-conta-receber",
                   {{"descricao", "Boleto"}, {"id_cliente", 7}, {"valor_total", 10}, {"data_vencimento", "2025-03-01"},
                    {"desconto_ate_data", -5}, {"perc_taxa", "2,5"}, {"valor_taxa", "abc"}, {"id_conta_bancaria", 0},
                    {"idPlanoConta", "12"}, {"id_centro_custo", 1.5}, {"numero_documento", "   "},
                    {"nossoNumero", std::string(45, '9')}, {"especie", "BOLETO"}, {"portador", "Banco"},
                    {"data_limite_desconto", "2025-03-10T00:00"}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t id = made["ID"].get<int64_t>();
  json a = account(id);
  // Each field falls back by its kind instead of failing the form. Amounts: -5 and "abc" become 0,
  // "2,5" reads as 2.5. Ids: 0 and 1.5 become null, the text "12" is taken, here under its other
  // spelling idPlanoConta. Texts: blanks become null, and 45 digits are cut to 30. The limit date
  // keeps its day and loses its time.
  EXPECT_EQ(a["DESCONTO_ATE_DATA"], 0.0);
  EXPECT_EQ(a["PERC_TAXA"], 2.5);
  EXPECT_EQ(a["VALOR_TAXA"], 0.0);
  EXPECT_EQ(a["ID_CONTA_BANCARIA"], nullptr);
  EXPECT_EQ(a["ID_PLANO_CONTA"], 12);
  EXPECT_EQ(a["ID_CENTRO_CUSTO"], nullptr);
  EXPECT_EQ(a["NUMERO_DOCUMENTO"], nullptr);
  EXPECT_EQ(a["NOSSO_NUMERO"], std::string(30, '9'));
  EXPECT_EQ(a["DATA_LIMITE_DESCONTO"], "2025-03-10T12:00:00.000");
  // An edit that sends none of them leaves them; one "especie": "" clears it;
  // a Brazilian date stores none.
  EXPECT_EQ(call("db-update-conta-receber", {{"id", id}, {"descricao", "Boleto"}, {"data_vencimento", "2025-03-01"}})
                ["success"],
            true);
  // Fields that the edit did not send keep their values, which is different from sending them
  // empty.
  json same = account(id);
  EXPECT_EQ(same["PERC_TAXA"], 2.5);
  EXPECT_EQ(same["ESPECIE"], "BOLETO");
  EXPECT_EQ(call("db-update-conta-receber", {{"id", id}, {"descricao", "Boleto"}, {"data_vencimento", "2025-03-01"},
                                             {"especie", ""}, {"data_limite_desconto", "10/03/2025"}})["success"],
            true);
  a = account(id);
  EXPECT_EQ(a["ESPECIE"], nullptr);
  // The unreadable date cleared the one stored before; it was not skipped. The bearer was not sent
  // and stays.
  EXPECT_EQ(a["DATA_LIMITE_DESCONTO"], nullptr);
  EXPECT_EQ(a["PORTADOR"], "Banco");
}

TEST_F(Accounts, PermissionAndLoginRefusalsWriteNothing) {
  const int64_t id = payable();
  const json pay = {{"id", id}};
  // payable() left an operation row. It is removed here, and those of the allowed edits after the
  // loop, so that the two snapshots can be compared.
  exec("DELETE FROM BUSINESS_OPERATIONS");
  const std::string before = snapshot();
  // The permission as the floating-point number 1.0. The cases below accept the integer 1 and
  // refuse this one.
  const json leaf = [](json v) { return json{{"gestao", {{"financeiro", {{"contas_pagar", v}}}}}}; }(1.0);
  // The role is read without case or outer blanks, and "ADMIN" is as good as the full word. A
  // permission must be a true boolean or the integer 1: the texts "true" and "1" do not count. The
  // right over receivables does not open payables.
  struct Case {
    json user;
    bool allowed;
  } cases[] = {
      {{{"id", 2}, {"privilegio", " Administrador "}}, true},
      {{{"id", 2}, {"privilegio", "ADMIN"}}, true},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permFinanceiro", true}}, true},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permissoes", {{"gestao", {{"financeiro", {{"contas_pagar", 1}}}}}}}}, true},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permFinanceiro", "true"}}, false},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permissoes", leaf}}, false},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permissoes", {{"gestao", {{"financeiro", {{"contas_pagar", "1"}}}}}}}},
       false},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permissoes", {{"gestao", {{"financeiro", {{"contas_receber", true}}}}}}}},
       false},
  };
  for (const auto& c : cases) {
    // A refused user is checked on an edit that would succeed otherwise.
    json r = call("db-update-conta-pagar", {{"id", id}, {"descricao", "Energia"}, {"valor", 80},
                                            {"data_vencimento", "2025-03-10"}, {"id_fornecedor", 3}},
                  c.user);
    if (c.allowed) {
      EXPECT_EQ(r["success"], true) << c.user.dump() << r.dump();
    } else {
      EXPECT_EQ(r, (json{{"success", false}, {"message", "Esta operação exige permissão financeira."},
                         {"uncertain", false}}))
          << c.user.dump();
    }
  }
  exec("DELETE FROM BUSINESS_OPERATIONS");
  EXPECT_EQ(snapshot(), before);
  const json relogin = {{"success", false}, {"message", "Autentique-se novamente."}, {"uncertain", false}};
  // Sent without the call() helper, which would add a user. A request with no user and one whose
  // user has a null id get the same answer, and neither records an operation.
  EXPECT_EQ(channel_ok(pool(), "db-pay-conta", {{"id", id}, {"requestId", request_id(1)}}), relogin);
  EXPECT_EQ(call("db-pay-conta", pay, json{{"id", nullptr}}), relogin);
  EXPECT_EQ(snapshot(), before);
}

// ---- idempotency and concurrency -------------------------------------------

TEST_F(Accounts, OneRequestIdWritesOnceAndReplays) {
  const json form = {{"descricao", "Frete"}, {"valor", 42.5}, {"data_vencimento", "2025-04-01"},
                     {"requestId", request_id(1)}, {"motivo", ""}};
  json first = call("db-create-conta-pagar", form);
  ASSERT_EQ(first["success"], true);
  // The repeated request gets the first reply back, id of the bill included, and no second bill is
  // written.
  EXPECT_EQ(call("db-create-conta-pagar", form), first);
  json other = form;
  // The same request id with another amount is neither a replay nor a new write: it is refused.
  other["valor"] = 43;
  json r = call("db-create-conta-pagar", other);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "Identificador reutilizado com dados diferentes. Inicie uma nova operação.");
  EXPECT_EQ(count("CONTAS_PAGAR"), 1);

  // Eight at once under one id: one write, every reply the same.
  json twin = form;
  twin["requestId"] = request_id(2);
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The replies are read after all threads have been joined.
  std::vector<json> replies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { replies[i] = call("db-create-conta-pagar", twin); });
  for (auto& t : threads) t.join();
  // The bill of the first part and exactly one for the eight twins.
  EXPECT_EQ(count("CONTAS_PAGAR"), 2);
  int same = 0;
  for (const auto& rep : replies) {
    if (rep == replies[0] || rep.value("success", true)) ++same;
    // A twin that arrives while the first is at work may be told that the operation is still
    // running. That is the only refusal accepted here.
    if (!rep.value("success", true)) EXPECT_EQ(rep["message"], db::kOperationStillRunning) << rep.dump();
  }
  // All successful twins must name the same bill. When the first reply is itself a refusal it has
  // no ID, and the fallback then compares the reply with itself.
  for (const auto& rep : replies)
    if (rep.value("success", false)) EXPECT_EQ(rep["ID"], replies[0].value("ID", rep["ID"]));
}

TEST_F(Accounts, FourRequestsPayingOnePayable) {
  const int64_t id = payable();
  std::vector<json> replies(4);
  std::vector<std::thread> threads;
  // Four different request ids, 10 to 13, so it is the bill's state, not the replay of a request,
  // that must stop a second payment.
  for (size_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { replies[i] = call("db-pay-conta", {{"id", id}, {"requestId", request_id(10 + i)}}); });
  for (auto& t : threads) t.join();
  int paid = 0;
  for (const auto& r : replies) {
    // The full reply with the ID marks the one request that paid. The others either find the bill
    // already paid or are refused with certainty.
    if (r == json{{"success", true}, {"ID", id}}) ++paid;
    else if (r.value("success", false)) EXPECT_EQ(r, (json{{"success", true}, {"alreadyApplied", true}}));
    else EXPECT_EQ(r["uncertain"], false) << r.dump();
  }
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(row("SELECT STATUS FROM CONTAS_PAGAR WHERE ID = " + std::to_string(id))["STATUS"], "PAGO");
}

TEST_F(Accounts, FourReceiptsOfOneReceivable) {
  const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  std::vector<json> replies(4);
  std::vector<std::thread> threads;
  // Four receipts of 30 would make 120 against a debt of 100, so at most three can fit. How many
  // succeed depends on timing; the test fixes only that there is at least one.
  for (size_t i = 0; i < 4; ++i) threads.emplace_back([&, i] { replies[i] = receive(id, {{"dinheiro", 30}}); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    if (r.value("success", false)) ++ok;
    else EXPECT_EQ(r["uncertain"], false) << r.dump();
  }
  ASSERT_GE(ok, 1);
  // The total received and the number of movements must both agree with the accepted replies. A
  // lost update would leave the total short of 30 for each success.
  EXPECT_EQ(account(id)["VALOR_RECEBIDO"], 30.0 * ok);
  EXPECT_EQ(movements(id).size(), static_cast<size_t>(ok));
}

TEST_F(Accounts, ReceiptRacingCancellationAndSessionClose) {
  // Several rounds, as either thread may win. Each round has its own title, so no result carries
  // over.
  for (int round = 0; round < 3; ++round) {
    const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
    json got, cancel;
    std::thread a([&] { got = receive(id, {{"dinheiro", 100}}); });
    std::thread b([&] { cancel = call("db-delete-conta-receber", {{"id", id}}); });
    a.join();
    b.join();
    const std::string status = account(id)["STATUS"];
    // The final status says who won, and the loser must have been refused. A cancelled title may
    // not have a movement, and a paid one has exactly one.
    if (status == "PAGO") {
      EXPECT_EQ(got["success"], true);
      EXPECT_NE(cancel["success"], true) << cancel.dump();
      EXPECT_EQ(movements(id).size(), 1u);
    } else {
      EXPECT_EQ(status, "CANCELADO");
      EXPECT_NE(got["success"], true) << got.dump();
      EXPECT_EQ(movements(id).size(), 0u);
    }
  }
  // The session closing while a receipt runs: the receipt is in the session
  // the close counted, or refused.
  const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  json got;
  // The close may itself lose the race to a lock: either outcome is its own.
  std::thread a([&] { got = receive(id, {{"dinheiro", 25}}, {{"sessionId", 40}}); });
  std::thread b([&] {
    (void)app::dispatch_channel(pool(), "fechar-caixa", {{"sessionId", 40}, {"valorInformado", 0}, {"user", kAdmin}});
  });
  a.join();
  b.join();
  // An accepted receipt has its movement, and a refused one has none and gives the closed-session
  // message.
  if (got.value("success", false)) {
    EXPECT_EQ(movements(id).size(), 1u);
  } else {
    EXPECT_EQ(got["message"], "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.") << got.dump();
    EXPECT_EQ(movements(id).size(), 0u);
  }
}

TEST_F(Accounts, UnknownCommitOutcomeIsUncertainAndTheStatusTellsTheTruth) {
  const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  // A fixed id, because the text of the trigger below has to contain it.
  const std::string rid = request_id(7001);
  // The trigger refuses only while the flag row exists, and only the commit
  // that wrote the request id; it stays, since attachments cache triggers.
  exec("CREATE TABLE QV_TEST_REFUSE_FLAG (X INTEGER)");
  exec("INSERT INTO QV_TEST_REFUSE_FLAG (X) VALUES (1)");
  exec("CREATE EXCEPTION QV_TEST_COMMIT_REFUSED 'commit recusado pelo teste'");
  // RDB$RECORD_VERSION is the transaction that wrote the row, so the condition holds only in the
  // transaction that is itself recording this request. Other commits pass, even those made after
  // the operation has been stored.
  exec("CREATE TRIGGER QV_TEST_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (EXISTS (SELECT 1 FROM QV_TEST_REFUSE_FLAG) AND EXISTS (SELECT 1 FROM BUSINESS_OPERATIONS "
       "WHERE REQUEST_ID = '" + rid + "' AND RDB$RECORD_VERSION = CURRENT_TRANSACTION)) "
       "THEN EXCEPTION QV_TEST_COMMIT_REFUSED; END");
  // A pool of its own, built after the trigger exists, because its new attachments will know the
  // trigger.
  auto fresh = db::build_pool(shared->tdb->config(2));
  ASSERT_TRUE(fresh) << db::db_error_message(fresh.error());
  const json input = {{"accountId", id}, {"pagamentos", {{"dinheiro", 40}}}, {"requestId", rid}, {"user", kAdmin}};
  const json status = {{"requestId", rid}, {"user", kAdmin}};
  json reply = channel_ok(*fresh, "registrar-pagamento-conta", input);
  // The work ran to its end and only the commit failed. The caller cannot tell from that whether
  // the data was kept, so the reply says uncertain, and the status channel is what settles it.
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_EQ(reply["uncertain"], true) << reply.dump();
  EXPECT_EQ(channel_ok(*fresh, "business-operation-status", status), json({{"completed", false}}));
  EXPECT_EQ(movements(id).size(), 0u);
  // Disarms the trigger without dropping it: with no flag row its condition is false.
  exec("DELETE FROM QV_TEST_REFUSE_FLAG");
  // The same request with the same id. Nothing of it was stored the first time, so it is carried
  // out now, not replayed.
  json again = channel_ok(*fresh, "registrar-pagamento-conta", input);
  EXPECT_EQ(again["success"], true) << again.dump();
  json told = channel_ok(*fresh, "business-operation-status", status);
  EXPECT_EQ(told["completed"], true);
  // The status answers the stored reply itself, so a screen that lost the reply can still get it.
  // Sending the request once more replays that reply and books no second movement.
  EXPECT_EQ(told["result"], again);
  EXPECT_EQ(channel_ok(*fresh, "registrar-pagamento-conta", input), again);
  EXPECT_EQ(movements(id).size(), 1u);
}

// ---- receipt arithmetic ----------------------------------------------------

TEST_F(Accounts, LateInterestIsPostedOncePerDay) {
  // 100.00 ten days late at 0.1 %/day: 1.00 of interest; 101.00 settles it.
  const int64_t id = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA, JUROS_TIPO",
                                "100, CURRENT_DATE - 10, 0.1, 'simples'");
  json r = receive(id, {{"dinheiro", 101}});
  EXPECT_EQ(r, (json{{"success", true}, {"accountId", id}, {"received", 101.0}, {"balance", 0.0}, {"status", "PAGO"},
                     {"saldoPendente", 0.0}}));
  json a = account(id);
  // The interest was added to the total (100 + 1 = 101), and the receipt paid it off. The
  // principal keeps its original 100, and JUROS_TOTAL keeps what was ever charged.
  EXPECT_EQ(a["JUROS_SALDO"], 0.0);
  EXPECT_EQ(a["JUROS_TOTAL"], 1.0);
  EXPECT_EQ(a["VALOR_TOTAL"], 101.0);
  EXPECT_EQ(a["VALOR_PRINCIPAL"], 100.0);
  auto m = movements(id);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["JUROS_RECEBIDOS"], 1.0);
  EXPECT_EQ(m[0]["PRINCIPAL_RECEBIDO"], 100.0);
  // No expected profit was set on this title, so the movement has none to realise.
  EXPECT_EQ(m[0]["LUCRO_REALIZADO"], nullptr);
  // No session was sent, so the open one was taken.
  EXPECT_EQ(m[0]["ID_SESSAO"], 40);

  // Two receipts on one day: the interest is posted by the first only.
  const int64_t twice = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA", "100, CURRENT_DATE - 10, 0.1");
  // Half of 101.00. The first receipt posts the 1.00 of interest and moves JUROS_DATA to today, so
  // the second finds no days to charge and settles exactly.
  EXPECT_EQ(receive(twice, {{"dinheiro", 50.5}})["status"], "PAGO_PARCIAL");
  EXPECT_EQ(account(twice)["JUROS_DATA"], today_text() + "T12:00:00.000");
  EXPECT_EQ(receive(twice, {{"dinheiro", 50.5}})["status"], "PAGO");
  EXPECT_EQ(account(twice)["JUROS_TOTAL"], 1.0);

  // One day late counts one day (100.00 × 0.5 % = 0.50); on the due date none.
  const int64_t one = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA", "100, CURRENT_DATE - 1, 0.5");
  // 100.00 + 0.50 - 10.00 = 90.50.
  EXPECT_EQ(receive(one, {{"pix", 10}})["balance"], 90.5);
  const int64_t due = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA", "100, CURRENT_DATE, 0.5");
  EXPECT_EQ(receive(due, {{"pix", 10}})["balance"], 90.0);

  // Compound: 100.00 at 1 %/day for 10 days gives round(10000 × (1.01^10 − 1)) = 1046 cents.
  const int64_t comp = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA, JUROS_TIPO",
                                  "100, CURRENT_DATE - 10, 1, 'Compostos'");
  // 100.00 + 10.46 - 10.00 = 100.46. The kind is written with a capital here and is still read as
  // compound.
  EXPECT_EQ(receive(comp, {{"dinheiro", 10}})["balance"], 100.46);
  EXPECT_EQ(account(comp)["JUROS_TOTAL"], 10.46);
}

TEST_F(Accounts, InterestIsSharedBetweenCashAndCreditAndAcrossMethods) {
  // 60.00 cash + 40.00 credit against 10.00 of posted interest: 6.00 on the cash row.
  const int64_t id = receivable("VALOR_TOTAL, VALOR_PRINCIPAL, JUROS_SALDO, JUROS_TOTAL, DATA_VENCIMENTO",
                                "110, 100, 10, 10, CURRENT_DATE");
  json r = receive(id, {{"dinheiro", 60}}, {{"valorPagoCredito", 40}});
  // 100.00 was paid against 110.00, so 10.00 is still owed.
  EXPECT_EQ(r["status"], "PAGO_PARCIAL") << r.dump();
  EXPECT_EQ(r["received"], 100.0);
  EXPECT_EQ(r["saldoPendente"], 10.0);
  auto m = movements(id);
  // The credit part makes no cash movement; it is recorded in the customer's credit ledger.
  ASSERT_EQ(m.size(), 1u);
  // Cash is 60 of the 100 paid, so it bears 60 % of the 10.00 of interest; the other 4.00 belongs
  // to the credit part. The remaining 54.00 of the cash is principal.
  EXPECT_EQ(m[0]["JUROS_RECEBIDOS"], 6.0);
  EXPECT_EQ(m[0]["PRINCIPAL_RECEBIDO"], 54.0);
  json a = account(id);
  // Interest is paid before principal: all of it is covered although the receipt is partial.
  EXPECT_EQ(a["JUROS_SALDO"], 0.0);
  EXPECT_EQ(a["VALOR_PAGO_CREDITO"], 40.0);
  EXPECT_EQ(a["VALOR_RECEBIDO"], 100.0);
  // 50.00 of credit less the 40.00 used, with a debit row that names the title.
  EXPECT_EQ(row("SELECT SALDO_CREDITO FROM CLIENTES WHERE ID = 7")["SALDO_CREDITO"], 10.0);
  EXPECT_EQ(row("SELECT TIPO, ORIGEM, VALOR, OBSERVACAO FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 7"),
            (json{{"TIPO", "DEBITO"}, {"ORIGEM", "BAIXA_RECEBER"}, {"VALOR", 40.0},
                  {"OBSERVACAO", "Baixa da conta a receber #" + std::to_string(id)}}));

  // dinheiro 30 + pix 70 with 5.00 of cash interest: 150 and 350 cents.
  const int64_t two = receivable("VALOR_TOTAL, JUROS_SALDO, JUROS_TOTAL, DATA_VENCIMENTO", "105, 5, 5, CURRENT_DATE");
  // 100.00 of the 105.00 owed, so the title stays partial. The 5.00 of interest is split 30 : 70
  // between the two rows.
  EXPECT_EQ(receive(two, {{"dinheiro", 30}, {"pix", 70}})["status"], "PAGO_PARCIAL");
  m = movements(two);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["METODO"], "DINHEIRO");
  EXPECT_EQ(m[0]["JUROS_RECEBIDOS"], 1.5);
  EXPECT_EQ(m[0]["PRINCIPAL_RECEBIDO"], 28.5);
  EXPECT_EQ(m[1]["METODO"], "PIX");
  EXPECT_EQ(m[1]["JUROS_RECEBIDOS"], 3.5);
  EXPECT_EQ(m[1]["PRINCIPAL_RECEBIDO"], 66.5);
}

TEST_F(Accounts, DiscountCardFeesAndProfit) {
  // A discount alone settles the title without a movement.
  const int64_t off = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  // No payment at all, only the discount. It lowers the total to zero instead of counting as money
  // received, so the title is settled with nothing in VALOR_RECEBIDO.
  json r = receive(off, json::object(), {{"valorDesconto", 100}});
  EXPECT_EQ(r["status"], "PAGO") << r.dump();
  EXPECT_EQ(account(off)["VALOR_TOTAL"], 0.0);
  EXPECT_EQ(account(off)["VALOR_RECEBIDO"], 0.0);
  EXPECT_EQ(account(off)["VALOR_DESCONTO"], 100.0);
  EXPECT_TRUE(movements(off).empty());

  // Card fees from the finance rules: 40.00 debit at 1.5 % and 60.00 credit at 3.19 %.
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', '{\"debit\": 1.5, \"credit\": 3.19}')");
  const int64_t cards = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  // A payment amount may come with a decimal comma, which the edit of a title's amount refuses.
  EXPECT_EQ(receive(cards, {{"debito", "40,00"}, {"credito", 60}})["status"], "PAGO");
  auto m = movements(cards);
  ASSERT_EQ(m.size(), 2u);
  // 40.00 * 1.5 % = 0.60 and 60.00 * 3.19 % = 1.914, rounded to 1.91. Each fee is on the row of
  // its own method.
  EXPECT_EQ(m[0]["TAXAS_CARTAO"], 0.6);
  EXPECT_EQ(m[1]["TAXAS_CARTAO"], 1.91);

  // 33.33 of expected profit over two receipts of 33.00 and 67.00: 11.00 + 22.33.
  const int64_t prof = receivable("VALOR_TOTAL, VALOR_PRINCIPAL, LUCRO_PREVISTO, DATA_VENCIMENTO",
                                  "100, 100, 33.33, CURRENT_DATE");
  receive(prof, {{"dinheiro", 33}});
  receive(prof, {{"dinheiro", 17}, {"pix", 50}});
  m = movements(prof);
  ASSERT_EQ(m.size(), 3u);
  // 33.33 * 33 / 100 = 10.9989, rounded to 11.00. The receipt that settles the title takes what is
  // left, 22.33, so the parts add up to the expected profit.
  EXPECT_EQ(m[0]["LUCRO_REALIZADO"], 11.0);
  // 22.33 split by 17 : 50, the last row the rest: round(2233 × 1700 / 6700) = 567.
  EXPECT_EQ(m[1]["LUCRO_REALIZADO"], 5.67);
  // 22.33 - 5.67 = 16.66. Giving the last row the rest keeps rounding from losing or adding a
  // cent.
  EXPECT_EQ(m[2]["LUCRO_REALIZADO"], 16.66);
}

TEST_F(Accounts, EveryReceiptRefusalLeavesNothing) {
  const int64_t open = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "100, CURRENT_DATE");
  const int64_t paid = receivable("VALOR_TOTAL, VALOR_RECEBIDO, STATUS, DATA_VENCIMENTO", "10, 10, 'PAGO', CURRENT_DATE");
  // At 10 % a day compounded over 400 days the factor 1.1^400 is about 3.6 * 10^16, far beyond any
  // amount that can be stored.
  const int64_t huge = receivable("VALOR_TOTAL, DATA_VENCIMENTO, JUROS_TAXA, JUROS_TIPO",
                                  "100, CURRENT_DATE - 400, 10, 'compostos'");
  // A title with no customer, for the case that tries to pay with customer credit.
  const int64_t nobody =
      row("INSERT INTO CONTAS_RECEBER (DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO) VALUES ('Avulsa', 50, CURRENT_DATE) "
          "RETURNING ID")["ID"].get<int64_t>();
  // A closed session, so that the cases can tell it apart from the unknown session 999. Both get
  // the same message.
  exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA) VALUES (41, 'FECHADO', 0)");
  const json cash10 = {{"dinheiro", 10}};
  // Several inputs sit just past a limit: 100.01 on a debt of 100.00, and 50.01 of credit on a
  // balance of 50.00. A method that is not known, such as boleto, adds nothing, so that receipt is
  // refused like an empty one.
  struct Case {
    json input;
    std::string message;
  } cases[] = {
      {{{"accountId", open}, {"pagamentos", cash10}, {"sessionId", 41}},
       "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento."},
      {{{"accountId", open}, {"pagamentos", cash10}, {"sessionId", 999}},
       "O caixa está fechado ou a sessão mudou. Abra novamente o pagamento."},
      {{{"accountId", 999999}, {"pagamentos", cash10}}, "Conta encerrada ou não encontrada."},
      {{{"accountId", paid}, {"pagamentos", cash10}}, "Conta encerrada ou não encontrada."},
      {{{"accountId", open}, {"pagamentos", {{"dinheiro", 10}, {"aPrazo", 5}}}},
       "Recebimento não pode gerar outra venda a prazo."},
      {{{"accountId", open}, {"pagamentos", json::object()}}, "Valor maior que o saldo ou inválido."},
      {{{"accountId", open}, {"pagamentos", {{"boleto", 50}}}}, "Valor maior que o saldo ou inválido."},
      {{{"accountId", open}, {"pagamentos", {{"dinheiro", 100.01}}}}, "Valor maior que o saldo ou inválido."},
      {{{"accountId", open}, {"pagamentos", {{"dinheiro", -5}}}}, "Valor monetário inválido."},
      {{{"accountId", open}, {"pagamentos", {{"pix", "abc"}}}}, "Valor monetário inválido."},
      {{{"accountId", huge}, {"pagamentos", cash10}}, "Juros calculados excedem o limite suportado."},
      {{{"accountId", nobody}, {"pagamentos", cash10}, {"valorPagoCredito", 5}},
       "Conta sem cliente vinculado para uso de crédito."},
      {{{"accountId", open}, {"pagamentos", cash10}, {"valorPagoCredito", 50.01}},
       "Saldo de crédito do cliente insuficiente para esta baixa."},
      {{{"accountId", "x"}, {"pagamentos", cash10}}, "Identificador inválido."},
      {{{"conta", {{"ID", nullptr}, {"id", -3}}}, {"pagamentos", cash10}}, "Identificador inválido."},
      {{{"accountId", open}, {"pagamentos", cash10}, {"sessionId", "abc"}}, "Identificador inválido."},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) EXPECT_EQ(refused("registrar-pagamento-conta", c.input), c.message) << c.input.dump();
  // With no session open and none named in the request, the message differs from the one for a
  // named session that is closed.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO'");
  const std::string closed = snapshot();
  EXPECT_EQ(refused("registrar-pagamento-conta", {{"accountId", open}, {"pagamentos", cash10}}),
            "O caixa está fechado. Abra o caixa antes de registrar o recebimento.");
  EXPECT_EQ(snapshot(), closed);
  // Only session 40 is opened again; 41 was closed from the start. Sessions are not part of the
  // snapshot, so the comparison below is about accounts, movements, credits and operations.
  exec("UPDATE CAIXA_SESSOES SET STATUS = 'ABERTO' WHERE ID = 40");
  EXPECT_EQ(snapshot(), before);
  // The other name of the operation, and "conta" as the screen holds it.
  json r = call("receber-pagamento-conta", {{"conta", {{"ID", open}}}, {"pagamentos", cash10}, {"sessionId", 40}});
  // 100 - 10 = 90: the title still had its full balance after all the refusals.
  EXPECT_EQ(r["balance"], 90.0) << r.dump();
}

TEST_F(Accounts, InstalmentReceiptPaysTheSellersCommissionAndTheSummaryCountsIt) {
  // A seller at 10 % whose commission falls due when money is received, not when the sale is made.
  exec("INSERT INTO VENDEDORES (ID, NOME, COMISSAO_PCT, REGIME_COMISSAO, ATIVO) VALUES (5, 'Carla', 10, "
       "'NO_RECEBIMENTO', 1)");
  const int64_t sale = row("INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, ID_VENDEDOR) VALUES (7, 100, 5) RETURNING ID")["ID"]
                           .get<int64_t>();
  // One instalment for half of the sale. It points to the sale, and through it to the seller.
  const int64_t id = receivable("VALOR_TOTAL, VALOR_PRINCIPAL, DATA_VENCIMENTO, ID_VENDA",
                                "50, 50, CURRENT_DATE, " + std::to_string(sale));
  EXPECT_EQ(receive(id, {{"dinheiro", 50}}, {{"sessionId", 40}})["status"], "PAGO");
  json c = row("SELECT ID_VENDEDOR, ID_VENDA, ID_PARCELA, ORIGEM, VALOR_BASE, VALOR_COMISSAO FROM "
               "COMISSOES_LANCAMENTOS WHERE ID_PARCELA = " + std::to_string(id));
  // The base is the 50.00 received, not the 100.00 of the sale, so the commission is 5.00.
  // ID_PARCELA holds the id of the receivable.
  EXPECT_EQ(c, (json{{"ID_VENDEDOR", 5}, {"ID_VENDA", sale}, {"ID_PARCELA", id}, {"ORIGEM", "RECEBIMENTO"},
                     {"VALOR_BASE", 50.0}, {"VALOR_COMISSAO", 5.0}}));
  json summary = channel_ok(pool(), "get-caixa-summary", {{"sessionId", 40}, {"user", kAdmin}});
  // The cash summary of session 40 counts the receipt both in the total of receipts and under its
  // method.
  EXPECT_EQ(summary["resumo"]["totalRecebimentos"], 50.0) << summary.dump();
  EXPECT_EQ(summary["resumo"]["dinheiro"], 50.0) << summary.dump();
  // fresh() does not clear commissions, sales or sellers, so the test removes its own. Rows that
  // refer to others go first, and the seller goes last.
  exec("DELETE FROM COMISSOES_LANCAMENTOS");
  exec("DELETE FROM CAIXA_MOVIMENTACOES");
  exec("DELETE FROM CONTAS_RECEBER");
  exec("DELETE FROM VENDAS WHERE ID = " + std::to_string(sale));
  exec("DELETE FROM VENDEDORES WHERE ID = 5");
}

// ---- lists -----------------------------------------------------------------

TEST_F(Accounts, ListsFilterAndOrderAsTheScreensAsk) {
  payable();
  const int64_t paid_payable = payable("PAGO");
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('Sem favorecido', 5, "
       "'2025-01-01', 'PENDENTE')");
  const auto payables = [&](json filter) {
    filter["user"] = kAdmin;
    return channel_ok(pool(), "db-get-contas-pagar", filter);
  };
  EXPECT_EQ(payables({{"status", "TODOS"}}).size(), 3u);
  // The word for "all" is matched exactly: in lower case it is taken as a status that no bill has.
  // Outer blanks are trimmed, as the next filter shows.
  EXPECT_EQ(payables({{"status", "todos"}}).size(), 0u);
  json pago = payables({{"status", " PAGO "}});
  ASSERT_EQ(pago.size(), 1u);
  EXPECT_EQ(pago[0]["ID"], paid_payable);
  // The supplier's trade name is shown, not its registered name.
  EXPECT_EQ(pago[0]["PESSOA"], "Atacadão do Bairro");
  json all = payables(json::object());
  // The oldest due date comes first. This is the bill with no supplier, which is listed all the
  // same, with no name.
  EXPECT_EQ(all[0]["PESSOA"], nullptr);
  EXPECT_EQ(all[0]["DATA_VENCIMENTO"], "2025-01-01T12:00:00.000");
  EXPECT_EQ(payables({{"searchTerm", "atacadão"}}).size(), 2u);
  // A number is accepted as the search text and found here in the supplier's contact.
  EXPECT_EQ(payables({{"searchTerm", 3133}}).size(), 2u);
  // Longer than any name or contact: nothing found, no failure.
  const std::string long_search(300, 'x');
  EXPECT_EQ(payables({{"searchTerm", long_search}}).size(), 0u);
  EXPECT_EQ(payables({{"startDate", "2025-03-01"}, {"endDate", "2025-03-31"}}).size(), 2u);

  const int64_t maria = receivable("VALOR_TOTAL, DATA_VENCIMENTO", "10, '2025-05-01'");
  // Belongs to João but carries MARIA in its bank number, so that a search for "maria" must find
  // it beside Maria's own title.
  exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, NOSSO_NUMERO) VALUES (8, "
       "'Boleto', 20, '2025-04-01', 'MARIA-0001')");
  exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, STATUS) VALUES (8, 'Paga', "
       "30, '2025-03-01', 'PAGO')");
  exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO) VALUES (99, 'Órfã', 40, "
       "'2025-02-01')");
  const auto receivables = [&](json filter) {
    filter["user"] = kAdmin;
    return channel_ok(pool(), "db-get-contas-receber", filter);
  };
  json every = receivables({{"status", "TODOS"}});
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[0]["DESCRICAO"], "Paga");
  EXPECT_EQ(every[2]["ID"], maria);
  EXPECT_EQ(every[2]["NOME_CLIENTE"], "Maria Silva");
  EXPECT_EQ(every[2]["CONTATO"], "11988887777");
  EXPECT_EQ(every[2]["CLIENTE_SALDO_CREDITO"], 50.0);
  EXPECT_EQ(receivables({{"searchTerm", "maria"}}).size(), 2u);
  // The digits are part of João's contact, so both of his titles are found.
  EXPECT_EQ(receivables({{"searchTerm", "5555"}}).size(), 2u);
  EXPECT_EQ(receivables({{"status", "ABERTO"}, {"searchTerm", "JOÃO"}}).size(), 1u);
  EXPECT_EQ(receivables({{"searchTerm", long_search}}).size(), 0u);

  // The picker: open titles only, the oldest first, at most 30, joão upper-cased.
  for (int i = 0; i < 32; ++i)
    exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, STATUS) VALUES (8, 'Lote', 1, "
         "DATEADD(" + std::to_string(i) + " DAY TO DATE '2026-01-01'), '" + (i % 2 ? "ABERTO" : "PAGO_PARCIAL") + "')");
  json recent = channel_ok(pool(), "get-ultimas-contas-receber", json{{"user", kAdmin}});
  ASSERT_EQ(recent.size(), 30u);
  // The paid title and the one without a customer are older, but neither belongs in the picker.
  EXPECT_EQ(recent[0]["DESCRICAO"], "Boleto");
  for (const auto& r : recent) EXPECT_NE(r["STATUS"], "PAGO");
  // The dates are ISO texts of one length, so comparing them as text compares them in time.
  for (size_t i = 1; i < recent.size(); ++i) EXPECT_LE(recent[i - 1]["DATA_VENCIMENTO"], recent[i]["DATA_VENCIMENTO"]);
  // The picker also takes a bare text as its whole payload: the search, by name or, as below, by
  // contact.
  json joao = channel_ok(pool(), "get-ultimas-contas-receber", "joão");
  ASSERT_EQ(joao.size(), 30u);
  for (const auto& r : joao) EXPECT_EQ(r["NOME_CLIENTE"], "João Souza");
  EXPECT_EQ(channel_ok(pool(), "get-ultimas-contas-receber", "9888").size(), 1u);
}

// A screen asks for a page: the rows in a stable order across pages, and the
// count and sums of the whole filtered list; a payload without a valid
// "limit" keeps the whole-array reply.
TEST_F(Accounts, ListsAnswerOnePageWithTheCountAndSumsOfTheWholeFilter) {
  // Five titles on one due date and two on another, so that only the id
  // decides where the pages cut between equal dates.
  for (int i = 0; i < 5; ++i)
    exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO) VALUES (7, "
         "'Parcela', 10.10, 1, '2025-06-01')");
  for (int i = 0; i < 2; ++i)
    exec("INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, DATA_VENCIMENTO, STATUS) VALUES (8, 'Paga', "
         "3.33, '2025-05-01', 'PAGO')");
  // Entered with the later due date first, so that the order of the pages cannot come from the
  // order of entry.
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('Aluguel', 1500.5, '2025-03-05', "
       "'PENDENTE')");
  exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS) VALUES ('Água', 0.25, '2025-03-04', "
       "'PENDENTE')");
  const auto list = [&](std::string_view channel, json filter) {
    filter["user"] = kAdmin;
    return channel_ok(pool(), channel, filter);
  };

  std::vector<json> seen;
  // Offsets 0, 3 and 6 over seven titles give pages of 3, 3 and 1. The total and the sums must be
  // the same on each, since they belong to the filter and not to the page.
  for (int offset = 0; offset < 9; offset += 3) {
    json page = list("db-get-contas-receber", {{"status", "TODOS"}, {"limit", 3}, {"offset", offset}});
    EXPECT_EQ(page["total"], 7) << offset;
    EXPECT_EQ(page["offset"], offset);
    // 5 * 10.10 + 2 * 3.33 = 57.16; only the first five have 1.00 received each.
    EXPECT_EQ(page["sums"], (json{{"VALOR_TOTAL", 57.16}, {"VALOR_RECEBIDO", 5.0}, {"JUROS_TOTAL", 0.0}}));
    ASSERT_EQ(page["rows"].size(), offset < 6 ? 3u : 1u) << offset;
    for (auto& r : page["rows"]) seen.push_back(r);
  }
  // Every title once, in the whole list's order.
  json whole = list("db-get-contas-receber", {{"status", "TODOS"}});
  ASSERT_TRUE(whole.is_array());
  ASSERT_EQ(whole.size(), seen.size());
  std::vector<int64_t> ids;
  // Dates are compared with the whole list by position; the ids are gathered for the checks below.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["DATA_VENCIMENTO"], whole[i]["DATA_VENCIMENTO"]) << i;
    ids.push_back(seen[i]["ID"].get<int64_t>());
  }
  // The two titles of May come first, then the five of June. Within each date the ids must rise,
  // also where a page was cut in the middle of equal dates.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.begin() + 2));
  EXPECT_TRUE(std::is_sorted(ids.begin() + 2, ids.end()));
  // A set drops duplicates, so equal sizes mean that no title appeared on two pages.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(seen[0]["NOME_CLIENTE"], "João Souza");
  EXPECT_EQ(seen[6]["CLIENTE_SALDO_CREDITO"], 50.0);

  // The filters narrow the count and the sums as they narrow the rows.
  json open = list("db-get-contas-receber", {{"status", "ABERTO"}, {"searchTerm", "maria"}, {"limit", 200}});
  EXPECT_EQ(open["total"], 5);
  EXPECT_EQ(open["rows"].size(), 5u);
  EXPECT_EQ(open["sums"]["VALOR_TOTAL"], 50.5);
  json none = list("db-get-contas-receber", {{"startDate", "2030-01-01"}, {"limit", 200}});
  // With nothing found the reply keeps its full shape, and the sums are 0.0 rather than null.
  EXPECT_EQ(none, (json{{"rows", json::array()}, {"total", 0}, {"offset", 0}, {"limit", 200},
                        {"sums", {{"VALOR_TOTAL", 0.0}, {"VALOR_RECEBIDO", 0.0}, {"JUROS_TOTAL", 0.0}}}}));

  // Água is due a day earlier and fills position 0, so the offset of 1 leaves Aluguel. The sum
  // still covers both: 1500.50 + 0.25 = 1500.75.
  json payables = list("db-get-contas-pagar", {{"status", "PENDENTE"}, {"limit", 1}, {"offset", 1}});
  EXPECT_EQ(payables["total"], 2);
  EXPECT_EQ(payables["sums"], (json{{"VALOR", 1500.75}}));
  ASSERT_EQ(payables["rows"].size(), 1u);
  EXPECT_EQ(payables["rows"][0]["DESCRICAO"], "Aluguel");

  // A limit out of range, or not a whole number, is no page request.
  for (const json& limit : {json(0), json(5001), json(2.5), json("200"), json(-1)})
    EXPECT_TRUE(list("db-get-contas-receber", {{"status", "TODOS"}, {"limit", limit}}).is_array()) << limit;
  // An offset past the end is an empty page, a negative one the first.
  EXPECT_EQ(list("db-get-contas-receber", {{"status", "TODOS"}, {"limit", 5}, {"offset", 100}})["rows"].size(), 0u);
  EXPECT_EQ(list("db-get-contas-receber", {{"status", "TODOS"}, {"limit", 5}, {"offset", -4}})["rows"].size(), 5u);
}

}  // namespace
}  // namespace qv::finance

// The back office's actions on titles through their channels, against a real
// database: renegotiation, replication, batch receipt and the printed
// documents. Expected dates come from python3's dateutil and amounts from
// Decimal, worked out beside each case; the printed pages are written out
// here from the documents' layout, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "db/schema_test_support.hpp"
#include "devices/pdf_export.hpp"
#include "platform/child_process.hpp"
#include "finance_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

namespace fs = std::filesystem;
using test::channel_fails;
using test::channel_ok;

// Every payload in this suite carries this user. call() and refused() add it, while the threaded
// cases, which dispatch by themselves, put it in by hand.
const json kAdmin = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// The offset keeps the last group at twelve digits, so n = 1 gives
// 00000000-0000-4000-8000-200000000001, in the shape of a UUID. The cases take separate values of
// n (1, 100 + round, 200 + round, 300 and 301), because a repeated id is answered with the stored
// reply instead of being run.
std::string request_id(int n) { return "00000000-0000-4000-8000-" + std::to_string(200000000000LL + n); }

// The program reaches the shell between single quotes, so it must hold none itself; that is why
// the scripts below use double quotes for their strings. Real newlines pass through unchanged.
// Trailing newlines are cut from the output so that it can be compared with a plain literal. If
// the process cannot be started the result is empty.
std::string python(const std::string& program) {
  const std::string command = "python3 -c '" + program + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SharedDatabase : public test_db::ManagerDatabase {
 public:
  SharedDatabase() : ManagerDatabase(8) {}

 protected:
  void made() override {
    ManagerDatabase::made();
    // Ids the cases name (10, 20, ...) are set by hand; the new ones start above them.
    tdb->exec("ALTER TABLE CONTAS_RECEBER ALTER COLUMN ID RESTART WITH 5000");
  }
};

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// from here on and deletes it at the end, so nothing here may delete it; the pointer is kept for
// the fixture to hand to its base.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The cases share one database, so what they assume about it is laid down again by fresh():
// customers 7 and 8, supplier 3, the open cash session 40 and no titles. Assertions that count
// whole tables, such as the cash book's, depend on that empty start.
class Titles : public test_db::FinanceDbTest {
 protected:
  Titles() : FinanceDbTest(shared) {}
  // Movements and titles are deleted before the sessions, customers and suppliers whose ids they
  // carry, so the order holds where foreign keys tie the tables together. A table added here
  // belongs before the ones it refers to.
  void fresh() override {
    for (const char* t : {"CAIXA_MOVIMENTACOES", "CONTAS_RECEBER", "CONTAS_PAGAR", "LIVRO_CAIXA_LANCAMENTOS",
                          "BUSINESS_OPERATIONS", "CAIXA_SESSOES", "CLIENTES", "FORNECEDORES"})
      exec(std::string("DELETE FROM ") + t);
    // These three keys go and the other settings stay. The first printed receipt needs
    // NOME_EMPRESA and CNPJ_EMPRESA absent, since it expects the default issuer and an empty
    // number.
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE IN ('NOME_EMPRESA', 'CNPJ_EMPRESA', 'FIN_RULES')");
    // The doubled apostrophe is SQL's way to write one, so the stored name is Ana D'Ávila. The
    // printed pages rely on it to check escaping. This customer has a CPF and customer 8 has none.
    exec("INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ) VALUES (7, 'Ana D''Ávila', '123.456.789-09')");
    exec("INSERT INTO CLIENTES (ID, NOME) VALUES (8, 'João Souza')");
    exec("INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (3, 'Atacado Central Ltda')");
    exec("INSERT INTO CAIXA_SESSOES (ID, STATUS, VALOR_ABERTURA, ID_USUARIO_ABERTURA) VALUES (40, 'ABERTO', 0, 1)");
  }
  // The payload is taken by value, so adding the user leaves the caller's object as it was. The
  // repeated request in the refusals case can therefore send the same variable twice.
  json call(std::string_view channel, json payload) {
    payload["user"] = kAdmin;
    return channel_ok(pool(), channel, payload);
  }
  // The counterpart of call() for requests that must be turned down: it returns the error text,
  // which the cases compare in full.
  std::string refused(std::string_view channel, json payload) {
    payload["user"] = kAdmin;
    return channel_fails(pool(), channel, payload);
  }
  // With id 0 the ID column is left out and the database numbers the row; any other id is written
  // as given. Amounts go through std::to_string, which rounds to six decimals, so a double such as
  // 13.33 arrives as 13.330000 without its binary tail. Each title gets the note 'nota', which
  // later checks look for in copies and cancelled rows.
  int64_t receivable(int64_t customer, double total, double received, const std::string& status,
                     const std::string& due = "2024-03-10", int64_t id = 0) {
    return row("INSERT INTO CONTAS_RECEBER (" + std::string(id ? "ID, " : "") +
               "ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS, OBSERVACAO) VALUES (" +
               (id ? std::to_string(id) + ", " : "") + std::to_string(customer) + ", 'Parcela', " +
               std::to_string(total) + ", " + std::to_string(received) + ", '" + due + "', '" + status +
               "', 'nota') RETURNING ID")["ID"]
        .get<int64_t>();
  }
  // Dumps the four tables that a title operation writes money or status to into one string.
  // Ordering by the first column makes two dumps of the same data equal, so comparing the strings
  // before and after a refusal catches any inserted, changed or deleted row. BUSINESS_OPERATIONS
  // is not part of it.
  std::string snapshot() {
    json all;
    for (const char* t : {"CONTAS_PAGAR", "CONTAS_RECEBER", "LIVRO_CAIXA_LANCAMENTOS", "CAIXA_MOVIMENTACOES"})
      all[t] = rows(std::string("SELECT * FROM ") + t + " ORDER BY 1");
    return all.dump();
  }
};

// ---- renegotiation ------------------------------------------------------------------

TEST_F(Titles, RenegotiationSumsTheOpenBalancesIntoInstalmentsOfWholeCents) {
  const int64_t a = receivable(7, 100, 0, "ABERTO");
  // The open balance is what counts, not the face value: 80.00 less 29.99 leaves 50.01.
  const int64_t b = receivable(7, 80, 29.99, "PAGO_PARCIAL");
  const std::string ids = std::to_string(a) + ", " + std::to_string(b);
  // The repeated id counts once: Decimal 100.00 + 50.01 + 10.00 = 160.01.
  json r = call("finance-receivables-renegotiate",
                {{"accountIds", {a, std::to_string(b), a}}, {"parcelas", "3"}, {"primeiroVencimento", "2024-01-31"},
                 {"acrescimo", "10,00"}, {"desconto", -5}});
  ASSERT_EQ(r["success"], true) << r.dump();
  // The ids come back as numbers without the repeat, although one was sent as a string and the
  // other twice.
  EXPECT_EQ(r["cancelledIds"], (json{a, b}));
  // The negative discount counts as none. Subtracting -5 would give 165.01, and taking it as 5
  // would give 155.01. The surcharge was sent as text with a decimal comma and is read as 10.00.
  EXPECT_EQ(r["novoTotal"], 160.01);
  ASSERT_EQ(r["createdIds"].size(), 3u);
  // python3: Decimal("160.01") split in 3 -> 53.33, 53.33, 53.35; relativedelta
  // months=0..2 from 2024-01-31 -> 2024-01-31, 2024-02-29, 2024-03-31.
  const std::string due = python(
      "import datetime\nfrom dateutil.relativedelta import relativedelta\n"
      "print(\" \".join((datetime.date(2024,1,31)+relativedelta(months=k)).isoformat() for k in range(3)))");
  EXPECT_EQ(due, "2024-01-31 2024-02-29 2024-03-31");
  std::vector<json> made = rows(
      "SELECT DESCRICAO, ID_CLIENTE, VALOR_TOTAL, VALOR_PRINCIPAL, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS VENC, "
      "OBSERVACAO, STATUS, PARCELA_NUMERO, PARCELA_TOTAL, NUMERO_DOCUMENTO, ESPECIE, TIPO_DOCUMENTO, "
      "ID_RENEGOCIACAO_ORIGEM FROM CONTAS_RECEBER WHERE ESPECIE = 'RENEGOCIACAO' ORDER BY ID");
  // This has to stop the test on a mismatch, because the loop below indexes made[0] to made[2].
  ASSERT_EQ(made.size(), 3u);
  const std::array<double, 3> values = {53.33, 53.33, 53.35};
  // Each date takes ten characters and one space, so date k starts at 11 * k in the python output:
  // 0, 11 and 22.
  for (int k = 0; k < 3; ++k) {
    const std::string part = std::to_string(k + 1) + "/3";
    // Whole rows are compared, so one wrong column fails the instalment. The document number and
    // the origin column carry the first id, a, while the description and the note list all the
    // grouped ids. The last instalment takes the leftover cents: 16001 = 3 * 5333 + 2, hence
    // 53.35.
    EXPECT_EQ(made[k], (json{{"DESCRICAO", "Renegociação (" + ids + ") - Parc. " + part},
                             {"ID_CLIENTE", 7},
                             {"VALOR_TOTAL", values[k]},
                             {"VALOR_PRINCIPAL", values[k]},
                             {"VENC", due.substr(11 * k, 10)},
                             {"OBSERVACAO", "Renegociado dos títulos " + ids},
                             {"STATUS", "ABERTO"},
                             {"PARCELA_NUMERO", k + 1},
                             {"PARCELA_TOTAL", 3},
                             {"NUMERO_DOCUMENTO", "RENEG-" + std::to_string(a) + "-" + part},
                             {"ESPECIE", "RENEGOCIACAO"},
                             {"TIPO_DOCUMENTO", "RENEGOCIACAO"},
                             {"ID_RENEGOCIACAO_ORIGEM", a}}));
  }
  // The grouped titles stay, cancelled, with what was received on them.
  EXPECT_EQ(rows("SELECT STATUS, MOTIVO_CANCELAMENTO, NOVO_DOCUMENTO, OBSERVACAO, VALOR_RECEBIDO, "
                 "CASE WHEN CANCELADA_EM IS NULL THEN 0 ELSE 1 END AS QUANDO FROM CONTAS_RECEBER WHERE ID IN (" +
                 ids + ") ORDER BY ID"),
            (std::vector<json>{{{"STATUS", "CANCELADO"}, {"MOTIVO_CANCELAMENTO", "Renegociado"},
                                {"NOVO_DOCUMENTO", "RENEG-" + std::to_string(a)}, {"OBSERVACAO", "nota [RENEGOCIADO]"},
                                {"VALOR_RECEBIDO", 0.0}, {"QUANDO", 1}},
                               {{"STATUS", "CANCELADO"}, {"MOTIVO_CANCELAMENTO", "Renegociado"},
                                {"NOVO_DOCUMENTO", "RENEG-" + std::to_string(a)}, {"OBSERVACAO", "nota [RENEGOCIADO]"},
                                {"VALOR_RECEBIDO", 29.99}, {"QUANDO", 1}}}));

  // Instalments clamp to 1..60; a note given leads the origin.
  const int64_t c = receivable(8, 1000, 0, "ABERTO");
  // Zero instalments becomes one, which then carries the full 1000.00.
  json one = call("finance-receivables-renegotiate",
                  {{"accountIds", {c}}, {"parcelas", 0}, {"primeiroVencimento", "2024-05-05"}, {"observacao", "Acordo"}});
  ASSERT_EQ(one["createdIds"].size(), 1u);
  EXPECT_EQ(row("SELECT OBSERVACAO, VALOR_TOTAL FROM CONTAS_RECEBER WHERE ID = " + one["createdIds"][0].dump()),
            (json{{"OBSERVACAO", "Acordo | Origem: " + std::to_string(c)}, {"VALOR_TOTAL", 1000.0}}));
  // The instalment just created is itself renegotiated, so a title of this kind is accepted as
  // input again. 75 is cut to 60.
  json sixty = call("finance-receivables-renegotiate",
                    {{"accountIds", one["createdIds"]}, {"parcelas", 75}, {"primeiroVencimento", "2024-05-05"}});
  EXPECT_EQ(sixty["createdIds"].size(), 60u);
  // python3 divmod(100000, 60) = (1666, 40): 59 of 16.66 and the last 17.06.
  EXPECT_EQ(row("SELECT VALOR_TOTAL FROM CONTAS_RECEBER WHERE ID = " + sixty["createdIds"][59].dump())["VALOR_TOTAL"],
            17.06);
  // A discount beyond the balance leaves one cent, which one instalment can carry.
  const int64_t d = receivable(8, 5, 0, "ABERTO");
  // The number of instalments is left out and defaults to one. 5.00 less 50.00 would be -45.00,
  // and the total is held at 0.01 instead.
  json cent = call("finance-receivables-renegotiate",
                   {{"accountIds", {d}}, {"primeiroVencimento", "2024-05-05"}, {"desconto", 50}});
  EXPECT_EQ(cent["novoTotal"], 0.01);
}

TEST_F(Titles, RenegotiationRefusalsWriteNothing) {
  const int64_t open = receivable(7, 100, 0, "ABERTO");
  const int64_t paid = receivable(7, 100, 100, "PAGO");
  const int64_t other = receivable(8, 10, 0, "ABERTO");
  // A balance of two cents is enough for one or two instalments but not for the three asked of it
  // below.
  const int64_t small = receivable(7, 0.02, 0, "ABERTO");
  const json due = "2024-01-31";
  struct Case {
    json payload;
    std::string message;
  };
  // Every entry is refused as a whole, even when one of its ids could be renegotiated. A list sent
  // as plain text is not a list, and " 3" with a leading space is no id, although digits alone in
  // a string are accepted in the case above. 2024-02-30 has the right form but is no calendar
  // date.
  const std::vector<Case> cases = {
      {{{"primeiroVencimento", due}}, "Selecione ao menos uma conta a receber para renegociar."},
      {{{"accountIds", std::to_string(open)}, {"primeiroVencimento", due}},
       "Selecione ao menos uma conta a receber para renegociar."},
      {{{"accountIds", {"x", 1.5, " 3"}}, {"primeiroVencimento", due}},
       "Selecione ao menos uma conta a receber para renegociar."},
      {{{"accountIds", {open}}, {"primeiroVencimento", "2024-02-30"}},
       "Informe a data do primeiro vencimento (AAAA-MM-DD)."},
      {{{"accountIds", {open}}}, "Informe a data do primeiro vencimento (AAAA-MM-DD)."},
      {{{"accountIds", {open, 999999}}, {"primeiroVencimento", due}},
       "erro Firebird: Conta a receber #999999 não encontrada."},
      {{{"accountIds", {open, paid}}, {"primeiroVencimento", due}},
       "erro Firebird: Conta #" + std::to_string(paid) + " já está PAGO e não pode ser renegociada."},
      {{{"accountIds", {open, other}}, {"primeiroVencimento", due}},
       "erro Firebird: Todas as contas selecionadas devem pertencer ao mesmo cliente."},
      // Two cents cannot make three instalments of at least one cent.
      {{{"accountIds", {small}}, {"parcelas", 3}, {"primeiroVencimento", due}},
       "Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela."},
  };
  const std::string before = snapshot();
  // The payload is printed on a failure, since the entries share messages and the text alone would
  // not tell which one broke.
  for (const auto& c : cases)
    EXPECT_EQ(refused("finance-receivables-renegotiate", c.payload), c.message) << c.payload.dump();
  // One comparison after the loop covers all the entries: a write by any of them would still show
  // here.
  EXPECT_EQ(snapshot(), before);

  // A third instalment that the database refuses undoes the two before it
  // and the cancellations.
  exec("ALTER TABLE CONTAS_RECEBER ADD CONSTRAINT CK_TESTE_TERCEIRA CHECK (PARCELA_NUMERO IS NULL OR PARCELA_NUMERO < 3)");
  // The temporary constraint lets parts 1 and 2 through and stops part 3, so the failure comes
  // once there is work to undo. Rows without a part number pass it.
  const std::string failed = refused("finance-receivables-renegotiate",
                                     {{"accountIds", {open}}, {"parcelas", 3}, {"primeiroVencimento", due}});
  // Dropped before the assertions, so that the later requests and the other cases do not meet it
  // in the shared database.
  exec("ALTER TABLE CONTAS_RECEBER DROP CONSTRAINT CK_TESTE_TERCEIRA");
  EXPECT_EQ(failed, "Um valor informado não é aceito pelas regras do cadastro (código Firebird 335544558).");
  EXPECT_EQ(snapshot(), before);

  // Sent again under its request id, the reply is the stored one.
  json payload = {{"accountIds", {open}}, {"parcelas", 2}, {"primeiroVencimento", due}, {"requestId", request_id(1)}};
  json first = call("finance-receivables-renegotiate", payload);
  // Running the request afresh could not produce the same reply, since new rows would have new
  // ids. The count below confirms it: two instalments, not four.
  EXPECT_EQ(call("finance-receivables-renegotiate", payload), first);
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER WHERE ESPECIE = 'RENEGOCIACAO'")["N"], 2);
}

// Both operations want title a: one would cancel it, the other would settle it in full. If both
// went through, the customer would have paid 100 and still owe it in the new instalments. The
// rounds are repeated because the order in which the threads get to the title varies.
TEST_F(Titles, ARenegotiationAndAReceiptOfOneOfItsTitlesOneOfTheTwoWins) {
  for (int round = 0; round < 6; ++round) {
    // The request ids change with the round because the replies stored in earlier rounds are not
    // cleared here, and a repeated id would be answered from them.
    exec("DELETE FROM CAIXA_MOVIMENTACOES");
    exec("DELETE FROM CONTAS_RECEBER");
    const int64_t a = receivable(7, 100, 0, "ABERTO");
    const int64_t b = receivable(7, 40, 0, "ABERTO");
    json reneg, receipt;
    // Dispatched directly and not through call(), because losing the race is a valid outcome here
    // and not a failure of the test.
    std::thread t1([&] {
      reneg = app::dispatch_channel(pool(), "finance-receivables-renegotiate",
                                    {{"accountIds", {b, a}}, {"parcelas", 2}, {"primeiroVencimento", "2024-06-10"},
                                     {"requestId", request_id(100 + round)}, {"user", kAdmin}})
                  .value;
    });
    std::thread t2([&] {
      receipt = channel_ok(pool(), "registrar-pagamento-conta",
                           {{"accountId", a}, {"pagamentos", {{"dinheiro", 100}}}, {"sessionId", 40},
                            {"requestId", request_id(200 + round)}, {"user", kAdmin}});
    });
    // Both threads write to local variables captured by reference, so nothing may read reneg or
    // receipt until both have ended.
    t1.join();
    t2.join();
    const bool renegotiated = reneg.is_object() && reneg.value("success", false);
    const bool received = receipt.value("success", false);
    // Two booleans that differ mean exactly one success, so a round in which both win fails, and
    // so does one in which both lose.
    EXPECT_NE(renegotiated, received) << reneg.dump() << " " << receipt.dump();
    const json title = row("SELECT STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = " + std::to_string(a));
    const int64_t news = row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER WHERE ESPECIE = 'RENEGOCIACAO'")["N"].get<int64_t>();
    const int64_t cash = row("SELECT COUNT(*) AS N FROM CAIXA_MOVIMENTACOES")["N"].get<int64_t>();
    // The state must match the winner completely. After a renegotiation there are two instalments
    // and no cash movement; after a receipt title a is paid, no instalment exists and title b,
    // which the renegotiation had also asked for, is still open.
    if (renegotiated) {
      EXPECT_EQ(title, (json{{"STATUS", "CANCELADO"}, {"VALOR_RECEBIDO", 0.0}}));
      EXPECT_EQ(news, 2);
      EXPECT_EQ(cash, 0);
    } else {
      EXPECT_EQ(title, (json{{"STATUS", "PAGO"}, {"VALOR_RECEBIDO", 100.0}}));
      EXPECT_EQ(news, 0);
      EXPECT_EQ(row("SELECT STATUS FROM CONTAS_RECEBER WHERE ID = " + std::to_string(b))["STATUS"], "ABERTO");
    }
  }
}

// ---- replication ------------------------------------------------------------------

TEST_F(Titles, ReplicationCopiesIntoTheFollowingMonthsWithTheDayClamped) {
  // The original is already paid, to show that its status and the amount received do not pass to
  // the copies, which start open with 0.00 received.
  const int64_t r = receivable(7, 89.9, 89.9, "PAGO", "2024-01-31");
  // The padding around the description must be trimmed before the suffix is added, and the
  // document number X1 must not be repeated on the copies.
  exec("UPDATE CONTAS_RECEBER SET DESCRICAO = '  Mensalidade  ', NUMERO_DOCUMENTO = 'X1' WHERE ID = " + std::to_string(r));
  json out = call("finance-accounts-replicate", {{"kind", "receber"}, {"accountId", std::to_string(r)}, {"months", 3}});
  ASSERT_EQ(out["count"], 3) << out.dump();
  // python3: relativedelta months=1..3 from 2024-01-31.
  EXPECT_EQ(python("import datetime\nfrom dateutil.relativedelta import relativedelta\n"
                   "print(\" \".join((datetime.date(2024,1,31)+relativedelta(months=k)).isoformat() for k in (1,2,3)))"),
            "2024-02-29 2024-03-31 2024-04-30");
  std::vector<json> copies;
  // Read one by one in the order of createdIds, so the reply's order is checked along with the
  // rows: the first id must be the nearest month.
  for (const json& id : out["createdIds"])
    copies.push_back(row("SELECT DESCRICAO, ID_CLIENTE, VALOR_TOTAL, VALOR_RECEBIDO, CAST(DATA_VENCIMENTO AS "
                         "VARCHAR(10)) AS VENC, OBSERVACAO, STATUS, NUMERO_DOCUMENTO FROM CONTAS_RECEBER WHERE ID = " +
                         id.dump()));
  // Each date is counted from the original and not from the copy before it. Chained from
  // 2024-02-29, the March copy would fall on the 29th; counted from 2024-01-31 it returns to the
  // 31st.
  const std::array<std::string, 3> dates = {"2024-02-29", "2024-03-31", "2024-04-30"};
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(copies[k], (json{{"DESCRICAO", "Mensalidade (Réplica " + std::to_string(k + 1) + "/3)"},
                               {"ID_CLIENTE", 7},
                               {"VALOR_TOTAL", 89.9},
                               {"VALOR_RECEBIDO", 0.0},
                               {"VENC", dates[k]},
                               {"OBSERVACAO", "nota"},
                               {"STATUS", "ABERTO"},
                               {"NUMERO_DOCUMENTO", nullptr}}));

  // Months clamp to 1..60; any kind but "pagar"/"payable" is a receivable.
  for (const auto& [months, count] : std::vector<std::pair<json, int>>{{0, 1}, {nullptr, 1}, {100, 60}, {"2", 2}}) {
    json p = {{"kind", "x"}, {"accountId", r}};
    // A null in the table stands for leaving the key out, which gives one copy.
    if (!months.is_null()) p["months"] = months;
    EXPECT_EQ(call("finance-accounts-replicate", p)["count"], count) << months.dump();
  }
  // This row has neither due date nor note and is already paid, so its copy must get a date of its
  // own and start as pending.
  const int64_t payable = row("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, ID_FORNECEDOR, OBSERVACAO, "
                              "STATUS) VALUES ('Aluguel', 1500, NULL, 3, NULL, 'PAGO') RETURNING ID")["ID"]
                              .get<int64_t>();
  // The account of the chart and the cost centre go with every copy.
  exec("UPDATE CONTAS_PAGAR SET ID_PLANO_CONTA = 11, ID_CENTRO_CUSTO = 22 WHERE ID = " + std::to_string(payable));
  exec("UPDATE CONTAS_RECEBER SET ID_PLANO_CONTA = 13, ID_CENTRO_CUSTO = 24 WHERE ID = " + std::to_string(r));
  const json again = call("finance-accounts-replicate", {{"kind", "receber"}, {"accountId", r}});
  EXPECT_EQ(row("SELECT ID_PLANO_CONTA, ID_CENTRO_CUSTO FROM CONTAS_RECEBER WHERE ID = " + again["createdIds"][0].dump()),
            (json{{"ID_PLANO_CONTA", 13}, {"ID_CENTRO_CUSTO", 24}}));
  // The kind is matched without regard to case. An open payable is PENDENTE, where an open
  // receivable is ABERTO.
  json pay = call("finance-accounts-replicate", {{"kind", "PAYABLE"}, {"accountId", payable}});
  // No due date: counted from today (python3's date.today() plus one month).
  EXPECT_EQ(row("SELECT DESCRICAO, VALOR, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS VENC, ID_FORNECEDOR, ID_CLIENTE, "
                "STATUS, ID_PLANO_CONTA, ID_CENTRO_CUSTO FROM CONTAS_PAGAR WHERE ID = " + pay["createdIds"][0].dump()),
            (json{{"DESCRICAO", "Aluguel (Réplica 1/1)"},
                  {"ID_PLANO_CONTA", 11},
                  {"ID_CENTRO_CUSTO", 22},
                  {"VALOR", 1500.0},
                  {"VENC", python("import datetime\nfrom dateutil.relativedelta import relativedelta\n"
                                  "print((datetime.date.today()+relativedelta(months=1)).isoformat())")},
                  {"ID_FORNECEDOR", 3},
                  {"ID_CLIENTE", nullptr},
                  {"STATUS", "PENDENTE"}}));
  EXPECT_EQ(call("finance-accounts-replicate", {{"kind", "pagar"}, {"accountId", payable}})["count"], 1);

  const std::string before = snapshot();
  EXPECT_EQ(refused("finance-accounts-replicate", {{"kind", "pagar"}}), "ID da conta ausente.");
  // A fractional number is not an id, so it gets the same answer as a missing one and is not
  // rounded to title 1 or 2.
  EXPECT_EQ(refused("finance-accounts-replicate", {{"accountId", 1.5}}), "ID da conta ausente.");
  EXPECT_EQ(refused("finance-accounts-replicate", {{"kind", "pagar"}, {"accountId", 999999}}),
            "erro Firebird: Conta a pagar não encontrada.");
  EXPECT_EQ(refused("finance-accounts-replicate", {{"kind", "receber"}, {"accountId", 999999}}),
            "erro Firebird: Conta a receber não encontrada.");
  // A copy the database refuses leaves none of the others.
  exec("ALTER TABLE CONTAS_PAGAR ADD CONSTRAINT CK_TESTE_REPLICA CHECK (DESCRICAO NOT LIKE '%Réplica 3/%')");
  // The pattern matches the third of the four copies, "(Réplica 3/4)", so two rows have been
  // accepted when the refusal comes and both must be gone afterwards.
  EXPECT_EQ(refused("finance-accounts-replicate", {{"kind", "pagar"}, {"accountId", payable}, {"months", 4}}), "Um valor informado não é aceito pelas regras do cadastro (código Firebird 335544558).");
  exec("ALTER TABLE CONTAS_PAGAR DROP CONSTRAINT CK_TESTE_REPLICA");
  EXPECT_EQ(snapshot(), before);
}

// ---- batch receipt ----------------------------------------------------------------

TEST_F(Titles, TheBatchSettlesTheOpenTitlesWithOneCashBookEntry) {
  const std::string today = python("import datetime\nprint(datetime.date.today().isoformat())");
  receivable(7, 150.25, 0, "ABERTO", "2024-03-10", 20);
  receivable(7, 70, 70, "PAGO", "2024-03-10", 21);
  // Title 21 is already paid and 22 does not exist. Both are passed over without an error, because
  // title 20 leaves something to settle.
  json r = call("finance-receivables-batch-receive", {{"accountIds", {20, 21, 22}}});
  EXPECT_EQ(r, (json{{"success", true}, {"settledIds", {20}}, {"totalReceived", 150.25}}));
  EXPECT_EQ(row("SELECT VALOR_RECEBIDO, STATUS, CASE WHEN DATA_PAGAMENTO IS NULL THEN 0 ELSE 1 END AS PAGO_EM FROM "
                "CONTAS_RECEBER WHERE ID = 20"),
            (json{{"VALOR_RECEBIDO", 150.25}, {"STATUS", "PAGO"}, {"PAGO_EM", 1}}));
  // The query has no WHERE, so it also proves that the cash book holds a single entry. Without a
  // payment form in the request the entry gets CONVENIO_LOTE and the history mentions the
  // Convênio; the next batch names a form and has neither.
  EXPECT_EQ(rows("SELECT CAST(DATA_LANCAMENTO AS VARCHAR(10)) AS DIA, TIPO, HISTORICO, VALOR, CONTA_ORIGEM, "
                 "FORMA_PAGAMENTO, DOCUMENTO_REF FROM LIVRO_CAIXA_LANCAMENTOS"),
            (std::vector<json>{{{"DIA", today},
                                {"TIPO", "ENTRADA"},
                                {"HISTORICO", "Recebimento em lote / Convênio (1 títulos)"},
                                {"VALOR", 150.25},
                                {"CONTA_ORIGEM", "CAIXA_GERAL"},
                                {"FORMA_PAGAMENTO", "CONVENIO_LOTE"},
                                {"DOCUMENTO_REF", "LOTE_CONV"}}}));

  // Partly paid adds its balance (Decimal 100 - 40 = 60); "pago" in lower
  // case is settled again and adds nothing; a repeat is skipped.
  receivable(7, 100, 40, "PAGO_PARCIAL", "2024-03-10", 23);
  receivable(8, 30, 30, "pago", "2024-03-10", 24);
  receivable(8, 12.5, 0, "ABERTO", "2024-03-10", 25);
  // An older row without a status is open, as its Part reads it.
  exec("UPDATE CONTAS_RECEBER SET STATUS = NULL WHERE ID = 25");
  r = call("finance-receivables-batch-receive", {{"accountIds", {"23", 24, 23, 25}}, {"formaPagamento", "pix"},
                                                 {"contaDestino", "BANCO"}, {"observacao", " Fechamento mensal "}});
  // 60.00 + 0.00 + 12.50 = 72.50. Title 24 is listed and counted among the three although it adds
  // nothing to the total.
  EXPECT_EQ(r, (json{{"success", true}, {"settledIds", {23, 24, 25}}, {"totalReceived", 72.5}}));
  // The amount picks out the second entry, since the first, of 150.25, is still in the table. The
  // form is stored in upper case, the note is trimmed, and contaDestino ends up in the
  // CONTA_ORIGEM column.
  EXPECT_EQ(row("SELECT HISTORICO, VALOR, CONTA_ORIGEM, FORMA_PAGAMENTO FROM LIVRO_CAIXA_LANCAMENTOS WHERE VALOR = 72.5"),
            (json{{"HISTORICO", "Recebimento em lote (3 títulos) - Fechamento mensal"},
                  {"VALOR", 72.5},
                  {"CONTA_ORIGEM", "BANCO"},
                  {"FORMA_PAGAMENTO", "PIX"}}));
  // The amount received becomes the full 100.00, not the 60.00 that this batch brought in.
  EXPECT_EQ(row("SELECT VALOR_RECEBIDO, STATUS FROM CONTAS_RECEBER WHERE ID = 23"),
            (json{{"VALOR_RECEBIDO", 100.0}, {"STATUS", "PAGO"}}));

  const std::string before = snapshot();
  EXPECT_EQ(refused("finance-receivables-batch-receive", json::object()), "Selecione ao menos um título para baixar em lote.");
  EXPECT_EQ(refused("finance-receivables-batch-receive", {{"accountIds", "20, 21"}}),
            "Selecione ao menos um título para baixar em lote.");
  // Titles 20 and 21 are paid by now and 99 does not exist, so nothing is left to settle. That is
  // refused, unlike the first batch, where one open title was enough.
  EXPECT_EQ(refused("finance-receivables-batch-receive", {{"accountIds", {20, 21, 99}}}),
            "erro Firebird: Nenhum título aberto foi encontrado para baixa.");
  // A cash-book entry the database refuses leaves every title open.
  receivable(8, 10, 0, "ABERTO", "2024-03-10", 26);
  const std::string with_open = snapshot();
  // Entries of a batch carry LOTE_CONV as their reference, so this constraint blocks the cash-book
  // row alone. Title 26 must then be open again, which holds only if both writes stand or fall
  // together.
  exec("ALTER TABLE LIVRO_CAIXA_LANCAMENTOS ADD CONSTRAINT CK_TESTE_LOTE CHECK (DOCUMENTO_REF <> 'LOTE_CONV')");
  EXPECT_EQ(refused("finance-receivables-batch-receive", {{"accountIds", {26}}}), "Um valor informado não é aceito pelas regras do cadastro (código Firebird 335544558).");
  exec("ALTER TABLE LIVRO_CAIXA_LANCAMENTOS DROP CONSTRAINT CK_TESTE_LOTE");
  EXPECT_EQ(snapshot(), with_open);
  // The two snapshots differ by title 26, which shows that the comparison does notice a single
  // added title.
  EXPECT_NE(before, with_open);
}

TEST_F(Titles, TwoBatchesOverTheSameTitlesSettleEachOnce) {
  std::vector<int64_t> ids;
  // Titles 0, 3, 6 and 9 have 1.50 already received while their status is still ABERTO, so the
  // balance must come from the amounts and not from the status. Title 0 is worth 10.00 - 1.50 =
  // 8.50 and title 1 is worth 11.11.
  for (int i = 0; i < 10; ++i) ids.push_back(receivable(7, 10 + i * 1.11, i % 3 ? 0 : 1.5, "ABERTO"));
  // Decimal: sum(10 + 1.11 i) for i < 10, less 1.50 on i = 0, 3, 6, 9.
  const double open_total = std::stod(python(
      "from decimal import Decimal as D\nprint(sum(D(10)+D(\"1.11\")*i-(D(\"1.5\") if i%3==0 else 0) for i in range(10)))"));
  // Each thread writes its own element, so the array needs no lock; it is read after both joins.
  std::array<DispatchOutcome, 2> out;
  std::thread a([&] {
    out[0] = app::dispatch_channel(pool(), "finance-receivables-batch-receive",
                                   {{"accountIds", ids}, {"requestId", request_id(300)}, {"user", kAdmin}});
  });
  // The ids 300 and 301 make these two separate requests. Under one id the second could be
  // answered with the first one's stored reply and would not compete for the titles.
  std::thread b([&] {
    out[1] = app::dispatch_channel(pool(), "finance-receivables-batch-receive",
                                   {{"accountIds", ids}, {"requestId", request_id(301)}, {"user", kAdmin}});
  });
  a.join();
  b.join();
  // The ids settled by both batches are put in one list, and a batch that was refused adds none.
  // After sorting, a title settled twice makes the list longer than ids and a missed one makes it
  // shorter. This leans on ids being ascending, as the database numbers them.
  std::vector<int64_t> settled;
  for (const auto& o : out)
    if (o.is_value())
      for (const json& id : o.value["settledIds"]) settled.push_back(id.get<int64_t>());
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, ids) << out[0].value.dump() << out[0].error << " / " << out[1].value.dump() << out[1].error;
  EXPECT_EQ(row("SELECT COUNT(*) AS N FROM CONTAS_RECEBER WHERE STATUS = 'PAGO'")["N"], 10);
  // The open total is 100 + 1.11 * 45 - 4 * 1.50 = 143.95, whether it was booked in one entry or
  // split over two. A title counted by both batches would push the sum above it.
  EXPECT_NEAR(row("SELECT SUM(VALOR) AS S FROM LIVRO_CAIXA_LANCAMENTOS")["S"].get<double>(), open_total, 1e-9);
}

// ---- printed documents ---------------------------------------------------------------

const std::string kStyle =
    "body{font-family:Arial,sans-serif;font-size:12px;color:#111;margin:16px;}.doc-box{border:1px solid #333;padding:"
    "16px;margin-bottom:18px;border-radius:4px;page-break-inside:avoid;}.doc-head{display:flex;justify-content:space-"
    "between;border-bottom:1px solid #ccc;padding-bottom:8px;margin-bottom:10px;}.doc-title{font-size:16px;font-weight:"
    "bold;}.doc-grid{display:grid;grid-template-columns:1fr 1fr;gap:8px;margin-bottom:12px;}.doc-decl{margin:14px 0;"
    "font-style:italic;}.doc-sign{display:flex;justify-content:space-around;margin-top:28px;text-align:center;}.carne-"
    "row{display:flex;border:1px solid #333;margin-bottom:12px;page-break-inside:avoid;}.carne-row .stub{width:32%;"
    "border-right:1px dashed #333;padding:10px;font-size:11px;}.carne-row .main{width:68%;padding:10px;}.carne-row "
    ".hdr{font-weight:bold;border-bottom:1px solid #ccc;margin-bottom:6px;padding-bottom:4px;}.carne-row .grid{display:"
    "flex;justify-content:space-between;margin:8px 0;}.carne-row .sign{margin-top:14px;font-size:11px;}";

// Wraps the blocks in the frame that the three documents share; they differ in the title and the
// body. The comparison is byte for byte, so a change to the printed layout or style has to be
// repeated here.
std::string page(const std::string& title, const std::string& blocks) {
  return "<!DOCTYPE html><html lang='pt-BR'><head><meta charset='utf-8'/><title>" + title + "</title><style>" + kStyle +
         "</style></head><body>" + blocks + "</body></html>";
}

TEST_F(Titles, ThePrintedReceiptDuplicateAndBookletAreExactPages) {
  receivable(7, 1234.5, 1234.5, "PAGO", "2024-03-10", 10);
  receivable(0, 99.9, 0, "ABERTO", "2024-04-10", 11);
  // Title 11 loses its customer, which gives a document without a name, and both titles get a
  // description with markup characters, to be printed as text.
  exec("UPDATE CONTAS_RECEBER SET DESCRICAO = '<b>Mensalidade</b> & taxa', ID_CLIENTE = CASE ID WHEN 11 THEN NULL ELSE "
       "ID_CLIENTE END WHERE ID IN (10, 11)");
  // No issuer is configured yet, so the default name appears and the tag for its number is empty.
  // The apostrophe, the angle brackets and the ampersand must come out as entities, and the amount
  // takes a dot for thousands and a comma for cents.
  const std::string receipt_box =
      "<div class='doc-box'><div class='doc-head'><div><strong>Quinta Velor</strong><br/><small></small></div><div "
      "class='doc-title'>RECIBO FINANCEIRO #10</div></div><div class='doc-grid'><div><strong>Sacado / "
      "Cliente:</strong> Ana D&#39;Ávila 123.456.789-09</div><div><strong>Vencimento:</strong> 10/03/2024</div><div>"
      "<strong>Valor:</strong> R$ 1.234,50</div><div><strong>Referente a:</strong> &lt;b&gt;Mensalidade&lt;/b&gt; "
      "&amp; taxa</div></div><p class='doc-decl'>Reconhecemos a exatidão deste documento financeiro no valor acima "
      "especificado.</p><div class='doc-sign'><div>_______________________________<br/><small>Emitente (Quinta "
      "Velor)</small></div><div>_______________________________<br/><small>Sacado / "
      "Assinatura</small></div></div></div>";
  // An empty, unknown or missing type falls back to the receipt. The null stands for leaving the
  // key out.
  for (const json& type : {json("RECIBO"), json(""), json("OUTRO"), json(nullptr)}) {
    json p = {{"accountId", "10"}};
    if (!type.is_null()) p["docType"] = type;
    EXPECT_EQ(call("finance-doc-print", p),
              (json{{"success", true}, {"title", "RECIBO FINANCEIRO"}, {"html", page("RECIBO FINANCEIRO", receipt_box)}}))
        << type.dump();
  }

  // Inserted after the first prints on purpose: the next document must show the new issuer, with
  // the spaces around the name trimmed and its quotes and ampersand escaped.
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('NOME_EMPRESA', ' Loja \"Sol\" & Cia ')");
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('CNPJ_EMPRESA', '12.345.678/0001-90')");
  json dup = call("finance-doc-print", {{"docType", "duplicata"}, {"accountIds", {11}}});
  // Without a customer the name and the number are both empty, but the spaces before each remain,
  // hence the two spaces after the label.
  EXPECT_EQ(dup["html"],
            page("DUPLICATA MERCANTIL",
                 "<div class='doc-box'><div class='doc-head'><div><strong>Loja &quot;Sol&quot; &amp; Cia</strong><br/>"
                 "<small>12.345.678/0001-90</small></div><div class='doc-title'>DUPLICATA MERCANTIL #11</div></div><div "
                 "class='doc-grid'><div><strong>Sacado / Cliente:</strong>  </div><div><strong>Vencimento:</strong> "
                 "10/04/2024</div><div><strong>Valor:</strong> R$ 99,90</div><div><strong>Referente a:</strong> "
                 "&lt;b&gt;Mensalidade&lt;/b&gt; &amp; taxa</div></div><p class='doc-decl'>Reconhecemos a exatidão "
                 "deste documento financeiro no valor acima especificado.</p><div class='doc-sign'><div>"
                 "_______________________________<br/><small>Emitente (Loja &quot;Sol&quot; &amp; Cia)</small></div>"
                 "<div>_______________________________<br/><small>Sacado / Assinatura</small></div></div></div>"));

  // The booklet counts the rows found: 99 is skipped, 10 and 11 read 1/2 and 2/2.
  const auto stub = [](const std::string& part, const std::string& id, const std::string& due, const std::string& value,
                       const std::string& name, const std::string& doc) {
    // Text is joined here without further escaping, so the issuer and the name passed in must
    // already be in their escaped form.
    const std::string issuer = "Loja &quot;Sol&quot; &amp; Cia";
    return "<div class='carne-row'><div class='stub'><div class='hdr'>" + issuer +
           "</div><div><strong>Parc:</strong> " + part + " | <strong>Doc:</strong> #" + id +
           "</div><div><strong>Venc:</strong> " + due + "</div><div><strong>Valor:</strong> R$ " + value +
           "</div><div><strong>Sacado:</strong> " + name +
           "</div></div><div class='main'><div class='hdr'>CARNÊ DE PAGAMENTO - " + issuer +
           " 12.345.678/0001-90</div><div><strong>Sacado:</strong> " + name + " " + doc +
           "</div><div><strong>Referente a:</strong> &lt;b&gt;Mensalidade&lt;/b&gt; &amp; taxa</div><div "
           "class='grid'><span><strong>Parcela:</strong> " +
           part + "</span><span><strong>Vencimento:</strong> " + due + "</span><span><strong>Valor:</strong> R$ " +
           value +
           "</span></div><div class='sign'>Recebido em ____/____/______ &nbsp;&nbsp; Assinatura: "
           "______________________</div></div></div>";
  };
  json booklet = call("finance-doc-print", {{"docType", "carne"}, {"accountIds", {10, 99, 11}}});
  EXPECT_EQ(booklet["title"], "CARNÊ DE PAGAMENTO");
  EXPECT_EQ(booklet["html"],
            page("CARNÊ DE PAGAMENTO", stub("1/2", "10", "10/03/2024", "1.234,50", "Ana D&#39;Ávila", "123.456.789-09") +
                                           stub("2/2", "11", "10/04/2024", "99,90", "", "")));

  // Ids as the screen may send them: 10 and "11" count, "x" and 12.5 do not.
  const std::string two = call("finance-doc-print", {{"accountIds", {10, "11", "x", 12.5}}})["html"];
  // The closing "<" pins the whole number, so #10 cannot be satisfied by #100. The search for #12
  // leaves it out so that any title beginning with those digits, 12.5 included, would be caught.
  EXPECT_NE(two.find("RECIBO FINANCEIRO #10<"), std::string::npos);
  EXPECT_NE(two.find("RECIBO FINANCEIRO #11<"), std::string::npos);
  EXPECT_EQ(two.find("RECIBO FINANCEIRO #12"), std::string::npos);
  // A list that is present but empty takes precedence over accountId, so title 10 is not printed
  // in its place.
  EXPECT_EQ(refused("finance-doc-print", {{"accountIds", json::array()}, {"accountId", 10}}),
            "Informe ao menos um título para impressão.");
  EXPECT_EQ(refused("finance-doc-print", json::object()), "Informe ao menos um título para impressão.");
  // One missing id among others is skipped, as in the booklet, but when none is found the request
  // is refused instead of giving an empty page.
  EXPECT_EQ(refused("finance-doc-print", {{"accountIds", {98, 99}}}), "Nenhum título encontrado para os IDs informados.");

  // What Chromium prints of the booklet reads back as its text.
  ASSERT_FALSE(devices::find_chromium().empty()) << "chromium não instalado (scripts/setup instala)";
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/qv-doc-print-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  ::setenv("XDG_DOCUMENTS_DIR", folder, 1);
  // The documents folder points at the temporary directory for this one call. The variable is
  // removed before the result is checked, so a failed export does not leave it set for later
  // cases.
  auto pdf = devices::render_html_to_pdf(booklet["html"].get<std::string>(), "carne");
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ASSERT_TRUE(pdf) << pdf.error();
  ASSERT_TRUE(pdf->ends_with(".pdf")) << *pdf;
  // The "-" sends the extracted text to standard output, which is read from t->out below.
  platform::ChildCommand text{.program = "/usr/bin/pdftotext", .args = {*pdf, "-"}, .time_limit = std::chrono::seconds(20)};
  auto t = platform::run_child(text);
  // Removed before the check on the child process, so the folder goes away even when pdftotext
  // fails.
  fs::remove_all(folder);
  ASSERT_TRUE(t && t->succeeded());
  // The entities have turned back into characters here: the name has its plain apostrophe, and <b>
  // is readable on the page, which proves it was printed as text and not applied as bold.
  for (const char* expected : {"CARNÊ DE PAGAMENTO", "Parcela: 2/2", "R$ 1.234,50", "Ana D'Ávila", "<b>Mensalidade</b>"})
    EXPECT_NE(t->out.find(expected), std::string::npos) << expected << "\n" << t->out;
}

}  // namespace
}  // namespace qv::finance

// Card acquirers, card receivables and the settlement statement through the
// back office's channels, against a real database. Fees and nets were worked
// out with python3's decimal module (ROUND_HALF_UP on the cent), the dates
// with its datetime, never taken from the code.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "app/router.hpp"
#include "db/schema_test_support.hpp"
#include "finance/finance_cards.hpp"
#include "finance/finance_ledger.hpp"
#include "finance_db_fixture.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

using test::channel_fails;
using test::channel_ok;

// The user that with_user puts into the payloads sent by ok() and fails(). This suite inserts no
// USUARIOS row for him; his id, name and role travel in the request.
const json kManager = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};

// Works on its own copy, so a payload reused by a test stays without the user. The payload must be
// an object (or null, which becomes one): a string or an array would throw here.
json with_user(json payload) {
  payload["user"] = kManager;
  return payload;
}

// Keys of b win over those of a, one level deep. With a default valorBruto of 100 and an extra of
// 10.01 the result holds 10.01, while keys named only in a survive.
json merged(json a, const json& b) {
  a.update(b);
  return a;
}

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so this pointer only borrows it and must not be deleted.
test::SharedMigratedDatabase* const shared =
    static_cast<test::SharedMigratedDatabase*>(::testing::AddGlobalTestEnvironment(new test::SharedMigratedDatabase(4)));

class Cards : public test_db::FinanceDbTest {
 protected:
  Cards() : FinanceDbTest(shared) {}
  // Runs before each test of the fixture, once the database is there. The tests count whole tables
  // (two acquirers listed, six receivables), so rows left by an earlier test would break them. Ids
  // are not reset; tests use the ids the channels return.
  void fresh() override {
    exec("DELETE FROM CARTAO_RECEBIVEIS");
    exec("DELETE FROM CARTAO_OPERADORAS");
  }
  json ok(std::string_view channel, const json& payload) { return channel_ok(pool(), channel, with_user(payload)); }
  std::string fails(std::string_view channel, const json& payload) {
    return channel_fails(pool(), channel, with_user(payload));
  }
  // The three fees and the two delays all differ, so the stored percentage and expected date show
  // which pair a sale was given. Returns the new acquirer's id.
  int64_t acquirer(json extra = json::object()) {
    json p = {{"nome", "Rede"}, {"taxaDebito", 1.5}, {"taxaCreditoAvista", 3.2}, {"taxaCreditoParc", 4.89},
              {"diasDebito", 1}, {"diasCredito", 30}};
    return ok("finance-cards-acquirers-save", merged(p, extra))["id"].get<int64_t>();
  }
  // The sale date is chosen for its arithmetic: 2024 is a leap year, so 31 January plus 30 days is
  // 1 March, and plus 1 day is 1 February.
  json receivable(int64_t op, json extra) {
    json p = {{"idOperadora", op}, {"nsu", "N1"}, {"valorBruto", 100}, {"dataVenda", "2024-01-31"}};
    return ok("finance-cards-receivables-create", merged(p, extra));
  }
  // The newest receivable, taken as the one with the highest id. The table must hold a row,
  // because front() of an empty result is undefined.
  json last() {
    return rows("SELECT MODALIDADE, PARCELAS, DATA_PREV_RECEB, TAXA_PCT, VALOR_TAXA, VALOR_LIQUIDO, STATUS, ID_VENDA FROM "
                "CARTAO_RECEBIVEIS ORDER BY ID DESC ROWS 1")
        .front();
  }
};

TEST(CardSettlement, FeesRoundHalfAwayInCents) {
  using namespace std::chrono;
  // Gross and fee are cents, the rate is hundredths of a percent, so fee = gross * rate / 10000.
  // 10000 at 320 gives 320; 999 at 150 gives 14.985, rounded to 15; 1 at 5000 gives exactly half a
  // cent, which rounds up to 1.
  struct Case {
    int64_t gross, rate, fee;
  };
  // Decimal(gross) * Decimal(rate) / 100, quantize(0.01, ROUND_HALF_UP)
  const Case cases[] = {{10000, 320, 320}, {1001, 150, 15}, {3333, 250, 83}, {1, 5000, 1}, {999, 150, 15}, {20000, 499, 998}};
  for (const auto& c : cases) {
    auto s = compute_card_settlement(2024y / 1 / 31, 30, c.gross, c.rate);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->fee_cents, c.fee) << c.gross << " " << c.rate;
    EXPECT_EQ(s->net_cents, c.gross - c.fee);
    EXPECT_EQ(s->expected_day, 2024y / 3 / 1);
  }
  // A negative delay counts as zero days, so the money is expected on the day of the sale.
  EXPECT_EQ(compute_card_settlement(2024y / 2 / 28, -5, 100, 0)->expected_day, 2024y / 2 / 28);
  // 1 December 9999 plus 31 days is 1 January of the year 10000, past the last year accepted, so
  // no settlement comes back.
  EXPECT_FALSE(compute_card_settlement(9999y / 12 / 1, 31, 100, 100));
}

TEST(CardSettlement, StatementLines) {
  struct Case {
    const char* csv;
    std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  };
  // The last entry mixes the line rules: "9" has no net, so its gross of 50 stands in; "7" is
  // trimmed and its unreadable net also falls back to the gross, 2050 cents. Dropped are the line
  // without an NSU, the one whose amount has a thousands point, and the one with a gross of zero.
  const Case cases[] = {
      {"NSU;VALOR_BRUTO;VALOR_LIQUIDO\r\n123;100,00;96,80\r\n", {{"123", 10000, 9680}}},
      {"123;100,00;96,80", {{"123", 10000, 9680}}},
      {"123,100.00,96.80", {{"123", 10000, 9680}}},
      {"\"9\";\"50\"\n\n 7 ; 20,5 ; x \n;5;5\n8;1.234,56;1\n9;0;0", {{"9", 5000, 5000}, {"7", 2050, 2050}}},
  };
  for (const auto& c : cases) {
    auto r = parse_card_settlement_csv(c.csv);
    ASSERT_TRUE(r) << c.csv;
    std::vector<std::tuple<std::string, int64_t, int64_t>> got;
    for (const auto& row : *r) got.emplace_back(row.nsu, row.gross_cents, row.net_cents);
    EXPECT_EQ(got, c.rows) << c.csv;
  }
  // A file with a header and no usable line is an error, not an empty list.
  EXPECT_EQ(parse_card_settlement_csv("NSU;VALOR\n\n").error(),
            "Nenhuma linha válida encontrada no CSV (use NSU;VALOR_BRUTO;VALOR_LIQUIDO).");
}

TEST_F(Cards, AcquirersAndReceivablesFollowTheirRules) {
  EXPECT_EQ(fails("finance-cards-acquirers-save", {{"nome", " "}}), "Informe o nome da operadora/maquininha.");
  // Three thousand million does not fit a 32-bit integer; it is refused even as text, while the -3
  // of the next save is accepted and stored as 0.
  EXPECT_EQ(fails("finance-cards-acquirers-save", {{"nome", "X"}, {"diasCredito", "3000000000"}}), "Dias de recebimento inválidos.");
  const int64_t op = acquirer();
  const int64_t defaults = ok("finance-cards-acquirers-save", {{"nome", "Alfa"}, {"diasDebito", -3}})["id"].get<int64_t>();
  auto listed = ok("finance-cards-acquirers-list", json::object());
  ASSERT_EQ(listed.size(), 2u);
  // Listed by name: Alfa comes first although Rede was saved before it. Its credit delay was not
  // sent and reads 30.
  EXPECT_EQ(listed[0]["NOME"], "Alfa");
  EXPECT_EQ(listed[0]["DIAS_DEBITO"], 0);
  EXPECT_EQ(listed[0]["DIAS_CREDITO"], 30);
  EXPECT_EQ(listed[1]["TAXA_CREDITO_PARC"], 4.89);
  // A save that carries an id edits that acquirer and answers the same id.
  EXPECT_EQ(ok("finance-cards-acquirers-save", {{"id", defaults}, {"nome", "Alfa 2"}})["id"], defaults);

  struct Case {
    json extra;
    json stored;
    double net;
  };
  // The cases fix how the kind is settled: lower case is accepted, an unknown kind such as PIX
  // becomes CREDITO, and instalments are held between 1 and 24 (0 becomes 1, 30 becomes 24). Debit
  // keeps its 3 instalments but still pays the debit fee: 10.01 * 1.5 % = 0.15015, so 0.15, net
  // 9.86.
  const Case cases[] = {
      {{{"modalidade", "credito"}}, {{"MODALIDADE", "CREDITO"}, {"PARCELAS", 1}, {"DATA_PREV_RECEB", "2024-03-01T12:00:00.000"},
                                      {"TAXA_PCT", 3.2}, {"VALOR_TAXA", 3.2}, {"VALOR_LIQUIDO", 96.8}}, 96.8},
      {{{"valorBruto", 10.01}, {"modalidade", "DEBITO"}, {"parcelas", 3}},
       {{"MODALIDADE", "DEBITO"}, {"PARCELAS", 3}, {"DATA_PREV_RECEB", "2024-02-01T12:00:00.000"}, {"TAXA_PCT", 1.5},
        {"VALOR_TAXA", 0.15}, {"VALOR_LIQUIDO", 9.86}}, 9.86},
      // 100 * 4.89 % = 4.89; 3 instalments of a plain credit take the instalment fee.
      {{{"modalidade", "CREDITO"}, {"parcelas", 3}},
       {{"MODALIDADE", "CREDITO"}, {"PARCELAS", 3}, {"DATA_PREV_RECEB", "2024-03-01T12:00:00.000"}, {"TAXA_PCT", 4.89},
        {"VALOR_TAXA", 4.89}, {"VALOR_LIQUIDO", 95.11}}, 95.11},
      {{{"modalidade", "credito_parc"}, {"parcelas", 30}},
       {{"MODALIDADE", "CREDITO_PARC"}, {"PARCELAS", 24}, {"DATA_PREV_RECEB", "2024-03-01T12:00:00.000"}, {"TAXA_PCT", 4.89},
        {"VALOR_TAXA", 4.89}, {"VALOR_LIQUIDO", 95.11}}, 95.11},
      {{{"modalidade", "PIX"}, {"parcelas", 0}},
       {{"MODALIDADE", "CREDITO"}, {"PARCELAS", 1}, {"DATA_PREV_RECEB", "2024-03-01T12:00:00.000"}, {"TAXA_PCT", 3.2},
        {"VALOR_TAXA", 3.2}, {"VALOR_LIQUIDO", 96.8}}, 96.8},
  };
  for (const auto& c : cases) {
    auto r = receivable(op, c.extra);
    EXPECT_EQ(r["valorLiquido"], c.net) << c.extra.dump();
    json got = last();
    got.erase("STATUS");
    got.erase("ID_VENDA");
    EXPECT_EQ(got, c.stored) << c.extra.dump();
  }
  // An unknown acquirer: the built-in fees (credit 3.2 %, 30 days).
  auto unknown = receivable(987654, {{"valorBruto", 33.33}, {"idVenda", 0}});
  // Decimal("33.33") * Decimal("3.2") / 100 = 1.06656 -> 1.07; 33.33 - 1.07 = 32.26
  EXPECT_EQ(unknown["valorLiquido"], 32.26);
  // A sale id of 0 means no sale and is stored as null.
  EXPECT_EQ(last()["ID_VENDA"], nullptr);
  EXPECT_EQ(last()["STATUS"], "PENDENTE");

  EXPECT_EQ(fails("finance-cards-receivables-create", {{"nsu", "x"}, {"valorBruto", 5}}), "Selecione a operadora de cartão.");
  EXPECT_EQ(fails("finance-cards-receivables-create", {{"idOperadora", op}, {"valorBruto", 0}}), "Valor bruto deve ser maior que zero.");
  for (const char* bad : {"31/01/2024", "2024-02-30", "ontem"})
    EXPECT_EQ(fails("finance-cards-receivables-create", {{"idOperadora", op}, {"valorBruto", 5}, {"dataVenda", bad}}),
              "Data da venda inválida (AAAA-MM-DD).");
  // Five sales from the table plus the one of the unknown acquirer; the refused calls added none.
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM CARTAO_RECEBIVEIS").front()["N"], 6);
  EXPECT_EQ(ok("finance-cards-receivables-list", {{"status", "pendente"}}).size(), 6u);
  auto all = ok("finance-cards-receivables-list", json::object());
  // The debit sale comes first though it was entered second: it alone is expected on 1 February.
  // The list gives the bare date, where the raw column reads with a noon time.
  EXPECT_EQ(all[0]["OPERADORA_NOME"], "Rede");
  EXPECT_EQ(all[0]["DATA_PREV_RECEB"], "2024-02-01");

  // An absurd amount is held at a quadrillion reais, never wrapped round into a plausible one: a
  // receivable of 184 quadrillion reais was once stored as 3,84. An acquirer's fee held so is
  // past its column, which refuses it.
  const double huge = 184467440737095520.0;
  // In cents the amount is 18446744073709552000, which is 2^64 + 384; wrapped to 64 bits it would
  // read as 3.84.
  receivable(op, {{"valorBruto", huge}});
  EXPECT_EQ(rows("SELECT VALOR_BRUTO FROM CARTAO_RECEBIVEIS ORDER BY ID DESC ROWS 1").front()["VALOR_BRUTO"], 1e15);
  EXPECT_FALSE(fails("finance-cards-acquirers-save", {{"nome", "Enorme"}, {"taxaDebito", huge}}).empty());
  EXPECT_EQ(rows("SELECT COUNT(*) AS N FROM CARTAO_OPERADORAS WHERE NOME = 'Enorme'").front()["N"], 0);
}

TEST_F(Cards, TheStatementReconcilesPendingReceivablesOnce) {
  const int64_t op = acquirer();
  receivable(op, {{"nsu", "A1"}, {"modalidade", "CREDITO"}});  // net 96.80
  receivable(op, {{"nsu", "A2"}, {"modalidade", "CREDITO"}});  // net 96.80
  // Without an NSU no statement line can name this receivable, so it has to stay PENDENTE.
  receivable(op, {{"nsu", ""}, {"modalidade", "CREDITO"}});
  EXPECT_EQ(fails("finance-cards-reconcile-csv", {{"csvContent", "  "}}), "Conteúdo CSV vazio.");
  // One byte over the limit, 16 * 1024 * 1024.
  EXPECT_EQ(fails("finance-cards-reconcile-csv", {{"csvContent", std::string(16 * 1024 * 1024 + 1, 'x')}}),
            "Arquivo CSV muito grande (limite de 16 MB).");
  // Against a net of 96.80, A1 is 4 cents off and still reconciles, A2 is 6 cents off and
  // diverges. A divergent line counts as matched too, hence 2 and 1; ZZ is parsed but has no
  // receivable, and the header is not counted.
  auto r = ok("finance-cards-reconcile-csv", {{"csvContent", "NSU;VALOR_BRUTO;VALOR_LIQUIDO\nA1;100,00;96,84\nA2;100;96,86\nZZ;5;5"}});
  EXPECT_EQ(r, (json{{"success", true}, {"parsedRows", 3}, {"matchedCount", 2}, {"divergentCount", 1}}));
  EXPECT_EQ(rows("SELECT NSU, STATUS, DIVERGENCIA FROM CARTAO_RECEBIVEIS ORDER BY ID"),
            (std::vector<json>{{{"NSU", "A1"}, {"STATUS", "CONCILIADO"}, {"DIVERGENCIA", 0.04}},
                               {{"NSU", "A2"}, {"STATUS", "DIVERGENTE"}, {"DIVERGENCIA", 0.06}},
                               {{"NSU", ""}, {"STATUS", "PENDENTE"}, {"DIVERGENCIA", 0.0}}}));
  // Reconciled receivables are not reconciled again.
  auto again = ok("finance-cards-reconcile-csv", {{"csvContent", "A1;100;90"}});
  EXPECT_EQ(again["matchedCount"], 0);
  // A statement's NSU wider than the column matches nothing; it does not fail the file.
  EXPECT_EQ(ok("finance-cards-reconcile-csv", {{"csvContent", std::string(300, '9') + ";5;5"}})["matchedCount"], 0);
  // Still only A2. Had the second statement reopened A1, its net of 90 would have made a second
  // divergence.
  EXPECT_EQ(ok("finance-cards-receivables-list", {{"status", "DIVERGENTE"}}).size(), 1u);
}

}  // namespace
}  // namespace qv::finance

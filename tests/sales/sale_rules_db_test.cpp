// The payment-plan check, the finance terms, the commission engine and the
// credit ledger against a real database, in the transactions the sale will
// run them in; the commission list through its channel.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "app/router.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "db/schema_runner.hpp"
#include "db/transaction.hpp"
#include "sales/finance_terms.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/payment_plan.hpp"
#include "sales/sale_rules_db.hpp"
#include "sales/sellers_commission.hpp"
#include "db/row_json.hpp"
#include "support/channel_calls.hpp"
#include "support/test_db.hpp"

namespace qv::sales {
namespace {

using namespace std::chrono;

// The plan check takes its date from here and not from the clock, so due dates worked out from a
// rule stay fixed: 30 days after 2025-01-20 is 2025-02-19, the date the plan test expects.
const year_month_day kToday{year(2025), month(1), day(20)};

// One database for the whole run: the process-wide schema flags of the steps
// the upgrade calls hold for one database only.
class SharedDatabase : public test_db::SaleRulesDatabase {
 public:
  // Four connections match the four threads that debit at the same moment in the ledger test. With
  // fewer, some of them would have to wait for a connection and the race would be weaker.
  SharedDatabase() : SaleRulesDatabase(4) {}

 protected:
  // Adds the one table the commission tests need beyond the registered steps. It is created only
  // when absent, so the tests go on working if a step brings it along. The function has to stay
  // void because ASSERT_TRUE returns from it.
  void made() override {
    // The product groups come with the catalogue module.
    auto groups = db::table_exists(*pool, "PRODUTO_GRUPOS");
    // Tells a failed look-up apart from a table that is not there; the result is dereferenced only
    // after this check.
    ASSERT_TRUE(groups);
    if (!*groups)
      tdb->exec("CREATE TABLE PRODUTO_GRUPOS (ID INTEGER PRIMARY KEY, NOME VARCHAR(60), COMISSAO_PCT NUMERIC(6,2))");
  }
};

// GoogleTest owns the environment once it is registered and deletes it after the run, so this
// pointer must not be deleted. The initialiser runs before main and only registers the object; the
// fixture asks for the database itself.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// The tests of this fixture and of those derived from it share one database, and there is no
// TearDown. Rows and settings outlive a test, so a test either uses ids of its own or clears what
// it is about to count.
class SaleRulesDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, and the pool check below it comes second because the pool exists only
    // once the database has been made. A fatal failure here keeps GoogleTest from running the test
    // body.
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }

  db::Connection& admin() { return shared->tdb->admin(); }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  // Stores the value whether or not the key exists: MATCHING (CHAVE) turns a second call for the
  // same key into an update. The value is a bound parameter, so JSON text with quotes needs no
  // escaping.
  void set_setting(const std::string& key, const std::string& value) {
    db::Param p[] = {key, value};
    ASSERT_TRUE(admin().exec(
        "UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)", p));
  }
  // Removes the row instead of blanking it, since a missing row is what makes the code under test
  // fall back on its defaults. Dropping a key that was not stored is no error.
  void drop_setting(const std::string& key) {
    db::Param p[] = {key};
    ASSERT_TRUE(admin().exec("DELETE FROM CONFIGURACOES WHERE CHAVE = ?", p));
  }
  std::vector<json> rows(const std::string& sql) { return test::query_json(admin(), sql); }

  // The plan check on its own transaction, committed: it writes nothing.
  db::ClientResult<json> plan(const json& payments, const json& request) {
    // Two results are kept apart here. The verdict on the plan leaves through this variable, while
    // the lambda reports success even for a refused plan, so the EXPECT on the transaction fails
    // only when the transaction itself goes wrong.
    db::ClientResult<json> out;
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      out = validate_payment_plan(tx, payments, request, kToday);
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  }
  // Folds the outcome into one string so that a table of cases can compare it directly: a marker
  // for an accepted plan, the validation message for a refusal by the rules, and the general error
  // text for other failures.
  std::string plan_refusal(const json& payments, const json& request) {
    auto r = plan(payments, request);
    if (r) return "<aceito>";
    return db::is_sale_validation(r.error()) ? std::string(db::sale_validation_message(r.error()))
                                             : r.error().text();
  }

};

// ---------------------------------------------------------------- payment plan

TEST_F(SaleRulesDb, CashSaleWithoutStoredRulesGivesTheEmptyPlan) {
  drop_setting("FIN_RULES");
  auto p = plan({{"dinheiro", 50}, {"total", 50}}, nullptr);
  ASSERT_TRUE(p) << p.error().text();
  // Nothing is on account, so principal, interest and total are 0 although the sale is 50.
  // Comparing the dumped text also fixes what a comparison of values would miss: the order of the
  // members and 0.0 as against 0.
  EXPECT_EQ(p->dump(),
            R"({"cardFees":0.0,"creditCount":1,"installments":[],"interest":0.0,"principal":0.0,)"
            R"("rules":{"credit":0.0,"creditInstallment":0.0,"debit":0.0,"dueDays":0,"lateRate":0.0,)"
            R"("lateType":"simples","purchaseRate":0.0},"total":0.0})");
}

// The base case is 100.00 on account at a purchase rate of 2.5, which makes 102.50. The other
// cases change one thing about it or leave the on-account part out.
TEST_F(SaleRulesDb, PlanRefusalsFollowTheStoredRules) {
  const json rules = {{"purchaseRate", 2.5}, {"dueDays", 30}, {"lateRate", 1}};
  set_setting("FIN_RULES", rules.dump());
  // 102.50 in three parts is 34.16, 34.16 and 34.18: the cents left over go to the last
  // instalment. The second value is text with a decimal comma, so both ways of writing an amount
  // must read alike. A null due date leaves the date to the plan.
  const json three = json::array({{{"value", 34.16}, {"due", nullptr}},
                                  {{"value", "34,16"}, {"due", nullptr}},
                                  {{"value", 34.18}, {"due", nullptr}}});
  const json on_account = {{"aPrazo", "100,00"}, {"total", 100}};
  const json confirmed = {{"rules", rules}, {"total", 102.5}, {"installments", three}};

  struct Case {
    const char* what;
    json payments, request;
    std::string expected;
  };
  // Used when the rates agree but the instalments or the total do not. Outdated rates have a
  // message of their own, so a case here also shows which of the two comparisons failed.
  const std::string changed = "As taxas ou os valores foram alterados. Revise o parcelamento antes de finalizar.";
  // Some cases turn on small differences. 34.17, 34.17 and 34.16 also add up to 102.50 but are not
  // the split the rules give. "Simples" with a capital is an invalid rule, not merely an outdated
  // one. A card count of 0 is refused even when the sale is paid in cash. Credit without a request
  // is refused because the stored purchase rate is not the screen's, while cash needs no rates
  // from the screen.
  const Case cases[] = {
      {"o plano confirmado confere", on_account, confirmed, "<aceito>"},
      {"parcelas trocadas", on_account,
       {{"rules", rules},
        {"total", 102.5},
        {"installments", json::array({{{"value", 34.17}}, {{"value", 34.17}}, {{"value", 34.16}}})}},
       changed},
      {"total confirmado diferente", on_account, {{"rules", rules}, {"total", 102.49}, {"installments", three}},
       changed},
      {"taxas da tela antigas", on_account, {{"rules", {{"purchaseRate", 2}}}, {"installments", three}},
       "As taxas foram alteradas. Revise as condições de pagamento."},
      {"crédito sem plano", {{"credito", 10}}, nullptr, "As taxas foram alteradas. Revise as condições de pagamento."},
      {"taxas da tela fora da regra", on_account, {{"rules", {{"lateType", "Simples"}}}},
       "Configuração de juros inválida."},
      {"sem parcelas", on_account, {{"rules", rules}}, "Confirme as parcelas antes de finalizar."},
      {"chave boleto", {{"boleto", 10}}, nullptr, "Forma de pagamento inválida."},
      {"pagamentos em lista", json::array({1}), nullptr, "Forma de pagamento inválida."},
      {"valor ilegível", {{"pix", "dez"}}, nullptr, "Valor monetário inválido."},
      {"cartão em 0 vezes", {{"dinheiro", 10}}, {{"creditCount", 0}}, "Quantidade de parcelas do cartão inválida."},
      {"cartão em \"3\" vezes", {{"dinheiro", 10}}, {{"creditCount", "3"}}, "<aceito>"},
      {"vencimento impossível", on_account,
       {{"rules", rules}, {"total", 102.5}, {"installments", json::array({{{"value", 102.5}, {"due", "2025-02-30"}}})}},
       "Data de vencimento inválida."},
      {"nada a prazo, parcelas ignoradas", {{"dinheiro", 10}}, {{"installments", three}}, "<aceito>"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_refusal(c.payments, c.request), c.expected) << c.what;

  auto p = plan(on_account, confirmed);
  ASSERT_TRUE(p);
  // The request left this date null, so it comes from the stored dueDays: 30 days counted from
  // 2025-01-20.
  EXPECT_EQ((*p)["installments"][0]["due"], "2025-02-19");
  EXPECT_EQ((*p)["total"], 102.5);
  EXPECT_EQ((*p)["rules"]["lateRate"], 1.0);

  // Unreadable stored rules stop even a sale paid wholly in cash, so the setting is read and
  // checked before the payments make a difference.
  set_setting("FIN_RULES", "abc");
  EXPECT_EQ(plan_refusal({{"dinheiro", 50}, {"total", 50}}, nullptr), "Configuração financeira inválida.");
  // 1.00001 has five decimals, one more than a rate may have.
  set_setting("FIN_RULES", R"({"debit":1.00001})");
  EXPECT_EQ(plan_refusal({{"dinheiro", 50}}, nullptr), "Use até quatro casas decimais nas taxas.");
  // The broken rules must not stay behind: the database is shared, and a later test that plans a
  // sale without storing its own rules would be refused.
  drop_setting("FIN_RULES");
}

TEST_F(SaleRulesDb, CardFeesUseTheInstalmentRateWhenTheCardIsSplit) {
  const json rules = {{"debit", 1.5}, {"credit", 2}, {"creditInstallment", 3.2}};
  set_setting("FIN_RULES", rules.dump());
  // Split in three, the fees are 100.00 at 1.5 % and 200.00 at 3.2 %, so 1.50 + 6.40 = 7.90.
  // Without a creditCount the card counts as paid once and takes the 2 % rate: 1.50 + 4.00 = 5.50.
  // The debit part is the same in both.
  const json payments = {{"debito", "100,00"}, {"credito", "200,00"}};
  auto split = plan(payments, {{"rules", rules}, {"creditCount", 3}});
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_DOUBLE_EQ((*split)["cardFees"].get<double>(), 7.9);
  EXPECT_EQ((*split)["creditCount"], 3);
  auto once = plan(payments, {{"rules", rules}});
  ASSERT_TRUE(once);
  EXPECT_DOUBLE_EQ((*once)["cardFees"].get<double>(), 5.5);
  drop_setting("FIN_RULES");
}

// ---------------------------------------------------------------- finance terms

TEST_F(SaleRulesDb, TermsAndReceivablesOfASaleOnAccount) {
  // These are plain inserts and nothing removes them afterwards, so customer 12 and sales 154 and
  // 155 have to stay unused by the other tests on this database.
  exec("INSERT INTO CLIENTES (ID, NOME) VALUES (12, 'Cliente Prazo')");
  exec("INSERT INTO VENDAS (ID, VALOR_TOTAL) VALUES (154, 202.5)");
  exec("INSERT INTO VENDAS (ID, VALOR_TOTAL) VALUES (155, 20)");
  const json rules = {{"purchaseRate", 2.5}, {"lateRate", 0.05}, {"lateType", "compostos"}};
  set_setting("FIN_RULES", rules.dump());
  // The dates are given and follow the calendar month, so the plan must keep them and not put its
  // own in their place. The instalments cover the on-account 100.00 plus 2.50; the cash half takes
  // no interest.
  auto p = plan({{"aPrazo", 100}, {"dinheiro", 100}},
                {{"rules", rules},
                 {"total", 102.5},
                 {"installments", json::array({{{"value", 34.16}, {"due", "2025-02-20"}},
                                               {{"value", 34.16}, {"due", "2025-03-20"}},
                                               {{"value", 34.18}, {"due", "2025-04-20"}}})}});
  ASSERT_TRUE(p) << p.error().text();
  // Dropped before the terms are written. The receivables still show the rate 0.05 and "compostos"
  // further down, so they take them from the confirmed plan and not from the setting of the
  // moment.
  drop_setting("FIN_RULES");

  auto w = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) {
    return write_sale_finance_terms(tx, *p, 154, "req-prazo-0000000154", 12, 80.0, 200.0);
  });
  ASSERT_TRUE(w) << db::db_error_message(w.error());

  auto terms = rows("SELECT REQUEST_ID, ID_VENDA, ID_OS, DADOS FROM FINANCE_TERMS WHERE ID_VENDA = 154");
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0]["REQUEST_ID"], "req-prazo-0000000154");
  EXPECT_TRUE(terms[0]["ID_OS"].is_null());
  EXPECT_EQ(terms[0]["DADOS"], p->dump());  // compact, members in order
  // The payment came in as the integer 100, yet the stored text must read 100.0: amounts are kept
  // as decimals whatever form the request used.
  EXPECT_NE(terms[0]["DADOS"].get<std::string>().find(R"("principal":100.0)"), std::string::npos);

  auto cr = rows(
      "SELECT ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_PRINCIPAL, DATA_VENCIMENTO, JUROS_DATA, ID_VENDA, ID_OS, "
      "LUCRO_PREVISTO, PARCELA_NUMERO, PARCELA_TOTAL, JUROS_TAXA, JUROS_TIPO, NUMERO_DOCUMENTO, ESPECIE, "
      "TIPO_DOCUMENTO, STATUS, COALESCE(VALOR_RECEBIDO, 0) AS RECEBIDO FROM CONTAS_RECEBER WHERE ID_VENDA = 154 "
      "ORDER BY PARCELA_NUMERO");
  ASSERT_EQ(cr.size(), 3u);
  const double values[] = {34.16, 34.16, 34.18};
  // The figures agree with the on-account share of the profit, 80.00 x 100 / 200 = 40.00, plus the
  // 2.50 of interest. A third of 42.50 rounds to 14.17, and the last row takes what is left,
  // 14.16. The instalment values are cut instead of rounded, which is why there the last one is
  // the largest.
  const double profit[] = {14.17, 14.17, 14.16};
  // The plan holds bare dates; the rows hold them at noon. The interest date starts out equal to
  // the due date.
  const char* dues[] = {"2025-02-20T12:00:00.000", "2025-03-20T12:00:00.000", "2025-04-20T12:00:00.000"};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE(n);
    EXPECT_EQ(cr[i]["ID_CLIENTE"], 12);
    EXPECT_EQ(cr[i]["DESCRICAO"], "Venda #154 - Parcela " + n + "/3");
    EXPECT_EQ(cr[i]["NUMERO_DOCUMENTO"], "VENDA-154-" + n + "/3");
    EXPECT_DOUBLE_EQ(cr[i]["VALOR_TOTAL"].get<double>(), values[i]);
    EXPECT_DOUBLE_EQ(cr[i]["VALOR_PRINCIPAL"].get<double>(), values[i]);
    EXPECT_DOUBLE_EQ(cr[i]["LUCRO_PREVISTO"].get<double>(), profit[i]);
    EXPECT_EQ(cr[i]["DATA_VENCIMENTO"], dues[i]);
    EXPECT_EQ(cr[i]["JUROS_DATA"], dues[i]);
    EXPECT_EQ(cr[i]["PARCELA_NUMERO"], i + 1);
    EXPECT_EQ(cr[i]["PARCELA_TOTAL"], 3);
    EXPECT_DOUBLE_EQ(cr[i]["JUROS_TAXA"].get<double>(), 0.05);
    EXPECT_EQ(cr[i]["JUROS_TIPO"], "compostos");
    EXPECT_EQ(cr[i]["ESPECIE"], "CREDIARIO");
    EXPECT_EQ(cr[i]["TIPO_DOCUMENTO"], "VENDA");
    EXPECT_TRUE(cr[i]["ID_OS"].is_null());
    // Open and unpaid under the table's defaults.
    EXPECT_EQ(cr[i]["STATUS"], "ABERTO");
    EXPECT_DOUBLE_EQ(cr[i]["RECEBIDO"].get<double>(), 0.0);
  }

  // A cash sale keeps its (empty) plan too, and writes no receivable; a
  // second row for the same request id is refused and leaves nothing.
  auto cash = plan({{"dinheiro", 20}}, nullptr);
  ASSERT_TRUE(cash);
  // The request id is the one sale 154 used, now sent with another sale, so it is the id alone
  // that must be unique. The same sale goes through straight after under a fresh id.
  auto again = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) {
    return write_sale_finance_terms(tx, *cash, 155, "req-prazo-0000000154", std::nullopt, 0, 20);
  });
  EXPECT_FALSE(again);
  auto ok = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) {
    return write_sale_finance_terms(tx, *cash, 155, "req-avista-000000155", std::nullopt, 0, 20);
  });
  ASSERT_TRUE(ok) << db::db_error_message(ok.error());
  // One row, not two, shows that the refused attempt was rolled back.
  EXPECT_EQ(rows("SELECT ID FROM FINANCE_TERMS WHERE ID_VENDA = 155").size(), 1u);
  EXPECT_TRUE(rows("SELECT ID FROM CONTAS_RECEBER WHERE ID_VENDA = 155").empty());
}

TEST_F(SaleRulesDb, TermsStorageStepChangesNothingTheSecondTime) {
  const std::string columns =
      "SELECT TRIM(RDB$FIELD_NAME) AS N FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'CONTAS_RECEBER' AND "
      "(TRIM(RDB$FIELD_NAME) STARTING WITH 'JUROS_' OR TRIM(RDB$FIELD_NAME) STARTING WITH 'PARCELA_')";
  // The columns are there before the step is called, so the call below is a repeat. The query
  // counts by prefix: a new CONTAS_RECEBER column starting with JUROS_ or PARCELA_ breaks this
  // test unless it is in kInstallmentColumns too.
  EXPECT_EQ(rows(columns).size(), std::size(kInstallmentColumns));
  auto r = migrate_finance_terms(pool());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rows(columns).size(), std::size(kInstallmentColumns));
}

// ---------------------------------------------------------------- commissions

class CommissionDb : public SaleRulesDb {
 protected:
  // Starts each commission test from the same state: no entries, no company setting, one seller at
  // 5 % for products and 0 % for services, one product. Recreating the seller also undoes what
  // earlier tests changed on that row, such as ATIVO or REGIME_COMISSAO.
  void SetUp() override {
    SaleRulesDb::SetUp();
    exec("DELETE FROM COMISSOES_LANCAMENTOS");
    exec("DELETE FROM VENDEDORES");
    exec("DELETE FROM ESTOQUE");
    exec("DELETE FROM PRODUTO_GRUPOS");
    drop_setting("COMISSAO_CONFIG");
    exec("INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, COMISSAO_PCT, COMISSAO_SERVICO_PCT) VALUES (1, 1, 'Ana', 5, 0)");
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES (10, 'Caderno', 100, 60)");
  }
  // One item of 100.00 (cost 60.00) with a discount of 10.00.
  void sale(int64_t sale_id, int64_t principal_cents = 0, int64_t seller = 1) {
    const json items = json::array({{{"id", 10}, {"quantidade", 1}, {"preco", 100.0}, {"custo", 60.0},
                                     {"tipo", "Produto"}}});
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      // Amounts are in cents: 10000 less a discount of 1000 leaves a net base of 90.00. The lambda
      // reports success whatever this call does, so tests judge it by the rows that entries()
      // finds afterwards.
      register_sale_commission(tx, sale_id, seller, items, 10000, 1000, principal_cents);
      return {};
    });
    ASSERT_TRUE(r);
  }
  // Ordered by ID, so index 0 is the oldest entry. Tests that look at several entries rely on that
  // order.
  std::vector<json> entries() {
    return rows(
        "SELECT ID_VENDEDOR, ID_VENDA, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS, OBSERVACAO, "
        "MOTIVO_CANCELAMENTO FROM COMISSOES_LANCAMENTOS ORDER BY ID");
  }
};

TEST_F(CommissionDb, SaleEntryFollowsTheCompanyRule) {
  struct Case {
    const char* what;
    std::string config;
    int64_t principal_cents;
    double base, percent, commission;
    std::string note;
  };
  // The net base is 100.00 - 10.00 = 90.00, and 5 % of it is 4.50. On profit the cost goes off as
  // well: 90.00 - 60.00 = 30.00, which earns 1.50. Paid on receipt with 36.00 on account, only the
  // other 54.00 earns now, 2.70. With nothing on account that regime pays the whole base at the
  // sale.
  const Case cases[] = {
      {"líquido", "", 0, 90.00, 5.00, 4.50, "Venda PDV #501"},
      {"lucro", R"({"base":"LUCRO"})", 0, 30.00, 5.00, 1.50, "Venda PDV #501"},
      {"no recebimento, 60 % à vista", R"({"regime":"NO_RECEBIMENTO"})", 3600, 54.00, 5.00, 2.70,
       "Venda PDV #501 (parcela à vista; restante no recebimento)"},
      {"no recebimento, sem plano", R"({"regime":"NO_RECEBIMENTO"})", 0, 90.00, 5.00, 4.50, "Venda PDV #501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM COMISSOES_LANCAMENTOS");
    // An empty config stands for no stored row, so the first case runs on the defaults and not on
    // an empty text.
    if (c.config.empty())
      drop_setting("COMISSAO_CONFIG");
    else
      set_setting("COMISSAO_CONFIG", c.config);
    sale(501, c.principal_cents);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["ORIGEM"], "VENDA");
    EXPECT_EQ(e[0]["STATUS"], "PENDENTE");
    EXPECT_EQ(e[0]["ID_VENDA"], 501);
    EXPECT_DOUBLE_EQ(e[0]["VALOR_BASE"].get<double>(), c.base);
    EXPECT_DOUBLE_EQ(e[0]["PERCENTUAL"].get<double>(), c.percent);
    EXPECT_DOUBLE_EQ(e[0]["VALOR_COMISSAO"].get<double>(), c.commission);
    EXPECT_EQ(e[0]["OBSERVACAO"], c.note);
  }
}

TEST_F(CommissionDb, NothingIsWrittenWithoutSomethingToEarnOn) {
  set_setting("COMISSAO_CONFIG", R"({"regime":"NO_RECEBIMENTO"})");
  sale(502, 9000);  // all of it on account: the receipts earn it
  // Sales 503 and 504 have nothing on account, so the regime set above would let them earn at the
  // sale. Only the state of the seller, or the lack of one, can keep them from being written.
  exec("UPDATE VENDEDORES SET ATIVO = 0");
  sale(503);  // an inactive seller
  sale(504, 0, 0);  // no seller
  EXPECT_TRUE(entries().empty());
}

TEST_F(CommissionDb, ProductAndGroupRatesComeBeforeTheSellers) {
  // Product 11 has a rate of its own and a group rate, so it shows which comes first. Product 12
  // has 0, which counts as no rate and falls through to the group.
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, COMISSAO_PCT) VALUES (3, 'Papelaria', 8)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, COMISSAO, ID_GRUPO) VALUES (11, 'Caneta', 10, 10, 3)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, COMISSAO, ID_GRUPO) VALUES (12, 'Lápis', 10, 0, 3)");
  exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, TIPO) VALUES (13, 'Conserto', 10, 'Serviço')");
  // Needed for the sale further down, which reads the seller's rates from this row. The single
  // look-ups are handed 5 and 20 as arguments instead.
  exec("UPDATE VENDEDORES SET COMISSAO_SERVICO_PCT = 20");
  auto rate = [&](int64_t id, bool service, bool product_first) {
    // Starts at a value that none of the expected rates has, so a look-up that was not reached
    // cannot pass by chance.
    double out = -1;
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      out = commission_rate_for_item(tx, id, service, 5, 20, product_first);
      return {};
    });
    EXPECT_TRUE(r);
    return out;
  };
  EXPECT_DOUBLE_EQ(rate(11, false, true), 10);  // the product's own
  EXPECT_DOUBLE_EQ(rate(12, false, true), 8);   // its group's
  EXPECT_DOUBLE_EQ(rate(13, true, true), 20);   // the seller's service rate
  EXPECT_DOUBLE_EQ(rate(11, false, false), 5);  // product rates off
  EXPECT_DOUBLE_EQ(rate(99, false, true), 5);   // no such product

  // Two items at their own rates: the entry's rate is the effective one.
  const json items = json::array({{{"id", 11}, {"quantidade", 2}, {"preco", 10.0}, {"tipo", "Produto"}},
                                  {{"id", 13}, {"quantidade", 1}, {"preco", 10.0}, {"tipo", "serviço"}}});
  // The second item says "serviço" in lower case and must still earn the service rate. The 3000
  // cents passed in are the sum of the lines, 2 x 10.00 + 1 x 10.00.
  auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    register_sale_commission(tx, 505, 1, items, 3000, 0, 0);
    return {};
  });
  ASSERT_TRUE(r);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_DOUBLE_EQ(e[0]["VALOR_COMISSAO"].get<double>(), 4.00);  // 2.00 + 2.00
  EXPECT_DOUBLE_EQ(e[0]["VALOR_BASE"].get<double>(), 30.00);
  // 4.00 on a base of 30.00 is 13.333... %, stored with two decimals. It is neither item's own
  // rate.
  EXPECT_DOUBLE_EQ(e[0]["PERCENTUAL"].get<double>(), 13.33);
}

TEST_F(CommissionDb, ManyItemsKeepEachItemsRatePrecedence) {
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, COMISSAO_PCT) VALUES (3, 'Papelaria', 8)");
  exec("INSERT INTO PRODUTO_GRUPOS (ID, NOME, COMISSAO_PCT) VALUES (4, 'Sem taxa', 0)");
  exec("UPDATE VENDEDORES SET COMISSAO_SERVICO_PCT = 20");
  // Twenty ids (more than one read's worth) in five kinds: the product's own
  // rate, its group's, neither (a group of 0), a service, and no product.
  json items = json::array();
  std::vector<double> expected;  // usarProduto true
  std::vector<double> sellers;   // usarProduto false
  for (int k = 0; k < 20; ++k) {
    const int id = 100 + k;
    const std::string sid = std::to_string(id);
    // One id in five is a service. The item's type and the stored product's type are set from the
    // same remainder and have to agree.
    const bool service = k % 5 == 3;
    switch (k % 5) {
      case 0: exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, COMISSAO, ID_GRUPO) VALUES (" + sid + ", 'A', 10, 7, 3)"); break;
      case 1: exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, COMISSAO, ID_GRUPO) VALUES (" + sid + ", 'B', 10, 0, 3)"); break;
      case 2: exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, ID_GRUPO) VALUES (" + sid + ", 'C', 10, 4)"); break;
      case 3: exec("INSERT INTO ESTOQUE (ID, DESCRICAO, PRECO_VENDA, TIPO) VALUES (" + sid + ", 'D', 10, 'Serviço')"); break;
      default: break;  // no such product
    }
    items.push_back({{"id", id}, {"quantidade", 1}, {"preco", 10.0}, {"tipo", service ? "Serviço" : "Produto"}});
    // Indexed by the same remainder as the switch, so the two must change together. Both 5s are
    // the seller's rate: one for a group whose rate is 0, one for the ids that were not inserted.
    expected.push_back(std::array<double, 5>{7, 8, 5, 20, 5}[k % 5]);
    sellers.push_back(service ? 20 : 5);
  }
  // The same product twice, and an id no product can have.
  items.push_back({{"id", 100}, {"quantidade", 1}, {"preco", 10.0}, {"tipo", "Produto"}});
  expected.push_back(7);
  sellers.push_back(5);
  // 3000000000 does not fit the 32-bit INTEGER key of ESTOQUE. It must count as an unknown product
  // and earn the seller's rate, without failing the read or spoiling the rates of the other items.
  items.push_back({{"id", int64_t{3000000000}}, {"quantidade", 1}, {"preco", 10.0}, {"tipo", "Produto"}});
  expected.push_back(5);
  sellers.push_back(5);

  for (const bool product_first : {true, false}) {
    SCOPED_TRACE(product_first ? "usarProduto" : "só o vendedor");
    exec("DELETE FROM COMISSOES_LANCAMENTOS");
    // An empty object leaves usarProduto out, so this pass also shows that product rates are on by
    // default.
    set_setting("COMISSAO_CONFIG", product_first ? "{}" : R"({"usarProduto":false})");
    const auto& want = product_first ? expected : sellers;
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      // Each item's rate on its own, as the sale must apply it.
      for (size_t i = 0; i < items.size(); ++i)
        EXPECT_DOUBLE_EQ(commission_rate_for_item(tx, items[i]["id"].get<int64_t>(), items[i]["tipo"] == "Serviço", 5,
                                                  20, product_first),
                         want[i])
            << i;
      // 22 lines of 10.00 make the 22000 cents. A line added above has to be added here and to the
      // base expected below.
      register_sale_commission(tx, 506, 1, items, 22000, 0, 0);
      return {};
    });
    ASSERT_TRUE(r);
    double sum = 0;
    // Checks the test's own tables against the literal totals. Product rates give 4 x (7 + 8 + 5 +
    // 20 + 5) + 7 + 5 = 192, so 19.20; the seller's alone give 4 x 40 + 5 + 5 = 170, so 17.00.
    // Over 220.00 these are 8.73 % and 7.73 %.
    for (double rate : want) sum += rate / 10.0;  // 10.00 each
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_DOUBLE_EQ(e[0]["VALOR_BASE"].get<double>(), 220.00);
    EXPECT_DOUBLE_EQ(e[0]["VALOR_COMISSAO"].get<double>(), product_first ? 19.20 : 17.00);
    EXPECT_NEAR(sum, product_first ? 19.20 : 17.00, 1e-9);
    EXPECT_DOUBLE_EQ(e[0]["PERCENTUAL"].get<double>(), product_first ? 8.73 : 7.73);
  }
  drop_setting("COMISSAO_CONFIG");
}

TEST_F(CommissionDb, CancellingVoidsPendingAndReversesPaidEntries) {
  // Registering the same sale twice writes two entries, which gives this test one to mark as paid
  // and one to leave pending.
  sale(601);
  sale(601);
  exec("UPDATE COMISSOES_LANCAMENTOS SET STATUS = 'PAGO' WHERE ID = (SELECT MIN(ID) FROM COMISSOES_LANCAMENTOS)");
  const std::string long_reason(300, 'x');
  auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    // The blanks around the reason must be gone from the stored text, which puts the sale number
    // in front of it.
    cancel_sale_commissions(tx, 601, "  cliente desistiu  ");
    // No entry here belongs to sale 0, so this call must change nothing, and its 300-character
    // reason must not upset the transaction it shares with the real cancellation.
    cancel_sale_commissions(tx, 0, long_reason);
    return {};
  });
  ASSERT_TRUE(r);
  auto e = entries();
  // Two entries became three. The paid one keeps its status, since the money has gone out, and a
  // new pending entry with negated amounts, -90.00 and -4.50, offsets it. The pending one is only
  // marked as cancelled, so it gets no reversal.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["STATUS"], "PAGO");
  EXPECT_EQ(e[1]["STATUS"], "CANCELADA");
  EXPECT_EQ(e[1]["MOTIVO_CANCELAMENTO"], "Cancelamento Venda #601: cliente desistiu");
  EXPECT_EQ(e[2]["ORIGEM"], "ESTORNO");
  EXPECT_EQ(e[2]["STATUS"], "PENDENTE");
  EXPECT_DOUBLE_EQ(e[2]["VALOR_BASE"].get<double>(), -90.0);
  EXPECT_DOUBLE_EQ(e[2]["VALOR_COMISSAO"].get<double>(), -4.5);
  EXPECT_EQ(e[2]["OBSERVACAO"], "Estorno automático: Cancelamento Venda #601: cliente desistiu");
}

TEST_F(CommissionDb, ReceivedInstalmentEarnsOnlyUnderPaymentRegime) {
  // The receipt call below names no seller; the seller has to be found through this sale's
  // ID_VENDEDOR.
  exec("INSERT INTO VENDAS (ID, VALOR_TOTAL, ID_VENDEDOR) VALUES (701, 100, 1)");
  auto receive = [&](double amount) {
    auto r = db::with_transaction(pool(), db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      register_receipt_commission(tx, 88, 701, std::nullopt, amount);
      return {};
    });
    ASSERT_TRUE(r);
  };
  receive(34.16);
  EXPECT_TRUE(entries().empty());  // the company pays at the sale
  // The regime on the seller's row is enough, as no company setting is stored. Surrounding blanks
  // and lower case must not keep it from being recognised.
  exec("UPDATE VENDEDORES SET REGIME_COMISSAO = ' no_recebimento '");
  receive(34.16);
  // A receipt of zero writes no entry, which is why only one is found below. The entry comes from
  // the 34.16, and 5 % of that is 1.708, stored as 1.71.
  receive(0);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["ORIGEM"], "RECEBIMENTO");
  EXPECT_DOUBLE_EQ(e[0]["VALOR_BASE"].get<double>(), 34.16);
  EXPECT_DOUBLE_EQ(e[0]["VALOR_COMISSAO"].get<double>(), 1.71);
  EXPECT_EQ(e[0]["OBSERVACAO"], "Recebimento parcela #88 (Venda #701)");
}

TEST_F(CommissionDb, ListThroughTheChannelFiltersAndNamesTheSeller) {
  sale(801);
  sale(802);
  exec("UPDATE COMISSOES_LANCAMENTOS SET STATUS = 'PAGO' WHERE ID_VENDA = 802");
  auto all = app::dispatch_channel(pool(), "commissions-list", json::object());
  ASSERT_TRUE(all.is_value()) << all.error;
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0]["ID_VENDA"], 802);  // newest first
  EXPECT_EQ(all.value[0]["VENDEDOR_NOME"], "Ana");

  // The filters are loose in form: status and origin in lower case match the stored capitals, the
  // seller id arrives as text, and the upper bound carries a time. Sale 802 drops out by its
  // status alone.
  auto pending = app::dispatch_channel(pool(), "commissions-list",
                                       {{"status", "pendente"}, {"origem", "venda"}, {"idVendedor", "1"},
                                        {"dataInicio", "2000-01-01"}, {"dataFim", "2999-12-31T23:59"}});
  ASSERT_TRUE(pending.is_value()) << pending.error;
  ASSERT_EQ(pending.value.size(), 1u);
  EXPECT_EQ(pending.value[0]["ID_VENDA"], 801);

  auto none = app::dispatch_channel(pool(), "commissions-list", {{"dataFim", "2000-01-01"}});
  ASSERT_TRUE(none.is_value());
  EXPECT_TRUE(none.value.empty());
  // A bound that names no day is refused in words, not with the server's conversion error.
  for (const char* bad : {"2025-13-45", "ontem à noite"})
    for (const char* key : {"dataInicio", "dataFim"}) {
      // The first bound has the shape of a date but an impossible month and day, the second is no
      // date at all. Both must get the same answer from either end of the range.
      auto refused = app::dispatch_channel(pool(), "commissions-list", {{key, bad}});
      EXPECT_EQ(refused.error, "Data inválida.") << key << ": " << bad;
    }
  // A quote in a filter is a value, never SQL.
  auto odd = app::dispatch_channel(pool(), "commissions-list", {{"status", "X' OR '1'='1"}});
  ASSERT_TRUE(odd.is_value());
  EXPECT_TRUE(odd.value.empty());
}

// ---------------------------------------------------------------- credit ledger

class LedgerDb : public SaleRulesDb {
 protected:
  void SetUp() override {
    SaleRulesDb::SetUp();
    // Balances are sums over this table, so rows left by another test would change them. Clearing
    // the club's configuration as well puts it back on its defaults, with the club switched off.
    exec("DELETE FROM CLIENTE_CREDITOS_MOV");
    exec("DELETE FROM FIDELIDADE_CONFIG");
    // The customer row outlives each test, so a plain insert would fail from the second one on.
    exec("UPDATE OR INSERT INTO CLIENTES (ID, NOME) VALUES (30, 'Bia') MATCHING (ID)");
  }
  // Records one movement for customer 30 and gives back either the answer with the new credit
  // balance or the text of the refusal. The movement is a local object and only the pool is
  // shared, so the threads of the race test can call this side by side.
  std::expected<json, std::string> move(std::string kind, double amount, int64_t points = 0, std::string note = {}) {
    CreditMovement m;
    m.customer_id = 30;
    m.kind = std::move(kind);
    m.origin = "MANUAL";
    m.amount = amount;
    m.points = points;
    m.note = std::move(note);
    return register_credit_movement(pool(), m);
  }
  CustomerBalances balances() {
    auto b = customer_balances(pool(), 30);
    EXPECT_TRUE(b) << b.error();
    // A failed read has already been reported by the EXPECT; the empty balances only let the test
    // carry on without dereferencing an error.
    return b.value_or(CustomerBalances{});
  }
};

TEST_F(LedgerDb, BalancesAreSummedAndNeverNegative) {
  EXPECT_EQ(balances().credit, 0.0);
  EXPECT_EQ(balances().points, 0);
  // 0.125 is exact in binary, so this is a true half cent and must round up to 0.13; rounding to
  // the even digit would give 0.12.
  ASSERT_EQ(move("CREDITO", 0.125).value(), (json{{"saldoCredito", 0.13}, {"success", true}}));
  ASSERT_TRUE(move("CREDITO", -5));  // stored as 0
  // The note is longer than what is kept: 350 characters go in and 300 must come out, without the
  // movement being refused.
  ASSERT_TRUE(move("PONTO_GANHO", 0, 120, std::string(350, 'n')));
  auto rows_ = rows("SELECT VALOR, SALDO_APOS, CHAR_LENGTH(OBSERVACAO) AS L FROM CLIENTE_CREDITOS_MOV ORDER BY ID");
  ASSERT_EQ(rows_.size(), 3u);
  EXPECT_DOUBLE_EQ(rows_[0]["VALOR"].get<double>(), 0.13);
  EXPECT_DOUBLE_EQ(rows_[1]["VALOR"].get<double>(), 0.0);
  // A movement of points records the credit balance of that moment too, here still 0.13.
  EXPECT_DOUBLE_EQ(rows_[2]["SALDO_APOS"].get<double>(), 0.13);
  EXPECT_EQ(rows_[2]["L"], 300);
  EXPECT_DOUBLE_EQ(balances().credit, 0.13);
  EXPECT_EQ(balances().points, 120);

  // Debits written elsewhere may exceed the credits: the balance shows 0.
  exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, VALOR) VALUES (30, 'DEBITO', 5)");
  EXPECT_EQ(balances().credit, 0.0);
}

TEST_F(LedgerDb, RefusedMovementsWriteNothing) {
  ASSERT_TRUE(move("CREDITO", 50));
  // Tries both sides of the limit: one cent more than the balance is refused, and the next line
  // spends exactly the balance down to zero.
  EXPECT_EQ(move("DEBITO", 50.01).error(), "Saldo de crédito insuficiente (Disponível: R$ 50,00).");
  ASSERT_EQ(move("DEBITO", 50).value()["saldoCredito"], 0.0);
  ASSERT_TRUE(move("PONTO_GANHO", 0, 120));
  EXPECT_EQ(move("PONTO_RESGATE", 0, 150).error(), "Saldo de pontos insuficiente (Disponível: 120 pts).");
  CreditMovement nobody;
  nobody.kind = "CREDITO";
  nobody.amount = 1;
  // The customer id has not been set at this point. It is filled in afterwards, so that the next
  // refusal can only come from the origin.
  EXPECT_EQ(register_credit_movement(pool(), nobody).error(), "Cliente inválido para movimentação de crédito/pontos.");
  nobody.customer_id = 30;
  nobody.origin = std::string(31, 'O');  // longer than the column
  EXPECT_FALSE(register_credit_movement(pool(), nobody));
  // The three rows are the credit of 50, the debit of 50 and the 120 points. None of the four
  // refused movements left a row.
  EXPECT_EQ(rows("SELECT ID FROM CLIENTE_CREDITOS_MOV").size(), 3u);
}

TEST_F(LedgerDb, TwoDebitsCannotSpendTheSameCredit) {
  // Several rounds of four cashiers released at the same moment, each trying
  // to spend 30.00 of a 50.00 credit: exactly one may get it every time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM CLIENTE_CREDITOS_MOV");
    ASSERT_TRUE(move("CREDITO", 50));
    // The threads count into these at the same time, hence atomics. They are read only after the
    // joins, when all four results are in.
    std::atomic<int> accepted{0}, refused{0};
    std::latch start(4);
    std::vector<std::thread> cashiers;
    for (int i = 0; i < 4; ++i)
      cashiers.emplace_back([&] {
        // Holds each thread until all four have arrived. Without it the first could finish its
        // debit before the last was even started, and the test would pass with no competition.
        start.arrive_and_wait();
        // On its own each debit fits, as 30 is less than 50. Reading the balance and writing the
        // debit must therefore act as one step per customer, or two threads could both see 50 and
        // both be accepted.
        auto r = move("DEBITO", 30);
        if (r)
          ++accepted;
        else if (r.error().starts_with("Saldo de crédito insuficiente"))
          ++refused;
        else
          ADD_FAILURE() << r.error();
      });
    for (auto& t : cashiers) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    // 50 - 30 = 20. A second accepted debit would show here as 0, because the balance does not go
    // below zero.
    EXPECT_DOUBLE_EQ(balances().credit, 20.0);
  }
}

TEST_F(LedgerDb, ConfigurationDefaultsUntilSaved) {
  auto c = load_loyalty_config(pool());
  ASSERT_TRUE(c) << c.error();
  // The comparison is of the whole object, so the defaults must not contain an ATUALIZADO_EM. That
  // member is expected only once a row exists, as checked at the end.
  EXPECT_EQ(*c, (json{{"ATIVO", 0}, {"PONTOS_PARA_RESGATE", 100}, {"REAIS_POR_PONTO", 10.0}, {"VALIDADE_DIAS", 365},
                      {"VALOR_RESGATE", 10.0}}));
  exec("INSERT INTO FIDELIDADE_CONFIG (ATIVO, REAIS_POR_PONTO) VALUES (1, 5)");
  c = load_loyalty_config(pool());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["ATIVO"], 1);
  EXPECT_DOUBLE_EQ((*c)["REAIS_POR_PONTO"].get<double>(), 5.0);
  EXPECT_TRUE((*c)["ATUALIZADO_EM"].is_string());
}

// The club's operations through their channels.
class LoyaltyChannelsDb : public LedgerDb {
 protected:
  json ok(std::string_view channel, const json& payload) { return test::channel_ok(pool(), channel, payload); }
  std::string fails(std::string_view channel, const json& payload) {
    return test::channel_fails(pool(), channel, payload);
  }
};

TEST_F(LoyaltyChannelsDb, ConfigurationSaveReadsLenientValuesIntoOneRow) {
  struct Case {
    json ativo;
    int expected;
  };
  // Non-zero integers switch the club on, negative ones included, and so does the word "Sim". The
  // decimal 1.0 does not, nor does an unknown word.
  for (const auto& c : {Case{"Sim", 1}, Case{2, 1}, Case{-1, 1}, Case{1.0, 0}, Case{0, 0}, Case{"talvez", 0}}) {
    EXPECT_EQ(ok("loyalty-config-save", {{"ativo", c.ativo}, {"reaisPorPonto", 0}, {"pontosParaResgate", 0}}),
              (json{{"success", true}}));
    auto cfg = ok("loyalty-config-get", json::object());
    EXPECT_EQ(cfg["ATIVO"], c.expected) << c.ativo.dump();
    // A rate of 0 is raised to one cent, which keeps the division of sale value by rate possible.
    // The points needed are raised to 1 in the same way. The validity was not sent and is saved as
    // 1, not as the default of 365.
    EXPECT_DOUBLE_EQ(cfg["REAIS_POR_PONTO"].get<double>(), 0.01);
    EXPECT_EQ(cfg["PONTOS_PARA_RESGATE"], 1);
    EXPECT_EQ(cfg["VALIDADE_DIAS"], 1);
  }
  // Six saves, one row: saving replaces the configuration instead of adding to it.
  EXPECT_EQ(rows("SELECT ID FROM FIDELIDADE_CONFIG").size(), 1u);
}

TEST_F(LoyaltyChannelsDb, PointsAreEarnedOnlyWhileTheClubIsOn) {
  const json sale = {{"clienteId", 30}, {"valorVenda", 45.9}, {"idVenda", 77}};
  // With the club off this is a success and not an error, so a sale is not held up by it. The
  // extra "ativo" member tells it apart from a sale too small to earn a point.
  EXPECT_EQ(ok("loyalty-points-award", sale), (json{{"ativo", false}, {"pontosGanhos", 0}, {"success", true}}));
  ok("loyalty-config-save", {{"ativo", true}, {"reaisPorPonto", 10}, {"pontosParaResgate", 100}, {"valorResgate", 10}});
  // 45.90 / 10 is 4.59, and only whole points count, so 4.
  EXPECT_EQ(ok("loyalty-points-award", sale), (json{{"pontosGanhos", 4}, {"success", true}}));
  EXPECT_EQ(ok("loyalty-points-award", {{"clienteId", 30}, {"valorVenda", 9.99}}),
            (json{{"pontosGanhos", 0}, {"success", true}}));
  auto mov = rows("SELECT TIPO, ORIGEM, ID_ORIGEM, PONTOS, OBSERVACAO FROM CLIENTE_CREDITOS_MOV");
  // One movement for three calls: neither the call with the club off nor the sale of 9.99, which
  // earns 0 points, writes a row.
  ASSERT_EQ(mov.size(), 1u);
  EXPECT_EQ(mov[0]["OBSERVACAO"], "Pontos acumulados em venda (R$ 45,90)");
  EXPECT_EQ(mov[0]["ID_ORIGEM"], 77);
  EXPECT_EQ(mov[0]["PONTOS"], 4);

  // Quotients whole in decimals but a hair below in binary keep their point.
  const std::tuple<double, double, int> whole[] = {{1.10, 3.30, 3}, {0.10, 0.70, 7}, {0.01, 1.15, 115}, {2.20, 6.60, 3}};
  // In binary 3.30 / 1.10 comes out just under 3, so simply cutting off the fraction would award 2
  // points instead of 3.
  for (const auto& [rate, value, points] : whole) {
    ok("loyalty-config-save", {{"ativo", true}, {"reaisPorPonto", rate}, {"pontosParaResgate", 100}, {"valorResgate", 10}});
    EXPECT_EQ(ok("loyalty-points-award", {{"clienteId", 30}, {"valorVenda", value}}),
              (json{{"pontosGanhos", points}, {"success", true}}))
        << rate << " " << value;
  }
}

TEST_F(LoyaltyChannelsDb, RedemptionTurnsWholeBlocksIntoCreditTogether) {
  // The club is saved as switched off, yet the redemptions below succeed: the switch governs
  // earning, and points already held can still be used.
  ok("loyalty-config-save", {{"ativo", false}, {"reaisPorPonto", 10}, {"pontosParaResgate", 100}, {"valorResgate", 10}});
  ASSERT_TRUE(move("PONTO_GANHO", 0, 80));
  EXPECT_EQ(fails("loyalty-points-redeem", {{"clienteId", 30}}),
            "Pontos insuficientes para resgate (Mínimo: 100 pts | Atual: 80 pts).");
  // Customer 0 gets no message about an invalid customer here; it simply has 0 points, which is
  // below the minimum.
  EXPECT_EQ(fails("loyalty-points-redeem", {{"clienteId", 0}}),
            "Pontos insuficientes para resgate (Mínimo: 100 pts | Atual: 0 pts).");
  EXPECT_EQ(rows("SELECT ID FROM CLIENTE_CREDITOS_MOV").size(), 1u);

  ASSERT_TRUE(move("PONTO_GANHO", 0, 170));
  // The customer now holds 80 + 170 = 250 points. Asking for 150 redeems one whole block of 100
  // for 10.00, and the other 50 are not taken. The next call names no amount and works from the
  // remaining 150, again one block.
  EXPECT_EQ(ok("loyalty-points-redeem", {{"clienteId", 30}, {"pontos", 150}}),
            (json{{"pontosResgatados", 100}, {"saldoCredito", 10.0}, {"success", true}, {"valorCreditado", 10.0}}));
  EXPECT_EQ(ok("loyalty-points-redeem", {{"clienteId", 30}}),
            (json{{"pontosResgatados", 100}, {"saldoCredito", 20.0}, {"success", true}, {"valorCreditado", 10.0}}));
  // The payload is the bare customer number, not an object. Of the 250 points, two blocks of 100
  // are gone and 50 remain.
  auto summary = ok("loyalty-customer-summary", 30);
  EXPECT_EQ(summary["saldoPontos"], 50);
  EXPECT_DOUBLE_EQ(summary["saldoCredito"].get<double>(), 20.0);
  // Two movements that earned points plus two for each of the two redemptions. The newest comes
  // first, so the credit, written after the points were taken, stands at index 0.
  ASSERT_EQ(summary["extrato"].size(), 6u);
  EXPECT_EQ(summary["extrato"][0]["OBSERVACAO"], "Crédito convertido do Clube de Fidelidade (100 pts)");
  EXPECT_EQ(summary["extrato"][1]["OBSERVACAO"], "Resgate de 100 pontos em crédito R$ 10,00");
}

TEST_F(LoyaltyChannelsDb, ManualCreditAndItsUse) {
  EXPECT_EQ(fails("loyalty-credit-add", {{"clienteId", 30}, {"valor", 0}}), "Informe um valor maior que zero.");
  // The amount is text with a decimal comma, and the blanks around the note must not be stored.
  EXPECT_EQ(ok("loyalty-credit-add", {{"clienteId", 30}, {"valor", "20,00"}, {"observacao", " troca "}}),
            (json{{"saldoCredito", 20.0}, {"success", true}}));
  EXPECT_EQ(fails("loyalty-credit-use", {{"clienteId", 30}, {"valor", 30}}),
            "Saldo de crédito insuficiente (Disponível: R$ 20,00).");
  EXPECT_EQ(ok("loyalty-credit-use", {{"clienteId", 30}, {"valor", 5}}), (json{{"saldoCredito", 15.0}, {"success", true}}));
  // 4294967326 is 2^32 + 30. Cut down to 32 bits it would become customer 30 and credit the wrong
  // account, so it has to be refused before it is narrowed.
  EXPECT_EQ(fails("loyalty-credit-add", {{"clienteId", 4294967326LL}, {"valor", 1}}),
            "Cliente inválido para movimentação de crédito/pontos.");
  auto mov = rows("SELECT TIPO, ORIGEM, OBSERVACAO FROM CLIENTE_CREDITOS_MOV ORDER BY ID");
  // Only the accepted credit and the accepted use are stored. Their origins differ although the
  // payloads have the same shape, so the channel decides the origin.
  ASSERT_EQ(mov.size(), 2u);
  EXPECT_EQ(mov[0]["ORIGEM"], "MANUAL");
  EXPECT_EQ(mov[0]["OBSERVACAO"], "troca");
  EXPECT_EQ(mov[1]["ORIGEM"], "PDV");
  EXPECT_EQ(fails("loyalty-customer-summary", {{"clienteId", 0}}), "Cliente inválido.");
  // A number with a fraction is no customer id and must not be rounded or cut to 7.
  EXPECT_EQ(fails("loyalty-customer-summary", 7.5), "Cliente inválido.");
}

TEST_F(SaleRulesDb, SchemaStepsAreInTheUpgradeAndLeaveNothingToDo) {
  for (auto name : {"ensure_sellers_schema", "ensure_loyalty_schema", "finance.terms.migrate"})
    EXPECT_TRUE(db::process_schema_registry().contains(name)) << name;
  // The flags remember that the steps have already run in this process. Without the resets both
  // calls could return at once, and the test would not show that the steps cope with a complete
  // schema.
  reset_sellers_schema_flag();
  reset_loyalty_schema_flag();
  EXPECT_TRUE(ensure_sellers_schema(pool()));
  EXPECT_TRUE(ensure_loyalty_schema(pool()));
  // Each index must exist exactly once. System table names are padded with blanks, hence the TRIM
  // in these queries.
  for (auto ix : {"IX_METAS_PERIODO", "IX_COMISS_VENDEDOR", "IX_COMISS_VENDA", "IX_COMISS_OS", "IX_COMISS_DATA",
                  "IX_CLICRED_CLIENTE", "IX_VENDAS_VENDEDOR_DATA"})
    EXPECT_EQ(rows(std::string("SELECT 1 FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = '") + ix + "'").size(), 1u)
        << ix;
  EXPECT_EQ(rows("SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'VENDAS' AND TRIM(RDB$FIELD_NAME) = "
                 "'ID_VENDEDOR'")
                .size(),
            1u);
}

TEST(SellersSchemaUpgrade, OlderTablesGetTheMissingColumnsAndIndexes) {
  // A database of its own, apart from the shared one, because the tables have to start out in an
  // older shape. METAS_VENDAS is left out altogether, so the step must create that table as well
  // as add columns to the others.
  test::TestDatabase old;
  old.exec("CREATE TABLE VENDAS (ID INTEGER PRIMARY KEY, VALOR_TOTAL NUMERIC(15,2))");
  old.exec("CREATE TABLE VENDEDORES (ID INTEGER PRIMARY KEY, NOME VARCHAR(120) NOT NULL, COMISSAO_PCT NUMERIC(6,2))");
  old.exec(
      "CREATE TABLE COMISSOES_LANCAMENTOS (ID INTEGER PRIMARY KEY, ID_VENDEDOR INTEGER NOT NULL, ID_VENDA INTEGER, "
      "VALOR_BASE NUMERIC(15,2), PERCENTUAL NUMERIC(6,2), VALOR_COMISSAO NUMERIC(15,2), STATUS VARCHAR(20), "
      "DATA_LANCAMENTO TIMESTAMP)");
  auto p = db::build_pool(old.config(1));
  ASSERT_TRUE(p);
  // The flag belongs to the process and may have been set by work on the shared database; left
  // set, the step could skip this one.
  reset_sellers_schema_flag();
  auto r = ensure_sellers_schema(*p);
  // The next step of the shared database must look at its own catalogue.
  reset_sellers_schema_flag();
  // Checked only after the second reset. ASSERT_TRUE leaves the test at once, and failing before
  // the reset would carry this database's flag over to the shared one.
  ASSERT_TRUE(r) << r.error();
  auto columns = old.admin().query(
      "SELECT TRIM(RDB$RELATION_NAME) || '.' || TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE "
      "RDB$RELATION_NAME IN ('VENDEDORES', 'COMISSOES_LANCAMENTOS', 'VENDAS', 'METAS_VENDAS')");
  ASSERT_TRUE(columns);
  std::set<std::string> names;
  for (const auto& row : *columns) names.insert(std::get<std::string>(row[0].value));
  for (const char* c : {"VENDEDORES.COMISSAO_SERVICO_PCT", "VENDEDORES.REGIME_COMISSAO", "COMISSOES_LANCAMENTOS.ORIGEM",
                        "COMISSOES_LANCAMENTOS.ID_OS", "COMISSOES_LANCAMENTOS.ID_PARCELA",
                        "COMISSOES_LANCAMENTOS.ID_CONTA_PAGAR", "COMISSOES_LANCAMENTOS.OBSERVACAO",
                        "COMISSOES_LANCAMENTOS.CANCELADO_EM", "COMISSOES_LANCAMENTOS.MOTIVO_CANCELAMENTO",
                        "VENDAS.ID_VENDEDOR", "METAS_VENDAS.VALOR_META"})
    EXPECT_TRUE(names.contains(c)) << c;
  auto indexes = old.admin().query("SELECT 1 FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) STARTING WITH 'IX_COMISS_'");
  ASSERT_TRUE(indexes);
  // The four are the seller, sale, OS and date indexes on the commission entries. A further index
  // with this prefix changes the count.
  EXPECT_EQ(indexes->size(), 4u);
}

}  // namespace
}  // namespace qv::sales

// The finance rules through the back office's channels, against a real
// database: the defaults, the checks in their order, who may save, the stored
// record the next sale on account reads, and the stored plan of a sale.
#include <gtest/gtest.h>

#include "app/router.hpp"
#include "db/row_json.hpp"
#include "finance/finance_terms_dispatch.hpp"
#include "support/channel_calls.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::finance {
namespace {

using test::channel_fails;
using test::channel_ok;

const json kManager = {{"id", 1}, {"nome", "Gerente"}, {"privilegio", "Administrador"}};
// A cashier who has the finance permission but not the configuration one. He may read the rules,
// as get() does, and is refused when he saves them.
const json kCashier = {{"id", 2},          {"nome", "Caixa"},          {"privilegio", "Caixa"},
                       {"permConfig", false}, {"permFinanceiro", true},
                       {"permissoes", {{"pdv", {{"sangria_suprimento", true}}}}}};
// The full set of seven members that the read answers when there is no usable record. Saved
// records carry the same seven.
const json kDefaults = {{"credit", 0},   {"creditInstallment", 0}, {"debit", 0},          {"dueDays", 0},
                        {"lateRate", 0}, {"lateType", "simples"},  {"purchaseRate", 0}};

// The database for this suite, with the rows its tests name by id: users 1 and 2, product 30 at a
// price of 200 with 10 in stock, and customer 12, who buys on account.
class SharedDatabase : public test::SharedMigratedDatabase {
 public:
  SharedDatabase() : SharedMigratedDatabase(4) {}

 protected:
  void made() override {
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (1, 'Gerente', 'x', 'Administrador')");
    tdb->exec("INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (2, 'Caixa', 'x', 'Caixa')");
    tdb->exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) "
              "VALUES (30, 'Cadeira', 'Produto', 200, 120, 10, 'UN')");
    tdb->exec("INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ) VALUES (12, 'Maria', '123')");
  }
};

// GoogleTest takes ownership of the environment; the typed pointer is kept so that the fixture can
// reach the pool and the administrator's connection.
SharedDatabase* const shared = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

// Nothing is cleared between tests, so the FIN_RULES record outlives the test that wrote it. Each
// test therefore begins by deleting the record or by saving a known one.
class FinanceTerms : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
  }
  const db::DbPool& pool() { return *shared->pool; }
  void exec(const std::string& sql) { shared->tdb->exec(sql); }
  // The record's raw text, read past the channel, or null when there is none. Comparing it before
  // and after a refusal shows any change, even one the read channel would hide.
  json stored() {
    auto r = test::query_json(shared->tdb->admin(), "SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
    return r.empty() ? json() : r.front()["VALOR"];
  }
  json get() { return channel_ok(pool(), "get-finance-settings", json{{"user", kCashier}}); }
  // Answers the reply on success and the refusal text as a JSON string otherwise, so a test can
  // compare one value in both cases. The rules are a copy; the user is added beside them.
  json save(json rules, const json& user = kManager) {
    rules["user"] = user;
    auto o = app::dispatch_channel(pool(), "save-finance-settings", rules);
    return o.is_value() ? o.value : json(o.error);
  }
};

TEST_F(FinanceTerms, DefaultsUntilTheFirstSaveAlsoForAnEmptyOrBrokenRecord) {
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
  EXPECT_EQ(get(), kDefaults);
  // Each text is bound as a parameter and removed again before the next, so that there is one
  // FIN_RULES record at a time.
  for (const char* text : {"{}", "", "not json"}) {
    db::Param p[] = {std::string(text)};
    ASSERT_TRUE(shared->tdb->admin().exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', ?)", p));
    EXPECT_EQ(get(), kDefaults) << text;
    exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
  }
  // A record that breaks the rules is reported, not silently replaced.
  exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('FIN_RULES', '{\"debit\": 101}')");
  EXPECT_EQ(channel_fails(pool(), "get-finance-settings", json{{"user", kCashier}}),
            "erro Firebird: As taxas devem estar entre 0 e 100%.");
  // The bad record would make later reads fail, since no other cleanup runs between tests.
  exec("DELETE FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'");
}

TEST_F(FinanceTerms, SavingChecksInOrderAndARefusalChangesNothing) {
  // Gives the first refusal a record to leave unchanged; otherwise the comparison could be between
  // two nulls.
  ASSERT_EQ(save({{"debit", 1}}), json({{"success", true}}));
  const std::string range = "As taxas devem estar entre 0 e 100%.";
  const std::string places = "Use até quatro casas decimais nas taxas.";
  const std::string days = "Informe de 0 a 3650 dias para o vencimento.";
  const std::string kind = "Tipo de juros inválido.";
  struct Case {
    json input;
    json expected;  // the stored member's value, or the refusal text
    const char* member;
  };
  // The order of the cases matters. After "compostos" is saved, a save with only lateRate expects
  // "simples": members left out go back to their defaults rather than keep the earlier value. The
  // bounds are inclusive, as 100 passes and 100.0001 does not, and a whole number may come as 30.0
  // or "30". In the wrapped case the inner 15 is used and the outer 99999 is ignored.
  const Case cases[] = {
      {{{"debit", "1.5"}}, 1.5, "debit"},
      {{{"debit", "1,5"}}, 1.5, "debit"},
      {{{"debit", "abc"}}, "Taxa inválida. Use o formato 8,8.", nullptr},
      {{{"debit", 100}}, 100, "debit"},
      {{{"debit", "100.0001"}}, range, nullptr},
      {{{"credit", -0.01}}, range, nullptr},
      {{{"creditInstallment", 1.23456}}, places, nullptr},
      {{{"purchaseRate", "2.5"}, {"debit", "1.2345"}}, 1.2345, "debit"},
      {{{"debit", 1.12345}}, places, nullptr},
      {{{"dueDays", "30"}}, 30, "dueDays"},
      {{{"dueDays", 30.0}}, 30, "dueDays"},
      {{{"dueDays", 30.5}}, days, nullptr},
      {{{"dueDays", -1}}, days, nullptr},
      {{{"dueDays", 3651}}, days, nullptr},
      {{{"lateType", "  Compostos "}}, "compostos", "lateType"},
      {{{"lateRate", 0.033}}, "simples", "lateType"},
      {{{"lateType", "composto"}}, kind, nullptr},
      // Only the first failure in the check order is told.
      {{{"lateRate", 150}, {"dueDays", 9999}, {"lateType", "x"}}, range, nullptr},
      {{{"dueDays", 9999}, {"lateType", "x"}}, days, nullptr},
      // The rules may come wrapped, as the business requests send them.
      {{{"input", {{"dueDays", 15}}}, {"dueDays", 99999}}, 15, "dueDays"},
  };
  for (const auto& c : cases) {
    const json earlier = stored();
    const json reply = save(c.input);
    if (!c.member) {
      EXPECT_EQ(reply, c.expected) << c.input.dump();
      EXPECT_EQ(stored(), earlier) << c.input.dump();
      continue;
    }
    ASSERT_EQ(reply, json({{"success", true}})) << c.input.dump() << " " << reply.dump();
    // The record is kept as text, so it is parsed before its members are compared. It holds all
    // seven even when the save named one, and the read channel answers exactly what is stored.
    const json record = json::parse(stored().get<std::string>());
    EXPECT_EQ(record[c.member], c.expected) << c.input.dump();
    EXPECT_EQ(record.size(), 7u);
    EXPECT_EQ(get(), record);
  }
}

TEST_F(FinanceTerms, WhoMaySaveTheRules) {
  // The allowed cases save these same rules again, so the stored text must be equal after every
  // case, whether it was accepted or refused.
  ASSERT_EQ(save({{"dueDays", 1}}), json({{"success", true}}));
  const json earlier = stored();
  const std::string auth = "Autenticação obrigatória para configurar taxas e juros.";
  const std::string denied = "Sem permissão para configurar taxas e juros.";
  struct Case {
    json user;
    std::string expected;  // empty: saved
  };
  // An id that is missing, zero, not a number or fractional counts as not logged in; one past the
  // 32-bit range (2147483648) is an invalid user. The role is compared without case or outer
  // blanks. Without that role, permConfig or the taxas_juros leaf is enough, but permFinanceiro is
  // not.
  const Case cases[] = {
      {nullptr, auth},
      {{{"id", 0}, {"privilegio", "admin"}}, auth},
      {{{"id", "abc"}, {"privilegio", "admin"}}, auth},
      {{{"id", 7.5}, {"privilegio", "admin"}}, auth},
      {{{"id", 2147483648LL}, {"privilegio", "admin"}}, "Usuário autenticado inválido."},
      {{{"id", "99999999999"}, {"privilegio", "admin"}}, "Usuário autenticado inválido."},
      {kCashier, denied},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permFinanceiro", true}}, denied},
      {{{"id", "7"}, {"privilegio", " ADMINISTRADOR "}}, ""},
      {{{"id", 2}, {"privilegio", "Caixa"}, {"permConfig", true}}, ""},
      {{{"id", 2}, {"permissoes", {{"gestao", {{"financeiro", {{"taxas_juros", true}}}}}}}}, ""},
  };
  for (const auto& c : cases) {
    const json reply = save({{"dueDays", 1}}, c.user);
    if (c.expected.empty())
      EXPECT_EQ(reply, json({{"success", true}})) << c.user.dump();
    else
      EXPECT_EQ(reply, json(c.expected)) << c.user.dump();
    EXPECT_EQ(stored(), earlier) << c.user.dump();
  }
}

TEST_F(FinanceTerms, TheNextSaleOnAccountUsesTheSavedSurchargeAndItsPlanIsLoaded) {
  ASSERT_EQ(save({{"purchaseRate", "2.5"}, {"lateRate", "0.033"}, {"dueDays", 30}}), json({{"success", true}}));
  // The rules are taken from the read channel, as a plan must carry the rules in force when the
  // sale is closed.
  const json rules = get();
  EXPECT_EQ(rules["purchaseRate"], 2.5);
  json opened = channel_ok(pool(), "abrir-caixa", {{"valorAbertura", 50}, {"user", kManager}});
  ASSERT_TRUE(opened.is_array() && !opened.empty()) << opened.dump();
  const int64_t session = opened[0]["ID"].get<int64_t>();

  // Goods and payments stay at 200; only the plan carries the surcharge. Its single instalment
  // equals its total, so the plan adds up for any total passed in.
  auto sale = [&](const json& plan_rules, double total, const std::string& rid) {
    json plan = {{"creditCount", 1},
                 {"rules", plan_rules},
                 {"total", total},
                 {"installments", {{{"due", "2031-01-10"}, {"value", total}}}}};
    return json{{"requestId", rid},
                {"sessionId", session},
                {"venda", {{"itens", {{{"id", 30}, {"quantidade", 1}, {"preco", 200}}}}}},
                {"desconto", 0},
                {"cliente", {{"id", 12}}},
                {"pagamentos", {{"total", 200}, {"aPrazo", 200}}},
                {"parcelamento", plan},
                {"user", kManager}};
  };
  // A plan drawn up under the old rules no longer matches.
  json stale = channel_ok(pool(), "finalizar-venda",
                          sale(json::object(), 200, "00000000-0000-4000-8000-000000000901"));
  EXPECT_EQ(stale["success"], false) << stale.dump();
  // 200 plus the purchase surcharge of 2.5 % is 205. The request id is a new one, since this is a
  // different sale from the refused one.
  json fresh = channel_ok(pool(), "finalizar-venda", sale(rules, 205, "00000000-0000-4000-8000-000000000902"));
  ASSERT_EQ(fresh["success"], true) << fresh.dump();
  const int64_t id = fresh["saleId"].get<int64_t>();
  auto receivables = test::query_json(shared->tdb->admin(),
                                      "SELECT VALOR_TOTAL, JUROS_TAXA, JUROS_TIPO FROM CONTAS_RECEBER WHERE ID_VENDA = " +
                                          std::to_string(id));
  ASSERT_EQ(receivables.size(), 1u);
  // The receivable takes its own copy of the late rate and kind.
  EXPECT_EQ(receivables[0], json({{"JUROS_TAXA", 0.033}, {"JUROS_TIPO", "simples"}, {"VALOR_TOTAL", 205.0}}));

  // The stored plan (no screen asks it: the dispatcher itself), by the sale's id;
  // "OS" is not the service-order kind.
  auto via_dispatcher = [&](const json& payload) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns one.
    auto o = finance_terms_dispatch(pool(), "finance.terms.load", payload);
    EXPECT_TRUE(o.is_value()) << o.error;
    return o.value;
  };
  const json plan = via_dispatcher({{"kind", "venda"}, {"id", id}});
  EXPECT_EQ(plan["total"], 205.0);
  EXPECT_EQ(plan["rules"]["purchaseRate"], 2.5);
  EXPECT_EQ(via_dispatcher({{"kind", "OS"}, {"id", id}}), plan);
  // Lower-case "os" does name the service-order kind, and no such order has a plan under this id.
  EXPECT_EQ(via_dispatcher({{"kind", "os"}, {"id", id}}), nullptr);
  EXPECT_EQ(via_dispatcher({{"kind", "venda"}, {"id", 999999}}), nullptr);
  EXPECT_EQ(via_dispatcher({{"kind", "venda"}, {"id", std::to_string(id)}}), nullptr);  // text is no id
  exec("UPDATE FINANCE_TERMS SET DADOS = 'nao e json' WHERE ID_VENDA = " + std::to_string(id));
  // A plan whose text cannot be parsed answers null, like a missing one, and not an error.
  EXPECT_EQ(via_dispatcher({{"kind", "venda"}, {"id", id}}), nullptr);

  // The terms step again changes nothing; other names are not the module's.
  auto again = finance_terms_dispatch(pool(), "finance.terms.migrate", json::object());
  EXPECT_EQ(again.value, json({{"success", true}})) << again.error;
  // An unknown name is handed back as not the module's, which differs from a failure.
  EXPECT_TRUE(finance_terms_dispatch(pool(), "finance.terms.other", json::object()).is_not_mine());
}

}  // namespace
}  // namespace qv::finance

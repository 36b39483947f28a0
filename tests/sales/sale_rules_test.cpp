// The payment rules, the instalment arithmetic and the small readers of the
// commission engine, without a database.
#include <gtest/gtest.h>

#include "db/db_error.hpp"
#include "sales/finance_rules.hpp"
#include "sales/finance_terms.hpp"
#include "sales/payment_plan.hpp"
#include "sales/sellers_commission.hpp"

namespace qv::sales {
namespace {

using namespace std::chrono;

// Folds both outcomes into one string so that a table can hold them in one column: "<aceito>" for
// a parsed value, otherwise the text sale_validation_message gives for the error.
std::string refusal(const db::ClientResult<FinanceRules>& r) {
  if (r) return "<aceito>";
  return std::string(db::sale_validation_message(r.error()));
}

constexpr const char* kRange = "As taxas devem estar entre 0 e 100%.";
constexpr const char* kDecimals = "Use até quatro casas decimais nas taxas.";
constexpr const char* kInterest = "Configuração de juros inválida.";

TEST(FinanceRules, ChecksEveryRateAndTheInterestTerms) {
  struct Case {
    json input;
    std::string expected;  // "" = accepted
  };
  // The rows sit on both sides of each limit. 2.50001 and 2.00005 have five decimals and are
  // refused for that, while 100.0001 has four, so it is the range that refuses it. 3650 due days
  // pass and 3651 do not. "Simples" with a capital is refused, so the interest type is matched
  // with its case.
  const Case cases[] = {
      {json::object(), ""},
      {nullptr, ""},
      {{{"debit", 2.5}}, ""},
      {{{"debit", 2.50001}}, kDecimals},
      {{{"credit", 2.00005}}, kDecimals},
      {{{"creditInstallment", 100}}, ""},
      {{{"purchaseRate", 100.0001}}, kRange},
      {{{"lateRate", -0.5}}, kRange},
      {{{"debit", "2,75"}}, ""},
      {{{"dueDays", 3650}}, ""},
      {{{"dueDays", 3651}}, kInterest},
      {{{"dueDays", -1}}, kInterest},
      {{{"dueDays", 10.9}}, ""},
      {{{"lateType", "Simples"}}, kInterest},
      {{{"lateType", "compostos"}}, ""},
      {{{"lateType", nullptr}}, ""},
      // Rates are checked before the interest terms.
      {{{"lateType", "x"}, {"lateRate", 101}}, kRange},
  };
  for (const auto& c : cases) {
    auto r = parse_finance_rules(c.input);
    // The empty string in the table is turned into the marker refusal() returns on success, and
    // the dumped input names the failing row.
    EXPECT_EQ(refusal(r), c.expected.empty() ? "<aceito>" : c.expected) << c.input.dump();
  }
  // A fractional day count is cut, not rounded: 10.9 gives 10, where rounding would give 11.
  EXPECT_EQ(parse_finance_rules({{"dueDays", 10.9}})->due_days, 10);
  EXPECT_DOUBLE_EQ(parse_finance_rules({{"debit", "2,75"}})->debit, 2.75);
}

TEST(FinanceRules, JsonFormHasTheSevenMembersAndComparesByValue) {
  const json defaults = finance_rules_to_json(*parse_finance_rules(json::object()));
  // Comparing the dumped text also pins the number types: rates print as 0.0 and dueDays as 0. The
  // members come out in alphabetical order because nlohmann::json keeps its keys sorted.
  EXPECT_EQ(defaults.dump(),
            R"({"credit":0.0,"creditInstallment":0.0,"debit":0.0,"dueDays":0,"lateRate":0.0,"lateType":"simples","purchaseRate":0.0})");
  // The text "3" and the number 3 end up as the same rate, so two rule sets typed differently
  // compare equal once they have been parsed and written back.
  EXPECT_EQ(finance_rules_to_json(*parse_finance_rules({{"credit", 3}, {"lateRate", 1}})),
            finance_rules_to_json(*parse_finance_rules({{"credit", "3"}, {"lateRate", 1.0}})));
  FinanceRules odd;
  // JSON has no NaN, and a json value built from one still reports itself as a number, so the
  // writer has to put null there itself.
  odd.debit = std::nan("");
  EXPECT_TRUE(finance_rules_to_json(odd)["debit"].is_null());
}

TEST(FinanceRules, CardFeeRoundsEachPartAndPicksTheInstalmentRate) {
  FinanceRules r;
  r.debit = 1.5;
  r.credit = 2.0;
  r.credit_installment = 3.2;
  // The debit part is 1.5% of 10000 = 150 cents. With three instalments the credit part uses
  // credit_installment, 3.2% of 20000 = 640; with one it uses credit, 2% = 400.
  EXPECT_EQ(card_fee_cents(r, 10000, 20000, 3), 150 + 640);
  EXPECT_EQ(card_fee_cents(r, 10000, 20000, 1), 150 + 400);
  r.debit = 0.5;
  EXPECT_EQ(card_fee_cents(r, 101, 0, 1), 1);  // 0.505 cents → 1
}

TEST(PaymentPlan, SplitsTheSurchargedTotalLeavingTheRestOnTheLast) {
  FinanceRules rules;
  rules.purchase_rate = 2.5;
  rules.due_days = 30;
  const year_month_day today{year(2025), month(1), day(20)};
  // A null date takes today plus due_days: 20 January plus 30 days is 19 February. A given date
  // keeps its day and loses its time.
  const std::vector<json> dues = {nullptr, "2025-03-10T00:00:00", nullptr};
  auto plan = build_payment_plan(10000, dues, 1, rules, today);
  ASSERT_TRUE(plan) << plan.error().text();
  // 10000 cents plus 2.5% is 10250. Divided by 3 that is 3416 with 2 left over, so the last
  // instalment is 3418 and the values add up to the total again.
  EXPECT_EQ(plan->dump(),
            R"({"creditCount":1,"installments":[{"due":"2025-02-19","number":1,"value":34.16},)"
            R"({"due":"2025-03-10","number":2,"value":34.16},{"due":"2025-02-19","number":3,"value":34.18}],)"
            R"("interest":2.5,"principal":100.0,"rules":{"credit":0.0,"creditInstallment":0.0,"debit":0.0,)"
            R"("dueDays":30,"lateRate":0.0,"lateType":"simples","purchaseRate":2.5},"total":102.5})");

  // The smallest amount 60 instalments can carry: 60 cents, one cent for each.
  const std::vector<json> sixty(60, nullptr);
  auto cents = build_payment_plan(60, sixty, 1, FinanceRules{}, today);
  ASSERT_TRUE(cents);
  EXPECT_EQ((*cents)["installments"].size(), 60u);
  EXPECT_EQ((*cents)["installments"][59]["value"], 0.01);
}

TEST(PaymentPlan, RefusesCountsAndDatesOutsideTheRules) {
  const year_month_day today{year(2025), month(1), day(20)};
  const auto message = [&](int64_t principal, std::vector<json> dues, int64_t credit_count) -> std::string {
    auto r = build_payment_plan(principal, dues, credit_count, FinanceRules{}, today);
    return r ? "<aceito>" : std::string(db::sale_validation_message(r.error()));
  };
  const std::string per_cent = "Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela.";
  // 59 cents over 60 instalments would leave one of them at zero.
  EXPECT_EQ(message(59, std::vector<json>(60, nullptr), 1), per_cent);
  EXPECT_EQ(message(10000, {}, 1), per_cent);
  EXPECT_EQ(message(10000, std::vector<json>(61, nullptr), 1), per_cent);
  EXPECT_EQ(message(10000, {nullptr}, 0), "Quantidade de parcelas do cartão inválida.");
  // The card instalment count is checked even when nothing is on account, so 61 is refused with a
  // principal of 0.
  EXPECT_EQ(message(0, {}, 61), "Quantidade de parcelas do cartão inválida.");
  // The first date has the right shape but is no calendar day; the others have the wrong shape or
  // are not text at all.
  for (const json& bad : {json("2025-02-30"), json("30/03/2025"), json("2025-3-1"), json(20250310), json(true)})
    EXPECT_EQ(message(10000, {bad}, 1), "Data de vencimento inválida.") << bad.dump();
  // 2024 is a leap year, so 29 February exists.
  EXPECT_EQ(message(10000, {"2024-02-29"}, 1), "<aceito>");
  // Nothing on account: the dates are not looked at.
  EXPECT_EQ(message(0, {"lixo"}, 1), "<aceito>");
}

TEST(FinanceTerms, ProfitSharesAddUpToTheExpectedProfit) {
  // The surcharge plus a proportional part of the profit: 2.5 + 80 × 100 / 200 = 42.50, returned
  // as 4250 cents.
  EXPECT_EQ(installment_profit_cents(100.0, 2.5, 80.0, 200.0), 4250);
  EXPECT_EQ(installment_profit_cents(100.0, 2.5, 80.0, 0.0), 250);  // no net total: the surcharge alone
  // 4250 / 3 is 1416.67, so the shares round to 1417 and the last takes what is left, 4250 - 2834
  // = 1416. The last share can therefore be the smaller one, unlike in the payment plan.
  EXPECT_EQ(installment_profit_shares(4250, 3), (std::vector<int64_t>{1417, 1417, 1416}));
  EXPECT_EQ(installment_profit_shares(100, 1), (std::vector<int64_t>{100}));
  EXPECT_TRUE(installment_profit_shares(100, 0).empty());
}

TEST(Commission, CompanyRuleReadsOnlyKnownValues) {
  // Text values are trimmed and upper-cased before they are matched, and usarProduto, which is not
  // sent, stays true.
  const auto lucro = parse_commission_config(R"({"regime":" no_recebimento ","base":"lucro","incluirOs":false})");
  EXPECT_EQ(lucro.regime, "NO_RECEBIMENTO");
  EXPECT_EQ(lucro.base, "LUCRO");
  EXPECT_FALSE(lucro.incluir_os);
  EXPECT_TRUE(lucro.usar_produto);
  const auto odd = parse_commission_config(R"({"regime":"MENSAL","base":1,"usarProduto":0})");
  EXPECT_EQ(odd.regime, "NA_VENDA");
  EXPECT_EQ(odd.base, "LIQUIDO");
  EXPECT_TRUE(odd.usar_produto);  // only a JSON boolean counts
  // Text that does not parse gives the defaults instead of throwing.
  EXPECT_EQ(parse_commission_config("not json").regime, "NA_VENDA");
}

TEST(Commission, SellerOfTheSaleFromTheRequest) {
  struct Case {
    json value;
    std::optional<int64_t> expected;
  };
  // Integers and whole-number text with an optional sign are taken. The floating value 7.0 is not,
  // nor is a number too long for 64 bits. "000" is the id 0, which differs from having no seller.
  const Case cases[] = {
      {7, 7},     {" 7 ", 7},     {"+7", 7},   {"-3", -3},         {0, 0},
      {"", {}},   {"+", {}},      {"7a", {}},  {7.0, {}},          {"99999999999999999999", {}},
      {nullptr, {}}, {true, {}},  {"000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sale_seller_arg({{"vendedorId", c.value}}), c.expected) << c.value.dump();
  EXPECT_EQ(sale_seller_arg(json::object()), std::nullopt);
  EXPECT_EQ(first_row_id({}), std::nullopt);
  EXPECT_EQ(first_row_id({{{"ID", 4}}}), 4);
  // A column that arrives as decimal-comma text is read as a number and cut to its whole part.
  EXPECT_EQ(first_row_id({{{"ID", "5,9"}}}), 5);
}

}  // namespace
}  // namespace qv::sales

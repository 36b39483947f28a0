// The built-in CFOP list and the rules that resolve, check and convert an
// item's CFOP: pure functions, checked against the tables of cases the tax
// rules give.
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.hpp"
#include "fiscal/fiscal_cfop_cases.hpp"

namespace qv::fiscal {
namespace {

using namespace cases;

// The size is asserted first because the next checks index into the list. Counts, order and flags
// are compared as fixed values, so adding, dropping or moving an entry of the built-in list means
// updating this test with it.
TEST(CfopList, HoldsTheCodesInOrderWithKindScopeAndFlagsOfTheirFirstDigit) {
  const auto list = builtin_cfop_list();
  ASSERT_EQ(list.size(), 114u);
  EXPECT_EQ(list.front().code, "5101");
  EXPECT_EQ(list[74].code, "1101");  // the entries follow the 75 exits
  EXPECT_EQ(list.back().code, "3949");

  // What a code's first digit decides: 6108 must come out as an exit ("S") with scope
  // INTERESTADUAL. at() throws for a digit that is not a key here, so such a code fails the test
  // too.
  const std::map<char, std::pair<std::string_view, std::string_view>> by_digit = {
      {'5', {"S", "INTERNO"}}, {'6', {"S", "INTERESTADUAL"}}, {'7', {"S", "EXTERIOR"}},
      {'1', {"E", "INTERNO"}}, {'2', {"E", "INTERESTADUAL"}}, {'3', {"E", "EXTERIOR"}}};
  std::set<std::string_view> codes;
  // Tallies of the boolean flags: each true adds one, and a counter starts at zero the first time
  // its letter is used.
  std::map<char, int> flags;
  std::vector<std::string_view> nfce, not_exc;
  for (const auto& e : list) {
    SCOPED_TRACE(std::string(e.code));
    // insert() answers false in its second member when the code is already in the set, so a
    // duplicate fails here.
    EXPECT_TRUE(codes.insert(e.code).second);
    ASSERT_EQ(e.code.size(), 4u);
    EXPECT_EQ(e.kind, by_digit.at(e.code[0]).first);
    EXPECT_EQ(e.scope, by_digit.at(e.code[0]).second);
    EXPECT_TRUE(e.nfe);
    EXPECT_FALSE(e.title.empty());
    // One sentence of at most 108 characters with its full stop.
    EXPECT_LE(common::utf8_length(e.description), 108u);
    // The length above is counted in characters because accented letters take two bytes in UTF-8
    // and a byte count would reject valid sentences.
    EXPECT_TRUE(e.description.ends_with('.'));
    flags['C'] += e.nfce;
    flags['D'] += e.devolucao;
    flags['S'] += e.st;
    flags['B'] += e.bonificacao;
    flags['T'] += e.transferencia;
    flags['X'] += e.exc_ibs_cbs;
    if (e.nfce) nfce.push_back(e.code);
    // Gathers the codes outside both flags. As the two flags exclude each other, the figures must
    // add up to the list: 86 + 24 + 4 = 114.
    if (!e.exc_ibs_cbs && !e.st) not_exc.push_back(e.code);
    if (e.st) {
      EXPECT_FALSE(e.exc_ibs_cbs);
    }
  }
  EXPECT_EQ(flags, (std::map<char, int>{{'C', 9}, {'D', 27}, {'S', 24}, {'B', 6}, {'T', 11}, {'X', 86}}));
  // nfce was filled in list order, so nfce_cfops() must hold the same nine codes in that same
  // order.
  EXPECT_EQ(nfce, (std::vector<std::string_view>(nfce_cfops().begin(), nfce_cfops().end())));
  EXPECT_EQ(not_exc, (std::vector<std::string_view>{"5208", "5209", "5927", "5929"}));

  // The descriptions the tax table words for itself.
  const std::map<std::string_view, std::string_view> quoted = {
      {"5102", "Venda interna de mercadoria adquirida para comercialização (revenda padrão no varejo/atacado)."},
      {"5405", "Venda interna no varejo/atacado de mercadoria cujo ICMS-ST já foi retido anteriormente (permitido na "
               "NFC-e)."},
      {"5656", "Venda interna de combustível ou lubrificante a consumidor/usuário final (permitido na NFC-e)."},
      {"5933", "Nota fiscal conjugada com prestação de serviço sujeito ao ISSQN (permitido em NFC-e conjugada)."},
      {"5929", "NF-e emitida acobertando operação já registrada em cupom/NFC-e."},
      {"1202", "Entrada interna referente à devolução ou troca de mercadoria vendida no varejo/PDV."},
      {"6108", "Venda interestadual de revenda para consumidor final não contribuinte (DIFAL / e-commerce)."},
      {"1949", "Entrada interna genérica não classificada em outro CFOP."}};
  for (const auto& [code, text] : quoted) EXPECT_EQ(find_builtin_cfop(code)->description, text) << code;
  EXPECT_TRUE(find_builtin_cfop("5667")->description.ends_with("(permitido na NFC-e)."));
  EXPECT_EQ(find_builtin_cfop("5405")->title, "Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituído)");
}

// Spaces, dots and letters around the digits are ignored, but the digits must be exactly four:
// "51020" and "510" find nothing instead of being cut or padded, and 9999 is well formed but not
// in the list.
TEST(CfopList, FindTakesTheFourDigitsOfAnyText) {
  for (std::string_view t : {"5102", " 5102 ", "5.102", "CFOP 5102"}) {
    auto e = find_builtin_cfop(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->code, "5102");
    EXPECT_EQ(e->title, "Venda de mercadoria adquirida ou recebida de terceiros");
  }
  for (std::string_view t : {"51020", "510", "", "9999"}) EXPECT_FALSE(find_builtin_cfop(t)) << t;
}

// The last flag picks which code is read: with true, "102" beside "60" gives false; with false,
// the same pair gives true. Outer spaces are dropped, yet "060" is not taken as "60".
TEST(CfopRules, StTaxCodeLooksAtTheCodeOfTheRegimeOnly) {
  struct Case { std::string_view csosn, cst; bool simples, st; };
  const Case cases[] = {
      {" 500 ", "00", true, true}, {"201", "00", true, true}, {"203", "", true, true},
      {"102", "60", true, false},  // the CST is not looked at
      {"102", "60", false, true},  {"500", " 70 ", false, true},
      {"500", "060", false, false}, {"", "00", false, false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_st_tax_code(c.csosn, c.cst, c.simples), c.st) << c.csosn << "|" << c.cst << "|" << c.simples;
}

// The remaining three digits survive when the text holds four: "1202" with 0 and 3 gives "3202".
// Otherwise 102 follows the new digit: "51" with 1 and 2 gives "6102". A destination of 9 gives 7
// even with 0 as the direction.
TEST(CfopRules, AlignSetsTheFirstDigitOrGivesTheDefault) {
  struct Case { std::string_view cfop; int64_t tp, dest; std::string_view out; };
  const Case cases[] = {{"5102", 1, 2, "6102"}, {"1202", 0, 3, "3202"}, {"6102", 0, 1, "1102"},
                        {"5102", 1, 9, "7102"}, {"5102", 0, 9, "7102"}, {"51", 1, 2, "6102"},
                        {"", 0, 3, "3102"},     {"x", 0, 9, "7102"},    {"5.1.0.2", 5, 1, "5102"}};
  for (const auto& c : cases) EXPECT_EQ(align_cfop_direction(c.cfop, c.tp, c.dest), c.out) << c.cfop;
}

TEST(CfopRules, ResolveTakesTheItemThenTheNatureThenTheTable) {
  for (const auto& c : resolve_cases())
    EXPECT_EQ(resolve_cfop(c.cfop, c.modelo, c.tp, c.fin, c.dest, c.st, c.nature), c.out) << c.name;
}

// Errors and warnings are compared as whole lists, so a text in the wrong place fails as much as a
// missing one. A result with warnings alone still counts as valid.
TEST(CfopRules, ValidateAnswersTheTextsInTheOrderFound) {
  for (const auto& c : validate_cases()) {
    auto v = validate_cfop(c.cfop, c.modelo, c.tp, c.fin, c.dest, c.csosn, c.cst, c.simples, c.exclusivo);
    EXPECT_EQ(v.errors, c.errors) << c.name;
    EXPECT_EQ(v.warnings, c.warnings) << c.name;
    EXPECT_EQ(v.valid, c.errors.empty()) << c.name;
  }
}

// The cases have no name, so a failure prints the code and the purpose that produced it.
TEST(CfopRules, PurchaseConversionRulesInTheirOrder) {
  for (const auto& c : convert_cases())
    EXPECT_EQ(convert_purchase_cfop(c.cfop, c.purpose), c.out) << c.cfop << "|" << c.purpose;
}

}  // namespace
}  // namespace qv::fiscal

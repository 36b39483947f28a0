// The built-in CFOP list and the rules that resolve, check and convert an
// item's CFOP: pure functions, checked against the tables of cases the tax
// rules give.
#include "fiscal/fiscal_cfop_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.hpp"

namespace qv::fiscal {
namespace {

TEST(CfopList, HoldsTheCodesInOrderWithKindScopeAndFlagsOfTheirFirstDigit) {
  const auto list = builtin_cfop_list();
  ASSERT_EQ(list.size(), 114u);
  EXPECT_EQ(list.front().code, "5101");
  EXPECT_EQ(list[74].code, "1101");  // the entries follow the 75 exits
  EXPECT_EQ(list.back().code, "3949");

  const std::map<char, std::pair<std::string_view, std::string_view>> by_digit = {
      {'5', {"S", "INTERNO"}}, {'6', {"S", "INTERESTADUAL"}}, {'7', {"S", "EXTERIOR"}},
      {'1', {"E", "INTERNO"}}, {'2', {"E", "INTERESTADUAL"}}, {'3', {"E", "EXTERIOR"}}};
  std::set<std::string_view> codes;
  std::map<char, int> flags;
  std::vector<std::string_view> nfce, not_exc;
  for (const auto& e : list) {
    SCOPED_TRACE(std::string(e.code));
    EXPECT_TRUE(codes.insert(e.code).second);
    ASSERT_EQ(e.code.size(), 4u);
    EXPECT_EQ(e.kind, by_digit.at(e.code[0]).first);
    EXPECT_EQ(e.scope, by_digit.at(e.code[0]).second);
    EXPECT_TRUE(e.nfe);
    EXPECT_FALSE(e.title.empty());
    // One sentence of at most 108 characters with its full stop.
    EXPECT_LE(common::utf8_length(e.description), 108u);
    EXPECT_TRUE(e.description.ends_with('.'));
    flags['C'] += e.nfce;
    flags['D'] += e.devolucao;
    flags['S'] += e.st;
    flags['B'] += e.bonificacao;
    flags['T'] += e.transferencia;
    flags['X'] += e.exc_ibs_cbs;
    if (e.nfce) nfce.push_back(e.code);
    if (!e.exc_ibs_cbs && !e.st) not_exc.push_back(e.code);
    if (e.st) {
      EXPECT_FALSE(e.exc_ibs_cbs);
    }
  }
  EXPECT_EQ(flags, (std::map<char, int>{{'C', 9}, {'D', 27}, {'S', 24}, {'B', 6}, {'T', 11}, {'X', 86}}));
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

TEST(CfopList, FindTakesTheFourDigitsOfAnyText) {
  for (std::string_view t : {"5102", " 5102 ", "5.102", "CFOP 5102"}) {
    auto e = find_builtin_cfop(t);
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->code, "5102");
    EXPECT_EQ(e->title, "Venda de mercadoria adquirida ou recebida de terceiros");
  }
  for (std::string_view t : {"51020", "510", "", "9999"}) EXPECT_FALSE(find_builtin_cfop(t)) << t;
}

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

TEST(CfopRules, AlignSetsTheFirstDigitOrGivesTheDefault) {
  struct Case { std::string_view cfop; int64_t tp, dest; std::string_view out; };
  const Case cases[] = {{"5102", 1, 2, "6102"}, {"1202", 0, 3, "3202"}, {"6102", 0, 1, "1102"},
                        {"5102", 1, 9, "7102"}, {"5102", 0, 9, "7102"}, {"51", 1, 2, "6102"},
                        {"", 0, 3, "3102"},     {"x", 0, 9, "7102"},    {"5.1.0.2", 5, 1, "5102"}};
  for (const auto& c : cases) EXPECT_EQ(align_cfop_direction(c.cfop, c.tp, c.dest), c.out) << c.cfop;
}

TEST(CfopRules, ResolveTakesTheItemThenTheNatureThenTheTable) {
  const NatureCfops venda{"5102", "6102", std::nullopt, std::nullopt};
  const NatureCfops venda_st{"5102", "6102", "5405", std::nullopt};
  const NatureCfops devolucao{"1202", "2202", std::nullopt, std::nullopt};
  const NatureCfops so_interno{"5102", std::nullopt, std::nullopt, std::nullopt};
  const NatureCfops vazio{"", std::nullopt, std::nullopt, std::nullopt};
  const NatureCfops st_inutil{"5102", "6102", "54", std::nullopt};
  struct Case {
    std::string_view name, cfop, modelo;
    int64_t tp, fin, dest;
    bool st;
    NatureCfops nature;
    std::string_view out;
  };
  const Case cases[] = {
      {"interstate item", "5102", "55", 1, 1, 2, false, {}, "6102"},
      {"NFC-e keeps its list", "5102", "65", 1, 1, 2, false, {}, "5102"},
      {"NFC-e under ST", "5102", "65", 1, 1, 2, true, {}, "5405"},
      {"nature then ST upgrade", "", "55", 1, 1, 1, true, venda, "5405"},
      {"nature's ST CFOP", "", "55", 1, 1, 1, true, venda_st, "5405"},
      {"nature interstate under ST", "", "55", 1, 1, 2, true, venda, "6404"},
      {"abroad takes the interstate CFOP", "", "55", 1, 1, 3, false, venda, "7102"},
      {"return entry abroad", "", "55", 0, 4, 3, false, devolucao, "3202"},
      {"no nature", "", "55", 1, 1, 1, false, {}, "5102"},
      {"no nature, return under ST", "", "55", 1, 4, 1, true, {}, "5411"},
      {"a return needs a return CFOP", "5102", "55", 0, 4, 1, false, {}, "1202"},
      {"a return CFOP of the item", "1202", "55", 0, 4, 2, false, {}, "2202"},
      {"NFC-e outside its list", "5929", "65", 1, 1, 1, false, {}, "5102"},
      {"complementary: no ST upgrade", "", "55", 1, 2, 1, true, so_interno, "5102"},
      {"an empty nature CFOP falls to the table", "", "55", 1, 1, 1, false, vazio, "5102"},
      {"an unusable ST CFOP falls to the table", "", "55", 1, 2, 1, true, st_inutil, "5405"},
      {"unknown four digits count", "5999", "55", 1, 1, 2, false, {}, "6999"},
      {"entry ST defaults", "", "55", 0, 1, 2, true, {}, "2403"},
      {"model with blanks", "5656", " 65 ", 1, 1, 1, false, {}, "5656"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_cfop(c.cfop, c.modelo, c.tp, c.fin, c.dest, c.st, c.nature), c.out) << c.name;
}

TEST(CfopRules, ValidateAnswersTheTextsInTheOrderFound) {
  struct Case {
    std::string_view name, cfop, modelo = "55";
    int64_t tp = 1, fin = 1, dest = 1;
    std::string_view csosn = "102", cst = "00";
    bool simples = true, exclusivo = false;
    std::vector<std::string> errors{}, warnings{};
  };
  const Case cases[] = {
      {.name = "interstate CFOP in-state", .cfop = "6102",
       .errors = {"Operação interna (mesma UF) exige CFOP iniciado por 1 ou 5 (informado: 6102)."}},
      {.name = "return purpose", .cfop = "5102", .fin = 4,
       .errors = {"Finalidade Devolução (finNFe=4) exige um CFOP de devolução (ex.: 1202, 2202, 5202, 6202, 5411). "
                  "Informado: 5102 (Venda de mercadoria adquirida ou recebida de terceiros)."}},
      {.name = "return purpose on NFC-e", .cfop = "5102", .modelo = "65", .fin = 4,
       .errors = {"Finalidade Devolução (finNFe=4) exige um CFOP de devolução (ex.: 1202, 2202, 5202, 6202, 5411). "
                  "Informado: 5102 (Venda de mercadoria adquirida ou recebida de terceiros)."}},
      {.name = "ST CFOP on a normal CSOSN", .cfop = "5405",
       .warnings = {"CFOP 5405 indica Substituição Tributária (ICMS-ST), mas o produto está com CSOSN 102 — verifique "
                    "se deveria usar CSOSN 500 ou CST 60."}},
      {.name = "ST CST as received", .cfop = "5102", .cst = " 60", .simples = false,
       .warnings = {"O produto está configurado como ICMS-ST (CST  60), mas o CFOP 5102 é de tributação normal — "
                    "considere usar 5405 (interno) ou 6404 (interestadual)."}},
      {.name = "unknown code", .cfop = "5999",
       .warnings = {"CFOP 5999 não consta na tabela rápida local — confirme o código na tabela oficial SINIEF."}},
      {.name = "too short", .cfop = "51", .modelo = "65", .tp = 0, .dest = 2,
       .errors = {"CFOP inválido: deve conter exatamente 4 dígitos numéricos."}},
      {.name = "exclusive IBS/CBS", .cfop = "5411", .fin = 4, .exclusivo = true,
       .errors = {"CFOP 5411 não está habilitado para contribuinte exclusivo de IBS/CBS (indExcIBSCBS=0 na tabela "
                  "ENCAT IT 2023.002 v2.10)."},
       .warnings = {"CFOP 5411 indica Substituição Tributária (ICMS-ST), mas o produto está com CSOSN 102 — verifique "
                    "se deveria usar CSOSN 500 ou CST 60."}},
      {.name = "entry CFOP in an exit", .cfop = "1102",
       .errors = {"CFOP 1102 é de entrada, mas a operação está configurada como Saída (tpNF=1)."}},
      {.name = "exit CFOP in an entry, abroad", .cfop = "6102", .tp = 0, .dest = 3,
       .errors = {"CFOP 6102 é de saída, mas a operação está configurada como Entrada (tpNF=0).",
                  "Operação com o exterior exige CFOP iniciado por 3 ou 7 (informado: 6102)."}},
      {.name = "NFC-e outside its list, interstate", .cfop = "5.929", .modelo = " 65", .dest = 2,
       .errors = {"CFOP 5929 não é permitido na NFC-e (Mod. 65). Utilize um dos CFOPs autorizados pela SEFAZ: 5101, "
                  "5102, 5103, 5104, 5115, 5405, 5656, 5667, 5933.",
                  "Operação interestadual exige CFOP iniciado por 2 ou 6 (informado: 5929)."}},
      {.name = "other tpNF and idDest are not checked", .cfop = "6102", .tp = 2, .dest = 0},
      {.name = "ST everywhere", .cfop = "6404", .dest = 2, .csosn = "500"},
  };
  for (const auto& c : cases) {
    auto v = validate_cfop(c.cfop, c.modelo, c.tp, c.fin, c.dest, c.csosn, c.cst, c.simples, c.exclusivo);
    EXPECT_EQ(v.errors, c.errors) << c.name;
    EXPECT_EQ(v.warnings, c.warnings) << c.name;
    EXPECT_EQ(v.valid, c.errors.empty()) << c.name;
  }
}

TEST(CfopRules, PurchaseConversionRulesInTheirOrder) {
  struct Case { std::string_view cfop, purpose, out; };
  const Case cases[] = {
      {"5102", "REVENDA", "1102"},          {"6102", "REVENDA", "2102"},      {"7102", "REVENDA", "3102"},
      {"5405", "REVENDA", "1403"},          {"6404", "REVENDA", "2403"},      {"5656", "REVENDA", "1652"},
      {"6152", "OUTRA", "2152"},            {"5151", "REVENDA", "1152"},      {"5910", "ATIVO_IMOB", "1910"},
      {"5102", "INDUSTRIALIZACAO", "1101"}, {"5405", "INDUSTRIALIZACAO", "1401"},
      {"6405", " uso_consumo ", "2407"},    {"5102", "USO_CONSUMO", "1556"},  {"5405", "ativo_imob", "1551"},
      {"5102", "ATIVO_IMOBILIZADO", "1102"}, {"5102", "USO E CONSUMO", "1102"},
      {"510", "REVENDA", "1102"},           {"8102", "REVENDA", "1102"},      {"2102", "REVENDA", "2102"},
      {" 5.949 ", "INDUSTRIALIZACAO", "1949"}, {"4102", "", "1102"},        {"9656", "REVENDA", "1652"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_purchase_cfop(c.cfop, c.purpose), c.out) << c.cfop << "|" << c.purpose;
}

}  // namespace
}  // namespace qv::fiscal

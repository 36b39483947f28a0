/*
 * Builds three tables of inputs and expected answers: the CFOP picked for an item, the messages
 * from checking a CFOP, and the entry CFOP derived from a supplier's one. The rows are plain data;
 * the tests loop over them, pass each row's fields on and use its name to identify a failure. Each
 * function is inline and returns a new vector, so the header can be included in several test
 * sources and no state is shared between them. Expected messages are whole texts, so a change of
 * wording in the rules must be repeated here.
 */
#pragma once
// The cases of the CFOP rules, shared by the tests of the functions and the
// tests of their channels, which must answer the same.

#include <string>
#include <string_view>
#include <vector>

#include "fiscal/catalogue/fiscal_cfop_rules.hpp"

namespace qv::fiscal::cases {

// Rows fill this by position, so a reordered field would shift values, silently between the three
// integers. The text fields are views, which is sound because the rows give them string literals.
struct ResolveCase {
  std::string_view name, cfop, modelo;
  int64_t tp, fin, dest;
  bool st;
  // An absent member and an empty one are different inputs: over the channel an absent one is not
  // sent at all, while "" is sent as it is.
  NatureCfops nature;
  std::string_view out;
};

// ST is not a mere change of first digit. Under ST the nature with 5102 and 6102 must give 5405
// in-state but 6404 interstate, while abroad without ST its 6102 becomes 7102.
inline std::vector<ResolveCase> resolve_cases() {
  const NatureCfops venda{"5102", "6102", std::nullopt, std::nullopt};
  const NatureCfops venda_st{"5102", "6102", "5405", std::nullopt};
  const NatureCfops devolucao{"1202", "2202", std::nullopt, std::nullopt};
  const NatureCfops so_interno{"5102", std::nullopt, std::nullopt, std::nullopt};
  // Present but empty. The expected 5102 comes from the default table, as if the nature had given
  // no CFOP.
  const NatureCfops vazio{"", std::nullopt, std::nullopt, std::nullopt};
  // An ST CFOP of two digits is not the same as none. With purpose 2 under ST, this nature must
  // give 5405, whereas so_interno, which has no ST CFOP, keeps 5102.
  const NatureCfops st_inutil{"5102", "6102", "54", std::nullopt};
  return std::vector<ResolveCase>{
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
}

// The defaults describe an ordinary in-state exit, so a row names only what departs from it.
// Designated initializers must follow the order of declaration, so moving a field here breaks the
// rows. Empty errors mean that the CFOP is expected to be valid, even with warnings.
struct ValidateCase {
  std::string_view name, cfop, modelo = "55";
  int64_t tp = 1, fin = 1, dest = 1;
  std::string_view csosn = "102", cst = "00";
  bool simples = true, exclusivo = false;
  std::vector<std::string> errors{}, warnings{};
};

// Messages are compared in order: the tpNF error comes before the idDest one. A malformed code
// stops the other checks, so "51" gives a single error although its destination is 2. "5.929" is
// reported without its dot, but the CST " 60" is quoted with its blank.
inline std::vector<ValidateCase> validate_cases() {
  return std::vector<ValidateCase>{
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
}

struct ConvertCase { std::string_view cfop, purpose, out; };

// The first digit drops by 4, so 5102, 6102 and 7102 give 1102, 2102 and 3102; 2102, already an
// entry, stays. The purpose then picks the rest: 5405 gives 1403 for REVENDA and 1401 for
// INDUSTRIALIZACAO. Purposes that are not recognised, such as "USO E CONSUMO", count as resale.
inline std::vector<ConvertCase> convert_cases() {
  return std::vector<ConvertCase>{
    {"5102", "REVENDA", "1102"},          {"6102", "REVENDA", "2102"},      {"7102", "REVENDA", "3102"},
    {"5405", "REVENDA", "1403"},          {"6404", "REVENDA", "2403"},      {"5656", "REVENDA", "1652"},
    {"6152", "OUTRA", "2152"},            {"5151", "REVENDA", "1152"},      {"5910", "ATIVO_IMOB", "1910"},
    {"5102", "INDUSTRIALIZACAO", "1101"}, {"5405", "INDUSTRIALIZACAO", "1401"},
    {"6405", " uso_consumo ", "2407"},    {"5102", "USO_CONSUMO", "1556"},  {"5405", "ativo_imob", "1551"},
    {"5102", "ATIVO_IMOBILIZADO", "1102"}, {"5102", "USO E CONSUMO", "1102"},
    {"510", "REVENDA", "1102"},           {"8102", "REVENDA", "1102"},      {"2102", "REVENDA", "2102"},
    {" 5.949 ", "INDUSTRIALIZACAO", "1949"}, {"4102", "", "1102"},        {"9656", "REVENDA", "1652"},
  };
}

}  // namespace qv::fiscal::cases

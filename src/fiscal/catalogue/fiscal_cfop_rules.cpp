/*
 * Chooses, checks and translates CFOP codes from the document's model, direction, purpose and
 * destination. The functions keep no state and share the constant lists behind find_builtin_cfop
 * and nfce_cfops. resolve_cfop tries the item's code, then the nature's, then a fixed table, and
 * passes a four-digit choice through align_cfop_direction. validate_cfop changes nothing and
 * reports what conflicts, while convert_purchase_cfop turns a supplier's code into the buyer's
 * entry code.
 */
#include "fiscal/catalogue/fiscal_cfop_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_nfce_cfop(std::string_view d) {
  const auto list = nfce_cfops();
  return std::find(list.begin(), list.end(), d) != list.end();
}

bool is_nfce_model(std::string_view modelo) { return common::trim_unicode_ws(modelo) == "65"; }

// The table of fixed CFOPs when neither the item nor the nature gave one.
std::string_view default_cfop(int64_t tp_nf, int64_t fin_nfe, int64_t id_dest, bool st) {
  const bool ret = fin_nfe == 4;
  const bool entry = tp_nf == 0;
  if (id_dest == 1) {
    // For example, a return entering from the same state (tp_nf 0, fin_nfe 4, id_dest 1) gives
    // 1411 under ST and 1202 otherwise.
    if (entry) return ret ? (st ? "1411" : "1202") : (st ? "1403" : "1102");
    return ret ? (st ? "5411" : "5202") : (st ? "5405" : "5102");
  }
  if (id_dest == 2) {
    if (entry) return ret ? (st ? "2411" : "2202") : (st ? "2403" : "2102");
    return ret ? (st ? "6411" : "6202") : (st ? "6404" : "6102");
  }
  // ST makes no difference from here on, and a destination other than 1 or 2 also ends here.
  if (id_dest == 3 && entry) return ret ? "3202" : "3102";
  return ret ? "7202" : "7102";
}

}  // namespace

bool is_st_tax_code(std::string_view csosn, std::string_view cst, bool simples) {
  if (simples) return one_of(common::trim_unicode_ws(csosn), {"201", "202", "203", "500"});
  return one_of(common::trim_unicode_ws(cst), {"10", "30", "60", "70"});
}

std::string align_cfop_direction(std::string_view cfop, int64_t tp_nf, int64_t id_dest) {
  std::string d = common::digits_only(cfop);
  const bool exit = tp_nf != 0;
  if (d.size() == 4) {
    // Only the first digit changes and the last three keep the operation: 5102 leaving for another
    // state (id_dest 2) becomes 6102.
    if (exit)
      d[0] = id_dest == 1 ? '5' : id_dest == 2 ? '6' : '7';
    else
      d[0] = id_dest == 1 ? '1' : id_dest == 2 ? '2' : id_dest == 3 ? '3' : '7';
    return d;
  }
  if (exit) return id_dest == 1 ? "5102" : id_dest == 2 ? "6102" : "7102";
  return id_dest == 1 ? "1102" : id_dest == 2 ? "2102" : id_dest == 3 ? "3102" : "7102";
}

std::string resolve_cfop(std::string_view item_cfop, std::string_view modelo, int64_t tp_nf, int64_t fin_nfe,
                         int64_t id_dest, bool is_st, const NatureCfops& nature) {
  const std::string d = common::digits_only(item_cfop);
  const bool nfce = is_nfce_model(modelo);
  const auto entry = find_builtin_cfop(d);

  std::string result;
  // A return keeps the item's code only when the built-in list marks it as a return. So 5102 on a
  // return entry from the same state is dropped and, with no CFOP in the nature, ends as 1202,
  // while 5202 is kept and aligned to 1202.
  if (d.size() == 4 && (fin_nfe != 4 || (entry && entry->devolucao))) {
    result = align_cfop_direction(d, tp_nf, id_dest);
  } else {
    // Presence decides the choice here and length is tested afterwards, so an empty ST text still
    // wins over the normal CFOP and then falls to the table.
    const std::optional<std::string>* candidate = nullptr;
    if (id_dest == 1)
      candidate = is_st && nature.st_interno ? &nature.st_interno : &nature.interno;
    else if (id_dest == 2)
      candidate = is_st && nature.st_externo ? &nature.st_externo : &nature.externo;
    else
      candidate = nature.externo ? &nature.externo : &nature.interno;
    // Four bytes, digits or not: a candidate of another length falls to the table.
    if (*candidate && (*candidate)->size() == 4)
      result = align_cfop_direction(**candidate, tp_nf, id_dest);
    else
      result = default_cfop(tp_nf, fin_nfe, id_dest, is_st);
  }

  // The table already answers with ST codes, so this catches a 5102 or 6102 that came from the
  // item or the nature.
  if (is_st && tp_nf == 1 && fin_nfe == 1) {
    if (result == "5102") result = "5405";
    else if (result == "6102") result = "6404";
  }
  // Must stay last: it overrides whatever was chosen above, including a code aligned to another
  // state or to an entry.
  if (nfce && !is_nfce_cfop(result)) result = is_st ? "5405" : "5102";
  return result;
}

CfopValidation validate_cfop(std::string_view cfop, std::string_view modelo, int64_t tp_nf, int64_t fin_nfe,
                             int64_t id_dest, std::string_view csosn, std::string_view cst_icms, bool simples,
                             bool exclusivo_ibs_cbs) {
  CfopValidation v;
  const std::string d = common::digits_only(cfop);
  // Returns at once because the checks below read the first digit and look up the full code.
  if (d.size() != 4) {
    v.valid = false;
    v.errors.emplace_back("CFOP inválido: deve conter exatamente 4 dígitos numéricos.");
    return v;
  }
  if (is_nfce_model(modelo) && !is_nfce_cfop(d))
    v.errors.push_back(fmt::format(
        "CFOP {} não é permitido na NFC-e (Mod. 65). Utilize um dos CFOPs autorizados pela SEFAZ: {}.", d,
        fmt::join(nfce_cfops(), ", ")));

  const char first = d[0];
  // Direction and destination are checked separately, so one code can collect both errors: 6102
  // with tp_nf 0 and id_dest 1 does.
  if (tp_nf == 0 && first != '1' && first != '2' && first != '3')
    v.errors.push_back(fmt::format("CFOP {} é de saída, mas a operação está configurada como Entrada (tpNF=0).", d));
  else if (tp_nf == 1 && first != '5' && first != '6' && first != '7')
    v.errors.push_back(fmt::format("CFOP {} é de entrada, mas a operação está configurada como Saída (tpNF=1).", d));

  if (id_dest == 1 && first != '1' && first != '5')
    v.errors.push_back(fmt::format("Operação interna (mesma UF) exige CFOP iniciado por 1 ou 5 (informado: {}).", d));
  else if (id_dest == 2 && first != '2' && first != '6')
    v.errors.push_back(fmt::format("Operação interestadual exige CFOP iniciado por 2 ou 6 (informado: {}).", d));
  else if (id_dest == 3 && first != '3' && first != '7')
    v.errors.push_back(fmt::format("Operação com o exterior exige CFOP iniciado por 3 ou 7 (informado: {}).", d));

  const auto e = find_builtin_cfop(d);
  // An unknown code only earns a warning and skips the checks that need its flags, so it can still
  // be valid.
  if (!e) {
    v.warnings.push_back(
        fmt::format("CFOP {} não consta na tabela rápida local — confirme o código na tabela oficial SINIEF.", d));
  } else {
    if (fin_nfe == 4 && !e->devolucao)
      v.errors.push_back(fmt::format("Finalidade Devolução (finNFe=4) exige um CFOP de devolução (ex.: 1202, 2202, "
                                     "5202, 6202, 5411). Informado: {} ({}).",
                                     d, e->title));
    if (exclusivo_ibs_cbs && !e->exc_ibs_cbs)
      v.errors.push_back(fmt::format("CFOP {} não está habilitado para contribuinte exclusivo de IBS/CBS "
                                     "(indExcIBSCBS=0 na tabela ENCAT IT 2023.002 v2.10).",
                                     d));
    const bool st = is_st_tax_code(csosn, cst_icms, simples);
    // The label shows the code as it came, blanks included.
    const std::string label = simples ? fmt::format("CSOSN {}", csosn) : fmt::format("CST {}", cst_icms);
    if (e->st && !st)
      v.warnings.push_back(fmt::format("CFOP {} indica Substituição Tributária (ICMS-ST), mas o produto está com {} "
                                       "— verifique se deveria usar CSOSN 500 ou CST 60.",
                                       d, label));
    else if (!e->st && fin_nfe == 1 && st && (d == "5102" || d == "6102"))
      v.warnings.push_back(fmt::format("O produto está configurado como ICMS-ST ({}), mas o CFOP {} é de tributação "
                                       "normal — considere usar 5405 (interno) ou 6404 (interestadual).",
                                       label, d));
  }
  // Warnings do not count: an ST mismatch alone leaves the result valid.
  v.valid = v.errors.empty();
  return v;
}

std::string convert_purchase_cfop(std::string_view supplier_cfop, std::string_view finalidade) {
  const std::string d = common::digits_only(supplier_cfop);
  if (d.size() != 4) return "1102";
  char f = '1';
  // Exit digits map to the entry digit of the same scope, and entry digits stay as they are: 6102
  // bought for resale becomes 2102.
  switch (d[0]) {
    case '5': f = '1'; break;
    case '6': f = '2'; break;
    case '7': f = '3'; break;
    case '1': f = '1'; break;
    case '2': f = '2'; break;
    case '3': f = '3'; break;
    default: f = '1'; break;
  }
  const std::string p = common::ascii_upper(common::trim_unicode_ws(finalidade));
  const std::string_view r = std::string_view(d).substr(1);
  const bool under_st = one_of(r, {"401", "403", "404", "405", "655", "656"});
  std::string_view last;
  // Order matters: these endings survive whatever the purpose, so 5910 with ATIVO_IMOB gives 1910,
  // not 1551. The purpose is tested next, and the supplier's ending decides only for the purposes
  // not named here: 6405 for resale gives 2403, while 5405 for USO_CONSUMO gives 1407.
  if (one_of(r, {"910", "911", "915", "916", "922", "949"}))
    last = r;
  else if (p == "ATIVO_IMOB")
    last = "551";
  else if (p == "INDUSTRIALIZACAO")
    last = under_st ? "401" : "101";
  else if (p == "USO_CONSUMO")
    last = under_st ? "407" : "556";
  else if (r == "655" || r == "656")
    last = "652";
  else if (one_of(r, {"401", "403", "404", "405"}))
    last = "403";
  else if (r == "151" || r == "152")
    last = "152";
  else
    last = "102";
  return std::string(1, f) + std::string(last);
}

}  // namespace qv::fiscal

#pragma once
// The CFOP codes the system knows by heart and the rules that choose, check
// and translate an item's CFOP. Pure functions: no database, no state, safe
// on any thread. The NF-e/NFC-e XML writer and the purchase import call them
// directly; the screens reach them through the CFOP dispatcher.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fiscal {

// One code of the built-in list. The texts point into the program's own
// constant table, so a copy is cheap and never dangles.
struct CfopEntry {
  std::string_view code;         // four ASCII digits
  std::string_view title;
  std::string_view description;  // one sentence, full stop at the end
  std::string_view kind;         // "S" (exit) or "E" (entry)
  std::string_view scope;        // "INTERNO", "INTERESTADUAL" or "EXTERIOR"
  bool nfe = true;
  bool nfce = false;
  bool devolucao = false;
  bool st = false;
  bool bonificacao = false;
  bool transferencia = false;
  bool exc_ibs_cbs = false;
};

inline constexpr std::string_view kCfopTableVersion = "IT2023.002-v2.10";

// The 114 entries, exits (5, 6, 7) first, then entries (1, 2, 3).
std::span<const CfopEntry> builtin_cfop_list();

// The entry whose code is the four ASCII digits of `text` (every other
// character dropped), or nothing.
std::optional<CfopEntry> find_builtin_cfop(std::string_view text);

// The nine codes an NFC-e accepts, in the order the messages name them.
std::span<const std::string_view> nfce_cfops();

// Whether an item's ICMS code puts it under tax substitution: the CSOSN for
// a Simples Nacional company, the CST otherwise.
bool is_st_tax_code(std::string_view csosn, std::string_view cst, bool simples);

// The CFOP with its first digit set for the document's direction and
// destination; a default when it is not four digits.
std::string align_cfop_direction(std::string_view cfop, int64_t tp_nf, int64_t id_dest);

// The CFOPs of a nature of operation that the resolution takes; an absent
// one is nullopt, while an empty text counts as present.
struct NatureCfops {
  std::optional<std::string> interno;
  std::optional<std::string> externo;
  std::optional<std::string> st_interno;
  std::optional<std::string> st_externo;
};

// An item's CFOP, always four digits.
std::string resolve_cfop(std::string_view item_cfop, std::string_view modelo, int64_t tp_nf, int64_t fin_nfe,
                         int64_t id_dest, bool is_st, const NatureCfops& nature = {});

struct CfopValidation {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

CfopValidation validate_cfop(std::string_view cfop, std::string_view modelo, int64_t tp_nf, int64_t fin_nfe,
                             int64_t id_dest, std::string_view csosn, std::string_view cst_icms, bool simples,
                             bool exclusivo_ibs_cbs);

// The buyer's entry CFOP for a supplier's CFOP and the purpose of the
// purchase ("REVENDA", "INDUSTRIALIZACAO", "USO_CONSUMO", "ATIVO_IMOB").
std::string convert_purchase_cfop(std::string_view supplier_cfop, std::string_view finalidade);

}  // namespace qv::fiscal

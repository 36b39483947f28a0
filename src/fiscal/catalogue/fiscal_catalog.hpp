#pragma once
// The fiscal catalogue: the seven reference tables built into the program
// (NCM, CEST, cClassTrib, NCM to cClassTrib, NFS-e services, cBenef, ANP),
// read once per process into one record with its indexes and the search
// words of its texts, and never changed afterwards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fiscal/catalogue/fiscal_catalog_data.hpp"

namespace qv::fiscal {

struct NcmItem {
  std::string code;
  std::string description;
  std::string position_text;
  std::string chapter_text;
  std::vector<std::string> tokens;
  std::vector<std::string> position_tokens;
  std::optional<std::string> end_date;
};

struct CestItem {
  std::string code;
  std::string segment_code;
  std::string segment_name;
  std::string description;
  std::vector<std::string> ncm_prefixes;
  bool revoked = false;
};

struct CClassTribItem {
  std::string cst;
  std::string cst_name;
  std::string code;
  std::string name;
  std::string description;
  std::string search_text;
  std::optional<std::string> end_date;
  double reduction_ibs = 0;
  double reduction_cbs = 0;
  bool nfe = false;
  bool nfce = false;
  bool nfse = false;
};

struct NbsItem {
  std::string service_code;
  std::string nbs;
  std::string operation_indicator;
  std::string cclass_trib;
  std::string description;
  std::vector<std::string> description_tokens;
  std::vector<std::string> keyword_tokens;
};

struct CBenefItem {
  std::string uf;
  std::string code;
  std::string description;
  std::vector<std::string> cst_list;
  std::string search_text;
};

struct AnpItem {
  std::string code;
  std::string description;
  std::string ncm_prefix;
  std::string search_text;
};

struct FiscalCatalog {
  std::string ncm_updated;
  std::string ncm_ato;
  std::vector<NcmItem> ncm_items;
  std::string cest_source;
  std::vector<CestItem> cest_items;
  std::string cclass_source;
  std::vector<CClassTribItem> cclass_items;
  std::string nbs_source;
  std::vector<NbsItem> nbs_items;
  std::string cbenef_source;
  std::vector<CBenefItem> cbenef_items;
  std::string anp_source;
  std::vector<AnpItem> anp_items;
  std::unordered_map<std::string, std::size_t> ncm_index;
  std::unordered_map<std::string, std::vector<std::size_t>> cest_by_ncm_prefix;
  std::unordered_map<std::string, std::size_t> cclass_index;
  std::unordered_map<std::string, std::string> ncm_rtc;
  // Made with the items, for the ranking that scores every code on each
  // keystroke: every distinct word of the NCM items and their positions in
  // byte order (so the words that begin with a given text are one run of
  // it), and each item's `tokens` and `position_tokens` as indexes into it.
  std::vector<std::string> ncm_vocabulary;
  std::vector<std::vector<uint32_t>> ncm_token_ids;
  std::vector<std::vector<uint32_t>> ncm_position_token_ids;
};

// The process's one catalogue, loaded from the embedded members by the first
// caller (the others wait for it). A damaged member ends the process: the
// data is part of the executable, so nothing else can be done about it.
const FiscalCatalog& get_fiscal_catalog();

// The catalogue from the seven members, in the order of
// embedded_catalog_members(); the fatal message on failure. Only
// get_fiscal_catalog and tests call it.
std::expected<FiscalCatalog, std::string> load_fiscal_catalog(std::span<const EmbeddedCatalogMember> members);

// The catalogue from the seven documents as JSON texts, without compression:
// the fixtures of the tests.
std::expected<FiscalCatalog, std::string> load_fiscal_catalog_from_documents(std::span<const std::string> documents);

// load_fiscal_catalog, or its fatal message on standard error and the end of
// the process.
FiscalCatalog load_fiscal_catalog_or_exit(std::span<const EmbeddedCatalogMember> members);

// The loads this process has run (the run-once guard's count).
int fiscal_catalog_loads();

}  // namespace qv::fiscal

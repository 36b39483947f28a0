#pragma once
// What the system asks the catalogue about one NCM code (is it in force,
// its CESTs, its tax-reform class, its ANP codes), whether a cClassTrib is
// in force, and the CEST picker's listing. Every function reduces its input
// to digits first, so 2202.10.00 and 22021000 are the same NCM. The
// overloads without a catalogue read the process's one.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/catalogue/fiscal_catalog.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

struct RtcSuggestion {
  std::string cst;
  std::string cClassTrib;
  double reducao = 0;
  std::string fonte;
};

// 0300700 -> 03.007.00; any other number of digits gives the digits alone.
std::string format_cest(std::string_view text);

std::optional<json> ncm_catalog_lookup(const FiscalCatalog& cat, std::string_view ncm);
std::vector<json> cests_for_ncm(const FiscalCatalog& cat, std::string_view ncm);
std::optional<RtcSuggestion> rtc_class_for_ncm(const FiscalCatalog& cat, std::string_view ncm);
std::vector<json> anp_suggestions_for_ncm(const FiscalCatalog& cat, std::string_view ncm);
bool cclass_trib_exists(const FiscalCatalog& cat, std::string_view code);

std::optional<json> ncm_catalog_lookup(std::string_view ncm);
std::vector<json> cests_for_ncm(std::string_view ncm);
std::optional<RtcSuggestion> rtc_class_for_ncm(std::string_view ncm);
std::vector<json> anp_suggestions_for_ncm(std::string_view ncm);
bool cclass_trib_exists(std::string_view code);

// The filter of the CEST listing: the code begins with the query's digits,
// or every word of the query occurs in the entry's code, segment and
// description.
bool cest_matches_query(std::string_view query_digits, std::string_view query_normal, const json& entry);

// "fiscal.catalog.cestByNcm": never fails.
json cest_by_ncm(const FiscalCatalog& cat, const json& payload);

// The larger of two reductions; when one is not a number, the other.
double larger_reduction(double a, double b);
// A number for a reply: null when not finite.
json finite_or_null(double v);
// A JSON integer that is not negative, for the "limit" members.
std::optional<uint64_t> non_negative_integer(const json& v);

}  // namespace qv::fiscal

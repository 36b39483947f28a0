#pragma once
// The searches of the small reference tables: NFS-e services (ranked),
// cClassTrib, cBenef and ANP, for the pickers of the product form and the
// fiscal assistants.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/catalogue/fiscal_catalog.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

// 010101 -> 01.01.01 and 115021000 -> 1.1502.10.00; other digit counts give
// the digits alone.
std::string format_ctrib_nac(std::string_view text);
std::string format_nbs(std::string_view text);

// At most `limit` service objects, best first.
std::vector<json> search_services(const FiscalCatalog& cat, std::string_view query, size_t limit);
std::vector<json> search_services(std::string_view query, size_t limit);

// The operations "fiscal.catalog.searchNbs", "...searchCClassTrib" and
// "...searchAnp", on the tables alone; they never fail.
json search_nbs(const FiscalCatalog& cat, const json& payload);
json search_cclass_trib(const FiscalCatalog& cat, const json& payload);
json search_anp(const FiscalCatalog& cat, const json& payload);
// "fiscal.catalog.searchCBenef": `company_uf` is asked for only when the
// payload names no state.
json search_cbenef(const FiscalCatalog& cat, const json& payload, const std::function<std::string()>& company_uf);

}  // namespace qv::fiscal

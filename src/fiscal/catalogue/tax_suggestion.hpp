#pragma once
// The tax suggestion: a product's CFOPs, CSOSN or CST ICMS, ICMS rate,
// PIS/COFINS, the tax reform's IBS/CBS values and a CEST, proposed from its
// NCM, its CEST, the company's regime and state and the NCM tax rules.
// Nothing is written: the user applies it on the product form.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fiscal/catalogue/fiscal_catalog.hpp"
#include "fiscal/catalogue/ncm_rules.hpp"

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

// The internal ICMS rate of a state in percent; 18 for an unknown one.
double icms_rate_for_uf(std::string_view uf);

// The CESTs of an NCM in the catalogue without the revoked ones.
std::vector<json> compatible_cests(const FiscalCatalog& cat, std::string_view ncm);

// The "taxSuggestion" object; cannot fail. The NCM and the CEST are digits.
json suggest_tax_profile(const FiscalCatalog& cat, const std::vector<NcmRule>& rules,
                         const std::optional<std::string>& ncm, const std::optional<std::string>& cest,
                         std::string_view regime, std::string_view uf);
json suggest_tax_profile(const std::vector<NcmRule>& rules, const std::optional<std::string>& ncm,
                         const std::optional<std::string>& cest, std::string_view regime, std::string_view uf);

// "fiscal.gtin.suggestByNcm".
std::expected<json, std::string> suggest_by_ncm(const db::DbPool& pool, const json& payload);

}  // namespace qv::fiscal

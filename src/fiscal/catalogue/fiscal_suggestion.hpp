#pragma once
// The fiscal classification proposed from a product's name alone: ranked NCM
// candidates, each with its suggested CEST, its compatible CESTs, its ANP
// codes and the company's tax suggestion. Asked by the product form, the
// barcode lookup and the bulk enrichment.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_value.hpp"
#include "fiscal/catalogue/company_regime.hpp"
#include "fiscal/catalogue/ncm_rules.hpp"

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

// What every suggestion reads from the database, read once so that a caller
// that suggests for many descriptions (the bulk preview) reads it once.
struct SuggestionContext {
  std::vector<db::ResultRow> evidence;  // local_evidence_rows
  CompanyRegimeUf company;
  std::vector<NcmRule> rules;
};
SuggestionContext load_suggestion_context(const db::DbPool& pool);

// Candidate objects, best first, at most `limit`; never fails.
std::vector<json> suggest_fiscal_by_description(const db::DbPool& pool, std::string_view description, std::size_t limit);
std::vector<json> suggest_fiscal_by_description(const SuggestionContext& context, std::string_view description,
                                                std::size_t limit);

// "fiscal.catalog.suggestByDescription".
std::expected<json, std::string> suggest_by_description_operation(const db::DbPool& pool, const json& payload);

}  // namespace qv::fiscal

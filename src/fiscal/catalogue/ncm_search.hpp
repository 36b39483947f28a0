#pragma once
// The NCM search: evidence from the shop's own products and GTIN cache, the
// ranking of the NCM table against a query with the built-in retail
// synonyms, the confidence shown for a match, and the operation behind the
// NCM picker.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_value.hpp"
#include "fiscal/catalogue/fiscal_catalog.hpp"

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

struct SimilarNcm {
  std::string example;
  std::optional<std::string> cest;
  double similarity = 0;
};
using SimilarMap = std::unordered_map<std::string, SimilarNcm>;

struct NcmMatch {
  std::size_t position = 0;
  double score = 0;
  std::string origin;
  std::string origin_detail;
  std::optional<std::string> cest;
};

struct RetailSynonymGroup {
  std::string_view label;
  std::vector<std::string_view> terms;
  std::vector<std::string_view> codes;
};
const std::vector<RetailSynonymGroup>& retail_synonym_groups();

// The evidence of result rows (description, NCM, CEST), products first,
// against the query's search words.
SimilarMap similar_from_rows(const std::vector<db::ResultRow>& rows, const std::vector<std::string>& query_words);
// The rows the evidence is drawn from: the first 1,500 products and 1,000 GTIN
// cache rows with an NCM; none without a database.
std::vector<db::ResultRow> local_evidence_rows(const db::DbPool& pool);
// The evidence of those rows; empty without words or without a database.
SimilarMap similar_local_ncms(const db::DbPool& pool, const std::vector<std::string>& query_words);

std::vector<NcmMatch> rank_ncm_candidates(const FiscalCatalog& cat, std::string_view query, const SimilarMap& similar,
                                          std::size_t limit, bool only_valid);
int match_confidence(std::string_view origin, double score);

// "fiscal.catalog.searchNcm": never fails.
json search_ncm(const db::DbPool& pool, const FiscalCatalog& cat, const json& payload);

}  // namespace qv::fiscal

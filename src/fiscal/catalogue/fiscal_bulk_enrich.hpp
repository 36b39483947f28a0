#pragma once
// The bulk fiscal enrichment: a preview that proposes, for the products and
// services still without a classification, an NCM/CEST (or the service
// codes) with its origin, confidence and tax suggestion, writing nothing; and
// the apply that writes the approved proposals in one transaction and then
// teaches the GTIN cache.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

// "fiscal.catalog.bulkEnrichPreview".
std::expected<json, std::string> bulk_enrich_preview(const db::DbPool& pool, const json& payload);
// "fiscal.catalog.bulkEnrichApply".
std::expected<json, std::string> bulk_enrich_apply(const db::DbPool& pool, const json& payload);

}  // namespace qv::fiscal

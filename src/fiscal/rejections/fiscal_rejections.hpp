#pragma once
// The rejection assistant's operations: the offline dictionary of rejection
// codes, the summary of recently rejected documents, the diagnosis of a
// stored document (or of loose data) and the pre-validation on demand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/db_value.hpp"
#include "db/pool.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"

namespace qv::fiscal {

// "fiscal.rejection.search": never touches the database.
nlohmann::json rejection_dictionary_search(const RejectionCatalog& catalog, const nlohmann::json& payload);

// "fiscal.rejection.summary": rejected documents of the period grouped by code.
std::expected<nlohmann::json, std::string> rejected_documents_summary(const db::DbPool& pool,
                                                                      const nlohmann::json& payload);

// "fiscal.rejection.diagnose".
std::expected<nlohmann::json, std::string> diagnose_fiscal_rejection(const db::DbPool& pool,
                                                                     const nlohmann::json& payload);

// Column readers that never fail (0 or "" for what does not fit).
int64_t row_value_i64(const db::ResultRow& row, std::size_t position);
std::string row_value_text(const db::ResultRow& row, std::size_t position);

// Takes "fiscal.rejection.search", ".summary", ".diagnose" and ".prevalidate"
// (whole names, case included); not mine for every other name.
DispatchOutcome fiscal_rejections_dispatch(const db::DbPool& pool, std::string_view operation,
                                           const nlohmann::json& payload);

}  // namespace qv::fiscal

#pragma once
// The stored NF-e, NFC-e and NFS-e documents as the fiscal screen lists them:
// newest first, filtered by type, status and service order, and by the words
// of a rejection search; each rejected one with its code and guidance.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

struct DocumentListFilter {
  std::string tipo;    // empty: any
  std::string status;  // empty: any
  std::int64_t origem_os_id = 0;  // above 0: only that service order's
  std::string rejeicao_query;     // trimmed
  std::int64_t limit = 100;       // 1..2147483647
};

// The payload as the list reads it; a payload that is not an object counts as empty.
DocumentListFilter read_document_list_filter(const nlohmann::json& payload);

// The SELECT of the newest documents that pass the filters, its values bound.
struct DocumentListStatement {
  std::string sql;
  std::vector<db::Param> params;
};
DocumentListStatement document_list_statement(const DocumentListFilter& filter);

// The rows as the screen lists them, each rejected one with its guidance,
// kept when they hold every word of the rejection search; at most the limit.
nlohmann::json document_list_items(const std::vector<db::ResultRow>& rows, const DocumentListFilter& filter);

// A bare array of the documents.
std::expected<nlohmann::json, std::string> list_fiscal_documents(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::fiscal

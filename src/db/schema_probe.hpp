#pragma once
// Catalogue probes and the schema version kept in SCHEMA_INFO. Names are
// compared exactly: callers pass Firebird's upper-case names.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace qv::db {

std::expected<bool, std::string> table_exists(const DbPool& pool, std::string_view table);  // views count too
std::expected<bool, std::string> column_exists(const DbPool& pool, std::string_view table, std::string_view column);
std::expected<bool, std::string> generator_exists(const DbPool& pool, std::string_view name);
std::expected<bool, std::string> constraint_exists(const DbPool& pool, std::string_view name);
std::expected<bool, std::string> index_exists(const DbPool& pool, std::string_view name);

// Helpers of the schema steps, which collect the statements still to run:
// each probes the catalogue once and appends to `out` when the object is
// missing; a failed probe is the answer and appends nothing.
//   add_table_if_missing: `create`; answers whether the table was missing.
//   add_column_if_missing: "ALTER TABLE <table> ADD <column> <type>".
//   add_index_if_missing: `create`.
std::expected<bool, std::string> add_table_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                      std::string_view table, std::string_view create);
std::expected<void, std::string> add_column_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                       std::string_view table, std::string_view column,
                                                       std::string_view type);
std::expected<void, std::string> add_index_if_missing(const DbPool& pool, std::vector<std::string>& out,
                                                      std::string_view index, std::string_view create);

// Creates SCHEMA_INFO with version 1 when it is missing or empty.
std::expected<int32_t, std::string> schema_version(const DbPool& pool);
std::expected<void, std::string> set_schema_version(const DbPool& pool, int32_t version);

}  // namespace qv::db

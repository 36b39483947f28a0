#pragma once
// Catalogue probes and the schema version kept in SCHEMA_INFO. Names are
// compared exactly: callers pass Firebird's upper-case names.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace qv::db {

std::expected<bool, std::string> table_exists(const DbPool& pool, std::string_view table);  // views count too
std::expected<bool, std::string> column_exists(const DbPool& pool, std::string_view table, std::string_view column);
std::expected<bool, std::string> generator_exists(const DbPool& pool, std::string_view name);
std::expected<bool, std::string> constraint_exists(const DbPool& pool, std::string_view name);
std::expected<bool, std::string> index_exists(const DbPool& pool, std::string_view name);

// Creates SCHEMA_INFO with version 1 when it is missing or empty.
std::expected<int32_t, std::string> schema_version(const DbPool& pool);
std::expected<void, std::string> set_schema_version(const DbPool& pool, int32_t version);

}  // namespace qv::db

#pragma once
// The supplier register (FORNECEDORES): list, searches, create, update, delete.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr std::string_view kInvalidSupplierId = "Identificador de fornecedor inválido.";

// A JSON integer, or a text of an optional sign and digits (trimmed), from 1
// to 2,147,483,647.
std::expected<int64_t, std::string> parse_supplier_id(const json& v);

db::DbResult<json> update_supplier(const db::DbPool& pool, int64_t id, const json& fields);
db::DbResult<json> delete_supplier(const db::DbPool& pool, int64_t id);

// suppliers.list, .search, .searchEntities, .create, .update, .delete.
DispatchOutcome suppliers_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::stock

#pragma once
// The register of freight carriers (TRANSPORTADORAS) and of their vehicles
// (TRANSP_VEICULOS). Nothing is deleted: removal clears ATIVO.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr std::string_view kCarriersMigrationHead = "Falha ao migrar tabelas de transportadoras: ";

// Null, a blank text and a missing key give no value; a text is trimmed; any
// other value is its compact JSON text.
std::optional<std::string> json_value_trimmed_opt(const json& v);

// An identifier: an integer number, or a trimmed text of an optional sign
// and digits, from 1 to 2,147,483,647; anything else (a fraction, a value
// beyond 32 bits, null, a boolean) is 0, so it never lands on another row.
int32_t json_value_int_or_zero(const json& v);

// The catalogue is looked at once per process; what is missing is created.
std::expected<void, std::string> ensure_carriers_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                        const db::ToolEnv& tools);
std::expected<void, std::string> ensure_carriers_schema(const db::DbPool& pool);
void register_carriers_schema_functions();

// carriers.list, .search, .save, .delete, .vehicles.list, .vehicles.save, .vehicles.delete.
DispatchOutcome carriers_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::stock

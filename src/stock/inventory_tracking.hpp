#pragma once
// Lots (PRODUTO_LOTES) and serial numbers (PRODUTO_SERIES) of the products: a
// record beside the product's stock. Nothing here changes ESTOQUE or writes
// a stock movement; the stock moves wherever the sale or purchase happens.
// Lots are consumed first-expiry-first-out.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr std::string_view kLotsSerialsMigrationHead = "Falha ao migrar schema de lotes/séries: ";

std::expected<void, std::string> ensure_lots_serials_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                            const db::ToolEnv& tools);
std::expected<void, std::string> ensure_lots_serials_schema(const db::DbPool& pool);
void register_lots_serials_schema_functions();

// inventory.lots.* and inventory.serials.*.
DispatchOutcome inventory_tracking_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::stock

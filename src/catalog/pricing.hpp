#pragma once
// Price tables (wholesale, resale, promotions): a global adjustment of every
// product's sale price plus fixed prices for chosen products, and the one
// rule by which a product is priced under a table. The counter prices the
// cart with it, and the sale finalisation checks the charged prices with the
// very same function, so a sale is never refused for a price the customer
// was shown.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::catalog {

using json = nlohmann::json;

inline constexpr std::string_view kPricingMigrationHead = "Falha ao migrar tabelas de preço: ";

// An active price table as the counter and the sale see it.
struct PriceTable {
  int64_t id = 0;
  std::string name;
  std::string adjustment = "PERCENTUAL";  // "PERCENTUAL" or "FIXO"
  double percentual = 0;                  // FIXO: an amount in reais; otherwise a percentage
  std::unordered_map<int64_t, int64_t> fixed_cents;  // product id -> fixed sale price, above 0
};

// The price of a product under a table, in cents: the one rule behind the
// price the counter shows, the price checker answers and the sale accepts.
//   no table: the base price;
//   a fixed price of the table for the product (above 0): that price, also
//     for a product without a base price of its own;
//   a base price of 0 or less, or an adjustment of 0: the base price;
//   "FIXO": base + adjustment (an amount in reais), never below 0;
//   otherwise base x (1 + adjustment / 100), never below 1 cent;
//   rounded half away from zero to cents.
// The adjustment is taken to its 4 stored decimals and computed exactly, so
// a half cent (0,05 at -50 %) always rounds up to 0,03.
// `table` null means no table applies.
int64_t table_price_cents(int64_t base_cents, const PriceTable* table, int64_t product_id);

// Whole cents moved by a percentage taken to its 4 decimals (as PERCENTUAL
// holds it), in millionths of a cent: exact, so that the half cent 5,10 x 1,15
// comes to is not lost to binary. Every percentage of a price goes through it.
inline constexpr int64_t kPercentUnitsPerCent = 1'000'000;
__int128 percent_adjusted_units(int64_t cents, double pct);
// Back to cents, halves away from zero.
int64_t percent_units_to_cents(__int128 units);

// The active table `table_id` with the fixed prices of `products`, read
// inside the caller's transaction (the sale's); nothing when no active table
// has that id (or for an id below 1). A table may hold thousands of prices;
// a sale needs those of its own products.
//
// The sale's item check loads the sale's table once and, for every item that
// names no variation, expects
//   table_price_cents(base price in cents, table ? &*table : nullptr, product id)
// which is the price the counter showed from "pricing.resolve".
db::ClientResult<std::optional<PriceTable>> load_price_table(db::Tx& tx, int64_t table_id,
                                                             const std::vector<int64_t>& products);
// The same on a pooled connection of its own, for a lookup outside a sale.
db::DbResult<std::optional<PriceTable>> load_price_table(const db::DbPool& pool, int64_t table_id,
                                                         const std::vector<int64_t>& products);

// The schema step: TABELAS_PRECO, TABELA_PRECO_ITENS with UX_TABPRECO_ITEM,
// and CLIENTES.ID_TABELA_PRECO.
std::expected<void, std::string> ensure_pricing_schema(const db::DbPool& pool);
std::expected<void, std::string> ensure_pricing_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                       const db::ToolEnv& tools);
void reset_pricing_schema_check();

std::expected<json, std::string> list_price_tables(const db::DbPool& pool);
std::expected<json, std::string> save_price_table(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_price_table(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_price_table_items(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> save_price_table_item(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> delete_price_table_item(const db::DbPool& pool, const json& payload);
// {"tableId", "nome", "tipoAjuste", "percentual", "overrides"} of the table
// that applies (the explicit one, else the customer's), or
// {"tableId": null, "percentual": 0, "overrides": {}}. When the payload lists
// product ids in "produtos", the reply also carries "precos": each listed
// product's price under that table (by `table_price_cents`, from its base
// price), keyed by its id, so the counter shows what the sale will accept
// without a rule of its own. Ids that name no product are left out, and
// "overrides" then holds the fixed prices of the listed products only (a
// table may have thousands; a scan at the counter needs one).
std::expected<json, std::string> resolve_price_table(const db::DbPool& pool, const json& payload);

DispatchOutcome pricing_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

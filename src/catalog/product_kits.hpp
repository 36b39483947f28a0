#pragma once
// Kits (a product whose sale takes its components out of stock) and
// composition orders (assembly, dismantling and cutting, which move stock
// between a base product and other products, with cost), and the module's
// dispatcher, which also serves the product variations.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

struct KitComponent {
  int64_t product_id = 0;
  double quantity = 0;  // 3 decimals; negative for a negative kit quantity
};

struct CompositionItem {
  int64_t product_id = 0;
  double quantity = 0;  // 3 decimals, above 0
  double cost_pct = 0;  // relative weight, at least 0
};

struct AllocatedItem {
  int64_t product_id = 0;
  double quantity = 0;   // 3 decimals
  double share_pct = 0;  // 2 decimals
  double unit_cost = 0;  // 4 decimals
};

// The components of one kit for a kit quantity, inside the caller's
// transaction; empty means the product is sold as itself. A failing read
// also gives the empty list.
std::vector<KitComponent> kit_components(db::Tx& tx, int64_t kit_id, double kit_quantity);
// The same with a failing read as its error: a sale or its cancellation that
// took a refused read (a lock conflict) for "no components" would move the
// kit's own stock and commit it.
db::ClientResult<std::vector<KitComponent>> read_kit_components(db::Tx& tx, int64_t kit_id, double kit_quantity);

// The base cost shared over the items by their cost percentages, else by
// their quantities.
std::vector<AllocatedItem> allocate_breakdown_cost(double total_cost, const std::vector<CompositionItem>& items);

std::expected<json, std::string> get_product_kit(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> save_product_kit(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> execute_composition(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> list_compositions(const db::DbPool& pool, const json& payload);

// Variations, kits and composition orders.
DispatchOutcome product_kits_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

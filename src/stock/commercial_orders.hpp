#pragma once
// Purchase quotations, purchase orders and sales orders. A purchase order is
// a record of intent: goods come in through the purchase entry of the
// supplier's NF-e. A sales order may reserve stock when it is saved; the
// reservation goes back when the order is cancelled or sold at the counter.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::stock {

using json = nlohmann::json;

inline constexpr std::string_view kCommercialMigrationHead = "Falha ao migrar schema comercial: ";

// One usable item of a supplier's NF-e sent for the comparison.
struct ComparisonItem {
  int64_t product_id = 0;
  double quantity = 0;
  double unit_cost = 0;
};

// The items of "itensXml" in array order: objects whose product key
// ("matchedProductId" when present, whatever its value, else "productId") is
// a JSON integer; the quantity from "qtdEstoque" else "quantidade", the cost
// from "custoFinalUnit" else "valorUnit". Anything else gives nothing.
std::vector<ComparisonItem> comparison_items(const json& items);

// A line of a purchase order as the comparison reads it.
struct OrderedItem {
  int64_t product_id = 0;  // 0 for a line without product
  std::string descricao;
  double quantity = 0;
  double unit_cost = 0;
};

// The comparison rows, one per ordered item in order: the first received
// item of the same product, or "FALTANTE" when none.
json compare_purchase_order_items(const std::vector<OrderedItem>& ordered, const std::vector<ComparisonItem>& received);

std::expected<void, std::string> ensure_commercial_orders_schema(const db::DbPool& pool, db::SchemaOnce& once,
                                                                 const db::ToolEnv& tools);
std::expected<void, std::string> ensure_commercial_orders_schema(const db::DbPool& pool);
void register_commercial_orders_schema_functions();

// quotes.*, purchaseOrders.* and salesOrders.*.
DispatchOutcome commercial_orders_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::stock

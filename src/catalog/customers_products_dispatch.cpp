/*
 * Routes customer and product operations, named by text, to the functions that carry them out on
 * the pool. The outer entry checks the name against a fixed list first, so a foreign name comes
 * back as not_mine and not as an error. A known name is packed with its payload into one JSON
 * envelope, which the inner function unpacks and matches in an if chain. The value or error text
 * it returns then becomes the DispatchOutcome.
 */
#include "catalog/customers_products_dispatch.hpp"

#include <array>

#include "catalog/customers.hpp"

namespace qv::catalog {

namespace {

// A name must stand both here and in the if chain below. One missing here is answered not_mine
// before the chain is reached; one missing there ends in the unknown-operation error. The 17 must
// follow the list, since a larger size would pad it with empty names that match an empty
// operation.
constexpr std::array<std::string_view, 17> kOperations = {
    "customers.list",  "customers.search", "customers.searchCompact", "customers.searchEntities",
    "customers.check", "customers.create", "customers.update",        "customers.delete",
    "customers.sales", "products.list",    "products.lowStock",       "products.search",
    "products.find",   "products.searchPdv", "products.check",        "products.delete",
    "products.setActive",
};

}  // namespace

std::expected<json, std::string> run_customer_product_operation(const db::DbPool& pool, const json& call,
                                                                const ProductAvailabilityBroadcast& broadcast) {
  const std::string method = call.value("method", std::string());
  // Static so that data can refer to it without a copy; an envelope without "data" hands the
  // functions a JSON null.
  static const json none;
  const json& data = call.contains("data") ? call["data"] : none;
  if (method == "customers.list") return customers_list(pool, data);
  if (method == "customers.search") return customers_search(pool, data);
  if (method == "customers.searchCompact") return customers_search_compact(pool, data);
  if (method == "customers.searchEntities") return customers_search_entities(pool, data);
  if (method == "customers.check") return customers_check(pool, data);
  if (method == "customers.create") return customers_create(pool, data);
  if (method == "customers.update") return customers_update(pool, data);
  if (method == "customers.delete") return customers_delete(pool, data);
  if (method == "customers.sales") return customers_sales(pool, data);
  if (method == "products.list") return products_list(pool, data);
  if (method == "products.lowStock") return products_low_stock(pool);
  if (method == "products.search") return products_search(pool, data);
  if (method == "products.find") return products_find(pool, data);
  if (method == "products.searchPdv") return products_search_pdv(pool, data);
  if (method == "products.check") return products_check(pool, data);
  if (method == "products.delete") return products_delete(pool, data);
  if (method == "products.setActive") return products_set_active(pool, data, broadcast);
  return std::unexpected("Operação de clientes/produtos desconhecida: " + method);
}

DispatchOutcome customers_products_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                            const ProductAvailabilityBroadcast& broadcast) {
  bool mine = false;
  for (auto op : kOperations) mine = mine || op == operation;
  if (!mine) return DispatchOutcome::not_mine();
  auto r = run_customer_product_operation(pool, json{{"method", std::string(operation)}, {"data", payload}}, broadcast);
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

DispatchOutcome customers_products_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  // Built on the first call and reused by the later ones.
  static const ProductAvailabilityBroadcast broadcast = no_product_broadcast();
  return customers_products_dispatch(pool, operation, payload, broadcast);
}

}  // namespace qv::catalog

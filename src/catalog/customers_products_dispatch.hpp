#pragma once
// The dispatcher of the customer file and of the product queries, deletion
// and activation (the product form's writes go to product_operations).

#include "catalog/product_queries.hpp"
#include "common/dispatch.hpp"

namespace qv::catalog {

// {"method": operation, "data": payload}; fails naming an unknown method.
std::expected<json, std::string> run_customer_product_operation(const db::DbPool& pool, const json& call,
                                                                const ProductAvailabilityBroadcast& broadcast);

DispatchOutcome customers_products_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                            const ProductAvailabilityBroadcast& broadcast);
// With the process's broadcast (none until the food LAN server exists).
DispatchOutcome customers_products_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

#pragma once
// Product variations ("grade"): colour, size or SKU of a parent product, each
// with its own barcode, optional price and stock count. The checkout looks a
// code up among them when no product has it.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// "products.variations.list": the active variations of one product.
std::expected<json, std::string> list_product_variations(const db::DbPool& pool, const json& payload);
// "products.variations.save": {"success": true, "id"}.
std::expected<json, std::string> save_product_variation(const db::DbPool& pool, const json& payload);
// "products.variations.find": the variation joined with its (active) product, or null.
std::expected<json, std::string> find_product_variation(const db::DbPool& pool, const json& payload);
// "products.variations.delete": {"success": true}, also for an unknown id.
std::expected<json, std::string> delete_product_variation(const db::DbPool& pool, const json& payload);

}  // namespace qv::catalog

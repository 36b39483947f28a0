#pragma once
// The iFood catalogue map: the shop's products and add-ons linked to the
// store's iFood items by external code, and the price push.

#include <expected>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "food/food_readers.hpp"

namespace qv::food {

std::expected<void, std::string> ensure_ifood_catalog_schema(const db::DbPool& pool);
void register_ifood_catalog_schema_functions();

struct IfoodSyncItem {
  std::string code;
  std::string name;
  double price = 0;
  std::string type;  // "ITEM" or "OPTION"
};
json ifood_price_items(const std::vector<IfoodSyncItem>& items);

std::expected<json, std::string> list_ifood_catalog(const db::DbPool& pool);
std::expected<json, std::string> save_ifood_catalog_map(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> sync_ifood_catalog(const db::DbPool& pool);

}  // namespace qv::food

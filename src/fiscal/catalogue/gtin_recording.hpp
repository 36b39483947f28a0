#pragma once
// What saved products and imported purchases teach the GTIN cache, and the
// contributions of that data to the vendor's cloud service. All best effort:
// nothing here changes the outcome of the save or the import.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

// After a product create or edit, with the payload as saved.
void record_product_gtin(const db::DbPool& pool, const json& product);
// After an imported purchase was stored, with its items ("itens").
void record_purchase_gtins(const db::DbPool& pool, const json& items);

// POSTs the first 50 contributions; every failure is ignored. Callers run it
// on a detached thread of its own.
void upload_gtin_contributions(std::vector<json> contributions);
// Starts that thread.
void start_gtin_upload(std::vector<json> contributions);
// Uploads started and not yet finished (tests wait on it).
std::size_t running_gtin_uploads();

}  // namespace qv::fiscal

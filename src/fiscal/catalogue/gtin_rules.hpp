#pragma once
// The text rules a barcode, an NCM and a CEST pass before the system trusts
// them, the NF-e regime code, and the local cache of product data by GTIN.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

using json = nlohmann::json;

// The digits of a usable GTIN (8, 12, 13 or 14 digits, GS1 check digit), or
// one of four messages for the user.
std::expected<std::string, std::string> validate_gtin(std::string_view text);

// The 8 (7) digits of a complete NCM (CEST), none for anything else or zeros.
std::optional<std::string> normalize_ncm(std::string_view text);
std::optional<std::string> normalize_cest(std::string_view text);

// NF-e CRT of a regime text: 4 MEI, 3 normal regime, 1 otherwise.
int regime_crt_code(std::string_view regime);

// The cached record of a GTIN, none when absent or unreadable.
std::optional<json> gtin_cache_get(const db::DbPool& pool, std::string_view gtin);
// Best effort: a record that is no object or has no "gtin" text, or a write
// that fails, leaves the cache as it was without a report.
void gtin_cache_put(const db::DbPool& pool, const json& record);

}  // namespace qv::fiscal

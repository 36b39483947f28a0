#pragma once
// The stock card ("Ficha Kardex") of one product over a period.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "db/pool.hpp"

namespace qv::stock {

using json = nlohmann::json;

// The header, the opening balance (current stock minus every movement since
// the start day), the movements of the period with their running balance and
// value at cost, and the totals. Balances keep the ledger's three decimals.
db::DbResult<json> build_stock_card(const db::DbPool& pool, int64_t product_id, const std::string& start,
                                    const std::string& end);

// stock.kardex: the payload's checks, then the card.
std::expected<json, std::string> stock_kardex(const db::DbPool& pool, const json& payload);

}  // namespace qv::stock

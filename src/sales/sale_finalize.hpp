#pragma once
// The checkout's main write: a rung-up and paid sale becomes its records,
// exactly once. One transaction claims the request id, locks the open cash
// session and the products, checks items, totals and payments in integer
// cents, writes the sale with its items, payments, finance terms and
// receivables, spends store credit, records the seller's commission, moves
// the stock and stores the reply under the request id. A refused sale leaves
// nothing behind.

#include <nlohmann/json.hpp>

#include <string_view>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "sales/sale_request.hpp"

namespace qv::sales {

using json = nlohmann::json;

// The work inside the caller's transaction: the reply, or a business-rule
// failure, or the database error that ends the sale.
db::ClientResult<json> finalize_sale(db::Tx& tx, const SaleRequest& sale, const json& user,
                                     std::string_view fingerprint);

// The whole operation on the pool; never fails: every failure is a reply
// {"message", "success": false, "uncertain"}. A lock conflict with another
// checkout runs the transaction again (at most twice): the claim rolled back
// with it, so the request cannot be written twice.
json finalize_sale_request(const db::DbPool& pool, const SaleRequest& sale, const json& user,
                           std::string_view fingerprint);

}  // namespace qv::sales

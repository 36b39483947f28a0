#pragma once
// Cancelling a finished sale: one transaction puts its goods back into stock,
// hands back the cash of a sale of an earlier session as a withdrawal of the
// open one, gives back the store credit it was paid with, cancels its
// receivables and the seller's commission, and marks it CANCELADA. It is an
// idempotent business operation (SALE_CANCEL) like the sale itself.

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "db/column_limits.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

// The cash ("DINHEIRO") part of a sale's payment rows, in cents.
int64_t cash_payments_cents(const std::vector<json>& payment_rows);

// {"success": true}, or {"alreadyApplied": true, "success": true} for a sale
// that was cancelled before; refusals are business-rule failures.
// The text lengths of the table a cancellation's cash refund is written to,
// read before its transaction (empty: the server's own check stands).
struct CancelNoteLengths {
  std::shared_ptr<const db::TextLengths> cash;  // CAIXA_MOVIMENTACOES
};

db::ClientResult<json> cancel_sale(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint,
                                   const CancelNoteLengths& notes = {});

// The operation on the pool: "Autentique-se novamente." without a user id,
// the failure reply of app_error_text for every other failure.
json cancel_sale_entry(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint);

}  // namespace qv::sales

#pragma once
// Reopen and cancel of a service order inside the guarded frame's
// transaction: both undo what the finalisation wrote (parts back to stock,
// receivables and commissions cancelled, on-account payments removed) and
// both refuse while money has actually been received or while the order's
// instalments live on, renegotiated, in other titles.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

// Any receivable row with VALOR_RECEBIDO above 0 (a number or a decimal
// text; anything unreadable counts 0); STATUS plays no part.
bool any_instalment_received(const std::vector<json>& rows);
// Any payment row other than "A_PRAZO" (trimmed, upper-cased) with VALOR above 0.
bool any_payment_received(const std::vector<json>& rows);

// The body of "os.reopen" (reopen true) and "os.cancel".
db::ClientResult<json> reopen_or_cancel_os(db::Tx& tx, const json& input, const json& user,
                                           std::string_view fingerprint, bool reopen);

}  // namespace qv::service_orders

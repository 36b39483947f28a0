#pragma once
// Money taken for a service order inside the guarded frame's transaction: a
// deposit on an open order, or the finalisation that pays the whole balance,
// freezes the lines, takes the parts out of stock, writes the instalment terms
// and receivables and registers the commission. The payments go to
// ORDENS_SERVICO_PAGAMENTOS under the cash session they were taken in.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

// The sum of parse_money_cents of obj[key] for each key; a missing key, a
// value that does not parse and a non-object all count 0.
int64_t sum_payment_fields_cents(std::initializer_list<std::string_view> keys, const json& obj);
// Σ price cents × whole quantity ("quantidade" a number or a decimal text,
// cut towards zero); an item whose "preco" does not parse adds nothing.
int64_t sum_item_total_cents(const json& items);
// Σ "custo" × "quantidade" in reais; unreadable values count 0.
double sum_item_cost(const json& items);

// The plan row and one receivable per instalment, for a finalised order.
db::ClientResult<void> write_os_instalment_terms(db::Tx& tx, const json& plan, int32_t os_id,
                                                 std::string_view request_id, int32_t customer_id,
                                                 double expected_profit, double order_total);

// The body of "os.payment.deposit" (deposit true) and "os.payment.finalize".
db::ClientResult<json> settle_os_payment(db::Tx& tx, const json& input, const json& user,
                                         std::string_view fingerprint, bool deposit);

}  // namespace qv::service_orders

#pragma once
// The checkout's sale request ("input" of "sales.finalize"), read once where
// the call reaches the sales dispatcher. Every member the sale's rules use is
// read here into its typed form; a member that cannot be read keeps its
// refusal, which the rules give at the step that needs the member, so the
// order of the refusals stays the order of the checks.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db_error.hpp"
#include "sales/payment_plan.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr size_t kMaxSaleItems = 500;

// One line of "venda"."itens" as the screen sent it.
struct SaleItemRequest {
  double order = 0;                           // "id" as a number: the order in which lines are checked
  db::ClientResult<int32_t> id = 0;           // "id"
  double quantity = 0;                        // "quantidade" as a number (text as a Brazilian decimal)
  std::optional<int64_t> variation_id;        // "variacaoId" (else "variacao_id"), a JSON integer of 1 or more
  db::ClientResult<int64_t> price_cents = 0;  // "preco", the charged unit price
  bool type_given = false;                    // "tipo" present and not null
  std::optional<std::string> type;            // "tipo" as "Produto" or "Serviço"; none when unreadable
  std::optional<std::string> price_reason;    // "motivoPreco" trimmed and cut to its column; none when empty
};

struct SaleRequest {
  std::string request_id;                     // "requestId" when a text, else empty
  db::ClientResult<int32_t> session_id = 0;   // "sessionId"
  bool items_in_range = false;                // "venda"."itens" is an array of 1 to kMaxSaleItems lines
  std::vector<SaleItemRequest> items;         // as sent (empty when out of range)
  std::optional<int64_t> price_table_id;      // "venda"."tabelaPrecoId" as a JSON integer
  db::ClientResult<int64_t> discount_cents = 0;            // "desconto"
  PaymentAmounts payments;                                 // "pagamentos"
  std::optional<db::ClientResult<int64_t>> change_cents;   // "troco", when present and not null
  std::optional<db::ClientResult<int32_t>> customer_id;    // "cliente"."id", when present and not null
  PlanRequest plan;                                        // "parcelamento"
  std::optional<int64_t> seller_id;                        // "vendedorId" as a JSON integer or integer text
  // "pagamentos"."creditoCliente" as a number: whether the sale may spend
  // store credit, known before its transaction starts.
  double store_credit = 0;
};

SaleRequest read_sale_request(const json& input);

}  // namespace qv::sales

#pragma once
// The create and edit of a service order, inside the guarded frame's
// transaction: the order checked against its stored state, its lines
// re-priced from the product table, its totals and payments reconciled, the
// object received (equipment or vehicle) derived with the customer's vehicle
// register kept up to date, a new order numbered. Saving moves neither stock
// nor money.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

// The texts a save may set, byte for byte ("Finalizada" and "Cancelada" are
// written only by the finalisation and the cancel).
inline constexpr std::string_view kSavableStatuses[] = {
    "Na fila",
    "Aprovado, na fila",
    "Aguardando Aprovação",
    "Aguardando Peças",
    "Entregue, Aguardando Pag.",
    "Em Andamento",
    "Entrega Pendente",
    "Entrega pendente sem rep.",
    "Entrega pendente, não apro.",
    "Pago, entrega pendente",
    "Abandono",
    "Entregue, não aprov.",
    "Entregue, sem reparo",
};
bool is_savable_status(std::string_view status);

// One line of an order as it is written.
struct OrderLine {
  int32_t product_id = 0;
  int64_t quantity = 0;
  int64_t price_cents = 0;
};

// A line the order already had (edit), with its price when it reads.
struct EarlierLine {
  int32_t product_id = 0;
  std::optional<int64_t> price_cents;
};

struct RepricedLines {
  std::vector<OrderLine> lines;  // ascending product id
  int64_t subtotal_cents = 0;
};

// "privilegio" exactly "Administrador".
bool is_exact_administrator(const json& user);

// The items of the order data checked against the products, which it locks in
// ascending id; every refusal is a business-rule failure.
db::ClientResult<RepricedLines> reprice_service_order_lines(db::Tx& tx, const json& order_data,
                                                            const std::vector<EarlierLine>& earlier,
                                                            const json& user);

struct OrderTotals {
  int64_t discount_cents = 0;
  int64_t total_cents = 0;
};
// "totais" against the subtotal, and the right to give a new discount.
db::ClientResult<OrderTotals> check_service_order_totals(const json& order_data, int64_t subtotal_cents,
                                                         const json* stored_discount, const json& user);

// The 21 values of the object received, in the order the order row stores
// them (EQUIPAMENTO .. CHECKLIST_JSON); the customer's vehicle register is
// updated or added to inside the transaction.
db::ClientResult<std::vector<db::Param>> derive_service_order_object(db::Tx& tx, const json& order_data,
                                                                     int32_t customer_id);

// The number of a new order: never below the highest order plus one, the
// setting PROXIMO_NUMERO_OS, or what the sequence has given out. A target
// beyond the INTEGER range is refused before the sequence moves.
db::ClientResult<int32_t> next_service_order_number(db::Tx& tx);

// The body of "os.save.create" (create true) and "os.save.edit".
db::ClientResult<json> save_service_order(db::Tx& tx, const json& input, const json& user,
                                          std::string_view fingerprint, bool create);

}  // namespace qv::service_orders

#pragma once
// iFood orders: the events polled from the marketplace recorded once, each
// placed order turned into an IFOOD comanda, the list the food screen shows,
// and the five answers the shop gives an order.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "food/food_readers.hpp"
#include "food/ifood_config.hpp"

namespace qv::food {

// {"orderId", "displayId", "clienteNome", "endereco", "taxaEntrega", "itens"}
// from an order as the marketplace gives it; never fails.
json ifood_order_to_local(const json& order);

// The comanda holding the order: the one made now, or the one an earlier
// import made (then nothing else happens). Auto print sends the tickets as
// an unattended print.
std::expected<int64_t, std::string> import_ifood_order(const db::DbPool& pool, const json& order, bool auto_print);

struct IfoodPollHooks {
  // Before the new events are written: tests cut the database here.
  std::function<void()> before_recording;
};

// food.ifood.poll. A placed event is recorded unprocessed, claimed by one
// poll, and marked done in the transaction that makes its comanda; a failed
// detail or import hands it back to the next poll, and a claim ten minutes
// old (its poll ended half-way) is taken again. Only recorded events are
// acknowledged, so the marketplace delivers again what could not be kept.
std::expected<json, std::string> poll_ifood(const db::DbPool& pool, const IfoodPollHooks& hooks = {});

// food.ifood.orders.list: {"orders": the last 50 iFood comandas, "events": the last 30 events}.
std::expected<json, std::string> list_ifood_orders(const db::DbPool& pool);

// confirm, startPreparation, readyToPickup, dispatch or requestCancellation
// (exact names): {"success", "status", "action", "orderId"}; on the caller's
// client when given one, else on a client of its own.
std::expected<json, std::string> send_ifood_order_action(std::string_view token, std::string_view order_id,
                                                         std::string_view action, const std::optional<json>& body,
                                                         IfoodClient* client = nullptr);
// food.ifood.orderAction: {"orderId", "action", "reason"}.
std::expected<json, std::string> ifood_order_action(const db::DbPool& pool, const json& payload);

}  // namespace qv::food

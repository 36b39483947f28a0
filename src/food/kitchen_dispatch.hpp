#pragma once
// Kitchen and bar printing: the tickets of one comanda sent to the sectors'
// printers and marked as gone to production, and the list of items still
// waiting for it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::food {

inline constexpr std::string_view kNothingPendingForKitchen = "Não há itens pendentes para impressão na cozinha/bar.";

struct KitchenPrintOptions {
  // A caller with nobody at the screen (a marketplace order printed on
  // arrival): only the items whose ticket reached a printer are marked, the
  // others stay pending for the desktop's pending print.
  bool unattended = false;
  // The caller already holds comanda_print_lock of this comanda (it reads
  // and marks around the print as one step).
  bool lock_held = false;
};

// Prints of one comanda take turns under this lock.
std::mutex& comanda_print_lock(int64_t comanda_id);

// food.kitchen.print: {comandaId, reimpressao, cancelItemId}. The reply's
// "markedItemIds" are the items this print marked as gone to production.
std::expected<json, std::string> print_kitchen_tickets(const db::DbPool& pool, const json& payload,
                                                       KitchenPrintOptions options = {});
// The sectors of a print's "tickets" whose ticket no printer took, in
// order, each once ("Cozinha, Bar"): the log and the waiter name them alike.
std::string sectors_not_sent(const json& printed);

// food.kitchen.pending: the items of open comandas not yet sent to production.
std::expected<json, std::string> list_kitchen_pending(const db::DbPool& pool);

DispatchOutcome food_kitchen_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// The desktop's window is told of food changes it did not make itself
// ("food-lan-updated" with a reason). Empty until the shell installs it.
void install_food_desktop_relay(std::function<void(std::string_view reason)> relay);

}  // namespace qv::food

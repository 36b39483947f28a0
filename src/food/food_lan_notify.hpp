#pragma once
// The food LAN server's side of a change made on the desktop: the slot
// through which the food operations tell it which comanda and tables
// changed. The slot stays empty until the LAN server's events are built in;
// an empty slot is a server that does not run, so nothing is published.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "db/pool.hpp"

namespace qv::food {

struct FoodLanNotifier {
  // The server runs and a WebSocket session is open: only then is an event
  // worth building.
  std::function<bool()> active;
  // COMMAND_UPDATED for the comanda (with the first table of the list) when
  // `comanda_changed`, then TABLE_UPDATED for each table above 0.
  std::function<void(const db::DbPool&, bool comanda_changed, int64_t comanda_id, const std::vector<int64_t>& tables)>
      notify_food_lan;
  std::function<void(const db::DbPool&, int64_t comanda_id, std::optional<int64_t> table_id)>
      broadcast_command_updated;
  std::function<void(const db::DbPool&, int64_t table_id)> broadcast_table_updated;
  std::function<void(const db::DbPool&, int64_t comanda_id, const std::vector<int64_t>& item_ids, bool cancelled)>
      broadcast_item_status;
};

// Replaces the process's notifier (an empty one clears the slot).
void install_food_lan_notifier(FoodLanNotifier notifier);
// The installed notifier when it is active now, else none.
std::shared_ptr<const FoodLanNotifier> active_food_lan_notifier();

}  // namespace qv::food

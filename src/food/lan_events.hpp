#pragma once
// What the paired devices are told: the event record, the builders of each
// kind of event (sent on the channel of lan_channel.hpp), and the relay that
// tells the desktop's screens.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "food/lan_channel.hpp"
#include "food/lan_records.hpp"

namespace qv::food {

struct FoodLanState;

struct LanEvent {
  std::string event_type;
  std::optional<FoodTableSummaryDto> table;
  std::optional<FoodCommandSummaryDto> command;
  std::optional<std::string> item_id, command_id, sector, status, product_id;
  std::optional<bool> available;
  std::optional<std::string> message;
  std::int64_t timestamp_millis = 0;
};

// Compact, members in their fixed order, absent ones left out.
std::string lan_event_json(const LanEvent& event);

void broadcast_lan_event(LanEventChannel& events, const std::optional<std::string>& target, const LanEvent& event);
// TABLE_UPDATED from the whole table list; nothing for an id no active
// table has.
void broadcast_table_updated(LanEventChannel& events, const db::DbPool& pool, std::int32_t table_id);
// COMMAND_UPDATED, then TABLE_UPDATED for the given table or else the
// comanda's own; a comanda not found still announces a given table.
void broadcast_command_updated(LanEventChannel& events, const db::DbPool& pool, std::int32_t comanda_id,
                               bool has_table, std::int32_t table_id);

// The desktop's entries: nothing while no WebSocket session is open.
void notify_food_lan(const db::DbPool& pool, bool has_comanda, std::int32_t comanda_id,
                     const std::vector<std::int32_t>& table_ids);
void broadcast_item_status(const db::DbPool& pool, std::int32_t comanda_id, const std::vector<std::int64_t>& item_ids,
                           bool cancelled);
void broadcast_product_availability(std::int64_t product_id, bool available);
// SESSION_REVOKED for the connections of one terminal.
void broadcast_session_revoked(LanEventChannel& events, std::string_view terminal_id, std::string_view message);

// The desktop's "food-lan-updated" relay, when one is installed.
void notify_desktop(FoodLanState& state, std::string_view reason);

// Puts the builders above into the food operations' notifier slot, active
// while the server runs and a WebSocket session is open.
void install_food_lan_event_builders();

}  // namespace qv::food

/*
 * Hands the event list kept in the shared LAN state to the broadcast helpers and turns a comanda's
 * summary into text and back. The writing and the reading of a summary use the same record format,
 * so a text written here is one the reader accepts later as a stored reply.
 */
#include "food/lan_write_events.hpp"

#include "food/lan_events.hpp"
#include "food/lan_records.hpp"
#include "food/lan_server.hpp"

namespace qv::food {

void publish_item_status(const db::DbPool&, std::int32_t item_id, std::int32_t comanda_id, std::string_view sector,
                         std::string_view status, std::int64_t at_millis) {
  LanEvent e;
  // The event carries just what the caller passes; the pool is not used, so nothing is read from
  // the database here.
  e.event_type = "ORDER_ITEM_STATUS_CHANGED";
  e.item_id = std::to_string(item_id);
  e.command_id = std::to_string(comanda_id);
  e.sector = std::string(sector);
  e.status = std::string(status);
  e.timestamp_millis = at_millis;
  broadcast_lan_event(food_lan_state().events, std::nullopt, e);
}

void publish_command_updated(const db::DbPool& pool, std::int32_t comanda_id, TableRef table) {
  // The table travels as a flag and a number; the 0 is filler for when the flag is false.
  broadcast_command_updated(food_lan_state().events, pool, comanda_id, table.has_value(), table.value_or(0));
}

void publish_table_updated(const db::DbPool& pool, std::int32_t table_id) {
  broadcast_table_updated(food_lan_state().events, pool, table_id);
}

std::expected<std::optional<std::string>, std::string> command_summary_text(const db::DbPool& pool,
                                                                            std::int32_t comanda_id) {
  auto summary = load_command_summary(pool, comanda_id);
  if (!summary) return std::unexpected(summary.error());
  // A missing row is a success holding nothing, so callers test twice: first for the error, then
  // for the text.
  if (!*summary) return std::nullopt;
  return command_summary_json(**summary);
}

bool reads_as_command_summary(std::string_view text) { return read_command_summary(text).has_value(); }

}  // namespace qv::food

#pragma once
// What the write routes tell the devices, and the comanda summary they answer
// an opening with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "food/lan_data.hpp"

namespace qv::food {

void publish_item_status(const db::DbPool& pool, std::int32_t item_id, std::int32_t comanda_id, std::string_view sector,
                         std::string_view status, std::int64_t at_millis);
// COMMAND_UPDATED, then TABLE_UPDATED for the table given (else the comanda's own).
void publish_command_updated(const db::DbPool& pool, std::int32_t comanda_id, TableRef table);
void publish_table_updated(const db::DbPool& pool, std::int32_t table_id);

// The comanda's summary record as compact JSON text; none when no row.
std::expected<std::optional<std::string>, std::string> command_summary_text(const db::DbPool& pool, std::int32_t comanda_id);
// Whether a stored text reads as a summary record (then it is the reply).
bool reads_as_command_summary(std::string_view text);

}  // namespace qv::food

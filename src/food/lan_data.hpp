#pragma once
// The small reads and writes of the food LAN routes that no desktop
// operation covers. Each runs its statements on one pooled connection with
// no open transaction, so every statement commits on its own and a failure
// part-way leaves the earlier ones done; an UPDATE that meets no row is no
// failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace qv::food {

using TableRef = std::optional<std::int32_t>;

// The stored name (trimmed) of a user whose trimmed name matches `typed` in
// the database's upper case; none when no user does.
db::DbResult<std::optional<std::string>> find_user_login_name(const db::DbPool& pool, std::string_view typed);
// Inserts or replaces the terminal, active again, with its access stamped.
db::DbResult<void> store_paired_terminal(const db::DbPool& pool, std::string_view terminal_id,
                                         std::string_view display_name, std::string_view platform,
                                         std::string_view token_hash);
// An empty text keeps the stored value.
db::DbResult<void> set_comanda_contact(const db::DbPool& pool, std::string_view phone, std::string_view address,
                                       std::int32_t comanda_id);
db::DbResult<void> store_open_command_receipt(const db::DbPool& pool, std::string_view operation_id,
                                              std::string_view terminal_id, std::int32_t comanda_id,
                                              std::string_view receipt_json);
// Marks each item in order (the first failure stops), raises the comanda's
// version even for an empty list, and gives its table. Only an active line
// not yet preparing is marked; `marked` receives those that were.
db::DbResult<TableRef> mark_items_sent_to_production(const db::DbPool& pool, const std::vector<std::int32_t>& item_ids,
                                                     std::int32_t comanda_id, std::vector<std::int32_t>* marked = nullptr);
db::DbResult<TableRef> table_of_comanda(const db::DbPool& pool, std::int32_t comanda_id);
// `reference` trimmed and not empty: an active table whose ID is its integer
// reading or whose trimmed NUMERO is the text itself.
db::DbResult<TableRef> find_active_table(const db::DbPool& pool, std::string_view reference);
db::DbResult<std::pair<TableRef, TableRef>> tables_of_comandas(const db::DbPool& pool, std::int32_t source_id,
                                                               std::int32_t target_id);
// Best effort: a failing UPDATE is dropped; only the pool's refusal comes back.
db::DbResult<void> bump_comanda_version(const db::DbPool& pool, std::int32_t comanda_id);
enum class ItemCancellation { Cancelled, AlreadyCancelled, ComandaClosed, NotFound };
// Unlike the others here, one transaction with the comanda row locked: a
// desktop close or merge of the comanda either finished first (the comanda is
// no longer open, nothing is written) or waits until the item is cancelled
// and the version raised. ComandaClosed also when the item left the comanda.
db::DbResult<ItemCancellation> cancel_order_item(const db::DbPool& pool, std::string_view observations,
                                                 std::int32_t item_id, std::int32_t comanda_id);
// `status` is one of the six accepted production statuses, upper case. A
// cancelled item is never changed (a desktop cancellation may land between
// the route's read and this write): false then, and the version stays.
db::DbResult<bool> set_item_production_status(const db::DbPool& pool, std::string_view status, std::int32_t item_id,
                                              std::int32_t comanda_id);

// A table reference or path id as a signed 32-bit decimal (one optional sign,
// digits only, leading zeros allowed); none for any other text.
std::optional<std::int32_t> parse_lan_i32(std::string_view text);

}  // namespace qv::food

#pragma once
// An order launched from a device: the items priced from the catalogue and
// routed to print sectors, written as new lines of the comanda with its
// version raised and its receipt stored, all in one transaction; and the
// kitchen dispatch that prints them afterwards when the server prints by
// itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "food/lan_receipts.hpp"

namespace qv::food {

using json = nlohmann::json;

struct LaunchOrderItemPayloadDto {
  std::string product_id;
  std::string product_name;
  double quantity = 0;
  std::string observations;
  std::vector<std::string> selected_modifier_ids;
  std::vector<std::string> pizza_flavor_product_ids;
  std::optional<std::string> pizza_border_name;
};

// The body's "items": an array of item objects (unknown members skipped);
// productId and quantity required, no member twice, each of its own type,
// null only for pizzaBorderName. The failure text is the refusal's detail.
std::expected<std::vector<LaunchOrderItemPayloadDto>, std::string> read_launch_items(const json& items);

struct LaunchRequest {
  std::string operation_id;
  std::int32_t comanda_id = 0;
  std::vector<LaunchOrderItemPayloadDto> items;
  std::string user_name;
  std::string terminal_id;
};

struct RoutedItem {
  std::int32_t id = 0;
  std::string sector;
};

struct LaunchOutcome {
  LaunchOrderReceiptDto receipt;
  std::vector<RoutedItem> routed;  // request order; empty on a replay
  bool has_table = false;
  std::int32_t table_id = 0;
  bool replayed = false;
};

// The transaction's body. Its own refusals are client failures carrying
// only their message.
db::ClientResult<LaunchOutcome> launch_order(db::Tx& tx, const LaunchRequest& request);

// launch_order in read committed without record versions, waiting on locks,
// run again at most twice after a lock conflict (the receipt goes with the
// attempt, so it is written once). Writers of this process on the same
// comanda take turns first.
db::DbResult<LaunchOutcome> run_launch_order(const db::DbPool& pool, const LaunchRequest& request);

// Queues the print of the comanda's pending lines for one of the kitchen
// workers, which marks the launched ones that reached a printer; the caller
// does not wait. A line no printer took (also one the full or stopping queue
// never printed) stays RECEIVED_BY_SERVER and unprinted, the devices are told
// so, and a warning goes to standard error.
void spawn_kitchen_dispatch(std::vector<RoutedItem> lines, const db::DbPool& pool, std::int32_t comanda_id);
// Waits for the prints in hand, records the queued ones as not printed and
// ends the workers (with the server; a later launch starts them again).
void stop_kitchen_dispatch();
void run_kitchen_dispatch(const std::vector<RoutedItem>& lines, const db::DbPool& pool, std::int32_t comanda_id);

}  // namespace qv::food

#pragma once
// The records the food LAN server shows devices: money, a restaurant table
// with its open comanda, a comanda with its totals, an order item, and a
// print sector's route. Each is written as compact JSON by hand, members in
// their fixed order and absent optionals left out; the comanda summary (a
// stored receipt) is read back by a strict reader. The loaders run one
// statement each on a pooled connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "food/food_readers.hpp"
#include "food/lan_frame.hpp"

namespace qv::food {

// ---- writing

// A JSON string: quotation mark, reverse solidus and controls escaped, any
// other byte (UTF-8 included) as it is.
void write_json_string(std::string_view text, std::string& out);
// {"cents":N}
void write_money(std::int64_t cents, std::string& out);
// Reais to cents, halves away from zero; not finite gives 0, beyond the
// 64-bit range its nearest limit.
std::int64_t money_to_cents(double reais);

// ---- the records

struct FoodTableSummaryDto {
  std::string id, number, label, sector;
  std::int32_t capacity = 1;
  std::string status;
  std::optional<std::string> waiter_name;
  std::optional<std::int64_t> opened_at_millis;
  std::int32_t people_count = 0;
  std::int64_t partial_total_cents = 0;
  std::int32_t items_count = 0, pending_orders_count = 0;
  std::optional<std::string> active_command_id;
  bool operator==(const FoodTableSummaryDto&) const = default;
};

struct FoodCommandSummaryDto {
  std::string id, code, channel;
  std::optional<std::string> table_id, table_label, customer_name, customer_phone, delivery_address, waiter_name;
  std::int32_t people_count = 1;
  std::int64_t subtotal = 0, service_fee = 0, delivery_fee = 0, discount = 0, total = 0;  // cents
  std::int32_t items_count = 0, pending_production_count = 0;
  std::string status;
  std::int64_t version = 1;
  std::int64_t opened_at_millis = 0;
  bool operator==(const FoodCommandSummaryDto&) const = default;
};

struct FoodOrderItemDto {
  std::string id, command_id;
  std::optional<std::string> product_id;
  std::string product_name;
  double quantity = 0.001;
  std::int64_t unit_price = 0, extras_price = 0, total_price = 0;  // cents
  std::string observations;
  std::vector<std::string> selected_modifiers, pizza_flavors;
  std::string sector, status;
  std::int64_t created_at_millis = 0;
  std::optional<std::int64_t> sent_to_production_at_millis, ready_at_millis;
  std::optional<std::string> added_by_user;
  bool operator==(const FoodOrderItemDto&) const = default;
};

struct SectorRouteDto {
  std::string sector, display_name;
  std::optional<std::string> printer_name;
  bool server_handles_printing = false;
  bool kds_enabled = false;
  bool operator==(const SectorRouteDto&) const = default;
};

void write_table_summary(const FoodTableSummaryDto& t, std::string& out);
void write_command_summary(const FoodCommandSummaryDto& c, std::string& out);
std::string command_summary_json(const FoodCommandSummaryDto& c);
void write_order_item(const FoodOrderItemDto& i, std::string& out);
// The member "sectorRoutes", its colon and the array (no comma before it).
void serialize_sector_routes(const std::vector<SectorRouteDto>& routes, std::string& out);

// ---- reading back

// One JSON object (white space around it only), members in any order,
// unknown ones skipped; a member twice, a missing one, a wrong type, a
// fraction or an exponent in an integer, an out-of-range number or nesting
// over 128 levels refuse the text.
std::expected<FoodCommandSummaryDto, std::string> read_command_summary(std::string_view text);
// A MoneyDto text on its own: {"cents":N}, other members skipped.
std::expected<std::int64_t, std::string> read_money(std::string_view text);

// ---- from rows

FoodTableSummaryDto table_summary_from_row(const json& row);
FoodCommandSummaryDto command_summary_from_row(const json& row);
FoodOrderItemDto order_item_from_row(const json& row);
// A wall-clock "%Y-%m-%dT%H:%M:%S" (or with a blank for the T, each with an
// optional fraction) of the machine's zone as milliseconds since the epoch;
// a time in a gap is taken as UTC, one that occurs twice as the earlier.
std::optional<std::int64_t> parse_lan_timestamp_millis(std::string_view text);
// Trimmed, ASCII letters raised.
std::string normalize_pizza_rule(std::string rule);
inline constexpr std::string_view kDefaultPizzaRule = "MAIOR_VALOR";

// ---- loaders: the whole list or the error's text

std::expected<std::vector<FoodTableSummaryDto>, std::string> load_table_summaries(const db::DbPool& pool);
std::expected<std::optional<FoodCommandSummaryDto>, std::string> load_command_summary(const db::DbPool& pool,
                                                                                       std::int32_t id);
std::expected<std::vector<FoodCommandSummaryDto>, std::string> load_open_command_summaries(const db::DbPool& pool);
std::expected<std::vector<FoodOrderItemDto>, std::string> load_command_items(const db::DbPool& pool, std::int32_t id);
std::expected<std::vector<FoodOrderItemDto>, std::string> load_production_items(const db::DbPool& pool);

// 200 {"items":[...]}, or the logged internal error of the text.
LanReply write_items_reply(const std::expected<std::vector<FoodOrderItemDto>, std::string>& items);

}  // namespace qv::food

#pragma once
// The menu a waiter's device or a kitchen display takes orders from: the
// categories, the active products with their price and production sector,
// the add-on groups, the quick notes, the pizza pricing rule, the four
// print-sector routes and the server's printing and display switches.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "food/lan_frame.hpp"
#include "food/lan_records.hpp"

namespace qv::food {

struct MenuCategoryDto {
  std::string id, name;
  std::int32_t sort_order = 0;
  bool is_pizza_category = false;
};

struct MenuProductDto {
  std::string id, category_id, name, description;
  std::int64_t price_cents = 0;
  bool available = true;
  std::string kitchen_sector;
  std::optional<std::string> image_url;
  std::vector<std::string> modifier_group_ids;
  bool is_pizza_flavor = false;
  std::string price_version;
  bool is_stale_cache = false;
};

struct ModifierOptionDto {
  std::string id, group_id, name;
  std::int64_t extra_price_cents = 0;
  bool available = true;
};

struct ModifierGroupDto {
  std::string id, name;
  std::int32_t min_select = 0, max_select = 1;
  bool required = false;
  std::vector<ModifierOptionDto> options;
};

struct MenuDto {
  std::vector<MenuCategoryDto> categories;
  std::vector<MenuProductDto> products;
  std::vector<ModifierGroupDto> modifier_groups;
  std::vector<std::string> quick_notes;
  std::string pizza_pricing_rule;
  bool server_auto_print_on_send = true;
  bool kds_enabled = true;
  std::vector<SectorRouteDto> sector_routes;
  std::int64_t server_timestamp_millis = 0;
};

std::vector<std::string> default_quick_notes();
std::expected<MenuDto, LanApiError> build_menu(FoodLanState& state, const LanHeaders& headers);
// The menu as the database holds it now, with no login asked.
std::expected<MenuDto, LanApiError> read_menu_now(FoodLanState& state);
std::string menu_json(const MenuDto& menu);
LanReply menu_handler(const LanRequest& req);

}  // namespace qv::food

/*
 * Reads the food menu from the database into a MenuDto, writes it as JSON and serves it to devices
 * on the LAN. build_menu and menu_handler both check the session and the VIEW_MENU permission,
 * then go through read_menu_now, which gets the pool, runs the schema step, copies two switches
 * out of the shared settings and hands a connection to read_menu. menu_json turns the result into
 * text, with the put_ helpers appending to one string. menu_handler keeps that text in the read
 * cache cut off just before the clock value, so the timestamp has to stay the last member of the
 * object.
 */
#include "food/lan_menu.hpp"

#include <chrono>
#include <shared_mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_schema.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_sectors.hpp"

namespace qv::food {

namespace {

bool has_pizza(std::string_view text) { return common::ascii_lower(text).find("pizza") != std::string::npos; }

// Values outside 32 bits stop at the nearest limit instead of wrapping: 3,000,000,000 gives
// 2,147,483,647.
std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The rows of a statement as JSON objects, or the failure.
db::ClientResult<std::vector<json>> rows_of(db::Connection& c, std::string_view sql) {
  auto rows = c.query(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<json> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(row_to_json_object(std::move(r)));
  return out;
}

// OBSERVACOES is a text blob: read as one, each row would cost its own round
// trips to the server (a second for 2,000 products), so it comes as text,
// cut at the 4,000 characters the product form takes.
constexpr std::string_view kProductsWithGroups =
    "SELECT ID, DESCRICAO, PRECO_VENDA, COALESCE(ATIVO, 1) AS ATIVO, ID_GRUPO, "
    "CAST(SUBSTRING(OBSERVACOES FROM 1 FOR 4000) AS VARCHAR(4000)) AS OBSERVACOES\n"
    "                 FROM ESTOQUE\n"
    "                 WHERE COALESCE(ATIVO, 1) = 1\n"
    "                 ORDER BY DESCRICAO";
// Gives the same column names as the query above, with a typed null for ID_GRUPO, so one loop
// reads either result on a database whose ESTOQUE lacks that column.
constexpr std::string_view kProductsWithoutGroups =
    "SELECT ID, DESCRICAO, PRECO_VENDA, COALESCE(ATIVO, 1) AS ATIVO, CAST(NULL AS INTEGER) AS ID_GRUPO, "
    "CAST(SUBSTRING(OBSERVACOES FROM 1 FOR 4000) AS VARCHAR(4000)) AS OBSERVACOES\n"
    "                 FROM ESTOQUE\n"
    "                 WHERE COALESCE(ATIVO, 1) = 1\n"
    "                 ORDER BY DESCRICAO";

struct Flags {
  bool auto_print = true, kds = true;
};

// Runs its queries one after another on the same connection. A failure in the add-on, product,
// pizza rule or sector query ends the read with that error; a failure among the category queries
// or in the column probe is tolerated.
db::ClientResult<MenuDto> read_menu(db::Connection& c, Flags flags) {
  MenuDto menu;
  // Categories: a missing or failing catalogue leaves only the default one.
  std::unordered_map<std::int64_t, std::string> category_names;
  if (auto has = c.query("SELECT 1 FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = 'PRODUTO_GRUPOS'");
      has && !has->empty()) {
    if (auto rows = rows_of(c, "SELECT ID, NOME FROM PRODUTO_GRUPOS WHERE COALESCE(ATIVO, 1) = 1 ORDER BY NOME")) {
      for (std::size_t n = 0; n < rows->size(); ++n) {
        const json& row = (*rows)[n];
        const std::int64_t id = arg_i64_lan(row, "ID");
        std::string name = arg_str_lan(row, "NOME");
        if (id <= 0 || name.empty()) continue;  // still takes its place in the order
        // The order is the row's index in the result, so when the second of three rows has no name
        // the other two get 0 and 2. The name is copied here because the next line moves it away.
        menu.categories.push_back({std::to_string(id), name, to_i32(static_cast<std::int64_t>(n)), has_pizza(name)});
        category_names.emplace(id, std::move(name));
      }
    }
  }

  // Add-on groups with at least one active add-on.
  auto groups = rows_of(c, "SELECT ID, NOME, MIN_ESCOLHAS, MAX_ESCOLHAS, OBRIGATORIO FROM FOOD_GRUPOS_ADIC WHERE "
                           "ATIVO = 1 ORDER BY NOME");
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto addons = rows_of(c, "SELECT ID, ID_GRUPO, NOME, PRECO FROM FOOD_ADICIONAIS WHERE ATIVO = 1 ORDER BY NOME");
  if (!addons) return std::unexpected(std::move(addons.error()));
  // Ids of the groups that were kept; each product outside the bar sector gets this whole list.
  std::vector<std::string> offered;
  for (const json& g : *groups) {
    const std::int64_t gid = arg_i64_lan(g, "ID");
    ModifierGroupDto group;
    group.id = std::to_string(gid);
    // The add-ons come sorted by name, and this scan keeps that order within each group.
    for (const json& a : *addons)
      if (arg_i64_lan(a, "ID_GRUPO") == gid)
        group.options.push_back({std::to_string(arg_i64_lan(a, "ID")), group.id, arg_str_lan(a, "NOME"),
                                 money_to_cents(arg_opt_f64(a, "PRECO")), true});
    // A group left without options goes neither into the menu nor into the offered ids, so no
    // product refers to a group the device did not receive.
    if (group.options.empty()) continue;
    group.name = arg_str_lan(g, "NOME");
    // A negative minimum becomes 0 and a maximum below 1 becomes 1: stored values of -2 and 0 are
    // sent as 0 and 1.
    group.min_select = to_i32(std::max<std::int64_t>(arg_i64_lan(g, "MIN_ESCOLHAS"), 0));
    group.max_select = to_i32(std::max<std::int64_t>(arg_i64_lan(g, "MAX_ESCOLHAS"), 1));
    group.required = arg_i64_lan(g, "OBRIGATORIO") != 0;
    offered.push_back(group.id);
    menu.modifier_groups.push_back(std::move(group));
  }

  // Products.
  auto grouped = c.query(
      "SELECT 1 FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = 'ESTOQUE' AND TRIM(RDB$FIELD_NAME) = "
      "'ID_GRUPO'");
  // A probe that fails counts as a missing column, so the products are still read, without their
  // groups.
  auto products = rows_of(c, grouped && !grouped->empty() ? kProductsWithGroups : kProductsWithoutGroups);
  if (!products) return std::unexpected(std::move(products.error()));
  bool needs_default = false;
  menu.products.reserve(products->size());
  for (const json& row : *products) {
    const std::int64_t id = arg_i64_lan(row, "ID");
    std::string name = arg_str_lan(row, "DESCRICAO");
    if (id <= 0 || name.empty()) continue;
    MenuProductDto p;
    p.id = std::to_string(id);
    p.price_cents = money_to_cents(arg_opt_f64(row, "PRECO_VENDA"));
    // The version is the price itself as text, so it changes exactly when the price in cents does:
    // 2590 cents gives "2590".
    p.price_version = std::to_string(p.price_cents);
    const std::int64_t group = arg_i64_lan(row, "ID_GRUPO");
    // Used only to classify the product when its group is not known; the device gets category id
    // "0" instead.
    std::string_view category = "Geral";
    // Only active, named groups are in the map, so a product whose group was switched off falls to
    // the default category rather than pointing at one that is not sent.
    if (auto it = category_names.find(group); group > 0 && it != category_names.end()) {
      p.category_id = std::to_string(group);
      category = it->second;
    } else {
      p.category_id = "0";
      needs_default = true;
    }
    // Both the sector and the flavor test need the product's name, so they run before it is moved
    // into the record below.
    p.kitchen_sector = classify_product_sector(category, name);
    // The sector, the category name or the product's own name is enough, so a pizza filed under
    // the default category still counts as a flavor.
    p.is_pizza_flavor = p.kitchen_sector == "PIZZERIA" || has_pizza(category) || has_pizza(name);
    if (p.kitchen_sector != "BAR") p.modifier_group_ids = offered;
    p.available = arg_i64_lan(row, "ATIVO") != 0;
    p.description = arg_str_lan(row, "OBSERVACOES");
    p.name = std::move(name);
    menu.products.push_back(std::move(p));
  }
  // Keeps the rule that each product's category id is present in the list. The default is added
  // when a product fell back to "0" or when there is no category at all; its order of -1 puts it
  // ahead of the others, which start from 0.
  if (needs_default || menu.categories.empty())
    menu.categories.insert(menu.categories.begin(), MenuCategoryDto{"0", "Cardápio Geral", -1, false});

  // The pizza pricing rule.
  auto rule = rows_of(c, "SELECT FIRST 1 REGRA_PRECO FROM FOOD_PIZZA_CONFIG ORDER BY ID");
  if (!rule) return std::unexpected(std::move(rule.error()));
  // An empty table gives the default rule; otherwise the first row's text is normalized before it
  // is compared.
  const std::string normalized =
      rule->empty() ? std::string(kDefaultPizzaRule) : normalize_pizza_rule(arg_str_lan(rule->front(), "REGRA_PRECO"));
  // The devices know two rules: MEDIA and PROPORCIONAL both become AVERAGE, and whatever else
  // comes out of the normalizing becomes HIGHEST.
  menu.pizza_pricing_rule = normalized == "MEDIA" || normalized == "PROPORCIONAL" ? "AVERAGE" : "HIGHEST";

  // One route per production sector; the lowest id of a sector wins.
  auto sectors = rows_of(c, "SELECT ID, NOME, IMPRESSORA, TIPO_ENVIO, ATIVO FROM FOOD_SETORES_IMP WHERE ATIVO = 1 "
                            "ORDER BY ID");
  if (!sectors) return std::unexpected(std::move(sectors.error()));
  // The order here is the order of the routes in the reply, and the labels name the sectors that
  // have no row of their own.
  static constexpr std::pair<std::string_view, std::string_view> kSectors[] = {
      {"KITCHEN", "Cozinha"}, {"BAR", "Bar"}, {"PIZZERIA", "Pizzaria"}, {"OTHER", "Outro Setor"}};
  std::optional<SectorRouteDto> routes[4];
  for (const json& row : *sectors) {
    const std::string name = arg_str_lan(row, "NOME");
    const std::string printer = arg_str_lan(row, "IMPRESSORA");
    const std::string sector = classify_sector_name(name);
    for (int k = 0; k < 4; ++k) {
      // Rows arrive by ascending id, so the first to fill a slot keeps it: with ids 3 and 7 both
      // classified as BAR, 7 is skipped here. A row whose sector matches none of the four is
      // dropped.
      if (kSectors[k].first != sector || routes[k]) continue;
      // A sector with a printer prints automatically whatever the general switch says; one without
      // a printer follows the switch. A row with no name shows its sector code.
      routes[k] = SectorRouteDto{sector, name.empty() ? sector : name,
                                 printer.empty() ? std::nullopt : std::optional<std::string>(printer),
                                 !printer.empty() || flags.auto_print, flags.kds};
    }
  }
  // Fills the gaps, so the reply carries four routes even when the table is empty.
  for (int k = 0; k < 4; ++k)
    menu.sector_routes.push_back(routes[k].value_or(SectorRouteDto{
        std::string(kSectors[k].first), std::string(kSectors[k].second), std::nullopt, flags.auto_print, flags.kds}));

  menu.quick_notes = default_quick_notes();
  menu.server_auto_print_on_send = flags.auto_print;
  menu.kds_enabled = flags.kds;
  menu.server_timestamp_millis = now_millis();
  return menu;
}

// The key is written as it stands, so it must need no escaping; the value goes through
// write_json_string. Pass false for the comma on the first member of an object.
void put_text(std::string& out, std::string_view key, std::string_view v, bool comma = true) {
  if (comma) out += ',';
  out += '"';
  out += key;
  out += "\":";
  write_json_string(v, out);
}

// The value is not quoted or escaped: it must already be valid JSON, such as a number or the
// result of flag.
void put_raw(std::string& out, std::string_view key, std::string_view raw, bool comma = true) {
  if (comma) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += raw;
}

// Writes its comma unconditionally, so it cannot be used for the first member of an object.
void put_money(std::string& out, std::string_view key, std::int64_t cents) {
  out += ",\"";
  out += key;
  out += "\":";
  write_money(cents, out);
}

// The view points at a string literal, so it stays valid after the call.
std::string_view flag(bool b) { return b ? "true" : "false"; }

void put_texts(std::string& out, std::string_view key, const std::vector<std::string>& list, bool comma = true) {
  if (comma) out += ',';
  out += '"';
  out += key;
  out += "\":[";
  for (std::size_t n = 0; n < list.size(); ++n) {
    if (n) out += ',';
    write_json_string(list[n], out);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> default_quick_notes() {
  return {"Sem cebola", "Sem tomate", "Sem picles", "Bem passado",   "Ao ponto",
          "Mal passado", "Com gelo e limão", "Sem gelo", "Para viagem", "Cortar ao meio"};
}

// Reads the database on each call, without the cache menu_handler uses; a refused session or
// permission returns before the pool is asked for.
std::expected<MenuDto, LanApiError> build_menu(FoodLanState& state, const LanHeaders& headers) {
  auto session = require_lan_session(headers);
  if (!session) return std::unexpected(session.error());
  if (auto p = require_lan_permission(*session, "VIEW_MENU"); !p) return std::unexpected(p.error());
  return read_menu_now(state);
}

std::expected<MenuDto, LanApiError> read_menu_now(FoodLanState& state) {
  auto pool = lan_db_pool(state);
  if (!pool) return std::unexpected(pool.error());
  // This step comes before the read because read_menu queries the FOOD_ tables and gives up when
  // one of those queries fails.
  if (auto s = ensure_food_schema(*pool); !s) return std::unexpected(lan_internal_error(s.error()));
  Flags flags;
  {
    // The lock is held only while the two switches are copied, so the queries that follow do not
    // hold up a change of settings.
    std::shared_lock l(state.settings_lock);
    flags = {state.settings.auto_print, state.settings.kds_enabled};
  }
  auto menu = db::with_connection(*pool, [&](db::Connection& c) { return read_menu(c, flags); });
  if (!menu) return std::unexpected(lan_internal_error(db::db_error_message(menu.error())));
  return std::move(*menu);
}

std::string menu_json(const MenuDto& m) {
  std::string out;
  // An estimate to spare reallocations, not a limit. It grows with products times groups because
  // products repeat the group ids: 500 products and 10 groups reserve 256 + 500 * 240 = 120,256
  // bytes.
  out.reserve(256 + m.products.size() * (160 + 8 * m.modifier_groups.size()));
  out += "{\"categories\":[";
  for (std::size_t n = 0; n < m.categories.size(); ++n) {
    const auto& c = m.categories[n];
    if (n) out += ',';
    out += '{';
    put_text(out, "id", c.id, false);
    put_text(out, "name", c.name);
    put_raw(out, "sortOrder", std::to_string(c.sort_order));
    put_raw(out, "isPizzaCategory", flag(c.is_pizza_category));
    out += '}';
  }
  out += "],\"products\":[";
  for (std::size_t n = 0; n < m.products.size(); ++n) {
    const auto& p = m.products[n];
    if (n) out += ',';
    out += '{';
    put_text(out, "id", p.id, false);
    put_text(out, "categoryId", p.category_id);
    put_text(out, "name", p.name);
    put_text(out, "description", p.description);
    put_money(out, "price", p.price_cents);
    put_raw(out, "available", flag(p.available));
    put_text(out, "kitchenSector", p.kitchen_sector);
    // The member is left out altogether when there is no image; read_menu sets none.
    if (p.image_url) put_text(out, "imageUrl", *p.image_url);
    put_texts(out, "modifierGroupIds", p.modifier_group_ids);
    put_raw(out, "isPizzaFlavor", flag(p.is_pizza_flavor));
    put_text(out, "priceVersion", p.price_version);
    put_raw(out, "isStaleCache", flag(p.is_stale_cache));
    out += '}';
  }
  out += "],\"modifierGroups\":[";
  for (std::size_t n = 0; n < m.modifier_groups.size(); ++n) {
    const auto& g = m.modifier_groups[n];
    if (n) out += ',';
    out += '{';
    put_text(out, "id", g.id, false);
    put_text(out, "name", g.name);
    put_raw(out, "minSelect", std::to_string(g.min_select));
    put_raw(out, "maxSelect", std::to_string(g.max_select));
    put_raw(out, "required", flag(g.required));
    out += ",\"options\":[";
    for (std::size_t k = 0; k < g.options.size(); ++k) {
      const auto& o = g.options[k];
      if (k) out += ',';
      out += '{';
      put_text(out, "id", o.id, false);
      put_text(out, "groupId", o.group_id);
      put_text(out, "name", o.name);
      put_money(out, "extraPrice", o.extra_price_cents);
      put_raw(out, "available", flag(o.available));
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  put_texts(out, "quickNotes", m.quick_notes);
  put_text(out, "pizzaPricingRule", m.pizza_pricing_rule);
  put_raw(out, "serverAutoPrintOnSend", flag(m.server_auto_print_on_send));
  put_raw(out, "kdsEnabled", flag(m.kds_enabled));
  // The separating comma is written by hand because the sector routes do not go through a put_
  // helper.
  out += ',';
  serialize_sector_routes(m.sector_routes, out);
  // Must stay the last member: menu_handler cuts the text right after this key and then appends
  // only a number and the closing brace.
  put_raw(out, "serverTimestampMillis", std::to_string(m.server_timestamp_millis));
  out += '}';
  return out;
}

namespace {

// Products are edited from any desktop on the shop's database; one made
// elsewhere than this program reaches the devices within this age.
constexpr std::chrono::milliseconds kMenuMaxAge{30'000};
// Has to match what put_raw writes for this key, quotes and colon included, since the cut in
// menu_handler searches for it.
constexpr std::string_view kTimestampMember = "\"serverTimestampMillis\":";

}  // namespace

// The menu is the same for every device until something in it changes: it is
// built once per change and only the server's clock is written per reply.
LanReply menu_handler(const LanRequest& req) {
  // The session and permission are checked on each request before the cache is consulted, so a
  // stored menu does not spare a device its login.
  FoodLanState& state = food_lan_state();
  auto session = require_lan_session(req.headers);
  if (!session) return lan_error_reply(session.error());
  if (auto p = require_lan_permission(*session, "VIEW_MENU"); !p) return lan_error_reply(p.error());
  // The cache reports a failed build only as an empty result, so the builder leaves the actual
  // error here. The general message further down covers an empty result with no error recorded.
  std::optional<LanApiError> failure;
  auto body = cached_lan_read(LanRead::Menu, kMenuMaxAge, [&]() -> std::optional<std::string> {
    auto menu = read_menu_now(state);
    if (!menu) {
      failure = menu.error();
      return std::nullopt;
    }
    std::string text = menu_json(*menu);
    // Keeps the text up to and including the key's colon and drops the old clock and the final
    // brace, so the stored body is not valid JSON until both are added again.
    text.resize(text.rfind(kTimestampMember) + kTimestampMember.size());
    return text;
  });
  if (!body) return lan_error_reply(failure.value_or(lan_internal_error("cardápio indisponível")));
  std::string out;
  // Room for the longest 64-bit number, 20 characters with its sign, and the brace.
  out.reserve(body->size() + 24);
  // The stored body is shared with other readers and constant, so the clock is added to a copy.
  out = *body;
  out += std::to_string(now_millis());
  out += '}';
  return lan_json_reply(std::move(out));
}

}  // namespace qv::food

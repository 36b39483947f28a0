/*
 * Answers the devices' GET requests for tables, open comandas, one comanda's items and production,
 * and lists the routes, the menu's included. Each handler checks session and permission before
 * anything else, then gets a database pool. Tables, comandas and items go through the read cache,
 * whose builder does the loading only when the stored body is out of date; production is loaded on
 * each request. Builders hand a failed reply back through a local variable, so that errors reach
 * the device but are not stored.
 */
#include "food/lan_read_routes.hpp"

#include <chrono>
#include <limits>

#include "common/text.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_menu.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_records.hpp"

namespace qv::food {

namespace {

// The login, then the permission, then the pool: the first refusal answers.
std::expected<db::DbPool, LanReply> gate(const LanRequest& req, std::string_view permission) {
  auto session = require_lan_session(req.headers);
  if (!session) return std::unexpected(lan_error_reply(session.error()));
  if (auto p = require_lan_permission(*session, permission); !p) return std::unexpected(lan_error_reply(p.error()));
  auto pool = lan_db_pool(food_lan_state());
  if (!pool) return std::unexpected(lan_error_reply(pool.error()));
  return std::move(*pool);
}

// Wraps the records in an object with one array; an empty list gives {"tables":[]}. The write
// callable appends a single record to the string, and the commas are added here.
template <class Record, class Write>
LanReply list_reply(std::string_view member, const std::expected<std::vector<Record>, std::string>& list,
                    Write write) {
  if (!list) return lan_error_reply(lan_internal_error(list.error()));
  std::string out = "{\"";
  out += member;
  out += "\":[";
  for (std::size_t n = 0; n < list->size(); ++n) {
    if (n) out += ',';
    write((*list)[n], out);
  }
  out += "]}";
  return lan_json_reply(std::move(out));
}

// Trimmed, then an optional sign and digits only, within 32 bits.
std::optional<std::int32_t> comanda_id_segment(std::string_view segment) {
  std::string_view s = common::trim_unicode_ws(segment);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses blank text as well as a sign with nothing after it.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops before it could overflow 64 bits.
    // The extra 1 lets 2147483648 through for the sake of -2147483648; without a minus sign the
    // range check below refuses it.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// A comanda written by another program on the database (a terminal's
// desktop, a delivery import there) shows on the devices within this age.
constexpr std::chrono::milliseconds kTablesMaxAge{5'000};

// The gate runs even when the body is already stored, so a cached reply still needs the login and
// the permission.
LanReply tables_handler(const LanRequest& req) {
  auto pool = gate(req, "VIEW_TABLES");
  if (!pool) return pool.error();
  std::optional<LanReply> failure;
  auto body = cached_lan_read(LanRead::Tables, kTablesMaxAge, [&]() -> std::optional<std::string> {
    LanReply r = list_reply("tables", load_table_summaries(*pool), write_table_summary);
    // Only a body with status 200 may be stored. Anything else is moved out whole, keeping its own
    // status, and the empty result tells the cache to store nothing.
    if (r.status != 200) {
      failure = std::move(r);
      return std::nullopt;
    }
    return std::move(r.body);
  });
  if (!body) return failure ? std::move(*failure) : lan_error_reply(lan_internal_error("mesas indisponíveis"));
  return lan_json_reply(*body);
}

// Follows the same path as tables_handler but with its own permission and cache entry, so either
// can be rebuilt without the other.
LanReply commands_handler(const LanRequest& req) {
  auto pool = gate(req, "VIEW_COMMANDS");
  if (!pool) return pool.error();
  std::optional<LanReply> failure;
  auto body = cached_lan_read(LanRead::OpenCommands, kTablesMaxAge, [&]() -> std::optional<std::string> {
    LanReply r = list_reply("commands", load_open_command_summaries(*pool), write_command_summary);
    if (r.status != 200) {
      failure = std::move(r);
      return std::nullopt;
    }
    return std::move(r.body);
  });
  if (!body) return failure ? std::move(*failure) : lan_error_reply(lan_internal_error("comandas indisponíveis"));
  return lan_json_reply(*body);
}

// Does the gate's steps itself in order to check the id between the permission and the pool: a
// malformed id is answered without asking for a connection pool.
LanReply command_items_handler(const LanRequest& req) {
  auto session = require_lan_session(req.headers);
  if (!session) return lan_error_reply(session.error());
  if (auto p = require_lan_permission(*session, "VIEW_COMMANDS"); !p) return lan_error_reply(p.error());
  // A missing parameter becomes an empty segment, which is refused as an invalid id.
  auto id = comanda_id_segment(req.params.empty() ? std::string_view() : std::string_view(req.params[0]));
  if (!id) return lan_error_reply(lan_validation_error("ID de comanda inválido."));
  auto pool = lan_db_pool(food_lan_state());
  if (!pool) return lan_error_reply(pool.error());
  std::optional<LanReply> failure;
  // The key is the parsed number, not the text, so "7", "+7" and "007" share one entry.
  auto body = cached_command_items(*id, kTablesMaxAge, [&]() -> std::optional<std::string> {
    LanReply r = write_items_reply(load_command_items(*pool, *id));
    if (r.status != 200) {
      failure = std::move(r);
      return std::nullopt;
    }
    return std::move(r.body);
  });
  if (!body) return failure ? std::move(*failure) : lan_error_reply(lan_internal_error("itens indisponíveis"));
  return lan_json_reply(*body);
}

// Not cached, so a kitchen display sees the items as the database holds them at each request.
LanReply production_handler(const LanRequest& req) {
  auto pool = gate(req, "VIEW_PRODUCTION");
  if (!pool) return pool.error();
  return write_items_reply(load_production_items(*pool));
}

// The {id} part of the items path is what command_items_handler reads as its first parameter.
std::vector<LanRoute> lan_read_routes() {
  return {
      {"GET", "/api/food/v1/tables", false, tables_handler},
      {"GET", "/api/food/v1/commands", false, commands_handler},
      {"GET", "/api/food/v1/commands/{id}/items", false, command_items_handler},
      {"GET", "/api/food/v1/production", false, production_handler},
      {"GET", "/api/food/v1/menu", false, menu_handler},
  };
}

}  // namespace qv::food

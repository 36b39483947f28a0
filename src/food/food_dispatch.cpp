/*
 * Maps an operation name to its handler, runs it, and after a success tells the LAN notifier which
 * comandas and tables changed. food_dispatch looks the name up in kOperations, makes sure the
 * schema is there, calls the handler and passes its reply to notify. The handlers share one
 * signature so that they fit in the table; small adapters cover those that differ. notify reads
 * ids from the reply or the payload, depending on which of them carries the id for that operation.
 */
#include "food/food_dispatch.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <vector>

#include "food/comanda_close.hpp"
#include "food/comanda_manage.hpp"
#include "food/food_comandas.hpp"
#include "food/food_db.hpp"
#include "food/food_deliveries.hpp"
#include "food/food_extras.hpp"
#include "food/food_items.hpp"
#include "food/food_lan_notify.hpp"
#include "food/food_readers.hpp"
#include "food/food_schema.hpp"
#include "food/food_split.hpp"
#include "food/food_tables.hpp"

namespace qv::food {

namespace {

using Handler = std::expected<json, std::string> (*)(const db::DbPool&, const json&);

// Takes the function as a template argument, so each instance is a plain function whose address
// fits Handler; a capturing lambda wouldn't convert to that pointer.
template <auto F>
std::expected<json, std::string> without_payload(const db::DbPool& pool, const json&) {
  return F(pool);
}

// open_comanda has a third, defaulted parameter. Defaults aren't part of a function pointer's
// type, so it can't stand in the table directly; this wrapper leaves the clock at its default.
std::expected<json, std::string> open_handler(const db::DbPool& pool, const json& payload) {
  return open_comanda(pool, payload);
}

struct Operation {
  std::string_view name;
  Handler run;
};

// Names are matched exactly. An operation added here sends no message until notify also lets its
// name through.
constexpr Operation kOperations[] = {
    {"food.tables.list", without_payload<list_tables>},
    {"food.tables.save", save_table},
    {"food.tables.delete", delete_table},
    {"food.sectors.list", without_payload<list_sectors>},
    {"food.sectors.save", save_sector},
    {"food.sectors.delete", delete_sector},
    {"food.waiterReport", without_payload<waiter_report>},
    {"food.addons.save", save_addon},
    {"food.addonGroups.list", without_payload<list_addon_groups>},
    {"food.pizzaConfig.get", without_payload<get_pizza_config>},
    {"food.comanda.open", open_handler},
    {"food.comanda.get", get_comanda},
    {"food.comanda.addItem", add_comanda_item},
    {"food.addonGroups.save", save_addon_group},
    {"food.addonGroups.delete", delete_addon_group},
    {"food.addons.delete", delete_addon},
    {"food.pizzaConfig.save", save_pizza_config},
    {"food.comanda.close", close_comanda},
    {"food.comandas.list", list_comandas},
    {"food.comanda.updateMeta", update_comanda_meta},
    {"food.comanda.cancelItem", cancel_comanda_item},
    {"food.comanda.transfer", transfer_comanda},
    {"food.comanda.merge", merge_comandas},
    {"food.comanda.split", split_comanda},
    {"food.couriers.list", without_payload<list_couriers>},
    {"food.couriers.save", save_courier},
    {"food.couriers.delete", delete_courier},
    {"food.deliveries.list", list_deliveries},
    {"food.delivery.assign", assign_delivery},
    {"food.delivery.status", set_delivery_status},
};

// What the devices are told after a success, once the connection went back.
void notify(const db::DbPool& pool, std::string_view op, const json& payload, const json& reply) {
  // Operations not named here send nothing from this function. The last else below takes
  // food.tables.delete by elimination, so a name added here without its own branch would be
  // treated as a table removal.
  if (op != "food.comanda.open" && op != "food.comanda.addItem" && op != "food.tables.save" &&
      op != "food.tables.delete" && op != "food.comanda.close" && op != "food.comanda.updateMeta" &&
      op != "food.comanda.cancelItem" && op != "food.comanda.transfer" && op != "food.comanda.merge")
    return;
  const auto lan = active_food_lan_notifier();
  // Without an active notifier there is nobody to tell, and the operation's reply is still a
  // success. Each callback is also tested before its call, since it may be unset.
  if (!lan) return;
  if (op == "food.comanda.updateMeta") {
    // The larger value picks whichever side has the id: 12 in the reply and 0 in the payload give
    // 12.
    const int64_t id = std::max(arg_i64_lan(reply, "id"), arg_i64_lan(payload, "id"));
    if (id > 0 && lan->broadcast_command_updated) lan->broadcast_command_updated(pool, id, std::nullopt);
    return;
  }
  if (op == "food.comanda.cancelItem") {
    // The comanda's id is taken from the cancelled item in the reply. The contains test must come
    // first, because [] on a const json needs the key to exist.
    const int64_t id = reply.contains("item") ? arg_i64_lan(reply["item"], "ID_COMANDA") : 0;
    if (id > 0 && lan->broadcast_command_updated) lan->broadcast_command_updated(pool, id, std::nullopt);
    return;
  }
  if (op == "food.comanda.transfer") {
    const int64_t id = arg_i64_lan(reply, "comandaId");
    const int64_t old_table = arg_i64_lan(reply, "oldMesaId");
    const int64_t new_table = arg_i64_lan(reply, "novaMesaId");
    // Each table is listed once: a move from 4 to 7 gives {4, 7}, 4 to 4 gives {4}, and from no
    // table to 7 gives {7}.
    std::vector<int64_t> tables;
    if (old_table > 0) tables.push_back(old_table);
    if (new_table > 0 && new_table != old_table) tables.push_back(new_table);
    if (lan->notify_food_lan) lan->notify_food_lan(pool, id > 0, id, tables);
    return;
  }
  if (op == "food.comanda.merge") {
    const int64_t source = arg_i64_lan(reply, "origemId");
    const int64_t target = arg_i64_lan(reply, "destinoId");
    const int64_t table = arg_i64_lan(reply, "origemMesaId");
    // The source is announced with the table it came from, if it had one, and that table is
    // announced as well. The target goes out by its id alone.
    if (source > 0) {
      if (lan->broadcast_command_updated)
        lan->broadcast_command_updated(pool, source, table > 0 ? std::optional<int64_t>(table) : std::nullopt);
      if (table > 0 && lan->broadcast_table_updated) lan->broadcast_table_updated(pool, table);
    }
    if (target > 0 && lan->broadcast_command_updated) lan->broadcast_command_updated(pool, target, std::nullopt);
    return;
  }
  if (op == "food.comanda.close") {
    // A refused close with a request id is a reply too: only a sale is news.
    if (!reply.is_object() || reply.value("success", false) != true) return;
    // The comanda's own table comes with it, once.
    const int64_t id = arg_i64_lan(reply, "comandaId");
    if (id > 0 && lan->broadcast_command_updated) lan->broadcast_command_updated(pool, id, std::nullopt);
    return;
  }
  if (op == "food.comanda.open") {
    const int64_t id = arg_i64_lan(reply, "id");
    // The reply of an open names no table, so it comes from the payload. A table that already had
    // a comanda also replies with an id and is announced the same way.
    const int64_t table = arg_i64_lan(payload, "idMesa");
    std::vector<int64_t> tables;
    if (table > 0) tables.push_back(table);
    if (lan->notify_food_lan) lan->notify_food_lan(pool, id > 0, id, tables);
  } else if (op == "food.comanda.addItem") {
    const int64_t id = arg_i64_lan(payload, "comandaId");
    if (id > 0 && lan->broadcast_command_updated) lan->broadcast_command_updated(pool, id, std::nullopt);
  } else if (op == "food.tables.save") {
    const int64_t id = std::max(arg_i64_lan(reply, "id"), arg_i64_lan(payload, "id"));
    if (id > 0 && lan->broadcast_table_updated) lan->broadcast_table_updated(pool, id);
  } else {
    const int64_t id = bare_or_member_id(payload);
    if (id > 0 && lan->broadcast_table_updated) lan->broadcast_table_updated(pool, id);
  }
}

}  // namespace

DispatchOutcome food_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  const auto op = std::find_if(std::begin(kOperations), std::end(kOperations),
                               [&](const Operation& o) { return o.name == operation; });
  // This comes before the schema check, so a name that belongs to another dispatcher costs no
  // database work here.
  if (op == std::end(kOperations)) return DispatchOutcome::not_mine();
  if (auto schema = ensure_food_schema(pool); !schema) return DispatchOutcome::fail(schema.error());
  auto r = op->run(pool, payload);
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  // Must run before the next line, which moves the reply out of r.
  notify(pool, operation, payload, *r);
  return DispatchOutcome::of(std::move(*r));
}

}  // namespace qv::food

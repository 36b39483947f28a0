#include "food/ifood_poll.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_comandas.hpp"
#include "food/food_db.hpp"
#include "food/food_items.hpp"
#include "food/food_lan_notify.hpp"
#include "food/lan_read_cache.hpp"
#include "food/food_schema.hpp"
#include "food/food_write_locks.hpp"
#include "food/ifood_config.hpp"
#include "food/kitchen_dispatch.hpp"

namespace qv::food {

namespace {

constexpr std::array<std::string_view, 5> kActions = {"confirm", "startPreparation", "readyToPickup", "dispatch",
                                                      "requestCancellation"};
// Event ids asked for in one read of the recorded ones.
constexpr size_t kIdsPerRead = 100;

// A claim older than this belongs to a poll that ended (killed, a power cut)
// before it imported or handed back its events: they count as waiting again.
// One event's work is its detail and its confirmation, at most 20 s each (the
// client's limit for a whole call), and one import transaction with its
// kitchen tickets: well under a minute. A claim without its time (made before
// claims carried one) counts as old.
constexpr int64_t kStaleClaimSeconds = 600;
// A poll begins no event on a claim older than this and hands the rest back,
// so that a claim it still works on is never taken for a dead poll's: with
// one event's work on top, it ends far below the bound above.
constexpr auto kClaimWorkWindow = std::chrono::minutes(5);

// An event a poll may claim: waiting, or claimed by a poll that died. Its one
// parameter is -kStaleClaimSeconds.
#define QV_CLAIMABLE_EVENT                                                                                 \
  "(PROCESSADO = 0 OR (PROCESSADO = 2 AND (RESERVADO_EM IS NULL OR RESERVADO_EM < DATEADD(SECOND, ?, " \
  "CURRENT_TIMESTAMP))))"

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

std::string call_failure(const IfoodCallError& e, std::string_view prefix) {
  if (e.client) return "Erro ao inicializar cliente HTTP iFood: " + e.text;
  return std::string(prefix) + e.text;
}

bool success(long status) { return status >= 200 && status <= 299; }

double at_least_one(double q) { return q < 1 ? 1.0 : q; }

const json* member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string poll_message(size_t events, int64_t orders) {
  return "Sincronização concluída: " + std::to_string(events) + " evento(s), " + std::to_string(orders) +
         " pedido(s) importado(s).";
}

// The whole reply as exactly one JSON array, white space around it allowed.
json events_of(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return !parsed.is_discarded() && parsed.is_array() ? parsed : json::array();
}

std::expected<std::set<std::string>, std::string> recorded_events(const db::DbPool& pool,
                                                                  const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (size_t from = 0; from < ids.size(); from += kIdsPerRead) {
    const size_t n = std::min(kIdsPerRead, ids.size() - from);
    std::string sql = "SELECT EVENT_ID FROM FOOD_IFOOD_EVENTOS WHERE EVENT_ID IN (?";
    for (size_t i = 1; i < n; ++i) sql += ", ?";
    sql += ")";
    std::vector<db::Param> params(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(from + n));
    auto rows = query_rows(pool, sql, params);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) out.insert(arg_str(r, "EVENT_ID"));
  }
  return out;
}

// The events not seen before, written in one transaction: placed orders
// unprocessed, the other kinds done. The ids that have a row afterwards,
// whoever wrote it; none when the transaction failed.
std::set<std::string> record_events(const db::DbPool& pool, const std::vector<const json*>& events,
                                    const IfoodPollHooks& hooks) {
  if (hooks.before_recording) hooks.before_recording();
  auto kept = db::with_transaction_retrying(
      pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
      [&](db::Tx& tx) -> db::ClientResult<std::set<std::string>> {
        std::set<std::string> out;
        for (const json* e : events) {
          const std::string id = arg_str(*e, "id");
          const std::string order = arg_str(*e, "orderId");
          const std::string code = arg_str(*e, "code");
          const std::string full = arg_str(*e, "fullCode");
          const bool placed = (code == "PLC" || full == "PLACED") && !order.empty();
          const db::Param p[] = {id, order, code, full, e->dump(), int64_t{placed ? 0 : 1}};
          auto written = tx.exec(
              "INSERT INTO FOOD_IFOOD_EVENTOS (EVENT_ID, ORDER_ID, CODE, FULL_CODE, PAYLOAD_JSON, PROCESSADO) VALUES (?, "
              "?, ?, ?, ?, ?)",
              p);
          if (written) {
            out.insert(id);
            continue;
          }
          if (db::is_connection_error(written.error())) return std::unexpected(std::move(written.error()));
          // Another poll may have written it first (the unique index refused
          // ours); a value the table cannot hold leaves it unrecorded, and so
          // does the look-up of an id longer than the column, which Firebird
          // refuses as well: that one event is skipped, not the whole reply.
          const db::Param k[] = {id};
          auto there = tx.query_one("SELECT 1 FROM FOOD_IFOOD_EVENTOS WHERE EVENT_ID = ?", k);
          if (!there) {
            if (db::is_connection_error(there.error()) || db::is_lock_conflict(db::DbError::fb(there.error())))
              return std::unexpected(std::move(there.error()));
            continue;
          }
          if (*there) out.insert(id);
        }
        return out;
      });
  return kept ? std::move(*kept) : std::set<std::string>();
}

json addons_of(const json& item) {
  json out = json::array();
  const json* options = member(item, "options");
  if (!options || !options->is_array()) return out;
  for (const auto& o : *options)
    out.push_back({{"nome", arg_str(o, "name")},
                   {"quantidade", at_least_one(arg_opt_f64(o, "quantity"))},
                   {"preco", arg_opt_f64(o, "unitPrice")}});
  return out;
}

std::string address_of(const json& order) {
  const json* delivery = member(order, "delivery");
  const json* address = delivery && delivery->is_object() ? member(*delivery, "deliveryAddress") : nullptr;
  if (!address) return {};
  if (std::string formatted = arg_str(*address, "formattedAddress"); !formatted.empty()) return formatted;
  return arg_str(*address, "streetName") + ", " + arg_str(*address, "streetNumber") + " - " +
         arg_str(*address, "neighborhood");
}

struct Imported {
  int64_t id = 0;
  bool made = false;
};

// The comanda of the order with its items, and the event's mark as done, in
// one transaction: either both happen or neither.
std::expected<Imported, std::string> import_order(const db::DbPool& pool, const json& order,
                                                  const std::string& event_id) {
  const json local = ifood_order_to_local(order);
  const std::string order_id = local["orderId"];
  if (order_id.empty()) return std::unexpected(std::string("Pedido iFood sem ID."));
  const json open = {{"codigo", "IFOOD-#" + local["displayId"].get<std::string>()},
                     {"tipo", "IFOOD"},
                     {"origem", "IFOOD"},
                     {"ifoodOrderId", order_id},
                     {"clienteNome", local["clienteNome"]},
                     {"endereco", local["endereco"]},
                     {"taxaEntrega", local["taxaEntrega"]},
                     {"taxaServicoPct", 0}};
  auto out = db::with_transaction_retrying(
      pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns, [&](db::Tx& tx) -> db::ClientResult<Imported> {
        auto mark_done = [&]() -> db::ClientResult<void> {
          if (event_id.empty()) return {};
          const db::Param e[] = {event_id};
          return tx.exec("UPDATE FOOD_IFOOD_EVENTOS SET PROCESSADO = 1 WHERE EVENT_ID = ?", e);
        };
        const db::Param k[] = {order_id};
        if (!event_id.empty()) {
          // Every event of the order locked: a second placed event of it,
          // claimed by another poll (of this or another installation), waits
          // here until this comanda is committed, then finds it.
          if (auto lock = tx.query("SELECT ID FROM FOOD_IFOOD_EVENTOS WHERE ORDER_ID = ? ORDER BY ID WITH LOCK", k); !lock)
            return std::unexpected(std::move(lock.error()));
        }
        auto existing = tx.query_one("SELECT FIRST 1 ID FROM FOOD_COMANDAS WHERE IFOOD_ORDER_ID = ?", k);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (*existing) {
          const int64_t id = arg_i64_lan(row_to_json_object(std::move(**existing)), "ID");
          if (auto m = mark_done(); !m) return std::unexpected(std::move(m.error()));
          return Imported{id, false};
        }
        auto opened = open_comanda_in(tx, open);
        if (!opened) return std::unexpected(std::move(opened.error()));
        const int64_t id = arg_i64_lan(*opened, "id");
        for (const auto& item : local["itens"]) {
          // A refused item is left out, the order keeping the others; a lost
          // connection ends the import, to be tried again.
          auto added = add_comanda_item_in(tx, json{{"comandaId", id},
                                                    {"descricao", item["descricao"]},
                                                    {"quantidade", item["quantidade"]},
                                                    {"precoUnitario", item["precoUnitario"]},
                                                    {"observacoes", item["observacoes"]},
                                                    {"adicionais", item["adicionais"]}});
          if (!added && db::is_connection_error(added.error())) return std::unexpected(std::move(added.error()));
        }
        if (auto m = mark_done(); !m) return std::unexpected(std::move(m.error()));
        return Imported{id, true};
      });
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return *out;
}

void after_import(const db::DbPool& pool, const Imported& imported, bool auto_print) {
  if (!imported.made || imported.id <= 0) return;
  lan_reads_changed(false, true);
  if (const auto lan = active_food_lan_notifier(); lan && lan->notify_food_lan)
    lan->notify_food_lan(pool, true, imported.id, {});
  if (auto_print) (void)print_kitchen_tickets(pool, json{{"comandaId", imported.id}}, {.unattended = true});
}

// The events this poll alone works on until it hands them back, claimed in
// one transaction.
std::vector<json> claim(const db::DbPool& pool, const json& waiting) {
  auto mine = db::with_transaction_retrying(
      pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns, [&](db::Tx& tx) -> db::ClientResult<std::vector<json>> {
        std::vector<json> out;
        for (const auto& row : waiting) {
          const db::Param p[] = {arg_str(row, "EVENT_ID"), -kStaleClaimSeconds};
          auto n = tx.exec_count(
              "UPDATE FOOD_IFOOD_EVENTOS SET PROCESSADO = 2, RESERVADO_EM = CURRENT_TIMESTAMP WHERE EVENT_ID = ? AND "
              QV_CLAIMABLE_EVENT,
              p);
          if (!n) return std::unexpected(std::move(n.error()));
          if (*n == 1) out.push_back(row);
        }
        return out;
      });
  return mine ? std::move(*mine) : std::vector<json>();
}

void hand_back(const db::DbPool& pool, const std::string& event_id) {
  const db::Param p[] = {event_id};
  (void)exec_one(pool, "UPDATE FOOD_IFOOD_EVENTOS SET PROCESSADO = 0 WHERE EVENT_ID = ? AND PROCESSADO = 2", p);
}

// Every recorded placed event not yet turned into a comanda: those of this
// poll, those an earlier one could not finish and those of a poll that died.
int64_t import_waiting(const db::DbPool& pool, const IfoodConfig& config, const std::string& token,
                       IfoodClient& client) {
  const db::Param stale[] = {-kStaleClaimSeconds};
  auto waiting = query_rows(pool,
                            "SELECT EVENT_ID, ORDER_ID FROM FOOD_IFOOD_EVENTOS WHERE " QV_CLAIMABLE_EVENT
                            " AND ORDER_ID <> '' AND (CODE = 'PLC' OR FULL_CODE = 'PLACED') ORDER BY ID",
                            stale);
  if (!waiting) return 0;
  if (waiting->empty()) return 0;
  int64_t imported = 0;
  // Taken before the claim: never later than the stamp the server gives it.
  const auto claimed_at = std::chrono::steady_clock::now();
  for (const auto& row : claim(pool, *waiting)) {
    const std::string event_id = arg_str(row, "EVENT_ID");
    const std::string order_id = arg_str(row, "ORDER_ID");
    if (std::chrono::steady_clock::now() - claimed_at > kClaimWorkWindow) {
      hand_back(pool, event_id);
      continue;
    }
    auto detail = ifood_call(client, {.method = "GET",
                              .path = "/order/v1.0/orders/" + ifood_escape(order_id),
                              .headers = {bearer(token)}});
    json order = detail && success(detail->status) ? json::parse(detail->body, nullptr, false) : json();
    if (!order.is_object()) {
      hand_back(pool, event_id);
      continue;
    }
    auto done = import_order(pool, order, event_id);
    if (!done) {
      hand_back(pool, event_id);
      continue;
    }
    ++imported;
    after_import(pool, *done, config.auto_print);
    if (config.auto_accept)
      (void)send_ifood_order_action(token, arg_str(order, "id"), "confirm", std::nullopt, &client);
  }
  return imported;
}

}  // namespace

json ifood_order_to_local(const json& order) {
  const std::string id = arg_str(order, "id");
  std::string display = arg_str(order, "displayId");
  if (display.empty()) display = id.substr(0, std::min<size_t>(8, id.size()));
  const json* customer = member(order, "customer");
  std::string name = customer ? arg_str(*customer, "name") : std::string();
  if (name.empty()) name = "Cliente iFood";
  const json* total = member(order, "total");
  json items = json::array();
  if (const json* list = member(order, "items"); list && list->is_array())
    for (const auto& i : *list)
      items.push_back({{"descricao", arg_str(i, "name")},
                       {"quantidade", at_least_one(arg_opt_f64(i, "quantity"))},
                       {"precoUnitario", arg_opt_f64(i, "unitPrice")},
                       {"observacoes", arg_str(i, "observations")},
                       {"adicionais", addons_of(i)}});
  return json{{"orderId", id},
              {"displayId", display},
              {"clienteNome", name},
              {"endereco", address_of(order)},
              {"taxaEntrega", total ? arg_opt_f64(*total, "deliveryFee") : 0.0},
              {"itens", std::move(items)}};
}

std::expected<int64_t, std::string> import_ifood_order(const db::DbPool& pool, const json& order, bool auto_print) {
  auto done = import_order(pool, order, std::string());
  if (!done) return std::unexpected(done.error());
  after_import(pool, *done, auto_print);
  return done->id;
}

std::expected<json, std::string> poll_ifood(const db::DbPool& pool, const IfoodPollHooks& hooks) {
  auto config = load_ifood_config(pool);
  if (!config) return std::unexpected(config.error());
  auto token = valid_ifood_token(pool, *config);
  if (!token) return std::unexpected(token.error());
  // One client for the polling, the order details and the acknowledgement.
  auto client = new_ifood_client();
  if (!client) return std::unexpected(call_failure(client.error(), ""));
  IfoodRequest request{.method = "GET", .path = "/order/v1.0/events:polling", .headers = {bearer(*token)}};
  if (!config->merchant_id.empty()) request.headers.push_back("x-polling-merchants: " + config->merchant_id);
  auto reply = ifood_call(*client, request);
  if (!reply) return std::unexpected(call_failure(reply.error(), "Erro no polling iFood: "));
  if (reply->status == 204) {
    const int64_t retried = import_waiting(pool, *config, *token, *client);
    return json{{"success", true},
                {"eventsReceived", 0},
                {"ordersImported", retried},
                {"message", retried > 0 ? poll_message(0, retried) : std::string("Nenhum novo evento no iFood.")}};
  }
  if (!success(reply->status))
    return std::unexpected("iFood polling retornou HTTP " + std::to_string(reply->status) + ": " + reply->body);
  const json events = events_of(reply->body);

  std::vector<std::string> ids;
  for (const auto& e : events)
    if (std::string id = arg_str(e, "id"); !id.empty()) ids.push_back(std::move(id));
  auto known = recorded_events(pool, ids);
  std::set<std::string> recorded = known ? std::move(*known) : std::set<std::string>();
  std::vector<const json*> fresh;
  std::set<std::string> listed;
  for (const auto& e : events)
    if (std::string id = arg_str(e, "id"); !id.empty() && !recorded.contains(id) && listed.insert(id).second)
      fresh.push_back(&e);
  if (!fresh.empty()) recorded.merge(record_events(pool, fresh, hooks));
  // What the database could not keep is left unacknowledged: it comes again.
  json acknowledged = json::array();
  for (const auto& id : ids)
    if (recorded.contains(id)) acknowledged.push_back({{"id", id}});
  const int64_t imported = import_waiting(pool, *config, *token, *client);
  if (!acknowledged.empty())
    (void)ifood_call(*client, {.method = "POST",
                      .path = "/order/v1.0/events/acknowledgment",
                      .headers = {bearer(*token), "Content-Type: application/json"},
                      .body = acknowledged.dump()});
  return json{{"success", true},
              {"eventsReceived", events.size()},
              {"ordersImported", imported},
              {"message", poll_message(events.size(), imported)}};
}

std::expected<json, std::string> list_ifood_orders(const db::DbPool& pool) {
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  auto orders = query_rows(
      pool,
      "SELECT FIRST 50 c.ID, c.CODIGO, c.IFOOD_ORDER_ID, c.CLIENTE_NOME, c.STATUS, c.TAXA_ENTREGA, c.ABERTA_EM, "
      "COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = "
      "'ATIVO'), 0) AS SUBTOTAL_ITENS, (SELECT FIRST 1 e.ENDERECO FROM FOOD_ENTREGAS e WHERE e.ID_COMANDA = c.ID "
      "ORDER BY e.ID DESC) AS ENDERECO, (SELECT FIRST 1 e.STATUS FROM FOOD_ENTREGAS e WHERE e.ID_COMANDA = c.ID "
      "ORDER BY e.ID DESC) AS ENTREGA_STATUS FROM FOOD_COMANDAS c WHERE c.ORIGEM = 'IFOOD' OR c.TIPO = 'IFOOD' ORDER "
      "BY c.ID DESC");
  if (!orders) return std::unexpected(orders.error());
  auto events = query_rows(
      pool, "SELECT FIRST 30 ID, EVENT_ID, ORDER_ID, CODE, FULL_CODE, CRIADO_EM FROM FOOD_IFOOD_EVENTOS ORDER BY ID DESC");
  if (!events) return std::unexpected(events.error());
  return json{{"orders", std::move(*orders)}, {"events", std::move(*events)}};
}

std::expected<json, std::string> send_ifood_order_action(std::string_view token, std::string_view order_id,
                                                         std::string_view action, const std::optional<json>& body,
                                                         IfoodClient* client) {
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    return std::unexpected("Ação iFood não suportada: " + std::string(action));
  IfoodRequest request{.method = "POST",
                       .path = "/order/v1.0/orders/" + ifood_escape(order_id) + "/" + std::string(action),
                       .headers = {bearer(token)}};
  if (body) {
    request.headers.push_back("Content-Type: application/json");
    request.body = body->dump();
  }
  auto reply = client ? ifood_call(*client, request) : ifood_call(request);
  const std::string name(action);
  if (!reply) return std::unexpected(call_failure(reply.error(), "Falha ao enviar ação '" + name + "' ao iFood: "));
  if (!success(reply->status))
    return std::unexpected("iFood '" + name + "' retornou HTTP " + std::to_string(reply->status) + ": " + reply->body);
  return json{{"success", true}, {"status", reply->status}, {"action", name}, {"orderId", std::string(order_id)}};
}

std::expected<json, std::string> ifood_order_action(const db::DbPool& pool, const json& payload) {
  const std::string order_id = arg_str(payload, "orderId");
  const std::string action = arg_str(payload, "action");
  const std::string reason = arg_str(payload, "reason");
  if (order_id.empty() || action.empty())
    return std::unexpected(std::string("Informe o orderId e a ação do pedido iFood."));
  auto config = load_ifood_config(pool);
  if (!config) return std::unexpected(config.error());
  auto token = valid_ifood_token(pool, *config);
  if (!token) return std::unexpected(token.error());
  std::optional<json> body;
  if (action == "requestCancellation")
    body = json{{"reason", reason.empty() ? std::string("Cancelado pelo estabelecimento") : reason},
                {"cancellationCode", "501"}};
  return send_ifood_order_action(*token, order_id, action, body);
}

}  // namespace qv::food

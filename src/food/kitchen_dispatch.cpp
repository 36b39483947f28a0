#include "food/kitchen_dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "devices/raw_print.hpp"
#include "food/food_comandas.hpp"
#include "food/food_db.hpp"
#include "food/food_lan_notify.hpp"
#include "food/lan_read_cache.hpp"
#include "food/food_schema.hpp"
#include "food/kitchen_tickets.hpp"

namespace qv::food {

namespace {

// A JSON integer unchanged, a fraction truncated toward zero and saturated,
// anything that is not a number 0.
int64_t int_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t member_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it == obj.end() ? 0 : int_of(*it);
}


struct RelaySlot {
  std::mutex m;
  std::function<void(std::string_view)> relay;
};

RelaySlot& relay_slot() {
  static RelaySlot s;
  return s;
}

void tell_desktop(std::string_view reason) {
  std::function<void(std::string_view)> relay;
  {
    std::lock_guard lock(relay_slot().m);
    relay = relay_slot().relay;
  }
  if (relay) relay(reason);
}

constexpr std::string_view kMarkPrinted =
    "UPDATE FOOD_COMANDA_ITENS SET IMPRESSO_COZINHA = 1, PROD_STATUS = CASE WHEN COALESCE(PROD_STATUS, "
    "'PENDING_SEND') IN ('PENDING_SEND', 'RECEIVED_BY_SERVER') THEN 'SENT_TO_PRODUCTION' ELSE PROD_STATUS END, "
    "ENVIADO_EM = COALESCE(ENVIADO_EM, CURRENT_TIMESTAMP) WHERE ID = ?";

// Each statement commits on its own; the first failure ends the marking and
// leaves the rest pending for the next print.
void mark_printed(const db::DbPool& pool, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  (void)db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    for (const int64_t id : ids) {
      const db::Param p[] = {static_cast<int32_t>(id)};
      if (auto r = c.exec(kMarkPrinted, p); !r) return std::unexpected(std::move(r.error()));
    }
    return {};
  });
  lan_reads_changed(false, true);  // the tables count the items still to print
}

}  // namespace

// Prints of one comanda take turns, so that two callers at the same moment
// (the screen and a waiter's device) never print the same pending item twice.
std::mutex& comanda_print_lock(int64_t comanda_id) {
  static std::array<std::mutex, 64> locks;
  return locks[static_cast<uint64_t>(comanda_id) % locks.size()];
}

void install_food_desktop_relay(std::function<void(std::string_view reason)> relay) {
  std::lock_guard lock(relay_slot().m);
  relay_slot().relay = std::move(relay);
}

std::string sectors_not_sent(const json& printed) {
  std::vector<std::string> names;
  if (auto t = printed.find("tickets"); t != printed.end() && t->is_array())
    for (const auto& ticket : *t) {
      std::string name = ticket.value("sectorName", "");
      if (ticket.value("sentRaw", false) != true && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
    }
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

std::expected<json, std::string> print_kitchen_tickets(const db::DbPool& pool, const json& payload,
                                                       KitchenPrintOptions options) {
  const int64_t comanda_id = member_int(payload, "comandaId");
  const bool reprint = payload.is_object() && payload.contains("reimpressao") && payload["reimpressao"] == true;
  const int64_t cancel_item = member_int(payload, "cancelItemId");
  const bool cancellation = cancel_item >= 1;

  std::unique_lock serial(comanda_print_lock(comanda_id), std::defer_lock);
  if (!options.lock_held) serial.lock();
  auto detail = get_comanda(pool, json{{"id", comanda_id}});
  if (!detail) return std::unexpected(std::move(detail.error()));
  const json empty = json::object();
  const json& comanda = detail->contains("comanda") ? (*detail)["comanda"] : empty;
  const json* items = detail->contains("itens") && (*detail)["itens"].is_array() ? &(*detail)["itens"] : nullptr;

  std::map<int64_t, json> groups;
  size_t selected = 0;
  if (items)
    for (const auto& item : *items) {
      bool take = false;
      if (cancellation)
        take = member_int(item, "ID") == cancel_item;
      else
        take = arg_str(item, "STATUS") == "ATIVO" && (reprint || member_int(item, "IMPRESSO_COZINHA") == 0);
      if (!take) continue;
      auto& g = groups[member_int(item, "ID_SETOR_IMP")];
      if (g.is_null()) g = json::array();
      g.push_back(item);
      ++selected;
    }
  if (selected == 0)
    return json{{"success", true}, {"ticketsCount", 0}, {"message", kNothingPendingForKitchen}, {"tickets", json::array()}};

  auto sector_rows = query_rows(pool, "SELECT * FROM FOOD_SETORES_IMP");
  if (!sector_rows) return std::unexpected(std::move(sector_rows.error()));
  std::map<int64_t, const json*> sectors;
  for (const auto& s : *sector_rows) sectors[member_int(s, "ID")] = &s;

  const auto now = std::chrono::system_clock::now();
  json tickets = json::array();
  std::vector<int64_t> printed, reached;
  for (const auto& [sector_id, group] : groups) {
    std::string name = "Cozinha Geral", printer, mode = "ESCPOS";
    if (auto it = sectors.find(sector_id); it != sectors.end()) {
      if (auto n = arg_str(*it->second, "NOME"); !n.empty()) name = std::move(n);
      printer = arg_str(*it->second, "IMPRESSORA");
      if (auto t = arg_str(*it->second, "TIPO_ENVIO"); !t.empty()) mode = std::move(t);
    }
    const std::string bytes = build_escpos_ticket(name, comanda, group, cancellation, reprint, now);
    std::string html = build_html_ticket(name, comanda, group, cancellation, reprint, now);
    bool sent = false;
    json raw_error = nullptr;
    if (mode == "ESCPOS" && !printer.empty()) {
      if (auto r = devices::print_raw_bytes(printer, bytes); r)
        sent = true;
      else
        raw_error = r.error();
    }
    for (const auto& item : group) {
      printed.push_back(member_int(item, "ID"));
      if (sent) reached.push_back(printed.back());
    }
    tickets.push_back(json{{"sectorId", sector_id},
                           {"sectorName", name},
                           {"printerName", printer},
                           {"tipoEnvio", mode},
                           {"sentRaw", sent},
                           {"rawError", std::move(raw_error)},
                           {"itemsCount", group.size()},
                           {"html", std::move(html)}});
  }

  const std::vector<int64_t>& produced = options.unattended ? reached : printed;
  if (!cancellation) mark_printed(pool, produced);
  if (serial.owns_lock()) serial.unlock();

  json reply{{"success", true},
             {"ticketsCount", tickets.size()},
             {"itemsMarked", printed.size()},
             {"markedItemIds", cancellation ? std::vector<int64_t>{} : produced},
             {"tickets", std::move(tickets)}};
  if (options.unattended && !cancellation && reached.size() < printed.size()) {
    std::fprintf(stderr, "[Quintavelor Food] Itens não enviados à cozinha na comanda #%lld: %s\n",
                 static_cast<long long>(comanda_id), sectors_not_sent(reply).c_str());
    tell_desktop("kitchen_print_pending");
  }
  if (!produced.empty() || cancellation) {
    const auto& ids = cancellation ? printed : produced;
    if (auto lan = active_food_lan_notifier(); lan && lan->broadcast_item_status && !ids.empty())
      lan->broadcast_item_status(pool, comanda_id, ids, cancellation);
  }
  return reply;
}

std::expected<json, std::string> list_kitchen_pending(const db::DbPool& pool) {
  if (auto s = ensure_food_schema(pool); !s) return std::unexpected(s.error());
  return query_rows(pool,
                    "SELECT i.ID, i.ID_COMANDA, c.CODIGO AS COMANDA_CODIGO, c.TIPO, m.NOME AS MESA_NOME,\n"
                    "i.DESCRICAO, i.QUANTIDADE, i.OBSERVACOES, i.CRIADO_EM,\n"
                    "COALESCE(s.NOME, 'Cozinha Geral') AS SETOR_NOME\n"
                    "FROM FOOD_COMANDA_ITENS i\n"
                    "JOIN FOOD_COMANDAS c ON c.ID = i.ID_COMANDA\n"
                    "LEFT JOIN FOOD_MESAS m ON m.ID = c.ID_MESA\n"
                    "LEFT JOIN FOOD_SETORES_IMP s ON s.ID = i.ID_SETOR_IMP\n"
                    "WHERE c.STATUS IN ('ABERTA', 'FECHAMENTO') AND i.STATUS = 'ATIVO' AND i.IMPRESSO_COZINHA = 0\n"
                    "ORDER BY i.CRIADO_EM ASC");
}

DispatchOutcome food_kitchen_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  std::expected<json, std::string> r;
  if (operation == "food.kitchen.print")
    r = print_kitchen_tickets(pool, payload);
  else if (operation == "food.kitchen.pending")
    r = list_kitchen_pending(pool);
  else
    return DispatchOutcome::not_mine();
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

}  // namespace qv::food

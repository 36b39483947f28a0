#include "app/router.hpp"

#include <algorithm>
#include <exception>

#include "app/channel_map.hpp"
#include "common/text.hpp"
#include "food/lan_read_cache.hpp"

namespace qv::app {

namespace {

constexpr size_t kCustomersProducts = 4;  // customers_products_dispatch
constexpr size_t kSuppliers = 10;         // suppliers_dispatch
constexpr size_t kReportsAnalytics = 14;  // reports_analytics_dispatch

DispatchOutcome call(const ChainFn& fn, const db::DbPool& pool, std::string_view op, const json& payload) {
  if (!fn) return DispatchOutcome::not_mine();
  return fn(pool, op, payload);
}

// Customers and suppliers found by one typed text, in one list sorted by name.
json merged_entity_search(const db::DbPool& pool, const json& payload, const Router& r) {
  std::vector<json> found;
  auto add = [&](const DispatchOutcome& o) {
    if (o.is_value() && o.value.is_array())
      for (const auto& e : o.value) found.push_back(e);
  };
  add(call(r.chain[kCustomersProducts].fn, pool, "customers.searchEntities", payload));
  add(call(r.chain[kSuppliers].fn, pool, "suppliers.searchEntities", payload));
  if (found.size() >= 2) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      std::string key;
      if (found[i].is_object())
        if (auto it = found[i].find("NOME"); it != found[i].end() && it->is_string())
          key = common::to_upper_unicode(it->get_ref<const std::string&>());
      keys.emplace_back(std::move(key), i);
    }
    // Byte order of the UTF-8 keys; equal keys keep customers before suppliers.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> sorted;
    sorted.reserve(found.size());
    for (auto& k : keys) sorted.push_back(std::move(found[k.second]));
    found = std::move(sorted);
  }
  json out = json::array();
  for (auto& e : found) out.push_back(std::move(e));
  return out;
}

DispatchOutcome internal_failure(const char* what) {
  return DispatchOutcome::fail(std::string("Falha interna ao executar operação: ") + what);
}

DispatchOutcome route(const db::DbPool& pool, std::string_view channel, const json& payload, const Router& r) {
  if (channel == "db-search-entities") return DispatchOutcome::of(merged_entity_search(pool, payload, r));
  if (channel == "read-image-data-url") return DispatchOutcome::of(read_image_channel(pool, payload, r.logo));

  if (auto o = dispatch_without_db(channel, payload, r, true); !o.is_not_mine()) return o;

  auto mapped = legacy_channel_method(channel, payload);
  if (!mapped) return DispatchOutcome::fail("Canal IPC não mapeado: " + std::string(channel));
  const std::string_view op = mapped->operation;

  std::optional<json> args;  // made on first need: a copy of the payload
  auto dispatch_args = [&]() -> const json& {
    if (!args) args = make_dispatch_args(mapped->payload);
    return *args;
  };
  for (size_t i = 0; i < r.chain.size(); ++i) {
    const ChainSlot& slot = r.chain[i];
    if (!slot.fn) continue;
    const bool wants_args = slot.given == Given::Args ||
                            (slot.given == Given::ArgsForWrites && (op == "sales.finalize" || op == "sales.cancel"));
    DispatchOutcome o = slot.fn(pool, op, wants_args ? dispatch_args() : mapped->payload);
    if (o.is_not_mine()) continue;
    if (i == kReportsAnalytics && channel == "get-operacoes-report" && o.is_value())
      o.value = json{{"success", true}, {"data", std::move(o.value)}};
    return o;
  }
  return DispatchOutcome::fail("Nenhum dispatcher tratou o método: " + std::string(op) + " (canal: " +
                               std::string(channel) + ")");
}

// A channel named for reading (one of its words says so) changes nothing the
// waiters' devices read; any other call may have changed a product, a price,
// a sector, a table or a comanda, so their stored menu and tables are read
// again. A write taken for a read is seen by the devices at the entries' age
// bound.
bool reads_only(std::string_view channel) {
  static constexpr std::string_view kReadWords[] = {"list",   "get",     "search",  "status", "report",
                                                    "find",   "lookup",  "pending", "check",  "resolve",
                                                    "preview", "load",   "export",  "count",  "summary"};
  while (!channel.empty()) {
    const auto dash = channel.find('-');
    const std::string_view word = channel.substr(0, dash);
    for (std::string_view w : kReadWords)
      if (word == w) return true;
    if (dash == std::string_view::npos) break;
    channel.remove_prefix(dash + 1);
  }
  return false;
}

}  // namespace

DispatchOutcome dispatch_channel(const db::DbPool& pool, std::string_view channel, const json& payload,
                                 const Router& router) {
  // No library exception crosses a worker: it becomes the call's failure.
  DispatchOutcome out = [&] {
    try {
      return route(pool, channel, payload, router);
    } catch (const std::exception& e) {
      return internal_failure(e.what());
    } catch (...) {
      return internal_failure("exceção desconhecida");
    }
  }();
  // After the call's commit, so that a device's next read sees it.
  if (!reads_only(channel)) food::lan_reads_changed(true, true);
  return out;
}

DispatchOutcome dispatch_without_db(std::string_view channel, const json& payload, const Router& r, bool pool_held) {
  try {
    auto mapped = legacy_channel_method(channel, payload);
    if (!mapped) return DispatchOutcome::not_mine();
    const std::string_view op = mapped->operation;
    if (op == "system.version") return DispatchOutcome::of(std::string(kAppVersion));
    if (r.printing_without_db)
      if (auto o = r.printing_without_db(op, mapped->payload, pool_held); !o.is_not_mine()) return o;
    if (r.server_api)
      if (auto o = r.server_api(op, mapped->payload); !o.is_not_mine()) return o;
    if (op == "system.reportClientError" && r.record_client_error) return r.record_client_error(mapped->payload);
    return DispatchOutcome::not_mine();
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  } catch (...) {
    return internal_failure("exceção desconhecida");
  }
}

}  // namespace qv::app

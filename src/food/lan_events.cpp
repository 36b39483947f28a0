/*
 * Carries food events to the connected devices through a fixed ring of shared messages. A builder
 * loads or fills an event, broadcast_lan_event turns it into JSON, and send stores it under the
 * channel lock and then runs the registered wakes. Each receiver holds its own position and pulls
 * messages with receive, so a slow one loses old messages instead of holding up the sender. The
 * last function installs lambdas that narrow the desktop's 64-bit ids and forward to these
 * builders.
 */
#include "food/lan_events.hpp"

#include <limits>
#include <shared_mutex>

#include "food/food_lan_notify.hpp"
#include "food/lan_server.hpp"

namespace qv::food {

// ---------------------------------------------------------------- the channel

LanEventChannel::Receiver LanEventChannel::subscribe() {
  // A receiver starts at the current head, so it gets only messages sent after this call.
  std::lock_guard l(m_);
  ++receivers_;
  return Receiver{head_};
}

void LanEventChannel::unsubscribe() {
  std::lock_guard l(m_);
  // The check keeps the unsigned count from wrapping at zero, which would make send and
  // broadcast_lan_event believe that receivers exist.
  if (receivers_ > 0) --receivers_;
}

bool LanEventChannel::send(LanBroadcastMessage message) {
  auto entry = std::make_shared<const LanBroadcastMessage>(std::move(message));
  std::shared_ptr<const Wakes> wakes;
  std::shared_ptr<const LanBroadcastMessage> overwritten;  // freed outside the lock
  {
    std::lock_guard l(m_);
    // With nobody subscribed nothing is stored and head_ stays put, so false means the message was
    // dropped.
    if (receivers_ == 0) return false;
    overwritten = std::exchange(ring_[head_ % kCapacity], std::move(entry));
    ++head_;
    wakes = wakes_;
  }
  // The wakes run from a snapshot after the lock is released, so a wake may call receive without
  // deadlocking on m_. An owner removed in the meantime can still be called once from that
  // snapshot.
  if (wakes)
    for (const auto& [owner, wake] : *wakes) wake();
  return true;
}

std::shared_ptr<const LanBroadcastMessage> LanEventChannel::receive(Receiver& r) {
  std::lock_guard l(m_);
  if (r.next >= head_) return nullptr;
  // head_ and next count messages and are reduced to a slot only on access. With a capacity of 4,
  // head_ 10 and next 3, seven are unread but four are kept: next jumps to 6 and messages 6 to 9
  // follow.
  if (head_ - r.next > kCapacity) r.next = head_ - kCapacity;  // the lost ones are skipped
  return ring_[r.next++ % kCapacity];
}

void LanEventChannel::set_wake(const void* owner, std::function<void()> wake) {
  std::lock_guard l(m_);
  // The list is rebuilt and swapped, never edited in place, because a send may be walking the old
  // one without the lock. An owner has at most one wake: a new one replaces it, an empty function
  // removes it.
  auto next = std::make_shared<Wakes>();
  if (wakes_)
    for (const auto& w : *wakes_)
      if (w.first != owner) next->push_back(w);
  if (wake) next->emplace_back(owner, std::move(wake));
  wakes_ = next->empty() ? nullptr : std::shared_ptr<const Wakes>(std::move(next));
}

unsigned LanEventChannel::receivers() const {
  std::lock_guard l(m_);
  return receivers_;
}

// ---------------------------------------------------------------- the record

std::string lan_event_json(const LanEvent& e) {
  std::string out;
  out.reserve(256);
  out += "{\"eventType\":";
  write_json_string(e.event_type, out);
  if (e.table) {
    out += ",\"table\":";
    write_table_summary(*e.table, out);
  }
  if (e.command) {
    out += ",\"command\":";
    write_command_summary(*e.command, out);
  }
  // The key is appended as it stands, so it must need no escaping; only the value passes through
  // write_json_string. The leading comma is valid because eventType always comes first.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":";
    write_json_string(*v, out);
  };
  text("itemId", e.item_id);
  text("commandId", e.command_id);
  text("sector", e.sector);
  text("status", e.status);
  text("productId", e.product_id);
  if (e.available) out += *e.available ? ",\"available\":true" : ",\"available\":false";
  text("message", e.message);
  out += ",\"timestampMillis\":";
  out += std::to_string(e.timestamp_millis);
  out += '}';
  return out;
}

void broadcast_lan_event(LanEventChannel& events, const std::optional<std::string>& target, const LanEvent& event) {
  // Without a receiver the text is not even written.
  if (events.receivers() == 0) return;
  (void)events.send(LanBroadcastMessage{lan_event_json(event), target});
}

// ---------------------------------------------------------------- builders

namespace {

// A 32-bit decimal with an optional sign and digits only.
std::optional<std::int32_t> read_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The length limit keeps the 64-bit sum below from overflowing before the range check.
  if (s.empty() || s.size() > 11) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // The sign is applied before the range check, so "-2147483648" is accepted while "2147483648" is
  // not.
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

bool clients_connected() { return food_lan_state().connected_clients.load(std::memory_order_relaxed) > 0; }

bool server_runs() {
  FoodLanState& state = food_lan_state();
  std::lock_guard l(state.server_lock);
  return state.server.has_value();
}

// The desktop hands 64-bit ids; one beyond 32 bits names no row.
std::optional<std::int32_t> narrow(std::int64_t id) {
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(id);
}

}  // namespace

void broadcast_table_updated(LanEventChannel& events, const db::DbPool& pool, std::int32_t table_id) {
  if (table_id < 1) return;  // no listed table has it
  auto tables = load_table_summaries(pool);
  // A failed load ends quietly; the caller is not told that no event went out.
  if (!tables) return;
  const std::string id = std::to_string(table_id);
  for (auto& t : *tables) {
    if (t.id != id) continue;
    LanEvent e;
    e.event_type = "TABLE_UPDATED";
    e.table = std::move(t);
    e.timestamp_millis = now_millis();
    broadcast_lan_event(events, std::nullopt, e);
    return;
  }
}

void broadcast_command_updated(LanEventChannel& events, const db::DbPool& pool, std::int32_t comanda_id,
                               bool has_table, std::int32_t table_id) {
  std::optional<std::int32_t> table;
  if (has_table) table = table_id;
  auto summary = load_command_summary(pool, comanda_id);
  if (summary && *summary) {
    // The table id must be read before the summary is moved into the event below. Text that is no
    // 32-bit number gives no table event.
    if (!has_table) table = (*summary)->table_id ? read_i32(*(*summary)->table_id) : std::nullopt;
    LanEvent e;
    e.event_type = "COMMAND_UPDATED";
    e.command = std::move(**summary);
    e.timestamp_millis = now_millis();
    broadcast_lan_event(events, std::nullopt, e);
  }
  if (table) broadcast_table_updated(events, pool, *table);
}

void notify_food_lan(const db::DbPool& pool, bool has_comanda, std::int32_t comanda_id,
                     const std::vector<std::int32_t>& table_ids) {
  if (!clients_connected()) return;
  LanEventChannel& events = food_lan_state().events;
  if (has_comanda) {
    // The first listed table stands in for the comanda's own; with an empty list the table comes
    // from the loaded summary.
    if (!table_ids.empty())
      broadcast_command_updated(events, pool, comanda_id, true, table_ids.front());
    else
      broadcast_command_updated(events, pool, comanda_id, false, 0);
  }
  for (std::int32_t t : table_ids)
    if (t >= 1) broadcast_table_updated(events, pool, t);
}

void broadcast_item_status(const db::DbPool& pool, std::int32_t comanda_id, const std::vector<std::int64_t>& item_ids,
                           bool cancelled) {
  if (!clients_connected()) return;
  LanEventChannel& events = food_lan_state().events;
  const std::int64_t now = now_millis();
  for (std::int64_t item : item_ids) {
    LanEvent e;
    e.event_type = "ORDER_ITEM_STATUS_CHANGED";
    e.item_id = std::to_string(item);
    e.command_id = std::to_string(comanda_id);
    e.sector = "KITCHEN";
    e.status = cancelled ? "CANCELLED" : "SENT_TO_PRODUCTION";
    e.timestamp_millis = now;
    broadcast_lan_event(events, std::nullopt, e);
  }
  // Sent once after all the items, so the comanda and its table are loaded a single time per
  // batch.
  broadcast_command_updated(events, pool, comanda_id, false, 0);
}

void broadcast_product_availability(std::int64_t product_id, bool available) {
  // The cheap atomic check comes first, so server_lock is not taken while no client is connected.
  if (!clients_connected() || !server_runs()) return;
  LanEvent e;
  e.event_type = "PRODUCT_AVAILABILITY_CHANGED";
  e.product_id = std::to_string(product_id);
  e.available = available;
  e.timestamp_millis = now_millis();
  broadcast_lan_event(food_lan_state().events, std::nullopt, e);
}

void broadcast_session_revoked(LanEventChannel& events, std::string_view terminal_id, std::string_view message) {
  LanEvent e;
  e.event_type = "SESSION_REVOKED";
  e.message = std::string(message);
  e.timestamp_millis = now_millis();
  // The target is set here, while the other builders pass none.
  broadcast_lan_event(events, std::string(terminal_id), e);
}

void notify_desktop(FoodLanState& state, std::string_view reason) {
  // The shared lock is held through the call, so the notifier must not take notifier_lock
  // exclusively itself.
  std::shared_lock l(state.notifier_lock);
  if (state.notifier) state.notifier(reason);
}

void install_food_lan_event_builders() {
  FoodLanNotifier n;
  n.active = [] { return clients_connected() && server_runs(); };
  n.notify_food_lan = [](const db::DbPool& pool, bool comanda_changed, int64_t comanda_id,
                         const std::vector<int64_t>& tables) {
    auto id = narrow(comanda_id);
    std::vector<std::int32_t> t;
    for (int64_t v : tables)
      if (auto n32 = narrow(v)) t.push_back(*n32);
    // A comanda id beyond 32 bits drops only the comanda part: 5000000000 with tables {4} still
    // announces table 4.
    notify_food_lan(pool, comanda_changed && id.has_value(), id.value_or(0), t);
  };
  n.broadcast_command_updated = [](const db::DbPool& pool, int64_t comanda_id, std::optional<int64_t> table_id) {
    if (!clients_connected()) return;
    auto id = narrow(comanda_id);
    if (!id) return;
    // A table id that does not fit counts as not given, so the comanda's own table is used.
    std::optional<std::int32_t> table = table_id ? narrow(*table_id) : std::nullopt;
    broadcast_command_updated(food_lan_state().events, pool, *id, table.has_value(), table.value_or(0));
  };
  n.broadcast_table_updated = [](const db::DbPool& pool, int64_t table_id) {
    if (!clients_connected()) return;
    if (auto id = narrow(table_id)) broadcast_table_updated(food_lan_state().events, pool, *id);
  };
  n.broadcast_item_status = [](const db::DbPool& pool, int64_t comanda_id, const std::vector<int64_t>& items,
                               bool cancelled) {
    if (auto id = narrow(comanda_id)) broadcast_item_status(pool, *id, items, cancelled);
  };
  install_food_lan_notifier(std::move(n));
}

}  // namespace qv::food

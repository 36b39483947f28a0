#include "food/lan_ws.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <set>

#include "food/lan_server.hpp"

namespace qv::food {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The library's server preset pings a quiet device after 150 s and drops it
// 150 s later; a device here is never pinged and may stay quiet for ever.
websocket::stream_base::timeout session_timeouts() {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// The library writes the switch and its own refusals; they carry the same
// cross-origin headers as every other reply of the server.
websocket::stream_base::decorator cors_decorator() {
  return websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "*");
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  });
}

// A device sends nothing the server reads; a larger frame is a fault.
constexpr std::size_t kReadMessageMax = 64 * 1024;
constexpr auto kLoginWatch = std::chrono::milliseconds(250);

struct WsSession {
  WsSession(beast::tcp_stream s, std::string terminal, std::string key)
      : ws(std::move(s)), wake(ws.get_executor()), terminal_id(std::move(terminal)), session_key(std::move(key)) {}
  ~WsSession() {
    if (!counted) return;
    FoodLanState& state = food_lan_state();
    state.events.unsubscribe();
    state.connected_clients.fetch_sub(1);
  }
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;  // never expires: cancelled to wake the forwarder
  LanEventChannel::Receiver rx;
  std::string terminal_id, session_key;
  bool counted = false;     // subscribed and in connected_clients
  bool login_gone = false;  // its login expired or was removed
  bool ended = false;       // the reading side ended
};

void drop_socket(WsSession& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s.ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s.ws).socket().close(ec);
}

}  // namespace

struct LanWsHub {
  explicit LanWsHub(asio::io_context& i) : io(i), watch(i) {}
  asio::io_context& io;
  asio::steady_timer watch;
  bool stopped = false;
  std::set<std::shared_ptr<WsSession>> open;  // I/O thread only
};

std::shared_ptr<LanWsHub> make_ws_hub(asio::io_context& io) { return std::make_shared<LanWsHub>(io); }

std::size_t ws_connections(const LanWsHub& hub) { return hub.open.size(); }

void wake_ws_connections(LanWsHub& hub) {
  for (const auto& s : hub.open) s->wake.cancel();
}

namespace {

// Marks the connections whose login is past its time or no longer held
// (revoked, swept, replaced by newer logins). The table is only read: the
// gate keeps telling an expired login from an unknown one.
void check_logins(LanWsHub& hub) {
  if (hub.open.empty()) return;
  std::vector<WsSession*> gone;
  {
    const std::int64_t now = now_millis();
    FoodLanState& state = food_lan_state();
    std::lock_guard l(state.sessions_lock);
    for (const auto& s : hub.open) {
      if (s->login_gone) continue;
      auto it = state.sessions.find(s->session_key);
      if (it == state.sessions.end() || it->second.expires_at_millis <= now) gone.push_back(s.get());
    }
  }
  for (WsSession* s : gone) {
    s->login_gone = true;
    s->wake.cancel();
  }
}

asio::awaitable<void> watch_logins(std::shared_ptr<LanWsHub> hub) {
  beast::error_code ec;
  while (!hub->stopped) {
    hub->watch.expires_after(kLoginWatch);
    co_await hub->watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (hub->stopped) break;
    check_logins(*hub);
  }
}

asio::awaitable<void> forward_lan_events(std::shared_ptr<WsSession> s) {
  LanEventChannel& events = food_lan_state().events;
  beast::error_code ec;
  while (!s->ended) {
    auto m = events.receive(s->rx);
    if (!m) {
      if (s->login_gone) {
        // The login ended: what was sent before it is delivered, then the
        // close frame (no status) goes out and nothing more.
        const websocket::close_reason none{websocket::close_code::none};
        co_await s->ws.async_close(none, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (m->target && *m->target != s->terminal_id) continue;
    // By the event's own type, which the text opens with: the same word in a
    // typed text further in (a table's label) is no revocation.
    const bool revoked = m->text.starts_with(R"({"eventType":"SESSION_REVOKED",)");
    co_await s->ws.async_write(asio::buffer(m->text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (revoked) {
      const websocket::close_reason none{websocket::close_code::none};
      co_await s->ws.async_close(none, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
  }
}

}  // namespace

void start_ws_login_watch(const std::shared_ptr<LanWsHub>& hub) {
  asio::co_spawn(hub->io, watch_logins(hub), asio::detached);
}

void drop_ws_connections(LanWsHub& hub) {
  hub.stopped = true;
  hub.watch.cancel();
  for (const auto& s : hub.open) {
    s->ended = true;
    s->wake.cancel();
    drop_socket(*s);
  }
}

bool valid_ws_handshake(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  auto key = req.find(http::field::sec_websocket_key);
  auto version = req.find(http::field::sec_websocket_version);
  return key != req.end() && !key->value().empty() && version != req.end() && version->value() == "13";
}

asio::awaitable<void> refuse_ws_handshake(beast::tcp_stream& stream, http::request<http::string_body> req) {
  websocket::stream<beast::tcp_stream&> ws(stream);
  ws.set_option(cors_decorator());
  beast::error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> run_lan_ws_session(std::shared_ptr<LanWsHub> hub, beast::tcp_stream stream,
                                         http::request<http::string_body> req, std::string terminal_id,
                                         std::string session_key) {
  stream.expires_never();  // the WebSocket layer keeps its own times
  auto s = std::make_shared<WsSession>(std::move(stream), std::move(terminal_id), std::move(session_key));
  s->ws.set_option(session_timeouts());
  s->ws.set_option(cors_decorator());
  s->ws.read_message_max(kReadMessageMax);
  s->ws.auto_fragment(false);  // one event, one frame
  s->ws.text(true);
  beast::error_code ec;
  co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || hub->stopped) co_return;  // the device went away: no session
  FoodLanState& state = food_lan_state();
  s->rx = state.events.subscribe();
  state.connected_clients.fetch_add(1);
  s->counted = true;
  hub->open.insert(s);
  asio::co_spawn(hub->io, forward_lan_events(s), asio::detached);
  beast::flat_buffer buffer;
  while (!s->ended) {
    co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  s->ended = true;
  s->wake.cancel();
  drop_socket(*s);
  hub->open.erase(s);
}

}  // namespace qv::food

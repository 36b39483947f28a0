// The food LAN server's sockets: one I/O thread accepts, parses, answers the
// refusals and writes, and carries the WebSocket connections (lan_ws.cpp);
// the route bodies (database, printing) run on four workers, so a slow
// database never stalls the sockets or the events.
#include <pthread.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_frame.hpp"
#include "food/lan_read_cache.hpp"
#include "food/lan_server.hpp"
#include "food/lan_ws.hpp"
#include "platform/http_drain.hpp"

namespace qv::food {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kRequestTime = std::chrono::seconds(30);
constexpr auto kIdleTime = std::chrono::seconds(60);
// A request head takes a device a fraction of a second; a socket that has
// not sent one by then only holds a place another device needs.
constexpr auto kHeadTime = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 256;
// One machine on the shop's network cannot take every place: the tablets of
// a busy evening are a few dozen at most, each on its own address.
constexpr std::size_t kMaxPerAddress = 32;
constexpr int kRouteWorkers = 4;

void name_thread(std::string name) {
  if (name.size() > 15) name.resize(15);  // what Linux keeps of a thread's name
  pthread_setname_np(pthread_self(), name.c_str());
}

void log_line(const std::string& text) { std::fprintf(stderr, "[Quintavelor Food LAN] %s\n", text.c_str()); }

void record_error(const std::string& text) {
  FoodLanState& state = food_lan_state();
  std::lock_guard l(state.last_error_lock);
  state.last_error = text;
}

struct Connection {
  Connection(tcp::socket s, std::string a) : stream(std::move(s)), address(std::move(a)) {}
  beast::tcp_stream stream;
  std::string address;  // the peer's, as counted against its share
  bool busy = false;    // a request is being answered
  bool idle = false;    // kept alive after a reply, waiting for the next request
  bool counted = true;  // holds a place in the server's counts
};

}  // namespace

struct LanServerHandle {
  explicit LanServerHandle(std::uint16_t p) : port(p) {}
  std::uint16_t port;
  asio::io_context io{1};
  asio::io_context work;
  tcp::acceptor acceptor{io};
  asio::steady_timer last_seen_turn{io};
  bool stopping = false;                         // I/O thread only
  std::set<std::shared_ptr<Connection>> open;    // I/O thread only
  std::map<std::string, std::size_t> per_address;  // I/O thread only: plain connections by peer address
  std::vector<LanRoute> routes = lan_routes();
  std::shared_ptr<LanWsHub> ws = make_ws_hub(io);
  std::atomic<bool> wake_posted{false};  // one wake of the sockets in flight at most
  bool drained = false;                   // I/O thread only: the devices' sockets are gone
};

namespace {

using Request = http::request<http::string_body>;

// Gives the connection's place back; safe to call twice.
void release(LanServerHandle& h, const std::shared_ptr<Connection>& conn) {
  if (!conn->counted) return;
  conn->counted = false;
  h.open.erase(conn);
  if (auto it = h.per_address.find(conn->address); it != h.per_address.end() && --it->second == 0)
    h.per_address.erase(it);
}

// Ends one kept-alive connection waiting between requests (of `address`
// when given) to make a place; false when every connection is at work.
bool close_an_idle_connection(LanServerHandle& h, const std::string* address) {
  for (const auto& c : h.open) {
    if (!c->idle || c->busy || (address && c->address != *address)) continue;
    auto conn = c;  // release erases it from the set being walked
    release(h, conn);
    beast::error_code ignored;
    conn->stream.socket().close(ignored);
    return true;
  }
  return false;
}

// Whether a new connection from `address` may be served, making its place by
// ending an idle kept-alive connection when a cap is reached.
bool admit(LanServerHandle& h, const std::string& address) {
  if (auto it = h.per_address.find(address); it != h.per_address.end() && it->second >= kMaxPerAddress)
    if (!close_an_idle_connection(h, &address)) return false;
  if (h.open.size() + ws_connections(*h.ws) >= kMaxConnections)
    if (!close_an_idle_connection(h, nullptr)) return false;
  return true;
}

// A stopping server lets the devices' sockets go only once its last plain
// connection has ended: the requests it is still answering may publish
// events those devices are owed.
void finish_drain(LanServerHandle& h) {
  if (!h.stopping || !h.open.empty() || h.drained) return;
  h.drained = true;
  food_lan_state().events.set_wake(&h, nullptr);
  // The devices' sockets are dropped with no close frame.
  drop_ws_connections(*h.ws);
}

void set_cors(http::response<http::string_body>& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "*");
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

asio::awaitable<bool> write_reply(beast::tcp_stream& stream, unsigned version, bool keep_alive, LanReply& reply,
                                  bool preflight = false) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  set_cors(res);
  if (preflight) {
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
  }
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(kRequestTime);  // a peer that stops reading does not hold the connection
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

LanHeaders headers_of(const Request& req) {
  LanHeaders h;
  for (const auto& f : req)
    h.emplace_back(common::ascii_lower(std::string_view(f.name_string().data(), f.name_string().size())),
                   std::string(f.value().data(), f.value().size()));
  return h;
}

// The route body on a worker; the reply comes back to the I/O thread. (The
// coroutines keep objects with destructors out of co_await expressions: g++
// 12 destroys such temporaries twice.)
asio::awaitable<LanReply> on_worker(LanServerHandle& h, std::function<LanReply()>& work) {
  return asio::co_spawn(
      h.work, [work = std::move(work)]() mutable -> asio::awaitable<LanReply> { co_return work(); },
      asio::use_awaitable);
}

asio::awaitable<void> serve_connection(std::shared_ptr<LanServerHandle> h, std::shared_ptr<Connection> conn) {
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buffer;
  beast::error_code ec;
  // A new connection has kHeadTime for its whole first head; a kept-alive
  // one may wait kIdleTime for its next request, then has kHeadTime for it.
  stream.expires_after(kHeadTime);
  bool first = true;
  while (!h->stopping && conn->counted) {
    if (buffer.size() == 0) {
      if (!first) {
        conn->idle = true;
        stream.expires_after(kIdleTime);
      }
      auto n = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
      conn->idle = false;
      if (ec || h->stopping || !conn->counted) break;
      buffer.commit(n);
      if (!first) stream.expires_after(kHeadTime);
    } else if (!first) {
      stream.expires_after(kHeadTime);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // judged below, per route
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A malformed request is told so; a cut, a slow or an oversized one is just closed.
      if (!h->stopping && ec.category() == beast::error_code(http::error::header_limit).category() &&
          ec != http::error::header_limit && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        LanReply bad{400, {}, {}};
        co_await write_reply(stream, 11, false, bad);
      }
      break;
    }
    conn->busy = true;
    stream.expires_after(kRequestTime);
    const auto& head = parser.get();
    // A preflight on the socket's path is the cross-origin layer's, as on any other.
    if (std::string_view t(head.target().data(), head.target().size());
        t.substr(0, t.find('?')) == kLanWsPath && head.method() != http::verb::options) {
      if (!parser.is_done()) {
        parser.body_limit(kLanBodyLimit);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      Request req = parser.release();
      // The WebSocket layer judges the handshake before any login is looked at.
      if (!valid_ws_handshake(req)) {
        co_await refuse_ws_handshake(stream, std::move(req));
        break;
      }
      auto login = std::make_shared<std::pair<std::string, std::string>>();  // terminal, session key
      std::function<LanReply()> work = [headers = headers_of(req), login]() {
        auto session = require_lan_session(headers);
        if (!session) return lan_error_reply(session.error());
        login->first = session->terminal_id;
        login->second = sha256_hex(bearer_token(headers).value_or(""));
        return LanReply{101, {}, {}};
      };
      LanReply reply = co_await on_worker(*h, work);
      if (reply.status != 101) {
        if (!co_await write_reply(stream, req.version(), req.keep_alive() && !h->stopping, reply)) break;
        conn->busy = false;
        continue;
      }
      if (h->stopping) break;
      release(*h, conn);
      asio::co_spawn(h->io,
                     run_lan_ws_session(h->ws, std::move(conn->stream), std::move(req), std::move(login->first),
                                        std::move(login->second)),
                     asio::detached);
      co_return;
    }
    const unsigned version = head.version();
    const bool body_pending = !parser.is_done();
    const std::string target(head.target().data(), head.target().size());
    const std::string method(head.method_string().data(), head.method_string().size());
    std::optional<std::string> content_type;
    if (auto it = head.find(http::field::content_type); it != head.end())
      content_type = std::string(it->value().data(), it->value().size());
    auto length = parser.content_length();
    LanDecision d = decide_lan_request(h->routes, method, target, content_type,
                                       length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    if (d.early) {
      const bool keep = !d.close && head.keep_alive() && !body_pending && !h->stopping;
      const bool preflight = method == "OPTIONS";
      if (!co_await write_reply(stream, version, keep, *d.early, preflight)) {
        if (body_pending) co_await platform::drain_then_close(stream);
        break;
      }
      conn->busy = false;
      continue;
    }
    parser.body_limit(kLanBodyLimit);
    if (body_pending) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          LanReply big{413, std::string(kPlainText), "Failed to buffer the request body: length limit exceeded"};
          co_await write_reply(stream, version, false, big);
          co_await platform::drain_then_close(stream);
        } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
          LanReply bad{400, std::string(kPlainText), "Failed to buffer the request body: " + ec.message()};
          co_await write_reply(stream, version, false, bad);
          co_await platform::drain_then_close(stream);
        }
        break;
      }
    }
    stream.expires_never();
    Request& req = parser.get();
    const bool keep_alive = req.keep_alive();
    beast::error_code peer_ec;
    const auto remote = stream.socket().remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string() : remote.address().to_string();
    const auto mark = target.find('?');
    std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    std::function<LanReply()> work = [route = d.route, params = std::move(d.params), headers = headers_of(req),
                                      body = std::move(req.body()), peer = std::move(peer),
                                      query = std::move(query)]() mutable {
      try {
        LanReply reply = route->handler(LanRequest{std::move(headers), std::move(params), std::move(body),
                                                   std::move(peer), std::move(query)});
        // Every route but the reads writes a comanda or its items, which the
        // tables show (a refused one may still have written part of it).
        if (route->method != "GET") lan_reads_changed(false, true);
        return reply;
      } catch (const std::exception& e) {
        if (route->method != "GET") lan_reads_changed(false, true);
        return lan_error_reply(lan_internal_error(std::string("falha interna: ") + e.what()));
      }
    };
    LanReply reply = co_await on_worker(*h, work);
    // After a stop the request in hand is answered, and the connection ends with it.
    if (!co_await write_reply(stream, version, keep_alive && !h->stopping, reply)) break;
    conn->busy = false;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  release(*h, conn);
  finish_drain(*h);
}

// The devices' last-seen times are written by a worker between requests,
// never by the read that saw them.
constexpr auto kLastSeenTurn = std::chrono::seconds(10);

asio::awaitable<void> write_last_seen_in_turn(std::shared_ptr<LanServerHandle> h) {
  while (!h->stopping) {  // a stop may come before this first runs
    h->last_seen_turn.expires_after(kLastSeenTurn);
    beast::error_code ec;
    co_await h->last_seen_turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (h->stopping || ec) co_return;
    asio::post(h->work, [] {
      if (auto pool = lan_db_pool(food_lan_state())) write_lan_last_seen(*pool, false);
    });
  }
}

asio::awaitable<void> accept_connections(std::shared_ptr<LanServerHandle> h) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await h->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (h->stopping || ec == asio::error::operation_aborted || !h->acceptor.is_open()) co_return;
    if (ec) {
      // A connection the peer gave up on, or no descriptor free for a moment.
      asio::steady_timer pause(h->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    if (ec || !admit(*h, address)) {
      socket.close(ec);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), address);
    h->open.insert(conn);
    ++h->per_address[address];
    asio::co_spawn(h->io, serve_connection(h, conn), asio::detached);
  }
}

void food_lan_server_thread(std::shared_ptr<LanServerHandle> h, int fd) {
  name_thread("food-lan-http-" + std::to_string(h->port));
  beast::error_code ec;
  h->acceptor.assign(tcp::v4(), fd, ec);
  // On every way out the listener is closed here: a thread that ended by
  // itself would otherwise keep the port bound, and the next start on it
  // (a settings save) would fail until the program restarts.
  if (ec) {
    log_line("Erro ao converter TcpListener: " + ec.message());
    record_error(ec.message());
    ::close(fd);
    return;
  }
  auto guard = asio::make_work_guard(h->work);
  std::vector<std::thread> workers;
  try {
    for (int i = 1; i <= kRouteWorkers; ++i)
      workers.emplace_back([h, i] {
        name_thread("food-lan-work-" + std::to_string(i));
        for (;;) {
          try {
            h->work.run();
            return;
          } catch (...) {
          }
        }
      });
  } catch (const std::exception& e) {
    log_line(std::string("Falha ao criar runtime de trabalho: ") + e.what());
    record_error(e.what());
    guard.reset();
    h->work.stop();
    for (auto& w : workers) w.join();
    h->acceptor.close(ec);
    return;
  }
  asio::co_spawn(h->io, accept_connections(h), asio::detached);
  asio::co_spawn(h->io, write_last_seen_in_turn(h), asio::detached);
  start_ws_login_watch(h->ws);
  try {
    h->io.run();
  } catch (const std::exception& e) {
    log_line(std::string("Servidor encerrado com erro: ") + e.what());
    record_error(e.what());
  }
  h->acceptor.close(ec);
  food_lan_state().events.set_wake(h.get(), nullptr);  // serving may have ended before its drain
  guard.reset();
  h->work.stop();
  for (auto& w : workers) w.join();
}

}  // namespace

std::expected<std::shared_ptr<LanServerHandle>, std::string> launch_lan_server(int fd, std::uint16_t port) {
  auto h = std::make_shared<LanServerHandle>(port);
  try {
    std::thread(food_lan_server_thread, h, fd).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
  // A send wakes the sockets on the I/O thread; sends that come while a
  // wake is on its way ride along with it.
  food_lan_state().events.set_wake(h.get(), [weak = std::weak_ptr<LanServerHandle>(h)] {
    auto server = weak.lock();
    if (!server || server->wake_posted.exchange(true)) return;
    asio::post(server->io, [server] {
      server->wake_posted = false;
      wake_ws_connections(*server->ws);
    });
  });
  return h;
}

void shutdown_lan_server(const std::shared_ptr<LanServerHandle>& handle) {
  if (!handle) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(handle->io, [h = handle, closed] {
    h->stopping = true;
    beast::error_code ec;
    h->acceptor.close(ec);
    h->last_seen_turn.cancel();
    // Idle connections end now; one answering a request ends after its reply.
    for (const auto& c : h->open)
      if (!c->busy) c->stream.socket().cancel(ec);
    finish_drain(*h);
    closed->set_value();
  });
  // The port is free again when this returns, so a restart on it can bind.
  (void)done.wait_for(std::chrono::seconds(2));
}

}  // namespace qv::food

/*
 * Runs the application's interface without real windows: a loopback HTTP server hands the pages to
 * a browser, and two virtual windows hold the state that window requests set. A printed address
 * with a token leads a browser to a window's page and leaves cookies, which the later requests
 * must carry. Page commands go by POST to a pool of workers, and their replies return on the
 * connection's own executor. Events, scripts and close notices travel the other way over one
 * WebSocket per page. Impl holds the shared state, with windows, sockets and waiting messages
 * under one mutex. Handlers must be set before run, whose calling thread serves the network until
 * request_exit stops the loop.
 */
#include "app/shell_headless.hpp"

#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "app/ipc_message.hpp"
#include "common/request_body.hpp"
#include "platform/errno_text.hpp"

namespace qv::app {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The command and event client every page of the headless shell gets as the
// first script of its head. Frames use the top window's.
constexpr std::string_view kClientScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__QV_SHELL__) return;
  var listeners = new Map();
  var socket = null;
  function deliver(msg) {
    if (msg.eval) {
      var s = document.createElement('script');
      s.src = '/__qv/eval/' + encodeURIComponent(msg.eval) + '.js';
      s.onload = s.onerror = function () { s.remove(); };
      (document.head || document.documentElement).appendChild(s);
      return;
    }
    if (typeof msg.event !== 'string') return;
    var set = listeners.get(msg.event);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: msg.event, payload: msg.payload }); } catch (e) { console.error(e); }
    });
  }
  function connect() {
    socket = new WebSocket('ws://' + location.host + '/__qv/events');
    socket.onmessage = function (m) {
      var msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      deliver(msg);
    };
    socket.onclose = function () { setTimeout(connect, 300); };
  }
  connect();
  window.__QV_SHELL__ = {
    invoke: function (cmd, args) {
      return fetch('/__qv/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QV-IPC': '1' },
        body: JSON.stringify({ cmd: cmd, args: args === undefined ? null : args })
      }).then(function (r) { return r.json(); }).then(function (r) {
        if (Object.prototype.hasOwnProperty.call(r, 'ok')) return r.ok;
        return Promise.reject(typeof r.err === 'string' ? r.err : 'Falha na comunicação com o aplicativo.');
      });
    },
    event: {
      listen: function (name, handler) {
        var set = listeners.get(name);
        if (!set) { set = new Set(); listeners.set(name, set); }
        set.add(handler);
        return Promise.resolve(function () { set.delete(handler); });
      }
    }
  };
})();
)JS";

// Gives two hex digits for each random byte, so 16 bytes make a 32-character text. getrandom may
// deliver fewer bytes than asked, hence the loop that continues at the offset already filled.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(b.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // High half first: the byte 0xa7 gives index 10, "a", and then index 7, "7".
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Goes through the whole text even after a difference, so the time taken does not tell how many
// leading characters matched. Only unequal lengths end it early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Finds one value in a Cookie header. With "a=1; qv_token=ff" the first part is "a=1", the rest "
// qv_token=ff"; the leading space is dropped and "ff" returned. The character after the name must
// be "=", so "qv_token2=x" does not match. The first match wins, and an empty value is still a
// value.
std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Looks a name up in the query: "/p?x=1&token=ab#top" is cut to "x=1&token=ab" and gives "ab".
// Values are returned as they stand, without percent decoding; the hex token needs none.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return std::nullopt;
}

// The client script goes in as the first child of the head.
std::string inject_client(std::string html) {
  constexpr std::string_view tag = "<script src=\"/__qv/client.js\"></script>";
  // The search runs on a lower-case copy of the same length, so a position found there also fits
  // the original text, which keeps its case.
  std::string low = html;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = std::string::npos;
  for (size_t i = low.find("<head"); i != std::string::npos; i = low.find("<head", i + 1)) {
    // The character after "<head" must end the tag name; otherwise "<header>" would be taken for
    // the head.
    const char next = i + 5 < low.size() ? low[i + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      at = low.find('>', i);
      if (at != std::string::npos) ++at;
      break;
    }
  }
  // Without a head the tag goes right behind the doctype, which must stay first or the browser
  // falls into quirks mode: "<!DOCTYPE html><p>" is split at 15. With neither, or with a doctype
  // that never closes (npos + 1 is 0), it goes to the very start.
  if (at == std::string::npos) {
    auto doctype = low.find("<!doctype");
    at = doctype == std::string::npos ? 0 : low.find('>', doctype) + 1;
  }
  html.insert(at, tag);
  return html;
}

// What a window request changes, and what the queries and /__qv/windows report. A closed window
// stays in the map with exists false, so its label is still known but requests for it fail.
struct VirtualWindow {
  std::string page;
  bool exists = true;
  bool visible = false;
  bool fullscreen = false;
  bool resizable = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
};

}  // namespace

// Declared ahead because Impl keeps weak pointers to sessions, while a session needs the complete
// Impl.
struct WsSession;

// State shared by the shell, its connections and the workers. Connections and running handlers
// hold shared pointers to it, so it lives until the last of them is gone.
struct HeadlessShell::Impl : std::enable_shared_from_this<HeadlessShell::Impl> {
  // Both windows start hidden; main is already full screen and maximized. The page is where the
  // window's entry address redirects.
  explicit Impl(EmbeddedAssetSet a) : assets(a), token(random_hex(16)) {
    windows["splash"] = {.page = "/screens/splash/splash.html", .resizable = false};
    windows["main"] = {.page = "/screens/login/login.html", .fullscreen = true, .maximized = true};
  }

  EmbeddedAssetSet assets;
  // One value for the life of the shell: it is printed in the window addresses and then comes back
  // in the qv_token cookie.
  const std::string token;
  // One thread, the one inside run, executes the handlers of this context, so nothing that blocks
  // may run on it; commands go to the workers instead.
  asio::io_context ioc{1};
  asio::thread_pool workers{64};  // a call may wait up to 45 s for the start-up
  std::unique_ptr<tcp::acceptor> acceptor;
  // The port really bound, known only after run has opened it. The printed addresses and the Host
  // and Origin checks are built from it.
  uint16_t port = 0;
  IpcHandler ipc;
  CloseHandler on_close;
  std::atomic<int> exit_code{0};
  // IPC requests taken whose replies are not written yet; the exit waits for them.
  std::atomic<int> unanswered{0};

  std::mutex m;  // windows, sockets, pending scripts
  std::map<std::string, VirtualWindow> windows;
  // Weak, so the list does not keep a session alive after its page has gone; send_to drops the
  // expired entries.
  std::map<std::string, std::vector<std::weak_ptr<WsSession>>> sockets;
  std::map<std::string, std::vector<std::string>> pending;  // messages for a window no page listens in yet
  // An entry is removed when its script is fetched, so an id works once.
  std::map<std::string, std::string> scripts;               // one-time scripts by id

  // The test file chooser (Options::test_file_chooser).
  bool test_chooser = false;
  // Guards the two chooser members below, apart from the window mutex.
  std::mutex chooser_m;
  std::deque<std::optional<std::string>> chooser_queue;  // nothing: answer cancelled
  json chooser_asked = json::array();

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool host_ok(std::string_view host) const {
    return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
  }
  // An absent Origin passes, since browsers leave the header out of ordinary navigations. A header
  // that is present must name this server with its actual port.
  bool origin_ok(std::string_view o) const {
    return o.empty() || o == origin() || o == "http://localhost:" + std::to_string(port);
  }

  void send_to(const std::string& label, std::string message);
  void accept();
  void stop_when_answered(std::chrono::steady_clock::time_point deadline);
  void handle(std::shared_ptr<struct HttpSession> s, http::request<http::string_body> req);
  json window_state();
};

// The event socket of one page, listed under the label of its window. Its pending read and write
// handlers own it; once they end and no posted message refers to it, it is destroyed.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(tcp::socket sock, std::shared_ptr<HeadlessShell::Impl> i, std::string l)
      : ws(std::move(sock)), impl(std::move(i)), label(std::move(l)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<HeadlessShell::Impl> impl;
  std::string label;
  beast::flat_buffer buffer;
  // The front message is the one being written and must stay in place until the write ends. Adding
  // at the back of a deque does not move it.
  std::deque<std::string> queue;
  // True from the finished handshake until a read fails; senders skip a session that is not open.
  bool open = false;

  void start(http::request<http::string_body> req) {
    ws.read_message_max(64 * 1024);  // pages send nothing on it
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open = true;
      std::vector<std::string> waiting;
      {
        // Joining the list and taking the waiting messages happen under one lock. send_to looks
        // for sockets and parks its message under the same lock, so a message is either taken here
        // or finds this socket, never neither.
        std::lock_guard g(self->impl->m);
        self->impl->sockets[self->label].push_back(self);
        waiting.swap(self->impl->pending[self->label]);
      }
      // Pushed within this handler, ahead of anything send_to posts to the same executor, so older
      // messages leave first.
      for (auto& w : waiting) self->push(std::move(w));
      self->read();
    });
  }
  // A read is always kept pending, because that is how the closing of the page is noticed and how
  // Beast gets to answer ping and close frames.
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->open = false;
        return;
      }
      self->buffer.consume(self->buffer.size());  // the page sends nothing we act on
      self->read();
    });
  }
  // On the socket's executor only.
  void push(std::string msg) {
    queue.push_back(std::move(msg));
    // Beast allows one write at a time on a stream, so only a push onto an empty queue starts one.
    // After pushes A, B and C, A is being written, and each completed write starts the next.
    if (queue.size() == 1) write();
  }
  void write() {
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->queue.pop_front();
      if (ec) {
        self->queue.clear();
        return;
      }
      if (!self->queue.empty()) self->write();
    });
  }
};

// Delivers to every open socket of the window, or parks the message until a page connects. Used
// for scripts and close notices, which must not get lost; emit_to does not park its events.
void HeadlessShell::Impl::send_to(const std::string& label, std::string message) {
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard g(m);
    auto& list = sockets[label];
    std::erase_if(list, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    for (auto& w : list)
      if (auto s = w.lock(); s && s->open) live.push_back(std::move(s));
    if (live.empty()) {
      pending[label].push_back(std::move(message));
      return;
    }
  }
  // Posted with the mutex released, because push belongs on the session's own executor. The
  // captured pointer keeps the session alive until then.
  for (auto& s : live) asio::post(s->ws.get_executor(), [s, message] { s->push(message); });
}

// One client connection, handling one request at a time: read, Impl::handle, send, and read again.
// The next read starts only when the reply is written, so replies cannot overtake each other.
struct HttpSession : std::enable_shared_from_this<HttpSession> {
  HttpSession(tcp::socket sock, std::shared_ptr<HeadlessShell::Impl> i) : stream(std::move(sock)), impl(std::move(i)) {}
  beast::tcp_stream stream;
  std::shared_ptr<HeadlessShell::Impl> impl;
  beast::flat_buffer buffer;
  // A parser serves a single message, so read builds a fresh one for each request. The buffer
  // stays, as it may already hold the start of the next request.
  std::optional<http::request_parser<http::string_body>> parser;
  // Set for a refused oversized body; it makes send go on to drain after the reply.
  bool draining = false;

  void read() {
    parser.emplace();
    // Bodies up to twice the reader's bound are read whole, so the IPC reader
    // answers them; a larger one is answered here and the connection ends.
    parser->body_limit(2 * common::kMaxRequestBodyBytes);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Tested before the general error, which would close the connection without any answer.
      if (ec == http::error::body_limit) return self->refuse_oversized();
      if (ec) {
        beast::error_code ignore;
        self->stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
        return;
      }
      self->impl->handle(self, self->parser->release());
    });
  }
  // Answers with status 200 and an IPC error reply, because the page's client reads the outcome
  // from the JSON. Turning keep-alive off makes need_eof true, which leads send to the branch that
  // ends the connection.
  void refuse_oversized() {
    http::response<http::string_body> res{http::status::ok, parser->get().version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = ipc_reply_text(std::unexpected(std::string(common::kInvalidRequest)));
    draining = true;
    send(std::move(res));
  }
  // The rest of a refused body is read and dropped until the client ends it:
  // closing with unread bytes would reset the connection, and the client
  // could lose the answer it was sent. Bounded in bytes and in idle time.
  void drain(std::size_t left = 256 * 1024 * 1024) {
    // Shared with the handler, since the buffer must outlive this call.
    auto scratch = std::make_shared<std::array<char, 64 * 1024>>();
    // Set anew for each read, so the ten seconds limit a pause, not the whole transfer.
    stream.expires_after(std::chrono::seconds(10));
    stream.async_read_some(asio::buffer(*scratch),
                           [self = shared_from_this(), scratch, left](beast::error_code ec, size_t n) {
                             // Each round lowers the allowance: 268435456 less a read of 65536
                             // leaves 268369920. When it is used up, or on an error, nothing is
                             // started again and the session ends.
                             if (!ec && n < left) self->drain(left - n);
                           });
  }
  // `sent` runs once the write has ended, well or not.
  void send(http::response<http::string_body> res, std::function<void()> sent = {}) {
    // The write refers to the message until it completes, so the handler holds it through a shared
    // pointer.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    // Sets Content-Length. Without it the end of the body would be marked by closing, and no
    // connection could be reused.
    sp->prepare_payload();
    http::async_write(stream, *sp, [self = shared_from_this(), sp, sent = std::move(sent)](beast::error_code ec, size_t) {
      // Called before the result is looked at, so a failed write also lowers the count of
      // unanswered calls.
      if (sent) sent();
      if (ec || sp->need_eof()) {
        beast::error_code ignore;
        // Only the sending side is shut, so drain can still read what the client is sending.
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
        if (!ec && self->draining) self->drain();
        return;
      }
      self->read();
    });
  }
};

// Copies the state under the mutex, which is not recursive: the caller must not hold it.
json HeadlessShell::Impl::window_state() {
  std::lock_guard g(m);
  json out = json::object();
  for (const auto& [label, w] : windows)
    out[label] = {{"exists", w.exists},         {"visible", w.visible},     {"fullscreen", w.fullscreen},
                  {"resizable", w.resizable},   {"minimized", w.minimized}, {"maximized", w.maximized},
                  {"focused", w.focused},       {"page", w.page}};
  return out;
}

// Decides each request, in an order that matters. Host and Origin come first, then the window
// entry, the one route that takes the token from the query, then the cookie that everything below
// needs. The shell's own routes follow, and what is left is looked up among the assets.
void HeadlessShell::Impl::handle(std::shared_ptr<HttpSession> s, http::request<http::string_body> req) {
  // Refers to req, so it may only be used while req has not been moved away; the event and command
  // routes move it.
  auto reply = [&](http::status st, std::string_view type, std::string body) {
    http::response<http::string_body> res{st, req.version()};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    return res;
  };
  auto refuse = [&] { s->send(reply(http::status::forbidden, "text/plain; charset=utf-8", "Acesso negado.")); };

  // Loopback only, and no page of another origin may drive the shell.
  if (!host_ok(std::string_view(req[http::field::host])) || !origin_ok(std::string_view(req[http::field::origin])))
    return refuse();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find_first_of("?#"));

  if (path.starts_with("/__qv/window/") && req.method() == http::verb::get) {
    // 13 is the length of "/__qv/window/", so "/__qv/window/main" gives "main".
    const std::string label = path.substr(13);
    auto given = query_param(target, "token");
    std::string page;
    {
      std::lock_guard g(m);
      if (auto it = windows.find(label); it != windows.end()) page = it->second.page;
    }
    // An unknown label leaves page empty and is refused just like a wrong token. Past this line
    // the label is a key of the window map, so it can go into a cookie header as it is.
    if (!given || !same_secret(*given, token) || page.empty()) return refuse();
    auto res = reply(http::status::found, "text/plain; charset=utf-8", "");
    // insert, not set: a second set would replace the first cookie. HttpOnly hides the token from
    // page scripts, and the redirect takes it out of the page's address.
    res.insert(http::field::set_cookie, "qv_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    res.insert(http::field::set_cookie, "qv_window=" + label + "; Path=/; SameSite=Strict");
    res.set(http::field::location, page);
    return s->send(std::move(res));
  }

  const std::string cookies(req[http::field::cookie]);
  auto t = cookie(cookies, "qv_token");
  if (!t || !same_secret(*t, token)) return refuse();

  if (path == "/__qv/events" && websocket::is_upgrade(req)) {
    // Tells which window's messages this socket gets. The cookie is shared by all tabs of one
    // browser profile, so the last entry address opened decides.
    std::string label = cookie(cookies, "qv_window").value_or("main");
    // The socket moves over to the WebSocket session. This connection starts no further read and
    // ends once its last handler returns.
    auto ws = std::make_shared<WsSession>(s->stream.release_socket(), shared_from_this(), std::move(label));
    ws->start(std::move(req));
    return;
  }
  if (path == "/__qv/client.js")
    return s->send(reply(http::status::ok, "text/javascript; charset=utf-8", std::string(kClientScript)));
  if (path == "/__qv/windows") return s->send(reply(http::status::ok, "application/json", window_state().dump()));
  if (path.starts_with("/__qv/eval/") && path.ends_with(".js")) {
    // 14 is the prefix of 11 plus the 3 of ".js": "/__qv/eval/ab.js" has 16 characters, which
    // leaves 2, "ab".
    std::string id = path.substr(11, path.size() - 14), body;
    {
      std::lock_guard g(m);
      auto it = scripts.find(id);
      if (it == scripts.end()) return refuse();
      body = std::move(it->second);
      // Taken out under the lock, so of two requests for the same id only one gets the script.
      scripts.erase(it);
    }
    return s->send(reply(http::status::ok, "text/javascript; charset=utf-8", std::move(body)));
  }
  if (path == "/__qv/ipc") {
    if (req.method() != http::verb::post || req["X-QV-IPC"] != "1") return refuse();
    // The call runs on a worker; its reply is written back on the socket's executor.
    ++unanswered;
    // The connection has no read pending while the call runs, so a slow command holds back further
    // requests on this connection but not on others. The captured s keeps it alive meanwhile.
    asio::post(workers, [self = shared_from_this(), s, req = std::move(req)]() mutable {
      // Only the body is given away; the version and keep-alive flag are still read from req
      // below.
      std::string out = answer_ipc_message(std::move(req.body()), self->ipc);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(out);
      // The session is not made for use from several threads, so the worker hands the finished
      // reply to its executor.
      asio::post(s->stream.get_executor(), [self, s, res = std::move(res)]() mutable {
        s->send(std::move(res), [self] { --self->unanswered; });
      });
    });
    return;
  }
  if (path == "/__qv/test/file-chooser" && test_chooser) {
    // GET reports the queue and the requests so far; POST adds one answer. Without the test option
    // the path falls through to the assets.
    std::lock_guard g(chooser_m);
    if (req.method() == http::verb::get)
      return s->send(reply(http::status::ok, "application/json",
                           json{{"queued", chooser_queue.size()}, {"asked", chooser_asked}}.dump()));
    // The same header as a command: a plain form of another page cannot send it.
    if (req.method() != http::verb::post || req["X-QV-IPC"] != "1") return refuse();
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends in the 400 reply below.
    const json body = json::parse(req.body(), nullptr, false);
    // A cancel wins if a path is given as well. It is queued as an empty optional, so it uses up
    // one request of the chooser just as a path does.
    if (body.is_object() && body.value("canceled", false) == true) {
      chooser_queue.emplace_back(std::nullopt);
    } else if (body.is_object() && body.contains("path") && body["path"].is_string() &&
               !body["path"].get<std::string>().empty()) {
      chooser_queue.emplace_back(body["path"].get<std::string>());
    } else {
      return s->send(reply(http::status::bad_request, "text/plain; charset=utf-8",
                           "Informe {\"path\": \"...\"} ou {\"canceled\": true}."));
    }
    return s->send(reply(http::status::ok, "application/json", json{{"queued", chooser_queue.size()}}.dump()));
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) return refuse();
  // Reached by GET and HEAD only. Pages get the client script inserted and other assets go out
  // unchanged.
  auto asset = serve_asset(assets, target);
  if (!asset) return s->send(reply(http::status::not_found, "text/plain; charset=utf-8", "Não encontrado."));
  auto res = reply(http::status::ok, asset->content_type,
                   asset->is_page ? inject_client(std::move(asset->body)) : std::move(asset->body));
  if (asset->policy) res.set("Content-Security-Policy", *asset->policy);
  s->send(std::move(res));
}

void HeadlessShell::Impl::accept() {
  // Each connection gets its own strand, which is then the executor of its socket: its handlers
  // and the work posted to it never run at the same time. A failed accept does not end the chain,
  // but a closed acceptor does, which is how request_exit stops new connections.
  acceptor->async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (!ec) std::make_shared<HttpSession>(std::move(sock), self)->read();
    if (self->acceptor->is_open()) self->accept();
  });
}

HeadlessShell::HeadlessShell(EmbeddedAssetSet assets) : impl_(std::make_shared<Impl>(assets)) {}
HeadlessShell::~HeadlessShell() = default;

// Never waits: it takes the next queued answer, and an empty queue counts as cancelled. Each
// request is recorded with its answer, null for a cancel, so a test can read back what was asked.
// Without the test option it gives nothing and records nothing.
std::optional<std::filesystem::path> HeadlessShell::choose_file(const platform::FileDialog& d) {
  auto& i = *impl_;
  std::lock_guard g(i.chooser_m);
  if (!i.test_chooser) return std::nullopt;
  std::optional<std::string> answer;
  if (!i.chooser_queue.empty()) {
    answer = i.chooser_queue.front();
    i.chooser_queue.pop_front();
  }
  i.chooser_asked.push_back({{"title", d.title},
                             {"purpose", d.purpose == platform::FileDialog::Purpose::save     ? "save"
                                         : d.purpose == platform::FileDialog::Purpose::folder ? "folder"
                                                                                              : "open"},
                             {"extensions", d.extensions},
                             {"answer", answer ? json(*answer) : json(nullptr)}});
  if (!answer) return std::nullopt;
  return std::filesystem::path(*answer);
}

// Workers read the handler without a lock, so it has to be in place before the loop starts
// serving; on_ready is the last moment.
void HeadlessShell::set_ipc(IpcHandler h) { impl_->ipc = std::move(h); }
void HeadlessShell::set_close_handler(CloseHandler h) { impl_->on_close = std::move(h); }

// Opens the port, prints the addresses, calls on_ready and then serves on the calling thread until
// the loop is stopped. An error is returned only for a bad address or a port that cannot be
// opened, before anything is printed.
std::expected<int, std::string> HeadlessShell::run(const Options& o, const std::function<void()>& on_ready,
                                                   std::ostream& out) {
  auto& i = *impl_;
  beast::error_code ec;
  auto address = asio::ip::make_address(o.host, ec);
  // The addresses printed, and the Host and Origin checks, are 127.0.0.1's.
  if (ec || address != asio::ip::address(asio::ip::address_v4::loopback()))
    return std::unexpected(std::string("A interface sem janela só atende no endereço local 127.0.0.1."));
  i.acceptor = std::make_unique<tcp::acceptor>(i.ioc);
  tcp::endpoint ep(address, o.port);
  i.acceptor->open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) i.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) i.acceptor->bind(ep, ec);
  if (!ec) i.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("Não foi possível abrir a porta " + std::to_string(o.port) + ": " + platform::error_code_text(ec));
  // With port 0 the system picks a free one, so the number is read back. This must come before
  // accept and the output, which depend on it.
  i.port = i.acceptor->local_endpoint().port();
  i.test_chooser = o.test_file_chooser;
  i.accept();
  out << "QV_READY " << i.origin() << "\n";
  for (auto label : {"splash", "main"})
    out << "QV_WINDOW " << label << " " << i.origin() << "/__qv/window/" << label << "?token=" << i.token << "\n";
  // Whoever started the program may be waiting on a pipe for these lines. The port already
  // listens, so a client that connects at once is queued until the loop runs.
  out.flush();
  if (on_ready) on_ready();
  // An exit requested during on_ready has only been posted and takes effect here.
  i.ioc.run();
  return i.exit_code.load();
}

// ---- window requests: the virtual windows hold what the requests set

namespace {
// Runs f on the window with the mutex held, so f must not call anything that locks it again, such
// as send_to or exists. A closed window fails like an unknown one.
template <class F>
ShellPlatform::Status with_window(HeadlessShell::Impl& i, std::string_view label, F f) {
  std::lock_guard g(i.m);
  auto it = i.windows.find(std::string(label));
  if (it == i.windows.end() || !it->second.exists) return std::unexpected(std::string("janela inexistente"));
  f(it->second);
  return {};
}
}  // namespace

bool HeadlessShell::exists(std::string_view label) {
  std::lock_guard g(impl_->m);
  auto it = impl_->windows.find(std::string(label));
  return it != impl_->windows.end() && it->second.exists;
}
std::expected<bool, std::string> HeadlessShell::is_visible(std::string_view label) {
  bool v = false;
  if (auto r = with_window(*impl_, label, [&](VirtualWindow& w) { v = w.visible; }); !r)
    return std::unexpected(r.error());
  return v;
}
std::expected<bool, std::string> HeadlessShell::is_fullscreen(std::string_view label) {
  bool v = false;
  if (auto r = with_window(*impl_, label, [&](VirtualWindow& w) { v = w.fullscreen; }); !r)
    return std::unexpected(r.error());
  return v;
}
ShellPlatform::Status HeadlessShell::show(std::string_view l) {
  // Showing also undoes a minimize, as maximize does.
  return with_window(*impl_, l, [](VirtualWindow& w) { w.visible = true, w.minimized = false; });
}
ShellPlatform::Status HeadlessShell::focus(std::string_view l) {
  return with_window(*impl_, l, [](VirtualWindow& w) { w.focused = true; });
}
ShellPlatform::Status HeadlessShell::minimize(std::string_view l) {
  return with_window(*impl_, l, [](VirtualWindow& w) { w.minimized = true; });
}
ShellPlatform::Status HeadlessShell::maximize(std::string_view l) {
  return with_window(*impl_, l, [](VirtualWindow& w) { w.maximized = true, w.minimized = false; });
}
ShellPlatform::Status HeadlessShell::set_fullscreen(std::string_view l, bool on) {
  return with_window(*impl_, l, [on](VirtualWindow& w) { w.fullscreen = on; });
}
ShellPlatform::Status HeadlessShell::set_resizable(std::string_view l, bool on) {
  return with_window(*impl_, l, [on](VirtualWindow& w) { w.resizable = on; });
}
ShellPlatform::Status HeadlessShell::set_default_icon_on_all() { return {}; }

ShellPlatform::Status HeadlessShell::close(std::string_view label) {
  if (!exists(label)) return std::unexpected(std::string("janela inexistente"));
  // Called without the mutex, so the handler may use the shell's window requests. A stopped close
  // still counts as success, and the window stays as it was.
  if (impl_->on_close && impl_->on_close(label)) return {};  // stopped by the close handler
  with_window(*impl_, label, [](VirtualWindow& w) { w.exists = false, w.visible = false; });
  // Goes through send_to directly, because emit_to would refuse a window that has just been marked
  // as gone.
  impl_->send_to(std::string(label), json{{"close", true}}.dump());
  // Closing the main window ends the application.
  if (label == "main") request_exit(0);
  return {};
}

// Success means the script is on its way, not that it has run. The socket carries only a random id
// of 24 hex digits, and the page fetches the script under that id. If no page is connected, both
// wait for one.
ShellPlatform::Status HeadlessShell::eval_script(std::string_view label, const std::string& script) {
  if (!exists(label)) return std::unexpected(std::string("janela inexistente"));
  const std::string id = random_hex(12);
  {
    // Stored before the id is sent, since the page may ask for it at once.
    std::lock_guard g(impl_->m);
    impl_->scripts[id] = script;
  }
  impl_->send_to(std::string(label), json{{"eval", id}}.dump());
  return {};
}

ShellPlatform::Status HeadlessShell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  if (!exists(label)) return std::unexpected(std::string("janela inexistente"));
  // Invalid UTF-8 in the payload is replaced by U+FFFD; the default handling would throw.
  const std::string msg = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
  // Events are not kept for a page that is not listening yet.
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard g(impl_->m);
    for (auto& w : impl_->sockets[std::string(label)])
      if (auto s = w.lock(); s && s->open) live.push_back(std::move(s));
  }
  for (auto& s : live) asio::post(s->ws.get_executor(), [s, msg] { s->push(msg); });
  return {};
}

ShellPlatform::Status HeadlessShell::emit_all(std::string_view event, const json& payload) {
  std::vector<std::string> labels;
  {
    // The labels are copied first because emit_to locks the same mutex; calling it inside this
    // block would deadlock. A window closed in between only yields an error, which is ignored.
    std::lock_guard g(impl_->m);
    for (auto& [l, w] : impl_->windows)
      if (w.exists) labels.push_back(l);
  }
  for (auto& l : labels) (void)emit_to(l, event, payload);
  return {};
}

// Looks at the count every 10 ms without blocking the loop, which must keep running to write the
// very replies being waited for. With the 500 ms given by request_exit that is about 50 rounds at
// most.
void HeadlessShell::Impl::stop_when_answered(std::chrono::steady_clock::time_point deadline) {
  if (unanswered.load() == 0 || std::chrono::steady_clock::now() >= deadline) {
    ioc.stop();
    return;
  }
  // The handler holds the timer; destroying it would cancel the wait.
  auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(10));
  timer->async_wait([self = shared_from_this(), timer, deadline](beast::error_code) {
    self->stop_when_answered(deadline);
  });
}

// May be called from any thread: the code is atomic and the rest is posted to the loop. With
// several calls, the last code stored before run returns is the one reported.
void HeadlessShell::request_exit(int code) {
  impl_->exit_code = code;
  asio::post(impl_->ioc, [i = impl_] {
    beast::error_code ec;
    // There is no acceptor before run has created it.
    if (i->acceptor) i->acceptor->close(ec);
    // The replies of the calls that have answered still reach their pages
    // (the close that asked for this exit among them); bounded, so a reader
    // that never reads cannot hold the exit.
    i->stop_when_answered(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  });
}

}  // namespace qv::app

#pragma once
// What the LAN benchmarks measure a route against: a bare HTTP server over the
// same Beast parser and the same thread layout as the food LAN server (one I/O
// thread; with workers, each reply handed over by a worker as the routes'
// replies are), answering every request with one fixed set of bytes, a reply
// captured from the real server. The difference between the two is what the
// route, its frame and its JSON cost. Also here: a reply's raw bytes, and wrk
// run and read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::bench {

class BareHttpServer {
 public:
  // `workers` 0: the I/O thread writes the reply itself. `per_request`, when
  // given, runs on the worker before the reply is copied (the work a route
  // would do, without its frame). `every_address`: listening on all of the
  // machine's addresses, as the LAN server does, not on loopback alone.
  BareHttpServer(std::string reply, int workers, std::function<void()> per_request = {}, bool every_address = false)
      : reply_(std::move(reply)), per_request_(std::move(per_request)) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(every_address ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    workers_ = workers;
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work_.run(); });
    asio::co_spawn(io_, accept(), asio::detached);
    threads_.emplace_back([this] { io_.run(); });
  }
  BareHttpServer(const BareHttpServer&) = delete;
  BareHttpServer& operator=(const BareHttpServer&) = delete;
  ~BareHttpServer() {
    guard_.reset();
    io_.stop();
    work_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;

  // A copy made on a worker, as a route builds its reply there. (Nothing with
  // a destructor inside a co_await expression: g++ 12 destroys such
  // temporaries twice.)
  static boost::asio::awaitable<std::string> on_worker(boost::asio::io_context& work, const std::string& reply,
                                                       const std::function<void()>& per_request) {
    return boost::asio::co_spawn(
        work,
        [&reply, &per_request]() -> boost::asio::awaitable<std::string> {
          if (per_request) per_request();
          co_return std::string(reply);
        },
        boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const bool keep_alive = parser.get().keep_alive();
      if (workers_ > 0) {
        std::string out = co_await on_worker(work_, reply_, per_request_);
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(stream, asio::buffer(reply_), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      boost::beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  std::string reply_;
  std::function<void()> per_request_;
  int workers_ = 0;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_{1};
  boost::asio::io_context work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(work_);
  tcp::acceptor acceptor_{io_};
  std::vector<std::thread> threads_;
};

// The whole reply (head and its Content-Length of body) to `request`, sent to
// 127.0.0.1:`port`; empty when the server does not answer within 5 s.
inline std::string raw_reply(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::optional<std::size_t> whole;
  char buf[8192];
  while (!whole || out.size() < *whole) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    const auto end = out.find("\r\n\r\n");
    if (!whole && end != std::string::npos) {
      std::string head = out.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = head.find("\r\ncontent-length:");
      whole = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
    }
  }
  ::close(fd);
  if (!whole || out.size() < *whole) return {};
  out.resize(*whole);
  return out;
}

struct WrkFigures {
  double requests_per_second = 0;
  double p50_ms = -1, p99_ms = -1;  // -1: wrk printed no distribution
  long failures = 0;  // socket errors and replies other than 2xx/3xx
  long refused = 0;   // of them, connections that failed to open
  std::string output;
};

// wrk over `url` with its latency distribution; the header lines as given
// ("Authorization: Bearer ...").
inline WrkFigures run_wrk(const std::string& url, int connections, int seconds, int threads = 2,
                          const std::vector<std::string>& headers = {}) {
  auto quoted = [](std::string_view s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s";
  for (const auto& h : headers) cmd += " -H " + quoted(h);
  cmd += " " + quoted(url) + " 2>&1";
  WrkFigures f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return f;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) f.output += buf;
  ::pclose(p);
  auto millis = [](std::string_view v) {
    double x = std::atof(std::string(v).c_str());
    if (v.ends_with("us")) return x / 1000;
    if (v.ends_with("ms")) return x;
    if (v.ends_with("m")) return x * 60'000;
    return x * 1000;  // "s"
  };
  auto word_after = [&](std::string_view label, std::size_t from = 0) -> std::string {
    auto at = f.output.find(label, from);
    if (at == std::string::npos) return {};
    at += label.size();
    while (at < f.output.size() && f.output[at] == ' ') ++at;
    auto end = f.output.find_first_of(" \n,", at);
    return f.output.substr(at, end - at);
  };
  f.requests_per_second = std::atof(word_after("Requests/sec:").c_str());
  const auto distribution = f.output.find("Latency Distribution");
  if (distribution != std::string::npos) {
    f.p50_ms = millis(word_after(" 50%", distribution));
    f.p99_ms = millis(word_after(" 99%", distribution));
  }
  f.failures = std::atol(word_after("Non-2xx or 3xx responses:").c_str());
  for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
    auto at = f.output.find("Socket errors:");
    if (at == std::string::npos) break;
    auto k = f.output.find(kind, at);
    if (k == std::string::npos) continue;
    const long n = std::atol(f.output.c_str() + k + std::string_view(kind).size());
    f.failures += n;
    if (std::string_view(kind) == "connect ") f.refused = n;
  }
  return f;
}

}  // namespace qv::bench

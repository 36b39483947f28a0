// The food LAN server's health route without a database pool, under wrk with
// 32 connections on loopback, side by side with a bare Beast server on the
// same threads (one I/O thread, four workers) answering the bytes of the same
// reply: bound 80 % of the bare server's requests per second, p99 5 ms. The
// bare server with its I/O thread answering alone is printed beside them.
// Run by hand: build/bench/food_lan_bench [rounds] [seconds]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bare_http_server.hpp"
#include "food/lan_server.hpp"

using namespace qv;
using namespace qv::bench;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "falhou: %s\n", what.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A listener as the server's start makes it: loopback here, port from the system.
int listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0,
        "listener");
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  constexpr int kConnections = 32;
  {
    auto& state = food::food_lan_state();
    std::unique_lock l(state.settings_lock);
    state.settings.server_id = "SRV-DESK-0123456789AB";
  }
  std::uint16_t food_port = 0;
  const int fd = listener(food_port);
  auto handle = food::launch_lan_server(fd, food_port);
  check(handle.has_value(), handle ? "" : handle.error());

  // Without a pool each health request writes its log line, as the program
  // does; to /dev/null here, so a terminal's speed is not what is measured.
  const int saved_stderr = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  check(saved_stderr >= 0 && null_fd >= 0 && ::dup2(null_fd, 2) == 2, "stderr");

  const std::string path = "/api/food/v1/health";
  const std::string reply = raw_reply(food_port, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
  check(reply.starts_with("HTTP/1.1 200") && reply.find("\"serverId\":\"SRV-DESK-0123456789AB\"") != std::string::npos,
        "health: " + reply);
  BareHttpServer same_threads(reply, 4);
  BareHttpServer io_only(reply, 0);
  check(raw_reply(same_threads.port(), "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n").size() == reply.size(),
        "bare server");

  struct Series {
    const char* name;
    std::uint16_t port;
    std::vector<double> rps, p50, p99;
  };
  Series series[] = {{"food LAN health", food_port, {}, {}, {}},
                     {"bare, same threads", same_threads.port(), {}, {}, {}},
                     {"bare, I/O thread only", io_only.port(), {}, {}, {}}};
  for (auto& s : series) (void)run_wrk("http://127.0.0.1:" + std::to_string(s.port) + path, kConnections, 1);
  // Rounds alternate the servers, so a busy moment of the machine falls on each.
  for (int r = 0; r < rounds; ++r)
    for (auto& s : series) {
      const WrkFigures f = run_wrk("http://127.0.0.1:" + std::to_string(s.port) + path, kConnections, seconds);
      check(f.requests_per_second > 0 && f.p99_ms >= 0 && f.failures == 0, std::string(s.name) + ": " + f.output);
      s.rps.push_back(f.requests_per_second);
      s.p50.push_back(f.p50_ms);
      s.p99.push_back(f.p99_ms);
    }
  ::dup2(saved_stderr, 2);

  std::printf("%d connections, %d rounds of %d s, medians (reply of %zu bytes)\n", kConnections, rounds, seconds,
              reply.size());
  for (const auto& s : series)
    std::printf("  %-24s %10.0f req/s  p50 %6.3f ms  p99 %6.3f ms\n", s.name, median(s.rps), median(s.p50),
                median(s.p99));
  const double ratio = median(series[0].rps) / median(series[1].rps);
  const double p99 = median(series[0].p99);
  std::printf("food LAN health / bare same threads: %.1f %% (bound 80 %%); p99 %.3f ms (bound 5 ms)\n", ratio * 100,
              p99);
  food::shutdown_lan_server(*handle);
  const bool within = ratio >= 0.8 && p99 <= 5.0;
  if (!within) std::printf("fora do limite\n");
  return within ? 0 : 1;
}

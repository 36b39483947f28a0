#pragma once
// Small tools of the food LAN suites that talk to a real server: a port
// block of the process's own, a shell command's output, a raw exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qv::food::lan_test {

inline bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Eight ports below the ephemeral range, from a block picked by the pid so
// that programs run side by side start apart.
inline std::uint16_t test_port(int n) {
  static const std::uint16_t base = [] {
    constexpr int kFirst = 10000, kBlocks = 2700;
    for (int k = 0; k < kBlocks; ++k) {
      const int b = kFirst + ((getpid() + 1357 + k) % kBlocks) * 8;
      bool free = true;
      for (int i = 0; i < 8 && free; ++i) free = bindable(static_cast<std::uint16_t>(b + i));
      if (free) return static_cast<std::uint16_t>(b);
    }
    return static_cast<std::uint16_t>(kFirst + (getpid() % kBlocks) * 8);
  }();
  return static_cast<std::uint16_t>(base + n);
}

inline std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view raw) {
  for (std::size_t sent = 0; sent < raw.size();) {
    auto n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes or `wait` passes.
inline std::string read_until_closed(int fd, std::chrono::milliseconds wait) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[8192];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One raw exchange on a fresh connection.
inline std::string talk(std::uint16_t port, std::string_view raw,
                        std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  send_all(fd, raw);
  std::string out = read_until_closed(fd, wait);
  ::close(fd);
  return out;
}

}  // namespace qv::food::lan_test

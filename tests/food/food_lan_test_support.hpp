#pragma once
// Small tools of the food LAN suites that talk to a real server: a port
// block of the process's own, a shell command's output, a raw exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/wait.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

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

// The first of eight ports below the ephemeral range, from a block picked by
// the pid and `offset` so that programs run side by side start apart, past
// any block where one port cannot be bound now.
inline std::uint16_t port_block(int offset) {
  constexpr int kFirst = 10000, kBlocks = 2700;
  for (int k = 0; k < kBlocks; ++k) {
    const int b = kFirst + ((getpid() + offset + k) % kBlocks) * 8;
    bool free = true;
    for (int i = 0; i < 8 && free; ++i) free = bindable(static_cast<std::uint16_t>(b + i));
    if (free) return static_cast<std::uint16_t>(b);
  }
  return static_cast<std::uint16_t>(kFirst + (getpid() % kBlocks) * 8);
}

// Port `n` of this process's block.
inline std::uint16_t test_port(int n) {
  static const std::uint16_t base = port_block(1357);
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

// A child process whose output lines are gathered as they come; ended by
// its pid when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int p[2];
    if (::pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    reader_ = std::thread([this, fd = p[0]] {
      std::string partial;
      char buf[65536];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        std::lock_guard l(m_);
        while ((nl = partial.find('\n')) != std::string::npos) {
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard l(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  // Waits until `done` holds for the lines so far (or the output ended).
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return done(lines_) || ended_; }) && done(lines_);
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const auto& ls) { return std::find(ls.begin(), ls.end(), line) != ls.end(); }, limit);
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// ---- raw WebSocket frames, for what a library would refuse to send

// A handshake on a fresh connection; the descriptor once 101 was read
// (-1 otherwise). `rcvbuf` above 0 shrinks the receive buffer first.
inline int ws_connect(std::uint16_t port, const std::string& token, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  send_all(fd, "GET /ws/food/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer " + token + "\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client frame: masked unless told otherwise; `first` is the byte of FIN,
// the reserved bits and the opcode.
inline std::string ws_frame(unsigned char first, std::string_view payload, bool masked = true,
                            std::optional<std::uint64_t> claimed_length = std::nullopt) {
  std::string f(1, static_cast<char>(first));
  const std::uint64_t n = claimed_length.value_or(payload.size());
  const unsigned char m = masked ? 0x80 : 0;
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 255);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 255);
  }
  const std::array<unsigned char, 4> key{0x12, 0x34, 0x56, 0x78};
  if (masked)
    for (unsigned char k : key) f += static_cast<char>(k);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

struct WsFrame {
  int opcode = -1;  // -1: the connection ended
  std::string payload;
};

// The next frame the server sends (servers do not mask).
inline WsFrame ws_read(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto take = [&](std::size_t n, std::string& out) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  };
  std::string h;
  if (!take(2, h)) return {};
  WsFrame f;
  f.opcode = static_cast<unsigned char>(h[0]) & 15;
  std::uint64_t n = static_cast<unsigned char>(h[1]) & 127;
  if (n >= 126) {
    std::string ext;
    if (!take(n == 126 ? 2 : 8, ext)) return {};
    n = 0;
    for (char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
  }
  if (!take(n, f.payload)) return {};
  return f;
}

// The names of this process's threads, as the system shows them.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  if (d) closedir(d);
  return names;
}

// Whether every thread of the server (its I/O thread and its workers) has
// ended, waiting up to `limit`: a stop returns before they are all gone, and
// no test should hand them to the next or to the process's exit, whose leak
// check stops every thread and has crashed on one ending under it.
inline bool server_threads_ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto names = thread_names();
    if (std::none_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with("food-lan-"); }))
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::food::lan_test

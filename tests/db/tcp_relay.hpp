#pragma once
// A loopback TCP relay to the test server that a test can cut (every relayed
// connection ends, the port refuses new ones) and bring back on the same
// port: a lost network route as the client library meets it, while the
// server runs on untouched.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class TcpRelay {
 public:
  TcpRelay(std::string host, uint16_t port) : host_(std::move(host)), upstream_port_(port) { restore(); }
  ~TcpRelay() {
    cut();
    for (auto& t : pumps_) t.join();
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  void cut() {
    int listen_fd;
    std::thread acceptor;
    {
      std::lock_guard g(m_);
      listen_fd = listen_fd_;
      listen_fd_ = -1;
      acceptor = std::move(acceptor_);
      // The pumps close their sockets themselves, after taking them off this list.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listen_fd < 0) return;
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    ::close(listen_fd);
  }

  // Listens again, on the same port once one was given.
  void restore() {
    std::lock_guard g(m_);
    if (listen_fd_ >= 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
    acceptor_ = std::thread([this, fd] { accept_loop(fd); });
  }

 private:
  void accept_loop(int listen_fd) {
    for (;;) {
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // cut
      int upstream = connect_upstream();
      std::lock_guard g(m_);
      if (upstream < 0 || listen_fd_ != listen_fd) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        if (listen_fd_ != listen_fd) return;
        continue;
      }
      open_.push_back(client);
      open_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }

  int connect_upstream() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_port_);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Both ways until either side ends or a cut shuts both down.
  void pump(int a, int b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool done = false;
    while (!done) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
    }
    std::lock_guard g(m_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    ::close(a);
    ::close(b);
  }

  std::string host_;
  uint16_t upstream_port_;
  uint16_t port_ = 0;
  std::mutex m_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace qv::test

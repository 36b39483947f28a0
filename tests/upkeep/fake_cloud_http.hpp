#pragma once
// The vendor's cloud service on a loopback port, in plain HTTP (which the
// program accepts only for 127.0.0.1 and localhost): each request is handed
// to the test's handler, whose reply may be a body, a file or a generated
// stream of any length, with or without Content-Length, paced if asked. A
// request's body is counted and hashed whole but kept only up to a limit, so
// that an upload of hundreds of MiB costs the test no memory.

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::upkeep::test {

struct HttpSeen {
  std::string method;
  std::string path;
  std::string body;  // the first bytes, up to the server's limit
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  uint64_t body_bytes = 0;
  std::string body_sha256;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  uint64_t generated = 0;  // when not 0: this many bytes of a repeating pattern instead of body
  bool send_length = true;
  uint64_t announced = 0;  // when not 0: the Content-Length sent, whatever follows it
  std::chrono::milliseconds pause_per_piece{0};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // when not empty: its bytes instead of body
};

// The bytes that a generated reply of `n` bytes carries.
inline std::string pattern_bytes(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class FakeCloudHttp {
 public:
  static constexpr size_t kKeptBody = 8 << 20;
  using Handler = std::function<HttpReply(const HttpSeen&)>;
  // kept_body: how much of each request's body is kept in seen() (never
  // less than 64 KiB, so that JSON requests are always there whole).
  explicit FakeCloudHttp(Handler handler, size_t kept_body = kKeptBody)
      : handler_(std::move(handler)), kept_body_(std::max<size_t>(kept_body, 65536)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeCloudHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpSeen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  static bool send_all(int c, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      in.append(buf, static_cast<size_t>(r));
    }
    HttpSeen s;
    const std::string head = in.substr(0, head_end);
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    s.method = head.substr(0, sp1);
    s.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    uint64_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      if (name == "content-length") length = std::stoull(value);
      s.headers.emplace_back(std::move(name), std::move(value));
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    auto take = [&](const char* p, size_t n) {
      n = static_cast<size_t>(std::min<uint64_t>(n, length - s.body_bytes));
      EVP_DigestUpdate(md, p, n);
      s.body_bytes += n;
      if (s.body.size() < kept_body_) s.body.append(p, std::min(n, kept_body_ - s.body.size()));
    };
    take(in.data() + head_end + 4, in.size() - head_end - 4);
    while (s.body_bytes < length) {
      const ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      take(buf, static_cast<size_t>(r));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned dn = 0;
    EVP_DigestFinal_ex(md, d, &dn);
    EVP_MD_CTX_free(md);
    for (unsigned i = 0; i < dn; ++i) {
      static const char* hex = "0123456789abcdef";
      s.body_sha256.push_back(hex[d[i] >> 4]);
      s.body_sha256.push_back(hex[d[i] & 15]);
    }
    if (s.body_bytes < length) return;
    {
      std::lock_guard l(m_);
      seen_.push_back(s);
    }
    const HttpReply reply = handler_(s);
    std::error_code ec;
    const uint64_t size = !reply.file.empty() ? std::filesystem::file_size(reply.file, ec)
                          : reply.generated   ? reply.generated
                                              : reply.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nConnection: close\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (reply.send_length) out += "Content-Length: " + std::to_string(reply.announced ? reply.announced : size) + "\r\n";
    out += "\r\n";
    if (!send_all(c, out.data(), out.size())) return;
    if (!reply.file.empty()) {
      std::ifstream f(reply.file, std::ios::binary);
      while (f.read(buf, sizeof buf) || f.gcount() > 0)
        if (!send_all(c, buf, static_cast<size_t>(f.gcount()))) return;
      return;
    }
    if (!reply.generated) {
      send_all(c, reply.body.data(), reply.body.size());
      return;
    }
    std::string piece = pattern_bytes(26 * 2530);  // whole periods, room for any starting offset
    uint64_t sent = 0;
    while (sent < size && !stopping_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, size - sent));
      // Start each piece where the pattern stands.
      const size_t offset = static_cast<size_t>(sent % 26);
      if (!send_all(c, piece.data() + offset, n)) return;
      sent += n;
      if (reply.pause_per_piece.count()) std::this_thread::sleep_for(reply.pause_per_piece);
    }
  }
  void run() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      serve(c);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  Handler handler_;
  size_t kept_body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<HttpSeen> seen_;
};

}  // namespace qv::upkeep::test

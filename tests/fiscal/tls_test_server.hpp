#pragma once
// A loopback mutual-TLS server on OpenSSL standing in for the SEFAZ: TLS 1.2
// only, server certificate of the test CA, a client certificate of that CA
// required (or only asked for), the signature schemes it offers for the
// client's CertificateVerify chosen by the test. It answers each connection
// with the next scripted reply and records what it saw. Runs on its own
// thread, on a port the system picks; stop() ends it.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::fiscal::test {

struct ScriptedReply {
  std::string bytes;
  bool close_without_notify = false;  // cut the TCP connection after the bytes
  std::chrono::milliseconds hold{0};  // keep the connection this long, silent, after the bytes
  bool reset = false;                 // then end it with a TCP reset
};

struct SeenConnection {
  bool handshake_ok = false;
  bool client_certificate = false;
  std::string client_subject;     // one-line OpenSSL form, "/CN=..."
  int peer_signature_type = 0;    // NID: rsaEncryption (PKCS#1) or rsassaPss
  int peer_signature_digest = 0;  // NID of the digest
  std::string alpn;
  std::string request;
  int renegotiations_done = 0;
};

class TlsTestServer {
 public:
  struct Options {
    std::filesystem::path cards_dir;      // server.pem, server.key, ca.pem
    std::string client_sigalgs;           // offered in the CertificateRequest; empty: OpenSSL's
    bool require_client_certificate = true;
    std::vector<ScriptedReply> replies;   // the last one repeats
    int renegotiations = 0;               // asked for after the request, before the reply
    // When set, the reply to each request in place of the scripted ones
    // (called on the server's thread; it may sleep to stall the client).
    std::function<ScriptedReply(const std::string& request)> respond;
  };
  explicit TlsTestServer(Options options);
  ~TlsTestServer();
  int port() const { return port_; }
  std::vector<SeenConnection> seen();
  // What it saw once `count` connections have ended (or 5 s have passed):
  // the client may return before the server has recorded the connection.
  std::vector<SeenConnection> seen_after(std::size_t count);
  void stop();

 private:
  void run();
  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<SeenConnection> seen_;
  std::thread thread_;
};

}  // namespace qv::fiscal::test

/*
 * Serves TLS connections one at a time on a loopback port, answers each request with a scripted or
 * computed reply and keeps a record of what the client presented and sent. The constructor
 * prepares the context and the listening socket and starts the thread last, so run() finds both
 * ready. run() carries a connection from accept to close before it polls again, adding its record
 * to seen_ under mutex_. Tests get copies taken under the same lock through seen() and
 * seen_after(). stop(), which the destructor also calls, raises stopping_, joins the thread and
 * only then closes the listening socket.
 */
#include "fiscal/tls_test_server.hpp"

#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qv::fiscal::test {

TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_use_certificate_file(ctx_, (options_.cards_dir / "server.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx_, (options_.cards_dir / "server.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx_, (options_.cards_dir / "ca.pem").c_str(), nullptr);
  // Only the list of CA names sent in the certificate request. Checking the client's chain relies
  // on the verify locations loaded just above, so both calls are needed.
  SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file((options_.cards_dir / "ca.pem").c_str()));
  // Without the second flag a client with no certificate is still admitted, but one that presents
  // a certificate failing verification is refused either way.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | (options_.require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
  static const unsigned char sid_ctx[] = "qv-sefaz";
  // OpenSSL needs a session id context to resume sessions when client certificates are verified;
  // without it a resumption attempt fails the handshake. The - 1 leaves out the terminating NUL.
  SSL_CTX_set_session_id_context(ctx_, sid_ctx, sizeof sid_ctx - 1);
  if (!options_.client_sigalgs.empty()) SSL_CTX_set1_client_sigalgs_list(ctx_, options_.client_sigalgs.c_str());
  SSL_CTX_set_alpn_select_cb(
      ctx_,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // The client's list is a run of length-prefixed names. Only the first is looked at, and by
        // length alone: 8 bytes, as in "http/1.1", plus the length byte make 9. A list that starts
        // with "h2" gets NOACK, and the handshake goes on without ALPN.
        if (inlen >= 9 && in[0] == 8) {
          *out = in + 1;
          *outlen = 8;
          return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  // The port was left at 0 for bind, so the number the system chose has to be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  // Must come before the context is freed, since run() creates its connections from it.
  stop();
  SSL_CTX_free(ctx_);
}

void TlsTestServer::stop() {
  // Only the first call goes on, so an explicit stop() followed by the destructor does not close
  // the descriptor twice.
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<SeenConnection> TlsTestServer::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Polls up to 500 times, 10 ms apart, then returns whatever is there, so the result may hold fewer
// than count entries. The lock is released before each sleep so that the server can record.
std::vector<SeenConnection> TlsTestServer::seen_after(std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (seen_.size() >= count) return seen_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen();
}

void TlsTestServer::run() {
  std::size_t served = 0;
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&p, 1, 50) != 1) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that goes silent ends a blocking read after 10 s instead of holding the only
    // thread.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (options_.respond) {
      // Each write leaves at once: a reply and its close_notify would
      // otherwise wait on the client's delayed acknowledgement.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SeenConnection seen;
    bool recorded = false;
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      X509* peer = SSL_get1_peer_certificate(ssl);
      seen.client_certificate = peer != nullptr;
      if (peer) {
        char name[512];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        seen.client_subject = name;
      }
      X509_free(peer);
      SSL_get_peer_signature_type_nid(ssl, &seen.peer_signature_type);
      SSL_get_peer_signature_nid(ssl, &seen.peer_signature_digest);
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      seen.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
      // The request: the header block, then Content-Length bytes.
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        seen.request.append(buf, static_cast<std::size_t>(n));
        auto end = seen.request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = seen.request.find("Content-Length: ");
        // The header name and its space take 16 characters. With the blank line found at 100 and a
        // length of 20, reading stops at 100 + 4 + 20 = 124 bytes; without the header it stops at
        // the blank line.
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(seen.request.substr(cl + 16));
        if (seen.request.size() >= end + 4 + want) break;
      }
      // Renegotiations: a HelloRequest, then the handshake driven by reads
      // of the non-blocking socket until it is over.
      for (int k = 0; k < options_.renegotiations; ++k) {
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) break;
        int flags = fcntl(fd, F_GETFL);
        // On a blocking socket the one-byte read below would wait for data the client may not
        // send. The flags are put back afterwards because the reply is written with blocking
        // calls.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        bool failed = false;
        for (int tries = 0; SSL_renegotiate_pending(ssl) && tries < 500; ++tries) {
          pollfd q{fd, POLLIN, 0};
          ::poll(&q, 1, 10);
          char one;
          int n = SSL_read(ssl, &one, 1);
          int e = SSL_get_error(ssl, n);
          if (n <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            failed = true;
            break;
          }
        }
        fcntl(fd, F_SETFL, flags);
        if (failed || SSL_renegotiate_pending(ssl)) break;
        ++seen.renegotiations_done;
      }
      // respond wins over the script. With three replies, connections get entries 0, 1, 2 and then
      // 2 again. served grows only after a successful handshake, so a failed one uses up no reply.
      const ScriptedReply reply = options_.respond ? options_.respond(seen.request)
                                  : options_.replies.empty()
                              ? ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}
                              : options_.replies[std::min(served, options_.replies.size() - 1)];
      if (options_.respond) {
        // Recorded before the client can have its answer: a test reads what
        // was asked as soon as the call returns.
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        recorded = true;
      }
      std::size_t off = 0;
      while (off < reply.bytes.size()) {
        int n = SSL_write(ssl, reply.bytes.data() + off, static_cast<int>(std::min<std::size_t>(reply.bytes.size() - off, 1 << 16)));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (reply.hold.count() > 0) std::this_thread::sleep_for(reply.hold);
      if (reply.reset) {
        const linger now{1, 0};  // the close below then sends a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      } else if (!reply.close_without_notify) {
        SSL_shutdown(ssl);
      }
      ++served;
    }
    // Errors left by a failed handshake stay in the thread's queue and would distort SSL_get_error
    // on the next connection.
    ERR_clear_error();
    // Reached by failed handshakes, recorded with handshake_ok false, and by scripted replies,
    // recorded only after the reply and its hold.
    if (!recorded) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace qv::fiscal::test

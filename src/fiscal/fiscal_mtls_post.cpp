// The mutual-TLS POST of the fiscal web services, by certificate kind. The A1
// identity is made again from the file for each call and handed to libcurl in
// memory; no connection outlives its call.

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "fiscal/a3_transport.hpp"
#include "fiscal/fiscal_certificate.hpp"
#include "fiscal/fiscal_lan_proxy.hpp"

namespace qv::fiscal {

namespace {

// Lets unique_ptr release OpenSSL certificates, so an early return leaks none.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the bytes are not a readable certificate. d2i_X509 moves the pointer it is given,
// hence the local copy of it.
X509Ptr x509_of(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// What the TLS callback needs, borrowed and not owned: key and chain must outlive
// curl_easy_perform, which is when the callback runs.
struct A1CurlSetup {
  EVP_PKEY* key;
  std::vector<X509Ptr>* chain;  // holder first
};

// Called by libcurl once it has built the TLS context and before the handshake. It adds trusted
// roots, then the client's certificate, key and intermediates, all from memory.
CURLcode a1_ssl_ctx(CURL*, void* sslctx, void* userdata) {
  auto* s = static_cast<A1CurlSetup*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The fiscal roots beside the system's, which curl has already loaded.
  if (BIO* bio = BIO_new_file(fiscal_ca_bundle_path().c_str(), "r")) {
    // Reads certificates until none is left. The store takes its own reference, so the local one
    // is freed each time. If the file cannot be opened, the roots curl loaded stay in use alone.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x);
      X509_free(x);
    }
    BIO_free(bio);
  }
  // The loop above ends on a read error left in OpenSSL's queue; uncleared, it could later be
  // taken for a failure of the handshake.
  ERR_clear_error();
  // The certificate goes in before the key, so that OpenSSL can refuse a key that does not belong
  // to it.
  if (SSL_CTX_use_certificate(ctx, s->chain->front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, s->key) != 1)
    return CURLE_SSL_CERTPROBLEM;
  // Starts at 1 because the holder is already set. The add1 form takes a reference of its own, and
  // the vector keeps owning its certificates.
  for (std::size_t i = 1; i < s->chain->size(); ++i) SSL_CTX_add1_chain_cert(ctx, (*s->chain)[i].get());
  return CURLE_OK;
}

struct Body {
  std::string bytes;
  bool too_large = false;
};

// Receives the body already decompressed, so the limit counts the unpacked bytes and a small
// compressed reply cannot grow past it.
size_t write_body(char* p, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  if (b->bytes.size() + size * n > kFiscalResponseLimit) {
    // Returning fewer bytes than offered makes libcurl abort with a write error; the flag tells
    // a1_post that size was the cause.
    b->too_large = true;
    return 0;
  }
  b->bytes.append(p, size * n);
  return size * n;
}

// curl's own words, with the class of failure named so that the rejection
// reader counts an unreachable service as a network failure.
std::string curl_failure(CURLcode rc, const char* errbuf) {
  // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
  // the code is used.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "falha de comunicação (DNS): " + text;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return "falha de comunicação: " + text;
    default: return text;
  }
}

// Prepares identity, headers and URL before any network use, so bad input fails without a
// connection. An HTTP error status is not a failure here: it is returned with its body for the
// caller to judge.
std::expected<FiscalHttpResponse, std::string> a1_post(const A1Certificate& c, std::string_view url_text,
                                                       const HttpHeaders& headers, std::string_view body, int t) {
  const std::string address(url_text);
  auto identity = a1_tls_identity(c.pkcs12_der.view(),
                                  std::string_view(reinterpret_cast<const char*>(c.password.data()), c.password.size()));
  if (!identity) return std::unexpected("Falha ao preparar identidade mTLS do certificado A1: " + identity.error());
  std::vector<X509Ptr> chain;
  for (const auto& der : identity->chain_der) {
    if (auto x = x509_of(der)) chain.push_back(std::move(x));
  }
  // Unreadable certificates are skipped above, which would move an intermediate to the front if
  // the holder were the unreadable one. The first entry is therefore parsed again on its own.
  if (chain.empty() || !x509_of(identity->chain_der.front()))
    return std::unexpected("Falha ao preparar identidade mTLS do certificado A1: certificado titular ilegível.");
  if (auto h = check_fiscal_headers(headers); !h)
    return std::unexpected("Erro de comunicação mTLS (" + address + "): " + h.error());
  auto url = split_https_url(url_text);
  if (!url) return std::unexpected("Erro de comunicação mTLS (" + address + "): " + url.error());

  static std::once_flag init;
  // curl_global_init must run once before the first handle, and call_once holds back other threads
  // until it is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("Falha ao inicializar cliente TLS nativo A1: curl_easy_init falhou.");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) {
    std::string line = std::string(common::trim_unicode_ws(n)) + ": " + std::string(common::trim_unicode_ws(v));
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  curl_slist* connect_to = nullptr;
  auto [to_host, to_port] = fiscal_connect_target(*url);
  // The connection may go to another host or port while the URL stays the same, so the Host header
  // and the certificate check still use the service's name. The entry reads "host:443:other:8443",
  // from the first pair to the second.
  if (to_host != url->host || to_port != url->port)
    connect_to = curl_slist_append(nullptr, (url->host + ":" + std::to_string(url->port) + ":" + to_host + ":" +
                                             std::to_string(to_port))
                                                .c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_guard(connect_to, curl_slist_free_all);

  A1CurlSetup setup{identity->key.get(), &chain};
  Body reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must live until the transfer ends. An empty view may
  // hold a null pointer, which libcurl would take as a request to use its read callback.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quintavelor-Fiscal/1.0");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, a1_ssl_ctx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &setup);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 12L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(t));
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // Tested before the general write error, which is the code libcurl reports for this case as
    // well.
    if (reply.too_large)
      return std::unexpected("Erro ao ler resposta HTTPS (" + address + "): resposta de " + url->host +
                             " excede o limite de 16 MiB.");
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_BAD_CONTENT_ENCODING)
      return std::unexpected("Erro ao ler resposta HTTPS (" + address + "): " + curl_failure(rc, errbuf));
    return std::unexpected("Erro de comunicação mTLS (" + address + "): " + curl_failure(rc, errbuf));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The body is made valid UTF-8 here, so it may differ from the bytes received when those were
  // not.
  return FiscalHttpResponse{static_cast<std::uint16_t>(status & 0xFFFF), common::sanitize_utf8(reply.bytes)};
}

}  // namespace

// Keeps the wait between 5 and 120 seconds: 0 becomes 5, 30 stays, 600 becomes 120.
int fiscal_post_timeout_seconds(int seconds) { return std::clamp(seconds, 5, 120); }

// Picks the transport from the certificate kind held in the variant. The limited timeout is
// computed once and applies to all three routes.
std::expected<FiscalHttpResponse, std::string> fiscal_mtls_post(const FiscalCertificate& certificate,
                                                                std::string_view url, const HttpHeaders& headers,
                                                                std::string_view body, int timeout_seconds) {
  const int t = fiscal_post_timeout_seconds(timeout_seconds);
  if (const auto* a1 = std::get_if<A1Certificate>(&certificate)) return a1_post(*a1, url, headers, body, t);
  if (const auto* remote = std::get_if<A3RemoteCertificate>(&certificate))
    return lan_proxy_mtls_post(remote->server_host, remote->token, remote->thumbprint, url, headers, body,
                               static_cast<std::uint64_t>(t));
  // The last alternative is taken without a test; std::get throws if the variant holds something
  // else, so a new certificate kind needs its own branch above.
  const auto& a3 = std::get<A3LocalCertificate>(certificate);
  // This transport is given the timeout multiplied by 1000, so 30 seconds go in as 30000, while
  // the other two routes take seconds.
  return winhttp_mtls_post(a3.thumbprint, url, headers, body, 15'000, t * 1'000);
}

}  // namespace qv::fiscal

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

#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_curl.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/certificates/x509_der.hpp"

namespace qv::fiscal {

namespace {

// Borrows both pointers from a1_post, whose identity and chain have to outlive curl_easy_perform,
// because the callback runs inside it.
struct A1CurlSetup {
  EVP_PKEY* key;
  std::vector<X509Ptr>* chain;  // holder first
};

// libcurl calls this for a new TLS connection after applying its own options to the context; any
// result but CURLE_OK stops the connection with that code.
CURLcode a1_ssl_ctx(CURL*, void* sslctx, void* userdata) {
  auto* s = static_cast<A1CurlSetup*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The fiscal roots beside the system's, which curl has already loaded.
  if (BIO* bio = BIO_new_file(fiscal_ca_bundle_path().c_str(), "r")) {
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so x is freed here either way. A bundle that cannot be
      // opened adds nothing and the system's roots serve alone.
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x);
      X509_free(x);
    }
    BIO_free(bio);
  }
  // The PEM loop normally ends by failing to find another certificate, which leaves an error
  // queued in OpenSSL; left there, it could be taken for a failure of a later TLS call.
  ERR_clear_error();
  // The certificate goes first so that OpenSSL checks the key against it and a mismatched pair
  // fails here, not in the handshake.
  if (SSL_CTX_use_certificate(ctx, s->chain->front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, s->key) != 1)
    return CURLE_SSL_CERTPROBLEM;
  // Starts at 1 because the holder's certificate is already set; the add1 form takes its own
  // reference, so the vector still owns its certificates.
  for (std::size_t i = 1; i < s->chain->size(); ++i) SSL_CTX_add1_chain_cert(ctx, (*s->chain)[i].get());
  return CURLE_OK;
}

// curl's own words, with the class of failure named so that the rejection
// reader counts an unreachable service as a network failure.
std::string curl_failure(CURLcode rc, const char* errbuf) {
  // libcurl does not fill the buffer for every error, so an empty one falls back to the generic
  // text of the code.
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

// Builds the identity, checks the request, then runs one transfer on a handle of its own. The
// error prefix tells a failure to communicate from a failure to read the answer.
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
  // Unreadable certificates are skipped above, so the first one is tested again by itself: if the
  // holder's were skipped, an issuer would move to the front and be presented as the client
  // certificate.
  if (chain.empty() || !x509_of(identity->chain_der.front()))
    return std::unexpected("Falha ao preparar identidade mTLS do certificado A1: certificado titular ilegível.");
  if (auto h = check_fiscal_headers(headers); !h)
    return std::unexpected("Erro de comunicação mTLS (" + address + "): " + h.error());
  auto url = split_https_url(url_text);
  if (!url) return std::unexpected("Erro de comunicação mTLS (" + address + "): " + url.error());

  static std::once_flag init;
  // curl_global_init has to run once per process before handles are used, and concurrent first
  // calls wait here for it.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("Falha ao inicializar cliente TLS nativo A1: curl_easy_init falhou.");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
  curl_slist* list = append_curl_headers(nullptr, headers);
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  CurlList list_guard(list, curl_slist_free_all);
  CurlList connect_to(curl_connect_to(*url), curl_slist_free_all);

  A1CurlSetup setup{identity->key.get(), &chain};
  CurlReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_curl_post_options(curl, {.url = address.c_str(),
                               .body = body,
                               .headers = list,
                               .connect_to = connect_to.get(),
                               .ssl_ctx = a1_ssl_ctx,
                               .ssl_ctx_data = &setup,
                               .reply = &reply,
                               .errbuf = errbuf});
  // Connecting gets at most 12 seconds, within the limit of t seconds for the whole transfer; with
  // t = 5 the shorter total applies.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 12L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(t));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // Tested before the codes because the abort from the reply callback arrives as an ordinary
    // CURLE_WRITE_ERROR, which would hide the size limit from the message.
    if (reply.too_large)
      return std::unexpected("Erro ao ler resposta HTTPS (" + address + "): resposta de " + url->host +
                             " excede o limite de 16 MiB.");
    // A status line that came in means the request was sent: what failed was reading the answer.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Write and decoding errors concern the answer by nature, so they count as reading failures
    // even without looking at the status.
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_BAD_CONTENT_ENCODING || status != 0)
      return std::unexpected("Erro ao ler resposta HTTPS (" + address + "): " + curl_failure(rc, errbuf));
    return std::unexpected("Erro de comunicação mTLS (" + address + "): " + curl_failure(rc, errbuf));
  }
  return curl_response(curl, reply);
}

}  // namespace

// Keeps the time-out between 5 and 120 seconds: 0 becomes 5, 60 stays 60 and 300 becomes 120.
int fiscal_post_timeout_seconds(int seconds) { return std::clamp(seconds, 5, 120); }

std::expected<FiscalHttpResponse, std::string> fiscal_mtls_post(const FiscalCertificate& certificate,
                                                                std::string_view url, const HttpHeaders& headers,
                                                                std::string_view body, int timeout_seconds) {
  const int t = fiscal_post_timeout_seconds(timeout_seconds);
  // The kinds are tried in turn, and what is neither A1 nor remote must be a local A3, since
  // std::get throws on any other alternative.
  if (const auto* a1 = std::get_if<A1Certificate>(&certificate)) return a1_post(*a1, url, headers, body, t);
  if (const auto* remote = std::get_if<A3RemoteCertificate>(&certificate))
    return lan_proxy_mtls_post(remote->server_host, remote->token, remote->thumbprint, url, headers, body,
                               static_cast<std::uint64_t>(t));
  const auto& a3 = std::get<A3LocalCertificate>(certificate);
  // This transport takes milliseconds where the other two take seconds; the clamp above keeps the
  // product at 120,000 or less, well within 32 bits.
  return winhttp_mtls_post(a3.thumbprint, url, headers, body, 15'000, t * 1'000);
}

}  // namespace qv::fiscal

/*
 * Sends HTTP requests through libcurl, turns values into URL text and keeps on/off flags in
 * CONFIGURACOES. Both request methods of CloudHttpClient end in perform, which builds one handle
 * per call, gathers the reply through write_body and adds certificates through add_fiscal_roots. A
 * reply with an HTTP error status is still a value; the error side carries only failures to obtain
 * a reply. fiscal_http_client starts the library before handing out a client, while a client built
 * directly does not. The flag functions borrow a pooled connection per call and mark it broken
 * after a connection error.
 */
#include "fiscal/catalogue/fiscal_cloud.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "db/pool.hpp"
#include "fiscal/sefaz/a3_transport.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "platform/data_dirs.hpp"

namespace qv::fiscal {

namespace {

struct Body {
  std::string bytes;
  // Tells the deliberate stop in write_body from other failures, since libcurl reports a short
  // write with one general code.
  bool too_large = false;
};

// Returning less than was offered makes libcurl abort the transfer, so an oversized reply ends
// early instead of filling memory. The test precedes the append: 4194304 bytes in total still
// pass, one more does not.
size_t write_body(char* p, size_t size, size_t n, void* data) {
  auto* b = static_cast<Body*>(data);
  if (b->bytes.size() + size * n > kCloudResponseLimit) {
    b->too_large = true;
    return 0;
  }
  b->bytes.append(p, size * n);
  return size * n;
}

// The fiscal bundle's certificates beside the system roots libcurl loaded.
CURLcode add_fiscal_roots(CURL*, void* ssl_ctx, void*) {
  // The store stays owned by the SSL context, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  std::string path = fiscal_ca_bundle_path();
  if (BIO* bio = BIO_new_file(path.c_str(), "r")) {
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      // The store took its own reference when the certificate was added, so the one from
      // PEM_read_bio_X509 is released on each turn.
      X509_free(x);
    }
    BIO_free(bio);
  }
  // Reading up to the end of the file leaves a "no start line" error in OpenSSL's per-thread
  // queue. Left there, it could be taken for a failure of the handshake that follows.
  ERR_clear_error();
  // A bundle that cannot be opened does not stop the request; the roots already loaded still
  // apply.
  return CURLE_OK;
}

// A null post_body means GET; otherwise the text is posted as JSON, even when it is empty.
std::expected<CloudHttpResponse, std::string> perform(const CloudHttpClient& c, const std::string& url,
                                                      const std::string* post_body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("Falha ao inicializar cliente HTTP: libcurl indisponível");
  CURL* h = curl.get();
  Body body;
  // libcurl writes here during the transfer, so the buffer has to live as long as the handle is
  // used. It stays empty when there is no detail, and curl_easy_strerror then supplies the
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (post_body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No 100-continue round trip: the body goes with the request.
    headers = curl_slist_append(headers, "Expect:");
  }
  // libcurl keeps only a pointer to the list, so it must not be freed before the transfer is over;
  // the guard also covers the early error returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, c.allow_plain_http ? "https,http" : "https");
  if (!c.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, c.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.total_timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would not be thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_fiscal_roots);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied: the caller's string must stay unchanged until curl_easy_perform
    // returns. The explicit size below spares libcurl a strlen, so a zero byte would not cut the
    // body short.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (body.too_large) return std::unexpected("resposta acima de 4 MiB");
    return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return CloudHttpResponse{status, std::move(body.bytes)};
}

}  // namespace

void init_http_library() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<CloudHttpResponse, std::string> CloudHttpClient::get(const std::string& url) const {
  return perform(*this, url, nullptr);
}

std::expected<CloudHttpResponse, std::string> CloudHttpClient::post_json(const std::string& url,
                                                                         const std::string& body) const {
  return perform(*this, url, &body);
}

// Refuses a libcurl built without TLS here, so the caller learns of it before any request is
// tried.
std::expected<CloudHttpClient, std::string> fiscal_http_client(std::chrono::milliseconds connect_timeout,
                                                               std::chrono::milliseconds total_timeout) {
  init_http_library();
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (!v || !(v->features & CURL_VERSION_SSL))
    return std::unexpected("Falha ao inicializar cliente HTTP: libcurl sem suporte a TLS");
  return CloudHttpClient{connect_timeout, total_timeout, "Quintavelor-Desktop/1.0"};
}

std::string fiscal_cloud_base_url() {
  if (auto v = platform::env_text("QUINTAVELOR_API_BASE_URL")) {
    std::string s(common::trim_unicode_ws(*v));
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.starts_with("https://")) return s;
  }
  return std::string(kFiscalCloudDefaultBaseUrl);
}

std::string url_query_value(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. "é" is the
  // bytes C3 A9 and becomes "%C3%A9"; a blank becomes "%20".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool read_gtin_flag(const db::DbPool& pool, std::string_view key) {
  if (!pool.valid()) return true;
  auto conn = db::get_connection(pool);
  if (!conn) return true;
  std::vector<db::Param> params{std::string(key)};
  auto rows = conn->conn().query("SELECT FIRST 1 VALOR FROM CONFIGURACOES WHERE CHAVE = ?", params);
  if (!rows) {
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return true;
  }
  if (rows->empty()) return true;
  std::string v = common::ascii_lower(common::trim_unicode_ws(rows::row_col_text(rows->front(), 0)));
  // " FALSE " reads as off, while an empty value or an unknown word reads as on.
  return !(v == "0" || v == "false" || v == "nao" || v == "não" || v == "off");
}

std::expected<void, std::string> write_gtin_flag(const db::DbPool& pool, std::string_view key, bool on) {
  auto conn = db::get_connection(pool);
  if (!conn) return std::unexpected(db::db_error_message(conn.error()));
  std::vector<db::Param> params{std::string(key), std::string(on ? "true" : "false")};
  // MATCHING (CHAVE) updates the key's row or inserts it when there is none, so the first save
  // needs no prepared row. The stored words "true" and "false" are ones read_gtin_flag tells
  // apart.
  auto r = conn->conn().exec("UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES (?, ?) MATCHING (CHAVE)",
                             params);
  if (!r) {
    if (db::is_connection_error(r.error())) conn->mark_broken();
    return std::unexpected(db::db_error_message(db::DbError::fb(r.error())));
  }
  return {};
}

}  // namespace qv::fiscal

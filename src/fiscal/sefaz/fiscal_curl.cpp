/*
 * Sets up a libcurl POST and collects its answer; the TLS versions, time-outs and the transfer
 * itself are left to the caller. The option setter installs the body callback and points it at the
 * caller's CurlReply, which fills during the transfer and is then turned into the response with
 * the status read from the handle. Everything the options point to, lists included, has to stay
 * alive until the transfer ends.
 */
#include "fiscal/sefaz/fiscal_curl.hpp"

#include "common/text.hpp"
#include "fiscal/sefaz/a3_transport.hpp"

namespace qv::fiscal {

namespace {

// Returning fewer bytes than were delivered makes libcurl abort with CURLE_WRITE_ERROR, so
// too_large is what tells an oversized reply from other write failures.
size_t write_reply(char* p, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<CurlReply*>(userdata);
  if (b->bytes.size() + size * n > kFiscalResponseLimit) {
    b->too_large = true;
    return 0;
  }
  b->bytes.append(p, size * n);
  return size * n;
}

}  // namespace

// curl_slist_append copies the string, so the temporary line may go; the caller frees the returned
// list.
curl_slist* append_curl_headers(curl_slist* list, const HttpHeaders& headers) {
  for (const auto& [n, v] : headers) {
    std::string line = std::string(common::trim_unicode_ws(n)) + ": " + std::string(common::trim_unicode_ws(v));
    list = curl_slist_append(list, line.c_str());
  }
  return list;
}

curl_slist* curl_connect_to(const UrlParts& url) {
  auto [to_host, to_port] = fiscal_connect_target(url);
  if (to_host == url.host && to_port == url.port) return nullptr;
  std::string entry = url.host + ":" + std::to_string(url.port) + ":" + to_host + ":" + std::to_string(to_port);
  return curl_slist_append(nullptr, entry.c_str());
}

void set_curl_post_options(CURL* curl, const CurlPost& post) {
  curl_easy_setopt(curl, CURLOPT_URL, post.url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, and a null pointer would make it ask a read callback for
  // the body, hence the "" for an empty one.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.empty() ? "" : post.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post.headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quintavelor-Fiscal/1.0");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, post.ssl_ctx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, post.ssl_ctx_data);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // libcurl would otherwise keep the first connection's root store for a day
  // and put it back over the one the context function sets, so a handle kept
  // for the process went on trusting roots that were since taken away.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, post.reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, post.errbuf);
  if (post.connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, post.connect_to);
}

FiscalHttpResponse curl_response(CURL* curl, const CurlReply& reply) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return FiscalHttpResponse{static_cast<std::uint16_t>(status & 0xFFFF), common::sanitize_utf8(reply.bytes)};
}

}  // namespace qv::fiscal

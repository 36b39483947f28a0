#pragma once
// What the two libcurl POSTs of the fiscal web services share, the A1
// identity's and the A3 card's: the header lines as sent, the moved
// connection target, the options of the request both set, and the reply
// gathered up to the response limit.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_types.hpp"

namespace qv::fiscal {

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One "name: value" line a header, name and value trimmed, after `list`.
curl_slist* append_curl_headers(curl_slist* list, const HttpHeaders& headers);

// The CONNECT_TO entry that moves the connection to the target
// $QUINTAVELOR_FISCAL_CONNECT_TO names for this address; none when it is not
// moved.
curl_slist* curl_connect_to(const UrlParts& url);

struct CurlReply {
  std::string bytes;
  bool too_large = false;  // the body went past kFiscalResponseLimit, and the transfer stopped
};

struct CurlPost {
  const char* url;
  std::string_view body;
  curl_slist* headers;
  curl_slist* connect_to;  // may be null
  curl_ssl_ctx_callback ssl_ctx;
  void* ssl_ctx_data;
  CurlReply* reply;
  char* errbuf;  // CURL_ERROR_SIZE characters
};

// A verified HTTPS POST of the body, gzip or deflate accepted, no TLS session
// kept, no signals, the reply into post.reply. Time-outs and TLS versions are
// the caller's.
void set_curl_post_options(CURL* curl, const CurlPost& post);

// The status and the body (made valid UTF-8) of a completed transfer.
FiscalHttpResponse curl_response(CURL* curl, const CurlReply& reply);

}  // namespace qv::fiscal

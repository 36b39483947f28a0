#pragma once
// The HTTP work the A3 transports share: splitting a destination address,
// framing the POST the own-socket client sends, and reading the decrypted
// response (Content-Length, chunked transfer coding, gzip content coding).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscal/fiscal_types.hpp"

namespace qv::fiscal {

struct UrlParts {
  std::string host;  // an IPv6 literal without its brackets
  std::string path;  // from the first "/", query and fragment included
  std::uint16_t port = 0;
  bool https = false;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A decoded response larger than this is refused.
inline constexpr std::size_t kFiscalResponseLimit = 16u * 1024u * 1024u;

std::expected<UrlParts, std::string> split_https_url(std::string_view url);

// Header names must be HTTP tokens and values free of CR, LF and NUL (after
// trimming), so that no caller can add lines to the request.
std::expected<void, std::string> check_fiscal_headers(const HttpHeaders& headers);

// A host of name characters only (hex digits, ":" and "." for an IPv6
// literal) and a path without control characters or blanks, which the
// request line and the Host header cannot carry.
std::expected<void, std::string> check_fiscal_url(const UrlParts& url);

std::string build_http_request(const UrlParts& url, const HttpHeaders& headers, std::string_view body);

// Whether the bytes received so far hold the whole response. The scanner
// remembers where the header block ended and how far the body was searched,
// so that a reader calling it after every piece does not rescan.
class HttpResponseScan {
 public:
  bool complete(std::string_view bytes);

 private:
  std::optional<std::size_t> body_start_;
  bool chunked_ = false;
  std::optional<std::uint64_t> content_length_;
  std::size_t searched_ = 0;  // body offset the last-chunk search reached
  bool found_last_chunk_ = false;
};

bool http_response_complete(std::string_view bytes);

// `host` names the server in the size-limit text.
std::expected<FiscalHttpResponse, std::string> parse_http_response(std::string_view bytes,
                                                                   std::string_view host = {});
std::expected<std::string, std::string> decode_chunked_body(std::string_view body);

}  // namespace qv::fiscal

// Any bytes as a fiscal server's decrypted response and as a destination
// address: the response readers and the URL splitter. A crash, a sanitizer
// report or a broken promise (the remembering scanner disagreeing with a
// fresh scan of the same bytes, a body past the cap, a split address without
// its host or its leading "/") stops the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fiscal/sefaz/fiscal_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::fiscal;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HttpResponseScan scan;
  for (std::size_t n = 0; n <= bytes.size(); n += 1 + n / 8) {
    if (scan.complete(bytes.substr(0, n)) != http_response_complete(bytes.substr(0, n))) std::abort();
  }
  if (auto r = parse_http_response(bytes, "h")) {
    if (r->body.size() > 3 * kFiscalResponseLimit) std::abort();
  }
  (void)decode_chunked_body(bytes);
  if (auto u = split_https_url(bytes)) {
    if (u->host.empty() || u->path.empty() || u->path.front() != '/') std::abort();
    HttpHeaders headers{{std::string(bytes.substr(0, size / 2)), std::string(bytes.substr(size / 2))}};
    if (check_fiscal_headers(headers) && check_fiscal_url(*u)) {
      std::string request = build_http_request(*u, headers, "");
      // The caller's header adds exactly one line.
      if (request.find("\r\n\r\n") != request.size() - 4) std::abort();
    }
  }
  return 0;
}

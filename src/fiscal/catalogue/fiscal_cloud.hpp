#pragma once
// The vendor's cloud service as the GTIN features reach it (a client built
// anew for each call, the service's base URL) and the two on/off settings of
// those features.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::db {
class DbPool;
}

namespace qv::fiscal {

// Nothing leaves the shop until the service's address is configured.
inline constexpr std::string_view kFiscalCloudDefaultBaseUrl = "https://api.quintavelor.invalid";

inline constexpr std::string_view kGtinOnlineKey = "FISCAL_GTIN_ONLINE_ENABLED";
inline constexpr std::string_view kGtinContributeKey = "FISCAL_GTIN_CONTRIBUTE_ENABLED";

struct CloudHttpResponse {
  long status = 0;
  std::string body;
};

// A body above this counts as a failed request.
inline constexpr std::size_t kCloudResponseLimit = 4u * 1024u * 1024u;

struct CloudHttpClient {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{7000};
  // Empty: no User-Agent header at all.
  std::string user_agent = "Quintavelor-Desktop/1.0";
  // Plain http as well as https: only for an address already checked to be
  // https or this computer (the cloud base address's rule).
  bool allow_plain_http = false;
  // Certificates are always checked, against the system's roots and the
  // fiscal bundle (QUINTAVELOR_FISCAL_CA_FILE).
  std::expected<CloudHttpResponse, std::string> get(const std::string& url) const;
  std::expected<CloudHttpResponse, std::string> post_json(const std::string& url, const std::string& body) const;
};

// "Falha ao inicializar cliente HTTP: ..." when the HTTP library cannot start.
std::expected<CloudHttpClient, std::string> fiscal_http_client(
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(4000),
    std::chrono::milliseconds total_timeout = std::chrono::milliseconds(7000));

// QUINTAVELOR_API_BASE_URL trimmed of blanks and trailing "/" when it is an
// https address, else the built-in default.
std::string fiscal_cloud_base_url();

// A query value percent-encoded (RFC 3986 unreserved characters kept).
std::string url_query_value(std::string_view text);

// Off only for "0", "false", "nao", "não" and "off" (trimmed, ASCII case
// ignored); a missing row or a database failure is on.
bool read_gtin_flag(const db::DbPool& pool, std::string_view key);
std::expected<void, std::string> write_gtin_flag(const db::DbPool& pool, std::string_view key, bool on);

// Starts once at start-up, before any thread uses the HTTP library.
void init_http_library();

}  // namespace qv::fiscal

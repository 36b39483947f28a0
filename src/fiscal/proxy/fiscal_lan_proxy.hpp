#pragma once
// The terminal's side of the fiscal signing proxy: the server's A3 card used
// from a terminal over the shop's network (HTTP on FISCAL_LAN_PROXY_PORT,
// JSON bodies, the installation's bearer token read from CONFIGURACOES).
// Every failure is one Portuguese text; no state is kept between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_types.hpp"

namespace qv::fiscal {

inline constexpr std::uint16_t FISCAL_LAN_PROXY_PORT = 3052;

// QUINTAVELOR_FISCAL_PROXY_PORT when it holds a port, else FISCAL_LAN_PROXY_PORT.
std::uint16_t lan_proxy_port();

struct RemoteProxyHealth {
  bool ok = false;
  std::string mode;
  std::string certTipo;
  std::string activeThumbprint;
  bool certPresentInWindows = false;
  bool hasSessionPin = false;
  bool hasDpapiPin = false;
};

// The token when a usable one is stored (at least 32 bytes once trimmed), none otherwise.
std::expected<std::optional<std::string>, std::string> read_lan_proxy_token(const db::DbPool& pool);

// "http://host:port", an IPv6 literal in brackets, "127.0.0.1" for an empty host.
std::string lan_proxy_base_url(std::string_view host);

// The server's "error" text, or the sentence with the status and the first 240 characters of the body.
std::string lan_proxy_error_text(std::uint16_t status, std::string_view body);

std::expected<RemoteProxyHealth, std::string> lan_proxy_health(std::string_view host, std::string_view token);
std::expected<std::string, std::string> lan_proxy_sign(std::string_view host, std::string_view token,
                                                       std::string_view thumbprint, bool sha256,
                                                       std::string_view data);
std::expected<FiscalHttpResponse, std::string> lan_proxy_mtls_post(std::string_view host, std::string_view token,
                                                                   std::string_view thumbprint, std::string_view url,
                                                                   const HttpHeaders& headers, std::string_view body,
                                                                   std::uint64_t timeout_seconds);

}  // namespace qv::fiscal

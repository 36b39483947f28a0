#pragma once
// The server's side of the fiscal signing proxy: the installation's bearer
// token, the destinations the mutual-TLS route may call, the checks every
// route starts with, and the listener on FISCAL_LAN_PROXY_PORT that lends the
// server's A3 card to the terminals (GET /v1/health, POST /v1/sign, POST
// /v1/mtls-post). The token and the certificate configuration are read again
// for every request, so a new token or certificate applies at once. Nothing
// is logged, and no reply or error carries the token.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/provisioning.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"

namespace qv::fiscal {

// FISCAL_LAN_PROXY_TOKEN, made (32 random bytes as 64 lower-case hex digits)
// when no usable one is stored; what is stored afterwards is what is returned.
std::expected<std::string, std::string> provision_lan_proxy_token(const db::DbPool& pool);

// Nothing when the mutual-TLS route may call `url`: https, a named host (no
// IP literal, no local name) under .gov.br or equal to one of `allowed_hosts`.
std::expected<void, std::string> check_proxy_destination(std::string_view url,
                                                         const std::vector<std::string>& allowed_hosts);

// The company certificate as the proxy sees it, from EMPRESA_FISCAL row 1.
struct ProxyFiscalConfig {
  std::string cert_tipo;                 // trimmed, ASCII upper-cased
  std::string thumbprint;                // normalised
  std::vector<std::string> extra_hosts;  // hosts of the https service URLs, lower-cased, in column order
};
std::expected<ProxyFiscalConfig, std::string> load_proxy_fiscal_config(const db::DbPool& pool);

// The mutual-TLS route's send and receive time-out for the caller's
// "timeoutSecs": 30 without one, else within 5 to 120.
std::uint64_t proxy_mtls_timeout_seconds(std::optional<std::uint64_t> requested);

// Whether the Authorization value (none: no header) presents `token`.
bool check_proxy_bearer(std::optional<std::string_view> authorization, std::string_view token);

// The one proxy of a process: its start guard, whether it serves, and the
// port it listens on (the one the system chose when 0 was asked for).
struct LanProxyState {
  std::once_flag guard;
  std::atomic<bool> running{false};
  std::atomic<bool> bind_tried{false};
  std::atomic<std::uint16_t> port{0};
};
LanProxyState& process_lan_proxy_state();

struct LanProxyStartDeps {
  LanProxyState* state = nullptr;
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = FISCAL_LAN_PROXY_PORT;
  platform::Firewall* firewall = nullptr;
  db::RunOnce* firewall_once = nullptr;
};
// The process's state, every IPv4 interface, lan_proxy_port(), the machine's
// firewall under the process's once-guard.
LanProxyStartDeps system_lan_proxy_deps();

// On a terminal nothing (the guard untouched). On a server, the first call
// of the process provisions the token and the firewall rules on the caller's
// thread, then serves on the thread "fiscal-lan-proxy" for the rest of the
// process; later calls return at once. Never fails, reports nothing.
void start_fiscal_lan_proxy(const db::DbPool& pool);
void start_fiscal_lan_proxy(const db::DbPool& pool, const LanProxyStartDeps& deps);

bool fiscal_lan_proxy_running();

}  // namespace qv::fiscal

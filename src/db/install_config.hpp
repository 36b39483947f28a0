#pragma once
// Whether this computer is the shop's server or a terminal, where the server
// is, and whether its Firebird port answers. Also the TCP helpers that server
// discovery and terminal pairing use.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {

struct InstallConfig {
  std::string install_role = "server";  // "server" or "terminal"
  std::string server_host = "127.0.0.1";

  bool operator==(const InstallConfig&) const = default;
};

InstallConfig default_install_config();

// QUINTAVELOR_INSTALL_CONFIG_FILE alone when set; otherwise the per-user
// copy first, then the data folder's.
std::vector<std::filesystem::path> install_config_paths();

// The first location that parses decides; never fails (defaults).
InstallConfig get_install_config();
// Every location, each replaced whole; success when one was written.
std::expected<void, std::string> save_install_config(const InstallConfig& config);

// QUINTAVELOR_DB_HOST, else the server host on a terminal, else 127.0.0.1.
std::string database_host();
// QUINTAVELOR_DB_PORT (trimmed; digits with an optional leading "+", at most
// 65535), else 3050.
uint16_t database_port();

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// Dotted IPv4 text and a port, when the text is such an address.
std::optional<SocketAddress> ipv4_socket_address(const std::string& dotted, uint16_t port);
// The system resolver's addresses for host and port, in its order; the
// error is the resolver's text.
std::expected<std::vector<SocketAddress>, std::string> resolve_tcp(const std::string& host, uint16_t port);
// A connected, blocking TCP socket (the caller closes it), or the errno of
// the failed or timed-out connect.
std::expected<int, int> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

struct ServerProbe {
  // Empty: the system resolver.
  std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, uint16_t port)> resolve;
  std::chrono::milliseconds connect_timeout{3000};
};

// Opens and closes at once a TCP connection to the first address that
// host:database_port() resolves to; the failure is the text for the screen.
std::expected<void, std::string> test_server_connection(std::string_view host, const ServerProbe& probe = {});

}  // namespace qv::db

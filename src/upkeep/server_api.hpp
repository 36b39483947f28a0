#pragma once
// The operations that need no database: the program's updates, the install
// configuration, finding the server on the shop's network, joining a
// terminal to it, and the one-time code with which the server authorises a
// terminal.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/install_config.hpp"
#include "db/pairing.hpp"

namespace qv::upkeep {

inline constexpr std::string_view kTerminalPairingCreate = "system.terminalPairing.create";

struct DiscoveryOptions {
  // The computer's own IPv4 address, whose /24 is swept. Empty: the address
  // of the route to a public address (nothing is sent), none when that is a
  // loopback or IPv6 address or there is no route.
  std::function<std::optional<std::array<uint8_t, 4>>()> local_ipv4;
  // Whether address:port accepts a TCP connection within the time-out.
  // Empty: a real connection, closed at once.
  std::function<bool(const std::string& address, uint16_t port, std::chrono::milliseconds timeout)> probe;
};

struct ServerApiOptions {
  uint16_t pairing_port = db::configured_pairing_port();
  DiscoveryOptions discovery;
  db::PairingCodes* pairing_codes = nullptr;  // null: the process's
  // Makes sure the server listens for terminals; empty: the process's
  // listener on 0.0.0.0:pairing_port.
  std::function<db::PairingListenerStatus()> ensure_pairing_listener;
};

// Not mine for any name it does not answer (exact, case-sensitive).
DispatchOutcome server_api_dispatch(std::string_view operation, const json& payload);
DispatchOutcome server_api_dispatch(std::string_view operation, const json& payload, const ServerApiOptions& options);

// {"installRole", "serverHost", "version": 1}
json install_config_object(const db::InstallConfig& config);

// The server's address, or nothing when none answers.
std::optional<std::string> discover_server(const DiscoveryOptions& options = {});

}  // namespace qv::upkeep

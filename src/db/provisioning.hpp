#pragma once
// The server installation's own database: firewall rules for the terminals'
// ports, the pairing listener, a Firebird server answering on the database
// port, the database file, and the two restricted users (application and
// backup) whose credentials go into the protected files. Every later start
// repeats the cheap checks and stops as soon as it finds all of it in place.
// Tables are each module's business; the grants are grant_app_permissions'.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/credentials.hpp"
#include "db/owner_ddl.hpp"
#include "platform/firewall.hpp"
#include "platform/service_control.hpp"

namespace qv::db {

using ProvisionProgress = std::function<void(uint8_t percent, std::string_view message)>;

inline constexpr std::string_view kProvisionNameRefusal = "Nome do usuário Firebird inválido para provisionamento.";
inline constexpr std::string_view kProvisionUsersFailed = "Falha ao criar os usuários restritos do Firebird: ";

struct FirewallRule {
  std::string name;
  uint16_t port;
};
// In the order they are made. The database and pairing rules follow the
// ports actually configured (QUINTAVELOR_DB_PORT, QUINTAVELOR_PAIRING_PORT),
// name included; the fiscal proxy has a fixed port.
std::vector<FirewallRule> firewall_rules(uint16_t database_port);

// A once-per-process guard; a caller that arrives while the guarded work
// runs waits for it.
struct RunOnce {
  std::once_flag flag;
};
RunOnce& process_firewall_once();

// The three rules, each made when missing. Reports nothing, never fails.
void ensure_firewall_rules(platform::Firewall& firewall);
// Nothing on a terminal; on a server the rules, once per guard.
void ensure_firewall_rules_once(platform::Firewall& firewall = platform::system_firewall(),
                                RunOnce& once = process_firewall_once());

// What provisioning does to the machine, each part replaceable in tests.
struct ProvisionDeps {
  platform::ServiceControl* services = nullptr;
  platform::Firewall* firewall = nullptr;
  RunOnce* firewall_once = nullptr;
  std::function<void()> start_pairing_listener;
  ToolEnv tools;
};
// The machine's service manager and firewall, the process's once-guard, the
// pairing listener on 3051 and the real Firebird tools.
ProvisionDeps system_provision_deps();

// Debian's package makes its server listen on localhost only; a shop server
// whose terminals must reach it needs RemoteBindAddress changed (or removed).
inline constexpr std::string_view kDefaultFirebirdConf = "/etc/firebird/3.0/firebird.conf";
// QUINTAVELOR_FIREBIRD_CONF when set, else the Debian file.
std::filesystem::path firebird_conf_path();
// The last uncommented RemoteBindAddress of a firebird.conf text, trimmed;
// nothing when there is none or it is empty (the server then listens on
// every address).
std::optional<std::string> remote_bind_address(std::string_view conf_text);
// The port the machine's Firebird service listens on: the last uncommented
// RemoteServicePort of firebird_conf_path(), else 3050.
uint16_t firebird_service_port();
// Whether an address a server binds to takes connections from this machine
// only: localhost, 127.x.x.x, ::1.
bool is_loopback_address(std::string_view address);
// On a server: the warning for the start-up status when the server's
// firebird.conf binds to a loopback address, naming the file and the
// configured port; nothing on a terminal, without the file or when the
// server listens on the network.
std::optional<std::string> loopback_only_warning();

// TCP connect to 127.0.0.1:port within 400 ms.
bool database_port_answers(uint16_t port);

// On a terminal: success at once, nothing reported. On a server reports
// 22, 35, 50, (56 when the file is created) and 62 as each step is reached.
TextResult<> provision_database(const ProvisionProgress& progress, const ProvisionDeps& deps = system_provision_deps());

}  // namespace qv::db

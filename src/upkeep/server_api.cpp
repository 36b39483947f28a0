/*
 * Turns an operation name and its JSON payload into an outcome, and answers not_mine for a name it
 * does not know. On the server, create_terminal_pairing issues a code once the listener is up; on
 * the terminal, test_and_save_connection trades that code for database credentials and then stores
 * the terminal role. discover_server looks for the database port on the local /24. The stored
 * install configuration is the state these paths share, and ServerApiOptions can replace the
 * probe, the listener and the codes.
 */
#include "upkeep/server_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "db/credentials.hpp"
#include "upkeep/app_update.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/cloud_prefs.hpp"

namespace qv::upkeep {

namespace {

using namespace std::chrono_literals;

// The sweep runs in 8 batches and a batch lasts as long as its slowest probe, so a network where
// nothing answers costs about 8 x 180 ms = 1.4 s.
constexpr auto kSweepProbeTimeout = 180ms;
constexpr auto kOwnAddressTimeout = 250ms;
constexpr int kProbesAtOnce = 32;
// Any address outside the shop's network serves: connecting a UDP socket
// only picks the route, and no datagram is sent.
constexpr const char* kRouteProbeAddress = "8.8.8.8";

constexpr std::string_view kNeedsAddress = "Por favor, informe o endereço IP do computador Servidor.";
constexpr std::string_view kNeedsCode = "Por favor, informe o código de autorização gerado no computador Servidor.";
// Given for a failed bundle request whatever its cause, since the error itself is not passed on.
constexpr std::string_view kPairingRefused =
    "O Servidor não autorizou este terminal. Confira o código de autorização (válido por 2 minutos, para um "
    "único terminal) ou gere outro no computador Servidor.";
constexpr std::string_view kPairingOnTerminal =
    "Este computador está configurado como Terminal. Gere o código de autorização no computador Servidor.";
// Names the port the listener was asked for (3051 unless the installation moved it).
std::string pairing_port_unavailable(uint16_t port) {
  return "Não foi possível abrir a porta " + std::to_string(port) + " para autorizar terminais neste computador.";
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// std::to_string takes the octets as integers, so 192 is written as digits and not as one
// character.
std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<std::array<uint8_t, 4>> route_local_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::array<uint8_t, 4>> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  auto target = db::ipv4_socket_address(kRouteProbeAddress, 80);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (target && ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target->storage), target->length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &local.sin_addr, 4);
    if (a[0] != 127) out = a;
  }
  ::close(fd);
  return out;
}

// A completed connection is the whole test: no data is exchanged, so whatever listens on that port
// counts as found.
bool tcp_probe(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  auto target = db::ipv4_socket_address(address, port);
  if (!target) return false;
  auto fd = db::tcp_connect(*target, timeout);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// Lays the payload over the stored configuration: a field that is missing, blank or of another
// type, or an unknown role, keeps its stored value. An installRole of " Server " is read as
// "server".
db::InstallConfig install_config_from_payload(const json& payload) {
  db::InstallConfig config = db::get_install_config();
  if (payload.is_object()) {
    if (auto it = payload.find("installRole"); it != payload.end() && it->is_string()) {
      std::string role = ascii_lower(trimmed(it->get_ref<const std::string&>()));
      if (role == "terminal" || role == "server") config.install_role = role;
    }
    // "ip" is read only when the payload has no "serverHost" at all.
    auto host = payload.find("serverHost");
    if (host == payload.end()) host = payload.find("ip");
    if (host != payload.end() && host->is_string()) {
      std::string h = trimmed(host->get_ref<const std::string&>());
      if (!h.empty()) config.server_host = h;
    }
  }
  return config;
}

}  // namespace

json install_config_object(const db::InstallConfig& config) {
  return json{{"installRole", config.install_role}, {"serverHost", config.server_host}, {"version", 1}};
}

// Tries the saved address, the rest of the /24, this computer's own address and then loopback, and
// stops at the first that answers. The saved address and loopback go through
// test_server_connection, the others through the probe.
std::optional<std::string> discover_server(const DiscoveryOptions& options) {
  const uint16_t port = db::database_port();
  const std::string configured = trimmed(db::get_install_config().server_host);
  if (!configured.empty() && configured != "127.0.0.1" && db::test_server_connection(configured)) return configured;

  // A replacement probe is called from up to 32 threads at once and must allow that.
  const auto probe = options.probe ? options.probe : tcp_probe;
  const auto local = options.local_ipv4 ? options.local_ipv4() : route_local_ipv4();
  if (local) {
    std::mutex found_mutex;
    std::optional<std::string> found;
    for (int first = 1; first <= 254; first += kProbesAtOnce) {
      {
        std::lock_guard lock(found_mutex);
        if (found) break;
      }
      std::vector<std::thread> batch;
      for (int n = first; n < first + kProbesAtOnce && n <= 254; ++n) {
        // The own address waits until the sweep has found nothing, so another computer's server is
        // preferred.
        if (n == (*local)[3]) continue;
        std::array<uint8_t, 4> a = *local;
        a[3] = static_cast<uint8_t>(n);
        // A system_error leaving this loop would destroy the batch while its threads are still
        // joinable, which ends the process.
        try {
          // The references stay valid because the batch is joined before the next one starts; the
          // address is held by value since each thread needs its own.
          batch.emplace_back([&, address = dotted(a)] {
            if (!probe(address, port, kSweepProbeTimeout)) return;
            std::lock_guard lock(found_mutex);
            // The first probe to take the lock wins, not the lowest number: if .40 answers in 5 ms
            // and .35 in 60 ms, both in the batch 33 to 64, the result is .40.
            if (!found) found = address;
          });
        } catch (const std::system_error&) {
          // No thread for this host: it goes unprobed.
        }
      }
      for (auto& t : batch) t.join();
    }
    if (found) return found;
    const std::string own = dotted(*local);
    if (probe(own, port, kOwnAddressTimeout)) return own;
  }
  if (db::test_server_connection("127.0.0.1")) return std::string("127.0.0.1");
  return std::nullopt;
}

namespace {

// Each step returns on failure, and nothing is written until the code has been exchanged and the
// bundle opened. Refusals come back as a normal answer with success false and a message; a failed
// write of the install configuration is reported through fail instead.
DispatchOutcome test_and_save_connection(const json& payload, const ServerApiOptions& options) {
  auto refuse = [](std::string_view message) {
    return DispatchOutcome::of(json{{"success", false}, {"message", message}});
  };
  std::string address;
  std::string code;
  if (payload.is_object()) {
    auto host = payload.find("ip");
    // Here "ip" comes before "serverHost", the reverse of install_config_from_payload, so a
    // payload with both can name a different host in each operation.
    if (host == payload.end()) host = payload.find("serverHost");
    if (host != payload.end() && host->is_string()) address = trimmed(host->get_ref<const std::string&>());
    if (auto it = payload.find("pairingCode"); it != payload.end() && it->is_string())
      code = trimmed(it->get_ref<const std::string&>());
  }
  if (address.empty()) return refuse(kNeedsAddress);
  if (auto reachable = db::test_server_connection(address); !reachable) return refuse(reachable.error());
  if (code.empty()) return refuse(kNeedsCode);

  // Without the server's credentials the terminal cannot work on its
  // database: a refused code leaves the set-up exactly as it was.
  auto bundle = db::request_terminal_bundle(address, code, options.pairing_port);
  if (!bundle) return refuse(kPairingRefused);
  auto credentials = db::open_terminal_bundle(code, *bundle);
  if (!credentials) return refuse(credentials.error());
  // Stored before the role changes: if this write fails, the install configuration is still
  // untouched.
  if (auto saved = db::save_db_credentials(db::CredentialKind::App, *credentials); !saved)
    return refuse(saved.error());

  // Starts from the stored configuration so that fields not set here keep their values.
  db::InstallConfig config = db::get_install_config();
  config.install_role = "terminal";
  config.server_host = address;
  if (auto saved = db::save_install_config(config); !saved) return DispatchOutcome::fail(saved.error());
  return DispatchOutcome::of(json{{"success", true}, {"installRole", "terminal"}, {"serverHost", address}});
}

// The stored role is checked before the listener is asked for, and the code is issued last, so a
// terminal or an unavailable port uses up no code.
DispatchOutcome create_terminal_pairing(const ServerApiOptions& options) {
  if (db::get_install_config().install_role == "terminal")
    return DispatchOutcome::fail(std::string(kPairingOnTerminal));
  const auto status = options.ensure_pairing_listener ? options.ensure_pairing_listener()
                                                      : db::ensure_pairing_listener(options.pairing_port);
  if (status == db::PairingListenerStatus::Terminal) return DispatchOutcome::fail(std::string(kPairingOnTerminal));
  if (status == db::PairingListenerStatus::Unavailable)
    return DispatchOutcome::fail(pairing_port_unavailable(options.pairing_port));
  db::PairingCodes& codes = options.pairing_codes ? *options.pairing_codes : db::process_pairing_codes();
  auto issued = codes.issue();
  if (!issued) return DispatchOutcome::fail(issued.error());
  return DispatchOutcome::of(json{{"code", issued->code}, {"expiresAt", issued->expires_at_ms}});
}

}  // namespace

DispatchOutcome server_api_dispatch(std::string_view operation, const json& payload) {
  // Built at the first call and kept, so the pairing port is read from the configuration once for
  // the life of the process.
  static const ServerApiOptions defaults;
  return server_api_dispatch(operation, payload, defaults);
}

DispatchOutcome server_api_dispatch(std::string_view operation, const json& payload, const ServerApiOptions& options) {
  const auto answer = [](std::expected<json, std::string> r) {
    return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
  };
  if (operation == "updates.check") return answer(check_for_updates());
  if (operation == "updates.status") return DispatchOutcome::of(update_status());
  if (operation == "updates.download") return answer(download_update());
  if (operation == "updates.install") return answer(install_update());
  if (operation == "system.installConfig.get")
    return DispatchOutcome::of(install_config_object(db::get_install_config()));
  if (operation == "system.installConfig.save") {
    if (auto saved = db::save_install_config(install_config_from_payload(payload)); !saved)
      return DispatchOutcome::fail(saved.error());
    // Read back after saving, so the caller sees the stored values and not its own payload.
    return DispatchOutcome::of(install_config_object(db::get_install_config()));
  }
  if (operation == "network.discoverServer") {
    auto found = discover_server(options.discovery);
    return DispatchOutcome::of(found ? json(*found) : json(nullptr));
  }
  if (operation == "network.testAndSaveConnection") return test_and_save_connection(payload, options);
  if (operation == kTerminalPairingCreate) return create_terminal_pairing(options);
  if (operation == "cloud.backup.enable") {
    // Enabling is the default: only a boolean false, bare or under "enabled", turns the backup
    // off. A missing field or the text "false" still enables it.
    bool enabled = true;
    if (payload.is_boolean()) {
      enabled = payload.get<bool>();
    } else if (payload.is_object()) {
      if (auto it = payload.find("enabled"); it != payload.end() && it->is_boolean()) enabled = it->get<bool>();
    }
    // The preferences are read first so that the others survive the save, and the running switch
    // changes only after the save has succeeded.
    CloudBackupPrefs prefs = cloud_backup_prefs();
    prefs.cloud_backup_enabled = enabled;
    if (auto saved = save_cloud_backup_prefs(prefs); !saved) return DispatchOutcome::fail(saved.error());
    set_cloud_backup_enabled(enabled);
    return DispatchOutcome::of(json{{"success", true}, {"enabled", enabled}});
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::upkeep

#pragma once
// The food LAN server: the HTTP service on the shop's network that waiters'
// devices and kitchen displays call. One process-wide state reached by the
// desktop's own operations and by the server's threads; the settings that
// switch it on and choose its port; its start, stop and status; the error
// value every route answers with; and the desktop's control channels.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/dispatch.hpp"
#include "db/pool.hpp"
#include "food/lan_channel.hpp"

namespace qv::food {

using json = nlohmann::json;

inline constexpr std::string_view kLanProtocolVersion = "1.0";
inline constexpr std::uint16_t kLanDefaultPort = 8091;
inline constexpr std::string_view kLanServerType = "DESKTOP_CORE";
inline constexpr std::string_view kLanFallbackName = "Quintavelor Desktop";
inline constexpr std::string_view kLanMdnsServiceType = "_quintavelor-food._tcp.local.";
inline constexpr std::string_view kLanPairPrefix = "QVLR-FOOD-PAIR:";
inline constexpr std::int64_t kLanSessionTtlMillis = 43'200'000;

struct FoodLanSettings {
  std::string server_id;
  std::uint16_t port = kLanDefaultPort;
  bool enabled = true;
  bool auto_print = true;
  bool kds_enabled = true;
  bool mdns_enabled = true;
  std::string company_name;  // NOME_EMPRESA, read with the rest ("" when unset)
};

// The error value of every route; its status always belongs to its code.
struct LanApiError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
};
LanApiError lan_validation_error(std::string message);
LanApiError lan_unauthorized(std::string message);
LanApiError lan_forbidden(std::string message);
LanApiError lan_not_found(std::string message);
LanApiError lan_conflict(std::string message);
// Writes "[Quintavelor Food LAN] Erro interno HTTP 500: " + message first.
LanApiError lan_internal_error(std::string message);
LanApiError lan_invalid_credentials();
LanApiError lan_cancel_forbidden();
LanApiError lan_operation_not_found();
LanApiError lan_cancelled_item_conflict();
LanApiError lan_open_command_failed();
// Sorts a failed order launch by the words of its text: validation, conflict
// or (logged) internal error.
LanApiError classify_launch_error(std::string_view text);
// {"code","erro","message"} in that order.
std::string lan_error_body(const LanApiError& e);

struct LanSession {
  std::string user_id, username, display_name, role, terminal_id, terminal_name;
  std::set<std::string> permissions;
  std::int64_t expires_at_millis = 0;
};
// Removes every session whose expiry is at or before `now`; the caller holds
// the sessions lock.
void evict_expired_lan_sessions(std::unordered_map<std::string, LanSession>& sessions, std::int64_t now);

struct LanServerHandle;  // the running server's threads and sockets

struct LanServiceAnnouncement;

struct RunningLanServer {
  std::shared_ptr<LanServerHandle> handle;
  std::uint16_t port = 0;
  std::shared_ptr<LanServiceAnnouncement> announcement;  // none: not announced
};

// One per process; each member has its own lock and no path holds two,
// except that a start or stop runs whole under life_lock.
struct FoodLanState {
  std::mutex life_lock;  // two starts at once would leave one server unstoppable
  mutable std::shared_mutex pool_lock;
  std::optional<db::DbPool> pool;
  mutable std::shared_mutex settings_lock;
  FoodLanSettings settings;
  std::mutex sessions_lock;
  std::unordered_map<std::string, LanSession> sessions;  // by SHA-256 of the token
  std::mutex server_lock;
  std::optional<RunningLanServer> server;
  std::atomic<unsigned> connected_clients{0};  // open WebSocket sessions
  LanEventChannel events;
  std::mutex last_error_lock;
  std::optional<std::string> last_error;
  mutable std::shared_mutex notifier_lock;
  std::function<void(std::string_view)> notifier;
};
FoodLanState& food_lan_state();

// Settings and helpers.
std::optional<std::string> read_setting(const db::DbPool& pool, std::string_view key);
std::expected<void, std::string> write_setting(const db::DbPool& pool, std::string_view key, std::string_view value);
FoodLanSettings read_food_lan_settings(const db::DbPool& pool);
// The stored texts' readings: 8091 for anything that is not 1024..65535.
std::uint16_t parse_lan_port(std::string_view text);
bool parse_lan_flag(std::string_view text);
std::expected<db::DbPool, LanApiError> lan_db_pool(FoodLanState& state);
void set_lan_db_pool(FoodLanState& state, const db::DbPool& pool);
std::string establishment_name(const db::DbPool& pool);
// The same from settings already read: only the fiscal company is asked.
std::string establishment_name(const db::DbPool& pool, const FoodLanSettings& settings);
// The address the machine would use towards QUINTAVELOR_FOOD_LAN_PROBE_HOST
// (a public address by default), then towards 192.168.1.1; else 127.0.0.1.
std::string local_ipv4();
std::int64_t now_millis();
// The clock now_millis reads; none: the system clock (tests fix it).
void set_lan_clock(std::function<std::int64_t()> clock);
std::optional<std::uint32_t> parse_protocol_major(std::string_view text);
std::string pairing_qr_payload(std::string_view host, std::uint16_t port, std::string_view code,
                               std::string_view name, std::string_view server_id);
// The JSON readers of the routes: arg_i64_lan is food_readers'.
std::string arg_str_lan(const json& value, std::string_view key);

// Life.
std::expected<void, std::string> start_food_lan_server(const db::DbPool& pool);
void stop_food_lan_server();
std::expected<json, std::string> food_lan_status(const db::DbPool& pool);
// Installs the desktop's "food-lan-updated" relay.
void install_food_lan_desktop_notifier(std::function<void(std::string_view)> notifier);
// Ends every session of the terminal (works whether or not the server runs).
void revoke_terminal_sessions(std::string_view terminal_id, std::string_view message);

// The desktop's channels: status, pairing code, settings, paired devices.
DispatchOutcome food_lan_server_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// --- the HTTP side (lan_http.cpp) ---
// Takes the bound, non-blocking listener `fd` and serves it on a thread of
// its own ("food-lan-http-" + port) with four route workers.
std::expected<std::shared_ptr<LanServerHandle>, std::string> launch_lan_server(int fd, std::uint16_t port);
// Closes the listener (returns once it is closed, at most 2 s) and lets the
// open exchanges finish; the thread is not waited for.
void shutdown_lan_server(const std::shared_ptr<LanServerHandle>& handle);

}  // namespace qv::food

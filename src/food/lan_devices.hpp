#pragma once
// Pairing, device login, sessions and permissions of the food LAN server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "food/lan_frame.hpp"
#include "food/lan_server.hpp"

namespace qv::food {

// `bytes` random bytes of the OS as lower-case hex; the process ends when
// the OS has none ("OS CSPRNG unavailable").
std::string random_hex_token(std::size_t bytes);
std::string sha256_hex(std::string_view bytes);

std::expected<json, std::string> issue_pairing_code(const db::DbPool& pool, const json& payload);
LanReply pair_terminal(const LanRequest& req);
LanReply device_login(const LanRequest& req);
void notify_desktop(std::string_view reason);

std::optional<std::string> bearer_token(const LanHeaders& headers);
// The terminal's id and name; `stamp` writes its last-seen time now (a
// pairing or a login does; a read's is kept in memory, see below).
std::expected<std::pair<std::string, std::string>, LanApiError> authenticate_terminal(
    const db::DbPool& pool, std::string_view terminal_id, const std::optional<std::string>& token_hash,
    bool stamp = true);
std::pair<std::string, std::vector<std::string>> lan_role_and_permissions(const json& user);
std::expected<LanSession, LanApiError> require_lan_session(const LanHeaders& headers);
std::expected<void, LanApiError> require_lan_permission(const LanSession& session, std::string_view code);
// The next read of the terminal looks at its row again.
void forget_lan_terminal_check(std::string_view terminal_id);
// Writes the last-seen times the reads kept in memory: a device's at most
// once a minute, or every one pending when `all` (the server's stop).
void write_lan_last_seen(const db::DbPool& pool, bool all);
// Clears the failed-attempt counters and what the reads kept (tests start from none).
void forget_lan_device_limits();

}  // namespace qv::food

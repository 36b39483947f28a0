#pragma once
// Who may call which channel: public channels, the permission table, and a
// logged-in user for everything else. Pure functions of their arguments.

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv::app {

using json = nlohmann::json;

bool is_public_channel(std::string_view channel);

// The logged-user test, then the channel's requirement when it has one.
std::expected<void, std::string> check_channel_permission(std::string_view channel, const json& user);

// "privilegio" is "admin" or "administrador" (trimmed, ASCII case ignored).
bool is_admin_user(const json& user);

// One grant term: administrator, or the coarse flag true, or one fine key granted.
bool has_permission(const json& user, std::string_view flag, std::span<const std::string_view> fine_keys);

// The channels of the permission table with their row number (1-based), for
// the tables' consistency checks.
struct PermissionChannel {
  std::string_view channel;
  int row;
};
std::span<const PermissionChannel> permission_channels();

}  // namespace qv::app

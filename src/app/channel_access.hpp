#pragma once
// Who may call which channel: public channels, the permission table, and a
// logged-in user for everything else. Pure functions of their arguments.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // What the channel does, in the words of its refusal ("fechar comandas").
  std::string_view action;
};
std::span<const PermissionChannel> permission_channels();

// "Você não tem permissão para " + the channel's action + ".": the channel's
// name never reaches the screen.
std::string permission_refusal(const PermissionChannel& guarded);

// Every logged-in user may call these, whatever the rights.
bool is_session_channel(std::string_view channel);

// The channel's row in the permission table, if it has one.
std::optional<PermissionChannel> channel_rule(std::string_view channel);

// The refusal of a channel with no rule.
inline constexpr std::string_view kNoRuleRefusal = "Você não tem permissão para executar esta operação.";

// The channels of the list that are neither public, nor session channels,
// nor in the permission table: none may ship (the start-up refuses to run).
std::vector<std::string_view> channels_without_rule(std::span<const std::string_view> channels);

}  // namespace qv::app

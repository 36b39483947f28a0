#pragma once
// The logged-in user put into the payload of every dispatched call.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace qv::app {

using json = nlohmann::json;

// Object payloads gain (or have replaced) "user"; null becomes {"user"};
// five channels wrap their single value beside the user; other values and
// calls without a logged-in user pass unchanged.
json attach_session_user(json payload, std::string_view channel, const std::optional<json>& user);

}  // namespace qv::app

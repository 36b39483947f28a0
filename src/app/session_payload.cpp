#include "app/session_payload.hpp"

namespace qv::app {

namespace {

// The member that receives the screen's single value, when the payload is of
// the kind the channel wraps.
const char* wrap_member(std::string_view channel, const json& payload) {
  if (channel == "delete-user" || channel == "delete-os-technician") return payload.is_object() ? nullptr : "id";
  if (!payload.is_string()) return nullptr;
  if (channel == "business-draft-load" || channel == "business-draft-delete") return "kind";
  if (channel == "business-operation-status") return "requestId";
  return nullptr;
}

}  // namespace

json attach_session_user(json payload, std::string_view channel, const std::optional<json>& user) {
  if (!user) {
    // Only the shell says who acts: before a login, a "user" written into a
    // public call by its sender would pass for a logged-in one.
    if (payload.is_object()) payload.erase("user");
    return payload;
  }
  if (const char* member = wrap_member(channel, payload))
    return json{{member, std::move(payload)}, {"user", *user}};
  if (payload.is_null()) return json{{"user", *user}};
  if (payload.is_object()) payload["user"] = *user;
  return payload;
}

}  // namespace qv::app

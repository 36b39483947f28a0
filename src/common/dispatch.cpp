/*
 * Brings a payload into the input/user pair by moving "user" out of a copy, so the caller's object
 * stays unchanged.
 */
#include "common/dispatch.hpp"

namespace qv {

json make_dispatch_args(const json& payload) {
  if (!payload.is_object()) return json{{"input", payload}, {"user", nullptr}};
  // This payload may still lack "user".
  if (auto it = payload.find("input"); it != payload.end() && !it->is_null()) return payload;
  json input = payload;
  json user = nullptr;
  if (auto it = input.find("user"); it != input.end()) {
    user = std::move(*it);
    input.erase(it);
  }
  return json{{"input", std::move(input)}, {"user", std::move(user)}};
}

}  // namespace qv

/*
 * Runs attach_session_user over a table of payloads, channels and login states and compares the
 * returned JSON with the expected value. A login replaces a "user" written by the sender; without
 * one that key is dropped and nothing is added. Numbers, strings and arrays pass unchanged when
 * logged in, except on channels that wrap the bare value under a key of their own.
 */
#include <gtest/gtest.h>

#include "app/session_payload.hpp"

using qv::app::attach_session_user;
using json = nlohmann::json;

// The wrapping channels differ in what they accept. "delete-user" puts numbers, strings, arrays
// and null under "id", so null becomes {"id": null} plus the user. The draft channels wrap strings
// alone: "pdv" becomes {"kind": "pdv"} plus the user, but 5 stays 5.
TEST(SessionPayload, EveryShapeOfPayloadAndChannel) {
  const json user = {{"id", 7}, {"nome", "Ana"}};
  struct Case {
    const char* channel;
    json payload;
    bool logged;
    json want;
  };
  const Case cases[] = {
      // Nobody logged in: everything as sent, but a "user" written by the sender.
      {"x", nullptr, false, nullptr},
      {"x", {{"a", 1}}, false, {{"a", 1}}},
      {"x", {{"a", 1}, {"user", {{"id", 1}, {"privilegio", "admin"}}}}, false, {{"a", 1}}},
      {"delete-user", 42, false, 42},
      // Logged in.
      {"x", nullptr, true, {{"user", user}}},
      {"x", {{"a", 1}}, true, {{"a", 1}, {"user", user}}},
      {"x", {{"user", 5}, {"a", 1}}, true, {{"a", 1}, {"user", user}}},
      {"x", json::array({1, 2}), true, json::array({1, 2})},
      {"x", 3, true, 3},
      {"x", "texto", true, "texto"},
      {"x", true, true, true},
      {"delete-user", 42, true, {{"id", 42}, {"user", user}}},
      {"delete-user", {{"id", 42}}, true, {{"id", 42}, {"user", user}}},
      {"delete-user", nullptr, true, {{"id", nullptr}, {"user", user}}},
      {"delete-user", json::array({42}), true, {{"id", json::array({42})}, {"user", user}}},
      {"delete-user", "42", true, {{"id", "42"}, {"user", user}}},
      {"delete-os-technician", 7, true, {{"id", 7}, {"user", user}}},
      {"business-draft-load", "pdv", true, {{"kind", "pdv"}, {"user", user}}},
      {"business-draft-load", 5, true, 5},
      {"business-draft-load", nullptr, true, {{"user", user}}},
      {"business-draft-delete", "os", true, {{"kind", "os"}, {"user", user}}},
      {"business-draft-delete", json::array({"os"}), true, json::array({"os"})},
      {"business-operation-status", "req-123", true, {{"requestId", "req-123"}, {"user", user}}},
      {"business-operation-status", {{"requestId", "r"}}, true, {{"requestId", "r"}, {"user", user}}},
      // Another letter case is another channel.
      {"Delete-User", 42, true, 42},
      {"BUSINESS-DRAFT-LOAD", "pdv", true, "pdv"},
  };
  for (const auto& c : cases) {
    std::optional<json> u;
    if (c.logged) u = user;
    EXPECT_EQ(attach_session_user(c.payload, c.channel, u), c.want) << c.channel << " " << c.payload.dump();
  }
}

#pragma once
// The frame every route of the food LAN server sits in, without the sockets:
// the route table, the refusals the HTTP layer answers in plain text, the
// JSON body reader, the error body, the protocol header and the health route.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "food/lan_server.hpp"

namespace qv::food {

inline constexpr std::size_t kLanBodyLimit = 2'097'152;
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct LanReply {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;
};

// Header names in lower case, in the order received.
using LanHeaders = std::vector<std::pair<std::string, std::string>>;

struct LanRequest {
  LanHeaders headers;
  std::vector<std::string> params;  // the decoded "{id}" segments
  std::string body;
  std::string peer;  // the source address
  std::string query;  // the target after "?", still encoded
};

struct LanRoute {
  std::string method;
  std::string path;  // "{id}" stands for one segment
  bool json_body = false;
  std::function<LanReply(const LanRequest&)> handler;
};

std::vector<LanRoute> lan_routes();

// What the HTTP layer answers before a route runs (OPTIONS, 404, 405, an
// undecodable path, a body of another type or over the limit), or the route
// with its path parameters.
struct LanDecision {
  std::optional<LanReply> early;
  bool close = false;  // the unread body ends the connection
  const LanRoute* route = nullptr;
  std::vector<std::string> params;
};
LanDecision decide_lan_request(const std::vector<LanRoute>& routes, std::string_view method, std::string_view target,
                               const std::optional<std::string>& content_type,
                               std::optional<std::uint64_t> content_length);

bool is_json_media_type(std::string_view content_type);
// The body checked by a streaming reader first (no key twice in an object,
// at most 128 levels), then as a JSON object; a refusal is the plain reply.
std::expected<json, LanReply> read_json_body(std::string_view body);

LanReply lan_json_reply(std::string body);
LanReply lan_error_reply(const LanApiError& e);
// The header's value trimmed; empty when absent or not plain visible ASCII.
std::string header_text(const LanHeaders& headers, std::string_view name);
std::expected<void, LanApiError> check_protocol_header(const LanHeaders& headers);
LanReply food_lan_health();

}  // namespace qv::food

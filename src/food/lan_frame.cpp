#include "food/lan_frame.hpp"

#include <cmath>
#include <shared_mutex>
#include <unordered_set>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "food/lan_devices.hpp"
#include "food/lan_read_routes.hpp"
#include "food/lan_write_routes.hpp"

namespace qv::food {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

const std::string* first_header(const LanHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string dump(const auto& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent-decoded segment; none when an escape is cut or not UTF-8.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (common::sanitize_utf8(out) != out) return std::nullopt;
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether `path` fits the pattern; its "{...}" segments, still encoded, go to `raw`.
bool matches(std::string_view pattern, std::string_view path, std::vector<std::string_view>& raw) {
  auto p = split_path(pattern), q = split_path(path);
  if (p.size() != q.size()) return false;
  raw.clear();
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].starts_with('{')) {
      if (q[i].empty()) return false;
      raw.push_back(q[i]);
    } else if (p[i] != q[i]) {
      return false;
    }
  }
  return true;
}

// The streaming check that runs before any tree is built.
struct BodyCheck : json::json_sax_t {
  static constexpr std::size_t kMaxDepth = 128;
  // Per open object (empty for an array). A set: a body of the size allowed
  // can hold some 180,000 keys, and comparing each with all before it kept a
  // route worker busy for most of a minute before any login was checked.
  std::vector<std::unordered_set<std::string>> keys;
  std::vector<bool> is_object;
  std::string failure;  // a shape failure (a key given twice)
  std::string parse_failure;
  bool open(bool object) {
    if (is_object.size() >= kMaxDepth) {
      parse_failure = "recursion limit exceeded";
      return false;
    }
    is_object.push_back(object);
    keys.emplace_back();
    return true;
  }
  bool close() {
    is_object.pop_back();
    keys.pop_back();
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      parse_failure = "number out of range";
      return false;
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (!keys.back().insert(k).second) {
      failure = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    std::string detail = e.what();
    if (auto end = detail.find("] "); detail.starts_with("[json.exception") && end != std::string::npos)
      detail.erase(0, end + 2);
    parse_failure = detail;
    return false;
  }
};

LanReply plain(unsigned status, std::string text) { return {status, std::string(kPlainText), std::move(text)}; }

}  // namespace

bool is_json_media_type(std::string_view value) {
  std::string type = common::ascii_lower(common::trim_unicode_ws(value.substr(0, value.find(';'))));
  if (!type.starts_with("application/")) return false;
  std::string_view sub = std::string_view(type).substr(12);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<json, LanReply> read_json_body(std::string_view body) {
  BodyCheck check;
  json::sax_parse(body, &check);
  if (!check.failure.empty())
    return std::unexpected(plain(422, "Failed to deserialize the JSON body into the target type: " + check.failure));
  if (!check.parse_failure.empty())
    return std::unexpected(plain(400, "Failed to parse the request body as JSON: " + check.parse_failure));
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(plain(400, "Failed to parse the request body as JSON"));
  if (!j.is_object())
    return std::unexpected(
        plain(422, "Failed to deserialize the JSON body into the target type: invalid type: expected a JSON object"));
  return j;
}

LanDecision decide_lan_request(const std::vector<LanRoute>& routes, std::string_view method, std::string_view target,
                               const std::optional<std::string>& content_type,
                               std::optional<std::uint64_t> content_length) {
  LanDecision d;
  if (method == "OPTIONS") {
    d.early = LanReply{200, {}, {}};
    return d;
  }
  std::string_view path = target.substr(0, target.find('?'));
  bool path_known = false;
  std::vector<std::string_view> raw;
  for (const auto& r : routes) {
    if (!matches(r.path, path, raw)) continue;
    path_known = true;
    if (r.method != method) continue;
    for (auto seg : raw) {
      auto decoded = decode_segment(seg);
      if (!decoded) {
        d.early = plain(400, "Invalid URL: Cannot parse `" + std::string(seg) + "` to a UTF-8 string");
        return d;
      }
      d.params.push_back(std::move(*decoded));
    }
    if (r.json_body) {
      if (!content_type || !is_json_media_type(*content_type)) {
        d.early = plain(415, "Expected request with `Content-Type: application/json`");
        d.close = true;
        return d;
      }
      if (content_length && *content_length > kLanBodyLimit) {
        d.early = plain(413, "Failed to buffer the request body: length limit exceeded");
        d.close = true;
        return d;
      }
    }
    d.route = &r;
    return d;
  }
  d.early = LanReply{path_known ? 405u : 404u, {}, {}};
  return d;
}

LanReply lan_json_reply(std::string body) { return {200, "application/json", std::move(body)}; }

LanReply lan_error_reply(const LanApiError& e) { return {e.status, "application/json", lan_error_body(e)}; }

std::string header_text(const LanHeaders& headers, std::string_view name) {
  const std::string* v = first_header(headers, name);
  if (!v || !visible_ascii(*v)) return {};
  return std::string(common::trim_unicode_ws(*v));
}

std::expected<void, LanApiError> check_protocol_header(const LanHeaders& headers) {
  const std::string* v = first_header(headers, "x-quintavelor-protocol");
  if (!v || !visible_ascii(*v) || common::trim_unicode_ws(*v).empty()) return {};
  if (auto major = parse_protocol_major(*v); major && *major == 1) return {};
  return std::unexpected(lan_validation_error("Versão de protocolo incompatível (" + *v + "). Servidor suporta v" +
                                              std::string(kLanProtocolVersion) + "."));
}

LanReply food_lan_health() {
  FoodLanState& state = food_lan_state();
  std::string server_id;
  bool kds = true;
  {
    std::shared_lock l(state.settings_lock);
    server_id = state.settings.server_id;
    kds = state.settings.kds_enabled;
  }
  std::string name(kLanFallbackName);
  if (auto pool = lan_db_pool(state)) name = establishment_name(*pool);
  if (server_id.empty()) server_id = "SRV-DESK-LOCAL";
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["serverId"] = server_id;
  j["serverType"] = kLanServerType;
  j["establishmentName"] = name;
  j["serverVersion"] = common::kAppVersion;
  j["protocolVersion"] = kLanProtocolVersion;
  j["capabilities"] = {{"webSocket", true}, {"idempotencyCheck", true}, {"delivery", true}, {"counter", true},
                       {"kds", kds}};
  j["serverTimestampMillis"] = now_millis();
  return lan_json_reply(dump(j));
}

std::vector<LanRoute> lan_routes() {
  std::vector<LanRoute> r;
  r.push_back({"GET", "/api/food/v1/health", false, [](const LanRequest&) { return food_lan_health(); }});
  r.push_back({"POST", "/api/food/v1/pair", true, pair_terminal});
  r.push_back({"POST", "/api/food/v1/auth/login", true, device_login});
  for (auto& route : lan_read_routes()) r.push_back(std::move(route));
  append_lan_write_routes(r);
  return r;
}

}  // namespace qv::food

#pragma once
// The vendor's cloud service as the updates and the password recovery reach
// it: one validated base address, one client per call, and one way to turn a
// failed call into the user's message.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::upkeep {

using json = nlohmann::json;

// Nothing leaves the shop until the service's address is configured (the
// build setting QV_API_DEFAULT_BASE_URL).
std::string_view default_api_base_url();

// QUINTAVELOR_API_BASE_URL when set and not blank (an invalid value is an
// error, not replaced by the default), else the default, both validated.
std::expected<std::string, std::string> api_base_url();
// https with a host and no "@", or http to localhost / 127.0.0.1 only;
// trailing "/" removed.
std::expected<std::string, std::string> validate_api_base_url(std::string_view text);
// Whitespace, control characters, or one of " ' < > `.
bool has_unsafe_url_chars(std::string_view text);
// The host of an https:// or http:// address in lower case (empty for others).
std::string url_host(std::string_view address);

// QUINTAVELOR_UPDATES_DIR, else "updates" in the application data folder.
std::filesystem::path updates_dir();

struct CloudCallError {
  std::optional<uint16_t> status;  // present when the service answered
  std::string message;
};

struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_seconds = 30;
};

struct CloudAnswer {
  uint16_t status = 0;
  std::string body;
};

// "Quintavelor-Desktop/" and the version that system.version answers.
inline constexpr std::string_view kCloudUserAgent = "Quintavelor-Desktop/1.0.37";

// A 2xx answer with its body, else the failure with the service's own
// "error" or "message" text when it gave one.
std::expected<CloudAnswer, CloudCallError> send_cloud_request(const CloudRequest& request);
std::expected<CloudAnswer, CloudCallError> send_json_body(CloudRequest request, const json& body);
// The body streamed from `file` (read from its current position), its length
// declared as `size` when known, else sent in chunks.
std::expected<CloudAnswer, CloudCallError> send_file_body(CloudRequest request, std::FILE* file,
                                                          std::optional<uint64_t> size);

// The headers of the answer, names in lower case, values trimmed.
using CloudHeaders = std::vector<std::pair<std::string, std::string>>;

// A GET whose 2xx body is handed over piece by piece, never held whole.
struct CloudStream {
  // Called once, before the first piece, with the Content-Length header as
  // sent (absent when there was none).
  std::function<std::expected<void, std::string>(const std::optional<std::string>& content_length)> on_answer;
  // A failure text stops the transfer and is the call's message.
  std::function<std::expected<void, std::string>(std::string_view piece)> on_piece;
  // Optional: the answer's headers, before on_answer.
  std::function<void(const CloudHeaders&)> on_headers;
  // What a transfer cut after the answer began is called.
  std::string cut_prefix = "Falha ao baixar atualização: ";
};
// Failures before the answer: the transport's message; a non-2xx answer: as
// send_cloud_request; after the answer began: cut_prefix + the transport's
// text, or on_piece's own text.
std::expected<void, CloudCallError> stream_cloud_get(const CloudRequest& request, const CloudStream& stream);

}  // namespace qv::upkeep

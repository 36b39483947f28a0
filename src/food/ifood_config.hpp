#pragma once
// The iFood connection of the food service: the one-row configuration with
// its credentials kept sealed in the database, the HTTPS client every iFood
// call uses, and the OAuth access token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::food {

inline constexpr std::string_view kIfoodNotConfigured =
    "Integração iFood não configurada. Preencha Client ID e Client Secret na aba iFood.";
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

struct IfoodConfig {
  int32_t id = 0;
  std::string client_id;
  std::string client_secret;
  std::string merchant_id;
  std::string access_token;
  std::optional<std::string> token_expiry;
  bool auto_accept = false;
  bool auto_print = false;
};

// AES-256-GCM under a key derived from the application's database password,
// which every installation sharing the database holds outside it; the column
// name is bound as additional data. A clear (older) value opens as itself; a
// sealed value that does not open reads as empty.
std::expected<std::string, std::string> seal_ifood_credential(std::string_view column, std::string_view clear);
std::string open_ifood_credential(std::string_view column, std::string_view stored);

std::expected<IfoodConfig, std::string> load_ifood_config(const db::DbPool& pool);
std::expected<json, std::string> get_ifood_config(const db::DbPool& pool);
std::expected<json, std::string> save_ifood_config(const db::DbPool& pool, const json& payload);

struct IfoodReply {
  long status = 0;
  std::string body;
};
struct IfoodRequest {
  std::string method;
  std::string path;  // appended to the base address
  std::vector<std::string> headers;
  std::string body;
};
// The built-in public address, or QUINTAVELOR_IFOOD_BASE_URL (https only).
std::expected<std::string, std::string> ifood_base_url();
// "Erro ao inicializar cliente HTTP iFood: ..." when the client cannot be
// built; the transport failure's text otherwise (the caller words it).
struct IfoodCallError {
  bool client = false;
  std::string text;
};
// The client of one operation: its calls share the trust store, read once,
// and any connection the API keeps open.
struct IfoodClient {
  std::shared_ptr<void> handle;
};
std::expected<IfoodClient, IfoodCallError> new_ifood_client();
std::expected<IfoodReply, IfoodCallError> ifood_call(IfoodClient& client, const IfoodRequest& request);
// One call on a client of its own.
std::expected<IfoodReply, IfoodCallError> ifood_call(const IfoodRequest& request);
// curl_easy_escape of a form value or path segment.
std::string ifood_escape(std::string_view text);

// max(expiresIn - 120, 60) for a JSON integer, else 21480.
int64_t ifood_token_lifetime(const json& reply);
struct IfoodToken {
  std::string token;
  std::string expires_at;  // "%Y-%m-%d %H:%M:%S", local time
};
std::expected<IfoodToken, std::string> request_ifood_token(const db::DbPool& pool, const IfoodConfig& config);
std::expected<std::string, std::string> valid_ifood_token(const db::DbPool& pool, const IfoodConfig& config);

DispatchOutcome food_ifood_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::food

#pragma once
// The two groups of service-order settings in CONFIGURACOES: area "os" (the
// numbering, the receipts' texts and the scanned signature with its two
// switches) and area "nfse" (the service invoices' defaults).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

inline constexpr std::string_view kSignatureKey = "OS_ASSINATURA_DATA_URL";
inline constexpr size_t kMaxSignatureBytes = 2'097'152;

// The fixed key list of the payload's "area" ("os" or "nfse", exact).
std::expected<std::span<const std::string_view>, std::string> os_settings_keys(const json& payload);

// A signature the receipts can show as an image attribute: empty (none), or
// "data:image/" png, jpeg, webp or gif, ";base64," and base64 characters, at
// most 2 MiB.
bool is_acceptable_signature(std::string_view trimmed);

std::expected<json, std::string> get_os_settings(const db::DbPool& pool, const json& payload);
std::expected<json, std::string> save_os_settings(const db::DbPool& pool, const json& payload);

// The transaction body of the save: the area's keys as sent, the switches
// as "1" or "0", the signature replaced (an empty text removes it).
db::ClientResult<void> save_os_settings_tx(db::Tx& tx, std::string_view area, std::span<const std::string_view> keys,
                                           const json& settings, const std::optional<std::string>& signature);

}  // namespace qv::service_orders

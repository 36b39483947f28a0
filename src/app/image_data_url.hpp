#pragma once
// Pictures the user picked from disk, served to the pages as data URLs, and
// the copy of the company logo that terminals (without the server's disk) use.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace qv::app {

using json = nlohmann::json;

inline constexpr size_t kMaxImageFileBytes = 5'242'880;
inline constexpr size_t kMaxStoredDataUrlBytes = 2'097'152;

std::optional<std::string> image_mime_type(std::string_view path);

// Only image files inside the data folders, or the configured logo itself.
// Every refusal and failure is nullopt.
std::optional<std::string> read_image_data_url(std::string_view path, std::optional<std::string_view> logo_path);

// How the channel reaches the logo settings; the settings module gives the
// stored copy its chunked storage.
struct LogoSettings {
  // LOGO_PATH trimmed, or nullopt (no row, blank, no connection, failed query).
  std::function<std::optional<std::string>(const db::DbPool&)> logo_path;
  std::function<std::optional<std::string>(const db::DbPool&)> load_logo_data_url;
  std::function<void(const db::DbPool&, const std::string&)> save_logo_data_url;
};

// LOGO_PATH read from CONFIGURACOES on one pooled connection.
std::optional<std::string> query_logo_path(const db::DbPool& pool);

// The channel "read-image-data-url": a text path or {"path"}; answers the
// data URL text or null, never an error.
json read_image_channel(const db::DbPool& pool, const json& payload, const LogoSettings& settings);

}  // namespace qv::app

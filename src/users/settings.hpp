#pragma once
// The settings table CONFIGURACOES: the general read and write of the
// screens, values too long for one row (numbered rows), and the keys that
// only the back end may touch.

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "platform/file_dialog.hpp"

namespace qv::users {

using json = nlohmann::json;

inline constexpr size_t kSettingsChunkBytes = 450;
inline constexpr size_t kMaxDataUrlBytes = 2'097'152;
inline constexpr size_t kMaxSettingKeyBytes = 120;

// Keys that carry secrets or identities of the back end: settings.getAll
// leaves them out and settings.save refuses them. Modules that keep such a
// key add it here.
inline constexpr std::array<std::string_view, 3> kReservedSettingKeys = {
    "FISCAL_LAN_PROXY_TOKEN", "DATABASE_ID", "LOGO_DATA_URL"};
// Prefixes of the numbered rows the back end writes.
inline constexpr std::array<std::string_view, 2> kReservedSettingPrefixes = {"USER_PERMS_", "LOGO_DATA_URL_"};
bool is_reserved_setting_key(std::string_view key);

// Consecutive chunks of at most max_bytes that never cut a UTF-8 character.
std::vector<std::string> split_utf8_chunks(std::string_view text, size_t max_bytes);

// Starts with "data:image/" and is 11 to 2 MiB bytes long.
bool is_storable_data_url(std::string_view value);

std::optional<std::string> load_data_url_setting(db::Connection& c, std::string_view key);
std::optional<std::string> load_data_url_setting(const db::DbPool& pool, std::string_view key);
// Silent: a value that is not a data URL leaves the stored rows as they are.
void save_data_url_setting(db::Connection& c, std::string_view key, std::string_view value);
void save_data_url_setting(const db::DbPool& pool, std::string_view key, std::string_view value);
db::ClientResult<void> save_data_url_setting_tx(db::Tx& tx, std::string_view key, std::string_view value);
db::ClientResult<void> delete_chunked_setting(db::Connection& c, std::string_view key);
db::ClientResult<void> delete_chunked_setting_tx(db::Tx& tx, std::string_view key);

// What settings.save and settings.selectLogo need of the shell.
struct SettingsServices {
  // The shell's image reader: a data URL for an image in the data folders.
  std::function<std::optional<std::string>(std::string_view path)> read_image_data_url;
  // The logo file dialog: the chosen path, or none when cancelled.
  std::function<std::optional<std::filesystem::path>()> pick_logo_file;
  // Where the logo copy goes.
  std::function<std::filesystem::path()> logo_folder;
};
// The logo dialog's title and image filter.
const platform::FileDialog& logo_dialog();
// No image reader; the process's file chooser (none, as in the headless
// shell, answers "cancelled").
SettingsServices default_settings_services();

std::expected<json, std::string> settings_get_all(const db::DbPool& pool);
std::expected<json, std::string> settings_save(const db::DbPool& pool, const json& payload,
                                               const SettingsServices& services);
std::expected<json, std::string> select_company_logo(const SettingsServices& services);

}  // namespace qv::users

#pragma once
// What the backups share with the cloud service client: the per-user data
// folder, JSON files written whole or not at all, SHA-256 digests, and the
// cloud-backup preferences.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::upkeep {

using json = nlohmann::json;

// The per-user data folder (not created here).
std::filesystem::path app_data_dir();

// Indented JSON (two spaces, no final line break) into a temporary file of
// the same folder, flushed to disk and renamed over the target; the old
// target stays as it was on every failure, and no temporary file is left.
std::expected<void, std::string> write_json_atomic(const std::filesystem::path& path, const json& value);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Read in 64 KiB pieces, never whole.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

struct CloudBackupPrefs {
  bool cloud_backup_enabled = true;
  std::optional<std::string> cloud_last_error;
};

std::filesystem::path cloud_backup_prefs_path();
// Never fails: a missing or damaged file is the defaults.
CloudBackupPrefs cloud_backup_prefs();
std::expected<void, std::string> save_cloud_backup_prefs(const CloudBackupPrefs& prefs);

}  // namespace qv::upkeep

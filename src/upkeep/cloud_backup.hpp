#pragma once
// Copies of the backup archives on the vendor's cloud service: one local
// archive sent, the remote copies listed, one copy brought back into the
// backup folder for the restore. Each operation opens its own session and
// forgets its token when it ends; the outcome is kept as the last cloud
// error in the preferences and the schedule state.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "upkeep/backup_engine.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr uint64_t kCloudUploadLimit = 268'435'456;     // 256 MiB, sent
inline constexpr uint64_t kCloudDownloadLimit = 269'484'032;   // 256 MiB and 1 MiB of margin
inline constexpr int64_t kCloudDefaultKeep = 2;

// Lives for one operation; never cached, logged or written.
struct CloudBackupSession {
  std::string base;
  std::string token;
  std::string database_id;
};

// The setting DATABASE_ID, trimmed; a missing or blank one is a failure.
std::expected<std::string, std::string> read_database_id(const db::DbPool& pool);

std::expected<CloudBackupSession, std::string> open_cloud_backup_session(const db::DbPool& pool);

// QUINTAVELOR_BACKUP_DIR when set and not blank, else the schedule's backup
// folder; created when missing (a failure shows in the next file operation).
std::filesystem::path cloud_backup_dir();

// None clears the recorded error; a text stores it. Write failures are ignored.
void record_cloud_backup_error(const std::optional<std::string>& message);

std::expected<json, std::string> upload_cloud_backup(const db::DbPool& pool, const json& payload,
                                                     const BackupTools& tools = system_backup_tools());
std::expected<json, std::string> list_cloud_backups(const db::DbPool& pool);
std::expected<json, std::string> download_cloud_backup(const db::DbPool& pool, const json& payload);

}  // namespace qv::upkeep

#pragma once
// Backups of the live database: gbak writes its backup file into a private
// temporary folder, bsdtar packs it with a small manifest into a zip archive,
// and only a finished archive ever carries an archive name. One backup at a
// time runs on this machine's user (the lock file "backup.lock"), whether a
// screen, the maintenance routine or the command-line start asked for it.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "upkeep/backup_schedule.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr std::string_view kBackupBusy = "Já existe uma rotina de backup em andamento.";
inline constexpr std::string_view kBackupBusyWait = "Já existe uma rotina de backup em andamento. Aguarde a conclusão.";
inline constexpr std::string_view kFbkName = "Quintavelor.fbk";
inline constexpr std::string_view kManifestName = "backup-info.json";
// A lock, an unfinished archive or a temporary folder older than this was
// left by a run that died.
inline constexpr std::chrono::seconds kStaleAfter{7200};

// The private work folders in the system's temporary folder: of a backup and
// of a restore. Their names, and the unfinished archives', carry the process
// id: "<prefix><pid>_XXXXXX" (the pattern for mkdtemp).
inline constexpr std::string_view kBackupWorkPrefix = "quintavelor_bkp_";
inline constexpr std::string_view kRestoreWorkPrefix = "quintavelor_rst_";
std::string work_folder_pattern(std::string_view prefix);
// Removes the work folders and the unfinished archives (in `backup_folder`)
// of this user's runs whose process is gone; those of the older form without
// a pid once they are older than kStaleAfter. Start-up and every backup call it.
void clear_dead_runs_leftovers(const std::filesystem::path& backup_folder);

// The programs a backup runs. Tests wrap `tools.run` to watch or break them.
struct BackupTools {
  db::ToolEnv tools = db::system_tools();
  // bsdtar; empty: /usr/bin/bsdtar.
  std::filesystem::path archiver;
  // Tests: runs between a restore's two renames, to make the second fail.
  std::function<void()> before_activate;
  // Tests: runs after each step of a restore's swap is written down, before it is taken.
  std::function<void(std::string_view step)> at_swap_step;
};
const BackupTools& system_backup_tools();

// The role for the tools: the configured one trimmed, else RDB$ADMIN for the
// provisioned backup users (QVLBKP_), else none.
std::optional<std::string> backup_role_for(std::string_view user, const std::optional<std::string>& role);
bool is_permission_error(std::string_view text);
bool is_local_db_host(std::string_view host);

// Gives `from` the name `to` by a hard link, never over a file already
// there (EEXIST), then drops the old name: what a finished archive does where
// the file system takes no rename flags (NFS). 0 or the errno.
int link_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The new archive's full path (folder / name) or the failure text.
std::expected<std::filesystem::path, std::string> create_backup_file(const std::filesystem::path& folder,
                                                                     const std::string& name,
                                                                     const BackupTools& tools = system_backup_tools());

class BackupLock {
 public:
  explicit BackupLock(std::filesystem::path path) : path_(std::move(path)) {}
  BackupLock(BackupLock&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  BackupLock(const BackupLock&) = delete;
  BackupLock& operator=(const BackupLock&) = delete;
  BackupLock& operator=(BackupLock&&) = delete;
  ~BackupLock();

 private:
  std::filesystem::path path_;
};

std::filesystem::path backup_lock_path();
// Acquired, busy (a live run holds a fresh lock) or the failure text.
std::expected<BackupLock, std::optional<std::string>> acquire_backup_lock();

// The status reply {"settings", "state", "nextRun"}.
json backup_schedule_status();

// Archive, retention, success record and the weekly inspection.
std::expected<json, std::string> run_unified_backup(const db::DbPool& pool, bool manual,
                                                    const std::optional<std::string>& slot,
                                                    const BackupTools& tools = system_backup_tools());
// The full backup of the screens: {"success", "canceled", "filePath", "message"} or {"success": false, "message"}.
json run_full_backup(const BackupTools& tools = system_backup_tools());

// {"schemaVersion", "counts"} of the database behind `c`, refused below
// schema version 3; then of the live database, or the failure text.
db::ClientResult<json> inspect_connection(db::Connection& c);
std::expected<json, std::string> inspect_database(const db::DbPool& pool);
// Inspects and stores the record; the failure text stores nothing.
std::expected<void, std::string> verify_and_record(const db::DbPool& pool);

// Whether a backup was made now.
std::expected<bool, std::string> run_due_backup(const db::DbPool& pool,
                                                const BackupTools& tools = system_backup_tools());
// The command-line start: nothing on a terminal, else the due step once.
std::expected<void, std::string> run_scheduled_backup();
bool auto_backup_on_close_enabled(const db::DbPool& pool);

bool can_manage_backups(const json& payload);

}  // namespace qv::upkeep

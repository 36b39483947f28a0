#pragma once
// The weekly backup schedule and what happened to the backups: the two JSON
// files of the per-user data folder, the rules every schedule passes, the
// slot that is due now and the next run, and the retention of the archives
// that the scheduled runs make.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upkeep/error_report.hpp"

namespace qv::upkeep {

using json = nlohmann::json;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kScheduledArchivePrefix = "quintavelor-agendado-";
inline constexpr size_t kHistoryLimit = 20;

struct BackupSchedule {
  bool enabled = false;
  bool run_when_closed = false;
  bool verify_enabled = true;
  std::vector<uint8_t> days{1, 2, 3, 4, 5};
  std::string time = "18:00";
  uint32_t keep = 14;
  std::string directory;
  std::optional<std::string> id;
};

struct ScheduleTime {
  int hour = 0;
  int minute = 0;
};

// "H:M", one or two digits each side, hour below 24 and minute below 60.
std::optional<ScheduleTime> parse_schedule_time(std::string_view text);
// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_schedule_id(std::string_view text);
// Any component is "..".
bool path_has_parent_component(std::string_view path);
// Begins with "/" and has no ".." component.
bool is_clean_absolute_path(std::string_view path);

// The first broken rule's message, in the rules' order.
std::expected<BackupSchedule, std::string> validate_backup_schedule(const json& value);

// The default folder of the backups: the database folder's "Backups".
std::filesystem::path default_backup_dir();
std::filesystem::path backup_schedule_path();
// Sets "cloudEnabled" in a schedule file that holds a JSON object; a missing,
// invalid or unwritable file is left alone.
void set_cloud_backup_enabled(bool enabled);
std::filesystem::path backup_state_path();

// Never fails: a missing or damaged file is the default schedule; a valid one
// without an id gets a fresh UUID.
BackupSchedule load_backup_schedule();
// The schedule's folder, else the default one.
std::filesystem::path backup_dir();

// The settings object of the status reply (without "cloudEnabled").
json schedule_settings_json(const BackupSchedule& s);

// A regular file's bytes; nothing when it is missing, not a file or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// Indented JSON with sorted members, written by replace (never left half-written).
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const json& value);
// 32 lower-case hexadecimal digits from the kernel's random source only.
std::expected<std::string, std::string> random_hex_token();
// rfc3339_utc (the error reports' form) writes the times; this reads them back.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The state object: the file's, else the defaults.
json load_schedule_state();
json default_schedule_state();
// One read-change-write cycle of the state file, serialised with every other
// cycle of this process (a mutex) and of other processes (an flock on a
// sidecar file); a failed write is ignored, as the state's writers do.
void update_schedule_state(const std::function<void(json&)>& change);
// A successful backup: lastSuccess, lastError null, lastSlot, history entry.
void record_backup_run(const std::filesystem::path& file, bool manual, const std::optional<std::string>& slot);
// A failed unified run: lastError and a history entry without filePath.
void record_backup_failure(std::string_view message, bool manual, const std::optional<std::string>& slot);
void set_backup_cloud_error(const std::optional<std::string>& text);

// Today's slot key ("YYYY-MM-DDTHH:MM", local time) once its time has come.
std::optional<std::string> due_backup_slot(const BackupSchedule& s, SystemTime now);
// The next scheduled instant within 14 days, local time with its offset.
std::optional<std::string> next_backup_run(const BackupSchedule& s, SystemTime now);

// Deletes the oldest scheduled archives of the schedule beyond `keep`.
std::expected<uint32_t, std::string> prune_scheduled_backups(const std::filesystem::path& folder, int64_t keep,
                                                             std::string_view schedule_id);

}  // namespace qv::upkeep

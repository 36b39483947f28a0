#pragma once
// The crontab line that starts "--run-scheduled-backup" at the schedule's
// days and time while the program is closed: written, replaced or removed at
// every save of the schedule. A failure never undoes the save; it is the
// warning that the backup tab shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task_scheduler.hpp"
#include "upkeep/backup_schedule.hpp"

namespace qv::upkeep {

inline constexpr std::string_view kBackupTaskTag = "# Quintavelor-Backup-Automatico";

// "MM HH * * days" then the folder variables the program runs with, the
// quoted executable and the switch, then the tag; nothing when the path or a
// variable holds a line break or no day is valid.
std::expected<std::string, std::string> backup_task_line(const BackupSchedule& s, const std::filesystem::path& exe);

// Nothing on success, else the warning text. `exe` empty: the running one.
std::optional<std::string> register_backup_task(const BackupSchedule& s, platform::TaskScheduler& scheduler,
                                                std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace qv::upkeep

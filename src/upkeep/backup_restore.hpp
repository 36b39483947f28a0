#pragma once
// Putting a backup back in place of the live database. Nothing is replaced in
// place: the backup is restored next to the live file under a private name,
// proven, and only then the live file is shut down and the two names swapped,
// so that a failure at any step leaves the live database as it was.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>

#include "db/pool.hpp"
#include "upkeep/backup_engine.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

// {"success": true, "canceled": false, "restoredFrom", "message"} or the failure text.
std::expected<json, std::string> restore_backup_file(const std::filesystem::path& backup,
                                                     const BackupTools& tools = system_backup_tools());

// Around the renames of a swap: the live database shut down (a failure
// stops the swap before any file is touched) and brought back online.
struct SwapHooks {
  std::function<std::expected<void, std::string>()> shut_down;
  std::function<void()> bring_online;
  std::function<void()> before_activate;  // tests only
};

// The kept previous file, or the failure text; the target keeps its old
// content on every failure.
std::expected<std::filesystem::path, std::string> swap_database_file(const std::filesystem::path& candidate,
                                                                     const std::filesystem::path& target,
                                                                     const SwapHooks& hooks = {});

// The shut-down and online of the configured database with gfix; `tools`
// must outlive the hooks.
SwapHooks gfix_swap_hooks(const BackupTools& tools = system_backup_tools());

// The journal of a restore's swap, beside the live file
// ("<live>.restore-journal"): each step is written before it is taken.
inline constexpr std::string_view kStepShut = "shut";             // the live file is being shut down
inline constexpr std::string_view kStepMoveLive = "move-live";    // live -> kept
inline constexpr std::string_view kStepActivate = "activate";     // fresh -> live
inline constexpr std::string_view kStepOnline = "online";         // the restored file brought online
struct RestoreJournal {
  std::filesystem::path live, kept, fresh;
  pid_t pid = 0;
  std::string step;
  // The machine's boot the restore ran in: after a restart its pid names
  // some other process. Empty in journals written before it was kept.
  std::string boot;
};
// This boot's id (/proc/sys/kernel/random/boot_id), or empty.
std::string current_boot_id();
std::filesystem::path restore_journal_path(const std::filesystem::path& live);
std::expected<void, std::string> write_restore_journal(const RestoreJournal& journal);

// At start-up: a restore whose process is gone is finished (the restored file
// put in place) or undone (the previous one kept), by the last step its
// journal names, and the live database brought back online. What was done,
// for the log; nothing when there was no journal (or its restore still runs).
std::optional<std::string> settle_interrupted_restore(const BackupTools& tools = system_backup_tools());

// What follows every restore: the rights, every schema flag of the process,
// and on a server the upgrade of the restored database.
void after_restore(const db::DbPool& pool, const BackupTools& tools = system_backup_tools());

}  // namespace qv::upkeep

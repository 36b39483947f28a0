/*
 * Maps operation names starting with "backup." to scheduling, pruning, folder choice, backup and
 * restore calls, and wraps each result or error text in a DispatchOutcome. The tools and the task
 * scheduler come from the options when given and from the system otherwise. Pruning and both
 * restores test the backup right before they do any work. Restores refresh the rest of the program
 * through after_restore only once the file operation has succeeded.
 */
#include "upkeep/backup_dispatch.hpp"

#include "common/text.hpp"
#include "platform/file_dialog.hpp"
#include "upkeep/backup_restore.hpp"
#include "upkeep/backup_task.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "users/session_user.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Validates, writes the schedule file, updates the preferences and then registers the task, in
// that order. A failed validation or write returns before preferences or scheduler are touched.
DispatchOutcome save_schedule(const json& payload, const BackupDispatchOptions& o) {
  const BackupSchedule stored = load_backup_schedule();
  auto s = validate_backup_schedule(payload);
  if (!s) return DispatchOutcome::fail(s.error());
  // An id in the payload wins, then the stored one, so saving again keeps the same schedule
  // identity; a new one is made only when neither exists.
  if (!s->id) s->id = stored.id ? *stored.id : users::new_uuid_v4();

  CloudBackupPrefs prefs = cloud_backup_prefs();
  bool cloud = prefs.cloud_backup_enabled;
  // A missing or non-boolean member leaves the current cloud setting as it is.
  if (auto it = payload.find("cloudEnabled"); it != payload.end() && it->is_boolean()) cloud = it->get<bool>();

  json file = schedule_settings_json(*s);
  file["version"] = 1;
  file["cloudEnabled"] = cloud;
  if (auto w = write_json_file(backup_schedule_path(), file); !w) return DispatchOutcome::fail(w.error());
  // The cloud switch lives in the preferences, which the status reports.
  if (prefs.cloud_backup_enabled != cloud) {
    prefs.cloud_backup_enabled = cloud;
    (void)save_cloud_backup_prefs(prefs);
  }

  // A registration warning does not undo the save. It is stored as "lastWarning" for the status,
  // and a run without warning writes null, which clears an older one.
  auto warning = register_backup_task(*s, o.scheduler ? *o.scheduler : platform::system_task_scheduler(), o.executable);
  update_schedule_state([&](json& state) { state["lastWarning"] = warning ? json(*warning) : json(); });
  return DispatchOutcome::of(backup_schedule_status());
}

DispatchOutcome prune(const json& payload) {
  if (!can_manage_backups(payload)) return DispatchOutcome::fail("Sem permissão para gerenciar backups.");
  // A missing or non-string member reads as the empty text.
  auto text = [&](const char* name) {
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string directory = text("directory"), id = text("scheduleId");
  // Used when "keep" is absent or null. A value given must be a whole number from 1 to 365: 30 is
  // taken, while 0, 366, 7.5 and "7" are refused rather than replaced by the default.
  int64_t keep = 14;
  if (auto it = payload.find("keep"); it != payload.end() && !it->is_null()) {
    // The JSON library stores unsigned and signed integers as different kinds, so each is read in
    // its own type before the range test.
    if (it->is_number_unsigned() && it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= 365)
      keep = static_cast<int64_t>(it->get<uint64_t>());
    else if (it->is_number_integer() && it->get<int64_t>() >= 1 && it->get<int64_t>() <= 365)
      keep = it->get<int64_t>();
    else
      return DispatchOutcome::fail("Retenção inválida.");
  }
  auto r = prune_scheduled_backups(directory, keep, id);
  if (!r) return DispatchOutcome::fail(r.error());
  return DispatchOutcome::of(json{{"success", true}, {"removed", *r}});
}

DispatchOutcome select_directory(const json& payload) {
  if (auto it = payload.find("directory"); it != payload.end() && it->is_string()) {
    // get_ref avoids a copy and keeps the view pointing into the payload; a view of a temporary
    // string would dangle on the next line.
    const std::string_view d = common::trim_unicode_ws(it->get_ref<const std::string&>());
    if (!d.empty()) return DispatchOutcome::of(std::string(d));
  }
  platform::FileDialog dialog;
  dialog.purpose = platform::FileDialog::Purpose::folder;
  dialog.title = "Selecione a pasta para salvar os backups do Quintavelor";
  dialog.initial_folder = backup_dir();
  auto chosen = platform::choose_file(dialog);
  // A dialog closed without a choice gives null, not an error.
  if (!chosen || chosen->empty()) return DispatchOutcome::of(nullptr);
  return DispatchOutcome::of(chosen->string());
}

constexpr std::string_view kRestoreRefused = "Sem permissão para restaurar o banco de dados.";

std::string text_member(const json& payload, const char* name) {
  auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The access row of the restore channel also admits a printer-only user, so
// the backup right is tested here, before any dialog.
DispatchOutcome restore_unified(const db::DbPool& pool, const json& payload, const BackupTools& tools) {
  if (!can_manage_backups(payload)) return DispatchOutcome::fail(std::string(kRestoreRefused));
  // The view returned by the trim points into a temporary that lives until the end of this
  // statement, so it is copied into a string at once.
  fs::path file(std::string(common::trim_unicode_ws(text_member(payload, "filePath"))));
  if (file.empty()) {
    platform::FileDialog dialog;
    dialog.purpose = platform::FileDialog::Purpose::open;
    dialog.title = "Selecione o arquivo de backup do Quintavelor para restaurar";
    dialog.filter_name = "Backups do Quintavelor (*.zip;*.fbk;*.fdb)";
    dialog.extensions = {".zip", ".fbk", ".fdb"};
    dialog.offer_all_files = true;
    dialog.initial_folder = backup_dir();
    auto chosen = platform::choose_file(dialog);
    // Cancelling counts as success with a "canceled" mark, so the caller can tell it from a failed
    // restore.
    if (!chosen || chosen->empty()) return DispatchOutcome::of(json{{"success", true}, {"canceled", true}});
    file = *chosen;
  }
  auto r = restore_backup_file(file, tools);
  if (!r) return DispatchOutcome::fail(r.error());
  after_restore(pool, tools);
  return DispatchOutcome::of(std::move(*r));
}

// Swaps the candidate file in for the configured database, then renews the grants, then runs
// after_restore. The order matters: grants belong to the database now in place. The path of the
// file kept by the swap goes back as "previousPath".
DispatchOutcome safe_restore(const db::DbPool& pool, const json& payload, const BackupTools& tools) {
  if (!can_manage_backups(payload)) return DispatchOutcome::fail(std::string(kRestoreRefused));
  const SwapHooks hooks = gfix_swap_hooks(tools);
  auto kept = swap_database_file(text_member(payload, "candidate"), db::database_file_setting(), hooks);
  if (!kept) return DispatchOutcome::fail(kept.error());
  db::ToolEnv grant_tools = tools.tools;
  // Changed on a copy, so the longer-lived tools keep their own time limit for other operations.
  grant_tools.time_limit = db::kDdlTimeLimit;
  (void)db::grant_app_permissions(grant_tools);
  after_restore(pool, tools);
  return DispatchOutcome::of(json{{"success", true}, {"previousPath", kept->string()}});
}

}  // namespace

DispatchOutcome backup_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  return backup_dispatch(pool, op, payload, BackupDispatchOptions{});
}

// Compares the operation name case by case and reports not_mine for an unknown one, which the
// caller can tell from an operation that failed.
DispatchOutcome backup_dispatch(const db::DbPool& pool, std::string_view op, const json& payload,
                                const BackupDispatchOptions& o) {
  const json empty = json::object();
  // Anything but an object is replaced by an empty one, so the handlers can look up members
  // without testing the type. Both sides are const objects that outlive the call, so p refers to
  // one of them without copying.
  const json& p = payload.is_object() ? payload : empty;
  const BackupTools& tools = o.tools ? *o.tools : system_backup_tools();
  if (op == "backup.schedule.status") return DispatchOutcome::of(backup_schedule_status());
  // This operation also saves the schedule and registers its task; it does more than validate.
  if (op == "backup.schedule.validate") return save_schedule(p, o);
  if (op == "backup.schedule.nextRun" || op == "backup.schedule.dueSlot") {
    const bool next = op == "backup.schedule.nextRun";
    const char* key = next ? "nextRun" : "dueSlot";
    auto s = validate_backup_schedule(p);
    std::optional<std::string> v;
    // An invalid schedule leaves v empty, so the answer is the key with null instead of an error.
    if (s) v = next ? next_backup_run(*s, system_clock::now()) : due_backup_slot(*s, system_clock::now());
    return DispatchOutcome::of(json{{key, v ? json(*v) : json()}});
  }
  if (op == "backup.prune") return prune(p);
  if (op == "backup.selectDirectory") return select_directory(p);
  if (op == "backup.schedule.run") {
    auto r = run_unified_backup(pool, true, std::nullopt, tools);
    if (!r) return DispatchOutcome::fail(r.error());
    return DispatchOutcome::of(std::move(*r));
  }
  if (op == "backup.unified") return DispatchOutcome::of(run_full_backup(tools));
  if (op == "backup.inspect") {
    // Only the failure text is used here; on success the answer is the full status, read after the
    // verification.
    if (auto r = verify_and_record(pool); !r) return DispatchOutcome::fail(r.error());
    return DispatchOutcome::of(backup_schedule_status());
  }
  if (op == "backup.restoreUnified") return restore_unified(pool, p, tools);
  if (op == "backup.safeRestore") return safe_restore(pool, p, tools);
  return DispatchOutcome::not_mine();
}

}  // namespace qv::upkeep

#pragma once
// The backup tab's operations: the schedule (status, save, previews), the
// retention, the folder dialog, the runs and the inspection.

#include <functional>
#include <optional>

#include "common/dispatch.hpp"
#include "platform/task_scheduler.hpp"
#include "upkeep/backup_engine.hpp"

namespace qv::upkeep {

struct BackupDispatchOptions {
  platform::TaskScheduler* scheduler = nullptr;  // null: the user's crontab
  const BackupTools* tools = nullptr;            // null: the machine's programs
  std::optional<std::filesystem::path> executable;  // of the crontab line; none: the running one
};

DispatchOutcome backup_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);
DispatchOutcome backup_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                const BackupDispatchOptions& options);

}  // namespace qv::upkeep

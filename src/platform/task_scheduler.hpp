#pragma once
// The user's crontab, the machine's scheduler of programs that run while the
// application is closed. Read and written whole through Debian's crontab
// program; tests put a recording double in its place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

struct TaskSchedulerError {
  bool not_started = false;  // the program could not be run at all
  std::string text;          // the system's error text, or the program's output
};

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // The crontab's lines; "no crontab" is an empty text.
  virtual std::expected<std::string, TaskSchedulerError> read() = 0;
  // Replaces the whole crontab.
  virtual std::expected<void, TaskSchedulerError> write(const std::string& table) = 0;
};

// `crontab -l` / `crontab -` (with "-u user" when one is given) of the given
// program; else QUINTAVELOR_CRONTAB (read at each call), else /usr/bin/crontab.
class CrontabScheduler final : public TaskScheduler {
 public:
  explicit CrontabScheduler(std::optional<std::filesystem::path> program = std::nullopt,
                            std::optional<std::string> user = std::nullopt);
  std::expected<std::string, TaskSchedulerError> read() override;
  std::expected<void, TaskSchedulerError> write(const std::string& table) override;

 private:
  std::filesystem::path program() const;
  std::optional<std::filesystem::path> program_;
  std::optional<std::string> user_;
};

TaskScheduler& system_task_scheduler();

// The full path of the running executable.
std::optional<std::filesystem::path> current_executable();
// The program file a /proc/self/exe link names: a binary replaced while it runs
// (an upgrade) reads "<path> (deleted)", and the new file at <path> is the one
// to start; nothing when no regular file is there.
std::optional<std::filesystem::path> executable_at(std::filesystem::path link_target);

}  // namespace qv::platform

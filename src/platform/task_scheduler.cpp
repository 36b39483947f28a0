/*
 * Reads and replaces a crontab by running the crontab program, and finds the path of the running
 * executable. Both crontab operations allow the child 30 seconds and sort failures in two: the
 * program never started, or it ran and left a text to show. As a write replaces the whole table,
 * adding a line means reading first and writing everything back.
 */
#include "platform/task_scheduler.hpp"

#include <unistd.h>

#include <chrono>

#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"

namespace qv::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Blank text must leave here, since substr would throw on npos. Otherwise " a b " has b = 1 and
  // its last character at 3, so 3 characters are kept.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The tool's error output, else its standard output.
std::string tool_text(const ChildResult& r) {
  std::string t = trimmed(r.err);
  return t.empty() ? trimmed(r.out) : t;
}

}  // namespace

CrontabScheduler::CrontabScheduler(std::optional<fs::path> program, std::optional<std::string> user)
    : program_(std::move(program)), user_(std::move(user)) {}

fs::path CrontabScheduler::program() const {
  if (program_) return *program_;
  if (auto p = env_text("QUINTAVELOR_CRONTAB")) return *p;
  return "/usr/bin/crontab";
}

std::expected<std::string, TaskSchedulerError> CrontabScheduler::read() {
  ChildCommand c{.program = program(), .time_limit = 30s};
  // This assignment replaces the whole list, so the user option has to be set before the operation
  // is appended.
  if (user_) c.args = {"-u", *user_};
  c.args.push_back("-l");
  auto r = run_child(c);
  if (!r) return std::unexpected(TaskSchedulerError{true, r.error().text});
  // Returned untrimmed, so a caller can write the same lines back.
  if (r->succeeded()) return r->out;
  // crontab -l says "no crontab for <user>" and ends with 1 when there is none.
  if (!r->timed_out && r->exit_code == 1 && r->err.find("no crontab for") != std::string::npos) return std::string();
  return std::unexpected(TaskSchedulerError{false, r->timed_out ? std::string("tempo esgotado") : tool_text(*r)});
}

std::expected<void, TaskSchedulerError> CrontabScheduler::write(const std::string& table) {
  // The table travels through standard input, which the "-" argument below tells crontab to read.
  ChildCommand c{.program = program(), .stdin_text = table, .time_limit = 30s};
  if (user_) c.args = {"-u", *user_};
  c.args.push_back("-");
  auto r = run_child(c);
  if (!r) return std::unexpected(TaskSchedulerError{true, r.error().text});
  if (r->succeeded()) return {};
  return std::unexpected(TaskSchedulerError{false, r->timed_out ? std::string("tempo esgotado") : tool_text(*r)});
}

TaskScheduler& system_task_scheduler() {
  static CrontabScheduler s;
  return s;
}

std::optional<fs::path> executable_at(fs::path link_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = link_target.string();
  // The suffix has 10 characters, so "/opt/qv (deleted)" goes from 17 to the 7 of "/opt/qv". A
  // path without it is kept as it is.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  std::error_code ec;
  // With the error code, a path that cannot be examined gives nothing instead of an exception.
  if (text.empty() || !fs::is_regular_file(text, ec)) return std::nullopt;
  return fs::path(text);
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return executable_at(std::move(p));
}

}  // namespace qv::platform

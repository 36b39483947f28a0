/*
 * Keeps the start-up status behind one mutex and offers it in two ways: reports are stored and
 * pushed to the windows, and a page that asks later gets a record from the stored state. Threads
 * that need the end of the start-up wait on the condition variable that the finishing report
 * signals.
 */
#include "app/app_state.hpp"

#include "app/router.hpp"

namespace qv::app {

namespace {

json progress_record(unsigned percent, const std::string& message, bool finished,
                     const std::optional<std::string>& error, const std::optional<std::string>& warning) {
  return json{{"percent", std::min(percent, 100u)},
              {"message", message},
              {"finished", finished},
              {"error", error ? json(*error) : json(nullptr)},
              {"version", kAppVersion},
              {"warning", warning ? json(*warning) : json(nullptr)}};
}

}  // namespace

json startup_status_record(StartupShared& s) {
  std::lock_guard g(s.m);
  return progress_record(s.status.percent, s.status.message, s.status.finished, s.status.error, s.status.warning);
}

void emit_startup_progress(ShellPlatform& shell, StartupShared& s, unsigned percent, std::string message,
                           bool finished, std::optional<std::string> error) {
  std::optional<std::string> warning;
  {
    std::lock_guard g(s.m);
    warning = s.status.warning;
    // A report of 30 after one of 60 leaves 60 stored, though the windows are sent 30.
    s.status.percent = static_cast<uint8_t>(std::min(std::max<unsigned>(s.status.percent, percent), 100u));
    s.status.message = message;
    s.status.finished = s.status.finished || finished;  // once finished, a later report cannot undo it
    if (error) s.status.error = *error;
    if (finished) s.cv.notify_all();
  }
  // Built and sent from copies after the lock is released, so a slow window cannot hold up those
  // who read the status.
  const json record = progress_record(percent, message, finished, error, warning);
  (void)shell.emit_to("splash", "startup-progress", record);
  (void)shell.emit_all("startup-progress", record);
}

bool wait_for_startup(StartupShared& s, const Clock& clock, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.m);
  // Returns at once if already finished; true also covers a start-up that ended with an error.
  return clock.wait_for(s.cv, lk, limit, [&] { return s.status.finished; });
}

void set_startup_warning(StartupShared& s, std::string text) {
  std::lock_guard g(s.m);
  s.status.warning = std::move(text);
}

void announce_database_ready(ShellPlatform& shell) { (void)shell.emit_all("database-ready", json{{"ready", true}}); }

bool startup_finished(StartupShared& s) {
  std::lock_guard g(s.m);
  return s.status.finished;
}

}  // namespace qv::app

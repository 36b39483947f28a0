#pragma once
// The one application state of the process: start-up status, pool slot,
// session user, failed-login count and exit request, each with a lock of its own.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/call_gate.hpp"
#include "app/clock.hpp"
#include "app/shell_platform.hpp"
#include "db/pool.hpp"
#include "users/login_throttle.hpp"

namespace qv::app {

using json = nlohmann::json;

// The splash's line when the start-up could not reach the database; the
// cause goes in the status's error.
inline constexpr std::string_view kStartupFailedMessage = "Não foi possível conectar ao banco de dados.";

struct StartupStatus {
  std::string message = "Inicializando Quintavelor...";
  std::optional<std::string> error;
  bool finished = false;
  uint8_t percent = 5;
  // What works but will bite later (a server that terminals cannot reach);
  // unlike `error` it does not mean the start-up failed.
  std::optional<std::string> warning;
};

// Shared by the state, the splash timer, the start-up thread and the
// maintenance routine.
struct StartupShared {
  std::mutex m;
  std::condition_variable cv;
  StartupStatus status;
};

struct AppState {
  std::shared_ptr<StartupShared> startup = std::make_shared<StartupShared>();

  std::optional<db::DbPool> pool() const {
    std::lock_guard g(db_m_);
    return db_;
  }
  void set_pool(std::optional<db::DbPool> p) {
    std::lock_guard g(db_m_);
    db_ = std::move(p);
  }
  // Stores `p` only into an empty slot; gives the pool the slot holds afterwards
  // and whether it is `p`.
  std::pair<db::DbPool, bool> store_if_empty(db::DbPool p) {
    std::lock_guard g(db_m_);
    if (db_) return {*db_, false};
    db_ = p;
    return {std::move(p), true};
  }

  std::optional<json> session_user() const {
    std::lock_guard g(user_m_);
    return user_;
  }
  void set_session_user(std::optional<json> u) {
    std::lock_guard g(user_m_);
    user_ = std::move(u);
  }

  // Held by a pool rebuild while it connects, so that database calls wait for
  // the new pool instead of taking the one it replaces; the slot's own lock is
  // held only for the swap, so the window thread never waits on a connect.
  std::shared_mutex rebuild_m;

  // Failed logins per name, for the whole process: every login that comes
  // through the IPC command is counted here.
  users::LoginThrottle login_throttle;

  std::atomic<bool> exit_requested{false};
  // The IPC command's calls; closed when the program stops.
  CallGate calls;
  // Set when the close handler, having checked on a worker, found no prompt is
  // due: the close it then re-issues passes once.
  std::atomic<bool> close_passes_once{false};

 private:
  mutable std::mutex db_m_;
  std::optional<db::DbPool> db_;
  mutable std::mutex user_m_;
  std::optional<json> user_;
};

// The record of "get-startup-status" from the stored status.
json startup_status_record(StartupShared& s);

// Stores one report (percent never going back, at most 100) and sends the
// report itself to the splash window and then to every window.
void emit_startup_progress(ShellPlatform& shell, StartupShared& s, unsigned percent, std::string message,
                           bool finished, std::optional<std::string> error);

// Until the start-up has finished (true), or at most `limit` (45 s for database calls).
bool wait_for_startup(StartupShared& s, const Clock& clock,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(45000));

bool startup_finished(StartupShared& s);

// Stores the start-up warning; the reports after it carry it.
void set_startup_warning(StartupShared& s, std::string text);

// Tells every open page that the database can be reached now, after a start
// that could not reach it: the pages reload what they could not load.
void announce_database_ready(ShellPlatform& shell);

}  // namespace qv::app

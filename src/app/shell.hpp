#pragma once
// The running application: its state, the desktop seam, the neighbours it
// calls, its clock and router, and the threads and command built on them.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/clock.hpp"
#include "app/router.hpp"
#include "app/shell_platform.hpp"
#include "app/shell_services.hpp"

namespace qv::app {

// A base address outside links may use, with the longest address (in UTF-8
// bytes) it admits: a chat link carries its whole message in the address.
struct ExternalUrlBase {
  std::string base;
  std::size_t max_bytes = 512;
  ExternalUrlBase(std::string b, std::size_t max = 512) : base(std::move(b)), max_bytes(max) {}
  ExternalUrlBase(const char* b, std::size_t max = 512) : base(b), max_bytes(max) {}
};

struct ShellContext {
  AppState& state;
  ShellPlatform& shell;
  const ShellServices& services;
  const Clock& clock;
  const Router& router;
  std::vector<ExternalUrlBase> allowed_external_url_bases;
  // Work that must not hold up the caller's thread (the window thread).
  std::function<void(std::function<void()>)> run_detached = [](std::function<void()> f) {
    std::thread(std::move(f)).detach();
  };
};

// ---- start-up and periodic work
void run_startup_sequence(ShellContext& ctx);
void splash_timer(ShellContext& ctx);
// Runs for the life of the process; `max_cycles` < 0 means forever.
void auto_backup_loop(ShellContext& ctx, int max_cycles = -1);
// Starts the threads of the start-up and of the periodic work, installs the relays.
void setup_application(ShellContext& ctx);
void relay_food_lan_update(ShellPlatform& shell, std::string_view reason);
void relay_update_state(ShellPlatform& shell, const json& state);

// ---- the IPC command
std::expected<json, std::string> ipc_dispatch(ShellContext& ctx, std::string_view channel, const json& data);
std::expected<db::DbPool, std::string> get_or_create_pool(ShellContext& ctx);
void rebuild_pool(ShellContext& ctx);

// ---- close, exit after an update, outside links
// The close request of a window; true stops it.
bool on_main_close_requested(ShellContext& ctx, std::string_view label);
void exit_after_update(ShellContext& ctx);
// The stop asked by SIGTERM or SIGINT: no new call starts, the calls in
// flight get up to `grace` to answer, then the shell is asked to end with 0.
// Runs on the thread that took the signal.
void stop_application(ShellContext& ctx, std::chrono::milliseconds grace = std::chrono::seconds(5));
// After the shell's loop has ended, on every way out: the servers the
// program started stop and the pool's connections detach, waited for at most
// `limit`. The process must end right after: what did not finish in time
// goes on using `ctx`.
void close_started_services(ShellContext& ctx, std::chrono::milliseconds limit = std::chrono::seconds(2));
bool is_allowed_external_url(std::string_view address, const std::vector<ExternalUrlBase>& bases);
std::expected<void, std::string> open_external_url(const std::string& address);

}  // namespace qv::app

#pragma once
// What the shell calls of the other subsystems, as one set of functions. A
// neighbour not built yet is an explicit "not available" that says so on
// standard error; the subsystem that builds it puts its real function here.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace qv::app {

using json = nlohmann::json;

template <class T = void>
using Outcome = std::expected<T, std::string>;

struct AppCredentials {
  std::string user;
  std::string password;
};

struct ShellServices {
  // Database access (subsystem 2)
  std::function<std::optional<std::filesystem::path>()> find_fbclient;
  std::function<Outcome<>(const std::function<void(unsigned, std::string)>& progress)> provision_database;
  std::function<Outcome<AppCredentials>()> load_app_credentials;
  std::function<Outcome<>()> grant_app_permissions;
  std::function<std::string()> database_host;
  std::function<db::DbResult<db::DbPool>(const db::FirebirdConfig&)> build_pool;
  std::function<std::string()> install_role;  // "server" or "terminal"
  std::function<Outcome<json>(const db::DbPool&)> run_migrations;
  std::function<Outcome<db::DbPool>()> create_pool;
  // On a server, the warning that its Firebird answers on loopback only.
  std::function<std::optional<std::string>()> loopback_warning;
  // Users (subsystem 3): whether USUARIOS holds anybody yet.
  std::function<bool(const db::DbPool&)> database_has_users;
  // Upkeep (subsystem 18)
  std::function<void(const db::DbPool&)> load_error_report_context;
  std::function<void(std::string_view channel, std::string_view text, std::string_view severity)> report_ipc_error;
  std::function<Outcome<>(const db::DbPool&)> run_due_backup;
  // What runs that died left: a restore's swap finished or undone, the work
  // folders and unfinished archives of gone processes removed. Before the
  // database is opened; none: nothing to do.
  std::function<void()> settle_interrupted_work;
  std::function<bool(const db::DbPool&)> auto_backup_on_close_enabled;
  std::function<void(std::function<void(const json&)>)> install_update_notifier;
  // "--run-scheduled-backup": one scheduled backup, without windows.
  std::function<Outcome<>()> run_scheduled_backup;
  // Food LAN server (subsystem 16)
  std::function<Outcome<>(const db::DbPool&)> start_food_lan_server;
  std::function<void(std::function<void(std::string_view)>)> install_food_lan_notifier;
  // Fiscal signing proxy (subsystem 8)
  std::function<void(const db::DbPool&)> start_fiscal_lan_proxy;
  // Finance (subsystem 13)
  std::function<Outcome<json>(const db::DbPool&, const json& date)> generate_recurring_accounts;
  std::function<void(const db::DbPool&)> generate_pending_recurring;
};

// The process's neighbours: the real functions where their subsystem exists.
ShellServices default_shell_services();


}  // namespace qv::app

#pragma once
// Opening the database for the process: everything a connection needs, the
// server's own provisioning, the pool, and on a server the schema upgrade and
// the application user's rights. Its callers decide when to try again.

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/credentials.hpp"
#include "db/install_config.hpp"
#include "db/pool.hpp"

namespace qv::db {

inline constexpr uint32_t kPoolSize = 5;
inline constexpr std::chrono::milliseconds kPoolCheckoutTimeout{15000};

// The neighbours create_pool calls, replaceable one by one in tests.
struct OpenDatabaseSteps {
  std::function<std::optional<std::filesystem::path>()> find_client;
  std::function<std::expected<void, std::string>()> provision;
  std::function<std::expected<DbCredentials, std::string>()> load_credentials;
  std::function<std::expected<void, std::string>()> grant;
  std::function<DbResult<DbPool>(const FirebirdConfig&)> build;
  std::function<InstallConfig()> install_config;
  std::function<std::expected<nlohmann::json, std::string>(const DbPool&)> migrate;
};

// find_fbclient, provision_database without progress reports, the
// application user's credentials, grant_app_permissions, build_pool,
// get_install_config and run_migrations.
OpenDatabaseSteps system_open_database_steps();

// The file (QUINTAVELOR_DB_FILE), host and port (QUINTAVELOR_DB_PORT) of
// this installation with the given credentials: 5 connections, 15 s to get
// one, no idle time-out, no maximum age.
FirebirdConfig pool_config(const DbCredentials& credentials, const std::filesystem::path& client_library);

// A new pool, or the failure text: the client library's absence, the
// credentials' own text, or connection_failure_text of the pool's error at
// the configured host and port. Failures of provisioning, grants and the
// schema upgrade are ignored.
std::expected<DbPool, std::string> create_pool();
std::expected<DbPool, std::string> create_pool(const OpenDatabaseSteps& steps);

}  // namespace qv::db

#include "db/open_database.hpp"

#include "db/fb_locator.hpp"
#include "db/owner_ddl.hpp"
#include "db/provisioning.hpp"
#include "db/schema_runner.hpp"

namespace qv::db {

OpenDatabaseSteps system_open_database_steps() {
  return OpenDatabaseSteps{
      .find_client = [] { return find_fbclient(); },
      .provision = [] { return provision_database({}); },
      .load_credentials = [] { return load_db_credentials(CredentialKind::App); },
      .grant = [] { return grant_app_permissions(); },
      .build = [](const FirebirdConfig& cfg) { return build_pool(cfg); },
      .install_config = [] { return get_install_config(); },
      .migrate = [](const DbPool& pool) { return run_migrations(pool); },
  };
}

FirebirdConfig pool_config(const DbCredentials& credentials, const std::filesystem::path& client_library) {
  return FirebirdConfig{.host = database_host(),
                        .database = database_file_setting(),
                        .user = credentials.user,
                        .password = credentials.password,
                        .client_library = client_library,
                        .port = database_port(),
                        .pool_size = kPoolSize,
                        .checkout_timeout = kPoolCheckoutTimeout,
                        .idle_timeout = std::nullopt,
                        .max_lifetime = std::nullopt};
}

std::expected<DbPool, std::string> create_pool() { return create_pool(system_open_database_steps()); }

std::expected<DbPool, std::string> create_pool(const OpenDatabaseSteps& steps) {
  const auto library = steps.find_client();
  if (!library) return std::unexpected(std::string(kFbClientNotFound));
  // A server that could not be prepared may still answer (another process
  // started it); the pool tells.
  (void)steps.provision();
  auto credentials = steps.load_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  (void)steps.grant();

  const FirebirdConfig cfg = pool_config(*credentials, *library);
  auto pool = steps.build(cfg);
  // The screens show this text: the cause in Portuguese, never the client
  // library's English.
  if (!pool) return std::unexpected(connection_failure_text(pool.error(), cfg.host, cfg.port));

  // A terminal works on the server's schema as the server left it.
  if (steps.install_config().install_role != "terminal") {
    (void)steps.migrate(*pool);
    (void)steps.grant();
  }
  return std::move(*pool);
}

}  // namespace qv::db

#pragma once
// The service-order permission flags of USUARIOS, and schema version 13 that
// they stand for. The service-order module's technician operations read and
// write these flags; the login copies them into the session user.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::db {

struct PermissionFlag {
  std::string_view column;
  std::string_view type;
};
// PERM_OS_CONFIG is off for everybody but administrators and the users who
// may change the settings; the other three keep every existing user's access.
inline constexpr PermissionFlag kOsConfigFlag = {"PERM_OS_CONFIG", "SMALLINT DEFAULT 0 NOT NULL"};
inline constexpr PermissionFlag kOsAccessFlags[] = {
    {"PERM_OS_ORDERS", "SMALLINT DEFAULT 1 NOT NULL"},
    {"PERM_OS_DASHBOARD", "SMALLINT DEFAULT 1 NOT NULL"},
    {"PERM_OS_HISTORY", "SMALLINT DEFAULT 1 NOT NULL"},
};

// Whether USUARIOS has the column, or the database error's text.
std::expected<bool, std::string> usuarios_column_exists(const DbPool& pool, std::string_view column);

// Adds the missing flag columns (the settings flag granted, in the call that
// adds it, to administrators and to users with PERM_CONFIG = 1) and raises
// SCHEMA_INFO to 13 when it is below; {"success": true} or the first failure.
std::expected<nlohmann::json, std::string> ensure_os_config_permission(const DbPool& pool,
                                                                        const ToolEnv& tools = system_tools());

}  // namespace qv::db

#include "db/os_config_permission.hpp"

#include <vector>

#include "db/schema_registry.hpp"
#include "db/transaction.hpp"

namespace qv::db {

std::expected<bool, std::string> usuarios_column_exists(const DbPool& pool, std::string_view column) {
  Param p[] = {std::string(column)};
  auto rows = with_connection(pool, [&](Connection& c) {
    return c.query(
        "SELECT FIRST 1 RDB$FIELD_NAME FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME)='USUARIOS' AND "
        "TRIM(RDB$FIELD_NAME)=?",
        p);
  });
  if (!rows) return std::unexpected(db_error_message(rows.error()));
  return !rows->empty();
}

std::expected<nlohmann::json, std::string> ensure_os_config_permission(const DbPool& pool, const ToolEnv& tools) {
  std::vector<std::string> statements;
  auto config = usuarios_column_exists(pool, kOsConfigFlag.column);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!*config) {
    statements.push_back("ALTER TABLE USUARIOS ADD " + std::string(kOsConfigFlag.column) + " " +
                         std::string(kOsConfigFlag.type));
    // Only when the column is new: later runs must not undo what an
    // administrator changed since.
    statements.emplace_back(
        "UPDATE USUARIOS SET PERM_OS_CONFIG=CASE WHEN TRIM(PRIVILEGIO)='Administrador' OR PERM_CONFIG=1 THEN 1 ELSE 0 "
        "END");
  }
  for (const auto& flag : kOsAccessFlags) {
    auto present = usuarios_column_exists(pool, flag.column);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present)
      statements.push_back("ALTER TABLE USUARIOS ADD " + std::string(flag.column) + " " + std::string(flag.type));
  }
  statements.emplace_back("UPDATE SCHEMA_INFO SET VERSAO=13 WHERE VERSAO<13");
  if (auto r = apply_schema_statements(pool, statements, tools); !r) return std::unexpected(std::move(r.error()));
  return nlohmann::json{{"success", true}};
}

}  // namespace qv::db

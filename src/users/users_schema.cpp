/*
 * Collects the DDL that the user and settings tables still need and applies it as one list, and
 * registers two schema functions by name. A failed lookup returns its error before the list is
 * applied.
 */
#include "users/users_schema.hpp"

#include <vector>

#include "db/schema_probe.hpp"
#include "db/schema_registry.hpp"
#include "users/pdv_config.hpp"
#include "users/users_dispatch.hpp"

namespace qv::users {

std::expected<void, std::string> ensure_users_schema(const db::DbPool& pool, const db::ToolEnv& tools) {
  std::vector<std::string> statements;
  for (auto [table, ddl] : {std::pair{"USUARIOS", kCreateUsuarios}, std::pair{"CONFIGURACOES", kCreateConfiguracoes}})
    if (auto r = db::add_table_if_missing(pool, statements, table, ddl); !r)
      return std::unexpected(std::move(r.error()));
  // The same flag columns (and administrator rights) as schema step 8, so a
  // table made here matches one that went through the upgrade.
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"PERM_CADASTRO", "SMALLINT DEFAULT 1 NOT NULL"},
      {"PERM_FINANCEIRO", "SMALLINT DEFAULT 0 NOT NULL"},
      {"PERM_RELATORIOS", "SMALLINT DEFAULT 0 NOT NULL"},
      {"PERM_CONFIG", "SMALLINT DEFAULT 0 NOT NULL"},
  };
  // True when the CREATE for USUARIOS was queued. Only the front of the list is looked at, so
  // USUARIOS must stay first in the loop above.
  const bool fresh = !statements.empty() && statements.front() == kCreateUsuarios;
  for (auto [column, type] : kFlags) {
    bool present = false;
    if (!fresh) {
      auto r = db::column_exists(pool, "USUARIOS", column);
      if (!r) return std::unexpected(std::move(r.error()));
      present = *r;
    }
    // Queued behind the CREATE, so the table exists by the time its columns are added. A fresh
    // table gets all four without a lookup; an existing one gets only those it lacks.
    if (!present) statements.push_back("ALTER TABLE USUARIOS ADD " + std::string(column) + " " + std::string(type));
  }
  if (statements.empty()) return {};
  return db::apply_schema_statements(pool, statements, tools);
}

void register_users_schema_functions() {
  db::process_schema_registry().add("ensure_pdv_config_schema", [](const db::DbPool& pool) {
    return ensure_pdv_config_schema(pool);
  });
  db::process_schema_registry().add_reply("products.details.migrate", migrate_product_details);
}

}  // namespace qv::users

#include "sales/sales_schema.hpp"

#include <vector>

#include "db/install_config.hpp"
#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "sales/sales_tables.hpp"

namespace qv::sales {

namespace {

using Result = std::expected<void, std::string>;

bool on_terminal() { return db::get_install_config().install_role == "terminal"; }

// The owner's run first; a terminal's refusal is the answer; on a server the
// statements go one by one on the application's connection.
Result run_as_owner_or_direct(const db::DbPool& pool, const std::vector<std::string>& statements,
                              std::string_view failure_prefix, const db::ToolEnv& tools) {
  if (statements.empty()) return {};
  auto owner = db::run_ddl_as_owner(statements, tools);
  if (owner) return {};
  if (on_terminal()) return std::unexpected(std::move(owner.error()));
  for (const auto& s : statements)
    if (auto r = db::execute_ddl(pool, s); !r)
      return std::unexpected(std::string(failure_prefix) + owner.error() + "; " + r.error());
  (void)db::grant_app_permissions(tools);
  return {};
}

Result run_cash_closure_step(const db::DbPool& pool, const db::ToolEnv& tools) {
  auto present = db::table_exists(pool, "CAIXA_FECH_CONF");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  const std::vector<std::string> statements = {std::string(kCreateCaixaFechConf),
                                               std::string(kCreateCaixaFechConfIndex)};
  return run_as_owner_or_direct(pool, statements, kCashClosureFailurePrefix, tools);
}

std::expected<std::vector<const SalesIndex*>, std::string> missing_sales_indexes(const db::DbPool& pool) {
  std::vector<const SalesIndex*> out;
  for (const auto& ix : kSalesIndexes) {
    auto table = db::table_exists(pool, ix.table);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) continue;
    auto present = db::index_exists(pool, ix.name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) out.push_back(&ix);
  }
  return out;
}

// Each index stands on its own: one that cannot be made (a unique index over
// old rows that break it) must not keep the others out.
Result run_sales_index_step(const db::DbPool& pool, const db::ToolEnv& tools) {
  auto missing = missing_sales_indexes(pool);
  if (!missing) return std::unexpected(std::move(missing.error()));
  if (missing->empty()) return {};
  std::vector<std::string> statements;
  for (const SalesIndex* ix : *missing) statements.emplace_back(ix->create_statement);
  auto owner = db::run_ddl_as_owner(statements, tools);
  if (owner) return {};
  if (on_terminal()) return std::unexpected(std::move(owner.error()));
  // The owner's run stops at its first failure; what it made before stays,
  // and those statements now fail here without harm.
  std::string direct;
  for (const auto& s : statements)
    if (auto r = db::execute_ddl(pool, s); !r && direct.empty()) direct = r.error();
  auto still = missing_sales_indexes(pool);
  if (!still) return std::unexpected(std::move(still.error()));
  (void)db::grant_app_permissions(tools);
  if (still->empty()) return {};
  return std::unexpected(std::string(kSalesIndexFailurePrefix) + owner.error() + "; " + direct);
}

db::SchemaOnce& closure_ready() {
  static db::SchemaOnce ready;
  return ready;
}

db::SchemaOnce& indexes_ready() {
  static db::SchemaOnce ready;
  return ready;
}

}  // namespace

Result ensure_cash_closure_schema(const db::DbPool& pool, db::SchemaOnce& ready, const db::ToolEnv& tools) {
  return ready.run([&] { return run_cash_closure_step(pool, tools); });
}

Result ensure_cash_closure_schema(const db::DbPool& pool) {
  return ensure_cash_closure_schema(pool, closure_ready(), db::system_tools());
}

Result ensure_sales_indexes(const db::DbPool& pool, db::SchemaOnce& ready, const db::ToolEnv& tools) {
  return ready.run([&] { return run_sales_index_step(pool, tools); });
}

Result ensure_sales_indexes(const db::DbPool& pool) {
  return ensure_sales_indexes(pool, indexes_ready(), db::system_tools());
}

void register_sales_schema_functions() {
  // The upgrade runs the steps themselves; the process flags are the
  // dispatchers' shortcut.
  db::process_schema_registry().add("ensure_cash_closure_schema", [](const db::DbPool& pool) -> Result {
    // The indexes make the cash faster and guard the one open session, but
    // an index the database refuses must not stop the upgrade: the opening
    // of a session asks for them again and keeps its own check meanwhile.
    (void)run_sales_index_step(pool, db::system_tools());
    return run_cash_closure_step(pool, db::system_tools());
  });
}

}  // namespace qv::sales

#include "sales/sales_schema.hpp"

#include <vector>

#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "sales/sales_tables.hpp"

namespace qv::sales {

namespace {

using Result = std::expected<void, std::string>;

Result run_cash_closure_step(const db::DbPool& pool, const db::ToolEnv& tools) {
  auto present = db::table_exists(pool, "CAIXA_FECH_CONF");
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  const std::vector<std::string> statements = {std::string(kCreateCaixaFechConf),
                                               std::string(kCreateCaixaFechConfIndex)};
  if (auto r = db::run_schema_owner_first(pool, statements, tools); !r)
    return std::unexpected(r.error().text_after(kCashClosureFailurePrefix));
  return {};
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
  auto r = db::run_schema_owner_first(pool, statements, tools, db::DirectRun::EachOnItsOwn);
  if (r) return {};
  if (!r.error().direct) return std::unexpected(std::move(r.error().owner));
  // The owner's run stops at its first failure; what it made before stays,
  // and those statements fail on the direct way without harm: only an index
  // still missing fails the step.
  auto still = missing_sales_indexes(pool);
  if (!still) return std::unexpected(std::move(still.error()));
  if (still->empty()) return {};
  return std::unexpected(r.error().text_after(kSalesIndexFailurePrefix));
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
  return ready.run(pool, [&] { return run_cash_closure_step(pool, tools); });
}

Result ensure_cash_closure_schema(const db::DbPool& pool) {
  return ensure_cash_closure_schema(pool, closure_ready(), db::system_tools());
}

Result ensure_sales_indexes(const db::DbPool& pool, db::SchemaOnce& ready, const db::ToolEnv& tools) {
  return ready.run(pool, [&] { return run_sales_index_step(pool, tools); });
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
  // Again on every upgrade run, so that a database past step 24 gets an
  // index added since; a refusal is left to the session opening, as above.
  db::process_schema_registry().add("ensure_sales_indexes", [](const db::DbPool& pool) -> Result {
    (void)ensure_sales_indexes(pool);
    return {};
  });
}

}  // namespace qv::sales

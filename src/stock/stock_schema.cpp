/*
 * Brings a database's stock tables up to what the stock code needs. It first collects the DDL for
 * whatever is absent and then runs the list in one call, so a complete schema gives an empty list
 * and no change. ensure_stock_schema goes through a SchemaOnce flag, while the registered function
 * runs the same step directly. A separate step turns whole-number quantity columns into
 * NUMERIC(15,3), so that they can hold fractions.
 */
#include "stock/stock_schema.hpp"

#include <fmt/format.h>

#include "db/catalogue_snapshot.hpp"
#include "db/schema_probe.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"

namespace qv::stock {

// Built on first use and shared by every caller in the process; the short ensure_stock_schema
// below uses this one.
db::SchemaOnce& stock_schema_ready() {
  static db::SchemaOnce ready;
  return ready;
}

// The order of the list is the order to run it in. A probe that fails ends the work with its
// error, so a partial list is never returned.
std::expected<std::vector<std::string>, std::string> missing_stock_schema_statements(const db::DbPool& pool) {
  std::vector<std::string> out;
  auto ledger = db::table_exists(pool, "MOVIMENTACOES_ESTOQUE");
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  // The ledger table itself is not created here: without it, its columns and indexes are passed
  // over and the inventory tables are still looked at.
  if (*ledger) {
    auto columns = db::read_table_columns(pool, "MOVIMENTACOES_ESTOQUE");
    if (!columns) return std::unexpected(std::move(columns.error()));
    for (const auto& c : kMovementAddedColumns)
      if (!columns->contains(std::string(c.name)))
        out.push_back(fmt::format("ALTER TABLE MOVIMENTACOES_ESTOQUE ADD {} {}", c.name, c.type));
    static constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
        {"IDX_MOV_EST_DATA", "CREATE INDEX IDX_MOV_EST_DATA ON MOVIMENTACOES_ESTOQUE (DATA_HORA)"},
        {"IDX_MOV_EST_PROD_DATA",
         "CREATE INDEX IDX_MOV_EST_PROD_DATA ON MOVIMENTACOES_ESTOQUE (ID_PRODUTO, DATA_HORA)"},
        {"IDX_MOV_EST_TIPO", "CREATE INDEX IDX_MOV_EST_TIPO ON MOVIMENTACOES_ESTOQUE (TIPO_MOVIMENTO)"},
        // The stock position's last movement of each product, one probe apiece.
        {"IX_MOV_EST_PROD_DATA_DESC",
         "CREATE DESCENDING INDEX IX_MOV_EST_PROD_DATA_DESC ON MOVIMENTACOES_ESTOQUE (ID_PRODUTO, DATA_HORA)"},
    };
    for (auto [name, ddl] : kIndexes)
      if (auto r = db::add_index_if_missing(pool, out, name, ddl); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = db::add_table_if_missing(pool, out, "INVENTARIOS", kCreateInventarios); !r)
    return std::unexpected(std::move(r.error()));
  auto itens = db::add_table_if_missing(pool, out, "INVENTARIO_ITENS", kCreateInventarioItens);
  if (!itens) return std::unexpected(std::move(itens.error()));
  // The index is queued only when the call above reports true, and after it, because the table has
  // to exist before its index.
  if (*itens) out.emplace_back(kCreateInventarioItensIndex);
  return out;
}

std::expected<void, std::string> run_stock_schema_step(const db::DbPool& pool, const db::ToolEnv& tools) {
  auto statements = missing_stock_schema_statements(pool);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // With nothing missing, the step ends before run_schema_owner_first is called.
  if (statements->empty()) return {};
  if (auto r = db::run_schema_owner_first(pool, *statements, tools); !r) return std::unexpected(r.error().text());
  return {};
}

// The flag and the tools come from the caller here; the overload below supplies the process-wide
// flag and the system tools.
std::expected<void, std::string> ensure_stock_schema(const db::DbPool& pool, db::SchemaOnce& ready,
                                                     const db::ToolEnv& tools) {
  return ready.run(pool, [&] { return run_stock_schema_step(pool, tools); });
}

std::expected<void, std::string> ensure_stock_schema(const db::DbPool& pool) {
  return ensure_stock_schema(pool, stock_schema_ready(), db::system_tools());
}

std::expected<void, std::string> widen_stock_quantity_columns(const db::DbPool& pool, const db::ToolEnv& tools) {
  std::vector<std::string> statements;
  for (const auto& [table, column] : kStockQuantityColumns) {
    auto t = db::table_exists(pool, table);
    if (!t) return std::unexpected(std::move(t.error()));
    // A missing table or column is skipped, but a probe that fails ends the whole step with its
    // error before any statement has run, since the statements run together at the end.
    if (!*t) continue;
    auto c = db::column_exists(pool, table, column);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!*c) continue;
    auto snapshot = db::catalogue_snapshot(pool);
    // Not knowing the type leaves the column as it is.
    if (!snapshot) continue;
    const db::CatalogueField* field = (*snapshot)->field(table, column);
    if (!field) continue;
    const int64_t scale = field->scale;
    const int64_t type = field->type;
    constexpr int64_t kFloat = 10, kDouble = 27;
    // Scale 0 alone does not mean whole numbers: a FLOAT or DOUBLE column can have it and still
    // hold fractions, so those types are left out by their codes. Once a column is NUMERIC(15,3)
    // its scale is no longer 0, and a second run passes it by.
    if (scale == 0 && type != kFloat && type != kDouble)
      statements.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE NUMERIC(15,3)", table, column));
  }
  // Each column on its own: one that cannot change must not hold back the
  // others, nor the upgrade's later versions, which a failure here would stop
  // for good (a column whose type can never become NUMERIC stays as it is).
  return db::run_schema_owner_first_skipping(pool, statements, tools);
}

void register_stock_schema_functions() {
  // Nothing touches a database here; the functions are only stored under their names for the
  // registry to call with a pool.
  auto& registry = db::process_schema_registry();
  // The upgrade runs the step itself; the process flag is the dispatchers' shortcut.
  registry.add("ensure_stock_schema",
               [](const db::DbPool& pool) { return run_stock_schema_step(pool, db::system_tools()); });
  registry.add("widen_stock_quantity_columns",
               [](const db::DbPool& pool) { return widen_stock_quantity_columns(pool); });
}

}  // namespace qv::stock

#pragma once
// The ledger's tables (chart of accounts, cost centres, cash book), the two
// classification columns it adds to the payables and receivables, and the
// default chart and centres of a new database.

#include <expected>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/owner_ddl.hpp"
#include "db/pool.hpp"

namespace qv::finance {

// Once per process after a complete pass. A terminal whose database lacks a
// table answers the owner refusal and tries again on its next call.
std::expected<void, std::string> ensure_ledger_schema(const db::DbPool& pool,
                                                      const db::ToolEnv& tools = db::system_tools());
void reset_ledger_schema_flag();

// Catalogue probes on an open connection; a failed query counts as false.
bool conn_table_exists(db::Connection& c, std::string_view table);
bool conn_column_exists(db::Connection& c, std::string_view table, std::string_view column);

// Adds "ensure_ledger_schema" to the process's schema registry.
void register_ledger_schema_functions();

}  // namespace qv::finance

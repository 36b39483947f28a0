#pragma once
// The CFOP table and the natures of operation in the database, and the CFOP
// module's dispatcher: the list the screens filter, the natures they edit,
// and the CFOP rules (fiscal_cfop_rules.hpp) over the IPC command.

#include <expected>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

// Makes sure of the fiscal tables, then fills FISCAL_CFOP with the built-in
// list and FISCAL_NATUREZAS_OP with the default natures, each only when it
// holds no row. Each table is filled in one transaction: a failure leaves it
// empty for the next call to fill, and two processes sharing the database
// never both write the defaults.
std::expected<void, std::string> ensure_cfop_seed(const db::DbPool& pool);

// The seven operations of fiscal.cfop. and fiscal.naturezas.; not mine for
// every other name, compared byte for byte.
DispatchOutcome fiscal_cfop_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::fiscal

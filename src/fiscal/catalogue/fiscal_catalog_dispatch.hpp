#pragma once
// The fiscal catalogue's operations ("fiscal.catalog.*"), offered by the
// router with the pool and the payload.

#include <string_view>

#include "common/dispatch.hpp"
#include "fiscal/catalogue/fiscal_catalog.hpp"

namespace qv::fiscal {

DispatchOutcome fiscal_catalog_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// "fiscal.catalog.info" over a given catalogue; never fails.
json fiscal_catalog_info(const db::DbPool& pool, const FiscalCatalog& cat);

}  // namespace qv::fiscal

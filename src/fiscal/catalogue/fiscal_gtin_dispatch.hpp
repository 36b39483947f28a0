#pragma once
// The "fiscal.gtin." operations: the tax suggestion by NCM, the NCM rules'
// synchronisation and the two GTIN settings of the fiscal settings screen.

#include <string_view>

#include "common/dispatch.hpp"

namespace qv::fiscal {

// Not mine for every other name, compared byte for byte.
DispatchOutcome fiscal_gtin_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::fiscal

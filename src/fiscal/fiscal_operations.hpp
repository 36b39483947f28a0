#pragma once
// The fiscal back office's dispatcher: the company's fiscal configuration,
// the products' fiscal data, certificates, documents and their events,
// NFS-e, MD-e, the accounting export and the calculators. It does no work of
// its own: it picks the handler by the whole operation name and answers
// exactly what the handler answers.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

// Not mine for every name outside its table (compared byte for byte).
DispatchOutcome fiscal_operations_dispatch(const db::DbPool& pool, std::string_view operation,
                                           const nlohmann::json& payload);

}  // namespace qv::fiscal

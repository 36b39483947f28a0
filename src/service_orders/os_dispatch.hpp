#pragma once
// The service-order side dispatcher: everything of the module that is not a
// guarded money or stock write (lists, counts, dashboard, the reads of one
// order, the next number, the agenda, the customers' vehicles, the
// technicians and the service-order settings).

#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::service_orders {

DispatchOutcome os_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::service_orders

#pragma once
// The guarded service-order writes (create, edit, deposit, finalisation,
// reopen, cancel): each one's schema steps, then its body in one transaction
// whose first step claims the request id and whose last stores the reply, so
// that claim, work and reply commit together or not at all. Every failure is
// the reply {"message", "success": false, "uncertain"}, never a rejected call.

#include <string_view>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::service_orders {

// The body of one operation: the open transaction, the screen's input, the
// session user and the fingerprint; a business refusal is a
// sale_validation_error, which rolls everything back.
using OsOperationBody = db::ClientResult<json> (*)(db::Tx& tx, const json& input, const json& user,
                                                   std::string_view fingerprint);

// Payload {"input", "user"}; not mine for any other operation name than the
// six (and for those whose body is not part of this build).
DispatchOutcome os_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

// The frame alone (after the schema steps): no user id refused, the body run
// with at most two reruns on a lock conflict (everything rolled back, the
// claim included), a failure turned into its reply.
json run_os_operation(const db::DbPool& pool, std::string_view action, const json& input, const json& user,
                      OsOperationBody body);

}  // namespace qv::service_orders

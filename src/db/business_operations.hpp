#pragma once
// The record that makes every money- and stock-moving write idempotent
// (BUSINESS_OPERATIONS), and the failure reply the screens read after such a
// write.
//
// An idempotent write runs, inside its one transaction:
//   1. a begin step (begin_business_operation / begin_sale_operation), which
//      claims the request id or hands back the stored reply of an identical
//      earlier attempt;
//   2. its own work, only when the claim said Proceed;
//   3. complete_business_operation, which stores the reply on the claimed row.
// Claim, work and stored reply commit together or not at all, so a rolled
// back attempt leaves no row and its request id can be sent again.
//
// Twins (the same id sent twice at once) meet on the claimed row only: the
// second waits for the first's outcome within the claim, at most the lock
// time-out of CLAIMING_TX_OPTIONS, then replays or is refused as any repeat
// is, or, when the first is still running, answers that it is. The first
// finds its own row by its record key, never through the index where a
// waiting twin's row also sits, so neither waits on the other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace qv::db {

// Action names of the record (ACTION column).
inline constexpr std::string_view kActionSaleFinalize = "SALE_FINALIZE";
inline constexpr std::string_view kActionSaleCancel = "SALE_CANCEL";
inline constexpr std::string_view kActionCashDeposit = "CASH_DEPOSIT";
inline constexpr std::string_view kActionCashWithdraw = "CASH_WITHDRAW";
inline constexpr std::string_view kActionProductCreate = "PRODUCT_CREATE";
inline constexpr std::string_view kActionProductEdit = "PRODUCT_EDIT";
inline constexpr std::string_view kActionPayableCreate = "PAYABLE_CREATE";
inline constexpr std::string_view kActionPayableEdit = "PAYABLE_EDIT";
inline constexpr std::string_view kActionPayablePay = "PAYABLE_PAY";
inline constexpr std::string_view kActionPayableDelete = "PAYABLE_DELETE";
inline constexpr std::string_view kActionReceivableCreate = "RECEIVABLE_CREATE";
inline constexpr std::string_view kActionReceivableEdit = "RECEIVABLE_EDIT";
inline constexpr std::string_view kActionReceivableDelete = "RECEIVABLE_DELETE";
inline constexpr std::string_view kActionAccountReceive = "ACCOUNT_RECEIVE";
inline constexpr std::string_view kActionOsCreate = "OS_CREATE";
inline constexpr std::string_view kActionOsEdit = "OS_EDIT";
inline constexpr std::string_view kActionOsDeposit = "OS_DEPOSIT";
inline constexpr std::string_view kActionOsFinalize = "OS_FINALIZE";
inline constexpr std::string_view kActionOsReopen = "OS_REOPEN";
inline constexpr std::string_view kActionOsCancel = "OS_CANCEL";
inline constexpr std::string_view kActionReturnNoteEffects = "NFE_RETURN_EFFECTS";

// The failure reply of a write: {"message", "success": false, "uncertain"}.
// A business-rule failure shows its message alone (every leading
// "SALE_VALIDATION:" removed); a commit of unknown outcome is the only case
// with "uncertain" true, since only then may the work have been stored.
nlohmann::json app_error_text(const DbError& e);

// Compact JSON text, members in byte order at every depth; the form in which
// replies are stored and fingerprints are hashed.
std::string compact_json(const nlohmann::json& v);

// Lower-case hex SHA-256 of the compact JSON of {"action", "actor", "input"}.
// The same request with its members in another order gives the same print; a
// number 10 that became 10.0 gives another.
std::string operation_fingerprint(std::string_view action, int32_t actor, const nlohmann::json& input);

// The actor of a fingerprint: the user's "id" as a number (a text read as a
// Brazilian decimal, anything else 0), truncated and saturated to 32 bits.
// Never fails: a missing user is refused later, by the write itself.
int32_t fingerprint_actor(const nlohmann::json& user);

// The strict amount of the cash and receipt operations: a number, or a text
// with "." as the only decimal separator, above 0 and at most ten billion
// reais, in cents rounded half away from zero. Every refusal is the
// business-rule failure "Valor monetário inválido.".
ClientResult<int64_t> parse_positive_money_cents(const nlohmann::json& v);

// 16 to 64 characters, each an ASCII letter, digit or "-".
bool valid_request_id(std::string_view id);

// The reply to a request whose id another transaction claimed and has not
// finished: nothing was written by this one, and the outcome is unknown.
inline constexpr std::string_view kOperationStillRunning = "Operação ainda em andamento. Aguarde e consulte novamente.";

// Read committed, waiting on a row at least kClaimWaitSeconds and then
// giving up: the options of every write that claims a request id. A twin
// waits that long for the first attempt's outcome; any other wait that long
// is a lock conflict, run again as one. The server counts the time-out in
// whole seconds of its clock, so a time-out of N ends a wait after N-1 to N
// seconds: one second more keeps the promised wait.
inline constexpr int32_t kClaimWaitSeconds = 3;
inline constexpr TxOptions CLAIMING_TX_OPTIONS{.isolation = TxOptions::Isolation::ReadCommitted,
                                               .rec_version = TxOptions::RecVersion::NoRecVersion,
                                               .lock_timeout = kClaimWaitSeconds + 1};

// What the begin step answers when it does not refuse.
struct BusinessOperationStart {
  // Empty: the id is now claimed by this transaction and the work follows.
  // Set: the reply stored by an identical completed attempt, or the
  // still-running reply ({"message": kOperationStillRunning, "success":
  // false, "uncertain": true}); the caller answers it unchanged and writes
  // nothing.
  std::optional<nlohmann::json> replay;
  // The claimed row's record key (RDB$DB_KEY) when the work follows.
  std::string record;
  bool proceed() const { return !replay.has_value(); }
};

// The claim itself, with the request id and actor already read. Refuses an
// invalid request id before any statement runs; every refusal is a
// business-rule failure (sale_validation_error).
ClientResult<BusinessOperationStart> claim_business_operation(Tx& tx, std::string_view request_id,
                                                              std::string_view action, std::string_view fingerprint,
                                                              int32_t actor);

// Begin step of the service orders, products, cash movements and finance:
// the actor is the user's "id" through parse_id ("Identificador inválido."
// before anything else), the request id the input's "requestId" as text (a
// number counts as its decimal text).
ClientResult<BusinessOperationStart> begin_business_operation(Tx& tx, std::string_view action,
                                                              const nlohmann::json& input, const nlohmann::json& user,
                                                              std::string_view fingerprint);

// Begin step of the sale and its cancellation: the actor is the one the
// dispatcher computed for the fingerprint, and only a JSON text counts as a
// request id (a number is refused as an invalid id).
ClientResult<BusinessOperationStart> begin_sale_operation(Tx& tx, std::string_view action,
                                                          const nlohmann::json& input, int32_t actor,
                                                          std::string_view fingerprint);

// Stores `result` as compact JSON on the row this transaction claimed (a
// start that claimed nothing changes no row). The last step before commit.
// The reply stored under the input's request id for `action`, replaced by a
// later one: an operation that completed with an interim outcome and then
// settled it. Nothing without a request id.
ClientResult<void> replace_business_operation_result(Tx& tx, std::string_view action, const nlohmann::json& input,
                                                     const nlohmann::json& result);
ClientResult<void> complete_business_operation(Tx& tx, const BusinessOperationStart& claim,
                                               const nlohmann::json& result);

// "business-operation-status": {"completed": true, "result"} when the request
// id of this actor has a stored reply, {"completed": false} otherwise.
DbResult<nlohmann::json> sale_operation_status(const DbPool& pool, std::string_view request_id, int32_t actor);

// The status operation from its payload ({"requestId", "user"}, or the bare
// request id text); a user id that is no identifier fails with
// "Identificador inválido.", a database failure with its text.
std::expected<nlohmann::json, std::string> business_operation_status(const DbPool& pool,
                                                                     const nlohmann::json& payload);

// "sales.operationStatus" through business_operation_status; not mine for
// every other operation. The sale's dispatcher answers this operation by
// calling it.
DispatchOutcome business_operation_status_dispatch(const DbPool& pool, std::string_view operation,
                                                   const nlohmann::json& payload);

}  // namespace qv::db

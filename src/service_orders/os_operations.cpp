#include "service_orders/os_operations.hpp"

#include <expected>
#include <mutex>
#include <string>

#include "catalog/catalog_extras_schema.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "sales/sellers_commission.hpp"
#include "service_orders/os_payment.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_reopen.hpp"
#include "service_orders/os_save.hpp"
#include "service_orders/os_schema.hpp"
#include "stock/stock_schema.hpp"

namespace qv::service_orders {

namespace {

json failure(std::string message) {
  return json{{"message", std::move(message)}, {"success", false}, {"uncertain", false}};
}

// A business refusal is its message alone; every other failure the database
// layer's text, and only a commit of unknown outcome is uncertain.
json failure_reply(const db::DbError& e) {
  if (e.kind == db::DbError::Kind::Fb && db::is_sale_validation(e.client))
    return failure(std::string(db::sale_validation_message(e.client)));
  json out = failure(db::db_error_message(e));
  out["uncertain"] = e.kind == db::DbError::Kind::CommitUnknown;
  return out;
}

using SchemaStep = std::expected<void, std::string> (*)(const db::DbPool&);

std::expected<void, std::string> sellers_step(const db::DbPool& pool) { return sales::ensure_sellers_schema(pool); }
std::expected<void, std::string> agenda_step(const db::DbPool& pool) { return ensure_os_agenda_schema(pool); }
std::expected<void, std::string> vehicle_step(const db::DbPool& pool) { return ensure_os_vehicle_schema(pool); }
std::expected<void, std::string> stock_step(const db::DbPool& pool) { return stock::ensure_stock_schema(pool); }
std::expected<void, std::string> extras_step(const db::DbPool& pool) {
  return catalog::ensure_catalog_extras_schema(pool);
}

db::ClientResult<json> create_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return save_service_order(tx, input, user, fingerprint, true);
}
db::ClientResult<json> edit_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return save_service_order(tx, input, user, fingerprint, false);
}

db::ClientResult<json> deposit_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return settle_os_payment(tx, input, user, fingerprint, true);
}
db::ClientResult<json> finalize_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return settle_os_payment(tx, input, user, fingerprint, false);
}
db::ClientResult<json> reopen_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return reopen_or_cancel_os(tx, input, user, fingerprint, true);
}
db::ClientResult<json> cancel_body(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  return reopen_or_cancel_os(tx, input, user, fingerprint, false);
}

struct Operation {
  std::string_view name;
  std::string_view action;
  SchemaStep steps[3];
  OsOperationBody body;
};

// The saves write the agenda link, the vehicle and the seller; the bodies that
// move stock write movements, commissions and read the catalogue's extras. A
// deposit only adds a payment row of the order's base tables.
constexpr Operation kOperations[] = {
    {"os.save.create", db::kActionOsCreate, {agenda_step, vehicle_step, sellers_step}, create_body},
    {"os.save.edit", db::kActionOsEdit, {agenda_step, vehicle_step, sellers_step}, edit_body},
    {"os.payment.deposit", db::kActionOsDeposit, {}, deposit_body},
    {"os.payment.finalize", db::kActionOsFinalize, {stock_step, sellers_step, extras_step}, finalize_body},
    {"os.reopen", db::kActionOsReopen, {stock_step, sellers_step, extras_step}, reopen_body},
    {"os.cancel", db::kActionOsCancel, {stock_step, sellers_step, extras_step}, cancel_body},
};

}  // namespace

json run_os_operation(const db::DbPool& pool, std::string_view action, const json& input, const json& user,
                      OsOperationBody body) {
  if (member(user, "id").is_null()) return failure("Autentique-se novamente.");
  const std::string fingerprint = db::operation_fingerprint(action, db::fingerprint_actor(user), input);
  // A lock conflict rolled the whole attempt back, claim included; the rerun
  // checks every precondition again against what the other writer committed.
  auto r = db::with_transaction_retrying(pool, db::CLAIMING_TX_OPTIONS, 2, [&](db::Tx& tx) {
    return body(tx, input, user, fingerprint);
  });
  if (!r) return failure_reply(r.error());
  return std::move(*r);
}

DispatchOutcome os_operations_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  for (const Operation& o : kOperations) {
    if (op != o.name) continue;
    for (SchemaStep step : o.steps)
      if (step)
        if (auto r = step(pool); !r) return DispatchOutcome::of(failure(std::move(r.error())));
    if (o.action == db::kActionOsCreate) {
      // Every create writes the one PROXIMO_NUMERO_OS row, and Firebird answers
      // each writer that waited on it with an update conflict even after the
      // holder commits: a burst of creates on one terminal used up its reruns.
      // The creates of this process take turns; the row lock still orders
      // those of other computers.
      static std::mutex creates;
      std::lock_guard turn(creates);
      return DispatchOutcome::of(
          run_os_operation(pool, o.action, member(payload, "input"), member(payload, "user"), o.body));
    }
    return DispatchOutcome::of(run_os_operation(pool, o.action, member(payload, "input"), member(payload, "user"), o.body));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::service_orders

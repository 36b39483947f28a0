/*
 * Routes an operation name to the sale's writers or readers and wraps the result as a
 * DispatchOutcome. Both writes share one helper, which prepares the stock schema, unpacks the
 * payload and fingerprints the request before any sale code runs. A name that matches none gives
 * not_mine.
 */
#include "sales/sales_dispatch.hpp"

#include "db/business_operations.hpp"
#include "sales/sale_cancel.hpp"
#include "sales/sale_finalize.hpp"
#include "sales/sale_queries.hpp"
#include "stock/stock_schema.hpp"

namespace qv::sales {

namespace {

using json = nlohmann::json;

DispatchOutcome from(std::expected<json, std::string> r) {
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

// The reply goes through DispatchOutcome::of even when the schema step fails, so that failure
// arrives as a body with "success" false, and "uncertain" false because the sale had not started.
json write(const db::DbPool& pool, std::string_view action, const json& payload) {
  // The stock ledger's later columns must exist before a sale moves goods;
  // ensure_stock_schema is a flag test once it has succeeded in this process.
  if (auto s = stock::ensure_stock_schema(pool); !s)
    return json{{"message", s.error()}, {"success", false}, {"uncertain", false}};
  const bool wrapped = payload.is_object() && payload.contains("input") && !payload["input"].is_null();
  const json& input = wrapped ? payload["input"] : payload;
  static const json kNoUser;
  // The const operator[] needs an existing key, hence contains first. Both branches are lvalues,
  // so the reference binds without a copy.
  const json& user = payload.is_object() && payload.contains("user") ? payload["user"] : kNoUser;
  const std::string fingerprint = db::operation_fingerprint(action, db::fingerprint_actor(user), input);
  if (action == db::kActionSaleFinalize) return finalize_sale_request(pool, read_sale_request(input), user, fingerprint);
  return cancel_sale_entry(pool, input, user, fingerprint);
}

}  // namespace

DispatchOutcome sales_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  if (operation == "sales.finalize") return DispatchOutcome::of(write(pool, db::kActionSaleFinalize, payload));
  if (operation == "sales.cancel") return DispatchOutcome::of(write(pool, db::kActionSaleCancel, payload));
  if (operation == "sales.details") return from(sale_details_from_payload(pool, payload));
  if (operation == "sales.byPeriod") return from(sales_by_period_from_payload(pool, payload));
  if (operation == "sales.operationStatus") return from(db::business_operation_status(pool, payload));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::sales

#pragma once
// The product form's two writes, "products.operation.create" and
// "products.operation.edit": idempotent business operations (PRODUCT_CREATE,
// PRODUCT_EDIT) that check the user's rights and every field, write the
// product with its fiscal data and the stock movement of its opening stock
// or of the change, and store their reply, all in one transaction.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"

namespace qv::catalog {

using json = nlohmann::json;

struct ProductOperationServices {
  // Made sure of before the body, in order; the first failure is answered.
  std::function<std::expected<void, std::string>(const db::DbPool&, const json& input)> ensure_schema;
  // Refreshes the local GTIN record of the form's barcode after a success
  // (fresh or replayed); its outcome never changes the reply. Until the
  // fiscal GTIN record exists it records nothing.
  std::function<void(const db::DbPool&, const json& input)> record_product_gtin;
  // Writes the form's fiscal object (the product's fiscal columns) in the
  // operation's transaction; the fiscal module owns those columns, so the
  // router hands its writer in. Without one the fiscal object is not written.
  std::function<db::ClientResult<void>(db::Tx&, int32_t product_id, const json& fiscal)> save_product_fiscal;
  // Tests only: runs on the transaction right before its commit.
  std::function<void(db::Tx&)> before_commit;
};

// The unified product table and the stock movement table; the GTIN record
// does nothing.
ProductOperationServices default_product_operation_services();

// {"success": true, "ID"} or the failure reply {"message", "success": false, "uncertain"}.
json create_product_operation(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint,
                              const ProductOperationServices& services);
// {"success": true} or the failure reply.
json edit_product_operation(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint,
                            const ProductOperationServices& services);

// Payload {"input", "user"}; always a JSON reply for its two operations.
DispatchOutcome product_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                            const ProductOperationServices& services);
DispatchOutcome product_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::catalog

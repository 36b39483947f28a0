#pragma once
// The product's fiscal columns of ESTOQUE as the product form's "fiscal"
// object (camelCase keys) sets them: each field cleaned and bounded, written
// by one UPDATE inside the caller's transaction.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "db/connection.hpp"

namespace qv::catalog {

// The 45 column values (NCM first, ANVISA_PMC last) read from the object,
// then the product id: the parameters of the fiscal UPDATE. A value that is
// not an object reads as an empty one (every field at its default).
std::vector<db::Param> product_fiscal_params(int32_t product_id, const nlohmann::json& fiscal);

// "UPDATE ESTOQUE SET NCM = ?, ... , ANVISA_PMC = ? WHERE ID = ?"
const std::string& product_fiscal_update_sql();

// Runs the UPDATE on the caller's transaction; a failure is the client's
// error, unchanged, so the caller's write rolls back with it.
db::ClientResult<void> save_product_fiscal(db::Tx& tx, int32_t product_id, const nlohmann::json& fiscal);

}  // namespace qv::catalog

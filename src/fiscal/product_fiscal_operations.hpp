#pragma once
// The fiscal operations on the products' fiscal columns: the fiscal tab's
// read and save, and the product list of the tax-reform calculator.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

inline constexpr std::string_view kInvalidProductIdForSave =
    "Identificador do produto/serviço inválido para salvar dados fiscais.";

// {"produtoId": id}, {"id": id} or the bare id; an unusable id or a missing
// product answers the defaults with "configured" false.
std::expected<nlohmann::json, std::string> fiscal_product_get(const db::DbPool& pool, const nlohmann::json& payload);

// The payload's id ("produtoId", else "id") and its 45 fiscal keys beside
// it; answers the saved record with "configured" true.
std::expected<nlohmann::json, std::string> fiscal_product_save(const db::DbPool& pool, const nlohmann::json& payload);

// At most 300 active products by description, with the calculator's fields.
std::expected<nlohmann::json, std::string> fiscal_calc_list_products(const db::DbPool& pool);

}  // namespace qv::fiscal

#pragma once
// The rates of a product that only some ICMS situations need: the
// tax-substitution margin (MVA) and rate, the reductions of the ICMS and
// ICMS-ST bases, the deferral of CST 51 and the credit rate a Simples
// Nacional seller declares under CSOSN 101 and 201. Six ESTOQUE columns the
// fiscal schema step adds; 0 means "not given".

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::fiscal {

struct ProductIcmsRates {
  double mva_st = 0;
  double aliquota_icms_st = 0;
  double reducao_bc_icms = 0;
  double reducao_bc_icms_st = 0;
  double diferimento_icms = 0;
  double aliquota_credito_sn = 0;
};

// "ALTER TABLE ESTOQUE ADD ..." for each of the six columns the table lacks.
std::expected<void, std::string> add_product_icms_columns(const db::DbPool& pool, std::vector<std::string>& out);

// The product's rates (all 0 for no such product), or the database error's text.
std::expected<ProductIcmsRates, std::string> load_product_icms_rates(const db::DbPool& pool, int32_t product_id);

// `rates` with the form's members put over them ("mvaSt", "aliquotaIcmsSt",
// "reducaoBcIcms", "reducaoBcIcmsSt", "diferimentoIcms",
// "aliquotaCreditoSn"): a number or a text with "," or ".", held to 0..100
// (the MVA to 0..999), an unreadable one 0. A form without a member keeps
// the stored rate, so a screen that does not show them never clears them.
ProductIcmsRates overlay_product_icms_rates(const nlohmann::json& form, ProductIcmsRates rates);
// Writes the six columns in the caller's transaction.
db::ClientResult<void> save_product_icms_rates(db::Tx& tx, int32_t product_id, const ProductIcmsRates& rates);
// The product form's fiscal object saved: the 45 columns as
// save_product_fiscal writes them, then the rates the object carries over
// the stored ones; an object without any of the six leaves them as they are.
db::ClientResult<void> save_product_fiscal_form(db::Tx& tx, int32_t product_id, const nlohmann::json& fiscal);
// The six members into `out`.
void put_product_icms_rates(const ProductIcmsRates& rates, nlohmann::json& out);

// Sets each of the item's six keys the item does not carry to the product's
// rate, when that is above 0.
void fill_item_icms_rates(const ProductIcmsRates& rates, nlohmann::json& item);

}  // namespace qv::fiscal

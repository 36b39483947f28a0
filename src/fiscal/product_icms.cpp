#include "fiscal/product_icms.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "db/schema_probe.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/product_fiscal.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

struct RateColumn {
  std::string_view key, column;
  double ProductIcmsRates::*field;
  double max;
};
constexpr RateColumn kColumns[] = {
    {"mvaSt", "MVA_ICMS_ST", &ProductIcmsRates::mva_st, 999},
    {"aliquotaIcmsSt", "ALIQUOTA_ICMS_ST", &ProductIcmsRates::aliquota_icms_st, 100},
    {"reducaoBcIcms", "REDUCAO_BC_ICMS", &ProductIcmsRates::reducao_bc_icms, 100},
    {"reducaoBcIcmsSt", "REDUCAO_BC_ICMS_ST", &ProductIcmsRates::reducao_bc_icms_st, 100},
    {"diferimentoIcms", "DIFERIMENTO_ICMS", &ProductIcmsRates::diferimento_icms, 100},
    {"aliquotaCreditoSn", "ALIQUOTA_CREDITO_SN", &ProductIcmsRates::aliquota_credito_sn, 100},
};

double held(double v, double max) { return std::isfinite(v) ? std::clamp(v, 0.0, max) : 0.0; }

}  // namespace

std::expected<void, std::string> add_product_icms_columns(const db::DbPool& pool, std::vector<std::string>& out) {
  // A database whose catalogue is not made yet gains them with the next step.
  auto estoque = db::table_exists(pool, "ESTOQUE");
  if (!estoque) return std::unexpected(std::move(estoque.error()));
  if (!*estoque) return {};
  for (const auto& c : kColumns)
    if (auto r = db::add_column_if_missing(pool, out, "ESTOQUE", c.column, "NUMERIC(7,4) DEFAULT 0"); !r)
      return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<ProductIcmsRates, std::string> load_product_icms_rates(const db::DbPool& pool, int32_t product_id) {
  const db::Param p[] = {int64_t{product_id}};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT MVA_ICMS_ST, ALIQUOTA_ICMS_ST, REDUCAO_BC_ICMS, REDUCAO_BC_ICMS_ST, DIFERIMENTO_ICMS, "
        "ALIQUOTA_CREDITO_SN FROM ESTOQUE WHERE ID = ?",
        p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  ProductIcmsRates r;
  if (rows->empty()) return r;
  for (size_t i = 0; i < std::size(kColumns); ++i)
    r.*kColumns[i].field = held(column_f64(rows->front(), i).value_or(0), kColumns[i].max);
  return r;
}

ProductIcmsRates overlay_product_icms_rates(const json& form, ProductIcmsRates rates) {
  if (!form.is_object()) return rates;
  for (const auto& c : kColumns)
    if (form.contains(c.key)) rates.*c.field = held(arg_f64_or(form, c.key, 0), c.max);
  return rates;
}

db::ClientResult<void> save_product_icms_rates(db::Tx& tx, int32_t product_id, const ProductIcmsRates& rates) {
  const db::Param p[] = {rates.mva_st,           rates.aliquota_icms_st,    rates.reducao_bc_icms,
                         rates.reducao_bc_icms_st, rates.diferimento_icms, rates.aliquota_credito_sn,
                         int64_t{product_id}};
  auto r = tx.exec(
      "UPDATE ESTOQUE SET MVA_ICMS_ST = ?, ALIQUOTA_ICMS_ST = ?, REDUCAO_BC_ICMS = ?, REDUCAO_BC_ICMS_ST = ?, "
      "DIFERIMENTO_ICMS = ?, ALIQUOTA_CREDITO_SN = ? WHERE ID = ?",
      p);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

db::ClientResult<void> save_product_fiscal_form(db::Tx& tx, int32_t product_id, const json& fiscal) {
  if (auto r = save_product_fiscal(tx, product_id, fiscal); !r) return r;
  const bool any = fiscal.is_object() && std::any_of(std::begin(kColumns), std::end(kColumns),
                                                     [&](const RateColumn& c) { return fiscal.contains(c.key); });
  if (!any) return {};
  const db::Param p[] = {int64_t{product_id}};
  auto rows = tx.query(
      "SELECT MVA_ICMS_ST, ALIQUOTA_ICMS_ST, REDUCAO_BC_ICMS, REDUCAO_BC_ICMS_ST, DIFERIMENTO_ICMS, "
      "ALIQUOTA_CREDITO_SN FROM ESTOQUE WHERE ID = ?",
      p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ProductIcmsRates stored;
  if (!rows->empty())
    for (size_t i = 0; i < std::size(kColumns); ++i)
      stored.*kColumns[i].field = held(column_f64(rows->front(), i).value_or(0), kColumns[i].max);
  return save_product_icms_rates(tx, product_id, overlay_product_icms_rates(fiscal, stored));
}

void put_product_icms_rates(const ProductIcmsRates& rates, json& out) {
  for (const auto& c : kColumns) out[std::string(c.key)] = rates.*c.field;
}

void fill_item_icms_rates(const ProductIcmsRates& rates, json& item) {
  if (!item.is_object()) return;
  for (const auto& c : kColumns)
    if (!item.contains(c.key) && rates.*c.field > 0) item[std::string(c.key)] = rates.*c.field;
}

}  // namespace qv::fiscal

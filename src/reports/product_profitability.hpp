#pragma once
// What each product earned in a period: the documents' net value spread over
// their items in proportion to the items' gross value, in whole cents, so
// that a document's item revenues add up to its net value to the cent.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::reports {

using json = nlohmann::json;

struct ProductAggregate {
  int64_t id = 0;
  std::string descricao;
  std::string tipo;
  double qtd_vendida = 0;
  int64_t faturamento_cents = 0;
  int64_t custo_total_cents = 0;
};

json product_profit_row(const ProductAggregate& a);

// The item statement of the sales pass or of the service-order pass, with
// the period pieces appended to its WHERE.
std::string product_items_sql(bool service_orders, const std::string& period_clause);

// reports.products: one row per product and item type over concluded sales
// and finished service orders, by quantity or, with "order" "profit", by profit.
std::expected<json, std::string> build_product_profitability(const db::DbPool& pool, const json& payload);

}  // namespace qv::reports

/*
 * Looks up an operation name in a constant table and turns the result of the report function found
 * there into a DispatchOutcome. The functions share one signature, so the table holds plain
 * function pointers and a new report needs an entry and a larger array size. A name that matches
 * no entry ends the loop and is answered with not_mine, which is kept apart from a report that ran
 * and failed.
 */
#include "reports/reports_dispatch.hpp"

#include <array>
#include <utility>

#include "reports/cash_movements.hpp"
#include "reports/operations_report.hpp"
#include "reports/product_profitability.hpp"
#include "reports/report_document.hpp"
#include "reports/sales_lists.hpp"
#include "reports/stock_reports.hpp"

namespace qv::reports {

namespace {

using Operation = std::expected<json, std::string> (*)(const db::DbPool&, const json&);

// Names are compared whole: several share a length.
constexpr std::array<std::pair<std::string_view, Operation>, 12> kOperations{{
    {"reports.operations", operations_report},
    {"reports.products", build_product_profitability},
    {"reports.customerRanking", customer_ranking},
    {"reports.idleProducts", idle_products},
    {"reports.operationDetails", operation_details},
    {"reports.cashMovements", build_cash_movements_report},
    {"reports.cashflowData", cashflow_data},
    {"reports.renderPdfHtml", render_pdf_html},
    {"reports.stockMovements", stock_movements},
    {"reports.inventory", inventory_report},
    {"reports.stockReplenishment", stock_replenishment},
    {"reports.stockAbc", stock_abc},
}};

}  // namespace

DispatchOutcome reports_analytics_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  for (const auto& [name, run] : kOperations) {
    if (name != operation) continue;
    auto r = run(pool, payload);
    // The report's own error text becomes the failure unchanged.
    if (!r) return DispatchOutcome::fail(std::move(r.error()));
    return DispatchOutcome::of(std::move(*r));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::reports

#pragma once
// The stock operations of the back office: manual movements, the stock card,
// physical inventories and the CSV export of the stock screens.

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"
#include "stock/report_csv.hpp"

namespace qv::stock {

DispatchOutcome stock_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);
// The same with the export's dialog and folders given.
DispatchOutcome stock_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload,
                                          const CsvExportServices& csv);

}  // namespace qv::stock

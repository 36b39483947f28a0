/*
 * Routes an operation name to the code that carries it out and turns each result or error into a
 * DispatchOutcome. Names outside its own set are answered with not_mine before the database is
 * touched, so a caller can offer them elsewhere. The stock schema is ensured before any operation
 * that uses the tables.
 */
#include "stock/stock_dispatch.hpp"

#include "stock/inventories.hpp"
#include "stock/manual_movements.hpp"
#include "stock/stock_card.hpp"
#include "stock/stock_schema.hpp"

namespace qv::stock {

namespace {

DispatchOutcome from(std::expected<json, std::string> r) {
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

// A new operation must be named here as well as handled below, or it is turned away before its
// handler is reached.
bool is_stock_operation(std::string_view op) {
  for (auto name :
       {"stock.movement.create", "stock.kardex", "stock.inventory.list", "stock.inventory.get",
        "stock.inventory.create", "stock.inventory.saveItems", "stock.inventory.finalize", "stock.inventory.cancel"})
    if (op == name) return true;
  return false;
}

}  // namespace

DispatchOutcome stock_operations_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  // Built once, on the first call, and shared by the later ones.
  static const CsvExportServices services = default_csv_export_services();
  return stock_operations_dispatch(pool, op, payload, services);
}

DispatchOutcome stock_operations_dispatch(const db::DbPool& pool, std::string_view op, const json& payload,
                                          const CsvExportServices& csv) {
  // The export touches no database and needs no schema.
  if (op == "reports.exportCsv") return from(export_report_csv(payload, csv));
  if (!is_stock_operation(op)) return DispatchOutcome::not_mine();
  if (auto s = ensure_stock_schema(pool); !s) return DispatchOutcome::fail(std::move(s.error()));

  if (op == "stock.movement.create") {
    auto request = read_manual_movement_request(payload);
    if (!request) return DispatchOutcome::fail(std::move(request.error()));
    auto r = create_manual_movements(pool, *request);
    if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
    return DispatchOutcome::of(std::move(*r));
  }
  if (op == "stock.kardex") return from(stock_kardex(pool, payload));
  // An empty result means that the name is not an inventory operation; a failed one still holds a
  // value and is passed on as an error.
  if (auto r = inventory_operation(pool, op, payload)) return from(std::move(*r));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::stock

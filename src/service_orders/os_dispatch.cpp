/*
 * Compares the operation name with a fixed chain of names and forwards the payload to the reader
 * or writer that serves the first match. For the open list, the details and the orders of a
 * customer it first runs schema steps, and a step that fails ends the call before the query.
 * Results of the expected kind pass through answer, which turns a value into a reply and an error
 * text into a failed outcome. A name outside the chain yields not_mine.
 */
#include "service_orders/os_dispatch.hpp"

#include <expected>
#include <string>

#include "service_orders/os_agenda.hpp"
#include "service_orders/os_queries.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_schema.hpp"
#include "service_orders/os_settings.hpp"
#include "service_orders/os_technicians.hpp"
#include "service_orders/os_vehicles.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kBadOsId = "Identificador da OS inválido.";

// Consumes its argument: either the error text or the JSON is moved out, so a caller has to pass a
// temporary or a result it no longer needs.
DispatchOutcome answer(std::expected<json, std::string> r) {
  if (!r) return DispatchOutcome::fail(std::move(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

// The agenda step, then the vehicle step: the order reads select the columns of both.
std::expected<void, std::string> order_read_steps(const db::DbPool& pool) {
  if (auto r = ensure_os_agenda_schema(pool); !r) return r;
  return ensure_os_vehicle_schema(pool);
}

}  // namespace

DispatchOutcome os_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  if (op == "os.list") {
    if (auto r = order_read_steps(pool); !r) return DispatchOutcome::fail(std::move(r.error()));
    return answer(list_open_orders(pool, payload));
  }
  if (op == "os.details") {
    if (auto r = order_read_steps(pool); !r) return DispatchOutcome::fail(std::move(r.error()));
    const int64_t id = os_id_from_payload(payload);
    // An unusable id is a normal reply with success false, not a failed outcome, and the order is
    // not read. An id of 0 or -3 ends here.
    if (id <= 0) return DispatchOutcome::of(json{{"success", false}, {"message", std::string(kBadOsId)}});
    return answer(read_full_os(pool, id));
  }
  if (op == "os.finalized") return answer(list_finalized_orders(pool, payload));
  if (op == "os.byCustomer") {
    // Here the vehicle step alone comes before the query; the agenda step is not run.
    if (auto r = ensure_os_vehicle_schema(pool); !r) return DispatchOutcome::fail(std::move(r.error()));
    return answer(list_customer_orders(pool, payload));
  }
  // The result is wrapped directly, without answer, so this branch has no error path of its own.
  if (op == "os.nextNumber") return DispatchOutcome::of(next_os_number(pool));
  if (op == "os.openCount") return answer(os_open_totals(pool));
  if (op == "os.dashboard") return answer(os_dashboard(pool));
  if (op == "os.getForPdv") return answer(os_for_pdv(pool, os_id_from_payload(payload)));
  if (op == "os.agenda.list") return answer(list_os_agenda(pool, payload));
  if (op == "os.agenda.save") return answer(save_os_agenda(pool, payload));
  if (op == "os.agenda.delete") return answer(delete_os_agenda(pool, payload));
  if (op == "os.vehicles.list") return answer(list_os_vehicles(pool, payload));
  if (op == "os.vehicles.save") return answer(save_os_vehicle(pool, payload));
  if (op == "os.vehicles.delete") return answer(delete_os_vehicle(pool, payload));
  if (op == "os.vehicles.history") return answer(os_vehicle_history(pool, payload));
  if (op == "os.technicians") return answer(list_os_technicians(pool));
  if (op == "os.technicians.manageList") return answer(list_os_technicians_for_management(pool));
  if (op == "os.technicians.save") return answer(save_os_technician_from_payload(pool, payload));
  if (op == "os.technicians.delete") return answer(delete_os_technician(pool, payload));
  if (op == "os.settings.get") return answer(get_os_settings(pool, payload));
  if (op == "os.settings.save") return answer(save_os_settings(pool, payload));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::service_orders

/*
 * Brings the service-order tables up to date by comparing the catalogue with what the code needs
 * and running only the DDL that is missing. There are two independent steps, agenda and vehicle: a
 * missing_*_statements function probes the database and returns an ordered list, and
 * run_owner_first executes it. Each ensure function wraps both halves in a SchemaOnce. The
 * pool-only overloads use the process-wide flags, and the functions registered for the upgrade go
 * through the same overloads.
 */
#include "service_orders/os_schema.hpp"

#include <fmt/format.h>

#include "db/schema_probe.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"

namespace qv::service_orders {

namespace {

using Statements = std::vector<std::string>;

// Owner first; a terminal's refusal is the answer; on a server the first
// direct failure names both causes.
std::expected<void, std::string> run_owner_first(const db::DbPool& pool, const Statements& statements,
                                                 std::string_view failure_prefix, const db::ToolEnv& tools) {
  // The list is passed on even when it is empty. The prefix is put into the error text here, so
  // that a failure tells which of the two steps it came from.
  auto r = db::run_schema_owner_first(pool, statements, tools);
  if (r) return {};
  return std::unexpected(r.error().text_after(failure_prefix));
}

}  // namespace

// All lookups use the catalogue as it stands before anything runs. A failed lookup returns its
// error instead of a shorter list, because a list cut short would look like an up-to-date
// database.
std::expected<Statements, std::string> missing_agenda_statements(const db::DbPool& pool) {
  Statements out;
  auto agenda = db::table_exists(pool, "OS_AGENDA");
  if (!agenda) return std::unexpected(std::move(agenda.error()));
  auto link = db::column_exists(pool, "ORDENS_SERVICO", "ID_AGENDAMENTO");
  if (!link) return std::unexpected(std::move(link.error()));
  auto link_index = db::index_exists(pool, "IX_OS_ID_AGENDAMENTO");
  if (!link_index) return std::unexpected(std::move(link_index.error()));
  // A missing table is created whole, followed by its indexes, which need it to exist. An existing
  // table is compared column by column instead.
  if (!*agenda) {
    out.emplace_back(kCreateOsAgenda);
    out.emplace_back("CREATE INDEX IX_OS_AGENDA_DATA ON OS_AGENDA (DATA_INICIO)");
    out.emplace_back("CREATE INDEX IX_OS_AGENDA_TEC ON OS_AGENDA (ID_TECNICO)");
  } else {
    auto columns = db::read_table_columns(pool, "OS_AGENDA");
    if (!columns) return std::unexpected(std::move(columns.error()));
    // With MARCA and MODELO present and EQUIPAMENTO absent, the loop queues just "ALTER TABLE
    // OS_AGENDA ADD EQUIPAMENTO VARCHAR(120)".
    static constexpr OsColumn kAdded[] = {
        {"EQUIPAMENTO", "VARCHAR(120)"}, {"MARCA", "VARCHAR(100)"}, {"MODELO", "VARCHAR(100)"}};
    for (const auto& c : kAdded)
      if (!columns->contains(std::string(c.name)))
        out.push_back(fmt::format("ALTER TABLE OS_AGENDA ADD {} {}", c.name, c.type));
  }
  // The column goes into the list ahead of the index on it. The two are probed separately, so a
  // database that has the column but lacks the index gets the index alone.
  if (!*link) out.emplace_back("ALTER TABLE ORDENS_SERVICO ADD ID_AGENDAMENTO INTEGER");
  if (!*link_index) out.emplace_back("CREATE INDEX IX_OS_ID_AGENDAMENTO ON ORDENS_SERVICO (ID_AGENDAMENTO)");
  return out;
}

std::expected<Statements, std::string> missing_vehicle_statements(const db::DbPool& pool) {
  Statements out;
  if (auto r = db::add_table_if_missing(pool, out, "CLIENTES_VEICULOS", kCreateClientesVeiculos); !r)
    return std::unexpected(std::move(r.error()));
  // Captures the list by reference, so statements are appended in the order of the calls below.
  // That order matters: a table or column has to be queued before an index that names it.
  auto index = [&](std::string_view name, std::string_view ddl) { return db::add_index_if_missing(pool, out, name, ddl); };
  if (auto r = index("IX_CLIVEIC_CLIENTE", "CREATE INDEX IX_CLIVEIC_CLIENTE ON CLIENTES_VEICULOS (ID_CLIENTE)"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = index("IX_CLIVEIC_PLACA", "CREATE INDEX IX_CLIVEIC_PLACA ON CLIENTES_VEICULOS (PLACA)"); !r)
    return std::unexpected(std::move(r.error()));
  auto columns = db::read_table_columns(pool, "ORDENS_SERVICO");
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Runs before IX_OS_PLACA is asked for, so that a column queued here precedes its index in the
  // list.
  for (const auto& c : kVehicleOrderColumns)
    if (!columns->contains(std::string(c.name)))
      out.push_back(fmt::format("ALTER TABLE ORDENS_SERVICO ADD {} {}", c.name, c.type));
  if (auto r = index("IX_OS_PLACA", "CREATE INDEX IX_OS_PLACA ON ORDENS_SERVICO (PLACA)"); !r)
    return std::unexpected(std::move(r.error()));
  // The reads of one order's lines and payments, of one customer's orders,
  // and the cash summary's payments of one session.
  if (auto r = index("IX_OS_ID_CLIENTE", "CREATE INDEX IX_OS_ID_CLIENTE ON ORDENS_SERVICO (ID_CLIENTE)"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = index("IX_OS_ITENS_ID_OS", "CREATE INDEX IX_OS_ITENS_ID_OS ON ORDENS_SERVICO_ITENS (ID_OS)"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = index("IX_OS_ITENS_PRODUTO", "CREATE INDEX IX_OS_ITENS_PRODUTO ON ORDENS_SERVICO_ITENS (ID_PRODUTO)"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = index("IX_OS_PAG_ID_OS", "CREATE INDEX IX_OS_PAG_ID_OS ON ORDENS_SERVICO_PAGAMENTOS (ID_OS)"); !r)
    return std::unexpected(std::move(r.error()));
  // The dashboard's month ranges, and the finished list's latest exits first.
  if (auto r = index("IX_OS_DATA_ENTRADA", "CREATE INDEX IX_OS_DATA_ENTRADA ON ORDENS_SERVICO (DATA_ENTRADA)"); !r)
    return std::unexpected(std::move(r.error()));
  // Firebird walks an index in one direction only, so listing the latest exits first needs a
  // descending one. ID as second column orders the rows that share a DATA_SAIDA.
  if (auto r = index("IX_OS_DATA_SAIDA_ID",
                     "CREATE DESCENDING INDEX IX_OS_DATA_SAIDA_ID ON ORDENS_SERVICO (DATA_SAIDA, ID)");
      !r)
    return std::unexpected(std::move(r.error()));
  // ID_SESSAO and DATA_HORA come with a numbered upgrade step; an older
  // database without them gets their indexes later. DATA_HORA bounds the
  // period the cash movements report reads.
  struct PaymentIndex {
    std::string_view column, name, ddl;
  };
  // DATA_HORA appears twice because an ascending and a descending index are separate objects in
  // Firebird, each serving one direction of reading.
  static constexpr PaymentIndex kPaymentIndexes[] = {
      {"ID_SESSAO", "IX_OS_PAG_ID_SESSAO", "CREATE INDEX IX_OS_PAG_ID_SESSAO ON ORDENS_SERVICO_PAGAMENTOS (ID_SESSAO)"},
      {"DATA_HORA", "IX_OS_PAG_DATA_HORA", "CREATE INDEX IX_OS_PAG_DATA_HORA ON ORDENS_SERVICO_PAGAMENTOS (DATA_HORA)"},
      {"DATA_HORA", "IX_OS_PAG_DATA_HORA_DESC",
       "CREATE DESCENDING INDEX IX_OS_PAG_DATA_HORA_DESC ON ORDENS_SERVICO_PAGAMENTOS (DATA_HORA)"},
  };
  // The column is looked up first because creating an index on an absent column would fail. An
  // absent column is skipped without an error: with DATA_HORA present and ID_SESSAO absent, only
  // the two DATA_HORA indexes are considered.
  for (const auto& ix : kPaymentIndexes) {
    auto present = db::column_exists(pool, "ORDENS_SERVICO_PAGAMENTOS", ix.column);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present)
      if (auto r = index(ix.name, ix.ddl); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// The local static is built on the first call, which C++ makes thread-safe, and is returned by
// reference so that callers share one flag.
db::SchemaOnce& agenda_schema_ready() {
  static db::SchemaOnce ready;
  return ready;
}

// Kept apart from the agenda flag, so completing one step does not mark the other as done.
db::SchemaOnce& vehicle_schema_ready() {
  static db::SchemaOnce ready;
  return ready;
}

namespace {

std::expected<void, std::string> run_agenda_step(const db::DbPool& pool, const db::ToolEnv& tools) {
  auto statements = missing_agenda_statements(pool);
  if (!statements) return std::unexpected(std::move(statements.error()));
  return run_owner_first(pool, *statements, kAgendaSchemaFailurePrefix, tools);
}

}  // namespace

// Takes the flag and the tools from the caller, which allows a run that leaves the process-wide
// flag untouched.
std::expected<void, std::string> ensure_os_agenda_schema(const db::DbPool& pool, db::SchemaOnce& ready,
                                                         const db::ToolEnv& tools) {
  return ready.run([&] { return run_agenda_step(pool, tools); });
}

std::expected<void, std::string> ensure_os_agenda_schema(const db::DbPool& pool) {
  return ensure_os_agenda_schema(pool, agenda_schema_ready(), db::system_tools());
}

std::expected<void, std::string> ensure_os_vehicle_schema(const db::DbPool& pool, db::SchemaOnce& ready,
                                                          const db::ToolEnv& tools) {
  // The return type is spelled out because the two returns have different types, std::unexpected
  // and std::expected, and deduction would not compile.
  return ready.run([&]() -> std::expected<void, std::string> {
    auto statements = missing_vehicle_statements(pool);
    if (!statements) return std::unexpected(std::move(statements.error()));
    return run_owner_first(pool, *statements, kVehicleSchemaFailurePrefix, tools);
  });
}

std::expected<void, std::string> ensure_os_vehicle_schema(const db::DbPool& pool) {
  return ensure_os_vehicle_schema(pool, vehicle_schema_ready(), db::system_tools());
}

void register_service_orders_schema_functions() {
  // The upgrade shares the dispatchers' once-per-process flag: a start on an
  // up-to-date database touches the catalogue once, not at every step.
  db::process_schema_registry().add("ensure_os_agenda_schema",
                                    [](const db::DbPool& pool) { return ensure_os_agenda_schema(pool); });
  // The reports read the orders by these indexes whether or not the orders'
  // screen was ever opened: the upgrade makes them, not the first screen.
  db::process_schema_registry().add("ensure_os_vehicle_schema",
                                    [](const db::DbPool& pool) { return ensure_os_vehicle_schema(pool); });
}

}  // namespace qv::service_orders

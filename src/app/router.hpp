#pragma once
// The road from a channel name to the module that answers it.

#include <array>
#include <functional>
#include <string_view>

#include "app/image_data_url.hpp"
#include "common/app_version.hpp"
#include "common/dispatch.hpp"
#include "db/schema_registry.hpp"

namespace qv::app {

// What a member of the chain is given.
enum class Given {
  Payload,          // the payload as the channel map hands it on
  Args,             // DispatchArgs
  ArgsForWrites,    // DispatchArgs for "sales.finalize" and "sales.cancel", else the payload
  OperationOnly,    // the pool and the operation name
  NoPool,           // the operation name and the payload
};

using ChainFn = std::function<DispatchOutcome(const db::DbPool&, std::string_view operation, const json& payload)>;
using NoDbFn = std::function<DispatchOutcome(std::string_view operation, const json& payload)>;
// As NoDbFn, told whether the application holds a database pool.
using PrintingNoDbFn = std::function<DispatchOutcome(std::string_view operation, const json& payload, bool pool_held)>;

struct ChainSlot {
  std::string_view name;
  Given given = Given::Payload;
  ChainFn fn;  // empty while its module is not built: not mine
};

inline constexpr size_t kChainSize = 53;
inline constexpr std::string_view kAppVersion = common::kAppVersion;

struct Router {
  std::array<ChainSlot, kChainSize> chain;
  // The services that work without a database, in the order they are asked.
  PrintingNoDbFn printing_without_db;
  NoDbFn server_api;
  std::function<DispatchOutcome(const json& payload)> record_client_error;
  LogoSettings logo;
};

// Puts a module's dispatcher into the slot of its name, so that the order of
// the router's list stays the one thing that decides who is asked first. A
// name the list lacks, or a slot filled twice, is a mistake of the build:
// it throws std::logic_error, and the program does not start.
void fill_slot(Router& r, std::string_view name, ChainFn fn);

// The process's router: the 53 module dispatchers in their fixed order.
const Router& default_router();

// Puts every built module's schema steps in the process registry, where the
// upgrade runner finds them by name.
// The modules' base tables (customers, suppliers and stock movements, cash,
// sales and receivables) added to a registry; register_module_schema_functions
// adds them to the process's one.
void register_module_base_tables(db::SchemaRegistry& registry);
void register_module_schema_functions();

// Never answers not mine.
DispatchOutcome dispatch_channel(const db::DbPool& pool, std::string_view channel, const json& payload,
                                 const Router& router = default_router());

// Version, printers, printing renders, updates, install configuration,
// connection setup and client error reports, with no database. `pool_held`:
// whether the application holds a database pool (the printing renders are
// taken here only while it holds none).
DispatchOutcome dispatch_without_db(std::string_view channel, const json& payload,
                                    const Router& router = default_router(), bool pool_held = false);

}  // namespace qv::app

#pragma once
// The schema upgrade runner: brings SCHEMA_INFO step by step to the current
// target. Every step looks in the catalogue before it changes anything, so a
// step run again (after a failure half-way, or early) does no harm.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::db {

inline constexpr int32_t kSchemaTargetVersion = 35;

// One numbered step: either the runner's own work, or the registered schema
// functions it calls in this order.
struct SchemaStep {
  int32_t number;
  std::vector<std::string_view> functions;  // empty: the runner's own step
  std::expected<void, std::string> (*own)(const DbPool&, const ToolEnv&) = nullptr;
  bool every_call = false;  // run also when the version is already past it
};

// Steps 3 to 35 in order (there are no steps 12 and 14).
std::span<const SchemaStep> schema_steps();

struct MigrationEnv {
  const SchemaRegistry* registry = nullptr;  // none: the process's
  const ToolEnv* tools = nullptr;            // none: the machine's Firebird tools
};

// {"success": true, "initialVersion", "currentVersion", "targetVersion": 35,
// "migrated"}, or the failure text of the first step that failed. A step
// whose function is not registered is skipped: the steps after it still run
// (each is catalogue-checked), but no version is recorded from it on and the
// answer is the failure naming it and the version kept:
// "Etapa <n> do esquema indisponível: <function> não registrada. Banco de
// dados atualizado até a versão <last step recorded> do esquema."
std::expected<nlohmann::json, std::string> run_migrations(const DbPool& pool);
std::expected<nlohmann::json, std::string> run_migrations(const DbPool& pool, const MigrationEnv& env);

// "SELECT COALESCE(MAX(ID), 0) FROM ORDENS_SERVICO": the highest service-order
// number (0 when the value is not an integer).
DbResult<int64_t> max_service_order_id(const DbPool& pool);

}  // namespace qv::db

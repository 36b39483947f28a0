#include "db/migrations.hpp"

#include "db/schema_probe.hpp"
#include "db/schema_runner.hpp"

namespace qv::db {

DispatchOutcome migrations_dispatch(const DbPool& pool, std::string_view operation) {
  if (operation == "database.migrate") {
    auto r = run_migrations(pool);
    if (!r) return DispatchOutcome::fail(std::move(r.error()));
    return DispatchOutcome::of(std::move(*r));
  }
  if (operation == "database.schemaVersion") {
    auto v = schema_version(pool);
    if (!v) return DispatchOutcome::fail(v.error());
    return DispatchOutcome::of(json{{"version", *v}});
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::db

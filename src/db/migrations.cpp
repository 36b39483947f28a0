#include "db/migrations.hpp"

#include "db/schema_probe.hpp"

namespace qv::db {

DispatchOutcome migrations_dispatch(const DbPool& pool, std::string_view operation) {
  if (operation == "database.schemaVersion") {
    auto v = schema_version(pool);
    if (!v) return DispatchOutcome::fail(v.error());
    return DispatchOutcome::of(json{{"version", *v}});
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::db

/*
 * Brings a schema step up to date by collecting the statements of the listed objects that are
 * missing and running them together, so a database that has them all costs only the catalogue
 * checks. The list's order is kept, so a table must come before its indexes.
 */
#include "stock/schema_objects.hpp"

#include <vector>

#include "db/owner_ddl.hpp"
#include "db/schema_probe.hpp"

namespace qv::stock {

std::expected<void, std::string> create_missing_objects(const db::DbPool& pool,
                                                        std::initializer_list<SchemaObject> objects,
                                                        const db::ToolEnv& tools, std::string_view failure_head,
                                                        FailureCauses causes) {
  std::vector<std::string> missing;
  for (const SchemaObject& o : objects) {
    if (o.kind == ObjectKind::Table) {
      if (auto r = db::add_table_if_missing(pool, missing, o.name, o.create); !r) return std::unexpected(r.error());
    } else if (auto r = db::add_index_if_missing(pool, missing, o.name, o.create); !r) {
      return std::unexpected(r.error());
    }
  }
  if (missing.empty()) return {};
  auto r = db::run_schema_owner_first(pool, missing, tools);
  if (r) return {};
  // Without a direct error the owner's text is told alone, with no heading before it.
  if (causes == FailureCauses::DirectOnly)
    return std::unexpected(r.error().direct ? std::string(failure_head) + *r.error().direct
                                            : std::move(r.error().owner));
  return std::unexpected(r.error().text_after(failure_head));
}

}  // namespace qv::stock

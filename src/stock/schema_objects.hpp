#pragma once
// The stock module's tables that keep a schema step of their own (carriers,
// lots and serials, commercial orders) are made the same way: each table or
// index of the step's list that the catalogue lacks, in the list's order,
// all of them in one run of the schema statements.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/schema_registry.hpp"

namespace qv::stock {

enum class ObjectKind { Table, Index };

struct SchemaObject {
  ObjectKind kind;
  std::string_view name;
  std::string_view create;  // the statement that makes it
};

// What a server's failure names after the step's heading, when the owner's
// run and then the application's connection both failed.
enum class FailureCauses {
  OwnerAndDirect,  // "<head><owner's error>; <direct error>"
  DirectOnly,      // "<head><direct error>"
};

// The statements go to the database owner first (db::run_schema_owner_first).
// A failure of that run is told after `failure_head`, the step's own
// heading; the terminal's refusal (the owner's text) is told as it is, and a
// failure to read the catalogue as the catalogue gave it.
std::expected<void, std::string> create_missing_objects(const db::DbPool& pool,
                                                        std::initializer_list<SchemaObject> objects,
                                                        const db::ToolEnv& tools, std::string_view failure_head,
                                                        FailureCauses causes = FailureCauses::OwnerAndDirect);

}  // namespace qv::stock

#pragma once
// Every "schema ensured" flag of the process on one list, so that a restore,
// which puts another database under the same name, makes each step look at
// the catalogue again instead of trusting what it saw in the old file.

namespace qv::db {

class SchemaGuard {
 public:
  SchemaGuard();
  virtual ~SchemaGuard();
  SchemaGuard(const SchemaGuard&) = delete;
  SchemaGuard& operator=(const SchemaGuard&) = delete;
  // Clears the flag under its own lock.
  virtual void reset() = 0;
};

// Resets every live guard. Guards are function statics that live as long as
// the process; one destroyed during this call must not be a static's.
void reset_all_schema_checks();

}  // namespace qv::db

#include "db/schema_guards.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::db {

namespace {

struct GuardList {
  std::mutex mutex;
  std::vector<SchemaGuard*> guards;
};

GuardList& guard_list() {
  static GuardList* list = new GuardList;  // outlives the statics that unregister at exit
  return *list;
}

}  // namespace

SchemaGuard::SchemaGuard() {
  auto& l = guard_list();
  std::lock_guard lock(l.mutex);
  l.guards.push_back(this);
}

SchemaGuard::~SchemaGuard() {
  auto& l = guard_list();
  std::lock_guard lock(l.mutex);
  std::erase(l.guards, this);
}

void reset_all_schema_checks() {
  std::vector<SchemaGuard*> copy;
  {
    // Copied first: a guard's first run may create another guard (a step
    // calling another module's step), which takes this lock while the
    // guard's own lock is held.
    auto& l = guard_list();
    std::lock_guard lock(l.mutex);
    copy = l.guards;
  }
  for (SchemaGuard* g : copy) g->reset();
}

}  // namespace qv::db

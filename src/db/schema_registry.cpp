#include "db/schema_registry.hpp"

#include <algorithm>

#include "db/install_config.hpp"
#include "db/os_config_permission.hpp"
#include "db/schema_v33.hpp"
#include "db/schema_v35.hpp"
#include "db/transaction.hpp"

namespace qv::db {

namespace {

// "no permission for @1 access to @2 @3"
constexpr int64_t kNoPrivilege = 335544352;
// "There is no privilege for this operation" (CREATE without the right to create)
constexpr int64_t kMissingPrivilege = 335545094;

}  // namespace

bool is_schema_function_name(std::string_view name) {
  return std::find(std::begin(kSchemaFunctionNames), std::end(kSchemaFunctionNames), name) !=
         std::end(kSchemaFunctionNames);
}

SchemaRegistry::SchemaRegistry(const SchemaRegistry& other) {
  std::lock_guard lock(other.mutex_);
  functions_ = other.functions_;
  base_tables_ = other.base_tables_;
}

SchemaRegistry& SchemaRegistry::operator=(const SchemaRegistry& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  functions_ = other.functions_;
  base_tables_ = other.base_tables_;
  return *this;
}

void SchemaRegistry::add_base_table(BaseTable table) {
  std::lock_guard lock(mutex_);
  for (auto& t : base_tables_)
    if (t.name == table.name) {
      t = table;
      return;
    }
  base_tables_.push_back(table);
}

std::vector<BaseTable> SchemaRegistry::base_tables() const {
  std::lock_guard lock(mutex_);
  return base_tables_;
}

bool SchemaRegistry::add(std::string_view name, SchemaFunction fn) {
  if (!is_schema_function_name(name) || !fn) return false;
  std::lock_guard lock(mutex_);
  functions_.insert_or_assign(std::string(name), std::move(fn));
  return true;
}

bool SchemaRegistry::add_reply(std::string_view name, SchemaReplyFunction fn) {
  if (!fn) return false;
  return add(name, [fn = std::move(fn)](const DbPool& pool) -> std::expected<void, std::string> {
    auto r = fn(pool);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

void SchemaRegistry::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = functions_.find(name); it != functions_.end()) functions_.erase(it);
}

std::optional<SchemaFunction> SchemaRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(name);
  if (it == functions_.end()) return std::nullopt;
  return it->second;
}

bool SchemaRegistry::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return functions_.find(name) != functions_.end();
}

std::vector<std::string> SchemaRegistry::missing() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto name : kSchemaFunctionNames)
    if (functions_.find(name) == functions_.end()) out.emplace_back(name);
  return out;
}

SchemaRegistry& process_schema_registry() {
  static SchemaRegistry registry = [] {
    SchemaRegistry r;
    r.add("ensure_estoque_v33", [](const DbPool& pool) { return ensure_estoque_v33(pool); });
    r.add("ensure_schema_v35", [](const DbPool& pool) { return ensure_schema_v35(pool); });
    r.add_reply("ensure_os_config_permission", [](const DbPool& pool) { return ensure_os_config_permission(pool); });
    return r;
  }();
  return registry;
}

void SchemaOnce::reset() {
  std::lock_guard lock(mutex_);
  done_.store(false, std::memory_order_release);
}

bool is_privilege_refusal(const ClientError& e) {
  if (e.kind != ClientError::Kind::Sql) return false;
  return e.has_gds(kNoPrivilege) || e.has_gds(kMissingPrivilege) || e.sqlstate == "28000";
}

std::expected<void, std::string> apply_schema_statements(const DbPool& pool, std::span<const std::string> statements,
                                                         const ToolEnv& tools) {
  for (size_t i = 0; i < statements.size(); ++i) {
    auto r = with_connection(pool, [&](Connection& c) { return c.exec(statements[i]); });
    if (r) continue;
    if (r.error().kind == DbError::Kind::Fb && is_privilege_refusal(r.error().client))
      return run_ddl_as_owner(statements.subspan(i), tools);
    return std::unexpected(db_error_message(r.error()));
  }
  return {};
}

std::string OwnerFirstFailure::text() const { return direct ? fallback_error_text(owner, *direct) : owner; }

std::string OwnerFirstFailure::text_after(std::string_view prefix) const {
  if (!direct) return owner;
  return std::string(prefix) + owner + "; " + *direct;
}

std::string fallback_error_text(std::string_view owner, std::string_view direct) {
  std::string out(owner);
  out += " (fallback direto também falhou: ";
  out += direct;
  out += ")";
  return out;
}

std::expected<void, OwnerFirstFailure> run_schema_owner_first(const DbPool& pool,
                                                              std::span<const std::string> statements,
                                                              const ToolEnv& tools, DirectRun direct) {
  if (statements.empty()) return {};
  auto owner = run_ddl_as_owner(statements, tools);
  if (owner) return {};
  if (get_install_config().install_role == "terminal") return std::unexpected(OwnerFirstFailure{owner.error(), {}});
  std::optional<std::string> first_failure;
  for (const auto& s : statements) {
    auto r = execute_ddl(pool, s);
    if (r) continue;
    if (direct == DirectRun::UntilFirstFailure) return std::unexpected(OwnerFirstFailure{owner.error(), r.error()});
    if (!first_failure) first_failure = std::move(r.error());
  }
  (void)grant_app_permissions(tools);
  if (first_failure) return std::unexpected(OwnerFirstFailure{owner.error(), std::move(first_failure)});
  return {};
}

std::expected<void, std::string> run_schema_owner_first_skipping(const DbPool& pool,
                                                                 std::span<const std::string> statements,
                                                                 const ToolEnv& tools) {
  auto r = run_schema_owner_first(pool, statements, tools, DirectRun::EachOnItsOwn);
  if (!r && !r.error().direct) return std::unexpected(std::move(r.error().owner));
  return {};
}

}  // namespace qv::db

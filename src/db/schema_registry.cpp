#include "db/schema_registry.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "db/catalogue_snapshot.hpp"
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

bool schema_object_made_meanwhile(const ClientError& e) {
  if (e.kind != ClientError::Kind::Sql) return false;
  // table, index, column; the rest (generators, constraints, triggers,
  // domains, procedures) share 42000 and say so in words
  if (e.sqlstate == "42S01" || e.sqlstate == "42S11" || e.sqlstate == "42S21") return true;
  // A column already there: the catalogue's own unique key refuses a second
  // row of RDB$RELATION_FIELDS inside the metadata update.
  constexpr int64_t kMetadataUpdateFailed = 335544351;
  if (e.has_gds(kMetadataUpdateFailed) && (e.has_gds(335544665) || e.has_gds(335544349)) &&
      e.message.find("RDB$") != std::string::npos)
    return true;
  return e.message.find("already exists") != std::string::npos;
}

namespace {

// The database lock of the outermost hold; only touched under the process's
// schema lock.
struct HeldSchemaLock {
  int depth = 0;
  std::unique_ptr<Connection> attachment;
  std::optional<Tx> tx;
};

HeldSchemaLock& held_schema_lock() {
  static HeldSchemaLock held;
  return held;
}

constexpr int32_t kSchemaLockWaitSeconds = 180;

}  // namespace

SchemaChangeHold::SchemaChangeHold(const DbPool& pool) : process_(schema_change_lock()) {
  HeldSchemaLock& held = held_schema_lock();
  if (held.depth++ > 0 || !pool.valid() || get_install_config().install_role == "terminal") return;
  auto attachment = open_outside_pool(pool);
  if (!attachment) return;
  auto begin = [&](bool wait) {
    return (*attachment)->begin(TxOptions{.isolation = TxOptions::Isolation::ReadCommitted,
                                          .rec_version = TxOptions::RecVersion::RecVersion,
                                          .wait = wait,
                                          .lock_timeout = wait ? std::optional(kSchemaLockWaitSeconds) : std::nullopt});
  };
  // The row's update is the lock: a second program's update waits for this
  // transaction, and goes on once it is rolled back. Asked first without
  // waiting, to know whether another program holds it now.
  constexpr std::string_view kTake = "UPDATE SCHEMA_LOCK SET ID = ID WHERE ID = 1";
  auto tx = begin(false);
  if (!tx) return;
  auto taken = tx->exec_count(kTake);
  if (taken && *taken == 0) {
    // Made once, by whichever program comes first; another's copy is refused
    // by the key and left at that.
    (void)(*attachment)->exec(
        "INSERT INTO SCHEMA_LOCK (ID) SELECT 1 FROM RDB$DATABASE WHERE NOT EXISTS (SELECT 1 FROM SCHEMA_LOCK WHERE ID = 1)");
    taken = tx->exec_count(kTake);
  }
  bool waited = false;
  if (!taken && is_conflict(taken.error())) {
    (void)tx->rollback();
    tx = begin(true);
    if (!tx) return;
    taken = tx->exec_count(kTake);
    waited = true;
  }
  if (!taken || *taken == 0) return;
  held.attachment = std::move(*attachment);
  held.tx = std::move(*tx);
  // While this program waited, the other one changed the catalogue this
  // process may have read before: the steps ask it again, or they would make
  // what the other program made.
  if (waited) forget_catalogue_snapshot(pool);
}

SchemaChangeHold::~SchemaChangeHold() {
  HeldSchemaLock& held = held_schema_lock();
  if (--held.depth > 0) return;
  if (held.tx) (void)held.tx->rollback();
  held.tx.reset();
  held.attachment.reset();
}

namespace {

// Two programs changing the catalogue at the same moment: the loser's
// statement meets the winner's uncommitted write. Once the winner is done,
// the statement runs again and then finds the object (made meanwhile).
bool catalogue_write_met(const DbError& e) { return is_lock_conflict(e); }

// "CREATE [UNIQUE] [ASC|DESC...] INDEX name ON table": the index's name and
// table, upper-cased; nullopt for any other statement.
std::optional<std::pair<std::string, std::string>> created_index(std::string_view sql) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : sql) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (ch == '(') break;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty() || words[0] != "CREATE") return std::nullopt;
  const auto at = std::find(words.begin(), words.end(), "INDEX");
  if (words.end() - at < 4 || *(at + 2) != "ON") return std::nullopt;
  return std::pair{*(at + 1), *(at + 3)};
}

// An object that already exists counts as made meanwhile only when it is the
// one the statement makes: an index of that name on another table is a clash,
// and the table would otherwise go without its index.
bool made_meanwhile(const DbPool& pool, std::string_view sql, const ClientError& e) {
  if (!schema_object_made_meanwhile(e)) return false;
  const auto index = created_index(sql);
  if (!index) return true;
  auto r = with_connection(pool, [&](Connection& c) {
    return c.query("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = ?",
                   std::vector<Param>{index->first});
  });
  if (!r || r->empty()) return false;
  const auto* table = std::get_if<std::string>(&r->front().front().value);
  return table && *table == index->second;
}

constexpr int kCatalogueRetries = 5;

void pause_before_retry(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt)); }

}  // namespace

std::expected<void, std::string> execute_schema_statement(const DbPool& pool, std::string_view sql) {
  SchemaChangeHold hold(pool);
  for (int attempt = 1;; ++attempt) {
    auto r = execute_sql(pool, sql);
    if (r) return {};
    if (r.error().kind == DbError::Kind::Fb && made_meanwhile(pool, sql, r.error().client)) return {};
    if (attempt < kCatalogueRetries && catalogue_write_met(r.error())) {
      pause_before_retry(attempt);
      continue;
    }
    return std::unexpected(db_error_message(r.error()));
  }
}

std::expected<void, std::string> apply_schema_statements(const DbPool& pool, std::span<const std::string> statements,
                                                         const ToolEnv& tools) {
  if (statements.empty()) return {};
  SchemaChangeHold hold(pool);
  for (size_t i = 0; i < statements.size(); ++i) {
    for (int attempt = 1;; ++attempt) {
      auto r = with_connection(pool, [&](Connection& c) { return c.exec(statements[i]); });
      if (r) break;
      if (r.error().kind == DbError::Kind::Fb && is_privilege_refusal(r.error().client))
        return run_ddl_as_owner(statements.subspan(i), tools);
      if (r.error().kind == DbError::Kind::Fb && made_meanwhile(pool, statements[i], r.error().client)) break;
      if (attempt < kCatalogueRetries && catalogue_write_met(r.error())) {
        pause_before_retry(attempt);
        continue;
      }
      return std::unexpected(db_error_message(r.error()));
    }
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
  SchemaChangeHold hold(pool);
  auto owner = run_ddl_as_owner(statements, tools);
  if (owner) return {};
  if (get_install_config().install_role == "terminal") return std::unexpected(OwnerFirstFailure{owner.error(), {}});
  std::optional<std::string> first_failure;
  for (const auto& s : statements) {
    auto r = execute_schema_statement(pool, s);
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

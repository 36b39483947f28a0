#pragma once
// What the schema upgrade runner needs of the modules' schema functions, and
// what those functions share.
//
// qv_db cannot link against every module, so the runner reaches the modules'
// schema functions by name: each module adds its function to the process's
// registry when the program starts (before the first pool is built), under
// the name the runner's step table uses for it. A step whose function is not
// in the registry is not run, and the runner records no version from that
// step on, so the version only ever says "every step up to here ran".

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/owner_ddl.hpp"
#include "db/pool.hpp"
#include "db/schema_guards.hpp"

namespace qv::db {

// Nothing, or the failure text that stops the upgrade.
using SchemaFunction = std::function<std::expected<void, std::string>(const DbPool&)>;
// The handler of an operation whose JSON reply the upgrade ignores
// ("products.details.migrate", "finance.terms.migrate").
using SchemaReplyFunction = std::function<std::expected<nlohmann::json, std::string>(const DbPool&)>;

// Every name the runner asks for, in the order of its steps (a name used by
// several steps appears once, at its first step).
inline constexpr std::string_view kSchemaFunctionNames[] = {
    "ensure_os_config_permission",     // 13
    "products.details.migrate",        // 15
    "finance.terms.migrate",           // 16
    "ensure_fiscal_schema",            // 19, 20, 21
    "ensure_stock_schema",             // 22
    "ensure_carriers_schema",          // 23
    "ensure_purchases_schema",         // 23
    "ensure_cash_closure_schema",      // 24
    "ensure_kits_variations_schema",   // 24
    "ensure_pricing_schema",           // 24
    "ensure_food_schema",              // 25
    "ensure_estoque_v33",              // 26, 33 (and the base tables' product table)
    "widen_stock_quantity_columns",    // 27
    "ensure_label_templates_schema",   // 27
    "ensure_os_agenda_schema",         // 27, 32
    "ensure_ifood_catalog_schema",     // 27
    "ensure_catalog_extras_schema",    // 28
    "ensure_lots_serials_schema",      // 28
    "ensure_composition_schema",       // 28
    "ensure_sellers_schema",           // 28
    "ensure_loyalty_schema",           // 28
    "ensure_promotions_schema",        // 28
    "ensure_nutrition_schema",         // 28
    "ensure_dav_schema",               // 29
    "ensure_exchanges_schema",         // 29, 35
    "ensure_commercial_orders_schema", // 29
    "ensure_ledger_schema",            // 30
    "ensure_banking_schema",           // 30
    "ensure_card_schema",              // 30
    "ensure_pdv_config_schema",        // 31
    "ensure_pix_local_schema",         // 31
    "ensure_price_checker_schema",     // 31
    "ensure_schema_v35",               // 35
    "ensure_sales_indexes",            // 35
    "ensure_os_vehicle_schema",        // 35
    "ensure_day_totals_schema",        // 35
};

bool is_schema_function_name(std::string_view name);

// A table that the schema steps and the modules expect to find before any
// step runs (base_tables.hpp).
struct BaseTable {
  std::string_view name;
  std::string_view create_statement;
};

class SchemaRegistry {
 public:
  SchemaRegistry() = default;
  SchemaRegistry(const SchemaRegistry& other);
  SchemaRegistry& operator=(const SchemaRegistry& other);

  // Stores (or replaces) the function for `name`. False, and nothing stored,
  // for a name that no step calls: a misspelt registration must not go
  // unnoticed while its step stays missing.
  bool add(std::string_view name, SchemaFunction fn);
  // The same for an operation handler; its reply is dropped, its failure kept.
  bool add_reply(std::string_view name, SchemaReplyFunction fn);
  void remove(std::string_view name);

  std::optional<SchemaFunction> find(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The names of kSchemaFunctionNames that hold no function, in that order.
  std::vector<std::string> missing() const;

  // A module's base table: the module owns its definition, the base-tables
  // step creates it when it is missing. A second table of the same name
  // replaces the first.
  void add_base_table(BaseTable table);
  // The modules' base tables, in the order they were added.
  std::vector<BaseTable> base_tables() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SchemaFunction, std::less<>> functions_;
  std::vector<BaseTable> base_tables_;
};

// The process's registry. It starts with the database layer's own functions
// (ensure_estoque_v33, ensure_schema_v35 and ensure_os_config_permission);
// the modules add theirs.
SchemaRegistry& process_schema_registry();

// The one-row table whose row the program changing a database's schema
// holds: made with SCHEMA_INFO, before any other step.
inline constexpr std::string_view kSchemaLockTable = "SCHEMA_LOCK";
inline constexpr std::string_view kSchemaLockCreate = "CREATE TABLE SCHEMA_LOCK (ID SMALLINT NOT NULL PRIMARY KEY)";

// The schema of one database changes in one program at a time: held, the
// process's schema lock is taken and, by the outermost holder, the database's
// SCHEMA_LOCK row, updated in a transaction of its own that stays open (a
// second program's update waits for it) and is rolled back at the end.
// Whatever the holder then reads of the catalogue no other program changes
// meanwhile. A database without the table yet, a terminal, or a lock that
// cannot be had within three minutes leaves the process's lock alone, and the
// statements' own tolerance of objects made meanwhile.
class SchemaChangeHold {
 public:
  explicit SchemaChangeHold(const DbPool& pool);
  ~SchemaChangeHold();
  SchemaChangeHold(const SchemaChangeHold&) = delete;
  SchemaChangeHold& operator=(const SchemaChangeHold&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> process_;
};

// The once-per-process guard of a schema function: the first caller runs the
// work with the mutex held, so that a second caller waits and then finds the
// flag set; a failure leaves the flag clear and the next call tries again.
class SchemaOnce final : public SchemaGuard {
 public:
  // The work on `pool`'s database, which no other program changes meanwhile.
  template <class F>
  std::expected<void, std::string> run(const DbPool& pool, F&& work) {
    if (done_.load(std::memory_order_acquire)) return {};
    // The schema's hold first, then this step's lock: a step that calls
    // another step inside its work then never waits on a lock the other
    // order holds.
    SchemaChangeHold schema(pool);
    std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return {};
    std::expected<void, std::string> r = work();
    if (r) done_.store(true, std::memory_order_release);
    return r;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The next run looks at the catalogue again (after a restore).
  void reset() override;

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
};

// The failure says the object is already there: a table, column, index,
// generator, constraint or other named object of the statement.
bool schema_object_made_meanwhile(const ClientError& e);


// One schema statement on the application's connection under the schema
// lock: an object made meanwhile counts as done, a meeting with another
// program's catalogue write is run again; any other failure as its text.
std::expected<void, std::string> execute_schema_statement(const DbPool& pool, std::string_view sql);

// Runs schema statements (DDL, and the DML that belongs with it) in order on
// the application's connection, each committed on its own. The application
// user of a provisioned server may not change the schema: at the first
// statement refused for lack of rights, that statement and the ones after it
// go to the database owner as one isql script (run_ddl_as_owner), which also grants
// the application user its rights on what was made. Any other failure ends
// the run with its db_error_message text; what ran before it stays.
std::expected<void, std::string> apply_schema_statements(const DbPool& pool, std::span<const std::string> statements,
                                                         const ToolEnv& tools = system_tools());

// The other way, for the steps that go to the database owner first. A
// failure holds the owner's error and, on a server, the first statement that
// also failed on the application's connection; each step words them its own way.
struct OwnerFirstFailure {
  std::string owner;
  // None on a terminal: it never changes the schema itself, it waits for the
  // server's upgrade, so the owner's refusal is the whole answer.
  std::optional<std::string> direct;
  // The owner's text alone on a terminal, else fallback_error_text of both.
  std::string text() const;
  // The owner's text alone on a terminal, else "<prefix><owner>; <direct>".
  std::string text_after(std::string_view prefix) const;
};

// How the statements go over the application's connection.
enum class DirectRun {
  // In order, ending at the first failure: a statement may need those before it.
  UntilFirstFailure,
  // Every one, whatever the others did; the first failure is the one reported.
  EachOnItsOwn,
};

// The statements as the database owner (run_ddl_as_owner); when that fails,
// on a server each statement runs on the application's connection, committed
// on its own (execute_ddl), and then the application user is granted its
// rights on what was made (grant_app_permissions; its outcome is not the
// step's: the next start grants again). The grant follows a complete run, and
// with EachOnItsOwn also a run in which some failed. An empty list succeeds.
std::expected<void, OwnerFirstFailure> run_schema_owner_first(const DbPool& pool,
                                                              std::span<const std::string> statements,
                                                              const ToolEnv& tools = system_tools(),
                                                              DirectRun direct = DirectRun::UntilFirstFailure);

// run_schema_owner_first with EachOnItsOwn, for the steps that pass over a
// statement the application's connection refuses (what it would make may
// already stand, or can never be made): only a terminal's refusal fails, with
// the owner's text. An empty list succeeds.
std::expected<void, std::string> run_schema_owner_first_skipping(const DbPool& pool,
                                                                 std::span<const std::string> statements,
                                                                 const ToolEnv& tools = system_tools());

// "<owner> (fallback direto também falhou: <direct>)"
std::string fallback_error_text(std::string_view owner, std::string_view direct);

// A refusal for lack of rights on the schema ("no permission for ALTER
// access", "There is no privilege for this operation").
bool is_privilege_refusal(const ClientError& e);

}  // namespace qv::db

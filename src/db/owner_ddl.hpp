#pragma once
// Schema changes as the database owner. The application's own user may read
// and write data but not change the schema, so DDL goes to isql as the backup
// user with the role RDB$ADMIN (the server administrator when that fails),
// and the application user is then granted its rights on every table and
// sequence, so that what was just created is usable at once. A terminal never
// changes the schema.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/credentials.hpp"
#include "platform/child_process.hpp"

namespace qv::db {

inline constexpr std::string_view kTerminalSchemaRefusal =
    "A atualização do esquema do banco deve ser executada no computador Servidor. Abra o Quintavelor no Servidor "
    "para atualizar o banco de dados.";
inline constexpr std::string_view kAppUserNameRefusal = "Nome do usuário da aplicação Firebird inválido para GRANT.";
inline constexpr std::string_view kBackupUserNameRefusal =
    "Nome do usuário de backup Firebird inválido para GRANT RDB$ADMIN.";
inline constexpr std::string_view kBackupRoleRefusal = "Role do usuário de backup Firebird inválida.";
inline constexpr std::string_view kAdminPasswordMissing =
    "Senha do administrador do Firebird (SYSDBA) não encontrada neste computador.";
inline constexpr std::string_view kIsqlToolName = "isql-fb";
inline constexpr std::string_view kDefaultBackupRole = "RDB$ADMIN";

// A DDL statement blocked by a lock must not hang the start-up for ever.
inline constexpr std::chrono::milliseconds kDdlTimeLimit = std::chrono::minutes(10);

// The machine's Firebird programs as owner runs use them. Tests wrap `run`
// to watch which programs start with what, and `find_tool` to take one away.
struct ToolEnv {
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_tool;
  std::function<platform::ChildOutcome(const platform::ChildCommand&)> run;
  std::chrono::milliseconds time_limit = kDdlTimeLimit;
};
// find_firebird_tool and run_child.
const ToolEnv& system_tools();
// How many programs system_tools has run in this process (isql, gbak, ...);
// tests and benchmarks count a piece of work's runs by the difference.
uint64_t firebird_tool_runs();

// A Firebird user or role name fit to be written into a script: trimmed,
// upper-cased, 1 to 31 bytes of A-Z, 0-9, "$" and "_". Nothing otherwise.
std::optional<std::string> checked_firebird_name(std::string_view stored);

// QUINTAVELOR_DB_FILE (trimmed), else <database folder>/Quintavelor.FDB.
std::string database_file_setting();
// database_host() "/" database_port() ":" file.
std::string owner_connection_string(std::string_view database_file);

// "SET BAIL ON;", each statement (trimmed, trailing ";" removed, blanks
// skipped) with ";" and its own "COMMIT;", then "QUIT;"; one per line.
std::string build_isql_script(std::span<const std::string> statements);
// The EXECUTE BLOCK that grants ALL on every user table and view and USAGE on
// every user sequence to `app_user`, which must have passed checked_firebird_name.
std::string build_grant_script(std::string_view app_user);

// Every schema change of this process (the modules' steps, the upgrade
// runner, the owner's scripts) goes one at a time under this lock, taken
// before any step's own lock. Between programs, a statement whose object the
// other program made meanwhile counts as done, and one that met the other's
// catalogue write is run again once that write is over.
std::recursive_mutex& schema_change_lock();

// An isql run's error text says the object is already there.
bool isql_object_made_meanwhile(std::string_view isql_text);

// The schema work of one upgrade run as one attachment of the database owner
// (the backup user with its role, else the administrator) through the client
// library, instead of an isql process for every step and every grant. While
// one is open on this process, run_ddl_as_owner and grant_app_permissions with
// the machine's tools run their statements on it, each committed on its own as
// the script would, with the same rule for objects made meanwhile; when the
// owner cannot attach, they go to isql as without it. Holds the schema lock
// for its whole life. A terminal opens none.
class OwnerSession {
 public:
  OwnerSession();
  ~OwnerSession();
  OwnerSession(const OwnerSession&) = delete;
  OwnerSession& operator=(const OwnerSession&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> hold_;
};

// Runs the statements as owner; an empty list succeeds without any process.
// When the script fails on an object another program made meanwhile (or on
// that program's catalogue write), statements that only make or change
// objects are run again one by one, and the ones found made count as done.
TextResult<> run_ddl_as_owner(std::span<const std::string> statements, const ToolEnv& tools = system_tools());
// Runs a script as owner (backup user, then the administrator), then the
// grants, whose failures are never reported here.
TextResult<> run_isql_script(std::string_view script, const ToolEnv& tools = system_tools());
// The application user's rights on every table and sequence; a terminal succeeds at once.
TextResult<> grant_app_permissions(const ToolEnv& tools = system_tools());
// The backup user with RDB$ADMIN on the database (the given file when not
// blank, else the configured one); a terminal succeeds at once.
TextResult<> ensure_backup_user(std::optional<std::string_view> database_file = std::nullopt,
                                const ToolEnv& tools = system_tools());

// The failure detail of a child that ended badly: its standard error (as
// UTF-8 with bad bytes replaced, trimmed), else its standard output, or the
// time-out.
std::string child_failure_detail(const platform::ChildResult& r, bool error_only = false);

// Runs a script that creates or alters users. Every database of the server
// shares one security database, so such a script can meet a concurrent
// change there (SQLSTATE 40001); it is then run again, five runs at most.
platform::ChildOutcome run_user_script(const ToolEnv& tools, const platform::ChildCommand& command);

// The environment of a Firebird tool: FIREBIRD (its folder), and the user and
// password when given; credentials of this process are never passed on.
void set_tool_environment(platform::ChildCommand& command, const std::filesystem::path& tool,
                          std::optional<std::string_view> user, std::optional<std::string_view> password);

}  // namespace qv::db

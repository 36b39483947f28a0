#include "db/owner_ddl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "common/text.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/connection.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/schema_registry.hpp"
#include "platform/data_dirs.hpp"

namespace qv::db {

namespace fs = std::filesystem;
using platform::ChildCommand;
using platform::ChildResult;

namespace {

bool is_terminal() { return get_install_config().install_role == "terminal"; }


std::string doubled_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

struct IsqlTarget {
  fs::path isql;
  std::string connection;
  std::string script;
};

// Both the role given to isql and the names written into scripts pass the
// same check; a blank stored role means RDB$ADMIN.
std::expected<std::string, std::string> backup_role_argument(const DbCredentials& backup) {
  std::string_view stored = backup.role ? common::trim_ascii_ws(*backup.role) : std::string_view();
  if (stored.empty()) return std::string(kDefaultBackupRole);
  auto checked = checked_firebird_name(stored);
  if (!checked) return std::unexpected(std::string(kBackupRoleRefusal));
  return *checked;
}

ChildCommand isql_command(const IsqlTarget& t, std::string_view user, std::string_view password,
                          const std::optional<std::string>& role, std::chrono::milliseconds limit) {
  ChildCommand command;
  command.program = t.isql;
  // UTF8 on the wire: the database is UTF8 and scripts carry accented literals.
  command.args = {"-q", "-ch", "UTF8"};
  if (role) {
    command.args.push_back("-role");
    command.args.push_back(*role);
  }
  command.args.push_back(t.connection);
  set_tool_environment(command, t.isql, user, password);
  command.stdin_text = t.script;
  command.time_limit = limit;
  return command;
}

TextResult<> run_isql_as(const IsqlTarget& t, std::string_view user, std::string_view password,
                         const std::optional<std::string>& role, const ToolEnv& tools) {
  auto r = tools.run(isql_command(t, user, password, role, tools.time_limit));
  // Whatever part of the script ran changed the catalogue.
  note_schema_change();
  if (!r) {
    if (r.error().kind == platform::ChildError::Kind::Start)
      return std::unexpected("Falha ao iniciar isql-fb para migração DDL: " + r.error().text);
    return std::unexpected("Falha ao aguardar isql-fb na migração DDL: " + r.error().text);
  }
  if (!r->succeeded()) return std::unexpected("isql falhou ao aplicar migração DDL: " + child_failure_detail(*r));
  return {};
}

TextResult<> run_as_admin(const IsqlTarget& t, const ToolEnv& tools) {
  auto admin = read_admin_password();
  if (!admin) return std::unexpected(std::string(kAdminPasswordMissing));
  return run_isql_as(t, "SYSDBA", *admin, std::nullopt, tools);
}

// The silent last resort of a script run: the grants as the administrator.
void grant_as_admin_quietly(const IsqlTarget& base, const ToolEnv& tools) {
  auto app = load_db_credentials(CredentialKind::App);
  if (!app) return;
  auto name = checked_firebird_name(app->user);
  if (!name) return;
  auto admin = read_admin_password();
  if (!admin) return;
  IsqlTarget t = base;
  t.script = build_grant_script(*name);
  (void)tools.run(isql_command(t, "SYSDBA", *admin, std::nullopt, tools.time_limit));
  note_schema_change();
}

// What the application user still lacks, as that user reads the catalogue
// (one attachment, one statement). The catalogue's names go into the script
// quoted as identifiers.
struct LackingRights {
  std::vector<std::string> relations;
  std::vector<std::string> generators;
  bool empty() const { return relations.empty() && generators.empty(); }
};

std::expected<LackingRights, std::string> rights_lacking(const DbCredentials& app) {
  auto library = find_fbclient();
  if (!library) return std::unexpected(std::string(kFbClientNotFound));
  auto client = load_fb_client(*library);
  if (!client) return std::unexpected(client.error().text());
  ConnectParams p{.host = database_host(),
                  .port = database_port(),
                  .database = database_file_setting(),
                  .user = app.user,
                  .password = app.password,
                  .connect_timeout_s = 5};
  auto c = Connection::open(*client, p);
  if (!c) return std::unexpected(c.error().text());
  const uint64_t generation = schema_changes();
  const auto read_at = std::chrono::steady_clock::now();
  auto s = read_catalogue_snapshot(**c);
  if (!s) return std::unexpected(s.error().text());
  LackingRights lacking{s->relations_lacking_rights(), s->generators_lacking_usage()};
  // The pool the start-up builds next, as this same user, asks the same question.
  offer_catalogue_snapshot(p, std::make_shared<const CatalogueSnapshot>(std::move(*s)), generation, read_at);
  return lacking;
}

// The name as an identifier inside a string literal of the script: double
// quotes doubled for the identifier, single quotes for the literal.
std::string quoted_in_literal(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"' || c == '\'') out += c;
  }
  return out + "\"";
}

// The grant script's shape, with the objects named one by one.
std::string build_lacking_grant_script(std::string_view app_user, const LackingRights& lacking) {
  const std::string u(app_user);
  std::string out = "SET BAIL ON;\nSET TERM ^ ;\nEXECUTE BLOCK AS\nBEGIN\n";
  for (const auto& r : lacking.relations)
    out += "EXECUTE STATEMENT 'GRANT ALL ON " + quoted_in_literal(r) + " TO USER " + u + "';\n";
  for (const auto& g : lacking.generators)
    out += "EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE " + quoted_in_literal(g) + " TO USER " + u + "';\n";
  return out + "END^\nSET TERM ; ^\nCOMMIT;\nQUIT;\n";
}

// Which database and user the application's rights were last found whole
// for, and at which count of schema changes: until the schema changes again
// (or a little time passes: a restore brings another catalogue), nothing is
// asked again.
struct RightsMemo {
  std::mutex m;
  std::string key;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point at{};
  bool whole = false;
};

RightsMemo& rights_memo() {
  static RightsMemo memo;
  return memo;
}

constexpr std::chrono::seconds kRightsMemoLife{10};

bool rights_known_whole(const std::string& key) {
  auto& memo = rights_memo();
  std::lock_guard lock(memo.m);
  return memo.whole && memo.key == key && memo.generation == schema_changes() &&
         std::chrono::steady_clock::now() - memo.at < kRightsMemoLife;
}

void remember_rights_whole(const std::string& key, uint64_t generation) {
  auto& memo = rights_memo();
  std::lock_guard lock(memo.m);
  memo.key = key;
  memo.generation = generation;
  memo.at = std::chrono::steady_clock::now();
  memo.whole = true;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_tool_runs{0};
}  // namespace

uint64_t firebird_tool_runs() { return g_tool_runs.load(std::memory_order_relaxed); }

const ToolEnv& system_tools() {
  static const ToolEnv tools{
      .find_tool = [](std::string_view name) { return find_firebird_tool(name); },
      .run =
          [](const ChildCommand& command) {
            g_tool_runs.fetch_add(1, std::memory_order_relaxed);
            return platform::run_child(command);
          },
  };
  return tools;
}

std::optional<std::string> checked_firebird_name(std::string_view stored) {
  std::string_view t = common::trim_ascii_ws(stored);
  if (t.empty() || t.size() > 31) return std::nullopt;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    bool ok = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '$' || u == '_';
    if (!ok) return std::nullopt;
    out += u;
  }
  return out;
}

std::string database_file_setting() {
  if (auto v = env_setting("QUINTAVELOR_DB_FILE")) {
    auto t = common::trim_unicode_ws(*v);
    if (!t.empty()) return std::string(t);
  }
  return (platform::database_dir() / "Quintavelor.FDB").string();
}

std::string owner_connection_string(std::string_view database_file) {
  return fmt::format("{}/{}:{}", database_host(), database_port(), database_file);
}

std::string build_isql_script(std::span<const std::string> statements) {
  std::string out = "SET BAIL ON;\n";
  for (const auto& s : statements) {
    std::string_view t = common::trim_ascii_ws(s);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    if (t.empty()) continue;
    // A trigger's or block's body holds its own ";".
    if (t.find(';') != std::string_view::npos) {
      out += "SET TERM ^ ;\n";
      out.append(t);
      out += "^\nSET TERM ; ^\nCOMMIT;\n";
      continue;
    }
    out.append(t);
    out += ";\nCOMMIT;\n";
  }
  out += "QUIT;\n";
  return out;
}

std::string build_grant_script(std::string_view app_user) {
  std::string u(app_user);
  return "SET BAIL ON;\n"
         "SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "DECLARE VARIABLE rel_name VARCHAR(63);\n"
         "DECLARE VARIABLE gen_name VARCHAR(63);\n"
         "BEGIN\n"
         "FOR SELECT TRIM(RDB$RELATION_NAME)\n"
         "FROM RDB$RELATIONS\n"
         "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0\n"
         "INTO :rel_name\n"
         "DO\n"
         "BEGIN\n"
         "EXECUTE STATEMENT 'GRANT ALL ON \"' || :rel_name || '\" TO USER " +
         u +
         "';\n"
         "END\n"
         "FOR SELECT TRIM(RDB$GENERATOR_NAME)\n"
         "FROM RDB$GENERATORS\n"
         "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0\n"
         "INTO :gen_name\n"
         "DO\n"
         "BEGIN\n"
         "EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE \"' || :gen_name || '\" TO USER " +
         u +
         "';\n"
         "END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n"
         "QUIT;\n";
}

std::string child_failure_detail(const ChildResult& r, bool error_only) {
  if (r.timed_out) return "tempo esgotado; o processo foi encerrado";
  auto clean = [](const std::string& s) { return std::string(common::trim_unicode_ws(common::sanitize_utf8(s))); };
  std::string d = clean(r.err);
  if (d.empty() && !error_only) d = clean(r.out);
  if (d.empty() && r.term_signal) d = fmt::format("encerrado pelo sinal {}", r.term_signal);
  return d;
}

// Users live in the server's one security database, which every database on
// the server shares: another program changing users at the same moment makes
// the script fail with an update conflict, so it is run again, at spread-out
// moments so that two retrying programs do not meet again in step.
platform::ChildOutcome run_user_script(const ToolEnv& tools, const ChildCommand& command) {
  std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    auto r = tools.run(command);
    if (!r || r->succeeded() || r->timed_out || attempt == 10) return r;
    if (r->err.find("SQLSTATE = 40001") == std::string::npos) return r;
    const int pause_ms = std::min(250 * attempt, 1500) + static_cast<int>(jitter() % 250);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

void set_tool_environment(ChildCommand& command, const fs::path& tool, std::optional<std::string_view> user,
                          std::optional<std::string_view> password) {
  // Whatever credentials this process holds in its environment stay here.
  command.unset_env = {"ISC_USER", "ISC_PASSWORD", "QUINTAVELOR_DB_PASSWORD", "QUINTAVELOR_BACKUP_PASSWORD"};
  command.env.emplace_back("FIREBIRD", tool.parent_path().string());
  if (user) command.env.emplace_back("ISC_USER", std::string(*user));
  if (password) command.env.emplace_back("ISC_PASSWORD", std::string(*password));
}

std::recursive_mutex& schema_change_lock() {
  static std::recursive_mutex lock;
  return lock;
}

bool isql_object_made_meanwhile(std::string_view text) {
  // A column (or another catalogue row) already there shows as the
  // catalogue's own unique key refusing a second row.
  const bool catalogue_key = text.find("unsuccessful metadata update") != std::string_view::npos &&
                             text.find("violation of PRIMARY or UNIQUE KEY constraint") != std::string_view::npos &&
                             text.find("on table \"RDB$") != std::string_view::npos;
  return catalogue_key || text.find("SQLSTATE = 42S01") != std::string_view::npos ||
         text.find("SQLSTATE = 42S11") != std::string_view::npos ||
         text.find("SQLSTATE = 42S21") != std::string_view::npos ||
         text.find("already exists") != std::string_view::npos;
}

namespace {

bool isql_met_catalogue_write(std::string_view text) {
  return text.find("SQLSTATE = 40001") != std::string_view::npos ||
         text.find("deadlock") != std::string_view::npos ||
         text.find("update conflicts with concurrent update") != std::string_view::npos;
}

constexpr std::string_view kFallbackJoint = "; fallback SYSDBA também falhou: ";

// The first attempt's failure when it was an isql run; else (no backup user
// to run as) the administrator's.
std::string_view first_isql_failure(std::string_view text) {
  const auto joint = text.find(kFallbackJoint);
  if (joint == std::string_view::npos) return text;
  const std::string_view first = text.substr(0, joint);
  if (first.starts_with("isql falhou")) return first;
  return text.substr(joint + kFallbackJoint.size());
}

// Only statements that make or change an object may run a second time
// (found made, they are done); data statements never run twice.
bool reruns_safely(std::string_view statement) {
  const std::string head = common::ascii_upper(std::string(common::trim_ascii_ws(statement).substr(0, 16)));
  return head.starts_with("CREATE ") || head.starts_with("ALTER ") || head.starts_with("RECREATE ") ||
         head.starts_with("COMMENT ") || head.starts_with("GRANT ");
}

}  // namespace

namespace {

// The open owner session of this process. Touched only under the schema lock.
struct OwnerSessionState {
  int depth = 0;
  bool attach_tried = false;
  std::unique_ptr<Connection> owner;
  // The application user's checked name, none when it cannot receive grants.
  std::optional<std::string> app_user;
};

OwnerSessionState& owner_session_state() {
  static OwnerSessionState state;
  return state;
}

ClientResult<std::unique_ptr<Connection>> attach_as(std::shared_ptr<const FbClient> client, std::string user,
                                                    std::string password, std::string role) {
  ConnectParams p{.host = database_host(),
                  .port = database_port(),
                  .database = database_file_setting(),
                  .user = std::move(user),
                  .password = std::move(password),
                  .role = std::move(role)};
  return Connection::open(std::move(client), p);
}

// The owner's attachment of the open session: attached at its first use, as
// the backup user with its role and else as the administrator, the order the
// scripts use. None outside a session, or when neither could attach.
Connection* session_owner(const ToolEnv& tools) {
  auto& st = owner_session_state();
  if (st.depth == 0 || &tools != &system_tools()) return nullptr;
  if (st.attach_tried) return st.owner.get();
  st.attach_tried = true;
  auto library = find_fbclient();
  if (!library) return nullptr;
  auto client = load_fb_client(*library);
  if (!client) return nullptr;
  if (auto backup = load_db_credentials(CredentialKind::Backup))
    if (auto role = backup_role_argument(*backup))
      if (auto c = attach_as(*client, backup->user, backup->password, *role)) st.owner = std::move(*c);
  if (!st.owner)
    if (auto admin = read_admin_password())
      if (auto c = attach_as(*client, "SYSDBA", *admin, {})) st.owner = std::move(*c);
  if (!st.owner) return nullptr;
  if (auto app = load_db_credentials(CredentialKind::App)) st.app_user = checked_firebird_name(app->user);
  return st.owner.get();
}

// What the grant script gives, to the objects still lacking it only: one
// statement, walked by the server.
constexpr std::string_view kGrantLackingBlock =
    "EXECUTE BLOCK (APP_USER VARCHAR(63) = ?) AS "
    "DECLARE VARIABLE OBJECT_NAME VARCHAR(63); "
    "BEGIN "
    "FOR SELECT TRIM(R.RDB$RELATION_NAME) FROM RDB$RELATIONS R WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 AND "
    "(SELECT COUNT(DISTINCT P.RDB$PRIVILEGE) FROM RDB$USER_PRIVILEGES P WHERE P.RDB$USER = :APP_USER AND "
    "P.RDB$USER_TYPE = 8 AND P.RDB$RELATION_NAME = R.RDB$RELATION_NAME AND P.RDB$FIELD_NAME IS NULL AND "
    "P.RDB$PRIVILEGE IN ('S', 'I', 'U', 'D', 'R')) < 5 INTO :OBJECT_NAME DO "
    "EXECUTE STATEMENT 'GRANT ALL ON \"' || REPLACE(:OBJECT_NAME, '\"', '\"\"') || '\" TO USER ' || :APP_USER; "
    "FOR SELECT TRIM(G.RDB$GENERATOR_NAME) FROM RDB$GENERATORS G WHERE COALESCE(G.RDB$SYSTEM_FLAG, 0) = 0 AND "
    "NOT EXISTS (SELECT 1 FROM RDB$USER_PRIVILEGES P WHERE P.RDB$USER = :APP_USER AND P.RDB$USER_TYPE = 8 AND "
    "P.RDB$RELATION_NAME = G.RDB$GENERATOR_NAME AND P.RDB$OBJECT_TYPE = 14) INTO :OBJECT_NAME DO "
    "EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE \"' || REPLACE(:OBJECT_NAME, '\"', '\"\"') || '\" TO USER ' || "
    ":APP_USER; "
    "END";

TextResult<> grant_in_session(Connection& owner, const std::optional<std::string>& app_user) {
  if (!app_user) return std::unexpected(std::string(kAppUserNameRefusal));
  const Param p[] = {*app_user};
  auto r = owner.exec(kGrantLackingBlock, p);
  note_schema_change();
  if (!r)
    return std::unexpected("Falha ao conceder permissões ao usuário da aplicação: " +
                           db_error_message(DbError::fb(r.error())));
  remember_rights_whole(owner_connection_string(database_file_setting()) + "|" + *app_user, schema_changes());
  return {};
}

// The statements in one transaction and its commit. A statement that waits
// for a lock gives up as isql is stopped: a start-up never hangs on one.
ClientResult<void> run_committed(Connection& owner, std::span<const std::string_view> statements) {
  const TxOptions options{.isolation = TxOptions::Isolation::ReadCommitted,
                          .rec_version = TxOptions::RecVersion::RecVersion,
                          .lock_timeout = static_cast<int32_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(kDdlTimeLimit).count())};
  auto tx = owner.begin(options);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (auto s : statements)
    if (auto r = tx->exec(s); !r) return r;  // dropped unfinished, it rolls back
  return tx->commit();
}

// A run of statements that only make or change objects, in one transaction:
// the engine takes them together, and a commit is most of what a schema
// statement costs. False, with nothing left of them, when any one failed.
bool run_together(Connection& owner, std::span<const std::string_view> statements) {
  return run_committed(owner, statements).has_value();
}

// One statement committed on its own; an object made meanwhile by another
// program counts as done, a meeting with its catalogue write is run again.
TextResult<> run_alone(Connection& owner, std::string_view statement) {
  for (int attempt = 1;; ++attempt) {
    auto r = run_committed(owner, std::span(&statement, 1));
    if (r) return {};
    if (reruns_safely(statement) && schema_object_made_meanwhile(r.error())) return {};
    if (attempt < 5 && is_conflict(r.error())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
      continue;
    }
    // The rest of the session goes to isql, which attaches afresh.
    if (is_connection_error(r.error())) owner_session_state().owner.reset();
    return std::unexpected("Falha ao aplicar migração DDL como proprietário do banco: " +
                           db_error_message(DbError::fb(r.error())));
  }
}

// The statements on the owner's attachment with the outcome of the script
// build_isql_script makes of them (stopping at the first failure, what ran
// before it kept), then the grants, whose failure is not the run's. A data
// statement runs alone; the object statements between them go together, or
// one by one when together they failed.
TextResult<> run_in_session(Connection& owner, std::span<const std::string> statements) {
  std::vector<std::string_view> list;
  for (const auto& statement : statements) {
    std::string_view t = common::trim_ascii_ws(statement);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    if (!t.empty()) list.push_back(t);
  }
  for (size_t i = 0; i < list.size();) {
    size_t end = i;
    while (end < list.size() && reruns_safely(list[end])) ++end;
    if (end - i >= 2 && run_together(owner, std::span(list).subspan(i, end - i))) {
      i = end;
      continue;
    }
    end = std::max(end, i + 1);
    for (; i < end; ++i)
      if (auto r = run_alone(owner, list[i]); !r) return r;
  }
  (void)grant_in_session(owner, owner_session_state().app_user);
  return {};
}

// The statements of a script that holds nothing but statements ending at a
// line's ";", "SET BAIL ON;", "COMMIT;" and "QUIT;" (the form
// build_isql_script and the scripted steps write); none for any other
// command of isql's own, which only isql may run.
std::optional<std::vector<std::string>> plain_script_statements(std::string_view script) {
  std::vector<std::string> out;
  std::string pending;
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find('\n', at);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view raw = script.substr(at, end - at);
    const std::string_view line = common::trim_ascii_ws(raw);
    at = end + 1;
    if (line.empty() && pending.empty()) continue;
    if (!pending.empty()) pending += '\n';
    pending.append(raw);
    // A ";" inside a quoted text does not end the statement.
    if (!line.ends_with(';') || std::ranges::count(pending, '\'') % 2 != 0) continue;
    std::string_view statement = common::trim_ascii_ws(pending);
    statement = common::trim_ascii_ws(statement.substr(0, statement.size() - 1));
    const std::string head = common::ascii_upper(std::string(statement));
    if (head == "QUIT") return out;
    if (head == "COMMIT" || head == "SET BAIL ON") {
      pending.clear();
      continue;
    }
    if (head.starts_with("SET ")) return std::nullopt;
    out.emplace_back(statement);
    pending.clear();
  }
  if (!common::trim_ascii_ws(pending).empty()) return std::nullopt;
  return out;
}

}  // namespace

OwnerSession::OwnerSession() : hold_(schema_change_lock()) {
  if (is_terminal()) return;
  ++owner_session_state().depth;
}

OwnerSession::~OwnerSession() {
  auto& st = owner_session_state();
  if (st.depth == 0) return;
  if (--st.depth > 0) return;
  st.owner.reset();
  st.attach_tried = false;
  st.app_user.reset();
}

TextResult<> run_ddl_as_owner(std::span<const std::string> statements, const ToolEnv& tools) {
  if (statements.empty()) return {};
  std::lock_guard hold(schema_change_lock());
  if (auto* owner = session_owner(tools)) return run_in_session(*owner, statements);
  auto whole = run_isql_script(build_isql_script(statements), tools);
  if (whole) return whole;
  // The owner's own run tells; the administrator's fallback repeats the whole
  // script and meets what the first run made, which is no one else's doing.
  const std::string_view failure = first_isql_failure(whole.error());
  if (!isql_object_made_meanwhile(failure) && !isql_met_catalogue_write(failure)) return whole;
  if (!std::ranges::all_of(statements, reruns_safely)) return whole;
  for (const auto& s : statements) {
    for (int attempt = 1;; ++attempt) {
      auto one = run_isql_script(build_isql_script(std::span(&s, 1)), tools);
      if (one || isql_object_made_meanwhile(one.error())) break;
      if (attempt < 5 && isql_met_catalogue_write(one.error())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
        continue;
      }
      return one;
    }
  }
  return {};
}

TextResult<> run_isql_script(std::string_view script, const ToolEnv& tools) {
  if (common::trim_ascii_ws(script).empty()) return {};
  if (is_terminal()) return std::unexpected(std::string(kTerminalSchemaRefusal));
  // As for the grants: a thread that cannot take the lock at once is not the
  // open session's, and goes on to isql without waiting for it.
  if (&tools == &system_tools())
    if (std::unique_lock hold(schema_change_lock(), std::try_to_lock); hold.owns_lock())
      if (auto* owner = session_owner(tools))
        if (auto statements = plain_script_statements(script)) return run_in_session(*owner, *statements);
  auto isql = tools.find_tool(kIsqlToolName);
  if (!isql)
    return std::unexpected(
        std::string("Utilitário isql-fb não encontrado para atualizar o esquema do banco de dados."));
  IsqlTarget target{*isql, owner_connection_string(database_file_setting()), std::string(script)};

  TextResult<> first;
  if (auto backup = load_db_credentials(CredentialKind::Backup); !backup) {
    first = std::unexpected(std::move(backup.error()));
  } else if (auto role = backup_role_argument(*backup); !role) {
    first = std::unexpected(std::move(role.error()));
  } else {
    first = run_isql_as(target, backup->user, backup->password, *role, tools);
  }
  if (!first) {
    auto second = run_as_admin(target, tools);
    if (!second) return std::unexpected(first.error() + std::string(kFallbackJoint) + second.error());
  }

  // The script ran; what follows only makes its tables usable by the
  // application user, and never fails the run (the next start grants again).
  if (grant_app_permissions(tools)) return {};
  if (ensure_backup_user(std::nullopt, tools) && grant_app_permissions(tools)) return {};
  grant_as_admin_quietly(target, tools);
  return {};
}

TextResult<> grant_app_permissions(const ToolEnv& tools) {
  if (is_terminal()) return {};
  // A session holds the schema lock for its whole life: a thread that cannot
  // take it at once is not the session's, and goes on to isql without waiting.
  if (&tools == &system_tools())
    if (std::unique_lock hold(schema_change_lock(), std::try_to_lock); hold.owns_lock())
      if (auto* owner = session_owner(tools)) return grant_in_session(*owner, owner_session_state().app_user);
  auto isql = tools.find_tool(kIsqlToolName);
  if (!isql) return std::unexpected(std::string("Utilitário isql-fb não encontrado para aplicar permissões."));
  auto app = load_db_credentials(CredentialKind::App);
  if (!app) return std::unexpected(std::move(app.error()));
  auto backup = load_db_credentials(CredentialKind::Backup);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto name = checked_firebird_name(app->user);
  if (!name) return std::unexpected(std::string(kAppUserNameRefusal));
  auto role = backup_role_argument(*backup);
  if (!role) return std::unexpected(std::move(role.error()));

  const std::string connection = owner_connection_string(database_file_setting());
  const std::string memo_key = connection + "|" + *name;
  if (rights_known_whole(memo_key)) return {};
  // Read before the catalogue: a change made meanwhile is not taken as granted.
  const uint64_t before = schema_changes();
  auto lacking = rights_lacking(*app);
  if (lacking && lacking->empty()) {
    remember_rights_whole(memo_key, before);
    return {};
  }
  // When the catalogue could not be read as the application user, every
  // table and sequence is granted, as the owner sees them.
  IsqlTarget t{*isql, connection, lacking ? build_lacking_grant_script(*name, *lacking) : build_grant_script(*name)};
  auto r = tools.run(isql_command(t, backup->user, backup->password, *role, tools.time_limit));
  note_schema_change();
  if (!r) {
    if (r.error().kind == platform::ChildError::Kind::Start)
      return std::unexpected("Falha ao iniciar isql-fb para aplicar permissões: " + r.error().text);
    return std::unexpected("Falha ao aguardar isql-fb: " + r.error().text);
  }
  if (!r->succeeded())
    return std::unexpected("isql falhou ao conceder permissões ao usuário da aplicação: " +
                           child_failure_detail(*r, /*error_only=*/true));
  // The grant itself is the one change counted since the catalogue was read.
  if (lacking) remember_rights_whole(memo_key, before + 1);
  return {};
}

TextResult<> ensure_backup_user(std::optional<std::string_view> database_file, const ToolEnv& tools) {
  if (is_terminal()) return {};
  auto isql = tools.find_tool(kIsqlToolName);
  if (!isql)
    return std::unexpected(
        std::string("Utilitário isql-fb não encontrado para configurar role RDB$ADMIN do usuário de backup."));
  auto backup = load_db_credentials(CredentialKind::Backup);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto name = checked_firebird_name(backup->user);
  if (!name) return std::unexpected(std::string(kBackupUserNameRefusal));

  std::string file;
  if (database_file) file = std::string(common::trim_unicode_ws(*database_file));
  if (file.empty()) file = database_file_setting();
  auto admin = read_admin_password();
  if (!admin) return std::unexpected(std::string(kAdminPasswordMissing));

  IsqlTarget t{*isql, owner_connection_string(file),
               "SET BAIL ON;\n"
               "CREATE OR ALTER USER " +
                   *name + " PASSWORD '" + doubled_quotes(backup->password) +
                   "' USING PLUGIN Srp GRANT ADMIN ROLE;\n"
                   "GRANT RDB$ADMIN TO " +
                   *name +
                   ";\n"
                   "COMMIT;\n"
                   "QUIT;\n"};
  auto r = run_user_script(tools, isql_command(t, "SYSDBA", *admin, std::nullopt, tools.time_limit));
  if (!r) {
    if (r.error().kind == platform::ChildError::Kind::Start)
      return std::unexpected("Falha ao iniciar isql-fb para conceder RDB$ADMIN ao usuário de backup: " +
                             r.error().text);
    return std::unexpected("Falha ao aguardar isql-fb ao conceder RDB$ADMIN: " + r.error().text);
  }
  if (!r->succeeded())
    return std::unexpected("isql falhou ao conceder RDB$ADMIN para " + *name + ": " + child_failure_detail(*r));

  if (!backup->role || common::trim_ascii_ws(*backup->role).empty()) {
    DbCredentials updated = *backup;
    updated.role = std::string(kDefaultBackupRole);
    (void)save_db_credentials(CredentialKind::Backup, updated);
  }
  return {};
}

}  // namespace qv::db

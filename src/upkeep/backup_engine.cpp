/*
 * Makes a finished zip archive of the live database and keeps the records, retention and
 * permission checks around it. A run takes the lock file, has gbak write into a private temporary
 * folder, packs the result with bsdtar under an unfinished name and then renames it to its archive
 * name. The command-line start goes through run_due_backup to run_unified_backup, while
 * run_full_backup shares the lock and the archive step but does no pruning, cloud copy or
 * inspection. create_backup_file takes no lock itself, so a caller must hold one first. Failures
 * travel up as texts, and destructors give back the lock and the temporary folder on every return.
 */
#include "upkeep/backup_engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/text.hpp"
#include "db/credentials.hpp"
#include "db/db_error.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/open_database.hpp"
#include "db/transaction.hpp"
#include "platform/child_process.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/recovery.hpp"
#include "users/session_user.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kTempPrefix = kBackupWorkPrefix;
// Keeps an unfinished archive from carrying an archive name; sweep_leftovers finds such files by
// this prefix, so create_backup_file must build its names with it.
constexpr std::string_view kPartPrefix = ".part-";

std::string upper_ascii(std::string_view s) { return common::ascii_upper(s); }

bool is_terminal() { return db::get_install_config().install_role == "terminal"; }

// The formatted text must fit in 63 characters; the two formats used here give 15 and 17. It is
// local time, so an hour can come twice when the clock is set back, and the names built from it do
// not rely on it alone or are refused on a clash.
std::string local_time_text(const char* format) {
  const time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char b[64];
  std::strftime(b, sizeof b, format, &lt);
  return b;
}

// When `started` is false only start_error means anything; exit_code, ok_exit and err are filled
// in only for a program that ran.
struct ToolOutcome {
  bool started = false;
  std::string start_error;
  int exit_code = -1;
  bool ok_exit = false;
  std::string err;
};

ToolOutcome run_tool(const BackupTools& t, platform::ChildCommand c) {
  ToolOutcome o;
  auto r = t.tools.run(c);
  if (!r) {
    o.start_error = r.error().text;
    return o;
  }
  o.started = true;
  o.exit_code = r->exit_code;
  o.ok_exit = r->succeeded();
  // The error text ends up in replies and JSON records, so invalid UTF-8 is cleaned before the
  // trimming.
  o.err = std::string(common::trim_unicode_ws(common::sanitize_utf8(r->err)));
  return o;
}

// One gbak attempt; create_backup_file may call it up to three times with the same output path and
// other credentials or another role.
ToolOutcome run_gbak_backup(const BackupTools& t, const fs::path& out, const fs::path& gbak, const std::string& conn,
                            const std::string& user, const std::string& password,
                            const std::optional<std::string>& role) {
  std::error_code ec;
  // A file from an earlier attempt has to go first, or gbak_succeeded could take it for the result
  // of this one.
  fs::remove(out, ec);
  platform::ChildCommand c{.program = gbak};
  // -b makes a backup and -g keeps gbak from collecting garbage in the live database while it
  // reads.
  c.args = {"-b", "-g"};
  if (role) {
    const std::string r(common::trim_unicode_ws(*role));
    if (!r.empty()) {
      c.args.push_back("-role");
      c.args.push_back(r);
    }
  }
  c.args.push_back(conn);
  c.args.push_back(out.string());
  // The user and password are handed over here and are not among the arguments.
  db::set_tool_environment(c, gbak, user, password);
  return run_tool(t, std::move(c));
}

// A zero exit alone is not enough: the backup file must also be there as a regular file.
bool gbak_succeeded(const ToolOutcome& o, const fs::path& out) {
  std::error_code ec;
  return o.started && o.ok_exit && fs::is_regular_file(out, ec);
}

// The pid a leftover's name carries right after its prefix ("<prefix><pid>_"
// or "<prefix><pid>-"); none for names of the older form.
std::optional<pid_t> named_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // With the prefix "quintavelor_bkp_", the name "quintavelor_bkp_4321_ab12cd" leaves
  // "4321_ab12cd", so `end` is 4 and the pid is 4321. A rest without a separator, such as
  // "ab12cd", gives none.
  const auto end = name.find_first_of("_-");
  // At most nine digits are taken, so the value fits a 32-bit pid_t without overflow.
  if (end == 0 || end == std::string_view::npos || end > 9) return std::nullopt;
  long v = 0;
  for (char c : name.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Signal 0 sends nothing and only asks whether the process exists. EPERM means it runs under
// another user, so only ESRCH counts as gone.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Leftovers of runs that died: unfinished archives in the backup folder and
// temporary folders of this user. A name that carries its process's id goes
// as soon as that process is gone; one of the older form once it is older
// than a run may last.
void sweep_leftovers(const fs::path& dir, std::string_view prefix, bool folders) {
  const auto limit = fs::file_time_type::clock::now() - kStaleAfter;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code se;
    // The link itself is looked at, not its target: a symbolic link with a matching name is
    // neither a folder nor a regular file here and is passed over.
    const auto st = fs::symlink_status(it->path(), se);
    if (se || (folders ? !fs::is_directory(st) : !fs::is_regular_file(st))) continue;
    struct stat info {};
    // The temporary folder is shared by the machine's users, so entries of another owner are left
    // alone.
    if (::lstat(it->path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    if (auto pid = named_pid(name, prefix)) {
      // An entry of this very process stays, since a run in it may still be using it. The
      // `continue` below means that age plays no part once a name carries a pid: a run of five
      // hours keeps its folder as long as its process lives.
      if (*pid != ::getpid() && process_is_gone(*pid)) fs::remove_all(it->path(), se);
      continue;
    }
    auto mt = fs::last_write_time(it->path(), se);
    if (se || mt > limit) continue;
    // A folder's time moves only when a file is made in it: a gbak still writing its file keeps that file's
    // time fresh, however long it runs.
    bool live = false;
    // A three-hour-old folder whose backup file was written ten minutes ago stays: the first entry
    // newer than the limit ends the search.
    if (folders)
      for (fs::directory_iterator f(it->path(), se), fend; !se && f != fend && !live; f.increment(se)) {
        std::error_code fe;
        const auto ft = fs::last_write_time(f->path(), fe);
        // A file whose time cannot be read counts as fresh, so doubt keeps the folder.
        live = fe || ft > limit;
      }
    // An error while listing the folder also keeps it, because the search may have missed a fresh
    // file.
    if (se || live) continue;
    fs::remove_all(it->path(), se);
  }
}

// Unfinished archives are looked for only in the backup folder and work folders only in the
// system's temporary folder. A folder that cannot be listed ends its own sweep without an error,
// so clearing does not stop a backup.
void clear_leftovers(const fs::path& folder) {
  sweep_leftovers(folder, kPartPrefix, false);
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  sweep_leftovers(tmp, kTempPrefix, true);
  sweep_leftovers(tmp, kRestoreWorkPrefix, true);
}

// Owns a work folder and deletes it with its contents on every way out of the scope, so the
// unpacked copy of the database does not outlive the run. A failed removal is ignored; the pid in
// the name lets a later sweep try again.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path archiver_path(const BackupTools& t) {
  if (!t.archiver.empty()) return t.archiver;
  std::error_code ec;
  for (const char* p : {"/usr/bin/bsdtar", "/bin/bsdtar"})
    if (fs::is_regular_file(p, ec)) return p;
  // Returned even when neither path exists: starting it then fails, and the caller reports that as
  // the packer's failure.
  return "/usr/bin/bsdtar";
}

}  // namespace

// Built once on first use and alive until the program ends, so the reference can serve as a
// default argument.
const BackupTools& system_backup_tools() {
  static const BackupTools t = [] {
    BackupTools b;
    b.tools.time_limit = std::chrono::milliseconds(0);  // a large database takes as long as it takes
    return b;
  }();
  return t;
}

// A role of blanks counts as none, and the user's prefix is compared without regard to case:
// "qvlbkp_01" with the role "  " gives RDB$ADMIN.
std::optional<std::string> backup_role_for(std::string_view user, const std::optional<std::string>& role) {
  if (role) {
    const std::string_view r = common::trim_unicode_ws(*role);
    if (!r.empty()) return std::string(r);
  }
  if (upper_ascii(common::trim_unicode_ws(user)).starts_with("QVLBKP_")) return std::string("RDB$ADMIN");
  return std::nullopt;
}

// Decides whether create_backup_file tries again with more rights. It goes by gbak's English
// wording, so a refusal worded otherwise ends the run as an ordinary failure.
bool is_permission_error(std::string_view text) {
  const std::string t = common::ascii_lower(text);
  // The last one is how Firebird 3's gbak refuses a user that is neither the
  // owner nor holds the administrator role.
  for (const char* k : {"no permission", "usage access to generator", "select access to", "rdb$admin",
                        "must be either sysdba or owner"})
    if (t.find(k) != std::string::npos) return true;
  // Both parts are needed: "not defined" without the word "role" may concern something else and
  // must not start a retry.
  return t.find("role") != std::string::npos && t.find("not defined") != std::string::npos;
}

bool is_local_db_host(std::string_view host) {
  const std::string h = common::ascii_lower(common::trim_unicode_ws(host));
  return h.empty() || h == "::1" || h == "127.0.0.1" || h == "localhost";
}

int link_into_place(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // If the old name cannot be dropped, the new one is taken back, so a failure does not leave a
  // finished name behind while reporting an error. The errno is saved first because the second
  // unlink may change it.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// Each stage must succeed before the next begins: find the programs, load the credentials, run
// gbak, pack, rename. Until the last step nothing in the folder carries `name`, so a failure at
// any stage leaves no file that could pass for a complete archive.
std::expected<fs::path, std::string> create_backup_file(const fs::path& folder, const std::string& name,
                                                        const BackupTools& tools) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Falha ao criar diretório de backup '" + folder.string() + "': " + ec.message());

  // The client library is not loaded here; it must be found, and its folder is named in the
  // message when gbak is missing.
  auto fbclient = db::find_fbclient();
  if (!fbclient) return std::unexpected(std::string("Cliente Firebird não localizado para gerar backup."));
  const fs::path fb_folder = fbclient->parent_path();
  if (fb_folder.empty()) return std::unexpected(std::string("Diretório do Firebird inválido."));
  auto gbak = tools.tools.find_tool("gbak");
  if (!gbak || !fs::is_regular_file(*gbak, ec))
    return std::unexpected("Utilitário gbak não encontrado em '" + fb_folder.string() + "'.");

  // The backup user's credentials are preferred; the program's own stand in, and only when both
  // fail does the run end, with the second error.
  auto creds = db::load_db_credentials(db::CredentialKind::Backup);
  if (!creds) {
    creds = db::load_db_credentials(db::CredentialKind::App);
    if (!creds) return std::unexpected(creds.error());
  }
  const std::string database = db::database_file_setting();
  const std::string host = db::database_host();
  const std::string conn = db::owner_connection_string(database);

  // Runs before this run's own folder exists and while the caller holds the lock.
  clear_leftovers(folder);
  std::string pattern = work_folder_pattern(kTempPrefix);
  // mkdtemp writes the final name into `pattern` itself, which is why TempFolder can take it
  // below, and makes the folder accessible to this user alone.
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("Falha ao criar pasta temporária de backup: " + platform::system_error_text(errno));
  TempFolder temp(pattern);
  const fs::path fbk = temp.path() / std::string(kFbkName);

  ToolOutcome o = run_gbak_backup(tools, fbk, *gbak, conn, creds->user, creds->password,
                                  backup_role_for(creds->user, creds->role));
  if (!o.started) return std::unexpected("Falha ao executar gbak: " + o.start_error);
  // More rights are tried only after a refusal, and only where this machine holds the database and
  // is not a terminal. Any other gbak error goes straight to the failure return below.
  if (!gbak_succeeded(o, fbk) && is_permission_error(o.err) && is_local_db_host(host) && !is_terminal()) {
    // The user script may meet a lock; it gets the owner runs' time limit, the backup itself none.
    db::ToolEnv user_tools = tools.tools;
    user_tools.time_limit = db::kDdlTimeLimit;
    if (db::ensure_backup_user(database, user_tools)) {
      // The same user and password again, this time with the role spelled out whatever the stored
      // credentials name.
      ToolOutcome again = run_gbak_backup(tools, fbk, *gbak, conn, creds->user, creds->password, "RDB$ADMIN");
      // An attempt that could not start does not replace the outcome, so the message keeps gbak's
      // own refusal from the attempt before.
      if (again.started) o = std::move(again);
    }
    // Judged on the latest outcome, so the owner's password is read only when the refusal still
    // stands.
    if (!gbak_succeeded(o, fbk) && is_permission_error(o.err)) {
      // The owner run needs the owner's stored password; none is built in.
      if (auto owner = db::read_admin_password()) {
        ToolOutcome as_owner = run_gbak_backup(tools, fbk, *gbak, conn, "SYSDBA", *owner, std::nullopt);
        if (as_owner.started) o = std::move(as_owner);
      }
    }
  }
  if (!gbak_succeeded(o, fbk)) return std::unexpected("gbak falhou ao gerar backup do Firebird: " + o.err);
  // A whole copy of the shop's data: readable by this user alone while it waits to be packed.
  ::chmod(fbk.c_str(), 0600);

  (void)write_json_file(temp.path() / std::string(kManifestName),
                        json{{"createdAt", rfc3339_utc(system_clock::now())}, {"format", "firebird-gbak"}, {"version", 2}});

  auto token = random_hex_token();
  if (!token) return std::unexpected("Falha ao invocar compactador de backup: " + token.error());
  const fs::path target = folder / name;
  // Lies in the same folder as the target so that the final rename stays within one file system.
  // For pid 4321 the name begins ".part-4321-", the form named_pid reads; it ends in `name`, so
  // the suffix .zip is kept.
  const fs::path part = folder / (std::string(kPartPrefix) + std::to_string(::getpid()) + "-" + *token + "-" + name);
  // With -a bsdtar chooses the format by the output's suffix, so `name` has to end in .zip. -C
  // with bare file names puts both entries at the archive's root, where a restore looks for the
  // gbak file.
  platform::ChildCommand tar{.program = archiver_path(tools),
                             .args = {"-a", "-cf", part.string(), "-C", temp.path().string(), std::string(kFbkName),
                                      std::string(kManifestName)}};
  ToolOutcome t = run_tool(tools, std::move(tar));
  // Called on each failure from here on; a part that cannot be removed waits for a later sweep.
  auto drop_part = [&] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };
  if (!t.started) {
    drop_part();
    return std::unexpected("Falha ao invocar compactador de backup: " + t.start_error);
  }
  if (!t.ok_exit || !fs::is_regular_file(part, ec)) {
    drop_part();
    return std::unexpected("Falha ao compactar arquivo .zip de backup: " + t.err);
  }
  // The database folder's group (firebird and the program's users) shares the archives.
  ::chmod(part.c_str(), 0660);
  // Never over an archive already there (two backups within the same second).
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before any other call can change it; if the link is tried and fails, its errno takes
    // this one's place in the message. A name already taken gives EEXIST, which skips the link:
    // the new part is dropped and the older archive stays as it was.
    int err = errno;
    // A share mounted over NFS refuses every rename flag: the archive is finished, so it takes its name by a link.
    if ((err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && (err = link_into_place(part, target)) == 0)
      return target;
    drop_part();
    return std::unexpected("Falha ao compactar arquivo .zip de backup: " + platform::system_error_text(err));
  }
  return target;
}

// For pid 4321 and /tmp this gives "/tmp/quintavelor_bkp_4321_XXXXXX". The underscore after the
// pid must stay, since named_pid needs a separator to recognise the number.
std::string work_folder_pattern(std::string_view prefix) {
  std::error_code ec;
  return (fs::temp_directory_path(ec) / (std::string(prefix) + std::to_string(::getpid()) + "_XXXXXX")).string();
}

void clear_dead_runs_leftovers(const fs::path& backup_folder) { clear_leftovers(backup_folder); }

BackupLock::~BackupLock() {
  // An empty path marks a moved-from lock, which must not remove the file its successor now owns.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

fs::path backup_lock_path() { return app_data_dir() / "backup.lock"; }

namespace {

// The pid a lock names, when it names one.
std::optional<pid_t> lock_owner(const fs::path& p) {
  const std::string text = read_small_file(p).value_or("");
  if (!text.starts_with("pid=")) return std::nullopt;
  const auto end = text.find(' ');
  try {
    // In "pid=4321 at=..." the space is at 8, so four characters from position 4 are read. stol
    // throws on an empty or oversized number, and the handler below turns that into "no pid".
    const long v = std::stol(text.substr(4, end == std::string::npos ? std::string::npos : end - 4));
    if (v <= 0) return std::nullopt;
    return static_cast<pid_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// A lock is left by a dead run when it is older than two hours, or when the
// process it names no longer exists.
bool lock_is_stale(const fs::path& p) {
  std::error_code ec;
  const auto mt = fs::last_write_time(p, ec);
  if (!ec && mt < fs::file_time_type::clock::now() - kStaleAfter) return true;
  // A fresh lock without a readable pid is not stale: it may have been created a moment ago and
  // not be written yet, so it can go only by age.
  if (auto pid = lock_owner(p); pid && ::kill(*pid, 0) != 0 && errno == ESRCH) return true;
  return false;
}

}  // namespace

// An error holding no text means busy and one holding a text means failure; callers must tell the
// two apart to choose their message.
std::expected<BackupLock, std::optional<std::string>> acquire_backup_lock() {
  const fs::path path = backup_lock_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(std::optional<std::string>("Falha ao preparar pasta de controle do backup: " + ec.message()));
  // The take-over and the creation are one step among processes, so that two
  // runs never both remove a stale lock and then both create one.
  const fs::path guard_path = path.string() + ".guard";
  // The guard file is left on disk on purpose of the exclusion: the flock on it counts, not its
  // existence. If it cannot be opened the call goes on, and O_EXCL below still lets just one
  // process create the lock.
  const int guard = ::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (guard >= 0)
    while (::flock(guard, LOCK_EX) != 0 && errno == EINTR) {
    }
  // Closing the descriptor releases the flock, so the guard covers everything down to each return,
  // including the writing of the pid.
  struct Unguard {
    int fd;
    ~Unguard() {
      if (fd >= 0) ::close(fd);
    }
  } unguard{guard};
  if (fs::exists(path, ec) && lock_is_stale(path)) fs::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    // Whoever holds the file at this point was not found stale, so this is the busy answer and not
    // a failure.
    if (errno == EEXIST) return std::unexpected(std::optional<std::string>());
    return std::unexpected(std::optional<std::string>("Falha ao bloquear execução simultânea de backup: " +
                                                      platform::system_error_text(errno)));
  }
  // lock_owner depends on this form: "pid=" at the very start and a space after the number. A
  // failed write is ignored and leaves a lock that only its age can free.
  const std::string text =
      "pid=" + std::to_string(::getpid()) + " at=" + rfc3339_utc(system_clock::now()) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  return BackupLock(path);
}

json backup_schedule_status() {
  const BackupSchedule s = load_backup_schedule();
  json state = load_schedule_state();
  const CloudBackupPrefs prefs = cloud_backup_prefs();
  // The cloud error comes from the cloud preferences, not from the stored state, and is null when
  // there is none.
  state["cloudError"] = prefs.cloud_last_error ? json(*prefs.cloud_last_error) : json();
  json settings = schedule_settings_json(s);
  settings["cloudEnabled"] = prefs.cloud_backup_enabled;
  auto next = next_backup_run(s, system_clock::now());
  return json{{"settings", std::move(settings)}, {"state", std::move(state)}, {"nextRun", next ? json(*next) : json()}};
}

namespace {

// A missing or unreadable record counts as not fresh and leads to a new inspection.
bool verification_is_fresh(const json& state) {
  auto v = state.find("verification");
  if (v == state.end() || !v->is_object()) return false;
  auto at = v->find("verifiedAt");
  if (at == v->end() || !at->is_string()) return false;
  auto t = parse_rfc3339(at->get_ref<const std::string&>());
  if (!t) return false;
  const auto age = system_clock::now() - *t;
  // 604800 seconds are seven days; an age of exactly that is already too old. A time in the future
  // gives a negative age and is refused too, so a clock set back cannot put off the inspection.
  return age >= seconds(0) && age < seconds(604800);
}

}  // namespace

std::expected<json, std::string> run_unified_backup(const db::DbPool& pool, bool manual,
                                                    const std::optional<std::string>& slot, const BackupTools& tools) {
  // Held until the function returns, so pruning, the cloud copy and the inspection are covered as
  // well as the archive.
  auto lock = acquire_backup_lock();
  // Nothing is recorded here: being busy or unable to lock does not enter the history as a failed
  // backup.
  if (!lock) return std::unexpected(lock.error() ? *lock.error() : std::string(kBackupBusy));
  const BackupSchedule s = load_backup_schedule();
  const fs::path folder = backup_dir();
  // The schedule's id follows the prefix, and the same id is given to the pruning below. The UUID
  // keeps two runs within one second apart.
  const std::string name = std::string(kScheduledArchivePrefix) + s.id.value_or("") + "-" +
                           local_time_text("%Y%m%dT%H%M%S") + "-" + users::new_uuid_v4() + ".zip";
  auto archive = create_backup_file(folder, name, tools);
  if (!archive) {
    record_backup_failure(archive.error(), manual, slot);
    return std::unexpected(archive.error());
  }
  // Comes only after the new archive is complete, so a failed run does not cost an older one.
  // Without an id nothing is pruned.
  if (s.id) (void)prune_scheduled_backups(folder, s.keep, *s.id);
  record_backup_run(*archive, manual, slot);
  // The cloud operation keeps its own outcome as the last cloud error; the
  // run succeeds either way.
  if (cloud_backup_prefs().cloud_backup_enabled)
    (void)cloud_recovery_dispatch(pool, "cloud.backup.run", json{{"filePath", archive->string()}});
  // Inspects the live database, not the archive just made. Its failure is ignored and stores no
  // record, so the next run tries again.
  if (s.verify_enabled && !verification_is_fresh(load_schedule_state())) (void)verify_and_record(pool);
  return backup_schedule_status();
}

// Failures, busy included, come back inside the JSON and are not written to the history; only a
// success is recorded, as manual and without a slot.
json run_full_backup(const BackupTools& tools) {
  auto lock = acquire_backup_lock();
  if (!lock)
    return json{{"success", false}, {"message", lock.error() ? *lock.error() : std::string(kBackupBusyWait)}};
  // There is no random part: a second archive within the same second is refused by the final
  // rename and reported as a failure.
  const std::string name = "backup_completo_Quintavelor_" + local_time_text("%Y-%m-%d_%H%M%S") + ".zip";
  auto archive = create_backup_file(backup_dir(), name, tools);
  if (!archive) return json{{"success", false}, {"message", archive.error()}};
  record_backup_run(*archive, true, std::nullopt);
  return json{{"success", true},
              {"canceled", false},
              {"filePath", archive->string()},
              {"message", "Backup completo salvo em " + archive->string()}};
}

// Used for the live database and, before a restore swaps the files, for the restored one. Any
// failing query ends it, so a database lacking one of the counted tables is refused.
db::ClientResult<json> inspect_connection(db::Connection& c) {
  auto version = c.query("SELECT MAX(VERSAO) FROM SCHEMA_INFO");
  if (!version) return std::unexpected(version.error());
  if (version->empty())
    return std::unexpected(db::ClientError::other("Estrutura restaurada inválida: SCHEMA_INFO vazio."));
  const auto& v = version->front().at(0).value;
  // MAX over an empty table still returns one row, holding NULL; it is not an integer, so it is
  // refused here rather than by the check for no rows.
  if (!std::holds_alternative<int64_t>(v) || std::get<int64_t>(v) < 3)
    return std::unexpected(db::ClientError::other("Estrutura restaurada inválida: versão menor que 3."));
  const int64_t schema_version = std::get<int64_t>(v);
  // Asks for ESTOQUE as a real table: a view has RDB$VIEW_BLR set and does not count, and
  // PRODUTOS_SERVICOS is then counted instead. The names are trimmed because the system table pads
  // them with blanks.
  auto estoque = c.query(
      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = 'ESTOQUE' AND "
      "RDB$VIEW_BLR IS NULL");
  if (!estoque) return std::unexpected(estoque.error());
  const bool has_estoque = !estoque->empty();
  json counts = json::object();
  // Fixed names of the system's own tables, never input.
  for (const char* table : {"USUARIOS", "CLIENTES", has_estoque ? "ESTOQUE" : "PRODUTOS_SERVICOS", "VENDAS",
                            "VENDA_ITENS", "ORDENS_SERVICO", "CONTAS_RECEBER", "CAIXA_SESSOES"}) {
    auto rows = c.query(std::string("SELECT COUNT(*) AS TOTAL FROM ") + table);
    if (!rows) return std::unexpected(rows.error());
    int64_t n = 0;
    if (!rows->empty() && std::holds_alternative<int64_t>(rows->front().at(0).value))
      n = std::get<int64_t>(rows->front().at(0).value);
    counts[table] = n;
  }
  return json{{"schemaVersion", schema_version}, {"counts", std::move(counts)}};
}

std::expected<json, std::string> inspect_database(const db::DbPool& pool) {
  auto r = db::with_connection(pool, [](db::Connection& c) { return inspect_connection(c); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return *r;
}

std::expected<void, std::string> verify_and_record(const db::DbPool& pool) {
  auto result = inspect_database(pool);
  if (!result) return std::unexpected(result.error());
  const std::string at = rfc3339_utc(system_clock::now());
  // Only the "verification" entry is replaced; the rest of the state passes through untouched.
  update_schedule_state([&](json& state) {
    state["verification"] = json{{"success", true},
                                 {"verifiedAt", at},
                                 {"schemaVersion", (*result)["schemaVersion"]},
                                 {"counts", (*result)["counts"]}};
  });
  return {};
}

// False means there was nothing to do, whether on a terminal, with the schedule off, with no slot
// due or with the slot already served; an error means a backup was due and failed.
std::expected<bool, std::string> run_due_backup(const db::DbPool& pool, const BackupTools& tools) {
  if (is_terminal()) return false;
  const BackupSchedule s = load_backup_schedule();
  if (!s.enabled) return false;
  auto slot = due_backup_slot(s, system_clock::now());
  if (!slot) return false;
  const json state = load_schedule_state();
  // A slot is served when lastSlot names it or when the history holds a success for it. A failed
  // history entry alone does not block the slot, so a later call may try again.
  if (auto it = state.find("lastSlot"); it != state.end() && it->is_string() && *it == *slot) return false;
  if (auto h = state.find("history"); h != state.end() && h->is_array())
    for (const json& e : *h)
      if (e.is_object() && e.value("success", json()) == json(true) && e.value("slot", json()) == json(*slot))
        return false;
  auto r = run_unified_backup(pool, false, slot, tools);
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<void, std::string> run_scheduled_backup() {
  if (is_terminal()) return {};
  // Only the pool: the firewall rules and the terminals' listener belong to
  // the running program, not to this short start.
  db::OpenDatabaseSteps steps = db::system_open_database_steps();
  steps.provision = []() -> std::expected<void, std::string> { return {}; };
  auto pool = db::create_pool(steps);
  if (!pool) return std::unexpected("Falha ao conectar no Firebird para backup agendado: " + pool.error());
  // The boolean is dropped: "nothing due" and "backup made" both end the command as a success.
  auto r = run_due_backup(*pool);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Anything but a clear yes is off: a failed query, a missing row or a value that is not text gives
// false, so closing the program is not held up by an error here.
bool auto_backup_on_close_enabled(const db::DbPool& pool) {
  if (is_terminal()) return false;
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<bool> {
    auto rows = c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'AUTO_BACKUP_ON_CLOSE'");
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty() || !std::holds_alternative<std::string>(rows->front().at(0).value)) return false;
    // Blanks and case do not matter: " sim " becomes "SIM" and switches it on.
    const std::string v = upper_ascii(common::trim_unicode_ws(std::get<std::string>(rows->front().at(0).value)));
    return v == "1" || v == "TRUE" || v == "SIM" || v == "YES";
  });
  return r && *r;
}

// Needs a user object with a positive integer id before any permission is looked at; an id given
// as text or as a fraction is refused.
bool can_manage_backups(const json& payload) {
  if (!payload.is_object()) return false;
  auto u = payload.find("user");
  if (u == payload.end() || !u->is_object()) return false;
  auto id = u->find("id");
  if (id == u->end()) return false;
  // Must be tested before is_number_integer, which is true for unsigned values as well. The upper
  // bound is the largest signed 64-bit value, so a larger id is refused instead of wrapping to a
  // negative one.
  if (id->is_number_unsigned()) {
    if (id->get<uint64_t>() < 1 || id->get<uint64_t>() > 9223372036854775807ULL) return false;
  } else if (id->is_number_integer()) {
    if (id->get<int64_t>() < 1) return false;
  } else {
    return false;
  }
  bool admin = false;
  if (auto p = u->find("privilegio"); p != u->end() && p->is_string()) {
    const std::string v = common::ascii_lower(common::trim_unicode_ws(p->get_ref<const std::string&>()));
    admin = v == "admin" || v == "administrador";
  }
  // The settings flag comes with any settings leaf (a printer-only user holds
  // it), so the backup leaf decides whenever the tree holds it as a flag; the
  // flag stands in only for a tree without that leaf.
  const json::json_pointer ptr("/permissoes/gestao/configuracoes/backup");
  // A user who is not an administrator, with permConfig true but the backup leaf false, is refused
  // here and does not reach the flag below. An administrator passes whatever the leaf says.
  if (u->contains(ptr) && u->at(ptr).is_boolean()) return admin || u->at(ptr).get<bool>();
  if (auto pc = u->find("permConfig"); pc != u->end() && pc->is_boolean() && pc->get<bool>()) return true;
  return admin;
}

}  // namespace qv::upkeep

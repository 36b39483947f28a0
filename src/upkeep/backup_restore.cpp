#include "upkeep/backup_restore.hpp"

#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "db/catalogue_snapshot.hpp"
#include "db/connection.hpp"
#include "db/credentials.hpp"
#include "db/db_error.hpp"
#include "db/fb_client.hpp"
#include "db/fb_locator.hpp"
#include "db/install_config.hpp"
#include "db/schema_guards.hpp"
#include "db/schema_runner.hpp"
#include "platform/child_process.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestoringInfix = ".restoring-";
// An archive may unpack to at most this many times its own size, or to the
// floor when that is more: a backup of a nearly empty database compresses
// beyond the factor, a bomb far beyond both. A year of fiscal XML in a real
// backup deflates some 15 times, so the factor stays well above what data
// does and well below the thousandfold of a bomb.
constexpr uintmax_t kUnpackFactor = 100;
constexpr uintmax_t kUnpackFloor = uintmax_t{512} << 20;

uintmax_t unpack_limit(uintmax_t archive_size) { return std::max(archive_size * kUnpackFactor, kUnpackFloor); }

struct Tool {
  bool started = false;
  std::string start_error;
  bool ok = false;
  std::string out;
  std::string err;
};

Tool run_tool(const BackupTools& t, const platform::ChildCommand& c) {
  Tool o;
  auto r = t.tools.run(c);
  if (!r) {
    o.start_error = r.error().text;
    return o;
  }
  o.started = true;
  o.ok = r->succeeded();
  o.out = std::move(r->out);
  o.err = std::string(common::trim_unicode_ws(common::sanitize_utf8(r->err)));
  if (o.err.empty() && !o.ok) o.err = std::string(common::trim_unicode_ws(common::sanitize_utf8(o.out)));
  return o;
}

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

// The scratch database beside the live file; removed on every road out
// unless it became the live file.
class RestoringFile {
 public:
  explicit RestoringFile(fs::path p) : path_(std::move(p)) {}
  ~RestoringFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::string lower_extension(const fs::path& p) { return common::ascii_lower(p.extension().string()); }

// What the restore needs of the machine: the Firebird tools and the credentials.
struct Setup {
  fs::path gbak, gfix;
  db::DbCredentials creds;
  std::optional<std::string> role;
  fs::path live;
};

std::expected<Setup, std::string> restore_setup(const BackupTools& tools) {
  Setup s;
  auto fbclient = db::find_fbclient();
  if (!fbclient) return std::unexpected(std::string("Cliente Firebird não localizado para restaurar backup."));
  const fs::path fb_folder = fbclient->parent_path();
  if (fb_folder.empty()) return std::unexpected(std::string("Diretório do Firebird inválido."));
  std::error_code ec;
  auto gbak = tools.tools.find_tool("gbak");
  if (!gbak || !fs::is_regular_file(*gbak, ec))
    return std::unexpected("Utilitário gbak não encontrado em '" + fb_folder.string() + "'.");
  // Without gfix the live file cannot be let go by the server, and a rename
  // under a running server leaves it writing the old file.
  auto gfix = tools.tools.find_tool("gfix");
  if (!gfix || !fs::is_regular_file(*gfix, ec))
    return std::unexpected("Utilitário gfix não encontrado em '" + fb_folder.string() + "'.");
  s.gbak = *gbak;
  s.gfix = *gfix;
  auto creds = db::load_db_credentials(db::CredentialKind::Backup);
  if (!creds) {
    creds = db::load_db_credentials(db::CredentialKind::App);
    if (!creds) return std::unexpected(creds.error());
  }
  s.creds = *creds;
  s.role = backup_role_for(creds->user, creds->role);
  s.live = db::database_file_setting();
  return s;
}

platform::ChildCommand tool_command(const Setup& s, const fs::path& program, std::vector<std::string> head,
                                    std::vector<std::string> tail) {
  platform::ChildCommand c{.program = program};
  c.args = std::move(head);
  if (s.role) {
    c.args.push_back("-role");
    c.args.push_back(*s.role);
  }
  for (auto& a : tail) c.args.push_back(std::move(a));
  db::set_tool_environment(c, program, s.creds.user, s.creds.password);
  return c;
}

SwapHooks hooks_for(const Setup& s, const BackupTools& tools) {
  const std::string live = db::owner_connection_string(s.live.string());
  SwapHooks h;
  h.shut_down = [&s, &tools, live]() -> std::expected<void, std::string> {
    Tool o = run_tool(tools, tool_command(s, s.gfix, {"-shut", "full", "-force", "0"}, {live}));
    if (!o.started) return std::unexpected("Falha ao desligar o banco ativo com gfix: " + o.start_error);
    if (!o.ok) return std::unexpected("Falha ao desligar o banco ativo com gfix: " + o.err);
    return {};
  };
  h.bring_online = [&s, &tools, live] { (void)run_tool(tools, tool_command(s, s.gfix, {"-online"}, {live})); };
  return h;
}

// The archive's entries as bsdtar lists them ("mode links owner group size
// month day time name"): refused when one is neither a file nor a folder, or
// when the whole would unpack past the limit.
std::expected<void, std::string> check_archive_listing(const BackupTools& tools, const fs::path& archiver,
                                                       const fs::path& zip, uintmax_t zip_size) {
  Tool o = run_tool(tools, {.program = archiver, .args = {"-tvf", zip.string()}});
  if (!o.started) return std::unexpected("Falha ao descompactar arquivo .zip de backup: " + o.start_error);
  if (!o.ok) return std::unexpected("Arquivo .zip de backup inválido ou corrompido: " + o.err);
  const uintmax_t limit = unpack_limit(zip_size);
  uintmax_t total = 0;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (common::trim_unicode_ws(line).empty()) continue;
    std::istringstream f(line);
    std::string mode, links, owner, group;
    uintmax_t size = 0;
    if (!(f >> mode >> links >> owner >> group >> size) || mode.empty())
      return std::unexpected(std::string("Arquivo .zip de backup inválido ou corrompido: listagem ilegível."));
    if (mode[0] != '-' && mode[0] != 'd')
      return std::unexpected(std::string("Arquivo .zip de backup inválido ou corrompido: contém links."));
    total += size;
    if (total > limit)
      return std::unexpected(
          std::string("Arquivo .zip de backup inválido ou corrompido: conteúdo excede o limite de segurança."));
  }
  return {};
}

fs::path archiver_of(const BackupTools& t) {
  if (!t.archiver.empty()) return t.archiver;
  std::error_code ec;
  for (const char* p : {"/usr/bin/bsdtar", "/bin/bsdtar"})
    if (fs::is_regular_file(p, ec)) return p;
  return "/usr/bin/bsdtar";
}

// The gbak file at the archive's root: "Quintavelor.fbk", else the first
// regular file whose extension is fbk in any case. Links are never followed.
std::optional<fs::path> root_gbak_file(const fs::path& folder) {
  std::error_code ec;
  const fs::path named = folder / std::string(kFbkName);
  if (fs::is_regular_file(fs::symlink_status(named, ec))) return named;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), se))) continue;
    if (lower_extension(it->path()) == ".fbk") return it->path();
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> extract_archive(const BackupTools& tools, const fs::path& zip,
                                                     const fs::path& folder) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(zip, ec);
  const fs::path archiver = archiver_of(tools);
  if (auto r = check_archive_listing(tools, archiver, zip, ec ? 0 : size); !r) return std::unexpected(r.error());
  // Never -P: bsdtar then refuses ".." and strips a leading "/", so that
  // nothing lands outside the private folder. prlimit caps each file in
  // case an entry unpacks to more than it declared.
  const uintmax_t cap = unpack_limit(ec ? 0 : size);
  platform::ChildCommand c;
  const fs::path prlimit = "/usr/bin/prlimit";
  std::vector<std::string> args = {"-xf", zip.string(), "-C", folder.string(), "--no-same-owner"};
  if (fs::is_regular_file(prlimit, ec)) {
    c.program = prlimit;
    c.args = {"--fsize=" + std::to_string(cap), "--", archiver.string()};
    c.args.insert(c.args.end(), args.begin(), args.end());
  } else {
    c.program = archiver;
    c.args = args;
  }
  Tool o = run_tool(tools, c);
  if (!o.started) return std::unexpected("Falha ao descompactar arquivo .zip de backup: " + o.start_error);
  if (!o.ok) return std::unexpected("Arquivo .zip de backup inválido ou corrompido: " + o.err);
  auto g = root_gbak_file(folder);
  if (!g) return std::unexpected(std::string("O arquivo .zip selecionado não contém um backup Firebird (.fbk)."));
  return *g;
}

// A killed restore leaves its scratch database beside the live one.
void clear_restoring_leftovers(const fs::path& live) {
  const std::string prefix = live.filename().string() + std::string(kRestoringInfix);
  std::error_code ec;
  for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), se))) continue;
    fs::remove(it->path(), se);
  }
}

bool valid_target(const fs::path& p) {
  return p.is_absolute() && !path_has_parent_component(p.string());
}

}  // namespace

SwapHooks gfix_swap_hooks(const BackupTools& tools) {
  // The tools are looked for only when the swap's own checks have passed.
  auto setup = std::make_shared<std::optional<Setup>>();
  SwapHooks h;
  h.shut_down = [setup, &tools]() -> std::expected<void, std::string> {
    auto s = restore_setup(tools);
    if (!s) return std::unexpected(s.error());
    *setup = std::move(*s);
    return hooks_for(**setup, tools).shut_down();
  };
  h.bring_online = [setup, &tools] {
    if (*setup) hooks_for(**setup, tools).bring_online();
  };
  h.before_activate = tools.before_activate;
  return h;
}

std::expected<fs::path, std::string> swap_database_file(const fs::path& candidate, const fs::path& target,
                                                        const SwapHooks& hooks) {
  std::error_code ec;
  if (!valid_target(candidate) || !fs::is_regular_file(candidate, ec))
    return std::unexpected(std::string("Arquivo candidato para restauração inválido ou inexistente."));
  if (!valid_target(target)) return std::unexpected(std::string("Caminho do banco alvo inválido."));
  if (lower_extension(target) != ".fdb")
    return std::unexpected(std::string("A restauração só pode substituir arquivos de banco Firebird (.fdb)."));
  if (!fs::exists(target, ec)) return std::unexpected(std::string("Arquivo de banco alvo não encontrado."));
  auto token = random_hex_token();
  if (!token) return std::unexpected("Falha ao preparar arquivo temporário: " + token.error());
  const std::string t = target.string();
  if (common::sanitize_utf8(t) != t) return std::unexpected(std::string("Caminho do banco inválido."));
  const fs::path pending = t + ".pending-" + *token;
  const fs::path kept = t + ".before-restore-" + *token;

  auto drop_pending = [&] {
    std::error_code ignored;
    fs::remove(pending, ignored);
  };
  if (!fs::copy_file(candidate, pending, fs::copy_options::none, ec)) {
    drop_pending();
    return std::unexpected("Falha ao preparar arquivo temporário: " + ec.message());
  }
  // The server writes the file: it takes the live file's owner and mode.
  struct stat live_stat {};
  if (::stat(target.c_str(), &live_stat) == 0) {
    (void)!::chown(pending.c_str(), live_stat.st_uid, live_stat.st_gid);
    ::chmod(pending.c_str(), live_stat.st_mode & 07777);
  }
  if (FILE* f = ::fopen(pending.c_str(), "r+")) {
    ::fflush(f);
    ::fsync(::fileno(f));
    ::fclose(f);
  }
  if (hooks.shut_down)
    if (auto r = hooks.shut_down(); !r) {
      drop_pending();
      return std::unexpected(r.error());
    }
  auto online = [&] {
    if (hooks.bring_online) hooks.bring_online();
  };
  if (::rename(target.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    drop_pending();
    online();
    return std::unexpected("Falha ao mover banco anterior: " + platform::system_error_text(err));
  }
  if (hooks.before_activate) hooks.before_activate();
  if (::rename(pending.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!fs::exists(target, ec) && fs::exists(kept, ec)) (void)::rename(kept.c_str(), target.c_str());
    drop_pending();
    online();
    return std::unexpected("Falha ao ativar o novo banco: " + platform::system_error_text(err));
  }
  drop_pending();
  online();
  return kept;
}

namespace {

// Right after the swap the server may still hold the shut-down file it had
// open under that name until its last attachment is gone, and answers
// "shutdown" for it: the restored file is in place, so the grant is asked
// again for a few seconds instead of calling a done restore a failure.
db::TextResult<> grant_after_swap(const db::ToolEnv& tools) {
  for (int attempt = 1;; ++attempt) {
    auto g = db::grant_app_permissions(tools);
    if (g || attempt == 20 || g.error().find("shutdown") == std::string::npos) return g;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

fs::path restore_journal_path(const fs::path& live) { return live.string() + ".restore-journal"; }

std::string current_boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  return text ? std::string(common::trim_ascii_ws(*text)) : std::string();
}

std::expected<void, std::string> write_restore_journal(const RestoreJournal& j) {
  json doc{{"live", j.live.string()}, {"kept", j.kept.string()}, {"fresh", j.fresh.string()},
                 {"pid", static_cast<long long>(j.pid)}, {"step", j.step}};
  if (!j.boot.empty()) doc["boot"] = j.boot;
  const fs::path path = restore_journal_path(j.live);
  if (auto w = write_json_file(path, doc); !w) return w;
  // The step must be on the disk before the step itself is.
  if (FILE* f = ::fopen(path.c_str(), "r")) {
    ::fsync(::fileno(f));
    ::fclose(f);
  }
  if (FILE* d = ::fopen(path.parent_path().c_str(), "r")) {
    ::fsync(::fileno(d));
    ::fclose(d);
  }
  return {};
}

std::optional<RestoreJournal> read_restore_journal(const fs::path& live) {
  auto text = read_small_file(restore_journal_path(live));
  if (!text) return std::nullopt;
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto str = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RestoreJournal j{
      .live = str("live"), .kept = str("kept"), .fresh = str("fresh"), .pid = 0, .step = str("step"), .boot = str("boot")};
  if (auto it = doc.find("pid"); it != doc.end() && it->is_number_integer()) j.pid = static_cast<pid_t>(it->get<long long>());
  // Only files beside the live one, of the names a restore gives them.
  const std::string base = live.string();
  if (j.live != live || !j.kept.string().starts_with(base + ".before-restore-") ||
      !j.fresh.string().starts_with(base + std::string(kRestoringInfix)) ||
      path_has_parent_component(j.kept.string()) || path_has_parent_component(j.fresh.string()))
    return std::nullopt;
  return j;
}

std::optional<std::string> settle_interrupted_restore(const BackupTools& tools) {
  const fs::path live = db::database_file_setting();
  if (!valid_target(live)) return std::nullopt;
  std::error_code ec;
  const fs::path journal_path = restore_journal_path(live);
  if (!fs::exists(journal_path, ec)) return std::nullopt;
  auto j = read_restore_journal(live);
  if (!j) {
    fs::remove(journal_path, ec);
    return std::string("Registro de restauração ilegível descartado.");
  }
  // A restore still running in another process is its own to finish. One
  // run by another user of the machine cannot be signalled from here (EPERM)
  // and runs all the same: only a process that is gone leaves its swap. A
  // journal of an earlier boot (the machine lost power mid-swap) names a pid
  // that some other process may hold now: that restore is gone for certain.
  const bool this_boot = j->boot.empty() || j->boot == current_boot_id();
  if (this_boot && j->pid > 0 && j->pid != ::getpid() && !(::kill(j->pid, 0) != 0 && errno == ESRCH))
    return std::nullopt;
  std::string outcome;
  if (j->step != kStepOnline) {
    // The files first, with no server needed: a start must never find the
    // live name empty (provisioning would make a new database there).
    const bool live_there = fs::exists(live, ec);
    if (j->step == kStepShut || (j->step == kStepMoveLive && live_there)) {
      outcome = "Restauração interrompida antes da troca: o banco anterior foi mantido.";
    } else if (!live_there && fs::exists(j->fresh, ec) && ::rename(j->fresh.c_str(), live.c_str()) == 0) {
      outcome = "Restauração interrompida concluída: o banco restaurado está ativo.";
    } else if (!live_there && fs::exists(j->kept, ec) && ::rename(j->kept.c_str(), live.c_str()) == 0) {
      outcome = "Restauração interrompida desfeita: o banco anterior foi mantido.";
    } else if (live_there) {
      outcome = "Restauração interrompida concluída: o banco restaurado está ativo.";
    } else {
      return std::string("Restauração interrompida: nenhum arquivo de banco encontrado para reabrir.");
    }
    if (fs::exists(j->fresh, ec)) fs::remove(j->fresh, ec);
    j->step = std::string(kStepOnline);
    if (auto w = write_restore_journal(*j); !w) return outcome + " " + w.error();
    db::reset_all_schema_checks();
  }
  // Then the live file back online, which needs the server: until that
  // succeeds the journal stays, and the next start tries again.
  auto setup = restore_setup(tools);
  if (!setup) return outcome + " Banco ainda não reaberto: " + setup.error();
  Tool o = run_tool(tools, tool_command(*setup, setup->gfix, {"-online"}, {db::owner_connection_string(live.string())}));
  // gfix refuses to bring online a database that is online already ("Target
  // shutdown mode is invalid"): that is the state wanted.
  const bool online = o.started && (o.ok || o.err.find("shutdown mode is invalid") != std::string::npos);
  if (!online) return outcome + " Banco ainda não reaberto: " + (o.started ? o.err : o.start_error);
  fs::remove(journal_path, ec);
  return outcome.empty() ? std::string("Banco restaurado reaberto.") : outcome + " Banco reaberto.";
}

std::expected<json, std::string> restore_backup_file(const fs::path& backup, const BackupTools& tools) {
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec))
    return std::unexpected("Arquivo de backup '" + backup.string() + "' não encontrado.");
  auto setup = restore_setup(tools);
  if (!setup) return std::unexpected(setup.error());
  const Setup& s = *setup;
  if (!valid_target(s.live) || !fs::is_regular_file(s.live, ec))
    return std::unexpected(std::string("Arquivo de banco alvo não encontrado."));

  const std::string ext = lower_extension(backup);
  if (ext != ".zip" && ext != ".fbk")
    return std::unexpected(std::string("Formato de backup não suportado para restauração via gbak (use .zip ou .fbk)."));

  std::string pattern = work_folder_pattern(kRestoreWorkPrefix);
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("Falha ao criar pasta temporária de restauração: " + platform::system_error_text(errno));
  TempFolder temp(pattern);

  fs::path gbak_file = backup;
  if (ext == ".zip") {
    auto g = extract_archive(tools, backup, temp.path());
    if (!g) return std::unexpected(g.error());
    gbak_file = *g;
    // The unpacked copy of the shop's data is this user's alone.
    std::error_code pe;
    for (fs::recursive_directory_iterator it(temp.path(), pe), end; !pe && it != end; it.increment(pe))
      if (fs::is_regular_file(fs::symlink_status(it->path(), pe))) ::chmod(it->path().c_str(), 0600);
  }

  // The test restore is the new database itself, beside the live one.
  clear_restoring_leftovers(s.live);
  auto token = random_hex_token();
  if (!token) return std::unexpected("Falha ao validar restauração com gbak: " + token.error());
  RestoringFile fresh(s.live.string() + std::string(kRestoringInfix) + std::to_string(::getpid()) + "-" + *token);
  Tool test = run_tool(tools, tool_command(s, s.gbak, {"-c"},
                                           {gbak_file.string(), db::owner_connection_string(fresh.path().string())}));
  if (!test.started) return std::unexpected("Falha ao validar restauração com gbak: " + test.start_error);
  if (!test.ok || !fs::is_regular_file(fresh.path(), ec)) {
    // gbak's own words are for whoever reads the log.
    std::fprintf(stderr, "[Quintavelor Backup] gbak recusou o backup na validação de restauração: %s\n",
                 test.err.c_str());
    return std::unexpected(
        "O backup falhou na validação de restauração: o arquivo está incompleto, corrompido ou não é um backup "
        "do banco de dados. O detalhe técnico foi registrado no log do programa.");
  }

  // The restored file must be a database of this system.
  {
    auto fbclient = db::find_fbclient();
    auto client = fbclient ? db::load_fb_client(*fbclient)
                           : db::ClientResult<std::shared_ptr<const db::FbClient>>(
                                 std::unexpected(db::ClientError::other("Cliente Firebird não localizado.")));
    if (!client) return std::unexpected("O backup falhou na validação de restauração: " + client.error().text());
    db::ConnectParams p{.host = db::database_host(),
                        .port = db::database_port(),
                        .database = fresh.path().string(),
                        .user = s.creds.user,
                        .password = s.creds.password,
                        .role = s.role.value_or("")};
    auto conn = db::Connection::open(*client, p);
    if (!conn)
      return std::unexpected("O backup falhou na validação de restauração: " +
                             db::db_error_message(db::DbError::fb(conn.error())));
    auto inspected = inspect_connection(**conn);
    if (!inspected) return std::unexpected(inspected.error().text());
  }

  auto kept_hooks = hooks_for(s, tools);
  const fs::path kept = s.live.string() + ".before-restore-" + *token;
  // Each step of the swap is written down before it is taken, so that a start
  // after a crash at any instant finishes it or undoes it.
  RestoreJournal journal{
      .live = s.live, .kept = kept, .fresh = fresh.path(), .pid = ::getpid(), .step = {}, .boot = current_boot_id()};
  auto step = [&](std::string_view name) -> std::expected<void, std::string> {
    journal.step = std::string(name);
    if (auto w = write_restore_journal(journal); !w)
      return std::unexpected("Falha ao registrar a troca do banco restaurado: " + w.error());
    if (tools.at_swap_step) tools.at_swap_step(name);
    return {};
  };
  auto forget = [&] {
    std::error_code ignored;
    fs::remove(restore_journal_path(s.live), ignored);
  };
  if (auto r = step(kStepShut); !r) return std::unexpected(r.error());
  if (auto r = kept_hooks.shut_down(); !r) {
    forget();
    return std::unexpected(r.error());
  }
  if (auto r = step(kStepMoveLive); !r) {
    kept_hooks.bring_online();
    forget();
    return std::unexpected(r.error());
  }
  if (::rename(s.live.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    kept_hooks.bring_online();
    forget();
    return std::unexpected("Falha ao substituir banco ativo com gbak: " + platform::system_error_text(err));
  }
  if (tools.before_activate) tools.before_activate();
  if (auto r = step(kStepActivate); !r) {
    (void)::rename(kept.c_str(), s.live.c_str());
    kept_hooks.bring_online();
    forget();
    return std::unexpected(r.error());
  }
  if (::rename(fresh.path().c_str(), s.live.c_str()) != 0) {
    const int err = errno;
    if (!fs::exists(s.live, ec)) (void)::rename(kept.c_str(), s.live.c_str());
    kept_hooks.bring_online();
    forget();
    return std::unexpected("Falha ao substituir banco ativo com gbak: " + platform::system_error_text(err));
  }
  (void)step(kStepOnline);
  // gbak makes the restored file online already; the call is for a file a
  // server held shut under the same name, and is harmless otherwise.
  kept_hooks.bring_online();
  forget();
  fresh.release();
  // Another database is live now: what the schema steps remember of the old
  // one must go even if the grant below fails and the call ends there.
  db::reset_all_schema_checks();

  db::ToolEnv user_tools = tools.tools;
  user_tools.time_limit = db::kDdlTimeLimit;
  (void)db::ensure_backup_user(std::nullopt, user_tools);
  if (auto g = grant_after_swap(user_tools); !g) return std::unexpected(g.error());
  return json{{"success", true},
              {"canceled", false},
              {"restoredFrom", backup.string()},
              {"message", "Backup restaurado com sucesso."}};
}

void after_restore(const db::DbPool& pool, const BackupTools& tools) {
  db::reset_all_schema_checks();
  if (db::get_install_config().install_role == "terminal") return;
  db::forget_catalogue_snapshot(pool);
  db::ToolEnv user_tools = tools.tools;
  user_tools.time_limit = db::kDdlTimeLimit;
  // The shut-down ended every attachment of the caller's pool, which the
  // shell rebuilds after the call: the upgrade runs on a pool of its own.
  if (auto fresh = db::build_pool(pool.config())) {
    (void)db::run_migrations(*fresh);
    fresh->close();
  }
  (void)db::grant_app_permissions(user_tools);
}

}  // namespace qv::upkeep

/*
 * Turns a saved schedule into one line of the user's crontab, or takes that line away.
 * register_backup_task builds the new line first, then reads the whole table, drops the lines that
 * end with the tag, appends the new one and writes everything back. The tag is the sole link
 * between runs: nothing else records that a line was installed, so the text that ends the line and
 * the test that finds it must stay in step.
 */
#include "upkeep/backup_task.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/text.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoExecutable = "Não foi possível localizar o executável para registrar a tarefa no crontab.";
constexpr std::string_view kNoDay = "Nenhum dia válido selecionado para a tarefa no crontab.";
constexpr std::string_view kNotStarted = "Agendamento salvo, mas falhou ao acionar o crontab: ";
constexpr std::string_view kNotRegistered =
    "Agendamento salvo, mas não foi possível registrar a tarefa no crontab para executar com o programa fechado: ";

// The variables that move the program's folders; never a password.
constexpr const char* kCarriedVariables[] = {
    "APPDATA",          "LOCALAPPDATA",          "XDG_DATA_HOME",  "ProgramData",
    "QUINTAVELOR_DB_DIR", "QUINTAVELOR_DB_FILE", "QUINTAVELOR_DB_HOST", "QUINTAVELOR_DB_PORT",
    "QUINTAVELOR_DB_CREDENTIALS_FILE", "QUINTAVELOR_BACKUP_CREDENTIALS_FILE", "QUINTAVELOR_INSTALL_CONFIG_FILE",
    "QUINTAVELOR_MACHINE_KEY_FILE", "QUINTAVELOR_FBCLIENT",
};

// Single-quoted for the shell that cron starts; cron turns a bare "%" into a
// line break, so it is escaped.
std::optional<std::string> shell_quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '\'')
      out += "'\\''";
    else if (c == '%')
      out += "\\%";
    else
      out += c;
  }
  return out + "'";
}

// A last line without a newline is still returned, and joined ends each line with one, so a
// rewritten table satisfies cron's need for a final newline.
std::vector<std::string> lines_of(const std::string& table) {
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The tag must be the very end of the line: with even a space added after it, the line counts as
// foreign and is kept.
bool is_our_line(const std::string& line) {
  return line.size() >= kBackupTaskTag.size() && line.ends_with(kBackupTaskTag);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::expected<std::string, std::string> backup_task_line(const BackupSchedule& s, const fs::path& exe) {
  std::string days;
  bool seen[7] = {};
  for (uint8_t d : s.days) {
    // The range test comes first because it guards the index into seen. Days {1, 1, 9, 5} give
    // "1,5", in the schedule's own order.
    if (d > 6 || seen[d]) continue;
    seen[d] = true;
    if (!days.empty()) days += ",";
    days += std::to_string(d);
  }
  if (days.empty()) return std::unexpected(std::string(kNoDay));
  auto t = parse_schedule_time(s.time);
  if (!t) return std::unexpected(std::string(kNotRegistered) + "horário inválido.");
  char when[16];
  // Cron wants the minute before the hour: "18:00" becomes "00 18".
  std::snprintf(when, sizeof when, "%02d %02d", t->minute, t->hour);
  std::string line = std::string(when) + " * * " + days + " ";
  for (const char* name : kCarriedVariables) {
    const char* v = std::getenv(name);
    // Cron starts jobs with a sparse environment, so the values in force now are copied into the
    // line; unset and empty ones are left out.
    if (!v || !*v) continue;
    auto q = shell_quoted(v);
    if (!q) return std::unexpected(std::string(kNotRegistered) + "a variável " + name + " contém quebra de linha.");
    line += std::string(name) + "=" + *q + " ";
  }
  auto q = shell_quoted(exe.string());
  if (!q) return std::unexpected(std::string(kNotRegistered) + "o caminho do executável contém quebra de linha.");
  // The tag begins with "#", so the shell reads it as a comment and the program does not receive
  // it as an argument.
  return line + *q + " --run-scheduled-backup " + std::string(kBackupTaskTag);
}

std::optional<std::string> register_backup_task(const BackupSchedule& s, platform::TaskScheduler& scheduler,
                                                std::optional<fs::path> exe) {
  const bool install = s.enabled && s.run_when_closed;
  std::optional<std::string> line;
  // The line is complete before the table is read, so a bad time, day or path returns its warning
  // with the crontab unchanged.
  if (install) {
    if (!exe) exe = platform::current_executable();
    if (!exe) return std::string(kNoExecutable);
    auto l = backup_task_line(s, *exe);
    if (!l) return l.error();
    line = *l;
  }
  auto current = scheduler.read();
  if (!current) {
    // An unreadable table is a warning just when a line had to be installed; with the task
    // switched off the save stays silent.
    if (!install) return std::nullopt;
    return std::string(current.error().not_started ? kNotStarted : kNotRegistered) +
           common::sanitize_utf8(current.error().text);
  }
  std::vector<std::string> kept;
  bool had_ours = false;
  // Every tagged line is dropped, so duplicates collapse into the single line appended below, and
  // foreign lines keep their order.
  for (auto& l : lines_of(*current)) {
    if (is_our_line(l))
      had_ours = true;
    else
      kept.push_back(std::move(l));
  }
  if (!install && !had_ours) return std::nullopt;  // nothing to remove: the crontab stays untouched
  if (line) kept.push_back(*line);
  auto w = scheduler.write(joined(kept));
  if (!install || w) return std::nullopt;
  // The tool speaks the system's language, perhaps not in UTF-8: the warning is stored as JSON.
  return std::string(w.error().not_started ? kNotStarted : kNotRegistered) + common::sanitize_utf8(w.error().text);
}

}  // namespace qv::upkeep

/*
 * Reads, checks and saves the automatic backup schedule, works out when a run is due or comes
 * next, keeps the record of past runs, and removes surplus archives. The schedule and the state
 * live in two JSON files under the app data directory. Schedule JSON passes through the validator,
 * which yields a normalized schedule or an error text; loading turns an error into defaults. State
 * changes go through one locked read, change and write cycle, which the run, failure and cloud
 * error recorders share. The due and next-run calculations take the schedule and the current time
 * as arguments and do not consult the recorded state.
 */
#include "upkeep/backup_schedule.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <mutex>

#include "common/local_time.hpp"
#include "common/text.hpp"
#include "db/credentials.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "users/session_user.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// False for empty text, so a caller that passes this check can hand the text to std::stoi without
// it throwing for want of digits. Signs, spaces and non-ASCII digits fail too.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A JSON integer that is not negative (1.5, 3.0, texts and the rest are not).
std::optional<uint64_t> non_negative_integer(const json& v) {
  // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
  // one above the int64 maximum would turn negative in the signed test below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Pads to two digits, 7 giving "07"; a longer number is not cut.
std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

}  // namespace

std::optional<std::string> read_small_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The type is checked on the open descriptor rather than the path, so the file that was checked
  // is the one that is read. Directories and devices yield nothing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is not an error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A read error drops what was already collected, so callers never parse a truncated text as
      // if it were the whole file.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Never throws on bad content: an unreadable file gives null and malformed JSON gives nlohmann's
// discarded value. Neither is an object, so callers need a single is_object test.
json read_json_file(const fs::path& p) {
  auto text = read_small_file(p);
  if (!text) return json();
  return json::parse(*text, nullptr, false);
}

// tm counts years from 1900 and months from 0, so tm_year 124, tm_mon 0, tm_mday 5 gives
// "2024-01-05".
std::string local_date_key(const std::tm& t) {
  return std::to_string(t.tm_year + 1900) + "-" + two(t.tm_mon + 1) + "-" + two(t.tm_mday);
}


// Weekdays are numbered as in tm_wday, 0 for Sunday to 6 for Saturday, the same range the
// validator accepts.
bool schedule_has_day(const BackupSchedule& s, int weekday) {
  return std::find(s.days.begin(), s.days.end(), static_cast<uint8_t>(weekday)) != s.days.end();
}

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<ScheduleTime> parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  // The length limit keeps std::stoi within range and also rejects seconds: in "07:05:00" the part
  // after the first colon is "05:00", five characters. One digit is enough on either side, so
  // "7:5" is read as 07:05.
  if (h.size() < 1 || h.size() > 2 || m.size() < 1 || m.size() > 2 || !all_digits(h) || !all_digits(m))
    return std::nullopt;
  const int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour >= 24 || minute >= 60) return std::nullopt;
  return ScheduleTime{hour, minute};
}

// The id becomes part of archive file names, so the alphabet leaves out '/' and '.', and the
// length is held to 64 characters.
bool is_schedule_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Compares whole path components, so "/a/../b" is caught while a folder named "a..b" is allowed.
bool path_has_parent_component(std::string_view path) {
  for (const auto& part : fs::path(std::string(path)))
    if (part == "..") return true;
  return false;
}

bool is_clean_absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path_has_parent_component(path);
}

// Stops at the first problem and returns its text for the user. A value that is not an object
// behaves like one with no members, so it fails at the days check; load_backup_schedule relies on
// this for missing or broken files.
std::expected<BackupSchedule, std::string> validate_backup_schedule(const json& value) {
  BackupSchedule s;
  auto member = [&](const char* name) -> const json* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  auto is_true = [](const json* v) { return v && v->is_boolean() && v->get<bool>(); };
  s.enabled = is_true(member("enabled"));
  s.run_when_closed = is_true(member("runWhenClosed"));
  const json* verify = member("verifyEnabled");
  // The opposite default to the two flags above: verification stays on unless the member is an
  // explicit false, so a missing or mistyped value does not switch it off.
  s.verify_enabled = !(verify && verify->is_boolean() && !verify->get<bool>());

  const json* days = member("days");
  if (!days || !days->is_array()) return std::unexpected(std::string("Dias inválidos."));
  std::vector<uint8_t> picked;
  for (const json& d : *days) {
    auto n = non_negative_integer(d);
    if (!n) return std::unexpected(std::string("Dia inválido na lista."));
    // Tested before the cast to uint8_t, which would otherwise wrap 256 to 0 and accept it as
    // Sunday.
    if (*n > 6) return std::unexpected(std::string("Dia da semana deve estar entre 0 (domingo) e 6 (sábado)."));
    picked.push_back(static_cast<uint8_t>(*n));
  }
  std::sort(picked.begin(), picked.end());
  // std::unique removes only neighbouring duplicates, hence the sort before it: [3, 1, 3] becomes
  // [1, 3].
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  if (picked.empty()) return std::unexpected(std::string("Selecione pelo menos um dia para o backup."));
  s.days = std::move(picked);

  const json* time = member("time");
  if (!time || !time->is_string()) return std::unexpected(std::string("Horário inválido."));
  auto t = parse_schedule_time(time->get_ref<const std::string&>());
  if (!t) return std::unexpected(std::string("Horário deve estar no formato HH:MM dentro do limite válido."));
  // Stored in padded form whatever was typed, so "7:5" becomes "07:05".
  s.time = two(t->hour) + ":" + two(t->minute);

  const json* keep = member("keep");
  // A missing or null value leaves the default retention of BackupSchedule in place; any other
  // value must be an integer from 1 to 365.
  if (keep && !keep->is_null()) {
    auto n = non_negative_integer(*keep);
    if (!n) return std::unexpected(std::string("A retenção deve ser um número inteiro entre 1 e 365 cópias."));
    if (*n < 1 || *n > 365) return std::unexpected(std::string("A retenção deve estar entre 1 e 365 cópias."));
    s.keep = static_cast<uint32_t>(*n);
  }

  const json* dir = member("directory");
  s.directory = dir && dir->is_string() ? std::string(common::trim_unicode_ws(dir->get_ref<const std::string&>())) : "";
  // The folder is required and checked only for an enabled schedule. A disabled one may carry an
  // empty directory, which is why backup_dir has its own fallback.
  if (s.enabled) {
    if (s.directory.empty()) return std::unexpected(std::string("Escolha uma pasta para o backup automático."));
    if (!is_clean_absolute_path(s.directory))
      return std::unexpected(std::string("Escolha uma pasta com caminho completo absoluto e sem '..'."));
  }

  if (const json* id = member("id"); id && id->is_string()) {
    const std::string trimmed(common::trim_unicode_ws(id->get_ref<const std::string&>()));
    // An unsuitable id is dropped without an error, leaving s.id empty; load_backup_schedule then
    // supplies a new one.
    if (is_schedule_id(trimmed)) s.id = trimmed;
  }
  return s;
}

fs::path default_backup_dir() { return platform::database_dir() / "Backups"; }
fs::path backup_schedule_path() { return app_data_dir() / "backup-schedule.json"; }
fs::path backup_state_path() { return app_data_dir() / "backup-schedule.json.state.json"; }

BackupSchedule load_backup_schedule() {
  const json j = read_json_file(backup_schedule_path());
  auto s = validate_backup_schedule(j);
  BackupSchedule out;
  if (s) {
    out = std::move(*s);
  } else {
    // One invalid member discards the whole stored schedule, and the defaults of BackupSchedule
    // apply with the standard folder filled in.
    out.directory = default_backup_dir().string();
  }
  // The generated id exists only in the returned value; nothing here writes it to the file.
  if (!out.id) out.id = users::new_uuid_v4();
  return out;
}

// Reads the schedule file again on every call, so a changed folder takes effect without a restart.
fs::path backup_dir() {
  const BackupSchedule s = load_backup_schedule();
  const std::string_view d = common::trim_unicode_ws(s.directory);
  return d.empty() ? default_backup_dir() : fs::path(std::string(d));
}

// Uses the member names that validate_backup_schedule reads, so the result can be stored and
// loaded again. It does not carry "cloudEnabled", which set_cloud_backup_enabled keeps in the same
// file.
json schedule_settings_json(const BackupSchedule& s) {
  return json{{"enabled", s.enabled},       {"runWhenClosed", s.run_when_closed},
              {"days", s.days},             {"time", s.time},
              {"directory", s.directory},   {"keep", s.keep},
              {"verifyEnabled", s.verify_enabled}, {"id", s.id ? json(*s.id) : json()}};
}

std::expected<void, std::string> write_json_file(const fs::path& path, const json& value) {
  auto r = write_json_atomic(path, value);
  if (r) return r;
  // The texts of the plain writer: the folder, or the file that was not written.
  if (r.error().starts_with("Falha ao criar diretório")) return r;
  // Strips the inner writer's prefix so that the path is not named twice: "Falha ao salvar 'x':
  // disk full" is cut after "': " and leaves "disk full". Other texts are cut after their first ":
  // ", or kept whole if there is none.
  std::string detail = r.error();
  if (auto colon = detail.find("': "); detail.starts_with("Falha ao salvar") && colon != std::string::npos)
    detail = detail.substr(colon + 3);
  else if (auto c2 = detail.find(": "); c2 != std::string::npos)
    detail = detail.substr(c2 + 2);
  return std::unexpected("Falha ao gravar '" + path.string() + "': " + detail);
}

std::expected<std::string, std::string> random_hex_token() {
  auto t = db::random_hex(16);
  if (!t) return std::unexpected(t.error());
  return *t;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (s.size() < 20) return std::nullopt;
  // Bounds-checked, so the fixed positions below can be asked for without measuring the text
  // first.
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    const std::string_view p = s.substr(pos, len);
    if (!all_digits(p)) return std::nullopt;
    return std::stoi(std::string(p));
  };
  auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!Y || !M || !D || !h || !m || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Second 60, a leap second, is accepted and rolls over into the next minute in the sum below.
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const size_t len = pos - start;
    if (len == 0) return std::nullopt;
    std::string digits(s.substr(start, std::min<size_t>(len, 9)));
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes "500000000", half a
    // second. Digits after the ninth are ignored.
    digits.resize(9, '0');
    frac_ns = std::stoll(digits);
  }
  int offset_min = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Signed minutes east of UTC, subtracted further down: 09:00 with "-03:00" gives -180 and so
    // 12:00 UTC.
    offset_min = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto days = sys_days(year_month_day(year(*Y), month(static_cast<unsigned>(*M)), day(static_cast<unsigned>(*D))));
  // Rejects days that pass the 1 to 31 range but are not in the month, such as 30 February.
  if (!year_month_day(year(*Y), month(static_cast<unsigned>(*M)), day(static_cast<unsigned>(*D))).ok())
    return std::nullopt;
  auto tp = time_point_cast<nanoseconds>(days) + hours(*h) + minutes(*m) + seconds(*sec) + nanoseconds(frac_ns) -
            minutes(offset_min);
  return time_point_cast<SystemTime::duration>(tp);
}

json default_schedule_state() {
  return json{{"history", json::array()}, {"lastSuccess", nullptr}, {"verification", nullptr},
              {"lastError", nullptr},     {"lastWarning", nullptr}, {"cloudError", nullptr}};
}

// Defaults replace a state that is missing or not an object, but an object is returned as found.
// Callers can't count on any key being present.
json load_schedule_state() {
  json j = read_json_file(backup_state_path());
  if (!j.is_object()) return default_schedule_state();
  return j;
}

// The mutex orders the threads of this process and the flock orders processes. `change` runs with
// both held and must not call this function or a recorder built on it, since the mutex is not
// recursive.
void update_schedule_state(const std::function<void(json&)>& change) {
  std::lock_guard g(state_mutex());
  std::error_code ec;
  fs::create_directories(app_data_dir(), ec);
  const fs::path lock_path = backup_state_path().string() + ".lock";
  // The lock has its own file, so it can be taken before any state exists. O_CLOEXEC matters
  // because a program started meanwhile would inherit the descriptor and keep the lock after this
  // process closes it.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd >= 0)
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  // Read after the lock is taken; an earlier read could miss another process's update and
  // overwrite it.
  json state = load_schedule_state();
  change(state);
  (void)write_json_file(backup_state_path(), state);
  if (fd >= 0) ::close(fd);  // closing releases the flock
}

namespace {

// Newest entry first, so the trim at the limit drops the oldest ones. A missing or mistyped
// history starts again as an empty list.
void push_history(json& state, json entry) {
  json history = state.contains("history") && state["history"].is_array() ? state["history"] : json::array();
  history.insert(history.begin(), std::move(entry));
  if (history.size() > kHistoryLimit) history.erase(history.begin() + kHistoryLimit, history.end());
  state["history"] = std::move(history);
}

}  // namespace

void record_backup_run(const fs::path& file, bool manual, const std::optional<std::string>& slot) {
  update_schedule_state([&](json& state) {
    // Taken once, so lastSuccess and the history entry carry the same time.
    const std::string now = rfc3339_utc(system_clock::now());
    state["lastSuccess"] = now;
    state["lastError"] = nullptr;
    if (slot) state["lastSlot"] = *slot;
    push_history(state, json{{"at", now},
                             {"success", true},
                             {"filePath", file.string()},
                             {"manual", manual},
                             {"slot", slot ? json(*slot) : json()}});
  });
}

// Leaves lastSuccess and lastSlot as they were, so a failed slot is not marked as completed.
void record_backup_failure(std::string_view message, bool manual, const std::optional<std::string>& slot) {
  update_schedule_state([&](json& state) {
    state["lastError"] = std::string(message);
    push_history(state, json{{"at", rfc3339_utc(system_clock::now())},
                             {"success", false},
                             {"message", std::string(message)},
                             {"manual", manual},
                             {"slot", slot ? json(*slot) : json()}});
  });
}

void set_backup_cloud_error(const std::optional<std::string>& text) {
  update_schedule_state([&](json& state) { state["cloudError"] = text ? json(*text) : json(); });
}

// Looks at today's local date alone: with 22:00 set, the slot is due from 22:00 until midnight and
// is not carried into the next day. The same key comes back on every call in that span, so the
// caller must compare it with the slot already recorded to avoid a second run.
std::optional<std::string> due_backup_slot(const BackupSchedule& s, SystemTime now) {
  if (!s.enabled || s.days.empty()) return std::nullopt;
  auto t = parse_schedule_time(s.time);
  if (!t) return std::nullopt;
  const time_t tt = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  if (!schedule_has_day(s, local.tm_wday)) return std::nullopt;
  auto at = common::local_instant(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, t->hour, t->minute);
  if (!at) return std::nullopt;
  if (now < system_clock::from_time_t(*at)) return std::nullopt;
  return local_date_key(local) + "T" + two(t->hour) + ":" + two(t->minute);
}

std::optional<std::string> next_backup_run(const BackupSchedule& s, SystemTime now) {
  if (!s.enabled || s.days.empty()) return std::nullopt;
  auto t = parse_schedule_time(s.time);
  if (!t) return std::nullopt;
  const time_t tt = system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&tt, &today);
  // Two weeks visit each weekday twice. With Monday as the only day and today's time already past,
  // offset 0 is skipped and offset 7 gives the answer.
  for (int offset = 0; offset < 14; ++offset) {
    // The calendar date, walked at noon so that no clock change moves it.
    std::tm noon{};
    noon.tm_year = today.tm_year;
    noon.tm_mon = today.tm_mon;
    noon.tm_mday = today.tm_mday + offset;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    // mktime normalizes the date and fills in tm_wday, which the next check needs: 30 January plus
    // 3 is day 33, which becomes 2 February.
    if (std::mktime(&noon) == static_cast<time_t>(-1)) continue;
    if (!schedule_has_day(s, noon.tm_wday)) continue;
    auto at = common::local_instant(noon.tm_year + 1900, noon.tm_mon + 1, noon.tm_mday, t->hour, t->minute);
    if (!at || system_clock::from_time_t(*at) <= now) continue;
    std::tm lt{};
    localtime_r(&*at, &lt);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &lt);
    // The offset in force at the run itself, not now, so a clock change in between is reflected.
    // For example, -10800 seconds prints as "-03:00".
    const long off = lt.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    return std::string(b) + (off < 0 ? "-" : "+") + two(static_cast<int>(a / 3600)) + ":" +
           two(static_cast<int>((a % 3600) / 60));
  }
  return std::nullopt;
}

// Keeps the `keep` newest archives of one schedule and returns how many were deleted. Files
// outside the schedule's name pattern are left alone, and a folder that does not exist counts as
// nothing to do.
std::expected<uint32_t, std::string> prune_scheduled_backups(const fs::path& folder, int64_t keep,
                                                             std::string_view schedule_id) {
  if (keep < 1 || keep > 365)
    return std::unexpected(std::string("Retenção inválida para limpeza de backups (deve estar entre 1 e 365)."));
  if (!is_schedule_id(schedule_id)) return std::unexpected(std::string("Identificador de agendamento inválido."));
  if (!is_clean_absolute_path(folder.string())) return std::unexpected(std::string("Diretório de backup inválido."));
  std::error_code ec;
  if (!fs::exists(folder, ec) || ec) return 0u;
  const std::string prefix = std::string(kScheduledArchivePrefix) + std::string(schedule_id) + "-";
  struct Candidate {
    fs::path path;
    fs::file_time_type mtime;
    std::string name;
  };
  std::vector<Candidate> found;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected("Falha ao listar a pasta de backup: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("Falha ao listar a pasta de backup: " + ec.message());
    const std::string name = it->path().filename().string();
    // The 4 is the length of ".zip": at least one character must stand between the prefix and the
    // extension.
    if (!name.starts_with(prefix) || name.size() <= prefix.size() + 4 || !name.ends_with(".zip")) continue;
    // Ids may contain '-', so the prefix for id "a" also matches the archives of id "a-b".
    // Requiring a digit next skips those, as 'b' follows the prefix there.
    const char next = name[prefix.size()];
    if (next < '0' || next > '9') continue;
    if (db::first_invalid_utf8(name)) continue;
    std::error_code se;
    if (!fs::is_regular_file(it->path(), se) || se) continue;
    // The time is read once and stored, so the sort compares fixed values even if a file changes
    // meanwhile.
    auto mt = fs::last_write_time(it->path(), se);
    if (se) continue;
    found.push_back({it->path(), mt, name});
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    // Equal times fall back to the name, higher first, which makes the choice of what to delete
    // repeatable.
    return a.name > b.name;
  });
  uint32_t removed = 0;
  // Indexes below `keep` are the newest and stay: with keep 3 and five archives, indexes 3 and 4
  // go. A file that can't be removed is left out of the count and does not stop the rest.
  for (size_t i = static_cast<size_t>(keep); i < found.size(); ++i) {
    std::error_code re;
    if (fs::remove(found[i].path, re) && !re) ++removed;
  }
  return removed;
}

// Edits the raw file object instead of a validated schedule, so all other members stay as stored.
// Without a readable JSON object it does nothing and creates no file.
void set_cloud_backup_enabled(bool enabled) {
  const fs::path p = backup_schedule_path();
  auto text = read_small_file(p);
  if (!text) return;
  json file = json::parse(*text, nullptr, false);
  if (!file.is_object()) return;
  file["cloudEnabled"] = enabled;
  (void)write_json_file(p, file);
}

}  // namespace qv::upkeep

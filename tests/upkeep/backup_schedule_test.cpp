// The schedule rules, the state file, the due slot and next run in real time
// zones, the retention and the crontab line; no database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "db/temp_data_dirs.hpp"
#include "platform/task_scheduler.hpp"
#include "upkeep/backup_engine.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/backup_task.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/backup_test_support.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;
using test::local;
using test::utc;
using test::ZoneGuard;

// Passes validation as it stands: the schedule is off, so the missing folder is accepted. Cases
// that test the folder rules start from an enabled payload instead.
json base() { return json{{"enabled", false}, {"days", {1}}, {"time", "18:00"}}; }
// Applies a JSON merge patch: a null in the patch deletes the member, an array is replaced whole,
// and an object laid over an array turns it into an object. So patching days with an empty object
// yields days = {} and not the old [1].
json with(json j, const json& patch) {
  j.merge_patch(patch);
  return j;
}

// Each entry starts from an accepted payload and spoils one thing, so the message it expects
// belongs to that one rule. The texts are compared in full and are what a caller gets back as the
// error.
TEST(BackupScheduleRules, EachBrokenRuleGivesItsMessage) {
  struct Case {
    json payload;
    std::string message;
  };
  // The folder is judged when the schedule is enabled, so the folder cases patch this payload.
  // Patching the disabled one would let a relative folder such as "Backups" through.
  const json on = with(base(), {{"enabled", true}, {"directory", "/srv/backups"}});
  const Case cases[] = {
      {json{{"time", "18:00"}}, "Dias inválidos."},
      {json::array(), "Dias inválidos."},
      {with(base(), {{"days", json::object()}}), "Dias inválidos."},
      {with(base(), {{"days", {7}}}), "Dia da semana deve estar entre 0 (domingo) e 6 (sábado)."},
      {with(base(), {{"days", {1.5}}}), "Dia inválido na lista."},
      {with(base(), {{"days", {3.0}}}), "Dia inválido na lista."},
      {with(base(), {{"days", {-1}}}), "Dia inválido na lista."},
      {with(base(), {{"days", {"1"}}}), "Dia inválido na lista."},
      {with(base(), {{"days", json::array()}}), "Selecione pelo menos um dia para o backup."},
      {with(base(), {{"time", 1200}}), "Horário inválido."},
      {with(base(), {{"time", "24:00"}}), "Horário deve estar no formato HH:MM dentro do limite válido."},
      {with(base(), {{"time", "12:60"}}), "Horário deve estar no formato HH:MM dentro do limite válido."},
      {with(base(), {{"time", "123:00"}}), "Horário deve estar no formato HH:MM dentro do limite válido."},
      {with(base(), {{"time", "12:00:00"}}), "Horário deve estar no formato HH:MM dentro do limite válido."},
      {with(base(), {{"time", "+1:00"}}), "Horário deve estar no formato HH:MM dentro do limite válido."},
      {with(base(), {{"keep", 0}}), "A retenção deve estar entre 1 e 365 cópias."},
      {with(base(), {{"keep", 366}}), "A retenção deve estar entre 1 e 365 cópias."},
      {with(base(), {{"keep", "14"}}), "A retenção deve ser um número inteiro entre 1 e 365 cópias."},
      {with(base(), {{"keep", 14.5}}), "A retenção deve ser um número inteiro entre 1 e 365 cópias."},
      {with(base(), {{"keep", 14.0}}), "A retenção deve ser um número inteiro entre 1 e 365 cópias."},
      {with(base(), {{"keep", -3}}), "A retenção deve ser um número inteiro entre 1 e 365 cópias."},
      {with(on, {{"directory", "   "}}), "Escolha uma pasta para o backup automático."},
      {with(on, {{"directory", "Backups"}}), "Escolha uma pasta com caminho completo absoluto e sem '..'."},
      {with(on, {{"directory", "/dados/../Backups"}}), "Escolha uma pasta com caminho completo absoluto e sem '..'."},
  };
  for (const auto& c : cases) {
    auto r = validate_backup_schedule(c.payload);
    // Stops the test before error() is read from a result that holds a schedule. The payload is
    // printed because the loop gives no other hint of which case failed.
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error(), c.message) << c.payload.dump();
  }
  // What passes.
  EXPECT_TRUE(validate_backup_schedule(with(on, {{"directory", " /srv/backups "}})));
  // The folder is stored without its surrounding blanks.
  EXPECT_EQ(validate_backup_schedule(with(on, {{"directory", " /srv/backups "}}))->directory, "/srv/backups");
  // A relative folder is kept unchanged while the schedule is off, although the same value is
  // refused in an enabled one.
  EXPECT_EQ(validate_backup_schedule(with(base(), {{"directory", "Backups"}}))->directory, "Backups");
  EXPECT_EQ(validate_backup_schedule(with(base(), {{"keep", 1}}))->keep, 1u);
  EXPECT_EQ(validate_backup_schedule(with(base(), {{"keep", 365}}))->keep, 365u);
  // The merge patch drops keep when it is null, so this checks the missing member, which defaults
  // to 14, and not a null that reaches the validator.
  EXPECT_EQ(validate_backup_schedule(with(base(), {{"keep", nullptr}}))->keep, 14u);
}

TEST(BackupScheduleRules, FlagsDaysTimeAndIdAreNormalised) {
  // The days come back sorted and without repeats, so 3, 1, 3 becomes 1, 3. The time is padded to
  // two digits on each side, so 7:5 becomes 07:05, the form the slot strings and comparisons rely
  // on.
  auto s = validate_backup_schedule(json{{"enabled", false}, {"days", {3, 1, 3}}, {"time", "7:5"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->days, (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(s->time, "07:05");
  EXPECT_EQ(s->keep, 14u);
  EXPECT_TRUE(s->verify_enabled);
  EXPECT_FALSE(s->run_when_closed);
  EXPECT_EQ(s->directory, "");
  EXPECT_FALSE(s->id);
  for (const char* t : {"7:05", "07:5", "0:0", "23:59"}) EXPECT_TRUE(parse_schedule_time(t)) << t;

  // Flags of the wrong type are not errors and are not converted. Each falls back to its own
  // default: the text "false" leaves verification on, and the text "true" leaves the schedule off.
  s = validate_backup_schedule(with(base(), {{"verifyEnabled", "false"}, {"enabled", "true"}, {"id", " abc_1-X "}}));
  EXPECT_TRUE(s->verify_enabled);
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->id, "abc_1-X");
  // An id that breaks the rules is dropped and the schedule is still accepted, unlike a bad day or
  // time. Here 65 characters are too many, and below a blank inside the id is refused while blanks
  // around it were trimmed.
  EXPECT_FALSE(validate_backup_schedule(with(base(), {{"id", std::string(65, 'a')}}))->id);
  EXPECT_FALSE(validate_backup_schedule(with(base(), {{"id", "a b"}}))->id);
  EXPECT_FALSE(validate_backup_schedule(with(base(), {{"verifyEnabled", false}}))->verify_enabled);
}

// Loading never reports a failure to its caller in these cases: what can't be used is replaced by
// a disabled Monday to Friday schedule at 18:00, and backups go to the default folder.
TEST(BackupScheduleFiles, ADamagedOrInvalidFileIsTheDefaultScheduleWithAFreshId) {
  test::TempDataDirs dirs;
  // Three ways to be unusable: text that does not parse, JSON of the wrong type, and well-formed
  // JSON that breaks a rule, being enabled with no folder.
  for (std::string text : {std::string("{quebrado"), std::string("[]"),
                           json{{"enabled", true}, {"days", {1}}, {"time", "18:00"}, {"directory", ""}}.dump()}) {
    test::TempDataDirs::write(backup_schedule_path(), text);
    const BackupSchedule s = load_backup_schedule();
    EXPECT_FALSE(s.enabled) << text;
    EXPECT_EQ(s.days, (std::vector<uint8_t>{1, 2, 3, 4, 5})) << text;
    EXPECT_EQ(s.time, "18:00");
    EXPECT_EQ(backup_dir(), dirs.root() / "db" / "Backups") << text;
  }
  // This file is valid but has no id. The two loads give different ids, which shows that loading
  // does not write the generated id back; a caller that needs a stable id must save it.
  test::TempDataDirs::write(backup_schedule_path(), base().dump());
  const auto a = load_backup_schedule().id, b = load_backup_schedule().id;
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  test::TempDataDirs::write(backup_schedule_path(), with(base(), {{"directory", "   "}}).dump());
  EXPECT_EQ(backup_dir(), dirs.root() / "db" / "Backups");
  // A damaged state file reads as the defaults.
  test::TempDataDirs::write(backup_state_path(), "nada");
  EXPECT_EQ(load_schedule_state(), default_schedule_state());
}

TEST(BackupScheduleFiles, HistoryKeepsTwentyAndAFailureKeepsTheLastSuccess) {
  test::TempDataDirs dirs;
  // The one scheduled run comes first, so that the twenty manual runs after it push its entry out
  // of the history. The slot it ran for must outlive that entry, since lastSlot is what remembers
  // it.
  record_backup_run("/b/slot.zip", false, "2025-03-10T18:00");
  // That makes 21 records for a history of 20. The entries are newest first, so /b/19.zip ends at
  // index 0 and /b/0.zip at index 19. A run without a slot leaves lastSlot alone.
  for (int i = 0; i < 20; ++i) record_backup_run("/b/" + std::to_string(i) + ".zip", true, std::nullopt);
  json st = load_schedule_state();
  ASSERT_EQ(st["history"].size(), 20u);
  EXPECT_EQ(st["history"][0]["filePath"], "/b/19.zip");
  EXPECT_EQ(st["history"][19]["filePath"], "/b/0.zip");  // the slot's entry went out
  EXPECT_EQ(st["history"][0]["manual"], true);
  EXPECT_EQ(st["history"][0]["slot"], nullptr);
  EXPECT_EQ(st["lastSlot"], "2025-03-10T18:00");
  // Kept for comparison, because a later failure must not overwrite the last success.
  const json last_success = st["lastSuccess"];

  // The failed slot is written to its history entry but does not advance lastSlot, which stays on
  // the slot of 10 March that succeeded.
  record_backup_failure("gbak falhou", false, "2025-03-11T18:00");
  st = load_schedule_state();
  EXPECT_EQ(st["lastError"], "gbak falhou");
  EXPECT_EQ(st["lastSuccess"], last_success);
  EXPECT_EQ(st["lastSlot"], "2025-03-10T18:00");
  ASSERT_EQ(st["history"].size(), 20u);
  // The time of the entry is taken from the entry itself, as it can't be predicted. Comparing the
  // whole object also proves that no further member, such as a file path, was added.
  EXPECT_EQ(st["history"][0], (json{{"at", st["history"][0]["at"]},
                                    {"success", false},
                                    {"message", "gbak falhou"},
                                    {"manual", false},
                                    {"slot", "2025-03-11T18:00"}}));
  EXPECT_FALSE(st["history"][0].contains("filePath"));
  // The file is indented with two spaces and sorted members.
  EXPECT_TRUE(test::read_text(backup_state_path()).starts_with("{\n  \"cloudError\": null,\n  \"history\": [\n    {\n      \"at\": "));
}

// Recording reads the state, changes it and writes it back, so two writers without a common lock
// would lose entries. Threads test the exclusion inside a process and the forked child tests it
// between processes.
TEST(BackupScheduleFiles, EightThreadsAndAnotherProcessRecordingAtOnceLoseNoEntry) {
  test::TempDataDirs dirs;
  record_backup_run("/b/primeiro.zip", true, std::nullopt);  // the folder exists before the race
  // The fork comes before the threads start. A child forked from a process with several threads
  // gets just the calling one, and any lock held by another would stay locked in it for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the destructors of the objects it shares by copy with the
  // parent, the temporary folders among them, and the exit handlers do not run a second time.
  if (child == 0) {
    for (int i = 0; i < 4; ++i) record_backup_run("/b/processo-" + std::to_string(i) + ".zip", false, std::nullopt);
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      record_backup_run("/b/t" + std::to_string(t) + "-a.zip", true, std::nullopt);
      set_backup_cloud_error("erro " + std::to_string(t));
      record_backup_run("/b/t" + std::to_string(t) + "-b.zip", true, std::nullopt);
    });
  for (auto& t : threads) t.join();
  int status = 0;
  // The child must have ended before the state is read, or its four entries might still be on
  // their way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const json st = load_schedule_state();
  ASSERT_EQ(st["history"].size(), 20u);  // 1 + 4 + 16 entries, the first pushed out
  std::set<std::string> paths;
  for (const auto& e : st["history"]) paths.insert(e["filePath"].get<std::string>());
  // Twenty different paths without the first one are exactly the 4 from the child and the 16 from
  // the threads, so none was lost or written twice.
  EXPECT_EQ(paths.size(), 20u);
  EXPECT_FALSE(paths.contains("/b/primeiro.zip"));
  // Which thread sets the error last is not determined, so just its type is checked. Each thread
  // records another run after setting it, so this also shows that a successful run does not clear
  // the cloud error.
  EXPECT_TRUE(st["cloudError"].is_string());
  // No temporary file is left beside the state.
  for (const auto& e : fs::directory_iterator(backup_state_path().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(BackupScheduleFiles, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDataDirs dirs;
  const fs::path folder = dirs.root() / "alvo";
  // A file can't replace a folder, so the write fails at its last step, when a temporary file may
  // already exist beside the target.
  fs::create_directories(folder / "ocupado.json");  // a folder where the file should go
  auto r = write_json_atomic(folder / "ocupado.json", json{{"a", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Falha ao salvar '" + (folder / "ocupado.json").string() + "': ")) << r.error();
  EXPECT_TRUE(fs::is_directory(folder / "ocupado.json"));
  // The occupied folder is the single entry left, so the temporary file was removed on the failure
  // path.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The plain writer fails on the same path with another verb in its message, "gravar" instead of
  // "salvar", which lets a reader tell which of the two failed.
  auto w = write_json_file(folder / "ocupado.json", json{{"a", 1}});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Falha ao gravar '" + (folder / "ocupado.json").string() + "': ")) << w.error();

  // The parent folder does not exist yet and is created by the write. The members are sorted at
  // every depth, so a comes before z, and the text ends without a newline.
  ASSERT_TRUE(write_json_atomic(dirs.root() / "novo" / "x.json", json{{"b", {{"z", 1}, {"a", 2}}}}));
  EXPECT_EQ(test::read_text(dirs.root() / "novo" / "x.json"), "{\n  \"b\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

TEST(BackupScheduleFiles, CloudPreferencesDefaultToOnWithoutError) {
  test::TempDataDirs dirs;
  EXPECT_TRUE(cloud_backup_prefs().cloud_backup_enabled);
  // A text in place of the flag, a null and a file that does not parse all leave cloud backup on.
  // A blank error counts as no error.
  for (std::string text : {R"({"cloudBackupEnabled": "false", "cloudLastError": "   "})",
                           R"({"cloudBackupEnabled": null})", "x"}) {
    test::TempDataDirs::write(cloud_backup_prefs_path(), text);
    EXPECT_TRUE(cloud_backup_prefs().cloud_backup_enabled) << text;
    EXPECT_FALSE(cloud_backup_prefs().cloud_last_error) << text;
  }
  // Saving and loading again must keep the off flag, which a fallback to the default would turn
  // on. The error text comes back trimmed.
  ASSERT_TRUE(save_cloud_backup_prefs({false, " falhou "}));
  EXPECT_FALSE(cloud_backup_prefs().cloud_backup_enabled);
  EXPECT_EQ(cloud_backup_prefs().cloud_last_error, "falhou");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  test::TempDataDirs::write(dirs.root() / "abc.txt", "abc");
  // The standard SHA-256 digest of the three bytes abc, so the file must be hashed exactly as
  // written. A file that does not exist gives no digest, as the next check shows.
  EXPECT_EQ(file_sha256_hex(dirs.root() / "abc.txt"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(file_sha256_hex(dirs.root() / "nenhum"));
}

// Builds the schedule directly, without the validator, which is how the slot tests can use a time
// or an empty day list that validation would refuse. Days count from 0 for Sunday.
BackupSchedule weekdays_at(const char* time, std::vector<uint8_t> days = {1, 2, 3, 4, 5}) {
  BackupSchedule s;
  s.enabled = true;
  s.days = std::move(days);
  s.time = time;
  return s;
}

TEST(BackupSlots, WeekdaysAtSixInSaoPaulo) {
  // Sets the local zone before any local() call, since both those instants and the slots under
  // test are computed in it.
  ZoneGuard zone("America/Sao_Paulo");
  const BackupSchedule s = weekdays_at("18:00");
  // Monday 2025-03-10.
  EXPECT_EQ(due_backup_slot(s, local(2025, 3, 10, 17, 59, 59)), std::nullopt);
  // The next run carries the zone offset, while a due slot is a bare local time to the minute. The
  // slot serves as a name for the run, not as an instant.
  EXPECT_EQ(next_backup_run(s, local(2025, 3, 10, 17, 59, 59)), "2025-03-10T18:00:00-03:00");
  // The boundary is inclusive: at 18:00:00 sharp the slot is due, and the next run has already
  // moved on to the following day. One second earlier neither was so.
  EXPECT_EQ(due_backup_slot(s, local(2025, 3, 10, 18, 0, 0)), "2025-03-10T18:00");
  EXPECT_EQ(next_backup_run(s, local(2025, 3, 10, 18, 0, 0)), "2025-03-11T18:00:00-03:00");
  // A missed slot is still due late that day, and not the next (unselected) day.
  EXPECT_EQ(due_backup_slot(s, local(2025, 3, 14, 21, 30)), "2025-03-14T18:00");
  // The 15th is a Saturday. Friday's slot is dropped once its day is over, and the next run skips
  // the weekend to Monday the 17th.
  EXPECT_EQ(due_backup_slot(s, local(2025, 3, 15, 10, 0)), std::nullopt);
  EXPECT_EQ(next_backup_run(s, local(2025, 3, 15, 10, 0)), "2025-03-17T18:00:00-03:00");
  // Sunday only, after that Sunday's slot: the next Sunday, seven days on.
  EXPECT_EQ(next_backup_run(weekdays_at("18:00", {0}), local(2025, 3, 16, 23, 0)), "2025-03-23T18:00:00-03:00");
  // Off, no day or a broken time: neither.
  BackupSchedule off = s;
  off.enabled = false;
  BackupSchedule broken = s;
  broken.time = "25:00";
  BackupSchedule none = s;
  none.days.clear();
  // A broken time or an empty day list gives no slot rather than an error, so callers must be
  // ready for an empty result even from an enabled schedule.
  for (const auto& b : {off, broken, none}) {
    EXPECT_EQ(due_backup_slot(b, local(2025, 3, 10, 19, 0)), std::nullopt);
    EXPECT_EQ(next_backup_run(b, local(2025, 3, 10, 19, 0)), std::nullopt);
  }
  // The clock change of November 2018 skipped midnight to one o'clock.
  const BackupSchedule sunday_half_past = weekdays_at("00:30", {0});
  // On 4 November 2018 there was no 00:30, so that Sunday has no slot, even at noon. The run is
  // not moved to 01:00; the next one is a week later, on the 11th, at the summer offset of -02:00.
  EXPECT_EQ(due_backup_slot(sunday_half_past, local(2018, 11, 4, 12, 0)), std::nullopt);
  EXPECT_EQ(next_backup_run(sunday_half_past, local(2018, 11, 3, 12, 0)), "2018-11-11T00:30:00-02:00");
}

TEST(BackupSlots, NewYorkGapIsSkippedAndOverlapTakesTheEarlierInstant) {
  ZoneGuard zone("America/New_York");
  const BackupSchedule gap = weekdays_at("02:30", {0});  // 2025-03-09 has no 02:30
  EXPECT_EQ(due_backup_slot(gap, local(2025, 3, 9, 12, 0)), std::nullopt);
  // 9 March is passed over and the run falls on the 16th, already at the summer offset of -04:00.
  EXPECT_EQ(next_backup_run(gap, local(2025, 3, 8, 12, 0)), "2025-03-16T02:30:00-04:00");

  const BackupSchedule twice = weekdays_at("01:30", {0});  // 2025-11-02 passes 01:30 twice
  // The offset -04:00 marks the first of the two passes; the second would be -05:00, an hour
  // later.
  EXPECT_EQ(next_backup_run(twice, local(2025, 11, 1, 12, 0)), "2025-11-02T01:30:00-04:00");
  // These instants are given in UTC because a local 01:30 on this day would name two of them.
  // 05:30 UTC is the first 01:30.
  EXPECT_EQ(due_backup_slot(twice, utc(2025, 11, 2, 5, 29)), std::nullopt);     // 01:29 EDT
  EXPECT_EQ(due_backup_slot(twice, utc(2025, 11, 2, 5, 30)), "2025-11-02T01:30");  // 01:30 EDT
  // Once the first 01:30 has come, the next run is a week on. The second 01:30, at 06:30 UTC, is
  // not a new run, so the day gets one backup.
  EXPECT_EQ(next_backup_run(twice, utc(2025, 11, 2, 5, 30)), "2025-11-09T01:30:00-05:00");
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }
  // Sets the age explicitly, because files written one after the other could otherwise carry equal
  // or nearly equal times and their order would be a matter of luck.
  fs::path touch(const std::string& name, int minutes_ago) {
    const fs::path p = folder / name;
    test::TempDataDirs::write(p, "zip");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    return p;
  }
  test::TempDataDirs dirs;
  // Must stay declared after dirs: members are initialised in the order of their declaration and
  // this one reads the root folder.
  fs::path folder = dirs.root() / "Backups";
};

TEST_F(Retention, ArgumentsAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    fs::path folder;
    int64_t keep;
    std::string id;
    std::string message;
  };
  // The last path leads back to the existing folder, so it is refused for containing ".." and not
  // for where it points. The id may hold neither a dot nor a blank, as it becomes part of the file
  // names that are matched for removal.
  const Case cases[] = {
      {folder, 0, "abc", "Retenção inválida para limpeza de backups (deve estar entre 1 e 365)."},
      {folder, 366, "abc", "Retenção inválida para limpeza de backups (deve estar entre 1 e 365)."},
      {folder, 14, "", "Identificador de agendamento inválido."},
      {folder, 14, "a.b", "Identificador de agendamento inválido."},
      {folder, 14, "a b", "Identificador de agendamento inválido."},
      {"Backups", 14, "abc", "Diretório de backup inválido."},
      {folder / ".." / "Backups", 14, "abc", "Diretório de backup inválido."},
  };
  for (const auto& c : cases) {
    auto r = prune_scheduled_backups(c.folder, c.keep, c.id);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A folder that does not exist has nothing to remove, which counts as success with zero files.
  EXPECT_EQ(prune_scheduled_backups(folder / "nenhuma", 14, "abc"), 0u);
}

TEST_F(Retention, KeepsTheNewestOfThisScheduleAndNothingElse) {
  std::vector<fs::path> archives;
  // The names run from T180010 to T180025 and the ages from 100 down to 85 minutes, so index 0 is
  // the oldest and time and name agree on the order.
  for (int i = 0; i < 16; ++i)
    archives.push_back(touch("quintavelor-agendado-abc-20250310T1800" + std::to_string(10 + i) + "-u.zip", 100 - i));
  // Another schedule that shares the prefix counts as this one's.
  const auto sibling = touch("quintavelor-agendado-abc-2-20250301T180000-u.zip", 500);
  // These are older than every archive, so they would be the first to go if they matched. They
  // differ by an upper-case extension, a missing timestamp, another id and the name of a full
  // manual backup.
  const fs::path untouched[] = {
      touch("quintavelor-agendado-abc-20250301T180000-u.ZIP", 900),
      touch("quintavelor-agendado-abc-manual.zip", 900),
      touch("quintavelor-agendado-xyz-20250301T180000-u.zip", 900),
      touch("backup_completo_Quintavelor_2025-03-01_180000.zip", 900),
  };
  // A folder whose name fits the pattern is neither removed nor counted.
  fs::create_directories(folder / "quintavelor-agendado-abc-20250101T000000-pasta.zip");

  EXPECT_EQ(prune_scheduled_backups(folder, 20, "abc"), 0u);
  // Sixteen archives and the sibling make 17, so keeping 14 removes 3: the sibling at 500 minutes,
  // then the archives at 100 and 99. Keeping 20 above removed none.
  EXPECT_EQ(prune_scheduled_backups(folder, 14, "abc"), 3u);
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_FALSE(fs::exists(archives[0]));
  EXPECT_FALSE(fs::exists(archives[1]));
  for (size_t i = 2; i < archives.size(); ++i) EXPECT_TRUE(fs::exists(archives[i])) << i;
  for (const auto& p : untouched) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(folder / "quintavelor-agendado-abc-20250101T000000-pasta.zip"));
}

TEST_F(Retention, EqualTimesRemoveTheLowerNameFirst) {
  const auto a = touch("quintavelor-agendado-abc-20250310T180000-a.zip", 10);
  const auto b = touch("quintavelor-agendado-abc-20250310T180000-b.zip", 10);
  // Copies the time across, because the two touch calls read the clock separately and would differ
  // slightly. The tie is then broken by name, and a goes before b.
  fs::last_write_time(a, fs::last_write_time(b));
  EXPECT_EQ(prune_scheduled_backups(folder, 1, "abc"), 1u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

class Crontab : public ::testing::Test {
 protected:
  test::TempDataDirs dirs;
  fs::path dir = dirs.root() / "cron";
  fs::path program = test::write_recording_crontab(dir);
  platform::CrontabScheduler cron{program};
  BackupSchedule schedule = [] {
    BackupSchedule s = weekdays_at("07:30", {1, 3, 5});
    s.run_when_closed = true;
    return s;
  }();
};

TEST_F(Crontab, OneTaggedLineAfterTheFolderVariablesAndOtherLinesStay) {
  test::TempDataDirs::write(dir / "table", "MAILTO=dono\n0 3 * * * /usr/bin/limpeza\n");
  // Put into the environment so that the check for PASSWORD below means something: the line copies
  // several variables, and this one must not be among them.
  dirs.set("QUINTAVELOR_DB_PASSWORD", "segredo");
  // An empty result means there is no warning to show. The program path has a blank in it, so it
  // must be quoted in the line.
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/opt/Quinta Velor/quintavelor")), std::nullopt);
  const std::string table = test::read_text(dir / "table");
  // The line carries where the program's folders are, never a password.
  const std::string ours = table.substr(std::string("MAILTO=dono\n0 3 * * * /usr/bin/limpeza\n").size());
  // Cron puts the minute before the hour, so 07:30 becomes "30 07", with the zeros kept. The
  // folders are set on the line itself, as cron starts jobs with a sparse environment.
  EXPECT_TRUE(table.starts_with("MAILTO=dono\n0 3 * * * /usr/bin/limpeza\n30 07 * * 1,3,5 APPDATA='" +
                                (dirs.root() / "roaming").string() + "' LOCALAPPDATA='" +
                                (dirs.root() / "local").string() + "' XDG_DATA_HOME='" +
                                (dirs.root() / "xdg").string() + "' "))
      << table;
  EXPECT_NE(ours.find(" QUINTAVELOR_DB_DIR='" + (dirs.root() / "db").string() + "' "), std::string::npos) << ours;
  EXPECT_EQ(ours.find("PASSWORD"), std::string::npos) << ours;
  EXPECT_TRUE(ours.ends_with("' '/opt/Quinta Velor/quintavelor' --run-scheduled-backup # Quintavelor-Backup-Automatico\n"))
      << ours;
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 1);

  // Saving again replaces our line; all seven days; "%" and quotes survive cron and the shell.
  schedule.days = {0, 1, 2, 3, 4, 5, 6};
  schedule.time = "23:05";
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/opt/100%/it's")), std::nullopt);
  const std::string again = test::read_text(dir / "table");
  EXPECT_TRUE(again.starts_with("MAILTO=dono\n0 3 * * * /usr/bin/limpeza\n05 23 * * 0,1,2,3,4,5,6 ")) << again;
  // Cron turns a bare percent sign into a line break, so it needs a backslash. A quote can't be
  // escaped inside single quotes, so the shell text is closed, an escaped quote added, and the
  // text opened again.
  EXPECT_NE(again.find(" '/opt/100\\%/it'\\''s' --run-scheduled-backup # Quintavelor-Backup-Automatico\n"),
            std::string::npos)
      << again;
  // The two foreign lines and one of ours: the tag at the end of the line is there to find and
  // replace it, so saving twice does not schedule two backups.
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 3);

  // runWhenClosed off removes only our line; off again touches nothing.
  schedule.run_when_closed = false;
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")), std::nullopt);
  EXPECT_EQ(test::read_text(dir / "table"), "MAILTO=dono\n0 3 * * * /usr/bin/limpeza\n");
  const std::string calls = test::read_text(dir / "calls");
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")), std::nullopt);
  // The second removal adds a single -l call to the log. With no line of ours in the table it is
  // read but not installed again.
  EXPECT_EQ(test::read_text(dir / "calls"), calls + "-l\n");
}

TEST_F(Crontab, FailuresBecomeTheWarningsAndARemovalReportsNothing) {
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")), std::nullopt);  // no crontab yet: empty
  EXPECT_TRUE(test::read_text(dir / "table").starts_with("30 07 * * 1,3,5 "));

  test::TempDataDirs::write(dir / "fail", "errors in crontab file, can't install.\n");
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")),
            "Agendamento salvo, mas não foi possível registrar a tarefa no crontab para executar com o programa "
            "fechado: errors in crontab file, can't install.");
  // The byte E3 followed by a plain o is not valid UTF-8. It is replaced by U+FFFD, so the warning
  // stays valid text for whatever shows or serialises it.
  test::TempDataDirs::write(dir / "fail", "erro n\xe3o UTF-8\n");
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")),
            "Agendamento salvo, mas não foi possível registrar a tarefa no crontab para executar com o programa "
            "fechado: erro n\uFFFDo UTF-8");
  schedule.run_when_closed = false;
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")), std::nullopt);
  fs::remove(dir / "fail");

  schedule.run_when_closed = true;
  // A program that can't be started gets its own wording, apart from one that ran and reported an
  // error. The size check below makes sure that a reason follows the prefix.
  platform::CrontabScheduler missing{dir / "sem-programa"};
  auto w = register_backup_task(schedule, missing, fs::path("/x"));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with("Agendamento salvo, mas falhou ao acionar o crontab: ")) << *w;
  EXPECT_GT(w->size(), std::string_view("Agendamento salvo, mas falhou ao acionar o crontab: ").size());

  // A crontab entry is a single line, so a line break in the program path can't be written and
  // gives a warning.
  EXPECT_TRUE(register_backup_task(schedule, cron, fs::path("/opt/a\nb")));
  // A 9 is no weekday. The validator would refuse it, but the task code filters the days itself
  // and so never writes a line with an empty day field.
  schedule.days = {9};
  EXPECT_EQ(register_backup_task(schedule, cron, fs::path("/x")),
            "Nenhum dia válido selecionado para a tarefa no crontab.");
}

// Debian's crontab checks every line it installs; a throw-away user keeps the
// machine's own crontabs out of it.
TEST_F(Crontab, DebiansCrontabAcceptsTheLine) {
  // Creating a user and editing another user's crontab both need root, so the test skips itself
  // elsewhere.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/crontab")) GTEST_SKIP() << "needs root and Debian's cron";
  // The process id keeps the user name apart from that of a test run going on at the same time.
  const std::string user = "qvtcron" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("useradd -M -N -s /usr/sbin/nologin " + user).c_str()), 0);
  // Cleans up in its destructor because a failed ASSERT returns from the test early. It is created
  // once the user exists, so a failed useradd deletes nothing. The crontab goes first, while
  // crontab can still look the user up.
  struct Drop {
    std::string user;
    ~Drop() { (void)std::system(("crontab -u " + user + " -r 2>/dev/null; userdel " + user).c_str()); }
  } drop{user};
  platform::CrontabScheduler real{fs::path("/usr/bin/crontab"), user};
  ASSERT_EQ(real.read(), std::string());  // "no crontab" is empty
  EXPECT_EQ(register_backup_task(schedule, real, fs::path("/opt/Quinta Velor/100%/quintavelor")), std::nullopt);
  auto table = real.read();
  ASSERT_TRUE(table);
  EXPECT_NE(table->find("30 07 * * 1,3,5 "), std::string::npos) << *table;
  // A line cron would refuse is reported, not installed.
  auto bad = real.write("isto não é uma linha de cron\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("errors in crontab file"), std::string::npos) << bad.error().text;
}

TEST(BackupRights, WhoMayManageBackups) {
  struct Case {
    json payload;
    bool allowed;
  };
  auto user = [](json u) { return json{{"user", std::move(u)}}; };
  // The checks in order: the id must be a positive whole number, not a text or a fraction; an
  // administrator role, trimmed and in any case, is then enough whatever the tree says; otherwise
  // a true or false backup leaf decides; without one, permConfig must be a real true. So
  // permConfig true with backup false is refused, while backup 1 is not a flag and permConfig
  // counts.
  const Case cases[] = {
      {json::object(), false},
      {json{{"user", "admin"}}, false},
      {user({{"id", 0}, {"privilegio", "admin"}}), false},
      {user({{"id", "5"}, {"privilegio", "admin"}}), false},
      {user({{"id", 1.5}, {"privilegio", "admin"}}), false},
      {user({{"id", 5}, {"privilegio", " ADMIN "}}), true},
      {user({{"id", 5}, {"privilegio", "Administrador"}}), true},
      {user({{"id", 5}, {"privilegio", "operador"}}), false},
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", true}}), true},
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", "true"}}), false},
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", "true"},
             {"permissoes", {{"gestao", {{"configuracoes", {{"backup", true}}}}}}}}), true},
      {user({{"id", 5}, {"privilegio", "admin"}, {"permissoes", {{"gestao", {{"configuracoes", {{"backup", false}}}}}}}}),
       true},
      // The settings flag comes with any settings leaf; the backup leaf, when
      // the tree holds it as a flag, decides alone.
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", true},
             {"permissoes", {{"gestao", {{"configuracoes", {{"impressora", true}, {"backup", false}}}}}}}}), false},
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", false},
             {"permissoes", {{"gestao", {{"configuracoes", {{"backup", true}}}}}}}}), true},
      {user({{"id", 5}, {"privilegio", "operador"}, {"permConfig", true},
             {"permissoes", {{"gestao", {{"configuracoes", {{"backup", 1}}}}}}}}), true},
      {user({{"id", 9223372036854775807LL}, {"privilegio", "admin"}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(can_manage_backups(c.payload), c.allowed) << c.payload.dump();
}

TEST(BackupTools, RolesPermissionTextsAndLocalHosts) {
  // User names with the qvlbkp_ prefix, in either case, get RDB$ADMIN unless a role that isn't
  // blank is configured. Another user without a configured role gets none.
  EXPECT_EQ(backup_role_for("qvlbkp_loja", std::nullopt), "RDB$ADMIN");
  EXPECT_EQ(backup_role_for("qvlbkp_loja", std::string("   ")), "RDB$ADMIN");
  EXPECT_EQ(backup_role_for("QVLBKP_X", std::string(" MEU_PAPEL ")), "MEU_PAPEL");
  EXPECT_EQ(backup_role_for("APP", std::nullopt), std::nullopt);
  EXPECT_TRUE(is_permission_error("no permission for read-write access to database"));
  EXPECT_TRUE(is_permission_error("Role RDB$X is NOT DEFINED"));
  EXPECT_TRUE(is_permission_error("SELECT ACCESS TO TABLE X"));
  // "Not defined" alone is no permission error; the accepted text above speaks of a role. Matching
  // ignores case.
  EXPECT_FALSE(is_permission_error("Table unknown: X not defined"));
  for (const char* h : {"", " LocalHost ", "127.0.0.1", "::1"}) EXPECT_TRUE(is_local_db_host(h)) << h;
  EXPECT_FALSE(is_local_db_host("192.168.0.20"));
}

TEST(BackupTools, TheProgramToStartIsTheFileAtItsPathEvenWhenReplacedWhileRunning) {
  test::TempDataDirs dirs;
  const fs::path exe = dirs.root() / "quintavelor";
  test::TempDataDirs::write(exe, "binário novo");
  EXPECT_EQ(platform::executable_at(exe), exe);
  // Linux adds " (deleted)" to the path of a running program whose file was removed or replaced.
  // The suffix is cut and the file now at that path is used, so a scheduled task starts the
  // updated program.
  EXPECT_EQ(platform::executable_at(exe.string() + " (deleted)"), exe);
  // After the cut there must still be a file at the path; here there is none. A folder is refused
  // as well, in the next check.
  EXPECT_EQ(platform::executable_at(dirs.root() / "sumiu (deleted)"), std::nullopt);
  EXPECT_EQ(platform::executable_at(dirs.root()), std::nullopt);
  ASSERT_TRUE(platform::current_executable());
}

TEST(BackupTools, AnArchiveLinkedIntoPlaceNeverTakesAnExistingName) {
  test::TempDataDirs dirs;
  const fs::path part = dirs.root() / ".part-x-a.zip", target = dirs.root() / "a.zip";
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before it is linked or read.
  const auto write = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
  write(part, "novo");
  // Returns 0 or an errno value. On success the partial name is gone and the archive has its final
  // name.
  ASSERT_EQ(link_into_place(part, target), 0);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(test::read_text(target), "novo");
  write(part, "outro");
  // A rename would silently replace the older archive; a link fails with EEXIST when the name is
  // taken. Both files keep their content, so the caller can try another name with the same partial
  // file.
  EXPECT_EQ(link_into_place(part, target), EEXIST);
  EXPECT_EQ(test::read_text(target), "novo");
  EXPECT_EQ(test::read_text(part), "outro");
}

}  // namespace
}  // namespace qv::upkeep

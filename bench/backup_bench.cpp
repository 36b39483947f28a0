// The full backup of a year of a busy shop (bench/year_fixture.hpp) through
// "backup-unificado", set beside gbak and bsdtar run by hand on the same
// database with the same options, and the inspection of "backup-verify".
// Run by hand with the QV_TEST_* variables: build/bench/backup_bench [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "bench_support.hpp"
#include "db/fb_locator.hpp"
#include "support/test_db.hpp"
#include "tool_support.hpp"
#include "year_fixture.hpp"

using namespace qv;
using namespace qv::bench;
namespace fs = std::filesystem;

namespace {

// Ten random upper-case hexadecimal digits. They need no quoting or escaping when placed in the
// SQL below. The sequence depends on the seed, so srand must come first.
std::string hex_name() {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[std::rand() % 16];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Seeding with the process id gives runs at the same time different user names on the shared
  // server.
  std::srand(static_cast<unsigned>(::getpid()));
  test::TestDatabase tdb;
  const db::DbPool pool = migrated_pool(tdb, 4);
  build_year_fixture(tdb);

  // Every folder of the program in a temporary one, and a backup user with
  // the administrator role in this database, as the provisioning makes it.
  std::string root_pattern = (fs::temp_directory_path() / "qv-backup-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory, so the path is copied to
  // root only after this call.
  check(::mkdtemp(root_pattern.data()) != nullptr, "mkdtemp");
  const fs::path root = root_pattern;
  const auto& s = test::server();
  // The fixed prefix starts the name with a letter, as an unquoted SQL name requires, and the
  // random part keeps it apart from users of other runs.
  const std::string user = "QVLBKP_BENCH" + hex_name();
  const std::string password = "b" + hex_name() + hex_name();
  tdb.exec("CREATE USER " + user + " PASSWORD '" + password + "'");
  tdb.exec("GRANT RDB$ADMIN TO " + user);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"APPDATA", (root / "appdata").string()}, {"LOCALAPPDATA", (root / "local").string()},
           {"XDG_DATA_HOME", (root / "xdg").string()}, {"ProgramData", (root / "machine").string()},
           {"QUINTAVELOR_DB_DIR", (root / "db").string()}, {"QUINTAVELOR_DB_FILE", tdb.path()},
           {"QUINTAVELOR_DB_HOST", s.host}, {"QUINTAVELOR_DB_PORT", std::to_string(s.port)},
           {"QUINTAVELOR_INSTALL_CONFIG_FILE", (root / "install-config.json").string()},
           {"QUINTAVELOR_BACKUP_USER", user}, {"QUINTAVELOR_BACKUP_PASSWORD", password},
           {"QUINTAVELOR_BACKUP_ROLE", "RDB$ADMIN"}, {"TMPDIR", (root / "tmp").string()}})
    ::setenv(name.c_str(), value.c_str(), 1);
  // Setting TMPDIR does not create the folder, so it is made before any child process needs it.
  fs::create_directories(root / "tmp");
  const fs::path backups = root / "db" / "Backups";

  // By hand: the same gbak options, then the same packing.
  const fs::path gbak = *db::find_firebird_tool("gbak");
  const fs::path by_hand = root / "manual";
  fs::create_directories(by_hand);
  // Firebird's remote form, host/port:path, so gbak connects through the server instead of opening
  // the file itself.
  const std::string conn = s.host + "/" + std::to_string(s.port) + ":" + tdb.path();
  std::vector<double> gbak_ms, tar_ms;
  const auto hand = timed(runs, [&](int i) {
    const fs::path fbk = by_hand / "Quintavelor.fbk";
    // Each run writes a fresh backup file. On the first run there is nothing to remove, which is
    // not an error.
    fs::remove(fbk);
    // The user and password travel in the child's environment, where the Firebird client reads
    // them, and stay out of its argument list.
    platform::ChildCommand c{.program = gbak,
                             .args = {"-b", "-g", "-role", "RDB$ADMIN", conn, fbk.string()},
                             .env = {{"ISC_USER", user}, {"ISC_PASSWORD", password}}};
    const auto t0 = Clock::now();
    auto r = platform::run_child(c);
    check(r && r->succeeded(), "gbak: " + (r ? r->err : r.error().text));
    gbak_ms.push_back(ms(Clock::now() - t0));
    // Written between the two inner clocks, so it counts in neither the gbak nor the bsdtar
    // figure, only in the time of the whole step.
    std::FILE* f = std::fopen((by_hand / "backup-info.json").c_str(), "w");
    std::fputs("{\n  \"createdAt\": \"2025-01-01T00:00:00+00:00\",\n  \"format\": \"firebird-gbak\",\n  \"version\": 2\n}", f);
    std::fclose(f);
    const auto t1 = Clock::now();
    // With -a the .zip suffix selects the archive format, and -C makes the two members go in under
    // their bare names, without the temporary path.
    tool("bsdtar", {"-a", "-cf", (by_hand / ("manual-" + std::to_string(i) + ".zip")).string(), "-C", by_hand.string(),
                    "Quintavelor.fbk", "backup-info.json"});
    tar_ms.push_back(ms(Clock::now() - t1));
    fs::remove(by_hand / ("manual-" + std::to_string(i) + ".zip"));
  });

  // The archives are named by the second: one run per second at most, the
  // wait outside the time taken.
  std::string archive;
  uintmax_t archive_bytes = 0;
  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    if (i > 0) sleep(1);
    const auto t0 = Clock::now();
    json r = call(pool, "backup-unificado", json::object());
    ours.push_back(ms(Clock::now() - t0));
    check(r.value("success", false), "backup-unificado: " + r.dump());
    archive = r["filePath"];
    // The size has to be read before the archive is removed. The report shows that of the last
    // run.
    archive_bytes = fs::file_size(archive);
    fs::remove(archive);
  }

  const double hand_p50 = median(hand), ours_p50 = median(ours);
  // The allowance is 5% plus a fixed 200 ms: 2000 ms by hand permits 2300 ms. A median exactly on
  // the bound passes.
  const double bound = hand_p50 * 1.05 + 200.0;
  std::printf("backup_bench: %d execuções, banco %.1f MB, arquivo %.1f MB\n", runs,
              static_cast<double>(fs::file_size(tdb.path())) / 1e6, static_cast<double>(archive_bytes) / 1e6);
  // The two steps are medians of their own, so they need not add up to the combined line below
  // them.
  std::printf("  gbak à mão        p50 %8.1f ms\n", median(gbak_ms));
  std::printf("  bsdtar à mão      p50 %8.1f ms\n", median(tar_ms));
  std::printf("  gbak + bsdtar     p50 %8.1f ms\n", hand_p50);
  std::printf("  backup-unificado  p50 %8.1f ms   (limite %.1f ms = 1,05 × à mão + 200 ms)%s\n", ours_p50, bound,
              ours_p50 > bound ? "  ACIMA" : "");

  const auto inspect = timed(runs, [&](int) { call(pool, "backup-verify", json::object()); });
  const double inspect_p50 = median(inspect);
  std::printf("  backup-verify     p50 %8.1f ms   (limite 1000 ms)%s\n", inspect_p50, inspect_p50 > 1000 ? "  ACIMA" : "");

  // Firebird keeps users in the server's security database, not in the test database, so this one
  // has to be dropped by name.
  tdb.exec("DROP USER " + user);
  std::error_code ec;
  // With an error code given, a folder that cannot be removed does not throw and so does not
  // change the benchmark's result.
  fs::remove_all(root, ec);
  // The exit status is 1 when either median is over its limit, so a script can run this as a
  // check.
  return ours_p50 > bound || inspect_p50 > 1000 ? 1 : 0;
}

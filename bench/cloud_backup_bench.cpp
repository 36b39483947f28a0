// Cloud backups of the largest size the service takes, through the channels
// the backup tab calls, against a loopback cloud service in this process:
// 256 MiB sent ("cloud-backup-run" with the file) and 256 MiB brought back
// ("cloud-backup-download"), each with the growth of the resident memory it
// caused; then file_sha256_hex beside sha256sum on the same file, read from
// the page cache by both.
// Run by hand with the QV_TEST_* variables: build/bench/cloud_backup_bench
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "db/temp_data_dirs.hpp"
#include "platform/child_process.hpp"
#include "support/test_db.hpp"
#include "upkeep/cloud_prefs.hpp"
#include "upkeep/fake_cloud_service.hpp"

using namespace qv;
using namespace qv::bench;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSize = 268'435'456;
constexpr long kRssBudgetKib = 16 * 1024;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Bytes that no compression or sparse file makes cheaper.
void write_random_file(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::string piece(1 << 20, '\0');
  for (uint64_t done = 0; done < size; done += piece.size()) {
    for (size_t i = 0; i < piece.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(piece.data() + i, &v, 8);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), size - done)));
  }
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, ms(Clock::now() - t0));
  }
  return best;
}

}  // namespace

int main() {
  test::TempDataDirs dirs;
  test::TestDatabase tdb;
  tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(100) NOT NULL PRIMARY KEY, VALOR VARCHAR(1000))");
  tdb.exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('DATABASE_ID', '6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b')");
  auto p = db::build_pool(tdb.config(2));
  check(p.has_value(), "pool");
  const db::DbPool pool = *p;

  // The fake keeps no body: its memory is not the program's.
  upkeep::test::FakeCloudService cloud(0);
  dirs.set("QUINTAVELOR_API_BASE_URL", cloud.base());
  dirs.set("QUINTAVELOR_BACKUP_DIR", (dirs.root() / "Backups").string());
  const json admin = {{"id", 1}, {"privilegio", "admin"}};
  fs::create_directories(dirs.root() / "Backups");
  const fs::path file = dirs.root() / "Backups" / "backup-256.zip";
  write_random_file(file, kSize);
  bool failed = false;

  // Warm: the file in the page cache, the client library started.
  check(upkeep::file_sha256_hex(file).has_value(), "hash");
  const long before_up = rss_kib();
  const auto t_up = Clock::now();
  const json sent = call(pool, "cloud-backup-run", {{"filePath", file.string()}, {"user", admin}});
  const double up_ms = ms(Clock::now() - t_up);
  const long up_growth = rss_kib() - before_up;
  check(sent.value("success", false), "envio");
  check(cloud.seen().back().body_bytes == kSize, "bytes recebidos");
  std::printf("envio de 256 MiB: %.0f ms (%.0f MB/s), memória residente +%ld KiB (limite %ld)%s\n", up_ms,
              kSize / up_ms / 1e3, up_growth, kRssBudgetKib, up_growth > kRssBudgetKib ? "  ACIMA DO LIMITE" : "");
  failed |= up_growth > kRssBudgetKib;

  cloud.set_script([](const upkeep::test::HttpSeen& s) -> std::optional<upkeep::test::HttpReply> {
    if (s.method == "GET" && s.path.starts_with("/api/v1/desktop/backups/"))
      return upkeep::test::HttpReply{.generated = kSize, .content_type = "application/zip"};
    return std::nullopt;
  });
  const long before_down = rss_kib();
  const auto t_down = Clock::now();
  const json got = call(pool, "cloud-backup-download", {{"id", "bench-1"}, {"user", admin}});
  const double down_ms = ms(Clock::now() - t_down);
  const long down_growth = rss_kib() - before_down;
  check(got.value("bytes", uint64_t{0}) == kSize, "bytes baixados");
  std::printf("download de 256 MiB: %.0f ms (%.0f MB/s), memória residente +%ld KiB (limite %ld)%s\n", down_ms,
              kSize / down_ms / 1e3, down_growth, kRssBudgetKib, down_growth > kRssBudgetKib ? "  ACIMA DO LIMITE" : "");
  failed |= down_growth > kRssBudgetKib;
  fs::remove(got["path"].get<std::string>());

  const double ours = best_of(3, [&] { check(upkeep::file_sha256_hex(file).has_value(), "hash"); });
  const double theirs = best_of(3, [&] {
    auto r = platform::run_child(platform::ChildCommand{.program = "/usr/bin/sha256sum", .args = {file.string()}});
    check(r && r->exit_code == 0, "sha256sum");
  });
  const double share = theirs / ours;
  std::printf("file_sha256_hex: %.0f ms, sha256sum: %.0f ms: %.0f %% da vazão do sha256sum (mínimo 80 %%)%s\n", ours,
              theirs, share * 100, share < 0.8 ? "  ABAIXO DO MÍNIMO" : "");
  failed |= share < 0.8;
  return failed ? 1 : 0;
}

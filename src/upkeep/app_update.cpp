/*
 * Holds one process-wide update status and moves it through checking, downloading, verifying and
 * starting a newer installer. The status sits behind one mutex that is held for short edits, while
 * network transfers and the hashing done by a check or an install run without it. A status can be
 * rebuilt from the manifest envelope saved by the last successful check, so a download or install
 * can follow a restart. The signed manifest's SHA-256 decides whether an installer is usable: it
 * is compared when a kept file is found, when a download ends and again just before the start.
 * Each change of phase is published as the same JSON that update_status returns.
 */
#include "upkeep/app_update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "common/app_version.hpp"
#include "db/install_config.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/error_report.hpp"
#include "upkeep/cloud_prefs.hpp"

// POSIX leaves this declaration to the program. It is handed to fexecve, so the installer inherits
// the environment of this process.
extern char** environ;

namespace qv::upkeep {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoNewer = "Nenhuma atualização mais recente disponível. Clique em Verificar atualizações.";
constexpr long kDownloadTimeoutSeconds = 180;
// Size of the read buffer in fd_sha256, which lets a large installer be hashed without loading it
// whole.
constexpr std::size_t kPieceBytes = 65'536;
constexpr std::string_view kDownloadRunning = "O download da atualização já está em andamento.";

// One download at a time: two would write the same receiving file.
std::atomic<bool> download_running{false};

// A function-local static is built on first use, so no other static initializer can meet the mutex
// before it exists.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Writes the high half of each byte first, in lower case: the byte 175 is 10 * 16 + 15 and gives
// "af". The result is compared with the manifest's digest as plain text, so the letter case
// matters.
std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// Tested again when a download is asked for, since a restored or checked status may keep a
// manifest that is no newer than the running program.
bool newer_manifest(const UpdateState& s) { return s.manifest && newer_than_app(s.manifest->version); }

// The kept installer of `version` when it is a regular file whose digest is
// the manifest's.
std::optional<fs::path> verified_installer(const VerifiedManifest& m) {
  // The name comes from the version alone, so a file left under that name with other bytes is
  // possible; only the digest comparison below tells them apart.
  const fs::path file = updates_dir() / installer_file_name(m.version);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto digest = file_sha256_hex(file);
  if (!digest || *digest != m.sha256) return std::nullopt;
  return file;
}

// Takes the JSON snapshot while the lock is held and unlocks before publishing, so a slow receiver
// does not hold up other users of the status. On return the caller's lock no longer owns the
// mutex: it must not touch the state again without locking anew.
json publish_locked(std::unique_lock<std::mutex>& lock, const UpdateState& s) {
  json status = update_status_json(s);
  lock.unlock();
  publish_update_state(status);
  return status;
}

// Reads a file descriptor to its end into SHA-256 and rewinds it.
std::expected<std::string, std::string> fd_sha256(int fd, const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected("Falha ao ler '" + path.string() + "': SHA-256 indisponível");
  std::vector<char> buf(kPieceBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return std::unexpected("Falha ao ler '" + path.string() + "': " + errno_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  // Duplicated and inherited descriptors share one file offset, so without the rewind the started
  // program would find its descriptor at the end of the file.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected("Falha ao ler '" + path.string() + "': " + errno_text(errno));
  return hex(d, len);
}

// Starts the opened installer in a session of its own, detached (a
// grandchild, so nothing is left to reap), without arguments and with its
// standard streams on /dev/null. The descriptor itself is executed, so the
// bytes hashed are the bytes run; it stays open across exec so that a
// script's interpreter can read it.
std::expected<void, std::string> start_detached(int fd, const fs::path& path) {
  int report[2];
  // Carries an errno value from the grandchild back to this process. Both ends close on exec, so a
  // successful start is seen as end of file with no bytes.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  const std::string name = path.filename().string();
  char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_text(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The second fork lets the middle process exit at once, so the parent's waitpid returns
    // without waiting for the installer. Exit code 1 tells the parent that this fork failed, a
    // case in which nobody writes to the pipe.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The installer gets its own file as descriptor 3 and the report pipe
    // (closed by the exec) as 4; nothing else of this process reaches it:
    // not the database's connections, not the listening sockets.
    const int installer = ::fcntl(fd, F_DUPFD, 10);
    // Both descriptors are first copied to numbers from 10 up, so that the dup2 calls onto 0 to 4
    // cannot overwrite a source still needed. Since dup2 clears the close-on-exec flag, it is set
    // again on 4; otherwise the installer would hold the pipe open and the parent's read would not
    // end. close_range then drops everything from 5 up.
    const int reporter = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    const int null = ::open("/dev/null", O_RDWR);
    if (installer < 0 || reporter < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(null, 2) < 0 || ::dup2(installer, 3) < 0 || ::dup2(reporter, 4) < 0 ||
        ::fcntl(4, F_SETFD, FD_CLOEXEC) < 0 || ::close_range(5, ~0U, 0) < 0) {
      const int e = errno;
      (void)!::write(reporter >= 0 ? reporter : report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::fexecve(3, argv, environ);
    // Reached only when fexecve failed, since on success it does not return.
    const int e = errno;
    (void)!::write(4, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process, which ends right after its fork, so no zombie remains.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  // Blocks until the grandchild has either reported an error or replaced itself. The parent's own
  // write end must be closed before this, or end of file would never come.
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full int means that setup or exec failed in the grandchild. No bytes alone do not prove
  // success, so the exit status is tested next for a failed second fork.
  if (n == static_cast<ssize_t>(sizeof e)) return std::unexpected(errno_text(e));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("fork falhou"));
  return {};
}

struct DownloadFailure {
  std::string message;
};

}  // namespace

std::unique_lock<std::mutex> lock_update_state() { return std::unique_lock(state_mutex()); }

// The reference stays valid for the life of the process, but its fields may be read or written
// only while the lock is held.
UpdateState& update_state() {
  static UpdateState s;
  return s;
}

void reset_update_state_for_tests() {
  auto lock = lock_update_state();
  update_state() = UpdateState{};
}

// Reads the state without locking, so the caller must hold the lock when passing the shared one.
// An unknown transfer size falls back to the manifest's: with total_bytes 0 and a manifest size of
// 5000, both "totalBytes" and "size" are 5000. A missing next check time is computed on the spot.
json update_status_json(const UpdateState& s) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  const uint64_t total = s.total_bytes != 0 ? s.total_bytes : (s.manifest ? s.manifest->size : 0);
  return json{
      {"currentVersion", common::kAppVersion},
      {"availableVersion", opt(s.available_version)},
      {"checkedAt", opt(s.checked_at)},
      {"nextCheckAt", s.next_check_at ? json(*s.next_check_at) : json(next_weekly_check_at())},
      {"weeklyPending", s.weekly_pending},
      {"message", s.message},
      {"notes", s.notes},
      {"phase", s.phase.empty() ? std::string("idle") : s.phase},
      {"progress", s.progress},
      {"downloadedBytes", s.downloaded_bytes},
      {"totalBytes", total},
      {"size", total},
      {"speedBps", s.speed_bps},
      {"etaSeconds", s.eta_seconds ? json(*s.eta_seconds) : json(nullptr)},
      {"indeterminate", s.indeterminate},
      {"installRole", db::get_install_config().install_role},
  };
}

void restore_update_state(UpdateState& s) {
  if (s.restored) return;
  // Set before anything is read, so a missing or unusable file is not tried again on each status
  // request.
  s.restored = true;
  s.next_check_at = next_weekly_check_at();
  std::ifstream in(updates_dir() / "verified-manifest.json", std::ios::binary);
  // With exceptions turned off, malformed text yields a discarded value, the same one used for a
  // file that cannot be opened; both lead to a pending weekly check.
  const json doc = in ? json::parse(in, nullptr, false) : json(json::value_t::discarded);
  if (doc.is_discarded()) {
    s.weekly_pending = true;
    return;
  }
  s.checked_at.reset();
  s.weekly_pending = true;
  if (doc.is_object() && doc.contains("checkedAt") && doc["checkedAt"].is_string()) {
    s.checked_at = doc["checkedAt"].get<std::string>();
    if (auto at = parse_rfc3339(*s.checked_at)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *at);
      // A week is 604,800 seconds: an age of 604,799 is still current, and one second more makes
      // the check pending. Without a readable time the flag keeps the true set above.
      s.weekly_pending = age.count() > 604'799;
    }
  }
  if (!doc.is_object() || !doc.contains("envelope")) return;
  auto base = api_base_url();
  if (!base) return;
  // The envelope from disk goes through the same verification call with the public key before any
  // field is used. If it fails, the manifest stays unset and download_update refuses to start.
  auto m = verify_update_envelope(doc["envelope"], update_public_key_pem(), *base);
  if (!m) return;
  s.notes = m->notes;
  if (newer_than_app(m->version)) {
    s.available_version = m->version;
    // Hashes the kept file while the caller's lock is held, so the first status request of a
    // process can take longer than later ones.
    if (auto file = verified_installer(*m)) {
      s.phase = "downloaded";
      s.progress = 100;
      s.installer_path = *file;
      s.message = "Versão " + m->version + ", baixada e verificada. Pronta para instalar.";
    } else {
      s.phase = "available";
      s.message = "Nova versão " + m->version + " disponível.";
    }
  } else {
    s.available_version.reset();
    s.phase = "up-to-date";
    s.message = "O sistema já está na versão mais recente.";
  }
  // Moved last, because the branches above still read the manifest through m.
  s.manifest = std::move(*m);
}

json update_status() {
  auto lock = lock_update_state();
  restore_update_state(update_state());
  return update_status_json(update_state());
}

// Fetches first and edits the state last, so a failed fetch leaves the status, including the time
// of the last check, as it was. The envelope is saved next to the check time for
// restore_update_state to read in a later process.
std::expected<json, std::string> check_for_updates() {
  auto base = api_base_url();
  if (!base) return std::unexpected(base.error());
  auto fetched = fetch_update_manifest(*base, update_public_key_pem());
  if (!fetched) return std::unexpected(fetched.error());
  const std::string checked_at = rfc3339_utc(std::chrono::system_clock::now());
  (void)write_json_atomic(updates_dir() / "verified-manifest.json",
                          json{{"checkedAt", checked_at}, {"envelope", fetched->envelope}});
  const VerifiedManifest& m = fetched->manifest;
  // Hashing a kept installer takes time; it is done before the lock.
  const bool newer = newer_than_app(m.version);
  const std::optional<fs::path> kept = newer ? verified_installer(m) : std::nullopt;
  auto lock = lock_update_state();
  UpdateState& s = update_state();
  // The fresh result makes the saved file redundant; without this, the next status request would
  // rebuild the state over it.
  s.restored = true;
  s.checked_at = checked_at;
  s.next_check_at = next_weekly_check_at();
  s.weekly_pending = false;
  s.notes = m.notes;
  if (newer) {
    s.available_version = m.version;
    if (kept) {
      s.phase = "downloaded";
      s.downloaded_bytes = s.total_bytes = m.size;
      s.speed_bps = 0;
      s.eta_seconds = 0;
      s.indeterminate = false;
      s.progress = 100;
      s.installer_path = *kept;
      s.message = "Versão " + m.version + " já baixada e verificada com SHA-256. Pronta para instalar.";
    } else {
      s.phase = "available";
      s.total_bytes = m.size;
      s.downloaded_bytes = 0;
      s.speed_bps = 0;
      s.eta_seconds.reset();
      s.indeterminate = false;
      s.progress = 0;
      // Drops the path of any earlier installer, so install_update asks for a download instead of
      // pairing an old file with the new manifest.
      s.installer_path.reset();
      s.message = "Nova versão " + m.version + " disponível para download.";
    }
  } else {
    s.available_version.reset();
    s.phase = "up-to-date";
    s.progress = 0;
    s.installer_path.reset();
    s.message = "O sistema já está atualizado (versão atual: " + std::string(common::kAppVersion) +
                ", publicada: " + m.version + ").";
  }
  s.manifest = m;
  return publish_locked(lock, s);
}

// Streams the installer into a temporary file while hashing it, and gives it its final name only
// when the digest matches. The lock is taken anew for each status change, so status requests are
// answered during the transfer.
std::expected<json, std::string> download_update() {
  auto lock = lock_update_state();
  UpdateState& s = update_state();
  restore_update_state(s);
  if (!newer_manifest(s)) return std::unexpected(std::string(kNoNewer));
  // exchange tests and sets the flag in one step, so of two simultaneous callers exactly one goes
  // on. It comes after the refusals above, which would otherwise leave the flag set.
  if (download_running.exchange(true)) return std::unexpected(std::string(kDownloadRunning));
  struct Running {
    // Clears the flag on every way out, early failures included.
    ~Running() { download_running = false; }
  } running_guard;
  // A copy, because the lock is released below and a check running meanwhile may replace the
  // shared manifest.
  const VerifiedManifest m = *s.manifest;
  s.phase = "downloading";
  s.progress = 0;
  s.downloaded_bytes = 0;
  s.total_bytes = m.size;
  s.speed_bps = 0;
  s.eta_seconds.reset();
  s.indeterminate = m.size == 0;
  s.message = "Conectando ao servidor para baixar v" + m.version + "...";
  publish_locked(lock, s);

  fs::path part;
  int fd = -1;
  // Common exit for failures after the status became "downloading". It takes the lock itself, so
  // it must not be called with the lock held. The temporary file is removed only if part is set,
  // which happens once the file has been opened.
  auto fail = [&](std::string message) -> std::expected<json, std::string> {
    if (fd >= 0) ::close(fd);
    if (!part.empty()) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    auto relock = lock_update_state();
    UpdateState& st = update_state();
    st.phase = "error";
    st.speed_bps = 0;
    st.eta_seconds.reset();
    st.indeterminate = false;
    st.progress = 0;
    st.message = message;
    publish_locked(relock, st);
    return std::unexpected(std::move(message));
  };

  auto base = api_base_url();
  if (!base) return fail(base.error());
  auto url = validate_update_url(m.url, *base);
  if (!url) return fail(url.error());
  const fs::path dir = updates_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Falha ao criar pasta de atualizações: " + ec.message());
  const fs::path final_path = dir / installer_file_name(m.version);
  // Lies in the same directory as the final file, so the later rename stays within one file
  // system; the process id keeps two processes from writing the same name.
  const fs::path receiving = dir / (final_path.filename().string() + ".part." + std::to_string(::getpid()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("Falha ao baixar atualização: SHA-256 indisponível");
  uint64_t expected = 0;
  uint64_t received = 0;
  const auto start = Clock::now();
  auto last_publish = start;
  unsigned last_percent = 0;

  CloudStream stream;
  stream.on_answer = [&](const std::optional<std::string>& length) -> std::expected<void, std::string> {
    // The declared length replaces the manifest's size for progress only; acceptance rests on the
    // digest.
    expected = m.size;
    if (length && !length->empty()) {
      bool plain = true;
      for (char c : *length) plain = plain && c >= '0' && c <= '9';
      uint64_t v = 0;
      // from_chars stops at the first non-digit and would accept "12a" as 12, hence the digit test
      // before it. "12a", "0" and a number too large for 64 bits all leave the manifest's size in
      // place.
      if (plain && std::from_chars(length->data(), length->data() + length->size(), v).ec == std::errc() && v != 0)
        expected = v;
    }
    {
      auto l = lock_update_state();
      UpdateState& st = update_state();
      st.total_bytes = expected;
      st.indeterminate = expected == 0;
      st.message = "Baixando versão " + m.version + "...";
      publish_locked(l, st);
    }
    // Owner-only until verified: the file is a program that will be run.
    fd = ::open(receiving.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return std::unexpected("Falha ao criar arquivo de atualização: " + errno_text(errno));
    part = receiving;
    return {};
  };
  stream.on_piece = [&](std::string_view piece) -> std::expected<void, std::string> {
    // The sum stops at the largest value instead of wrapping round to a small one, which would
    // slip under the limit tested next, before anything is written.
    received = received > std::numeric_limits<uint64_t>::max() - piece.size() ? std::numeric_limits<uint64_t>::max()
                                                                               : received + piece.size();
    if (received > kMaxInstallerBytes) return std::unexpected("Pacote de atualização excedeu o limite máximo permitido.");
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("Falha ao gravar atualização: " + errno_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    // Hashes the pieces in arrival order, so the finished file need not be read again.
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    uint64_t speed = 0;
    std::optional<uint64_t> eta;
    unsigned percent = 0;
    // Over the first 50 ms the average would be meaningless, so the speed stays 0 and no remaining
    // time is given.
    if (elapsed > 0.05) {
      const double v = std::round(static_cast<double>(received) / elapsed);
      // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values are
      // capped first.
      speed = v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
    }
    if (expected != 0) {
      // The product is formed in 128 bits so that it cannot overflow: 3,000 of 4,000 bytes give
      // 75. The cap of 99 leaves 100 for the verifying phase, even if more arrives than was
      // announced.
      percent = static_cast<unsigned>(std::min<uint64_t>(99, static_cast<uint64_t>(
                                                                 static_cast<unsigned __int128>(received) * 100 / expected)));
      if (speed != 0) {
        const uint64_t left = expected > received ? expected - received : 0;
        // Rounds up: 1,000 bytes left at 300 per second give 3 + 1 = 4 seconds.
        eta = left / speed + (left % speed != 0 ? 1 : 0);
      }
    }
    const bool paced = now - last_publish >= std::chrono::milliseconds(250);
    // With a known length each new percent is published, and otherwise at least 250 ms must pass,
    // which keeps small pieces from flooding the receivers.
    const bool due = expected != 0 ? (percent >= last_percent + 1 || paced || percent == 99) : paced;
    if (due) {
      auto l = lock_update_state();
      UpdateState& st = update_state();
      st.progress = static_cast<uint8_t>(percent);
      st.downloaded_bytes = received;
      st.total_bytes = expected;
      st.speed_bps = speed;
      st.eta_seconds = eta;
      st.indeterminate = expected == 0;
      st.message = expected != 0 ? "Baixando versão " + m.version + " (" + std::to_string(percent) + "%)..."
                                 : "Baixando versão " + m.version + "...";
      publish_locked(l, st);
      last_percent = percent;
      last_publish = now;
    }
    return {};
  };
  CloudRequest request{.method = "GET", .url = *url, .headers = {}, .timeout_seconds = kDownloadTimeoutSeconds};
  if (auto got = stream_cloud_get(request, stream); !got) return fail(got.error().message);
  (void)::fsync(fd);
  ::close(fd);
  // Marks the descriptor as closed, so a later fail does not close the same number again.
  fd = -1;
  {
    auto l = lock_update_state();
    UpdateState& st = update_state();
    st.phase = "verifying";
    st.downloaded_bytes = received;
    // Without an announced or manifest size, what arrived becomes the total.
    st.total_bytes = expected != 0 ? expected : received;
    st.speed_bps = 0;
    st.eta_seconds = 0;
    st.indeterminate = false;
    st.progress = 100;
    st.message = "Verificando assinatura e integridade (SHA-256)...";
    publish_locked(l, st);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  if (hex(d, len) != m.sha256) return fail("Integridade do pacote falhou (SHA-256 divergente do manifesto assinado).");
  // Within one directory the rename replaces an earlier file of that name in one step, so the
  // final name does not show a half-written installer.
  fs::rename(part, final_path, ec);
  if (ec) return fail("Falha ao finalizar instalador baixado: " + ec.message());
  part.clear();
  auto l = lock_update_state();
  UpdateState& st = update_state();
  st.phase = "downloaded";
  st.downloaded_bytes = received;
  st.total_bytes = std::max(m.size, received);
  st.speed_bps = 0;
  st.eta_seconds = 0;
  st.indeterminate = false;
  st.progress = 100;
  st.installer_path = final_path;
  st.message = "Versão " + m.version + " baixada e verificada com SHA-256. Clique em Instalar.";
  return publish_locked(l, st);
}

// Checks the file once more and starts it through one open descriptor. The lock is released while
// hashing and starting, so path and manifest are copied out first.
std::expected<json, std::string> install_update() {
  auto lock = lock_update_state();
  UpdateState& s = update_state();
  restore_update_state(s);
  if (!s.installer_path) return std::unexpected("Baixe a atualização antes de instalar.");
  if (!s.manifest) return std::unexpected("Manifesto de atualização ausente.");
  const fs::path path = *s.installer_path;
  const VerifiedManifest m = *s.manifest;
  lock.unlock();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected("Arquivo do instalador não encontrado. Faça o download novamente.");
  // Not O_CLOEXEC: the started installer is this descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::unexpected("Falha ao abrir '" + path.string() + "': " + errno_text(errno));
  // Repeats the file test on the descriptor, since the path may name something else by the time it
  // is opened.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("Arquivo do instalador não encontrado. Faça o download novamente.");
  }
  // The file may have changed since the download, so the digest is taken again from the descriptor
  // that will be executed.
  auto digest = fd_sha256(fd, path);
  if (!digest) {
    ::close(fd);
    return std::unexpected(digest.error());
  }
  if (*digest != m.sha256) {
    ::close(fd);
    return std::unexpected("Falha de verificação SHA-256 antes da execução do instalador. Baixe novamente.");
  }
  auto started = start_detached(fd, path);
  ::close(fd);
  if (!started) return std::unexpected("Não foi possível iniciar o instalador: " + started.error());
  // The reference s is still valid because the state is a static object; only the lock had to be
  // taken again before writing.
  lock.lock();
  s.phase = "launched";
  s.message = "Instalador da versão " + m.version + " iniciado. Conclua a instalação para atualizar.";
  return publish_locked(lock, s);
}

}  // namespace qv::upkeep

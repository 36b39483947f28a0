#include "upkeep/cloud_prefs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/backup_schedule.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;

fs::path app_data_dir() { return platform::app_data_dir(); }

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Distinct for every writer of this process; the pid keeps processes apart.
std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::expected<void, std::string> write_json_atomic(const fs::path& path, const json& value) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("Falha ao criar diretório '" + folder.string() + "': " + ec.message());
  }
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Falha ao serializar JSON: ") + e.what());
  }
  const std::string name = path.filename().empty() ? std::string("state.json") : path.filename().string();
  const fs::path temp = (folder.empty() ? fs::path(".") : folder) / (name + temp_suffix());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return std::unexpected("Falha ao criar arquivo temporário: " + platform::system_error_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected("Falha ao gravar arquivo temporário: " + platform::system_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  (void)::fsync(fd);
  ::close(fd);
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("Falha ao salvar '" + path.string() + "': " + ec.message());
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open((folder.empty() ? fs::path(".") : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("Falha ao abrir '" + path.string() + "': " + platform::system_error_text(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return std::unexpected("Falha ao ler '" + path.string() + "': " + platform::system_error_text(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hex(md, len);
}

fs::path cloud_backup_prefs_path() { return app_data_dir() / "cloud-backup-prefs.json"; }

CloudBackupPrefs cloud_backup_prefs() {
  CloudBackupPrefs p;
  auto text = read_small_file(cloud_backup_prefs_path());
  if (!text) return p;
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return p;
  if (auto it = j.find("cloudBackupEnabled"); it != j.end() && it->is_boolean()) p.cloud_backup_enabled = it->get<bool>();
  if (auto it = j.find("cloudLastError"); it != j.end() && it->is_string()) {
    const std::string_view t = common::trim_unicode_ws(it->get_ref<const std::string&>());
    if (!t.empty()) p.cloud_last_error = std::string(t);
  }
  return p;
}

std::expected<void, std::string> save_cloud_backup_prefs(const CloudBackupPrefs& prefs) {
  return write_json_atomic(cloud_backup_prefs_path(),
                           json{{"cloudBackupEnabled", prefs.cloud_backup_enabled},
                                {"cloudLastError", prefs.cloud_last_error ? json(*prefs.cloud_last_error) : json()}});
}

}  // namespace qv::upkeep

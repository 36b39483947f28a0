/*
 * Encrypts short secrets or larger data with AES-256-GCM under a key file belonging to the
 * machine, and supplies the file helpers this needs. machine_protect loads the key, creating it on
 * first use, and returns a blob of version byte, nonce, ciphertext and tag; machine_unprotect
 * takes the blob apart again and needs the same key and the same context. The key is read from
 * disk for each call and wiped from its Key object afterwards. New files are written under a
 * temporary name in the target's folder, synced, and then moved or linked into place.
 */
#include "platform/machine_protect.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// First byte of each blob; machine_unprotect refuses other values, so a changed layout needs a new
// number.
constexpr unsigned char kBlobVersion = 0x01;
constexpr mode_t kKeyMode = 0640;

// Sole owner of a file descriptor, closed on every way out of a scope. Copying is disabled because
// two owners would close the same number twice, the second time perhaps hitting a file opened
// meanwhile.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The close result matters after a write: it may be the first report of an I/O error.
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Cleared even when the close failed: on Linux the descriptor is released anyway, and the
    // destructor must not close it again.
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which cannot be opened or given to stat; "." names the
  // same folder.
  return parent.empty() ? fs::path(".") : parent;
}

// Files in a folder shared by a group take that group, whoever writes them.
void take_folder_group(int fd, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  // A new file normally has the process's effective group already, so nothing needs changing.
  // Below, -1 leaves the owner as it is, and a refused change is ignored.
  if (st.st_gid == ::getegid()) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

// Syncing a file does not make its directory entry durable; the folder needs a sync of its own
// after a link or rename. This is best effort, so failure is not reported.
void sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::expected<fs::path, std::string> temp_name_beside(const fs::path& path) {
  auto r = os_random_bytes(8);
  if (!r) return std::unexpected(r.error());
  // In the same folder because link and rename work only within one file system. For "machine.key"
  // the result is a dot, that name, a dot, 16 hex digits and ".tmp".
  return folder_of(path) / ("." + path.filename().string() + "." + hex_of(*r) + ".tmp");
}

std::expected<void, std::string> read_key(const fs::path& path, int fd, Key& key) {
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the file read.
  if (::fstat(fd, &st) != 0) return std::unexpected("chave da máquina '" + path.string() + "': " + errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize))
    return std::unexpected("chave da máquina '" + path.string() + "' não é um arquivo de 32 bytes");
  // A key that every account can read turns machine scope into no protection.
  if (st.st_mode & S_IRWXO)
    return std::unexpected("chave da máquina '" + path.string() + "' está acessível a qualquer usuário");
  // A read may return less than asked, so bytes gather until all 32 are there; an end of file
  // before that is an error, never a short key.
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("chave da máquina '" + path.string() + "' ilegível");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// A new key is written whole under a temporary name and then linked into
// place, which fails when another process got there first: the key is never
// replaced and nobody reads half of one.
std::expected<void, std::string> create_key(const fs::path& path) {
  const fs::path folder = folder_of(path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("chave da máquina: pasta '" + folder.string() + "': " + error_code_text(ec));
  auto random = os_random_bytes(kKeySize);
  if (!random) return std::unexpected(random.error());
  auto tmp = temp_name_beside(path);
  if (!tmp) return std::unexpected(tmp.error());

  auto write_key_file = [&](const fs::path& target) -> int {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode));
    if (!fd) return errno;
    if (::fchmod(fd.get(), kKeyMode) != 0) return errno;  // the umask must not narrow or widen it
    take_folder_group(fd.get(), folder);
    if (!write_all(fd.get(), *random) || ::fsync(fd.get()) != 0) {
      // Saved first, because closing and unlinking may overwrite errno.
      int e = errno;
      fd.reset();
      ::unlink(target.c_str());
      return e;
    }
    if (fd.close() != 0) {
      int e = errno;
      ::unlink(target.c_str());
      return e;
    }
    return 0;
  };

  int e = write_key_file(*tmp);
  OPENSSL_cleanse(random->data(), random->size());
  if (e != 0) return std::unexpected("chave da máquina '" + path.string() + "': " + errno_text(e));
  int rc = ::link(tmp->c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp->c_str());
  // EEXIST counts as success: another process linked its key first, and load_key will read that
  // one. After any other failure new bytes are drawn, since the first ones have just been wiped.
  if (rc != 0 && link_errno != EEXIST) {
    // Some file systems have no hard links: exclusive creation in place.
    random = os_random_bytes(kKeySize);
    if (!random) return std::unexpected(random.error());
    e = write_key_file(path);
    OPENSSL_cleanse(random->data(), random->size());
    if (e != 0 && e != EEXIST) return std::unexpected("chave da máquina '" + path.string() + "': " + errno_text(e));
  }
  sync_folder(folder);
  return {};
}

// Only sealing makes a key: without one nothing sealed here can be opened anyway.
std::expected<void, std::string> load_key(Key& key, bool create_if_missing) {
  const fs::path path = machine_key_path();
  // The first round may find no file and create one; the second opens whatever key is now in
  // place, ours or another process's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) return read_key(path, fd.get(), key);
    if (errno != ENOENT || attempt > 0 || !create_if_missing)
      return std::unexpected("chave da máquina '" + path.string() + "': " + errno_text(errno));
    if (auto made = create_key(path); !made) return made;
  }
  return std::unexpected("chave da máquina '" + path.string() + "' indisponível");
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::expected<std::string, std::string> os_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("fonte aleatória do sistema indisponível: " + errno_text(errno));
    }
    // getrandom may deliver fewer bytes than asked for large requests, hence the running total.
    got += static_cast<std::size_t>(n);
  }
  return out;
}

fs::path machine_key_path() {
  if (auto v = env_text("QUINTAVELOR_MACHINE_KEY_FILE")) return fs::path(*v);
  return program_data_dir() / "machine.key";
}

// The context is authenticated but not stored in the blob, so the caller must supply the identical
// bytes to machine_unprotect. Each call draws a fresh nonce, because GCM loses its protection when
// a nonce repeats under one key.
std::expected<std::string, std::string> machine_protect(std::string_view plaintext, std::string_view context) {
  Key key;
  if (auto k = load_key(key, true); !k) return std::unexpected(k.error());
  auto nonce = os_random_bytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());

  std::string blob;
  // Five bytes of plaintext give 1 + 12 + 5 + 16 = 34 bytes; empty plaintext gives 29.
  blob.reserve(1 + kNonceSize + plaintext.size() + kTagSize);
  blob.push_back(static_cast<char>(kBlobVersion));
  blob += *nonce;
  const std::size_t body = blob.size();
  blob.resize(body + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data());

  CipherCtx ctx;
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce, then the
  // context. The null output pointer marks the context as authenticated data rather than text to
  // encrypt.
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.bytes.data(), out + 1) == 1 &&
            EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1;
  // EVP takes int lengths: large inputs go through in slices.
  std::size_t done = 0;
  while (ok && done < plaintext.size()) {
    const int slice = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1u << 30));
    ok = EVP_EncryptUpdate(ctx.p, out + body + done, &len,
                           reinterpret_cast<const unsigned char*>(plaintext.data()) + done, slice) == 1;
    done += static_cast<std::size_t>(len);
  }
  // The tag exists only once the final step has run; it is written straight after the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx.p, out + body + done, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + body + plaintext.size()) == 1;
  if (!ok) return std::unexpected(std::string("falha da cifra AES-256-GCM"));
  return blob;
}

std::expected<std::string, std::string> machine_unprotect(std::string_view blob, std::string_view context) {
  // Also keeps the size computed below from wrapping around: 29 bytes is the smallest blob and
  // holds an empty plaintext.
  if (blob.size() < 1 + kNonceSize + kTagSize) return std::unexpected(std::string("blob protegido curto demais"));
  if (static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return std::unexpected(std::string("blob protegido de versão desconhecida"));
  Key key;
  // Passes false, so a missing key is reported instead of being replaced by a new one that could
  // not open this blob.
  if (auto k = load_key(key, false); !k) return std::unexpected(k.error());

  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t body = 1 + kNonceSize;
  const std::size_t size = blob.size() - body - kTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag{};
  // Copied out because the EVP control call takes a pointer to non-const data, while the blob is
  // read-only.
  std::memcpy(tag.data(), in + body + size, kTagSize);

  CipherCtx ctx;
  int len = 0;
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.bytes.data(), in + 1) == 1 &&
            EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1;
  std::size_t done = 0;
  while (ok && done < size) {
    const int slice = static_cast<int>(std::min<std::size_t>(size - done, 1u << 30));
    ok = EVP_DecryptUpdate(ctx.p, out + done, &len, in + body + done, slice) == 1;
    done += static_cast<std::size_t>(len);
  }
  // The expected tag must be set before the final step, which compares it. A wrong key, a
  // different context and an altered blob all fail here alike.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.p, out + done, &len) == 1;
  if (!ok) {
    // Decryption has already filled this buffer before the tag was checked, so unverified text is
    // wiped rather than left in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("blob protegido não confere com a chave desta máquina"));
  }
  return plain;
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  // Opening a folder read-only succeeds, so it is turned away here with a clear cause.
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  std::string out;
  char buf[8192];
  // Reads to the end of file instead of relying on the reported size, which can be zero for
  // special files or change meanwhile. An empty file gives an empty string, not an error.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto tmp = temp_name_beside(path);
  if (!tmp) return std::unexpected(tmp.error());
  Fd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_text(errno));
  // The error number arrives by value, so the cleanup inside cannot change what is reported.
  auto fail = [&](int e) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(tmp->c_str());
    return std::unexpected(errno_text(e));
  };
  // The mode given to open is narrowed by the umask; this sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  take_folder_group(fd.get(), folder_of(path));
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  // rename replaces an existing file in one step, so readers see the old content or the new, never
  // a mix. The data was synced before this, so the new name does not get ahead of its content.
  if (::rename(tmp->c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder_of(path));
  return {};
}

}  // namespace qv::platform

/*
 * Turns a picture file on disk into a data: URL and keeps a stored copy of the logo to fall back
 * on. A path is tidied, tested by name, opened once and then judged by the open handle: its real
 * location, its kind and its size. The channel function adds the logo's side: it saves the URL of
 * the first good read that fits and answers with that copy when the file can no longer be read.
 */
#include "app/image_data_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "platform/data_dirs.hpp"

namespace qv::app {

namespace fs = std::filesystem;

namespace {

std::string_view strip_quotes_and_ws(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return common::trim_unicode_ws(s);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `p` lies inside `root`, compared component by component.
bool inside(const fs::path& p, const fs::path& root) {
  // By component, /data/app holds /data/app/x.png but not /data/app2/x.png, which a comparison of
  // text prefixes would let in.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// The path has to exist: a data folder not yet created gives none, and the caller passes over that
// root.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The path of an open file, as the kernel knows it: links resolved.
std::optional<fs::path> path_of(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Closes the handle on every return of read_image_data_url. Keep it to one owner: a copy would
// close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> image_mime_type(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A name whose only dot is its first character has no extension: ".png" gives none, while
  // "logo.PNG" gives image/png.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (ext.empty() || common::sanitize_utf8(ext) != ext) return std::nullopt;
  for (auto& c : ext) c = ascii_lower(c);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
  }};
  for (auto [e, m] : kTypes)
    if (ext == e) return std::string(m);
  return std::nullopt;
}

std::optional<std::string> read_image_data_url(std::string_view raw_path, std::optional<std::string_view> logo_path) {
  const std::string_view path = strip_quotes_and_ws(raw_path);
  if (path.empty() || path.front() != '/') return std::nullopt;
  const fs::path requested{std::string(path)};
  for (const auto& part : requested)
    if (part == "..") return std::nullopt;
  const auto mime = image_mime_type(path);
  if (!mime) return std::nullopt;

  // One open; every check below is made on this same handle, so the file
  // cannot be swapped for another between the checks and the read.
  Fd f{::open(requested.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  const auto real = path_of(f.fd);
  // The name behind a link must be an image name too, so logo.png linked to notes.txt is refused.
  // The type reported still follows the name asked for.
  if (!real || !image_mime_type(real->string())) return std::nullopt;

  bool allowed = false;
  for (const auto& root : {platform::program_data_dir(), platform::local_app_data_dir(), platform::app_data_dir(),
                           platform::database_dir()}) {
    if (auto c = canonical_or_none(root); c && inside(*real, *c)) {
      allowed = true;
      break;
    }
  }
  // Outside the data folders only the logo is admitted. Both sides are resolved, so a link to the
  // logo matches as well.
  if (!allowed && logo_path) {
    const std::string_view logo = strip_quotes_and_ws(*logo_path);
    if (!logo.empty())
      if (auto c = canonical_or_none(fs::path(std::string(logo)))) allowed = *c == *real;
  }
  if (!allowed) return std::nullopt;

  // The open also accepts folders and FIFOs, and O_NONBLOCK keeps it from waiting on a FIFO; only
  // regular files get past this point.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes)
    return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file shrank after fstat, and the string is cut below to what was read. Bytes added since
    // then are left out.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return "data:" + *mime + ";base64," + common::base64_encode(bytes);
}

std::optional<std::string> query_logo_path(const db::DbPool& pool) {
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<std::optional<std::string>> {
    auto rows = c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'LOGO_PATH'");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<std::string>{};
    if (auto* s = std::get_if<std::string>(&rows->front().at(0).value)) {
      auto t = common::trim_unicode_ws(*s);
      if (!t.empty()) return std::optional<std::string>(std::string(t));
    }
    return std::optional<std::string>{};
  });
  // A failed query looks the same to the caller as a missing, non-text or blank setting: no logo
  // path.
  return r ? *r : std::nullopt;
}

json read_image_channel(const db::DbPool& pool, const json& payload, const LogoSettings& settings) {
  std::string requested;
  if (payload.is_string())
    requested = payload.get<std::string>();
  else if (payload.is_object())
    if (auto it = payload.find("path"); it != payload.end() && it->is_string()) requested = it->get<std::string>();

  const auto logo = settings.logo_path ? settings.logo_path(pool) : std::nullopt;
  const std::string_view wanted = common::trim_unicode_ws(requested);
  // " /x/LOGO.png" and "/x/logo.png" count as the same logo here, but this decides only about the
  // stored copy, not about the file opened.
  const bool same_as_logo = logo && equal_ascii_nocase(wanted, common::trim_unicode_ws(*logo));

  auto load = [&]() -> std::optional<std::string> {
    return settings.load_logo_data_url ? settings.load_logo_data_url(pool) : std::nullopt;
  };
  if (auto url = read_image_data_url(requested, logo)) {
    // The stored copy is made once, from the first successful read; one too
    // large for the settings table is served but never kept.
    if (same_as_logo && url->size() <= kMaxStoredDataUrlBytes && settings.save_logo_data_url && !load())
      settings.save_logo_data_url(pool, *url);
    return *url;
  }
  // Reached when no file could be served. An empty request or the logo's own path gets the stored
  // copy; another picture gets null, never the logo in its place.
  if (wanted.empty() || same_as_logo) {
    if (auto stored = load()) return *stored;
  }
  return nullptr;
}

}  // namespace qv::app

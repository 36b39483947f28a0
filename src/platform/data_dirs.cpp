/*
 * Maps environment variables to the folders where the program keeps and exports its files. The
 * named variables are read through env_text on each call, so nothing is cached and a changed
 * variable shows in the next answer. The functions only build paths; no folder is created here.
 * path_inside_any then checks a destination against a list such as the one export_folders gives.
 */
#include "platform/data_dirs.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qv::platform {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = s.find_last_not_of(ws);
  // For "  /data " b is 2 and e is 6, so five characters are kept.
  return std::string(s.substr(b, e - b + 1));
}

namespace {

fs::path user_data_home() {
  if (auto x = env_text("XDG_DATA_HOME")) return fs::path(*x);
  if (auto h = env_text("HOME")) return fs::path(*h) / ".local" / "share";
  return fs::path("/tmp");
}

}  // namespace

fs::path program_data_dir() {
  if (auto v = env_text("ProgramData")) return fs::path(*v) / "Quintavelor";
  return "/var/lib/quintavelor";
}

fs::path local_app_data_dir() {
  if (auto v = env_text("LOCALAPPDATA")) return fs::path(*v) / "Quintavelor";
  return user_data_home() / "quintavelor";
}

fs::path app_data_dir() {
  if (auto v = env_text("APPDATA")) return fs::path(*v) / "Quintavelor";
  return user_data_home() / "quintavelor";
}

std::optional<fs::path> profile_app_data_dir() {
  // Tests the same variables app_data_dir reads, so its /tmp fallback is never given out as a
  // profile folder.
  if (!env_text("APPDATA") && !env_text("XDG_DATA_HOME") && !env_text("HOME")) return std::nullopt;
  return app_data_dir();
}

std::optional<fs::path> profile_documents_dir() {
  if (auto d = env_text("XDG_DOCUMENTS_DIR")) return fs::path(*d) / "Quintavelor";
  if (auto h = env_text("HOME")) return fs::path(*h) / "Documents" / "Quintavelor";
  return std::nullopt;
}

fs::path documents_dir() {
  if (auto d = profile_documents_dir()) return std::move(*d);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Documents" / "Quintavelor";
}

bool path_inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a file not yet written
  // can be checked.
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  for (const auto& folder : folders) {
    std::error_code fec;
    const fs::path root = fs::weakly_canonical(fs::absolute(folder, fec), fec);
    if (fec || root.empty()) continue;
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    // Compared component by component, not as text: /data/out covers /data/out/a.csv but not
    // /data/outer/a.csv. The folder itself is refused, because no component of target is left
    // over.
    if (r == root.end() && t != target.end()) return true;
  }
  return false;
}

std::vector<fs::path> export_folders() {
  return {documents_dir(), program_data_dir(), local_app_data_dir(), app_data_dir()};
}

fs::path database_dir() {
  if (auto v = env_text("QUINTAVELOR_DB_DIR")) return fs::path(*v);
  return "/var/lib/quintavelor/db";
}

}  // namespace qv::platform

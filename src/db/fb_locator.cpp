/*
 * Works through ordered lists of candidate paths and returns the first that is a regular file, or
 * nothing. The program search starts from the result of the library search, so an override of the
 * library also steers which programs are found.
 */
#include "db/fb_locator.hpp"

#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace qv::db {

namespace fs = std::filesystem;

namespace {

// Exists and is a file, following links; a folder of that name does not count.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}


}  // namespace

FbSearchPlaces default_fb_search_places() {
  FbSearchPlaces p;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, exe_dir stays unset and both searches skip the executable's
  // folders.
  if (!ec) p.exe_dir = exe.has_parent_path() ? exe.parent_path() : exe;
  p.system_libraries = {"/usr/lib/x86_64-linux-gnu/libfbclient.so.2", "/opt/firebird/lib/libfbclient.so.2"};
  p.system_tool_dirs = {"/usr/bin", "/usr/sbin", "/opt/firebird/bin"};
  return p;
}

std::optional<fs::path> find_fbclient(const FbSearchPlaces& places) {
  if (const char* env = std::getenv("QUINTAVELOR_FBCLIENT")) {
    fs::path p = common::trim_ascii_ws(env);
    // An override that is blank, relative or not a file is no error: the search goes on to the
    // next places.
    if (!p.empty() && p.is_absolute() && is_file(p)) return p;
  }
  if (places.exe_dir) {
    for (auto p : {*places.exe_dir / "firebird-runtime" / kFbClientFileName, *places.exe_dir / kFbClientFileName})
      if (is_file(p)) return p;
  }
  for (const auto& p : places.system_libraries)
    if (is_file(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> find_firebird_tool(std::string_view file_name, const FbSearchPlaces& places) {
  if (auto lib = find_fbclient(places)) {
    std::error_code ec;
    // Links are followed first, so the programs are sought beside the real library rather than
    // beside a link to it.
    auto canonical = fs::canonical(*lib, ec);
    fs::path dir = (ec ? *lib : canonical).parent_path();
    for (auto p : {dir / file_name, dir / "firebird-runtime" / file_name})
      if (is_file(p)) return p;
  }
  if (places.exe_dir) {
    auto p = *places.exe_dir / "firebird-runtime" / file_name;
    if (is_file(p)) return p;
  }
  for (const auto& d : places.system_tool_dirs) {
    auto p = d / file_name;
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace qv::db

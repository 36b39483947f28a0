#pragma once
// Where the Firebird client library and the Firebird programs are looked for.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::db {

inline constexpr std::string_view kFbClientNotFound = "Biblioteca do cliente Firebird (libfbclient.so) não encontrada.";
inline constexpr std::string_view kFbClientFileName = "libfbclient.so.2";

struct FbSearchPlaces {
  std::optional<std::filesystem::path> exe_dir;        // folder of the running executable, when known
  std::vector<std::filesystem::path> system_libraries;  // installations of the machine, in order
  std::vector<std::filesystem::path> system_tool_dirs;
};

// The running executable's folder, Debian's client library, then /opt/firebird.
FbSearchPlaces default_fb_search_places();

// QUINTAVELOR_FBCLIENT (an absolute path of an existing file), then
// <exe>/firebird-runtime/libfbclient.so.2, <exe>/libfbclient.so.2 and the
// system installations. Nothing is cached: every call searches again.
std::optional<std::filesystem::path> find_fbclient(const FbSearchPlaces& places = default_fb_search_places());

// A Firebird program under its file name ("isql-fb", "gbak", "gfix",
// "firebird"): beside the library found (and in its firebird-runtime
// folder), in <exe>/firebird-runtime, then in the system folders.
std::optional<std::filesystem::path> find_firebird_tool(std::string_view file_name,
                                                        const FbSearchPlaces& places = default_fb_search_places());

}  // namespace qv::db

#pragma once
// The signed update manifest: its envelope, the Ed25519 signature with the
// vendor's key, each field of the signed payload, and the installer's address.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <chrono>

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr uint64_t kMaxInstallerBytes = 536'870'912;  // 512 MiB
inline constexpr std::string_view kManifestRoute = "/updates/desktop/stable/latest.json";

struct VerifiedManifest {
  std::string version;
  std::string url;
  std::string sha256;  // lower case
  std::string notes;
  std::string published_at;
  std::string channel = "stable";
  std::string platform = "win32";
  std::string arch = "x64";
  uint64_t size = 0;  // 0: not given
};

using Version = std::tuple<uint64_t, uint64_t, uint64_t>;

// "v1.0.38-beta" reads as 1.0.38; exactly three unsigned 64-bit parts.
std::optional<Version> parse_version(std::string_view text);
bool valid_manifest_version(std::string_view text);
// Whether `version` is newer than the running application.
bool newer_than_app(std::string_view version);
bool is_sha256_hex(std::string_view text);

// The installer's file name for a version; the version must be one that
// passed the manifest checks.
std::string installer_file_name(std::string_view version);

std::expected<std::string, std::string> validate_update_url(std::string_view address, std::string_view base);
std::expected<VerifiedManifest, std::string> verify_update_envelope(const json& envelope, std::string_view key_pem,
                                                                    std::string_view base);

struct FetchedManifest {
  json envelope;
  VerifiedManifest manifest;
};
std::expected<FetchedManifest, std::string> fetch_update_manifest(std::string_view base, std::string_view key_pem);

// QUINTAVELOR_UPDATE_PUBLIC_KEY when set and not blank (said once on
// standard error), else the key built into the program.
std::string update_public_key_pem();

// The next Monday (never today) at 09:00 local time, RFC 3339 with the local
// offset; now + 7 days when a clock change makes that hour missing or double.
std::string next_weekly_check_at();
std::string next_weekly_check_at(std::chrono::system_clock::time_point now);

// The shell's emitter of "app-update-state"; a second one replaces the first.
void set_update_state_emitter(std::function<void(const json&)> emitter);
void publish_update_state(const json& status);

}  // namespace qv::upkeep

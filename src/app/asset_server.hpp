#pragma once
// The front-end files built into the executable and how a request is
// answered from them, with the pages' content security policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::app {

struct AssetEntry {
  std::string_view path;  // "/screens/login/login.html"
  const unsigned char* data = nullptr;  // brotli stream
  uint32_t size = 0;
  uint32_t raw_size = 0;
  const uint32_t* style_offsets = nullptr;  // just after each "<style" of a page
  uint32_t style_count = 0;
  const std::string_view* inline_script_hashes = nullptr;
  uint32_t inline_script_count = 0;
};

struct EmbeddedAssetSet {
  std::span<const AssetEntry> entries;             // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script file
};

// The application's own set (generated at build time from ui/).
EmbeddedAssetSet embedded_assets();

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost";

struct ServedAsset {
  std::string path;          // the entry served
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // pages only
  bool is_page = false;
};

const AssetEntry* find_asset(const EmbeddedAssetSet& set, std::string_view path);
// The file's bytes, decompressed.
std::string asset_bytes(const AssetEntry& e);

// Query and fragment dropped, percent-decoded; missing paths fall back to
// path + ".html", path + "/index.html", then "/index.html". Pages get the
// policy with the scripts' hashes and one fresh nonce per style element.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetSet& set, std::string_view target);

// The policy for a page with these inline script hashes and style nonces.
std::string page_policy(const EmbeddedAssetSet& set, std::span<const std::string_view> inline_hashes,
                        std::span<const uint64_t> nonces);

}  // namespace qv::app

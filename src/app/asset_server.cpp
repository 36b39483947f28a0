/*
 * Answers page requests from a set of Brotli-compressed files built into the program. A request
 * target becomes a path, the path is looked up with a few fallbacks, and the entry found is
 * decompressed and given a content type. For an HTML page, new random nonces are written into the
 * body and the same numbers go into the policy returned with it, so the body and policy of one
 * answer belong together and cannot be mixed with those of another.
 */
#include "app/asset_server.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <vector>

namespace qv::app {

namespace {

// Turns "%41" into "A" (4 * 16 + 1 = 65). A sequence that is cut short or has a non-hex digit
// stays as it is, and a plus sign is not turned into a space.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Only the last path segment counts, so a dot in a folder name, as in "/v1.2/app", gives no
// extension.
std::string_view extension_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for the negative values a char above 127 may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Recognisable file signatures first, then the requested path's extension.
std::string content_type(std::string_view requested, std::string_view bytes) {
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // The length is given because the literal starts with a zero byte. Without it the signature
  // would be empty and match every file.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  const std::string ext = lower(extension_of(requested));
  if (ext.empty() || ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

uint64_t random_u64() {
  uint64_t v = 0;
  // getrandom can be interrupted or return fewer bytes, so it is repeated until all eight are
  // filled.
  while (::getrandom(&v, sizeof v, 0) != sizeof v) {
  }
  return v;
}

}  // namespace

const AssetEntry* find_asset(const EmbeddedAssetSet& set, std::string_view path) {
  // The binary search needs the entries sorted by path in byte order; otherwise existing files
  // would not be found.
  auto it = std::lower_bound(set.entries.begin(), set.entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == set.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::string asset_bytes(const AssetEntry& e) {
  // raw_size must be at least the decompressed length, or decoding fails and the result is empty.
  std::string out(e.raw_size, '\0');
  size_t out_size = out.size();
  if (BrotliDecoderDecompress(e.size, e.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return {};
  out.resize(out_size);
  return out;
}

std::string page_policy(const EmbeddedAssetSet& set, std::span<const std::string_view> inline_hashes,
                        std::span<const uint64_t> nonces) {
  std::string out;
  std::string_view rest = kContentSecurityPolicy;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    std::string d(directive);
    if (directive.starts_with("script-src")) {
      // Added only when missing, so the directive never names it twice.
      if (d.find(" 'self'") == std::string::npos) d += " 'self'";
      for (auto h : set.script_hashes) (d += ' ') += h;
      for (auto h : inline_hashes) (d += ' ') += h;
    } else if (directive.starts_with("style-src")) {
      for (auto n : nonces) d += " 'nonce-" + std::to_string(n) + "'";
    }
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetSet& set, std::string_view target) {
  std::string_view raw = target;
  // Cut before decoding, so an encoded "%3F" remains part of the path.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // For "/vendas" the tries are "/vendas", "/vendas.html", "/vendas/index.html" and at last
  // "/index.html", so an unknown path still gets the start page.
  const AssetEntry* e = find_asset(set, path);
  if (!e) e = find_asset(set, path + ".html");
  if (!e) e = find_asset(set, (path.back() == '/' ? path.substr(0, path.size() - 1) : path) + "/index.html");
  if (!e) e = find_asset(set, "/index.html");
  if (!e) return std::nullopt;

  ServedAsset out;
  out.path = std::string(e->path);
  out.body = asset_bytes(*e);
  // A page served for a path without an extension (or the fallback page)
  // is still a page.
  const bool page = lower(extension_of(e->path)) == "html";
  // If a fallback page is served for "/foto.png", the type comes from the page's own path; the
  // requested one would label HTML as image/png.
  out.content_type = content_type(page && find_asset(set, path) != e ? e->path : std::string_view(path), out.body);
  if (page) {
    out.is_page = true;
    std::vector<uint64_t> nonces;
    nonces.reserve(e->style_count);
    std::string body;
    body.reserve(out.body.size() + 32 * e->style_count);
    size_t from = 0;
    // The offsets refer to the decompressed page and must ascend. With 100 and 250, bytes 0 to 99
    // are copied, then a nonce, bytes 100 to 249, a second nonce, and the rest after the loop.
    for (uint32_t i = 0; i < e->style_count; ++i) {
      const uint64_t n = random_u64();
      nonces.push_back(n);
      body.append(out.body, from, e->style_offsets[i] - from);
      body += " nonce=\"" + std::to_string(n) + "\"";
      from = e->style_offsets[i];
    }
    body.append(out.body, from, std::string::npos);
    out.body = std::move(body);
    out.policy = page_policy(set, std::span(e->inline_script_hashes, e->inline_script_count), nonces);
  }
  return out;
}

}  // namespace qv::app

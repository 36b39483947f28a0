/*
 * Fetches the signed update manifest, verifies it and turns it into a VerifiedManifest; it also
 * computes the time of the next weekly check and passes update states to a registered emitter. The
 * envelope's payload is parsed only after its signature has been verified, and then the version,
 * address, hash and size are checked one by one. The first failure ends the work with a message
 * for the user. The emitter is the shared state here, guarded by one mutex.
 */
#include "upkeep/update_manifest.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "db/credentials.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/update_key_config.hpp"
#include "upkeep/update_key_reader.hpp"

namespace qv::upkeep {

namespace {

using Clock = std::chrono::system_clock;

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

bool is_text(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

// The fallback replaces a missing or non-text value, not an empty one: a channel of "" stays ""
// and does not become "stable".
std::string text_or(const json& o, const char* key, std::string_view fallback) {
  return is_text(o, key) ? o[key].get<std::string>() : std::string(fallback);
}

// Stray characters are refused by the loop and overflow by from_chars, so 18446744073709551616
// (2^64) gives nothing instead of wrapping.
std::optional<uint64_t> decimal_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The sign is taken before the value is negated, so offsets under an hour keep it: -1800 gives
// "-00:30" and -12600 gives "-03:30".
std::string offset_text(long seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  if (seconds < 0) seconds = -seconds;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, seconds / 3600, (seconds / 60) % 60);
  return buf;
}

// The mutex and the emitter are built on first use, so they can be used even while other static
// objects are being initialised.
std::mutex& emitter_lock() {
  static std::mutex m;
  return m;
}
std::function<void(const json&)>& emitter() {
  static std::function<void(const json&)> f;
  return f;
}

}  // namespace

// Reads exactly three numbers after dropping a leading "v" and whatever follows the first "-" or
// "+": "v1.4.2-beta" gives 1, 4, 2. A pre-release therefore compares equal to its final version.
std::optional<Version> parse_version(std::string_view text) {
  std::string s = trimmed(text);
  if (s.starts_with('v')) s.erase(0, 1);
  if (auto cut = s.find_first_of("-+"); cut != std::string::npos) s.erase(cut);
  uint64_t parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = s.find('.', start);
    if ((i < 2) != (dot != std::string::npos)) return std::nullopt;
    const std::string_view part = std::string_view(s).substr(start, i < 2 ? dot - start : std::string::npos);
    auto v = decimal_u64(part);
    if (!v) return std::nullopt;
    parts[i] = *v;
    // After the last part dot is npos and this wraps to 0, but the loop ends without using it.
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool valid_manifest_version(std::string_view text) { return parse_version(text).has_value(); }

// A version that cannot be read, on either side, counts as not newer.
bool newer_than_app(std::string_view version) {
  auto v = parse_version(version);
  auto app = parse_version(common::kAppVersion);
  return v && app && *v > *app;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Inserts the version as given, so callers must pass one that has been through the checks in
// verify_update_envelope.
std::string installer_file_name(std::string_view version) {
  return "Quintavelor-Setup-" + std::string(version) + ".run";
}

// Returns the trimmed address if its scheme, authority and host all pass. The host must equal that
// of base or of the default API address, even when plain http is allowed.
std::expected<std::string, std::string> validate_update_url(std::string_view address, std::string_view base) {
  const std::string url = trimmed(address);
  if (url.empty() || has_unsafe_url_chars(url)) return std::unexpected("URL de atualização inválida.");
  const std::string_view insecure = "URL de atualização deve usar HTTPS confiável.";
  std::string_view rest;
  const std::string host = url_host(url);
  if (url.starts_with("https://")) {
    // Plain http passes only when both the base and the address point at this computer; rest is
    // what follows the scheme, 8 characters for https and 7 for http.
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://") && (base.starts_with("http://localhost") || base.starts_with("http://127.0.0.1")) &&
             (host == "localhost" || host == "127.0.0.1")) {
    rest = std::string_view(url).substr(7);
  } else {
    return std::unexpected(std::string(insecure));
  }
  // The authority ends at the first "/", "?" or "#". An "@" inside it would make the text before
  // it user information and the text after it the real host, so it is refused; an "@" later in the
  // path is fine.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::unexpected(std::string(insecure));
  if (host != url_host(base) && host != url_host(default_api_base_url()))
    return std::unexpected("Origem do pacote de atualização não corresponde ao servidor confiável (" + host + ").");
  return url;
}

// The order matters: the envelope's form, the two base64 texts and the signature come first, and
// no field of the payload is read before the signature holds.
std::expected<VerifiedManifest, std::string> verify_update_envelope(const json& envelope, std::string_view key_pem,
                                                                    std::string_view base) {
  if (!envelope.is_object() || !envelope.contains("schema") || !envelope["schema"].is_number_integer() ||
      envelope["schema"].get<int64_t>() != 1 || !is_text(envelope, "algorithm") ||
      envelope["algorithm"].get_ref<const std::string&>() != "Ed25519")
    return std::unexpected("Envelope de atualização inválido ou algoritmo não suportado.");
  const std::string payload_text = is_text(envelope, "payload") ? trimmed(envelope["payload"].get<std::string>()) : "";
  if (payload_text.empty()) return std::unexpected("Manifesto de atualização sem payload.");
  const std::string signature_text =
      is_text(envelope, "signature") ? trimmed(envelope["signature"].get<std::string>()) : "";
  if (signature_text.empty()) return std::unexpected("Manifesto de atualização sem assinatura.");
  auto payload = db::base64_decode_padded(payload_text);
  if (!payload) return std::unexpected("Payload base64 do manifesto de atualização inválido.");
  auto signature = db::base64_decode_padded(signature_text);
  if (!signature) return std::unexpected("Assinatura base64 do manifesto de atualização inválida.");
  if (signature->size() != 64) return std::unexpected("Assinatura Ed25519 do manifesto com tamanho inválido.");
  auto key = parse_ed25519_public_key_pem(key_pem);
  if (!key) return std::unexpected(key.error());
  // The signature covers the decoded payload bytes, not the base64 text, and those same bytes are
  // parsed next.
  if (!ed25519_verify_strict(*key, *signature, *payload))
    return std::unexpected("Assinatura Ed25519 do manifesto de atualização inválida.");
  const json p = json::parse(*payload, nullptr, false);
  if (p.is_discarded()) return std::unexpected("Payload do manifesto de atualização não é JSON válido.");
  if (!p.is_object()) return std::unexpected("Versão inválida no manifesto de atualização.");
  // The fingerprint is optional: if it is missing, not text or blank, the check is skipped.
  if (is_text(p, "publicKeySha256")) {
    const std::string wanted = trimmed(p["publicKeySha256"].get<std::string>());
    if (!wanted.empty()) {
      auto fingerprint = ed25519_key_fingerprint(*key);
      if (!fingerprint) return std::unexpected(fingerprint.error());
      // Only the manifest's side is lowered, because the computed fingerprint is already in lower
      // case.
      bool same = wanted.size() == fingerprint->size();
      for (std::size_t i = 0; same && i < wanted.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(wanted[i])) == (*fingerprint)[i];
      if (!same) return std::unexpected("Impressão digital da chave pública no manifesto não corresponde à chave confiável.");
    }
  }
  VerifiedManifest m;
  m.version = is_text(p, "version") ? trimmed(p["version"].get<std::string>()) : "";
  // The version names the installer's file: a path separator or ".." in it
  // would put that file outside the updates folder.
  if (!valid_manifest_version(m.version) || m.version.find_first_of("/\\") != std::string::npos ||
      m.version.find("..") != std::string::npos)
    return std::unexpected("Versão inválida no manifesto de atualização.");
  if (!is_text(p, "url")) return std::unexpected("URL do instalador ausente no manifesto.");
  auto url = validate_update_url(p["url"].get<std::string>(), base);
  if (!url) return std::unexpected(url.error());
  m.url = *url;
  m.sha256 = is_text(p, "sha256") ? trimmed(p["sha256"].get<std::string>()) : "";
  if (!is_sha256_hex(m.sha256)) return std::unexpected("Hash SHA-256 inválido no manifesto de atualização.");
  // Kept in lower case so that both spellings of a hash give the same stored text.
  for (char& c : m.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A missing, fractional or negative size is ignored and leaves m.size at its default; only one
  // above the limit refuses the manifest.
  if (p.contains("size") && p["size"].is_number_integer()) {
    const json& size = p["size"];
    // The unsigned test comes first because a value such as 2^63 would turn negative as int64_t
    // and be ignored, when it has to reach the limit check.
    const bool non_negative = size.is_number_unsigned() || size.get<int64_t>() >= 0;
    if (non_negative) {
      const uint64_t v = size.get<uint64_t>();
      if (v > kMaxInstallerBytes) return std::unexpected("Tamanho do pacote de atualização excede o limite permitido.");
      m.size = v;
    }
  }
  m.notes = text_or(p, "notes", "");
  m.published_at = text_or(p, "publishedAt", "");
  m.channel = text_or(p, "channel", "stable");
  m.platform = text_or(p, "platform", "win32");
  m.arch = text_or(p, "arch", "x64");
  return m;
}

// Returns the envelope as received together with the verified fields; it is moved out only after
// verification has finished reading it.
std::expected<FetchedManifest, std::string> fetch_update_manifest(std::string_view base, std::string_view key_pem) {
  CloudRequest request{.method = "GET",
                       .url = std::string(base) + std::string(kManifestRoute),
                       .headers = {"Accept: application/json"},
                       .timeout_seconds = 10};
  auto answer = send_cloud_request(request);
  if (!answer) return std::unexpected(answer.error().message);
  json envelope;
  try {
    envelope = json::parse(answer->body);
  } catch (const json::exception& e) {
    return std::unexpected("Manifesto de atualização inválido: " + std::string(e.what()));
  }
  auto manifest = verify_update_envelope(envelope, key_pem, base);
  if (!manifest) return std::unexpected(manifest.error());
  return FetchedManifest{std::move(envelope), std::move(*manifest)};
}

// The environment variable replaces the built-in key unless it is blank, and its use is announced
// on stderr once per process, however often the key is asked for.
std::string update_public_key_pem() {
  if (auto v = platform::env_text("QUINTAVELOR_UPDATE_PUBLIC_KEY"); v && !common::trim_unicode_ws(*v).empty()) {
    static std::once_flag said;
    std::call_once(said, [] {
      std::fputs("[Atualizações] Chave pública de atualização definida por QUINTAVELOR_UPDATE_PUBLIC_KEY.\n", stderr);
    });
    return trimmed(*v);
  }
  return std::string(kBuiltInUpdatePublicKey);
}

std::string next_weekly_check_at() { return next_weekly_check_at(Clock::now()); }

// Gives the next Monday at 09:00 local time as ISO 8601 text with its offset. If that hour is
// skipped or repeated by a clock change, or cannot be computed, the answer is exactly seven days
// from now.
std::string next_weekly_check_at(Clock::time_point now) {
  const std::time_t now_t = Clock::to_time_t(now);
  std::tm today{};
  localtime_r(&now_t, &today);
  // A Monday gives 7 even before 09:00, where the formula alone would give 0.
  const int ahead = today.tm_wday == 1 ? 7 : (8 - today.tm_wday) % 7;  // Sunday 1, Tuesday 6
  std::tm target{};
  target.tm_year = today.tm_year;
  target.tm_mon = today.tm_mon;
  // May run past the end of the month; mktime normalises it, so 30 January + 6 becomes 5 February.
  target.tm_mday = today.tm_mday + ahead;
  target.tm_hour = 9;
  target.tm_isdst = -1;
  // mktime rewrites its argument, so it works on copies and target stays as built.
  std::tm probe = target;
  const std::time_t at = std::mktime(&probe);
  // 09:00 exists once when both readings of the clock give that same hour.
  std::tm as_std = target, as_dst = target;
  as_std.tm_isdst = 0;
  as_dst.tm_isdst = 1;
  const std::time_t t_std = std::mktime(&as_std), t_dst = std::mktime(&as_dst);
  std::tm back_std{}, back_dst{};
  localtime_r(&t_std, &back_std);
  localtime_r(&t_dst, &back_dst);
  // A reading counts only if it converts back to 09:00 under the same clock. In a zone without
  // summer time only the standard one survives; in a repeated hour both do, and in a skipped one
  // neither.
  const bool std_ok = back_std.tm_hour == 9 && back_std.tm_min == 0 && back_std.tm_isdst == 0;
  const bool dst_ok = back_dst.tm_hour == 9 && back_dst.tm_min == 0 && back_dst.tm_isdst > 0;
  // Only the week-from-now answer carries the caller's fraction; a true 09:00 may land on the same second.
  const bool week_from_now = at == static_cast<std::time_t>(-1) || std_ok == dst_ok;
  const std::time_t chosen = week_from_now ? now_t + 604'800 : (std_ok ? t_std : t_dst);
  std::tm local{};
  localtime_r(&chosen, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (week_from_now) {
    // The fraction takes 3, 6 or 9 digits, the shortest that loses nothing: 250,000,000 ns gives
    // ".250" and 250,500,000 ns gives ".250500". A zero fraction is left out.
    const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
    if (frac > 0) {
      char f[16];
      if (frac % 1'000'000 == 0) std::snprintf(f, sizeof f, ".%03ld", static_cast<long>(frac / 1'000'000));
      else if (frac % 1000 == 0) std::snprintf(f, sizeof f, ".%06ld", static_cast<long>(frac / 1000));
      else std::snprintf(f, sizeof f, ".%09ld", static_cast<long>(frac));
      out += f;
    }
  }
  // The offset is that of the chosen moment, not of now, so it is right across a change to or from
  // summer time.
  return out + offset_text(local.tm_gmtoff);
}

// Replaces the previous emitter; an empty function turns publishing off.
void set_update_state_emitter(std::function<void(const json&)> f) {
  std::lock_guard lock(emitter_lock());
  emitter() = std::move(f);
}

void publish_update_state(const json& status) {
  // The lock is held while the emitter runs, so states arrive one at a time and a replaced emitter
  // is no longer running once the setter returns. The emitter must not call either function
  // itself: the mutex is not recursive and would deadlock.
  std::lock_guard lock(emitter_lock());
  if (emitter()) emitter()(json(status));
}

}  // namespace qv::upkeep

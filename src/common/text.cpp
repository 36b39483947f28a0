#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace qv::common {
namespace {

struct Utf8Char {
  char32_t cp;   // U+FFFD when !valid
  uint32_t len;  // bytes taken: the character, or the maximal invalid subpart
  bool valid;
};

// Decodes the character at p[0..n), n > 0. An invalid sequence takes the
// longest prefix that could still have begun a well-formed character, at
// least one byte, so that replacements line up with what browsers and ICU do.
inline Utf8Char decode_utf8(const unsigned char* p, size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  uint32_t need;
  char32_t cp;
  // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and
  // values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (uint32_t i = 1; i <= need; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) return {0xFFFD, i, false};
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

inline const unsigned char* bytes(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Length of the leading run of ASCII bytes; most of our text is plain ASCII
// and takes the cheap paths below.
size_t ascii_prefix(std::string_view s) noexcept {
  size_t i = 0;
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// U+00C0..U+00FF folded to ASCII; a space where the letter has no plain
// Portuguese reading.
constexpr std::string_view kLatin1Fold =
    "AAAAA  CEEEEIIII"
    "  OOOOO  UUUU   "
    "aaaaa  ceeeeiiii"
    "  ooooo  uuuu   ";
static_assert(kLatin1Fold.size() == 64);

char fold_to_ascii(const Utf8Char& c) noexcept {
  if (!c.valid) return ' ';
  if (c.cp < 0x80) return static_cast<char>(c.cp);
  if (c.cp >= 0xC0 && c.cp <= 0xFF) return kLatin1Fold[c.cp - 0xC0];
  switch (c.cp) {
    case 0xAA:  // ª
      return 'a';
    case 0xBA:  // º
    case 0xB0:  // °, typed for º on many keyboards ("N° 5")
      return 'o';
    case 0x2013:
    case 0x2014:
      return '-';
    default:
      return ' ';
  }
}

std::string map_case(std::string_view s, bool upper) {
  if (ascii_prefix(s) == s.size()) {
    // ASCII maps the same in the root locale; skip the UTF-16 round trip.
    std::string out(s);
    for (char& ch : out) {
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_ws(std::string_view s) noexcept {
  const unsigned char* p = bytes(s);
  size_t b = 0, e = s.size();
  while (b < e) {
    const Utf8Char c = decode_utf8(p + b, e - b);
    if (!c.valid || !is_unicode_whitespace(c.cp)) break;
    b += c.len;
  }
  // From the end: the last character starts at the last byte that is not a
  // continuation byte (lead bytes never belong to an earlier sequence), and a
  // white-space character is at most three bytes long.
  while (e > b) {
    size_t k = 1;
    while (k < 3 && k < e - b && is_continuation(p[e - k])) ++k;
    const Utf8Char c = decode_utf8(p + e - k, k);
    if (!c.valid || c.len != k || !is_unicode_whitespace(c.cp)) break;
    e -= k;
  }
  return s.substr(b, e - b);
}

std::string to_lower_unicode(std::string_view s) { return map_case(s, false); }
std::string to_upper_unicode(std::string_view s) { return map_case(s, true); }

std::string sanitize_utf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  const size_t n = s.size();
  size_t i = ascii_prefix(s);
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(p + i, n - i);
    if (!c.valid) break;
    i += c.len;
  }
  if (i == n) return std::string(s);

  std::string out;
  out.reserve(n + 16);
  out.append(s.substr(0, i));
  while (i < n) {
    const Utf8Char c = decode_utf8(p + i, n - i);
    if (c.valid)
      out.append(s.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

std::string strip_accents(std::string_view s) {
  const unsigned char* p = bytes(s);
  const size_t n = s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const Utf8Char c = decode_utf8(p + i, n - i);
    out.push_back(fold_to_ascii(c));
    i += c.len;
  }
  return out;
}

std::string drop_combining_marks(std::string_view s) {
  const std::string clean = sanitize_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return clean;
  const icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size()))),
                     status);
  if (U_FAILURE(status)) return clean;
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (c < 0x300 || c > 0x36F) bare.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  bare.toUTF8String(out);
  return out;
}

std::string upper_no_accents(std::string_view s) {
  std::string out = to_upper_unicode(s);
  // U+00C0..U+00DF are C3 80..C3 9F; folding them shrinks the text, so the
  // result is compacted in place.
  size_t w = 0;
  for (size_t r = 0; r < out.size();) {
    const auto b = static_cast<unsigned char>(out[r]);
    if (b == 0xC3 && r + 1 < out.size()) {
      const auto b1 = static_cast<unsigned char>(out[r + 1]);
      if (b1 >= 0x80 && b1 <= 0x9F && kLatin1Fold[b1 - 0x80] != ' ') {
        out[w++] = kLatin1Fold[b1 - 0x80];
        r += 2;
        continue;
      }
    }
    out[w++] = out[r++];
  }
  out.resize(w);
  return out;
}

size_t utf8_length(std::string_view s) noexcept {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string digits_only(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

bool has_control_chars(std::string_view s, bool multi_line) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(multi_line && (c == '\n' || c == '\r' || c == '\t'))) || c == 0x7f) return true;
  return false;
}

}  // namespace qv::common

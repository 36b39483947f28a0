#pragma once
// Unicode text helpers shared by the whole system: trimming, case mapping,
// repair of broken UTF-8 and accent folding for printers and search keys.
// Every function takes UTF-8 and never fails: text from the database and the
// screens is not always valid UTF-8, and bad bytes are repaired or folded.

#include <string>
#include <string_view>

namespace qv::common {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

// A C0 control character or DEL; `multi_line` lets line feed, carriage
// return and tab through, as a text of several lines has them.
bool has_control_chars(std::string_view s, bool multi_line = false);

// `s` without leading and trailing Unicode white space. Invalid bytes are
// never white space, so they stop the trimming.
std::string_view trim_unicode_ws(std::string_view s) noexcept;

// `s` without leading and trailing ASCII white space (" \t\r\n\f\v"): how
// settings, paths and catalogue names are trimmed, so that two readers of
// one value agree on it. (src/platform may include no other layer and keeps
// its own.)
constexpr std::string_view trim_ascii_ws(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Full Unicode case mapping in the root locale ("ß" -> "SS"). Invalid bytes
// come out as U+FFFD.
std::string to_lower_unicode(std::string_view s);
std::string to_upper_unicode(std::string_view s);

// `s` as valid UTF-8: every maximal invalid subpart becomes one U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Characters (code points) of UTF-8 text: bytes that do not continue a sequence.
size_t utf8_length(std::string_view s) noexcept;

// The first `n` characters (code points, counted as utf8_length counts them)
// of UTF-8 text, never cutting a sequence; all of `s` when it is shorter.
std::string first_chars(std::string_view s, size_t n);

// ASCII letters in upper (lower) case; every other byte as it is.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// One ASCII byte per character: Portuguese accented letters lose their
// accent, "ª"/"º"/"°" become "a"/"o"/"o", en and em dashes become "-", any
// other non-ASCII character (or invalid sequence) becomes a space. Keeps
// columns aligned on printers that only know ASCII.
std::string strip_accents(std::string_view s);

// Upper-cased, then the accents of A E I O U and the cedilla dropped; other
// characters (Ñ, Å, ...) are kept. Used for comparable names and codes.
std::string upper_no_accents(std::string_view s);

// Canonically decomposed (NFD) with the combining marks U+0300..U+036F
// dropped; every other character, punctuation and inner spaces included, is
// kept. Case is left alone.
std::string drop_combining_marks(std::string_view s);

// Every byte that is not an ASCII digit 0-9 dropped: access keys, tax ids,
// NCM, CEST, CFOP and CEP are compared and stored this way.
std::string digits_only(std::string_view s);

}  // namespace qv::common

/*
 * Prepares text for catalogue searches, judges end dates and reads database columns leniently.
 * normalize_search_text yields lower-case ASCII words parted by single blanks, through
 * normalize_latin where it can and through ICU otherwise; search_tokens then filters those words
 * and makes them singular. The stop-word, unit and singular rules expect that normal form, so raw
 * text must be normalised first. The row readers in the second namespace report no errors: a
 * missing column or an unusable value becomes zero or empty text.
 */
#include "fiscal/catalogue/fiscal_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

namespace qv::fiscal {

namespace {

// Entries must be lower case and without accents, as they are compared with normalised words;
// "não" would never match, "nao" does.
constexpr std::array<std::string_view, 75> kStopWords = {
    "as",     "os",     "ou",      "de",      "da",      "do",      "em",     "na",     "no",    "um",
    "ao",     "se",     "un",      "cx",      "fd",      "lt",      "ml",     "kg",     "gr",    "cm",
    "mm",     "mt",     "pc",      "das",     "dos",     "nas",     "nos",    "com",    "sem",   "por",
    "uma",    "uns",    "aos",     "que",     "seu",     "sua",     "und",    "pct",    "kit",   "pet",
    "nao",    "sim",    "uso",     "max",     "pro",     "para",    "umas",   "tipo",   "unid",  "peca",
    "lata",   "mini",   "plus",    "zero",    "caixa",   "fardo",   "litro",  "vidro",  "sache", "refil",
    "outro",  "outra",  "mesmo",   "geral",   "light",   "pacote",  "litros", "outros", "outras", "exceto",
    "unidade", "garrafa", "original", "inclusive", "tradicional"};

constexpr std::array<std::string_view, 21> kUnits = {"g",  "l",  "m",  "v",  "w",  "x",  "ml",
                                                     "lt", "kg", "gr", "mg", "cm", "mm", "un",
                                                     "gb", "tb", "mb", "lts", "und", "mah", "pol"};

// True for digits followed by exactly one known unit: "500ml" leaves "ml" and matches, "7up"
// leaves "up" and does not. Bare digits leave nothing and give false, so search_tokens tests for
// those separately.
bool is_measure(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  std::string_view rest = w.substr(i);
  return std::find(kUnits.begin(), kUnits.end(), rest) != kUnits.end();
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The three numbers of a date written with `sep`, each all digits.
std::optional<std::array<int, 3>> date_parts(std::string_view s, char sep) {
  std::array<int, 3> out{};
  for (int k = 0; k < 3; ++k) {
    // The last part runs to the end of the text, so a time of day after the date makes it longer
    // than four characters and the whole date is refused.
    size_t end = k < 2 ? s.find(sep) : s.size();
    if (end == std::string_view::npos || end == 0 || end > 4) return std::nullopt;
    auto part = s.substr(0, end);
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[k]);
    if (ec != std::errc{} || p != part.data() + part.size()) return std::nullopt;
    s = k < 2 ? s.substr(end + 1) : std::string_view{};
  }
  return out;
}

// The letter that each of U+00C0..U+024F keeps once ICU has decomposed it
// (NFD) and its combining marks are dropped, or a blank for those that are
// then no letter (Æ, Ø, ß); made once, so the common Portuguese text is
// folded without a trip through ICU per call.
const std::array<char, 0x250 - 0xC0>& latin_base() {
  // A local static is initialised once even when several threads arrive together, and is only read
  // afterwards.
  static const std::array<char, 0x250 - 0xC0> table = [] {
    std::array<char, 0x250 - 0xC0> t{};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    for (UChar32 cp = 0xC0; cp < 0x250; ++cp) {
      char out = ' ';
      if (U_SUCCESS(status)) {
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString d = nfd->normalize(icu::UnicodeString(cp), st);
        // A length of one means the character did not decompose, so it keeps the blank. "é"
        // becomes "e" plus U+0301 and is stored as "e".
        if (U_SUCCESS(st) && d.length() > 1) {
          UChar32 base = d.char32At(0);
          bool marks_only = true;
          for (int32_t i = U16_LENGTH(base); i < d.length();) {
            UChar32 m = d.char32At(i);
            i += U16_LENGTH(m);
            if (m < 0x300 || m > 0x36F) marks_only = false;
          }
          if (marks_only && base >= 'A' && base <= 'Z') out = static_cast<char>(base - 'A' + 'a');
          if (marks_only && base >= 'a' && base <= 'z') out = static_cast<char>(base);
        }
      }
      t[static_cast<size_t>(cp - 0xC0)] = out;
    }
    return t;
  }();
  return table;
}

// The normal form of text whose characters all lie below U+0250 (or are
// combining marks), without ICU; none when another character occurs.
std::optional<std::string> normalize_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A separator is only remembered, and written just before the next kept character. Leading,
  // trailing and repeated separators therefore vanish: " Pão-de-Queijo! " becomes "pao de queijo".
  bool pending_space = false;
  auto put = [&](char c) {
    if (c == ' ') {
      if (!out.empty()) pending_space = true;
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  };
  const auto& base = latin_base();
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 'A' && c <= 'Z') put(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) put(static_cast<char>(c));
      else put(' ');
      continue;
    }
    if ((c >> 4) == 0xE && i + 2 < text.size()) {
      // General punctuation (dashes, quotes, bullets) only separates.
      unsigned char d1 = static_cast<unsigned char>(text[i + 1]), d2 = static_cast<unsigned char>(text[i + 2]);
      // Malformed bytes give up the whole fast path rather than being skipped, leaving the text to
      // the ICU path.
      if ((d1 >> 6) != 0x2 || (d2 >> 6) != 0x2) return std::nullopt;
      uint32_t cp = ((c & 0x0Fu) << 12) | ((d1 & 0x3Fu) << 6) | (d2 & 0x3Fu);
      // Only U+2000 to U+206F is settled here; another three-byte character, such as "€", needs
      // the ICU path.
      if (cp < 0x2000 || cp > 0x206F) return std::nullopt;
      i += 3;
      put(' ');
      continue;
    }
    if ((c >> 5) != 0x6 || i + 1 >= text.size()) return std::nullopt;
    unsigned char d = static_cast<unsigned char>(text[i + 1]);
    if ((d >> 6) != 0x2) return std::nullopt;
    uint32_t cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
    i += 2;
    if (cp < 0x80) return std::nullopt;  // an overlong form
    // A combining mark is dropped without parting the word, so "e" followed by U+0301 gives the
    // same result as the single character "é".
    if (cp >= 0x300 && cp <= 0x36F) continue;
    // Signs from U+0080 to U+00BF separate words: "nº5" becomes "n 5".
    if (cp < 0xC0) put(' ');
    else if (cp < 0x250) put(base[cp - 0xC0]);
    else return std::nullopt;
  }
  return out;
}

}  // namespace

// The ICU path below follows the same rules as normalize_latin, and the two must stay in step:
// otherwise one word would normalise differently depending on an unrelated character beside it.
std::string normalize_search_text(std::string_view text) {
  if (auto fast = normalize_latin(text)) return std::move(*fast);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(src, status) : src;
  // Without a decomposition the source text is used as it is; its accented letters then count as
  // separators instead of losing their accent.
  if (U_FAILURE(status)) decomposed = src;
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c >= 0x300 && c <= 0x36F) continue;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_space) out += ' ';
      pending_space = false;
      out += static_cast<char>(c);
    } else if (!out.empty()) {
      pending_space = true;
    }
  }
  return out;
}

bool is_search_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Applies Portuguese plural endings to a normalised word, first match wins: "limoes" gives
// "limao", "animais" gives "animal", "batons" gives "batom". The special endings must come before
// the plain "s" rule, which would otherwise turn "limoes" into "limoe". The length conditions
// spare short words, so "mais" stays as it is.
std::string singularize_token(std::string_view w) {
  if (w.size() <= 3) return std::string(w);
  auto stem = [&](size_t tail) { return w.substr(0, w.size() - tail); };
  if (ends_with(w, "oes") && w.size() - 3 >= 2) return std::string(stem(3)) + "ao";
  if (ends_with(w, "aes") && w.size() - 3 >= 2) return std::string(stem(3)) + "ao";
  if (ends_with(w, "ais") && w.size() - 3 >= 2) return std::string(stem(3)) + "al";
  if (ends_with(w, "eis") && w.size() - 3 >= 2) return std::string(stem(3)) + "el";
  if (ends_with(w, "ois") && w.size() - 3 >= 2) return std::string(stem(3)) + "ol";
  if (ends_with(w, "ns") && w.size() - 2 >= 3) return std::string(stem(2)) + "m";
  // Words in "ss" or "is" are left whole, as with "lapis".
  if (ends_with(w, "s") && !ends_with(w, "ss") && !ends_with(w, "is")) return std::string(stem(1));
  return std::string(w);
}

// Returns distinct words in order of first appearance. "Refrigerante Cola 2 Litros 350ml" gives
// "refrigerante" and "cola": "2" is too short, "litros" is a stop word and "350ml" a measure. The
// result may be empty.
std::vector<std::string> search_tokens(std::string_view text) {
  std::string normal = normalize_search_text(text);
  std::vector<std::string> out;
  std::string_view rest = normal;
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    if (w.size() < 2 || is_search_stop_word(w)) continue;
    // Only words that begin with a digit are tested as measures, so a word like "pol" on its own
    // is kept.
    if (w[0] >= '0' && w[0] <= '9') {
      if (w.find_first_not_of("0123456789") == std::string_view::npos || is_measure(w)) continue;
    }
    std::string s = singularize_token(w);
    // Tested again because the singular may be a stop word when the plural was not: "caixas"
    // passes the first test and "caixa" fails here.
    if (s.size() < 2 || is_search_stop_word(s)) continue;
    // Duplicates are sought after the singular is made, so "bolo bolos" yields one token.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// "22021000" becomes "2202.10.00"; with any other number of digits, the digits come back without
// points.
std::string format_ncm(std::string_view text) {
  std::string d = digits_only(text);
  if (d.size() != 8) return d;
  return d.substr(0, 4) + "." + d.substr(4, 2) + "." + d.substr(6, 2);
}

// Anything without a readable date counts as not expired: no value, blank text or an unknown
// format. Taking today as a parameter keeps the answer independent of the clock.
bool is_expired_date(const std::optional<std::string>& end_date, std::chrono::year_month_day today) {
  if (!end_date) return false;
  std::string_view s = trim_ascii(*end_date);
  if (s.empty() || s == "31/12/9999" || s == "9999-12-31") return false;
  std::optional<std::chrono::year_month_day> date;
  // The separator decides the order: with "/" the parts are day, month, year; with "-" they are
  // year, month, day.
  if (auto p = date_parts(s, '/')) {
    date = std::chrono::year{(*p)[2]} / std::chrono::month{static_cast<unsigned>((*p)[1])} /
           std::chrono::day{static_cast<unsigned>((*p)[0])};
  } else if (auto q = date_parts(s, '-')) {
    date = std::chrono::year{(*q)[0]} / std::chrono::month{static_cast<unsigned>((*q)[1])} /
           std::chrono::day{static_cast<unsigned>((*q)[2])};
  }
  // A day the month does not have is no date at all.
  if (!date || !date->ok()) return false;
  // The end date itself is still valid: with 31/12/2024 the answer is false on that day and true
  // from 01/01/2025.
  return std::chrono::sys_days{*date} < std::chrono::sys_days{today};
}

bool is_expired_date(const std::optional<std::string>& end_date) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The local calendar day counts, not the UTC one, so the answer changes at local midnight.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
  localtime_r(&now, &local);
  auto today = std::chrono::year{local.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)} /
               std::chrono::day{static_cast<unsigned>(local.tm_mday)};
  return is_expired_date(end_date, today);
}

}  // namespace qv::fiscal

namespace qv::fiscal::rows {

namespace {

// An index past the row's end gives null, which each reader turns into its empty result. The
// pointer refers into the row and is valid only as long as the row is.
const db::Value* column(const db::ResultRow& row, std::size_t i) { return i < row.size() ? &row[i].value : nullptr; }

std::string_view trim_end_unicode(std::string_view s) {
  std::string_view t = common::trim_unicode_ws(s);
  // Has to come before the pointer subtraction, which is meaningful only while t points into s.
  // For "  AB  " t starts at 2 with length 2, so the first four characters are kept.
  if (t.empty()) return {};
  // trim_unicode_ws cuts both ends; keep the leading part as it was.
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

int64_t row_col_i64(const db::ResultRow& row, std::size_t i) {
  const db::Value* v = column(row, i);
  if (!v) return 0;
  if (auto n = std::get_if<int64_t>(v)) return *n;
  if (auto t = std::get_if<std::string>(v)) {
    std::string_view s = common::trim_unicode_ws(*t);
    // from_chars accepts "-" but not "+", so a plus is removed by hand. The next test then refuses
    // "+-5", which would otherwise be read as -5.
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return 0;
    if (s.front() == '-' && s.size() == 1) return 0;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be one number in range: "12 kg", "12,5" and an overflowing value all
    // give 0.
    if (ec != std::errc{} || p != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

// Trailing blanks are cut from text but leading ones stay; bytes are not trimmed. A floating-point
// value has no branch here and gives empty text.
std::string row_col_text(const db::ResultRow& row, std::size_t i) {
  const db::Value* v = column(row, i);
  if (!v) return {};
  if (auto t = std::get_if<std::string>(v)) return common::sanitize_utf8(trim_end_unicode(*t));
  if (auto n = std::get_if<int64_t>(v)) return std::to_string(*n);
  if (auto w = std::get_if<db::Int128Text>(v)) return w->digits;
  if (auto b = std::get_if<db::Bytes>(v)) return common::sanitize_utf8(b->data);
  return {};
}

// Differs from row_col_text in keeping trailing blanks and in writing out floating-point values;
// bytes give empty text here.
std::string row_col_plain_text(const db::ResultRow& row, std::size_t i) {
  const db::Value* v = column(row, i);
  if (!v) return {};
  if (auto t = std::get_if<std::string>(v)) return common::sanitize_utf8(*t);
  if (auto n = std::get_if<int64_t>(v)) return std::to_string(*n);
  if (auto w = std::get_if<db::Int128Text>(v)) return w->digits;
  if (auto d = std::get_if<double>(v)) return fmt::format("{}", *d);
  return {};
}

double row_col_f64(const db::ResultRow& row, std::size_t i) {
  const db::Value* v = column(row, i);
  if (!v) return 0.0;
  if (auto d = std::get_if<double>(v)) return *d;
  if (auto n = std::get_if<int64_t>(v)) return static_cast<double>(*n);
  if (auto t = std::get_if<std::string>(v)) {
    std::string s(common::trim_unicode_ws(*t));
    // A decimal comma is read as a point, so "12,5" gives 12.5. Text with two separators, such as
    // "1.234,56", does not parse to its end and gives 0.
    std::replace(s.begin(), s.end(), ',', '.');
    std::string_view body = s;
    bool negative = false;
    // The sign is taken off by hand because from_chars refuses "+". A second sign is then
    // rejected, so "--5" gives 0 instead of 5.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return 0.0;
    double out = 0.0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
    if (ec != std::errc{} || p != body.data() + body.size()) return 0.0;
    return negative ? -out : out;
  }
  return 0.0;
}

}  // namespace qv::fiscal::rows

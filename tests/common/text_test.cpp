#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <random>
#include <string>

namespace qv::common {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(UnicodeWhitespace, AgreesWithIcuOnEveryCodePoint) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_unicode_whitespace(cp) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(cp)))) {
      if (++mismatches <= 5) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TrimUnicodeWs, Cases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u1680\u2028\u2029\u0085", ""},
      {"  abc\r\n", "abc"},
      {"\u00A0\u3000 Café \u2007\u202F", "Café"},
      {"\u205Fa b\u2005", "a b"},
      // Format characters and look-alikes are not white space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"x\u2027", "x\u2027"},
      // A lone Latin-1 NBSP byte is invalid UTF-8, not white space.
      {"\xA0x\xA0", "\xA0x\xA0"},
      // Invalid bytes stop the trimming on both sides.
      {" \xC2 x ", "\xC2 x"},
      {" x \xE2\x80", "x \xE2\x80"},
      {"x\x80\x80\x80 ", "x\x80\x80\x80"},
      {"x \x80\x80", "x \x80\x80"},
      // The invalid F0 stands alone, so the U+2000 after it is white space.
      {"x\xF0\xE2\x80\x80", "x\xF0"},
      // Continuation bytes of a longer character that end like a space.
      {"x\xF0\x9F\x80\x80", "x\xF0\x9F\x80\x80"},
      {"x\xE1\x9A\x80", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode_ws(c.in), c.out);
  }
}

TEST(CaseMapping, FullUnicodeRootLocale) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Network Request 42", "network request 42", "NETWORK REQUEST 42"},
      {"Ação e Pão", "ação e pão", "AÇÃO E PÃO"},
      {"straße", "straße", "STRASSE"},
      {"ﬁm", "ﬁm", "FIM"},
      // Final sigma depends on context: a mapping by single characters misses it.
      {"ΣΟΦΟΣ", "σοφος", "ΣΟΦΟΣ"},
      // Root locale: no Turkish dotless i.
      {"İI", "i\u0307i", "İI"},
      {"ǅ ÿ", "ǆ ÿ", "Ǆ Ÿ"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower_unicode(c.in), c.lower);
    EXPECT_EQ(to_upper_unicode(c.in), c.upper);
  }
}

TEST(SanitizeUtf8, ReplacesMaximalInvalidSubparts) {
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Café \uFFFD \uFFFF \U0010FFFF 😀", "Café \uFFFD \uFFFF \U0010FFFF 😀"},
      {"\xE2\x82" "A", fffd + "A"},
      {"\x80\xBF", fffd + fffd},
      {"\xFF\xFE\xF5", fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},              // overlong "/"
      {"\xE0\x80\xAF", fffd + fffd + fffd},   // overlong, E0 needs A0..BF next
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate D800
      {"\xED\x9F\xBF", "\uD7FF"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF0\x9F\x98", fffd},                 // cut-off emoji
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c", "a" + fffd + fffd + fffd + "b" + fffd + "c"},
      {"12345678\xC3", "12345678" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
}

// ICU's converter follows the same replacement practice, so it serves as an
// independent check over many byte mixes likely to hit the edge ranges.
TEST(SanitizeUtf8, AgreesWithIcuOnRandomBytes) {
  const unsigned char alphabet[] = {'A',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                    0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (size_t n = length(rng); n > 0; --n) in += static_cast<char>(alphabet[pick(rng)]);
    std::string expected;
    icu::UnicodeString::fromUTF8(in).toUTF8String(expected);
    const std::string got = sanitize_utf8(in);
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

TEST(StripAccents, FoldsPortugueseLettersAndBlanksTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"àáâãäª ÀÁÂÃÄ", "aaaaaa AAAAA"},
      {"èéêë ÈÉÊË", "eeee EEEE"},
      {"ìíîï ÌÍÎÏ", "iiii IIII"},
      {"òóôõöº° ÒÓÔÕÖ", "ooooooo OOOOO"},
      {"ùúûü ÙÚÛÜ", "uuuu UUUU"},
      {"Açúcar Ç", "Acucar C"},
      {"Nº 5 – 6—7", "No 5 - 6-7"},
      {"\t\x01~{}", "\t\x01~{}"},
      {"ÅåÆæÑñØøßÝýÿ×÷Ð€😀", std::string(17, ' ')},
      // Decomposed accents are characters of their own.
      {"e\u0301", "e "},
      // Each invalid subpart is one character.
      {"\xE2\x82" "A\x80\x80\xF0\x9F\x98", " A   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_accents(c.in), c.out);
  }
}

TEST(StripAccents, EveryScalarValueBecomesOneAsciiByte) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string out = strip_accents(utf8(cp));
    ASSERT_EQ(out.size(), 1u) << "U+" << std::hex << static_cast<uint32_t>(cp);
    ASSERT_LT(static_cast<unsigned char>(out[0]), 0x80) << "U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(UpperNoAccents, UppercasesThenFoldsOnlyPortugueseAccents) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"São João da ação", "SAO JOAO DA ACAO"},
      {"àáâãä èéêë ìíîï òóôõö ùúûü ç", "AAAAA EEEE IIII OOOOO UUUU C"},
      {"ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇ", "AAAAAEEEEIIIIOOOOOUUUUC"},
      {"straße", "STRASSE"},
      {"España", "ESPAÑA"},
      {"åæø ÿ", "ÅÆØ Ÿ"},
      {"ª º × ÷ €", "ª º × ÷ €"},
      {"plain", "PLAIN"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(upper_no_accents(c.in), c.out);
  }
}

}  // namespace
}  // namespace qv::common

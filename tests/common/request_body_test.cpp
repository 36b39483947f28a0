/*
 * Tests the bounds read_request_body sets on a body: its size, its nesting depth, strict JSON
 * syntax and valid UTF-8. Bodies outside them must all be refused with the same message, and
 * bodies right at the limits must still be read to the expected value. Lone surrogate escapes are
 * the lenient case, accepted but replaced by U+FFFD.
 */
#include "common/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::common {
namespace {

using json = nlohmann::json;

// An empty close leaves the text unclosed, and inner goes at the deepest level: nested(2, "[",
// "]", "1") gives [[1]].
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Objects and arrays alternating, as a screen's data would nest.
std::string mixed(std::size_t depth) {
  // Even levels open an object and odd ones an array, then the second loop closes them from the
  // inside out. mixed(2) gives {"k":[]}. The text is well-formed only for an even depth, where the
  // innermost level is an array.
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : "{\"k\":";
  for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
  return s;
}

TEST(ReadRequestBody, RefusesWhatIsNotOneBoundedWellFormedText) {
  // Rows holding a zero byte pass their length explicitly, since a string built from a plain
  // literal would stop at that byte.
  const std::string refused[] = {
      nested(kMaxRequestDepth + 1),
      mixed(kMaxRequestDepth + 1),
      nested(10'000),
      nested(100'000),
      nested(100'000, "[", ""),  // never closed
      "{\"cmd\":\"ipc_dispatch\",\"args\":{\"data\":" + nested(100'000) + "}}",
      std::string(kMaxRequestBodyBytes + 1, ' '),
      "\"" + std::string(kMaxRequestBodyBytes - 1, 'a') + "\"",  // one byte too many with its quotes
      "",
      "   ",
      "{",
      "{\"a\":1}}",
      "{\"a\":1} {\"b\":2}",
      "NaN",
      "{\"v\":NaN}",
      "[Infinity]",
      "[-Infinity]",
      "1e400",
      "[-1e400]",
      "{\"a\":'x'}",
      "{a:1}",
      "[1,]",
      "// note\n{}",
      "\"\xff\"",               // a byte that is never UTF-8
      "\"\xc3\"",               // a sequence cut short
      "\"\xc0\xaf\"",           // an overlong form of "/"
      "\"\xed\xa0\x80\"",       // a surrogate written out as bytes
      "\"\xf4\x90\x80\x80\"",   // beyond U+10FFFF
      std::string("\"a\0b\"", 5),  // a raw control character in a string
      std::string("{}\0", 3),
      "\"\\x41\"",
      "\"\\u12\"",
      "\"abc",
      "\"\\",
  };
  for (const auto& body : refused) {
    // Long bodies are cut to 60 bytes in the trace, as some rows run to 100,000 brackets or more.
    SCOPED_TRACE(body.size() > 60 ? body.substr(0, 60) + "… (" + std::to_string(body.size()) + " bytes)" : body);
    auto r = read_request_body(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Requisição inválida.");
  }
}

TEST(ReadRequestBody, ReadsEveryBodyWithinTheBounds) {
  // Brackets inside strings are text, not nesting.
  const std::string deep_text = "[\"" + nested(1000) + nested(1000, "{", "}") + "\"]";
  // The last row is exactly at the size limit: kMaxRequestBodyBytes - 2 letters plus two quotes.
  // In the fourth, an escaped quote must not end the string, or the brackets after it would count
  // as nesting. -0 matches 0.0 because nlohmann compares numbers across its number types.
  const struct {
    std::string body;
    json expected;
  } cases[] = {
      {nested(kMaxRequestDepth), json::parse(nested(kMaxRequestDepth))},
      {mixed(kMaxRequestDepth), json::parse(mixed(kMaxRequestDepth))},
      {deep_text, json::array({nested(1000) + nested(1000, "{", "}")})},
      {"[\"\\\"[[[\", \"\\\\\"]", json::array({"\"[[[", "\\"})},
      {" {\"a\": [1, 2.5, -0, 1e300, true, null, \"x\"]} \n", {{"a", {1, 2.5, 0.0, 1e300, true, nullptr, "x"}}}},
      {"[]", json::array()},
      {"null", nullptr},
      {"\"ação \xe2\x82\xac \xf0\x9f\x98\x80\"", "ação € 😀"},
      {"\"\\u00e7\\ud83d\\ude00\\uD83D\\uDE00\"", "ç😀😀"},
      {"18446744073709551615", 18446744073709551615ull},
      {"\"" + std::string(kMaxRequestBodyBytes - 2, 'a') + "\"", std::string(kMaxRequestBodyBytes - 2, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = read_request_body(c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ReadRequestBody, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* body;
    std::string expected;
  } cases[] = {
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\uDBFF")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\\udc00")", fffd + "\\udc00"},  // the second is text, not an escape
      {R"("\\ud800")", "\\ud800"},
      {R"("\ud800)", ""},  // cut short: refused below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_request_body(c.body);
    // Empty expected text marks the body that must be refused, here a string with no closing
    // quote.
    if (c.expected.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, json(c.expected));
  }
  // In a member name as well, and round-tripped as UTF-8.
  auto r = read_request_body(R"({"k\ud800": ["\udfff"]})");
  ASSERT_TRUE(r.has_value());
  // dump() throws on invalid UTF-8 by default, so this also shows that no surrogate bytes were
  // left in the name or the value.
  EXPECT_EQ(r->dump(), "{\"k" + fffd + "\":[\"" + fffd + "\"]}");
}

}  // namespace
}  // namespace qv::common

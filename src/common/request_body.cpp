#include "common/request_body.hpp"

#include <cmath>
#include <vector>

namespace qv::common {
namespace {

using json = nlohmann::json;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at` (pointing at the backslash), or -1.
long escape_unit(std::string_view s, std::size_t at) noexcept {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool is_high(long u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// One pass over the bytes, before the parser sees them: no NUL byte, the
// nesting depth outside strings, and lone surrogate escapes rewritten in
// place as "\ufffd" (the same six bytes). For text the parser accepts,
// brackets outside strings are exactly its nesting; anything else the
// parser refuses anyway.
bool prescan(std::string& s) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    // Never valid in JSON text, and nlohmann's parser would take it for the end.
    if (c == '\0') return false;
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < n) {
        const long unit = escape_unit(s, i);
        if (unit < 0) {
          ++i;  // a one-character escape, or a broken one the parser refuses
        } else if (is_high(unit) && is_low(escape_unit(s, i + 6))) {
          i += 11;  // a whole pair
        } else {
          if (is_high(unit) || is_low(unit)) s.replace(i + 2, 4, "fffd");
          i += 5;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxRequestDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// JSON has no infinity: a number too large for a double came from no page.
bool all_numbers_finite(const json& root) {
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
    if (v->is_structured())
      for (const auto& child : *v) todo.push_back(&child);
  }
  return true;
}

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidRequest)); }

}  // namespace

std::expected<json, std::string> read_request_body(std::string body) {
  if (body.size() > kMaxRequestBodyBytes || !prescan(body)) return invalid();
  // The parser itself refuses ill-formed UTF-8, NaN and anything after the value.
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !all_numbers_finite(value)) return invalid();
  return value;
}

}  // namespace qv::common

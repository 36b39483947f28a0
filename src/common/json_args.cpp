/*
 * Turns loosely typed JSON arguments into text, numbers and item types without reporting errors.
 * The arg_ readers look up a member through find_arg, then convert by its JSON type; text goes
 * through the same trimming and number parsers whichever way it arrived, and what cannot be read
 * becomes an empty or zero value.
 */
#include "common/json_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/money.hpp"
#include "common/text.hpp"

namespace qv::common {
namespace {

// The pointer borrows from payload and is null when payload is no object or lacks the key; a
// member holding JSON null still gives a pointer.
const json* find_arg(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

double finite_or_zero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

}  // namespace

const json& json_member(const json& obj, std::string_view key) {
  // One shared null lets the function return a reference for a missing member. Otherwise the
  // reference points into obj, so obj must outlive it.
  static const json kNull;
  const json* v = find_arg(obj, key);
  return v == nullptr ? kNull : *v;
}

std::string arg_str(const json& payload, std::string_view key) {
  const json* v = find_arg(payload, key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(trim_unicode_ws(v->get_ref<const std::string&>()));
  if (v->is_number()) return json_value_as_text(*v).value_or(std::string());
  return {};
}

double arg_f64(const json& payload, std::string_view key) {
  // Turning every "," into "." before reading changes nothing here: a text
  // holding both "." and "," never reads either way, and one with only ","
  // is read by parse_decimal_br with the same replacement.
  const json* v = find_arg(payload, key);
  return v == nullptr ? 0.0 : json_value_as_f64(*v);
}

int64_t arg_i64(const json& payload, std::string_view key) {
  const json* v = find_arg(payload, key);
  if (v == nullptr) return 0;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<int64_t>();
    // The parser stores non-negative integers as unsigned, so ordinary ids arrive here; a value
    // above the int64_t maximum gives 0 instead of wrapping to a negative.
    case json::value_t::number_unsigned: {
      const auto u = v->get<uint64_t>();
      return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
    }
    case json::value_t::string:
      break;
    default:
      return 0;
  }
  return integer_text(v->get_ref<const std::string&>()).value_or(0);
}

std::optional<int64_t> integer_text(std::string_view text) {
  std::string_view t = trim_unicode_ws(text);
  // from_chars takes a "-" by itself, but no "+": one is allowed here, and
  // must not let "+-5" through.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  int64_t out = 0;
  const char* end = t.data() + t.size();
  const auto [ptr, ec] = std::from_chars(t.data(), end, out);
  // Both tests are needed: ec catches empty text and overflow, ptr catches leftovers, as in "12a"
  // or "3.0", where reading stops early.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

double json_value_as_f64(const json& v) {
  if (v.is_number()) return finite_or_zero(v.get<double>());
  if (v.is_string()) return parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

std::optional<std::string> json_value_as_text(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_float:
      // dump() writes a NaN or infinity as "null": that is no number text.
      if (!std::isfinite(v.get<double>())) return std::nullopt;
      [[fallthrough]];
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::boolean:
      return v.dump();
    default:
      return std::nullopt;
  }
}

std::optional<std::string> normalize_item_type(const json& v) {
  const auto text = json_value_as_text(v);
  if (!text) return std::nullopt;
  // Uppercasing first leaves few spellings to compare; the cedilla form needs the Unicode version,
  // as "ç" is not ASCII.
  const std::string upper = to_upper_unicode(trim_unicode_ws(*text));
  if (upper == "PRODUTO") return "Produto";
  if (upper == "SERVICO" || upper == "SERVIÇO") return "Serviço";
  return std::nullopt;
}

}  // namespace qv::common

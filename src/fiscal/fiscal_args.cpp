/*
 * Turns members of a JSON payload and free text into numbers, flags and a tax regime kind. The
 * payload readers find their value through member, then branch on its JSON type. Decimal text goes
 * through parse_decimal_text, integer text through the stricter parse_signed_decimal.
 * classify_tax_regime maps free text to a kind, which tax_regime_text and tax_regime_crt turn back
 * into a name or a number. No state is kept between calls.
 */
#include "fiscal/fiscal_args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A payload that is no object counts as one without the key. The pointer refers into the payload,
// so it must not outlive it.
const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Takes one optional sign and then digits only, untrimmed: "+12" gives 12, while "-", "--3" and
// "1.5" give nothing.
std::optional<int64_t> parse_signed_decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!is_digit(c)) return std::nullopt;
  // The magnitude is read with its sign so that the minimum fits.
  std::string text = negative ? "-" + std::string(t) : std::string(t);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The number of a text member: trimmed, "," as ".", the decimal grammar.
std::optional<double> text_number(const std::string& s) {
  std::string t(common::trim_unicode_ws(s));
  if (t.empty()) return std::nullopt;
  // "1,5" reads as 1.5, but "1.234,56" becomes "1.234.56", which the grammar refuses.
  for (char& c : t)
    if (c == ',') c = '.';
  return parse_decimal_text(t);
}

}  // namespace

std::optional<double> parse_decimal_text(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  // The sign is taken off here because std::from_chars accepts no leading "+"; it is applied again
  // at the end.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const std::string word = common::ascii_lower(t);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [ "." digits ] with at least one digit, then [ e|E [sign] digits ].
  size_t i = 0, mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  // ".5" and "5." pass; "." and "e5" do not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // std::from_chars would read "1e" as 1 and stop, so the unfinished exponent is refused before
    // it.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Out of range: the magnitude's overflow is infinite, an underflow zero.
  if (ec == std::errc::result_out_of_range) {
    const size_t e = t.find_first_of("eE");
    const bool big = e == std::string_view::npos || t.substr(e + 1).front() != '-';
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> arg_opt_f64_rtc(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (!v) return std::nullopt;
  // Unsigned comes first: nlohmann's is_number_integer is also true for unsigned values, and
  // reading a large one as signed would change it.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<int64_t>());
  if (v->is_number_float()) return v->get<double>();
  if (v->is_string()) return text_number(v->get_ref<const std::string&>());
  return std::nullopt;
}

double arg_f64_or(const json& payload, std::string_view key, double dflt) {
  return arg_opt_f64_rtc(payload, key).value_or(dflt);
}

int64_t arg_i64_or(const json& payload, std::string_view key, int64_t dflt) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const json* v = member(payload, key);
  if (!v) return dflt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double r = std::round(v->get<double>());  // halves away from zero
    // NaN is tested first because it fails both comparisons below and would reach the cast.
    if (std::isnan(r)) return dflt;
    // The bound is 2^63, which a double holds exactly. Casting that or more to int64_t is
    // undefined, so the clamp, which also catches infinity, precedes the cast.
    if (r >= 9223372036854775808.0) return kMax;
    if (r <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(r);
  }
  if (v->is_string()) {
    const std::string_view t = common::trim_unicode_ws(v->get_ref<const std::string&>());
    // Text beyond the 64-bit range gives the default, not the nearest limit as numbers do.
    return parse_signed_decimal(t).value_or(dflt);
  }
  return dflt;
}

bool arg_bool(const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u != 0 && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (v->is_number_integer()) return v->get<int64_t>() != 0;  // negatives, as the JSON reader keeps them
  if (v->is_string()) {
    const std::string t = common::ascii_lower(common::trim_unicode_ws(v->get_ref<const std::string&>()));
    return t == "1" || t == "sim" || t == "true";
  }
  // Floats, null, arrays and objects end here, so 1.0 is false.
  return false;
}

// The first match wins: text with both "REGULAR" and "FORA" is SIMPLES_RTC_POR_FORA. "MEI" and the
// digits must be the whole text, since "PRIMEIRO" also contains "MEI". Empty or unknown text gives
// SIMPLES_NACIONAL.
TaxRegimeKind classify_tax_regime(std::string_view text) {
  const std::string t = common::to_upper_unicode(common::trim_unicode_ws(text));
  const auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (t == "4" || t == "MEI") return TaxRegimeKind::MEI;
  if (has("CRT4") || has("CRT 4") || has("MICROEMPREENDEDOR")) return TaxRegimeKind::MEI;
  if (has("POR_FORA") || has("FORA") || t == "2") return TaxRegimeKind::SIMPLES_RTC_POR_FORA;
  if (has("REGULAR") || has("GERAL") || has("LUCRO") || t == "3") return TaxRegimeKind::REGIME_REGULAR;
  return TaxRegimeKind::SIMPLES_NACIONAL;
}

// Each name returned here is classified back to the same kind by classify_tax_regime, so a stored
// name survives the round trip.
std::string_view tax_regime_text(TaxRegimeKind k) {
  switch (k) {
    case TaxRegimeKind::REGIME_REGULAR: return "REGIME_REGULAR";
    case TaxRegimeKind::SIMPLES_RTC_POR_FORA: return "SIMPLES_RTC_POR_FORA";
    case TaxRegimeKind::MEI: return "MEI";
    case TaxRegimeKind::SIMPLES_NACIONAL: break;
  }
  return "SIMPLES_NACIONAL";
}

// The digits agree with those classify_tax_regime accepts: 3, 2 and 4 by name there, 1 through its
// fallback.
int tax_regime_crt(TaxRegimeKind k) {
  switch (k) {
    case TaxRegimeKind::REGIME_REGULAR: return 3;
    case TaxRegimeKind::SIMPLES_RTC_POR_FORA: return 2;
    case TaxRegimeKind::MEI: return 4;
    case TaxRegimeKind::SIMPLES_NACIONAL: break;
  }
  return 1;
}

}  // namespace qv::fiscal

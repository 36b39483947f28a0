/*
 * Turns a scale's raw answer into kilograms. Framing bytes become blanks, the status patterns are
 * refused, then a number with a decimal point or comma is looked for; only when there is none are
 * the bare digits read as grams. That order matters, since a decimal number read as bare digits
 * would lose its point.
 */
#include "devices/scale_frame.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace qv::devices {

namespace {

// Toledo and Filizola are read by the same steps and differ only in the name shown in the failure
// message.
enum class Protocol { Toledo, Filizola, Urano };

bool digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of a multi-byte character (0xA0 of "à") are never a blank here.
bool blank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && common::is_unicode_whitespace(u);
}

// A text of digits and points read as a finite decimal, when it has a point.
std::optional<double> decimal_with_point(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // The whole text must be one number: "1.2.3" stops at the second point and is refused, not read
  // as 1.2.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Gives the first number that has a point, a comma counting as one. Urano takes unbroken runs, so
// "P1.250kg" yields 1.250; the others drop foreign characters inside each blank-separated token,
// so "1kg.5" yields 1.5.
std::optional<double> decimal_reading(const std::string& text, Protocol p) {
  std::string dec = text;
  for (char& c : dec)
    if (c == ',') c = '.';
  if (p == Protocol::Urano) {
    // Runs of digits and points, as they stand.
    std::size_t i = 0;
    while (i < dec.size()) {
      while (i < dec.size() && !digit(dec[i]) && dec[i] != '.') ++i;
      std::size_t j = i;
      while (j < dec.size() && (digit(dec[j]) || dec[j] == '.')) ++j;
      if (j > i)
        if (auto v = decimal_with_point(std::string_view(dec).substr(i, j - i))) return v;
      i = j;
    }
    return std::nullopt;
  }
  if (dec.find('.') == std::string::npos) return std::nullopt;
  // White-space tokens, each reduced to its digits and points.
  std::size_t i = 0;
  while (i < dec.size()) {
    while (i < dec.size() && blank(dec[i])) ++i;
    std::size_t j = i;
    while (j < dec.size() && !blank(dec[j])) ++j;
    std::string reduced;
    for (std::size_t k = i; k < j; ++k)
      if (digit(dec[k]) || dec[k] == '.') reduced += dec[k];
    if (auto v = decimal_with_point(reduced)) return v;
    i = j;
  }
  return std::nullopt;
}

}  // namespace

double round_half_away(double x, int decimals) {
  const double f = std::pow(10.0, decimals);
  // 0.0625 to three places becomes 62.5, then 63, then 0.063.
  return std::round(x * f) / f;
}

std::expected<double, std::string> parse_scale_frame(std::string_view bytes, std::string_view protocol) {
  // Made valid UTF-8 first, because the failure message below quotes this text.
  std::string text = common::sanitize_utf8(bytes);
  for (char& c : text)
    if (c == '\x02' || c == '\x03' || c == '\r' || c == '\n') c = ' ';
  text = std::string(common::trim_unicode_ws(text));
  if (text.empty()) return std::unexpected("Balança não retornou dados. Verifique o cabo serial e a porta serial configurada.");

  // The status patterns are looked for before any digit is read, so a frame that carries one never
  // gives a weight, even with digits beside it.
  const std::string up = common::ascii_upper(text);
  if (up.find("IIIII") != std::string::npos)
    return std::unexpected("Peso instável na balança. Aguarde estabilizar e tente novamente.");
  if (up.find("NNNNN") != std::string::npos)
    return std::unexpected("Peso negativo na balança. Faça a tara ou zere a balança.");
  if (up.find("SSSSS") != std::string::npos) return std::unexpected("Sobrecarga na balança.");

  const std::string name = common::ascii_lower(common::trim_unicode_ws(protocol));
  const Protocol p = name == "urano" ? Protocol::Urano : name == "filizola" ? Protocol::Filizola : Protocol::Toledo;

  if (auto v = decimal_reading(text, p)) return std::abs(round_half_away(*v, 3));

  std::string digits;
  for (char c : text)
    if (digit(c)) digits += c;
  const std::size_t needed = p == Protocol::Urano ? 4 : 5;
  if (digits.size() < needed) {
    const char* label = p == Protocol::Urano ? "Urano" : p == Protocol::Filizola ? "Filizola" : "Toledo";
    return std::unexpected(std::string("Não foi possível ler o peso do protocolo ") + label + ": '" + text + "'");
  }
  // Urano keeps the last six digits, the others the first six: 01234567 is 234.567 kg for Urano
  // and 12.345 kg for Toledo. Shorter answers are used whole, so 01250 is 1.25 kg.
  const std::string grams = p == Protocol::Urano ? digits.substr(digits.size() > 6 ? digits.size() - 6 : 0)
                                                 : digits.substr(0, 6);
  return round_half_away(std::stod(grams) / 1000.0, 3);
}

}  // namespace qv::devices

/*
 * Reads a scale's EAN-13 label as prefix, product code, value and check digit, with the widths
 * taken from the settings. A text that does not fit gives no result instead of an error, so the
 * caller can treat it as something else.
 */
#include "devices/scale_barcode.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "devices/scale_frame.hpp"

namespace qv::devices {

std::optional<int> ean13_check_digit(std::string_view twelve) {
  if (twelve.size() != 12) return std::nullopt;
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const char c = twelve[i];
    if (c < '0' || c > '9') return std::nullopt;
    sum += (c - '0') * (i % 2 == 0 ? 1 : 3);
  }
  // For 200123001500 the weighted sum is 32, so the digit is 8. The outer remainder turns 10 into
  // 0 when the sum is a multiple of ten.
  return (10 - sum % 10) % 10;
}

std::optional<ScaleBarcode> parse_scale_barcode(std::string_view text, const PeripheralsConfig& config) {
  if (!config.scaleEanEnabled) return std::nullopt;
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 13) return std::nullopt;
  std::string prefix(common::trim_unicode_ws(config.scaleEanPrefix));
  if (prefix.empty()) prefix = "2";
  if (prefix.size() > 13 || digits.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto check = ean13_check_digit(std::string_view(digits).substr(0, 12));
  if (!check || digits[12] - '0' != *check) return std::nullopt;
  const std::size_t code_len = std::clamp<uint32_t>(config.scaleEanCodeLen, 4, 6);
  // Leaves at least one value digit before the check digit, so std::stoll below never gets an
  // empty text.
  if (prefix.size() + code_len > 11) return std::nullopt;

  ScaleBarcode out;
  out.digits = digits;
  std::string code = digits.substr(prefix.size(), code_len);
  code.erase(0, std::min(code.find_first_not_of('0'), code.size()));
  out.productCode = code.empty() ? "0" : code;
  const std::string value_digits = digits.substr(prefix.size() + code_len, 12 - prefix.size() - code_len);
  const double value = static_cast<double>(std::stoll(value_digits));
  // With prefix "2" and a five-digit code, 2001230015008 is product 123 and value 1500: 15.00 in
  // price mode, 1.500 kg in any other.
  if (common::ascii_lower(common::trim_unicode_ws(config.scaleEanMode)) == "price") {
    out.mode = "price";
    out.totalPrice = round_half_away(value / 100.0, 2);
  } else {
    out.mode = "weight";
    out.weightKg = round_half_away(value / 1000.0, 3);
  }
  return out;
}

}  // namespace qv::devices

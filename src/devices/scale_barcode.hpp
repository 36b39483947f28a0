#pragma once
// Scale labels: EAN-13 codes that a shop's scale prints with a product code
// and the weight or total price of the package, by the peripherals settings.

#include <optional>
#include <string>
#include <string_view>

#include "devices/peripherals_config.hpp"

namespace qv::devices {

struct ScaleBarcode {
  std::string mode;  // "weight" or "price"
  double weightKg = 0;    // weight mode
  double totalPrice = 0;  // price mode
  std::string productCode;  // without leading zeros; "0" when all are zeros
  std::string digits;       // the thirteen digits
};

// The GS1 check digit of exactly twelve ASCII digits.
std::optional<int> ean13_check_digit(std::string_view twelve);

// Other characters than digits are dropped before counting.
std::optional<ScaleBarcode> parse_scale_barcode(std::string_view text, const PeripheralsConfig& config);

}  // namespace qv::devices

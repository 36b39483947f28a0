#pragma once
// The answer of a checkout scale to its request byte, read as a weight in
// kilograms by the scale's protocol: Toledo (also any unknown name),
// Filizola or Urano.

#include <expected>
#include <string>
#include <string_view>

namespace qv::devices {

// Rounded to 0.001 kg, never negative; or the message for the operator.
std::expected<double, std::string> parse_scale_frame(std::string_view bytes, std::string_view protocol);

// x rounded to `decimals` places, halves away from zero.
double round_half_away(double x, int decimals);

}  // namespace qv::devices

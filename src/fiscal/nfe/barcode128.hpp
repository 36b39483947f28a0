#pragma once
// CODE-128 in its numeric set C, as the DANFE draws the access key: two
// digits per symbol, drawn by the system itself as one SVG.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fiscal {

// The bar and space widths, in modules, from the start symbol to the stop
// symbol (quiet zones not included); none unless `digits` is a non-empty,
// even run of the digits 0-9.
std::optional<std::vector<int>> code128c_widths(std::string_view digits);

// The code as an inline SVG element with a quiet zone of ten modules on
// each side, `height` modules tall and scaled by its container; none when
// code128c_widths has none.
std::optional<std::string> code128c_svg(std::string_view digits, int height);

}  // namespace qv::fiscal

#pragma once
// Cells of the semicolon-separated CSV files that spreadsheets open directly.

#include <string>
#include <string_view>

namespace qv::common {

// CR and LF become blanks; then, only when the text holds ";" or a double
// quote, every double quote is doubled and the whole is wrapped in double
// quotes. Anything else (commas, tabs, blanks) passes unchanged.
std::string csv_escape_field(std::string_view text);
inline std::string csv_cell(std::string_view text) { return csv_escape_field(text); }

}  // namespace qv::common

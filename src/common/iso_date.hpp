#pragma once
// The one strict reader of a day typed as YYYY-MM-DD, shared by every module
// that takes a period from a screen.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qv::common {

// The shared text of a day that is not a real calendar day.
inline constexpr std::string_view invalid_date_error = "Data inválida.";

// Exactly ten bytes, four-two-two digits split by "-", and a day that exists
// (Gregorian leap years); failure "Data inválida.".
std::expected<std::chrono::year_month_day, std::string> validate_iso_date(std::string_view text);

}  // namespace qv::common

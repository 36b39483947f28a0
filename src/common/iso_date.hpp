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

// The Brazilian form of a stored day or moment, for printed pages:
// "YYYY-MM-DD" gives "dd/mm/aaaa", and a time after it ("T" or a blank,
// then hh:mm:ss; fractions and offsets dropped) gives "dd/mm/aaaa hh:mm:ss".
// Any other text is returned as it is.
std::string br_date_time(std::string_view iso);

}  // namespace qv::common

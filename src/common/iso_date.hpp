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

// The one date form of what people read (printouts, pages the program
// writes): a stored day ("2024-03-10", or a moment whose day is wanted) as
// "10/03/2024"; a stored moment ("2024-03-10 14:05:09",
// "2024-03-10T14:05:09.006") as "10/03/2024 14:05", or with `seconds` (the
// fiscal pages' form) "10/03/2024 14:05:09"; fractions and offsets dropped.
// Any other text is given back as it is.
std::string format_day_br(std::string_view stored);
std::string format_moment_br(std::string_view stored, bool seconds = false);

}  // namespace qv::common

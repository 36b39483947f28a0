#pragma once
// Local civil times by the C library's rules: the machine's zone as
// localtime_r and the database server read it, whatever way TZ names it.

#include <ctime>
#include <optional>

namespace qv::common {

// The instant of a local date and time (month 1..12): none in a
// daylight-saving gap, the earlier one when the clock passes it twice.
std::optional<time_t> local_instant(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace qv::common

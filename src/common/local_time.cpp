/*
 * Asks mktime for the instant under each daylight-saving flag and keeps an answer only if
 * localtime_r gives the same fields back.
 */
#include "common/local_time.hpp"

namespace qv::common {

std::optional<time_t> local_instant(int year, int month, int day, int hour, int minute, int second) {
  std::optional<time_t> best;
  for (int isdst : {0, 1}) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = isdst;
    const time_t r = std::mktime(&t);
    if (r == static_cast<time_t>(-1)) continue;
    // mktime moves a time that does not exist; the round trip tells.
    std::tm back{};
    if (!localtime_r(&r, &back)) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second)
      continue;
    // In a repeated hour both flags can pass, with different instants; the smaller one wins.
    if (!best || r < *best) best = r;
  }
  return best;
}

}  // namespace qv::common

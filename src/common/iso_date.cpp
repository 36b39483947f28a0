/*
 * Reads typed days strictly and rewrites stored ones for people. The reader checks shape, then
 * calendar; the formatters check shape alone and hand back whatever does not match it.
 */
#include "common/iso_date.hpp"

namespace qv::common {

std::expected<std::chrono::year_month_day, std::string> validate_iso_date(std::string_view t) {
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // The size test must stay first, since the indexes and the digit lambda have no bounds check of
  // their own.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2))
    return std::unexpected(std::string(invalid_date_error));
  auto num = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(unsigned(num(5, 2))),
                                        std::chrono::day(unsigned(num(8, 2)))};
  // Well-formed days that do not exist stop here, such as 2023-02-29.
  if (!ymd.ok()) return std::unexpected(std::string(invalid_date_error));
  return ymd;
}

namespace {

bool digits_at(std::string_view s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool stored_day(std::string_view s) {
  // Four digits can pass with a text of only four bytes, hence the size test before the dashes are
  // read.
  return digits_at(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' && digits_at(s, 8, 2);
}

}  // namespace

std::string format_day_br(std::string_view stored) {
  if (!stored_day(stored)) return std::string(stored);
  return std::string(stored.substr(8, 2)) + "/" + std::string(stored.substr(5, 2)) + "/" + std::string(stored.substr(0, 4));
}

std::string format_moment_br(std::string_view stored, bool seconds) {
  if (!stored_day(stored)) return std::string(stored);
  std::string out = format_day_br(stored);
  // A day without a readable time after it is printed alone.
  if (stored.size() >= 16 && (stored[10] == ' ' || stored[10] == 'T') && digits_at(stored, 11, 2) && stored[13] == ':' &&
      digits_at(stored, 14, 2)) {
    const bool has_seconds = stored.size() >= 19 && stored[16] == ':' && digits_at(stored, 17, 2);
    // Eight bytes take "14:05:09", five take "14:05"; seconds that are absent fall back to the
    // short form.
    out += " " + std::string(stored.substr(11, seconds && has_seconds ? 8 : 5));
  }
  return out;
}

}  // namespace qv::common

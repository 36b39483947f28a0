// The Brazilian form of stored days and moments on printed pages.
#include <gtest/gtest.h>

#include "common/iso_date.hpp"

namespace qv::common {
namespace {

TEST(BrDateTime, DaysAndMomentsInTheBrazilianForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-30", "30/12/2026"},
      {"2026-12-30T20:04:04.006", "30/12/2026 20:04:04"},
      {"2026-12-30T20:04:04-03:00", "30/12/2026 20:04:04"},
      {"2026-01-02 08:00:59", "02/01/2026 08:00:59"},
      {"2026-12-30T20:04", "30/12/2026 20:04"},
      // Anything else is shown as it came.
      {"", ""},
      {"30/12/2026", "30/12/2026"},
            {"2026-12-3x", "2026-12-3x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_moment_br(in, true), out) << in;
}

}  // namespace
}  // namespace qv::common

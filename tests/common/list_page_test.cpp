// What a screen's page request reads as: the offset kept for the callers that
// count rows, and "after" only when it is an id a table can hold.
#include <gtest/gtest.h>

#include "common/list_page.hpp"

namespace qv::common {
namespace {

TEST(ListPageOf, AfterIsAnIdOrNothingAndTakesTheOffsetsPlace) {
  struct Case {
    nlohmann::json payload;
    int64_t offset;
    std::optional<int32_t> after;
  };
  const Case cases[] = {
      {{{"limit", 5}, {"offset", 10}}, 10, std::nullopt},
      {{{"limit", 5}, {"offset", 10}, {"after", 42}}, 0, 42},
      {{{"limit", 5}, {"after", 2147483647LL}}, 0, 2147483647},
      {{{"limit", 5}, {"offset", 3}, {"after", 2147483648LL}}, 3, std::nullopt},
      {{{"limit", 5}, {"offset", 3}, {"after", 0}}, 3, std::nullopt},
      {{{"limit", 5}, {"offset", 3}, {"after", -7}}, 3, std::nullopt},
      {{{"limit", 5}, {"offset", 3}, {"after", "42"}}, 3, std::nullopt},
      {{{"limit", 5}, {"offset", 3}, {"after", 4.5}}, 3, std::nullopt},
      {{{"limit", 5}, {"offset", 3}, {"after", nullptr}}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto page = list_page_of(c.payload);
    ASSERT_TRUE(page) << c.payload.dump();
    EXPECT_EQ(page->limit, 5) << c.payload.dump();
    EXPECT_EQ(page->offset, c.offset) << c.payload.dump();
    EXPECT_EQ(page->after, c.after) << c.payload.dump();
  }
  EXPECT_FALSE(list_page_of({{"after", 42}}));
}

}  // namespace
}  // namespace qv::common

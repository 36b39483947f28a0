#pragma once
// One page of a list a screen shows as a table. A screen asks for "limit"
// rows (1 to 5000) after "offset" ones and gets them with the count of the
// whole filtered list and its sums, so that a year of rows is never read,
// sent and drawn to show the first two hundred. A caller that sends no valid
// "limit" gets the whole list in the list's own reply, as before.
// A list that keeps its rows newest first can also take "after", the id of
// the last row already shown: its next page starts right below that row, so
// a row added above it (or one that left the list) while the user scrolls
// neither repeats nor skips a row, as counting "offset" rows would.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace qv::common {

inline constexpr int64_t kListPageMaxRows = 5000;

struct ListPage {
  int64_t limit = 0;
  int64_t offset = 0;
  std::optional<int32_t> after;  // when given, "offset" is 0
};

// The page a payload asks for: "limit" an integer number from 1 to 5000,
// "offset" an integer number clamped to 0..INT32_MAX (anything else reads
// as 0), "after" an integer id from 1 to INT32_MAX (anything else reads as
// none); nullopt when the payload is no object or "limit" is not valid.
std::optional<ListPage> list_page_of(const nlohmann::json& payload);

// {"rows": rows, "total": total, "offset", "limit", "sums": sums}: rows moved in.
nlohmann::json list_page_reply(nlohmann::json&& rows, int64_t total, const ListPage& page,
                               nlohmann::json sums = nlohmann::json::object());

}  // namespace qv::common

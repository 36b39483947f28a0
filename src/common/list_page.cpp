/*
 * Reads paging arguments from a payload and builds the reply around the rows. The limit decides
 * whether there is a page at all; a valid "after" then takes precedence over the offset.
 */
#include "common/list_page.hpp"

#include <algorithm>
#include <climits>

#include "common/json_args.hpp"

namespace qv::common {

std::optional<ListPage> list_page_of(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const nlohmann::json& l = json_member(payload, "limit");
  if (!l.is_number_integer()) return std::nullopt;
  // Unsigned values are compared in their own type before the conversion to int64_t, which could
  // turn a huge one negative.
  if (l.is_number_unsigned() && l.get<uint64_t>() > static_cast<uint64_t>(kListPageMaxRows)) return std::nullopt;
  const int64_t limit = l.get<int64_t>();
  if (limit < 1 || limit > kListPageMaxRows) return std::nullopt;
  const nlohmann::json& o = json_member(payload, "offset");
  int64_t offset = 0;
  if (o.is_number_integer() && !(o.is_number_unsigned() && o.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)))
    offset = std::clamp<int64_t>(o.get<int64_t>(), 0, INT32_MAX);
  const nlohmann::json& a = json_member(payload, "after");
  if (a.is_number_integer()) {
    const bool in_range = a.is_number_unsigned() ? a.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                                 : a.get<int64_t>() <= INT32_MAX;
    // The offset is reported as 0 here even if one was sent; the range test above makes the
    // narrowing lossless.
    if (in_range && a.get<int64_t>() >= 1) return ListPage{limit, 0, static_cast<int32_t>(a.get<int64_t>())};
  }
  return ListPage{limit, offset, std::nullopt};
}

nlohmann::json list_page_reply(nlohmann::json&& rows, int64_t total, const ListPage& page, nlohmann::json sums) {
  nlohmann::json out = nlohmann::json::object();
  // Rows are moved, so the caller's value must not be read afterwards.
  out["rows"] = std::move(rows);
  out["total"] = total;
  out["offset"] = page.offset;
  out["limit"] = page.limit;
  out["sums"] = std::move(sums);
  return out;
}

}  // namespace qv::common

#pragma once
// The status filter that a list screen sends, as the texts its query compares
// with the normalised status column.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::sales {

// Each text member trimmed, upper-cased (full Unicode) and with "Ç" and "Ã"
// folded to "C" and "A"; other members and empty results are skipped, order
// and duplicates kept. Anything but an array gives no texts.
std::vector<std::string> status_filter_texts(const nlohmann::json& filter);

}  // namespace qv::sales

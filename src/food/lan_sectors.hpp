#pragma once
// Production sectors of the devices ("KITCHEN", "BAR", "PIZZERIA", "OTHER")
// guessed from free texts: a product's category and description, or the
// name a shop gave a print sector. Word stems as substrings, ASCII letters
// lowered only, groups tried in a fixed order.

#include <string>
#include <string_view>

namespace qv::food {

// "KITCHEN", "BAR" or "PIZZERIA"; never "OTHER".
std::string classify_product_sector(std::string_view first, std::string_view second);
// "KITCHEN" for a blank name; "OTHER" when no stem matches.
std::string classify_sector_name(std::string_view name);

}  // namespace qv::food

/*
 * Sorts free text into a production sector by searching the lowered text for word stems. The first
 * group with a hit decides, so the order of the tests is the order of precedence.
 */
#include "food/lan_sectors.hpp"

#include <initializer_list>

#include "common/text.hpp"

namespace qv::food {

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> stems) {
  for (auto s : stems)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string classify_product_sector(std::string_view first, std::string_view second) {
  // The blank keeps a stem from forming across the border: "club" and "arte" joined directly would
  // contain "bar".
  std::string text = common::ascii_lower(std::string(first) + " " + std::string(second));
  if (has_any(text, {"pizza", "calzone"})) return "PIZZERIA";
  if (has_any(text, {"bebida", "cerveja", "chopp", "refrigerante", "coca", "guaran", "suco", "água", "agua", "drink",
                     "caipir", "vinho", "whisky", "vodka", "energético", "energetico", "bar"}))
    return "BAR";
  return "KITCHEN";
}

std::string classify_sector_name(std::string_view name) {
  std::string_view t = common::trim_unicode_ws(name);
  if (t.empty()) return "KITCHEN";
  std::string text = common::ascii_lower(t);
  if (has_any(text, {"pizza", "forno", "massa"})) return "PIZZERIA";
  // Tried before the kitchen stems, so "Bar e Cozinha" gives BAR.
  if (has_any(text, {"bar", "bebid", "drink", "chopp", "copa", "suco", "cervej", "refrig"})) return "BAR";
  if (has_any(text, {"cozinh", "kitchen", "churras", "lanch", "chapa", "grill", "prato", "porc"})) return "KITCHEN";
  return "OTHER";
}

}  // namespace qv::food

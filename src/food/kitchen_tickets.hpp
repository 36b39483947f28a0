#pragma once
// The kitchen and bar tickets of one comanda: the ESC/POS bytes a sector's
// printer receives and the HTML page the desktop prints when no printer took
// them.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::food {

using json = nlohmann::json;

// One byte per code point: ASCII stays, the Portuguese accented letters lose
// their accent, everything else (and every control code, so that no text from
// a device or a marketplace can drive the printer) becomes one space.
std::string fold_for_printer(std::string_view text);

// "2x" for a whole quantity (within 0.001), else "0.350kg".
std::string kitchen_quantity_text(double quantity);

// `comanda` is the "comanda" member of food.comanda.get, `items` the
// sector's items in print order; `built_at` is shown in local time.
std::string build_escpos_ticket(std::string_view sector_name, const json& comanda, const json& items, bool cancellation,
                                bool reprint, std::chrono::system_clock::time_point built_at);
std::string build_html_ticket(std::string_view sector_name, const json& comanda, const json& items, bool cancellation,
                              bool reprint, std::chrono::system_clock::time_point built_at);

}  // namespace qv::food

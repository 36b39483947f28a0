#pragma once
// The printers this machine knows (the CUPS scheduler's destinations) and the
// test page the printer settings send to one of them.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

// [{"name", "displayName", "default"}] in the scheduler's order; " (Padrão)"
// after the default printer's name. A scheduler that cannot be reached gives
// the empty list.
std::expected<json, std::string> list_system_printers();

// The test page's text (CRLF line ends, no accents) at the given local time.
std::string test_page_text(std::string_view printer, std::string_view paper, std::string_view identification,
                           const std::string& date_time);

// Prints the test page as a text job; {"success": true, "message"} or the
// failure's text.
std::expected<json, std::string> print_test_page(std::string_view printer, std::string_view paper,
                                                 std::string_view identification);

}  // namespace qv::devices

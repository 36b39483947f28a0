#pragma once
// The escapes of every value placed in the fiscal XML documents and in the
// printable fiscal pages: the five special characters as entities, every
// other byte unchanged (nothing trimmed, entities already there escaped again).

#include <string>
#include <string_view>

namespace qv::fiscal {

// "&amp;" "&lt;" "&gt;" "&quot;" "&apos;"
std::string xml_escape(std::string_view text);
// As xml_escape with "&#39;" for the apostrophe.
std::string html_escape(std::string_view text);

}  // namespace qv::fiscal

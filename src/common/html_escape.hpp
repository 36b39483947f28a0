#pragma once
// Escaping of text inserted into the printable HTML pages (receipts, reports,
// documents): whatever comes from a request, the database or the settings
// goes through it, so that it can never form markup.

#include <string>
#include <string_view>

namespace qv::common {

// "&" "<" ">" the double quote and the apostrophe as entities ("&#39;" for
// the apostrophe); every other byte copied unchanged.
std::string html_escape_report(std::string_view text);

// "&" "<" ">" and the double quote as entities; the apostrophe stays as it
// was typed (the pages that use it quote their attributes with apostrophes
// only around fixed text).
std::string html_escape_text(std::string_view text);

}  // namespace qv::common

#pragma once
// The estimate saved at the checkout and the pre-sale document (DAV): an A4
// page filled from a template (the caller's, or the built-in one of each) and
// a 42-column ESC/POS text. They read only their inputs and the clock (the
// printed date) and never fail.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

// A pre-sale document when its "tipo" (or, only without "tipo", its "TIPO")
// is a string that holds "DAV" in any letter case.
bool is_pre_sale_document(const json& record);

std::string render_estimate_html(std::string_view templ, const json& record, const json& config);
std::string render_estimate_text(const json& record, const json& config, bool pre_sale);

}  // namespace qv::devices

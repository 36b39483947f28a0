#pragma once
// The A4 documents of a receivable or payable: the payment receipt, the trade
// duplicate ("duplicata") and the payment booklet ("carne") with one
// detachable stub per instalment. They read only their inputs and the clock
// (the issue date) and never fail.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

// Exactly "carne" is the booklet, exactly "duplicata" the duplicate; any
// other kind is the receipt.
std::string render_financial_document(std::string_view kind, const json& record, const json& config);

}  // namespace qv::devices

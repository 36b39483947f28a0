#pragma once
// The three A4 documents of a service order, from one printed record (the
// order, its items, payments and payment plan): the intake receipt
// ("entrada"), the payment receipt ("pagamento") and, for any other kind, the
// delivery and warranty term. Pure but for the clock (a missing date prints
// now); never fails.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

std::string render_os_document(const json& record, const json& config, std::string_view kind);

// "2024-03-05T14:30:00.000" -> "05/03/2024 14:30"; a text of another shape
// comes back trimmed.
std::string format_datetime_br(std::string_view text);

// "1", "on", "sim", "yes" or "true", trimmed, in any ASCII case.
bool is_truthy_text(std::string_view text);

}  // namespace qv::devices

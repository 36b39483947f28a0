#pragma once
// The receipts of the cash register: a movement (opening, deposit,
// withdrawal) and the closing report, each as an HTML page filled from a
// template (the caller's, or the built-in one) and as a 42-column ESC/POS
// text. They depend only on their inputs and never fail.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

std::string render_cash_movement_html(std::string_view templ, const json& movement, const json& config);
std::string render_cash_movement_text(const json& movement, const json& config);
std::string render_cash_closing_html(std::string_view templ, const json& closing, const json& config);
std::string render_cash_closing_text(const json& closing, const json& config);

// The class a payment method counts in on the closing: "DINHEIRO", "PIX",
// "DEBITO", "CREDITO", "PRAZO", or empty (counted nowhere).
std::string_view classify_closing_method(std::string_view method);

}  // namespace qv::devices

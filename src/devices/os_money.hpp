#pragma once
// The money part of a service-order document: the four figures of its totals
// table and the finance block (items, payments, what was received, what is
// still owed or given back, the terms of the payment plan). Pure; never fails.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::devices {

using json = nlohmann::json;

struct OsMoney {
  double products = 0, services = 0, discount = 0, total = 0;
  std::string finance_html;  // empty when there is neither an item nor a money line
};

// `items` and `payments` count only as arrays, `plan` only as an object.
OsMoney summarize_os_money(const json& order, const json& items, const json& payments, const json& plan);

// "2024-04-05..." -> "05/04/2024"; any other text comes back trimmed.
std::string format_date_br(std::string_view text);

}  // namespace qv::devices

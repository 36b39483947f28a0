#pragma once
// The fixed row orders of the reports, each a "goes before" predicate for a
// stable sort: rows whose keys tie keep the order the report built them in.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::reports {

using json = nlohmann::json;

// A member as a number: a JSON number, or a text that is wholly a decimal
// number ("." separator, no blanks); anything else 0.
double row_number(const json& row, const char* key);
// A member as a text: a JSON text unchanged, a number as its text, else "".
std::string row_text(const json& row, const char* key);
// PRIORIDADE: exactly "CRITICO" 0, exactly "ATENCAO" 1, anything else 2.
int priority_rank(const json& row);

bool replenishment_row_order(const json& a, const json& b);
bool profit_row_order(const json& a, const json& b);
bool quantity_row_order(const json& a, const json& b);
bool newest_first_row_order(const json& a, const json& b);
bool oldest_first_row_order(const json& a, const json& b);

// The rows newest first as newest_first_row_order puts them (stable), with
// each row's date read once: a year of rows compared through their JSON
// members cost seconds.
void sort_newest_first(std::vector<json>& rows);

}  // namespace qv::reports

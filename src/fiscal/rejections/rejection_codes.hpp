#pragma once
// Rejection codes: finding the one code a refused transmission carries (an
// explicit cStat, a code in the motive, a <cStat> of the reply, a network
// failure), classifying any code, and the labels of category and action keys.
// Pure functions; the only shared data is the read-only catalogue.

#include <optional>
#include <string>
#include <string_view>

namespace qv::fiscal {

struct RejectionClassification {
  std::string category;
  std::string description;
  std::string action;
};

// "100", "101", ... "150": the cStat values that are no rejection.
bool is_success_cstat(std::string_view code);

// The first word "E"+4 digits or "X"+3 digits standing alone in the text,
// letter upper-cased.
std::optional<std::string> find_adn_code(std::string_view text);

std::optional<std::string> extract_rejection_code(std::optional<std::string_view> explicit_code,
                                                  std::string_view message, std::string_view reply_xml);

RejectionClassification classify_rejection(std::string_view code);

// The category stored with a rejected document: the catalogue's, else the
// classifier's; "OUTROS" when no code is found.
std::string rejection_category(std::optional<std::string_view> code, std::string_view message);

std::string rejection_category_label(std::string_view category);
std::string rejection_action_label(std::string_view action);

}  // namespace qv::fiscal

/*
 * Upper-casing runs before the fold, so lower-case "ç" and "ã" are folded too: " Execução "
 * becomes "EXECUÇÃO" and then "EXECUCAO".
 */
#include "sales/status_filter.hpp"

#include <string_view>

#include "common/text.hpp"

namespace qv::sales {

namespace {

// "Ç" -> "C" and "Ã" -> "A"; every other byte as it is.
std::string fold_c_and_a(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view rest = s.substr(i);
    // The letter takes two bytes in UTF-8, so the extra step passes over the second one. Other
    // accented letters are copied byte by byte and keep their accents.
    if (rest.starts_with("Ç")) {
      out.push_back('C');
      ++i;
    } else if (rest.starts_with("Ã")) {
      out.push_back('A');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> status_filter_texts(const nlohmann::json& filter) {
  std::vector<std::string> out;
  if (!filter.is_array()) return out;
  for (const auto& member : filter) {
    if (!member.is_string()) continue;
    std::string s =
        fold_c_and_a(common::to_upper_unicode(common::trim_unicode_ws(member.get_ref<const std::string&>())));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::sales

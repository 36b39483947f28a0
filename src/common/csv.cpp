/*
 * Flattens line breaks in a cell and quotes it when needed.
 */
#include "common/csv.hpp"

namespace qv::common {

std::string csv_escape_field(std::string_view text) {
  std::string flat(text);
  bool quote = false;
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == ';' || c == '"') quote = true;
  }
  if (!quote) return flat;
  std::string out;
  out.reserve(flat.size() + 8);
  out += '"';
  for (char c : flat) {
    // The text a"b comes out as "a""b", and a;b as "a;b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qv::common

/*
 * Two single-pass escapers that differ only in the apostrophe. Each input byte is looked at once,
 * so entities just written are not escaped again, but text that was already escaped gets escaped a
 * second time.
 */
#include "common/html_escape.hpp"

namespace qv::common {

std::string html_escape_report(std::string_view text) {
  std::string out;
  // The extra eighth is only a starting capacity.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string html_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qv::common

/*
 * Both escapes share one pass over the input bytes, so an ampersand just written is never escaped
 * again; they differ in the apostrophe alone.
 */
#include "fiscal/fiscal_escape.hpp"

namespace qv::fiscal {

namespace {

std::string escape(std::string_view text, std::string_view apostrophe) {
  std::string out;
  // Room for a few entities up front; more of them just grow the string.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text) { return escape(text, "&apos;"); }
std::string html_escape(std::string_view text) { return escape(text, "&#39;"); }

}  // namespace qv::fiscal

#include "stock/xml_events.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include <pugixml.hpp>

#include "common/text.hpp"

namespace qv::stock {

std::string xml_local_name(std::string_view raw) {
  std::string name = common::sanitize_utf8(raw);
  auto colon = name.rfind(':');
  if (colon == std::string::npos) return name;
  return name.substr(colon + 1);
}

std::string normalize_gtin(std::string_view text) {
  std::string_view t = common::trim_unicode_ws(text);
  if (t.size() == 8 && common::ascii_upper(t) == "SEM GTIN") return {};
  return std::string(t);
}

double parse_xml_decimal(std::string_view text) {
  std::string t(common::trim_unicode_ws(text));
  for (char& c : t)
    if (c == ',') c = '.';
  if (t.empty()) return 0.0;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  double v = 0.0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || p != last) return 0.0;
  return v;
}

std::optional<std::string> XmlAttributes::find(std::string_view local) const {
  pugi::xml_node node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node_)));
  for (pugi::xml_attribute a : node.attributes())
    if (xml_local_name(a.name()) == local) return common::sanitize_utf8(a.value());
  return std::nullopt;
}

std::string XmlAttributes::namespace_uri() const {
  pugi::xml_node node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node_)));
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  const std::string declaration =
      colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(declaration.c_str())) return common::sanitize_utf8(a.value());
  return {};
}

std::string_view trim_xml_input(std::string_view text) noexcept {
  std::string_view t = common::trim_unicode_ws(text);
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (t.starts_with(bom)) t.remove_prefix(bom.size());
  return t;
}

namespace {

// pugixml expands "<a/>" into an element without children, like "<a></a>".
// The two differ for the readers (only the second opens and closes a group),
// so the tag's own source text decides: the byte before its closing ">".
bool written_as_empty_element(std::string_view src, ptrdiff_t name_offset) {
  if (name_offset < 0) return false;
  char quote = 0;
  for (size_t i = static_cast<size_t>(name_offset); i < src.size(); ++i) {
    char c = src[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i > 0 && src[i - 1] == '/';
    }
  }
  return false;
}

}  // namespace

std::expected<void, XmlFault> walk_xml(std::string_view xml, XmlEventSink& sink) {
  pugi::xml_document doc;
  // Escapes and line ends only: no CDATA, comments, PIs, declaration or
  // document type nodes, and no white-space-only text.
  const unsigned options = pugi::parse_escapes | pugi::parse_eol;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // Text without a single element is no malformed XML to a reader that
  // walks events: it has no events, and the caller names the missing tag.
  if (r.status == pugi::status_no_document_element) return {};
  if (!r) {
    size_t at = static_cast<size_t>(r.offset);
    // pugixml stops inside the name of a mismatched end tag; the tag's "</"
    // is where a person looking at the file finds the fault.
    if (r.status == pugi::status_end_element_mismatch && at <= xml.size()) {
      size_t open = xml.rfind("</", at);
      if (open != std::string_view::npos &&
          xml.substr(open + 2, at - open - 2).find_first_of("<> \t\r\n") == std::string_view::npos)
        at = open;
    }
    return std::unexpected(XmlFault{at, r.description()});
  }

  // Iterative, so a deeply nested file cannot exhaust the stack.
  struct Frame {
    pugi::xml_node node;
    std::string local;
  };
  std::vector<Frame> stack;
  pugi::xml_node cur = doc.first_child();
  while (true) {
    while (cur) {
      if (cur.type() == pugi::node_element) {
        if (!written_as_empty_element(xml, cur.offset_debug())) {
          std::string local = xml_local_name(cur.name());
          XmlAttributes attributes(cur.internal_object());
          sink.start(local, attributes);
          stack.push_back(Frame{cur, std::move(local)});
          cur = cur.first_child();
          continue;
        }
      } else if (cur.type() == pugi::node_pcdata) {
        std::string_view v = common::trim_unicode_ws(cur.value());
        if (!v.empty()) sink.text(common::sanitize_utf8(v));
      }
      cur = cur.next_sibling();
    }
    if (stack.empty()) break;
    Frame f = std::move(stack.back());
    stack.pop_back();
    sink.end(f.local);
    cur = f.node.next_sibling();
  }
  return {};
}

}  // namespace qv::stock

#pragma once
// One forward pass over the start tags, end tags and texts of an outside XML
// document (suppliers' NF-e and CT-e). No DTD is read and no entity outside
// the five predefined ones and character references is resolved, so nothing
// is ever fetched. Empty-element tags, CDATA sections, comments, processing
// instructions, the declaration and the document type give no event.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::stock {

// The local part of an element or attribute name: the bytes read as UTF-8
// (invalid sequences become U+FFFD), then what follows the last colon.
std::string xml_local_name(std::string_view raw);

// Trimmed, ASCII-case-insensitive "SEM GTIN" (a product without GTIN) gives
// the empty text; any other text comes back trimmed.
std::string normalize_gtin(std::string_view text);

// Trimmed, commas read as points, then a decimal number; anything that does
// not parse in full is 0 (so "1.234,56" is 0 and "10,5" is 10.5).
double parse_xml_decimal(std::string_view text);

// The attributes of the start tag being reported, looked up by local name.
class XmlAttributes {
 public:
  explicit XmlAttributes(const void* node) : node_(node) {}
  // The value, entity references resolved, of the first attribute whose
  // local name is `local`.
  std::optional<std::string> find(std::string_view local) const;
  // The namespace the element is in: the declaration of its prefix (or the
  // default one) on it or its nearest ancestor; empty when none.
  std::string namespace_uri() const;

 private:
  const void* node_;
};

class XmlEventSink {
 public:
  virtual ~XmlEventSink() = default;
  virtual void start(const std::string& local, const XmlAttributes& attributes) = 0;
  virtual void end(const std::string& local) = 0;
  // Text trimmed of white space, never empty, valid UTF-8.
  virtual void text(const std::string& trimmed) = 0;
};

struct XmlFault {
  size_t offset = 0;  // byte offset of the fault in the text given
  std::string description;
};

// Outside documents larger than this are refused before any parsing.
inline constexpr size_t kMaxOutsideXmlBytes = 10u * 1024u * 1024u;
inline constexpr std::string_view kOutsideXmlTooLarge = "Arquivo XML muito grande (limite de 10 MB).";

// The text trimmed of white space, then every byte-order mark at its start dropped.
std::string_view trim_xml_input(std::string_view text) noexcept;

// Walks `xml` in document order; fails only when it is not well formed.
std::expected<void, XmlFault> walk_xml(std::string_view xml, XmlEventSink& sink);

}  // namespace qv::stock

#pragma once
// A small non-validating XML event reader for the XML this system signs and
// the SEFAZ replies it reads: no DTD is processed (a document type
// declaration is passed over, never interpreted), only the five predefined
// entities and character references are known, end tags must match their
// start tags (their names trimmed), a repeated attribute is an error and an
// empty element is reported as such. Text comes out as written; callers
// unescape it when they need its value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fiscal {

enum class XmlEventKind {
  Start,        // <name attrs>
  Empty,        // <name attrs/>
  End,          // </name>
  Text,         // raw character data between markup
  CData,        // the content of <![CDATA[...]]>
  Comment,      // <!--...-->
  Instruction,  // <?...?>, the XML declaration included
  Doctype,      // <!DOCTYPE ...>, passed over
  Eof,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string_view name;   // Start, Empty, End: the name as written (trimmed in an end tag)
  std::string_view attrs;  // Start, Empty: the raw text after the name, up to ">" or "/>"
  std::string_view text;   // Text, CData, Comment, Instruction, Doctype: the raw content
};

struct XmlAttribute {
  std::string_view name;
  std::string_view raw_value;  // as written, entities not resolved
};

class XmlEventReader {
 public:
  explicit XmlEventReader(std::string_view input) : in_(input) {}
  // The next event, or a reader error (malformed markup, a mismatched end
  // tag, an element left open at the end of input). After an error or Eof
  // every further call answers the same.
  std::expected<XmlEvent, std::string> next();
  size_t position() const { return pos_; }

 private:
  std::expected<XmlEvent, std::string> fail(std::string message);
  std::expected<XmlEvent, std::string> markup();
  std::expected<XmlEvent, std::string> declaration(std::string_view rest);
  std::expected<XmlEvent, std::string> tag(std::string_view rest);

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string error_;
  bool done_ = false;
};

// The attributes of a start tag, in order: each "name = 'value'" or
// "name = "value"" separated by white space; a repeated name or anything
// malformed is an error.
std::expected<std::vector<XmlAttribute>, std::string> parse_xml_attributes(std::string_view raw);

// Resolves "&amp;", "&lt;", "&gt;", "&apos;", "&quot;" and "&#N;" / "&#xH;";
// any other entity, a bare "&" or a reference to a character XML does not
// allow is an error.
std::expected<std::string, std::string> unescape_xml(std::string_view raw);

// The first byte offset that does not start a valid UTF-8 sequence, or npos.
size_t invalid_utf8_at(std::string_view s) noexcept;

}  // namespace qv::fiscal

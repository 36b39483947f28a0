#pragma once
// The canonical form of the element a fiscal signature covers: Canonical XML
// 1.0 without comments as this system's own documents need it, with its
// known deviations kept, since the SEFAZ-valid digests of the documents the
// system builds come from exactly these rules:
// - attributes are ordered by qualified name, not by namespace and local name;
// - attribute values escape ">" and "'" too, and keep tabs and line ends as
//   they are;
// - a carriage return in text becomes a line feed;
// - processing instructions are dropped;
// - every namespace declaration an element carries is written, and only the
//   default namespace is inherited, into the first element alone.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fiscal {

// `element`: one complete element, start tag to end tag, UTF-8.
// `inherited_xmlns`: the default namespace in force above it, if any.
std::expected<std::string, std::string> canonicalize_c14n(std::string_view element,
                                                          std::optional<std::string_view> inherited_xmlns);

// "<name" + "xmlns", the other declarations and the attributes, + ">".
std::expected<std::string, std::string> c14n_start_tag(std::string_view name, std::string_view raw_attributes,
                                                       bool first_element,
                                                       std::optional<std::string_view> inherited_xmlns);

}  // namespace qv::fiscal

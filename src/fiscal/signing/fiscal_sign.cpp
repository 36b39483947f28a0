/*
 * Rewrites one XML element in its canonical form, appending to a single string as XmlEventReader
 * delivers the events. Start and empty tags go through append_start_tag, which c14n_start_tag also
 * offers for a tag alone. Text has its entities resolved and is then escaped again, so different
 * spellings of the same content give the same bytes. The first error ends the walk and discards
 * what was written. UTF-8 is checked once, on the finished output.
 */
#include "fiscal/signing/fiscal_sign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "fiscal/signing/xml_events.hpp"

namespace qv::fiscal {

namespace {

void escape_attribute(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Quotes stay as they are here, unlike in attribute values: a"b is written a"b, not a&quot;b.
void escape_text(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// CR LF, then any CR left, as one LF.
std::string normalize_line_ends(std::string_view v) {
  // "a\r\nb\r" becomes "a\nb\n": the pair counts as one line end and the lone return as another.
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r') {
      out += '\n';
      if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Names are written as read; bytes that are not UTF-8 become U+FFFD.
void append_name(std::string& out, std::string_view name) {
  if (invalid_utf8_at(name) == std::string_view::npos)
    out += name;
  else
    out += common::sanitize_utf8(name);
}

}  // namespace

namespace {

// Appends the canonical start tag to `out`; most tags of a fiscal document
// carry no attribute and are written without sorting anything.
std::expected<void, std::string> append_start_tag(std::string& out, std::string_view name,
                                                  std::string_view raw_attributes, bool first_element,
                                                  std::optional<std::string_view> inherited_xmlns) {
  auto attrs = parse_xml_attributes(raw_attributes);
  if (!attrs) return std::unexpected("Atributo XML inválido: " + attrs.error());
  auto write = [&](std::string_view key, std::string_view value) {
    out += ' ';
    out += key;
    out += "=\"";
    escape_attribute(out, value);
    out += '"';
  };
  out += '<';
  append_name(out, name);
  // The inherited namespace has to be written on this short path too, or a first element without
  // attributes would lose it and its digest would change.
  if (attrs->empty()) {
    if (first_element && inherited_xmlns) write("xmlns", *inherited_xmlns);
    out += '>';
    return {};
  }
  // The maps do the sorting, by the bytes of the name, and emplace keeps the first of two equal
  // names. From b="1" xmlns:z="u" a="2" comes xmlns:z, then a, then b.
  std::map<std::string, std::string> namespaces, others;
  for (const auto& a : *attrs) {
    auto value = unescape_xml(a.raw_value);
    if (!value) return std::unexpected("Valor de atributo XML inválido: " + value.error());
    // The colon is part of the test, so an attribute that merely begins with "xmlns" stays among
    // the ordinary ones.
    const bool is_ns = a.name == "xmlns" || a.name.starts_with("xmlns:");
    std::string key = invalid_utf8_at(a.name) == std::string_view::npos ? std::string(a.name)
                                                                          : common::sanitize_utf8(a.name);
    (is_ns ? namespaces : others).emplace(std::move(key), std::move(*value));
  }
  // A default namespace declared on the element itself wins over the inherited one.
  if (first_element && inherited_xmlns && !namespaces.contains("xmlns"))
    namespaces.emplace("xmlns", std::string(*inherited_xmlns));

  if (auto it = namespaces.find("xmlns"); it != namespaces.end()) write(it->first, it->second);
  for (const auto& [k, v] : namespaces)
    if (k != "xmlns") write(k, v);
  for (const auto& [k, v] : others) write(k, v);
  out += '>';
  return {};
}

// Text that needs no entity resolved, no line end mended and no ">" escaped
// is its own canonical form.
bool canonical_as_written(std::string_view text) {
  // Must stay in step with escape_text and normalize_line_ends: a character that either of them
  // changes has to be caught here, or it would be copied unchanged.
  for (char c : text)
    if (c == '&' || c == '\r' || c == '>') return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> c14n_start_tag(std::string_view name, std::string_view raw_attributes,
                                                       bool first_element,
                                                       std::optional<std::string_view> inherited_xmlns) {
  std::string out;
  if (auto r = append_start_tag(out, name, raw_attributes, first_element, inherited_xmlns); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::string, std::string> canonicalize_c14n(std::string_view element,
                                                          std::optional<std::string_view> inherited_xmlns) {
  XmlEventReader reader(element);
  std::string out;
  // The extra eighth leaves room for escapes and added end tags; it only saves reallocations.
  out.reserve(element.size() + element.size() / 8);
  bool first = true;
  while (true) {
    auto e = reader.next();
    if (!e) return std::unexpected("Erro ao ler XML para canonicalização C14N: " + e.error());
    switch (e->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        if (auto tag = append_start_tag(out, e->name, e->attrs, first, inherited_xmlns); !tag)
          return std::unexpected(std::move(tag.error()));
        // Cleared after the first tag, so that descendants do not repeat the inherited namespace.
        first = false;
        // The canonical form has no self-closing tags: <a/> is written <a></a>.
        if (e->kind == XmlEventKind::Empty) {
          out += "</";
          append_name(out, e->name);
          out += '>';
        }
        break;
      }
      case XmlEventKind::End:
        out += "</";
        append_name(out, e->name);
        out += '>';
        break;
      case XmlEventKind::Text: {
        if (canonical_as_written(e->text)) {
          out += e->text;
          break;
        }
        // The order matters. Resolving first keeps "&amp;" from turning into "&amp;amp;", and
        // mending line ends afterwards also catches a return that came out of a reference.
        auto text = unescape_xml(e->text);
        if (!text) return std::unexpected("Erro C14N Text: " + text.error());
        escape_text(out, normalize_line_ends(*text));
        break;
      }
      case XmlEventKind::CData:
        // CDATA content is literal, so no entity is resolved in it; the section becomes plain
        // escaped text, a<b giving a&lt;b.
        escape_text(out, e->text);
        break;
      // These leave nothing behind, so the text on either side of a comment joins up.
      case XmlEventKind::Comment:
      case XmlEventKind::Instruction:
      case XmlEventKind::Doctype:
        break;
      case XmlEventKind::Eof:
        // The byte quoted in the message is a position in the canonical output, not in the element
        // that was passed in.
        if (const size_t bad = invalid_utf8_at(out); bad != std::string_view::npos)
          return std::unexpected(fmt::format("UTF-8 inválido após canonicalização C14N: sequência inválida no byte {}", bad));
        return out;
    }
  }
}

}  // namespace qv::fiscal

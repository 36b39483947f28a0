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

std::expected<std::string, std::string> c14n_start_tag(std::string_view name, std::string_view raw_attributes,
                                                       bool first_element,
                                                       std::optional<std::string_view> inherited_xmlns) {
  auto attrs = parse_xml_attributes(raw_attributes);
  if (!attrs) return std::unexpected("Atributo XML inválido: " + attrs.error());
  std::map<std::string, std::string> namespaces, others;
  for (const auto& a : *attrs) {
    auto value = unescape_xml(a.raw_value);
    if (!value) return std::unexpected("Valor de atributo XML inválido: " + value.error());
    const bool is_ns = a.name == "xmlns" || a.name.starts_with("xmlns:");
    std::string key = invalid_utf8_at(a.name) == std::string_view::npos ? std::string(a.name)
                                                                          : common::sanitize_utf8(a.name);
    (is_ns ? namespaces : others).emplace(std::move(key), std::move(*value));
  }
  if (first_element && inherited_xmlns && !namespaces.contains("xmlns"))
    namespaces.emplace("xmlns", std::string(*inherited_xmlns));

  std::string out = "<";
  append_name(out, name);
  auto write = [&](const std::string& key, const std::string& value) {
    out += ' ';
    out += key;
    out += "=\"";
    escape_attribute(out, value);
    out += '"';
  };
  if (auto it = namespaces.find("xmlns"); it != namespaces.end()) write(it->first, it->second);
  for (const auto& [k, v] : namespaces)
    if (k != "xmlns") write(k, v);
  for (const auto& [k, v] : others) write(k, v);
  out += '>';
  return out;
}

std::expected<std::string, std::string> canonicalize_c14n(std::string_view element,
                                                          std::optional<std::string_view> inherited_xmlns) {
  XmlEventReader reader(element);
  std::string out;
  out.reserve(element.size() + element.size() / 8);
  bool first = true;
  while (true) {
    auto e = reader.next();
    if (!e) return std::unexpected("Erro ao ler XML para canonicalização C14N: " + e.error());
    switch (e->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        auto tag = c14n_start_tag(e->name, e->attrs, first, inherited_xmlns);
        if (!tag) return std::unexpected(std::move(tag.error()));
        first = false;
        out += *tag;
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
        auto text = unescape_xml(e->text);
        if (!text) return std::unexpected("Erro C14N Text: " + text.error());
        escape_text(out, normalize_line_ends(*text));
        break;
      }
      case XmlEventKind::CData:
        escape_text(out, e->text);
        break;
      case XmlEventKind::Comment:
      case XmlEventKind::Instruction:
      case XmlEventKind::Doctype:
        break;
      case XmlEventKind::Eof:
        if (const size_t bad = invalid_utf8_at(out); bad != std::string_view::npos)
          return std::unexpected(fmt::format("UTF-8 inválido após canonicalização C14N: sequência inválida no byte {}", bad));
        return out;
    }
  }
}

}  // namespace qv::fiscal

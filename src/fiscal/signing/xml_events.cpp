/*
 * Cuts an XML text into events, one per call, and decodes the raw pieces those events carry.
 * next() looks at the byte at the read position: character data runs up to the following "<", and
 * a "<" leads through markup() to declaration() or tag(). The position moves only once a whole
 * construct has been recognised, and tag() keeps the stack of open names that end tags and the end
 * of input are checked against. Names, attributes and text are views of the caller's input, which
 * must outlive them. parse_xml_attributes() and unescape_xml() work on those raw pieces without
 * touching the reader.
 */
#include "fiscal/signing/xml_events.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <cstdint>

namespace qv::fiscal {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name; anything else (UTF-8 included) belongs to it.
bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'' || c == '&';
}

// Refuses whatever ends_name() accepts, so the name loops that start on a byte passed here consume
// at least one byte and a name is never empty.
bool valid_name_start(char c) {
  return !(c == '-' || c == '.' || (c >= '0' && c <= '9') || ends_name(c) || c == '\0');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a code point xml_char() has accepted; surrogates and values past 0x10FFFF are not tested
// here. For 0xE9 the second branch writes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The characters XML 1.0 allows.
bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

// Keeps the message so that later next() calls repeat it. Callers have not moved pos_ yet, so the
// byte reported is where the bad construct begins: a tag opened at byte 40 and never finished
// reports 40.
std::expected<XmlEvent, std::string> XmlEventReader::fail(std::string message) {
  error_ = fmt::format("{} (byte {})", message, pos_);
  done_ = true;
  return std::unexpected(error_);
}

std::expected<XmlEvent, std::string> XmlEventReader::next() {
  if (done_) {
    if (!error_.empty()) return std::unexpected(error_);
    return XmlEvent{};
  }
  if (pos_ >= in_.size()) {
    // Only the end of input can show that an element was left open. The innermost one is named:
    // "<a><b>" complains about b.
    if (!open_.empty()) return fail(fmt::format("elemento <{}> não fechado no fim do XML", open_.back()));
    done_ = true;
    return XmlEvent{};
  }
  if (in_[pos_] != '<') {
    const size_t lt = in_.find('<', pos_);
    // Without a further "<" the text takes all that is left, and the next call then makes the
    // end-of-input check.
    const size_t end = lt == std::string_view::npos ? in_.size() : lt;
    XmlEvent e{XmlEventKind::Text, {}, {}, in_.substr(pos_, end - pos_)};
    pos_ = end;
    return e;
  }
  return markup();
}

std::expected<XmlEvent, std::string> XmlEventReader::markup() {
  const std::string_view rest = in_.substr(pos_);
  // Most markup is a start or an end tag: the rest all begins with "<!" or "<?".
  if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) return declaration(rest);
  return tag(rest);
}

std::expected<XmlEvent, std::string> XmlEventReader::declaration(std::string_view rest) {
  auto until = [&](std::string_view open, std::string_view close,
                   XmlEventKind kind) -> std::expected<XmlEvent, std::string> {
    // The search starts after the opener, so its own characters cannot serve as the closer:
    // "<!-->" is an unfinished comment. For "<?a?>" end is 3, the text is "a" and the position
    // moves by 5.
    const size_t end = rest.find(close, open.size());
    if (end == std::string_view::npos) return fail(fmt::format("'{}' sem '{}'", open, close));
    XmlEvent e{kind, {}, {}, rest.substr(open.size(), end - open.size())};
    pos_ += end + close.size();
    return e;
  };
  if (rest.starts_with("<!--")) return until("<!--", "-->", XmlEventKind::Comment);
  if (rest.starts_with("<![CDATA[")) return until("<![CDATA[", "]]>", XmlEventKind::CData);
  if (rest.starts_with("<?")) return until("<?", "?>", XmlEventKind::Instruction);
  if (rest.starts_with("<!DOCTYPE")) {
    // Passed over whole, its internal subset included; nothing in it is used.
    char quote = 0;
    // A ">" inside quotes or inside the bracketed subset does not end the declaration: in
    // <!DOCTYPE a [<!ENTITY b "x">]> the first ">" is met at depth 1 and only the last one counts.
    int depth = 0;
    for (size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        XmlEvent e{XmlEventKind::Doctype, {}, {}, rest.substr(9, i - 9)};
        pos_ += i + 1;
        return e;
      }
    }
    return fail("declaração DOCTYPE sem '>'");
  }
  return fail("marcação '<!' desconhecida");
}

std::expected<XmlEvent, std::string> XmlEventReader::tag(std::string_view rest) {
  if (rest.starts_with("</")) {
    const size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return fail("tag de fechamento sem '>'");
    const std::string_view name = trim(rest.substr(2, gt - 2));
    if (name.empty()) return fail("tag de fechamento sem nome");
    // Catches what trimming leaves inside the name, such as the space in "</a b>".
    for (char c : name)
      if (ends_name(c)) return fail(fmt::format("nome inválido na tag de fechamento </{}>", name));
    // Must come before the comparison below, because back() on an empty vector is undefined.
    if (open_.empty()) return fail(fmt::format("tag de fechamento </{}> sem abertura", name));
    if (open_.back() != name)
      return fail(fmt::format("tag de fechamento </{}> não corresponde à abertura <{}>", name, open_.back()));
    open_.pop_back();
    pos_ += gt + 1;
    return XmlEvent{XmlEventKind::End, name, {}, {}};
  }

  // A start tag: its end is the first ">" outside a quoted value.
  if (rest.size() < 2 || !valid_name_start(rest[1])) return fail("'<' sem nome de elemento");
  size_t i = 1;
  while (i < rest.size() && !ends_name(rest[i])) ++i;
  const std::string_view name = rest.substr(1, i - 1);
  char quote = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    // Inside quotes nothing but the matching quote matters, so a ">" in a value does not end the
    // tag. A "<" in a value passes here and is refused by parse_xml_attributes().
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return fail(fmt::format("'<' dentro da tag <{}>", name));
    } else if (c == '>') {
      // The name holds at least one byte, so i is 2 or more and i - 1 is in range. For "<a/>" i is
      // 3, and both attrs_end and attrs_begin are 2, which leaves attrs empty.
      const bool empty = rest[i - 1] == '/';
      const size_t attrs_end = empty ? i - 1 : i;
      const size_t attrs_begin = 1 + name.size();
      XmlEvent e{empty ? XmlEventKind::Empty : XmlEventKind::Start, name,
                 attrs_end > attrs_begin ? rest.substr(attrs_begin, attrs_end - attrs_begin) : std::string_view{},
                 {}};
      // The name stopped at a byte that is neither white space nor the end of the tag, as in
      // "<a=b>".
      if (!e.attrs.empty() && !is_space(e.attrs.front()))
        return fail(fmt::format("caractere inesperado após o nome <{}>", name));
      // An empty element gets no End event, so pushing its name would make the next end tag
      // mismatch.
      if (!empty) open_.push_back(name);
      pos_ += i + 1;
      return e;
    }
  }
  return fail(fmt::format("tag <{}> sem '>'", name));
}

// Takes the attrs view of a Start or Empty event. tag() has only followed the quotes, so the form
// of the attributes is checked nowhere before this call. The results are views of raw.
std::expected<std::vector<XmlAttribute>, std::string> parse_xml_attributes(std::string_view raw) {
  std::vector<XmlAttribute> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < raw.size() && is_space(raw[i])) ++i;
  };
  while (true) {
    skip();
    if (i >= raw.size()) return out;
    if (!valid_name_start(raw[i])) return std::unexpected(fmt::format("nome de atributo inválido em '{}'", raw.substr(i)));
    const size_t name_begin = i;
    while (i < raw.size() && !ends_name(raw[i])) ++i;
    const std::string_view name = raw.substr(name_begin, i - name_begin);
    skip();
    if (i >= raw.size() || raw[i] != '=') return std::unexpected(fmt::format("atributo '{}' sem '='", name));
    ++i;
    skip();
    if (i >= raw.size() || (raw[i] != '"' && raw[i] != '\''))
      return std::unexpected(fmt::format("valor do atributo '{}' sem aspas", name));
    const char quote = raw[i++];
    // Only the quote that opened the value closes it; the other kind may appear inside.
    const size_t close = raw.find(quote, i);
    if (close == std::string_view::npos) return std::unexpected(fmt::format("valor do atributo '{}' sem fim", name));
    const std::string_view value = raw.substr(i, close - i);
    if (value.find('<') != std::string_view::npos)
      return std::unexpected(fmt::format("'<' no valor do atributo '{}'", name));
    i = close + 1;
    // Refuses a="1"b="2", where the second name follows the closing quote directly.
    if (i < raw.size() && !is_space(raw[i]))
      return std::unexpected(fmt::format("falta espaço após o atributo '{}'", name));
    for (const auto& a : out)
      if (a.name == name) return std::unexpected(fmt::format("atributo '{}' repetido", name));
    out.push_back({name, value});
  }
}

// Makes a single pass and never rescans what it has written: "&amp;lt;" gives "&lt;", not "<".
std::expected<std::string, std::string> unescape_xml(std::string_view raw) {
  std::string out;
  // A reference is always longer than the bytes it yields, so the result fits in this reservation.
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const size_t semi = raw.find(';', amp);
    // find() may return a semicolon far down the text, so the distance is bounded. "&#x0010FFFF;"
    // has its semicolon 11 bytes after the "&" and still fits.
    if (semi == std::string_view::npos || semi - amp > 12)
      return std::unexpected(fmt::format("'&' sem referência válida em '{}'", raw.substr(amp, 12)));
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref.starts_with('#')) {
      // Only a lower-case "x" means hexadecimal; "&#X41;" is read as decimal and fails on the "X".
      const bool hex = ref.size() > 1 && ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Refuses missing digits, a value that overflows 32 bits and trailing characters as in
      // "&#65a;", besides code points XML does not allow such as 0.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || !xml_char(cp))
        return std::unexpected(fmt::format("referência de caractere inválida &{};", ref));
      append_utf8(out, cp);
    } else {
      return std::unexpected(fmt::format("entidade desconhecida &{};", ref));
    }
    i = semi + 1;
  }
  return out;
}

size_t invalid_utf8_at(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most of a fiscal document is ASCII.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask tests the top bit of all eight bytes at once, so the result does not depend on
      // the machine's byte order.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The block loop can end exactly at n, where p[i] would be out of range.
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which need one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000. The offset returned is that of the lead
    // byte.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace qv::fiscal

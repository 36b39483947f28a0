/*
 * Turns SEFAZ reply bodies into plain structs, mostly by searching the text for tags. A
 * single-answer reply is narrowed to its result element before the fields are read. A distribution
 * reply is walked as XML events: a docZip start leaves its attributes pending, the text after it
 * is unescaped, base64-decoded, inflated and read into a document, and a shared byte budget
 * decides when the list stops. A docZip that fails a step is left out without failing the reply.
 */
#include "fiscal/sefaz/fiscal_sefaz.hpp"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "fiscal/signing/xml_events.hpp"

namespace qv::fiscal {

namespace {

// glibc's memmem: a find of a tag in a long document that does not compare
// at every "<".
size_t find_text(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// Every Unicode white-space character removed.
std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) out += s[i];
      ++i;
      continue;
    }
    // A multi-byte character is white space exactly when trimming removes it whole.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A character cut off at the end has fewer bytes than its lead byte announces, so the length
    // is clamped to what is left.
    len = std::min(len, s.size() - i);
    const std::string_view ch = s.substr(i, len);
    if (!common::trim_unicode_ws(ch).empty()) out += ch;
    i += len;
  }
  return out;
}

std::string_view local_name(std::string_view qname) {
  const size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

double decimal_or_zero(std::string_view s) {
  // from_chars takes no leading plus sign. It also stops quietly after a valid beginning, hence
  // the test on p below: "10.50" gives 10.5, while "10,50" stops at the comma and gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// The text between the last "<vNF>" and the next "</vNF>".
double last_vnf(std::string_view doc) {
  // Backwards from one "<" to the one before: a rfind of the whole tag
  // compares at every byte.
  size_t open = doc.size();
  // Each pass looks strictly below the last candidate. Testing for 0 first keeps open - 1 from
  // wrapping to npos, which would restart the search from the end and never finish.
  while (true) {
    if (open == 0) return 0;
    open = doc.rfind('<', open - 1);
    if (open == std::string_view::npos) return 0;
    if (doc.substr(open).starts_with("<vNF>")) break;
  }
  const size_t from = open + 5;
  const size_t close = find_text(doc, "</vNF>", from);
  if (close == std::string_view::npos) return 0;
  return decimal_or_zero(common::trim_unicode_ws(doc.substr(from, close - from)));
}

// The chNFe text wins. Without one, the key follows the first Id attribute that starts with NFe:
// Id="NFe3524..." gives the 44 characters from 3524 on. An empty result makes read_doc_zip drop
// the document.
std::string access_key(std::string_view doc) {
  std::string key = xml_tag_text(doc, "chNFe");
  if (!key.empty()) return key;
  constexpr std::string_view kIdPrefix = "Id=\"NFe";
  const size_t at = find_text(doc, kIdPrefix);
  if (at == std::string_view::npos) return {};
  // 44 characters, not bytes: the key must stay UTF-8 for the JSON it goes into.
  return common::first_chars(doc.substr(at + kIdPrefix.size()), 44);
}

struct PendingDocZip {
  std::string nsu;
  std::string schema;
};

// One docZip's text into a listed document, or nothing.
std::optional<DistDfeDocument> read_doc_zip(const PendingDocZip& zip, std::string_view raw_text, size_t& budget,
                                            bool& budget_spent) {
  // Base64 has no "&": most texts need no unescaping copy.
  std::string unescaped;
  if (raw_text.find('&') != std::string_view::npos) {
    auto text = unescape_xml(raw_text);
    if (!text) return std::nullopt;
    unescaped = std::move(*text);
    raw_text = unescaped;
  }
  // Nor, mostly, white space: strip only what has some.
  const bool plain = std::all_of(raw_text.begin(), raw_text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > ' ' && c < 0x80;
  });
  // The decoder accepts no white space, so wrapped base64 is stripped here. The stripped temporary
  // lives until the end of this full expression, so the view on it stays valid during the decode.
  auto gz = decode_base64_strict(plain ? raw_text : std::string_view(without_white_space(raw_text)));
  if (!gz) return std::nullopt;
  auto xml = gunzip_bounded(*gz, kMaxDocZipBytes);
  if (!xml || invalid_utf8_at(*xml) != std::string_view::npos) return std::nullopt;
  // Unlike a bad document, this sets the flag that ends the caller's loop. Four kept documents of
  // exactly 16 MiB use up the 64 MiB; the next one with any content finds 0 left and stops the
  // list.
  if (xml->size() > budget) {
    budget_spent = true;
    return std::nullopt;
  }
  DistDfeDocument d;
  d.nsu = zip.nsu;
  d.schema = zip.schema;
  d.chNFe = access_key(*xml);
  if (d.chNFe.empty()) return std::nullopt;
  // Reading inside emit keeps another party's CNPJ and name from being taken for the issuer's. A
  // document without emit is searched whole.
  const std::string_view issuer = extract_xml_element(*xml, "emit").value_or(std::string_view(*xml));
  d.cnpj = xml_tag_text(issuer, "CNPJ");
  d.xNome = xml_tag_text(issuer, "xNome");
  d.dhEmi = xml_tag_text(*xml, "dhEmi");
  d.cSitNFe = xml_tag_text(*xml, "cSitNFe");
  d.vNF = last_vnf(*xml);
  d.fullXml = d.schema.size() >= 7 && d.schema.starts_with("procNFe");
  budget -= xml->size();
  d.xml = std::move(*xml);
  return d;
}

}  // namespace

std::optional<std::string_view> extract_xml_element(std::string_view xml, std::string_view tag) {
  // The opening tag is searched without its closing bracket, so an element with attributes is
  // found too. The result is a view into xml and lives no longer than that buffer.
  const std::string open = "<" + std::string(tag);
  const size_t start = find_text(xml, open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string close = "</" + std::string(tag) + ">";
  const size_t end = find_text(xml, close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start, end + close.size() - start);
}

std::string xml_tag_text(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const size_t start = find_text(xml, open);
  if (start == std::string_view::npos) return {};
  const size_t from = start + open.size();
  const size_t end = find_text(xml, "</" + std::string(tag) + ">", from);
  if (end == std::string_view::npos) return {};
  return trimmed(xml.substr(from, end - from));
}

SefazResponse parse_sefaz_response(uint16_t http_status, std::string_view body) {
  // An authorisation reply can hold one cStat for the batch and one for the invoice. With 104
  // outside and 100 inside infProt, the narrowed scope yields 100, where a search of the body
  // would stop at the earlier 104. Without any of these elements the whole body is read.
  std::string_view scope = body;
  for (auto tag : {"infProt", "infEvento", "infInut"})
    if (auto e = extract_xml_element(body, tag)) {
      scope = *e;
      break;
    }
  SefazResponse r;
  r.cStat = xml_tag_text(scope, "cStat");
  r.xMotivo = xml_tag_text(scope, "xMotivo");
  r.nProt = xml_tag_text(scope, "nProt");
  r.dhRecbto = xml_tag_text(scope, "dhRecbto");
  if (r.dhRecbto.empty()) r.dhRecbto = xml_tag_text(scope, "dhRegEvento");
  // This searches body, not scope: infProt sits inside protNFe, so the narrowed scope no longer
  // contains the outer element.
  if (auto p = extract_xml_element(body, "protNFe")) r.protNFe = std::string(*p);
  r.rawXml = std::string(body);
  r.httpStatus = http_status;
  return r;
}

DistDfeResponse parse_dist_dfe_response(std::string_view body) {
  DistDfeResponse r;
  r.cStat = xml_tag_text(body, "cStat");
  r.xMotivo = xml_tag_text(body, "xMotivo");
  r.ultNSU = xml_tag_text(body, "ultNSU");
  r.maxNSU = xml_tag_text(body, "maxNSU");

  XmlEventReader reader(body);
  std::optional<PendingDocZip> pending;
  size_t budget = kMaxDistDocumentsBytes;
  bool budget_spent = false;
  while (!budget_spent) {
    auto e = reader.next();
    // What was read before a reader error stays.
    if (!e || e->kind == XmlEventKind::Eof) break;
    if (e->kind == XmlEventKind::Start && local_name(e->name) == "docZip") {
      PendingDocZip zip;
      if (auto attrs = parse_xml_attributes(e->attrs)) {
        for (const auto& a : *attrs) {
          if (a.name != "NSU" && a.name != "schema") continue;
          auto v = unescape_xml(a.raw_value);
          if (v) (a.name == "NSU" ? zip.nsu : zip.schema) = std::move(*v);
        }
      }
      pending = std::move(zip);
    } else if (e->kind == XmlEventKind::Text && pending) {
      if (auto d = read_doc_zip(*pending, e->text, budget, budget_spent)) r.documents.push_back(std::move(*d));
      // One text event per docZip is used. Clearing pending here, and at the end tag for a docZip
      // without text, keeps later text from being read as a document.
      pending.reset();
    } else if (e->kind == XmlEventKind::End && local_name(e->name) == "docZip") {
      pending.reset();
    }
  }
  r.cutBySize = budget_spent;
  return r;
}

std::expected<GtinRegistryInfo, std::string> parse_gtin_response(std::string_view body) {
  const std::string_view scope = extract_xml_element(body, "retConsGTIN").value_or(body);
  GtinRegistryInfo g;
  g.cStat = xml_tag_text(scope, "cStat");
  g.xMotivo = xml_tag_text(scope, "xMotivo");
  g.GTIN = xml_tag_text(scope, "GTIN");
  g.tpGTIN = xml_tag_text(scope, "tpGTIN");
  g.xProd = xml_tag_text(scope, "xProd");
  g.NCM = xml_tag_text(scope, "NCM");
  g.CEST = xml_tag_text(scope, "CEST");
  // Only a reply with neither field counts as unreadable; a cStat that reports a refusal is
  // returned as a value.
  if (g.cStat.empty() && g.xProd.empty()) return std::unexpected(std::string(kGtinReplyInvalid));
  return g;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  static const auto digits = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(common::base64_digit(static_cast<char>(c)));
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  const size_t quads = text.size() / 4;
  // Every quad but the last holds four digits.
  for (size_t q = 0; q + 1 < quads; ++q, in += 4, o += 3) {
    const int a = digits[in[0]], b = digits[in[1]], c = digits[in[2]], d = digits[in[3]];
    // A negative entry marks a byte that is no digit. OR keeps its sign bit, so one comparison
    // covers the four lookups.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 0xFF);
    o[2] = static_cast<char>(n & 0xFF);
  }
  // Empty text decodes to an empty string rather than failing, and leaving here keeps the code
  // below from reading a quad that is not there.
  if (quads == 0) return out;
  // The last one may end in one or two "=".
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    if (in[k] == '=' && k >= 2) {
      ++pad;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return std::nullopt;  // a digit after "="
    v[k] = digits[in[k]];
    if (v[k] < 0) return std::nullopt;
  }
  // For "TQ==" the digits 19 and 16 give 0x4D0000: the low 16 bits are zero and the byte is "M".
  // "TR==" gives 0x4D1000 and is refused, as it would decode to the same "M".
  const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
  // Bits the padding hides must be zero, or two texts would mean the same bytes.
  if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
  if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
  o[0] = static_cast<char>(n >> 16);
  if (pad < 2) o[1] = static_cast<char>((n >> 8) & 0xFF);
  if (pad < 1) o[2] = static_cast<char>(n & 0xFF);
  out.resize(out.size() - pad);
  return out;
}

std::optional<std::string> gunzip_bounded(std::string_view gz, size_t limit) {
  z_stream zs{};
  // 16 + window bits: the gzip wrapper only, whose CRC-32 and length zlib checks.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Declared after a successful inflateInit2, so the stream is released on each return below and
  // not when the setup failed.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  if (gz.size() > UINT32_MAX) return std::nullopt;
  std::string out;
  // The trailer's length (modulo 2^32) as a first guess of the size.
  if (gz.size() >= 18) {
    // 18 bytes are the 10-byte gzip header plus the 8-byte trailer, whose last four bytes hold the
    // length, low byte first. That number comes from the input, so min caps the reservation at
    // limit; a wrong one costs memory or regrowth, not correctness.
    const auto* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    const size_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (size_t{t[3]} << 24);
    out.reserve(std::min(isize, limit));
  }
  char buf[64 * 1024];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so out never grows past limit; a result of exactly limit bytes
    // passes.
    if (out.size() + produced > limit) return std::nullopt;
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return std::nullopt;  // damaged data, bad CRC or length, or input ended early
    if (produced == 0 && zs.avail_in == 0) return std::nullopt;
  }
  // One member and nothing after it.
  if (zs.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace qv::fiscal

// The XML event reader under the canonical form and the distribution reader:
// what each piece of markup comes out as, and where it stops.
#include "fiscal/signing/xml_events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::fiscal {
namespace {

// "S:name[attrs]", "E:name" (empty), "/name", "T:text", "C:cdata", "!", "?", "D".
std::string events(std::string_view xml) {
  XmlEventReader r(xml);
  std::string out;
  while (true) {
    auto e = r.next();
    // Keeps the events read before the fault, so a test sees both that the reader failed and how
    // far it got.
    if (!e) return out + "ERRO";
    switch (e->kind) {
      // attrs is the raw text after the name, leading blank included, hence "S:a[ x=\"1\"]" in the
      // table.
      case XmlEventKind::Start: out += "S:" + std::string(e->name) + "[" + std::string(e->attrs) + "] "; break;
      case XmlEventKind::Empty: out += "E:" + std::string(e->name) + "[" + std::string(e->attrs) + "] "; break;
      case XmlEventKind::End: out += "/" + std::string(e->name) + " "; break;
      case XmlEventKind::Text: out += "T:" + std::string(e->text) + " "; break;
      case XmlEventKind::CData: out += "C:" + std::string(e->text) + " "; break;
      case XmlEventKind::Comment: out += "! "; break;
      case XmlEventKind::Instruction: out += "? "; break;
      case XmlEventKind::Doctype: out += "D "; break;
      // The only way out without "ERRO". An element left open, as in "<a>", must give an error
      // here rather than the end.
      case XmlEventKind::Eof: return out;
    }
  }
}

TEST(XmlEvents, EachPieceOfMarkupAsItsEvent) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(<?xml version="1.0"?><a x="1"><b/><c y='>'/></a >)", R"(? S:a[ x="1"] E:b[] E:c[ y='>'] /a )"},
      {"<a>t&amp;<![CDATA[<x>]]><!-- n --></a>", "S:a[] T:t&amp; C:<x> ! /a "},
      {"<!DOCTYPE a [<!ENTITY e \"]>\">]><a/>", "D E:a[] "},
      {"<ns:a xmlns:ns=\"u\"></ns:a>", "S:ns:a[ xmlns:ns=\"u\"] /ns:a "},
      // Where it stops: the events before the fault, then the error.
      {"<a><b></a>", "S:a[] S:b[] ERRO"},
      {"<a>", "S:a[] ERRO"},
      {"</a>", "ERRO"},
      {"<a x=\"1>", "ERRO"},
      {"<a><!x></a>", "S:a[] ERRO"},
      {"<a><!-- sem fim</a>", "S:a[] ERRO"},
      {"< a/>", "ERRO"},
      {"<a\"x\"/>", "ERRO"},
  };
  // Text comes out unexpanded ("t&amp;" stays so), and each event leaves a trailing blank that the
  // expected strings must carry.
  for (auto [in, out] : cases) EXPECT_EQ(events(in), out) << in;
}

TEST(XmlEvents, AttributesAndReferences) {
  auto attrs = parse_xml_attributes(" a = \"1\"\tb='x\"y'\n");
  ASSERT_TRUE(attrs) << attrs.error();
  ASSERT_EQ(attrs->size(), 2u);
  EXPECT_EQ((*attrs)[0].name, "a");
  EXPECT_EQ((*attrs)[0].raw_value, "1");
  EXPECT_EQ((*attrs)[1].raw_value, "x\"y");
  // In turn: a repeated name, no value, no quotes, no blank between attributes, no name, and a
  // bare "<" in a value.
  for (auto bad : {" a=\"1\" a=\"2\"", " a", " a=1", " a=\"1\"b=\"2\"", " =\"1\"", " a=\"<\""})
    EXPECT_FALSE(parse_xml_attributes(bad)) << bad;

  // Decimal 128512 is hex 1F600, so the last reference becomes one character of four UTF-8 bytes.
  EXPECT_EQ(unescape_xml("&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe7;&#128512;").value_or("-"),
            "<>&'\"AB\u00e7\U0001F600");
  // Refused rather than passed through: unfinished, unnamed or unknown references, code 0, a
  // surrogate, a value above 10FFFF, and an upper-case X.
  for (auto bad : {"&", "&lt", "&nbsp;", "&#;", "&#x;", "&#0;", "&#xD800;", "&#x110000;", "&#12a;", "&#X41;"})
    EXPECT_FALSE(unescape_xml(bad)) << bad;

  EXPECT_EQ(invalid_utf8_at("abc \u00e7\u20ac\U0001F600"), std::string_view::npos);
  // The result is the offset of the bad sequence's first byte: ten letters come before it, so 10.
  // npos means the whole text is valid.
  EXPECT_EQ(invalid_utf8_at("abcdefghij\xC0\x80"), 10u);          // overlong
  EXPECT_EQ(invalid_utf8_at("ab\xED\xA0\x80"), 2u);               // a surrogate
  EXPECT_EQ(invalid_utf8_at("abcdefgh\xE2\x82"), 8u);             // cut short
}

}  // namespace
}  // namespace qv::fiscal

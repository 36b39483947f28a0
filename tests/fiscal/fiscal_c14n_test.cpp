// The canonical form of a signed element: the cases its digest depends on,
// its errors, xmllint's canonical output as an independent check on the
// fiscal documents, and each known deviation from Canonical XML on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fiscal/signing/fiscal_sign.hpp"
#include "platform/child_process.hpp"

namespace qv::fiscal {
namespace {

// Passed as the inherited namespace in the cases where the signed element leaves its xmlns to the
// enclosing document.
constexpr std::string_view kNfeNs = "http://www.portalfiscal.inf.br/nfe";

// Reads in binary mode, since a digest covers exact bytes and a translated line end would change
// the text compared. A file that can't be opened fails the test by name but still returns an empty
// string, so the caller goes on.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QV_FIXTURES_DIR) / "fiscal" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// From "<tag" to the matching "</tag>", as the signer cuts it out.
std::string element(const std::string& doc, const std::string& tag) {
  // The blank after the name makes the match exact: "<infNFe " can't stop at a longer tag that
  // merely begins with infNFe. It also means the element must carry at least one attribute.
  const size_t start = doc.find("<" + tag + " ");
  // Takes the first end tag in the document, so the element must not contain or follow another of
  // the same name.
  const size_t end = doc.find("</" + tag + ">");
  EXPECT_NE(start, std::string::npos) << tag;
  // The 3 counts the "</" and ">" around the name: for infNFe the end tag is 6 + 3 = 9 characters
  // long, and the cut includes it.
  return doc.substr(start, end + tag.size() + 3 - start);
}

// xmllint's canonical form of a whole document.
std::string xmllint_c14n(const std::string& document) {
  platform::ChildCommand c;
  c.program = "/usr/bin/xmllint";
  // The "-" makes xmllint read the document from standard input, so no temporary file is needed.
  c.args = {"--c14n", "-"};
  c.stdin_text = document;
  c.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(c);
  // Two kinds of failure are told apart: a child that ran but didn't succeed reports its own error
  // output, one that gave no result reports the launcher's error.
  EXPECT_TRUE(r && r->succeeded()) << (r ? r->err : r.error().text);
  return r ? r->out : std::string();
}

// Unwraps the result for tests that expect success. A failure is reported with its input and
// becomes an empty string, so the caller's comparison still runs.
std::string c14n(std::string_view xml, std::optional<std::string_view> ns = std::nullopt) {
  auto r = canonicalize_c14n(xml, ns);
  EXPECT_TRUE(r) << xml << ": " << (r ? "" : r.error());
  return r ? *r : std::string();
}

TEST(C14n, TheCasesTheDigestsDependOn) {
  struct Case {
    const char* what;
    const char* in;
    std::optional<std::string_view> ns;
    const char* out;
  };
  // The rows also fix the order of work. References are resolved before escaping, so &#62; comes
  // out as &gt; and &#x41; as a plain A. Attribute names sort by character code, which puts Id
  // before versao because capitals precede small letters. Line ends are normalised in ordinary
  // text but left alone inside CDATA.
  const Case cases[] = {
      {"xmlns first, then Id and versao; an empty child as a pair",
       R"(<infNFe versao="4.00" Id="NFe1"><ide/><x a="1" /></infNFe>)", kNfeNs,
       R"(<infNFe xmlns="http://www.portalfiscal.inf.br/nfe" Id="NFe1" versao="4.00"><ide></ide><x a="1"></x></infNFe>)"},
      {"its own xmlns kept", R"(<infEvento xmlns="urn:proprio" Id="ID1"></infEvento>)", kNfeNs,
       R"(<infEvento xmlns="urn:proprio" Id="ID1"></infEvento>)"},
      {"inherited only into the first element", R"(<a><b/></a>)", kNfeNs,
       R"(<a xmlns="http://www.portalfiscal.inf.br/nfe"><b></b></a>)"},
      {"nothing inherited", R"(<a z="2" b="1"/>)", std::nullopt, R"(<a b="1" z="2"></a>)"},
      {"escaped text", R"(<a>P &amp; B &#62; C &lt; D &#x41;</a>)", std::nullopt, R"(<a>P &amp; B &gt; C &lt; D A</a>)"},
      {"a '>' written bare in text escaped", "<a>x > y<b>1 >= 0</b></a>", std::nullopt,
       "<a>x &gt; y<b>1 &gt;= 0</b></a>"},
      {"an element without attributes, blanks in its tag", "<a ><b\n/></a>", kNfeNs,
       R"(<a xmlns="http://www.portalfiscal.inf.br/nfe"><b></b></a>)"},
      {"CR LF and a lone CR become LF", "<a>um\r\ndois\rtr\u00eas</a>", std::nullopt, "<a>um\ndois\ntr\u00eas</a>"},
      {"a comment dropped, its neighbours unchanged", "<a>antes <!-- nota --> depois</a>", std::nullopt,
       "<a>antes  depois</a>"},
      {"white space between elements kept", "<a>\n  <b>1</b>\n</a>", std::nullopt, "<a>\n  <b>1</b>\n</a>"},
      {"CDATA as escaped text, line ends untouched", "<a><![CDATA[x<y & \r\n]]></a>", std::nullopt,
       "<a>x&lt;y &amp; \r\n</a>"},
      {"declaration and processing instruction dropped", R"(<?xml version="1.0"?><a><?pi x?>1</a>)", std::nullopt,
       "<a>1</a>"},
      {"end tag name trimmed", "<a>1</a  >", std::nullopt, "<a>1</a>"},
      {"declarations before attributes, by name", R"(<a xmlns:z="urn:z" b="2" xmlns:b="urn:b" xmlns="urn:d"/>)",
       std::nullopt, R"(<a xmlns="urn:d" xmlns:b="urn:b" xmlns:z="urn:z" b="2"></a>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c14n(c.in, c.ns), c.out) << c.what;
}

TEST(C14n, FailuresNameTheirCause) {
  struct Case {
    const char* in;
    const char* prefix;
  };
  // Grouped by the stage that gives up: tags that don't nest or close, then attribute syntax,
  // attribute values, text references, and last the check of the finished bytes. In that last row
  // C3 opens a two-byte UTF-8 sequence, but 28 can't continue one.
  const Case cases[] = {
      {"<a><b></a></b>", "Erro ao ler XML para canonicalização C14N: "},
      {"<a>", "Erro ao ler XML para canonicalização C14N: "},
      {"<a><</a>", "Erro ao ler XML para canonicalização C14N: "},
      {R"(<a x="1" x="2"></a>)", "Atributo XML inválido: "},
      {R"(<a x=1></a>)", "Atributo XML inválido: "},
      {R"(<a x="&foo;"></a>)", "Valor de atributo XML inválido: "},
      {"<a>&nbsp;</a>", "Erro C14N Text: "},
      {"<a>AT&T</a>", "Erro C14N Text: "},
      {"<a>&#0;</a>", "Erro C14N Text: "},
      {"<a>\xC3\x28</a>", "UTF-8 inválido após canonicalização C14N: "},
  };
  for (const auto& c : cases) {
    auto r = canonicalize_c14n(c.in, std::nullopt);
    // Must be fatal, because the lines below read the error, which exists only when the call
    // failed. The *r in the message is evaluated only when there is a value to print.
    ASSERT_FALSE(r) << c.in << " -> " << *r;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.in << ": " << r.error();
    EXPECT_GT(r.error().size(), std::string_view(c.prefix).size()) << "the reader's own cause follows";
  }
  // A DTD never defines an entity here.
  auto dtd = canonicalize_c14n("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", std::nullopt);
  // The internal subset declares e, yet the reference fails just as an undeclared one does, with
  // the error for text.
  ASSERT_FALSE(dtd);
  EXPECT_TRUE(dtd.error().starts_with("Erro C14N Text: ")) << dtd.error();
}

TEST(C14n, TheFiscalElementsMatchXmllint) {
  struct Case {
    const char* file;
    const char* tag;
    std::string_view ns;
  };
  const Case cases[] = {
      {"nfce.xml", "infNFe", kNfeNs},
      {"evento.xml", "infEvento", kNfeNs},
      {"inutilizacao.xml", "infInut", kNfeNs},
      {"dps.xml", "infDPS", "http://www.sped.fazenda.gov.br/nfse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string el = element(fixture(c.file), c.tag);
    // The element as a document of its own, with the namespace it inherits.
    const size_t name_end = el.find(' ');
    // Splices the declaration in right after the tag name: "<infNFe" + xmlns + " Id=...". The
    // oracle gets the namespace in the text, while our function gets the bare element and the
    // namespace as an argument; both must reach the same bytes.
    const std::string as_document =
        el.substr(0, name_end) + " xmlns=\"" + std::string(c.ns) + "\"" + el.substr(name_end);
    const std::string ours = c14n(el, c.ns);
    // Both helpers return an empty string on failure, and two empty strings would compare equal.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, xmllint_c14n(as_document));
  }
}

TEST(C14n, EachDeviationFromCanonicalXmlIsKept) {
  struct Case {
    const char* what;
    const char* in;
    const char* ours;
    const char* canonical;  // what xmllint writes
  };
  // Example for the attribute order: we sort p:x before q:y by the names as written. Canonical XML
  // sorts by namespace URI first, and q stands for urn:a, which precedes p's urn:z, so it writes
  // q:y first. The unprefixed b leads in both forms.
  const Case cases[] = {
      {"'>' and \"'\" escaped in attribute values", R"(<a v="x>y'z"></a>)", R"(<a v="x&gt;y&apos;z"></a>)",
       R"(<a v="x>y'z"></a>)"},
      {"tab and line ends of attribute values written as they are", "<a v=\"1&#9;2&#10;3&#13;\"></a>",
       "<a v=\"1\t2\n3\r\"></a>", "<a v=\"1&#x9;2&#xA;3&#xD;\"></a>"},
      {"a carriage return in text becomes a line feed", "<a>1&#13;2</a>", "<a>1\n2</a>", "<a>1&#xD;2</a>"},
      {"processing instructions dropped", "<a><?p d?></a>", "<a></a>", "<a><?p d?></a>"},
      {"attributes by qualified name", R"(<a xmlns:p="urn:z" xmlns:q="urn:a" p:x="1" q:y="2" b="3"></a>)",
       R"(<a xmlns:p="urn:z" xmlns:q="urn:a" b="3" p:x="1" q:y="2"></a>)",
       R"(<a xmlns:p="urn:z" xmlns:q="urn:a" b="3" q:y="2" p:x="1"></a>)"},
      {"superfluous declarations kept", R"(<a xmlns="urn:d"><b xmlns="urn:d"></b></a>)",
       R"(<a xmlns="urn:d"><b xmlns="urn:d"></b></a>)", R"(<a xmlns="urn:d"><b></b></a>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c14n(c.in), c.ours);
    // Pins the other side too: if xmllint wrote the same bytes as we do, the row would no longer
    // describe a deviation.
    EXPECT_EQ(xmllint_c14n(c.in), c.canonical) << "the oracle disagrees where it should";
  }
}

}  // namespace
}  // namespace qv::fiscal

// The SEFAZ reply readers on the replies' own shapes: the scope a status is
// read in, the distribution's compressed documents and their caps, the GTIN
// registry's one failure. The SEFAZ documents among the fixtures validate
// against the official schemas.
#include "fiscal/sefaz/fiscal_sefaz.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "platform/child_process.hpp"

namespace qv::fiscal {
namespace {

// Feeds hand-built replies and fixture files to the SEFAZ parsers and compares the fields they
// return, without any network. A distribution reply is nested from the inside out: gzip and Base64
// make a payload, doc_zip wraps it, and dist_reply puts it in a SOAP body through soap. Bad
// documents are sent beside good ones, so that a test shows both what is dropped and what
// survives. The tests need gzip and xmllint under /usr/bin.
const std::filesystem::path kFixtures = std::filesystem::path(QV_FIXTURES_DIR) / "fiscal";
// Built from kFixtures, so it has to stay below it: constants in one source file are initialised
// in the order they are defined.
const std::filesystem::path kXsd = kFixtures / "xsd";

// Reads in binary, so the bytes can be compared exactly with what a parser returns. A missing file
// marks the test as failed but does not stop it; the caller then gets an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the envelope and body carry the soap prefix. The result tag and the content stay
// unprefixed, which matters because the status reader does not see prefixed tags.
std::string soap(std::string_view result_tag, std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/"
         "soap-envelope\"><soap:Body><" +
         std::string(result_tag) + " xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/x\">" + std::string(inner) +
         "</" + std::string(result_tag) + "></soap:Body></soap:Envelope>";
}

// gzip's own output, so the reader meets a file it did not make itself.
std::string gzip(const std::string& data) {
  platform::ChildCommand c;
  c.program = "/usr/bin/gzip";
  // -c writes to standard output, where run_child collects it, and -n leaves the file name and
  // time out of the header.
  c.args = {"-c", "-n"};
  c.stdin_text = data;
  c.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(c);
  EXPECT_TRUE(r && r->succeeded());
  // A failed run has already been recorded above; the empty string only keeps r from being read
  // when it holds an error.
  return r ? r->out : std::string();
}

// The payload goes in untouched, so a test can pass text that is not valid Base64.
std::string doc_zip(std::string_view nsu, std::string_view schema, const std::string& payload) {
  return "<docZip NSU=\"" + std::string(nsu) + "\" schema=\"" + std::string(schema) + "\">" + payload + "</docZip>";
}

// The counters are fixed whatever documents are passed: ultNSU is 103 and maxNSU 110. A test can
// thus tell a value read from the reply's own fields from one worked out from the documents.
std::string dist_reply(const std::string& zips) {
  return soap("nfeDistDFeInteresseResult",
              "<retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb>"
              "<verAplic>1.4.0</verAplic><cStat>138</cStat><xMotivo>Documento localizado</xMotivo>"
              "<dhResp>2026-12-19T12:00:00-03:00</dhResp><ultNSU>000000000000103</ultNSU>"
              "<maxNSU>000000000000110</maxNSU><loteDistDFeInt>" +
                  zips + "</loteDistDFeInt></retDistDFeInt>");
}

// A complete NF-e as the distribution brings it; its recipient comes first
// here, so that an issuer read from the whole document would be the wrong one.
const std::string kProcNfe =
    "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe><infNFe "
    "Id=\"NFe41261298765432000110550010000012351000012350\" versao=\"4.00\"><dest><CNPJ>12345678000195</CNPJ>"
    "<xNome>MERCADO BOA VISTA</xNome></dest><emit><CNPJ>98765432000110</CNPJ><xNome>DISTRIBUIDORA SUL LTDA</xNome>"
    "</emit><ide><dhEmi>2026-12-18T16:00:00-03:00</dhEmi></ide><det nItem=\"1\"><prod><vNF>1</vNF></prod></det>"
    "<total><ICMSTot><vNF>1500,75</vNF></ICMSTot></total></infNFe></NFe><protNFe versao=\"4.00\"><infProt>"
    "<cStat>100</cStat></infProt></protNFe></nfeProc>";

TEST(SefazReplies, TheStatusIsReadInItsScope) {
  struct Case {
    const char* what;
    std::string body;
    const char* cstat;
    const char* motivo;
    const char* prot;
    const char* recebido;
    bool has_prot_nfe;
  };
  // Columns are the body, then the expected cStat, xMotivo, nProt, dhRecbto and whether a protNFe
  // is present. Where a field cannot be found, the expected value is empty text and not an error.
  const Case cases[] = {
      {"authorisation: the document's status, not the batch's", soap("nfeResultMsg", fixture("retEnviNFe.xml")),
       "100", "Autorizado o uso da NF-e", "135260000000042", "2026-12-19T10:15:04-03:00", true},
      {"event: the registration time stands in for dhRecbto", soap("nfeResultMsg", fixture("retEnvEvento.xml")),
       "135", "Evento registrado e vinculado a NF-e", "135260000000099", "2026-12-19T11:00:07-03:00", false},
      {"status: over the whole body", soap("nfeResultMsg", fixture("retConsStatServ.xml")), "107",
       "Serviço em Operação", "", "2026-12-19T10:00:05-03:00", false},
      {"a batch refused before processing: the first cStat of the body",
       "<retEnviNFe><cStat>225</cStat><xMotivo>Rejeição: Falha no Schema XML</xMotivo></retEnviNFe>", "225",
       "Rejeição: Falha no Schema XML", "", "", false},
      {"blanks around the text", "<retConsStatServ><cStat> 100 </cStat></retConsStatServ>", "100", "", "", "", false},
      {"a prefixed tag is not seen", "<ns2:retConsStatServ><ns2:cStat>107</ns2:cStat></ns2:retConsStatServ>", "", "",
       "", "", false},
      {"a tag with attributes is not seen", "<x><cStat a=\"1\">107</cStat></x>", "", "", "", "", false},
      {"an HTML error page",
       "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>", "", "", "", "",
       false},
      {"entities stay as written", "<x><xMotivo>A &amp; B</xMotivo></x>", "", "A &amp; B", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case passes HTTP 502, even the successful ones: the parser must carry the status along
    // without letting it change what is read from the body.
    const SefazResponse r = parse_sefaz_response(502, c.body);
    EXPECT_EQ(r.cStat, c.cstat);
    EXPECT_EQ(r.xMotivo, c.motivo);
    EXPECT_EQ(r.nProt, c.prot);
    EXPECT_EQ(r.dhRecbto, c.recebido);
    // The body is kept whole, also when nothing in it could be read, as with the HTML page.
    EXPECT_EQ(r.rawXml, c.body);
    EXPECT_EQ(r.httpStatus, 502);
    EXPECT_EQ(r.protNFe.has_value(), c.has_prot_nfe);
  }
  const std::string body = soap("nfeResultMsg", fixture("retEnviNFe.xml"));
  const auto r = parse_sefaz_response(200, body);
  // Ends the test if there is no protocol, since the lines below dereference it.
  ASSERT_TRUE(r.protNFe);
  EXPECT_TRUE(r.protNFe->starts_with("<protNFe versao=\"4.00\"><infProt>"));
  EXPECT_TRUE(r.protNFe->ends_with("</infProt></protNFe>"));
  // Finding the extracted text inside the body shows that it was cut out as it stood, not written
  // anew with other spacing or attributes.
  EXPECT_NE(body.find(*r.protNFe), std::string::npos);
}

TEST(SefazReplies, ElementAndTagTextHelpers) {
  // The opening is matched on "<b" alone, so the stretch begins at <bc. It ends at the first
  // "</b>", which "</bc>" does not match because the closing bracket is part of the search.
  EXPECT_EQ(extract_xml_element("<a><bc x=\"1\">t</bc></b></a>", "b").value_or("-"), "<bc x=\"1\">t</bc></b>");
  // An element that never closes gives no value, not the rest of the text.
  EXPECT_FALSE(extract_xml_element("<a><b>", "b"));
  EXPECT_EQ(xml_tag_text("<a>1</a><a>2</a>", "a"), "1");
  // The no-break space is trimmed along with ordinary blanks and line ends.
  EXPECT_EQ(xml_tag_text("<a>\u00a0 x \n</a>", "a"), "x");
  EXPECT_EQ(xml_tag_text("<a>1", "a"), "");
}

TEST(SefazReplies, TheDistributionListsEveryDocumentItCanRead) {
  const std::string summary = fixture("resNFe.xml");
  std::string b64 = common::base64_encode(gzip(summary));
  // Wrapped over lines as some servers send it.
  b64.insert(40, "\n  ");
  // Four documents go in and the second is not Base64, so three come out, in the order sent: 101,
  // 103 and 104.
  const std::string body =
      dist_reply(doc_zip("000000000000101", "resNFe_v1.01.xsd", b64) +
                 doc_zip("000000000000102", "procNFe_v4.00.xsd", "não-é-base64!") +
                 doc_zip("000000000000103", "procNFe_v4.00.xsd", common::base64_encode(gzip(kProcNfe))) +
                 doc_zip("000000000000104", "procNFe_v4.00.xsd", common::base64_encode(gzip(fixture("procNFe.xml")))));
  const DistDfeResponse r = parse_dist_dfe_response(body);
  EXPECT_EQ(r.cStat, "138");
  EXPECT_EQ(r.xMotivo, "Documento localizado");
  // The reply's own ultNSU, although the last document here is numbered 104.
  EXPECT_EQ(r.ultNSU, "000000000000103");
  EXPECT_EQ(r.maxNSU, "000000000000110");
  ASSERT_EQ(r.documents.size(), 3u);

  const auto& res = r.documents[0];
  EXPECT_EQ(res.nsu, "000000000000101");
  EXPECT_EQ(res.schema, "resNFe_v1.01.xsd");
  // Equal to the fixture byte for byte, so the line break and blanks inserted into the Base64 were
  // skipped before decoding.
  EXPECT_EQ(res.xml, summary);
  EXPECT_EQ(res.chNFe, "41261298765432000110550010000012341000012345");
  EXPECT_EQ(res.cnpj, "98765432000110");
  EXPECT_EQ(res.xNome, "DISTRIBUIDORA SUL LTDA");
  EXPECT_EQ(res.dhEmi, "2026-12-18T15:20:00-03:00");
  EXPECT_EQ(res.cSitNFe, "1");
  EXPECT_DOUBLE_EQ(res.vNF, 1500.75);
  // A resNFe is only a summary of the invoice; the two procNFe documents below set this flag.
  EXPECT_FALSE(res.fullXml);

  const auto& full = r.documents[1];
  EXPECT_EQ(full.nsu, "000000000000103");
  EXPECT_TRUE(full.fullXml);
  EXPECT_EQ(full.chNFe, "41261298765432000110550010000012351000012350");  // from the Id
  EXPECT_EQ(full.cnpj, "98765432000110");
  EXPECT_EQ(full.xNome, "DISTRIBUIDORA SUL LTDA");
  // kProcNfe has no cSitNFe element, so the field stays empty and is not derived from the
  // protocol's cStat 100.
  EXPECT_EQ(full.cSitNFe, "");
  // Neither the item's earlier vNF of 1 nor a partial 1500 is taken: text that is not wholly a
  // number counts as 0.
  EXPECT_EQ(full.vNF, 0);  // the last vNF has a decimal comma

  // A complete NF-e with its protocol, as the schemas have it.
  const auto& proc = r.documents[2];
  EXPECT_EQ(proc.nsu, "000000000000104");
  EXPECT_TRUE(proc.fullXml);
  EXPECT_EQ(proc.chNFe, "35261212345678000195650010000000421000000420");  // the protocol's chNFe
  EXPECT_EQ(proc.cnpj, "12345678000195");
  EXPECT_EQ(proc.xNome, "MERCADO &amp; PADARIA BOA VISTA LTDA");  // entities stay as written
  EXPECT_EQ(proc.dhEmi, "2026-12-19T10:15:00-03:00");
  EXPECT_DOUBLE_EQ(proc.vNF, 15.0);
}

// Puts each kind of unreadable document in front of a good one. The reader must drop the first
// silently and still deliver the second.
TEST(SefazReplies, DocumentsThatCannotBeReadAreLeftOut) {
  const std::string ok = common::base64_encode(gzip(fixture("resNFe.xml")));
  std::string damaged = gzip(fixture("resNFe.xml"));
  // A gzip file ends with four bytes of CRC and four of length, so the sixth byte from the end
  // lies in the CRC. The compressed data stays intact, and only a reader that compares the
  // checksum notices.
  damaged[damaged.size() - 6] ^= 0x01;  // the CRC no longer matches
  // Forty bytes hold the 10-byte header and the start of the compressed data, but no end of stream
  // and no trailer.
  const std::string truncated = gzip(fixture("resNFe.xml")).substr(0, 40);
  struct Case {
    const char* what;
    std::string payload;
  };
  // In the last case the blanks alone fill kMaxDocZipBytes and the tags push it over. Blanks
  // compress to very little, so the limit has to be applied to the inflated size, not to the
  // payload received.
  const Case cases[] = {
      {"not Base64", "@@@@"},
      {"Base64 without its padding", ok.substr(0, ok.size() - 1)},
      {"not gzip", common::base64_encode("just text, not compressed")},
      {"a damaged CRC", common::base64_encode(damaged)},
      {"cut short", common::base64_encode(truncated)},
      {"not UTF-8", common::base64_encode(gzip("<resNFe><chNFe>1</chNFe>\xff</resNFe>"))},
      {"no access key", common::base64_encode(gzip("<resEvento><CNPJ>1</CNPJ></resEvento>"))},
      {"over the size of one document",
       common::base64_encode(gzip("<resNFe><chNFe>1</chNFe>" + std::string(kMaxDocZipBytes, ' ') + "</resNFe>"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad document has NSU 1 and the good one NSU 2, so the NSU that remains tells which was
    // kept.
    const auto r = parse_dist_dfe_response(dist_reply(doc_zip("1", "resNFe_v1.01.xsd", c.payload) +
                                                      doc_zip("2", "resNFe_v1.01.xsd", ok)));
    ASSERT_EQ(r.documents.size(), 1u);
    EXPECT_EQ(r.documents[0].nsu, "2");
    EXPECT_FALSE(r.cutBySize);  // left out for good, not left for later
  }
  // An empty docZip and a reply cut in the middle keep what came before.
  const auto cut = parse_dist_dfe_response(dist_reply("<docZip NSU=\"0\"/>" + doc_zip("1", "resNFe_v1.01.xsd", ok)) +
                                           "<docZip NSU=\"9\">" + ok.substr(0, 8) + "</x>");
  // Of the three docZip elements, the first is empty and the last never closes; only the middle
  // one counts.
  ASSERT_EQ(cut.documents.size(), 1u);
  EXPECT_EQ(cut.documents[0].nsu, "1");
}

TEST(SefazReplies, AKeyReadFromTheIdCountsCharacters) {
  // The document has no chNFe, so the key is taken from the Id after "NFe". It is 44 characters
  // long: 43 fours and "ç", which takes two bytes in UTF-8. Cutting at 44 bytes would split that
  // letter and leave invalid UTF-8.
  const std::string id = std::string(43, '4') + "ção";
  const auto r = parse_dist_dfe_response(dist_reply(doc_zip(
      "1", "procNFe_v4.00.xsd", common::base64_encode(gzip("<nfeProc><NFe><infNFe Id=\"NFe" + id + "\"/></NFe></nfeProc>")))));
  ASSERT_EQ(r.documents.size(), 1u);
  EXPECT_EQ(r.documents[0].chNFe, std::string(43, '4') + "ç");
}

TEST(SefazReplies, OneReplysDocumentsStopAtTheirTotalSize) {
  // Six documents of 12 MiB each: the first five fit in 64 MiB, the sixth does not.
  const std::string big = "<resNFe><chNFe>41261298765432000110550010000012341000012345</chNFe>" +
                          std::string(size_t{12} << 20, ' ') + "</resNFe>";
  // Compressed once and used six times; the blanks shrink so well that the reply itself stays
  // small.
  const std::string zip = common::base64_encode(gzip(big));
  std::string zips;
  for (int i = 1; i <= 6; ++i) zips += doc_zip(std::to_string(i), "resNFe_v1.01.xsd", zip);
  // Five documents add up to a little over 60 MiB, and a sixth would bring that to about 72. No
  // single document is too big here, so it is the running total that stops the list.
  const auto r = parse_dist_dfe_response(dist_reply(zips));
  ASSERT_EQ(r.documents.size(), 5u);
  EXPECT_EQ(r.documents.back().nsu, "5");
  // Set here, unlike for unreadable documents, so a caller can tell documents left for later from
  // those dropped for good.
  EXPECT_TRUE(r.cutBySize);
}

TEST(SefazReplies, TheGtinRegistryAnswersOrFailsInWords) {
  auto found = parse_gtin_response(soap(
      "ccgConsGTINResult",
      "<retConsGTIN versao=\"1.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\"><verAplic>1</verAplic><cStat>9490"
      "</cStat><xMotivo>Consulta realizada com sucesso</xMotivo><dhResp>2026-12-19T10:00:00-03:00</dhResp><GTIN>"
      "7891000100103</GTIN><tpGTIN>13</tpGTIN><xProd>BISCOITO RECHEADO 140G</xProd><NCM>19053100</NCM><CEST>"
      "1706000</CEST></retConsGTIN>"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->cStat, "9490");
  EXPECT_EQ(found->GTIN, "7891000100103");
  EXPECT_EQ(found->tpGTIN, "13");
  EXPECT_EQ(found->xProd, "BISCOITO RECHEADO 140G");
  EXPECT_EQ(found->NCM, "19053100");
  EXPECT_EQ(found->CEST, "1706000");

  // A code that is not in the registry is still an answer: the call succeeds with cStat 9492, and
  // the product fields that are missing stay empty.
  auto unknown = parse_gtin_response("<retConsGTIN><cStat>9492</cStat><xMotivo>GTIN não encontrado</xMotivo></retConsGTIN>");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->cStat, "9492");
  EXPECT_EQ(unknown->xProd, "");
  // An empty body and a page without any retConsGTIN fail with the same message, so callers have
  // one text to handle.
  for (auto body : {"", "<html>erro</html>"}) {
    auto r = parse_gtin_response(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Resposta inválida ou vazia do webservice SEFAZ CCG (ccgConsGTIN).");
  }
}

// Keeps the fixtures honest: a reader tested on a reply that SEFAZ could not send would prove
// little.
TEST(SefazReplies, TheFixturesFollowTheOfficialSchemas) {
  struct Case {
    const char* file;
    const char* schema;
  };
  const Case cases[] = {
      {"retEnviNFe.xml", "nfe/retEnviNFe_v4.00.xsd"},
      {"retConsStatServ.xml", "nfe/retConsStatServ_v4.00.xsd"},
      {"retEnvEvento.xml", "nfe/evento_cancelamento/retEnvEventoCancNFe_v1.00.xsd"},
      {"resNFe.xml", "nfe/distdfe/resNFe_v1.01.xsd"},
      {"procNFe.xml", "nfe/procNFe_v4.00.xsd"},
      // The documents whose elements the canonical-form tests cut out.
      {"nfce.xml", "nfe/nfe_v4.00.xsd"},
      {"evento.xml", "nfe/evento_cancelamento/eventoCancNFe_v1.00.xsd"},
      {"inutilizacao.xml", "nfe/inutNFe_v4.00.xsd"},
      {"dps.xml", "nfse/DPS_v1.00.xsd"},
  };
  for (const auto& c : cases) {
    platform::ChildCommand cmd;
    cmd.program = "/usr/bin/xmllint";
    // --nonet stops xmllint from fetching anything over the network, so schemas that include
    // others must find them beside themselves.
    cmd.args = {"--noout", "--nonet", "--schema", (kXsd / c.schema).string(), (kFixtures / c.file).string()};
    cmd.time_limit = std::chrono::seconds(30);
    auto r = platform::run_child(cmd);
    // A failure to run xmllint at all ends the test, while an invalid file below is only recorded,
    // so the remaining files are still checked.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->succeeded()) << c.file << ": " << r->err;
  }
}

TEST(SefazReplies, StrictBase64) {
  // The fallback "-" keeps a refusal apart from a decoded result, including the empty one three
  // lines down.
  EXPECT_EQ(decode_base64_strict("TWFu").value_or("-"), "Man");
  EXPECT_EQ(decode_base64_strict("TWE=").value_or("-"), "Ma");
  EXPECT_EQ(decode_base64_strict("TQ==").value_or("-"), "M");
  EXPECT_EQ(decode_base64_strict("").value_or("-"), "");
  // In order: padding missing, data after padding, a single character that cannot fill a byte,
  // unused bits that are not zero, a character of the URL alphabet, and a line end. In "TR==" the
  // R is 010001: its first two bits complete the byte and the remaining 0001 should be zero, as in
  // "TQ==". The line end is refused here, so the distribution reader has to remove such blanks
  // before decoding.
  for (auto bad : {"TWE", "TQ=A", "T===", "TR==", "TW-u", "TWFu\n"}) EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

}  // namespace
}  // namespace qv::fiscal

// The supplier NF-e and carrier CT-e readers: a schema-valid authorised note
// and a CT-e checked field by field against xmllint's own local-name()
// extraction (authorised, bare and prefixed forms), the reading rules case by
// case, and the refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "stock/cte_reader.hpp"
#include "stock/nfe_reader.hpp"
#include "stock/xml_events.hpp"

namespace qv::stock {
namespace {

// Binary mode keeps the bytes as stored, which matters for tests that compare text or cut the
// document by position. A missing file records a failure and returns an empty string, because a
// fatal assertion cannot be used in a function that returns a value.
std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QV_FIXTURES_DIR) / "purchases" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// xmllint's answer to an XPath over the document: the independent reading.
std::string xpath(const std::string& document, const std::string& expr) {
  platform::ChildCommand c;
  c.program = "/usr/bin/xmllint";
  // The final "-" makes xmllint read the document from standard input, so no temporary file is
  // needed.
  c.args = {"--xpath", expr, "-"};
  c.stdin_text = document;
  c.time_limit = std::chrono::seconds(20);
  auto r = platform::run_child(c);
  EXPECT_TRUE(r && r->succeeded()) << expr << ": " << (r ? r->err : r.error().text);
  // xmllint ends its answer with a newline, hence the trim. Blanks around the value itself go with
  // it.
  return r ? std::string(common::trim_unicode_ws(r->out)) : std::string();
}

// "//a/b" written as local-name() steps, so prefixes and namespaces do not matter.
std::string local_path(const std::string& steps) {
  std::string out;
  std::stringstream ss(steps);
  std::string step;
  bool first = true;
  while (std::getline(ss, step, '/')) {
    // Leading or doubled slashes yield empty steps, which are skipped.
    if (step.empty()) continue;
    out += (first ? "//" : "/");
    out += "*[local-name()='" + step + "']";
    first = false;
  }
  return out;
}

// string() over several matching nodes takes the first in document order, and gives an empty
// string when there is none.
std::string text_at(const std::string& doc, const std::string& steps) {
  return xpath(doc, "string(" + local_path(steps) + ")");
}
double number_at(const std::string& doc, const std::string& steps) {
  std::string t = text_at(doc, steps);
  // An absent element counts as 0, matching the value expected from the reader for a missing
  // amount. std::stod would throw on the empty string.
  return t.empty() ? 0.0 : std::stod(t);
}

// On failure the caller gets an empty document and carries on, so tests that index into itens use
// at() or assert the size first.
NfeDocument read_ok(const std::string& xml) {
  auto r = read_nfe_xml(xml);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : NfeDocument{};
}

// The bare NFe element of the authorised file, with the namespace it inherits.
std::string bare_form(const std::string& proc) {
  // Relies on the file having an <NFe> tag without attributes; the 5 added below is the length of
  // that tag.
  size_t a = proc.find("<NFe>");
  size_t b = proc.find("</NFe>");
  // The namespace was declared on the enclosing nfeProc, so it has to be restated here or the
  // cut-out element would belong to no namespace.
  return R"(<NFe xmlns="http://www.portalfiscal.inf.br/nfe">)" + proc.substr(a + 5, b - a - 5) + "</NFe>";
}

// The document with its fiscal namespace declaration dropped.
std::string without_namespace(const std::string& doc, const std::string& kind) {
  // The pattern includes the blank before xmlns, so the tag stays well formed once the declaration
  // is gone.
  return std::regex_replace(doc, std::regex(" xmlns=\"http://www.portalfiscal.inf.br/" + kind + "\""), "");
}

// Shared by the NF-e refusals and by the CT-e test that hands a CT-e to the NF-e reader.
constexpr const char* kOutsideNfe =
    "Arquivo XML não é uma NF-e: a tag <infNFe> está fora do namespace http://www.portalfiscal.inf.br/nfe.";

// Every element of the NF-e namespace written with the "nfe:" prefix.
std::string prefixed_form(const std::string& proc) {
  // Opening and closing tags are both rewritten: <det becomes <nfe:det and </det> becomes
  // </nfe:det>.
  std::string s = std::regex_replace(proc, std::regex(R"(<(/?)([A-Za-z]))"), "<$1nfe:$2");
  // The XML signature elements belong to another namespace, so they lose the prefix again. The
  // names match as beginnings: Transform also covers Transforms, and X509 covers X509Data.
  s = std::regex_replace(s, std::regex(R"(<(/?)nfe:(Signature|SignedInfo|Canonicalization|SignatureMethod|Reference|Transform|DigestMethod|DigestValue|SignatureValue|KeyInfo|X509))"), "<$1$2");
  s = std::regex_replace(s, std::regex(R"(<\?nfe:xml)"), "<?xml");
  // The default declaration becomes a declaration of the prefix, which binds the renamed elements
  // to the same namespace as before.
  return std::regex_replace(s, std::regex(R"(xmlns="http://www.portalfiscal)"), R"(xmlns:nfe="http://www.portalfiscal)");
}

// A fatal assertion in here ends this helper but not the calling test, so the remaining forms are
// still checked.
void expect_matches_xpath(const std::string& form, const std::string& doc_text) {
  SCOPED_TRACE(form);
  NfeDocument d = read_ok(doc_text);
  auto id = xpath(doc_text, "string(" + local_path("infNFe") + "/@Id)");
  // The reader drops the "NFe" in front of the key, so it is put back before comparing with the
  // raw Id attribute.
  EXPECT_EQ("NFe" + d.chaveAcesso, id);
  EXPECT_EQ(d.modelo, text_at(doc_text, "ide/mod"));
  EXPECT_EQ(d.serie, text_at(doc_text, "ide/serie"));
  EXPECT_EQ(d.numero, text_at(doc_text, "ide/nNF"));
  // The first ten characters of a timestamp are its date: 2026-12-18T09:30:00-03:00 gives
  // 2026-12-18.
  EXPECT_EQ(d.dataEmissao, text_at(doc_text, "ide/dhEmi").substr(0, 10));
  EXPECT_EQ(d.naturezaOperacao, text_at(doc_text, "ide/natOp"));
  const NfeIssuer& e = d.emitente;
  EXPECT_EQ(e.cnpjCpf, text_at(doc_text, "emit/CNPJ"));
  EXPECT_EQ(e.razaoSocial, text_at(doc_text, "emit/xNome"));
  EXPECT_EQ(e.nomeFantasia, text_at(doc_text, "emit/xFant"));
  EXPECT_EQ(e.ie, text_at(doc_text, "emit/IE"));
  EXPECT_EQ(e.contato, text_at(doc_text, "emit/enderEmit/fone"));
  EXPECT_EQ(e.endereco, text_at(doc_text, "emit/enderEmit/xLgr"));
  EXPECT_EQ(e.numero, text_at(doc_text, "emit/enderEmit/nro"));
  EXPECT_EQ(e.bairro, text_at(doc_text, "emit/enderEmit/xBairro"));
  EXPECT_EQ(e.cidade, text_at(doc_text, "emit/enderEmit/xMun"));
  EXPECT_EQ(e.estado, text_at(doc_text, "emit/enderEmit/UF"));
  EXPECT_EQ(e.cep, text_at(doc_text, "emit/enderEmit/CEP"));
  // Fatal, because the loop below pairs items with det elements by position and means nothing if
  // the counts differ.
  ASSERT_EQ(std::to_string(d.itens.size()), xpath(doc_text, "count(" + local_path("det") + ")"));
  for (size_t n = 0; n < d.itens.size(); ++n) {
    const NfeItem& i = d.itens[n];
    // XPath positions start at 1, hence n + 1. The position counts among siblings, which works
    // because the det elements share one parent.
    const std::string det = local_path("det") + "[" + std::to_string(n + 1) + "]";
    // local_path starts with "//"; dropping one slash turns the first step into a direct child of
    // this det, so the search cannot wander to deeper elements of the same name.
    auto at = [&](const std::string& rel) { return xpath(doc_text, "string(" + det + local_path(rel).substr(1) + ")"); };
    auto num = [&](const std::string& rel) {
      std::string t = at(rel);
      return t.empty() ? 0.0 : std::stod(t);
    };
    SCOPED_TRACE(n);
    EXPECT_EQ(std::to_string(i.numItem), xpath(doc_text, "string(" + det + "/@nItem)"));
    EXPECT_EQ(i.codFornecedor, at("prod/cProd"));
    // Mirrors the reader's fallback: when cEAN holds the "SEM GTIN" marker, the code of the
    // taxable unit in cEANTrib is used.
    std::string ean = at("prod/cEAN");
    EXPECT_EQ(i.ean, ean == "SEM GTIN" ? at("prod/cEANTrib") : ean);
    EXPECT_EQ(i.descricao, at("prod/xProd"));
    EXPECT_EQ(i.ncm, at("prod/NCM"));
    EXPECT_EQ(i.cest, at("prod/CEST"));
    EXPECT_EQ(i.cfop, at("prod/CFOP"));
    // The reader upper-cases the unit, so the expected value is upper-cased too.
    EXPECT_EQ(i.unidade, common::to_upper_unicode(at("prod/uCom")));
    EXPECT_DOUBLE_EQ(i.quantidade, num("prod/qCom"));
    EXPECT_DOUBLE_EQ(i.valorUnit, num("prod/vUnCom"));
    EXPECT_DOUBLE_EQ(i.valorTotal, num("prod/vProd"));
    EXPECT_DOUBLE_EQ(i.valorFrete, num("prod/vFrete"));
    EXPECT_DOUBLE_EQ(i.valorIpi, num("imposto/IPI/IPITrib/vIPI"));
    // vICMSST sits inside a group whose name depends on the tax situation, so it is searched at
    // any depth below the item. The count comes first because std::stod would throw on the empty
    // text of a missing element.
    EXPECT_DOUBLE_EQ(i.valorIcmsSt, xpath(doc_text, "count(" + det + "//*[local-name()='vICMSST'])") == "0"
                                        ? 0.0
                                        : std::stod(xpath(doc_text, "string(" + det + "//*[local-name()='vICMSST'])")));
    ASSERT_EQ(std::to_string(i.lotes.size()), xpath(doc_text, "count(" + det + "//*[local-name()='rastro'])"));
    // These paths read the first rastro of the item, so the comparison holds for notes with one
    // lot per item.
    for (const NfeLot& l : i.lotes) {
      EXPECT_EQ(l.numeroLote, at("prod/rastro/nLote"));
      EXPECT_DOUBLE_EQ(l.quantidade, num("prod/rastro/qLote"));
      EXPECT_EQ(l.dataFabricacao, at("prod/rastro/dFab"));
      EXPECT_EQ(l.dataValidade, at("prod/rastro/dVal"));
    }
  }
  ASSERT_EQ(std::to_string(d.duplicatas.size()), xpath(doc_text, "count(" + local_path("cobr/dup") + ")"));
  for (size_t n = 0; n < d.duplicatas.size(); ++n) {
    // As with det, the position counts among the dup elements of the one cobr.
    const std::string dup = local_path("cobr/dup") + "[" + std::to_string(n + 1) + "]";
    EXPECT_EQ(d.duplicatas[n].numero, xpath(doc_text, "string(" + dup + "/*[local-name()='nDup'])"));
    EXPECT_EQ(d.duplicatas[n].vencimento, xpath(doc_text, "string(" + dup + "/*[local-name()='dVenc'])"));
    EXPECT_DOUBLE_EQ(d.duplicatas[n].valor, std::stod(xpath(doc_text, "string(" + dup + "/*[local-name()='vDup'])")));
  }
  // The carrier is optional and is dereferenced next, so this form must contain one.
  ASSERT_TRUE(d.transportadora);
  const NfeCarrier& c = *d.transportadora;
  EXPECT_EQ(c.cnpjCpf, text_at(doc_text, "transp/transporta/CNPJ"));
  EXPECT_EQ(c.razaoSocial, text_at(doc_text, "transp/transporta/xNome"));
  EXPECT_EQ(c.ie, text_at(doc_text, "transp/transporta/IE"));
  EXPECT_EQ(c.endereco, text_at(doc_text, "transp/transporta/xEnder"));
  EXPECT_EQ(c.cidade, text_at(doc_text, "transp/transporta/xMun"));
  EXPECT_EQ(c.estado, text_at(doc_text, "transp/transporta/UF"));
  EXPECT_EQ(c.placa, text_at(doc_text, "transp/veicTransp/placa"));
  EXPECT_EQ(c.ufPlaca, text_at(doc_text, "transp/veicTransp/UF"));
  const NfeTotals& t = d.totais;
  // Naming ICMSTot as the parent keeps the items' own vProd elements out of the match.
  EXPECT_DOUBLE_EQ(t.valorProdutos, number_at(doc_text, "ICMSTot/vProd"));
  EXPECT_DOUBLE_EQ(t.valorFrete, number_at(doc_text, "ICMSTot/vFrete"));
  EXPECT_DOUBLE_EQ(t.valorSeguro, number_at(doc_text, "ICMSTot/vSeg"));
  EXPECT_DOUBLE_EQ(t.valorDesconto, number_at(doc_text, "ICMSTot/vDesc"));
  EXPECT_DOUBLE_EQ(t.valorOutras, number_at(doc_text, "ICMSTot/vOutro"));
  EXPECT_DOUBLE_EQ(t.valorIpi, number_at(doc_text, "ICMSTot/vIPI"));
  // The tax substitution total is called vST in the totals group, whereas the items use vICMSST.
  EXPECT_DOUBLE_EQ(t.valorIcmsSt, number_at(doc_text, "ICMSTot/vST"));
  EXPECT_DOUBLE_EQ(t.valorTotal, number_at(doc_text, "ICMSTot/vNF"));
}

// The same note goes through three spellings, and each is compared with xmllint's reading of that
// same text, so the reader must depend on namespaces and not on prefixes or on the nfeProc
// wrapper.
TEST(NfeReader, EveryFieldEqualsTheLocalNameXpathReading) {
  const std::string proc = fixture("supplier_nfe.xml");
  expect_matches_xpath("authorised", proc);
  expect_matches_xpath("bare", bare_form(proc));
  const std::string prefixed = prefixed_form(proc);
  // Proves that the rewriting took effect; otherwise the last form could silently repeat the
  // first.
  ASSERT_NE(prefixed.find("<nfe:det "), std::string::npos);
  expect_matches_xpath("prefixed", prefixed);

  // The values this note was written with, so the oracle itself is pinned.
  NfeDocument d = read_ok(proc);
  EXPECT_EQ(d.chaveAcesso, "35261212345678000195550010000012341000012345");
  // The ampersand is an entity in the file, so this also pins that the reader decodes entities and
  // keeps UTF-8 letters.
  EXPECT_EQ(d.emitente.razaoSocial, "DISTRIBUIDORA S\u00c3O JO\u00c3O & FILHOS LTDA");
  ASSERT_EQ(d.itens.size(), 2u);
  EXPECT_EQ(d.itens[0].unidade, "CX");
  EXPECT_EQ(d.itens[1].ean, "7896000200206");
  EXPECT_DOUBLE_EQ(d.itens[0].valorIpi, 6.25);
  EXPECT_DOUBLE_EQ(d.itens[0].valorIcmsSt, 3.10);
  EXPECT_EQ(d.transportadora->placa, "ABC1D23");
  EXPECT_DOUBLE_EQ(d.totais.valorTotal, 153.35);
}

// A bare note around the given items, totals and transport.
std::string note(const std::string& items, const std::string& tail = "", const std::string& header = "") {
  return R"(<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe versao="4.00" Id="NFe35261212345678000195550010000012341000012345"><ide><mod>55</mod><nNF>7</nNF>)" +
         header + "</ide><emit><CNPJ>12345678000195</CNPJ><xNome>FORNECEDOR</xNome></emit>" + items + tail +
         "</infNFe></NFe>";
}
// attr carries its own leading blank, so passing "" gives a det without nItem.
std::string item(const std::string& prod, const std::string& attr = R"( nItem="1")") {
  return "<det" + attr + "><prod>" + prod + "</prod></det>";
}

TEST(NfeReader, ReadingRules) {
  const std::string plain = note(item("<cProd>X</cProd><vProd>1.00</vProd>"));
  {
    SCOPED_TRACE("BOM and trailing newline");
    NfeDocument a = read_ok(plain);
    NfeDocument b = read_ok("\xEF\xBB\xBF" + plain + "\r\n");
    EXPECT_EQ(b.chaveAcesso, a.chaveAcesso);
    ASSERT_EQ(b.itens.size(), 1u);
    EXPECT_EQ(b.itens[0].codFornecedor, "X");
  }
  struct EanCase {
    const char* prod;
    const char* ean;
  };
  // The last case shows that the marker is recognised in lower case and with blanks around it, and
  // that the result is empty when both codes say so.
  for (const EanCase& c : {EanCase{"<cEAN>SEM GTIN</cEAN><cEANTrib>7891000100110</cEANTrib>", "7891000100110"},
                           EanCase{"<cEAN>7891000100103</cEAN><cEANTrib>7891000100110</cEANTrib>", "7891000100103"},
                           EanCase{"<cEAN>sem gtin</cEAN><cEANTrib> SEM GTIN </cEANTrib>", ""}}) {
    SCOPED_TRACE(c.prod);
    // at(0) throws if the read failed and left no items, where operator[] would be undefined
    // behaviour.
    EXPECT_EQ(read_ok(note(item(c.prod))).itens.at(0).ean, c.ean);
  }
  struct QtyCase {
    const char* q;
    double v;
  };
  // A comma is taken as the decimal separator, but thousands separators are not understood:
  // "1.234,56" gives 0 and not 1.234 or 1234.56.
  for (const QtyCase& c : {QtyCase{"2,5", 2.5}, QtyCase{"1.234,56", 0}, QtyCase{" 3.000 ", 3}, QtyCase{"abc", 0}}) {
    SCOPED_TRACE(c.q);
    EXPECT_DOUBLE_EQ(read_ok(note(item(std::string("<qCom>") + c.q + "</qCom>"))).itens.at(0).quantidade, c.v);
  }
  {
    SCOPED_TRACE("nItem missing, 0, -2, unreadable: numbered by position");
    NfeDocument d = read_ok(note(item("<cProd>A</cProd>", "") + item("<cProd>B</cProd>", R"( nItem="0")") +
                                 item("<cProd>C</cProd>", R"( nItem="-2")") + item("<cProd>D</cProd>", R"( nItem=" +9 ")") +
                                 item("<cProd>E</cProd>", R"( nItem="x")")));
    std::vector<int32_t> nums;
    for (auto& i : d.itens) nums.push_back(i.numItem);
    // A and B and C fall back to positions 1, 2 and 3, " +9 " is read as 9, and E falls back to 5:
    // the fallback is the item's place and not the previous number plus one.
    EXPECT_EQ(nums, (std::vector<int32_t>{1, 2, 3, 9, 5}));
  }
  {
    SCOPED_TRACE("a short Id takes the key of the protocol; a full Id keeps its own");
    // Differs from the key in the full Id below, so the assertions can tell which source was used.
    const std::string key = "35261299999999000199550010000000071000000071";
    auto proc = [&](const std::string& id) {
      return R"(<nfeProc xmlns="http://www.portalfiscal.inf.br/nfe"><NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe Id=")" + id + R"("><ide/>)" + item("<cProd>A</cProd>") +
             "</infNFe></NFe><protNFe><infProt><chNFe>" + key + "</chNFe></infProt></protNFe></nfeProc>";
    };
    EXPECT_EQ(read_ok(proc("NFe3526")).chaveAcesso, key);
    // The doubled "NFe" must not stop the reader from finding the 44 digits, nor make it turn to
    // the protocol.
    EXPECT_EQ(read_ok(proc("NFeNFe35261212345678000195550010000012341000012345")).chaveAcesso,
              "35261212345678000195550010000012341000012345");
  }
  {
    SCOPED_TRACE("dup: no value and no due date dropped; a due date without value kept");
    // The first instalment has a zero value and no date and is dropped. The second survives on its
    // date alone, cut to ten characters, and the third on its value alone.
    NfeDocument d = read_ok(note(item("<vProd>1</vProd>"),
                                 "<cobr><dup><nDup>1</nDup><vDup>0.00</vDup></dup><dup><nDup>2</nDup><dVenc>2027-01-10T00:00:00"
                                 "</dVenc></dup><dup><nDup>3</nDup><vDup>5.5</vDup></dup></cobr>"));
    ASSERT_EQ(d.duplicatas.size(), 2u);
    EXPECT_EQ(d.duplicatas[0].numero, "2");
    EXPECT_EQ(d.duplicatas[0].vencimento, "2027-01-10");
    EXPECT_DOUBLE_EQ(d.duplicatas[1].valor, 5.5);
  }
  {
    SCOPED_TRACE("rastro without nLote, and rastro outside det, dropped");
    NfeDocument d = read_ok(note(item("<rastro><qLote>3</qLote></rastro><rastro><nLote>L1</nLote><qLote>2</qLote></rastro>"),
                                 "<rastro><nLote>FORA</nLote></rastro>"));
    ASSERT_EQ(d.itens.at(0).lotes.size(), 1u);
    EXPECT_EQ(d.itens[0].lotes[0].numeroLote, "L1");
  }
  {
    SCOPED_TRACE("transport: plate only gives no carrier; a CPF alone gives one");
    NfeDocument d = read_ok(note(item("<vProd>1</vProd>"), "<transp><veicTransp><placa>abc1d23</placa><UF>sp</UF></veicTransp></transp>"));
    EXPECT_FALSE(d.transportadora);
    // The punctuation of the CPF is stripped and the state is upper-cased.
    NfeDocument e = read_ok(note(item("<vProd>1</vProd>"), "<transp><transporta><CPF>123.456.789-09</CPF><UF>rs</UF></transporta></transp>"));
    ASSERT_TRUE(e.transportadora);
    EXPECT_EQ(e.transportadora->cnpjCpf, "12345678909");
    EXPECT_EQ(e.transportadora->estado, "RS");
  }
  {
    SCOPED_TRACE("no vNF: the items' sum rounded to cents; model 55 by default");
    // 10.005 + 0.004 = 10.009, which rounds to 10.01. The empty ide has no mod element, which
    // exercises the default model.
    NfeDocument d = read_ok(R"(<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe><ide/>)" + item("<vProd>10.005</vProd>") + item("<vProd>0.004</vProd>") + "</infNFe></NFe>");
    EXPECT_DOUBLE_EQ(d.totais.valorTotal, 10.01);
    EXPECT_EQ(d.modelo, "55");
  }
  {
    SCOPED_TRACE("CDATA, comments, PIs and <xNome/> read nothing; <det></det> is an item, <det/> is not");
    NfeDocument d = read_ok(R"(<NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe><emit><xNome/><xFant><![CDATA[DADO]]></xFant><IE><!-- c -->1<?pi x?></IE></emit><det/><det nItem="4"></det><det><prod><xProd><![CDATA[OCULTO]]></xProd></prod></det></infNFe></NFe>)");
    EXPECT_EQ(d.emitente.razaoSocial, "");
    EXPECT_EQ(d.emitente.nomeFantasia, "");
    EXPECT_EQ(d.emitente.ie, "1");
    ASSERT_EQ(d.itens.size(), 2u);
    EXPECT_EQ(d.itens[0].numItem, 4);
    // This is the third det in the text but the second item: the self-closed one takes no
    // position, so the fallback number is 2.
    EXPECT_EQ(d.itens[1].numItem, 2);
    EXPECT_EQ(d.itens[1].descricao, "");
  }
  {
    SCOPED_TRACE("a CNPJ below ide, or of the recipient, leaves the issuer alone; the first date stays");
    // The recipient's CNPJ comes after the issuer's and the referenced note's comes before it, so
    // a reader that took the first or the last CNPJ would fail one way or the other.
    NfeDocument d = read_ok(note(item("<vProd>1</vProd>") + "<dest><CNPJ>98765432000198</CNPJ></dest>", "",
                                 "<dEmi>2026-01-02</dEmi><dhEmi>2026-05-06T10:00:00-03:00</dhEmi><NFref><refNFe><CNPJ>55555555000155</CNPJ></refNFe></NFref>"));
    EXPECT_EQ(d.emitente.cnpjCpf, "12345678000195");
    EXPECT_EQ(d.dataEmissao, "2026-01-02");
  }
}

TEST(NfeReader, RefusalsWithTheirTexts) {
  struct Case {
    std::string what;
    std::string xml;
    std::string error;
  };
  const std::string cte = R"(<cteProc xmlns="http://www.portalfiscal.inf.br/cte"><CTe xmlns="http://www.portalfiscal.inf.br/cte"><infCte Id="CTe1"><ide><nCT>1</nCT></ide></infCte></CTe></cteProc>)";
  // The messages separate four situations: nothing to read, no infNFe, infNFe outside the
  // namespace, and no items. The last namespace case declares the right address on one prefix but
  // puts infNFe on another, so the binding of that element itself decides.
  const std::vector<Case> cases = {
      {"empty", "", "Conteúdo XML vazio."},
      {"blanks and BOMs", " \n\t\xEF\xBB\xBF\xEF\xBB\xBF", "Conteúdo XML vazio."},
      {"a CT-e", cte, "Arquivo XML não contém a tag <infNFe> de uma NF-e válida."},
      {"no det", note(""), "A NF-e informada não possui itens (<det>)."},
      {"only <det/>", note("<det/>"), "A NF-e informada não possui itens (<det>)."},
      {"no namespace", without_namespace(fixture("supplier_nfe.xml"), "nfe"), kOutsideNfe},
      {"another namespace", std::regex_replace(fixture("supplier_nfe.xml"), std::regex("inf.br/nfe\""), "inf.br/nfx\""), kOutsideNfe},
      {"the NF-e's namespace on another prefix",
       R"(<n:NFe xmlns:n="http://www.portalfiscal.inf.br/nfe" xmlns:x="urn:x"><x:infNFe><det><prod/></det></x:infNFe></n:NFe>)", kOutsideNfe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_nfe_xml(c.xml);
    // Fatal, because error() has a meaning only when the read has failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The position counts from the first byte after the BOM and the blanks.
  const std::string bad = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe><det></prod></infNFe></NFe>";
  // The blank, the newline and the BOM in front take five bytes. The stray </prod> stands at
  // offset 61 of bad, so the message must say 61 and not 66.
  auto r = read_nfe_xml(" \n\xEF\xBB\xBF" + bad + "\n");
  ASSERT_FALSE(r);
  const std::string prefix = "XML NF-e malformado na posição " + std::to_string(bad.find("</prod>")) + ": ";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  // The wording after the prefix is not pinned; it just must not be empty.
  EXPECT_GT(r.error().size(), prefix.size());
  // The input stops inside an attribute value, as a truncated upload would.
  auto cut = read_nfe_xml("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe><det nItem=\"1");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("XML NF-e malformado na posição ")) << cut.error();

  // The note itself is valid and the padding is blank, so the size is judged on the input as
  // received and not after trimming.
  const std::string big = note(item("<cProd>A</cProd>")) + std::string(kMaxOutsideXmlBytes, ' ');
  EXPECT_EQ(read_nfe_xml(big).error(), "Arquivo XML muito grande (limite de 10 MB).");
}

// A listening socket on the loopback address stands in for the entity's server: if the reader
// tried to fetch either entity, the connection would show up there.
TEST(NfeReader, AnExternalEntityIsNeverFetched) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname then writes it back into
  // the address for the URL.
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  // Two routes are tried: a general entity used in the issuer's name, and a parameter entity
  // referenced inside the DTD, which a fetching parser would load before reaching the content.
  const std::string xml = R"(<?xml version="1.0"?><!DOCTYPE NFe [<!ENTITY ext SYSTEM ")" + url +
                          R"("><!ENTITY % p SYSTEM ")" + url + R"(">%p;]><NFe xmlns="http://www.portalfiscal.inf.br/nfe"><infNFe><emit><xNome>&ext;</xNome></emit><det><prod><cProd>A</cProd></prod></det></infNFe></NFe>)";
  auto r = read_nfe_xml(xml);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->emitente.razaoSocial, "&ext;");  // left as written, never expanded
  pollfd p{srv, POLLIN, 0};
  // A pending connection makes a listening socket readable even without accept. A result of 0
  // means that 200 ms passed with none.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the reader connected to the entity's address";
  ::close(srv);
}

TEST(XmlHelpers, LocalNamesGtinsAndDecimals) {
  EXPECT_EQ(xml_local_name("nfe:det"), "det");
  // The name is what follows the last colon, so nothing remains of "nfe:".
  EXPECT_EQ(xml_local_name("a:b:c"), "c");
  EXPECT_EQ(xml_local_name("det"), "det");
  EXPECT_EQ(xml_local_name("nfe:"), "");
  // A byte that is not valid UTF-8 comes back as the replacement character.
  EXPECT_EQ(xml_local_name("x\xFF"), "x\uFFFD");
  EXPECT_EQ(normalize_gtin("  Sem Gtin "), "");
  // Two blanks inside do not match the marker, so the text is returned as it stands.
  EXPECT_EQ(normalize_gtin("SEM  GTIN"), "SEM  GTIN");
  EXPECT_EQ(normalize_gtin(" 7891000100103\n"), "7891000100103");
  struct Case {
    const char* t;
    double v;
  };
  // The whole trimmed text must be a number: signs and exponents are accepted, while "12abc" gives
  // 0 and not 12.
  for (const Case& c : {Case{"10,5", 10.5}, Case{" 12.34 ", 12.34}, Case{"", 0}, Case{"1.234,56", 0}, Case{"-3", -3},
                        Case{"+2.5", 2.5}, Case{"1e2", 100}, Case{"12abc", 0}}) {
    SCOPED_TRACE(c.t);
    EXPECT_DOUBLE_EQ(parse_xml_decimal(c.t), c.v);
  }
}

// Like read_ok, it records the failure and returns an empty document so that the test can go on.
CteDocument read_cte_ok(const std::string& xml) {
  auto r = read_cte_xml(xml);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : CteDocument{};
}

TEST(CteReader, EveryFieldEqualsTheLocalNameXpathReading) {
  const std::string proc = fixture("carrier_cte.xml");
  size_t a = proc.find("<CTe>"), b = proc.find("</CTe>");
  // The CT-e counterpart of bare_form: the namespace from the outer cteProc is restated on the
  // extracted element.
  const std::string bare = R"(<CTe xmlns="http://www.portalfiscal.inf.br/cte">)" + proc.substr(a + 5, b - a - 5) + "</CTe>";
  std::string prefixed = std::regex_replace(proc, std::regex(R"(<(/?)([A-Za-z]))"), "<$1cte:$2");
  prefixed = std::regex_replace(prefixed, std::regex(R"(xmlns="http://www.portalfiscal)"), R"(xmlns:cte="http://www.portalfiscal)");
  for (const auto& [form, doc_text] : {std::pair{"authorised", proc}, std::pair{"bare", bare}, std::pair{"prefixed", prefixed}}) {
    SCOPED_TRACE(form);
    CteDocument d = read_cte_ok(doc_text);
    EXPECT_EQ("CTe" + d.chaveCte, xpath(doc_text, "string(" + local_path("infCte") + "/@Id)"));
    EXPECT_EQ(d.numero, text_at(doc_text, "infCte/ide/nCT"));
    EXPECT_EQ(d.serie, text_at(doc_text, "infCte/ide/serie"));
    EXPECT_EQ(d.dataEmissao, text_at(doc_text, "infCte/ide/dhEmi").substr(0, 10));
    // The expected text is reduced to digits because the reader stores the CNPJ without
    // punctuation.
    EXPECT_EQ(d.emitenteCnpj, common::digits_only(text_at(doc_text, "infCte/emit/CNPJ")));
    EXPECT_EQ(d.emitenteNome, text_at(doc_text, "infCte/emit/xNome"));
    EXPECT_DOUBLE_EQ(d.valorPrestacao, number_at(doc_text, "vPrest/vTPrest"));
    // Distinct 44-digit keys in document order, as xmllint lists them.
    std::vector<std::string> keys;
    const int n = std::stoi(xpath(doc_text, "count(" + local_path("infDoc/infNFe/chave") + ")"));
    for (int i = 1; i <= n; ++i) {
      // The parentheses make [i] pick from the whole list in document order. Without them it would
      // mean the i-th chave inside each infNFe.
      std::string k = xpath(doc_text, "string((" + local_path("infDoc/infNFe/chave") + ")[" + std::to_string(i) + "])");
      // Applies the reader's own rule to xmllint's list: keys of another length are skipped and a
      // repeat keeps its first place.
      if (k.size() == 44 && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    EXPECT_EQ(d.chavesNfe, keys);
  }
  CteDocument d = read_cte_ok(proc);
  EXPECT_EQ(d.chavesNfe.size(), 2u);  // one twice, one of 43 digits
  EXPECT_EQ(d.emitenteCnpj, "11222333000181");  // not the payer's CNPJ below ide
  EXPECT_EQ(d.emitenteNome, "TRANSPORTES RAPIDO SUL & CIA LTDA");
  EXPECT_DOUBLE_EQ(d.valorPrestacao, 85.40);
}

TEST(CteReader, ReadingRulesAndRefusals) {
  // The default Id holds a full key, so a test that is not about keys can leave it out.
  auto cte = [](const std::string& inner, const std::string& id = "CTe35261211222333000181570010000004561000004567") {
    return R"(<CTe xmlns="http://www.portalfiscal.inf.br/cte"><infCte Id=")" + id + R"(">)" + inner + "</infCte></CTe>";
  };
  struct ValueCase {
    const char* v;
    double expected;
  };
  // The decimal rule is the one used for the NF-e: 1250,00 is read, but 1.250,00 becomes 0.
  for (const ValueCase& c : {ValueCase{"1.250,00", 0}, ValueCase{"1250,00", 1250}, ValueCase{"99.9", 99.9}}) {
    SCOPED_TRACE(c.v);
    EXPECT_DOUBLE_EQ(read_cte_ok(cte(std::string("<vPrest><vTPrest>") + c.v + "</vTPrest></vPrest>")).valorPrestacao, c.expected);
  }
  // Without a vPrest group the value is 0 and the document is still accepted.
  EXPECT_DOUBLE_EQ(read_cte_ok(cte("<ide><nCT>1</nCT></ide>")).valorPrestacao, 0);
  {
    SCOPED_TRACE("a short Id takes the protocol's key; the later dhEmi wins");
    const std::string key = "35261299999999000199570010000000071000000071";
    // "CTe35" has too few digits to be a key. The date rule is the opposite of the NF-e reader's,
    // where the first date stays.
    CteDocument d = read_cte_ok("<cteProc xmlns=\"http://www.portalfiscal.inf.br/cte\"><CTe xmlns=\"http://www.portalfiscal.inf.br/cte\"><infCte Id=\"CTe35\"><ide><dhEmi>2026-01-01</dhEmi><dhEmi>2026-02-03T01:00:00</dhEmi></ide></infCte></CTe><protCTe><infProt><chCTe>" + key + "</chCTe></infProt></protCTe></cteProc>");
    EXPECT_EQ(d.chaveCte, key);
    EXPECT_EQ(d.dataEmissao, "2026-02-03");
  }
  {
    SCOPED_TRACE("a CNPJ and a name below ide leave the issuer alone");
    // There is no emit at all here, so the fields must stay empty and not borrow from the payer.
    CteDocument d = read_cte_ok(cte("<ide><toma4><CNPJ>98765432000198</CNPJ><xNome>TOMADOR</xNome></toma4></ide>"));
    EXPECT_EQ(d.emitenteCnpj, "");
    EXPECT_EQ(d.emitenteNome, "");
  }
  struct Case {
    std::string what;
    std::string xml;
    std::string error;
  };
  // Plain text and a lone declaration are reported as a missing infCte and not as malformed XML,
  // the same answer a well-formed NF-e gets.
  const std::vector<Case> cases = {
      {"empty", " \xEF\xBB\xBF\n", "Conteúdo XML do CT-e vazio."},
      {"an NF-e", fixture("supplier_nfe.xml"), "Arquivo XML não contém a tag <infCte> de um CT-e válido."},
      {"text without an element", "hello", "Arquivo XML não contém a tag <infCte> de um CT-e válido."},
      {"a declaration alone", "<?xml version='1.0'?>", "Arquivo XML não contém a tag <infCte> de um CT-e válido."},
      {"no namespace", without_namespace(fixture("carrier_cte.xml"), "cte"),
       "Arquivo XML não é um CT-e: a tag <infCte> está fora do namespace http://www.portalfiscal.inf.br/cte."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_cte_xml(c.xml);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto bad = read_cte_xml("<CTe xmlns=\"http://www.portalfiscal.inf.br/cte\"><infCte></ide></infCte></CTe>");
  ASSERT_FALSE(bad);
  // Unlike the NF-e message, this one carries no position.
  EXPECT_TRUE(bad.error().starts_with("XML CT-e malformado: ")) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("XML CT-e malformado: ").size());
  // A CT-e that lists the notes it carries has infNFe elements of its own, in
  // the CT-e's namespace: the NF-e reader says it is no NF-e.
  EXPECT_EQ(read_nfe_xml(fixture("carrier_cte.xml")).error(), kOutsideNfe);
  // The size limit and its message are the same in both readers.
  EXPECT_EQ(read_cte_xml(cte("") + std::string(kMaxOutsideXmlBytes, ' ')).error(),
            "Arquivo XML muito grande (limite de 10 MB).");
}

}  // namespace
}  // namespace qv::stock

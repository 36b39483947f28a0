// What the items of an NF-e and NFC-e carry, through "fiscal-emit-nfe" and
// "fiscal-emit-nfce" on a real database and a loopback mutual-TLS authoriser
// that keeps the keys it authorised: every ICMS situation in its own group
// with the values it needs, unit prices at full precision, the reform base
// of a discounted document. Every document stored passes xmllint against the
// published schemas and xmlsec1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "app/session_payload.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/nfe/fiscal_danfe.hpp"
#include "fiscal/nfe/fiscal_uncertain.hpp"
#include "fiscal/fiscal_service_db_fixture.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"
#include "fiscal/tls_test_server.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_db::between;
using test_db::body_of;
using test_db::tag_text;

// The schema directory is fixed at build time through QV_TESTS_DIR, so the checks do not depend on
// the directory the tests are started from.
const fs::path kXsd = fs::path(QV_TESTS_DIR) / "fixtures" / "fiscal" / "xsd" / "nfe";

// Collects the host of each of the four service URLs for both models. The set drops repeats where
// services share a host. The server certificate's names and the redirection in FakeAuthoriser both
// come from this list, so a host sent to the loopback server is also one its certificate covers.
std::set<std::string> sefaz_hosts() {
  std::set<std::string> hosts;
  for (auto model : {"55", "65"}) {
    auto e = sefaz_service_url("SP", model, "HOMOLOGACAO");
    for (auto url : {e.autorizacao, e.retAutorizacao, e.consultaProtocolo, e.inutilizacao})
      hosts.insert(split_https_url(url).value().host);
  }
  return hosts;
}

// Test environment that owns the database and the certificates for this test program. The host
// names go in as a lambda, so the base class computes them when it calls it.
class SharedDatabase : public test_db::FiscalServiceDatabase {
 public:
  SharedDatabase()
      : FiscalServiceDatabase(4, {"fake-sefaz-groups", "sefaz-falsa", 79,
                                  [] { return test_db::dns_names(sefaz_hosts()); }}) {}

 protected:
  // Adds the two products the tests sell. Product 10 has a round price that keeps the tax
  // arithmetic easy to follow; product 12 costs a fraction of a cent more than 0,12, which the
  // precision test relies on.
  void seeded() override {
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (10, 'Caderno', 'Produto', 10, 5, 500, 'UN', '48202000')");
    exec("INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) "
         "VALUES (12, 'Parafuso', 'Produto', 0.12345, 0.05, 50000, 'UN', '73181500')");
  }
};

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so this pointer must not be deleted; it is kept to reach the pool and the
// certificate directory. The cast is needed because the registration call returns the base type.
SharedDatabase* const kEnv = static_cast<SharedDatabase*>(::testing::AddGlobalTestEnvironment(new SharedDatabase));

std::string soap(std::string_view wsdl, const std::string& inner) { return test_db::soap_reply(wsdl, inner).bytes; }

// An authoriser that authorises every document it receives and answers the
// protocol query by key from what it authorised (217 for a key it does not
// hold). It can cut the connection instead of answering: after receiving
// (and authorising, or forgetting) a document, or for every request.
class FakeAuthoriser {
 public:
  // Answer replies normally. AuthoriseAndCut records the key and drops the reply, so a later query
  // finds it. ForgetAndCut drops the reply without recording the key, so a later query gets 217.
  // AuthoriseThenUnreachable records the key and then leaves every later request unanswered until
  // reachable() is called.
  enum class Send { Answer, AuthoriseAndCut, ForgetAndCut, AuthoriseThenUnreachable };
  Send send = Send::Answer;
  // Also set by answer() itself, after a send under AuthoriseThenUnreachable. Requests that arrive
  // meanwhile are still logged, marked "sem resposta".
  bool unreachable = false;
  std::string duplicate_of;  // answer 539 naming this key to any other key sent

  FakeAuthoriser() {
    // The callback captures this and uses the mutex, the log and the key set. They already exist
    // here, because all members are constructed before the constructor body runs.
    server_ = std::make_unique<test::TlsTestServer>(test::TlsTestServer::Options{
        kEnv->fake, {}, true, {}, 0, [this](const std::string& request) { return answer(request); }});
    std::string to;
    for (const auto& h : sefaz_hosts())
      to += (to.empty() ? "" : ",") + h + ":443:127.0.0.1:" + std::to_string(server_->port());
    setenv("QUINTAVELOR_FISCAL_CONNECT_TO", to.c_str(), 1);
  }
  // The server is stopped first because its callback uses members that are destroyed before
  // server_, which is declared first and so destroyed last.
  ~FakeAuthoriser() {
    server_->stop();
    unsetenv("QUINTAVELOR_FISCAL_CONNECT_TO");
  }
  // Returns a copy taken under the lock, so a test can walk it while the server thread may still
  // be adding entries.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Resets both settings: with send left at AuthoriseThenUnreachable, the next document would make
  // the server unreachable again. The authorised keys stay, so a query made afterwards can still
  // find an earlier document.
  void reachable() {
    std::lock_guard lock(mutex_);
    unreachable = false;
    send = Send::Answer;
  }
  // How many times the authorisation service received `key`.
  size_t sends_of(const std::string& key) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // The prefix also matches "autorizacao sem resposta", so sends that got no answer are counted.
    // Queries start with "consulta" and are left out.
    for (const auto& l : log_)
      if (l.starts_with("autorizacao") && l.ends_with(key)) ++n;
    return n;
  }

 private:
  // Picks the reply by the element found in the request body: a protocol query, a document
  // submission, or anything else.
  test::ScriptedReply answer(const std::string& request) {
    const std::string body = body_of(request);
    // Held for the whole reply, so the mode, the log entry and the set of authorised keys change
    // together as seen from the test thread.
    std::lock_guard lock(mutex_);
    const test::ScriptedReply cut{"", true};
    if (body.find("<consSitNFe") != std::string::npos) {
      const std::string key = tag_text(body, "chNFe");
      // Logged before the reachability check, so the tests can also count requests that got no
      // answer.
      log_.push_back((unreachable ? "consulta sem resposta " : "consulta ") + key);
      if (unreachable) return cut;
      if (!authorised_.contains(key))
        return {soap("NFeConsultaProtocolo4",
                     "<retConsSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                     "<verAplic>SP_PL_009_V4</verAplic><cStat>217</cStat><xMotivo>Rejeicao: NF-e nao consta na base "
                     "de dados da SEFAZ</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:05-03:00</dhRecbto><chNFe>" +
                         key + "</chNFe></retConsSitNFe>")};
      return {soap("NFeConsultaProtocolo4",
                   "<retConsSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                   "<verAplic>SP_PL_009_V4</verAplic><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>"
                   "<cUF>35</cUF><dhRecbto>2026-12-19T20:00:05-03:00</dhRecbto><chNFe>" +
                       key + "</chNFe>" + prot(key) + "</retConsSitNFe>")};
    }
    if (body.find("<enviNFe") != std::string::npos) {
      // The key is read from the Id attribute of the signed document, where it follows the "NFe"
      // prefix.
      const std::string key = key_after(body, "Id=\"NFe");
      log_.push_back((unreachable ? "autorizacao sem resposta " : "autorizacao ") + key);
      if (unreachable) return cut;
      // A send refused as a duplicate returns here, before its key is recorded, so a query for
      // that key would get 217. The key named in duplicate_of is exempt and takes the normal path.
      if (!duplicate_of.empty() && key != duplicate_of)
        return {soap("NFeAutorizacao4",
                     "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                     "<verAplic>SP_PL_009_V4</verAplic><cStat>539</cStat><xMotivo>Rejeicao: Duplicidade de NF-e, com "
                     "diferenca na Chave de Acesso [chNFe: " +
                         duplicate_of + "][nRec:351000000000001]</xMotivo><cUF>35</cUF>"
                                        "<dhRecbto>2026-12-19T20:00:09-03:00</dhRecbto></retEnviNFe>")};
      // The key is recorded before the connection is cut, which is what makes the lost reply
      // ambiguous to the sender: the document is authorised although no answer arrived.
      if (send != Send::ForgetAndCut) authorised_.insert(key);
      if (send == Send::AuthoriseThenUnreachable) unreachable = true;
      if (send != Send::Answer) return cut;
      // Two results are nested here: 104 says the batch was processed, and the 100 inside protNFe
      // is the outcome of the document itself.
      return {soap("NFeAutorizacao4",
                   "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>2</tpAmb>"
                   "<verAplic>SP_PL_009_V4</verAplic><cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF>"
                   "<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>" +
                       prot(key) + "</retEnviNFe>")};
    }
    // A request of any other kind leaves an entry too, so the tests that compare the size of the
    // log fail if an unexpected service is called.
    log_.push_back("outro");
    return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
  }
  // Returns the 44 characters after the mark, the length of an access key, or an empty string when
  // the mark is absent.
  static std::string key_after(const std::string& text, const std::string& mark) {
    const auto at = text.find(mark);
    return at == std::string::npos ? std::string() : text.substr(at + mark.size(), 44);
  }
  // Only the key varies. The protocol number is the same for every document, which is why the
  // tests can compare a stored protocol with a constant.
  static std::string prot(const std::string& key) {
    return "<protNFe versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SP_PL_009_V4</verAplic><chNFe>" + key +
           "</chNFe><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><nProt>135260000000777</nProt>"
           "<digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e"
           "</xMotivo></infProt></protNFe>";
  }
  // Declared before the state its callback uses, and therefore destroyed after it; the destructor
  // has to stop the server explicitly.
  std::unique_ptr<test::TlsTestServer> server_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::set<std::string> authorised_;
};

// Validates one document against the named schema. The file is overwritten on each call, and the
// messages go to standard output so a failed check can show them.
test::Shell xmllint(const std::string& xml, const std::string& xsd) {
  const auto file = kEnv->fake / "check.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
  return test::sh("xmllint --noout --schema '" + (kXsd / xsd).string() + "' '" + file.string() + "' 2>&1");
}

// Fixture for the tests below. It starts each one with no documents, a configured company and an
// installed certificate. Products and the voiding list are not reset here, so tests that depend on
// them set them up themselves.
class Groups : public test_db::ServiceTest {
 protected:
  Groups() : ServiceTest(kEnv) {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing database is reported
    // once instead of as a string of query errors.
    ASSERT_TRUE(kEnv->pool) << "sem banco de teste";
    exec("DELETE FROM DOCUMENTOS_FISCAIS");
    configure_company(test_db::kMarketCompany);
    install_certificate();
  }
  int64_t count_docs() { return one("SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS")["N"].get<int64_t>(); }
  // Reads the next number to be used: after an NFC-e numbered 41, NUMERO_NFCE reads 42. The column
  // name is joined into the SQL, so it must be a literal from the test.
  int64_t counter(const char* column) {
    return one(std::string("SELECT ") + column + " AS N FROM EMPRESA_FISCAL WHERE ID = 1")["N"].get<int64_t>();
  }
  // The stored XML of an emission that must be authorised, checked against
  // the schema and its signature.
  std::string authorised_xml(const json& r) {
    // These checks are EXPECT and not ASSERT because ASSERT can only be used in a function that
    // returns void, and this one returns the XML.
    EXPECT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 500);
    const std::string xml = one("SELECT XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump())["XML_ENVIO"];
    // An authorised row holds the document together with its protocol, hence the procNFe schema. A
    // row still waiting for an answer holds the signed NFe alone and is checked against
    // nfe_v4.00.xsd.
    auto lint = xmllint(xml, "procNFe_v4.00.xsd");
    EXPECT_EQ(lint.code, 0) << lint.out;
    auto sig = test_db::xmlsec_verify_nfe(kEnv->fake, xml, "infNFe");
    EXPECT_EQ(sig.code, 0) << sig.out;
    return xml;
  }
};

// The goods come to 2 x 10,00 = 20,00, and 30 in cash also covers the highest total with ICMS-ST
// used here, 22,16. There is no requestId, so each use is a separate emission.
json two_notebooks() {
  return {{"itens", {{{"id", 10}, {"quantidade", 2}, {"valorUnitario", 10.0}}}}, {"dinheiro", 30}};
}

TEST_F(Groups, EveryIcmsSituationIsWrittenInItsOwnGroupWithItsValues) {
  FakeAuthoriser sefaz;
  // One situation: the rates saved on the product, the group expected in the item and the four
  // document totals. The totals default to 0.00, so a row names only those it changes; vbc and
  // vicms come last, so a row with just its own ICMS must still spell out both ST totals.
  struct Case {
    std::string code;
    double mva = 0, st = 0, red = 0, dif = 0, cred = 0;
    std::string group;  // the ICMS element as written
    std::string vbcst = "0.00", vst = "0.00", vbc = "0.00", vicms = "0.00";
  };
  // Two notebooks of 10,00: an item base of 20,00; ICMS 18 %, MVA 40 %,
  // ICMS-ST 18 %, base reduction 20 %, deferral 40 %, Simples credit 2,5 %.
  const std::string st28 = "<modBCST>4</modBCST><pMVAST>40.0000</pMVAST><vBCST>28.00</vBCST><pICMSST>18.0000</pICMSST>";
  // 20,00 x 2,5 % = 0,50. This credit is information for the buyer and is not added to any total
  // checked below.
  const std::string credit = "<pCredSN>2.5000</pCredSN><vCredICMSSN>0.50</vCredICMSSN>";
  // Own ICMS on the full base: 20,00 x 18 % = 3,60.
  const std::string own20 = "<modBC>3</modBC><vBC>20.00</vBC><pICMS>18.0000</pICMS><vICMS>3.60</vICMS>";
  // Own ICMS on the reduced base: 20,00 less 20 % is 16,00, and 16,00 x 18 % = 2,88.
  const std::string own16 = "<modBC>3</modBC><pRedBC>20.0000</pRedBC><vBC>16.00</vBC><pICMS>18.0000</pICMS><vICMS>2.88</vICMS>";
  // The ST base is 20,00 plus 40 %, or 28,00. Its tax is 28,00 x 18 % = 5,04 less the own ICMS of
  // 3,60, giving 1,44; that 3,60 is deducted even though these groups do not write it. Several
  // codes share a group: 103, 300 and 400 go in ICMSSN102, and 203 goes in ICMSSN202.
  const Case simples[] = {
      {"101", 0, 0, 0, 0, 2.5, "<ICMSSN101><orig>0</orig><CSOSN>101</CSOSN>" + credit + "</ICMSSN101>"},
      {"102", 0, 0, 0, 0, 0, "<ICMSSN102><orig>0</orig><CSOSN>102</CSOSN></ICMSSN102>"},
      {"103", 0, 0, 0, 0, 0, "<ICMSSN102><orig>0</orig><CSOSN>103</CSOSN></ICMSSN102>"},
      {"201", 40, 18, 0, 0, 2.5,
       "<ICMSSN201><orig>0</orig><CSOSN>201</CSOSN>" + st28 + "<vICMSST>1.44</vICMSST>" + credit + "</ICMSSN201>",
       "28.00", "1.44"},
      {"202", 40, 18, 0, 0, 0, "<ICMSSN202><orig>0</orig><CSOSN>202</CSOSN>" + st28 + "<vICMSST>1.44</vICMSST></ICMSSN202>",
       "28.00", "1.44"},
      {"203", 40, 18, 0, 0, 0, "<ICMSSN202><orig>0</orig><CSOSN>203</CSOSN>" + st28 + "<vICMSST>1.44</vICMSST></ICMSSN202>",
       "28.00", "1.44"},
      {"300", 0, 0, 0, 0, 0, "<ICMSSN102><orig>0</orig><CSOSN>300</CSOSN></ICMSSN102>"},
      {"400", 0, 0, 0, 0, 0, "<ICMSSN102><orig>0</orig><CSOSN>400</CSOSN></ICMSSN102>"},
      {"500", 0, 0, 0, 0, 0, "<ICMSSN500><orig>0</orig><CSOSN>500</CSOSN></ICMSSN500>"},
      {"900", 0, 0, 0, 0, 0, "<ICMSSN900><orig>0</orig><CSOSN>900</CSOSN>" + own20 + "</ICMSSN900>", "0.00", "0.00",
       "20.00", "3.60"},
  };
  // CST 41 and 50 share the ICMS40 group. CST 51 defers 40 % of 3,60, that is 1,44, and leaves
  // 2,16 due. CST 70 reduces only the own base: the ST base stays 28,00, and the smaller deduction
  // gives 5,04 - 2,88 = 2,16. CST 30 writes no own ICMS but still deducts 3,60 from the ST.
  const Case normal[] = {
      {"00", 0, 0, 0, 0, 0, "<ICMS00><orig>0</orig><CST>00</CST>" + own20 + "</ICMS00>", "0.00", "0.00", "20.00", "3.60"},
      {"10", 40, 18, 0, 0, 0, "<ICMS10><orig>0</orig><CST>10</CST>" + own20 + st28 + "<vICMSST>1.44</vICMSST></ICMS10>",
       "28.00", "1.44", "20.00", "3.60"},
      {"20", 0, 0, 20, 0, 0, "<ICMS20><orig>0</orig><CST>20</CST>" + own16 + "</ICMS20>", "0.00", "0.00", "16.00", "2.88"},
      {"30", 40, 18, 0, 0, 0, "<ICMS30><orig>0</orig><CST>30</CST>" + st28 + "<vICMSST>1.44</vICMSST></ICMS30>", "28.00",
       "1.44"},
      {"40", 0, 0, 0, 0, 0, "<ICMS40><orig>0</orig><CST>40</CST></ICMS40>"},
      {"41", 0, 0, 0, 0, 0, "<ICMS40><orig>0</orig><CST>41</CST></ICMS40>"},
      {"50", 0, 0, 0, 0, 0, "<ICMS40><orig>0</orig><CST>50</CST></ICMS40>"},
      {"51", 0, 0, 0, 40, 0,
       "<ICMS51><orig>0</orig><CST>51</CST><modBC>3</modBC><vBC>20.00</vBC><pICMS>18.0000</pICMS><vICMSOp>3.60"
       "</vICMSOp><pDif>40.0000</pDif><vICMSDif>1.44</vICMSDif><vICMS>2.16</vICMS></ICMS51>",
       "0.00", "0.00", "20.00", "2.16"},
      {"60", 0, 0, 0, 0, 0, "<ICMS60><orig>0</orig><CST>60</CST></ICMS60>"},
      {"70", 40, 18, 20, 0, 0, "<ICMS70><orig>0</orig><CST>70</CST>" + own16 + st28 + "<vICMSST>2.16</vICMSST></ICMS70>",
       "28.00", "2.16", "16.00", "2.88"},
      {"90", 0, 0, 0, 0, 0, "<ICMS90><orig>0</orig><CST>90</CST>" + own20 + "</ICMS90>", "0.00", "0.00", "20.00", "3.60"},
  };
  // The regime decides which of the product's two codes is used. The normal regime runs second, so
  // the product is left with CST 90, which the check after the loops reads back.
  for (bool is_simples : {true, false}) {
    exec(std::string("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = '") +
         (is_simples ? "SIMPLES_NACIONAL" : "LUCRO_PRESUMIDO") + "' WHERE ID = 1");
    // The two arrays differ in length and so in type; spans give both branches of the conditional
    // one type.
    for (const Case& c : is_simples ? std::span<const Case>(simples) : std::span<const Case>(normal)) {
      SCOPED_TRACE((is_simples ? "CSOSN " : "CST ") + c.code);
      // The product's fiscal data through the screen's channel, the new rates with it.
      ok("fiscal-save-product", {{"produtoId", 10},
                                 {"ncm", "48202000"},
                                 {"csosn", is_simples ? c.code : "102"},
                                 {"cstIcms", is_simples ? "00" : c.code},
                                 {"aliquotaIcms", 18},
                                 {"mvaSt", c.mva},
                                 {"aliquotaIcmsSt", c.st},
                                 {"reducaoBcIcms", c.red},
                                 {"diferimentoIcms", c.dif},
                                 {"aliquotaCreditoSn", c.cred}});
      json r = ok("fiscal-emit-nfe", two_notebooks());
      const std::string xml = authorised_xml(r);
      // The whole element is compared as text, so an extra tag, a missing one or a different order
      // fails as surely as a wrong value.
      EXPECT_EQ(between(xml, "<ICMS>", "</ICMS>"), "<ICMS>" + c.group + "</ICMS>");
      // Narrowed to the totals element first, because vBC, vICMS and vBCST also appear inside the
      // item.
      const std::string tot = between(xml, "<ICMSTot>", "</ICMSTot>");
      EXPECT_EQ(tag_text(tot, "vBC"), c.vbc);
      EXPECT_EQ(tag_text(tot, "vICMS"), c.vicms);
      EXPECT_EQ(tag_text(tot, "vBCST"), c.vbcst);
      EXPECT_EQ(tag_text(tot, "vST"), c.vst);
      // The substitute's tax is charged on top of the goods.
      EXPECT_DOUBLE_EQ(std::stod(tag_text(tot, "vNF")), 20.0 + std::stod(c.vst));
    }
  }
  // One request per emission, 10 + 11 = 21: a retry or a protocol query would make the log longer.
  EXPECT_EQ(sefaz.log().size(), std::size(simples) + std::size(normal));

  // The fiscal form reads back what it saved.
  json product = ok("fiscal-get-product", {{"produtoId", 10}});
  // 90 is the last CST saved by the loop, and its row has no MVA.
  EXPECT_EQ(product["cstIcms"], "90");
  EXPECT_DOUBLE_EQ(product["aliquotaIcms"].get<double>(), 18.0);
  EXPECT_DOUBLE_EQ(product["mvaSt"].get<double>(), 0.0);
  exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = 'SIMPLES_NACIONAL' WHERE ID = 1");
}

TEST_F(Groups, AValueTheGroupNeedsAndTheProductLacksIsRefusedBeforeANumberIsUsed) {
  FakeAuthoriser sefaz;
  // The product's codes and rates, with the exact message expected. A rate of 0 stands for a value
  // that was not filled in.
  struct Case {
    std::string regime, csosn, cst;
    double mva, st, red, dif, cred;
    std::string message;
  };
  // Each row leaves out one value its group needs and fills in the others, so the message can only
  // be about that one: CST 70 has MVA 40 and reduction 20 but no ST rate. CST 25 is the exception,
  // refused as a code outside the table. The code of the regime not in use is kept valid.
  const Case cases[] = {
      {"LUCRO_PRESUMIDO", "102", "10", 0, 18, 0, 0, 0, "Item 2: informe a MVA do ICMS-ST (CST 10)."},
      {"LUCRO_PRESUMIDO", "102", "70", 40, 0, 20, 0, 0, "Item 2: informe a alíquota do ICMS-ST (CST 70)."},
      {"LUCRO_PRESUMIDO", "102", "20", 0, 0, 0, 0, 0,
       "Item 2: informe o percentual de redução da base de cálculo do ICMS (CST 20)."},
      {"LUCRO_PRESUMIDO", "102", "51", 0, 0, 0, 0, 0, "Item 2: informe o percentual de diferimento do ICMS (CST 51)."},
      {"LUCRO_PRESUMIDO", "102", "25", 0, 0, 0, 0, 0,
       "Item 2: CST de ICMS 25 não existe na tabela do ICMS (use 00, 10, 20, 30, 40, 41, 50, 51, 60, 70 ou 90)."},
      {"SIMPLES_NACIONAL", "101", "00", 0, 0, 0, 0, 0,
       "Item 2: informe a alíquota de crédito do ICMS do Simples Nacional (CSOSN 101)."},
      {"SIMPLES_NACIONAL", "201", "00", 40, 18, 0, 0, 0,
       "Item 2: informe a alíquota de crédito do ICMS do Simples Nacional (CSOSN 201)."},
      {"SIMPLES_NACIONAL", "202", "00", 0, 18, 0, 0, 0, "Item 2: informe a MVA do ICMS-ST (CSOSN 202)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = '" + c.regime + "' WHERE ID = 1");
    // Written straight to the table, so that emission is what meets the incomplete product,
    // whatever the saving channel would accept.
    exec(fmt::format("UPDATE ESTOQUE SET CSOSN = '{}', CST_ICMS = '{}', ALIQUOTA_ICMS = 18, MVA_ICMS_ST = {}, "
                     "ALIQUOTA_ICMS_ST = {}, REDUCAO_BC_ICMS = {}, DIFERIMENTO_ICMS = {}, ALIQUOTA_CREDITO_SN = {} "
                     "WHERE ID = 10",
                     c.csosn, c.cst, c.mva, c.st, c.red, c.dif, c.cred));
    // The first item is fine (a free-text line of CSOSN 102 / CST 00); the second is the product's.
    json payload = {{"itens",
                     {{{"descricao", "Embalagem"}, {"quantidade", 1}, {"valorUnitario", 1.0}, {"ncm", "48191000"}},
                      {{"id", 10}, {"quantidade", 2}, {"valorUnitario", 10.0}}}}};
    for (const char* channel : {"fiscal-emit-nfe", "fiscal-emit-nfce"}) {
      SCOPED_TRACE(channel);
      // The first refusal is an ordinary reply with a blocked status.
      json blocked = ok(channel, payload);
      EXPECT_EQ(blocked["status"], "BLOQUEADO_PREVALIDACAO");
      EXPECT_EQ(blocked["message"], c.message);
      // With prevalidation skipped, the emission itself must refuse, as an error and with the same
      // wording.
      json past = payload;
      past["skipPrevalidation"] = true;
      EXPECT_EQ(fails(channel, past), c.message);
    }
    // Neither refusal may store a row or use up a number; a number taken and then abandoned would
    // leave a gap in the sequence.
    EXPECT_EQ(count_docs(), 0);
    EXPECT_EQ(counter("NUMERO_NFE"), 57);
    EXPECT_EQ(counter("NUMERO_NFCE"), 41);
  }
  EXPECT_TRUE(sefaz.log().empty());
  // Product rows outlive the test, so the codes are put back to a pair that emits under either
  // regime.
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID = 10");
  exec("UPDATE EMPRESA_FISCAL SET REGIME_TRIBUTARIO = 'SIMPLES_NACIONAL' WHERE ID = 1");
}

// qCom x vUnCom, rounded to cents, is the vProd the document declares.
TEST_F(Groups, UnitPricesKeepTheirPrecision) {
  FakeAuthoriser sefaz;
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID IN (10, 12)");
  // The values show up a price rounded to cents: 1000 x 0,12345 = 123,45, where 0,12 would give
  // 120,00; 2,125 x 1,234567 = 2,623..., declared as 2,62, where 1,23 would give 2,61.
  const json items = {{{"id", 12}, {"quantidade", 1000}, {"valorUnitario", 0.12345}},
                      {{"id", 10}, {"quantidade", 2.125}, {"valorUnitario", 1.234567}}};
  for (const char* channel : {"fiscal-emit-nfe", "fiscal-emit-nfce"}) {
    SCOPED_TRACE(channel);
    json r = ok(channel, {{"itens", items}, {"dinheiro", 200}});
    const std::string xml = authorised_xml(r);
    const auto dets = danfe::xml_det_blocks(xml);
    // Fatal, because the lines below index both blocks.
    ASSERT_EQ(dets.size(), 2u);
    EXPECT_EQ(tag_text(dets[0], "vUnCom"), "0.12345");
    EXPECT_EQ(tag_text(dets[0], "vUnTrib"), "0.12345");
    EXPECT_EQ(tag_text(dets[0], "vProd"), "123.45");
    EXPECT_EQ(tag_text(dets[1], "qCom"), "2.1250");
    EXPECT_EQ(tag_text(dets[1], "vUnCom"), "1.234567");
    EXPECT_EQ(tag_text(dets[1], "vProd"), "2.62");
    for (const auto& det : dets) {
      // Both sides are rounded to whole cents and compared as integers, which avoids false
      // differences from binary fractions: 262,345... and 262 both become 262.
      const double product = std::stod(tag_text(det, "qCom")) * std::stod(tag_text(det, "vUnCom"));
      EXPECT_EQ(std::llround(product * 100), std::llround(std::stod(tag_text(det, "vProd")) * 100)) << det;
    }
  }
}

// The reform base in infCpl is the net value the document declares, whether
// the discount is the document's or the items'.
TEST_F(Groups, TheReformBaseIsTheNetValueForEitherDiscount) {
  FakeAuthoriser sefaz;
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID = 10");
  // The goods come to 29,97 + 9,99 = 39,96; less the document discount of 1,38 that is 38,58.
  const json on_document = {{"itens", {{{"id", 10}, {"quantidade", 3}, {"valorUnitario", 9.99}},
                                       {{"id", 10}, {"quantidade", 1}, {"valorUnitario", 9.99}}}},
                            {"desconto", 1.38},
                            {"dinheiro", 40}};
  // The same sale with the discount split over the items: 1,00 + 0,38 = 1,38, so the net value
  // must again be 38,58.
  const json on_items = {{"itens", {{{"id", 10}, {"quantidade", 3}, {"valorUnitario", 9.99}, {"desconto", 1.0}},
                                    {{"id", 10}, {"quantidade", 1}, {"valorUnitario", 9.99}, {"desconto", 0.38}}}},
                         {"dinheiro", 40}};
  for (const json& payload : {on_document, on_items}) {
    for (const char* channel : {"fiscal-emit-nfe", "fiscal-emit-nfce"}) {
      SCOPED_TRACE(channel);
      json r = ok(channel, payload);
      const std::string xml = authorised_xml(r);
      // The net value is checked in three places that must agree: the total in the XML, the text
      // in infCpl and the summary in the reply.
      const std::string vnf = tag_text(between(xml, "<ICMSTot>", "</ICMSTot>"), "vNF");
      EXPECT_EQ(vnf, "38.58");
      EXPECT_NE(tag_text(xml, "infCpl").find("RTC LC 214/2025: Base R$ 38.58 |"), std::string::npos)
          << tag_text(xml, "infCpl");
      EXPECT_DOUBLE_EQ(r["resumoRtc"]["baseCalculoTotalRtc"].get<double>(), 38.58) << r["resumoRtc"].dump();
    }
  }
}


// The NFC-e whose reply is lost keeps its first key; the protocol query
// resolves it, and nothing is sent twice.
TEST_F(Groups, AnUncertainTransmissionIsResolvedByItsKey) {
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID = 10");
  // The voiding list is not cleared by SetUp, and an entry left by another test could make
  // voided() true for the wrong reason.
  exec("DELETE FROM FISCAL_INUTILIZACOES");
  const json sale = {{"itens", {{{"id", 10}, {"quantidade", 1}, {"valorUnitario", 10.0}}}}, {"dinheiro", 10}};
  // True when the list has a pending NFC-e entry covering exactly this one number, as both the
  // first and the last of its range.
  auto voided = [&](int64_t numero) {
    for (const json& v : ok("fiscal-list-inutilizacoes"))
      if (v["numeroInicial"] == numero && v["numeroFinal"] == numero && v["modelo"] == "65" && v["status"] == "PENDENTE")
        return true;
    return false;
  };
  auto danfe_prints = [&](const json& id) {
    json page = ok("fiscal-get-danfe", json{{"id", id}});
    EXPECT_EQ(page["success"], true);
    EXPECT_NE(page["html"].get<std::string>().find("DANFE NFC-e"), std::string::npos);
  };

  {
    SCOPED_TRACE("authorised, the reply dropped");
    FakeAuthoriser sefaz;
    sefaz.send = FakeAuthoriser::Send::AuthoriseAndCut;
    // The requestId is what lets the second call be recognised as the same sale; without it, the
    // repeat would be a new emission.
    json once = sale;
    once["requestId"] = "00000000-0000-4000-8000-000000009801";
    json r = ok("fiscal-emit-nfce", once);
    EXPECT_EQ(r["status"], "AUTORIZADO") << r.dump().substr(0, 600);
    // The same request again is answered with the settled outcome, nothing sent.
    EXPECT_EQ(ok("fiscal-emit-nfce", once), r);
    EXPECT_EQ(r["emContingencia"], false);
    EXPECT_EQ(r["numero"], 41);
    const std::string key = r["chaveAcesso"];
    // Position 34 of the access key holds the emission type: 1 for normal emission, 9 for offline
    // contingency.
    EXPECT_EQ(key[34], '1');  // the first, online key
    EXPECT_EQ(count_docs(), 1);
    EXPECT_EQ(counter("NUMERO_NFCE"), 42);
    json row = one("SELECT STATUS, CHAVE_ACESSO, PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    EXPECT_EQ(row["CHAVE_ACESSO"], key);
    // The send got no reply, so this protocol can only have come from the query.
    EXPECT_EQ(row["PROTOCOLO"], "135260000000777");
    authorised_xml(r);
    EXPECT_EQ(sefaz.sends_of(key), 1u);
    EXPECT_EQ(sefaz.log().size(), 2u) << "one send, one query";
    danfe_prints(r["id"]);
  }
  // SetUp runs once per test, not per block. The rows must go and the counter return to 41,
  // because the next block looks up its first attempt by that number.
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 41 WHERE ID = 1");
  {
    SCOPED_TRACE("authorised, then the authoriser unreachable");
    FakeAuthoriser sefaz;
    // Both the send and the query that follows go unanswered, so the outcome of number 41 stays
    // unknown and the sale is finished in contingency.
    sefaz.send = FakeAuthoriser::Send::AuthoriseThenUnreachable;
    json r = ok("fiscal-emit-nfce", sale);
    EXPECT_EQ(r["status"], "CONTINGENCIA") << r.dump().substr(0, 600);
    EXPECT_EQ(r["emContingencia"], true);
    EXPECT_EQ(r["numero"], 42);  // the next number: 41 may be authorised
    EXPECT_EQ(r["chaveAcesso"].get<std::string>()[34], '9');
    // Two numbers were used by one sale: 41 for the open attempt and 42 for the contingency copy.
    EXPECT_EQ(counter("NUMERO_NFCE"), 43);
    json first = one("SELECT ID, STATUS, NUMERO, CHAVE_ACESSO, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 41");
    EXPECT_EQ(first["STATUS"], "PENDENTE_CONSULTA");
    const std::string first_key = first["CHAVE_ACESSO"];
    EXPECT_NE(first["XML_ENVIO"].get<std::string>().find("NFe" + first_key), std::string::npos);
    // The copy keeps the first attempt's key, which ties the two rows together when the outcome is
    // learnt later.
    EXPECT_EQ(one("SELECT CHAVE_ACESSO_ORIGINAL FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump())
                  ["CHAVE_ACESSO_ORIGINAL"],
              first_key);

    sefaz.reachable();
    // The first key is queried and found authorised, so sending the copy would declare the sale
    // twice. The copy is marked as replaced instead.
    json t = ok("fiscal-transmit-contingency");
    ASSERT_EQ(t["detalhes"].size(), 1u) << t.dump();
    EXPECT_EQ(t["detalhes"][0]["status"], "SUBSTITUIDA");
    EXPECT_EQ(t["detalhes"][0]["chaveAutorizada"], first_key);
    EXPECT_EQ(t["transmitidas"], 0);
    // The contingency copy was never sent; the first one stands.
    EXPECT_EQ(sefaz.sends_of(r["chaveAcesso"]), 0u);
    EXPECT_EQ(sefaz.sends_of(first_key), 1u);
    EXPECT_EQ(one("SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump())["STATUS"], "SUBSTITUIDA");
    json adopted = one("SELECT ID, STATUS FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 41");
    EXPECT_EQ(adopted["STATUS"], "AUTORIZADO");
    // authorised_xml reads only the id and the status, so a small object stands in for an emission
    // reply.
    authorised_xml(json{{"id", adopted["ID"]}, {"status", "AUTORIZADO"}});
    danfe_prints(adopted["ID"]);
    // Number 42 was taken but never authorised, so it must be voided; 41 belongs to an authorised
    // document and must not be.
    EXPECT_TRUE(voided(42));
    EXPECT_FALSE(voided(41));
  }
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  exec("DELETE FROM FISCAL_INUTILIZACOES");
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 41 WHERE ID = 1");
  {
    SCOPED_TRACE("the first key unknown to the authoriser");
    FakeAuthoriser sefaz;
    // Only the send is cut here; the query is answered with 217 at once. Number 41 is therefore
    // settled as not received and listed for voiding during the emission itself.
    sefaz.send = FakeAuthoriser::Send::ForgetAndCut;
    json r = ok("fiscal-emit-nfce", sale);
    EXPECT_EQ(r["status"], "CONTINGENCIA") << r.dump().substr(0, 600);
    EXPECT_EQ(r["numero"], 42);
    EXPECT_EQ(one("SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 41")["STATUS"], "NAO_RECEBIDO");
    EXPECT_TRUE(voided(41));
    // Needed before transmitting, since ForgetAndCut would also drop the contingency copy.
    sefaz.reachable();
    json t = ok("fiscal-transmit-contingency");
    EXPECT_EQ(t["transmitidas"], 1) << t.dump();
    EXPECT_EQ(sefaz.sends_of(r["chaveAcesso"]), 1u);
    EXPECT_EQ(one("SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump())["STATUS"], "AUTORIZADO");
  }
  exec("DELETE FROM DOCUMENTOS_FISCAIS");
  exec("DELETE FROM FISCAL_INUTILIZACOES");
  exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 41 WHERE ID = 1");
  {
    // A copy made the way copies once were, under its first attempt's own
    // number and with no row for that attempt: sent, it is answered 539
    // naming the first key, which is asked for and becomes the row's.
    SCOPED_TRACE("a duplicate naming the first key of an older copy");
    FakeAuthoriser sefaz;
    sefaz.send = FakeAuthoriser::Send::AuthoriseThenUnreachable;
    json r = ok("fiscal-emit-nfce", sale);
    ASSERT_EQ(r["status"], "CONTINGENCIA") << r.dump().substr(0, 600);
    json first = one("SELECT CHAVE_ACESSO, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 41");
    const std::string first_key = first["CHAVE_ACESSO"];
    // Removes the first attempt and gives its number to the copy. The authoriser still remembers
    // first_key as authorised, so the query made after the 539 is answered with 100.
    exec("DELETE FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 41");
    exec("UPDATE DOCUMENTOS_FISCAIS SET NUMERO = 41 WHERE ID = " + r["id"].dump());
    sefaz.reachable();
    sefaz.duplicate_of = first_key;
    json t = ok("fiscal-transmit-contingency");
    ASSERT_EQ(t["detalhes"].size(), 1u) << t.dump();
    EXPECT_EQ(t["detalhes"][0]["status"], "AUTORIZADO");
    EXPECT_EQ(t["detalhes"][0]["chaveAutorizada"], first_key);
    // Counted as transmitted and not as rejected: the 539 led to an authorised document for the
    // same sale.
    EXPECT_EQ(t["transmitidas"], 1);
    EXPECT_EQ(t["rejeitadas"], 0);
    json row = one("SELECT STATUS, CHAVE_ACESSO FROM DOCUMENTOS_FISCAIS WHERE ID = " + r["id"].dump());
    EXPECT_EQ(row["STATUS"], "AUTORIZADO");
    // The row takes over the key that was authorised; the XML check below shows that the stored
    // document is valid and signed as well.
    EXPECT_EQ(row["CHAVE_ACESSO"], first_key);
    authorised_xml(json{{"id", r["id"]}, {"status", row["STATUS"]}});
    danfe_prints(r["id"]);
  }
}

// Two emissions at the same instant find the same first attempt open and the
// authoriser answers 217 to both: its number goes to the voiding list once,
// and the emission that meets the other's settlement under way is not failed
// by it. One settlement holds the row, uncommitted, while the other runs.
TEST_F(Groups, TwoSettlementsOfOneUnknownAttemptListItsNumberOnce) {
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID = 10");
  exec("DELETE FROM FISCAL_INUTILIZACOES");
  // Read before the emission, so this is the number the first attempt will take.
  const int64_t n = counter("NUMERO_NFE");
  json pending;
  {
    // Scoped so that this server is gone, and its redirection removed, before the next one sets
    // its own.
    FakeAuthoriser sefaz;
    sefaz.send = FakeAuthoriser::Send::AuthoriseThenUnreachable;
    ASSERT_EQ(ok("fiscal-emit-nfe", two_notebooks())["status"], "PENDENTE_CONSULTA");
    pending = one("SELECT ID, SERIE, AMBIENTE FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55' AND NUMERO = " +
                  std::to_string(n));
  }
  const std::string ambiente = pending["AMBIENTE"];
  auto certificate = load_fiscal_certificate(pool());
  ASSERT_TRUE(certificate) << certificate.error();
  FakeAuthoriser sefaz;  // a new authoriser: the first key is unknown to it

  // Fulfilled once the holder has run its settlement inside the open transaction, so the second
  // settlement starts while that change is still uncommitted.
  std::promise<void> holding;
  // Starts out as success and is written only by the holder thread. It is read after join(), so it
  // needs no lock.
  std::expected<void, std::string> first;
  std::thread holder([&] {
    auto r = db::with_transaction(pool(), db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
      // The result is kept and returned after the pause, so the signal is given even when the
      // settlement reports an error, and the main thread does not wait for ever.
      auto s = settle_not_received(tx, pending["ID"].get<int64_t>(), "55", pending["SERIE"].get<uint32_t>(),
                                   static_cast<uint32_t>(n), ambiente);
      holding.set_value();
      // Long enough for the other settlement to ask the authoriser and meet this lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return s;
    });
    if (!r) first = std::unexpected(db::db_error_message(r.error()));
  });
  holding.get_future().wait();
  // Runs on the main thread: it queries the key, gets 217 and then tries to settle the row the
  // holder has changed but not yet committed.
  const auto second = settle_open_attempts(pool(), "55", "SP", ambiente, *certificate);
  // Joined before any check, so the holder's transaction has ended when the rows are read.
  holder.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(one("SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = " + pending["ID"].dump())["STATUS"], "NAO_RECEBIDO");
  // Exactly one entry for the range n to n: two would mean that both settlements listed the
  // number, none that neither did.
  EXPECT_EQ(one("SELECT COUNT(*) AS N FROM FISCAL_INUTILIZACOES WHERE MODELO = '55' AND NUMERO_INICIAL = " +
                std::to_string(n) + " AND NUMERO_FINAL = " + std::to_string(n))["N"],
            1);
  exec("DELETE FROM FISCAL_INUTILIZACOES");
}

// An NF-e has no contingency: the first attempt's row is what the shop holds
// until its key is answered, and no later NF-e takes a number while it may be
// authorised.
TEST_F(Groups, AnUncertainNfeIsSettledByItsKeyBeforeAnotherIsEmitted) {
  exec("UPDATE ESTOQUE SET CSOSN = '102', CST_ICMS = '00' WHERE ID = 10");
  exec("DELETE FROM FISCAL_INUTILIZACOES");
  const json sale = two_notebooks();
  // As in the NFC-e test, but for model 55: a pending entry covering exactly this number.
  auto voided = [&](int64_t numero) {
    for (const json& v : ok("fiscal-list-inutilizacoes"))
      if (v["numeroInicial"] == numero && v["numeroFinal"] == numero && v["modelo"] == "55" && v["status"] == "PENDENTE")
        return true;
    return false;
  };
  auto row_of = [&](int64_t numero) {
    return one("SELECT ID, STATUS, CHAVE_ACESSO, XML_ENVIO FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55' AND NUMERO = " +
               std::to_string(numero));
  };
  // The first attempt's signed XML, as stored before the key was answered.
  auto signed_first = [&](const json& row) {
    const std::string xml = row["XML_ENVIO"];
    // No protocol has been attached yet, so the schema is that of the signed NFe alone.
    auto lint = xmllint(xml, "nfe_v4.00.xsd");
    EXPECT_EQ(lint.code, 0) << lint.out;
    auto sig = test_db::xmlsec_verify_nfe(kEnv->fake, xml, "infNFe");
    EXPECT_EQ(sig.code, 0) << sig.out;
  };
  auto danfe_prints = [&](const json& id) {
    json page = ok("fiscal-get-danfe", json{{"id", id}});
    EXPECT_NE(page["html"].get<std::string>().find("DANFE NF-e"), std::string::npos);
  };

  {
    SCOPED_TRACE("authorised, the reply dropped");
    FakeAuthoriser sefaz;
    sefaz.send = FakeAuthoriser::Send::AuthoriseAndCut;
    // Each block reads the counter afresh, because here the rows and numbers carry on from one
    // block to the next.
    const int64_t n = counter("NUMERO_NFE");
    json once = sale;
    once["requestId"] = "00000000-0000-4000-8000-000000009855";
    json r = ok("fiscal-emit-nfe", once);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["numero"], n);
    EXPECT_EQ(r["protocolo"], "135260000000777");
    authorised_xml(r);
    // The repeated requestId returns the stored outcome; the checks that follow show no second
    // row, number or request.
    EXPECT_EQ(ok("fiscal-emit-nfe", once), r);
    EXPECT_EQ(count_docs(), 1);
    EXPECT_EQ(counter("NUMERO_NFE"), n + 1);
    EXPECT_EQ(sefaz.log().size(), 2u) << "one send, one query";
    danfe_prints(r["id"]);
  }
  {
    SCOPED_TRACE("the key unknown to the authoriser");
    FakeAuthoriser sefaz;
    // The query is answered with 217, so the attempt is settled as not received. The emission
    // fails, but its number has been used and goes to the voiding list.
    sefaz.send = FakeAuthoriser::Send::ForgetAndCut;
    const int64_t n = counter("NUMERO_NFE");
    json r = ok("fiscal-emit-nfe", sale);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["status"], "NAO_RECEBIDO") << r.dump().substr(0, 600);
    EXPECT_EQ(r["numero"], n);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("A SEFAZ não recebeu a NF-e nº " + std::to_string(n)))
        << r["message"];
    json first = row_of(n);
    EXPECT_EQ(first["STATUS"], "NAO_RECEBIDO");
    signed_first(first);
    EXPECT_TRUE(voided(n));
    EXPECT_EQ(counter("NUMERO_NFE"), n + 1);
    // Emitted again, under the next number.
    sefaz.reachable();
    json again = ok("fiscal-emit-nfe", sale);
    EXPECT_EQ(again["numero"], n + 1);
    authorised_xml(again);
    // The new emission has a key of its own; the first document is not sent again.
    EXPECT_EQ(sefaz.sends_of(first["CHAVE_ACESSO"]), 1u);
  }
  {
    SCOPED_TRACE("no answer to the send nor to the query");
    FakeAuthoriser sefaz;
    // Neither request is answered, so the number is taken while its outcome stays open.
    sefaz.send = FakeAuthoriser::Send::AuthoriseThenUnreachable;
    const int64_t n = counter("NUMERO_NFE");
    json r = ok("fiscal-emit-nfe", sale);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["status"], "PENDENTE_CONSULTA") << r.dump().substr(0, 600);
    EXPECT_NE(r["message"].get<std::string>().find("o resultado está sendo confirmado"), std::string::npos)
        << r["message"];
    json first = row_of(n);
    EXPECT_EQ(first["STATUS"], "PENDENTE_CONSULTA");
    EXPECT_EQ(first["CHAVE_ACESSO"], r["chaveAcesso"]);
    signed_first(first);
    EXPECT_EQ(counter("NUMERO_NFE"), n + 1);
    // It must not be listed for voiding yet, because the document may turn out to be authorised.
    EXPECT_FALSE(voided(n));

    // While the first may be authorised, no other NF-e is sent.
    const int64_t docs = count_docs();
    // The emission tries to settle the open attempt first, gets no answer and refuses before it
    // stores a row or takes a number.
    const std::string e = fails("fiscal-emit-nfe", sale);
    EXPECT_NE(e.find("A NF-e nº " + std::to_string(n)), std::string::npos) << e;
    EXPECT_NE(e.find("ainda não confirmou"), std::string::npos) << e;
    EXPECT_EQ(count_docs(), docs);
    EXPECT_EQ(counter("NUMERO_NFE"), n + 1);
    EXPECT_EQ(sefaz.sends_of(first["CHAVE_ACESSO"]), 1u);
    const auto log = sefaz.log();
    // Counts sends of any key, so it also shows that the refused emission sent no document of its
    // own.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("autorizacao"); }), 1);
    // The documents list shows it as it stands.
    bool listed = false;
    // Stays false both when the row is not listed and when it is listed with another status.
    for (const json& d : ok("fiscal-list-documents", json{{"tipo", "NFE"}}))
      if (d["id"] == first["ID"]) listed = d["status"] == "PENDENTE_CONSULTA";
    EXPECT_TRUE(listed);

    // Reachable again: the next NF-e finds the first authorised, adopts it,
    // then goes out under the next number.
    sefaz.reachable();
    // This one call settles number n through its key and then emits n + 1.
    json next = ok("fiscal-emit-nfe", sale);
    EXPECT_EQ(next["numero"], n + 1);
    authorised_xml(next);
    json adopted = row_of(n);
    EXPECT_EQ(adopted["STATUS"], "AUTORIZADO");
    authorised_xml(json{{"id", adopted["ID"]}, {"status", adopted["STATUS"]}});
    danfe_prints(adopted["ID"]);
    // Adoption happened through the query alone: the first document was still sent only once, and
    // its number is not voided.
    EXPECT_EQ(sefaz.sends_of(first["CHAVE_ACESSO"]), 1u);
    EXPECT_FALSE(voided(n));
  }
}

}  // namespace
}  // namespace qv::fiscal

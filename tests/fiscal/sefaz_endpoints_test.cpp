// The SEFAZ address tables: which authoriser serves which state, model and
// environment, the NFC-e consumer pair, the environment test and the IBGE codes.
#include "fiscal/sefaz/sefaz_endpoints.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::fiscal {
namespace {

// Returns what lies between "://" and the next slash, or to the end when no slash follows. It
// needs a scheme: without one, find gives npos, npos + 3 wraps round to 2, and only the first two
// characters are cut. That is why the tests call it on service addresses and not on consumer
// addresses, some of which are stored without a scheme.
std::string host_of(std::string_view url) {
  auto rest = url.substr(url.find("://") + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// Compares the record field by field, the six services and the consumer pair. A field added to
// SefazEndpoints has to be added here too, or the GO comparison below would pass without looking
// at it.
bool same(const SefazEndpoints& a, const SefazEndpoints& b) {
  return a.autorizacao == b.autorizacao && a.retAutorizacao == b.retAutorizacao &&
         a.consultaProtocolo == b.consultaProtocolo && a.statusServico == b.statusServico &&
         a.inutilizacao == b.inutilizacao && a.recepcaoEvento == b.recepcaoEvento && a.qrcodeUrl == b.qrcodeUrl &&
         a.consultaUrl == b.consultaUrl;
}

TEST(SefazEndpoints, EachStateModelAndEnvironmentGoesToItsAuthoriser) {
  // The first three fields are raw input, with odd case and blanks kept on purpose because the
  // lookup must normalise them itself. The other four are the exact text expected back.
  struct Case {
    // Case and outer blanks do not count, so "sp" and " SP " are the same state. A text that is no
    // state code, such as "XX", "SVAN" or a full state name, is not an error: it gets the SVRS
    // addresses, the same ones TO gets.
    const char* uf;
    // Trimmed before it is compared, so " 65 " selects NFC-e. Any other text in the table, even
    // "NFCE", ends up with the model 55 addresses.
    const char* modelo;
    // Whatever is not recognised as production means homologation. The MT row with an empty text
    // and the PE row with a lower-case "produção" both expect homologation hosts, so a bad setting
    // does not reach production.
    const char* ambiente;
    const char* autorizacao;
    const char* recepcao_evento;
    // Depends on state and environment but not on the model: the SP and BA rows expect the same
    // consumer pair for 55 as for 65, even where the services move to another authoriser.
    const char* qrcode;
    // Compared as stored, which may be without a scheme, as in the PE row.
    const char* consulta;
  };
  const Case cases[] = {
      {"sp", "65", "PRODUCAO", "https://nfce.fazenda.sp.gov.br/ws/NFeAutorizacao4.asmx",
       "https://nfce.fazenda.sp.gov.br/ws/NFeRecepcaoEvento4.asmx", "https://www.nfce.fazenda.sp.gov.br/qrcode",
       "https://www.nfce.fazenda.sp.gov.br/consulta"},
      {" SP ", "55", "1", "https://nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx",
       "https://nfe.fazenda.sp.gov.br/ws/nferecepcaoevento4.asmx", "https://www.nfce.fazenda.sp.gov.br/qrcode",
       "https://www.nfce.fazenda.sp.gov.br/consulta"},
      // BA's NFC-e goes to SVRS, its consumer pair stays BA's.
      {"BA", "65", "PRODUCAO", "https://nfce.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfce.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "http://nfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx", "http://nfe.sefaz.ba.gov.br/servicos/nfce/default.aspx"},
      {"BA", "55", "PRODUCAO", "https://nfe.sefaz.ba.gov.br/webservices/NFeAutorizacao4/NFeAutorizacao4.asmx",
       "https://nfe.sefaz.ba.gov.br/webservices/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
       "http://nfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx", "http://nfe.sefaz.ba.gov.br/servicos/nfce/default.aspx"},
      {"MA", "55", "1", "https://www.sefazvirtual.fazenda.gov.br/NFeAutorizacao4/NFeAutorizacao4.asmx",
       "https://www.sefazvirtual.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      {"MA", "65", "1", "https://nfce.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfce.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      {"TO", "55", "1", "https://nfe.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfe.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      {"XX", "65", "1", "https://nfce.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfce.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      {"São Paulo", "55", "1", "https://nfe.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfe.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      {"SVAN", "55", "1", "https://nfe.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfe.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode", "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"},
      // Only the exact text "65" is the NFC-e model.
      {"SP", "NFCE", "1", "https://nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx",
       "https://nfe.fazenda.sp.gov.br/ws/nferecepcaoevento4.asmx", "https://www.nfce.fazenda.sp.gov.br/qrcode",
       "https://www.nfce.fazenda.sp.gov.br/consulta"},
      {"SP", " 65 ", "2", "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeAutorizacao4.asmx",
       "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeRecepcaoEvento4.asmx",
       "https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode",
       "https://www.homologacao.nfce.fazenda.sp.gov.br/consulta"},
      {"MT", "65", "", "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeAutorizacao4",
       "https://homologacao.sefaz.mt.gov.br/nfcews/services/RecepcaoEvento4",
       "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce", "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce"},
      {"rs", "55", "PRODUÇÃO", "https://nfe.sefazrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
       "https://nfe.sefazrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
       "https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx", "https://www.sefaz.rs.gov.br/nfce/consulta"},
      {"PE", "55", "produção", "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeAutorizacao4",
       "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeRecepcaoEvento4",
       "http://nfcehomolog.sefaz.pe.gov.br/nfce/consulta", "nfcehomolog.sefaz.pe.gov.br/nfce/consulta"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, for example "sp/65/PRODUCAO". The first operand must be
    // a std::string, since two C strings cannot be added.
    SCOPED_TRACE(std::string(c.uf) + "/" + c.modelo + "/" + c.ambiente);
    const SefazEndpoints e = sefaz_service_url(c.uf, c.modelo, c.ambiente);
    EXPECT_EQ(e.autorizacao, c.autorizacao);
    EXPECT_EQ(e.recepcaoEvento, c.recepcao_evento);
    EXPECT_EQ(e.qrcodeUrl, c.qrcode);
    EXPECT_EQ(e.consultaUrl, c.consulta);
    // The six services of one record share the authoriser's host.
    for (auto u : {e.retAutorizacao, e.consultaProtocolo, e.statusServico, e.inutilizacao})
      EXPECT_EQ(host_of(u), host_of(e.autorizacao)) << u;
  }
}

// Pins spellings that cannot be derived from one another: MT drops the "NFe" prefix from
// RecepcaoEvento4, and SVRS writes nfeinutilizacao in lower case but NfeRetAutorizacao in mixed
// case. Building the paths from one common template would break these.
TEST(SefazEndpoints, ServicePathsFollowEachAuthorisersPattern) {
  const SefazEndpoints mt = sefaz_service_url("MT", "55", "1");
  EXPECT_EQ(mt.consultaProtocolo, "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4");
  EXPECT_EQ(mt.recepcaoEvento, "https://nfe.sefaz.mt.gov.br/nfews/v2/services/RecepcaoEvento4");
  const SefazEndpoints svrs = sefaz_service_url("TO", "65", "2");
  EXPECT_EQ(svrs.retAutorizacao, "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx");
  EXPECT_EQ(svrs.consultaProtocolo, "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx");
  EXPECT_EQ(svrs.statusServico, "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx");
  EXPECT_EQ(svrs.inutilizacao, "https://nfce-homologacao.svrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx");
  EXPECT_EQ(sefaz_service_url("AM", "65", "1").statusServico,
            "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeStatusServico4");
  EXPECT_EQ(sefaz_service_url("PR", "55", "1").inutilizacao, "https://nfe.sefa.pr.gov.br/nfe/NFeInutilizacao4");
  EXPECT_EQ(sefaz_service_url("MG", "65", "2").autorizacao,
            "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeAutorizacao4");

  // GO's NFC-e uses its NF-e addresses unchanged, in both environments.
  for (auto env : {"1", "2"}) EXPECT_TRUE(same(sefaz_service_url("GO", "65", env), sefaz_service_url("GO", "55", env)));
  // Production and homologation share paths, not hosts.
  const auto prod = sefaz_service_url("BA", "55", "1"), hom = sefaz_service_url("BA", "55", "2");
  EXPECT_NE(host_of(prod.autorizacao), host_of(hom.autorizacao));
  // Cuts both addresses at ".gov.br", so what is compared is that suffix plus the path, while the
  // differing start of the host is left out. substr would throw if the suffix were not found.
  EXPECT_EQ(prod.autorizacao.substr(prod.autorizacao.find(".gov.br")),
            hom.autorizacao.substr(hom.autorizacao.find(".gov.br")));
}

TEST(SefazEndpoints, EveryServiceAddressIsSecureOnAGovernmentHost) {
  const auto all = all_sefaz_service_addresses();
  // 20 * 2 * 6 = 240 addresses. It is an ASSERT because an empty list would pass everything below:
  // the loop would not run and the two sizes would both be 0.
  ASSERT_EQ(all.size(), (12u + 8u) * 2u * 6u);
  // Orders by text, so two equal addresses collapse into one entry and the size check at the end
  // notices. GO's NFC-e addresses equal its NF-e ones, so listing them twice would fail there.
  std::set<std::string_view> distinct(all.begin(), all.end());
  for (auto url : all) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // Tests the end of the host alone, so ".gov.br" somewhere in the path does not count, and a
    // host with a port number fails.
    EXPECT_TRUE(host_of(url).ends_with(".gov.br")) << url;
    // host_of keeps everything up to the first slash, including a user part before "@", so the
    // suffix check alone would let that through.
    EXPECT_EQ(url.find_first_of(" \t?#@"), std::string_view::npos) << url;
  }
  // No two rows share an address: RS and SVRS, or an NF-e and an NFC-e host, never coincide.
  EXPECT_EQ(distinct.size(), all.size());
}

TEST(SefazEndpoints, ConsumerPairsKeepTheirStoredForm) {
  EXPECT_EQ(nfce_qrcode_urls("RJ", true).consultaUrl, "www.fazenda.rj.gov.br/nfce/consulta");
  // Which half of a pair varies differs by state: RJ keeps one QR code address for both values of
  // the flag, SC has one address for both uses but changes it with the flag, and GO changes only
  // the QR code address.
  EXPECT_EQ(nfce_qrcode_urls("RJ", true).qrcodeUrl, nfce_qrcode_urls("RJ", false).qrcodeUrl);
  EXPECT_EQ(nfce_qrcode_urls("SC", false).qrcodeUrl, nfce_qrcode_urls("SC", false).consultaUrl);
  EXPECT_NE(nfce_qrcode_urls("SC", false).qrcodeUrl, nfce_qrcode_urls("SC", true).qrcodeUrl);
  EXPECT_EQ(nfce_qrcode_urls("go", true).consultaUrl, nfce_qrcode_urls("GO", false).consultaUrl);
  EXPECT_NE(nfce_qrcode_urls("GO", true).qrcodeUrl, nfce_qrcode_urls("GO", false).qrcodeUrl);
  // An empty, unknown or spelled-out state falls back to the SVRS pair, as TO does.
  for (auto uf : {"", "TO", "XX", "Bahia"})
    EXPECT_EQ(nfce_qrcode_urls(uf, true).qrcodeUrl, "https://dfe-portal.svrs.rs.gov.br/nfce/qrcode") << uf;
}

TEST(SefazEndpoints, ProductionIsOneOfThreeTexts) {
  // Outer blanks are dropped, the no-break space and the newline included, and ASCII letters may
  // be in either case.
  for (auto t : {"1", " producao ", "PRODUÇÃO", "Producao", "\u00a0PRODUCAO\n"}) EXPECT_TRUE(is_production_env(t)) << t;
  // The whole text must match, so "01" and "PRODUCAO1" fail. Lower-case "produção" fails although
  // "producao" passes: case folding is not expected to reach ç and ã.
  for (auto t : {"2", "HOMOLOGACAO", "produção", "", "01", "PRODUCAO1", "P R O D U C A O"})
    EXPECT_FALSE(is_production_env(t)) << t;
}

TEST(SefazEndpoints, IbgeCodesOfAllUnits) {
  const std::pair<const char*, uint32_t> codes[] = {
      {"RO", 11}, {"AC", 12}, {"AM", 13}, {"RR", 14}, {"PA", 15}, {"AP", 16}, {"TO", 17}, {"MA", 21}, {"PI", 22},
      {"CE", 23}, {"RN", 24}, {"PB", 25}, {"PE", 26}, {"AL", 27}, {"SE", 28}, {"BA", 29}, {"MG", 31}, {"ES", 32},
      {"RJ", 33}, {"SP", 35}, {"PR", 41}, {"SC", 42}, {"RS", 43}, {"MS", 50}, {"MT", 51}, {"GO", 52}, {"DF", 53},
  };
  // The SP row proves little by itself, because 35 is also the answer for an unknown state.
  for (auto [uf, code] : codes) EXPECT_EQ(uf_ibge_code(uf), code) << uf;
  EXPECT_EQ(uf_ibge_code(" df "), 53u);
  // The fallback here is SP's code, not an error value, so 35 does not show that the state was
  // recognised. It also differs from the address fallback: "São Paulo" gives code 35 but SVRS
  // addresses.
  for (auto uf : {"", "XX", "São Paulo", "SVRS", "S"}) EXPECT_EQ(uf_ibge_code(uf), 35u) << uf;
}

}  // namespace
}  // namespace qv::fiscal

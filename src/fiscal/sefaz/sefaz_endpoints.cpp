/*
 * Answers which web address and which state code go with a Brazilian state, a document model and
 * an environment, from constant tables compiled into the program. A call first normalises the
 * state text, then picks an authoriser row for the services and, independently, a pair of NFC-e
 * addresses for the QR code and the consultation. States without a row of their own fall back to a
 * shared authoriser or portal, so the address lookups give a result for unknown input too. The
 * tables are never modified; the one object built at run time is the flat address list, filled on
 * its first use.
 */
#include "fiscal/sefaz/sefaz_endpoints.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

// One authoriser in one environment, so each key takes two rows in a table. Every key in either
// table needs both its production and its homologation row: authoriser dereferences some lookups
// without a null test, and for the others a missing row would silently send the state to SVRS.
struct Authoriser {
  // Compared exactly by find, so it has to be written in capitals without blanks, the form
  // normalized gives the caller's text. The two-letter keys are states; the four-letter ones are
  // shared authorisers, reached only by name from authoriser, not through a caller's state.
  std::string_view key;  // state, or SVAN / SVRS
  // True for the addresses where documents have legal effect, false for homologation, the test
  // environment. It is half of the lookup key: swapping the flag between two rows of a state would
  // send test documents to production and the reverse.
  bool production;
  // Positions carry the meaning: 0 authorisation, 1 result by receipt, 2 query by access key, 3
  // service status, 4 voiding of numbers, 5 events. sefaz_service_url copies them by index, so a
  // new row must keep this order whatever path names the authoriser uses. A row with fewer than
  // six addresses still compiles and leaves the last ones empty, while a seventh is a compile
  // error.
  std::array<std::string_view, 6> services;
};

// The authorisers' published addresses (NF-e 4.00).
// kModel55: production, then homologation; the six services in field order.
constexpr Authoriser kModel55[] = {
    {"SP", true, {
        "https://nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx",
        "https://nfe.fazenda.sp.gov.br/ws/nferetautorizacao4.asmx",
        "https://nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx",
        "https://nfe.fazenda.sp.gov.br/ws/nfestatusservico4.asmx",
        "https://nfe.fazenda.sp.gov.br/ws/nfeinutilizacao4.asmx",
        "https://nfe.fazenda.sp.gov.br/ws/nferecepcaoevento4.asmx",
    }},
    {"SP", false, {
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx",
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nferetautorizacao4.asmx",
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx",
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nfestatusservico4.asmx",
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nfeinutilizacao4.asmx",
        "https://homologacao.nfe.fazenda.sp.gov.br/ws/nferecepcaoevento4.asmx",
    }},
    {"MG", true, {
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeAutorizacao4",
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeRetAutorizacao4",
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4",
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeStatusServico4",
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeInutilizacao4",
        "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeRecepcaoEvento4",
    }},
    {"MG", false, {
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeAutorizacao4",
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeRetAutorizacao4",
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4",
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeStatusServico4",
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeInutilizacao4",
        "https://hnfe.fazenda.mg.gov.br/nfe2/services/NFeRecepcaoEvento4",
    }},
    {"PR", true, {
        "https://nfe.sefa.pr.gov.br/nfe/NFeAutorizacao4",
        "https://nfe.sefa.pr.gov.br/nfe/NFeRetAutorizacao4",
        "https://nfe.sefa.pr.gov.br/nfe/NFeConsultaProtocolo4",
        "https://nfe.sefa.pr.gov.br/nfe/NFeStatusServico4",
        "https://nfe.sefa.pr.gov.br/nfe/NFeInutilizacao4",
        "https://nfe.sefa.pr.gov.br/nfe/NFeRecepcaoEvento4",
    }},
    {"PR", false, {
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeAutorizacao4",
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeRetAutorizacao4",
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeConsultaProtocolo4",
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeStatusServico4",
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeInutilizacao4",
        "https://homologacao.nfe.sefa.pr.gov.br/nfe/NFeRecepcaoEvento4",
    }},
    {"RS", true, {
        "https://nfe.sefazrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfe.sefazrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfe.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfe.sefazrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfe.sefazrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfe.sefazrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"RS", false, {
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfe-homologacao.sefazrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"BA", true, {
        "https://nfe.sefaz.ba.gov.br/webservices/NFeAutorizacao4/NFeAutorizacao4.asmx",
        "https://nfe.sefaz.ba.gov.br/webservices/NFeRetAutorizacao4/NFeRetAutorizacao4.asmx",
        "https://nfe.sefaz.ba.gov.br/webservices/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
        "https://nfe.sefaz.ba.gov.br/webservices/NFeStatusServico4/NFeStatusServico4.asmx",
        "https://nfe.sefaz.ba.gov.br/webservices/NFeInutilizacao4/NFeInutilizacao4.asmx",
        "https://nfe.sefaz.ba.gov.br/webservices/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
    }},
    {"BA", false, {
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeAutorizacao4/NFeAutorizacao4.asmx",
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeRetAutorizacao4/NFeRetAutorizacao4.asmx",
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeStatusServico4/NFeStatusServico4.asmx",
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeInutilizacao4/NFeInutilizacao4.asmx",
        "https://hnfe.sefaz.ba.gov.br/webservices/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
    }},
    {"GO", true, {
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeAutorizacao4",
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeRetAutorizacao4",
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeConsultaProtocolo4",
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeStatusServico4",
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeInutilizacao4",
        "https://nfe.sefaz.go.gov.br/nfe/services/NFeRecepcaoEvento4",
    }},
    {"GO", false, {
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeAutorizacao4",
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeRetAutorizacao4",
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeConsultaProtocolo4",
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeStatusServico4",
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeInutilizacao4",
        "https://homolog.sefaz.go.gov.br/nfe/services/NFeRecepcaoEvento4",
    }},
    {"MT", true, {
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeAutorizacao4",
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeRetAutorizacao4",
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4",
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeStatusServico4",
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeInutilizacao4",
        "https://nfe.sefaz.mt.gov.br/nfews/v2/services/RecepcaoEvento4",
    }},
    {"MT", false, {
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeAutorizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeRetAutorizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4",
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeStatusServico4",
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/NfeInutilizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/RecepcaoEvento4",
    }},
    {"MS", true, {
        "https://nfe.sefaz.ms.gov.br/ws/NFeAutorizacao4",
        "https://nfe.sefaz.ms.gov.br/ws/NFeRetAutorizacao4",
        "https://nfe.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4",
        "https://nfe.sefaz.ms.gov.br/ws/NFeStatusServico4",
        "https://nfe.sefaz.ms.gov.br/ws/NFeInutilizacao4",
        "https://nfe.sefaz.ms.gov.br/ws/NFeRecepcaoEvento4",
    }},
    {"MS", false, {
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeAutorizacao4",
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeRetAutorizacao4",
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4",
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeStatusServico4",
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeInutilizacao4",
        "https://hom.nfe.sefaz.ms.gov.br/ws/NFeRecepcaoEvento4",
    }},
    {"PE", true, {
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeAutorizacao4",
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeRetAutorizacao4",
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeConsultaProtocolo4",
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeStatusServico4",
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeInutilizacao4",
        "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeRecepcaoEvento4",
    }},
    {"PE", false, {
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeAutorizacao4",
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeRetAutorizacao4",
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeConsultaProtocolo4",
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeStatusServico4",
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeInutilizacao4",
        "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/NFeRecepcaoEvento4",
    }},
    {"AM", true, {
        "https://nfe.sefaz.am.gov.br/services2/services/NfeAutorizacao4",
        "https://nfe.sefaz.am.gov.br/services2/services/NfeRetAutorizacao4",
        "https://nfe.sefaz.am.gov.br/services2/services/NfeConsulta4",
        "https://nfe.sefaz.am.gov.br/services2/services/NfeStatusServico4",
        "https://nfe.sefaz.am.gov.br/services2/services/NfeInutilizacao4",
        "https://nfe.sefaz.am.gov.br/services2/services/RecepcaoEvento4",
    }},
    {"AM", false, {
        "https://homnfe.sefaz.am.gov.br/services2/services/NfeAutorizacao4",
        "https://homnfe.sefaz.am.gov.br/services2/services/NfeRetAutorizacao4",
        "https://homnfe.sefaz.am.gov.br/services2/services/NfeConsulta4",
        "https://homnfe.sefaz.am.gov.br/services2/services/NfeStatusServico4",
        "https://homnfe.sefaz.am.gov.br/services2/services/NfeInutilizacao4",
        "https://homnfe.sefaz.am.gov.br/services2/services/RecepcaoEvento4",
    }},
    {"SVAN", true, {
        "https://www.sefazvirtual.fazenda.gov.br/NFeAutorizacao4/NFeAutorizacao4.asmx",
        "https://www.sefazvirtual.fazenda.gov.br/NFeRetAutorizacao4/NFeRetAutorizacao4.asmx",
        "https://www.sefazvirtual.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
        "https://www.sefazvirtual.fazenda.gov.br/NFeStatusServico4/NFeStatusServico4.asmx",
        "https://www.sefazvirtual.fazenda.gov.br/NFeInutilizacao4/NFeInutilizacao4.asmx",
        "https://www.sefazvirtual.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
    }},
    {"SVAN", false, {
        "https://hom.sefazvirtual.fazenda.gov.br/NFeAutorizacao4/NFeAutorizacao4.asmx",
        "https://hom.sefazvirtual.fazenda.gov.br/NFeRetAutorizacao4/NFeRetAutorizacao4.asmx",
        "https://hom.sefazvirtual.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx",
        "https://hom.sefazvirtual.fazenda.gov.br/NFeStatusServico4/NFeStatusServico4.asmx",
        "https://hom.sefazvirtual.fazenda.gov.br/NFeInutilizacao4/NFeInutilizacao4.asmx",
        "https://hom.sefazvirtual.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",
    }},
    {"SVRS", true, {
        "https://nfe.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfe.svrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfe.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfe.svrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfe.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"SVRS", false, {
        "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfe-homologacao.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfe-homologacao.svrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfe-homologacao.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
};
// kModel65: production, then homologation; the six services in field order.
constexpr Authoriser kModel65[] = {
    {"SP", true, {
        "https://nfce.fazenda.sp.gov.br/ws/NFeAutorizacao4.asmx",
        "https://nfce.fazenda.sp.gov.br/ws/NFeRetAutorizacao4.asmx",
        "https://nfce.fazenda.sp.gov.br/ws/NFeConsultaProtocolo4.asmx",
        "https://nfce.fazenda.sp.gov.br/ws/NFeStatusServico4.asmx",
        "https://nfce.fazenda.sp.gov.br/ws/NFeInutilizacao4.asmx",
        "https://nfce.fazenda.sp.gov.br/ws/NFeRecepcaoEvento4.asmx",
    }},
    {"SP", false, {
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeAutorizacao4.asmx",
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeRetAutorizacao4.asmx",
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeConsultaProtocolo4.asmx",
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeStatusServico4.asmx",
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeInutilizacao4.asmx",
        "https://homologacao.nfce.fazenda.sp.gov.br/ws/NFeRecepcaoEvento4.asmx",
    }},
    {"MG", true, {
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeAutorizacao4",
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeRetAutorizacao4",
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeConsultaProtocolo4",
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeStatusServico4",
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeInutilizacao4",
        "https://nfce.fazenda.mg.gov.br/nfce/services/NFeRecepcaoEvento4",
    }},
    {"MG", false, {
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeAutorizacao4",
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeRetAutorizacao4",
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeConsultaProtocolo4",
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeStatusServico4",
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeInutilizacao4",
        "https://hnfce.fazenda.mg.gov.br/nfce/services/NFeRecepcaoEvento4",
    }},
    {"PR", true, {
        "https://nfce.sefa.pr.gov.br/nfce/NFeAutorizacao4",
        "https://nfce.sefa.pr.gov.br/nfce/NFeRetAutorizacao4",
        "https://nfce.sefa.pr.gov.br/nfce/NFeConsultaProtocolo4",
        "https://nfce.sefa.pr.gov.br/nfce/NFeStatusServico4",
        "https://nfce.sefa.pr.gov.br/nfce/NFeInutilizacao4",
        "https://nfce.sefa.pr.gov.br/nfce/NFeRecepcaoEvento4",
    }},
    {"PR", false, {
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeAutorizacao4",
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeRetAutorizacao4",
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeConsultaProtocolo4",
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeStatusServico4",
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeInutilizacao4",
        "https://homologacao.nfce.sefa.pr.gov.br/nfce/NFeRecepcaoEvento4",
    }},
    {"RS", true, {
        "https://nfce.sefazrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfce.sefazrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfce.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfce.sefazrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfce.sefazrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfce.sefazrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"RS", false, {
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfce-homologacao.sefazrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"MT", true, {
        "https://nfce.sefaz.mt.gov.br/nfcews/services/NfeAutorizacao4",
        "https://nfce.sefaz.mt.gov.br/nfcews/services/NfeRetAutorizacao4",
        "https://nfce.sefaz.mt.gov.br/nfcews/services/NfeConsulta4",
        "https://nfce.sefaz.mt.gov.br/nfcews/services/NfeStatusServico4",
        "https://nfce.sefaz.mt.gov.br/nfcews/services/NfeInutilizacao4",
        "https://nfce.sefaz.mt.gov.br/nfcews/services/RecepcaoEvento4",
    }},
    {"MT", false, {
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeAutorizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeRetAutorizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeConsulta4",
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeStatusServico4",
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/NfeInutilizacao4",
        "https://homologacao.sefaz.mt.gov.br/nfcews/services/RecepcaoEvento4",
    }},
    {"MS", true, {
        "https://nfce.sefaz.ms.gov.br/ws/NFeAutorizacao4",
        "https://nfce.sefaz.ms.gov.br/ws/NFeRetAutorizacao4",
        "https://nfce.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4",
        "https://nfce.sefaz.ms.gov.br/ws/NFeStatusServico4",
        "https://nfce.sefaz.ms.gov.br/ws/NFeInutilizacao4",
        "https://nfce.sefaz.ms.gov.br/ws/NFeRecepcaoEvento4",
    }},
    {"MS", false, {
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeAutorizacao4",
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeRetAutorizacao4",
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4",
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeStatusServico4",
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeInutilizacao4",
        "https://hom.nfce.sefaz.ms.gov.br/ws/NFeRecepcaoEvento4",
    }},
    {"AM", true, {
        "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeAutorizacao4",
        "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeRetAutorizacao4",
        "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeConsulta4",
        "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeStatusServico4",
        "https://nfce.sefaz.am.gov.br/nfce-services/services/NfeInutilizacao4",
        "https://nfce.sefaz.am.gov.br/nfce-services/services/RecepcaoEvento4",
    }},
    {"AM", false, {
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/NfeAutorizacao4",
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/NfeRetAutorizacao4",
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/NfeConsulta4",
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/NfeStatusServico4",
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/NfeInutilizacao4",
        "https://homnfce.sefaz.am.gov.br/nfce-services/services/RecepcaoEvento4",
    }},
    {"SVRS", true, {
        "https://nfce.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfce.svrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfce.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfce.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfce.svrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfce.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
    {"SVRS", false, {
        "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeAutorizacao/NFeAutorizacao4.asmx",
        "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
        "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx",
        "https://nfce-homologacao.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx",
        "https://nfce-homologacao.svrs.rs.gov.br/ws/nfeinutilizacao/nfeinutilizacao4.asmx",
        "https://nfce-homologacao.svrs.rs.gov.br/ws/recepcaoevento/recepcaoevento4.asmx",
    }},
};

// The consumer-facing addresses of one state in both environments. Unlike Authoriser, one row
// holds both, so a state cannot be entered for production alone without the other half being
// visibly absent. Where a state uses the same page for both, as PR, RS, RJ, MS and DF do, the pair
// is simply written twice.
struct ConsumerPair {
  // Two capital letters, matched exactly against the normalised state. Having a row here is
  // unrelated to having one in the authoriser tables: RJ, SC, PA and DF have their own consumer
  // pages although SVRS authorises their documents.
  std::string_view uf;
  // The QR-code address comes first and the consultation address second. Both are plain text, so
  // exchanging them compiles without complaint and would put the wrong one in each place.
  NfceConsumerUrls production;
  // Chosen when the production flag is false. The halves may differ in only one address: GO
  // changes the QR-code address for homologation and keeps the same consultation address.
  NfceConsumerUrls homologation;
};
// The states' NFC-e QR-code and consultation addresses, stored as the states
// publish them: some plain, some secure, four consultation addresses without
// a scheme; they are printed exactly so.
constexpr ConsumerPair kConsumerUrls[] = {
    {"SP",
     {"https://www.nfce.fazenda.sp.gov.br/qrcode", "https://www.nfce.fazenda.sp.gov.br/consulta"},
     {"https://www.homologacao.nfce.fazenda.sp.gov.br/qrcode", "https://www.homologacao.nfce.fazenda.sp.gov.br/consulta"}},
    {"MG",
     {"https://portalsped.fazenda.mg.gov.br/portalnfce/sistema/qrcode.xhtml",
      "https://portalsped.fazenda.mg.gov.br/portalnfce"},
     {"https://hportalsped.fazenda.mg.gov.br/portalnfce/sistema/qrcode.xhtml",
      "https://hportalsped.fazenda.mg.gov.br/portalnfce"}},
    {"PR",
     {"http://www.fazenda.pr.gov.br/nfce/qrcode", "http://www.fazenda.pr.gov.br/nfce/consulta"},
     {"http://www.fazenda.pr.gov.br/nfce/qrcode", "http://www.fazenda.pr.gov.br/nfce/consulta"}},
    {"RS",
     {"https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx", "https://www.sefaz.rs.gov.br/nfce/consulta"},
     {"https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx", "https://www.sefaz.rs.gov.br/nfce/consulta"}},
    {"RJ",
     {"https://consultadfe.fazenda.rj.gov.br/consultaNFCe/QRCode", "www.fazenda.rj.gov.br/nfce/consulta"},
     {"https://consultadfe.fazenda.rj.gov.br/consultaNFCe/QRCode", "www.fazenda.rj.gov.br/nfce/consulta"}},
    {"BA",
     {"http://nfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx", "http://nfe.sefaz.ba.gov.br/servicos/nfce/default.aspx"},
     {"http://hnfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx", "http://hinternet.sefaz.ba.gov.br/nfce/consulta"}},
    {"GO",
     {"https://nfe.sefaz.go.gov.br/nfeweb/sites/nfce/danfeNFCe", "https://www.sefaz.go.gov.br/nfce/consulta"},
     {"https://nfewebhomolog.sefaz.go.gov.br/nfeweb/sites/nfce/danfeNFCe", "https://www.sefaz.go.gov.br/nfce/consulta"}},
    {"PE",
     {"http://nfce.sefaz.pe.gov.br/nfce/consulta", "nfce.sefaz.pe.gov.br/nfce/consulta"},
     {"http://nfcehomolog.sefaz.pe.gov.br/nfce/consulta", "nfcehomolog.sefaz.pe.gov.br/nfce/consulta"}},
    {"MT",
     {"http://www.sefaz.mt.gov.br/nfce/consultanfce", "http://www.sefaz.mt.gov.br/nfce/consultanfce"},
     {"http://homologacao.sefaz.mt.gov.br/nfce/consultanfce", "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce"}},
    {"MS",
     {"http://www.dfe.ms.gov.br/nfce/qrcode", "http://www.dfe.ms.gov.br/nfce/consulta"},
     {"http://www.dfe.ms.gov.br/nfce/qrcode", "http://www.dfe.ms.gov.br/nfce/consulta"}},
    {"AM",
     {"https://sistemas.sefaz.am.gov.br/nfceweb/consultarNFCe.jsp", "www.sefaz.am.gov.br/nfce/consulta"},
     {"https://homnfce.sefaz.am.gov.br/nfceweb/consultarNFCe.jsp", "homnfce.sefaz.am.gov.br/nfce/consulta"}},
    {"SC",
     {"https://sat.sef.sc.gov.br/nfce/consulta", "https://sat.sef.sc.gov.br/nfce/consulta"},
     {"https://hom.sat.sef.sc.gov.br/nfce/consulta", "https://hom.sat.sef.sc.gov.br/nfce/consulta"}},
    {"PA",
     {"https://appnfc.sefa.pa.gov.br/portal/view/consultas/nfce/nfceForm.seam", "www.sefa.pa.gov.br/nfce/consulta"},
     {"https://appnfc.sefa.pa.gov.br/portal-homologacao/view/consultas/nfce/nfceForm.seam",
      "www.sefa.pa.gov.br/nfce/consulta"}},
    {"DF",
     {"http://www.fazenda.df.gov.br/nfce/qrcode", "http://www.fazenda.df.gov.br/nfce/consulta"},
     {"http://www.fazenda.df.gov.br/nfce/qrcode", "http://www.fazenda.df.gov.br/nfce/consulta"}},
};
// The SVRS NFC-e portal, for every other state, in both environments.
constexpr NfceConsumerUrls kSvrsConsumerUrls = {"https://dfe-portal.svrs.rs.gov.br/nfce/qrcode",
                                                "https://dfe-portal.svrs.rs.gov.br/nfce/consulta"};

// The 26 states and the Federal District with their two-digit IBGE codes. The table is read in
// both directions, by uf_ibge_code and by uf_of_ibge_code, so a letter pair and a number must each
// occur only once; with a duplicate the first entry would win. The searches are linear and don't
// rely on the ascending order.
constexpr std::pair<std::string_view, uint32_t> kIbgeCodes[] = {
    {"RO", 11}, {"AC", 12}, {"AM", 13}, {"RR", 14}, {"PA", 15}, {"AP", 16}, {"TO", 17}, {"MA", 21}, {"PI", 22},
    {"CE", 23}, {"RN", 24}, {"PB", 25}, {"PE", 26}, {"AL", 27}, {"SE", 28}, {"BA", 29}, {"MG", 31}, {"ES", 32},
    {"RJ", 33}, {"SP", 35}, {"PR", 41}, {"SC", 42}, {"RS", 43}, {"MS", 50}, {"MT", 51}, {"GO", 52}, {"DF", 53},
};

// Trimmed of Unicode white space, a-z upper-cased, everything else as it is.
std::string normalized(std::string_view s) { return common::ascii_upper(common::trim_unicode_ws(s)); }

// Takes the table as a reference to an array so that its length N is deduced, which lets the same
// code serve kModel55 and kModel65 although they differ in size. The result points into a constant
// table with static storage, so it stays valid for the whole run and nobody has to free it.
template <size_t N>
const Authoriser* find(const Authoriser (&table)[N], std::string_view key, bool production) {
  // Both halves of the key have to match. For SP in homologation the first SP row is passed over
  // because its flag is true, and the second is returned. The first match ends the search, so a
  // repeated row further down would have no effect.
  for (const auto& a : table)
    if (a.key == key && a.production == production) return &a;
  // Null means that this table has no such row, which is an ordinary outcome for a state served by
  // another authoriser. Callers either test for it or ask for a key known to be in the table.
  return nullptr;
}

// The row of the table that serves the state: its own, a neighbour's, or SVRS.
const Authoriser& authoriser(std::string_view uf, bool nfce, bool production) {
  // NFC-e has its own table, and the rules for who serves whom differ from those for the NF-e. BA
  // and PE, for example, have their own row in kModel55 but none in kModel65, so their NFC-e goes
  // to SVRS while their NF-e stays at home.
  if (nfce) {
    // Only a two-letter text can be a state. Anything else, the empty text included, skips the
    // search and gets the SVRS row below.
    if (uf.size() == 2) {
      // GO takes its NFC-e at the same addresses as its NF-e, so its row is borrowed from
      // kModel55. This has to come before the search in kModel65: that table has no GO row, and
      // the state would otherwise end at SVRS. The dereference relies on kModel55 keeping both GO
      // rows.
      if (uf == "GO") return *find(kModel55, "GO", production);
      if (uf != "SVRS")
        if (const Authoriser* own = find(kModel65, uf, production)) return *own;
    }
    // The fallback for states without an NFC-e row, such as RJ, SC or BA, and for unknown text. It
    // is dereferenced untested, so both SVRS rows must remain in kModel65.
    return *find(kModel65, "SVRS", production);
  }
  // From here on the NF-e rules apply. The length test also keeps the shared authorisers' keys
  // from being matched as states: a caller passing "SVAN" doesn't get the SVAN row but falls
  // through to SVRS.
  if (uf.size() == 2) {
    // MA is the one state sent to SVAN, and only for this model; its NFC-e goes to SVRS. It has no
    // row under its own letters, so without this line the search below would fail and the NF-e
    // would go to SVRS as well. Both SVAN rows must exist, since the result isn't tested.
    if (uf == "MA") return *find(kModel55, "SVAN", production);
    // A state with its own authoriser is found here. For "SP" in production this is the first row
    // of the table; for "RJ" the result is null and control goes on to the fallback.
    if (const Authoriser* own = find(kModel55, uf, production)) return *own;
  }
  // Serves the remaining states and any text that isn't a state. An unknown state is therefore not
  // reported as an error; a caller that needs to refuse one has to check it beforehand.
  return *find(kModel55, "SVRS", production);
}

// Expects a state that is already normalised, since the comparison is exact: "sp" would miss its
// row and get the shared portal. Both callers pass the text through normalized first. The pair is
// returned by value.
NfceConsumerUrls consumer_urls(std::string_view uf, bool production) {
  // The keys of this table all have two letters, so for a text of any other length the search
  // could find nothing and is skipped.
  if (uf.size() == 2)
    for (const auto& p : kConsumerUrls)
      if (p.uf == uf) return production ? p.production : p.homologation;
  // Reached by states without a row, such as ES or CE, and by unknown text. The production flag
  // plays no part here, because the shared portal has one pair of addresses for both environments.
  return kSvrsConsumerUrls;
}

}  // namespace

// Decides the environment for sefaz_service_url. Production must be named explicitly: "2", an
// empty text or any word not listed counts as homologation, so a mistyped setting ends in the test
// environment and not in the real one.
bool is_production_env(std::string_view ambiente) {
  // Blanks around the value and the case of a-z don't matter: " producao " becomes "PRODUCAO" and
  // is accepted.
  const std::string a = normalized(ambiente);
  // The word is accepted with and without its accents. Because normalized raises only a-z, the
  // accented spelling matches when its two accented letters already arrive as capitals.
  return a == "1" || a == "PRODUCAO" || a == "PRODUÇÃO";
}

// Gives only the consumer addresses, for callers that already know the environment as a flag. With
// the same state and environment it returns the same pair that sefaz_service_url places in its
// result.
NfceConsumerUrls nfce_qrcode_urls(std::string_view uf, bool production) {
  // The normalised text is a temporary that lives until the call has finished, which is long
  // enough because the pair comes from the constant tables and doesn't refer to it.
  return consumer_urls(normalized(uf), production);
}

// Gathers everything a caller needs for one state, model and environment. Traced for " ba ", "65"
// and "1": the state becomes "BA", the environment is production, kModel65 has no BA row, so the
// six services are those of SVRS, while the two consumer addresses are BA's own. No input makes it
// fail; unknown values take the fallbacks of the functions it calls.
SefazEndpoints sefaz_service_url(std::string_view uf, std::string_view modelo, std::string_view ambiente) {
  // Normalised once and used for both lookups below, so the services and the consumer addresses
  // are chosen from the same state text.
  const std::string state = normalized(uf);
  const bool production = is_production_env(ambiente);
  // Looked up whatever the model is, so a result for an NF-e carries the NFC-e addresses of the
  // state too.
  const NfceConsumerUrls consumer = consumer_urls(state, production);
  // Only "65", after trimming, selects the NFC-e. Every other value, an empty one or "065"
  // included, is treated as an NF-e.
  const bool nfce = common::trim_unicode_ws(modelo) == "65";
  // Refers to the array inside the constant table, not to a copy. The reference is sound because
  // authoriser returns a row with static storage.
  const auto& s = authoriser(state, nfce, production).services;
  // Filled by position: the fields of SefazEndpoints have to be declared in the order of the
  // services array, followed by the QR-code and the consultation address. Reordering either side
  // still compiles but would post messages to the wrong service.
  return {s[0], s[1], s[2], s[3], s[4], s[5], consumer.qrcodeUrl, consumer.consultaUrl};
}

// The numeric code for a state's letters, in any case and with blanks around them: " mg " gives
// 31.
uint32_t uf_ibge_code(std::string_view uf) {
  const std::string state = normalized(uf);
  // Compares with the whole text, so a state's full name or a shared authoriser's key finds no
  // entry.
  for (auto [key, code] : kIbgeCodes)
    if (key == state) return code;
  // An unknown or empty state yields 35, the code of SP, and not an error. The caller can't tell
  // this from a real "SP", and going back through uf_of_ibge_code would give "SP" as well, so
  // input that may be wrong has to be checked before the call.
  return 35;
}

// The reverse of uf_ibge_code for the codes in the table: 31 gives "MG". The view refers to a
// string literal, so it can be kept without copying.
std::string_view uf_of_ibge_code(uint32_t code) {
  // The code has to be the two-digit number alone; a longer number that merely starts with a
  // state's code doesn't match.
  for (auto [key, c] : kIbgeCodes)
    if (c == code) return key;
  // Here an unknown code is visible, unlike in uf_ibge_code: 0 or 99 gives an empty view, which
  // the caller can test for.
  return {};
}

// Every service address of both models and both environments in one sequence, for callers that
// need to go over all of them and not look one up. The consumer addresses for QR codes and
// consultation are not part of it.
std::span<const std::string_view> all_sefaz_service_addresses() {
  // Built on the first call and kept afterwards. The language guarantees that a local static is
  // initialised once even if several threads arrive together, and being const it can then be read
  // by all of them without a lock.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    // The NF-e rows come first, each contributing its six services in field order: 24 rows give
    // 144 addresses. Only views are copied; the characters stay in the constant tables.
    for (const auto& a : kModel55) v.insert(v.end(), a.services.begin(), a.services.end());
    // The 16 NFC-e rows add 96 more, for 240 in all. A row added to either table shows up here
    // without further change.
    for (const auto& a : kModel65) v.insert(v.end(), a.services.begin(), a.services.end());
    return v;
  }();
  // The span doesn't own the list. It remains valid because the vector is static and never changes
  // size after it is built; a plain local vector would be gone on return.
  return all;
}

}  // namespace qv::fiscal

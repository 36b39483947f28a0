#pragma once
// Where a fiscal document of a given state, model and environment is sent:
// the authoriser's six web services and the state's two NFC-e consumer
// addresses, all from constant tables. None of these fails; any text is
// accepted, and what is not a known state goes to the virtual authoriser
// of Rio Grande do Sul.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace qv::fiscal {

struct SefazEndpoints {
  std::string_view autorizacao;        // NFeAutorizacao4
  std::string_view retAutorizacao;     // NFeRetAutorizacao4
  std::string_view consultaProtocolo;  // NFeConsultaProtocolo4
  std::string_view statusServico;      // NFeStatusServico4
  std::string_view inutilizacao;       // NFeInutilizacao4
  std::string_view recepcaoEvento;     // NFeRecepcaoEvento4
  std::string_view qrcodeUrl;          // base of the NFC-e QR code
  std::string_view consultaUrl;        // the NFC-e "urlChave"
};

struct NfceConsumerUrls {
  std::string_view qrcodeUrl;
  std::string_view consultaUrl;
};

// "1", "PRODUCAO" or "PRODUÇÃO" once trimmed and with a-z upper-cased.
bool is_production_env(std::string_view ambiente);
SefazEndpoints sefaz_service_url(std::string_view uf, std::string_view modelo, std::string_view ambiente);
NfceConsumerUrls nfce_qrcode_urls(std::string_view uf, bool production);
// 35 (SP) for anything that is not one of the 27 units.
uint32_t uf_ibge_code(std::string_view uf);
// The unit of an IBGE state code, empty for a code that is none.
std::string_view uf_of_ibge_code(uint32_t code);

// The national services, at their published addresses: the DF-e
// distribution and the national event reception (recipient manifestation)
// by environment, and the GTIN registry, which has one for both.
inline constexpr std::string_view kDistDfeProduction =
    "https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx";
inline constexpr std::string_view kDistDfeHomologation =
    "https://hom1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx";
inline constexpr std::string_view kNationalEventProduction =
    "https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx";
inline constexpr std::string_view kNationalEventHomologation =
    "https://hom1.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx";
inline constexpr std::string_view kGtinRegistry = "https://dfe-servico.svrs.rs.gov.br/ws/ccgConsGTIN/ccgConsGTIN.asmx";

// Every web-service address of the tables, for checks that walk them all.
std::span<const std::string_view> all_sefaz_service_addresses();

}  // namespace qv::fiscal

#pragma once
// The SEFAZ web services the system calls: each message in its SOAP 1.2
// envelope, posted over mutual TLS with the company certificate (25 s), the
// reply handed to the SEFAZ readers. Rejections and HTTP error statuses are
// replies, not failures: only a failed exchange is an error text, and so is
// an authorisation reply (batch or receipt) without a cStat.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"

namespace qv::fiscal {

// A status, event or voiding reply without a cStat: the raw reply goes to the log.
inline constexpr std::string_view kSefazUnreadable =
    "Resposta da SEFAZ ilegível; o documento não foi autorizado. Tente novamente.";

// "<soap12:Envelope ...><soap12:Body><wrapper xmlns=namespace>content</wrapper></soap12:Body></soap12:Envelope>"
std::string soap_envelope(std::string_view wrapper, std::string_view ns, std::string_view content);
// The same without the wrapper: the content carries its own.
std::string soap_envelope_bare(std::string_view content);

std::string envi_nfe_message(std::uint64_t batch, std::string_view signed_nfe);
std::string cons_stat_serv_message(std::string_view uf, std::string_view ambiente);
std::string env_evento_message(std::uint64_t batch, std::string_view signed_evento);
// The distributable authorised NF-e: the signed NFe, then its protNFe.
std::string wrap_nfe_proc(std::string_view signed_nfe, std::string_view prot_nfe);
// The 8, 12, 13 or 14 digits of a GTIN, any other character dropped.
std::expected<std::string, std::string> gtin_query_digits(std::string_view gtin);

// The post, within `timeout_seconds` (the services' 25 s unless a caller
// that asks again on its own needs less).
std::expected<FiscalHttpResponse, std::string> sefaz_soap_post(const FiscalCertificate& certificate,
                                                               std::string_view url, std::string_view action,
                                                               std::string_view envelope, int timeout_seconds = 25);

std::expected<SefazResponse, std::string> sefaz_autorizacao(std::string_view uf, std::string_view modelo,
                                                            std::string_view ambiente, std::string_view signed_nfe,
                                                            std::uint64_t batch, const FiscalCertificate& certificate);
// The result of a batch the authoriser answered 103 or 105 for, by its
// receipt number (NFeRetAutorizacao4).
std::string cons_reci_nfe_message(std::string_view ambiente, std::string_view recibo);
std::expected<SefazResponse, std::string> sefaz_ret_autorizacao(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente, std::string_view recibo,
                                                                const FiscalCertificate& certificate);
// What the authoriser holds under an access key (NFeConsultaProtocolo4): an
// authorised document answers 100 or 150 with its protNFe, an unknown key
// 217. A reply without a cStat is a failed call, as for the authorisation.
std::string cons_sit_nfe_message(std::string_view ambiente, std::string_view chave);
std::expected<SefazResponse, std::string> sefaz_consulta_protocolo(std::string_view uf, std::string_view modelo,
                                                                   std::string_view ambiente, std::string_view chave,
                                                                   const FiscalCertificate& certificate,
                                                                   int timeout_seconds = 25);
// {"cStat","dhRecbto","endpoint","httpStatus","success","xMotivo"}, sorted.
std::expected<nlohmann::json, std::string> sefaz_status_servico(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente,
                                                                const FiscalCertificate& certificate);
std::expected<SefazResponse, std::string> sefaz_recepcao_evento(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente,
                                                                std::string_view signed_evento, std::uint64_t batch,
                                                                bool national, const FiscalCertificate& certificate);
std::expected<SefazResponse, std::string> sefaz_inutilizacao(std::string_view uf, std::string_view modelo,
                                                             std::string_view ambiente, std::string_view signed_inut,
                                                             const FiscalCertificate& certificate);
std::expected<DistDfeResponse, std::string> sefaz_dist_dfe(std::string_view ambiente, std::string_view dist_dfe_int,
                                                           const FiscalCertificate& certificate);
std::expected<GtinRegistryInfo, std::string> sefaz_consulta_gtin(const FiscalCertificate& certificate,
                                                                 std::string_view gtin);

}  // namespace qv::fiscal

/*
 * Builds the SEFAZ requests and sends them over SOAP 1.2 with the client certificate. For most
 * services call_raw wraps the inner XML, sefaz_soap_post sends it and parse_sefaz_response reads
 * the reply; call and authorisation_call then turn a reply without a cStat into an error. The
 * distribution and GTIN queries shape their bodies differently, so they use sefaz_soap_post
 * directly with their own parsers. A refusal that carries a cStat comes back as a value, not as an
 * error.
 */
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "fiscal/sefaz/sefaz_endpoints.hpp"

namespace qv::fiscal {

namespace {

constexpr std::string_view kWsdl = "http://www.portalfiscal.inf.br/nfe/wsdl/";
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap12:Envelope "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>";
constexpr std::string_view kEnvelopeEnd = "</soap12:Body></soap12:Envelope>";
constexpr int kSefazTimeoutSeconds = 25;

std::string wsdl(std::string_view rest) { return std::string(kWsdl) + std::string(rest); }

std::expected<SefazResponse, std::string> call_raw(const FiscalCertificate& certificate, std::string_view url,
                                                   std::string_view service, std::string_view operation,
                                                   std::string_view content, int timeout_seconds) {
  // The namespace serves twice: as the xmlns of nfeDadosMsg and, with the operation added, as the
  // SOAP action. For the status query the action ends in NFeStatusServico4/nfeStatusServicoNF, so
  // a misspelled service name would break both.
  const std::string ns = wsdl(service);
  auto r = sefaz_soap_post(certificate, url, ns + "/" + std::string(operation),
                           soap_envelope("nfeDadosMsg", ns, content), timeout_seconds);
  if (!r) return std::unexpected(r.error());
  return parse_sefaz_response(r->status, r->body);
}

// What the reply said is kept for whoever looks into it; the operator reads
// that it could not be read.
void log_unreadable(std::string_view url, const SefazResponse& r) {
  // The views need not be NUL-terminated, so their lengths go in as int precisions. The 4096-byte
  // cap bounds the log entry and keeps the body's length within int.
  std::fprintf(stderr, "[Quintavelor Fiscal] Resposta da SEFAZ sem cStat (%.*s, HTTP %u): %.*s\n",
               static_cast<int>(url.size()), url.data(), static_cast<unsigned>(r.httpStatus),
               static_cast<int>(std::min<std::size_t>(r.rawXml.size(), 4096)), r.rawXml.data());
}

// A reply without a cStat (an error page, a SOAP fault, a cut body) says
// nothing of the request: it failed, in words.
std::expected<SefazResponse, std::string> call(const FiscalCertificate& certificate, std::string_view url,
                                               std::string_view service, std::string_view operation,
                                               std::string_view content, int timeout_seconds = kSefazTimeoutSeconds) {
  auto r = call_raw(certificate, url, service, operation, content, timeout_seconds);
  // A transport error has no response to look at and passes through unchanged. The test is on
  // cStat and not on the HTTP status, so an HTTP 500 whose body holds a cStat still counts as an
  // answer.
  if (r && r->cStat.empty()) {
    log_unreadable(url, *r);
    return std::unexpected(std::string(kSefazUnreadable));
  }
  return r;
}

// A gateway's error page or a bare 5xx carries no cStat: it says nothing of
// the document, so the call failed as if no answer had come back, and the
// document takes the road of a lost connection instead of a rejection.
std::expected<SefazResponse, std::string> authorisation_call(const FiscalCertificate& certificate,
                                                             std::string_view url, std::string_view service,
                                                             std::string_view operation, std::string_view content,
                                                             int timeout_seconds = kSefazTimeoutSeconds) {
  auto r = call_raw(certificate, url, service, operation, content, timeout_seconds);
  if (r && r->cStat.empty()) {
    log_unreadable(url, *r);
    // Unlike the fixed text in call, this message names the endpoint and the status: an HTML page
    // sent with HTTP 502 gives a text ending in "HTTP 502 sem cStat."
    return std::unexpected(fmt::format("Resposta inválida da SEFAZ ({}): HTTP {} sem cStat.", url, r->httpStatus));
  }
  return r;
}

}  // namespace

// The wrapper text is written into both the opening and the closing tag, so it must be a bare
// element name without attributes. Content goes in unescaped and must not bring an XML
// declaration, since the envelope starts with one.
std::string soap_envelope(std::string_view wrapper, std::string_view ns, std::string_view content) {
  return fmt::format("{}<{} xmlns=\"{}\">{}</{}>{}", kEnvelopeStart, wrapper, ns, content, wrapper, kEnvelopeEnd);
}

std::string soap_envelope_bare(std::string_view content) {
  return fmt::format("{}{}{}", kEnvelopeStart, content, kEnvelopeEnd);
}

std::string envi_nfe_message(std::uint64_t batch, std::string_view signed_nfe) {
  // indSinc 1 asks for the result in the same reply rather than a receipt to query later. The
  // signed invoice is inserted byte for byte, because rewriting it could break its signature.
  return fmt::format(
      "<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><idLote>{}</idLote><indSinc>1</indSinc>{}"
      "</enviNFe>",
      batch, signed_nfe);
}

std::string cons_stat_serv_message(std::string_view uf, std::string_view ambiente) {
  // An ambiente that is_production_env does not accept goes out as 2, the test environment. The
  // state code is padded to two digits.
  return fmt::format(
      "<consStatServ xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>{}</tpAmb><cUF>{:02}</cUF>"
      "<xServ>STATUS</xServ></consStatServ>",
      is_production_env(ambiente) ? "1" : "2", uf_ibge_code(uf));
}

std::string env_evento_message(std::uint64_t batch, std::string_view signed_evento) {
  return fmt::format(
      "<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><idLote>{}</idLote>{}</envEvento>", batch,
      signed_evento);
}

// Joins the invoice and its protocol, in this order. prot_nfe is a whole protNFe element, such as
// SefazResponse::protNFe holds. Neither part may start with an XML declaration, since XML allows
// one only at the very start and it is written here.
std::string wrap_nfe_proc(std::string_view signed_nfe, std::string_view prot_nfe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
      "versao=\"4.00\">{}{}</nfeProc>",
      signed_nfe, prot_nfe);
}

std::expected<std::string, std::string> gtin_query_digits(std::string_view gtin) {
  std::string digits;
  // Separators are dropped before the length is tested: "789 1234 567895" leaves 13 digits and
  // passes, while "SEM GTIN" leaves none and fails. The check digit is not computed.
  for (char c : gtin)
    if (c >= '0' && c <= '9') digits += c;
  const auto n = digits.size();
  if (n != 8 && n != 12 && n != 13 && n != 14) return std::unexpected("GTIN inválido para consulta SEFAZ CCG.");
  return digits;
}

std::expected<FiscalHttpResponse, std::string> sefaz_soap_post(const FiscalCertificate& certificate,
                                                               std::string_view url, std::string_view action,
                                                               std::string_view envelope, int timeout_seconds) {
  // SOAP 1.2 carries the action as a parameter of Content-Type, not in a separate SOAPAction
  // header as SOAP 1.1 does.
  const HttpHeaders headers = {
      {"Content-Type", "application/soap+xml; charset=utf-8; action=\"" + std::string(action) + "\""},
      {"Accept", "application/soap+xml, text/xml, */*"},
  };
  auto r = fiscal_mtls_post(certificate, url, headers, envelope, timeout_seconds);
  if (!r) return std::unexpected("Erro de comunicação mTLS com a SEFAZ (" + std::string(url) + "): " + r.error());
  return r;
}

std::expected<SefazResponse, std::string> sefaz_autorizacao(std::string_view uf, std::string_view modelo,
                                                            std::string_view ambiente, std::string_view signed_nfe,
                                                            std::uint64_t batch, const FiscalCertificate& certificate) {
  // Success here means that an answer with a cStat arrived, not that the invoice was authorised.
  // An error can leave the outcome unknown, since the request may have reached SEFAZ before the
  // reply was lost.
  return authorisation_call(certificate, sefaz_service_url(uf, modelo, ambiente).autorizacao, "NFeAutorizacao4",
                            "nfeAutorizacaoLote", envi_nfe_message(batch, signed_nfe));
}

std::string cons_reci_nfe_message(std::string_view ambiente, std::string_view recibo) {
  return fmt::format(
      "<consReciNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>{}</tpAmb><nRec>{}</nRec>"
      "</consReciNFe>",
      is_production_env(ambiente) ? "1" : "2", recibo);
}

std::expected<SefazResponse, std::string> sefaz_ret_autorizacao(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente, std::string_view recibo,
                                                                const FiscalCertificate& certificate) {
  // Goes through authorisation_call too, so an error page met while asking for the result is not
  // taken for a rejection of the batch.
  return authorisation_call(certificate, sefaz_service_url(uf, modelo, ambiente).retAutorizacao,
                            "NFeRetAutorizacao4", "nfeRetAutorizacaoLote", cons_reci_nfe_message(ambiente, recibo));
}

std::string cons_sit_nfe_message(std::string_view ambiente, std::string_view chave) {
  return fmt::format(
      "<consSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>{}</tpAmb>"
      "<xServ>CONSULTAR</xServ><chNFe>{}</chNFe></consSitNFe>",
      is_production_env(ambiente) ? "1" : "2", chave);
}

std::expected<SefazResponse, std::string> sefaz_consulta_protocolo(std::string_view uf, std::string_view modelo,
                                                                   std::string_view ambiente, std::string_view chave,
                                                                   const FiscalCertificate& certificate,
                                                                   int timeout_seconds) {
  // An answer without a cStat is an error here, so it cannot be mistaken for an invoice that SEFAZ
  // does not know.
  return authorisation_call(certificate, sefaz_service_url(uf, modelo, ambiente).consultaProtocolo,
                            "NFeConsultaProtocolo4", "nfeConsultaNF", cons_sit_nfe_message(ambiente, chave),
                            timeout_seconds);
}

std::expected<nlohmann::json, std::string> sefaz_status_servico(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente,
                                                                const FiscalCertificate& certificate) {
  const std::string_view url = sefaz_service_url(uf, modelo, ambiente).statusServico;
  auto r = call(certificate, url, "NFeStatusServico4", "nfeStatusServicoNF", cons_stat_serv_message(uf, ambiente));
  if (!r) return std::unexpected(r.error());
  nlohmann::json j = nlohmann::json::object();  // members come out sorted
  // 107 is SEFAZ's code for a service in operation. Another cStat gives success false in a normal
  // result; the error path is left for calls that brought no readable answer.
  j["success"] = r->cStat == "107";
  j["httpStatus"] = r->httpStatus;
  j["endpoint"] = std::string(url);
  j["cStat"] = r->cStat;
  j["xMotivo"] = r->xMotivo;
  j["dhRecbto"] = r->dhRecbto;
  return j;
}

std::expected<SefazResponse, std::string> sefaz_recepcao_evento(std::string_view uf, std::string_view modelo,
                                                                std::string_view ambiente,
                                                                std::string_view signed_evento, std::uint64_t batch,
                                                                bool national, const FiscalCertificate& certificate) {
  // With national set, uf and modelo play no part: ambiente alone picks between the two national
  // endpoints. Otherwise the three together choose the service.
  const std::string_view url =
      national ? (is_production_env(ambiente) ? kNationalEventProduction : kNationalEventHomologation)
               : sefaz_service_url(uf, modelo, ambiente).recepcaoEvento;
  return call(certificate, url, "NFeRecepcaoEvento4", "nfeRecepcaoEvento", env_evento_message(batch, signed_evento));
}

std::expected<SefazResponse, std::string> sefaz_inutilizacao(std::string_view uf, std::string_view modelo,
                                                             std::string_view ambiente, std::string_view signed_inut,
                                                             const FiscalCertificate& certificate) {
  // This service has no builder or batch number here: signed_inut must already be the complete
  // signed message with its namespace.
  return call(certificate, sefaz_service_url(uf, modelo, ambiente).inutilizacao, "NFeInutilizacao4",
              "nfeInutilizacaoNF", signed_inut);
}

std::expected<DistDfeResponse, std::string> sefaz_dist_dfe(std::string_view ambiente, std::string_view dist_dfe_int,
                                                           const FiscalCertificate& certificate) {
  const std::string_view url = is_production_env(ambiente) ? kDistDfeProduction : kDistDfeHomologation;
  // call_raw puts nfeDadosMsg directly in the SOAP body; here the operation element stands around
  // it and declares the namespace, hence the bare envelope. dist_dfe_int has to declare its own
  // namespace, or it would inherit the service's.
  const std::string content =
      "<nfeDistDFeInteresse xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe\"><nfeDadosMsg>" +
      std::string(dist_dfe_int) + "</nfeDadosMsg></nfeDistDFeInteresse>";
  auto r = sefaz_soap_post(certificate, url, wsdl("NFeDistribuicaoDFe/nfeDistDFeInteresse"),
                           soap_envelope_bare(content));
  if (!r) return std::unexpected(r.error());
  // No test for a cStat is made on this path: a body without one yields an empty cStat, so the
  // caller has to look at that field before reading an empty list as no new documents.
  return parse_dist_dfe_response(r->body);
}

std::expected<GtinRegistryInfo, std::string> sefaz_consulta_gtin(const FiscalCertificate& certificate,
                                                                 std::string_view gtin) {
  // Tested before anything is sent, so a bad GTIN costs no request. As only digits come out, the
  // value needs no escaping in the XML.
  auto digits = gtin_query_digits(gtin);
  if (!digits) return std::unexpected(digits.error());
  const std::string content =
      "<nfeDadosMsg><consGTIN xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><GTIN>" + *digits +
      "</GTIN></consGTIN></nfeDadosMsg>";
  // soap_envelope supplies ccgConsGTIN as the outer element, whose default namespace nfeDadosMsg
  // inherits; consGTIN then declares its own.
  auto r = sefaz_soap_post(certificate, kGtinRegistry, wsdl("ccgConsGTIN/ccgConsGTIN"),
                           soap_envelope("ccgConsGTIN", wsdl("ccgConsGTIN"), content));
  if (!r) return std::unexpected(r.error());
  return parse_gtin_response(r->body);
}

}  // namespace qv::fiscal

#pragma once
// The NFS-e DPS of one service (unsigned, one line) and its submission to the
// national NFS-e API: signed, gzipped, Base64 in a JSON body, posted over
// mutual TLS, with one second attempt without the provider's municipal
// registration when the API answers E0120.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fiscal/certificates/fiscal_certificate.hpp"

namespace qv::fiscal {

struct DpsXml {
  std::string id;  // the Id of infDPS, 45 characters
  std::string xml;
  std::uint64_t number = 0;
  double service_value = 0;
  std::int32_t series = 0;
};

using DpsClock = std::function<std::chrono::system_clock::time_point()>;

// From the company record (load_fiscal_company) and the emission request.
// Fails only on the provider's CNPJ (first) and on the service value.
std::expected<DpsXml, std::string> build_dps_xml(const nlohmann::json& company, const nlohmann::json& request,
                                                 std::int32_t series, std::uint64_t number,
                                                 const DpsClock& clock = std::chrono::system_clock::now);

// The DPS without the "<IM>" element of "<prest>", or nothing when it has none.
std::optional<std::string> dps_without_provider_im(std::string_view xml);

// The text after any byte-order marks and its old declaration, behind the
// standard UTF-8 declaration.
std::string normalize_xml_declaration(std::string_view xml);

nlohmann::json adn_raw_reply(std::string_view body);

// The unpacked NFS-e of a reply is refused past this size (it comes from
// outside: a small gzip member can inflate without bound).
inline constexpr std::size_t kAdnNfseXmlLimit = std::size_t{10} << 20;

// The national API's base URLs (ending in "/SefinNacional"): settings,
// QUINTAVELOR_ADN_URL_PRODUCAO and QUINTAVELOR_ADN_URL_HOMOLOGACAO, with the
// published addresses as defaults.
std::string adn_base_url(bool production);

// One attempt: the success flag and the reply object ("success",
// "httpStatus", "endpoint", "chaveAcesso", "digestValue", "xmlDpsAssinado",
// "xmlNfse", "response").
std::expected<nlohmann::json, std::string> adn_post_dps(std::string_view url, std::string_view dps_xml,
                                                        const FiscalCertificate& certificate);

// The environment text is the company's "ambiente".
std::expected<nlohmann::json, std::string> adn_submit_dps(std::string_view ambiente, std::string_view dps_xml,
                                                          const FiscalCertificate& certificate);

}  // namespace qv::fiscal

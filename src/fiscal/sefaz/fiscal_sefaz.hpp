#pragma once
// The readers of SEFAZ replies. Tags are found by plain text search, so only
// tags written without a namespace prefix are seen (the replies declare their
// namespace as the default one); only the distribution's document list is read
// as XML events. The readers never judge an outcome: the caller decides what a
// cStat means.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fiscal {

struct SefazResponse {
  std::string cStat;
  std::string xMotivo;
  std::string nProt;
  std::string dhRecbto;  // or the scope's dhRegEvento when it has no dhRecbto
  std::string rawXml;    // the whole body, unchanged
  std::optional<std::string> protNFe;
  uint16_t httpStatus = 0;
};

struct DistDfeDocument {
  std::string nsu;
  std::string schema;
  std::string xml;
  std::string chNFe;
  std::string cnpj;
  std::string xNome;
  std::string dhEmi;
  std::string cSitNFe;
  double vNF = 0;
  bool fullXml = false;
};

struct DistDfeResponse {
  std::string cStat;
  std::string xMotivo;
  std::string ultNSU;
  std::string maxNSU;
  std::vector<DistDfeDocument> documents;
  // The size limit below ended the list: what followed the last kept
  // document is still to be asked for, so ultNSU is no cursor then.
  bool cutBySize = false;
};

struct GtinRegistryInfo {
  std::string cStat;
  std::string xMotivo;
  std::string GTIN;
  std::string tpGTIN;
  std::string xProd;
  std::string NCM;
  std::string CEST;
};

inline constexpr std::string_view kGtinReplyInvalid =
    "Resposta inválida ou vazia do webservice SEFAZ CCG (ccgConsGTIN).";

// A docZip that inflates past this is dropped like one that does not decode;
// once one reply's documents pass the total, the list ends there (cutBySize).
inline constexpr size_t kMaxDocZipBytes = size_t{16} << 20;
inline constexpr size_t kMaxDistDocumentsBytes = size_t{64} << 20;

// From the first "<" + tag to the end of the first "</" + tag + ">" after it.
std::optional<std::string_view> extract_xml_element(std::string_view xml, std::string_view tag);
// The trimmed text between the first "<tag>" and the next "</tag>"; empty when not found.
std::string xml_tag_text(std::string_view xml, std::string_view tag);

SefazResponse parse_sefaz_response(uint16_t http_status, std::string_view body);
DistDfeResponse parse_dist_dfe_response(std::string_view body);
std::expected<GtinRegistryInfo, std::string> parse_gtin_response(std::string_view body);

// RFC 1952, one member, CRC and length checked; nothing when the result would pass `limit`.
std::optional<std::string> gunzip_bounded(std::string_view gz, size_t limit);
// RFC 4648 standard alphabet with its padding, nothing else allowed.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace qv::fiscal

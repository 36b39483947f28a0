#pragma once
// The NF-e (model 55) and NFC-e (model 65) document of layout 4.00, written
// from fixed text templates in the order of the published schema: the access
// key, the NFC-e QR code and its supplementary element, the items with their
// tax groups, the totals and payments. Pure functions of their inputs, the
// clock and the kernel's random source; only the product completion reads
// the database.
//
// Whatever the payload holds, the document written passes the schema: free
// texts lose what the schema's text type cannot carry and are cut to the
// element's length, codes outside the schema's lists take their fallback.
// The authoriser refuses an invalid document (225) and its number is spent
// all the same.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/product_fiscal.hpp"

namespace qv::fiscal {

using json = nlohmann::json;

// The tax-reform totals of the document as the reform computation gives
// them, each rounded to cents; the writer reads the base, CBS and the two IBS
// amounts for the additional information.
using RtcDocumentTotals = RtcSummary;

struct NfeXmlResult {
  std::string chave;        // 44 digits
  std::string xml;          // unsigned, no XML declaration
  std::string dh_emi;       // as written in ide
  std::optional<std::string> qrcode;  // NFC-e only
  double vnf = 0;
  uint32_t numero = 0;
  uint32_t serie = 0;
  int dia_emissao = 1;      // local day of the month of dhEmi
};

inline constexpr std::string_view kVerProc = "Quintavelor-1.0.37";
inline constexpr std::string_view kNfeNamespace = "http://www.portalfiscal.inf.br/nfe";

// The 44-digit key: the fields reduced modulo their widths, the CNPJ's digits
// padded to 14, and the modulo-11 check digit.
std::string nfe_access_key(uint32_t cuf, std::string_view aamm, std::string_view cnpj, std::string_view modelo,
                           uint32_t serie, uint32_t numero, uint32_t tp_emis, uint32_t cnf);
// The check digit of a key body (digits only are weighed).
int nfe_check_digit(std::string_view body);

// The QR code text, version 2: online, or offline with the day, the total and
// the hexadecimal of the signature's digest text.
std::string build_nfce_qrcode(std::string_view uf, std::string_view ambiente, std::string_view chave,
                              std::string_view csc_id, std::string_view csc, bool offline, int dia, double vnf,
                              std::string_view digest);

struct NfceSupl {
  std::string xml;
  std::string qrcode;
};
// The signed document with its infNFeSupl replaced by one carrying the
// offline QR code of this digest; every other byte kept.
NfceSupl append_nfce_supl(std::string_view signed_xml, std::string_view uf, std::string_view ambiente,
                          std::string_view chave, std::string_view csc_id, std::string_view csc, int dia, double vnf,
                          std::string_view digest);

// Payload readers of the writer: a number (text with "," or "." as the
// point, untrimmed) and an integer (text trimmed, optional sign).
double arg_f64_or_xml(const json& object, std::string_view key, double dflt);
int64_t arg_i64_or_xml(const json& object, std::string_view key, int64_t dflt);

// "<name>escaped text</name>", or nothing for a blank text.
std::string xml_opt_tag(std::string_view name, std::string_view text);
// One detPag of the pag group; the amount in cents.
std::string build_det_pag(std::string_view tpag, int64_t cents);

// What each item of the payload carries in the document, in payload order:
// vProd, its share of the discount (its own, or the document's spread),
// its freight and its share of the other charges. The reform base of the
// emission is taken from these, so it is the net value the document declares.
struct NfeItemShare {
  double vprod = 0, vdesc = 0, vfrete = 0, voutro = 0;
};
std::vector<NfeItemShare> nfe_item_shares(const json& payload);

// The unsigned document, or the writer's refusal.
std::expected<NfeXmlResult, std::string> build_nfe_xml(const json& company, const json& payload,
                                                       std::string_view modelo, uint32_t serie, uint32_t numero,
                                                       const RtcDocumentTotals& rtc, bool contingencia);
// The shop's own text of an infCpl that build_nfe_xml wrote: the reform line
// it appends (and its " | " separator) taken off, so writing the text again
// does not repeat it. Any other text comes back unchanged.
std::string without_reform_line(std::string_view inf_cpl);

// Fills the item's missing fiscal keys from its product's fiscal data; a
// lookup failure leaves the item as it was.
void fill_item_fiscal_from_product(const db::DbPool& pool, json& item);
// The same from a product's fiscal data already read.
void fill_item_fiscal_from_record(const ProductFiscal& product, json& item);

// ---------------------------------------------------------------- events, voiding, distribution
// The messages besides the documents, in the order of their schemas, with no
// white space and no declaration. Free texts (justifications, corrections)
// are fitted to the schemas' text type: control characters and characters
// beyond U+00FF become blanks, blanks at both ends go, the rest is escaped.

// The `evento` envelope around a `detEvento`: Id "ID" + code + 44 key digits
// + the sequence padded to 2.
std::expected<std::string, std::string> build_evento_xml(uint32_t c_orgao, std::string_view ambiente,
                                                         std::string_view cnpj, std::string_view chave,
                                                         std::string_view tp_evento, uint32_t sequencia,
                                                         std::string_view det_evento);
std::string cancel_det_evento(std::string_view protocolo, std::string_view justificativa);
std::string cce_det_evento(std::string_view correcao);

struct ManifestDetail {
  std::string descricao;
  std::string det_evento;
};
ManifestDetail manifest_det_evento(std::string_view tp_evento, std::optional<std::string_view> justificativa);

// The `inutNFe` request: Id "ID" + cUF + year + CNPJ + model + series(3) +
// first(9) + last(9).
std::expected<std::string, std::string> build_inut_xml(std::string_view uf, std::string_view ambiente,
                                                       std::string_view cnpj, std::string_view modelo, uint32_t serie,
                                                       uint32_t numero_inicial, uint32_t numero_final,
                                                       std::string_view justificativa);
std::expected<std::string, std::string> build_dist_dfe_xml(std::string_view uf, std::string_view ambiente,
                                                           std::string_view cnpj,
                                                           std::optional<std::string_view> ult_nsu,
                                                           std::optional<std::string_view> chave);

// The texts the builders refuse with.
inline constexpr std::string_view kEventKeysInvalid =
    "CNPJ (14 dígitos) e Chave de Acesso (44 dígitos) são obrigatórios para o evento.";
inline constexpr std::string_view kInutCnpjInvalid = "CNPJ da empresa inválido para inutilização.";
inline constexpr std::string_view kInutJustificationShort =
    "Justificativa de inutilização deve ter no mínimo 15 caracteres.";
inline constexpr std::string_view kDistCnpjInvalid = "CNPJ inválido para consulta DistDFe (MD-e).";
inline constexpr std::string_view kCceConditions =
    "A Carta de Correcao e disciplinada pelo paragrafo 1o-A do art. 7o do Convenio S/N, de 15 de dezembro de 1970 e "
    "pode ser utilizada para regularizacao de erro ocorrido na emissao de documento fiscal, desde que o erro nao "
    "esteja relacionado com: I - as variaveis que determinam o valor do imposto tais como: base de calculo, "
    "aliquota, diferenca de preco, quantidade, valor da operacao ou da prestacao; II - a correcao de dados "
    "cadastrais que implique mudanca do remetente ou do destinatario; III - a data de emissao ou de saida.";

// A free text as the events carry it (see above), not escaped.
std::string event_text(std::string_view text);

}  // namespace qv::fiscal

#pragma once
// The printable pages of stored fiscal documents: one self-contained HTML
// text with its CSS in the head, which the screen that asked prints through
// the web view. The readers take values out of the stored XML by plain text
// search (first occurrence wins), and a page never fails: what is missing
// shows the page's default.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal::danfe {

// The trimmed text between the first "<tag>" and the next "</tag>", the five
// predefined entities decoded; empty when either is missing.
std::string xml_tag_text(std::string_view xml, std::string_view tag);
// xml_tag_text of `child` inside the first "<parent" ... "</parent>".
std::string xml_child_text(std::string_view xml, std::string_view parent, std::string_view child);
// Each "<det" ... "</det>" span in order; stops at a "<det" with no "</det>" after it.
std::vector<std::string> xml_det_blocks(std::string_view xml);

// "R$ 1234,50": two decimals, comma, no thousands separator.
std::string format_brl(double value);
// The digits in groups of four joined by one space.
std::string format_access_key(std::string_view key);
// ddd.ddd.ddd-dd for 11 digits, dd.ddd.ddd/dddd-dd for 14, else the text trimmed.
std::string format_cpf_cnpj(std::string_view text);

// The DANFE of an NFC-e: a receipt for an 80 mm roll (or 58 mm), with the
// emitter and its address, each item's code, quantity, unit value and total,
// the totals, the payments and the change, the consumer, the number and the
// authorisation, the key and its consultation address, and the QR code.
std::string render_danfe_nfce_html(const nlohmann::json& document, const nlohmann::json& company,
                                   std::string_view xml, int paper_mm = 80);

// The DANFE of an NF-e (model 55): one A4 page.
std::string render_danfe_nfe_html(const nlohmann::json& document, const nlohmann::json& company,
                                  std::string_view xml);

// The DANFSe of a national NFS-e: one A4 page whose values come from the
// NFS-e first, then the DPS that was sent, then the document and company.
std::string render_danfse_html(const nlohmann::json& document, const nlohmann::json& company,
                               std::string_view dps_xml, std::string_view nfse_xml);

// Where the DANFSe sends its reader to check the invoice: the national
// portal's host (scheme included) of production or of the restricted
// production, settings QUINTAVELOR_NFSE_CONSULTA_PRODUCAO and
// QUINTAVELOR_NFSE_CONSULTA_HOMOLOGACAO over the published hosts.
std::string nfse_consultation_host(bool production);

}  // namespace qv::fiscal::danfe

namespace qv::fiscal {

// "fiscal.documents.danfe": {"success": true, "modelo", "html"}, or the failure text;
// an NFC-e's page is for a 58 mm roll when the payload's "papel" is "58mm".
std::expected<nlohmann::json, std::string> fiscal_document_danfe(const db::DbPool& pool,
                                                                 const nlohmann::json& payload);

}  // namespace qv::fiscal

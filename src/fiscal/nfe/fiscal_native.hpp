#pragma once
// The operations on documents already stored and on the SEFAZ services
// around them: the transmission of the offline-contingency NFC-e, the status
// of the authoriser, a document's stored XML, the cancellation, the
// correction letter, and the voiding of number ranges with its list.
//
// Two terminals share the database, so the guards live there: a contingency
// document is sent only while its row is held (a row another transmission
// holds is passed over), and a cancellation or a correction letter holds the
// document row from its status read to its store, so one document is never
// cancelled twice nor two letters given one sequence number.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

// "fiscal.documents.transmitContingency": {"success", "transmitidas",
// "rejeitadas", "detalhes", "message"}.
std::expected<nlohmann::json, std::string> transmit_contingency_documents(const db::DbPool& pool,
                                                                          const nlohmann::json& payload);
// "fiscal.sefaz.status": the status service's reply for the NFC-e ("65")
// or the NF-e.
std::expected<nlohmann::json, std::string> fiscal_sefaz_status(const db::DbPool& pool, const nlohmann::json& payload);
// "fiscal.documents.xml": {"success", "chaveAcesso", "tipoDoc", "xmlEnvio", "xmlProtocolo"}.
std::expected<nlohmann::json, std::string> fiscal_document_xml(const db::DbPool& pool, const nlohmann::json& payload);
// "fiscal.documents.cancel": event 110111, or the local cancellation of a
// simulated document.
std::expected<nlohmann::json, std::string> cancel_fiscal_document(const db::DbPool& pool,
                                                                  const nlohmann::json& payload);
// "fiscal.documents.cce": event 110110, sequences 1 to 20 per NF-e.
std::expected<nlohmann::json, std::string> send_correction_letter(const db::DbPool& pool,
                                                                  const nlohmann::json& payload);
// "fiscal.documents.inutilizar": one voiding request, stored homologated or rejected.
std::expected<nlohmann::json, std::string> void_number_range(const db::DbPool& pool, const nlohmann::json& payload);
// "fiscal.documents.inutilizacoes.list": the 100 newest voiding attempts.
std::expected<nlohmann::json, std::string> list_voidings(const db::DbPool& pool);

// Texts of the refusals before anything is built or sent.
inline constexpr std::string_view kCancelNoId = "Identificador do documento fiscal não fornecido.";
inline constexpr std::string_view kCancelShortJustification =
    "A justificativa de cancelamento deve ter no mínimo 15 caracteres.";
inline constexpr std::string_view kJustificationTooLong = "A justificativa deve ter no máximo 255 caracteres.";
inline constexpr std::string_view kAlreadyCancelled = "Documento já se encontra cancelado.";
inline constexpr std::string_view kCceNoId = "Informe o documento NF-e para emitir a Carta de Correção.";
inline constexpr std::string_view kCceTextLength = "O texto da Carta de Correção deve ter entre 15 e 1000 caracteres.";
inline constexpr std::string_view kCceOnlyNfe = "Carta de Correção (CC-e) é permitida apenas para NF-e Modelo 55.";
inline constexpr std::string_view kCceOnlyAuthorised = "Somente NF-e autorizada pode receber Carta de Correção.";
inline constexpr std::string_view kCceLimit = "Limite legal de 20 Cartas de Correção por NF-e atingido.";
inline constexpr std::string_view kVoidingRange =
    "Informe uma faixa numérica válida (Número Inicial <= Número Final).";
inline constexpr std::string_view kXmlNoId = "Informe o ID do documento fiscal.";
inline constexpr std::string_view kDocumentNotFound = "Documento fiscal não encontrado.";

}  // namespace qv::fiscal

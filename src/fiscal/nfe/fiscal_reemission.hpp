#pragma once
// A rejected NF-e, NFC-e or NFS-e is never corrected in place: its row and
// the XML that was sent are read back into a flat payload the review dialog
// shows, and the reviewed payload goes through the ordinary emitters under a
// new number. The rejected row stays, and becomes "SUBSTITUIDO" once the new
// document is authorised.
//
// The stored XML is read by plain text search, as the system wrote it: the
// first occurrence wins, nesting is not followed, an element written with
// attributes is not found by its value reader, nothing is validated.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

// The trimmed text between the first "<tag>" and the next "</tag>", its five
// references decoded in one pass; empty when either is missing.
std::string xml_tag_value(std::string_view xml, std::string_view tag);
// From the first "<tag" (attributes allowed, a longer name too) to the end of
// the first "</tag>" after it; empty when either is missing.
std::string xml_element_text(std::string_view xml, std::string_view tag);

struct RejectedDocument {
  int64_t id = 0;
  std::string tipoDoc, modelo;
  int64_t serie = 0, numero = 0;
  std::string chave, ambiente, status, cStat, motivo, destCnpjCpf, destNome;
  double valorTotal = 0;
  int64_t origemVendaId = 0, origemOsId = 0;
  std::string xmlEnvio, xmlProtocolo;
};

// Only a "REJEITADO" or "ERRO" row (any case, blanks around) passes.
std::expected<RejectedDocument, std::string> load_rejected_document(const db::DbPool& pool, int64_t id);
// The `ReemissionPayload`; `company` may be null. Never fails.
nlohmann::json rebuild_emission_payload(const RejectedDocument& doc, const nlohmann::json* company);

// "fiscal.documents.reemitPreview" and "fiscal.documents.reemit".
std::expected<nlohmann::json, std::string> reemission_preview(const db::DbPool& pool, const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> reemit_fiscal_document(const db::DbPool& pool,
                                                                  const nlohmann::json& payload);

inline constexpr std::string_view kReemitNoId = "Informe o ID do documento fiscal rejeitado.";
inline constexpr std::string_view kReemitNotFound = "Documento fiscal não encontrado.";
inline constexpr std::string_view kReemitNoItems =
    "Não foi possível recuperar os itens da nota rejeitada. Emita novamente pela aba Emissão NF-e / PDV.";

}  // namespace qv::fiscal

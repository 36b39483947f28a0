#pragma once
// The recipient side of the NF-e: what suppliers issued to the company's CNPJ,
// learned from the national distribution service one request at a time (by
// the last NSU, or by one access key), kept one row per key in
// MDE_NOTAS_RECEBIDAS; and the company's manifestation about one of them,
// sent to the national event reception (never a state's), which after an
// awareness or a confirmation releases the full XML to the next distribution.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

// "fiscal.mde.sync": {"success", "cStat", "xMotivo", "ultNsu", "maxNsu",
// "novasNotas", "totalRetornados"}.
std::expected<nlohmann::json, std::string> sync_received_nfe(const db::DbPool& pool, const nlohmann::json& payload);
// "fiscal.mde.list": the 200 newest received NF-e.
std::expected<nlohmann::json, std::string> list_received_nfe(const db::DbPool& pool);
// "fiscal.mde.xml": {"success", "chaveAcesso", "xml"}.
std::expected<nlohmann::json, std::string> received_nfe_xml(const db::DbPool& pool, const nlohmann::json& payload);
// "fiscal.mde.manifest": {"success", "manifestacao", "protocolo",
// "baixouXmlCompleto", "message"}; a rejection is a failure.
std::expected<nlohmann::json, std::string> manifest_received_nfe(const db::DbPool& pool,
                                                                 const nlohmann::json& payload);

inline constexpr std::string_view kMdeKeyInvalid = "Chave de acesso inválida.";
inline constexpr std::string_view kMdeXmlNotYet =
    "XML completo ainda não baixado. Envie 'Ciência da Operação' e sincronize novamente para liberar o download do "
    "XML completo pela SEFAZ.";
// The national service refuses 210240 outside the event schema's 15 to 255.
inline constexpr std::string_view kMdeJustificationLength =
    "A justificativa da operação não realizada deve ter entre 15 e 255 caracteres.";

}  // namespace qv::fiscal

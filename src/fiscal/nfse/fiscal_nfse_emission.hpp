#pragma once
// The national NFS-e of a service: the DPS numbered from the company's own
// sequence, signed and sent to the national service, its answer stored as a
// DOCUMENTOS_FISCAIS row of type and model "NFSE" with the DANFSe of an
// authorised invoice or the diagnosis of a refused one; and the lookup of a
// service order's authorised NFS-e.
//
// One NFS-e emission at a time: the company row stays locked from the
// duplicate check and the reading of NUMERO_NFSE until the new row and the
// advanced counter commit together, so two emissions never share a number
// and two for one service order give one invoice. A refusal before the
// national service is called leaves nothing behind.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"

namespace qv::fiscal {

// "fiscal.nfse.emit": the `NfseEmissionResult`, or the failure text.
std::expected<nlohmann::json, std::string> emit_nfse(const db::DbPool& pool, const nlohmann::json& payload);

// "fiscal.nfse.byOs": {"found": false}, or the latest authorised NFS-e of the order.
std::expected<nlohmann::json, std::string> nfse_by_service_order(const db::DbPool& pool, const nlohmann::json& payload);

}  // namespace qv::fiscal

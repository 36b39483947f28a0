#pragma once
// Local checks before an NF-e or NFC-e is signed and sent, reported with the
// authority's own rejection codes so the user fixes the data before the state
// web service refuses the note; and the MEI rule for the NFC-e.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"

namespace qv::fiscal {

struct PrevalidationResult {
  nlohmann::json errors = nlohmann::json::array();    // "bloqueios"
  nlohmann::json warnings = nlohmann::json::array();  // "avisos"
  bool ok = true;
};

// model "65" checks an NFC-e, anything else an NF-e. Never fails and touches
// no database; without a certificate the certificate and CSC rules are skipped.
PrevalidationResult prevalidate_fiscal_document(const nlohmann::json& company, const nlohmann::json& document,
                                                std::string_view model, const FiscalCertificate* certificate,
                                                bool simulated, bool offline);

// "regimeTributario", else "regime_tributario", else "crt" is 4, MEI, CRT4,
// SIMEI or SIMPLES_MEI (trimmed, any ASCII case).
bool is_mei_company(const nlohmann::json& company);

// The emission's refusal of an NFC-e for an MEI company.
nlohmann::json mei_nfce_block_reply(const nlohmann::json& company, int64_t series, int64_t number);

// "fiscal.rejection.prevalidate".
std::expected<nlohmann::json, std::string> run_prevalidation(const db::DbPool& pool, const nlohmann::json& request);

}  // namespace qv::fiscal

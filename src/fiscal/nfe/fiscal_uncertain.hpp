#pragma once
// An NF-e or NFC-e whose send came back without an answer (a time-out, a cut after
// the request left) may be authorised all the same. Its first key, number
// and signed XML stay on a row of their own, STATUS "PENDENTE_CONSULTA",
// until the authoriser is asked for that key: authorised, the row takes the
// protocol and is the sale's document; unknown (217), the row is marked
// "NAO_RECEBIDO" and its number waits in the list of numbers to void. An
// NFC-e goes on in contingency meanwhile; an NF-e, which has none, waits:
// the next NF-e asks for it before taking a number.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"

namespace qv::fiscal {

inline constexpr std::string_view kPendingStatus = "PENDENTE_CONSULTA";
inline constexpr std::string_view kNotReceivedStatus = "NAO_RECEBIDO";
// A contingency copy that was never sent, for the first attempt proved authorised.
inline constexpr std::string_view kReplacedStatus = "SUBSTITUIDA";

struct UncertainOutcome {
  std::optional<SefazResponse> answer;  // none: no answer in the time allowed
  std::string error;                    // the last failure when none
};

// The protocol query for `chave`, asked again for about 5 s while it gets no
// answer (the call itself fails, or answers without a cStat).
UncertainOutcome query_uncertain_key(std::string_view uf, std::string_view modelo, std::string_view ambiente,
                                     std::string_view chave, const FiscalCertificate& certificate);

// The row `id` ("PENDENTE_CONSULTA") takes the authorisation: its protocol,
// the nfeProc of its XML and that protNFe.
std::expected<void, std::string> adopt_authorised(const db::DbPool& pool, int64_t id, const std::string& signed_xml,
                                                  const SefazResponse& answer);

// In the caller's transaction: the row `id`, while "PENDENTE_CONSULTA",
// becomes "NAO_RECEBIDO" and its number joins the voiding list. A row already
// moved by another settlement (or no longer pending) queues nothing, so the
// number is listed once however many settle it at the same instant.
db::ClientResult<void> settle_not_received(db::Tx& tx, int64_t id, std::string_view modelo, uint32_t serie,
                                           uint32_t numero, std::string_view ambiente);

// In the caller's transaction: the number joins the voiding list as a
// pending entry (STATUS "PENDENTE"), unless it is already there.
db::ClientResult<void> queue_number_to_void(db::Tx& tx, std::string_view modelo, uint32_t serie, uint32_t numero,
                                            std::string_view ambiente);

// Before a new document of `modelo` takes a number: every attempt of that
// model and environment still "PENDENTE_CONSULTA" is asked for by its key and
// settled (authorised, adopted; unknown, marked and its number queued to
// void). One that still gets no answer is the refusal, in the shop's words:
// the new document might be that one's double.
std::expected<void, std::string> settle_open_attempts(const db::DbPool& pool, std::string_view modelo,
                                                     std::string_view uf, std::string_view ambiente,
                                                     const FiscalCertificate& certificate);

// The 44 digits after "chNFe:" in a duplicate's reason (539), else empty.
std::string duplicate_key_of(std::string_view motivo);

}  // namespace qv::fiscal

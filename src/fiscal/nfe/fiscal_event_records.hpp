#pragma once
// The events the SEFAZ registered, one FISCAL_EVENTOS row each, and the
// document status writes that go with them. Texts are cut by characters to
// their columns. The cancellation and the correction letter write inside the
// caller's transaction, which holds the document row from the status read
// on; the manifestation and the substitution run on a pooled connection,
// each statement committing by itself.

#include <cstdint>
#include <string_view>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"

namespace qv::fiscal {

struct EventOutcome {
  std::string_view protocolo;
  std::string_view mensagem;  // the result message, cStat " - " xMotivo
  std::string_view cstat;
  std::string_view xml;       // the signed evento; empty for a simulated one
};

// The document becomes "CANCELADO", then its cancellation row is added.
db::ClientResult<void> store_cancellation_event(db::Tx& tx, int64_t documento_id, std::string_view chave,
                                                std::string_view justificativa, const EventOutcome& outcome);
db::ClientResult<void> store_correction_letter_event(db::Tx& tx, int64_t documento_id, std::string_view chave,
                                                     int64_t sequencia, std::string_view correcao,
                                                     const EventOutcome& outcome);
// The received NF-e gets its manifestation state, then the manifestation's
// row is added (MOTIVO = cStat " - " xMotivo, cut to its column).
db::DbResult<void> store_manifestation_event(const db::DbPool& pool, std::string_view chave,
                                             std::string_view manifestacao, std::string_view tp_evento,
                                             std::string_view descricao, std::string_view cstat,
                                             std::string_view x_motivo, std::string_view protocolo,
                                             std::string_view xml);
// A rejected ("REJEITADO" or "ERRO") document becomes "SUBSTITUIDO"; any
// other one is left as it is, without failure.
db::DbResult<void> mark_document_substituted(const db::DbPool& pool, int64_t documento_id, std::string_view motivo);

}  // namespace qv::fiscal

/*
 * Settles documents that were sent without an answer by asking the authoriser for their access key
 * and moving their DOCUMENTOS_FISCAIS row to match. settle_open_attempts drives the work: it reads
 * the pending rows in ID order, asks for each through query_uncertain_key, and passes the answer
 * to adopt_authorised (100 or 150) or to settle_not_received (217), which also queues the number
 * for voiding. Another answer, or none, ends the run with a refusal. The network query runs with
 * no transaction open here, so the STATUS condition of each UPDATE is what guards against two
 * settlements at once.
 */
#include "fiscal/nfe/fiscal_uncertain.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "db/transaction.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"

namespace qv::fiscal {

namespace {

// queue_number_to_void stores this reason for model 65 and the next one for the other models, as
// only the NFC-e goes on in contingency.
constexpr std::string_view kVoidReason =
    "Numero transmitido sem resposta e desconhecido da SEFAZ; a venda seguiu em contingencia sob outro numero";
constexpr std::string_view kVoidReasonNfe =
    "Numero transmitido sem resposta e desconhecido da SEFAZ; a NF-e sera emitida sob outro numero";

// The year of the moment of queueing, in local time. tm_year counts from 1900, so 126 gives 2026
// and then "26".
std::string two_digit_year() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}", (local.tm_year + 1900) % 100);
}

}  // namespace

UncertainOutcome query_uncertain_key(std::string_view uf, std::string_view modelo, std::string_view ambiente,
                                     std::string_view chave, const FiscalCertificate& certificate) {
  UncertainOutcome out;
  // The deadline is read only after a failed attempt, so one attempt is certain and the last may
  // run past 5 s. A failure at 4.9 s sleeps until 5.6 s, the time left is raised to the 2 s
  // minimum, and the call can end near 7.6 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Each attempt is held to the time left, so a stalled service costs
    // seconds, not the 25 s of a transmission.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    auto r = sefaz_consulta_protocolo(uf, modelo, ambiente, chave, certificate,
                                      static_cast<int>(std::max<int64_t>(left.count(), 2)));
    if (r) {
      out.answer = std::move(*r);
      return out;
    }
    // Only the last failure is kept. If a later attempt succeeds, this text stays in the outcome,
    // so callers must test `answer` and not `error`.
    out.error = std::move(r.error());
    if (std::chrono::steady_clock::now() >= deadline) return out;
  }
}

std::expected<void, std::string> adopt_authorised(const db::DbPool& pool, int64_t id, const std::string& signed_xml,
                                                  const SefazResponse& answer) {
  // Without a protNFe there is nothing to wrap: the signed XML is stored alone and XML_PROTOCOLO
  // gets an empty text.
  const std::string stored = answer.protNFe ? wrap_nfe_proc(signed_xml, *answer.protNFe) : signed_xml;
  const db::Param p[] = {answer.nProt,
                         common::first_chars(answer.cStat + " - " + answer.xMotivo, 250),
                         common::first_chars(answer.cStat, 16),
                         stored,
                         answer.protNFe.value_or(""),
                         id};
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    // NAO_RECEBIDO is accepted as well, so a row already given up can still take a late
    // authorisation. A row in another status does not match and keeps its data. The update and the
    // delete share one transaction, so the number cannot stay queued for voiding beside a stored
    // authorisation.
    auto up = tx.exec(
        "UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'AUTORIZADO', PROTOCOLO = ?, MOTIVO_STATUS = ?, CSTAT = ?, "
        "REJEICAO_CATEGORIA = '', DATA_AUTORIZACAO = CURRENT_TIMESTAMP, XML_ENVIO = ?, XML_PROTOCOLO = ? "
        "WHERE ID = ? AND STATUS IN ('PENDENTE_CONSULTA', 'NAO_RECEBIDO')",
        p);
    if (!up) return up;
    // A number once thought unknown to the authoriser is no longer to be voided.
    const db::Param q[] = {id};
    // Only an entry for exactly this number goes, with both ends of its range equal to it. A range
    // such as 10 to 12 that contains the number stays in the list.
    return tx.exec(
        "DELETE FROM FISCAL_INUTILIZACOES i WHERE i.STATUS = 'PENDENTE' AND EXISTS (SELECT 1 FROM "
        "DOCUMENTOS_FISCAIS d WHERE d.ID = ? AND d.MODELO = i.MODELO AND d.SERIE = i.SERIE AND "
        "d.NUMERO = i.NUMERO_INICIAL AND d.NUMERO = i.NUMERO_FINAL)",
        q);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return {};
}

db::ClientResult<void> settle_not_received(db::Tx& tx, int64_t id, std::string_view modelo, uint32_t serie,
                                           uint32_t numero, std::string_view ambiente) {
  const db::Param p[] = {std::string("Chave desconhecida da SEFAZ (217) após falha de comunicação: número a inutilizar."),
                         id};
  // The row's own move out of "PENDENTE_CONSULTA" is the guard: it locks the
  // row, so of two settlements at once the second meets the first's lock (and
  // is rolled back), or, started after it, changes nothing and queues
  // nothing. The voiding list's own check cannot see an entry another
  // transaction has not committed yet, nor one already sent and refused.
  auto moved = tx.exec_count(
      "UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'NAO_RECEBIDO', MOTIVO_STATUS = ?, CSTAT = '217' "
      "WHERE ID = ? AND STATUS = 'PENDENTE_CONSULTA'",
      p);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved == 0) return {};
  // The mark and the queue entry belong to the same transaction, so the caller must roll back on
  // an error here, or the row would be marked with no number queued.
  return queue_number_to_void(tx, modelo, serie, numero, ambiente);
}

db::ClientResult<void> queue_number_to_void(db::Tx& tx, std::string_view modelo, uint32_t serie, uint32_t numero,
                                            std::string_view ambiente) {
  // The number is bound twice because the search is by range: 105 is already there if an entry
  // covers 100 to 110. Entries in a status other than the two listed do not count, so such a
  // number can be queued again.
  const db::Param q[] = {std::string(modelo), int64_t{serie}, int64_t{numero}, int64_t{numero}};
  auto there = tx.query_one(
      "SELECT FIRST 1 ID FROM FISCAL_INUTILIZACOES WHERE MODELO = ? AND SERIE = ? AND NUMERO_INICIAL <= ? AND "
      "NUMERO_FINAL >= ? AND STATUS IN ('PENDENTE', 'HOMOLOGADA')",
      q);
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) return {};
  const db::Param p[] = {std::string(modelo), int64_t{serie},           int64_t{numero},
                         int64_t{numero},     two_digit_year(),         std::string(ambiente),
                         std::string(modelo == "65" ? kVoidReason : kVoidReasonNfe)};
  return tx.exec(
      "INSERT INTO FISCAL_INUTILIZACOES (MODELO, SERIE, NUMERO_INICIAL, NUMERO_FINAL, ANO, AMBIENTE, JUSTIFICATIVA, "
      "STATUS) VALUES (?, ?, ?, ?, ?, ?, ?, 'PENDENTE')",
      p);
}

std::expected<void, std::string> settle_open_attempts(const db::DbPool& pool, std::string_view modelo,
                                                     std::string_view uf, std::string_view ambiente,
                                                     const FiscalCertificate& certificate) {
  const db::Param q[] = {std::string(modelo), std::string(ambiente)};
  auto open = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT ID, CHAVE_ACESSO, XML_ENVIO, SERIE, NUMERO FROM DOCUMENTOS_FISCAIS WHERE MODELO = ? AND AMBIENTE = ? "
        "AND STATUS = 'PENDENTE_CONSULTA' ORDER BY ID",
        q);
  });
  if (!open) return std::unexpected(db::db_error_message(open.error()));
  for (const auto& row : *open) {
    // The column positions follow the SELECT above: 0 ID, 1 key, 2 XML, 3 series, 4 number. Change
    // both together.
    const int64_t id = rows::row_col_i64(row, 0);
    const std::string chave = rows::row_col_text(row, 1);
    const int64_t numero = rows::row_col_i64(row, 4);
    const UncertainOutcome found = query_uncertain_key(uf, modelo, ambiente, chave, certificate);
    if (found.answer && (found.answer->cStat == "100" || found.answer->cStat == "150")) {
      // If the authorisation cannot be saved, the run stops and the failed transaction leaves the
      // row pending, so the next call asks for the key again.
      if (auto a = adopt_authorised(pool, id, rows::row_col_text(row, 2), *found.answer); !a)
        return std::unexpected(fmt::format("A NF-e nº {} (chave {}) foi autorizada na SEFAZ, mas não foi possível "
                                           "gravar a autorização: {}",
                                           numero, chave, a.error()));
      continue;
    }
    if (found.answer && found.answer->cStat == "217") {
      // Another emission settling the same row at once: its lock is met, this
      // work rolled back, and run again it finds the row settled.
      auto r = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2,
                                             [&](db::Tx& tx) -> db::ClientResult<void> {
                                               return settle_not_received(
                                                   tx, id, modelo, static_cast<uint32_t>(rows::row_col_i64(row, 3)),
                                                   static_cast<uint32_t>(numero), ambiente);
                                             });
      if (!r) return std::unexpected(db::db_error_message(r.error()));
      continue;
    }
    // Reached with no answer and also with a cStat other than 100, 150 or 217, which is then
    // quoted in the message. Rows settled earlier in the loop stay settled, each having its own
    // transaction; later ones wait for the next call.
    return std::unexpected(fmt::format(
        "A NF-e nº {} (chave {}) foi transmitida sem resposta e a SEFAZ ainda não confirmou o resultado{}. Nenhuma "
        "nova NF-e é emitida antes dessa confirmação, para não duplicar a nota: tente novamente em instantes.",
        numero, chave, found.answer ? " (" + found.answer->cStat + " - " + found.answer->xMotivo + ")" : std::string()));
  }
  return {};
}

// Blanks between "chNFe:" and the first digit are skipped, while a blank or another character
// after a digit ends the key. Fewer than 44 digits give an empty text, never a partial key; digits
// after the 44th are not read.
std::string duplicate_key_of(std::string_view motivo) {
  const auto at = motivo.find("chNFe:");
  if (at == std::string_view::npos) return {};
  std::string digits;
  for (size_t i = at + 6; i < motivo.size() && digits.size() < 44; ++i) {
    const char c = motivo[i];
    if (c >= '0' && c <= '9') digits += c;
    else if (c != ' ' || !digits.empty()) break;
  }
  return digits.size() == 44 ? digits : std::string();
}

}  // namespace qv::fiscal

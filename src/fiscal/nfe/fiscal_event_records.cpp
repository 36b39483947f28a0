#include "fiscal/nfe/fiscal_event_records.hpp"

#include <string>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

std::string cut(std::string_view s, size_t n) { return common::first_chars(s, n); }

}  // namespace

db::ClientResult<void> store_cancellation_event(db::Tx& tx, int64_t documento_id, std::string_view chave,
                                                std::string_view justificativa, const EventOutcome& o) {
  const db::Param up[] = {cut(o.mensagem, 250), cut(justificativa, 250), documento_id};
  if (auto r = tx.exec(
          "UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'CANCELADO', MOTIVO_STATUS = ?, JUSTIFICATIVA_CANCELAMENTO = ? "
          "WHERE ID = ?",
          up);
      !r)
    return r;
  const db::Param ins[] = {documento_id,         std::string(chave),   cut(justificativa, 900),
                           std::string(o.protocolo), cut(o.mensagem, 250), std::string(o.xml),
                           cut(o.cstat, 16)};
  return tx.exec(
      "INSERT INTO FISCAL_EVENTOS (ID_DOCUMENTO, CHAVE_ACESSO, TIPO_EVENTO, SEQUENCIA, DESCRICAO, TEXTO_CORRECAO, "
      "STATUS, PROTOCOLO, MOTIVO, XML_EVENTO, CSTAT) VALUES (?, ?, '110111', 1, 'Cancelamento', ?, 'HOMOLOGADO', ?, "
      "?, ?, ?)",
      ins);
}

db::ClientResult<void> store_correction_letter_event(db::Tx& tx, int64_t documento_id, std::string_view chave,
                                                     int64_t sequencia, std::string_view correcao,
                                                     const EventOutcome& o) {
  const db::Param ins[] = {documento_id,          std::string(chave),   sequencia,
                           std::string(correcao), std::string(o.protocolo), cut(o.mensagem, 250),
                           std::string(o.xml),    cut(o.cstat, 16)};
  return tx.exec(
      "INSERT INTO FISCAL_EVENTOS (ID_DOCUMENTO, CHAVE_ACESSO, TIPO_EVENTO, SEQUENCIA, DESCRICAO, TEXTO_CORRECAO, "
      "STATUS, PROTOCOLO, MOTIVO, XML_EVENTO, CSTAT) VALUES (?, ?, '110110', ?, 'Carta de Correcao', ?, "
      "'HOMOLOGADO', ?, ?, ?, ?)",
      ins);
}

db::DbResult<void> store_manifestation_event(const db::DbPool& pool, std::string_view chave,
                                             std::string_view manifestacao, std::string_view tp_evento,
                                             std::string_view descricao, std::string_view cstat,
                                             std::string_view x_motivo, std::string_view protocolo,
                                             std::string_view xml) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    const db::Param up[] = {std::string(manifestacao), std::string(chave)};
    if (auto r = c.exec("UPDATE MDE_NOTAS_RECEBIDAS SET MANIFESTACAO = ? WHERE CHAVE_ACESSO = ?", up); !r) return r;
    // Cut like the other motives: a long reason must not lose the row of an
    // event the SEFAZ already registered.
    const db::Param ins[] = {std::string(chave),     std::string(tp_evento), std::string(descricao),
                             std::string(protocolo), cut(std::string(cstat) + " - " + std::string(x_motivo), 250),
                             std::string(xml)};
    return c.exec(
        "INSERT INTO FISCAL_EVENTOS (CHAVE_ACESSO, TIPO_EVENTO, SEQUENCIA, DESCRICAO, STATUS, PROTOCOLO, MOTIVO, "
        "XML_EVENTO) VALUES (?, ?, 1, ?, 'HOMOLOGADO', ?, ?, ?)",
        ins);
  });
}

db::DbResult<void> mark_document_substituted(const db::DbPool& pool, int64_t documento_id, std::string_view motivo) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    const db::Param p[] = {cut(motivo, 250), documento_id};
    return c.exec(
        "UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'SUBSTITUIDO', MOTIVO_STATUS = ? WHERE ID = ? AND STATUS IN "
        "('REJEITADO', 'ERRO')",
        p);
  });
}

}  // namespace qv::fiscal

/*
 * Issues one NFS-e and looks up the authorised one of a service order. emit_nfse runs the checks
 * that need no lock first, then does the numbering, the call to the national service, the INSERT
 * and the counter update in one transaction that holds the company row. The `work` lambda and the
 * code after it share the captured locals `sent`, `failure` and `answered`, which decide whether a
 * run may be repeated and which text the caller gets. Authorised and rejected answers are both
 * stored as rows. The DANFSe or the diagnosis is made after that transaction has ended, so
 * building them does not prolong the lock.
 */
#include "fiscal/nfse/fiscal_nfse_emission.hpp"

#include <fmt/format.h>

#include <climits>
#include <ctime>
#include <optional>

#include "common/documents.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/rejections/adn_error.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/nfe/fiscal_danfe.hpp"
#include "fiscal/nfse/fiscal_nfse_adn.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/rejections/rejection_codes.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// As the NF-e emission: read committed, so the emission that waited for the
// company row sees what the one before it stored; the wait covers the
// national service's answer.
constexpr db::TxOptions kNfseTx{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                .rec_version = db::TxOptions::RecVersion::NoRecVersion,
                                .lock_timeout = 90};
// Retries after the first run, so `work` runs at most three times.
constexpr int kLockRetries = 2;

// Gives a reference into `j`, or to one shared null when `j` is no object or lacks the key, so
// callers can test the type without checking presence first. The reference is only good while `j`
// lives: never pass a temporary and keep the result.
const json& member(const json& j, std::string_view key) {
  static const json null_json;
  if (!j.is_object()) return null_json;
  auto it = j.find(key);
  return it == j.end() ? null_json : *it;
}

std::string trimmed_text(const json& j, std::string_view key) {
  const json& v = member(j, key);
  return v.is_string() ? std::string(common::trim_unicode_ws(v.get_ref<const std::string&>())) : std::string();
}

// The unsigned test comes first because nlohmann also reports unsigned values as integers. A
// fraction, a text or a missing key gives `dflt`.
int64_t record_int(const json& company, std::string_view key, int64_t dflt) {
  const json& v = member(company, key);
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  return dflt;
}

// A JSON integer of at least 1 (a fraction, a text or null is none).
std::optional<int64_t> positive_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: 2^63 cast first would turn negative instead of being
    // recognised as too large.
    if (u >= 1 && u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 1) return v.get<int64_t>();
  return std::nullopt;
}

// Keeps the first `n` UTF-8 characters by counting the bytes that are not continuation bytes
// (10xxxxxx). "São" with n = 2 has the bytes S, C3, A3, o: the cut comes at the third starting
// byte, index 3, and gives "Sã" without splitting the two-byte letter.
std::string cut_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  return std::string(s);
}

// The process's local time as 19 characters. It only feeds the rendered DANFSe; the stored row
// takes its times from the database's CURRENT_TIMESTAMP.
std::string local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// What is kept of the national service's answer. It lives outside the transaction, so the answer
// can still be reported when storing it fails.
struct Outcome {
  bool authorised = false;
  std::string status, cstat, motivo, categoria, chave, xml_envio, xml_protocolo;
  json response;  // the national service's answer, null when absent
};

// The refusal for an order that has an authorised NFS-e, if it has one.
template <class Querier>
db::ClientResult<std::optional<std::string>> authorised_nfse_of(Querier& q, int64_t os_id) {
  // A template so that the same query serves a plain connection (the early check) and the open
  // transaction (the check under the lock).
  const db::Param p[] = {os_id};
  auto dup = q.query(
      "SELECT FIRST 1 NUMERO, PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE TIPO_DOC = 'NFSE' AND ORIGEM_OS_ID = ? AND "
      "STATUS = 'AUTORIZADO' ORDER BY ID DESC",
      p);
  if (!dup) return std::unexpected(std::move(dup.error()));
  // The result has three states: a database error, an empty optional when the order is free, or
  // the refusal text.
  if (dup->empty()) return std::optional<std::string>{};
  // The key is read from PROTOCOLO because emit_nfse stores up to 50 characters of it there, while
  // CHAVE_ACESSO gets only 44.
  return fmt::format("Já existe uma NFS-e autorizada (#{} — chave {}) para a OS #{}. Utilize a impressão do DANFSe.",
                     rows::row_col_i64(dup->front(), 0), rows::row_col_text(dup->front(), 1), os_id);
}

}  // namespace

// A rejection by the national service is a normal result with "success" false and a stored row.
// The error side is for refusals made here, a failed call, and database failures.
std::expected<json, std::string> emit_nfse(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));

  // The ORIGEM_OS_ID column holds a 32-bit order id: a larger one is refused
  // before anything is sent, not after the national service answered.
  std::optional<int64_t> os_id;
  // A missing or invalid "osId" is not refused: the invoice is then tied to no order, both
  // duplicate checks are skipped and ORIGEM_OS_ID is stored as 0.
  if (payload.is_object()) os_id = positive_integer(member(payload, "osId"));
  if (os_id && *os_id > INT32_MAX)
    return std::unexpected(fmt::format("OS #{} fora do intervalo aceito pelos documentos fiscais.", *os_id));

  // An order already invoiced is told so first, whatever else is amiss
  // with the company or its certificate.
  if (os_id) {
    // This check holds no lock, so another emission may still slip in after it; the repeat inside
    // `work` is the one that decides.
    auto dup = db::with_connection(pool, [&](db::Connection& c) { return authorised_nfse_of(c, *os_id); });
    if (!dup) return std::unexpected(db::db_error_message(dup.error()));
    if (*dup) return std::unexpected(std::move(**dup));
  }

  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  std::string ambiente = trimmed_text(*company, "ambiente");
  // With no environment configured the invoice goes to homologation, the test environment, rather
  // than to production.
  if (ambiente.empty()) ambiente = "HOMOLOGACAO";
  // Fallbacks only: the EMPRESA_FISCAL row read under the lock normally replaces them.
  const int64_t serie_hint = record_int(*company, "serieNfse", 1);
  const int64_t numero_hint = record_int(*company, "numeroNfse", 1);

  // Loaded before the transaction, so a missing or unreadable certificate is reported without
  // making other emissions wait for the company row.
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));

  // The taker: `tomador` when present (even when it is no object), else `cliente`.
  const json& taker = payload.is_object() && payload.contains("tomador") ? payload["tomador"] : member(payload, "cliente");
  // A taker that is no object leaves name and document empty, the same as an unidentified taker.
  const std::string taker_name = taker.is_object() ? trimmed_text(taker, "nome") : std::string();
  const std::string taker_doc = taker.is_object() ? trimmed_text(taker, "documento") : std::string();
  // A taker's number that fails its check digits, or has neither 11 nor 14
  // digits, would leave the taker out of the DPS while the document row keeps
  // the number: it is refused before a number is used. No number at all is
  // an unidentified taker, which the national service takes.
  if (auto why = common::document_refusal(taker_doc, "do tomador")) return std::unexpected(std::move(*why));

  // Unlike `failure` and `answered`, this is not reset at the start of `work`: once a DPS may have
  // left, no further run is allowed.
  bool sent = false;
  std::string failure;  // a refusal that is no database error
  std::optional<Outcome> answered;
  int64_t serie = serie_hint, numero = numero_hint;
  double valor = 0;

  auto work = [&](db::Tx& tx) -> db::ClientResult<json> {
    failure.clear();
    answered.reset();
    // WITH LOCK makes Firebird hold the company row until the transaction ends, so a second
    // emission waits here and then reads the advanced number.
    auto locked = tx.query_one("SELECT SERIE_NFSE, NUMERO_NFSE FROM EMPRESA_FISCAL WHERE ID = 1 WITH LOCK");
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Set back to the fallbacks on each run, so a retry does not build on values read by the run
    // before it.
    serie = serie_hint;
    numero = numero_hint;
    if (*locked) {
      const auto& r = **locked;
      if (!std::holds_alternative<std::monostate>(r[0].value)) serie = rows::row_col_i64(r, 0);
      // The company record gives the older settings' number while the row
      // was never advanced past 1; a row advanced since wins.
      if (!std::holds_alternative<std::monostate>(r[1].value)) {
        // With a fallback of 57, a stored 1 gives 57, while a stored 58 gives 58 whatever the
        // fallback says.
        const int64_t stored = rows::row_col_i64(r, 1);
        numero = stored < 2 ? numero_hint : stored;
      }
    }
    // Again under the company lock: two emissions for one order at once.
    if (os_id) {
      auto dup = authorised_nfse_of(tx, *os_id);
      if (!dup) return std::unexpected(std::move(dup.error()));
      if (*dup) {
        // The text is also kept in `failure` because the code after the transaction returns it as
        // it stands, ahead of any wording derived from the database error.
        failure = std::move(**dup);
        return std::unexpected(db::sale_validation_error(failure));
      }
    }
    // The upper bound leaves room for the counter: the highest number accepted is 2147483646,
    // whose successor 2147483647 still fits 32 bits.
    if (numero < 1 || numero > INT32_MAX - 1) {
      failure = fmt::format("Número {} da NFS-e fora da faixa aceita: ajuste a numeração nas Configurações Fiscais.",
                            numero);
      return std::unexpected(db::sale_validation_error(failure));
    }

    // Built under the lock because the number becomes part of the XML. A refusal here comes before
    // `sent` is set, so nothing has been submitted.
    auto dps = build_dps_xml(*company, payload, static_cast<int32_t>(serie), static_cast<uint64_t>(numero));
    if (!dps) {
      failure = dps.error();
      return std::unexpected(db::sale_validation_error(failure));
    }
    // The row and the DANFSe take the amount from the built DPS, not from the payload.
    valor = dps->service_value;

    // Set before the call, not after it: a call that ends in an error may still have reached the
    // service, and another run could submit the same DPS twice.
    sent = true;
    auto adn = adn_submit_dps(ambiente, dps->xml, *certificate);
    if (!adn) {
      // An error from the call ends the run before the INSERT and the counter update, so no row is
      // written and NUMERO_NFSE keeps its value.
      failure = adn.error();
      return std::unexpected(db::sale_validation_error(failure));
    }
    Outcome o;
    const json& a = *adn;
    // Only a JSON true counts as authorised. The type is tested first because get<bool>() throws
    // on null or a text.
    o.authorised = member(a, "success").is_boolean() && member(a, "success").get<bool>();
    o.chave = trimmed_text(a, "chaveAcesso");
    o.xml_envio = trimmed_text(a, "xmlDpsAssinado");
    o.response = a.contains("response") ? a["response"] : json();
    if (o.authorised) {
      o.status = "AUTORIZADO";
      // Code and reason of an authorised invoice are fixed here, not read from the answer.
      o.cstat = "100";
      o.motivo = "NFS-e Nacional autorizada pelo ADN.";
      o.xml_protocolo = trimmed_text(a, "xmlNfse");
    } else {
      const json& hs = member(a, "httpStatus");
      int64_t status = hs.is_number_integer() ? hs.get<int64_t>() : 0;
      // Anything outside 0..65535 becomes 0 before the narrowing cast; otherwise 65736 would wrap
      // to 200 and pass for a successful HTTP status.
      if (status < 0 || status > 65535) status = 0;
      const AdnError e = parse_adn_error(static_cast<uint16_t>(status),
                                         o.response.is_null() ? std::nullopt : std::optional<json>(o.response));
      o.status = "REJEITADO";
      o.cstat = e.code.value_or("");
      o.motivo = e.message;
      o.categoria = rejection_category(e.code ? std::optional<std::string_view>(*e.code) : std::nullopt, e.message);
      // For a rejection XML_PROTOCOLO holds the reply as JSON text, not the invoice XML, so
      // readers of the column must look at STATUS first.
      o.xml_protocolo = o.response.is_null() ? std::string() : o.response.dump();
    }
    // Recorded before the INSERT, so a later database failure can still tell the user what the
    // national service decided.
    answered = o;

    // The order must match the 15 placeholders of the INSERT below. Texts are cut to fixed lengths
    // so that a long reason or name does not make the INSERT fail once the service has already
    // answered. CHAVE_ACESSO and PROTOCOLO take the same key, cut at 44 and at 50.
    const db::Param row[] = {int64_t{serie},
                             int64_t{numero},
                             cut_chars(o.chave, 44),
                             o.status,
                             ambiente,
                             cut_chars(o.chave, 50),
                             cut_chars(o.motivo, 250),
                             cut_chars(taker_doc, 18),
                             cut_chars(taker_name, 150),
                             valor,
                             os_id.value_or(0),
                             o.xml_envio,
                             o.xml_protocolo,
                             cut_chars(o.cstat, 16),
                             cut_chars(o.categoria, 24)};
    auto inserted = tx.query_one(
        "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, "
        "DATA_AUTORIZACAO, STATUS, AMBIENTE, PROTOCOLO, MOTIVO_STATUS, DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, "
        "ORIGEM_OS_ID, XML_ENVIO, XML_PROTOCOLO, CSTAT, REJEICAO_CATEGORIA) VALUES ('NFSE', 'NFSE', ?, ?, ?, "
        "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID",
        row);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (!*inserted) return std::unexpected(db::ClientError::other("O documento fiscal gravado não devolveu seu ID."));
    const int64_t id = rows::row_col_i64(**inserted, 0);
    // The counter moves on for a rejected invoice too: if 57 was rejected, its row keeps 57 and
    // the next emission takes 58.
    const db::Param next[] = {numero + 1};
    if (auto up = tx.exec("UPDATE EMPRESA_FISCAL SET NUMERO_NFSE = ? WHERE ID = 1", next); !up)
      return std::unexpected(std::move(up.error()));
    return json{{"id", id}};
  };

  auto stored = db::with_transaction(pool, kNfseTx, work);
  // Only a lock conflict met before sending is tried again. A conflict after that goes straight to
  // the error texts below.
  for (int i = 0; i < kLockRetries && !stored && !sent && db::is_lock_conflict(stored.error()); ++i)
    stored = db::with_transaction(pool, kNfseTx, work);
  if (!stored) {
    // Order matters: a refusal text from `work` comes first, then the plain database error when no
    // answer was received, and last the messages that combine the answer with the failed storing.
    if (!failure.empty()) return std::unexpected(failure);
    const std::string text = db::db_error_message(stored.error());
    if (!answered) return std::unexpected(text);
    // The national service holds the answer although this system lost it.
    if (answered->authorised)
      return std::unexpected(fmt::format("NFS-e Nacional autorizada pelo ADN (chave {}), mas não foi possível gravar "
                                         "o documento: {}",
                                         answered->chave, text));
    return std::unexpected(fmt::format("NFS-e Nacional rejeitada pelo ADN [{}], mas não foi possível gravar o "
                                       "documento: {}",
                                       answered->cstat, text));
  }
  const int64_t id = (*stored)["id"].get<int64_t>();
  // Safe to dereference only because a successful `work` has passed the assignment of `answered`.
  const Outcome& o = *answered;

  std::string danfe_html;
  json rejeicao = nullptr;
  if (o.authorised) {
    const json doc = {{"id", id},
                      {"tipoDoc", "NFSE"},
                      {"modelo", "NFSE"},
                      {"serie", serie},
                      {"numero", numero},
                      {"chaveAcesso", o.chave},
                      {"protocolo", o.chave},
                      {"dataEmissao", local_now()},
                      {"status", "AUTORIZADO"},
                      {"ambiente", ambiente},
                      {"destCnpjCpf", taker_doc},
                      {"destNome", taker_name},
                      {"valorTotal", valor}};
    // Rendered from local values and the full-length key, not from the stored row, whose texts may
    // have been cut.
    danfe_html = danfe::render_danfse_html(doc, *company, o.xml_envio, o.xml_protocolo);
  } else {
    RejectionContext ctx;
    // Left unset when the rejection carried no code, so the diagnosis sees "no code" rather than
    // an empty one.
    if (!o.cstat.empty()) ctx.code = o.cstat;
    ctx.message = o.motivo;
    ctx.sent_xml = o.xml_envio;
    ctx.reply_xml = o.xml_protocolo;
    ctx.model = "NFSE";
    ctx.document_type = "NFSE";
    ctx.access_key = o.chave;
    ctx.environment = ambiente;
    ctx.number = numero;
    ctx.series = serie;
    // Points at the local company record, so the context must not be kept beyond this function.
    ctx.company = &*company;
    rejeicao = build_rejection_diagnosis(ctx);
  }
  // "danfeHtml" is empty for a rejection and "rejeicao" is null for an authorised invoice.
  // "message" repeats "motivo", and "protocolo" repeats the access key.
  return json{{"success", o.authorised},
              {"documentId", id},
              {"tipoDoc", "NFSE"},
              {"modelo", "NFSE"},
              {"chaveAcesso", o.chave},
              {"protocolo", o.chave},
              {"numero", numero},
              {"serie", serie},
              {"status", o.status},
              {"cStat", o.cstat},
              {"motivo", o.motivo},
              {"message", o.motivo},
              {"danfeHtml", danfe_html},
              {"adnResponse", o.response},
              {"rejeicao", rejeicao}};
}

std::expected<json, std::string> nfse_by_service_order(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // Accepts both {"osId": 42} and a bare 42.
  std::optional<int64_t> os_id = payload.is_object() ? positive_integer(member(payload, "osId"))
                                                     : positive_integer(payload);
  // An unusable id is answered as not found, whereas emit_nfse refuses one above the 32-bit range
  // with an error.
  if (!os_id || *os_id > INT32_MAX) return json{{"found", false}};
  auto row = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<db::ResultRow>> {
    const db::Param p[] = {*os_id};
    auto found = c.query(
        "SELECT FIRST 1 ID, NUMERO, SERIE, CHAVE_ACESSO, PROTOCOLO, STATUS, CAST(DATA_EMISSAO AS VARCHAR(24)) FROM "
        "DOCUMENTOS_FISCAIS WHERE TIPO_DOC = 'NFSE' AND ORIGEM_OS_ID = ? AND STATUS = 'AUTORIZADO' ORDER BY ID DESC",
        p);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::optional<db::ResultRow>();
    // The row is moved out of the result, so it can be read after the connection has been handed
    // back.
    return std::optional<db::ResultRow>(std::move(found->front()));
  });
  if (!row) return std::unexpected(db::db_error_message(row.error()));
  if (!*row) return json{{"found", false}};
  const db::ResultRow& r = **row;
  const std::string chave = rows::row_col_text(r, 3);
  const std::string protocolo = rows::row_col_text(r, 4);
  std::string emissao = rows::row_col_text(r, 6);
  // The cast text may carry fractions of a second. The first 19 characters are date and time to
  // the second, and index 10 is the blank between them, replaced by the ISO 8601 "T".
  if (emissao.size() > 19) emissao.resize(19);
  if (emissao.size() > 10 && emissao[10] == ' ') emissao[10] = 'T';
  // The longer of the two stored forms of the key is returned: a 50-character key sits whole in
  // PROTOCOLO but cut to 44 in CHAVE_ACESSO, so PROTOCOLO wins when it is at least as long.
  return json{{"found", true},
              {"id", rows::row_col_i64(r, 0)},
              {"numero", rows::row_col_i64(r, 1)},
              {"serie", rows::row_col_i64(r, 2)},
              {"chaveAcesso", !protocolo.empty() && protocolo.size() >= chave.size() ? protocolo : chave},
              {"protocolo", protocolo},
              {"status", rows::row_col_text(r, 5)},
              {"dataEmissao", emissao}};
}

}  // namespace qv::fiscal

/*
 * Sends stored documents and events to the SEFAZ and records the answers: contingency copies,
 * cancellations, correction letters and voided number ranges, beside a status query and two plain
 * reads. Cancellation and letter go through run_held, which locks the document row, calls the
 * SEFAZ while holding it and stores the event in the same transaction; HeldWork carries refusals
 * and registered protocols out when that transaction fails. The contingency run takes the pending
 * rows one at a time and settles an earlier attempt with an open outcome before it sends the copy.
 * Rejections are explained through a RejectionContext.
 */
#include "fiscal/nfe/fiscal_native.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/nfe/fiscal_emission.hpp"
#include "fiscal/nfe/fiscal_event_records.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/nfe/fiscal_uncertain.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"
#include "fiscal/rejections/rejection_codes.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// The document row stays held while the SEFAZ answers (up to its 25 s): a
// second cancellation or letter of the same document waits for the first
// and then meets a lock conflict, and its rerun sees what the first stored.
constexpr db::TxOptions kHoldTx{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                .rec_version = db::TxOptions::RecVersion::NoRecVersion,
                                .lock_timeout = 60};
// Further runs after the first one, so the work is tried three times at most.
constexpr int kLockRetries = 2;
// A contingency row another transmission holds is passed over at once.
constexpr db::TxOptions kTryHoldTx{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                   .rec_version = db::TxOptions::RecVersion::RecVersion,
                                   .wait = false};

// void_number_range checks against these two before it narrows its 64-bit values to uint32_t, so
// no digits are lost in the casts.
constexpr uint32_t kMaxSerie = 999;
constexpr uint32_t kMaxNumero = 999999999;

uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint64_t>(ms < 0 ? -ms : ms);
}

// Keeps the last twelve digits of the clock, without leading zeros: 1700000000042 gives
// 700000000042, and 1700000000042 plus one second gives 700000001042.
uint64_t batch_number() { return now_ms() % 1000000000000ULL; }

// Puts the prefix of a database error on a refusal decided in this code, such as a document that
// does not exist or a letter for the wrong model.
std::string firebird_refusal(std::string_view text) { return "erro Firebird: " + std::string(text); }

// The company's state ("SP" when empty), environment ("HOMOLOGACAO") and CNPJ.
struct Place {
  std::string uf, ambiente, cnpj;
};
// The cancellation and the letter take only state and CNPJ from here. Their environment comes from
// the document's own row, so an event goes where the document was issued even if the company has
// changed over since.
Place place_of(const json& company) {
  Place p{json_text_of(company, "uf"), json_text_of(company, "ambiente"), json_text_of(company, "cnpj")};
  if (p.uf.empty()) p.uf = "SP";
  if (p.ambiente.empty()) p.ambiente = "HOMOLOGACAO";
  return p;
}

// The `id` member as a JSON integer; anything else, or a value beyond the
// signed 64-bit range, is 0.
int64_t payload_id(const json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("id");
  if (it == payload.end()) return 0;
  // The unsigned test must come first, because is_number_integer is true for unsigned values too
  // and reading a huge one as int64_t would wrap. 9223372036854775808, one above the limit, gives
  // 0.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  // Negative numbers pass through; the callers refuse whatever is below 1, so they end like the 0
  // of an absent id.
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// A non-negative JSON integer; anything else counts as absent.
std::optional<uint64_t> payload_count(const json& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A JSON number built from a signed C++ integer is stored as signed, so a non-negative one is
  // accepted here as well. A number written as a string counts as absent, and the caller's default
  // applies.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// A timestamp column becomes text like 2024-03-05T09:07:00, without fraction or zone. A column of
// another type goes out as its plain text, and an index beyond the row gives an empty string.
std::string timestamp_text(const db::ResultRow& row, size_t i) {
  if (i >= row.size()) return {};
  if (auto t = std::get_if<db::Timestamp>(&row[i].value))
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute,
                       t->second);
  return rows::row_col_text(row, i);
}

// The last two digits of the year on the machine's local clock: 2025 gives 25. localtime_r fills a
// local struct, so threads do not share a buffer.
std::string local_year2() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[8];
  std::strftime(year, sizeof year, "%y", &local);
  return year;
}

// What the SEFAZ registered stays registered: a retry would be refused, so
// the user must learn it happened although nothing was stored.
std::string registered_but_unsaved(std::string_view protocolo, const db::DbError& e,
                                   std::string_view what = "Evento registrado") {
  return fmt::format("{} na SEFAZ (protocolo {}), mas não foi possível gravar no banco: {}", what, protocolo,
                     db::db_error_message(e));
}

// What a transaction that holds a document row leaves for its caller: a
// refusal that is no database error, whether the SEFAZ was called (then the
// work is never run again) and the protocol of an event it registered.
struct HeldWork {
  std::string failure;
  bool sent = false;
  std::optional<std::string> registered;
  // Leaves sent as it is. Once the SEFAZ was called that fact must outlive the run, since run_held
  // decides by it whether the work may run again.
  void reset() {
    failure.clear();
    registered.reset();
  }
  // Keeps the text and returns an error that ends the transaction. run_held looks at failure
  // first, so the user sees this text and not the wrapping error.
  db::ClientError refuse(std::string text) {
    failure = std::move(text);
    return db::sale_validation_error(failure);
  }
};

// Runs work in a transaction that holds the document row, and turns its outcome into a reply or an
// error text. The state must be the same object that work fills, and work must start with a reset
// so that a rerun does not see the refusal of the run before.
template <class F>
std::expected<json, std::string> run_held(const db::DbPool& pool, HeldWork& state, F&& work) {
  auto r = db::with_transaction(pool, kHoldTx, work);
  // A rerun needs all four: a failure, no call to the SEFAZ yet, no refusal, and a lock conflict
  // as the error. After a call the event may be registered already, and a rerun would send it a
  // second time.
  for (int i = 0; i < kLockRetries && !r && !state.sent && state.failure.empty() && db::is_lock_conflict(r.error());
       ++i)
    r = db::with_transaction(pool, kHoldTx, work);
  if (r) return std::move(*r);
  // A refusal comes before the protocol, and the protocol before the bare database error. The
  // middle case is an event the SEFAZ registered while the store or the commit failed.
  if (!state.failure.empty()) return std::unexpected(state.failure);
  if (state.registered) return std::unexpected(registered_but_unsaved(*state.registered, r.error()));
  return std::unexpected(db::db_error_message(r.error()));
}

// The work returns this as a value, not as an error, so the transaction ends normally with no
// event stored. The text goes out under both message and motivo.
json rejected_event_reply(const SefazResponse& answer, const std::string& message, const json& rejeicao) {
  return json{{"success", false}, {"cStat", answer.cStat}, {"message", message}, {"motivo", message},
              {"rejeicao", rejeicao}};
}

}  // namespace

// ---------------------------------------------------------------- contingency

namespace {

// The contingency copy `id` is not to be sent: its first attempt stands,
// authorised, and the copy's own number goes to the voiding list.
db::DbResult<void> replace_by_first(const db::DbPool& pool, int64_t id, const std::string& modelo, int64_t serie,
                                        int64_t numero, const std::string& ambiente, const std::string& first_key) {
  // Status and queued number share one transaction, so a copy is not marked as replaced while its
  // number is left off the voiding list.
  return db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    const db::Param p[] = {common::first_chars("Não transmitida: a primeira tentativa (chave " + first_key +
                                                   ") está autorizada na SEFAZ. Número a inutilizar.",
                                               250),
                           id};
    // The test on STATUS keeps a row that another terminal has settled in the meantime from being
    // overwritten.
    if (auto r = tx.exec("UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'SUBSTITUIDA', MOTIVO_STATUS = ? WHERE ID = ? AND "
                         "STATUS = 'CONTINGENCIA'",
                         p);
        !r)
      return r;
    // The numbers come from the database as 64-bit values and are narrowed for the queue.
    return queue_number_to_void(tx, modelo, static_cast<uint32_t>(serie), static_cast<uint32_t>(numero), ambiente);
  });
}

// The contingency row `id` takes its first attempt, which the authoriser
// holds authorised: that key, digest, QR code and XML with its protNFe.
db::DbResult<void> adopt_first_in_place(const db::DbPool& pool, int64_t id, const std::string& key,
                                        const std::string& first_xml, const SefazResponse& answer) {
  std::string qrcode;
  // An XML without this opening leaves the QR code column empty.
  if (auto a = first_xml.find("<qrCode><![CDATA["); a != std::string::npos) {
    // Skips the opening just found: 8 characters of the tag and 9 of the CDATA start make 17, so
    // the cut begins at the first character of the address.
    a += 17;
    qrcode = first_xml.substr(a, first_xml.find("]]>", a) - a);
  }
  // The values stand in the order of the placeholders below. With a protNFe the stored XML is the
  // first attempt wrapped together with it; without one the XML is stored as it was sent.
  const db::Param p[] = {key,
                         common::first_chars(xml_tag_text(first_xml, "DigestValue"), 50),
                         common::first_chars(qrcode, 500),
                         answer.nProt,
                         common::first_chars(answer.cStat + " - " + answer.xMotivo, 250),
                         common::first_chars(answer.cStat, 16),
                         answer.protNFe ? wrap_nfe_proc(first_xml, *answer.protNFe) : first_xml,
                         answer.protNFe.value_or(""),
                         id};
  // Series and number are not touched: the caller has checked that the first key carries this
  // row's own number.
  return db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) {
    return tx.exec(
        "UPDATE DOCUMENTOS_FISCAIS SET CHAVE_ACESSO = ?, DIGEST_VALUE = ?, QRCODE_URL = ?, STATUS = 'AUTORIZADO', "
        "PROTOCOLO = ?, MOTIVO_STATUS = ?, CSTAT = ?, REJEICAO_CATEGORIA = '', DATA_AUTORIZACAO = CURRENT_TIMESTAMP, "
        "XML_ENVIO = ?, XML_PROTOCOLO = ? WHERE ID = ? AND STATUS = 'CONTINGENCIA'",
        p);
  });
}

// Owns copies of the columns, so it stays valid after the connection that read them is given back.
struct EarlierAttempt {
  int64_t id = 0;
  std::string chave, xml, modelo;
  int64_t serie = 0, numero = 0;
};

// The row whose key is `chave`, while its outcome is still open.
std::optional<EarlierAttempt> open_attempt(const db::DbPool& pool, const std::string& chave) {
  // A contingency row without an original key has no first attempt to ask about.
  if (chave.empty()) return std::nullopt;
  const db::Param p[] = {chave};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT FIRST 1 ID, XML_ENVIO, MODELO, SERIE, NUMERO FROM DOCUMENTOS_FISCAIS WHERE CHAVE_ACESSO = ? AND "
        "STATUS IN ('PENDENTE_CONSULTA', 'NAO_RECEBIDO') ORDER BY ID",
        p);
  });
  if (!r || r->empty()) return std::nullopt;
  const auto& row = r->front();
  // The casts to uint32_t for series and number are left to the callers, so they stay here as the
  // database gave them.
  return EarlierAttempt{rows::row_col_i64(row, 0), chave, rows::row_col_text(row, 1), rows::row_col_text(row, 2),
                        rows::row_col_i64(row, 3), rows::row_col_i64(row, 4)};
}

}  // namespace

// An error is returned when the setup or the reading of the list fails. After that each row stands
// for itself: its trouble becomes an entry in detalhes and the loop goes on with the next. Copies
// replaced by their first attempt and failed calls count neither as transmitted nor as rejected.
std::expected<json, std::string> transmit_contingency_documents(const db::DbPool& pool, const json&) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  const Place place = place_of(*company);
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));

  // Read without locks, so a row may be settled by another terminal before its turn comes. That is
  // why the send below locks it and tests its status once more.
  auto pending = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT ID, MODELO, XML_ENVIO, NUMERO, SERIE, CHAVE_ACESSO, CHAVE_ACESSO_ORIGINAL, XML_ENVIO_ORIGINAL FROM "
        "DOCUMENTOS_FISCAIS WHERE STATUS = 'CONTINGENCIA' ORDER BY ID ASC");
  });
  if (!pending) return std::unexpected(db::db_error_message(pending.error()));

  int64_t transmitidas = 0, rejeitadas = 0;
  json detalhes = json::array();
  for (const auto& row : *pending) {
    const int64_t id = rows::row_col_i64(row, 0);
    const std::string modelo = rows::row_col_text(row, 1);
    const std::string xml = rows::row_col_text(row, 2);
    const int64_t numero = rows::row_col_i64(row, 3);
    const int64_t serie = rows::row_col_i64(row, 4);
    const std::string chave = rows::row_col_text(row, 5);
    // Nothing to send: the row is passed over without an entry in detalhes.
    if (common::trim_unicode_ws(xml).empty()) continue;

    // A copy made after a send without an answer: the first attempt is asked
    // for before the copy goes, so an authorised first one is never doubled.
    if (auto first = open_attempt(pool, rows::row_col_text(row, 6)); first) {
      const UncertainOutcome found = query_uncertain_key(place.uf, modelo, place.ambiente, first->chave, *certificate);
      if (found.answer && is_authorized_cstat(found.answer->cStat)) {
        // The first attempt is stored as authorised before the copy is given up. If that fails,
        // the copy is left in contingency and a later run asks about the same key again.
        auto adopted = adopt_authorised(pool, first->id, first->xml, *found.answer);
        // When the adoption failed, an empty success stands in here, so that the reply below shows
        // the adoption's error and not a second one.
        auto replaced = adopted ? replace_by_first(pool, id, modelo, serie, numero, place.ambiente, first->chave)
                                : db::DbResult<void>{};
        json detail = {{"id", id},
                       {"numero", numero},
                       {"status", std::string(kReplacedStatus)},
                       {"cStat", found.answer->cStat},
                       {"documentoAutorizadoId", first->id},
                       {"chaveAutorizada", first->chave},
                       {"protocolo", found.answer->nProt}};
        if (!adopted) detail["erro"] = adopted.error();
        else if (!replaced) detail["erro"] = db::db_error_message(replaced.error());
        detalhes.push_back(std::move(detail));
        continue;
      }
      // 217 says that the authoriser does not hold the key, and it alone allows the copy to go. No
      // answer, or any other cStat, leaves the first attempt open, and sending now could get the
      // same sale authorised twice. The copy stays pending for a later run.
      if (!found.answer || found.answer->cStat != "217") {
        detalhes.push_back({{"id", id},
                            {"numero", numero},
                            {"status", "ERRO_COMUNICACAO"},
                            {"cStat", found.answer ? found.answer->cStat : std::string("NET_ERR")},
                            {"erro", "Consulta da chave " + first->chave + " da primeira tentativa sem resposta "
                                         "definitiva: " + (found.answer ? found.answer->xMotivo : found.error)}});
        continue;
      }
      // An emission settling the same first attempt at once: its lock is
      // met, and run again the work finds the attempt settled.
      auto marked = db::with_transaction_retrying(
          pool, db::READ_COMMITTED_TX_OPTIONS, 2, [&](db::Tx& tx) -> db::ClientResult<void> {
            // Closes the first attempt as not received, so that open_attempt is not left with an
            // outcome nobody settled.
            return settle_not_received(tx, first->id, first->modelo, static_cast<uint32_t>(first->serie),
                                       static_cast<uint32_t>(first->numero), place.ambiente);
          });
      // If the first attempt cannot be settled, the copy is not sent in this run either and keeps
      // its status.
      if (!marked) {
        detalhes.push_back({{"id", id},
                            {"numero", numero},
                            {"status", "ERRO_COMUNICACAO"},
                            {"cStat", "NET_ERR"},
                            {"erro", db::db_error_message(marked.error())}});
        continue;
      }
    }

    // These live outside the transaction because the code after it tells the cases apart by them:
    // held false means the row was not ours to send, an empty answer means the call failed, and
    // otherwise cStat decides. The result of the transaction alone could not say whether the SEFAZ
    // had answered.
    bool held = false;
    std::optional<SefazResponse> answer;
    std::string net_error;
    std::string stored_xml, prot;
    // Reads answer, stored_xml and prot by reference, so it may run only once they are filled. It
    // serves twice: inside the holding transaction and, when that one fails, in a new one.
    auto authorised_update = [&](db::Tx& tx) -> db::ClientResult<void> {
      const db::Param p[] = {answer->nProt,
                             common::first_chars(answer->cStat + " - " + answer->xMotivo, 250),
                             common::first_chars(answer->cStat, 16),
                             stored_xml,
                             prot,
                             id};
      // The test on STATUS makes the second use harmless if the row has been settled by then.
      return tx.exec(
          "UPDATE DOCUMENTOS_FISCAIS SET STATUS = 'AUTORIZADO', PROTOCOLO = ?, MOTIVO_STATUS = ?, CSTAT = ?, "
          "REJEICAO_CATEGORIA = '', DATA_AUTORIZACAO = CURRENT_TIMESTAMP, XML_ENVIO = ?, XML_PROTOCOLO = ? WHERE "
          "ID = ? AND STATUS = 'CONTINGENCIA'",
          p);
    };
    std::string message, category;
    // Records why the copy was refused but leaves STATUS at CONTINGENCIA. The row is therefore
    // picked up again by the next run, and the duplicate handling below still finds it in the
    // status its updates ask for.
    auto rejected_update = [&](db::Tx& tx) -> db::ClientResult<void> {
      const db::Param p[] = {common::first_chars(message, 250), common::first_chars(answer->cStat, 16),
                             common::first_chars(category, 24), answer->rawXml, id};
      return tx.exec(
          "UPDATE DOCUMENTOS_FISCAIS SET MOTIVO_STATUS = ?, CSTAT = ?, REJEICAO_CATEGORIA = ?, XML_PROTOCOLO = ? "
          "WHERE ID = ? AND STATUS = 'CONTINGENCIA'",
          p);
    };

    // One transaction spans lock, call and update. While it holds the row no other transmission
    // can send the same copy, and a conflict returns at once instead of waiting.
    auto sent = db::with_transaction(pool, kTryHoldTx, [&](db::Tx& tx) -> db::ClientResult<void> {
      const db::Param p[] = {id};
      auto lock = tx.query_one(
          "SELECT ID FROM DOCUMENTOS_FISCAIS WHERE ID = ? AND STATUS = 'CONTINGENCIA' WITH LOCK", p);
      if (!lock) return std::unexpected(std::move(lock.error()));
      if (!*lock) return {};  // another terminal's transmission got it through meanwhile
      // Set after the lock and before the call, so from here on the outcome is this run's to
      // report.
      held = true;
      auto a = sefaz_autorizacao(place.uf, modelo, place.ambiente, xml, batch_number(), *certificate);
      if (!a) {
        // A failed call ends the transaction without an error and without a change. The text
        // travels in net_error, and the empty answer marks the case.
        net_error = std::move(a.error());
        return {};
      }
      answer = std::move(*a);
      if (is_authorized_cstat(answer->cStat)) {
        // Filled before the update because authorised_update reads both. The protocol is wrapped
        // around the exact XML that was sent.
        stored_xml = answer->protNFe ? wrap_nfe_proc(xml, *answer->protNFe) : xml;
        prot = answer->protNFe.value_or("");
        return authorised_update(tx);
      }
      message = "Rejeição SEFAZ [" + answer->cStat + "]: " + answer->xMotivo;
      // An authorisation answer always carries its cStat: one without is a failed call.
      category = rejection_category(std::optional<std::string_view>(answer->cStat), message);
      return rejected_update(tx);
    });
    if (!held) {
      // Held by another transmission: it stays pending and is that one's to
      // tell. Unreadable now: it stays pending too, and the reply says why.
      if (!sent && !db::is_lock_conflict(sent.error()))
        detalhes.push_back({{"id", id},
                            {"numero", numero},
                            {"status", "ERRO_COMUNICACAO"},
                            {"cStat", "NET_ERR"},
                            {"erro", db::db_error_message(sent.error())}});
      continue;
    }
    // The row was not changed, so the next run sends the same XML under the same key.
    if (!answer) {
      detalhes.push_back({{"id", id},
                          {"numero", numero},
                          {"status", "ERRO_COMUNICACAO"},
                          {"cStat", "NET_ERR"},
                          {"erro", net_error}});
      continue;
    }
    if (is_authorized_cstat(answer->cStat)) {
      // Counted before the database result is looked at, since the authorisation stands whether or
      // not the row took it.
      ++transmitidas;
      json detail = {{"id", id}, {"status", "AUTORIZADO"}, {"cStat", answer->cStat}, {"protocolo", answer->nProt}};
      // The answer came, but its update or the commit failed, so the row is still in contingency.
      if (!sent) {
        // The SEFAZ holds the document authorised: try once more, and say so
        // when the row still cannot take it.
        auto again = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, authorised_update);
        if (!again)
          detail["erro"] = fmt::format(
              "NFC-e autorizada na SEFAZ (protocolo {}), mas não foi possível gravar no banco: {}", answer->nProt,
              db::db_error_message(again.error()));
      }
      detalhes.push_back(std::move(detail));
      continue;
    }
    // A duplicate names the key the authoriser holds for this number: when
    // it is an attempt of ours still open, that one is asked for and stands.
    if (answer->cStat == "539") {
      if (auto first = open_attempt(pool, duplicate_key_of(answer->xMotivo)); first) {
        const UncertainOutcome found = query_uncertain_key(place.uf, modelo, place.ambiente, first->chave, *certificate);
        // Without an authorised answer, or when the adoption fails, the code falls through and the
        // copy is reported as rejected with its 539.
        if (found.answer && is_authorized_cstat(found.answer->cStat)) {
          if (auto adopted = adopt_authorised(pool, first->id, first->xml, *found.answer); adopted) {
            // Needs the row still in contingency, which rejected_update has left it in.
            auto replaced = replace_by_first(pool, id, modelo, serie, numero, place.ambiente, first->chave);
            json detail = {{"id", id},
                           {"numero", numero},
                           {"status", std::string(kReplacedStatus)},
                           {"cStat", found.answer->cStat},
                           {"documentoAutorizadoId", first->id},
                           {"chaveAutorizada", first->chave},
                           {"protocolo", found.answer->nProt}};
            if (!replaced) detail["erro"] = db::db_error_message(replaced.error());
            detalhes.push_back(std::move(detail));
            continue;
          }
        }
      } else if (const std::string original = rows::row_col_text(row, 6);
                 !original.empty() && duplicate_key_of(answer->xMotivo) == original &&
                 original.substr(25, 9) == fmt::format("{:09}", numero)) {
        // A copy made under its first attempt's own number (as copies once
        // were): the first attempt, authorised, becomes this row's document.
        const UncertainOutcome found = query_uncertain_key(place.uf, modelo, place.ambiente, original, *certificate);
        if (found.answer && is_authorized_cstat(found.answer->cStat)) {
          // Column 7 is the XML of the first attempt. It has to be stored with the original key,
          // since the copy's own XML carries another one.
          auto adopted = adopt_first_in_place(pool, id, original, rows::row_col_text(row, 7), *found.answer);
          ++transmitidas;
          json detail = {{"id", id},
                         {"status", "AUTORIZADO"},
                         {"cStat", found.answer->cStat},
                         {"protocolo", found.answer->nProt},
                         {"chaveAutorizada", original}};
          if (!adopted) detail["erro"] = db::db_error_message(adopted.error());
          detalhes.push_back(std::move(detail));
          continue;
        }
      }
    }
    // Also reached by a 539 that neither branch above could settle.
    ++rejeitadas;
    // Gathers what was sent and what came back for the diagnosis. The company is passed as a
    // pointer to the one loaded at the start, which outlives the loop.
    RejectionContext ctx;
    ctx.code = answer->cStat;
    ctx.message = message;
    ctx.sent_xml = xml;
    ctx.reply_xml = answer->rawXml;
    ctx.model = modelo;
    // Model 65 is the consumer receipt; anything else is treated as an NF-e.
    ctx.document_type = modelo == "65" ? "NFCE" : "NFE";
    ctx.number = numero;
    ctx.series = serie;
    ctx.access_key = chave;
    ctx.environment = place.ambiente;
    ctx.company = &*company;
    detalhes.push_back({{"id", id},
                        {"numero", numero},
                        {"status", "REJEITADO"},
                        {"cStat", answer->cStat},
                        {"motivo", message},
                        {"rejeicao", build_rejection_diagnosis(ctx)}});
  }
  // success says that the run went through, not that a copy was authorised; the two counts and
  // detalhes tell that.
  return json{{"success", true},
              {"transmitidas", transmitidas},
              {"rejeitadas", rejeitadas},
              {"detalhes", std::move(detalhes)},
              {"message", fmt::format("{} contingência(s) autorizada(s) na SEFAZ ({} rejeitada(s)).", transmitidas,
                                      rejeitadas)}};
}

// ---------------------------------------------------------------- status and stored XML

std::expected<json, std::string> fiscal_sefaz_status(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  const Place place = place_of(*company);
  // Any model other than 65, an absent one included, asks about 55.
  const std::string modelo = json_text_of(payload, "modelo") == "65" ? "65" : "55";
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  return sefaz_status_servico(place.uf, modelo, place.ambiente, *certificate);
}

std::expected<json, std::string> fiscal_document_xml(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  // The payload may be the bare id or an object holding it; from here on v points at the value in
  // either case, without copying it.
  const json* v = &payload;
  if (payload.is_object()) {
    auto it = payload.find("id");
    if (it == payload.end()) return std::unexpected(std::string(kXmlNoId));
    v = &*it;
  }
  int64_t id = 0;
  // The limit is tested on the unsigned value before the cast: 4294967297 becomes 0 and is refused
  // below instead of wrapping. A negative id comes in by the signed branch and fails the same
  // test.
  if (v->is_number_unsigned()) id = v->get<uint64_t>() <= INT32_MAX ? static_cast<int64_t>(v->get<uint64_t>()) : 0;
  else if (v->is_number_integer()) id = v->get<int64_t>();
  if (id < 1 || id > INT32_MAX) return std::unexpected(std::string(kXmlNoId));
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {id};
    return c.query("SELECT CHAVE_ACESSO, TIPO_DOC, XML_ENVIO, XML_PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE ID = ?", p);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  if (r->empty()) return std::unexpected(std::string(kDocumentNotFound));
  const auto& row = r->front();
  return json{{"success", true},
              {"chaveAcesso", rows::row_col_text(row, 0)},
              {"tipoDoc", rows::row_col_text(row, 1)},
              {"xmlEnvio", rows::row_col_text(row, 2)},
              {"xmlProtocolo", rows::row_col_text(row, 3)}};
}

// ---------------------------------------------------------------- cancellation

std::expected<json, std::string> cancel_fiscal_document(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const int64_t id = payload_id(payload);
  if (id < 1) return std::unexpected(std::string(kCancelNoId));
  const std::string justificativa = json_text_of(payload, "justificativa");
  // Counts characters, not bytes: an accented letter takes two bytes in UTF-8 but counts as one
  // towards the 15 and the 255.
  const size_t chars = common::utf8_length(justificativa);
  if (chars < 15) return std::unexpected(std::string(kCancelShortJustification));
  if (chars > 255) return std::unexpected(std::string(kJustificationTooLong));
  // Read before the row is held; its failure counts only once the row passed.
  auto company = load_fiscal_company(pool);

  // Declared outside the work so that a refusal or a protocol survives the transaction that
  // failed.
  HeldWork state;
  // May run up to three times, so nothing before the send leaves a lasting effect outside the
  // transaction.
  auto work = [&](db::Tx& tx) -> db::ClientResult<json> {
    state.reset();
    const db::Param p[] = {id};
    auto found = tx.query_one(
        "SELECT MODELO, CHAVE_ACESSO, PROTOCOLO, STATUS, AMBIENTE FROM DOCUMENTOS_FISCAIS WHERE ID = ? WITH LOCK", p);
    if (!found) return std::unexpected(std::move(found.error()));
    // An empty result is a refusal, which is not run again, while the query error above may be a
    // lock conflict and lead to a rerun.
    if (!*found) return std::unexpected(state.refuse(firebird_refusal(kDocumentNotFound)));
    const auto& row = **found;
    const std::string modelo = rows::row_col_text(row, 0), chave = rows::row_col_text(row, 1),
                      protocolo_nfe = rows::row_col_text(row, 2), status = rows::row_col_text(row, 3),
                      ambiente = rows::row_col_text(row, 4);
    // Tested with the row locked. A second cancellation that waited for the first finds CANCELADO
    // here and stops before it signs anything.
    if (status == "CANCELADO") return std::unexpected(state.refuse(std::string(kAlreadyCancelled)));
    // The company was loaded earlier, but its error is told here, after the document's own
    // refusals.
    if (!company) return std::unexpected(state.refuse(company.error()));
    const Place place = place_of(*company);

    std::string protocolo, mensagem, cstat, signed_xml;
    // A simulated note was never at the SEFAZ, so its cancellation needs neither certificate nor
    // call. sent stays false, and a lock conflict can still lead to a rerun.
    if (status == "HOMOLOG_SIMULADA") {
      // Built from the clock in seconds modulo 10^7, without padding: 1700000123 gives SIMCANC123.
      protocolo = fmt::format("SIMCANC{}", (now_ms() / 1000) % 10000000ULL);
      cstat = "135";
      mensagem = "Cancelamento local homologado (nota simulada).";
    } else {
      auto certificate = load_fiscal_certificate(pool);
      if (!certificate) return std::unexpected(state.refuse(certificate.error()));
      // 110111 is the cancellation event, sent with sequence 1. The detail names the protocol of
      // the authorisation being cancelled.
      auto evento = build_evento_xml(uf_ibge_code(place.uf), ambiente, place.cnpj, chave, "110111", 1,
                                     cancel_det_evento(protocolo_nfe, justificativa));
      if (!evento) return std::unexpected(state.refuse(evento.error()));
      auto sig = sign_xml(*evento, "infEvento", "Id", SignatureAlgorithm::RsaSha1, *certificate);
      if (!sig) return std::unexpected(state.refuse(sig.error()));
      signed_xml = std::move(sig->xml);
      // Set before the call, not after it: a call that times out may still have been registered,
      // and the work must then not run again.
      state.sent = true;
      auto answer =
          sefaz_recepcao_evento(place.uf, modelo, ambiente, signed_xml, batch_number(), false, *certificate);
      // Without an answer nothing is stored, and the document keeps the status it had.
      if (!answer) return std::unexpected(state.refuse(answer.error()));
      if (!is_event_registered_cstat(answer->cStat)) {
        const std::string message = "SEFAZ rejeitou o cancelamento [" + answer->cStat + "]: " + answer->xMotivo;
        RejectionContext ctx;
        // An empty cStat leaves the code unset, so the diagnosis has the message to go by.
        if (!answer->cStat.empty()) ctx.code = answer->cStat;
        ctx.message = message;
        ctx.sent_xml = signed_xml;
        ctx.reply_xml = answer->rawXml;
        ctx.model = modelo;
        ctx.document_type = "CANCELAMENTO";
        ctx.access_key = chave;
        ctx.environment = ambiente;
        ctx.company = &*company;
        return rejected_event_reply(*answer, message, build_rejection_diagnosis(ctx));
      }
      protocolo = answer->nProt;
      cstat = answer->cStat;
      mensagem = answer->cStat + " - " + answer->xMotivo;
      // Noted before the store, so that if the store or the commit fails, run_held can still give
      // the user the protocol.
      state.registered = protocolo;
    }
    // Written through the transaction that holds the row, so the event is stored before another
    // cancellation can get the lock.
    if (auto st = store_cancellation_event(tx, id, chave, justificativa, {protocolo, mensagem, cstat, signed_xml});
        !st)
      return std::unexpected(std::move(st.error()));
    return json{{"success", true}, {"cStat", cstat}, {"protocolo", protocolo}, {"message", mensagem}};
  };
  return run_held(pool, state, work);
}

// ---------------------------------------------------------------- correction letter

std::expected<json, std::string> send_correction_letter(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const int64_t id = payload_id(payload);
  if (id < 1) return std::unexpected(std::string(kCceNoId));
  const std::string correcao = json_text_of(payload, "correcao");
  const size_t chars = common::utf8_length(correcao);
  // Characters again, not bytes, from 15 to 1000.
  if (chars < 15 || chars > 1000) return std::unexpected(std::string(kCceTextLength));

  HeldWork state;
  // Like the cancellation, but every check on the document is made under the lock, and company and
  // certificate are loaded inside, after those checks.
  auto work = [&](db::Tx& tx) -> db::ClientResult<json> {
    state.reset();
    const db::Param p[] = {id};
    auto found =
        tx.query_one("SELECT MODELO, CHAVE_ACESSO, AMBIENTE, STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = ? WITH LOCK", p);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(state.refuse(firebird_refusal(kDocumentNotFound)));
    const auto& row = **found;
    const std::string modelo = rows::row_col_text(row, 0), chave = rows::row_col_text(row, 1),
                      ambiente = rows::row_col_text(row, 2), status = rows::row_col_text(row, 3);
    if (modelo != "55") return std::unexpected(state.refuse(firebird_refusal(kCceOnlyNfe)));
    // A document in any other status, a cancelled one included, takes no letter.
    if (status != "AUTORIZADO" && status != "HOMOLOG_SIMULADA")
      return std::unexpected(state.refuse(firebird_refusal(kCceOnlyAuthorised)));
    const db::Param k[] = {chave};
    // Read while the row is locked, so two letters for one document cannot take the same sequence.
    // Without earlier letters the maximum is 0 and the first gets 1; after 3 comes 4.
    auto last = tx.query_one(
        "SELECT COALESCE(MAX(SEQUENCIA), 0) FROM FISCAL_EVENTOS WHERE CHAVE_ACESSO = ? AND TIPO_EVENTO = '110110'", k);
    if (!last) return std::unexpected(std::move(last.error()));
    const int64_t sequencia = (*last ? rows::row_col_i64(**last, 0) : 0) + 1;
    // The twentieth letter still passes; with 20 stored the next would be 21 and is refused before
    // anything is signed.
    if (sequencia > 20) return std::unexpected(state.refuse(std::string(kCceLimit)));

    auto company = load_fiscal_company(pool);
    if (!company) return std::unexpected(state.refuse(company.error()));
    const Place place = place_of(*company);
    auto certificate = load_fiscal_certificate(pool);
    if (!certificate) return std::unexpected(state.refuse(certificate.error()));
    auto evento = build_evento_xml(uf_ibge_code(place.uf), ambiente, place.cnpj, chave, "110110",
                                   static_cast<uint32_t>(sequencia), cce_det_evento(correcao));
    if (!evento) return std::unexpected(state.refuse(evento.error()));
    auto sig = sign_xml(*evento, "infEvento", "Id", SignatureAlgorithm::RsaSha1, *certificate);
    if (!sig) return std::unexpected(state.refuse(sig.error()));
    // From here no rerun is allowed, even if the call brings no answer.
    state.sent = true;
    auto answer = sefaz_recepcao_evento(place.uf, modelo, ambiente, sig->xml, batch_number(), false, *certificate);
    if (!answer) return std::unexpected(state.refuse(answer.error()));
    if (!is_event_registered_cstat(answer->cStat)) {
      const std::string message = "SEFAZ rejeitou a CC-e [" + answer->cStat + "]: " + answer->xMotivo;
      RejectionContext ctx;
      if (!answer->cStat.empty()) ctx.code = answer->cStat;
      ctx.message = message;
      ctx.sent_xml = sig->xml;
      ctx.reply_xml = answer->rawXml;
      ctx.model = modelo;
      ctx.document_type = "CCE";
      ctx.access_key = chave;
      ctx.environment = ambiente;
      ctx.company = &*company;
      // Nothing is stored for a rejected letter, so the next one computes the same sequence again.
      return rejected_event_reply(*answer, message, build_rejection_diagnosis(ctx));
    }
    const std::string mensagem = answer->cStat + " - " + answer->xMotivo;
    // Kept for run_held, which names this protocol if the letter cannot be stored.
    state.registered = answer->nProt;
    if (auto st = store_correction_letter_event(tx, id, chave, sequencia, correcao,
                                                {answer->nProt, mensagem, answer->cStat, sig->xml});
        !st)
      return std::unexpected(std::move(st.error()));
    return json{{"success", true},
                {"cStat", answer->cStat},
                {"sequencia", sequencia},
                {"protocolo", answer->nProt},
                {"message", mensagem}};
  };
  return run_held(pool, state, work);
}

// ---------------------------------------------------------------- voiding

std::expected<json, std::string> void_number_range(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  if (!payload.is_object()) return std::unexpected(std::string(kVoidingRange));
  const std::string modelo = json_text_of(payload, "modelo") == "65" ? "65" : "55";
  // Series defaults to 1, and the last number to the first: numeroInicial 57 alone voids 57 to 57.
  // Without numeroInicial the 0 is refused just below.
  const uint64_t serie = payload_count(payload, "serie").value_or(1);
  const uint64_t inicial = payload_count(payload, "numeroInicial").value_or(0);
  const uint64_t final_ = payload_count(payload, "numeroFinal").value_or(inicial);
  // The schema's widths: 3 digits of series, 9 of number.
  if (inicial == 0 || inicial > final_ || serie > kMaxSerie || final_ > kMaxNumero)
    return std::unexpected(std::string(kVoidingRange));
  const std::string justificativa = json_text_of(payload, "justificativa");
  if (common::utf8_length(justificativa) > 255) return std::unexpected(std::string(kJustificationTooLong));

  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  const Place place = place_of(*company);
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto inut = build_inut_xml(place.uf, place.ambiente, place.cnpj, modelo, static_cast<uint32_t>(serie),
                             static_cast<uint32_t>(inicial), static_cast<uint32_t>(final_), justificativa);
  if (!inut) return std::unexpected(std::move(inut.error()));
  auto sig = sign_xml(*inut, "infInut", "Id", SignatureAlgorithm::RsaSha1, *certificate);
  if (!sig) return std::unexpected(std::move(sig.error()));
  // No document row is held here, since a range need not match one. The result is stored after the
  // answer, on its own connection.
  auto answer = sefaz_inutilizacao(place.uf, modelo, place.ambiente, sig->xml, *certificate);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // 102 is the SEFAZ's answer for an accepted voiding. Any other cStat is stored as REJEITADA.
  const bool homologada = answer->cStat == "102";
  const std::string motivo = answer->cStat + " - " + answer->xMotivo;
  // Both outcomes are stored, so a refused request shows up in list_voidings with its reason. A
  // call without an answer has returned above and leaves no row.
  auto stored = db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {modelo,
                           static_cast<int64_t>(serie),
                           static_cast<int64_t>(inicial),
                           static_cast<int64_t>(final_),
                           local_year2(),
                           place.ambiente,
                           common::first_chars(justificativa, 250),
                           answer->nProt,
                           std::string(homologada ? "HOMOLOGADA" : "REJEITADA"),
                           common::first_chars(motivo, 250),
                           sig->xml};
    return c.exec(
        "INSERT INTO FISCAL_INUTILIZACOES (MODELO, SERIE, NUMERO_INICIAL, NUMERO_FINAL, ANO, AMBIENTE, "
        "JUSTIFICATIVA, PROTOCOLO, STATUS, MOTIVO, XML_INUT) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p);
  });
  // For an accepted range the error must carry the protocol, because the numbers are void at the
  // SEFAZ although no row says so. For a rejected one the plain database error is enough.
  if (!stored)
    return std::unexpected(homologada ? registered_but_unsaved(answer->nProt, stored.error(), "Inutilização registrada")
                                      : db::db_error_message(stored.error()));
  if (homologada)
    return json{{"success", true}, {"cStat", answer->cStat}, {"protocolo", answer->nProt}, {"message", motivo}};

  const std::string message = "SEFAZ rejeitou a inutilização [" + answer->cStat + "]: " + answer->xMotivo;
  RejectionContext ctx;
  if (!answer->cStat.empty()) ctx.code = answer->cStat;
  ctx.message = message;
  ctx.sent_xml = sig->xml;
  ctx.reply_xml = answer->rawXml;
  ctx.model = modelo;
  ctx.document_type = "INUTILIZACAO";
  ctx.environment = place.ambiente;
  // The context has room for one number, so the diagnosis gets the first of the range.
  ctx.number = static_cast<int64_t>(inicial);
  ctx.series = static_cast<int64_t>(serie);
  ctx.company = &*company;
  return rejected_event_reply(*answer, message, build_rejection_diagnosis(ctx));
}

std::expected<json, std::string> list_voidings(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto r = db::with_connection(pool, [](db::Connection& c) {
    return c.query(
        "SELECT FIRST 100 ID, MODELO, SERIE, NUMERO_INICIAL, NUMERO_FINAL, AMBIENTE, JUSTIFICATIVA, PROTOCOLO, "
        "STATUS, MOTIVO, DATA_INUTILIZACAO FROM FISCAL_INUTILIZACOES ORDER BY ID DESC");
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  json out = json::array();
  for (const auto& row : *r) {
    const std::string status = rows::row_col_text(row, 8), motivo = rows::row_col_text(row, 9);
    std::string cstat, titulo;
    // Code and title are worked out for rejected rows alone and stay empty for accepted ones.
    if (common::ascii_upper(status) == "REJEITADA") {
      // The query reads no separate code column, so the code is taken from MOTIVO, which
      // void_number_range writes as cStat, a dash and the reason.
      if (auto code = extract_rejection_code(std::nullopt, motivo, "")) {
        cstat = *code;
        // A code without a catalogue entry keeps its number and goes out with an empty title.
        if (const RejectionEntry* e = rejection_catalog_entry(*code)) titulo = e->t;
      }
    }
    out.push_back({{"id", rows::row_col_i64(row, 0)},
                   {"modelo", rows::row_col_text(row, 1)},
                   {"serie", rows::row_col_i64(row, 2)},
                   {"numeroInicial", rows::row_col_i64(row, 3)},
                   {"numeroFinal", rows::row_col_i64(row, 4)},
                   {"ambiente", rows::row_col_text(row, 5)},
                   {"justificativa", rows::row_col_text(row, 6)},
                   {"protocolo", rows::row_col_text(row, 7)},
                   {"status", status},
                   {"motivo", motivo},
                   {"cStat", cstat},
                   {"rejeicaoTitulo", titulo},
                   {"data", timestamp_text(row, 10)}});
  }
  return out;
}

}  // namespace qv::fiscal

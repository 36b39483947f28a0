/*
 * Brings the NF-e that suppliers issued to the company into MDE_NOTAS_RECEBIDAS, lists them, hands
 * out their full XML and registers a manifestation about one of them. A sync takes the stored NSU
 * or one access key, sends a single request, stores the documents of the reply and then moves the
 * cursor kept in EMPRESA_FISCAL. A manifestation is signed, sent and recorded in that order, and
 * for some event types a sync by key follows to fetch the XML. The functions share their state
 * through the database, and answer with a JSON reply or with an error text for the user.
 */
#include "fiscal/nfe/fiscal_mde.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "fiscal/nfe/fiscal_xml_nfe.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Cursor for a sync from the very beginning, used when EMPRESA_FISCAL has no row 1 or the read
// fails.
constexpr std::string_view kZeroNsu = "000000000000000";
// The national environment's code, whatever the company's state.
constexpr uint32_t kNationalOrgao = 91;

// What a request needs to know about the company: its state, its environment and its CNPJ.
struct Place {
  std::string uf, ambiente, cnpj;
};
// An empty state or environment gets a default, so a half-filled company record still goes to the
// test environment. The CNPJ has no default and is passed on empty.
Place place_of(const json& company) {
  Place p{json_text_of(company, "uf"), json_text_of(company, "ambiente"), json_text_of(company, "cnpj")};
  if (p.uf.empty()) p.uf = "SP";
  if (p.ambiente.empty()) p.ambiente = "HOMOLOGACAO";
  return p;
}

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

// The member as a string, trimmed; anything else is empty.
std::string payload_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? trimmed(it->get_ref<const std::string&>()) : std::string();
}

// Takes the clock in milliseconds modulo 10^12, so the number has at most twelve digits:
// 1700000000123 gives 700000000123. Two calls in the same millisecond get the same number.
uint64_t batch_number() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return static_cast<uint64_t>(ms < 0 ? -ms : ms) % 1000000000000ULL;
}

std::string last_nsu(const db::DbPool& pool) {
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<std::string> {
    auto rows = c.query("SELECT MDE_ULTIMO_NSU FROM EMPRESA_FISCAL WHERE ID = 1");
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No company row is not an error here: the sync then starts from the zeros as well.
    return rows->empty() ? std::string(kZeroNsu) : rows::row_col_text(rows->front(), 0);
  });
  // A failed read goes by the zeros: the distribution answers from the start.
  return r ? *r : std::string(kZeroNsu);
}

// The documents kept from one reply, in reply order; the count of rows
// inserted or completed.
db::DbResult<int64_t> store_documents(const db::DbPool& pool, const DistDfeResponse& reply) {
  // The first database error ends the loop. The caller then returns before it saves the cursor, so
  // a later sync asks for the same documents again and finds the rows already written by their
  // key.
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<int64_t> {
    int64_t stored = 0;
    for (const auto& d : reply.documents) {
      const db::Param key[] = {d.chNFe};
      auto found = c.query("SELECT ID, XML_COMPLETO FROM MDE_NOTAS_RECEBIDAS WHERE CHAVE_ACESSO = ?", key);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!found->empty()) {
        // A summary never overwrites what a row holds.
        if (!d.fullXml) continue;
        const db::Param up[] = {d.xml, d.nsu, d.chNFe};
        // Replaces the XML and the NSU and leaves issuer, date, value and situation as the first
        // insert set them. A full XML counts as stored even when the row had one before, so
        // fetching the same key twice counts 1 both times.
        if (auto r = c.exec("UPDATE MDE_NOTAS_RECEBIDAS SET XML_COMPLETO = ?, NSU = ? WHERE CHAVE_ACESSO = ?", up); !r)
          return std::unexpected(std::move(r.error()));
        ++stored;
        continue;
      }
      // A summary goes in with an empty XML_COMPLETO, which received_nfe_xml later reports as not
      // downloaded yet. Name and date are cut to 150 and 40 characters.
      const db::Param ins[] = {d.chNFe,
                               d.nsu,
                               d.cnpj,
                               common::first_chars(d.xNome, 150),
                               common::first_chars(d.dhEmi, 40),
                               d.vNF,
                               d.cSitNFe,
                               d.fullXml ? d.xml : std::string()};
      if (auto r = c.exec(
              "INSERT INTO MDE_NOTAS_RECEBIDAS (CHAVE_ACESSO, NSU, EMIT_CNPJ, EMIT_NOME, DATA_EMISSAO, VALOR_TOTAL, "
              "SITUACAO_NFE, XML_COMPLETO) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              ins);
          !r)
        return std::unexpected(std::move(r.error()));
      ++stored;
    }
    return stored;
  });
}

// What follows from an event type once it is registered: the state to store, and whether a sync by
// key is worth running.
struct Manifestation {
  std::string_view state;
  bool fetch_after;
};
// The last line serves 210210, and manifest_received_nfe lets no other code through to it.
// Confirmation and awareness are followed by a fetch; an unknown or unperformed operation is not.
Manifestation manifestation_of(std::string_view tp) {
  if (tp == "210200") return {"CONFIRMADA", true};
  if (tp == "210220") return {"DESCONHECIDA", false};
  if (tp == "210240") return {"NAO_REALIZADA", false};
  return {"CIENCIA", true};
}

}  // namespace

// One call makes one request. The reply carries both ultNsu and maxNsu, so the caller can see
// whether documents are left and call again.
std::expected<json, std::string> sync_received_nfe(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  const Place place = place_of(*company);

  std::string chave = payload_text(payload, "chaveAcesso");
  // A key counts when it has exactly 44 characters; its digits are not checked here. With 43
  // characters the key is dropped and the call becomes a plain sync by NSU, not an error.
  const bool by_key = common::utf8_length(chave) == 44;
  if (!by_key) chave.clear();
  // The stored cursor is the default. A string ultNsu in the payload replaces it as it came,
  // without trimming.
  std::string ult = last_nsu(pool);
  if (payload.is_object())
    if (auto it = payload.find("ultNsu"); it != payload.end() && it->is_string()) ult = it->get<std::string>();

  auto request = build_dist_dfe_xml(place.uf, place.ambiente, place.cnpj, ult,
                                    by_key ? std::optional<std::string_view>(chave) : std::nullopt);
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = sefaz_dist_dfe(place.ambiente, *request, *certificate);
  if (!reply) return std::unexpected(std::move(reply.error()));

  // The documents must be stored before the cursor moves. The other way round, a failed insert
  // would leave the cursor past documents that were not kept.
  auto stored = store_documents(pool, *reply);
  if (!stored) return std::unexpected(db::db_error_message(stored.error()));
  // A list cut by its size resumes after its last kept document: the
  // reply's ultNSU would skip the documents it left out for good.
  std::string cursor = reply->ultNSU;
  // With kept documents up to NSU 150 and an ultNSU of 180, the cursor becomes 150 and the next
  // sync continues from there. If nothing was kept, it is empty and the saved one stays.
  if (reply->cutBySize) cursor = reply->documents.empty() ? std::string() : reply->documents.back().nsu;
  // A request by key fetches one document out of turn, so its NSU says nothing about those before
  // it and must not move the cursor.
  if (!by_key && !cursor.empty()) {
    auto saved = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
      const db::Param p[] = {cursor};
      return c.exec("UPDATE EMPRESA_FISCAL SET MDE_ULTIMO_NSU = ? WHERE ID = 1", p);
    });
    if (!saved) return std::unexpected(db::db_error_message(saved.error()));
  }
  // 137 means no document found and 138 documents found. Any other cStat still gives a JSON reply,
  // with success false. The ultNsu shown is the service's own, which can be ahead of the saved
  // cursor after a cut by size.
  return json{{"success", reply->cStat == "137" || reply->cStat == "138"},
              {"cStat", reply->cStat},
              {"xMotivo", reply->xMotivo},
              {"ultNsu", reply->ultNSU},
              {"maxNsu", reply->maxNSU},
              {"novasNotas", *stored},
              {"totalRetornados", static_cast<int64_t>(reply->documents.size())}};
}

// Newest means last inserted, by ID, not last issued. A row completed later with its full XML
// keeps its place.
std::expected<json, std::string> list_received_nfe(const db::DbPool& pool) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<json> {
    auto rows = c.query(
        "SELECT FIRST 200 ID, CHAVE_ACESSO, NSU, EMIT_CNPJ, EMIT_NOME, DATA_EMISSAO, VALOR_TOTAL, SITUACAO_NFE, "
        "MANIFESTACAO, IMPORTADA_COMPRA, CASE WHEN XML_COMPLETO IS NOT NULL AND CHAR_LENGTH(XML_COMPLETO) > 100 THEN "
        "1 ELSE 0 END AS TEM_XML FROM MDE_NOTAS_RECEBIDAS ORDER BY ID DESC");
    if (!rows) return std::unexpected(std::move(rows.error()));
    json out = json::array();
    for (const auto& row : *rows) {
      // JSON has no NaN or infinity, so a value that is not finite goes out as null.
      const double valor = rows::row_col_f64(row, 6);
      out.push_back({{"id", rows::row_col_i64(row, 0)},
                     {"chaveAcesso", rows::row_col_text(row, 1)},
                     {"nsu", rows::row_col_text(row, 2)},
                     {"emitCnpj", rows::row_col_text(row, 3)},
                     {"emitNome", rows::row_col_text(row, 4)},
                     {"dataEmissao", rows::row_col_text(row, 5)},
                     {"valorTotal", std::isfinite(valor) ? json(valor) : json(nullptr)},
                     {"situacaoNfe", rows::row_col_text(row, 7)},
                     {"manifestacao", rows::row_col_text(row, 8)},
                     {"importadaCompra", rows::row_col_i64(row, 9) == 1},
                     {"temXmlCompleto", rows::row_col_i64(row, 10) == 1}});
    }
    return out;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// The payload may be the key itself as a string, or an object with chaveAcesso.
std::expected<json, std::string> received_nfe_xml(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const std::string chave =
      payload.is_string() ? trimmed(payload.get_ref<const std::string&>()) : payload_text(payload, "chaveAcesso");
  if (common::utf8_length(chave) != 44) return std::unexpected(std::string(kMdeKeyInvalid));
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::string> {
    const db::Param p[] = {chave};
    auto rows = c.query("SELECT XML_COMPLETO FROM MDE_NOTAS_RECEBIDAS WHERE CHAVE_ACESSO = ?", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return rows->empty() ? std::string() : rows::row_col_plain_text(rows->front(), 0);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  // A key without a row and a row without its XML end here alike, because the query above returns
  // empty text for both.
  if (common::trim_unicode_ws(*r).empty()) return std::unexpected(std::string(kMdeXmlNotYet));
  return json{{"success", true}, {"chaveAcesso", chave}, {"xml", std::move(*r)}};
}

std::expected<json, std::string> manifest_received_nfe(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const std::string chave = payload_text(payload, "chaveAcesso");
  std::string tp = payload_text(payload, "tipoEvento");
  // Any other type, an empty one included, is sent as 210210, the awareness event.
  if (tp != "210200" && tp != "210210" && tp != "210220" && tp != "210240") tp = "210210";
  std::optional<std::string> justificativa;
  if (payload.is_object())
    if (auto it = payload.find("justificativa"); it != payload.end() && it->is_string())
      justificativa = it->get<std::string>();
  // Checked before anything is signed: the event's schema allows 15 to 255
  // characters, and the national service refuses anything else.
  if (tp == "210240" && justificativa) {
    // Blanks at the ends do not count: 14 letters and a trailing space are 14 and are refused.
    // Without a justificativa this check is skipped.
    const size_t n = common::utf8_length(common::trim_unicode_ws(*justificativa));
    if (n < 15 || n > 255) return std::unexpected(std::string(kMdeJustificationLength));
  }
  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  auto certificate = load_fiscal_certificate(pool);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  const Place place = place_of(*company);

  const ManifestDetail detail =
      manifest_det_evento(tp, justificativa ? std::optional<std::string_view>(*justificativa) : std::nullopt);
  // The author organ is the national one and the sequence is 1, while environment and CNPJ come
  // from the company.
  auto evento = build_evento_xml(kNationalOrgao, place.ambiente, place.cnpj, chave, tp, 1, detail.det_evento);
  if (!evento) return std::unexpected(std::move(evento.error()));
  auto sig = sign_xml(*evento, "infEvento", "Id", SignatureAlgorithm::RsaSha1, *certificate);
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto answer = sefaz_recepcao_evento(place.uf, "55", place.ambiente, sig->xml, batch_number(), true, *certificate);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A rejection returns here, before anything is stored or fetched.
  if (!is_event_registered_cstat(answer->cStat))
    return std::unexpected("Ambiente Nacional rejeitou a manifestação [" + answer->cStat + "]: " + answer->xMotivo);

  const Manifestation m = manifestation_of(tp);
  // Recorded after the registration and before the fetch, so the fetch below cannot cost the
  // record.
  if (auto st = store_manifestation_event(pool, chave, m.state, tp, detail.descricao, answer->cStat, answer->xMotivo,
                                          answer->nProt, sig->xml);
      !st)
    return std::unexpected(db::db_error_message(st.error()));

  // Turns true when the sync by key inserted or completed a row. A summary for a row that already
  // exists counts 0, so the flag then stays false.
  bool baixou = false;
  if (m.fetch_after) {
    // The full XML the manifestation released; a failure here leaves the
    // registered manifestation as it is.
    auto fetched = sync_received_nfe(pool, json{{"chaveAcesso", chave}});
    if (fetched)
      if (auto it = fetched->find("novasNotas"); it != fetched->end() && it->is_number_integer())
        baixou = it->get<int64_t>() > 0;
  }
  return json{{"success", true},
              {"manifestacao", m.state},
              {"protocolo", answer->nProt},
              {"baixouXmlCompleto", baixou},
              {"message", detail.descricao + " registrada na SEFAZ (" + answer->cStat + " - " + answer->xMotivo + ")."}};
}

}  // namespace qv::fiscal

/*
 * Reads a refused document's row and stored XML back into flat JSON, lays the user's reviewed
 * values over it, and hands the merged payload to the NF-e/NFC-e or the NFS-e emitter. The preview
 * stops at the rebuilt JSON; the re-emission loads and rebuilds again for itself, so it relies on
 * the database and not on what a preview returned. Where a field can be reviewed, the reviewed
 * value comes first, then the XML's, then the row's column or a fixed default if there is one. A
 * transaction holding a lock row for the document id stays open around the whole re-emission,
 * while the work itself takes its connections from the pool.
 */
#include "fiscal/nfe/fiscal_reemission.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/nfe/fiscal_emission.hpp"
#include "fiscal/nfe/fiscal_event_records.hpp"
#include "fiscal/nfse/fiscal_nfse_emission.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// A second re-emission of the same document waits this long for the first,
// whose emission may wait out the SEFAZ (25 s) and the company row (90 s).
constexpr db::TxOptions kReemissionHoldTx{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                          .rec_version = db::TxOptions::RecVersion::NoRecVersion,
                                          .lock_timeout = 150};

// Strips the six ASCII blanks only, so a non-breaking space stays. The two loops stop at each
// other's pointer, and a text of nothing but blanks comes back empty.
std::string trimmed(std::string_view s) {
  const auto* b = s.data();
  const auto* e = s.data() + s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && ws(*b)) ++b;
  while (e > b && ws(e[-1])) --e;
  return std::string(b, e);
}

bool ascii_equal(std::string_view a, std::string_view b) { return common::ascii_upper(a) == common::ascii_upper(b); }

// The references the writer produces, decoded left to right in one pass.
std::string decode_references(std::string_view s) {
  // No entry is a prefix of another, so their order does not matter. Other numeric references are
  // not in the table and pass through as written.
  static constexpr std::pair<std::string_view, char> kRefs[] = {{"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
                                                                {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  out.reserve(s.size());
  // What has been written to the output is never scanned again: "&amp;lt;" gives "&lt;", not "<".
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&')
      for (const auto& [ref, ch] : kRefs)
        if (s.substr(i, ref.size()) == ref) {
          out += ch;
          i += ref.size();
          hit = true;
          break;
        }
    // An ampersand that starts no known reference is copied like any other character, so each turn
    // moves forward by at least one and the loop ends.
    if (!hit) out += s[i++];
  }
  return out;
}

// A decimal number with a point, a sign and an exponent allowed; the whole
// text or nothing ("2,5" is no number).
std::optional<double> xml_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  // from_chars takes a minus sign but not a plus, so one leading plus is removed by hand.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The end pointer must reach the end of the text; "12abc" parses as 12 but stops early and is
  // refused.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// from_chars also accepts "inf" and "nan", which JSON cannot carry as numbers; they become null
// here.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A bare JSON number, or the object's `id`: an integer as it is, anything
// else 0.
int64_t document_id(const json& payload) {
  const json* v = &payload;
  if (payload.is_object()) {
    auto it = payload.find("id");
    if (it == payload.end()) return 0;
    v = &*it;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // A whole float counts as an id: 42.0 gives 42, while 42.5 falls through to 0. The bound of
    // 9e15 lies below 2^53, up to which a double holds each integer exactly.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  }
  // Zero doubles as "no id", since both entry points refuse ids below 1.
  return 0;
}

// Either column is enough to send the document down the service path. The preview and the
// re-emission both decide here, so the rebuilt keys match the payload builder that reads them.
bool is_nfse(const RejectedDocument& d) { return ascii_equal(d.tipoDoc, "nfse") || ascii_equal(d.modelo, "nfse"); }
std::string model_text(const RejectedDocument& d) {
  // The conditional binds looser than the "||", so either test gives "65". Whatever is left, an
  // empty model included, goes out as "55".
  return d.modelo == "65" || ascii_equal(d.tipoDoc, "nfce") ? "65" : "55";
}

std::string or_else(std::string a, std::string_view b) { return a.empty() ? std::string(b) : a; }

// Looks up each field inside this item's own text, so a tag missing here is never taken from the
// next item. A third item with neither code nor description becomes code "3" and "Item 3".
// Description and unit price are each written under two keys with the same value.
json item_of(std::string_view det, int n) {
  const std::string num = std::to_string(n);
  const std::string descricao = or_else(xml_tag_value(det, "xProd"), "Item " + num);
  // An unreadable price becomes 0, while an unreadable quantity below becomes 1.
  const double unit = xml_number(xml_tag_value(det, "vUnCom")).value_or(0);
  return json{{"codigo", or_else(xml_tag_value(det, "cProd"), num)},
              {"descricao", descricao},
              {"nome", descricao},
              {"ncm", or_else(xml_tag_value(det, "NCM"), "00000000")},
              {"cfop", or_else(xml_tag_value(det, "CFOP"), "5102")},
              {"unidade", or_else(xml_tag_value(det, "uCom"), "UN")},
              {"quantidade", number_or_null(xml_number(xml_tag_value(det, "qCom")).value_or(1))},
              {"valorUnitario", number_or_null(unit)},
              {"preco", number_or_null(unit)},
              {"desconto", number_or_null(xml_number(xml_tag_value(det, "vDesc")).value_or(0))},
              {"csosn", or_else(xml_tag_value(det, "CSOSN"), "102")},
              {"aliquotaIcms", number_or_null(xml_number(xml_tag_value(det, "pICMS")).value_or(0))}};
}

// Item elements from the start: each "<det" to the first "</det>" after it,
// until none is left or one has no end (the payment group that follows).
json items_of(std::string_view xml) {
  json items = json::array();
  size_t at = 0;
  for (;;) {
    // The tag is searched without its ">" because item elements carry attributes. This also
    // matches "<detPag", which the next search deals with.
    const size_t open = xml.find("<det", at);
    if (open == std::string_view::npos) break;
    // The ">" is part of the search text, so "</detPag>" does not count as an end and the payment
    // group adds no item.
    const size_t close = xml.find("</det>", open);
    if (close == std::string_view::npos) break;
    // Six is the length of "</det>": the slice keeps its closing tag and the next search starts
    // right after it.
    const size_t end = close + 6;
    items.push_back(item_of(xml.substr(open, end - open), static_cast<int>(items.size()) + 1));
    at = end;
  }
  return items;
}

// The reviewed text when it is a string, trimmed; else none.
std::optional<std::string> reviewed_text(const json& payload, std::string_view key) {
  // No value means the key is absent or not text; an empty string means the user left the field
  // blank. The two readers below differ only in how they treat that second case.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return trimmed(it->get_ref<const std::string&>());
}
// A blank review counts as not given. Clearing "destNome" brings back the rebuilt name.
std::string reviewed_non_empty(const json& payload, std::string_view key, const json& fallback) {
  auto v = reviewed_text(payload, key);
  if (v && !v->empty()) return *v;
  return fallback.is_string() ? fallback.get<std::string>() : std::string();
}
// A blank review wins, so the user can clear the field: an emptied "destDocumento" stays empty
// even if the XML had a CPF.
std::string reviewed_any(const json& payload, std::string_view key, const json& fallback) {
  if (auto v = reviewed_text(payload, key)) return *v;
  return fallback.is_string() ? fallback.get<std::string>() : std::string();
}
// A number, or a text read with "," as ".".
std::optional<double> reviewed_number(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  // "2,5" is read as 2.5. With a thousands point, "1.234,56" turns into "1.234.56", which is no
  // number, and the caller falls back to the rebuilt value.
  std::string t = trimmed(it->get_ref<const std::string&>());
  for (auto& c : t)
    if (c == ',') c = '.';
  return xml_number(t);
}

// Shared by both payload builders. Only the name and document can be reviewed; the address is
// passed on as rebuilt.
json recipient_of(const json& payload, const json& rebuilt) {
  json r{{"nome", reviewed_non_empty(payload, "destNome", rebuilt.value("destNome", json()))},
         {"documento", reviewed_any(payload, "destDocumento", rebuilt.value("destDocumento", json()))}};
  // The product branch of rebuild_emission_payload writes these five keys together and the service
  // branch writes none, so testing one stands for all. Reading a missing key from a const json is
  // undefined, so the five must stay together there.
  if (rebuilt.contains("destIe")) {
    r["ie"] = rebuilt["destIe"];
    r["uf"] = rebuilt["destUf"];
    r["cep"] = rebuilt["destCep"];
    r["logradouro"] = rebuilt["destLogradouro"];
    r["municipio"] = rebuilt["destMunicipio"];
  }
  return r;
}

json nfe_emission_payload(const json& payload, const json& rebuilt, const RejectedDocument& doc) {
  json natop = reviewed_non_empty(payload, "natOp", rebuilt.value("natOp", json()));
  if (natop.get<std::string>().empty()) natop = "VENDA DE MERCADORIA";
  const json dest = recipient_of(payload, rebuilt);
  json itens = json::array();
  // Reviewed items replace the whole list and are not merged line by line. An empty reviewed array
  // counts as none, and the items from the XML are used.
  if (payload.is_object() && payload.contains("itens") && payload["itens"].is_array() && !payload["itens"].empty())
    itens = payload["itens"];
  else if (rebuilt.contains("itens") && rebuilt["itens"].is_array())
    itens = rebuilt["itens"];
  // The recipient is written under two keys with the same content.
  return json{{"vendaId", doc.origemVendaId},
              {"natOp", natop},
              {"informacoesComplementares", reviewed_any(payload, "infCpl", rebuilt.value("infCpl", json()))},
              {"destinatario", dest},
              {"cliente", dest},
              {"itens", itens},
              {"modoSimulado", false}};
}

// Starts each figure from a default and overrides it with the reviewed value, else the rebuilt
// one. The rebuilt amount can be null when the XML held a non-finite number, hence the type tests.
json nfse_emission_payload(const json& payload, const json& rebuilt, const RejectedDocument& doc) {
  double valor = doc.valorTotal;
  // A reviewed amount must be above zero to count; 0 or unreadable text falls back to the rebuilt
  // amount, and then to the row's total.
  if (auto v = reviewed_number(payload, "valorServico"); v && *v > 0) valor = *v;
  else if (rebuilt.contains("valorServico") && rebuilt["valorServico"].is_number())
    valor = rebuilt["valorServico"].get<double>();
  double aliquota = 2;
  // Unlike the amount, a reviewed rate of 0 is accepted as given.
  if (auto v = reviewed_number(payload, "aliquotaIss")) aliquota = *v;
  else if (rebuilt.contains("aliquotaIss") && rebuilt["aliquotaIss"].is_number())
    aliquota = rebuilt["aliquotaIss"].get<double>();
  bool retido = false;
  // Only a real boolean overrides; the text "true" is ignored.
  if (payload.is_object() && payload.contains("issRetido") && payload["issRetido"].is_boolean())
    retido = payload["issRetido"].get<bool>();
  else if (rebuilt.contains("issRetido") && rebuilt["issRetido"].is_boolean())
    retido = rebuilt["issRetido"].get<bool>();
  const json dest = recipient_of(payload, rebuilt);
  // An order id below 1 means there is no service order and goes out as null, not as 0.
  return json{{"osId", doc.origemOsId >= 1 ? json(doc.origemOsId) : json(nullptr)},
              {"descricaoServico", reviewed_non_empty(payload, "descricaoServico", rebuilt.value("descricaoServico", json()))},
              {"cTribNac", reviewed_any(payload, "cTribNac", rebuilt.value("cTribNac", json()))},
              {"valorServico", number_or_null(valor)},
              {"aliquotaIss", number_or_null(aliquota)},
              {"issRetido", retido},
              {"tomador",
               {{"nome", dest["nome"]},
                {"documento", dest["documento"]},
                {"email", reviewed_any(payload, "destEmail", rebuilt.value("destEmail", json()))}}}};
}

}  // namespace

// The ">" in the opening text keeps longer names out: "<IE>" does not match "<IEST>". The closing
// tag is searched from behind the opening one, so an earlier stray end tag cannot pair with it.
std::string xml_tag_value(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const size_t a = xml.find(open);
  if (a == std::string_view::npos) return {};
  const size_t from = a + open.size();
  const size_t b = xml.find(close, from);
  if (b == std::string_view::npos) return {};
  return decode_references(trimmed(xml.substr(from, b - from)));
}

// The fragment is returned undecoded because xml_tag_value decodes what it takes from it; decoding
// here as well would decode twice.
std::string xml_element_text(std::string_view xml, std::string_view tag) {
  const size_t a = xml.find("<" + std::string(tag));
  if (a == std::string_view::npos) return {};
  const std::string close = "</" + std::string(tag) + ">";
  const size_t b = xml.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(xml.substr(a, b + close.size() - a));
}

// Three outcomes leave the connection block: a database error, no row, or the document. The status
// is judged afterwards, once the block has returned.
std::expected<RejectedDocument, std::string> load_rejected_document(const db::DbPool& pool, int64_t id) {
  if (id < 1) return std::unexpected(std::string(kReemitNoId));
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<RejectedDocument>> {
    const db::Param p[] = {id};
    auto rows = c.query(
        "SELECT ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, AMBIENTE, STATUS, CSTAT, MOTIVO_STATUS, "
        "DEST_CNPJ_CPF, DEST_NOME, VALOR_TOTAL, ORIGEM_VENDA_ID, ORIGEM_OS_ID, XML_ENVIO, XML_PROTOCOLO FROM "
        "DOCUMENTOS_FISCAIS WHERE ID = ?",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // An empty optional is a successful read without a row, which keeps "not found" apart from a
    // database failure.
    if (rows->empty()) return std::optional<RejectedDocument>();
    const auto& row = rows->front();
    using rows::row_col_i64, rows::row_col_text;
    RejectedDocument d;
    // The column numbers follow the order of the SELECT list; a column inserted in the middle
    // shifts all the reads after it.
    d.id = row_col_i64(row, 0);
    d.tipoDoc = row_col_text(row, 1);
    d.modelo = row_col_text(row, 2);
    d.serie = row_col_i64(row, 3);
    d.numero = row_col_i64(row, 4);
    d.chave = row_col_text(row, 5);
    d.ambiente = row_col_text(row, 6);
    d.status = row_col_text(row, 7);
    d.cStat = row_col_text(row, 8);
    d.motivo = row_col_text(row, 9);
    d.destCnpjCpf = row_col_text(row, 10);
    d.destNome = row_col_text(row, 11);
    d.valorTotal = rows::row_col_f64(row, 12);
    d.origemVendaId = row_col_i64(row, 13);
    d.origemOsId = row_col_i64(row, 14);
    d.xmlEnvio = row_col_text(row, 15);
    d.xmlProtocolo = row_col_text(row, 16);
    return std::optional<RejectedDocument>(std::move(d));
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  if (!*r) return std::unexpected(std::string(kReemitNotFound));
  // The comparison uses a trimmed upper-case copy, while the message shows the status as stored. A
  // row already marked "SUBSTITUIDO" is refused here, which stops a second re-emission that waited
  // for the first.
  const std::string status = common::ascii_upper(trimmed((*r)->status));
  if (status != "REJEITADO" && status != "ERRO")
    return std::unexpected("Somente documentos com status REJEITADO podem ser reemitidos (status atual: " +
                           (*r)->status + ").");
  return std::move(**r);
}

// Works for any XML, even an empty one: each lookup then comes back empty and the row's columns or
// fixed defaults fill in. "success" is therefore true in each result, and only an empty item list
// shows that the XML gave nothing.
json rebuild_emission_payload(const RejectedDocument& doc, const json* company) {
  const bool nfse = is_nfse(doc);
  const std::string modelo = nfse ? "NFSE" : model_text(doc);
  RejectionContext ctx;
  if (!doc.cStat.empty()) ctx.code = doc.cStat;
  ctx.message = doc.motivo;
  ctx.sent_xml = doc.xmlEnvio;
  ctx.reply_xml = doc.xmlProtocolo;
  ctx.model = doc.modelo;
  ctx.document_type = doc.tipoDoc;
  ctx.access_key = doc.chave;
  ctx.environment = doc.ambiente;
  ctx.company = company;
  json rejeicao = build_rejection_diagnosis(ctx);
  // The code shown comes from the diagnosis, not straight from the row, and is null when the
  // diagnosis has none.
  json cstat = rejeicao.is_object() && rejeicao.contains("codigo") ? rejeicao["codigo"] : json(nullptr);

  json out{{"success", true},       {"id", doc.id},         {"numero", doc.numero}, {"serie", doc.serie},
           {"status", doc.status},  {"cStat", cstat},       {"motivoStatus", doc.motivo},
           {"rejeicao", rejeicao}};
  const std::string_view xml = doc.xmlEnvio;
  if (nfse) {
    // Names and documents are searched within the customer's element only, because the same tags
    // describe other parties too and the first match in the whole XML would win.
    const std::string toma = xml_element_text(xml, "toma");
    out["tipoDoc"] = "NFSE";
    out["modelo"] = "NFSE";
    out["origemOsId"] = doc.origemOsId;
    out["destNome"] = or_else(xml_tag_value(toma, "xNome"), doc.destNome);
    // CNPJ is tried first, then CPF, then the row's column.
    out["destDocumento"] = or_else(or_else(xml_tag_value(toma, "CNPJ"), xml_tag_value(toma, "CPF")), doc.destCnpjCpf);
    out["destEmail"] = xml_tag_value(toma, "email");
    out["descricaoServico"] =
        or_else(xml_tag_value(xml, "xDescServ"), "Prestação de serviços conforme NFS-e #" + std::to_string(doc.numero));
    out["cTribNac"] = xml_tag_value(xml, "cTribNac");
    out["valorServico"] = number_or_null(xml_number(xml_tag_value(xml, "vServ")).value_or(doc.valorTotal));
    // The default of 2 is the same one nfse_emission_payload starts from; change them together.
    out["aliquotaIss"] = number_or_null(xml_number(xml_tag_value(xml, "pAliq")).value_or(2));
    out["issRetido"] = xml_tag_value(xml, "tpRetISSQN") == "2";
    return out;
  }
  // In an NF-e the issuer's block comes before the recipient's and uses the same tags, so
  // searching the whole XML would return the issuer's name and CNPJ.
  const std::string dest = xml_element_text(xml, "dest");
  // The type keeps the row's own text, while the model is normalised to "55" or "65".
  out["tipoDoc"] = doc.tipoDoc;
  out["modelo"] = modelo;
  out["origemVendaId"] = doc.origemVendaId;
  out["destNome"] = or_else(xml_tag_value(dest, "xNome"), doc.destNome);
  out["destDocumento"] = or_else(or_else(xml_tag_value(dest, "CNPJ"), xml_tag_value(dest, "CPF")), doc.destCnpjCpf);
  out["destIe"] = xml_tag_value(dest, "IE");
  out["destUf"] = xml_tag_value(dest, "UF");
  out["destCep"] = xml_tag_value(dest, "CEP");
  out["destLogradouro"] = xml_tag_value(dest, "xLgr");
  out["destMunicipio"] = xml_tag_value(dest, "xMun");
  out["natOp"] = or_else(xml_tag_value(xml, "natOp"), "VENDA DE MERCADORIA");
  // The writer appends its reform line again on the new emission.
  out["infCpl"] = without_reform_line(xml_tag_value(xml, "infCpl"));
  out["valorTotal"] = number_or_null(doc.valorTotal);
  json itens = items_of(xml);
  // Counted before the move on the next line, which leaves the array unusable.
  out["itensCount"] = itens.size();
  out["itens"] = std::move(itens);
  return out;
}

// Takes no lock and changes no document. The schema is ensured first because the load needs its
// table.
std::expected<json, std::string> reemission_preview(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  auto doc = load_rejected_document(pool, document_id(payload));
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto company = load_fiscal_company(pool);
  // A company that cannot be loaded is not fatal: the diagnosis gets a null pointer instead.
  return rebuild_emission_payload(*doc, company ? &*company : nullptr);
}

std::expected<json, std::string> reemit_fiscal_document(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const int64_t id = document_id(payload);
  if (id < 1) return std::unexpected(std::string(kReemitNoId));

  // An error with an empty text means the work never ran. The checks after the block use it to
  // tell a failed lock from a refusal by the work.
  std::expected<json, std::string> answer = std::unexpected(std::string());
  auto held = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    auto tx = c.begin(kReemissionHoldTx);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Waits while another re-emission of this document runs; it rolls back
    // when done, so this one then reads what that one left.
    const db::Param p[] = {id};
    // Must come before the document is loaded. Loaded earlier, a waiting call would still hold the
    // old "REJEITADO" status and issue a second document.
    if (auto r = tx->exec("INSERT INTO FISCAL_REEMISSAO_TRAVA (DOCUMENTO_ID) VALUES (?)", p); !r) return r;

    // The early returns inside leave only this inner lambda, so the rollback below is still
    // reached after a refusal.
    answer = [&]() -> std::expected<json, std::string> {
      // These calls take the pool and not the held connection, so what they write is not part of
      // the lock transaction and its rollback does not undo it.
      auto doc = load_rejected_document(pool, id);
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto company = load_fiscal_company(pool);
      const json rebuilt = rebuild_emission_payload(*doc, company ? &*company : nullptr);
      std::expected<json, std::string> reply = std::unexpected(std::string());
      if (is_nfse(*doc)) {
        reply = emit_nfse(pool, nfse_emission_payload(payload, rebuilt, *doc));
      } else {
        json emission = nfe_emission_payload(payload, rebuilt, *doc);
        // Checked before the emitter is called, so no number is asked for on behalf of a note
        // without items.
        if (emission["itens"].empty()) return std::unexpected(std::string(kReemitNoItems));
        reply = emit_fiscal_document(pool, emission, model_text(*doc));
      }
      if (!reply) return reply;
      // A reply can arrive without an error and still report a refusal; the old row is marked only
      // when "success" is exactly true.
      if (reply->is_object() && reply->value("success", json()) == json(true)) {
        const json& n = (*reply)["numero"];
        const int64_t numero = n.is_number_integer() ? n.get<int64_t>() : 0;
        const json& k = reply->value("chaveAcesso", json());
        const std::string chave = k.is_string() ? trimmed(k.get<std::string>()) : std::string();
        const std::string motivo = common::first_chars(
            "Substituído pela reemissão #" + std::to_string(numero) + " (chave " + chave + ")", 250);
        // The new document stands whatever becomes of this note.
        (void)mark_document_substituted(pool, id, motivo);
      }
      // Set on refused replies too, so the caller can tie the answer to the original document in
      // both cases.
      if (reply->is_object()) (*reply)["originalId"] = id;
      return reply;
    }();
    // Nothing is committed: the inserted row exists only to hold others back and vanishes with the
    // transaction.
    return tx->rollback();
  });
  if (!held && answer.has_value()) return answer;  // the release failed after the work: the row is free anyway
  // The lock was never obtained, so the database's own message is the answer. A refusal from the
  // work has a text and is returned below, even if the rollback failed as well.
  if (!held && answer.error().empty()) return std::unexpected(db::db_error_message(held.error()));
  return answer;
}

}  // namespace qv::fiscal

/*
 * Answers four named operations on fiscal rejections, with fiscal_rejections_dispatch routing each
 * name to its handler. The search ranks entries of the catalogue in memory, while the summary and
 * the diagnosis first make sure the schema exists and then read DOCUMENTOS_FISCAIS through a
 * pooled connection. Column values pass through row_value_i64 and row_value_text, and payload
 * values through small readers that replace wrong types with defaults, so malformed input narrows
 * or empties a result instead of throwing. Failures travel as text in std::expected until the
 * dispatcher turns them into a DispatchOutcome.
 */
#include "fiscal/rejections/fiscal_rejections.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/db_error.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/rejections/fiscal_prevalidation.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/rejections/rejection_codes.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

using common::json_member;

// A value that is not a string reads as empty, which the callers take as "no filter": a numeric
// "categoria" is ignored rather than refused.
std::string trimmed_text(const json& v) {
  return v.is_string() ? std::string(common::trim_unicode_ws(v.get_ref<const std::string&>())) : std::string();
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_upper(a) == common::ascii_upper(b);
}

bool has_model(const RejectionEntry& e, std::string_view model) {
  return std::any_of(e.m.begin(), e.m.end(), [&](const std::string& m) { return iequals_ascii(m, model); });
}

// Zero becomes 1, 500 becomes 200, and a negative, fractional or missing limit becomes 50. The
// unsigned test must come first, because nlohmann's is_number_integer is also true for unsigned
// values.
int search_limit(const json& v) {
  if (v.is_number_unsigned()) return static_cast<int>(std::clamp<uint64_t>(v.get<uint64_t>(), 1, 200));
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n < 0 ? 50 : static_cast<int>(std::clamp<int64_t>(n, 1, 200));
  }
  return 50;
}

// Unlike search_limit, a negative number is clamped to 1 rather than replaced by the default. 5000
// becomes 3650; 90 stands for a missing value, a fraction, text, or a number beyond the int64
// range.
int summary_days(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 90
                                                                           : static_cast<int>(std::clamp<uint64_t>(n, 1, 3650));
  }
  if (v.is_number_integer()) return static_cast<int>(std::clamp<int64_t>(v.get<int64_t>(), 1, 3650));
  return 90;
}

// An entry's own action label wins; the generic label of its action fills in only when that is
// empty.
json entry_item(const RejectionEntry& e) {
  return {{"codigo", e.c},
          {"titulo", e.t},
          {"categoria", e.cat},
          {"categoriaLabel", rejection_category_label(e.cat)},
          {"severidade", e.sev},
          {"modelos", e.m},
          {"explicacao", e.exp},
          {"passosSolucao", e.p},
          {"acaoSugerida", e.act},
          {"acaoLabel", e.acao_label.empty() ? rejection_action_label(e.act) : e.acao_label},
          {"podeReemitirMesmoNumero", e.rmn},
          {"regraMoc", e.r},
          {"referencias", rejection_refs_json(e.ref)}};
}

// Splits on the plain space only, so the text has to be normalized beforehand. Runs of spaces give
// no empty words: "a  b" yields "a" and "b". An empty word would match every text in the search.
std::vector<std::string> split_words(const std::string& normalized) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < normalized.size()) {
    std::size_t j = normalized.find(' ', i);
    if (j == std::string::npos) j = normalized.size();
    if (j > i) out.push_back(normalized.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string db_text(const db::DbError& e) { return db::db_error_message(e); }

// Zero-padded to whole seconds, with no fraction and no zone offset, so hour 7 is written "07".
std::string timestamp_text(const db::Timestamp& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

// Doubles lose their fraction (3.9 gives 3) and saturate at the int64 limits, whereas text that
// overflows or holds a non-digit gives 0. A caller therefore cannot tell a stored 0 from an
// unreadable value.
int64_t row_value_i64(const db::ResultRow& row, std::size_t i) {
  if (i >= row.size()) return 0;
  const db::Value& v = row[i].value;
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) {
    if (std::isnan(*p)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so the
    // comparison has to be >=. Casting such a value would be undefined behaviour.
    if (*p >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (*p <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*p);
  }
  if (auto p = std::get_if<std::string>(&v)) {
    std::string_view s = common::trim_unicode_ws(*p);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t acc = 0;
    // The negative range reaches one further than the positive, so the allowed magnitude depends
    // on the sign.
    const uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      // Tested before multiplying, so acc never passes the limit. With acc at 922337203685477580
      // and a positive sign, a next digit 7 gives exactly that bound and is accepted; a digit 8
      // lowers the bound to 922337203685477579 and the result is 0.
      if (acc > (limit - static_cast<uint64_t>(c - '0')) / 10) return 0;
      acc = acc * 10 + static_cast<uint64_t>(c - '0');
    }
    // Negating while still unsigned lets the magnitude 9223372036854775808 become the smallest
    // int64 without signed overflow.
    return neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  }
  return 0;
}

// Only text is trimmed; numbers and timestamps are formatted. Null and other types give an empty
// string, so callers test for empty instead of null.
std::string row_value_text(const db::ResultRow& row, std::size_t i) {
  if (i >= row.size()) return {};
  const db::Value& v = row[i].value;
  if (auto p = std::get_if<std::string>(&v)) return std::string(common::trim_unicode_ws(*p));
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return plain_decimal_text(*p);
  if (auto p = std::get_if<db::Timestamp>(&v)) return timestamp_text(*p);
  return {};
}

// A payload that is not an object counts as an empty one, which lists the first 50 entries ordered
// by code. The category and model filters exclude entries before any scoring takes place.
json rejection_dictionary_search(const RejectionCatalog& catalog, const json& payload) {
  const json& p = payload.is_object() ? payload : json::object();
  std::string query = trimmed_text(json_member(p, "query"));
  std::string category = common::ascii_upper(trimmed_text(json_member(p, "categoria")));
  std::string model = common::ascii_upper(trimmed_text(json_member(p, "modelo")));
  int limit = search_limit(json_member(p, "limit"));

  std::vector<std::string> tokens = split_words(normalize_search_text(query));
  // The code comparison uses the trimmed query as typed, in capitals, while the word comparison
  // uses its normalized words.
  std::string upper = common::ascii_upper(query);
  bool nfse_filter = category == "NFSE_ADN" || category == "NFSE_NACIONAL";

  struct Hit {
    std::size_t pos;
    int32_t score;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < catalog.entries.size(); ++i) {
    const RejectionEntry& e = catalog.entries[i];
    if (!category.empty()) {
      // The two NFSE categories also admit entries that list the NFSE model, whatever category
      // those entries carry.
      bool pass = iequals_ascii(e.cat, category) || (nfse_filter && has_model(e, "NFSE"));
      if (!pass) continue;
    }
    // An entry that lists no models passes every model filter.
    if (!model.empty() && !e.m.empty() && !has_model(e, model)) continue;
    // Without search words every remaining entry keeps this score, so it survives the zero test
    // below and the order falls to the code alone.
    int32_t score = 10;
    if (!tokens.empty()) {
      std::string code_upper = common::ascii_upper(e.c);
      // Code and word matches add up. Query "20" against code "204" earns 250 for the prefix, and
      // 350 in total if the search text holds "20" but the title does not. Zero means neither kind
      // matched, and the entry is dropped.
      score = code_upper == upper ? 500 : code_upper.starts_with(upper) ? 250 : 0;
      // search_texts runs parallel to entries, so both must keep the same length and order.
      const std::string& text = catalog.search_texts[i];
      bool all = std::all_of(tokens.begin(), tokens.end(),
                             [&](const std::string& t) { return text.find(t) != std::string::npos; });
      if (all) {
        std::string title = normalize_search_text(e.t);
        // Every word has to occur in the title to earn the higher bonus; words are matched as
        // substrings, in any order.
        bool in_title = std::all_of(tokens.begin(), tokens.end(),
                                    [&](const std::string& t) { return title.find(t) != std::string::npos; });
        score += in_title ? 160 : 100;
      }
    }
    if (score != 0) hits.push_back({i, score});
  }
  // Equal scores fall back to comparing codes as text, so "1000" comes before "204".
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return catalog.entries[a.pos].c < catalog.entries[b.pos].c;
  });
  json items = json::array();
  for (std::size_t k = 0; k < hits.size() && k < static_cast<std::size_t>(limit); ++k)
    items.push_back(entry_item(catalog.entries[hits[k].pos]));
  // "totalCatalogo" is the size of the whole catalogue, not the number of hits.
  return {{"success", true},
          {"version", catalog.meta.version},
          {"source", catalog.meta.source},
          {"totalCatalogo", catalog.entries.size()},
          {"items", std::move(items)}};
}

// Groups at most 500 documents, those with the highest ids, so in a busy period the counts cover
// that slice rather than the whole period.
std::expected<json, std::string> rejected_documents_summary(const db::DbPool& pool, const json& payload) {
  if (auto ok = ensure_fiscal_schema(pool); !ok) return std::unexpected(ok.error());
  // The catalogue is loaded here for its error alone: a failure ends the call before any
  // connection is taken.
  if (auto catalog = load_rejection_catalog(); !catalog) return std::unexpected(catalog.error());
  std::string tipo = trimmed_text(json_member(payload, "tipo"));
  int days = summary_days(json_member(payload, "days"));

  auto conn = db::get_connection(pool);
  if (!conn) return std::unexpected(db_text(conn.error()));
  // Parameters follow the order of the question marks, days first and the type second. Firebird
  // reads an integer subtracted from a timestamp as days.
  std::vector<db::Param> params{int64_t{days}};
  std::string_view sql =
      "SELECT FIRST 500 ID, TIPO_DOC, MODELO, CSTAT, MOTIVO_STATUS, DATA_EMISSAO FROM DOCUMENTOS_FISCAIS "
      "WHERE STATUS IN ('REJEITADO', 'ERRO') AND DATA_EMISSAO >= CURRENT_TIMESTAMP - CAST(? AS INTEGER) "
      "ORDER BY ID DESC";
  if (!tipo.empty()) {
    sql =
        "SELECT FIRST 500 ID, TIPO_DOC, MODELO, CSTAT, MOTIVO_STATUS, DATA_EMISSAO FROM DOCUMENTOS_FISCAIS "
        "WHERE STATUS IN ('REJEITADO', 'ERRO') AND DATA_EMISSAO >= CURRENT_TIMESTAMP - CAST(? AS INTEGER) "
        "AND TIPO_DOC = CAST(? AS VARCHAR(8191)) ORDER BY ID DESC";  // a longer type than the column's matches nothing
    params.emplace_back(tipo);
  }
  auto rows = conn->conn().query(sql, params);
  if (!rows) {
    // Only connection errors mark the connection as broken; a statement that fails for another
    // reason leaves it unmarked.
    if (db::is_connection_error(rows.error())) conn->mark_broken();
    return std::unexpected(db_text(db::DbError::fb(rows.error())));
  }

  // Because rows arrive by descending id, the first row of a code is its newest, and it supplies
  // the emission date, motive, model and id. Later rows only raise the count.
  struct Group {
    std::string code, emission, motive, model;
    uint64_t count = 0;
    int64_t id = 0;
  };
  std::vector<Group> groups;
  // Maps a code to its position in groups; a position stays valid when the vector reallocates,
  // which a pointer would not.
  std::unordered_map<std::string, std::size_t> by_code;
  for (const auto& row : *rows) {
    std::string cstat = row_value_text(row, 3);
    std::string motive = row_value_text(row, 4);
    // An empty CSTAT is passed as absent rather than as an empty code. Rows for which no code
    // comes out share the "OUTROS" group.
    auto code = extract_rejection_code(cstat.empty() ? std::nullopt : std::optional<std::string_view>(cstat), motive,
                                       "");
    std::string key = code ? *code : "OUTROS";
    // groups.size() is the position the new group takes if the code is new, so the push below must
    // follow directly.
    auto [it, fresh] = by_code.try_emplace(key, groups.size());
    if (fresh)
      groups.push_back({key, row_value_text(row, 5), motive, row_value_text(row, 2), 1, row_value_i64(row, 0)});
    else
      ++groups[it->second].count;
  }
  // Ties go to the group with the newer document: with three rejections each, last id 120 precedes
  // last id 90.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.count != b.count ? a.count > b.count : a.id > b.id;
  });
  json out = json::array();
  for (const Group& g : groups) {
    json item{{"codigo", g.code},     {"quantidade", g.count},    {"ultimoDocId", g.id},
              {"ultimaData", g.emission}, {"ultimoMotivo", g.motive}, {"ultimoModelo", g.model}};
    if (const RejectionEntry* e = rejection_catalog_entry(g.code)) {
      item["titulo"] = e->t;
      item["categoria"] = e->cat;
      item["severidade"] = e->sev;
      item["acaoSugerida"] = e->act;
      item["acaoLabel"] = e->acao_label.empty() ? rejection_action_label(e->act) : e->acao_label;
    } else {
      // Codes missing from the catalogue get a general classification and a fixed medium severity,
      // so each group carries the same keys.
      RejectionClassification c = classify_rejection(g.code);
      item["titulo"] = c.description;
      item["categoria"] = c.category;
      item["severidade"] = "MEDIA";
      item["acaoSugerida"] = c.action;
      item["acaoLabel"] = rejection_action_label(c.action);
    }
    item["categoriaLabel"] = rejection_category_label(item["categoria"].get<std::string>());
    out.push_back(std::move(item));
  }
  return json{{"success", true}, {"days", days}, {"totalRejeitados", rows->size()}, {"grupos", std::move(out)}};
}

namespace {

// The stored document id when the payload names one: an integer of at least 1
// under "documentId", or under "id" when "documentId" is absent.
std::optional<int64_t> stored_document_id(const json& payload) {
  // A "documentId" that is present but unusable does not fall back to "id": {"documentId": null,
  // "id": 7} gives no id, and the diagnosis then works from the loose data.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("documentId");
  const json& v = it != payload.end() ? *it : json_member(payload, "id");
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n >= 1 && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 1) return v.get<int64_t>();
  return std::nullopt;
}

std::string payload_text(const json& payload, const char* key) {
  const json& v = json_member(payload, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t payload_int(const json& payload, const char* key) {
  const json& v = json_member(payload, key);
  if (v.is_number_unsigned())
    return v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : v.get<int64_t>();
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// JSON null without a company; otherwise all six keys appear, with null for those the company
// lacks.
json company_summary(const std::optional<json>& company) {
  if (!company) return nullptr;
  json out;
  for (const char* k : {"razaoSocial", "cnpj", "inscricaoEstadual", "uf", "ambiente", "regimeTributario"})
    out[k] = company->is_object() && company->contains(k) ? (*company)[k] : json(nullptr);
  return out;
}

}  // namespace

// A usable document id selects the stored row; otherwise the payload's own fields are diagnosed.
// Both paths fill a RejectionContext and share build_rejection_diagnosis.
std::expected<json, std::string> diagnose_fiscal_rejection(const db::DbPool& pool, const json& payload) {
  if (auto ok = ensure_fiscal_schema(pool); !ok) return std::unexpected(ok.error());
  std::optional<json> company;
  // A company that cannot be loaded does not stop the diagnosis: the context gets a null pointer
  // and "empresa" is null. The pointer refers to this local, which must stay unchanged while the
  // context is in use.
  if (auto c = load_fiscal_company(pool)) company = std::move(*c);
  const json* company_ptr = company ? &*company : nullptr;

  if (auto id = stored_document_id(payload)) {
    auto conn = db::get_connection(pool);
    if (!conn) return std::unexpected(db_text(conn.error()));
    std::vector<db::Param> params{*id};
    auto rows = conn->conn().query(
        "SELECT ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, STATUS, AMBIENTE, MOTIVO_STATUS, CSTAT, "
        "XML_ENVIO, XML_PROTOCOLO, DATA_EMISSAO, DEST_NOME FROM DOCUMENTOS_FISCAIS WHERE ID = ?",
        params);
    if (!rows) {
      if (db::is_connection_error(rows.error())) conn->mark_broken();
      return std::unexpected(db_text(db::DbError::fb(rows.error())));
    }
    if (rows->empty())
      // The missing row travels like a database error, behind its prefix.
      return std::unexpected(std::string("erro Firebird: Documento fiscal não encontrado."));
    const db::ResultRow& row = rows->front();
    // The numbers are zero-based positions in the SELECT list (5 is CHAVE_ACESSO, 9 is CSTAT), so
    // a change to the column order must be repeated here.
    std::string tipo = row_value_text(row, 1), modelo = row_value_text(row, 2), chave = row_value_text(row, 5),
                status = row_value_text(row, 6), ambiente = row_value_text(row, 7), motivo = row_value_text(row, 8),
                cstat = row_value_text(row, 9), xml_envio = row_value_text(row, 10),
                xml_protocolo = row_value_text(row, 11);
    RejectionContext ctx;
    if (!cstat.empty()) ctx.code = cstat;
    ctx.message = motivo;
    ctx.sent_xml = xml_envio;
    ctx.reply_xml = xml_protocolo;
    ctx.model = modelo;
    ctx.document_type = tipo;
    ctx.series = row_value_i64(row, 3);
    ctx.number = row_value_i64(row, 4);
    ctx.access_key = chave;
    ctx.environment = ambiente;
    ctx.company = company_ptr;
    json diagnosis = build_rejection_diagnosis(ctx);
    // "cStat" reports the code the diagnosis settled on, which need not be the stored column. That
    // is why the diagnosis is built first and moved into the reply only afterwards.
    json document{{"id", row_value_i64(row, 0)},
                  {"tipoDoc", tipo},
                  {"modelo", modelo},
                  {"serie", ctx.series},
                  {"numero", ctx.number},
                  {"chaveAcesso", chave},
                  {"status", status},
                  {"ambiente", ambiente},
                  {"motivoStatus", motivo},
                  {"cStat", diagnosis["codigo"]},
                  {"dataEmissao", row_value_text(row, 12)},
                  {"destNome", row_value_text(row, 13)},
                  {"hasXmlEnvio", !xml_envio.empty()},
                  {"hasXmlProtocolo", !xml_protocolo.empty()},
                  {"xmlProtocoloResumo", common::first_chars(xml_protocolo, 1500)}};
    return json{{"success", true},
                {"document", std::move(document)},
                {"empresa", company_summary(company)},
                {"rejeicao", std::move(diagnosis)}};
  }

  // Loose data: a code given as text unchanged, as a number by its JSON text.
  std::optional<std::string> code;
  {
    // A "cStat" key wins by being present: if it holds null, "codigo" is not consulted and the
    // code stays unset.
    const json& c = payload.is_object() && payload.contains("cStat") ? payload["cStat"] : json_member(payload, "codigo");
    if (c.is_string()) code = c.get<std::string>();
    else if (c.is_number()) code = c.dump();
  }
  std::string motivo;
  // The first key present decides, even when its value is not text; the motive is then empty and
  // the later keys are not tried.
  for (const char* k : {"motivo", "motivoStatus", "xMotivo", "message"}) {
    if (payload.is_object() && payload.contains(k)) {
      motivo = payload_text(payload, k);
      break;
    }
  }
  std::string xml_envio = payload_text(payload, "xmlEnvio"), xml_protocolo = payload_text(payload, "xmlProtocolo"),
              modelo = payload_text(payload, "modelo"), tipo = payload_text(payload, "tipoDoc"),
              chave = payload_text(payload, "chaveAcesso"), ambiente = payload_text(payload, "ambiente");
  RejectionContext ctx;
  if (code) ctx.code = *code;
  ctx.message = motivo;
  ctx.sent_xml = xml_envio;
  ctx.reply_xml = xml_protocolo;
  ctx.model = modelo;
  ctx.document_type = tipo;
  ctx.number = payload_int(payload, "numero");
  ctx.series = payload_int(payload, "serie");
  ctx.access_key = chave;
  ctx.environment = ambiente;
  ctx.company = company_ptr;
  return json{{"success", true}, {"empresa", company_summary(company)}, {"rejeicao", build_rejection_diagnosis(ctx)}};
}

DispatchOutcome fiscal_rejections_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  // Takes the result by value so that the reply or the error text can be moved out instead of
  // copied.
  auto answer = [](std::expected<json, std::string> r) {
    return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
  };
  if (operation == "fiscal.rejection.search") {
    auto catalog = load_rejection_catalog();
    if (!catalog) return DispatchOutcome::fail(catalog.error());
    return DispatchOutcome::of(rejection_dictionary_search(**catalog, payload));
  }
  if (operation == "fiscal.rejection.summary") return answer(rejected_documents_summary(pool, payload));
  if (operation == "fiscal.rejection.diagnose") return answer(diagnose_fiscal_rejection(pool, payload));
  if (operation == "fiscal.rejection.prevalidate") return answer(run_prevalidation(pool, payload));
  return DispatchOutcome::not_mine();
}

}  // namespace qv::fiscal

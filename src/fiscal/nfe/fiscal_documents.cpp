/*
 * Reads the stored fiscal documents for a list, newest first, and turns each row into a JSON item.
 * The payload becomes a filter, the filter becomes a SELECT with bound values, and each row is
 * given its guidance before the search words decide whether it is kept. A payload with "offset"
 * gets a page with a total and status counters, while any other gets a bare array. Both ways share
 * the same column list, filter clause and row conversion, so a change to one of those reaches both
 * replies.
 */
#include "fiscal/nfe/fiscal_documents.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/list_page.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/rejections/rejection_catalog.hpp"
#include "fiscal/rejections/rejection_codes.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Serves both as the ceiling of a caller's limit and, in the paged search, as the value that lifts
// the cap on kept items.
constexpr std::int64_t kMaxLimit = std::numeric_limits<std::int32_t>::max();
// A rejection search looks at least this far back among the newest documents.
constexpr std::int64_t kRejectionWindow = 300;
// Compared with a count of UTF-8 characters, not bytes, so an accented letter counts once.
constexpr std::size_t kTipoChars = 10;    // TIPO_DOC VARCHAR(10)
constexpr std::size_t kStatusChars = 20;  // STATUS VARCHAR(20)

constexpr std::string_view kColumns =
    "ID, TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, PROTOCOLO, MOTIVO_STATUS, "
    "DEST_NOME, VALOR_TOTAL, VALOR_CBS, VALOR_IBS_UF, VALOR_IBS_MUN, VALOR_IS, QRCODE_URL, ORIGEM_VENDA_ID, "
    "ORIGEM_OS_ID, CSTAT, REJEICAO_CATEGORIA";
// Positions in kColumns, in the same order: STATUS is the eighth column, so kStatus is 7. A column
// added to one and not at the same place in the other would make the later fields read their
// neighbour's value.
enum Col : std::size_t {
  kId, kTipo, kModelo, kSerie, kNumero, kChave, kData, kStatus, kAmbiente, kProtocolo, kMotivo, kDest,
  kTotal, kCbs, kIbsUf, kIbsMun, kIs, kQrcode, kVenda, kOs, kCstat, kCategoria,
};

// A missing key and a value that is no string both give an empty text, which the filters take as
// "any".
std::string text_member(const json& payload, std::string_view key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The column's text, or a number's decimal text; empty for anything else.
std::string column_plain(const db::ResultRow& row, std::size_t i) {
  if (i >= row.size()) return {};
  const json v = db_value_to_json(row[i].value);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return column_text(row, i);
  return {};
}

// An amount that cannot be read counts as 0. NaN and infinity have no JSON number and become null.
json money(const db::ResultRow& row, std::size_t i) {
  const double v = column_f64(row, i).value_or(0.0);
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// The guidance a rejected document is shown with, from the current
// catalogue, so that documents stored before a catalogue update are
// explained with today's entries.
struct Guidance {
  std::string cstat;
  std::string categoria;
  std::string categoria_label;
  std::string titulo;
  std::string severidade;
};

Guidance guidance_of(const db::ResultRow& row) {
  Guidance g;
  const std::string stored_cstat = column_plain(row, kCstat);
  const std::string status = common::ascii_upper(common::trim_unicode_ws(column_plain(row, kStatus)));
  // The status is trimmed and upper-cased first, so " erro " counts as ERRO. A stored code that is
  // no success code also brings in a row whose status names no error; an empty code alone does
  // not.
  const bool classify = status == "ERRO" || status == "REJEITADO" || (!stored_cstat.empty() && !is_success_cstat(stored_cstat));
  if (!classify) {
    // Such a row keeps its stored code, and the other guidance texts stay empty.
    g.cstat = stored_cstat;
    return g;
  }
  const std::string motive = column_plain(row, kMotivo);
  // An empty stored code is passed as absent, not as an empty code, with the motive beside it as a
  // text to search.
  const auto code = extract_rejection_code(
      stored_cstat.empty() ? std::nullopt : std::optional<std::string_view>(stored_cstat), motive, "");
  const RejectionEntry* entry = code ? rejection_catalog_entry(*code) : nullptr;
  // The stored category wins over the catalogue's, and the code and motive decide only when
  // neither exists. Title and severity come from the catalogue alone, so they can change with it
  // while a stored category stays.
  const std::string stored_category = column_plain(row, kCategoria);
  if (!stored_category.empty())
    g.categoria = stored_category;
  else if (entry)
    g.categoria = entry->cat;
  else
    g.categoria = rejection_category(code ? std::optional<std::string_view>(*code) : std::nullopt, motive);
  if (!g.categoria.empty()) g.categoria_label = rejection_category_label(g.categoria);
  if (entry) {
    g.titulo = entry->t;
    g.severidade = entry->sev;
  }
  // The code shown is the extracted one: it may differ from the stored column, and is empty when
  // none was found.
  g.cstat = code.value_or("");
  return g;
}

// Every word must be found, in any field and also inside a longer one: "120" matches document
// number 1207. The row's text goes through the same normalisation as the query, without which the
// two could not be compared.
bool matches_words(const Guidance& g, const db::ResultRow& row, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  const std::string haystack = normalize_search_text(g.cstat + " " + g.titulo + " " + g.categoria_label + " " +
                                                     column_plain(row, kMotivo) + " " + column_plain(row, kDest) +
                                                     " " + std::to_string(column_i64(row, kNumero)));
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

json list_item(const db::ResultRow& row, Guidance g) {
  json item;
  item["id"] = column_i64(row, kId);
  item["tipoDoc"] = column_plain(row, kTipo);
  item["modelo"] = column_plain(row, kModelo);
  item["serie"] = column_i64(row, kSerie);
  item["numero"] = column_i64(row, kNumero);
  item["chaveAcesso"] = column_plain(row, kChave);
  item["dataEmissao"] = column_plain(row, kData);
  item["status"] = column_plain(row, kStatus);
  item["ambiente"] = column_text(row, kAmbiente);
  item["protocolo"] = column_text(row, kProtocolo);
  item["motivoStatus"] = column_plain(row, kMotivo);
  item["destNome"] = column_text(row, kDest);
  item["valorTotal"] = money(row, kTotal);
  item["valorCbs"] = money(row, kCbs);
  item["valorIbsUf"] = money(row, kIbsUf);
  item["valorIbsMun"] = money(row, kIbsMun);
  item["valorIs"] = money(row, kIs);
  item["qrcodeUrl"] = column_text(row, kQrcode);
  item["origemVendaId"] = column_i64(row, kVenda);
  item["origemOsId"] = column_i64(row, kOs);
  item["cStat"] = std::move(g.cstat);
  item["rejeicaoCategoria"] = std::move(g.categoria);
  item["rejeicaoCategoriaLabel"] = std::move(g.categoria_label);
  item["rejeicaoTitulo"] = std::move(g.titulo);
  item["rejeicaoSeveridade"] = std::move(g.severidade);
  return item;
}

}  // namespace

DocumentListFilter read_document_list_filter(const json& payload) {
  DocumentListFilter f;
  if (!payload.is_object()) return f;
  f.tipo = text_member(payload, "tipo");
  f.status = text_member(payload, "status");
  if (const auto it = payload.find("origemOsId"); it != payload.end()) {
    // Unsigned is tested first because the library's is_number_integer also accepts unsigned
    // values. One above INT64_MAX would turn negative, so it becomes 0, which means no filter.
    if (it->is_number_unsigned()) f.origem_os_id = it->get<std::uint64_t>() <= INT64_MAX ? it->get<std::int64_t>() : 0;
    else if (it->is_number_integer()) f.origem_os_id = it->get<std::int64_t>();
    else if (it->is_number_float()) {
      const double d = it->get<double>();
      // Only whole numbers count: 12.0 gives 12 and 12.5 is ignored. The 9.0e18 bound lies below
      // 2^63, which keeps the cast in range.
      if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e18) f.origem_os_id = static_cast<std::int64_t>(d);
    }
  }
  const std::string query = text_member(payload, "rejeicaoQuery");
  // A query of blanks alone becomes empty here and so starts no rejection search.
  f.rejeicao_query = std::string(common::trim_unicode_ws(query));
  // A limit past the 32-bit range would wrap to a negative FIRST, which the
  // server refuses, as it refuses a negative one: it is held within
  // 1..2147483647 instead, the bound the kept items have anyway.
  if (const auto it = payload.find("limit"); it != payload.end()) {
    // Stays empty when the value is unusable, which leaves the default: 0 and -5 give 1,
    // 3000000000 gives 2147483647, but 2.5 or the text "20" gives 100.
    std::optional<std::int64_t> n;
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() <= INT64_MAX) n = it->get<std::int64_t>();
    } else if (it->is_number_integer()) {
      n = it->get<std::int64_t>();
    }
    else if (it->is_number_float()) {
      const double d = it->get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e18) n = static_cast<std::int64_t>(d);
    }
    if (n) f.limit = std::clamp<std::int64_t>(*n, 1, kMaxLimit);
  }
  return f;
}

namespace {

// The filters of the list after "WHERE 1=1", their values appended.
void add_filter_clause(const DocumentListFilter& f, DocumentListStatement& st) {
  // Each condition adds its mark and its value together, so the two keep the same order. Values
  // for marks earlier in the SQL, such as FIRST, must be in the list before this runs.
  if (!f.tipo.empty()) {
    st.sql += " AND TIPO_DOC = ?";
    st.params.emplace_back(f.tipo);
  }
  if (!f.status.empty()) {
    st.sql += " AND STATUS = ?";
    st.params.emplace_back(f.status);
  }
  if (f.origem_os_id > 0) {
    st.sql += " AND ORIGEM_OS_ID = ?";
    st.params.emplace_back(f.origem_os_id);
  }
}

}  // namespace

DocumentListStatement document_list_statement(const DocumentListFilter& f) {
  DocumentListStatement st;
  st.sql = "SELECT FIRST ? " + std::string(kColumns) + " FROM DOCUMENTOS_FISCAIS WHERE 1=1";
  // The words are not part of the SQL, so a search must read more rows than it returns: a limit of
  // 50 reads 300, one of 500 reads 500. Without a search, 50 reads 50.
  st.params.emplace_back(f.rejeicao_query.empty() ? f.limit : std::max(f.limit, kRejectionWindow));
  add_filter_clause(f, st);
  st.sql += " ORDER BY ID DESC";
  return st;
}

json document_list_items(const std::vector<db::ResultRow>& rows, const DocumentListFilter& f) {
  std::vector<std::string> words;
  const std::string normalized = normalize_search_text(f.rejeicao_query);
  // Splits at blanks and skips empty pieces: "nota  csc" gives "nota", then a blank at position 0
  // that adds nothing, then "csc" as the remainder.
  for (std::string_view rest = normalized; !rest.empty();) {
    const std::size_t blank = rest.find(' ');
    if (blank != 0) words.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  json out = json::array();
  for (const auto& row : rows) {
    // Counts kept items, not rows read, so a search goes on past rows that do not match until the
    // limit is filled or the rows end.
    if (static_cast<std::int64_t>(out.size()) >= f.limit) break;
    Guidance g = guidance_of(row);
    if (!matches_words(g, row, words)) continue;
    out.push_back(list_item(row, std::move(g)));
  }
  return out;
}

namespace {

// The screen's counters of a set of documents by their status.
struct StatusCounts {
  std::int64_t total = 0, autorizados = 0, erros = 0, contingencia = 0, cancelados = 0;
  // Trailing blanks are not part of a status (a CHAR value written into
  // the column keeps them, and the database groups them with the bare one).
  void add(std::string_view stored, std::int64_t n) {
    // Raised before the status is looked at: PENDENTE_CONSULTA, for one, has no counter of its
    // own, so the counters can add up to less than the total.
    total += n;
    const std::string status(common::trim_unicode_ws(stored));
    const std::string upper = common::ascii_upper(status);
    if (status == "AUTORIZADO" || status == "HOMOLOG_SIMULADA") autorizados += n;
    else if (upper == "REJEITADO" || upper == "ERRO") erros += n;
    else if (status == "CONTINGENCIA") contingencia += n;
    else if (status == "CANCELADO") cancelados += n;
  }
  json sums() const {
    return {{"autorizados", autorizados}, {"erros", erros}, {"contingencia", contingencia}, {"cancelados", cancelados}};
  }
};

// A page of the list, newest first, with the count of every document the
// filters find and the counters by status, read in one snapshot. A
// rejection search keeps its window of the newest documents (at least 300,
// and as far as the page reaches): its words are matched against the
// catalogue's guidance, which the database does not hold.
std::expected<json, std::string> document_list_page(const db::DbPool& pool, DocumentListFilter f,
                                                    const common::ListPage& page) {
  // Under one snapshot, a document stored between the count and the page query cannot appear in
  // the page while missing from the total.
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  json rows = json::array();
  StatusCounts counts;
  auto r = db::with_transaction(pool, kSnapshot, [&](db::Tx& tx) -> db::ClientResult<void> {
    if (!f.rejeicao_query.empty()) {
      // Offset 280 with limit 50 reads 330 rows; offset 0 with limit 50 asks for 50, which the
      // statement raises to 300.
      f.limit = page.offset + page.limit;
      const DocumentListStatement st = document_list_statement(f);
      auto got = tx.query(st.sql, st.params);
      if (!got) return std::unexpected(std::move(got.error()));
      // Lifted after the query so that every match in the window is counted, not just those up to
      // the end of the page.
      f.limit = kMaxLimit;
      json matches = document_list_items(*got, f);
      for (std::size_t i = 0; i < matches.size(); ++i) {
        json& item = matches[i];
        // The status must be read before the item is moved into the page below. With 45 matches,
        // offset 20 and limit 10, items 20 to 29 are moved and all 45 are counted.
        counts.add(item["status"].get<std::string>(), 1);
        if (static_cast<std::int64_t>(i) >= page.offset && static_cast<std::int64_t>(rows.size()) < page.limit)
          rows.push_back(std::move(item));
      }
      return {};
    }
    DocumentListStatement counted;
    counted.sql = "SELECT STATUS, COUNT(*) FROM DOCUMENTOS_FISCAIS WHERE 1=1";
    add_filter_clause(f, counted);
    counted.sql += " GROUP BY STATUS";
    auto groups = tx.query(counted.sql, counted.params);
    if (!groups) return std::unexpected(std::move(groups.error()));
    // Positions 0 and 1 belong to this grouped query, not to Col.
    for (const auto& g : *groups) counts.add(column_plain(g, 0), column_i64(g, 1));
    DocumentListStatement st;
    st.sql = "SELECT FIRST ? SKIP ? " + std::string(kColumns) + " FROM DOCUMENTOS_FISCAIS WHERE 1=1";
    // FIRST and SKIP stand before the WHERE clause, so their values are bound first, in that
    // order.
    st.params.emplace_back(page.limit);
    st.params.emplace_back(page.offset);
    add_filter_clause(f, st);
    st.sql += " ORDER BY ID DESC";
    auto got = tx.query(st.sql, st.params);
    if (!got) return std::unexpected(std::move(got.error()));
    rows = document_list_items(*got, f);
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return common::list_page_reply(std::move(rows), counts.total, page, counts.sums());
}

}  // namespace

std::expected<json, std::string> list_fiscal_documents(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const DocumentListFilter f = read_document_list_filter(payload);
  // "limit" alone is the list's own bound; with "offset" the caller pages.
  const auto page = payload.is_object() && payload.contains("offset") ? common::list_page_of(payload) : std::nullopt;
  // A filter longer than its column matches no row (bound as a parameter it
  // would be refused by the server instead).
  if (common::utf8_length(f.tipo) > kTipoChars || common::utf8_length(f.status) > kStatusChars)
    return page ? common::list_page_reply(json::array(), 0, *page, StatusCounts{}.sums()) : json::array();
  if (page) return document_list_page(pool, f, *page);
  // Here the limit bounds the matches returned, while the statement may read up to the wider
  // search window.
  const DocumentListStatement st = document_list_statement(f);
  auto rows = db::with_connection(pool, [&](db::Connection& c) { return c.query(st.sql, st.params); });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return document_list_items(*rows, f);
}

}  // namespace qv::fiscal

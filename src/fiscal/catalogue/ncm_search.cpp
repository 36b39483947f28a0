/*
 * Ranks the entries of the NCM catalogue for a typed code or description and builds the JSON reply
 * of the search. A code is matched by prefix alone. A description is scored by adding up to three
 * sources: products already in the local tables that share its words, the retail synonym groups,
 * and the words of the catalogue itself. The local rows are read and condensed to one record per
 * NCM first, so that ranking needs no database and works on plain data. The strongest source also
 * names the origin, which later sets the range of the confidence shown.
 */
#include "fiscal/catalogue/ncm_search.hpp"

#include <algorithm>
#include <cmath>

#include "db/pool.hpp"
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

// These values go out in the reply as "origem", and match_confidence compares against them to pick
// its limits.
constexpr std::string_view kLocal = "ESTOQUE_LOCAL";
constexpr std::string_view kSynonym = "SINONIMO_VAREJO";
constexpr std::string_view kCatalog = "CATALOGO_NCM";

// The synonym terms in normal form with their singular forms, made once.
struct PreparedGroup {
  // Points into the list retail_synonym_groups() gives, which therefore has to stay in place as
  // long as the prepared groups, that is until the program ends.
  const RetailSynonymGroup* group;
  std::vector<std::pair<std::string, std::string>> terms;  // normal form, singular form
};

const std::vector<PreparedGroup>& prepared_groups() {
  static const std::vector<PreparedGroup> prepared = [] {
    std::vector<PreparedGroup> out;
    for (const auto& g : retail_synonym_groups()) {
      PreparedGroup p{&g, {}};
      for (auto t : g.terms) {
        std::string n = normalize_search_text(t);
        if (!n.empty()) p.terms.emplace_back(n, singularize_token(n));
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return prepared;
}

bool contains(const std::vector<std::string>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// A query word against the catalogue's vocabulary: its own index, and the
// run of words that begin with it (only for words of 4 characters or more).
struct QueryWord {
  std::optional<uint32_t> exact;
  uint32_t prefix_begin = 0, prefix_end = 0;
};

// Needs the vocabulary sorted: the binary search finds the word's place, and the words that begin
// with it follow from there in one run. With the vocabulary cafe, cafeina, cal the query "cafe"
// gets the exact index 0 and the half-open range 0 to 2; "cal" has three letters and gets the
// index 2 but no range.
std::vector<QueryWord> query_words(const FiscalCatalog& cat, const std::vector<std::string>& words) {
  std::vector<QueryWord> out;
  const auto& vocab = cat.ncm_vocabulary;
  for (const auto& w : words) {
    QueryWord q;
    auto lo = std::lower_bound(vocab.begin(), vocab.end(), w);
    if (lo != vocab.end() && *lo == w) q.exact = static_cast<uint32_t>(lo - vocab.begin());
    if (w.size() >= 4) {
      auto hi = lo;
      while (hi != vocab.end() && starts_with(*hi, w)) ++hi;
      q.prefix_begin = static_cast<uint32_t>(lo - vocab.begin());
      q.prefix_end = static_cast<uint32_t>(hi - vocab.begin());
    }
    out.push_back(q);
  }
  return out;
}

// A query word adds 1 when the entry holds it exactly, `partial` when the entry holds just a
// longer word that begins with it, and nothing otherwise. It counts once however many tokens it
// fits: one exact and one partial hit at 0.65 give 1.65.
double word_hits(const std::vector<QueryWord>& query, const std::vector<uint32_t>& tokens, double partial) {
  double sum = 0;
  for (const auto& q : query) {
    if (q.exact && std::find(tokens.begin(), tokens.end(), *q.exact) != tokens.end()) sum += 1;
    else if (q.prefix_begin < q.prefix_end && std::any_of(tokens.begin(), tokens.end(), [&](uint32_t t) {
               return t >= q.prefix_begin && t < q.prefix_end;
             }))
      sum += partial;
  }
  return sum;
}

// "2203.00" is a code, "-" is not for lack of digits, and "coca 2" is not because of its letters.
bool is_code_query(std::string_view q, std::string_view digits) {
  if (digits.empty()) return false;
  return std::all_of(q.begin(), q.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           c == '\f' || c == '\v';
  });
}

bool is_outros(std::string_view description) {
  std::string t = common::ascii_lower(common::trim_unicode_ws(description));
  return t == "outros";
}

int64_t round_half_away(double v) { return static_cast<int64_t>(std::round(v)); }

// `cests` is an output as well: the caller picks the suggested CEST from it without a second
// look-up.
json item_object(const FiscalCatalog& cat, const NcmItem& item, std::vector<json>& cests) {
  cests = cests_for_ncm(cat, item.code);
  auto rtc = rtc_class_for_ncm(cat, item.code);
  // An entry counts as in force unless its "revogado" is a true boolean; a missing or mistyped
  // flag does not exclude it.
  size_t in_force = 0;
  for (const auto& e : cests)
    if (!(e.contains("revogado") && e["revogado"].is_boolean() && e["revogado"].get<bool>())) ++in_force;
  return {{"codigo", item.code},
          {"codigoFormatado", format_ncm(item.code)},
          {"descricao", item.description},
          {"posicao", item.position_text},
          {"capitulo", item.chapter_text},
          {"dtFim", item.end_date ? json(*item.end_date) : json(nullptr)},
          {"vencido", is_expired_date(item.end_date)},
          {"cestCount", in_force},
          {"cClassTribRtc", rtc ? json(rtc->cClassTrib) : json(nullptr)}};
}

}  // namespace

SimilarMap similar_from_rows(const std::vector<db::ResultRow>& rows, const std::vector<std::string>& query_words) {
  SimilarMap out;
  if (query_words.empty()) return out;
  double q = static_cast<double>(query_words.size());
  std::vector<std::string> stems;
  // Two characters are dropped from longer words and the first one kept of the short ones: "arroz"
  // is looked for as "arr", "tv" as "t". The result is a coarse filter; the exact comparison
  // follows on the split words.
  for (const auto& w : query_words) stems.push_back(w.substr(0, w.size() > 2 ? w.size() - 2 : 1));
  for (const auto& row : rows) {
    std::string description = rows::row_col_plain_text(row, 0);
    std::string ncm = digits_only(rows::row_col_plain_text(row, 1));
    std::string cest = digits_only(rows::row_col_plain_text(row, 2));
    if (ncm.size() != 8 || ncm == "00000000" || description.empty()) continue;
    // A search word is a word of the normal form with at most its last three
    // letters changed into at most two others, so a query word can only be
    // among the row's words when the text holds it without its last two
    // letters: most rows are passed over without splitting them.
    std::string normal = normalize_search_text(description);
    if (std::none_of(stems.begin(), stems.end(), [&](const std::string& st) { return normal.find(st) != std::string::npos; }))
      continue;
    auto words = search_tokens(normal);
    size_t j = static_cast<size_t>(
        std::count_if(words.begin(), words.end(), [&](const std::string& w) { return contains(query_words, w); }));
    if (j == 0) continue;
    // Weighs how much of the query was found against how much of the product's text it makes up.
    // Both of two query words in a text of four give 65 + 17.5 = 82.5; one of three in a text of
    // ten gives about 25 and is dropped. The word count is not zero here, since j is at least 1.
    double u = 100 * (0.65 * static_cast<double>(j) / q + 0.35 * static_cast<double>(j) / static_cast<double>(words.size()));
    if (u < 30) continue;
    // All zeros is a blank left by an older form, not a CEST: taken as one,
    // it would turn substitution on for every suggestion of that NCM.
    std::optional<std::string> row_cest =
        cest.size() == 7 && cest != "0000000" ? std::optional(cest) : std::nullopt;
    auto [it, fresh] = out.try_emplace(ncm, SimilarNcm{description, row_cest, u});
    if (fresh) continue;
    SimilarNcm& s = it->second;
    // A better row replaces the score and the example, while a weaker or equal one confirms the
    // NCM and adds 4, up to 120. Rows of 82.5, 60 and 90 in turn give 82.5, 86.5 and 90. A CEST
    // once found is kept.
    if (u > s.similarity) {
      s.similarity = u;
      s.example = description;
      if (!s.cest) s.cest = row_cest;
    } else {
      s.similarity = std::min(120.0, s.similarity + 4);
    }
  }
  return out;
}

// Local evidence is an aid to ranking, so failures are not reported: the result holds whatever
// could be read, possibly nothing, and the search goes on with the catalogue.
std::vector<db::ResultRow> local_evidence_rows(const db::DbPool& pool) {
  std::vector<db::ResultRow> rows;
  if (!pool.valid()) return rows;
  auto conn = db::get_connection(pool);
  if (!conn) return rows;
  // The stock comes first on purpose of order: the first row of an NCM supplies its example, and a
  // later one with the same similarity does not replace it.
  for (const char* sql :
       {"SELECT FIRST 1500 DESCRICAO, NCM, CEST FROM ESTOQUE WHERE NCM IS NOT NULL AND CHAR_LENGTH(TRIM(NCM)) >= 8",
        "SELECT FIRST 1000 DESCRICAO, NCM, CEST FROM FISCAL_GTIN_CACHE WHERE NCM IS NOT NULL AND "
        "CHAR_LENGTH(TRIM(NCM)) >= 8"}) {
    auto r = conn->conn().query(sql);
    if (r) {
      rows.insert(rows.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    } else if (db::is_connection_error(r.error())) {
      // The second query would use the same connection, so a broken one ends the loop. Any other
      // error, such as a missing table, still lets the next query run.
      conn->mark_broken();
      break;
    }
  }
  return rows;
}

SimilarMap similar_local_ncms(const db::DbPool& pool, const std::vector<std::string>& query_words) {
  if (query_words.empty() || !pool.valid()) return {};
  return similar_from_rows(local_evidence_rows(pool), query_words);
}

// Scales the open-ended score and holds it between a floor and a cap that depend on the origin. A
// local score of 94.875 gives 81; a catalogue score of 20 gives 18 and is raised to 38; an exact
// code, at 200, is held at 86.
int match_confidence(std::string_view origin, double score) {
  double cap = 86, factor = 0.90, floor = 38;
  if (origin == kLocal) cap = 96, factor = 0.85, floor = 68;
  else if (origin == kSynonym) cap = 93, factor = 0.82, floor = 62;
  return static_cast<int>(round_half_away(std::min(cap, std::max(floor, factor * score))));
}

std::vector<NcmMatch> rank_ncm_candidates(const FiscalCatalog& cat, std::string_view query, const SimilarMap& similar,
                                          std::size_t limit, bool only_valid) {
  std::string q(common::trim_unicode_ws(query));
  if (q.empty()) return {};
  std::string digits = digits_only(q);
  std::vector<NcmMatch> out;
  if (is_code_query(q, digits)) {
    size_t stop = std::max<size_t>(limit, 25);
    for (size_t i = 0; i < cat.ncm_items.size() && out.size() < stop; ++i) {
      const NcmItem& item = cat.ncm_items[i];
      if (only_valid && is_expired_date(item.end_date)) continue;
      if (!starts_with(item.code, digits)) continue;
      // The small deduction keeps scores falling in table order: the entry at index 5000 gets
      // 139.5, still far below the 200 of an exact code.
      double score = item.code == digits ? 200 : 140 - 0.0001 * static_cast<double>(i);
      out.push_back({i, score, std::string(kCatalog), "Tabela NCM Siscomex", std::nullopt});
    }
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  std::string normal = normalize_search_text(q);
  auto words = search_tokens(q);
  // The blanks at both ends make the search below one for whole words, also for terms of several
  // words: " sal " is not found in " salgado ".
  std::string padded = " " + normal + " ";
  // Synonym scores, once per query.
  std::unordered_map<std::string_view, std::pair<double, std::string_view>> synonyms;
  for (const auto& g : prepared_groups()) {
    size_t best = 0;
    for (const auto& [term, singular] : g.terms) {
      // The longest matching term decides the group's score, as a longer term is the more specific
      // one.
      if (padded.find(" " + term + " ") != std::string::npos || contains(words, term) || contains(words, singular))
        best = std::max(best, term.size());
    }
    if (best == 0) continue;
    for (size_t k = 0; k < g.group->codes.size(); ++k) {
      // Codes listed earlier in a group score higher, by 8 a place. The second code with a matched
      // term of six characters gets 92 - 8 + 4.8 = 88.8. When several groups name the same code
      // the highest score stands; they are not added up.
      double score = 92 - 8 * static_cast<double>(k) + 0.8 * static_cast<double>(std::min<size_t>(best, 14));
      auto code = g.group->codes[k];
      auto it = synonyms.find(code);
      if (it == synonyms.end() || it->second.first < score) synonyms[code] = {score, g.group->label};
    }
  }

  out.reserve(64);
  double n_words = static_cast<double>(words.size());
  // Resolved once per query, so that the loop over the catalogue compares numbers and not texts.
  const auto qwords = query_words(cat, words);
  for (size_t i = 0; i < cat.ncm_items.size(); ++i) {
    const NcmItem& item = cat.ncm_items[i];
    if (only_valid && is_expired_date(item.end_date)) continue;
    double s = 0;
    std::string_view origin = kCatalog;
    std::string detail;
    std::optional<std::string> cest;
    bool local = false;
    if (!similar.empty()) {
      if (auto it = similar.find(item.code); it != similar.end()) {
        // The factor lifts local use above the other sources: a similarity of 82.5 becomes 94.875,
        // and the maximum of 120 becomes 138.
        s = 1.15 * it->second.similarity;
        origin = kLocal;
        detail = "Usado no seu estoque (ex.: " + it->second.example + ")";
        cest = it->second.cest;
        local = true;
      }
    }
    if (!synonyms.empty()) {
      if (auto it = synonyms.find(item.code); it != synonyms.end()) {
        // The synonym score is added even when the stock already supplied one, but origin and
        // detail then stay with the stock.
        s += it->second.first;
        if (!local) {
          origin = kSynonym;
          detail = "Catálogo Varejo · " + std::string(it->second.second);
        }
      }
    }
    if (!words.empty()) {
      // The entry's own words weigh up to 58 points and those of its position up to 34. One of two
      // query words found exactly in the entry alone gives 29 + 2 = 31, or 26 when the description
      // is just "Outros".
      double a = word_hits(qwords, cat.ncm_token_ids[i], 0.65);
      double b = word_hits(qwords, cat.ncm_position_token_ids[i], 0.55);
      if (a > 0 || b > 0)
        s += 58 * std::min(a / n_words, 1.0) + 34 * std::min(b / n_words, 1.0) + (is_outros(item.description) ? -3 : 2);
    }
    // Drops weak hits: a single partial match out of three words gives about 14.6 points and is
    // left out.
    if (s < 18) continue;
    if (origin == kCatalog) detail = "Tabela Oficial NCM Siscomex";
    out.push_back({i, s, std::string(origin), std::move(detail), std::move(cest)});
  }
  std::stable_sort(out.begin(), out.end(), [&](const NcmMatch& a, const NcmMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores are ordered by code, which keeps the reply the same from one call to the next.
    return cat.ncm_items[a.position].code < cat.ncm_items[b.position].code;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

json search_ncm(const db::DbPool& pool, const FiscalCatalog& cat, const json& payload) {
  std::string query;
  size_t limit = 20;
  bool only_valid = false;
  if (payload.is_object()) {
    if (auto it = payload.find("query"); it != payload.end() && it->is_string()) query = it->get<std::string>();
    // The limit is held between 1 and 60: 0 becomes 1 and 500 becomes 60. A value that is not a
    // non-negative integer leaves the default of 20.
    if (auto it = payload.find("limit"); it != payload.end())
      if (auto n = non_negative_integer(*it)) limit = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(*n, 60)));
    if (auto it = payload.find("onlyValid"); it != payload.end() && it->is_boolean()) only_valid = it->get<bool>();
  }
  std::string q(common::trim_unicode_ws(query));
  json items = json::array();
  std::vector<json> cests;
  // A blank query lists the start of the catalogue under a fixed score of 50. These items carry no
  // "cestSugerido" and no "confianca", which a reader of the reply has to allow for.
  if (q.empty()) {
    for (size_t i = 0; i < std::min(limit, cat.ncm_items.size()); ++i) {
      json o = item_object(cat, cat.ncm_items[i], cests);
      o["origem"] = kCatalog;
      o["origemDetalhe"] = "Tabela NCM Siscomex";
      o["score"] = 50;
      items.push_back(std::move(o));
    }
  } else {
    auto words = search_tokens(q);
    SimilarMap similar = similar_local_ncms(pool, words);
    for (const NcmMatch& m : rank_ncm_candidates(cat, q, similar, limit, only_valid)) {
      json o = item_object(cat, cat.ncm_items[m.position], cests);
      json suggested = nullptr;
      // A CEST taken from the local tables goes before the catalogue's. Failing that, the first
      // catalogue entry is suggested unless it is revoked; otherwise the member stays null.
      if (m.cest) {
        suggested = *m.cest;
      } else if (!cests.empty()) {
        const json& first = cests.front();
        bool revoked = first.contains("revogado") && first["revogado"].is_boolean() && first["revogado"].get<bool>();
        if (!revoked && first.contains("codigo") && first["codigo"].is_string()) suggested = first["codigo"];
      }
      o["cestSugerido"] = suggested;
      o["origem"] = m.origin;
      o["origemDetalhe"] = m.origin_detail;
      // Computed from the unrounded score; the "score" sent beside it is rounded on its own.
      o["confianca"] = match_confidence(m.origin, m.score);
      o["score"] = round_half_away(m.score);
      items.push_back(std::move(o));
    }
  }
  return {{"success", true},
          {"updated", cat.ncm_updated},
          {"ato", cat.ncm_ato},
          {"totalCatalogo", cat.ncm_items.size()},
          {"items", std::move(items)}};
}

}  // namespace qv::fiscal

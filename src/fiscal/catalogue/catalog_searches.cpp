/*
 * Ranks or filters the in-memory fiscal tables for the pickers and shapes the hits as JSON. The
 * payload readers turn absent or mistyped input into an empty filter or a default limit, so the
 * searches have no failure path of their own. Services and ANP codes are scored over the whole
 * table, sorted and then cut, while cClassTrib and cBenef keep the table's order and stop once
 * their cap is full. Text is matched on normalized words and codes on digits alone. The service
 * search also feeds the bulk enrichment, which takes its best hit and confidence.
 */
#include "fiscal/catalogue/catalog_searches.hpp"

#include <algorithm>
#include <cmath>

#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

// Anything but a string under the key gives an empty text, which the searches read as "no filter".
std::string payload_text(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(common::trim_unicode_ws(it->get_ref<const std::string&>()));
}

// Keeps the count between 1 and max: with max 80 and fallback 20, a limit of 500 gives 80, 0 gives
// 1, and a value that is no non-negative integer gives 20.
size_t payload_limit(const json& payload, size_t max, size_t fallback) {
  if (!payload.is_object()) return fallback;
  auto it = payload.find("limit");
  if (it == payload.end()) return fallback;
  auto n = non_negative_integer(*it);
  return n ? static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(*n, max))) : fallback;
}

// The words are views into the caller's text, so that string must outlive the result; the callers
// keep it in a local named normal. An empty text gives no words.
std::vector<std::string_view> words_of(std::string_view normal) {
  std::vector<std::string_view> out;
  while (!normal.empty()) {
    size_t sp = normal.find(' ');
    out.push_back(normal.substr(0, sp));
    normal = sp == std::string_view::npos ? std::string_view{} : normal.substr(sp + 1);
  }
  return out;
}

// A word may match inside a longer one, and an empty word list matches every text.
bool all_words_in(const std::vector<std::string_view>& words, std::string_view text) {
  return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// An empty head matches everything, so callers test that the digits are not empty before asking.
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The share of the query's tokens found among `tokens`: 1 for an equal
// word, `partial` for a word of 4+ letters that begins one of them.
double token_hits(const std::vector<std::string>& query, const std::vector<std::string>& tokens, double partial) {
  // This is the plain sum, which search_services divides by the number of query tokens. An equal
  // word is tested first, so one token never counts both as equal and as a beginning.
  double sum = 0;
  for (const auto& q : query) {
    if (std::find(tokens.begin(), tokens.end(), q) != tokens.end()) {
      sum += 1;
    } else if (q.size() >= 4 &&
               std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return starts_with(t, q); })) {
      sum += partial;
    }
  }
  return sum;
}

}  // namespace

std::string format_ctrib_nac(std::string_view text) {
  std::string d = digits_only(text);
  if (d.size() != 6) return d;
  return d.substr(0, 2) + "." + d.substr(2, 2) + "." + d.substr(4, 2);
}

std::string format_nbs(std::string_view text) {
  std::string d = digits_only(text);
  if (d.size() != 9) return d;
  return d.substr(0, 1) + "." + d.substr(1, 4) + "." + d.substr(5, 2) + "." + d.substr(7, 2);
}

// Adds a code score to a word score, drops what stays under 15, and sorts. With two query words,
// both equal to keywords and one equal to a description word, an entry gets 75 + 27.5 = 102.5.
std::vector<json> search_services(const FiscalCatalog& cat, std::string_view query, size_t limit) {
  std::string q(common::trim_unicode_ws(query));
  std::string digits = digits_only(q);
  auto tokens = search_tokens(q);
  std::string normal = normalize_search_text(q);
  std::vector<std::pair<double, const NbsItem*>> kept;
  for (const NbsItem& item : cat.nbs_items) {
    double score = 0;
    // A blank query gives every entry the same score, so the list comes out by service code.
    if (q.empty()) {
      score = 50;
    } else {
      if (!digits.empty()) {
        // An exact code adds 200, more than the 130 that words alone can reach (75 + 55). The
        // digits come from the whole query, so a formatted code such as 01.01.01 matches as
        // 010101.
        if (digits == item.service_code || digits == item.nbs) score += 200;
        else if (starts_with(item.service_code, digits) || starts_with(item.nbs, digits)) score += 130;
      }
      if (!tokens.empty()) {
        double n = static_cast<double>(tokens.size());
        double k = token_hits(tokens, item.keyword_tokens, 0.65);
        double d = token_hits(tokens, item.description_tokens, 0.6);
        score += std::min(k / n, 1.0) * 75 + std::min(d / n, 1.0) * 55;
      } else if (!normal.empty() && normalize_search_text(item.description).find(normal) != std::string::npos) {
        score += 40;
      }
    }
    // One matching keyword out of six gives 12.5 and is dropped; one out of four gives 18.75 and
    // stays.
    if (score >= 15) kept.emplace_back(score, &item);
  }
  // Sorting must come before the cut to the limit, or a better entry late in the table would be
  // lost. Equal scores go by service code, and equal codes keep the table's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->service_code < b.second->service_code;
  });
  if (kept.size() > limit) kept.resize(limit);
  std::vector<json> out;
  out.reserve(kept.size());
  for (const auto& [score, item] : kept) {
    // These values stand when the entry's cClassTrib is not in the index.
    std::string cst = "000";
    double reduction = 0;
    if (auto c = cat.cclass_index.find(item->cclass_trib); c != cat.cclass_index.end()) {
      cst = cat.cclass_items[c->second].cst;
      reduction = larger_reduction(cat.cclass_items[c->second].reduction_ibs, cat.cclass_items[c->second].reduction_cbs);
    }
    // The confidence is the score held between 45 and 95: a score of 18.75 shows 45, a blank query
    // shows 50, and 200 shows 95. The raw score goes out beside it, rounded.
    out.push_back({{"cTribNac", item->service_code},
                   {"cTribNacFormatado", format_ctrib_nac(item->service_code)},
                   {"nbs", item->nbs},
                   {"nbsFormatado", format_nbs(item->nbs)},
                   {"cIndOp", item->operation_indicator},
                   {"cClassTrib", item->cclass_trib},
                   {"cstIbsCbs", cst},
                   {"reducaoRtc", finite_or_null(reduction)},
                   {"descricao", item->description},
                   {"confianca", static_cast<int64_t>(std::round(std::min(95.0, std::max(45.0, score))))},
                   {"score", static_cast<int64_t>(std::round(score))}});
  }
  return out;
}

std::vector<json> search_services(std::string_view query, size_t limit) {
  return search_services(get_fiscal_catalog(), query, limit);
}

json search_nbs(const FiscalCatalog& cat, const json& payload) {
  return {{"success", true},
          {"source", cat.nbs_source},
          {"items", search_services(cat, payload_text(payload, "query"), payload_limit(payload, 80, 20))}};
}

// Entries are taken in table order without ranking. One matches when the query is blank, when its
// digits begin the code or the CST, or when every word occurs in the search text; a given CST must
// also be equal.
json search_cclass_trib(const FiscalCatalog& cat, const json& payload) {
  std::string query = payload_text(payload, "query");
  std::string cst = payload_text(payload, "cst");
  size_t limit = payload_limit(payload, 200, 40);
  std::string normal = normalize_search_text(query);
  std::string digits = digits_only(query);
  auto words = words_of(normal);
  std::vector<const CClassTribItem*> kept;
  for (const CClassTribItem& item : cat.cclass_items) {
    if (kept.size() >= limit) break;
    if (!cst.empty() && item.cst != cst) continue;
    bool match = normal.empty() || (!digits.empty() && (starts_with(item.code, digits) || starts_with(item.cst, digits))) ||
                 all_words_in(words, item.search_text);
    if (match) kept.push_back(&item);
  }
  // A code typed in full still finds its entry when the form's CST differs.
  if (kept.empty() && !cst.empty() && digits.size() >= 3)
    for (const CClassTribItem& item : cat.cclass_items) {
      // With CST "000" in the form and "200" typed, if the first pass kept nothing, this one lists
      // the codes that begin with 200 whatever their CST.
      if (kept.size() >= limit) break;
      if (starts_with(item.code, digits)) kept.push_back(&item);
    }
  json items = json::array();
  for (const CClassTribItem* item : kept)
    items.push_back({{"cst", item->cst},
                     {"nomeCst", item->cst_name},
                     {"codigo", item->code},
                     {"nome", item->name},
                     {"descricao", item->description},
                     {"percRedIbs", finite_or_null(item->reduction_ibs)},
                     {"percRedCbs", finite_or_null(item->reduction_cbs)},
                     {"reducaoRtc", finite_or_null(larger_reduction(item->reduction_ibs, item->reduction_cbs))},
                     {"indNfe", item->nfe},
                     {"indNfce", item->nfce},
                     {"indNfse", item->nfse},
                     {"dtFim", item->end_date ? json(*item->end_date) : json(nullptr)},
                     {"vencido", is_expired_date(item->end_date)}});
  return {{"success", true}, {"source", cat.cclass_source}, {"items", std::move(items)}};
}

// The state used for the filter goes back in "uf", so the caller can see when the company's own
// replaced the payload's.
json search_cbenef(const FiscalCatalog& cat, const json& payload, const std::function<std::string()>& company_uf) {
  std::string query = payload_text(payload, "query");
  std::string cst = payload_text(payload, "cst");
  std::string uf = common::ascii_upper(payload_text(payload, "uf"));
  bool show_all = false;
  if (payload.is_object())
    if (auto it = payload.find("showAll"); it != payload.end() && it->is_boolean()) show_all = it->get<bool>();
  // Two characters, not two bytes: "É" alone is no state of its own.
  if (common::utf8_length(uf) != 2) uf = company_uf();
  std::string normal = normalize_search_text(query);
  auto words = words_of(normal);
  json items = json::array();
  for (const CBenefItem& item : cat.cbenef_items) {
    if (items.size() >= 40) break;
    // Entries marked "ALL" belong to every state. showAll lifts only this state test; the CST and
    // word filters below still apply.
    if (!show_all && item.uf != uf && item.uf != "ALL") continue;
    // An entry without a CST list fits any CST.
    if (!cst.empty() && !item.cst_list.empty() &&
        std::find(item.cst_list.begin(), item.cst_list.end(), cst) == item.cst_list.end())
      continue;
    if (!normal.empty() && !all_words_in(words, item.search_text)) continue;
    items.push_back({{"uf", item.uf}, {"codigo", item.code}, {"descricao", item.description}, {"csts", item.cst_list}});
  }
  return {{"success", true}, {"source", cat.cbenef_source}, {"uf", uf}, {"items", std::move(items)}};
}

// The words filter, but the NCM only moves matching entries to the top, so an NCM without a match
// still gets a list.
json search_anp(const FiscalCatalog& cat, const json& payload) {
  std::string query = payload_text(payload, "query");
  std::string ncm;
  if (payload.is_object())
    if (auto it = payload.find("ncm"); it != payload.end() && it->is_string()) ncm = digits_only(it->get<std::string>());
  std::string normal = normalize_search_text(query);
  auto words = words_of(normal);
  std::vector<std::pair<int, const AnpItem*>> kept;
  for (const AnpItem& item : cat.anp_items) {
    if (!normal.empty() && !all_words_in(words, item.search_text)) continue;
    // The NCM 27101259 gives 10 to entries with prefix 2710 and 0 to the others. With fewer than
    // four digits all get 0 and the order is by code.
    int score = ncm.size() >= 4 && item.ncm_prefix.size() == 4 && item.ncm_prefix == ncm.substr(0, 4) ? 10 : 0;
    kept.emplace_back(score, &item);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->code < b.second->code;
  });
  // The cut waits for the sort, so that entries matching the NCM are not lost to earlier ones in
  // the table.
  if (kept.size() > 30) kept.resize(30);
  json items = json::array();
  for (const auto& [_, item] : kept)
    items.push_back({{"codigo", item->code}, {"descricao", item->description}, {"ncmPrefixo", item->ncm_prefix}});
  return {{"success", true}, {"source", cat.anp_source}, {"items", std::move(items)}};
}

}  // namespace qv::fiscal

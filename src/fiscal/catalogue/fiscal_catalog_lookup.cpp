/*
 * Answers questions about one NCM code from the catalogue's in-memory tables, and builds the CEST
 * picker's listing. Codes are reduced to digits and then looked up in indexes whose values are
 * positions in the item vectors, so an index and its vector must come from the same catalogue.
 * CESTs and tax-reform classes are also found through shorter prefixes of the code, and the more
 * specific match wins. ncm_catalog_lookup joins these answers into one JSON object, and
 * cest_by_ncm filters and cuts the list that cests_for_ncm has ordered.
 */
#include "fiscal/catalogue/fiscal_catalog_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

// The specificity is the length of the NCM prefix that matched, 2 to 8, or 0 when the entry was
// listed without an NCM to match.
json cest_entry(const CestItem& item, size_t specificity, bool revoked) {
  return {{"codigo", item.code},
          {"codigoFormatado", format_cest(item.code)},
          {"segmentoCodigo", item.segment_code},
          {"segmento", item.segment_name},
          {"descricao", item.description},
          {"ncmPrefixos", item.ncm_prefixes},
          {"revogado", revoked},
          {"especificidade", specificity}};
}

// A missing or non-boolean "revogado" counts as in force.
bool revoked_entry(const json& e) {
  auto it = e.find("revogado");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

std::string payload_text(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

// std::max does not order NaN reliably, so it is tested first. With both NaN the result is NaN,
// which finite_or_null later turns into null.
double larger_reduction(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The unsigned test comes first because is_number_integer() is true for unsigned values too, and
// one above the signed maximum would not survive get<int64_t>(). A fraction such as 40.0 is stored
// as a float and gives nothing.
std::optional<uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    return n >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(n)) : std::nullopt;
  }
  return std::nullopt;
}

std::string format_cest(std::string_view text) {
  std::string d = digits_only(text);
  if (d.size() != 7) return d;
  return d.substr(0, 2) + "." + d.substr(2, 3) + "." + d.substr(5, 2);
}

// Fewer than two digits match nothing. The result holds revoked CESTs too, placed last, so callers
// that want those in force must filter.
std::vector<json> cests_for_ncm(const FiscalCatalog& cat, std::string_view ncm) {
  std::string d = digits_only(ncm);
  if (d.size() < 2) return {};
  std::vector<std::pair<size_t, size_t>> found;  // position, longest matching prefix
  std::unordered_map<size_t, size_t> seen;
  // Goes from the longest prefix to the shortest: 22021000 is tried whole, then as 2202100, down
  // to 22. Digits after the eighth are ignored.
  for (size_t len = std::min<size_t>(d.size(), 8); len >= 2; --len) {
    auto it = cat.cest_by_ncm_prefix.find(d.substr(0, len));
    if (it == cat.cest_by_ncm_prefix.end()) continue;
    // A CEST listed under several prefixes is kept once, with the first length met. Since lengths
    // fall, one listed under both 2202 and 22021000 keeps 8; the reverse order would keep 4.
    for (size_t pos : it->second)
      if (seen.emplace(pos, len).second) found.emplace_back(pos, len);
  }
  // In force before revoked, then the longer prefix, then the code, so that equal matches come out
  // in a fixed order.
  std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    const CestItem& x = cat.cest_items[a.first];
    const CestItem& y = cat.cest_items[b.first];
    if (x.revoked != y.revoked) return !x.revoked;
    if (a.second != b.second) return a.second > b.second;
    return x.code < y.code;
  });
  std::vector<json> out;
  out.reserve(found.size());
  for (const auto& [pos, len] : found) out.push_back(cest_entry(cat.cest_items[pos], len, cat.cest_items[pos].revoked));
  return out;
}

// Tries the digits as given, then the first six, then the first four: 22021000, 220210, 2202. The
// first hit wins, so an entry for the full code overrides the one for its heading.
std::optional<RtcSuggestion> rtc_class_for_ncm(const FiscalCatalog& cat, std::string_view ncm) {
  std::string d = digits_only(ncm);
  if (d.size() < 4) return std::nullopt;
  auto it = cat.ncm_rtc.find(d);
  if (it == cat.ncm_rtc.end() && d.size() >= 6) it = cat.ncm_rtc.find(d.substr(0, 6));
  if (it == cat.ncm_rtc.end()) it = cat.ncm_rtc.find(d.substr(0, 4));
  if (it == cat.ncm_rtc.end()) return std::nullopt;
  const std::string& code = it->second;
  if (auto c = cat.cclass_index.find(code); c != cat.cclass_index.end()) {
    const CClassTribItem& item = cat.cclass_items[c->second];
    return RtcSuggestion{item.cst, item.code, larger_reduction(item.reduction_ibs, item.reduction_cbs), item.name};
  }
  // The class is named by the NCM table but absent from the class table, so the CST is taken from
  // its first three characters: 410001 gives 410. The reduction is then 0.
  return RtcSuggestion{code.size() < 3 ? "000" : code.substr(0, 3), code, 0, "Classificação LC 214/2025"};
}

// Needs exactly eight digits. An expired NCM is still returned, with "vencido" true, so a result
// does not by itself mean the code is in force.
std::optional<json> ncm_catalog_lookup(const FiscalCatalog& cat, std::string_view ncm) {
  std::string d = digits_only(ncm);
  if (d.size() != 8) return std::nullopt;
  auto it = cat.ncm_index.find(d);
  if (it == cat.ncm_index.end()) return std::nullopt;
  const NcmItem& item = cat.ncm_items[it->second];
  auto cests = cests_for_ncm(cat, d);
  auto rtc = rtc_class_for_ncm(cat, d);
  // Revoked CESTs are left out, so "cestCount" can be smaller than the list cests_for_ncm returns
  // for the same code.
  size_t in_force = static_cast<size_t>(std::count_if(cests.begin(), cests.end(), [](const json& e) { return !revoked_entry(e); }));
  return json{{"codigo", item.code},
              {"codigoFormatado", format_ncm(item.code)},
              {"descricao", item.description},
              {"posicao", item.position_text},
              {"capitulo", item.chapter_text},
              {"dtFim", item.end_date ? json(*item.end_date) : json(nullptr)},
              {"vencido", is_expired_date(item.end_date)},
              {"cestCount", in_force},
              {"cClassTribRtc", rtc ? json(rtc->cClassTrib) : json(nullptr)},
              {"cstIbsCbsRtc", rtc ? json(rtc->cst) : json(nullptr)},
              {"reducaoRtc", rtc ? finite_or_null(rtc->reducao) : json(nullptr)}};
}

std::vector<json> anp_suggestions_for_ncm(const FiscalCatalog& cat, std::string_view ncm) {
  std::string d = digits_only(ncm);
  if (d.size() < 4) return {};
  std::string head = d.substr(0, 4);
  // Other headings return at once, without a walk through the ANP table.
  if (head != "2710" && head != "2711" && head != "2207" && head != "3826" && head != "2713") return {};
  std::vector<json> out;
  for (const AnpItem& a : cat.anp_items) {
    if (a.ncm_prefix != head) continue;
    out.push_back({{"codigo", a.code}, {"descricao", a.description}, {"ncmPrefixo", a.ncm_prefix}});
    // At most 15 entries, the first ones in table order.
    if (out.size() == 15) break;
  }
  return out;
}

// True only for a class that is in the table and has not passed its end date.
bool cclass_trib_exists(const FiscalCatalog& cat, std::string_view code) {
  std::string d = digits_only(code);
  if (d.empty()) return false;
  auto it = cat.cclass_index.find(d);
  if (it == cat.cclass_index.end()) return false;
  return !is_expired_date(cat.cclass_items[it->second].end_date);
}

std::optional<json> ncm_catalog_lookup(std::string_view ncm) { return ncm_catalog_lookup(get_fiscal_catalog(), ncm); }
std::vector<json> cests_for_ncm(std::string_view ncm) { return cests_for_ncm(get_fiscal_catalog(), ncm); }
std::optional<RtcSuggestion> rtc_class_for_ncm(std::string_view ncm) { return rtc_class_for_ncm(get_fiscal_catalog(), ncm); }
std::vector<json> anp_suggestions_for_ncm(std::string_view ncm) { return anp_suggestions_for_ncm(get_fiscal_catalog(), ncm); }
bool cclass_trib_exists(std::string_view code) { return cclass_trib_exists(get_fiscal_catalog(), code); }

// The code test needs digits in the query, since an empty prefix would match every entry. Failing
// that, each word must occur somewhere in the joined text, in any order and also inside a longer
// word.
bool cest_matches_query(std::string_view query_digits, std::string_view query_normal, const json& entry) {
  auto text = [&](const char* k) {
    auto it = entry.find(k);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  std::string code = text("codigo");
  if (!query_digits.empty() && code.rfind(query_digits, 0) == 0) return true;
  std::string hay = normalize_search_text(code + " " + text("segmento") + " " + text("descricao"));
  std::string_view rest = query_normal;
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    if (hay.find(w) == std::string::npos) return false;
    // Without another space the rest becomes empty and ends the loop; npos + 1 would wrap to 0 and
    // repeat the same word for ever.
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  }
  return true;
}

json cest_by_ncm(const FiscalCatalog& cat, const json& payload) {
  std::string ncm = std::string(common::trim_unicode_ws(payload_text(payload, "ncm")));
  std::string query = std::string(common::trim_unicode_ws(payload_text(payload, "query")));
  bool show_all = false;
  size_t limit = 40;
  if (payload.is_object()) {
    if (auto it = payload.find("showAll"); it != payload.end() && it->is_boolean()) show_all = it->get<bool>();
    // The limit is kept within 1 to 100: 0 becomes 1 and 500 becomes 100. A negative, fractional
    // or non-numeric value leaves the default of 40.
    if (auto it = payload.find("limit"); it != payload.end())
      if (auto n = non_negative_integer(*it)) limit = std::max<uint64_t>(1, std::min<uint64_t>(*n, 100));
  }
  std::string ncm_digits = digits_only(ncm);
  std::string query_normal = normalize_search_text(query);
  std::string query_digits = digits_only(query);
  std::vector<json> list;
  std::vector<json> compatible;
  if (ncm_digits.size() >= 2) compatible = cests_for_ncm(cat, ncm_digits);
  // With no usable NCM, or when asked for everything, the whole table in force is listed with
  // specificity 0. The list for an NCM keeps its revoked CESTs, marked as such.
  if (show_all || ncm_digits.size() < 2) {
    for (const CestItem& item : cat.cest_items)
      if (!item.revoked) list.push_back(cest_entry(item, 0, false));
  } else {
    list = compatible;
  }
  json items = json::array();
  for (auto& e : list) {
    if (items.size() >= limit) break;
    if (!query_normal.empty() && !cest_matches_query(query_digits, query_normal, e)) continue;
    items.push_back(std::move(e));
  }
  // Counted over the NCM's own matches, so neither the query, the limit nor "showAll" changes it.
  size_t count = static_cast<size_t>(
      std::count_if(compatible.begin(), compatible.end(), [](const json& e) { return !revoked_entry(e); }));
  return {{"success", true},
          {"source", cat.cest_source},
          {"ncm", ncm_digits},
          {"compatibleCount", ncm_digits.size() >= 2 ? count : 0},
          {"items", std::move(items)}};
}

}  // namespace qv::fiscal

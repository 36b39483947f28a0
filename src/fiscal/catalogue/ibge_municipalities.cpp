/*
 * Parses the embedded CSV into a list sorted by code and answers code look-ups and text searches
 * from it. Both go through list(), whose first call does the parsing; nothing changes the list
 * afterwards, so a search can gather pointers into it and copy out what it returns. The typed text
 * is folded by the same function as the stored names, which is what makes accents and case
 * irrelevant. The JSON entry point bounds the limit and wraps the search.
 */
#include "fiscal/catalogue/ibge_municipalities.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"

extern "C" const char qv_ibge_municipalities_csv[];
extern "C" const char qv_ibge_municipalities_csv_end[];

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

struct Entry {
  Municipality m;
  std::string key;  // the name upper-cased without accents, for the search
};

// The annex's columns: state name, state abbreviation (mostly blank in the
// published sheet), municipality name, 7-digit code. The state is taken
// from the code's first two digits, which the sheet never leaves out.
std::vector<Entry> parse_list() {
  // The length is the distance between the two symbols, so the embedded data needs no terminating
  // zero.
  const std::string_view all(qv_ibge_municipalities_csv,
                             static_cast<size_t>(qv_ibge_municipalities_csv_end - qv_ibge_municipalities_csv));
  std::vector<Entry> out;
  out.reserve(5600);
  // `at` rests on the line break before the next line. A last line without a break sets it to the
  // size of the text, which ends the loop.
  size_t at = all.find('\n');  // the header
  while (at != std::string_view::npos && at < all.size()) {
    const size_t start = at + 1;
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    at = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The code is cut at the last comma and the name starts after the second, so a name may itself
    // hold commas. "São Paulo,,Campinas,3509502" gives the code 3509502 and the name Campinas.
    const size_t last = line.rfind(',');
    if (last == std::string_view::npos) continue;
    const std::string code = common::digits_only(line.substr(last + 1));
    const std::string_view head = line.substr(0, last);
    const size_t c1 = head.find(','), c2 = c1 == std::string_view::npos ? c1 : head.find(',', c1 + 1);
    if (c2 == std::string_view::npos || code.size() != 7) continue;
    Entry e;
    e.m.codigo = code;
    e.m.nome = std::string(common::trim_unicode_ws(head.substr(c2 + 1)));
    e.m.uf = std::string(uf_of_ibge_code(static_cast<uint32_t>(std::stoul(code.substr(0, 2)))));
    if (e.m.nome.empty() || e.m.uf.empty()) continue;
    e.key = common::upper_no_accents(e.m.nome);
    out.push_back(std::move(e));
  }
  // municipality_by_code searches by halves and relies on this order. Codes all have seven digits,
  // so text order equals numeric order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.m.codigo < b.m.codigo; });
  return out;
}

const std::vector<Entry>& list() {
  static const std::vector<Entry> entries = parse_list();
  return entries;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  const std::string folded = common::upper_no_accents(common::trim_unicode_ws(text));
  size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && folded[i] == ' ') ++i;
    size_t j = folded.find(' ', i);
    if (j == std::string::npos) j = folded.size();
    if (j > i) out.push_back(folded.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string text_of(const json& p, const char* key) {
  if (!p.is_object()) return {};
  const auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json municipality_json(const Municipality& m) { return {{"codigo", m.codigo}, {"nome", m.nome}, {"uf", m.uf}}; }

}  // namespace

std::optional<Municipality> municipality_by_code(std::string_view code) {
  const auto& all = list();
  const auto it = std::lower_bound(all.begin(), all.end(), code,
                                   [](const Entry& e, std::string_view c) { return e.m.codigo < c; });
  if (it == all.end() || it->m.codigo != code) return std::nullopt;
  return it->m;
}

std::vector<Municipality> search_municipalities(std::string_view uf, std::string_view text, size_t limit) {
  const std::string state = common::ascii_upper(common::trim_unicode_ws(uf));
  const std::string digits = common::digits_only(text);
  // A single digit in the text makes it a code search, and its words are then ignored.
  const std::vector<std::string> words = digits.empty() ? words_of(text) : std::vector<std::string>{};
  std::vector<const Entry*> found;
  for (const Entry& e : list()) {
    if (!state.empty() && e.m.uf != state) continue;
    if (!digits.empty() && e.m.codigo.rfind(digits, 0) != 0) continue;
    bool all_words = true;
    // With no words the flag stays true, so an empty text matches each municipality of the chosen
    // state.
    for (const auto& w : words)
      if (e.key.find(w) == std::string::npos) all_words = false;
    if (all_words) found.push_back(&e);
  }
  // The names that start with what was typed come first.
  const std::string first = words.empty() ? std::string() : words.front();
  // Typing "campo" puts CAMPO GRANDE before a name that holds CAMPO further in; within both halves
  // the order is by name, then by state.
  std::stable_sort(found.begin(), found.end(), [&](const Entry* a, const Entry* b) {
    const bool pa = !first.empty() && a->key.rfind(first, 0) == 0, pb = !first.empty() && b->key.rfind(first, 0) == 0;
    if (pa != pb) return pa;
    return a->key != b->key ? a->key < b->key : a->m.uf < b->m.uf;
  });
  std::vector<Municipality> out;
  for (const Entry* e : found) {
    if (out.size() >= limit) break;
    out.push_back(e->m);
  }
  return out;
}

json municipalities_search_reply(const json& payload) {
  const int64_t asked = arg_i64_or(payload, "limite", 20);
  // Clamped while still signed: a negative limit cast first would become a huge size_t.
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(asked, 1, 100));
  json out = json::array();
  for (const auto& m : search_municipalities(text_of(payload, "uf"), text_of(payload, "texto"), limit))
    out.push_back(municipality_json(m));
  return out;
}

}  // namespace qv::fiscal

/*
 * Reads members of report rows as numbers or texts without ever failing, and builds the row
 * comparisons on those reads. A member of the wrong kind counts as 0 or as an empty text, so its
 * row still gets a place.
 */
#include "reports/row_orderings.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "common/json_args.hpp"

namespace qv::reports {

double row_number(const json& row, const char* key) {
  const json& v = common::json_member(row, key);
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  double out = 0;
  // Parsing ignores the locale and must use up the whole text: "12.50" gives 12.5, while "12,50"
  // stops at the comma and gives 0.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

std::string row_text(const json& row, const char* key) {
  const json& v = common::json_member(row, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

int priority_rank(const json& row) {
  const std::string p = row_text(row, "PRIORIDADE");
  if (p == "CRITICO") return 0;
  if (p == "ATENCAO") return 1;
  return 2;
}

// std::string compares its bytes as unsigned char: UTF-8 order, no locale.
bool replenishment_row_order(const json& a, const json& b) {
  const int ra = priority_rank(a), rb = priority_rank(b);
  if (ra != rb) return ra < rb;
  // Within one priority the dearer purchase goes first; equal costs fall through to the
  // description.
  const double ca = row_number(a, "CUSTO_ESTIMADO_COMPRA"), cb = row_number(b, "CUSTO_ESTIMADO_COMPRA");
  if (ca > cb) return true;
  if (ca < cb) return false;
  return row_text(a, "DESCRICAO") < row_text(b, "DESCRICAO");
}

bool profit_row_order(const json& a, const json& b) { return row_number(a, "LUCRO_TOTAL") > row_number(b, "LUCRO_TOTAL"); }

bool quantity_row_order(const json& a, const json& b) {
  return row_number(a, "QTD_VENDIDA") > row_number(b, "QTD_VENDIDA");
}

bool newest_first_row_order(const json& a, const json& b) { return row_text(a, "DATA") > row_text(b, "DATA"); }

bool oldest_first_row_order(const json& a, const json& b) { return row_text(a, "DATA") < row_text(b, "DATA"); }

void sort_newest_first(std::vector<json>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const json& r : rows) keys.push_back(row_text(r, "DATA"));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Indexes are sorted instead of rows, so keys and rows stay matched by position while comparing.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] > keys[b]; });
  std::vector<json> sorted;
  sorted.reserve(rows.size());
  // Each row is moved, not copied, which leaves the old vector with emptied values until it is
  // replaced below.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace qv::reports

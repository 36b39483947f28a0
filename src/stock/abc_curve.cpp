/*
 * Grades values as A, B or C by their running share of the total, and writes share, running share
 * and class back into the report rows. The order is taken as given; nothing is sorted here.
 */
#include "stock/abc_curve.hpp"

#include <algorithm>

#include "stock/stock_json.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {

namespace {

double counted(double v) { return v > 0 ? v : 0; }  // also NaN

// A row without a usable criterion gives 0 rather than being skipped, so values and rows keep the
// same indexes.
double criterion(const json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("VALOR_CRITERIO");
  if (it == row.end()) return 0;
  return json_decimal_or_zero(*it);
}

}  // namespace

std::vector<AbcPlace> abc_places(std::span<const double> values) {
  double total = 0;
  for (double v : values) total += counted(v);
  std::vector<AbcPlace> out;
  out.reserve(values.size());
  double cumulative = 0;
  // The class is judged on the running sum of the values themselves: a sum
  // of shares drifts, and 29 + 15 of 55 came out just under 80 %.
  double before = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double value = counted(values[i]);
    const double share = total > 0 ? value / total * 100.0 : 0;
    // With values 79, 15 and 6 the sums before each row are 0, 79 and 94, which gives A, A and B.
    // A total of zero makes every row a C.
    const char* grade = total <= 0                            ? "C"
                        : (i == 0 || before * 100 < 80 * total) ? "A"
                        : before * 100 < 95 * total            ? "B"
                                                               : "C";
    out.push_back({round_cents(share), round_cents(std::min(cumulative + share, 100.0)), grade});
    cumulative += share;
    before += value;
  }
  return out;
}

void abc_classify(std::vector<json>& rows) {
  std::vector<double> values;
  values.reserve(rows.size());
  for (const auto& r : rows) values.push_back(criterion(r));
  const std::vector<AbcPlace> places = abc_places(values);
  for (size_t i = 0; i < rows.size(); ++i) {
    json& row = rows[i];
    // Such a row keeps its place in the curve but has nowhere to store it.
    if (!row.is_object()) continue;
    row["PARTICIPACAO_PCT"] = places[i].share;
    row["ACUMULADO_PCT"] = places[i].cumulative;
    row["CLASSE_ABC"] = places[i].grade;
  }
}

}  // namespace qv::stock

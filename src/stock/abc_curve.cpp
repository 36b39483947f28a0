#include "stock/abc_curve.hpp"

#include <algorithm>

#include "stock/stock_json.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {

namespace {

double criterion(const json& row) {
  if (!row.is_object()) return 0;
  auto it = row.find("VALOR_CRITERIO");
  if (it == row.end()) return 0;
  const double v = json_decimal_or_zero(*it);
  return v > 0 ? v : 0;  // also NaN
}

}  // namespace

void abc_classify(std::vector<json>& rows) {
  double total = 0;
  for (const auto& r : rows) total += criterion(r);
  double cumulative = 0;
  // The class is judged on the running sum of the values themselves: a sum
  // of shares drifts, and 29 + 15 of 55 came out just under 80 %.
  double before = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    json& row = rows[i];
    if (!row.is_object()) continue;
    const double value = criterion(row);
    const double share = total > 0 ? value / total * 100.0 : 0;
    const char* cls = total <= 0                            ? "C"
                      : (i == 0 || before * 100 < 80 * total) ? "A"
                      : before * 100 < 95 * total            ? "B"
                                                             : "C";
    row["PARTICIPACAO_PCT"] = round_cents(share);
    row["ACUMULADO_PCT"] = round_cents(std::min(cumulative + share, 100.0));
    row["CLASSE_ABC"] = cls;
    cumulative += share;
    before += value;
  }
}

}  // namespace qv::stock

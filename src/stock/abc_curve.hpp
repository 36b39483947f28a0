#pragma once
// ABC (Pareto) classes of report rows already in the caller's order.

#include <nlohmann/json.hpp>
#include <span>
#include <vector>

namespace qv::stock {

// A row's place in the curve: its share and the running share (percent, to
// the cent) and its class.
struct AbcPlace {
  double share = 0;
  double cumulative = 0;
  const char* grade = "C";
};

// The places of values already in the curve's order; a value below zero
// (or not a number) counts as zero. The class is decided on the share before
// the row: the row that crosses 80 % is still an A, the one that crosses 95 %
// still a B.
std::vector<AbcPlace> abc_places(std::span<const double> values);

// Adds PARTICIPACAO_PCT, ACUMULADO_PCT and CLASSE_ABC to every object row from
// its VALOR_CRITERIO, as abc_places gives them.
void abc_classify(std::vector<nlohmann::json>& rows);

}  // namespace qv::stock

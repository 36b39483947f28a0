#pragma once
// ABC (Pareto) classes of report rows already in the caller's order.

#include <nlohmann/json.hpp>
#include <vector>

namespace qv::stock {

// Adds PARTICIPACAO_PCT, ACUMULADO_PCT and CLASSE_ABC to every object row from
// its VALOR_CRITERIO. The class is decided on the share before the row: the
// row that crosses 80 % is still an A, the one that crosses 95 % still a B.
void abc_classify(std::vector<nlohmann::json>& rows);

}  // namespace qv::stock

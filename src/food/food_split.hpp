#pragma once
// How much each part of a split bill comes to: the ticked items with their
// share of the service fee, or the total over a number of people. Only a
// calculation: the comanda is paid and closed as a whole.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

// "food.comanda.split": {"modo": "ITENS", "subtotalSelecionado",
// "taxaServicoSelecionada", "totalSelecionado", "restanteComanda"} or
// {"modo": "PESSOAS", "pessoas", "totalComanda", "valorPorPessoa"}.
std::expected<json, std::string> split_comanda(const db::DbPool& pool, const json& payload);

// The same on a comanda read's answer ({"comanda", "itens", "totais"}).
json split_of(const json& read, const json& payload);

}  // namespace qv::food

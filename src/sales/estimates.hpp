#pragma once
// Estimates ("orçamentos"): the checkout's cart saved under a number so that
// it can be printed and later loaded back into the checkout. Every estimate
// stays 'PENDENTE': selling a loaded estimate leaves it there, to be loaded
// again. ORCAMENTOS and ORCAMENTO_ITENS come with the schema upgrade.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/dispatch.hpp"
#include "db/pool.hpp"

namespace qv::sales {

using json = nlohmann::json;

inline constexpr std::string_view kEstimateBadItems = "Itens do orçamento inválidos.";
inline constexpr std::string_view kEstimateEmpty = "Adicione ao menos um item ao orçamento.";
inline constexpr std::string_view kEstimateBadTotal = "Total do orçamento inválido.";
inline constexpr std::string_view kEstimateBadProduct = "Item de orçamento com produto inválido.";
inline constexpr std::string_view kEstimateBadQuantity = "Item de orçamento com quantidade inválida.";
inline constexpr std::string_view kEstimateBadPrice = "Item de orçamento com preço inválido.";
inline constexpr std::string_view kEstimateBadId = "Identificador de orçamento inválido.";
inline constexpr std::string_view kEstimateNotFound = "Orçamento não encontrado ou já finalizado.";

// A trimmed decimal text with an optional sign, an integer number, or a
// float without fraction, each within 32 bits; nothing for anything else.
std::optional<int32_t> estimate_value_as_i32(const json& v);

// estimates.save, estimates.byId and estimates.pending.
DispatchOutcome estimates_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload);

}  // namespace qv::sales

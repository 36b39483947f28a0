#pragma once
// Closing a comanda: its active items become an ordinary sale of the open
// cash session, with its payments and stock movements, the comanda marked
// 'FECHADA' with the sale's id and its table set free, all in one
// transaction. With a "requestId" the close happens once: a resend answers
// the stored reply and writes nothing again.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

inline constexpr std::string_view kActionFoodComandaClose = "FOOD_COMANDA_CLOSE";

inline constexpr std::string_view kCashClosed =
    "Caixa fechado! Abra uma sessão de caixa no PDV antes de fechar a comanda.";
inline constexpr std::string_view kAlreadyClosed = "Esta comanda já foi fechada ou cancelada.";
inline constexpr std::string_view kNoActiveItems = "A comanda não possui itens ativos para fechamento.";
inline constexpr std::string_view kChangeOnlyOnCash = "Troco permitido somente sobre pagamento em dinheiro.";

// "food.comanda.close": {"success", "comandaId", "saleId", "troco",
// "totalFinal", "comissaoGarcom", "garcomNome", "totais", "itens"}.
// Without a "requestId" a refusal is the database error's text; with one,
// every outcome is a reply and a failure is {"message", "success": false,
// "uncertain"}, as the checkout answers.
std::expected<json, std::string> close_comanda(const db::DbPool& pool, const json& payload);

// The sum of "TOTAL_ITEM" over the items, in order, unrounded.
double sum_item_totals(const std::vector<json>& items);

// One parameterised query on the caller's transaction, as JSON objects.
db::ClientResult<std::vector<json>> query_food_rows(db::Tx& tx, std::string_view sql,
                                                    std::span<const db::Param> params = {});

}  // namespace qv::food

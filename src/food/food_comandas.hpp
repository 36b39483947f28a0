#pragma once
// Comandas: opening one (for a table, the counter, a delivery, a
// self-service plate or an iFood order), reading it with its items and
// delivery, and the one rule for its bill.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

inline constexpr std::string_view kComandaNotFound = "Comanda não encontrada.";
inline constexpr std::string_view kInvalidComandaId = "ID de comanda inválido.";

// The bill of a comanda: "subtotalItens", "taxaServicoPct", "taxaServico",
// "taxaEntrega", "desconto", "totalFinal", "pessoas", "valorPorPessoa".
json comanda_totals(double subtotal, double service_pct, double delivery, double discount, int64_t people);

// The local time a generated code is stamped with.
using LocalClock = std::function<std::chrono::system_clock::time_point()>;

// "food.comanda.open": {"success", "id", "codigo"}, or {"success", "id",
// "existing": true} when the table already has an open comanda. One
// transaction that locks the table row first, so that one table never gets
// two open comandas.
std::expected<json, std::string> open_comanda(const db::DbPool& pool, const json& payload,
                                              const LocalClock& now = {});
// The same work on a caller's transaction (the iFood import, the LAN routes).
db::ClientResult<json> open_comanda_in(db::Tx& tx, const json& payload, const LocalClock& now = {});

// "food.comanda.get": {"comanda", "itens", "totais", "entrega"}.
std::expected<json, std::string> get_comanda(const db::DbPool& pool, const json& payload);

// The id a comanda read takes: the payload as a JSON integer, or its "id"
// member; 0 when there is none.
int64_t comanda_id_of(const json& payload);

}  // namespace qv::food

#pragma once
// Work on comandas already open: the dashboard's list with each bill's
// total, the change of a comanda's people, fees, names, notes and status
// (the bill request among them), the cancellation of one item, the move of
// a comanda to another table and the joining of two parties. Each write is
// one transaction that locks its rows before it checks them.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "db/pool.hpp"

namespace qv::food {

using json = nlohmann::json;

// "food.comandas.list": the comanda rows, newest first, each with
// SUBTOTAL_ITENS, QTD_ITENS, PENDENTES_COZINHA and TOTAL_FINAL.
std::expected<json, std::string> list_comandas(const db::DbPool& pool, const json& payload);

// "food.comanda.updateMeta": {"success", "id", "status"}.
std::expected<json, std::string> update_comanda_meta(const db::DbPool& pool, const json& payload);

// "food.comanda.cancelItem": {"success", "itemId", "wasPrinted", "item"}.
std::expected<json, std::string> cancel_comanda_item(const db::DbPool& pool, const json& payload);

// "food.comanda.transfer": {"success", "comandaId", "novaMesaId", "oldMesaId"}.
std::expected<json, std::string> transfer_comanda(const db::DbPool& pool, const json& payload);

// "food.comanda.merge": {"success", "origemId", "destinoId", "origemMesaId"}.
std::expected<json, std::string> merge_comandas(const db::DbPool& pool, const json& payload);

}  // namespace qv::food

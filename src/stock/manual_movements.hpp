#pragma once
// Manual entries, exits and adjustments of the back office's stock screen,
// and the purchase entry of several products at once.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {

using json = nlohmann::json;

struct ManualMovementRequest {
  MovementType type;
  std::string observacao;  // trimmed
  std::optional<int64_t> id_fornecedor;
  std::optional<std::string> doc_externo;  // trimmed, none when empty
  std::string atualizar_custo;             // "MEDIO", "ULTIMO" or anything else (cost left alone)
  bool permitir_negativo = false;
  json itens = json::array();  // the items, at least one
  int64_t id_usuario = 0;
  std::string origem;  // "COMPRA" or "MANUAL"
};

// The checks before the transaction (after the schema step), in order: the
// first failure is the answer and nothing is written.
std::expected<ManualMovementRequest, std::string> read_manual_movement_request(const json& payload);

// One transaction: every product locked in item order, its stock (and cost,
// for entries under MEDIO/ULTIMO) updated and its movement written; any
// failure rolls the whole request back.
db::DbResult<json> create_manual_movements(const db::DbPool& pool, const ManualMovementRequest& request);

}  // namespace qv::stock

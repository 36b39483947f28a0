#pragma once
// The check of a sale's lines against the catalogue, inside the sale's own
// transaction: the product exists, is active and is of the kind the screen
// thinks, the quantity fits its unit, and the charged price is the catalogue's
// (or the variation's, or the price table's) unless the user may change
// prices. The product rows stay locked, in ascending id, until the sale ends,
// so the stock read here is the stock the sale then lowers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "sales/sale_request.hpp"

namespace qv::sales {

using json = nlohmann::json;

struct ValidatedSaleItem {
  int32_t id = 0;
  std::optional<int64_t> variation_id;
  double quantity = 0;        // whole for unit goods, 3 decimals for goods sold by measure
  int64_t price_cents = 0;    // charged
  int64_t catalog_cents = 0;  // expected
  double cost = 0;            // ESTOQUE.PRECO_CUSTO
  double stock = 0;           // ESTOQUE.ESTOQUE_ATUAL under the lock
  bool by_measure = false;
  std::string type;  // "Produto" or "Serviço"
  json name;         // DESCRICAO as read (text or null)
  std::optional<std::string> price_reason;
  // Read with the product when the catalogue has the kits and groups tables
  // (none when it lacks them): whether kit components are listed for it,
  // and its own or its group's commission rate (0 when neither has one).
  std::optional<bool> kit;
  std::optional<double> commission_rate;
};

// {"custo", "ehPesavel", "estoque", "id", ["motivoPreco"], "nome", "preco",
//  "precoCadastro", "quantidade", "tipo", ["variacaoId"]}
json validated_item_json(const ValidatedSaleItem& item);
json validated_items_json(const std::vector<ValidatedSaleItem>& items);

// UNIDADE_SAIDA of goods sold by weight or measure (trimmed, any ASCII case).
bool is_measure_unit(std::string_view unit);

// Stable sort by each record's "id" read as a number (text as a Brazilian
// decimal; anything else, and a non-finite number, 0).
void sort_records_by_id(std::vector<json>& records);

// A CAIXA_SESSOES row (as JSON) whose STATUS, trimmed, is exactly "ABERTO".
bool session_row_is_open(const json& row);

// The request's lines checked and normalised, in ascending product id.
// Failures are business-rule failures, or the database error of the product
// read; nothing is written.
db::ClientResult<std::vector<ValidatedSaleItem>> validate_sale_items(db::Tx& tx, const SaleRequest& sale,
                                                                     const json& user);

}  // namespace qv::sales

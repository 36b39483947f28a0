#pragma once
// The stock ledger: one MOVIMENTACOES_ESTOQUE row per change of a product's
// stock, written inside the transaction of whoever changes the stock.
//
// How a caller moves goods, all in its own transaction:
//   1. "SELECT ... FROM ESTOQUE WHERE ID = ? WITH LOCK" (the lock serialises
//      every writer of that product);
//   2. works out the new balance from the exact stored ESTOQUE_ATUAL;
//   3. "UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? ..." (and costs where it changes them);
//   4. register_stock_movement_dec (or register_stock_movement) with the balance
//      before and after.
// A writer failure must roll the caller's transaction back: no stock change
// may survive without its movement row.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/money.hpp"
#include "db/connection.hpp"

namespace qv::stock {

// Movement types written by the system's own operations, besides those that
// parse_movement_type accepts.
inline constexpr std::string_view kTypeEstoqueInicial = "ESTOQUE_INICIAL";
inline constexpr std::string_view kTypeAjusteManual = "AJUSTE_MANUAL";
inline constexpr std::string_view kTypeVendaPdv = "VENDA_PDV";
inline constexpr std::string_view kTypeCancelamentoVenda = "CANCELAMENTO_VENDA";
inline constexpr std::string_view kTypeVendaFood = "VENDA_FOOD";
inline constexpr std::string_view kTypeSaidaComposicao = "SAIDA_COMPOSICAO";
inline constexpr std::string_view kTypeEntradaComposicao = "ENTRADA_COMPOSICAO";
inline constexpr std::string_view kTypeSaidaDesmembramento = "SAIDA_DESMEMBRAMENTO";
inline constexpr std::string_view kTypeEntradaDesmembramento = "ENTRADA_DESMEMBRAMENTO";

// Origins (ORIGEM_TIPO) in use.
inline constexpr std::string_view kOriginManual = "MANUAL";
inline constexpr std::string_view kOriginCompra = "COMPRA";
inline constexpr std::string_view kOriginCompraXml = "COMPRA_XML";
inline constexpr std::string_view kOriginProduto = "PRODUTO";
inline constexpr std::string_view kOriginVendaPdv = "VENDA_PDV";
inline constexpr std::string_view kOriginVendaKit = "VENDA_KIT";
inline constexpr std::string_view kOriginTrocaPdv = "TROCA_PDV";
inline constexpr std::string_view kOriginOs = "OS";
inline constexpr std::string_view kOriginFoodComanda = "FOOD_COMANDA";
inline constexpr std::string_view kOriginPedidoVenda = "PEDIDO_VENDA";
inline constexpr std::string_view kOriginComposicao = "COMPOSICAO";
inline constexpr std::string_view kOriginInventario = "INVENTARIO";

// The writers' input, in the order of the statement's columns. Q is int64_t
// for register_stock_movement and double for register_stock_movement_dec.
template <class Q>
struct BasicStockMovement {
  int64_t id_produto = 0;
  std::string tipo_movimento;  // stored exactly as given
  Q quantidade{};              // signed: above 0 an entry, below 0 an exit
  std::optional<int64_t> id_documento;
  Q saldo_anterior{};         // the stock the caller read under its lock
  Q saldo_posterior{};        // the stock the caller leaves in ESTOQUE_ATUAL
  double custo_unitario = 0;  // reais per unit; negative or NaN is stored as 0
  std::optional<int64_t> id_usuario;
  std::optional<int64_t> id_fornecedor;
  std::string origem_tipo;                 // stored exactly as given, "" included (never NULL)
  std::optional<std::string> doc_externo;  // trimmed; blank is NULL; first 60 characters
  std::optional<std::string> observacao;   // trimmed; blank is NULL; first 500 characters
};
using StockMovement = BasicStockMovement<int64_t>;
using StockMovementDec = BasicStockMovement<double>;

// Whole quantities and balances.
db::ClientResult<void> register_stock_movement(db::Tx& tx, const StockMovement& m);
// Quantities and balances with up to three decimals (rounded half away to 3).
// This is the writer for anything that may move fractions (weighed goods).
db::ClientResult<void> register_stock_movement_dec(db::Tx& tx, const StockMovementDec& m);
// The rows register_stock_movement_dec writes for each of ms, in that order,
// several to a statement: for callers that post hundreds at once.
db::ClientResult<void> register_stock_movements_dec(db::Tx& tx, std::span<const StockMovementDec> ms);

// Halves away from zero: the shared money rounding, and
// round_half_away(x * 1000) / 1000 for quantities.
using common::round_cents;
using common::round_half_away;
double round_qty3(double x);

struct MovementType {
  std::string name;   // canonical
  int direction = 0;  // +1 entry, -1 exit
};

// Trimmed, ASCII upper-cased; the sixteen canonical names and the aliases
// COMPRA, PERDA, AVARIA. Failure: "Tipo de movimentação inválido: '<t>'.".
std::expected<MovementType, std::string> parse_movement_type(std::string_view text);

}  // namespace qv::stock

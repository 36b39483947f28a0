/*
 * Turns stock movements into rows of MOVIMENTACOES_ESTOQUE on the transaction the caller passes
 * in, and reads movement type names. Whole and three-decimal movements both go through
 * movement_values, which lays out one row's values in column order; that array feeds either the
 * single INSERT or one slot of the sixteen-row block. The writers neither touch ESTOQUE nor
 * compare the balances with the quantity, so the caller must bring figures that already agree. An
 * error from tx.exec goes back as it is, and the rollback is left to the caller.
 */
#include "stock/stock_ledger.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/text.hpp"
#include "db/statement_block.hpp"

namespace qv::stock {

namespace {

// The cut comes after the trim, so surrounding blanks do not use up the limit: three blanks and 60
// letters keep all 60 letters under a limit of 60.
db::Param clean_optional_text(const std::optional<std::string>& v, size_t max_chars) {
  if (!v) return std::monostate{};
  auto t = common::trim_unicode_ws(*v);
  if (t.empty()) return std::monostate{};
  return common::first_chars(t, max_chars);
}

db::Param optional_id(const std::optional<int64_t>& v) {
  if (!v) return std::monostate{};
  return *v;
}

// Infinity becomes 0 too. movement_values calls this before it works out the total, so a refused
// cost leaves a total of 0 as well.
double unit_cost(double c) {
  if (!std::isfinite(c) || c < 0) return 0;
  return round_cents(c);
}

// The columns, the question marks, the array in movement_values and per_slot in
// insert_movements_block share one order; a column added or moved in one must change in all of
// them.
constexpr std::string_view kInsertMovement =
    "INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, "
    "SALDO_POSTERIOR, CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO, ID_FORNECEDOR, ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The values of one row, in the order of kInsertMovement's columns.
template <class Q>
std::array<db::Param, 13> movement_values(const BasicStockMovement<Q>& m, db::Param qty, db::Param before,
                                          db::Param after, double abs_qty) {
  const double cost = unit_cost(m.custo_unitario);
  // Uses the cost already rounded and the quantity without its sign, so an exit has a positive
  // total too: -3 units at 2.346 store a cost of 2.35 and a total of 7.05.
  const double total = round_cents(abs_qty * cost);
  return {
      m.id_produto,
      m.tipo_movimento,
      std::move(qty),
      optional_id(m.id_documento),
      std::move(before),
      std::move(after),
      cost,
      total,
      optional_id(m.id_usuario),
      optional_id(m.id_fornecedor),
      m.origem_tipo,
      clean_optional_text(m.doc_externo, 60),
      clean_optional_text(m.observacao, 500),
  };
}

template <class Q>
db::ClientResult<void> insert_movement(db::Tx& tx, const BasicStockMovement<Q>& m, db::Param qty, db::Param before,
                                       db::Param after, double abs_qty) {
  const auto p = movement_values(m, std::move(qty), std::move(before), std::move(after), abs_qty);
  return tx.exec(kInsertMovement, p);
}

// The three-decimal quantities rounded as the ledger stores them.
std::array<db::Param, 13> movement_values_dec(const StockMovementDec& m) {
  // Rounded before the total is worked out, so the total fits the stored quantity: 1.2346 at
  // 100.00 is stored as 1.235 with a total of 123.50, not 123.46.
  const double q = round_qty3(m.quantidade);
  return movement_values(m, q, round_qty3(m.saldo_anterior), round_qty3(m.saldo_posterior), std::fabs(q));
}

// kMovementSlots rows per statement; a slot whose product is NULL writes nothing.
constexpr size_t kMovementSlots = 16;

// The text is built on the first call and kept for the process. It has sixteen slots whatever the
// number of rows, so a short batch runs the same statement as a full one.
const std::string& insert_movements_block() {
  // In the order of kInsertMovement's columns, so movement_values fills them.
  static constexpr db::SlotParam per_slot[13] = {
      {"P", "MOVIMENTACOES_ESTOQUE.ID_PRODUTO"},      {"T", "MOVIMENTACOES_ESTOQUE.TIPO_MOVIMENTO"},
      {"Q", "MOVIMENTACOES_ESTOQUE.QUANTIDADE"},      {"D", "MOVIMENTACOES_ESTOQUE.ID_DOCUMENTO"},
      {"A", "MOVIMENTACOES_ESTOQUE.SALDO_ANTERIOR"},  {"B", "MOVIMENTACOES_ESTOQUE.SALDO_POSTERIOR"},
      {"C", "MOVIMENTACOES_ESTOQUE.CUSTO_UNITARIO"},  {"V", "MOVIMENTACOES_ESTOQUE.VALOR_TOTAL"},
      {"U", "MOVIMENTACOES_ESTOQUE.ID_USUARIO"},      {"F", "MOVIMENTACOES_ESTOQUE.ID_FORNECEDOR"},
      {"O", "MOVIMENTACOES_ESTOQUE.ORIGEM_TIPO"},     {"X", "MOVIMENTACOES_ESTOQUE.DOC_EXTERNO"},
      {"N", "MOVIMENTACOES_ESTOQUE.OBSERVACAO"}};
  static const std::string sql = db::statement_block(
      {}, per_slot, kMovementSlots,
      "IF (:P# IS NOT NULL) THEN INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, "
      "ID_DOCUMENTO, SALDO_ANTERIOR, SALDO_POSTERIOR, CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO, ID_FORNECEDOR, "
      "ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO) VALUES (:P#, :T#, :Q#, :D#, :A#, :B#, :C#, :V#, :U#, :F#, :O#, :X#, "
      ":N#);");
  return sql;
}

}  // namespace

// std::round takes halves away from zero, so entries and exits round alike: 2.0625 gives 2.063 and
// -2.0625 gives -2.063.
double round_qty3(double x) { return std::round(x * 1000.0) / 1000.0; }

db::ClientResult<void> register_stock_movement(db::Tx& tx, const StockMovement& m) {
  // The cast to double serves the total alone; the quantity and both balances reach the statement
  // as integers.
  const double abs_qty = std::fabs(static_cast<double>(m.quantidade));
  return insert_movement(tx, m, m.quantidade, m.saldo_anterior, m.saldo_posterior, abs_qty);
}

db::ClientResult<void> register_stock_movement_dec(db::Tx& tx, const StockMovementDec& m) {
  const auto p = movement_values_dec(m);
  return tx.exec(kInsertMovement, p);
}

// An empty span runs nothing and succeeds; 35 movements run as statements of 16, 16 and 3 rows.
// When a later statement fails, the earlier ones have already run in tx, so the caller must roll
// back to keep the batch whole.
db::ClientResult<void> register_stock_movements_dec(db::Tx& tx, std::span<const StockMovementDec> ms) {
  std::vector<db::Param> p;
  p.reserve(kMovementSlots * 13);
  for (size_t first = 0; first < ms.size(); first += kMovementSlots) {
    // Without this, the resize below would leave the previous round's values in the tail. With 3
    // rows left, 39 values are set and the other 169 are NULL.
    p.clear();
    const size_t n = std::min(kMovementSlots, ms.size() - first);
    for (size_t i = 0; i < n; ++i)
      for (auto& v : movement_values_dec(ms[first + i])) p.push_back(std::move(v));
    p.resize(kMovementSlots * 13);  // the slots left over stay NULL
    if (auto e = tx.exec(insert_movements_block(), p); !e) return e;
  }
  return {};
}

std::expected<MovementType, std::string> parse_movement_type(std::string_view text) {
  struct Entry {
    std::string_view key;
    std::string_view name;
    int direction;
  };
  static constexpr Entry kTypes[] = {
      {"ENTRADA_COMPRA", "ENTRADA_COMPRA", 1},
      {"COMPRA", "ENTRADA_COMPRA", 1},
      {"AJUSTE_ENTRADA", "AJUSTE_ENTRADA", 1},
      {"ESTOQUE_INICIAL", "ESTOQUE_INICIAL", 1},
      {"BONIFICACAO", "BONIFICACAO", 1},
      {"DEVOLUCAO_CLIENTE", "DEVOLUCAO_CLIENTE", 1},
      {"CANCELAMENTO_VENDA", "CANCELAMENTO_VENDA", 1},
      {"CANCELAMENTO_OS", "CANCELAMENTO_OS", 1},
      {"INVENTARIO_SOBRA", "INVENTARIO_SOBRA", 1},
      {"VENDA_PDV", "VENDA_PDV", -1},
      {"SAIDA_OS", "SAIDA_OS", -1},
      {"PERDA_AVARIA", "PERDA_AVARIA", -1},
      {"PERDA", "PERDA_AVARIA", -1},
      {"AVARIA", "PERDA_AVARIA", -1},
      {"VENCIMENTO", "VENCIMENTO", -1},
      {"CONSUMO_INTERNO", "CONSUMO_INTERNO", -1},
      {"DEVOLUCAO_FORNECEDOR", "DEVOLUCAO_FORNECEDOR", -1},
      {"AJUSTE_SAIDA", "AJUSTE_SAIDA", -1},
      {"INVENTARIO_FALTA", "INVENTARIO_FALTA", -1},
  };
  const std::string_view trimmed = common::trim_unicode_ws(text);
  const std::string upper = common::ascii_upper(trimmed);
  // Aliases and canonical names sit in one table, and the caller gets the canonical one: " perda "
  // gives PERDA_AVARIA with -1. An empty text equals no key and fails.
  for (const auto& e : kTypes)
    if (upper == e.key) return MovementType{std::string(e.name), e.direction};
  return std::unexpected("Tipo de movimentação inválido: '" + std::string(trimmed) + "'.");
}

}  // namespace qv::stock

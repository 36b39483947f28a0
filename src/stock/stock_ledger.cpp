#include "stock/stock_ledger.hpp"

#include <array>
#include <cmath>

#include "common/text.hpp"

namespace qv::stock {

namespace {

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

double unit_cost(double c) {
  if (!std::isfinite(c) || c < 0) return 0;
  return round_cents(c);
}

constexpr std::string_view kInsertMovement =
    "INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, ID_DOCUMENTO, SALDO_ANTERIOR, "
    "SALDO_POSTERIOR, CUSTO_UNITARIO, VALOR_TOTAL, ID_USUARIO, ID_FORNECEDOR, ORIGEM_TIPO, DOC_EXTERNO, OBSERVACAO) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";

template <class Q>
db::ClientResult<void> insert_movement(db::Tx& tx, const BasicStockMovement<Q>& m, db::Param qty, db::Param before,
                                       db::Param after, double abs_qty) {
  const double cost = unit_cost(m.custo_unitario);
  const double total = round_cents(abs_qty * cost);
  std::array<db::Param, 13> p{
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
  return tx.exec(kInsertMovement, p);
}

}  // namespace

double round_qty3(double x) { return std::round(x * 1000.0) / 1000.0; }

db::ClientResult<void> register_stock_movement(db::Tx& tx, const StockMovement& m) {
  const double abs_qty = std::fabs(static_cast<double>(m.quantidade));
  return insert_movement(tx, m, m.quantidade, m.saldo_anterior, m.saldo_posterior, abs_qty);
}

db::ClientResult<void> register_stock_movement_dec(db::Tx& tx, const StockMovementDec& m) {
  const double q = round_qty3(m.quantidade);
  return insert_movement(tx, m, q, round_qty3(m.saldo_anterior), round_qty3(m.saldo_posterior), std::fabs(q));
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
  for (const auto& e : kTypes)
    if (upper == e.key) return MovementType{std::string(e.name), e.direction};
  return std::unexpected("Tipo de movimentação inválido: '" + std::string(trimmed) + "'.");
}

}  // namespace qv::stock

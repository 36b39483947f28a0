/*
 * Builds a product's stock card by working back from the current stock: the movements since the
 * start day are taken off it to get the opening balance, and the period's movements are then added
 * one by one to give each row its running balance. The payload's id and dates are checked before a
 * connection is used. Quantities are rounded to three decimals and values to cents at each step,
 * so that binary fractions do not pile up over a long period.
 */
#include "stock/stock_card.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include "common/iso_date.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "stock/stock_json.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::stock {

namespace {

// build_stock_card reads these columns by position: ESTOQUE_ATUAL is 3 and PRECO_CUSTO is 5. A
// column put before them shifts the figures without an error.
constexpr std::string_view kHeaderSql =
    "SELECT p.ID, p.DESCRICAO, p.CODIGO_BARRAS, p.ESTOQUE_ATUAL, p.ESTOQUE_MINIMO, p.PRECO_CUSTO, p.PRECO_VENDA, "
    "p.UNIDADE_SAIDA, COALESCE(NULLIF(TRIM(f.NOME_FANTASIA), ''), f.RAZAO_SOCIAL) AS NOME_FORNECEDOR FROM ESTOQUE p "
    "LEFT JOIN FORNECEDORES f ON f.ID = p.ID_FORNECEDOR WHERE p.ID = ?";
// NUMERIC(18,3) rather than a whole number: weighed goods move in fractions.
constexpr std::string_view kLaterSumSql =
    "SELECT CAST(COALESCE(SUM(QUANTIDADE), 0) AS NUMERIC(18,3)) FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ? AND "
    "DATA_HORA >= CAST(? AS DATE)";
constexpr std::string_view kAllSumSql =
    "SELECT CAST(COALESCE(SUM(QUANTIDADE), 0) AS NUMERIC(18,3)) FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ?";
// Read by position too: QUANTIDADE is 3 and CUSTO_UNITARIO is 7.
constexpr std::string_view kMovementsBase =
    "SELECT m.ID, m.DATA_HORA, m.TIPO_MOVIMENTO, m.QUANTIDADE, m.ID_DOCUMENTO, m.SALDO_ANTERIOR, m.SALDO_POSTERIOR, "
    "m.CUSTO_UNITARIO, m.VALOR_TOTAL, m.ORIGEM_TIPO, m.DOC_EXTERNO, m.OBSERVACAO, u.NOME AS NOME_USUARIO, "
    "COALESCE(NULLIF(TRIM(fo.NOME_FANTASIA), ''), fo.RAZAO_SOCIAL) AS NOME_FORNECEDOR FROM MOVIMENTACOES_ESTOQUE m "
    "LEFT JOIN USUARIOS u ON u.ID = m.ID_USUARIO LEFT JOIN FORNECEDORES fo ON fo.ID = m.ID_FORNECEDOR WHERE "
    "m.ID_PRODUTO = ?";

// The four fixed forms of the movement query.
std::string movements_sql(bool with_start, bool with_end) {
  std::string sql(kMovementsBase);
  if (with_start) sql += " AND m.DATA_HORA >= CAST(? AS DATE)";
  // The end day counts in full: DATA_HORA carries a time, so the limit is the start of the next
  // day.
  if (with_end) sql += " AND m.DATA_HORA < DATEADD(1 DAY TO CAST(? AS DATE))";
  // The running balance depends on this order; the ID settles movements with the same time, so the
  // card comes out the same on each run.
  sql += " ORDER BY m.DATA_HORA ASC, m.ID ASC";
  return sql;
}

// Negative, infinite and NaN costs count as zero, so they cannot spoil the totals.
double non_negative_cents(double v) {
  if (!std::isfinite(v) || v < 0) return 0;
  return round_cents(v);
}

}  // namespace

db::DbResult<json> build_stock_card(const db::DbPool& pool, int64_t product_id, const std::string& start,
                                    const std::string& end) {
  // One snapshot for the three reads: a sale committed between them would
  // count in the movements but not in the balance they start from.
  constexpr db::TxOptions kSnapshot{.isolation = db::TxOptions::Isolation::Concurrency, .read_only = true};
  return db::with_transaction(pool, kSnapshot, [&](db::Tx& c) -> db::ClientResult<json> {
    db::Param id[] = {product_id};
    auto header_rows = c.query(kHeaderSql, id);
    if (!header_rows) return std::unexpected(std::move(header_rows.error()));
    if (header_rows->empty()) return std::unexpected(db::ClientError::other("Produto não encontrado."));
    db::ResultRow header = std::move(header_rows->front());
    const double e = round_qty3(value_f64(header.at(3).value));
    const double fallback_cost = non_negative_cents(value_f64(header.at(5).value));

    // The sum ignores the end day, since it is taken off the stock as it is now. With a stock of
    // 10 and movements of +5 and -2 since the start day, later is 3 and the card opens at 7.
    // Without a start day, the product's whole history is taken off.
    std::vector<db::Param> sum_params{product_id};
    if (!start.empty()) sum_params.emplace_back(start);
    auto sum_rows = c.query(start.empty() ? kAllSumSql : kLaterSumSql, sum_params);
    if (!sum_rows) return std::unexpected(std::move(sum_rows.error()));
    const double later = sum_rows->empty() ? 0 : value_f64(sum_rows->front().at(0).value);
    const double saldo_inicial = round_qty3(e - later);

    // The values must follow the order of the placeholders in movements_sql: product, start, end.
    std::vector<db::Param> params{product_id};
    if (!start.empty()) params.emplace_back(start);
    if (!end.empty()) params.emplace_back(end);
    auto rows = c.query(movements_sql(!start.empty(), !end.empty()), params);
    if (!rows) return std::unexpected(std::move(rows.error()));

    double b = saldo_inicial, entradas = 0, saidas = 0, valor_entradas = 0, valor_saidas = 0;
    json out_rows = json::array();
    for (auto& row : *rows) {
      const double q = round_qty3(value_f64(row.at(3).value));
      const db::Value& stored_cost = row.at(7).value;
      // Only a NULL cost takes the product's present cost; a stored zero stays zero.
      const double k = std::holds_alternative<std::monostate>(stored_cost) ? fallback_cost
                                                                           : non_negative_cents(value_f64(stored_cost));
      const double w = round_cents(std::fabs(q) * k);
      // The sign of the quantity decides the side, not TIPO_MOVIMENTO. Exits are summed as
      // positive figures.
      if (q < 0) {
        saidas += -q;
        valor_saidas += w;
      } else {
        entradas += q;
        valor_entradas += w;
      }
      // The row is moved from here, so its quantity and cost had to be read above. The cost and
      // value set below replace the stored ones in the output.
      json j = db::row_to_json_ms(std::move(row));
      j["SALDO_ANT_CALC"] = b;
      // From an opening balance of 7, +5 gives 12 and then -2 gives 10.
      b = round_qty3(b + q);
      j["SALDO_ACUMULADO"] = b;
      j["CUSTO_UNITARIO"] = k;
      j["VALOR_TOTAL"] = w;
      out_rows.push_back(std::move(j));
    }
    const size_t count = out_rows.size();
    // b and e may differ: movements after the end day are in the current stock but not in the
    // period's closing balance.
    return json{{"produto", db::row_to_json_ms(std::move(header))},
                {"periodo", {{"dataInicio", start}, {"dataFim", end}}},
                {"resumo",
                 {{"saldoInicial", saldo_inicial},
                  {"totalEntradas", round_qty3(entradas)},
                  {"totalSaidas", round_qty3(saidas)},
                  {"saldoFinalPeriodo", b},
                  {"estoqueAtual", e},
                  {"valorEntradasCusto", round_cents(valor_entradas)},
                  {"valorSaidasCusto", round_cents(valor_saidas)},
                  {"totalMovimentacoes", count}}},
                {"rows", std::move(out_rows)}};
  });
}

std::expected<json, std::string> stock_kardex(const db::DbPool& pool, const json& payload) {
  const json& raw_id = payload.is_object() && payload.contains("idProduto") ? payload.at("idProduto") : json();
  auto id = json_id(raw_id, "Produto");
  if (!id) return std::unexpected(id.error().text());
  const std::string start = trimmed(member_text(payload, "dataInicio"));
  const std::string end = trimmed(member_text(payload, "dataFim"));
  for (const auto* d : {&start, &end})
    if (!d->empty())
      if (auto v = common::validate_iso_date(*d); !v) return std::unexpected(std::move(v.error()));
  // Dates in ISO form sort as text in calendar order. Equal dates are accepted and give a one-day
  // card.
  if (!start.empty() && !end.empty() && start > end)
    return std::unexpected("A data inicial deve ser anterior ou igual à data final.");
  auto card = build_stock_card(pool, *id, start, end);
  if (!card) return std::unexpected(db::db_error_message(card.error()));
  return std::move(*card);
}

}  // namespace qv::stock

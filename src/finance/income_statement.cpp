#include "finance/income_statement.hpp"

#include <cmath>
#include <span>

#include "db/transaction.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/ledger_schema.hpp"

namespace qv::finance {

namespace {

int64_t column_cents(const db::ResultRow& row, size_t index) {
  if (index >= row.size()) return 0;
  const auto& v = row[index].value;
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? amount_cents(*d) : 0;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i * 100;
  return 0;
}

json line(std::string grupo, std::string conta, int64_t cents) {
  return json{{"grupo", std::move(grupo)}, {"conta", std::move(conta)}, {"valor", cents_json(cents)}};
}

// A workshop's revenue: the orders finalised in the period, by the moment
// they were closed. Finalisation leaves VALOR_TOTAL as what the customer owes
// after the discount (the lines add up to total plus discount), so the gross
// revenue adds the discount back. A cancelled order keeps its exit moment and
// an abandoned one gets one, but neither earned anything; a reopened order
// has no exit moment until it is finalised again. The checkout can bill an
// order's lines as a sale, but the sale carries no link to the order and
// leaves it open, so no order is counted both here and among the sales.
// Parts cost what finalisation froze on the line, else what the product costs
// now; service lines cost nothing here.
db::ClientResult<void> add_service_orders(db::Connection& c, std::span<const db::Param> period, IncomeTotals& t,
                                          json& breakdown) {
  if (!conn_table_exists(c, "ORDENS_SERVICO")) return {};
  static constexpr std::string_view kFinalised =
      " os.DATA_SAIDA >= CAST(? AS DATE) AND os.DATA_SAIDA < DATEADD(1 DAY TO CAST(? AS DATE)) "
      "AND UPPER(TRIM(COALESCE(os.STATUS, ''))) NOT IN ('CANCELADA', 'ABANDONO')";
  auto totals = c.query("SELECT COALESCE(SUM(COALESCE(os.VALOR_TOTAL, 0) + COALESCE(os.VALOR_DESCONTO, 0)), 0), "
                        "COALESCE(SUM(COALESCE(os.VALOR_DESCONTO, 0)), 0) FROM ORDENS_SERVICO os WHERE" +
                            std::string(kFinalised),
                        period);
  if (!totals) return std::unexpected(std::move(totals.error()));
  int64_t gross = 0, discount = 0, parts = 0;
  if (!totals->empty()) {
    gross = column_cents(totals->front(), 0);
    discount = column_cents(totals->front(), 1);
  }
  if (conn_table_exists(c, "ORDENS_SERVICO_ITENS")) {
    const bool frozen = conn_column_exists(c, "ORDENS_SERVICO_ITENS", "CUSTO_UNITARIO") &&
                        conn_column_exists(c, "ORDENS_SERVICO_ITENS", "TIPO_ITEM");
    const std::string sql =
        std::string(frozen ? "SELECT COALESCE(SUM(i.QUANTIDADE * COALESCE(i.CUSTO_UNITARIO, p.PRECO_CUSTO, 0)), 0) "
                             "FROM ORDENS_SERVICO_ITENS i JOIN ORDENS_SERVICO os ON os.ID = i.ID_OS "
                             "LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE "
                             "UPPER(TRIM(COALESCE(i.TIPO_ITEM, p.TIPO, ''))) = 'PRODUTO' AND"
                           : "SELECT COALESCE(SUM(i.QUANTIDADE * COALESCE(p.PRECO_CUSTO, 0)), 0) "
                             "FROM ORDENS_SERVICO_ITENS i JOIN ORDENS_SERVICO os ON os.ID = i.ID_OS "
                             "LEFT JOIN ESTOQUE p ON p.ID = i.ID_PRODUTO WHERE "
                             "UPPER(TRIM(COALESCE(p.TIPO, ''))) = 'PRODUTO' AND") +
        std::string(kFinalised);
    auto cost = c.query(sql, period);
    if (!cost) return std::unexpected(std::move(cost.error()));
    if (!cost->empty()) parts = column_cents(cost->front(), 0);
  }
  t.receita_bruta += gross;
  t.deducoes += discount;
  t.custos_variaveis += parts;
  if (gross > 0) breakdown.push_back(line("RECEITA_BRUTA", "Ordens de Serviço", gross));
  if (discount > 0) breakdown.push_back(line("DEDUCOES", "Descontos em Ordens de Serviço", discount));
  if (parts > 0) breakdown.push_back(line("CUSTO_VARIAVEL", "Peças das Ordens de Serviço", parts));
  return {};
}

}  // namespace

json income_statement_summary(const IncomeTotals& t) {
  const int64_t liquida = t.receita_bruta - t.deducoes;
  const int64_t margem = liquida - t.custos_variaveis;
  const int64_t ebitda = margem - t.despesas_operacionais;
  const int64_t financeiro = t.receitas_financeiras - t.despesas_financeiras;
  const int64_t lucro = ebitda + financeiro;
  double pct = 0;
  if (t.receita_bruta > 0)
    pct = std::round(static_cast<double>(lucro) / static_cast<double>(t.receita_bruta) * 100.0 * 100.0) / 100.0;
  return json{{"receitaBruta", cents_json(t.receita_bruta)},
              {"deducoes", cents_json(t.deducoes)},
              {"receitaLiquida", cents_json(liquida)},
              {"custosVariaveis", cents_json(t.custos_variaveis)},
              {"margemContribuicao", cents_json(margem)},
              {"despesasOperacionais", cents_json(t.despesas_operacionais)},
              {"ebitda", cents_json(ebitda)},
              {"receitasFinanceiras", cents_json(t.receitas_financeiras)},
              {"despesasFinanceiras", cents_json(t.despesas_financeiras)},
              {"resultadoFinanceiro", cents_json(financeiro)},
              {"lucroLiquido", cents_json(lucro)},
              {"margemLiquidaPct", pct}};
}

db::ClientResult<json> build_income_statement(db::Connection& c, std::string_view start, std::string_view end) {
  const db::Param period[] = {std::string(start), std::string(end)};
  IncomeTotals t;
  json breakdown = json::array();

  // A sale's moment is a timestamp: the period ends before the next day
  // begins, a bound the index on DATA_VENDA serves. The checkout and the
  // comanda close store VALOR_TOTAL before the discount, so it is the gross
  // revenue as it stands; adding the discount back would count it twice.
  auto sales = c.query(
      "SELECT COALESCE(SUM(VALOR_TOTAL), 0), COALESCE(SUM(COALESCE(VALOR_DESCONTO, 0)), 0) "
      "FROM VENDAS WHERE COALESCE(STATUS, 'CONCLUIDA') <> 'CANCELADA' AND DATA_VENDA >= CAST(? AS DATE) "
      "AND DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE))",
      period);
  if (!sales) return std::unexpected(std::move(sales.error()));
  if (!sales->empty()) {
    t.receita_bruta = column_cents(sales->front(), 0);
    t.deducoes = column_cents(sales->front(), 1);
  }
  // A sale item keeps the unit cost of its sale; an item of an older
  // database without one (or without the column) costs what its product
  // costs now. "v.ID + 0" keeps the server from walking every item of every
  // sale and looking its sale up: the period's sales come first, by their
  // date index, then their items by theirs. The quantities are summed by
  // product and cost before the products are looked up, once a group instead
  // of once an item, most of what a year of items cost; in exact decimals the
  // total is the same.
  const bool item_cost = conn_column_exists(c, "VENDA_ITENS", "CUSTO_UNITARIO");
  auto cost = c.query(
      item_cost ? "SELECT COALESCE(SUM(q.QTD * COALESCE(q.CUSTO_UNITARIO, p.PRECO_CUSTO, 0)), 0) "
                  "FROM (SELECT iv.ID_PRODUTO, iv.CUSTO_UNITARIO, SUM(iv.QUANTIDADE) AS QTD "
                  "FROM VENDA_ITENS iv JOIN VENDAS v ON v.ID + 0 = iv.ID_VENDA "
                  "WHERE COALESCE(v.STATUS, 'CONCLUIDA') <> 'CANCELADA' AND v.DATA_VENDA >= CAST(? AS DATE) "
                  "AND v.DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE)) GROUP BY 1, 2) q "
                  "LEFT JOIN ESTOQUE p ON p.ID = q.ID_PRODUTO"
                : "SELECT COALESCE(SUM(q.QTD * COALESCE(p.PRECO_CUSTO, 0)), 0) "
                  "FROM (SELECT iv.ID_PRODUTO, SUM(iv.QUANTIDADE) AS QTD "
                  "FROM VENDA_ITENS iv JOIN VENDAS v ON v.ID + 0 = iv.ID_VENDA "
                  "WHERE COALESCE(v.STATUS, 'CONCLUIDA') <> 'CANCELADA' AND v.DATA_VENDA >= CAST(? AS DATE) "
                  "AND v.DATA_VENDA < DATEADD(1 DAY TO CAST(? AS DATE)) GROUP BY 1) q "
                  "LEFT JOIN ESTOQUE p ON p.ID = q.ID_PRODUTO",
      period);
  if (!cost) return std::unexpected(std::move(cost.error()));
  if (!cost->empty()) t.custos_variaveis = column_cents(cost->front(), 0);
  if (t.receita_bruta > 0) breakdown.push_back(line("RECEITA_BRUTA", "Vendas PDV/Comercial", t.receita_bruta));
  if (t.deducoes > 0) breakdown.push_back(line("DEDUCOES", "Descontos em Vendas", t.deducoes));
  if (t.custos_variaveis > 0) breakdown.push_back(line("CUSTO_VARIAVEL", "CMV (Custo das Mercadorias)", t.custos_variaveis));

  if (auto os = add_service_orders(c, period, t, breakdown); !os) return std::unexpected(std::move(os.error()));

  // The book and the payables are summed by account first, on short keys,
  // and only those few sums meet the chart and its long names: grouping every
  // entry by the names sorted each one with them. The groups and their order
  // come out as grouping the entries by name directly gave them.
  auto book = c.query(
      "SELECT COALESCE(p.GRUPO_DRE, CASE WHEN b.TIPO='ENTRADA' THEN 'RECEITA_BRUTA' ELSE 'DESPESA_OPERACIONAL' END) "
      "AS GRUPO, COALESCE(p.NOME, 'Lançamentos Sem Conta') AS CONTA, b.TIPO, COALESCE(SUM(b.TOTAL), 0) AS TOTAL "
      "FROM (SELECT l.ID_PLANO_CONTA, l.TIPO, SUM(l.VALOR) AS TOTAL FROM LIVRO_CAIXA_LANCAMENTOS l "
      "WHERE l.DATA_LANCAMENTO >= ? AND l.DATA_LANCAMENTO <= ? AND COALESCE(l.DOCUMENTO_REF, '') <> 'TRANSF' "
      "GROUP BY 1, 2) b LEFT JOIN PLANO_CONTAS p ON p.ID = b.ID_PLANO_CONTA GROUP BY 1, 2, 3",
      period);
  if (!book) return std::unexpected(std::move(book.error()));
  for (auto& r : *book) {
    const json row = row_to_json_date(std::move(r));
    const std::string grupo = arg_str(row, "GRUPO");
    const bool entrada = arg_str(row, "TIPO") == "ENTRADA";
    const int64_t total = amount_cents(arg_f64_finance(row, "TOTAL"));
    if (grupo == "DEDUCOES")
      t.deducoes += total;
    else if (grupo == "RECEITA_BRUTA")
      t.receita_bruta += total;
    else if (grupo == "CUSTO_VARIAVEL")
      t.custos_variaveis += total;
    else if (grupo == "RESULTADO_FINANCEIRO")
      (entrada ? t.receitas_financeiras : t.despesas_financeiras) += total;
    else
      (entrada ? t.receita_bruta : t.despesas_operacionais) += total;
    breakdown.push_back(line(grupo, "[Livro Caixa] " + arg_str(row, "CONTA"), total));
  }

  // The payment is a moment and the due day a date: the database compares
  // them only as dates.
  auto payables = c.query(
      "SELECT COALESCE(p.GRUPO_DRE, 'DESPESA_OPERACIONAL') AS GRUPO, COALESCE(p.NOME, 'Contas a Pagar Gerais') AS CONTA, "
      "COALESCE(SUM(b.TOTAL), 0) AS TOTAL FROM (SELECT cp.ID_PLANO_CONTA, SUM(cp.VALOR) AS TOTAL FROM CONTAS_PAGAR cp "
      "WHERE cp.STATUS = 'PAGO' AND COALESCE(CAST(cp.DATA_PAGAMENTO AS DATE), cp.DATA_VENCIMENTO) >= ? "
      "AND COALESCE(CAST(cp.DATA_PAGAMENTO AS DATE), cp.DATA_VENCIMENTO) <= ? GROUP BY 1) b "
      "LEFT JOIN PLANO_CONTAS p ON p.ID = b.ID_PLANO_CONTA GROUP BY 1, 2",
      period);
  if (!payables) return std::unexpected(std::move(payables.error()));
  for (auto& r : *payables) {
    const json row = row_to_json_date(std::move(r));
    const std::string grupo = arg_str(row, "GRUPO");
    const int64_t total = amount_cents(arg_f64_finance(row, "TOTAL"));
    if (grupo == "DEDUCOES")
      t.deducoes += total;
    else if (grupo == "CUSTO_VARIAVEL")
      t.custos_variaveis += total;
    else if (grupo == "RESULTADO_FINANCEIRO")
      t.despesas_financeiras += total;
    else
      t.despesas_operacionais += total;
    breakdown.push_back(line(grupo, "[Contas a Pagar] " + arg_str(row, "CONTA"), total));
  }

  return json{{"period", {{"startDate", std::string(start)}, {"endDate", std::string(end)}}},
              {"summary", income_statement_summary(t)},
              {"breakdown", std::move(breakdown)}};
}

std::expected<json, std::string> dre_report(const db::DbPool& pool, const json& payload) {
  std::string start = arg_str(payload, "startDate");
  std::string end = arg_str(payload, "endDate");
  if (start.empty()) start = month_start_text();
  if (end.empty()) end = today_text();
  auto r = db::with_connection(pool, [&](db::Connection& c) { return build_income_statement(c, start, end); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace qv::finance

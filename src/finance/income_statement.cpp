#include "finance/income_statement.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "db/day_totals.hpp"
#include "db/transaction.hpp"
#include "finance/finance_ledger.hpp"
#include "finance/ledger_schema.hpp"

namespace qv::finance {

namespace {

json line(std::string grupo, std::string conta, int64_t cents) {
  return json{{"grupo", std::move(grupo)}, {"conta", std::move(conta)}, {"valor", cents_json(cents)}};
}

// The statement's closed days are kept (db/day_totals.hpp) as whole units:
// money in cents, quantities in thousandths and costs in units of 1e-7 (a
// thousandth of a quantity times a ten-thousandth of a unit cost), so the
// days add up exactly to what one sum over the period gives, and a cost is
// rounded to cents once, as before. What hangs on a product's current cost or
// kind (an item without a frozen cost, an order line without a kind) is kept
// as quantities per product and priced when read; the chart of accounts only
// names and groups, and is joined when read too.
constexpr double kCostUnitsPerReal = 1e7;

// What the database has of the optional sources: their days are worked out
// differently, and are kept apart.
struct Sources {
  bool item_cost = false;     // VENDA_ITENS.CUSTO_UNITARIO
  bool orders = false;        // ORDENS_SERVICO
  bool order_items = false;   // ORDENS_SERVICO_ITENS
  bool order_frozen = false;  // their CUSTO_UNITARIO and TIPO_ITEM
  std::string variant() const {
    return fmt::format("1;{}{}{}{}", int(item_cost), int(orders), int(order_items), int(order_frozen));
  }
};

Sources sources_of(db::Connection& c) {
  Sources s;
  s.item_cost = conn_column_exists(c, "VENDA_ITENS", "CUSTO_UNITARIO");
  s.orders = conn_table_exists(c, "ORDENS_SERVICO");
  s.order_items = s.orders && conn_table_exists(c, "ORDENS_SERVICO_ITENS");
  s.order_frozen = s.order_items && conn_column_exists(c, "ORDENS_SERVICO_ITENS", "CUSTO_UNITARIO") &&
                   conn_column_exists(c, "ORDENS_SERVICO_ITENS", "TIPO_ITEM");
  return s;
}

// A period's bounds on a moment column: from the first day's start to before
// the day after the last (none for an open end).
struct Bounds {
  const std::string& from;
  const std::string& to;
  std::vector<db::Param>& params;
  std::string on(std::string_view column) const {
    std::string clause = " AND " + std::string(column) + " >= CAST(? AS DATE)";
    params.emplace_back(from);
    if (!to.empty()) {
      clause += " AND " + std::string(column) + " < DATEADD(1 DAY TO CAST(? AS DATE))";
      params.emplace_back(to);
    }
    return clause;
  }
};

// A sale's moment is a timestamp: the period ends before the next day begins,
// a bound the index on DATA_VENDA serves. The checkout and the comanda close
// store VALOR_TOTAL before the discount, so it is the gross revenue as it
// stands; adding the discount back would count it twice. "v.ID + 0" keeps the
// server from walking every item of every sale and looking its sale up: the
// period's sales come first, by their date index, then their items by theirs.
constexpr std::string_view kSaleCounts = "COALESCE(v.STATUS, 'CONCLUIDA') <> 'CANCELADA'";
constexpr std::string_view kQty = "CAST(i.QUANTIDADE * 1000 AS BIGINT)";
constexpr std::string_view kFrozenCost = "CAST(i.QUANTIDADE * 1000 AS BIGINT) * CAST(i.CUSTO_UNITARIO * 10000 AS BIGINT)";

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
constexpr std::string_view kOrderCounts = " AND UPPER(TRIM(COALESCE(os.STATUS, ''))) NOT IN ('CANCELADA', 'ABANDONO')";

// Per day: the sales' gross and discount (cents) and their frozen cost, the
// orders' gross, discount (cents) and their parts' frozen cost.
db::DayStatement fixed_per_day(const Sources& src, const std::string& from, const std::string& to) {
  db::DayStatement s;
  const Bounds b{from, to, s.params};
  std::string u =
      "SELECT CAST(v.DATA_VENDA AS DATE) AS DIA, CAST(SUM(v.VALOR_TOTAL) * 100 AS BIGINT) AS F1, "
      "CAST(SUM(COALESCE(v.VALOR_DESCONTO, 0)) * 100 AS BIGINT) AS F2, CAST(0 AS BIGINT) AS F3, CAST(0 AS BIGINT) AS "
      "F4, CAST(0 AS BIGINT) AS F5, CAST(0 AS BIGINT) AS F6 FROM VENDAS v WHERE " +
      std::string(kSaleCounts) + b.on("v.DATA_VENDA") + " GROUP BY 1";
  if (src.item_cost)
    u += " UNION ALL SELECT CAST(v.DATA_VENDA AS DATE), 0, 0, SUM(" + std::string(kFrozenCost) +
         "), 0, 0, 0 FROM VENDA_ITENS i JOIN VENDAS v ON v.ID + 0 = i.ID_VENDA WHERE i.CUSTO_UNITARIO IS NOT NULL AND " +
         std::string(kSaleCounts) + b.on("v.DATA_VENDA") + " GROUP BY 1";
  if (src.orders)
    u += " UNION ALL SELECT CAST(os.DATA_SAIDA AS DATE), 0, 0, 0, "
         "CAST(SUM(COALESCE(os.VALOR_TOTAL, 0) + COALESCE(os.VALOR_DESCONTO, 0)) * 100 AS BIGINT), "
         "CAST(SUM(COALESCE(os.VALOR_DESCONTO, 0)) * 100 AS BIGINT), 0 FROM ORDENS_SERVICO os WHERE 1 = 1" +
         b.on("os.DATA_SAIDA") + std::string(kOrderCounts) + " GROUP BY 1";
  if (src.order_frozen)
    u += " UNION ALL SELECT CAST(os.DATA_SAIDA AS DATE), 0, 0, 0, 0, 0, SUM(" + std::string(kFrozenCost) +
         ") FROM ORDENS_SERVICO_ITENS i JOIN ORDENS_SERVICO os ON os.ID = i.ID_OS WHERE i.CUSTO_UNITARIO IS NOT NULL "
         "AND UPPER(TRIM(i.TIPO_ITEM)) = 'PRODUTO'" +
         b.on("os.DATA_SAIDA") + std::string(kOrderCounts) + " GROUP BY 1";
  s.sql = "SELECT u.DIA, SUM(u.F1), SUM(u.F2), SUM(u.F3), SUM(u.F4), SUM(u.F5), SUM(u.F6) FROM (" + u +
          ") u GROUP BY u.DIA";
  return s;
}

// Per day and product, what its current cost and kind price: the quantity
// of sale items without a frozen cost (V1), of order parts without one (V2),
// of order lines with neither a kind nor a cost (V3), and the frozen cost of
// order lines without a kind (V4).
db::DayStatement products_per_day(const Sources& src, const std::string& from, const std::string& to) {
  db::DayStatement s;
  const Bounds b{from, to, s.params};
  std::string u = "SELECT CAST(v.DATA_VENDA AS DATE) AS DIA, i.ID_PRODUTO, " + std::string(kQty) +
                  " AS V1, CAST(0 AS BIGINT) AS V2, CAST(0 AS BIGINT) AS V3, CAST(0 AS BIGINT) AS V4 FROM VENDA_ITENS i "
                  "JOIN VENDAS v ON v.ID + 0 = i.ID_VENDA WHERE " +
                  std::string(src.item_cost ? "i.CUSTO_UNITARIO IS NULL AND " : "") + std::string(kSaleCounts) +
                  b.on("v.DATA_VENDA");
  if (src.order_frozen)
    u += " UNION ALL SELECT CAST(os.DATA_SAIDA AS DATE), i.ID_PRODUTO, 0, CASE WHEN i.TIPO_ITEM IS NOT NULL THEN " +
         std::string(kQty) + " ELSE 0 END, CASE WHEN i.TIPO_ITEM IS NULL AND i.CUSTO_UNITARIO IS NULL THEN " +
         std::string(kQty) + " ELSE 0 END, CASE WHEN i.TIPO_ITEM IS NULL AND i.CUSTO_UNITARIO IS NOT NULL THEN " +
         std::string(kFrozenCost) +
         " ELSE 0 END FROM ORDENS_SERVICO_ITENS i JOIN ORDENS_SERVICO os ON os.ID = i.ID_OS WHERE (i.TIPO_ITEM IS NULL "
         "OR (i.CUSTO_UNITARIO IS NULL AND UPPER(TRIM(i.TIPO_ITEM)) = 'PRODUTO'))" +
         b.on("os.DATA_SAIDA") + std::string(kOrderCounts);
  else if (src.order_items)
    u += " UNION ALL SELECT CAST(os.DATA_SAIDA AS DATE), i.ID_PRODUTO, 0, 0, " + std::string(kQty) +
         ", 0 FROM ORDENS_SERVICO_ITENS i JOIN ORDENS_SERVICO os ON os.ID = i.ID_OS WHERE 1 = 1" +
         b.on("os.DATA_SAIDA") + std::string(kOrderCounts);
  s.sql = "SELECT u.DIA, u.ID_PRODUTO, SUM(u.V1), SUM(u.V2), SUM(u.V3), SUM(u.V4) FROM (" + u +
          ") u WHERE u.ID_PRODUTO IS NOT NULL GROUP BY u.DIA, u.ID_PRODUTO";
  return s;
}

// An entry or payable without an account is kept under this key.
constexpr int64_t kNoAccount = -1;

// Per day and account, the cash book's entries in (V1 cents, V3 count) and
// the others (V2 cents, V4 count); transfers between the business's own
// accounts earn and spend nothing.
db::DayStatement book_per_day(const std::string& from, const std::string& to) {
  db::DayStatement s;
  s.params.emplace_back(from);
  s.sql =
      "SELECT l.DATA_LANCAMENTO, COALESCE(l.ID_PLANO_CONTA, -1), "
      "CAST(SUM(CASE WHEN l.TIPO = 'ENTRADA' THEN l.VALOR ELSE 0 END) * 100 AS BIGINT), "
      "CAST(SUM(CASE WHEN l.TIPO = 'ENTRADA' THEN 0 ELSE l.VALOR END) * 100 AS BIGINT), "
      "SUM(CASE WHEN l.TIPO = 'ENTRADA' THEN 1 ELSE 0 END), SUM(CASE WHEN l.TIPO = 'ENTRADA' THEN 0 ELSE 1 END) "
      "FROM LIVRO_CAIXA_LANCAMENTOS l WHERE l.DATA_LANCAMENTO >= CAST(? AS DATE)";
  if (!to.empty()) {
    s.sql += " AND l.DATA_LANCAMENTO <= CAST(? AS DATE)";
    s.params.emplace_back(to);
  }
  s.sql += " AND COALESCE(l.DOCUMENTO_REF, '') <> 'TRANSF' GROUP BY 1, 2";
  return s;
}

// Per day and account, the paid payables (V1 cents, V2 count), by the day of
// the payment, else the due day: the payment is a moment and the due day a
// date, compared only as dates.
constexpr std::string_view kPayableDay = "COALESCE(CAST(cp.DATA_PAGAMENTO AS DATE), cp.DATA_VENCIMENTO)";
db::DayStatement payables_per_day(const std::string& from, const std::string& to) {
  db::DayStatement s;
  s.params.emplace_back(from);
  s.sql = "SELECT " + std::string(kPayableDay) +
          ", COALESCE(cp.ID_PLANO_CONTA, -1), CAST(SUM(cp.VALOR) * 100 AS BIGINT), COUNT(*) FROM CONTAS_PAGAR cp "
          "WHERE cp.STATUS = 'PAGO' AND " +
          std::string(kPayableDay) + " >= CAST(? AS DATE)";
  if (!to.empty()) {
    s.sql += " AND " + std::string(kPayableDay) + " <= CAST(? AS DATE)";
    s.params.emplace_back(to);
  }
  s.sql += " GROUP BY 1, 2";
  return s;
}

int64_t whole(double kept) { return std::isfinite(kept) ? std::llround(kept) : 0; }

// A sum of cost units as cents, rounded once as the database's own sum of
// the period would be: the same value reaches amount_cents as the same double.
int64_t cost_cents(int64_t units) { return amount_cents(static_cast<double>(units) / kCostUnitsPerReal); }

struct Product {
  int64_t cost = 0;  // ten-thousandths of a real
  bool part = false;  // its kind is PRODUTO
};

// The current cost and kind of the products kept days name.
db::ClientResult<std::unordered_map<int64_t, Product>> products_of(
    db::Tx& tx, const std::unordered_map<int64_t, std::vector<double>>& kept) {
  std::unordered_map<int64_t, Product> out;
  std::vector<int64_t> ids;
  for (const auto& [id, v] : kept)
    if (std::any_of(v.begin(), v.end(), [](double x) { return x != 0; })) ids.push_back(id);
  constexpr size_t kBatch = 500;
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - at);
    std::string sql = "SELECT ID, CAST(COALESCE(PRECO_CUSTO, 0) * 10000 AS BIGINT), UPPER(TRIM(COALESCE(TIPO, ''))) "
                      "FROM ESTOQUE WHERE ID IN (";
    std::vector<db::Param> params;
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back(ids[at + i]);
    }
    auto rows = tx.query(sql + ")", params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& r : *rows) {
      if (r.size() < 3) continue;
      const auto* id = std::get_if<int64_t>(&r[0].value);
      if (!id) continue;
      const auto* cost = std::get_if<int64_t>(&r[1].value);
      const auto* kind = std::get_if<std::string>(&r[2].value);
      out[*id] = Product{cost ? *cost : 0, kind && *kind == "PRODUTO"};
    }
  }
  return out;
}

struct Account {
  std::string nome;
  std::optional<std::string> grupo;
};

db::ClientResult<std::unordered_map<int64_t, Account>> chart_of_accounts(db::Tx& tx) {
  auto rows = tx.query("SELECT ID, NOME, GRUPO_DRE FROM PLANO_CONTAS");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<int64_t, Account> out;
  for (const auto& r : *rows) {
    if (r.size() < 3) continue;
    const auto* id = std::get_if<int64_t>(&r[0].value);
    if (!id) continue;
    Account a;
    if (const auto* n = std::get_if<std::string>(&r[1].value)) a.nome = *n;
    else a.nome = "";
    if (const auto* g = std::get_if<std::string>(&r[2].value)) a.grupo = *g;
    out[*id] = std::move(a);
  }
  return out;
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

db::ClientResult<json> build_income_statement(db::Tx& tx, std::string_view start, std::string_view end) {
  const std::string from(start), to(end);
  const Sources src = sources_of(tx.connection());
  IncomeTotals t;
  json breakdown = json::array();

  const db::DayTotalsSpec fixed{
      "DRE", src.variant(), 6, [&](const std::string& f, const std::string& l) { return fixed_per_day(src, f, l); }};
  auto figures = db::kept_day_figures(tx, fixed, from, to);
  if (!figures) return std::unexpected(std::move(figures.error()));
  const db::DayListSpec per_product{"DRE_PRODUTOS", src.variant(), 4, [&](const std::string& f, const std::string& l) {
                                      return products_per_day(src, f, l);
                                    }};
  auto kept_products = db::kept_day_lists(tx, per_product, from, to);
  if (!kept_products) return std::unexpected(std::move(kept_products.error()));
  auto products = products_of(tx, *kept_products);
  if (!products) return std::unexpected(std::move(products.error()));

  const auto& f = *figures;
  int64_t sale_cost = whole(f[2]), part_cost = whole(f[5]);
  for (const auto& [id, v] : *kept_products) {
    const auto it = products->find(id);
    const Product p = it == products->end() ? Product{} : it->second;
    sale_cost += whole(v[0]) * p.cost;
    part_cost += whole(v[1]) * p.cost;
    if (p.part) part_cost += whole(v[2]) * p.cost + whole(v[3]);
  }
  t.receita_bruta = whole(f[0]);
  t.deducoes = whole(f[1]);
  t.custos_variaveis = cost_cents(sale_cost);
  if (t.receita_bruta > 0) breakdown.push_back(line("RECEITA_BRUTA", "Vendas PDV/Comercial", t.receita_bruta));
  if (t.deducoes > 0) breakdown.push_back(line("DEDUCOES", "Descontos em Vendas", t.deducoes));
  if (t.custos_variaveis > 0) breakdown.push_back(line("CUSTO_VARIAVEL", "CMV (Custo das Mercadorias)", t.custos_variaveis));

  if (src.orders) {
    const int64_t gross = whole(f[3]), discount = whole(f[4]);
    const int64_t parts = src.order_items ? cost_cents(part_cost) : 0;
    t.receita_bruta += gross;
    t.deducoes += discount;
    t.custos_variaveis += parts;
    if (gross > 0) breakdown.push_back(line("RECEITA_BRUTA", "Ordens de Serviço", gross));
    if (discount > 0) breakdown.push_back(line("DEDUCOES", "Descontos em Ordens de Serviço", discount));
    if (parts > 0) breakdown.push_back(line("CUSTO_VARIAVEL", "Peças das Ordens de Serviço", parts));
  }

  auto chart = chart_of_accounts(tx);
  if (!chart) return std::unexpected(std::move(chart.error()));
  const auto account = [&](int64_t id) -> const Account* {
    if (id == kNoAccount) return nullptr;
    const auto it = chart->find(id);
    return it == chart->end() ? nullptr : &it->second;
  };

  // The lines by group, account name and kind, in that order, as grouping
  // by them in the database gave them; accounts of one name and group are
  // one line.
  const db::DayListSpec book_spec{"DRE_LIVRO", "1", 4, book_per_day};
  auto book = db::kept_day_lists(tx, book_spec, from, to);
  if (!book) return std::unexpected(std::move(book.error()));
  std::map<std::tuple<std::string, std::string, bool>, int64_t> book_lines;
  for (const auto& [id, v] : *book) {
    const Account* a = account(id);
    for (const bool entrada : {true, false}) {
      if (whole(v[entrada ? 2 : 3]) == 0) continue;
      std::string grupo = a && a->grupo ? *a->grupo : entrada ? "RECEITA_BRUTA" : "DESPESA_OPERACIONAL";
      std::string conta = a ? a->nome : "Lançamentos Sem Conta";
      book_lines[{std::move(grupo), std::move(conta), !entrada}] += whole(v[entrada ? 0 : 1]);
    }
  }
  for (const auto& [key, total] : book_lines) {
    const auto& [grupo, conta, saida] = key;
    const bool entrada = !saida;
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
    breakdown.push_back(line(grupo, "[Livro Caixa] " + conta, total));
  }

  const db::DayListSpec payables_spec{"DRE_PAGAR", "1", 2, payables_per_day};
  auto payables = db::kept_day_lists(tx, payables_spec, from, to);
  if (!payables) return std::unexpected(std::move(payables.error()));
  std::map<std::pair<std::string, std::string>, int64_t> payable_lines;
  for (const auto& [id, v] : *payables) {
    if (whole(v[1]) == 0) continue;
    const Account* a = account(id);
    std::string grupo = a && a->grupo ? *a->grupo : "DESPESA_OPERACIONAL";
    std::string conta = a ? a->nome : "Contas a Pagar Gerais";
    payable_lines[{std::move(grupo), std::move(conta)}] += whole(v[0]);
  }
  for (const auto& [key, total] : payable_lines) {
    const auto& [grupo, conta] = key;
    if (grupo == "DEDUCOES")
      t.deducoes += total;
    else if (grupo == "CUSTO_VARIAVEL")
      t.custos_variaveis += total;
    else if (grupo == "RESULTADO_FINANCEIRO")
      t.despesas_financeiras += total;
    else
      t.despesas_operacionais += total;
    breakdown.push_back(line(grupo, "[Contas a Pagar] " + conta, total));
  }

  return json{{"period", {{"startDate", from}, {"endDate", to}}},
              {"summary", income_statement_summary(t)},
              {"breakdown", std::move(breakdown)}};
}

std::expected<json, std::string> dre_report(const db::DbPool& pool, const json& payload) {
  std::string start = arg_str(payload, "startDate");
  std::string end = arg_str(payload, "endDate");
  if (start.empty()) start = month_start_text();
  if (end.empty()) end = today_text();
  // The closed days are kept and read in one snapshot, which their store needs.
  auto r = db::with_transaction(pool, db::kDayTotalsTx, [&](db::Tx& tx) { return build_income_statement(tx, start, end); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

}  // namespace qv::finance

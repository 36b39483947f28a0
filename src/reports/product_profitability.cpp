/*
 * Builds one profit row per product and item type from two statements, the first over sales and
 * the second over service orders. Each pass fetches item rows, groups them by document and spreads
 * the document's net value and its cost over the items in cents. Both passes add into the same
 * Aggregates, so a product sold both ways under the same type ends in one row. Money stays in
 * whole cents until product_profit_row divides it for the JSON.
 */
#include "reports/product_profitability.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "reports/report_core.hpp"
#include "reports/row_orderings.hpp"

namespace qv::reports {

namespace {

// The parts in which the two passes differ. pass_sql pastes them into the statement as they stand,
// so they must be fixed SQL text; "d" in them is the document table's alias.
struct Pass {
  std::string_view net;
  std::string_view table;
  std::string_view items;
  std::string_view doc_column;
  std::string_view status;
  std::string_view date_column;
};

constexpr Pass kSales{"COALESCE(d.VALOR_TOTAL,0)-COALESCE(d.VALOR_DESCONTO,0)", "VENDAS", "VENDA_ITENS", "ID_VENDA",
                      "d.STATUS='CONCLUIDA'", "d.DATA_VENDA"};
// Both forms of the letter are replaced, so the match does not depend on UPPER having raised "ã".
// The outer parentheses keep the OR together when the period's AND pieces follow. An order in the
// first group with a null DATA_SAIDA counts only without a period, since a comparison with NULL
// never holds.
constexpr Pass kOrders{"COALESCE(d.VALOR_TOTAL,0)", "ORDENS_SERVICO", "ORDENS_SERVICO_ITENS", "ID_OS",
                       "(UPPER(TRIM(d.STATUS)) IN ('FINALIZADA', 'ENTREGUE') OR (REPLACE(REPLACE(UPPER(TRIM(d.STATUS)), "
                       "'ã', 'A'), 'Ã', 'A') IN ('ENTREGUE, NAO APROV.', 'ENTREGUE, SEM REPARO') AND d.DATA_SAIDA IS "
                       "NOT NULL))",
                       "d.DATA_SAIDA"};

// A plain decimal text ("." separator, nothing around it); 0 when it is not one.
double plain_decimal(const std::string& s) {
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // from_chars stops at the first character it can't use, so "12,50" ends at the comma and gives
  // 0, not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

double number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return plain_decimal(v.get_ref<const std::string&>());
  return 0;
}

// An integer number that fits 64 signed bits; anything else 0.
int64_t id_of(const json& v) {
  // Asked first because is_number_integer is also true for unsigned values, and those above the
  // signed maximum must not be converted.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The bounds are checked before the
// cast because converting an out-of-range double to an integer is undefined; the upper literal
// becomes 2^63 as a double, hence ">=".
int64_t round_saturated(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

std::string pass_sql(const Pass& p, const std::string& period) {
  // The LEFT JOIN keeps items whose product no longer exists, while the inner JOIN drops documents
  // without items. Cost is the item's own, else the product's cost price for a PRODUTO, else 0.
  // The ORDER BY matters to the result: spread_document gives the rounding remainder by item
  // position.
  return "SELECT d.ID AS DOC_ID, " + std::string(p.net) +
         " AS LIQUIDO, i.ID_PRODUTO, i.QUANTIDADE, i.PRECO_UNITARIO, COALESCE(p.DESCRICAO,'Item removido') AS "
         "DESCRICAO, COALESCE(i.TIPO_ITEM,p.TIPO) AS TIPO, COALESCE(i.CUSTO_UNITARIO, CASE WHEN "
         "UPPER(TRIM(p.TIPO))='PRODUTO' THEN p.PRECO_CUSTO ELSE 0 END, 0) AS CUSTO FROM " +
         std::string(p.table) + " d JOIN " + std::string(p.items) + " i ON i." + std::string(p.doc_column) +
         "=d.ID LEFT JOIN ESTOQUE p ON p.ID=i.ID_PRODUTO WHERE " + std::string(p.status) + " " + period +
         " ORDER BY d.ID, i.ID_PRODUTO, i.PRECO_UNITARIO";
}

// Aggregates in the order their key first appears, so that ties of the sort
// keep a defined order.
struct Aggregates {
  std::vector<ProductAggregate> list;
  std::unordered_map<std::string, size_t> index;

  // The returned reference points into list, so it holds only until the next call, which may grow
  // the vector. A key such as "7:PRODUTO" keeps the description of the first row that brought it.
  ProductAggregate& at(int64_t id, const std::string& tipo, const json& descricao) {
    const std::string key = std::to_string(id) + ":" + tipo;
    auto [it, inserted] = index.try_emplace(key, list.size());
    if (inserted) list.push_back({id, text_of(descricao), tipo, 0, 0, 0});
    return list[it->second];
  }
};

// Rounds running totals and books the differences, so no cent is lost. Three items of equal gross
// under a net of 1000 cents reach 333, 667 and 1000, and so receive 333, 334 and 333. items must
// not be empty, and its rows must carry the column names pass_sql selects, since they are read
// through const json.
void spread_document(const std::vector<const json*>& items, Aggregates& out) {
  double gross = 0;
  for (const json* it : items)
    gross += number_of((*it)["PRECO_UNITARIO"]) * 100 * number_of((*it)["QUANTIDADE"]);
  // LIQUIDO belongs to the document and repeats on its rows, so the first one is enough; summing
  // it would multiply the net.
  const int64_t net = round_saturated(number_of((*items.front())["LIQUIDO"]) * 100);
  double g = 0, c = 0;
  int64_t a = 0, k = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const json& item = *items[i];
    const double qty = number_of(item["QUANTIDADE"]);
    g += number_of(item["PRECO_UNITARIO"]) * 100 * qty;
    int64_t a2 = net;
    // The last item closes at net itself, whatever the division gave. With a gross of zero the
    // earlier items get 0 and the last takes the whole net.
    if (i + 1 < items.size()) a2 = std::abs(gross) > DBL_EPSILON ? round_saturated(g * static_cast<double>(net) / gross) : 0;
    c += number_of(item["CUSTO"]) * qty * 100;
    const int64_t k2 = round_saturated(c);
    std::string tipo(common::trim_unicode_ws(text_of(item["TIPO"])));
    ProductAggregate& agg = out.at(id_of(item["ID_PRODUTO"]), tipo, item["DESCRICAO"]);
    agg.qtd_vendida += qty;
    agg.faturamento_cents += a2 - a;
    agg.custo_total_cents += k2 - k;
    a = a2;
    k = k2;
  }
}

db::ClientResult<void> run_pass(db::Connection& conn, const Pass& p, const json& period_source, Aggregates& out) {
  auto period = parse_report_period(period_source, p.date_column);
  if (!period) return std::unexpected(db::ClientError::other(std::move(period.error())));
  auto rows = run_report_rows(conn, pass_sql(p, period->clause), period->params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The ordered map visits documents by ascending id, which fixes the order in which aggregates
  // first appear. The pointers refer into rows, which outlives the loop.
  std::map<int64_t, std::vector<const json*>> documents;
  for (const json& row : *rows) documents[id_of(row["DOC_ID"])].push_back(&row);
  for (const auto& [id, items] : documents) spread_document(items, out);
  return {};
}

// JSON has no infinity or NaN, so such a quantity goes out as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

std::string product_items_sql(bool service_orders, const std::string& period_clause) {
  return pass_sql(service_orders ? kOrders : kSales, period_clause);
}

// Profit is subtracted in cents and divided once: 30 less 10 gives 0.2, where 0.3 - 0.1 in doubles
// does not.
json product_profit_row(const ProductAggregate& a) {
  return {{"ID", a.id},
          {"DESCRICAO", a.descricao},
          {"TIPO", a.tipo},
          {"QTD_VENDIDA", finite_or_null(a.qtd_vendida)},
          {"FATURAMENTO", static_cast<double>(a.faturamento_cents) / 100},
          {"CUSTO_TOTAL", static_cast<double>(a.custo_total_cents) / 100},
          {"LUCRO_TOTAL", static_cast<double>(a.faturamento_cents - a.custo_total_cents) / 100}};
}

std::expected<json, std::string> build_product_profitability(const db::DbPool& pool, const json& payload) {
  const json& filters = common::json_member(payload, "filters");
  // The period comes from "filters" when that is an object, otherwise from the payload itself;
  // "order" is read from the payload in both cases. An order text other than "profit" sorts by
  // quantity.
  const json& period_source = filters.is_object() ? filters : payload;
  const json& order_v = common::json_member(payload, "order");
  const std::string order = order_v.is_string() ? order_v.get<std::string>()
                            : order_v.is_number() ? order_v.dump()
                                                  : std::string("quantity");
  Aggregates agg;
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    if (auto s = run_pass(c, kSales, period_source, agg); !s) return s;
    return run_pass(c, kOrders, period_source, agg);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  std::vector<json> rows;
  rows.reserve(agg.list.size());
  for (const auto& a : agg.list) rows.push_back(product_profit_row(a));
  // Stable, so rows the comparison holds equal stay in the order the passes first met them.
  std::stable_sort(rows.begin(), rows.end(), order == "profit" ? profit_row_order : quantity_row_order);
  json out = json::array();
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace qv::reports

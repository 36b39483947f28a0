/*
 * Stores which components make up a kit and carries out composition orders, which take stock out
 * of some products and put it into others together with its cost. A request comes in through the
 * dispatcher and is checked by its handler, and a write then runs inside one transaction. For an
 * order, run_order locks the base product, settles the items, inserts the order row and hands over
 * to assemble or break_down. Those two change the stock, write the movements and add the item
 * rows, all under the new order id, so the order row has to come first.
 */
#include "catalog/product_kits.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "catalog/extras_args.hpp"
#include "catalog/product_kits_schema.hpp"
#include "catalog/product_variations.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/transaction.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::catalog {

namespace {

const json& member_or_null(const json& v, std::string_view key) { return common::json_member(v, key); }

using args::json_integer_or_zero;

// Halves go away from zero, as std::round does: 0.125 at scale 100 becomes 0.13 and -0.125 becomes
// -0.13.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }
double round2(double x) { return round_to(x, 100.0); }
double round3(double x) { return round_to(x, 1000.0); }
double round4(double x) { return round_to(x, 10000.0); }


// The first of the keys whose member is a JSON integer; 0 when none is.
int64_t integer_member(const json& payload, std::initializer_list<std::string_view> keys) {
  // A key holding another kind, such as the text "12", is passed over like an absent one, and the
  // next key gets its turn.
  for (auto k : keys) {
    const json& v = member_or_null(payload, k);
    if (v.is_number_integer()) return json_integer_or_zero(v);
  }
  return 0;
}

bool positive_int32(int64_t id) { return id > 0 && id <= std::numeric_limits<int32_t>::max(); }

// A number as it is, text through parse_decimal_br (unreadable 0); nullopt for other kinds.
std::optional<double> number_or_text(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return std::nullopt;
}

// A missing column, an unreadable value and a non-finite one all count as 0, so the stock and cost
// sums below start from finite numbers.
double column_number(const db::ResultRow& row, size_t i) {
  if (i >= row.size()) return 0;
  auto v = args::value_as_f64(row[i].value);
  return v && std::isfinite(*v) ? *v : 0.0;
}

// Wraps a business refusal in the database error type, so it leaves the transaction callback by
// the same path as a failed statement.
db::ClientError refusal(std::string_view message) { return db::ClientError::other(std::string(message)); }

// The row stays locked until the transaction ends, so the balance read here cannot be changed by
// another sale before the UPDATE that follows. lock_product reads the columns by position: stock
// first, then cost.
constexpr std::string_view kLockProduct =
    "SELECT COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO FROM ESTOQUE "
    "WHERE ID = ? WITH LOCK";

struct Locked {
  double stock = 0;
  double cost = 0;
};

// Three outcomes: an error when the query fails, an empty optional when no such product exists,
// else its stock and cost. Callers must test both layers before they use the values.
db::ClientResult<std::optional<Locked>> lock_product(db::Tx& tx, int64_t id) {
  std::array<db::Param, 1> p{id};
  auto row = tx.query_one(kLockProduct, p);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Locked>{};
  return std::optional<Locked>{Locked{column_number(**row, 0), column_number(**row, 1)}};
}

// A request after execute_composition has checked it: tipo is one of the three known words,
// base_id is at least 1 and quantity is above 0 with three decimals. The items are still raw JSON,
// which run_order reads and filters.
struct Order {
  std::string tipo;
  int64_t base_id = 0;
  double quantity = 0;
  std::string note;
  std::optional<int64_t> user;
  json items = json::array();
};

// loss stays 0 except for a DESMEMBRAMENTO. For a MONTAGEM, base_cost_total ends as the
// components' cost, not the base product's own.
struct OrderResult {
  int64_t id = 0;
  double base_cost_total = 0;
  double loss = 0;
};

// qty carries the direction: callers pass it negative for goods going out and positive for goods
// coming in, so that before plus qty gives after, up to rounding.
stock::StockMovementDec movement(const Order& o, int64_t order_id, std::string_view type, int64_t product,
                                 double qty, double before, double after, double cost, const std::string& note) {
  stock::StockMovementDec m;
  m.id_produto = product;
  m.tipo_movimento = std::string(type);
  m.quantidade = qty;
  m.id_documento = order_id;
  m.saldo_anterior = before;
  m.saldo_posterior = after;
  m.custo_unitario = cost;
  m.id_usuario = o.user;
  m.origem_tipo = std::string(stock::kOriginComposicao);
  m.observacao = note;
  return m;
}

// Takes each component out of stock at its current cost price, then puts the finished base product
// in at the cost this adds up to. Two units at 3.00 and one at 4.50 total 10.50; for an order of 3
// the unit cost is 3.50. Item quantities are for the whole order, not for one kit. Returns the
// total.
db::ClientResult<double> assemble(db::Tx& tx, const Order& o, int64_t order_id, const std::vector<CompositionItem>& items,
                                  double base_stock, const std::string& note) {
  double total = 0;
  for (const auto& it : items) {
    auto locked = lock_product(tx, it.product_id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::unexpected(refusal("Componente não encontrado."));
    const auto [stock, cost] = **locked;
    // The balance may fall below zero here; break_down allows for such stock when it averages
    // costs.
    const double after = round3(stock - it.quantity);
    std::array<db::Param, 2> up{after, it.product_id};
    if (auto r = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? WHERE ID = ?", up); !r)
      return std::unexpected(std::move(r.error()));
    auto m = movement(o, order_id, stock::kTypeSaidaComposicao, it.product_id, -it.quantity, stock, after, cost, note);
    if (auto r = stock::register_stock_movement_dec(tx, m); !r) return std::unexpected(std::move(r.error()));
    std::array<db::Param, 4> ins{order_id, it.product_id, it.quantity, cost};
    if (auto r = tx.exec(
            "INSERT INTO COMPOSICAO_ORDEM_ITENS (ID_ORDEM, ID_PRODUTO, DIRECAO, QUANTIDADE, PCT_CUSTO, CUSTO_UNITARIO) "
            "VALUES (?, ?, 'SAIDA', ?, 0, ?)",
            ins);
        !r)
      return std::unexpected(std::move(r.error()));
    // The sum uses unrounded products and is rounded once after the loop, so rounding does not
    // pile up per component.
    total += it.quantity * cost;
  }
  total = round2(total);
  const double unit = round2(total / o.quantity);
  const double base_after = round3(o.quantity + base_stock);
  // The unit cost is bound twice, once for the test and once for the value. When the components
  // cost nothing, the base product keeps the cost price it had.
  std::array<db::Param, 4> up{base_after, unit, unit, o.base_id};
  if (auto r = tx.exec(
          "UPDATE ESTOQUE SET ESTOQUE_ATUAL = ?, PRECO_CUSTO = CASE WHEN ? > 0 THEN ? ELSE PRECO_CUSTO END WHERE ID = ?",
          up);
      !r)
    return std::unexpected(std::move(r.error()));
  // run_order inserted the order with the base product's own cost, before the components' cost was
  // known; this replaces it with the real total.
  std::array<db::Param, 2> cost_up{total, order_id};
  if (auto r = tx.exec("UPDATE COMPOSICAO_ORDENS SET CUSTO_TOTAL_BASE = ? WHERE ID = ?", cost_up); !r)
    return std::unexpected(std::move(r.error()));
  auto m = movement(o, order_id, stock::kTypeEntradaComposicao, o.base_id, o.quantity, base_stock, base_after, unit,
                    note);
  if (auto r = stock::register_stock_movement_dec(tx, m); !r) return std::unexpected(std::move(r.error()));
  return total;
}

// Serves both DESMONTAGEM and DESMEMBRAMENTO. The base product leaves stock first with its cost
// price untouched, then each resulting product comes in with its share of base_cost_total.
db::ClientResult<void> break_down(db::Tx& tx, const Order& o, int64_t order_id,
                                  const std::vector<CompositionItem>& items, double base_stock, double base_cost,
                                  double base_cost_total, const std::string& note) {
  const double base_after = round3(base_stock - o.quantity);
  std::array<db::Param, 2> up{base_after, o.base_id};
  if (auto r = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? WHERE ID = ?", up); !r)
    return std::unexpected(std::move(r.error()));
  auto out = movement(o, order_id, stock::kTypeSaidaDesmembramento, o.base_id, -o.quantity, base_stock, base_after,
                      base_cost, note);
  if (auto r = stock::register_stock_movement_dec(tx, out); !r) return std::unexpected(std::move(r.error()));
  for (const auto& a : allocate_breakdown_cost(base_cost_total, items)) {
    auto locked = lock_product(tx, a.product_id);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::unexpected(refusal("Produto resultante não encontrado."));
    const auto [stock, cost] = **locked;
    const double after = round3(a.quantity + stock);
    double new_cost = cost;
    // A share without cost leaves the product's cost price alone instead of pulling it towards
    // zero.
    if (a.unit_cost > 0) {
      // The incoming goods and the goods already on hand weigh by quantity.
      const double on_hand = std::max(stock, 0.0);
      const double avg = (on_hand > 0 && cost > 0) ? (a.quantity * a.unit_cost + cost * on_hand) / (on_hand + a.quantity)
                                                   : a.unit_cost;
      new_cost = round2(avg);
    }
    std::array<db::Param, 3> item_up{after, new_cost, a.product_id};
    if (auto r = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ?, PRECO_CUSTO = ? WHERE ID = ?", item_up); !r)
      return std::unexpected(std::move(r.error()));
    auto in = movement(o, order_id, stock::kTypeEntradaDesmembramento, a.product_id, a.quantity, stock, after,
                       new_cost, note);
    if (auto r = stock::register_stock_movement_dec(tx, in); !r) return std::unexpected(std::move(r.error()));
    // The order item keeps the allocated unit cost with its four decimals, while the product and
    // its movement carry the averaged cost rounded to two.
    std::array<db::Param, 5> ins{order_id, a.product_id, a.quantity, a.share_pct, a.unit_cost};
    if (auto r = tx.exec(
            "INSERT INTO COMPOSICAO_ORDEM_ITENS (ID_ORDEM, ID_PRODUTO, DIRECAO, QUANTIDADE, PCT_CUSTO, CUSTO_UNITARIO) "
            "VALUES (?, ?, 'ENTRADA', ?, ?, ?)",
            ins);
        !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

// Runs inside the caller's transaction and returns at the first error. The base row is locked
// before its stock and cost are read, because assemble and break_down compute the new balance from
// these values and do not read the row again.
db::ClientResult<OrderResult> run_order(db::Tx& tx, const Order& o) {
  std::array<db::Param, 1> base_p{o.base_id};
  auto base = tx.query_one(
      "SELECT ID, DESCRICAO, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO "
      "FROM ESTOQUE WHERE ID = ? WITH LOCK",
      base_p);
  if (!base) return std::unexpected(std::move(base.error()));
  if (!*base) return std::unexpected(refusal("Produto base não encontrado."));
  // Positions 2 and 3 of the SELECT above, so its column order must be kept.
  const double S = column_number(**base, 2);
  const double C = column_number(**base, 3);

  std::vector<CompositionItem> items;
  for (const auto& e : o.items) {
    CompositionItem it;
    it.product_id = integer_member(e, {"productId", "idProduto"});
    if (it.product_id < 1) it.product_id = 0;
    // Rounding comes before the test below, so 0.0004 becomes 0 and the item is dropped.
    it.quantity = round3(number_or_text(member_or_null(e, "quantidade")).value_or(0.0));
    it.cost_pct = std::max(0.0, number_or_text(member_or_null(e, "pctCusto")).value_or(0.0));
    if (!std::isfinite(it.quantity) || !std::isfinite(it.cost_pct)) continue;
    // An entry without a usable id, without a positive quantity, or naming the base product itself
    // is left out without an error. The order is refused only when no item remains.
    if (it.product_id > 0 && it.product_id != o.base_id && it.quantity > 0) items.push_back(it);
  }
  // With no usable items in the request, the stored kit supplies them, already multiplied by the
  // order quantity. Their cost weight is 0, so a dismantling shares the cost by quantity. A
  // DESMEMBRAMENTO has no such fallback and must name its results.
  if (items.empty() && (o.tipo == "MONTAGEM" || o.tipo == "DESMONTAGEM"))
    for (const auto& k : kit_components(tx, o.base_id, o.quantity)) items.push_back({k.product_id, k.quantity, 0});
  if (items.empty())
    return std::unexpected(refusal("Nenhum item/componente informado ou cadastrado na composição do produto."));

  OrderResult res;
  if (o.tipo == "DESMEMBRAMENTO") {
    // What the cut pieces do not account for: 10 cut into 6 and 3.5 gives a loss of 0.5. Pieces
    // that add up to more than the base give 0, not a negative loss.
    double sum = 0;
    for (const auto& it : items) sum += it.quantity;
    res.loss = round3(std::max(o.quantity - sum, 0.0));
  }
  res.base_cost_total = round2(o.quantity * C);

  // The values stand in the order of the INSERT's columns. An empty note and an absent user are
  // stored as NULL, and the note is cut to 250 characters.
  std::array<db::Param, 7> ins{o.tipo,
                               o.base_id,
                               o.quantity,
                               res.base_cost_total,
                               res.loss,
                               o.note.empty() ? db::Param{std::monostate{}} : db::Param{args::first_chars(o.note, 250)},
                               o.user ? db::Param{*o.user} : db::Param{std::monostate{}}};
  auto row = tx.query_one(
      "INSERT INTO COMPOSICAO_ORDENS (TIPO, ID_PRODUTO_BASE, QUANTIDADE_BASE, CUSTO_TOTAL_BASE, PERDA_QUANTIDADE, "
      "OBSERVACAO, ID_USUARIO) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING ID",
      ins);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->empty()) return std::unexpected(refusal("Falha ao registrar a ordem de composição."));
  res.id = args::value_as_i64((**row)[0].value).value_or(0);

  std::string note = fmt::format("Ordem de {} #{}", o.tipo, res.id);
  if (!o.note.empty()) note += " - " + o.note;

  if (o.tipo == "MONTAGEM") {
    auto total = assemble(tx, o, res.id, items, S, note);
    if (!total) return std::unexpected(std::move(total.error()));
    res.base_cost_total = *total;
  } else if (auto r = break_down(tx, o, res.id, items, S, C, res.base_cost_total, note); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return res;
}

}  // namespace

std::vector<KitComponent> kit_components(db::Tx& tx, int64_t kit_id, double kit_quantity) {
  auto r = read_kit_components(tx, kit_id, kit_quantity);
  return r ? std::move(*r) : std::vector<KitComponent>{};
}

db::ClientResult<std::vector<KitComponent>> read_kit_components(db::Tx& tx, int64_t kit_id, double kit_quantity) {
  std::vector<KitComponent> out;
  // Written as a negated comparison so that NaN also ends here, along with zero and tiny
  // quantities, before any query is made.
  if (!(std::fabs(kit_quantity) >= 0.000001)) return out;
  std::array<db::Param, 1> p{kit_id};
  auto rows = tx.query("SELECT ID_COMPONENTE, QUANTIDADE FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT = ?", p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    // Only a whole id names a component; the quantity may have been stored as text by older versions.
    const auto* id = std::get_if<int64_t>(&row[0].value);
    if (!id || *id < 1) continue;
    const double q = column_number(row, 1);
    // The sign of the kit quantity carries over: -2 kits with 1.5 of a component give -3. A
    // product that rounds to zero, such as 0.0002 times 2, is skipped below.
    const double qty = round3(q * kit_quantity);
    if (std::fabs(qty) < 0.001) continue;
    out.push_back({*id, qty});
  }
  return out;
}

// The percentages are relative weights and need not add up to 100. A total of 100 over quantities
// 2 and 3 with weights 30 and 10 gives shares of 0.75 and 0.25, so unit costs of 37.50 and 8.3333.
// Without weights the shares are 0.4 and 0.6, and both units cost 20. A negative total counts as
// 0.
std::vector<AllocatedItem> allocate_breakdown_cost(double total_cost, const std::vector<CompositionItem>& items) {
  double pct_sum = 0, qty_sum = 0;
  for (const auto& it : items) {
    pct_sum += std::max(it.cost_pct, 0.0);
    qty_sum += it.quantity;
  }
  std::vector<AllocatedItem> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    double share = 0;
    // One positive weight is enough to choose this rule for the whole list; items with no weight
    // then get no cost.
    if (pct_sum > 0.0001)
      share = std::max(it.cost_pct, 0.0) / pct_sum;
    else if (qty_sum > 0.0001)
      share = it.quantity / qty_sum;
    const double unit = it.quantity > 0.0001 ? round4(std::max(total_cost, 0.0) * share / it.quantity) : 0.0;
    // The share leaves as a percentage with two decimals: one third becomes 33.33. The unit cost
    // was computed from the unrounded share.
    out.push_back({it.product_id, round3(it.quantity), std::round(share * 10000.0) / 100.0, unit});
  }
  return out;
}

std::expected<json, std::string> get_product_kit(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  // The payload may be the bare product id or an object that holds it.
  const int64_t id = payload.is_number_integer() ? json_integer_or_zero(payload)
                                                 : integer_member(payload, {"productId", "id"});
  if (!positive_int32(id)) return std::unexpected(std::string("Produto inválido para consulta de kit."));
  std::array<db::Param, 1> p{id};
  auto rows = db::with_connection(pool, [&](db::Connection& c) {
    return c.query(
        "SELECT k.ID, k.ID_PRODUTO_KIT, k.ID_COMPONENTE, k.QUANTIDADE, p.DESCRICAO AS COMPONENTE_NOME, "
        "p.CODIGO_BARRAS, p.PRECO_CUSTO, p.PRECO_VENDA, p.ESTOQUE_ATUAL FROM PRODUTO_KITS k JOIN ESTOQUE p ON "
        "p.ID = k.ID_COMPONENTE WHERE k.ID_PRODUTO_KIT = ? ORDER BY p.DESCRICAO",
        p);
  });
  if (!rows) return std::unexpected(db::db_error_message(rows.error()));
  return db::rows_to_json(std::move(*rows), db::DateStyle::Midnight);
}

// Replaces the whole component list of the kit. An empty list is valid: it removes the components
// and the product stops being a kit.
std::expected<json, std::string> save_product_kit(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  const int64_t kit = integer_member(payload, {"productId", "id"});
  if (!positive_int32(kit)) return std::unexpected(std::string("Produto kit inválido."));
  // The first key that holds an array wins, even an empty one. With neither key the list counts as
  // empty, which clears the kit.
  const json* list = nullptr;
  for (auto key : {"componentes", "items"}) {
    const json& v = member_or_null(payload, key);
    if (v.is_array()) {
      list = &v;
      break;
    }
  }
  std::vector<std::pair<int64_t, double>> kept;
  if (list) {
    for (const auto& e : *list) {
      const int64_t id = integer_member(e, {"componentId", "id_componente", "ID_COMPONENTE"});
      auto q = number_or_text(args::first_present(e, "quantidade", "QUANTIDADE"));
      if (!q || !std::isfinite(*q)) continue;
      if (id <= 0 || *q <= 0) continue;
      // Reached only for entries with a positive quantity, because the others were skipped just
      // above. The refusal comes before the transaction opens, so the stored kit is still
      // unchanged.
      if (id == kit) return std::unexpected(std::string("Um kit não pode conter a si mesmo como componente."));
      kept.emplace_back(id, round4(*q));
    }
  }
  // The delete, the inserts and the flag share one transaction, so EH_KIT and the component rows
  // change together.
  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    std::array<db::Param, 1> del{kit};
    if (auto d = tx.exec("DELETE FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT = ?", del); !d) return d;
    for (const auto& [id, q] : kept) {
      std::array<db::Param, 3> ins{kit, id, q};
      if (auto i = tx.exec("INSERT INTO PRODUTO_KITS (ID_PRODUTO_KIT, ID_COMPONENTE, QUANTIDADE) VALUES (?, ?, ?)", ins);
          !i)
        return i;
    }
    std::array<db::Param, 2> up{int64_t{kept.empty() ? 0 : 1}, kit};
    return tx.exec("UPDATE ESTOQUE SET EH_KIT = ? WHERE ID = ?", up);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}, {"ehKit", !kept.empty()}, {"totalComponentes", kept.size()}};
}

std::expected<json, std::string> execute_composition(const db::DbPool& pool, const json& payload) {
  // Both schemas are needed: the order is written to the composition tables, and its items may be
  // read from PRODUTO_KITS.
  if (auto s = ensure_kits_variations_schema(pool); !s) return std::unexpected(s.error());
  if (auto s = ensure_composition_schema(pool); !s) return std::unexpected(s.error());
  Order o;
  const json& tipo = member_or_null(payload, "tipo");
  // Case and surrounding blanks do not matter. A missing or non-text type means MONTAGEM, while an
  // empty text is refused below.
  o.tipo = tipo.is_string() ? common::to_upper_unicode(common::trim_unicode_ws(tipo.get_ref<const std::string&>()))
                            : std::string("MONTAGEM");
  if (o.tipo != "MONTAGEM" && o.tipo != "DESMONTAGEM" && o.tipo != "DESMEMBRAMENTO")
    return std::unexpected(std::string("Tipo de ordem inválido. Use MONTAGEM, DESMONTAGEM ou DESMEMBRAMENTO."));
  o.base_id = integer_member(payload, {"productId", "idProdutoBase"});
  o.quantity = round3(number_or_text(member_or_null(payload, "quantidade")).value_or(0.0));
  // The quantity is tested after rounding, so 0.0004 is refused as zero. This also keeps the
  // division by the quantity in assemble valid.
  if (o.base_id < 1 || !std::isfinite(o.quantity) || !(o.quantity > 0))
    return std::unexpected(std::string("Informe o produto base e uma quantidade maior que zero."));
  const json& note = member_or_null(payload, "observacao");
  if (note.is_string()) o.note = common::trim_unicode_ws(note.get_ref<const std::string&>());
  const json& user = member_or_null(payload, "user");
  if (const json& uid = member_or_null(user, "id"); uid.is_number_integer()) o.user = json_integer_or_zero(uid);
  // Anything but an array leaves the items empty, which sends run_order to the stored kit.
  if (const json& items = member_or_null(payload, "itens"); items.is_array()) o.items = items;

  auto r = db::with_transaction(pool, db::STANDARD_TX_OPTIONS, [&](db::Tx& tx) { return run_order(tx, o); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true},
              {"ordemId", r->id},
              {"tipo", o.tipo},
              {"custoTotalBase", r->base_cost_total},
              {"perdaQuantidade", r->loss}};
}

std::expected<json, std::string> list_compositions(const db::DbPool& pool, const json& payload) {
  if (auto s = ensure_composition_schema(pool); !s) return std::unexpected(s.error());
  int64_t limit = 50;
  if (const json& l = member_or_null(payload, "limit"); l.is_number_integer()) {
    // The unsigned value is capped before the cast, since a huge one would turn negative as
    // int64_t. The last line lifts 0 to 1, so the limit stays within 1 to 200.
    limit = l.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(l.get<uint64_t>(), 200))
                                   : std::clamp<int64_t>(l.get<int64_t>(), 1, 200);
    limit = std::max<int64_t>(limit, 1);
  }
  // The limit is a clamped integer, never the caller's text.
  const std::string sql = fmt::format(
      "SELECT FIRST {} o.*, p.DESCRICAO AS PRODUTO_BASE_NOME FROM COMPOSICAO_ORDENS o LEFT JOIN ESTOQUE p ON "
      "p.ID = o.ID_PRODUTO_BASE ORDER BY o.ID DESC",
      limit);
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    auto orders = c.query(sql);
    if (!orders) return std::unexpected(std::move(orders.error()));
    json out = db::rows_to_json(std::move(*orders), db::DateStyle::Midnight);
    // Without orders the IN list below would be empty, which is not valid SQL.
    if (out.empty()) return out;
    // Every order's items in one statement, instead of one per order.
    std::vector<db::Param> ids;
    std::string marks;
    // Each order gets its ITENS array here, so one without items still shows an empty list, and
    // each adds one parameter and one mark: three orders give "?, ?, ?".
    for (auto& o : out) {
      o["ITENS"] = json::array();
      ids.emplace_back(o.value("ID", int64_t{0}));
      marks += marks.empty() ? "?" : ", ?";
    }
    auto items = c.query("SELECT i.*, p.DESCRICAO AS PRODUTO_NOME FROM COMPOSICAO_ORDEM_ITENS i LEFT JOIN ESTOQUE p "
                         "ON p.ID = i.ID_PRODUTO WHERE i.ID_ORDEM IN (" + marks + ") ORDER BY i.ID",
                         ids);
    if (!items) return std::unexpected(std::move(items.error()));
    // The pointers aim at the elements of out, which must not gain or lose orders from here on.
    // Adding to an order's ITENS does not move the orders themselves.
    std::map<int64_t, json*> by_id;
    for (auto& o : out) by_id[o.value("ID", int64_t{0})] = &o;
    for (auto& row : *items) {
      json item = db::row_to_json(std::move(row));
      auto it = by_id.find(item.value("ID_ORDEM", int64_t{0}));
      if (it != by_id.end()) (*it->second)["ITENS"].push_back(std::move(item));
    }
    return out;
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// Names must match exactly. An operation outside the table gives not_mine, which is distinct from
// a failure, so the caller can tell an unknown name from a refused request.
DispatchOutcome product_kits_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  using Handler = std::expected<json, std::string> (*)(const db::DbPool&, const json&);
  static constexpr std::pair<std::string_view, Handler> kOps[] = {
      {"products.variations.list", list_product_variations},
      {"products.variations.save", save_product_variation},
      {"products.variations.find", find_product_variation},
      {"products.variations.delete", delete_product_variation},
      {"products.kit.get", get_product_kit},
      {"products.kit.save", save_product_kit},
      {"products.composition.execute", execute_composition},
      {"products.composition.list", list_compositions},
  };
  for (auto [name, fn] : kOps) {
    if (name != op) continue;
    auto r = fn(pool, payload);
    if (!r) return DispatchOutcome::fail(std::move(r.error()));
    return DispatchOutcome::of(std::move(*r));
  }
  return DispatchOutcome::not_mine();
}

}  // namespace qv::catalog

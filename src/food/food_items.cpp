/*
 * Prices one line of a comanda and inserts it. The payload is first read into an ItemRequest
 * without touching the database; add_in then checks the comanda, fills what was left out, computes
 * the total and writes the row on one transaction. Both public add functions end in add_in:
 * add_comanda_item brings its own mutex, transaction and reruns, while add_comanda_item_in works
 * on the caller's.
 */
#include "food/food_items.hpp"

#include <cmath>
#include <mutex>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"

namespace qv::food {

namespace {

// An empty rule or description, and a unit price or sector of 0 or less, are gaps that add_in
// tries to fill. It takes the request by value, so a rerun starts from the payload again, not from
// what a failed attempt filled in.
struct ItemRequest {
  int64_t comanda = 0;
  int64_t product = 0;
  std::string description;
  double quantity = 1;
  double unit_price = 0;
  std::string notes;
  int64_t sector = 0;
  bool pizza = false;
  std::vector<double> flavour_prices;
  std::vector<std::string> flavour_names;
  std::string flavours_json;
  std::string rule;  // empty: the stored one
  std::string border_name;
  double border_price = 0;
  double addons_value = 0;
  std::string addons_json;
};

ItemRequest read_item_request(const json& p) {
  ItemRequest r;
  r.comanda = arg_i64_lan(p, "comandaId");
  r.product = arg_i64_lan(p, "produtoId");
  r.description = arg_str(p, "descricao");
  const double q = arg_opt_f64(p, "quantidade");
  // Kept to three decimals, so 0.3456 becomes 0.346; a missing, zero or negative quantity counts
  // as 1.
  r.quantity = q > 0 ? thousandths(q) : 1.0;
  r.unit_price = arg_opt_f64(p, "precoUnitario");
  r.notes = arg_str(p, "observacoes");
  r.sector = arg_i64_lan(p, "idSetorImp");
  r.border_name = arg_str(p, "bordaNome");
  r.border_price = std::max(arg_opt_f64(p, "bordaPreco"), 0.0);
  r.rule = arg_str(p, "regraPrecoPizza");
  if (p.is_object()) {
    if (auto it = p.find("pizzaSabores"); it != p.end() && it->is_array() && !it->empty()) {
      r.pizza = true;
      for (const auto& f : *it) {
        // Each flavour adds a price but only a named one adds a name, so the two vectors can
        // differ in length and must not be paired by index.
        r.flavour_prices.push_back(arg_opt_f64(f, "preco"));
        if (auto name = arg_str(f, "nome"); !name.empty()) r.flavour_names.push_back(std::move(name));
      }
      r.flavours_json = it->dump();
    }
    if (auto it = p.find("adicionais"); it != p.end() && it->is_array() && !it->empty()) {
      double sum = 0;
      // A negative price counts as 0 and a quantity below 1 as 1: 3.50 twice plus 2.00 with no
      // quantity gives 9.00.
      for (const auto& a : *it) sum += std::max(arg_opt_f64(a, "preco"), 0.0) * std::max(arg_opt_f64(a, "quantidade"), 1.0);
      r.addons_value = cents(sum);
      r.addons_json = it->dump();
    }
  }
  return r;
}

// Two flavours A and B with the border Cheddar give "Pizza (1/2 A / B) + Borda Cheddar"; a single
// flavour gets no fraction.
std::string pizza_description(const ItemRequest& r) {
  std::string names;
  for (size_t i = 0; i < r.flavour_names.size(); ++i) names += (i ? " / " : "") + r.flavour_names[i];
  const std::string prefix =
      r.flavour_names.size() >= 2 ? "1/" + std::to_string(r.flavour_names.size()) + " " : std::string();
  std::string d = "Pizza (" + prefix + names + ")";
  if (!r.border_name.empty() && common::ascii_lower(r.border_name) != "sem borda") d += " + Borda " + r.border_name;
  return d;
}

db::Param text_or_null(const std::string& s) { return s.empty() ? db::Param{} : db::Param{s}; }

// The pointer looks into the caller's row, so that row must outlive it; null when there is no row
// or no column.
const db::Value* first_value(const std::optional<db::ResultRow>& row) {
  return row && !row->empty() ? &row->front().value : nullptr;
}

db::ClientResult<json> add_in(db::Tx& tx, ItemRequest r) {
  if (r.comanda <= 0) return std::unexpected(db::ClientError::other(std::string(kInvalidComanda)));
  const db::Param c[] = {r.comanda};
  auto status = tx.query_one("SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK", c);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::unexpected(db::ClientError::other("Comanda não encontrada."));
  const auto* s = std::get_if<std::string>(first_value(*status));
  const std::string st = s ? std::string(common::trim_unicode_ws(*s)) : std::string();
  // A null or non-text status was read as empty above, so it is refused like a closed comanda.
  if (st != "ABERTA" && st != "FECHAMENTO") return std::unexpected(db::ClientError::other(std::string(kComandaClosed)));

  if (r.pizza) {
    if (r.rule.empty()) {
      // The stored rule; a failure to read it is the default rule, never an error.
      r.rule = "MAIOR_VALOR";
      if (auto row = tx.query_one("SELECT FIRST 1 REGRA_PRECO FROM FOOD_PIZZA_CONFIG ORDER BY ID"); row && *row)
        if (const auto* v = std::get_if<std::string>(first_value(*row)))
          r.rule = std::string(common::trim_unicode_ws(*v));
    }
    // Replaces any price sent for the pizza. The border is included from here on, which is why the
    // total below does not add border_price again.
    r.unit_price = pizza_price(r.flavour_prices, r.rule, r.border_price);
    if (r.description.empty()) r.description = pizza_description(r);
  }
  // The catalogue only fills gaps: a positive price or a description already set stays. An unknown
  // product is no error by itself; the line fails below only if it still has no description.
  if (r.product > 0 && (r.unit_price <= 0 || r.description.empty())) {
    const db::Param p[] = {r.product};
    auto product = tx.query_one("SELECT DESCRICAO, PRECO_VENDA FROM ESTOQUE WHERE ID = ?", p);
    if (!product) return std::unexpected(std::move(product.error()));
    if (*product) {
      json row = row_to_json_object(std::move(**product));
      if (r.description.empty()) r.description = arg_str(row, "DESCRICAO");
      if (r.unit_price <= 0) r.unit_price = arg_opt_f64(row, "PRECO_VENDA");
    }
  }
  if (r.description.empty()) return std::unexpected(db::ClientError::other(std::string(kItemWithoutDescription)));

  db::Param sector{};
  // Without a chosen sector the active one with the lowest ID is used; if none is active the
  // parameter stays unset.
  if (r.sector > 0) {
    sector = r.sector;
  } else {
    auto first = tx.query_one("SELECT FIRST 1 ID FROM FOOD_SETORES_IMP WHERE ATIVO = 1 ORDER BY ID");
    if (!first) return std::unexpected(std::move(first.error()));
    if (const auto* v = std::get_if<int64_t>(first_value(*first))) sector = *v;
  }
  // Add-ons are charged per unit: a price of 42.50 with 9.00 of add-ons, twice, comes to 103.00.
  const double total = cents((r.addons_value + r.unit_price) * r.quantity);
  // Bound by position, so the order must match the column list of the INSERT.
  const db::Param p[] = {r.comanda,
                         r.product > 0 ? db::Param{r.product} : db::Param{},
                         r.description,
                         r.quantity,
                         cents(r.unit_price),
                         r.addons_value,
                         total,
                         text_or_null(r.notes),
                         r.pizza ? db::Param{r.flavours_json} : db::Param{},
                         text_or_null(r.border_name),
                         r.border_price,
                         text_or_null(r.addons_json),
                         sector};
  auto inserted = tx.query_one(
      "INSERT INTO FOOD_COMANDA_ITENS (ID_COMANDA, ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, "
      "VALOR_ADICIONAIS, TOTAL_ITEM, OBSERVACOES, PIZZA_SABORES_JSON, BORDA_NOME, BORDA_PRECO, ADICIONAIS_JSON, "
      "ID_SETOR_IMP, IMPRESSO_COZINHA, STATUS) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'ATIVO') RETURNING ID",
      p);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  const int64_t id = *inserted ? arg_i64_lan(row_to_json_object(std::move(**inserted)), "ID") : 0;
  return json{{"success", true}, {"id", id}, {"descricao", r.description}, {"totalItem", money_json(total)}};
}

}  // namespace

double pizza_price(const std::vector<double>& flavour_prices, std::string_view rule, double base) {
  // Written as a negation so that NaN also becomes 0.
  if (!(base >= 0)) base = 0;
  double sum = 0, highest = 0;
  size_t kept = 0;
  for (double p : flavour_prices) {
    if (!std::isfinite(p) || p < 0) continue;
    sum += p;
    highest = kept == 0 ? p : std::max(highest, p);
    ++kept;
  }
  if (kept == 0) return cents(base);
  const std::string r = common::ascii_upper(common::trim_unicode_ws(rule));
  // Dropped prices do not count in the divisor: 40, -1 and 50 have a mean of 45. A rule other than
  // these two takes the highest, here 50.
  const double flavour = (r == "MEDIA" || r == "PROPORCIONAL") ? sum / static_cast<double>(kept) : highest;
  return cents(base + flavour);
}

// Unlike the lookup in add_in, a failed read is returned as an error here; only a missing row or a
// non-text value gives the default.
std::expected<std::string, std::string> stored_pizza_price_rule(const db::DbPool& pool) {
  auto r = db::with_connection(pool, [](db::Connection& c) -> db::ClientResult<std::string> {
    auto rows = c.query("SELECT FIRST 1 REGRA_PRECO FROM FOOD_PIZZA_CONFIG ORDER BY ID");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty()) return std::string("MAIOR_VALOR");
    const auto* v = std::get_if<std::string>(&rows->front().front().value);
    return v ? std::string(common::trim_unicode_ws(*v)) : std::string("MAIOR_VALOR");
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return *r;
}

db::ClientResult<json> add_comanda_item_in(db::Tx& tx, const json& payload) {
  return add_in(tx, read_item_request(payload));
}

std::expected<json, std::string> add_comanda_item(const db::DbPool& pool, const json& payload) {
  ItemRequest r = read_item_request(payload);
  if (r.comanda <= 0) return std::unexpected(std::string(kInvalidComanda));
  // Taken before the transaction begins and held through its reruns, so additions to the same
  // comanda through this function wait here before they reach the row lock.
  std::lock_guard guard(row_write_mutex(LockedRow::Comanda, r.comanda));
  auto out = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
                                           [&](db::Tx& tx) { return add_in(tx, r); });
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return std::move(*out);
}

}  // namespace qv::food

/*
 * Closes a comanda in one transaction: its active items become a sale with lines, stock exits and
 * payments, then the comanda is marked closed and its table, if it has one, is freed.
 * close_comanda() reads the payload, takes two process mutexes and runs close_in() under a
 * retrying transaction. A payload with a request id goes through a business operation as well, so
 * that a repeat can be answered from the recorded reply. close_in() takes its row locks in a fixed
 * order and makes its refusals before the first write. Payments are compared in whole cents, and
 * item and stock rows are written in batches of 25 slots.
 */
#include "food/comanda_close.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/db_error.hpp"
#include "db/schema_v33.hpp"
#include "db/statement_block.hpp"
#include "db/transaction.hpp"
#include "food/food_comandas.hpp"
#include "food/food_items.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"
#include "sales/sale_validation.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::food {

namespace {

// An empty service_pct or discount means that the comanda's own stored value applies; an empty
// user means that the payload had no id of at least 1.
struct CloseRequest {
  int64_t comanda = 0;
  std::optional<int64_t> user;
  double cash = 0, debit = 0, credit = 0, pix = 0;
  std::optional<double> service_pct;
  std::optional<double> discount;
};

// Puts the numbers in range instead of refusing them: a payment of -5 becomes 0 and a service rate
// of 80 becomes 50. A rate or discount key that is present overrides the comanda's value even when
// it is 0, which is how a fee is waived.
CloseRequest read_close_request(const json& p) {
  CloseRequest r;
  r.comanda = arg_i64_lan(p, "comandaId");
  const json user = p.is_object() && p.contains("user") ? p["user"] : json();
  if (const int64_t u = arg_i64_lan(user, "id"); u >= 1) r.user = u;
  const json pay = p.is_object() && p.contains("pagamentos") ? p["pagamentos"] : json();
  r.cash = std::max(arg_opt_f64(pay, "dinheiro"), 0.0);
  r.debit = std::max(arg_opt_f64(pay, "debito"), 0.0);
  r.credit = std::max(arg_opt_f64(pay, "credito"), 0.0);
  r.pix = std::max(arg_opt_f64(pay, "pix"), 0.0);
  if (p.is_object() && p.contains("taxaServicoPct"))
    r.service_pct = std::min(std::max(arg_opt_f64(p, "taxaServicoPct"), 0.0), 50.0);
  if (p.is_object() && p.contains("desconto")) r.discount = std::max(arg_opt_f64(p, "desconto"), 0.0);
  return r;
}

// Rounds rather than casts: 0.29 * 100.0 falls just short of 29 in a double, and a cast would make
// it 28.
int64_t to_cents(double reais) { return static_cast<int64_t>(std::llround(cents(reais) * 100.0)); }
double from_cents(int64_t c) { return static_cast<double>(c) / 100.0; }

// A refusal of the close: with a request id the message alone (the
// checkout's failure reply), without one the database error's text form.
using Refuse = db::ClientError (*)(std::string_view);
db::ClientError refuse_plain(std::string_view m) { return db::ClientError::other(std::string(m)); }
db::ClientError refuse_claimed(std::string_view m) { return db::sale_validation_error(m); }

// The defaults also serve an item whose product row was not found: it is still sold, as a
// "Produto" of zero cost counted in whole units.
struct Product {
  std::string type = "Produto";
  double cost = 0;
  double stock = 0;
  bool by_measure = false;
};

// An empty type counts as a product, and case does not matter. Other types are sold without a
// stock exit or a movement.
bool moves_stock(std::string_view type) {
  return type.empty() || common::ascii_upper(std::string(type)) == "PRODUTO";
}

// The products of the sale, locked in ascending id (the order every writer
// of the catalogue takes them in).
// Rows to a statement of the batched writes; each text is prepared once.
constexpr size_t kSlots = 25;

// The text has 25 markers however many ids a batch holds, so the same statement serves every
// batch.
const std::string& lock_products_sql() {
  static const std::string sql =
      "SELECT ID, TIPO, COALESCE(PRECO_CUSTO, 0) AS PRECO_CUSTO, COALESCE(ESTOQUE_ATUAL, 0) AS ESTOQUE_ATUAL, "
      "COALESCE(EH_PESAVEL, 0) AS EH_PESAVEL, UNIDADE_SAIDA FROM ESTOQUE WHERE ID IN (" +
      db::question_marks(kSlots) + ") ORDER BY ID WITH LOCK";
  return sql;
}

// The products of the sale, locked in ascending id (the order every writer
// of the catalogue takes them in).
db::ClientResult<std::map<int64_t, Product>> lock_products(db::Tx& tx, const std::vector<int64_t>& ids) {
  std::map<int64_t, Product> out;
  // Expects ids sorted and without repeats: the ORDER BY sorts only within one statement, so the
  // order across batches comes from the caller. 60 ids take three statements. An id without a row
  // is simply missing from the map.
  for (size_t start = 0; start < ids.size(); start += kSlots) {
    const auto p = db::padded_ids<kSlots>(ids, start);
    auto rows = query_food_rows(tx, lock_products_sql(), p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const json& row : *rows) {
      Product prod;
      prod.type = arg_str(row, "TIPO");
      prod.cost = arg_opt_f64(row, "PRECO_CUSTO");
      prod.stock = arg_opt_f64(row, "ESTOQUE_ATUAL");
      // Either the weighable flag or a measuring unit of sale is enough to keep fractional
      // quantities.
      prod.by_measure =
          arg_i64_lan(row, "EH_PESAVEL") != 0 || sales::is_measure_unit(arg_str(row, "UNIDADE_SAIDA"));
      out[arg_i64_lan(row, "ID")] = std::move(prod);
    }
  }
  return out;
}

struct SaleLine {
  int64_t product;
  double qty;
  double price;
  double cost;
  std::string type;
};

// insert_lines() must fill its parameters in the order declared here: V once, then P, Q, U, C and
// T for each slot. A slot whose P is null inserts nothing.
const std::string& insert_lines_sql() {
  static constexpr db::SlotParam shared[] = {{"V", "VENDA_ITENS.ID_VENDA"}};
  static constexpr db::SlotParam per_slot[] = {{"P", "VENDA_ITENS.ID_PRODUTO"},
                                               {"Q", "VENDA_ITENS.QUANTIDADE"},
                                               {"U", "VENDA_ITENS.PRECO_UNITARIO"},
                                               {"C", "VENDA_ITENS.CUSTO_UNITARIO"},
                                               {"T", "VENDA_ITENS.TIPO_ITEM"}};
  static const std::string sql = db::statement_block(
      shared, per_slot, kSlots,
      "IF (:P# IS NOT NULL) THEN INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, "
      "CUSTO_UNITARIO, TIPO_ITEM) VALUES (:V, :P#, :Q#, :U#, :C#, :T#);");
  return sql;
}

db::ClientResult<void> insert_lines(db::Tx& tx, int64_t sale, const std::vector<SaleLine>& lines) {
  std::vector<db::Param> p;
  for (size_t first = 0; first < lines.size(); first += kSlots) {
    // Every slot goes back to null first, or a short last batch would insert lines of the batch
    // before it again. With 27 lines the second batch fills two slots and the other 23 are
    // skipped.
    p.assign(1 + kSlots * 5, db::Param{std::monostate{}});
    p[0] = sale;
    for (size_t k = 0; k < kSlots && first + k < lines.size(); ++k) {
      const SaleLine& l = lines[first + k];
      // Index 0 holds the sale, so slot 2 starts at 1 + 2 * 5 = 11.
      const size_t at = 1 + k * 5;
      p[at] = l.product;
      p[at + 1] = l.qty;
      p[at + 2] = l.price;
      p[at + 3] = l.cost;
      p[at + 4] = l.type;
    }
    if (auto r = tx.exec(insert_lines_sql(), p); !r) return r;
  }
  return {};
}

// A free-text item of the bill, as its sale keeps it for the NFC-e.
struct FreeLine {
  std::string description;
  double qty;
  double price;
};

// The description marks a used slot here, so it must never be null; add_free_lines() puts "Item"
// in place of a blank one.
const std::string& insert_free_lines_sql() {
  static constexpr db::SlotParam shared[] = {{"V", "VENDA_ITENS_AVULSOS.ID_VENDA"}};
  static constexpr db::SlotParam per_slot[] = {{"D", "VENDA_ITENS_AVULSOS.DESCRICAO"},
                                               {"Q", "VENDA_ITENS_AVULSOS.QUANTIDADE"},
                                               {"U", "VENDA_ITENS_AVULSOS.PRECO_UNITARIO"}};
  static const std::string sql = db::statement_block(
      shared, per_slot, kSlots,
      "IF (:D# IS NOT NULL) THEN INSERT INTO VENDA_ITENS_AVULSOS (ID_VENDA, DESCRICAO, QUANTIDADE, PRECO_UNITARIO) "
      "VALUES (:V, :D#, :Q#, :U#);");
  return sql;
}

// Batches as insert_lines() does, with three values to a slot after the sale id: 76 parameters in
// all.
db::ClientResult<void> insert_free_lines(db::Tx& tx, int64_t sale, const std::vector<FreeLine>& lines) {
  std::vector<db::Param> p;
  for (size_t first = 0; first < lines.size(); first += kSlots) {
    p.assign(1 + kSlots * 3, db::Param{std::monostate{}});
    p[0] = sale;
    for (size_t k = 0; k < kSlots && first + k < lines.size(); ++k) {
      const FreeLine& l = lines[first + k];
      const size_t at = 1 + k * 3;
      p[at] = l.description;
      p[at + 1] = l.qty;
      p[at + 2] = l.price;
    }
    if (auto r = tx.exec(insert_free_lines_sql(), p); !r) return r;
  }
  return {};
}

// A free-text item's lines, adding up to its total to the cent: a whole
// quantity whose division leaves a remainder puts it on one unit of its own;
// a fractional one that does not divide exactly is one line of the total.
void add_free_lines(std::vector<FreeLine>& out, const json& item) {
  std::string description(common::trim_unicode_ws(arg_str(item, "DESCRICAO")));
  if (description.empty()) description = "Item";
  // The floor of 0.001 keeps the division below from dividing by zero.
  const double qty = std::max(thousandths(std::max(arg_opt_f64(item, "QUANTIDADE"), 0.001)), 0.001);
  const int64_t total_c = to_cents(arg_opt_f64(item, "TOTAL_ITEM"));
  const double unit = cents(from_cents(total_c) / qty);
  const bool whole = std::fabs(qty - std::round(qty)) < 1e-9;
  // Three for 10.00 give a unit of 3.33 and a remainder of 1 cent, so the lines are 2 at 3.33 and
  // 1 at 3.34. For 1.5 at 10.00 the unit is 6.67, which comes to 1001 cents, and the item becomes
  // one line of quantity 1 at 10.00.
  const int64_t rest_c = total_c - std::llround(to_cents(unit) * qty);
  if (rest_c == 0) {
    out.push_back({std::move(description), qty, unit});
  } else if (whole && qty > 1.0) {
    out.push_back({description, qty - 1.0, unit});
    out.push_back({std::move(description), 1.0, from_cents(to_cents(unit) + rest_c)});
  } else {
    out.push_back({std::move(description), 1.0, from_cents(total_c)});
  }
}

// Subtracts from the value in the row instead of writing a computed balance, so two exits of one
// product both count: 2 and 3 take off 5.
const std::string& lower_stock_sql() {
  static constexpr db::SlotParam per_slot[] = {{"P", "ESTOQUE.ID"}, {"Q", "ESTOQUE.ESTOQUE_ATUAL"}};
  static const std::string sql = db::statement_block(
      {}, per_slot, kSlots,
      "IF (:P# IS NOT NULL) THEN UPDATE ESTOQUE SET ESTOQUE_ATUAL = COALESCE(ESTOQUE_ATUAL, 0) - :Q#, ULTIMA_VENDA = "
      "CURRENT_DATE WHERE ID = :P#;");
  return sql;
}

// Each slot is a product id and a quantity, with no shared parameter in front, so slot k starts at
// k * 2.
db::ClientResult<void> lower_stock(db::Tx& tx, const std::vector<std::pair<int64_t, double>>& exits) {
  std::vector<db::Param> p;
  for (size_t first = 0; first < exits.size(); first += kSlots) {
    p.assign(kSlots * 2, db::Param{std::monostate{}});
    for (size_t k = 0; k < kSlots && first + k < exits.size(); ++k) {
      p[k * 2] = exits[first + k].first;
      p[k * 2 + 1] = exits[first + k].second;
    }
    if (auto r = tx.exec(lower_stock_sql(), p); !r) return r;
  }
  return {};
}

// The caller's refuse function decides the form of a refusal. From the insert into VENDAS onwards
// only database errors end the run early, and they must go back as errors so that the rows already
// written are not committed as a finished close.
db::ClientResult<json> close_in(db::Tx& tx, const CloseRequest& r, Refuse refuse) {
  // The open cash session, locked as the checkout locks it, so that it
  // cannot close between this read and the sale.
  auto open = tx.query_one("SELECT FIRST 1 ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO' ORDER BY ID DESC");
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return std::unexpected(refuse(kCashClosed));
  const int64_t session = arg_i64_lan(row_to_json_object(std::move(**open)), "ID");
  {
    const db::Param p[] = {session};
    // The first query took no lock, so the session may have closed since. Its status is therefore
    // tested again on the locked row.
    auto locked = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID = ? WITH LOCK", p);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked || !sales::session_row_is_open(row_to_json_object(std::move(**locked))))
      return std::unexpected(refuse(kCashClosed));
  }

  // Locks in the order cash session -> table -> comanda -> products by
  // ascending id. The table comes before the comanda as every food write
  // takes them: an opening of this table holds the table and then reads its
  // comandas, and a close holding the comanda while it waited for the table
  // would meet it in a deadlock.
  const db::Param id[] = {r.comanda};
  // 0 stands for a comanda without a table; the same floor is applied to the value compared after
  // the lock.
  int64_t locked_table = 0;
  {
    // Reads without a lock, only to learn which table has to be locked before the comanda.
    auto on = query_food_rows(tx, "SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ?", id);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!on->empty()) locked_table = std::max<int64_t>(arg_i64_lan(on->front(), "ID_MESA"), 0);
    if (locked_table >= 1) {
      const db::Param t[] = {locked_table};
      if (auto l = tx.query("SELECT ID FROM FOOD_MESAS WHERE ID = ? WITH LOCK", t); !l)
        return std::unexpected(std::move(l.error()));
    }
  }
  auto head = query_food_rows(tx, "SELECT * FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK", id);
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->empty()) return std::unexpected(refuse(kComandaNotFound));
  const json comanda = std::move(head->front());
  // The comanda may have moved between the unlocked read and its lock. If table 4 was locked and
  // the row now says 7, going on would free a table this transaction has not locked.
  if (std::max<int64_t>(arg_i64_lan(comanda, "ID_MESA"), 0) != locked_table)
    return std::unexpected(comanda_left_locked_table());
  const std::string status = arg_str(comanda, "STATUS");
  // Read under the lock, so a second close that waited for the first finds FECHADA and is refused
  // instead of selling the items again.
  if (status != "ABERTA" && status != "FECHAMENTO") return std::unexpected(refuse(kAlreadyClosed));

  auto items = query_food_rows(
      tx, "SELECT * FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ? AND STATUS = 'ATIVO' ORDER BY ID", id);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return std::unexpected(refuse(kNoActiveItems));

  const double subtotal = sum_item_totals(*items);
  const double pct = r.service_pct ? *r.service_pct : arg_opt_f64(comanda, "TAXA_SERVICO_PCT");
  const double discount_given = r.discount ? *r.discount : arg_opt_f64(comanda, "DESCONTO");
  const int64_t people = arg_i64_lan(comanda, "PESSOAS");
  // The fees, discount and rate used from here on are read back from these totals and not from the
  // request, so the sale, the comanda and the reply carry the same figures. Fewer than two people
  // count as one.
  const json totals =
      comanda_totals(subtotal, pct, arg_opt_f64(comanda, "TAXA_ENTREGA"), discount_given, people < 2 ? 1 : people);
  const int64_t total_c = to_cents(totals.value("totalFinal", 0.0));
  const double fee = totals.value("taxaServico", 0.0);
  const double goods = totals.value("subtotalItens", 0.0);
  const double delivery = totals.value("taxaEntrega", 0.0);
  // The discount as the bill caps it: a larger one would book negative takings.
  const double discount = totals.value("desconto", 0.0);
  const double stored_pct = totals.value("taxaServicoPct", 0.0);

  // Each method in the cents its payment row will hold: summed first, 10.004
  // and 10.004 would pass a bill of 20.01 with rows of 20.00.
  const int64_t paid_c = to_cents(r.pix) + to_cents(r.cash) + to_cents(r.debit) + to_cents(r.credit);
  if (total_c > paid_c)
    return std::unexpected(refuse("Pagamento insuficiente: pago R$ " + common::format_amount_br(from_cents(paid_c)) +
                                  " de R$ " + common::format_amount_br(from_cents(total_c)) + "."));
  const int64_t change_c = std::max<int64_t>(paid_c - total_c, 0);
  // Change can come only out of cash: on a bill of 50.00, 40.00 by card and 20.00 in cash give
  // 10.00 back, while 60.00 by card is refused. The 0.009 covers the rounding to cents, as cash of
  // 9.996 was counted as 10.00.
  if (from_cents(change_c) > r.cash + 0.009) return std::unexpected(refuse(kChangeOnlyOnCash));

  const int64_t customer = arg_i64_lan(comanda, "ID_CLIENTE");
  int64_t sale = 0;
  {
    // The fees are the sale's other charges: its lines add up to the goods,
    // and the NFC-e declares the rest of VALOR_TOTAL as such.
    const db::Param p[] = {customer >= 1 ? db::Param{customer} : db::Param{}, cents(delivery + (goods + fee)),
                           discount, session, cents(delivery + fee)};
    // VALOR_TOTAL is the amount before the discount, which has its own column. Goods of 100.00, a
    // fee of 10.00, delivery of 5.00 and a discount of 3.00 store 115.00, 3.00 and, as other
    // charges, 15.00.
    auto row = tx.query_one(
        "INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, VALOR_DESCONTO, ID_SESSAO, VALOR_OUTROS) VALUES (?, ?, ?, ?, ?) "
        "RETURNING ID",
        p);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) sale = arg_i64_lan(row_to_json_object(std::move(**row)), "ID");
  }

  std::vector<int64_t> product_ids;
  for (const json& item : *items)
    if (const int64_t pid = arg_i64_lan(item, "ID_PRODUTO"); pid >= 1) product_ids.push_back(pid);
  // Sorting gives the lock order lock_products() relies on and brings repeats together for
  // unique(): items of products 9, 4 and 9 lock 4, then 9.
  std::sort(product_ids.begin(), product_ids.end());
  product_ids.erase(std::unique(product_ids.begin(), product_ids.end()), product_ids.end());
  auto products = lock_products(tx, product_ids);
  if (!products) return std::unexpected(std::move(products.error()));

  const std::string code = arg_str(comanda, "CODIGO");
  const std::string note = "Comanda " + code + " (Venda #" + std::to_string(sale) + ")";
  // The running stock of each product within this sale, so that a second item of the same product
  // starts where the first one left off.
  std::map<int64_t, double> balance;
  std::vector<SaleLine> lines;
  std::vector<std::pair<int64_t, double>> exits;
  std::vector<stock::StockMovementDec> moves;
  std::vector<FreeLine> free_lines;
  for (const json& item : *items) {
    const int64_t pid = arg_i64_lan(item, "ID_PRODUTO");
    // An item without a product id is free text: it goes to VENDA_ITENS_AVULSOS and touches
    // neither stock nor the ledger.
    if (pid < 1) {
      add_free_lines(free_lines, item);
      continue;
    }
    const auto found = products->find(pid);
    const Product prod = found == products->end() ? Product{} : found->second;
    const double raw_qty = std::max(arg_opt_f64(item, "QUANTIDADE"), 0.001);
    // Weighed goods sell and leave stock by their weight; everything else
    // in whole units.
    const double qty = prod.by_measure ? std::max(thousandths(raw_qty), 0.001)
                                       : std::max(std::ceil(thousandths(raw_qty)), 1.0);
    const double line_total = cents(arg_opt_f64(item, "TOTAL_ITEM"));
    const double unit = cents(line_total / qty);
    const std::string type = prod.type.empty() ? std::string("Produto") : prod.type;
    // The lines add up to the item's total: a remainder of the division
    // goes on one unit of its own.
    const int64_t rest_c = to_cents(line_total) - to_cents(unit * (qty - 1.0)) - to_cents(unit);
    if (!prod.by_measure && qty > 1.0 && rest_c != 0) {
      lines.push_back({pid, qty - 1.0, unit, prod.cost, type});
      lines.push_back({pid, 1.0, from_cents(to_cents(unit) + rest_c), prod.cost, type});
    } else {
      lines.push_back({pid, qty, unit, prod.cost, type});
    }
    // Comes after the lines were added: a service is still sold, it just leaves no stock.
    if (!moves_stock(prod.type)) continue;
    exits.emplace_back(pid, qty);
    // try_emplace() takes the locked stock only the first time a product appears. With a stock of
    // 10 and items of 2 and 3, the movements read 10 to 8 and 8 to 5.
    auto [it, fresh] = balance.try_emplace(pid, stock::round_qty3(prod.stock));
    const double before = it->second;
    it->second = stock::round_qty3(before - qty);
    stock::StockMovementDec m;
    m.id_produto = pid;
    m.tipo_movimento = std::string(stock::kTypeVendaFood);
    // An exit is negative in the ledger, while exits holds the same quantity as a positive number
    // to subtract.
    m.quantidade = -qty;
    m.id_documento = sale;
    m.saldo_anterior = before;
    m.saldo_posterior = it->second;
    m.custo_unitario = prod.cost;
    m.id_usuario = r.user;
    m.origem_tipo = std::string(stock::kOriginFoodComanda);
    m.doc_externo = code;
    m.observacao = note;
    moves.push_back(std::move(m));
  }
  if (auto e = insert_lines(tx, sale, lines); !e) return std::unexpected(std::move(e.error()));
  if (auto e = insert_free_lines(tx, sale, free_lines); !e) return std::unexpected(std::move(e.error()));
  if (auto e = lower_stock(tx, exits); !e) return std::unexpected(std::move(e.error()));
  if (!moves.empty())
    if (auto e = stock::register_stock_movements_dec(tx, moves); !e) return std::unexpected(std::move(e.error()));

  // The cash row is what stays in the drawer: 100.00 handed over for 87.50 is stored as 87.50, so
  // the payments add up to the bill. The floor of 0 matters when the tolerance above let through a
  // cent of change with no cash to take it from.
  const int64_t cash_row = std::max<int64_t>(to_cents(r.cash) - change_c, 0);
  const std::pair<const char*, int64_t> payments[] = {
      {"DINHEIRO", cash_row}, {"DEBITO", to_cents(r.debit)}, {"CREDITO", to_cents(r.credit)}, {"PIX", to_cents(r.pix)}};
  for (const auto& [method, amount] : payments) {
    // A method that was not used gets no row.
    if (amount <= 0) continue;
    const db::Param p[] = {sale, std::string(method), from_cents(amount)};
    if (auto e = tx.exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?, ?, ?)", p); !e)
      return std::unexpected(std::move(e.error()));
  }

  {
    // Writes back the rate and the capped discount that were really applied, which may differ from
    // what the comanda held before.
    const db::Param p[] = {sale, stored_pct, discount, r.comanda};
    if (auto e = tx.exec("UPDATE FOOD_COMANDAS SET STATUS = 'FECHADA', ID_VENDA = ?, TAXA_SERVICO_PCT = ?, DESCONTO = "
                         "?, FECHADA_EM = CURRENT_TIMESTAMP WHERE ID = ?",
                         p);
        !e)
      return std::unexpected(std::move(e.error()));
  }
  // This is the table locked at the start, since the two ids were compared once the comanda was
  // locked.
  if (const int64_t table = arg_i64_lan(comanda, "ID_MESA"); table >= 1) {
    const db::Param p[] = {table};
    if (auto e = tx.exec("UPDATE FOOD_MESAS SET STATUS = 'LIVRE' WHERE ID = ?", p); !e)
      return std::unexpected(std::move(e.error()));
  }

  json itens = json::array();
  // The items are moved into the reply, so nothing after this may read them.
  for (json& item : *items) itens.push_back(std::move(item));
  return json{{"success", true},
              {"comandaId", r.comanda},
              {"saleId", sale},
              {"troco", money_json(from_cents(change_c))},
              {"totalFinal", money_json(from_cents(total_c))},
              {"comissaoGarcom", money_json(fee)},
              {"garcomNome", arg_str(comanda, "GARCOM_NOME")},
              {"totais", totals},
              {"itens", std::move(itens)}};
}

// The user is left out because the fingerprint takes the actor separately, through
// fingerprint_actor().
json write_input(const json& payload) {
  json input = payload;
  if (input.is_object()) input.erase("user");
  return input;
}

// A missing, null or empty string id counts as none; any other value, a number included, selects
// the path with a recorded reply.
bool has_request_id(const json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("requestId");
  if (it == payload.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// Closes of this process meet on the open cash session's row; they wait
// for each other here, since a writer that waited on that row lock would be
// answered with an update conflict.
std::mutex& close_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Adds plain doubles without rounding; an empty list gives 0.
double sum_item_totals(const std::vector<json>& items) {
  double sum = 0;
  for (const json& item : items) sum += arg_opt_f64(item, "TOTAL_ITEM");
  return sum;
}

// Runs the query and turns each row into a JSON object, in the order of the result. No rows give
// an empty vector, not an error, so callers test empty() before they take front().
db::ClientResult<std::vector<json>> query_food_rows(db::Tx& tx, std::string_view sql,
                                                    std::span<const db::Param> params) {
  auto rows = tx.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<json> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(row_to_json_object(std::move(row)));
  return out;
}

std::expected<json, std::string> close_comanda(const db::DbPool& pool, const json& payload) {
  const CloseRequest r = read_close_request(payload);
  if (r.comanda < 1) return std::unexpected(std::string(kInvalidComanda));
  const bool claimed = has_request_id(payload);
  // With a request id the failure is returned as a reply object rather than an error. It says
  // "uncertain": false because the close has not started and nothing was sold.
  if (auto v33 = db::ensure_estoque_v33(pool); !v33) {
    if (!claimed) return std::unexpected(v33.error());
    return json{{"message", v33.error()}, {"success", false}, {"uncertain", false}};
  }

  // Taken before the comanda's mutex on both paths, and both are held until the return, so they
  // also cover the reruns of the transaction.
  std::lock_guard close_guard(close_mutex());
  std::lock_guard row_guard(row_write_mutex(LockedRow::Comanda, r.comanda));
  if (!claimed) {
    auto out = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
                                             [&](db::Tx& tx) { return close_in(tx, r, refuse_plain); });
    if (!out) return std::unexpected(db::db_error_message(out.error()));
    return std::move(*out);
  }

  const json input = write_input(payload);
  const json user = payload.contains("user") ? payload["user"] : json();
  const std::string fingerprint =
      db::operation_fingerprint(kActionFoodComandaClose, db::fingerprint_actor(user), input);
  // The body may run more than once. It only reads r, input, user and fingerprint, so each attempt
  // works on the same request and starts close_in() afresh.
  auto out = db::with_transaction_retrying(
      pool, db::CLAIMING_TX_OPTIONS, kLockConflictReruns, [&](db::Tx& tx) -> db::ClientResult<json> {
        auto start = db::begin_business_operation(tx, kActionFoodComandaClose, input, user, fingerprint);
        if (!start) return std::unexpected(std::move(start.error()));
        // This request was already handled: its recorded reply is returned and close_in() does not
        // run, so no second sale is made.
        if (!start->proceed()) return std::move(*start->replay);
        auto reply = close_in(tx, r, refuse_claimed);
        if (!reply) return reply;
        // The reply is recorded in the same transaction as the sale, so neither can be committed
        // without the other.
        if (auto done = db::complete_business_operation(tx, *start, *reply); !done)
          return std::unexpected(std::move(done.error()));
        return reply;
      });
  if (!out) return db::app_error_text(out.error());
  return std::move(*out);
}

}  // namespace qv::food

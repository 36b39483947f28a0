/*
 * Settles a service order inside a transaction opened by the caller, either as a deposit or as the
 * finalisation. The claim comes first, then the cash session and the order are locked, the
 * payments are checked in cents against the open balance, and a plan is validated. A finalisation
 * then freezes the lines, lowers the stock, closes the order and writes terms and commission,
 * while a deposit just raises the row version. Both end with the payment rows, the receipt and the
 * stored reply. An error returned along the way leaves the undoing of earlier writes to the
 * caller's rollback.
 */
#include "service_orders/os_payment.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "db/statement_block.hpp"
#include "sales/cash_session.hpp"
#include "sales/finance_rules.hpp"
#include "sales/finance_terms.hpp"
#include "sales/payment_plan.hpp"
#include "sales/sale_validation.hpp"
#include "sales/sellers_commission.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_status.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kRefreshSession = "Atualize a sessão do caixa antes de concluir.";
constexpr std::string_view kOrderClosed = "OS encerrada ou não encontrada.";
constexpr std::string_view kBadPayments = "Pagamentos inválidos.";
constexpr std::string_view kBadMethod = "Forma de pagamento inválida.";
constexpr std::string_view kDepositOnAccount = "Entrada não pode ser a prazo.";
constexpr std::string_view kBalance = "Pagamento incompatível com o saldo da OS.";
constexpr std::string_view kChangeOnlyCash = "Troco permitido somente sobre dinheiro.";
constexpr std::string_view kCustomerDiffers = "Cliente divergente da OS.";
constexpr std::string_view kOnAccountCustomer = "Selecione um cliente para a venda a prazo.";
constexpr std::string_view kProductMissing = "Produto da OS não encontrado.";
constexpr std::string_view kTotalDiffers = "Total da OS diverge dos itens. Revise a ordem.";
constexpr std::string_view kNoStock = "Estoque insuficiente para a OS. Atualize a ordem.";

// The payment keys in the order they are parsed, summed and written.
constexpr std::array<std::string_view, 5> kKeys = {"dinheiro", "debito", "credito", "pix", "aPrazo"};
// Parallel to kKeys: index k names the same payment in both arrays and in the cents array, so a
// new method needs an entry at the same position in each.
constexpr std::array<std::string_view, 5> kMethods = {"DINHEIRO", "DEBITO", "CREDITO", "PIX", "A_PRAZO"};
// Positions in kKeys of the methods with rules of their own. Index 3, pix, is handled by the
// general path and needs no name.
constexpr size_t kCash = 0, kDebit = 1, kCredit = 2, kOnAccount = 4;

// For business refusals: the message reaches the screen as it stands, because failure_reply
// recognises this kind of error and takes its text alone.
std::unexpected<db::ClientError> refuse(std::string_view message) {
  return std::unexpected(db::sale_validation_error(message));
}
// Hands a database error on unchanged, so that the caller can still tell its kind, such as a lock
// conflict that is worth a rerun.
std::unexpected<db::ClientError> pass(db::ClientError e) { return std::unexpected(std::move(e)); }

double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Lenient reading: null, unreadable text and non-finite numbers all become 0, so a caller cannot
// tell a missing value from a stored zero. Amounts that must be refused when malformed go through
// db::parse_money_cents instead.
double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

// A positive whole id of a row value (a number or a decimal text), else none.
std::optional<int64_t> positive_id(const json& v) {
  // Truncation comes before the range check, so 7.9 gives 7 and 0.5 gives none. The upper bound is
  // the largest 32-bit signed integer, which makes the later cast of the customer id to int32_t
  // lossless.
  const double d = std::trunc(number_of(v));
  if (d >= 1 && d <= 2147483647.0) return static_cast<int64_t>(d);
  return std::nullopt;
}

std::string local_now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The milliseconds come from the same clock reading as the seconds, so the two parts cannot
  // disagree. They are padded to three digits: 7 ms is written as .007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

// The products of the order's lines, locked in ascending id, kLockChunk to a
// statement (padded with the chunk's last id: one prepared text).
constexpr size_t kLockChunk = 64;
// The number of placeholders has to equal kLockChunk, since padded_ids supplies that many values
// for each statement.
constexpr std::string_view kProductLock =
    "SELECT ID,DESCRICAO,TIPO,PRECO_CUSTO,ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN ("
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ORDER BY ID WITH LOCK";

// Seventy ids take two statements, the first with 64 ids and the second with 6 and padding. Ids
// must arrive ascending, so that two finalisations sharing products ask for the locks in the same
// order and do not wait on each other in a circle. An id without a product simply gives no row;
// the caller notices through find_product.
db::ClientResult<std::vector<json>> lock_products(db::Tx& tx, const std::vector<int64_t>& ids) {
  std::vector<json> out;
  for (size_t first = 0; first < ids.size(); first += kLockChunk) {
    const auto p = db::padded_ids<kLockChunk>(ids, first);
    auto rows = db::query_all_rows(tx, kProductLock, p);
    if (!rows) return pass(std::move(rows.error()));
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

// Binary search, valid only while products is sorted by ascending ID. The pointer refers into the
// vector and lasts as long as that vector is left unchanged.
const json* find_product(const std::vector<json>& products, int64_t id) {
  auto it = std::lower_bound(products.begin(), products.end(), id,
                             [](const json& p, int64_t v) { return common::arg_i64(p, "ID") < v; });
  if (it == products.end() || common::arg_i64(*it, "ID") != id) return nullptr;
  return &*it;
}

// A slot whose line is NULL does nothing; a service slot (quantity NULL) is
// frozen and gives no row.
constexpr size_t kLineSlots = 32;
// Built once, on first use, and shared afterwards. The five parameters of a slot are bound in the
// order L, P, Q, C, T, which finalize_lines repeats by offset. The stock condition sits in the
// UPDATE itself: with 3 in stock and 5 asked, no row matches, yet SUSPEND still returns a row
// whose R_ID is NULL. The outputs are set to NULL before each update, because otherwise a short
// good would show the values of the slot before it.
const std::string& freeze_and_lower_sql() {
  static constexpr db::SlotParam per_slot[] = {{"L", "ORDENS_SERVICO_ITENS.ID"},
                                               {"P", "ESTOQUE.ID"},
                                               {"Q", "ESTOQUE.ESTOQUE_ATUAL"},
                                               {"C", "ORDENS_SERVICO_ITENS.CUSTO_UNITARIO"},
                                               {"T", "ORDENS_SERVICO_ITENS.TIPO_ITEM"}};
  static const std::string sql = db::statement_block(
      {}, per_slot, kLineSlots,
      "IF (:L# IS NOT NULL) THEN BEGIN UPDATE ORDENS_SERVICO_ITENS SET CUSTO_UNITARIO=:C#, TIPO_ITEM=:T# WHERE ID=:L#; "
      "IF (:Q# IS NOT NULL) THEN BEGIN R_ID = NULL; R_ANTES = NULL; R_SALDO = NULL; "
      "UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)-:Q#, ULTIMA_VENDA=CURRENT_DATE WHERE ID=:P# AND "
      "COALESCE(ESTOQUE_ATUAL,0)>=:Q# RETURNING ID, COALESCE(OLD.ESTOQUE_ATUAL,0), NEW.ESTOQUE_ATUAL "
      "INTO :R_ID, :R_ANTES, :R_SALDO; SUSPEND; END END",
      "R_ID TYPE OF COLUMN ESTOQUE.ID, R_ANTES TYPE OF COLUMN ESTOQUE.ESTOQUE_ATUAL, "
      "R_SALDO TYPE OF COLUMN ESTOQUE.ESTOQUE_ATUAL");
  return sql;
}

// The lines frozen with their cost and type, the item list built, the goods'
// stock lowered with one movement each. Lines come in ascending product id.
db::ClientResult<json> finalize_lines(db::Tx& tx, int32_t os_id, const json& user, int64_t expected_cents) {
  // The order row is already locked by settle_os_payment when the lines are read. The result is
  // the item list, from which the caller computes cost and commission.
  const db::Param key[] = {int64_t{os_id}};
  auto lines = db::query_all_rows(
      tx, "SELECT i.ID,i.ID_PRODUTO,i.QUANTIDADE,i.PRECO_UNITARIO FROM ORDENS_SERVICO_ITENS i WHERE i.ID_OS=? "
          "ORDER BY i.ID_PRODUTO",
      key);
  if (!lines) return pass(std::move(lines.error()));
  std::vector<int64_t> ids;
  for (const json& l : *lines) {
    const int64_t id = static_cast<int64_t>(std::trunc(number_of(member(l, "ID_PRODUTO"))));
    // Comparing with the last id is enough to drop duplicates because the query sorts by product:
    // lines for products 4, 4, 9 give ids 4, 9.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  std::vector<json> products;
  if (!ids.empty()) {
    auto locked = lock_products(tx, ids);
    if (!locked) return pass(std::move(locked.error()));
    products = std::move(*locked);
    // find_product relies on this order.
    std::sort(products.begin(), products.end(),
              [](const json& a, const json& b) { return common::arg_i64(a, "ID") < common::arg_i64(b, "ID"); });
  }

  json items = json::array();
  std::vector<int64_t> line_ids;
  for (const json& l : *lines) {
    const int64_t pid = static_cast<int64_t>(std::trunc(number_of(member(l, "ID_PRODUTO"))));
    const json* p = find_product(products, pid);
    if (!p) return refuse(kProductMissing);
    auto type = common::normalize_item_type(member(*p, "TIPO"));
    if (!type) return refuse(kProductMissing);
    // Quantity and price come from the order line, but name, type, cost and stock come from the
    // locked product row, so the cost frozen below is the one in force at finalisation.
    items.push_back(json{{"id", member(l, "ID_PRODUTO")},
                         {"nome", member(*p, "DESCRICAO")},
                         {"tipo", *type},
                         {"quantidade", common::json_value_as_f64(member(l, "QUANTIDADE"))},
                         {"preco", common::json_value_as_f64(member(l, "PRECO_UNITARIO"))},
                         {"custo", common::json_value_as_f64(member(*p, "PRECO_CUSTO"))},
                         {"estoque", common::json_value_as_f64(member(*p, "ESTOQUE_ATUAL"))}});
    line_ids.push_back(common::arg_i64(l, "ID"));
  }
  // Compared before any line or stock is written. The expected figure is the order total plus its
  // discount: lines worth 150.00 with a discount of 10.00 need a stored total of 140.00, since
  // 14000 + 1000 = 15000 cents.
  if (sum_item_total_cents(items) != expected_cents) return refuse(kTotalDiffers);

  // Frozen and, for goods, taken out of stock: kLineSlots lines a statement,
  // one row back per good in the slots' order. The balances are the stored
  // ones, before and after this very update.
  std::vector<size_t> goods;
  std::vector<json> after;
  for (size_t first = 0; first < items.size(); first += kLineSlots) {
    // Slots beyond the last line keep their NULL parameters and are skipped, so 5 lines and 32
    // lines use the same statement text.
    std::vector<db::Param> p(kLineSlots * 5, db::Param{std::monostate{}});
    const size_t n = std::min(kLineSlots, items.size() - first);
    size_t expected_rows = 0;
    for (size_t k = 0; k < n; ++k) {
      const json& item = items[first + k];
      p[5 * k] = line_ids[first + k];
      p[5 * k + 1] = static_cast<int64_t>(std::trunc(number_of(item["id"])));
      // Services leave the quantity NULL, so they are frozen without touching stock. Goods are
      // remembered by their index in items, in the order in which their rows will come back.
      if (item["tipo"] == "Produto") {
        p[5 * k + 2] = std::trunc(item["quantidade"].get<double>());
        goods.push_back(first + k);
        ++expected_rows;
      }
      p[5 * k + 3] = item["custo"].get<double>();
      p[5 * k + 4] = item["tipo"].get<std::string>();
    }
    auto rows = tx.query(freeze_and_lower_sql(), p);
    if (!rows) {
      if (rows.error().sqlcode == -596) return refuse(kNoStock);
      return pass(std::move(rows.error()));
    }
    // Even a good short of stock returns a row, so a different count means that rows and goods can
    // no longer be paired by position. That is reported as a failure and not as a refusal.
    if (rows->size() != expected_rows) return pass(db::ClientError::other("Estoque não atualizado por completo."));
    for (auto& row : *rows) after.push_back(db::row_to_json_ms(std::move(row)));
  }

  // A user id that cannot be parsed does not stop the finalisation; the movement is then recorded
  // without a user.
  auto actor = db::parse_id(member(user, "id"));
  const std::optional<int64_t> mover = actor ? std::optional<int64_t>(*actor) : std::nullopt;
  const std::string note = "Baixa de peça/produto na OS #" + std::to_string(os_id);
  std::vector<stock::StockMovementDec> moves;
  for (size_t g = 0; g < goods.size(); ++g) {
    const json& item = items[goods[g]];
    const json& r = after[g];
    // The stock ran short for this good. Two lines of 3 for a product with 5 in stock show it: the
    // first leaves 2, the second finds 2 < 3 and returns NULL. The refusal also undoes the first
    // line's update, through the rollback.
    if (member(r, "R_ID").is_null()) return refuse(kNoStock);
    const double qty = std::trunc(item["quantidade"].get<double>());
    stock::StockMovementDec m;
    m.id_produto = static_cast<int64_t>(std::trunc(number_of(item["id"])));
    m.tipo_movimento = "SAIDA_OS";
    // Outgoing stock is negative. The quantity is truncated exactly as in the update, so the
    // movement equals the difference between the two balances.
    m.quantidade = -qty;
    m.id_documento = os_id;
    m.saldo_anterior = number_of(member(r, "R_ANTES"));
    m.saldo_posterior = number_of(member(r, "R_SALDO"));
    m.custo_unitario = item["custo"].get<double>();
    m.id_usuario = mover;
    m.origem_tipo = std::string(stock::kOriginOs);
    m.observacao = note;
    moves.push_back(std::move(m));
  }
  if (!moves.empty())
    if (auto r = stock::register_stock_movements_dec(tx, moves); !r) return pass(std::move(r.error()));
  return items;
}

// A deposit carries no plan request: the current rules, no instalments, one
// card instalment, so that a credit deposit passes under any rules.
db::ClientResult<json> deposit_plan_request(db::Tx& tx) {
  // Rules that cannot be loaded stop the deposit, because the plan check and the card fees both
  // depend on them.
  auto rules = sales::load_finance_rules(tx);
  if (!rules) return pass(std::move(rules.error()));
  return json{{"creditCount", 1}, {"rules", sales::finance_rules_to_json(*rules)}};
}

}  // namespace

// Missing keys and amounts that do not parse are skipped without an error. In settle_os_payment
// the five keys have already been parsed there and a failure passed on, so no malformed amount is
// lost from the sum.
int64_t sum_payment_fields_cents(std::initializer_list<std::string_view> keys, const json& obj) {
  if (!obj.is_object()) return 0;
  int64_t sum = 0;
  for (std::string_view k : keys) {
    auto it = obj.find(std::string(k));
    if (it == obj.end()) continue;
    if (auto c = db::parse_money_cents(*it)) sum += *c;
  }
  return sum;
}

// Works in whole cents and whole quantities: a price of 12.50 and a quantity of 2.9 give 1250 * 2
// = 2500. Items whose price does not parse add nothing, and anything but an array sums to 0.
int64_t sum_item_total_cents(const json& items) {
  if (!items.is_array()) return 0;
  int64_t sum = 0;
  for (const json& i : items) {
    auto price = db::parse_money_cents(member(i, "preco"));
    if (!price) continue;
    const double q = std::trunc(number_of(member(i, "quantidade")));
    sum += *price * static_cast<int64_t>(q);
  }
  return sum;
}

// In reais and not rounded; a missing cost or quantity makes the item count as 0.
double sum_item_cost(const json& items) {
  if (!items.is_array()) return 0;
  double sum = 0;
  for (const json& i : items) sum += number_of(member(i, "custo")) * number_of(member(i, "quantidade"));
  return sum;
}

db::ClientResult<void> write_os_instalment_terms(db::Tx& tx, const json& plan, int32_t os_id,
                                                 std::string_view request_id, int32_t customer_id,
                                                 double expected_profit, double order_total) {
  // A plan that is not an object yields 0 for each figure.
  const auto plan_value = [&](const char* key) { return plan.is_object() ? number_of(member(plan, key)) : 0.0; };
  const size_t n = sales::plan_installments(plan).size();
  // The principal carries the order's own margin; the increase is profit in
  // full. P is split unrounded; the last share takes what rounding left.
  const double p = (order_total > 0 ? plan_value("principal") * expected_profit / order_total : 0.0) +
                   plan_value("interest");
  // Shares are in cents and add up to the rounded profit. For a profit of 100.00 over 3
  // instalments the first two get 3333 each and the last gets (100.00 - 66.66) * 100 = 3334.
  // Without instalments the vector stays empty. The profit itself mixes two parts: a principal of
  // 60.00 on an order of 120.00 with a margin of 30.00 carries 15.00, and an interest of 5.00
  // raises it to 20.00.
  std::vector<int64_t> shares(n, 0);
  int64_t earlier = 0;
  for (size_t i = 0; i < n; ++i) {
    shares[i] = i + 1 < n ? sales::round_to_i64(p / static_cast<double>(n) * 100.0)
                          : sales::round_to_i64((p - reais(earlier)) * 100.0);
    earlier += shares[i];
  }
  const sales::TermsOwner owner{std::nullopt, os_id, "OS #", "OS-", "OS"};
  return sales::write_finance_terms(tx, plan, owner, request_id, customer_id, shares);
}

db::ClientResult<json> settle_os_payment(db::Tx& tx, const json& input, const json& user,
                                         std::string_view fingerprint, bool deposit) {
  // 1. The claim.
  auto start =
      db::begin_business_operation(tx, deposit ? db::kActionOsDeposit : db::kActionOsFinalize, input, user, fingerprint);
  if (!start) return pass(std::move(start.error()));
  // The request was already completed: its stored reply is returned and nothing below runs, so a
  // repeated click does not pay twice.
  if (!start->proceed()) return std::move(*start->replay);

  // 2. The cash session, locked so that it cannot close under the payment.
  auto session = db::parse_id(member(input, "sessionId"));
  if (!session) return refuse(kRefreshSession);
  {
    const db::Param p[] = {int64_t{*session}};
    auto rows = db::query_all_rows(tx, "SELECT ID,STATUS FROM CAIXA_SESSOES WHERE ID=? WITH LOCK", p);
    if (!rows) return pass(std::move(rows.error()));
    // The state is judged on the locked row, so it still holds when the payment rows are written
    // against this session.
    if (rows->empty() || !sales::session_row_is_open(rows->front())) return refuse(sales::kSessionClosedOrChanged);
  }

  // 3. The order, locked for the rest of the transaction.
  auto os = db::parse_id(member(input, "osId"));
  // The lock order is session, order, then products; code that locks several of these should keep
  // it to avoid deadlocks.
  if (!os) return pass(std::move(os.error()));
  const int32_t os_id = *os;
  json order;
  {
    const db::Param p[] = {int64_t{os_id}};
    auto rows = db::query_all_rows(tx, "SELECT * FROM ORDENS_SERVICO WHERE ID=? WITH LOCK", p);
    if (!rows) return pass(std::move(rows.error()));
    if (rows->empty()) return refuse(kOrderClosed);
    order = std::move(rows->front());
  }
  const std::string status = json_text_or_empty(member(order, "STATUS"));
  // Both the status text and the presence of an exit date enter the decision. Since the row is
  // locked, another settlement of this order cannot close it between this check and the commit.
  if (is_os_closed_status(status, !member(order, "DATA_SAIDA").is_null())) return refuse(kOrderClosed);

  // 4-5. The payments object.
  const json& payments = member(input, "pagamentos");
  // Unknown keys are refused instead of ignored, because an amount under a misspelt key would
  // otherwise drop out of the sums. The key total is allowed, but its amount enters no sum in this
  // function; it merely has to parse.
  if (!payments.is_object()) return refuse(kBadPayments);
  for (auto it = payments.begin(); it != payments.end(); ++it)
    if (it.key() != "total" && std::find(kKeys.begin(), kKeys.end(), it.key()) == kKeys.end()) return refuse(kBadMethod);
  std::array<int64_t, kKeys.size()> cents{};
  for (size_t k = 0; k < kKeys.size(); ++k) {
    auto c = db::parse_money_cents(member(payments, kKeys[k]));
    if (!c) return pass(std::move(c.error()));
    cents[k] = *c;
  }
  if (auto t = db::parse_money_cents(member(payments, "total")); !t) return pass(std::move(t.error()));

  // 6-8. Paid before, the order total, what comes now.
  int64_t paid_before = 0;
  {
    const db::Param p[] = {int64_t{os_id}};
    auto rows = db::query_all_rows(tx, "SELECT METODO,VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS=?", p);
    if (!rows) return pass(std::move(rows.error()));
    // Taken from the stored payment rows, not from the screen, so deposits made meanwhile on
    // another terminal count.
    paid_before = sum_valor_cents(json(std::move(*rows)));
  }
  auto total = db::parse_money_cents(member(order, "VALOR_TOTAL"));
  if (!total) return pass(std::move(total.error()));
  const int64_t received = sum_payment_fields_cents({"dinheiro", "debito", "credito", "pix", "aPrazo"}, payments);

  // 9-11. The balance rules, all in cents.
  if (deposit && cents[kOnAccount] >= 1) return refuse(kDepositOnAccount);
  // With a total of 20000 cents and 5000 paid before, 15000 remain. A deposit of 16000 is refused
  // as too much and a finalisation with 14000 as too little, while a finalisation with 16000
  // passes and leaves 1000 of change. Receiving nothing is accepted only when the order is already
  // paid in full, and an order paid beyond its total is refused.
  const int64_t remaining = *total - paid_before;
  if (remaining < 0 || (received == 0 && *total != paid_before) || (deposit && received > remaining) ||
      (!deposit && received < remaining))
    return refuse(kBalance);
  const int64_t change = received - remaining;
  // Change can only be handed back out of cash. If 16000 came as 15500 by pix and 500 in cash, the
  // change of 1000 exceeds the cash and is refused. For a deposit the change is zero or negative.
  if (change > cents[kCash]) return refuse(kChangeOnlyCash);

  // 12. The server's plan.
  json plan_request = member(input, "parcelamento");
  // Whatever plan the screen sent with a deposit is replaced.
  if (deposit) {
    auto r = deposit_plan_request(tx);
    if (!r) return pass(std::move(r.error()));
    plan_request = std::move(*r);
  }
  auto plan = sales::validate_payment_plan(tx, payments, plan_request);
  if (!plan) return pass(std::move(plan.error()));
  const double interest = number_of(member(*plan, "interest"));

  const json& customer_value = member(order, "ID_CLIENTE");
  // Zero stands for an order without a customer.
  const int32_t customer_id = static_cast<int32_t>(positive_id(customer_value).value_or(0));

  if (!deposit) {
    // 1. The customer on screen must be the order's.
    const json& cliente = member(input, "cliente");
    // Either spelling of the key is accepted, with ID taking precedence. If neither is present the
    // comparison is skipped.
    const json& shown = member(cliente, "ID").is_null() ? member(cliente, "id") : member(cliente, "ID");
    if (!shown.is_null()) {
      auto id = db::parse_id(shown);
      if (!id) return pass(std::move(id.error()));
      if (int64_t{*id} != static_cast<int64_t>(std::trunc(number_of(customer_value)))) return refuse(kCustomerDiffers);
    }
    // Receivables without a customer would vanish from every list.
    if (number_of(member(*plan, "principal")) > 0 && customer_id < 1) return refuse(kOnAccountCustomer);

    // 2-5. Lines, total check, stock.
    auto discount = db::parse_money_cents(member(order, "VALOR_DESCONTO"));
    if (!discount) return pass(std::move(discount.error()));
    auto items = finalize_lines(tx, os_id, user, *discount + *total);
    if (!items) return pass(std::move(items.error()));

    // 6. The final status (a no-repair status stays as stored).
    const std::string final_status = is_os_no_repair_status(status) ? status : std::string("Finalizada");
    {
      // The plan's increase is added to the stored total, so an order of 300.00 with 15.00 of
      // interest is stored as 315.00. The exit date set here feeds the closed check that a later
      // payment meets.
      const db::Param p[] = {final_status, interest, int64_t{os_id}};
      if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET STATUS=?,ROW_VERSION=ROW_VERSION+1,DATA_SAIDA=CURRENT_TIMESTAMP,"
                           "VALOR_TOTAL=VALOR_TOTAL+? WHERE ID=?",
                           p);
          !r)
        return pass(std::move(r.error()));
    }

    // 7. Terms and receivables.
    const std::string request_id = common::json_value_as_text(member(input, "requestId")).value_or("");
    // Still the total before the increase. The margin passed on is this total less the cost of the
    // items, and write_os_instalment_terms adds the interest itself, so the interest is not
    // counted twice.
    const double order_total = reais(*total);
    if (auto r = write_os_instalment_terms(tx, *plan, os_id, request_id, customer_id,
                                           order_total - sum_item_cost(*items), order_total);
        !r)
      return pass(std::move(r.error()));

    // 8. The commission; one that cannot be written does not stop the order.
    const auto principal = db::parse_money_cents(member(*plan, "principal"));
    sales::register_os_commission(tx, os_id, positive_id(member(order, "ID_VENDEDOR")),
                                  positive_id(member(order, "ID_TECNICO")), *items, *discount + *total, *discount,
                                  principal ? *principal : 0);
  } else {
    // A deposit leaves status, total, lines and stock alone, but the version still moves to show
    // that the order changed.
    const db::Param p[] = {int64_t{os_id}};
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET ROW_VERSION=ROW_VERSION+1 WHERE ID=?", p); !r)
      return pass(std::move(r.error()));
  }

  // The payment rows: cash net of the change, the account part as the plan's
  // total (with its increase), card fees at the plan's rates.
  const json& rules = member(*plan, "rules");
  const double credit_count = number_of(member(*plan, "creditCount"));
  json receipt_payments = json::array();
  for (size_t k = 0; k < kKeys.size(); ++k) {
    json value;
    // Cash of 200.00 with 30.00 of change is stored as 170.00. The inner max keeps the negative
    // change of a partial deposit from inflating the cash.
    if (k == kCash) value = reais(std::max<int64_t>(cents[kCash] - std::max<int64_t>(change, 0), 0));
    else if (k == kOnAccount && !deposit) value = member(*plan, "total");
    else value = common::json_value_as_f64(member(payments, kKeys[k]));
    const double amount = number_of(value);
    // Methods without an amount get neither a row nor a receipt line.
    if (!(amount > 0)) continue;
    double rate = 0;
    if (k == kDebit) rate = number_of(member(rules, "debit"));
    // More than one card instalment selects the instalment rate. Rates are percentages: 3 on
    // 200.00 gives a fee of 6.00. Cash, pix and on-account rows keep a fee of 0.
    if (k == kCredit) rate = number_of(member(rules, credit_count > 1 ? "creditInstallment" : "credit"));
    const double fee = common::round_cents(rate * amount / 100.0);
    const db::Param p[] = {int64_t{os_id}, std::string(kMethods[k]), amount, int64_t{*session}, fee};
    if (auto r = tx.exec("INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS,METODO,VALOR,DATA_HORA,ID_SESSAO,TAXAS_CARTAO) "
                         "VALUES (?,?,?,CURRENT_TIMESTAMP,?,?)",
                         p);
        !r)
      return pass(std::move(r.error()));
    receipt_payments.push_back(json{{"metodo", kMethods[k]}, {"valor", value}});
  }
  // The date of the last sale is a convenience: the result of the update is discarded, so its
  // failure does not refuse the finalisation.
  if (!deposit && customer_id >= 1) {
    const db::Param p[] = {int64_t{customer_id}};
    (void)tx.exec("UPDATE CLIENTES SET ULTIMA_VENDA = CURRENT_DATE WHERE ID = ?", p);
  }

  // The receipt and the reply, stored with the claim.
  json name = nullptr, phone = nullptr;
  {
    const db::Param p[] = {int64_t{customer_id}};
    auto rows = db::query_all_rows(tx, "SELECT NOME,CONTATO FROM CLIENTES WHERE ID=?", p);
    if (!rows) return pass(std::move(rows.error()));
    // Without a matching customer the name and the phone stay null in the receipt.
    if (!rows->empty()) {
      name = member(rows->front(), "NOME");
      phone = member(rows->front(), "CONTATO");
    }
  }
  // What counts towards the order, without the change. With 150.00 remaining and 160.00 received,
  // 150.00 is paid now, 10.00 is change and the remaining balance is 0.
  const int64_t paid_now = std::min(received, remaining);
  json receipt = {{"osId", os_id},
                  {"cliente", name},
                  {"telefone", phone},
                  {"equipamento", member(order, "EQUIPAMENTO")},
                  {"valorTotal", common::round_cents(reais(*total) + (deposit ? 0.0 : interest))},
                  {"valorAnterior", reais(paid_before)},
                  {"valorPago", reais(paid_now)},
                  {"valorRecebido", reais(received)},
                  {"troco", reais(std::max<int64_t>(change, 0))},
                  {"totalPago", reais(paid_now + paid_before)},
                  {"saldoRestante", reais(std::max<int64_t>(remaining - received, 0))},
                  {"data", local_now_text()},
                  {"pagamentos", std::move(receipt_payments)}};
  // The plan is moved into the reply here, so reads of it belong above this point. A deposit
  // reports no finance data.
  json reply = {{"success", true}, {"finance", deposit ? json(nullptr) : std::move(*plan)}, {"comprovante", receipt}};
  // Kept last because it stores the finished reply, the one a repeat of this request will receive.
  // If storing fails, the error is passed on and the payment is not reported as done.
  if (auto done = db::complete_business_operation(tx, *start, reply); !done) return pass(std::move(done.error()));
  return reply;
}

}  // namespace qv::service_orders

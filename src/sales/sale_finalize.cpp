#include "sales/sale_finalize.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/product_kits.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/row_json.hpp"
#include "db/business_operations.hpp"
#include "db/schema_v33.hpp"
#include "db/statement_block.hpp"
#include "db/transaction.hpp"
#include "sales/cash_session.hpp"
#include "sales/finance_terms.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/payment_plan.hpp"
#include "sales/sale_validation.hpp"
#include "sales/sellers_commission.hpp"
#include "sales/tx_retry.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

constexpr std::string_view kRefreshSession = "Atualize a sessão do caixa antes de concluir.";
constexpr std::string_view kTotalOutOfRange = "Total da venda fora do limite.";
constexpr std::string_view kInvalidPayments = "Pagamentos inválidos.";
constexpr int64_t kMaxSubtotalCents = 1'000'000'000'000;

// The methods in the order their amounts are summed and their rows written.
struct Method {
  const char* key;
  const char* stored;
};
constexpr std::array<Method, 6> kMethods = {{{"dinheiro", "DINHEIRO"},
                                             {"debito", "DEBITO"},
                                             {"credito", "CREDITO"},
                                             {"pix", "PIX"},
                                             {"aPrazo", "A_PRAZO"},
                                             {"creditoCliente", "CREDITO_CLIENTE"}}};

// Kits among the sale's products are found in chunks of this many ids,
// padded with the chunk's last one: one prepared statement for every sale.
constexpr size_t kKitChunk = 16;
constexpr std::string_view kKitProbe =
    "SELECT DISTINCT ID_PRODUTO_KIT FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT IN (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Lowers a product's stock; goods and kit components use the same text.
constexpr std::string_view kLowerStock =
    "UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)-?, ULTIMA_VENDA=CURRENT_DATE WHERE ID=? "
    "RETURNING ID, ESTOQUE_ATUAL";


double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }
double reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

db::ClientError refusal(std::string_view m) { return db::sale_validation_error(m); }

int32_t saturate_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

bool is_admin_exact(const json& user) {
  const json& p = member(user, "privilegio");
  return p.is_string() && p.get_ref<const std::string&>() == "Administrador";
}

bool json_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

// The kits among the products, read once for the whole sale.
std::set<int64_t> kit_products(db::Tx& tx, const std::vector<ValidatedSaleItem>& items) {
  std::vector<int64_t> ids;
  for (const auto& i : items)
    if (i.type == "Produto" && (ids.empty() || ids.back() != i.id)) ids.push_back(i.id);
  std::set<int64_t> kits;
  for (size_t start = 0; start < ids.size(); start += kKitChunk) {
    const auto p = db::padded_ids<kKitChunk>(ids, start);
    // Without the kits table nothing is sold as a kit.
    auto rows = tx.query(kKitProbe, p);
    if (!rows) return kits;
    for (auto& row : *rows)
      if (!row.empty())
        if (const auto* id = std::get_if<int64_t>(&row[0].value)) kits.insert(*id);
  }
  return kits;
}

db::ClientResult<void> lower_stock(db::Tx& tx, const ValidatedSaleItem& item, int32_t sale_id,
                                   std::optional<int64_t> user_id, bool is_kit) {
  const std::string sale_note = "Venda PDV #" + std::to_string(sale_id);
  // A kit whose every component row is unusable is sold as itself.
  const auto components =
      is_kit ? catalog::kit_components(tx, item.id, item.quantity) : std::vector<catalog::KitComponent>{};
  if (components.empty()) {
    const db::Param up[] = {item.quantity, int64_t{item.id}};
    // The balance the update leaves is the stored one, also when a product
    // comes twice (two of its variations).
    auto row = common::query_row_json(tx, kLowerStock, up);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!row->is_object() || (*row)["ID"].is_null()) {
      const std::string name = item.name.is_string() ? item.name.get<std::string>() : std::string();
      return std::unexpected(refusal("Produto não encontrado ao atualizar estoque: " + name + "."));
    }
    const double after = round3(number_of((*row)["ESTOQUE_ATUAL"]));
    if (item.variation_id) {
      const db::Param vp[] = {item.quantity, *item.variation_id};
      // The variation's own count is a convenience of the catalogue; the
      // product's balance above is what the ledger follows.
      (void)tx.exec("UPDATE PRODUTO_VARIACOES SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)-? WHERE ID=?", vp);
    }
    stock::StockMovementDec m;
    m.id_produto = item.id;
    m.tipo_movimento = std::string(stock::kTypeVendaPdv);
    m.quantidade = -item.quantity;
    m.id_documento = sale_id;
    m.saldo_anterior = round3(after + item.quantity);
    m.saldo_posterior = after;
    m.custo_unitario = item.cost;
    m.id_usuario = user_id;
    m.origem_tipo = std::string(stock::kOriginVendaPdv);
    m.observacao = sale_note;
    return stock::register_stock_movement_dec(tx, m);
  }

  const std::string kit_note = sale_note + " (Kit #" + std::to_string(item.id) + ")";
  for (const auto& c : components) {
    const db::Param key[] = {c.product_id};
    auto row = tx.query_one(
        "SELECT ID, DESCRICAO, COALESCE(ESTOQUE_ATUAL,0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO,0) AS PRECO_CUSTO "
        "FROM ESTOQUE WHERE ID = ? WITH LOCK",
        key);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) continue;  // a component deleted from the catalogue
    const json r = common::row_to_json_ms(std::move(**row));
    const double before = number_of(r["ESTOQUE_ATUAL"]);
    const db::Param up[] = {c.quantity, c.product_id};
    // The goods' own statement; the balance it returns is not needed here.
    if (auto u = tx.query(kLowerStock, up); !u) return std::unexpected(std::move(u.error()));
    stock::StockMovementDec m;
    m.id_produto = c.product_id;
    m.tipo_movimento = std::string(stock::kTypeVendaPdv);
    m.quantidade = -c.quantity;
    m.id_documento = sale_id;
    m.saldo_anterior = before;
    m.saldo_posterior = round3(before - c.quantity);
    m.custo_unitario = number_of(r["PRECO_CUSTO"]);
    m.id_usuario = user_id;
    m.origem_tipo = std::string(stock::kOriginVendaKit);
    m.observacao = kit_note;
    if (auto w = stock::register_stock_movement_dec(tx, m); !w) return w;
  }
  return {};
}

}  // namespace

db::ClientResult<json> finalize_sale(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint) {
  // 1-2. The actor and the claim of the request id.
  const json& rid = member(input, "requestId");
  const std::string request_id = rid.is_string() ? rid.get<std::string>() : std::string();
  auto actor = common::parse_id(member(user, "id"));
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto start = db::claim_business_operation(tx, request_id, db::kActionSaleFinalize, fingerprint, *actor);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!start->proceed()) return std::move(*start->replay);

  const auto store = [&](json reply) -> db::ClientResult<json> {
    if (auto done = db::complete_business_operation(tx, input, reply); !done)
      return std::unexpected(std::move(done.error()));
    return reply;
  };

  // 3. A request whose terms are already stored was written by an earlier
  // attempt that lost its record: answer that sale, write no second one.
  {
    const db::Param p[] = {request_id};
    auto rows = tx.query("SELECT ID_VENDA, DADOS FROM FINANCE_TERMS WHERE REQUEST_ID=?", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) {
      json r = common::row_to_json_ms(std::move(rows->front()));
      json finance = nullptr;
      if (r["DADOS"].is_string()) {
        finance = json::parse(r["DADOS"].get<std::string>(), nullptr, false);
        if (finance.is_discarded()) finance = nullptr;
      }
      return store(json{{"finance", std::move(finance)}, {"saleId", r["ID_VENDA"]}, {"success", true}});
    }
  }

  // 4. The open cash session, locked until the sale ends.
  auto session = common::parse_id(member(input, "sessionId"));
  if (!session) return std::unexpected(refusal(kRefreshSession));
  {
    const db::Param p[] = {int64_t{*session}};
    auto row = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID=? WITH LOCK", p);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !session_row_is_open(common::row_to_json_ms(std::move(**row))))
      return std::unexpected(refusal(kSessionClosedOrChanged));
  }

  // 5-6. Items and their subtotal.
  auto items = validate_sale_items(tx, input, user);
  if (!items) return std::unexpected(std::move(items.error()));
  int64_t subtotal = 0;
  for (const auto& i : *items) {
    auto line = common::line_total_cents(i.price_cents, i.quantity);
    if (!line) return std::unexpected(std::move(line.error()));
    if (__builtin_add_overflow(subtotal, *line, &subtotal)) return std::unexpected(refusal(kTotalOutOfRange));
  }
  if (subtotal > kMaxSubtotalCents) return std::unexpected(refusal(kTotalOutOfRange));

  // 7. Discount.
  auto discount = common::parse_money_cents(member(input, "desconto"));
  if (!discount) return std::unexpected(std::move(discount.error()));
  if (*discount > subtotal) return std::unexpected(refusal("Desconto maior que o subtotal."));
  if (*discount > 0 && !is_admin_exact(user) && !json_true(member(user, "permFinanceiro")))
    return std::unexpected(refusal("Desconto exige permissão financeira ou de administrador."));

  // 8. Payments and change, in cents.
  const json& payments = member(input, "pagamentos");
  if (!payments.is_object()) return std::unexpected(refusal(kInvalidPayments));
  for (const auto& [k, v] : payments.items()) {
    bool known = k == "total";
    for (const auto& m : kMethods) known = known || k == m.key;
    if (!known) return std::unexpected(refusal(kInvalidPayments));
  }
  auto total = common::parse_money_cents(member(payments, "total"));
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != subtotal) return std::unexpected(refusal("Total divergente dos itens. Atualize o pagamento."));
  std::array<int64_t, kMethods.size()> amount{};
  int64_t paid = 0;
  for (size_t k = 0; k < kMethods.size(); ++k) {
    auto c = common::parse_money_cents(member(payments, kMethods[k].key));
    if (!c) return std::unexpected(std::move(c.error()));
    amount[k] = *c;
    if (__builtin_add_overflow(paid, *c, &paid)) return std::unexpected(refusal(kInvalidPayments));
  }
  const int64_t cash = amount[0];
  const int64_t credit = amount[5];
  const int64_t change = paid + *discount - subtotal;
  if (change < 0) return std::unexpected(refusal("Pagamento insuficiente."));
  if (change > cash) return std::unexpected(refusal("Troco permitido somente sobre dinheiro."));
  if (const json& troco = member(input, "troco"); !troco.is_null()) {
    auto t = common::parse_money_cents(troco);
    if (!t || *t != change) return std::unexpected(refusal("Troco divergente. Atualize o pagamento."));
  }

  // 9-10. Customer and store credit. Spending credit locks the customer (after
  // the products: one lock order), so two sales cannot spend the same balance.
  std::optional<int32_t> customer;
  if (const json& cid = member(member(input, "cliente"), "id"); !cid.is_null()) {
    auto id = common::parse_id(cid);
    if (!id) return std::unexpected(std::move(id.error()));
    const db::Param p[] = {int64_t{*id}};
    auto row = credit >= 1 ? tx.query_one("SELECT ID FROM CLIENTES WHERE ID=? WITH LOCK", p)
                           : tx.query_one("SELECT ID FROM CLIENTES WHERE ID=?", p);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(refusal("Cliente não encontrado."));
    customer = *id;
  }
  if (credit >= 1) {
    if (!customer) return std::unexpected(refusal("Selecione um cliente para utilizar crédito / vale-troca."));
    const db::Param p[] = {int64_t{*customer}};
    auto row = tx.query_one(
        "SELECT COALESCE(SUM(CASE WHEN TIPO = 'CREDITO' THEN VALOR WHEN TIPO = 'DEBITO' THEN -VALOR ELSE 0 END), 0) "
        "AS SALDO FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = ?",
        p);
    if (!row) return std::unexpected(std::move(row.error()));
    const double balance = *row ? number_of(common::row_to_json_ms(std::move(**row))["SALDO"]) : 0.0;
    if (reais(credit) > balance + 0.009) return std::unexpected(refusal(insufficient_credit_message(balance)));
  }

  // 11. The server's own payment plan.
  auto plan = validate_payment_plan(tx, payments, member(input, "parcelamento"));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto principal = common::parse_money_cents(member(*plan, "principal"));
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (*principal > 0 && !customer) return std::unexpected(refusal("Selecione um cliente para a venda a prazo."));

  // 12. The sale row; its date and status come from the column defaults.
  int32_t sale_id = 0;
  {
    const db::Param p[] = {customer ? db::Param{int64_t{*customer}} : db::Param{std::monostate{}},
                           reais(subtotal) + number_of(member(*plan, "interest")), reais(*discount),
                           int64_t{*session}};
    auto row = common::query_row_json(
        tx, "INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, VALOR_DESCONTO, ID_SESSAO) VALUES (?,?,?,?) RETURNING ID", p);
    if (!row) return std::unexpected(std::move(row.error()));
    sale_id = saturate_i32(number_of(member(*row, "ID")));
  }

  // 13. Seller and commission.
  // The user's own seller comes with its commission terms, read once.
  std::optional<SaleSeller> seller;
  if (const auto asked = sale_seller_arg(input)) {
    if (*asked > 0) seller = SaleSeller{*asked, std::nullopt};
  } else {
    seller = active_seller_for_sale(tx, int64_t{*actor});
  }
  const json items_json = validated_items_json(*items);
  if (seller) {
    const db::Param p[] = {seller->id, int64_t{sale_id}};
    (void)tx.exec("UPDATE VENDAS SET ID_VENDEDOR = ? WHERE ID = ?", p);
    register_sale_commission(tx, sale_id, *seller, items_json, subtotal, *discount, *principal);
  }

  // 14. Store credit spent.
  if (credit > 0 && customer) {
    const db::Param p[] = {int64_t{*customer}, int64_t{sale_id}, reais(credit),
                           "Uso de crédito/vale na Venda PDV #" + std::to_string(sale_id), int64_t{*actor}};
    if (auto r = tx.exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, ID_ORIGEM, VALOR, PONTOS, "
                         "OBSERVACAO, ID_USUARIO) VALUES (?, 'DEBITO', 'VENDA', ?, ?, 0, ?, ?)",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // 15. Items, in ascending product id.
  for (const auto& i : *items) {
    const db::Param p[] = {int64_t{sale_id}, int64_t{i.id}, i.quantity, reais(i.price_cents), i.cost, i.type};
    if (auto r = tx.exec("INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO, "
                         "TIPO_ITEM) VALUES (?,?,?,?,?,?)",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // 16. One payment row per method with an amount: cash net of the change,
  // the account part as the plan's total (with its surcharge).
  for (size_t k = 0; k < kMethods.size(); ++k) {
    int64_t cents = amount[k];
    if (k == 0) cents = std::max<int64_t>(cash - change, 0);
    double value = reais(cents);
    if (k == 4) value = number_of(member(*plan, "total"));
    if (!(value > 0)) continue;
    const db::Param p[] = {int64_t{sale_id}, std::string(kMethods[k].stored), value};
    if (auto r = tx.exec("INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (?,?,?)", p); !r)
      return std::unexpected(std::move(r.error()));
  }

  // 17. Finance terms and receivables.
  {
    double cost = 0;
    for (const auto& i : *items) cost += i.cost * i.quantity;
    const double net = reais(subtotal - *discount);
    if (auto r = write_sale_finance_terms(tx, *plan, sale_id, request_id, customer, net - cost, net); !r)
      return std::unexpected(std::move(r.error()));
  }

  // 18. Stock of the goods (services move none).
  {
    auto user_id = common::parse_id(member(user, "id"));
    const std::optional<int64_t> mover = user_id ? std::optional<int64_t>(*user_id) : std::nullopt;
    const std::set<int64_t> kits = kit_products(tx, *items);
    for (const auto& i : *items) {
      if (i.type != "Produto") continue;
      if (auto r = lower_stock(tx, i, sale_id, mover, kits.contains(i.id)); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // 19. The customer's last purchase.
  if (customer) {
    const db::Param p[] = {int64_t{*customer}};
    (void)tx.exec("UPDATE CLIENTES SET ULTIMA_VENDA = CURRENT_DATE WHERE ID = ?", p);
  }

  // 20-21.
  return store(json{{"finance", std::move(*plan)}, {"saleId", sale_id}, {"success", true}});
}

json finalize_sale_request(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint) {
  const auto fail = [](std::string message) {
    return json{{"message", std::move(message)}, {"success", false}, {"uncertain", false}};
  };
  if (member(user, "id").is_null()) return fail("Autentique-se novamente.");
  if (auto v33 = db::ensure_estoque_v33(pool); !v33) return fail(v33.error());
  // The sale goes on without these: each only adds optional columns and tables.
  if (number_of(member(member(input, "pagamentos"), "creditoCliente")) > 0) (void)ensure_loyalty_schema(pool);
  (void)ensure_sellers_schema(pool);
  (void)catalog::ensure_catalog_extras_schema(pool);

  // Read committed: checkouts of one session then meet only on its row lock
  // and on the products they share; such a meeting is run again.
  auto r = with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, 2,
                                     [&](db::Tx& tx) { return finalize_sale(tx, input, user, fingerprint); });
  if (!r) return db::app_error_text(r.error());
  return std::move(*r);
}

}  // namespace qv::sales

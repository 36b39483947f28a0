#include "sales/sale_finalize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include "catalog/catalog_extras_schema.hpp"
#include "catalog/product_kits.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "db/business_operations.hpp"
#include "db/schema_v33.hpp"
#include "db/statement_block.hpp"
#include "db/transaction.hpp"
#include "sales/cash_session.hpp"
#include "sales/checkout_permissions.hpp"
#include "sales/finance_terms.hpp"
#include "sales/loyalty_credit.hpp"
#include "sales/payment_plan.hpp"
#include "sales/sale_validation.hpp"
#include "sales/sellers_commission.hpp"
#include "sales/tx_retry.hpp"
#include "stock/stock_ledger.hpp"
#include "users/session_user.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }

constexpr std::string_view kRefreshSession = "Atualize a sessão do caixa antes de concluir.";
constexpr std::string_view kTotalOutOfRange = "Total da venda fora do limite.";
constexpr std::string_view kInvalidPayments = "Pagamentos inválidos.";
constexpr int64_t kMaxSubtotalCents = 1'000'000'000'000;

// The methods' names on their payment rows, in kPaymentMethodKeys' order.
constexpr std::array<std::string_view, kMethodCount> kStoredMethods = {"DINHEIRO", "DEBITO", "CREDITO",
                                                                       "PIX",      "A_PRAZO", "CREDITO_CLIENTE"};

// Kits among the sale's products are found in chunks of this many ids,
// padded with the chunk's last one: one prepared statement for every sale.
constexpr size_t kKitChunk = 64;
constexpr std::string_view kKitProbe =
    "SELECT DISTINCT ID_PRODUTO_KIT FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT IN (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
    "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The sale's lines, kItemSlots to a statement; a slot whose product is NULL
// writes nothing. Every sale runs the same texts, prepared once per connection.
constexpr size_t kItemSlots = 32;
constexpr size_t kItemSlotParams = 5;
const std::string& insert_items_sql() {
  static constexpr db::SlotParam shared[] = {{"V", "VENDA_ITENS.ID_VENDA"}};
  static constexpr db::SlotParam per_slot[kItemSlotParams] = {{"P", "VENDA_ITENS.ID_PRODUTO"},
                                                              {"Q", "VENDA_ITENS.QUANTIDADE"},
                                                              {"U", "VENDA_ITENS.PRECO_UNITARIO"},
                                                              {"C", "VENDA_ITENS.CUSTO_UNITARIO"},
                                                              {"T", "VENDA_ITENS.TIPO_ITEM"}};
  static const std::string sql = db::statement_block(
      shared, per_slot, kItemSlots,
      "IF (:P# IS NOT NULL) THEN INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, "
      "CUSTO_UNITARIO, TIPO_ITEM) VALUES (:V, :P#, :Q#, :U#, :C#, :T#);");
  return sql;
}

// Lowers the stock of kStockSlots products (goods and kit components alike)
// and gives one row per used slot, in slot order: the product's id (NULL when
// it is gone), its stock before and after, and its cost. Updating locks the
// row, as a read WITH LOCK would; a product that comes twice sees its own
// earlier change.
constexpr size_t kStockSlots = 32;
const std::string& lower_stock_sql() {
  static constexpr db::SlotParam per_slot[] = {{"P", "ESTOQUE.ID"}, {"Q", "ESTOQUE.ESTOQUE_ATUAL"}};
  static const std::string sql = db::statement_block(
      {}, per_slot, kStockSlots,
      "IF (:P# IS NOT NULL) THEN BEGIN R_ID = NULL; R_ANTES = NULL; R_SALDO = NULL; R_CUSTO = NULL; "
      "UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)-:Q#, ULTIMA_VENDA=CURRENT_DATE WHERE ID=:P# "
      "RETURNING ID, COALESCE(OLD.ESTOQUE_ATUAL,0), NEW.ESTOQUE_ATUAL, COALESCE(NEW.PRECO_CUSTO,0) "
      "INTO :R_ID, :R_ANTES, :R_SALDO, :R_CUSTO; SUSPEND; END",
      "R_ID TYPE OF COLUMN ESTOQUE.ID, R_ANTES TYPE OF COLUMN ESTOQUE.ESTOQUE_ATUAL, "
      "R_SALDO TYPE OF COLUMN ESTOQUE.ESTOQUE_ATUAL, R_CUSTO TYPE OF COLUMN ESTOQUE.PRECO_CUSTO");
  return sql;
}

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

db::ClientResult<void> insert_items(db::Tx& tx, const std::vector<ValidatedSaleItem>& items, int32_t sale_id) {
  std::vector<db::Param> p;
  for (size_t first = 0; first < items.size(); first += kItemSlots) {
    p.assign(1 + kItemSlots * kItemSlotParams, db::Param{std::monostate{}});
    p[0] = int64_t{sale_id};
    const size_t n = std::min(kItemSlots, items.size() - first);
    for (size_t k = 0; k < n; ++k) {
      const auto& i = items[first + k];
      const size_t at = 1 + k * kItemSlotParams;
      p[at] = int64_t{i.id};
      p[at + 1] = i.quantity;
      p[at + 2] = reais(i.price_cents);
      p[at + 3] = i.cost;
      p[at + 4] = i.type;
    }
    if (auto r = tx.exec(insert_items_sql(), p); !r) return r;
  }
  return {};
}

// One product whose stock the sale lowers: a good itself, or a component of
// a kit sold (a kit whose every component row is unusable is sold as itself).
struct StockLine {
  const ValidatedSaleItem* item;
  int64_t product_id;
  double quantity;
  bool component;
};

db::ClientResult<void> lower_stock(db::Tx& tx, const std::vector<ValidatedSaleItem>& items, int32_t sale_id,
                                   std::optional<int64_t> user_id) {
  // The product read tells the kits, unless the catalogue had to be read
  // without its kits table.
  const bool kits_known = std::all_of(items.begin(), items.end(), [](const auto& i) { return i.kit.has_value(); });
  std::set<int64_t> kits;
  if (kits_known) {
    for (const auto& i : items)
      if (*i.kit) kits.insert(i.id);
  } else {
    kits = kit_products(tx, items);
  }
  std::vector<StockLine> lines;
  for (const auto& i : items) {
    if (i.type != "Produto") continue;
    std::vector<catalog::KitComponent> components;
    if (kits.contains(i.id)) {
      auto read = catalog::read_kit_components(tx, i.id, i.quantity);
      if (!read) return std::unexpected(std::move(read.error()));
      components = std::move(*read);
    }
    if (components.empty()) lines.push_back({&i, int64_t{i.id}, i.quantity, false});
    for (const auto& c : components) lines.push_back({&i, c.product_id, c.quantity, true});
  }

  std::vector<json> after;
  after.reserve(lines.size());
  std::vector<db::Param> p;
  for (size_t first = 0; first < lines.size(); first += kStockSlots) {
    p.assign(kStockSlots * 2, db::Param{std::monostate{}});
    const size_t n = std::min(kStockSlots, lines.size() - first);
    for (size_t k = 0; k < n; ++k) {
      p[2 * k] = lines[first + k].product_id;
      p[2 * k + 1] = lines[first + k].quantity;
    }
    auto rows = tx.query(lower_stock_sql(), p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->size() != n) return std::unexpected(db::ClientError::other("Estoque não atualizado por completo."));
    for (auto& row : *rows) after.push_back(db::row_to_json_ms(std::move(row)));
  }

  const std::string sale_note = "Venda PDV #" + std::to_string(sale_id);
  std::vector<stock::StockMovementDec> moves;
  moves.reserve(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const StockLine& line = lines[k];
    json& r = after[k];
    if (r["R_ID"].is_null()) {
      if (line.component) continue;  // a component deleted from the catalogue
      const json& name = line.item->name;
      return std::unexpected(
          refusal("Produto não encontrado ao atualizar estoque: " + (name.is_string() ? name.get<std::string>() : "") + "."));
    }
    stock::StockMovementDec m;
    m.id_produto = line.product_id;
    m.tipo_movimento = std::string(stock::kTypeVendaPdv);
    m.quantidade = -line.quantity;
    m.id_documento = sale_id;
    m.id_usuario = user_id;
    if (!line.component) {
      // The balance the update leaves is the stored one, also when a product
      // comes twice (two of its variations).
      const double left = round3(number_of(r["R_SALDO"]));
      m.saldo_anterior = round3(left + line.quantity);
      m.saldo_posterior = left;
      m.custo_unitario = line.item->cost;
      m.origem_tipo = std::string(stock::kOriginVendaPdv);
      m.observacao = sale_note;
    } else {
      const double before = number_of(r["R_ANTES"]);
      m.saldo_anterior = before;
      m.saldo_posterior = round3(before - line.quantity);
      m.custo_unitario = number_of(r["R_CUSTO"]);
      m.origem_tipo = std::string(stock::kOriginVendaKit);
      m.observacao = sale_note + " (Kit #" + std::to_string(line.item->id) + ")";
    }
    moves.push_back(std::move(m));
  }

  // The variation's own count is a convenience of the catalogue; the
  // product's balance above is what the ledger follows.
  for (const auto& line : lines)
    if (!line.component && line.item->variation_id) {
      const db::Param vp[] = {line.quantity, *line.item->variation_id};
      (void)tx.exec("UPDATE PRODUTO_VARIACOES SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)-? WHERE ID=?", vp);
    }

  return stock::register_stock_movements_dec(tx, moves);
}

// The settings the sale follows, read together: the payment rules (null
// when not stored) and the commission rule.
struct SaleSettings {
  json finance_rules;
  CommissionConfig commission;
};

db::ClientResult<SaleSettings> read_sale_settings(db::Tx& tx) {
  auto rows = tx.query("SELECT CHAVE, VALOR FROM CONFIGURACOES WHERE CHAVE IN ('FIN_RULES', 'COMISSAO_CONFIG')");
  if (!rows) return std::unexpected(std::move(rows.error()));
  SaleSettings s;
  for (auto& row : *rows) {
    json r = db::row_to_json_ms(std::move(row));
    const json& key = r["CHAVE"];
    if (!key.is_string()) continue;
    const std::string_view k = common::trim_unicode_ws(key.get_ref<const std::string&>());
    json& value = r["VALOR"];
    if (k == "FIN_RULES") s.finance_rules = std::move(value);
    else if (k == "COMISSAO_CONFIG" && value.is_string()) s.commission = parse_commission_config(value.get<std::string>());
  }
  return s;
}

}  // namespace

db::ClientResult<json> finalize_sale(db::Tx& tx, const SaleRequest& sale, const json& user,
                                     std::string_view fingerprint) {
  // 1-2. The actor and the claim of the request id.
  const std::string& request_id = sale.request_id;
  auto actor = db::parse_id(member(user, "id"));
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (!users::checkout_permission(user, "vendas", true)) return std::unexpected(refusal(kNoSalePermission));
  auto start = db::claim_business_operation(tx, request_id, db::kActionSaleFinalize, fingerprint, *actor);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!start->proceed()) return std::move(*start->replay);

  const auto store = [&](json reply) -> db::ClientResult<json> {
    if (auto done = db::complete_business_operation(tx, *start, reply); !done)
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
      json r = db::row_to_json_ms(std::move(rows->front()));
      json finance = nullptr;
      if (r["DADOS"].is_string()) {
        finance = json::parse(r["DADOS"].get<std::string>(), nullptr, false);
        if (finance.is_discarded()) finance = nullptr;
      }
      return store(json{{"finance", std::move(finance)}, {"saleId", r["ID_VENDA"]}, {"success", true}});
    }
  }

  // 4. The open cash session, locked until the sale ends.
  const auto& session = sale.session_id;
  if (!session) return std::unexpected(refusal(kRefreshSession));
  {
    const db::Param p[] = {int64_t{*session}};
    auto row = tx.query_one("SELECT ID, STATUS FROM CAIXA_SESSOES WHERE ID=? WITH LOCK", p);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || !session_row_is_open(db::row_to_json_ms(std::move(**row))))
      return std::unexpected(refusal(kSessionClosedOrChanged));
  }

  // 5-6. Items and their subtotal.
  auto items = validate_sale_items(tx, sale, user);
  if (!items) return std::unexpected(std::move(items.error()));
  int64_t subtotal = 0;
  for (const auto& i : *items) {
    auto line = db::line_total_cents(i.price_cents, i.quantity);
    if (!line) return std::unexpected(std::move(line.error()));
    if (__builtin_add_overflow(subtotal, *line, &subtotal)) return std::unexpected(refusal(kTotalOutOfRange));
  }
  if (subtotal > kMaxSubtotalCents) return std::unexpected(refusal(kTotalOutOfRange));

  // 7. Discount.
  const auto& discount = sale.discount_cents;
  if (!discount) return std::unexpected(discount.error());
  if (*discount > subtotal) return std::unexpected(refusal("Desconto maior que o subtotal."));
  if (*discount > 0 && !is_admin_exact(user) && !json_true(member(user, "permFinanceiro")))
    return std::unexpected(refusal("Desconto exige permissão financeira ou de administrador."));
  if (*discount > 0 && !users::checkout_permission(user, "cancelar_desconto", true))
    return std::unexpected(refusal(kNoDiscountPermission));

  // 8. Payments and change, in cents.
  const PaymentAmounts& payments = sale.payments;
  if (!payments.known_keys) return std::unexpected(refusal(kInvalidPayments));
  if (!payments.total_cents) return std::unexpected(payments.total_cents.error());
  if (*payments.total_cents != subtotal)
    return std::unexpected(refusal("Total divergente dos itens. Atualize o pagamento."));
  std::array<int64_t, kMethodCount> amount{};
  int64_t paid = 0;
  for (size_t k = 0; k < kMethodCount; ++k) {
    const auto& c = payments.cents[k];
    if (!c) return std::unexpected(c.error());
    amount[k] = *c;
    if (__builtin_add_overflow(paid, *c, &paid)) return std::unexpected(refusal(kInvalidPayments));
  }
  const int64_t cash = amount[kCash];
  const int64_t credit = amount[kStoreCredit];
  const int64_t change = paid + *discount - subtotal;
  if (change < 0) return std::unexpected(refusal("Pagamento insuficiente."));
  if (change > cash) return std::unexpected(refusal("Troco permitido somente sobre dinheiro."));
  if (const auto& t = sale.change_cents; t && (!*t || **t != change))
    return std::unexpected(refusal("Troco divergente. Atualize o pagamento."));

  // 9-10. Customer and store credit. Spending credit locks the customer (after
  // the products: one lock order), so two sales cannot spend the same balance.
  std::optional<int32_t> customer;
  if (const auto& id = sale.customer_id) {
    if (!*id) return std::unexpected(id->error());
    const db::Param p[] = {int64_t{**id}};
    auto row = credit >= 1 ? tx.query_one("SELECT ID FROM CLIENTES WHERE ID=? WITH LOCK", p)
                           : tx.query_one("SELECT ID FROM CLIENTES WHERE ID=?", p);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(refusal("Cliente não encontrado."));
    customer = **id;
  }
  if (credit >= 1) {
    if (!customer) return std::unexpected(refusal("Selecione um cliente para utilizar crédito / vale-troca."));
    const db::Param p[] = {int64_t{*customer}};
    auto row = tx.query_one(
        "SELECT COALESCE(SUM(CASE WHEN TIPO = 'CREDITO' THEN VALOR WHEN TIPO = 'DEBITO' THEN -VALOR ELSE 0 END), 0) "
        "AS SALDO FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = ?",
        p);
    if (!row) return std::unexpected(std::move(row.error()));
    const double balance = *row ? number_of(db::row_to_json_ms(std::move(**row))["SALDO"]) : 0.0;
    if (reais(credit) > balance + 0.009) return std::unexpected(refusal(insufficient_credit_message(balance)));
  }

  // 11. The server's own payment plan.
  auto settings = read_sale_settings(tx);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto rules = finance_rules_of_setting(settings->finance_rules);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto plan = validate_payment_plan(*rules, payments, sale.plan, local_today());
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto principal = db::parse_money_cents(member(*plan, "principal"));
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (*principal > 0 && !customer) return std::unexpected(refusal("Selecione um cliente para a venda a prazo."));

  // 12-13. Seller, the sale row and the commission. The user's own seller
  // comes with its commission terms, read once. The sale's date and status
  // come from the column defaults.
  std::optional<SaleSeller> seller;
  if (const auto asked = sale.seller_id) {
    if (*asked > 0) seller = SaleSeller{*asked, std::nullopt};
  } else {
    seller = active_seller_for_sale(tx, int64_t{*actor});
  }
  int32_t sale_id = 0;
  {
    const db::Param customer_p = customer ? db::Param{int64_t{*customer}} : db::Param{std::monostate{}};
    const double sale_total = reais(subtotal) + number_of(member(*plan, "interest"));
    bool seller_stored = false;
    db::ClientResult<json> row = json();
    if (seller) {
      // The seller goes in with the row; a seller the row cannot take (an
      // unknown one, a table without the column) leaves the sale without it,
      // as a separate update would.
      const db::Param p[] = {customer_p, sale_total, reais(*discount), int64_t{*session}, seller->id};
      row = db::query_row_json(tx,
                               "INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, VALOR_DESCONTO, ID_SESSAO, ID_VENDEDOR) "
                               "VALUES (?,?,?,?,?) RETURNING ID",
                               p);
      seller_stored = row.has_value();
    }
    if (!seller_stored) {
      const db::Param p[] = {customer_p, sale_total, reais(*discount), int64_t{*session}};
      row = db::query_row_json(
          tx, "INSERT INTO VENDAS (ID_CLIENTE, VALOR_TOTAL, VALOR_DESCONTO, ID_SESSAO) VALUES (?,?,?,?) RETURNING ID", p);
    }
    if (!row) return std::unexpected(std::move(row.error()));
    sale_id = saturate_i32(number_of(member(*row, "ID")));
    if (seller && !seller_stored) {
      const db::Param p[] = {seller->id, int64_t{sale_id}};
      (void)tx.exec("UPDATE VENDAS SET ID_VENDEDOR = ? WHERE ID = ?", p);
    }
  }
  const json items_json = validated_items_json(*items);
  if (seller) {
    ProductRates rates;
    bool rates_known = true;
    for (const auto& i : *items) {
      if (!i.commission_rate) rates_known = false;
      else rates.emplace(i.id, *i.commission_rate);
    }
    register_sale_commission(tx, sale_id, *seller, items_json, settings->commission, rates_known ? &rates : nullptr,
                             subtotal, *discount, *principal);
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
  if (auto r = insert_items(tx, *items, sale_id); !r) return std::unexpected(std::move(r.error()));

  // 16. One payment row per method with an amount: cash net of the change,
  // the account part as the plan's total (with its surcharge).
  for (size_t k = 0; k < kMethodCount; ++k) {
    int64_t cents = amount[k];
    if (k == kCash) cents = std::max<int64_t>(cash - change, 0);
    double value = reais(cents);
    if (k == kOnAccount) value = number_of(member(*plan, "total"));
    if (!(value > 0)) continue;
    const db::Param p[] = {int64_t{sale_id}, std::string(kStoredMethods[k]), value};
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
    auto user_id = db::parse_id(member(user, "id"));
    const std::optional<int64_t> mover = user_id ? std::optional<int64_t>(*user_id) : std::nullopt;
    if (auto r = lower_stock(tx, *items, sale_id, mover); !r) return std::unexpected(std::move(r.error()));
  }

  // 19. The customer's last purchase.
  if (customer) {
    const db::Param p[] = {int64_t{*customer}};
    (void)tx.exec("UPDATE CLIENTES SET ULTIMA_VENDA = CURRENT_DATE WHERE ID = ?", p);
  }

  // 20-21.
  return store(json{{"finance", std::move(*plan)}, {"saleId", sale_id}, {"success", true}});
}

json finalize_sale_request(const db::DbPool& pool, const SaleRequest& sale, const json& user,
                           std::string_view fingerprint) {
  const auto fail = [](std::string message) {
    return json{{"message", std::move(message)}, {"success", false}, {"uncertain", false}};
  };
  if (member(user, "id").is_null()) return fail("Autentique-se novamente.");
  if (auto v33 = db::ensure_estoque_v33(pool); !v33) return fail(v33.error());
  // The sale goes on without these: each only adds optional columns and tables.
  if (sale.store_credit > 0) (void)ensure_loyalty_schema(pool);
  (void)ensure_sellers_schema(pool);
  (void)catalog::ensure_catalog_extras_schema(pool);

  // Read committed: checkouts of one session then meet only on its row lock
  // and on the products they share; such a meeting is run again.
  auto r = with_transaction_retrying(pool, db::CLAIMING_TX_OPTIONS, 2,
                                     [&](db::Tx& tx) { return finalize_sale(tx, sale, user, fingerprint); });
  if (!r) return db::app_error_text(r.error());
  return std::move(*r);
}

}  // namespace qv::sales

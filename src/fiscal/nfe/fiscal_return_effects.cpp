/*
 * Carries out what follows a return note: returned quantities go back into stock with a movement
 * each, and at most one money step is taken. The JSON is first reduced to a checked request, then
 * the user's permission is tested, then the schemas are ensured, and only then does the claimed
 * write begin. Stock and money run in that order on the one transaction it supplies, and a failure
 * in either is returned to it. A money step that lacks its amount, sale or customer is no failure;
 * it reports that no action was taken.
 */
#include "fiscal/nfe/fiscal_return_effects.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/db_error.hpp"
#include "db/claimed_write.hpp"
#include "fiscal/column_values.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "sales/loyalty_credit.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::fiscal {

namespace {

// Also the answer when an action was chosen but its amount or id is missing.
constexpr std::string_view kNoAction = "Nenhuma ação financeira selecionada.";
constexpr std::string_view kNoPermission = "Esta operação exige permissão financeira.";
constexpr std::string_view kBadMoney = "Valor monetário inválido.";
constexpr std::string_view kBadQuantity = "Quantidade inválida para devolução.";
constexpr std::string_view kPrefix = "Devolução NF-e - ";
constexpr std::string_view kStockType = "DEVOLUCAO_VENDA";
constexpr std::string_view kOrigin = "DEVOLUCAO_NFE";
// The largest amount the finance operations take, in reais.
constexpr double kMaxReais = 10'000'000'000.0;

// None stands for a skipped action and for any text action_of does not know.
enum class Action { None, Payable, CancelInstalments, CashWithdrawal, Credit };

// Once in the request's list, the product is above zero and the quantity is positive and rounded
// to three decimals.
struct ReturnedItem {
  int64_t product = 0;
  double quantity = 0;
};

// The payload after checking and defaulting. Money is kept in whole cents so that tests against
// zero are exact, and ids of 0 mean "not given".
struct ReturnRequest {
  bool move_stock = true;
  std::vector<ReturnedItem> items;  // only those to put back
  std::string action_text;
  Action action = Action::None;
  int64_t total_cents = 0;
  int64_t customer = 0;
  int64_t sale = 0;
  std::string note;
  std::optional<int64_t> user_id;
};

// A missing key or a non-object yields a shared null, so lookups can be chained through absent
// levels. The result refers into the argument, which must outlive it.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A JSON integer that fits a signed 64-bit value; 0 for anything else.
int64_t integer_or_zero(const json& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned values as well, and a
  // value above INT64_MAX would then wrap to a negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// A JSON integer, or decimal digits with an optional sign; 0 otherwise.
int64_t product_id(const json& item) {
  // The first key present decides: with "idProduto" there, "codigo" is not looked at, whatever the
  // value.
  const json* v = nullptr;
  for (const char* key : {"idProduto", "codigo"})
    if (item.is_object() && item.contains(key)) {
      v = &item[key];
      break;
    }
  if (!v) return 0;
  if (!v->is_string()) return integer_or_zero(*v);
  const std::string& t = v->get_ref<const std::string&>();
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Covers both the empty text and a lone sign, so t[0] can be read at the end.
  if (i == t.size()) return 0;
  int64_t n = 0;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return 0;
    // Tested before multiplying, since signed overflow is undefined. At n = 922337203685477580 a
    // next digit 7 just fits, while an 8 lowers the limit to ...579 and gives 0.
    if (n > (INT64_MAX - (t[j] - '0')) / 10) return 0;
    n = n * 10 + (t[j] - '0');
  }
  return t[0] == '-' ? -n : n;
}

// Compares exactly; read_request has already trimmed and upper-cased the text.
Action action_of(std::string_view a) {
  if (a == "GERAR_CONTAS_PAGAR" || a == "CONTAS_PAGAR") return Action::Payable;
  if (a == "CANCELAR_PARCELAS") return Action::CancelInstalments;
  if (a == "RETIRAR_CAIXA") return Action::CashWithdrawal;
  if (a == "GERAR_CREDITO" || a == "CREDITO_CLIENTE") return Action::Credit;
  return Action::None;
}

// Only an infinite quantity or a bad total refuses the request. Other odd values are dropped or
// take a default.
std::expected<ReturnRequest, std::string> read_request(const json& payload) {
  ReturnRequest r;
  const json& move = member(payload, "movimentarEstoque");
  // Stock moves unless the flag is explicitly false.
  r.move_stock = move.is_boolean() ? move.get<bool>() : true;
  const json& items = member(payload, "itens");
  if (r.move_stock && items.is_array()) {
    for (const auto& item : items) {
      ReturnedItem it{product_id(item), arg_f64_or(item, "quantidade", 0.0)};
      if (it.product <= 0) continue;
      if (std::isinf(it.quantity)) return std::unexpected(std::string(kBadQuantity));
      // Written as a negation so that NaN is dropped together with zero and negative quantities.
      if (!(it.quantity > 0)) continue;
      it.quantity = stock::round_qty3(it.quantity);
      // Rounding can bring a small quantity down to nothing: 0.0004 becomes 0, so it is tested
      // again.
      if (it.quantity > 0) r.items.push_back(it);
    }
  }
  const json& action = member(payload, "acaoFinanceira");
  r.action_text = action.is_string() ? common::ascii_upper(common::trim_unicode_ws(action.get_ref<const std::string&>()))
                                     : std::string("PULAR");
  r.action = action_of(r.action_text);
  const double total = arg_f64_or(payload, "valorTotal", 0.0);
  // Checked even when no money step is chosen. The upper bound also keeps the cents at or below
  // 10^12, well within 64 bits.
  if (!std::isfinite(total) || total < 0 || total > kMaxReais) return std::unexpected(std::string(kBadMoney));
  // 19.99 * 100 is 1998.9999999999998 in a double; llround gives 1999 where a plain cast would
  // give 1998.
  r.total_cents = std::llround(common::round_cents(total) * 100.0);
  r.customer = integer_or_zero(member(payload, "clienteId"));
  r.sale = integer_or_zero(member(payload, "vendaId"));
  const json& note = member(payload, "observacao");
  r.note = note.is_string() ? note.get<std::string>() : std::string("Devolução de NF-e");
  const json& id = member(member(payload, "user"), "id");
  if (id.is_number_integer()) r.user_id = integer_or_zero(id);
  return r;
}

// Administrators and the coarse finance flag; otherwise the permission the
// same money takes elsewhere: a payable the payables key, instalments and
// customer credit the receivables key, the cash the checkout's withdrawal key.
bool may_move_money(const json& user, Action action) {
  const json& privilege = member(user, "privilegio");
  if (privilege.is_string()) {
    const std::string p = common::to_lower_unicode(common::trim_unicode_ws(privilege.get_ref<const std::string&>()));
    if (p == "admin" || p == "administrador") return true;
  }
  // Flags may be stored as true or as the integer 1; a text "1" grants nothing.
  auto granted = [](const json& v) {
    return (v.is_boolean() && v.get<bool>()) || (v.is_number_integer() && v.get<int64_t>() == 1);
  };
  if (granted(member(user, "permFinanceiro"))) return true;
  // An absent branch of the tree reads as null and so grants nothing.
  const json& tree = member(user, "permissoes");
  const json& finance = member(member(tree, "gestao"), "financeiro");
  switch (action) {
    case Action::Payable:
      return granted(member(finance, "contas_pagar"));
    case Action::CancelInstalments:
    case Action::Credit:
      return granted(member(finance, "contas_receber"));
    case Action::CashWithdrawal:
      return granted(member(member(tree, "pdv"), "sangria_suprimento"));
    // A return that only moves stock needs no finance permission.
    case Action::None:
      return true;
  }
  return false;
}

// The machine's local date in the ISO form that the payable's CAST expects.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::string reais(int64_t cents) { return common::format_amount_br(static_cast<double>(cents) / 100.0); }

// Returns how many items were put back, which is lower than the number requested when a product is
// no longer found.
db::ClientResult<int64_t> put_back_stock(db::Tx& tx, const ReturnRequest& r) {
  std::vector<stock::StockMovementDec> moves;
  moves.reserve(r.items.size());
  // A product listed twice is handled twice, and the second pass reads the first one's update:
  // with 10 in stock, returns of 2 and 3 record 10 to 12, then 12 to 15.
  for (const auto& item : r.items) {
    const db::Param key[] = {item.product};
    // The lock keeps the balance just read valid until the transaction ends; without it a sale in
    // between would be overwritten by the absolute value written below.
    auto row = tx.query_one(
        "SELECT COALESCE(ESTOQUE_ATUAL, 0), COALESCE(PRECO_CUSTO, 0) FROM ESTOQUE WHERE ID = ? WITH LOCK", key);
    if (!row) return std::unexpected(std::move(row.error()));
    // A product no longer in the catalogue has no stock to return to.
    if (!*row) continue;
    const double before = column_f64(**row, 0).value_or(0.0);
    // Rounded again because the sum can pick up binary noise: 2.1 + 0.2 gives 2.3000000000000003.
    const double after = stock::round_qty3(before + item.quantity);
    const db::Param up[] = {after, item.product};
    if (auto u = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? WHERE ID = ?", up); !u)
      return std::unexpected(std::move(u.error()));
    stock::StockMovementDec m;
    m.id_produto = item.product;
    m.tipo_movimento = std::string(kStockType);
    m.quantidade = item.quantity;
    m.saldo_anterior = before;
    m.saldo_posterior = after;
    m.custo_unitario = column_f64(**row, 1).value_or(0.0);
    m.id_usuario = r.user_id;
    m.origem_tipo = std::string(kOrigin);
    // Without a sale the movement simply carries no document id.
    if (r.sale > 0) m.id_documento = r.sale;
    m.observacao = r.note;
    moves.push_back(std::move(m));
  }
  if (!moves.empty())
    if (auto w = stock::register_stock_movements_dec(tx, moves); !w) return std::unexpected(std::move(w.error()));
  return static_cast<int64_t>(moves.size());
}

// Each case either returns its own message or breaks out to the shared "no action" text at the
// end.
db::ClientResult<std::string> financial_step(db::Tx& tx, const ReturnRequest& r) {
  const std::string described = std::string(kPrefix) + r.note;
  const double amount = static_cast<double>(r.total_cents) / 100.0;
  switch (r.action) {
    case Action::None:
      break;
    case Action::Payable: {
      // A zero total is not an error; the stock part still stands.
      if (r.total_cents <= 0) break;
      // The description column holds 255 characters; the observation keeps
      // the user's whole text.
      const db::Param p[] = {common::first_chars(described, 255), amount, today(), common::first_chars(r.note, 1000)};
      if (auto w = tx.exec(
              "INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, OBSERVACAO) "
              "VALUES (?, ?, CAST(? AS DATE), 'PENDENTE', ?)",
              p);
          !w)
        return std::unexpected(std::move(w.error()));
      return fmt::format("Conta a pagar de R$ {} gerada para reembolso.", reais(r.total_cents));
    }
    case Action::CancelInstalments: {
      // The amount is not used here: the sale's open instalments are cancelled whatever the total.
      if (r.sale < 1) break;
      // The text is cut to 200 characters here, 255 for a payable and 500 for a withdrawal.
      const db::Param p[] = {common::first_chars(described, 200), r.sale};
      if (auto w = tx.exec(
              "UPDATE CONTAS_RECEBER SET STATUS = 'CANCELADO', CANCELADA_EM = CURRENT_TIMESTAMP, "
              "MOTIVO_CANCELAMENTO = ? WHERE ID_VENDA = ? AND UPPER(TRIM(STATUS)) IN "
              "('ABERTO', 'PENDENTE', 'PAGO_PARCIAL', 'PARCIAL')",
              p);
          !w)
        return std::unexpected(std::move(w.error()));
      return fmt::format("Parcelas em aberto da venda #{} canceladas.", r.sale);
    }
    case Action::CashWithdrawal: {
      if (r.total_cents <= 0) break;
      // The session's row held until the commit: it cannot close under the withdrawal.
      auto session = tx.query_one(
          "SELECT FIRST 1 ID FROM CAIXA_SESSOES WHERE UPPER(STATUS) = 'ABERTO' ORDER BY ID DESC WITH LOCK");
      if (!session) return std::unexpected(std::move(session.error()));
      // With no open session the withdrawal is skipped, not failed, so the stock return goes
      // through and the message tells the user.
      if (!*session) return std::string("Nenhum caixa aberto para registrar retirada.");
      const int64_t id = column_i64(**session, 0);
      const db::Param p[] = {id, amount, r.user_id ? db::Param{*r.user_id} : db::Param{},
                             common::first_chars(described, 500)};
      if (auto w = tx.exec(
              "INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO, TIPO, VALOR, ID_USUARIO, OBSERVACAO, DATA_HORA) "
              "VALUES (?, 'SANGRIA', ?, ?, ?, CURRENT_TIMESTAMP)",
              p);
          !w)
        return std::unexpected(std::move(w.error()));
      return fmt::format("Sangria de R$ {} registrada na sessão de caixa #{}.", reais(r.total_cents), id);
    }
    case Action::Credit: {
      if (r.customer < 1 || r.total_cents <= 0) break;
      // The credit movement holds a 32-bit customer id. A larger one is refused before the cast
      // below could turn it into another customer's.
      if (r.customer > INT32_MAX)
        return std::unexpected(db::sale_validation_error(fmt::format("Cliente #{} não encontrado.", r.customer)));
      const db::Param p[] = {amount, r.customer};
      auto updated = tx.exec_count("UPDATE CLIENTES SET SALDO_CREDITO = COALESCE(SALDO_CREDITO, 0) + ? WHERE ID = ?", p);
      if (!updated) return std::unexpected(std::move(updated.error()));
      // An update that matches no row is no database error, so the count is what reveals an
      // unknown customer. Returned as an error, it fails the stock part as well.
      if (*updated == 0)
        return std::unexpected(db::sale_validation_error(fmt::format("Cliente #{} não encontrado.", r.customer)));
      // Records the same amount that was just added to the balance, on the same transaction, so
      // the history and the balance agree.
      sales::CreditMovement m;
      m.customer_id = static_cast<int32_t>(r.customer);
      m.kind = std::string(sales::kMovCredito);
      m.origin = std::string(kOrigin);
      if (r.sale > 0) m.origin_id = r.sale;
      m.amount = amount;
      m.note = r.note;
      m.user_id = r.user_id;
      if (auto w = sales::register_credit_movement(tx, m); !w) return std::unexpected(std::move(w.error()));
      return fmt::format("Crédito de R$ {} adicionado ao cliente #{}.", reais(r.total_cents), r.customer);
    }
  }
  // Reached by None and by each case that broke out for want of an amount or id.
  return std::string(kNoAction);
}

}  // namespace

// Malformed input is refused first, then missing permission, both before the database is touched.
std::expected<json, std::string> apply_return_note_effects(const db::DbPool& pool, const json& payload) {
  auto request = read_request(payload);
  if (!request) return std::unexpected(std::move(request.error()));
  // Checked before anything is claimed: a refused user leaves no claimed id.
  if (!may_move_money(member(payload, "user"), request->action))
    return std::unexpected(std::string(kNoPermission));
  // Both schemas are ensured on the pool before the write opens its transaction.
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(std::move(s.error()));
  if (auto s = sales::ensure_loyalty_schema(pool); !s) return std::unexpected(std::move(s.error()));
  const ReturnRequest& r = *request;
  return db::run_claimed_write(pool, db::kActionReturnNoteEffects, payload, [&](db::Tx& tx) -> db::ClientResult<json> {
    auto count = put_back_stock(tx, r);
    if (!count) return std::unexpected(std::move(count.error()));
    auto message = financial_step(tx, r);
    if (!message) return std::unexpected(std::move(message.error()));
    // The action is echoed as normalised text, so a payload that named none gets "PULAR" back.
    return json{{"success", true},
                {"estoqueItensDevolvidos", *count},
                {"acaoFinanceira", r.action_text},
                {"financeiroMensagem", std::move(*message)}};
  });
}

}  // namespace qv::fiscal

/*
 * Takes back what closing a service order did, or cancels an order, with one function serving both
 * and a flag choosing the outcome. It checks the right, claims the operation, then locks the order
 * and its receivables, and the refusals come before the first change to stock or money. After
 * that, parts return to stock through the ledger, receivables and commissions are cancelled,
 * on-account payments are deleted and the new status is written. Parts must be returned before the
 * line snapshots are cleared, because the return reads them. The reply is stored with the claim,
 * so a repeated request gets it back.
 */
#include "service_orders/os_reopen.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "sales/sellers_commission.hpp"
#include "service_orders/os_readers.hpp"
#include "service_orders/os_save.hpp"
#include "service_orders/os_status.hpp"
#include "stock/stock_ledger.hpp"

namespace qv::service_orders {

namespace {

constexpr std::string_view kNoRight = "Cancelamento ou reabertura exige permissão financeira ou de administrador.";
constexpr std::string_view kNotFound = "Documento não encontrado.";
constexpr std::string_view kInstalmentsReceived =
    "Existem parcelas recebidas. Concilie e estorne os recebimentos antes de cancelar ou reabrir.";
constexpr std::string_view kInstalmentsRenegotiated =
    "OS com parcelas renegociadas não pode ser reaberta ou cancelada.";
constexpr std::string_view kPaymentsReceived =
    "OS com pagamentos registrados. Efetue o estorno financeiro antes de cancelar ou reabrir.";

std::unexpected<db::ClientError> refuse(std::string_view message) {
  return std::unexpected(db::sale_validation_error(message));
}
std::unexpected<db::ClientError> pass(db::ClientError e) { return std::unexpected(std::move(e)); }

// Null, unreadable text and non-finite numbers all become 0, so an amount that is not set counts
// as nothing received and nothing discounted.
double number_of(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : 0.0;
  }
  if (v.is_string()) return common::parse_decimal_br(v.get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

// The parts of a closed order go back to stock, in ascending product id; the
// update locks each product row and answers its stored balance before and
// after, so the movement records balances that were.
db::ClientResult<void> return_parts(db::Tx& tx, int32_t os_id, const json& user, const std::string& reason,
                                    bool reopen) {
  const db::Param key[] = {int64_t{os_id}};
  // Type and cost recorded on the line win over the product's current ones. Reopening sets both to
  // NULL later on, so this read has to come before that update.
  auto lines = db::query_all_rows(
      tx, "SELECT i.ID_PRODUTO,i.QUANTIDADE,COALESCE(i.TIPO_ITEM,p.TIPO) AS TIPO,"
          "COALESCE(i.CUSTO_UNITARIO,p.PRECO_CUSTO,0) AS CUSTO FROM ORDENS_SERVICO_ITENS i JOIN ESTOQUE p ON "
          "p.ID=i.ID_PRODUTO WHERE i.ID_OS=? ORDER BY i.ID_PRODUTO",
      key);
  if (!lines) return pass(std::move(lines.error()));
  // A user id that does not parse leaves the movement without a user; it does not stop the return.
  auto actor = db::parse_id(member(user, "id"));
  const std::optional<int64_t> mover = actor ? std::optional<int64_t>(*actor) : std::nullopt;
  const std::string id = std::to_string(os_id);
  // A given reason replaces the fixed text: order 12 with reason "erro" is noted as "OS #12:
  // erro".
  const std::string note = !reason.empty() ? "OS #" + id + ": " + reason
                           : reopen        ? "Estorno de peças por reabertura da OS #" + id
                                           : "Estorno de peças por cancelamento da OS #" + id;
  std::vector<stock::StockMovementDec> moves;
  for (const json& l : *lines) {
    // Lines of another type, or of a type that cannot be read, are passed over.
    if (common::normalize_item_type(member(l, "TIPO")) != std::optional<std::string>("Produto")) continue;
    // Stock moves in whole units: a stored quantity of 2.9 returns 2.
    const double qty = std::trunc(number_of(member(l, "QUANTIDADE")));
    const int64_t pid = static_cast<int64_t>(std::trunc(number_of(member(l, "ID_PRODUTO"))));
    const db::Param u[] = {qty, pid};
    auto r = db::query_row_json(tx,
                                "UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)+? WHERE ID=? RETURNING ID, "
                                "COALESCE(OLD.ESTOQUE_ATUAL,0) AS ANTES, NEW.ESTOQUE_ATUAL AS DEPOIS",
                                u);
    if (!r) return pass(std::move(r.error()));
    // A reply without an ID means no product row was updated, so there are no balances to record.
    if (member(*r, "ID").is_null()) continue;
    stock::StockMovementDec m;
    m.id_produto = pid;
    m.tipo_movimento = "CANCELAMENTO_OS";
    m.quantidade = qty;
    m.id_documento = os_id;
    m.saldo_anterior = number_of(member(*r, "ANTES"));
    m.saldo_posterior = number_of(member(*r, "DEPOIS"));
    m.custo_unitario = number_of(member(l, "CUSTO"));
    m.id_usuario = mover;
    m.origem_tipo = std::string(stock::kOriginOs);
    m.observacao = note;
    moves.push_back(std::move(m));
  }
  if (moves.empty()) return {};
  return stock::register_stock_movements_dec(tx, moves);
}

}  // namespace

bool any_instalment_received(const std::vector<json>& rows) {
  for (const json& r : rows)
    if (number_of(member(r, "VALOR_RECEBIDO")) > 0) return true;
  return false;
}

bool any_payment_received(const std::vector<json>& rows) {
  for (const json& r : rows) {
    const std::string method = common::ascii_upper(common::trim_unicode_ws(json_text_or_empty(member(r, "METODO"))));
    // An on-account row does not block, whatever its value: reopen_or_cancel_os deletes such rows
    // itself further down.
    if (method != "A_PRAZO" && number_of(member(r, "VALOR")) > 0) return true;
  }
  return false;
}

// Nothing is committed or rolled back here. An error after the first update leaves the earlier
// ones in place, so the caller has to roll the transaction back.
db::ClientResult<json> reopen_or_cancel_os(db::Tx& tx, const json& input, const json& user,
                                           std::string_view fingerprint, bool reopen) {
  // 1-2. The right, before the claim; the reason.
  const json& fin = member(user, "permFinanceiro");
  // The flag must be the JSON value true; a 1 or the text "true" gives no right.
  if (!is_exact_administrator(user) && !(fin.is_boolean() && fin.get<bool>())) return refuse(kNoRight);
  // The reason is optional. It is trimmed before the cut to 500 characters, so leading spaces do
  // not use up the limit, and it ends up in the stock notes and the commission cancellation.
  std::string reason = std::string(
      common::trim_unicode_ws(common::json_value_as_text(member(input, "motivo")).value_or("")));
  reason = common::first_chars(reason, 500);

  // 3. The claim.
  auto start = db::begin_business_operation(tx, reopen ? db::kActionOsReopen : db::kActionOsCancel, input, user,
                                            fingerprint);
  if (!start) return pass(std::move(start.error()));
  // A request that may not proceed gets the stored reply, and nothing below runs a second time.
  if (!start->proceed()) return std::move(*start->replay);
  // Both successful exits go through here, so the claim is completed with the very reply the
  // caller receives.
  const auto store = [&](json reply) -> db::ClientResult<json> {
    if (auto done = db::complete_business_operation(tx, *start, reply); !done) return pass(std::move(done.error()));
    return reply;
  };

  // 4-5. The order, locked.
  const json& id_value = member(input, "id").is_null() ? member(input, "osId") : member(input, "id");
  // "osId" is read only when "id" is null.
  auto os = db::parse_id(id_value);
  if (!os) return pass(std::move(os.error()));
  const int32_t os_id = *os;
  const db::Param key[] = {int64_t{os_id}};
  json order;
  {
    // save_service_order locks this same row for an edit, so an edit and a reopening of one order
    // cannot interleave.
    auto rows = db::query_all_rows(tx, "SELECT * FROM ORDENS_SERVICO WHERE ID=? WITH LOCK", key);
    if (!rows) return pass(std::move(rows.error()));
    if (rows->empty()) return refuse(kNotFound);
    order = std::move(rows->front());
  }

  // 6. Already in the target state.
  const std::string status = json_text_or_empty(member(order, "STATUS"));
  // The trimmed upper-case status decides two things: whether a cancel is already done, and
  // whether parts go back. ENTREGUE and FINALIZADA return parts by themselves, a no-repair status
  // only with an exit date. An open order can be cancelled too, with no parts to return.
  const std::string upper = common::to_upper_unicode(std::string(common::trim_unicode_ws(status)));
  const bool has_exit = !member(order, "DATA_SAIDA").is_null();
  if (reopen ? !is_os_closed_status(status, has_exit) : upper == "CANCELADA")
    return store(json{{"alreadyApplied", true}, {"success", true}});

  // 7-8. Money received blocks both. Locked as they are read: an instalment
  // received between this read and the cancellation below would otherwise
  // leave its money on a cancelled receivable. A renegotiation locks them too
  // before it marks them.
  auto receivables = db::query_all_rows(
      tx, "SELECT ID,VALOR_RECEBIDO,STATUS,NOVO_DOCUMENTO FROM CONTAS_RECEBER WHERE ID_OS=? ORDER BY ID WITH LOCK",
      key);
  if (!receivables) return pass(std::move(receivables.error()));
  // A renegotiated instalment's debt lives on in titles that are not the
  // order's: undoing the order would leave the customer owing them for parts
  // taken back.
  for (const json& r : *receivables)
    if (!trimmed_member(r, "NOVO_DOCUMENTO").empty())
      return refuse(kInstalmentsRenegotiated);
  if (any_instalment_received(*receivables)) return refuse(kInstalmentsReceived);
  {
    auto payments = db::query_all_rows(tx, "SELECT METODO,VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS=?", key);
    if (!payments) return pass(std::move(payments.error()));
    if (any_payment_received(*payments)) return refuse(kPaymentsReceived);
  }

  // 9. The parts, when they had left stock.
  if (upper == "ENTREGUE" || upper == "FINALIZADA" || (has_exit && is_os_no_repair_status(status)))
    if (auto r = return_parts(tx, os_id, user, reason, reopen); !r) return pass(std::move(r.error()));

  // 10-12. Receivables, commissions, the on-account payments.
  for (const json& r : *receivables) {
    // The rows updated are the ones locked and checked above, by id.
    const db::Param p[] = {common::arg_i64(r, "ID")};
    if (auto u = tx.exec("UPDATE CONTAS_RECEBER SET STATUS='CANCELADO' WHERE ID=?", p); !u) return pass(std::move(u.error()));
  }
  sales::cancel_os_commissions(tx, os_id, reason);
  // A row of another method can remain only if its value is not above 0, since a positive one was
  // refused earlier.
  if (auto r = tx.exec("DELETE FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS=? AND UPPER(TRIM(METODO))='A_PRAZO'", key); !r)
    return pass(std::move(r.error()));

  // 13. The new state.
  {
    // Raising ROW_VERSION makes an edit that was loaded before this change fail the revision check
    // in save_service_order.
    const db::Param p[] = {std::string(reopen ? "Na fila" : "Cancelada"), int64_t{os_id}};
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET STATUS=?,ROW_VERSION=ROW_VERSION+1 WHERE ID=?", p); !r)
      return pass(std::move(r.error()));
  }
  if (!reopen) {
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA=CURRENT_TIMESTAMP WHERE ID=?", key); !r)
      return pass(std::move(r.error()));
  } else {
    // The total is worked out again from the lines. Lines of 2 × 50.00 and 1 × 30.00 give 130.00,
    // and a stored discount of 10.00 leaves 120.00; a discount above the subtotal leaves 0, not a
    // negative total.
    auto sub = db::query_all_rows(
        tx, "SELECT COALESCE(SUM(QUANTIDADE * PRECO_UNITARIO), 0) AS SUBTOTAL FROM ORDENS_SERVICO_ITENS WHERE ID_OS=?",
        key);
    if (!sub) return pass(std::move(sub.error()));
    const double subtotal = sub->empty() ? 0.0 : number_of(member(sub->front(), "SUBTOTAL"));
    const double discount = number_of(member(order, "VALOR_DESCONTO"));
    if (auto r = tx.exec("DELETE FROM FINANCE_TERMS WHERE ID_OS=?", key); !r) return pass(std::move(r.error()));
    const db::Param p[] = {common::round_cents(std::max(subtotal - discount, 0.0)), int64_t{os_id}};
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO SET DATA_SAIDA=NULL,VALOR_TOTAL=? WHERE ID=?", p); !r)
      return pass(std::move(r.error()));
    // With these NULL, the order's parts follow the product's current type and cost again. It must
    // stay after return_parts, which needs the recorded values.
    if (auto r = tx.exec("UPDATE ORDENS_SERVICO_ITENS SET CUSTO_UNITARIO=NULL,TIPO_ITEM=NULL WHERE ID_OS=?", key); !r)
      return pass(std::move(r.error()));
  }
  return store(json{{"success", true}});
}

}  // namespace qv::service_orders

/*
 * Cancels a sale and undoes its effects: goods return to stock, cash leaves the drawer, store
 * credit goes back, and receivables and commissions are cancelled. cancel_sale does it all on the
 * one transaction it is given, first checking the user, then claiming the request id, then locking
 * session, sale and receivables before it writes. Its refusals on those rows come before the first
 * stock change. cancel_sale_entry supplies the transaction with retries, reads the column lengths
 * beforehand and turns an error into the reply. Amounts are added and compared as whole cents and
 * become decimals only when written.
 */
#include "sales/sale_cancel.hpp"

#include <cmath>
#include <limits>

#include "catalog/product_kits.hpp"
#include "common/json_args.hpp"
#include "common/money.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "sales/checkout_permissions.hpp"
#include "sales/sellers_commission.hpp"
#include "sales/tx_retry.hpp"
#include "stock/stock_ledger.hpp"
#include "users/session_user.hpp"

namespace qv::sales {

namespace {

const json& member(const json& v, std::string_view key) { return common::json_member(v, key); }
using common::first_chars;


// Quantities are kept to three decimals; this removes binary noise from sums, so 0.1 + 0.2 is
// recorded as 0.3.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }


// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so both are
// caught first: 3e9 gives 2147483647 and NaN gives 0. Fractions are cut, 7.9 to 7.
int32_t saturate_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// A value that has no text form becomes an empty string, so callers treat absent and empty alike.
std::string text_of(const json& v) { return common::json_value_as_text(v).value_or(std::string()); }

db::ClientError refusal(std::string_view m) { return db::sale_validation_error(m); }

// An amount that cannot be read counts as 0 in the payment sums. The sale's total and discount do
// not go through here: an unreadable one stops the cancellation.
int64_t cents_or_zero(const json& v) { return db::parse_money_cents(v).value_or(0); }

// Records the reply against the claimed request before handing it back. If that write fails, the
// caller gets the error and not the reply.
db::ClientResult<json> store(db::Tx& tx, const db::BusinessOperationStart& claim, json reply) {
  if (auto done = db::complete_business_operation(tx, claim, reply); !done)
    return std::unexpected(std::move(done.error()));
  return reply;
}

}  // namespace

int64_t cash_payments_cents(const std::vector<json>& payment_rows) {
  int64_t sum = 0;
  for (const auto& row : payment_rows)
    if (common::trim_unicode_ws(text_of(member(row, "METODO"))) == "DINHEIRO") sum += cents_or_zero(member(row, "VALOR"));
  return sum;
}

namespace {

// The reason goes after the sale's number into the note of the cash paid
// out, which nothing cuts (the goods' return cuts its own note): one that
// would not fit is refused, naming the room the note leaves it, and the
// cancellation rolls back whole.
db::ClientResult<void> check_refund_note(const CancelNoteLengths& notes, const std::string& note, size_t added) {
  // When the column lengths could not be read, the check is skipped and the cancellation goes on.
  if (!notes.cash) return {};
  // The field entry holds a pointer to this value, so it needs a name and must live until the
  // check returns.
  const db::Param value = note;
  const db::TextField f[] = {{"OBSERVACAO", "Motivo", &value, added}};
  return db::check_text_lengths(*notes.cash, f);
}

}  // namespace

// Every error return leaves the transaction to the caller, which must not commit it: stock may
// already have been changed by then. An already cancelled sale and a repeated request are answers,
// not errors.
db::ClientResult<json> cancel_sale(db::Tx& tx, const json& input, const json& user, std::string_view fingerprint,
                                   const CancelNoteLengths& notes) {
  const json& rid = member(input, "requestId");
  const std::string request_id = rid.is_string() ? rid.get<std::string>() : std::string();
  auto actor = db::parse_id(member(user, "id"));
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (!db::valid_request_id(request_id)) return std::unexpected(refusal("Identificador da operação inválido."));
  const json& priv = member(user, "privilegio");
  const json& fin = member(user, "permFinanceiro");
  // Either condition is enough. The financial permission must be a JSON true; a 1 or the text
  // "true" does not count.
  if (!(priv.is_string() && priv.get_ref<const std::string&>() == "Administrador") &&
      !(fin.is_boolean() && fin.get<bool>()))
    return std::unexpected(refusal("Cancelamento ou reabertura exige permissão financeira ou de administrador."));
  // Asked in addition to the check above, of administrators too.
  if (!users::checkout_permission(user, "cancelar_desconto", true)) return std::unexpected(refusal(kNoCancelPermission));
  // This cut reason goes to the cash note, the receivables and the commissions; the stock note
  // below takes the text uncut.
  const std::string reason =
      first_chars(common::trim_unicode_ws(common::json_value_as_text(member(input, "motivo")).value_or("")), 500);
  // The first of id, vendaId and osId that is not null is used. An id that is present but unusable
  // is not replaced by the next one.
  const json* sale_value = &member(input, "id");
  if (sale_value->is_null()) sale_value = &member(input, "vendaId");
  if (sale_value->is_null()) sale_value = &member(input, "osId");
  auto sale_id = db::parse_id(*sale_value);
  if (!sale_id) return std::unexpected(std::move(sale_id.error()));

  auto start = db::claim_business_operation(tx, request_id, db::kActionSaleCancel, fingerprint, *actor);
  if (!start) return std::unexpected(std::move(start.error()));
  // A request already handled gets its stored reply here, before any lock or write, so sending it
  // twice does not return the goods twice.
  if (!start->proceed()) return std::move(*start->replay);

  // The open session first (a closing waits for us), then the sale.
  auto session_rows =
      db::query_all_rows(tx, "SELECT FIRST 1 ID FROM CAIXA_SESSOES WHERE STATUS='ABERTO' ORDER BY ID DESC WITH LOCK");
  if (!session_rows) return std::unexpected(std::move(session_rows.error()));
  if (session_rows->empty()) return std::unexpected(refusal("O caixa está fechado ou a sessão mudou."));
  const int32_t session_id = saturate_i32(common::json_value_as_f64(session_rows->front()["ID"]));

  const db::Param key[] = {int64_t{*sale_id}};
  auto sale_rows = db::query_all_rows(tx, "SELECT * FROM VENDAS WHERE ID=? WITH LOCK", key);
  if (!sale_rows) return std::unexpected(std::move(sale_rows.error()));
  if (sale_rows->empty()) return std::unexpected(refusal("Documento não encontrado."));
  // The row is const, and operator[] on a const json requires the key to exist. Columns that might
  // be absent are therefore read with value() or member().
  const json sale = std::move(sale_rows->front());
  // Reached when another request cancelled the sale earlier. Nothing is changed, but the claim is
  // still completed with a reply of its own.
  if (common::to_upper_unicode(common::trim_unicode_ws(text_of(sale["STATUS"]))) == "CANCELADA")
    return store(tx, *start, json{{"alreadyApplied", true}, {"success", true}});

  // Goods an exchange took back (and the credit or cash it gave) are not the
  // sale's to return again. An exchange locks this same sale row before it
  // writes, so under that lock the check sees every exchange committed.
  auto exchanges_table =
      db::query_all_rows(tx, "SELECT 1 AS N FROM RDB$RELATIONS WHERE TRIM(RDB$RELATION_NAME) = 'TROCAS_PDV'");
  if (!exchanges_table) return std::unexpected(std::move(exchanges_table.error()));
  // The catalogue is asked first because a query naming a table that does not exist would fail,
  // and a database without exchanges must still be able to cancel.
  if (!exchanges_table->empty()) {
    auto exchanged = db::query_all_rows(tx, "SELECT FIRST 1 ID FROM TROCAS_PDV WHERE ID_VENDA_ORIGEM=?", key);
    if (!exchanged) return std::unexpected(std::move(exchanged.error()));
    if (!exchanged->empty()) return std::unexpected(refusal("Venda possui troca registrada e não pode ser cancelada."));
  }

  // Locked as they are read, as a receipt locks them: an instalment received
  // between this read and the cancellation would keep its money on a
  // cancelled receivable. A renegotiation locks them too before it marks them.
  auto receivables = db::query_all_rows(
      tx,
      "SELECT ID, VALOR_RECEBIDO, STATUS, NOVO_DOCUMENTO FROM CONTAS_RECEBER WHERE ID_VENDA=? ORDER BY ID WITH LOCK",
      key);
  if (!receivables) return std::unexpected(std::move(receivables.error()));
  // A renegotiated instalment's debt lives on in titles that are not the
  // sale's: cancelling would leave the customer owing them for goods taken back.
  for (const auto& r : *receivables)
    if (!common::trim_unicode_ws(text_of(r.value("NOVO_DOCUMENTO", json()))).empty())
      return std::unexpected(refusal(
          "Venda com parcelas renegociadas não pode ser cancelada."));
  // A partly received instalment blocks the cancellation just as a fully received one does.
  for (const auto& r : *receivables)
    if (common::json_value_as_f64(r.value("VALOR_RECEBIDO", json())) > 0)
      return std::unexpected(refusal(
          "Existem parcelas recebidas. Concilie e estorne os recebimentos antes de cancelar ou reabrir."));

  auto payments = db::query_all_rows(tx, "SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA=?", key);
  if (!payments) return std::unexpected(std::move(payments.error()));
  // The type and cost stored on the item win over the product's present ones. The join leaves out
  // items whose product no longer exists. Ordering by product makes concurrent cancellations lock
  // items in the same order.
  auto items = db::query_all_rows(
      tx,
      "SELECT i.ID_PRODUTO, i.QUANTIDADE, COALESCE(i.TIPO_ITEM,p.TIPO) AS TIPO, COALESCE(p.ESTOQUE_ATUAL, 0) AS "
      "ESTOQUE_ATUAL, COALESCE(i.CUSTO_UNITARIO, p.PRECO_CUSTO, 0) AS CUSTO FROM VENDA_ITENS i JOIN ESTOQUE p ON "
      "p.ID=i.ID_PRODUTO WHERE i.ID_VENDA=? ORDER BY i.ID_PRODUTO",
      key);
  if (!items) return std::unexpected(std::move(items.error()));

  const std::string sale_text = std::to_string(*sale_id);
  const std::string raw_reason(common::trim_unicode_ws(common::json_value_as_text(member(input, "motivo")).value_or("")));
  const std::string stock_note = raw_reason.empty() ? "Estorno por cancelamento da Venda PDV #" + sale_text
                                                    : "Cancelamento Venda #" + sale_text + ": " + raw_reason;

  // Goods back into stock, in ascending product id; every balance is the
  // stored one at the moment of its own change.
  for (auto& item : *items) {
    const auto type = common::normalize_item_type(item["TIPO"]);
    // Services and items of an unrecognised type hold no stock and are passed over.
    if (!type || *type != "Produto") continue;
    auto product = db::parse_id(item["ID_PRODUTO"]);
    if (!product) return std::unexpected(std::move(product.error()));
    const double quantity = common::json_value_as_f64(item["QUANTIDADE"]);
    // An empty list means a plain product. For a kit the item's quantity goes in here, so
    // c.quantity is used below without multiplying again.
    auto read = catalog::read_kit_components(tx, *product, quantity);
    if (!read) return std::unexpected(std::move(read.error()));
    const auto& components = *read;
    if (!components.empty()) {
      for (const auto& c : components) {
        const db::Param ck[] = {c.product_id};
        // Locked before the balance is read, so that saldo_anterior is really the balance the
        // update starts from: 10 before and 2 returned are recorded as 12 after.
        auto row = tx.query_one(
            "SELECT COALESCE(ESTOQUE_ATUAL,0) AS ESTOQUE_ATUAL, COALESCE(PRECO_CUSTO,0) AS PRECO_CUSTO FROM ESTOQUE "
            "WHERE ID = ? WITH LOCK",
            ck);
        if (!row) return std::unexpected(std::move(row.error()));
        // A component whose product row is gone is skipped without a movement; the rest of the kit
        // still comes back.
        if (!*row) continue;
        const json r = db::row_to_json_ms(std::move(**row));
        const double before = common::json_value_as_f64(r["ESTOQUE_ATUAL"]);
        const db::Param up[] = {c.quantity, c.product_id};
        if (auto u = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)+? WHERE ID=?", up); !u)
          return std::unexpected(std::move(u.error()));
        stock::StockMovementDec m;
        m.id_produto = c.product_id;
        m.tipo_movimento = std::string(stock::kTypeCancelamentoVenda);
        m.quantidade = c.quantity;
        m.id_documento = *sale_id;
        m.saldo_anterior = before;
        m.saldo_posterior = round3(before + c.quantity);
        m.custo_unitario = common::json_value_as_f64(r["PRECO_CUSTO"]);
        m.id_usuario = *actor;
        m.origem_tipo = std::string(stock::kOriginVendaKit);
        m.observacao = stock_note;
        if (auto w = stock::register_stock_movement_dec(tx, m); !w) return std::unexpected(std::move(w.error()));
      }
      // Only the components move. The kit's own product gets neither a balance change nor a
      // movement.
      continue;
    }
    // The balance is read back from the update itself: a product that came
    // back earlier in this cancellation as a kit component is counted.
    const db::Param up[] = {quantity, int64_t{*product}};
    auto row = db::query_row_json(
        tx, "UPDATE ESTOQUE SET ESTOQUE_ATUAL=COALESCE(ESTOQUE_ATUAL,0)+? WHERE ID=? RETURNING ESTOQUE_ATUAL", up);
    if (!row) return std::unexpected(std::move(row.error()));
    const double after = round3(common::json_value_as_f64(member(*row, "ESTOQUE_ATUAL")));
    stock::StockMovementDec m;
    m.id_produto = *product;
    m.tipo_movimento = std::string(stock::kTypeCancelamentoVenda);
    m.quantidade = quantity;
    m.id_documento = *sale_id;
    // Worked back from the balance the update returned: 12 after a return of 2 means 10 before.
    m.saldo_anterior = round3(after - quantity);
    m.saldo_posterior = after;
    m.custo_unitario = common::json_value_as_f64(item["CUSTO"]);
    m.id_usuario = *actor;
    m.origem_tipo = std::string(stock::kOriginVendaPdv);
    m.observacao = stock_note;
    if (auto w = stock::register_stock_movement_dec(tx, m); !w) return std::unexpected(std::move(w.error()));
  }

  // Cash back to the customer: a sale of the open session simply stops
  // counting there; one of an earlier session is paid out of this drawer.
  int64_t paid = 0;
  // Counts every method, since change is whatever all the payments together exceed the amount due
  // by.
  for (const auto& p : *payments) paid += cents_or_zero(member(p, "VALOR"));
  const int64_t cash = cash_payments_cents(*payments);
  auto total = db::parse_money_cents(sale["VALOR_TOTAL"]);
  if (!total) return std::unexpected(std::move(total.error()));
  auto discount = db::parse_money_cents(sale.value("VALOR_DESCONTO", json()));
  if (!discount) return std::unexpected(std::move(discount.error()));
  // The total is before discount. With a total of 100.00, a discount of 10.00 and 100.00 paid in
  // cash, the change is 10000 + 1000 - 10000 = 1000 cents and the refund 9000. An underpaid sale
  // gives 0, not negative change.
  const int64_t change = std::max<int64_t>(paid + *discount - *total, 0);
  const int64_t refund = cash - change;
  bool same_session = false;
  if (const json& s = member(sale, "ID_SESSAO"); s.is_number_integer()) {
    // The session id stored on the sale decides when there is one; the dates are compared only
    // when it is null.
    same_session = s.get<int64_t>() == session_id;
  } else if (s.is_null()) {
    const db::Param sk[] = {int64_t{session_id}};
    auto opened = db::query_all_rows(tx, "SELECT DATA_ABERTURA FROM CAIXA_SESSOES WHERE ID=?", sk);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string open_text = opened->empty() ? std::string() : text_of(opened->front()["DATA_ABERTURA"]);
    const std::string sale_time = text_of(member(sale, "DATA_VENDA"));
    // Compared as text, which follows time only while both have the same year-first format. If
    // either is missing, the sale counts as one of another session and its cash is paid out.
    same_session = !open_text.empty() && !sale_time.empty() && sale_time >= open_text;
  }
  // A refund of zero or less, as for a sale paid wholly by card, writes no cash movement.
  if (refund > 0 && !same_session) {
    const std::string lead = "Estorno venda #" + sale_text;
    const std::string note = reason.empty() ? lead : lead + ": " + reason;
    // The added length is what the user did not type: the lead plus two characters for ": ". For
    // sale 1234 that is 19 + 2 = 21.
    if (auto fits = check_refund_note(notes, note, common::utf8_length(lead) + 2); !fits)
      return std::unexpected(std::move(fits.error()));
    const db::Param p[] = {int64_t{session_id}, static_cast<double>(refund) / 100.0, int64_t{*actor}, note};
    if (auto r = tx.exec(
            "INSERT INTO CAIXA_MOVIMENTACOES (ID_SESSAO,TIPO,VALOR,ID_USUARIO,OBSERVACAO) VALUES (?,'SANGRIA',?,?,?)", p);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // Store credit the sale was paid with goes back to the customer's balance.
  int64_t credit_paid = 0;
  for (const auto& p : *payments)
    if (common::trim_unicode_ws(text_of(member(p, "METODO"))) == "CREDITO_CLIENTE") credit_paid += cents_or_zero(member(p, "VALOR"));
  // Without a customer on the sale there is no balance to credit, so nothing is written.
  if (credit_paid > 0 && member(sale, "ID_CLIENTE").is_number_integer()) {
    // The values follow the order of the placeholders in the statement below; TIPO, ORIGEM and
    // PONTOS are literals there.
    const db::Param p[] = {member(sale, "ID_CLIENTE").get<int64_t>(), int64_t{*sale_id},
                           static_cast<double>(credit_paid) / 100.0,
                           "Estorno de crédito/vale da Venda PDV #" + sale_text, int64_t{*actor}};
    if (auto r = tx.exec("INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, ID_ORIGEM, VALOR, PONTOS, "
                         "OBSERVACAO, ID_USUARIO) VALUES (?, 'CREDITO', 'CANCELAMENTO_VENDA', ?, ?, 0, ?, ?)",
                         p);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  // Cut after the sale's number is put in front, so a long reason loses its end and never the
  // number.
  const std::string receivable_reason = first_chars(
      reason.empty() ? "Cancelamento venda #" + sale_text : "Cancelamento venda #" + sale_text + ": " + reason, 200);
  // Goes over the rows locked above, whatever their STATUS, since the checks have shown that none
  // was received or renegotiated.
  for (const auto& r : *receivables) {
    const db::Param p[] = {receivable_reason, static_cast<int64_t>(common::json_value_as_f64(r.value("ID", json())))};
    if (auto u = tx.exec(
            "UPDATE CONTAS_RECEBER SET STATUS='CANCELADO', CANCELADA_EM=CURRENT_TIMESTAMP, MOTIVO_CANCELAMENTO=? WHERE "
            "ID=?",
            p);
        !u)
      return std::unexpected(std::move(u.error()));
  }
  if (auto u = tx.exec("UPDATE VENDAS SET STATUS='CANCELADA' WHERE ID=?", key); !u)
    return std::unexpected(std::move(u.error()));
  // Runs on the same transaction, so commissions and sale status are committed together.
  cancel_sale_commissions(tx, *sale_id, reason);
  return store(tx, *start, json{{"success", true}});
}

// The entry point for callers without a transaction. It answers with JSON in every case, an error
// being converted to a reply.
json cancel_sale_entry(const db::DbPool& pool, const json& input, const json& user, std::string_view fingerprint) {
  // Refused before any database work, hence "uncertain" is false: the sale is surely untouched.
  if (member(user, "id").is_null())
    return json{{"message", "Autentique-se novamente."}, {"success", false}, {"uncertain", false}};
  // Read before the transaction: the catalogue read takes a connection of its own.
  CancelNoteLengths notes;
  // If the lengths cannot be read, notes.cash stays empty, which turns the note check off and does
  // not stop the cancellation.
  if (auto cash = db::text_column_lengths(pool, "CAIXA_MOVIMENTACOES")) notes.cash = *cash;
  // The function may run again after a failed attempt, so it must change nothing outside its
  // transaction; what it captures is only read.
  auto r = with_transaction_retrying(pool, db::CLAIMING_TX_OPTIONS, 2,
                                     [&](db::Tx& tx) { return cancel_sale(tx, input, user, fingerprint, notes); });
  if (!r) return db::app_error_text(r.error());
  return std::move(*r);
}

}  // namespace qv::sales

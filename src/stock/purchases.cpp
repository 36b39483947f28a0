/*
 * Answers the purchase operations of the shop: listing, details, import, cancellation and the
 * attaching of a freight CT-e, with the XML preview handed to preview_purchase_xml. Control enters
 * through purchases_dispatch, which turns away unknown operation names, makes sure the tables
 * exist and passes the JSON payload to one handler. Queries that only read take a plain
 * connection, while changes run in a transaction. Cancelling and attaching first go through
 * lock_purchase, so the status they check cannot change before they write. Errors inside a
 * transaction are returned, not thrown, and become user texts in answer. No state is kept between
 * calls.
 */
#include "stock/purchases.hpp"

#include <cmath>
#include <ctime>

#include "common/json_args.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "db/money_readers.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"
#include "stock/cte_reader.hpp"
#include "stock/inventory_tracking.hpp"
#include "stock/stock_ledger.hpp"
#include "stock/stock_tx.hpp"

namespace qv::stock {

namespace {

using db::ClientResult;
using db::Param;

// User-facing texts. kPurchaseNotFound is used both by purchase_details and, as a validation
// error, by lock_purchase, so the two paths give the same wording.
constexpr std::string_view kBadPurchaseId = "Identificador da compra inválido.";
constexpr std::string_view kPurchaseNotFound = "Compra não encontrada.";
constexpr std::string_view kAlreadyCancelled = "Esta compra já está cancelada.";
constexpr std::string_view kNoItems = "Nenhum item informado para importação da compra.";
constexpr std::string_view kNoPurchaseForCte =
    "Nenhuma compra encontrada correspondente às chaves NF-e deste CT-e. Selecione a compra manualmente.";

// The common last step of the handlers: a database error becomes its message, a value becomes the
// outcome's content.
DispatchOutcome answer(db::DbResult<json> r) {
  if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
  return DispatchOutcome::of(std::move(*r));
}

// A JSON integer from 1 to 2147483647; a text or a fraction is none.
std::optional<int64_t> purchase_id_of(const json& v) {
  // The JSON parser stores non-negative integers as unsigned, so parsed ids take this branch; the
  // signed one below serves values built in code and refuses negatives. 0 and 2147483648 are out
  // of range, and 7.0 is refused because it is stored as a floating-point number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u >= 1 && u <= 2147483647u ? std::optional<int64_t>(static_cast<int64_t>(u)) : std::nullopt;
  }
  if (!v.is_number_integer()) return std::nullopt;
  const int64_t n = v.get<int64_t>();
  return n >= 1 && n <= 2147483647 ? std::optional<int64_t>(n) : std::nullopt;
}

// The member `first` when the object has it, else `second`.
const json& first_present(const json& payload, const char* first, const char* second) {
  // Presence decides, not content: with {"id": null, "purchaseId": 5} and "id" as first, the null
  // is returned and the 5 is never looked at. The result is a reference, so payload must outlive
  // it.
  if (payload.is_object() && payload.contains(first)) return payload.at(first);
  return common::json_member(payload, second);
}

// The fallback serves only a missing or non-text member. A blank text is trimmed to an empty
// string and stays empty: a serie of two spaces gives "", not "1".
std::string trimmed_text(const json& obj, std::string_view key, std::string_view fallback) {
  const json& v = common::json_member(obj, key);
  if (!v.is_string()) return std::string(fallback);
  return std::string(common::trim_unicode_ws(v.get_ref<const std::string&>()));
}
// Anything but a JSON boolean counts as true, so a caller must send a literal false to switch an
// option off; the text "false" or a 0 leaves it on.
bool flag(const json& obj, std::string_view key) {
  const json& v = common::json_member(obj, key);
  return v.is_boolean() ? v.get<bool>() : true;
}
// A total that does not read as a finite number becomes 0, so NaN or infinity never gets into the
// import input.
double total_of(const json& totals, std::string_view key) {
  const double x = common::json_value_as_f64(common::json_member(totals, key));
  return std::isfinite(x) ? x : 0.0;
}

// NULL, text and other kinds of value count as 0, so the caller needs no separate NULL test.
double value_number(const db::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0.0;
}

// Prefers the plain message of a validation error; sale_validation_message gives an empty view for
// the rest, which then show their own text.
std::string user_failure(const db::ClientError& e) {
  std::string_view m = db::sale_validation_message(e);
  return m.empty() ? e.text() : std::string(m);
}

DispatchOutcome list_purchases(const db::DbPool& pool, const json& payload) {
  // 100 rows unless the payload gives an integer, which is brought into 1 to 500: 0 gives 1 and
  // 9000 gives 500. A text or a fraction keeps 100.
  int64_t limit = 100;
  const json& l = common::json_member(payload, "limit");
  // The reader keeps every non-negative integer unsigned: one beyond the signed range counts as missing.
  if (l.is_number_unsigned()) {
    if (l.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) limit = std::clamp<int64_t>(l.get<int64_t>(), 1, 500);
  } else if (l.is_number_integer()) {
    limit = std::clamp<int64_t>(l.get<int64_t>(), 1, 500);
  }
  // The limit can be joined into the SQL because by now it is a bounded integer and not text from
  // the payload. ID DESC settles the order of purchases with the same entry date.
  const std::string sql = "SELECT FIRST " + std::to_string(limit) +
                          " ID, CHAVE_ACESSO, MODELO, SERIE, NUMERO, DATA_EMISSAO, DATA_ENTRADA, ID_FORNECEDOR, "
                          "FORNECEDOR_CNPJ, FORNECEDOR_NOME, ID_TRANSPORTADORA, VALOR_PRODUTOS, VALOR_FRETE, "
                          "VALOR_IPI, VALOR_ICMS_ST, VALOR_TOTAL, CHAVE_CTE, VALOR_CTE, STATUS, OBSERVACAO FROM "
                          "COMPRAS_NOTAS ORDER BY DATA_ENTRADA DESC, ID DESC";
  return answer(db::with_connection(pool, [&](db::Connection& c) -> ClientResult<json> {
    auto rows = c.query(sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
  }));
}

DispatchOutcome purchase_details(const db::DbPool& pool, const json& payload) {
  // The payload may be the bare id or an object holding it.
  const json& raw = payload.is_number() ? payload : first_present(payload, "id", "purchaseId");
  auto id = purchase_id_of(raw);
  if (!id) return DispatchOutcome::fail(std::string(kBadPurchaseId));
  Param p[] = {*id};
  auto r = db::with_connection(pool, [&](db::Connection& c) -> ClientResult<json> {
    auto head = c.query(
        "SELECT ID, CHAVE_ACESSO, MODELO, SERIE, NUMERO, DATA_EMISSAO, DATA_ENTRADA, ID_FORNECEDOR, FORNECEDOR_CNPJ, "
        "FORNECEDOR_NOME, ID_TRANSPORTADORA, VALOR_PRODUTOS, VALOR_FRETE, VALOR_SEGURO, VALOR_OUTRAS, VALOR_DESCONTO, "
        "VALOR_IPI, VALOR_ICMS_ST, VALOR_TOTAL, CHAVE_CTE, VALOR_CTE, STATUS, OBSERVACAO FROM COMPRAS_NOTAS WHERE ID "
        "= ?",
        p);
    if (!head) return std::unexpected(std::move(head.error()));
    // A null JSON marks a purchase that does not exist, apart from a database error. It has to be
    // caught before answer, which would send it out as a success.
    if (head->empty()) return json();
    // The left join keeps an item whose product row is gone or was never set; its
    // PRODUTO_DESCRICAO is then NULL.
    auto items = c.query(
        "SELECT ci.*, p.DESCRICAO AS PRODUTO_DESCRICAO FROM COMPRAS_ITENS ci LEFT JOIN ESTOQUE p ON p.ID = "
        "ci.ID_PRODUTO WHERE ci.ID_COMPRA = ? ORDER BY ci.NUM_ITEM ASC",
        p);
    if (!items) return std::unexpected(std::move(items.error()));
    return json{{"compra", db::row_to_json_ms(std::move(head->front()))},
                {"itens", db::rows_to_json(std::move(*items), db::DateStyle::Noon)}};
  });
  if (r && r->is_null()) return DispatchOutcome::fail(std::string(kPurchaseNotFound));
  return answer(std::move(r));
}

// Builds the typed input of an import from loose JSON. Only an empty item list or an unusable user
// id refuses it; other members fall back to defaults.
std::expected<PurchaseImportInput, std::string> read_import_input(const json& payload) {
  PurchaseImportInput in;
  const json& itens = common::json_member(payload, "itens");
  if (!itens.is_array() || itens.empty()) return std::unexpected(std::string(kNoItems));
  auto uid = db::parse_id(common::json_member(common::json_member(payload, "user"), "id"));
  if (!uid) return std::unexpected(user_failure(uid.error()));
  in.user_id = *uid;
  // Reduced to digits, so a key typed with spaces or dots is stored in the same form as a plain
  // one.
  if (const json& k = common::json_member(payload, "chaveAcesso"); k.is_string())
    in.chave_acesso = common::digits_only(k.get_ref<const std::string&>());
  in.modelo = trimmed_text(payload, "modelo", "55");
  in.serie = trimmed_text(payload, "serie", "1");
  in.numero = trimmed_text(payload, "numero", "");
  in.data_emissao = trimmed_text(payload, "dataEmissao", "");
  // Covers both a missing date and a blank one, since trimmed_text gives an empty string for each.
  if (in.data_emissao.empty()) in.data_emissao = local_today_iso();
  in.observacao = trimmed_text(payload, "observacao", "");
  if (const json& x = first_present(payload, "xmlOriginal", "xml"); x.is_string()) in.xml_original = x;
  // Only the case is settled here; whether the policy is a known one is not checked in this
  // function.
  in.cost_policy = common::ascii_lower(trimmed_text(payload, "costPolicy", "average"));
  in.generate_payables = flag(payload, "generatePayables");
  in.auto_create_supplier = flag(payload, "autoCreateSupplier");
  in.auto_create_carrier = flag(payload, "autoCreateCarrier");
  const json& emitente = common::json_member(payload, "emitente");
  if (const json& d = common::json_member(emitente, "cnpjCpf"); d.is_string())
    in.fornecedor_cnpj = common::digits_only(d.get_ref<const std::string&>());
  in.fornecedor_nome = trimmed_text(emitente, "razaoSocial", "Fornecedor XML");
  const json& t = common::json_member(payload, "totais");
  in.valor_produtos = total_of(t, "valorProdutos");
  in.valor_frete = total_of(t, "valorFrete");
  in.valor_seguro = total_of(t, "valorSeguro");
  in.valor_outras = total_of(t, "valorOutras");
  in.valor_desconto = total_of(t, "valorDesconto");
  in.valor_ipi = total_of(t, "valorIpi");
  in.valor_icms_st = total_of(t, "valorIcmsSt");
  in.valor_total = total_of(t, "valorTotal");
  if (const json& d = common::json_member(payload, "duplicatas"); d.is_array()) in.duplicatas = d;
  return in;
}

// Checks the payload, books the invoice in one transaction and then passes the barcodes on.
DispatchOutcome import_purchase(const db::DbPool& pool, const json& payload, const PurchaseServices& services) {
  // The fiscal and lot tables help a new product and the lots; without them
  // the import still books the purchase.
  if (services.ensure_fiscal_schema) (void)services.ensure_fiscal_schema(pool);
  (void)ensure_lots_serials_schema(pool);
  // Read once, outside the transaction, so a rerun works on the same input. The lambda below takes
  // it by reference and must not move from it, or the second run would find it emptied.
  auto in = read_import_input(payload);
  if (!in) return DispatchOutcome::fail(std::move(in.error()));
  const json& emitente = common::json_member(payload, "emitente");
  // A snapshot that waits on the rows it locks, not on whole tables: two
  // imports of one NF-e meet on the access key's unique index, where the
  // second waits for the first and is then refused. A lock conflict on a
  // product rolled everything back; the rerun starts from the checks.
  constexpr db::TxOptions kImportTx{.isolation = db::TxOptions::Isolation::Concurrency};
  auto r = db::with_transaction_retrying(pool, kImportTx, 2, [&](db::Tx& tx) {
    return import_purchase_invoice(tx, *in, emitente, payload, services);
  });
  if (!r) return DispatchOutcome::fail(db::db_error_message(r.error()));
  // Runs only after the transaction has succeeded, so a refused import records no barcodes.
  // payload.at cannot throw here, because read_import_input has already found a non-empty "itens"
  // array.
  if (services.record_purchase_gtins) services.record_purchase_gtins(pool, payload.at("itens"));
  return DispatchOutcome::of(std::move(*r));
}

// The purchase locked for a change: its STATUS, NUMERO, ID_FORNECEDOR and CHAVE_CTE.
ClientResult<db::ResultRow> lock_purchase(db::Tx& tx, int64_t id) {
  // WITH LOCK holds the row until the transaction ends, so two cancellations of one purchase
  // cannot both see it open. Callers read the columns by position (NUMERO is 2, ID_FORNECEDOR is
  // 3), so a new column belongs at the end of the select.
  Param p[] = {id};
  auto row = tx.query_one("SELECT ID, STATUS, NUMERO, ID_FORNECEDOR, CHAVE_CTE FROM COMPRAS_NOTAS WHERE ID = ? WITH LOCK",
                          p);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::sale_validation_error(kPurchaseNotFound));
  // Trimmed before comparing, so a padded status still matches. A NULL status counts as not
  // cancelled.
  const auto* status = std::get_if<std::string>(&(**row).at(1).value);
  if (status && common::trim_unicode_ws(*status) == "CANCELADA")
    return std::unexpected(db::sale_validation_error(kAlreadyCancelled));
  return std::move(**row);
}

// Takes the purchase's quantities back out of stock, writes one ledger movement per item and marks
// the purchase CANCELADA; its rows are kept. Repeating it is refused by lock_purchase, so stock is
// not reversed twice.
DispatchOutcome cancel_purchase(const db::DbPool& pool, const json& payload) {
  auto id = purchase_id_of(first_present(payload, "id", "purchaseId"));
  if (!id) return DispatchOutcome::fail(std::string(kBadPurchaseId));
  auto uid = db::parse_id(common::json_member(common::json_member(payload, "user"), "id"));
  if (!uid) return DispatchOutcome::fail(user_failure(uid.error()));
  const std::string reason = trimmed_text(payload, "motivo", "Estorno de entrada de compra XML");
  auto r = with_stock_transaction(pool, [&](db::Tx& tx) -> ClientResult<json> {
    auto head = lock_purchase(tx, *id);
    if (!head) return std::unexpected(std::move(head.error()));
    // These pointers lead into head, which must stay alive through the loop. Either may be null,
    // in which case the document text lacks its number or the movement its supplier.
    const auto* numero = std::get_if<std::string>(&head->at(2).value);
    const auto* supplier = std::get_if<int64_t>(&head->at(3).value);
    Param pid[] = {*id};
    auto items = tx.query("SELECT ID_PRODUTO, QTD_ESTOQUE, CUSTO_FINAL_UNIT FROM COMPRAS_ITENS WHERE ID_COMPRA = ?", pid);
    if (!items) return std::unexpected(std::move(items.error()));
    for (const auto& item : *items) {
      const auto* product = std::get_if<int64_t>(&item.at(0).value);
      // An item that was never tied to a product moved no product's stock, so there is nothing to
      // reverse.
      if (!product || *product < 1) continue;
      // The entry moved the exact quantity (three decimals); so does its reversal.
      const double qty = std::max(round_qty3(value_number(item.at(1).value)), 0.0);
      if (qty <= 0) continue;
      Param pp[] = {*product};
      // Locks the product row before reading its balance; otherwise a sale between the read and
      // the update would be overwritten.
      auto stock = tx.query_one("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ? WITH LOCK", pp);
      if (!stock) return std::unexpected(std::move(stock.error()));
      // A product that has since been deleted is passed over, and no movement is written for it.
      if (!*stock) continue;
      const double before = value_number((**stock).at(0).value);
      // Rounded to three decimals so that binary fractions do not pile up in the balance: 12.5
      // less 5 gives 7.5. No floor is applied, so 3 less 5 gives -2.
      const double after = round_qty3(before - qty);
      Param up[] = {after, *product};
      if (auto u = tx.exec("UPDATE ESTOQUE SET ESTOQUE_ATUAL = ? WHERE ID = ?", up); !u)
        return std::unexpected(std::move(u.error()));
      // The quantity is negative and both balances are stored, so saldo_anterior plus quantidade
      // gives saldo_posterior, here 12.5 - 5 = 7.5. after must be the same value that was written
      // to ESTOQUE.
      StockMovementDec m;
      m.id_produto = *product;
      m.tipo_movimento = "ESTORNO_COMPRA";
      m.quantidade = -qty;
      m.id_documento = *id;
      m.saldo_anterior = before;
      m.saldo_posterior = after;
      m.custo_unitario = round_cents(value_number(item.at(2).value));
      m.id_usuario = *uid;
      if (supplier) m.id_fornecedor = *supplier;
      m.origem_tipo = std::string(kOriginCompraXml);
      m.doc_externo = "Estorno NFe " + std::string(common::trim_unicode_ws(numero ? *numero : std::string()));
      m.observacao = reason;
      // An error returned here fails the whole transaction, including the balances already changed
      // for earlier items.
      if (auto w = register_stock_movement_dec(tx, m); !w) return std::unexpected(std::move(w.error()));
    }
    // The reason replaces the purchase's earlier OBSERVACAO. The status changes in the same
    // transaction as the stock, so neither can be saved without the other.
    Param done[] = {reason, *id};
    if (auto u = tx.exec("UPDATE COMPRAS_NOTAS SET STATUS = 'CANCELADA', OBSERVACAO = ? WHERE ID = ?", done); !u)
      return std::unexpected(std::move(u.error()));
    return json{{"success", true}, {"id", *id}};
  });
  return answer(std::move(r));
}

// Links a freight document to a purchase, named in the payload or found through the NF-e keys the
// CT-e lists, and writes a payable for the freight when asked.
DispatchOutcome attach_cte(const db::DbPool& pool, const json& payload) {
  // Here "purchaseId" goes before "id", the reverse of the other handlers. An id that
  // purchase_id_of refuses counts as not given, and the search by keys takes over.
  auto given = purchase_id_of(first_present(payload, "purchaseId", "id"));
  const json& x = common::json_member(payload, "xml");
  auto cte = read_cte_xml(x.is_string() ? std::string_view(x.get_ref<const std::string&>()) : std::string_view());
  if (!cte) return DispatchOutcome::fail(std::move(cte.error()));
  const bool generate = flag(payload, "generatePayable");
  std::optional<int64_t> purchase = given;
  if (!purchase) {
    // Keys are tried in the order of the CT-e, and the first that leads to a purchase not
    // cancelled ends the search. A CT-e covering several purchases is thus linked to one of them.
    for (const std::string& key : cte->chavesNfe) {
      Param k[] = {key};
      auto found = db::with_connection(pool, [&](db::Connection& c) -> ClientResult<std::optional<int64_t>> {
        auto rows = c.query("SELECT FIRST 1 ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = ? AND STATUS <> 'CANCELADA'", k);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::optional<int64_t>{};
        const auto* id = std::get_if<int64_t>(&rows->front().at(0).value);
        return id ? std::optional<int64_t>(*id) : std::nullopt;
      });
      if (found && *found) {
        purchase = *found;
        break;
      }
    }
    if (!purchase) return DispatchOutcome::fail(std::string(kNoPurchaseForCte));
  }
  // Rounded once, so VALOR_CTE and the payable carry the same amount.
  const double valor = round_cents(cte->valorPrestacao);
  auto r = with_stock_transaction(pool, [&](db::Tx& tx) -> ClientResult<json> {
    // The purchase is checked under its lock: an unknown or cancelled one
    // takes no freight. The same CT-e attached again adds no second payable,
    // judged by the payable itself: one declined the first time, or deleted
    // since, is still written when asked for.
    auto head = lock_purchase(tx, *purchase);
    if (!head) return std::unexpected(std::move(head.error()));
    // A purchase holds one CT-e: attaching another replaces the key and the value of the earlier
    // one.
    Param up[] = {cte->chaveCte, valor, *purchase};
    if (auto u = tx.exec("UPDATE COMPRAS_NOTAS SET CHAVE_CTE = ?, VALOR_CTE = ? WHERE ID = ?", up); !u)
      return std::unexpected(std::move(u.error()));
    // This text is also the key by which an existing payable is recognised, for example "CT-e 123
    // vinculado à Compra #7". If its wording changes, payables written before are no longer found
    // and attaching again adds a second one.
    const std::string note = "CT-e " + cte->chaveCte + " vinculado à Compra #" + std::to_string(*purchase);
    // A CT-e with no value leads to no payable, even when one is asked for.
    bool wanted = generate && cte->valorPrestacao > 0;
    if (wanted) {
      Param q[] = {note};
      auto found = tx.query("SELECT FIRST 1 ID FROM CONTAS_PAGAR WHERE OBSERVACAO = ?", q);
      if (!found) return std::unexpected(std::move(found.error()));
      wanted = found->empty();
    }
    if (wanted) {
      // The description is cut to 180 characters, and the payable falls due on the day of
      // attaching. note goes into OBSERVACAO, where the search above looks for it.
      Param p[] = {common::first_chars("Frete CT-e " + cte->numero + " - " + cte->emitenteNome, 180), valor,
                   local_today_iso(), note};
      if (auto w = tx.exec("INSERT INTO CONTAS_PAGAR (DESCRICAO, VALOR, DATA_VENCIMENTO, OBSERVACAO, STATUS) VALUES "
                           "(?, ?, ?, ?, 'PENDENTE')",
                           p);
          !w)
        return std::unexpected(std::move(w.error()));
    }
    return json{{"success", true},
                {"purchaseId", *purchase},
                {"chaveCte", cte->chaveCte},
                {"valorCte", std::isfinite(valor) ? json(valor) : json()},
                {"transportadora", cte->emitenteNome}};
  });
  return answer(std::move(r));
}

}  // namespace

// Today's date in the server's local time zone, so near midnight it can differ from the UTC date.
// localtime_r fills the caller's own struct, which keeps concurrent calls from sharing one buffer.
// The ten characters and the terminator fit in 16 bytes.
std::string local_today_iso() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

DispatchOutcome purchases_dispatch(const db::DbPool& pool, std::string_view op, const json& payload,
                                   const PurchaseServices& services) {
  static constexpr std::string_view kOps[] = {"purchases.list",   "purchases.details", "purchases.parseXml",
                                              "purchases.import", "purchases.cancel",  "purchases.attachCte"};
  // Tested before anything touches the database, so an operation meant for another handler costs
  // no schema check here.
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return DispatchOutcome::not_mine();
  // Handled ahead of the schema check because preview_purchase_xml does that check itself.
  if (op == "purchases.parseXml") {
    auto r = preview_purchase_xml(pool, payload, services);
    if (!r) return DispatchOutcome::fail(std::move(r.error()));
    return DispatchOutcome::of(std::move(*r));
  }
  if (auto s = ensure_purchases_schema(pool); !s) return DispatchOutcome::fail(std::move(s.error()));
  if (op == "purchases.list") return list_purchases(pool, payload);
  if (op == "purchases.details") return purchase_details(pool, payload);
  if (op == "purchases.import") return import_purchase(pool, payload, services);
  if (op == "purchases.cancel") return cancel_purchase(pool, payload);
  // Only "purchases.attachCte" can be left at this point. A new name in kOps needs its own branch
  // above, or it would end up here.
  return attach_cte(pool, payload);
}

}  // namespace qv::stock

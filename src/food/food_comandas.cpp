/*
 * Opens comandas, reads one back with its items and delivery, and computes the bill's totals. An
 * opening first turns the payload into a cleaned OpenRequest, then open_in does the database work
 * on a transaction that is either the caller's or one started by open_comanda. For a table,
 * open_in locks the table row before it looks for an open comanda, which keeps a table to one open
 * comanda among openings. Reading gathers the rows in one read-only transaction and passes the
 * active items' sum to comanda_totals.
 */
#include "food/food_comandas.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"

namespace qv::food {

namespace {

// Needed before std::max: comparisons with NaN are false, so std::max(NaN, 0.0) returns NaN and
// the whole bill would follow.
double not_nan(double x) { return std::isnan(x) ? 0.0 : x; }

// The local time of day as six digits, 14:05:09 giving "140509". An empty clock falls back to the
// system's, so a caller can supply a fixed time.
std::string local_hhmmss(const LocalClock& now) {
  const auto t = std::chrono::system_clock::to_time_t(now ? now() : std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

// An opening's values after defaults and limits. An id of 0 or an empty text means not given and
// mostly ends up as NULL; kind, origin and code are filled in by read_open_request and are never
// empty.
struct OpenRequest {
  std::string kind;
  int64_t table = 0;
  int64_t customer = 0;
  std::string customer_name;
  int64_t waiter = 0;
  std::string waiter_name;
  int64_t people = 1;
  double service_pct = 0;
  double delivery_fee = 0;
  std::string notes;
  std::string origin;
  std::string ifood_order_id;
  std::string address;
  std::string code;
};

// Touches no database, so it can run once before the transaction and its result be reused on each
// rerun.
OpenRequest read_open_request(const json& p, const LocalClock& now) {
  OpenRequest r;
  r.kind = common::ascii_upper(arg_str(p, "tipo"));
  // An unknown or missing kind becomes 'MESA', which also decides the default service fee and the
  // code's prefix.
  if (r.kind != "MESA" && r.kind != "BALCAO" && r.kind != "DELIVERY" && r.kind != "SELF_SERVICE" &&
      r.kind != "IFOOD")
    r.kind = "MESA";
  r.table = std::max<int64_t>(arg_i64_lan(p, "idMesa"), 0);
  r.customer = std::max<int64_t>(arg_i64_lan(p, "idCliente"), 0);
  r.customer_name = arg_str(p, "clienteNome");
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function. Without a "user" it is null, and the waiter fallbacks below read from that.
  const json& user = p.is_object() && p.contains("user") ? p["user"] : json();
  r.waiter = arg_i64_lan(p, "garcomId");
  if (r.waiter < 1) r.waiter = std::max<int64_t>(arg_i64_lan(user, "id"), 0);
  r.waiter_name = arg_str(p, "garcomNome");
  if (r.waiter_name.empty()) r.waiter_name = arg_str(user, "nome");
  const int64_t people = arg_i64_lan(p, "pessoas");
  r.people = people < 2 ? 1 : std::min<int64_t>(people, 99);
  const bool has_pct = p.is_object() && p.contains("taxaServicoPct");
  // Without a percentage in the payload a table is charged 10 and the other kinds 0. A sent one is
  // held between 0 and 50, so 80 becomes 50 and a sent 0 waives the fee on a table.
  const double pct = has_pct ? arg_opt_f64(p, "taxaServicoPct") : (r.kind == "MESA" ? 10.0 : 0.0);
  r.service_pct = std::min(std::max(pct, 0.0), 50.0);
  const double fee = arg_opt_f64(p, "taxaEntrega");
  // Written as a test for greater than zero, so that NaN as well as a negative fee becomes 0.
  r.delivery_fee = fee > 0 ? fee : 0.0;
  r.notes = arg_str(p, "observacoes");
  r.origin = common::ascii_upper(arg_str(p, "origem"));
  if (r.origin.empty()) r.origin = "LOCAL";
  r.ifood_order_id = arg_str(p, "ifoodOrderId");
  r.address = arg_str(p, "endereco");
  r.code = arg_str(p, "codigo");
  // A code is made up only when none is sent: a delivery opened at 14:05:09 gets "DL-140509".
  if (r.code.empty()) {
    const std::string_view prefix = r.kind == "SELF_SERVICE" ? "SS"
                                    : r.kind == "IFOOD"      ? "IF"
                                    : r.kind == "DELIVERY"   ? "DL"
                                    : r.kind == "BALCAO"     ? "CM"
                                                             : "MS";
    r.code = std::string(prefix) + "-" + local_hhmmss(now);
  }
  return r;
}

db::Param text_or_null(const std::string& s) { return s.empty() ? db::Param{} : db::Param{s}; }
db::Param id_or_null(int64_t id) { return id > 0 ? db::Param{id} : db::Param{}; }

// Does the opening on a transaction it neither starts nor commits. A table that already has an
// open comanda is answered with that comanda's id and "existing", and nothing is written: the rest
// of the request is dropped.
db::ClientResult<json> open_in(db::Tx& tx, const OpenRequest& r) {
  if (r.table > 0) {
    // The table row first (the order every food write takes its locks in):
    // a second opening waits here and then finds the first one's comanda.
    const db::Param t[] = {r.table};
    if (auto lock = tx.query("SELECT ID FROM FOOD_MESAS WHERE ID = ? WITH LOCK", t); !lock)
      return std::unexpected(std::move(lock.error()));
    auto existing =
        tx.query_one("SELECT FIRST 1 ID FROM FOOD_COMANDAS WHERE ID_MESA = ? AND STATUS IN ('ABERTA', 'FECHAMENTO')", t);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) {
      json row = row_to_json_object(std::move(**existing));
      return json{{"success", true}, {"id", arg_i64_lan(row, "ID")}, {"existing", true}};
    }
  }
  // Thirteen values for fifteen columns, in column order: the discount is a literal 0 and the
  // status a literal 'ABERTA' in the SQL. A value added here needs its column and mark at the same
  // position.
  const db::Param p[] = {r.code,
                         r.kind,
                         id_or_null(r.table),
                         id_or_null(r.customer),
                         text_or_null(r.customer_name),
                         id_or_null(r.waiter),
                         text_or_null(r.waiter_name),
                         r.people,
                         r.service_pct,
                         r.delivery_fee,
                         text_or_null(r.notes),
                         r.origin,
                         text_or_null(r.ifood_order_id)};
  auto inserted = tx.query_one(
      "INSERT INTO FOOD_COMANDAS (CODIGO, TIPO, ID_MESA, ID_CLIENTE, CLIENTE_NOME, GARCOM_ID, GARCOM_NOME, PESSOAS, "
      "TAXA_SERVICO_PCT, TAXA_ENTREGA, DESCONTO, OBSERVACOES, ORIGEM, IFOOD_ORDER_ID, STATUS) VALUES (?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, 0, ?, ?, ?, 'ABERTA') RETURNING ID",
      p);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The new id comes from RETURNING and is needed below to tie the delivery row to the comanda.
  const int64_t id = *inserted ? arg_i64_lan(row_to_json_object(std::move(**inserted)), "ID") : 0;
  if (r.table > 0) {
    const db::Param t[] = {r.table};
    if (auto e = tx.exec("UPDATE FOOD_MESAS SET STATUS = 'OCUPADA' WHERE ID = ?", t); !e)
      return std::unexpected(std::move(e.error()));
  }
  // These kinds get their delivery row in the same transaction, so the comanda and its delivery
  // appear together or not at all. A missing address is stored as a placeholder text.
  if (r.kind == "DELIVERY" || r.kind == "IFOOD") {
    const db::Param d[] = {id, r.address.empty() ? std::string("Endereço a confirmar") : r.address, r.delivery_fee};
    if (auto e = tx.exec("INSERT INTO FOOD_ENTREGAS (ID_COMANDA, ENDERECO, TAXA_ENTREGA, STATUS) VALUES (?, ?, ?, "
                         "'PREPARO')",
                         d);
        !e)
      return std::unexpected(std::move(e.error()));
  }
  return json{{"success", true}, {"id", id}, {"codigo", r.code}};
}

// Adds the parsed form beside the stored text, which stays. Parsing is told not to throw, so bad
// JSON in one item only leaves the extra member out and does not fail the whole read.
void add_parsed(json& item, const char* text_key, const char* parsed_key) {
  const auto it = item.find(text_key);
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  json parsed = json::parse(it->get_ref<const std::string&>(), nullptr, false);
  if (!parsed.is_discarded()) item[parsed_key] = std::move(parsed);
}

}  // namespace

// Rounds each part before adding, so the parts shown add up to the total. The fee is taken on the
// items alone, not on the delivery. With items 100, 10 percent, delivery 5, discount 20 and 2
// people: fee 10, gross 115, total 95, and 47.50 each. A discount of 200 there is cut to 115,
// giving a total of 0 and never a negative bill.
json comanda_totals(double subtotal, double service_pct, double delivery, double discount, int64_t people) {
  const double sub = cents(std::max(not_nan(subtotal), 0.0));
  const double pct = std::min(std::max(not_nan(service_pct), 0.0), 50.0);
  const double fee = cents(sub * pct / 100.0);
  const double del = cents(std::max(not_nan(delivery), 0.0));
  const double gross = sub + fee + del;
  const double disc = cents(std::min(gross, std::max(not_nan(discount), 0.0)));
  const double total = cents(std::max(gross - disc, 0.0));
  const int64_t n = people >= 2 ? people : 1;
  return json{{"subtotalItens", money_json(sub)},     {"taxaServicoPct", money_json(pct)},
              {"taxaServico", money_json(fee)},       {"taxaEntrega", money_json(del)},
              {"desconto", money_json(disc)},         {"totalFinal", money_json(total)},
              {"pessoas", n},                         {"valorPorPessoa", money_json(cents(total / n))}};
}

// For callers that open a comanda as part of a larger transaction. It takes no mutex and does no
// reruns; the table's row lock still keeps out a second opening.
db::ClientResult<json> open_comanda_in(db::Tx& tx, const json& payload, const LocalClock& now) {
  return open_in(tx, read_open_request(payload, now));
}

std::expected<json, std::string> open_comanda(const db::DbPool& pool, const json& payload, const LocalClock& now) {
  // Read once, outside the lambda, so that a rerun after a lock conflict keeps the same generated
  // code.
  const OpenRequest r = read_open_request(payload, now);
  std::optional<std::lock_guard<std::mutex>> row_guard;
  // Openings on the same table in this process queue here and not on the database lock. The guard
  // outlives the transaction, and an opening without a table needs none.
  if (r.table > 0) row_guard.emplace(row_write_mutex(LockedRow::Table, r.table));
  auto out = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
                                           [&](db::Tx& tx) { return open_in(tx, r); });
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return std::move(*out);
}

// Takes a bare number or an object with "id", and gives 0 for other payloads. The unsigned case is
// tested first because is_number_integer is also true for unsigned values; one above INT64_MAX
// becomes 0 instead of wrapping to a negative id.
int64_t comanda_id_of(const json& payload) {
  if (payload.is_number_unsigned())
    return payload.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(payload.get<uint64_t>())
                                                                        : 0;
  if (payload.is_number_integer()) return std::max<int64_t>(payload.get<int64_t>(), 0);
  if (payload.is_object()) return arg_i64_lan(payload, "id");
  return 0;
}

std::expected<json, std::string> get_comanda(const db::DbPool& pool, const json& payload) {
  const int64_t id = comanda_id_of(payload);
  if (id < 1) return std::unexpected(std::string(kInvalidComandaId));
  constexpr db::TxOptions kRead{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                .rec_version = db::TxOptions::RecVersion::RecVersion,
                                .read_only = true};
  auto out = db::with_transaction(pool, kRead, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param p[] = {id};
    auto head = tx.query_one(
        "SELECT c.*, m.NUMERO AS MESA_NUMERO, m.NOME AS MESA_NOME FROM FOOD_COMANDAS c LEFT JOIN FOOD_MESAS m ON m.ID "
        "= c.ID_MESA WHERE c.ID = ?",
        p);
    if (!head) return std::unexpected(std::move(head.error()));
    // The outer result tells a failed query, the inner optional a comanda that does not exist.
    if (!*head) return std::unexpected(db::ClientError::other(std::string(kComandaNotFound)));
    json comanda = row_to_json_object(std::move(**head));
    auto items = tx.query(
        "SELECT i.*, s.NOME AS SETOR_NOME FROM FOOD_COMANDA_ITENS i LEFT JOIN FOOD_SETORES_IMP s ON s.ID = "
        "i.ID_SETOR_IMP WHERE i.ID_COMANDA = ? ORDER BY i.ID ASC",
        p);
    if (!items) return std::unexpected(std::move(items.error()));
    json itens = json::array();
    double subtotal = 0;
    for (auto& row : *items) {
      json item = row_to_json_object(std::move(row));
      // Cancelled items are still listed, but only active ones count towards the bill.
      if (arg_str(item, "STATUS") == "ATIVO") subtotal += arg_opt_f64(item, "TOTAL_ITEM");
      add_parsed(item, "PIZZA_SABORES_JSON", "PIZZA_SABORES");
      add_parsed(item, "ADICIONAIS_JSON", "ADICIONAIS");
      itens.push_back(std::move(item));
    }
    // Only the newest delivery row is shown, and "entrega" is null when there is none.
    auto delivery = tx.query_one(
        "SELECT FIRST 1 e.*, ent.NOME AS ENTREGADOR_NOME, ent.TELEFONE AS ENTREGADOR_TEL FROM FOOD_ENTREGAS e LEFT "
        "JOIN FOOD_ENTREGADORES ent ON ent.ID = e.ID_ENTREGADOR WHERE e.ID_COMANDA = ? ORDER BY e.ID DESC",
        p);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    json entrega = *delivery ? row_to_json_object(std::move(**delivery)) : json(nullptr);
    // This and the totals are read while the comanda's row is still whole, as the reply below
    // moves it away.
    const int64_t people = arg_i64_lan(comanda, "PESSOAS");
    json totais = comanda_totals(subtotal, arg_opt_f64(comanda, "TAXA_SERVICO_PCT"),
                                 arg_opt_f64(comanda, "TAXA_ENTREGA"), arg_opt_f64(comanda, "DESCONTO"),
                                 people < 2 ? 1 : people);
    return json{{"comanda", std::move(comanda)},
                {"itens", std::move(itens)},
                {"totais", std::move(totais)},
                {"entrega", std::move(entrega)}};
  });
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return std::move(*out);
}

}  // namespace qv::food

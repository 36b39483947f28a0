/*
 * Lists comandas with their bill totals and changes, moves, joins or cancels from those still
 * open. A write passes its steps as a lambda to write, which runs them in one transaction and may
 * run them again after a lock conflict. Inside, the usual path is to read the comanda's table
 * unlocked, lock table then comanda, check the locked row, and only then update comanda, items and
 * table status together. Refusals travel as database errors, so they leave the transaction by the
 * same road as a failed query. Totals come from comanda_totals, shared with the single comanda's
 * view.
 */
#include "food/comanda_manage.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/comanda_close.hpp"
#include "food/food_comandas.hpp"
#include "food/food_items.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"

namespace qv::food {

namespace {

// Wraps a business refusal as a database error, so a lambda can end its transaction with it and
// write turns it back into text for the caller.
db::ClientError refusal(std::string_view m) { return db::ClientError::other(std::string(m)); }

// A comanda in 'FECHAMENTO' still counts as open: it can be edited, moved or merged until it
// leaves these two statuses. The comparison is exact, so callers pass a trimmed status.
bool is_open(std::string_view status) { return status == "ABERTA" || status == "FECHAMENTO"; }

// Strips whitespace at both ends, which matters for STATUS: a padded "ABERTA " would fail the
// exact comparison in is_open.
std::string trimmed(const json& row, std::string_view key) {
  return std::string(common::trim_unicode_ws(arg_str(row, key)));
}

// Empty text is stored as NULL, so clearing a field and never having filled it look the same in
// the table.
db::Param text_or_null(const std::string& s) { return s.empty() ? db::Param{} : db::Param{s}; }

// Tells a member that was sent from one left out, which a plain read cannot do. A member sent as
// null counts as present, so it replaces the stored value instead of keeping it.
bool has(const json& p, const char* key) { return p.is_object() && p.contains(key); }

// Runs one write and flattens its error to text. The work is handed on as an lvalue because it may
// be called more than once, so a lambda given here must build its state afresh on each run and
// change nothing outside the transaction.
template <class F>
std::expected<json, std::string> write(const db::DbPool& pool, F&& work) {
  auto out = db::with_transaction_retrying(pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns, work);
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return std::move(*out);
}

// Holds the table row until the transaction ends. An id below 1 means no table and locks nothing,
// so callers can pass 0 without a check of their own. A table that does not exist is not reported
// here either, as the rows found are not looked at.
db::ClientResult<void> lock_table(db::Tx& tx, int64_t table) {
  if (table < 1) return {};
  const db::Param p[] = {table};
  auto r = tx.query("SELECT ID FROM FOOD_MESAS WHERE ID = ? WITH LOCK", p);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Locks the comanda and returns the whole row as it stands under the lock. An error means the
// query failed, while an empty optional means there is no such comanda; each caller words that
// case itself.
db::ClientResult<std::optional<json>> lock_comanda(db::Tx& tx, int64_t id) {
  const db::Param p[] = {id};
  auto rows = query_food_rows(tx, "SELECT * FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK", p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<json>{};
  return std::optional<json>{std::move(rows->front())};
}

// The table a comanda is on, read without a lock: the write then locks that
// table before the comanda, the order every food write takes them in.
db::ClientResult<int64_t> table_of(db::Tx& tx, int64_t comanda) {
  // A missing comanda gives 0, which lock_table passes over, leaving it to lock_comanda to find
  // that the row is not there. As nothing is locked here, the answer may be out of date by the
  // time the locks are held.
  const db::Param p[] = {comanda};
  auto rows = query_food_rows(tx, "SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ?", p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->empty() ? 0 : arg_i64_lan(rows->front(), "ID_MESA");
}

// Sets the status without looking at the old one, so the caller must already have settled what
// state the table should be in.
db::ClientResult<void> set_table_status(db::Tx& tx, int64_t table, std::string_view status) {
  const db::Param p[] = {std::string(status), table};
  return tx.exec("UPDATE FOOD_MESAS SET STATUS = ? WHERE ID = ?", p);
}

}  // namespace

// Builds the query from the two optional filters, reads the rows in a read-only transaction and
// adds each row's final total in code, since the SQL only sums the items.
std::expected<json, std::string> list_comandas(const db::DbPool& pool, const json& payload) {
  const std::string status = common::ascii_upper(arg_str(payload, "status"));
  const std::string kind = common::ascii_upper(arg_str(payload, "tipo"));
  std::string sql =
      "SELECT c.ID, c.CODIGO, c.TIPO, c.ID_MESA, m.NUMERO AS MESA_NUMERO, m.NOME AS MESA_NOME, c.ID_CLIENTE, "
      "c.CLIENTE_NOME, c.GARCOM_ID, c.GARCOM_NOME, c.PESSOAS, c.TAXA_SERVICO_PCT, c.TAXA_ENTREGA, c.DESCONTO, "
      "c.OBSERVACOES, c.ORIGEM, c.IFOOD_ORDER_ID, c.STATUS, c.ID_VENDA, c.ABERTA_EM, c.FECHADA_EM, "
      // Each row's own lines through their comanda index: the closed comandas'
      // lines, most of the table, are never read.
      "COALESCE((SELECT SUM(i.TOTAL_ITEM) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND i.STATUS = "
      "'ATIVO'), 0) AS SUBTOTAL_ITENS, (SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND "
      "i.STATUS = 'ATIVO') AS QTD_ITENS, (SELECT COUNT(*) FROM FOOD_COMANDA_ITENS i WHERE i.ID_COMANDA = c.ID AND "
      "i.STATUS = 'ATIVO' AND i.IMPRESSO_COZINHA = 0) AS PENDENTES_COZINHA FROM FOOD_COMANDAS c LEFT JOIN "
      "FOOD_MESAS m ON m.ID = c.ID_MESA WHERE 1=1";
  // Values are bound, not joined into the text, and must be pushed in the order their marks
  // appear. With status "fechada" and tipo "delivery" the query ends in STATUS = ? AND TIPO = ?,
  // with FECHADA then DELIVERY.
  std::vector<db::Param> params;
  // "TODAS" adds no condition at all. No status, or "ABERTAS", means both open statuses; anything
  // else is matched as sent, so an unknown status gives an empty list and not an error.
  if (status == "TODAS") {
  } else if (status.empty() || status == "ABERTAS") {
    sql += " AND c.STATUS IN ('ABERTA', 'FECHAMENTO')";
  } else {
    sql += " AND c.STATUS = ?";
    params.emplace_back(status);
  }
  if (!kind.empty() && kind != "TODOS") {
    sql += " AND c.TIPO = ?";
    params.emplace_back(kind);
  }
  sql += " ORDER BY c.ID DESC";
  constexpr db::TxOptions kRead{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                .rec_version = db::TxOptions::RecVersion::RecVersion,
                                .read_only = true};
  auto out = db::with_transaction(pool, kRead, [&](db::Tx& tx) -> db::ClientResult<json> {
    auto rows = query_food_rows(tx, sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Made an array from the start, so that no rows answers [] and not null.
    json list = json::array();
    for (json& row : *rows) {
      const int64_t people = arg_i64_lan(row, "PESSOAS");
      // The same calculation as the single comanda's view, so that both show one total for the
      // same bill. The number of people only affects the share per person, which the list does not
      // use.
      const json totals = comanda_totals(arg_opt_f64(row, "SUBTOTAL_ITENS"), arg_opt_f64(row, "TAXA_SERVICO_PCT"),
                                         arg_opt_f64(row, "TAXA_ENTREGA"), arg_opt_f64(row, "DESCONTO"),
                                         people < 2 ? 1 : people);
      row["TOTAL_FINAL"] = totals["totalFinal"];
      list.push_back(std::move(row));
    }
    return list;
  });
  if (!out) return std::unexpected(db::db_error_message(out.error()));
  return std::move(*out);
}

// Members left out of the payload keep their stored values, so the UPDATE can always write every
// column. The stored values are read under the lock, so a change committed just before is not
// overwritten with older data.
std::expected<json, std::string> update_comanda_meta(const db::DbPool& pool, const json& payload) {
  const int64_t id = arg_i64_lan(payload, "id");
  if (id < 1) return std::unexpected(std::string(kInvalidComandaId));
  // Makes threads of this process changing the same comanda wait here, before they take a
  // transaction. It is held across reruns; the row locks below are what guard against other
  // connections.
  std::lock_guard guard(row_write_mutex(LockedRow::Comanda, id));
  return write(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    auto table = table_of(tx, id);
    if (!table) return std::unexpected(std::move(table.error()));
    if (auto l = lock_table(tx, *table); !l) return std::unexpected(std::move(l.error()));
    auto found = lock_comanda(tx, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(refusal(kComandaNotFound));
    const json& c = **found;
    const std::string stored_status = trimmed(c, "STATUS");
    // A sold or dropped comanda stays as it was closed: reopened, it could
    // be sold a second time.
    if (!is_open(stored_status)) return std::unexpected(refusal(kComandaClosed));

    const int64_t stored_people = arg_i64_lan(c, "PESSOAS");
    // A sent number is brought into 1 to 99, so 0 becomes 1 and 150 becomes 99. A stored number is
    // only raised to at least 1.
    const int64_t people =
        has(payload, "pessoas") ? std::clamp<int64_t>(arg_i64_lan(payload, "pessoas"), 1, 99) : std::max<int64_t>(stored_people, 1);
    // A sent percentage is held between 0 and 50, the same range comanda_totals applies when it
    // computes the fee.
    const double pct = has(payload, "taxaServicoPct")
                           ? std::clamp(arg_opt_f64(payload, "taxaServicoPct"), 0.0, 50.0)
                           : arg_opt_f64(c, "TAXA_SERVICO_PCT");
    const double delivery =
        has(payload, "taxaEntrega") ? std::max(arg_opt_f64(payload, "taxaEntrega"), 0.0) : arg_opt_f64(c, "TAXA_ENTREGA");
    const double discount =
        has(payload, "desconto") ? std::max(arg_opt_f64(payload, "desconto"), 0.0) : arg_opt_f64(c, "DESCONTO");
    // A member sent empty clears the column, because text_or_null later turns it into NULL; a
    // member left out keeps the stored text.
    const auto text = [&](const char* member, const char* column) {
      return has(payload, member) ? trimmed(payload, member) : trimmed(c, column);
    };
    const std::string customer = text("clienteNome", "CLIENTE_NOME");
    const std::string waiter = text("garcomNome", "GARCOM_NOME");
    const std::string notes = text("observacoes", "OBSERVACOES");
    std::string status = stored_status;
    if (has(payload, "status")) {
      // An unknown status is ignored and the stored one kept, while the other changes still go
      // through. 'FECHADA' is among those ignored: a comanda marked so here would have no sale
      // behind it.
      const std::string asked = common::ascii_upper(arg_str(payload, "status"));
      if (asked == "ABERTA" || asked == "CANCELADA" || asked == "FECHAMENTO") status = asked;
    }
    const db::Param p[] = {people, pct, delivery, discount, text_or_null(customer), text_or_null(waiter),
                           text_or_null(notes), status, id};
    if (auto e = tx.exec("UPDATE FOOD_COMANDAS SET PESSOAS = ?, TAXA_SERVICO_PCT = ?, TAXA_ENTREGA = ?, DESCONTO = ?, "
                         "CLIENTE_NOME = ?, GARCOM_NOME = ?, OBSERVACOES = ?, STATUS = ? WHERE ID = ?",
                         p);
        !e)
      return std::unexpected(std::move(e.error()));
    // The table follows the comanda's new status in the same transaction: cancelling frees it,
    // asking for the bill shows on it, and going back to 'ABERTA' marks it taken again. A comanda
    // without a table skips this.
    if (const int64_t t = arg_i64_lan(c, "ID_MESA"); t > 0) {
      const std::string_view table_status = status == "CANCELADA"    ? "LIVRE"
                                            : status == "FECHAMENTO" ? "FECHAMENTO"
                                                                     : "OCUPADA";
      if (auto e = set_table_status(tx, t, table_status); !e) return std::unexpected(std::move(e.error()));
    }
    return json{{"success", true}, {"id", id}, {"status", status}};
  });
}

// Marks the line 'CANCELADO' and keeps it in the table; it leaves the bill because subtotals add
// only 'ATIVO' lines. The line is read first to learn which comanda has to be locked.
std::expected<json, std::string> cancel_comanda_item(const db::DbPool& pool, const json& payload) {
  // The payload may be the bare item id or an object with "itemId".
  const int64_t item = payload.is_number_integer() || payload.is_number_unsigned() ? bare_or_member_id(payload)
                                                                                    : arg_i64_lan(payload, "itemId");
  if (item < 1) return std::unexpected(std::string("Item inválido."));
  const std::string reason = arg_str(payload, "motivo");
  return write(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    const db::Param p[] = {item};
    auto rows = query_food_rows(
        tx, "SELECT ID, ID_COMANDA, DESCRICAO, QUANTIDADE, ID_SETOR_IMP, IMPRESSO_COZINHA FROM FOOD_COMANDA_ITENS WHERE "
            "ID = ?",
        p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(refusal("Item da comanda não encontrado."));
    json row = std::move(rows->front());
    // The comanda row is locked as the close locks it: a line sold with its
    // comanda is no longer the waiter's to cancel.
    auto comanda = lock_comanda(tx, arg_i64_lan(row, "ID_COMANDA"));
    if (!comanda) return std::unexpected(std::move(comanda.error()));
    if (*comanda && !is_open(trimmed(**comanda, "STATUS"))) return std::unexpected(refusal(kComandaClosed));
    // The cancellation note replaces whatever notes the line had. With the reason "frio" it reads
    // "CANCELADO: frio".
    const std::string note = reason.empty() ? std::string("CANCELADO") : "CANCELADO: " + reason;
    const db::Param u[] = {note, item};
    if (auto e = tx.exec("UPDATE FOOD_COMANDA_ITENS SET STATUS = 'CANCELADO', PROD_STATUS = 'CANCELLED', OBSERVACOES "
                         "= ? WHERE ID = ?",
                         u);
        !e)
      return std::unexpected(std::move(e.error()));
    // Read before the row is moved into the reply. The reply carries the line as it was before the
    // update, and "wasPrinted" tells the caller whether the kitchen already had it on paper.
    const bool printed = arg_i64_lan(row, "IMPRESSO_COZINHA") != 0;
    return json{{"success", true}, {"itemId", item}, {"wasPrinted", printed}, {"item", std::move(row)}};
  });
}

// Moves an open comanda to a table with no other open comanda, then frees the old table and marks
// the new one. Whatever kind it was before, it becomes 'MESA'.
std::expected<json, std::string> transfer_comanda(const db::DbPool& pool, const json& payload) {
  const int64_t id = arg_i64_lan(payload, "comandaId");
  const int64_t table = arg_i64_lan(payload, "novaMesaId");
  if (id < 1 || table < 1) return std::unexpected(std::string("Informe a comanda e a mesa de destino."));
  // Takes the same per-table mutex as open_comanda, so in this process an opening on the
  // destination and a transfer to it run one after the other.
  std::lock_guard guard(row_write_mutex(LockedRow::Table, table));
  return write(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    // Both tables before the comanda, in ascending id: the destination as an
    // opening on it locks it, so the two cannot both leave an open comanda
    // there; the old one before it is freed, as a close or an opening of it
    // holds it.
    auto from = table_of(tx, id);
    if (!from) return std::unexpected(std::move(from.error()));
    // No table counts as 0, which sorts first and is skipped by lock_table. Going from table 7 to
    // table 3 locks 3 and then 7.
    const int64_t old_locked = std::max<int64_t>(*from, 0);
    for (int64_t t : {std::min(old_locked, table), std::max(old_locked, table)})
      if (auto l = lock_table(tx, t); !l) return std::unexpected(std::move(l.error()));
    auto found = lock_comanda(tx, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(refusal(kComandaNotFound));
    const json& c = **found;
    // The table was read before any lock, so another transfer may have moved the comanda
    // meanwhile. Its present table would then not be locked, and freeing it would break the lock
    // order.
    if (std::max<int64_t>(arg_i64_lan(c, "ID_MESA"), 0) != old_locked)
      return std::unexpected(comanda_left_locked_table());
    const std::string status = trimmed(c, "STATUS");
    if (!is_open(status)) return std::unexpected(refusal("Apenas comandas abertas podem ser transferidas."));
    // Leaves out the comanda itself, so naming the table it is already on is not refused as
    // occupied.
    const db::Param q[] = {table, id};
    auto busy = query_food_rows(tx,
                                "SELECT COUNT(*) AS N FROM FOOD_COMANDAS WHERE ID_MESA = ? AND STATUS IN ('ABERTA', "
                                "'FECHAMENTO') AND ID <> ?",
                                q);
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (!busy->empty() && arg_i64_lan(busy->front(), "N") > 0)
      return std::unexpected(
          refusal("A mesa de destino já está ocupada. Use 'Juntar Comandas' para unificá-las."));
    const db::Param u[] = {table, id};
    if (auto e = tx.exec("UPDATE FOOD_COMANDAS SET ID_MESA = ?, TIPO = 'MESA' WHERE ID = ?", u); !e)
      return std::unexpected(std::move(e.error()));
    const bool had_table = c.contains("ID_MESA") && !c["ID_MESA"].is_null();
    const int64_t old_table = arg_i64_lan(c, "ID_MESA");
    // The old table is freed before the new one is marked. When both are the same table, the
    // second update wins and it stays taken.
    if (had_table)
      if (auto e = set_table_status(tx, old_table, "LIVRE"); !e) return std::unexpected(std::move(e.error()));
    if (auto e = set_table_status(tx, table, status == "FECHAMENTO" ? "FECHAMENTO" : "OCUPADA"); !e)
      return std::unexpected(std::move(e.error()));
    return json{{"success", true},
                {"comandaId", id},
                {"novaMesaId", table},
                {"oldMesaId", had_table ? json(old_table) : json(nullptr)}};
  });
}

// Moves the source's active items to the target, adds up the people and closes the source as
// 'CANCELADA'. Cancelled items stay with the source.
std::expected<json, std::string> merge_comandas(const db::DbPool& pool, const json& payload) {
  const int64_t source = arg_i64_lan(payload, "origemId");
  const int64_t target = arg_i64_lan(payload, "destinoId");
  if (source < 1 || target < 1 || source == target)
    return std::unexpected(std::string("Informe duas comandas distintas (origem e destino)."));
  return write(pool, [&](db::Tx& tx) -> db::ClientResult<json> {
    // Their tables first, in ascending id, then both comandas in ascending id
    // before either is checked: the order every food write takes them in.
    int64_t tables[2] = {0, 0};
    // Slot 0 belongs to the source and slot 1 to the target, and stays so whatever order the locks
    // are taken in.
    for (int k = 0; k < 2; ++k) {
      auto on = table_of(tx, k == 0 ? source : target);
      if (!on) return std::unexpected(std::move(on.error()));
      tables[k] = std::max<int64_t>(*on, 0);
    }
    for (int64_t t : {std::min(tables[0], tables[1]), std::max(tables[0], tables[1])})
      if (auto l = lock_table(tx, t); !l) return std::unexpected(std::move(l.error()));
    std::optional<json> rows[2];
    // With source 12 and target 5, comanda 5 is locked first and put in slot 1, then 12 in slot 0.
    // Two merges of the same pair in opposite directions thus lock alike and cannot deadlock on
    // the comandas.
    for (int64_t id : {std::min(source, target), std::max(source, target)}) {
      auto found = lock_comanda(tx, id);
      if (!found) return std::unexpected(std::move(found.error()));
      rows[id == source ? 0 : 1] = std::move(*found);
    }
    // A comanda that was not found is passed over here, so that it gets its own message below.
    for (int k = 0; k < 2; ++k)
      if (rows[k] && std::max<int64_t>(arg_i64_lan(*rows[k], "ID_MESA"), 0) != tables[k])
        return std::unexpected(comanda_left_locked_table());
    if (!rows[0]) return std::unexpected(refusal("Comanda de origem não encontrada."));
    if (!is_open(trimmed(*rows[0], "STATUS"))) return std::unexpected(refusal("Comanda de origem já foi encerrada."));
    if (!rows[1]) return std::unexpected(refusal("Comanda de destino não encontrada."));
    if (!is_open(trimmed(*rows[1], "STATUS"))) return std::unexpected(refusal("Comanda de destino já foi encerrada."));
    const db::Param move[] = {target, source};
    if (auto e = tx.exec("UPDATE FOOD_COMANDA_ITENS SET ID_COMANDA = ? WHERE ID_COMANDA = ? AND STATUS = 'ATIVO'", move);
        !e)
      return std::unexpected(std::move(e.error()));
    // The joined party is held to 99, the limit used elsewhere: 60 and 50 people give 99, not 110.
    const int64_t people =
        std::min<int64_t>(arg_i64_lan(*rows[0], "PESSOAS") + arg_i64_lan(*rows[1], "PESSOAS"), 99);
    const db::Param pp[] = {people, target};
    if (auto e = tx.exec("UPDATE FOOD_COMANDAS SET PESSOAS = ? WHERE ID = ?", pp); !e)
      return std::unexpected(std::move(e.error()));
    // The source's notes are replaced by a pointer to the target, so a reader of the cancelled
    // comanda can find where its items went.
    const db::Param cancel[] = {"Unificada na comanda #" + std::to_string(target), source};
    if (auto e = tx.exec(
            "UPDATE FOOD_COMANDAS SET STATUS = 'CANCELADA', OBSERVACOES = ?, FECHADA_EM = CURRENT_TIMESTAMP WHERE ID = ?",
            cancel);
        !e)
      return std::unexpected(std::move(e.error()));
    const bool had_table = rows[0]->contains("ID_MESA") && !(*rows[0])["ID_MESA"].is_null();
    const int64_t source_table = arg_i64_lan(*rows[0], "ID_MESA");
    if (had_table)
      if (auto e = set_table_status(tx, source_table, "LIVRE"); !e) return std::unexpected(std::move(e.error()));
    return json{{"success", true},
                {"origemId", source},
                {"destinoId", target},
                {"origemMesaId", had_table ? json(source_table) : json(nullptr)}};
  });
}

}  // namespace qv::food

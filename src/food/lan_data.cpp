/*
 * Runs the SQL behind the LAN routes on pooled connections: user look-up, terminals, contacts,
 * receipts, item status, cancellation and table look-ups. The functions share no state; each binds
 * its parameters, runs its statements and hands a database error back as an unexpected value, so
 * an empty result means that no row was found, not that the query failed. The calls that change a
 * comanda's items raise its VERSAO after the item rows. Cancelling takes a process mutex and then
 * a retrying transaction, while marking and status changes rely on the conditions in their WHERE
 * clauses to cope with a line that moved in between.
 */
#include "food/lan_data.hpp"

#include <limits>

#include "common/text.hpp"
#include "db/transaction.hpp"
#include "food/comanda_close.hpp"
#include "food/food_readers.hpp"
#include "food/food_write_locks.hpp"

namespace qv::food {

namespace {

// A NULL version counts as 1, so its first bump stores 2, and a stored 4 becomes 5. Without the
// COALESCE the sum would stay NULL and the bump would be lost.
constexpr std::string_view kBumpVersion = "UPDATE FOOD_COMANDAS SET VERSAO = COALESCE(VERSAO, 1) + 1 WHERE ID = ?";

// Empty text binds as SQL NULL, which lets the COALESCE in set_comanda_contact fall back to the
// stored column; an empty string would overwrite it.
db::Param text_or_null(std::string_view s) {
  if (s.empty()) return std::monostate{};
  return std::string(s);
}

// A missing comanda, a NULL ID_MESA and a value that is no integer all give an empty TableRef, so
// a caller cannot tell an unknown comanda from one without a table. It uses the caller's
// connection so that it can follow other statements there.
db::ClientResult<TableRef> select_comanda_table(db::Connection& c, std::int32_t comanda_id) {
  const db::Param p[] = {static_cast<std::int64_t>(comanda_id)};
  auto rows = c.query("SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ?", p);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) return TableRef{};
  if (auto v = std::get_if<std::int64_t>(&rows->front()[0].value)) return static_cast<std::int32_t>(*v);
  return TableRef{};
}

}  // namespace

std::optional<std::int32_t> parse_lan_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // An empty text or a lone sign has no digits and is refused rather than read as 0.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    // The bound lets one past the 32-bit maximum through because the sign is applied later:
    // "-2147483648" stands here as 2147483648 and is valid once negated, while "2147483648" fails
    // the range check below. Leaving at the first excess also keeps v far from 64-bit overflow,
    // however many digits follow.
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

db::DbResult<std::optional<std::string>> find_user_login_name(const db::DbPool& pool, std::string_view typed) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::optional<std::string>> {
    const db::Param p[] = {std::string(typed)};
    // Cast: a "?" takes the width of the column beside it, and a longer typed
    // name would fail the look-up instead of finding nobody.
    auto rows = c.query(
        "SELECT FIRST 1 TRIM(NOME) FROM USUARIOS WHERE UPPER(TRIM(NOME)) = UPPER(CAST(? AS VARCHAR(8191)))", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty()) return std::nullopt;
    if (auto s = std::get_if<std::string>(&rows->front()[0].value)) return *s;
    return std::nullopt;
  });
}

db::DbResult<void> store_paired_terminal(const db::DbPool& pool, std::string_view terminal_id,
                                         std::string_view display_name, std::string_view platform,
                                         std::string_view token_hash) {
  return db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {std::string(terminal_id), std::string(display_name), std::string(platform),
                           std::string(token_hash)};
    // Matching on ID makes a second pairing of the same device replace its row, so the hash of its
    // earlier token is gone and that token no longer matches.
    return c.exec(
        "UPDATE OR INSERT INTO FOOD_TERMINAIS (ID, NOME, PLATAFORMA, TOKEN_HASH, ATIVO, ULTIMO_ACESSO) "
        "VALUES (?, ?, ?, ?, 1, CURRENT_TIMESTAMP) MATCHING (ID)",
        p);
  });
}

db::DbResult<void> set_comanda_contact(const db::DbPool& pool, std::string_view phone, std::string_view address,
                                       std::int32_t comanda_id) {
  return db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {text_or_null(phone), text_or_null(address), static_cast<std::int64_t>(comanda_id)};
    return c.exec(
        "UPDATE FOOD_COMANDAS SET CLIENTE_TELEFONE = COALESCE(?, CLIENTE_TELEFONE), "
        "ENDERECO_ENTREGA = COALESCE(?, ENDERECO_ENTREGA) WHERE ID = ?",
        p);
  });
}

db::DbResult<void> store_open_command_receipt(const db::DbPool& pool, std::string_view operation_id,
                                              std::string_view terminal_id, std::int32_t comanda_id,
                                              std::string_view receipt_json) {
  return db::with_connection(pool, [&](db::Connection& c) {
    const db::Param p[] = {std::string(operation_id), std::string(terminal_id), static_cast<std::int64_t>(comanda_id),
                           std::string(receipt_json)};
    // A repeated operation id overwrites its receipt instead of adding a second row.
    return c.exec(
        "UPDATE OR INSERT INTO FOOD_OPERACOES_IDEMP (OPERATION_ID, TERMINAL_ID, COMANDA_ID, TIPO, RECEIPT_JSON)\n"
        "VALUES (?, ?, ?, 'OPEN_COMMAND', ?) MATCHING (OPERATION_ID)",
        p);
  });
}

db::DbResult<TableRef> mark_items_sent_to_production(const db::DbPool& pool, const std::vector<std::int32_t>& item_ids,
                                                     std::int32_t comanda_id, std::vector<std::int32_t>* marked) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<TableRef> {
    // Emptied first, so that after a failure part-way the list holds just the items this call did
    // mark.
    if (marked) marked->clear();
    for (const std::int32_t id : item_ids) {
      const db::Param p[] = {static_cast<std::int64_t>(id)};
      // The print runs between the pending read and this write, and a kitchen
      // display or a cancellation may move the line meanwhile: a line already
      // preparing, ready or cancelled keeps what it became.
      auto r = c.exec_count(
          "UPDATE FOOD_COMANDA_ITENS\n"
          "SET IMPRESSO_COZINHA = 1, PROD_STATUS = 'SENT_TO_PRODUCTION',\n"
          "ENVIADO_EM = COALESCE(ENVIADO_EM, CURRENT_TIMESTAMP)\n"
          "WHERE ID = ? AND STATUS = 'ATIVO'\n"
          "AND COALESCE(PROD_STATUS, 'PENDING_SEND') IN ('PENDING_SEND', 'RECEIVED_BY_SERVER', 'SENT_TO_PRODUCTION')",
          p);
      if (!r) return std::unexpected(std::move(r.error()));
      // A line the WHERE clause passes over counts no row and is left out without an error: for
      // items 7, 8 and 9 with 8 already PREPARING, `marked` ends as 7 and 9. A line already
      // SENT_TO_PRODUCTION does match again and keeps its first ENVIADO_EM.
      if (*r > 0 && marked) marked->push_back(id);
    }
    const db::Param p[] = {static_cast<std::int64_t>(comanda_id)};
    // Comes after the items, so a reader that sees the new version also finds the marks.
    if (auto r = c.exec(kBumpVersion, p); !r) return std::unexpected(std::move(r.error()));
    return select_comanda_table(c, comanda_id);
  });
}

db::DbResult<TableRef> table_of_comanda(const db::DbPool& pool, std::int32_t comanda_id) {
  return db::with_connection(pool, [&](db::Connection& c) { return select_comanda_table(c, comanda_id); });
}

db::DbResult<TableRef> find_active_table(const db::DbPool& pool, std::string_view reference) {
  // Text that is no 32-bit integer, such as "A12", binds -1, which leaves the match to NUMERO as
  // long as no table has a negative ID.
  const std::int64_t as_id = parse_lan_i32(reference).value_or(-1);
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<TableRef> {
    const db::Param p[] = {as_id, std::string(reference)};
    // Cast likewise: a reference longer than a table's number finds no table.
    auto rows = c.query(
        "SELECT FIRST 1 ID FROM FOOD_MESAS WHERE ATIVO = 1 AND (ID = ? OR TRIM(NUMERO) = CAST(? AS VARCHAR(8191)))", p);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().empty()) return TableRef{};
    if (auto v = std::get_if<std::int64_t>(&rows->front()[0].value)) return static_cast<std::int32_t>(*v);
    return TableRef{};
  });
}

db::DbResult<std::pair<TableRef, TableRef>> tables_of_comandas(const db::DbPool& pool, std::int32_t source_id,
                                                               std::int32_t target_id) {
  // The pair is in the order source, target. An unknown comanda gives an empty half and not an
  // error.
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<std::pair<TableRef, TableRef>> {
    auto source = select_comanda_table(c, source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = select_comanda_table(c, target_id);
    if (!target) return std::unexpected(std::move(target.error()));
    return std::pair{*source, *target};
  });
}

db::DbResult<void> bump_comanda_version(const db::DbPool& pool, std::int32_t comanda_id) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<void> {
    const db::Param p[] = {static_cast<std::int64_t>(comanda_id)};
    (void)c.exec(kBumpVersion, p);
    return {};
  });
}

db::DbResult<ItemCancellation> cancel_order_item(const db::DbPool& pool, std::string_view observations,
                                                 std::int32_t item_id, std::int32_t comanda_id) {
  // Waits here, not in the database, for this process's own close or launch
  // on the comanda, so that those do not use up the reruns.
  std::lock_guard guard(row_write_mutex(LockedRow::Comanda, comanda_id));
  // The lambda may run again from the start after a lock conflict, so it must keep its effects
  // inside `tx`. The refusals are ordinary results and not errors; they return before anything is
  // written.
  return db::with_transaction_retrying(
      pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns,
      [&](db::Tx& tx) -> db::ClientResult<ItemCancellation> {
        // The comanda first, as the desktop's cancel and the close lock it:
        // a close that already read the items holds it until its sale is in.
        const db::Param c[] = {static_cast<std::int64_t>(comanda_id)};
        // WITH LOCK holds the comanda's row until the transaction ends, so the status read here
        // still stands when the item is updated.
        auto head = query_food_rows(tx, "SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ? WITH LOCK", c);
        if (!head) return std::unexpected(std::move(head.error()));
        if (head->empty()) return ItemCancellation::NotFound;
        const std::string status = arg_str(head->front(), "STATUS");
        if (status != "ABERTA" && status != "FECHAMENTO") return ItemCancellation::ComandaClosed;
        const db::Param i[] = {static_cast<std::int64_t>(item_id)};
        auto line = query_food_rows(tx, "SELECT ID_COMANDA, STATUS FROM FOOD_COMANDA_ITENS WHERE ID = ?", i);
        if (!line) return std::unexpected(std::move(line.error()));
        if (line->empty()) return ItemCancellation::NotFound;
        // Only a merge moves a line, and it ends the comanda it came from.
        if (arg_i64_lan(line->front(), "ID_COMANDA") != comanda_id) return ItemCancellation::ComandaClosed;
        // Compared without regard to case. Returning here keeps the observations of the first
        // cancellation and leaves the version as it was.
        if (common::ascii_lower(arg_str(line->front(), "STATUS")) == "cancelado")
          return ItemCancellation::AlreadyCancelled;
        const db::Param p[] = {std::string(observations), static_cast<std::int64_t>(item_id)};
        if (auto r = tx.exec(
                "UPDATE FOOD_COMANDA_ITENS SET STATUS = 'CANCELADO', PROD_STATUS = 'CANCELLED', OBSERVACOES = ? "
                "WHERE ID = ?",
                p);
            !r)
          return std::unexpected(std::move(r.error()));
        // In the same transaction as the item's update: either both are stored or neither is.
        if (auto r = tx.exec(kBumpVersion, c); !r) return std::unexpected(std::move(r.error()));
        return ItemCancellation::Cancelled;
      });
}

db::DbResult<bool> set_item_production_status(const db::DbPool& pool, std::string_view status, std::int32_t item_id,
                                              std::int32_t comanda_id) {
  return db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<bool> {
    const std::int64_t id = item_id;
    db::ClientResult<std::int64_t> changed = 0;
    // READY also stamps PRONTO_EM, afresh at each call, whereas ENVIADO_EM keeps its first value.
    // An item that goes straight to READY gets both times and counts as printed.
    if (status == "READY") {
      const db::Param p[] = {id};
      changed = c.exec_count(
          "UPDATE FOOD_COMANDA_ITENS\n"
          "SET PROD_STATUS = 'READY', IMPRESSO_COZINHA = 1,\n"
          "ENVIADO_EM = COALESCE(ENVIADO_EM, CURRENT_TIMESTAMP),\n"
          "PRONTO_EM = CURRENT_TIMESTAMP\n"
          "WHERE ID = ? AND UPPER(TRIM(STATUS)) <> 'CANCELADO'",
          p);
    } else if (status == "SENT_TO_PRODUCTION" || status == "PREPARING" || status == "DELIVERED") {
      // The order of the parameters follows the question marks: the status first, then the item.
      const db::Param p[] = {std::string(status), id};
      changed = c.exec_count(
          "UPDATE FOOD_COMANDA_ITENS\n"
          "SET PROD_STATUS = ?, IMPRESSO_COZINHA = 1,\n"
          "ENVIADO_EM = COALESCE(ENVIADO_EM, CURRENT_TIMESTAMP)\n"
          "WHERE ID = ? AND UPPER(TRIM(STATUS)) <> 'CANCELADO'",
          p);
    } else {
      // The remaining statuses say nothing about the kitchen having the item, so the printed flag
      // and ENVIADO_EM are left alone.
      const db::Param p[] = {std::string(status), id};
      changed = c.exec_count(
          "UPDATE FOOD_COMANDA_ITENS SET PROD_STATUS = ? WHERE ID = ? AND UPPER(TRIM(STATUS)) <> 'CANCELADO'", p);
    }
    if (!changed) return std::unexpected(std::move(changed.error()));
    // No row changed means that the item is cancelled or does not exist; the caller gets false for
    // both.
    if (*changed == 0) return false;
    const db::Param v[] = {static_cast<std::int64_t>(comanda_id)};
    // The status is already stored by now, so an error from here means that only the version is
    // behind.
    if (auto r = c.exec(kBumpVersion, v); !r) return std::unexpected(std::move(r.error()));
    return true;
  });
}

}  // namespace qv::food

/*
 * Lists, saves and removes the tables and the print sectors. Both save functions follow one path:
 * the payload is read and given defaults, then an id below 1 inserts a row and a higher one
 * updates it. Listing tables also joins their open comandas to derive a running total and an
 * effective status. Removing a table is the one operation here that takes a mutex and a row lock,
 * because it depends on no comanda being open.
 */
#include "food/food_tables.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "db/db_error.hpp"
#include "db/transaction.hpp"
#include "food/food_db.hpp"
#include "food/food_write_locks.hpp"

namespace qv::food {

namespace {

// arg_bool reads a missing member as false, which would switch off a row saved without the flag.
// Only absence gives true: a member present as null still reads as false.
bool flag_or_true(const json& p, std::string_view key) {
  return p.is_object() && p.contains(key) ? arg_bool(p, key) : true;
}

}  // namespace

// The left joins keep a table without an open comanda as one row, with null comanda columns and a
// subtotal of 0. A table with two open comandas comes back as two rows.
std::expected<json, std::string> list_tables(const db::DbPool& pool) {
  // The comanda and item joins go through IX_FOOD_COM_MESA and
  // IX_FOOD_ITENS_COM, so closed history never enters the sum.
  auto rows = query_rows(
      pool,
      "SELECT m.ID, m.NUMERO, m.NOME, m.CAPACIDADE, m.SETOR, m.STATUS, m.ATIVO, c.ID AS COMANDA_ID, c.CODIGO AS "
      "COMANDA_CODIGO, c.STATUS AS COMANDA_STATUS, c.CLIENTE_NOME, c.GARCOM_NOME, c.PESSOAS, c.TAXA_SERVICO_PCT, "
      "c.DESCONTO, c.ABERTA_EM, COALESCE(SUM(i.TOTAL_ITEM), 0) AS SUBTOTAL_ITENS, COUNT(i.ID) AS QTD_ITENS FROM "
      "FOOD_MESAS m LEFT JOIN FOOD_COMANDAS c ON c.ID_MESA = m.ID AND c.STATUS IN ('ABERTA', 'FECHAMENTO') LEFT JOIN "
      "FOOD_COMANDA_ITENS i ON i.ID_COMANDA = c.ID AND i.STATUS = 'ATIVO' WHERE m.ATIVO = 1 GROUP BY m.ID, m.NUMERO, "
      "m.NOME, m.CAPACIDADE, m.SETOR, m.STATUS, m.ATIVO, c.ID, c.CODIGO, c.STATUS, c.CLIENTE_NOME, c.GARCOM_NOME, "
      "c.PESSOAS, c.TAXA_SERVICO_PCT, c.DESCONTO, c.ABERTA_EM ORDER BY m.NUMERO, m.ID");
  if (!rows) return rows;
  for (auto& row : *rows) {
    const double s = arg_opt_f64(row, "SUBTOTAL_ITENS");
    // A subtotal of 80.00 at 10% gives a fee of 8.00; less a discount of 5.00 the total is 83.00.
    // The fee is taken before the discount, and a discount above the sum gives 0.
    const double fee = cents(s * arg_opt_f64(row, "TAXA_SERVICO_PCT") / 100.0);
    row["TOTAL_ATUAL"] = money_json(cents(std::max(0.0, s + fee - arg_opt_f64(row, "DESCONTO"))));
    // Adding STATUS_EFETIVO below does not invalidate this reference: the default json object is a
    // std::map, whose elements stay in place on insertion.
    const json& status = row["COMANDA_STATUS"];
    // Derived from the joined comanda and not from the table's own STATUS column. A null
    // COMANDA_ID reads as 0 and so means a free table.
    row["STATUS_EFETIVO"] = arg_i64_lan(row, "COMANDA_ID") < 1 ? "LIVRE"
                            : status.is_string() && status.get_ref<const std::string&>() == "FECHAMENTO"
                                ? "FECHAMENTO"
                                : "OCUPADA";
  }
  return rows;
}

std::expected<json, std::string> save_table(const db::DbPool& pool, const json& p) {
  const int64_t id = arg_i64_lan(p, "id");
  const std::string number = arg_str(p, "numero");
  if (number.empty()) return std::unexpected(std::string("Informe o número da mesa."));
  std::string name = arg_str(p, "nome");
  if (name.empty()) name = "Mesa " + number;
  // A missing capacity reads as 0 and becomes 1; 250 becomes 99.
  const int64_t capacity = std::clamp<int64_t>(arg_i64_lan(p, "capacidade"), 1, 99);
  std::string area = arg_str(p, "setor");
  if (area.empty()) area = "Salão";
  const int64_t active = flag_or_true(p, "ativo") ? 1 : 0;
  if (id < 1) {
    const db::Param params[] = {number, name, capacity, area, active};
    auto made = insert_returning_id(pool,
                                    "INSERT INTO FOOD_MESAS (NUMERO, NOME, CAPACIDADE, SETOR, STATUS, ATIVO) VALUES (?, "
                                    "?, ?, ?, 'LIVRE', ?) RETURNING ID",
                                    params);
    if (!made) return std::unexpected(made.error());
    return json{{"success", true}, {"id", *made}};
  }
  // The id comes last, for the WHERE. STATUS is left out of the update, so editing a table does
  // not change the status stored for it.
  const db::Param params[] = {number, name, capacity, area, active, id};
  if (auto r = exec_one(pool, "UPDATE FOOD_MESAS SET NUMERO = ?, NOME = ?, CAPACIDADE = ?, SETOR = ?, ATIVO = ? WHERE ID = ?",
                        params);
      !r)
    return std::unexpected(r.error());
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_table(const db::DbPool& pool, const json& payload) {
  const int64_t id = bare_or_member_id(payload);
  if (id < 1) return std::unexpected(std::string("ID de mesa inválido."));
  // The table row is locked first, as an opening locks it: no comanda can be
  // opened on the table between the count and the removal.
  std::lock_guard guard(row_write_mutex(LockedRow::Table, id));
  auto r = db::with_transaction_retrying(
      pool, db::READ_COMMITTED_TX_OPTIONS, kLockConflictReruns, [&](db::Tx& tx) -> db::ClientResult<void> {
        const db::Param p[] = {id};
        if (auto lock = tx.query("SELECT ID FROM FOOD_MESAS WHERE ID = ? WITH LOCK", p); !lock)
          return std::unexpected(std::move(lock.error()));
        auto open = tx.query_one(
            "SELECT COUNT(*) FROM FOOD_COMANDAS WHERE ID_MESA = ? AND STATUS IN ('ABERTA', 'FECHAMENTO')", p);
        if (!open) return std::unexpected(std::move(open.error()));
        const auto* n = *open && !(*open)->empty() ? std::get_if<int64_t>(&(*open)->front().value) : nullptr;
        // Returning an error from the lambda ends the attempt before the update, so the table
        // stays active.
        if (n && *n > 0)
          return std::unexpected(db::ClientError::other("Não é possível remover uma mesa com comanda aberta."));
        // The row is kept and only marked inactive, so older comandas still find their table by
        // ID_MESA while list_tables no longer shows it.
        return tx.exec("UPDATE FOOD_MESAS SET ATIVO = 0 WHERE ID = ?", p);
      });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return json{{"success", true}};
}

std::expected<json, std::string> list_sectors(const db::DbPool& pool) {
  // Inactive sectors are listed too, unlike inactive tables.
  return query_rows(pool, "SELECT ID, NOME, IMPRESSORA, TIPO_ENVIO, ATIVO FROM FOOD_SETORES_IMP ORDER BY ID");
}

std::expected<json, std::string> save_sector(const db::DbPool& pool, const json& p) {
  const int64_t id = arg_i64_lan(p, "id");
  const std::string name = arg_str(p, "nome");
  if (name.empty()) return std::unexpected(std::string("Informe o nome do setor de impressão."));
  const std::string printer = arg_str(p, "impressora");
  // Anything but "HTML" in any ASCII case, a missing member included, is stored as "ESCPOS".
  const std::string mode = common::ascii_upper(arg_str(p, "tipoEnvio")) == "HTML" ? "HTML" : "ESCPOS";
  const int64_t active = flag_or_true(p, "ativo") ? 1 : 0;
  if (id < 1) {
    const db::Param params[] = {name, printer, mode, active};
    auto made = insert_returning_id(
        pool, "INSERT INTO FOOD_SETORES_IMP (NOME, IMPRESSORA, TIPO_ENVIO, ATIVO) VALUES (?, ?, ?, ?) RETURNING ID",
        params);
    if (!made) return std::unexpected(made.error());
    return json{{"success", true}, {"id", *made}};
  }
  const db::Param params[] = {name, printer, mode, active, id};
  if (auto r = exec_one(pool, "UPDATE FOOD_SETORES_IMP SET NOME = ?, IMPRESSORA = ?, TIPO_ENVIO = ?, ATIVO = ? WHERE ID = ?",
                        params);
      !r)
    return std::unexpected(r.error());
  return json{{"success", true}, {"id", id}};
}

std::expected<json, std::string> delete_sector(const db::DbPool& pool, const json& payload) {
  const int64_t id = bare_or_member_id(payload);
  if (id < 1) return std::unexpected(std::string("ID de setor inválido."));
  const db::Param p[] = {id};
  // Unlike a table, a sector is really deleted; to keep the row, save it with "ativo" false
  // instead.
  if (auto r = exec_one(pool, "DELETE FROM FOOD_SETORES_IMP WHERE ID = ?", p); !r) return std::unexpected(r.error());
  return json{{"success", true}};
}

}  // namespace qv::food

/*
 * Runs one SQL statement per call on a pooled connection and turns a database error into its
 * message text. insert_returning_id goes through query_rows, because an INSERT with RETURNING
 * hands back a row just as a SELECT does.
 */
#include "food/food_db.hpp"

#include "db/db_error.hpp"
#include "db/transaction.hpp"

namespace qv::food {

std::expected<json, std::string> query_rows(const db::DbPool& pool, std::string_view sql,
                                            std::span<const db::Param> params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.query(sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return rows_to_json_array(std::move(*r));
}

std::expected<void, std::string> exec_one(const db::DbPool& pool, std::string_view sql,
                                          std::span<const db::Param> params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) { return c.exec(sql, params); });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return {};
}

std::expected<int64_t, std::string> insert_returning_id(const db::DbPool& pool, std::string_view sql,
                                                        std::span<const db::Param> params) {
  auto rows = query_rows(pool, sql, params);
  if (!rows) return std::unexpected(rows.error());
  // The id is read from the first row under the name ID, so the statement must return it by that
  // name. No row gives 0, not an error.
  return rows->empty() ? 0 : arg_i64_lan((*rows)[0], "ID");
}

}  // namespace qv::food

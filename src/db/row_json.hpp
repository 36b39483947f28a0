#pragma once
// Result rows as the JSON objects the screens receive.

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace qv::db {

using json = nlohmann::json;

// How dates and times are written; the modules differ here and the screens rely on it.
enum class DateStyle {
  Noon,      // DATE "YYYY-MM-DDT12:00:00.000"; TIME/TIMESTAMP "%Y-%m-%dT%H:%M:%S.mmm"
  Midnight,  // DATE "YYYY-MM-DDT00:00:00.000"; others as Noon
  IsoDate,   // DATE "YYYY-MM-DD"; TIME/TIMESTAMP "%Y-%m-%dT%H:%M:%S"
  Seconds,   // DATE, TIME and TIMESTAMP "%Y-%m-%dT%H:%M:%S"
};

// One column's value as row_to_json writes it.
json column_to_json(Column&& col, DateStyle style);

// One member per column, named by the column trimmed; a later column of the
// same name wins. Never fails.
json row_to_json(ResultRow&& row, DateStyle style);
// The one most modules use: a DATE at noon.
inline json row_to_json_ms(ResultRow&& row) { return row_to_json(std::move(row), DateStyle::Noon); }
// Its twin: a DATE at midnight.
inline json row_to_json(ResultRow&& row) { return row_to_json(std::move(row), DateStyle::Midnight); }

json rows_to_json(std::vector<ResultRow>&& rows, DateStyle style);

// The first row of a statement (an INSERT or UPDATE ... RETURNING). An UPDATE
// that touched nothing still gives a row of nulls.
ClientResult<json> query_row_json(Tx& tx, std::string_view sql, std::span<const Param> params = {});
// Every row, in the order the database gives them.
ClientResult<std::vector<json>> query_all_rows(Tx& tx, std::string_view sql,
                                                   std::span<const Param> params = {});

}  // namespace qv::db

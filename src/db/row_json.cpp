#include "db/row_json.hpp"

#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace qv::db {

using common::sanitize_utf8;
using common::trim_unicode_ws;

namespace {

std::string format_timestamp(const Timestamp& t, SqlTypeCode type, DateStyle style) {
  char buf[48];
  if (type == SqlTypeCode::Date) {
    switch (style) {
      case DateStyle::Noon:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT12:00:00.000", t.year, t.month, t.day);
        return buf;
      case DateStyle::Midnight:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00.000", t.year, t.month, t.day);
        return buf;
      case DateStyle::IsoDate:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", t.year, t.month, t.day);
        return buf;
      case DateStyle::Seconds:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00", t.year, t.month, t.day);
        return buf;
    }
  }
  if (style == DateStyle::IsoDate || style == DateStyle::Seconds) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
  } else {
    // Milliseconds truncated from Firebird's ten-thousandths.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.frac10000 / 10);
  }
  return buf;
}

}  // namespace

json column_to_json(Column&& col, DateStyle style) {
  return std::visit(
      [&](auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return sanitize_utf8(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<V, Int128Text>) {
          return std::move(v.digits);
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v)) return v;
          return nullptr;
        } else if constexpr (std::is_same_v<V, Timestamp>) {
          return format_timestamp(v, col.type, style);
        } else if constexpr (std::is_same_v<V, Bytes>) {
          return sanitize_utf8(v.data);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v;
        }
      },
      col.value);
}

json row_to_json(ResultRow&& row, DateStyle style) {
  json obj = json::object();
  for (auto& col : row) obj[std::string(trim_unicode_ws(col.name))] = column_to_json(std::move(col), style);
  return obj;
}

json rows_to_json(std::vector<ResultRow>&& rows, DateStyle style) {
  json arr = json::array();
  arr.get_ref<json::array_t&>().reserve(rows.size());
  for (auto& r : rows) arr.push_back(row_to_json(std::move(r), style));
  return arr;
}

ClientResult<json> query_row_json(Tx& tx, std::string_view sql, std::span<const Param> params) {
  auto row = tx.query_one(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return json::object();
  return row_to_json_ms(std::move(**row));
}

ClientResult<std::vector<json>> query_all_rows(Tx& tx, std::string_view sql,
                                                   std::span<const Param> params) {
  auto rows = tx.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<json> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(row_to_json_ms(std::move(r)));
  return out;
}

}  // namespace qv::db

/*
 * Turns loosely typed JSON into ids and texts, and runs single SQL reads whose rows come back as
 * JSON. Unusable input becomes 0, an empty text or null, so callers test for those values; only
 * query_json_rows reports an error.
 */
#include "service_orders/os_readers.hpp"

#include <charconv>
#include <limits>

#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/transaction.hpp"

namespace qv::service_orders {

int64_t json_i64_or_zero(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (!v.is_string()) return 0;
  std::string_view s = v.get_ref<const std::string&>();
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // std::from_chars takes no plus sign, so it was cut off above; "+-5" must be refused here or it
  // would read as -5.
  if (s.empty() || s == "-" || (plus && s.front() == '-')) return 0;
  const size_t digits_from = s.front() == '-' ? 1 : 0;
  for (size_t i = digits_from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return 0;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits that overflow end here: "9223372036854775808" gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

std::string json_text_or_empty(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

const json& member(const json& payload, std::string_view key) {
  // Gives the returned reference something lasting to point to when the key is missing. Otherwise
  // it points into the payload, which must outlive it.
  static const json null_value;
  if (!payload.is_object()) return null_value;
  auto it = payload.find(key);
  return it == payload.end() ? null_value : *it;
}

std::string trimmed_member(const json& payload, std::string_view key) {
  return std::string(common::trim_unicode_ws(json_text_or_empty(member(payload, key))));
}

std::expected<json, std::string> query_json_rows(const db::DbPool& pool, std::string_view sql,
                                                 std::span<const db::Param> params) {
  auto r = db::with_connection(pool, [&](db::Connection& c) -> db::ClientResult<json> {
    auto rows = c.query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return db::rows_to_json(std::move(*rows), db::DateStyle::Noon);
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

json first_json_row(const json& rows) {
  if (rows.is_array() && !rows.empty()) return rows.front();
  return nullptr;
}

// Three values give "?,?,?"; zero gives an empty text, so callers must skip the IN condition then.
std::string sql_placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

int64_t os_id_from_payload(const json& payload) {
  int64_t id = 0;
  if (payload.is_object()) {
    id = json_i64_or_zero(member(payload, "osId"));
    // An unusable "osId" does not hide "id": 0 and 7 give 7.
    if (id <= 0) id = json_i64_or_zero(member(payload, "id"));
  } else {
    id = json_i64_or_zero(payload);
  }
  return id > 0 ? id : 0;
}

}  // namespace qv::service_orders

/*
 * Reads dates and texts from a payload and runs report SELECTs, on a connection or in a
 * transaction, through the same two templates. The clause and the parameters of a ReportPeriod
 * belong together: the values answer the "?" marks by position, so a report that adds its own must
 * keep both in the same order. Failures come back as unexpected values for the caller to pass on.
 */
#include "reports/report_core.hpp"

#include "common/iso_date.hpp"
#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"

namespace qv::reports {

std::string raw_text_arg(const json& payload, std::string_view key) {
  const json& v = common::json_member(payload, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

std::string text_arg(const json& payload, std::string_view key) {
  return std::string(common::trim_unicode_ws(raw_text_arg(payload, key)));
}

std::string upper_text_arg(const json& payload, std::string_view key) {
  std::string s = text_arg(payload, key);
  // Works on single bytes, so the bytes of accented UTF-8 letters stay as they are: "crédito"
  // becomes "CRéDITO".
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::expected<ReportPeriod, std::string> parse_report_period(const json& payload, std::string_view column) {
  const std::string start = text_arg(payload, "dataInicio");
  const std::string end = text_arg(payload, "dataFim");
  std::optional<std::chrono::year_month_day> from, to;
  if (!start.empty()) {
    auto d = common::validate_iso_date(start);
    if (!d) return std::unexpected(std::move(d.error()));
    from = *d;
  }
  if (!end.empty()) {
    auto d = common::validate_iso_date(end);
    if (!d) return std::unexpected(std::move(d.error()));
    to = *d;
  }
  // Checked only when both bounds are given. Equal dates are valid and mean one day: from
  // 2024-05-10 to 2024-05-10 selects from the 10th up to, but not including, the 11th.
  if (from && to && *to < *from) return std::unexpected(std::string("Período inválido."));
  ReportPeriod p;
  if (from) {
    // Only the column is joined into the text; the date travels as a parameter, and the CAST gives
    // the "?" its type. Each piece starts with AND, so the caller's WHERE must already hold a
    // condition.
    p.clause += " AND " + std::string(column) + " >= CAST(? AS DATE)";
    p.params.push_back(start);
  }
  if (to) {
    p.clause += " AND " + std::string(column) + " < DATEADD(1 DAY TO CAST(? AS DATE))";
    p.params.push_back(end);
  }
  return p;
}

namespace {

// Each statement on its own (a connection) or in one snapshot (a transaction).
template <class Db>
db::ClientResult<std::vector<db::ResultRow>> query_on(Db& db, std::string_view sql,
                                                      const std::vector<std::string>& params) {
  // Refused before anything reaches the database. A period with both dates uses two of the five,
  // which leaves three for a report's other filters.
  if (params.size() > 5) return std::unexpected(db::ClientError::other("Muitos parâmetros para consulta dinâmica."));
  std::vector<db::Param> bound(params.begin(), params.end());
  return db.query(sql, bound);
}

template <class Db>
db::ClientResult<json> rows_on(Db& db, std::string_view sql, const std::vector<std::string>& params) {
  auto rows = query_on(db, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Starts as an array so that a SELECT without rows yields [] and not null.
  json out = json::array();
  for (auto& row : *rows) out.push_back(db::row_to_json_ms(std::move(row)));
  return out;
}

}  // namespace

db::ClientResult<std::vector<db::ResultRow>> run_report_query(db::Connection& c, std::string_view sql,
                                                               const std::vector<std::string>& params) {
  return query_on(c, sql, params);
}

db::ClientResult<json> run_report_rows(db::Connection& c, std::string_view sql,
                                       const std::vector<std::string>& params) {
  return rows_on(c, sql, params);
}

db::ClientResult<std::vector<db::ResultRow>> run_report_query(db::Tx& tx, std::string_view sql,
                                                               const std::vector<std::string>& params) {
  return query_on(tx, sql, params);
}

db::ClientResult<json> run_report_rows(db::Tx& tx, std::string_view sql, const std::vector<std::string>& params) {
  return rows_on(tx, sql, params);
}

}  // namespace qv::reports

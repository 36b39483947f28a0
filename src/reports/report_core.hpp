#pragma once
// What every period report shares: the period as SQL pieces with their
// parameters, the one runner of a report SELECT, and the argument readings.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_error.hpp"

namespace qv::reports {

using json = nlohmann::json;

struct ReportPeriod {
  std::string clause;               // "" or one or two " AND ..." pieces
  std::vector<std::string> params;  // one per "?", start first
};

// "dataInicio"/"dataFim" of the payload against `column`, a fixed expression
// of the calling report (never from the payload). The end bound is the start
// of the next day, so a TIMESTAMP column takes the whole end day.
std::expected<ReportPeriod, std::string> parse_report_period(const json& payload, std::string_view column);

// One report SELECT with 0 to 5 text parameters, every row fetched.
db::ClientResult<std::vector<db::ResultRow>> run_report_query(db::Connection& c, std::string_view sql,
                                                               const std::vector<std::string>& params);

// Every row of a report SELECT as the JSON objects the screens read.
db::ClientResult<json> run_report_rows(db::Connection& c, std::string_view sql,
                                       const std::vector<std::string>& params);
// The same two inside one transaction.
db::ClientResult<std::vector<db::ResultRow>> run_report_query(db::Tx& tx, std::string_view sql,
                                                               const std::vector<std::string>& params);
db::ClientResult<json> run_report_rows(db::Tx& tx, std::string_view sql, const std::vector<std::string>& params);

// A JSON string as it is, a number as its JSON text, anything else "";
// untrimmed (the readings that trim do so themselves).
std::string raw_text_arg(const json& payload, std::string_view key);
// raw_text_arg trimmed of white space at both ends.
std::string text_arg(const json& payload, std::string_view key);
// text_arg with the ASCII letters upper-cased, nothing else touched.
std::string upper_text_arg(const json& payload, std::string_view key);

}  // namespace qv::reports

#pragma once
// Figures of a report kept per closed day, so that a year's totals are a
// year of rows and not every sale, payment and item of the year.
//
// A day is kept once it is two days old (a transaction still open across a
// midnight then still writes to a day that is not kept). A change to a row
// of an earlier day, through any program or path, leaves a mark on that day
// (the database's own triggers, made by the schema step), and a marked day is
// worked out again from the rows the next time a report reads it. Storing is
// one writer at a time and only from a snapshot no other writer changed
// since: a writer that meets another one stores nothing and still answers
// with what it worked out.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace qv::db {

inline constexpr size_t kMaxDayFigures = 12;

// A statement with its parameters in the order of their marks.
struct DayStatement {
  std::string sql;
  std::vector<db::Param> params;
};

// Figures by day (an ISO date).
using DayFigures = std::map<std::string, std::vector<double>>;

struct DayTotalsSpec {
  std::string_view report;  // whose rows, e.g. "CAIXA"
  // What else the figures depend on (a filter), with the version of the way
  // they are worked out: rows of another variant are never read for these.
  std::string variant;
  size_t figures = 0;  // at most kMaxDayFigures
  // Rows (DIA, F1 .. Fn), one per day that has anything, for the days from
  // `from` to `to` (ISO dates, both included; `to` empty for no end).
  std::function<DayStatement(const std::string& from, const std::string& to)> per_day;
  // In place of `per_day`, for figures that are worked out in the program
  // from several statements' rows (read in the transaction given): the
  // same days' figures.
  std::function<db::ClientResult<DayFigures>(db::Tx&, const std::string& from, const std::string& to)> per_day_figures;
  // Whether a closed day's figures may be kept (none given: always); a day
  // not kept is worked out at every call (figures that hang on something no
  // mark follows, such as a product's current cost).
  std::function<bool(const std::vector<double>&)> keepable;
};

// The figures summed over the days from `from` to `to` (ISO dates, both
// included; `to` empty for no end), the kept days read from their rows and
// the others worked out by `per_day`; the closed ones among those are kept.
// Run in a read-write snapshot (Concurrency, no wait) transaction.
db::ClientResult<std::vector<double>> kept_day_figures(db::Tx& tx, const DayTotalsSpec& spec, const std::string& from,
                                                       const std::string& to);

// Figures per key (a product) of each closed day, kept as one text per day:
// a year of them is a year of rows however many keys a day has.
struct DayListSpec {
  std::string_view report;
  std::string variant;
  size_t values = 0;
  // Rows (DIA, KEY, V1 .. Vn) for the days from `from` to `to`, as above.
  std::function<DayStatement(const std::string& from, const std::string& to)> per_day;
};

// The values of every key summed over the days from `from` to `to`, kept and
// worked out as kept_day_figures does.
db::ClientResult<std::unordered_map<int64_t, std::vector<double>>> kept_day_lists(db::Tx& tx, const DayListSpec& spec,
                                                                                   const std::string& from,
                                                                                   const std::string& to);

// The transaction kept_day_figures and kept_day_lists need.
inline constexpr db::TxOptions kDayTotalsTx{.isolation = db::TxOptions::Isolation::Concurrency, .wait = false};

// The kept figures' tables and the marking triggers, for the every-start
// schema step.
std::expected<void, std::string> ensure_day_totals_schema(const db::DbPool& pool);
void register_day_totals_schema_function();

// The statements the schema step would run now (none when all stands).
std::expected<std::vector<std::string>, std::string> missing_day_totals_statements(const db::DbPool& pool);

}  // namespace qv::db

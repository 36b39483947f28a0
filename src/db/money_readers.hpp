#pragma once
// Amounts, ids and line totals read from a request, refused the way a
// business rule inside a transaction is refused: the work rolls back and the
// screen gets the message alone.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "db/db_error.hpp"

namespace qv::db {

// A non-negative amount in cents (at most 999,999,999,999), rounded half away
// from zero. null and blank text are zero.
ClientResult<int64_t> parse_money_cents(const nlohmann::json& v);

// A positive whole id fitting a Firebird INTEGER, from a number or a text.
ClientResult<int32_t> parse_id(const nlohmann::json& v);

// price_cents × quantity rounded to cents, refused when negative, not finite
// or above 1,000,000,000,000 cents.
ClientResult<int64_t> line_total_cents(int64_t price_cents, double quantity);

// A line of a document the checkout sells later (a DAV, a sales order), in
// whole cents as line_total_cents charges it there: the price rounded to
// cents, times the quantity. Such documents keep what a sale refuses: a
// negative price or quantity gives the mirror of the positive line (halves
// go away from zero either way), and a line beyond the sale's bound keeps
// the plain product rounded to cents.
double document_line_cents(double unit_price, double quantity);

}  // namespace qv::db

#pragma once
// Text and row helpers of the fiscal catalogue: the search normal form and
// search words every catalogue search compares, the dotted NCM layout, the
// end-of-validity test, and row readers that never fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "db/db_value.hpp"

namespace qv::fiscal {

using common::digits_only;

// Accents removed (NFD, then the combining marks U+0300..U+036F dropped),
// ASCII letters in lower case, every other character a separator; words
// joined by one space. "AÇÚCAR-Cristal 1kg" -> "acucar cristal 1kg".
std::string normalize_search_text(std::string_view text);

bool is_search_stop_word(std::string_view word);
std::string singularize_token(std::string_view word);

// The distinct search words of a text, in order of first appearance: no stop
// words, no words under 2 characters, no numbers or measures ("500ml"),
// each in its singular form.
std::vector<std::string> search_tokens(std::string_view text);

// 22021000 -> 2202.10.00; any other number of digits gives the digits alone.
std::string format_ncm(std::string_view text);

// Whether an end-of-validity date ("dd/mm/yyyy" or "yyyy-mm-dd") lies before
// `today`; absent, empty, "31/12/9999", "9999-12-31" and impossible dates
// (2020-02-30) are never expired.
bool is_expired_date(const std::optional<std::string>& end_date, std::chrono::year_month_day today);
// The same against today's date in the local time zone.
bool is_expired_date(const std::optional<std::string>& end_date);

}  // namespace qv::fiscal

// The catalogue's row readers: one column by position, never failing. Their
// own namespace, because the certificate loader's row_col_text trims
// differently.
namespace qv::fiscal::rows {

int64_t row_col_i64(const db::ResultRow& row, std::size_t i);
// Trailing white space removed (CHAR padding), leading kept; integers in
// decimal; blobs as UTF-8 (invalid bytes replaced); anything else empty.
std::string row_col_text(const db::ResultRow& row, std::size_t i);
// A text unchanged (invalid bytes replaced); integers and floats in decimal;
// anything else empty.
std::string row_col_plain_text(const db::ResultRow& row, std::size_t i);
double row_col_f64(const db::ResultRow& row, std::size_t i);

}  // namespace qv::fiscal::rows

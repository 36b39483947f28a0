#pragma once
// Readers of the back office's payloads shared by the groups, custom fields,
// price tables and price checkers. The screens send numbers as JSON numbers
// or as typed text, so each reader says exactly which forms it takes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <expected>
#include <span>
#include <vector>

#include "common/money.hpp"
#include "common/text.hpp"
#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::catalog::args {

using json = nlohmann::json;

// The member trimmed; a number in its JSON form; "" for anything else.
std::string arg_str(const json& payload, std::string_view key);

// A flag: a boolean as itself, a non-zero integer, or the trimmed,
// lower-cased texts "1", "sim" and "true"; anything else off.
bool arg_bool(const json& payload, std::string_view key);

// An integer member, or a text read as a signed decimal integer (optional
// "+" or "-"); nothing for a fraction, unreadable text, another type or a
// missing member.
std::optional<int64_t> arg_opt_i64(const json& payload, std::string_view key);

// An id that only a JSON integer carries: a fraction, an unsigned value
// beyond the signed range, text and anything else are 0.
int64_t json_integer_or_zero(const json& v);

// The payload itself when it is a JSON integer, else the object's `key`
// member read as arg_i64 does, else 0.
int64_t bare_or_member_id(const json& payload, std::string_view key);

// `first` when the object has that key (whatever its value), else `second`;
// null when neither is there.
const json& first_present(const json& payload, std::string_view first, std::string_view second);

// Half away from zero; round_half_away(x * 100) / 100.
using common::round_cents;
using common::round_half_away;

// The first `n` characters of UTF-8 text (never cutting a character).
using common::first_chars;

// A column value as an integer: integers as they are, integral doubles, and
// decimal texts; nothing for NULL or anything else.
std::optional<int64_t> value_as_i64(const db::Value& v);
// A column value as a number: numbers, and texts read with parse_decimal_br.
std::optional<double> value_as_f64(const db::Value& v);
// A column value as trimmed text ("" for NULL and non-text).
std::string value_as_text(const db::Value& v);

// Rows as the screens receive them: one object each, a DATE at midnight.
json rows_json(std::vector<db::ResultRow>&& rows);

// One statement on a pooled connection, committed on its own; a failure is
// the database error's text (a lost connection is marked broken on the way).
std::expected<std::vector<db::ResultRow>, std::string> query(const db::DbPool& pool, std::string_view sql,
                                                             std::span<const db::Param> params = {});
std::expected<void, std::string> exec(const db::DbPool& pool, std::string_view sql,
                                      std::span<const db::Param> params = {});

}  // namespace qv::catalog::args

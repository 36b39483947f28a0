#pragma once
// The payload readers and the read-query routine that every operation of the
// service-order side dispatcher shares.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::service_orders {

using json = nlohmann::json;

// An integer number as it is (an unsigned one above INT64_MAX is 0); a text
// of an optional sign and decimal digits that fits 64 bits; 0 for anything
// else, floating-point numbers (5.0 too) included.
int64_t json_i64_or_zero(const json& v);
// Null as "", a text as itself (untrimmed), anything else as its compact JSON.
std::string json_text_or_empty(const json& v);
// payload[key] of an object payload, else null.
const json& member(const json& payload, std::string_view key);
// json_text_or_empty of the member, trimmed.
std::string trimmed_member(const json& payload, std::string_view key);

// One statement on a pooled connection, each row as row_to_json_ms gives it.
// A failure is the db_error_message text; a lost connection is marked broken.
std::expected<json, std::string> query_json_rows(const db::DbPool& pool, std::string_view sql,
                                                 std::span<const db::Param> params = {});
// The first element of a non-empty array, else null.
json first_json_row(const json& rows);
// "?,?,...,?" for an IN list of n values.
std::string sql_placeholders(size_t n);

// "osId" when above 0, else "id" of an object payload; the payload itself
// otherwise. 0 when the result is not above 0.
int64_t os_id_from_payload(const json& payload);

}  // namespace qv::service_orders

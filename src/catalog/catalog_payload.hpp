#pragma once
// Payload readers and row fetching shared by the customer and product
// operations (and used by other modules): the screens send ids as numbers
// or text, single values bare or inside objects.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/db_value.hpp"
#include "db/pool.hpp"

namespace qv::catalog {

using json = nlohmann::json;

// null: none; a string unchanged (not trimmed); anything else its compact JSON text.
std::optional<std::string> json_value_text_or_json(const json& v);

// An integer number that fits 32 bits, or a text of an optional sign and
// decimal digits (trimmed) that fits; none for anything else.
std::optional<int32_t> json_value_as_i32(const json& v);

// An object's "id" (else "ID"), or the payload itself; 0 when none reads.
int32_t payload_id(const json& payload);

// Canonical decomposition without the combining marks U+0300..U+036F, then
// full upper-casing: "São João" gives "SAO JOAO".
std::string fold_search_term(std::string_view text);

// UPPER(expr) wrapped in the REPLACE chain that drops Portuguese accents on
// the server's side. `expr` is always one of our own column expressions.
std::string sql_fold_expression(std::string_view expr);

// The value as text (null as "") with everything but ASCII digits removed.
std::string json_value_digits(const json& v);

// "cpf_cnpj" when present and not null, else "cpfCnpj"; text or JSON text.
std::optional<std::string> payload_cpf_cnpj(const json& payload);

// One statement on a pooled connection; the rows as JSON objects (a DATE at
// noon), or the database error's text.
std::expected<json, std::string> query_rows_as_json(const db::DbPool& pool, std::string_view sql,
                                                    std::span<const db::Param> params = {});

}  // namespace qv::catalog
